/*
 * Computes queued image pyramids on a thread pool and swaps released levels to disk to stay within
 * a memory limit. Adding a pyramid emits compute, whose queued connection runs computePyrMulti on
 * the cache's own thread. That method first frees memory, then moves a batch from queue to running
 * and the pool, waits for it, drops the retired pyramids and emits compute again while work
 * remains. The mutex guards queue, running, retired and garbage as well as the published levels;
 * tiles are swapped out without it.
 */
#include "PyramideImageCache.h"

#include "PyramideImageRunnable.h"
#include "QImageTile.h"
#include "foundation/ConfigFileHandler.h"
#include "foundation/KillProcessHelper.h"
#include "foundation/MireveldApplication.h"
#include "foundation/ktdefsHelper.h"

#include <QDebug>
#include <QDir>
#include <QImage>
#include <QMutexLocker>
#include <QTemporaryDir>
#include <QtGlobal>

#include <algorithm>
#include <random>

namespace {

// The least the budget allows, whatever the free memory says.
constexpr qint64 kMinPyramidLimit = 100000000;

// A fresh folder under the application's temporary folder (the system's one
// for programs without the application object).
QString makeTempFolder()
{
    if (MireveldApplication *app = MireveldApplication::instance())
        return app->createTmp(QString());
    QTemporaryDir dir(QDir::tempPath() + QStringLiteral("/pyr_XXXXXX"));
    dir.setAutoRemove(false);
    return dir.isValid() ? dir.path() : QString();
}

int randomIndex(int n)
{
    // One engine per thread needs no lock. The range includes both ends, so n must be at least 1.
    thread_local std::mt19937 engine{std::random_device{}()};
    return std::uniform_int_distribution<int>(0, n - 1)(engine);
}

} // namespace

std::shared_ptr<PyramideImageCache> PyramideImageCache::getInstance()
{
    static std::shared_ptr<PyramideImageCache> instance(new PyramideImageCache);
    return instance;
}

PyramideImageCache::PyramideImageCache() : MemChangeAdapter(kMinPyramidLimit)
{
    tempPath = makeTempFolder();
    queue.reserve(5000);
    garbage.reserve(5000);
    auto settings = ConfigFileHandler::getInstance();
    const int threads =
        settings->contains(QStringLiteral("PyrCacheThreads"))
            ? std::max(1, int(settings->getInt(QStringLiteral("PyrCacheThreads"), 1)))
            : std::max(1, QThread::idealThreadCount() - 1);
    pool.setMaxThreadCount(threads);
    pool.moveToThread(this);
    // Queued, so computePyrMulti runs in the event loop of this object's thread whoever emits;
    // moveToThread(this) below makes that the cache's own thread.
    connect(this, &PyramideImageCache::compute, this, &PyramideImageCache::computePyrMulti,
            Qt::ConnectionType(Qt::QueuedConnection | Qt::UniqueConnection));
    moveToThread(this);
    setMemLimit(currentLimit());
    qDebug() << "------------";
    qDebug() << "Pyramide Cache Threads: " << threads;
    qDebug() << "Pyramide Cache Memory : " << getMemLimit() / 1024 << " KB";
    qDebug() << "------------";
    startThread();
}

PyramideImageCache::~PyramideImageCache()
{
    // The event loop ends first, because computePyrMulti could still start runnables. quit does
    // not interrupt a slot, so wait lasts until a batch under way is finished.
    quit();
    wait();
    pool.clear();
    pool.waitForDone();
}

qint64 PyramideImageCache::currentLimit()
{
    // A quarter of the free memory, with a floor: 2000000000 gives 500000000, while 300000000
    // would give 75000000 and is raised to 100000000.
    return std::max<qint64>(kMinPyramidLimit, qint64(0.25 * double(getFreeMemory())));
}

void PyramideImageCache::run()
{
    installCrashHandler(kill_Exception_handler);
    exec();
}

void PyramideImageCache::startThread()
{
    if (!isRunning())
        start(QThread::LowestPriority);
}

int PyramideImageCache::getPoolSize()
{
    return pool.maxThreadCount();
}

std::shared_ptr<PyramideImageRunnable> PyramideImageCache::createPyramideImage(QString imageFile,
                                                                               int levelCount)
{
    startThread();
    auto pyramid = std::make_shared<PyramideImageRunnable>(this);
    pyramid->resizeMethod =
        int(ConfigFileHandler::getInstance()->getInt(QStringLiteral("ImageResizeMethod"), 0));
    pyramid->levelCount = levelCount;
    pyramid->tempPath = tempPath;
    auto level0 = std::make_shared<QImageTile>();
    level0->setFileName(imageFile);
    // Read-only mode keeps the caller's file from being written at a swap-out or deleted with the
    // tile.
    level0->setFileMode(Tile::FileReadOnly);
    level0->setMemAdapter(this);
    pyramid->levels.append(level0);
    return pyramid;
}

