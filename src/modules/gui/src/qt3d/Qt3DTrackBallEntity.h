#pragma once

#include "foundation/QDelayedTimer.h"

#include <QVector3D>
#include <Qt3DCore/QEntity>

namespace Qt3DCore {
class QTransform;
}

// The small magenta sphere at the point the camera turns about: shown on
// every camera change, hidden once the camera has rested for a while.
class Qt3DTrackBallEntity : public Qt3DCore::QEntity
{
    Q_OBJECT

public:
    // How long the marker stays after the last change.
    static constexpr int kHideDelayMs = 3000;

    explicit Qt3DTrackBallEntity(Qt3DCore::QNode *parent = nullptr);
    ~Qt3DTrackBallEntity() override;

    Qt3DCore::QTransform *getTransform() const { return transform; }

public slots:
    void setPosition(QVector3D pos);
    void onHideTrackball();

private:
    Qt3DCore::QTransform *transform = nullptr;
    QDelayedTimer hideTimer;
};
