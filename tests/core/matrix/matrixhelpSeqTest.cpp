/*
 * Checks helpers that work on sequences and index grids: sorting with a companion index, selection
 * by rank, gap filling, enumeration of grid cells, sharing a range among threads, digit counts and
 * 2 x 2 eigenvalues. Sorting and selection are compared with the standard library on seeded random
 * data, and symmetric eigenvalues with OpenCV; the rest relies on tables worked out by hand.
 * Sorting and gap filling overwrite their input, so the tests keep or rebuild the original values
 * before each comparison.
 */
#include "matrix/matrixhelpSeq.h"

#include "TestSupport.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <numeric>
#include <random>
#include <set>
#include <vector>

namespace {

const double I = -9999.0; // the invalid marker of the gap tests
const double NaN = std::numeric_limits<double>::quiet_NaN();

// Reads the memory as it stands, without conversion, so the matrix must hold doubles in one
// continuous block.
std::vector<double> values(const cv::Mat &m)
{
    return std::vector<double>(m.ptr<double>(), m.ptr<double>() + m.total());
}

} // namespace

// ---- Sorting against std::stable_sort ----

struct SortCase
{
    const char *name;
    int n;
    int distinct; // 0: random doubles, else values drawn from that many
    bool presorted;
};

class QsortWithIndex : public ::testing::TestWithParam<SortCase>
{
};

TEST_P(QsortWithIndex, MatchesStdSortAndCarriesTheIndex)
{
    const SortCase c = GetParam();
    // The seed comes from the case itself, so a failing case repeats with the same data.
    std::mt19937 rng(c.n * 7 + c.distinct);
    std::vector<double> v(c.n);
    // With distinct = 1 the remainder is 0 for each draw, which makes all values equal.
    for (double &x : v)
        x = c.distinct ? static_cast<double>(rng() % c.distinct)
                       : std::uniform_real_distribution<double>(-1e3, 1e3)(rng);
    // This has to come before the copy below, because the index refers to positions in the array
    // as the sort receives it.
    if (c.presorted)
        std::sort(v.begin(), v.end());
    const std::vector<double> original = v;
    std::vector<int> index(c.n);
    std::iota(index.begin(), index.end(), 0);

    // Both bounds are inclusive, hence n - 1.
    cv::qsortWithIndex(v.data(), 0, c.n - 1, index.data());

    std::vector<double> expected = original;
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(v, expected);
    // The index must follow the values it was moved with.
    for (int i = 0; i < c.n; ++i)
        ASSERT_EQ(original[index[i]], v[i]) << i;
    // With equal values the check above would also pass if one position appeared twice and another
    // were lost. Sorting the index and finding 0..n-1 proves it is still a permutation.
    std::vector<int> seen = index;
    std::sort(seen.begin(), seen.end());
    for (int i = 0; i < c.n; ++i)
        ASSERT_EQ(seen[i], i);
}

// Long presorted or constant arrays drive a quicksort with a naive pivot or partition to quadratic
// time and deep recursion, so the two large cases guard against that.
INSTANTIATE_TEST_SUITE_P(Sizes, QsortWithIndex,
                         ::testing::Values(SortCase{"three", 3, 0, false},
                                           SortCase{"insertion26", 26, 0, false},
                                           SortCase{"partition27", 27, 0, false},
                                           SortCase{"manyEqual", 500, 4, false},
                                           SortCase{"random", 5000, 0, false},
                                           SortCase{"presortedLarge", 200000, 0, true},
                                           SortCase{"allEqualLarge", 100000, 1, false}),
                         [](const ::testing::TestParamInfo<SortCase> &i) { return i.param.name; });

// Sharing a name with the parametrised suite is no clash: GoogleTest registers that one with its
// prefix, as Sizes/QsortWithIndex.
TEST(QsortWithIndex, SmallCasesAndBounds)
{
    double v[] = {3, 1, 2};
    int index[] = {0, 1, 2};
    cv::qsortWithIndex(v, 0, 2, index);
    EXPECT_EQ(std::vector<double>(v, v + 3), (std::vector<double>{1, 2, 3}));
    // Entry i tells where the value now at i came from: 1 was at position 1, 2 at position 2 and 3
    // at position 0.
    EXPECT_EQ(std::vector<int>(index, index + 3), (std::vector<int>{1, 2, 0}));

    double w[] = {3, 1, 2};
    // The index is optional; a null pointer sorts the values alone.
    cv::qsortWithIndex(w, 0, 2, nullptr);
    EXPECT_EQ(std::vector<double>(w, w + 3), (std::vector<double>{1, 2, 3}));

    double x[] = {5, 4, 3, 2};
    cv::qsortWithIndex(x, 1, 1, nullptr);
    cv::qsortWithIndex(x, 1, 2, nullptr); // only the inner range moves
    EXPECT_EQ(std::vector<double>(x, x + 4), (std::vector<double>{5, 3, 4, 2}));
}

