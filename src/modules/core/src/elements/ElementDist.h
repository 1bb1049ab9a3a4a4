#pragma once

#include "elements/Elements.h"

// Distance annotation. So far it carries only its type id, so that the factory and the
// element tree can hold it; its members and forms come with its own kind.
class ElementDist : public Element
{
public:
    ElementDist() { type = 1005; }
    ~ElementDist() override = default;
};
