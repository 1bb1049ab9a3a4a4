#pragma once

#include "elements/Elements.h"

// Selection element. So far it carries only its type id, so that the factory and the
// element tree can hold it; its members and forms come with its own kind.
class ElementSelect : public Element
{
public:
    ElementSelect() { type = 1018; }
    ~ElementSelect() override = default;
};
