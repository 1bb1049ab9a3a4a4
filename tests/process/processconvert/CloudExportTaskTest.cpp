/*
 * Runs complete conversions through CloudExportTask and checks what lands on disk: the index, the
 * scan files, the error code and the project made around them. Tests of the first fixture build an
 * element, then call convert(), which hands it to the task, opens the input or takes a ready
 * source, and waits before reading the code. Results come back through a fresh index and reader,
 * so they must have survived saving. The second part converts one generated input with one and
 * with seven threads and compares both output folders. Plug-ins, configuration and thread count
 * outlive a single test.
 */
#include "CloudExportTask.h"
#include "ConvertFixtures.h"
#include "FakeScanSource.h"
#include "ScanReaderPlugInManager.h"
#include "TestSupport.h"
#include "VYXreader.h"
#include "foundation/ConfigFileHandler.h"
#include "foundation/ktdefsHelper.h"
#include "foundation/parallelFor.h"
#include "projectfiles/KtpFileHandler.h"

#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>
#include <QTextStream>

#include <gtest/gtest.h>

#include <functional>

using namespace convertfixture;

namespace {

class CloudExportTaskTest : public ::testing::Test
{
protected:
    static void SetUpTestSuite()
    {
        // The task finds its reader through the process-wide manager.
        auto manager = ScanReaderPlugInManager::getInstance(vyxtest::besideTests(VYX_PLUGIN_DIR));
        // The manager outlives the suite, and ThreadCount's set-up uses the same one, so plug-ins
        // are loaded only when none are there yet.
        if (manager->getPlugins().isEmpty())
            manager->loadPlugins();
    }

    // Runs a conversion of the input files as the converter does and returns
    // the task's final error code.
    quint32 convert(const QStringList &inputs, std::shared_ptr<ScanSource> source = nullptr,
                    int scans = 2)
    {
        // The converter names the scans to convert.
        QList<qint64> used;
        // Scan IDs count from 0, so the default of 2 asks for scans 0 and 1.
        for (int s = 0; s < scans; ++s)
            used << s;
        element->setUsedScans(used);
        element->setInputFiles(inputs);
        task->setElement(element);
        // A source passed in replaces the search for a reader. Otherwise a failed initScanSource()
        // ends the call before the task starts, with a code in which every bit is set.
        if (source)
            task->setScanSource(source);
        else if (!task->initScanSource())
            return ~0u;
        // The error code is final only once wait() has returned.
        task->start();
        task->wait();
        return task->getErrorCode();
    }

    QStringList filesIn(const QString &pattern)
    {
        return QDir(folder.path()).entryList({pattern}, QDir::Files);
    }

