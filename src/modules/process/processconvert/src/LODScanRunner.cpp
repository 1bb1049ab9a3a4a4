#include "LODScanRunner.h"

#include "VYXchunk.h"
#include "VYXreader.h"
#include "VYXwriter.h"
#include "VYXx.h"
#include "elements/ElementRegisterScan.h"
#include "foundation/ConfigFileHandler.h"
#include "foundation/KillProcessHelper.h"
#include "foundation/cputimer.h"
#include "foundation/ktdefsHelper.h"
#include "foundation/ktdefsLists.h"
#include "geometry/VoxelKeySet.h"
#include "matrix/matrixhelp.h"

#include <QDateTime>
#include <QDebug>
#include <QDir>
#include <QFileInfo>
#include <QThread>
#include <QThreadPool>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <exception>
#include <functional>
#include <mutex>
#include <stdexcept>

namespace {

// Sub-cells per block edge.
const int kCells = 256;
const int kLevelShift = 56;
// The octant of the level-0 cube a Morton key lies in: its level-1 block's
// three lowest kept bits.
const int kOctantShift = 18;
// Cells read before their points are placed, and the cells of a piece sorted
// on a thread of its own: enough to keep every thread busy, little memory
// beside the blocks themselves.
const size_t kRoundCells = size_t(1) << 19;
const int kPieceCells = 1 << 15;
// Points an octant places between two looks at a stop.
const size_t kPlacedBetweenLooks = 4096;

// Blocks the build is done with, freed on a thread of the shared pool:
// millions of occupied cells take longer to free than a stop may take.
template <typename Blocks> void releaseLater(Blocks &&blocks)
{
    auto doomed = std::make_shared<std::decay_t<Blocks>>(std::forward<Blocks>(blocks));
    QThreadPool::globalInstance()->start([doomed]() mutable { doomed.reset(); });
}

// What the cache index records of the scan it was built from.
const QString kSourceScan = QStringLiteral("sourceScan");
const QString kSourceFile = QStringLiteral("sourceFile");
const QString kSourceSize = QStringLiteral("sourceSize");
const QString kSourceModified = QStringLiteral("sourceModified");

// Runners of several scans read the one project index at the same time.
std::mutex &indexMutex()
{
    static std::mutex mutex;
    return mutex;
}

// The scan's id, file and layers as the project index lists them; false when
// the index has no entry of that id (looking one up by a missing id would
// add an empty entry to the project's index).
struct ScanEntry
{
    QString path;
    int rows = 0;
    int cols = 0;
    bool reflection = false;
    bool colour = false;
};

bool scanEntry(const std::shared_ptr<vyx::VYXx> &index, qint64 id, ScanEntry &entry)
{
    std::lock_guard<std::mutex> lock(indexMutex());
    if (!index || !index->getScanIDs().contains(id))
        return false;
    index->getRowColCount(id, entry.rows, entry.cols);
    entry.path = index->getScanFilePath(id);
    entry.reflection = index->hasDataType(id, vyx::LT_REFL);
    entry.colour = index->hasDataType(id, vyx::LT_COLOR);
    return true;
}

// Runs work(i) for i in [0, n) on up to threads threads; on the caller's
// thread alone for one.
template <class Work> void forEachIndex(int n, int threads, Work work)
{
    if (threads <= 1 || n <= 1) {
        for (int i = 0; i < n; ++i)
            work(i);
        return;
    }
    std::atomic<int> next{0};
    QThreadPool pool;
    pool.setMaxThreadCount(std::min(threads, n));
    for (int t = 0; t < std::min(threads, n); ++t)
        pool.start([&next, n, &work] {
            for (int i = next++; i < n; i = next++)
                work(i);
        });
    pool.waitForDone();
}

QDomElement appendText(QDomElement parent, const QString &name, const QString &text)
{
    QDomDocument doc = parent.ownerDocument();
    QDomElement e = doc.createElement(name);
    e.appendChild(doc.createTextNode(text));
    parent.appendChild(e);
    return e;
}

} // namespace

