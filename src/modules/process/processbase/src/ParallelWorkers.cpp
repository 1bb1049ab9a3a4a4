#include "ParallelWorkers.h"

#include <QDebug>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>

namespace parallelworkers {

namespace {

// The shares of one call. Any thread claims the next share by counting it
// off; the caller waits only for shares other threads have claimed.
struct Batch
{
    const std::function<void(int)> *share = nullptr;
    int workers = 0;
    std::atomic<int> next{1};
    std::mutex mutex;
    std::condition_variable ended;
    int done = 0;

    // Runs the next unclaimed share; false when none is left.
    bool runOne()
    {
        const int w = next.fetch_add(1, std::memory_order_relaxed);
        if (w >= workers)
            return false;
        (*share)(w);
        std::lock_guard<std::mutex> lock(mutex);
        if (++done == workers - 1)
            ended.notify_all();
        return true;
    }
};

// Threads kept between calls: a search or a filter calls for workers
// hundreds of times a second, and a thread started for each call costs its
// start, its stack's page faults and its join. Calls nest (a share may ask
// for workers of its own), so a call never waits for a thread of the pool
// to become free: it takes idle ones, starts new ones up to the cap, and
// runs whatever no thread claimed itself.
class Pool
{
public:
    void post(const std::shared_ptr<Batch> &batch)
    {
        std::unique_lock<std::mutex> lock(m_mutex);
        m_queue.push_back(batch);
        const int wanted = batch->workers - 1;
        const int woken = std::min(wanted, m_idle);
        m_idle -= woken;
        m_wakeups += woken;
        for (int k = 0; k < woken; ++k)
            m_wake.notify_one();
        for (int k = woken; k < wanted && m_threads < cap(); ++k) {
            try {
                std::thread([this] { serve(); }).detach();
                ++m_threads;
            } catch (const std::system_error &e) {
                qWarning() << "runWorkers: no further worker thread, the caller runs its share:"
                           << e.what();
                break;
            }
        }
    }

private:
    static int cap()
    {
        static const int threads = 8 * int(std::max(1u, std::thread::hardware_concurrency())) + 64;
        return threads;
    }

    std::shared_ptr<Batch> claimable()
    {
        while (!m_queue.empty()) {
            std::shared_ptr<Batch> front = m_queue.front();
            if (front->next.load(std::memory_order_relaxed) < front->workers)
                return front;
            m_queue.pop_front();
        }
        return nullptr;
    }

    void serve()
    {
        std::unique_lock<std::mutex> lock(m_mutex);
        for (;;) {
            while (const std::shared_ptr<Batch> batch = claimable()) {
                lock.unlock();
                batch->runOne();
                lock.lock();
            }
            ++m_idle;
            m_wake.wait(lock, [this] { return m_wakeups > 0; });
            --m_wakeups;
        }
    }

    std::mutex m_mutex;
    std::condition_variable m_wake;
    std::deque<std::shared_ptr<Batch>> m_queue;
    int m_idle = 0;
    int m_wakeups = 0;
    int m_threads = 0;
};

// Never destroyed: its threads wait on it until the process ends.
Pool &pool()
{
    static Pool *const instance = new Pool;
    return *instance;
}

} // namespace

void runShares(int workers, const std::function<void(int)> &share)
{
    if (workers <= 1) {
        share(0);
        return;
    }
    auto batch = std::make_shared<Batch>();
    batch->share = &share;
    batch->workers = workers;
    pool().post(batch);
    share(0);
    while (batch->runOne()) {
    }
    std::unique_lock<std::mutex> lock(batch->mutex);
    batch->ended.wait(lock, [&] { return batch->done == workers - 1; });
}

} // namespace parallelworkers
