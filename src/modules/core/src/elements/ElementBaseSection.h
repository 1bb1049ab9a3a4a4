#pragma once

#include "elements/Elements.h"

// Section and layout element. So far it carries its type id and the layout
// file of the view it is drawn in; its other members and forms come with its
// own kind.
class ElementBaseSection : public Element
{
public:
    ElementBaseSection() { type = 1008; }
    ~ElementBaseSection() override = default;

    virtual QString getLayoutFile() const { return layoutFile; }
    virtual void setLayoutFile(QString value) { layoutFile = value; }

protected:
    QString layoutFile;
};
