/*
 * Drives the project manager through a real main window and checks what opening, saving, locking
 * and closing views do to the model, the layout files and the running tasks. The fixture attaches
 * a window to the manager, requests a model, and lets a test add layout windows backed by files in
 * a temporary folder. Stub views and a blocking clean-up element write into one log, so the order
 * of a shutdown can be read from the positions of its entries. The manager, its controller, the
 * tasks and the configuration are shared by all tests in the process, so state left in them has to
 * be undone before the next test.
 */
#include "project/ProjectManager.h"
#include "CleanTask.h"
#include "GuiTestSupport.h"
#include "OpenProject.h"
#include "TestSupport.h"
#include "elements/Element3DView.h"
#include "elements/ElementBaseSection.h"
#include "elements/ElementFactory.h"
#include "elements/ElementHeightPoint.h"
#include "elements/ElementText.h"
#include "elements/Elements.h"
#include "exchange/PlugInExport4Flexi.h"
#include "exchange/PlugInExport4Sema.h"
#include "foundation/ConfigFileHandler.h"
#include "jobs/MVCJobEditorDock.h"
#include "mainwindow/mainwindow.h"
#include "mvc/MVCBase.h"
#include "mvc/QCustomMdiArea.h"
#include "projectfiles/KtpFileHandler.h"
#include "projectfiles/ZybFileHandler.h"
#include "qt3d/MVCViewer3D.h"

#include <gtest/gtest.h>

#include <QAction>
#include <QCoreApplication>
#include <QDir>
#include <QEventLoop>
#include <QPointer>
#include <QTemporaryDir>
#include <QTimer>

#include <condition_variable>
#include <mutex>

using guitest::answerNextModal;
using guitest::press;

namespace {

// Points at the running fixture's log between open() and the end of TearDown(), and is null
// outside a test.
QStringList *gLog = nullptr;

void note(const QString &line)
{
    // A view destroyed while no test is running is dropped here instead of being written into a
    // list that no longer exists.
    if (gLog)
        *gLog << line;
}

// A 2D view as the frame sees it: a widget with the view contract that
// writes what happens to it into the test's log.
class RecordingViewWidget : public QWidget, public MVCViewBase
{
public:
    RecordingViewWidget(int type, const QString &name) : name(name)
    {
        setViewType(type);
        setWindowTitle(name);
    }
    ~RecordingViewWidget() override { note("destroyed:" + name); }
    void clearViewBase() override { note("clear:" + name); }
    void updateElement(std::shared_ptr<Element>) override {}
    void removeElement(std::shared_ptr<Element>) override {}

    QString name;
};

// An element whose clean-up runs until its task is asked to stop (or, when
// stubborn, until the test lets it go).
class BlockingElement : public Element, public ElementProcessable
{
public:
    // Runs on the task's thread. It returns true whether it was stopped or released, so a test
    // learns of the end from the log and not from the result.
    bool cleanProcessed() override
    {
        std::unique_lock<std::mutex> lock(mutex);
        // Set under the mutex before the loop begins, so once waitStarted() returns the clean-up
        // is known to be under way.
        started = true;
        changed.notify_all();
        // A plain element leaves the loop on a stop request or on release(), a stubborn one on
        // release() alone. The stop flag belongs to CleanTask and cannot signal this condition
        // variable, hence the short timed waits that look at it again every 2 ms.
        while (!released && (stubborn || !CleanTask::getInstance()->isTryStop()))
            changed.wait_for(lock, std::chrono::milliseconds(2));
        // Written before the method returns, so whoever waits for the task to finish finds the
        // entry already in the log.
        note("task ended");
        return true;
    }
    // The predicate covers a task that started before this call. There is no time limit, so the
    // task must have been started first or the test hangs.
    void waitStarted()
    {
        std::unique_lock<std::mutex> lock(mutex);
        changed.wait(lock, [this] { return started; });
    }
    // The only way to end a stubborn element; it has to come before any wait for the task, which
    // would otherwise not return.
    void release()
    {
        std::lock_guard<std::mutex> lock(mutex);
        released = true;
        changed.notify_all();
    }
    // Set it before the task starts, since the loop reads it from the task's thread.
    bool stubborn = false;

private:
    std::mutex mutex;
    std::condition_variable changed;
    // Both flags are guarded by the mutex and are not reset, so one element serves one run: in a
    // second one waitStarted() would return at once.
    bool started = false;
    bool released = false;
};

// A window that answers null for its visibility editor, so that code closing a view has to manage
// without one.
class NoEditorWindow : public MainWindowMireveld
{
public:
    QVisibilityEditor *getVisibilityEditor() override { return nullptr; }
};

class ProjectFrame : public ::testing::Test
{
protected:
    // Runs once for this suite and again for the derived PointExchange suite; the check keeps the
    // controller that the first run gave the shared manager.
    static void SetUpTestSuite()
    {
        if (!pm()->getController())
            pm()->setController(new MVCControllerBase);
    }

