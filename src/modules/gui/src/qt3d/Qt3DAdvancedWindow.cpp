#include "qt3d/Qt3DAdvancedWindow.h"

#include <QCoreApplication>
#include <QDebug>
#include <QOpenGLContext>
#include <QResizeEvent>
#include <QTimer>
#include <QWidget>
#include <Qt3DCore/QAspectEngine>
#include <Qt3DCore/QEntity>
#include <Qt3DInput/QInputAspect>
#include <Qt3DInput/QInputSettings>
#include <Qt3DLogic/QLogicAspect>
#include <Qt3DRender/QCamera>
#include <Qt3DRender/QRenderAspect>
#include <Qt3DRender/QRenderSettings>

namespace {

// How long a window that shows again is drawn continuously: a few frames.
const int kRedrawMs = 250;

} // namespace

QRSForwardRenderer::QRSForwardRenderer(Qt3DCore::QNode *parent)
    : Qt3DExtras::QForwardRenderer(parent)
{}

Qt3DAdvancedWindow::Qt3DAdvancedWindow(QWindow *parent) : QWindow(parent)
{
    aspectEngine = new Qt3DCore::QAspectEngine();
    renderAspect = new Qt3DRender::QRenderAspect();
    inputAspect = new Qt3DInput::QInputAspect();
    logicAspect = new Qt3DLogic::QLogicAspect();
    renderSettings = new Qt3DRender::QRenderSettings();
    forwardRenderer = new QRSForwardRenderer();
    defaultCamera = new Qt3DRender::QCamera();
    inputSettings = new Qt3DInput::QInputSettings();
    root = new Qt3DCore::QEntity();

    setSurfaceType(QSurface::OpenGLSurface);
    setFormat(QSurfaceFormat::defaultFormat());
    qDebug() << "OpenGL Support: " << supportsOpenGL();
    resize(1024, 768);

    aspectEngine->registerAspect(renderAspect);
    aspectEngine->registerAspect(inputAspect);
    aspectEngine->registerAspect(logicAspect);

    defaultCamera->setParent(root);
    forwardRenderer->setCamera(defaultCamera);
    forwardRenderer->setSurface(this);
    renderSettings->setRenderPolicy(Qt3DRender::QRenderSettings::OnDemand);
    renderSettings->setActiveFrameGraph(forwardRenderer);
    inputSettings->setEventSource(this);

    container = QWidget::createWindowContainer(this);
    container->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Expanding);
    container->setMinimumSize(0, 0);
    container->setMaximumSize(4096, 2160);
}

Qt3DAdvancedWindow::~Qt3DAdvancedWindow()
{
    if (container) {
        // The container owns this window; when it is not the one deleting
        // us, it must not try again.
        container->deleteLater();
    }
    // The render thread ends its set-up by posting to this thread the call
    // that makes the offscreen surface on which it releases its GL objects
    // when it ends. The engine of a window never shown is started here, which
    // waits for that set-up, so the call is queued by now and runs while its
    // renderer is still there. Left behind, it would run later on a renderer
    // that is gone; not run, the render thread could not release its objects
    // and the engine would free them here, where a vertex array object makes
    // its context, which belongs to the ended render thread, current on this
    // thread: that aborts the program.
    deliverQueuedCallsBeforeTeardown();
    // Should the render thread still fail to release them (its offscreen
    // surface unusable), the vertex array objects freed here make their
    // context current on this thread. The render thread has ended by then
    // and uses it no more: that is allowed while the engine goes, so the
    // objects are freed, or, where the context cannot be made current, left
    // with a warning, instead of the program ending. Other views make their
    // own context current again before they draw.
    if (QOpenGLContext *current = QOpenGLContext::currentContext())
        current->doneCurrent();
    const bool checked =
        !QCoreApplication::testAttribute(Qt::AA_DontCheckOpenGLContextThreadAffinity);
    QCoreApplication::setAttribute(Qt::AA_DontCheckOpenGLContextThreadAffinity, true);
    // The engine owns root and with it the settings.
    delete aspectEngine;
    QCoreApplication::setAttribute(Qt::AA_DontCheckOpenGLContextThreadAffinity, !checked);
}

void Qt3DAdvancedWindow::deliverQueuedCallsBeforeTeardown()
{
    if (queuedCallsDelivered)
        return;
    queuedCallsDelivered = true;
    startEngine();
    QCoreApplication::sendPostedEvents(nullptr, QEvent::MetaCall);
}

bool Qt3DAdvancedWindow::startEngine()
{
    if (!aspectEngine->rootEntity().isNull())
        return false;
    root->addComponent(renderSettings);
    root->addComponent(inputSettings);
    aspectEngine->setRootEntity(Qt3DCore::QEntityPtr(root));
    return true;
}

void Qt3DAdvancedWindow::setRootEntity(Qt3DCore::QEntity *newRoot)
{
    if (newRoot == userRoot)
        return;
    if (userRoot)
        userRoot->setParent(static_cast<Qt3DCore::QNode *>(nullptr));
    if (newRoot)
        newRoot->setParent(root);
    userRoot = newRoot;
}

void Qt3DAdvancedWindow::showEvent(QShowEvent *event)
{
    if (!startEngine() && defaultCamera) {
        const QRect g = geometry();
        defaultCamera->setAspectRatio(float(g.width()) / float(std::max(1, g.height())));
    }
    if (container)
        container->update();
    QWindow::showEvent(event);
}

void Qt3DAdvancedWindow::exposeEvent(QExposeEvent *event)
{
    QWindow::exposeEvent(event);
    // Frames are drawn on demand, and a window hidden (its view minimised)
    // draws none; shown again, nothing in the scene has changed to ask for
    // one, and it stayed grey until the user moved the camera. Drawn
    // continuously for a moment, it shows its scene at once.
    if (!isExposed() || !renderSettings ||
        renderSettings->renderPolicy() != Qt3DRender::QRenderSettings::OnDemand)
        return;
    renderSettings->setRenderPolicy(Qt3DRender::QRenderSettings::Always);
    QTimer::singleShot(kRedrawMs, this, [this] {
        renderSettings->setRenderPolicy(Qt3DRender::QRenderSettings::OnDemand);
    });
}

void Qt3DAdvancedWindow::resizeEvent(QResizeEvent *event)
{
    const int w = event->size().width();
    // A window folded to no height would give an infinite aspect ratio and a
    // singular projection; one pixel keeps the camera usable.
    const int h = std::max(1, event->size().height());
    const float a = float(w) / float(h);
    if (!defaultCamera)
        return;
    if (a != defaultCamera->aspectRatio())
        defaultCamera->setAspectRatio(a);
    defaultCamera->setLeft(float(-w * 0.5));
    defaultCamera->setRight(float(w * 0.5));
    defaultCamera->setBottom(float(-h * 0.5));
    defaultCamera->setTop(float(h * 0.5));
}
