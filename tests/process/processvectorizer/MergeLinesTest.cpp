/*
 * Checks how wall segments are sorted into direction buckets and merged by several threads. Short
 * lists of segments go into mergeLineSegmentsByBuckets, which changes the list in place, and the
 * result is compared with an expected count and span and with a run on one thread. Because the
 * order of the result is not fixed, lists are brought into a canonical form first. Further tests
 * look at the buckets themselves, at a stop during merging and at an empty list.
 */
#include <gtest/gtest.h>

#include "CFilterVectorizeWalls.h"
#include "elements/ElementVecLine.h"
#include "vectorLines.h"

#include <QLineF>
#include <QSet>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

namespace {

using Lines = QList<std::shared_ptr<ElementVecLine>>;

QPointF polar(QPointF from, double degrees, double length)
{
    const double a = degrees * M_PI / 180.0;
    return from + QPointF(length * std::cos(a), length * std::sin(a));
}

struct Seg
{
    QPointF a, b;
};

struct MergeCase
{
    const char *name;
    std::vector<Seg> segments;
    double angle;
    int expected;
    // The spanning segment expected when all merge into one.
    QLineF span;
};

// Result as sorted end-point lists, direction ignored, so runs compare
// whatever order the buckets were filled in.
std::vector<std::tuple<long, long, long, long>> canonical(const Lines &lines)
{
    std::vector<std::tuple<long, long, long, long>> out;
    for (const auto &l : lines) {
        const QLineF q = l->get2dQLine();
        auto key = [](QPointF p) {
            // Rounding to a millionth lets ends that differ only by floating-point noise compare
            // equal.
            return std::make_pair(std::lround(p.x() * 1e6), std::lround(p.y() * 1e6));
        };
        auto p = key(q.p1()), r = key(q.p2());
        // Puts the smaller end first, so a segment and its reverse give the same entry.
        if (r < p)
            std::swap(p, r);
        out.emplace_back(p.first, p.second, r.first, r.second);
    }
    std::sort(out.begin(), out.end());
    return out;
}

class MergeTable : public ::testing::TestWithParam<std::tuple<MergeCase, int>>
{
};

TEST_P(MergeTable, MergesByAngleDistanceAndOverlapOnAnyThreadCount)
{
    const MergeCase &c = std::get<0>(GetParam());
    Lines lines;
    for (const Seg &s : c.segments)
        lines << vectorizer::makeLine(s.a, s.b);
    // Copies the list but shares the elements, so the second run starts from equal input only as
    // long as merging leaves the ends of the given elements alone.
    const Lines original = lines;
    CFilterVectorizeWalls filter{QString()};
    filter.setThreads(std::get<1>(GetParam()));
    ASSERT_TRUE(filter.mergeLineSegmentsByBuckets(lines, c.angle, 0.08, 0.05));
    ASSERT_EQ(lines.size(), c.expected);
    if (c.expected == 1 && !c.span.isNull()) {
        EXPECT_EQ(canonical(lines), canonical({vectorizer::makeLine(c.span.p1(), c.span.p2())}));
    }

    // One worker and many give the same segments.
    Lines again = original;
    CFilterVectorizeWalls single{QString()};
    single.setThreads(1);
    ASSERT_TRUE(single.mergeLineSegmentsByBuckets(again, c.angle, 0.08, 0.05));
    EXPECT_EQ(canonical(again), canonical(lines));
}

// The angle limit is inclusive: 10 degrees against 10 joins, 12 does not. In acrossTheBucketWrap
// the second segment is drawn backwards, at 180.3 degrees, which folds to the 0.3 of the first. In
// crossingSegmentVetoesTheJoin a 0.4 long segment at 4 degrees passes through the middle of the
// gap at (1.025, 0); it is too steep to merge under the limit of 2, and it also keeps the other
// two apart, so three remain.
const MergeCase kCases[] = {
    {"overlapKeepsTheLongerSegment",
     {{{0, 0}, {2, 0}}, {{0.5, 0.02}, {1.0, 0.02}}},
     10,
     1,
     QLineF(0, 0, 2, 0)},
    {"gapOfFiveCentimetresJoins",
     {{{0, 0}, {1, 0}}, {{1.05, 0}, {2, 0}}},
     10,
     1,
     QLineF(0, 0, 2, 0)},
    {"parallelTenCentimetresApartStay", {{{0, 0}, {1, 0}}, {{0, 0.1}, {1, 0.1}}}, 10, 2, QLineF()},
    {"twelveDegreesAgainstTenStay",
     {{{0, 0}, {1, 0}}, {{1.02, 0}, polar({1.02, 0}, 12, 0.2)}},
     10,
     2,
     QLineF()},
    {"tenDegreesAgainstTenJoin",
     {{{0, 0}, {1, 0}}, {{1.02, 0}, polar({1.02, 0}, 10, 0.2)}},
     10,
     1,
     QLineF(QPointF(0, 0), polar({1.02, 0}, 10, 0.2))},
    {"acrossTheBucketWrap",
     {{{0, 0}, polar({0, 0}, 0.3, 1)}, {polar({0, 0}, 0.3, 2), polar({0, 0}, 0.3, 1.04)}},
     10,
     1,
     QLineF(QPointF(0, 0), polar({0, 0}, 0.3, 2))},
    {"crossingSegmentVetoesTheJoin",
     {{{0, 0}, {1, 0}},
      {{1.05, 0}, {2, 0}},
      // Same direction bucket, but beyond the merge angle of the others.
      {polar({1.025, 0}, 184, 0.2), polar({1.025, 0}, 4, 0.2)}},
     2,
     3,
     QLineF()},
};

INSTANTIATE_TEST_SUITE_P(Cases, MergeTable,
                         ::testing::Combine(::testing::ValuesIn(kCases), ::testing::Values(1, 8)),
                         [](const auto &info) {
                             // The thread count is part of the name because a case runs twice and
                             // test names must be unique.
                             return std::string(std::get<0>(info.param).name) + "_threads" +
                                    std::to_string(std::get<1>(info.param));
                         });

TEST(MergeBuckets, DirectionsFoldIntoThirtySixBucketsOfFiveDegrees)
{
    struct Case
    {
        double degrees;
        int bucket;
    };
    // Opposite directions share a bucket: -90 folds to 90, and 90 / 5 is 18; -172.5 folds to 7.5
    // and lands in 1. A bucket includes its lower edge, so 5.0 goes to 1 and 4.99 to 0.
    const Case cases[] = {{5.0, 1}, {4.99, 0}, {179.6, 35}, {0.3, 0}, {-90, 18}, {-172.5, 1}};
    Lines lines;
    for (const Case &c : cases)
        lines << vectorizer::makeLine(QPointF(0, 0), polar({0, 0}, c.degrees, 1));
    // A tiny negative direction folds to exactly 180 degrees.
    lines << vectorizer::makeLine(QPointF(0, 0), QPointF(1, -1e-17));
    const auto buckets = CFilterVectorizeWalls::sortIntoBuckets(lines, 5);
    ASSERT_EQ(buckets.size(), 36);
    for (size_t i = 0; i < std::size(cases); ++i)
        EXPECT_TRUE(buckets[cases[i].bucket].contains(lines[int(i)])) << cases[i].degrees;
    // 180 / 5 would be index 36, one past the last bucket, so it has to wrap to 0, where the
    // nearly equal direction 0 belongs.
    EXPECT_TRUE(buckets[0].contains(lines.last()));
}

TEST(MergeBuckets, StopLosesAndDoublesNothing)
{
    // Pieces too far apart to join: merging only compares, long enough for a
    // stop to land in the middle.
    Lines lines;
    for (int row = 0; row < 3; ++row)
        for (int k = 0; k < 700; ++k)
            lines << vectorizer::makeLine(QPointF(0.3 * k, row), QPointF(0.3 * k + 0.1, row));
    const Lines original = lines;
    CFilterVectorizeWalls filter{QString()};
    filter.setThreads(4);
    std::thread stopper([&filter] {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        filter.setTryStop(true);
    });
    // A stop still returns true and must leave a complete list. Since nothing can merge, the
    // expected result is the same whether the stop comes early, late or after the end.
    ASSERT_TRUE(filter.mergeLineSegmentsByBuckets(lines, 10, 0.08, 0.05));
    stopper.join();
    ASSERT_EQ(lines.size(), original.size());
    QSet<ElementVecLine *> seen;
    for (const auto &l : lines)
        seen.insert(l.get());
    // Equal sizes of list and set rule out doubled elements; the loop below then rules out lost
    // ones.
    EXPECT_EQ(seen.size(), original.size());
    for (const auto &l : original)
        EXPECT_TRUE(seen.contains(l.get()));
}

TEST(MergeBuckets, EmptyListStaysEmpty)
{
    Lines lines;
    CFilterVectorizeWalls filter{QString()};
    EXPECT_TRUE(filter.mergeLineSegmentsByBuckets(lines, 10, 0.08, 0.05));
    EXPECT_TRUE(lines.isEmpty());
}

} // namespace
