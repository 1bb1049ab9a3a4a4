#pragma once

#include "CFilter.h"

#include <opencv2/core/mat.hpp>

// Turns an 8-bit gray layer into an edge-strength layer: per pixel the larger
// eigenvalue of the smoothed structure tensor, each tile's strongest edge
// scaled to 255. Works on the whole source layer.
class CFilterVectorizeEdge : public CFilter
{
public:
    explicit CFilterVectorizeEdge(const QString &name);
    ~CFilterVectorizeEdge() override;

    bool compute(std::shared_ptr<CCommand> command) override;

    // Kept for the caller; the edge strength does not depend on it.
    virtual double getParameter();
    virtual void setParameter(double value);

    bool edgeFilter();

    // The edge strength of an 8-bit image; rows and columns 0 stay 0.
    static cv::Mat edgeStrength(const cv::Mat &gray);

private:
    double parameter = 0;
};
