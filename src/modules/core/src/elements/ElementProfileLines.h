#pragma once

#include "elements/Elements.h"

// Profile lines. So far it carries only its type id, so that the factory and the
// element tree can hold it; its members and forms come with its own kind.
class ElementProfileLines : public Element
{
public:
    ElementProfileLines() { type = 1049; }
    ~ElementProfileLines() override = default;
};
