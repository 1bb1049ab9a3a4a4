// The desktop main window driven offscreen: projects made by the converter
// program from the sample scan are opened, closed, refused, converted and
// aligned through the window's slots and actions.

#include "mainwindow/mainwindow.h"
#include "CleanTask.h"
#include "MainWindowFixtures.h"
#include "TestSupport.h"
#include "VYXx.h"
#include "dialogs/ProjectInfoPage.h"
#include "elements/ElementBaseSection.h"
#include "elements/ElementHeightPoint.h"
#include "elements/ElementRegisterScan.h"
#include "elements/ElementText.h"
#include "elements/ElementTile.h"
#include "elements/ElementTransform.h"
#include "foundation/ConfigFileHandler.h"
#include "foundation/MireveldApplication.h"
#include "foundation/ktdefsHelper.h"
#include "jobs/JobProcessHelper.h"
#include "jobs/MVCJobList.h"
#include "matrix/matrixMotions.h"
#include "mvc/JobTableModel.h"
#include "mvc/MVCBase.h"
#include "mvc/QCustomMdiArea.h"
#include "mvc/StandInViews.h"
#include "project/ProjectManager.h"
#include "projectfiles/KtpFileHandler.h"
#include "projectfiles/ZybFileHandler.h"
#include "views/MVCViewer2d.h"
#include "views/QVisibilityEditor.h"
#include "widgets/QShortCutManager.h"

#include <QAction>
#include <QActionGroup>
#include <QApplication>
#include <QDir>
#include <QEventLoop>
#include <QFileDialog>
#include <QFileInfo>
#include <QLineEdit>
#include <QMessageBox>
#include <QProcess>
#include <QPushButton>
#include <QSignalSpy>
#include <QTest>
#include <QThread>
#include <QTimer>

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>

namespace {

using namespace mainwindowtest;

// Adds a set window size, a private folder for project copies and helpers that look at the open
// sub-windows. The tests change and damage only their copies, so the shared fixture projects stay
// usable for the next test.
class MainWindowTest : public AttachedWindow
{
protected:
    void SetUp() override
    {
        AttachedWindow::SetUp();
        window->resize(1200, 800);
    }

    void TearDown() override
    {
        {
            // The project is closed here, ahead of the base class, to check that the close
            // succeeds and leaves no standard view. The block ends this ModalAnswers before the
            // base TearDown() makes its own, so two timers do not answer at once.
            ModalAnswers answers;
            EXPECT_TRUE(pm()->closeProject());
            EXPECT_TRUE(pm()->getStandardViews().isEmpty());
        }
        AttachedWindow::TearDown();
    }

    // A copy of a fixture project; its project file's path.
    QString copy(const QString &ktp)
    {
        // An empty path means that fixtures() could not build the project, so the cause is
        // reported here and not only by the failures that follow.
        EXPECT_FALSE(ktp.isEmpty());
        const QString name = QFileInfo(ktp).dir().dirName();
        EXPECT_EQ(QProcess::execute("cp", {"-a", QFileInfo(ktp).absolutePath(), dir.path()}), 0);
        return dir.file(name + "/room.ktp");
    }

    // A transform 10 m along x, in the model and selected, as the user picks
    // one for Align.
    std::shared_ptr<ElementTransform> selectedShift()
    {
        auto transform = std::make_shared<ElementTransform>();
        // A homogeneous 4x4 motion: the identity with the shift in the last column, so setting
        // element (0, 3) to 10 moves along x only.
        cv::Mat m = cv::Mat::eye(4, 4, CV_64F);
        m.at<double>(0, 3) = 10;
        transform->setMotion(m);
        // Needs an open project, since the manager has no model without one.
        pm()->getModel()->addElement(transform, false);
        transform->setSelected(true);
        return transform;
    }

    QList<QCustomMdiSubWindow *> windows()
    {
        // Creation order keeps windows().first() the same window whichever one is active.
        // Sub-windows of another class are left out.
        QList<QCustomMdiSubWindow *> list;
        for (QMdiSubWindow *sub : window->getMdiArea()->subWindowList(QMdiArea::CreationOrder))
            if (auto *w = qobject_cast<QCustomMdiSubWindow *>(sub))
                list << w;
        return list;
    }

    QStringList standardViewNames()
    {
        QStringList names;
        for (QCustomMdiSubWindow *w : windows())
            if (auto *viewer = qobject_cast<MVCViewer2d *>(w->widget()))
                names << viewer->objectName();
        // Sorted, so that a test can compare with a plain alphabetical list (front, left, top)
        // whatever order the views opened in.
        names.sort();
        return names;
    }

    TempFolder dir;
};

TEST_F(MainWindowTest, RegisteredProjectOpensItsThreeStandardViews)
{
    const QString ktp = copy(fixtures().registered);
    // No message is expected here. The answers keep an unexpected box from blocking the test, and
    // its text then fails the check below.
    ModalAnswers answers;
    ASSERT_TRUE(window->openKtpProject(ktp, true));
    EXPECT_TRUE(answers.texts.isEmpty()) << answers.texts.join("|").toStdString();
    EXPECT_EQ(standardViewNames(),
              QStringList({"StandardView front", "StandardView left", "StandardView top"}));
    EXPECT_EQ(window->getMdiArea()->viewMode(), QMdiArea::SubWindowView);
    // The views show the rendered tiles.
    int tiles = 0;
    for (QCustomMdiSubWindow *w : windows()) {
        auto *viewer = qobject_cast<MVCViewer2d *>(w->widget());
        ASSERT_NE(viewer, nullptr);
        tiles += viewer->getViewElement()->getChildren(ElementType::Tile, false).size();
        // An open layout holds the lock on its file for as long as the project keeps the view.
        EXPECT_TRUE(pm()->isLockedFile(w->zybHandler_->getFilePath()));
    }
    // The sum runs over all three views, so it shows that tiles were loaded, not that each view
    // has some.
    EXPECT_GT(tiles, 0);
    const QStringList recent = ConfigFileHandler::getInstance()->getQStringList(
        QStringLiteral("RecentOpenedKTP"), QStringList());
    ASSERT_FALSE(recent.isEmpty());
    // The project just opened has to lead the recent list and stand in it only once.
    EXPECT_EQ(recent.first(), ktp);
    EXPECT_EQ(recent.count(ktp), 1);
    ASSERT_FALSE(window->getRecentActions().isEmpty());
    EXPECT_TRUE(window->windowTitle().endsWith(" - Terrestrial - room"))
        << window->windowTitle().toStdString();
    for (QAction *a : window->getProjectActions())
        EXPECT_TRUE(a->isEnabled()) << a->objectName().toStdString();
    // The dock registry returns a general type, so the page is cast and checked before its fields
    // are read.
    auto *page = qobject_cast<ProjectInfoPage *>(window->getDock(DockProjectInfo));
    ASSERT_NE(page, nullptr);
    EXPECT_EQ(page->fieldText("scanCount"), "2");
    EXPECT_EQ(page->fieldText("projectName"), "room");
}

// Standard views that the job list opens once rendered used to come up as
// sub-windows of their views' size hint, a sliver of the area.
TEST_F(MainWindowTest, StandardViewsOpenAtAUsableShareOfTheArea)
{
    // The sizes below mean something only in a window that was really laid out, so it is resized,
    // shown and exposed before the project opens.
    window->resize(1280, 1024);
    window->show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(window.get()));
    const QString ktp = copy(fixtures().registered);
    ModalAnswers answers;
    ASSERT_TRUE(window->openKtpProject(ktp, true));
    ASSERT_EQ(window->getMdiArea()->viewMode(), QMdiArea::SubWindowView);
    auto expectUsable = [this](const char *when) {
        const QSize area = window->getMdiArea()->viewport()->size();
        for (QCustomMdiSubWindow *w : windows()) {
            const std::string name = w->widget()->objectName().toStdString();
            // Three times the width against the area's width is the integer form of "at least a
            // third": in an area 900 wide, a window has to be 300 or wider.
            EXPECT_GE(w->width() * 3, area.width()) << name << when;
            EXPECT_GE(w->height() * 3, area.height()) << name << when;
            // The rectangle starts at (0, 0) because a sub-window's geometry is given in the
            // coordinates of the viewport that holds it.
            EXPECT_TRUE(QRect(QPoint(), area).contains(w->geometry()))
                << name << " lies inside the area" << when;
        }
    };
    // Comes before the size checks, which would pass without testing anything if no window were
    // open.
    ASSERT_EQ(windows().size(), 3);
    expectUsable(" as the project opens");

