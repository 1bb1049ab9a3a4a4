/*
 * Keeps the handles of a curve section in line with its Bezier curve. The control points, taken
 * through the pose, shape the curve; the curve's middle then places the centre and height handles,
 * and its start places the two band handles. Computing the projection also samples the curve, at a
 * step tied to the tile resolution.
 */
#include "elements/ElementCurveSection.h"

#include "foundation/cputimer.h"
#include "matrix/matrixMotions.h"

#include <QDebug>

#include <cmath>

namespace {

cv::Mat_<double> homPoint(double x, double y, double z)
{
    return (cv::Mat_<double>(4, 1) << x, y, z, 1.0);
}

} // namespace

ElementCurveSection::ElementCurveSection()
{
    type = ElementType::CurveSection;
    curve = Curve::create(CurveCubicBezier);
}

ElementCurveSection::~ElementCurveSection() = default;

cv::Mat_<double> ElementCurveSection::computeProcProjectionM()
{
    TicTocHelper timer(QStringLiteral("ElementCurveSection::computeProcProjectionM"));
    if (auto bezier = std::dynamic_pointer_cast<PolyBezierCurve>(curve))
        bezier->sampleCurve(tileRes * 0.25);
    if (projection == 1)
        return cv::Mat_<double>::eye(4, 4);
    // A plain cv::Mat copy shares its buffer; the clone gives the caller a matrix of its own.
    return pose().clone();
}

bool ElementCurveSection::recreateHandles()
{
    auto bezier = std::dynamic_pointer_cast<PolyBezierCurve>(curve);
    if (!bezier) {
        qDebug() << "ElementCurveSection::recreateHandles"
                 << "No Cubic Bezier Curve";
        return false;
    }
    const QList<cv::Mat> points = getControlPoints(pose());
    if (!allPoints(points))
        return false;
    // Reached only with a full set of points, so a failed check above leaves the curve's earlier
    // points in place. The geometry must be updated before getPoint and getTangent are asked.
    bezier->setControlPoints(points);
    bezier->updateGeometry();
    if (points.size() < 2) {
        qDebug() << "ElementCurveSection::recreateHandles"
                 << "Poly2D Size < 2";
        return false;
    }

    const cv::Mat_<double> m = bezier->getPoint(0.5);
    setViewHandle(1, m);
    // The height handles keep their view heights and move over the new centre.
    const auto overCentre = [&](int id, double fallback) {
        // Component 2 is the height, so a handle at z = 4 stays at 4 while x and y follow the
        // curve's middle. The fallback serves a handle that does not exist yet.
        const double z = hasHandle(id) ? viewHandle(id)(2) : fallback;
        setViewHandle(id, homPoint(m(0), m(1), z));
    };
    overCentre(6, 10.0);
    overCentre(7, -10.0);

    cv::Mat Rz = cv::Mat::eye(4, 4, CV_64F);
    cv::angles2Rotation(0.0, 0.0, -CV_PI / 2.0, Rz);
    // A quarter turn about z makes the start tangent point across the curve; at unit length, the
    // inner and outer offsets become distances.
    cv::Mat_<double> n = cv::Mat_<double>(Rz) * cv::Mat_<double>(bezier->getTangent(0.0));
    n /= cv::norm(n);
    // Two coinciding first knots give the curve no direction at its start.
    if (!std::isfinite(cv::norm(n)))
        n = cv::Mat_<double>::zeros(4, 1);
    const cv::Mat_<double> p0(points.at(0));
    // With p0 = (2, 3, 0), n = (0, 1, 0) and an inner offset of -1, the handle lands at (2, 2, 0).
    // With a zero n both band handles fall on p0.
    setViewHandle(100, cv::Mat_<double>(p0 + n * curve->getInner()));
    setViewHandle(101, cv::Mat_<double>(p0 + n * curve->getOuter()));
    return true;
}
