/*
 * Checks that a rigid motion can be recovered from matched points and that its uncertainty is
 * carried over to points. For recovery, a motion is built from six parameters, homogeneous points
 * are moved with it, and the estimate is compared with the motion it started from. The direct
 * method takes three pairs, the SVD method whole sets with one point per column. Derivatives are
 * held against finite differences, and propagated covariances against results known in closed
 * form.
 */
#include "matrix/matrixMotionsEstimate.h"

#include "matrix/matrixMotions.h"

#include "TestSupport.h"

#include <gtest/gtest.h>

#include <cmath>
#include <random>

namespace {

cv::Mat_<double> pt(double x, double y, double z)
{
    return cv::Mat_<double>(cv::Matx41d(x, y, z, 1));
}

// Translation comes first, then the angles in radians, in a 6 x 1 column. The false flag switches
// the scale off, so no seventh entry is needed.
cv::Mat motionOf(double tx, double ty, double tz, double omega, double phi, double kappa)
{
    return cv::params2Motion((cv::Mat_<double>(6, 1) << tx, ty, tz, omega, phi, kappa), false);
}

cv::Mat_<double> apply(const cv::Mat &M, const cv::Mat_<double> &p)
{
    return cv::Mat_<double>(M * p);
}

} // namespace

TEST(MotionDirect, RecoversTheMotionOfACongruentTriple)
{
    // A quarter turn about z plus (1, 2, 3): s1 = (2, 0, 0) goes to (1, 4, 3) and s2 = (0, 1, 1)
    // to (0, 2, 4).
    const cv::Mat M = motionOf(1, 2, 3, 0, 0, CV_PI / 2);
    const cv::Mat_<double> s0 = pt(0, 0, 0), s1 = pt(2, 0, 0), s2 = pt(0, 1, 1);
    cv::Mat_<double> motion;
    ASSERT_TRUE(cv::computeMotionFromCorrespondencesDirect(s0, s1, s2, apply(M, s0), apply(M, s1),
                                                           apply(M, s2), motion));
    EXPECT_LT(cv::norm(motion, M, cv::NORM_INF), 1e-12);

    // 3 x 1 columns work alike.
    const cv::Mat M2 = motionOf(-4, 0.5, 10, 0.3, -0.7, 2.0);
    cv::Mat_<double> m2;
    ASSERT_TRUE(cv::computeMotionFromCorrespondencesDirect(
        s0.rowRange(0, 3), s1.rowRange(0, 3), s2.rowRange(0, 3), apply(M2, s0).rowRange(0, 3),
        apply(M2, s1).rowRange(0, 3), apply(M2, s2).rowRange(0, 3), m2));
    EXPECT_LT(cv::norm(m2, M2, cv::NORM_INF), 1e-12);
}

TEST(MotionDirect, DegenerateTriplesLeaveTheMotionAlone)
{
    struct Case
    {
        const char *name;
        cv::Mat_<double> a, b, c;
    };
    // Points on one line leave the turn about that line open, and coincident points fix even less,
    // so no unique motion exists.
    const Case cases[] = {{"collinear", pt(0, 0, 0), pt(1, 1, 1), pt(3, 3, 3)},
                          {"coincident", pt(1, 2, 3), pt(1, 2, 3), pt(1, 2, 3)},
                          {"twoEqual", pt(0, 0, 0), pt(5, 1, 0), pt(0, 0, 0)}};
    const cv::Mat_<double> good[3] = {pt(0, 0, 0), pt(1, 0, 0), pt(0, 1, 0)};
    for (const Case &c : cases) {
        // The 7s are a marker: after both refusals, with the bad triple once as source and once as
        // target, each element must still be 7.
        cv::Mat_<double> motion = cv::Mat_<double>::ones(4, 4) * 7;
        EXPECT_FALSE(cv::computeMotionFromCorrespondencesDirect(c.a, c.b, c.c, good[0], good[1],
                                                                good[2], motion))
            << c.name;
        EXPECT_FALSE(cv::computeMotionFromCorrespondencesDirect(good[0], good[1], good[2], c.a, c.b,
                                                                c.c, motion))
            << c.name;
        EXPECT_EQ(cv::norm(motion - 7, cv::NORM_INF), 0.0) << c.name;
    }
}

