#pragma once

#include "CStatus.h"
#include "mvc/MVCBase.h"
#include "qt3d/Qt3DViewerBase.h"
#include "widgets/QFullScreenAdapter.h"

#include <QMap>
#include <QPointer>
#include <QSet>
#include <QUuid>
#include <opencv2/core.hpp>

#include <memory>

class QControlOverlay;
class QKeyEvent;
class Qt3DPointCloudManager;
class Qt3DTrackBallEntity;
class Element3DView;
class ElementScan;
namespace Qt3DCore {
class QEntity;
}

// The whole project in 3D: one entity per shown element, the scans' point
// clouds streamed by the level-of-detail manager, the project grid, home
// views and the view's keys.
class MVCViewer3D : public Qt3DViewerBase,
                    public MVCViewBase,
                    public QFullScreenAdapter,
                    public CStatusAdapter
{
    Q_OBJECT

public:
    // How long homeView waits for the grid to be shown before it tries again.
    static constexpr int kHomeRetryMs = 40;

    explicit MVCViewer3D(QWidget *parent = nullptr, Qt::WindowFlags flags = Qt::WindowFlags());
    ~MVCViewer3D() override;

    void setActionOverlay(bool on);
    // The point clouds need the project's 3D settings: asked for before the
    // view is in its project, they come when it joins.
    void enablePointCloud(bool on);
    // The view is made before it joins its project: the project's 3D
    // settings take effect with the model.
    void setModel(MVCModelBase *value) override;

    // Null when the element has no 3D form or is hidden (scans excepted).
    // The caller owns the result.
    Qt3DCore::QEntity *createViewItem(std::shared_ptr<Element> element);

    void clearViewBase() override;
    void updateElement(std::shared_ptr<Element> element) override;
    void removeElement(std::shared_ptr<Element> element) override;
    void setStatus(QString text, float progress, float total) override;

    bool eventFilter(QObject *watched, QEvent *event) override;

    // The entity shown for the element; null when none (or gone with its scan).
    Qt3DCore::QEntity *getEntity(const std::shared_ptr<Element> &element) const;
    int getEntityCount() const { return int(entityMap.size()); }
    Qt3DTrackBallEntity *getTrackBall() const { return trackBall; }
    std::shared_ptr<Qt3DPointCloudManager> getPointCloudManager() const
    {
        return pointCloudManager;
    }
    QControlOverlay *getActionOverlay() const { return actionOverlay; }
    Qt3DCore::QEntity *getCameraController() const { return Qt3DViewerBase::controller; }
    bool isHomeRetryPending() const { return homeRetryPending; }
    // Scans flagged for their point cloud whose level-of-detail cache is
    // still to be built by this view's request.
    int getPendingCloudCount() const { return int(cloudsWanted.size()); }

public slots:
    virtual void homeView(Qt3DViewerBase::HOMEVIEWS view);
    void homeView() { homeView(HOME_ALL); }
    void showAll() override { homeView(HOME_ALL); }
    void onCameraChange();
    void on3DView(std::shared_ptr<Element> element);
    bool onActionButton(QKeyEvent *event);
    bool onActionButton() { return onActionButton(nullptr); }
    void SetProgressStatus(QString text, float progress, float total);
    void SetProgressStatus(QString text, float progress);
    void SetProgressStatus(QString text);

private slots:
    void buildClouds();
    void onCloudsBuilt();
    // Another task ended: a build that waited for it may start now.
    void onTaskEnded();

private:
    cv::Mat originMotion() const;
    void wantCloud(const std::shared_ptr<ElementScan> &scan);
    void scheduleCloudBuild(int ms);
    // True while tasks other than the cache build run; each one's end
    // brings the view back.
    bool waitForOtherTasks();
    // The cache build as the 3D-view element's job in the window's job
    // list; false when the view has no job list to hand it to.
    bool buildAsJob(const std::shared_ptr<Element3DView> &settings);
    Qt3DCore::QEntity *gridEntity() const;

    // Guarded: entities hung under a scan go with it when the manager
    // deletes the scan's entity.
    QMap<std::shared_ptr<Element>, QPointer<Qt3DCore::QEntity>> entityMap;
    Qt3DTrackBallEntity *trackBall = nullptr;
    std::shared_ptr<Qt3DPointCloudManager> pointCloudManager;
    QControlOverlay *actionOverlay = nullptr;
    // A home view waiting for the grid; later requests ride on it.
    bool homeRetryPending = false;
    bool pointCloudWanted = false;
    // Placed scans whose cache was asked for (by uuid), and those handed to
    // the running build; a scan whose build failed is not asked for again
    // while the view lives.
    QSet<QUuid> cloudsWanted;
    QSet<QUuid> cloudsBuilding;
    QSet<QUuid> cloudsTried;
    bool cloudBuildScheduled = false;
    // The job list could not start the build: its row waits for the user,
    // who was told once.
    bool cloudJobLeftToUser = false;
};