namespace lodkeys {

quint64 mortonKey(double x, double y, double z, double cellSize, const double extent[3],
                  bool centre)
{
    const double add = centre ? 0.5 : 0.0;
    return ::mortonEncode(int(std::floor((extent[0] / 2 + x) / cellSize + add)),
                          int(std::floor((extent[1] / 2 + y) / cellSize + add)),
                          int(std::floor((extent[2] / 2 + z) / cellSize + add)));
}

void mortonPosition(quint64 key, double cellSize, const double extent[3], double &x, double &y,
                    double &z)
{
    qint64 ix, iy, iz;
    ::mortonDecode(&key, &ix, &iy, &iz);
    x = ix * cellSize - extent[0] / 2;
    y = iy * cellSize - extent[1] / 2;
    z = iz * cellSize - extent[2] / 2;
}

} // namespace lodkeys

DYNBUFFER::DYNBUFFER(double s, bool withReflection, bool withColor)
    : hasReflection(withReflection), hasColor(withColor), size(s), cellFactor(kCells / s)
{
    try {
        x.reserve(kCells);
        y.reserve(kCells);
        z.reserve(kCells);
        if (hasReflection)
            reflectance.reserve(kCells);
        if (hasColor)
            colour.reserve(3 * kCells);
    } catch (const std::bad_alloc &) {
        qWarning() << "Can Not init DYNBUFFER: " << kCells
                   << "FreeMem: " << getFreeMemory() / (1 << 20) << "MB";
    }
}

qint64 DYNBUFFER::getFreeCell(double dx, double dy, double dz) const
{
    auto bits = [](qint64 i) { return (i & 0xFFFFF) | (i < 0 ? (qint64(1) << 20) : 0); };
    const qint64 ix = qint64(std::floor(dx * cellFactor));
    const qint64 iy = qint64(std::floor(dy * cellFactor));
    const qint64 iz = qint64(std::floor(dz * cellFactor));
    const qint64 key = bits(ix) << 42 | bits(iy) << 21 | bits(iz);
    return occupied.contains(key) ? -1 : key;
}

void DYNBUFFER::addPoint(qint64 cell, double dx, double dy, double dz, uchar refl,
                         const uchar rgb[3])
{
    occupied.insert(cell);
    x.push_back(dx);
    y.push_back(dy);
    z.push_back(dz);
    if (hasReflection)
        reflectance.push_back(refl);
    if (hasColor)
        colour.insert(colour.end(), rgb, rgb + 3);
    ++count;
}

LODScanRunner::LODScanRunner() = default;

LODScanRunner::~LODScanRunner()
{
    blockBuffers.clear();
    scan.reset();
}

// A point read from the scan with its Morton key and its place in the
// scan's order.
struct LODScanRunner::SortedPoint
{
    double p[3];
    quint64 k;
    quint64 seq;
    uchar refl;
    uchar rgb[3];
};

// The blocks of one octant of the level-0 cube. No block below level 0 and
// no sub-cell of the level-0 block spans two octants, so the octants are
// placed independently; only the level-0 block is shared, and each octant
// keeps its share of it with the scan order of every point, to be merged
// back into the order of the scan.
struct LODScanRunner::Octant
{
    QHash<qint64, std::shared_ptr<DYNBUFFER>> blocks;
    std::vector<quint64> rootSeq;
};

int LODScanRunner::threads() const
{
    return threadCount > 0 ? threadCount : std::max(1, QThread::idealThreadCount());
}

void LODScanRunner::levels(double d, int &levelCount, double &smallest)
{
    levelCount = 0;
    smallest = d;
    while (smallest > 2 && levelCount < 7) {
        smallest /= 2;
        ++levelCount;
    }
}

quint64 LODScanRunner::blockKey(quint64 k, int l)
{
    const int s = 21 - 3 * l;
    return (k >> s << s) | (quint64(l) << kLevelShift);
}

