/*
 * Tests a sparse linear solver for normal equations, along with the helpers that fill its matrix.
 * Dense test matrices are turned into sparse ones, handed to setSystem with a right-hand side, and
 * then solve or invert is called on the stored system. Results are held against OpenCV's dense
 * routines, and inverses made by several workers against those of a single one. Systems that
 * cannot be solved must yield empty matrices, so a caller has to test for emptiness before using a
 * result.
 */
#include "geometry/NnSolver.h"

#include "TestSupport.h"

#include <gtest/gtest.h>

#include <functional>
#include <random>

namespace {

// Goes through the helper under test, which leaves out zeros: a zero row in the dense matrix has
// no stored entries at all here.
Eigen::SparseMatrix<double> sparseOf(const cv::Mat &dense)
{
    Eigen::SparseMatrix<double> s(dense.rows, dense.cols);
    cv::addSubMatrixSparse(dense, 0, 0, dense.rows, dense.cols, 0, 0, s);
    return s;
}

// A sparse symmetric positive definite normal matrix: a band of neighbour
// couplings plus a few long-range ones, as pose blocks linked by observations.
cv::Mat normalMatrix(int n, unsigned seed)
{
    std::mt19937 rng(seed);
    std::uniform_real_distribution<double> uni(-1.0, 1.0);
    cv::Mat J = cv::Mat::zeros(3 * n, n, CV_64F);
    // Rows r, r + n and r + 2n centre on the same unknown, so each has three conditions of its own
    // besides those of its neighbours. The modulo wraps the band around at the last column.
    for (int r = 0; r < 3 * n; ++r) {
        const int c = r % n;
        J.at<double>(r, c) = 1.0 + uni(rng);
        J.at<double>(r, (c + 1) % n) = uni(rng);
        if (r % 7 == 0)
            J.at<double>(r, (c + n / 2) % n) = uni(rng);
    }
    return J.t() * J;
}

} // namespace

TEST(NnSolver, AddSubMatrixSparseSkipsZerosAndAccumulates)
{
    Eigen::SparseMatrix<double> N(5, 5);
    const cv::Mat block = (cv::Mat_<double>(2, 3) << 1, 0, 2, 0, 0, 3);
    // The arguments give the source corner, the block size and then the target corner. The entry 2
    // at (0, 2) therefore lands at (1, 4), and the three zeros create no entries.
    cv::addSubMatrixSparse(block, 0, 0, 2, 3, 1, 2, N);
    EXPECT_EQ(N.nonZeros(), 3);
    EXPECT_EQ(N.coeff(1, 2), 1.0);
    EXPECT_EQ(N.coeff(1, 4), 2.0);
    EXPECT_EQ(N.coeff(2, 4), 3.0);
    cv::addSubMatrixSparse(block, 0, 2, 2, 1, 1, 2, N); // column (2, 3) onto (1..2, 2)
    // 1 from the first call plus 2 from this one. Only (2, 2) is a new entry, hence 4 in all.
    EXPECT_EQ(N.coeff(1, 2), 3.0);
    EXPECT_EQ(N.coeff(2, 2), 3.0);
    EXPECT_EQ(N.nonZeros(), 4);

    LogCapture log;
    // Neither block is clipped to the part that fits: the call logs a message and leaves N as it
    // was.
    cv::addSubMatrixSparse(block, 0, 0, 2, 3, 4, 4, N); // past the corner
    cv::addSubMatrixSparse(block, 1, 0, 2, 3, 0, 0, N); // past the source
    EXPECT_EQ(N.nonZeros(), 4);
    EXPECT_TRUE(log.contains("does not fit"));
}

TEST(NnSolver, AddToDiagonal)
{
    Eigen::SparseMatrix<double> N(3, 3);
    N.insert(0, 1) = 4.0;
    // Adding zero must not create entries, otherwise the matrix would fill up for nothing. The 0.5
    // below does create the three missing diagonal entries, and a second call adds to them.
    NnSolver::addToDiagonal(N, 0.0);
    EXPECT_EQ(N.nonZeros(), 1);
    NnSolver::addToDiagonal(N, 0.5);
    EXPECT_EQ(N.nonZeros(), 4);
    EXPECT_EQ(N.coeff(2, 2), 0.5);
    NnSolver::addToDiagonal(N, 0.5);
    EXPECT_EQ(N.coeff(1, 1), 1.0);
    EXPECT_EQ(N.coeff(0, 1), 4.0);
}

