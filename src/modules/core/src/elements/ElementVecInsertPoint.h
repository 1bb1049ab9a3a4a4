#pragma once

#include "elements/Elements.h"

// State of the insert-point tool of the 2D views; its type id is the tool id.
class ElementVecInsertPoint : public Element
{
public:
    ElementVecInsertPoint() { type = ElementType::VecInsertPoint; }
    ~ElementVecInsertPoint() override = default;
};
