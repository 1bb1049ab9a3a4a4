/*
 * Builds the halved copies of one image on a pool thread and lends the levels to views one holder
 * at a time. computePyrMulti marks level 0 held before run starts; run collects the new levels
 * privately and appends them to the list in one step under the cache's mutex, which also guards
 * use states and the garbage list here. A stopped run or an unreadable image publishes nothing and
 * emits no signal.
 */
#include "PyramideImageRunnable.h"

#include "PyramideImageCache.h"
#include "QImageTile.h"

#include <QDebug>
#include <QFileInfo>
#include <QImage>
#include <QMutexLocker>
#include <QSaveFile>

#include <cmath>

PyramideImageRunnable::PyramideImageRunnable(PyramideImageCache *owner) : cache(owner)
{
    // Shared pointers own the pyramid; the pool deleting it after run would free it a second time.
    setAutoDelete(false);
}

PyramideImageRunnable::~PyramideImageRunnable() = default;

int PyramideImageRunnable::isStopRequested()
{
    return stopRequested.load();
}

void PyramideImageRunnable::setStopRequested(int stop)
{
    stopRequested.store(stop);
}

int PyramideImageRunnable::getLevelCount() const
{
    QMutexLocker lock(&cache->mutex);
    return levels.size();
}

std::shared_ptr<Tile> PyramideImageRunnable::requestTile(int level)
{
    QMutexLocker lock(&cache->mutex);
    if (level < 0) {
        const int count = levels.size();
        lock.unlock();
        qWarning() << "PyramideImageRunnable::requestTile"
                   << " Level does not exist: " << level << count;
        return nullptr;
    }
    // Until run publishes, the list holds level 0 alone, so null may also mean that the level is
    // not computed yet.
    if (level >= levels.size())
        return nullptr;
    std::shared_ptr<Tile> tile = levels.at(level);
    if (tile->getUseState() == Tile::UseHeld)
        return nullptr;
    // Both steps happen under one lock, so tryGarbage cannot pick the tile while the caller reads
    // it.
    tile->setUseState(Tile::UseHeld);
    cache->unqueue(tile);
    return tile;
}

bool PyramideImageRunnable::releaseTile(int level)
{
    QMutexLocker lock(&cache->mutex);
    if (level < 0 || level >= levels.size())
        return true;
    const std::shared_ptr<Tile> &tile = levels.at(level);
    tile->setUseState(Tile::UseReleased);
    cache->garbage.append(tile);
    return true;
}

QString PyramideImageRunnable::getTileFileName(int level)
{
    QMutexLocker lock(&cache->mutex);
    if (level < 0 || level >= levels.size())
        return QString();
    return levels.at(level)->getFileName();
}

void PyramideImageRunnable::run()
{
    std::shared_ptr<Tile> level0;
    {
        QMutexLocker lock(&cache->mutex);
        if (!levels.isEmpty())
            level0 = levels.first();
    }
    QList<std::shared_ptr<Tile>> computed;
    bool publish = false;
    if (level0) {
        auto *tile0 = static_cast<QImageTile *>(level0.get());
        std::shared_ptr<QImage> image = tile0->getData();
        if (!image || image->isNull()) {
            qWarning() << "PyramideImageRunnable::run"
                       << "Empty Image" << tile0->getFileName();
        } else {
            if (tile0->getFileMode() & Tile::FilePersistent) {
                const QString name = tile0->getFileName();
                QSaveFile file(name);
                // Saving to a device gives QImage no file name to take the format from, so the
                // suffix is passed.
                const QByteArray format = QFileInfo(name).suffix().toLatin1();
                if (file.open(QIODevice::WriteOnly) && image->save(&file, format.constData()) &&
                    file.commit()) {
                    // Clearing the flag turns mode 2 into 0, read-only, so a later swap-out drops
                    // the image without writing it again.
                    tile0->setFileMode(tile0->getFileMode() & ~Tile::FilePersistent);
                } else {
                    // Written at its first swap-out instead.
                    qWarning() << Q_FUNC_INFO << "cannot write" << name;
                    tile0->setFileMode(Tile::FileTemporary);
                }
            }
            const Qt::TransformationMode mode =
                resizeMethod == 1 ? Qt::SmoothTransformation : Qt::FastTransformation;
            std::shared_ptr<QImage> previous = image;
            // The bound is inclusive: levelCount 4 gives five scaled copies, six levels with level
            // 0.
            for (int i = 0; i <= levelCount && !isStopRequested(); ++i) {
                // Halves round up: 1001 x 7 becomes 501 x 4, then 251 x 2, then 126 x 1.
                const int w = int(std::floor(previous->width() * 0.5 + 0.5));
                const int h = int(std::floor(previous->height() * 0.5 + 0.5));
                auto next = std::make_shared<QImage>(
                    previous->scaled(std::max(1, w), std::max(1, h), Qt::IgnoreAspectRatio, mode));
                auto tile = std::make_shared<QImageTile>();
                tile->setFileMode(Tile::FileTemporary);
                tile->setMemAdapter(cache);
                tile->setData(next,
                              tempPath + QStringLiteral("/%1_%2.png").arg(quintptr(this)).arg(i));
                tile->setUseState(Tile::UseReleased);
                computed.append(tile);
                previous = next;
            }
            publish = true;
        }
    }

    std::shared_ptr<PyramideImageRunnable> self;
    {
        QMutexLocker lock(&cache->mutex);
        // Asked again under the mutex, where removePyramideImage sets the flag: either the stop is
        // seen here, or the removal comes later and finds the published levels to take out of
        // garbage.
        publish = publish && !isStopRequested();
        if (level0)
            level0->setUseState(Tile::UseReleased);
        if (publish) {
            levels.append(computed);
            for (const auto &tile : levels)
                cache->garbage.append(tile);
        }
        // Kept alive until this run has returned: the cache may hold the
        // last reference.
        self = cache->running.take(this);
        if (self)
            cache->retired.append(self);
    }
    // Emitted without the mutex, which is not recursive: a directly connected slot calling
    // requestTile would deadlock.
    if (publish)
        emit finished();
}
