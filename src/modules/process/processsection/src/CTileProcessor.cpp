/*
 * Turns blocks of scan points into tile batches for one section. takeBlock loads the section's
 * projection and clip box on the first usable block of a pass; processBlock then maps the points,
 * lets the indicate function for the section type mark the ones to draw, and passes them to
 * dispatchPoints, which groups them by tile. TileBatchCollector copies the points and their
 * attributes into UpdateTileRunnable batches for the shared TileRunnerThreadPool. The mask carried
 * between these steps holds 0 for a used point. A stop drops the batches still open, and endPass
 * cancels what the pool already holds.
 */
#include "CTileProcessor.h"

#include "CCommand.h"
#include "CCommandScanData.h"
#include "CImgCache.h"
#include "CSplitter.h"
#include "TileProcessorWindow.h"
#include "TileRunnerThreadPool.h"
#include "UpdateTileRunnable.h"
#include "VYXchunk.h"
#include "elements/ElementBaseSection.h"
#include "foundation/ConfigFileHandler.h"
#include "foundation/KillProcessHelper.h"
#include "foundation/ktdefsColor.h"
#include "foundation/ktdefsHelper.h"

#include <QDebug>
#include <QMap>

#include <cmath>

namespace {

// Collects the points of one block into one batch per tile; a full batch
// goes to the pool at once, the others when the block is done.
class TileBatchCollector
{
public:
    TileBatchCollector(CTileProcessor &owner, std::shared_ptr<vyx::ScanLineBlock> b,
                       const cv::Mat &pts, std::shared_ptr<ElementBaseSection> s)
        : points(pts), processor(owner), block(std::move(b)), section(std::move(s))
    {
        const QColor c = ktdefs::getIndexColor(int(block->scanID));
        indexColor = cv::Vec3b(uchar(c.red()), uchar(c.green()), uchar(c.blue()));
        // Attributes are taken only when they hold one value per point in one contiguous run,
        // because addPoint indexes them with the plain point index. Otherwise the pointer stays
        // null and selectTile drops that layer.
        const size_t n = size_t(points.cols);
        if (block->reflectance.total() == n && block->reflectance.isContinuous())
            reflectance = block->reflectance.ptr<uchar>();
        if (block->color.total() == n && block->color.isContinuous())
            color = block->color.ptr<cv::Vec3b>();
        // Computed once per block, not per batch: the block's own motion applies first, then the
        // projection.
        motion = cv::Mat(cv::Mat_<double>(processor.projection) * blockMotion());
        layerTypes = quint64(section->getLayerTypes());
    }

    // Makes current the open batch of the tile, creating it if there is none. The first test saves
    // the map lookup while successive points stay in one tile.
    void selectTile(int tx, int ty)
    {
        if (current && current->tileX == tx && current->tileY == ty)
            return;
        const qint64 key = CImgCache::tileKey(tx, ty);
        const auto it = batches.find(key);
        if (it != batches.end()) {
            current = it.value();
            return;
        }
        auto batch = std::make_shared<UpdateTileRunnable>();
        batch->section = section;
        batch->scatterDist = processor.scatterDist;
        batch->cache = processor.cache;
        batch->motion = motion;
        batch->isOrigin = block->isOrigin;
        batch->tileX = tx;
        batch->tileY = ty;
        batch->layerTypes = layerTypes;
        if (layerTypes & ktdefs::TCL_INDEXED)
            batch->indexColorBuffer.create(1, batch->capacity, CV_8UC3);
        // A layer the section wants but the block has no data for is cleared from this batch's own
        // flags, so the flags never name a buffer that was not created.
        if (layerTypes & ktdefs::TCL_REFLECTIVITY) {
            if (reflectance)
                batch->reflectanceBuffer.create(1, batch->capacity, CV_8U);
            else
                batch->layerTypes &= ~quint64(ktdefs::TCL_REFLECTIVITY);
        }
        if (layerTypes & ktdefs::TCL_COLOR) {
            if (color)
                batch->colorBuffer.create(1, batch->capacity, CV_8UC3);
            else
                batch->layerTypes &= ~quint64(ktdefs::TCL_COLOR);
        }
        batches.insert(key, batch);
        current = batch;
    }

    // Appends point i to current. selectTile must run before each call, because a batch that fills
    // up here leaves current null.
    void addPoint(int i)
    {
        UpdateTileRunnable &b = *current;
        const int n = b.pointCount;
        b.pointBuffer.at<double>(0, n) = points.at<double>(0, i);
        b.pointBuffer.at<double>(1, n) = points.at<double>(1, i);
        b.pointBuffer.at<double>(2, n) = points.at<double>(2, i);
        if (reflectance && !b.reflectanceBuffer.empty())
            b.reflectanceBuffer.at<uchar>(0, n) = reflectance[i];
        if (color && !b.colorBuffer.empty())
            b.colorBuffer.at<cv::Vec3b>(0, n) = color[i];
        if (!b.indexColorBuffer.empty())
            b.indexColorBuffer.at<cv::Vec3b>(0, n) = indexColor;
        b.pointCount = n + 1;
        if (b.pointCount >= b.capacity) {
            // Taking the full batch out of the map before handing it over makes the next point of
            // this tile start a new batch, so the collector never writes to one the pool has.
            batches.remove(b.tileKey());
            std::shared_ptr<UpdateTileRunnable> full = std::move(current);
            current.reset();
            TileRunnerThreadPool::instance().enqueue(full);
        }
    }

