#include "elements/ElementAngle.h"

#include <QDebug>
#include <QDomDocument>
#include <QDomElement>

#include <cmath>

namespace {

QDomElement point2d(QDomDocument &doc, QPointF p)
{
    QDomElement e = doc.createElement("Point2d");
    e.setAttribute("x", p.x());
    e.setAttribute("y", p.y());
    return e;
}

QPointF readPoint(const QDomElement &e)
{
    return QPointF(e.attribute("x").toDouble(), e.attribute("y").toDouble());
}

} // namespace

ElementAngle::ElementAngle()
{
    type = ElementType::Angle;
    flags |= 0x400;
    font = QFont("Arial", 11);
}

ElementAngle::~ElementAngle() = default;

double ElementAngle::getAngle() const
{
    // The negative factor turns the difference round: r is the start direction minus the end
    // direction. With the vertex at (0, 0), start at (1, 0) and end at (0, 1), r is -90 and
    // becomes 270; with the legs exchanged it is 90.
    const double toDeg = -57.29577951308232;
    // atan2 gives 0 for a leg of no length, so such a leg counts as pointing along the x axis.
    const double s = std::atan2(startPoint.y() - originPoint.y(), startPoint.x() - originPoint.x());
    const double e = std::atan2(endPoint.y() - originPoint.y(), endPoint.x() - originPoint.x());
    double r = e * toDeg - s * toDeg;
    while (r < 0) {
        r += 360;
    }
    while (r > 360) {
        r -= 360;
    }
    return r;
}

void ElementAngle::print(bool verbose)
{
    if (verbose) {
        Element::print(verbose);
    } else {
        qDebug().noquote() << "Element Type: " + typeName();
    }
    qDebug() << "OriginPoint: " << originPoint.x() << originPoint.y();
    qDebug() << "StartPoint  : " << startPoint.x() << startPoint.y();
    qDebug() << "EndPoint    : " << endPoint.x() << endPoint.y();
    qDebug() << "Font              : " << font;
}

void ElementAngle::copyTo(std::shared_ptr<Element> target)
{
    // A copy is the same measurement: it takes the three points along.
    Element::copyTo(target);
    auto other = std::dynamic_pointer_cast<ElementAngle>(target);
    if (!other || other.get() == this) {
        return;
    }
    other->setOriginPoint(originPoint);
    other->setStartPoint(startPoint);
    other->setEndPoint(endPoint);
}

QDomElement ElementAngle::toDomElement(QDomDocument &doc, QString basePath)
{
    QDomElement e = Element::toDomElement(doc, basePath);
    e.setAttribute("type", "angle");
    e.appendChild(point2d(doc, originPoint));
    e.appendChild(point2d(doc, startPoint));
    e.appendChild(point2d(doc, endPoint));
    QDomElement f = doc.createElement("Font");
    f.setAttribute("family", font.family());
    f.setAttribute("pointsize", font.pointSize());
    e.appendChild(f);
    return e;
}

bool ElementAngle::fromDomElement(QDomDocument &doc, QDomElement &element, QString basePath)
{
    Element::fromDomElement(doc, element, basePath);
    // A missing Point2d gives a null element here, whose attributes read as 0, so that point
    // becomes (0, 0) and the method still returns true.
    const QDomElement origin = element.firstChildElement("Point2d");
    const QDomElement start = origin.nextSiblingElement("Point2d");
    const QDomElement end = start.nextSiblingElement("Point2d");
    originPoint = readPoint(origin);
    startPoint = readPoint(start);
    endPoint = readPoint(end);
    const QDomElement f = element.firstChildElement("Font");
    // Without a Font node the font set before stays.
    if (!f.isNull()) {
        font = QFont(f.attribute("family"), f.attribute("pointsize").toInt());
    }
    return true;
}
