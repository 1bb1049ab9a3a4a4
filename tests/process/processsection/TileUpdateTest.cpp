/*
 * Checks how batches of points are added to the layers of a tile, and how the thread pool orders
 * those batches. The splat tests fill a batch by hand, run it on the calling thread and compare
 * copies of the cached tiles with expected pixels. The pool tests use batches that stop at a gate,
 * so that the start order is decided by the test and not by timing. Since the pool is one instance
 * for the whole process, these tests wait for it to become idle before they read results.
 */
#include "SectionFixtures.h"
#include "TileRunnerThreadPool.h"
#include "UpdateTileRunnable.h"

#include <QElapsedTimer>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

using namespace sectiontest;

namespace {

// Pixels of 1/8 m and tiles of 1.25 m: ten pixels a tile, and every
// coordinate below is exact in binary.
const double kPixel = 0.125;
const double kTile = 1.25;
// Tile edge in pixels, 1.25 / 0.125. It sizes the cache's tiles, so it has to change together with
// the two sizes above.
const int kEdge = 10;

struct Pt
{
    double x, y, z;
    uchar refl;
    cv::Vec3b color;
};

// An expected pixel of tile (0, 0). Rows count upwards with y: y = 0.5 is row 4.
struct Expect
{
    quint64 layer;
    int col, row;
    double value; // channel 0 for colour layers
};

// Input and outcome of one batch. The model goes to setElevationMode(): in the cases below 1
// selects the lowest surface, 2 the highest and 3 the mean. Layers in absentLayers must not come
// into being at all.
struct SplatCase
{
    const char *name;
    quint64 layers;
    int model;
    std::vector<Pt> points;
    std::vector<Expect> expect;
    std::vector<quint64> absentLayers;
};

// Makes a batch that is ready to run without the pool. Points are taken as they stand, since the
// motion is the identity. The caller may still change the motion, the origin flag or the tile
// before running it.
std::shared_ptr<UpdateTileRunnable> batchFor(const SplatCase &c,
                                             std::shared_ptr<ElementBaseSection> section,
                                             std::shared_ptr<CImgCache> cache)
{
    auto b = std::make_shared<UpdateTileRunnable>();
    b->cache = cache;
    b->section = section;
    b->motion = cv::Mat::eye(4, 4, CV_64F);
    b->layerTypes = c.layers;
    // The attribute buffers are created at full capacity, one column per point, to match the
    // columns of pointBuffer.
    b->reflectanceBuffer.create(1, b->capacity, CV_8U);
    b->colorBuffer.create(1, b->capacity, CV_8UC3);
    b->indexColorBuffer.create(1, b->capacity, CV_8UC3);
    for (const Pt &p : c.points) {
        // The count is also the next free column. Nothing here checks it against the capacity, so
        // a case must not hold more points than that.
        const int n = b->pointCount++;
        b->pointBuffer.at<double>(0, n) = p.x;
        b->pointBuffer.at<double>(1, n) = p.y;
        b->pointBuffer.at<double>(2, n) = p.z;
        b->reflectanceBuffer.at<uchar>(0, n) = p.refl;
        b->colorBuffer.at<cv::Vec3b>(0, n) = p.color;
        // The same index colour for each point; the cases expect its channel 0, which is 9.
        b->indexColorBuffer.at<cv::Vec3b>(0, n) = cv::Vec3b(9, 8, 7);
    }
    return b;
}

class TileSplat : public ::testing::TestWithParam<SplatCase>
{
};

TEST_P(TileSplat, WritesTheLayersOfItsTile)
{
    const SplatCase &c = GetParam();
    auto section = planSection(0, 0, 0, 5, 5, 1, kPixel, kTile, c.layers);
    section->setElevationMode(c.model);
    auto cache = sectionCache(kEdge);
    auto batch = batchFor(c, section, cache);
    ASSERT_TRUE(batch->updateStructureTiles());

    for (const Expect &e : c.expect) {
        // The element type has to match the layer's, as the copy is read through it: three bytes
        // for colours, int for the counts in 258, double for the elevations in 256 and 257, float
        // for the rest.
        const int type =
            e.layer == ktdefs::TCL_COLOR || e.layer == ktdefs::TCL_INDEXED
                ? CV_8UC3
                : (e.layer == 258 ? CV_32S : (e.layer >= 256 && e.layer <= 257 ? CV_64F : CV_32F));
        const cv::Mat tile = e.layer == ktdefs::TCL_FLOAT ? densityCopy(*cache, 0, 0)
                                                          : tileCopy(*cache, 0, 0, e.layer, type);
        ASSERT_FALSE(tile.empty()) << "layer " << e.layer;
        double v = 0;
        if (type == CV_32F)
            v = pixel<float>(tile, e.col, e.row);
        else if (type == CV_64F)
            v = pixel<double>(tile, e.col, e.row);
        else if (type == CV_32S)
            v = pixel<int>(tile, e.col, e.row);
        else
            v = pixel<cv::Vec3b>(tile, e.col, e.row)[0];
        EXPECT_NEAR(v, e.value, 1e-6) << "layer " << e.layer << " at " << e.col << "," << e.row;
    }
    // Asks for the layer itself, because a layer created and left at zero would also be wrong.
    for (quint64 layer : c.absentLayers)
        EXPECT_FALSE(cache->hasLayer(layer)) << "layer " << layer;
    // Every tile was given back.
    for (quint64 layer : {quint64(2048), quint64(4096), quint64(4), quint64(256)})
        EXPECT_TRUE(cache->isTileFree(0, 0, layer)) << layer;
}

// Channel 0 holds 200, the value the colour case looks for.
const cv::Vec3b kRed(200, 10, 20);

INSTANTIATE_TEST_SUITE_P(
    Points, TileSplat,
    ::testing::Values(
        // On a pixel corner the whole weight stays in that pixel.
        SplatCase{"cornerPoint",
                  ktdefs::TCL_LAYOUT,
                  2,
                  {{0.375, 0.5, 0, 0, {}}},
                  {{2048, 3, 4, 1.0}, {2048, 4, 4, 0.0}, {2048, 3, 5, 0.0}, {2048, 4, 5, 0.0}},
                  {}},
        // A copy from the tile to the left (column -1) reaches column 0 only.
        SplatCase{"copyFromLeftTile",
                  ktdefs::TCL_LAYOUT | ktdefs::TCL_REFLECTIVITY,
                  2,
                  {{-0.03125, 0.5625, 0, 255, {}}},
                  {{2048, 0, 4, 0.375},
                   {2048, 0, 5, 0.375},
                   {2048, 1, 4, 0.0},
                   {4096, 0, 4, 0.0},
                   {4096, 0, 5, 0.0}},
                  {}},
        SplatCase{"minimumBandKeepsNearPoint",
                  ktdefs::TCL_REFLECTIVITY,
                  1,
                  {{0.4, 0.4, 0.0, 51, {}}, {0.4, 0.4, 0.03, 102, {}}},
                  {{4096, 3, 3, 0.4}, {257, 3, 3, 0.0}, {256, 3, 3, 0.03}},
                  {}},
        SplatCase{"minimumBandDropsFarPoint",
                  ktdefs::TCL_REFLECTIVITY,
                  1,
                  {{0.4, 0.4, 0.0, 51, {}}, {0.4, 0.4, 0.10, 102, {}}},
                  {{4096, 3, 3, 0.2}, {257, 3, 3, 0.0}, {256, 3, 3, 0.10}},
                  {}},
        SplatCase{"maximumFirstPointSelected",
                  ktdefs::TCL_REFLECTIVITY,
                  2,
                  {{0.4, 0.4, -7.0, 51, {}}},
                  {{4096, 3, 3, 0.2}, {256, 3, 3, -7.0}},
                  {257, 258}},
        // Full reflectance is 1.0 and fills only the empty right, upper and
        // upper-right neighbours.
        SplatCase{"reflectanceFillsEmptyNeighbours",
                  ktdefs::TCL_REFLECTIVITY,
                  2,
                  {{0.53, 0.4, 0.0, 51, {}}, {0.4, 0.4, 0.0, 255, {}}},
                  {{4096, 3, 3, 1.0},
                   {4096, 4, 3, 0.2},
                   {4096, 3, 4, 1.0},
                   {4096, 4, 4, 0.2},
                   {4096, 2, 3, 0.0},
                   {4096, 3, 2, 0.0}},
                  {}},
        SplatCase{"colourInCornerPixel",
                  ktdefs::TCL_COLOR,
                  2,
                  {{0.01, 0.01, 0.0, 0, kRed}},
                  {{4, 0, 0, 200}, {4, 1, 0, 200}, {4, 0, 1, 200}, {4, 1, 1, 200}, {4, 2, 2, 0}},
                  {}},
        SplatCase{"indexColourNoNeighbours",
                  ktdefs::TCL_INDEXED | ktdefs::TCL_REFLECTIVITY,
                  2,
                  {{0.4, 0.4, 0.0, 0, {}}},
                  {{16, 3, 3, 9}, {16, 4, 3, 0}},
                  {}},
        // A section of only the layout and indexed layers still picks its
        // surface points for the index colour.
        SplatCase{"indexColourBesideLayoutOnly",
                  ktdefs::TCL_INDEXED | ktdefs::TCL_LAYOUT,
                  2,
                  {{0.4, 0.4, 0.0, 0, {}}},
                  {{16, 3, 3, 9}, {16, 4, 3, 0}},
                  {}},
        SplatCase{"meanModelSumsAndCounts",
                  ktdefs::TCL_ELEVATION,
                  3,
                  {{0.4, 0.4, 1.0, 0, {}}, {0.4, 0.4, 2.0, 0, {}}},
                  {{256, 3, 3, 3.0}, {258, 3, 3, 2}},
                  {257}},
        SplatCase{"noElevationWithoutItsBits",
                  ktdefs::TCL_LAYOUT,
                  1,
                  {{0.4, 0.4, 1.0, 0, {}}},
                  {},
                  {256, 257, 258}}),
    [](const auto &info) { return std::string(info.param.name); });

TEST(TileSplat, OriginWeightGrowsWithDistanceFromTheScanner)
{
    auto section = planSection(0, 0, 0, 5, 5, 1, kPixel, kTile, ktdefs::TCL_LAYOUT);
    auto cache = sectionCache(kEdge);
    SplatCase c{"", ktdefs::TCL_LAYOUT, 2, {{0.375, 0.5, 0, 0, {}}}, {}, {}};
    auto batch = batchFor(c, section, cache);
    batch->isOrigin = true;
    // The translation is the scanner's position, placed 3 m and 4 m from the point. The weight is
    // then 9 + 16 = 25 in place of 1, and the point's pixel corner keeps it all in one pixel.
    batch->motion.at<double>(0, 3) = 0.375 - 3.0;
    batch->motion.at<double>(1, 3) = 0.5 - 4.0;
    ASSERT_TRUE(batch->updateStructureTiles());
    const cv::Mat t = densityCopy(*cache, 0, 0);
    // Top view: the squared distance (3² + 4²).
    EXPECT_NEAR(pixel<float>(t, 3, 4), 25.0, 1e-4);
    // The layer's maximum has to follow the weight as well as the pixel does.
    EXPECT_NEAR(cache->getLayerMaximum(2048), 25.0, 1e-4);
}

// Batches of different blocks reach a tile in the order their threads run:
// a pixel's density must not depend on it. A far point's weight (the squared
// distance, 10^8) and two near ones (4 each) sum to different floats in
// different orders.
TEST(TileSplat, DensityIsTheSameInEveryOrderOfTheBatches)
{
    auto section = planSection(0, 0, 0, 5, 5, 1, kPixel, kTile, ktdefs::TCL_LAYOUT);
    const double distances[] = {1e4, 2.0, 2.0};
    // A fresh cache for each order, so that the two runs share nothing but the section.
    auto densityAfter = [&](const std::vector<int> &order) {
        auto cache = sectionCache(kEdge);
        for (int i : order) {
            SplatCase c{"", ktdefs::TCL_LAYOUT, 2, {{0.375, 0.5, 0, 0, {}}}, {}, {}};
            auto batch = batchFor(c, section, cache);
            batch->isOrigin = true;
            batch->motion.at<double>(0, 3) = 0.375 - distances[i];
            batch->motion.at<double>(1, 3) = 0.5;
            EXPECT_TRUE(batch->updateStructureTiles());
        }
        return std::make_pair(densityCopy(*cache, 0, 0), cache->getLayerMaximum(2048));
    };
    const auto farFirst = densityAfter({0, 1, 2});
    const auto farLast = densityAfter({1, 2, 0});
    // Checked first, because comparing two empty tiles would prove nothing.
    ASSERT_FALSE(farFirst.first.empty());
    ASSERT_FALSE(farLast.first.empty());
    EXPECT_EQ(cv::norm(farFirst.first, farLast.first, cv::NORM_INF), 0.0);
    // Floats near 10^8 are 8 apart. Adding 4 to 10^8 rounds back to 10^8, so a plain float sum
    // with the far point first would lose both near points, while 4 + 4 + 10^8 gives 100000008.
    // Both orders must give this exact sum.
    EXPECT_EQ(pixel<float>(farLast.first, 3, 4), 100000008.0f);
    EXPECT_EQ(farFirst.second, farLast.second);
}

TEST(TileSplat, HeldTileFailsTheBatchAndGivesTheOthersBack)
{
    auto section =
        planSection(0, 0, 0, 5, 5, 1, kPixel, kTile, ktdefs::TCL_LAYOUT | ktdefs::TCL_REFLECTIVITY);
    auto cache = sectionCache(kEdge);
    // Keeps the wait for the held tile short, so that the batch gives up and the test can go on.
    cache->setRequestTimeout(200);
    // Someone else holds the reflectance tile and never lets go.
    ASSERT_TRUE(cache->requestTile(0, 0, 4096, CV_32F));
    SplatCase c{"", ktdefs::TCL_LAYOUT | ktdefs::TCL_REFLECTIVITY, 2, {{0.4, 0.4, 0, 10, {}}}, {},
                {}};
    auto batch = batchFor(c, section, cache);
    // The batch needs both layers. When one cannot be had it has to fail and leave the density
    // tile free, or later batches for that tile would be blocked.
    EXPECT_FALSE(batch->updateStructureTiles());
    EXPECT_TRUE(cache->isTileFree(0, 0, 2048));
}

// A batch that records when it starts and holds its tile until let go.
class GateBatch : public UpdateTileRunnable
{
public:
    // Shared by the batches of one test and guarded by its mutex. Batches keep a reference, so the
    // log has to outlive them.
    struct Log
    {
        std::mutex mutex;
        std::condition_variable cv;
        std::vector<int> started;
        std::vector<int> open;
        bool stopSeen = false;
    };
    // Only the column of the tile is set. Batches with the same tx compete for one tile, and those
    // with different values do not.
    GateBatch(Log &l, int i, int tx) : log(l), id(i) { tileX = tx; }

