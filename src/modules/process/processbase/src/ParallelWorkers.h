#pragma once

#include <algorithm>
#include <functional>

namespace parallelworkers {

// Runs share(w) for every w in [0, workers), share 0 on the calling thread,
// and returns when all have ended.
void runShares(int workers, const std::function<void(int)> &share);

} // namespace parallelworkers

// Runs work(worker, workers) on the given number of workers, the calling
// thread being worker 0, and returns when all have ended. Every share runs
// exactly once: one that no thread of the pool takes in time, or that finds
// the pool full, runs on the calling thread.
template <typename Work> void runWorkers(int threads, const Work &work)
{
    const int workers = std::max(1, threads);
    if (workers == 1) {
        work(0, 1);
        return;
    }
    parallelworkers::runShares(workers, [&work, workers](int w) { work(w, workers); });
}
