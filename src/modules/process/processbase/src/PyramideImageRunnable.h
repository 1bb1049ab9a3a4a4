#pragma once

#include <QList>
#include <QObject>
#include <QRunnable>
#include <QString>

#include <atomic>
#include <memory>

class PyramideImageCache;
class Tile;

// One image and its pyramid of halved copies, computed in the pyramid
// cache's pool. Level 0 is the image itself; level k + 1 is level k scaled to
// half its size, rounded up. Views check a level out with requestTile, read
// it with QImageTile::getData and give it back with releaseTile.
class PyramideImageRunnable : public QObject, public QRunnable
{
    Q_OBJECT

public:
    explicit PyramideImageRunnable(PyramideImageCache *cache);
    ~PyramideImageRunnable() override;

    virtual int isStopRequested();
    virtual void setStopRequested(int stop);

    void run() override;

    // The level, checked out to the caller; null for a level outside the
    // list or one that someone else holds (ask again later).
    std::shared_ptr<Tile> requestTile(int level);
    // Gives a level back to the cache's swap queue. Always true.
    bool releaseTile(int level);
    // Empty for a level outside the list.
    QString getTileFileName(int level);
    int getLevelCount() const;

signals:
    // The levels are computed and published.
    void finished();

private:
    friend class PyramideImageCache;

    PyramideImageCache *cache;
    // Written by the cache's caller, read between levels by the pool thread.
    std::atomic<int> stopRequested{0};
    QString tempPath;
    QList<std::shared_ptr<Tile>> levels;
    int resizeMethod = 0;
    int levelCount = 4;
};
