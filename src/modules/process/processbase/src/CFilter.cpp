/*
 * Provides the common ground for filters that work on the tiles of an image cache. compute takes
 * the cache from the command's source and settles the tile range; it has to succeed first, since
 * checkOut and bringInNext use that cache. walkTiles spreads a range over several workers and
 * walkTilesInOrder visits it on the calling thread, both handing each tile to a work function.
 * saveLayer chains three other filters through a temporary layer to write a layer out as grey
 * images.
 */
#include "CFilter.h"

#include "CCommand.h"
#include "CFilterConvert2Gray.h"
#include "CFilterFindMinMax.h"
#include "CFilterSave.h"
#include "CImgCache.h"
#include "MatTile.h"
#include "ParallelWorkers.h"
#include "foundation/cputimer.h"
#include "foundation/ktdefsHelper.h"
#include "matrix/matrixhelpSeq.h"

#include <QCoreApplication>
#include <QDebug>
#include <QFileInfo>
#include <QMutexLocker>

#include <atomic>
#include <climits>

namespace {

// The low byte of a no-data value as the grey of the background; values
// outside the int range count as INT_MIN, whose low byte is 0.
uchar backgroundByte(double value)
{
    // The range is tested before the cast, because converting a double that does not fit an int is
    // undefined; NaN fails both comparisons and becomes INT_MIN too. For example, -1 gives 255 and
    // 256 gives 0.
    const qint32 v =
        (value >= double(INT_MIN) && value <= double(INT_MAX)) ? qint32(value) : INT_MIN;
    return uchar(v & 0xff);
}

} // namespace

CFilter::CFilter(const QString &name) : CBase(ComponentType::Filter)
{
    setName(name);
}

CFilter::~CFilter() = default;

void CFilter::print()
{
    qDebug() << "------ Filter  : " << getName();
    qDebug() << "Source         : " << sourceLayer;
    qDebug() << "Dest           : " << destinationLayer;
    qDebug() << "TileCache      : " << cache.get();
}

bool CFilter::init(const QString &name)
{
    CBase::init(name);
    return true;
}

bool CFilter::compute(std::shared_ptr<CCommand> command)
{
    // Held until the method returns. The mutex is not recursive, so an override must not hold it
    // when calling this method.
    QMutexLocker lock(&mutex);
    const std::shared_ptr<CBase> source = command ? command->getSource() : nullptr;
    if (!source) {
        qDebug() << "No Source of command for filter set";
        return false;
    }
    if (source->getType() != ComponentType::ImgCache) {
        qDebug() << "Source of command is not a Image Cache";
        return false;
    }
    // The type id is only a number anyone can set, so the cast decides. When it fails, the cache
    // of an earlier call is gone as well.
    cache = std::dynamic_pointer_cast<CImgCache>(source);
    if (!cache) {
        qDebug() << " No Cache Component: " << getName();
        return false;
    }
    // Only maxX below minX counts as no range: setTileRange(0, 0, -1, -1) leaves the choice to the
    // cache, while x from 0 to 3 is kept whatever the y values are.
    if (maxX < minX)
        cache->getArea(minX, minY, maxX, maxY, sourceLayer, QRectF());
    return true;
}

void CFilter::setTileRange(int x0, int y0, int x1, int y1)
{
    minX = x0;
    minY = y0;
    maxX = x1;
    maxY = y1;
}

double CFilter::getIgnorer()
{
    return ignorer;
}

void CFilter::setIgnorer(double value)
{
    ignorer = value;
}

quint64 CFilter::getSourceLayer()
{
    return sourceLayer;
}

void CFilter::setSourceLayer(quint64 layer)
{
    sourceLayer = layer;
}

quint64 CFilter::getDestinationLayer()
{
    return destinationLayer;
}

void CFilter::setDestinationLayer(quint64 layer)
{
    destinationLayer = layer;
}

// One mutex for all filters of the process, so the progress reports of two filters running at once
// also take turns.
std::mutex &CFilter::progressMutex()
{
    static std::mutex m;
    return m;
}

std::mutex &CFilter::mergeMutex()
{
    static std::mutex m;
    return m;
}

// True means the layers differ and the filter may go on; false means it was refused and the error
// code is set.
bool CFilter::refuseSameLayers()
{
    if (sourceLayer != destinationLayer)
        return true;
    qWarning() << Q_FUNC_INFO << getName()
               << "cannot write into the layer it reads:" << sourceLayer;
    setErrorCode(ktdefs::STATUSERROR_UNKNOWN);
    return false;
}

// On success the tile stays requested and the caller has to give it back with freeTile. On failure
// nothing is left to free: tile is null and the error code is set.
bool CFilter::checkOut(int x, int y, quint64 layer, int type, std::shared_ptr<Tile> &tile,
                       cv::Mat &data, bool readOnly)
{
    tile = cache->requestTile(x, y, layer, type);
    if (!tile) {
        qWarning() << Q_FUNC_INFO << getName() << "did not get tile" << x << y << "of layer"
                   << layer;
        setErrorCode(ktdefs::STATUSERROR_FETCH);
        return false;
    }
    // The cast is unchecked, so the layer must be one whose tiles are MatTile objects.
    auto *mat = static_cast<MatTile *>(tile.get());
    data = readOnly ? mat->readData() : mat->getData();
    if (!data.empty())
        return true;
    // A tile whose swap file did not give its data back (the cache reports
    // which), or without memory for a copy of its own: worked on, an empty
    // matrix would leave the tile's part of the result as if it held nothing.
    qWarning() << Q_FUNC_INFO << getName() << "got no data for tile" << x << y << "of layer"
               << layer;
    cache->freeTile(x, y, layer);
    tile.reset();
    setErrorCode(ktdefs::STATUSERROR_FETCH);
    return false;
}

