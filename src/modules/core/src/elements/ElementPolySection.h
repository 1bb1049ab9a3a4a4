#pragma once

#include "elements/ElementSpaceWarp.h"

// A band along a polyline in plan, unrolled segment by segment; the band is
// measured to the right of the direction of travel.
class ElementPolySection : public ElementSpaceWarp
{
public:
    ElementPolySection();
    ~ElementPolySection() override;

    cv::Mat_<double> computeProcProjectionM() override;
    cv::Mat_<double> getForceProjectionM(int forceProjection) override;
    bool recreateHandles() override;
};
