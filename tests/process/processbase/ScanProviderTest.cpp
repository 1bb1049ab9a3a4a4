// The scan provider driving a whole graph: provider -> driver -> splitter ->
// stages, fed by an in-memory scan source.

#include "CMain.h"
#include "CScanProvider.h"
#include "CSplitter.h"
#include "CSplitterMultiCast.h"
#include "FakeScanSource.h"
#include "TestStage.h"
#include "TestSupport.h"
#include "elements/ElementBaseSection.h"
#include "elements/ElementRegisterScan.h"
#include "elements/Elements.h"
#include "foundation/ktdefsHelper.h"

#include <gtest/gtest.h>

#include <QThread>

#include <condition_variable>
#include <mutex>

namespace {

struct Graph
{
    std::shared_ptr<CScanProvider> provider = std::make_shared<CScanProvider>();
    std::shared_ptr<CMain> driver = std::make_shared<CMain>();
    std::shared_ptr<CSplitter> splitter;
    QList<std::shared_ptr<TestStage>> stages;

    Graph(std::shared_ptr<ScanSource> source, std::shared_ptr<Element> element, int stageCount,
          bool multicast)
    {
        splitter =
            multicast ? std::make_shared<CSplitterMultiCast>() : std::make_shared<CSplitter>();
        provider->addDestination(driver);
        driver->addDestination(splitter);
        for (int i = 0; i < stageCount; ++i) {
            stages << std::make_shared<TestStage>();
            splitter->addDestination(stages.last());
        }
        provider->init(QStringLiteral("ScanProvider"));
        driver->init(QStringLiteral("Main"));
        provider->setElement(element);
        provider->setScanSource(source);
    }

    // Runs the graph on this thread and waits until the stages are idle.
    bool run()
    {
        const bool done = driver->process();
        for (const auto &stage : stages)
            stage->wait();
        return done;
    }
};

std::shared_ptr<ElementConvert> convertElement(const QList<qint64> &scans, int blockCols)
{
    auto element = std::make_shared<ElementConvert>();
    element->setUsedScans(scans);
    element->setBlockCol(blockCols);
    return element;
}

std::shared_ptr<FakeScanSource> sourceWith(int scans, int rows, int cols)
{
    auto source = std::make_shared<FakeScanSource>();
    for (int i = 0; i < scans; ++i) {
        FakeScanSource::Scan s;
        s.rows = rows;
        s.cols = cols;
        source->scans << s;
    }
    return source;
}

} // namespace

// Every block of every scan reaches both stages of a multicast, in scan order
// and strip order, as strips that tile each scan with no gap or overlap; and a
// stage that lags bounds how many blocks the provider reads ahead.
TEST(ScanGraph, SlowStageBoundsBlocksInFlightAndOrderIsKept)
{
    const int scans = 4, cols = 320, strip = 16;
    const int stripsPerScan = cols / strip;
    const int total = scans * stripsPerScan;
    auto source = sourceWith(scans, 2, cols);

    std::mutex mutex;
    std::condition_variable changed;
    int produced = 0, consumed = 0, maxInFlight = 0;
    source->beforeRead = [&](qint64, int block) {
        if (block >= stripsPerScan)
            return; // the read that finds the scan exhausted
        std::lock_guard<std::mutex> lock(mutex);
        ++produced;
        maxInFlight = std::max(maxInFlight, produced - consumed);
        changed.notify_all();
    };

    Graph graph(source, convertElement({0, 1, 2, 3}, strip), 2, true);
    // The slow stage takes a block only once the pipeline is well filled.
    graph.stages[1]->beforeBlock = [&] {
        std::unique_lock<std::mutex> lock(mutex);
        changed.wait(lock, [&] { return produced - consumed >= 16 || produced >= total; });
        ++consumed;
    };
    ASSERT_TRUE(graph.run());

    // Provider hand + driver queue (16) + driver hand + splitter queue (16) +
    // the block the slow stage holds.
    EXPECT_LE(maxInFlight, 35);
    EXPECT_GE(maxInFlight, 16);
    for (const auto &stage : graph.stages) {
        const auto seen = stage->seen();
        ASSERT_EQ(seen.size(), total);
        for (int i = 0; i < total; ++i) {
            EXPECT_EQ(seen[i].scan, i / stripsPerScan) << i;
            EXPECT_EQ(seen[i].colStart, (i % stripsPerScan) * strip) << i;
            EXPECT_EQ(seen[i].colEnd, (i % stripsPerScan) * strip + strip - 1) << i;
            EXPECT_EQ(seen[i].block->X(0, 0), seen[i].colStart);
            EXPECT_EQ(seen[i].block->Z(0, 0), seen[i].scan);
        }
        EXPECT_EQ(seen[0].block, graph.stages[0]->seen()[0].block);
    }
}

