/*
 * Turns mouse and keyboard state into camera motion for three styles of navigation: orbiting a
 * view centre, flying freely and looking around a panorama. The base class owns the input nodes
 * and a timer that keeps the camera turning on its own. On a frame signal, the input is gathered
 * into one plain snapshot and handed to applyInput, where each style has its own rules. The camera
 * comes from setCamera and may be null, so the motion code checks it first. The rotation speed is
 * shared state: the snapshot's key handling changes it and the timer spends it.
 */
#include "qt3d/QCamera3DViewController.h"

#include <QDebug>
#include <Qt3DInput/QAction>
#include <Qt3DInput/QActionInput>
#include <Qt3DInput/QAnalogAxisInput>
#include <Qt3DInput/QAxis>
#include <Qt3DInput/QButtonAxisInput>
#include <Qt3DInput/QKeyboardDevice>
#include <Qt3DInput/QLogicalDevice>
#include <Qt3DInput/QMouseDevice>
#include <Qt3DInput/QMouseEvent>
#include <Qt3DLogic/QFrameAction>
#include <Qt3DRender/QCamera>

#include <cmath>

using Qt3DInput::QAbstractPhysicalDevice;
using Qt3DInput::QActionInput;
using Qt3DInput::QAnalogAxisInput;
using Qt3DInput::QAxis;
using Qt3DInput::QButtonAxisInput;
using Qt3DInput::QKeyboardDevice;
using Qt3DInput::QLogicalDevice;
using Qt3DInput::QMouseDevice;
using InputAction = Qt3DInput::QAction;

namespace {

// The action holds a single button, so it is active exactly while that button is down.
// Combinations such as Alt with W are tested later, in applyInput.
InputAction *buttonAction(int button, QAbstractPhysicalDevice *device)
{
    auto *input = new QActionInput();
    input->setButtons(QVector<int>{button});
    input->setSourceDevice(device);
    auto *action = new InputAction();
    action->addInput(input);
    return action;
}

QAnalogAxisInput *analogInput(int axis, QAbstractPhysicalDevice *device)
{
    auto *input = new QAnalogAxisInput();
    input->setAxis(axis);
    input->setSourceDevice(device);
    return input;
}

QButtonAxisInput *buttonInput(int key, float scale, QAbstractPhysicalDevice *device)
{
    auto *input = new QButtonAxisInput();
    input->setButtons(QVector<int>{key});
    input->setScale(scale);
    input->setSourceDevice(device);
    return input;
}

} // namespace

