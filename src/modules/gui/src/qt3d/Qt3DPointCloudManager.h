#pragma once

#include "mvc/MVCBase.h"

#include <QList>
#include <QMap>
#include <QMatrix4x4>
#include <QMutex>
#include <QObject>
#include <opencv2/core.hpp>

#include <memory>

class ElementScan;
class FrameBlockUpdate;
class QDelayedTimer;
class Qt3DPointCloudBlockEntity;
class Qt3DPointCloudUpdater;
class Qt3DScanEntity;
namespace Qt3DRender {
class QCamera;
}

// The GUI-thread half of the point-cloud streaming: one entity per scan, and
// on every camera change the list of blocks to draw, coarse while the camera
// moves and full once it rests, cut to the point budget.
class Qt3DPointCloudManager : public QObject, public MVCViewBase
{
    Q_OBJECT

public:
    // A block must span more than this many pixels on screen to be drawn.
    static constexpr double kMinBlockPixels = 20.0;

    explicit Qt3DPointCloudManager(QObject *parent = nullptr);
    ~Qt3DPointCloudManager() override;

    Qt3DScanEntity *getScanEntity(sptr_<ElementScan> scan);
    Qt3DPointCloudUpdater *getUpdater() const { return updater.get(); }
    // The level of the frame computed last; -1 before the first.
    int getLastFrameLOD() const { return lastFrameLOD; }

    // Appends block and its visible descendants (depth first) to list when
    // block is visible from camera; M places the block's parent in the world.
    static bool isBlockVisible(Qt3DPointCloudBlockEntity *block, Qt3DRender::QCamera *camera,
                               const QMatrix4x4 &M, QList<Qt3DPointCloudBlockEntity *> &list,
                               int LOD);
    // Drops the smallest blocks (disabling them) until the point sum fits
    // the budget; a list within the budget stays as it is.
    void applyPointBudget(QList<Qt3DPointCloudBlockEntity *> &list);

    void clearViewBase() override;
    void updateElement(std::shared_ptr<Element> element) override;
    void removeElement(std::shared_ptr<Element> element) override;
    void beginUpdate(bool) override {}
    void endUpdate() override {}

signals:
    void updateScanRequest(sptr_<ElementScan> scan);
    void updateFrameRequest(sptr_<FrameBlockUpdate> frame);

public slots:
    virtual int getMaxLOD() const { return maxLOD; }
    virtual void setMaxLOD(int value) { maxLOD = value; }
    virtual int getMoveLOD() const { return moveLOD; }
    virtual void setMoveLOD(int value) { moveLOD = value; }
    virtual qint64 getPointNumber() const { return pointNumber; }
    virtual void setPointNumber(qint64 value) { pointNumber = value; }
    virtual cv::Mat getOriginMotion() const { return originMotion.clone(); }
    virtual void setOriginMotion(cv::Mat value) { originMotion = value; }
    virtual Qt3DRender::QCamera *getCamera() const { return camera; }
    virtual void setCamera(Qt3DRender::QCamera *value) { camera = value; }

    Qt3DScanEntity *updateScanEntity(sptr_<ElementScan> selem);
    void onCameraChange();
    void computeFrame(int LOD);
    void computeFrame();
    void onInsertScan(sptr_<ElementScan> scan);
    void onFrameUpdated(sptr_<FrameBlockUpdate> frame);

private:
    void makeUpdater();
    static Qt3DPointCloudBlockEntity *findSuperBlock(Qt3DScanEntity *entity);

    int maxLOD = 7;
    int moveLOD = 2;
    qint64 pointNumber = 0;
    cv::Mat_<double> originMotion;
    Qt3DRender::QCamera *camera = nullptr;
    QMutex mutex;
    QMap<sptr_<ElementScan>, Qt3DScanEntity *> scans;
    std::shared_ptr<QDelayedTimer> moveTimer;
    std::shared_ptr<QDelayedTimer> restTimer;
    std::shared_ptr<Qt3DPointCloudUpdater> updater;
    int lastFrameLOD = -1;
};
