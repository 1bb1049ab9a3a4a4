#pragma once

// Per-frame components: each is driven by the frame action's triggered(dt).

#include <QElapsedTimer>
#include <QList>
#include <QMutex>
#include <Qt3DLogic/QFrameAction>

namespace Qt3DRender {
class QCamera;
}

// Turns the entities it is attached to so that their local x and y axes stay
// parallel to the screen (labels that always face the camera).
class Qt3DLogicFrontCameraFace : public Qt3DLogic::QFrameAction
{
    Q_OBJECT

public:
    explicit Qt3DLogicFrontCameraFace(Qt3DCore::QNode *parent = nullptr);
    ~Qt3DLogicFrontCameraFace() override;

    virtual Qt3DRender::QCamera *camera() const { return m_camera; }
    virtual void setCamera(Qt3DRender::QCamera *value) { m_camera = value; }

public slots:
    void performCameraFrontFacing(float dt);

private:
    Qt3DRender::QCamera *m_camera = nullptr;
};

// Frame rate over the last 20 frames.
class Qt3DLogicFPSCounter : public Qt3DLogic::QFrameAction
{
    Q_OBJECT

public:
    explicit Qt3DLogicFPSCounter(Qt3DCore::QNode *parent = nullptr);
    ~Qt3DLogicFPSCounter() override;

signals:
    void fpsNotify(double fps);

public slots:
    void updateFPS(float dt);
    double getFPS();

private:
    QList<double> samples;
    QMutex mutex;
    QElapsedTimer elapsed;
};

// Logs every frame with its duration.
class Qt3DLogicRenderFrame : public Qt3DLogic::QFrameAction
{
    Q_OBJECT

public:
    explicit Qt3DLogicRenderFrame(Qt3DCore::QNode *parent = nullptr);
    ~Qt3DLogicRenderFrame() override;

public slots:
    void onRenderFrame(float dt);
};
