/*
 * Manages a surface mesh together with the settings it is built from. The binary stream carries
 * the mesh, its kind, colours and area; the XML keeps only the outline, processing values and
 * export choices, so an element loaded from XML has no mesh from it. Stream writer and reader
 * depend on the same field order, with the mesh part last. The mesh is held by a shared pointer,
 * which cleanProcessed() releases and fromDataStream() replaces only after a complete read.
 */
#include "elements/ElementMesh.h"

#include "foundation/ConfigFileHandler.h"
#include "foundation/ktdefsHelper.h"
#include "foundation/ktdefsLists.h"
#include "geometry/Mesh.h"

#include <QDataStream>
#include <QDebug>
#include <QDomDocument>
#include <QDomElement>
#include <QIODevice>

ElementMesh::ElementMesh()
{
    type = ElementType::Mesh;
    flags |= 0x200;
    name = "New Mesh";
    auto settings = ConfigFileHandler::getInstance();
    accuracy = settings->getDouble("MeshAccuracy", 0.1);
    medianKernel = int(settings->getInt("ElevationMedianKernel", 5));
    unit = ktdefs::unitFromString(settings->getQString("DXFUnit", "meter"));
    // An unknown projection name falls back to none.
    forceProjection =
        qMax(0, forceProjectionIndex(
                    settings->getQString("ForceProjection", ktdefs::FORCE_PROJECTIONS.first())
                        .trimmed()
                        .toLower()));
    color3d = settings->getQColor("Mesh3D_General", QColor(192, 192, 255, 128));
    setExportType(1, settings->getBool("WriteDXF", true));
    setExportType(2, settings->getBool("WriteCollada", true));
    setExportType(13, settings->getBool("WriteXFile", false));
    setExportType(15, settings->getBool("Write3DS", false));
    setExportType(16, settings->getBool("WriteStep", false));
    setExportType(10, settings->getBool("WriteOBJ", false));
    setExportType(11, settings->getBool("WriteSTL", false));
    setExportType(12, settings->getBool("WritePLY", false));
    // DWG cannot be written by this system: a new mesh does not ask for it.
    setExportType(0, false);
}

ElementMesh::~ElementMesh()
{
    // Gives up this element's share only; the mesh lives on while another owner still holds it.
    mesh.reset();
}

qint64 ElementMesh::toDataStream(QDataStream &stream)
{
    QIODevice *device = stream.device();
    const qint64 before = device ? device->pos() : 0;
    if (Element::toDataStream(stream) < 0) {
        return -1;
    }
    // The order and widths must match fromDataStream(), as the stream carries no names. The casts
    // pin both integers to 32 bits.
    stream << qint32(meshKind) << color3d << color2d << accuracy << qint32(medianKernel) << texture
           << surfaceArea;
    // Readers expect the mesh part: an element without a mesh sends an empty one.
    Mesh empty;
    Mesh &m = mesh ? *mesh : empty;
    // The status is tested first so that no mesh is written after a failed header, and again
    // afterwards because a stream error may not show in the return value of write().
    if (stream.status() != QDataStream::Ok || m.write(stream) < 0 ||
        stream.status() != QDataStream::Ok) {
        qWarning() << Q_FUNC_INFO << "cannot write the mesh element" << name;
        return -1;
    }
    return device ? device->pos() - before : 0;
}

qint64 ElementMesh::fromDataStream(QDataStream &stream)
{
    QIODevice *device = stream.device();
    const qint64 before = device ? device->pos() : 0;
    // The base part may replace the type, so it is remembered to restore it if the rest of the
    // record fails.
    const int oldType = type;
    if (Element::fromDataStream(stream) < 0) {
        return -1;
    }
    qint32 kind = 0, kernel = 0;
    QColor c3, c2;
    double acc = 0, area = 0;
    bool tex = false;
    stream >> kind >> c3 >> c2 >> acc >> kernel >> tex >> area;
    // Reading into a new mesh keeps the current one intact on failure, and anyone still sharing
    // the old mesh does not see it change.
    auto m = std::make_shared<Mesh>();
    if (stream.status() != QDataStream::Ok || m->read(stream) < 0 ||
        stream.status() != QDataStream::Ok) {
        qWarning() << Q_FUNC_INFO << "mesh element record is truncated or damaged";
        type = oldType;
        return -1;
    }
    // From here on nothing can fail, so fields and mesh change together.
    meshKind = kind;
    color3d = c3;
    color2d = c2;
    accuracy = acc;
    medianKernel = kernel;
    texture = tex;
    surfaceArea = area;
    mesh = m;
    return device ? device->pos() - before : 0;
}

