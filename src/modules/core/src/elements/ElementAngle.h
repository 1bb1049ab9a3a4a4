#pragma once

#include "elements/Elements.h"

// Angle annotation. So far it carries only its type id, so that the factory and the
// element tree can hold it; its members and forms come with its own kind.
class ElementAngle : public Element
{
public:
    ElementAngle() { type = 1009; }
    ~ElementAngle() override = default;
};