QCamera3DViewController::QCamera3DViewController(Qt3DCore::QNode *parent)
    : Qt3DCore::QEntity(parent)
{
    // The nodes are made without a parent. Qt3D adopts a parentless node into the first node that
    // takes it, so adding the logical device as a component ties their lifetime to this entity.
    keyboardDevice = new QKeyboardDevice();
    mouseDevice = new QMouseDevice();
    logicalDevice = new QLogicalDevice();
    frameAction = new Qt3DLogic::QFrameAction();

    leftButtonAction = buttonAction(Qt3DInput::QMouseEvent::LeftButton, mouseDevice);
    middleButtonAction = buttonAction(Qt3DInput::QMouseEvent::MiddleButton, mouseDevice);
    rightButtonAction = buttonAction(Qt3DInput::QMouseEvent::RightButton, mouseDevice);
    altAction = buttonAction(Qt::Key_Alt, keyboardDevice);
    shiftAction = buttonAction(Qt::Key_Shift, keyboardDevice);
    controlAction = buttonAction(Qt::Key_Control, keyboardDevice);
    eAction = buttonAction(Qt::Key_E, keyboardDevice);
    wAction = buttonAction(Qt::Key_W, keyboardDevice);
    sAction = buttonAction(Qt::Key_S, keyboardDevice);
    aAction = buttonAction(Qt::Key_A, keyboardDevice);
    dAction = buttonAction(Qt::Key_D, keyboardDevice);

    mouseXAxis = new QAxis();
    mouseXAxis->addInput(analogInput(QMouseDevice::X, mouseDevice));
    mouseYAxis = new QAxis();
    mouseYAxis->addInput(analogInput(QMouseDevice::Y, mouseDevice));
    keyXAxis = new QAxis();
    keyXAxis->addInput(buttonInput(Qt::Key_Right, 1, keyboardDevice));
    keyXAxis->addInput(buttonInput(Qt::Key_Left, -1, keyboardDevice));
    keyYAxis = new QAxis();
    keyYAxis->addInput(buttonInput(Qt::Key_Up, 1, keyboardDevice));
    keyYAxis->addInput(buttonInput(Qt::Key_Down, -1, keyboardDevice));
    // Both wheel directions and the page keys feed one axis, so a single z value stands for zoom
    // from either device.
    zoomAxis = new QAxis();
    zoomAxis->addInput(analogInput(QMouseDevice::WheelX, mouseDevice));
    zoomAxis->addInput(analogInput(QMouseDevice::WheelY, mouseDevice));
    zoomAxis->addInput(buttonInput(Qt::Key_PageUp, 1, keyboardDevice));
    zoomAxis->addInput(buttonInput(Qt::Key_PageDown, -1, keyboardDevice));

    for (InputAction *a : {leftButtonAction, middleButtonAction, rightButtonAction, altAction,
                           shiftAction, controlAction, eAction, wAction, sAction, aAction, dAction})
        logicalDevice->addAction(a);
    for (QAxis *a : {mouseXAxis, mouseYAxis, keyXAxis, keyYAxis, zoomAxis})
        logicalDevice->addAxis(a);

    // Input follows the entity: disabling the controller also stops its actions and axes from
    // being updated.
    connect(this, &Qt3DCore::QNode::enabledChanged, logicalDevice, &QLogicalDevice::setEnabled);
    addComponent(frameAction);
    addComponent(logicalDevice);

    // A 25 ms interval gives about 40 ticks a second, so a speed of 0.5 degrees a tick turns the
    // camera about 20 degrees a second, whatever the frame rate.
    autoRotateTimer.setInterval(25);
    connect(&autoRotateTimer, &QTimer::timeout, this, &QCamera3DViewController::autoRotate);
    autoRotateTimer.start();
}

QCamera3DViewController::~QCamera3DViewController() = default;

// Reads every action and axis once, so all decisions within a frame use the same state and
// applyInput itself needs no device.
CameraControlInput QCamera3DViewController::currentInput() const
{
    CameraControlInput in;
    in.mx = mouseXAxis->value();
    in.my = mouseYAxis->value();
    in.kx = keyXAxis->value();
    in.ky = keyYAxis->value();
    in.z = zoomAxis->value();
    in.left = leftButtonAction->isActive();
    in.middle = middleButtonAction->isActive();
    in.right = rightButtonAction->isActive();
    in.alt = altAction->isActive();
    in.shift = shiftAction->isActive();
    in.control = controlAction->isActive();
    in.e = eAction->isActive();
    in.w = wAction->isActive();
    in.s = sAction->isActive();
    in.a = aAction->isActive();
    in.d = dAction->isActive();
    return in;
}

void QCamera3DViewController::onTriggered(float dt)
{
    applyInput(currentInput(), dt);
}

void QCamera3DViewController::applyInput(const CameraControlInput &in, float)
{
    applyAutoRotateKeys(in);
}

// Runs once per call, not once per key press: holding Alt+E for 50 frames adds about 0.5 degrees
// to each timer tick. With W and E both held under Alt, the speed is first zeroed and then raised
// to 0.01.
void QCamera3DViewController::applyAutoRotateKeys(const CameraControlInput &in)
{
    if (in.alt && in.w) {
        autoRotateSpeed = 0;
        qDebug() << "QCamera3DViewController::onTriggered"
                 << "Decrease to " << autoRotateSpeed;
    }
    if (in.alt && in.e) {
        autoRotateSpeed += double(0.01f);
        qDebug() << "QCamera3DViewController::onTriggered"
                 << "Increase to " << autoRotateSpeed;
    }
}

