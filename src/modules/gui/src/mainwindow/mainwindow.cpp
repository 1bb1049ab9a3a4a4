/*
 * Builds the application's main window in two layers. The base class makes the sub-window area,
 * the docks and the exclusive tool group; the derived class adds menus, tool bars and the wiring
 * to a project manager. Most menu entries share a slot that notes which action fired, waits
 * through whenNoViewStarts until the manager allows the work, and then finds the branch whose name
 * maps to that action. Drawing tools skip that wait and go straight to the current controller.
 * attachProject must run before project-bound commands do anything, and detachProject undoes it
 * before the window's parts are destroyed. Quitting runs through one chain of questions, task
 * stops and a project close, and a refused step leaves the window open.
 */
#include "mainwindow/mainwindow.h"

#include "ConstellationTask.h"
#include "dialogs/AnnotationExportDlg.h"
#include "dialogs/AnnotationImportDlg.h"
#include "dialogs/DuplicateDlg.h"
#include "dialogs/GPSImportDlg.h"
#include "dialogs/ProjectInfoPage.h"
#include "dialogs/TransformCalculator.h"
#include "import/MVCImportView.h"
#include "jobs/ElementPropertiesDock.h"
#include "jobs/MVCJobEditorDock.h"
#include "jobs/MVCJobList.h"
#include "mvc/MVCBase.h"
#include "mvc/QCustomMdiArea.h"
#include "project/IndexSaveReport.h"
#include "project/ProjectManager.h"
#include "qt3d/MVCViewer3D.h"
#include "views/MVCHistoryViewDock.h"
#include "views/MVCRegistrationView.h"
#include "views/QVisibilityEditor.h"
#include "widgets/QShortCutManager.h"
#include "widgets/StandardMessages.h"
// The element model declares the element pointer's meta type already.
#define VYX_ELEMENT_PTR_METATYPE
#include "StatisticsHandler.h"
#include "VYXx.h"
#include "dialogs/StyleSheetEditor.h"
#include "foundation/ConfigFileHandler.h"
#include "foundation/MireveldApplication.h"
#include "projectfiles/KtpFileHandler.h"
#include "projectfiles/ZybFileHandler.h"
#include "widgets/DebugDock.h"

#include <QAbstractButton>
#include <QAction>
#include <QActionGroup>
#include <QApplication>
#include <QCloseEvent>
#include <QDebug>
#include <QDockWidget>
#include <QEvent>
#include <QFile>
#include <QIcon>
#include <QMenu>
#include <QMenuBar>
#include <QMessageBox>
#include <QPointer>
#include <QPushButton>
#include <QSurfaceFormat>
#include <QTimer>
#include <QToolBar>
#include <QWindow>

