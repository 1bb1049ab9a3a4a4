#pragma once

#include "elements/Elements.h"

// Vector drawing line. So far it carries only its type id, so that the factory and the
// element tree can hold it; its members and forms come with its own kind.
class ElementVecLine : public Element
{
public:
    ElementVecLine()
    {
        type = 1043;
        vectorPart = true;
    }
    ~ElementVecLine() override = default;
};