std::shared_ptr<DYNBUFFER>
LODScanRunner::makeBlock(QHash<qint64, std::shared_ptr<DYNBUFFER>> &blocks, quint64 key,
                         int level) const
{
    auto b = std::make_shared<DYNBUFFER>(blockSize / double(1 << level), m_reflection, m_colour);
    b->key = key;
    b->level = level;
    const double extent[3] = {blockSize, blockSize, blockSize};
    const quint64 bare = key & ((quint64(1) << kLevelShift) - 1);
    lodkeys::mortonPosition(bare, m_smallest, extent, b->origin[0], b->origin[1], b->origin[2]);
    blocks.insert(qint64(key), b);
    return b;
}

void LODScanRunner::placePoint(Octant &octant, const SortedPoint &point) const
{
    QHash<qint64, std::shared_ptr<DYNBUFFER>> &blocks = octant.blocks;
    const double *p = point.p;
    const quint64 k = point.k;
    auto find = [&blocks, k](int level) -> DYNBUFFER * {
        const auto it = blocks.constFind(qint64(blockKey(k, level)));
        return it == blocks.constEnd() ? nullptr : it.value().get();
    };
    // The deepest existing block on the point's path. A block is only ever
    // made below an existing one, so the levels that exist are 0 to some
    // level: halving the range finds it in three looks instead of eight.
    int l = 0;
    DYNBUFFER *b = find(0);
    for (int hi = m_levels; l < hi;) {
        const int mid = (l + hi + 1) / 2;
        if (DYNBUFFER *m = find(mid)) {
            l = mid;
            b = m;
        } else {
            hi = mid - 1;
        }
    }
    auto freeCell = [p](const DYNBUFFER &block) {
        return block.getFreeCell(p[0] - block.origin[0], p[1] - block.origin[1],
                                 p[2] - block.origin[2]);
    };
    qint64 q = freeCell(*b);
    // Climb while the sub-cell is free: the point belongs to the coarsest
    // block below the first one whose sub-cell is taken.
    while (q != -1 && l > 0) {
        DYNBUFFER *up = find(l - 1);
        const qint64 upCell = freeCell(*up);
        if (upCell == -1)
            break;
        --l;
        b = up;
        q = upCell;
    }
    if (q == -1 && l < m_levels) {
        ++l;
        b = find(l);
        if (!b)
            b = makeBlock(blocks, blockKey(k, l), l).get();
        q = freeCell(*b);
    }
    b->addPoint(q, p[0] - b->origin[0], p[1] - b->origin[1], p[2] - b->origin[2], point.refl,
                point.rgb);
    if (l == 0)
        octant.rootSeq.push_back(point.seq);
}

// One build of the blocks: the octants the points are placed in, and the
// rounds of scan blocks being sorted and placed on the build's threads. A
// round: scan blocks read one after the other, cut into pieces whose
// points are keyed and sorted into octants side by side; the octants then
// place the round's points, each on a thread of its own, while the next
// round is read and sorted.
struct LODScanRunner::Piece
{
    std::shared_ptr<vyx::ScanLineBlock> block;
    quint64 blockIndex = 0;
    int begin = 0;
    int end = 0;
    std::vector<SortedPoint> octant[8];
};

struct LODScanRunner::Build
{
    struct Round
    {
        std::vector<Piece> pieces;
        size_t cells = 0;
    };

    Build(int threads, double d) : workers(threads), half(d / 2), extent{d, d, d}
    {
        pool.setMaxThreadCount(workers);
    }
    // Runs work on the pool, or here without threads of its own.
    void run(std::function<void()> work)
    {
        if (workers > 1)
            pool.start(std::move(work));
        else
            work();
    }
    template <typename Work> void guarded(Work work)
    {
        try {
            work();
        } catch (const std::exception &e) {
            qWarning() << "Exception in "
                       << "LODScanRunner::computeBlockBuffers" << e.what();
            failed = true;
        }
    }

    const int workers;
    const double half;
    const double extent[3];
    std::vector<Octant> octants = std::vector<Octant>(8);
    Round reading, placing;
    std::atomic<bool> failed{false};
    // Last, so that it waits for its threads before what they use goes.
    QThreadPool pool;
};

