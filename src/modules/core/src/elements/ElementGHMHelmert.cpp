/*
 * Linearises observation conditions in closed form at the parameters x and the adjusted
 * observations z + v. Direct observations of points, poses and tilts have the condition x - l, so
 * their residuals need no matrix product. The transformation kinds build Jacobians, pick their own
 * rows out of the full step dx and leave the weighted solution to the base class. The column order
 * chosen in evaluate binds the later steps, and evaluate has to run before residuals are computed
 * because these read its cg.
 */
#include "elements/ElementGHMHelmert.h"

#include "matrix/matrixIO.h"
#include "matrix/matrixMotions.h"
#include "matrix/matrixMotionsEstimate.h"

#include <QDebug>

namespace {

// (pi / 4)^2: 45 degrees as the standard deviation of an unknown angle.
constexpr double QUARTER_PI_SQUARED = 0.6168502750680849;

// d(R * l) / d(omega, phi, kappa) as a 3 x 3 matrix, from the 9 x 3
// derivatives of the rotation's elements at the pose.
cv::Mat rotatedPointDerivative(const cv::Mat &pose, const cv::Mat &l)
{
    const cv::Mat D = cv::rotationDerivatives(pose);
    cv::Mat result(3, 3, CV_64F);
    for (int r = 0; r < 3; ++r) {
        for (int k = 0; k < 3; ++k) {
            // D lists the rotation row by row: row 3*r + c belongs to R(r, c) and column k to the
            // angle. For r = 1 the rows 3, 4 and 5 are combined with l.
            result.at<double>(r, k) = D.at<double>(3 * r, k) * l.at<double>(0) +
                                      D.at<double>(3 * r + 1, k) * l.at<double>(1) +
                                      D.at<double>(3 * r + 2, k) * l.at<double>(2);
        }
    }
    return result;
}

void printStd(const cv::Mat &Czz)
{
    cv::Mat s;
    // Takes the variances alone; covariances are not shown. A variance of 1e6 prints as 1000.
    cv::sqrt(Czz.diag().clone(), s);
    qDebug() << "Std  : " << s.t();
}

} // namespace

// ---------------------------------------------------------------- point

ElementGHMPoint::ElementGHMPoint()
{
    type = ElementType::GHMPoint;
    name = "Point3D";
    z = cv::Mat::zeros(3, 1, CV_64F);
    v = cv::Mat::zeros(3, 1, CV_64F);
    Czz = cv::Mat::eye(3, 3, CV_64F);
    // JA and JB stay empty for this kind, which leads computeRedundanceParts to the branch that
    // uses Cpp without a Jacobian.
    cg = cv::Mat::zeros(3, 1, CV_64F);
}

ElementGHMPoint::~ElementGHMPoint() = default;

void ElementGHMPoint::evaluate(cv::Mat x)
{
    // The current v cancels out of JB*v - g, so cg is simply observation minus parameter.
    cg = z - rows(x, Sub, 3);
    condWeight = inverse(Czz);
}

void ElementGHMPoint::computeResiduals(cv::Mat dx)
{
    if (isEnabled()) {
        // Equals (x + dx) - z. With z = 10, x = 12 and dx = -0.5, cg is -2 and v becomes 1.5, so z
        // + v = 11.5 meets the updated parameter.
        v = rows(dx, Sub, 3) - cg;
    }
}

void ElementGHMPoint::takeCovariance(cv::Mat Qxx)
{
    // The size is fixed at 3 because the base would derive it from JA, which is empty here, and
    // take the width of Qxx.
    Cpp = cv::Mat::zeros(3, 3, CV_64F);
    copyBlock(Qxx, Sub, Sub, 3, 3, 0, 0, Cpp);
}

void ElementGHMPoint::print(bool verbose)
{
    ElementGHMBase::print(verbose);
    qDebug() << "z+v : " << cv::Mat(z + v).t();
    qDebug() << "Sub: " << Sub;
}

