#pragma once

#include "elements/Elements.h"

// Height point annotation. So far it carries only its type id, so that the factory and the
// element tree can hold it; its members and forms come with its own kind.
class ElementHeightPoint : public Element
{
public:
    ElementHeightPoint() { type = 1015; }
    ~ElementHeightPoint() override = default;
};
