/*
 * Edits and measures an outline stored as a list of 3D points. The 2D polygon is derived anew
 * through the owner's mapping whenever area, closure or crossing is asked for. That derivation
 * also removes repeated neighbours from the stored list, so even a query can shorten it.
 */
#include "elements/ElementAreaAdapter.h"

#include "matrix/matrixGeom.h"

#include <QLineF>

namespace {

bool samePoint3d(const cv::Mat &a, const cv::Mat &b)
{
    if (a.size() != b.size() || a.type() != b.type()) {
        return false;
    }
    return a.empty() || cv::countNonZero(a != b) == 0;
}

bool sameXyz(const cv::Mat &a, const cv::Mat &b)
{
    // Compares x, y and z only and ignores the fourth value. Matrices of another type or with
    // fewer rows are compared whole.
    if (a.rows < 3 || b.rows < 3 || a.type() != CV_64F || b.type() != CV_64F) {
        return samePoint3d(a, b);
    }
    return a.at<double>(0) == b.at<double>(0) && a.at<double>(1) == b.at<double>(1) &&
           a.at<double>(2) == b.at<double>(2);
}

} // namespace

void ElementAreaAdapter::addPoint(QPointF p)
{
    // The test looks at pendingPoint and not at p, so the caller sets the pending point to the
    // same place first.
    if (newSegmentIntersects()) {
        return;
    }
    pointList.append(map2dTo3d(p));
}

QPolygonF ElementAreaAdapter::getPolygon()
{
    if (pointList.size() >= 3) {
        // Runs from the back so that a removal does not shift the entries still to be compared. A,
        // B, B, C becomes A, B, C, while A, B, C, A keeps its closing point.
        for (int i = pointList.size() - 1; i >= 1; --i) {
            if (sameXyz(pointList.at(i), pointList.at(i - 1))) {
                pointList.removeAt(i);
            }
        }
    }
    QPolygonF polygon;
    polygon.reserve(pointList.size());
    for (const cv::Mat &p : qAsConst(pointList)) {
        polygon.append(map3dTo2d(p));
    }
    return polygon;
}

void ElementAreaAdapter::setPolygon(QPolygonF polygon)
{
    pointList.clear();
    for (const QPointF &p : qAsConst(polygon)) {
        pointList.append(map2dTo3d(p));
    }
}

bool ElementAreaAdapter::close3d()
{
    if (pointList.size() < 3) {
        return false;
    }
    if (samePoint3d(pointList.first(), pointList.last())) {
        return true;
    }
    // Cloned so that the closing point does not share its data with the first one.
    pointList.append(pointList.first().clone());
    return true;
}

double ElementAreaAdapter::getArea()
{
    if (pointList.size() <= 2) {
        return 0;
    }
    QPolygonF polygon = getPolygon();
    if (polygon.isEmpty()) {
        return 0;
    }
    polygon.append(polygon.first());
    return cv::polygonArea(polygon);
}

bool ElementAreaAdapter::isClosed()
{
    // The smallest closed outline is a triangle with its first point repeated, which makes four
    // points.
    if (pointList.size() <= 3) {
        return false;
    }
    const QPolygonF polygon = getPolygon();
    return polygon.size() > 3 && polygon.first() == polygon.last();
}

bool ElementAreaAdapter::newSegmentIntersects()
{
    if (pointList.size() < 3) {
        return false;
    }
    const QPolygonF polygon = getPolygon();
    if (polygon.size() < 3) {
        return false;
    }
    const QLineF pending(polygon.last(), pendingPoint);
    // The last edge is left out because the pending segment starts at its end and would always
    // touch it. With four points, the edges 0-1 and 1-2 are tested and 2-3 is not.
    for (int i = 0; i + 2 < polygon.size(); ++i) {
        QPointF hit;
        if (pending.intersects(QLineF(polygon.at(i), polygon.at(i + 1)), &hit) !=
            QLineF::BoundedIntersection) {
            continue;
        }
        // The limit below is a squared distance, so 0.0001 means within 0.01 of the first point.
        const QPointF d = hit - polygon.first();
        // Touching the first edge next to the first point closes the outline.
        if (i == 0 && QPointF::dotProduct(d, d) < 0.0001) {
            continue;
        }
        return true;
    }
    return false;
}
