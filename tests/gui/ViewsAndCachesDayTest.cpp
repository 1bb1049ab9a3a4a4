// The desktop program on an X server of its own (xvfb-run), driven as a
// user does through its menus and its job list: the 3D view's cache build
// stopped from its row stays stopped and is never taken for a whole cache;
// every view asked for through the Views menu comes in front and active
// whatever another window's state; open, 3D view, close cycles give back
// the memory they took; a close or a quit in the middle of the standard
// views' generation leaves every layout whole; and a job duplicated after a
// scan was disabled leaves that scan out.

#include "CloudLODTask.h"
#include "LODScanRunner.h"
#include "LayoutTask.h"
#include "MainWindowFixtures.h"
#include "ScanReaderPlugInManager.h"
#include "TestSupport.h"
#include "VYXx.h"
#include "VYXxSnapshot.h"
#include "elements/Element3DView.h"
#include "elements/ElementBaseSection.h"
#include "elements/ElementRegisterScan.h"
#include "foundation/ConfigFileHandler.h"
#include "foundation/MireveldApplication.h"
#include "foundation/ktdefsHelper.h"
#include "jobs/JobProcessHelper.h"
#include "jobs/MVCJobList.h"
#include "mainwindow/mainwindow.h"
#include "mvc/JobTableModel.h"
#include "mvc/MVCBase.h"
#include "mvc/MVCController2d.h"
#include "mvc/QCustomMdiArea.h"
#include "project/ProjectManager.h"
#include "projectfiles/KtpFileHandler.h"
#include "projectfiles/ZybFileHandler.h"
#include "qt3d/MVCViewer3D.h"

#include <QAction>
#include <QApplication>
#include <QCursor>
#include <QDateTime>
#include <QDir>
#include <QDirIterator>
#include <QElapsedTimer>
#include <QFile>
#include <QGuiApplication>
#include <QMdiSubWindow>
#include <QMenu>
#include <QMenuBar>
#include <QPointer>
#include <QProcess>
#include <QProgressBar>
#include <QPushButton>
#include <QRegularExpression>
#include <QStyle>
#include <QStyleOptionTitleBar>
#include <QTabBar>
#include <QTableView>
#include <QTest>
#include <QTimer>

#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <functional>
#include <iostream>
#include <memory>
#include <mutex>
#include <vector>

