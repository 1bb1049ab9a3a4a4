#include "CImgCache.h"

#include "CImgCacheFactory.h"
#include "MatTile.h"
#include "foundation/ConfigFileHandler.h"
#include "foundation/KillProcessHelper.h"
#include "foundation/MireveldApplication.h"
#include "foundation/ktdefsHelper.h"

#include <QDeadlineTimer>
#include <QDebug>
#include <QDir>
#include <QMutexLocker>
#include <QSet>
#include <QTime>

#include <algorithm>
#include <chrono>
#include <new>

namespace {

// The least a cache may hold before it swaps, whatever the free memory says.
constexpr qint64 kMinCacheLimit = 104857600;

// Floor division that stays exact over the whole 64-bit range.
qint64 floorDiv(qint64 a, qint64 b)
{
    qint64 q = a / b;
    if ((a % b != 0) && ((a < 0) != (b < 0)))
        --q;
    return q;
}

QString makeTempFolder(const QString &name)
{
    if (MireveldApplication *app = MireveldApplication::instance())
        return app->createTmp(name);
    // Programs without the application object (tools, tests) keep the
    // folders in the system's temporary folder.
    QDir tmp(QDir::tempPath());
    if (!tmp.mkpath(name))
        return QString();
    return tmp.filePath(name);
}

} // namespace

CImgCache::CImgCache()
    : QObject(nullptr), CBase(ComponentType::ImgCache), MemChangeAdapter(100000000)
{
    auto settings = ConfigFileHandler::getInstance();
    minFreeProcessingMem = settings->getInt(QStringLiteral("MinFreeProcessingMem"), 1048576000);
    setMemLimit(getFreeMemory() - minFreeProcessingMem);
    if (!settings->getBool(QStringLiteral("DynamicImageCache"), true))
        setMemLimit(std::min<qint64>(
            settings->getInt(QStringLiteral("MaxImageCacheSize"), kMinCacheLimit), getMemUsed()));

    const QString name = QStringLiteral("CI_") +
                         QTime::currentTime().toString(QStringLiteral("hhmmsszzz")) +
                         QLatin1Char('_') + QString::number(quintptr(this));
    tempPath = makeTempFolder(name);
    if (tempPath.isEmpty())
        qWarning() << Q_FUNC_INFO << "cannot create the swap folder" << name
                   << "- tiles will stay in memory";

    ignorers.insert(ktdefs::TCL_ELEVATION, cv::Scalar(getDefaultIgnorer(ktdefs::TCL_ELEVATION)));
    ignorers.insert(ktdefs::TCL_ELEVATIONMAXINTEGER,
                    cv::Scalar(getDefaultIgnorer(ktdefs::TCL_ELEVATIONMAXINTEGER)));
}

CImgCache::~CImgCache()
{
    clear();
}

qint64 CImgCache::getMinFreeProcessingMem()
{
    return minFreeProcessingMem;
}

void CImgCache::setMinFreeProcessingMem(qint64 bytes)
{
    minFreeProcessingMem = bytes;
}

qint64 CImgCache::getTileBudget()
{
    return tileBudget;
}

void CImgCache::setTileBudget(qint64 bytes)
{
    tileBudget = std::max<qint64>(0, bytes);
    if (tileBudget > 0 && getMemLimit() != -1)
        setMemLimit(std::min(getMemLimit(), budgetForTiles()));
}

qint64 CImgCache::budgetForTiles() const
{
    const qint64 budget = tileBudget;
    return budget > 0 ? std::max<qint64>(1, budget - m_reserved) : 0;
}

CImgCache::Reservation::Reservation(CImgCache &cache, qint64 bytes)
    : m_cache(cache), m_bytes(cache.tileBudget > 0 ? std::max<qint64>(0, bytes) : 0)
{
    if (m_bytes == 0)
        return;
    m_cache.m_reserved += m_bytes;
    try {
        {
            // Until a tile is next made or read back, the limit is the last
            // one set.
            QMutexLocker lock(&m_cache.mutex);
            if (m_cache.getMemLimit() != -1)
                m_cache.setMemLimit(std::min(m_cache.getMemLimit(), m_cache.budgetForTiles()));
        }
        m_cache.collectGarbage(m_cache.budgetForTiles());
    } catch (...) {
        // No destructor runs for a reservation never made.
        m_cache.m_reserved -= m_bytes;
        throw;
    }
}