bool LODScanRunner::computeBlockBuffers(std::shared_ptr<ElementScan> s, double d)
{
    TicTocHelper timer(QStringLiteral("LODScanRunner::computeBlockBuffers"));
    blockSize = d;
    levels(d, m_levels, m_smallest);
    qDebug() << "Max/Min BlockSize: " << 2 * d << "/" << m_smallest << "NumLOD: " << m_levels;
    vyx::VYXReader reader;
    int rows = 0, cols = 0;
    if (!openScanFile(s, reader, rows, cols))
        return false;
    try {
        blockBuffers.clear();
        Build build(threads(), d);
        for (Octant &o : build.octants)
            makeBlock(o.blocks, 0, 0);
        // A stopped read holds part of the scan: no cache is made of it.
        // Its blocks take a while to free and are freed after the runner's
        // end.
        if (readRounds(build, reader, rows, cols, s->getName())) {
            build.pool.waitForDone();
            releaseLater(std::move(build.octants));
            return false;
        }
        turn(build);
        build.pool.waitForDone();
        if (isTryStop()) {
            releaseLater(std::move(build.octants));
            return false;
        }
        if (build.failed)
            throw std::runtime_error("placing the points failed");
        joinOctants(build.octants);
        timer.setText(QStringLiteral("ComputeBlockBuffers #%1 Scan %2 (%3x%4)")
                          .arg(blockBuffers.size())
                          .arg(s->getScanID())
                          .arg(rows)
                          .arg(cols));
    } catch (const std::exception &e) {
        qWarning() << "Exception in "
                   << "LODScanRunner::computeBlockBuffers" << e.what();
        blockBuffers.clear();
        return false;
    }
    return !blockBuffers.isEmpty();
}

// Opens the scan's file by the scan's id, notes the file the cache is built
// from, and asks for the layers the scan has; false when the index lists
// no scan of that id or the file cannot be opened.
bool LODScanRunner::openScanFile(const std::shared_ptr<ElementScan> &s, vyx::VYXReader &reader,
                                 int &rows, int &cols)
{
    std::shared_ptr<vyx::VYXx> index = s ? s->getVYXx() : nullptr;
    if (!index)
        return false;
    // The scan is read by its id: whatever the index lists before it or
    // leaves out, the cache holds this scan's points or is not built.
    const qint64 id = s->getScanID();
    ScanEntry entry;
    if (!scanEntry(index, id, entry)) {
        qWarning() << "LODScanRunner::computeBlockBuffers"
                   << "the project index has no scan of id" << id;
        return false;
    }
    rows = entry.rows;
    cols = entry.cols;
    const QString &path = entry.path;
    const QFileInfo source(path);
    sourceName = source.fileName();
    sourceSize = source.size();
    sourceModified = source.lastModified().toMSecsSinceEpoch();
    if (!reader.open(path)) {
        qWarning() << "LODScanRunner::computeBlockBuffers"
                   << "Error read: " << path;
        return false;
    }
    quantisation = reader.getQuantisation();
    m_reflection = entry.reflection;
    m_colour = entry.colour;
    QList<int> types{vyx::LT_X, vyx::LT_Y, vyx::LT_Z, vyx::LT_VALID};
    if (m_reflection)
        types << vyx::LT_REFL;
    if (m_colour)
        types << vyx::LT_COLOR;
    reader.setDataTypes(types);
    return true;
}

