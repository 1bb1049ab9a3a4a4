// Reading and writing areas of a layer across its tiles.

#include "CImgCache.h"

#include "MatTile.h"
#include "foundation/ktdefsHelper.h"
#include "matrix/matrixGeom.h"

#include <QDeadlineTimer>
#include <QDebug>
#include <QMutexLocker>

#include <opencv2/imgproc.hpp>

#include <algorithm>
#include <chrono>
#include <climits>
#include <cmath>
#include <cstring>
#include <new>
#include <vector>

namespace {

qint64 floorDiv(qint64 a, qint64 b)
{
    qint64 q = a / b;
    if ((a % b != 0) && ((a < 0) != (b < 0)))
        --q;
    return q;
}

// Copies an n x m block between matrices of equal element size, one memcpy
// per row.
void copyBlock(const cv::Mat &src, int srcRow, int srcCol, int rows, int cols, cv::Mat &dst,
               int dstRow, int dstCol)
{
    const size_t elem = src.elemSize();
    const size_t bytes = elem * size_t(cols);
    for (int r = 0; r < rows; ++r)
        std::memcpy(dst.ptr(dstRow + r) + elem * size_t(dstCol),
                    src.ptr(srcRow + r) + elem * size_t(srcCol), bytes);
}

// The n x m block of a tile's data at (tileRow, tileCol) into result at
// (resultRow, resultCol); false where the tile does not hold the block or
// holds it in a type the result cannot take.
bool copyTilePart(const cv::Mat &data, int tileRow, int tileCol, int n, int m, cv::Mat &result,
                  int resultRow, int resultCol)
{
    if (data.rows < tileRow + n || data.cols < tileCol + m)
        return false;
    if (data.type() == result.type()) {
        copyBlock(data, tileRow, tileCol, n, m, result, resultRow, resultCol);
        return true;
    }
    if (data.type() == CV_8UC3 && result.type() == CV_8UC4) {
        cv::Mat block;
        cv::cvtColor(data(cv::Rect(tileCol, tileRow, m, n)), block, cv::COLOR_BGR2BGRA);
        copyBlock(block, 0, 0, n, m, result, resultRow, resultCol);
        return true;
    }
    return false;
}

// When an area read takes its part of a tile swapped out from the tile's
// file instead of reading the tile back: when the part is at most a
// sixteenth of the tile and an eighth of the read, or the whole read is at
// most a sixteenth of a tile. The margins of the searches' bands (a few rows
// or columns of their neighbours) are then read without the 24 MiB of a
// neighbour's tile of points, which the budget would swap out again before
// its own bands came, and so are the small reads about a candidate (its
// points, a window around it), each of which read the whole tile back. A
// larger read mostly within the tile, or one of many slices across a row of
// tiles, reads it back whole: the reads after it find it resident.
constexpr qint64 kBlockShareOfTile = 16;
constexpr qint64 kBlockShareOfRead = 8;

// The type readLayout leaves for determineLayerType.
constexpr int kTypeUnasked = -2;
// The tiles a reader holds at once in a cache with a tile budget. Without a
// budget it holds all it read; with one the budget is to bound what is
// resident, and the readers of a search, each holding every tile of the
// layer it read, would hold the whole layer. The last tile suffices: the
// others stay resident within the budget and are shared again at once.
constexpr size_t kHeldUnderBudget = 1;

// A span of layer rows or columns, both ends inclusive.
struct Span
{
    qint64 first;
    qint64 last;
    bool empty() const { return last < first; }
};

Span intersect(Span a, Span b)
{
    return Span{std::max(a.first, b.first), std::min(a.last, b.last)};
}

// What every area read of a layer does before its tiles: an empty rect
// stands for the layer's extent, the extent check takes a pixel around it,
// and the area is snapped outward to whole pixels. W x H is the tile size,
// minX..maxY the layer's tile range.
bool prepareArea(const char *who, quint64 layer, qint64 W, qint64 H, qint64 minX, qint64 minY,
                 qint64 maxX, qint64 maxY, QRectF &rect, bool checkExtent)
{
    if (W <= 0 || H <= 0 || maxX < minX || maxY < minY) {
        qWarning() << who << " Empty Image" << layer << QSize(int(W), int(H));
        return false;
    }
    if (rect.width() <= 0 || rect.height() <= 0)
        rect = QRectF(W * minX, H * minY, W * (maxX - minX + 1), H * (maxY - minY + 1));
    if (checkExtent) {
        const QRectF extent(W * minX - 1, H * minY - 1, W * (maxX - minX + 1) + 2,
                            H * (maxY - minY + 1) + 2);
        if (!rect.intersects(extent))
            return false;
    }
    rect = cv::snapRectOutward(rect);
    return true;
}

// The result of an area read, made without filling it: the parts no tile
// covers are filled as the read goes, since a second pass over a matrix of
// tens of megabytes costs as much as the copy.
bool makeAreaResult(const char *who, const QRectF &rect, int type, cv::Mat &result)
{
    const double rowsD = rect.height();
    const double colsD = rect.width();
    bool made = false;
    if (type >= 0 && rowsD <= INT_MAX && colsD <= INT_MAX) {
        try {
            result.create(int(rowsD), int(colsD), type);
            made = true;
        } catch (const cv::Exception &) {
        } catch (const std::bad_alloc &) {
        }
    }
    if (!made || result.data == nullptr || result.empty()) {
        result.release();
        qWarning() << who << " Not enough Memory" << rect << type;
        return false;
    }
    return true;
}

// Where one tile meets an area read: the tile, its n x m block at (tileRow,
// tileCol) and where that lands in the result; index counts the tiles of
// the read in order, of count.
struct TilePart
{
    qint64 tx, ty;
    int tileRow, tileCol, n, m, resultRow, resultCol;
    qint64 index, count;
};

// Calls part(TilePart) for every tile the result of rect meets, row of
// tiles by row of tiles; without yDown the result's last row lies on the
// rect's lowest y.
template <typename Part>
void forEachTilePart(const QRectF &rect, int resultRows, int resultCols, qint64 W, qint64 H,
                     bool down, Part part)
{
    const Span rows{qint64(rect.y()), qint64(rect.y()) + resultRows - 1};
    const Span cols{qint64(rect.x()), qint64(rect.x()) + resultCols - 1};
    const qint64 tx0 = floorDiv(cols.first, W), tx1 = floorDiv(cols.last, W);
    const qint64 ty0 = floorDiv(rows.first, H), ty1 = floorDiv(rows.last, H);
    const qint64 count = (ty1 - ty0 + 1) * (tx1 - tx0 + 1);
    for (qint64 ty = ty0; ty <= ty1; ++ty) {
        const Span rowPart = intersect(rows, Span{H * ty, H * ty + H - 1});
        const int n = int(rowPart.last - rowPart.first + 1);
        // The first row of the part in the tile and in the result.
        const int tileRow = int(down ? rowPart.first - H * ty : H * ty + H - 1 - rowPart.last);
        const int resultRow = int(down ? rowPart.first - rows.first : rows.last - rowPart.last);
        for (qint64 tx = tx0; tx <= tx1; ++tx) {
            const Span colPart = intersect(cols, Span{W * tx, W * tx + W - 1});
            const int m = int(colPart.last - colPart.first + 1);
            part(TilePart{tx, ty, tileRow, int(colPart.first - W * tx), n, m, resultRow,
                          int(colPart.first - cols.first),
                          (tx - tx0) + (tx1 - tx0 + 1) * (ty - ty0), count});
        }
    }
}

// Calls part(p, false) for every tile part of an area read or write, and
// then part(p, true) for those it gave false for: the parts whose tile was
// held (read back, written) by someone else at the time. Workers that each
// read a whole row of tiles, and arrive at a row whose tiles were swapped
// out, then read them back side by side, one tile each, and wait only for
// the others' at the end, instead of each waiting at every tile in turn
// for the one worker reading it back.
template <typename Part>
void inTwoRounds(const QRectF &rect, int rows, int cols, QSize size, bool down, Part part)
{
    std::vector<TilePart> later;
    forEachTilePart(rect, rows, cols, size.width(), size.height(), down, [&](const TilePart &p) {
        if (!part(p, false))
            later.push_back(p);
    });
    for (const TilePart &p : later)
        part(p, true);
}

} // namespace