CImgCache::Reservation::~Reservation()
{
    m_cache.m_reserved -= m_bytes;
}

int CImgCache::getYDown()
{
    return yDown;
}

void CImgCache::setYDown(int down)
{
    yDown = down;
}

QString CImgCache::getTempPath()
{
    return tempPath;
}

void CImgCache::setTempPath(QString path)
{
    tempPath = path;
}

int CImgCache::getTileSwaps()
{
    QMutexLocker lock(&mutex);
    return tileSwaps;
}

void CImgCache::setTileSwaps(int swaps)
{
    QMutexLocker lock(&mutex);
    tileSwaps = swaps;
}

int CImgCache::getRequestTimeout()
{
    QMutexLocker lock(&mutex);
    return m_requestTimeout;
}

void CImgCache::setRequestTimeout(int ms)
{
    QMutexLocker lock(&mutex);
    m_requestTimeout = std::max(0, ms);
}

double CImgCache::getDefaultIgnorer(quint64 layer)
{
    if (layer == ktdefs::TCL_ELEVATION)
        return -1.6179238213760842e308;
    if (layer == ktdefs::TCL_ELEVATIONMAXINTEGER)
        return -2147483648.0;
    return 0.0;
}

qint64 CImgCache::tileKey(int x, int y)
{
    return qint64((quint64(quint32(x)) << 32) + quint64(quint32(y)));
}

void CImgCache::signalRelease()
{
    {
        std::lock_guard<std::mutex> lock(m_releaseMutex);
        ++m_releases;
    }
    m_released.notify_all();
}

bool CImgCache::isCached(const std::shared_ptr<Tile> &tile) const
{
    const qint64 key = tileKey(tile->getX(), tile->getY());
    for (const auto &layerTiles : tiles) {
        if (layerTiles.value(key) == tile)
            return true;
    }
    return false;
}

void CImgCache::dropTiles(const QMap<qint64, std::shared_ptr<Tile>> &layerTiles,
                          QList<std::shared_ptr<Tile>> &dropped)
{
    QSet<Tile *> gone;
    for (const auto &tile : layerTiles) {
        // A holder may keep the tile beyond this point; detached, its later
        // reloads and swap-outs no longer move this cache's count.
        tile->setMemAdapter(nullptr);
        gone.insert(tile.get());
        dropped.append(tile);
    }
    garbage.erase(
        std::remove_if(garbage.begin(), garbage.end(),
                       [&gone](const std::shared_ptr<Tile> &t) { return gone.contains(t.get()); }),
        garbage.end());
}

CImgCache::TileFaults CImgCache::getTileFaults() const
{
    TileFaults faults;
    faults.fetch = m_fetchFaults.load();
    faults.memory = m_memoryFaults.load();
    return faults;
}

CImgCache::FaultWatch::FaultWatch(const CImgCache &cache)
    : m_cache(cache), m_before(cache.getTileFaults())
{}

CImgCache::TileFaults CImgCache::FaultWatch::since() const
{
    const TileFaults now = m_cache.getTileFaults();
    TileFaults faults;
    faults.fetch = now.fetch - m_before.fetch;
    faults.memory = now.memory - m_before.memory;
    return faults;
}

quint32 CImgCache::FaultWatch::errorCode() const
{
    const TileFaults faults = since();
    if (faults.memory > 0)
        return ktdefs::STATUSERROR_MEMORY;
    return faults.fetch > 0 ? quint32(ktdefs::STATUSERROR_FETCH) : 0u;
}

quint32 CImgCache::readFaultOf(quint32 code)
{
    return code & (ktdefs::STATUSERROR_FETCH | ktdefs::STATUSERROR_MEMORY);
}

