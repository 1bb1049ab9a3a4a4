#pragma once

#include "elements/Elements.h"

// Group of vector drawing elements. So far it carries only its type id, so that the factory and the
// element tree can hold it; its members and forms come with its own kind.
class ElementVectorizerGroup : public Element
{
public:
    ElementVectorizerGroup()
    {
        type = 1041;
        vectorGroup = true;
    }
    ~ElementVectorizerGroup() override = default;
};
