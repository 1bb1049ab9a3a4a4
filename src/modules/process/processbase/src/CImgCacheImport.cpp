// Filling cache layers from scan files and layout tiles.

#include "CImgCache.h"

#include "MatTile.h"
#include "ParallelWorkers.h"
#include "VYXchunk.h"
#include "VYXreader.h"
#include "VYXx.h"
#include "elements/ElementBaseSection.h"
#include "elements/ElementFactory.h"
#include "elements/ElementRegisterScan.h"
#include "foundation/cputimer.h"
#include "foundation/ktdefsHelper.h"
#include "matrix/matrixIO.h"
#include "matrix/matrixhelpSeq.h"
#include "projectfiles/ZybFileHandler.h"

#include <QCoreApplication>
#include <QDebug>
#include <QFileInfo>
#include <QThread>

#include <atomic>
#include <cmath>
#include <mutex>

namespace {

// The panorama layers an import can fill, with their types.
struct PanoLayer
{
    quint64 id;
    int type;
};
const PanoLayer kReflection{ktdefs::TCL_PANOREFLECTION, CV_8UC1};
const PanoLayer kColor{ktdefs::TCL_PANOCOLOR, CV_8UC3};
const PanoLayer kValid{ktdefs::TCL_PANOVALID, CV_8UC1};
const PanoLayer kPoints{ktdefs::TCL_PANOPOINTS, CV_64FC3};
const PanoLayer kPointsX{ktdefs::TCL_PANOPOINTSX, CV_64FC1};
const PanoLayer kPointsY{ktdefs::TCL_PANOPOINTSY, CV_64FC1};
const PanoLayer kPointsZ{ktdefs::TCL_PANOPOINTSZ, CV_64FC1};
// importVYXFile tests a request against this mask: one shared bit is enough to demand data types
// 1, 2 and 3 of the scan.
constexpr quint64 kPointLayers = 0xf000000;
constexpr int kPanoTile = 1024;

// Layout layers in the order they are imported, with their log texts.
struct LayoutKind
{
    quint64 id;
    const char *text;
};
// importZYBFile walks this table from top to bottom, so the row order is the import order, and an
// id without a row here is not imported by it.
const LayoutKind kLayoutKinds[] = {
    {ktdefs::TCL_LAYOUT, "Cache: Import LAYOUT_TYPE_LAYOUT "},
    {ktdefs::TCL_REFLECTIVITY, "Cache: Import TCL_REFLECTIVITY "},
    {ktdefs::TCL_COLOR, "Cache: Import TCL_COLOR "},
    {ktdefs::TCL_ELEVMAX, "Cache: Import TCL_ELEVMAX "},
    {ktdefs::TCL_DELTA, "Cache: Import TCL_DELTA "},
    {ktdefs::TCL_INDEXED, "Cache: Import TCL_INDEXED "},
};

// The element type of sections and layouts in the element factory.
// Far more tiles than any layout holds; a count read from a file beyond it
// would only make the tile list exhaust memory.
constexpr qint64 kMaxLayoutTiles = qint64(1) << 24;

// Gives the matrix type with which a read-only tile is registered before its file is opened. A
// depth without a case, such as 8 or 16, falls back to one byte channel. Tiles loaded at once take
// the type of the decoded matrix instead.
int typeOfBitDepth(int bits)
{
    switch (bits) {
    case 24:
        return CV_8UC3;
    case 32:
        return CV_8UC4;
    case 64:
        return CV_64FC1;
    default:
        return CV_8UC1;
    }
}

} // namespace

