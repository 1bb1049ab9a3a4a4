/*
 * Checks the numbering of points and the binary record of a line with its layer and two points.
 * Small helpers build points and lines through the factory and fetch the points back in child
 * order. One test writes two lines with a common corner to a single stream and reads them in the
 * same order; another feeds damaged copies of a record to fresh lines and expects an error with no
 * points added.
 */
#include "elements/ElementVecLine.h"
#include "elements/ElementFactory.h"
#include "elements/ElementVecPoint.h"

#include "TestSupport.h"

#include <gtest/gtest.h>

#include <QDataStream>

namespace {

template <class T> std::shared_ptr<T> make(int typeId)
{
    return std::dynamic_pointer_cast<T>(ElementFactory::getInstance()->createElement(typeId));
}

std::shared_ptr<ElementVecPoint> point(double x, double y, double z)
{
    auto p = make<ElementVecPoint>(ElementType::VecPoint);
    p->setPosition(x, y, z);
    return p;
}

std::shared_ptr<ElementVecLine> line(const QString &layer, std::shared_ptr<ElementVecPoint> a,
                                     std::shared_ptr<ElementVecPoint> b)
{
    auto l = make<ElementVecLine>(ElementType::VecLine);
    l->setLayerName(layer);
    l->addChild(a);
    l->addChild(b);
    return l;
}

// Looks at direct children only and keeps their order, so index 0 is the start and 1 the end of a
// line.
QList<std::shared_ptr<ElementVecPoint>> pointsOf(const std::shared_ptr<Element> &e)
{
    QList<std::shared_ptr<ElementVecPoint>> points;
    for (const auto &c : e->getChildren(ElementType::VecPoint, false))
        points << std::dynamic_pointer_cast<ElementVecPoint>(c);
    return points;
}

} // namespace

TEST(VecPoint, NewPointsTakeTheNextNumber)
{
    // The temporary point is gone after this statement, yet its number is not handed out again.
    const qint64 first = make<ElementVecPoint>(ElementType::VecPoint)->getID();
    EXPECT_GT(first, 0);
    EXPECT_EQ(make<ElementVecPoint>(ElementType::VecPoint)->getID(), first + 1);
}

// Drawings go to the drawing converter and the CAD plug-in in this form.
TEST(VecLineBinary, LinesKeepLayerPointsAndTheirNumbers)
{
    // Both lines hold this same object; the records do not keep that sharing, only its number.
    auto corner = point(1, 2, 3);
    auto a = line("wall", point(0, 0, 0), corner);
    auto b = line("door", corner, point(4, 5, 6.5));

    QByteArray bytes;
    QDataStream out(&bytes, QIODevice::WriteOnly);
    const qint64 first = a->toDataStream(out);
    // type, layer "wall", count, and two points of type, id and a 4x1 matrix.
    EXPECT_EQ(first, 4 + (4 + 8) + 4 + 2 * (4 + 8 + 12 + 32));
    ASSERT_GT(b->toDataStream(out), 0);

    QDataStream in(bytes);
    auto backA = make<ElementVecLine>(ElementType::VecLine);
    auto backB = make<ElementVecLine>(ElementType::VecLine);
    // Reading must use exactly the bytes of the first record, or the second line would start at a
    // wrong offset.
    EXPECT_EQ(backA->fromDataStream(in), first);
    ASSERT_GT(backB->fromDataStream(in), 0);
    EXPECT_TRUE(in.atEnd());
    EXPECT_EQ(backA->getLayerName(), "wall");
    EXPECT_EQ(backB->getLayerName(), "door");

    const auto pa = pointsOf(backA), pb = pointsOf(backB);
    ASSERT_EQ(pa.size(), 2);
    ASSERT_EQ(pb.size(), 2);
    EXPECT_EQ(cv::norm(pb[1]->getPosition(), point(4, 5, 6.5)->getPosition()), 0);
    // The shared corner was written with each line: two points, one number.
    EXPECT_NE(pa[1], pb[0]);
    // Newly made points draw numbers of their own, so a match means the number came from the
    // record.
    EXPECT_EQ(pa[1]->getID(), corner->getID());
    EXPECT_EQ(pb[0]->getID(), corner->getID());
    EXPECT_EQ(cv::norm(pa[1]->getPosition(), corner->getPosition()), 0);
}

TEST(VecLineBinary, DamagedRecordAddsNoPoint)
{
    auto l = line("wall", point(0, 0, 0), point(1, 1, 1));
    QByteArray bytes;
    QDataStream out(&bytes, QIODevice::WriteOnly);
    ASSERT_GT(l->toDataStream(out), 0);

    struct Damage
    {
        const char *name;
        QByteArray bytes;
    };
    QByteArray hugeCount = bytes;
    // The count follows the type id and the layer name (4 + 8 bytes).
    hugeCount[16] = char(0x7f);
    // The count is stored high byte first, so 2 becomes 0x7f000002, over two thousand million
    // points. Writing to hugeCount detaches it, and bytes stays whole for the cuts.
    QList<Damage> damages{{"hugeCount", hugeCount}};
    for (int length = 0; length < bytes.size(); ++length)
        damages.append({"cut", bytes.left(length)});
    for (const Damage &d : damages) {
        SCOPED_TRACE(d.name);
        SCOPED_TRACE(d.bytes.size());
        // A fresh line per damage keeps one failure from hiding behind another.
        auto target = make<ElementVecLine>(ElementType::VecLine);
        QDataStream in(d.bytes);
        EXPECT_LT(target->fromDataStream(in), 0);
        EXPECT_TRUE(target->getChildren(ElementType::VecPoint, false).isEmpty());
    }
}