TEST(QsortWithIndex, InsertionRangeKeepsTheOrderOfEqualValues)
{
    std::vector<double> v = {2, 1, 2, 1, 2, 1};
    std::vector<int> index = {0, 1, 2, 3, 4, 5};
    // The ones from positions 1, 3, 5 come first, then the twos from 0, 2, 4, each group in its
    // old order. The larger cases above do not ask for this stability.
    cv::qsortWithIndex(v.data(), 0, 5, index.data());
    EXPECT_EQ(index, (std::vector<int>{1, 3, 5, 0, 2, 4}));
}

// ---- Selection against nth_element ----

TEST(QuickSelect, AgreesWithNthElement)
{
    std::mt19937 rng(11);
    for (int n : {1, 2, 3, 5, 9, 50, 501}) {
        std::vector<double> base(n);
        for (double &x : base)
            x = static_cast<double>(rng() % 20); // many ties
        // Short arrays are tested at every rank; for 501 values the step is 501 / 7 = 71, which
        // gives the eight ranks 0, 71, ... 497.
        for (int k = 0; k < n; k += std::max(1, n / 7)) {
            // Each rank starts from a fresh copy, as selection may reorder the array it works on.
            std::vector<double> v = base;
            std::vector<double> ref = base;
            std::nth_element(ref.begin(), ref.begin() + k, ref.end());
            EXPECT_EQ(cv::quickSelect(v.data(), n, k), ref[k]) << n << " " << k;
        }
    }
    double v[] = {5, 1, 4, 2, 3};
    // The rank counts from zero, so rank 2 of five values is the median.
    EXPECT_EQ(cv::quickSelect(v, 5, 2), 3.0);
}

TEST(QuickSelect, RefusesArgumentsOutsideTheArray)
{
    LogCapture log;
    double v[] = {1, 2};
    // An empty array and a rank one past the end both give NaN, which no valid selection from
    // these numbers could return.
    EXPECT_TRUE(std::isnan(cv::quickSelect(v, 0, 0)));
    EXPECT_TRUE(std::isnan(cv::quickSelect(v, 2, 2)));
    EXPECT_TRUE(log.contains("cv::quickSelect"));
}

// ---- Gap filling ----

struct GapCase
{
    const char *name;
    std::vector<double> in;
    // Decides how runs at either end are filled: by carrying on the slope, or by repeating the
    // nearest measured value.
    bool slope;
    std::vector<double> out;
    // The number of cells filled, or -1 when there is no measured value to fill from.
    int written;
};

class FillGaps : public ::testing::TestWithParam<GapCase>
{
};

TEST_P(FillGaps, FillsInnerAndOuterRuns)
{
    const GapCase c = GetParam();
    // A vector becomes a column, so it is reshaped to one row; copying leaves the constant case
    // data untouched.
    cv::Mat v = cv::Mat(c.in, true).reshape(1, 1);
    EXPECT_EQ(cv::fillGaps(v, I, c.slope), c.written);
    EXPECT_EQ(values(v), c.out);
}

// In the first two cases the inner run climbs from 2 to 5 in three steps of 1, giving 3 and 4. The
// ends then become 2 and 5 when constant, or 1 and 6 with the slope. The results are whole
// numbers, which is why the test can compare exactly.
INSTANTIATE_TEST_SUITE_P(
    Cases, FillGaps,
    ::testing::Values(GapCase{"constantEnds", {I, 2, I, I, 5, I}, false, {2, 2, 3, 4, 5, 5}, 4},
                      GapCase{"slopeEnds", {I, 2, I, I, 5, I}, true, {1, 2, 3, 4, 5, 6}, 4},
                      GapCase{"nothingMissing", {1, 2, 3}, true, {1, 2, 3}, 0},
                      // A single measured value has no slope: its neighbours
                      // must not be read while they still hold the marker.
                      GapCase{"singleValueWithSlope", {I, 5, I}, true, {5, 5, 5}, 2},
                      GapCase{"onlyMarker", {I, I}, false, {I, I}, -1}),
    [](const ::testing::TestParamInfo<GapCase> &i) { return i.param.name; });

TEST(FillGaps, NanMarkerMarksNothing)
{
    cv::Mat v = (cv::Mat_<double>(1, 3) << I, 1, I);
    // NaN equals nothing, itself included, so no cell counts as missing and the -9999 values pass
    // as data. The result is 0, not the -1 of a row made up of markers.
    EXPECT_EQ(cv::fillGaps(v, NaN, true), 0);
}

