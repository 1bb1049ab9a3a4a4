/*
 * Loads scans and their blocks on two thread pools and hands the results back on the GUI thread.
 * updateScan has a scan's index read, buildHierarchy turns the index into a tree of blocks, and
 * insertScan announces it. After that each updateFrame frees memory if it runs short, reports the
 * blocks that have data and schedules the missing ones, largest first. Runners signal through
 * queued connections, and their results are taken over only in the GUI-thread handlers.
 * Hierarchies not yet hung under an entity are owned here; later the scene owns them and the maps
 * hold plain pointers, so removeScan has to come before a deletion.
 */
#include "qt3d/Qt3DPointCloudUpdater.h"

#include "VYXx.h"
#include "elements/ElementRegisterScan.h"
#include "foundation/KillProcessHelper.h"
#include "foundation/MireveldApplication.h"
#include "foundation/cputimer.h"
#include "foundation/ktdefsHelper.h"
#include "qt3d/FrameBlockUpdate.h"
#include "qt3d/LoadScanRunner.h"
#include "qt3d/Qt3DPointCloudBlockEntity.h"
#include "qt3d/UpdateBlockRunner.h"

#include <QDebug>
#include <QMutexLocker>
#include <QThread>
#include <QTimer>

#include <algorithm>

namespace {

void checkMainThread()
{
    // Without an application object the check is skipped.
    if (MireveldApplication *app = MireveldApplication::instance())
        app->checkMainThread();
}

QString binaryId(qint64 id)
{
    // The lowest bit comes first, in groups of eight: id 5 starts with "10100000".
    QString s;
    for (int bit = 0; bit < 64; ++bit) {
        s += (quint64(id) >> bit) & 1 ? QLatin1Char('1') : QLatin1Char('0');
        if (bit % 8 == 7)
            s += QLatin1Char(' ');
    }
    return s;
}

} // namespace

Qt3DPointCloudUpdater::Qt3DPointCloudUpdater(QObject *parent)
    : QObject(parent), freeMemory([] { return getFreeMemory(); })
{
    // One thread is left for the GUI: 8 cores give 7 workers, a single core still gives 1.
    const int threads = std::max(1, QThread::idealThreadCount() - 1);
    blockPool.setMaxThreadCount(threads);
    scanPool.setMaxThreadCount(threads);
}

Qt3DPointCloudUpdater::~Qt3DPointCloudUpdater()
{
    qDebug() << "Qt3DPointCloudUpdater::~Qt3DPointCloudUpdater";
    setTryStop(true);
    // Loads not yet started are dropped instead of waited for; their runners
    // are deleted with the running ones below.
    blockPool.clear();
    blockPool.waitForDone(-1);
    scanPool.waitForDone(-1);
    // Runners are deleted only once both pools are idle, since until then a pool thread may be
    // working in them.
    qDeleteAll(running);
    deleteUnplacedHierarchies();
    // As in scanRunnerDone, a loader is detached before it is deleted.
    for (LoadScanRunner *r : loading)
        CStatusAdapter::detach(r, nullptr);
    qDeleteAll(loading);
}

// Starts reading a scan's index unless its blocks exist or a loader is already at work. A scan
// whose hierarchy came out empty leaves no entry in the map, so it can be requested again.
void Qt3DPointCloudUpdater::updateScan(sptr_<ElementScan> selem)
{
    checkMainThread();
    if (!selem)
        return;
    QMutexLocker lock(&mutex);
    if (blocks.contains(selem))
        return;
    // A scan whose index is still being read is not read a second time.
    for (LoadScanRunner *r : loading) {
        if (r->getScan() == selem)
            return;
    }
    auto *runner = new LoadScanRunner();
    runner->setScan(selem);
    runner->addMaster(this);
    // A loader made after a stop is still started; it ends as cancelled and is cleaned up in the
    // usual way by scanRunnerDone.
    if (isTryStop())
        runner->setTryStop(true);
    loading.append(runner);
    connect(runner, &LoadScanRunner::finished, this, &Qt3DPointCloudUpdater::computeScheduledScan,
            Qt::QueuedConnection);
    scanPool.start(runner, 1);
}