std::shared_ptr<Tile> CImgCache::requestRead(int x, int y, quint64 layer, int cvType, bool &shared,
                                             bool wait, bool roomForReload)
{
    shared = false;
    const QPair<quint64, qint64> slot(layer, tileKey(x, y));
    const QDeadlineTimer deadline(getRequestTimeout());
    for (int attemptNo = 1;; ++attemptNo) {
        quint64 seen;
        {
            std::lock_guard<std::mutex> lock(m_releaseMutex);
            seen = m_releases;
        }
        std::shared_ptr<Tile> reload;
        {
            QMutexLocker lock(&mutex);
            const auto layerIt = tiles.constFind(layer);
            const std::shared_ptr<Tile> tile =
                layerIt == tiles.constEnd() ? nullptr : layerIt->value(slot.second);
            if (!tile)
                break;
            // A request for the tile itself that waits comes first: readers
            // joining one after the other would keep it waiting for ever.
            const bool wanted = m_waiting.contains(slot);
            const auto readers = m_readers.find(tile.get());
            if (readers != m_readers.end() && !wanted) {
                ++readers.value();
                shared = true;
                return tile;
            }
            if (readers == m_readers.end() && !wanted && tile->getUseState() != Tile::UseHeld) {
                garbage.removeAll(tile);
                tile->setUseState(Tile::UseHeld);
                // Only a resident tile is shared: a reload replaces the
                // data. One that is not is held for itself and reloaded.
                shared = tile->getByteSize() > 0;
                if (shared) {
                    m_readers.insert(tile.get(), 1);
                    return tile;
                }
                reload = tile;
            }
        }
        if (reload) {
            // The reload adds a tile's bytes: released tiles beyond the
            // limit go first, as before a request, so that the budget holds
            // the readers of a layer as it holds its writers.
            if (roomForReload)
                makeRoomFor(*reload, getTileSize(layer));
            return reload;
        }
        // Held for itself (a reload, a writer) or wanted by a request that
        // waits. A read never joins the queue of requests for the tile
        // itself: a reader sharing the tile meanwhile, for as long as it
        // lives, would keep it waiting until the cache gave up.
        if (!wait)
            return nullptr;
        if (deadline.hasExpired())
            break;
        std::unique_lock<std::mutex> lock(m_releaseMutex);
        m_released.wait_for(lock, std::chrono::milliseconds(std::min(attemptNo, 20)),
                            [&] { return m_releases != seen; });
    }
    // Missing, or not had within the timeout: the exclusive request makes
    // it or gives up on it as it always does.
    if (!wait)
        return requestTileImpl(x, y, layer, cvType);
    return requestBefore(x, y, layer, cvType, deadline);
}

