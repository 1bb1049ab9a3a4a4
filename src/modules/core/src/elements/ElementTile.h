#pragma once

#include "elements/Elements.h"

// Tile element. So far it carries only its type id, so that the factory and the
// element tree can hold it; its members and forms come with its own kind.
class ElementTile : public Element
{
public:
    ElementTile() { type = 1004; }
    ~ElementTile() override = default;
};