    // Hands every open batch to the pool, in key order.
    void flush()
    {
        current.reset();
        for (auto it = batches.cbegin(); it != batches.cend(); ++it)
            TileRunnerThreadPool::instance().enqueue(it.value());
        batches.clear();
    }

    // Drops the open batches undrawn; full ones have already gone to the pool.
    void discard()
    {
        current.reset();
        batches.clear();
    }

private:
    cv::Mat_<double> blockMotion() const
    {
        cv::Mat_<double> m = cv::Mat_<double>::eye(4, 4);
        if (block->motion.rows == 4 && block->motion.cols == 4)
            m = block->motion.clone();
        return m;
    }

    cv::Mat points;
    CTileProcessor &processor;
    // Held for the collector's lifetime because reflectance and color point into its matrices.
    std::shared_ptr<vyx::ScanLineBlock> block;
    std::shared_ptr<ElementBaseSection> section;
    QMap<qint64, std::shared_ptr<UpdateTileRunnable>> batches;
    std::shared_ptr<UpdateTileRunnable> current;
    cv::Vec3b indexColor;
    const uchar *reflectance = nullptr;
    const cv::Vec3b *color = nullptr;
    cv::Mat motion;
    quint64 layerTypes = 0;
};

} // namespace

CTileProcessor::CTileProcessor()
{
    auto config = ConfigFileHandler::getInstance();
    minScanPointDistance = config->getDouble(QStringLiteral("Section_MinScanPointDistance"), 0.0);
    scatterDist = config->getDouble(QStringLiteral("ScatterDist"), 0.05);
}

CTileProcessor::~CTileProcessor()
{
    // The wait belongs in this destructor: takeBlock and the members it uses are part of this
    // class and would be gone by the time a base destructor ran.
    wait();
}

void CTileProcessor::print()
{
    CBase::print();
    qDebug() << "Cell hashes:" << cellHashes.size() << "ScatterDist:" << scatterDist
             << "MinScanPointDistance:" << minScanPointDistance;
}

std::shared_ptr<ElementBaseSection> CTileProcessor::section() const
{
    return std::dynamic_pointer_cast<ElementBaseSection>(getElement());
}

bool CTileProcessor::prepare()
{
    const std::shared_ptr<ElementBaseSection> s = section();
    if (!s)
        return false;
    cv::Mat p = s->getProjectM();
    if (p.rows != 4 || p.cols != 4)
        p = s->computeProcProjectionM();
    p.convertTo(projection, CV_64F);
    s->getPlanarClipRect().convertTo(clipBox, CV_64F);
    // Needs projection to be set already, since the cells are placed around the projected control
    // points.
    precomputeHashes();
    // indicatePlane reads columns 0 and 6 of three rows, so a box too small for that is replaced
    // by the infinite one, as is the box of a standard view.
    if (clipBox.rows < 3 || clipBox.cols < 8 || s->isStandardView())
        clipBox = ktdefs::infiniteBox();
    return true;
}

void CTileProcessor::takeBlock(std::shared_ptr<vyx::ScanLineBlock> block)
{
    if (isTryStop() || !block)
        return;
    // beginPass only clears the flag, so the loading happens here with the first block. If it
    // fails, this block is dropped and the next one tries again.
    if (!prepared && !prepare())
        return;
    prepared = true;
    processBlock(block);
}

void CTileProcessor::endPass()
{
    // A stop also ends the batches this stage has already handed to the pool.
    if (isTryStop())
        TileRunnerThreadPool::instance().cancelAll();
}

void CTileProcessor::processBlock(std::shared_ptr<vyx::ScanLineBlock> block)
{
    const std::shared_ptr<ElementBaseSection> s = section();
    if (!s || !block || projection.empty())
        return;
    cv::Mat_<double> m = cv::Mat_<double>::eye(4, 4);
    if (block->motion.rows == 4 && block->motion.cols == 4)
        m = block->motion;
    cv::Mat xyz;
    block->getXYZTransformed(xyz, cv::Mat(cv::Mat_<double>(projection) * m), false);
    cv::Mat_<double> points = xyz;
    cv::Mat_<uchar> mask;
    int used = 0;
    // The unfolding functions overwrite points with station, height and offset, while
    // indicatePlane leaves the coordinates alone. dispatchPoints reads rows 0 and 1 as the image
    // plane in either case.
    switch (s->getType()) {
    case ElementType::CylindricalSection:
        used = indicateUnfoldEllipse(block, points, mask);
        break;
    case ElementType::PolySection:
        used = indicateUnfoldPoly(block, points, mask);
        break;
    case ElementType::CurveSection:
        used = indicateUnfoldCurve(block, points, mask);
        break;
    default:
        used = indicatePlane(block, points, mask);
        break;
    }
    if (used > 0)
        dispatchPoints(block, points, mask);
}

