#include "CFilterFeature.h"

#include "CCommand.h"
#include "CImgCache.h"
#include "MatTile.h"
#include "ParallelWorkers.h"
#include "TangentWalk.h"
#include "elements/ElementRegisterScan.h"
#include "foundation/cputimer.h"
#include "foundation/ktdefsHelper.h"
#include "matrix/matrixGeom.h"

#include <QDebug>
#include <QMutexLocker>

#include <omp.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <functional>
#include <vector>

namespace {

using tangentwalk::angularStep;
using tangentwalk::bandTheta;
using tangentwalk::lineTangent;
using tangentwalk::norm2;
using tangentwalk::rowWindowFactor;
using tangentwalk::Walk;
using tangentwalk::walkEnds;
using tangentwalk::windowReach;

// Height of an X band and width of a Y strip: a worker holds one band or
// strip of points at a time. The row tangents' polar angles are
// interpolated over bands of this many rows.
constexpr int kUnit = 256;
// Side of the blocks in which the normal layer is made: a worker holds one
// block of points with its margins at a time, whatever the scan's size.
constexpr int kBlock = 256;
// Pixels read around a block for the tangents' windows: most walks end
// within a few. A margin part of a swapped-out neighbour (32 x 320 of a
// read of 320 x 320) is small enough for the cache to take from the
// neighbour's file rather than read the whole tile back.
constexpr int kMargin = 32;
// The widest margin a block is read again with (a block of 256 with it
// 512 x 512 pixels, 6 MiB of points).
constexpr int kMaxMargin = 128;

// The unit normal of row tangent a and column tangent b into n; n is left
// where either is missing.
void crossNormal(const cv::Vec3f &a, const cv::Vec3f &b, cv::Vec3f &n)
{
    const cv::Vec3f m = a.cross(b);
    // A NaN counts as non-zero, as it compares unequal.
    if (m[0] != 0.f || m[1] != 0.f || m[2] != 0.f)
        n = m * (1.f / std::sqrt(m.dot(m)));
}

// The scan's steps a pixel's tangents need.
struct TangentSteps
{
    int rows, cols;
    double phiStep, thetaStep, patch;
};

// What a pixel's walks came to: its normal, or the line whose walk ran past
// what is at hand.
enum class PixelWalk
{
    Done,
    ShortAlong,
    ShortDown
};

// The unit normal of pixel (r, c) into n (left where there is none) from
// its row, of which columns [left, right] are at hand (rowPoint(x),
// rowValid(x)), and its column, of which rows [top, bottom] are (colPoint(y),
// colValid(y)); L lengthens the row's window. Where a walk runs past what is
// at hand, reach is its window's reach and n is left.
template <typename RowPoint, typename RowValid, typename ColPoint, typename ColValid>
PixelWalk pixelNormal(const TangentSteps &t, int r, int c, double L, const RowPoint &rowPoint,
                      const RowValid &rowValid, int left, int right, const ColPoint &colPoint,
                      const ColValid &colValid, int top, int bottom, cv::Vec3f &n, int &reach)
{
    cv::Vec3f along(0, 0, 0), down(0, 0, 0);
    if (lineTangent(rowPoint, rowValid, c, t.cols, t.phiStep, L * t.patch, left, right, false,
                    along, reach) == Walk::Short)
        return PixelWalk::ShortAlong;
    if (lineTangent(colPoint, colValid, r, t.rows, t.thetaStep, t.patch, top, bottom, true, down,
                    reach) == Walk::Short)
        return PixelWalk::ShortDown;
    crossNormal(along, down, n);
    return PixelWalk::Done;
}

// The distances (or squared distances) of n points.
void distances(const cv::Vec3d *p, double *o, size_t n, bool squared)
{
    for (size_t i = 0; i < n; ++i) {
        const double r2 = norm2(p[i]);
        o[i] = squared ? r2 : std::sqrt(r2);
    }
}

// A layer the workers write must exist with its element type first.
bool prepareLayer(CImgCache &cache, quint64 layer, QSize size, int type = CV_32FC3)
{
    cache.setTileSize(layer, size);
    cache.setIgnorer(layer, cv::Scalar::all(0));
    if (!cache.requestTile(0, 0, layer, type))
        return false;
    cache.freeTile(0, 0, layer);
    return true;
}

} // namespace

CFilterCreateDepth::CFilterCreateDepth(const QString &name) : CFilter(name)
{}

CFilterCreateDepth::~CFilterCreateDepth() = default;

int CFilterCreateDepth::getDepthMode()
{
    return depthMode;
}

void CFilterCreateDepth::setDepthMode(int mode)
{
    depthMode = mode;
}

bool CFilterCreateDepth::compute(std::shared_ptr<CCommand> command)
{
    if (depthMode == 2)
        return createSphericalLayer(command);
    return createDepthLayer(command);
}

bool CFilterCreateDepth::createDepthLayer(std::shared_ptr<CCommand> command)
{
    TicTocHelper timer(QStringLiteral("Create Depth Layer"));
    if (!CFilter::compute(command))
        return false;
    QMutexLocker lock(&mutex);
    cache->setTileSize(destinationLayer, cache->getTileSize(sourceLayer));
    const bool squared = depthMode == 1;
    walkTiles(
        minX, minY, maxX, maxY,
        [&](qint64, int x, int y) {
            if (!cache->hasTile(x, y, sourceLayer))
                return true;
            std::shared_ptr<Tile> src, dst;
            cv::Mat S, D;
            if (!checkOut(x, y, sourceLayer, CV_64FC3, src, S, true))
                return false;
            if (!checkOut(x, y, destinationLayer, CV_64F, dst, D)) {
                cache->freeTile(x, y, sourceLayer);
                return false;
            }
            // The tile's own matrix is written when it has the shape: a new
            // one of tens of megabytes per tile costs as much as the distances.
            cv::Mat out = D;
            if (out.rows != S.rows || out.cols != S.cols || out.type() != CV_64F ||
                !out.isContinuous()) {
                out.create(S.rows, S.cols, CV_64F);
                static_cast<MatTile *>(dst.get())->setData(out);
            }
            const cv::Mat P = S.isContinuous() ? S : S.clone();
            distances(P.ptr<cv::Vec3d>(), out.ptr<double>(), P.total(), squared);
            cache->freeTile(x, y, sourceLayer);
            cache->freeTile(x, y, destinationLayer);
            return true;
        },
        QString(), true);
    return true;
}