void CImgCache::freeRead(int x, int y, quint64 layer, const std::shared_ptr<Tile> &tile,
                         bool shared)
{
    if (!shared) {
        freeTile(x, y, layer);
        return;
    }
    {
        QMutexLocker lock(&mutex);
        const auto readers = m_readers.find(tile.get());
        if (readers == m_readers.end() || --readers.value() > 0)
            return;
        m_readers.erase(readers);
        tile->setUseState(Tile::UseReleased);
        // A tile dropped from the cache meanwhile is not queued for swapping.
        if (isCached(tile))
            garbage.append(tile);
        signalRelease();
    }
    // Only when there is something to swap: the last reader of a resident
    // tile lets it go after every small read, and the collection begins by
    // taking the factory's lock, which all workers of all caches share.
    if (getMemUsed() >= getMemLimit())
        collectGarbage();
}

bool CImgCache::getArea(qint64 &minX, qint64 &minY, qint64 &maxX, qint64 &maxY, quint64 layer,
                        QRectF rect)
{
    const QSize size = getTileSize(layer);
    {
        QMutexLocker lock(&mutex);
        const auto scan = [&](const QMap<qint64, std::shared_ptr<Tile>> &layerTiles) {
            for (const auto &tile : layerTiles) {
                minX = std::min<qint64>(minX, tile->getX());
                maxX = std::max<qint64>(maxX, tile->getX());
                minY = std::min<qint64>(minY, tile->getY());
                maxY = std::max<qint64>(maxY, tile->getY());
            }
        };
        minX = minY = INT_MAX;
        maxX = maxY = INT_MIN;
        if (layer == 0) {
            for (const auto &layerTiles : tiles)
                scan(layerTiles);
        } else {
            const auto it = tiles.constFind(layer);
            if (it == tiles.constEnd()) {
                lock.unlock();
                qWarning() << "CImgCache::getArea"
                           << "Layer not available: " << layer << ktdefs::layerTypeNames(layer);
                minX = 0;
                maxX = -1;
                minY = 0;
                maxY = -1;
                return false;
            }
            scan(*it);
        }
    }
    if (rect.width() > 0 && rect.height() > 0 && size.width() > 0 && size.height() > 0) {
        const qint64 w = size.width();
        const qint64 h = size.height();
        minX = std::max(minX, floorDiv(qint64(rect.x()), w));
        minY = std::max(minY, floorDiv(qint64(rect.y()), h));
        // x + width, not minus one: a rectangle ending on a tile border
        // includes the next tile index.
        maxX = std::min(maxX, floorDiv(qint64(rect.x() + rect.width()), w));
        maxY = std::min(maxY, floorDiv(qint64(rect.y() + rect.height()), h));
    }
    return true;
}