    // Made again: the job list renders the views and opens each as it ends.
    ASSERT_TRUE(window->onGenerateStandardViews(true));
    // The views are rendered in the background, so events are handled until the third viewer
    // window is there, for five minutes at most.
    EXPECT_TRUE(QTest::qWaitFor([this] { return standardViewNames().size() == 3; }, 300000))
        << standardViewNames().join(' ').toStdString();
    expectUsable(" once rendered again");
    window->getDock(DockJobList)->hide();
}

TEST_F(MainWindowTest, OpeningTwiceOnlyRaisesTheOpenLayout)
{
    const QString ktp = copy(fixtures().registered);
    ModalAnswers answers;
    ASSERT_TRUE(window->openKtpProject(ktp, true));
    const int before = windows().size();
    const QString path = windows().first()->zybHandler_->getFilePath();
    // False is the wanted result: openLayoutFile() opened nothing new, because the layout already
    // has a window.
    EXPECT_FALSE(window->openLayoutFile(path, 1));
    EXPECT_EQ(windows().size(), before);
    // Compares the window itself, so a second window showing the same file would not pass.
    EXPECT_EQ(window->raiseViewFile(path), windows().first());
}

TEST_F(MainWindowTest, UnregisteredProjectOpensTabbedWithTheRegistrationEditor)
{
    const QString ktp = copy(fixtures().raw);
    ModalAnswers answers;
    ASSERT_TRUE(window->openKtpProject(ktp, true));
    EXPECT_EQ(window->getMdiArea()->viewMode(), QMdiArea::TabbedView);
    QList<int> types;
    for (QCustomMdiSubWindow *w : windows())
        types << w->getViewType();
    // The whole list is compared, which also shows that no standard view was opened beside the
    // registration editor.
    EXPECT_EQ(types, QList<int>({WTypeRegSplit}));
    EXPECT_TRUE(pm()->getRegistrationElement()->isSelected());
    // isHidden() looks at the dock's own state. isVisible() would be false here in any case,
    // because the main window is not shown.
    EXPECT_FALSE(window->getDock(DockImporter)->isHidden());
}

TEST_F(MainWindowTest, ClosingLeavesNoModelNoLocksAndDisablesTheProjectActions)
{
    const QString ktp = copy(fixtures().registered);
    ModalAnswers answers;
    ASSERT_TRUE(window->openKtpProject(ktp, true));
    // The paths are collected before the close, since the sub-windows and their handlers do not
    // survive it.
    QStringList files;
    for (QCustomMdiSubWindow *w : windows())
        files << w->zybHandler_->getFilePath();
    // Makes sure that the lock check after the close really looks at three files.
    ASSERT_EQ(files.size(), 3);
    window->getMenuAction("closeProject")->trigger();
    EXPECT_EQ(pm()->getModel(), nullptr);
    EXPECT_EQ(pm()->getKtpHandler(), nullptr);
    for (const QString &f : files)
        EXPECT_FALSE(pm()->isLockedFile(f)) << f.toStdString();
    EXPECT_TRUE(windows().isEmpty());
    for (QAction *a : window->getProjectActions())
        EXPECT_FALSE(a->isEnabled()) << a->objectName().toStdString();
    EXPECT_FALSE(window->getDock(DockJobList)->isEnabled());
    // Another project can still be opened.
    QAction *open = window->getMenuAction("openProject");
    EXPECT_TRUE(open->isEnabled());
    // An enabled action cannot be reached through a disabled menu or tool bar, so the widgets that
    // hold it are checked as well.
    for (QWidget *w : open->associatedWidgets())
        EXPECT_TRUE(w->isEnabled()) << w->metaObject()->className();
}

// The Layers list kept what it was set to for the last project, and said
// "off" for scan positions the reopened project's views showed.
TEST_F(MainWindowTest, LayersListSaysWhatTheReopenedProjectShows)
{
    const QString ktp = copy(fixtures().registered);
    ModalAnswers answers;
    ASSERT_TRUE(window->openKtpProject(ktp, true));
    QVisibilityEditor *layers = window->getVisibilityEditor();
    // Puts the list into the state that a stale one would keep, and the assertion after it proves
    // that the switch took effect before the project is closed.
    layers->onVisibilityChanged(ElementType::Scan, false);
    ASSERT_FALSE(layers->isTypeVisible(ElementType::Scan));
    window->getMenuAction("closeProject")->trigger();
    ASSERT_TRUE(window->openKtpProject(ktp, true));
    bool anyShown = false;
    for (const auto &scan : pm()->getModel()->getElementsOfType(ElementType::Scan))
        anyShown = anyShown || scan->isVisible();
    // A precondition: only when the reopened project shows at least one scan position is "on" the
    // right entry for the list.
    ASSERT_TRUE(anyShown) << "the views show the scan positions again";
    EXPECT_TRUE(layers->isTypeVisible(ElementType::Scan));
}

TEST_F(MainWindowTest, CloseAllViewsGoesThroughTheProjectManager)
{
    const QString ktp = copy(fixtures().registered);
    ModalAnswers answers;
    ASSERT_TRUE(window->openKtpProject(ktp, true));
    // The top view counts as not computed: it really closes. The computed
    // ones only hide, keeping their locks for reopening.
    QCustomMdiSubWindow *top = nullptr;
    // The top view is looked up by its object name, because its place among the windows is not
    // fixed.
    for (QCustomMdiSubWindow *w : windows())
        if (w->widget()->objectName() == "StandardView top")
            top = w;
    ASSERT_NE(top, nullptr);
    auto *topView = qobject_cast<MVCViewer2d *>(top->widget());
    const QString topFile = top->zybHandler_->getFilePath();
    // The cast is needed because the status belongs to ElementProcessable and not to the general
    // element the viewer returns.
    std::dynamic_pointer_cast<ElementProcessable>(topView->getViewElement())->setStatus(0);
    QStringList others;
    for (QCustomMdiSubWindow *w : windows())
        if (w != top)
            others << w->zybHandler_->getFilePath();

    // Mode 1 is the tabbed view, as the check after the close shows. Closing all views must not
    // change the chosen mode.
    window->getMdiArea()->switchViewMode(1);
    window->getMenuAction("closeAllViews")->trigger();
    EXPECT_EQ(window->getMdiArea()->viewMode(), QMdiArea::TabbedView);
    EXPECT_TRUE(window->getMdiArea()->subWindowList().isEmpty());
    EXPECT_FALSE(pm()->isLockedFile(topFile));
    int viewers = 0;
    // Hidden views stay registered in the model although they have no sub-window: of the three
    // viewers only the top one is gone, which leaves two.
    for (MVCViewBase *view : pm()->getModel()->getViews())
        viewers += dynamic_cast<MVCViewer2d *>(view) ? 1 : 0;
    EXPECT_EQ(viewers, 2);
    for (const QString &f : others)
        EXPECT_TRUE(pm()->isLockedFile(f));
    // Reopening a hidden standard view brings its window back.
    EXPECT_FALSE(window->openLayoutFile(others.first(), 1));
    // Only the requested view returns. The other hidden one stays hidden.
    EXPECT_EQ(window->getMdiArea()->subWindowList().size(), 1);
}

// One way to damage a project: damage changes the copy on disk before it is opened, and message is
// a part of the text the user has to see. The name ends the test's name, where GoogleTest accepts
// only letters, digits and underscores.
struct RefusalCase
{
    const char *name;
    std::function<void(const QString &ktp)> damage;
    const char *message;
};

class RefusedProject : public MainWindowTest, public ::testing::WithParamInterface<RefusalCase>
{
};

TEST_P(RefusedProject, ReportsAndLeavesNoProjectOpen)
{
    const QString ktp = copy(fixtures().registered);
    // The damage is done before the window touches the project, so the opening meets it as it
    // would a project broken earlier.
    GetParam().damage(ktp);
    ModalAnswers answers;
    EXPECT_FALSE(window->openKtpProject(ktp, true));
    EXPECT_TRUE(anyContains(answers.texts, GetParam().message))
        << answers.texts.join("|").toStdString();
    // A refused project must leave nothing half open: no handler, no model and no window, or the
    // next opening would start from remains.
    EXPECT_EQ(pm()->getKtpHandler(), nullptr);
    EXPECT_EQ(pm()->getModel(), nullptr);
    EXPECT_TRUE(windows().isEmpty());
}

// The path of the project's first scan index. value(0) gives an empty string when the project
// lists none.
QString indexOf(const QString &ktp)
{
    KtpFileHandler h;
    h.readXMLFile(ktp);
    return h.getScanSourcePaths().value(0);
}

