/*
 * Checks the binary record of a height point. A filled element is written to a byte array, read
 * into a fresh one and compared field by field; then every shortened form of a record is read to
 * see that it is refused as a whole. Both tests take their elements from the factory through
 * newPoint.
 */
#include "elements/ElementHeightPoint.h"
#include "elements/ElementFactory.h"

#include "TestSupport.h"

#include <gtest/gtest.h>

#include <QDataStream>

namespace {

std::shared_ptr<ElementHeightPoint> newPoint()
{
    return std::dynamic_pointer_cast<ElementHeightPoint>(
        ElementFactory::getInstance()->createElement(ElementType::HeightPoint));
}

bool same(const cv::Mat &a, const cv::Mat &b)
{
    // Type and size are compared first because cv::norm needs matching matrices; a largest
    // difference of 0 then means that all elements are equal.
    return a.type() == b.type() && a.size() == b.size() &&
           (a.empty() || cv::norm(a, b, cv::NORM_INF) == 0);
}

} // namespace

// Drawings come back from the drawing converter in this form: every field
// must survive, the empty ones too.
TEST(HeightPointBinary, RecordCarriesEveryField)
{
    auto p = newPoint();
    ASSERT_TRUE(p);
    p->setInterpolation(3);
    p->setPoint3d((cv::Mat_<double>(4, 1) << 1.5, -2, 310.25, 1));
    p->setOrigin3d((cv::Mat_<double>(4, 1) << 0, 0, 300, 1));
    // Larger than 2147483647, so the number survives only if more than 32 signed bits travel.
    p->setNumber(3000000000LL);
    p->setFlagA(true);
    p->setInterpolationSize(0.25);
    p->setTextVisible(false);
    p->setRect(QRectF(1, 2, 3, 4));

    QByteArray bytes;
    QDataStream out(&bytes, QIODevice::WriteOnly);
    const qint64 written = p->toDataStream(out);
    EXPECT_EQ(written, bytes.size());
    // type, interpolation, 4x1 + 4x1 doubles and an empty normal, number,
    // two flags, size, visibility, four doubles of the rectangle.
    EXPECT_EQ(written, 4 + 4 + (12 + 32) * 2 + 12 + 8 + 1 + 1 + 8 + 1 + 32);

    auto back = newPoint();
    // A normal is set beforehand so that the empty one in the record has to replace it.
    back->setNormal((cv::Mat_<double>(3, 1) << 0, 0, 1));
    QDataStream in(bytes);
    EXPECT_EQ(back->fromDataStream(in), written);
    EXPECT_EQ(back->getType(), 1015);
    EXPECT_EQ(back->getInterpolation(), 3);
    EXPECT_TRUE(same(back->getPoint3d(), p->getPoint3d()));
    EXPECT_TRUE(same(back->getOrigin3d(), p->getOrigin3d()));
    EXPECT_TRUE(back->getNormal().empty());
    EXPECT_EQ(back->getNumber(), 3000000000LL);
    EXPECT_TRUE(back->getFlagA());
    EXPECT_FALSE(back->getFlagB());
    EXPECT_EQ(back->getInterpolationSize(), 0.25);
    EXPECT_FALSE(back->getTextVisible());
    EXPECT_EQ(back->getRect(), QRectF(1, 2, 3, 4));
}

TEST(HeightPointBinary, CutRecordChangesNothing)
{
    auto p = newPoint();
    p->setNumber(7);
    p->setNormal((cv::Mat_<double>(4, 1) << 0, 0, 1, 0));
    QByteArray bytes;
    QDataStream out(&bytes, QIODevice::WriteOnly);
    ASSERT_GT(p->toDataStream(out), 0);
    // The full length is left out because that record is complete; length 0 is an empty stream.
    for (int length = 0; length < bytes.size(); ++length) {
        SCOPED_TRACE(length);
        auto target = newPoint();
        QDataStream in(bytes.left(length));
        EXPECT_LT(target->fromDataStream(in), 0);
        EXPECT_EQ(target->getNumber(), 0);
        EXPECT_TRUE(target->getNormal().empty());
        EXPECT_EQ(target->getInterpolation(), 1);
    }
}
