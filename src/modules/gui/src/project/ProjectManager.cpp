/*
 * Runs the open project for the desktop: creates its model, ties views and windows to it, passes
 * element events to the CAD plug-ins, saves layouts and stops tasks. Model signals arrive through
 * connectModel, tool and selection signals through setController. Closing has a fixed order: tasks
 * stop, layouts and registration are written, the model's signals are cut, views close, and then
 * the elements, the project file and the model go. Several steps run the event loop, so a window
 * or model looked up before one may be gone after it.
 */
#include "project/ProjectManager.h"
#include "BaseProcessTask.h"
#include "project/TaskRegistry.h"

#include "CImgCacheFactory.h"
#include "ElementStore.h"
#include "OpenProject.h"
#include "PyramideImageCache.h"
#include "RegistrationTask.h"
#include "VYXx.h"
#include "elements/ElementBaseSection.h"
#include "elements/ElementFactory.h"
#include "elements/ElementRegisterScan.h"
#include "elements/ElementRegistration.h"
#include "elements/Elements.h"
#include "exchange/PlugInExport4CAD.h"
#include "exchange/PlugInExport4Flexi.h"
#include "exchange/PlugInExport4Sema.h"
#include "foundation/ConfigFileHandler.h"
#include "foundation/cputimer.h"
#include "foundation/ktdefsHelper.h"
#include "mvc/MVCBase.h"
#include "mvc/QCustomMdiArea.h"
#include "mvc/StandInViews.h"
#include "project/IndexSaveReport.h"
#include "projectfiles/KtpFileHandler.h"
#include "projectfiles/ZybFileHandler.h"
#include "widgets/EventLoopWait.h"
#include "widgets/StandardMessages.h"

#include <QAction>
#include <QActionGroup>
#include <QApplication>
#include <QDebug>
#include <QElapsedTimer>
#include <QFileInfo>
#include <QPointer>
#include <QScopeGuard>
#include <QTimer>

#include <malloc.h>
#include <mutex>
#include <utility>

namespace {

// A bit of a scan's registration status, tested with a mask because other bits may be set beside
// it: 0x81 passes, 0x01 does not.
constexpr int kVirtualScan = 0x80;

} // namespace

std::shared_ptr<ProjectManager> ProjectManager::getInstance()
{
    // The first call builds the instance; a second thread calling meanwhile waits in call_once
    // until it has been built and moved to its thread.
    static std::once_flag once;
    static std::shared_ptr<ProjectManager> instance;
    std::call_once(once, [] {
        instance.reset(new ProjectManager);
        // Whichever thread asked first, the hub lives on the GUI thread.
        if (QCoreApplication *app = QCoreApplication::instance())
            instance->moveToThread(app->thread());
    });
    return instance;
}

ProjectManager::ProjectManager() : session_(new ProjectSession(this, this))
{}

// The session goes with its parent, and the model and controller with it.
ProjectManager::~ProjectManager() = default;

void ProjectManager::setController(MVCControllerBase *value)
{
    session_->setController(value);
    // The unique connection lets the same controller be set again without its signals arriving
    // twice.
    if (value)
        connect(value, &MVCControllerBase::toolChanged, this, &ProjectManager::onToolChanged,
                Qt::UniqueConnection);
    if (value)
        connect(value, &MVCControllerBase::selectedChange, this,
                &ProjectManager::onSelectionChanged, Qt::UniqueConnection);
}

void ProjectManager::connectModel(bool on)
{
    // Works on the session's current model, so it is called after a model is set and, to
    // disconnect, before that model is taken away.
    if (!model())
        return;
    if (on) {
        // A direct connection runs the handler on the emitting thread before the model goes on.
        // These connections are not unique: turning them on twice without turning them off between
        // would run each handler twice per signal.
        connect(model(), &MVCModelBase::elementCreatedSignal, this,
                &ProjectManager::onElementCreated, Qt::DirectConnection);
        connect(model(), &MVCModelBase::elementChangedSignal, this,
                &ProjectManager::onElementChanged, Qt::DirectConnection);
        connect(model(), &MVCModelBase::elementRemovedSignal, this,
                &ProjectManager::onElementRemoved, Qt::DirectConnection);
    } else {
        disconnect(model(), &MVCModelBase::elementCreatedSignal, this,
                   &ProjectManager::onElementCreated);
        disconnect(model(), &MVCModelBase::elementChangedSignal, this,
                   &ProjectManager::onElementChanged);
        disconnect(model(), &MVCModelBase::elementRemovedSignal, this,
                   &ProjectManager::onElementRemoved);
    }
}