INSTANTIATE_TEST_SUITE_P(
    Damages, RefusedProject,
    ::testing::Values(RefusalCase{"newerVersion",
                                  [](const QString &ktp) {
                                      QByteArray bytes = readAll(ktp);
                                      // Raises the version by one step above the 3.3 that a save
                                      // writes, so the project looks as if a newer program had
                                      // made it.
                                      bytes.replace("3.3", "3.4");
                                      writeAll(ktp, bytes);
                                  },
                                  "could not be read or is not available"},
                      RefusalCase{"missingIndex",
                                  [](const QString &ktp) { QFile::remove(indexOf(ktp)); },
                                  "could not be read or is not available"},
                      RefusalCase{"missingScanFiles",
                                  [](const QString &ktp) {
                                      vyx::VYXx index;
                                      index.readXMLFile(indexOf(ktp));
                                      // The index stays readable and only the scan files it names
                                      // are removed, which has to give another message than a
                                      // missing index.
                                      for (qint64 id : index.getScanIDs())
                                          QFile::remove(index.getScanFilePath(id));
                                  },
                                  "scan files are invalid or not available"}),
    [](const auto &info) { return std::string(info.param.name); });

// Every save stamps the current version; an older project is made by hand.
void makeOlder(const QString &ktp)
{
    QByteArray bytes = readAll(ktp);
    // Stops here if the saved file no longer carries 3.3, because the replacement would then
    // change nothing. The quotes belong to the search, so digits inside a longer number such as
    // 13.35 are not touched. A failed assertion leaves only this helper, not the calling test.
    ASSERT_TRUE(bytes.contains("\"3.3\""));
    bytes.replace("\"3.3\"", "\"3.2\"");
    ASSERT_TRUE(writeAll(ktp, bytes));
}

// A version 3.2 project whose layouts show each other: converting follows
// the sections' layouts and converts each file once.
TEST_F(MainWindowTest, OlderProjectConvertsLayoutsThatReferenceEachOtherOnce)
{
    const QString ktp = copy(fixtures().raw);
    const QString folder = QFileInfo(ktp).absolutePath();
    const QString a = folder + "/A.zyb", b = folder + "/B.zyb";
    // The pairs run as (A, B) and then (B, A), so each layout gets a section whose output file is
    // the other one, which closes the circle.
    for (const auto &[path, other] : {std::pair{a, b}, std::pair{b, a}}) {
        ASSERT_TRUE(ZybFileHandler::createZybFile(path, false, false));
        ZybFileHandler zyb;
        ASSERT_TRUE(zyb.readXMLFile(path));
        zyb.setProjectReference(ktp, true);
        auto section = std::make_shared<ElementBaseSection>();
        section->setName("inner");
        section->setOutputFile(other);
        zyb.elements << section;
        ASSERT_TRUE(zyb.saveXMLFile(QString(), false));
    }
    {
        KtpFileHandler h;
        ASSERT_TRUE(h.readXMLFile(ktp));
        // Only the two layouts are listed: the converter's standard views
        // are not rendered in this project.
        QStringList names, paths;
        QList<bool> flags;
        // The paths are read into a list of their own first, so removing references does not
        // disturb the loop that walks them.
        h.getLayoutReferences(names, paths, flags, 0, false);
        for (const QString &p : paths)
            h.removeLayoutReference(p);
        // Only A is listed. B can be reached only through the section in A, and B leads back to A,
        // which must not be converted a second time.
        h.addLayoutReference("A", a, false);
        ASSERT_TRUE(h.saveXMLFile());
    }
    // Has to come after the last save through KtpFileHandler, which would stamp 3.3 again.
    makeOlder(ktp);
    // Started before the project opens, because the number of conversions is read from the log
    // lines.
    LogCapture log;
    ModalAnswers answers;
    ASSERT_TRUE(window->openKtpProject(ktp, true));
    int convertedA = 0, convertedB = 0;
    for (const QString &line : log.lines()) {
        convertedA += line.contains("*** Convert ZYB:") && line.contains("A.zyb") ? 1 : 0;
        convertedB += line.contains("*** Convert ZYB:") && line.contains("B.zyb") ? 1 : 0;
    }
    // A count of 0 for either layout would mean that it was not reached, and 2 that the circle was
    // followed again.
    EXPECT_EQ(convertedA, 1);
    EXPECT_EQ(convertedB, 1);
    KtpFileHandler back;
    ASSERT_TRUE(back.readXMLFile(ktp));
    // Read back from disk: after a complete conversion the project carries the current version.
    EXPECT_DOUBLE_EQ(back.getVersion(), 3.3);
}

TEST_F(MainWindowTest, OlderProjectWithAFailingLayoutIsReportedAndNotStamped)
{
    const QString ktp = copy(fixtures().raw);
    const QString missing = QFileInfo(ktp).absolutePath() + "/gone.zyb";
    {
        KtpFileHandler h;
        ASSERT_TRUE(h.readXMLFile(ktp));
        // Only the reference is made and never the file, so converting this layout has to fail.
        h.addLayoutReference("gone", missing, false);
        ASSERT_TRUE(h.saveXMLFile());
    }
    makeOlder(ktp);
    ModalAnswers answers;
    // The result of the call is not looked at. What counts is the message and the version left in
    // the file.
    window->openKtpProject(ktp, true);
    EXPECT_TRUE(anyContains(answers.texts, "gone.zyb")) << answers.texts.join("|").toStdString();
    KtpFileHandler back;
    ASSERT_TRUE(back.readXMLFile(ktp));
    // The version stays below 3.3, so the project still counts as an older one when it is opened
    // again.
    EXPECT_LT(back.getVersion(), 3.3);
}

TEST_F(MainWindowTest, GeneratingStandardViewsKeepsThePlainSections)
{
    const QString ktp = copy(fixtures().registered);
    ModalAnswers answers;
    ASSERT_TRUE(window->openKtpProject(ktp, true));
    // The plain section is entered in both places that know a layout, the model and the project
    // file's references, and has to survive in both.
    auto plain = std::make_shared<ElementBaseSection>();
    plain->setName("plain");
    plain->setOutputFile(QFileInfo(ktp).absolutePath() + "/plain.zyb");
    pm()->getModel()->addElement(plain, false);
    pm()->getKtpHandler()->addLayoutReference("plain", plain->getOutputFile(), false);

    ASSERT_TRUE(window->onGenerateStandardViews(true));
    const auto sections = pm()->getModel()->getElementsOfType(ElementType::Section);
    EXPECT_TRUE(sections.contains(plain));
    int standard = 0;
    for (const auto &e : sections)
        standard += std::dynamic_pointer_cast<ElementBaseSection>(e)->isStandardView() ? 1 : 0;
    // Three and not six: the newly made standard views replace the old ones instead of joining
    // them.
    EXPECT_EQ(standard, 3);
    QStringList names, paths;
    QList<bool> flags;
    pm()->getKtpHandler()->getLayoutReferences(names, paths, flags, 0, false);
    EXPECT_TRUE(paths.contains(plain->getOutputFile()));
    window->getDock(DockJobList)->hide();
}

// A scripted job: its clean-up runs until its task is asked to stop.
class RunsUntilStopped : public Element, public ElementProcessable
{
public:
    // Blocks the task's thread until the stop request. The mutex guards both flags, and wait_for()
    // gives it up during each pause, so the test thread can get into waitStarted() and
    // wasStopped() meanwhile.
    bool cleanProcessed() override
    {
        std::unique_lock<std::mutex> lock(mutex);
        started = true;
        changed.notify_all();
        // The task's stop request is a flag: it is looked at every 2 ms.
        while (!CleanTask::getInstance()->isTryStop())
            changed.wait_for(lock, std::chrono::milliseconds(2));
        stopped = true;
        return true;
    }
    void waitStarted()
    {
        std::unique_lock<std::mutex> lock(mutex);
        // With the predicate the wait returns at once if the job started before this call, and a
        // spurious wake-up does not end it early.
        changed.wait(lock, [this] { return started; });
    }
    bool wasStopped()
    {
        std::lock_guard<std::mutex> lock(mutex);
        return stopped;
    }

private:
    std::mutex mutex;
    std::condition_variable changed;
    bool started = false;
    bool stopped = false;
};

