#include "elements/ElementMesh.h"

#include "foundation/ConfigFileHandler.h"
#include "geometry/Mesh.h"

#include <QDataStream>
#include <QDebug>
#include <QIODevice>

ElementMesh::ElementMesh()
{
    type = 1013;
    auto settings = ConfigFileHandler::getInstance();
    color3d = settings->getQColor(QStringLiteral("Mesh3D_General"), QColor(192, 192, 255, 128));
    accuracy = settings->getDouble(QStringLiteral("MeshAccuracy"), 0.1);
    medianKernel = int(settings->getInt(QStringLiteral("ElevationMedianKernel"), 5));
}

ElementMesh::~ElementMesh() = default;

qint64 ElementMesh::toDataStream(QDataStream &stream)
{
    QIODevice *device = stream.device();
    const qint64 before = device ? device->pos() : 0;
    if (Element::toDataStream(stream) < 0)
        return -1;
    stream << qint32(meshKind) << color3d << color2d << accuracy << qint32(medianKernel) << texture
           << surfaceArea;
    Mesh empty;
    if ((mesh ? mesh->write(stream) : empty.write(stream)) < 0 ||
        stream.status() != QDataStream::Ok) {
        qWarning() << Q_FUNC_INFO << "cannot write the mesh element" << getName();
        return -1;
    }
    return device ? device->pos() - before : 0;
}

qint64 ElementMesh::fromDataStream(QDataStream &stream)
{
    QIODevice *device = stream.device();
    const qint64 before = device ? device->pos() : 0;
    if (Element::fromDataStream(stream) < 0)
        return -1;
    qint32 kind = 0, kernel = 0;
    QColor c3, c2;
    double acc = 0, area = 0;
    bool tex = false;
    stream >> kind >> c3 >> c2 >> acc >> kernel >> tex >> area;
    auto readMesh = std::make_shared<Mesh>();
    if (stream.status() != QDataStream::Ok || readMesh->read(stream) < 0 ||
        stream.status() != QDataStream::Ok) {
        // A record cut short or damaged changes nothing of the element.
        qWarning() << Q_FUNC_INFO << "mesh element record is truncated or damaged";
        return -1;
    }
    meshKind = kind;
    color3d = c3;
    color2d = c2;
    accuracy = acc;
    medianKernel = kernel;
    texture = tex;
    surfaceArea = area;
    mesh = readMesh;
    return device ? device->pos() - before : 0;
}