namespace {

// Compared with edition() to decide whether the registration tool bar starts visible. The four
// tools on that bar are created whatever the edition is.
constexpr int kVelmoraEdition = 2;

// The drawing tools in the order the dispatch tests them, with their element
// type ids. Contour (1030) sits in the group but is not dispatched.
struct ToolRow
{
    // Source text for translation. The table is filled before any translator is installed, so the
    // text is only marked here and goes through tr() when the actions are made. The marked context
    // has to stay the class name that tr() looks under.
    const char *name;
    // One value with three uses: the action's data, its key in toolActions and the argument given
    // to setTool.
    int type;
    // The image, packed as tools/<image>.png.
    const char *image;
};
// A row is all a tool needs: the constructor makes its button, in this order on the bar, and
// onExtAction dispatches it. Types must be unique, because toolActions is keyed by them and a
// second row with the same type would replace the first one's action.
const ToolRow kToolRows[] = {
    {QT_TRANSLATE_NOOP("MainWindowMireveld", "Select"), ElementType::Select, "select"},
    {QT_TRANSLATE_NOOP("MainWindowMireveld", "Section"), ElementType::Section, "section"},
    {QT_TRANSLATE_NOOP("MainWindowMireveld", "Scan"), ElementType::Scan, "scan"},
    {QT_TRANSLATE_NOOP("MainWindowMireveld", "Mesh"), ElementType::Mesh, "mesh"},
    {QT_TRANSLATE_NOOP("MainWindowMireveld", "Volume"), ElementType::Volume, "volume"},
    {QT_TRANSLATE_NOOP("MainWindowMireveld", "Height point"), ElementType::HeightPoint,
     "heightPoint"},
    {QT_TRANSLATE_NOOP("MainWindowMireveld", "Distance"), ElementType::Dist, "distance"},
    {QT_TRANSLATE_NOOP("MainWindowMireveld", "Area"), ElementType::Area, "area"},
    {QT_TRANSLATE_NOOP("MainWindowMireveld", "Angle"), ElementType::Angle, "angle"},
    {QT_TRANSLATE_NOOP("MainWindowMireveld", "Text"), ElementType::Text, "text"},
    {QT_TRANSLATE_NOOP("MainWindowMireveld", "Merger"), ElementType::Merger, "merger"},
    {QT_TRANSLATE_NOOP("MainWindowMireveld", "Web export"), ElementType::WebExport, "webExport"},
    {QT_TRANSLATE_NOOP("MainWindowMireveld", "Transform"), ElementType::Transform, "transform"},
    {QT_TRANSLATE_NOOP("MainWindowMireveld", "Cylindrical section"),
     ElementType::CylindricalSection, "cylindricalSection"},
    {QT_TRANSLATE_NOOP("MainWindowMireveld", "Poly section"), ElementType::PolySection,
     "polySection"},
    {QT_TRANSLATE_NOOP("MainWindowMireveld", "Curve section"), ElementType::CurveSection,
     "curveSection"},
    {QT_TRANSLATE_NOOP("MainWindowMireveld", "Cloud export"), ElementType::CloudExport,
     "cloudExport"},
    {QT_TRANSLATE_NOOP("MainWindowMireveld", "Photo match"), ElementType::PhotoMatch, "photoMatch"},
    {QT_TRANSLATE_NOOP("MainWindowMireveld", "Sphere"), ElementType::SphereFeature, "sphere"},
    {QT_TRANSLATE_NOOP("MainWindowMireveld", "Target"), ElementType::TargetFeature, "target"},
    {QT_TRANSLATE_NOOP("MainWindowMireveld", "Correspondence"), ElementType::Correspondence,
     "correspondence"},
    {QT_TRANSLATE_NOOP("MainWindowMireveld", "Plane"), ElementType::PlaneFeature, "plane"},
    {QT_TRANSLATE_NOOP("MainWindowMireveld", "Brush"), ElementType::Brush, "brush"},
    {QT_TRANSLATE_NOOP("MainWindowMireveld", "Auto vectorizer"), ElementType::AutoVectorizer,
     "autoVectorizer"},
    {QT_TRANSLATE_NOOP("MainWindowMireveld", "Vectorizer line"), ElementType::VecLine,
     "vectorLine"},
    {QT_TRANSLATE_NOOP("MainWindowMireveld", "Vectorizer curve"), ElementType::VecCurve,
     "vectorCurve"},
    {QT_TRANSLATE_NOOP("MainWindowMireveld", "Insert point"), ElementType::VecInsertPoint,
     "insertPoint"},
    {QT_TRANSLATE_NOOP("MainWindowMireveld", "Intersect lines"), ElementType::IntersectLines,
     "intersectLines"},
    {QT_TRANSLATE_NOOP("MainWindowMireveld", "Merge lines"), ElementType::MergeLines, "mergeLines"},
    {QT_TRANSLATE_NOOP("MainWindowMireveld", "Force angle"), ElementType::ForceAngle, "forceAngle"},
    {QT_TRANSLATE_NOOP("MainWindowMireveld", "Profiler"), ElementType::ProfileLines, "profiler"},
};
// Tools of the Velmora edition's set.
const int kVelmoraTools[] = {ElementType::SphereFeature, ElementType::TargetFeature,
                             ElementType::Correspondence, ElementType::PlaneFeature};

// A drawing tool's image; none when the theme had no image for it.
QIcon toolImage(const char *image)
{
    // "select" becomes ":/img/tools/select.png". The file is tested because a QIcon made from a
    // missing path is not null; with a null icon a tool button falls back to showing its text.
    const QString path = QStringLiteral(":/img/tools/%1.png").arg(QLatin1String(image));
    return QFile::exists(path) ? QIcon(path) : QIcon();
}

// Gives 0 when there is no application object of this type. As 0 differs from kVelmoraEdition, the
// registration bar then starts hidden.
int edition()
{
    const MireveldApplication *app = MireveldApplication::instance();
    return app ? app->edition : 0;
}

// Gives null both for an id without a dock and for a dock of another type, so callers need one
// test for both cases.
template <class T> T *dockAs(const QMap<int, QWidget *> &map, int id)
{
    return qobject_cast<T *>(map.value(id));
}

// The Layers dock holds the window's visibility editor. A 2D view borrows
// the editor as a pop-up and lets go of it without a parent; the dock takes
// it back once the view has done with it.
class LayersDock : public QDockWidget
{
public:
    // The size limits are copied now, while the editor still has its own: a pop-up later
    // overwrites them and takeBack needs the first values. The editor must not be null.
    LayersDock(const QString &title, QWidget *editor, QWidget *parent)
        : QDockWidget(title, parent), editor(editor), minimum(editor->minimumSize()),
          maximum(editor->maximumSize())
    {
        setWidget(editor);
        editor->installEventFilter(this);
    }

protected:
    bool eventFilter(QObject *watched, QEvent *event) override
    {
        // Qt sends ParentChange after the new parent is in place, so a missing parent here means
        // the borrower has let go. Taking the editor back is queued because the reparenting that
        // raised the event is still under way.
        if (watched == editor && event->type() == QEvent::ParentChange && editor &&
            !editor->parent())
            QMetaObject::invokeMethod(
                this, [this] { takeBack(); }, Qt::QueuedConnection);
        return QDockWidget::eventFilter(watched, event);
    }

private:
    void takeBack()
    {
        // Checked again because the call was queued: meanwhile the editor may have been destroyed,
        // or another view may have borrowed it, and taking it then would pull it out of that view.
        if (!editor || editor->parent())
            return;
        // The pop-up fixed its size to its rows; in the dock it fills the
        // dock again.
        editor->setMinimumSize(minimum);
        editor->setMaximumSize(maximum);
        // This reparents the editor and so raises ParentChange once more, but the editor now has a
        // parent and the filter lets the event pass.
        setWidget(editor);
        // Qt hides a widget when its parent changes, so without this call the dock would come back
        // empty. If the dock itself is hidden, the editor appears together with it.
        editor->show();
    }

    // A guarded pointer, since a borrowed editor is not the dock's child and can be destroyed
    // while the dock lives on.
    QPointer<QWidget> editor;
    const QSize minimum;
    const QSize maximum;
};

// A window the user maximised in the sub-window view: laying the windows out
// afresh would restore it.
bool anyMaximised(const QMdiArea *area)
{
    // In tabbed mode Qt itself keeps the active window maximised, which says nothing about the
    // user's wish, so that mode counts as having none.
    if (area->viewMode() != QMdiArea::SubWindowView)
        return false;
    for (QMdiSubWindow *sub : area->subWindowList())
        if (sub->isVisible() && sub->isMaximized())
            return true;
    return false;
}

} // namespace

// Makes the parts that the derived constructor relies on: it reads dockMap, adds to
// toolActionGroup and connects to mdiArea. The visibility editor has to exist before the Layers
// dock, which takes it over and reads its size limits.
MainWindow::MainWindow(QWidget *parent) : QMainWindow(parent)
{
    mdiArea = new QCustomMdiArea(this);
    setCentralWidget(mdiArea);
    // The docks are built with the window, before the program attaches it to
    // its project manager: they work on the program's one session.
    ProjectSession *const session = &ProjectManager::getInstance()->session();
    visibilityEditor = new QVisibilityEditor(session, this);
    toolActionGroup = new QActionGroup(this);
    // Checking one tool makes Qt uncheck the previous one, so the tool bars show a single active
    // tool.
    toolActionGroup->setExclusive(true);

    // Names, places and records a dock in one step. QMainWindow recognises docks by object name
    // when a window state is saved or restored, so the name is built from the id: id 3 gives
    // "dock3". Changing an id would detach the dock from a stored state.
    auto dock = [this](int id, QDockWidget *widget, Qt::DockWidgetArea area) {
        widget->setObjectName(QStringLiteral("dock%1").arg(id));
        addDockWidget(area, widget);
        dockMap.insert(id, widget);
    };
    dock(DockPanelA, new LayersDock(tr("Layers"), visibilityEditor, this), Qt::LeftDockWidgetArea);
    dock(DockJobList, new MVCJobList(this), Qt::BottomDockWidgetArea);
    dock(DockPanelC, new ElementPropertiesDock(session, this), Qt::RightDockWidgetArea);
    dock(DockJobEditor, new MVCJobEditorDock(this), Qt::RightDockWidgetArea);
    dock(DockHistory, new MVCHistoryViewDock(this), Qt::LeftDockWidgetArea);
    dock(DockProjectInfo, new ProjectInfoPage(session, this), Qt::LeftDockWidgetArea);
    dock(DockImporter, new MVCImportView(session, this), Qt::BottomDockWidgetArea);
    // Docks start hidden; the project and the menu show them.
    for (QWidget *w : qAsConst(dockMap))
        w->hide();
}