namespace {

using namespace mainwindowtest;

bool onX()
{
    return QGuiApplication::platformName() == QLatin1String("xcb");
}

// Opens the project in a main window of its own, as the program would, hands
// work that window's job list, and closes the project again; the test
// program's own window then gets the project manager back.
template <typename Work> void inWindowOfItsOwn(const QString &ktpPath, const Work &work)
{
    auto *const caller = qobject_cast<MainWindowMireveld *>(pm()->views().host());
    {
        MainWindowMireveld window;
        window.attachProject(pm().get());
        {
            ModalAnswers answers;
            window.openKtpProject(ktpPath, true);
        }
        work(qobject_cast<MVCJobList *>(window.getDock(DockJobList)));
        pm()->closeProject();
        window.detachProject();
    }
    if (caller)
        caller->attachProject(pm().get());
}

// Waits until the job list has rendered the standard views the opening of
// the project gave it, and has handled what the runner told of them; false
// when they are not all done. The list starts them when its event loop
// turns: a task started here meanwhile would be taken for one to stop.
bool standardViewsRendered(MVCJobList *jobList)
{
    const bool done = vyxtest::waitFor(
        [jobList] {
            if (jobList->getJobHelper()->isRunning() || !pm()->getModel())
                return false;
            int rendered = 0;
            for (const auto &e : pm()->getModel()->getElementsOfType(ElementType::Section)) {
                auto job = std::dynamic_pointer_cast<ElementBaseSection>(e);
                if (!job || job->getStatus() != ktdefs::JOB_DONE)
                    return false;
                ++rendered;
            }
            return rendered == 3;
        },
        300000);
    for (int k = 0; k < 3; ++k) {
        QCoreApplication::sendPostedEvents();
        QCoreApplication::processEvents();
    }
    return done;
}

// The room's two scans, registered, with the standard views rendered. Made
// once per program; each test works on a copy.
QString sampleProject()
{
    static TempFolder folder;
    static QString made;
    if (!made.isEmpty())
        return made;
    ScanReaderPlugInManager::getInstance(QString())->loadPlugins();
    const QString ptx = folder.file("room.ptx");
    if (QProcess::execute(vyxtest::besideTests(VYX_MAKESAMPLE_EXE), {ptx, "1000", "2000"}) != 0)
        return made;
    const QString ktpPath = folder.file("room/room.ktp");
    if (QProcess::execute(vyxtest::besideTests(VYX_CONVERTER_EXE),
                          {"-c", "-i", ptx, "-o", ktpPath}) != 0)
        return made;
    QFile::remove(ptx);
    KtpFileHandler ktp;
    vyx::VYXx index;
    if (!ktp.readXMLFile(ktpPath) || !index.readXMLFile(ktp.getScanSourcePaths().value(0)))
        return made;
    for (qint64 id : index.getScanIDs())
        index.setScanStatus(id, vyx::VYXxBase::ScanRegistered);
    index.saveXMLFile();

    // Opened without standard views, the project gets their jobs, which the
    // job list renders.
    inWindowOfItsOwn(ktpPath, [&ktpPath](MVCJobList *jobList) {
        if (standardViewsRendered(jobList))
            made = ktpPath;
    });
    return made;
}

// The sample with every scan's cache built from an earlier state of the
// scan's file, as a conversion run again leaves a project: a build reads
// each cache's index to learn it is of another state, and builds anew. The
// caches are built by the 3D view's task on the opened project, without a
// view. Made once per program; each test works on a copy.
QString sampleWithCachesOfAnEarlierScanState()
{
    static TempFolder folder;
    static QString made;
    if (!made.isEmpty())
        return made;
    const QString sample = sampleProject();
    if (sample.isEmpty() ||
        QProcess::execute("cp", {"-a", QFileInfo(sample).absolutePath(), folder.path()}) != 0)
        return made;
    const QString ktpPath = folder.file(QFileInfo(sample).dir().dirName() + "/room.ktp");
    QStringList files;
    bool built = false;
    inWindowOfItsOwn(ktpPath, [&files, &built](MVCJobList *jobList) {
        // The standard views the opening gives the job list run first: a
        // task running when the list starts them is taken for one to stop.
        standardViewsRendered(jobList);
        std::shared_ptr<Element3DView> settings;
        QList<std::shared_ptr<ElementScan>> scans;
        if (pm()->getModel()) {
            const auto views = pm()->getModel()->getElementsOfType(ElementType::View3D);
            if (!views.isEmpty())
                settings = std::dynamic_pointer_cast<Element3DView>(views.first());
            for (const auto &e : pm()->getModel()->getElementsOfType(ElementType::Scan))
                if (auto scan = std::dynamic_pointer_cast<ElementScan>(e))
                    scans << scan;
        }
        if (settings && scans.size() == 2) {
            for (const auto &scan : std::as_const(scans)) {
                scan->setShown3D(true);
                files << scan->getVYXx()->getScanFilePath(scan->getScanID());
            }
            const std::shared_ptr<CloudLODTask> task = CloudLODTask::getInstance();
            task->setElement(settings);
            task->start();
            vyxtest::waitFor([&task] { return task->isFinished(); }, 300000);
            built = !task->isError() && std::all_of(scans.begin(), scans.end(), [](const auto &s) {
                return s->getLODIndex() != nullptr;
            });
        }
    });
    if (!built)
        return made;
    for (const QString &path : std::as_const(files)) {
        QFile file(path);
        const QDateTime modified = QFileInfo(path).lastModified().addSecs(60);
        if (!file.open(QIODevice::ReadOnly) ||
            !file.setFileTime(modified, QFileDevice::FileModificationTime))
            return made;
    }
    made = ktpPath;
    return made;
}

// How a sub-window stands, for a failure message.
std::string describe(QMdiArea *area, QMdiSubWindow *sub)
{
    if (!sub)
        return "no window";
    const QList<QMdiSubWindow *> stacked = area->subWindowList(QMdiArea::StackingOrder);
    QMdiSubWindow *active = area->activeSubWindow();
    return QStringLiteral("'%1' visible %2, maximised %3, active %4 ('%5'), on top %6 ('%7'), "
                          "mode %8")
        .arg(sub->windowTitle())
        .arg(sub->isVisible())
        .arg(sub->isMaximized())
        .arg(active == sub)
        .arg(active ? active->windowTitle() : QString())
        .arg(!stacked.isEmpty() && stacked.last() == sub)
        .arg(stacked.isEmpty() ? QString() : stacked.last()->windowTitle())
        .arg(int(area->viewMode()))
        .toStdString();
}

// The window the user sees in front: the active one, on top of the others.
bool isInFront(QMdiArea *area, QMdiSubWindow *sub)
{
    const QList<QMdiSubWindow *> stacked = area->subWindowList(QMdiArea::StackingOrder);
    return sub && sub->isVisible() && sub->widget() && sub->widget()->isVisible() &&
           !sub->isMinimized() && area->activeSubWindow() == sub && !stacked.isEmpty() &&
           stacked.last() == sub;
}

// A click on the sub-window's close button (its X), where its style puts it.
void clickClose(QMdiSubWindow *sub)
{
    QStyleOptionTitleBar opt;
    opt.initFrom(sub);
    opt.subControls = QStyle::SC_All;
    opt.titleBarFlags = sub->windowFlags();
    opt.titleBarState = int(sub->windowState());
    opt.text = sub->windowTitle();
    opt.icon = sub->windowIcon();
    const int border = 4;
    const int height = sub->style()->pixelMetric(QStyle::PM_TitleBarHeight, &opt, sub);
    opt.rect = QRect(border, border, sub->width() - 2 * border, height);
    const QPoint at =
        sub->style()
            ->subControlRect(QStyle::CC_TitleBar, &opt, QStyle::SC_TitleBarCloseButton, sub)
            .center();
    QMouseEvent move(QEvent::MouseMove, at, sub->mapToGlobal(at), Qt::NoButton, Qt::NoButton,
                     Qt::NoModifier);
    QApplication::sendEvent(sub, &move);
    QTest::mousePress(sub, Qt::LeftButton, Qt::NoModifier, at);
    QTest::mouseRelease(sub, Qt::LeftButton, Qt::NoModifier, at);
}

class ViewsAndCachesDay : public ::testing::Test
{
protected:
    void SetUp() override
    {
        if (!onX())
            GTEST_SKIP() << "needs an X server";
        const QString made = sampleProject();
        ASSERT_FALSE(made.isEmpty()) << "the sample project could not be made";
        auto config = ConfigFileHandler::getInstance();
        config->setInt("UpdateCheckLast", QDateTime::currentSecsSinceEpoch());
        config->saveXMLFile();
        ASSERT_EQ(QProcess::execute("cp", {"-a", QFileInfo(made).absolutePath(), dir.path()}), 0);
        ktp = dir.file(QFileInfo(made).dir().dirName() + "/room.ktp");
        // What the program's main makes, in the same order.
        controller = new MVCController2d;
        pm()->setController(controller);
        window = std::make_unique<MainWindowMireveld>();
        window->attachProject(pm().get());
        window->resize(1280, 960);
        window->show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(window.get()));
    }

    void TearDown() override
    {
        if (!window)
            return;
        ModalAnswers answers;
        pm()->closeProject();
        window->detachProject();
        window.reset();
        pm()->setController(nullptr);
        delete controller;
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
        chooseFromMenu("closeProject");
        ASSERT_TRUE(vyxtest::waitFor([] { return !pm()->getKtpHandler(); }, 60000));
        // What the close let go of goes with the next turn of the program's
        // event loop, which the test stands in for.
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        QCoreApplication::processEvents();
    }

    QCustomMdiArea *area() const { return window->getMdiArea(); }
    MVCJobList *jobList() const { return qobject_cast<MVCJobList *>(window->getDock(DockJobList)); }