void Qt3DPointCloudUpdater::computeScheduledScan()
{
    if (auto *runner = qobject_cast<LoadScanRunner *>(sender()))
        scanRunnerDone(runner);
}

// Takes what it needs from the loader, deletes it and goes on to the hierarchy. While it waits for
// the loader's last step, the loader stays in the list, so the destructor would still find and
// delete it; the timer is bound to this object and dies with it.
void Qt3DPointCloudUpdater::scanRunnerDone(LoadScanRunner *runner)
{
    if (!runner->isRunDone()) {
        // The signal can overtake the runner's last step; look again shortly.
        QTimer::singleShot(1, this, [this, runner] { scanRunnerDone(runner); });
        return;
    }
    sptr_<ElementScan> scan = runner->getScan();
    const bool cancelled = runner->isTryStop();
    const bool rejected = runner->isIndexRejected();
    const std::shared_ptr<vyx::VYXx> readIndex = runner->getIndex();
    {
        QMutexLocker lock(&mutex);
        loading.removeAll(runner);
    }
    CStatusAdapter::detach(runner, nullptr);
    delete runner;
    // removeScan cancels a loader this way, so a removed scan gets no hierarchy.
    if (!scan || cancelled)
        return;
    if (rejected) {
        // Only the index that was read is dropped, not one set since.
        if (scan->getLODIndex() == readIndex)
            scan->setLODIndex(nullptr);
        return;
    }
    buildHierarchy(scan);
}

// Makes a disabled block for each id, files the blocks under a single root and records those that
// found a place. The lock is held throughout, but insertScan is sent after its release.
void Qt3DPointCloudUpdater::buildHierarchy(sptr_<ElementScan> scan)
{
    std::shared_ptr<vyx::VYXx> lod = scan->getLODIndex();
    if (!lod)
        return;
    Qt3DPointCloudBlockEntity *superBlock = nullptr;
    {
        QMutexLocker lock(&mutex);
        if (blocks.contains(scan))
            return;
        const QList<qint64> ids = lod->getScanIDs();
        if (ids.isEmpty())
            return;
        // Sizes and motions belong to the ids by position. Where a list is too short the block
        // keeps size 0 or a zero origin; with size 0 it fails the manager's pixel test.
        const QList<double> sizes = lod->getScanCubeSizes();
        const QList<cv::Mat> motions = lod->getScanMotions(cv::Mat::eye(4, 4, CV_64F));
        QMultiMap<int, Qt3DPointCloudBlockEntity *> byLevel;
        for (int i = 0; !isTryStop() && i < ids.size(); ++i) {
            auto *b = new Qt3DPointCloudBlockEntity();
            b->setEnabled(false);
            b->setID(ids[i]);
            b->setSource(lod);
            b->setSize(i < sizes.size() ? sizes[i] : 0.0);
            b->setPointCount(lod->getPointCount(ids[i]));
            b->setLevel(lod->getLevelOfDetail(ids[i]));
            if (i < motions.size() && motions[i].rows >= 3 && motions[i].cols >= 4) {
                cv::Mat m;
                motions[i].convertTo(m, CV_64F);
                b->setOrigin(QVector3D(float(m.at<double>(0, 3)), float(m.at<double>(1, 3)),
                                       float(m.at<double>(2, 3))));
            }
            // Sorted by level, so that parents can be filed before their children whatever the
            // order of the ids.
            byLevel.insert(b->getLevel(), b);
        }
        const QList<Qt3DPointCloudBlockEntity *> supers = byLevel.values(0);
        qDebug() << "Number of LOD - scans: " << byLevel.size();
        qDebug() << "Number of SuperBlocks: " << supers.size();
        if (supers.size() != 1)
            qWarning() << "Error: We have more than one superBlock: " << supers.size();
        // A stop during the loop above leaves only part of the blocks made; these are deleted here
        // as well.
        if (supers.isEmpty() || isTryStop()) {
            // Nothing to hang the blocks under: build nothing, report nothing.
            qDeleteAll(byLevel);
            return;
        }
        // values() lists the latest insertion first, so of several level-0 blocks the one last in
        // the ids becomes the root and the others are discarded.
        superBlock = supers.first();
        QList<Qt3DPointCloudBlockEntity *> filed{superBlock};
        QList<Qt3DPointCloudBlockEntity *> unfiled = supers.mid(1);
        // addChildLOD needs the parent of the level above in place. If a level-2 block is missing,
        // the level-3 blocks below it are refused, and so on down.
        for (int level = 1; level <= 7; ++level) {
            for (Qt3DPointCloudBlockEntity *b : byLevel.values(level)) {
                if (superBlock->addChildLOD(b)) {
                    filed.append(b);
                } else {
                    qWarning().noquote()
                        << " ++ In " << binaryId(b->getID()) << "LOD: " << b->getLevel()
                        << " ++ ERROR: Could not be inserted in the hierarchy "
                           "from superblock";
                    unfiled.append(b);
                }
            }
        }
        // The loops above reach levels 0 to 7 only; blocks of other levels are gathered here so
        // that they are deleted too.
        for (Qt3DPointCloudBlockEntity *b : byLevel) {
            if (b->getLevel() < 0 || b->getLevel() > 7)
                unfiled.append(b);
        }
        // Blocks outside the hierarchy are never drawn; nothing else owns them.
        qDeleteAll(unfiled);
        for (Qt3DPointCloudBlockEntity *b : filed)
            blocks.insert(scan, b);
    }
    emit insertScan(scan);
}