    // Declared first and so destroyed last: the task and the element are gone before their folder
    // is.
    TempFolder folder;
    // Null until the test sets it, which it must do before convert().
    std::shared_ptr<ElementConvert> element;
    std::shared_ptr<CloudExportTask> task = std::make_shared<CloudExportTask>();
};

TEST_F(CloudExportTaskTest, OrderedScansFromPtxReadBackEqual)
{
    element = convertElement(folder.path(), 2);
    // At distance 0 the single-point filter takes no measured cell away, as the check of every
    // cell below needs.
    element->setSinglePointDist(0);
    element->setBlockCol(16); // several strips per scan
    // Rows come first in each pair. The two sizes differ in both directions, so swapped scans or
    // swapped rows and columns show up in the counts.
    const QList<QPair<int, int>> sizes{{7, 40}, {5, 23}};
    const QString ptx = folder.file("two.ptx");
    ASSERT_TRUE(writeAll(ptx, ptxText(sizes)));
    const quint32 code = convert({ptx});
    EXPECT_EQ(code, quint32(ktdefs::STATUSERROR_NONE)) << ktdefs::jobStatusText(code).toStdString();
    EXPECT_FALSE(task->isError());

    // A second index object, read from the saved file, shows what was written and not what the
    // task still holds in memory.
    vyx::VYXx index(element->getVYXx()->getPath());
    ASSERT_EQ(index.getScanIDs(), (QList<qint64>{0, 1}));
    for (int s = 0; s < 2; ++s) {
        const int rows = sizes[s].first, cols = sizes[s].second;
        int r = 0, c = 0;
        index.getRowColCount(s, r, c);
        EXPECT_EQ(r, rows);
        EXPECT_EQ(c, cols);
        // ptxText() writes the position as the last row of the header matrix, and it comes back as
        // the last column: (0, 5) for scan 0 and (100, 5) for scan 1.
        const cv::Mat m = index.getScanMotion(s, cv::Mat());
        EXPECT_EQ(m.at<double>(0, 3), 100.0 * s);
        EXPECT_EQ(m.at<double>(1, 3), 5.0);
        vyx::VYXReader reader;
        ASSERT_TRUE(reader.open(index.getScanFilePath(s)));
        auto b = reader.getVYXBlock(QRectF(0, 0, cols, rows));
        ASSERT_TRUE(b);
        for (int y = 0; y < rows; ++y)
            for (int x = 0; x < cols; ++x) {
                // For scan 0, cells (0, 0) and (1, 5) are missing, since 0 and 1 + 2 * 5 = 11 both
                // divide by 11. Their PTX lines are all zeros, so nothing but the valid flag is
                // compared.
                const bool off = cellMissing(s, y, x);
                ASSERT_EQ(b->valid(y, x), off ? 0 : 1) << s << " " << y << " " << x;
                if (off)
                    continue;
                // The text holds reflectance as a fraction of 255, and reading must arrive at the
                // same 8-bit value again.
                EXPECT_EQ(b->reflectance(y, x), cellReflectance(s, y, x));
                EXPECT_EQ(b->color(y, x), cellColor(s, y, x));
                // 0.0005 is the maximum error set by convertElement(); the extra 1e-12 allows for
                // rounding when the two numbers are subtracted.
                EXPECT_NEAR(b->X(y, x), cellX(s, y, x), 0.0005 + 1e-12);
                EXPECT_NEAR(b->Y(y, x), cellY(s, y, x), 0.0005 + 1e-12);
                EXPECT_NEAR(b->Z(y, x), cellZ(s, y, x), 0.0005 + 1e-12);
            }
    }
    EXPECT_EQ(filesIn("*.vyx").size(), 2);
}

TEST_F(CloudExportTaskTest, UnorderedCloudWithProjectedCoordinatesBecomesCubes)
{
    // Zero scans means no output paths are given, so the files that appear are the ones the
    // conversion names after the prefix and the cubes.
    element = convertElement(folder.path(), 0);
    element->setPrefix("site");
    // Points on both sides of a cube border at negative and projected
    // coordinates, where 32-bit indices of millimetre cubes would collide.
    const QList<cv::Vec3d> points{{5432101.25, 6000000.5, -12.25},
                                  {5432109.75, 6000009.5, -10.5},
                                  {5432110.25, 6000000.5, -12.25},
                                  {-3.5, -7.25, 0.5}};
    QByteArray text;
    QTextStream t(&text);
    // With QTextStream's default of 6 digits, 5432101.25 would be written as 5.4321e+06 and the
    // point would move before the conversion even began.
    t.setRealNumberPrecision(17);
    t << points.size() << "\n";
    for (int i = 0; i < points.size(); ++i)
        t << points[i][0] << ' ' << points[i][1] << ' ' << points[i][2] << ' ' << 100 * i << ' '
          << 10 * i << ' ' << 20 * i << ' ' << 30 * i << "\n";
    // The stream buffers its output, so text is complete only after the flush.
    t.flush();
    const QString pts = folder.file("cloud.pts");
    ASSERT_TRUE(writeAll(pts, text));
    const quint32 code = convert({pts}, nullptr, 1);
    EXPECT_EQ(code, quint32(ktdefs::STATUSERROR_NONE)) << ktdefs::jobStatusText(code).toStdString();

    vyx::VYXx index(element->getVYXx()->getPath());
    // Cubes are looked up by name, so the test does not depend on the order in which they got
    // their IDs.
    QMap<QString, qint64> byName;
    for (qint64 id : index.getScanIDs())
        byName.insert(index.getScanName(id), id);
    ASSERT_EQ(byName.size(), 3) << byName.keys().join(' ').toStdString();
    // Cubes have a side of 10, and corners are rounded down, not towards zero: 5432109.75 gives
    // 5432100, 5432110.25 gives 5432110, -12.25 gives -20 and -3.5 gives -10.
    const struct
    {
        QString name;
        QList<int> points;
        cv::Vec3d corner;
    } cubes[] = {{"site_Base_5432100_6000000_-20", {0, 1}, {5432100, 6000000, -20}},
                 {"site_Base_5432110_6000000_-20", {2}, {5432110, 6000000, -20}},
                 {"site_Base_-10_-10_0", {3}, {-10, -10, 0}}};
    for (const auto &cube : cubes) {
        ASSERT_TRUE(byName.contains(cube.name)) << cube.name.toStdString();
        const qint64 id = byName.value(cube.name);
        EXPECT_EQ(index.getPointCount(id), cube.points.size());
        const cv::Mat m = index.getScanMotion(id, cv::Mat());
        // The cube's corner is kept as the scan's translation, which lets the file store small
        // local coordinates.
        for (int k = 0; k < 3; ++k)
            EXPECT_EQ(m.at<double>(k, 3), cube.corner[k]);
        vyx::VYXReader reader;
        ASSERT_TRUE(reader.open(index.getScanFilePath(id)));
        // A cube's points lie in a single row, in input order. The region asked for may be far
        // wider than the number of points.
        auto b = reader.getVYXBlock(QRectF(0, 0, 32768, 1));
        ASSERT_TRUE(b);
        for (int j = 0; j < cube.points.size(); ++j) {
            const cv::Vec3d p = points[cube.points[j]];
            EXPECT_EQ(b->valid(0, j), 1);
            // Local coordinate plus corner gives the input again: 1.25 + 5432100 = 5432101.25.
            EXPECT_NEAR(b->X(0, j) + cube.corner[0], p[0], 0.0005);
            EXPECT_NEAR(b->Y(0, j) + cube.corner[1], p[1], 0.0005);
            EXPECT_NEAR(b->Z(0, j) + cube.corner[2], p[2], 0.0005);
        }
    }
}

TEST_F(CloudExportTaskTest, MixedInputGivesBothKindsOfFile)
{
    element = convertElement(folder.path(), 2);
    element->setSinglePointDist(0);
    auto source = std::make_shared<FakeScanSource>();
    FakeScanSource::Scan ordered;
    FakeScanSource::Scan cloud;
    // Only the second scan is marked unstructured and not origin based; the first keeps the
    // defaults and must come out as a grid.
    cloud.structure = ScanSource::SCAN_UNSTRUCTURED;
    cloud.originBased = false;
    source->scans << ordered << cloud;
    const quint32 code = convert({"mixed.fake"}, source);
    // Passes for 0 as well as for STATUSERROR_NONE; a bit outside that value fails.
    EXPECT_FALSE(code & ~quint32(ktdefs::STATUSERROR_NONE)) << code;
    vyx::VYXx index(element->getVYXx()->getPath());
    QStringList kinds;
    for (qint64 id : index.getScanIDs())
        kinds << index.getScanElement(id).attribute("datatype");
    // Sorted because the order of the entries is not what is tested here.
    kinds.sort();
    EXPECT_EQ(kinds, (QStringList{"cube", "rectlinear"}));
    // The cloud goes to cube files, so the path reserved for scan 1 stays unused.
    EXPECT_TRUE(QFile::exists(element->getScanFiles()[0]));
    EXPECT_FALSE(QFile::exists(element->getScanFiles()[1]));
}

TEST_F(CloudExportTaskTest, InputThatWillNotOpenGivesFetchErrorAndNoFiles)
{
    element = convertElement(folder.path(), 1);
    const quint32 code = convert({folder.file("missing.ptx")});
    // Holds for the all-bits code that convert() returns when the source cannot be set up, and
    // equally for a fetch error raised while the task runs.
    EXPECT_TRUE(code & ktdefs::STATUSERROR_FETCH) << code;
    // Empty also means that no index is left behind, although convertElement() set one up for this
    // folder.
    EXPECT_TRUE(QDir(folder.path()).isEmpty());
}

TEST_F(CloudExportTaskTest, UnreadableScanIsReportedAndTheOthersKept)
{
    element = convertElement(folder.path(), 2);
    element->setSinglePointDist(0);
    auto source = std::make_shared<FakeScanSource>();
    FakeScanSource::Scan good;
    FakeScanSource::Scan bad;
    bad.loadStatus = ktdefs::STATUSERROR_LOAD;
    source->scans << good << bad;
    const quint32 code = convert({"x.fake"}, source);
    EXPECT_TRUE(code & ktdefs::STATUSERROR_LOAD) << code;
    // What the converter turns into its exit code.
    EXPECT_TRUE(task->isError());
    vyx::VYXx index(element->getVYXx()->getPath());
    // The braces make a list with the one ID 0. The failed scan has ID 1 and must not get an
    // entry.
    EXPECT_EQ(index.getScanIDs(), QList<qint64>{0});
    EXPECT_TRUE(QFile::exists(element->getScanFiles()[0]));
    EXPECT_FALSE(QFile::exists(element->getScanFiles()[1]));
}

TEST_F(CloudExportTaskTest, CreatesProjectAroundTheIndex)
{
    const struct
    {
        const char *file;
        bool prefix;
        bool ok;
    } cases[] = {{"site.KTP", false, true},
                 {"site.ktp", true, true},
                 {"site.txt", false, false},
                 {"", false, false}};
    for (const auto &k : cases) {
        TempFolder dir;
        // The name prefix is a process-wide setting and has to be in place before the project is
        // created.
        ConfigFileHandler::getInstance()->setBool("Section_NamePrefix", k.prefix);
        const QString ktp = *k.file ? dir.file(QString::fromLatin1(k.file)) : QString();
        QString vyxx;
        ASSERT_EQ(CloudExportTask::createKTPProject(ktp, vyxx, 0), k.ok) << k.file;
        // A refused path must leave nothing behind, not even folders.
        if (!k.ok) {
            EXPECT_TRUE(QDir(dir.path()).isEmpty()) << k.file;
            continue;
        }
        // For site.ktp the base is "site", so the index path handed back is
        // site_PointCloud/site.vyxx inside dir.
        const QString base = QFileInfo(ktp).completeBaseName();
        EXPECT_EQ(vyxx, dir.path() + "/" + base + "_PointCloud/" + base + ".vyxx");
        KtpFileHandler project(ktp);
        EXPECT_EQ(project.getScanSourcePaths(), QStringList{vyxx});
        QStringList names, paths;
        QList<bool> standard;
        ASSERT_TRUE(project.getLayoutReferences(names, paths, standard));
        // The prefix applies to the layout files and not to the folders: with it on,
        // site_Results/Orthophotos holds site_Standard_Top.zyb.
        const QString p = k.prefix ? base + "_" : QString();
        EXPECT_EQ(names, (QStringList{p + "Standard_Top.zyb", p + "Standard_Front.zyb",
                                      p + "Standard_Left.zyb"}));
        EXPECT_EQ(paths.value(0),
                  dir.path() + "/" + base + "_Results/Orthophotos/" + p + "Standard_Top.zyb");
        // Made again, the old project goes with its folders.
        const QString stray = QFileInfo(vyxx).absolutePath() + "/stray.vyx";
        // A file the project does not know shows that the folder is emptied, not merely written
        // over.
        ASSERT_TRUE(writeAll(stray, "x"));
        ASSERT_TRUE(CloudExportTask::createKTPProject(ktp, vyxx, 0));
        EXPECT_FALSE(QFile::exists(stray));
    }
    // Later tests in this process must find the setting off.
    ConfigFileHandler::getInstance()->setBool("Section_NamePrefix", false);
}

} // namespace