TEST_F(MainWindowTest, QuitStopsARunningTaskAndClosesTheProject)
{
    const QString ktp = copy(fixtures().registered);
    ModalAnswers answers;
    ASSERT_TRUE(window->openKtpProject(ktp, true));
    // Made with make_shared and held by the test, so the flags can still be read after the task
    // has stopped.
    auto job = std::make_shared<RunsUntilStopped>();
    auto task = CleanTask::getInstance();
    task->setElement(job);
    task->start();
    // Without this wait the quit could come before the job runs, and there would be nothing to
    // stop.
    job->waitStarted();
    ASSERT_TRUE(ProjectManager::isAnyTaskRunning());

    window->onApplicationClose();
    EXPECT_TRUE(anyContains(answers.texts, "Are you sure"))
        << answers.texts.join("|").toStdString();
    // The question says why it is asked.
    EXPECT_TRUE(anyContains(answers.texts, "Jobs are still running"))
        << answers.texts.join("|").toStdString();
    // The job itself noted the stop request, so it ended by being asked and not only by its thread
    // going away.
    EXPECT_TRUE(job->wasStopped());
    EXPECT_FALSE(ProjectManager::isAnyTaskRunning());
    EXPECT_EQ(pm()->getKtpHandler(), nullptr);
    // The application was asked to quit: an event loop started now ends at
    // once. The next run of the application's loop clears the request.
    QTest::qWait(100);
    QEventLoop probe;
    // The two ways out have different codes: 7 would mean that the loop ran its two seconds until
    // the timer, while -1 is what exec() returns when the thread has already been told to quit.
    QTimer::singleShot(2000, &probe, [&probe] { probe.exit(7); });
    EXPECT_EQ(probe.exec(), -1);
    // Ends the application's loop as soon as it starts. The run is needed only to clear the quit
    // request, without which nested loops, such as those of modal dialogs, would end at once in
    // later tests.
    QTimer::singleShot(0, qApp, [] { QCoreApplication::exit(0); });
    QCoreApplication::exec();
    // The thread has to be finished before its element is taken away. Clearing it keeps the shared
    // task from holding on to this test's job.
    task->wait();
    task->setElement(nullptr);
}

TEST_F(MainWindowTest, DrawingToolActionsSetTheControllersTool)
{
    const QString ktp = copy(fixtures().registered);
    ModalAnswers answers;
    ASSERT_TRUE(window->openKtpProject(ktp, true));
    window->show();
    // A tool action has no effect without an active layout window, so one is made active and
    // checked before any tool is chosen.
    window->getMdiArea()->setActiveSubWindow(windows().first());
    ASSERT_NE(window->getMdiArea()->currentCustomSubWindow(), nullptr);
    // Select comes last, which leaves the shared controller with the selection tool for the tests
    // that follow.
    for (int tool :
         {ElementType::Section, ElementType::HeightPoint, ElementType::Dist, ElementType::Select}) {
        window->getToolAction(tool)->trigger();
        EXPECT_EQ(pm()->getController()->getCurrentToolType(), tool);
    }
}

TEST_F(MainWindowTest, AlignRegeneratesTheStandardViewsInTheNewCoordinates)
{
    const QString ktp = copy(fixtures().registered);
    ModalAnswers answers;
    ASSERT_TRUE(window->openKtpProject(ktp, true));
    // Direction 1 is the top view. The test keeps its pointer so that the old view can be told
    // from the new one.
    const auto oldTop = pm()->getStandardView(1);
    ASSERT_TRUE(oldTop);
    // An annotation on the old top view, used below to see that the regenerated view takes over
    // what the user drew.
    auto point = std::make_shared<ElementHeightPoint>();
    point->setName("hp");
    oldTop->addChild(point);
    const std::shared_ptr<ElementTransform> transform = selectedShift();
    const cv::Mat before = pm()->getVYXx()->getProjectMotion();

    ASSERT_TRUE(pm()->onAlign());
    const cv::Mat after = pm()->getVYXx()->getProjectMotion();
    // The new pose is the old one multiplied from the left by the inverse of the chosen motion.
    // The inverse of a shift by 10 m along x, for example, is a shift by -10 m.
    const cv::Mat expected = cv::invertMotion(transform->getMotionAround(), false) * before;
    EXPECT_LT(cv::norm(after, expected), 1e-9);
    // A successful align uses the transform up: it is gone from the model, though the test still
    // holds it.
    EXPECT_FALSE(pm()->getModel()->containsElement(transform));
    for (int direction : {1, 16, 4})
        EXPECT_TRUE(pm()->getStandardView(direction)) << direction;
    // oldTop is still held here, so a new view cannot have taken over its address and the
    // comparison is sound.
    EXPECT_NE(pm()->getStandardView(1), oldTop);
    // Exactly one height point: it was carried over to the new view, and not twice.
    EXPECT_EQ(pm()->getStandardView(1)->getChildren(ElementType::HeightPoint, false).size(), 1);
    window->getDock(DockJobList)->hide();
}

// The index's next backup name is taken by a folder, so no save of the index
// can keep its backup: the new coordinate system is refused saving, the user
// hears of it, and nothing is made from the unsaved pose.
TEST_F(MainWindowTest, AlignRefusedSavingKeepsTheStandardViewsAndThePose)
{
    const QString ktp = copy(fixtures().registered);
    ModalAnswers answers;
    ASSERT_TRUE(window->openKtpProject(ktp, true));
    const auto oldTop = pm()->getStandardView(1);
    ASSERT_TRUE(oldTop);
    const QFileInfo index(pm()->getVYXx()->getPath());
    const QString base = index.completeBaseName();
    int top = 0;
    // Backups are named like room_0002.bak. Skipping the base name and the underscore, mid() takes
    // the four digits, here 2, and the largest is kept. With no backup top stays 0.
    for (const QString &name :
         index.absoluteDir().entryList({base + QStringLiteral("_*.bak")}, QDir::Files))
        top = std::max(top, name.mid(base.size() + 1, 4).toInt());
    // The next number, padded with zeros to four digits: after room_0002.bak this is
    // room_0003.bak.
    const QString blocked = index.absoluteDir().filePath(
        QStringLiteral("%1_%2.bak").arg(base).arg(top + 1, 4, 10, QLatin1Char('0')));
    // The inner folder keeps the blocking one from being empty, so it cannot be removed by a plain
    // rmdir either.
    ASSERT_TRUE(QDir().mkpath(blocked + QStringLiteral("/held")));
    const std::shared_ptr<ElementTransform> transform = selectedShift();
    const cv::Mat before = pm()->getVYXx()->getProjectMotion();
    // Drops whatever the opening said, so the check below sees only the messages of onAlign().
    answers.texts.clear();

    EXPECT_FALSE(pm()->onAlign());
    EXPECT_TRUE(anyContains(answers.texts, "coordinate system"))
        << answers.texts.join("|").toStdString();
    EXPECT_LT(cv::norm(pm()->getVYXx()->getProjectMotion(), before), 1e-9);
    // The same object and not merely an equal one: the standard views were not regenerated.
    EXPECT_EQ(pm()->getStandardView(1), oldTop);
    // Unlike a successful align, a refused one leaves the user's transform in the model.
    EXPECT_TRUE(pm()->getModel()->containsElement(transform));
    window->getDock(DockJobList)->hide();
    QDir(blocked).removeRecursively();
}

struct MadeLayoutCase
{
    const char *name;
    // The project file as an earlier version left it: the layout on disk,
    // named by nothing.
    bool unlisted;
};

class LayoutTheUserMade : public MainWindowTest,
                          public ::testing::WithParamInterface<MadeLayoutCase>
{
protected:
    // Null if the dock were of another class. The tests rely on the job list being registered
    // under DockJobList.
    MVCJobList *jobList() const { return qobject_cast<MVCJobList *>(window->getDock(DockJobList)); }

    // Runs the job from its row, as the user does, until its end is handled.
    bool process(const std::shared_ptr<Element> &job)
    {
        jobList()->onProcessElem(job);
        const bool ended =
            vyxtest::waitFor([this] { return !jobList()->getJobHelper()->isRunning(); }, 300000);
        // An idle helper does not mean that its end was handled, since that may still be waiting
        // in the event queue. Handling one event can post another, so several rounds are run.
        for (int k = 0; k < 3; ++k) {
            QCoreApplication::sendPostedEvents();
            QCoreApplication::processEvents();
        }
        return ended;
    }

    // Reads the project file from disk, so it shows what was saved and not what the open project
    // holds. An unreadable file gives an empty list, and a path without a flag counts as custom,
    // because value(i) is false past the end.
    static QStringList listedCustom(const QString &ktp)
    {
        KtpFileHandler file;
        QStringList names, paths, custom;
        QList<bool> standard;
        if (file.readXMLFile(ktp))
            file.getLayoutReferences(names, paths, standard, 0, false);
        for (int i = 0; i < paths.size(); ++i)
            if (!standard.value(i))
                custom << QFileInfo(paths.at(i)).absoluteFilePath();
        return custom;
    }
};

