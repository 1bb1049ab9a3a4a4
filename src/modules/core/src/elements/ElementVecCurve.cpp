#include "elements/ElementVecCurve.h"

#include "elements/ElementVecPoint.h"
#include "foundation/ConfigFileHandler.h"
#include "geometry/Curve.h"
#include "matrix/matrixIO.h"

#include <QCoreApplication>
#include <QDataStream>
#include <QDebug>
#include <QIODevice>

namespace {

// The smallest stream form of a matrix: its type and two sizes.
constexpr qint64 kMinMatrix = 12;

} // namespace

ElementVecCurve::ElementVecCurve()
    : layerName(QStringLiteral("%1Curves").arg(QCoreApplication::applicationName()))
{
    type = 1044;
    vectorPart = true;
    const QString kind =
        ConfigFileHandler::getInstance()
            ->getQString(QStringLiteral("Vectorizer_CurveType"), QStringLiteral("cubicbezier"))
            .toLower();
    // "none" and names not in the list give no curve object.
    curve = Curve::create(curveTypeNames().indexOf(kind));
}

ElementVecCurve::~ElementVecCurve() = default;

qint64 ElementVecCurve::toDataStream(QDataStream &stream)
{
    QIODevice *device = stream.device();
    const qint64 before = device ? device->pos() : 0;
    if (Element::toDataStream(stream) < 0)
        return -1;
    stream << qint32(curve ? curve->getCurveType() : -1) << layerName;
    if (!ElementVecPoint::writePoints(*this, stream)) {
        qWarning() << Q_FUNC_INFO << "cannot write vector curve on layer" << layerName;
        return -1;
    }
    const QList<cv::Mat> controls = curve ? curve->getControlPoints() : QList<cv::Mat>();
    stream << qint32(controls.size());
    for (const cv::Mat &c : controls)
        stream << c;
    if (stream.status() != QDataStream::Ok) {
        qWarning() << Q_FUNC_INFO << "cannot write vector curve on layer" << layerName;
        return -1;
    }
    return device ? device->pos() - before : 0;
}

qint64 ElementVecCurve::fromDataStream(QDataStream &stream)
{
    QIODevice *device = stream.device();
    const qint64 before = device ? device->pos() : 0;
    if (Element::fromDataStream(stream) < 0)
        return -1;
    qint32 curveType = 0;
    QString layer;
    stream >> curveType >> layer;
    std::shared_ptr<Curve> readCurve = curveType == -1 ? nullptr : Curve::create(curveType);
    QList<std::shared_ptr<Element>> points;
    qint32 count = -1;
    bool ok = stream.status() == QDataStream::Ok && (curveType == -1 || readCurve) &&
              ElementVecPoint::readPoints(stream, points);
    if (ok)
        stream >> count;
    // Counts come from another program: they must fit the bytes that are there.
    ok = ok && stream.status() == QDataStream::Ok && count >= 0 &&
         (!readCurve ? count == 0
                     : !device || device->isSequential() ||
                           qint64(count) * kMinMatrix <= device->bytesAvailable());
    QList<cv::Mat> controls;
    for (qint32 i = 0; ok && i < count; ++i) {
        cv::Mat c;
        stream >> c;
        ok = stream.status() == QDataStream::Ok;
        controls << c;
    }
    if (!ok) {
        // A record cut short or damaged changes nothing of the curve.
        qWarning() << Q_FUNC_INFO << "vector curve record is truncated or damaged";
        if (stream.status() == QDataStream::Ok)
            stream.setStatus(QDataStream::ReadCorruptData);
        return -1;
    }
    if (readCurve)
        readCurve->setControlPoints(controls);
    curve = readCurve;
    layerName = layer;
    for (const std::shared_ptr<Element> &p : points)
        addChild(p);
    return device ? device->pos() - before : 0;
}
