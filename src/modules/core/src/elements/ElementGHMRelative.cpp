/*
 * Linearises conditions that chain several motions by shifting one parameter or observation at a
 * time and differencing the condition. The lambdas capture local copies and cached motions by
 * reference, so a shifted element takes effect once the motion built from it is rebuilt. After
 * differencing, a cached motion still belongs to the last shifted value and must be renewed before
 * anything else uses it. The relative kinds find their two poses through offsets, while the plane
 * and camera kinds read x from row 0 and ignore Sub.
 */
#include "elements/ElementGHMRelative.h"

#include "elements/ElementRegisterScan.h"
#include "matrix/matrixIO.h"
#include "matrix/matrixMotions.h"
#include "matrix/matrixhelp.h"

#include <QDebug>

#include <functional>

namespace {

// Central difference of g with respect to the element u (which g reads).
// u gets its own value back exactly, not u + h - 2h + h with its rounding.
cv::Mat centralDifference(const std::function<cv::Mat()> &g, double &u, double h)
{
    // u must refer to storage that g reads, and g must return a new matrix on each call, or plus
    // and minus would share their data. For g = u^2, u = 3 and h = 0.01 this gives (9.0601 -
    // 8.9401) / 0.02 = 6.
    const double u0 = u;
    u = u0 + h;
    const cv::Mat plus = g();
    u = u0 - h;
    const cv::Mat minus = g();
    u = u0;
    return (plus - minus) / (2 * h);
}

cv::Mat motionOf(const cv::Mat &pose)
{
    return cv::params2Motion(pose, true);
}

cv::Mat homogeneous(const cv::Mat &l, int from)
{
    return (cv::Mat_<double>(4, 1) << l.at<double>(from), l.at<double>(from + 1),
            l.at<double>(from + 2), 1.0);
}

// The pose steps (translations, angles) of a kind.
struct Steps
{
    double translation;
    double angle;
};

// Fills the columns [col, col + 6) of J with the derivatives of g by the six
// elements of pose: translations first, then angles.
void poseColumns(const std::function<cv::Mat()> &g, cv::Mat &pose, Steps steps, int col, cv::Mat &J)
{
    for (int i = 0; i < 6; ++i) {
        const double h = i < 3 ? steps.translation : steps.angle;
        // pose must be the very matrix g reads, not a copy, or the columns come out as zero. J has
        // to be allocated beforehand, as col is a view into it.
        centralDifference(g, pose.at<double>(i), h).copyTo(J.col(col + i));
    }
}

qint64 scanIdOf(const std::shared_ptr<Element> &e)
{
    // The cast yields null both for a missing link and for an element of another type; both print
    // as -1.
    const auto scan = std::dynamic_pointer_cast<ElementScan>(e);
    return scan ? scan->getScanID() : -1;
}

} // namespace

// ---------------------------------------------------------------- relative

ElementGHMRelative12::ElementGHMRelative12()
{
    type = ElementType::GHMRelative12;
    name = "Relative12";
    z = cv::Mat::zeros(6, 1, CV_64F);
    Czz = cv::Mat::eye(6, 6, CV_64F);
    v = cv::Mat::zeros(6, 1, CV_64F);
    cg = cv::Mat::zeros(6, 1, CV_64F);
}

ElementGHMRelative12::~ElementGHMRelative12() = default;

void ElementGHMRelative12::evaluate(cv::Mat x)
{
    const cv::Mat l = z + v;
    // rows returns copies, so shifting p0 and p1 below leaves the caller's x unchanged.
    cv::Mat p0 = rows(x, Sub, 6);
    cv::Mat p1 = rows(x, SubS1, 6);
    cv::Mat M0 = motionOf(p0);
    cv::Mat N1 = cv::invertMotion(motionOf(p1), false);
    auto g = [&]() { return cv::Mat(l - cv::motion2Params(N1 * M0)); };
    const cv::Mat g0 = g();

    JA = cv::Mat::zeros(6, 12, CV_64F);
    // Shifting p0 affects M0 alone, so N1 is reused; byP1 does the reverse.
    auto byP0 = [&]() {
        M0 = motionOf(p0);
        return g();
    };
    auto byP1 = [&]() {
        N1 = cv::invertMotion(motionOf(p1), false);
        return g();
    };
    const Steps steps{0.01, 1e-4};
    for (int i = 0; i < 6; ++i) {
        const double h = i < 3 ? steps.translation : steps.angle;
        centralDifference(byP0, p0.at<double>(i), h).copyTo(JA.col(i));
        // p0 has its value back, but M0 still stems from p0 - h. Without this line the p1 column
        // would be taken at a shifted first pose.
        M0 = motionOf(p0);
        centralDifference(byP1, p1.at<double>(i), h).copyTo(JA.col(6 + i));
        // Likewise N1 must be at the unshifted p1 before the next round differentiates by p0.
        N1 = cv::invertMotion(motionOf(p1), false);
    }
    JB = cv::Mat::eye(6, 6, CV_64F);
    // v cancels, leaving f - z. With z = 0.50, v = 0.01 and f = 0.53, g0 is -0.02 and cg is 0.03.
    // condWeight is not set here and must be supplied before computeResiduals.
    cg = JB * v - g0;
}

