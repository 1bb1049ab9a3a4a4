#include "elements/ElementVecPoint.h"

#include "matrix/matrixIO.h"

#include <QDataStream>
#include <QDebug>
#include <QIODevice>

std::shared_ptr<IDGenerator> IDGenerator::getInstance()
{
    static const std::shared_ptr<IDGenerator> instance = std::make_shared<IDGenerator>();
    return instance;
}

ElementVecPoint::ElementVecPoint() : id(IDGenerator::getInstance()->getNextID())
{
    type = 1042;
    flags = 0x24;
    vectorPart = true;
}

void ElementVecPoint::setPosition(double x, double y, double z)
{
    position = (cv::Mat_<double>(4, 1) << x, y, z, 1);
}

cv::Mat ElementVecPoint::get2dPoint() const
{
    if (position.rows < 2 || position.cols < 1) {
        return cv::Mat(0, 0, CV_64F);
    }
    cv::Mat p;
    position.convertTo(p, CV_64F);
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
    if (Element::fromDataStream(stream) < 0)
        return -1;
    qint64 readId = 0;
    cv::Mat readPosition;
    stream >> readId >> readPosition;
    if (stream.status() != QDataStream::Ok) {
        qWarning() << Q_FUNC_INFO << "vector point record is truncated or damaged";
        return -1;
    }
    // The stream's id, not a new one: lines of the same drawing name their
    // shared corners by it.
    id = readId;
    position = readPosition;
    return device ? device->pos() - before : 0;
}
