#pragma once

#include <QColor>
#include <QList>
#include <QPointF>

#include <opencv2/core.hpp>

// Polygon mix-in of the elements with an outline: the outline as 4x1 points,
// the pending point of an outline being drawn and the fill colour. The owner
// supplies the mapping between its 2D plane and the stored points.
class ElementAreaAdapter
{
public:
    ElementAreaAdapter() = default;
    virtual ~ElementAreaAdapter() = default;

    virtual cv::Mat map2dTo3d(QPointF p) = 0;
    virtual QPointF map3dTo2d(cv::Mat point) = 0;
    // A copy of the list whose matrices share their data with the stored ones.
    virtual QList<cv::Mat> getPointList() const { return pointList; }
    virtual void setPointList(QList<cv::Mat> points) { pointList = points; }
    virtual QPointF getPendingPoint() const { return pendingPoint; }
    virtual void setPendingPoint(QPointF p) { pendingPoint = p; }
    virtual QColor getColor() const { return color; }
    virtual void setColor(QColor c) { color = c; }

protected:
    QList<cv::Mat> pointList;
    QPointF pendingPoint;
    QColor color{0, 255, 0, 64};
};
