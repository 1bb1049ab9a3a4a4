// A project opened and closed again and again through the main window, as a
// user works through the days: the 3D view's level-of-detail caches are
// built once, as the 3D-view element's job in the job list, and read when
// the project comes back; closing a project frees everything opening it
// made, so memory does not grow with the number of cycles.

#include "CloudLODTask.h"
#include "GuiTestSupport.h"
#include "MainWindowFixtures.h"
#include "RegistrationTask.h"
#include "StatisticsHandler.h"
#include "TestSupport.h"
#include "elements/Element3DView.h"
#include "elements/ElementRegisterScan.h"
#include "elements/ElementRegistration.h"
#include "foundation/MireveldApplication.h"
#include "jobs/MVCJobList.h"
#include "mainwindow/mainwindow.h"
#include "mvc/MVCBase.h"
#include "project/ProjectManager.h"
#include "qt3d/MVCViewer3D.h"

#include <QAction>
#include <QDateTime>
#include <QDir>
#include <QDirIterator>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QSignalSpy>
#include <QTest>

#include <gtest/gtest.h>

#include <functional>
#include <memory>

namespace {

using namespace mainwindowtest;

// Handles events until the condition holds; false when it still does not
// after a limit far beyond any run, so that a fault fails instead of hanging.
bool waitFor(const std::function<bool()> &condition)
{
    QElapsedTimer clock;
    clock.start();
    while (!condition()) {
        if (clock.elapsed() > 300000)
            return false;
        QTest::qWait(20);
    }
    return true;
}

class ProjectLifecycle : public ::testing::Test
{
protected:
    static void SetUpTestSuite()
    {
        if (!pm()->getController())
            pm()->setController(new MVCControllerBase);
    }

    void SetUp() override
    {
        ASSERT_FALSE(fixtures().registered.isEmpty());
        window = std::make_unique<MainWindowMireveld>();
        window->attachProject(pm().get());
        window->resize(1200, 800);
        const QString name = QFileInfo(fixtures().registered).dir().dirName();
        ASSERT_EQ(QProcess::execute(
                      "cp", {"-a", QFileInfo(fixtures().registered).absolutePath(), dir.path()}),
                  0);
        ktp = dir.file(name + "/room.ktp");
    }

    void TearDown() override
    {
        ModalAnswers answers;
        EXPECT_TRUE(pm()->closeProject());
        window->detachProject();
        window.reset();
    }

    void openProject()
    {
        ModalAnswers answers;
        ASSERT_TRUE(window->openKtpProject(ktp, true));
        ASSERT_NE(pm()->getModel(), nullptr);
    }

    void closeProject()
    {
        ModalAnswers answers;
        window->getMenuAction("closeProject")->trigger();
        ASSERT_TRUE(waitFor([] { return !pm()->getKtpHandler(); }));
        // The closed views' widgets go with the next turn of the event loop.
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        QCoreApplication::processEvents();
    }

    QList<std::shared_ptr<ElementScan>> scans()
    {
        QList<std::shared_ptr<ElementScan>> list;
        for (const auto &e : pm()->getModel()->getElementsOfType(ElementType::Scan))
            if (auto scan = std::dynamic_pointer_cast<ElementScan>(e))
                list << scan;
        return list;
    }

    // Views > 3D view, then the wait until every scan streams from its cache
    // and no cache build runs.
    MVCViewer3D *open3DView()
    {
        window->getMenuAction("view3d")->trigger();
        MVCViewer3D *viewer = nullptr;
        for (MVCViewBase *view : pm()->getModel()->getViews())
            if (auto *v = dynamic_cast<MVCViewer3D *>(view))
                viewer = v;
        EXPECT_NE(viewer, nullptr);
        EXPECT_TRUE(waitFor([this, viewer] {
            if (CloudLODTask::getInstance()->isRunning() || !viewer ||
                viewer->getPendingCloudCount() > 0)
                return false;
            for (const auto &scan : scans())
                if (!scan->getLODIndex())
                    return false;
            return true;
        }));
        return viewer;
    }

    // Every file of the project's caches with its modification time.
    QMap<QString, QDateTime> cacheFiles() const
    {
        QMap<QString, QDateTime> files;
        const QString folder = QFileInfo(ktp).absolutePath();
        QDirIterator it(folder, QDir::Files, QDirIterator::Subdirectories);
        while (it.hasNext()) {
            const QString path = it.next();
            if (path.contains("/LevelOfDetail/"))
                files.insert(path, QFileInfo(path).lastModified());
        }
        return files;
    }

