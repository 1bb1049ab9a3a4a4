/*
 * Checks nearest-neighbour search in a k-d tree, first on hand-worked point sets and then against
 * a full scan of random, tied and repeated points. Points go in as rows of a double matrix;
 * buildTree must run before a query can find anything, and knnSearch fills the caller's arrays
 * with row indices and distances, nearest first. The last two tests put one built tree under
 * several threads and exercise the selection step on its own.
 */
#include "geometry/kdtree.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <limits>
#include <numeric>
#include <random>
#include <thread>
#include <vector>

namespace {

// The first inner list fixes the column count, so the list must not be empty and no later row may
// be longer.
cv::Mat_<double> rows(std::initializer_list<std::initializer_list<double>> list)
{
    cv::Mat_<double> m(int(list.size()), int(list.begin()->size()));
    int r = 0;
    for (const auto &row : list) {
        int c = 0;
        for (double v : row)
            m(r, c++) = v;
        ++r;
    }
    return m;
}

// Distances stay in row order, so the caller can look up a found index directly and sort a copy
// for the ranks.
std::vector<double> bruteDistances(const cv::Mat_<double> &pts, const double *q, int dims)
{
    std::vector<double> d(static_cast<size_t>(pts.rows));
    for (int r = 0; r < pts.rows; ++r) {
        double s = 0;
        for (int c = 0; c < dims; ++c)
            s += (pts(r, c) - q[c]) * (pts(r, c) - q[c]);
        d[size_t(r)] = std::sqrt(s);
    }
    return d;
}

} // namespace

TEST(KdTree, BuildSplitsAtTheMedianOfTheWidestCoordinate)
{
    CKDTree tree;
    tree.buildTree(rows({{0, 0}, {1, 0}, {2, 0}, {3, 0}}));
    // Four points give four one-point leaves and three inner nodes. Only x varies, so the root
    // splits on dimension 0, at the lower of the two middle values: 1 out of 0, 1, 2, 3.
    ASSERT_EQ(tree.nodeCount(), 7);
    EXPECT_EQ(tree.getDepth(), 2);
    const CKDTree::Node &root = tree.getNodes()[0];
    EXPECT_EQ(root.dim, 0);
    EXPECT_EQ(root.split, 1.0);
    EXPECT_EQ(root.lower, 0.0);
    EXPECT_EQ(root.upper, 3.0);

    // Point 2 is sqrt(0.04 + 0.01) away, point 3 sqrt(0.64 + 0.01) = 0.806 and point 1 sqrt(1.44 +
    // 0.01) = 1.204, so three neighbours need both halves of the root.
    const double q[2] = {2.2, 0.1};
    int idx[3];
    double dist[3];
    ASSERT_EQ(tree.knnSearch(q, 1, idx, dist), 1);
    EXPECT_EQ(idx[0], 2);
    EXPECT_NEAR(dist[0], std::sqrt(0.05), 1e-12);
    ASSERT_EQ(tree.knnSearch(q, 3, idx, dist), 3);
    EXPECT_EQ(idx[0], 2);
    EXPECT_EQ(idx[1], 3);
    EXPECT_EQ(idx[2], 1);
    EXPECT_NEAR(dist[1], 0.8062257748, 1e-9);
    EXPECT_NEAR(dist[2], 1.2041594579, 1e-9);
}

// The subtree's range along its split coordinate holds the query: it may hold
// a nearer point even when both ends of the range are far away.
TEST(KdTree, FindsTheNeighbourInsideAFarRange)
{
    CKDTree tree;
    tree.buildTree(rows({{0, 0}, {4, 4}, {6, 1}, {2, 8}, {1, 5}}));
    // Point 1 at (4, 4) is 1.414 away and the runner-up, point 4 at (1, 5), is 2 away; skipping
    // the wrong branch would return a plausible but wrong row.
    const double q[2] = {3, 5};
    int idx = -1;
    double dist = 0;
    ASSERT_EQ(tree.knnSearch(q, 1, &idx, &dist), 1);
    EXPECT_EQ(idx, 1);
    EXPECT_NEAR(dist, std::sqrt(2.0), 1e-12);
}