MVCModelBase *ProjectManager::requestNewModel()
{
    if (model())
        qDebug() << "Model requested .... but there is already one ?";
    session_->setModel(new MVCModelBase(this));
    connectModel(true);
    if (controller()) {
        controller()->setModel(model());
        controller()->setTool(MVCControllerBase::NoTool, nullptr);
    }
    // closeProject takes the model from the views registered on it, so these docks are given the
    // new one here. A dock that does not exist is passed over.
    for (int id : {DockHistory, DockJobEditor, DockJobList, DockImporter})
        if (MVCViewBase *view = views_.dockView(id)) {
            view->setModel(model());
            model()->registerView(view);
        }
    return model();
}

void ProjectManager::registerView(MVCViewBase *view, QWidget *widget)
{
    view->setSession(session_);
    view->setController(controller());
    // Before a project is open a view gets its session and controller but no model.
    if (model()) {
        model()->registerView(view);
        view->setModel(model());
    }
    if (controller())
        controller()->registerView(view);
    // The cursor of a 2D view follows the tool; the 2D view arrives with its
    // own issue. The 3D view fits the project's grid.
    Q_UNUSED(widget)
    if (view->getViewType() == WType3dView)
        adjustGrid();
}

void ProjectManager::addView(QCustomMdiSubWindow *window)
{
    if (!window)
        return;
    if (auto *view = dynamic_cast<MVCViewBase *>(window->widget()))
        registerView(view, window->widget());
}

QCustomMdiSubWindow *ProjectManager::getView(QString zybfile)
{
    ktdefs::warnBackslashes("ProjectManager::getView", zybfile);
    // Drops the folder and the last suffix: "plans/hall.01.zyb" becomes "hall.01".
    const QString baseName = QFileInfo(zybfile).completeBaseName();
    for (QCustomMdiSubWindow *window : views_.subWindows()) {
        const int type = window->getViewType();
        // Panorama windows are found by their object name alone; the folder and suffix of the file
        // asked for play no part.
        if ((type == WType2dPano || type == WType3dPano) && window->objectName() == baseName)
            return window;
        if (window->zybHandler_) {
            const QString path = window->zybHandler_->getFilePath();
            ktdefs::warnBackslashes("ProjectManager::getView", path);
            // Compared as text, so the path must be spelled as the handler holds it; a relative
            // form of the same file does not match.
            if (path == zybfile)
                return window;
        }
    }
    return nullptr;
}

QList<QCustomMdiSubWindow *> ProjectManager::getViews(int viewType)
{
    // closeView can take a standard view's window out of the area and keep it alive; the list
    // still holds such a window.
    if (viewType == WTypeStandard)
        return standardViews;
    QList<QCustomMdiSubWindow *> found;
    for (QCustomMdiSubWindow *window : views_.subWindows())
        if (window->getViewType() == viewType)
            found << window;
    return found;
}

ProjectManager::ViewStart::ViewStart(ProjectManager *manager) : manager_(manager)
{
    // Guards may be nested: with two alive the count is 2, the inner one's end brings it to 1 and
    // releases nothing, and the outer one's end posts the waiting work.
    if (manager_)
        ++manager_->viewStarts_;
}

ProjectManager::ViewStart::~ViewStart()
{
    if (!manager_ || --manager_->viewStarts_ > 0 || manager_->afterViewStarts_.isEmpty())
        return;
    // Run from the event loop, not from here: whoever started the view goes
    // on with it first.
    const QList<std::function<void()>> pending = std::exchange(manager_->afterViewStarts_, {});
    // The posted calls run after this guard is destroyed, so they capture the manager and not the
    // guard.
    ProjectManager *manager = manager_;
    // Another view may be starting by the time a call has its turn, so it asks whenNoViewStarts
    // again and, if need be, waits in the list that was emptied above.
    for (const std::function<void()> &work : pending)
        QMetaObject::invokeMethod(
            manager, [manager, work] { manager->whenNoViewStarts(work); }, Qt::QueuedConnection);
}

