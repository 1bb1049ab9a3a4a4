/*
 * Checks three ConstellationFeatures functions on small element trees built in memory: pairing two
 * scans' features by name, renumbering a tree's features, and logging the motions between scans.
 * The feature helper hangs named features below a scan, and the tests compare the pointers it
 * returns with the pairs found or read the names back after renumbering. The order in which
 * features are added matters, because numbering depends on it and pairing must not.
 */
#include <gtest/gtest.h>

#include "ConstellationFeatures.h"
#include "TestSupport.h"
#include "elements/ElementFeatures.h"
#include "elements/ElementRegisterScan.h"
#include "matrix/matrixMotions.h"

#include <QStringList>

namespace {

template <class T>
std::shared_ptr<T> feature(std::shared_ptr<Element> parent, const QString &name, int status = 1)
{
    auto f = std::make_shared<T>();
    f->setName(name);
    f->setStatus(status);
    parent->addChild(f);
    return f;
}

TEST(CommonFeatures, PairsByNameWhateverTheKind)
{
    auto a = std::make_shared<ElementScan>();
    auto b = std::make_shared<ElementScan>();
    auto ta = feature<ElementTargetFeature>(a, "T1");
    auto sb = feature<ElementSphereFeature>(b, "T1");
    // P9 and p9 differ only in case and must not pair, which leaves two pairs.
    feature<ElementPointFeature>(a, "P9");
    feature<ElementPointFeature>(b, "p9");
    auto pa = feature<ElementPlaneFeature>(a, "A2");
    auto pb = feature<ElementPointFeature>(b, "A2");
    const auto pairs = ConstellationFeatures::getCommonFeatures(a, b);
    // Fatal, since the lines below index the list. Pairs come sorted by name: A2 precedes T1
    // although T1 was added first.
    ASSERT_EQ(pairs.size(), 2);
    EXPECT_EQ(pairs[0].first, pa);
    EXPECT_EQ(pairs[0].second, pb);
    EXPECT_EQ(pairs[1].first, ta);
    EXPECT_EQ(pairs[1].second, sb);
}

TEST(CommonFeatures, LaterFeatureOfASharedNameWins)
{
    auto a = std::make_shared<ElementScan>();
    auto b = std::make_shared<ElementScan>();
    // Kind order point, sphere, target, plane: the sphere comes later.
    auto sphere = feature<ElementSphereFeature>(a, "P5");
    // Added after the sphere, so if insertion order decided, this point would win.
    feature<ElementPointFeature>(a, "P5");
    feature<ElementPointFeature>(b, "P5");
    const auto pairs = ConstellationFeatures::getCommonFeatures(a, b);
    ASSERT_EQ(pairs.size(), 1);
    EXPECT_EQ(pairs[0].first, sphere);
}

TEST(UniqueFeatures, NumbersEveryFeatureFromTheLast)
{
    auto root = std::make_shared<ElementScan>();
    auto p1 = feature<ElementPointFeature>(root, "P1");
    auto p2 = feature<ElementPointFeature>(root, "P2");
    auto t1 = feature<ElementTargetFeature>(root, "T1");
    auto s1 = feature<ElementSphereFeature>(root, "S1");
    auto plane = feature<ElementPlaneFeature>(root, "E1");
    ConstellationFeatures::makeUniqueFeatures(root);
    // One counter serves all kinds, from the last added back to the first: S1, T1, P2, P1 take
    // 1001 to 1004. The plane, added last, uses up no number.
    EXPECT_EQ(s1->getName(), "S1001");
    EXPECT_EQ(t1->getName(), "T1002");
    EXPECT_EQ(p2->getName(), "P1003");
    EXPECT_EQ(p1->getName(), "P1004");
    EXPECT_EQ(plane->getName(), "E1");
}

TEST(UniqueFeatures, ManualNamesAreKeptAndReserved)
{
    auto root = std::make_shared<ElementScan>();
    auto manual = feature<ElementTargetFeature>(root, "S1001", 0x4);
    auto sphere = feature<ElementSphereFeature>(root, "S7");
    ConstellationFeatures::makeUniqueFeatures(root);
    EXPECT_EQ(manual->getName(), "S1001");
    // The sphere is numbered before the manual target is reached, so taken names must be known
    // beforehand, even those held by another kind.
    EXPECT_EQ(sphere->getName(), "S1002");
}

TEST(RelativeMotions, SixLinesForThreeScansNoneForOne)
{
    QList<std::shared_ptr<Element>> scans;
    for (int i = 0; i < 3; ++i) {
        auto s = std::make_shared<ElementScan>();
        s->setScanID(i + 10);
        s->setName(QString("Scan%1").arg(i));
        s->setMotion(cv::params2Motion((cv::Mat_<double>(6, 1) << i, 2 * i, 0, 0, 0, 0.1 * i)));
        scans.append(s);
    }
    const auto countMotions = [](const QStringList &log) { return log.filter("Scan: ").size(); };
    LogCapture log;
    ConstellationFeatures::printRelativeMotions(scans.mid(0, 1));
    EXPECT_EQ(countMotions(log.lines()), 0);
    log.clear();
    ConstellationFeatures::printRelativeMotions(scans);
    const QStringList lines = log.lines();
    // Each ordered pair is logged, both directions counting: 3 * 2 = 6.
    EXPECT_EQ(countMotions(lines), 6);
    EXPECT_EQ(lines.filter("Scan: 11 10 - Scan1 -> Scan0").size(), 1);
}

} // namespace
