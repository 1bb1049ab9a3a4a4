/*
 * Stores a text label with its position, angle, colours and font, and moves it between three
 * forms: a copy, an XML element and a binary record. Each form first lets the base element handle
 * its share and then adds the label's own fields. XML holds the angle in degrees, while the member
 * and the binary record use radians. The binary reader and writer must keep the same field order.
 */
#include "elements/ElementText.h"

#include <QDebug>
#include <QDomDocument>
#include <QDomElement>

ElementText::ElementText()
{
    type = ElementType::Text;
    flags |= 0x10;
}

ElementText::~ElementText() = default;

void ElementText::print(bool verbose)
{
    if (verbose) {
        Element::print(verbose);
    } else {
        qDebug().noquote() << "Element Type: " + typeName();
    }
    qDebug().noquote() << "Text: " + text;
    qDebug() << "Pos : " << pos.x() << pos.y();
}

void ElementText::copyTo(std::shared_ptr<Element> target)
{
    // A copy shows the same text the same way.
    Element::copyTo(target);
    auto other = std::dynamic_pointer_cast<ElementText>(target);
    if (!other || other.get() == this) {
        return;
    }
    other->setText(text);
    other->setPos(pos);
    other->setColor(color);
    other->setAngle(angle);
    other->setScaleX(scaleX);
    other->setScaleY(scaleY);
    other->setShadow(shadow);
    other->setShadowColor(shadowColor);
}

QDomElement ElementText::toDomElement(QDomDocument &doc, QString basePath)
{
    QDomElement e = Element::toDomElement(doc, basePath);
    e.setAttribute("type", "text");
    QDomElement p = doc.createElement("Point2d");
    p.setAttribute("x", pos.x());
    p.setAttribute("y", pos.y());
    e.appendChild(p);
    QDomElement t = doc.createElement("Text");
    // HexRgb writes #rrggbb without alpha, so a colour read back from XML is opaque.
    t.setAttribute("color", color.name(QColor::HexRgb));
    // Converts radians to degrees; fromDomElement applies the inverse factor, so 1.5708 is written
    // as about 90 and read back as about 1.5708.
    t.setAttribute("angle", double(angle) * 57.29577951308232);
    t.appendChild(doc.createTextNode(text));
    e.appendChild(t);
    QDomElement f = doc.createElement("Font");
    f.setAttribute("family", font.family());
    f.setAttribute("pointsize", font.pointSize());
    e.appendChild(f);
    return e;
}

bool ElementText::fromDomElement(QDomDocument &doc, QDomElement &element, QString basePath)
{
    Element::fromDomElement(doc, element, basePath);
    const QDomElement p = element.firstChildElement("Point2d");
    pos = QPointF(p.attribute("x").toDouble(), p.attribute("y").toDouble());
    const QDomElement t = element.firstChildElement("Text");
    color.setNamedColor(t.attribute("color"));
    angle = float(t.attribute("angle").toDouble() * 0.017453292519943295);
    text = t.text();
    scaleY = -1.0;
    const QDomElement f = element.firstChildElement("Font");
    QFont readFont(f.attribute("family"));
    const int size = f.attribute("pointsize").toInt();
    // QFont accepts only point sizes above 0, and pointSize() gives -1 for a font sized in pixels;
    // the default size then stays.
    if (size > 0) {
        readFont.setPointSize(size);
    }
    // Weight and slant come from the element's flags, not from the Font node, which carries just
    // family and size.
    if (flags & 0x400) {
        readFont.setWeight(75);
    }
    if (flags & 0x800) {
        readFont.setItalic(true);
    }
    font = readFont;
    return true;
}

qint64 ElementText::toDataStream(QDataStream &stream)
{
    QIODevice *device = stream.device();
    // Taken before the base part is written, so the returned byte count covers the whole record;
    // without a device it is 0.
    const qint64 before = device ? device->pos() : 0;
    if (Element::toDataStream(stream) < 0)
        return -1;
    stream << text << pos << angle;
    if (stream.status() != QDataStream::Ok) {
        qWarning() << Q_FUNC_INFO << "cannot write the text" << text;
        return -1;
    }
    return device ? device->pos() - before : 0;
}

qint64 ElementText::fromDataStream(QDataStream &stream)
{
    QIODevice *device = stream.device();
    const qint64 before = device ? device->pos() : 0;
    // Reading the base part may replace the type, so the old one is kept for the failure path
    // below.
    const int oldType = type;
    if (Element::fromDataStream(stream) < 0)
        return -1;
    // Read into locals first and assigned only after the status check, so a failed read cannot
    // leave half a label behind.
    QString t;
    QPointF p;
    float a = 0;
    stream >> t >> p >> a;
    if (stream.status() != QDataStream::Ok) {
        // A record cut short or damaged changes nothing of the text.
        qWarning() << Q_FUNC_INFO << "text record is truncated or damaged";
        type = oldType;
        return -1;
    }
    text = t;
    pos = p;
    angle = a;
    return device ? device->pos() - before : 0;
}