void ElementMesh::print(bool verbose)
{
    if (verbose) {
        ElementArea::print(true);
        ElementProcessable::print(true);
    } else {
        qDebug().noquote() << "Element Type: " + typeName();
    }
    qDebug() << "Mesh Col3d: " << color3d;
    qDebug() << "Mesh Col2d: " << color2d;
    qDebug() << "meshApp: " << accuracy;
    qDebug() << "Kernel: " << medianKernel;
    qDebug() << "Texture: " << texture;
}

void ElementMesh::copyTo(std::shared_ptr<Element> target)
{
    // The area and processing bases are separate parts, and each has to be copied by its own
    // method.
    ElementArea::copyTo(target);
    ElementProcessable::copyTo(target);
    auto other = std::dynamic_pointer_cast<ElementMesh>(target);
    if (!other || other.get() == this) {
        return;
    }
    // Only settings are handed over here, not the mesh: the target needs a mesh of its own built
    // from them.
    other->setColor3d(color3d);
    other->setColor2d(color2d);
    other->setAccuracy(accuracy);
    other->setMedianKernel(medianKernel);
    other->setUnit(unit);
}

bool ElementMesh::cleanProcessed()
{
    // Only the mesh in memory is dropped; no file is touched. Releasing an absent mesh is
    // harmless, hence the constant true.
    mesh.reset();
    return true;
}

QDomElement ElementMesh::toDomElement(QDomDocument &doc, QString basePath)
{
    QDomElement e = Element::toDomElement(doc, basePath);
    e.setAttribute("type", "mesh");
    QDomElement process = writeProcess(doc, basePath);
    // The attribute names differ from the members: approximation holds accuracy and medianfilter
    // holds medianKernel. fromDomElement() looks for the same names.
    process.setAttribute("approximation", accuracy);
    process.setAttribute("medianfilter", medianKernel);
    e.appendChild(process);
    QDomElement geometry = doc.createElement("Geometry");
    for (const QPointF &p : getPolygon()) {
        geometry.appendChild(point2dElement(doc, p));
    }
    e.appendChild(geometry);
    QDomElement exp = writeExportTypes(doc);
    exp.setAttribute("unit", ktdefs::unit2QString(ktdefs::UNITS(unit), 1));
    exp.setAttribute("texture", ktdefs::bool2QString(texture));
    exp.setAttribute("extra", forceProjectionName(forceProjection));
    e.appendChild(exp);
    return e;
}

bool ElementMesh::fromDomElement(QDomDocument &doc, QDomElement &element, QString basePath)
{
    Element::fromDomElement(doc, element, basePath);
    const QDomElement process = element.firstChildElement("Process");
    // Stops before the outline and export choices are read, so these keep their earlier values,
    // while the base attributes have already been loaded.
    if (!readProcess(process, basePath)) {
        return false;
    }
    // The fallbacks 0.1 and 5 equal those of the constructor, but here they win over the user's
    // settings when the attribute is missing.
    accuracy = process.attribute("approximation", "0.1").toDouble();
    medianKernel = process.attribute("medianfilter", "5").toInt();
    const QDomElement geometry = element.firstChildElement("Geometry");
    // Accuracy and kernel have been replaced by this point, so false does not mean an unchanged
    // element.
    if (geometry.isNull()) {
        return false;
    }
    QPolygonF polygon = readPoint2dList(geometry, true);
    if (polygon.isEmpty()) {
        // Nothing to close: the outline stays empty.
        qDebug() << "ElementMesh::fromDomElement"
                 << "Geometry holds no outline";
    } else {
        polygon << polygon.first();
        pendingPoint = polygon.first();
    }
    setPolygon(polygon);
    const QDomElement exp = element.firstChildElement("Export");
    // Without an Export element the unit, texture and projection stay as they are; with one, a
    // missing attribute takes the default given here, such as metres for the unit.
    if (!exp.isNull()) {
        readExportTypes(exp);
        unit = ktdefs::unitFromString(exp.attribute("unit", "meter"));
        texture = ktdefs::stringToBool(exp.attribute("texture", "true"));
        forceProjection = forceProjectionIndex(exp.attribute("extra", "none"));
    }
    return true;
}