void ElementGHMRelative12::computeResiduals(cv::Mat dx)
{
    if (!isEnabled()) {
        return;
    }
    cv::Mat d;
    // Matches the columns of JA, first pose then second, wherever the two poses lie in dx.
    cv::vconcat(rows(dx, Sub, 6), rows(dx, SubS1, 6), d);
    ElementGHMBase::computeResiduals(d);
}

void ElementGHMRelative12::takeCovariance(cv::Mat Qxx)
{
    Cpp = cv::Mat::zeros(12, 12, CV_64F);
    copyBlock(Qxx, Sub, Sub, 6, 6, 0, 0, Cpp);
    copyBlock(Qxx, Sub, SubS1, 6, 6, 0, 6, Cpp);
    // Both cross blocks are copied, so Cpp keeps the correlation of the two poses, which counts
    // for an observation of their difference.
    copyBlock(Qxx, SubS1, Sub, 6, 6, 6, 0, Cpp);
    copyBlock(Qxx, SubS1, SubS1, 6, 6, 6, 6, Cpp);
}

void ElementGHMRelative12::print(bool verbose)
{
    ElementGHMBase::print(verbose);
    qDebug() << "Scan Ref: " << scanIdOf(scanRef);
    qDebug() << "Scan Tar: " << scanIdOf(scanTar);
    qDebug() << "Sub S0: " << Sub;
    qDebug() << "Sub S1: " << SubS1;
    qDebug() << "z+v : " << cv::Mat(z + v).t();
}

ElementGHMCorresRelative12::ElementGHMCorresRelative12()
{
    // The parent constructor has already run; type and name are replaced, while its matrix sizes
    // and the whole computation stay in force.
    type = ElementType::GHMCorresRelative12;
    name = "Corres12";
}

ElementGHMCorresRelative12::~ElementGHMCorresRelative12() = default;

// ---------------------------------------------------------------- plane points

ElementGHMPlanePointGlobal::ElementGHMPlanePointGlobal()
{
    type = ElementType::GHMPlanePointGlobal;
    name = "PlanePointGlobal";
    z = cv::Mat::zeros(3, 1, CV_64F);
    cg = cv::Mat::zeros(1, 1, CV_64F);
    v = cv::Mat::zeros(3, 1, CV_64F);
    Czz = cv::Mat::eye(3, 3, CV_64F);
}

ElementGHMPlanePointGlobal::~ElementGHMPlanePointGlobal() = default;

void ElementGHMPlanePointGlobal::evaluate(cv::Mat x)
{
    // x holds just these two poses, and the inherited computeResiduals multiplies the 12 columns
    // of JA by dx as it is, so dx must have 12 rows in the same order.
    cv::Mat p0 = rows(x, 0, 6);
    cv::Mat p1 = rows(x, 6, 6);
    cv::Mat L = homogeneous(z + v, 0);
    cv::Mat M0 = motionOf(p0);
    cv::Mat N1 = cv::invertMotion(motionOf(p1), false);
    // plane must be set as a 4 x 1 vector before this. With both poses at identity, the plane (0,
    // 0, 1, -2) and the point (5, 5, 2.1) give g = 0.1, the distance from the plane for a unit
    // normal.
    auto g = [&]() { return cv::Mat(plane.t() * N1 * M0 * L); };
    const cv::Mat g0 = g();

    JA = cv::Mat::zeros(1, 12, CV_64F);
    poseColumns(
        [&]() {
            M0 = motionOf(p0);
            return g();
        },
        p0, {0.01, 1e-4}, 0, JA);
    // Returns M0 to the unshifted pose before the second pose is varied; N1 gets the same
    // treatment ahead of JB.
    M0 = motionOf(p0);
    poseColumns(
        [&]() {
            N1 = cv::invertMotion(motionOf(p1), false);
            return g();
        },
        p1, {0.01, 1e-4}, 6, JA);
    N1 = cv::invertMotion(motionOf(p1), false);
    JB = cv::Mat::zeros(1, 3, CV_64F);
    for (int i = 0; i < 3; ++i) {
        // The fourth element of L is the constant 1, not an observation, and is left out. g is
        // linear in L, so the step size affects rounding only.
        centralDifference(g, L.at<double>(i), 0.01).copyTo(JB.col(i));
    }
    cg = JB * v - g0;
}

void ElementGHMPlanePointGlobal::print(bool verbose)
{
    ElementGHMBase::print(verbose);
    qDebug() << "Plane: " << plane.t();
}

ElementGHMPlanePointLocal::ElementGHMPlanePointLocal()
{
    type = ElementType::GHMPlanePointLocal;
    name = "PlanePointLocal";
    z = cv::Mat::zeros(3, 1, CV_64F);
    v = cv::Mat::zeros(3, 1, CV_64F);
    Czz = cv::Mat::eye(3, 3, CV_64F);
}

