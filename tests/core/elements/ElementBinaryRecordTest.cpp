// Binary element records read by the wrong kind: a record of another element
// whose own fields are missing must fail without leaving the reader claiming
// the foreign type id.

#include "elements/ElementFactory.h"
#include "elements/Elements.h"

#include "TestSupport.h"

#include <QBuffer>
#include <QDataStream>

#include <gtest/gtest.h>

namespace {

struct RecordCase
{
    const char *name;
    int type;
};

class ForeignRecord : public ::testing::TestWithParam<RecordCase>
{
};

TEST_P(ForeignRecord, FailedReadKeepsTheReadersType)
{
    // A plain element's record: the base part reads, the kind's own part is
    // missing.
    std::shared_ptr<Element> foreign =
        ElementFactory::getInstance()->createElement(ElementType::Abstract);
    ASSERT_TRUE(foreign);
    QByteArray bytes;
    {
        QBuffer buffer(&bytes);
        ASSERT_TRUE(buffer.open(QIODevice::WriteOnly));
        QDataStream out(&buffer);
        ASSERT_GE(foreign->toDataStream(out), 0);
    }
    std::shared_ptr<Element> reader = ElementFactory::getInstance()->createElement(GetParam().type);
    ASSERT_TRUE(reader);
    QBuffer buffer(&bytes);
    ASSERT_TRUE(buffer.open(QIODevice::ReadOnly));
    QDataStream in(&buffer);
    EXPECT_LT(reader->fromDataStream(in), 0);
    EXPECT_EQ(reader->getType(), GetParam().type);
}

INSTANTIATE_TEST_SUITE_P(Kinds, ForeignRecord,
                         ::testing::Values(RecordCase{"height_point", ElementType::HeightPoint},
                                           RecordCase{"vector_point", ElementType::VecPoint},
                                           RecordCase{"vector_line", ElementType::VecLine},
                                           RecordCase{"vector_curve", ElementType::VecCurve},
                                           RecordCase{"mesh", ElementType::Mesh}),
                         vyxtest::CaseName());

} // namespace
