#pragma once

// The scene items of section and layout boxes, cloud exports and unfolded
// (cylindrical, polygonal and curve) sections.

#include "items2d/Viewer2dVisBase.h"

#include <QColor>
#include <QLineF>
#include <QList>
#include <QMutex>
#include <QPointF>
#include <QPointer>
#include <QPolygonF>
#include <QRect>
#include <QRgb>
#include <QVector>

#include <memory>

class ElementPhotoMatch;
class ElementText;
class PyramideImageRunnable;

class Curve;
class ElementBaseSection;
class ElementSpaceWarp;

// The box of a section or layout in the current view: the rectangle, the
// dash-dot cut line, handles on the box faces and the name. A section seen
// from another projection shows only its extent, and only while selected.
class QGBaseSectionItem : public QGBaseItem
{
    Q_OBJECT

public:
    explicit QGBaseSectionItem(QGraphicsItem *parent = nullptr);
    ~QGBaseSectionItem() override;

    void notify(std::shared_ptr<Element> elem) override;
    void paint(QPainter *painter, const QStyleOptionGraphicsItem *option, QWidget *widget) override;

    QGMarkerItem *getHandleMarker(int i) const { return handleMarkers[i]; }
    QGTextItem *getLabelItem() const { return labelItem; }
    std::shared_ptr<ElementText> getLabelText() const { return labelText; }
    QPointF getRightPoint() const { return rightPoint; }
    QPointF getLeftPoint() const { return leftPoint; }
    QPointF getTopPoint() const { return topPoint; }
    QPointF getBottomPoint() const { return bottomPoint; }

private:
    double notifyHorizontal(ElementBaseSection &section, const cv::Mat &V, int vp);
    double notifyVertical(ElementBaseSection &section, const cv::Mat &V, int vp);
    void placeMarker(int i, QPointF pos, double angle, bool shown);
    // The box seen edge-on: centre, height and width handles around it.
    void placeEdgeOnHandles(const ElementBaseSection &section, double up, double down,
                            double halfWidth);
    QRectF extent() const;

    QGMarkerItem *handleMarkers[8] = {};
    QGTextItem *labelItem = nullptr;
    std::shared_ptr<ElementText> labelText;
    QPointF rightPoint;
    QPointF leftPoint;
    QPointF topPoint;
    QPointF bottomPoint;
};

// The footprint of a cloud export where it was drawn, with a handle per
// vertex; in other views the box from the side, over its height range.
class QGCloudExportItem : public QGBaseItem
{
    Q_OBJECT

public:
    explicit QGCloudExportItem(QGraphicsItem *parent = nullptr);
    ~QGCloudExportItem() override;

    void notify(std::shared_ptr<Element> elem) override;
    void paint(QPainter *painter, const QStyleOptionGraphicsItem *option, QWidget *widget) override;

    QGMarkerItem *getUpperMarker() const { return upperMarker; }
    QGMarkerItem *getLowerMarker() const { return lowerMarker; }
    QGMarkerItem *getCenterMarker() const { return centerMarker; }
    const QList<QGMarkerItem *> &getVertexMarkers() const { return vertexMarkers; }

private:
    bool inOwnProjection() const;
    void notifyOwnProjection(std::shared_ptr<Element> elem);
    void notifyOtherProjection(std::shared_ptr<Element> elem);
    void paintOwnProjection(QPainter *painter);
    void paintOtherProjection(QPainter *painter);

    QGMarkerItem *upperMarker = nullptr;
    QGMarkerItem *lowerMarker = nullptr;
    QGMarkerItem *centerMarker = nullptr;
    QList<QGMarkerItem *> vertexMarkers;
};

// The painter path of a curve: a polygon as drawn, a cubic poly-Bezier by its
// complete segments; empty for any other curve.
QPainterPath pathFromCurve(std::shared_ptr<Curve> curve);

