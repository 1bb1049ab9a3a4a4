/*
 * Builds the main window's frame and its tool actions. The base constructor creates the MDI area,
 * the visibility editor, the exclusive action group and the docks; the derived constructor then
 * relies on them, filling the group and connecting the MDI area's close signal to the project
 * manager. Docks and tool actions are kept in maps under integer ids, which is how other code
 * reaches them.
 */
#include "mainwindow.h"

#include "ProjectManager.h"
#include "QCustomMdiArea.h"
#include "StandInViews.h"

#include <QAbstractButton>
#include <QAction>
#include <QActionGroup>
#include <QApplication>
#include <QMenu>
#include <QMenuBar>
#include <QMessageBox>
#include <QPushButton>
#include <QToolBar>

MainWindow::MainWindow(QWidget *parent) : QMainWindow(parent)
{
    mdiArea = new QCustomMdiArea(this);
    setCentralWidget(mdiArea);
    visibilityEditor = new QVisibilityEditor(this);
    // A child widget is shown along with its parent unless it was hidden explicitly beforehand.
    visibilityEditor->hide();
    toolActionGroup = new QActionGroup(this);
    toolActionGroup->setExclusive(true);

    // Registers a dock under its id, so DockJobList (2) becomes "dock2". QMainWindow::saveState()
    // and restoreState() recognise docks by object name, so changing an id also breaks the match
    // with saved layouts. DockPanelB gets no dock here.
    auto dock = [this](int id, QDockWidget *widget, Qt::DockWidgetArea area) {
        widget->setObjectName(QStringLiteral("dock%1").arg(id));
        addDockWidget(area, widget);
        dockMap.insert(id, widget);
    };
    dock(DockPanelA, new QDockWidget(tr("Layers"), this), Qt::LeftDockWidgetArea);
    dock(DockJobList, new MVCJobList(this), Qt::BottomDockWidgetArea);
    dock(DockPanelC, new QDockWidget(tr("Properties"), this), Qt::RightDockWidgetArea);
    dock(DockJobEditor, new MVCJobEditorDock(this), Qt::RightDockWidgetArea);
    dock(DockHistory, new MVCHistoryViewDock(this), Qt::LeftDockWidgetArea);
    dock(DockProjectInfo, new QDockWidget(tr("Project"), this), Qt::LeftDockWidgetArea);
    dock(DockImporter, new MVCImportView(this), Qt::BottomDockWidgetArea);
}

MainWindow::~MainWindow() = default;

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

// An id without a dock yields null from the map and is ignored.
void MainWindow::toggleDock(int id)
{
    if (QWidget *w = dockMap.value(id))
        w->setVisible(!w->isVisible());
}

bool MainWindow::askRestart()
{
    QMessageBox box(
        QMessageBox::Question, tr("Question"),
        tr("Please restart %1 to apply the settings.").arg(QCoreApplication::applicationName()),
        QMessageBox::Abort, QApplication::activeWindow(),
        Qt::Dialog | Qt::MSWindowsFixedSizeDialogHint);
    QAbstractButton *restart = box.addButton(tr("Restart"), QMessageBox::ActionRole);
    box.exec();
    if (box.clickedButton() != restart)
        return false;
    // exit() only tells the event loop to leave; control still returns to the caller, which learns
    // from true that the application is ending.
    QCoreApplication::exit(kRestartExitCode);
    return true;
}

MainWindowMireveld::MainWindowMireveld(QWidget *parent) : MainWindow(parent)
{
    QToolBar *tools = addToolBar(tr("Tools"));
    tools->setObjectName(QStringLiteral("toolBar"));
    selectAction = tools->addAction(tr("Select"));
    selectAction->setCheckable(true);
    selectAction->setData(MVCControllerBase::SelectTool);
    toolActionGroup->addAction(selectAction);
    // The element types that have a drawing tool of their own.
    static const int kTools[] = {1005, 1006, 1007, 1008, 1009, 1012, 1013, 1015, 1019, 1020,
                                 1021, 1024, 1025, 1026, 1028, 1029, 1030, 1031, 1032, 1033,
                                 1035, 1038, 1040, 1043, 1044, 1045, 1046, 1047, 1048, 1049};
    // These actions join the exclusive group, so checking one unchecks Select or any other tool,
    // but they are not put on the toolbar. The id is both the action's data and its map key.
    for (int tool : kTools) {
        QAction *action = new QAction(QStringLiteral("Tool %1").arg(tool), this);
        action->setCheckable(true);
        action->setData(tool);
        toolActionGroup->addAction(action);
        toolActions.insert(tool, action);
    }
    cadConnectAction = tools->addAction(tr("CAD connection"));
    // Left out of the tool group, so it toggles without changing the current tool.
    cadConnectAction->setCheckable(true);
    projectWidgets << tools;

    recentMenu_ = menuBar()->addMenu(tr("Recent projects"));
    connect(mdiArea, &QCustomMdiArea::mdiClosed, this,
            [](QCustomMdiSubWindow *window) { ProjectManager::getInstance()->closeView(window); });
}

MainWindowMireveld::~MainWindowMireveld() = default;

// Disables the widgets only; the actions keep their checked state.
void MainWindowMireveld::onKtpClosed()
{
    // The project's own widgets rest until the next project opens.
    for (QWidget *w : qAsConst(projectWidgets))
        w->setEnabled(false);
}