bool CFilterCreateDepth::prepareTiles()
{
    if (!cache || depthMode == 2)
        return false;
    const cv::Mat list = cache->getTileList(sourceLayer);
    if (list.rows == 0)
        return true;
    // The layer takes its type from its first tile; the workers write the
    // others as areas.
    cache->setTileSize(destinationLayer, cache->getTileSize(sourceLayer));
    const qint64 *first = list.ptr<qint64>(0);
    if (!cache->requestTile(int(first[0]), int(first[1]), destinationLayer, CV_64F))
        return false;
    cache->freeTile(int(first[0]), int(first[1]), destinationLayer);
    return true;
}

bool CFilterCreateDepth::tileDistances(int x, int y)
{
    if (!cache->hasTile(x, y, sourceLayer))
        return true;
    const QSize T = cache->getTileSize(sourceLayer);
    // Views on the tile's points, which the workers reading its blocks
    // share, where a tile checked out for the distances shut them out.
    CImgCache::AreaReader reader(*cache, sourceLayer);
    std::vector<CImgCache::AreaReader::Block> blocks;
    if (reader.type() != CV_64FC3 ||
        !reader.viewRect(
            QRectF(double(x) * T.width(), double(y) * T.height(), T.width(), T.height()), blocks))
        return false;
    std::shared_ptr<Tile> dst;
    cv::Mat D;
    if (!checkOut(x, y, destinationLayer, CV_64F, dst, D))
        return false;
    if (D.rows != T.height() || D.cols != T.width() || D.type() != CV_64F) {
        D.create(T.height(), T.width(), CV_64F);
        static_cast<MatTile *>(dst.get())->setData(D);
    }
    D.setTo(cv::Scalar(0));
    // A whole tile's area is in the tile's own order of rows.
    for (const CImgCache::AreaReader::Block &b : blocks)
        for (int r = 0; r < b.rows && !b.data.empty(); ++r)
            distances(b.data.ptr<cv::Vec3d>(r), D.ptr<double>(b.row + r) + b.col, size_t(b.cols),
                      depthMode == 1);
    cache->freeTile(x, y, destinationLayer);
    return true;
}

bool CFilterCreateDepth::createSphericalLayer(std::shared_ptr<CCommand> command)
{
    TicTocHelper timer(QStringLiteral("Create Spherical Layer"));
    if (!CFilter::compute(command))
        return false;
    QMutexLocker lock(&mutex);
    cache->setTileSize(destinationLayer, cache->getTileSize(sourceLayer));
    walkTiles(
        minX, minY, maxX, maxY,
        [&](qint64, int x, int y) {
            if (!cache->hasTile(x, y, sourceLayer))
                return true;
            std::shared_ptr<Tile> src, dst;
            cv::Mat S, D;
            if (!checkOut(x, y, sourceLayer, CV_64FC3, src, S, true))
                return false;
            if (!checkOut(x, y, destinationLayer, CV_64FC3, dst, D)) {
                cache->freeTile(x, y, sourceLayer);
                return false;
            }
            cv::Mat polar(S.rows, S.cols, CV_64FC3);
            for (int r = 0; r < S.rows; ++r) {
                const cv::Vec3d *p = S.ptr<cv::Vec3d>(r);
                cv::Vec3d *o = polar.ptr<cv::Vec3d>(r);
                for (int c = 0; c < S.cols; ++c) {
                    const double rr = std::sqrt(norm2(p[c]));
                    // A pixel without a point stays (0, 0, 0).
                    o[c] = rr > 0 ? cv::Vec3d(rr, std::atan2(p[c][1], p[c][0]),
                                              std::acos(p[c][2] / rr))
                                  : cv::Vec3d(0, 0, 0);
                }
            }
            static_cast<MatTile *>(dst.get())->setData(polar);
            cache->freeTile(x, y, sourceLayer);
            cache->freeTile(x, y, destinationLayer);
            return true;
        },
        QString(), true);
    return true;
}

CFilterCreateNormalLayer::CFilterCreateNormalLayer(const QString &name) : CFilter(name)
{
    maxPatchSize = 0.05;
}

CFilterCreateNormalLayer::~CFilterCreateNormalLayer() = default;

double CFilterCreateNormalLayer::getMaxPatchSize()
{
    return maxPatchSize;
}

void CFilterCreateNormalLayer::setMaxPatchSize(double value)
{
    maxPatchSize = value;
}

bool CFilterCreateNormalLayer::compute(std::shared_ptr<CCommand> command)
{
    TicTocHelper timer(QStringLiteral("Create Normal Layer"));
    if (!CFilter::compute(command))
        return false;
    return compute1(command);
}