namespace {

// Parsing, filtering, encoding and cube merging run on as many threads as
// there are cores; the files must not depend on how many that is.
struct ThreadCase
{
    // Ends up in the test's name, so GoogleTest requires it to be unique and free of spaces and
    // punctuation.
    const char *name;
    int scans;          // scans the converter is asked for
    double singlePoint; // single-point filter distance
    // Writes the input into folder and returns its path.
    std::function<QString(const TempFolder &)> input;
};

QString orderedInput(const TempFolder &folder)
{
    // Blocks above the size at which the filters split their work, and a file
    // of more than one of the pieces in which the reader counts lines.
    const QString ptx = folder.file("ordered.ptx");
    // 300 x 400 is 120000 cells against 280 in the second scan, so one run meets a large and a
    // small scan.
    writeAll(ptx, ptxText({{300, 400}, {7, 40}}));
    return ptx;
}

QString cloudInput(const TempFolder &folder)
{
    QByteArray text;
    QTextStream t(&text);
    t.setRealNumberPrecision(12);
    // The points spread over 45 x 45 x 12 units, which with cubes of 10 is up to 5 x 5 x 2 = 50
    // cubes to merge.
    const int n = 30000;
    t << n << "\n";
    quint64 s = 12345;
    auto next = [&s] {
        // A linear congruential generator with a fixed seed; the unsigned product wraps modulo
        // 2^64 by definition. The shift keeps the upper 53 bits, as many as a double holds
        // exactly, so results lie in [0, 1) and the text is the same on every run.
        s = s * 6364136223846793005ull + 1442695040888963407ull;
        return double(s >> 11) / double(1ull << 53);
    };
    for (int i = 0; i < n; ++i)
        t << 500000 + 45 * next() << ' ' << 5400000 + 45 * next() << ' ' << 300 + 12 * next() << ' '
          << int(next() * 4000) - 2000 << ' ' << i % 256 << ' ' << 90 << ' ' << 7 << "\n";
    t.flush();
    const QString pts = folder.file("cloud.pts");
    writeAll(pts, text);
    return pts;
}

class ThreadCount : public ::testing::TestWithParam<ThreadCase>
{
protected:
    static void SetUpTestSuite()
    {
        auto manager = ScanReaderPlugInManager::getInstance(vyxtest::besideTests(VYX_PLUGIN_DIR));
        if (manager->getPlugins().isEmpty())
            manager->loadPlugins();
    }
    // The thread count outlives the fixture, so the 1 or 7 set by a test must not reach the next
    // one.
    void TearDown() override { ktdefs::setWorkerThreads(0); }