void CImgCache::giveUp(quint32 code)
{
    // Counted before the code is set: whoever sees the code sees the count.
    if (code == quint32(ktdefs::STATUSERROR_MEMORY))
        ++m_memoryFaults;
    else
        ++m_fetchFaults;
    setErrorCode(code);
}

std::shared_ptr<Tile> CImgCache::requestTile(int x, int y, quint64 layer, int cvType)
{
    return requestBefore(x, y, layer, cvType, QDeadlineTimer(getRequestTimeout()));
}

std::shared_ptr<Tile> CImgCache::requestBefore(int x, int y, quint64 layer, int cvType,
                                               const QDeadlineTimer &deadline)
{
    // While this request waits for a held tile, area reads do not join it:
    // a stream of overlapping readers would otherwise keep it from ever
    // getting the tile.
    const QPair<quint64, qint64> slot(layer, tileKey(x, y));
    bool waiting = false;
    const auto stopWaiting = [&] {
        if (!waiting)
            return;
        QMutexLocker lock(&mutex);
        if (--m_waiting[slot] <= 0)
            m_waiting.remove(slot);
        waiting = false;
    };
    for (int attemptNo = 1;; ++attemptNo) {
        // Read before the attempt, so a release during it is not missed.
        quint64 seen;
        {
            std::lock_guard<std::mutex> lock(m_releaseMutex);
            seen = m_releases;
        }
        Refusal why = Refusal::None;
        std::shared_ptr<Tile> tile = attempt(x, y, layer, cvType, why);
        if (tile) {
            stopWaiting();
            return tile;
        }
        if (why == Refusal::NoTileSize || why == Refusal::BadType) {
            stopWaiting();
            giveUp(ktdefs::STATUSERROR_FETCH);
            return nullptr;
        }
        if (why == Refusal::Held && !waiting) {
            QMutexLocker lock(&mutex);
            ++m_waiting[slot];
            waiting = true;
        }
        if (deadline.hasExpired()) {
            stopWaiting();
            qWarning() << Q_FUNC_INFO << "gave up after" << attemptNo << "attempts:" << x << y
                       << "layer" << layer
                       << (why == Refusal::Held ? "still held by another holder"
                                                : "no memory for the tile");
            giveUp(why == Refusal::Held ? quint32(ktdefs::STATUSERROR_FETCH)
                                        : quint32(ktdefs::STATUSERROR_MEMORY));
            return nullptr;
        }
        std::unique_lock<std::mutex> lock(m_releaseMutex);
        m_released.wait_for(lock, std::chrono::milliseconds(std::min(attemptNo, 20)),
                            [&] { return m_releases != seen; });
    }
}

std::shared_ptr<Tile> CImgCache::requestTileImpl(int x, int y, quint64 layer, int cvType)
{
    Refusal why = Refusal::None;
    return attempt(x, y, layer, cvType, why);
}

cv::Mat CImgCache::makeRoom(QSize size, int type)
{
    cv::Mat spare;
    collectGarbage(size, type, spare);
    // Read before the lock: it asks the system.
    const qint64 freeMemory = getFreeMemory();
    QMutexLocker lock(&mutex);
    if (getMemLimit() != -1) {
        qint64 limit = std::max(kMinCacheLimit, freeMemory + getMemUsed() - minFreeProcessingMem);
        if (tileBudget > 0)
            limit = std::min(limit, budgetForTiles());
        setMemLimit(limit);
    }
    return spare;
}

void CImgCache::makeRoomFor(Tile &tile, QSize size)
{
    auto &mat = static_cast<MatTile &>(tile);
    if (mat.getByteSize() > 0) {
        makeRoom(QSize(), -1);
        return;
    }
    mat.countAhead(qint64(size.width()) * size.height() * CV_ELEM_SIZE(mat.getType()));
    mat.offerBuffer(makeRoom(size, mat.getType()));
}

