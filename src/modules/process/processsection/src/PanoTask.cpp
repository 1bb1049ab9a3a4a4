/*
 * Turns laser scans into panorama images (colour, reflectance, validity, distance, points or
 * normals) on a background thread and saves them when output files are set. run() handles a single
 * scan directly and keeps its images in panoViews; for any other element it makes the child scans
 * on parallel workers, whose images are dropped after saving. Both paths go through processScan
 * and makePanoViews, which either computes normals in an image cache or has readPano decode the
 * scan file in column bands. Distance and points are formed block by block during that read, so
 * the coordinates are not held for the whole scan. The loops poll isTryStop(), and a stopped read
 * returns partly filled images, so the flag must be checked before results are used.
 */
#include "PanoTask.h"
#include "PanoImageFill.h"

#include "CCommand.h"
#include "CFilterFeature.h"
#include "CImgCache.h"
#include "CImgCacheFactory.h"

#include "ParallelWorkers.h"
#include "VYXchunk.h"
#include "VYXreader.h"
#include "VYXx.h"
#include "elements/ElementRegisterScan.h"
#include "foundation/KillProcessHelper.h"
#include "foundation/cputimer.h"
#include "foundation/ktdefsHelper.h"

#include <QDebug>

#include <opencv2/core.hpp>

#include <atomic>
#include <sys/resource.h>
#include <unistd.h>

namespace {

// What the readers of one scan's images may hold at once, decoded.
const qint64 kReadersBytes = qint64(512) << 20;

// These numbers serve both as the data types asked of the VYX reader and as indexes into the image
// lists that readPano returns. L_COUNT is one past the highest index; entries without a name here,
// such as 4 and 6, stay empty.
enum VyxLayer
{
    L_X = 1,
    L_Y = 2,
    L_Z = 3,
    L_REFL = 5,
    L_COLOR = 7,
    L_VALID = 8,
    L_COUNT = 9
};

// The distance and points of a block's cells, into the images at the
// block's place, clipped to band. A cell without validity gets zero, as do
// the cells of a block that lacks a coordinate or its validity: those have no
// point.
void deriveBlock(const vyx::ScanLineBlock &block, const cv::Rect &band, cv::Mat *depth,
                 cv::Mat *points)
{
    const cv::Mat &valid = block.valid;
    // The loops below index all four matrices with the same row and column, so a coordinate of
    // another size would be read out of range.
    const cv::Size size = valid.size();
    if (valid.empty() || valid.type() != CV_8U || block.X.size() != size ||
        block.Y.size() != size || block.Z.size() != size)
        return;
    // A block that lies wholly outside the band gives an empty rectangle, and the loops then do
    // nothing.
    const cv::Rect target =
        cv::Rect(block.colStart, block.rowStart, size.width, size.height) & band;
    for (int r = target.y; r < target.y + target.height; ++r) {
        const int br = r - block.rowStart;
        const uchar *pv = valid.ptr<uchar>(br);
        const double *px = block.X.ptr<double>(br), *py = block.Y.ptr<double>(br),
                     *pz = block.Z.ptr<double>(br);
        // Either output may be null or empty independently of the other; its row pointer is then
        // null and its write is skipped.
        double *pd = depth && !depth->empty() ? depth->ptr<double>(r) : nullptr;
        cv::Vec3d *pp = points && !points->empty() ? points->ptr<cv::Vec3d>(r) : nullptr;
        for (int c = target.x; c < target.x + target.width; ++c) {
            const int bc = c - block.colStart;
            const bool v = pv[bc] != 0;
            if (pd)
                pd[c] = v ? std::sqrt(px[bc] * px[bc] + py[bc] * py[bc] + pz[bc] * pz[bc]) : 0.0;
            if (pp)
                pp[c] = v ? cv::Vec3d(px[bc], py[bc], pz[bc]) : cv::Vec3d(0, 0, 0);
        }
    }
}

} // namespace

PanoTask::PanoTask() = default;

PanoTask::~PanoTask()
{
    // The singleton dies with the process; its thread must not outlive it.
    setTryStop(true);
    // The stop flag has to be set before this wait, which otherwise would last until the whole
    // task is done.
    wait();
}

// Every caller gets the same task, and with it the same output files, flip settings and panoViews.
// The function-local static is built once, even when several threads make the first call.
std::shared_ptr<PanoTask> PanoTask::getInstance()
{
    static const std::shared_ptr<PanoTask> instance(new PanoTask());
    return instance;
}

