#pragma once

#include <QList>
#include <QObject>
#include <QStringList>

#include <functional>
#include <memory>

#include <opencv2/core/mat.hpp>

// Complete, so that callers hand the registration element on as an Element.
#include "elements/ElementRegistration.h"
#include "project/ProjectSession.h"
#include "project/ViewRegistry.h"

class BaseProcessTask;
class Element;
class ElementBaseSection;
class ElementScan;
class ElementTransform;
class KtpFileHandler;
class MVCControllerBase;
class MVCModelBase;
class MVCViewBase;
class QCustomMdiSubWindow;
namespace vyx {
class VYXx;
}

// The hub of the open project in the desktop application. The project's
// state (model, controller, project file, scan index, locks) is its
// session, the views' windows its view registry; the hub opens, closes and
// saves views, passes element events on to the exchange plug-ins, watches
// the tasks and forwards the session's calls.
class ProjectManager : public QObject
{
    Q_OBJECT

public:
    // What a close does with the registration changes made here: save them
    // into the scan index first, or drop them and leave the index as its
    // file holds it (after a refused save, when the user chose so).
    enum class IndexOnClose
    {
        Save,
        Drop
    };
    // Made once, whichever thread asks first.
    static std::shared_ptr<ProjectManager> getInstance();
    ~ProjectManager() override;

    // The open project's state, handed to the views the hub registers.
    ProjectSession &session() { return *session_; }

    virtual MVCControllerBase *getController() { return session_->getController(); }
    virtual void setController(MVCControllerBase *controller);
    virtual MVCModelBase *getModel() { return session_->getModel(); }
    virtual void setModel(MVCModelBase *model) { session_->setModel(model); }
    // The window the views live in, its docks and the view kinds it makes;
    // the main window attaches itself.
    ViewRegistry &views() { return views_; }
    // Element events reach the exchange plug-ins only while connected (the
    // main window's switch).
    void setCadConnected(bool on) { cadConnected = on; }

    // What views ask of the window, passed on by the signals below.
    void requestPanorama(std::shared_ptr<ElementScan> scan) { emit panoramaRequested(scan); }
    // True when the window opened the layout.
    bool requestLayout(const QString &zybfile, quint64 layerType)
    {
        bool opened = false;
        emit layoutRequested(zybfile, layerType, &opened);
        return opened;
    }
    void requestStandardViews(bool forceAllNew) { emit standardViewsRequested(forceAllNew); }
    void requestProject(const QString &ktpFile, bool warn) { emit projectRequested(ktpFile, warn); }

    // The open project: set by the main window when it opens one.
    std::shared_ptr<KtpFileHandler> getKtpHandler() const { return session_->getKtpHandler(); }
    void setKtpHandler(std::shared_ptr<KtpFileHandler> handler)
    {
        session_->setKtpHandler(std::move(handler));
    }
    std::shared_ptr<vyx::VYXx> getVYXx() const { return session_->getVYXx(); }
    void setVYXx(std::shared_ptr<vyx::VYXx> index) { session_->setVYXx(std::move(index)); }
    // The standard views' windows, in opening order; the main window appends.
    QList<QCustomMdiSubWindow *> &getStandardViews() { return standardViews; }

    MVCModelBase *requestNewModel();
    QCustomMdiSubWindow *getView(QString zybfile);
    QList<QCustomMdiSubWindow *> getViews(int viewType);
    MVCViewBase *getSingletonView(int viewType, MVCModelBase *model = nullptr);
    // A view's start hands the project to the view and lets the event loop
    // turn meanwhile, in which the user's input is handled. What the user
    // asks for then that would take a view or the project away (a close, a
    // quit) waits until no view is starting: whenNoViewStarts runs work at
    // once when none is, else from the event loop once the last start has
    // ended (and asks again then). ViewStart marks a start for its scope.
    bool isStartingView() const { return viewStarts_ > 0; }
    void whenNoViewStarts(std::function<void()> work);
    class ViewStart
    {
    public:
        explicit ViewStart(ProjectManager *manager);
        ~ViewStart();
        ViewStart(const ViewStart &) = delete;
        ViewStart &operator=(const ViewStart &) = delete;

    private:
        ProjectManager *manager_;
    };
    // False when a layout could not be saved; every view stays then.
    bool closeAllViews(bool remove);

    bool isLockedFile(QString file) { return session_->isLockedFile(file); }
    bool requestLockFile(QString file) { return session_->requestLockFile(file); }
    bool releaseLockFile(QString file) { return session_->releaseLockFile(file); }

