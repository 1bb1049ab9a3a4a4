/*
 * Checks the conversions between 4 x 4 motions, angle parameters, quaternions and axis-angle
 * pairs, and the repair of matrices that are no longer rotations. Each angle triple in the table
 * is turned into a rotation, compared with Eigen as an independent reference, and then sent
 * through the other forms. The remaining tests fix expected values for special inputs such as
 * wrong sizes, half turns, scale, parallel vectors and reflections. Where the angles are
 * ambiguous, the motion they yield is compared instead.
 */
#include "matrix/matrixMotions.h"
#include "matrix/matrixhelp.h"

#include "TestSupport.h"

#include <gtest/gtest.h>

#include <Eigen/Geometry>

#include <cmath>

namespace {

// Reads the upper left 3 x 3 elements only, so a 4 x 4 motion would do as well. The matrix must be
// CV_64F, as at<double> does not convert.
Eigen::Matrix3d toEigen(const cv::Mat &m)
{
    Eigen::Matrix3d e;
    for (int r = 0; r < 3; ++r)
        for (int c = 0; c < 3; ++c)
            e(r, c) = m.at<double>(r, c);
    return e;
}

double maxAbsDiff(const cv::Mat &a, const cv::Mat &b)
{
    return cv::norm(a, b, cv::NORM_INF);
}

// One row of the test table, with angles in radians about x, y and z.
struct Angles
{
    const char *name;
    double omega, phi, kappa;
};

} // namespace

class MotionAngles : public ::testing::TestWithParam<Angles>
{
};

TEST_P(MotionAngles, RotationMatchesEigenAndParamsRoundTrip)
{
    const Angles a = GetParam();
    cv::Mat R;
    cv::angles2Rotation(a.omega, a.phi, a.kappa, R);
    ASSERT_EQ(R.size(), cv::Size(3, 3));
    // Read right to left: omega about x acts first, then phi about y, then kappa about z. Another
    // order of the factors gives a different rotation.
    const Eigen::Matrix3d expected = (Eigen::AngleAxisd(a.kappa, Eigen::Vector3d::UnitZ()) *
                                      Eigen::AngleAxisd(a.phi, Eigen::Vector3d::UnitY()) *
                                      Eigen::AngleAxisd(a.omega, Eigen::Vector3d::UnitX()))
                                         .toRotationMatrix();
    EXPECT_LT((toEigen(R) - expected).cwiseAbs().maxCoeff(), 1e-14);

    const cv::Mat params = (cv::Mat_<double>(6, 1) << 1.5, -2.25, 300.0, a.omega, a.phi, a.kappa);
    const cv::Mat M = cv::params2Motion(params);
    ASSERT_EQ(M.size(), cv::Size(4, 4));
    EXPECT_LT(maxAbsDiff(M(cv::Rect(0, 0, 3, 3)), R), 1e-15);
    EXPECT_EQ(M.at<double>(2, 3), 300.0);
    EXPECT_TRUE(cv::isSameMat(M.row(3), (cv::Mat_<double>(1, 4) << 0, 0, 0, 1)));

    // Near phi = +-pi/2 the angles are not unique; the motion they give is.
    const cv::Mat back = cv::motion2Params(M);
    ASSERT_EQ(back.rows, 6);
    EXPECT_LT(maxAbsDiff(cv::params2Motion(back), M), 1e-9);
    // At phi = pi / 2 omega and kappa turn about the same axis, so only their combination is
    // determined. The angles are compared just when phi is more than 1e-3 away, which leaves the
    // four pole cases to the motion check above.
    if (std::fabs(std::fabs(a.phi) - M_PI / 2) > 1e-3) {
        EXPECT_NEAR(back.at<double>(3), a.omega, 1e-9);
        EXPECT_NEAR(back.at<double>(4), a.phi, 1e-9);
        EXPECT_NEAR(back.at<double>(5), a.kappa, 1e-9);
    }
    EXPECT_GE(back.at<double>(4), -M_PI / 2);
    EXPECT_LE(back.at<double>(4), M_PI / 2);

    // Quaternion and axis-angle against Eigen.
    double w, x, y, z;
    cv::rotation2Quaternion(M, w, x, y, z);
    Eigen::Quaterniond q(expected);
    // q and -q describe the same rotation, so the signs are aligned by the dot product before
    // comparing.
    const double sign = (q.w() * w + q.x() * x + q.y() * y + q.z() * z) < 0 ? -1.0 : 1.0;
    EXPECT_NEAR(sign * w, q.w(), 1e-9);
    EXPECT_NEAR(sign * x, q.x(), 1e-9);
    EXPECT_NEAR(sign * y, q.y(), 1e-9);
    EXPECT_NEAR(sign * z, q.z(), 1e-9);
    cv::Mat fromQ;
    // A quaternion of length 2 must give the same rotation, so the length has to be divided out.
    cv::quaternion2Rotation(2 * w, 2 * x, 2 * y, 2 * z, fromQ);
    EXPECT_LT(maxAbsDiff(fromQ, R), 1e-12);

    double angle = 0;
    cv::Mat axis;
    cv::rotation2AxisAngle(R, angle, axis);
    Eigen::AngleAxisd aa(expected);
    EXPECT_NEAR(angle, aa.angle(), 1e-9);
    // At angle 0 the axis is arbitrary, and at pi an axis and its opposite are both right, so the
    // axis is compared only in between.
    if (aa.angle() > 1e-6 && aa.angle() < M_PI - 1e-6) {
        EXPECT_NEAR(axis.at<double>(0), aa.axis().x(), 1e-7);
        EXPECT_NEAR(axis.at<double>(1), aa.axis().y(), 1e-7);
        EXPECT_NEAR(axis.at<double>(2), aa.axis().z(), 1e-7);
    }

    // The analytic inverse against Eigen's general inverse.
    const cv::Mat inv = cv::invertMotion(M);
    Eigen::Matrix4d eM;
    for (int r = 0; r < 4; ++r)
        for (int c = 0; c < 4; ++c)
            eM(r, c) = M.at<double>(r, c);
    const Eigen::Matrix4d eInv = eM.inverse();
    for (int r = 0; r < 4; ++r)
        for (int c = 0; c < 4; ++c)
            EXPECT_NEAR(inv.at<double>(r, c), eInv(r, c), 1e-9);
}