void ProjectManager::whenNoViewStarts(std::function<void()> work)
{
    // With no view starting, work runs before this call returns; otherwise it runs later from the
    // event loop. Callers must cope with both.
    if (viewStarts_ == 0)
        work();
    else
        afterViewStarts_ << std::move(work);
}

MVCViewBase *ProjectManager::getSingletonView(int viewType, MVCModelBase *refresh)
{
    // Lives until the function returns, on whichever path, so work handed to whenNoViewStarts
    // during the event loop runs below waits for the view to be complete.
    const ViewStart starting(this);
    QCustomMdiArea *area = views_.area();
    if (!area)
        return nullptr;
    if (!refresh)
        refresh = model();
    // A view of this type that is already open is brought to the front and returned as it is,
    // without the refresh done for a new one.
    for (QMdiSubWindow *sub : area->subWindowList(QMdiArea::CreationOrder)) {
        auto *view = dynamic_cast<MVCViewBase *>(sub->widget());
        if (view && view->getViewType() == viewType) {
            area->showInFront(sub);
            return view;
        }
    }

    // Three types can be created here; a view of another type is returned above if one is open,
    // and otherwise the answer is null.
    if ((viewType != WTypeTransform && viewType != WTypeRegSplit && viewType != WType3dView) ||
        !views_.canCreate(viewType)) {
        qDebug() << "ProjectManager::getSingletonView"
                 << " Not supported";
        return nullptr;
    }
    auto *window = new QCustomMdiSubWindow(views_.host());
    if (viewType == WTypeTransform) {
        window->setObjectName(QStringLiteral("Transform Calculator"));
    } else if (viewType == WTypeRegSplit) {
        window->setObjectName(QStringLiteral("Registration Editor"));
        getRegistrationElement();
    } else {
        window->setObjectName(QStringLiteral("3D View"));
    }
    MVCViewBase *view = views_.makeView(viewType, window);
    auto *widget = dynamic_cast<QWidget *>(view);
    // Covers a view that was not made as well as one that is no widget. The window has not been
    // added to the area yet, so deleting it is enough.
    if (!widget) {
        delete window;
        return nullptr;
    }
    window->setWindowTitle(widget->windowTitle());
    window->setView(widget);
    area->addCustomSubWindow(window);
    // The area shows only the sub-windows it is told to show.
    window->show();
    area->setActiveSubWindow(window);
    registerView(view, widget);
    // What the event loop runs meanwhile may still take the window or the
    // project away (a task's end, a close that did not come from the user).
    const QPointer<QCustomMdiSubWindow> alive(window);
    // The window alone is not proof enough: closeAllViews takes the view out of a window and runs
    // the event loop before it deletes either. The widget pointer is compared here, not followed.
    const auto gone = [&alive, widget] { return !alive || alive->widget() != widget; };
    QCoreApplication::processEvents();
    if (gone())
        return nullptr;
    if (refresh) {
        // Asked again because the project may have been closed by the events just handled.
        if (model())
            model()->addElement(getRegistrationElement(), true);
        refresh->updateElements({});
    }
    QCoreApplication::processEvents();
    // The second event loop run can take the view away just as the first could, so the check is
    // repeated before view is used.
    if (gone())
        return nullptr;
    view->showAll();
    // What the refresh opened or activated meanwhile does not cover it.
    area->showInFront(window);
    return view;
}

bool ProjectManager::isProjectGone() const
{
    const std::shared_ptr<KtpFileHandler> ktp = getKtpHandler();
    // With no project open, or one without a path, the answer is false: there is no file that
    // could have vanished.
    return ktp && !ktp->getFilePath().isEmpty() && !QFileInfo::exists(ktp->getFilePath());
}

