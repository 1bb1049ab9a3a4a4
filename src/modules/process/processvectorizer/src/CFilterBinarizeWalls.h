#pragma once

#include "CFilterBinaryBase.h"

// Writes the thinned wall lines of a plan into the binary layer: from an
// 8-bit layer the pixels within a threshold band, from a height layer the
// border of the data area; junctions of three or four branches are marked
// (3, 4) and cut free so that the tracer follows each branch on its own.
class CFilterBinarizeWalls : public CFilterBinaryBase
{
public:
    explicit CFilterBinarizeWalls(const QString &name);
    ~CFilterBinarizeWalls() override;

    bool compute(std::shared_ptr<CCommand> command) override;

    virtual double getThresholdLow();
    virtual void setThresholdLow(double value);
    virtual double getThresholdHigh();
    virtual void setThresholdHigh(double value);

    bool createBinaryDouble();
    bool createBinaryThreshold();
    bool breakTJunctions();

    // Line pixels 1, junctions 3 or 4 with their neighbours cleared as the
    // raster order leaves them; the tile border stays 0.
    static cv::Mat markJunctions(const cv::Mat &binary);
    // Data pixels next to one to seven no-data neighbours become 1.
    static void dataBorderTile(const cv::Mat &heights, cv::Mat &binary, double noData);
    // Pixels within [low, high] that are not the no-data byte, then closed.
    static cv::Mat thresholdTile(const cv::Mat &gray, double low, double high, double noData);

private:
    double thresholdLow = 128.0;
    double thresholdHigh = 255.0;
};