INSTANTIATE_TEST_SUITE_P(Table, MotionAngles,
                         ::testing::Values(Angles{"zero", 0, 0, 0}, Angles{"small", 0.1, -0.2, 0.3},
                                           Angles{"large", -3.0, 1.2, 2.9},
                                           Angles{"halfTurn", M_PI, 0.5, -M_PI / 2},
                                           Angles{"nearPositivePole", 0.7, M_PI / 2 - 1e-7, 0.4},
                                           Angles{"nearNegativePole", 0.7, -M_PI / 2 + 1e-7, -2.4},
                                           Angles{"positivePole", 0.3, M_PI / 2, 1.1},
                                           Angles{"negativePole", -1.0, -M_PI / 2, 0.2},
                                           Angles{"mixed", 2.0, 1.5, -3.1}),
                         vyxtest::CaseName());

TEST(Motions, ParamsEdgeCasesAndScale)
{
    EXPECT_EQ(
        maxAbsDiff(cv::params2Motion(cv::Mat::zeros(6, 1, CV_64F)), cv::Mat::eye(4, 4, CV_64F)),
        0.0);
    EXPECT_TRUE(cv::params2Motion(cv::Mat::zeros(5, 1, CV_64F)).empty());
    // A default cv::Mat has type CV_8U, so CV_64F shows that the result is double even for empty
    // input.
    EXPECT_EQ(cv::params2Motion(cv::Mat()).type(), CV_64F);
    EXPECT_TRUE(cv::motion2Params(cv::Mat::eye(3, 3, CV_64F)).empty());

    // The seventh parameter is the scale. It multiplies the 3 x 3 block only; the translation and
    // the corner element 1 stay as they are.
    const cv::Mat p = (cv::Mat_<double>(7, 1) << 1, 2, 3, 0.1, 0.2, 0.3, 2.0);
    const cv::Mat scaled = cv::params2Motion(p, true);
    const cv::Mat plain = cv::params2Motion(p, false);
    EXPECT_LT(maxAbsDiff(scaled(cv::Rect(0, 0, 3, 3)), 2 * plain(cv::Rect(0, 0, 3, 3))), 1e-15);
    EXPECT_EQ(scaled.at<double>(0, 3), 1.0);
    EXPECT_EQ(scaled.at<double>(3, 3), 1.0);

    const cv::Mat back = cv::motion2Params(scaled, true);
    ASSERT_EQ(back.rows, 7);
    EXPECT_LT(maxAbsDiff(back, p), 1e-12);
    EXPECT_LT(maxAbsDiff(cv::params2Motion(back, true), scaled), 1e-12);

    // Scaled inverse is exact.
    const cv::Mat prod = cv::invertMotion(scaled, true) * scaled;
    // The block is 2R, and multiplying by its transpose alone would give 4 times the identity, so
    // the scaled inverse has to divide by the squared scale 4.
    EXPECT_LT(maxAbsDiff(prod, cv::Mat::eye(4, 4, CV_64F)), 1e-12);
    EXPECT_LT(maxAbsDiff(cv::invertMotion(plain) * plain, cv::Mat::eye(4, 4, CV_64F)), 1e-12);
}