bool ProjectManager::closeView(QCustomMdiSubWindow *window)
{
    if (!window || !views_.area())
        return true;
    // A true set by closeProject stays true for the views it closes; otherwise the project file is
    // looked for now. The scope guard puts the former value back on each return.
    const bool closingGone = std::exchange(closingGone_, closingGone_ || isProjectGone());
    const auto restore = qScopeGuard([this, closingGone] { closingGone_ = closingGone; });
    // The visibility editor is moved out of a closing view when it lives
    // there; a window without one closes all the same.
    QWidget *editor = views_.visibilityEditor();
    auto *view = dynamic_cast<MVCViewBase *>(window->widget());
    // Held until the end of the close, because saving with remove takes this element off its root
    // while its output file is still needed to release the lock.
    std::shared_ptr<ElementProcessable> processable =
        view ? std::dynamic_pointer_cast<ElementProcessable>(view->getViewElement()) : nullptr;
    // Such a standard view just leaves the area: its window, its registration with the model and
    // its lock stay, and standardViews goes on listing it.
    const bool keep =
        window->getViewType() == WTypeStandard && processable && processable->getStatus() == 2;

    // The layout is written first: when that fails, nothing is closed and
    // the user is told which file.
    if (!keep && model() && window->zybHandler_ && !saveElements(window, false)) {
        const QString path = window->zybHandler_ ? window->zybHandler_->getFilePath() : QString();
        StandardMessages::getInstance()->showMessage(219, views_.host(), {QVariant(path)});
        return false;
    }

    window->hide();
    QCoreApplication::processEvents();
    // Done while the view still exists and is registered, ahead of the steps that take it apart.
    if (controller()) {
        controller()->resetTool();
        controller()->setTool(MVCControllerBase::SelectTool, nullptr);
    }
    if (MVCViewBase *editorDock = views_.dockView(DockJobEditor))
        editorDock->clearViewBase();
    // Qt destroys child widgets with their parent, so the editor has to leave this view before the
    // window is deleted. Without a parent it would be a window of its own, hence the hide.
    if (editor && editor->parentWidget() == window->widget()) {
        editor->setParent(nullptr);
        editor->hide();
    }

    if (keep) {
        auto viewAble = view->getViewAbleElement();
        qDebug() << "Close standard view (onyl window): "
                 << (viewAble ? ktdefs::projection2QString(viewAble->getViewProjection())
                              : QString());
        // With false the area lets go of the window without destroying it, so addCustomSubWindow
        // can take it back later.
        views_.area()->removeCustomSubWindow(window, false);
        window->setVisible(false);
    } else {
        // The view is unregistered while it is alive; otherwise the model and the controller would
        // keep a pointer to a destroyed view.
        if (view) {
            // The model the view was registered on, also when the project
            // manager's own is gone already.
            if (MVCModelBase *own = view->getModel() ? view->getModel() : model())
                own->unregisterView(view);
            if (controller())
                controller()->unregisterView(view);
        }
        // The save above left the model as it was, so that a failure could still stop the close.
        // This one also takes the layout's elements off the model.
        saveElements(window, true);
        if (window->zybHandler_) {
            const QString path = window->zybHandler_->getFilePath();
            if (!releaseLockFile(path))
                qDebug() << "File was not locked: " << path;
        }
        if (processable)
            releaseLockFile(processable->getOutputFile());
        // Taken off the list before the window is destroyed, so that the list holds no dead
        // pointer.
        standardViews.removeOne(window);
        views_.area()->removeCustomSubWindow(window, true);
    }
    QCoreApplication::processEvents();
    return true;
}

bool ProjectManager::closeView(QString zybfile)
{
    qDebug() << "***";
    qDebug() << "Close View: " << zybfile;
    qDebug() << "***";
    // A file without an open view counts as closed: getView returns null and closeView answers
    // true to that.
    return closeView(getView(zybfile));
}

