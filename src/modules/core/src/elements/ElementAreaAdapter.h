#pragma once

#include <QColor>
#include <QList>
#include <QPointF>
#include <QPolygonF>

#include <opencv2/core.hpp>

// Polygon mix-in of the elements with an outline: the outline as 4x1 points,
// the pending point of an outline being drawn and the fill colour. The owner
// supplies the mapping between its 2D plane and the stored points; the 2D
// polygon is never stored, it is derived through that mapping on demand.
class ElementAreaAdapter
{
public:
    ElementAreaAdapter() = default;
    virtual ~ElementAreaAdapter() = default;

    virtual cv::Mat map2dTo3d(QPointF p) = 0;
    virtual QPointF map3dTo2d(cv::Mat point) = 0;
    // Appends the point unless the pending segment crosses the outline.
    virtual void addPoint(QPointF p);
    // Collapses consecutive duplicates of the stored outline first (only with
    // three or more points), then maps every point.
    virtual QPolygonF getPolygon();
    virtual void setPolygon(QPolygonF polygon);
    // A copy of the list whose matrices share their data with the stored ones.
    virtual QList<cv::Mat> getPointList() const { return pointList; }
    virtual void setPointList(QList<cv::Mat> points) { pointList = points; }
    virtual QPointF getPendingPoint() const { return pendingPoint; }
    virtual void setPendingPoint(QPointF p) { pendingPoint = p; }
    virtual QColor getColor() const { return color; }
    virtual void setColor(QColor c) { color = c; }

    // Appends a copy of the first point unless the outline already ends on
    // it; false with fewer than three points.
    bool close3d();
    // Shoelace area of the outline including its closing edge.
    double getArea();
    // More than three points and the last equals the first.
    bool isClosed();
    // Whether the segment from the last point to the pending point crosses an
    // edge of the outline (a touch close to the first point closes it instead).
    bool newSegmentIntersects();

protected:
    QList<cv::Mat> pointList;
    QPointF pendingPoint;
    QColor color{0, 255, 0, 64};
};
