/*
 * Keeps a drawn curve as point children plus a curve object, and moves both through a binary
 * stream. updateControlPoints hands the positions of the points to the curve object and has it
 * rebuild its geometry. The stream holds the point children and the control points separately.
 * Reading fills local variables first, so layer name, children and curve object change only after
 * the whole record has been read. Writer and reader must keep the same field order.
 */
#include "elements/ElementVecCurve.h"

#include "elements/ElementFactory.h"
#include "elements/ElementVecPoint.h"
#include "foundation/ConfigFileHandler.h"
#include "geometry/Curve.h"
#include "matrix/matrixIO.h"

#include <QCoreApplication>
#include <QDataStream>
#include <QDebug>
#include <QIODevice>

namespace {

// The smallest binary record of a point: type id, id and an empty matrix.
constexpr qint64 kMinPointRecord = 4 + 8 + 12;
// The smallest stream form of a matrix: type, rows and cols.
constexpr qint64 kMinMatrix = 12;

// Checks a count from the stream before a loop relies on it: 10 points of at least 24 bytes need
// 240 bytes available. The product is formed in 64 bits so that a huge count cannot overflow. A
// sequential device cannot tell how much is still to come, so there only the sign is checked.
bool countFits(QIODevice *device, qint32 count, qint64 each)
{
    return count >= 0 &&
           (!device || device->isSequential() || qint64(count) * each <= device->bytesAvailable());
}

} // namespace

ElementVecCurve::ElementVecCurve()
    : layerName(QStringLiteral("%1Curves").arg(QCoreApplication::applicationName()))
{
    type = ElementType::VecCurve;
    flags = 0x324;
    vectorPart = true;
    const QString kind = ConfigFileHandler::getInstance()
                             ->getQString("Vectorizer_CurveType", curveTypeNames().value(1))
                             .toLower();
    // indexOf gives -1 for a name that is not in the list; the curve may then be empty, which the
    // other methods test for.
    curve = Curve::create(curveTypeNames().indexOf(kind));
}

ElementVecCurve::~ElementVecCurve() = default;

QPolygonF ElementVecCurve::getPolygon() const
{
    QPolygonF polygon;
    for (const auto &child : getChildren(ElementType::VecPoint, false)) {
        auto p = std::dynamic_pointer_cast<ElementVecPoint>(child);
        cv::Mat m;
        // A position without x and y is skipped, so the polygon can have fewer vertices than the
        // curve has points.
        if (!p || p->getPosition().rows < 2) {
            continue;
        }
        p->getPosition().convertTo(m, CV_64F);
        polygon << QPointF(m.at<double>(0), m.at<double>(1));
    }
    return polygon;
}

void ElementVecCurve::updateControlPoints()
{
    if (!curve) {
        qWarning() << Q_FUNC_INFO << "the curve has no curve object";
        return;
    }
    QList<cv::Mat> controls;
    for (const auto &child : getChildren(ElementType::VecPoint, false)) {
        auto p = std::dynamic_pointer_cast<ElementVecPoint>(child);
        if (p) {
            controls << p->getPosition();
        }
    }
    curve->setControlPoints(controls);
    curve->updateGeometry();
}

// Returns the bytes written, taken from the device position, or -1 on failure; without a device
// the result is 0, which is no error.
qint64 ElementVecCurve::toDataStream(QDataStream &stream)
{
    QIODevice *device = stream.device();
    const qint64 before = device ? device->pos() : 0;
    if (Element::toDataStream(stream) < 0) {
        return -1;
    }
    const QList<std::shared_ptr<Element>> points = getChildren(ElementType::VecPoint, false);
    stream << qint32(curve ? curve->getCurveType() : -1) << layerName << qint32(points.size());
    for (const std::shared_ptr<Element> &p : points) {
        if (p->toDataStream(stream) < 0) {
            return -1;
        }
    }
    const QList<cv::Mat> controls = curve ? curve->getControlPoints() : QList<cv::Mat>();
    stream << qint32(controls.size());
    for (const cv::Mat &m : controls) {
        stream << m;
    }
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
    // The base class reads the type id of the record, so a later failure has to put the old type
    // back.
    const int oldType = type;
    if (Element::fromDataStream(stream) < 0) {
        return -1;
    }
    auto fail = [&]() {
        qWarning() << "ElementVecCurve::fromDataStream"
                   << "vector curve record is truncated or damaged";
        // QDataStream keeps its first error, so this takes effect only while the status is still
        // Ok, as after an impossible count.
        stream.setStatus(QDataStream::ReadCorruptData);
        type = oldType;
        return qint64(-1);
    };
    qint32 kind = 0, count = 0;
    QString layer;
    stream >> kind >> layer >> count;
    if (stream.status() != QDataStream::Ok || !countFits(device, count, kMinPointRecord)) {
        return fail();
    }
    QList<std::shared_ptr<Element>> points;
    for (qint32 i = 0; i < count; ++i) {
        std::shared_ptr<Element> p =
            ElementFactory::getInstance()->createElement(ElementType::VecPoint);
        if (!p || p->fromDataStream(stream) < 0) {
            return fail();
        }
        points << p;
    }
    qint32 controlCount = 0;
    stream >> controlCount;
    if (stream.status() != QDataStream::Ok || !countFits(device, controlCount, kMinMatrix)) {
        return fail();
    }
    QList<cv::Mat> controls;
    for (qint32 i = 0; i < controlCount; ++i) {
        cv::Mat m;
        stream >> m;
        if (stream.status() != QDataStream::Ok) {
            return fail();
        }
        controls << m;
    }
    // If no curve object comes back, the control points just read are dropped.
    curve = Curve::create(kind);
    if (curve) {
        curve->setControlPoints(controls);
    }
    layerName = layer;
    for (const std::shared_ptr<Element> &p : points) {
        addChild(p);
    }
    return device ? device->pos() - before : 0;
}

void ElementVecCurve::print(bool verbose)
{
    if (verbose) {
        Element::print(verbose);
    } else {
        qDebug().noquote() << "Element Type: " + typeName();
    }
    qDebug().noquote() << "LayerName: " + layerName;
    for (int i = 0; i < children.size(); ++i) {
        qDebug() << "Point " << i << children.at(i).get();
        children.at(i)->print(false);
    }
}

void ElementVecCurve::copyTo(std::shared_ptr<Element> target)
{
    Element::copyTo(target);
    auto other = std::dynamic_pointer_cast<ElementVecCurve>(target);
    if (!other || other.get() == this) {
        return;
    }
    other->setLayerName(layerName);
    // With curve objects on both sides the target's own is filled; otherwise one of the same type
    // is created first. A source without one leaves the target's untouched.
    if (curve && other->curve) {
        curve->clone(other->curve);
    } else if (curve) {
        other->curve = Curve::create(curve->getCurveType());
        if (other->curve) {
            curve->clone(other->curve);
        }
    }
}