TEST(KdTree, SmallAndDegenerateSets)
{
    CKDTree single;
    single.buildTree(rows({{5, 5, 5}}));
    EXPECT_EQ(single.nodeCount(), 1);
    EXPECT_EQ(single.getNodes()[0].dim, -1);
    EXPECT_EQ(single.getDepth(), 0);
    const double q[3] = {-100, 7, 1e9};
    int idx[3];
    double dist[3];
    // Fewer points than asked for: the count says how many were found, and unused slots hold index
    // -1 and the largest double.
    EXPECT_EQ(single.knnSearch(q, 3, idx, dist), 1);
    EXPECT_EQ(idx[0], 0);
    EXPECT_EQ(idx[1], -1);
    EXPECT_EQ(dist[2], std::numeric_limits<double>::max());
    EXPECT_EQ(single.knnSearch(q, 1, nullptr, nullptr), 1);

    CKDTree flat;
    flat.buildTree(rows({{1, 2}, {3, 4}}));
    // Two-column points cannot serve a search dimension of 3. That is reported as -1, distinct
    // from the 0 of a tree that was never built.
    flat.setSearchDim(3);
    EXPECT_EQ(flat.knnSearch(q, 1, idx, dist), -1);

    CKDTree never;
    EXPECT_EQ(never.knnSearch(q, 1, idx, dist), 0);
}

TEST(KdTree, RejectsEmptyAndNonDoublePoints)
{
    CKDTree tree;
    EXPECT_THROW(tree.buildTree(cv::Mat_<double>()), cv::Exception);
    cv::Mat floats(3, 2, CV_32F, cv::Scalar(1));
    EXPECT_THROW(tree.buildTree(floats), cv::Exception);
}

struct KnnCase
{
    const char *name;
    int points;
    int dims;
    int k;
    int copies;   // every point repeated this often
    bool integer; // coordinates on a coarse grid: many equal distances
};

class KdTreeAgainstBruteForce : public ::testing::TestWithParam<KnnCase>
{
};

TEST_P(KdTreeAgainstBruteForce, SameDistancesAsFullScan)
{
    const KnnCase &c = GetParam();
    // The seed depends only on the point count, so plan1Nearest and plan8Nearest get the same
    // points and queries and differ only in k.
    std::mt19937 rng(1234u + unsigned(c.points));
    std::uniform_real_distribution<double> uni(-50.0, 50.0);
    std::uniform_int_distribution<int> grid(-4, 4);
    cv::Mat_<double> pts(c.points * c.copies, c.dims);
    for (int r = 0; r < c.points; ++r) {
        for (int d = 0; d < c.dims; ++d) {
            const double v = c.integer ? grid(rng) : uni(rng);
            for (int k = 0; k < c.copies; ++k)
                pts(r * c.copies + k, d) = v;
        }
    }
    CKDTree tree;
    tree.buildTree(pts);
    // Halving by count allows 11 levels for 2000 rows and 3 for 7. Repeated points must keep the
    // bound too, so equal values may not all fall on one side.
    EXPECT_LE(tree.getDepth(), int(std::ceil(std::log2(double(pts.rows)))));

    std::vector<int> idx(static_cast<size_t>(c.k));
    std::vector<double> dist(static_cast<size_t>(c.k));
    for (int t = 0; t < 300; ++t) {
        std::vector<double> q(static_cast<size_t>(c.dims));
        // Odd grid queries sit midway between grid values, which makes many distances equal. The
        // factor 1.2 lets other queries fall outside the points' range, up to 60 against 50.
        for (double &v : q)
            v = c.integer ? grid(rng) + 0.5 * (t % 2) : uni(rng) * 1.2;
        const int found = tree.knnSearch(q.data(), c.k, idx.data(), dist.data());
        const int expected = std::min(c.k, pts.rows);
        ASSERT_EQ(found, expected);
        std::vector<double> all = bruteDistances(pts, q.data(), c.dims);
        std::vector<double> sorted = all;
        std::sort(sorted.begin(), sorted.end());
        std::vector<int> seen;
        for (int i = 0; i < found; ++i) {
            ASSERT_GE(idx[size_t(i)], 0);
            // Ranks are compared by distance, not index, because tied points may come back in any
            // order; the next check ties each index to its own distance.
            EXPECT_NEAR(dist[size_t(i)], sorted[size_t(i)], 1e-9) << "query " << t << " rank " << i;
            EXPECT_NEAR(all[size_t(idx[size_t(i)])], dist[size_t(i)], 1e-9);
            seen.push_back(idx[size_t(i)]);
        }
        std::sort(seen.begin(), seen.end());
        EXPECT_EQ(std::unique(seen.begin(), seen.end()), seen.end()) << "a row found twice";
    }
}

