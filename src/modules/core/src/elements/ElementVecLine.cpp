#include "elements/ElementVecLine.h"

#include "elements/ElementVecPoint.h"

#include <QCoreApplication>
#include <QDataStream>
#include <QDebug>
#include <QIODevice>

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
    stream << layerName;
    if (!ElementVecPoint::writePoints(*this, stream)) {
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
    stream >> layer;
    QList<std::shared_ptr<Element>> points;
    if (stream.status() != QDataStream::Ok || !ElementVecPoint::readPoints(stream, points)) {
        qWarning() << Q_FUNC_INFO << "vector line record is truncated or damaged";
        return -1;
    }
    layerName = layer;
    for (const std::shared_ptr<Element> &p : points)
        addChild(p);
    return device ? device->pos() - before : 0;
}
