#pragma once

#include <QThread>

#include <atomic>
#include <memory>

class CImgCache;
class ElementScan;

// The worker thread of a panorama view: reads the scan's stored panorama
// layers that the cache lacks and computes the derived ones (distance,
// normals, super colour, super pixels, enhanced reflectance) into the cache.
// It never touches widgets. Its own finished() tells the view the cache may
// be read; members are changed only while the thread is idle.
class ScanBackgroundLoader : public QThread
{
    Q_OBJECT

public:
    explicit ScanBackgroundLoader(QObject *parent = nullptr);
    ~ScanBackgroundLoader() override;

    virtual std::shared_ptr<CImgCache> getImgCache();
    virtual void setImgCache(std::shared_ptr<CImgCache> cache);
    virtual std::shared_ptr<ElementScan> getScan();
    virtual void setScan(std::shared_ptr<ElementScan> scan);
    // ktdefs::LAYERTYPE bits.
    virtual quint64 getLayers();
    virtual void setLayers(quint64 layers);
    // The owner's number for the next run, and the number of the run that
    // emitted the last finished(): a finished() still queued from an earlier
    // run can be told from the current one's.
    void setRun(quint64 run) { nextRun = run; }
    quint64 getFinishedRun() const { return finishedRun.load(); }

signals:
    // At most once per run; not after a stopped run that had nothing to
    // compute. Hides the thread's own end-of-thread signal on purpose.
    void finished();

protected:
    void run() override;

private:
    std::shared_ptr<CImgCache> imgCache;
    std::shared_ptr<ElementScan> scan;
    quint64 layers = 0;
    quint64 nextRun = 0;
    std::atomic<quint64> finishedRun{0};
};