std::shared_ptr<ElementScan> CFilterCreateNormalLayer::checkedScan(cv::Mat &phi, cv::Mat &theta,
                                                                   int &R, int &C)
{
    const QSize S = cache->getTileSize(sourceLayer);
    auto scan = std::dynamic_pointer_cast<ElementScan>(getElement());
    qDebug() << "Job Type       : " << (scan ? scan->typeName() : QString());
    if (!scan) {
        qWarning() << Q_FUNC_INFO << "no scan element set";
        return nullptr;
    }
    phi = scan->getPhiMap();
    theta = scan->getThetaMap();
    qDebug() << "PhiMap         : " << !phi.empty();
    qDebug() << "ThetaMap       : " << !theta.empty();
    qDebug() << "ValidLayer     : " << cache->hasLayer(ktdefs::TCL_PANOVALID);
    qDebug() << "PointLayer     : " << cache->hasLayer(ktdefs::TCL_PANOPOINTS);
    qDebug() << "SphericalLayer : " << cache->hasLayer(ktdefs::TCL_PANOSPHERICAL);
    qDebug() << "DepthLayer     : " << cache->hasLayer(ktdefs::TCL_PANODEPTH);
    qDebug() << "SourcehLayer   : " << cache->hasLayer(sourceLayer) << sourceLayer << 4194304;
    qDebug() << "TileSize Depth : " << S;
    qDebug() << "MaxPatchSize   : " << maxPatchSize;
    // Rows and columns are the scan's own: tile extents round them up.
    R = int(scan->getRowCount());
    C = int(scan->getColCount());
    if (R <= 0 || C <= 0 || S.isEmpty() || size_t(C) != phi.total() || size_t(R) != theta.total()) {
        qWarning() << Q_FUNC_INFO << "scan grid" << R << "x" << C << "does not match its maps"
                   << theta.total() << phi.total() << "or the source has no tile size" << S;
        return nullptr;
    }
    phi.reshape(1, 1).convertTo(phi, CV_64F);
    theta.reshape(1, R).convertTo(theta, CV_64F);
    return scan;
}

bool CFilterCreateNormalLayer::compute1(std::shared_ptr<CCommand>)
{
    QMutexLocker lock(&mutex);
    if (!cache)
        return false;
    NormalGrid g;
    if (!makeGrid(g))
        return false;
    cache->setTileSize(destinationLayer, g.tile);
    // A layer left half made by a failure is dropped, so that no one reads
    // missing normals as none, and so is one a stop left unfinished.
    const int made = makeNormalTiles(g) ? blockPass(g) : -1;
    if (made < 0)
        qWarning() << Q_FUNC_INFO << "the normal layer could not be made";
    if (made <= 0)
        cache->removeTileLayer(ktdefs::TCL_PANONORMALS);
    return made >= 0;
}

bool CFilterCreateNormalLayer::makeGrid(NormalGrid &g)
{
    cv::Mat phi, theta;
    if (!checkedScan(phi, theta, g.rows, g.cols))
        return false;
    theta.reshape(1, int(theta.total())).convertTo(g.theta, CV_64F);
    g.tile = cache->getTileSize(sourceLayer);
    g.phiStep = angularStep(phi);
    g.thetaStep = angularStep(g.theta);
    return true;
}

bool CFilterCreateNormalLayer::prepareBlocks()
{
    return cache && makeGrid(m_grid);
}

bool CFilterCreateNormalLayer::blockNormals(const QRect &block, BlockBuffers &b, int &marginX,
                                            int &marginY)
{
    return blockNormals(m_grid, block, b, marginX, marginY);
}

int CFilterCreateNormalLayer::firstMargin()
{
    return kMargin;
}

bool CFilterCreateNormalLayer::makeNormalTiles(const NormalGrid &g)
{
    if (!prepareLayer(*cache, ktdefs::TCL_PANONORMALS, g.tile))
        return false;
    // Every tile the blocks will write is made first, each by one worker:
    // made on first write, each would be filled while the workers writing
    // its other blocks queue behind the one filling it. Not under a tile
    // budget: the layer is more than it holds, and tiles made all at once
    // would be written out as they are made, swapping out the points the
    // first blocks read, to be read back empty for them.
    if (cache->getTileBudget() > 0)
        return true;
    const int tilesX = (g.cols - 1) / g.tile.width() + 1;
    const int tilesY = (g.rows - 1) / g.tile.height() + 1;
    std::atomic<bool> failed{false};
    std::atomic<int> nextTile{0};
    runWorkers(std::max(1, getThreads()), [&](int, int) {
        for (int t = nextTile++; t < tilesX * tilesY; t = nextTile++) {
            const int x = t % tilesX, y = t / tilesX;
            if (!cache->requestTile(x, y, ktdefs::TCL_PANONORMALS, CV_32FC3))
                failed = true;
            else
                cache->freeTile(x, y, ktdefs::TCL_PANONORMALS);
        }
    });
    return !failed;
}