bool ProjectManager::closeAllViews(bool remove)
{
    QCustomMdiArea *area = views_.area();
    if (!area)
        return true;
    const QList<QMdiSubWindow *> windows = area->subWindowList(QMdiArea::CreationOrder);
    // Keeps the area from announcing each change of the active window while the windows go one by
    // one. The former state is put back below.
    const bool blocked = area->blockSignals(true);
    bool saved = true;
    // Hidden together first, so they vanish at once and not one after another as each is saved.
    for (QMdiSubWindow *w : windows)
        w->hide();
    for (QMdiSubWindow *w : windows) {
        // closeView stands before the && so that it runs for the remaining windows even after one
        // has failed.
        if (auto *window = qobject_cast<QCustomMdiSubWindow *>(w))
            saved = closeView(window) && saved;
        QCoreApplication::processEvents();
    }
    // What is left here are standard views that closeView kept or could not save, and those that
    // were outside the area already. The loop walks a copy because it removes entries from the
    // list.
    for (QCustomMdiSubWindow *window : QList<QCustomMdiSubWindow *>(standardViews)) {
        auto *view = dynamic_cast<MVCViewBase *>(window->widget());
        if (model() && window->zybHandler_ && !saveElements(window, remove)) {
            saved = false;
            // A window whose layout could not be written stays alive with its view and its lock.
            continue;
        }
        if (view && view->getModel()) {
            view->getModel()->unregisterView(view);
            if (controller())
                controller()->unregisterView(view);
        }
        if (window->zybHandler_) {
            const QString path = window->zybHandler_->getFilePath();
            if (!releaseLockFile(path))
                qDebug() << " ZYB File was not locked: " << path;
        }
        if (view)
            if (auto p = std::dynamic_pointer_cast<ElementProcessable>(view->getViewElement()))
                releaseLockFile(p->getOutputFile());
        QWidget *hosted = window->widget();
        QCoreApplication::processEvents();
        // The view is taken out of the window and deleted on its own; the window's destructor then
        // finds no widget and does not delete it a second time.
        window->setView(nullptr);
        QCoreApplication::processEvents();
        delete hosted;
        standardViews.removeOne(window);
        delete window;
    }
    area->blockSignals(blocked);
    // The windows still in the area were hidden at the start, so they are shown again for the
    // project that stays open.
    if (!saved)
        for (QMdiSubWindow *w : area->subWindowList(QMdiArea::CreationOrder))
            w->show();
    return saved;
}

bool ProjectManager::saveRegistrationForClose()
{
    // Cleared on each attempt, so after a refused close it tells whether the index was the reason.
    keptOpenByIndex_ = false;
    // The registration lives in the scan index: a project whose index file
    // cannot be written stays open rather than lose it.
    if (model() && getVYXx() && !getVYXx()->getPath().isEmpty() && !saveRegistration()) {
        indexsave::tell(*getVYXx(), tr("The registration"), views_.host());
        keptOpenByIndex_ = true;
        return false;
    }
    // Also reached without a model, without an index or with an index that has no path: having
    // nothing to save counts as saved.
    return true;
}

