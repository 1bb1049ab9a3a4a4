#pragma once

#include "elements/Elements.h"

#include <QRectF>

// The rubber-band rectangle of the 2D selection tool. Never written to a
// layout file.
class ElementSelect : public Element
{
public:
    ElementSelect()
    {
        type = ElementType::Select;
        flags &= ~0x2u;
    }
    ~ElementSelect() override = default;

    virtual QRectF getRect() const { return rect; }
    virtual void setRect(QRectF value) { rect = value; }
    virtual bool getFlag() const { return flag; }
    virtual void setFlag(bool value) { flag = value; }

protected:
    QRectF rect;
    bool flag = false;
};
