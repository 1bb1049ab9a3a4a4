#pragma once

#include "elements/Elements.h"

// Vector editing tool: insert a point. So far it carries only its type id, so that the factory and
// the element tree can hold it; its members and forms come with its own kind.
class ElementVecInsertPoint : public Element
{
public:
    ElementVecInsertPoint() { type = 1045; }
    ~ElementVecInsertPoint() override = default;
};