std::shared_ptr<Tile> CImgCache::attempt(int x, int y, quint64 layer, int cvType, Refusal &why)
{
    QMutexLocker lock(&mutex);
    const QSize size = tileSizes.value(layer, QSize(0, 0));
    const cv::Scalar ignorer = ignorers.value(layer);
    if (size.width() <= 0 || size.height() <= 0) {
        lock.unlock();
        qWarning() << " ERROR: No TileSize set: " << x << y << layer;
        why = Refusal::NoTileSize;
        return nullptr;
    }

    const qint64 key = tileKey(x, y);
    // A tile that is there is taken (or refused as held) under the lock.
    auto take = [&](const std::shared_ptr<Tile> &tile) -> std::shared_ptr<Tile> {
        garbage.removeAll(tile);
        if (tile->getUseState() == Tile::UseHeld) {
            why = Refusal::Held;
            return nullptr;
        }
        tile->setUseState(Tile::UseHeld);
        return tile;
    };
    {
        const auto &layerTiles = tiles[layer];
        const auto found = layerTiles.constFind(key);
        if (found != layerTiles.constEnd()) {
            std::shared_ptr<Tile> tile = take(found.value());
            lock.unlock();
            if (tile)
                makeRoomFor(*tile, size);
            return tile;
        }
    }

    if (cvType < 0) {
        // Such a tile could never be read back; refusing it keeps a wrong
        // request from allocating a matrix of nonsense elements.
        lock.unlock();
        qWarning() << "CImgCache::requestTileImpl"
                   << "Tile will created but type can not be -1" << x << y << layer;
        why = Refusal::BadType;
        return nullptr;
    }

    // A new tile is made and filled outside the lock: tens of megabytes
    // written under it kept every other worker of the cache waiting. While
    // it is made, a request for the same tile waits as for a held one:
    // workers writing neighbouring strips would otherwise each make and
    // fill a copy of it, of which all but one are thrown away.
    const QPair<quint64, qint64> slot(layer, key);
    if (m_making.contains(slot)) {
        why = Refusal::Held;
        return nullptr;
    }
    m_making.insert(slot);
    lock.unlock();
    // Counted ahead, as a reload is, while room is made for it and it is
    // filled; the matrix of a tile swapped out for it is taken over.
    const qint64 bytes = qint64(size.width()) * size.height() * CV_ELEM_SIZE(cvType);
    addMemChange(bytes);
    cv::Mat m = makeRoom(size, cvType);
    try {
        m.create(size.height(), size.width(), cvType);
        m.setTo(ignorer);
    } catch (const cv::Exception &) {
        m.release();
    } catch (const std::bad_alloc &) {
        m.release();
    }
    addMemChange(-bytes);
    lock.relock();
    m_making.remove(slot);
    if (m.data == nullptr || m.total() == 0) {
        signalRelease();
        lock.unlock();
        qWarning() << "Mem allocation failed ... try again after Garbage ... in CImgCache : "
                   << size.height() << size.width() << layer;
        why = Refusal::Allocation;
        return nullptr;
    }
    // The layer may have been removed or given another tile size while the
    // matrix was made: a tile of the old size would not fit it.
    if (tileSizes.value(layer, QSize(0, 0)) != size) {
        signalRelease();
        lock.unlock();
        return attempt(x, y, layer, cvType, why);
    }
    auto &layerTiles = tiles[layer];
    {
        // Another worker may have made it meanwhile (before this one began).
        const auto found = layerTiles.constFind(key);
        if (found != layerTiles.constEnd()) {
            signalRelease();
            return take(found.value());
        }
    }

    auto tile = std::make_shared<MatTile>();
    tile->setFileMode(Tile::FileTemporary);
    tile->setTileIndex(x, y);
    tile->setType(cvType);
    tile->setMemAdapter(this);
    const QString pattern = QStringLiteral("/%1_%2_%3.tmp");
    // Counts the new tile's bytes and marks it held. Without a swap folder
    // the tile has no file and stays in memory.
    tile->setData(m, tempPath.isEmpty() ? QString() : tempPath + pattern.arg(layer).arg(x).arg(y));
    // Requests that waited while it was made are woken when it is freed.
    layerTiles.insert(key, tile);
    return tile;
}

