/*
 * Holds the control points and offset band common to plan-view curves, and gives the polygon and
 * the ellipse their geometry. For an ellipse, updateGeometry fits centre, radii and angle to the
 * control points, while createControlPoints goes the other way. prepareLookUp tabulates arc
 * lengths from the current radii through arcLength, so it belongs after the fit; it remembers the
 * radii and resolution it was built for.
 */
#include "geometry/Curve.h"

#include "foundation/cputimer.h"
#include "matrix/matrixGeom.h"
#include "matrix/matrixIO.h"
#include "matrix/matrixMotions.h"
#include "matrix/matrixhelp.h"

#include <QDebug>

#include <cmath>

const QStringList &curveTypeNames()
{
    static const QStringList names{"polygon", "cubicbezier", "ellipse", "none"};
    return names;
}

std::shared_ptr<Curve> Curve::create(int type)
{
    switch (type) {
    case CurvePolygon:
        return std::make_shared<PolygonCurve>();
    case CurveCubicBezier:
        return std::make_shared<PolyBezierCurve>();
    case CurveEllipse:
        return std::make_shared<EllipseCurve>();
    default:
        return nullptr;
    }
}

Curve::Curve() : curveType(CurveNone), inner(-0.5), outer(0.5)
{}

Curve::~Curve() = default;

void Curve::print(bool /*full*/)
{
    const QStringList &names = curveTypeNames();
    const QString name = curveType >= 0 && curveType < names.size()
                             ? names.at(curveType)
                             : QString("unknown (%1)").arg(curveType);
    qDebug() << "CurveType: " << name;
    for (int i = 0; i < controlPoints.size(); ++i)
        qDebug() << i << " Control2D: " << controlPoints.at(i).clone().reshape(1, 1);
}

// Copies only what the base class holds: an ellipse's centre, radii and angle do not travel, so
// the target needs its own updateGeometry afterwards.
void Curve::clone(std::shared_ptr<Curve> target)
{
    if (!target || target->getCurveType() != curveType) {
        qDebug() << "Curve::clone" << static_cast<const void *>(target.get())
                 << " Can not Clone Curve";
        return;
    }
    QList<cv::Mat> copies;
    for (const cv::Mat &p : qAsConst(controlPoints)) {
        cv::Mat c;
        // c starts as an empty matrix, so the conversion allocates new data even for a point that
        // is already CV_64F.
        p.convertTo(c, CV_64F);
        copies.append(c);
    }
    target->setControlPoints(copies);
    target->setCurveType(curveType);
    target->setInner(inner);
    target->setOuter(outer);
}

void Curve::reverse()
{
    QList<cv::Mat> reversed;
    for (int i = controlPoints.size() - 1; i >= 0; --i)
        reversed.append(controlPoints.at(i));
    setControlPoints(reversed);
}

// ---- Polygon ----

PolygonCurve::PolygonCurve()
{
    curveType = CurvePolygon;
}

double PolygonCurve::getLength()
{
    double length = 0.0;
    // The norm runs over the whole column, so differences in z count, while the equal last
    // elements of 1 cancel.
    for (int i = 1; i < controlPoints.size(); ++i)
        length += cv::norm(controlPoints.at(i), controlPoints.at(i - 1));
    return length;
}

bool PolygonCurve::updateGeometry()
{
    return true;
}

// ---- Ellipse ----

EllipseCurve::EllipseCurve()
    : center(cv::createHomPoint(0.0, 0.0, 0.0, 1.0)), angle(0.0), r1(0.0), r2(0.0), lookUpR1(0.0),
      lookUpR2(0.0), lookUpResolution(0.0)
{
    curveType = CurveEllipse;
}

void EllipseCurve::print(bool full)
{
    if (full)
        Curve::print(full);
    qDebug() << "Center: " << cv::Mat(center.clone().reshape(1, 1));
    qDebug() << "R1/R2 : " << r1 << r2;
    qDebug() << "Angle : " << angle;
}

double EllipseCurve::getLength()
{
    // An approximation that is exact for a circle: r1 = r2 = 2 gives pi * sqrt(16) = 4 pi.
    return CV_PI * std::sqrt(2.0 * (r1 * r1 + r2 * r2));
}

bool EllipseCurve::updateGeometry()
{
    const QList<cv::Mat> points = controlPoints;
    if (points.size() < 5)
        return false;
    cv::Mat_<double> conic = cv::fitConic(points);
    double cx = 0.0, cy = 0.0, a = 0.0, b = 0.0, ang = angle;
    if (conic.empty() || !cv::decomposeConicEllipse(conic, cx, cy, a, b, ang))
        return false;
    if (!std::isfinite(cx) || !std::isfinite(cy) || !std::isfinite(a) || !std::isfinite(b))
        return false;
    const cv::Mat &first = points.first();
    // The fit is planar, so z comes from the first control point, or is 0 if that has fewer than
    // three elements.
    const double z = first.total() >= 3 ? cv::Mat_<double>(first.clone().reshape(1, 1))(2) : 0.0;
    center = cv::createHomPoint(cx, cy, z, 1.0);
    r1 = a;
    r2 = b;
    angle = ang;
    return true;
}

