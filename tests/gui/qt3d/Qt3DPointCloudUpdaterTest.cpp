// The point-cloud updater on a set written by the level-of-detail task: the
// hierarchy it builds, the order and number of block loads, the report
// batches, freeing memory, and indexes it cannot read.

#include "qt3d/Qt3DPointCloudUpdater.h"
#include "Qt3DFixtures.h"
#include "TestSupport.h"
#include "VYXchunk.h"
#include "VYXx.h"
#include "elements/ElementRegisterScan.h"
#include "qt3d/FrameBlockUpdate.h"
#include "qt3d/Qt3DPointCloudBlockEntity.h"
#include "qt3d/UpdateBlockRunner.h"

#include <QDir>
#include <QFileInfo>

#include <gtest/gtest.h>

#include <cstring>

using qt3dtest::makeBlock;
using qt3dtest::waitFor;

namespace {

// Drives the updater without a manager or camera: the tests hand it frames themselves and watch
// its two signals. One counts inserted hierarchies, the other notes how many blocks each report
// carried.
class UpdaterOnASet : public ::testing::Test
{
protected:
    void SetUp() override
    {
        scan = qt3dtest::writeLevelOfDetailScan(folder.path());
        ASSERT_TRUE(scan);
        // The function reads the member at each call, so a test can lower the free memory after
        // its blocks have loaded.
        updater.setFreeMemorySource([this] { return freeMemory; });
        QObject::connect(&updater, &Qt3DPointCloudUpdater::insertScan,
                         [this](sptr_<ElementScan>) { ++inserted; });
        QObject::connect(&updater, &Qt3DPointCloudUpdater::frameUpdate,
                         [this](sptr_<FrameBlockUpdate> f) { reports.append(f->blocks.size()); });
    }

    // Returns once the hierarchy is announced. At that point the blocks exist but hold no vertex
    // data, which the tests load through updateFrame.
    void loadHierarchy()
    {
        updater.updateScan(scan);
        ASSERT_TRUE(waitFor([this] { return inserted > 0; }));
    }

    QList<Qt3DPointCloudBlockEntity *> ofSize(double size)
    {
        QList<Qt3DPointCloudBlockEntity *> list;
        for (Qt3DPointCloudBlockEntity *b : updater.getBlocks(scan)) {
            if (b->getSize() == size)
                list.append(b);
        }
        // Sorting by ID makes indexes such as b2[0] mean the same block in each call, whatever
        // order getBlocks uses.
        std::sort(list.begin(), list.end(),
                  [](auto *a, auto *b) { return a->getID() < b->getID(); });
        return list;
    }

