#pragma once

#include "elements/ElementSpaceWarp.h"

// A band along a smooth poly-Bezier curve through the control points, unrolled
// along the curve's stations.
class ElementCurveSection : public ElementSpaceWarp
{
public:
    ElementCurveSection();
    ~ElementCurveSection() override;

    cv::Mat_<double> computeProcProjectionM() override;
    bool recreateHandles() override;
};
