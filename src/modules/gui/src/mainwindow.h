#pragma once

#include <QMainWindow>
#include <QMap>

class QAction;
class QActionGroup;
class QCustomMdiArea;
class QMenu;
class QVisibilityEditor;

// Keys of the main window's dock map; slots reach a dock only through them.
enum DockId : int
{
    DockPanelA = 0,
    DockPanelB = 1,
    DockJobList = 2,
    DockPanelC = 3,
    DockJobEditor = 4,
    DockHistory = 5,
    DockProjectInfo = 6,
    DockImporter = 7
};

// The frame of the desktop application: the MDI area of the views, the docks
// under their keys, the visibility editor and the drawing-tool actions.
class MainWindow : public QMainWindow
{
    Q_OBJECT

public:
    explicit MainWindow(QWidget *parent = nullptr);
    ~MainWindow() override;

    virtual QCustomMdiArea *getMdiArea();
    virtual QVisibilityEditor *getVisibilityEditor();
    virtual QActionGroup *getToolActionGroup();

    QWidget *getDock(int id) const { return dockMap.value(id); }
    void toggleDock(int id);

    // Asks to restart for settings that take effect only then; the Restart
    // button leaves the application with exit code 11.
    static bool askRestart();
    static constexpr int kRestartExitCode = 11;

protected:
    QMap<int, QWidget *> dockMap;
    QCustomMdiArea *mdiArea = nullptr;
    QVisibilityEditor *visibilityEditor = nullptr;
    QActionGroup *toolActionGroup = nullptr;
    QList<QAction *> recentActions_;
    QMenu *recentMenu_ = nullptr;
};

// The main window of this product: its actions and the project slots.
class MainWindowMireveld : public MainWindow
{
    Q_OBJECT

public:
    explicit MainWindowMireveld(QWidget *parent = nullptr);
    ~MainWindowMireveld() override;

    // The action that lets created, changed and removed elements reach the
    // CAD exchange plug-ins.
    QAction *getCadConnectAction() const { return cadConnectAction; }
    QAction *getSelectAction() const { return selectAction; }
    // The drawing-tool action of an element type id, or null.
    QAction *getToolAction(int tool) const { return toolActions.value(tool); }

public slots:
    void onKtpClosed();

private:
    QAction *cadConnectAction = nullptr;
    QAction *selectAction = nullptr;
    QMap<int, QAction *> toolActions;
    QList<QWidget *> projectWidgets;
};