bool CImgCache::freeTile(int x, int y, quint64 layer)
{
    QString lost;
    {
        QMutexLocker lock(&mutex);
        const auto layerIt = tiles.constFind(layer);
        if (layerIt == tiles.constEnd()) {
            lock.unlock();
            qWarning() << " No such layer : " << layer;
            return true;
        }
        const std::shared_ptr<Tile> tile = layerIt->value(tileKey(x, y));
        if (!tile) {
            lock.unlock();
            qWarning() << "FreeTile ERROR: ... hash not in this layer" << x << y << layer;
            return false;
        }
        // Taken while the holder still has it: the next holder's reload
        // reports its own.
        if (static_cast<MatTile *>(tile.get())->takeReadFailure())
            lost = tile->getFileName();
        tile->setUseState(Tile::UseReleased);
        garbage.append(tile);
        signalRelease();
    }
    if (!lost.isNull()) {
        // The holder was handed no data: what it made of the tile (an area
        // read's fill value, a filter's empty matrix) is not the layer, and
        // the work that asked for it fails as for a tile it could not have.
        qWarning() << Q_FUNC_INFO << "tile" << x << y << "of layer" << layer
                   << "could not be read back from its file" << lost
                   << "- the read that asked for it fails";
        giveUp(ktdefs::STATUSERROR_FETCH);
    }
    collectGarbage();
    return true;
}

void CImgCache::bringIn(int x, int y, quint64 layer, int cvType, bool make)
{
    if (!make && !hasTile(x, y, layer))
        return;
    // One attempt, without waiting, and a tile not had is no fault: a tile
    // held is being read already, and a reader that shares it may hold it
    // for as long as its search reads, with new readers kept off while a
    // request for it waits.
    const std::shared_ptr<Tile> tile = requestTileImpl(x, y, layer, cvType);
    if (!tile)
        return;
    auto *mat = static_cast<MatTile *>(tile.get());
    // A tile whose file is lost is not counted here: no read asked for it
    // yet, and the one that comes reads it back again and fails itself.
    if (mat->readData().empty())
        mat->takeReadFailure();
    freeTile(x, y, layer);
}

bool CImgCache::collectGarbage()
{
    cv::Mat none;
    return collectGarbage(QSize(), -1, none);
}

bool CImgCache::collectGarbage(qint64 bytes)
{
    cv::Mat none;
    return collectGarbage(QSize(), -1, none, std::max<qint64>(0, bytes));
}

bool CImgCache::collectGarbage(QSize size, int type, cv::Mat &spare, qint64 below)
{
    CImgCacheFactory::getInstance()->cleanUp();
    const auto limit = [this, below] {
        const qint64 cap = getMemLimit();
        return below >= 0 && (cap < 0 || below < cap) ? below : cap;
    };
    if (getMemUsed() < limit())
        return false;

    // One pass over what is queued now: a tile whose write failed, or whose
    // data readers still view, goes back to the end of the queue and is not
    // retried within the same pass.
    int budget;
    {
        QMutexLocker lock(&mutex);
        budget = garbage.size();
    }
    int failed = 0;
    for (; budget > 0; --budget) {
        std::shared_ptr<Tile> tile;
        {
            QMutexLocker lock(&mutex);
            if (garbage.isEmpty() || getMemUsed() < limit())
                break;
            tile = garbage.takeFirst();
            if (tile->getUseState() == Tile::UseHeld)
                continue;
            // Claimed: a request for it now waits until the swap is done.
            tile->setUseState(Tile::UseHeld);
        }
        // The first matrix of the wanted shape is kept for the caller
        // rather than let go and allocated anew.
        cv::Mat dropped;
        const Tile::Swap swap = static_cast<MatTile *>(tile.get())->swapOut(dropped);
        if (spare.empty() && type >= 0 && dropped.rows == size.height() &&
            dropped.cols == size.width() && dropped.type() == type)
            spare = dropped;
        dropped.release();

        QMutexLocker lock(&mutex);
        if (swap == Tile::Swap::Dropped)
            ++tileSwaps;
        tile->setUseState(Tile::UseReleased);
        // A viewed tile is no failure: it can go once its views are gone.
        if ((swap == Tile::Swap::WriteFailed || swap == Tile::Swap::Viewed) && isCached(tile))
            garbage.append(tile);
        if (swap == Tile::Swap::WriteFailed)
            ++failed;
        signalRelease();
    }
    if (failed > 0)
        qWarning() << Q_FUNC_INFO << failed
                   << "tiles could not be written and stay in memory; folder" << tempPath;
    return true;
}