// Reads the scan block by block into rounds, each sorted and placed once
// full; true when a stop ended the read.
bool LODScanRunner::readRounds(Build &build, vyx::VYXReader &reader, int rows, int cols,
                               const QString &name)
{
    quint64 blockIndex = 0;
    qint64 cellsRead = 0;
    const qint64 cells = qint64(rows) * cols;
    bool stop = false;
    for (int col = 0; col < cols && !stop && !build.failed;) {
        int nextCol = col + 1;
        for (int row = 0; row < rows && !stop && !build.failed;) {
            auto block = reader.getVYXBlock(row, col);
            if (!block || block->X.empty()) {
                qWarning() << "LODScanRunner::computeBlockBuffers"
                           << " Ups ..." << col;
                break;
            }
            const int n = int(block->X.total());
            cellsRead += n;
            setStatus(tr("Reading %1").arg(name), float(cellsRead), float(cells));
            // Looked at before the block's points are taken on: a stop
            // ends the read at the block it finds.
            if (isTryStop()) {
                stop = true;
                break;
            }
            for (int begin = 0; begin < n; begin += kPieceCells) {
                Piece piece;
                piece.block = block;
                piece.blockIndex = blockIndex;
                piece.begin = begin;
                piece.end = std::min(n, begin + kPieceCells);
                build.reading.pieces.push_back(std::move(piece));
            }
            build.reading.cells += size_t(n);
            ++blockIndex;
            if (build.reading.cells >= kRoundCells)
                turn(build);
            row = block->rowEnd + 1;
            nextCol = block->colEnd + 1;
            stop = isTryStop();
        }
        col = std::max(nextCol, col + 1);
        stop = stop || isTryStop();
    }
    return stop;
}

// Sorts the round just read, then places it once the round before is
// placed. A stop ends the sorting and placing under way within a few
// thousand points: what was read is of no use any more.
void LODScanRunner::turn(Build &build)
{
    for (Piece &piece : build.reading.pieces)
        build.run([this, &build, &piece] {
            if (!isTryStop())
                build.guarded([&] { sortPiece(build, piece); });
        });
    build.pool.waitForDone();
    std::swap(build.reading, build.placing);
    build.reading.pieces.clear();
    build.reading.cells = 0;
    for (int o = 0; o < 8; ++o)
        build.run([this, &build, o] {
            build.guarded([&] {
                size_t placed = 0;
                for (const Piece &piece : build.placing.pieces)
                    for (const SortedPoint &p : piece.octant[o]) {
                        if (++placed % kPlacedBetweenLooks == 0 && isTryStop())
                            return;
                        placePoint(build.octants[size_t(o)], p);
                    }
            });
        });
}

// The piece's measured points inside the level-0 cube, keyed and sorted
// into the octants they lie in.
void LODScanRunner::sortPiece(const Build &build, Piece &piece) const
{
    const double half = build.half;
    const vyx::ScanLineBlock &block = *piece.block;
    const size_t n = block.X.total();
    const bool masked = block.valid.total() == n;
    const bool refl = m_reflection && block.reflectance.total() == n;
    const bool colour = m_colour && block.color.total() == n;
    const double *xs = block.X.ptr<double>(), *ys = block.Y.ptr<double>(),
                 *zs = block.Z.ptr<double>();
    const uchar *valid = masked ? block.valid.ptr<uchar>() : nullptr;
    for (int i = piece.begin; i < piece.end; ++i) {
        if (valid && !valid[i])
            continue;
        SortedPoint sp;
        sp.p[0] = xs[i];
        sp.p[1] = ys[i];
        sp.p[2] = zs[i];
        if (sp.p[0] < -half || sp.p[0] >= half || sp.p[1] < -half || sp.p[1] >= half ||
            sp.p[2] < -half || sp.p[2] >= half)
            continue;
        sp.k = lodkeys::mortonKey(sp.p[0], sp.p[1], sp.p[2], m_smallest, build.extent, false);
        // The scan's order: block by block, cell by cell.
        sp.seq = piece.blockIndex << 32 | quint64(i);
        sp.refl = refl ? block.reflectance.ptr<uchar>()[i] : 0;
        if (colour)
            std::copy_n(block.color.ptr<uchar>() + 3 * i, 3, sp.rgb);
        else
            std::fill_n(sp.rgb, 3, uchar(0));
        piece.octant[(sp.k >> kOctantShift) & 7].push_back(sp);
    }
}