bool CImgCache::isValidRect(quint64 layer, QRectF rect)
{
    qint64 minX, minY, maxX, maxY;
    if (!getArea(minX, minY, maxX, maxY, layer, QRectF())) {
        qWarning() << " Get Area Failed on Layer : " << ktdefs::layerTypeNames(layer);
        return false;
    }
    const QSize size = getTileSize(layer);
    const double w = size.width();
    const double h = size.height();
    const QRectF extent(w * minX - 1, h * minY - 1, w * (maxX - minX + 1) + 2,
                        h * (maxY - minY + 1) + 2);
    return rect.intersects(extent);
}

cv::Mat CImgCache::getRect(quint64 layer, QRectF rect, bool checkExtent, cv::Scalar fill)
{
    cv::Mat result;
    if (!getRect(layer, rect, checkExtent, fill, result))
        return cv::Mat();
    return result;
}

bool CImgCache::readLayout(quint64 layer, qint64 &minX, qint64 &minY, qint64 &maxX, qint64 &maxY,
                           QSize &size, int &type)
{
    {
        QMutexLocker lock(&mutex);
        const auto it = tiles.constFind(layer);
        if (layer != 0 && it != tiles.constEnd()) {
            minX = minY = INT_MAX;
            maxX = maxY = INT_MIN;
            for (const auto &tile : *it) {
                minX = std::min<qint64>(minX, tile->getX());
                maxX = std::max<qint64>(maxX, tile->getX());
                minY = std::min<qint64>(minY, tile->getY());
                maxY = std::max<qint64>(maxY, tile->getY());
            }
            size = tileSizes.value(layer, QSize(0, 0));
            type = it->isEmpty() ? -1 : it->first()->getType();
            return true;
        }
    }
    // Layer 0 (every layer) and missing layers, with the warnings of the
    // separate look-ups; the type is then left to be asked (kTypeUnasked).
    if (!getArea(minX, minY, maxX, maxY, layer, QRectF()))
        return false;
    size = getTileSize(layer);
    type = kTypeUnasked;
    return true;
}

