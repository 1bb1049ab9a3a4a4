#pragma once

#include "elements/Elements.h"

// Section unfolded along a polyline. So far it carries only its type id, so that the factory and
// the element tree can hold it; its members and forms come with its own kind.
class ElementPolySection : public Element
{
public:
    ElementPolySection() { type = 1025; }
    ~ElementPolySection() override = default;
};
