#pragma once

#include "elements/Elements.h"

// Text annotation. So far it carries only its type id, so that the factory and the
// element tree can hold it; its members and forms come with its own kind.
class ElementText : public Element
{
public:
    ElementText() { type = 1007; }
    ~ElementText() override = default;
};
