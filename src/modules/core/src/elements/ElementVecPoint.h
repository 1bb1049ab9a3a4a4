#pragma once

#include "elements/Elements.h"

// Vector drawing point. So far it carries only its type id, so that the factory and the
// element tree can hold it; its members and forms come with its own kind.
class ElementVecPoint : public Element
{
public:
    ElementVecPoint()
    {
        type = 1042;
        vectorPart = true;
    }
    ~ElementVecPoint() override = default;
};
