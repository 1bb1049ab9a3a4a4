/*
 * Implements the part shared by sections that are unrolled along a plan curve: handle storage, XML
 * form and projection matrices. Handles are stored in project coordinates, while the curve works
 * in view coordinates, so points pass through the pose on their way to the curve and through its
 * inverse on their way back. Loading reads the process data first, then the curve, the box points
 * and the control points, and finally lets the concrete kind derive its remaining handles. The
 * matrix methods then work from the stored handles, the pose and the turning direction.
 */
#include "elements/ElementSpaceWarp.h"

#include "foundation/ConfigFileHandler.h"
#include "foundation/QLinearRamp.h"
#include "foundation/cputimer.h"
#include "foundation/ktdefsHelper.h"
#include "foundation/ktdefsLists.h"
#include "matrix/matrixIO.h"
#include "matrix/matrixMotions.h"
#include "matrix/matrixhelp.h"

#include <QDebug>
#include <QDomDocument>

#include <cmath>
#include <limits>

namespace {

// A point as a 4x1 double column; (x, y, z) gains w = 1. Empty for any other size.
cv::Mat_<double> homColumn(const cv::Mat &m)
{
    // Only the number of elements and channels counts, so a row and a column are both accepted.
    // Callers test the result with empty() before calculating, since OpenCV throws on a product
    // with an empty matrix.
    if (m.empty() || (m.total() != 3 && m.total() != 4) || m.channels() != 1)
        return cv::Mat_<double>();
    cv::Mat_<double> d;
    // The conversion writes into a matrix of its own, so the result shares no data with the handle
    // or argument it came from.
    m.reshape(1, int(m.total())).convertTo(d, CV_64F);
    // A given fourth coordinate is kept as it stands; it is not normalised to 1.
    if (d.rows == 4)
        return d;
    return (cv::Mat_<double>(4, 1) << d(0), d(1), d(2), 1.0);
}

// Anything but a 4x4 matrix, an empty one included, counts as no motion and gives the identity, so
// callers can multiply without a check.
cv::Mat_<double> motionOf(const cv::Mat &m)
{
    if (m.rows != 4 || m.cols != 4)
        return cv::Mat_<double>::eye(4, 4);
    cv::Mat_<double> d;
    m.convertTo(d, CV_64F);
    return d;
}

// Maps an element type to the kind of curve it needs; -1 makes fromDomElement keep the curve it
// already has.
int curveTypeOf(int elementType)
{
    switch (elementType) {
    case ElementType::CylindricalSection:
        return CurveEllipse;
    case ElementType::PolySection:
        return CurvePolygon;
    case ElementType::CurveSection:
        return CurveCubicBezier;
    default:
        return -1;
    }
}

} // namespace

ElementSpaceWarp::ElementSpaceWarp()
{
    handles.clear();
    setColorRamp(QLinearRamp().toStyleSheet(QStringLiteral("DeltaColorMap")));
    projection = 1;
    // Unfolded images are placed relative to the curve's start, whatever the
    // sections' own setting says.
    forceProjection = 2;
    visualizeProjection = ConfigFileHandler::getInstance()->getBool(
        QStringLiteral("SpaceWarp_VisualizeProjection"), false);
    curve = Curve::create(CurveEllipse);
}

ElementSpaceWarp::~ElementSpaceWarp() = default;

cv::Mat_<double> ElementSpaceWarp::pose() const
{
    return motionOf(projectionMatrix);
}

void ElementSpaceWarp::setViewHandle(int id, const cv::Mat_<double> &viewPoint)
{
    // The inverse pose undoes what viewHandle applies, so a point stored here reads back unchanged
    // in view coordinates, up to rounding.
    handles.insert(id, cv::Mat(cv::Mat_<double>(cv::invertMotion(pose())) * viewPoint));
}

cv::Mat_<double> ElementSpaceWarp::viewHandle(int id) const
{
    const cv::Mat_<double> p = homColumn(handles.value(id));
    return p.empty() ? p : cv::Mat_<double>(pose() * p);
}

cv::Mat_<double> ElementSpaceWarp::handlePoint(int id) const
{
    return homColumn(handles.value(id));
}