std::shared_ptr<Tile> CImgCache::tileAt(int x, int y, quint64 layer) const
{
    const auto layerIt = tiles.constFind(layer);
    return layerIt == tiles.constEnd() ? nullptr : layerIt->value(tileKey(x, y));
}

bool CImgCache::isTileFree(int x, int y, quint64 layer)
{
    QMutexLocker lock(&mutex);
    const std::shared_ptr<Tile> tile = tileAt(x, y, layer);
    return !tile || tile->getUseState() != Tile::UseHeld;
}

bool CImgCache::hasTile(int x, int y, quint64 layer)
{
    QMutexLocker lock(&mutex);
    const auto layerIt = tiles.constFind(layer);
    return layerIt != tiles.constEnd() && layerIt->contains(tileKey(x, y));
}

bool CImgCache::isResident(int x, int y, quint64 layer)
{
    QMutexLocker lock(&mutex);
    const std::shared_ptr<Tile> tile = tileAt(x, y, layer);
    return tile && tile->getCountedBytes() > 0;
}

bool CImgCache::hasLayer(quint64 layer)
{
    QMutexLocker lock(&mutex);
    return tiles.contains(layer);
}

bool CImgCache::removeTile(int x, int y, quint64 layer)
{
    // Declared before the lock: the tiles die (and delete their files) after it.
    QList<std::shared_ptr<Tile>> dropped;
    const char *missing = nullptr;
    {
        QMutexLocker lock(&mutex);
        const qint64 key = tileKey(x, y);
        for (auto it = tiles.begin(); it != tiles.end(); ++it) {
            if (layer != 0 && it.key() != layer)
                continue;
            const auto tileIt = it->find(key);
            if (tileIt == it->end())
                continue;
            QMap<qint64, std::shared_ptr<Tile>> one;
            one.insert(key, tileIt.value());
            dropTiles(one, dropped);
            it->erase(tileIt);
        }
        if (layer != 0 && !tiles.contains(layer))
            missing = " ........ no such layer";
        else if (layer != 0 && dropped.isEmpty())
            missing = " ........ no such tile";
        signalRelease();
    }
    if (missing)
        qWarning() << missing << x << y << layer;
    return true;
}

bool CImgCache::removeTileLayer(quint64 layer)
{
    QList<std::shared_ptr<Tile>> dropped;
    bool noTileSize = false;
    {
        QMutexLocker lock(&mutex);
        const auto it = tiles.find(layer);
        if (it == tiles.end())
            return true;
        dropTiles(it.value(), dropped);
        tiles.erase(it);
        noTileSize = tileSizes.remove(layer) == 0;
        signalRelease();
    }
    if (noTileSize)
        qWarning() << "CImgCache::removeTileLayer"
                   << " No TileSize for layer: " << layer;
    return true;
}

void CImgCache::clear()
{
    QList<std::shared_ptr<Tile>> dropped;
    QMutexLocker lock(&mutex);
    for (const auto &layerTiles : tiles)
        dropTiles(layerTiles, dropped);
    tiles.clear();
    tileSizes.clear();
    layerMaxima.clear();
    garbage.clear();
    // Every tile is detached now, so this is already 0 unless something
    // outside the tiles changed the count.
    addMemChange(-getMemUsed());
    signalRelease();
    lock.unlock();
}

QSize CImgCache::getTileSize(quint64 layer)
{
    QMutexLocker lock(&mutex);
    if (layer == 0)
        return tileSizes.isEmpty() ? QSize(0, 0) : tileSizes.first();
    return tileSizes.value(layer, QSize(0, 0));
}

void CImgCache::setTileSize(quint64 layer, QSize size)
{
    QMutexLocker lock(&mutex);
    tileSizes.insert(layer, size);
}

