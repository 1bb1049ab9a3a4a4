#pragma once

#include "elements/Elements.h"

// State of the profile-lines tool of the 2D views; its type id is the tool
// id. The lines and curves of a profile are its direct children.
class ElementProfileLines : public Element
{
public:
    ElementProfileLines() { type = ElementType::ProfileLines; }
    ~ElementProfileLines() override = default;

    QList<std::shared_ptr<Element>> lines;
    double first = 0.1;
    double second = 0.1;
};
