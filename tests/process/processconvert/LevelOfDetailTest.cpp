// Level-of-detail caches: built from a converted scan, every coarser block
// keeps at most one point per 1/256 of its edge, every point of the scan is
// kept in exactly one block, and the task builds the caches of the shown
// scans only.

#include "CloudExportTask.h"
#include "CloudLODTask.h"
#include "ConvertFixtures.h"
#include "ElementStore.h"
#include "LODScanRunner.h"
#include "OpenProject.h"
#include "ScanReaderPlugInManager.h"
#include "TestSupport.h"
#include "VYXreader.h"
#include "VYXx.h"
#include "elements/Element3DView.h"
#include "elements/ElementRegisterScan.h"
#include "foundation/ktdefsHelper.h"

#include <QDir>
#include <QSet>

#include <gtest/gtest.h>

#include <array>

using namespace convertfixture;

namespace {

const QList<QPair<int, int>> kSizes{{7, 40}, {5, 23}};

class LevelOfDetail : public ::testing::Test
{
protected:
    static void SetUpTestSuite()
    {
        auto manager = ScanReaderPlugInManager::getInstance(vyxtest::besideTests(VYX_PLUGIN_DIR));
        if (manager->getPlugins().isEmpty())
            manager->loadPlugins();
    }

    void SetUp() override
    {
        auto convert = convertElement(folder.path(), kSizes.size());
        convert->setSinglePointDist(0);
        convert->setUsedScans({0, 1});
        const QString ptx = folder.file("scans.ptx");
        ASSERT_TRUE(writeAll(ptx, ptxText(kSizes)));
        convert->setInputFiles({ptx});
        auto task = std::make_shared<CloudExportTask>();
        task->setElement(convert);
        ASSERT_TRUE(task->initScanSource());
        task->start();
        task->wait();
        ASSERT_EQ(task->getErrorCode(), quint32(ktdefs::STATUSERROR_NONE));
        index = std::make_shared<vyx::VYXx>(convert->getVYXx()->getPath());
    }

    std::shared_ptr<ElementScan> scanElement(int s)
    {
        auto e = std::make_shared<ElementScan>();
        e->setScanID(s);
        e->setVYXx(index);
        e->setRowCount(kSizes[s].first);
        e->setColCount(kSizes[s].second);
        return e;
    }