int CFilterCreateNormalLayer::blockPass(const NormalGrid &g)
{
    // The workers take the blocks tile after tile, all of them in the same
    // tile at a time: under a tile budget each tile of points is read back
    // once for the pass, and what a block reads beyond its tile is a margin,
    // which the cache takes from a swapped-out neighbour's file.
    const QSize T = g.tile;
    const int bw = std::min(kBlock, T.width()), bh = std::min(kBlock, T.height());
    const int tilesX = (g.cols - 1) / T.width() + 1, tilesY = (g.rows - 1) / T.height() + 1;
    const int perX = (T.width() + bw - 1) / bw, perTile = perX * ((T.height() + bh - 1) / bh);
    const int units = tilesX * tilesY * perTile;
    const QRect scan(0, 0, g.cols, g.rows);
    std::atomic<bool> failed{false};
    std::atomic<int> done{0};
    std::atomic<int> nextUnit{0};
    // The margins the blocks of each row of blocks last needed, the first
    // margins of the next: the rows' windows are alike along them (the same
    // polar angles, points at like distances), and a block read again for
    // wider margins costs its read and its tangents twice.
    const int blockRows = (g.rows - 1) / bh + 1;
    std::vector<std::atomic<int>> needX(static_cast<size_t>(blockRows)),
        needY(static_cast<size_t>(blockRows));
    for (int r = 0; r < blockRows; ++r) {
        needX[size_t(r)] = kMargin;
        needY[size_t(r)] = kMargin;
    }
    const auto widen = [](std::atomic<int> &need, int margin) {
        for (int was = need.load(); margin > was && !need.compare_exchange_weak(was, margin);)
            ;
    };
    runWorkers(std::max(1, getThreads()), [&](int, int) {
        // Each worker reads its blocks into the same matrices.
        BlockBuffers buffers;
        for (int u = nextUnit++; !failed && u < units; u = nextUnit++) {
            if (isTryStop())
                break;
            const int t = u / perTile, i = u % perTile;
            // The next tile is brought in once the workers are all at this
            // one, its layers by the workers taking the second, third and
            // fourth blocks, side by side: one worker reading back (and
            // making room for) all three took longer than the others took
            // for the tile's blocks.
            if (i >= 1 && i <= 3 && t + 1 < tilesX * tilesY) {
                const int x = (t + 1) % tilesX, y = (t + 1) / tilesX;
                if (i == 1)
                    cache->bringIn(x, y, ktdefs::TCL_PANOPOINTS, CV_64FC3, false);
                else if (i == 2)
                    cache->bringIn(x, y, ktdefs::TCL_PANONORMALS, CV_32FC3, true);
                else
                    cache->bringIn(x, y, ktdefs::TCL_PANOVALID, CV_8U, false);
            }
            const QRect block = QRect(t % tilesX * T.width() + i % perX * bw,
                                      t / tilesX * T.height() + i / perX * bh, bw, bh)
                                    .intersected(scan);
            if (block.isEmpty()) {
                ++done;
                continue;
            }
            const size_t row = size_t(block.y() / bh);
            int marginX = needX[row], marginY = needY[row];
            QRectF out(block);
            if (!blockNormals(g, block, buffers, marginX, marginY) ||
                !cache->setRect(ktdefs::TCL_PANONORMALS, buffers.N, out, false)) {
                failed = true;
                continue;
            }
            widen(needX[row], marginX);
            widen(needY[row], marginY);
            ++done;
        }
    });
    if (failed)
        return -1;
    return done == units ? 1 : 0;
}

bool CFilterCreateNormalLayer::blockNormals(const NormalGrid &g, const QRect &block,
                                            BlockBuffers &b, int &marginX, int &marginY)
{
    const QRect scan(0, 0, g.cols, g.rows);
    cv::Mat &P = b.P, &V = b.V, &N = b.N;
    // Most tangents end within a few pixels; the blocks whose windows run
    // past the margin (long gaps, rows near the poles, points close to the
    // scanner) are read again with the margins their windows need.
    // Beyond kMaxMargin the few pixels whose windows reach that far (a
    // point close to the scanner) read their own row and column instead.
    std::vector<cv::Point> shortPixels;
    for (;;) {
        const QRect read = block.adjusted(-marginX, -marginY, marginX, marginY).intersected(scan);
        b.read = read;
        if (!cache->getRect(ktdefs::TCL_PANOPOINTS, QRectF(read), false, cv::Scalar::all(0), P) ||
            !cache->getRect(ktdefs::TCL_PANOVALID, QRectF(read), false, cv::Scalar::all(0), V) ||
            P.type() != CV_64FC3 || V.type() != CV_8U || P.size() != V.size() ||
            P.rows != read.height() || P.cols != read.width())
            return false;
        int needX = 0, needY = 0;
        shortPixels.clear();
        blockNormals(g, P, V, read, block, N, needX, needY, shortPixels);
        if (shortPixels.empty())
            break;
        const int wantX = std::min(std::max(marginX, needX), kMaxMargin);
        const int wantY = std::min(std::max(marginY, needY), kMaxMargin);
        if (wantX == marginX && wantY == marginY) {
            for (const cv::Point &q : shortPixels)
                if (!lineNormal(g, q.y, q.x, P.at<cv::Vec3d>(q.y - read.top(), q.x - read.left()),
                                N.at<cv::Vec3f>(q.y - block.top(), q.x - block.left())))
                    return false;
            break;
        }
        marginX = wantX;
        marginY = wantY;
    }
    return true;
}

void CFilterCreateNormalLayer::blockNormals(const NormalGrid &g, const cv::Mat &P, const cv::Mat &V,
                                            const QRect &read, const QRect &block, cv::Mat &N,
                                            int &needX, int &needY,
                                            std::vector<cv::Point> &shortPixels) const
{
    const TangentSteps steps{g.rows, g.cols, g.phiStep, g.thetaStep, maxPatchSize};
    const int left = read.left(), top = read.top();
    N.create(block.height(), block.width(), CV_32FC3);
    N.setTo(cv::Scalar::all(0));
    for (int r = block.top(); r <= block.bottom(); ++r) {
        const double L = rowFactor(g, r);
        const cv::Vec3d *p = P.ptr<cv::Vec3d>(r - top);
        const uchar *v = V.ptr<uchar>(r - top);
        const auto rowPoint = [p, left](int x) { return p[x - left]; };
        const auto rowValid = [v, left](int x) { return v[x - left] != 0; };
        cv::Vec3f *n = N.ptr<cv::Vec3f>(r - block.top());
        for (int c = block.left(); c <= block.right(); ++c) {
            if (!rowValid(c))
                continue;
            const auto colPoint = [&P, c, left, top](int y) {
                return P.at<cv::Vec3d>(y - top, c - left);
            };
            const auto colValid = [&V, c, left, top](int y) {
                return V.at<uchar>(y - top, c - left) != 0;
            };
            int reach = 0;
            const PixelWalk walk =
                pixelNormal(steps, r, c, L, rowPoint, rowValid, left, read.right(), colPoint,
                            colValid, top, read.bottom(), n[c - block.left()], reach);
            if (walk == PixelWalk::Done)
                continue;
            (walk == PixelWalk::ShortAlong ? needX : needY) =
                std::max(walk == PixelWalk::ShortAlong ? needX : needY, reach);
            shortPixels.emplace_back(c, r);
        }
    }
}

