/*
 * Holds the settings and outline of one merged image and moves them between the configuration,
 * copies and XML. The constructor fills in the user's defaults, which fromDomElement() then
 * replaces with stored values or with fixed defaults for missing attributes. In XML the switches
 * sit under Process, the outline under Geometry, and unit, image type and projection under Export.
 * The outline is closed in memory but open in XML, so writer and reader have to be changed
 * together.
 */
#include "elements/ElementMerger.h"

#include "foundation/ConfigFileHandler.h"
#include "foundation/ktdefsHelper.h"
#include "foundation/ktdefsLists.h"

#include <QDebug>
#include <QDomDocument>
#include <QDomElement>
#include <QFile>

ElementMerger::ElementMerger()
{
    type = ElementType::Merger;
    flags |= 0x200;
    auto settings = ConfigFileHandler::getInstance();
    // The logo is not written to XML, so an element loaded from a layout keeps the one from the
    // settings.
    logo = settings->getQString("Web-logo", "");
    unit = ktdefs::unitFromString(settings->getQString("DXFUnit", "meter"));
    imageType = ktdefs::imageTypeFromString(settings->getQString("ImageType", "png"));
    cut = settings->getBool("Merger_Cut", true);
    grid = settings->getBool("Merger_Grid", true);
    scaler = settings->getBool("Merger_Scaler", true);
    setExportType(1, settings->getBool("WriteDXF", true));
    setExportType(0, settings->getBool("WriteDWG", true));
    setExportType(2, settings->getBool("WriteCollada", true));
    setExportType(13, settings->getBool("WriteXFile", false));
    setExportType(15, settings->getBool("Write3DS", false));
    forceProjection = forceProjectionIndex(
        settings->getQString("ForceProjection", ktdefs::FORCE_PROJECTIONS.first()));
    layerTypes = 1;
    // Unlike the types above, 14 is switched on without asking the settings.
    setExportType(14, true);
}

ElementMerger::~ElementMerger() = default;

void ElementMerger::print(bool verbose)
{
    Q_UNUSED(verbose)
    ElementArea::print(true);
    qDebug().noquote() << "Element Type: " + typeName();
    qDebug() << "Element SRect: " << getPolygon().boundingRect();
    qDebug().noquote() << "ImgExt: " + ktdefs::imageType2QString(imageType);
    qDebug() << "ImgCut/Transp: " << cut << transparent;
    qDebug() << "ImgGrid: " << grid;
    qDebug() << "ImgScaler: " << scaler;
    qDebug().noquote() << "ImgLogo: " + logo;
}

void ElementMerger::copyTo(std::shared_ptr<Element> target)
{
    // Both bases hold state of their own, so each one's copyTo() has to run; the rest of this
    // method adds the merger's switches.
    ElementArea::copyTo(target);
    ElementProcessable::copyTo(target);
    auto other = std::dynamic_pointer_cast<ElementMerger>(target);
    // The base parts have been handed over by now; a target that is no merger just gets nothing
    // more.
    if (!other || other.get() == this) {
        return;
    }
    other->setColorMode(colorMode);
    other->setDownsample(downsample);
    other->setImageType(imageType);
    other->setCut(cut);
    other->setTransparent(transparent);
    other->setGrid(grid);
    other->setScaler(scaler);
    other->setLogo(logo);
}

bool ElementMerger::cleanProcessed()
{
    if (outputFile.isEmpty()) {
        return false;
    }
    // False covers a failed removal, a file that no longer exists and, above, an empty path. The
    // path itself is kept.
    return QFile::remove(outputFile);
}

