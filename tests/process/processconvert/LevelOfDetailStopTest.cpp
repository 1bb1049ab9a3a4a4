// A level-of-detail cache build stopped while it reads its scan: the stop is
// seen at the block the scan is being read at, no further block is read,
// the progress goes no further and no cache comes of the run; started again,
// the build reads the whole scan and makes the cache.

#include "ConvertFixtures.h"
#include "ConvertedScans.h"
#include "LODScanRunner.h"
#include "TestSupport.h"
#include "VYXx.h"
#include "elements/ElementRegisterScan.h"
#include "foundation/ktdefsHelper.h"

#include <QDir>
#include <QList>

#include <gtest/gtest.h>

#include <memory>
#include <mutex>

using namespace convertfixture;

namespace {

// Rows and columns of the scan: converted in blocks of 256 columns, it is
// read in six blocks.
constexpr int kRows = 9;
constexpr int kCols = 1500;

// Hears the progress a build reports for every block it reads, stops the
// build at the block it is told (0: never), and keeps what came after.
class BlockWatch : public CStatusAdapter
{
public:
    BlockWatch(LODScanRunner &runner, int stopAt) : runner_(runner), stopAt_(stopAt)
    {
        runner_.addMaster(this);
    }
    ~BlockWatch() override { CStatusAdapter::detach(&runner_, this); }

    void setStatus(QString text, float progress, float total) override
    {
        if (!text.startsWith(QLatin1String("Reading")))
            return;
        bool stop = false;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            ++blocks;
            if (stopped)
                ++blocksAfterStop;
            progresses << progress;
            wholeScan = total;
            stop = blocks == stopAt_;
            stopped = stopped || stop;
        }
        if (stop)
            runner_.setTryStop(true);
    }

    int blocks = 0;
    int blocksAfterStop = 0;
    bool stopped = false;
    QList<float> progresses;
    float wholeScan = 0;

private:
    LODScanRunner &runner_;
    const int stopAt_;
    std::mutex mutex_;
};

struct StopCase
{
    const char *name;
    // The block the stop lands at, counted from the first; 0 for the last.
    int block;
    int threads;
};

class LevelOfDetailStop : public ::testing::TestWithParam<StopCase>
{
protected:
    static void SetUpTestSuite() { loadReaderPlugins(); }

    void SetUp() override
    {
        const std::shared_ptr<vyx::VYXx> index = convertedScans(folder.path(), {{kRows, kCols}});
        ASSERT_TRUE(index);
        scan = convertedScan(index, 0, kRows, kCols);
    }

    TempFolder folder;
    std::shared_ptr<ElementScan> scan;
};

TEST_P(LevelOfDetailStop, EndsAtTheBlockBeingReadAndMakesNoCache)
{
    // The whole scan, block by block, as a build without a stop reads it.
    int blocks = 0;
    QList<float> progresses;
    {
        LODScanRunner whole;
        whole.setThreadCount(GetParam().threads);
        whole.setElement(scan);
        BlockWatch watch(whole, 0);
        ASSERT_TRUE(whole.computeBlockBuffers(scan, whole.getBlockSize()));
        blocks = watch.blocks;
        progresses = watch.progresses;
        ASSERT_FALSE(progresses.isEmpty());
        EXPECT_FLOAT_EQ(progresses.last(), watch.wholeScan);
    }
    ASSERT_GE(blocks, 3) << "the scan must be read in several blocks";

    const int stopAt = GetParam().block > 0 ? GetParam().block : blocks;
    LODScanRunner runner;
    runner.setThreadCount(GetParam().threads);
    runner.setElement(scan);
    {
        BlockWatch watch(runner, stopAt);
        runner.run();
        EXPECT_EQ(watch.blocks, stopAt);
        EXPECT_EQ(watch.blocksAfterStop, 0) << "blocks read after the stop";
        // The progress stands where the stop found the read.
        EXPECT_EQ(watch.progresses, progresses.mid(0, stopAt));
    }
    EXPECT_TRUE(runner.isTryStop());
    EXPECT_EQ(runner.getErrorCode(), quint32(ktdefs::JOB_INTERRUPTED));
    EXPECT_TRUE(runner.blockBuffers.isEmpty());
    EXPECT_EQ(scan->getLODIndex(), nullptr);
    EXPECT_EQ(LODScanRunner::readCache(scan), nullptr);

    // Started again, the build reads every block and makes the cache.
    LODScanRunner again;
    again.setThreadCount(GetParam().threads);
    again.setElement(scan);
    {
        BlockWatch watch(again, 0);
        again.run();
        EXPECT_EQ(watch.blocks, blocks);
    }
    EXPECT_FALSE(again.isError());
    EXPECT_NE(LODScanRunner::readCache(scan), nullptr);
}

INSTANTIATE_TEST_SUITE_P(Blocks, LevelOfDetailStop,
                         ::testing::Values(StopCase{"firstBlock", 1, 0},
                                           StopCase{"thirdBlock", 3, 0},
                                           StopCase{"lastBlock", 0, 0},
                                           StopCase{"thirdBlockOneThread", 3, 1}),
                         vyxtest::CaseName());

} // namespace
