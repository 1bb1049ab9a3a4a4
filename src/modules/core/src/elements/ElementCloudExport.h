#pragma once

#include "elements/Elements.h"

// Point-cloud export job. So far it carries only its type id, so that the factory and the
// element tree can hold it; its members and forms come with its own kind.
class ElementCloudExport : public Element
{
public:
    ElementCloudExport() { type = 1028; }
    ~ElementCloudExport() override = default;
};