TEST(Motions, ElementaryRotationsOverwriteTheWholeBlock)
{
    cv::Mat target(4, 4, CV_64F, cv::Scalar(9));
    // Zeros must be written too, not just the sines and cosines, since target starts out full of
    // 9s.
    cv::rotationZ(M_PI / 2, target);
    const cv::Mat v = target(cv::Rect(0, 0, 3, 3)) * cv::createVec3(1, 0, 0);
    EXPECT_LT(cv::norm(v - cv::createVec3(0, 1, 0)), 1e-15);
    EXPECT_EQ(target.at<double>(2, 2), 1.0);
    EXPECT_EQ(target.at<double>(0, 2), 0.0);
    EXPECT_EQ(target.at<double>(3, 3), 9.0); // outside the block: untouched

    cv::rotationX(0.5, target);
    EXPECT_EQ(target.at<double>(0, 0), 1.0);
    // rotationZ left sin(pi / 2) = 1 here, so a zero proves that rotationX clears the previous
    // content.
    EXPECT_EQ(target.at<double>(1, 0), 0.0);
    cv::rotationY(0.5, target);
    EXPECT_EQ(target.at<double>(1, 1), 1.0);

    cv::Mat small(2, 2, CV_64F);
    // Too small for a 3 x 3 block, so the matrix is allocated anew.
    cv::rotationX(0.1, small);
    EXPECT_EQ(small.size(), cv::Size(3, 3));
}