// The style sheet editor is created without a parent, so Qt's ownership does not cover it and it
// is deleted by hand. If it was never opened the pointer is null and nothing happens.
MainWindow::~MainWindow()
{
    delete styleSheetEditor;
}

QCustomMdiArea *MainWindow::getMdiArea()
{
    return mdiArea;
}

QVisibilityEditor *MainWindow::getVisibilityEditor()
{
    return visibilityEditor;
}

QActionGroup *MainWindow::getToolActionGroup()
{
    return toolActionGroup;
}

void MainWindow::toggleDock(int id)
{
    // An id without a dock gives null and is ignored. isVisible reports what is really on screen,
    // so a docked widget inside a hidden window counts as hidden and is asked to show.
    if (QWidget *w = dockMap.value(id))
        w->setVisible(!w->isVisible());
}

// True only if the user chose Restart. The call to exit() just ends the event loop with
// kRestartExitCode, so the caller still runs to its end first; starting the program again is left
// to whoever receives that code.
bool MainWindow::askRestart()
{
    QMessageBox box(
        QMessageBox::Question, tr("Question"),
        tr("Please restart %1 to apply the settings.").arg(QCoreApplication::applicationName()),
        QMessageBox::Abort, QApplication::activeWindow(),
        Qt::Dialog | Qt::MSWindowsFixedSizeDialogHint);
    QAbstractButton *restart = box.addButton(tr("Restart"), QMessageBox::ActionRole);
    box.exec();
    // The button pointer is compared because exec() gives no standard button value for an added
    // button. Abort, or closing the box, counts as a refusal.
    if (box.clickedButton() != restart)
        return false;
    QCoreApplication::exit(kRestartExitCode);
    return true;
}

// Both ways to the registration view, openRegistrationView and the registrationEditor menu entry,
// call this before they ask for the view itself.
void MainWindow::showImportRegistration()
{
    if (auto *importer = dockAs<MVCImportView>(dockMap, DockImporter)) {
        importer->setVisible(true);
        importer->onViewChange(2);
    }
}

void MainWindow::onOpenDebug()
{
    qDebug() << "MainWindow::onOpenDebug";
    // Made on first use and then kept, with the window as owner. It is not entered in dockMap, so
    // toggleDock cannot reach it and attachProject does not hand it to the view registry.
    if (!debugDock) {
        qDebug() << "Request Debug Stream Widget";
        debugDock = new DebugDock(this);
        addDockWidget(Qt::LeftDockWidgetArea, debugDock);
    }
    debugDock->show();
}

// Null when no manager is attached and also when the manager has no handler, so callers make one
// test for both.
std::shared_ptr<KtpFileHandler> MainWindow::openKtp() const
{
    return attached_ ? attached_->getKtpHandler() : nullptr;
}

MVCModelBase *MainWindow::openModel() const
{
    return attached_ ? attached_->getModel() : nullptr;
}

void MainWindow::saveProject()
{
    ProjectManager *pm = manager();
    if (!pm)
        return;
    // Without a project handler there is nothing to save; this is logged and not shown to the
    // user.
    if (!pm->getKtpHandler()) {
        qDebug() << "MainWindow::saveProject"
                 << "failed...";
        return;
    }
    // A layout or index that could not be written is the user's to know.
    const bool saved = pm->saveAllElements(false);
    // Run even when the layouts failed, so that one failure does not also cost the user the
    // registration changes.
    const bool registration = pm->saveRegistration();
    // Each failure is told once. If both saves fail and there is a VYXx, message 336 covers the
    // layouts and indexsave::tell the registration. If both fail without one, 336 appears here and
    // the last branch is skipped because saved is false, so the same message does not come twice.
    if (!saved)
        StandardMessages::getInstance()->showMessage(336, this);
    // A refused index save names the other program's change it kept.
    if (!registration && pm->getVYXx())
        indexsave::tell(*pm->getVYXx(), tr("The registration"), this);
    else if (!registration && saved)
        StandardMessages::getInstance()->showMessage(336, this);
    if (!saved || !registration)
        return;
    // Reached only when both saves succeeded; the sound is the sign of success given here.
    QApplication::beep();
}

// Shows the importer and leaves it shown, whereas the importView menu entry toggles the dock.
// Without a model or an importer nothing changes on screen.
void MainWindow::openAdvImporter()
{
    MVCModelBase *model = openModel();
    auto *importer = dockAs<MVCImportView>(dockMap, DockImporter);
    if (!model || !importer)
        return;
    importer->setVisible(true);
    model->updateView(importer, {});
}

// Goes further than the registrationEditor menu entry: after showing the importer and asking for
// the view it also adds the registration element to the model. It does not switch to tabbed mode
// as that entry does.
void MainWindow::openRegistrationView()
{
    ProjectManager *pm = manager();
    if (!pm)
        return;
    MVCModelBase *model = pm->getModel();
    if (!model)
        return;
    showImportRegistration();
    pm->getSingletonView(WTypeRegSplit);
    model->addElement(pm->getRegistrationElement(), true);
}

void MainWindow::openHistoryEditor()
{
    if (QWidget *history = dockMap.value(DockHistory))
        history->setVisible(true);
}

void MainWindow::openStylesheetEditor()
{
    // Created on first use with no parent, so it is a window of its own and not a child of this
    // one. The destructor deletes it.
    if (!styleSheetEditor)
        styleSheetEditor = new StyleSheetEditor(nullptr);
    styleSheetEditor->show();
}

void MainWindow::printRelativeMotions()
{
    if (MVCModelBase *model = openModel())
        ConstellationTask::printRelativeMotions(model->getElementsOfType(ElementType::Scan));
}

