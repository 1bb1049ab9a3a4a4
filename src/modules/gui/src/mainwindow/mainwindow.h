#pragma once

#include "project/ViewRegistry.h"

#include <QMainWindow>
#include <QMap>

#include <functional>
#include <memory>

class ProjectManager;

class DebugDock;
class ElementBaseSection;
class ElementScan;
class KtpFileHandler;
class MVCModelBase;
class QAction;
class QActionGroup;
class QCustomMdiArea;
class QCustomMdiSubWindow;
class QMenu;
class QVisibilityEditor;
class StyleSheetEditor;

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

public slots:
    void onOpenDebug();
    void saveProject();
    void openAdvImporter();
    void openRegistrationView();
    void openHistoryEditor();
    void openStylesheetEditor();
    void printRelativeMotions();
    void printMainWinDebugInfo();
    void slotTestCrash();

    // The project manager this window was attached to; null before.
    ProjectManager *manager() const { return attached_; }

protected:
    // The open project's file and model, null without one.
    std::shared_ptr<KtpFileHandler> openKtp() const;
    MVCModelBase *openModel() const;

    ProjectManager *attached_ = nullptr;
    // Shows the import view on its registration page.
    void showImportRegistration();

    QMap<int, QWidget *> dockMap;
    DebugDock *debugDock = nullptr;
    StyleSheetEditor *styleSheetEditor = nullptr;
    QCustomMdiArea *mdiArea = nullptr;
    QVisibilityEditor *visibilityEditor = nullptr;
    QActionGroup *toolActionGroup = nullptr;
    QList<QAction *> recentActions_;
    QMenu *recentMenu_ = nullptr;
};

// The main window of this product: its actions and the project slots. The
// slots live in files by concern: mainwindow.cpp (construction and action
// dispatch), MainWindowProject.cpp (opening and closing projects),
// MainWindowLayouts.cpp (layouts and standard views), MainWindowHelp.cpp
// (help, language, units and title), MainWindowPanorama.cpp (panorama
// windows).
class MainWindowMireveld : public MainWindow
{
    Q_OBJECT

public:
    explicit MainWindowMireveld(QWidget *parent = nullptr);
    ~MainWindowMireveld() override;

    // Hands the project manager this window's area, docks and view kinds and
    // answers what it and the views ask of the window; detachProject undoes
    // it (also when the window goes).
    void attachProject(ProjectManager *manager);
    void detachProject();

    // The action that lets created, changed and removed elements reach the
    // CAD exchange plug-ins.
    QAction *getCadConnectAction() const { return cadConnectAction; }
    QAction *getSelectAction() const { return selectAction; }
    // The drawing-tool action of an element type id, or null.
    QAction *getToolAction(int tool) const { return toolActions.value(tool); }
    // The actions and widgets that need an open project, for the frame and
    // its tests.
    QList<QAction *> getProjectActions() const { return projectActions; }
    QList<QAction *> getRecentActions() const { return recentActions_; }
    QAction *getMenuAction(const QString &name) const { return namedActions.value(name); }
    // The project is closed on the way out and the program's loop is told
    // to end.
    bool isClosing() const { return closing; }
    QList<QAction *> getLanguageActions() const { return languageActions; }

    // The three standard layout jobs (top, front, left) of the open project,
    // not yet in the model.
    QList<std::shared_ptr<ElementBaseSection>> getStandardJobs();
    // The program that sends bug reports, beside the application.
    static QString bugReportProgram();
    // The online handbook's address for a language code.
    static QString handbookUrl(const QString &language);

    // A panorama viewer in a sub-window: the widget (a view of WType 16 for
    // planar scans, 8 otherwise) and how it opens its scan. The program's own
    // viewers are made unless another maker is set; an empty one restores them.
    struct PanoViewer
    {
        QWidget *widget = nullptr;
        std::function<bool(std::shared_ptr<ElementScan>)> openScan;
    };
    using PanoViewerMaker = std::function<PanoViewer(bool planar, QCustomMdiSubWindow *window)>;
    static void setPanoViewerMaker(PanoViewerMaker maker);

public slots:
    // Projects.
    bool openKtpProject(QString fpath, bool warn = true);
    bool onOpenProjectFile();
    bool onCloseProjectFile();
    void onKtpOpened();
    void onKtpClosed();
    void updateRecentOpened();

    // Layouts and standard views.
    bool openLayoutFile(QString zybfile, uint64_t layerType = 1);
    bool importZYBLayout(std::shared_ptr<ElementBaseSection> base, QCustomMdiSubWindow *mdi,
                         uint64_t layer = 1);
    QCustomMdiSubWindow *raiseViewFile(QString zybfile);
    bool onGenerateStandardViews(bool forceAllNew = true);

    // Actions, told apart by their sender.
    void onMenuAction();
    void onToolAction();
    void onExtAction();

    // Help, language, units, updates and title.
    void onHelp();
    void onSetLanguage(int language = -1);
    void onUnits2Imperial();
    void onUpdateCheck();
    void onViewModeChanged(int mode);
    void updateWindowTitle();

    // New projects from scans, the end of their import, archives; defined in
    // MainWindowImport.cpp.
    bool onImportScanProject();
    bool onImportFinished(int code, QString ktpfile);
    void onArchiveProject();
    // Packs the open project into zip and, when the user wishes, deletes it;
    // false when no archive was made or not everything could be deleted.
    bool archiveProject(QString zip);

    // Panoramas; defined in MainWindowPanorama.cpp.
    void openSinglePanoView(std::shared_ptr<ElementScan> scan);

    void onApplicationClose();

protected:
    void closeEvent(QCloseEvent *event) override;

private:
    // What the user asks for while a view starts (a close, a quit, any menu
    // choice) is done once the start has ended; at once otherwise.
    void whenNoViewStarts(std::function<void()> work);
    void menuAction(QObject *from);
    void toolAction(QObject *from);
    void applicationClose();
    // Before anything of the open project stops: its registration saved into
    // the scan index or, when the index refuses it, the user asked whether
    // to leave without it. QMessageBox::NoButton: saved or nothing open; Yes
    // (the project read again) or YesToAll (closed): left without it;
    // Cancel: the project stays open as it is, its jobs running.
    int registrationOnClose();
    // The question after a refused save: the answer as registrationOnClose
    // gives it.
    int leaveWithoutSaving();
    // Closes the project after registrationOnClose gave answer.
    bool closeProjectFile(int answer);
    QAction *makeAction(const QString &name, const QString &text, const char *slot, bool project);
    void openStandardLayout(int projection);
    bool convertLayouts(const std::shared_ptr<KtpFileHandler> &ktp);

    QList<QMetaObject::Connection> attachedConnections_;
    QAction *cadConnectAction = nullptr;
    QAction *selectAction = nullptr;
    QAction *viewModeAction = nullptr;
    QAction *subWindowViewAction = nullptr;
    QAction *tabbedViewAction = nullptr;
    QAction *bugReportAction = nullptr;
    QAction *shortcutsAction = nullptr;
    QAction *handbookAction = nullptr;
    QAction *updateCheckAction = nullptr;
    QAction *supportAction = nullptr;
    // Every action made by makeAction, under its object name.
    QMap<QString, QAction *> namedActions;
    QMap<int, QAction *> toolActions;
    QList<QAction *> languageActions;
    QList<QAction *> projectActions;
    QList<QAction *> velmoraActions;
    // Four widgets of the frame that follow the project; the last one is
    // shown in the Velmora edition.
    QList<QWidget *> projectWidgets;
    // Set once the close request has been handled, so that the window then
    // closes.
    bool closing = false;
};
