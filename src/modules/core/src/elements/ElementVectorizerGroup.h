#pragma once

#include "elements/Elements.h"

#include <QMap>
#include <QRectF>
#include <QVariant>

#include <memory>

class ElementVecPoint;

// A vector drawing: lines and curves as children, each owning its points
// (corner points shared between lines), the colour of every layer and the
// export settings of the drawing.
class ElementVectorizerGroup : public Element, public ElementProcessable
{
public:
    ElementVectorizerGroup();
    ~ElementVectorizerGroup() override;

    virtual QRectF getSelectedArea() const { return selectedArea; }
    virtual void setSelectedArea(QRectF value) { selectedArea = value; }
    virtual double getParameter() const { return parameter; }
    virtual void setParameter(double value) { parameter = value; }
    virtual QString getLayoutFile() const { return layoutFile; }
    virtual void setLayoutFile(QString value) { layoutFile = value; }
    virtual QString getCurrentLayer() const { return currentLayer; }
    virtual void setCurrentLayer(QString value) { currentLayer = value; }

    // Lines and curves are put on the current layer.
    void addChild(std::shared_ptr<Element> child) override;
    QDomElement toDomElement(QDomDocument &doc, QString basePath) override;
    bool fromDomElement(QDomDocument &doc, QDomElement &element, QString basePath) override;

    // Every point below the group, one per low 32 bits of its id (the last
    // met wins), in no particular order.
    QList<std::shared_ptr<ElementVecPoint>> getUniquePoints() const;
    // The first point strictly closer than radius (in x and y only when
    // planar is set), breadth-first; empty when there is none.
    std::shared_ptr<ElementVecPoint> findPoint(cv::Mat position, bool planar, double radius) const;
    // Whether a line child joins exactly these two point objects.
    bool lineExists(std::shared_ptr<ElementVecPoint> a, std::shared_ptr<ElementVecPoint> b) const;

    // Layer name -> colour text "#AARRGGBB".
    QMap<QString, QVariant> layerColors;

protected:
    QRectF selectedArea;
    double parameter = 2.0;
    QString layoutFile;
    QString currentLayer;
};
