/*
 * Holds the input of a contour-line job as plain values: an area, an elevation layer, an offset, a
 * step and a Peucker distance. The accessors neither check nor convert, so whoever sets a value
 * answers for its range.
 */
#pragma once

#include "elements/Elements.h"

#include <QRectF>

// Parameters of a contour-line run over an area of an elevation layer.
class ElementContourVectorizer : public Element, public ElementProcessable
{
public:
    ElementContourVectorizer();
    ~ElementContourVectorizer() override;

    virtual QRectF getSelectedArea() const { return selectedArea; }
    virtual void setSelectedArea(QRectF value) { selectedArea = value; }
    virtual quint64 getLayerType() const { return layerType; }
    virtual void setLayerType(quint64 value) { layerType = value; }
    virtual double getContourOffset() const { return contourOffset; }
    virtual void setContourOffset(double value) { contourOffset = value; }
    virtual double getContourStep() const { return contourStep; }
    virtual void setContourStep(double value) { contourStep = value; }
    virtual double getPeuckerDist() const { return peuckerDist; }
    virtual void setPeuckerDist(double value) { peuckerDist = value; }

    void print(bool verbose = false) override;

protected:
    // A null rectangle until an area is set.
    QRectF selectedArea;
    // The elevation layer.
    quint64 layerType = 256;
    double contourOffset = 0;
    // The constructor replaces this and peuckerDist with configured values, so these initialisers
    // do not survive construction.
    double contourStep = 5;
    double peuckerDist = 0.02;
};
