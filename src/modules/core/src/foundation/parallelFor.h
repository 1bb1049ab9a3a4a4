#pragma once

#include <functional>

namespace ktdefs {

// Threads that heavy work runs on at the same time: one per core, unless set.
int workerThreads();
// Sets the number for the whole process (0: one per core again); results do
// not depend on it, which is how that is tested.
void setWorkerThreads(int threads);

// Runs work(item, worker) for every item in [0, items) on up to threads
// threads, the calling one among them, and returns when all items are done.
// Items are handed out in rising order; worker is in [0, threads) and names
// the thread, so per-thread buffers can be indexed by it. An exception thrown
// by work stops the hand-out and is thrown again in the calling thread.
void parallelFor(int items, int threads, const std::function<void(int, int)> &work);

// Cuts [0, count) into parts pieces of nearly equal size; the first and one
// past the last index of piece part.
inline int pieceBegin(int count, int parts, int part)
{
    return int((long long)count * part / parts);
}

} // namespace ktdefs