// A camera without a parent becomes a child of this controller and is deleted with it; one that
// has a parent keeps its owner. Setting the same camera again emits nothing, and null detaches the
// controller.
void QCamera3DViewController::setCamera(Qt3DRender::QCamera *cam)
{
    if (cam == camera)
        return;
    if (cam && !cam->parent())
        cam->setParent(this);
    camera = cam;
    emit cameraChanged();
}

// Driven by the timer alone, so the camera keeps turning while no key or button is held.
void QCamera3DViewController::autoRotate()
{
    if (camera && autoRotateSpeed != 0)
        camera->panAboutViewCenter(float(autoRotateSpeed), QVector3D(0, 0, 1));
}

QCamera3DViewOrbitalController::QCamera3DViewOrbitalController(Qt3DCore::QNode *parent)
    : QCamera3DViewController(parent)
{
    // The base constructor leaves the frame signal unconnected; without this line the orbital
    // controls would never read their input.
    connect(frameAction, &Qt3DLogic::QFrameAction::triggered, this,
            &QCamera3DViewOrbitalController::onTriggered);
}

void QCamera3DViewOrbitalController::onTriggered(float dt)
{
    QCamera3DViewController::onTriggered(dt);
}

void QCamera3DViewOrbitalController::applyInput(const CameraControlInput &in, float dt)
{
    if (!camera)
        return;
    applyAutoRotateKeys(in);
    const float look = m_lookSpeed, lin = m_linearSpeed;
    // The middle button wins over the right one. This move carries the view centre along, so the
    // orbit distance stays the same.
    if (in.middle) {
        camera->translate(
            QVector3D(dt * clampUnit(in.mx + in.kx) * lin, clampUnit(in.my + in.ky) * dt * lin, 0));
    } else if (in.right) {
        if (in.alt) {
            camera->rollAboutViewCenter(in.mx * look * dt);
        } else {
            // Turning about the fixed Z axis, not the camera's own up vector, keeps the horizon
            // level during a drag.
            camera->panAboutViewCenter(in.mx * look * dt, QVector3D(0, 0, 1));
            camera->tiltAboutViewCenter(in.my * look * dt);
        }
    }
    // Alt with the right button has already rolled the camera above, so the arrow keys orbit only
    // when that button is up.
    if (in.alt && !in.right) {
        upVector = QVector3D(0, 1, 0);
        camera->panAboutViewCenter(in.kx * look * dt, upVector);
        camera->tiltAboutViewCenter(in.ky * look * dt);
    } else if (in.shift) {
        // Squared lengths are compared to avoid a root. With a limit of 2, a distance of 3 gives 9
        // > 4 and the arrow key sets the step; a distance of 2 gives 4, which is not greater, so
        // the camera backs off by 0.5. The view centre stays put, so this step really changes the
        // distance.
        const float d2 = (camera->viewCenter() - camera->position()).lengthSquared();
        const float step = d2 > zoomInLimit * zoomInLimit ? in.ky : -0.5f;
        camera->translate(QVector3D(0, 0, step), Qt3DRender::QCamera::DontTranslateViewCenter);
    }
    if (in.z == 0)
        return;
    // Shift makes the move 51 times as fast: a linear speed of 10 becomes 510. The view centre
    // travels too, so the wheel shifts the orbit point instead of closing in on it.
    const float s = lin * (50 * (in.shift ? 1.0f : 0.0f)) + lin;
    camera->translate(QVector3D(float(clampUnit(in.kx) * double(s)) * dt,
                                float(clampUnit(in.ky) * double(s)) * dt,
                                float(in.z * double(s)) * dt));
}

QCamera3DViewShooterController::QCamera3DViewShooterController(Qt3DCore::QNode *parent)
    : QCamera3DViewController(parent)
{
    connect(frameAction, &Qt3DLogic::QFrameAction::triggered, this,
            &QCamera3DViewShooterController::onTriggered);
}

void QCamera3DViewShooterController::onTriggered(float dt)
{
    QCamera3DViewController::onTriggered(dt);
}

