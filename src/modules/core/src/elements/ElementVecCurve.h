#pragma once

#include "elements/Elements.h"

// Vector drawing curve. So far it carries only its type id, so that the factory and the
// element tree can hold it; its members and forms come with its own kind.
class ElementVecCurve : public Element
{
public:
    ElementVecCurve()
    {
        type = 1044;
        vectorPart = true;
    }
    ~ElementVecCurve() override = default;
};
