#pragma once

#include "CFilter.h"

#include <QSet>

// Quantises a double layer into an integer level layer (no-data INT_MIN):
// level = trunc((value + offset) / step). Isolated levels can be replaced by
// their neighbourhood's median and no-data pixels filled ring by ring with
// medians; the set of levels present is collected over every compute.
class CFilterQuatize : public CFilter
{
public:
    explicit CFilterQuatize(const QString &name);
    ~CFilterQuatize() override;

    // False for a source layer that is not CV_64F.
    bool compute(std::shared_ptr<CCommand> command) override;

    virtual double getOffset();
    virtual void setOffset(double value);
    virtual double getStep();
    virtual void setStep(double value);
    virtual bool getSingleFill();
    virtual void setSingleFill(bool value);
    virtual bool getMedianFill();
    virtual void setMedianFill(bool value);

    // Replaces each level that has at most one equal 8-neighbour by the median
    // of its 3 x 3 block; returns the number of such pixels.
    static int singleFillInt(cv::Mat_<int> &m);
    // Fills no-data pixels next to data with the median of their 3 x 3 block,
    // one ring per pass, until none is left next to data.
    static bool medianFillInt(cv::Mat_<int> &m);

    QSet<int> levels;

private:
    double offset = 0;
    double step = 0.5;
    bool singleFill = true;
    bool medianFill = true;
};
