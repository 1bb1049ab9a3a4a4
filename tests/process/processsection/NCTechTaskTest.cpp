// Colouring a synthetic room scan through the stand-in colour-cloud library:
// the new colours, the geometry kept, and every failure and stop leaving the
// scan file as it was.

#include "NCTechTask.h"
#include "NCTechStandIn.h"
#include "PanoFixtures.h"
#include "TestSupport.h"
#include "VYXx.h"
#include "elements/ElementRegisterScan.h"
#include "elements/Elements.h"
#include "foundation/ConfigFileHandler.h"
#include "foundation/ktdefsHelper.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QImage>
#include <QProcess>

#include <gtest/gtest.h>

#include <dlfcn.h>

using namespace panofixture;

namespace {

// Drives the colouring task against a small generated scan and checks the result cell by cell,
// along with the status, log, preview and bytes on disk. The fixture writes the scan and its
// index, resets the library's answers, and colourise() then runs one job to its end. The task is a
// singleton and the library's State is global, so stop flags, elements and hooks are put back
// around each fixture test. Counters are not reset, which is why tests compare them with a value
// taken beforehand.
const int kRows = 60;
const int kCols = 180;
// X, Y, Z, reflectance, colour, validity as the panorama task reads them.
const QList<int> kLayers = {1, 2, 3, 5, 7, 8};

standin::State *standInState()
{
    // The handle stays open, so the State pointer remains valid for the rest of the process.
    // Opening the same file again yields the library already loaded, which is how the task and the
    // tests come to share one State.
    void *handle = dlopen(NCT_STANDIN, RTLD_NOW | RTLD_LOCAL);
    if (!handle)
        return nullptr;
    auto fn = reinterpret_cast<standin::StateFn>(dlsym(handle, "StandInState"));
    return fn ? fn() : nullptr;
}

void useLibrary(const QString &path)
{
    ConfigFileHandler::getInstance()->setQString(QStringLiteral("NCTechColourCloudLibrary"), path);
}

void runAndWait(NCTechTask &task)
{
    // Waits in steps of 25 ms and handles this thread's events in between, so that anything the
    // task posts here is delivered while it runs.
    task.start();
    while (!task.wait(25))
        QCoreApplication::processEvents();
}

// Files of the folder whose names start with "Temp_".
QStringList leftovers(const QString &folder)
{
    return QDir(folder).entryList({QStringLiteral("Temp_*")}, QDir::Files);
}

// First of this program's tests, before any loads the library (ctest runs
// each test in a process of its own): a missing library ends the job, and the next
// job looks for it again.
TEST(NCTechTaskLibrary, MissingLibraryFailsAndIsLookedForAgain)
{
    TempFolder dir;
    const QString scanPath = dir.file("room.vyx");
    vyx::VYXx index;
    ASSERT_TRUE(index.createNew(dir.file("project.vyxx")));
    ASSERT_TRUE(writeRoomScan(index, 0, QStringLiteral("room"), scanPath, kRows, kCols,
                              cv::Mat::eye(4, 4, CV_64F), 7));
    auto scan = std::make_shared<ElementScan>();
    scan->setOutputFile(scanPath);
    auto job = std::make_shared<ElementColorize>();
    job->setScan(scan);
    job->setCameraFile(dir.file("camera.nctri"));
    auto task = NCTechTask::getInstance();
    const QByteArray before = readAll(scanPath);

    // Nothing was written under this name, so loading must fail.
    useLibrary(dir.file("libNCTechColourCloud.so"));
    LogCapture log;
    task->setElement(job);
    runAndWait(*task);
    EXPECT_EQ(task->getErrorCode(), quint32(ktdefs::STATUSERROR_LOAD));
    EXPECT_TRUE(log.contains(QStringLiteral("NCTech DLL can not be initialized.")));
    // The preview call meets the same missing library and must give an empty image rather than
    // fail hard.
    EXPECT_TRUE(task->getNCTechPreview(scanPath).empty());
    EXPECT_EQ(readAll(scanPath), before);

    // The same task object must now succeed, so an earlier failed load may not be remembered. The
    // scan file serves as the image because the library merely checks that it can be opened.
    useLibrary(QStringLiteral(NCT_STANDIN));
    EXPECT_FALSE(task->getNCTechPreview(scanPath).empty());
}

class NCTechTaskTest : public ::testing::Test
{
public:
    void SetUp() override
    {
        state = standInState();
        ASSERT_NE(state, nullptr);
        // State lives as long as the loaded library, so an answer set by an earlier test in this
        // process would otherwise carry over.
        state->version = 1;
        state->failCode = 0;
        state->dropAboveX = 1e300;
        state->duringProcess = nullptr;
        state->stoppedByCaller = false;
        useLibrary(QStringLiteral(NCT_STANDIN));
        task = NCTechTask::getInstance();
        task->setTryStop(false);
        scanPath = dir.file("room.vyx");
        indexPath = dir.file("project.vyxx");
        vyx::VYXx fresh;
        ASSERT_TRUE(fresh.createNew(indexPath));
        ASSERT_TRUE(writeRoomScan(fresh, 0, QStringLiteral("room"), scanPath, kRows, kCols,
                                  cv::Mat::eye(4, 4, CV_64F), -1));
        // The index is saved and read back, so the scan works from what is on disk and not from
        // the object that wrote it.
        ASSERT_TRUE(fresh.saveXMLFile());
        index = std::make_shared<vyx::VYXx>();
        ASSERT_TRUE(index->readXMLFile(indexPath));
        scan = std::make_shared<ElementScan>();
        scan->setScanID(0);
        scan->setName(QStringLiteral("room"));
        scan->setVYXx(index);
        scan->setRowCount(kRows);
        scan->setColCount(kCols);
        scan->setOutputFile(scanPath);
        scan->setPreviewFile(dir.file("Previews/room.png"));
        // These three settings are distinctive values, so a test can tell whether a job that
        // changes them for its own reading puts them back.
        scan->setPanoLayerTypes(ktdefs::TCL_PANOCOLOR);
        scan->setPanoMaxVisRow(40);
        scan->setPanoMaxVisCol(80);
        cameraFile = dir.file("camera.nctri");
        ASSERT_TRUE(writeAll(cameraFile, "camera image"));
        ASSERT_TRUE(QDir().mkpath(dir.file("Previews")));
        // Taken last, once the scan file is complete; the failure and stop tests compare against
        // these bytes.
        original = readAll(scanPath);
    }

