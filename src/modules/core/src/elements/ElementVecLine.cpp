#include "elements/ElementVecLine.h"

#include "elements/ElementFactory.h"
#include "elements/ElementVecPoint.h"

#include <QCoreApplication>
#include <QDataStream>
#include <QDebug>
#include <QIODevice>

namespace {

// The smallest binary record of a point: type id, id and an empty matrix.
constexpr qint64 kMinPointRecord = 4 + 8 + 12;

} // namespace

ElementVecLine::ElementVecLine()
    : layerName(QStringLiteral("%1Lines").arg(QCoreApplication::applicationName()))
{
    type = 1043;
    vectorPart = true;
}

qint64 ElementVecLine::toDataStream(QDataStream &stream)
{
    QIODevice *device = stream.device();
    const qint64 before = device ? device->pos() : 0;
    if (Element::toDataStream(stream) < 0)
        return -1;
    const QList<std::shared_ptr<Element>> points = getChildren(1042, false);
    stream << layerName << qint32(points.size());
    for (const std::shared_ptr<Element> &p : points)
        if (p->toDataStream(stream) < 0)
            return -1;
    if (stream.status() != QDataStream::Ok) {
        qWarning() << Q_FUNC_INFO << "cannot write vector line on layer" << layerName;
        return -1;
    }
    return device ? device->pos() - before : 0;
}

qint64 ElementVecLine::fromDataStream(QDataStream &stream)
{
    QIODevice *device = stream.device();
    const qint64 before = device ? device->pos() : 0;
    if (Element::fromDataStream(stream) < 0)
        return -1;
    QString layer;
    qint32 count = 0;
    stream >> layer >> count;
    // The count comes from another program: it must fit the bytes that are there.
    const qint64 left = device ? device->bytesAvailable() : 0;
    if (stream.status() != QDataStream::Ok || count < 0 ||
        (device && !device->isSequential() && qint64(count) * kMinPointRecord > left)) {
        qWarning() << Q_FUNC_INFO << "vector line record is truncated or damaged";
        stream.setStatus(QDataStream::ReadCorruptData);
        return -1;
    }
    QList<std::shared_ptr<Element>> points;
    for (qint32 i = 0; i < count; ++i) {
        std::shared_ptr<Element> p = ElementFactory::getInstance()->createElement(1042);
        if (!p || p->fromDataStream(stream) < 0)
            return -1;
        points << p;
    }
    layerName = layer;
    for (const std::shared_ptr<Element> &p : points)
        addChild(p);
    return device ? device->pos() - before : 0;
}