    void run() override
    {
        {
            std::unique_lock<std::mutex> lock(log.mutex);
            log.started.push_back(id);
            log.cv.notify_all();
            // Waiting releases the mutex, so other batches can log their start meanwhile. The gate
            // opens for this batch's own id or on a stop request. The stop flag is not tied to the
            // condition variable, so whoever sets it has to notify as well.
            log.cv.wait(lock, [this] {
                return isTryStop() ||
                       std::find(log.open.begin(), log.open.end(), id) != log.open.end();
            });
            if (isTryStop())
                log.stopSeen = true;
        }
        // Runs after the inner block has released the mutex, so the real work does not hold up
        // other batches or the test.
        UpdateTileRunnable::run();
    }

    Log &log;
    int id;
};

// True once at least count batches have started. After ten seconds it gives up with false, so a
// stuck pool fails the test instead of hanging it.
bool waitStarted(GateBatch::Log &log, size_t count)
{
    std::unique_lock<std::mutex> lock(log.mutex);
    return log.cv.wait_for(lock, std::chrono::seconds(10),
                           [&] { return log.started.size() >= count; });
}

void open(GateBatch::Log &log, int id)
{
    // Ids stay in the list, so a gate may be opened before its batch starts. All waiters are woken
    // because they share one condition variable, and waking a single one could pick a batch with
    // another id.
    std::lock_guard<std::mutex> lock(log.mutex);
    log.open.push_back(id);
    log.cv.notify_all();
}

TEST(TileRunnerPool, BatchesOfOneTileRunOneAfterTheOtherNewestFirst)
{
    auto &pool = TileRunnerThreadPool::instance();
    GateBatch::Log log;
    std::vector<std::shared_ptr<GateBatch>> b;
    for (int i = 0; i < 4; ++i)
        b.push_back(std::make_shared<GateBatch>(log, i, 7));
    auto other = std::make_shared<GateBatch>(log, 9, 8);
    for (auto &x : b)
        pool.enqueue(x);
    // Batch 0 has to be running before the waiting ones are counted; only then are exactly 1, 2
    // and 3 left in the queue.
    ASSERT_TRUE(waitStarted(log, 1));
    EXPECT_EQ(pool.waitingCount(), 3);
    // Another tile does not wait for tile 7.
    pool.enqueue(other);
    // Batch 0 is still held at its gate here, so this passes only if the pool can run two batches
    // at once.
    ASSERT_TRUE(waitStarted(log, 2));
    open(log, 9);
    size_t expected = 2;
    // Each opening lets the running batch finish, and the newest waiting one must follow: 3 after
    // 0, then 2, then 1. The expected number of starts rises to 3, 4 and 5. Batch 1 is the last,
    // so no further start is awaited.
    for (int i : {0, 3, 2, 1}) {
        open(log, i);
        if (i != 1) {
            ASSERT_TRUE(waitStarted(log, ++expected));
        }
    }
    pool.waitForIdle();
    EXPECT_EQ(pool.runningCount(), 0);
    // Read without the mutex, which is fine once the pool is idle and no batch can write to the
    // log.
    EXPECT_EQ(log.started, (std::vector<int>{0, 9, 3, 2, 1}));
}

TEST(TileRunnerPool, CancelDropsWaitingBatchesAndStopsRunningOnes)
{
    auto &pool = TileRunnerThreadPool::instance();
    GateBatch::Log log;
    auto first = std::make_shared<GateBatch>(log, 0, 3);
    auto second = std::make_shared<GateBatch>(log, 1, 3);
    pool.enqueue(first);
    pool.enqueue(second);
    // Makes sure the first batch is at work when the cancel comes. Otherwise both could be dropped
    // from the queue and no stop would be seen.
    ASSERT_TRUE(waitStarted(log, 1));
    pool.cancelAll();
    {
        // The gate waits on the log, not on the stop flag.
        std::lock_guard<std::mutex> lock(log.mutex);
        // Notifying under the mutex closes a gap: a batch that has just tested the flag and is
        // about to sleep still holds the mutex, so the call cannot slip in between and be missed.
        log.cv.notify_all();
    }
    QElapsedTimer timer;
    timer.start();
    pool.waitForIdle();
    EXPECT_LT(timer.elapsed(), 10000);
    // The second batch shares tile 3 with the first, so it was still waiting and must never start.
    EXPECT_EQ(log.started, std::vector<int>{0});
    EXPECT_TRUE(log.stopSeen);
    EXPECT_EQ(pool.waitingCount(), 0);
}

TEST(TileRunnerPool, ManyProducersOnFewTilesLoseNoPoint)
{
    auto section = planSection(0, 0, 0, 5, 5, 1, kPixel, kTile, ktdefs::TCL_LAYOUT);
    auto cache = sectionCache(kEdge);
    auto &pool = TileRunnerThreadPool::instance();
    const int producers = 4, perProducer = 200;
    std::vector<std::thread> threads;
    for (int t = 0; t < producers; ++t) {
        // The index t is captured by value, because the loop changes it while the threads run. The
        // section, cache and pool are shared by reference.
        threads.emplace_back([&, t] {
            for (int i = 0; i < perProducer; ++i) {
                SplatCase c{"", ktdefs::TCL_LAYOUT, 2, {{0.375, 0.5, 0, 0, {}}}, {}, {}};
                auto batch = batchFor(c, section, cache);
                // Spreads the batches over three tiles with a different start for each producer,
                // so that several threads keep meeting at the same tile.
                batch->tileX = (i + t) % 3;
                // Points of tile 1 and 2 sit at the same pixel of their tile.
                batch->pointBuffer.at<double>(0, 0) += batch->tileX * kTile;
                pool.enqueue(batch);
            }
        });
    }
    // The producers have to finish before the wait. The pool may be idle for a moment while they
    // are still adding batches, and the wait could then return too early.
    for (auto &t : threads)
        t.join();
    pool.waitForIdle();
    double total = 0;
    for (int tx = 0; tx < 3; ++tx)
        total += pixel<float>(densityCopy(*cache, tx, 0), 3, 4);
    // Each point lies on a pixel corner and adds exactly 1 to one pixel, 4 * 200 = 800 in all.
    // Whole numbers of this size are exact in float, so a single lost or doubled point shows.
    EXPECT_EQ(total, double(producers * perProducer));
}

} // namespace