int CTileProcessor::indicatePlane(std::shared_ptr<vyx::ScanLineBlock> block,
                                  cv::Mat_<double> &points, cv::Mat_<uchar> &mask)
{
    const std::shared_ptr<ElementBaseSection> s = section();
    const int n = points.cols;
    mask = cv::Mat_<uchar>::ones(1, n);
    if (!s || !block || points.rows < 3 || clipBox.rows < 3 || clipBox.cols < 8)
        return 0;
    const TileProcessorWindow window(*block, s->getScanRangeMax(), s->getTileRes(),
                                     minScanPointDistance);
    double lo[3], hi[3];
    for (int a = 0; a < 3; ++a) {
        // Columns 0 and 6 are opposite corners; min and max give a valid range whichever of them
        // is larger on this axis.
        const double c0 = clipBox.at<double>(a, 0), c6 = clipBox.at<double>(a, 6);
        lo[a] = std::min(c0, c6);
        hi[a] = std::max(c0, c6);
    }
    const double *px = points[0], *py = points[1], *pz = points[2];
    uchar *m = mask[0];
    int used = 0;
    for (int i = 0; i < n; ++i) {
        // Written as a negated conjunction so that a NaN coordinate, which fails every comparison,
        // is skipped.
        if (!(pz[i] >= lo[2] && pz[i] <= hi[2] && px[i] >= lo[0] && px[i] <= hi[0] &&
              py[i] >= lo[1] && py[i] <= hi[1]))
            continue;
        if (!window.accepts(size_t(i)))
            continue;
        m[i] = 0;
        ++used;
    }
    return used;
}

void CTileProcessor::dispatchPoints(std::shared_ptr<vyx::ScanLineBlock> block,
                                    cv::Mat_<double> &points, cv::Mat_<uchar> &mask)
{
    const std::shared_ptr<ElementBaseSection> s = section();
    if (!s || !block || !cache || points.rows < 3 || mask.cols != points.cols)
        return;
    const double T = s->getImgTileSize();
    const double p = s->getTileRes();
    if (!(T > 0) || !(p > 0) || !std::isfinite(T / p))
        return;
    // Pixels per tile, rounded to the nearest whole number so that a quotient such as 499.9999
    // still gives 500.
    const int f = int(std::floor(T / p + 0.5));
    if (f <= 0)
        return;
    TileBatchCollector collector(*this, block, points, s);
    const double *px = points[0], *py = points[1];
    const uchar *m = mask[0];
    // Tile indices must fit the cache's 32-bit halves of a key.
    const double limit = 2.0e9;
    for (int i = 0; i < points.cols; ++i) {
        if (m[i] != 0)
            continue;
        if (isTryStop())
            break;
        const double x = px[i], y = py[i];
        // floor, not truncation, keeps negative coordinates in their own tile: with T = 10, x =
        // -0.5 gives tile -1, where a plain cast would give 0.
        const double fx = std::floor(x / T), fy = std::floor(y / T);
        // NaN fails this test as well, so the casts below only see values an int can hold, with
        // room left for the neighbour at plus or minus 1.
        if (!(std::abs(fx) < limit && std::abs(fy) < limit))
            continue;
        const int tx = int(fx), ty = int(fy);
        collector.selectTile(tx, ty);
        collector.addPoint(i);
        // Pixel inside the tile. With T = 10, p = 0.02 and f = 500, x = -0.5 in tile -1 gives -25
        // + 500 = 475, away from both edges, while x = 9.99 in tile 0 gives 499 and so dx = 1.
        const int gx = int(std::floor(x / p - double(tx) * f));
        const int gy = int(std::floor(y / p - double(ty) * f));
        const int dx = gx <= 0 ? -1 : (gx >= f - 1 ? 1 : 0);
        const int dy = gy <= 0 ? -1 : (gy >= f - 1 ? 1 : 0);
        // Copies to the neighbours let the bilinear splat cross tile borders.
        if (dx != 0) {
            collector.selectTile(tx + dx, ty);
            collector.addPoint(i);
        }
        if (dy != 0) {
            collector.selectTile(tx, ty + dy);
            collector.addPoint(i);
        }
        // A point in a corner pixel ends up in four tiles: its own, the two side neighbours and
        // the diagonal one.
        if (dx != 0 && dy != 0) {
            collector.selectTile(tx + dx, ty + dy);
            collector.addPoint(i);
        }
    }
    if (isTryStop())
        collector.discard();
    else
        collector.flush();
}