bool ElementSpaceWarp::hasHandle(int id) const
{
    return !homColumn(handles.value(id)).empty();
}

bool ElementSpaceWarp::allPoints(const QList<cv::Mat> &points)
{
    for (int i = 0; i < points.size(); ++i) {
        if (homColumn(points.at(i)).empty()) {
            qWarning() << "ElementSpaceWarp"
                       << "control point" << i << "is no point";
            return false;
        }
    }
    return true;
}

int ElementSpaceWarp::addControlPoint(cv::Mat point)
{
    const cv::Mat_<double> p = homColumn(point);
    if (p.empty()) {
        qWarning() << Q_FUNC_INFO << "a control point needs 3 or 4 coordinates, not"
                   << point.total();
        return -1;
    }
    int key = FIRST_CONTROL_POINT;
    // Takes the first free key, so the run stays unbroken: with 1000 and 1001 in use the new point
    // gets 1002. The loops over control points stop at the first missing key and rely on this.
    while (handles.contains(key))
        ++key;
    handles.insert(key, p);
    // The curve receives the whole list again, mapped into the view, so it stays in step with the
    // handles after each added point.
    if (curve)
        curve->setControlPoints(getControlPoints(pose()));
    return key;
}

QList<cv::Mat> ElementSpaceWarp::getControlPoints(cv::Mat motion) const
{
    QList<cv::Mat> points;
    const bool mapped = !motion.empty();
    const cv::Mat_<double> M = motionOf(motion);
    for (int key = FIRST_CONTROL_POINT; handles.contains(key); ++key) {
        const cv::Mat &stored = handles[key];
        if (!mapped) {
            // Without a motion the stored matrix itself is appended and shares its data with the
            // handle; clone it before changing it in place.
            points.append(stored);
            continue;
        }
        const cv::Mat_<double> p = homColumn(stored);
        // A handle that holds no point still yields an empty entry, so index i in the list keeps
        // matching key 1000 + i.
        points.append(p.empty() ? cv::Mat() : cv::Mat(M * p));
    }
    return points;
}

void ElementSpaceWarp::setControlPoints(QList<cv::Mat> points, cv::Mat motion)
{
    for (int key = FIRST_CONTROL_POINT; handles.contains(key); ++key)
        handles.remove(key);
    const cv::Mat_<double> M = motionOf(motion);
    for (const cv::Mat &point : qAsConst(points)) {
        if (motion.empty()) {
            addControlPoint(point);
            continue;
        }
        const cv::Mat_<double> p = homColumn(point);
        // A malformed point is passed on as an empty matrix, which addControlPoint rejects with a
        // warning; the points after it then move up by one key.
        addControlPoint(p.empty() ? cv::Mat() : cv::Mat(M * p));
    }
}

void ElementSpaceWarp::copyTo(std::shared_ptr<Element> target)
{
    ElementBaseSection::copyTo(target);
    auto other = std::dynamic_pointer_cast<ElementSpaceWarp>(target);
    // The base part is copied for whatever target is given; the curve and direction follow only if
    // the target is a different object of this class.
    if (!other || other.get() == this)
        return;
    if (curve)
        curve->clone(other->getCurve());
    other->setClockwise(clockwise);
}

void ElementSpaceWarp::print(bool full)
{
    if (full)
        ElementBaseSection::print(true);
    else
        qDebug().noquote() << "Element Type: " + typeName();
    qDebug() << "+";
    cv::printMatrix(getPlanarClipRect(), QStringLiteral("Planar Cliprect: "), -1, false);
    qDebug() << "FrontBound: " << (curve ? curve->getOuter() : 0.0);
    qDebug() << "BackBound: " << (curve ? curve->getInner() : 0.0);
    qDebug() << "Title: " << getTitle();
    qDebug() << "Team: " << getTeam();
    qDebug() << "Comment: " << getComment();
    qDebug() << "DateFrom: " << getDateFrom();
    qDebug() << "DateTo: " << getDateTo();
    qDebug() << "Logo: " << getLogoPath();
}

// ---------------------------------------------------------------------------
// XML form

