#pragma once

#include <QDomElement>
#include <QDomNode>
#include <QString>

#include <memory>

class Element;

// Settings of a section's delta layer and of the delta report built from it.
// Never created alone: a mix-in of the section kinds.
class ElementDeltaAdapter
{
public:
    ElementDeltaAdapter();
    virtual ~ElementDeltaAdapter();

    virtual void copyTo(std::shared_ptr<Element> target);
    virtual void print(bool full = false);
    // Writes into, and reads from, the section's "Layer" node of type "delta".
    virtual void toDomElement(QDomNode layer, QString basePath);
    virtual bool fromDomElement(QDomElement layer, QString basePath);

    virtual double getBaseShift() const { return baseShift; }
    virtual void setBaseShift(double value) { baseShift = value; }
    virtual bool isDiscrete() const { return discrete; }
    virtual void setDiscrete(bool value) { discrete = value; }
    virtual bool isDynamic() const { return dynamic; }
    virtual void setDynamic(bool value) { dynamic = value; }
    virtual QString getColorRamp() const { return colorRamp; }
    virtual void setColorRamp(QString value) { colorRamp = value; }

protected:
    // Called by the owner: the virtual copyTo and print are the owner's.
    void copyDeltaTo(std::shared_ptr<Element> target);
    void printDelta();

    double baseShift = 0;
    bool discrete = false;
    bool dynamic = true;
    QString colorRamp;
};
