#pragma once

#include <condition_variable>
#include <mutex>

namespace vyx {

// Counts the runnables of one batch on a pool and hands their results back
// (done, wait) through a std::mutex, whose hand-over ThreadSanitizer sees;
// the one inside Qt's own pool it cannot see. A runnable takes its batch with
// an acquiring load of the pointer its constructor stored last (releasing),
// which hands the job itself over the same visible way.
class JobBatch
{
public:
    void add()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        ++m_pending;
    }
    // Called last in a runnable's run().
    void done()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        --m_pending;
        m_done.notify_all();
    }
    bool isDone()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_pending == 0;
    }
    void wait()
    {
        std::unique_lock<std::mutex> lock(m_mutex);
        m_done.wait(lock, [this] { return m_pending == 0; });
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_done;
    int m_pending = 0;
};

} // namespace vyx