double CFilterCreateNormalLayer::rowFactor(const NormalGrid &g, int r)
{
    // The polar angles are interpolated over bands of kUnit rows.
    const int y0 = r / kUnit * kUnit, h = std::min(kUnit, g.rows - y0);
    return rowWindowFactor(
        bandTheta(g.theta.at<double>(y0), g.theta.at<double>(y0 + h - 1), r - y0, h));
}

bool CFilterCreateNormalLayer::lineNormal(const NormalGrid &g, int r, int c, const cv::Vec3d &point,
                                          cv::Vec3f &n)
{
    // The pixel's own row and column over its windows' reach, read apart.
    const TangentSteps steps{g.rows, g.cols, g.phiStep, g.thetaStep, maxPatchSize};
    const double L = rowFactor(g, r);
    const int wx = std::max(1, windowReach(point, g.phiStep, L * maxPatchSize, g.cols));
    const int wy = std::max(1, windowReach(point, g.thetaStep, maxPatchSize, g.rows));
    const int left = std::max(c - wx, 0), right = std::min(g.cols - 1, c + wx);
    const int top = std::max(r - wy, 0), bottom = std::min(g.rows - 1, r + wy);
    cv::Mat rowP, rowV, colP, colV;
    const QRectF row(left, r, right - left + 1, 1), column(c, top, 1, bottom - top + 1);
    if (!cache->getRect(ktdefs::TCL_PANOPOINTS, row, false, cv::Scalar::all(0), rowP) ||
        !cache->getRect(ktdefs::TCL_PANOVALID, row, false, cv::Scalar::all(0), rowV) ||
        !cache->getRect(ktdefs::TCL_PANOPOINTS, column, false, cv::Scalar::all(0), colP) ||
        !cache->getRect(ktdefs::TCL_PANOVALID, column, false, cv::Scalar::all(0), colV) ||
        rowP.type() != CV_64FC3 || colP.type() != CV_64FC3 || rowV.type() != CV_8U ||
        colV.type() != CV_8U || int(rowP.total()) != right - left + 1 ||
        rowV.total() != rowP.total() || int(colP.total()) != bottom - top + 1 ||
        colV.total() != colP.total())
        return false;
    const auto rowPoint = [&](int x) { return rowP.at<cv::Vec3d>(0, x - left); };
    const auto rowValid = [&](int x) { return rowV.at<uchar>(0, x - left) != 0; };
    const auto colPoint = [&](int y) { return colP.at<cv::Vec3d>(y - top, 0); };
    const auto colValid = [&](int y) { return colV.at<uchar>(y - top, 0) != 0; };
    int reach = 0;
    return pixelNormal(steps, r, c, L, rowPoint, rowValid, left, right, colPoint, colValid, top,
                       bottom, n, reach) == PixelWalk::Done;
}

cv::Mat CFilterCreateNormalLayer::computeSpatialDerivativeDRDPHI(const cv::Mat &D,
                                                                 const cv::Mat &phi,
                                                                 const cv::Mat &V, double patch,
                                                                 double theta0, double theta1)
{
    const int h = D.rows;
    const int n = std::min(D.cols, int(phi.total()));
    cv::Mat G(h, D.cols, CV_32F, cv::Scalar(0));
    const double s = angularStep(phi);
    const double *f = phi.ptr<double>();
    for (int i = 0; i < h; ++i) {
        const double L = rowWindowFactor(bandTheta(theta0, theta1, i, h));
        const double *d = D.ptr<double>(i);
        const uchar *v = V.ptr<uchar>(i);
        float *g = G.ptr<float>(i);
        for (int c = 1; c < n - 1; ++c) {
            const int w = v[c] ? windowReach(d[c], s, L * patch, n) : 0;
            if (w == 0)
                continue;
            // The walk ends at three centimetres of range along a row.
            const auto apart = [&](int x) { return v[x] && std::abs(d[x] - d[c]) > 0.03; };
            int j = 0, k = 0;
            walkEnds(apart, c, std::max(c - w, 0), std::min(n - 1, c + w), 0, n - 1, j, k);
            if (v[j] && v[k] && f[j] != f[k])
                g[c] = float((d[k] - d[j]) / (f[j] - f[k]));
        }
    }
    return G;
}