bool CImgCache::getRect(quint64 layer, QRectF rect, bool checkExtent, cv::Scalar fill,
                        cv::Mat &result)
{
    // The extent, tile size and type under one lock: small reads by many
    // workers (profiles, patches) otherwise queue on the cache's mutex
    // three times before their first tile.
    qint64 minX, minY, maxX, maxY;
    QSize size;
    int type = -1;
    if (!readLayout(layer, minX, minY, maxX, maxY, size, type)) {
        qWarning() << " Get Area Failed on Layer : " << ktdefs::layerTypeNames(layer);
        return false;
    }
    if (!prepareArea("CImgCache::getRect", layer, size.width(), size.height(), minX, minY, maxX,
                     maxY, rect, checkExtent))
        return false;
    if (type == kTypeUnasked)
        type = determineLayerType(layer);
    if (!makeAreaResult("CImgCache::getRect", rect, type, result))
        return false;

    // The layer's own no-data value is left alone: other threads create
    // tiles with it while this read runs. Only existing tiles are copied, so
    // the fill value reaches exactly the pixels no tile covers.
    // After a stop, or a tile that gave no data, the remaining blocks are
    // only filled.
    bool stopped = false;
    bool lost = false;
    const auto readPart = [&](const TilePart &p, bool wait) {
        bool copied = false;
        if (!stopped && !lost && hasTile(int(p.tx), int(p.ty), layer)) {
            bool shared = false;
            const qint64 part = qint64(p.n) * p.m,
                         tilePixels = qint64(size.width()) * size.height();
            const qint64 read = qint64(result.rows) * result.cols;
            const bool block =
                part * kBlockShareOfTile <= tilePixels &&
                (part * kBlockShareOfRead <= read || read * kBlockShareOfTile <= tilePixels);
            std::shared_ptr<Tile> tile =
                requestRead(int(p.tx), int(p.ty), layer, type, shared, wait, !block);
            if (!tile && !wait)
                return false;
            if (tile) {
                auto *mat = static_cast<MatTile *>(tile.get());
                if (block && !shared) {
                    cv::Mat into = result(cv::Rect(p.resultCol, p.resultRow, p.m, p.n));
                    copied = mat->readBlock(cv::Rect(p.tileCol, p.tileRow, p.m, p.n), into);
                    if (!copied)
                        makeRoomFor(*tile, size);
                }
                if (!copied) {
                    cv::Mat data = mat->readData();
                    lost = data.empty();
                    copied = copyTilePart(data, p.tileRow, p.tileCol, p.n, p.m, result, p.resultRow,
                                          p.resultCol);
                }
                freeRead(int(p.tx), int(p.ty), layer, tile, shared);
            } else {
                qWarning() << "CImgCache::getRect"
                           << "tile" << p.tx << p.ty << "of layer" << layer
                           << "could not be had; its part keeps the fill value";
            }
        }
        if (!stopped)
            setStatus(QStringLiteral("None"), float(p.index), float(p.count));
        if (!copied)
            result(cv::Rect(p.resultCol, p.resultRow, p.m, p.n)).setTo(fill);
        stopped = stopped || isTryStop();
        return true;
    };
    inTwoRounds(rect, result.rows, result.cols, size, getYDown() != 0, readPart);
    // A tile the layer holds that gave no data (its file lost; the release
    // logged which): filled, its part would read as if no tile lay there.
    if (lost) {
        result.release();
        return false;
    }
    return true;
}