TEST(Motions, QuaternionAxisAngleAndFromToSpecialCases)
{
    cv::Mat R;
    cv::quaternion2Rotation(2, 0, 0, 0, R);
    EXPECT_TRUE(cv::isIdentity(R));

    double w = 9, x = 9, y = 9, z = 9;
    cv::rotation2Quaternion(cv::Mat::eye(3, 3, CV_64F), w, x, y, z);
    EXPECT_EQ(w, 1.0);
    EXPECT_EQ(z, 0.0);
    // A half turn about z has trace -1, so w = sqrt(1 + trace) / 2 = 0. Formulas that divide by w
    // break down here.
    cv::rotation2Quaternion((cv::Mat_<double>(3, 3) << -1, 0, 0, 0, -1, 0, 0, 0, 1), w, x, y, z);
    EXPECT_EQ(w, 0.0);
    EXPECT_EQ(z, 1.0);
    w = 7;
    cv::rotation2Quaternion(cv::Mat::eye(2, 2, CV_64F), w, x, y, z);
    EXPECT_EQ(w, 7.0);

    double angle = -1;
    cv::Mat axis;
    cv::rotation2AxisAngle(cv::Mat::eye(3, 3, CV_64F), angle, axis);
    EXPECT_EQ(angle, 0.0);
    EXPECT_TRUE(cv::isSameMat(axis, cv::createVec3(0, 0, 1)));
    cv::Mat rx;
    cv::rotationX(0.5, rx);
    cv::rotation2AxisAngle(rx, angle, axis);
    EXPECT_NEAR(angle, 0.5, 1e-15);
    EXPECT_NEAR(axis.at<double>(0), 1.0, 1e-15);
    // Unlike rotation2Quaternion, this accepts a 2 x 2 matrix and takes it as a turn in the xy
    // plane, hence axis z and, for this matrix, angle pi / 2.
    cv::rotation2AxisAngle((cv::Mat_<double>(2, 2) << 0, -1, 1, 0), angle, axis);
    EXPECT_NEAR(angle, M_PI / 2, 1e-15);
    EXPECT_TRUE(cv::isSameMat(axis, cv::createVec3(0, 0, 1)));

    // Parallel vectors have a zero cross product and so no turning axis; the lengths 2 and 5 must
    // not matter.
    cv::rotationFromTo(2, 0, 0, 5, 0, 0, R);
    EXPECT_LT(maxAbsDiff(R, cv::Mat::eye(3, 3, CV_64F)), 1e-15);
    cv::rotationFromTo(1, 2, 3, -3, 0.5, 2, R);
    cv::Mat turned = R * cv::createVec3(1, 2, 3);
    EXPECT_LT(cv::norm(turned / cv::norm(turned) -
                       cv::createVec3(-3, 0.5, 2) / cv::norm(cv::createVec3(-3, 0.5, 2))),
              1e-12);
    EXPECT_NEAR(cv::determinant(R), 1.0, 1e-12);
}

TEST(ForceRotation, CheckOnlyLogsNonOrthogonalColumns)
{
    struct Case
    {
        double dot;
        bool logs;
    };
    // The limit lies between 3e-11 and 6e-11 and applies to the absolute value, as the negative
    // product shows.
    for (const Case c : {Case{3e-11, false}, Case{1e-9, true}, Case{-6e-11, true}}) {
        // Columns (1, 0, 0) and (dot, 1, 0): their product is dot.
        cv::Mat_<double> m = cv::Mat_<double>::eye(3, 3);
        m(0, 1) = c.dot;
        const cv::Mat_<double> before = m.clone();
        LogCapture log;
        cv::forceRotation(m, true);
        EXPECT_EQ(log.contains(QStringLiteral("CheckOrthogonality: ")), c.logs) << c.dot;
        EXPECT_TRUE(cv::isSameMat(m, before));
    }
}