// Estimates the memory one pixel needs for the layers in mask; runGroup uses it to decide how many
// scans fit at once. Colour, reflectance and distance give 3 + 1 + 1 + 8 = 13 bytes, where the
// extra byte is the validity that distance needs. Normals add 82 bytes. The result is at least 1.
qint64 PanoTask::bytesPerPixel(qint64 mask)
{
    qint64 bytes = 0;
    if (mask & ktdefs::TCL_PANOCOLOR)
        bytes += 3;
    if (mask & ktdefs::TCL_PANOREFLECTION)
        bytes += 1;
    // Distance and points are formed as the coordinates are read; these are
    // never held for the whole scan.
    if (mask & (ktdefs::TCL_PANODEPTH | ktdefs::TCL_PANOVALID | ktdefs::TCL_PANOPOINTS))
        bytes += 1;
    if (mask & ktdefs::TCL_PANODEPTH)
        bytes += 8;
    if (mask & ktdefs::TCL_PANOPOINTS)
        bytes += 24;
    // Validity, points, distance, two tangent layers and the normals in the
    // cache, then the normal and validity images copied out.
    if (mask & ktdefs::TCL_PANONORMALS)
        bytes += 1 + 24 + 8 + 12 + 12 + 12 + 12 + 1;
    return std::max<qint64>(bytes, 1);
}

void PanoTask::run()
{
    // Thread priorities of QThread do not reach the scheduler here; a nice
    // value does.
    setpriority(PRIO_PROCESS, id_t(gettid()), 10);
    panoViews.clear();
    // Without an element runTask is not entered, so the crash handler, the error code and the stop
    // flag are set here instead.
    if (!getElement()) {
        installCrashHandler(kill_Exception_handler);
        setErrorCode(ktdefs::STATUSERROR_NONE);
        setTryStop(false);
        return;
    }
    runTask([this] {
        std::shared_ptr<Element> e = getElement();
        auto scan = std::dynamic_pointer_cast<ElementScan>(e);
        if (e->getType() == ElementType::Scan && scan) {
            setStatus(QObject::tr("Panorama %1 of %2").arg(1).arg(1), 1, 1);
            // A single scan is saved only when exactly one output file is set. Otherwise the name
            // is empty, which processScan takes as "do not save", and the images are still left in
            // panoViews.
            const QString out = outputFiles.size() == 1 ? outputFiles.first() : QString();
            processScan(scan, panoViews, out, getThreads());
        } else {
            runGroup();
        }
    });
}

// Makes one scan's images and saves them if outputFile is not empty. A virtual scan that is not
// imported goes to createVirtualPano and leaves views as the caller passed it. A failed save is
// reported through the task's error code, not a return value, so the other scans of a group carry
// on.
void PanoTask::processScan(std::shared_ptr<ElementScan> scan, QMap<quint64, cv::Mat> &views,
                           const QString &outputFile, int threads)
{
    const int status = scan->getRegStatus();
    if ((status & REGSTATUS_VIRTUAL) && (status & REGSTATUS_UNIMPORTED))
        createVirtualPano(scan);
    else
        views = makePanoViews(scan, threads);
    // After a stop the images may be only partly filled, so they must not reach the file.
    if (isTryStop() || outputFile.isEmpty())
        return;
    if (!savePano(outputFile, views))
        setErrorCode(ktdefs::STATUSERROR_SAVE);
}