    TempFolder folder;
    std::shared_ptr<vyx::VYXx> index;
};

struct CachedPoint
{
    std::array<double, 3> p;
    int level;
};

TEST_F(LevelOfDetail, LevelsThinByTheirGridAndKeepEveryPoint)
{
    auto scan = scanElement(0);
    LODScanRunner runner;
    runner.setElement(scan);
    runner.run();
    EXPECT_EQ(runner.getErrorCode(), quint32(ktdefs::STATUSERROR_NONE));
    std::shared_ptr<vyx::VYXx> lod = scan->getLODIndex();
    ASSERT_TRUE(lod);
    const QString uuid = scan->getUuid().toString();
    EXPECT_EQ(
        QFileInfo(lod->getPath()).absoluteFilePath(),
        QFileInfo(folder.file("LevelOfDetail/" + uuid + "/" + uuid + ".vyxx")).absoluteFilePath());
    vyx::VYXx saved(lod->getPath());
    EXPECT_EQ(saved.getVersion(), 1.0);

    const QList<qint64> keys = saved.getScanIDs();
    ASSERT_TRUE(keys.contains(0)) << "the root block";
    QList<CachedPoint> cached;
    QSet<qint64> keySet(keys.begin(), keys.end());
    int deepest = 0;
    for (qint64 key : keys) {
        SCOPED_TRACE(key);
        const int level = saved.getLevelOfDetail(key);
        deepest = std::max(deepest, level);
        EXPECT_EQ(quint64(key) >> 56, quint64(level));
        if (level > 0) {
            const quint64 bare = quint64(key) & ((quint64(1) << 56) - 1);
            EXPECT_TRUE(keySet.contains(qint64(LODScanRunner::blockKey(bare, level - 1))))
                << "every block's parent exists";
        }
        const double size = 256.0 / (1 << level);
        EXPECT_EQ(saved.getScanElement(key).firstChildElement("CubeSize").text().toDouble(), size);
        const qint64 n = saved.getPointCount(key);
        int rows = 0, cols = 0;
        saved.getRowColCount(key, rows, cols);
        EXPECT_EQ(cols, 256);
        EXPECT_EQ(rows, std::max<qint64>(1, (n + 255) / 256));
        const cv::Mat m = saved.getScanMotion(key, cv::Mat());
        vyx::VYXReader reader;
        ASSERT_TRUE(reader.open(saved.getScanFilePath(key)));
        reader.setDataTypes(
            {vyx::LT_X, vyx::LT_Y, vyx::LT_Z, vyx::LT_VALID, vyx::LT_REFL, vyx::LT_COLOR});
        auto b = reader.getVYXBlock(QRectF(0, 0, 256, rows));
        ASSERT_TRUE(b);
        QSet<QString> cells;
        qint64 valid = 0;
        for (int i = 0; i < rows * 256; ++i) {
            const int r = i / 256, c = i % 256;
            if (!b->valid(r, c))
                continue;
            ++valid;
            const std::array<double, 3> rel{b->X(r, c), b->Y(r, c), b->Z(r, c)};
            cached.append({{rel[0] + m.at<double>(0, 3), rel[1] + m.at<double>(1, 3),
                            rel[2] + m.at<double>(2, 3)},
                           level});
            if (level < 7) {
                // Coarser blocks hold one point per 1/256 of their edge.
                const QString cell = QStringLiteral("%1/%2/%3")
                                         .arg(std::floor(rel[0] * 256 / size + 1e-6))
                                         .arg(std::floor(rel[1] * 256 / size + 1e-6))
                                         .arg(std::floor(rel[2] * 256 / size + 1e-6));
                EXPECT_FALSE(cells.contains(cell)) << cell.toStdString();
                cells.insert(cell);
            }
        }
        EXPECT_EQ(valid, n);
    }
    EXPECT_EQ(deepest, 7) << "points 1 cm apart reach the finest level";

    // Every measured cell of the scan is in exactly one block.
    QList<std::array<double, 3>> expected;
    for (int c = 0; c < kSizes[0].second; ++c)
        for (int r = 0; r < kSizes[0].first; ++r)
            if (!cellMissing(0, r, c))
                expected.append({cellX(0, r, c), cellY(0, r, c), cellZ(0, r, c)});
    ASSERT_EQ(cached.size(), expected.size());
    for (const CachedPoint &p : cached) {
        int best = -1;
        double bestD = 1e300;
        for (int i = 0; i < expected.size(); ++i) {
            double d = 0;
            for (int k = 0; k < 3; ++k)
                d = std::max(d, std::abs(p.p[k] - expected[i][k]));
            if (d < bestD) {
                bestD = d;
                best = i;
            }
        }
        ASSERT_GE(best, 0);
        EXPECT_LE(bestD, 0.001 + 1e-9);
        expected.removeAt(best);
    }
}

TEST_F(LevelOfDetail, MissingScanFileFailsWithALoadError)
{
    QFile::remove(index->getScanFilePath(0));
    auto scan = scanElement(0);
    LODScanRunner runner;
    runner.setElement(scan);
    runner.run();
    EXPECT_TRUE(runner.getErrorCode() & ktdefs::STATUSERROR_LOAD);
    EXPECT_FALSE(scan->getLODIndex());
}

// The task builds every shown scan that has no cache, and no other; a scan
// that exceeds the memory budget waits until no runner is active and is then
// built, even when the others end while the task looks at the pool.
TEST_F(LevelOfDetail, TaskBuildsTheShownScans)
{
    auto root = std::make_shared<ElementRoot>();
    auto view = std::make_shared<Element3DView>();
    root->addChild(view);
    QList<std::shared_ptr<ElementScan>> scans;
    for (int i = 0; i < 6; ++i) {
        auto s = scanElement(i % 2);
        s->setShown3D(i != 3);
        if (i == 5)
            s->setRowCount(qint64(1) << 40); // beyond any machine's free memory
        root->addChild(s);
        scans << s;
    }
    auto task = std::make_shared<CloudLODTask>();
    task->setElement(view);
    task->start();
    task->wait();
    EXPECT_EQ(task->getErrorCode(), quint32(ktdefs::STATUSERROR_NONE));
    for (int i = 0; i < scans.size(); ++i)
        EXPECT_EQ(bool(scans[i]->getLODIndex()), i != 3) << i;
    EXPECT_FALSE(QDir(folder.file("LevelOfDetail/" + scans[3]->getUuid().toString())).exists());
}

// With a model open in the application its scans are the candidates, not
// the 3D view's tree; the model is closed again however the test ends.
TEST_F(LevelOfDetail, TaskBuildsTheScansOfTheOpenModel)
{
    struct StoreGuard
    {
        ~StoreGuard() { OpenProject::getInstance()->setElementStore(nullptr); }
    } guard;
    auto root = std::make_shared<ElementRoot>();
    auto view = std::make_shared<Element3DView>();
    root->addChild(view);
    auto inTree = scanElement(0);
    inTree->setShown3D(true);
    root->addChild(inTree);
    auto store = std::make_shared<ElementStore>();
    auto inModel = scanElement(1);
    inModel->setShown3D(true);
    store->insert(inModel);
    store->insert(view);
    OpenProject::getInstance()->setElementStore(store);
    auto task = std::make_shared<CloudLODTask>();
    task->setElement(view);
    task->start();
    task->wait();
    EXPECT_EQ(task->getErrorCode(), quint32(ktdefs::STATUSERROR_NONE));
    EXPECT_TRUE(inModel->getLODIndex());
    EXPECT_FALSE(inTree->getLODIndex());
}

TEST_F(LevelOfDetail, TaskIgnoresAnotherElement)
{
    auto root = std::make_shared<ElementRoot>();
    auto scan = scanElement(0);
    scan->setShown3D(true);
    root->addChild(scan);
    auto task = std::make_shared<CloudLODTask>();
    task->setElement(scan);
    task->start();
    task->wait();
    EXPECT_FALSE(scan->getLODIndex());
    EXPECT_FALSE(QDir(folder.file("LevelOfDetail")).exists());
}

} // namespace
