#pragma once

#include "elements/Elements.h"

// Section unfolded around a cylinder. So far it carries only its type id, so that the factory and
// the element tree can hold it; its members and forms come with its own kind.
class ElementCylindricalSection : public Element
{
public:
    ElementCylindricalSection() { type = 1024; }
    ~ElementCylindricalSection() override = default;
};