// Makes the panoramas of the element's direct child scans; deeper levels are not searched. Workers
// take scans from a shared counter, so a slow scan does not hold up the others.
void PanoTask::runGroup()
{
    QList<std::shared_ptr<ElementScan>> scans;
    for (const std::shared_ptr<Element> &child : getElement()->getChildList())
        if (child && child->getType() == ElementType::Scan)
            if (auto s = std::dynamic_pointer_cast<ElementScan>(child))
                scans << s;
    const int n = scans.size();
    if (n == 0)
        return;
    setStatus(QObject::tr("Panorama %1 of %2").arg(1).arg(n), 1, n);

    // The largest scan's images, at the bytes per pixel its layers take,
    // bound how many scans are made at once.
    qint64 largest = 0;
    for (const auto &s : scans) {
        const qint64 cols = s->getColCount();
        // The same height rule as in readPano, where an image is at least half as high as it is
        // wide. Counting only the stored rows would underestimate the memory of flat scans.
        const qint64 rows = std::max(s->getRowCount(), cols / 2);
        largest = std::max(largest, rows * cols * bytesPerPixel(s->getPanoLayerTypes()));
    }
    int workers = std::min(n, std::max(1, getThreads()));
    // With 50 million pixels at 13 bytes the largest scan takes 650 MB, so 2600 MB of free memory
    // allow 4 workers. If not even one scan fits, the quotient is 0 and the clamp below still
    // leaves one worker.
    if (largest > 0)
        workers = int(std::min<qint64>(workers, getFreeMemory() / largest));
    workers = std::max(1, workers);
    qDebug() << "PanoTask: " << n << "scans on" << workers << "workers, largest"
             << largest / 1048576 << "MB";

    // File names are matched to scans by position, so they are used only when there is one for
    // each scan; with any other number nothing is saved.
    const bool save = outputFiles.size() == n;
    const QStringList files = outputFiles;
    // The threads left over make each scan's images.
    const int threadsPerScan = std::max(1, getThreads() / workers);
    // The atomic increment hands each index to one worker only. It runs past n when the scans are
    // used up, which is why the index is checked after it is taken.
    std::atomic<int> next{0};
    std::atomic<int> done{0};
    runWorkers(workers, [&](int, int) {
        while (!isTryStop()) {
            const int i = next++;
            if (i >= n)
                break;
            // The images live for one pass of the loop, so a worker holds those of one scan at a
            // time, as the memory estimate assumes.
            QMap<quint64, cv::Mat> views;
            processScan(scans[i], views, save ? files[i] : QString(), threadsPerScan);
            const int finished = ++done;
            setStatus(QObject::tr("Panorama %1 of %2").arg(finished).arg(n), finished, n);
        }
    });
    // Workers report out of order; the last word is the full count.
    const int finished = done.load();
    setStatus(QObject::tr("Panorama %1 of %2").arg(finished).arg(n), finished, n);
}

QMap<quint64, cv::Mat> PanoTask::createPanoViews(std::shared_ptr<ElementScan> scan)
{
    return makePanoViews(scan, getThreads());
}