cv::Mat CFilterCreateNormalLayer::computeSpatialDerivativeDRDTHETA_fast(const cv::Mat &D,
                                                                        const cv::Mat &theta,
                                                                        const cv::Mat &V,
                                                                        double patch)
{
    const int R = D.rows;
    if (R != V.rows || size_t(R) != theta.total()) {
        qWarning() << "ERROR: depth.rows, valid.rows and theta.rows are not equal: " << R << V.rows
                   << theta.total();
        return cv::Mat();
    }
    cv::Mat G(R, D.cols, CV_32F, cv::Scalar(0));
    const double s = angularStep(theta);
    const double *t = theta.ptr<double>();
    for (int r = 1; r < R - 1; ++r) {
        for (int c = 0; c < D.cols; ++c) {
            const double dc = D.at<double>(r, c);
            const int w = V.at<uchar>(r, c) ? windowReach(dc, s, patch, R) : 0;
            if (w == 0)
                continue;
            // One centimetre of range along a column.
            const auto apart = [&](int y) {
                return V.at<uchar>(y, c) && std::abs(D.at<double>(y, c) - dc) > 0.01;
            };
            int j = 0, k = 0;
            walkEnds(apart, r, std::max(r - w, 0), std::min(R - 1, r + w), 0, R - 1, j, k);
            if (V.at<uchar>(j, c) && V.at<uchar>(k, c) && t[j] != t[k])
                G.at<float>(r, c) =
                    float((D.at<double>(k, c) - D.at<double>(j, c)) / (t[j] - t[k]));
        }
    }
    return G;
}

bool CFilterCreateNormalLayer::compute3(std::shared_ptr<CCommand>)
{
    QMutexLocker lock(&mutex);
    if (!cache)
        return false;
    const QSize S = cache->getTileSize(sourceLayer);
    cv::Mat phi, theta;
    int R = 0, C = 0;
    if (!checkedScan(phi, theta, R, C))
        return false;
    cache->setTileSize(destinationLayer, S);
    constexpr quint64 kDPhi = 0x400001;
    constexpr quint64 kDTheta = 0x400002;
    const int threads = std::max(1, getThreads());
    const double patch = maxPatchSize;
    const int strips = (C + kUnit - 1) / kUnit;
    std::atomic<bool> failed{false};
    {
        TicTocHelper t(QStringLiteral("Create Derivative Layer X"));
        if (!prepareLayer(*cache, kDPhi, QSize(C, kUnit), CV_32F))
            failed = true;
        const int bands = (R + kUnit - 1) / kUnit;
#pragma omp parallel num_threads(threads)
        for (int b = omp_get_thread_num(); !failed && b < bands; b += omp_get_num_threads()) {
            const int y0 = b * kUnit;
            const int h = std::min(kUnit, R - y0);
            const QRectF rect(0, y0, C, h);
            cv::Mat D = cache->getRect(ktdefs::TCL_PANODEPTH, rect, false, cv::Scalar::all(0));
            cv::Mat V = cache->getRect(ktdefs::TCL_PANOVALID, rect, false, cv::Scalar::all(0));
            if (D.type() != CV_64F || V.type() != CV_8U || D.size() != V.size()) {
                failed = true;
                continue;
            }
            cv::Mat G = computeSpatialDerivativeDRDPHI(D, phi, V, patch, theta.at<double>(y0),
                                                       theta.at<double>(y0 + h - 1));
            QRectF out = rect;
            if (!cache->setRect(kDPhi, G, out, false))
                failed = true;
        }
    }
    if (!failed) {
        TicTocHelper t(QStringLiteral("Create Derivative Layer Y"));
        if (!prepareLayer(*cache, kDTheta, QSize(kUnit, R), CV_32F))
            failed = true;
#pragma omp parallel num_threads(threads)
        for (int b = omp_get_thread_num(); !failed && b < strips; b += omp_get_num_threads()) {
            const QRectF rect(b * kUnit, 0, kUnit, R);
            cv::Mat D = cache->getRect(ktdefs::TCL_PANODEPTH, rect, false, cv::Scalar::all(0));
            cv::Mat V = cache->getRect(ktdefs::TCL_PANOVALID, rect, false, cv::Scalar::all(0));
            cv::Mat G = computeSpatialDerivativeDRDTHETA_fast(D, theta, V, patch);
            QRectF out = rect;
            if (G.empty() || !cache->setRect(kDTheta, G, out, false))
                failed = true;
        }
    }
    if (!failed) {
        TicTocHelper t(QStringLiteral("Create Normal Layer from distance derivatives"));
        if (!prepareLayer(*cache, ktdefs::TCL_PANONORMALS, S))
            failed = true;
#pragma omp parallel num_threads(threads)
        for (int b = omp_get_thread_num(); !failed && b < strips; b += omp_get_num_threads()) {
            if (isTryStop())
                break;
            const int x0 = b * kUnit;
            const QRectF rect(x0, 0, kUnit, R);
            cv::Mat V = cache->getRect(ktdefs::TCL_PANOVALID, rect, false, cv::Scalar::all(0));
            cv::Mat D = cache->getRect(ktdefs::TCL_PANODEPTH, rect, false, cv::Scalar::all(0));
            cv::Mat gp = cache->getRect(kDPhi, rect, false, cv::Scalar::all(0));
            cv::Mat gt = cache->getRect(kDTheta, rect, false, cv::Scalar::all(0));
            if (V.size() != D.size() || V.size() != gp.size() || V.size() != gt.size() ||
                D.type() != CV_64F || gp.type() != CV_32F || gt.type() != CV_32F) {
                failed = true;
                continue;
            }
            cv::Mat N(R, kUnit, CV_32FC3, cv::Scalar::all(0));
            for (int r = 0; r < R; ++r) {
                const double st = std::sin(theta.at<double>(r)), ct = std::cos(theta.at<double>(r));
                for (int c = 0; c < kUnit && x0 + c < C; ++c) {
                    const double d = D.at<double>(r, c);
                    // A pixel at the origin or on the pole row has no normal
                    // here rather than a non-finite one.
                    if (!V.at<uchar>(r, c) || !(d > 0) || st == 0)
                        continue;
                    const double a = 1 / d, sp = std::sin(phi.at<double>(x0 + c)),
                                 cp = std::cos(phi.at<double>(x0 + c));
                    const double gP = gp.at<float>(r, c), gT = gt.at<float>(r, c);
                    const cv::Vec3f n(float(-(a * ct * cp * gT + cp * st - a * sp * gP / st)),
                                      float(-(a * ct * sp * gT + sp * st + a * cp * gP / st)),
                                      float(-(ct - a * st * gT)));
                    const float len = std::sqrt(n.dot(n));
                    if (std::isfinite(len) && len > 0)
                        N.at<cv::Vec3f>(r, c) = n * (1.f / len);
                }
            }
            QRectF out = rect;
            if (!cache->setRect(ktdefs::TCL_PANONORMALS, N, out, false))
                failed = true;
        }
    }
    cache->removeTileLayer(kDPhi);
    cache->removeTileLayer(kDTheta);
    if (failed)
        qWarning() << Q_FUNC_INFO << "the normal layer could not be made";
    return !failed;
}

