/*
 * Carries the delta-layer settings of a section between objects, to the debug log and to and from
 * XML. The shift is an attribute of the layer node itself, while the ramp text and its two
 * switches sit in a ColorRamp child. Owners that override copyTo and print reach the same work
 * through copyDeltaTo and printDelta.
 */
#include "elements/ElementDeltaAdapter.h"

#include "elements/Elements.h"
#include "foundation/QLinearRamp.h"
#include "foundation/ktdefsHelper.h"

#include <QDebug>

ElementDeltaAdapter::ElementDeltaAdapter()
    : colorRamp(QLinearRamp().toStyleSheet(QStringLiteral("DeltaColorMap")))
{}

ElementDeltaAdapter::~ElementDeltaAdapter() = default;

void ElementDeltaAdapter::copyTo(std::shared_ptr<Element> target)
{
    copyDeltaTo(target);
}

void ElementDeltaAdapter::copyDeltaTo(std::shared_ptr<Element> target)
{
    // A cast across the class hierarchy: Element and this mix-in are unrelated, so it succeeds
    // only if the target object has both as bases. Other targets, and a null one, are left alone.
    auto other = std::dynamic_pointer_cast<ElementDeltaAdapter>(target);
    if (!other || other.get() == this)
        return;
    other->setDiscrete(discrete);
    other->setDynamic(dynamic);
    other->setBaseShift(baseShift);
    other->setColorRamp(colorRamp);
}

void ElementDeltaAdapter::print(bool full)
{
    Q_UNUSED(full)
    printDelta();
}

void ElementDeltaAdapter::printDelta()
{
    qDebug() << "Delta Adapter ------------------";
    qDebug() << "BaseShift: " << baseShift;
    qDebug() << "Discrete : " << discrete;
    qDebug() << "Dynamic  : " << dynamic;
    qDebug().noquote() << "Ramp     : " + colorRamp;
}

void ElementDeltaAdapter::toDomElement(QDomNode layer, QString basePath)
{
    Q_UNUSED(basePath)
    QDomElement e = layer.toElement();
    // toElement gives a null element for a node of another kind, and there is then nowhere to
    // write.
    if (e.isNull())
        return;
    QDomDocument doc = e.ownerDocument();
    e.setAttribute(QStringLiteral("baseshift"), baseShift);
    QDomElement ramp = doc.createElement(QStringLiteral("ColorRamp"));
    ramp.setAttribute(QStringLiteral("discrete"), ktdefs::bool2QString(discrete));
    ramp.setAttribute(QStringLiteral("dynamic"), ktdefs::bool2QString(dynamic));
    ramp.appendChild(doc.createTextNode(colorRamp));
    // Appends without looking for an existing ColorRamp, so pass a freshly made layer node; the
    // reader takes the first one.
    e.appendChild(ramp);
}

bool ElementDeltaAdapter::fromDomElement(QDomElement layer, QString basePath)
{
    Q_UNUSED(basePath)
    baseShift = layer.attribute(QStringLiteral("baseshift"), QStringLiteral("0.0")).toDouble();
    const QDomElement ramp = layer.firstChildElement(QStringLiteral("ColorRamp"));
    // Without a ColorRamp the switches and the ramp keep their current values, whereas a missing
    // shift has already been reset to 0.
    if (!ramp.isNull()) {
        discrete = ktdefs::stringToBool(ramp.attribute(QStringLiteral("discrete"), "false"));
        dynamic = ktdefs::stringToBool(ramp.attribute(QStringLiteral("dynamic"), "true"));
        colorRamp = ramp.text();
    }
    return true;
}
