#pragma once

#include "elements/Elements.h"

// Photo-match job. So far it carries only its type id, so that the factory and the
// element tree can hold it; its members and forms come with its own kind.
class ElementPhotoMatch : public Element
{
public:
    ElementPhotoMatch() { type = 1029; }
    ~ElementPhotoMatch() override = default;
};