// Replaces the requested panorama layers by the blocks of one scan. It checks index, scan and grid
// size first, then prepares the layers, then walks the grid strip by strip. False means that
// nothing was read; once reading has begun the result is true, even after a stop or with blocks
// missing.
bool CImgCache::importVYXFile(std::shared_ptr<vyx::VYXx> index, int scanId, quint64 layers)
{
    // Clears a stop left over from an earlier run; a request that comes in from here on ends the
    // reading at the next block.
    setTryStop(false);
    if (!index) {
        qWarning() << Q_FUNC_INFO << "no scan index";
        return false;
    }
    // Asked for an id it does not hold, the index would make an empty entry.
    if (!index->getScanIDs().contains(scanId)) {
        qWarning() << Q_FUNC_INFO << "no scan" << scanId << "in the scan index";
        return false;
    }
    if ((layers & kPointLayers) &&
        !(index->hasDataType(scanId, 1) && index->hasDataType(scanId, 2) &&
          index->hasDataType(scanId, 3)))
        return false;
    const QString path = index->getScanFilePath(scanId);
    int rows = 0, cols = 0;
    index->getRowColCount(scanId, rows, cols);
    vyx::VYXReader reader;
    if (!reader.open(path)) {
        qWarning() << "Error read: " << path;
        return false;
    }
    if (rows <= 0 || cols <= 0) {
        qWarning() << Q_FUNC_INFO << "the index gives no grid size for scan" << scanId << rows
                   << cols;
        return false;
    }

    // Every requested layer is removed, also one the scan has no data for. Such a layer is not
    // prepared again below, which is how importVYXScan can find it missing. The checks above come
    // first so that a refused scan leaves the cached layers alone.
    for (const PanoLayer &l : {kReflection, kColor, kValid, kPoints, kPointsX, kPointsY, kPointsZ})
        if (layers & l.id)
            removeTileLayer(l.id);

    // Every prepared layer holds its first tile, which fixes its type for
    // the writes below.
    quint64 prepared = 0;
    // Each tile that requestTile hands out is given back with freeTile. The bit in prepared is set
    // last, so a layer whose first tile could not be had is skipped by put.
    const auto prepare = [&](const PanoLayer &l) {
        setTileSize(l.id, QSize(kPanoTile, kPanoTile));
        if (!requestTile(0, 0, l.id, l.type))
            return false;
        freeTile(0, 0, l.id);
        prepared |= l.id;
        return true;
    };
    QList<int> types;
    bool ok = true;
    if (layers & kPoints.id) {
        // prepare stands left of the && so that it still runs when an earlier layer has failed;
        // the other way round the remaining layers would be passed over.
        ok = prepare(kPoints) && ok;
        types << 1 << 2 << 3;
    }
    if (layers & kPointsX.id) {
        ok = prepare(kPointsX) && ok;
        types << 1;
    }
    if (layers & kPointsY.id) {
        ok = prepare(kPointsY) && ok;
        types << 2;
    }
    if (layers & kPointsZ.id) {
        ok = prepare(kPointsZ) && ok;
        types << 3;
    }
    // A scan without this data type is no failure here: the layer is left out of prepared and the
    // import goes on with the others.
    if ((layers & kReflection.id) && index->hasDataType(scanId, 5)) {
        ok = prepare(kReflection) && ok;
        types << 5;
    }
    if ((layers & kColor.id) && index->hasDataType(scanId, 7)) {
        ok = prepare(kColor) && ok;
        types << 7;
    }
    // Type 8 is read whatever layers were asked for, since applyValidMask runs on every block. The
    // valid layer below therefore adds no type of its own.
    types << 8;
    reader.setDataTypes(types);
    if (layers & kValid.id)
        ok = prepare(kValid) && ok;
    if (!ok) {
        qWarning() << Q_FUNC_INFO << "the layers could not be prepared";
        return false;
    }

    // Lets the loop below offer every part of a block without asking what was requested: layers
    // that were not prepared and parts the reader left empty are dropped here.
    const auto put = [&](const PanoLayer &l, cv::Mat data, QRectF rect) {
        if ((prepared & l.id) && !data.empty())
            setRect(l.id, data, rect, false);
    };
    // i is the first row of a strip and j runs across it block by block. The last block of the
    // strip decides where the next one starts: if it ends at row 99, i becomes 100.
    for (int i = 0; i < rows && !isTryStop();) {
        // Stays -1 when the strip gave no usable block, which makes the outer loop try again one
        // row further down instead of jumping past a block.
        int lastRowEnd = -1;
        for (int j = 0; j < cols;) {
            std::shared_ptr<vyx::ScanLineBlock> block = reader.getVYXBlock(i, j);
            if (!block) {
                qWarning() << "CImgCache::importVYXFile"
                           << " Ups ... no SLB" << i << j;
                lastRowEnd = -1;
                break;
            }
            // The mask has to be applied before the first put, or points it rules out would reach
            // the layers.
            vyx::VYXReader::applyValidMask(block);
            // Block bounds are inclusive, hence the + 1: columns 0 to 1023 make a width of 1024.
            const QRectF rect(block->colStart, block->rowStart, block->colEnd - block->colStart + 1,
                              block->rowEnd - block->rowStart + 1);
            put(kReflection, block->reflectance, rect);
            put(kColor, block->color, rect);
            put(kValid, block->valid, rect);
            // Arguments are evaluated before put can test the layer, so this check saves building
            // the merged points when nobody asked for them.
            if (prepared & kPoints.id)
                put(kPoints, block->getXYZ(), rect);
            put(kPointsX, block->X, rect);
            put(kPointsY, block->Y, rect);
            put(kPointsZ, block->Z, rect);
            lastRowEnd = block->rowEnd;
            // A block that does not reach past j would be asked for again
            // and again.
            if (block->colEnd < j || block->rowEnd < i) {
                qWarning() << Q_FUNC_INFO << "block" << block->rowStart << block->colStart
                           << "does not cover" << i << j;
                lastRowEnd = -1;
                break;
            }
            j = block->colEnd + 1;
            if (isTryStop() || block->colEnd >= cols - 1)
                break;
        }
        if (lastRowEnd < 0) {
            i = i + 1;
            continue;
        }
        i = lastRowEnd + 1;
        if (lastRowEnd >= rows - 1)
            break;
    }
    return true;
}