bool CImgCache::setRect(quint64 layer, cv::Mat &mat, QRectF &rect, bool existingOnly)
{
    if (rect.width() != mat.cols || rect.height() != mat.rows)
        qWarning() << "CImgCache::setRect"
                   << "Layer: " << layer << " Warning: " << rect << " vs " << mat.rows << " "
                   << mat.cols;
    const QSize size = getTileSize(layer);
    const qint64 W = size.width();
    const qint64 H = size.height();
    if (W <= 0 || H <= 0) {
        qWarning() << "CImgCache::setRect"
                   << "no tile size for layer" << layer;
        return false;
    }
    if (existingOnly) {
        qint64 minX, minY, maxX, maxY;
        if (!getArea(minX, minY, maxX, maxY, layer, QRectF()))
            return false;
        const QRectF extent(W * minX - 1, H * minY - 1, W * (maxX - minX + 1) + 2,
                            H * (maxY - minY + 1) + 2);
        if (!extent.contains(rect))
            return false;
    }
    if (mat.empty())
        return true;
    const int type = determineLayerType(layer);
    if (type < 0) {
        // New tiles take the type of the layer's first tile; a layer without
        // one cannot say what to create.
        qWarning() << "CImgCache::setRect"
                   << "layer" << layer << "holds no tile yet, so its type is unknown";
        return false;
    }
    if (CV_ELEM_SIZE(type) != int(mat.elemSize())) {
        qWarning() << "CImgCache::setRect"
                   << "element size of the matrix" << mat.elemSize() << "differs from layer"
                   << layer << "of type" << type;
        return false;
    }
    cv::Mat src = mat.isContinuous() ? mat : mat.clone();

    // Written is the part of rect that mat covers; without yDown mat's last
    // row lies on rect's lowest y.
    const qint64 x0 = qint64(rect.x());
    const qint64 y0 = qint64(rect.y());
    const qint64 w = std::min<qint64>(qint64(rect.width()), src.cols);
    const qint64 h = std::min<qint64>(qint64(rect.height()), src.rows);
    if (w <= 0 || h <= 0)
        return true;
    const Span rows{y0, y0 + h - 1};
    const Span cols{x0, x0 + w - 1};
    const bool down = getYDown() != 0;
    const qint64 tx0 = floorDiv(cols.first, W), tx1 = floorDiv(cols.last, W);
    const qint64 ty0 = floorDiv(rows.first, H), ty1 = floorDiv(rows.last, H);

    // A tile held by someone else is written after the others, as in
    // inTwoRounds.
    struct Write
    {
        int tx, ty, n, tileRow, srcRow, m, tileCol, srcCol;
    };
    bool ok = true;
    const auto write = [&](const Write &p, bool wait) {
        std::shared_ptr<Tile> tile =
            wait ? requestTile(p.tx, p.ty, layer, type) : requestTileImpl(p.tx, p.ty, layer, type);
        if (!tile && !wait)
            return false;
        if (!tile) {
            qWarning() << "CImgCache::setRect"
                       << "tile" << p.tx << p.ty << "of layer" << layer << "could not be had";
            ok = false;
            return true;
        }
        cv::Mat data = static_cast<MatTile *>(tile.get())->getData();
        if (data.elemSize() == src.elemSize() && data.rows >= p.tileRow + p.n &&
            data.cols >= p.tileCol + p.m) {
            copyBlock(src, p.srcRow, p.srcCol, p.n, p.m, data, p.tileRow, p.tileCol);
        } else {
            qWarning() << "CImgCache::setRect"
                       << "tile" << p.tx << p.ty << "of layer" << layer
                       << "does not fit the matrix; not written";
            ok = false;
        }
        data.release();
        freeTile(p.tx, p.ty, layer);
        return true;
    };
    std::vector<Write> later;
    for (qint64 ty = ty0; ty <= ty1; ++ty) {
        const Span part = intersect(rows, Span{H * ty, H * ty + H - 1});
        const int n = int(part.last - part.first + 1);
        const int tileRow = int(down ? part.first - H * ty : H * ty + H - 1 - part.last);
        const int srcRow = int(down ? part.first - y0 : (src.rows - 1) - (part.last - y0));
        for (qint64 tx = tx0; tx <= tx1; ++tx) {
            if (existingOnly && !hasTile(int(tx), int(ty), layer))
                continue;
            const Span colPart = intersect(cols, Span{W * tx, W * tx + W - 1});
            const Write p{int(tx),
                          int(ty),
                          n,
                          tileRow,
                          srcRow,
                          int(colPart.last - colPart.first + 1),
                          int(colPart.first - W * tx),
                          int(colPart.first - x0)};
            if (!write(p, false))
                later.push_back(p);
        }
    }
    for (const Write &p : later)
        write(p, true);
    return ok;
}

CImgCache::AreaReader::AreaReader(CImgCache &cache, quint64 layer) : m_cache(cache), m_layer(layer)
{
    m_valid = cache.readLayout(layer, m_minX, m_minY, m_maxX, m_maxY, m_size, m_type);
    if (m_valid && m_type == kTypeUnasked)
        m_type = cache.determineLayerType(layer);
}

CImgCache::AreaReader::~AreaReader()
{
    letGoAll();
}

void CImgCache::AreaReader::letGoAll()
{
    for (Held &held : m_held)
        letGo(held);
    m_held.clear();
}

void CImgCache::AreaReader::letGo(Held &held)
{
    // The mark goes before the tile: a writer that has it next copies the
    // data only for views that still live.
    held.data.release();
    held.lent.reset();
    m_cache.freeRead(held.x, held.y, m_layer, held.tile, true);
}

CImgCache::AreaReader::Held *CImgCache::AreaReader::findHeld(int tx, int ty)
{
    const auto held = std::find_if(m_held.begin(), m_held.end(),
                                   [&](const Held &h) { return h.x == tx && h.y == ty; });
    return held == m_held.end() ? nullptr : &*held;
}

bool CImgCache::AreaReader::isValidRect(QRectF rect) const
{
    if (!m_valid) {
        qWarning() << " Get Area Failed on Layer : " << ktdefs::layerTypeNames(m_layer);
        return false;
    }
    const double w = m_size.width();
    const double h = m_size.height();
    const QRectF extent(w * m_minX - 1, h * m_minY - 1, w * (m_maxX - m_minX + 1) + 2,
                        h * (m_maxY - m_minY + 1) + 2);
    return rect.intersects(extent);
}