namespace {

// Tangent of one line of n points (stride apart in the matrices) over windows
// of arc length D on each side; the walk is the same along rows and columns.
void arcTangents(int n, const std::function<const cv::Vec3d &(int)> &P,
                 const std::function<uchar(int)> &V, double D, bool lowerMinusHigher,
                 const std::function<void(int, const cv::Vec3f &)> &store)
{
    std::vector<double> A(n, 0.0);
    double sum = 0;
    int q = -1;
    for (int i = 0; i < n; ++i) {
        if (V(i)) {
            if (q >= 0)
                sum += std::sqrt(norm2(P(i) - P(q)));
            q = i;
        }
        A[i] = sum;
    }
    for (int c = 1; c < n - 1; ++c) {
        if (!V(c) || A[c] - A[0] < D || A[n - 1] - A[c] < D)
            continue;
        int i = c, step = 2;
        while (i > 0 && A[c] - A[i] < D) {
            i -= step;
            step *= 2;
        }
        int e = std::max(i, 0);
        while (e + 1 < n && A[c] - A[e + 1] > D)
            ++e;
        int k = e;
        while (k >= 0 && V(k) != 1)
            --k;
        if (k < 0)
            continue;
        i = c;
        step = 2;
        while (i < n && A[i] - A[c] < D) {
            i += step;
            step *= 2;
        }
        e = std::min(n - 1, i);
        while (e > 0 && A[e - 1] - A[c] > D)
            --e;
        int l = e;
        while (l < n && V(l) != 1)
            ++l;
        if (l >= n)
            continue;
        const cv::Vec3d d = lowerMinusHigher ? P(k) - P(l) : P(l) - P(k);
        const cv::Vec3d u = d / std::sqrt(norm2(d));
        if (!std::isnan(u[0]))
            store(c, cv::Vec3f(float(u[0]), float(u[1]), float(u[2])));
    }
}

} // namespace

void CFilterCreateNormalLayer::computeSpatialDerivativeX2(const cv::Mat &P, const cv::Mat &V,
                                                          double patch, cv::Mat &T, cv::Mat &F)
{
    T = cv::Mat(P.rows, P.cols, CV_32FC3, cv::Scalar::all(0));
    F = cv::Mat(P.rows, P.cols, CV_8U, cv::Scalar(0));
    const int threads = std::max(1, getThreads());
#pragma omp parallel for num_threads(threads) schedule(static, 1)
    for (int r = 0; r < P.rows; ++r) {
        if (isTryStop())
            continue;
        const cv::Vec3d *p = P.ptr<cv::Vec3d>(r);
        const uchar *v = V.ptr<uchar>(r);
        cv::Vec3f *t = T.ptr<cv::Vec3f>(r);
        uchar *f = F.ptr<uchar>(r);
        arcTangents(
            P.cols, [&](int i) -> const cv::Vec3d & { return p[i]; }, [&](int i) { return v[i]; },
            patch / 2, false,
            [&](int i, const cv::Vec3f &u) {
                t[i] = u;
                f[i] = 1;
            });
    }
}

void CFilterCreateNormalLayer::computeSpatialDerivativeY2(const cv::Mat &P, const cv::Mat &V,
                                                          double patch, cv::Mat &T, cv::Mat &F)
{
    T = cv::Mat(P.rows, P.cols, CV_32FC3, cv::Scalar::all(0));
    F = cv::Mat(P.rows, P.cols, CV_8U, cv::Scalar(0));
    const int threads = std::max(1, getThreads());
#pragma omp parallel for num_threads(threads) schedule(static, 1)
    for (int c = 0; c < P.cols; ++c) {
        if (isTryStop())
            continue;
        arcTangents(
            P.rows, [&](int i) -> const cv::Vec3d & { return P.at<cv::Vec3d>(i, c); },
            [&](int i) { return V.at<uchar>(i, c); }, patch / 2, true,
            [&](int i, const cv::Vec3f &u) {
                T.at<cv::Vec3f>(i, c) = u;
                F.at<uchar>(i, c) = 1;
            });
    }
}