// The job list's Duplicate of a standard view, processed, saved, the project
// closed and opened again: the layout is listed in the project file as a
// custom layout and is back in the job list, done, with its file as it was.
// A layout an earlier version left unlisted is listed on the next open.
TEST_P(LayoutTheUserMade, IsListedAndComesBackWithTheProject)
{
    const QString ktp = copy(fixtures().registered);
    {
        ModalAnswers answers;
        ASSERT_TRUE(window->openKtpProject(ktp, true));
    }
    const std::shared_ptr<ElementBaseSection> top = pm()->getStandardView(1);
    ASSERT_TRUE(top);
    // The sections before the duplication. The duplicate is found below as the one that is not
    // among them.
    const QList<std::shared_ptr<Element>> sections =
        pm()->getModel()->getElementsOfType(ElementType::Section);
    {
        // The button text is compared with its case, so "Ok" is a different button from the "OK"
        // used elsewhere.
        ModalAnswers answers({"Ok"});
        ASSERT_TRUE(pm()->onDuplicateElement(top));
    }
    std::shared_ptr<ElementBaseSection> copied;
    for (const auto &e : pm()->getModel()->getElementsOfType(ElementType::Section))
        if (!sections.contains(e))
            copied = std::dynamic_pointer_cast<ElementBaseSection>(e);
    ASSERT_TRUE(copied);
    {
        ModalAnswers answers;
        ASSERT_TRUE(process(copied));
    }
    ASSERT_EQ(copied->getStatus(), ktdefs::JOB_DONE);
    // Made absolute here as in listedCustom(), so the two paths can be compared as strings.
    const QString layout = QFileInfo(copied->getOutputFile()).absoluteFilePath();
    const QString name = copied->getName();
    ASSERT_TRUE(QFileInfo::exists(layout));
    {
        ModalAnswers answers;
        window->getMenuAction("save")->trigger();
        window->getMenuAction("closeProject")->trigger();
    }
    // From here on the project is closed, so the next checks and the edit work on the files alone.
    ASSERT_EQ(pm()->getKtpHandler(), nullptr);
    // Compares the whole list: the duplicate is listed once, as a custom layout, and no standard
    // view has lost its flag.
    EXPECT_EQ(listedCustom(ktp), QStringList{layout});
    QFile file(layout);
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    // The full content is kept to show at the end that closing and reopening did not write the
    // layout again.
    const QByteArray bytes = file.readAll();
    file.close();
    if (GetParam().unlisted) {
        // Removes the only reference while the layout stays on disk, and the assertions prove that
        // the saved file no longer names it.
        KtpFileHandler older(ktp);
        ASSERT_TRUE(older.removeLayoutReference(layout));
        ASSERT_TRUE(older.saveXMLFile());
        ASSERT_TRUE(listedCustom(ktp).isEmpty());
    }

    {
        ModalAnswers answers;
        ASSERT_TRUE(window->openKtpProject(ktp, true));
    }
    std::shared_ptr<ElementBaseSection> back;
    // Looked up by its output file, because the name is known to return only for a listed layout.
    for (const auto &e : pm()->getModel()->getElementsOfType(ElementType::Section))
        if (auto s = std::dynamic_pointer_cast<ElementBaseSection>(e);
            s && QFileInfo(s->getOutputFile()).absoluteFilePath() == layout)
            back = s;
    ASSERT_TRUE(back) << "the layout did not come back into the job list";
    // Being in the model is not enough: a row of 0 or more shows that the job list displays it
    // too.
    EXPECT_GE(jobList()->getJobModel()->getRow(back), 0);
    EXPECT_EQ(back->getStatus(), ktdefs::JOB_DONE);
    EXPECT_FALSE(back->isStandardView());
    // In the unlisted case the reference was removed from the project file, so the old name is not
    // expected back.
    if (!GetParam().unlisted) {
        EXPECT_EQ(back->getName(), name);
    }
    // For the unlisted case this shows that opening the project wrote the missing entry by itself.
    EXPECT_EQ(listedCustom(ktp), QStringList{layout});
    // The three standard views stay the standard ones.
    EXPECT_EQ(standardViewNames().size(), 3);
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    EXPECT_TRUE(file.readAll() == bytes) << "the layout's file changed on the way";
}

INSTANTIATE_TEST_SUITE_P(Projects, LayoutTheUserMade,
                         ::testing::Values(MadeLayoutCase{"listedByItsJob", false},
                                           MadeLayoutCase{"leftUnlistedByAnEarlierVersion", true}),
                         vyxtest::CaseName());

// The registration of scans imported unregistered, started from the job
// list before any of their features was found: it cannot start, ends with
// the reason in its status, and the user is told what the reason means and
// what to do.
TEST_F(MainWindowTest, ARegistrationThatCannotStartSaysWhy)
{
    const QString ktp = copy(fixtures().raw);
    {
        ModalAnswers answers;
        // As the scan import ends for scans imported unregistered.
        ASSERT_TRUE(window->onImportFinished(3, ktp));
    }
    ASSERT_NE(pm()->getKtpHandler(), nullptr);
    auto *jobs = qobject_cast<MVCJobList *>(window->getDock(DockJobList));
    ASSERT_NE(jobs, nullptr);
    const std::shared_ptr<ElementRegistration> registration = pm()->getRegistrationElement();
    ASSERT_TRUE(registration);
    // A registration that was already done would make the check after the run say nothing.
    ASSERT_NE(registration->getStatus(), ktdefs::JOB_DONE);
    // Asked whether to search the scans' features first, the user says no:
    // the registration itself runs.
    ModalAnswers no({"No", "OK"});
    // Set up before the job starts, so that its first change of state is counted.
    QSignalSpy ended(jobs->getJobHelper(), &JobProcessHelper::jobStateChanged);
    jobs->onProcessElem(registration);
    // Idle alone is not enough, because the helper is also idle before the job begins. Two changes
    // of state are asked for as well.
    ASSERT_TRUE(vyxtest::waitFor(
        [&] { return ended.size() >= 2 && !jobs->getJobHelper()->isRunning(); }, 300000));
    // The message about the outcome can come from events still queued when the helper turns idle,
    // so these are delivered before the texts are checked.
    for (int k = 0; k < 3; ++k) {
        QCoreApplication::sendPostedEvents();
        QCoreApplication::processEvents();
    }
    EXPECT_TRUE(anyContains(no.texts, "search automatically"))
        << no.texts.join(" | ").toStdString();
    // The message must not hide a wrong status: the job may not count as done.
    EXPECT_NE(registration->getStatus(), ktdefs::JOB_DONE);
    EXPECT_TRUE(anyContains(no.texts, "Adjustment can not be performed"))
        << no.texts.join(" | ").toStdString();
}

TEST_F(MainWindowTest, SaveReportsALayoutThatCannotBeWritten)
{
    const QString ktp = copy(fixtures().registered);
    ModalAnswers answers;
    ASSERT_TRUE(window->openKtpProject(ktp, true));
    const QString layout = windows().first()->zybHandler_->getFilePath();
    QFile::remove(layout);
    // A folder in the layout's place makes writing the file fail whatever the rights of the user
    // running the test.
    ASSERT_TRUE(QDir().mkdir(layout));
    answers.texts.clear();
    window->getMenuAction("save")->trigger();
    EXPECT_TRUE(anyContains(answers.texts, "could not be saved"))
        << answers.texts.join("|").toStdString();
    // Taken away before TearDown(), where closing the project could meet the folder again.
    QDir(layout).removeRecursively();
}

// A panorama viewer as the window sees one: it shows the scan it opened.
class RecordingPano : public QWidget, public StandInViewState
{
public:
    explicit RecordingPano(int type) { setViewType(type); }
};

// Puts RecordingPano widgets in place of the real panorama viewers and counts how often a scan is
// opened in one. openSucceeds sets what the opening reports.
class PanoramaWindows : public MainWindowTest
{
protected:
    void SetUp() override
    {
        MainWindowTest::SetUp();
        // The maker is kept by the main window class and not by one window, and its lambda holds
        // this. TearDown() therefore has to remove it before the test object goes.
        MainWindowMireveld::setPanoViewerMaker([this](bool planar, QCustomMdiSubWindow *) {
            auto *view = new RecordingPano(planar ? WType2dPano : WType3dPano);
            MainWindowMireveld::PanoViewer viewer;
            viewer.widget = view;
            // Both values the window can see are recorded: each call counts, even one that reports
            // failure, and the view carries the scan from then on.
            viewer.openScan = [this, view](std::shared_ptr<ElementScan> scan) {
                ++opened;
                view->setViewElement(scan);
                return openSucceeds;
            };
            return viewer;
        });
    }
    void TearDown() override
    {
        // The base class closes the windows first, while the maker and the members its lambdas use
        // still exist.
        MainWindowTest::TearDown();
        MainWindowMireveld::setPanoViewerMaker(nullptr);
    }
    std::shared_ptr<ElementScan> firstScan()
    {
        const auto scans = pm()->getModel()->getElementsOfType(ElementType::Scan);
        // Null for a project without scans, which the tests assert against before they use it.
        return scans.isEmpty() ? nullptr : std::dynamic_pointer_cast<ElementScan>(scans.first());
    }
    QList<int> panoTypes()
    {
        QList<int> types;
        for (QCustomMdiSubWindow *w : windows())
            if (w->getViewType() == WType2dPano || w->getViewType() == WType3dPano)
                types << w->getViewType();
        return types;
    }
    int opened = 0;
    bool openSucceeds = true;
};