namespace {

// One homogeneous point per column, with row 3 staying at 1. The generator is taken by reference,
// so successive calls yield different points.
cv::Mat randomSet(int n, std::mt19937 &rng)
{
    std::uniform_real_distribution<double> coord(-20, 20);
    cv::Mat set(4, n, CV_64F, cv::Scalar(1));
    for (int i = 0; i < n; ++i)
        for (int r = 0; r < 3; ++r)
            set.at<double>(r, i) = coord(rng);
    return set;
}

} // namespace

TEST(MotionSVD, RecoversAKnownMotionFromNoisyPoints)
{
    std::mt19937 rng(21);
    std::normal_distribution<double> noise(0, 0.002);
    struct Case
    {
        double tx, ty, tz, omega, phi, kappa;
    };
    const Case cases[] = {
        {0, 0, 0, 0, 0, 0}, {10, -5, 2, 0.1, -0.2, 2.5}, {-300, 40, 7, 3.0, 1.2, -1.0}};
    for (const Case &c : cases) {
        const cv::Mat M = motionOf(c.tx, c.ty, c.tz, c.omega, c.phi, c.kappa);
        const cv::Mat source = randomSet(60, rng);
        cv::Mat target = M * source;
        for (int i = 0; i < target.cols; ++i)
            for (int r = 0; r < 3; ++r)
                target.at<double>(r, i) += noise(rng);
        cv::Mat motion;
        ASSERT_TRUE(cv::computeMotionFromCorrespondencesSVD(source, target, motion));
        const cv::Mat R = motion(cv::Rect(0, 0, 3, 3));
        // Noise in the target must not leak into the form of the result: the block is still a
        // proper rotation and the last row exactly (0, 0, 0, 1).
        EXPECT_NEAR(cv::determinant(R), 1.0, 1e-12);
        EXPECT_LT(cv::norm(R, M(cv::Rect(0, 0, 3, 3)), cv::NORM_INF), 1e-3);
        EXPECT_LT(cv::norm(motion.col(3), M.col(3), cv::NORM_INF), 5e-3);
        EXPECT_EQ(cv::norm(motion.row(3), cv::Mat(cv::Matx14d(0, 0, 0, 1)), cv::NORM_INF), 0.0);

        // Without noise the motion comes back exactly, from 3 or 4 rows alike.
        cv::Mat exact3, exact4;
        ASSERT_TRUE(cv::computeMotionFromCorrespondencesSVD(source, M * source, exact4));
        ASSERT_TRUE(cv::computeMotionFromCorrespondencesSVD(
            source.rowRange(0, 3).clone(), cv::Mat(M * source).rowRange(0, 3).clone(), exact3));
        EXPECT_LT(cv::norm(exact4, M, cv::NORM_INF), 1e-9);
        EXPECT_LT(cv::norm(exact3, exact4, cv::NORM_INF), 1e-12);
    }
}

TEST(MotionSVD, RefusesUnpairedSetsAndNeverReflects)
{
    std::mt19937 rng(2);
    cv::Mat motion = cv::Mat::ones(4, 4, CV_64F);
    // Two pairs leave a turn about their joining line open, and 5 points cannot be paired with 6.
    // Both calls must leave the ones in motion untouched.
    EXPECT_FALSE(
        cv::computeMotionFromCorrespondencesSVD(randomSet(2, rng), randomSet(2, rng), motion));
    EXPECT_FALSE(
        cv::computeMotionFromCorrespondencesSVD(randomSet(5, rng), randomSet(6, rng), motion));
    EXPECT_EQ(cv::norm(motion - 1, cv::NORM_INF), 0.0);

    const cv::Mat source = randomSet(10, rng);
    cv::Mat mirrored = source.clone();
    // The mirror diag(-1, 1, 1) would fit exactly but has determinant -1, so the estimator has to
    // settle for a rotation that fits worse.
    mirrored.row(0) *= -1.0;
    ASSERT_TRUE(cv::computeMotionFromCorrespondencesSVD(source, mirrored, motion));
    EXPECT_NEAR(cv::determinant(motion(cv::Rect(0, 0, 3, 3))), 1.0, 1e-12);

    // A point on its set's centroid has no direction; the estimate stays finite.
    cv::Mat centre = (cv::Mat_<double>(3, 5) << -1, 1, 0, 0, 0, 0, 0, 2, -2, 0, 0, 0, 1, -1, 0);
    // The five columns average to zero and the last one is zero, so normalising its offset would
    // divide by zero. They also lie in one plane, yet the identity must still come out.
    ASSERT_TRUE(cv::computeMotionFromCorrespondencesSVD(centre, centre, motion));
    EXPECT_TRUE(cv::checkRange(motion));
    EXPECT_LT(cv::norm(motion, cv::Mat::eye(4, 4, CV_64F), cv::NORM_INF), 1e-12);
}

