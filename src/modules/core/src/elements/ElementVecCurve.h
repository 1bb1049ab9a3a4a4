#pragma once

#include "elements/Elements.h"

#include <QPolygonF>

#include <memory>

class Curve;

// Vector drawing curve: its points are its children, in order; the curve
// object derives the shape from them.
class ElementVecCurve : public Element
{
public:
    ElementVecCurve();
    ~ElementVecCurve() override;

    virtual QString getLayerName() const { return layerName; }
    virtual void setLayerName(QString value) { layerName = value; }

    // (x, y) of the point children in child order.
    QPolygonF getPolygon() const;
    // The curve's control points become the point positions; then its
    // geometry is derived from them.
    void updateControlPoints();

    // After the type id: curve type, layer name, the point children and the
    // curve's control points. A curve without a curve object goes as type -1
    // without control points.
    qint64 toDataStream(QDataStream &stream) override;
    qint64 fromDataStream(QDataStream &stream) override;
    void print(bool verbose = false) override;
    // Layer name and a clone of the curve object; the points stay behind.
    void copyTo(std::shared_ptr<Element> target) override;

    // Reached directly by the owner of the element; may be empty when the
    // configured curve type is "none" or unknown.
    std::shared_ptr<Curve> curve;

protected:
    QString layerName;
};