TEST(NnSolver, RegularityByTheDeterminant)
{
    NnSolver solver;
    LogCapture log;
    EXPECT_TRUE(
        solver.setSystem(sparseOf(cv::Mat::eye(2, 2, CV_64F)), cv::Mat::ones(2, 1, CV_64F)));
    EXPECT_TRUE(log.contains("Determinant:  1"));
    EXPECT_EQ(solver.determinant(), 1.0);
    const cv::Mat negative = (cv::Mat_<double>(2, 2) << 0, 1, 2, 0); // det -2
    // False here does not mean unsolvable: the determinant is -2, and solve still gives an answer.
    // From 2 * x0 = 1 and x1 = 1 follows x = (0.5, 1).
    EXPECT_FALSE(solver.setSystem(sparseOf(negative), cv::Mat::ones(2, 1, CV_64F)));
    EXPECT_NEAR(solver.determinant(), -2.0, 1e-15);
    // A negative determinant still solves.
    const cv::Mat_<double> x = solver.solve();
    ASSERT_FALSE(x.empty());
    EXPECT_NEAR(x(0), 0.5, 1e-15);
    EXPECT_NEAR(x(1), 1.0, 1e-15);
}

TEST(NnSolver, SolveAndInvertMatchDenseSolution)
{
    const int n = 60;
    const cv::Mat N = normalMatrix(n, 5);
    cv::Mat b(n, 1, CV_64F);
    cv::randu(b, -10, 10);
    NnSolver solver;
    ASSERT_TRUE(solver.setSystem(sparseOf(N), b));
    const cv::Mat_<double> x = solver.solve();
    ASSERT_EQ(x.rows, n);
    cv::Mat dense;
    ASSERT_TRUE(cv::solve(N, b, dense, cv::DECOMP_CHOLESKY));
    EXPECT_LT(cv::norm(x, dense, cv::NORM_INF), 1e-9 * cv::norm(dense, cv::NORM_INF));

    // The argument is the size of the leading block of the inverse, not of the matrix to invert,
    // so the comparison cuts the same corner out of the full inverse.
    const cv::Mat inv = solver.invert(12);
    ASSERT_EQ(inv.rows, 12);
    ASSERT_EQ(inv.cols, 12);
    const cv::Mat full = N.inv(cv::DECOMP_CHOLESKY);
    EXPECT_LT(cv::norm(inv, full(cv::Rect(0, 0, 12, 12)), cv::NORM_INF), 1e-10);
    // Columns solved side by side are the same bits as one after the other.
    const cv::Mat alone = solver.invert(n, 1), shared = solver.invert(n, 4);
    ASSERT_EQ(shared.rows, n);
    EXPECT_EQ(cv::norm(alone, shared, cv::NORM_INF), 0.0);
    EXPECT_LT(cv::norm(shared, full, cv::NORM_INF), 1e-10);

    const cv::Mat diag = (cv::Mat_<double>(3, 3) << 2, 0, 0, 0, 4, 0, 0, 0, 8);
    // The same solver takes a new system, which replaces the old one. The leading block of the
    // inverse of diag(2, 4, 8) is diag(0.5, 0.25).
    ASSERT_TRUE(solver.setSystem(sparseOf(diag), cv::Mat::ones(3, 1, CV_64F)));
    const cv::Mat block = solver.invert(2);
    const cv::Mat expected = (cv::Mat_<double>(2, 2) << 0.5, 0, 0, 0.25);
    EXPECT_EQ(cv::norm(block, expected, cv::NORM_INF), 0.0);
    // A block larger than the 3x3 system, or one of size zero, gives an empty matrix.
    EXPECT_TRUE(solver.invert(4).empty());
    EXPECT_TRUE(solver.invert(0).empty());
}

struct UnusableCase
{
    const char *name;
    std::function<cv::Mat()> matrix;
    int rhsRows;
};

class NnSolverUnusable : public ::testing::TestWithParam<UnusableCase>
{
};

// No solution of infinities or rounding noise may reach the scan poses.
TEST_P(NnSolverUnusable, EmptyResultNotANumber)
{
    const UnusableCase &c = GetParam();
    NnSolver solver;
    const cv::Mat N = c.matrix();
    // Unlike the system with determinant -2 above, these must fail at every step: setSystem
    // returns false and both results are empty.
    EXPECT_FALSE(solver.setSystem(sparseOf(N), cv::Mat::ones(c.rhsRows, 1, CV_64F)));
    EXPECT_TRUE(solver.solve().empty());
    EXPECT_TRUE(solver.invert(1).empty());
}

// nearlySingular has a determinant of about 1e-15, not exactly zero but no more than rounding
// noise, so a plain test against zero would let it pass. In rhsOfOtherSize the matrix itself could
// be inverted, yet the mismatch rejects the whole system, invert included.
INSTANTIATE_TEST_SUITE_P(
    Systems, NnSolverUnusable,
    ::testing::Values(
        UnusableCase{"zeroRow",
                     [] { return cv::Mat((cv::Mat_<double>(3, 3) << 1, 0, 0, 0, 0, 0, 0, 0, 1)); },
                     3},
        UnusableCase{"dependentRows",
                     [] { return cv::Mat((cv::Mat_<double>(2, 2) << 1, 2, 2, 4)); }, 2},
        UnusableCase{"nearlySingular",
                     [] { return cv::Mat((cv::Mat_<double>(2, 2) << 1, 1, 1, 1 + 1e-15)); }, 2},
        UnusableCase{"singularNormalMatrix",
                     [] {
                         cv::Mat N = normalMatrix(20, 3);
                         N.row(4).setTo(0);
                         N.col(4).setTo(0);
                         return N;
                     },
                     20},
        UnusableCase{"allZero", [] { return cv::Mat(cv::Mat::zeros(4, 4, CV_64F)); }, 4},
        UnusableCase{"rhsOfOtherSize", [] { return cv::Mat(cv::Mat::eye(3, 3, CV_64F)); }, 2},
        UnusableCase{"notSquare", [] { return cv::Mat(cv::Mat::ones(2, 3, CV_64F)); }, 2}),
    [](const auto &info) { return std::string(info.param.name); });

