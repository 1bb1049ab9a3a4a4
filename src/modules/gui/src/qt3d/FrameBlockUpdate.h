#pragma once

#include "qt3d/Qt3DPointCloudBlockEntity.h"

#include <QList>
#include <QObject>
#include <QPointer>
#include <QVector>

#include <memory>

// The blocks of one frame (or one report) passed between the point-cloud
// manager and its updater. Guarded pointers: a scan removed while the
// update is on its way leaves nulls, which both sides skip.
class FrameBlockUpdate : public QObject
{
    Q_OBJECT

public:
    FrameBlockUpdate() = default;
    explicit FrameBlockUpdate(const QList<Qt3DPointCloudBlockEntity *> &list)
    {
        blocks.reserve(list.size());
        for (Qt3DPointCloudBlockEntity *b : list)
            blocks.append(b);
    }

    QVector<QPointer<Qt3DPointCloudBlockEntity>> blocks;
};