    void TearDown() override
    {
        // The singleton outlives the fixture, so it must let go of this test's job and of any
        // pending stop.
        task->setElement(nullptr);
        task->setTryStop(false);
        if (state)
            state->duringProcess = nullptr;
    }

    // Runs one job for the fixture's scan and returns the task's error code. Changes to scan,
    // state or cameraFile must be made before the call.
    int colourise(bool hdr = true)
    {
        auto job = std::make_shared<ElementColorize>();
        job->setScan(scan);
        job->setCameraFile(cameraFile);
        job->setHDR(hdr);
        task->setElement(job);
        runAndWait(*task);
        return int(task->getErrorCode());
    }

    // The result is indexed by layer number, not by position in kLayers: [1] to [3] are X, Y and
    // Z, and [7] is the colour.
    QList<cv::Mat> layers() { return task->getPano(scan, kLayers); }

    TempFolder dir;
    standin::State *state = nullptr;
    std::shared_ptr<NCTechTask> task;
    QString scanPath, indexPath, cameraFile;
    std::shared_ptr<vyx::VYXx> index;
    std::shared_ptr<ElementScan> scan;
    QByteArray original;
};

TEST_F(NCTechTaskTest, ColoursEveryMeasuredCellAndKeepsTheGeometry)
{
    const QList<cv::Mat> before = layers();
    ASSERT_EQ(colourise(), int(ktdefs::STATUSERROR_NONE));
    EXPECT_EQ(state->lastParameter, 1000);
    EXPECT_EQ(state->lastHdr, 1);
    // One record is expected for each cell of the grid, holes included; validity marks the holes
    // instead of a shorter list.
    EXPECT_EQ(state->lastCount, qint64(before[5].rows) * before[5].cols);
    EXPECT_TRUE(leftovers(dir.path()).isEmpty());

    const QList<cv::Mat> after = layers();
    // Layer 7 is left out because it is the one that must change.
    for (int layer : {1, 2, 3, 5, 8})
        EXPECT_EQ(cv::norm(before[layer], after[layer], cv::NORM_INF), 0.0) << "layer " << layer;
    ASSERT_FALSE(after[7].empty());
    int coloured = 0;
    for (int r = 0; r < kRows; ++r)
        for (int c = 0; c < kCols; ++c) {
            const cv::Vec3b got = after[7].at<cv::Vec3b>(r, c);
            if (isHole(r, c)) {
                EXPECT_EQ(got, cv::Vec3b(0, 0, 0)) << r << " " << c;
                continue;
            }
            // Computes the colour from the stored coordinates with the library's own formula. For
            // 1.5 the product 55.5 rounds to 56, so X gives 56, Y gives 116 and Z gives 176.
            const cv::Vec3b want(standin::channel(float(after[1].at<double>(r, c)), 0),
                                 standin::channel(float(after[2].at<double>(r, c)), 1),
                                 standin::channel(float(after[3].at<double>(r, c)), 2));
            ASSERT_EQ(got, want) << r << " " << c;
            ++coloured;
        }
    // Guards against a loop that passes by skipping nearly everything: more than 5400 of the 10800
    // cells must have been compared.
    EXPECT_GT(coloured, kRows * kCols / 2);

    // The scan's own panorama settings are its own again.
    EXPECT_EQ(scan->getPanoLayerTypes(), qint64(ktdefs::TCL_PANOCOLOR));
    EXPECT_EQ(scan->getPanoMaxVisRow(), 40);
    EXPECT_EQ(scan->getPanoMaxVisCol(), 80);
    // Without an earlier preview the new one has the standard size.
    const QImage preview(scan->getPreviewFile());
    EXPECT_EQ(preview.size(), QSize(1000, 500));
}

TEST_F(NCTechTaskTest, TheColouredScanFileKeepsItsPermissions)
{
    // Group write is included because a file created under the common umask 022 lacks it, so a
    // replacement with default permissions would show. The user flags are there because Qt reports
    // them for the current user as well.
    const QFile::Permissions shared = QFile::ReadOwner | QFile::WriteOwner | QFile::ReadGroup |
                                      QFile::WriteGroup | QFile::ReadUser | QFile::WriteUser;
    ASSERT_TRUE(QFile::setPermissions(scanPath, shared));
    ASSERT_EQ(colourise(), int(ktdefs::STATUSERROR_NONE));
    // Proves the file was really rewritten; otherwise the permission check would pass on an
    // untouched file.
    EXPECT_NE(readAll(scanPath), original);
    EXPECT_EQ(QFile::permissions(scanPath), shared);
}

TEST_F(NCTechTaskTest, PointsTheLibraryLeavesUncolouredStayBlack)
{
    // Each point with a positive X now comes back marked invalid, with its colour bytes not set by
    // the library.
    state->dropAboveX = 0.0;
    ASSERT_EQ(colourise(false), int(ktdefs::STATUSERROR_NONE));
    EXPECT_EQ(state->lastHdr, 0);
    const QList<cv::Mat> after = layers();
    for (int r = 0; r < kRows; ++r)
        for (int c = 0; c < kCols; ++c) {
            if (after[1].at<double>(r, c) > 0.0) {
                ASSERT_EQ(after[7].at<cv::Vec3b>(r, c), cv::Vec3b(0, 0, 0)) << r << " " << c;
            }
        }
}

// A failure, before or after the library has worked, keeps the scan file.
struct FailureCase
{
    const char *name;
    // Runs after SetUp and before the job, and may alter the library's answers, the scan or the
    // file itself.
    std::function<void(NCTechTaskTest &)> arrange;
    // Whether the job gets as far as processPoints, which separates failures found beforehand from
    // later ones.
    bool libraryCalled;
};

class NCTechTaskFailure : public NCTechTaskTest, public ::testing::WithParamInterface<FailureCase>
{
};

TEST_P(NCTechTaskFailure, EndsWithLoadErrorAndKeepsTheScanFile)
{
    // The counter keeps growing across tests, so only an increase from here says that this job
    // called the library.
    const int calls = state->processCalls;
    GetParam().arrange(*this);
    EXPECT_EQ(colourise(), int(ktdefs::STATUSERROR_LOAD));
    EXPECT_EQ(state->processCalls > calls, GetParam().libraryCalled);
    EXPECT_EQ(readAll(scanPath), original);
    EXPECT_TRUE(leftovers(dir.path()).isEmpty()) << leftovers(dir.path()).join(' ').toStdString();
}

// The first three cases must fail before processPoints is called. With fail code 17 the library
// passes its phases, then returns before colouring. In the last case it succeeds, but columns 180
// to 199 of the scan have no counterpart in the file.
INSTANTIATE_TEST_SUITE_P(
    Cases, NCTechTaskFailure,
    ::testing::Values(
        FailureCase{"otherInterfaceVersion", [](NCTechTaskTest &t) { t.state->version = 2; },
                    false},
        FailureCase{"notAScanFile",
                    [](NCTechTaskTest &t) {
                        // The copy holds the same bytes under another extension. scanPath follows
                        // it, so the final comparison with original looks at the file the job was
                        // given.
                        QFile::copy(t.scanPath, t.dir.file("room.txt"));
                        t.scan->setOutputFile(t.dir.file("room.txt"));
                        t.scanPath = t.dir.file("room.txt");
                    },
                    false},
        FailureCase{"noPointLayers",
                    [](NCTechTaskTest &t) {
                        // The index names a file that holds reflectance only.
                        vyx::VYXWriter writer(1.0f, 9);
                        ASSERT_TRUE(writer.createNewVYXFile(t.scanPath, false));
                        auto b = std::make_shared<vyx::ScanLineBlock>();
                        b->rows = kRows;
                        b->cols = kCols;
                        b->rowStart = 0;
                        // End indices are inclusive, so 60 rows run from 0 to 59.
                        b->rowEnd = kRows - 1;
                        b->colStart = 0;
                        b->colEnd = kCols - 1;
                        b->reflectance = cv::Mat_<uchar>(kRows, kCols, uchar(9));
                        b->valid = cv::Mat_<uchar>(kRows, kCols, uchar(1));
                        ASSERT_GE(writer.writeScanLineBlock(b), 0);
                        ASSERT_TRUE(writer.close());
                        // The baseline is taken again after the writer has closed, because this
                        // case has replaced the scan file.
                        t.original = readAll(t.scanPath);
                    },
                    false},
        FailureCase{"libraryFails", [](NCTechTaskTest &t) { t.state->failCode = 17; }, true},
        FailureCase{"blockMissing",
                    // The scan is wider than its file: its last cells have
                    // no block to take their colours.
                    [](NCTechTaskTest &t) { t.scan->setColCount(kCols + 20); }, true}),
    vyxtest::CaseName());

TEST_F(NCTechTaskTest, StopWhileTheLibraryWorksKeepsTheScanFile)
{
    // The hook is a plain function pointer, so the lambda may not capture; a static variable can
    // be used without capturing.
    static NCTechTask *running = nullptr;
    running = task.get();
    // Called on the way to phase 80. The report that follows returns false, and the library gives
    // up before colouring a point.
    state->duringProcess = [] { running->setTryStop(true); };
    // The library returns a non-zero code here too, yet a requested stop must be told apart from a
    // load error.
    EXPECT_EQ(colourise(), int(ktdefs::JOB_INTERRUPTED));
    EXPECT_TRUE(state->stoppedByCaller);
    EXPECT_EQ(readAll(scanPath), original);
    EXPECT_FALSE(QFileInfo::exists(scan->getPreviewFile()));
}

TEST_F(NCTechTaskTest, StopWhileWritingDiscardsTheNewFile)
{
    // colorizeVYX is called directly, so the stop is already pending when writing begins.
    task->setTryStop(true);
    cv::Mat colour(kCols / 2, kCols, CV_8UC3, cv::Scalar(1, 2, 3));
    EXPECT_EQ(task->colorizeVYX(scan, colour), int(ktdefs::JOB_INTERRUPTED));
    EXPECT_EQ(readAll(scanPath), original);
    EXPECT_TRUE(leftovers(dir.path()).isEmpty());
    task->setTryStop(false);
    // The stop is cleared first, so this result comes from the image itself: one channel instead
    // of three.
    EXPECT_EQ(task->colorizeVYX(scan, cv::Mat(kCols / 2, kCols, CV_8U)),
              int(ktdefs::STATUSERROR_LOAD));
    EXPECT_EQ(readAll(scanPath), original);
}

TEST_F(NCTechTaskTest, WaitsForOutsideStitchingUntilStopped)
{
    // A program that the process list shows as "enfuse".
    const QString fake = dir.file("enfuse");
    // Linux names a process after its executable file, so a renamed copy of sleep is enough.
    ASSERT_TRUE(QFile::copy(QStringLiteral("/bin/sleep"), fake));
    QProcess outside;
    // Thirty seconds outlasts both five-second limits below, so the task cannot finish merely
    // because the program ended.
    outside.start(fake, {QStringLiteral("30")});
    ASSERT_TRUE(outside.waitForStarted());
    LogCapture log;
    auto job = std::make_shared<ElementColorize>();
    job->setScan(scan);
    job->setCameraFile(cameraFile);
    task->setElement(job);
    const int calls = state->processCalls;
    task->start();
    QElapsedTimer waited;
    waited.start();
    // The stop must arrive while the task is waiting, hence the watch on its log; the time limit
    // keeps a missing message from hanging the test.
    while (!log.contains(QStringLiteral("Wait for finished enfuse.exe")) && waited.elapsed() < 5000)
        QThread::msleep(10);
    QString text;
    float progress = 0, total = 0;
    task->getStatus(text, progress, total);
    EXPECT_EQ(text, QStringLiteral("Initialize"));
    EXPECT_TRUE(task->isRunning());
    task->setTryStop(true);
    // The wait has to end through the stop, as the outside program is still running.
    EXPECT_TRUE(task->wait(5000));
    EXPECT_EQ(task->getErrorCode(), quint32(ktdefs::JOB_INTERRUPTED));
    EXPECT_EQ(state->processCalls, calls);
    EXPECT_EQ(readAll(scanPath), original);
    outside.kill();
    outside.waitForFinished();
}

struct PhaseCase
{
    const char *name;
    // Negative values stand for an error code, as the library reports them.
    int percent;
    const char *text;
};

class NCTechProgress : public ::testing::TestWithParam<PhaseCase>
{
};

TEST_P(NCTechProgress, NamesThePhaseAndAsksToGoOn)
{
    auto task = NCTechTask::getInstance();
    task->setTryStop(false);
    // Sets a known progress of 42, so the check below can see whether a report moved it.
    task->setStatus(QStringLiteral("before"), 42, 100);
    EXPECT_TRUE(task->ReportProgress(GetParam().percent, "message"));
    QString text;
    float progress = 0, total = 0;
    task->getStatus(text, progress, total);
    EXPECT_EQ(text, QString::fromLatin1(GetParam().text));
    // A report of 60 sets the progress to 60, while -7 leaves it at 42.
    EXPECT_EQ(progress, GetParam().percent < 0 ? 42.0f : float(GetParam().percent));
    task->setTryStop(true);
    // With the same percentage the answer flips, so the stop flag alone decides it, even for an
    // error report.
    EXPECT_FALSE(task->ReportProgress(GetParam().percent, "message"));
    task->setTryStop(false);
}

// 50 matches no named phase and falls back to the general text, as does the negative code.
INSTANTIATE_TEST_SUITE_P(
    Phases, NCTechProgress,
    ::testing::Values(PhaseCase{"initialise", 3, "Initialize"},
                      PhaseCase{"readFile", 60, "Read File"}, PhaseCase{"hdr", 69, "Create HDR"},
                      PhaseCase{"remap", 80, "Remap"}, PhaseCase{"image", 90, "Create Image"},
                      PhaseCase{"update", 95, "Update"}, PhaseCase{"between", 50, "Process"},
                      PhaseCase{"error", -7, "Process"}),
    vyxtest::CaseName());

TEST_F(NCTechTaskTest, PreviewOfAnImageFile)
{
    const int outstanding = state->outstandingBlocks;
    const cv::Mat preview = task->getNCTechPreview(cameraFile);
    ASSERT_EQ(preview.type(), CV_8UC3);
    ASSERT_EQ(preview.size(), cv::Size(8, 4));
    // The library numbers its bytes in order, 8 pixels of 3 bytes to a row: row 1, column 2 starts
    // at (8 + 2) * 3 = 30. A swapped channel order or a wrong stride would show here.
    EXPECT_EQ(preview.at<cv::Vec3b>(1, 2), cv::Vec3b(30, 31, 32));
    // The pixel block belongs to the library's allocator, so the task must copy the image and give
    // the block back through freeMemory.
    EXPECT_EQ(state->outstandingBlocks, outstanding);
    EXPECT_TRUE(task->getNCTechPreview(dir.file("missing.nctri")).empty());
    EXPECT_TRUE(task->getNCTechPreview(QString()).empty());
}

} // namespace