// Takes no lock itself: startScheduledRunners calls it with the mutex held, the destructor once
// the pools are idle.
void Qt3DPointCloudUpdater::deleteUnplacedHierarchies()
{
    // A hierarchy not yet hung under its scan entity (its insertion still on
    // the way) belongs to nobody else.
    QList<Qt3DPointCloudBlockEntity *> unplaced;
    for (Qt3DPointCloudBlockEntity *b : blocks) {
        if (b->getLevel() == 0 && !b->parentNode())
            unplaced.append(b);
    }
    // Deleted only after the walk: their blocks are in the map too.
    qDeleteAll(unplaced);
}

Qt3DPointCloudBlockEntity *Qt3DPointCloudUpdater::getSuperBlock(sptr_<ElementScan> scan)
{
    QMutexLocker lock(&mutex);
    // Equal keys lie next to each other in the map, so the walk ends at the first entry of another
    // scan.
    for (auto it = blocks.constFind(scan); it != blocks.constEnd() && it.key() == scan; ++it) {
        if (it.value()->getLevel() == 0)
            return it.value();
    }
    return nullptr;
}

// Forgets a scan without deleting its blocks, which is up to the caller afterwards. Runners cannot
// be deleted in mid-work; they are told to stop and their results are dropped when they report.
void Qt3DPointCloudUpdater::removeScan(sptr_<ElementScan> scan)
{
    QMutexLocker lock(&mutex);
    const QList<Qt3DPointCloudBlockEntity *> gone = blocks.values(scan);
    blocks.remove(scan);
    for (Qt3DPointCloudBlockEntity *b : gone) {
        // Both lists hold plain pointers, which would dangle once the caller deletes the blocks.
        scheduled.removeAll(b);
        ready.removeAll(b);
    }
    for (UpdateBlockRunner *r : running) {
        if (gone.contains(r->getBlock()))
            r->setTryStop(true);
    }
    for (LoadScanRunner *r : loading) {
        if (r->getScan() == scan)
            r->setTryStop(true);
    }
}

