/*
 * Runs the cube conversion stage on small made-up point clouds and checks what it leaves on disk.
 * Points given to processScanData gather in temporary files, one per cube and cluster, and
 * finalizeCurrentScan turns these into cube files listed in the index, so the index and cube files
 * are examined after that call. CubeRun gives a test its own folder, element and stage, and cloud
 * makes the input blocks. The first tests check the index arithmetic and naming on their own; the
 * later ones cover sorting, failures and name clashes. The comparison across threads changes
 * process-wide settings and puts them back before it checks anything.
 */
#include "CConvertCubeProcessor.h"
#include "ConvertFixtures.h"
#include "TestSupport.h"
#include "VYXreader.h"
#include "foundation/ktdefsHelper.h"
#include "foundation/parallelFor.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <gtest/gtest.h>

#include <sys/resource.h>

using namespace convertfixture;

namespace {

// One point, the cube edge q, the cube index expected for it, and how the path of its temporary
// file must end. The path carries the cube's lower corner, which is index times edge, not the
// index itself.
struct KeyCase
{
    const char *name;
    double x, y, z, q;
    qint64 ix, iy, iz;
    const char *nameEnd;
};

class CubeKeys : public ::testing::TestWithParam<KeyCase>
{
};

// The index is the coordinate divided by the edge and rounded down, not towards zero: -0.5 with
// edge 10 gives -1 and so the corner -10. Rounding towards zero would put it in cube 0, together
// with the points from 0 to 10.
TEST_P(CubeKeys, IndexAndTempNameAreExact)
{
    const KeyCase k = GetParam();
    CConvertCubeProcessor::CubeKey key;
    ASSERT_TRUE(CConvertCubeProcessor::cubeIndex(k.x, k.y, k.z, k.q, key));
    EXPECT_EQ(key.x, k.ix);
    EXPECT_EQ(key.y, k.iy);
    EXPECT_EQ(key.z, k.iz);
    CConvertCubeProcessor stage;
    auto element = std::make_shared<ElementConvert>();
    // The prefix and the cluster name passed below form the start of the file name, hence the p_c_
    // in the expected endings.
    element->setPrefix("p");
    stage.setElement(element);
    const QString name = stage.tempFilePath("c", key, k.q);
    EXPECT_TRUE(name.endsWith(QString::fromLatin1(k.nameEnd))) << name.toStdString();
}

INSTANTIATE_TEST_SUITE_P(
    Cases, CubeKeys,
    ::testing::Values(KeyCase{"negativeX", -0.5, 12, 20, 10, -1, 1, 2, "/p_c_-10_10_20.tmp"},
                      // Edges below one unit: truncating corners to integers
                      // would give both of these cubes the name 0_0_0.
                      KeyCase{"halfUnitEdgeLow", 0.3, 0.2, 0.1, 0.5, 0, 0, 0, "/p_c_0_0_0.tmp"},
                      KeyCase{"halfUnitEdgeHigh", 0.7, 0.2, 0.1, 0.5, 1, 0, 0, "/p_c_0.5_0_0.tmp"},
                      // Projected coordinates with a millimetre cube overflow 32 bits.
                      KeyCase{"projectedMillimetre", 5432101.7005, 6000000.0005, 100.0, 0.001,
                              5432101700, 6000000000, 100000,
                              "/p_c_5432101.7000000002_6000000_100.tmp"}),
    vyxtest::CaseName());

// A point without a usable index has to be reported by the return value, since converting such a
// number to an integer is undefined in C++. The cases are a coordinate that is not a number, a
// quotient of 1e309, which is beyond the range of a double, and an edge of zero.
TEST(ConvertCubeProcessor, RefusesCoordinatesWithoutAnIndex)
{
    CConvertCubeProcessor::CubeKey key;
    EXPECT_FALSE(CConvertCubeProcessor::cubeIndex(std::nan(""), 0, 0, 10, key));
    EXPECT_FALSE(CConvertCubeProcessor::cubeIndex(1e300, 0, 0, 1e-9, key));
    EXPECT_FALSE(CConvertCubeProcessor::cubeIndex(1, 0, 0, 0, key));
}

// Cluster names become part of file names, so separators and control characters are replaced,
// while a plain space stays. In the first case a pair of dots and a slash each turn into one
// underscore, so six characters become four. An empty name still yields one character.
TEST(ConvertCubeProcessor, SafeNamesHaveNoPathParts)
{
    const struct
    {
        const char *in, *out;
    } cases[] = {{"../../etc", "____etc"},
                 {"a/b\\c", "a_b_c"},
                 {"", "_"},
                 {"tab\there", "tab_here"},
                 {"Cluster 1", "Cluster 1"}};
    for (const auto &c : cases)
        EXPECT_EQ(CConvertCubeProcessor::safeName(QString::fromLatin1(c.in)),
                  QString::fromLatin1(c.out))
            << c.in;
}

// Builds a block of one row with a column per point, all marked valid and with an identity motion.
// Tests alter the valid layer or the motion afterwards where they need to.
std::shared_ptr<vyx::ScanLineBlock> cloud(const QList<cv::Vec3d> &points, bool refl, bool colour,
                                          const QString &cluster)
{
    auto b = std::make_shared<vyx::ScanLineBlock>();
    const int n = points.size();
    b->X = cv::Mat_<double>(1, n);
    b->Y = cv::Mat_<double>(1, n);
    b->Z = cv::Mat_<double>(1, n);
    b->valid = cv::Mat_<uchar>::ones(1, n);
    // A layer that is not asked for stays an empty matrix, which is how a block says it lacks that
    // data.
    if (refl)
        b->reflectance = cv::Mat_<uchar>(1, n);
    if (colour)
        b->color = cv::Mat_<cv::Vec3b>(1, n);
    for (int i = 0; i < n; ++i) {
        b->X(0, i) = points[i][0];
        b->Y(0, i) = points[i][1];
        b->Z(0, i) = points[i][2];
        // Reflectance counts from 1, so even the first point differs from a cell left at zero. In
        // long clouds the value wraps at 256.
        if (refl)
            b->reflectance(0, i) = uchar(i + 1);
        if (colour)
            b->color(0, i) = cv::Vec3b(uchar(i), uchar(2 * i), uchar(3 * i));
    }
    b->isOrigin = false;
    b->clusterName = cluster;
    b->motion = cv::Mat_<double>::eye(4, 4);
    b->pointAccuracy = 0.003;
    return b;
}

// The folder is declared first and is therefore destroyed last, after the stage and the element
// that work in it.
struct CubeRun
{
    TempFolder folder;
    std::shared_ptr<ElementConvert> element;
    std::shared_ptr<CConvertCubeProcessor> stage = std::make_shared<CConvertCubeProcessor>();

