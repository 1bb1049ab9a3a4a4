#include "elements/ElementHeightPoint.h"

#include "foundation/ConfigFileHandler.h"
#include "matrix/matrixIO.h"

#include <QDataStream>
#include <QDebug>
#include <QIODevice>

ElementHeightPoint::ElementHeightPoint() : point((cv::Mat_<double>(4, 1) << 0, 0, 0, 1))
{
    type = 1015;
    auto settings = ConfigFileHandler::getInstance();
    textVisible = settings->getBool(QStringLiteral("Sketch_PointTextVisible"), true);
    interpolationSize = settings->getDouble(QStringLiteral("Sketch_PointInterpolation"), 0.0);
}

qint64 ElementHeightPoint::toDataStream(QDataStream &stream)
{
    QIODevice *device = stream.device();
    const qint64 before = device ? device->pos() : 0;
    if (Element::toDataStream(stream) < 0)
        return -1;
    stream << qint32(interpolation) << point << origin << normal << number << flagA << flagB
           << interpolationSize << textVisible << rect;
    if (stream.status() != QDataStream::Ok) {
        qWarning() << Q_FUNC_INFO << "cannot write the height point" << number;
        return -1;
    }
    return device ? device->pos() - before : 0;
}

qint64 ElementHeightPoint::fromDataStream(QDataStream &stream)
{
    QIODevice *device = stream.device();
    const qint64 before = device ? device->pos() : 0;
    if (Element::fromDataStream(stream) < 0)
        return -1;
    qint32 interp = 0;
    cv::Mat p, o, n;
    qint64 num = 0;
    bool a = false, b = false, visible = false;
    double size = 0;
    QRectF r;
    stream >> interp >> p >> o >> n >> num >> a >> b >> size >> visible >> r;
    if (stream.status() != QDataStream::Ok) {
        // A record cut short or damaged changes nothing of the point.
        qWarning() << Q_FUNC_INFO << "height point record is truncated or damaged";
        return -1;
    }
    interpolation = interp;
    point = p;
    origin = o;
    normal = n;
    number = num;
    flagA = a;
    flagB = b;
    interpolationSize = size;
    textVisible = visible;
    rect = r;
    return device ? device->pos() - before : 0;
}