void Qt3DPointCloudUpdater::updateFrame(sptr_<FrameBlockUpdate> frame)
{
    checkMainThread();
    if (!frame)
        return;
    // Memory is freed first, so that blocks outside the frame make room for the loads started
    // below.
    garbage(frame);
    auto report = std::make_shared<FrameBlockUpdate>();
    QMultiMap<double, Qt3DPointCloudBlockEntity *> missing;
    for (const QPointer<Qt3DPointCloudBlockEntity> &p : frame->blocks) {
        Qt3DPointCloudBlockEntity *b = p.data();
        if (!b)
            continue;
        // Blocks with data are reported again in each frame; updateMesh does nothing for those
        // that already have a mesh.
        if (!b->vertexData.isEmpty())
            report->blocks.append(b);
        else if (b->getLoadState() != Qt3DPointCloudBlockEntity::Loading)
            missing.insert(b->getSize(), b);
    }
    if (!report->blocks.isEmpty())
        emit frameUpdate(report);
    {
        QMutexLocker lock(&mutex);
        // Replaces the whole schedule: blocks still waiting from an earlier frame are forgotten,
        // while loads already running go on.
        scheduled = missing.values();
    }
    startScheduledRunners();
}

// Frees vertex data of blocks outside the frame until enough memory counts as free, and returns
// the blocks it emptied. It does nothing while free memory is above the limit.
QList<Qt3DPointCloudBlockEntity *> Qt3DPointCloudUpdater::garbage(sptr_<FrameBlockUpdate> frame)
{
    QList<Qt3DPointCloudBlockEntity *> freed;
    qint64 free = freeMemory ? freeMemory() : getFreeMemory();
    if (free > kFreeMemoryLimit)
        return freed;
    TicTocHelper timer(QStringLiteral("Qt3DPointCloudUpdater::garbage"));
    QSet<Qt3DPointCloudBlockEntity *> inFrame;
    if (frame) {
        for (const QPointer<Qt3DPointCloudBlockEntity> &p : frame->blocks) {
            if (p)
                inFrame.insert(p.data());
        }
    }
    QList<Qt3DPointCloudBlockEntity *> all;
    {
        QMutexLocker lock(&mutex);
        all = blocks.values();
    }
    for (Qt3DPointCloudBlockEntity *b : all) {
        // A loading block is left out because its runner has yet to report; an empty one has
        // nothing to give.
        if (inFrame.contains(b) || b->vertexData.isEmpty() ||
            b->getLoadState() == Qt3DPointCloudBlockEntity::Loading)
            continue;
        // The freed bytes are added to the first reading instead of asking the system again: a
        // block of 1000 points counts as 19000 bytes.
        free += b->vertexData.size();
        b->vertexData.clear();
        b->vertexData.squeeze();
        // Back to Idle, so a later frame that shows the block schedules a new load.
        b->setLoadState(Qt3DPointCloudBlockEntity::Idle);
        freed.append(b);
        if (free > kFreeMemoryLimit)
            return freed;
    }
    if (!freed.isEmpty())
        emit frameUpdate(std::make_shared<FrameBlockUpdate>(freed));
    timer.setText(QStringLiteral("%1 GarbageBlocks: %2")
                      .arg(QStringLiteral("Qt3DPointCloudUpdater::garbage"))
                      .arg(freed.size()));
    return freed;
}

void Qt3DPointCloudUpdater::startScheduledRunners()
{
    QMutexLocker lock(&mutex);
    if (isTryStop()) {
        // Must come before blocks.clear(), as it finds the unplaced roots by walking that map.
        deleteUnplacedHierarchies();
        blocks.clear();
        scheduled.clear();
        qDebug() << "Qt3DPointCloudUpdater::startScheduledRunners"
                 << " Stop requested";
        return;
    }
    while (!scheduled.isEmpty() && running.size() < kMaxRunners) {
        // The list is sorted by rising size, so the largest missing block is taken from the end.
        Qt3DPointCloudBlockEntity *b = scheduled.takeLast();
        auto *runner = new UpdateBlockRunner();
        runner->setBlock(b);
        // Set before the runner starts: updateFrame will not schedule the block twice, and garbage
        // leaves it alone.
        b->setLoadState(Qt3DPointCloudBlockEntity::Loading);
        running.append(runner);
        connect(runner, &UpdateBlockRunner::finished, this, &Qt3DPointCloudUpdater::onBlockReady,
                Qt::QueuedConnection);
        blockPool.start(runner, 1);
    }
}

