#pragma once

#include "elements/Elements.h"

// Vector drawing line: its two points (start, end) are its children; its
// layer is the CAD layer it is exported to.
class ElementVecLine : public Element
{
public:
    ElementVecLine();
    ~ElementVecLine() override = default;

    virtual QString getLayerName() const { return layerName; }
    virtual void setLayerName(QString value) { layerName = value; }

    // After the type id: the layer name, the number of point children and
    // each point in its own binary form.
    qint64 toDataStream(QDataStream &stream) override;
    // Reads the points as new children, appended after any it has.
    qint64 fromDataStream(QDataStream &stream) override;

private:
    QString layerName;
};
