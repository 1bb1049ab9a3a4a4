#pragma once

#include <QWindow>
#include <Qt3DExtras/QForwardRenderer>

class QWidget;
namespace Qt3DCore {
class QAspectEngine;
class QEntity;
} // namespace Qt3DCore
namespace Qt3DInput {
class QInputAspect;
class QInputSettings;
} // namespace Qt3DInput
namespace Qt3DLogic {
class QLogicAspect;
}
namespace Qt3DRender {
class QCamera;
class QRenderAspect;
class QRenderSettings;
} // namespace Qt3DRender

// The forward renderer of every 3D window.
class QRSForwardRenderer : public Qt3DExtras::QForwardRenderer
{
    Q_OBJECT

public:
    explicit QRSForwardRenderer(Qt3DCore::QNode *parent = nullptr);
};

// A window running the Qt 3D aspect engine (render, input, logic) with a
// forward renderer and a default camera, embedded through a window container.
class Qt3DAdvancedWindow : public QWindow
{
    Q_OBJECT

public:
    explicit Qt3DAdvancedWindow(QWindow *parent = nullptr);
    ~Qt3DAdvancedWindow() override;

    void setRootEntity(Qt3DCore::QEntity *root);
    QWidget *getContainer() const { return container; }
    // Called by a view before it lets go of its parts of the scene: the
    // program's queued calls, which the engine's end needs delivered, run
    // now, while the scene and the view are whole (one of them may turn the
    // event loop, in which the engine draws a frame of the scene). Done
    // once; the destructor does it when no view did.
    void deliverQueuedCallsBeforeTeardown();

    QWidget *container = nullptr;
    Qt3DCore::QAspectEngine *aspectEngine = nullptr;
    Qt3DRender::QRenderAspect *renderAspect = nullptr;
    Qt3DInput::QInputAspect *inputAspect = nullptr;
    Qt3DLogic::QLogicAspect *logicAspect = nullptr;
    Qt3DRender::QRenderSettings *renderSettings = nullptr;
    QRSForwardRenderer *forwardRenderer = nullptr;
    Qt3DRender::QCamera *defaultCamera = nullptr;
    Qt3DInput::QInputSettings *inputSettings = nullptr;
    Qt3DCore::QEntity *root = nullptr;
    Qt3DCore::QEntity *userRoot = nullptr;

protected:
    void resizeEvent(QResizeEvent *event) override;
    // Gives the engine its root entity once, which starts it; false when it
    // had one already.
    bool startEngine();
    void showEvent(QShowEvent *event) override;
    void exposeEvent(QExposeEvent *event) override;

private:
    bool queuedCallsDelivered = false;
};