void MainWindow::printMainWinDebugInfo()
{
    ProjectManager *pm = manager();
    if (!pm)
        return;
    qDebug() << "*** Main Window Info ***";
    // windowHandle() is null until the native window exists, so this row can be absent from the
    // output.
    if (QWindow *native = windowHandle())
        qDebug() << "SurfaceFormat: " << native->format();
    qDebug() << "Default Format: " << QSurfaceFormat::defaultFormat();
    // Only the addresses are printed, to tell whether the objects exist and whether two reports
    // concern the same ones. A null handler prints as a null address.
    qDebug() << "KtpFileHandler: " << static_cast<const void *>(pm->getKtpHandler().get());
    qDebug() << "VYXx: " << static_cast<const void *>(pm->getVYXx().get());
    qDebug() << "";
}

void MainWindow::slotTestCrash()
{
    // Only says that it was asked: a crash on request would lose the open
    // project's unsaved layouts.
    qWarning() << "MainWindow::slotTestCrash"
               << "crash test requested; the application keeps running";
}

// ---------------------------------------------------------------- MainWindowMireveld

QAction *MainWindowMireveld::makeAction(const QString &name, const QString &text, const char *slot,
                                        bool project)
{
    // The name is the action's identity: menuAction and toolAction look it up in namedActions, and
    // the constructor uses it to find the image and to register the shortcut. Renaming an action
    // means changing all of these places together.
    auto *action = new QAction(text, this);
    action->setObjectName(name);
    // Null is passed for actions that the caller connects itself. The slot is a SLOT() string, so
    // a wrong name compiles and shows up only as a warning at run time.
    if (slot)
        connect(action, SIGNAL(triggered()), this, slot);
    // A second action under the same name would take over the entry, and the first would then
    // match no branch.
    namedActions.insert(name, action);
    // The flag marks actions that depend on an open project; those left out, such as openProject,
    // have to work without one.
    if (project)
        projectActions << action;
    return action;
}

