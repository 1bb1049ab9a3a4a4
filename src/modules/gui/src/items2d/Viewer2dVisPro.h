#pragma once

// The scene items of measurements, annotations, scan positions, layout tiles
// and the rectangles of products and of the selection.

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

// A distance: the line between its projected points, end markers and a label
// with the 3D length in the project's unit.
class QGDistItem : public QGBaseItem
{
    Q_OBJECT

public:
    explicit QGDistItem(QGraphicsItem *parent = nullptr);
    ~QGDistItem() override;

    void notify(std::shared_ptr<Element> elem) override;
    void paint(QPainter *painter, const QStyleOptionGraphicsItem *option, QWidget *widget) override;

    QGTextItem *getLabelItem() const { return labelItem; }
    std::shared_ptr<ElementText> getLabelText() const { return labelText; }
    QGMarkerItem *getStartMarker() const { return startMarker; }
    QGMarkerItem *getEndMarker() const { return endMarker; }

private:
    QPointF startPoint2d;
    QPointF endPoint2d;
    QGTextItem *labelItem = nullptr;
    std::shared_ptr<ElementText> labelText;
    QGMarkerItem *startMarker = nullptr;
    QGMarkerItem *endMarker = nullptr;
};

// An angle: two legs from the origin, the pie between them and a label with
// the angle in degrees on the bisector.
class QGAngleItem : public QGBaseItem
{
    Q_OBJECT

public:
    explicit QGAngleItem(QGraphicsItem *parent = nullptr);
    ~QGAngleItem() override;

    void notify(std::shared_ptr<Element> elem) override;
    void paint(QPainter *painter, const QStyleOptionGraphicsItem *option, QWidget *widget) override;

    QGTextItem *getLabelItem() const { return labelItem; }
    std::shared_ptr<ElementText> getLabelText() const { return labelText; }

private:
    QGTextItem *labelItem = nullptr;
    std::shared_ptr<ElementText> labelText;
    QGMarkerItem *originMarker = nullptr;
    QGMarkerItem *startMarker = nullptr;
    QGMarkerItem *endMarker = nullptr;
};

// A polygon annotation or plane feature: the filled polygon, vertex markers
// while selected, the polygon being drawn with its rubber band, and a label
// with the enclosed area.
class QGAreaItem : public QGBaseItem
{
    Q_OBJECT

public:
    explicit QGAreaItem(QGraphicsItem *parent = nullptr);
    ~QGAreaItem() override;

    void notify(std::shared_ptr<Element> elem) override;
    void paint(QPainter *painter, const QStyleOptionGraphicsItem *option, QWidget *widget) override;

    QGTextItem *getLabelItem() const { return labelItem; }
    std::shared_ptr<ElementText> getLabelText() const { return labelText; }
    const QList<QGMarkerItem *> &getVertexMarkers() const { return vertexMarkers; }

private:
    QGTextItem *labelItem = nullptr;
    std::shared_ptr<ElementText> labelText;
    QList<QGMarkerItem *> vertexMarkers;
};

// A numbered height point, drawn in pixels: a circle whose inner mark tells
// the interpolation, and a label with name, number and coordinates.
class QGHeightPointItem : public QGBaseItem
{
    Q_OBJECT

public:
    explicit QGHeightPointItem(QGraphicsItem *parent = nullptr);
    ~QGHeightPointItem() override;

    void notify(std::shared_ptr<Element> elem) override;
    void paint(QPainter *painter, const QStyleOptionGraphicsItem *option, QWidget *widget) override;

    QGTextItem *getLabelItem() const { return labelItem; }
    std::shared_ptr<ElementText> getLabelText() const { return labelText; }

private:
    QGTextItem *labelItem = nullptr;
    std::shared_ptr<ElementText> labelText;
    int interpolation = 0;
};

// Where a scan stands: a marker by registration status, the name, and in a
// top view the field of view of its open panorama and, while selected, its
// axes. In the panorama state it sits at the scan's pixel in another scan's
// panorama.
class QGScanItem : public QGBaseItem
{
    Q_OBJECT

public:
    explicit QGScanItem(QGraphicsItem *parent = nullptr);
    ~QGScanItem() override;

    virtual int getDisplayState();
    virtual void setDisplayState(int state);

    void notify(std::shared_ptr<Element> elem) override;
    void paint(QPainter *painter, const QStyleOptionGraphicsItem *option, QWidget *widget) override;

    QGMarkerItem *getPositionMarker() const { return positionMarker; }
    QGTextItem *getLabelItem() const { return labelItem; }

private:
    int displayState = 0;
    QGMarkerItem *positionMarker = nullptr;
    QGTextItem *labelItem = nullptr;
    std::shared_ptr<ElementText> labelText;
};

