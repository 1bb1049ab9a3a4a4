#pragma once

#include "elements/Elements.h"

#include <QLineF>

class ElementVecPoint;

// Vector drawing line: its two points (start, end) are its children; its
// layer is the CAD layer it is exported to.
class ElementVecLine : public Element
{
public:
    ElementVecLine();
    ~ElementVecLine() override = default;

    virtual QString getLayerName() const { return layerName; }
    virtual void setLayerName(QString value) { layerName = value; }

    // Child 0 and child 1 when they are vector points, else empty.
    std::shared_ptr<ElementVecPoint> getStartPoint() const;
    std::shared_ptr<ElementVecPoint> getEndPoint() const;
    QLineF get2dQLine() const;
    // 3D length between the two positions.
    double getLength() const;
    // Direction in the plane, radians.
    double getAngle() const;
    // Move the point objects themselves: lines sharing them move along.
    void setStartPoint2d(QPointF p);
    void setEndPoint2d(QPointF p);

    void print(bool verbose = false) override;
    // Gives the target two new points of its own at this line's ends.
    void copyTo(std::shared_ptr<Element> target) override;

    // After the type id: the layer name, the number of point children and
    // each point in its own binary form.
    qint64 toDataStream(QDataStream &stream) override;
    // Reads the points as new children, appended after any it has.
    qint64 fromDataStream(QDataStream &stream) override;

protected:
    QString layerName;
};
