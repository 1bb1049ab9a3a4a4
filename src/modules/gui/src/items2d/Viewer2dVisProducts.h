#pragma once

// The scene items of meshes, volumes and photo matches.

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