// One image tile of a layout or panorama, drawn from the pyramid level that
// the zoom asks for, grey while that level is not ready.
class QGTileItem : public QGBaseItem
{
    Q_OBJECT

public:
    explicit QGTileItem(QGraphicsItem *parent = nullptr);
    ~QGTileItem() override;

    void notify(std::shared_ptr<Element> elem) override;
    void paint(QPainter *painter, const QStyleOptionGraphicsItem *option, QWidget *widget) override;

    // The level paint uses at a view resolution: about one image pixel per
    // screen pixel or more, at most four halvings; -1 when nothing can be
    // drawn.
    int levelFor(double vres) const;
    std::shared_ptr<PyramideImageRunnable> getPyramid() const { return pyramid; }

public slots:
    void stopPyramide();
    void pyrcomputed();

private:
    std::shared_ptr<PyramideImageRunnable> pyramid;
    QGTextItem *labelItem = nullptr;
    std::shared_ptr<ElementText> labelText;
};

// The polygon of a merged-image product, coloured by processing state.
class QGMergerItem : public QGBaseItem
{
    Q_OBJECT

public:
    explicit QGMergerItem(QGraphicsItem *parent = nullptr);
    ~QGMergerItem() override;

    void notify(std::shared_ptr<Element> elem) override;
    void paint(QPainter *painter, const QStyleOptionGraphicsItem *option, QWidget *widget) override;

    const QList<QGMarkerItem *> &getVertexMarkers() const { return vertexMarkers; }

private:
    QList<QGMarkerItem *> vertexMarkers;
};

// The rectangle of a web export with its four corner handles.
class QGWebItem : public QGBaseItem
{
    Q_OBJECT

public:
    explicit QGWebItem(QGraphicsItem *parent = nullptr);
    ~QGWebItem() override;

    void notify(std::shared_ptr<Element> elem) override;
    void paint(QPainter *painter, const QStyleOptionGraphicsItem *option, QWidget *widget) override;

    QGMarkerItem *getCornerMarker(int i) const { return cornerMarkers[i]; }

private:
    QGMarkerItem *cornerMarkers[4] = {};
};

// The rubber-band selection rectangle.
class QGSelectItem : public QGBaseItem
{
    Q_OBJECT

public:
    explicit QGSelectItem(QGraphicsItem *parent = nullptr);
    ~QGSelectItem() override;

    void notify(std::shared_ptr<Element> elem) override;
    void paint(QPainter *painter, const QStyleOptionGraphicsItem *option, QWidget *widget) override;
};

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

class Mesh;

// A mesh area: the polygon while it is drawn, and once meshed the triangle
// edges, with the vertices when zoomed in closely.
class QGMeshItem : public QGBaseItem
{
    Q_OBJECT

public:
    explicit QGMeshItem(QGraphicsItem *parent = nullptr);
    ~QGMeshItem() override;

    void notify(std::shared_ptr<Element> elem) override;
    void paint(QPainter *painter, const QStyleOptionGraphicsItem *option, QWidget *widget) override;

    const QList<QGMarkerItem *> &getVertexMarkers() const { return vertexMarkers; }
    const QVector<QPointF> &getEdgePoints() const { return edgePoints; }
    QPolygonF getVertexPoints() const { return vertexPoints; }
    QPolygonF getOutlinePolygon() const { return outlinePolygon; }

protected:
    // The drawn polygon with the pending point, closed while still open.
    void updateOutline(const std::shared_ptr<Element> &elem);
    void updateVertexMarkers();
    void buildMeshLines();
    // The polygon being drawn and its rubber band.
    void paintOpenPolygon(QPainter *painter);

    std::shared_ptr<Mesh> meshCache;
    QList<QGMarkerItem *> vertexMarkers;
    QPolygonF outlinePolygon;
    QVector<QPointF> edgePoints;
    QPolygonF vertexPoints;
};

// A volume area with a label carrying the computed volume once processed.
class QGVolumeItem : public QGMeshItem
{
    Q_OBJECT

public:
    explicit QGVolumeItem(QGraphicsItem *parent = nullptr);
    ~QGVolumeItem() override;

    void notify(std::shared_ptr<Element> elem) override;
    void paint(QPainter *painter, const QStyleOptionGraphicsItem *option, QWidget *widget) override;

    QGTextItem *getLabelItem() const { return labelItem; }
    std::shared_ptr<ElementText> getLabelText() const { return labelText; }

private:
    QGTextItem *labelItem = nullptr;
    std::shared_ptr<ElementText> labelText;
};

// A photo laid over a section through its homography, translucent, drawn
// from a coarser pyramid level when zoomed out, with a centre and four
// corner handles beside it (not distorted by the homography).
class QGPhotoMatchItem : public QGBaseItem
{
    Q_OBJECT

public:
    explicit QGPhotoMatchItem(QGraphicsItem *parent = nullptr);
    ~QGPhotoMatchItem() override;