// With a bound on the memory of the blocks in flight, the next block is read
// only once the stages have freed enough of the earlier ones, however slow they
// are; and a stage that keeps its blocks does not stop the reading for good.
TEST(ScanGraph, MemoryBoundHoldsTheReadingBackUntilBlocksAreFreed)
{
    const int rows = 64, cols = 640, strip = 16;
    const int strips = cols / strip;
    // Every layer of a strip comes from the provider's memory.
    const qint64 blockBytes = qint64(rows) * strip * (3 * sizeof(double) + 1);
    auto source = sourceWith(1, rows, cols);
    std::mutex mutex;
    int produced = 0, freed = 0, maxInFlight = 0;
    source->beforeRead = [&](qint64, int block) {
        if (block >= strips)
            return;
        std::lock_guard<std::mutex> lock(mutex);
        ++produced;
        maxInFlight = std::max(maxInFlight, produced - freed);
    };
    Graph graph(source, convertElement({0}, strip), 1, false);
    graph.provider->setMaxBytesInFlight(2 * blockBytes);
    TestStage &stage = *graph.stages[0];
    // The stage is slow and frees the blocks it has seen before each new one.
    stage.beforeBlock = [&] {
        QThread::msleep(3);
        for (const auto &seen : stage.seen()) {
            if (seen.block->X.empty())
                continue;
            {
                // Counted before the memory goes back, which may let the
                // provider read at once.
                std::lock_guard<std::mutex> lock(mutex);
                ++freed;
            }
            seen.block->X.release();
            seen.block->Y.release();
            seen.block->Z.release();
            seen.block->valid.release();
        }
    };
    ASSERT_TRUE(graph.run());
    const auto seen = stage.seen();
    ASSERT_EQ(seen.size(), strips);
    for (int i = 0; i < strips; ++i)
        EXPECT_EQ(seen[i].colStart, i * strip) << i;
    // Two held and the one being read.
    EXPECT_LE(maxInFlight, 3);
}

TEST(ScanGraph, StageKeepingItsBlocksDoesNotStopABoundedReading)
{
    auto source = sourceWith(1, 4, 32);
    Graph graph(source, convertElement({0}, 16), 1, false);
    graph.provider->setMaxBytesInFlight(1);
    ASSERT_TRUE(graph.run());
    const auto seen = graph.stages[0]->seen();
    ASSERT_EQ(seen.size(), 2);
    EXPECT_EQ(seen[1].block->X(0, 0), 16.0);
}

TEST(ScanGraph, LastStripIsCutAtTheScanEdge)
{
    auto source = sourceWith(1, 3, 40);
    Graph graph(source, convertElement({0}, 16), 1, false);
    ASSERT_TRUE(graph.run());
    const auto seen = graph.stages[0]->seen();
    ASSERT_EQ(seen.size(), 3);
    EXPECT_EQ(seen[2].colStart, 32);
    EXPECT_EQ(seen[2].colEnd, 39);
    EXPECT_EQ(seen[2].block->X.cols, 8);
    EXPECT_EQ(seen[2].block->rows, 3);
    EXPECT_EQ(seen[2].block->cols, 40);
    EXPECT_EQ(seen[2].block->scanName, QStringLiteral("scan0"));
    EXPECT_EQ(seen[2].block->sourceType, int(SST_SIM));
}