bool EllipseCurve::createControlPoints()
{
    controlPoints.clear();
    const cv::Mat_<double> c = getCenter();
    cv::Mat M = cv::Mat::eye(4, 4, CV_64F);
    cv::angles2Rotation(0.0, 0.0, getAngle(), M);
    M.at<double>(0, 3) = c(0);
    M.at<double>(1, 3) = c(1);
    M.at<double>(2, 3) = c(2);
    for (int i = 0; i < 5; ++i) {
        // Angles 36, 108, 180, 252 and 324 degrees; at 180 the local point is (0, -r2).
        const double theta = i * 2.0 * CV_PI / 5.0 + CV_PI / 5.0;
        const cv::Mat local =
            cv::createHomPoint(-r1 * std::sin(theta), r2 * std::cos(theta), 0.0, 1.0);
        controlPoints.append(cv::Mat(M * local));
    }
    return true;
}

double EllipseCurve::arcLength(double r1, double r2, double from, double to, double step)
{
    const double P = CV_PI * (3.0 * (r1 + r2) - std::sqrt((3.0 * r1 + r2) * (r1 + 3.0 * r2)));
    // Takes the arc's share of the perimeter by angle. For r1 = r2 = 1, a quarter turn and step
    // 0.1 this is floor(15.7 + 0.5) = 16 chords.
    const double count = std::floor(P * (to - from) / (2.0 * CV_PI) / step + 0.5);
    // Also catches a zero step and a reversed range, and keeps the conversion to int defined.
    if (!std::isfinite(count) || count < 1.0 || count > double(1 << 30))
        return 0.0;
    const int n = int(count);
    double length = 0.0;
    double px = r1 * std::cos(from), py = r2 * std::sin(from);
    for (int i = 1; i <= n; ++i) {
        const double t = from + i * (to - from) / n;
        const double x = r1 * std::cos(t), y = r2 * std::sin(t);
        length += std::hypot(x - px, y - py);
        px = x;
        py = y;
    }
    return length;
}

void EllipseCurve::prepareLookUp(double res)
{
    std::lock_guard<std::mutex> lock(mutex);
    if (r1 == lookUpR1 && r2 == lookUpR2 && res == lookUpResolution)
        return;
    // At this parametric angle the ellipse's tangent has slope -1. The x table covers the flatter
    // arcs up to there and the y table the steeper ones, which keeps neighbouring columns close
    // along the arc.
    const double a = std::atan(r2 / r1);
    const double bx = std::ceil(std::abs(r1 * std::cos(a)) / res);
    const double by = std::ceil(std::abs(r2 * std::sin(a)) / res);
    if (!(res > 0.0) || !std::isfinite(bx) || !std::isfinite(by) ||
        2.0 * (bx + by) > maxLookUpColumns) {
        qWarning() << "EllipseCurve::prepareLookUp"
                   << "no tables for r1" << r1 << "r2" << r2 << "resolution" << res;
        lookUpX = cv::Mat_<double>();
        lookUpY = cv::Mat_<double>();
        lookUpR1 = lookUpR2 = lookUpResolution = 0.0;
        return;
    }
    TicTocHelper timer("Prepare LookUp");
    const int nx = int(bx), ny = int(by);
    lookUpX = cv::Mat_<double>(2, 2 * nx, 0.0);
    lookUpY = cv::Mat_<double>(2, 2 * ny, 0.0);
    lookUpR1 = r1;
    lookUpR2 = r2;
    lookUpResolution = res;

    // A quarter of the perimeter; by symmetry each arc length s then gives four stations.
    const double q = arcLength(r1, r2, 0.0, CV_PI / 2.0, res);
    for (int i = 0; i < nx; ++i) {
        // Distance of the column centre from the y axis. With nx = 3 and res = 0.1, column 0 lies
        // at x = -0.25 and its mirror, column 5, at x = +0.25.
        const double A = (nx - 0.5 - i) * res;
        double t = std::atan2(r1 * r2 * std::sqrt(1.0 - (A / r1) * (A / r1)), r2 * A);
        if (t < 0.0)
            t += 2.0 * CV_PI;
        const double s = arcLength(r1, r2, 0.0, t, res);
        lookUpX(0, i) = 2.0 * q - s;
        lookUpX(1, i) = 2.0 * q + s;
        lookUpX(0, 2 * nx - 1 - i) = s;
        lookUpX(1, 2 * nx - 1 - i) = 4.0 * q - s;
    }
    for (int i = 0; i < ny; ++i) {
        // The same scheme by y: column i lies at y = -A, where the left point is s past 2q and the
        // right one s short of 4q.
        const double A = (ny - 0.5 - i) * res;
        double t = std::atan2(r1 * A, r1 * r2 * std::sqrt(1.0 - (A / r2) * (A / r2)));
        if (t < 0.0)
            t += 2.0 * CV_PI;
        const double s = arcLength(r1, r2, 0.0, t, res);
        lookUpY(0, i) = 2.0 * q + s;
        lookUpY(1, i) = 4.0 * q - s;
        lookUpY(0, 2 * ny - 1 - i) = 2.0 * q - s;
        lookUpY(1, 2 * ny - 1 - i) = s;
    }
}
