#pragma once

#include "elements/Elements.h"

// State of the force-angle tool of the 2D views; its type id is the tool id.
class ElementForceAngle : public Element
{
public:
    ElementForceAngle() { type = ElementType::ForceAngle; }
    ~ElementForceAngle() override = default;

    std::shared_ptr<Element> first;
    std::shared_ptr<Element> second;
};