    std::shared_ptr<ElementRegistration> getRegistrationElement()
    {
        return session_->getRegistrationElement();
    }
    std::shared_ptr<ElementScan> getOriginScan() { return session_->getOriginScan(); }
    std::shared_ptr<ElementTransform> getVirtualScansTransform()
    {
        return session_->getVirtualScansTransform();
    }
    bool setOrigin(std::shared_ptr<ElementScan> scan) { return session_->setOrigin(scan); }
    void clearFeatures(std::shared_ptr<Element> scan) { session_->clearFeatures(scan); }
    bool addFeatureFindJobs(bool checkWanted) { return session_->addFeatureFindJobs(checkWanted); }

    bool importRegistrationTag(std::shared_ptr<vyx::VYXx> index)
    {
        return session_->importRegistrationTag(index);
    }
    bool importScansTag(std::shared_ptr<vyx::VYXx> index)
    {
        return session_->importScansTag(index);
    }
    bool importGeodeticsTag(std::shared_ptr<vyx::VYXx> index)
    {
        return session_->importGeodeticsTag(index);
    }
    // Geodetic points from a coordinate file; the number imported.
    int importGeodeticPoints(QString path);
    // The motion moving a far-off project by whole kilometres towards the
    // coordinate origin (kind ElementType::Scan); the identity otherwise.
    cv::Mat_<double> getGeoRefShift(int kind);

    void refreshScanColors() { session_->refreshScanColors(); }
    void selectionToClipboard() { session_->selectionToClipboard(); }

    // The panorama image of one scan; empty when the user closed the
    // progress page.
    cv::Mat generatePano(std::shared_ptr<ElementScan> scan);

    // Over every task of TaskRegistry::everyTask.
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

signals:
    void panoramaRequested(std::shared_ptr<ElementScan> scan);
    // The duplication dialog for the element; accepted answers.
    void duplicateRequested(std::shared_ptr<Element> element, bool *accepted);
    // Answered through opened, on the GUI thread.
    void layoutRequested(QString zybfile, quint64 layerType, bool *opened);
    void standardViewsRequested(bool forceAllNew);
    void projectRequested(QString ktpFile, bool warn);
    // The project is closed and the project manager holds none.
    void projectClosed();
    // The controller switched to this tool: the window checks its action.
    void toolSelected(int mode);

public slots:
    // User coordinates in the top-view layouts, and the workspace alignment
    // to a selected transform; defined in ProjectManagerUCS.cpp.
    void enableUCS(bool enable = true, bool toggle = false);
    bool onSetUCS();
    bool onAlign();
    bool saveRegistration() { return session_->saveRegistration(); }
    bool clearRegistration() { return session_->clearRegistration(); }
    void initElement(std::shared_ptr<Element> element) { session_->initElement(element); }
    void onSavePanorama(std::shared_ptr<ElementScan> scan);
    // False when the cloud-export task was busy or a scan failed.
    bool onTransformPanorama(QList<std::shared_ptr<Element>> scans, int mode);
    void onElementCreated(std::shared_ptr<Element> element);
    void onElementChanged(std::shared_ptr<Element> element);
    void onElementRemoved(std::shared_ptr<Element> element);
    // False when a layout or the scan index could not be saved or a task
    // would not stop; the project then stays open as it was.
    bool closeProject(IndexOnClose index = IndexOnClose::Save);
    // The open project's file is no longer there: another program archived
    // and deleted it, or removed it.
    bool isProjectGone() const;
    // Whether the last close kept the project open because the scan index
    // would not take its save (the user was told why).
    bool isKeptOpenByIndex() const { return keptOpenByIndex_; }
    // The registration saved into the scan index as a close saves it, with
    // nothing of the project stopped: false, the user told why and the close
    // marked as kept open by the index, when the index refuses it.
    bool saveRegistrationForClose();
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
    void connectModel(bool on);

    QList<QCustomMdiSubWindow *> standardViews;
    MVCModelBase *model() const { return session_->getModel(); }
    MVCControllerBase *controller() const { return session_->getController(); }

    ProjectSession *session_ = nullptr;
    ViewRegistry views_;
    bool cadConnected = false;
    bool keptOpenByIndex_ = false;
    // A close of a project that is gone writes no layout into a folder
    // that went with it.
    bool closingGone_ = false;
    int viewStarts_ = 0;
    QList<std::function<void()>> afterViewStarts_;
};
