#pragma once

#include "elements/Elements.h"

// Vector editing tool: intersect lines. So far it carries only its type id, so that the factory and
// the element tree can hold it; its members and forms come with its own kind.
class ElementIntersectLines : public Element
{
public:
    ElementIntersectLines() { type = 1047; }
    ~ElementIntersectLines() override = default;
};