TEST_F(PanoramaWindows, ChangingTheViewerKindReopensTheScanOnce)
{
    const QString ktp = copy(fixtures().registered);
    ModalAnswers answers;
    ASSERT_TRUE(window->openKtpProject(ktp, true));
    std::shared_ptr<ElementScan> scan = firstScan();
    ASSERT_TRUE(scan);
    // Not planar asks for the 3D viewer, planar for the 2D one.
    scan->setPanoPlanar(false);
    window->openSinglePanoView(scan);
    EXPECT_EQ(panoTypes(), QList<int>({WType3dPano}));
    EXPECT_TRUE(pm()->isLockedFile(scan->getOutputFile()));

    // The same kind again only raises its window.
    window->openSinglePanoView(scan);
    EXPECT_EQ(opened, 1);
    EXPECT_EQ(panoTypes(), QList<int>({WType3dPano}));

    scan->setPanoPlanar(true);
    window->openSinglePanoView(scan);
    // Counts over the whole test: one for the 3D window, none for raising it, one for the 2D
    // window.
    EXPECT_EQ(opened, 2);
    EXPECT_EQ(panoTypes(), QList<int>({WType2dPano}));
    // The scan's file is the same for both kinds, so closing the old window must not leave the new
    // one without its lock.
    EXPECT_TRUE(pm()->isLockedFile(scan->getOutputFile()));
}

TEST_F(PanoramaWindows, AScanThatFailsToOpenLeavesNoWindowAndNoLock)
{
    const QString ktp = copy(fixtures().registered);
    ModalAnswers answers;
    ASSERT_TRUE(window->openKtpProject(ktp, true));
    std::shared_ptr<ElementScan> scan = firstScan();
    ASSERT_TRUE(scan);
    openSucceeds = false;
    window->openSinglePanoView(scan);
    EXPECT_EQ(opened, 1);
    EXPECT_TRUE(panoTypes().isEmpty());
    // The lock may be taken while the window is set up, but a failed opening has to give it back.
    EXPECT_FALSE(pm()->isLockedFile(scan->getOutputFile()));
    // The flag is added with OR, so the other status bits stay. Such a scan has to be turned away
    // before a viewer opens it, which is why the count remains 1.
    scan->setRegStatus(scan->getRegStatus() | REGSTATUS_UNIMPORTED);
    window->openSinglePanoView(scan);
    EXPECT_EQ(opened, 1);
}

TEST_F(MainWindowTest, AnnotationsOutsideTheLayoutStayInItsFile)
{
    const QString ktp = copy(fixtures().registered);
    const QString top =
        QFileInfo(ktp).absolutePath() + "/room_Results/Orthophotos/Standard_Top.zyb";
    {
        ZybFileHandler zyb;
        ASSERT_TRUE(zyb.readXMLFile(top));
        zyb.parseAnnoElements();
        // Half a unit from the origin lies within the layout, and a million units away lies far
        // outside it.
        for (const auto &[name, pos] :
             {std::pair{"near", QPointF(0.5, 0.5)}, std::pair{"far", QPointF(1e6, 1e6)}}) {
            auto text = std::make_shared<ElementText>();
            text->setName(name);
            text->setText(name);
            text->setPos(pos);
            zyb.elements << text;
        }
        ASSERT_TRUE(zyb.saveXMLFile(QString(), false));
    }
    ModalAnswers answers;
    ASSERT_TRUE(window->openKtpProject(ktp, true));
    // One message only, and it names the annotation outside, not the one inside.
    EXPECT_EQ(answers.texts.size(), 1);
    EXPECT_TRUE(anyContains(answers.texts, "far")) << answers.texts.join("|").toStdString();
    const auto section = pm()->getStandardView(1);
    ASSERT_TRUE(section);
    QMap<QString, bool> visible;
    for (const auto &e : section->getChildren(ElementType::Text, false))
        visible.insert(e->getName(), e->isVisible());
    // The default given to value() is the opposite of what is expected, here and in the next line,
    // so an annotation that was not loaded at all fails the check too.
    EXPECT_EQ(visible.value("near", false), true);
    EXPECT_EQ(visible.value("far", true), false);

    window->getMenuAction("save")->trigger();
    ASSERT_TRUE(pm()->closeProject());
    ZybFileHandler back;
    ASSERT_TRUE(back.readXMLFile(top));
    back.parseAnnoElements();
    QStringList names;
    // The hidden annotation has to pass through the save as well: being out of sight must not
    // remove it from the layout's file.
    for (const auto &e : back.elements)
        names << e->getName();
    EXPECT_TRUE(names.contains("near"));
    EXPECT_TRUE(names.contains("far"));
}

TEST_F(MainWindowTest, UserCoordinatesApplyToTheTopViewOnly)
{
    const QString ktp = copy(fixtures().registered);
    ModalAnswers answers;
    ASSERT_TRUE(window->openKtpProject(ktp, true));
    auto transform = std::make_shared<ElementTransform>();
    cv::Mat m = cv::Mat::eye(4, 4, CV_64F);
    m.at<double>(0, 3) = 100;
    m.at<double>(1, 3) = -20;
    transform->setMotion(m);
    pm()->getModel()->addElement(transform, false);
    // The expected values come from the first transform in the model, which need not be the one
    // just added if the project brings one along.
    auto first = std::dynamic_pointer_cast<ElementTransform>(
        pm()->getModel()->getElementsOfType(ElementType::Transform).first());
    ASSERT_TRUE(first);
    const cv::Mat M = first->getMotionAround();

    ASSERT_TRUE(pm()->onSetUCS());
    for (QCustomMdiSubWindow *w : windows()) {
        auto *viewer = qobject_cast<MVCViewer2d *>(w->widget());
        const bool isTop = viewer->objectName() == "StandardView top";
        EXPECT_EQ(viewer->isUCSEnabled(), isTop) << viewer->objectName().toStdString();
        if (!isTop)
            continue;
        // The point (1, 2) gives x = M00 + 2 * M01 + M03 and y = M10 + 2 * M11 + M13. If M is the
        // plain shift set above, that is 101 and -18.
        const QPointF p = viewer->getUCSTransform().map(QPointF(1, 2));
        EXPECT_NEAR(p.x(), M.at<double>(0, 0) + 2 * M.at<double>(0, 1) + M.at<double>(0, 3), 1e-9);
        EXPECT_NEAR(p.y(), M.at<double>(1, 0) + 2 * M.at<double>(1, 1) + M.at<double>(1, 3), 1e-9);
    }
    // Switching the coordinates off has to reach each viewer, the top one included.
    pm()->enableUCS(false, true);
    for (QCustomMdiSubWindow *w : windows())
        EXPECT_FALSE(qobject_cast<MVCViewer2d *>(w->widget())->isUCSEnabled());
}

TEST_F(MainWindowTest, ProjectPageShowsTheMachineFigures)
{
    const QString ktp = copy(fixtures().registered);
    ModalAnswers answers;
    ASSERT_TRUE(window->openKtpProject(ktp, true));
    auto *page = qobject_cast<ProjectInfoPage *>(window->getDock(DockProjectInfo));
    ASSERT_NE(page, nullptr);
    // The short interval makes a refresh fall within the 50 ms wait that follows.
    page->getRefreshSource()->start(1);
    QTest::qWait(50);
    // Compared with what Qt reports here, as the figure depends on the machine. For memory and
    // disk only the unit can be checked.
    EXPECT_EQ(page->fieldText("threads"), QString::number(QThread::idealThreadCount()));
    EXPECT_TRUE(page->fieldText("freeMemory").endsWith(" MB"));
    EXPECT_TRUE(page->fieldText("freeDisk").endsWith(" GB"));
    EXPECT_EQ(page->fieldText("scanKind"), "Rectlinear");
    EXPECT_EQ(page->fieldText("reflection"), "Yes");
    // Closed within the test, because the page has to empty and disable itself while the window is
    // still there.
    ASSERT_TRUE(pm()->closeProject());
    EXPECT_TRUE(page->fieldText("projectName").isEmpty());
    EXPECT_FALSE(page->widget()->isEnabled());
}

