#include "TileRunnerThreadPool.h"

#include "UpdateTileRunnable.h"

#include <QList>
#include <QMap>
#include <QThread>

#include <algorithm>

TileRunnerThreadPool::TileRunnerThreadPool()
{
    setMaxThreadCount(std::max(1, QThread::idealThreadCount() - 1));
}

TileRunnerThreadPool::~TileRunnerThreadPool()
{
    cancelAll();
    QThreadPool::waitForDone();
}

TileRunnerThreadPool &TileRunnerThreadPool::instance()
{
    static TileRunnerThreadPool pool;
    return pool;
}

int TileRunnerThreadPool::waitingLimit() const
{
    return 64 * std::max(1, maxThreadCount());
}

int TileRunnerThreadPool::waitingCount()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return waiting.size();
}

int TileRunnerThreadPool::runningCount()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return running.size();
}

void TileRunnerThreadPool::enqueue(std::shared_ptr<UpdateTileRunnable> batch)
{
    if (!batch)
        return;
    std::unique_lock<std::mutex> lock(m_mutex);
    // Room comes when a batch finishes (which may start a waiting one) or the
    // waiting list is cancelled.
    m_changed.wait(lock, [this] { return waiting.size() < waitingLimit(); });
    const qint64 key = batch->tileKey();
    if (running.contains(key))
        waiting.insert(key, batch); // first among the entries of its key
    else
        startRunnable(batch);
}

void TileRunnerThreadPool::startRunnable(std::shared_ptr<UpdateTileRunnable> batch)
{
    const qint64 key = batch->tileKey();
    waiting.remove(key, batch);
    running.insert(key, batch);
    // Counts as running from here on, also while it waits in the thread
    // pool's own queue; the running map keeps it alive until it is booked.
    QThreadPool::start(batch.get(), 0);
}

void TileRunnerThreadPool::onFinished(std::shared_ptr<UpdateTileRunnable> batch)
{
    // Destroyed after the lock is let go: a batch's destructor must not run
    // under the pool mutex.
    QList<std::shared_ptr<UpdateTileRunnable>> done;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        const qint64 key = batch->tileKey();
        running.remove(key, batch);
        done.append(batch);
        batch.reset();

        // The newest waiting batch of the same tile goes next.
        const auto next = waiting.find(key);
        if (next != waiting.end())
            startRunnable(next.value());

        if (activeThreadCount() < maxThreadCount()) {
            // Idle tiles whose waiting batches are the largest start first.
            QMultiMap<int, std::shared_ptr<UpdateTileRunnable>> bySize;
            for (auto it = waiting.cbegin(); it != waiting.cend(); ++it) {
                if (!running.contains(it.key()))
                    bySize.insert(-it.value()->pointCount, it.value());
            }
            for (auto it = bySize.cbegin();
                 it != bySize.cend() && activeThreadCount() < maxThreadCount(); ++it) {
                if (!running.contains(it.value()->tileKey()))
                    startRunnable(it.value());
            }
        }
        m_changed.notify_all();
    }
}

void TileRunnerThreadPool::cancelAll()
{
    QList<std::shared_ptr<UpdateTileRunnable>> dropped;
    std::lock_guard<std::mutex> lock(m_mutex);
    dropped = waiting.values();
    waiting.clear();
    for (auto it = running.end(); it != running.begin();) {
        --it;
        it.value()->setTryStop(true);
    }
    m_changed.notify_all();
}

void TileRunnerThreadPool::waitForIdle()
{
    std::unique_lock<std::mutex> lock(m_mutex);
    m_changed.wait(lock, [this] { return running.isEmpty() && waiting.isEmpty(); });
}