    // The menu bar's menu that holds the action is opened with a click, and
    // the action chosen in it with another, as a user does; the menu gives
    // the keyboard focus back as it closes.
    void chooseFromMenu(const char *name)
    {
        QAction *action = window->getMenuAction(QString::fromLatin1(name));
        ASSERT_NE(action, nullptr) << name;
        QMenuBar *bar = window->menuBar();
        QAction *title = nullptr;
        for (QAction *a : bar->actions())
            if (a->menu() && a->menu()->actions().contains(action))
                title = a;
        ASSERT_NE(title, nullptr) << name;
        QMenu *menu = title->menu();
        QTest::mouseClick(bar, Qt::LeftButton, Qt::NoModifier, bar->actionGeometry(title).center());
        ASSERT_TRUE(vyxtest::waitFor([menu] { return menu->isVisible(); }, 10000)) << name;
        // The pointer rests on the entry, over whatever window lies beneath
        // the menu, as the user's does.
        const QPoint entry = menu->actionGeometry(action).center();
        QCursor::setPos(menu->mapToGlobal(entry));
        QTest::mouseClick(menu, Qt::LeftButton, Qt::NoModifier, entry);
        ASSERT_TRUE(vyxtest::waitFor([menu] { return !menu->isVisible(); }, 10000)) << name;
        // What the choice queued (a view's refresh, a focus change) is handled.
        for (int k = 0; k < 3; ++k)
            QCoreApplication::processEvents();
    }

    QList<std::shared_ptr<ElementScan>> scans() const
    {
        QList<std::shared_ptr<ElementScan>> list;
        for (const auto &e : pm()->getModel()->getElementsOfType(ElementType::Scan))
            if (auto scan = std::dynamic_pointer_cast<ElementScan>(e))
                list << scan;
        return list;
    }

    std::shared_ptr<Element3DView> settings() const
    {
        const auto list = pm()->getModel()->getElementsOfType(ElementType::View3D);
        return list.isEmpty() ? nullptr : std::dynamic_pointer_cast<Element3DView>(list.first());
    }

    // The visible sub-window whose view is of the class named, or whose
    // name (a layout's file name) is the text given.
    QMdiSubWindow *subWindow(const QString &nameOrClass) const
    {
        for (QMdiSubWindow *sub : area()->subWindowList())
            if (sub->isVisible() && sub->widget() &&
                (sub->objectName() == nameOrClass ||
                 sub->widget()->inherits(nameOrClass.toLatin1().constData())))
                return sub;
        return nullptr;
    }

    // The 3D view's cache build, once its row runs and its task works on
    // the scans' caches.
    bool cacheBuildRuns()
    {
        return vyxtest::waitFor(
            [this] {
                auto s = settings();
                return s && s->isProcessable() && s->getStatus() == ktdefs::JOB_RUNS &&
                       CloudLODTask::getInstance()->isRunning();
            },
            120000);
    }

    // The project the test opens becomes a copy of the sample whose caches
    // are of an earlier state of its scans; their indexes, in indexes.
    void useCachesOfAnEarlierScanState(QStringList &indexes)
    {
        const QString made = sampleWithCachesOfAnEarlierScanState();
        ASSERT_FALSE(made.isEmpty()) << "the sample with earlier caches could not be made";
        const QString into = dir.file("earlier");
        ASSERT_TRUE(QDir().mkpath(into));
        ASSERT_EQ(QProcess::execute("cp", {"-a", QFileInfo(made).absolutePath(), into}), 0);
        ktp = into + QLatin1Char('/') + QFileInfo(made).dir().dirName() + "/room.ktp";
        QDirIterator it(QFileInfo(ktp).absolutePath(), {"*.vyxx"}, QDir::Files,
                        QDirIterator::Subdirectories);
        while (it.hasNext()) {
            const QString path = it.next();
            if (path.contains("/LevelOfDetail/"))
                indexes << path;
        }
        ASSERT_EQ(indexes.size(), 2);
    }

    // Opens the project and the 3D view, and stops the cache build from its
    // row while it is still at the caches. Another program saving the
    // caches' indexes holds their folders, as every save of an index does,
    // so the build, reading the first index under the same lock, cannot get
    // past it before the stop reached it; the other program lets go once
    // the stop has (the click meanwhile waits for the build's end).
    void stopTheCacheBuildAtItsCaches(const QStringList &indexes)
    {
        std::vector<std::unique_ptr<vyx::VYXxFolderLock>> held;
        for (const QString &index : indexes)
            held.push_back(std::make_unique<vyx::VYXxFolderLock>(index, true));
        openProject();
        chooseFromMenu("view3d");
        ASSERT_TRUE(cacheBuildRuns()) << "the 3D view started its caches' build as a job";
        ASSERT_GE(cacheRow(), 0);
        ASSERT_NE(cacheButton(), nullptr);

        QTimer letGo;
        letGo.setInterval(10);
        QObject::connect(&letGo, &QTimer::timeout, [&] {
            if (!CloudLODTask::getInstance()->isTryStop())
                return;
            held.clear();
            letGo.stop();
        });
        letGo.start();
        QElapsedTimer clock;
        clock.start();
        QTest::mouseClick(cacheButton(), Qt::LeftButton);
        held.clear();
        letGo.stop();
        ASSERT_TRUE(cacheBuildIdle());
        RecordProperty("stopToEndMs", int(clock.elapsed()));
    }

    bool cacheBuildIdle()
    {
        const bool idle = vyxtest::waitFor(
            [this] {
                return !CloudLODTask::getInstance()->isRunning() &&
                       !jobList()->getJobHelper()->isRunning();
            },
            300000);
        for (int k = 0; k < 3; ++k) {
            QCoreApplication::sendPostedEvents();
            QCoreApplication::processEvents();
        }
        return idle;
    }

    bool allCachesBuilt()
    {
        for (const auto &scan : scans())
            if (!scan->getLODIndex())
                return false;
        return true;
    }

    // The caches a later session reads as whole.
    int wholeCaches()
    {
        int whole = 0;
        for (const auto &scan : scans())
            whole += LODScanRunner::readCache(scan) ? 1 : 0;
        return whole;
    }

    // Every file of the project's caches with its time.
    QMap<QString, QDateTime> cacheFiles() const
    {
        QMap<QString, QDateTime> files;
        QDirIterator it(QFileInfo(ktp).absolutePath(), QDir::Files, QDirIterator::Subdirectories);
        while (it.hasNext()) {
            const QString path = it.next();
            if (path.contains("/LevelOfDetail/"))
                files.insert(path, QFileInfo(path).lastModified());
        }
        return files;
    }

    // The job list's row of the cache build: its start and stop button and
    // what its bar says.
    int cacheRow() const { return jobList()->getJobModel()->getRow(settings()); }
    QPushButton *cacheButton() const { return jobList()->getJobModel()->getButton(cacheRow()); }
    QString cacheRowText() const
    {
        QProgressBar *bar = jobList()->getJobModel()->getBar(cacheRow());
        return bar ? bar->format() : QString();
    }

