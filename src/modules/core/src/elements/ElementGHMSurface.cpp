/*
 * Linearises the condition equations of plane and sphere fits for an adjustment in which the
 * observations carry errors as well. evaluate() takes the current parameters x and the corrected
 * observation z + v, and stores the derivatives JA by the parameters and JB by the observation,
 * along with the misclosure cg = JB * v - g. Once the update dx is known, computeResiduals() turns
 * these stored values into a new v, so it relies on the evaluate() that went before. The next
 * evaluate() then works from the improved v.
 */
#include "elements/ElementGHMSurface.h"

#include "matrix/matrixIO.h"

#include <QDebug>

#include <cmath>

namespace {

// The leading n rows of a parameter or update vector.
cv::Mat leading(const cv::Mat &x, int n)
{
    // x may be longer than the surface's own parameters but needs at least n rows. The clone
    // detaches the result, since rowRange alone would be a view of x's data.
    return x.rowRange(0, n).clone();
}

// Shows stored values without evaluating again: after computeResiduals(), z + v is already newer
// than the Jacobians printed beside it.
void printLinearisation(const cv::Mat &zv, const cv::Mat &JA, const cv::Mat &JB, const cv::Mat &cg)
{
    qDebug() << "z+v : " << zv.t();
    cv::printMatrix(JA, "JacA");
    cv::printMatrix(JB, "JacB");
    cv::printMatrix(cg, "cg");
}

} // namespace

// ---------------------------------------------------------------- plane

ElementGHMPlaneH::ElementGHMPlaneH()
{
    type = ElementType::GHMPlaneH;
    name = "ghm_ElementPlaneH";
    z = cv::Mat::zeros(3, 1, CV_64F);
    v = cv::Mat::zeros(3, 1, CV_64F);
    Czz = cv::Mat::eye(3, 3, CV_64F);
    cg = cv::Mat::zeros(1, 1, CV_64F);
    JA = cv::Mat::zeros(1, 4, CV_64F);
    JB = cv::Mat::zeros(1, 3, CV_64F);
    condWeight = cv::Mat::zeros(1, 1, CV_64F);
}

ElementGHMPlaneH::~ElementGHMPlaneH() = default;

void ElementGHMPlaneH::evaluate(cv::Mat x)
{
    // A fit drops an outlier by disabling its element: its last
    // linearisation stays as it was.
    if (!isEnabled()) {
        return;
    }
    const double a = x.at<double>(0), b = x.at<double>(1), c = x.at<double>(2), d = x.at<double>(3);
    const cv::Mat l = z + v;
    JA = (cv::Mat_<double>(1, 4) << l.at<double>(0), l.at<double>(1), l.at<double>(2), 1.0);
    JB = (cv::Mat_<double>(1, 3) << a, b, c);
    const double g = a * l.at<double>(0) + b * l.at<double>(1) + c * l.at<double>(2) + d;
    // Linearising g = 0 about the old v gives JA * dx + JB * vNew = JB * v - g, which is why JB *
    // v is added. For x = (0, 0, 1, -2), z = (1, 1, 2.5) and v = 0, g is 0.5 and cg is -0.5.
    cg = JB * v - g;
    // This is the inverse of JB * Czz * JB^T written out for a diagonal Czz; covariances off the
    // diagonal have no effect. The normal must not be zero, or the divisor vanishes.
    condWeight = (cv::Mat_<double>(1, 1)
                  << 1.0 / (a * a * Czz.at<double>(0, 0) + b * b * Czz.at<double>(1, 1) +
                            c * c * Czz.at<double>(2, 2)));
}

void ElementGHMPlaneH::computeResiduals(cv::Mat dx)
{
    if (!isEnabled()) {
        return;
    }
    // With the numbers from evaluate(), a unit Czz and dx = 0, s is 0.5 and v becomes (0, 0,
    // -0.5), which takes the point from height 2.5 onto the plane at height 2.
    const double s = cv::Mat(JA * leading(dx, 4) - cg).at<double>(0) * condWeight.at<double>(0);
    for (int i = 0; i < 3; ++i) {
        v.at<double>(i) = -Czz.at<double>(i, i) * JB.at<double>(i) * s;
    }
}

void ElementGHMPlaneH::print(bool verbose)
{
    ElementGHMBase::print(verbose);
    printLinearisation(z + v, JA, JB, cg);
}

// ---------------------------------------------------------------- unit normal

ElementGHMPlaneHPseudo::ElementGHMPlaneHPseudo()
{
    type = ElementType::GHMPlaneHPseudo;
    name = "ghm_ElementPlaneHPseudo";
    z = cv::Mat::ones(1, 1, CV_64F);
    v = cv::Mat::zeros(1, 1, CV_64F);
    // A standard deviation of 1e-4 on the squared normal length.
    Czz = cv::Mat::eye(1, 1, CV_64F) * 1e-4 * 1e-4;
    cg = cv::Mat::zeros(1, 1, CV_64F);
    JA = cv::Mat::zeros(1, 4, CV_64F);
    JB = cv::Mat::zeros(1, 1, CV_64F);
    condWeight = cv::Mat::zeros(1, 1, CV_64F);
}