// Fills the layers from the scan's file, checks that the main ones really exist, and then gives
// the scan its angle maps. Maps the scan already has are kept, because createPhiThetaMap returns
// early when both are filled.
bool CImgCache::importVYXScan(std::shared_ptr<ElementScan> scan, quint64 layers)
{
    TicTocHelper timer(QStringLiteral("CImgCache::importVYXScan"));
    setTryStop(false);
    if (!scan || !importVYXFile(scan->getVYXx(), int(scan->getScanID()), layers)) {
        qWarning() << "Failed to import VYX Scan";
        return false;
    }
    const struct
    {
        quint64 id;
        const char *missing;
    } required[] = {{ktdefs::TCL_PANOREFLECTION, "No Intensity Layer"},
                    {ktdefs::TCL_PANOCOLOR, "No Color Layer"},
                    {ktdefs::TCL_PANOVALID, "No Valid Layer"},
                    {ktdefs::TCL_PANOPOINTS, "No Point Layer"}};
    for (const auto &r : required)
        if ((layers & r.id) && !hasLayer(r.id)) {
            qWarning() << r.missing;
            return false;
        }
    cv::Mat_<double> phi = scan->getPhiMap();
    cv::Mat_<double> theta = scan->getThetaMap();
    // A scan without points keeps the maps it has; points the maps could
    // not all be read from (a lost swap file) fail the import, the scan's
    // maps left as they were.
    const FaultWatch watch(*this);
    // A false result alone is not a failure, since it also comes back when there is no point
    // layer. Only together with a fault counted since watch was set up does it end the import.
    if (!createPhiThetaMap(int(scan->getRowCount()), int(scan->getColCount()), phi, theta) &&
        watch.errorCode() != 0) {
        qWarning() << Q_FUNC_INFO << "no angle maps for scan" << scan->getName();
        return false;
    }
    scan->setPhiMap(phi);
    scan->setThetaMap(theta);
    return true;
}