    // The project's layout files (those of its layouts, not of a build
    // under way) with their bytes.
    QMap<QString, QByteArray> layoutFiles() const
    {
        QMap<QString, QByteArray> files;
        QDirIterator it(QFileInfo(ktp).absolutePath(), {"*.zyb"}, QDir::Files,
                        QDirIterator::Subdirectories);
        while (it.hasNext()) {
            QFile file(it.next());
            files.insert(file.fileName(), file.open(QIODevice::ReadOnly) ? file.readAll() : "");
        }
        return files;
    }

    // Folders a layout build left behind in the project's folders.
    QStringList buildsLeft() const
    {
        QStringList left;
        QDirIterator it(QFileInfo(ktp).absolutePath(), {".*.layout-*"},
                        QDir::Dirs | QDir::Hidden | QDir::NoDotAndDotDot,
                        QDirIterator::Subdirectories);
        while (it.hasNext())
            left << it.next();
        return left;
    }

    std::shared_ptr<ElementBaseSection> standardTop() const
    {
        for (const auto &e : pm()->getModel()->getElementsOfType(ElementType::Section)) {
            auto section = std::dynamic_pointer_cast<ElementBaseSection>(e);
            if (section && section->isStandardView() &&
                QFileInfo(section->getOutputFile()).fileName() == "Standard_Top.zyb")
                return section;
        }
        return nullptr;
    }

    // Runs the job from the job list, as its row does, until the run is over
    // and what it told is handled.
    bool processJob(const std::shared_ptr<Element> &job)
    {
        jobList()->onProcessElem(job);
        return cacheBuildIdle();
    }

    TempFolder dir;
    QString ktp;
    MVCController2d *controller = nullptr;
    std::unique_ptr<MainWindowMireveld> window;
};

// Views > 3D view starts the cache build as the job list's job; the stop on
// its row ends it, the row stays and says it was stopped, and the build does
// not come back by itself, whatever the views ask. A cache the stop left as
// it was, of an earlier state of its scan, is never read as a whole one: the
// build started again from the row builds what is missing, and the next
// session reads every cache.
TEST_F(ViewsAndCachesDay, AStoppedCacheBuildStaysStoppedAndIsNeverTakenForWhole)
{
    QStringList indexes;
    useCachesOfAnEarlierScanState(indexes);
    ASSERT_FALSE(HasFailure());
    stopTheCacheBuildAtItsCaches(indexes);
    ASSERT_FALSE(HasFailure());
    EXPECT_FALSE(allCachesBuilt()) << "the build ran to its end after the stop";
    EXPECT_LT(wholeCaches(), scans().size());

    auto stoppedRow = [this] {
        return cacheRow() >= 0 && settings()->isProcessable() &&
               settings()->getStatus() == ktdefs::JOB_INTERRUPTED &&
               cacheRowText().contains(QLatin1String("Stopped"));
    };
    EXPECT_TRUE(stoppedRow()) << "row " << cacheRow() << " status " << settings()->getStatus()
                              << " '" << cacheRowText().toStdString() << "'";

    // Asked again, and closed and asked again, the view leaves the build
    // stopped: it is the user's to start again from the row.
    chooseFromMenu("view3d");
    vyxtest::pumpEvents(300);
    QMdiSubWindow *view3d = subWindow("MVCViewer3D");
    ASSERT_NE(view3d, nullptr);
    QPointer<QMdiSubWindow> closing(view3d);
    clickClose(view3d);
    ASSERT_TRUE(vyxtest::waitFor([&] { return closing.isNull(); }, 60000));
    chooseFromMenu("view3d");
    vyxtest::pumpEvents(500);
    EXPECT_FALSE(CloudLODTask::getInstance()->isRunning()) << "the build started again";
    EXPECT_TRUE(stoppedRow()) << "status " << settings()->getStatus();

    // Started again from its row, it builds what is missing and leaves.
    QTest::mouseClick(cacheButton(), Qt::LeftButton);
    ASSERT_TRUE(vyxtest::waitFor([this] { return allCachesBuilt(); }, 300000));
    ASSERT_TRUE(cacheBuildIdle());
    EXPECT_FALSE(settings()->isProcessable());
    EXPECT_EQ(wholeCaches(), scans().size());
    closeProject();

    // The next session reads every cache and builds none.
    const QMap<QString, QDateTime> built = cacheFiles();
    openProject();
    chooseFromMenu("view3d");
    ASSERT_TRUE(vyxtest::waitFor([this] { return allCachesBuilt(); }, 300000));
    ASSERT_TRUE(cacheBuildIdle());
    EXPECT_TRUE(cacheFiles() == built) << "a cache was built again";
}

// A build stopped in one session leaves the next one to build what it did
// not, once: the sessions after read every cache as it was written.
TEST_F(ViewsAndCachesDay, WhatAStopCutShortIsBuiltOnceInTheNextSession)
{
    QStringList indexes;
    useCachesOfAnEarlierScanState(indexes);
    ASSERT_FALSE(HasFailure());
    stopTheCacheBuildAtItsCaches(indexes);
    ASSERT_FALSE(HasFailure());
    ASSERT_FALSE(allCachesBuilt());
    ASSERT_LT(wholeCaches(), scans().size());
    closeProject();

    openProject();
    chooseFromMenu("view3d");
    ASSERT_TRUE(vyxtest::waitFor([this] { return allCachesBuilt(); }, 300000));
    ASSERT_TRUE(cacheBuildIdle());
    EXPECT_EQ(wholeCaches(), scans().size());
    const QMap<QString, QDateTime> built = cacheFiles();
    closeProject();

    for (int session = 0; session < 2; ++session) {
        SCOPED_TRACE(session);
        openProject();
        chooseFromMenu("view3d");
        ASSERT_TRUE(vyxtest::waitFor([this] { return allCachesBuilt(); }, 300000));
        ASSERT_TRUE(cacheBuildIdle());
        EXPECT_TRUE(cacheFiles() == built) << "a cache was built again";
        closeProject();
    }
}

// A task's thread held at one of its reports until the test lets it go, so
// that a close lands at that stage whatever the machine's load. It lets go
// when it goes out of scope too: no failed assertion leaves a task held.
class TaskHold
{
public:
    ~TaskHold() { release(); }
    // Called on the task's thread: waits there until release().
    void holdHere()
    {
        std::unique_lock<std::mutex> lock(mutex);
        held = true;
        letGo.wait(lock, [this] { return released; });
    }
    void release()
    {
        {
            std::lock_guard<std::mutex> lock(mutex);
            released = true;
        }
        letGo.notify_all();
    }
    // A thread waits in holdHere() now.
    bool isHeld()
    {
        std::lock_guard<std::mutex> lock(mutex);
        return held && !released;
    }

private:
    std::mutex mutex;
    std::condition_variable letGo;
    bool held = false;
    bool released = false;
};