QDomElement ElementSpaceWarp::toDomElement(QDomDocument &doc, QString basePath)
{
    const int kind = curve ? curve->getCurveType() : CurveNone;
    QString typeText;
    if (kind == CurveEllipse)
        typeText = QStringLiteral("cylindricalsection");
    else if (kind == CurvePolygon)
        typeText = QStringLiteral("polysection");
    else if (kind == CurveCubicBezier)
        typeText = QStringLiteral("curvesection");
    QDomElement e = writeSectionDom(doc, basePath, typeText);
    if (typeText.isEmpty())
        e.removeAttribute(QStringLiteral("type"));

    // A QDomElement is a handle to a shared node, so the attributes and children added below
    // become part of e.
    QDomElement geometry = e.firstChildElement(QStringLiteral("Geometry"));
    geometry.setAttribute(QStringLiteral("inner"), curve ? curve->getInner() : 0.0);
    geometry.setAttribute(QStringLiteral("outer"), curve ? curve->getOuter() : 0.0);
    // Direction is written for ellipses alone, matching fromDomElement, which reads it just for
    // that kind.
    if (kind == CurveEllipse)
        geometry.setAttribute(QStringLiteral("clockwise"),
                              clockwise ? QStringLiteral("true") : QStringLiteral("false"));
    if (hasHandle(1))
        geometry.appendChild(matToDomElement(doc, QStringLiteral("C"), handles.value(1)));
    // The empty motion selects the stored project coordinates, the form in which fromDomElement
    // puts them back. A count of zero or less is logged, but the element is still returned.
    if (writePoint3dList(doc, geometry, getControlPoints(cv::Mat())) <= 0)
        qDebug() << "ElementSpaceWarp::toDomElement"
                 << "Error: Writing Point3D to Dom";
    return e;
}

