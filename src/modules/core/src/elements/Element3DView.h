#pragma once

#include "elements/Elements.h"

// Settings of a 3D view. So far it carries only its type id, so that the factory and the
// element tree can hold it; its members and forms come with its own kind.
class Element3DView : public Element
{
public:
    Element3DView() { type = 1052; }
    ~Element3DView() override = default;
};