TEST_F(MainWindowTest, ProjectPageRenamesTheProjectAndOpensItAgain)
{
    const QString ktp = copy(fixtures().registered);
    ModalAnswers answers;
    ASSERT_TRUE(window->openKtpProject(ktp, true));
    auto *page = qobject_cast<ProjectInfoPage *>(window->getDock(DockProjectInfo));
    ASSERT_NE(page, nullptr);
    QLineEdit *name = page->getNameEdit();
    // Blanks at the ends do not count: "  room " is the current name again and "   " is no name,
    // so neither can be a rename.
    for (const char *typed : {"  room ", "   "}) {
        name->clear();
        // Typed as key events, since QLineEdit emits textEdited only for input by the user and not
        // for setText().
        QTest::keyClicks(name, typed);
        EXPECT_FALSE(page->getRenameButton()->isEnabled()) << typed;
    }
    name->clear();
    QTest::keyClicks(name, " hall ");
    ASSERT_TRUE(page->getRenameButton()->isEnabled());
    page->getRenameButton()->click();
    ASSERT_TRUE(pm()->getKtpHandler());
    // The typed " hall " loses its blanks, so the file is hall.ktp in the same folder.
    const QString renamed = QFileInfo(ktp).absolutePath() + "/hall.ktp";
    EXPECT_EQ(pm()->getKtpHandler()->getFilePath(), renamed);
    EXPECT_FALSE(QFileInfo::exists(ktp));
    EXPECT_EQ(page->fieldText("projectName"), "hall");
    EXPECT_FALSE(page->getRenameButton()->isEnabled());
    // The project was opened again under its new name, and its three standard views came back with
    // it.
    EXPECT_EQ(windows().size(), 3);
}

TEST_F(MainWindowTest, ViewModeChangesDoNotEchoThroughTheModeActions)
{
    QAction *tabbed = window->getMenuAction("tabbedView");
    QAction *sub = window->getMenuAction("subWindowView");
    int toggles = 0;
    // toggled is emitted for each change of the check mark, also one made by code. A count of 0
    // although the marks have changed shows that the signals are held back during the update.
    QObject::connect(tabbed, &QAction::toggled, [&] { ++toggles; });
    QObject::connect(sub, &QAction::toggled, [&] { ++toggles; });
    window->onViewModeChanged(1);
    EXPECT_TRUE(tabbed->isChecked());
    EXPECT_FALSE(sub->isChecked());
    // The text names the mode that a click would switch to, so it reads "Tiled View" while the
    // tabs are shown.
    EXPECT_EQ(window->getMenuAction("viewModeToggle")->text(), "Tiled View");
    window->onViewModeChanged(0);
    EXPECT_TRUE(sub->isChecked());
    EXPECT_EQ(toggles, 0);
}

TEST_F(MainWindowTest, DrawingToolsNeedAnActiveLayoutWindow)
{
    // Sets a known start, because the controller is shared and an earlier test may have left
    // another tool.
    pm()->getController()->setTool(MVCControllerBase::SelectTool, nullptr);
    window->getToolAction(ElementType::Section)->trigger();
    // No project is open and so there is no layout window: the Section tool must not be taken.
    EXPECT_EQ(pm()->getController()->getCurrentToolType(), MVCControllerBase::SelectTool);
}

TEST_F(MainWindowTest, CadConnectionTurnsTheMultiViewOffOnce)
{
    std::shared_ptr<ConfigFileHandler> config = ConfigFileHandler::getInstance();
    config->setBool("Sketch_PointMultiView", true);
    ModalAnswers answers;
    QAction *cad = window->getCadConnectAction();
    // trigger() does nothing on a disabled action, so it is enabled first.
    cad->setEnabled(true);
    cad->trigger();
    EXPECT_FALSE(config->getBool("Sketch_PointMultiView", true));
    EXPECT_EQ(answers.texts.size(), 1);
    cad->trigger();
    // Still one message: the option is already off at the second click, so there is nothing to
    // tell.
    EXPECT_EQ(answers.texts.size(), 1);
}

// One choice in the file dialog. make gets the running test so that it can use its helpers, opened
// is the expected result, and an empty message means that no box may appear.
struct OpenDialogCase
{
    const char *name;
    // Makes the file to choose in the folder; its path.
    std::function<QString(MainWindowTest &test, const QString &folder)> make;
    bool opened;
    const char *message;
};

// copy() is protected in the base class. It is made public here because the lambdas in the case
// list are not members.
class OpenDialog : public MainWindowTest, public ::testing::WithParamInterface<OpenDialogCase>
{
public:
    using MainWindowTest::copy;
};

TEST_P(OpenDialog, OpensProjectsAndRefusesWhatItCannotOpen)
{
    const QString file = GetParam().make(*this, dir.path());
    // The dialog starts in this test's own folder: the fixture's folder, where
    // it would start after the fixture was made, holds a project of the same
    // name, which the dialog took once instead of the path typed.
    ConfigFileHandler::getInstance()->setQString("KTPPath", dir.path());
    // The file dialog is answered with the file; message boxes with OK.
    QTimer chooser;
    // The dialog exists only while onOpenProjectFile() runs, so the timer looks for it at each
    // tick and does nothing until it is there.
    QObject::connect(&chooser, &QTimer::timeout, [&] {
        if (auto *dialog = qobject_cast<QFileDialog *>(QApplication::activeModalWidget())) {
            // The whole path typed as the user would: selecting it instead
            // depends on the dialog's folder listing having caught up.
            if (auto *name = dialog->findChild<QLineEdit *>(QStringLiteral("fileNameEdit")))
                name->setText(file);
            else
                dialog->selectFile(file);
            // Queued, so accept() runs after this handler has returned and not in the middle of
            // it.
            QMetaObject::invokeMethod(dialog, "accept", Qt::QueuedConnection);
        }
    });
    chooser.start(10);
    ModalAnswers answers({"OK"});
    EXPECT_EQ(window->onOpenProjectFile(), GetParam().opened);
    const QString message = QString::fromUtf8(GetParam().message);
    if (message.isEmpty()) {
        EXPECT_TRUE(answers.texts.isEmpty()) << answers.texts.join("|").toStdString();
    } else {
        EXPECT_TRUE(anyContains(answers.texts, message)) << answers.texts.join("|").toStdString();
    }
    // The folder of a chosen project is where the dialog starts next time,
    // also when the project could not be opened.
    if (file.endsWith(".ktp")) {
        EXPECT_EQ(ConfigFileHandler::getInstance()->getQString("KTPPath", ""),
                  QFileInfo(file).path());
    }
}

INSTANTIATE_TEST_SUITE_P(
    Choices, OpenDialog,
    ::testing::Values(OpenDialogCase{"project",
                                     [](MainWindowTest &t, const QString &) {
                                         // The cast holds because these cases are used by the
                                         // OpenDialog tests alone, which pass themselves.
                                         return static_cast<OpenDialog &>(t).copy(
                                             fixtures().registered);
                                     },
                                     true, ""},
                      OpenDialogCase{"unreadableProject",
                                     [](MainWindowTest &, const QString &folder) {
                                         const QString path = folder + "/broken.ktp";
                                         writeAll(path, "not a project");
                                         return path;
                                     },
                                     false, "could not be read or is not available"},
                      OpenDialogCase{"layoutInCapitalsWithoutProject",
                                     [](MainWindowTest &, const QString &folder) {
                                         const QString path = folder + "/plan.ZYB";
                                         // A readable layout with its extension in capitals: it is
                                         // recognised as a layout and refused only because no
                                         // project is open that it belongs to.
                                         ZybFileHandler::createZybFile(path, false, false);
                                         return path;
                                     },
                                     false, "not part of the current project"}),
    [](const auto &info) { return std::string(info.param.name); });

struct TitleCase
{
    const char *name;
    double revision;
    const char *ending;
};

class WindowTitle : public MainWindowTest, public ::testing::WithParamInterface<TitleCase>
{
};

TEST_P(WindowTitle, CarriesVersionRevisionAndBeta)
{
    auto *app = MireveldApplication::instance();
    if (!app)
        GTEST_SKIP() << "needs the product's application object";
    app->version = 3.0;
    app->revision = GetParam().revision;
    window->updateWindowTitle();
    // Only the ending is compared, so the test does not depend on what stands before the version.
    EXPECT_TRUE(window->windowTitle().endsWith(GetParam().ending))
        << window->windowTitle().toStdString();
}