TEST(RotationDerivatives, MatchNumericalDifferences)
{
    const double angles[][3] = {{0, 0, 0}, {0.3, -0.4, 1.2}, {2.5, 1.1, -3.0}};
    for (const auto &a : angles) {
        const cv::Mat params = (cv::Mat_<double>(6, 1) << 1, 2, 3, a[0], a[1], a[2]);
        const cv::Mat D = cv::rotationDerivatives(params);
        // One row per rotation element, so row e is element (e / 3, e % 3), and one column per
        // angle.
        ASSERT_EQ(D.size(), cv::Size(3, 9));
        for (int k = 0; k < 3; ++k) {
            const double h = 1e-6;
            cv::Mat plus = params.clone(), minus = params.clone();
            plus.at<double>(3 + k) += h;
            minus.at<double>(3 + k) -= h;
            // Central differences have an error of order h * h = 1e-12, plus rounding near 1e-10,
            // both below the tolerance 1e-8.
            const cv::Mat diff = (cv::params2Motion(plus) - cv::params2Motion(minus)) / (2 * h);
            for (int e = 0; e < 9; ++e)
                EXPECT_NEAR(D.at<double>(e, k), diff.at<double>(e / 3, e % 3), 1e-8)
                    << e << " " << k;
        }
        // Row 6 is element (2, 0) = -sin(phi), whose derivative by phi is -cos(phi). Row 8 is
        // cos(phi) * cos(omega), in which kappa does not occur, so its zero is exact.
        EXPECT_NEAR(D.at<double>(6, 1), -std::cos(a[1]), 1e-15);
        EXPECT_EQ(D.at<double>(8, 2), 0.0);
    }
}

TEST(PoseUncertainty, PropagationAndMaximumSigma)
{
    const cv::Mat params = (cv::Mat_<double>(6, 1) << 10, -4, 2, 0.1, 0.2, -0.3);
    const cv::Mat A = (cv::Mat_<double>(4, 1) << 1, 2, 3, 1);
    const cv::Mat B = (cv::Mat_<double>(4, 1) << -1, 0, 5, 1);
    cv::Mat point, cov = cv::Mat::ones(2, 2, CV_64F);
    cv::propagatePointCovariance(params, cv::Mat(), A, B, point, cov);
    const cv::Mat expected = cv::Mat((A + cv::params2Motion(params) * B) * 0.5).rowRange(0, 3);
    EXPECT_LT(cv::norm(point, expected, cv::NORM_INF), 1e-12);
    EXPECT_EQ(cov.size(), cv::Size(2, 2)); // untouched without a covariance

    cv::propagatePointCovariance(params, cv::Mat::zeros(6, 6, CV_64F), A, B, point, cov);
    ASSERT_EQ(cov.size(), cv::Size(3, 3));
    EXPECT_EQ(cv::norm(cov), 0.0);

    const double sigma = 0.004;
    cv::Mat C = cv::Mat::zeros(6, 6, CV_64F);
    for (int i = 0; i < 3; ++i)
        C.at<double>(i, i) = sigma * sigma;
    // Only the moved B carries the translation error, and it enters the mean of the two points
    // with weight one half: 0.004 / 2 = 0.002.
    EXPECT_NEAR(cv::maxPointSigma(params, C, 20), sigma / 2, 1e-9);
    // A pose at the origin still gives a finite answer.
    const cv::Mat atOrigin = (cv::Mat_<double>(6, 1) << 0, 0, 0, 0.1, 0, 0);
    EXPECT_NEAR(cv::maxPointSigma(atOrigin, C, 20), sigma / 2, 1e-9);

    // Angular uncertainty grows with the distance of the test point.
    cv::Mat Ck = cv::Mat::zeros(6, 6, CV_64F);
    // Variance of kappa, a standard deviation of 1e-4 radians.
    Ck.at<double>(5, 5) = 1e-8;
    EXPECT_GT(cv::maxPointSigma(params, Ck, 40), cv::maxPointSigma(params, Ck, 10));
}