struct WayOut
{
    const char *name;
    bool quit;
};

class ClosingWhileGenerating : public ViewsAndCachesDay,
                               public ::testing::WithParamInterface<WayOut>
{
};

// File > Close project, or Quit answered Yes, while Views > Generate
// standard views renders its first layout: the queue ends with the close,
// so no layout job starts or writes after it; the layout being rendered is
// left as it was, not emptied; and the next open takes every standard view
// as the project's own and opens it, without building any again.
TEST_P(ClosingWhileGenerating, LeavesEveryLayoutWholeAndRunsNothingAfter)
{
    openProject();
    const QMap<QString, QByteArray> before = layoutFiles();
    ASSERT_EQ(before.size(), 3);

    // The first layout's task is held as it works on its tiles, until the
    // close's stop has reached it: the close lands in the middle of the
    // layout whatever the machine's load.
    const std::shared_ptr<LayoutTask> task = LayoutTask::getInstance();
    const QStringList tileStages = {QCoreApplication::translate("CLayouter", "Preprocess Tiles"),
                                    QCoreApplication::translate("CLayouter", "Write Images")};
    TaskHold hold;
    auto context = std::make_unique<QObject>();
    QObject::connect(
        jobList()->getJobHelper(), &JobProcessHelper::updateStatusElement, context.get(),
        [&hold, &tileStages](std::shared_ptr<Element>, QString text, float, float) {
            if (!tileStages.contains(text))
                return;
            hold.holdHere();
        },
        Qt::DirectConnection);
    QTimer stopSeen;
    stopSeen.setInterval(10);
    QObject::connect(&stopSeen, &QTimer::timeout, [&] {
        if (task->isTryStop())
            hold.release();
    });

    {
        ModalAnswers answers;
        chooseFromMenu("generateStandardViews");
        ASSERT_TRUE(vyxtest::waitFor([&hold] { return hold.isHeld(); }, 300000))
            << "the standard views' first layout did not reach its tiles";
    }
    stopSeen.start();
    {
        ModalAnswers answers;
        if (GetParam().quit) {
            // The window ends the program's event loop once the project is
            // closed; the test's loop stands in for it.
            window->getMenuAction("quit")->trigger();
            if (!pm()->getKtpHandler())
                QCoreApplication::exec();
        } else {
            chooseFromMenu("closeProject");
        }
        ASSERT_TRUE(vyxtest::waitFor([] { return !pm()->getKtpHandler(); }, 60000));
    }
    stopSeen.stop();
    context.reset();

    // Nothing runs on after the close, nor starts later.
    EXPECT_FALSE(jobList()->getJobHelper()->isRunning()) << "the job queue went on";
    EXPECT_FALSE(task->isRunning()) << "a layout job runs after the close";
    hold.release();
    ASSERT_TRUE(vyxtest::waitFor(
        [&] { return !task->isRunning() && !jobList()->getJobHelper()->isRunning(); }, 300000));
    vyxtest::pumpEvents(100);
    const QMap<QString, QByteArray> after = layoutFiles();
    EXPECT_EQ(after.keys(), before.keys());
    for (auto it = before.cbegin(); it != before.cend(); ++it)
        EXPECT_TRUE(after.value(it.key()) == it.value())
            << it.key().toStdString() << ": " << it.value().size() << " bytes before, "
            << after.value(it.key()).size() << " after the close";
    EXPECT_TRUE(buildsLeft().isEmpty()) << buildsLeft().join(", ").toStdString();

    // The next open opens every standard view as the project's own.
    ModalAnswers answers;
    ASSERT_TRUE(window->openKtpProject(ktp, true));
    EXPECT_FALSE(anyContains(answers.texts, "not part of the current project"))
        << answers.texts.join(" | ").toStdString();
    for (const char *name : {"Standard_Top.zyb", "Standard_Front.zyb", "Standard_Left.zyb"})
        EXPECT_NE(subWindow(QString::fromLatin1(name)), nullptr) << name;
    EXPECT_FALSE(jobList()->getJobHelper()->isRunning()) << "a standard view is built again";
}

INSTANTIATE_TEST_SUITE_P(WaysOut, ClosingWhileGenerating,
                         ::testing::Values(WayOut{"closeProject", false}, WayOut{"quit", true}),
                         vyxtest::CaseName());

// A scan disabled and not saved: the top view's job duplicated now leaves it
// out of the copy, which draws only the other scan; the top view's own job,
// made before, still reads it and says so when it has run.
TEST_F(ViewsAndCachesDay, AJobDuplicatedAfterADisableTakesTheScansAsTheUserLeftThem)
{
    openProject();
    const std::shared_ptr<ElementBaseSection> top = standardTop();
    ASSERT_TRUE(top);
    const QList<std::shared_ptr<ElementScan>> room = scans();
    ASSERT_EQ(room.size(), 2);
    const std::shared_ptr<ElementScan> kept = room.at(0), disabled = room.at(1);
    ASSERT_TRUE(top->getUsedScans().contains(disabled->getScanID()));
    // As the cluster tree's "Disable scan" does.
    disabled->setRegStatus((disabled->getRegStatus() | REGSTATUS_DISABLED) & ~REGSTATUS_ORIGIN);
    pm()->getModel()->addElement(disabled, false);

    const QList<std::shared_ptr<Element>> sections =
        pm()->getModel()->getElementsOfType(ElementType::Section);
    {
        // The job list's Duplicate, answered with the dialog's defaults.
        ModalAnswers answers({"Ok"});
        ASSERT_TRUE(pm()->onDuplicateElement(top));
    }
    std::shared_ptr<ElementBaseSection> copy;
    for (const auto &e : pm()->getModel()->getElementsOfType(ElementType::Section))
        if (!sections.contains(e))
            copy = std::dynamic_pointer_cast<ElementBaseSection>(e);
    ASSERT_TRUE(copy);
    EXPECT_FALSE(copy->getUsedScans().contains(disabled->getScanID()));
    EXPECT_TRUE(copy->getUsedScans().contains(kept->getScanID()));
    {
        ModalAnswers answers;
        ASSERT_TRUE(processJob(copy));
        EXPECT_EQ(copy->getStatus(), ktdefs::JOB_DONE);
        EXPECT_FALSE(anyContains(answers.texts, disabled->getName()))
            << answers.texts.join(" | ").toStdString();
    }

    // The older job, run again, reads the scan it names and tells the user.
    // Its layout is made anew, not added to the old one.
    const auto layers = [&top] {
        ZybFileHandler zyb;
        return zyb.readXMLFile(top->getOutputFile()) ? zyb.getLayerCount() : -1;
    };
    const int layersBefore = layers();
    ASSERT_GT(layersBefore, 0);
    top->setStatus(0);
    pm()->getModel()->addElement(top, false);
    ModalAnswers answers;
    ASSERT_TRUE(processJob(top));
    EXPECT_EQ(top->getStatus(), ktdefs::JOB_DONE);
    EXPECT_EQ(layers(), layersBefore);
    EXPECT_TRUE(anyContains(answers.texts, "disabled") &&
                anyContains(answers.texts, disabled->getName()))
        << answers.texts.join(" | ").toStdString();
}