// ---------------------------------------------------------------- Helmert

ElementGHMHelmert::ElementGHMHelmert()
{
    type = ElementType::GHMHelmert;
    name = "Helmert";
    z = cv::Mat::zeros(3, 1, CV_64F);
    v = cv::Mat::zeros(3, 1, CV_64F);
    Czz = cv::Mat::eye(3, 3, CV_64F);
    cg = cv::Mat::zeros(3, 1, CV_64F);
    JA = cv::Mat::zeros(3, 9, CV_64F);
    JB = cv::Mat::zeros(3, 3, CV_64F);
}

ElementGHMHelmert::~ElementGHMHelmert() = default;

void ElementGHMHelmert::evaluate(cv::Mat x)
{
    const cv::Mat pose = rows(x, Sub, 6);
    const cv::Mat M = cv::params2Motion(pose, true);
    const cv::Mat R = M(cv::Rect(0, 0, 3, 3));
    // g depends on l through R*l, so its derivative by l is R itself; the clone keeps JB from
    // being a view into M.
    JB = R.clone();
    const cv::Mat l = z + v;
    JA = cv::Mat::zeros(3, 9, CV_64F);
    // The columns are translation 0 to 2, angles 3 to 5 and X 6 to 8. computeResiduals and
    // takeCovariance assemble their parts in this same order, so a change here must be made there
    // too.
    cv::Mat(cv::Mat::eye(3, 3, CV_64F)).copyTo(JA.colRange(0, 3));
    rotatedPointDerivative(pose, l).copyTo(JA.colRange(3, 6));
    cv::Mat(-cv::Mat::eye(3, 3, CV_64F)).copyTo(JA.colRange(6, 9));
    cv::Mat L = (cv::Mat_<double>(4, 1) << l.at<double>(0), l.at<double>(1), l.at<double>(2), 1);
    const cv::Mat g = cv::Mat(M * L).rowRange(0, 3) - rows(x, SubX, 3);
    // With R = I, t = (1, 0, 0), l = (2, 0, 0), X = (3.1, 0, 0) and v = 0, g is -0.1 in the first
    // row and cg is 0.1.
    cg = JB * v - g;
    condWeight = inverse(JB * Czz * JB.t());
}

void ElementGHMHelmert::computeResiduals(cv::Mat dx)
{
    if (!isEnabled()) {
        return;
    }
    cv::Mat d;
    // Pose and point can lie far apart in dx, so they are joined in the column order of JA: Sub =
    // 6 and SubX = 30 give rows 6 to 11, then 30 to 32.
    cv::vconcat(rows(dx, Sub, 6), rows(dx, SubX, 3), d);
    // The class name is required: an unqualified call would dispatch to this override again and
    // never end.
    ElementGHMBase::computeResiduals(d);
}

void ElementGHMHelmert::takeCovariance(cv::Mat Qxx)
{
    // One square block of Qxx cannot cover two separate parameter groups. The two cross blocks
    // carry the correlation between pose and point, which JA*Cpp*JA' needs.
    Cpp = cv::Mat::zeros(9, 9, CV_64F);
    copyBlock(Qxx, Sub, Sub, 6, 6, 0, 0, Cpp);
    copyBlock(Qxx, Sub, SubX, 6, 3, 0, 6, Cpp);
    copyBlock(Qxx, SubX, Sub, 3, 6, 6, 0, Cpp);
    copyBlock(Qxx, SubX, SubX, 3, 3, 6, 6, Cpp);
}

void ElementGHMHelmert::print(bool verbose)
{
    ElementGHMBase::print(verbose);
    qDebug() << "z+v : " << cv::Mat(z + v).t();
    qDebug() << "Sub : " << Sub;
    qDebug() << "SubX: " << SubX;
}

// ---------------------------------------------------------------- reference Helmert

