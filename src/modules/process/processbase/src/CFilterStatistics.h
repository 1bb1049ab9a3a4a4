#pragma once

#include "CFilter.h"

// Count, mean, RMS, mean absolute value, sample standard deviation, minimum
// and maximum of a layer's data values, and two histograms of 2h + 1 bins:
// one in units of the RMS, one in layer units over [-M, M] with M the
// largest absolute value. Walks the tiles on the caller's thread.
class CFilterStatistics : public CFilter
{
public:
    explicit CFilterStatistics(const QString &name);
    ~CFilterStatistics() override;

    bool compute(std::shared_ptr<CCommand> command) override;

    virtual int getHistogramHalfSize();
    virtual void setHistogramHalfSize(int value);
    virtual double getRms();
    virtual void setRms(double value);
    virtual double getAve();
    virtual void setAve(double value);
    virtual double getStd();
    virtual void setStd(double value);
    virtual double getMean();
    virtual void setMean(double value);
    virtual double getMax();
    virtual void setMax(double value);
    virtual double getMin();
    virtual void setMin(double value);
    virtual int getCount();
    virtual void setCount(int value);

    // Row 0 bin positions, row 1 counts.
    cv::Mat normHistogram;
    double normBinWidth = 0;
    cv::Mat valueHistogram;
    double valueBinWidth = 0;

private:
    // Calls visit(v) for every data value of the layer; false when a tile
    // could not be had.
    template <typename Visit> bool forEachValue(int type, Visit visit);

    int histogramHalfSize = 5;
    double rms = 0;
    double ave = 0;
    double std = 0;
    double mean = 0;
    double max = 0;
    double min = 0;
    int count = 0;
    qint64 areaMinX = 0, areaMinY = 0, areaMaxX = -1, areaMaxY = -1;
};