// A layout the project's file lists is the project's own on open, also when
// the layout's file names no project (as a layout job stopped by an earlier
// build left it): it opens, and nothing calls it foreign.
TEST_F(ViewsAndCachesDay, ALayoutTheProjectListsIsItsOwn)
{
    QString top;
    for (const QString &path : layoutFiles().keys())
        if (path.endsWith("/Standard_Top.zyb"))
            top = path;
    ASSERT_FALSE(top.isEmpty());
    QFile file(top);
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    QString text = QString::fromUtf8(file.readAll());
    file.close();
    const QRegularExpression reference(R"(<FilePath type="ktp">[^<]*</FilePath>)");
    ASSERT_TRUE(text.contains(reference));
    text.remove(reference);
    ASSERT_TRUE(writeAll(top, text.toUtf8()));

    ModalAnswers answers;
    ASSERT_TRUE(window->openKtpProject(ktp, true));
    EXPECT_FALSE(anyContains(answers.texts, "not part of the current project"))
        << answers.texts.join(" | ").toStdString();
    EXPECT_NE(subWindow("Standard_Top.zyb"), nullptr);
    EXPECT_FALSE(jobList()->getJobHelper()->isRunning()) << "the layout is built again";
}

struct ViewCase
{
    const char *name;
    bool tabbed;
};

class ViewsAskedFor : public ViewsAndCachesDay, public ::testing::WithParamInterface<ViewCase>
{
};

// Every view asked for through the Views menu comes in front and active,
// while another window is maximised, asked twice, and after its X closed it.
// A maximised window stays maximised: asking for a view lays nothing out
// afresh.
TEST_P(ViewsAskedFor, ComeInFrontAndActive)
{
    openProject();
    chooseFromMenu("view3d");
    ASSERT_TRUE(vyxtest::waitFor([this] { return allCachesBuilt(); }, 300000));
    ASSERT_TRUE(cacheBuildIdle());
    if (GetParam().tabbed)
        chooseFromMenu("tabbedView");

    struct Ask
    {
        const char *action;
        QString window;
    };
    const QList<Ask> asks = {{"standardTop", "Standard_Top.zyb"},
                             {"standardFront", "Standard_Front.zyb"},
                             {"standardLeft", "Standard_Left.zyb"},
                             {"view3d", "MVCViewer3D"}};
    for (const Ask &ask : asks)
        for (const Ask &other : asks) {
            if (QString::fromLatin1(ask.action) == QString::fromLatin1(other.action))
                continue;
            SCOPED_TRACE(std::string(ask.action) + " with " + other.action + " maximised");
            chooseFromMenu(other.action);
            QMdiSubWindow *behind = subWindow(other.window);
            ASSERT_NE(behind, nullptr);
            behind->showMaximized();
            QCoreApplication::processEvents();
            for (int twice = 0; twice < 2; ++twice) {
                chooseFromMenu(ask.action);
                QMdiSubWindow *asked = subWindow(ask.window);
                EXPECT_TRUE(vyxtest::waitFor([&] { return isInFront(area(), asked); }, 10000))
                    << describe(area(), asked);
                // Nothing was laid out afresh: a window stays maximised.
                bool maximised = false;
                for (QMdiSubWindow *sub : area()->subWindowList())
                    maximised = maximised || (sub->isVisible() && sub->isMaximized());
                EXPECT_TRUE(maximised) << describe(area(), asked);
            }
            if (GetParam().tabbed) {
                QTabBar *tabs = area()->findChild<QTabBar *>();
                QMdiSubWindow *asked = subWindow(ask.window);
                ASSERT_TRUE(tabs && asked);
                EXPECT_EQ(tabs->tabText(tabs->currentIndex()), asked->windowTitle());
            }
        }

    // Closed with its X and asked for again, a view is the active one.
    if (!GetParam().tabbed)
        for (const Ask &ask : asks) {
            SCOPED_TRACE(std::string(ask.action) + " closed and asked again");
            for (QMdiSubWindow *sub : area()->subWindowList())
                sub->showNormal();
            chooseFromMenu(ask.action);
            QPointer<QMdiSubWindow> closing(subWindow(ask.window));
            ASSERT_TRUE(closing);
            clickClose(closing);
            ASSERT_TRUE(vyxtest::waitFor([&] { return !closing || !closing->isVisible(); }, 60000));
            chooseFromMenu(ask.action);
            QMdiSubWindow *asked = subWindow(ask.window);
            EXPECT_TRUE(vyxtest::waitFor([&] { return isInFront(area(), asked); }, 10000))
                << describe(area(), asked);
        }
}

INSTANTIATE_TEST_SUITE_P(Modes, ViewsAskedFor,
                         ::testing::Values(ViewCase{"windows", false}, ViewCase{"tabs", true}),
                         vyxtest::CaseName());

