/*
 * Keeps a numbered height point and carries it through two formats: a binary stream with the full
 * state, and XML with the number, point, origin and interpolation only. The stream has no field
 * names, so toDataStream() and fromDataStream() must keep the same order and types. Reading a
 * stream goes through local variables that are adopted once the whole record has arrived, whereas
 * the XML reader falls back value by value. The constructor's settings are starting values that a
 * stream record replaces and the XML reader here leaves alone.
 */
#include "elements/ElementHeightPoint.h"

#include "foundation/ConfigFileHandler.h"
#include "foundation/ktdefsHelper.h"
#include "matrix/matrixIO.h"
#include "matrix/matrixhelp.h"

#include <QDataStream>
#include <QDebug>
#include <QDomDocument>
#include <QDomElement>
#include <QIODevice>

namespace {

const char *const INTERPOLATION_NAMES[] = {"none", "invalid", "nearest", "mean"};

// The first three values of the element's text as a homogeneous point; empty
// when the text holds fewer (an empty origin is written as empty text).
cv::Mat readHomPoint(const QDomElement &e)
{
    if (e.text().trimmed().isEmpty()) {
        return cv::Mat(0, 0, CV_64F);
    }
    const cv::Mat_<double> m = ktdefs::parseMat(e);
    if (m.total() < 3) {
        qDebug() << "ElementHeightPoint::fromDomElement"
                 << "fewer than three values in" << e.tagName();
        return cv::Mat(0, 0, CV_64F);
    }
    // Values after the third are ignored and the last coordinate is set to 1, so the result can go
    // straight into applyTransform().
    std::vector<double> values(m.begin(), m.end());
    return cv::createHomPoint(values[0], values[1], values[2], 1);
}

QDomElement matText(QDomDocument &doc, const QString &tag, const cv::Mat &m)
{
    QDomElement e = doc.createElement(tag);
    e.appendChild(doc.createTextNode(m.empty() ? QString() : cv::mat2QString(m)));
    return e;
}

} // namespace

ElementHeightPoint::ElementHeightPoint() : point((cv::Mat_<double>(4, 1) << 0, 0, 0, 1))
{
    type = ElementType::HeightPoint;
    flags |= 0x600;
    name = "New Heightpoint";
    auto settings = ConfigFileHandler::getInstance();
    textVisible = settings->getBool(QStringLiteral("Sketch_PointTextVisible"), true);
    interpolationSize = settings->getDouble(QStringLiteral("Sketch_PointInterpolation"), 0.0);
    if (settings->getBool(QStringLiteral("Sketch_PointMultiView"), false)) {
        flags |= 0x80;
    }
}

ElementHeightPoint::~ElementHeightPoint() = default;

qint64 ElementHeightPoint::toDataStream(QDataStream &stream)
{
    QIODevice *device = stream.device();
    const qint64 before = device ? device->pos() : 0;
    if (Element::toDataStream(stream) < 0)
        return -1;
    // The cast fixes the width of interpolation at 32 bits, matching the qint32 that
    // fromDataStream() reads.
    stream << qint32(interpolation) << point << origin << normal << number << flagA << flagB
           << interpolationSize << textVisible << rect;
    if (stream.status() != QDataStream::Ok) {
        qWarning() << Q_FUNC_INFO << "cannot write the height point" << number;
        return -1;
    }
    // The size includes the base part. Without a device a successful write returns 0, so failure
    // has to be tested as a negative result, not as zero.
    return device ? device->pos() - before : 0;
}

qint64 ElementHeightPoint::fromDataStream(QDataStream &stream)
{
    QIODevice *device = stream.device();
    const qint64 before = device ? device->pos() : 0;
    // The base part takes the record's type id; a record that then fails
    // must not leave this point claiming to be another kind.
    const int oldType = type;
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
        type = oldType;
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

void ElementHeightPoint::print(bool verbose)
{
    if (verbose) {
        Element::print(verbose);
    } else {
        qDebug().noquote() << "Element Type: " + typeName();
    }
    qDebug() << "PointNum: " << number;
    qDebug() << "XYZ: " << point;
}

void ElementHeightPoint::copyTo(std::shared_ptr<Element> target)
{
    Element::copyTo(target);
    auto other = std::dynamic_pointer_cast<ElementHeightPoint>(target);
    // A target that is null or of another kind fails the cast, and copying onto itself stops here
    // so that its interpolation is not reset to 1.
    if (!other || other.get() == this) {
        return;
    }
    other->setInterpolation(1);
    // Assigning a cv::Mat shares its data. Without the clones, a later change in place to one
    // point would show up in the other.
    other->setPoint3d(point.clone());
    other->setOrigin3d(origin.clone());
    other->setNormal(normal.clone());
    other->setNumber(number);
    other->setFlagA(flagA);
    other->setFlagB(flagB);
    other->setInterpolationSize(interpolationSize);
    other->setTextVisible(textVisible);
    other->setRect(rect);
}

QDomElement ElementHeightPoint::toDomElement(QDomDocument &doc, QString basePath)
{
    QDomElement e = Element::toDomElement(doc, basePath);
    e.setAttribute("type", "point");
    e.setAttribute("number", QString::number(number));
    e.appendChild(matText(doc, "Point3d", point));
    e.appendChild(matText(doc, "Origin3d", origin));
    // A value outside the name table is left out instead of indexing past its end; the reader then
    // takes the missing attribute as "none", so 7 would come back as 0.
    if (interpolation >= 0 && interpolation <= 3) {
        e.setAttribute("interpolation", INTERPOLATION_NAMES[interpolation]);
    }
    return e;
}

bool ElementHeightPoint::fromDomElement(QDomDocument &doc, QDomElement &element, QString basePath)
{
    Element::fromDomElement(doc, element, basePath);
    // Point numbers run past the 32-bit range in large surveys.
    bool ok = false;
    number = element.attribute("number", "0").toLongLong(&ok);
    if (!ok) {
        number = 0;
    }
    const QString interp = element.attribute("interpolation", "none").trimmed();
    const QDomElement p = element.firstChildElement("Point3d");
    if (!p.isNull()) {
        const cv::Mat read = readHomPoint(p);
        // An unreadable or empty Point3d keeps the current point, because the element needs a 4x1
        // point. An empty Origin3d below does clear the origin, since having no origin is a valid
        // state; an absent tag keeps it.
        if (!read.empty()) {
            point = read;
        }
    }
    const QDomElement o = element.firstChildElement("Origin3d");
    if (!o.isNull()) {
        origin = readHomPoint(o);
    }
    interpolation = 0;
    // Starting at 1 leaves 0 for "none" and for any unknown name. The match is case-sensitive:
    // "mean" gives 3, "Mean" gives 0.
    for (int i = 1; i <= 3; ++i) {
        if (interp == INTERPOLATION_NAMES[i]) {
            interpolation = i;
        }
    }
    return true;
}

bool ElementHeightPoint::applyTransform(cv::Mat M)
{
    // The checks come before any change, so a refused motion leaves the point as it was.
    if (M.rows != 4 || M.cols != 4 || point.rows != 4 || point.cols != 1) {
        qWarning() << Q_FUNC_INFO << "needs a 4x4 motion and a 4x1 point";
        return false;
    }
    cv::Mat motion, p;
    M.convertTo(motion, CV_64F);
    point.convertTo(p, CV_64F);
    // The motion multiplies from the left, and the last coordinate of 1 lets its translation act:
    // a shift of 10 along the first axis takes (1, 2, 3, 1) to (11, 2, 3, 1).
    point = motion * p;
    return true;
}
