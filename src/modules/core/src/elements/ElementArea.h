#pragma once

#include "elements/Elements.h"

// Area annotation. So far it carries only its type id, so that the factory and the
// element tree can hold it; its members and forms come with its own kind.
class ElementArea : public Element
{
public:
    ElementArea() { type = 1006; }
    ~ElementArea() override = default;
};