// Open, 3D view, close, eight times, through the menus, with the clouds
// streaming from their caches on the X server's GL. What the process holds
// after a close, as the system counts it and with the program's own
// allocator settings, does not grow with the cycles: from the third to the
// eighth by less than 2 MB a cycle (a closed project's views, clouds or
// scans left behind are tens of megabytes each time).
TEST_F(ViewsAndCachesDay, ClosingAProjectGivesBackWhatItsCycleTook)
{
    const int cycles = 8;
    QList<qint64> resident;
    for (int cycle = 1; cycle <= cycles; ++cycle) {
        SCOPED_TRACE(cycle);
        openProject();
        chooseFromMenu("view3d");
        ASSERT_TRUE(vyxtest::waitFor(
            [this] {
                QMdiSubWindow *sub = subWindow("MVCViewer3D");
                auto *viewer = sub ? qobject_cast<MVCViewer3D *>(sub->widget()) : nullptr;
                return viewer && viewer->getPendingCloudCount() == 0 && allCachesBuilt();
            },
            300000));
        ASSERT_TRUE(cacheBuildIdle());
        closeProject();
        resident << residentKiB();
    }
    QStringList figures;
    for (qint64 kib : std::as_const(resident))
        figures << QString::number(kib / 1024.0, 'f', 1);
    RecordProperty("residentAfterCloseMiB", figures.join(' ').toStdString());
    EXPECT_LT(resident.last() - resident.at(2), 2 * 1024 * (cycles - 3))
        << "MiB resident after each close: " << figures.join(", ").toStdString();
    std::cout << "MiB resident after each close: " << figures.join(", ").toStdString() << std::endl;
}

// Where in the 3D view's start, Views > 3D view chosen from the keyboard in
// the Views menu, the view is closed; and how.
enum class Stage
{
    OpensFirstEvents, // the window is in the area, before its first events
    ShowsTheProject,  // the project's elements are being handed to it
    AfterTheOpen,     // the open has returned, after turns of the event loop
    CacheJobStarts,   // its cache build has become the job list's job
    CachesBuild,      // the build reports its first progress
    BuildEndsInClose, // the build ends while the close takes the view down
};
enum class Way
{
    Key,
    Menu,
    CloseBox,
    CloseAllViews,
    CloseProject,
    Quit,
};

struct CloseCase
{
    const char *name;
    Stage stage;
    int turns;
    Way way;
};

class ClosingTheStarting3DView : public ViewsAndCachesDay,
                                 public ::testing::WithParamInterface<CloseCase>
{
protected:
    // The close as the user asks for it, at the stage reached.
    void closeNow()
    {
        fired = true;
        // The keys go to the window the user works in. Without a window
        // manager, the X server gives the window its focus back only some
        // turns of the loop after the Views menu has closed; the user's key
        // comes after that.
        if (QApplication::activeWindow() != window.get())
            QApplication::setActiveWindow(window.get());
        switch (GetParam().way) {
        case Way::Key:
            closing = area()->currentSubWindow();
            QTest::keyClick(window.get(), Qt::Key_W, Qt::ControlModifier);
            break;
        case Way::Menu:
            closing = area()->currentSubWindow();
            window->getMenuAction("closeView")->trigger();
            break;
        case Way::CloseBox:
            closing = viewerWindow();
            if (closing)
                clickClose(closing);
            break;
        case Way::CloseAllViews:
            window->getMenuAction("closeAllViews")->trigger();
            break;
        case Way::CloseProject:
            window->getMenuAction("closeProject")->trigger();
            break;
        case Way::Quit:
            window->getMenuAction("quit")->trigger();
            break;
        }
    }

    QMdiSubWindow *viewerWindow() const
    {
        for (QMdiSubWindow *sub : area()->subWindowList())
            if (sub->widget() && qobject_cast<MVCViewer3D *>(sub->widget()))
                return sub;
        return nullptr;
    }

    // Views > 3D view, the menu opened with a click and the entry taken
    // with the Return key, as a keyboard user does.
    void ask3DViewFromTheKeyboard()
    {
        QAction *action = window->getMenuAction("view3d");
        QMenuBar *bar = window->menuBar();
        QAction *title = nullptr;
        for (QAction *a : bar->actions())
            if (a->menu() && a->menu()->actions().contains(action))
                title = a;
        ASSERT_NE(title, nullptr);
        QMenu *menu = title->menu();
        QTest::mouseClick(bar, Qt::LeftButton, Qt::NoModifier, bar->actionGeometry(title).center());
        ASSERT_TRUE(vyxtest::waitFor([menu] { return menu->isVisible(); }, 10000));
        menu->setActiveAction(action);
        QTest::keyClick(menu, Qt::Key_Return);
    }

    bool fired = false;
    // The window a close of one view is aimed at: the current one for the
    // key and the menu, the 3D view's for its close box.
    QPointer<QMdiSubWindow> closing;
};