bool ProjectManager::closeProject(IndexOnClose indexOnClose)
{
    keptOpenByIndex_ = false;
    // Waiting handles events, and these may start a task that was already found idle, so the
    // question is asked again until none runs. A task that does not stop in time leaves the
    // project open and untouched.
    while (isAnyTaskRunning())
        if (!stopAllTasks(true))
            return false;
    PyramideImageCache::getInstance()->clear();
    if (!getKtpHandler())
        return true;
    QCoreApplication::processEvents();
    // Stays set for the whole close, so that saveElements and closeView judge by the same answer.
    const bool closingGone = std::exchange(closingGone_, isProjectGone());
    const auto restore = qScopeGuard([this, closingGone] { closingGone_ = closingGone; });
    if (closingGone_)
        qWarning() << Q_FUNC_INFO << "the project" << getKtpHandler()->getFilePath()
                   << "is gone: nothing is written into its folders";

    // Nothing goes before the open layouts are safely on disk.
    if (model() && !saveAllElements(false)) {
        StandardMessages::getInstance()->showMessage(336, views_.host());
        return false;
    }
    // With another value the registration is not written and the close goes on.
    if (indexOnClose == IndexOnClose::Save && !saveRegistrationForClose())
        return false;
    // Cut before the views close. Otherwise an element leaving the model with its layout would
    // reach onElementRemoved, which closes views, removes virtual scans from the index and tells
    // the CAD plug-in.
    connectModel(false);
    if (controller()) {
        controller()->setTool(MVCControllerBase::NoTool, nullptr);
        controller()->setModel(nullptr);
    }
    if (!closeAllViews(false)) {
        StandardMessages::getInstance()->showMessage(336, views_.host());
        // The project stays open, so the signals cut and the controller's model taken away above
        // are put back.
        connectModel(true);
        if (controller())
            controller()->setModel(model());
        return false;
    }
    // Views still registered now, such as the docks, live on without the project and must not keep
    // a pointer to the model deleted below.
    if (model())
        for (MVCViewBase *view : model()->getViews()) {
            view->clearViewBase();
            view->setModel(nullptr);
        }
    setVYXx(nullptr);
    if (model()) {
        // Parents and children hold each other: a tree the model lets go of
        // stays alive, with every scan and layout in it, until its links
        // are undone.
        const QList<std::shared_ptr<Element>> elements = model()->getAllElements(true);
        // The list was taken first because the cleared model no longer gives these elements out;
        // it also keeps them alive while their links are undone.
        model()->clearModel(true);
        for (const std::shared_ptr<Element> &element : elements)
            element->clearLinks();
    }
    // The adjustment keeps the registration and scans it was handed until it
    // runs again; the closed project's go now.
    {
        const std::shared_ptr<RegistrationTask> adjustment = RegistrationTask::getInstance();
        adjustment->registration.reset();
        adjustment->scans.clear();
        adjustment->geodetics.clear();
    }
    setKtpHandler(nullptr);
    // Receivers find the index and the project file already gone, while the emptied model still
    // exists.
    emit projectClosed();
    // The session forgets the model before it is deleted, so model() does not hand out a dead
    // pointer in between.
    if (MVCModelBase *closed = model()) {
        closed->disconnect();
        session_->setModel(nullptr);
        delete closed;
    }
    QCoreApplication::processEvents();
    CImgCacheFactory::getInstance()->cleanUp();
    // The allocator keeps what the closed project freed for the next
    // allocation; given back to the system once the closed views, which go
    // with the next turn of the event loop, are gone too.
    QTimer::singleShot(0, qApp, [] { malloc_trim(0); });
    return true;
}

// ------------------------------------------------------ element events

ProjectManager::ExchangePlugIn ProjectManager::exchangePlugInFor(int event)
{
    // The handlers below pass 0 for a created element, 1 for a changed one and 2 for a removed
    // one.
    if (!views_.isAttached() || !cadConnected)
        return ExchangePlugIn::None;
    const std::shared_ptr<ConfigFileHandler> config = ConfigFileHandler::getInstance();
    // New elements go to one plug-in at most, and the first setting that is on wins: with Flexi
    // and Sema both on, Flexi gets them. With none of the settings stored, the defaults choose
    // CAD.
    if (event == 0) {
        if (config->getBool(QStringLiteral("ConnectCADFlexi"), false))
            return ExchangePlugIn::Flexi;
        if (config->getBool(QStringLiteral("ConnectCADMireveld"), true))
            return ExchangePlugIn::CAD;
        if (config->getBool(QStringLiteral("ConnectCADSema"), false))
            return ExchangePlugIn::Sema;
        return ExchangePlugIn::None;
    }
    // Changes reach the CAD plug-in by default, removals only when asked.
    return config->getBool(QStringLiteral("ConnectCADMireveld"), event == 1) ? ExchangePlugIn::CAD
                                                                             : ExchangePlugIn::None;
}

void ProjectManager::onElementCreated(std::shared_ptr<Element> element)
{
    if (!element)
        return;
    // Flexi and Sema hear of new elements alone; the handlers for changes and removals serve just
    // the CAD plug-in.
    const ExchangePlugIn target = exchangePlugInFor(0);
    if (target == ExchangePlugIn::CAD)
        PlugInExport4CAD::getInstance()->writeElement(element);
    else if (target == ExchangePlugIn::Flexi)
        PlugInExport4Flexi::getInstance()->writeElement(element);
    else if (target == ExchangePlugIn::Sema)
        PlugInExport4Sema::getInstance()->writeElement(element);
}

