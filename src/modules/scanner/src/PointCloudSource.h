#pragma once

#include "ScanSourceBase.h"

// A reader of clouds without grid or scanner frame: each cloud is one row of
// points in project coordinates, served whole, in chunks of points, to the
// conversion of unordered points. The plug-in tells how many points a cloud
// has and reads a range of them; the chunking lives here.
class PointCloudSource : public ScanSourceBase
{
public:
    using ScanSourceBase::ScanSourceBase;

    void getRowsCols(qint64 id, int &rows, int &cols) override;
    void getScanMotion(qint64 id, cv::Mat &motion) override;
    // The block's column range names the points; -1 asks for the next
    // "ssp_xyzPointNumBlockSize" points. A block holds at most kMaxChunk.
    int readScanLineBlock(qint64 id, std::shared_ptr<vyx::ScanLineBlock> &block) override;

    // Points in one block at the most, so that one block stays a sane allocation.
    static constexpr qint64 kMaxChunk = qint64(1) << 24;

protected:
    // Points of cloud id, -1 when there is no such cloud.
    virtual qint64 pointCount(qint64 id) = 0;
    // Reads points first..last of the loaded cloud id into block, whose
    // layers it makes (scanblock::createLayers); a status.
    virtual int readPoints(qint64 id, qint64 first, qint64 last, vyx::ScanLineBlock &block) = 0;
};
