#pragma once

#include "CFilter.h"

// Replaces the spikes of a double layer: a pixel farther than maxDistance
// from the mean of its kernelSize x kernelSize neighbourhood takes the
// neighbourhood's median. Tiles are read with a margin, so tile borders are
// filtered like the inside. Stops between tiles on request.
class CFilterSpike : public CFilter
{
public:
    explicit CFilterSpike(const QString &name);
    ~CFilterSpike() override;

    // False for a source layer that is not CV_64F. An even kernel size is
    // raised to the next odd one.
    bool compute(std::shared_ptr<CCommand> command) override;

    virtual double getMaxDistance();
    virtual void setMaxDistance(double value);
    virtual int getKernelSize();
    virtual void setKernelSize(int value);

    // Reads src, writes the replaced values into dst (same size); positions
    // closer than half a kernel to the border are left alone.
    bool spikeDouble(cv::Mat_<double> src, cv::Mat_<double> dst);

private:
    double maxDistance = 0.5;
    int kernelSize = 5;
};
