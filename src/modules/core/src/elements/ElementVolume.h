#pragma once

#include "elements/Elements.h"

// Volume job. So far it carries only its type id, so that the factory and the
// element tree can hold it; its members and forms come with its own kind.
class ElementVolume : public Element
{
public:
    ElementVolume() { type = 1012; }
    ~ElementVolume() override = default;
};
