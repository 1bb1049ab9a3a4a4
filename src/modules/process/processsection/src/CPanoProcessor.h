#pragma once

#include "CBurstStage.h"

#include <opencv2/core/mat.hpp>

#include <memory>

class ElementScan;
namespace vyx {
class ScanLineBlock;
}

// The last stage of a virtual-panorama graph: pulls the blocks of the
// project's scans from its splitter, moves their points into the frame of the
// virtual scan and keeps in every pixel of an equirectangular panorama the
// point nearest to the virtual origin. Once the graph is idle the owner
// filters the depth image and writes the panorama as the scan's VYX file.
//
// The images are not locked: the owner touches them only before the first
// block (initNewScan) and after finishInput has returned.
class CPanoProcessor : public CBurstStage
{
public:
    // Depth of a pixel no point landed on (bit pattern 0x7F666666).
    static const float kNoHit;

    CPanoProcessor();
    ~CPanoProcessor() override;

    bool initNewScan();
    void renderBlock(std::shared_ptr<vyx::ScanLineBlock> block);
    // Filters the depth image and writes the panorama as the scan's output
    // file, under a temporary name beside it that replaces the old file only
    // when complete. False when the file cannot be written; after a stop
    // nothing replaces the old file and the result is true.
    bool finalizeCurrentScan();
    int singlePointFilter(double patchSize, double maxDiff);
    int fillPointFilter(double patchSize);

    cv::Mat reflectance; // CV_8UC1
    cv::Mat color;       // CV_8UC3, red, green, blue
    cv::Mat X;           // CV_64FC1, virtual scan frame
    cv::Mat Y;
    cv::Mat Z;
    cv::Mat depth; // CV_32FC1, kNoHit where nothing landed

protected:
    void takeBlock(std::shared_ptr<vyx::ScanLineBlock> block) override { renderBlock(block); }
    void beginBurst() override;

private:
    std::shared_ptr<ElementScan> scan() const;

    // Working memory of renderBlock, kept from one block to the next.
    struct RenderScratch;
    std::unique_ptr<RenderScratch> m_scratch;
    // The steps of renderBlock.
    struct RenderPass;
    bool preparePass(const ElementScan &s, const vyx::ScanLineBlock &block, RenderPass &pass);
    void reserveScratch(size_t most);
    bool sortPiece(const RenderPass &pass, int p0, int m, int chunks);
    void sortChunk(const RenderPass &pass, int p0, int m, int b);
    void drawPiece(const RenderPass &pass, int p0, int chunks);
    void drawBand(const RenderPass &pass, int p0, int chunks, int band);
    void writePixel(const RenderPass &pass, int p0, int i, size_t p, double r);
};

// Brings every azimuth of a 3 x N (r; azimuth; inclination) CV_64FC1 matrix,
// or of a CV_64FC3 image of such triples, into [lower, lower + 2 pi].
void normalizePolarAngles(cv::Mat &polar, double lower);
