#pragma once

#include "CBase.h"
#include "CStatus.h"

#include <QSet>
#include <QThread>

#include <opencv2/core/mat.hpp>

#include <condition_variable>
#include <memory>
#include <mutex>

class CImgCache;
class ElementBaseSection;
namespace vyx {
class ScanLineBlock;
}

// A worker of the section graph: pulls scan blocks from its splitter on a
// thread of its own, maps their points into section coordinates, keeps those
// inside the section (or unfolds them onto the curve of an unfolded section)
// and hands them, grouped by tile, to the tile pool. It writes no tile itself.
// The thread runs in bursts, started by the splitter's wake-ups.
class CTileProcessor : public QThread, public CBase, public CStatusAdapter
{
public:
    CTileProcessor();
    ~CTileProcessor() override;

    bool compute(std::shared_ptr<CCommand> command) override;
    void print() override;

    // Returns when the processor has taken every block queued for it and its
    // thread has ended. Its batches may still be in the tile pool.
    void finishInput();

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
    void run() override;

private:
    std::shared_ptr<ElementBaseSection> section() const;
    bool drain();

    std::mutex m_stateMutex;
    std::condition_variable m_idle;
    bool m_active = false;
    bool m_again = false;
};