    CubeRun()
    {
        element = convertElement(folder.path(), 0);
        element->setPrefix("cv");
        stage->setElement(element);
    }
    // Makes a new index object from the saved file instead of sharing the element's own, so the
    // tests see what reached the disk. Call it after finalizeCurrentScan.
    vyx::VYXx index() { return vyx::VYXx(element->getVYXx()->getPath()); }
    // Cube file entries by name.
    QMap<QString, qint64> entries()
    {
        // The map sorts by name, so its keys can be compared with a fixed list. Two entries of the
        // same name would show up as one.
        QMap<QString, qint64> out;
        vyx::VYXx x = index();
        for (qint64 id : x.getScanIDs())
            out.insert(x.getScanName(id), id);
        return out;
    }
};

// Reads the full grid of a cube, padding cells included. The result is null when the cube file
// cannot be opened, so callers assert it before use.
std::shared_ptr<vyx::ScanLineBlock> readCube(vyx::VYXx &index, qint64 id)
{
    int rows = 0, cols = 0;
    index.getRowColCount(id, rows, cols);
    vyx::VYXReader reader;
    if (!reader.open(index.getScanFilePath(id)))
        return nullptr;
    return reader.getVYXBlock(QRectF(0, 0, cols, rows));
}

TEST(ConvertCubeProcessor, SortsPointsIntoCubesPerCluster)
{
    CubeRun run;
    // Negative coordinates, a valid point at the raw origin (a point like any
    // other in a cloud without grid), an invalid cell, and the same cube
    // reached from two blocks and two clusters.
    auto first =
        cloud({{-0.5, 12, 20}, {0, 0, 0}, {3, 4, 5}, {-9.5, 19, 29}, {1, 1, 1}}, true, false, "");
    first->valid(0, 4) = 0;
    // The motion is applied before the cube is chosen: x = -0.5 becomes -0.25, which lies in the
    // cube from -10 to 0, at 9.75 from its corner.
    first->motion(0, 3) = 0.25;
    // The second block has colour: its records carry their own layout.
    auto second = cloud({{-1.25, 11, 21}, {7, 8, 9}}, true, true, "");
    auto other = cloud({{3, 4, 5}}, false, false, "north");
    for (const auto &b : {first, second, other})
        run.stage->processScanData(b);
    run.stage->finalizeCurrentScan();
    EXPECT_FALSE(run.stage->isError()) << run.stage->getErrorCode();

    QMap<QString, qint64> e = run.entries();
    // A block without a cluster name is filed under Base. The point (3,4,5) occurs in both
    // clusters and must land in two separate cubes.
    ASSERT_EQ(e.keys(), (QStringList{"cv_Base_-10_10_20", "cv_Base_0_0_0", "cv_north_0_0_0"}));
    vyx::VYXx index = run.index();
    const qint64 neg = e.value("cv_Base_-10_10_20");
    EXPECT_EQ(index.getScanElement(neg).attribute("datatype"), "cube");
    EXPECT_EQ(index.getScanElement(neg).attribute("cluster"), "Base");
    // Two points come from the first block and one from the second, so the cube was merged across
    // blocks.
    EXPECT_EQ(index.getPointCount(neg), 3);
    EXPECT_TRUE(index.hasDataType(neg, 7));
    EXPECT_TRUE(index.hasDataType(neg, 5));
    EXPECT_FALSE(index.hasDataType(e.value("cv_north_0_0_0"), 5));
    // (0,0,0) moved to (0.25,0,0), (3,4,5) and (7,8,9)
    EXPECT_EQ(index.getPointCount(e.value("cv_Base_0_0_0")), 3);

    auto b = readCube(index, neg);
    ASSERT_TRUE(b);
    ASSERT_EQ(b->X.cols, 32768);
    // Points relative to the corner (-10, 10, 20), in the order they came.
    const double expected[3][3] = {{9.75, 2, 0}, {0.75, 9, 9}, {8.75, 1, 1}};
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(b->valid(0, i), 1);
        EXPECT_NEAR(b->X(0, i), expected[i][0], 0.0005) << i;
        EXPECT_NEAR(b->Y(0, i), expected[i][1], 0.0005) << i;
        EXPECT_NEAR(b->Z(0, i), expected[i][2], 0.0005) << i;
    }
    // Three points do not fill a row of 32768 cells; the rest of the row must be marked invalid.
    EXPECT_EQ(b->valid(0, 3), 0);
    // Reflectance from both blocks; colour only where a record had it.
    EXPECT_EQ(b->reflectance(0, 0), 1);
    // The third point is the first of the second block, where reflectance starts again at 1.
    EXPECT_EQ(b->reflectance(0, 2), 1);
    EXPECT_EQ(b->color(0, 0), cv::Vec3b(0, 0, 0));
    EXPECT_EQ(b->color(0, 2), cv::Vec3b(0, 0, 0));
    // The corner is stored as the translation of the cube's motion. Adding it to the relative
    // coordinates gives the place back: 9.75 - 10 = -0.25.
    const cv::Mat m = index.getScanMotion(neg, cv::Mat());
    EXPECT_EQ(m.at<double>(0, 3), -10);
    EXPECT_EQ(m.at<double>(2, 3), 20);
    // Every temporary file was merged and removed.
    EXPECT_TRUE(QDir(run.stage->tempFolder).entryList(QDir::Files).isEmpty());
}

