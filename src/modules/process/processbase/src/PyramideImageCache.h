#pragma once

#include "foundation/MemChangeAdapter.h"

#include <QList>
#include <QMap>
#include <QMutex>
#include <QString>
#include <QThread>
#include <QThreadPool>

#include <memory>

class PyramideImageRunnable;
class QImage;
class Tile;

// Computes image pyramids in the background for the 2D views and keeps their
// levels within a memory budget of its own: released levels are written to
// files and dropped, oldest release first, when the budget is reached, and
// loaded again when they are asked for. One instance serves the process; its
// thread dispatches queued pyramids to a pool in batches of at most four per
// pool thread, so new requests are considered between batches.
class PyramideImageCache : public QThread, public MemChangeAdapter
{
    Q_OBJECT

public:
    static std::shared_ptr<PyramideImageCache> getInstance();
    ~PyramideImageCache() override;

    // A pyramid whose level 0 is read from imageFile when first used and
    // never written. Not queued yet.
    std::shared_ptr<PyramideImageRunnable> createPyramideImage(QString imageFile, int levelCount);
    // A pyramid of an image in memory. With save its level 0 is written to a
    // file of its own before the levels are computed; without, it is written
    // there when it is first swapped out. Not queued yet.
    std::shared_ptr<PyramideImageRunnable>
    createPyramideImageFromImage(std::shared_ptr<QImage> image, int levelCount, bool save);
    // Queued or not yet started pyramids never run; a running one stops after
    // its current level and publishes nothing.
    void removePyramideImage(std::shared_ptr<PyramideImageRunnable> pyrImage);
    // Ends the thread, drops what is queued and waits for the running ones.
    void clear();
    // Nothing queued and no pool thread busy.
    bool isIdle();
    int getPoolSize();

    // 0 first queued, 1 last, 2 any, 3 any of the newest hundred.
    int pickMode = 2;

public slots:
    void addPyramideImage(std::shared_ptr<PyramideImageRunnable> pyrImage);
    void computePyrMulti();
    // Swaps released levels out while the budget is exceeded; false when it
    // was not.
    bool tryGarbage();

signals:
    void compute();

protected:
    void run() override;

private:
    friend class PyramideImageRunnable;

    PyramideImageCache();
    void startThread();
    std::shared_ptr<PyramideImageRunnable> takeNext();
    // Removes every entry of tile from garbage; under the mutex.
    void unqueue(const std::shared_ptr<Tile> &tile);
    static qint64 currentLimit();

    QString tempPath;
    QList<std::shared_ptr<PyramideImageRunnable>> queue;
    QMap<PyramideImageRunnable *, std::shared_ptr<PyramideImageRunnable>> running;
    // Pyramids whose run has ended; dropped once the pool is done with them.
    QList<std::shared_ptr<PyramideImageRunnable>> retired;
    QList<std::shared_ptr<Tile>> garbage;
    QMutex mutex;
    QThreadPool pool;
};