ElementGHMPlanePointLocal::~ElementGHMPlanePointLocal() = default;

void ElementGHMPlanePointLocal::evaluate(cv::Mat x)
{
    cv::Mat p = rows(x, 0, 6);
    cv::Mat L = homogeneous(z + v, 0);
    // Plane and motion are multiplied once into a 1 x 4 row; it depends on p and therefore has to
    // be rebuilt whenever p is shifted.
    cv::Mat PM = plane.t() * motionOf(p);
    auto g = [&]() { return cv::Mat(PM * L); };
    const cv::Mat g0 = g();
    JA = cv::Mat::zeros(1, 6, CV_64F);
    poseColumns(
        [&]() {
            PM = plane.t() * motionOf(p);
            return g();
        },
        p, {0.001, 1e-5}, 0, JA);
    // The last shift left PM at a displaced pose; JB below has to be taken at p itself.
    PM = plane.t() * motionOf(p);
    JB = cv::Mat::zeros(1, 3, CV_64F);
    for (int i = 0; i < 3; ++i) {
        centralDifference(g, L.at<double>(i), 0.001).copyTo(JB.col(i));
    }
    cg = JB * v - g0;
}

void ElementGHMPlanePointLocal::print(bool verbose)
{
    ElementGHMBase::print(verbose);
    qDebug() << "Plane: " << plane.t();
}

// ---------------------------------------------------------------- camera

ElementGHMAbsoluteCameraByLineCorrespondence::ElementGHMAbsoluteCameraByLineCorrespondence()
{
    type = ElementType::GHMAbsoluteCameraByLineCorrespondence;
    name = "ghm_ElementGHMAbsoluteCameraByLineCorrespondence";
    z = cv::Mat::ones(10, 1, CV_64F);
    v = cv::Mat::zeros(10, 1, CV_64F);
    Czz = cv::Mat::eye(10, 10, CV_64F);
    cg = cv::Mat::zeros(2, 1, CV_64F);
    JA = cv::Mat::zeros(2, 6, CV_64F);
    JB = cv::Mat::zeros(2, 10, CV_64F);
}

ElementGHMAbsoluteCameraByLineCorrespondence::~ElementGHMAbsoluteCameraByLineCorrespondence() =
    default;

cv::Mat ElementGHMAbsoluteCameraByLineCorrespondence::condition(const cv::Mat &pose,
                                                                const cv::Mat &l) const
{
    // The 3 x 4 identity drops the homogeneous coordinate between the motion and the 3 x 3 camera
    // matrix, which must be set beforehand.
    const cv::Mat P = cameraMatrix * cv::Mat::eye(3, 4, CV_64F) * motionOf(pose);
    const cv::Mat a = (cv::Mat_<double>(3, 1) << l.at<double>(6), l.at<double>(7), 1.0);
    const cv::Mat b = (cv::Mat_<double>(3, 1) << l.at<double>(8), l.at<double>(9), 1.0);
    // The cross product of two image points is the line through them: (0, 0, 1) and (1, 0, 1) give
    // (0, 1, 0), the line y = 0. If a equals b, as with the constructor's z of ones, the line is
    // zero and both conditions hold for any pose, so real observations must come first.
    const cv::Mat Sb = cv::skewSymmetric(a, 3) * b;
    cv::Mat c(2, 1, CV_64F);
    // Zero when the projected point lies on the line. There is no division by depth, so the value
    // is not a distance in the image.
    c.at<double>(0) = cv::Mat(P * homogeneous(l, 0)).dot(Sb);
    c.at<double>(1) = cv::Mat(P * homogeneous(l, 3)).dot(Sb);
    return c;
}

void ElementGHMAbsoluteCameraByLineCorrespondence::evaluate(cv::Mat x)
{
    cv::Mat l = z + v;
    cv::Mat p = rows(x, 0, 6);
    // condition rebuilds the projection from p on each call, so no cached motion has to be renewed
    // between the differences.
    auto c = [&]() { return condition(p, l); };
    const cv::Mat c0 = c();
    JA = cv::Mat::zeros(2, 6, CV_64F);
    poseColumns(c, p, {0.01, 1e-4}, 0, JA);
    JB = cv::Mat::zeros(2, 10, CV_64F);
    for (int i = 0; i < 10; ++i) {
        centralDifference(c, l.at<double>(i), 1e-4).copyTo(JB.col(i));
    }
    cg = JB * v - c0;
    // If this 2 x 2 matrix is singular, the weight becomes zero and computeResiduals then sets v
    // to zero.
    condWeight = inverse(JB * Czz * JB.t());
}

void ElementGHMAbsoluteCameraByLineCorrespondence::print(bool verbose)
{
    ElementGHMBase::print(verbose);
    qDebug() << "z+v : " << cv::Mat(z + v).t();
    cv::printMatrix(JA, "JacA");
    cv::printMatrix(JB, "JacB");
    cv::printMatrix(cg, "cg");
}