// A reader of a cloud without grid marks its points valid, and 0 0 0 among
// them is a point; only a block without a valid layer has nothing but the
// raw origin to say "no point".
TEST(ConvertCubeProcessor, RawOriginIsNoPointOnlyWithoutAValidLayer)
{
    const struct
    {
        const char *name;
        bool validLayer;
        qint64 points;
    } cases[] = {{"valid layer", true, 2}, {"no valid layer", false, 1}};
    for (const auto &k : cases) {
        // A new run for each case keeps the index down to the one cube of that case.
        CubeRun run;
        auto block = cloud({{0, 0, 0}, {1, 2, 3}}, false, false, "c");
        if (!k.validLayer)
            block->valid = cv::Mat_<uchar>();
        run.stage->processScanData(block);
        run.stage->finalizeCurrentScan();
        EXPECT_FALSE(run.stage->isError()) << k.name;
        vyx::VYXx index = run.index();
        ASSERT_EQ(index.getScanIDs().size(), 1) << k.name;
        EXPECT_EQ(index.getPointCount(index.getScanIDs().first()), k.points) << k.name;
    }
}

// All points lie between 1 and 7 in x and y, hence in one cube of edge 10. 600000 points in rows
// of 32768 need 18.3 rows, rounded up to 19, and the unused end of the last row must not count as
// points.
TEST(ConvertCubeProcessor, LargeCubeFillsRowsOfTheGrid)
{
    CubeRun run;
    QList<cv::Vec3d> points;
    for (int i = 0; i < 600000; ++i)
        points << cv::Vec3d(1 + (i % 1000) * 0.005, 1 + (i / 1000) * 0.01, 2);
    run.stage->processScanData(cloud(points, false, false, "c"));
    run.stage->finalizeCurrentScan();
    vyx::VYXx index = run.index();
    ASSERT_EQ(index.getScanIDs().size(), 1);
    int rows = 0, cols = 0;
    index.getRowColCount(0, rows, cols);
    EXPECT_EQ(rows, 19);
    EXPECT_EQ(cols, 32768);
    EXPECT_EQ(index.getPointCount(0), 600000);
    auto b = readCube(index, 0);
    ASSERT_TRUE(b);
    EXPECT_EQ(cv::countNonZero(b->valid), 600000);
    // The last point, number 599999, is at row 18, column 599999 - 18 * 32768 = 10175, which shows
    // that the order of arrival is kept across rows.
    EXPECT_NEAR(b->X(18, 10175), 1 + (599999 % 1000) * 0.005, 0.0005);
}

