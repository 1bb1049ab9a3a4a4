/*
 * Frame actions that react to Qt 3D's triggered signal, which each constructor connects to the
 * object's own slot. One turns its entities towards a camera, one collects time stamps from which
 * a frame rate is asked for on demand, and one logs the frame time.
 */
#include "qt3d/Qt3DLogicActions.h"

#include "matrix/matrixMotions.h"
#include "qt3d/Qt3DExtrasKT.h"

#include <QDebug>
#include <QMutexLocker>
#include <Qt3DCore/QEntity>
#include <Qt3DCore/QTransform>
#include <Qt3DRender/QCamera>
#include <opencv2/core.hpp>

Qt3DLogicFrontCameraFace::Qt3DLogicFrontCameraFace(Qt3DCore::QNode *parent)
    : Qt3DLogic::QFrameAction(parent)
{
    // A direct connection runs the slot inside the emit, so the rotations are set before triggered
    // returns.
    connect(this, &Qt3DLogic::QFrameAction::triggered, this,
            &Qt3DLogicFrontCameraFace::performCameraFrontFacing, Qt::DirectConnection);
}

Qt3DLogicFrontCameraFace::~Qt3DLogicFrontCameraFace() = default;

void Qt3DLogicFrontCameraFace::performCameraFrontFacing(float)
{
    if (!m_camera)
        return;
    const QMatrix4x4 view = m_camera->viewMatrix();
    for (Qt3DCore::QEntity *entity : entities()) {
        Qt3DCore::QTransform *t = Qt3DExtrasKT::getTransform(entity);
        if (!t)
            continue;
        // The entity's own rotation must cancel everything applied after it, parents and view
        // alike, hence the inverse of their product. If the view is unrotated and the parent is
        // turned 90 degrees about Z, the entity gets -90. Its translation and scale are left as
        // they are.
        const QMatrix4x4 m = view * Qt3DExtrasKT::getParentMatrix(entity);
        const cv::Mat r = Qt3DExtrasKT::toCvMat(m.inverted());
        double w = 1, x = 0, y = 0, z = 0;
        cv::rotation2Quaternion(r, w, x, y, z);
        t->setRotation(QQuaternion(float(w), float(x), float(y), float(z)));
    }
}

Qt3DLogicFPSCounter::Qt3DLogicFPSCounter(Qt3DCore::QNode *parent) : Qt3DLogic::QFrameAction(parent)
{
    elapsed.start();
    connect(this, &Qt3DLogic::QFrameAction::triggered, this, &Qt3DLogicFPSCounter::updateFPS);
}

Qt3DLogicFPSCounter::~Qt3DLogicFPSCounter() = default;

void Qt3DLogicFPSCounter::updateFPS(float)
{
    QMutexLocker lock(&mutex);
    // Seconds since construction, not the frame's duration; the rate comes from the span between
    // the oldest and newest stamp.
    samples.append(double(elapsed.nsecsElapsed()) / 1e9);
    while (samples.size() > 20)
        samples.removeFirst();
}

double Qt3DLogicFPSCounter::getFPS()
{
    double fps = 0;
    {
        QMutexLocker lock(&mutex);
        if (samples.isEmpty())
            return 0;
        const double span = samples.last() - samples.first();
        // One sample spans no time: no rate yet.
        if (samples.size() < 2 || span <= 0)
            return 0;
        fps = double(samples.size()) / span;
    }
    // The lock is released by now, so a directly connected slot may call back into this object
    // without deadlock. The early returns of 0 emit nothing.
    qDebug() << "Qt3DLogicFPSCounter: " << fps;
    emit fpsNotify(fps);
    return fps;
}

Qt3DLogicRenderFrame::Qt3DLogicRenderFrame(Qt3DCore::QNode *parent)
    : Qt3DLogic::QFrameAction(parent)
{
    connect(this, &Qt3DLogic::QFrameAction::triggered, this, &Qt3DLogicRenderFrame::onRenderFrame);
}

Qt3DLogicRenderFrame::~Qt3DLogicRenderFrame() = default;

void Qt3DLogicRenderFrame::onRenderFrame(float dt)
{
    qDebug() << "Logic Render Frame: " << dt;
}