std::shared_ptr<PyramideImageRunnable>
PyramideImageCache::createPyramideImageFromImage(std::shared_ptr<QImage> image, int levelCount,
                                                 bool save)
{
    auto pyramid = std::make_shared<PyramideImageRunnable>(this);
    pyramid->resizeMethod =
        int(ConfigFileHandler::getInstance()->getInt(QStringLiteral("ImageResizeMethod"), 0));
    pyramid->levelCount = levelCount;
    pyramid->tempPath = tempPath;
    auto level0 = std::make_shared<QImageTile>();
    level0->setMemAdapter(this);
    // The file name is fixed, so each image needs a fresh folder; in tempPath two pyramids would
    // overwrite each other's level 0.
    level0->setData(std::move(image), makeTempFolder() + QStringLiteral("/singlePyrImage.png"));
    // Without the save flag the image is written at its first swap-out, so a
    // swapped-out level 0 can always be loaded again.
    level0->setFileMode(save ? Tile::FilePersistent : Tile::FileTemporary);
    level0->setUseState(Tile::UseReleased);
    pyramid->levels.append(level0);
    return pyramid;
}

void PyramideImageCache::addPyramideImage(std::shared_ptr<PyramideImageRunnable> pyrImage)
{
    if (!pyrImage)
        return;
    {
        QMutexLocker lock(&mutex);
        queue.append(pyrImage);
    }
    startThread();
    // Tested after queueing: if the pool is still busy, computePyrMulti looks at the queue again
    // after its batch and finds the new entry.
    if (pool.activeThreadCount() == 0)
        emit compute();
}

void PyramideImageCache::unqueue(const std::shared_ptr<Tile> &tile)
{
    garbage.removeAll(tile);
}

void PyramideImageCache::removePyramideImage(std::shared_ptr<PyramideImageRunnable> pyrImage)
{
    if (!pyrImage)
        return;
    std::shared_ptr<PyramideImageRunnable> taken;
    QMutexLocker lock(&mutex);
    pyrImage->setStopRequested(1);
    // A pyramid still queued is just removed. Otherwise tryTake succeeds only if no pool thread
    // has begun it, and its entry in running must go here because run will not remove it. One
    // already running sees the stop flag.
    if (queue.removeAll(pyrImage) == 0 && pool.tryTake(pyrImage.get()))
        taken = running.take(pyrImage.get());
    for (const auto &tile : pyrImage->levels)
        unqueue(tile);
    lock.unlock();
}

void PyramideImageCache::clear()
{
    quit();
    wait();
    {
        QMutexLocker lock(&mutex);
        pool.clear();
    }
    pool.waitForDone();
    QList<std::shared_ptr<PyramideImageRunnable>> dropped;
    QList<std::shared_ptr<Tile>> tiles;
    QMutexLocker lock(&mutex);
    // Collected here so that the references go when the function returns, after the mutex is
    // released; destroying a tile may delete its file.
    dropped = queue + running.values() + retired;
    tiles.swap(garbage);
    queue.clear();
    running.clear();
    retired.clear();
    lock.unlock();
}

bool PyramideImageCache::isIdle()
{
    QMutexLocker lock(&mutex);
    // computePyrMulti holds the mutex from taking a pyramid off the queue until the pool has it,
    // so none slips between the two tests.
    return queue.isEmpty() && pool.activeThreadCount() == 0;
}

std::shared_ptr<PyramideImageRunnable> PyramideImageCache::takeNext()
{
    const int n = queue.size();
    int index = 0;
    if (n > 1) {
        switch (pickMode) {
        case 1:
            index = n - 1;
            break;
        case 2:
            index = randomIndex(n);
            break;
        case 3:
            // With 250 queued, the draw of 0 to 99 gives an index from 249 down to 150.
            index = n - 1 - randomIndex(std::min(n, 100));
            break;
        default:
            break;
        }
    }
    return queue.takeAt(index);
}

void PyramideImageCache::computePyrMulti()
{
    tryGarbage();
    {
        QMutexLocker lock(&mutex);
        int started = 0;
        while (!queue.isEmpty()) {
            std::shared_ptr<PyramideImageRunnable> pyramid = takeNext();
            if (!pyramid->isStopRequested() && !pyramid->levels.isEmpty()) {
                const std::shared_ptr<Tile> level0 = pyramid->levels.first();
                // Held before the pool sees it: getData in run demands this state, and tryGarbage
                // passes over held tiles.
                level0->setUseState(Tile::UseHeld);
                unqueue(level0);
                running.insert(pyramid.get(), pyramid);
                pool.start(pyramid.get(), 1);
                ++started;
            }
            // Skipped pyramids do not count; with 7 pool threads the batch ends at 28.
            if (started >= 4 * pool.maxThreadCount())
                break;
        }
    }
    pool.waitForDone();
    bool more;
    QList<std::shared_ptr<PyramideImageRunnable>> done;
    {
        QMutexLocker lock(&mutex);
        more = !queue.isEmpty();
        done.swap(retired);
    }
    done.clear();
    if (more)
        emit compute();
}

bool PyramideImageCache::tryGarbage()
{
    setMemLimit(currentLimit());
    if (getMemUsed() < getMemLimit())
        return false;
    for (;;) {
        std::shared_ptr<Tile> tile;
        {
            QMutexLocker lock(&mutex);
            if (garbage.isEmpty() || getMemUsed() < getMemLimit())
                break;
            tile = garbage.takeFirst();
            // A held tile only loses its entry here; releaseTile adds a new one.
            if (tile->getUseState() == Tile::UseHeld)
                continue;
            // Marked under the lock, so requestTile returns null for this tile while its file is
            // being written.
            tile->setUseState(Tile::UseHeld);
        }
        // A level whose write failed stays resident and keeps its mode, so a
        // later pass may try again.
        if (tile->swapOut() == Tile::Swap::Dropped)
            tile->setFileMode(Tile::FileReadOnly);
        tile->setUseState(Tile::UseReleased);
    }
    return true;
}
