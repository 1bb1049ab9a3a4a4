/*
 * Derives the projection and the handles of a section that follows a polygon. recreateHandles
 * places the centre, band and box handles from the first two control points, and
 * getForceProjectionM later reads the band handles 100 and 101 to turn a straight section of two
 * points into a plane of its own. Handles therefore have to be up to date before a forced
 * projection is requested.
 */
#include "elements/ElementPolySection.h"

#include "foundation/cputimer.h"
#include "foundation/ktdefsHelper.h"
#include "matrix/matrixGeom.h"
#include "matrix/matrixMotions.h"

#include <QDebug>

#include <cmath>

namespace {

// The first three components as a 3x1 vector.
cv::Mat_<double> xyz(const cv::Mat_<double> &p)
{
    return (cv::Mat_<double>(3, 1) << p(0), p(1), p(2));
}

// The fourth component 0 marks a direction: added to a point, it leaves the point's 1 unchanged.
cv::Mat_<double> direction(const cv::Mat_<double> &v)
{
    return (cv::Mat_<double>(4, 1) << v(0), v(1), v(2), 0.0);
}

// Normalising a zero vector gives no usable length, while a true unit vector has length 1; any
// limit between 0 and 1 separates them.
bool finiteUnit(const cv::Mat_<double> &v)
{
    const double n = cv::norm(v);
    return std::isfinite(n) && n > 0.5;
}

} // namespace

ElementPolySection::ElementPolySection()
{
    type = ElementType::PolySection;
    curve = Curve::create(CurvePolygon);
}

ElementPolySection::~ElementPolySection() = default;

cv::Mat_<double> ElementPolySection::computeProcProjectionM()
{
    TicTocHelper timer(QStringLiteral("ElementPolySection::computeProcProjectionM"));
    return pose().clone();
}

cv::Mat_<double> ElementPolySection::getForceProjectionM(int force)
{
    const QList<cv::Mat> points = getControlPoints(cv::Mat());
    qDebug().noquote() << "PolySection Force : " + ktdefs::projection2QString(force)
                       << "PolySize: " << points.size();
    const cv::Mat_<double> I = cv::Mat_<double>::eye(4, 4);
    if (points.size() != 2 || force != 0)
        return I;
    if (!hasHandle(100) || !hasHandle(101) || !hasHandle(1000) || !hasHandle(1001)) {
        qWarning() << Q_FUNC_INFO << "the band handles or the control points are missing";
        return I;
    }
    const cv::Mat_<double> W =
        projectM.rows == 4 && projectM.cols == 4 ? projectM : cv::Mat_<double>(I);
    auto mapped = [&](int id) { return cv::Mat_<double>(W * handlePoint(id)); };
    const cv::Mat_<double> V = mapped(1000), U = mapped(1001), S = mapped(100), R = mapped(101);
    const cv::Mat_<double> Q = xyz(cv::Mat_<double>(cv::unitDirection(V, U)));
    const cv::Mat_<double> P = xyz(cv::Mat_<double>(cv::unitDirection(S, R)));
    // P x Q completes a right-handed frame: Q = (1, 0, 0) and P = (0, 0, 1) give N = (0, 1, 0), so
    // Rot would be the identity.
    cv::Mat_<double> N = P.cross(Q);
    N /= cv::norm(N);
    if (!finiteUnit(Q) || !finiteUnit(P) || !finiteUnit(N)) {
        qWarning() << Q_FUNC_INFO << "the segment and the band span no plane";
        return I;
    }
    cv::Mat_<double> Rot = cv::Mat_<double>::eye(4, 4);
    Q.copyTo(Rot(cv::Rect(0, 0, 1, 3)));
    N.copyTo(Rot(cv::Rect(1, 0, 1, 3)));
    P.copyTo(Rot(cv::Rect(2, 0, 1, 3)));
    cv::forceRotation(Rot);
    cv::forceRotation(Rot, true);
    cv::Mat_<double> T = cv::Mat_<double>::eye(4, 4);
    for (int i = 0; i < 3; ++i)
        T(i, 3) = V(i);
    // Read from right to left: into the frame of W, rotate, shift to the first control point V,
    // and back out of W.
    return cv::Mat_<double>(cv::Mat_<double>(cv::invertMotion(W)) * T * Rot * W);
}

bool ElementPolySection::recreateHandles()
{
    if (!curve || curve->getCurveType() != CurvePolygon)
        return false;
    const QList<cv::Mat> points = getControlPoints(pose());
    curve->setControlPoints(points);
    if (!allPoints(points) || points.size() < 2)
        return false;

    // Heights of the box above and below the centre. They are measured before handle 1 moves
    // below; afterwards the distances would refer to the new centre.
    double up = 10.0, down = -10.0;
    if (hasHandle(6) && hasHandle(1))
        up = cv::norm(viewHandle(6) - viewHandle(1));
    if (hasHandle(7) && hasHandle(1))
        down = -cv::norm(viewHandle(7) - viewHandle(1));

    const cv::Mat_<double> p0(points.at(0)), p1(points.at(1));
    const cv::Mat_<double> m = (p0 + p1) / 2.0;
    setViewHandle(1, m);

    cv::Mat_<double> d = (cv::Mat_<double>(3, 1) << 0.0, 0.0, 1.0);
    // Two equal points have no direction, so both band handles fall on the point and d stays
    // upright.
    if (cv::norm(p0 - p1) == 0.0) {
        setViewHandle(100, p0);
        setViewHandle(101, p0);
    } else {
        const cv::Mat_<double> g = cv::unitDirection(p0, p1);
        cv::Mat Rz = cv::Mat::eye(4, 4, CV_64F);
        cv::angles2Rotation(0.0, 0.0, -CV_PI / 2.0, Rz);
        cv::Mat_<double> e = cv::Mat_<double>(Rz) * g;
        e /= cv::norm(e);
        setViewHandle(100, cv::Mat_<double>(p0 + e * curve->getInner()));
        setViewHandle(101, cv::Mat_<double>(p0 + e * curve->getOuter()));
        // A vertical segment has no normal in plan; the box then stays upright.
        const cv::Mat_<double> c = xyz(e).cross(xyz(g));
        if (finiteUnit(c / cv::norm(c)))
            d = c / cv::norm(c);
    }
    // down is negative, which puts handle 7 opposite handle 6: with d upright and the default
    // heights, a centre at height 2 gives 12 and -8.
    setViewHandle(6, cv::Mat_<double>(m + direction(d) * up));
    setViewHandle(7, cv::Mat_<double>(m + direction(d) * down));
    return true;
}
