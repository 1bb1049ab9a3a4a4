#pragma once

#include "elements/Elements.h"

// Web export job. So far it carries only its type id, so that the factory and the
// element tree can hold it; its members and forms come with its own kind.
class ElementWeb : public Element
{
public:
    ElementWeb() { type = 1020; }
    ~ElementWeb() override = default;
};
