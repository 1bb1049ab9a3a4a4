#pragma once

#include "elements/ElementSpaceWarp.h"

// The wall of a vertical cylinder of elliptic cross-section, unrolled; the
// band is measured radially, positive outside the ellipse.
class ElementCylindricalSection : public ElementSpaceWarp
{
public:
    ElementCylindricalSection();
    ~ElementCylindricalSection() override;

    bool recreateHandles() override;

    // The inner offset is kept this far inside the smaller semi-axis, so the
    // band never reaches over the cylinder's axis.
    static constexpr double AXIS_MARGIN = 0.001;
    static constexpr double DEFAULT_HALF_HEIGHT = 10.0;
};