// The level-0 block in the scan's order, as one walk through the scan would
// have filled it, and every other block of the octants, into blockBuffers.
void LODScanRunner::joinOctants(std::vector<Octant> &octants)
{
    std::shared_ptr<DYNBUFFER> root = makeBlock(blockBuffers, 0, 0);
    std::vector<size_t> at(octants.size(), 0);
    for (;;) {
        int from = -1;
        for (int o = 0; o < int(octants.size()); ++o) {
            const Octant &oct = octants[size_t(o)];
            if (at[size_t(o)] < oct.rootSeq.size() &&
                (from < 0 ||
                 oct.rootSeq[at[size_t(o)]] < octants[size_t(from)].rootSeq[at[size_t(from)]]))
                from = o;
        }
        if (from < 0)
            break;
        const DYNBUFFER &part = *octants[size_t(from)].blocks.value(0);
        const size_t i = at[size_t(from)]++;
        root->x.push_back(part.x[i]);
        root->y.push_back(part.y[i]);
        root->z.push_back(part.z[i]);
        if (root->hasReflection)
            root->reflectance.push_back(part.reflectance[i]);
        if (root->hasColor)
            root->colour.insert(root->colour.end(), part.colour.begin() + long(3 * i),
                                part.colour.begin() + long(3 * i + 3));
        ++root->count;
    }
    for (Octant &o : octants) {
        for (auto it = o.blocks.begin(); it != o.blocks.end(); ++it) {
            if (it.key() == 0)
                root->occupied.unite(it.value()->occupied);
            else
                blockBuffers.insert(it.key(), it.value());
        }
        o.blocks.clear();
    }
}

bool LODScanRunner::writeBlockFile(const DYNBUFFER &b, const QString &file, float version,
                                   bool refl, bool colour, bool ownThreads) const
{
    vyx::VYXWriter writer(version, 9);
    // Blocks are written side by side: each writer then compresses on
    // the thread that writes it.
    if (!ownThreads)
        writer.setThreadCount(1);
    writer.setQuantisation(quantisation);
    if (!writer.createNewVYXFile(file, true))
        return false;
    const int n = b.count;
    const int blockRows = std::max(1, (n + kCells - 1) / kCells);
    auto slb = std::make_shared<vyx::ScanLineBlock>();
    slb->X = cv::Mat_<double>::zeros(blockRows, kCells);
    slb->Y = cv::Mat_<double>::zeros(blockRows, kCells);
    slb->Z = cv::Mat_<double>::zeros(blockRows, kCells);
    slb->valid = cv::Mat_<uchar>::ones(blockRows, kCells);
    if (refl)
        slb->reflectance = cv::Mat_<uchar>::zeros(blockRows, kCells);
    if (colour)
        slb->color = cv::Mat_<cv::Vec3b>::zeros(blockRows, kCells);
    for (int i = 0; i < blockRows * kCells; ++i) {
        const int r = i / kCells, c = i % kCells;
        if (i >= n) {
            slb->valid(r, c) = 0;
            continue;
        }
        slb->X(r, c) = b.x[size_t(i)];
        slb->Y(r, c) = b.y[size_t(i)];
        slb->Z(r, c) = b.z[size_t(i)];
        if (refl && b.hasReflection)
            slb->reflectance(r, c) = b.reflectance[size_t(i)];
        if (colour && b.hasColor)
            slb->color(r, c) = cv::Vec3b(b.colour[size_t(3 * i)], b.colour[size_t(3 * i + 1)],
                                         b.colour[size_t(3 * i + 2)]);
    }
    slb->rowStart = 0;
    slb->rowEnd = blockRows - 1;
    slb->colStart = 0;
    slb->colEnd = kCells - 1;
    slb->rows = blockRows;
    slb->cols = kCells;
    slb->isOrigin = false;
    writer.writeScanLineBlock(slb);
    return writer.close();
}

QString LODScanRunner::cacheFolder(const std::shared_ptr<ElementScan> &s)
{
    std::shared_ptr<vyx::VYXx> index = s ? s->getVYXx() : nullptr;
    if (!index || index->getPath().isEmpty())
        return QString();
    return QFileInfo(index->getPath()).absolutePath() + QLatin1Char('/') + ktdefs::FOLDER_LOD +
           s->getUuid().toString();
}