MainWindowMireveld::MainWindowMireveld(QWidget *parent) : MainWindow(parent)
{
    // The slot chosen here must belong to the handler that has a branch for the name: "save" is
    // handled in menuAction, "openProject" in toolAction. An action wired to the other slot would
    // find no branch there.
    const char *menu = SLOT(onMenuAction());
    const char *tool = SLOT(onToolAction());

    QMenu *file = menuBar()->addMenu(tr("&File"));
    file->addAction(makeAction("openProject", tr("Open project file"), tool, false));
    file->addAction(makeAction("importScanProject", tr("Import scan project"),
                               SLOT(onImportScanProject()), false));
    file->addAction(
        makeAction("archiveProject", tr("Archive project"), SLOT(onArchiveProject()), true));
    // The scan import view reports the end of an import here.
    if (auto *importer = qobject_cast<MVCImportView *>(dockMap.value(DockImporter)))
        connect(importer, &MVCImportView::importDone, this, &MainWindowMireveld::onImportFinished);
    file->addAction(makeAction("closeProject", tr("Close project"), menu, true));
    file->addAction(makeAction("save", tr("Save"), menu, true));
    file->addSeparator();
    file->addAction(makeAction("importAnnotations", tr("Import annotations"), menu, true));
    file->addAction(makeAction("exportAnnotations", tr("Export annotations"), menu, true));
    file->addAction(makeAction("importGps", tr("Import GPS positions"), menu, true));
    recentMenu_ = file->addMenu(tr("Recent projects"));
    file->addSeparator();
    file->addAction(makeAction("resetSettings", tr("Reset settings"), menu, false));
    QAction *quit = file->addAction(tr("Quit"));
    // Quit takes the same way as closing the window, so the questions about registration and
    // running jobs are asked here too.
    connect(quit, &QAction::triggered, this, &MainWindowMireveld::onApplicationClose);

    QMenu *views = menuBar()->addMenu(tr("&Views"));
    views->addAction(makeAction("standardTop", tr("Standard top"), menu, true));
    views->addAction(makeAction("standardFront", tr("Standard front"), menu, true));
    views->addAction(makeAction("standardLeft", tr("Standard left"), menu, true));
    views->addAction(
        makeAction("generateStandardViews", tr("Generate standard views"), menu, true));
    views->addAction(makeAction("view3d", tr("3D view"), tool, true));
    views->addAction(makeAction("registrationEditor", tr("Registration editor"), menu, true));
    views->addAction(
        makeAction("transformCalculator", tr("Transformation calculator"), menu, true));
    views->addSeparator();
    views->addAction(makeAction("closeAllViews", tr("Close all views"), menu, true));
    // The one owner of the close key: the sub-windows' own menus give it up.
    QAction *closeView = makeAction("closeView", tr("Close view"), nullptr, true);
    connect(closeView, &QAction::triggered, this, [this] {
        if (QMdiSubWindow *current = mdiArea->currentSubWindow())
            current->close();
    });
    views->addAction(closeView);
    subWindowViewAction = makeAction("subWindowView", tr("Sub-window view"), menu, false);
    tabbedViewAction = makeAction("tabbedView", tr("Tabbed view"), menu, false);
    subWindowViewAction->setCheckable(true);
    tabbedViewAction->setCheckable(true);
    // Matches QMdiArea's default mode. The two entries are in no action group, so Qt does not keep
    // their marks exclusive by itself.
    subWindowViewAction->setChecked(true);
    views->addAction(subWindowViewAction);
    views->addAction(tabbedViewAction);

    QMenu *windows = menuBar()->addMenu(tr("&Windows"));
    windows->addAction(makeAction("panel", tr("Layers"), menu, false));
    windows->addAction(makeAction("dock3", tr("Properties"), menu, false));
    windows->addAction(makeAction("jobList", tr("Job list"), menu, true));
    windows->addAction(makeAction("jobEditor", tr("Job editor"), menu, true));
    windows->addAction(makeAction("importView", tr("Import view"), menu, true));
    windows->addAction(makeAction("projectInfo", tr("Project information"), menu, true));
    QAction *history = windows->addAction(tr("History"));
    connect(history, &QAction::triggered, this, &MainWindow::openHistoryEditor);
    QAction *debug = windows->addAction(tr("Debug output"));
    connect(debug, &QAction::triggered, this, &MainWindow::onOpenDebug);
    QAction *style = windows->addAction(tr("Style sheets"));
    connect(style, &QAction::triggered, this, &MainWindow::openStylesheetEditor);

    QMenu *language = menuBar()->addMenu(tr("&Language"));
    // Apart from the first entry, each language is written in its own script, so that users can
    // find theirs whatever language the window is in.
    static const char *const kLanguages[] = {
        QT_TRANSLATE_NOOP("MainWindowMireveld", "System language"),
        "العربية",
        "简体中文",
        "English",
        "Français",
        "Deutsch",
        "עברית",
        "Italiano",
        "日本語",
        "Polski",
        "Português",
        "Română",
        "Русский",
        "Español",
        "Türkçe",
        "Tiếng Việt"};
    for (const char *name : kLanguages) {
        // languageActions is empty only in the first pass, so "System language" is translated and
        // the rest are taken as they stand. The list keeps the table's order: an index in one is
        // the same index in the other.
        QAction *action =
            language->addAction(languageActions.isEmpty() ? tr(name) : QString::fromUtf8(name));
        action->setCheckable(true);
        connect(action, &QAction::triggered, this, [this] { onSetLanguage(); });
        languageActions << action;
    }

    QMenu *help = menuBar()->addMenu(tr("&Help"));
    bugReportAction = help->addAction(tr("Report a problem"));
    shortcutsAction = help->addAction(tr("Shortcut list"));
    handbookAction = help->addAction(tr("Handbook"));
    updateCheckAction = help->addAction(tr("Check for updates"));
    supportAction = help->addAction(tr("Remote support"));
    for (QAction *a :
         {bugReportAction, shortcutsAction, handbookAction, updateCheckAction, supportAction})
        connect(a, &QAction::triggered, this, &MainWindowMireveld::onHelp);
    // The report tool is an optional companion program; remote support has
    // no tool on this system.
    bugReportAction->setEnabled(!bugReportProgram().isEmpty());
    supportAction->setEnabled(false);

    // Tool bars: the project's own ones follow the project.
    QToolBar *main = addToolBar(tr("Project"));
    main->setObjectName(QStringLiteral("projectBar"));
    // The bars reuse the menu's action objects, so the enabled state, icon and shortcut are shared
    // and need setting only once.
    main->addAction(namedActions.value("openProject"));
    main->addAction(namedActions.value("importScanProject"));
    main->addAction(namedActions.value("save"));
    viewModeAction = makeAction("viewModeToggle", tr("Tabbed View"), tool, true);
    main->addAction(viewModeAction);

    QToolBar *views2 = addToolBar(tr("Views"));
    views2->setObjectName(QStringLiteral("viewBar"));
    views2->addAction(namedActions.value("standardTop"));
    views2->addAction(namedActions.value("standardFront"));
    views2->addAction(namedActions.value("standardLeft"));
    views2->addAction(namedActions.value("view3d"));

    QToolBar *tools = addToolBar(tr("Tools"));
    tools->setObjectName(QStringLiteral("toolBar"));
    QToolBar *velmora = addToolBar(tr("Registration tools"));
    velmora->setObjectName(QStringLiteral("velmoraBar"));
    velmora->setVisible(edition() == kVelmoraEdition);
    // Makes one checkable action per row. It joins the exclusive group and toolActions, where
    // onExtAction later finds it again by the row's type.
    for (const ToolRow &row : kToolRows) {
        auto *action = new QAction(toolImage(row.image), tr(row.name), this);
        action->setCheckable(true);
        action->setData(row.type);
        connect(action, &QAction::triggered, this, &MainWindowMireveld::onExtAction);
        toolActionGroup->addAction(action);
        toolActions.insert(row.type, action);
        // Decides the bar: SphereFeature is listed in kVelmoraTools and goes to the registration
        // bar, while Section is not and goes to the general one.
        const bool isVelmora = std::find(std::begin(kVelmoraTools), std::end(kVelmoraTools),
                                         row.type) != std::end(kVelmoraTools);
        (isVelmora ? velmora : tools)->addAction(action);
        if (isVelmora)
            velmoraActions << action;
    }
    // Found through the controller's own constant, which works only while a row has that type. It
    // is the fallback in the toolSelected handler, which therefore tests it for null.
    selectAction = toolActions.value(MVCControllerBase::SelectTool);
    // Built by hand because a row in kToolRows would also make onExtAction dispatch it. It still
    // joins the group and toolActions like the other tools.
    auto *contour = new QAction(toolImage("contour"), tr("Contour"), this);
    contour->setCheckable(true);
    contour->setData(ElementType::ContourVectorizer);
    toolActionGroup->addAction(contour);
    toolActions.insert(ElementType::ContourVectorizer, contour);
    tools->addAction(contour);

    // A click has two effects by separate signals: triggered runs the cadConnect branch of
    // toolAction, and toggled, connected in attachProject, tells the manager the new state.
    cadConnectAction = makeAction("cadConnect", tr("CAD connection"), tool, true);
    cadConnectAction->setCheckable(true);
    main->addAction(cadConnectAction);
    // Enabled and disabled with the project; no dispatch row of its own.
    QAction *print = makeAction("printMotions", tr("Print window information"), nullptr, true);
    connect(print, &QAction::triggered, this, &MainWindow::printMainWinDebugInfo);
    windows->addAction(print);

    // The project bar stays: it holds the open and import buttons.
    projectWidgets << views2 << tools << dockMap.value(DockPanelC) << velmora;

    connect(mdiArea, &QCustomMdiArea::mdiClosed, this, [this](QCustomMdiSubWindow *window) {
        // The work may run later, when the window has already been destroyed or the project
        // detached, so both are tested again at that time.
        const QPointer<QCustomMdiSubWindow> closing(window);
        whenNoViewStarts([this, closing] {
            if (closing && manager())
                manager()->closeView(closing);
        });
    });
    connect(mdiArea, &QCustomMdiArea::viewModeChanged, this,
            &MainWindowMireveld::onViewModeChanged);

    // The window's actions take the platform's standard keys and are listed
    // in the settings' shortcut page, where a key the user stored replaces
    // the default as the action registers.
    const QPair<QAction *, QString> unnamed[] = {
        {quit, QStringLiteral("quit")},
        {bugReportAction, QStringLiteral("reportProblem")},
        {shortcutsAction, QStringLiteral("shortcutList")},
        {handbookAction, QStringLiteral("handbook")},
        {updateCheckAction, QStringLiteral("checkUpdates")},
        {history, QStringLiteral("history")}};
    // These actions came straight from addAction and have no name yet. They need one before the
    // registering loop, which walks namedActions and finds each image by object name.
    for (const auto &entry : unnamed) {
        entry.first->setObjectName(entry.second);
        namedActions.insert(entry.second, entry.first);
    }
    const QPair<const char *, QKeySequence::StandardKey> standardKeys[] = {
        {"openProject", QKeySequence::Open}, {"importScanProject", QKeySequence::New},
        {"save", QKeySequence::Save},        {"closeView", QKeySequence::Close},
        {"quit", QKeySequence::Quit},        {"handbook", QKeySequence::HelpContents}};
    // Has to stay before the registering loop: run after it, these defaults would overwrite the
    // keys the user had stored. setShortcuts takes all of the platform's keys for a command, not
    // just the first.
    for (const auto &entry : standardKeys)
        if (QAction *action = namedActions.value(entry.first))
            action->setShortcuts(entry.second);
    const std::shared_ptr<QShortCutManager> shortcuts = QShortCutManager::instance();
    // Covers what is in namedActions and nothing else: drawing tools, languages, the debug output
    // and the style sheets are not entered there and so get no configurable shortcut from this
    // loop.
    for (QAction *action : qAsConst(namedActions)) {
        shortcuts->registerAction(action);
        // Each action's image, packed under its name; the view-mode switch
        // takes its own as the mode changes.
        const QString image = QStringLiteral(":/img/actions/%1.png").arg(action->objectName());
        if (action != viewModeAction && QFile::exists(image))
            action->setIcon(QIcon(image));
    }

    // Puts the new window into the same state as after the projectClosed signal. It comes late
    // because the project's actions and widgets must have been collected by then.
    onKtpClosed();
    updateRecentOpened();
}