// Builds the images named by the scan's layer mask, keyed by layer flag. A normals request is
// answered with normals and validity alone, without the flips, size limits and overlap crop below.
// For the other layers the order is read, flip, store distance and points, apply the size limits,
// then crop the reflectance.
QMap<quint64, cv::Mat> PanoTask::makePanoViews(std::shared_ptr<ElementScan> scan, int threads)
{
    TicTocHelper timer(QStringLiteral("Create PanoViews"));
    QMap<quint64, cv::Mat> result;
    if (!scan)
        return result;
    const qint64 mask = scan->getPanoLayerTypes();
    if (mask & ktdefs::TCL_PANONORMALS) {
        // Scans of a group are made at once, each in a cache of its own; the
        // task's cache member holds only what createNormals leaves there.
        std::shared_ptr<CImgCache> cache;
        makeNormals(scan, cache);
        const QRectF rect(0, 0, scan->getColCount(), scan->getRowCount());
        // The return value of makeNormals is not used; the presence of the layer decides. On
        // failure both keys are still inserted with empty images, so a caller must test for an
        // empty image, not for a missing key.
        if (cache && cache->hasLayer(ktdefs::TCL_PANONORMALS)) {
            result.insert(ktdefs::TCL_PANONORMALS,
                          cache->getRect(ktdefs::TCL_PANONORMALS, rect, true, cv::Scalar::all(0)));
            result.insert(ktdefs::TCL_PANOVALID,
                          cache->getRect(ktdefs::TCL_PANOVALID, rect, true, cv::Scalar::all(0)));
        } else {
            result.insert(ktdefs::TCL_PANONORMALS, cv::Mat());
            result.insert(ktdefs::TCL_PANOVALID, cv::Mat());
        }
        return result;
    }
    QList<int> types;
    if (mask & ktdefs::TCL_PANOCOLOR)
        types << L_COLOR;
    if (mask & ktdefs::TCL_PANOREFLECTION)
        types << L_REFL;
    // The points image needs the validity as much as the distance does.
    if (mask & (ktdefs::TCL_PANODEPTH | ktdefs::TCL_PANOVALID | ktdefs::TCL_PANOPOINTS))
        types << L_VALID;
    // Distance and points are formed from the coordinates while they are
    // read, before the size limits shrink the validity mask, so they never
    // read past it.
    cv::Mat depth, points;
    QList<cv::Mat> images =
        readPano(scan, types, threads, (mask & ktdefs::TCL_PANODEPTH) ? &depth : nullptr,
                 (mask & ktdefs::TCL_PANOPOINTS) ? &points : nullptr);
    // A stopped read leaves unfinished bands, so an empty map is returned rather than those
    // images.
    if (isTryStop())
        return result;
    // A flip moves whole pixels: flipping the distance and points formed
    // from the coordinates is flipping the coordinates they are formed from.
    QList<cv::Mat *> flipped;
    for (cv::Mat &image : images)
        flipped << &image;
    flipped << &depth << &points;
    for (cv::Mat *image : flipped) {
        if (image->empty())
            continue;
        if (flipVertical) {
            qDebug() << "Flip Panorama Vertically";
            cv::flip(*image, *image, 0);
        }
        if (flipHorizontal) {
            qDebug() << "Flip Panorama Horizontally";
            cv::flip(*image, *image, 1);
        }
    }
    // Distance and points are stored before reshapePanos and are not passed to it. They keep the
    // full size of the read, which can differ from that of the reflectance, colour and validity
    // images.
    if (!depth.empty())
        result.insert(ktdefs::TCL_PANODEPTH, depth);
    if (!points.empty())
        result.insert(ktdefs::TCL_PANOPOINTS, points);
    reshapePanos(images, scan->getPanoMaxVisRow(), scan->getPanoMaxVisCol());
    // Indexing by layer number is valid even after a failed read, because readPano returns a list
    // of L_COUNT entries on every path.
    if (!images[L_REFL].empty())
        result.insert(ktdefs::TCL_PANOREFLECTION, images[L_REFL]);
    if (!images[L_COLOR].empty())
        result.insert(ktdefs::TCL_PANOCOLOR, images[L_COLOR]);
    if (!images[L_VALID].empty())
        result.insert(ktdefs::TCL_PANOVALID, images[L_VALID]);
    if (result.contains(ktdefs::TCL_PANOREFLECTION))
        cropOverlap(result[ktdefs::TCL_PANOREFLECTION], overlapping, overlappingCorrelation);
    return result;
}

// Leaves the resulting cache in the task for later use. It is set even when the computation fails,
// so the return value must be checked before the normals layer is expected there.
bool PanoTask::createNormals(std::shared_ptr<ElementScan> scan)
{
    std::shared_ptr<CImgCache> cache;
    const bool ok = makeNormals(scan, cache);
    setImgCache(cache);
    return ok;
}

// Imports validity and points into a new cache, computes distance from the points, then normals
// from the distance. The order is fixed, as each filter reads the layer written before it. The
// cache is handed out before any step can fail, so after false it may hold only some of the
// layers.
bool PanoTask::makeNormals(std::shared_ptr<ElementScan> scan, std::shared_ptr<CImgCache> &cache)
{
    TicTocHelper timer(QStringLiteral("Import Points of Scan"));
    cache = CImgCacheFactory::getInstance()->createCache();
    if (!scan || !cache->importVYXScan(scan, ktdefs::TCL_PANOVALID | ktdefs::TCL_PANOPOINTS)) {
        qWarning() << "Failed to import Scan: " << (scan ? scan->getName() : QString());
        return false;
    }
    auto command = std::make_shared<CCommand>(cache, CommandType::Plain);
    {
        // This scope ends the status link to the distance filter before the normals filter is
        // linked to the task.
        auto depth = std::make_shared<CFilterCreateDepth>(QStringLiteral("CreateDepth"));
        StatusSlaveHelper link(this, depth);
        depth->setDepthMode(0);
        depth->setSourceLayer(ktdefs::TCL_PANOPOINTS);
        depth->setDestinationLayer(ktdefs::TCL_PANODEPTH);
        if (!depth->compute(command))
            return false;
    }
    auto normals = std::make_shared<CFilterCreateNormalLayer>(QStringLiteral("CreateNormalLayer"));
    StatusSlaveHelper link(this, normals);
    normals->setElement(scan);
    normals->setSourceLayer(ktdefs::TCL_PANODEPTH);
    normals->setDestinationLayer(ktdefs::TCL_PANONORMALS);
    normals->setMaxPatchSize(0.05);
    return normals->compute(command);
}