bool ElementSpaceWarp::fromDomElement(QDomDocument &doc, QDomElement &element, QString basePath)
{
    Element::fromDomElement(doc, element, basePath);

    const QDomElement process = element.firstChildElement(QStringLiteral("Process"));
    if (!readProcess(process, basePath)) {
        qDebug() << "Failed: Process";
        return false;
    }
    if (!readUsedScans(process)) {
        qDebug() << "Failed: Process UsedScans";
        return false;
    }
    if (!readLayers(process, basePath)) {
        qDebug() << "Failed: Process Layer";
        return false;
    }
    QDomElement geometry = element.firstChildElement(QStringLiteral("Geometry"));
    if (geometry.isNull()) {
        qDebug() << "Failed: No Geometry";
        return false;
    }
    // Missing attributes fall back to the defaults given here. With a resolution of 0.005 and 1000
    // pixels per tile, a tile covers 0.005 * 1000 = 5 units.
    tileRes = geometry.attribute(QStringLiteral("resolution"), QStringLiteral("0.005")).toDouble();
    scanRangeMax = geometry.attribute(QStringLiteral("range"), QStringLiteral("30")).toDouble();
    imgTileSize = tileRes * static_cast<double>(ConfigFileHandler::getInstance()->getInt(
                                QStringLiteral("TilePixel"), 1000));

    const int kind = curveTypeOf(type);
    // A known kind starts with a fresh curve, so inner, outer and the points must be set after
    // this line.
    if (kind >= 0)
        curve = Curve::create(kind);
    if (curve) {
        curve->setInner(
            geometry.attribute(QStringLiteral("inner"), QStringLiteral("0.0")).toDouble());
        curve->setOuter(
            geometry.attribute(QStringLiteral("outer"), QStringLiteral("0.0")).toDouble());
    }
    const bool ellipse = curve && curve->getCurveType() == CurveEllipse;
    if (ellipse)
        clockwise = ktdefs::stringToBool(
            geometry.attribute(QStringLiteral("clockwise"), QStringLiteral("true")).trimmed());

    // Centre and axis points with their handle ids. The gaps are the opposite sides: 3 mirrors 2
    // and 7 mirrors 6 about the centre.
    const struct
    {
        const char *tag;
        int id;
    } boxTags[] = {{"C", 1}, {"PX", 2}, {"PY", 4}, {"PZ", 6}};
    for (const auto &t : boxTags) {
        const QDomElement child = geometry.firstChildElement(QLatin1String(t.tag));
        if (child.isNull())
            continue;
        const cv::Mat_<double> m = homColumn(ktdefs::parseMat(child));
        if (m.empty())
            qWarning() << Q_FUNC_INFO << "ignoring the malformed box point" << t.tag;
        else
            handles.insert(t.id, m);
    }
    // Reflects a handle through the centre: with the centre at x = 10 and the handle at x = 12 the
    // result is 2 * 10 - 12 = 8. A w of 1 stays 1. Both handles must hold points, which the
    // callers check first.
    auto mirror = [this](int id) {
        return cv::Mat(2.0 * homColumn(handles.value(1)) - homColumn(handles.value(id)));
    };
    if (hasHandle(1) && hasHandle(6))
        handles.insert(7, mirror(6));

    QList<cv::Mat> read;
    readPoint3dList(geometry, read);
    QList<cv::Mat> points;
    for (const cv::Mat &m : qAsConst(read)) {
        const cv::Mat_<double> p = homColumn(m);
        if (p.empty())
            qWarning() << Q_FUNC_INFO << "ignoring a malformed control point";
        else
            points.append(p);
    }
    // The points read replace the whole run, so no stale point of an earlier
    // state extends it.
    for (int key = FIRST_CONTROL_POINT; handles.contains(key); ++key)
        handles.remove(key);
    if (points.isEmpty()) {
        qDebug() << "ElementSpaceWarp::fromDomElement"
                 << "Error: Reading Point3D from Dom";
        // Without control points the box points have to describe the shape, so the far end of the
        // first axis is derived here for the ellipse below.
        if (hasHandle(1) && hasHandle(2))
            handles.insert(3, mirror(2));
        if (hasHandle(1) && hasHandle(6))
            handles.insert(7, mirror(6));
    }
    const cv::Mat_<double> P = pose();
    QList<cv::Mat> viewPoints;
    for (int i = 0; i < points.size(); ++i) {
        // Inserted directly instead of through addControlPoint, so that the curve is set once,
        // with the complete list, after the loop.
        handles.insert(FIRST_CONTROL_POINT + i, points.at(i));
        viewPoints.append(cv::Mat(P * cv::Mat_<double>(points.at(i))));
    }
    if (curve && !points.isEmpty())
        curve->setControlPoints(viewPoints);

    auto ell = std::dynamic_pointer_cast<EllipseCurve>(curve);
    // Builds an ellipse from its box points when no control points were read. Angle, centre and
    // radii must be set before createControlPoints, which works from them.
    if (ell && points.isEmpty() && hasHandle(1) && hasHandle(2) && hasHandle(3) && hasHandle(4)) {
        const cv::Mat_<double> c = viewHandle(1);
        const cv::Mat_<double> px = viewHandle(2);
        ell->setAngle(std::atan2(px(1) - c(1), px(0) - c(0)));
        ell->setCenter(c.clone());
        // The radii are measured between stored handles although the centre is in view
        // coordinates; a rigid pose leaves distances unchanged, so both agree.
        ell->setR1(cv::norm(homColumn(handles.value(3)) - homColumn(handles.value(1))));
        ell->setR2(cv::norm(homColumn(handles.value(4)) - homColumn(handles.value(1))));
        ell->createControlPoints();
        // The curve's points are in view coordinates and need the inverse pose before they can be
        // stored as handles.
        const cv::Mat_<double> inv = cv::invertMotion(P);
        const QList<cv::Mat> created = ell->getControlPoints();
        for (int i = 0; i < created.size(); ++i)
            handles.insert(FIRST_CONTROL_POINT + i,
                           cv::Mat(inv * cv::Mat_<double>(homColumn(created.at(i)))));
    }

    // Runs last because it derives from the control points, which are complete only now. Its
    // result does not affect the return value.
    recreateHandles();
    readExport(element, basePath);
    return true;
}

// ---------------------------------------------------------------------------
// Geometry