MainWindowMireveld::~MainWindowMireveld()
{
    // Done here, while the docks and the sub-window area still exist; the base class and Qt
    // destroy them after this body, and the manager's registry holds pointers to them.
    detachProject();
}

// Connects this window with a manager: the registry gets the docks and view factories, and the
// manager's signals get handlers here. A null manager only detaches.
void MainWindowMireveld::attachProject(ProjectManager *manager)
{
    // Clears the former attachment first. Attaching twice would otherwise double the connections,
    // and one request would open two dialogs or layouts.
    detachProject();
    if (!manager)
        return;
    attached_ = manager;
    ViewRegistry &views = manager->views();
    views.attachWindow(this, getMdiArea());
    // The registry uses the same ids as dockMap, so a dock added in the base constructor is passed
    // on without a change here.
    for (auto it = dockMap.cbegin(); it != dockMap.cend(); ++it)
        views.setDock(it.key(), it.value());
    views.setVisibilityEditor(getVisibilityEditor());
    // The registry calls a factory when it needs a view of that type. This one needs the session,
    // so it keeps the manager's pointer; the registry it is stored in comes from that same
    // manager.
    views.setFactory(WTypeTransform, [manager](QWidget *parent) -> MVCViewBase * {
        return new TransformCalculator(&manager->session(), parent);
    });
    views.setFactory(WTypeRegSplit, [](QWidget *parent) -> MVCViewBase * {
        return new MVCRegistrationView(parent);
    });
    views.setFactory(WType3dView, [](QWidget *parent) -> MVCViewBase * {
        auto *viewer = new MVCViewer3D(parent);
        viewer->setActionOverlay(true);
        viewer->enablePointCloud(true);
        return viewer;
    });

    // The toggled signal reports only later changes, so the button's present state is sent once by
    // hand.
    manager->setCadConnected(cadConnectAction && cadConnectAction->isChecked());
    // Every connection made from here on is collected, because connections to lambdas cannot be
    // undone by naming a slot. One that is not added to the list would survive detachProject.
    QList<QMetaObject::Connection> &c = attachedConnections_;
    if (cadConnectAction)
        c << connect(cadConnectAction, &QAction::toggled, manager,
                     [manager](bool on) { manager->setCadConnected(on); });
    c << connect(manager, &ProjectManager::projectClosed, this, &MainWindowMireveld::onKtpClosed);
    c << connect(manager, &ProjectManager::standardViewsRequested, this,
                 [this](bool forceAllNew) { onGenerateStandardViews(forceAllNew); });
    c << connect(manager, &ProjectManager::panoramaRequested, this,
                 &MainWindowMireveld::openSinglePanoView);
    c << connect(manager, &ProjectManager::projectRequested, this,
                 [this](const QString &ktpFile, bool warn) { openKtpProject(ktpFile, warn); });
    // The answer travels back through the pointer, which needs a direct call: a queued connection
    // would write it after the sender had gone on. Senders that do not care may pass null.
    c << connect(manager, &ProjectManager::layoutRequested, this,
                 [this](const QString &zybfile, quint64 layerType, bool *opened) {
                     const bool done = openLayoutFile(zybfile, layerType);
                     if (opened)
                         *opened = done;
                 });
    // The dialog is modal, so the manager's caller waits until it closes. A nonzero result counts
    // as accepted and is returned through the pointer, as for a layout request.
    c << connect(manager, &ProjectManager::duplicateRequested, this,
                 [manager](std::shared_ptr<Element> element, bool *accepted) {
                     DuplicateDlg dialog(&manager->session(), QApplication::activeWindow());
                     dialog.setElement(element);
                     const bool done = dialog.exec() != 0;
                     if (accepted)
                         *accepted = done;
                 });
    // Brings the buttons in line with a tool chosen elsewhere. setChecked does not emit triggered,
    // so onExtAction is not called and the tool is not set a second time. A mode without an action
    // marks the select tool.
    c << connect(manager, &ProjectManager::toolSelected, this, [this](int mode) {
        if (QAction *checked = getToolActionGroup()->checkedAction())
            checked->setChecked(false);
        QAction *action = getToolAction(mode);
        if (!action)
            action = selectAction;
        if (action)
            action->setChecked(true);
    });
}

// Also used when nothing is attached: the list is then empty and attached_ null, so it does
// nothing. Connections go first, so that signals raised while the registry forgets the window no
// longer reach it.
void MainWindowMireveld::detachProject()
{
    for (const QMetaObject::Connection &connection : qAsConst(attachedConnections_))
        disconnect(connection);
    attachedConnections_.clear();
    // Another window may have attached itself to the same manager since. The registry then belongs
    // to that window and must not be cleared.
    if (attached_ && attached_->views().host() == this)
        attached_->views().forget();
    attached_ = nullptr;
}

// Hands the work to the manager, or runs it at once when there is none, so it may start after this
// call returns. The callers' lambdas hold a bare this pointer, and the guard on self keeps them
// from running once the window is gone.
void MainWindowMireveld::whenNoViewStarts(std::function<void()> work)
{
    ProjectManager *pm = manager();
    if (!pm) {
        work();
        return;
    }
    const QPointer<MainWindowMireveld> self(this);
    pm->whenNoViewStarts([self, work] {
        if (self)
            work();
    });
}

