/*
 * Gives a drawing point an id from one shared generator, a position as a homogeneous column, and a
 * binary form that owners of points use inside their own records. writePoints and readPoints store
 * a list as a count followed by the single records, so both must change together. A new point
 * draws an id at construction, and reading a record replaces it with the stored one.
 */
#include "elements/ElementVecPoint.h"

#include "elements/ElementFactory.h"
#include "matrix/matrixIO.h"

#include <QDataStream>
#include <QDebug>
#include <QIODevice>

namespace {

// The smallest binary record of a point: type id, id and an empty matrix.
constexpr qint64 kMinPointRecord = 4 + 8 + 12;

} // namespace

std::shared_ptr<IDGenerator> IDGenerator::getInstance()
{
    // A function-local static is created once, on first use, even with several threads; this
    // covers the instance, not getNextID.
    static const std::shared_ptr<IDGenerator> instance = std::make_shared<IDGenerator>();
    return instance;
}

ElementVecPoint::ElementVecPoint() : id(IDGenerator::getInstance()->getNextID())
{
    type = ElementType::VecPoint;
    flags = 0x24;
    vectorPart = true;
}

void ElementVecPoint::setPosition(double x, double y, double z)
{
    // A new matrix replaces the old one, so a matrix header taken earlier keeps its values.
    position = (cv::Mat_<double>(4, 1) << x, y, z, 1);
}

cv::Mat ElementVecPoint::get2dPoint() const
{
    if (position.rows < 2 || position.cols < 1) {
        return cv::Mat(0, 0, CV_64F);
    }
    cv::Mat p;
    position.convertTo(p, CV_64F);
    // The third element is set to 1, not taken from the position: (2, 3, 4, 1) gives (2, 3, 1).
    return (cv::Mat_<double>(3, 1) << p.at<double>(0), p.at<double>(1), 1);
}

void ElementVecPoint::print(bool verbose)
{
    if (verbose) {
        Element::print(verbose);
    } else {
        qDebug().noquote() << "Element Type: " + typeName();
    }
    qDebug() << "ID: " << id;
    qDebug() << "Pos: " << position;
}

void ElementVecPoint::copyTo(std::shared_ptr<Element> target)
{
    Element::copyTo(target);
    auto other = std::dynamic_pointer_cast<ElementVecPoint>(target);
    if (!other || other.get() == this) {
        return;
    }
    // Without the clone both points would share one matrix and move together. The id is not set
    // here, so a copy is a point of its own.
    other->setPosition(position.clone());
}

qint64 ElementVecPoint::toDataStream(QDataStream &stream)
{
    QIODevice *device = stream.device();
    const qint64 before = device ? device->pos() : 0;
    if (Element::toDataStream(stream) < 0)
        return -1;
    stream << id << position;
    if (stream.status() != QDataStream::Ok) {
        qWarning() << Q_FUNC_INFO << "cannot write vector point" << id;
        return -1;
    }
    return device ? device->pos() - before : 0;
}

qint64 ElementVecPoint::fromDataStream(QDataStream &stream)
{
    QIODevice *device = stream.device();
    const qint64 before = device ? device->pos() : 0;
    const int oldType = type;
    if (Element::fromDataStream(stream) < 0)
        return -1;
    // Both values go to locals first, so a damaged record leaves id and position as they were.
    qint64 readId = 0;
    cv::Mat readPosition;
    stream >> readId >> readPosition;
    if (stream.status() != QDataStream::Ok) {
        qWarning() << Q_FUNC_INFO << "vector point record is truncated or damaged";
        type = oldType;
        return -1;
    }
    // The stream's id, not a new one: lines of the same drawing name their
    // shared corners by it.
    id = readId;
    position = readPosition;
    return device ? device->pos() - before : 0;
}

bool ElementVecPoint::writePoints(const Element &owner, QDataStream &stream)
{
    const QList<std::shared_ptr<Element>> points = owner.getChildren(ElementType::VecPoint, false);
    stream << qint32(points.size());
    for (const std::shared_ptr<Element> &p : points)
        if (p->toDataStream(stream) < 0)
            return false;
    return stream.status() == QDataStream::Ok;
}

bool ElementVecPoint::readPoints(QDataStream &stream, QList<std::shared_ptr<Element>> &points)
{
    qint32 count = 0;
    stream >> count;
    // The number comes from another program: it must fit the bytes that are there.
    const QIODevice *device = stream.device();
    // The 64-bit product matters: 100 million points of 24 bytes exceed the 32-bit range.
    if (stream.status() != QDataStream::Ok || count < 0 ||
        (device && !device->isSequential() &&
         qint64(count) * kMinPointRecord > device->bytesAvailable())) {
        stream.setStatus(QDataStream::ReadCorruptData);
        return false;
    }
    for (qint32 i = 0; i < count; ++i) {
        std::shared_ptr<Element> p =
            ElementFactory::getInstance()->createElement(ElementType::VecPoint);
        // On failure the points read so far remain in the list, so the caller has to discard them.
        if (!p || p->fromDataStream(stream) < 0)
            return false;
        points << p;
    }
    return true;
}
