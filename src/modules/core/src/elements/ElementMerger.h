#pragma once

#include "elements/Elements.h"

// Layout merger job. So far it carries only its type id, so that the factory and the
// element tree can hold it; its members and forms come with its own kind.
class ElementMerger : public Element
{
public:
    ElementMerger() { type = 1019; }
    ~ElementMerger() override = default;
};
