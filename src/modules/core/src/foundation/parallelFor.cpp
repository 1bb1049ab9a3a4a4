#include "parallelFor.h"

#include <QThread>

#ifdef Q_OS_LINUX
#include <sched.h>
#endif

#include <algorithm>
#include <atomic>
#include <exception>
#include <mutex>
#include <thread>
#include <vector>

namespace ktdefs {

namespace {
std::atomic<int> g_threads{0};

// The cores this process may run on: a process confined to some of the
// machine's cores (taskset, a container's CPU set) that started a thread per
// core of the machine would have its threads take turns on those few, each
// turn costing a switch and the caches' contents. Qt 5 counts the machine's.
int processCores()
{
#ifdef Q_OS_LINUX
    cpu_set_t set;
    CPU_ZERO(&set);
    if (sched_getaffinity(0, sizeof(set), &set) == 0 && CPU_COUNT(&set) > 0)
        return CPU_COUNT(&set);
#endif
    return std::max(1, QThread::idealThreadCount());
}
} // namespace

int workerThreads()
{
    const int set = g_threads.load(std::memory_order_relaxed);
    if (set > 0)
        return set;
    static const int cores = processCores();
    return cores;
}

void setWorkerThreads(int threads)
{
    g_threads.store(std::max(0, threads), std::memory_order_relaxed);
}

void parallelFor(int items, int threads, const std::function<void(int, int)> &work)
{
    threads = std::max(1, std::min(threads, items));
    if (threads == 1) {
        for (int i = 0; i < items; ++i)
            work(i, 0);
        return;
    }
    std::atomic<int> next{0};
    // An exception (out of memory) must not end the process from a helper
    // thread: the first one stops the hand-out and is thrown again here.
    std::mutex failMutex;
    std::exception_ptr failure;
    auto worker = [&](int id) {
        try {
            for (int i = next++; i < items; i = next++)
                work(i, id);
        } catch (...) {
            std::lock_guard<std::mutex> lock(failMutex);
            if (!failure)
                failure = std::current_exception();
            next = items;
        }
    };
    std::vector<std::thread> pool;
    pool.reserve(size_t(threads - 1));
    for (int t = 1; t < threads; ++t)
        pool.emplace_back(worker, t);
    worker(0);
    for (std::thread &t : pool)
        t.join();
    if (failure)
        std::rethrow_exception(failure);
}

} // namespace ktdefs
