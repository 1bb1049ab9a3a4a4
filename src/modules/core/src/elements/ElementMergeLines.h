#pragma once

#include "elements/Elements.h"

// State of the merge-lines tool of the 2D views; its type id is the tool id.
class ElementMergeLines : public Element
{
public:
    ElementMergeLines() { type = ElementType::MergeLines; }
    ~ElementMergeLines() override = default;

    std::shared_ptr<Element> first;
    std::shared_ptr<Element> second;
};
