/*
 * Sets up and tears down the scene that a 3D view shows. The constructor embeds the window,
 * creates the scene root and the object buffer, registers that buffer for both roots, and attaches
 * the finished scene to the window last. Background, camera and light come from helpers that can
 * run again later. The destructor undoes the registrations before it releases the buffer.
 */
#include "qt3d/Qt3DViewerBase.h"

#include "foundation/ConfigFileHandler.h"
#include "matrix/matrixMotions.h"
#include "qt3d/Qt3DAdvancedWindow.h"
#include "qt3d/Qt3DObjectBuffer.h"

#include <QHBoxLayout>
#include <Qt3DCore/QEntity>
#include <Qt3DCore/QTransform>
#include <Qt3DRender/QCamera>
#include <Qt3DRender/QDirectionalLight>
#include <opencv2/core.hpp>

Qt3DViewerBase::Qt3DViewerBase(QWidget *parent, Qt::WindowFlags flags) : QWidget(parent, flags)
{
    window = new Qt3DAdvancedWindow(windowHandle());
    auto *layout = new QHBoxLayout();
    layout->setContentsMargins(1, 1, 1, 1);
    layout->addWidget(window->getContainer());
    setLayout(layout);

    rootEntity = new Qt3DCore::QEntity();
    rootEntity->setObjectName(QStringLiteral("Root Entity"));
    // A buffer of this scene's own: a shared component moved into another
    // view's scene would vanish from this one.
    objectBuffer = std::make_shared<Qt3DExtrasKT::Qt3DObjectBuffer>(rootEntity);
    Qt3DExtrasKT::Qt3DObjectBuffer::registerScene(rootEntity, objectBuffer);
    // The window's root gets the same buffer as the scene root, and the destructor has to clear
    // both entries.
    Qt3DExtrasKT::Qt3DObjectBuffer::registerScene(window->root, objectBuffer);
    auto *userTransform = new Qt3DCore::QTransform();
    userTransform->setObjectName(QStringLiteral("UserRoot Transform"));
    rootEntity->addComponent(userTransform);

    applyBackgroundAndCamera();
    setupLight();
    window->setRootEntity(rootEntity);
}

Qt3DViewerBase::~Qt3DViewerBase()
{
    // Comes first, while the scene, the buffer and its registrations still exist for the calls
    // being delivered.
    window->deliverQueuedCallsBeforeTeardown();
    Qt3DExtrasKT::Qt3DObjectBuffer::registerScene(rootEntity, nullptr);
    Qt3DExtrasKT::Qt3DObjectBuffer::registerScene(window->root, nullptr);
    // The buffer is owned here, not by the scene tree that the window's
    // engine deletes later.
    objectBuffer->setParent(static_cast<Qt3DCore::QNode *>(nullptr));
    objectBuffer.reset();
}

Qt3DRender::QCamera *Qt3DViewerBase::getCamera() const
{
    return window->defaultCamera;
}

void Qt3DViewerBase::setupLight()
{
    // On a repeated call the old light is detached and deleted first, so the scene never holds
    // two.
    if (lightEntity) {
        lightEntity->setParent(static_cast<Qt3DCore::QNode *>(nullptr));
        delete lightEntity;
    }
    lightEntity = new Qt3DCore::QEntity();
    auto *light = new Qt3DRender::QDirectionalLight(lightEntity);
    light->setColor(QColor(QStringLiteral("white")));
    light->setIntensity(0.8f);
    cv::Mat r = cv::Mat::eye(4, 4, CV_64F);
    // Read as radians, the angles are 25, 0 and -45 degrees; they tilt a light that would
    // otherwise shine straight down the negative z axis.
    cv::angles2Rotation(0.4363323129985824, 0, -0.7853981633974483, r);
    const cv::Mat d = r * (cv::Mat_<double>(4, 1) << 0, 0, -1, 1);
    light->setWorldDirection(
        QVector3D(float(d.at<double>(0)), float(d.at<double>(1)), float(d.at<double>(2))));
    auto *transform = new Qt3DCore::QTransform(lightEntity);
    transform->setTranslation(QVector3D(0, 0, 0));
    lightEntity->addComponent(transform);
    lightEntity->addComponent(light);
    // Attached only once transform and light are in place, so the scene receives the entity
    // complete. This needs rootEntity to exist already.
    lightEntity->setParent(rootEntity);
}

// Also reads the background colour from the configuration again. The constructor calls the helper
// directly, since a virtual call there would not reach an override in a derived class.
void Qt3DViewerBase::resetCamera()
{
    applyBackgroundAndCamera();
}

void Qt3DViewerBase::applyBackgroundAndCamera()
{
    window->forwardRenderer->setClearColor(ConfigFileHandler::getInstance()->getQColor(
        QStringLiteral("Background3D"), QColor(45, 45, 100, 128)));
    Qt3DRender::QCamera *camera = window->defaultCamera;
    // The camera looks along negative z from 20 to -10, so the view centre lies 30 units ahead,
    // with y pointing up.
    camera->setPosition(QVector3D(0, 0, 20));
    camera->setUpVector(QVector3D(0, 1, 0));
    camera->setViewCenter(QVector3D(0, 0, -10));
    // A 45 degree vertical field of view at 16:9, clipping whatever is nearer than 0.1 or farther
    // than 10000.
    camera->lens()->setPerspectiveProjection(45.0f, 16.0f / 9.0f, 0.1f, 10000.0f);
}