ElementGHMHelmertRef::ElementGHMHelmertRef()
{
    type = ElementType::GHMHelmertRef;
    name = "Helmert";
    z = cv::Mat::zeros(6, 1, CV_64F);
    v = cv::Mat::zeros(6, 1, CV_64F);
    Czz = cv::Mat::eye(6, 6, CV_64F);
    // JA is still empty, and the inherited takeCovariance takes its width from JA, so evaluate has
    // to run before it.
    cg = cv::Mat::zeros(3, 1, CV_64F);
}

ElementGHMHelmertRef::~ElementGHMHelmertRef() = default;

cv::Mat ElementGHMHelmertRef::ownParameters(const cv::Mat &x, int n) const
{
    // The row count alone decides, so Sub is ignored when x has n rows. For n = 6 and Sub = 12, an
    // x of 30 rows yields rows 12 to 17.
    return x.rows == n ? x.clone() : rows(x, Sub, n);
}

void ElementGHMHelmertRef::evaluate(cv::Mat x)
{
    const cv::Mat pose = ownParameters(x, 6);
    const cv::Mat M = cv::params2Motion(pose, true);
    const cv::Mat R = M(cv::Rect(0, 0, 3, 3));
    // Rect takes x, y, width and height: this is the fourth column, upper three rows.
    const cv::Mat t = M(cv::Rect(3, 0, 1, 3));
    const cv::Mat l = z + v;
    const cv::Mat local = l.rowRange(0, 3);
    JA = cv::Mat::zeros(3, 6, CV_64F);
    cv::Mat(cv::Mat::eye(3, 3, CV_64F)).copyTo(JA.colRange(0, 3));
    rotatedPointDerivative(pose, local).copyTo(JA.colRange(3, 6));
    JB = cv::Mat::zeros(3, 6, CV_64F);
    R.copyTo(JB.colRange(0, 3));
    // The global point is observed too, so it takes part in JB with -I and gets residuals of its
    // own. condWeight is not set here; a 3 x 3 weight has to be in place before computeResiduals.
    cv::Mat(-cv::Mat::eye(3, 3, CV_64F)).copyTo(JB.colRange(3, 6));
    const cv::Mat g = R * local + t - l.rowRange(3, 6);
    cg = JB * v - g;
}

void ElementGHMHelmertRef::computeResiduals(cv::Mat dx)
{
    if (isEnabled()) {
        ElementGHMBase::computeResiduals(ownParameters(dx, 6));
    }
}

void ElementGHMHelmertRef::print(bool verbose)
{
    ElementGHMBase::print(verbose);
    qDebug() << "Sub: " << Sub;
    qDebug() << "z+v : " << cv::Mat(z + v).t();
}

// ---------------------------------------------------------------- Helmert with scale

ElementGHMHelmert7::ElementGHMHelmert7()
{
    type = ElementType::GHMHelmert7;
    name = "Helmert7";
}

ElementGHMHelmert7::~ElementGHMHelmert7() = default;

void ElementGHMHelmert7::evaluate(cv::Mat x)
{
    const cv::Mat pose = ownParameters(x, 7);
    // The scale follows the three translations and three angles. It needs a non-zero start value,
    // since at s = 0 the angle columns of JA vanish.
    const double s = pose.at<double>(6);
    const cv::Mat R = cv::params2Motion(pose.rowRange(0, 6), true)(cv::Rect(0, 0, 3, 3)).clone();
    const cv::Mat t = pose.rowRange(0, 3);
    const cv::Mat l = z + v;
    const cv::Mat local = l.rowRange(0, 3);
    const cv::Mat Rl = R * local;
    JA = cv::Mat::zeros(3, 7, CV_64F);
    cv::Mat(cv::Mat::eye(3, 3, CV_64F)).copyTo(JA.colRange(0, 3));
    cv::Mat(s * rotatedPointDerivative(pose, local)).copyTo(JA.colRange(3, 6));
    // The derivative by the scale is the rotated, unscaled point: at a distance of 1000, a change
    // of 1e-6 in s moves g by 0.001.
    Rl.copyTo(JA.col(6));
    JB = cv::Mat::zeros(3, 6, CV_64F);
    cv::Mat(s * R).copyTo(JB.colRange(0, 3));
    cv::Mat(-cv::Mat::eye(3, 3, CV_64F)).copyTo(JB.colRange(3, 6));
    const cv::Mat g = t + s * Rl - l.rowRange(3, 6);
    cg = JB * v - g;
}

