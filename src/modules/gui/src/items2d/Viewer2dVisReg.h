#pragma once

// The scene items of registration: the features found on a scan and the
// axes or displacement field of an alignment.

#include "items2d/Viewer2dVisBase.h"

#include <QList>
#include <QPointF>

#include <opencv2/core/mat.hpp>

#include <memory>

class ElementText;
class ElementTransform;

// A feature found in a scan: drawn where it lies in the panorama, with its
// name in the colour of its kind; highlighted while selected.
class QGFeatureItem : public QGBaseItem
{
    Q_OBJECT

public:
    QGFeatureItem(QGraphicsItem *parent, int type, int labelEntry);
    ~QGFeatureItem() override;

    QGTextItem *getLabelItem() const { return labelItem; }
    std::shared_ptr<ElementText> getLabelText() const { return labelText; }

protected:
    // Mirrors the label in both directions on a scan that is not upright.
    void orientLabel(const std::shared_ptr<Element> &feature);
    // Takes the rectangle when it differs and puts the label at its centre.
    void takeRect(const QRectF &rect);
    void showLabel(bool visible);
    // Paints what the base item paints; false, with a note naming the
    // caller, while there is no element or palette to draw with.
    bool beginPaint(QPainter *painter, const QStyleOptionGraphicsItem *option, QWidget *widget,
                    const char *who);

    QGTextItem *labelItem = nullptr;
    std::shared_ptr<ElementText> labelText;
};

// A sphere: a circle with a cross and its name and diameter.
class QGSphereRectItem : public QGFeatureItem
{
    Q_OBJECT

public:
    explicit QGSphereRectItem(QGraphicsItem *parent = nullptr);
    ~QGSphereRectItem() override;

    void notify(std::shared_ptr<Element> elem) override;
    void paint(QPainter *painter, const QStyleOptionGraphicsItem *option, QWidget *widget) override;
};

// A checkerboard target: its rectangle with a cross through it.
class QGTargetRectItem : public QGFeatureItem
{
    Q_OBJECT

public:
    explicit QGTargetRectItem(QGraphicsItem *parent = nullptr);
    ~QGTargetRectItem() override;

    void notify(std::shared_ptr<Element> elem) override;
    void paint(QPainter *painter, const QStyleOptionGraphicsItem *option, QWidget *widget) override;
};

// A point feature: a small cross of constant screen size.
class QGPointRectItem : public QGFeatureItem
{
    Q_OBJECT

public:
    explicit QGPointRectItem(QGraphicsItem *parent = nullptr);
    ~QGPointRectItem() override;

    void notify(std::shared_ptr<Element> elem) override;
    void paint(QPainter *painter, const QStyleOptionGraphicsItem *option, QWidget *widget) override;
};

// A transformation: in a section's view its axes with arrows and labels;
// for an elastic transformation the grid nodes, their displaced positions and
// the correspondences the field is built from.
class QGAlignItem : public QGBaseItem
{
    Q_OBJECT

public:
    explicit QGAlignItem(QGraphicsItem *parent = nullptr);
    ~QGAlignItem() override;

    void notify(std::shared_ptr<Element> elem) override;
    virtual void notifyScan(std::shared_ptr<Element> elem);
    void paint(QPainter *painter, const QStyleOptionGraphicsItem *option, QWidget *widget) override;

    QGMarkerItem *getOriginMarker() const { return originMarker; }
    QGMarkerItem *getAxisMarker(int i) const { return axisMarkers[i]; }
    QGTextItem *getAxisLabel(int i) const { return axisLabels[i]; }
    QPointF getAxisVector(int i) const { return axisVectors[i]; }
    const QList<cv::Mat> &getFirstPoints() const { return firstPoints; }
    const QList<cv::Mat> &getSecondPoints() const { return secondPoints; }
    cv::Mat getGridNodes() const { return gridNodes; }
    cv::Mat getWarpedNodes() const { return warpedNodes; }

private:
    void notifyElastic(ElementTransform &transform);
    void notifyAxes(ElementTransform &transform);

    QGMarkerItem *originMarker = nullptr;
    QGMarkerItem *axisMarkers[3] = {};
    QGTextItem *axisLabels[3] = {};
    std::shared_ptr<ElementText> labelTexts[3];
    QPointF axisVectors[3];
    QList<cv::Mat> firstPoints;
    QList<cv::Mat> secondPoints;
    cv::Mat gridNodes;
    cv::Mat warpedNodes;
};
