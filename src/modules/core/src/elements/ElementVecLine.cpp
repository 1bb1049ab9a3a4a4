/*
 * Represents a line by its first two children and computes its plane geometry, length and
 * direction from their positions on demand, so nothing has to be refreshed when a point moves. The
 * 2D methods check for x and y first; a missing point gives an empty line or a zero instead of a
 * failure. In the stream a line is a layer name, a count and the points, and reading changes layer
 * and children only after all points have been read.
 */
#include "elements/ElementVecLine.h"

#include "elements/ElementFactory.h"
#include "elements/ElementVecPoint.h"
#include "matrix/matrixIO.h"

#include <QCoreApplication>
#include <QDataStream>
#include <QDebug>
#include <QIODevice>

#include <cmath>

namespace {

// The smallest binary record of a point: type id, id and an empty matrix.
constexpr qint64 kMinPointRecord = 4 + 8 + 12;

} // namespace

ElementVecLine::ElementVecLine()
    : layerName(QStringLiteral("%1Lines").arg(QCoreApplication::applicationName()))
{
    type = ElementType::VecLine;
    flags = 0x324;
    vectorPart = true;
}

std::shared_ptr<ElementVecPoint> ElementVecLine::getStartPoint() const
{
    return children.size() >= 1 ? std::dynamic_pointer_cast<ElementVecPoint>(children.at(0))
                                : nullptr;
}

std::shared_ptr<ElementVecPoint> ElementVecLine::getEndPoint() const
{
    return children.size() >= 2 ? std::dynamic_pointer_cast<ElementVecPoint>(children.at(1))
                                : nullptr;
}

namespace {

// Null points are allowed here; xy may be called only after this test has passed.
bool hasXy(const std::shared_ptr<ElementVecPoint> &p)
{
    return p && p->getPosition().rows >= 2 && p->getPosition().cols >= 1;
}

QPointF xy(const std::shared_ptr<ElementVecPoint> &p)
{
    cv::Mat m;
    p->getPosition().convertTo(m, CV_64F);
    return QPointF(m.at<double>(0), m.at<double>(1));
}

// Writes through a matrix header that shares the point's data, so no setter call follows and
// further rows stay: (1, 2, 3, 1) moved to (5, 6) becomes (5, 6, 3, 1). Unlike xy, which converts,
// this needs 64-bit elements, since changing a converted copy would not move the point.
void setXy(const std::shared_ptr<ElementVecPoint> &p, QPointF value)
{
    if (!hasXy(p) || p->getPosition().type() != CV_64F) {
        qWarning() << "ElementVecLine: the point to move has no position";
        return;
    }
    cv::Mat m = p->getPosition();
    m.at<double>(0) = value.x();
    m.at<double>(1) = value.y();
}

} // namespace

QLineF ElementVecLine::get2dQLine() const
{
    const auto a = getStartPoint();
    const auto b = getEndPoint();
    if (!hasXy(a) || !hasXy(b)) {
        qDebug() << "ElementVecLine::get2dQLine" << children.size();
        qDebug() << "P1/P2: " << hasXy(a) << hasXy(b);
        qDebug() << (a ? a->getPosition() : cv::Mat()) << (b ? b->getPosition() : cv::Mat());
        return QLineF();
    }
    return QLineF(xy(a), xy(b));
}

double ElementVecLine::getLength() const
{
    const auto a = getStartPoint();
    const auto b = getEndPoint();
    if (!a || !b || a->getPosition().empty() ||
        a->getPosition().size() != b->getPosition().size()) {
        return 0;
    }
    cv::Mat p, q;
    a->getPosition().convertTo(p, CV_64F);
    b->getPosition().convertTo(q, CV_64F);
    // The norm runs over all elements; in homogeneous positions the equal last ones cancel, so (0,
    // 0, 0, 1) and (3, 4, 12, 1) are 13 apart.
    return cv::norm(p, q, cv::NORM_L2);
}

// The result lies between -pi and pi: a line from (0, 0) to (0, 2) gives atan2(2, 0), about 1.571.
// A line without usable points gives 0, the same as one running along x.
double ElementVecLine::getAngle() const
{
    const QLineF l = get2dQLine();
    return std::atan2(l.dy(), l.dx());
}

void ElementVecLine::setStartPoint2d(QPointF p)
{
    setXy(getStartPoint(), p);
}

void ElementVecLine::setEndPoint2d(QPointF p)
{
    setXy(getEndPoint(), p);
}

void ElementVecLine::print(bool verbose)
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

void ElementVecLine::copyTo(std::shared_ptr<Element> target)
{
    Element::copyTo(target);
    auto other = std::dynamic_pointer_cast<ElementVecLine>(target);
    if (!other || other.get() == this) {
        return;
    }
    other->setLayerName(layerName);
    // Two points are added even where the source lacks one, which then stays as the factory made
    // it. The target should have no children yet, because its start and end are read from children
    // 0 and 1.
    for (const auto &source : {getStartPoint(), getEndPoint()}) {
        std::shared_ptr<Element> p =
            ElementFactory::getInstance()->createElement(ElementType::VecPoint);
        if (source) {
            source->copyTo(p);
        }
        other->addChild(p);
    }
}

qint64 ElementVecLine::toDataStream(QDataStream &stream)
{
    QIODevice *device = stream.device();
    const qint64 before = device ? device->pos() : 0;
    if (Element::toDataStream(stream) < 0)
        return -1;
    // Counting only vector points keeps the number equal to the records that follow.
    const QList<std::shared_ptr<Element>> points = getChildren(ElementType::VecPoint, false);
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
    const int oldType = type;
    if (Element::fromDataStream(stream) < 0)
        return -1;
    QString layer;
    qint32 count = 0;
    stream >> layer >> count;
    // The count comes from another program: it must fit the bytes that are there.
    const qint64 left = device ? device->bytesAvailable() : 0;
    // With 24 bytes as the least per point, a count of 3 needs 72 bytes available; sequential
    // devices cannot be asked and skip this test.
    if (stream.status() != QDataStream::Ok || count < 0 ||
        (device && !device->isSequential() && qint64(count) * kMinPointRecord > left)) {
        qWarning() << Q_FUNC_INFO << "vector line record is truncated or damaged";
        stream.setStatus(QDataStream::ReadCorruptData);
        type = oldType;
        return -1;
    }
    QList<std::shared_ptr<Element>> points;
    for (qint32 i = 0; i < count; ++i) {
        std::shared_ptr<Element> p =
            ElementFactory::getInstance()->createElement(ElementType::VecPoint);
        if (!p || p->fromDataStream(stream) < 0) {
            type = oldType;
            return -1;
        }
        points << p;
    }
    layerName = layer;
    for (const std::shared_ptr<Element> &p : points)
        addChild(p);
    return device ? device->pos() - before : 0;
}