// Imports the requested layers one after another. A layer the file lacks or that has no tiles is
// skipped without making the result false; a layer that loadLayoutLayer refuses does make it
// false, yet the remaining ones are still tried.
bool CImgCache::importZYBFile(std::shared_ptr<ZybFileHandler> layout, quint64 layers, bool readOnly)
{
    setTryStop(false);
    QList<quint64> wanted;
    for (const LayoutKind &k : kLayoutKinds)
        if (layers & k.id) {
            qDebug() << k.text << k.id;
            wanted << k.id;
        }
    if (wanted.isEmpty()) {
        qWarning() << " ERROR: LayerType not supported yet here";
        return false;
    }
    if (!layout) {
        qWarning() << Q_FUNC_INFO << "no layout file";
        return false;
    }
    bool ok = true;
    for (quint64 id : wanted) {
        if (isTryStop())
            break;
        // The handler works on one active layer at a time. The getters below and the tilePath
        // function all answer for the layer chosen here, so loading must be finished before the
        // next round switches it.
        if (!layout->setActiveLayerType(id)) {
            qWarning() << " Requested Layer " << ktdefs::layerTypeNames(id) << " ... not found";
            continue;
        }
        LayoutLayer d;
        d.layer = id;
        d.bitDepth = layout->getImageBitDepth();
        d.tileWidth = layout->getTileWidth();
        d.resolution = layout->getTileResolution();
        layout->getSize(d.uCount, d.vCount);
        cv::Mat min, max;
        layout->getLayoutBounds(min, max);
        if (min.at<double>(0) > max.at<double>(0) || min.at<double>(1) > max.at<double>(1)) {
            // Without a placed tile there is no corner to put the grid on.
            qDebug() << Q_FUNC_INFO << "layer" << ktdefs::layerTypeNames(id) << "of"
                     << layout->getFilePath() << "has no tiles";
            continue;
        }
        d.minCorner = QPointF(min.at<double>(0), min.at<double>(1));
        // The handler serves one thread at a time; the loading threads take
        // turns asking it for their file.
        auto handlerLock = std::make_shared<std::mutex>();
        // The lock is held by shared pointer because a mutex cannot be copied, while the function
        // that captures it can be; all copies then share the same lock.
        d.tilePath = [layout, handlerLock](int u, int v) {
            std::lock_guard<std::mutex> lock(*handlerLock);
            return layout->getTileFilePath(layout->getTileIndex(u, v), true);
        };

        auto section = std::dynamic_pointer_cast<ElementBaseSection>(
            ElementFactory::getInstance()->createElement(ElementType::Section));
        if (section) {
            section->setTileRes(d.resolution);
            section->setImgTileSize(d.tileWidth);
            setElement(section);
        }
        if (!loadLayoutLayer(d, readOnly)) {
            qWarning() << Q_FUNC_INFO << "layer" << ktdefs::layerTypeNames(id) << "of"
                       << layout->getFilePath() << "not imported";
            ok = false;
        }
    }
    return ok;
}

// Clears an earlier stop and loads one layer. importZYBFile calls loadLayoutLayer directly
// instead, so that a stop during one layer is not wiped out before the next.
bool CImgCache::importLayoutLayer(const LayoutLayer &d, bool readOnly)
{
    setTryStop(false);
    return loadLayoutLayer(d, readOnly);
}