std::shared_ptr<vyx::VYXx> LODScanRunner::readCache(const std::shared_ptr<ElementScan> &s)
{
    const QString folder = cacheFolder(s);
    if (folder.isEmpty())
        return nullptr;
    const QString path = folder + QStringLiteral("/%1.vyxx").arg(s->getUuid().toString());
    if (!QFileInfo::exists(path))
        return nullptr;
    ScanEntry entry;
    if (!scanEntry(s->getVYXx(), s->getScanID(), entry))
        return nullptr;
    auto lod = std::make_shared<vyx::VYXx>();
    if (!lod->readXMLFile(path) || lod->getVersion() != 1.0)
        return nullptr;
    // Built from this scan's file as it is now: a scan converted again, or a
    // cache of another scan under this uuid, is built anew.
    const QDomElement root = lod->getDocument().documentElement();
    const QFileInfo source(entry.path);
    bool ok = false;
    if (root.attribute(kSourceScan).toLongLong(&ok) != s->getScanID() || !ok ||
        root.attribute(kSourceFile) != source.fileName() ||
        root.attribute(kSourceSize).toLongLong(&ok) != source.size() || !ok ||
        root.attribute(kSourceModified).toLongLong(&ok) !=
            source.lastModified().toMSecsSinceEpoch() ||
        !ok) {
        qDebug() << "LODScanRunner::readCache" << path << "was built from another scan file";
        return nullptr;
    }
    const QList<qint64> blocks = lod->getScanIDs();
    if (!blocks.contains(0))
        return nullptr;
    for (qint64 key : blocks)
        if (!QFileInfo::exists(lod->getScanFilePath(key))) {
            qDebug() << "LODScanRunner::readCache" << path << "misses block" << key;
            return nullptr;
        }
    return lod;
}

