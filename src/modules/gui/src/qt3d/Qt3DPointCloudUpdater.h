#pragma once

#include "CStatus.h"
#include "mvc/MVCBase.h"

#include <QList>
#include <QMap>
#include <QMutex>
#include <QObject>
#include <QThreadPool>

#include <functional>
#include <memory>

class ElementScan;
class FrameBlockUpdate;
class LoadScanRunner;
class Qt3DPointCloudBlockEntity;
class UpdateBlockRunner;

// The worker half of the point-cloud streaming: builds a scan's block
// hierarchy from its level-of-detail index, frees block data when memory runs
// short, and loads the blocks a frame misses, largest first, at most four at
// a time. Lives on the GUI thread; talks to the manager by queued signals.
class Qt3DPointCloudUpdater : public QObject, public CStatusAdapter
{
    Q_OBJECT

public:
    // Block data is freed only while free memory is at most this.
    static constexpr qint64 kFreeMemoryLimit = qint64(1) << 30;
    // Loaded blocks are reported once more than this many wait.
    static constexpr int kReportBatch = 100;
    static constexpr int kMaxRunners = 4;

    explicit Qt3DPointCloudUpdater(QObject *parent = nullptr);
    ~Qt3DPointCloudUpdater() override;

    void startScheduledRunners();
    Qt3DPointCloudBlockEntity *getSuperBlock(sptr_<ElementScan> scan);
    // Forgets every block of the scan and cancels its runners; call it
    // before the scan's entities are deleted. Late results find nothing.
    void removeScan(sptr_<ElementScan> scan);

    // Where garbage reads the free memory (the system's by default).
    void setFreeMemorySource(std::function<qint64()> source) { freeMemory = std::move(source); }
    // The blocks whose runners run now, in start order.
    QList<Qt3DPointCloudBlockEntity *> getRunningBlocks() const;
    QList<Qt3DPointCloudBlockEntity *> getScheduledBlocks() const;
    QList<Qt3DPointCloudBlockEntity *> getBlocks(sptr_<ElementScan> scan) const;
    bool isLoading(sptr_<ElementScan> scan) const;

signals:
    void insertScan(sptr_<ElementScan> scan);
    void frameUpdate(sptr_<FrameBlockUpdate> frame);

public slots:
    void updateScan(sptr_<ElementScan> selem);
    void updateFrame(sptr_<FrameBlockUpdate> frame);
    void onBlockReady();
    QList<Qt3DPointCloudBlockEntity *> garbage(sptr_<FrameBlockUpdate> frame);
    void computeScheduledScan();

private:
    void blockRunnerDone(UpdateBlockRunner *runner);
    void scanRunnerDone(LoadScanRunner *runner);
    void buildHierarchy(sptr_<ElementScan> scan);
    void reportReady();
    // Called with the mutex held, or from the destructor.
    void deleteUnplacedHierarchies();

    QThreadPool blockPool;
    QThreadPool scanPool;
    mutable QMutex mutex;
    QList<UpdateBlockRunner *> running;
    QList<LoadScanRunner *> loading;
    QList<Qt3DPointCloudBlockEntity *> scheduled;
    QList<Qt3DPointCloudBlockEntity *> ready;
    QMultiMap<sptr_<ElementScan>, Qt3DPointCloudBlockEntity *> blocks;
    std::function<qint64()> freeMemory;
};
