#pragma once

#include "CBurstStage.h"

#include <QSet>

#include <opencv2/core/mat.hpp>

#include <memory>

class CImgCache;
class ElementBaseSection;
namespace vyx {
class ScanLineBlock;
}

// A worker of the section graph: pulls scan blocks from its splitter on a
// thread of its own, maps their points into section coordinates, keeps those
// inside the section (or unfolds them onto the curve of an unfolded section)
// and hands them, grouped by tile, to the tile pool. It writes no tile itself.
class CTileProcessor : public CBurstStage
{
public:
    CTileProcessor();
    ~CTileProcessor() override;

    void print() override;

    // Fills the curve cells of a curve section once.
    void precomputeHashes();

    // Indicate functions: points is 3 x N (section x, y, z); mask becomes
    // 1 x N, 0 for a used point. Return the number of used points.
    int indicatePlane(std::shared_ptr<vyx::ScanLineBlock> block, cv::Mat_<double> &points,
                      cv::Mat_<uchar> &mask);
    int indicateUnfoldEllipse(std::shared_ptr<vyx::ScanLineBlock> block, cv::Mat_<double> &points,
                              cv::Mat_<uchar> &mask);
    int indicateUnfoldPoly(std::shared_ptr<vyx::ScanLineBlock> block, cv::Mat_<double> &points,
                           cv::Mat_<uchar> &mask);
    int indicateUnfoldCurve(std::shared_ptr<vyx::ScanLineBlock> block, cv::Mat_<double> &points,
                            cv::Mat_<uchar> &mask);
    // Groups the used points into tile batches and hands them to the pool.
    void dispatchPoints(std::shared_ptr<vyx::ScanLineBlock> block, cv::Mat_<double> &points,
                        cv::Mat_<uchar> &mask);
    // Maps a block into section coordinates and renders it; what a burst does
    // with every block.
    void processBlock(std::shared_ptr<vyx::ScanLineBlock> block);
    // Takes the projection and clip box of the section; done at the start of
    // every burst.
    bool prepare();

    std::shared_ptr<CImgCache> cache;
    QSet<qint64> cellHashes;
    double hashCellSize = 0.25;
    cv::Mat projection;
    cv::Mat clipBox;
    double minScanPointDistance = 0;
    double scatterDist = 0.05;

protected:
    void takeBlock(std::shared_ptr<vyx::ScanLineBlock> block) override;
    void beginPass() override { prepared = false; }
    void endPass() override;

private:
    std::shared_ptr<ElementBaseSection> section() const;

    // Whether this pass has taken the section's projection and clip box.
    bool prepared = false;
};