void ProjectManager::onElementChanged(std::shared_ptr<Element> element)
{
    if (!element)
        return;
    if (exchangePlugInFor(1) == ExchangePlugIn::CAD)
        PlugInExport4CAD::getInstance()->writeElement(element);
}

void ProjectManager::onElementRemoved(std::shared_ptr<Element> element)
{
    if (!element)
        return;
    if (element->isSelected() && controller())
        controller()->setTool(MVCControllerBase::SelectTool, nullptr);
    if (std::dynamic_pointer_cast<ElementViewAble>(element)) {
        // A copy is walked because removeChild changes the element's list of parents.
        for (const auto &parent : QList<std::shared_ptr<Element>>(element->getParentList())) {
            if (!parent || parent->getType() != ElementType::Root)
                continue;
            parent->removeChild(element);
            if (model())
                model()->removeElement(parent, nullptr, true);
            // The output file is the path the layout's window is looked up by; with no such window
            // open nothing happens.
            if (auto p = std::dynamic_pointer_cast<ElementProcessable>(element))
                closeView(p->getOutputFile());
        }
    }
    if (element->getType() == ElementType::Scan) {
        auto scan = std::dynamic_pointer_cast<ElementScan>(element);
        // A virtual scan leaves more behind than its element: its open view, its entry in the
        // index and its mention in the jobs are cleared here.
        if (scan && (scan->getRegStatus() & kVirtualScan)) {
            const QString path = scan->getOutputFile();
            if (isLockedFile(path))
                closeView(path);
            {
                // The inner block ends the lock on the index before the jobs are changed. A
                // missing index is logged like a removal that failed.
                LockedAccess<vyx::VYXx> index = OpenProject::getInstance()->lockVYXx();
                const bool removed = index && index->removeScan(scan->getScanID(), true);
                qDebug() << (removed ? "Virtual Scan successful removed from VYXX file"
                                     : "Virtual Scan can not be removed from VYXX file");
            }
            session_->forgetScanInJobs(scan->getScanID());
        }
    }
    if (exchangePlugInFor(2) == ExchangePlugIn::CAD)
        PlugInExport4CAD::getInstance()->removeElement(element);
}

void ProjectManager::onSelectionChanged()
{
    // The selection is read from the controller's model, which closeProject takes away before the
    // manager's own.
    if (!controller() || !controller()->getModel())
        return;
    const QList<std::shared_ptr<Element>> selected =
        controller()->getModel()->getSelectedElements();
    // The job editor and the properties follow one selected element; none or
    // several leave them empty.
    const std::shared_ptr<Element> one = selected.size() == 1 ? selected.first() : nullptr;
    for (int id : {DockJobEditor, DockPanelC})
        if (MVCViewBase *dock = views_.dockView(id))
            dock->updateElement(one);
}

void ProjectManager::onToolChanged(int mode)
{
    // sender() is null in a plain call, so the tool is passed on just for a signal of the current
    // controller; one from a controller set earlier is turned away as well.
    if (!controller() || sender() != controller()) {
        qDebug() << "Only Project Controler is allowed to call this function";
        return;
    }
    emit toolSelected(mode);
}

// --------------------------------------------------------------- saving

bool ProjectManager::saveAllElements(bool remove)
{
    TicTocHelper timing(QStringLiteral("Save all elements in Open ZYB files"));
    bool saved = true;
    // A layout that cannot be written does not stop the others from being saved, but it makes the
    // result false.
    for (QCustomMdiSubWindow *window : views_.subWindows())
        saved = saveElements(window, remove) && saved;
    return saved;
}

