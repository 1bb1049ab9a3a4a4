#pragma once

#include <QDebug>

#include <algorithm>
#include <system_error>
#include <thread>
#include <vector>

// Runs work(worker, workers) on the given number of workers, the calling
// thread being worker 0, and returns when all have ended. Plain threads
// rather than an OpenMP region: ThreadSanitizer sees their start and join, so
// the work stays checkable for races. A worker that cannot be started has its
// share run on the calling thread, so every share runs exactly once.
template <typename Work> void runWorkers(int threads, const Work &work)
{
    const int workers = std::max(1, threads);
    std::vector<std::thread> started;
    started.reserve(size_t(workers - 1));
    std::vector<int> inline_;
    for (int w = 1; w < workers; ++w) {
        try {
            started.emplace_back([&work, w, workers] { work(w, workers); });
        } catch (const std::system_error &e) {
            qWarning() << "runWorkers: worker" << w << "runs on the calling thread:" << e.what();
            inline_.push_back(w);
        }
    }
    work(0, workers);
    for (int w : inline_)
        work(w, workers);
    for (std::thread &t : started)
        t.join();
}