cv::Scalar CImgCache::getIgnorer(quint64 layer)
{
    QMutexLocker lock(&mutex);
    return ignorers.value(layer, cv::Scalar::all(0));
}

void CImgCache::setIgnorer(quint64 layer, cv::Scalar value)
{
    QMutexLocker lock(&mutex);
    ignorers.insert(layer, value);
}

float CImgCache::getLayerMaximum(quint64 layer)
{
    QMutexLocker lock(&mutex);
    return layerMaxima.value(layer, 0.0f);
}

void CImgCache::updateLayerMaximum(quint64 layer, float value)
{
    QMutexLocker lock(&mutex);
    float &maximum = layerMaxima[layer];
    if (value > maximum)
        maximum = value;
}

int CImgCache::determineLayerType(quint64 layer)
{
    int result = -1;
    int size = -1;
    {
        QMutexLocker lock(&mutex);
        const auto it = tiles.constFind(layer);
        if (it != tiles.constEnd()) {
            size = it->size();
            if (!it->isEmpty())
                result = it->first()->getType();
        }
    }
    if (size < 0)
        qWarning() << "CImgCache::determineLayerType"
                   << " Layer not available: " << layer << ktdefs::layerTypeNames(layer);
    else if (size == 0)
        qWarning() << "CImgCache::determineLayerType"
                   << " lmap size cannot be zero " << size;
    return result;
}

cv::Mat CImgCache::getTileList(quint64 layer)
{
    QMutexLocker lock(&mutex);
    const auto it = tiles.constFind(layer);
    if (it == tiles.constEnd() || it->isEmpty())
        return cv::Mat();
    cv::Mat list(it->size(), 2, CV_64F);
    int row = 0;
    for (auto t = it->constBegin(); t != it->constEnd(); ++t, ++row) {
        // The cells carry integers in their bits; readers take them as qint64.
        qint64 *cell = list.ptr<qint64>(row);
        cell[0] = qint32(quint64(t.key()) >> 32);
        cell[1] = qint32(quint64(t.key()) & 0xffffffffu);
    }
    return list;
}

void CImgCache::toTileCoordinates(qint64 &x, qint64 &y, qint64 &tileX, qint64 &tileY,
                                  const QSize &tileSize)
{
    const qint64 w = tileSize.width();
    const qint64 h = tileSize.height();
    if (w <= 0 || h <= 0) {
        qWarning() << Q_FUNC_INFO << "no tile size" << tileSize;
        tileX = 0;
        tileY = 0;
        return;
    }
    tileX = floorDiv(x, w);
    tileY = floorDiv(y, h);
    x -= w * tileX;
    if (yDown)
        y -= h * tileY;
    else
        y = h * tileY + (h - 1) - y;
}

void CImgCache::toLayerCoordinates(quint64 layer, int tileX, int tileY, int px, int py, qint64 &x,
                                   qint64 &y)
{
    QSize size;
    {
        QMutexLocker lock(&mutex);
        size = tileSizes.value(layer, QSize(0, 0));
    }
    const qint64 w = size.width();
    const qint64 h = size.height();
    x = w * tileX + px;
    if (yDown)
        y = h * tileY + py;
    else
        y = h * (qint64(tileY) + 1) - py - 1;
}

void CImgCache::print()
{
    QStringList lines;
    {
        QMutexLocker lock(&mutex);
        lines << QStringLiteral("Temp Path: ") + tempPath;
        lines << QStringLiteral("Garbage: ") + QString::number(garbage.size());
        for (auto it = tiles.constBegin(); it != tiles.constEnd(); ++it) {
            const QSize size = tileSizes.value(it.key());
            lines << QStringLiteral("Layer: %1 has %2 Tiles with QSize(%3, %4) TilePix")
                         .arg(it.key())
                         .arg(it->size())
                         .arg(size.width())
                         .arg(size.height());
        }
    }
    qDebug() << "------- CImgCache ------- " << this;
    for (const QString &line : lines)
        qDebug().noquote() << line;
}

bool CImgCache::compute(std::shared_ptr<CCommand>)
{
    return true;
}