void CFilter::bringInNext(const cv::Mat_<int64> &tiles, int row, int piece,
                          std::initializer_list<std::pair<quint64, int>> layers)
{
    // Of a tile's pieces only number 1 asks, so the next tile is requested once. With 10 rows, row
    // 3 asks for the tile of row 4, and row 9 asks for nothing.
    if (piece != 1 || row + 1 >= tiles.rows)
        return;
    const int x = int(tiles(row + 1, 0)), y = int(tiles(row + 1, 1));
    for (const auto &[layer, type] : layers)
        cache->bringIn(x, y, layer, type, false);
}

bool CFilter::walkTiles(qint64 x0, qint64 y0, qint64 x1, qint64 y1, const TileWork &work,
                        const QString &progressText, bool honourStop)
{
    const cv::Mat_<int64> list = cv::getUVList(x0, y0, x1, y1);
    const int n = list.rows;
    // An empty range counts as success, and work is not called.
    if (n == 0)
        return true;
    std::atomic<bool> failed{false};
    int counter = 0;
    runWorkers(getThreads(), [&](int worker, int workers) {
        // Each worker strides through the list from its own number, so no tile is done twice and
        // no shared index is needed: of 10 tiles, worker 1 of 3 takes 1, 4 and 7.
        for (int k = worker; k < n; k += workers) {
            if (!progressText.isEmpty()) {
                // Keeps counter and status in step, so the reported numbers rise one by one. They
                // count tiles begun, not finished.
                std::lock_guard<std::mutex> lock(progressMutex());
                ++counter;
                setStatus(progressText.arg(counter).arg(n), float(counter), float(n));
            }
            // A failure is remembered but does not end the walk; the remaining tiles are still
            // worked on.
            if (!work(k, int(list(k, 0)), int(list(k, 1))))
                failed = true;
            // Asked after the tile, so a tile once begun is finished. A stopped walk without a
            // failed tile still returns true; the caller has to ask isTryStop to tell it from a
            // complete one.
            if (honourStop && isTryStop())
                break;
        }
    });
    return !failed;
}

bool CFilter::walkTilesInOrder(qint64 x0, qint64 y0, qint64 x1, qint64 y1, const TileWork &work)
{
    // Visits y within x, as (0,0), (0,1), (1,0), (1,1) for a 2 by 2 range. work stands before "&&
    // ok" so that it still runs for the tiles after a failure. Unlike walkTiles, this ignores stop
    // requests.
    bool ok = true;
    qint64 k = 0;
    for (qint64 x = x0; x <= x1; ++x)
        for (qint64 y = y0; y <= y1; ++y)
            ok = work(k++, int(x), int(y)) && ok;
    return ok;
}

bool CFilter::saveLayer(QString file, quint64 layer, double value)
{
    if (!cache || !cache->hasLayer(layer))
        return false;
    // The cache itself is the source, which is what compute of the filters below looks for.
    auto command = std::make_shared<CCommand>(cache, CommandType::Plain);

    auto minMax = std::make_shared<CFilterFindMinMax>(QStringLiteral("FindMinMax"));
    minMax->setSourceLayer(layer);
    minMax->setIgnorer(value);
    tic();
    if (!minMax->compute(command))
        return false;
    toc(QStringLiteral("SaveLayer: MinMaxSearch (%1->%2)")
            .arg(minMax->getMin(), 0, 'g', -1)
            .arg(minMax->getMax(), 0, 'g', -1));

    const uchar background = backgroundByte(value);
    auto gray = std::make_shared<CFilterConvert2Gray>(QStringLiteral("Convert2Gray"));
    gray->setSourceLayer(layer);
    gray->setDestinationLayer(ktdefs::TCL_SAVE);
    // The smallest value maps to 0 and the largest to 254. With a no-data value of -1 the
    // background is 255, just above the ramp's top.
    gray->ramp = {qMakePair(minMax->getMin(), uchar(0)), qMakePair(minMax->getMax(), uchar(254))};
    gray->setBackground(background);
    tic();
    bool ok = gray->compute(command);
    toc(QStringLiteral("SaveLayer: Gray Convert - BackG: %1").arg(background));

    if (ok) {
        const QFileInfo info(file);
        auto save = std::make_shared<CFilterSave>(QStringLiteral("Save"));
        save->setSourceLayer(ktdefs::TCL_SAVE);
        // Only the last suffix is dropped: "/out/a.b.png" gives "/out/a.b_%1_%2_%3", whose places
        // are left for the save filter.
        save->namePattern = info.absolutePath() + QLatin1Char('/') + info.completeBaseName() +
                            QStringLiteral("_%1_%2_%3");
        tic();
        ok = save->compute(command);
        toc(QStringLiteral("SaveTest"));
    }
    // Runs whether or not converting and saving worked, so the temporary layer does not outlast
    // the call. The returns further up leave before that layer is written.
    cache->removeTileLayer(ktdefs::TCL_SAVE);
    return ok;
}
