#pragma once

#include "elements/Elements.h"

#include <memory>

class Curve;

// Vector drawing curve: its points are its children, its shape the curve
// object of the kind the vectorizer settings name; its layer is the CAD
// layer it is exported to.
class ElementVecCurve : public Element
{
public:
    ElementVecCurve();
    ~ElementVecCurve() override;

    virtual QString getLayerName() const { return layerName; }
    virtual void setLayerName(QString value) { layerName = value; }

    // After the type id: the curve type (-1 for a curve without a curve
    // object), the layer name, the point children with their number, and
    // the control points (number, then each matrix).
    qint64 toDataStream(QDataStream &stream) override;
    // Makes the curve object from the type read; the points are appended
    // as new children after any it has.
    qint64 fromDataStream(QDataStream &stream) override;

    // Reached directly by the owner of the element; empty when the settings
    // named no curve kind.
    std::shared_ptr<Curve> curve;

private:
    QString layerName;
};
