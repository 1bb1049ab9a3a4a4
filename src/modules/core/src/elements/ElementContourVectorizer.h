#pragma once

#include "elements/Elements.h"

// Contour vectorizer job. So far it carries only its type id, so that the factory and the
// element tree can hold it; its members and forms come with its own kind.
class ElementContourVectorizer : public Element
{
public:
    ElementContourVectorizer() { type = 1030; }
    ~ElementContourVectorizer() override = default;
};
