// Level-of-detail caches: built from a converted scan, every coarser block
// keeps at most one point per 1/256 of its edge, every point of the scan is
// kept in exactly one block, the same bytes come out whatever the thread
// count, a scan is read by its id, and the task builds the caches of the
// shown scans only, reading those an earlier session left for the scan's
// present file.

#include "CloudExportTask.h"
#include "CloudLODTask.h"
#include "ConvertFixtures.h"
#include "ConvertedScans.h"
#include "ElementStore.h"
#include "LODScanRunner.h"
#include "OpenProject.h"
#include "TestSupport.h"
#include "VYXreader.h"
#include "VYXx.h"
#include "elements/Element3DView.h"
#include "elements/ElementRegisterScan.h"
#include "foundation/ktdefsHelper.h"

#include <QDateTime>
#include <QDir>
#include <QDirIterator>
#include <QSet>
#include <QThread>

#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <functional>

using namespace convertfixture;

namespace {

const QList<QPair<int, int>> kSizes{{7, 40}, {5, 23}};

class LevelOfDetail : public ::testing::Test
{
protected:
    static void SetUpTestSuite() { loadReaderPlugins(); }

    void SetUp() override
    {
        index = convertedScans(folder.path(), kSizes);
        ASSERT_TRUE(index);
    }

    std::shared_ptr<ElementScan> scanElement(int s)
    {
        return convertedScan(index, s, kSizes[s].first, kSizes[s].second);
    }

