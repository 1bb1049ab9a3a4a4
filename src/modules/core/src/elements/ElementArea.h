#pragma once

#include "elements/ElementAreaAdapter.h"
#include "elements/Elements.h"

// Area annotation: a closed outline in project coordinates, drawn in the x-y
// plane of the element's pose and labelled with its area. The base of the
// merger, mesh, volume and cloud-export elements.
class ElementArea : public Element, public ElementAreaAdapter
{
public:
    ElementArea();
    ~ElementArea() override;

    void print(bool verbose = false) override;
    void copyTo(std::shared_ptr<Element> target) override;
    QDomElement toDomElement(QDomDocument &doc, QString basePath) override;
    bool fromDomElement(QDomDocument &doc, QDomElement &element, QString basePath) override;
    bool applyTransform(cv::Mat M) override;

    // Through the pose: its x-y plane is the plane of the outline. Without a
    // pose the plane is the project's x-y plane.
    cv::Mat map2dTo3d(QPointF p) override;
    QPointF map3dTo2d(cv::Mat point) override;

protected:
    // The Point2d children of parent, in document order (all descendants when
    // deep is set); unreadable coordinates read as 0.
    static QPolygonF readPoint2dList(const QDomElement &parent, bool deep);
    static QDomElement point2dElement(QDomDocument &doc, QPointF p);
    // Position of an exact name in the force-projection list, -1 when absent.
    static int forceProjectionIndex(QString name);
    static QString forceProjectionName(int index);
};
