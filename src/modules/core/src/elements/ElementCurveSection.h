#pragma once

#include "elements/Elements.h"

// Section unfolded along a curve. So far it carries only its type id, so that the factory and the
// element tree can hold it; its members and forms come with its own kind.
class ElementCurveSection : public Element
{
public:
    ElementCurveSection() { type = 1026; }
    ~ElementCurveSection() override = default;
};
