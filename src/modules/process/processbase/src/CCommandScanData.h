#pragma once

#include "CCommand.h"

#include <opencv2/core/mat.hpp>

namespace vyx {
class ScanLineBlock;
}

// One block of scan rows on its way from the scan provider to the stages (type 4).
class CCommandScanData : public CCommand
{
public:
    explicit CCommandScanData(int type = 4);

    std::shared_ptr<vyx::ScanLineBlock> block;
    cv::Mat_<double> points;
    cv::Mat_<uchar> mask;
};