TEST(SequenceHelpers, DifferencesAndInterpolation)
{
    // Each cell holds the next value minus its own: 4 - 1 = 3 and 9 - 4 = 5. The last has no
    // successor and gets 0, which keeps the length.
    const cv::Mat d = cv::vectorDiff((cv::Mat_<double>(1, 3) << 1, 4, 9));
    EXPECT_EQ(values(d), (std::vector<double>{3, 5, 0}));
    EXPECT_EQ(d.size(), cv::Size(3, 1));
    EXPECT_DOUBLE_EQ(cv::lerp(2, 0, 0, 4, 8), 4.0);
    // The arguments are x, then the points (x0, y0) and (x1, y1). Here both points lie at x = 1,
    // where the usual formula would divide by zero; the answer is the mean of 3 and 5.
    EXPECT_DOUBLE_EQ(cv::lerp(2, 1, 3, 1, 5), 4.0);
}

// ---- Grid enumerations ----

TEST(GetUVList, EnumeratesUOuterVInner)
{
    // The arguments are both lower bounds, u then v, followed by both upper bounds, which are
    // inclusive: u runs over 0..1 and v over 5..6.
    const cv::Mat_<int64_t> m = cv::getUVList(0, 5, 1, 6);
    ASSERT_EQ(m.rows, 4);
    ASSERT_EQ(m.cols, 2);
    EXPECT_EQ(m.elemSize(), 8u);
    const int64_t expected[4][2] = {{0, 5}, {0, 6}, {1, 5}, {1, 6}};
    for (int k = 0; k < 4; ++k) {
        EXPECT_EQ(m(k, 0), expected[k][0]);
        EXPECT_EQ(m(k, 1), expected[k][1]);
    }
    const cv::Mat_<int64_t> one = cv::getUVList(2, 0, 2, 0);
    ASSERT_EQ(one.rows, 1);
    EXPECT_EQ(one(0, 0), 2);
    // Values beyond the 53 bits of a double survive.
    const int64_t big = (int64_t(1) << 60) + 1;
    EXPECT_EQ(cv::getUVList(big, 0, big, 0)(0, 0), big);
}

TEST(GetUVList, ReversedRangesGiveNoPairs)
{
    LogCapture log;
    // One reversed range is enough for an empty list: here u and v both run backwards, in the next
    // call only v.
    EXPECT_TRUE(cv::getUVList(3, 3, 1, 1).empty());
    EXPECT_TRUE(cv::getUVList(0, 5, 2, 1).empty());
    EXPECT_TRUE(log.contains("Error to get UV List"));
}

TEST(SpiralOrder, RunsFromTheCentreOutwards)
{
    struct Case
    {
        int rows, cols;
        std::vector<int> order;
    };
    // Cells are numbered row by row. Read backwards, each list is a clockwise spiral inwards from
    // cell 0, the simplest way to work out a new case. For 3 x 5 that is 0..4 along the top, 9 and
    // 14 down, 13..10 back, 5 up, then 6, 7, 8.
    const Case cases[] = {{3, 3, {4, 3, 6, 7, 8, 5, 2, 1, 0}},
                          {2, 2, {2, 3, 1, 0}},
                          {1, 1, {0}},
                          {3, 5, {8, 7, 6, 5, 10, 11, 12, 13, 14, 9, 4, 3, 2, 1, 0}},
                          {5, 3, {10, 7, 4, 3, 6, 9, 12, 13, 14, 11, 8, 5, 2, 1, 0}},
                          {1, 4, {3, 2, 1, 0}},
                          {4, 1, {3, 2, 1, 0}}};
    for (const Case &c : cases) {
        const cv::Mat m = cv::spiralOrder(c.rows, c.cols);
        EXPECT_EQ(std::vector<int>(m.ptr<int>(), m.ptr<int>() + m.total()), c.order)
            << c.rows << "x" << c.cols;
    }
}

TEST(PixelSquareRing, VisitsEveryRingPositionOnce)
{
    const cv::Mat ring = cv::pixelSquareRing(0, 0, 1);
    // The walk starts at the lowest corner and raises the second coordinate first; the order is
    // part of what is tested.
    const int expected[8][2] = {{-1, -1}, {-1, 0}, {-1, 1}, {0, 1},
                                {1, 1},   {1, 0},  {1, -1}, {0, -1}};
    ASSERT_EQ(ring.rows, 8);
    for (int k = 0; k < 8; ++k) {
        EXPECT_EQ(ring.at<int>(k, 0), expected[k][0]);
        EXPECT_EQ(ring.at<int>(k, 1), expected[k][1]);
    }
    EXPECT_TRUE(cv::pixelSquareRing(4, 4, 0).empty());

    const cv::Mat r3 = cv::pixelSquareRing(10, 20, 3);
    ASSERT_EQ(r3.rows, 24);
    // A ring of radius 3 has 7 * 7 - 5 * 5 = 24 cells. With 24 rows, all at distance 3 and all
    // different, none can be missing or repeated.
    std::set<std::pair<int, int>> seen;
    for (int k = 0; k < r3.rows; ++k) {
        const int dx = r3.at<int>(k, 0) - 10, dy = r3.at<int>(k, 1) - 20;
        EXPECT_EQ(std::max(std::abs(dx), std::abs(dy)), 3);
        seen.insert({dx, dy});
    }
    EXPECT_EQ(seen.size(), 24u);
}