    // Converts input into a folder of its own with the given thread count;
    // returns the folder.
    QString convertWith(int threads, const QString &input)
    {
        // Set before the task exists, so that all of its work runs under this count.
        ktdefs::setWorkerThreads(threads);
        const QString out = folder.file(QStringLiteral("threads%1").arg(threads));
        QDir().mkpath(out);
        auto element = convertElement(out, GetParam().scans);
        element->setSinglePointDist(GetParam().singlePoint);
        // Both runs use the same prefix, and so their relative file names can be compared.
        element->setPrefix("site");
        QList<qint64> used;
        for (int s = 0; s < GetParam().scans; ++s)
            used << s;
        element->setUsedScans(used);
        element->setInputFiles({input});
        auto task = std::make_shared<CloudExportTask>();
        task->setElement(element);
        // ASSERT macros return without a value and cannot be used in a function that returns a
        // string.
        EXPECT_TRUE(task->initScanSource());
        task->start();
        task->wait();
        EXPECT_EQ(task->getErrorCode(), quint32(ktdefs::STATUSERROR_NONE));
        task->releaseScanSource();
        return out;
    }

    static QByteArray contents(const QString &path)
    {
        QFile f(path);
        // A file that cannot be opened reads as empty, which the caller reports as a failure.
        return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
    }

