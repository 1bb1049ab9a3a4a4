// The scan-index reader on projects that have lived: every scan is known by
// its id in the index, whatever was deleted, disabled or is still to be
// rendered, and an id that names no readable scan is refused, never served
// with another scan's points.

#include "LivedProject.h"
#include "ScanReaderPlugInManager.h"
#include "ScanSource.h"
#include "TestSupport.h"
#include "VYXchunk.h"

#include <gtest/gtest.h>

using namespace livedproject;

namespace {

class VYXXLivedProject : public ::testing::TestWithParam<Lived>
{
protected:
    void SetUp() override
    {
        manager = std::make_shared<ScanReaderPlugInManager>(vyxtest::besideTests(VYX_PLUGIN_DIR));
        ASSERT_TRUE(manager->loadPlugins());
        source = manager->getScanSource(QStringLiteral("vyxx"));
        ASSERT_TRUE(source);
        source->release();
        source->setProperties(ScanSource::getDefaultProperties());
        const QString index = writeProject(folder.path(), GetParam());
        ASSERT_FALSE(index.isEmpty());
        QStringList files{index};
        ASSERT_EQ(source->open(files), 64);
    }
    void TearDown() override
    {
        if (source)
            source->release();
    }

    // Every valid point of scan id as the source serves it, project coordinates.
    QList<Point> pointsOfScan(qint64 id)
    {
        QList<Point> out;
        if (source->loadScan(id) != 64)
            return out;
        for (int guard = 0; guard < 1000; ++guard) {
            auto b = std::make_shared<vyx::ScanLineBlock>();
            b->scanID = id;
            if (source->readScanLineBlock(id, b) != 64 || !b || b->X.empty())
                break;
            EXPECT_EQ(b->scanID, id);
            cv::Mat world;
            b->getXYZTransformed(world, b->motion, false);
            for (int i = 0; i < int(b->X.total()); ++i)
                if (b->valid.reshape(1, 1).at<uchar>(0, i))
                    out.append({cv::Vec3d(world.at<double>(0, i), world.at<double>(1, i),
                                          world.at<double>(2, i)),
                                b->color.reshape(3, 1).at<cv::Vec3b>(0, i)});
        }
        source->finishReading();
        source->releaseScan(id);
        return out;
    }

    TempFolder folder;
    std::shared_ptr<ScanReaderPlugInManager> manager;
    std::shared_ptr<ScanSource> source;
};

TEST_P(VYXXLivedProject, ListsTheEnabledScansByTheirIds)
{
    QList<qint64> ids;
    source->getScanIDs(ids);
    EXPECT_EQ(ids, enabled(GetParam()));
    EXPECT_EQ(source->getScanCount(), enabled(GetParam()).size());
    for (qint64 id : ids) {
        EXPECT_EQ(source->getScanName(id), QStringLiteral("room%1").arg(id));
        cv::Mat motion;
        source->getScanMotion(id, motion);
        ASSERT_FALSE(motion.empty()) << id;
        EXPECT_DOUBLE_EQ(motion.at<double>(0, 3), roomX(id));
        EXPECT_TRUE(source->motions.contains(id));
    }
}

// Also the disabled scan when a job names it: the desktop leaves it out of
// what it hands on, but a job that names it asked for that scan.
TEST_P(VYXXLivedProject, EveryIdReadsItsOwnRoom)
{
    for (qint64 id : measured(GetParam())) {
        SCOPED_TRACE(id);
        const QList<Point> points = pointsOfScan(id);
        EXPECT_EQ(points.size(), kRows * kCols);
        EXPECT_EQ(pointsOf(points, id), points.size());
    }
}

TEST_P(VYXXLivedProject, AnIdWithoutAReadableScanIsRefused)
{
    const qint64 id = unreadable(GetParam());
    LogCapture log;
    EXPECT_NE(source->loadScan(id), 64);
    EXPECT_FALSE(source->isScanLoaded(id));
    cv::Mat motion;
    source->getScanMotion(id, motion);
    EXPECT_TRUE(motion.empty());
    EXPECT_TRUE(log.contains(QStringLiteral("scan")));
    // The refusal leaves the source able to read the others.
    const qint64 other = enabled(GetParam()).last();
    EXPECT_EQ(pointsOf(pointsOfScan(other), other), kRows * kCols);
}

INSTANTIATE_TEST_SUITE_P(Projects, VYXXLivedProject, ::testing::ValuesIn(livedProjects()),
                         vyxtest::CaseName());

// Two indexes whose ids meet: the second one's ids move past the first
// one's, and each id still names its own scan.
TEST(VYXXScanSource, ASecondIndexWithTheSameIdsIsNumberedOn)
{
    auto manager = std::make_shared<ScanReaderPlugInManager>(vyxtest::besideTests(VYX_PLUGIN_DIR));
    ASSERT_TRUE(manager->loadPlugins());
    std::shared_ptr<ScanSource> source = manager->getScanSource(QStringLiteral("vyxx"));
    ASSERT_TRUE(source);
    TempFolder a, b;
    const QString first = writeProject(a.path(), {"a", {0, 1}, -1, Change::None});
    const QString second = writeProject(b.path(), {"b", {1, 2}, -1, Change::None});
    ASSERT_FALSE(first.isEmpty());
    ASSERT_FALSE(second.isEmpty());
    source->release();
    QStringList files{first, second};
    ASSERT_EQ(source->open(files), 64);
    QList<qint64> ids;
    source->getScanIDs(ids);
    // The second index's ids move by one past the first's largest, 1.
    EXPECT_EQ(ids, (QList<qint64>{0, 1, 3, 4}));
    EXPECT_EQ(source->getScanName(3), QStringLiteral("room1"));
    EXPECT_EQ(source->getScanName(4), QStringLiteral("room2"));
    cv::Mat motion;
    source->getScanMotion(4, motion);
    ASSERT_FALSE(motion.empty());
    EXPECT_DOUBLE_EQ(motion.at<double>(0, 3), roomX(2));
    source->release();
}

} // namespace