    void SetUp() override { open(new MainWindowMireveld); }

    // Separate from SetUp() so that a test can swap in another kind of window. The reset destroys
    // the window made before, and the model pointer is taken anew from the manager.
    void open(MainWindowMireveld *w)
    {
        gLog = &log;
        window.reset(w);
        window->attachProject(pm().get());
        model = pm()->requestNewModel();
        pm()->setKtpHandler(std::make_shared<KtpFileHandler>());
    }

    // The order matters: the project closes while its window is still attached, then the window is
    // detached and destroyed. The log pointer goes last because view destructors still write
    // through it. Closing is harmless for a test that has already closed its project.
    void TearDown() override
    {
        pm()->closeProject();
        window->detachProject();
        window.reset();
        gLog = nullptr;
    }

    static std::shared_ptr<ProjectManager> pm() { return ProjectManager::getInstance(); }

    // A layout window on a new ZYB file: the section, a text on it, a root
    // above it, all in the model; the file is locked.
    QCustomMdiSubWindow *openLayout(const QString &name, int type, int status = 0)
    {
        const QString path = dir.filePath(name + ".zyb");
        // EXPECT and not ASSERT throughout this helper, because ASSERT needs a function returning
        // void and this one returns the window.
        EXPECT_TRUE(ZybFileHandler::createZybFile(path, false, false));
        auto zyb = std::make_shared<ZybFileHandler>();
        EXPECT_TRUE(zyb->readXMLFile(path));

        auto root = std::make_shared<ElementRoot>();
        auto section = std::make_shared<ElementBaseSection>();
        section->setName(name);
        section->setStatus(status);
        section->setOutputFile(dir.filePath(name + ".out"));
        auto text = std::make_shared<ElementText>();
        text->setName(name + "-text");
        root->addChild(section);
        section->addChild(text);
        // Only the root is handed over; the section and the text below it are found in the model
        // by name afterwards, so the tree has to be complete at this point.
        model->addElement(root, true);

        // This local hides the fixture's member of the same name, which is why the parent is
        // written as this->window.
        auto *window = new QCustomMdiSubWindow(this->window.get());
        auto *view = new RecordingViewWidget(type, name);
        view->setViewElement(section);
        window->setView(view);
        window->zybHandler_ = zyb;
        pm()->views().area()->addCustomSubWindow(window);
        pm()->addView(window);
        // A path can be locked once, so two layouts opened in the same test need different names.
        EXPECT_TRUE(pm()->requestLockFile(path));
        if (type == WTypeStandard)
            pm()->getStandardViews() << window;
        return window;
    }

    // Counts what the frame's area holds, not what the manager knows: a finished standard view
    // that was closed is missing here but still listed by getViews().
    int areaWindows() { return window->getMdiArea()->subWindowList().size(); }