    TempFolder folder;
    std::shared_ptr<ElementScan> scan;
    Qt3DPointCloudUpdater updater;
    qint64 freeMemory = qint64(8) << 30;
    int inserted = 0;
    QList<int> reports;
};

TEST_F(UpdaterOnASet, BuildsOneHierarchyBelowTheSuperBlock)
{
    loadHierarchy();
    Qt3DPointCloudBlockEntity *superBlock = updater.getSuperBlock(scan);
    ASSERT_TRUE(superBlock);
    EXPECT_EQ(superBlock->getLevel(), 0);
    EXPECT_EQ(superBlock->getSize(), 256.0);
    EXPECT_EQ(ofSize(8).size(), 1);
    EXPECT_EQ(ofSize(4).size(), 2);
    EXPECT_EQ(ofSize(2).size(), 8);
    // A new hierarchy is just structure: its blocks are disabled and empty until a frame asks for
    // them. The super block is skipped for the parent check, as it has no block above it; for the
    // rest the level must rise by exactly one per step.
    for (Qt3DPointCloudBlockEntity *b : updater.getBlocks(scan)) {
        EXPECT_FALSE(b->isEnabled());
        EXPECT_TRUE(b->vertexData.isEmpty());
        if (b == superBlock)
            continue;
        auto *parent = qobject_cast<Qt3DPointCloudBlockEntity *>(b->parentNode());
        ASSERT_TRUE(parent) << b->getID();
        EXPECT_EQ(parent->getLevel(), b->getLevel() - 1);
    }
    // Asking again while it is loaded starts nothing.
    updater.updateScan(scan);
    EXPECT_FALSE(updater.isLoading(scan));
}

TEST_F(UpdaterOnASet, AScanAlreadyLoadingIsNotLoadedTwice)
{
    updater.updateScan(scan);
    updater.updateScan(scan);
    ASSERT_TRUE(waitFor([this] { return inserted > 0 && !updater.isLoading(scan); }));
    // A second load of the same scan would announce itself late, so events run a little longer
    // before the count is checked.
    vyxtest::pumpEvents(100);
    EXPECT_EQ(inserted, 1);
    EXPECT_EQ(updater.getBlocks(scan).size(), 16);
}

TEST_F(UpdaterOnASet, LoadsTheLargestBlocksFirstFourAtATime)
{
    loadHierarchy();
    const auto b8 = ofSize(8), b4 = ofSize(4), b2 = ofSize(2);
    // Sizes 2, 4, 2, 8, 2, 4, 2, 2, 2, 2 in frame order.
    QList<Qt3DPointCloudBlockEntity *> frame{b2[0], b4[0], b2[1], b8[0], b2[2],
                                             b4[1], b2[3], b2[4], b2[5], b2[6]};
    // Blocks are ordered by size, the largest first, and those of equal size keep their frame
    // order. The 8 m block, both 4 m blocks and the first 2 m block therefore take the four
    // places, and 10 - 4 = 6 wait. The lists are read before events run, so no load can have
    // finished.
    updater.updateFrame(std::make_shared<FrameBlockUpdate>(frame));
    EXPECT_EQ(updater.getRunningBlocks(),
              (QList<Qt3DPointCloudBlockEntity *>{b8[0], b4[0], b4[1], b2[0]}));
    EXPECT_EQ(updater.getScheduledBlocks().size(), 6);
    ASSERT_TRUE(waitFor([&] {
        for (auto *b : frame)
            if (b->vertexData.isEmpty())
                return false;
        return true;
    }));
    EXPECT_EQ(reports, QList<int>{10}) << "one report once the frame is done";
    for (auto *b : frame)
        EXPECT_EQ(b->getLoadState(), Qt3DPointCloudBlockEntity::Loaded);

    // The same frame again: all loaded, so one report and no runner.
    reports.clear();
    // Loaded blocks need no runner, and the report comes out within the call itself: it is checked
    // without pumping events.
    updater.updateFrame(std::make_shared<FrameBlockUpdate>(frame));
    EXPECT_TRUE(updater.getRunningBlocks().isEmpty());
    EXPECT_EQ(reports, QList<int>{10});
}

TEST_F(UpdaterOnASet, ABlockLoadingIsNotScheduledAgain)
{
    loadHierarchy();
    const auto b2 = ofSize(2);
    QList<Qt3DPointCloudBlockEntity *> frame{b2[0], b2[1], b2[2], b2[3], b2[4]};
    updater.updateFrame(std::make_shared<FrameBlockUpdate>(frame));
    const auto first = updater.getRunningBlocks();
    ASSERT_EQ(first.size(), 4);
    // The next frame arrives before any load has reported.
    updater.updateFrame(std::make_shared<FrameBlockUpdate>(frame));
    // The new frame rebuilds the schedule instead of adding to it. Four of its five blocks are
    // already running and are left out, so just the fifth waits and no file is read twice.
    EXPECT_EQ(updater.getScheduledBlocks(), QList<Qt3DPointCloudBlockEntity *>{b2[4]});
    EXPECT_EQ(updater.getRunningBlocks(), first);
    ASSERT_TRUE(waitFor([&] { return !b2[4]->vertexData.isEmpty(); }));
}

// A batch goes out when more than 100 loaded blocks have gathered, and the rest follows when the
// frame is done: 150 = 101 + 49.
TEST_F(UpdaterOnASet, ReportsLoadedBlocksInBatchesOf101)
{
    loadHierarchy();
    Qt3DPointCloudBlockEntity *source = ofSize(2)[0];
    std::vector<std::unique_ptr<Qt3DPointCloudBlockEntity>> copies;
    QList<Qt3DPointCloudBlockEntity *> frame;
    for (int i = 0; i < 150; ++i) {
        // The copies share one ID and one source, and these two name the block file, so 150
        // separate blocks load from a single file on disk. Without setSource a copy would have no
        // file to read.
        copies.emplace_back(makeBlock(source->getID(), 7, 2, source->getOrigin(), 1));
        copies.back()->setSource(source->getSource());
        frame.append(copies.back().get());
    }
    updater.updateFrame(std::make_shared<FrameBlockUpdate>(frame));
    ASSERT_TRUE(waitFor([&] { return reports.size() == 2; }, 60000));
    EXPECT_EQ(reports, (QList<int>{101, 49}));
}

TEST_F(UpdaterOnASet, AnUnreadableBlockFileIsReportedWithoutData)
{
    loadHierarchy();
    Qt3DPointCloudBlockEntity *b = ofSize(2)[0];
    ASSERT_TRUE(QFile::remove(b->getSource()->getScanFilePath(b->getID())));
    // The capture has to exist before the load starts, or the message could be missed.
    LogCapture log;
    updater.updateFrame(std::make_shared<FrameBlockUpdate>(QList<Qt3DPointCloudBlockEntity *>{b}));
    // A failed load still counts towards the end of the frame; otherwise the report would never
    // come. The block goes back to Idle, not Loaded, so its missing data stays visible in its
    // state.
    ASSERT_TRUE(waitFor([&] { return !reports.isEmpty(); }));
    EXPECT_TRUE(b->vertexData.isEmpty());
    EXPECT_EQ(b->getLoadState(), Qt3DPointCloudBlockEntity::Idle);
    EXPECT_TRUE(log.contains("Error read: "));
}

struct GarbageCase
{
    const char *name;
    qint64 free;
    int freed;
    // One entry per report with its number of blocks: {2} is a single report of two freed blocks,
    // and an empty list means no report.
    QList<int> reports;
};

class GarbageThreshold : public UpdaterOnASet, public ::testing::WithParamInterface<GarbageCase>
{
};

// Memory is freed up to and including a limit of 1 GiB. With 0 bytes free, both candidates go. At
// exactly 1 GiB the first block goes, its size is added to the free amount, and the pass stops.
// One byte above the limit, nothing is touched.
TEST_P(GarbageThreshold, FreesOnlyAtLowMemoryAndOutsideTheFrame)
{
    loadHierarchy();
    const auto b2 = ofSize(2);
    const QList<Qt3DPointCloudBlockEntity *> loaded{b2[0], b2[1], b2[2]};
    updater.updateFrame(std::make_shared<FrameBlockUpdate>(loaded));
    ASSERT_TRUE(waitFor([&] { return !reports.isEmpty(); }));
    reports.clear();
    // Lowered after loading, so the three blocks came in under the generous 8 GiB.
    freeMemory = GetParam().free;
    // The frame keeps b2[0]; b2[3] has no data.
    const QList<Qt3DPointCloudBlockEntity *> freed = updater.garbage(
        std::make_shared<FrameBlockUpdate>(QList<Qt3DPointCloudBlockEntity *>{b2[0], b2[3]}));
    EXPECT_FALSE(b2[0]->vertexData.isEmpty());
    // Other blocks lie outside the frame as well but hold no data, so they must not appear among
    // the freed ones. That leaves b2[1] and b2[2] as candidates.
    EXPECT_EQ(freed.size(), GetParam().freed);
    for (auto *b : freed) {
        EXPECT_TRUE(b == b2[1] || b == b2[2]);
        EXPECT_TRUE(b->vertexData.isEmpty());
    }
    EXPECT_EQ(reports, GetParam().reports) << "a pass that stops early reports nothing";
}

// At the limit the first freed block lifts free memory above it.
INSTANTIATE_TEST_SUITE_P(Memory, GarbageThreshold,
                         ::testing::Values(GarbageCase{"wellBelow", 0, 2, {2}},
                                           GarbageCase{"atTheLimit", qint64(1) << 30, 1, {}},
                                           GarbageCase{
                                               "aboveTheLimit", (qint64(1) << 30) + 1, 0, {}}),
                         vyxtest::CaseName());

struct DamageCase
{
    const char *name;
    const char *content; // null: version changed
    const char *version;
};

class UnreadableIndex : public UpdaterOnASet, public ::testing::WithParamInterface<DamageCase>
{
};

// The version must match exactly: 1.1 is refused just as 0.9 is, and text that is no complete XML
// is handled the same way. The scan loses its index and its own cache folder goes, while the
// common folder above and the project file stay.
TEST_P(UnreadableIndex, RemovesOnlyThatScansCacheFolder)
{
    // The path is taken before the update, because the scan has no index left to ask afterwards.
    const QString path = scan->getLODIndex()->getPath();
    const QString cacheFolder = QFileInfo(path).absolutePath();
    QByteArray text = readAll(path);
    if (GetParam().content)
        text = GetParam().content;
    else
        text.replace("version=\"1.0\"", QByteArray("version=\"") + GetParam().version + "\"");
    ASSERT_TRUE(writeAll(path, text));
    LogCapture log;
    updater.updateScan(scan);
    ASSERT_TRUE(waitFor([&] { return !updater.isLoading(scan); }));
    EXPECT_FALSE(scan->getLODIndex());
    EXPECT_FALSE(QDir(cacheFolder).exists());
    EXPECT_TRUE(QDir(folder.file("LevelOfDetail")).exists());
    EXPECT_TRUE(QFile::exists(folder.file("scans.vyxx")));
    EXPECT_EQ(inserted, 0);
    EXPECT_TRUE(log.contains("Scan can not be read or wrong version"));
}

INSTANTIATE_TEST_SUITE_P(Damages, UnreadableIndex,
                         ::testing::Values(DamageCase{"newerVersion", nullptr, "1.1"},
                                           DamageCase{"olderVersion", nullptr, "0.9"},
                                           DamageCase{"notXml", "<VYXX version=\"1.0\"", nullptr}),
                         vyxtest::CaseName());

// The index lies beside the project file here, not in a cache folder. Removing the folder around
// it, as for a cached index, would delete the project, so the file must survive and just the link
// from the scan is dropped.
TEST_F(UpdaterOnASet, AnUnreadableIndexOutsideTheCacheKeepsItsFolder)
{
    const QString path = folder.file("scans.vyxx");
    auto lod = std::make_shared<vyx::VYXx>();
    lod->createNew(path);
    ASSERT_TRUE(writeAll(path, "broken"));
    scan->setLODIndex(lod);
    updater.updateScan(scan);
    ASSERT_TRUE(waitFor([&] { return !updater.isLoading(scan); }));
    EXPECT_TRUE(QFile::exists(path));
    EXPECT_FALSE(scan->getLODIndex());
}

// The index stays readable, but its level 0 entry now says 9, so nothing can serve as the super
// block. The load ends without an insert and leaves no partial hierarchy behind.
TEST_F(UpdaterOnASet, AnIndexWithoutSuperBlockBuildsNothing)
{
    const QString path = scan->getLODIndex()->getPath();
    QByteArray text = readAll(path);
    text.replace("<LevelOfDetail>0</LevelOfDetail>", "<LevelOfDetail>9</LevelOfDetail>");
    ASSERT_TRUE(writeAll(path, text));
    updater.updateScan(scan);
    ASSERT_TRUE(waitFor([&] { return !updater.isLoading(scan); }));
    vyxtest::pumpEvents(100);
    EXPECT_EQ(inserted, 0);
    EXPECT_FALSE(updater.getSuperBlock(scan));
    EXPECT_TRUE(updater.getBlocks(scan).isEmpty());
}

// Eight blocks are requested after the stop. The schedule must be empty too, not merely waiting,
// or the blocks would start once the stop is lifted.
TEST_F(UpdaterOnASet, AStoppedUpdaterDropsItsScheduleAndStartsNothing)
{
    loadHierarchy();
    updater.setTryStop(true);
    updater.updateFrame(std::make_shared<FrameBlockUpdate>(ofSize(2)));
    EXPECT_TRUE(updater.getRunningBlocks().isEmpty());
    EXPECT_TRUE(updater.getScheduledBlocks().isEmpty());
}

struct RecordCase
{
    const char *name;
    bool reflectance;
    bool colour;
    // The three colour bytes of a record, in stored order. Colour wins over reflectance,
    // reflectance is repeated as grey, and with neither layer a middle grey of 128 is used.
    uchar expected[3];
};

class VertexRecords : public ::testing::TestWithParam<RecordCase>
{
};

// Three cells with the middle one invalid give two records, so the second record belongs to the
// third cell. The coordinates are exact as floats, which allows comparing them without a
// tolerance.
TEST_P(VertexRecords, HoldValidCellsWithTheirColourAndCellIndex)
{
    vyx::ScanLineBlock slb;
    slb.X = (cv::Mat_<double>(1, 3) << 1.5, 2.5, 3.5);
    slb.Y = (cv::Mat_<double>(1, 3) << -1, -2, -3);
    slb.Z = (cv::Mat_<double>(1, 3) << 0.25, 0.5, 0.75);
    slb.valid = (cv::Mat_<uchar>(1, 3) << 1, 0, 1);
    if (GetParam().reflectance)
        slb.reflectance = (cv::Mat_<uchar>(1, 3) << 77, 77, 77);
    if (GetParam().colour)
        slb.color = cv::Mat_<cv::Vec3b>(1, 3, cv::Vec3b(10, 20, 30));
    const QByteArray records = UpdateBlockRunner::vertexRecords(slb);
    ASSERT_EQ(records.size(), 2 * 19);
    float xyz[3], index;
    // The second record starts at byte 19, which is not aligned for a float, so the values are
    // copied out instead of read through a pointer. The index follows 12 position bytes and 3
    // colour bytes, hence the offset of 15.
    std::memcpy(xyz, records.constData() + 19, sizeof xyz);
    std::memcpy(&index, records.constData() + 19 + 15, sizeof index);
    EXPECT_EQ(xyz[0], 3.5f);
    EXPECT_EQ(xyz[1], -3.0f);
    EXPECT_EQ(xyz[2], 0.75f);
    EXPECT_EQ(index, 2.0f) << "the invalid cell keeps its index";
    for (int k = 0; k < 3; ++k)
        EXPECT_EQ(uchar(records[12 + k]), GetParam().expected[k]);
}

INSTANTIATE_TEST_SUITE_P(
    Layers, VertexRecords,
    ::testing::Values(RecordCase{"greyWithoutLayers", false, false, {128, 128, 128}},
                      RecordCase{"reflectanceAsGrey", true, false, {77, 77, 77}},
                      RecordCase{"colourFirst", true, true, {10, 20, 30}}),
    vyxtest::CaseName());

} // namespace
