#pragma once

#include "elements/Elements.h"

// Angle annotation: a vertex and the ends of two legs, in view coordinates.
class ElementAngle : public Element
{
public:
    ElementAngle();
    ~ElementAngle() override;

    virtual QPointF getOriginPoint() const { return originPoint; }
    virtual void setOriginPoint(QPointF value) { originPoint = value; }
    virtual QPointF getStartPoint() const { return startPoint; }
    virtual void setStartPoint(QPointF value) { startPoint = value; }
    virtual QPointF getEndPoint() const { return endPoint; }
    virtual void setEndPoint(QPointF value) { endPoint = value; }

    // From the end leg round to the start leg, in degrees within [0, 360].
    double getAngle() const;

    void print(bool verbose = false) override;
    void copyTo(std::shared_ptr<Element> target) override;
    QDomElement toDomElement(QDomDocument &doc, QString basePath) override;
    bool fromDomElement(QDomDocument &doc, QDomElement &element, QString basePath) override;

protected:
    QPointF originPoint;
    QPointF startPoint;
    QPointF endPoint;
};
