#pragma once

#include "CFilter.h"

// The smallest and largest data value of a layer; pixels equal to the
// filter's no-data value are not data.
class CFilterFindMinMax : public CFilter
{
public:
    explicit CFilterFindMinMax(const QString &name);
    ~CFilterFindMinMax() override;

    // Always walks the whole source layer and stores its range as the
    // filter's tile range.
    bool compute(std::shared_ptr<CCommand> command) override;

    virtual double getMin();
    virtual void setMin(double value);
    virtual double getMax();
    virtual void setMax(double value);

private:
    // A layer without data keeps these.
    double min = 1.6179238213760842e308;
    double max = -1.6179238213760842e308;
};
