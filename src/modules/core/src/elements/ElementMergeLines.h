#pragma once

#include "elements/Elements.h"

// Vector editing tool: merge lines. So far it carries only its type id, so that the factory and the
// element tree can hold it; its members and forms come with its own kind.
class ElementMergeLines : public Element
{
public:
    ElementMergeLines() { type = 1046; }
    ~ElementMergeLines() override = default;
};