INSTANTIATE_TEST_SUITE_P(RandomSets, KdTreeAgainstBruteForce,
                         ::testing::Values(KnnCase{"plan1Nearest", 2000, 2, 1, 1, false},
                                           KnnCase{"plan8Nearest", 2000, 2, 8, 1, false},
                                           KnnCase{"space5Nearest", 1500, 3, 5, 1, false},
                                           KnnCase{"gridTies", 500, 2, 6, 1, true},
                                           KnnCase{"duplicates", 300, 3, 4, 3, false},
                                           KnnCase{"gridTiesAndDuplicates", 200, 3, 10, 2, true},
                                           KnnCase{"moreThanThePoints", 7, 2, 12, 1, false}),
                         [](const auto &info) { return std::string(info.param.name); });

TEST(KdTree, ConcurrentQueriesMatchSerialOnes)
{
    std::mt19937 rng(99);
    std::uniform_real_distribution<double> uni(0.0, 100.0);
    cv::Mat_<double> pts(5000, 2);
    for (int r = 0; r < pts.rows; ++r) {
        pts(r, 0) = uni(rng);
        pts(r, 1) = uni(rng);
    }
    CKDTree tree;
    tree.buildTree(pts);
    const int queries = 4000;
    std::vector<double> qs(size_t(2 * queries));
    for (double &v : qs)
        v = uni(rng);
    std::vector<int> serial(static_cast<size_t>(queries));
    // The reference answers come from the same tree on one thread. A query must not keep state in
    // the tree that another query running beside it could change.
    for (int i = 0; i < queries; ++i)
        tree.knnSearch(&qs[size_t(2 * i)], 1, &serial[size_t(i)], nullptr);

    const auto start = std::chrono::steady_clock::now();
    for (int round = 0; round < 5; ++round) {
        std::vector<std::vector<int>> results(8, std::vector<int>(size_t(queries)));
        std::vector<std::thread> threads;
        for (int t = 0; t < 8; ++t) {
            // t is copied because the loop variable moves on while the thread runs. The rest is
            // shared by reference and outlives the threads, which are joined before results goes
            // out of scope; each thread writes only its own vector.
            threads.emplace_back([&, t] {
                for (int i = 0; i < queries; ++i)
                    tree.knnSearch(&qs[size_t(2 * i)], 1, &results[size_t(t)][size_t(i)], nullptr);
            });
        }
        for (std::thread &th : threads)
            th.join();
        for (const std::vector<int> &r : results)
            ASSERT_EQ(r, serial);
    }
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(30));
}

TEST(KdTree, SelectionPartitionsAroundTheKthValue)
{
    std::mt19937 rng(7);
    std::uniform_int_distribution<int> small(0, 5);
    for (int trial = 0; trial < 200; ++trial) {
        const int n = 1 + trial % 37;
        std::vector<double> column(static_cast<size_t>(n));
        for (double &v : column)
            v = small(rng);
        std::vector<int> items(static_cast<size_t>(n));
        std::iota(items.begin(), items.end(), 0);
        const int k = (n - 1) / 2;
        // Only items is reordered, so a value is reached as column[items[i]]. With k = (n - 1) / 2
        // the result is the lower median: k is 1 for four items and 18 for 37.
        const double v = CKDTree::qselect3way(items.data(), 0, n - 1, column.data(), k, 0);
        std::vector<double> sorted = column;
        std::sort(sorted.begin(), sorted.end());
        ASSERT_EQ(v, sorted[size_t(k)]) << "trial " << trial;
        for (int i = 0; i < n; ++i) {
            const double x = column[size_t(items[size_t(i)])];
            if (i < k) {
                EXPECT_LE(x, v);
            }
            if (i > k) {
                EXPECT_GE(x, v);
            }
        }
        // This asks for more than a partition: the minimum and maximum must also land in the first
        // and last place.
        EXPECT_EQ(column[size_t(items[0])], sorted.front());
        EXPECT_EQ(column[size_t(items[size_t(n - 1)])], sorted.back());
        std::vector<int> perm = items;
        std::sort(perm.begin(), perm.end());
        for (int i = 0; i < n; ++i)
            ASSERT_EQ(perm[size_t(i)], i);
    }
}