bool ProjectManager::saveElements(QCustomMdiSubWindow *mdi, bool remove)
{
    // A missing model gives the same answer as a failed write, so callers that would tell the user
    // about it check for a model first.
    if (!model()) {
        qWarning() << Q_FUNC_INFO << "no model() available";
        return false;
    }
    // A window without a layout file has nothing to write and counts as saved.
    if (!mdi || !mdi->zybHandler_)
        return true;
    auto *view = dynamic_cast<MVCViewBase *>(mdi->widget());
    const std::shared_ptr<Element> viewElement = view ? view->getViewElement() : nullptr;
    ZybFileHandler &zyb = *mdi->zybHandler_;
    zyb.elements.clear();
    if (viewElement)
        zyb.elements = viewElement->getChildren(ElementType::Abstract, true);
    // Elements that name another layout as theirs stay out of this file. The loop runs backwards
    // because removeAt moves later entries down: going forwards, removing b from a, b, c would
    // skip c.
    for (int i = zyb.elements.size() - 1; i >= 0; --i)
        if (zyb.elements[i]->getViewAbleParent() != viewElement)
            zyb.elements.removeAt(i);
    // A view without annotations stands for a layout whose last one was removed.
    if (viewElement && zyb.elements.isEmpty())
        zyb.removeAllElements();
    qDebug() << "Save ZybHandler: " << zyb.getFilePath();
    // A folder that went with the project is not made again for it.
    if (closingGone_ && !QFileInfo::exists(QFileInfo(zyb.getFilePath()).absolutePath()))
        qWarning() << Q_FUNC_INFO << "not written, its folder is gone:" << zyb.getFilePath();
    else if (!zyb.saveXMLFile(QString(), false)) {
        // The elements stay in the model: they are the only copy now.
        qWarning() << Q_FUNC_INFO << "cannot write" << zyb.getFilePath();
        return false;
    }
    // Also reached when the layout's folder is gone and nothing was written, so that such a
    // project can still close. A return added before the model is enabled again would leave it
    // disabled.
    model()->setEnabled(false);
    if (remove) {
        for (const auto &e : QList<std::shared_ptr<Element>>(zyb.elements)) {
            auto section = std::dynamic_pointer_cast<ElementBaseSection>(e);
            // Standard-view sections stay in the model after their layout closes, where
            // findStandardView can still find them.
            if (!section || !section->isStandardView())
                model()->removeElement(e, nullptr, true);
        }
        if (viewElement) {
            // This is a copy, so unlinking a root does not disturb the walk, and viewElement keeps
            // the layout alive after its last root has let go of it.
            const QList<std::shared_ptr<Element>> parents = viewElement->getParentList();
            for (int i = parents.size() - 1; i >= 0; --i)
                if (parents[i]->getType() == ElementType::Root) {
                    parents[i]->removeChild(viewElement);
                    model()->removeElement(parents[i], nullptr, true);
                }
        }
    }
    model()->setEnabled(true);
    return true;
}

// ---------------------------------------------------------------- tasks

bool ProjectManager::isAnyTaskRunning()
{
    for (const TaskRegistry::Entry &entry : TaskRegistry::everyTask())
        if (entry.task()->isRunning())
            return true;
    // True for this moment only: a task may start right after it was looked at.
    return false;
}

bool ProjectManager::stopAllTasks(bool wait, int timeoutMs)
{
    const QList<TaskRegistry::Entry> table = TaskRegistry::everyTask();
    // Just leaves the request with the tasks; true does not mean that they have stopped.
    if (!wait) {
        for (const TaskRegistry::Entry &entry : table)
            entry.task()->setTryStop(true);
        return true;
    }
    QElapsedTimer clock;
    // One clock serves the whole table, so timeoutMs limits the sum of the waits: of 5000 ms, a
    // first task that takes 3000 leaves 2000 for the rest.
    clock.start();
    for (const TaskRegistry::Entry &entry : table) {
        const std::shared_ptr<BaseProcessTask> task = entry.task();
        while (task->isRunning()) {
            const qint64 left = timeoutMs - clock.elapsed();
            // Past this check left is zero or more, which the conversion to unsigned below needs:
            // a negative value would become an enormous wait.
            if (left < 0) {
                qWarning() << Q_FUNC_INFO << entry.name << "did not stop within" << timeoutMs
                           << "ms";
                StandardMessages::getInstance()->showMessage(204);
                // The tasks before this one have been waited for; those after it have not been
                // asked to stop by this call.
                return false;
            }
            // Repeated on each turn so that a task started again during the wait is asked as well.
            task->setTryStop(true);
            // The GUI goes on handling its events until the thread ends or
            // the time is up; events may start the task again, so it is
            // looked at anew.
            waitHandlingEvents([task, left] { task->wait((unsigned long)(left) + 1); });
        }
    }
    return true;
}
