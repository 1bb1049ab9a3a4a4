#pragma once

#include "elements/Elements.h"

// Free text in a 2D view: drawn at its position, rotated by its angle and
// scaled by its two scales, in that order, with an optional drop shadow.
class ElementText : public Element
{
public:
    ElementText();
    ~ElementText() override;

    virtual QString getText() const { return text; }
    virtual void setText(QString value) { text = value; }
    virtual QPointF getPos() const { return pos; }
    virtual void setPos(QPointF value) { pos = value; }
    virtual QColor getColor() const { return color; }
    virtual void setColor(QColor value) { color = value; }
    virtual float getAngle() const { return angle; }
    virtual void setAngle(float value) { angle = value; }
    virtual double getScaleX() const { return scaleX; }
    virtual void setScaleX(double value) { scaleX = value; }
    virtual double getScaleY() const { return scaleY; }
    virtual void setScaleY(double value) { scaleY = value; }
    virtual bool getShadow() const { return shadow; }
    virtual void setShadow(bool value) { shadow = value; }
    virtual QColor getShadowColor() const { return shadowColor; }
    virtual void setShadowColor(QColor value) { shadowColor = value; }

    void print(bool verbose = false) override;
    void copyTo(std::shared_ptr<Element> target) override;
    QDomElement toDomElement(QDomDocument &doc, QString basePath) override;
    bool fromDomElement(QDomDocument &doc, QDomElement &element, QString basePath) override;
    // After the type id: the text, the anchor and the angle. Texts travel as
    // records between the system and the drawing converter; without these
    // fields an imported text would arrive empty.
    qint64 toDataStream(QDataStream &stream) override;
    qint64 fromDataStream(QDataStream &stream) override;

protected:
    QString text;
    QPointF pos;
    QColor color{Qt::blue};
    // Radians.
    float angle = 0;
    double scaleX = 1.0;
    // Texts read from a layout file are drawn with y pointing up: -1.
    double scaleY = 1.0;
    bool shadow = false;
    QColor shadowColor{Qt::black};
};