// Turns the layout's geometry into tile positions and lets several workers register or load the
// tiles. False means unusable geometry; tiles without a file or with an unreadable one leave holes
// and the result stays true.
bool CImgCache::loadLayoutLayer(const LayoutLayer &d, bool readOnly)
{
    // Rounded to the nearest whole pixel, so a width of 10.24 at a resolution of 0.01 gives 1024
    // despite floating-point error. A resolution of zero or less gives 0, which the next test
    // refuses; its negated comparisons also refuse NaN. The upper limit of 46340 squared is
    // 2147395600, just within an int.
    const double pixels = d.resolution > 0 ? std::floor(d.tileWidth / d.resolution + 0.5) : 0;
    // Larger tiles than this would not fit a matrix of int sides.
    if (!(d.tileWidth > 0) || !(pixels >= 1) || pixels > 46340 || d.uCount < 0 || d.vCount < 0 ||
        qint64(d.uCount) * d.vCount > kMaxLayoutTiles || !d.tilePath ||
        !std::isfinite(d.minCorner.x()) || !std::isfinite(d.minCorner.y())) {
        qWarning() << Q_FUNC_INFO << "unusable layout geometry: tile width" << d.tileWidth
                   << "resolution" << d.resolution << "tiles" << d.uCount << d.vCount;
        return false;
    }
    const int t = int(pixels);
    // The file counts its tiles from 0 while the cache grid starts at the origin. With a tile
    // width of 10.24 and a corner at -20.48 the offset is -2, so file tile 3 becomes cache tile 1.
    const double x0d = std::floor(d.minCorner.x() / d.tileWidth + 0.5);
    const double y0d = std::floor(d.minCorner.y() / d.tileWidth + 0.5);
    // Tested as doubles, because casting a value beyond the int range is undefined and u + x0
    // below must fit as well.
    if (std::fabs(x0d) + d.uCount > INT_MAX || std::fabs(y0d) + d.vCount > INT_MAX) {
        qWarning() << Q_FUNC_INFO << "layout lies too far from the origin" << d.minCorner;
        return false;
    }
    const int x0 = int(x0d), y0 = int(y0d);
    TicTocHelper timer(QStringLiteral("Import Layer %1").arg(ktdefs::layerTypeNames(d.layer)));
    // The starting type for read-only tiles. The first .qdim file switches it to doubles, and it
    // stays so for the tiles registered after that.
    std::atomic<int> type{typeOfBitDepth(d.bitDepth)};
    qDebug() << "ReadOnly: " << readOnly << " Bits: " << d.bitDepth << " Type: " << type.load()
             << " " << 0 << " " << 16 << " " << 24;
    setTileSize(d.layer, QSize(t, t));

    const cv::Mat_<int64> list = cv::getUVList(0, 0, qint64(d.uCount) - 1, qint64(d.vCount) - 1);
    const int n = list.rows;
    // The loaded path holds its lock just while it touches the cache, so files are decoded in
    // parallel; the read-only path decodes nothing and locks the whole step.
    std::mutex progressLock, readOnlyLock, loadedLock;
    int counter = 0;
    const QString text = QCoreApplication::translate("CImgCache", "Load files");
    // Asked here, on the calling thread, because inside a worker currentThread may name another
    // one.
    const bool callerIsGui = QCoreApplication::instance() &&
                             QThread::currentThread() == QCoreApplication::instance()->thread();
    runWorkers(getThreads(), [&](int worker, int workers) {
        // Each worker takes every workers-th tile, so no shared queue is needed: of four workers,
        // worker 1 handles tiles 1, 5, 9 and so on.
        for (int k = worker; k < n; k += workers) {
            {
                // Counted before the file is looked for, so grid positions without a file also
                // move the progress towards n.
                std::lock_guard<std::mutex> lock(progressLock);
                ++counter;
                setStatus(text, float(counter), float(n));
            }
            const int u = int(list(k, 0)), v = int(list(k, 1));
            // Keeps a window responsive while it waits for the import.
            if (worker == 0 && callerIsGui)
                QCoreApplication::processEvents();
            const QString path = d.tilePath(u, v);
            if (path.isEmpty() || !QFileInfo::exists(path))
                continue;
            const int tx = u + x0, ty = v + y0;
            if (readOnly) {
                std::lock_guard<std::mutex> lock(readOnlyLock);
                // A quantised file is read by its suffix, as the loaded path
                // does: a project written with TIF layers names its heights
                // 32 bits.
                if (path.endsWith(QStringLiteral(".qdim")))
                    type = CV_64FC1;
                // No pixels are read here, so the type has to be settled beforehand from the
                // suffix or the bit depth.
                std::shared_ptr<Tile> tile = requestTile(tx, ty, d.layer, type);
                if (!tile)
                    continue;
                tile->setFileMode(Tile::FileReadOnly);
                // Names the layout's file, from which the first read loads it.
                static_cast<MatTile *>(tile.get())->setData(cv::Mat(), path);
                freeTile(tx, ty, d.layer);
            } else {
                cv::Mat m;
                const bool read = path.endsWith(QStringLiteral(".qdim"))
                                      ? cv::LoadBlockQuantization(path, m)
                                      : cv::imreadUni(path, m);
                if (!read || m.empty()) {
                    qWarning() << Q_FUNC_INFO << "tile" << tx << ty << "of layer"
                               << ktdefs::layerTypeNames(d.layer) << "could not be read from"
                               << path;
                    continue;
                }
                std::lock_guard<std::mutex> lock(loadedLock);
                // The decoded matrix decides the type, so a wrong bit depth in the layout does no
                // harm on this path.
                std::shared_ptr<Tile> tile = requestTile(tx, ty, d.layer, m.type());
                if (!tile)
                    continue;
                static_cast<MatTile *>(tile.get())->setData(m);
                freeTile(tx, ty, d.layer);
            }
            // Every worker looks for the stop itself. Tiles stored before it stay in the cache.
            if (isTryStop()) {
                qDebug() << " Stop Requested";
                break;
            }
        }
    });
    return true;
}