bool CFilterCreateNormalLayer::compute2(std::shared_ptr<CCommand>)
{
    QMutexLocker lock(&mutex);
    if (!cache)
        return false;
    qDebug() << "ValidLayer: " << cache->hasLayer(ktdefs::TCL_PANOVALID);
    qDebug() << "PointLayer: " << cache->hasLayer(ktdefs::TCL_PANOPOINTS);
    const QSize S = cache->getTileSize(sourceLayer);
    if (S.isEmpty() || maxX < minX || maxY < minY) {
        qWarning() << Q_FUNC_INFO << "no tile size or tile range";
        return false;
    }
    cache->setTileSize(destinationLayer, S);
    const int W = int((maxX - minX + 1) * S.width());
    const int H = int((maxY - minY + 1) * S.height());
    const int Sh = S.height();
    constexpr quint64 kRowT = 0x1000001, kRowF = 0x1000002, kColT = 0x1000003, kColF = 0x1000004;
    bool failed = false;
    {
        TicTocHelper t(QStringLiteral("Create Normal Layer DivX"));
        failed = !prepareLayer(*cache, kRowT, QSize(W, Sh)) ||
                 !prepareLayer(*cache, kRowF, QSize(W, Sh), CV_8U);
        for (int y0 = 0; !failed && y0 < H; y0 += Sh) {
            QRectF rect(0, y0, W, Sh);
            cv::Mat P = cache->getRect(ktdefs::TCL_PANOPOINTS, rect, true, cv::Scalar::all(0));
            cv::Mat V = cache->getRect(ktdefs::TCL_PANOVALID, rect, true, cv::Scalar::all(0));
            if (P.type() != CV_64FC3 || V.type() != CV_8U || P.size() != V.size()) {
                failed = true;
                break;
            }
            cv::Mat T, F;
            computeSpatialDerivativeX2(P, V, maxPatchSize, T, F);
            failed =
                !cache->setRect(kRowT, T, rect, false) || !cache->setRect(kRowF, F, rect, false);
        }
    }
    if (!failed) {
        TicTocHelper t(QStringLiteral("Create Normal Layer DivY"));
        failed = !prepareLayer(*cache, kColT, QSize(Sh, H)) ||
                 !prepareLayer(*cache, kColF, QSize(Sh, H), CV_8U);
        for (int x0 = 0; !failed && x0 < W; x0 += Sh) {
            QRectF rect(x0, 0, Sh, H);
            cv::Mat P = cache->getRect(ktdefs::TCL_PANOPOINTS, rect, true, cv::Scalar::all(0));
            cv::Mat V = cache->getRect(ktdefs::TCL_PANOVALID, rect, true, cv::Scalar::all(0));
            if (P.type() != CV_64FC3 || V.type() != CV_8U || P.size() != V.size()) {
                failed = true;
                break;
            }
            cv::Mat T, F;
            computeSpatialDerivativeY2(P, V, maxPatchSize, T, F);
            failed =
                !cache->setRect(kColT, T, rect, false) || !cache->setRect(kColF, F, rect, false);
        }
    }
    if (!failed)
        cache->removeTileLayer(ktdefs::TCL_PANOPOINTS);
    std::atomic<bool> bad{failed};
    if (!failed) {
        TicTocHelper t(QStringLiteral("Create Normal Layer from Vectors"));
        if (!prepareLayer(*cache, ktdefs::TCL_PANONORMALS, S))
            bad = true;
        const int bands = (H + kUnit - 1) / kUnit;
        const int threads = std::max(1, getThreads());
#pragma omp parallel num_threads(threads)
        for (int b = omp_get_thread_num(); !bad && b < bands; b += omp_get_num_threads()) {
            if (isTryStop())
                break;
            const int u = b * kUnit;
            // One row above the band: the 2 x 2 box reaches up and left.
            const int top = std::max(u - 1, 0);
            const QRectF in(0, top, W, u + kUnit - top);
            const cv::Mat tX = cache->getRect(kRowT, in, false, cv::Scalar::all(0));
            const cv::Mat fX = cache->getRect(kRowF, in, false, cv::Scalar::all(0));
            const cv::Mat tY = cache->getRect(kColT, in, false, cv::Scalar::all(0));
            const cv::Mat fY = cache->getRect(kColF, in, false, cv::Scalar::all(0));
            if (tX.rows != int(in.height()) || tX.size() != fX.size() || tX.size() != tY.size() ||
                tX.size() != fY.size()) {
                bad = true;
                continue;
            }
            cv::Mat N(kUnit, W, CV_32FC3, cv::Scalar::all(0));
            bool stopped = false;
            for (int j = 0; j < kUnit && !stopped; ++j) {
                const int r = u + j - top;
                for (int c = 0; c < W; ++c) {
                    if (!fX.at<uchar>(r, c) || !fY.at<uchar>(r, c))
                        continue;
                    cv::Vec3f sx(0, 0, 0), sy(0, 0, 0);
                    float nx = 0, ny = 0;
                    for (int rr = r - 1; rr <= r; ++rr)
                        for (int cc = c - 1; cc <= c; ++cc) {
                            if (rr < 0 || cc < 0)
                                continue;
                            sx += tX.at<cv::Vec3f>(rr, cc);
                            sy += tY.at<cv::Vec3f>(rr, cc);
                            nx += fX.at<uchar>(rr, cc);
                            ny += fY.at<uchar>(rr, cc);
                        }
                    const cv::Vec3f n = (sx * (1.f / nx)).cross(sy * (1.f / ny));
                    const float len = std::sqrt(n.dot(n));
                    // Parallel mean tangents give no normal.
                    if (std::isfinite(len) && len > 0)
                        N.at<cv::Vec3f>(j, c) = n * (1.f / len);
                }
                stopped = isTryStop();
            }
            if (stopped)
                break;
            QRectF out(0, u, W, kUnit);
            if (!cache->setRect(ktdefs::TCL_PANONORMALS, N, out, false))
                bad = true;
        }
    }
    for (quint64 layer : {kRowT, kRowF, kColT, kColF})
        cache->removeTileLayer(layer);
    if (bad)
        qWarning() << Q_FUNC_INFO << "the normal layer could not be made";
    return !bad;
}
