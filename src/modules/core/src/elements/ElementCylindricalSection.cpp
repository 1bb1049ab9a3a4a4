#include "elements/ElementCylindricalSection.h"

#include "matrix/matrixMotions.h"

#include <QDebug>

#include <algorithm>
#include <cmath>

namespace {

cv::Mat_<double> homPoint(double x, double y, double z)
{
    return (cv::Mat_<double>(4, 1) << x, y, z, 1.0);
}

} // namespace

ElementCylindricalSection::ElementCylindricalSection()
{
    type = ElementType::CylindricalSection;
}

ElementCylindricalSection::~ElementCylindricalSection() = default;

bool ElementCylindricalSection::recreateHandles()
{
    auto ell = std::dynamic_pointer_cast<EllipseCurve>(curve);
    if (!ell)
        return false;
    const QList<cv::Mat> points = getControlPoints(pose());
    ell->setControlPoints(points);
    if (!allPoints(points) || points.size() < 5 || !ell->updateGeometry())
        return false;

    double h = DEFAULT_HALF_HEIGHT;
    if (hasHandle(6) && hasHandle(1))
        h = cv::norm(viewHandle(6) - viewHandle(1));

    const cv::Mat_<double> c = ell->getCenter();
    const double a = ell->getAngle(), r1 = ell->getR1(), r2 = ell->getR2();
    const double ca = std::cos(a), sa = std::sin(a);
    setViewHandle(2, homPoint(c(0) + r1 * ca, c(1) + r1 * sa, 0.0));
    setViewHandle(3, homPoint(c(0) - r1 * ca, c(1) - r1 * sa, 0.0));
    setViewHandle(4, homPoint(c(0) - r2 * std::cos(a + CV_PI / 2.0),
                              c(1) - r2 * std::sin(a + CV_PI / 2.0), 0.0));
    setViewHandle(6, homPoint(c(0), c(1), c(2) + h));
    setViewHandle(1, homPoint(c(0), c(1), c(2)));
    setViewHandle(7, homPoint(c(0), c(1), c(2) - h));

    // Only an inner bound reaching over the axis is pulled back: a positive
    // inner offset lies outside the wall and stays as it is.
    const double innerLimit = AXIS_MARGIN - std::min(r1, r2);
    if (ell->getInner() < innerLimit)
        ell->setInner(innerLimit);

    // The band is radial in plan: along the first semi-axis at the centre's
    // height, so that a centre above the view plane does not tilt it.
    const auto bound = [&](double offset) {
        const double r = r1 + offset;
        return homPoint(c(0) + r * ca, c(1) + r * sa, c(2));
    };
    setViewHandle(100, bound(ell->getInner()));
    setViewHandle(101, bound(ell->getOuter()));
    return true;
}