// A view closed at every stage of the 3D view's start, in every way the user
// has (the key and the menu close the current view, the close box the 3D
// view's): the program goes on, the close is done once the start has let go
// of the views, nothing of a closed view is called after, and the project's
// layouts are as they were. A view closed leaves the project open and the
// view can be asked for again; a project closed opens again.
TEST_P(ClosingTheStarting3DView, LeavesTheProgramAndTheProjectWhole)
{
    const CloseCase &c = GetParam();
    openProject();
    const QMap<QString, QByteArray> before = layoutFiles();
    ASSERT_EQ(before.size(), 3);

    // The build held at its first report until the close has hidden the
    // view: it then ends, and its end is queued to the view, while the
    // close takes the view down.
    TaskHold hold;

    ModalAnswers answers;
    auto context = std::make_unique<QObject>();
    bool viewIn = false;
    QObject::connect(area(), &QMdiArea::subWindowActivated, context.get(),
                     [this, &c, &viewIn](QMdiSubWindow *sub) {
                         if (!sub || !qobject_cast<MVCViewer3D *>(sub->widget()) || viewIn)
                             return;
                         viewIn = true;
                         if (c.stage == Stage::OpensFirstEvents && !fired)
                             closeNow();
                     });
    QObject::connect(pm()->getModel(), &MVCModelBase::elementChangedSignal, context.get(),
                     [this, &c, &viewIn] {
                         if (c.stage == Stage::ShowsTheProject && viewIn && !fired)
                             closeNow();
                     });
    JobProcessHelper *runner = jobList()->getJobHelper();
    QObject::connect(runner, &JobProcessHelper::jobStateChanged, context.get(),
                     [this, &c](std::shared_ptr<Element> elem, JobProcessHelper::JobState state) {
                         if (c.stage == Stage::CacheJobStarts && !fired && elem &&
                             elem->getType() == ElementType::View3D &&
                             state == JobProcessHelper::JobStarted)
                             closeNow();
                     });
    QObject::connect(
        runner, &JobProcessHelper::updateStatusElement, context.get(),
        [this, &c](std::shared_ptr<Element> elem, QString, float, float) {
            if (!fired && elem && elem->getType() == ElementType::View3D &&
                (c.stage == Stage::CachesBuild || c.stage == Stage::BuildEndsInClose))
                closeNow();
        },
        Qt::QueuedConnection);
    if (c.stage == Stage::BuildEndsInClose) {
        QObject::connect(
            runner, &JobProcessHelper::updateStatusElement, context.get(),
            [&hold](std::shared_ptr<Element> elem, QString, float, float) {
                if (!elem || elem->getType() != ElementType::View3D)
                    return;
                hold.holdHere();
            },
            Qt::DirectConnection);
        // The close has hidden the view and resets the tool before it takes
        // the view down: the build ends now, and its end waits in the queue.
        QObject::connect(pm().get(), &ProjectManager::toolSelected, context.get(), [&, this] {
            QMdiSubWindow *sub = viewerWindow();
            if (!fired || !hold.isHeld() || (sub && sub->isVisible()))
                return;
            hold.release();
            CloudLODTask::getInstance()->wait(120000);
        });
    }

    ask3DViewFromTheKeyboard();
    if (c.stage == Stage::AfterTheOpen) {
        for (int k = 0; k < c.turns; ++k)
            QCoreApplication::processEvents();
        closeNow();
    }
    ASSERT_TRUE(vyxtest::waitFor([this] { return fired; }, 300000)) << "the stage was not reached";

    const bool projectGoes = c.way == Way::CloseProject || c.way == Way::Quit;
    if (c.way == Way::Quit) {
        ASSERT_TRUE(vyxtest::waitFor([this] { return window->isClosing(); }, 300000));
        // The window ends the program's event loop; the test's stands in.
        QCoreApplication::exec();
    }
    const bool oneView = c.way == Way::Key || c.way == Way::Menu || c.way == Way::CloseBox;
    ASSERT_TRUE(vyxtest::waitFor(
        [&] {
            if (oneView)
                return !closing || !closing->isVisible();
            if (c.way == Way::CloseAllViews)
                return !viewerWindow() || !viewerWindow()->isVisible();
            return !pm()->getKtpHandler();
        },
        300000))
        << "the view or the project was not closed";
    hold.release();
    ASSERT_TRUE(cacheBuildIdle());
    context.reset();
    EXPECT_EQ(pm()->getKtpHandler() == nullptr, projectGoes);

    if (!projectGoes) {
        // The view comes again, and the project closes as always.
        chooseFromMenu("view3d");
        EXPECT_TRUE(vyxtest::waitFor(
            [this] {
                // Without a window manager the X server may give no window
                // its focus back after the key and the menu, and a sub-window
                // is active only in an active window: the user clicks it.
                if (!QApplication::activeWindow())
                    QApplication::setActiveWindow(window.get());
                return isInFront(area(), viewerWindow());
            },
            60000));
        ASSERT_TRUE(cacheBuildIdle());
        closeProject();
    }
    const QMap<QString, QByteArray> after = layoutFiles();
    EXPECT_EQ(after.keys(), before.keys());
    for (auto it = before.cbegin(); it != before.cend(); ++it)
        EXPECT_TRUE(after.value(it.key()) == it.value()) << it.key().toStdString();
    ASSERT_TRUE(window->openKtpProject(ktp, true));
    EXPECT_EQ(area()->subWindowList().size(), 3);
}

INSTANTIATE_TEST_SUITE_P(
    Stages, ClosingTheStarting3DView,
    ::testing::Values(
        CloseCase{"keyInTheOpensFirstEvents", Stage::OpensFirstEvents, 0, Way::Key},
        CloseCase{"keyWhileItShowsTheProject", Stage::ShowsTheProject, 0, Way::Key},
        CloseCase{"keyRightAfterTheOpen", Stage::AfterTheOpen, 0, Way::Key},
        CloseCase{"keyOneTurnAfterTheOpen", Stage::AfterTheOpen, 1, Way::Key},
        CloseCase{"keyThreeTurnsAfterTheOpen", Stage::AfterTheOpen, 3, Way::Key},
        CloseCase{"keyTenTurnsAfterTheOpen", Stage::AfterTheOpen, 10, Way::Key},
        CloseCase{"keyAsTheCacheJobStarts", Stage::CacheJobStarts, 0, Way::Key},
        CloseCase{"keyWhileTheCachesBuild", Stage::CachesBuild, 0, Way::Key},
        CloseCase{"keyAsTheBuildEndsInTheClose", Stage::BuildEndsInClose, 0, Way::Key},
        CloseCase{"menuWhileItShowsTheProject", Stage::ShowsTheProject, 0, Way::Menu},
        CloseCase{"closeBoxWhileItShowsTheProject", Stage::ShowsTheProject, 0, Way::CloseBox},
        CloseCase{"closeBoxAsTheBuildEndsInTheClose", Stage::BuildEndsInClose, 0, Way::CloseBox},
        CloseCase{"closeAllViewsInTheOpensFirstEvents", Stage::OpensFirstEvents, 0,
                  Way::CloseAllViews},
        CloseCase{"closeAllViewsWhileItShowsTheProject", Stage::ShowsTheProject, 0,
                  Way::CloseAllViews},
        CloseCase{"closeProjectInTheOpensFirstEvents", Stage::OpensFirstEvents, 0,
                  Way::CloseProject},
        CloseCase{"closeProjectWhileItShowsTheProject", Stage::ShowsTheProject, 0,
                  Way::CloseProject},
        CloseCase{"closeProjectWhileTheCachesBuild", Stage::CachesBuild, 0, Way::CloseProject},
        CloseCase{"quitWhileItShowsTheProject", Stage::ShowsTheProject, 0, Way::Quit},
        CloseCase{"quitWhileTheCachesBuild", Stage::CachesBuild, 0, Way::Quit}),
    vyxtest::CaseName());

} // namespace

int main(int argc, char **argv)
{
    vyxtest::isolateEnvironment();
    // This program is run on an X server of its own (xvfb-run).
    if (qEnvironmentVariableIsSet("DISPLAY"))
        qputenv("QT_QPA_PLATFORM", "xcb");
    ::testing::InitGoogleTest(&argc, argv);
    MireveldApplication application(argc, argv, 0);
    QCoreApplication::setApplicationName(QStringLiteral("Mireveld"));
    return RUN_ALL_TESTS();
}