TEST(ScanGraph, StopInTheMiddleOfAScanEndsTheRun)
{
    auto source = sourceWith(4, 2, 64);
    Graph graph(source, convertElement({0, 1, 2, 3}, 16), 2, true);
    CStatusAdapter task;
    graph.driver->addMaster(&task);
    graph.provider->addMaster(&task);
    source->beforeRead = [&](qint64 id, int block) {
        if (id == 1 && block == 2)
            task.setTryStop(true);
    };
    ASSERT_TRUE(graph.run());
    EXPECT_FALSE(graph.provider->isRunning());
    EXPECT_EQ(source->loaded, (QList<qint64>{0, 1}));
    for (const auto &stage : graph.stages)
        for (const auto &seen : stage->seen())
            EXPECT_LE(seen.scan, 1);
    CStatusAdapter::detach(&task, nullptr);
}

struct OpenErrorCase
{
    const char *name;
    int loadStatus;
    quint32 errorFlag;
};

class ScanOpenError : public ::testing::TestWithParam<OpenErrorCase>
{
};

// A scan that does not open reaches the stages as one block marked with an
// error, becomes the provider's error code, and the next scan is read.
TEST_P(ScanOpenError, IsSentMarkedAndBecomesTheErrorCode)
{
    auto source = sourceWith(3, 2, 16);
    source->scans[1].loadStatus = GetParam().loadStatus;
    Graph graph(source, convertElement({0, 1, 2}, 16), 1, false);
    ASSERT_TRUE(graph.run());
    const auto seen = graph.stages[0]->seen();
    ASSERT_EQ(seen.size(), 3);
    EXPECT_FALSE(seen[0].hasError);
    EXPECT_EQ(seen[1].scan, 1);
    EXPECT_TRUE(seen[1].hasError);
    EXPECT_FALSE(seen[2].hasError);
    EXPECT_TRUE(graph.provider->isError());
    EXPECT_TRUE(graph.provider->getErrorCode() & GetParam().errorFlag);
}

INSTANTIATE_TEST_SUITE_P(
    Codes, ScanOpenError,
    ::testing::Values(OpenErrorCase{"loadFailed", 0x400, ktdefs::STATUSERROR_LOAD},
                      OpenErrorCase{"outOfMemory", 0x8000, ktdefs::STATUSERROR_MEM_SCANLOAD}),
    vyxtest::CaseName());

TEST(ScanProvider, UnstructuredScanOfAConversionIsReadWhole)
{
    auto source = sourceWith(1, 1, 10);
    source->scans[0].structure = ScanSource::SCAN_UNSTRUCTURED;
    source->scans[0].originBased = false;
    Graph graph(source, convertElement({0}, 16), 1, false);
    ASSERT_TRUE(graph.run());
    ASSERT_FALSE(source->requestedColumns.isEmpty());
    for (const auto &range : source->requestedColumns)
        EXPECT_EQ(range, std::make_pair(-1, -1));
    const auto seen = graph.stages[0]->seen();
    ASSERT_EQ(seen.size(), 4); // chunks of three points
    EXPECT_FALSE(seen[0].block->isOrigin);
    // The bounding box of a scan outside the scanner frame travels along.
    EXPECT_EQ(seen[0].block->boxMaxX, 9.0);
}

