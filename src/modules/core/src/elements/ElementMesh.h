#pragma once

#include "elements/Elements.h"

// Mesh job. So far it carries only its type id, so that the factory and the
// element tree can hold it; its members and forms come with its own kind.
class ElementMesh : public Element
{
public:
    ElementMesh() { type = 1013; }
    ~ElementMesh() override = default;
};