    TempFolder dir;
    QString ktp;
    std::unique_ptr<MainWindowMireveld> window;
};

// The first opening of the 3D view builds the caches as the 3D-view
// element's job, through the job list; the project opened again reads them
// and builds nothing: every cache file keeps its time.
TEST_F(ProjectLifecycle, CachesAreBuiltOnceAsTheViewsJobAndReadWhenTheProjectComesBack)
{
    openProject();
    auto *jobList = qobject_cast<MVCJobList *>(window->getDock(DockJobList));
    ASSERT_NE(jobList, nullptr);
    QSignalSpy jobs(jobList->getJobHelper(), &JobProcessHelper::jobStateChanged);
    ASSERT_TRUE(open3DView());
    ASSERT_FALSE(scans().isEmpty());
    bool ranAsJob = false;
    for (const QList<QVariant> &signal : std::as_const(jobs)) {
        const auto job = signal.value(0).value<std::shared_ptr<Element>>();
        ranAsJob = ranAsJob || (job && job->getType() == ElementType::View3D);
    }
    EXPECT_TRUE(ranAsJob) << "the cache build is a job of the job list";
    const QMap<QString, QDateTime> built = cacheFiles();
    ASSERT_FALSE(built.isEmpty());
    closeProject();

    openProject();
    jobs.clear();
    ASSERT_TRUE(open3DView());
    const QMap<QString, QDateTime> after = cacheFiles();
    EXPECT_EQ(after.keys(), built.keys());
    for (auto it = built.constBegin(); it != built.constEnd(); ++it)
        EXPECT_EQ(after.value(it.key()), it.value()) << it.key().toStdString();
}

// Open, view in 3D, close, ten times. Every element of a closed project is
// freed; and what stays resident after a close, as the program leaves it,
// does not grow with the cycles: from the third to the tenth by less than
// 8 MB (0.4 MB measured; with the C library's arena per thread and no trim
// it grew 3.2 MB a cycle, with the trim alone 3.6 MB), whatever the
// machine's speed.
TEST_F(ProjectLifecycle, ClosingReturnsWhatOpeningTook)
{
    const int cycles = 10;
    qint64 afterThird = 0;
    for (int cycle = 1; cycle <= cycles; ++cycle) {
        SCOPED_TRACE(cycle);
        openProject();
        ASSERT_TRUE(open3DView());
        QList<std::weak_ptr<Element>> elements;
        for (const auto &e : pm()->getModel()->getAllElements(true))
            elements << e;
        ASSERT_FALSE(elements.isEmpty());
        closeProject();
        // The usage statistics keep a finished job for their next write, a
        // few seconds later: written now, they let go of it.
        StatisticsHandler::getInstance()->processQueue();
        QStringList alive;
        for (const auto &weak : std::as_const(elements))
            if (auto e = weak.lock())
                alive << e->typeName() + " " + e->getName();
        EXPECT_TRUE(alive.isEmpty()) << alive.join(", ").toStdString();
        if (cycle == 3)
            afterThird = residentKiB();
    }
    const qint64 last = residentKiB();
    ASSERT_GT(afterThird, 0);
    RecordProperty("residentAfterCycle3KiB", int(afterThird));
    RecordProperty("residentAfterCycle10KiB", int(last));
    EXPECT_LT(last - afterThird, 8 * 1024)
        << "KiB resident after cycle 3: " << afterThird << ", after " << cycles << ": " << last;
}

// The registration's adjustment is handed the registration and its scans
// by the job runner and keeps them until it runs again: closing the project
// takes them from it.
TEST_F(ProjectLifecycle, ClosingTakesTheProjectFromTheAdjustment)
{
    openProject();
    // As the job runner hands them over before the adjustment runs.
    const std::shared_ptr<RegistrationTask> adjustment = RegistrationTask::getInstance();
    ASSERT_EQ(pm()->getModel()->getElementsOfType(ElementType::Registration).size(), 1);
    adjustment->registration = std::dynamic_pointer_cast<ElementRegistration>(
        pm()->getModel()->getElementsOfType(ElementType::Registration).first());
    adjustment->scans = scans();
    ASSERT_FALSE(adjustment->scans.isEmpty());
    QList<std::weak_ptr<Element>> elements;
    for (const auto &e : pm()->getModel()->getAllElements(true))
        elements << e;
    closeProject();
    QStringList alive;
    for (const auto &weak : std::as_const(elements))
        if (auto e = weak.lock())
            alive << e->typeName() + " " + e->getName();
    EXPECT_TRUE(alive.isEmpty()) << alive.join(", ").toStdString();
}

} // namespace

int main(int argc, char **argv)
{
    vyxtest::isolateEnvironment();
    ::testing::InitGoogleTest(&argc, argv);
    MireveldApplication application(argc, argv, 0);
    return RUN_ALL_TESTS();
}
