#pragma once

#include "CStatus.h"

#include <QObject>
#include <QRunnable>

#include <atomic>
#include <memory>

class ElementScan;
namespace vyx {
class VYXx;
}

// Reads a scan's level-of-detail index on a pool thread. An index that cannot
// be read (or has another version than 1.0) has its folder removed; the
// owner then drops it from the scan on the GUI thread.
class LoadScanRunner : public QObject, public QRunnable, public CStatusAdapter
{
    Q_OBJECT

public:
    LoadScanRunner();
    ~LoadScanRunner() override;

    virtual std::shared_ptr<ElementScan> getScan() const { return scan; }
    // Also takes the scan's index, here on the GUI thread: run reads only
    // that index and never the scan, which the GUI thread may change meanwhile.
    virtual void setScan(std::shared_ptr<ElementScan> value);
    // The index run reads (null without scan or index).
    std::shared_ptr<vyx::VYXx> getIndex() const { return lod; }

    void run() override;

    // True once run has returned from its last use of this object.
    bool isRunDone() const { return runDone.load(std::memory_order_acquire); }
    // The index was unreadable (or its reading failed) and has been cleaned away.
    bool isIndexRejected() const { return indexRejected; }

signals:
    void finished();

private:
    void readIndex();

    std::shared_ptr<ElementScan> scan;
    std::shared_ptr<vyx::VYXx> lod;
    bool indexRejected = false;
    std::atomic<bool> runDone{false};
};