// When a cube cannot be finished, its temporary file is the remaining copy of the points, so it
// must stay, and neither an index entry nor a cube file may appear.
TEST(ConvertCubeProcessor, FailedCubeKeepsItsTemporaryFile)
{
    const struct
    {
        const char *name;
        bool damage;
        quint32 code;
    } cases[] = {{"cube file cannot be written", false, ktdefs::STATUSERROR_SAVE},
                 {"temporary file damaged", true, ktdefs::STATUSERROR_LOAD}};
    for (const auto &k : cases) {
        CubeRun run;
        // The index is moved to a folder that does not exist, which makes writing the cube file
        // fail.
        if (!k.damage)
            run.element->getVYXx()->createNew(
                QDir(run.folder.path()).filePath("missing/index.vyxx"));
        run.stage->processScanData(cloud({{1, 2, 3}, {2, 3, 4}}, true, true, "c"));
        ASSERT_EQ(run.stage->cubeFiles.size(), 1);
        const QString tmp = run.stage->cubeFiles.first();
        if (k.damage) {
            QFile f(tmp);
            ASSERT_TRUE(f.open(QIODevice::ReadWrite));
            // Cutting three bytes off the end leaves the last record incomplete, so reading the
            // file back must fail.
            ASSERT_TRUE(f.resize(f.size() - 3));
        }
        run.stage->finalizeCurrentScan();
        // Error codes are bit flags, so the expected bit is tested and others may be set beside
        // it.
        EXPECT_TRUE(run.stage->getErrorCode() & k.code) << k.name;
        EXPECT_TRUE(QFile::exists(tmp)) << k.name;
        EXPECT_TRUE(run.element->getVYXx()->getScanIDs().isEmpty()) << k.name;
        EXPECT_TRUE(QDir(run.folder.path()).entryList({"*.vyx"}, QDir::Files).isEmpty());
    }
}

// A temporary file that cannot be made holds none of the block's points: the
// block fails as a write does, and the cube is not one of the scan's.
TEST(ConvertCubeProcessor, TemporaryFileThatCannotBeMadeFailsTheBlock)
{
    CubeRun run;
    run.stage->processScanData(cloud({{1, 2, 3}}, true, false, ""));
    ASSERT_FALSE(run.stage->isError()) << run.stage->getErrorCode();
    // From here on no new temporary file can be created. In the next block (31,2,3) needs one for
    // the cube at 30_0_0, while the cube at 0_0_0 already has its file from the first block.
    run.stage->tempFolder = run.folder.file(QStringLiteral("gone/cubes"));
    run.stage->processScanData(cloud({{1, 2, 4}, {31, 2, 3}}, true, false, ""));
    EXPECT_EQ(run.stage->getErrorCode() & ktdefs::STATUSERROR_SAVE,
              quint32(ktdefs::STATUSERROR_SAVE));
    ASSERT_EQ(run.stage->cubeFiles.size(), 1);
    EXPECT_TRUE(run.stage->cubeFiles.first().endsWith(QStringLiteral("cv_Base_0_0_0.tmp")))
        << run.stage->cubeFiles.first().toStdString();
}

// The file put there first has the very name the cube would get. The stage must leave it alone,
// add a suffix to its own name and list that name in the index.
TEST(ConvertCubeProcessor, ExistingCubeFileIsNotOverwritten)
{
    CubeRun run;
    const QString taken = QDir(run.folder.path()).filePath("cv_c_0_0_0.vyx");
    ASSERT_TRUE(writeAll(taken, "old"));
    run.stage->processScanData(cloud({{1, 2, 3}}, false, false, "c"));
    run.stage->finalizeCurrentScan();
    EXPECT_EQ(readAll(taken), QByteArray("old"));
    vyx::VYXx index = run.index();
    ASSERT_EQ(index.getScanIDs().size(), 1);
    EXPECT_TRUE(QFileInfo(index.getScanFilePath(0)).fileName().startsWith("cv_c_0_0_0_"));
}