void QCamera3DViewShooterController::applyInput(const CameraControlInput &in, float dt)
{
    if (!camera)
        return;
    applyAutoRotateKeys(in);
    const float look = m_lookSpeed, lin = m_linearSpeed;
    const double m = double(lin) * dt + double(lin) * ((in.shift ? 1.0 : 0.0) * 50.0);
    const float mf = float(m);
    if (in.left) {
        // Pan and tilt turn the camera about its own position, unlike the orbital controller,
        // which swings it around the view centre.
        camera->pan(in.mx * look * dt, QVector3D(0, 0, 1));
        camera->tilt(in.my * look * dt);
    }
    if (in.middle || in.kx != 0 || in.ky != 0) {
        const float s = dt * lin;
        camera->translate(QVector3D(s * clampUnit(in.mx + in.kx), s * clampUnit(in.my + in.ky), 0));
    }
    if (in.z != 0)
        camera->translate(
            QVector3D(mf * clampUnit(in.kx), mf * clampUnit(in.ky), float(m * double(in.z))));
    // Alt+W and Alt+E belong to the automatic rotation, so the letter keys move the camera only
    // without Alt. Opposite keys held together cancel out.
    if (!in.alt) {
        if (in.w)
            camera->translate(QVector3D(0, 0, mf));
        if (in.s)
            camera->translate(QVector3D(0, 0, -mf));
        if (in.a)
            camera->translate(QVector3D(-mf, 0, 0));
        if (in.d)
            camera->translate(QVector3D(mf, 0, 0));
    }
}

QPanoCameraController::QPanoCameraController(Qt3DCore::QNode *parent)
    : QCamera3DViewController(parent)
{
    m_lookSpeed = 1000;
    connect(frameAction, &Qt3DLogic::QFrameAction::triggered, this,
            &QPanoCameraController::onTriggered);
}

void QPanoCameraController::onTriggered(float dt)
{
    QCamera3DViewController::onTriggered(dt);
}

// The automatic rotation keys are not handled here. Looking around is a swing about the view
// centre, and zooming changes the lens angle while the camera stays in place.
void QPanoCameraController::applyInput(const CameraControlInput &in, float dt)
{
    if (!camera) {
        qDebug() << "QPanoCameraController::onTriggered"
                 << "No Camera set";
        return;
    }
    const float look = m_lookSpeed;
    // Either button works. The polar limits below are checked even when the drag is purely
    // sideways.
    if (in.left || in.right) {
        camera->panAboutViewCenter(in.mx * look * dt, QVector3D(0, 0, 1));
        float p = in.my * look * dt;
        const double lowLimit = 0.03490658503988659; // 2 degrees
        const double highLimit = 3.1066860685499065; // 178 degrees
        // 0.1-degree steps back into the band take at most 1800 turns; the
        // bound only guards against a camera whose direction cannot change.
        for (int turn = 0; turn < 4000; ++turn) {
            camera->tiltAboutViewCenter(p);
            const QVector3D vf = camera->position() - camera->viewCenter();
            const double vx = vf.x(), vy = vf.y(), vz = vf.z();
            const double len = std::sqrt(vx * vx + vy * vy + vz * vz);
            // With the position on the view centre there is no direction to
            // correct; tilting cannot make one.
            if (len == 0)
                break;
            // This is the angle between the Z axis and the line from view centre to camera, 0 when
            // the camera is straight above. Near either pole the Z-axis pan would degenerate into
            // a spin. The first turn applies the mouse tilt, later ones only correct it: from 1.75
            // degrees, three steps of 0.1 reach 2.05 and the loop ends.
            const double angle = std::acos(vz / len);
            if (angle < lowLimit)
                p = -0.1f;
            else if (angle > highLimit)
                p = 0.1f;
            else
                break;
        }
        // Here the signal reports a moved view, not a replaced camera, so receivers must expect it
        // repeatedly during a drag.
        emit cameraChanged();
    }
    if (in.z != 0) {
        // One unit of z narrows the view by 3 degrees, so 45 becomes 42. The result is held within
        // 10 to 100: from 11, two units give 5, which is raised to 10.
        float fov = camera->fieldOfView() - in.z * 3;
        if (fov < 10)
            fov = 10;
        if (fov > 100)
            fov = 100;
        camera->setFieldOfView(fov);
        emit cameraChanged();
    }
}