    TempFolder folder;
    std::shared_ptr<vyx::VYXx> index;
};

// Every file below a folder: its bytes and its modification time.
struct FolderFile
{
    QByteArray bytes;
    QDateTime modified;
};
QMap<QString, FolderFile> folderFiles(const QString &folder)
{
    QMap<QString, FolderFile> files;
    QDirIterator it(folder, QDir::Files, QDirIterator::Subdirectories);
    while (it.hasNext()) {
        const QString path = it.next();
        QFile f(path);
        if (f.open(QIODevice::ReadOnly))
            files.insert(QDir(folder).relativeFilePath(path),
                         {f.readAll(), QFileInfo(path).lastModified()});
    }
    return files;
}

// The number of measured cells of a fixture scan.
qint64 measuredCells(int s)
{
    qint64 n = 0;
    for (int c = 0; c < kSizes[s].second; ++c)
        for (int r = 0; r < kSizes[s].first; ++r)
            n += cellMissing(s, r, c) ? 0 : 1;
    return n;
}

qint64 cachedPoints(const std::shared_ptr<vyx::VYXx> &lod)
{
    qint64 n = 0;
    for (qint64 key : lod->getScanIDs())
        n += lod->getPointCount(key);
    return n;
}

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

// Runners that end while the task looks at its pool must not leave it
// waiting for an end that has come already: many runs of several small
// scans, each of which has to end.
TEST_F(LevelOfDetail, TaskEndsWhateverOrderItsRunnersEndIn)
{
    for (int round = 0; round < 8; ++round) {
        SCOPED_TRACE(round);
        auto root = std::make_shared<ElementRoot>();
        auto view = std::make_shared<Element3DView>();
        root->addChild(view);
        QList<std::shared_ptr<ElementScan>> scans;
        for (int i = 0; i < QThread::idealThreadCount() + 1; ++i) {
            auto s = scanElement(i % 2);
            s->setShown3D(true);
            root->addChild(s);
            scans << s;
        }
        auto task = std::make_shared<CloudLODTask>();
        task->setElement(view);
        task->start();
        task->wait();
        EXPECT_EQ(task->getErrorCode(), quint32(ktdefs::STATUSERROR_NONE));
        for (const auto &s : scans)
            EXPECT_TRUE(s->getLODIndex());
        root->clearLinks();
    }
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

// A scan all round the scanner: the walls, floor and ceiling of a room of
// 6 x 5 x 3 m, in every octant of the cache's cube, with rows x cols cells.
QByteArray roomPtx(int rows, int cols)
{
    QByteArray out;
    QTextStream t(&out);
    t.setRealNumberPrecision(17);
    t << cols << "\n" << rows << "\n0 0 0\n1 0 0\n0 1 0\n0 0 1\n";
    t << "1 0 0 0\n0 1 0 0\n0 0 1 0\n0 0 0 1\n";
    const double half[3] = {3.0, 2.5, 1.5};
    for (int c = 0; c < cols; ++c) {
        const double phi = 2 * M_PI * (c + 0.5) / cols;
        for (int r = 0; r < rows; ++r) {
            const double theta = M_PI * (r + 0.5) / rows;
            const double d[3] = {std::sin(theta) * std::cos(phi), std::sin(theta) * std::sin(phi),
                                 std::cos(theta)};
            double range = 1e9;
            for (int k = 0; k < 3; ++k)
                if (std::abs(d[k]) > 1e-9)
                    range = std::min(range, half[k] / std::abs(d[k]));
            t << range * d[0] << ' ' << range * d[1] << ' ' << range * d[2] << ' '
              << (r % 200) / 255.0 << ' ' << r % 256 << ' ' << c % 256 << " 90\n";
        }
    }
    t.flush();
    return out;
}

// The points are sorted into their blocks by octant on several threads and
// the blocks written side by side: the cache must be the one a single
// thread makes, byte for byte (the index but for its creation time).
TEST_F(LevelOfDetail, CacheIsTheSameWhateverTheThreadCount)
{
    TempFolder room;
    const int rows = 60, cols = 500;
    auto convert = convertElement(room.path(), 1);
    convert->setSinglePointDist(0);
    convert->setUsedScans({0});
    const QString ptx = room.file("room.ptx");
    ASSERT_TRUE(writeAll(ptx, roomPtx(rows, cols)));
    convert->setInputFiles({ptx});
    auto task = std::make_shared<CloudExportTask>();
    task->setElement(convert);
    ASSERT_TRUE(task->initScanSource());
    task->start();
    task->wait();
    ASSERT_EQ(task->getErrorCode(), quint32(ktdefs::STATUSERROR_NONE));
    auto scan = std::make_shared<ElementScan>();
    scan->setScanID(0);
    scan->setVYXx(std::make_shared<vyx::VYXx>(convert->getVYXx()->getPath()));
    scan->setRowCount(rows);
    scan->setColCount(cols);

    const QString folder = LODScanRunner::cacheFolder(scan);
    QMap<QString, FolderFile> single;
    QDomDocument singleIndex;
    for (int threads : {1, 2, 4, 8}) {
        SCOPED_TRACE(threads);
        LODScanRunner runner;
        runner.setThreadCount(threads);
        runner.setElement(scan);
        runner.run();
        ASSERT_EQ(runner.getErrorCode(), quint32(ktdefs::STATUSERROR_NONE));
        ASSERT_TRUE(scan->getLODIndex());
        QMap<QString, FolderFile> files = folderFiles(folder);
        const QString indexName = scan->getUuid().toString() + ".vyxx";
        ASSERT_TRUE(files.contains(indexName));
        QDomDocument index;
        ASSERT_TRUE(index.setContent(files.take(indexName).bytes));
        // Its creation time and the entries' own uuids are new each time.
        index.documentElement().removeChild(index.documentElement().firstChildElement("Project"));
        const QDomNodeList entries = index.elementsByTagName("Scan");
        for (int i = 0; i < entries.size(); ++i)
            entries.at(i).toElement().removeAttribute("uuid");
        if (threads == 1) {
            EXPECT_EQ(cachedPoints(scan->getLODIndex()), qint64(rows) * cols);
            QSet<int> octants;
            for (qint64 key : scan->getLODIndex()->getScanIDs())
                if (scan->getLODIndex()->getLevelOfDetail(key) > 0)
                    octants.insert(int((quint64(key) >> 18) & 7));
            ASSERT_EQ(octants.size(), 8) << "the room lies in every octant";
            single = files;
            singleIndex = index;
            continue;
        }
        ASSERT_EQ(files.keys(), single.keys());
        for (auto it = files.constBegin(); it != files.constEnd(); ++it)
            EXPECT_TRUE(it.value().bytes == single.value(it.key()).bytes) << it.key().toStdString();
        EXPECT_EQ(index.toString().toStdString(), singleIndex.toString().toStdString());
    }
}

// A scan is read by its id, not by its place in the index: with the scan
// before it removed from the index, the cache of scan 1 holds scan 1's
// points; a scan whose id the index no longer lists gets no cache, and the
// index gains no empty entry for it.
TEST_F(LevelOfDetail, ScanIsReadByItsId)
{
    ASSERT_TRUE(index->removeScan(0, false));
    const QList<qint64> ids = index->getScanIDs();
    ASSERT_EQ(ids, QList<qint64>{1});

    auto second = scanElement(1);
    LODScanRunner runner;
    runner.setElement(second);
    runner.run();
    EXPECT_EQ(runner.getErrorCode(), quint32(ktdefs::STATUSERROR_NONE));
    ASSERT_TRUE(second->getLODIndex());
    EXPECT_EQ(cachedPoints(second->getLODIndex()), measuredCells(1));

    auto removed = scanElement(0);
    LODScanRunner gone;
    gone.setElement(removed);
    gone.run();
    EXPECT_TRUE(gone.getErrorCode() & ktdefs::STATUSERROR_LOAD);
    EXPECT_FALSE(removed->getLODIndex());
    EXPECT_EQ(index->getScanIDs(), ids);
}

// What a later session finds of an earlier one's cache, and whether the
// task reads it or builds it again.
struct CacheCase
{
    const char *name;
    // Done to the project between the two sessions.
    std::function<void(const QString &cacheFolder, const QString &scanFile,
                       std::shared_ptr<ElementScan> &scan)>
        change;
    bool read;
};

class CacheReuse : public LevelOfDetail, public ::testing::WithParamInterface<CacheCase>
{
};

TEST_P(CacheReuse, TaskReadsAMatchingCacheAndBuildsAnyOther)
{
    auto runTask = [](const std::shared_ptr<ElementScan> &scan) {
        auto root = std::make_shared<ElementRoot>();
        auto view = std::make_shared<Element3DView>();
        root->addChild(view);
        root->addChild(scan);
        auto task = std::make_shared<CloudLODTask>();
        task->setElement(view);
        task->start();
        task->wait();
        root->clearLinks();
        return task->getErrorCode();
    };
    auto first = scanElement(0);
    first->setShown3D(true);
    ASSERT_EQ(runTask(first), quint32(ktdefs::STATUSERROR_NONE));
    ASSERT_TRUE(first->getLODIndex());
    const QString folder = LODScanRunner::cacheFolder(first);
    const QMap<QString, FolderFile> before = folderFiles(folder);
    ASSERT_FALSE(before.isEmpty());

    // The next session: the same scan, as its project file brings it back.
    auto scan = scanElement(0);
    scan->setUuid(first->getUuid());
    scan->setShown3D(true);
    GetParam().change(folder, index->getScanFilePath(0), scan);
    ASSERT_EQ(runTask(scan), quint32(ktdefs::STATUSERROR_NONE));
    std::shared_ptr<vyx::VYXx> lod = scan->getLODIndex();
    ASSERT_TRUE(lod);
    EXPECT_EQ(QFileInfo(lod->getPath()).absoluteFilePath(),
              QFileInfo(folder + "/" + scan->getUuid().toString() + ".vyxx").absoluteFilePath());
    EXPECT_EQ(cachedPoints(lod), measuredCells(int(scan->getScanID())));
    const QMap<QString, FolderFile> after = folderFiles(folder);
    bool untouched = after.keys() == before.keys();
    for (auto it = after.constBegin(); untouched && it != after.constEnd(); ++it)
        untouched = it.value().modified == before.value(it.key()).modified &&
                    it.value().bytes == before.value(it.key()).bytes;
    EXPECT_EQ(untouched, GetParam().read);
    // Whatever was there, what is there now is read by the session after.
    EXPECT_TRUE(LODScanRunner::readCache(scan));
}

INSTANTIATE_TEST_SUITE_P(
    Sessions, CacheReuse,
    ::testing::Values(
        CacheCase{"unchanged", [](const QString &, const QString &, auto &) {}, true},
        CacheCase{"scanFileWrittenAgain",
                  [](const QString &, const QString &scanFile, auto &) {
                      QFile f(scanFile);
                      ASSERT_TRUE(f.open(QIODevice::ReadWrite));
                      ASSERT_TRUE(f.setFileTime(QFileInfo(scanFile).lastModified().addSecs(-3600),
                                                QFileDevice::FileModificationTime));
                  },
                  false},
        CacheCase{"uuidNowNamesAnotherScan",
                  [](const QString &, const QString &, auto &scan) { scan->setScanID(1); }, false},
        CacheCase{"blockFileMissing",
                  [](const QString &folder, const QString &, auto &) {
                      ASSERT_TRUE(QFile::remove(folder + "/0.vyx"));
                  },
                  false},
        CacheCase{"indexWithoutItsSource",
                  [](const QString &folder, const QString &, auto &scan) {
                      const QString path = folder + "/" + scan->getUuid().toString() + ".vyxx";
                      vyx::VYXx lod;
                      ASSERT_TRUE(lod.readXMLFile(path));
                      lod.getDocument().documentElement().removeAttribute("sourceModified");
                      ASSERT_TRUE(lod.saveXMLFile(path));
                  },
                  false}),
    [](const auto &info) { return std::string(info.param.name); });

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
