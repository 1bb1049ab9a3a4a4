#pragma once

#include "elements/Elements.h"

// State of the intersect-lines tool of the 2D views; its type id is the tool id.
class ElementIntersectLines : public Element
{
public:
    ElementIntersectLines() { type = ElementType::IntersectLines; }
    ~ElementIntersectLines() override = default;

    virtual bool getOption() const { return option; }
    virtual void setOption(bool value) { option = value; }

    std::shared_ptr<Element> first;
    std::shared_ptr<Element> second;

protected:
    bool option = false;
};