bool LODScanRunner::writeBlockBuffers(std::shared_ptr<ElementScan> s)
{
    std::shared_ptr<vyx::VYXx> index = s ? s->getVYXx() : nullptr;
    if (!index)
        return false;
    try {
        const QString uuid = s->getUuid().toString();
        const QString folder = cacheFolder(s);
        const qint64 id = s->getScanID();
        ScanEntry entry;
        if (folder.isEmpty() || !scanEntry(index, id, entry))
            return false;
        if (QDir(folder).exists())
            ktdefs::cleanDir(folder, false, QRegExp());
        else
            QDir().mkpath(folder);
        const bool refl = entry.reflection;
        const bool colour = entry.colour;
        auto lod = std::make_shared<vyx::VYXx>();
        if (!lod->createNew(folder + QStringLiteral("/%1.vyxx").arg(uuid)))
            return false;
        TicTocHelper timer(QStringLiteral("CreateCachedDataStruct Scan %1 (%2x%3)")
                               .arg(id)
                               .arg(entry.rows)
                               .arg(entry.cols));
        const double version = ConfigFileHandler::getInstance()->getDouble(
            QStringLiteral("Import_VYXCompression"), 1.0);

        // Blocks in key order, so that the index reads the same whatever the
        // hash's order; their files are written side by side.
        QList<qint64> keys = blockBuffers.keys();
        std::sort(keys.begin(), keys.end());
        std::vector<std::shared_ptr<DYNBUFFER>> ordered;
        ordered.reserve(size_t(keys.size()));
        for (qint64 key : std::as_const(keys))
            ordered.push_back(blockBuffers.value(key));
        auto fileOf = [&folder](const DYNBUFFER &b) {
            return folder + QLatin1Char('/') + QString::number(b.key) + QStringLiteral(".vyx");
        };
        const int workers = threads();
        std::atomic<bool> stopped{false};
        std::atomic<bool> failed{false};
        forEachIndex(int(ordered.size()), workers, [&](int i) {
            if (stopped || failed)
                return;
            if (isTryStop()) {
                stopped = true;
                return;
            }
            const DYNBUFFER &b = *ordered[size_t(i)];
            try {
                if (!writeBlockFile(b, fileOf(b), float(version), refl, colour, workers == 1))
                    failed = true;
            } catch (const std::exception &e) {
                qWarning() << "Exception in "
                           << "LODScanRunner::writeBlockBuffers" << e.what();
                failed = true;
            }
        });
        if (stopped || failed)
            return false;

        for (const std::shared_ptr<DYNBUFFER> &block : ordered) {
            const DYNBUFFER &b = *block;
            const QString name = QString::number(b.key);
            const int n = b.count;
            const int blockRows = std::max(1, (n + kCells - 1) / kCells);
            const qint64 key = qint64(b.key);
            QDomElement e = lod->getScanElement(key);
            e.setAttribute(QStringLiteral("id"), QString::number(b.key));
            e.setAttribute(QStringLiteral("datatype"), QStringLiteral("cube"));
            appendText(e, QStringLiteral("FilePath"), name + QStringLiteral(".vyx"))
                .setAttribute(QStringLiteral("type"), QStringLiteral("vyx"));
            appendText(e, QStringLiteral("Name"), name);
            cv::Mat motion = cv::Mat::eye(4, 4, CV_64F);
            for (int k = 0; k < 3; ++k)
                motion.at<double>(k, 3) = b.origin[k];
            appendText(e, QStringLiteral("Motion"), cv::mat2QString(motion));
            appendText(e, QStringLiteral("CubeSize"), QStringLiteral("%1").arg(b.size, 0, 'g'));
            appendText(e, QStringLiteral("LevelOfDetail"), QString::number(b.level));
            appendText(e, QStringLiteral("PointCount"), QString::number(n));
            appendText(e, QStringLiteral("ColCount"), QString::number(kCells));
            appendText(e, QStringLiteral("RowCount"), QString::number(blockRows));
            lod->setCompression(key, version < 2 ? 1.0f : 2.0f);
            QDomElement crypto = e.ownerDocument().createElement(QStringLiteral("Crypto"));
            crypto.setAttribute(QStringLiteral("type"), QStringLiteral("none"));
            e.appendChild(crypto);
            QDomElement types = e.ownerDocument().createElement(QStringLiteral("DataTypes"));
            QStringList names{QStringLiteral("points")};
            if (refl)
                names << QStringLiteral("reflection");
            if (colour)
                names << QStringLiteral("color");
            names << QStringLiteral("valid");
            for (const QString &t : names) {
                QDomElement d = e.ownerDocument().createElement(QStringLiteral("Data"));
                d.setAttribute(QStringLiteral("type"), t);
                types.appendChild(d);
            }
            e.appendChild(types);
        }
        QDomElement root = lod->getDocument().documentElement();
        root.setAttribute(kSourceScan, QString::number(id));
        root.setAttribute(kSourceFile, sourceName);
        root.setAttribute(kSourceSize, QString::number(sourceSize));
        root.setAttribute(kSourceModified, QString::number(sourceModified));
        if (!lod->saveXMLFile(QString()))
            return false;
        s->setLODIndex(lod);
        return true;
    } catch (const std::exception &e) {
        qWarning() << "Exception in "
                   << "LODScanRunner::writeBlockBuffers" << e.what();
        return false;
    }
}

void LODScanRunner::run()
{
    const bool ok = computeBlockBuffers(scan, blockSize);
    quint32 code = ktdefs::STATUSERROR_NONE;
    if (isTryStop()) {
        // Stopped: nothing of this run is a cache, and no failure either.
        releaseLater(std::move(blockBuffers));
        blockBuffers.clear();
        return;
    } else if (!ok) {
        qWarning() << "LODScanRunner::run"
                   << "BlocksBuffer is empty";
        code = ktdefs::STATUSERROR_LOAD;
    } else if (writeBlockBuffers(scan)) {
        releaseLater(std::move(blockBuffers));
        blockBuffers.clear();
        if (isError())
            return;
    } else if (isTryStop()) {
        releaseLater(std::move(blockBuffers));
        blockBuffers.clear();
        return;
    } else {
        qWarning() << "LODScanRunner::run"
                   << "BlocksBuffer write failed";
        code = ktdefs::STATUSERROR_LOAD;
    }
    setErrorCode(code);
}