TEST(ScanProvider, ZeroRangeSendsOneEmptyBlockAndReadsNothing)
{
    auto source = sourceWith(2, 2, 16);
    auto element = convertElement({0, 1}, 16);
    element->setScanRangeMax(0.0);
    Graph graph(source, element, 1, false);
    ASSERT_TRUE(graph.run());
    EXPECT_TRUE(source->loaded.isEmpty());
    const auto seen = graph.stages[0]->seen();
    ASSERT_EQ(seen.size(), 1);
    EXPECT_EQ(seen[0].block->X.rows, 1);
    EXPECT_EQ(seen[0].block->X.cols, 1);
    EXPECT_EQ(seen[0].block->X(0, 0), 0.0);
}

TEST(ScanProvider, ReportsWhichScanItReads)
{
    auto source = sourceWith(10, 1, 16);
    Graph graph(source, convertElement({0, 1, 2, 3, 4, 5, 6, 7, 8, 9}, 16), 1, false);
    QString text;
    float progress = 0, total = 0;
    source->beforeRead = [&](qint64 id, int block) {
        if (id == 2 && block == 0)
            graph.provider->getStatus(text, progress, total);
    };
    ASSERT_TRUE(graph.run());
    EXPECT_EQ(text, QStringLiteral("Scan 3 of 10"));
    EXPECT_EQ(progress, 3.0f);
    EXPECT_EQ(total, 10.0f);
}

TEST(ScanProvider, RunsAgainAndAgainWithoutLosingBlocks)
{
    // Race-prone hand-overs between provider, driver and stages, repeated.
    for (int round = 0; round < 50; ++round) {
        auto source = sourceWith(2, 1, 64);
        Graph graph(source, convertElement({0, 1}, 16), 2, true);
        ASSERT_TRUE(graph.run());
        for (const auto &stage : graph.stages)
            ASSERT_EQ(stage->seen().size(), 8) << "round " << round;
    }
}

TEST(ScanProvider, ScanElementGetsTheNearestScansFirstAndKeepsTies)
{
    auto at = [](double x, double y) {
        cv::Mat m = cv::Mat::eye(4, 4, CV_64F);
        m.at<double>(0, 3) = x;
        m.at<double>(1, 3) = y;
        return m;
    };
    auto source = sourceWith(5, 1, 16);
    source->scans[0].motion = at(5, 0);
    source->scans[1].motion = at(1, 0);
    source->scans[2].motion = at(3, 0);
    source->scans[3].motion = at(0, 1);  // as near as scan 1
    source->scans[4].motion = cv::Mat(); // no pose: left out
    auto element = std::make_shared<ElementScan>();
    element->setMotion(cv::Mat::eye(4, 4, CV_64F));
    element->setUsedScans({0, 1, 2, 3, 4});
    auto provider = std::make_shared<CScanProvider>();
    provider->setElement(element);
    provider->setScanSource(source);
    EXPECT_EQ(provider->optimalOrder(), (QList<qint64>{1, 3, 2, 0}));
}

TEST(ScanProvider, GreedyOrderFollowsTheLargestOverlap)
{
    // Values: 0-1 overlap 5, 1-2 overlap 1, 0-2 overlap 3.
    cv::Mat v(3, 3, CV_64F, cv::Scalar(-1.6179238213760842e308));
    v.at<double>(0, 1) = v.at<double>(1, 0) = 5;
    v.at<double>(1, 2) = v.at<double>(2, 1) = 1;
    v.at<double>(0, 2) = v.at<double>(2, 0) = 3;
    double total = 0;
    EXPECT_EQ(CScanProvider::greedyScanOrder(v, 2, total), (QList<int>{2, 0, 1}));
    EXPECT_EQ(total, 8.0);
    EXPECT_EQ(CScanProvider::greedyScanOrder(v, 1, total), (QList<int>{1, 0, 2}));
    EXPECT_EQ(total, 8.0);
}

TEST(ScanProvider, OverlapVolume)
{
    const double r = 2.0;
    EXPECT_EQ(CScanProvider::lensVolume(r, 2 * r), 0.0);
    EXPECT_EQ(CScanProvider::lensVolume(r, 5 * r), 0.0);
    EXPECT_NEAR(CScanProvider::lensVolume(r, 0.0), 4.0 / 3.0 * M_PI * r * r * r, 1e-9);
}