QList<cv::Mat> PanoTask::getPano(std::shared_ptr<ElementScan> scan, QList<int> types)
{
    return readPano(scan, types, getThreads(), nullptr, nullptr);
}

// Reads the requested layers of a scan file into images indexed by layer number, and forms
// distance and points when their pointers are given. A caller that passes depth or points must
// also list L_VALID in types: the coordinates are added to the read here, but the validity is not.
// Entries stay empty for layers the file lacks and after any failure.
QList<cv::Mat> PanoTask::readPano(std::shared_ptr<ElementScan> scan, QList<int> types, int threads,
                                  cv::Mat *depth, cv::Mat *points)
{
    QList<cv::Mat> images;
    for (int i = 0; i < L_COUNT; ++i)
        images << cv::Mat();
    std::shared_ptr<vyx::VYXx> index = scan ? scan->getVYXx() : nullptr;
    if (!index)
        return images;
    // Asked for an id it does not hold, the index would make an empty entry.
    if (!index->getScanIDs().contains(scan->getScanID())) {
        qWarning() << Q_FUNC_INFO << "no scan" << scan->getScanID() << "in the scan index";
        return images;
    }
    int rows = 0, cols = 0;
    index->getRowColCount(scan->getScanID(), rows, cols);
    // An empty or implausibly large size is refused before anything is allocated for it.
    if (rows <= 0 || cols <= 0 || rows > 200000 || cols > 400000) {
        qWarning() << Q_FUNC_INFO << "scan" << scan->getScanID() << "has no usable size" << rows
                   << cols;
        return images;
    }
    // The image is at least half as high as it is wide. A scan of 4000 rows and 10000 columns gets
    // 5000 rows, of which the last 1000 stay zero; one of 6000 rows keeps its 6000.
    int nrows = cols / 2;
    if (nrows < rows) {
        qDebug() << " WARNING: nrows<rows: " << nrows << "<" << rows << " c: " << cols;
        nrows = rows;
    }
    const QString path = index->getScanFilePath(scan->getScanID());
    vyx::VYXReader reader;
    if (path.isEmpty() || !reader.open(path)) {
        qWarning() << "Failed to read VYX file: " << path;
        return images;
    }
    QList<int> wanted;
    for (int t : types) {
        // The range check protects the index into images, and a repeated type would allocate its
        // image twice.
        if (t <= 0 || t >= L_COUNT || !reader.hasDataType(t) || wanted.contains(t))
            continue;
        wanted << t;
        // These must equal the matrix types in the decoded blocks, since paste silently skips a
        // layer whose type differs.
        const int type = (t == L_X || t == L_Y || t == L_Z) ? CV_64F
                         : t == L_COLOR                     ? CV_8UC3
                                                            : CV_8U;
        // Zero is the fill because cells that no block covers are never written, and zero in the
        // validity image means no point.
        images[t] = filledImage(nrows, cols, type, 0.0, threads);
    }
    // Distance and points need every coordinate and the validity.
    const bool coordinates = reader.hasDataType(L_X) && reader.hasDataType(L_Y) &&
                             reader.hasDataType(L_Z) && reader.hasDataType(L_VALID);
    const std::pair<cv::Mat *, const char *> derived[] = {{depth, "PanoTask::createDepthImage"},
                                                          {points, "PanoTask::createPointsImage"}};
    for (const auto &d : derived)
        if (d.first && !coordinates)
            qDebug().noquote() << d.second << (reader.hasDataType(L_X) ? "true" : "false")
                               << (reader.hasDataType(L_Y) ? "true" : "false")
                               << (reader.hasDataType(L_Z) ? "true" : "false")
                               << (reader.hasDataType(L_VALID) ? "true" : "false");
    if (depth && coordinates)
        *depth = filledImage(nrows, cols, CV_64F, 0.0, threads);
    if (points && coordinates)
        *points = filledImage(nrows, cols, CV_64FC3, 0.0, threads);
    const bool derive = (depth && !depth->empty()) || (points && !points->empty());
    // The coordinates join read but not wanted: they are decoded for deriveBlock, yet no image of
    // the whole scan is allocated for them.
    QList<int> read = wanted;
    if (derive)
        read << L_X << L_Y << L_Z;
    // A worker's reader holds a few decoded blocks: kept, decoding and read
    // ahead. Large stored blocks allow fewer workers, so that what the
    // readers hold stays within a bound whatever the file's blocks.
    qint64 largestBlock = 0;
    for (const std::shared_ptr<vyx::Chunk> &c : reader.getChunks())
        if (auto rect = std::dynamic_pointer_cast<vyx::ChunkRectlinLayer>(c))
            largestBlock = std::max(largestBlock, (qint64(rect->EndRow) - rect->StartRow + 1) *
                                                      (qint64(rect->EndCol) - rect->StartCol + 1));
    qint64 cellBytes = 0;
    for (int t : read)
        cellBytes += (t == L_X || t == L_Y || t == L_Z) ? 8 : t == L_COLOR ? 3 : 1;
    // Four blocks per worker are assumed. With blocks of a million cells holding colour, validity
    // and coordinates, 28 bytes a cell, this is 4 * 1000000 * 29 = 116 MB, so the 512 MB bound
    // allows 4 workers. The count below is also limited by the threads and by one worker per 16
    // columns, rounded up.
    const qint64 perWorker = std::max<qint64>(1, 4 * largestBlock * (cellBytes + 1));
    reader.close();

    // Each worker fills only the columns of its own band, so no two write
    // the same pixel and the images do not depend on the number of workers.
    const int workers = int(std::max<qint64>(
        1, std::min<qint64>({threads, (cols + 15) / 16, kReadersBytes / perWorker})));
    std::atomic<bool> failed{false};
    runWorkers(workers, [&](int w, int count) {
        // Neighbouring bands compute their common border with the same formula, so they leave no
        // gap and no overlap: 100 columns on 3 workers give 0 to 33, 33 to 66 and 66 to 100, the
        // end excluded.
        const int c0 = int(qint64(cols) * w / count), c1 = int(qint64(cols) * (w + 1) / count);
        if (c0 >= c1)
            return;
        vyx::VYXReader part;
        if (!part.open(path)) {
            qWarning() << "Failed to read VYX file: " << path;
            failed = true;
            return;
        }
        part.setDataTypes(read);
        const cv::Rect band(c0, 0, c1 - c0, nrows);
        // Copies the part of a block that falls into this worker's band. For a band starting at
        // column 100 and a block of 40 columns starting at 80, the target is columns 100 to 119
        // and the source starts at its column 20.
        auto paste = [&band](const cv::Mat &src, int row, int col, cv::Mat &dst) {
            if (src.empty() || dst.empty() || src.type() != dst.type())
                return;
            const cv::Rect target = cv::Rect(col, row, src.cols, src.rows) & band;
            if (target.empty())
                return;
            src(cv::Rect(target.x - col, target.y - row, target.width, target.height))
                .copyTo(dst(target));
        };
        // Walks down one column block by block, then jumps past the columns of the last block
        // found. With blocks of 64 columns from 0, col becomes 63 and the loop goes on at 64. A
        // column without any block advances by one. Blocks that cross a band border are decoded by
        // both workers, each pasting its own part.
        for (int col = c0; col < c1; ++col) {
            std::shared_ptr<vyx::ScanLineBlock> last;
            for (int row = 0; row < rows;) {
                if (isTryStop())
                    return;
                std::shared_ptr<vyx::ScanLineBlock> block = part.getVYXBlock(row, col);
                // A block that ends before the requested cell would not move row or col forward,
                // and the walk could repeat without end.
                if (!block || block->rowEnd < row || block->colEnd < col)
                    break;
                last = block;
                // This has to come before the paste and deriveBlock, which copy the block's layers
                // as they find them.
                vyx::VYXReader::applyValidMask(block);
                const std::pair<int, cv::Mat> layers[] = {{L_REFL, block->reflectance},
                                                          {L_COLOR, block->color},
                                                          {L_X, block->X},
                                                          {L_Y, block->Y},
                                                          {L_Z, block->Z},
                                                          {L_VALID, block->valid}};
                for (const auto &layer : layers)
                    if (wanted.contains(layer.first))
                        paste(layer.second, block->rowStart, block->colStart, images[layer.first]);
                if (derive)
                    deriveBlock(*block, band, depth, points);
                row = block->rowEnd + 1;
            }
            if (last)
                col = last->colEnd;
        }
    });
    if (failed) {
        // Images with bands of zeros would pass for the scan: none at all,
        // as for a file that does not open.
        qWarning() << Q_FUNC_INFO << "parts of" << path << "were not read";
        // Releasing the matrices keeps the list at its full length, so callers can still index it
        // by layer.
        for (cv::Mat &image : images)
            image.release();
        if (depth)
            depth->release();
        if (points)
            points->release();
    }
    return images;
}