ElementGHMPlaneHPseudo::~ElementGHMPlaneHPseudo() = default;

void ElementGHMPlaneHPseudo::evaluate(cv::Mat x)
{
    if (!isEnabled()) {
        return;
    }
    const double a = x.at<double>(0), b = x.at<double>(1), c = x.at<double>(2);
    const double l = z.at<double>(0) + v.at<double>(0);
    JA = (cv::Mat_<double>(1, 4) << 2 * a, 2 * b, 2 * c, 0.0);
    JB = (cv::Mat_<double>(1, 1) << -1.0);
    // A normal of (0, 0, 1.1) with z = 1 and v = 0 gives g = 1.21 - 1 = 0.21, so cg is -0.21.
    cg = (cv::Mat_<double>(1, 1) << -(a * a + b * b + c * c - l) - v.at<double>(0));
    condWeight = (cv::Mat_<double>(1, 1) << 1.0 / Czz.at<double>(0, 0));
}

void ElementGHMPlaneHPseudo::computeResiduals(cv::Mat dx)
{
    if (!isEnabled()) {
        return;
    }
    const double s = cv::Mat(JA * leading(dx, 4) - cg).at<double>(0);
    // As JB is -1 and the weight is the reciprocal of Czz, the factors cancel and v equals s up to
    // rounding.
    v = (cv::Mat_<double>(1, 1) << -Czz.at<double>(0, 0) * JB.at<double>(0) * s *
                                       condWeight.at<double>(0));
}

// ---------------------------------------------------------------- patchlet

ElementGHMPlanePatchlet::ElementGHMPlanePatchlet()
{
    type = ElementType::GHMPlanePatchlet;
    name = "ghm_ElementPlanePatchlet";
    z = cv::Mat::zeros(5, 1, CV_64F);
    v = cv::Mat::zeros(5, 1, CV_64F);
    Czz = cv::Mat::eye(5, 5, CV_64F);
    cg = cv::Mat::zeros(4, 1, CV_64F);
    JA = cv::Mat::zeros(4, 4, CV_64F);
    JB = cv::Mat::zeros(4, 5, CV_64F);
    condWeight = cv::Mat::zeros(4, 4, CV_64F);
}

ElementGHMPlanePatchlet::~ElementGHMPlanePatchlet() = default;

void ElementGHMPlanePatchlet::evaluate(cv::Mat x)
{
    const cv::Mat l = z + v;
    const double p0 = l.at<double>(0), p1 = l.at<double>(1), p2 = l.at<double>(2);
    const double al = l.at<double>(3), be = l.at<double>(4);
    const double a = x.at<double>(0), b = x.at<double>(1), c = x.at<double>(2), d = x.at<double>(3);
    const double sa = std::sin(al), ca = std::cos(al), sb = std::sin(be), cb = std::cos(be);
    // The first condition puts the point on the plane. The other three tie (a, b, c) to the
    // direction of the two angles: be = 0 stands for (0, 0, 1), whatever al is.
    const cv::Mat g =
        (cv::Mat_<double>(4, 1) << a * p0 + b * p1 + c * p2 + d, a - sb * ca, b - sb * sa, c - cb);
    JA = (cv::Mat_<double>(4, 4) << p0, p1, p2, 1, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0);
    JB = (cv::Mat_<double>(4, 5) << a, b, c, 0, 0, 0, 0, 0, sb * sa, -cb * ca, 0, 0, 0, -sb * ca,
          -cb * sa, 0, 0, 0, 0, sb);
    cg = JB * v - g;
    condWeight = inverse(JB * Czz * JB.t());
}

void ElementGHMPlanePatchlet::print(bool verbose)
{
    ElementGHMBase::print(verbose);
    printLinearisation(z + v, JA, JB, cg);
}

// ---------------------------------------------------------------- sphere

ElementGHMSphere::ElementGHMSphere()
{
    type = ElementType::GHMSphere;
    name = "Sphere";
    v = cv::Mat::zeros(3, 1, CV_64F);
    Czz = cv::Mat::eye(3, 3, CV_64F);
    cg = cv::Mat::zeros(1, 1, CV_64F);
    JA = cv::Mat::zeros(1, 3, CV_64F);
    JB = cv::Mat::zeros(1, 3, CV_64F);
    condWeight = cv::Mat::zeros(1, 1, CV_64F);
}

ElementGHMSphere::~ElementGHMSphere() = default;

void ElementGHMSphere::evaluate(cv::Mat x)
{
    const cv::Mat C = leading(x, 3);
    const cv::Mat l = z + v;
    const cv::Mat d = l - C;
    JA = cv::Mat(-2.0 * d).t();
    JB = cv::Mat(2.0 * d).t();
    // The squared form needs no root, so g is in squared length units. With C at zero, radius 2
    // and l = (3, 0, 0), g is 9 - 4 = 5, JB is (6, 0, 0) and JA its negative.
    const double g = d.dot(d) - radius * radius;
    cg = JB * v - g;
}

void ElementGHMSphere::computeResiduals(cv::Mat dx)
{
    if (!isEnabled()) {
        return;
    }
    // The point's covariance is taken as the identity.
    v = -JB.t() * (cv::Mat(JA * leading(dx, 3) - cg) * condWeight);
}
