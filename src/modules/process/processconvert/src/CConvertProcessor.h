#pragma once

#include "CBase.h"
#include "CStatus.h"

#include <QImage>
#include <QThread>

#include <condition_variable>
#include <memory>
#include <mutex>

namespace vyx {
class ScanLineBlock;
}

// The common base of the conversion stages: a graph node fed by a splitter
// that pulls the splitter's blocks on a thread of its own and turns them into
// files. The thread runs in bursts, started by the splitter's wake-ups.
class CConvertProcessor : public QThread, public CBase, public CStatusAdapter
{
public:
    CConvertProcessor();
    ~CConvertProcessor() override;

    virtual void finalizeCurrentScan() = 0;
    virtual void processScanData(std::shared_ptr<vyx::ScanLineBlock> block) = 0;
    virtual bool writeData(std::shared_ptr<vyx::ScanLineBlock> block) = 0;
    virtual bool initializeNewScan(std::shared_ptr<vyx::ScanLineBlock> block) = 0;

    void print() override;
    bool compute(std::shared_ptr<CCommand> command) override;

    // Called by the owner once the feeder has sent its last block: returns
    // when the stage has taken every block queued for it and its thread has
    // ended, so finalisation never misses a block nor overlaps writing.
    void finishInput();
    // Whether a burst is running or about to start.
    bool isActive();

    static void updatePreview(std::shared_ptr<vyx::ScanLineBlock> block, QImage &preview);
    static void scaleBlock(std::shared_ptr<vyx::ScanLineBlock> block, double factor);

    qint64 currentScanId = -1;
    QImage preview;

protected:
    void run() override;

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
    // A wake-up came while a burst was under way: run another pass before
    // ending, since the block it announced may have arrived after the
    // running pass found the queue empty.
    bool m_again = false;
};