TEST(ForceRotation, RepairsToTheNearestRotation)
{
    LogCapture log;
    cv::Mat_<double> id = cv::Mat_<double>::eye(4, 4);
    cv::forceRotation(id, false);
    EXPECT_TRUE(log.lines().isEmpty());
    EXPECT_TRUE(cv::isIdentity(id));

    cv::Mat_<double> M = cv::params2Motion((cv::Mat_<double>(6, 1) << 5, 6, 7, 0.3, -0.4, 1.2));
    const cv::Mat_<double> R = M(cv::Rect(0, 0, 3, 3)).clone();
    cv::Mat_<double> twice = M.clone();
    // Doubling gives three singular values of 2; the repair must bring them back to 1 and leave
    // the translation alone.
    twice(cv::Rect(0, 0, 3, 3)) *= 2.0;
    cv::forceRotation(twice, false);
    EXPECT_TRUE(log.contains(QStringLiteral("*** Force Rotation - Singular values: ")));
    EXPECT_LT(maxAbsDiff(twice(cv::Rect(0, 0, 3, 3)), R), 1e-12);
    EXPECT_EQ(twice(0, 3), 5.0);

    // A reflection (determinant -1) becomes a rotation, not a reflection.
    // Distinct singular values make the nearest rotation unique.
    cv::Mat_<double> mirror = cv::Mat_<double>::zeros(3, 3);
    // Singular values 1.2, 0.9 and 0.7 with one negative sign, so the determinant is negative.
    mirror(0, 0) = 1.2;
    mirror(1, 1) = 0.9;
    mirror(2, 2) = -0.7;
    cv::Mat_<double> tilted = R * mirror;
    cv::forceRotation(tilted, false);
    EXPECT_NEAR(cv::determinant(tilted), 1.0, 1e-12);
    const cv::Mat_<double> rtr = tilted.t() * tilted;
    EXPECT_LT(maxAbsDiff(rtr, cv::Mat::eye(3, 3, CV_64F)), 1e-12);
    // ... and the nearest one: a rotation from the Eigen SVD with the same correction.
    Eigen::JacobiSVD<Eigen::Matrix3d> svd(toEigen(R * mirror),
                                          Eigen::ComputeFullU | Eigen::ComputeFullV);
    Eigen::Matrix3d D = Eigen::Matrix3d::Identity();
    // JacobiSVD sorts singular values in decreasing order, so the last column belongs to 0.7.
    // Flipping the direction with the smallest value costs the least distance, which keeps the
    // result nearest.
    D(2, 2) = (svd.matrixU() * svd.matrixV().transpose()).determinant() < 0 ? -1 : 1;
    const Eigen::Matrix3d nearest = svd.matrixU() * D * svd.matrixV().transpose();
    EXPECT_LT((toEigen(tilted) - nearest).cwiseAbs().maxCoeff(), 1e-9);
}

// Orthonormal reflections have every singular value equal to 1, the case the
// early return once let through unchanged.
TEST(ForceRotation, OrthonormalReflectionsBecomeRotations)
{
    struct Case
    {
        const char *name;
        cv::Mat_<double> block;
    };
    const Case cases[] = {
        {"mirrorZ", (cv::Mat_<double>(3, 3) << 1, 0, 0, 0, 1, 0, 0, 0, -1)},
        {"swapXY", (cv::Mat_<double>(3, 3) << 0, 1, 0, 1, 0, 0, 0, 0, 1)},
    };
    for (const Case &c : cases) {
        cv::Mat_<double> m = cv::Mat_<double>::eye(4, 4);
        // The target view already has the right size and type, so copyTo writes into m instead of
        // allocating.
        c.block.copyTo(m(cv::Rect(0, 0, 3, 3)));
        m(1, 3) = 4.0;
        cv::forceRotation(m, false);
        const cv::Mat_<double> r = m(cv::Rect(0, 0, 3, 3)).clone();
        // Orthonormal columns alone do not tell a reflection from a rotation; the sign of the
        // determinant does.
        EXPECT_NEAR(cv::determinant(r), 1.0, 1e-12) << c.name;
        EXPECT_LT(maxAbsDiff(r.t() * r, cv::Mat::eye(3, 3, CV_64F)), 1e-12) << c.name;
        // Flipping one axis is as near as a rotation gets to a reflection.
        EXPECT_NEAR(cv::norm(r - c.block, cv::NORM_L2), 2.0, 1e-12) << c.name;
        EXPECT_EQ(m(1, 3), 4.0) << c.name;
    }
}

TEST(VectorHelpers, LengthRoundingAndDiagonal)
{
    EXPECT_EQ(cv::vectorLength(cv::createVec3(3, 4, 0)), 5.0);
    EXPECT_EQ(cv::roundDecimals(2.5, 0), 3.0);
    // Halves go up, not away from zero: floor(-2.5 + 0.5) = -2, where std::round would give -3.
    EXPECT_EQ(cv::roundDecimals(-2.5, 0), -2.0);
    EXPECT_DOUBLE_EQ(cv::roundDecimals(1.23456, 2), 1.23);
    const cv::Mat d = cv::diagonalVector((cv::Mat_<double>(2, 3) << 1, 2, 3, 4, 5, 6));
    // A 2 x 3 matrix has min(2, 3) = 2 diagonal elements, 1 and 5.
    ASSERT_EQ(d.rows, 2);
    EXPECT_EQ(d.at<double>(1), 5.0);
}
