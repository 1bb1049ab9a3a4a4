// The multi-process import: scans found by a fetch, shared among real
// converter processes, their indexes merged into the project's; a failing
// converter ends the import as a failure and leaves the project's index.

#include "ImportHelper.h"
#include "ConvertFixtures.h"
#include "KTXMLJobFile.h"
#include "LivedProject.h"
#include "ScanReaderPlugInManager.h"
#include "TestSupport.h"
#include "VYXx.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QFile>
#include <QFileInfo>
#include <QMap>
#include <QTimer>

#include <gtest/gtest.h>

namespace {

// The machine decides how many converters an import may run, and a PTX input
// always gets one; the test fixes the number so that several run.
class FixedImport : public ImportHelper
{
public:
    explicit FixedImport(int processes) : processes(processes) {}
    int determineNumProcessors() override { return processes; }

private:
    int processes;
};

void loadPlugins()
{
    auto manager = ScanReaderPlugInManager::getInstance(vyxtest::besideTests(VYX_PLUGIN_DIR));
    if (manager->getPlugins().isEmpty())
        manager->loadPlugins();
}

// Runs the event loop until the import reports its end; -1 on a time-out.
int waitFinished(ImportHelper &import, bool started, int &finishedCount)
{
    int status = -1;
    finishedCount = 0;
    QObject::connect(&import, &ImportHelper::finished, [&](int s) {
        status = s;
        ++finishedCount;
    });
    if (!started)
        return status;
    QElapsedTimer clock;
    clock.start();
    while (finishedCount == 0 && clock.elapsed() < 240000) {
        QEventLoop loop;
        QTimer::singleShot(50, &loop, &QEventLoop::quit);
        loop.exec();
    }
    return status;
}

// Three ordered scans in one PTX; damaged names the scan whose first point
// line has five numbers, which the fetch accepts and the conversion refuses.
QString writePtx(const TempFolder &folder, int damaged)
{
    const QList<QPair<int, int>> sizes{{6, 20}, {5, 17}, {7, 11}};
    QList<QByteArray> lines = convertfixture::ptxText(sizes).split('\n');
    if (damaged >= 0) {
        int line = 0;
        for (int s = 0; s <= damaged; ++s) {
            line += 10; // header lines of scan s
            if (s < damaged)
                line += sizes[s].first * sizes[s].second;
        }
        lines[line] = "1 2 3 0.5 9";
    }
    const QString path = folder.file("scans.ptx");
    EXPECT_TRUE(writeAll(path, lines.join('\n')));
    return path;
}

TEST(MultiProcessImport, SeveralConvertersFillOneIndex)
{
    loadPlugins();
    TempFolder folder;
    QStringList inputs{writePtx(folder, -1)};
    FixedImport import(2);
    import.setConverterProgram(vyxtest::besideTests(VYX_CONVERTER_EXE));
    ASSERT_TRUE(import.setUpScans(inputs));
    ASSERT_EQ(import.scanIndices, (QList<qint64>{0, 1, 2}));
    EXPECT_EQ(import.scanRows.value(1), 5);
    EXPECT_EQ(import.scanCols.value(1), 17);
    ASSERT_TRUE(QDir().mkpath(folder.file("project")));
    const QString target = folder.file("project/project.vyxx");
    import.targetFiles = QStringList{target};
    int progress = 0;
    QObject::connect(&import, &ImportHelper::progressChanged, [&] { ++progress; });
    int count = 0;
    const bool started = import.startImport();
    EXPECT_TRUE(started);
    EXPECT_EQ(waitFinished(import, started, count), ImportHelper::IMPORT_DONE);
    EXPECT_EQ(count, 1);
    EXPECT_FALSE(import.isRunning());
    // The scan files appearing in the project's folder drive the progress.
    EXPECT_GE(progress, 1);

    vyx::VYXx index(target);
    QList<qint64> ids = index.getScanIDs();
    ASSERT_EQ(ids.size(), 3);
    QStringList names;
    for (qint64 id : ids) {
        names << index.getScanName(id);
        EXPECT_TRUE(QFile::exists(index.getScanFilePath(id)))
            << index.getScanName(id).toStdString();
    }
    names.sort();
    EXPECT_EQ(names, (QStringList{"scans_1", "scans_2", "scans_3"}));
    // Nothing of the jobs stays: no job file, no per-process index.
    const QStringList left = QDir(folder.file("project")).entryList(QDir::Files);
    for (const QString &name : left)
        EXPECT_TRUE(name == "project.vyxx" || name.endsWith(".vyx") || name.endsWith(".vyxi"))
            << name.toStdString();
}

// The project's index is a second writer's too: the desktop held scans in it
// before, and another program saved a scan into it while the converters ran.
// The import adds its scans to what the file holds then and loses none, even
// where the other's scan took an id the jobs' scans carry as well.
TEST(MultiProcessImport, ScansOfAnotherWriterStayInTheIndex)
{
    loadPlugins();
    TempFolder folder;
    QStringList inputs{writePtx(folder, -1)};
    FixedImport import(2);
    import.setConverterProgram(vyxtest::besideTests(VYX_CONVERTER_EXE));
    ASSERT_TRUE(import.setUpScans(inputs));
    const QString project = folder.file("project");
    ASSERT_TRUE(QDir().mkpath(project));
    const QString target = folder.file("project/project.vyxx");
    {
        vyx::VYXx before;
        ASSERT_TRUE(before.createNew(target));
        ASSERT_TRUE(livedproject::writeRoom(before, project, 7));
        ASSERT_TRUE(before.saveXMLFile(target));
    }
    import.targetFiles = QStringList{target};
    int count = 0;
    const bool started = import.startImport();
    ASSERT_TRUE(started);
    {
        // The jobs' indexes are merged from the event loop only, after this.
        vyx::VYXx other;
        ASSERT_TRUE(other.readXMLFile(target));
        ASSERT_TRUE(livedproject::writeRoom(other, project, 0));
        ASSERT_TRUE(other.saveXMLFile(target));
    }
    EXPECT_EQ(waitFinished(import, started, count), ImportHelper::IMPORT_DONE);

    vyx::VYXx index(target);
    QMap<QString, qint64> byName;
    for (qint64 id : index.getScanIDs()) {
        byName.insert(index.getScanName(id), id);
        EXPECT_TRUE(QFile::exists(index.getScanFilePath(id)))
            << index.getScanName(id).toStdString();
    }
    EXPECT_EQ(byName.keys(), (QStringList{"room0", "room7", "scans_1", "scans_2", "scans_3"}));
    // The scans saved before keep their ids and their own files.
    EXPECT_EQ(byName.value("room0", -1), 0);
    EXPECT_EQ(byName.value("room7", -1), 7);
    EXPECT_EQ(QFileInfo(index.getScanFilePath(0)).fileName(), "room0.vyx");
    EXPECT_EQ(QFileInfo(index.getScanFilePath(7)).fileName(), "room7.vyx");
}

TEST(MultiProcessImport, AFailingConverterEndsTheImportAndKeepsTheIndex)
{
    loadPlugins();
    TempFolder folder;
    QStringList inputs{writePtx(folder, 1)};
    FixedImport import(3);
    import.setConverterProgram(vyxtest::besideTests(VYX_CONVERTER_EXE));
    ASSERT_TRUE(import.setUpScans(inputs));
    ASSERT_EQ(import.scanIndices.size(), 3);
    ASSERT_TRUE(QDir().mkpath(folder.file("project")));
    const QString target = folder.file("project/project.vyxx");
    const QByteArray old = "<VYXX version=\"1.0\"><Scans/></VYXX>\n";
    ASSERT_TRUE(writeAll(target, old));
    import.targetFiles = QStringList{target};

    LogCapture log;
    int count = 0;
    const bool started = import.startImport();
    EXPECT_TRUE(started);
    EXPECT_EQ(waitFinished(import, started, count), ImportHelper::IMPORT_FAILED);
    EXPECT_EQ(count, 1);
    // Exhausted restarts end the import; it does not stay running.
    EXPECT_FALSE(import.isRunning());
    EXPECT_EQ(readAll(target), old);
    EXPECT_EQ(log.lines().filter("Try to restart processor:  1").size(), ImportHelper::kMaxStarts);
    EXPECT_EQ(log.lines().filter("Try to restart processor:  0").size(), 1);
    // The failed job's file stays for a look at what happened.
    const QStringList jobs = QDir(folder.file("project")).entryList({"*.ktxml"}, QDir::Files);
    ASSERT_EQ(jobs.size(), 3);
    for (const QString &job : jobs)
        EXPECT_TRUE(job.startsWith(QString::number(QCoreApplication::applicationPid()) + "_"))
            << job.toStdString();
}

TEST(MultiProcessImport, StoppedImportKillsItsConvertersAndReportsNothing)
{
    loadPlugins();
    TempFolder folder;
    QStringList inputs{writePtx(folder, -1)};
    FixedImport import(2);
    import.setConverterProgram(vyxtest::besideTests(VYX_CONVERTER_EXE));
    ASSERT_TRUE(import.setUpScans(inputs));
    ASSERT_TRUE(QDir().mkpath(folder.file("project")));
    const QString target = folder.file("project/project.vyxx");
    import.targetFiles = QStringList{target};
    int count = 0;
    waitFinished(import, false, count);
    ASSERT_TRUE(import.startImport());
    EXPECT_TRUE(import.isRunning());
    EXPECT_TRUE(import.stopImport());
    EXPECT_FALSE(import.isRunning());
    QElapsedTimer clock;
    clock.start();
    while (clock.elapsed() < 1500)
        QCoreApplication::processEvents(QEventLoop::AllEvents, 50);
    EXPECT_EQ(count, 0);
    EXPECT_FALSE(QFile::exists(target));
    // The jobs stay for whoever looks at what was stopped.
    EXPECT_EQ(QDir(folder.file("project")).entryList({"*.ktxml"}, QDir::Files).size(), 2);
}

TEST(MultiProcessImport, ProgressCountsScanFilesOnly)
{
    ImportHelper import;
    import.scanIndices = {0, 1};
    int emitted = 0;
    QObject::connect(&import, &ImportHelper::progressChanged, [&] { ++emitted; });
    import.onFileAdded("/p/0_project.vyxx.ktxml");
    EXPECT_EQ(emitted, 0);
    QString text;
    float progress = 0, total = 0;
    for (const char *file : {"/p/A.VYX", "/p/b.vyx", "/p/c.vyx"})
        import.onFileAdded(file);
    EXPECT_EQ(emitted, 3);
    import.getStatus(text, progress, total);
    EXPECT_EQ(text, "Scan 2 of 2");
    EXPECT_EQ(progress, 2.0f);
    EXPECT_EQ(total, 2.0f);
}

TEST(MultiProcessImport, JobsThatCannotBeWrittenLeaveNothingBehind)
{
    TempFolder folder;
    ASSERT_TRUE(QDir().mkpath(folder.file("project")));
    // A folder in the way of the second job's output.
    const QString second = QStringLiteral("%1_1_p.vyxx").arg(QCoreApplication::applicationPid());
    ASSERT_TRUE(QDir().mkpath(folder.file("project/" + second)));
    FixedImport import(2);
    import.inputFiles = QStringList{folder.file("scans.e57")};
    import.scanIndices = {0, 1, 2};
    import.targetFiles = QStringList{folder.file("project/p.vyxx")};
    EXPECT_FALSE(import.startImport());
    EXPECT_FALSE(import.isRunning());
    EXPECT_EQ(QDir(folder.file("project")).entryList(QDir::Files), QStringList());
}

TEST(MultiProcessImport, NoScansIsAFailure)
{
    TempFolder folder;
    ImportHelper import;
    import.inputFiles = QStringList{folder.file("scans.e57")};
    import.targetFiles = QStringList{folder.file("project.vyxx")};
    int count = 0;
    waitFinished(import, false, count);
    EXPECT_FALSE(import.startImport());
    EXPECT_EQ(count, 1);
    EXPECT_FALSE(import.isRunning());
    EXPECT_FALSE(QFile::exists(folder.file("project.vyxx")));
}

struct ProcessCase
{
    const char *name;
    const char *input;
    bool origin;
    int maxImporters;
    int scans;
    int expected; // -1: at least 1 and at most the number of scans
};

class ImportProcesses : public ::testing::TestWithParam<ProcessCase>
{
};

TEST_P(ImportProcesses, NumberFollowsTheSourceAndTheLimit)
{
    const ProcessCase &tc = GetParam();
    ImportHelper import;
    import.inputFiles = QStringList{QString::fromLatin1(tc.input)};
    import.originAvailable = tc.origin;
    import.maxImporters = tc.maxImporters;
    for (int i = 0; i < tc.scans; ++i) {
        import.scanIndices << i;
        import.scanRows.insert(i, 100);
        import.scanCols.insert(i, 100);
    }
    const int n = import.determineNumProcessors();
    if (tc.expected >= 0) {
        EXPECT_EQ(n, tc.expected);
    } else {
        EXPECT_GE(n, 1);
        EXPECT_LE(n, tc.scans);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Sources, ImportProcesses,
    ::testing::Values(ProcessCase{"ptx_gets_one", "/d/a.PTX", true, 256, 8, 1},
                      ProcessCase{"not_origin_based_gets_one", "/d/a.e57", false, 256, 8, 1},
                      ProcessCase{"limit_zero_gets_one", "/d/a.e57", true, 0, 8, 1},
                      ProcessCase{"limit_one", "/d/a.e57", true, 1, 8, 1},
                      ProcessCase{"machine_decides", "/d/a.e57", true, 256, 8, -1},
                      ProcessCase{"no_scans_no_process", "/d/a.e57", true, 256, 0, 0}),
    vyxtest::CaseName());

// A project index as input is copied: its scans and previews land beside the
// target, without any converter.
class CopyImport : public ::testing::Test
{
protected:
    void SetUp() override
    {
        ASSERT_TRUE(QDir().mkpath(folder.file("src/Previews")));
        ASSERT_TRUE(QDir().mkpath(folder.file("dst")));
        vyx::VYXx index;
        index.createNew(source());
        for (int id = 0; id < 3; ++id) {
            const QString name = QStringLiteral("s%1").arg(id);
            index.setScanName(id, name);
            index.setScanFilePath(id, name + ".vyx");
            index.setPreview(id, folder.file("src/Previews/" + name + ".png"), true);
            ASSERT_TRUE(writeAll(folder.file("src/" + name + ".vyx"), name.toLatin1()));
            ASSERT_TRUE(
                writeAll(folder.file("src/Previews/" + name + ".png"), "png" + name.toLatin1()));
        }
        ASSERT_TRUE(index.saveXMLFile(source()));
        import.inputFiles = QStringList{source()};
        import.targetFiles = QStringList{target()};
        for (int i : {0, 2}) {
            import.scanIndexByName.insert(QStringLiteral("s%1").arg(i), i);
            import.scanIndices << i;
        }
    }
    QString source() const { return folder.file("src/p.vyxx"); }
    QString target() const { return folder.file("dst/p.vyxx"); }
    TempFolder folder;
    ImportHelper import;
};

TEST_F(CopyImport, ChosenScansAreCopiedWithoutAConverter)
{
    int count = 0, status = -1;
    QObject::connect(&import, &ImportHelper::finished, [&](int s) {
        status = s;
        ++count;
    });
    EXPECT_TRUE(import.startImport());
    EXPECT_EQ(count, 1);
    EXPECT_EQ(status, ImportHelper::IMPORT_DONE);
    EXPECT_FALSE(import.isRunning());
    vyx::VYXx copy(target());
    ASSERT_EQ(copy.getScanNames(), (QStringList{"s0", "s2"}));
    for (qint64 id : copy.getScanIDs()) {
        const QString name = copy.getScanName(id);
        EXPECT_EQ(QFileInfo(copy.getScanFilePath(id)).absolutePath(), folder.file("dst"));
        EXPECT_EQ(readAll(copy.getScanFilePath(id)), name.toLatin1());
        EXPECT_EQ(readAll(copy.getPreview(id, true)), "png" + name.toLatin1());
    }
    EXPECT_FALSE(QFile::exists(folder.file("dst/s1.vyx")));
}

TEST_F(CopyImport, AnUnreadableSourceKeepsTheTargetIndex)
{
    const QByteArray old = "<VYXX version=\"1.0\"><Scans/></VYXX>\n";
    ASSERT_TRUE(writeAll(target(), old));
    ASSERT_TRUE(writeAll(source(), "<VYXX"));
    EXPECT_FALSE(import.startImport());
    EXPECT_EQ(readAll(target()), old);
}

} // namespace