// Blocks large enough to be grouped on several threads, with cubes first met
// in any part of a block and more cubes than files the stage may keep open:
// the cube files must come out the same whatever the threads and the limit.
struct CubeSetup
{
    const char *name;
    int threads;
    rlim_t openFiles; // soft limit of open files during the run; 0: as it is
};

class CubeFilesAlike : public ::testing::TestWithParam<CubeSetup>
{
protected:
    // Cube file contents by name.
    static QMap<QString, QByteArray> convert(const CubeSetup &setup)
    {
        // Just the soft limit is lowered; the hard limit stays, so the process may raise the soft
        // one again afterwards without special rights.
        rlimit before{};
        getrlimit(RLIMIT_NOFILE, &before);
        if (setup.openFiles) {
            rlimit lower = before;
            lower.rlim_cur = setup.openFiles;
            setrlimit(RLIMIT_NOFILE, &lower);
        }
        ktdefs::setWorkerThreads(setup.threads);
        CubeRun run;
        // The fixed seed gives every call the same points, without which the files of two runs
        // could not be compared.
        quint64 seed = 99;
        auto next = [&seed] {
            // A linear congruential step, wrapping modulo 2^64. The upper 53 bits divided by 2^53
            // give a number from 0 up to, but not including, 1.
            seed = seed * 6364136223846793005ull + 1442695040888963407ull;
            return double(seed >> 11) / double(1ull << 53);
        };
        // The random points span 8 by 7 by 3 cubes of edge 10, up to 168 per cluster. With two
        // clusters and the three lone cubes that makes up to 339, more than the 240 open files of
        // the tighter setup.
        for (int b = 0; b < 3; ++b) {
            QList<cv::Vec3d> points;
            for (int i = 0; i < 70000; ++i) {
                // A cube of its own near the end of every block's last part.
                if (i == 69990)
                    points << cv::Vec3d(500 + b * 10, -200, 3);
                else
                    points << cv::Vec3d(80 * next() - 20, 70 * next(), 25 * next());
            }
            // The first block has no colour and the second has, so the Base cubes mix two record
            // layouts; the third block goes to a cluster of its own.
            run.stage->processScanData(cloud(points, true, b > 0, b == 2 ? "east" : ""));
        }
        run.stage->finalizeCurrentScan();
        // Both settings hold for the whole process, so they are restored before the check and
        // before the cube files are read back.
        ktdefs::setWorkerThreads(0);
        setrlimit(RLIMIT_NOFILE, &before);
        EXPECT_FALSE(run.stage->isError()) << run.stage->getErrorCode();
        QMap<QString, QByteArray> files;
        for (const QString &f : QDir(run.folder.path()).entryList({"*.vyx"}, QDir::Files))
            files.insert(f, readAll(QDir(run.folder.path()).filePath(f)));
        return files;
    }
};

TEST_P(CubeFilesAlike, WhateverTheThreadsAndOpenFileLimit)
{
    // The single-threaded result is computed once and kept for the other setups run in the same
    // process.
    static const QMap<QString, QByteArray> reference = convert({"reference", 1, 0});
    ASSERT_GT(reference.size(), 200);
    const QMap<QString, QByteArray> files = convert(GetParam());
    EXPECT_EQ(files.keys(), reference.keys());
    // Comparing inside EXPECT_TRUE keeps whole file contents out of a failure message; the name of
    // the differing file is enough.
    for (auto it = reference.begin(); it != reference.end(); ++it)
        EXPECT_TRUE(files.value(it.key()) == it.value()) << it.key().toStdString() << " differs";
}

INSTANTIATE_TEST_SUITE_P(Setups, CubeFilesAlike,
                         ::testing::Values(CubeSetup{"ManyThreads", 7, 0},
                                           CubeSetup{"FewOpenFiles", 5, 240}),
                         [](const auto &info) { return std::string(info.param.name); });

// With no points collected, finalizing is not an error and must not even create an index file.
TEST(ConvertCubeProcessor, NothingCollectedWritesNothing)
{
    CubeRun run;
    run.stage->processScanData(orderedBlock(0, 3, 3, 0, 2)); // scanner frame: not its own
    run.stage->finalizeCurrentScan();
    EXPECT_FALSE(QFile::exists(run.element->getVYXx()->getPath()));
    EXPECT_FALSE(run.stage->isError());
}

} // namespace