    void notify(std::shared_ptr<Element> elem) override;
    void paint(QPainter *painter, const QStyleOptionGraphicsItem *option, QWidget *widget) override;

    // The pyramid level paint uses at a view resolution.
    int levelFor(double vres) const;

    // Scene units per image pixel; set before the first notify to keep it.
    double baseResolution = 0;

    QRect getImageRect() const { return imageRect; }
    QGMarkerItem *getCenterMarker() const { return centerMarker; }
    QGMarkerItem *getCornerMarker(int i) const { return cornerMarkers[i]; }
    std::shared_ptr<PyramideImageRunnable> getPyramid() const { return pyramid; }

public slots:
    void pyrcomputed();

private:
    // The centre and corner handles beside the photo, at T of the corners.
    void placeHandles(ElementPhotoMatch &photo, const QTransform &T);

    QMutex paintMutex;
    QRect imageRect{0, 0, 100, 100};
    // Guarded: beside the photo in the scene they may go before it when the
    // scene is cleared.
    QPointer<QGMarkerItem> centerMarker;
    QPointer<QGMarkerItem> cornerMarkers[4];
    std::shared_ptr<PyramideImageRunnable> pyramid;
    // The draw image the pyramid was built from.
    std::shared_ptr<QImage> pyramidSource;
};

// The working rectangle of a vectorizer with its handles at the lower left
// and upper right corners.
class QGVectorizerAreaItem : public QGBaseItem
{
    Q_OBJECT

public:
    QGVectorizerAreaItem(QGraphicsItem *parent, int type);
    ~QGVectorizerAreaItem() override;

    void notify(std::shared_ptr<Element> elem) override;

    QGMarkerItem *getCornerMarker(int i) const { return cornerMarkers[i]; }

protected:
    QRectF area() const;

    QGMarkerItem *cornerMarkers[4] = {};
};

// The working rectangle of the automatic line vectorizer with its points.
class QGAutoVectorizerItem : public QGVectorizerAreaItem
{
    Q_OBJECT

public:
    explicit QGAutoVectorizerItem(QGraphicsItem *parent = nullptr);
    ~QGAutoVectorizerItem() override;

    void paint(QPainter *painter, const QStyleOptionGraphicsItem *option, QWidget *widget) override;
};

// The working rectangle of the contour vectorizer.
class QGContourItem : public QGVectorizerAreaItem
{
    Q_OBJECT

public:
    explicit QGContourItem(QGraphicsItem *parent = nullptr);
    ~QGContourItem() override;

    void paint(QPainter *painter, const QStyleOptionGraphicsItem *option, QWidget *widget) override;
};

// A vectorized line in its layer's colour; grey and dotted once its group is
// processed. The ends are left free for the end points' items.
class QGVecLineItem : public QGBaseItem
{
    Q_OBJECT

public:
    explicit QGVecLineItem(QGraphicsItem *parent = nullptr);
    ~QGVecLineItem() override;

    void notify(std::shared_ptr<Element> elem) override;
    void paint(QPainter *painter, const QStyleOptionGraphicsItem *option, QWidget *widget) override;

    QLineF getLocalLine() const { return localLine; }
    QColor getLineColor() const { return lineColor; }

private:
    QLineF localLine;
    double lineWidth = 3;
    QColor lineColor;
};

// A vectorized curve, picked within a band around its polygon.
class QGVecCurveItem : public QGBaseItem
{
    Q_OBJECT

public:
    explicit QGVecCurveItem(QGraphicsItem *parent = nullptr);
    ~QGVecCurveItem() override;

    void notify(std::shared_ptr<Element> elem) override;
    void paint(QPainter *painter, const QStyleOptionGraphicsItem *option, QWidget *widget) override;

    QPainterPath getCurvePath() const { return curvePath; }

private:
    QPainterPath curvePath;
    double lineWidth = 3;
};

// A vector point: a light circle, or a dark square where lines meet.
class QGVecPointItem : public QGBaseItem
{
    Q_OBJECT

public:
    explicit QGVecPointItem(QGraphicsItem *parent = nullptr);
    ~QGVecPointItem() override;

    void notify(std::shared_ptr<Element> elem) override;
    void paint(QPainter *painter, const QStyleOptionGraphicsItem *option, QWidget *widget) override;

private:
    QPointF lastPosition;
};

// The dotted cross of a line or point search, hidden while nothing is found.
class QGVecPointFindItem : public QGBaseItem
{
    Q_OBJECT

public:
    explicit QGVecPointFindItem(QGraphicsItem *parent = nullptr);
    ~QGVecPointFindItem() override;

    void notify(std::shared_ptr<Element> elem) override;
    void paint(QPainter *painter, const QStyleOptionGraphicsItem *option, QWidget *widget) override;
};