TEST(ScanProvider, OverlapOrderKeepsTwoScansAndWalksFromTheHull)
{
    auto at = [](double x, double y) {
        cv::Mat m = cv::Mat::eye(4, 4, CV_64F);
        m.at<double>(0, 3) = x;
        m.at<double>(1, 3) = y;
        return m;
    };
    EXPECT_EQ(CScanProvider::overlapOrder({at(5, 0), at(0, 0)}, 10, 2), (QList<int>{0, 1}));
    // A row of scans: the walk starts at one end and runs along the row.
    const QList<int> order =
        CScanProvider::overlapOrder({at(2, 0), at(0, 0), at(3, 0), at(1, 0)}, 1.5, 2);
    EXPECT_TRUE(order == (QList<int>{1, 3, 0, 2}) || order == (QList<int>{2, 0, 3, 1}))
        << order.size();
}

TEST(ScanProvider, BoxTestIsClosed)
{
    const double lower[3] = {0, 0, 0}, upper[3] = {10, 10, 10};
    cv::Mat m = cv::Mat::eye(4, 4, CV_64F);
    struct Case
    {
        double x;
        bool inside;
    } cases[] = {{5, true}, {12, true}, {12.0001, false}, {-2, true}, {-2.0001, false}};
    for (const Case &c : cases) {
        m.at<double>(0, 3) = c.x;
        EXPECT_EQ(CScanProvider::boxReached(m, 2.0, lower, upper), c.inside) << c.x;
    }
}

// A section box turned by 45 degrees in the plan: a scan beside the box, but
// within the axis-aligned bounds of its turned corners, is skipped; scans in
// the box pass, wherever the section lives.
TEST(ScanProvider, ScanOutsideATurnedSectionBoxIsSkipped)
{
    auto at = [](double x, double y, double z) {
        cv::Mat m = cv::Mat::eye(4, 4, CV_64F);
        m.at<double>(0, 3) = x;
        m.at<double>(1, 3) = y;
        m.at<double>(2, 3) = z;
        return m;
    };
    auto hom = [](double x, double y, double z) {
        return cv::Mat((cv::Mat_<double>(4, 1) << x, y, z, 1.0));
    };
    auto section = std::make_shared<ElementBaseSection>();
    section->setProjection(1);
    // X along (1, 1)/sqrt2, 10 m long; Y vertical, 4 m; depth 1 m each way.
    const double h = 5.0 / std::sqrt(2.0), d = 1.0 / std::sqrt(2.0);
    section->setHandle(2, hom(h, h, 0));
    section->setHandle(3, hom(-h, -h, 0));
    section->setHandle(4, hom(0, 0, 2));
    section->setHandle(5, hom(0, 0, -2));
    section->setHandle(6, hom(d, -d, 0));
    section->setHandle(7, hom(-d, d, 0));
    section->setProjectionMatrix(at(100, 200, 0)); // the pose does not move the box
    section->setScanRangeMax(0.1);

    auto source = sourceWith(4, 1, 4);
    source->scans[0].motion = at(0, 0, 0);  // centre
    source->scans[1].motion = at(3, 3, 1);  // along the box
    source->scans[2].motion = at(3, -3, 0); // beside it, within the turned corners' bounds
    source->scans[3].motion = at(0, 0, 3);  // above it
    auto provider = std::make_shared<CScanProvider>();
    provider->setElement(section);
    provider->setScanSource(source);
    EXPECT_TRUE(provider->isScanInClipp(0));
    EXPECT_TRUE(provider->isScanInClipp(1));
    EXPECT_FALSE(provider->isScanInClipp(2));
    EXPECT_FALSE(provider->isScanInClipp(3));
}
