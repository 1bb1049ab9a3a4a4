/*
 * Shows a marker sphere at a given point and hides it when the timer runs out. Each setPosition
 * call moves the sphere, starts the timer and enables the entity; the timeout disables it again.
 */
#include "qt3d/Qt3DTrackBallEntity.h"

#include "qt3d/Qt3DObjectBuffer.h"

#include <Qt3DCore/QTransform>
#include <Qt3DExtras/QSphereMesh>

using Qt3DExtrasKT::Qt3DObjectBuffer;

Qt3DTrackBallEntity::Qt3DTrackBallEntity(Qt3DCore::QNode *parent) : Qt3DCore::QEntity(parent)
{
    setObjectName(QStringLiteral("TrackBall"));
    transform = new Qt3DCore::QTransform(this);
    // Scales down the shared unit sphere; only the transform belongs to this entity, so moving it
    // leaves the other users of the mesh alone.
    transform->setScale(0.2f);
    transform->setTranslation(QVector3D(0, 0, 0));
    const std::shared_ptr<Qt3DObjectBuffer> buffer = Qt3DObjectBuffer::getInstance(this);
    addComponent(buffer->getUnitSphere());
    addComponent(buffer->getPhongMaterial(QColor(255, 0, 255, 255), QColor(), 0));
    addComponent(transform);
    connect(&hideTimer, &QDelayedTimer::timeout, this, &Qt3DTrackBallEntity::onHideTrackball);
}

Qt3DTrackBallEntity::~Qt3DTrackBallEntity() = default;

void Qt3DTrackBallEntity::setPosition(QVector3D pos)
{
    // Moved before it is enabled, so a hidden marker reappears at the new point.
    transform->setTranslation(pos);
    hideTimer.start(kHideDelayMs);
    if (!isEnabled())
        setEnabled(true);
}

void Qt3DTrackBallEntity::onHideTrackball()
{
    if (isEnabled())
        setEnabled(false);
}