// An odd revision is marked as a beta: 4 gives " 3.0 R 4", while 5 gives " 3.0 R 5 Beta".
INSTANTIATE_TEST_SUITE_P(Revisions, WindowTitle,
                         ::testing::Values(TitleCase{"even", 4, " 3.0 R 4"},
                                           TitleCase{"odd", 5, " 3.0 R 5 Beta"}),
                         [](const auto &info) { return std::string(info.param.name); });

TEST_F(MainWindowTest, HandbookAddressNamesTheApplication)
{
    const QString url = MainWindowMireveld::handbookUrl("de");
    // The language code and the application's name are both part of the query. Only the ending is
    // checked, so the place of the page may change.
    EXPECT_TRUE(url.endsWith("handbook.php?lang=de&app=" + QCoreApplication::applicationName()))
        << url.toStdString();
}

TEST_F(MainWindowTest, ALanguageWithoutTranslationIsNamedBeforeTheRestartQuestion)
{
    struct Choice
    {
        int action;
        bool told;
    };
    // Entry 5 of the language list has no translation, so the note is expected before the
    // question. Entry 3 goes straight to the question. The numbers are places in the list, so its
    // order matters here.
    for (const Choice &c : {Choice{5, true}, Choice{3, false}}) {
        QStringList texts;
        {
            // OK closes the note, Abort declines the restart.
            ModalAnswers answers({"OK", "Abort"});
            window->getLanguageActions().at(c.action)->trigger();
            // Copied out, because the answers end with this block.
            texts = answers.texts;
        }
        EXPECT_EQ(anyContains(texts, "stay in English"), c.told) << texts.join("|").toStdString();
        EXPECT_TRUE(anyContains(texts, "restart")) << texts.join("|").toStdString();
    }
}

TEST_F(MainWindowTest, LanguageFromCodeStoresItWithoutAsking)
{
    // No ModalAnswers exists here: a call from code must not ask anything, as nothing would answer
    // it.
    window->onSetLanguage(14);
    EXPECT_EQ(ConfigFileHandler::getInstance()->getQString("Language", ""), "tr");
    int checked = 0;
    // Counting the check marks shows that the former language lost its mark when entry 14 got one.
    for (QAction *a : window->getLanguageActions())
        checked += a->isChecked() ? 1 : 0;
    EXPECT_EQ(checked, 1);
    EXPECT_TRUE(window->getLanguageActions().at(14)->isChecked());
}

TEST_F(MainWindowTest, RecentListKeepsEachProjectOnceNewestFirst)
{
    const QString a = copy(fixtures().registered);
    std::shared_ptr<ConfigFileHandler> config = ConfigFileHandler::getInstance();
    // Eight entries go in, with the project itself in seventh place. Seven come out: the project
    // moves to the front, x1 to x6 keep their order and the long last entry drops out.
    config->setQStringList("RecentOpenedKTP",
                           {"x1", "x2", "x3", "x4", "x5", "x6", a, QString(60, QChar('p'))});
    ModalAnswers answers;
    ASSERT_TRUE(window->openKtpProject(a, true));
    const QStringList list = config->getQStringList("RecentOpenedKTP", {});
    EXPECT_EQ(list, QStringList({a, "x1", "x2", "x3", "x4", "x5", "x6"}));
    // The menu follows the stored list, with one action for each entry.
    ASSERT_EQ(window->getRecentActions().size(), 7);

    // The menu entry opens its project again.
    ASSERT_TRUE(pm()->closeProject());
    window->getRecentActions().first()->trigger();
    ASSERT_TRUE(pm()->getKtpHandler());
    EXPECT_EQ(pm()->getKtpHandler()->getFilePath(), a);
}

TEST_F(MainWindowTest, StandardViewActionsOpenTheLayoutOfTheirDirection)
{
    const QString ktp = copy(fixtures().registered);
    ModalAnswers answers;
    ASSERT_TRUE(window->openKtpProject(ktp, true));
    // Hides the rendered views, so the window found afterwards can only come from the action.
    window->getMenuAction("closeAllViews")->trigger();
    ASSERT_TRUE(window->getMdiArea()->subWindowList().isEmpty());
    window->getMenuAction("standardLeft")->trigger();
    const QList<QMdiSubWindow *> shown = window->getMdiArea()->subWindowList();
    ASSERT_EQ(shown.size(), 1);
    EXPECT_EQ(shown.first()->widget()->objectName(), "StandardView left");
}

TEST_F(MainWindowTest, ActionsHaveStandardKeysThatWorkAndAStoredKeyWins)
{
    struct Expected
    {
        const char *action;
        QKeySequence::StandardKey key;
    };
    for (const Expected &e :
         {Expected{"openProject", QKeySequence::Open},
          Expected{"importScanProject", QKeySequence::New}, Expected{"save", QKeySequence::Save},
          Expected{"handbook", QKeySequence::HelpContents}, Expected{"quit", QKeySequence::Quit}}) {
        QAction *action = window->getMenuAction(e.action);
        ASSERT_NE(action, nullptr) << e.action;
        // The expected key is made from the same standard key, so the check follows the binding of
        // the platform it runs on.
        EXPECT_EQ(action->shortcut(), QKeySequence(e.key)) << e.action;
        EXPECT_TRUE(QShortCutManager::instance()->getRegisteredActions().contains(action))
            << e.action << " is listed in the shortcut page";
        EXPECT_FALSE(action->icon().isNull()) << e.action << " has its image";
    }
    // The drawing tools used to show only their names.
    const QList<QAction *> tools = window->getToolActionGroup()->actions();
    ASSERT_FALSE(tools.isEmpty());
    for (QAction *tool : tools)
        EXPECT_FALSE(tool->icon().isNull()) << tool->text().toStdString() << " has its image";

    // The key reaches the action in the running window.
    QAction *open = window->getMenuAction("openProject");
    // Cuts the action off from the window's slots, so the key press below does not open the file
    // dialog and block. The spy is connected afterwards and still gets the signal.
    QObject::disconnect(open, nullptr, window.get(), nullptr);
    QSignalSpy triggered(open, &QAction::triggered);
    window->show();
    window->activateWindow();
    // Shortcuts are matched only in an active window, so the key must not be sent before.
    ASSERT_TRUE(QTest::qWaitForWindowActive(window.get()));
    QTest::keyClick(window.get(), Qt::Key_O, Qt::ControlModifier);
    EXPECT_EQ(triggered.count(), 1);

    // A key chosen in the settings replaces the default in the next window.
    const QKeySequence chosen(Qt::CTRL + Qt::SHIFT + Qt::Key_O);
    EXPECT_TRUE(QShortCutManager::instance()->setShortCut("openProject", chosen));
    // The action of the window that is already open takes the new key at once.
    EXPECT_EQ(open->shortcut(), chosen);
    // A second window, built after the key was stored, has to find it by itself.
    MainWindowMireveld next;
    EXPECT_EQ(next.getMenuAction("openProject")->shortcut(), chosen);
}

TEST_F(MainWindowTest, GpsImportIsReachableFromTheFileMenuWithAProject)
{
    QAction *gps = window->getMenuAction("importGps");
    ASSERT_NE(gps, nullptr);
    EXPECT_FALSE(gps->isEnabled()) << "no project open";
    {
        // Ends with the block, so these answers cannot click a button in the dialog that is opened
        // below.
        ModalAnswers answers;
        ASSERT_TRUE(window->openKtpProject(copy(fixtures().registered), true));
    }
    ASSERT_TRUE(gps->isEnabled());
    QString shown;
    // Set before trigger(), which does not return while the dialog is open. The timer fires in the
    // dialog's own event loop, notes its class and closes it.
    QTimer::singleShot(0, [&shown] {
        QWidget *dialog = QApplication::activeModalWidget();
        shown = dialog ? QString(dialog->metaObject()->className()) : QString();
        if (dialog)
            dialog->close();
    });
    gps->trigger();
    EXPECT_EQ(shown, "GPSImportDlg");
}

TEST_F(MainWindowTest, BugReportActionNeedsTheToolBesideTheProgram)
{
    // Holds with and without the tool: the path is empty exactly when no executable BugReport lies
    // in the application's folder.
    EXPECT_EQ(MainWindowMireveld::bugReportProgram().isEmpty(),
              !QFileInfo(QCoreApplication::applicationDirPath() + "/BugReport").isExecutable());
}

} // namespace

int main(int argc, char **argv)
{
    vyxtest::isolateEnvironment();
    ::testing::InitGoogleTest(&argc, argv);
    // The product's own application class is needed here, as the window title test asks for its
    // instance and skips its cases without one.
    MireveldApplication application(argc, argv, 0);
    return RUN_ALL_TESTS();
}