namespace {

struct ReducedCase
{
    const char *name;
    int scans;
    int points;
    // Ties the first two points to each other, so that they do not reduce out.
    bool pointsTied;
};

// The normal matrix of scans (six parameters each, first) and points (three
// each, after them), every point observed from three neighbouring scans, the
// first scan held: N = J' J of random condition rows.
cv::Mat surveyMatrix(const ReducedCase &c, unsigned seed)
{
    std::mt19937 rng(seed);
    std::uniform_real_distribution<double> uni(-1.0, 1.0);
    // With 70 scans and 160 points this is 420 + 480 = 900 unknowns.
    const int n = 6 * c.scans + 3 * c.points;
    cv::Mat N = cv::Mat::zeros(n, n, CV_64F);
    cv::Mat J(3, n, CV_64F);
    for (int p = 0; p < c.points; ++p) {
        for (int k = 0; k < 3; ++k) {
            // The step between scans runs from 1 to 4; point 5 uses step 2 and sees scans 5, 7 and
            // 9. The span is at most 8, so with 10 or more scans the three are distinct even after
            // wrapping.
            const int scan = (p + k * (1 + p % 4)) % c.scans;
            // J is reused for every observation; leftovers from the previous one would couple
            // scans and points that never met.
            J.setTo(0);
            for (int r = 0; r < 3; ++r) {
                for (int j = 0; j < 6; ++j)
                    J.at<double>(r, 6 * scan + j) = uni(rng);
                // Each row touches a single coordinate of one point, with a factor between 1 and 3
                // that cannot vanish. The points' part of N is therefore diagonal, which is what
                // lets each point be reduced out alone.
                J.at<double>(r, 6 * c.scans + 3 * p + r) = 2.0 + uni(rng);
            }
            N += J.t() * J;
        }
    }
    for (int j = 0; j < 6; ++j)
        N.at<double>(j, j) += 1e3;
    if (c.pointsTied) {
        const int a = 6 * c.scans, b = a + 3;
        // Set on both sides of the diagonal so that N stays symmetric. For 70 scans these are rows
        // 420 and 423, the first coordinates of the first two points.
        N.at<double>(a, b) += 0.5;
        N.at<double>(b, a) += 0.5;
    }
    return N;
}

class NnSolverPoses : public ::testing::TestWithParam<ReducedCase>
{
};

} // namespace

// The scans' block of the inverse, with the points reduced out and the rest
// cut into tiles that workers share, is the full inverse's, the same bits on
// any number of workers.
TEST_P(NnSolverPoses, BlockOfTheInverse)
{
    const ReducedCase &c = GetParam();
    const cv::Mat N = surveyMatrix(c, 11);
    NnSolver solver;
    ASSERT_TRUE(solver.setSystem(sparseOf(N), cv::Mat::ones(N.rows, 1, CV_64F)));
    // The scans' parameters come first, so their block is the leading one: 60 wide for 10 scans,
    // 420 for 70.
    const int count = 6 * c.scans;
    const cv::Mat alone = solver.invert(count, 1);
    ASSERT_EQ(alone.rows, count);
    ASSERT_EQ(alone.cols, count);
    const cv::Mat expected = N.inv(cv::DECOMP_CHOLESKY)(cv::Rect(0, 0, count, count));
    // Against the dense inverse only rounding differences are allowed, scaled to its largest
    // entry. Between worker counts the difference must be exactly zero, so the split of the work
    // may not change the order of any sum.
    EXPECT_LT(cv::norm(alone, expected, cv::NORM_INF), 1e-9 * cv::norm(expected, cv::NORM_INF));
    for (const int threads : {3, 8}) {
        const cv::Mat shared = solver.invert(count, threads);
        ASSERT_EQ(shared.size(), alone.size());
        EXPECT_EQ(cv::norm(alone, shared, cv::NORM_INF), 0.0) << threads << " workers";
    }
}

INSTANTIATE_TEST_SUITE_P(Surveys, NnSolverPoses,
                         ::testing::Values(ReducedCase{"oneTile", 10, 40, false},
                                           ReducedCase{"tilesAndARest", 70, 160, false},
                                           ReducedCase{"pointsTiedToEachOther", 70, 160, true}),
                         [](const auto &info) { return std::string(info.param.name); });
