#pragma once

#include <QMultiMap>
#include <QThreadPool>

#include <condition_variable>
#include <memory>
#include <mutex>

class UpdateTileRunnable;

// The process-wide pool that applies tile batches: batches of one tile run one
// after the other (the newest waiting one next), batches of different tiles in
// parallel. Producers are held back while too many batches wait, so the points
// in flight stay bounded.
//
// A batch's end is booked by the worker thread that ran it, not through the
// event loop of some thread, so the pool drains whether or not any thread
// processes events.
class TileRunnerThreadPool : public QThreadPool
{
    Q_OBJECT

public:
    TileRunnerThreadPool();
    ~TileRunnerThreadPool() override;

    static TileRunnerThreadPool &instance();

    // Starts the batch now or queues it behind the running batch of its tile.
    // Blocks while 64 batches per pool thread are waiting.
    void enqueue(std::shared_ptr<UpdateTileRunnable> batch);
    // Drops every waiting batch and asks the running ones to stop.
    void cancelAll();
    // Returns when no batch is waiting or running.
    void waitForIdle();
    // Books the end of a batch and starts what may start now; called by the
    // thread that ran it.
    void onFinished(std::shared_ptr<UpdateTileRunnable> batch);

    int waitingCount();
    int runningCount();

private:
    // Pool mutex held.
    void startRunnable(std::shared_ptr<UpdateTileRunnable> batch);
    int waitingLimit() const;

    // std::mutex so that ThreadSanitizer sees the hand-overs.
    std::mutex m_mutex;
    std::condition_variable m_changed;
    QMultiMap<qint64, std::shared_ptr<UpdateTileRunnable>> waiting;
    QMultiMap<qint64, std::shared_ptr<UpdateTileRunnable>> running;
};
