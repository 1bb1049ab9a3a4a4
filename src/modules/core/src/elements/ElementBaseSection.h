#pragma once

#include "elements/Elements.h"

// Section and layout element. So far it carries only its type id, so that the factory and the
// element tree can hold it; its members and forms come with its own kind.
class ElementBaseSection : public Element
{
public:
    ElementBaseSection() { type = 1008; }
    ~ElementBaseSection() override = default;
};