void MainWindowMireveld::onMenuAction()
{
    // sender() is valid only while the slot runs and would be lost in the postponed call, so it is
    // taken now. It is guarded because the action may be deleted before its turn comes.
    const QPointer<QObject> from(sender());
    whenNoViewStarts([this, from] { menuAction(from); });
}

// Runs the branch whose named action is the one that fired, then looks among the recent projects,
// then tiles the windows where that is allowed. With no manager it returns at once, so even the
// dock entries do nothing.
void MainWindowMireveld::menuAction(QObject *from)
{
    ProjectManager *pm = manager();
    if (!pm)
        return;
    MVCModelBase *model = pm->getModel();
    // An unknown name gives null from the map. Without the test on from, a deleted action, which
    // is null as well, would match such a name.
    auto is = [&](const char *name) { return from && from == namedActions.value(name); };
    // Tells the user with message 375 that there is no model. It is called first in its branches,
    // so a refusal leaves docks and view mode as they were.
    auto needModel = [&]() {
        if (!model)
            StandardMessages::getInstance()->showMessage(375);
        return model != nullptr;
    };
    // Set by the branches that open a view, and read at the end to skip the tiling, which would
    // push the requested view back among the others.
    bool asksForView = false;

    if (is("panel")) {
        // This entry only shows the dock; choosing it again does not hide it. DockPanelB is
        // preferred if it is present, otherwise the Layers dock from the base constructor is used.
        if (QWidget *w = dockMap.contains(DockPanelB) ? dockMap.value(DockPanelB)
                                                      : dockMap.value(DockPanelA))
            w->setVisible(true);
    } else if (is("resetSettings")) {
        // The reset comes before the question and the answer is not used: declining the restart
        // does not bring the old settings back.
        ConfigFileHandler::getInstance()->standardValues(true);
        askRestart();
    } else if (is("importAnnotations")) {
        // The exchange reads the layouts' files: they are saved first.
        pm->saveAllElements(false);
        qDebug() << "Import Annotations";
        AnnotationImportDlg dialog(&pm->session(), QApplication::activeWindow());
        dialog.onTabChange(0);
        dialog.exec();
    } else if (is("exportAnnotations")) {
        // The same rule as for the import: the exchange works on the layout files, so unsaved
        // edits must be written before the dialog reads them.
        pm->saveAllElements(false);
        qDebug() << "Export Annotations";
        AnnotationExportDlg dialog(&pm->session(), QApplication::activeWindow());
        dialog.choose();
    } else if (is("importGps")) {
        GPSImportDlg dialog(&pm->session(), QApplication::activeWindow());
        dialog.exec();
    } else if (is("jobList")) {
        toggleDock(DockJobList);
    } else if (is("jobEditor")) {
        toggleDock(DockJobEditor);
    } else if (is("importView")) {
        if (needModel()) {
            // The importer is brought up to date whether the toggle has shown or hidden it.
            toggleDock(DockImporter);
            if (auto *importer = dockAs<MVCImportView>(dockMap, DockImporter))
                model->updateView(importer, {});
        }
    } else if (is("transformCalculator")) {
        if (needModel()) {
            StatisticsHandler::getInstance()->addToQueue(
                QStringLiteral("/Statistics/System/TransformationCalculator"), QVariant());
            // Mode 1 is tabbed and 0 is sub-windows, as the tabbedView and subWindowView branches
            // show. The mode is changed before the view is asked for.
            mdiArea->switchViewMode(1);
            asksForView = true;
            pm->getSingletonView(WTypeTransform);
        }
    } else if (is("registrationEditor")) {
        if (needModel()) {
            mdiArea->switchViewMode(1);
            showImportRegistration();
            asksForView = true;
            pm->getSingletonView(WTypeRegSplit);
        }
    } else if (is("dock3")) {
        // When the dock shares its place with others as tabs, showing it is not enough; raise()
        // brings its tab to the front.
        toggleDock(DockPanelC);
        if (QWidget *w = dockMap.value(DockPanelC))
            w->raise();
    } else if (is("closeProject")) {
        onCloseProjectFile();
    } else if (is("save")) {
        saveProject();
    } else if (is("projectInfo")) {
        toggleDock(DockProjectInfo);
        if (auto *page = dockAs<ProjectInfoPage>(dockMap, DockProjectInfo))
            page->reset();
    } else if (is("standardTop")) {
        // The numbers in these three branches are the projection values that openStandardLayout
        // looks for: 1 for top, 16 for front and 4 for left.
        asksForView = true;
        openStandardLayout(1);
    } else if (is("standardFront")) {
        asksForView = true;
        openStandardLayout(16);
    } else if (is("standardLeft")) {
        asksForView = true;
        openStandardLayout(4);
    } else if (is("generateStandardViews")) {
        if (QMessageBox::question(
                this, tr("Information"),
                tr("All views will be closed before generating the standard views.<br>All section "
                   "definitions will be invalid and has to be recomputed.<br><br>Are you sure?"),
                QMessageBox::Yes | QMessageBox::No) == QMessageBox::Yes)
            onGenerateStandardViews(true);
    } else if (is("closeAllViews")) {
        // Every view goes through the project manager, so its layout is saved,
        // it leaves the model and its file lock is released.
        const bool tabbed = mdiArea->viewMode() == QMdiArea::TabbedView;
        if (tabbed)
            mdiArea->switchViewMode(0);
        // subWindowList returns a copy, so closing windows inside the loop does not disturb it.
        // Windows that are not the program's own type are unknown to the manager and are simply
        // closed.
        for (QMdiSubWindow *sub : mdiArea->subWindowList(QMdiArea::CreationOrder))
            if (auto *window = qobject_cast<QCustomMdiSubWindow *>(sub))
                pm->closeView(window);
            else
                sub->close();
        // Puts back the mode the user had, so the next view opens in tabs again.
        if (tabbed)
            mdiArea->switchViewMode(1);
    } else if (is("subWindowView")) {
        mdiArea->switchViewMode(0);
    } else if (is("tabbedView")) {
        mdiArea->switchViewMode(1);
    }

    // Recent entries have no name, so they are found by position: the third has index 2 and opens
    // the third path in the settings. The list is read afresh and may be shorter than the menu,
    // hence the size test; with two paths left, index 2 opens nothing.
    const int recent = recentActions_.indexOf(qobject_cast<QAction *>(from));
    if (from && recent >= 0) {
        const QStringList list = ConfigFileHandler::getInstance()->getQStringList(
            QStringLiteral("RecentOpenedKTP"), QStringList());
        if (recent < list.size())
            openKtpProject(list.at(recent), true);
    }
    // The windows are laid out afresh after a menu action, but never over
    // the user's own arrangement: a view asked for comes in front as it is,
    // and a maximised window stays maximised.
    if (!asksForView && !anyMaximised(mdiArea))
        mdiArea->tileSubWindows();
}

