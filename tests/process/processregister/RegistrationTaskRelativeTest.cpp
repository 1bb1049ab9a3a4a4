/*
 * Checks how RegistrationTask estimates the motion between two sets of corresponding points, and
 * how it solves the bordered normal equations of an adjustment. Most tests build points from a
 * fixed seed, move them by a known motion, sometimes add noise, and compare the parameters found
 * with that motion or with an independent solver. Points travel as columns of 4 x n matrices with
 * a last row of ones, so a 4 x 4 motion applies by plain multiplication. Input that cannot fix a
 * motion, and a singular system, must come back as an empty result. Fixed seeds keep the numbers
 * the same from run to run, which the tolerances rely on.
 */
#include <gtest/gtest.h>

#include "RegistrationTask.h"
#include "elements/ElementFeatures.h"
#include "elements/ElementGHMRelative.h"
#include "elements/ElementRegisterScan.h"
#include "matrix/matrixMotions.h"

#include <Eigen/Geometry>

#include <opencv2/core.hpp>

#include <random>
#include <string>

namespace {

using Pairs = QList<QPair<std::shared_ptr<ElementFeature>, std::shared_ptr<ElementFeature>>>;

// Seven parameters are passed even for a rigid motion, with the scale last at index 6, where the
// tests also read it from the result; s = 1 leaves lengths unchanged.
cv::Mat_<double> pose(double tx, double ty, double tz, double o, double p, double k, double s = 1.0)
{
    cv::Mat_<double> params = (cv::Mat_<double>(7, 1) << tx, ty, tz, o, p, k, s);
    return cv::params2Motion(params, true);
}

// n points spread over a box of the given size about centre, as 4 x n.
cv::Mat_<double> cloud(int n, double centre, double size, unsigned seed = 7)
{
    // With the default seed, equal arguments give equal points, and a larger n only appends
    // columns: cloud(4, 0, 1) holds the first four points of cloud(5, 0, 1).
    std::mt19937 rng(seed);
    std::uniform_real_distribution<double> u(-size, size);
    cv::Mat_<double> X(4, n);
    for (int i = 0; i < n; ++i) {
        // size is half the edge and the centre is (centre, -centre, centre / 2): for centre 10 and
        // size 5, x runs from 5 to 15, y from -15 to -5 and z from 0 to 10.
        X(0, i) = centre + u(rng);
        X(1, i) = -centre + u(rng);
        X(2, i) = 0.5 * centre + u(rng);
        X(3, i) = 1.0;
    }
    return X;
}

void addNoise(cv::Mat_<double> &X, double sigma, unsigned seed)
{
    std::mt19937 rng(seed);
    std::normal_distribution<double> g(0.0, sigma);
    for (int i = 0; i < X.cols; ++i) {
        // Row 3 is left out, since the homogeneous ones must stay exact for the motion to apply
        // its translation in full.
        for (int r = 0; r < 3; ++r) {
            X(r, i) += g(rng);
        }
    }
}

// The least-squares similarity (or rigid motion) of the same sets.
cv::Mat_<double> umeyama(const cv::Mat_<double> &a, const cv::Mat_<double> &b, bool withScale)
{
    Eigen::Matrix3Xd A(3, a.cols), B(3, b.cols);
    for (int i = 0; i < a.cols; ++i) {
        for (int r = 0; r < 3; ++r) {
            A(r, i) = a(r, i);
            B(r, i) = b(r, i);
        }
    }
    // The returned matrix maps a onto b with each point weighted equally, so it is comparable only
    // with estimates made without covariances.
    const Eigen::Matrix4d T = Eigen::umeyama(A, B, withScale);
    cv::Mat_<double> M(4, 4);
    for (int r = 0; r < 4; ++r) {
        for (int c = 0; c < 4; ++c) {
            M(r, c) = T(r, c);
        }
    }
    return M;
}

struct MotionCase
{
    // Becomes the suffix of the test name, so it must be unique in its list and hold only
    // characters googletest accepts there, such as letters and digits.
    const char *name;
    int points;
    double centre;
    double size;
    // Exactly 1.0 selects the rigid estimate with 6 parameters; another value selects the one with
    // scale and 7. The scaled cases below carry no noise, so the scale can be held to 1e-9.
    double scale;
    double noise;
};

class RelativeMotion : public ::testing::TestWithParam<MotionCase>
{
};

TEST_P(RelativeMotion, AgreesWithClosedFormEstimate)
{
    const MotionCase &c = GetParam();
    const bool withScale = c.scale != 1.0;
    const cv::Mat_<double> M = pose(12.5, -3.0, 0.75, 0.05, -0.1, 1.2, c.scale);
    cv::Mat_<double> first = cloud(c.points, c.centre, c.size);
    cv::Mat_<double> second = cv::Mat(M * first);
    addNoise(second, c.noise, 11);
    cv::Mat_<double> residuals;
    auto result =
        withScale ? RegistrationTask::computeCorresRelativeScale(first, second, residuals, {}, {})
                  : RegistrationTask::computeCorresRelative(first, second, residuals, {}, {});
    ASSERT_TRUE(result);
    const cv::Mat_<double> expected = umeyama(first, second, withScale);
    const cv::Mat_<double> found = cv::params2Motion(result->z, withScale);
    // Translations compared at the centroid, where the estimate is best known.
    const cv::Mat_<double> centroid =
        (cv::Mat_<double>(4, 1) << c.centre, -c.centre, 0.5 * c.centre, 1);
    // In the far cases the centre lies 1.5e6 from the origin, where a rotation difference of only
    // 1e-9 would shift the translation by 1.5e-3, well over this limit.
    EXPECT_LT(cv::norm(cv::Mat(found * centroid - expected * centroid)), 1e-6);
    EXPECT_LT(cv::norm(found(cv::Rect(0, 0, 3, 3)) - expected(cv::Rect(0, 0, 3, 3))), 1e-8);
    EXPECT_EQ(result->z.rows, withScale ? 7 : 6);
    if (withScale) {
        EXPECT_NEAR(result->z.at<double>(6), c.scale, 1e-9);
    }
    // Rows 0 to 2 hold the residuals of the first point of a pair, rows 3 to 5 those of the
    // second, one column per pair.
    EXPECT_EQ(residuals.rows, 6);
    EXPECT_EQ(residuals.cols, c.points);
    EXPECT_EQ(result->Czz.rows, withScale ? 7 : 6);
    EXPECT_TRUE(cv::checkRange(result->Czz));
}

INSTANTIATE_TEST_SUITE_P(
    Sets, RelativeMotion,
    ::testing::Values(MotionCase{"rigidExact", 4, 10.0, 5.0, 1.0, 0.0},
                      MotionCase{"rigidNoisy", 12, 10.0, 5.0, 1.0, 0.001},
                      MotionCase{"rigidFarFromOrigin", 8, 1e6, 20.0, 1.0, 0.001},
                      MotionCase{"scaleTwo", 6, 10.0, 5.0, 2.0, 0.0},
                      MotionCase{"scaleTwoFarFromOrigin", 6, 1e6, 20.0, 2.0, 0.0}),
    [](const auto &info) { return std::string(info.param.name); });

TEST(RelativeMotionFit, ThreeExactPointsHaveUnitVarianceFactorAndNoResiduals)
{
    const cv::Mat_<double> M = pose(1, 2, 3, 0.1, 0.2, 0.3);
    cv::Mat_<double> first = cloud(3, 0.0, 4.0);
    cv::Mat_<double> second = cv::Mat(M * first);
    cv::Mat_<double> residuals;
    auto result = RegistrationTask::computeCorresRelative(first, second, residuals, {}, {});
    ASSERT_TRUE(result);
    // Three points give 3 * 3 - 6 = 0 redundancy, so no variance can be estimated from the
    // residuals and the factor is expected to be exactly one.
    EXPECT_DOUBLE_EQ(result->Sig0, 1.0);
    EXPECT_LT(cv::norm(residuals), 1e-9);
    EXPECT_LT(cv::norm(cv::params2Motion(result->z) - M), 1e-9);
}

TEST(RelativeMotionFit, VarianceFactorIsWeightedSquareSumOverRedundancy)
{
    const cv::Mat_<double> M = pose(1, 2, 3, 0.1, 0.2, 0.3);
    cv::Mat_<double> first = cloud(10, 0.0, 4.0);
    cv::Mat_<double> second = cv::Mat(M * first);
    addNoise(second, 0.01, 3);
    cv::Mat_<double> residuals;
    auto result = RegistrationTask::computeCorresRelative(first, second, residuals, {}, {});
    ASSERT_TRUE(result);
    // NORM_L2SQR is already the sum of squares, taken over both points of each pair. The
    // redundancy is 24: three equations for each of ten pairs less six motion parameters.
    EXPECT_NEAR(result->Sig0, cv::norm(residuals, cv::NORM_L2SQR) / (3 * 10 - 6), 1e-12);
    // Both points carry unit weight, so the noise of 1 cm splits between them.
    EXPECT_NEAR(std::sqrt(result->Sig0), 0.01 / std::sqrt(2.0), 0.004);
}

TEST(RelativeMotionFit, PointCovariancesWeightThePoints)
{
    const cv::Mat_<double> M = pose(1, 2, 3, 0.1, 0.2, 0.3);
    cv::Mat_<double> first = cloud(6, 0.0, 4.0);
    cv::Mat_<double> second = cv::Mat(M * first);
    // Only x of the second point 0 is wrong. Its variance of 1e4 against 1e-6 elsewhere keeps it
    // from pulling the motion, and the residual is the correction to add to the observation, hence
    // -0.5.
    second(0, 0) += 0.5;
    QList<cv::Mat_<double>> firstCov, secondCov;
    for (int i = 0; i < 6; ++i) {
        firstCov.append(cv::Mat_<double>::eye(3, 3) * 1e-6);
        secondCov.append(cv::Mat_<double>::eye(3, 3) * (i == 0 ? 1e4 : 1e-6));
    }
    cv::Mat_<double> residuals;
    auto result =
        RegistrationTask::computeCorresRelative(first, second, residuals, firstCov, secondCov);
    ASSERT_TRUE(result);
    // The displaced point is nearly free: it takes the whole error.
    EXPECT_NEAR(residuals(3, 0), -0.5, 1e-3);
    EXPECT_LT(cv::norm(cv::params2Motion(result->z) - M), 1e-4);
}

// Column 0 is the origin, and the other four cancel in every coordinate, so it falls exactly on
// the centroid. A scale taken from its ratio of distances there would be 0 / 0.
TEST(RelativeMotionFit, PointOnTheCentroidLeavesTheScaleFinite)
{
    // A square and its centre: the centre has no distance from the centroid.
    cv::Mat_<double> first = (cv::Mat_<double>(4, 5) << 0, 1, 1, -1, -1, 0, 1, -1, 1, -1, 0, 0, 0,
                              0.5, -0.5, 1, 1, 1, 1, 1);
    const cv::Mat_<double> M = pose(4, 5, 6, 0.0, 0.0, 0.4, 2.0);
    cv::Mat_<double> second = cv::Mat(M * first);
    cv::Mat_<double> residuals;
    auto result = RegistrationTask::computeCorresRelativeScale(first, second, residuals, {}, {});
    ASSERT_TRUE(result);
    EXPECT_NEAR(result->z.at<double>(6), 2.0, 1e-9);
}

struct DegenerateCase
{
    const char *name;
    cv::Mat_<double> first;
    cv::Mat_<double> second;
    // Number of identity covariances passed for the first set. Zero means an unweighted fit;
    // otherwise it has to match the points, so 3 for 4 points is refused.
    int firstCovCount;
    bool withScale;
};

class RelativeMotionRefuses : public ::testing::TestWithParam<DegenerateCase>
{
};

TEST_P(RelativeMotionRefuses, EmptyResultAndZeroResiduals)
{
    DegenerateCase c = GetParam();
    QList<cv::Mat_<double>> cov;
    for (int i = 0; i < c.firstCovCount; ++i) {
        cov.append(cv::Mat_<double>::eye(3, 3));
    }
    // Starts with the wrong size and nonzero values, so the checks below pass only if a refused
    // call still resizes the residuals to the first set and clears them.
    cv::Mat_<double> residuals = cv::Mat_<double>::ones(2, 2);
    auto result =
        c.withScale
            ? RegistrationTask::computeCorresRelativeScale(c.first, c.second, residuals, cov, {})
            : RegistrationTask::computeCorresRelative(c.first, c.second, residuals, cov, {});
    EXPECT_FALSE(result);
    EXPECT_EQ(residuals.rows, 6);
    EXPECT_EQ(residuals.cols, c.first.cols);
    EXPECT_EQ(cv::countNonZero(residuals), 0);
}

cv::Mat_<double> line(int n, double at)
{
    cv::Mat_<double> X(4, n);
    for (int i = 0; i < n; ++i) {
        // Steps of (1, 2, -1) put the points on one line, which leaves the turn about it
        // undetermined. Two such sets differ by a pure shift and would fit perfectly, so only
        // their shape can cause the refusal.
        X(0, i) = at + i;
        X(1, i) = at + 2.0 * i;
        X(2, i) = at - i;
        X(3, i) = 1.0;
    }
    return X;
}

cv::Mat_<double> same(int n, double at)
{
    cv::Mat_<double> X(4, n, at);
    // The fill also wrote at into the homogeneous row; it has to be one again for these to be
    // valid points.
    X.row(3).setTo(1.0);
    return X;
}

INSTANTIATE_TEST_SUITE_P(
    Sets, RelativeMotionRefuses,
    ::testing::Values(DegenerateCase{"twoPoints", cloud(2, 0, 1), cloud(2, 0, 1), 0, false},
                      DegenerateCase{"countsDiffer", cloud(4, 0, 1), cloud(5, 0, 1), 0, false},
                      DegenerateCase{"collinear", line(5, 0), line(5, 3), 0, false},
                      DegenerateCase{"collinearFar", line(5, 1e6), line(5, 1e6), 0, false},
                      DegenerateCase{"collinearScaled", line(5, 0), line(5, 3), 0, true},
                      DegenerateCase{"coincident", same(4, 2.0), cloud(4, 0, 1), 0, false},
                      DegenerateCase{"coincidentScaled", cloud(4, 0, 1), same(4, 1e6), 0, true},
                      DegenerateCase{"shortCovarianceList", cloud(4, 0, 1), cloud(4, 0, 1), 3,
                                     false}),
    [](const auto &info) { return std::string(info.param.name); });

// Two scans with same-named targets; scan B sees scan A's points moved.
struct ScanPair
{
    std::shared_ptr<ElementScan> a = std::make_shared<ElementScan>();
    std::shared_ptr<ElementScan> b = std::make_shared<ElementScan>();
    cv::Mat_<double> M = pose(2, -1, 0.5, 0.0, 0.0, 0.7);
    Pairs pairs;