cv::Mat_<double> ElementSpaceWarp::getPlanarClipRect()
{
    // Eight homogeneous corners, one per column. The fourth row stays 1, and a matrix of ones is
    // returned when there is no ellipse or centre.
    cv::Mat_<double> corners = cv::Mat_<double>::ones(4, 8);
    auto ell = std::dynamic_pointer_cast<EllipseCurve>(curve);
    if (!ell || !hasHandle(1))
        return corners;
    const cv::Mat_<double> c = viewHandle(1);
    // The larger radius gives a square that holds the ellipse at any angle: radii 3 and 2 give a
    // side of 6.
    const double l = std::max(ell->getR1(), ell->getR2());
    // Unbounded in height, yet finite, so that products with it stay finite.
    const double K = 0.9 * std::numeric_limits<double>::max();
    const double xs[4] = {c(0) - l, c(0) - l, c(0) + l, c(0) + l};
    const double ys[4] = {c(1) - l, c(1) + l, c(1) + l, c(1) - l};
    // Columns 0 to 3 are the lower corners and 4 to 7 the upper ones, in the same order around the
    // square.
    for (int i = 0; i < 8; ++i) {
        corners(0, i) = xs[i % 4];
        corners(1, i) = ys[i % 4];
        corners(2, i) = i < 4 ? c(2) - K : c(2) + K;
    }
    return corners;
}

cv::Mat_<double> ElementSpaceWarp::computeProcProjectionM()
{
    TicTocHelper timer(QStringLiteral("ElementSpaceWarp::computeProcProjectionM"));
    cv::Mat M = cv::Mat::eye(4, 4, CV_64F);
    cv::angles2Rotation(0.0, 0.0, getBoxRotation() + CV_PI, M);
    cv::Mat_<double> Md(M);
    // Only x and y move to the centre; z keeps its zero offset, so heights are not shifted.
    if (hasHandle(1)) {
        const cv::Mat_<double> c = viewHandle(1);
        Md(0, 3) = c(0);
        Md(1, 3) = c(1);
    }
    // Multiplying on the right flips the local y axis before rotation and shift, so local (1, 2,
    // 0) is treated as (1, -2, 0) and the direction of travel reverses.
    if (clockwise)
        Md = Md * cv::Mat_<double>(cv::Mat::diag((cv::Mat_<double>(4, 1) << 1, -1, 1, 1)));
    const cv::Mat_<double> inv = cv::invertMotion(Md);
    // Projection 1 returns a matrix for points already in view coordinates; otherwise the pose is
    // appended, so that it takes project coordinates.
    if (projection == 1)
        return inv;
    return cv::Mat_<double>(inv * pose());
}

cv::Mat_<double> ElementSpaceWarp::getForceProjectionM(int force)
{
    const bool known = force >= 0 && force < ktdefs::FORCE_PROJECTIONS.size();
    qDebug().noquote() << "SpaceWarp Force : " + (known
                                                      ? ktdefs::FORCE_PROJECTIONS.at(force)
                                                      : QStringLiteral("unknown (%1)").arg(force));
    const cv::Mat_<double> P = motionOf(projectM);
    if (force == 1) {
        cv::Mat_<double> M = cv::Mat_<double>::eye(4, 4);
        M(1, 3) = -P(2, 3);
        return M * P;
    }
    if (force == 2) {
        cv::Mat_<double> ref = (cv::Mat_<double>(4, 1) << 0, 0, 0, 1);
        // The reference is the midpoint of handles 2 and 3, else of the first two control points,
        // else the origin. Points (0, 0, 0) and (4, 2, 0) give (2, 1, 0), with w still 1.
        if (hasHandle(2) && hasHandle(3))
            ref = (homColumn(handles.value(2)) + homColumn(handles.value(3))) / 2.0;
        else if (hasHandle(FIRST_CONTROL_POINT) && hasHandle(FIRST_CONTROL_POINT + 1))
            ref = (homColumn(handles.value(FIRST_CONTROL_POINT)) +
                   homColumn(handles.value(FIRST_CONTROL_POINT + 1))) /
                  2.0;
        const cv::Mat_<double> o = P * ref;
        cv::Mat_<double> T = cv::Mat_<double>::eye(4, 4);
        T(0, 3) = -o(0);
        // The second row is shifted by the third coordinate of the mapped reference, as in mode 1
        // above, so a change to one mode's axes concerns the other as well.
        T(1, 3) = -o(2);
        return T * P;
    }
    // Other values, 0 included, force nothing and give the identity.
    return cv::Mat_<double>::eye(4, 4);
}
