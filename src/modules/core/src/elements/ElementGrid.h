#pragma once

#include "elements/Elements.h"

// Grid element. So far it carries only its type id, so that the factory and the
// element tree can hold it; its members and forms come with its own kind.
class ElementGrid : public Element
{
public:
    ElementGrid() { type = 1003; }
    ~ElementGrid() override = default;
};