TEST(GetThreadRange, SharesCoverTheRangeOnce)
{
    struct Case
    {
        int threads, n;
        std::vector<std::pair<int, int>> shares; // (0, -1) means no share
    };
    // Shares are inclusive and as long as n / threads rounded up, so later threads get less or
    // nothing. Ten items on four threads make 3, 3, 3, 1; five make 2, 2, 1 and no share.
    const Case cases[] = {{4, 10, {{0, 2}, {3, 5}, {6, 8}, {9, 9}}},
                          {4, 5, {{0, 1}, {2, 3}, {4, 4}, {0, -1}}},
                          {4, 0, {{0, -1}, {0, -1}, {0, -1}, {0, -1}}},
                          {3, 3, {{0, 0}, {1, 1}, {2, 2}}},
                          {1, 7, {{0, 6}}}};
    for (const Case &c : cases) {
        for (int t = 0; t < c.threads; ++t) {
            // The start value 99 occurs in no expected share, so it reveals an output left
            // unwritten, also when the thread gets nothing.
            int first = 99, last = 99;
            const bool has = cv::getThreadRange(c.threads, c.n, t, first, last);
            EXPECT_EQ(has, c.shares[t].second >= 0) << c.n << " " << t;
            EXPECT_EQ(std::make_pair(first, last), c.shares[t]) << c.n << " " << t;
        }
    }
    int first = 5, last = 5;
    // Zero threads must be answered without dividing by their number.
    EXPECT_FALSE(cv::getThreadRange(0, 10, 0, first, last));
    EXPECT_EQ(last, -1);
}

TEST(Digits, CountsDecimalDigitsWithoutOverflow)
{
    // The sign is not counted. Eighteen nines round up to 10^18 as a double, so a count through a
    // floating-point logarithm would say 19, and the smallest int64_t has no positive counterpart
    // to negate it into.
    const std::pair<int64_t, int> cases[] = {{0, 1},
                                             {9, 1},
                                             {10, 2},
                                             {-12345, 5},
                                             {999999999999999999LL, 18},
                                             {1000000000000000000LL, 19},
                                             {std::numeric_limits<int64_t>::max(), 19},
                                             {std::numeric_limits<int64_t>::min(), 19}};
    for (const auto &c : cases)
        EXPECT_EQ(cv::digits(c.first), c.second) << c.first;
}

TEST(EigenValues2x2, GeneralMatrices)
{
    // The matrix is a, b in the first row and c, d in the second; l1 is the larger eigenvalue.
    struct Case
    {
        double a, b, c, d, l1, l2;
    };
    // The zero-diagonal cases are where a shortcut for a = d = 0 would answer
    // 0 and 0.
    const Case cases[] = {{2, 1, 1, 2, 3, 1}, {0, 1, 1, 0, 1, -1},  {0, 4, 1, 0, 2, -2},
                          {0, 0, 0, 0, 0, 0}, {3, 0, 0, -1, 3, -1}, {1, 2, 0, 1, 1, 1}};
    for (const Case &c : cases) {
        double l1 = 0, l2 = 0;
        cv::eigenValues2x2(c.a, c.b, c.c, c.d, l1, l2);
        EXPECT_NEAR(l1, c.l1, 1e-12) << c.a << " " << c.b << " " << c.c << " " << c.d;
        EXPECT_NEAR(l2, c.l2, 1e-12);
        // Cross-check against OpenCV for the symmetric ones.
        if (c.b == c.c) {
            // cv::eigen accepts only symmetric matrices and sorts its eigenvalues in descending
            // order, which matches l1 before l2.
            cv::Mat ev;
            cv::eigen(cv::Mat(cv::Matx22d(c.a, c.b, c.c, c.d)), ev);
            EXPECT_NEAR(l1, ev.at<double>(0), 1e-12);
            EXPECT_NEAR(l2, ev.at<double>(1), 1e-12);
        }
    }
    // Trace squared minus four times the determinant is negative in both: 4 - 20 = -16 and 0 - 4 =
    // -4. The last two numbers of each case are fillers that this loop does not read.
    for (const Case &c : {Case{1, -2, 2, 1, 0, 0}, Case{0, -1, 1, 0, 0, 0}}) {
        double l1 = 0, l2 = 0;
        cv::eigenValues2x2(c.a, c.b, c.c, c.d, l1, l2);
        EXPECT_TRUE(std::isnan(l1) && std::isnan(l2)) << "complex eigenvalues";
    }
}