    explicit ScanPair(int n)
    {
        const cv::Mat_<double> X = cloud(n, 0.0, 5.0);
        for (int i = 0; i < n; ++i) {
            auto fa = std::make_shared<ElementTargetFeature>();
            auto fb = std::make_shared<ElementTargetFeature>();
            fa->setPosition(cv::Mat(X.col(i)).clone());
            fa->setOffset(cv::Mat::zeros(4, 1, CV_64F));
            fb->setPosition(cv::Mat(M * X.col(i)));
            a->addChild(fa);
            b->addChild(fb);
            // Entry i joins column i of both scans, with the feature of a first; the tests alter
            // this list to break that order.
            pairs.append({fa, fb});
        }
    }
};

TEST(CorrespondingScans, MotionFromScanAIntoScanB)
{
    ScanPair s(3);
    auto result = RegistrationTask::createCorresRelative(s.a, s.b, s.pairs);
    ASSERT_TRUE(result);
    EXPECT_LT(cv::norm(cv::params2Motion(result->z) - s.M), 1e-9);
    EXPECT_EQ(result->scanRef, s.a);
    EXPECT_EQ(result->scanTar, s.b);
    ASSERT_EQ(result->correspondences.size(), 3);
    EXPECT_EQ(result->correspondences[2].first, s.pairs[2].first);
}

TEST(CorrespondingScans, PairsInEitherOrderGiveTheSameMotion)
{
    ScanPair s(4);
    // The right side is built as a temporary pair before the assignment, so neither feature is
    // lost in the swap.
    s.pairs[1] = {s.pairs[1].second, s.pairs[1].first};
    auto result = RegistrationTask::createCorresRelative(s.a, s.b, s.pairs);
    ASSERT_TRUE(result);
    EXPECT_LT(cv::norm(cv::params2Motion(result->z) - s.M), 1e-9);
}

TEST(CorrespondingScans, TooFewOrUnpairedFeaturesGiveNothing)
{
    ScanPair two(2);
    EXPECT_FALSE(RegistrationTask::createCorresRelative(two.a, two.b, two.pairs));

    ScanPair s(4);
    // Both features of one pair in scan A would leave a column of B unset.
    s.pairs[2].second = std::dynamic_pointer_cast<ElementFeature>(s.pairs[3].first);
    EXPECT_FALSE(RegistrationTask::createCorresRelative(s.a, s.b, s.pairs));
}

TEST(SchurSolve, MatchesDenseSolveOfTheBorderedSystem)
{
    std::mt19937 rng(5);
    std::uniform_real_distribution<double> u(-1, 1);
    const int n = 12, m = 6;
    cv::Mat_<double> J(30, n + m);
    for (auto &x : J) {
        x = u(rng);
    }
    // Block-diagonal lower right part, as the point blocks of the adjustment.
    for (int r = 0; r < 30; ++r) {
        for (int c = n; c < n + m; ++c) {
            // Even rows keep columns 12 to 14 and odd rows 15 to 17. No row touches both blocks,
            // so their products in J.t() * J vanish and C consists of two 3 x 3 blocks.
            if ((c - n) / 3 != r % 2) {
                J(r, c) = 0.0;
            }
        }
    }
    const cv::Mat_<double> Nfull = J.t() * J;
    cv::Mat_<double> rhs(n + m, 1);
    for (auto &x : rhs) {
        x = u(rng);
    }
    // Rect takes x, y, width, height, so B is the upper right part with n rows and m columns. The
    // clones keep Nfull and rhs intact for the dense solve, whatever solveSchur does to its
    // arguments.
    cv::Mat_<double> A = Nfull(cv::Rect(0, 0, n, n)).clone();
    const cv::Mat_<double> B = Nfull(cv::Rect(n, 0, m, n)).clone();
    const cv::Mat_<double> C = Nfull(cv::Rect(n, n, m, m)).clone();
    cv::Mat_<double> a = rhs.rowRange(0, n).clone();
    const cv::Mat_<double> c = rhs.rowRange(n, n + m).clone();
    const cv::Mat_<double> x = RegistrationTask::solveSchur(A, a, B, C, c);
    cv::Mat_<double> dense;
    ASSERT_TRUE(cv::solve(Nfull, rhs, dense, cv::DECOMP_LU));
    ASSERT_EQ(x.rows, n + m);
    EXPECT_LT(cv::norm(x - dense), 1e-9 * cv::norm(dense));
}

TEST(SchurSolve, PlainSolveWithoutBorderAndEmptyWhenSingular)
{
    cv::Mat_<double> A = (cv::Mat_<double>(2, 2) << 2, 1, 1, 3);
    cv::Mat_<double> a = (cv::Mat_<double>(2, 1) << 3, 5);
    const cv::Mat_<double> x = RegistrationTask::solveSchur(A, a, {}, {}, {});
    ASSERT_EQ(x.rows, 2);
    // From 2x + y = 3 and x + 3y = 5 follow x = 4 / 5 and y = 7 / 5.
    EXPECT_NEAR(x(0), 0.8, 1e-12);
    EXPECT_NEAR(x(1), 1.4, 1e-12);

    // The second row is twice the first, so the determinant 1 * 4 - 2 * 2 is zero.
    cv::Mat_<double> S = (cv::Mat_<double>(2, 2) << 1, 2, 2, 4);
    EXPECT_TRUE(RegistrationTask::solveSchur(S, a, {}, {}, {}).empty());
}

} // namespace
