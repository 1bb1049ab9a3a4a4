#pragma once

#include "CBase.h"
#include "CStatus.h"

#include <QThread>

#include <condition_variable>
#include <memory>
#include <mutex>

namespace vyx {
class ScanLineBlock;
}

// A graph node fed by a splitter that pulls the splitter's blocks on a thread
// of its own. The thread runs in bursts, started by the splitter's wake-ups:
// a wake-up that comes while a burst runs makes it pass once more, since the
// block it announced may have arrived after the running pass found the queue
// empty.
//
// A subclass must call wait() in its own destructor: the burst thread calls
// its overrides, which are gone once the base destructor runs.
class CBurstStage : public QThread, public CBase, public CStatusAdapter
{
public:
    CBurstStage();
    ~CBurstStage() override;

    bool compute(std::shared_ptr<CCommand> command) override;

    // Called by the owner once the feeder has sent its last block: returns
    // when the stage has taken every block queued for it and its thread has
    // ended, so finalisation never misses a block nor overlaps the stage's
    // work.
    void finishInput();
    // Whether a burst is running or about to start.
    bool isActive();

protected:
    void run() override;

    // What the stage does with a block; on the burst thread, or on the
    // owner's in finishInput.
    virtual void takeBlock(std::shared_ptr<vyx::ScanLineBlock> block) = 0;
    // Before a pass over the splitter's queue.
    virtual void beginPass() {}
    // On the burst thread, before its first pass.
    virtual void beginBurst() {}
    // After a pass, before the burst decides whether to end; no lock held.
    virtual void endPass() {}

private:
    // Takes every command the splitter holds for this stage; true when one
    // was taken.
    bool drain();

    // Guards the burst state only; never held while blocks are processed.
    // Standard primitives, so that a thread sanitizer sees the hand-over of
    // the stage's members from its bursts to the owner.
    std::mutex m_stateMutex;
    std::condition_variable m_idle;
    bool m_active = false;
    bool m_again = false;
};