// Reads the project's layout files in turn and opens the first with the wanted projection. Looking
// for 16 among files with 1, 16 and 16 opens the second and does not read the third. If none
// matches, nothing happens.
void MainWindowMireveld::openStandardLayout(int projection)
{
    std::shared_ptr<KtpFileHandler> ktp = openKtp();
    if (!ktp)
        return;
    QStringList names, paths;
    QList<bool> standard;
    ktp->getLayoutReferences(names, paths, standard, 0, true);
    for (const QString &path : qAsConst(paths)) {
        ZybFileHandler zyb;
        // A file that cannot be read is logged and passed over, so one damaged layout does not
        // hide a matching one behind it. The handler is new for each file and carries nothing over
        // from the last.
        if (!zyb.readXMLFile(path)) {
            qDebug() << "Can not read zyb file: " << path;
            continue;
        }
        if (zyb.getProjection() == projection) {
            openLayoutFile(path, 1);
            return;
        }
    }
}

void MainWindowMireveld::onToolAction()
{
    // Taken before the work is postponed, for the same reason as in onMenuAction.
    const QPointer<QObject> from(sender());
    whenNoViewStarts([this, from] { toolAction(from); });
}

// Unlike menuAction it has no general test for a manager; only the 3D view needs one and asks for
// it in its own branch. It does not tile the windows afterwards either.
void MainWindowMireveld::toolAction(QObject *from)
{
    auto is = [&](const char *name) { return from && from == namedActions.value(name); };
    if (is("openProject")) {
        onOpenProjectFile();
    } else if (is("dock3")) {
        if (QWidget *w = dockMap.value(DockJobEditor))
            w->setVisible(true);
    } else if (is("viewModeToggle")) {
        // Tabbed goes to 0 and everything else to 1, so each click swaps the two modes.
        mdiArea->switchViewMode(mdiArea->viewMode() == QMdiArea::TabbedView ? 0 : 1);
    } else if (is("view3d")) {
        if (manager())
            manager()->getSingletonView(WType3dView);
    } else if (is("cadConnect")) {
        // Touching the CAD connection turns the Sketch_PointMultiView setting off, on switching
        // off as well as on. The message appears only if the setting was on, so repeated clicks
        // stay quiet. The connection itself is made through the toggled signal, which Qt emits
        // before triggered.
        std::shared_ptr<ConfigFileHandler> config = ConfigFileHandler::getInstance();
        if (config->getBool(QStringLiteral("Sketch_PointMultiView"), false)) {
            config->setBool(QStringLiteral("Sketch_PointMultiView"), false);
            StandardMessagesHelper shown(381, QApplication::activeWindow());
        }
    }
}

// Gives the clicked tool to the controller directly, with no postponing, which is why sender() can
// be read further down. Without a controller or a current sub-window there is nothing to draw in
// and the click has no effect on the tool.
void MainWindowMireveld::onExtAction()
{
    ProjectManager *pm = manager();
    if (!pm)
        return;
    MVCControllerBase *controller = pm->getController();
    if (!controller || !mdiArea->currentCustomSubWindow())
        return;
    // The running tool is ended before the new one is looked up, so it is gone even when no row
    // matches.
    controller->resetTool();
    QObject *from = sender();
    for (const ToolRow &row : kToolRows)
        if (from && from == toolActions.value(row.type)) {
            controller->setTool(row.type, nullptr);
            return;
        }
    qDebug() << "MainWindowMireveld::onExtAction"
             << " Unknown Action";
}

// Both Quit and the window's close button come here, and the work waits like the menu actions do.
void MainWindowMireveld::onApplicationClose()
{
    whenNoViewStarts([this] { applicationClose(); });
}

// Each step can stop the exit and leave the program running. The order matters: questions first,
// then the tasks, then the project, and only then the flag that lets the window close.
void MainWindowMireveld::applicationClose()
{
    ProjectManager *pm = manager();
    if (!pm)
        return;
    // Asked first: a user who keeps the project open keeps its jobs too.
    const int answer = registrationOnClose();
    // Nothing has been stopped or saved at this point, so cancelling has no effect at all. Any
    // other answer is kept and used only when closeProjectFile runs, after the tasks have ended.
    if (answer == QMessageBox::Cancel)
        return;
    if (ProjectManager::isAnyTaskRunning() &&
        QuestionMessage::question(
            602, this, QMessageBox::Yes | QMessageBox::No,
            {tr("Jobs are still running: closing stops them, and what they have not finished is "
                "not kept.")}) == QMessageBox::No)
        return;
    // Running work is stopped and waited for; nothing new is started on the
    // way out, so the project closes with no task reading it.
    if (auto *jobs = qobject_cast<MVCJobList *>(dockMap.value(DockJobList)))
        jobs->endQueue();
    // The job queue was ended just before, so stopping a job does not make room for the next one.
    // If the tasks could not be stopped, the project stays open.
    if (!ProjectManager::stopAllTasks(true))
        return;
    // Delivers what the stopped tasks have left in the event queue while the project still exists,
    // before it is closed.
    QCoreApplication::processEvents();
    if (!closeProjectFile(answer))
        return;
    QCoreApplication::processEvents();
    // Set only after the project has really closed. Were it set earlier, a refused step would
    // leave it on and the next click on the close button would shut the window without any
    // question.
    closing = true;
    // Quits from the event loop a moment later, so this handler and its callers return first. The
    // timer is tied to the application object and still fires if the window is gone by then.
    QTimer::singleShot(25, qApp, &QCoreApplication::quit);
}

// The first close event is refused and starts the exit chain, which may be postponed or declined,
// so the outcome cannot be awaited here. Once that chain has set closing, a further close event is
// accepted.
void MainWindowMireveld::closeEvent(QCloseEvent *event)
{
    if (closing) {
        event->accept();
        return;
    }
    event->ignore();
    onApplicationClose();
}
