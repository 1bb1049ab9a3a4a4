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

// The other families, for the places that make items of every kind.
#include "items2d/Viewer2dVisProducts.h"
#include "items2d/Viewer2dVisSections.h"
#include "items2d/Viewer2dVisVectors.h"