QDomElement ElementMerger::toDomElement(QDomDocument &doc, QString basePath)
{
    QDomElement e = Element::toDomElement(doc, basePath);
    e.setAttribute("type", "merger");
    QDomElement process = writeProcess(doc, basePath);
    process.setAttribute("scaler", ktdefs::bool2QString(scaler));
    process.setAttribute("grid", ktdefs::bool2QString(grid));
    process.setAttribute("cut", ktdefs::bool2QString(cut));
    process.setAttribute("scanmarker", ktdefs::bool2QString(scanMarker));
    process.setAttribute("transparent", ktdefs::bool2QString(transparent));
    process.setAttribute("downsample", downsample);
    process.setAttribute("layer", ktdefs::layerTypeNames(layerTypes));
    // Mode 0 and unknown values write no attribute, which the reader turns into 0.
    if (colorMode == 1) {
        process.setAttribute("colormode", "gray");
    } else if (colorMode == 2) {
        process.setAttribute("colormode", "indexed");
    }
    e.appendChild(process);

    // The outline is stored open; the reader closes it again.
    QDomElement geometry = doc.createElement("Geometry");
    const QPolygonF polygon = getPolygon();
    for (int i = 0; i < polygon.size(); ++i) {
        // From the fourth point on, points equal to the first are dropped: A B C D A is stored as
        // A B C D. The first three are written regardless, so A B A stays three points.
        if (i >= 3 && polygon.at(i) == polygon.first()) {
            continue;
        }
        geometry.appendChild(point2dElement(doc, polygon.at(i)));
    }
    e.appendChild(geometry);

    QDomElement exp = writeExportTypes(doc);
    exp.setAttribute("unit", ktdefs::unit2QString(ktdefs::UNITS(unit), 1));
    exp.setAttribute("extension", ktdefs::imageType2QString(imageType));
    exp.setAttribute("extra", forceProjectionName(forceProjection));
    e.appendChild(exp);
    return e;
}

bool ElementMerger::fromDomElement(QDomDocument &doc, QDomElement &element, QString basePath)
{
    Element::fromDomElement(doc, element, basePath);
    const QDomElement process = element.firstChildElement("Process");
    // The result is not checked: without a Process element the attribute reads below return their
    // defaults and loading goes on.
    readProcess(process, basePath);
    scaler = ktdefs::stringToBool(process.attribute("scaler", "true"));
    grid = ktdefs::stringToBool(process.attribute("grid", "true"));
    cut = ktdefs::stringToBool(process.attribute("cut", "true"));
    scanMarker = ktdefs::stringToBool(process.attribute("scanmarker", "false"));
    transparent = ktdefs::stringToBool(process.attribute("transparent", "true"));
    downsample = process.attribute("downsample", "1").toInt();
    layerTypes = ktdefs::layerTypeFromString(process.attribute("layer", ktdefs::layerTypeNames(1)));
    colorMode = 0;
    const QString mode = process.attribute("colormode").trimmed().toLower();
    if (mode == "gray") {
        colorMode = 1;
    } else if (mode == "indexed") {
        colorMode = 2;
    }

    const QDomElement geometry = element.firstChildElement("Geometry");
    // The Process values have already been taken over when this returns false, so a failed load
    // leaves a partly changed element.
    if (geometry.isNull()) {
        return false;
    }
    const QPolygonF read = readPoint2dList(geometry, true);
    QPolygonF polygon;
    for (int i = 0; i < read.size(); ++i) {
        // From the fourth point on, a point equal to the one before it is dropped, so A B C C D
        // becomes A B C D and closes to A B C D A. The index test also keeps last() from being
        // called on an empty polygon.
        if (i < 3 || !(read.at(i) == polygon.last())) {
            polygon << read.at(i);
        }
    }
    if (polygon.isEmpty()) {
        // Nothing to close: the outline stays empty.
        qDebug() << "ElementMerger::fromDomElement"
                 << "Geometry holds no outline";
    } else {
        polygon << polygon.first();
        pendingPoint = polygon.first();
    }
    setPolygon(polygon);

    const QDomElement exp = element.firstChildElement("Export");
    readExportTypes(exp);
    // A missing Export element is null and yields these defaults: metres, png and no forced
    // projection.
    unit = ktdefs::unitFromString(exp.attribute("unit", "meter"));
    imageType = ktdefs::imageTypeFromString(exp.attribute("extension", "png"));
    forceProjection = forceProjectionIndex(exp.attribute("extra", "none"));
    return true;
}
