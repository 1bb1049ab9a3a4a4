#pragma once

#include "CBase.h"
#include "CCommandScanData.h"
#include "CSplitter.h"
#include "VYXchunk.h"

#include <QThread>

#include <condition_variable>
#include <mutex>

#include <functional>

// A processing stage for graph tests: woken by its splitter, it pulls blocks
// on its own thread and records them. A wake-up that arrives while its thread
// is finishing a pass makes it pass again, so no block is left behind.
class TestStage : public CBase, public QThread
{
public:
    struct Seen
    {
        qint64 scan;
        int colStart;
        int colEnd;
        bool hasError;
        std::shared_ptr<vyx::ScanLineBlock> block;
    };

    TestStage() : CBase(ComponentType::Stage) {}
    ~TestStage() override { wait(); }

    // Called on the stage's thread before each block is handled.
    std::function<void()> beforeBlock;

    bool compute(std::shared_ptr<CCommand> command) override
    {
        std::shared_ptr<CBase> from = command ? command->getSource() : nullptr;
        if (!from || from->getType() != ComponentType::Splitter)
            return true;
        std::unique_lock<std::mutex> lock(m_mutex);
        if (m_active) {
            m_again = true;
            return true;
        }
        m_active = true;
        m_splitter = std::static_pointer_cast<CSplitter>(from);
        lock.unlock();
        wait(); // the previous pass has returned from run
        start();
        return true;
    }

    QList<Seen> seen()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_seen;
    }

    // Blocks until the stage has handled count blocks.
    void waitForCount(int count)
    {
        std::unique_lock<std::mutex> lock(m_mutex);
        m_changed.wait(lock, [this, count] { return m_seen.size() >= count; });
    }

    bool isActive()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_active;
    }

protected:
    void run() override
    {
        std::shared_ptr<CSplitter> splitter;
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            splitter = m_splitter.lock();
        }
        if (!splitter) {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_active = false;
            return;
        }
        for (;;) {
            std::shared_ptr<CCommand> command;
            while (splitter->takeCommand(command, shared_from_this())) {
                if (beforeBlock)
                    beforeBlock();
                auto data = std::static_pointer_cast<CCommandScanData>(command);
                std::lock_guard<std::mutex> lock(m_mutex);
                m_seen.append({data->block->scanID, data->block->colStart, data->block->colEnd,
                               data->block->hasError, data->block});
                m_changed.notify_all();
            }
            std::lock_guard<std::mutex> lock(m_mutex);
            if (!m_again) {
                m_active = false;
                return;
            }
            m_again = false;
        }
    }

private:
    // Standard primitives, so that ThreadSanitizer sees this helper's hand-overs.
    std::mutex m_mutex;
    std::condition_variable m_changed;
    bool m_active = false;
    bool m_again = false;
    std::weak_ptr<CSplitter> m_splitter; // weak: the splitter holds this stage
    QList<Seen> m_seen;
};