namespace {

// Checks that coordinates and validity are all there and equal in size, as the loops of both
// callers index the four by the rows and columns of X. The length test comes first so that a
// shorter list is not indexed past its end. On failure it logs which of the four were present.
bool derivedInputs(QList<cv::Mat> &images, const char *what)
{
    const bool x = images.size() > L_VALID && !images[L_X].empty();
    const bool y = images.size() > L_VALID && !images[L_Y].empty();
    const bool z = images.size() > L_VALID && !images[L_Z].empty();
    const bool v = images.size() > L_VALID && !images[L_VALID].empty();
    if (x && y && z && v && images[L_Y].size() == images[L_X].size() &&
        images[L_Z].size() == images[L_X].size() && images[L_VALID].size() == images[L_X].size())
        return true;
    qDebug().noquote() << what << (x ? "true" : "false") << (y ? "true" : "false")
                       << (z ? "true" : "false") << (v ? "true" : "false");
    return false;
}

} // namespace

// Forms the distance from complete images, such as getPano returns for the three coordinates and
// the validity, by the same formula as deriveBlock. A valid cell at (3, 4, 12) gets 13; a cell
// without validity keeps 0. Missing or mismatched inputs give an empty image.
cv::Mat_<double> PanoTask::createDepthImage(QList<cv::Mat> &images)
{
    TicTocHelper timer(QStringLiteral("PanoTask::createDepthImage"));
    if (!derivedInputs(images, "PanoTask::createDepthImage"))
        return cv::Mat_<double>();
    cv::Mat x, y, z, v;
    // The conversions write to separate matrices, so the caller's images are left unchanged and
    // may hold another numeric type.
    images[L_X].convertTo(x, CV_64F);
    images[L_Y].convertTo(y, CV_64F);
    images[L_Z].convertTo(z, CV_64F);
    images[L_VALID].convertTo(v, CV_8U);
    cv::Mat_<double> out = cv::Mat_<double>::zeros(x.rows, x.cols);
    for (int r = 0; r < x.rows; ++r) {
        const double *px = x.ptr<double>(r), *py = y.ptr<double>(r), *pz = z.ptr<double>(r);
        const uchar *pv = v.ptr<uchar>(r);
        double *o = out[r];
        for (int c = 0; c < x.cols; ++c)
            if (pv[c])
                o[c] = std::sqrt(px[c] * px[c] + py[c] * py[c] + pz[c] * pz[c]);
    }
    return out;
}