    TempFolder folder;
};

TEST_P(ThreadCount, OneThreadAndManyWriteTheSameBytes)
{
    // The input is generated once, so both runs read the very same file.
    const QString input = GetParam().input(folder);
    const QString one = convertWith(1, input);
    const QString many = convertWith(7, input);
    QStringList files;
    QDirIterator it(one, QDir::Files, QDirIterator::Subdirectories);
    while (it.hasNext())
        files << QDir(one).relativeFilePath(it.next());
    // QDirIterator promises no order, so both lists are sorted before they are compared.
    files.sort();
    // Without a minimum, two runs that wrote nothing would count as equal.
    ASSERT_GE(files.filter(QRegularExpression("\\.vyx$")).size(), GetParam().scans > 0 ? 2 : 4)
        << files.join(' ').toStdString();
    QStringList other;
    QDirIterator it2(many, QDir::Files, QDirIterator::Subdirectories);
    while (it2.hasNext())
        other << QDir(many).relativeFilePath(it2.next());
    other.sort();
    EXPECT_EQ(files, other);
    // The index and its backups differ in the scans' identifiers only.
    const QRegularExpression uuid(QStringLiteral("uuid=\"\\{[^}]*\\}\""));
    for (const QString &f : files) {
        QByteArray a = contents(QDir(one).filePath(f)), b = contents(QDir(many).filePath(f));
        // These are text files and lose their uuid attributes before the comparison; the others
        // are compared byte for byte as they stand.
        if (f.endsWith(QLatin1String(".vyxx")) || f.endsWith(QLatin1String(".bak"))) {
            a = QString::fromUtf8(a).remove(uuid).toUtf8();
            b = QString::fromUtf8(b).remove(uuid).toUtf8();
        }
        EXPECT_FALSE(a.isEmpty()) << f.toStdString();
        // EXPECT_EQ would print both files in full on a difference, so the comparison is made
        // first and only the name is reported.
        EXPECT_TRUE(a == b) << f.toStdString() << " differs";
    }
}

// Neighbouring cells of the ordered scans lie about 0.01005 apart (0.01 along the grid, 0.001 in
// Z), so a distance of 0.012 switches the filter on while neighbours stay within its reach.
INSTANTIATE_TEST_SUITE_P(Inputs, ThreadCount,
                         ::testing::Values(ThreadCase{"orderedPtx", 2, 0.012, orderedInput},
                                           ThreadCase{"unorderedPts", 1, 0, cloudInput}),
                         [](const auto &info) { return std::string(info.param.name); });

} // namespace
