#pragma once

#include "CFilter.h"

#include <QRect>
#include <QSize>

#include <opencv2/core/mat.hpp>

#include <memory>
#include <vector>

class CCommand;
class ElementScan;

// Makes a per-pixel distance layer (or squared distance, or spherical
// coordinates) from a three-channel point layer, tile for tile.
class CFilterCreateDepth : public CFilter
{
public:
    explicit CFilterCreateDepth(const QString &name);
    ~CFilterCreateDepth() override;

    bool compute(std::shared_ptr<CCommand> command) override;
    // 0 distance, 1 squared distance, 2 spherical (r, phi, theta).
    virtual int getDepthMode();
    virtual void setDepthMode(int mode);

    bool createDepthLayer(std::shared_ptr<CCommand> command);
    bool createSphericalLayer(std::shared_ptr<CCommand> command);
    // createDepthLayer tile by tile, for work that makes the distances
    // beside its own reads of the points: prepareTiles once after
    // CFilter::compute (false in the spherical mode or when the layer
    // cannot be made), then tileDistances for each tile of the source on
    // any worker, each tile once. The points are read as an area, shared
    // with the tile's other readers. False when the tile could not be read
    // or written.
    bool prepareTiles();
    bool tileDistances(int x, int y);

private:
    int depthMode = 0;
};

// Makes the unit surface normal of every measured panorama pixel from its
// neighbours along the row and along the column (panonormals, three floats,
// (0, 0, 0) where none). Needs panovalid and panopoints in the cache, the
// scan as the node's element and a source layer with a tile size.
class CFilterCreateNormalLayer : public CFilter
{
public:
    explicit CFilterCreateNormalLayer(const QString &name);
    ~CFilterCreateNormalLayer() override;

    bool compute(std::shared_ptr<CCommand> command) override;
    virtual bool compute1(std::shared_ptr<CCommand> command);
    // From the range instead of the points: normals face the scanner. Needs
    // panodepth and panovalid; CFilter::compute must have run before.
    // Tangents over windows of half the patch size in arc length, averaged
    // over 2 x 2 pixels. Needs panopoints and panovalid over the tile range
    // and drops panopoints; CFilter::compute must have run before.
    virtual bool compute2(std::shared_ptr<CCommand> command);
    virtual bool compute3(std::shared_ptr<CCommand> command);
    virtual double getMaxPatchSize();
    virtual void setMaxPatchSize(double value);

    // The normals without the layer, block by block, for work that takes
    // each block's normals while it holds the block's points: prepareBlocks
    // once after CFilter::compute (false without a scan whose grid matches
    // its maps), then blockNormals on any worker, with buffers of the
    // worker's own.
    struct BlockBuffers
    {
        // The points and validity as read, over read, which holds the block;
        // the block's normals (CV_32FC3), (0, 0, 0) where a pixel has none.
        cv::Mat P, V, N;
        QRect read;
    };
    bool prepareBlocks();
    // The normals of block, a rectangle of the scan's grid, read with the
    // margins its tangents need, beginning with marginX and marginY and
    // leaving there those it read with: the same normals whatever the
    // block. False when its points could not be read.
    bool blockNormals(const QRect &block, BlockBuffers &buffers, int &marginX, int &marginY);
    // The margins a block is read with first.
    static int firstMargin();

    // Row tangents (CV_32FC3) and their flags (CV_8U) of one band.
    void computeSpatialDerivativeX2(const cv::Mat &points, const cv::Mat &valid, double patch,
                                    cv::Mat &tangents, cv::Mat &flags);
    // Column tangents, pointing towards smaller rows, and flags of one strip.
    void computeSpatialDerivativeY2(const cv::Mat &points, const cv::Mat &valid, double patch,
                                    cv::Mat &tangents, cv::Mat &flags);
    // -dD/dphi of one band of ranges (0 where the window lacks an end).
    static cv::Mat computeSpatialDerivativeDRDPHI(const cv::Mat &depth, const cv::Mat &phi,
                                                  const cv::Mat &valid, double patch, double theta0,
                                                  double theta1);
    // -dD/dtheta of one strip; empty when the row counts differ.
    static cv::Mat computeSpatialDerivativeDRDTHETA_fast(const cv::Mat &depth, const cv::Mat &theta,
                                                         const cv::Mat &valid, double patch);

private:
    // The scan's grid as the blocks of compute1 share it.
    struct NormalGrid
    {
        int rows = 0, cols = 0;
        QSize tile;
        cv::Mat theta; // polar angle of each row, a column of doubles
        double phiStep = 0, thetaStep = 0;
    };
    // The grid of the scan and its maps; false where they do not match.
    bool makeGrid(NormalGrid &grid);
    // The scan and its maps once the grid is checked against them.
    std::shared_ptr<ElementScan> checkedScan(cv::Mat &phi, cv::Mat &theta, int &rows, int &cols);
    // The normal layer with all the tiles the blocks write.
    bool makeNormalTiles(const NormalGrid &grid);
    // The normals block by block, tile after tile: 1 when all are written,
    // 0 when a stop left some out, -1 on a failure.
    int blockPass(const NormalGrid &grid);
    // Reads one block of points with the margins its tangents need (into
    // the worker's buffers), beginning with marginX and marginY and leaving
    // there those it read with, and makes its normals.
    bool blockNormals(const NormalGrid &grid, const QRect &block, BlockBuffers &buffers,
                      int &marginX, int &marginY);
    // The normals of block from points P and validity V read over read,
    // which holds it; where a tangent's walk runs past read its pixel is
    // left without one and listed in shortPixels, and needX (along rows) or
    // needY (along columns) is the reach its window needs beyond the block.
    void blockNormals(const NormalGrid &grid, const cv::Mat &P, const cv::Mat &V, const QRect &read,
                      const QRect &block, cv::Mat &N, int &needX, int &needY,
                      std::vector<cv::Point> &shortPixels) const;
    // The normal of pixel (r, c), whose point is point, from its own row and
    // column read over its windows' reach; false when they could not be read.
    bool lineNormal(const NormalGrid &grid, int r, int c, const cv::Vec3d &point, cv::Vec3f &n);
    // The length factor of row r's tangent windows.
    static double rowFactor(const NormalGrid &grid, int r);

    double maxPatchSize = 0.05;
    // The grid of prepareBlocks.
    NormalGrid m_grid;
};