// The counterpart of createDepthImage for points, with the same input checks. A cell without
// validity keeps (0, 0, 0), so only the validity image tells it from a real point at the origin.
cv::Mat_<cv::Vec3d> PanoTask::createPointsImage(QList<cv::Mat> &images)
{
    TicTocHelper timer(QStringLiteral("PanoTask::createPointsImage"));
    if (!derivedInputs(images, "PanoTask::createPointsImage"))
        return cv::Mat_<cv::Vec3d>();
    cv::Mat x, y, z, v;
    images[L_X].convertTo(x, CV_64F);
    images[L_Y].convertTo(y, CV_64F);
    images[L_Z].convertTo(z, CV_64F);
    images[L_VALID].convertTo(v, CV_8U);
    cv::Mat_<cv::Vec3d> out(x.rows, x.cols, cv::Vec3d(0, 0, 0));
    for (int r = 0; r < x.rows; ++r) {
        const double *px = x.ptr<double>(r), *py = y.ptr<double>(r), *pz = z.ptr<double>(r);
        const uchar *pv = v.ptr<uchar>(r);
        cv::Vec3d *o = out[r];
        for (int c = 0; c < x.cols; ++c)
            if (pv[c])
                o[c] = cv::Vec3d(px[c], py[c], pz[c]);
    }
    return out;
}
