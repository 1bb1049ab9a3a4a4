#pragma once

#include <QList>
#include <QObject>
#include <QStringList>

#include <functional>
#include <memory>

#include <opencv2/core/mat.hpp>

// Complete, so that callers hand the registration element on as an Element.
#include "elements/ElementRegistration.h"

class BaseProcessTask;
class Element;
class ElementBaseSection;
class ElementScan;
class ElementTransform;
class KtpFileHandler;
class MVCControllerBase;
class MVCModelBase;
class MVCViewBase;
class MainWindowMireveld;
class QCustomMdiSubWindow;
namespace vyx {
class VYXx;
}

// The hub of the open project in the desktop application: its controller,
// element model, project file handler and scan index, the views of the
// project in the main window's MDI area and the locks of open layout files.
// The project file handler and the scan index are kept in OpenProject, where
// processing tasks read them from their own threads.
class ProjectManager : public QObject
{
    Q_OBJECT

public:
    // Made once, whichever thread asks first.
    static std::shared_ptr<ProjectManager> getInstance();
    ~ProjectManager() override;

    virtual MVCControllerBase *getController();
    virtual void setController(MVCControllerBase *controller);
    virtual MVCModelBase *getModel();
    virtual void setModel(MVCModelBase *model);
    MainWindowMireveld *getMainWindow() const { return mainWindow; }
    void setMainWindow(MainWindowMireveld *window) { mainWindow = window; }

    // The open project: set by the main window when it opens one.
    std::shared_ptr<KtpFileHandler> getKtpHandler() const;
    void setKtpHandler(std::shared_ptr<KtpFileHandler> handler);
    std::shared_ptr<vyx::VYXx> getVYXx() const;
    void setVYXx(std::shared_ptr<vyx::VYXx> index);
    // The standard views' windows, in opening order; the main window appends.
    QList<QCustomMdiSubWindow *> &getStandardViews() { return standardViews; }

    MVCModelBase *requestNewModel();
    QCustomMdiSubWindow *getView(QString zybfile);
    QList<QCustomMdiSubWindow *> getViews(int viewType);
    MVCViewBase *getSingletonView(int viewType, MVCModelBase *model = nullptr);
    // False when a layout could not be saved; every view stays then.
    bool closeAllViews(bool remove);

    bool isLockedFile(QString file);
    bool requestLockFile(QString file);
    bool releaseLockFile(QString file);

    // The project's one registration element: created when missing; when
    // the model holds several, the first takes in the others' children and
    // the others go, so no scan leaves the model.
    std::shared_ptr<ElementRegistration> getRegistrationElement();
    std::shared_ptr<ElementScan> getOriginScan();
    std::shared_ptr<ElementTransform> getVirtualScansTransform();
    // An empty scan takes the origin from every scan.
    bool setOrigin(std::shared_ptr<ElementScan> scan);
    // An empty scan means every feature and geodetic point of the project.
    void clearFeatures(std::shared_ptr<Element> scan);
    // After asking; true when jobs were added.
    bool addFeatureFindJobs(bool checkWanted);

    // The scan index into the model, when a project opens.
    bool importRegistrationTag(std::shared_ptr<vyx::VYXx> index);
    bool importScansTag(std::shared_ptr<vyx::VYXx> index);
    bool importGeodeticsTag(std::shared_ptr<vyx::VYXx> index);
    // Geodetic points from a coordinate file; the number imported.
    int importGeodeticPoints(QString path);
    // The motion moving a far-off project by whole kilometres towards the
    // coordinate origin (kind ElementType::Scan); the identity otherwise.
    cv::Mat_<double> getGeoRefShift(int kind);

    void refreshScanColors();
    void selectionToClipboard();

    // The panorama image of one scan; empty when the user closed the
    // progress page.
    cv::Mat generatePano(std::shared_ptr<ElementScan> scan);

    // One task the project manager watches and stops.
    struct TaskEntry
    {
        const char *name;
        std::function<std::shared_ptr<BaseProcessTask>()> task;
    };
    static QList<TaskEntry> taskTable();
    static bool isAnyTaskRunning();
    // wait: asks every task to stop and waits for each thread, at most
    // timeoutMs in all; false (after message 204) when one still runs then.
    static bool stopAllTasks(bool wait, int timeoutMs = kStopTimeoutMs);
    static constexpr int kStopTimeoutMs = 30000;

    // Which exchange plug-in an element event reaches; None while the CAD
    // connection is off or no setting chooses one.
    enum class ExchangePlugIn
    {
        None,
        Flexi,
        CAD,
        Sema
    };
    ExchangePlugIn exchangePlugInFor(int event);

    // The top-level standard-view section looking in direction (1 top,
    // 16 front, 4 left), or empty.
    std::shared_ptr<ElementBaseSection> getStandardView(int direction);

public slots:
    // User coordinates in the top-view layouts, and the workspace alignment
    // to a selected transform; defined in ProjectManagerUCS.cpp.
    void enableUCS(bool enable = true, bool toggle = false);
    bool onSetUCS();
    bool onAlign();
    // Writes the registration into the scan index and saves it; false when
    // there is no model or index or the index could not be written.
    bool saveRegistration();
    bool clearRegistration();
    void initElement(std::shared_ptr<Element> element);
    void onSavePanorama(std::shared_ptr<ElementScan> scan);
    // False when the cloud-export task was busy or a scan failed.
    bool onTransformPanorama(QList<std::shared_ptr<Element>> scans, int mode);
    void onElementCreated(std::shared_ptr<Element> element);
    void onElementChanged(std::shared_ptr<Element> element);
    void onElementRemoved(std::shared_ptr<Element> element);
    // False when a layout could not be saved or a task would not stop; the
    // project then stays open as it was.
    bool closeProject();
    void addView(QCustomMdiSubWindow *window);
    // False when the window's layout could not be saved; it stays open.
    bool closeView(QCustomMdiSubWindow *window);
    bool closeView(QString zybfile);
    bool saveAllElements(bool remove = false);
    // Opens the duplication dialog; true when it changed the model.
    bool onDuplicateElement(std::shared_ptr<Element> element);
    // After asking: replaces a merger too large to be merged by pieces that
    // can be; true when it was replaced.
    bool splitMerger(std::shared_ptr<Element> element);
    bool saveElements(QCustomMdiSubWindow *mdi, bool remove = false);
    void onToolChanged(int mode);
    void onSelectionChanged();
    void adjustGrid();

private:
    ProjectManager();
    void registerView(MVCViewBase *view, QWidget *widget);
    QString outputPathFor(std::shared_ptr<Element> element);
    bool isOutputTaken(const QString &candidate);
    void connectModel(bool on);

    QList<QCustomMdiSubWindow *> standardViews;
    MVCControllerBase *controller = nullptr;
    MVCModelBase *model = nullptr;
    MainWindowMireveld *mainWindow = nullptr;
    QStringList lockedFiles;
};
