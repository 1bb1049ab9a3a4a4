#pragma once

#include <QTimer>
#include <QVector3D>
#include <Qt3DCore/QEntity>

namespace Qt3DInput {
class QAction;
class QActionInput;
class QAnalogAxisInput;
class QAxis;
class QButtonAxisInput;
class QKeyboardDevice;
class QLogicalDevice;
class QMouseDevice;
} // namespace Qt3DInput
namespace Qt3DLogic {
class QFrameAction;
}
namespace Qt3DRender {
class QCamera;
}

// What the controllers read of the mouse and the keyboard in one frame.
struct CameraControlInput
{
    float mx = 0, my = 0, kx = 0, ky = 0, z = 0;
    bool left = false, middle = false, right = false;
    bool alt = false, shift = false, control = false;
    bool e = false, w = false, s = false, a = false, d = false;
};

// Moves a camera once per frame from the mouse and the keyboard. The base
// wires the input and the auto rotation; the kinds differ in applyInput.
class QCamera3DViewController : public Qt3DCore::QEntity
{
    Q_OBJECT

public:
    explicit QCamera3DViewController(Qt3DCore::QNode *parent = nullptr);
    ~QCamera3DViewController() override;

    Qt3DRender::QCamera *getCamera() const { return camera; }
    double getAutoRotateSpeed() const { return autoRotateSpeed; }
    // The state of the inputs as Qt 3D's input aspect reports them now.
    CameraControlInput currentInput() const;
    // One frame of dt seconds with the given inputs.
    virtual void applyInput(const CameraControlInput &in, float dt);

signals:
    void cameraChanged();

public slots:
    virtual float lookSpeed() const { return m_lookSpeed; }
    virtual void setLookSpeed(float value) { m_lookSpeed = value; }
    virtual float linearSpeed() const { return m_linearSpeed; }
    virtual void setLinearSpeed(float value) { m_linearSpeed = value; }
    virtual void onTriggered(float dt);
    void setCamera(Qt3DRender::QCamera *cam);
    void autoRotate();

protected:
    // The Alt+W and Alt+E keys of the auto rotation.
    void applyAutoRotateKeys(const CameraControlInput &in);
    static float clampUnit(float v) { return v < -1 ? -1 : std::min(1.0f, v); }

    float m_lookSpeed = 500;
    float m_linearSpeed = 1;
    QTimer autoRotateTimer;
    double autoRotateSpeed = 0;
    float zoomInLimit = 2.0f;
    Qt3DRender::QCamera *camera = nullptr;
    QVector3D upVector{0, 1, 0};

    Qt3DInput::QAction *leftButtonAction, *middleButtonAction, *rightButtonAction, *altAction,
        *shiftAction, *controlAction, *eAction, *wAction, *sAction, *aAction, *dAction;
    Qt3DInput::QAxis *mouseXAxis, *mouseYAxis, *keyXAxis, *keyYAxis, *zoomAxis;
    Qt3DInput::QKeyboardDevice *keyboardDevice;
    Qt3DInput::QMouseDevice *mouseDevice;
    Qt3DInput::QLogicalDevice *logicalDevice;
    Qt3DLogic::QFrameAction *frameAction;
};

// Orbit, roll and pan about the view centre.
class QCamera3DViewOrbitalController : public QCamera3DViewController
{
    Q_OBJECT

public:
    explicit QCamera3DViewOrbitalController(Qt3DCore::QNode *parent = nullptr);
    void applyInput(const CameraControlInput &in, float dt) override;

public slots:
    void onTriggered(float dt) override;
};

// First-person movement with W, A, S and D.
class QCamera3DViewShooterController : public QCamera3DViewController
{
    Q_OBJECT

public:
    explicit QCamera3DViewShooterController(Qt3DCore::QNode *parent = nullptr);
    void applyInput(const CameraControlInput &in, float dt) override;

public slots:
    void onTriggered(float dt) override;
};

// Looking around inside a panorama; the wheel changes the field of view.
class QPanoCameraController : public QCamera3DViewController
{
    Q_OBJECT

public:
    explicit QPanoCameraController(Qt3DCore::QNode *parent = nullptr);
    void applyInput(const CameraControlInput &in, float dt) override;

public slots:
    void onTriggered(float dt) override;
};