// An unfolded section around an ellipse: in its own projection the ring of
// its band, the ellipse and the handles; in other views an upright rectangle
// over its height range. The polygonal and curve sections reuse the frame.
class QGCylidricalSectionItem : public QGBaseItem
{
    Q_OBJECT

public:
    explicit QGCylidricalSectionItem(QGraphicsItem *parent = nullptr);
    ~QGCylidricalSectionItem() override;

    void notify(std::shared_ptr<Element> elem) override;
    void paint(QPainter *painter, const QStyleOptionGraphicsItem *option, QWidget *widget) override;

    const QList<QGMarkerItem *> &getControlPointMarkers() const { return controlPointMarkers; }
    QGMarkerItem *getCenterMarker() const { return centerMarker; }
    QGMarkerItem *getDirectionMarker() const { return directionMarker; }
    QGMarkerItem *getHandle200Marker() const { return handle200Marker; }
    QGMarkerItem *getUpperMarker() const { return upperMarker; }
    QGMarkerItem *getLowerMarker() const { return lowerMarker; }
    QGMarkerItem *getBoundNeMarker() const { return boundNeMarker; }
    QGMarkerItem *getBoundPoMarker() const { return boundPoMarker; }
    QPolygonF getControlPolygon() const { return controlPolygon; }
    QPolygonF getBandPolygon() const { return bandPolygon; }

protected:
    bool inOwnProjection() const;
    void updateControlPointMarkers(const std::shared_ptr<ElementSpaceWarp> &warp);
    // Places a member marker as a child with the item's palette and scale.
    void placeMarker(QGMarkerItem *marker, QPointF pos, double angle, bool shown);
    // The fill of the band: selected, processed or plain.
    QColor bandFill(const ElementSpaceWarp &warp) const;

    virtual void notifyOwnProjection(const std::shared_ptr<ElementSpaceWarp> &warp);
    virtual void notifyOtherProjection(const std::shared_ptr<ElementSpaceWarp> &warp);
    virtual void paintOwnProjection(QPainter *painter, const ElementSpaceWarp &warp);
    virtual void paintOtherProjection(QPainter *painter, const ElementSpaceWarp &warp);

    QList<QGMarkerItem *> controlPointMarkers;
    QGMarkerItem *centerMarker = nullptr;
    QGMarkerItem *directionMarker = nullptr;
    QGMarkerItem *handle200Marker = nullptr;
    QGMarkerItem *upperMarker = nullptr;
    QGMarkerItem *lowerMarker = nullptr;
    QGMarkerItem *boundNeMarker = nullptr;
    QGMarkerItem *boundPoMarker = nullptr;
    QPolygonF controlPolygon;
    QPolygonF bandPolygon;
};

// An unfolded section along a polyline: the band around it, the dash-dot
// polyline and a direction handle on the first segment.
class QGPolySectionItem : public QGCylidricalSectionItem
{
    Q_OBJECT

public:
    explicit QGPolySectionItem(QGraphicsItem *parent = nullptr);
    ~QGPolySectionItem() override;

protected:
    void notifyOwnProjection(const std::shared_ptr<ElementSpaceWarp> &warp) override;
    void notifyOtherProjection(const std::shared_ptr<ElementSpaceWarp> &warp) override;
    void paintOwnProjection(QPainter *painter, const ElementSpaceWarp &warp) override;
    void paintOtherProjection(QPainter *painter, const ElementSpaceWarp &warp) override;
};

// An unfolded section along a poly-Bezier curve and the band between its
// two offset curves.
class QGCurveSectionItem : public QGPolySectionItem
{
    Q_OBJECT

public:
    explicit QGCurveSectionItem(QGraphicsItem *parent = nullptr);
    ~QGCurveSectionItem() override;

    QPainterPath getCurvePath() const { return curvePath; }
    QPainterPath getBandPath() const { return bandPath; }

protected:
    void notifyOwnProjection(const std::shared_ptr<ElementSpaceWarp> &warp) override;
    void paintOwnProjection(QPainter *painter, const ElementSpaceWarp &warp) override;

private:
    QPainterPath curvePath;
    QPainterPath bandPath;
};
