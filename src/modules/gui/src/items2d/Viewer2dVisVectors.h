#pragma once

// The scene items of vectorizer areas and vector lines, curves and points.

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