void ElementGHMHelmert7::computeResiduals(cv::Mat dx)
{
    if (isEnabled()) {
        ElementGHMBase::computeResiduals(ownParameters(dx, 7));
    }
}

// ---------------------------------------------------------------- absolute pose

ElementGHMAbsolute6::ElementGHMAbsolute6()
{
    type = ElementType::GHMAbsolute6;
    name = "Absolute6";
    z = cv::Mat::zeros(6, 1, CV_64F);
    v = cv::Mat::zeros(6, 1, CV_64F);
    // 1000 m for each translation and 45 degrees for each angle.
    Czz = cv::Mat::diag(cv::Mat((cv::Mat_<double>(6, 1) << 1e6, 1e6, 1e6, QUARTER_PI_SQUARED,
                                 QUARTER_PI_SQUARED, QUARTER_PI_SQUARED)));
    cg = cv::Mat::zeros(6, 1, CV_64F);
    // The condition x - l is linear, so both Jacobians are constant; they are set once and
    // evaluate renews cg alone.
    JA = cv::Mat::eye(6, 6, CV_64F);
    JB = -cv::Mat::eye(6, 6, CV_64F);
}

ElementGHMAbsolute6::~ElementGHMAbsolute6() = default;

void ElementGHMAbsolute6::evaluate(cv::Mat x)
{
    // Angles are subtracted without reduction by a full turn, so z and x must describe them in the
    // same range: 3.1 against -3.1 counts as 6.2.
    cg = z - rows(x, Sub, 6);
}

void ElementGHMAbsolute6::computeResiduals(cv::Mat dx)
{
    if (isEnabled()) {
        v = rows(dx, Sub, 6) - cg;
    }
}

void ElementGHMAbsolute6::print(bool verbose)
{
    ElementGHMBase::print(verbose);
    qDebug() << "SubP0: " << Sub;
    qDebug() << "z+v : " << cv::Mat(z + v).t();
    printStd(Czz);
}

// ---------------------------------------------------------------- inclinometer

ElementGHMInclinometer::ElementGHMInclinometer()
{
    type = ElementType::GHMInclinometer;
    name = "Inclinometer";
    z = cv::Mat::zeros(2, 1, CV_64F);
    v = cv::Mat::zeros(2, 1, CV_64F);
    // The static diag builds a square matrix from a vector, whereas the member diag used in
    // printStd extracts the diagonal.
    Czz =
        cv::Mat::diag(cv::Mat((cv::Mat_<double>(2, 1) << QUARTER_PI_SQUARED, QUARTER_PI_SQUARED)));
    cg = cv::Mat::zeros(2, 1, CV_64F);
    JA = cv::Mat::eye(2, 2, CV_64F);
    JB = -cv::Mat::eye(2, 2, CV_64F);
}

ElementGHMInclinometer::~ElementGHMInclinometer() = default;

void ElementGHMInclinometer::evaluate(cv::Mat x)
{
    // Sub addresses the first tilt itself, not the start of a pose; the second tilt must be in the
    // next row.
    cg = z - rows(x, Sub, 2);
}

void ElementGHMInclinometer::computeResiduals(cv::Mat dx)
{
    if (isEnabled()) {
        v = rows(dx, Sub, 2) - cg;
    }
}

void ElementGHMInclinometer::print(bool verbose)
{
    ElementGHMBase::print(verbose);
    qDebug() << "SubP0: " << Sub;
    qDebug() << "z+v : " << cv::Mat(z + v).t();
    printStd(Czz);
}