    QTemporaryDir dir;
    QStringList log;
    std::unique_ptr<MainWindowMireveld> window;
    // Not owned, and not cleared when the project closes: after a successful close, ask the
    // manager for its model instead of using this pointer.
    MVCModelBase *model = nullptr;
};

TEST_F(ProjectFrame, SingletonViewTwiceGivesOneWindow)
{
    // The 3D view takes its settings from the project's settings element.
    model->addElement(std::make_shared<Element3DView>(), false);
    MVCViewBase *first = pm()->getSingletonView(WType3dView);
    ASSERT_NE(first, nullptr);
    MVCViewBase *second = pm()->getSingletonView(WType3dView);
    EXPECT_EQ(first, second);
    EXPECT_EQ(areaWindows(), 1);
    auto *viewer = dynamic_cast<MVCViewer3D *>(first);
    ASSERT_NE(viewer, nullptr);
    EXPECT_NE(viewer->getActionOverlay(), nullptr);
    EXPECT_NE(viewer->getPointCloudManager(), nullptr);
    // The view came before the grid: its home view waits for the grid the
    // refresh makes and is placed once it is there (however soon the retry
    // runs on a busy machine).
    EXPECT_TRUE(vyxtest::waitFor([viewer] { return !viewer->isHomeRetryPending(); }));
    EXPECT_EQ(pm()->getViews(WType3dView).size(), 1);
    EXPECT_EQ(window->getMdiArea()->currentSubWindow()->objectName(), "3D View");
    EXPECT_TRUE(window->getMdiArea()->currentSubWindow()->isVisibleTo(window->getMdiArea()))
        << "a view the user asked for is shown, not only added";
    // The refresh brought the registration element to the new view.
    EXPECT_EQ(model->getElementsOfType(ElementType::Registration).size(), 1);
    EXPECT_TRUE(model->getViews().contains(first));

    // The layout type is not served as a singleton: the request gives null and adds no window.
    EXPECT_EQ(pm()->getSingletonView(WTypeLayout), nullptr);
    EXPECT_EQ(areaWindows(), 1);
}

// For a standard view with status 2, closing only takes the window out of the area; the window
// object, its lock and its elements stay until closeAllViews() destroys it.
TEST_F(ProjectFrame, FinishedStandardViewKeepsItsLockWhenClosed)
{
    QCustomMdiSubWindow *top = openLayout("top", WTypeStandard, 2);
    const QString path = top->zybHandler_->getFilePath();
    // A QPointer turns null when its object is destroyed, so the test can ask whether the window
    // still exists without touching freed memory.
    QPointer<QCustomMdiSubWindow> guard(top);

    EXPECT_TRUE(pm()->closeView(top));
    // An assertion, because the next line uses the window and must not run if it has been deleted.
    ASSERT_FALSE(guard.isNull());
    EXPECT_FALSE(top->isVisible());
    EXPECT_EQ(areaWindows(), 0);
    EXPECT_TRUE(pm()->isLockedFile(path));
    EXPECT_EQ(pm()->getViews(WTypeStandard), QList<QCustomMdiSubWindow *>{top});
    EXPECT_TRUE(model->containsElementName("top-text"));

    EXPECT_TRUE(pm()->closeAllViews(false));
    EXPECT_TRUE(guard.isNull());
    EXPECT_FALSE(pm()->isLockedFile(path));
    EXPECT_TRUE(pm()->getViews(WTypeStandard).isEmpty());
}

TEST_F(ProjectFrame, ClosedLayoutIsSavedUnlockedAndItsElementsGo)
{
    QCustomMdiSubWindow *layout = openLayout("plan", WTypeLayout);
    const QString path = layout->zybHandler_->getFilePath();
    QPointer<QCustomMdiSubWindow> guard(layout);

    // Closes by file path instead of by window. With status 0, unlike the finished standard view,
    // this destroys the window and gives up the lock at once.
    EXPECT_TRUE(pm()->closeView(path));
    EXPECT_TRUE(guard.isNull());
    EXPECT_FALSE(pm()->isLockedFile(path));
    EXPECT_FALSE(model->containsElementName("plan-text"));
    EXPECT_TRUE(model->getElementsOfType(ElementType::Root).isEmpty());
    // The section itself stays in the model; its text went to the file.
    EXPECT_TRUE(model->containsElementName("plan"));
    EXPECT_TRUE(readAll(path).contains("plan-text"));
    EXPECT_TRUE(log.contains("destroyed:plan"));
}

TEST_F(ProjectFrame, CloseViewWorksWithoutAVisibilityEditor)
{
    // Replaces the window SetUp() made, so the layout has to be opened after this line to belong
    // to the new one.
    open(new NoEditorWindow);
    QCustomMdiSubWindow *layout = openLayout("plain", WTypeLayout);
    QPointer<QCustomMdiSubWindow> guard(layout);
    EXPECT_TRUE(pm()->closeView(layout));
    EXPECT_TRUE(guard.isNull());
}

TEST_F(ProjectFrame, ViewsCloseWithoutAModel)
{
    QCustomMdiSubWindow *layout = openLayout("plan", WTypeLayout);
    QPointer<QCustomMdiSubWindow> guard(layout);
    pm()->setModel(nullptr);
    EXPECT_TRUE(pm()->closeView(layout));
    EXPECT_TRUE(guard.isNull());
    // Puts the model back so that TearDown() closes a complete project.
    pm()->setModel(model);
}

TEST_F(ProjectFrame, CloseProjectStopsTasksBeforeAnyViewCloses)
{
    openLayout("plan", WTypeLayout);
    auto blocking = std::make_shared<BlockingElement>();
    auto task = CleanTask::getInstance();
    task->setElement(blocking);
    task->start();
    // Without this wait the close could come before the clean-up has begun, and the order in the
    // log would prove nothing.
    blocking->waitStarted();
    ASSERT_TRUE(ProjectManager::isAnyTaskRunning());

    EXPECT_TRUE(pm()->closeProject());
    EXPECT_FALSE(ProjectManager::isAnyTaskRunning());
    ASSERT_GE(log.size(), 2);
    // indexOf() gives -1 for a missing entry, so these two checks also fail when a line was not
    // written. A passing log has "task ended" at 0 and "destroyed:plan" at 1 or later.
    EXPECT_EQ(log.indexOf("task ended"), 0) << log.join(", ").toStdString();
    EXPECT_GT(log.indexOf("destroyed:plan"), 0);
    EXPECT_EQ(pm()->getModel(), nullptr);
    EXPECT_FALSE(OpenProject::getInstance()->isOpen());
    // The task is a singleton and would otherwise still have this element set in the tests that
    // follow.
    task->setElement(nullptr);
}

TEST_F(ProjectFrame, StoppingTasksEndsAfterABoundedWaitWithAMessage)
{
    openLayout("plan", WTypeLayout);
    auto blocking = std::make_shared<BlockingElement>();
    blocking->stubborn = true;
    auto task = CleanTask::getInstance();
    task->setElement(blocking);
    task->start();
    blocking->waitStarted();

    // Set up before the call, because the message box is modal and blocks inside stopAllTasks()
    // until something presses its button.
    auto seen = answerNextModal([](QWidget *w) { press(w, "OK"); });
    EXPECT_FALSE(ProjectManager::stopAllTasks(true, 100));
    EXPECT_TRUE(seen->seen);
    EXPECT_TRUE(seen->text.contains("another process is currently running"));
    // Giving up changes nothing: the task goes on running and the layout stays open.
    EXPECT_TRUE(ProjectManager::isAnyTaskRunning());
    EXPECT_EQ(areaWindows(), 1);

    // Release first, then wait: this element ignores stop requests, so the wait alone would not
    // end.
    blocking->release();
    task->wait();
    task->setElement(nullptr);
    // With nothing running the call succeeds, and no answer to a dialog is prepared because none
    // is expected.
    EXPECT_TRUE(ProjectManager::stopAllTasks(true));
}

TEST_F(ProjectFrame, UnwritableLayoutMakesClosingFailAndKeepsTheElements)
{
    QCustomMdiSubWindow *layout = openLayout("plan", WTypeLayout);
    const QString path = layout->zybHandler_->getFilePath();
    // A folder where the file should be: no write can replace it, whoever
    // runs the test.
    ASSERT_TRUE(QFile::remove(path));
    ASSERT_TRUE(QDir().mkpath(path + "/blocked"));

    auto seen = answerNextModal([](QWidget *w) { press(w, "OK"); });
    EXPECT_FALSE(pm()->closeProject());
    EXPECT_TRUE(seen->seen);
    EXPECT_TRUE(seen->text.contains("The project could not be saved!"));
    // A failed save stops the close before anything is given up: the elements, the model, the
    // window and the lock are all still there.
    EXPECT_TRUE(model->containsElementName("plan-text"));
    EXPECT_EQ(pm()->getModel(), model);
    EXPECT_EQ(areaWindows(), 1);
    EXPECT_TRUE(pm()->isLockedFile(path));
    // Even when asked to remove the elements, saving keeps them if the file could not be written,
    // since the model then holds the only copy.
    EXPECT_FALSE(pm()->saveElements(layout, true));
    EXPECT_TRUE(model->containsElementName("plan-text"));

    // The earlier answer was used up by the first dialog, so the second one needs its own.
    auto again = answerNextModal([](QWidget *w) { press(w, "OK"); });
    EXPECT_FALSE(pm()->closeView(layout));
    EXPECT_TRUE(again->seen);
    EXPECT_TRUE(again->text.contains(path));

    // Clears the way for a real save; otherwise the close in TearDown() would fail too and raise a
    // dialog that nobody answers.
    ASSERT_TRUE(QDir(path).removeRecursively());
    EXPECT_TRUE(pm()->closeProject());
}

TEST_F(ProjectFrame, SavingWithoutRemovalKeepsEveryElement)
{
    QCustomMdiSubWindow *layout = openLayout("plan", WTypeLayout);
    auto bare = new QCustomMdiSubWindow(window.get());
    bare->setView(new RecordingViewWidget(WTypeLayout, "bare"));
    window->getMdiArea()->addCustomSubWindow(bare);
    // A window that was given neither a file handler nor a view element has nothing to write, and
    // that counts as success, not as a failed save.
    EXPECT_TRUE(pm()->saveElements(bare, true));
    EXPECT_TRUE(pm()->saveElements(layout, false));
    EXPECT_TRUE(model->containsElementName("plan-text"));
    EXPECT_EQ(model->getElementsOfType(ElementType::Root).size(), 1);
    // The file handler has received its entry although the model gave nothing up, so saving
    // without removal still fills the handler.
    EXPECT_EQ(layout->zybHandler_->elements.size(), 1);
    EXPECT_TRUE(pm()->saveAllElements(false));
}

// Locks are compared as plain text: another case or a path with ".." is a different lock, even
// where it names the same file. None of these files exists, so a lock does not need one. A second
// request for a held path and a second release are both refused.
TEST_F(ProjectFrame, LayoutLocksCompareWholePaths)
{
    EXPECT_TRUE(pm()->requestLockFile("/p/a.zyb"));
    EXPECT_FALSE(pm()->requestLockFile("/p/a.zyb"));
    EXPECT_TRUE(pm()->isLockedFile("/p/a.zyb"));
    EXPECT_FALSE(pm()->isLockedFile("/P/A.zyb"));
    EXPECT_FALSE(pm()->isLockedFile("/p/../p/a.zyb"));
    EXPECT_TRUE(pm()->requestLockFile("C:\\p\\a.zyb"));
    EXPECT_TRUE(pm()->isLockedFile("C:\\p\\a.zyb"));
    EXPECT_TRUE(pm()->releaseLockFile("C:\\p\\a.zyb"));
    EXPECT_TRUE(pm()->releaseLockFile("/p/a.zyb"));
    EXPECT_FALSE(pm()->releaseLockFile("/p/a.zyb"));
}

TEST_F(ProjectFrame, SelectionAndToolsFollowTheController)
{
    auto *editor = dynamic_cast<MVCJobEditorDock *>(window->getDock(DockJobEditor));
    ASSERT_NE(editor, nullptr);
    auto a = std::make_shared<Element>(), b = std::make_shared<Element>();
    model->addElement(a, false);
    model->addElement(b, false);
    // One selected element is shown in the editor; as soon as b is selected as well, the editor
    // shows none instead of picking one of the two.
    a->setSelected(true);
    emit pm()->getController()->selectedChange();
    EXPECT_EQ(editor->shownElement(), a);
    b->setSelected(true);
    emit pm()->getController()->selectedChange();
    EXPECT_EQ(editor->shownElement(), nullptr);

    // A tool without an action of its own (conversion jobs are not drawn).
    pm()->getController()->setTool(ElementType::Convert, nullptr);
    EXPECT_TRUE(window->getSelectAction()->isChecked());
    // This tool has an action of its own, so that one becomes checked and the select action is
    // released.
    pm()->getController()->setTool(ElementType::SphereFeature, nullptr);
    EXPECT_TRUE(window->getToolAction(ElementType::SphereFeature)->isChecked());
    EXPECT_FALSE(window->getSelectAction()->isChecked());
    // Only the controller may announce a tool.
    pm()->onToolChanged(ElementType::Dist);
    EXPECT_TRUE(window->getToolAction(ElementType::SphereFeature)->isChecked());

    // Removing a selected element returns to the select tool.
    model->removeElement(a, nullptr, true);
    EXPECT_EQ(pm()->getController()->getCurrentToolType(), 1018);
    EXPECT_TRUE(window->getSelectAction()->isChecked());
}

TEST_F(ProjectFrame, ClosingTheProjectEmptiesWhatTasksRead)
{
    auto text = std::make_shared<ElementText>();
    model->addElement(text, false);
    EXPECT_EQ(OpenProject::getInstance()->getElementsOfType(text->getType()),
              QList<std::shared_ptr<Element>>{text});
    EXPECT_TRUE(OpenProject::getInstance()->isOpen());
    // Tasks read the same store as the model, not a copy, so the close has to take it away from
    // them as well as from the window's docks and the controller.
    EXPECT_EQ(OpenProject::getInstance()->getElementStore(), model->getElementStore());
    auto *history = dynamic_cast<MVCViewBase *>(window->getDock(DockHistory));
    EXPECT_EQ(history->getModel(), model);
    EXPECT_TRUE(pm()->closeProject());
    EXPECT_EQ(history->getModel(), nullptr);
    EXPECT_FALSE(OpenProject::getInstance()->getElementStore());
    EXPECT_EQ(pm()->getController()->getModel(), nullptr);
    EXPECT_EQ(pm()->getController()->getCurrentToolType(), 1000);
    // Without a project, closing again only stops tasks.
    EXPECT_TRUE(pm()->closeProject());
}

// One combination of connection settings with the result expected from it. The settings stand in
// order of precedence, and at most one of the two result flags is true.
struct ExchangeCase
{
    const char *name;
    bool flexi, cad, sema;
    // Which measuring program's file the created point reaches, if any.
    bool toFlexi, toSema;
};

class PointExchange : public ProjectFrame, public ::testing::WithParamInterface<ExchangeCase>
{
protected:
    // The configuration outlives the test, so fixed values are written back, not the ones found
    // before; without this the last case's settings would leak into later tests.
    void TearDown() override
    {
        auto config = ConfigFileHandler::getInstance();
        config->setBool("ConnectCADFlexi", false);
        config->setBool("ConnectCADMireveld", true);
        config->setBool("ConnectCADSema", false);
        ProjectFrame::TearDown();
    }
};

TEST_P(PointExchange, CreatedPointGoesToTheFirstConnectedProgramOnly)
{
    const ExchangeCase &c = GetParam();
    auto config = ConfigFileHandler::getInstance();
    config->setBool("ConnectCADFlexi", c.flexi);
    config->setBool("ConnectCADMireveld", c.cad);
    config->setBool("ConnectCADSema", c.sema);
    // Switched on in each case, also where no program is connected, so that the three settings
    // alone decide where the point goes.
    window->getCadConnectAction()->setChecked(true);
    const QString flexiFile = PlugInExport4Flexi::getInstance()->getFilePath();
    const QString semaFile = PlugInExport4Sema::getInstance()->getFilePath();
    // Files left by an earlier case would pass for a fresh export, so both are deleted before the
    // point is created.
    QFile::remove(flexiFile);
    QFile::remove(semaFile);

    std::shared_ptr<Element> scan = ElementFactory::getInstance()->createElement(ElementType::Scan);
    auto point = std::dynamic_pointer_cast<ElementHeightPoint>(
        ElementFactory::getInstance()->createElement(ElementType::HeightPoint));
    point->setPoint3d((cv::Mat_<double>(4, 1) << 1, 2, 3, 1));
    scan->addChild(point);
    // A change is never passed on, whatever the settings.
    pm()->onElementChanged(point);
    pm()->onElementCreated(point);
    // The exports run in the background. Waiting for both plug-ins means that an absent file was
    // not written, rather than not written yet.
    PlugInExport4Flexi::getInstance()->wait();
    PlugInExport4Sema::getInstance()->wait();

    EXPECT_EQ(QFile::exists(flexiFile), c.toFlexi);
    EXPECT_EQ(QFile::exists(semaFile), c.toSema);
}

// In flexiFirst all three settings are on and only the first file appears. In cadBeforeSema the
// CAD connection takes the point ahead of the third program, so neither file is written; semaAlone
// shows that the third program is reached once the other two are off.
INSTANTIATE_TEST_SUITE_P(
    Settings, PointExchange,
    ::testing::Values(ExchangeCase{"flexiFirst", true, true, true, true, false},
                      ExchangeCase{"cadBeforeSema", false, true, true, false, false},
                      ExchangeCase{"semaAlone", false, false, true, false, true},
                      ExchangeCase{"noneConnected", false, false, false, false, false}),
    vyxtest::CaseName());

TEST(RestartQuestion, RestartButtonLeavesWithCode11AndAbortDoesNothing)
{
    auto seen = answerNextModal([](QWidget *w) { press(w, "Abort"); });
    EXPECT_FALSE(MainWindow::askRestart());
    EXPECT_EQ(seen->title, "Question");
    EXPECT_EQ(seen->text, QString("Please restart %1 to apply the settings.")
                              .arg(QCoreApplication::applicationName()));

    // A start value other than 11, so that the final check can only pass with the code returned by
    // the loop.
    int code = -1;
    auto restart = answerNextModal([](QWidget *w) { press(w, "Restart"); });
    QEventLoop loop;
    // The question is asked from inside the running loop, because an exit request has no effect on
    // a loop that has not started. The timer fires in the loop's first turn, the button is
    // pressed, and exec() returns the exit code 11.
    QTimer::singleShot(0, [&] { EXPECT_TRUE(MainWindow::askRestart()); });
    code = loop.exec();
    EXPECT_TRUE(restart->seen);
    EXPECT_EQ(code, 11);
}

} // namespace