cv::Mat CImgCache::AreaReader::tileData(int tx, int ty, std::shared_ptr<Tile> &own, bool &lost)
{
    own.reset();
    lost = false;
    if (const Held *held = findHeld(tx, ty))
        return held->data;
    if (!m_cache.hasTile(tx, ty, m_layer))
        return cv::Mat();
    bool shared = false;
    std::shared_ptr<Tile> tile = m_cache.requestRead(tx, ty, m_layer, m_type, shared, false);
    if (!tile) {
        letGoAll();
        tile = m_cache.requestRead(tx, ty, m_layer, m_type, shared);
    }
    if (!tile) {
        qWarning() << "CImgCache::AreaReader"
                   << "tile" << tx << ty << "of layer" << m_layer
                   << "could not be had; its part keeps the fill value";
        return cv::Mat();
    }
    cv::Mat data = static_cast<MatTile *>(tile.get())->readData();
    lost = data.empty();
    if (!shared) {
        own = tile;
        return data;
    }
    if (m_held.size() >= kHeldUnderBudget && m_cache.getTileBudget() > 0) {
        // The longest held goes; views given out keep what they show.
        letGo(m_held.front());
        m_held.erase(m_held.begin());
    }
    m_held.push_back(Held{tx, ty, tile, data, nullptr});
    return data;
}

void CImgCache::AreaReader::letGo(int tx, int ty, cv::Mat &data, std::shared_ptr<Tile> &own)
{
    if (!own)
        return;
    data.release();
    m_cache.freeRead(tx, ty, m_layer, own, false);
    own.reset();
}

std::shared_ptr<const void> CImgCache::AreaReader::lent(int tx, int ty)
{
    Held *held = findHeld(tx, ty);
    if (!held)
        return nullptr;
    if (!held->lent)
        held->lent = static_cast<MatTile *>(held->tile.get())->lend();
    return held->lent;
}

bool CImgCache::AreaReader::layout(QRectF &rect, bool checkExtent, const char *who) const
{
    if (!m_valid) {
        qWarning() << " Get Area Failed on Layer : " << ktdefs::layerTypeNames(m_layer);
        return false;
    }
    return prepareArea(who, m_layer, m_size.width(), m_size.height(), m_minX, m_minY, m_maxX,
                       m_maxY, rect, checkExtent);
}

bool CImgCache::AreaReader::getRect(QRectF rect, bool checkExtent, cv::Scalar fill, cv::Mat &result)
{
    // The steps of CImgCache::getRect, on the layout taken once.
    if (!layout(rect, checkExtent, "CImgCache::AreaReader::getRect") ||
        !makeAreaResult("CImgCache::AreaReader::getRect", rect, m_type, result))
        return false;
    bool lost = false;
    forEachTilePart(rect, result.rows, result.cols, m_size.width(), m_size.height(),
                    m_cache.getYDown() != 0, [&](const TilePart &p) {
                        if (lost)
                            return;
                        std::shared_ptr<Tile> own;
                        cv::Mat data = tileData(int(p.tx), int(p.ty), own, lost);
                        const bool copied =
                            !data.empty() && copyTilePart(data, p.tileRow, p.tileCol, p.n, p.m,
                                                          result, p.resultRow, p.resultCol);
                        letGo(int(p.tx), int(p.ty), data, own);
                        if (!copied)
                            result(cv::Rect(p.resultCol, p.resultRow, p.m, p.n)).setTo(fill);
                    });
    // As in CImgCache::getRect: a lost tile is no place without a tile.
    if (lost) {
        result.release();
        return false;
    }
    return true;
}

