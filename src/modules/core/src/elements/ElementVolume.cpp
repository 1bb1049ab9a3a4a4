/*
 * Fills, copies and stores the settings of a volume computation; the computation itself is done
 * elsewhere and delivers its result through the setters. Defaults come from the configuration, and
 * a loaded file replaces them. XML keeps the settings and the total volume in a Process node and
 * the outline in a Geometry node, and reading needs both.
 */
#include "elements/ElementVolume.h"

#include "elements/ElementMesh.h"
#include "foundation/ConfigFileHandler.h"

#include <QDebug>
#include <QDomDocument>
#include <QDomElement>

namespace {

// By method number; stixel volumes keep their method through a save.
const char *const METHOD_NAMES[] = {"REB", "REB_Plane", "Stixel"};

} // namespace

ElementVolume::ElementVolume()
{
    type = ElementType::Volume;
    flags |= 0x600;
    name = "New Volume";
    auto settings = ConfigFileHandler::getInstance();
    accuracy = settings->getDouble("MeshAccuracy", 0.1);
    medianKernel = int(settings->getInt("ElevationMedianKernel", 5));
}

ElementVolume::~ElementVolume()
{
    surface.reset();
    floor.reset();
}

void ElementVolume::print(bool verbose)
{
    if (verbose) {
        ElementArea::print(true);
    } else {
        qDebug().noquote() << "Element Type: " + typeName();
    }
    qDebug() << "MeshLayer: " << layerType;
    qDebug() << "MeshApprox: " << accuracy;
    qDebug() << "Method: " << method;
    qDebug() << "RefZ: " << planeHeight;
    qDebug() << "Surface: " << static_cast<const void *>(surface.get());
    qDebug() << "Floor: " << static_cast<const void *>(floor.get());
    qDebug() << "VolumeUp: " << volumeUp;
    qDebug() << "VolumeDown_: " << volumeDown;
    qDebug() << "Volume: " << volume;
}

// Copies settings only. The meshes and the computed volumes stay those of the target, so a copy
// has to be computed again. A target of another type gets just the parts of the base classes.
void ElementVolume::copyTo(std::shared_ptr<Element> target)
{
    ElementArea::copyTo(target);
    ElementProcessable::copyTo(target);
    auto other = std::dynamic_pointer_cast<ElementVolume>(target);
    if (!other || other.get() == this) {
        return;
    }
    other->setMethod(method);
    other->setPlaneHeight(planeHeight);
    other->setLayerType(layerType);
    other->setAccuracy(accuracy);
    other->setLayerResolution(layerResolution);
    other->setMedianKernel(medianKernel);
    other->setWriteRebText(writeRebText);
}

QDomElement ElementVolume::toDomElement(QDomDocument &doc, QString basePath)
{
    QDomElement e = Element::toDomElement(doc, basePath);
    e.setAttribute("type", "volume");
    QDomElement process = writeProcess(doc, basePath);
    process.setAttribute("approximation", accuracy);
    process.setAttribute("medianfilter", medianKernel);
    // The range check guards the array access; a method number outside 0 to 2 is written as "REB".
    process.setAttribute("method", method >= 0 && method <= 2 ? METHOD_NAMES[method] : "REB");
    process.setAttribute("planeheight", planeHeight);
    // The attribute is left out while the volume was never computed, and the reader then leaves
    // its own value alone, so the marker survives a save and a load.
    if (volume != ktdefs::INFINITE_COORD) {
        process.setAttribute("volume", volume);
    }
    e.appendChild(process);
    QDomElement geometry = doc.createElement("Geometry");
    for (const QPointF &p : getPolygon()) {
        geometry.appendChild(point2dElement(doc, p));
    }
    e.appendChild(geometry);
    return e;
}

bool ElementVolume::fromDomElement(QDomDocument &doc, QDomElement &element, QString basePath)
{
    Element::fromDomElement(doc, element, basePath);
    const QDomElement process = element.firstChildElement("Process");
    const QDomElement geometry = element.firstChildElement("Geometry");
    if (process.isNull() || geometry.isNull()) {
        // The base class part has already been read at this point, so a false result leaves the
        // element partly changed.
        return false;
    }
    readProcess(process, basePath);
    accuracy = process.attribute("approximation", "0.1").toDouble();
    medianKernel = process.attribute("medianfilter", "5").toInt();
    const QString m = process.attribute("method", "REB");
    // "REB" and unknown names both end up as method 0.
    method = 0;
    if (m == METHOD_NAMES[1]) {
        method = 1;
    } else if (m == METHOD_NAMES[2]) {
        method = 2;
    }
    planeHeight = process.attribute("planeheight", "0.0").toDouble();
    if (process.hasAttribute("volume")) {
        volume = process.attribute("volume").toDouble();
    }
    QPolygonF polygon = readPoint2dList(geometry, true);
    if (polygon.isEmpty()) {
        // Nothing to close: the outline stays empty.
        qDebug() << "ElementVolume::fromDomElement"
                 << "Geometry holds no outline";
    } else {
        // Closes the outline by repeating its first corner: (0,0), (4,0), (4,3) becomes four
        // points ending in (0,0). first() needs at least one point, hence the check for an empty
        // outline.
        polygon << polygon.first();
        pendingPoint = polygon.first();
    }
    setPolygon(polygon);
    return true;
}
