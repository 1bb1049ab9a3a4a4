#pragma once

#include "CStatus.h"

#include <QByteArray>
#include <QList>
#include <QObject>
#include <QPointer>
#include <QRunnable>
#include <QString>

#include <atomic>

class Qt3DPointCloudBlockEntity;
namespace vyx {
class ScanLineBlock;
}

// Loads one block's points on a pool thread into an array of its own; the
// owner hands the array to the block on the GUI thread once finished.
class UpdateBlockRunner : public QObject, public QRunnable, public CStatusAdapter
{
    Q_OBJECT

public:
    UpdateBlockRunner();
    ~UpdateBlockRunner() override;

    // The block (GUI thread only); null once the block has been deleted.
    virtual Qt3DPointCloudBlockEntity *getBlock() const { return block.data(); }
    // Takes what run needs from the block: its file and its layers.
    virtual void setBlock(Qt3DPointCloudBlockEntity *value);

    void run() override;

    bool isRunDone() const { return runDone.load(std::memory_order_acquire); }
    // The 19-byte vertex records read; empty when nothing was found.
    const QByteArray &getVertexData() const { return vertexData; }

    // Vertex records of the valid cells of a block's layers, as the mesh reads them.
    static QByteArray vertexRecords(const vyx::ScanLineBlock &block);

signals:
    void finished();

private:
    void load();

    QPointer<Qt3DPointCloudBlockEntity> block;
    QString filePath;
    QList<int> layerTypes;
    QByteArray vertexData;
    std::atomic<bool> runDone{false};
};
