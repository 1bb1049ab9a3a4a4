#pragma once

#include "elements/Elements.h"

// Vector editing tool: force an angle. So far it carries only its type id, so that the factory and
// the element tree can hold it; its members and forms come with its own kind.
class ElementForceAngle : public Element
{
public:
    ElementForceAngle() { type = 1048; }
    ~ElementForceAngle() override = default;
};