void Qt3DPointCloudUpdater::onBlockReady()
{
    checkMainThread();
    if (auto *runner = qobject_cast<UpdateBlockRunner *>(sender())) {
        // Disconnected first, because blockRunnerDone deletes the runner and may be entered again
        // through its own timer.
        disconnect(runner, &UpdateBlockRunner::finished, this,
                   &Qt3DPointCloudUpdater::onBlockReady);
        blockRunnerDone(runner);
    }
}

// Moves a finished runner's data into its block and refills the free runner slot. Finished blocks
// are collected and reported in batches.
void Qt3DPointCloudUpdater::blockRunnerDone(UpdateBlockRunner *runner)
{
    if (!runner->isRunDone()) {
        QTimer::singleShot(1, this, [this, runner] { blockRunnerDone(runner); });
        return;
    }
    if (runner->isError())
        qWarning() << "Qt3DPointCloudUpdater::onBlockReady"
                   << "Error: " << ktdefs::jobStatusText(runner->getErrorCode());
    bool moreWork = false;
    int waiting = 0;
    {
        QMutexLocker lock(&mutex);
        running.removeAll(runner);
        // A block of a removed scan is gone (or no longer ours): its result is dropped.
        Qt3DPointCloudBlockEntity *b = runner->getBlock();
        if (b && !runner->isTryStop()) {
            b->vertexData = runner->getVertexData();
            // A load that gave no bytes leaves the block Idle, so a later frame tries again.
            b->setLoadState(b->vertexData.isEmpty() ? Qt3DPointCloudBlockEntity::Idle
                                                    : Qt3DPointCloudBlockEntity::Loaded);
            ready.append(b);
        } else if (b) {
            b->setLoadState(Qt3DPointCloudBlockEntity::Idle);
        }
        // Counted after this runner has left the list, so the last one finds no more work and the
        // remaining blocks are reported.
        moreWork = !scheduled.isEmpty() || !running.isEmpty();
        waiting = ready.size();
    }
    delete runner;
    // Held back only while at most kReportBatch blocks wait and others are still to come.
    if (waiting <= kReportBatch && moreWork) {
        startScheduledRunners();
        return;
    }
    reportReady();
    startScheduledRunners();
}

void Qt3DPointCloudUpdater::reportReady()
{
    auto report = std::make_shared<FrameBlockUpdate>();
    {
        QMutexLocker lock(&mutex);
        for (Qt3DPointCloudBlockEntity *b : ready)
            report->blocks.append(b);
        // Emptied under the same lock as the copy, so each finished load is reported once; the
        // signal goes out after the lock is released.
        ready.clear();
    }
    if (!report->blocks.isEmpty())
        emit frameUpdate(report);
}

QList<Qt3DPointCloudBlockEntity *> Qt3DPointCloudUpdater::getRunningBlocks() const
{
    QMutexLocker lock(&mutex);
    QList<Qt3DPointCloudBlockEntity *> list;
    for (UpdateBlockRunner *r : running)
        list.append(r->getBlock());
    return list;
}

QList<Qt3DPointCloudBlockEntity *> Qt3DPointCloudUpdater::getScheduledBlocks() const
{
    QMutexLocker lock(&mutex);
    // The block to be started next is the last in this list.
    return scheduled;
}

QList<Qt3DPointCloudBlockEntity *> Qt3DPointCloudUpdater::getBlocks(sptr_<ElementScan> scan) const
{
    QMutexLocker lock(&mutex);
    return blocks.values(scan);
}

// True from updateScan until scanRunnerDone takes the loader off the list; loads of single blocks
// do not count.
bool Qt3DPointCloudUpdater::isLoading(sptr_<ElementScan> scan) const
{
    QMutexLocker lock(&mutex);
    for (LoadScanRunner *r : loading) {
        if (r->getScan() == scan)
            return true;
    }
    return false;
}
