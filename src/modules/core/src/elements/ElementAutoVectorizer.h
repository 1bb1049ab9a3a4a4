#pragma once

#include "elements/Elements.h"

// Automatic vectorizer job. So far it carries only its type id, so that the factory and the
// element tree can hold it; its members and forms come with its own kind.
class ElementAutoVectorizer : public Element
{
public:
    ElementAutoVectorizer() { type = 1040; }
    ~ElementAutoVectorizer() override = default;
};