bool CImgCache::AreaReader::viewRect(QRectF rect, std::vector<Block> &blocks)
{
    blocks.clear();
    if (!layout(rect, false, "CImgCache::AreaReader::viewRect") ||
        !(rect.height() <= INT_MAX && rect.width() <= INT_MAX))
        return false;
    bool lost = false;
    forEachTilePart(rect, int(rect.height()), int(rect.width()), m_size.width(), m_size.height(),
                    m_cache.getYDown() != 0, [&](const TilePart &p) {
                        if (lost)
                            return;
                        Block block{cv::Mat(), p.resultRow, p.resultCol, p.n, p.m, nullptr};
                        std::shared_ptr<Tile> own;
                        cv::Mat data = tileData(int(p.tx), int(p.ty), own, lost);
                        if (!data.empty() && data.rows >= p.tileRow + p.n &&
                            data.cols >= p.tileCol + p.m) {
                            block.data = data(cv::Rect(p.tileCol, p.tileRow, p.m, p.n));
                            // A tile not held goes now; its block is kept.
                            if (own)
                                block.data = block.data.clone();
                            else
                                block.keep = lent(int(p.tx), int(p.ty));
                        }
                        letGo(int(p.tx), int(p.ty), data, own);
                        blocks.push_back(block);
                    });
    // A block without data says no tile lies there: a lost tile's cannot.
    if (lost) {
        blocks.clear();
        return false;
    }
    return true;
}

double CImgCache::getPixel(double x, double y, quint64 layer, bool &ok)
{
    ok = false;
    const QSize size = getTileSize(layer);
    const qint64 W = size.width();
    const qint64 H = size.height();
    if (W <= 0 || H <= 0 || !std::isfinite(x) || !std::isfinite(y))
        return 0.0;
    const qint64 px = qint64(std::floor(x + 0.5));
    const qint64 py = qint64(std::floor(y + 0.5));
    const qint64 tx = floorDiv(px, W);
    const qint64 ty = floorDiv(py, H);
    const int col = int(px - W * tx);
    const int row = int(getYDown() ? py - H * ty : H * (ty + 1) - py - 1);
    if (!hasTile(int(tx), int(ty), layer))
        return 0.0;
    const int type = determineLayerType(layer);
    bool shared = false;
    std::shared_ptr<Tile> tile = requestRead(int(tx), int(ty), layer, type, shared);
    if (!tile)
        return 0.0;
    ok = true;
    double value = -1.0;
    {
        const cv::Mat data = static_cast<MatTile *>(tile.get())->readData();
        if (row >= data.rows || col >= data.cols) {
            ok = false;
            value = 0.0;
        } else {
            switch (type) {
            case CV_8UC1:
                value = data.at<uchar>(row, col);
                break;
            case CV_32SC1:
                value = data.at<qint32>(row, col);
                break;
            case CV_32FC1:
                value = data.at<float>(row, col);
                break;
            case CV_64FC1:
                value = data.at<double>(row, col);
                break;
            default:
                qWarning() << Q_FUNC_INFO << " not supported yet" << type;
                break;
            }
        }
    }
    freeRead(int(tx), int(ty), layer, tile, shared);
    return value;
}

cv::Mat CImgCache::getPolygon(QPolygonF polygon, quint64 layer)
{
    const QRect b = polygon.boundingRect().toAlignedRect();
    if (b.width() <= 0 || b.height() <= 0 || b.width() == INT_MAX || b.height() == INT_MAX)
        return cv::Mat();
    cv::Mat mask;
    try {
        mask = cv::Mat::zeros(b.height() + 1, b.width() + 1, CV_8UC1);
    } catch (const cv::Exception &) {
    } catch (const std::bad_alloc &) {
    }
    if (mask.empty()) {
        qWarning() << "CImgCache::getPolygon"
                   << " Not enough Memory" << b;
        return cv::Mat();
    }
    std::vector<cv::Point> points;
    points.reserve(size_t(polygon.size()));
    for (const QPointF &p : polygon)
        points.emplace_back(int(p.x() - b.x()), int(p.y() - b.y()));
    const cv::Point *pts = points.data();
    const int npts = int(points.size());
    cv::fillPoly(mask, &pts, &npts, 1, cv::Scalar(255), cv::LINE_8);

    const cv::Mat block = getRect(layer, QRectF(b), false, cv::Scalar::all(0));
    if (block.empty())
        return cv::Mat();
    int inside = 0;
    for (int r = 0; r < block.rows; ++r)
        for (int c = 0; c < block.cols; ++c)
            inside += mask.at<uchar>(r, c) != 0;
    cv::Mat result(1, inside, block.type());
    int k = 0;
    for (int r = 0; r < block.rows; ++r)
        for (int c = 0; c < block.cols; ++c)
            if (mask.at<uchar>(r, c) != 0)
                copyBlock(block, r, c, 1, 1, result, 0, k++);
    return result;
}
