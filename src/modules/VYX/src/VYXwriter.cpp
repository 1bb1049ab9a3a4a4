#include "VYXwriter.h"
#include "ReplacingFile.h"

#include "foundation/parallelFor.h"

#include <QDebug>
#include <QDir>
#include <QFileInfo>

#include <cmath>
#include <cstring>

namespace vyx {

namespace {

int poolThreads()
{
    return std::max(ktdefs::workerThreads() - 1, 1);
}

QString indexPathFor(const QString &vyxPath)
{
    const QFileInfo fi(vyxPath);
    return fi.absoluteDir().filePath(fi.completeBaseName() + QStringLiteral(".vyxi"));
}

} // namespace

// ---------------------------------------------------------------- ChunkCompressor

ChunkCompressor::ChunkCompressor(const cv::Mat &layer, std::shared_ptr<ChunkRectlinLayer> rect,
                                 int level, JobBatch *batch, qint64 filled)
    : layer(layer), rect(std::move(rect)), zstdLevel(level), filled(filled)
{
    setAutoDelete(false);
    this->batch.store(batch, std::memory_order_release);
}

ChunkCompressor::~ChunkCompressor() = default;

void ChunkCompressor::run()
{
    JobBatch *const jobs = batch.load(std::memory_order_acquire);
    ok = encodeLayer(layer, *rect, zstdLevel, data, payloads, filled);
    // The encoded chunks wait for the blocks before them; the layer does not
    // have to, and its block's memory goes back as soon as all are encoded.
    layer.release();
    if (jobs)
        jobs->done();
}

// ---------------------------------------------------------------- VYXWriter

VYXWriter::VYXWriter(float compressionVersion, int zstdLevel)
    : compressionVersion(compressionVersion), zstdLevel(zstdLevel)
{
    pool.setMaxThreadCount(poolThreads());
}

VYXWriter::~VYXWriter()
{
    if (vyxFile)
        close();
    dropPending();
    pool.waitForDone();
}

void VYXWriter::setThreadCount(int threads)
{
    pool.setMaxThreadCount(std::max(1, threads));
}

bool VYXWriter::isOpen() const
{
    return vyxFile && vyxFile->isOpen();
}

QString VYXWriter::getFileName() const
{
    return isOpen() ? vyxPath : QString();
}

void VYXWriter::setDistanceLimits(double min, double max)
{
    minDistanceSq = min * min;
    maxDistanceSq = max * max;
}

void VYXWriter::getDistanceLimits(double &min, double &max) const
{
    min = std::sqrt(minDistanceSq);
    max = std::sqrt(maxDistanceSq);
}

void VYXWriter::setMeasuredDistances(double min, double max)
{
    measuredMinSq = min * min;
    measuredMaxSq = max * max;
}

double VYXWriter::getMinDistance() const
{
    return measuredMinSq == kInvalidMarker ? -1.0 : std::sqrt(measuredMinSq);
}

double VYXWriter::getMaxDistance() const
{
    return measuredMaxSq == -kInvalidMarker ? -1.0 : std::sqrt(measuredMaxSq);
}

bool VYXWriter::writeBytes(ReplacingFile &file, const uchar *data, qint64 len)
{
    if (len == 0)
        return true;
    return file.write(reinterpret_cast<const char *>(data), len) == len;
}

bool VYXWriter::writeChunk(ReplacingFile &file, Chunk &chunk)
{
    return chunk.write(file);
}

void VYXWriter::abandon()
{
    dropPending();
    if (vyxFile && vyxFile->error() != QFileDevice::NoError)
        failure = vyxFile->errorString();
    if (vyxFile)
        vyxFile->cancelWriting();
    if (indexFile)
        indexFile->cancelWriting();
    vyxFile.reset();
    indexFile.reset();
}

bool VYXWriter::createNewVYXFile(const QString &path, bool buffered)
{
    if (vyxFile)
        close();
    dropPending();
    this->buffered = buffered;
    failure.clear();
    measuredMinSq = kInvalidMarker;
    measuredMaxSq = -kInvalidMarker;

    const QIODevice::OpenMode mode =
        buffered ? QIODevice::WriteOnly : (QIODevice::WriteOnly | QIODevice::Unbuffered);
    vyxFile = std::make_unique<ReplacingFile>(path, syncOnClose);
    if (!vyxFile->open(mode)) {
        qWarning() << Q_FUNC_INFO << "Can not Open VYX file to write" << path
                   << vyxFile->errorString();
        vyxFile.reset();
        return false;
    }
    vyxPath = path;
    if (writeIndex) {
        indexFile = std::make_unique<ReplacingFile>(indexPathFor(path), syncOnClose);
        if (!indexFile->open(mode)) {
            qWarning() << Q_FUNC_INFO << "Can not Open VYX file to write" << indexFile->fileName();
            abandon();
            return false;
        }
    }
    nextChunkId = 0;
    ChunkInfo info(0);
    if (!writeChunk(*vyxFile, info) || (indexFile && !writeChunk(*indexFile, info))) {
        qWarning() << Q_FUNC_INFO << "ERROR in CreateNew" << vyxFile->errorString();
        abandon();
        return false;
    }
    nextChunkId = 1;
    return true;
}

qint64 VYXWriter::writeScanLineBlock(std::shared_ptr<ScanLineBlock> block)
{
    if (!isOpen() || !block) {
        qWarning() << Q_FUNC_INFO << "no open VYX file to write to";
        return -1;
    }
    const qint64 rows = qint64(block->rowEnd) - block->rowStart + 1;
    const qint64 cols = qint64(block->colEnd) - block->colStart + 1;
    const cv::Mat *layers[] = {&block->X,           &block->Y,     &block->Z,
                               &block->reflectance, &block->color, &block->valid};
    // The reader sizes every layer from the block range; a layer of another
    // size would be unreadable, so such a block is refused before anything is written.
    for (const cv::Mat *m : layers) {
        if (m->empty())
            continue;
        if (rows <= 0 || cols <= 0 || rows * cols > kMaxBlockCells || m->rows != rows ||
            m->cols != cols) {
            qWarning() << Q_FUNC_INFO << "layer size" << m->rows << "x" << m->cols
                       << "does not match the block range" << rows << "x" << cols;
            return -1;
        }
    }

    // Coordinates come as a triple; a reader takes a block with part of them
    // for one cut off by the end of the file.
    const int coordinates =
        int(!block->X.empty()) + int(!block->Y.empty()) + int(!block->Z.empty());
    if (coordinates != 0 && coordinates != 3) {
        qWarning() << Q_FUNC_INFO << "a block needs all of X, Y and Z or none of them";
        return -1;
    }

    distanceFilter(block, minDistanceSq, maxDistanceSq, measuredMinSq, measuredMaxSq);

    const bool zstd = compressionVersion == 2.0f;
    struct LayerSpec
    {
        const cv::Mat *mat;
        quint32 type;
        quint32 bitdepth;
        bool quantised;
    };
    const LayerSpec specs[] = {
        {&block->X, LT_X, 64, true},          {&block->Y, LT_Y, 64, true},
        {&block->Z, LT_Z, 64, true},          {&block->reflectance, LT_REFL, 8, false},
        {&block->color, LT_COLOR, 24, false}, {&block->valid, LT_VALID, 8, false}};
    PendingBlock next;
    next.batch = std::make_unique<JobBatch>();
    for (const LayerSpec &s : specs) {
        if (s.mat->empty())
            continue;
        auto rect = std::make_shared<ChunkRectlinLayer>(0);
        rect->StartRow = block->rowStart;
        rect->EndRow = block->rowEnd;
        rect->StartCol = block->colStart;
        rect->EndCol = block->colEnd;
        rect->LayerType = s.type;
        rect->Bitdepth = s.bitdepth;
        if (s.quantised) {
            rect->Compress = zstd ? CM_ZSTDQ : CM_PNGQ;
            rect->Quanti = quantisation;
        } else {
            rect->Compress = zstd ? CM_ZSTD : CM_PNG;
            rect->Quanti = 1.0;
            rect->MinVal = 0.0;
            rect->MaxVal = 255.0;
        }
        next.jobs.push_back(std::make_unique<ChunkCompressor>(
            *s.mat, rect, zstdLevel, next.batch.get(), block->filledCells));
        next.batch->add();
        pool.start(next.jobs.back().get(), 1);
    }
    pending.push_back(std::move(next));
    // Blocks whose encoding has already ended are written at once, which
    // keeps the layers held by the pipeline few.
    qint64 written = 0;
    while (!pending.empty() &&
           (pending.size() > size_t(pipelineDepth) - 1 || pending.front().batch->isDone())) {
        const qint64 bytes = drainPending(pending.size() - 1);
        if (bytes < 0)
            return -1;
        written += bytes;
    }
    return written;
}

qint64 VYXWriter::drainPending(size_t keep)
{
    qint64 written = 0;
    while (pending.size() > keep) {
        PendingBlock block = std::move(pending.front());
        pending.pop_front();
        block.batch->wait();
        const qint64 bytes = writePending(block);
        if (bytes < 0)
            return -1;
        written += bytes;
        vyxFile->startWriteBack();
    }
    return written;
}

void VYXWriter::dropPending()
{
    // The jobs refer to their batch: both live until the pool is done with them.
    for (PendingBlock &block : pending)
        block.batch->wait();
    pending.clear();
}

qint64 VYXWriter::writePending(PendingBlock &block)
{
    for (const auto &job : block.jobs) {
        if (!job->ok) {
            qWarning() << Q_FUNC_INFO << "Error: Compress Zstd Image: layer"
                       << layerTypeName(int(job->rect->LayerType)) << "could not be encoded";
            // Alone, nothing of the block is written yet and the file stays
            // consistent; behind other blocks in the pipeline it cannot be
            // left out without moving theirs, so the file is given up.
            if (pipelineDepth > 1)
                abandon();
            return -1;
        }
    }

    const qint64 start = vyxFile->pos();
    for (const auto &job : block.jobs) {
        job->rect->ChunkID = nextChunkId++;
        bool ok = writeChunk(*vyxFile, *job->rect);
        if (ok && indexFile) {
            ChunkInfoIndexer index(0);
            index.FileIndex = job->rect->FilePos;
            ok = writeChunk(*indexFile, index) && writeChunk(*indexFile, *job->rect);
        }
        for (int i = 0; ok && i < job->data.size(); ++i) {
            ChunkData &data = *job->data[i];
            data.ChunkID = nextChunkId++;
            ok = writeChunk(*vyxFile, data) && writeBytes(*vyxFile, data.DataPtr, data.DataLen);
        }
        if (!ok) {
            qWarning() << Q_FUNC_INFO << "write to" << vyxPath
                       << "failed:" << vyxFile->errorString();
            abandon();
            return -1;
        }
    }
    return vyxFile->pos() - start;
}

bool VYXWriter::close()
{
    if (!vyxFile) {
        dropPending();
        return false;
    }
    if (drainPending(0) < 0)
        return false; // the failed write abandoned the file
    bool ok = vyxFile->commit();
    if (!ok) {
        failure = vyxFile->errorString();
        qWarning() << Q_FUNC_INFO << "cannot complete" << vyxPath << failure;
    }
    vyxFile.reset();
    if (indexFile) {
        // An index next to a file that failed would describe the old file.
        if (ok && !indexFile->commit()) {
            failure = indexFile->errorString();
            qWarning() << Q_FUNC_INFO << "cannot complete" << indexFile->targetName() << failure;
            ok = false;
        } else if (!ok) {
            indexFile->cancelWriting();
        }
        indexFile.reset();
    }
    return ok;
}

namespace {

// Blocks below this many cells are filtered on the calling thread alone:
// starting threads would cost more than it saves.
const qint64 kParallelCells = 1 << 16;

int filterParts(const cv::Mat &layer)
{
    if (qint64(layer.total()) < kParallelCells)
        return 1;
    return std::max(1, std::min(ktdefs::workerThreads(), layer.rows));
}

// Cells of row r that may hold points (ScanLineBlock::filledCells).
int filledOfRow(qint64 filled, int r, int cols)
{
    if (filled < 0)
        return cols;
    return int(std::clamp<qint64>(filled - qint64(r) * cols, 0, cols));
}

// What the distance filter makes of a row's empty cells from used on: at
// the origin, they are dropped by a least distance, and are no point in a
// valid layer made here; a valid layer given already marks them invalid.
int emptyTail(uchar *v, int used, int cols, bool created, double minSq)
{
    const int empty = cols - used;
    if (created)
        std::memset(v + used, 0, size_t(empty));
    return created || minSq > 0 ? empty : 0;
}

// The distance filter of one row's cells up to used; the cells dropped.
// Whether the valid layer was made here and whether there are limits are
// taken out of the loop, which without limits only drops cells that are
// no number. lo and hi take the ranges of the cells kept.
template <bool kCreated, bool kLimits>
int filterCells(double *x, double *y, double *z, uchar *v, int used, double minSq, double maxSq,
                double &seenLo, double &seenHi)
{
    // The figures are kept in locals: the valid layer's bytes may alias
    // anything, and stores through them would otherwise make every cell
    // reload the figures.
    double lo = seenLo, hi = seenHi;
    int dropped = 0;
    for (int c = 0; c < used; ++c) {
        const double r2 = x[c] * x[c] + y[c] * y[c] + z[c] * z[c];
        // A cell at exactly a limit stays; a non-finite coordinate is no point.
        if (!std::isfinite(r2) ||
            (kLimits && ((maxSq > 0 && r2 > maxSq) || (minSq > 0 && r2 < minSq)))) {
            x[c] = y[c] = z[c] = 0.0;
            v[c] = 0;
            ++dropped;
        } else if (kCreated && x[c] == 0.0 && y[c] == 0.0 && z[c] == 0.0) {
            v[c] = 0;
            ++dropped;
        }
        // Ranges are measured over the points that are kept, so empty cells
        // at the origin do not turn the scan's minimum distance into 0.
        if (v[c]) {
            lo = std::min(lo, r2);
            hi = std::max(hi, r2);
        }
    }
    seenLo = lo;
    seenHi = hi;
    return dropped;
}

} // namespace

int VYXWriter::distanceFilter(std::shared_ptr<ScanLineBlock> block, double minSq, double maxSq,
                              double &seenMinSq, double &seenMaxSq)
{
    if (!block || block->X.empty() || block->Y.empty() || block->Z.empty() ||
        block->Y.size() != block->X.size() || block->Z.size() != block->X.size())
        return 0;
    const bool created = block->valid.empty();
    if (created)
        block->valid = cv::Mat_<uchar>::ones(block->X.rows, block->X.cols);
    else if (block->valid.size() != block->X.size())
        return 0;
    // Bands of rows are filtered on their own threads; the least and greatest
    // ranges of the bands give those of the block exactly, whatever the order.
    struct Band
    {
        int dropped = 0;
        double lo = 0, hi = 0;
    };
    const int parts = filterParts(block->X);
    std::vector<Band> bands(static_cast<size_t>(parts));
    const int cols = block->X.cols;
    const bool limits = minSq > 0 || maxSq > 0;
    const auto cells = created ? (limits ? filterCells<true, true> : filterCells<true, false>)
                               : (limits ? filterCells<false, true> : filterCells<false, false>);
    ktdefs::parallelFor(parts, parts, [&](int part, int) {
        double lo = seenMinSq, hi = seenMaxSq;
        int dropped = 0;
        const int end = ktdefs::pieceBegin(block->X.rows, parts, part + 1);
        for (int r = ktdefs::pieceBegin(block->X.rows, parts, part); r < end; ++r) {
            double *x = block->X[r], *y = block->Y[r], *z = block->Z[r];
            uchar *v = block->valid[r];
            const int used = filledOfRow(block->filledCells, r, cols);
            dropped += cells(x, y, z, v, used, minSq, maxSq, lo, hi);
            dropped += emptyTail(v, used, cols, created, minSq);
        }
        Band &band = bands[size_t(part)];
        band.lo = lo;
        band.hi = hi;
        band.dropped = dropped;
    });
    int result = int(block->valid.total());
    for (const Band &band : bands) {
        result -= band.dropped;
        seenMinSq = std::min(seenMinSq, band.lo);
        seenMaxSq = std::max(seenMaxSq, band.hi);
    }
    return result;
}

void VYXWriter::singlePointFilter(std::shared_ptr<ScanLineBlock> block, double maxRangeStep)
{
    if (!block || block->X.empty() || block->valid.empty() || !block->isOrigin || maxRangeStep <= 0)
        return;
    if (qint64(block->rowEnd) - block->rowStart + 1 <= 2 ||
        qint64(block->colEnd) - block->colStart + 1 <= 2)
        return;
    if (block->Y.size() != block->X.size() || block->Z.size() != block->X.size() ||
        block->valid.size() != block->X.size())
        return;
    const int rows = block->X.rows, cols = block->X.cols;
    const int parts = filterParts(block->X);
    cv::Mat_<double> range(rows, cols);
    ktdefs::parallelFor(parts, parts, [&](int part, int) {
        const int end = ktdefs::pieceBegin(rows, parts, part + 1);
        for (int r = ktdefs::pieceBegin(rows, parts, part); r < end; ++r) {
            const double *x = block->X[r], *y = block->Y[r], *z = block->Z[r];
            double *d = range[r];
            for (int c = 0; c < cols; ++c)
                d[c] = std::sqrt(x[c] * x[c] + y[c] * y[c] + z[c] * z[c]);
        }
    });
    // Cells are taken row by row, and a cell dropped earlier no longer
    // supports the cells after it: a cell sees the row above as already
    // filtered and the row below as it came. What does not depend on that
    // order is worked out first, on all threads, for every cell:
    // supported from below, and near in range to either diagonal neighbour above.
    enum : uchar
    {
        kBelow = 1,
        kUpLeft = 2,
        kUpRight = 4
    };
    cv::Mat_<uchar> &mask = block->valid;
    cv::Mat_<uchar> support(rows, cols);
    ktdefs::parallelFor(parts, parts, [&](int part, int) {
        const int end = ktdefs::pieceBegin(rows, parts, part + 1);
        for (int r = ktdefs::pieceBegin(rows, parts, part); r < end; ++r) {
            // Rows by their pointers: the cells' accessors would work out
            // every neighbour's address from the matrix's step again.
            const uchar *m = mask[r], *mBelow = r + 1 < rows ? mask[r + 1] : nullptr;
            const double *d = range[r], *dAbove = r > 0 ? range[r - 1] : nullptr,
                         *dBelow = mBelow ? range[r + 1] : nullptr;
            uchar *out = support[r];
            for (int c = 0; c < cols; ++c) {
                uchar s = 0;
                if (m[c]) {
                    const double here = d[c];
                    auto near = [here, maxRangeStep](double there) {
                        return std::abs(there - here) < maxRangeStep;
                    };
                    if (dAbove && c > 0 && near(dAbove[c - 1]))
                        s |= kUpLeft;
                    if (dAbove && c + 1 < cols && near(dAbove[c + 1]))
                        s |= kUpRight;
                    if (mBelow && ((c > 0 && mBelow[c - 1] && near(dBelow[c - 1])) ||
                                   (c + 1 < cols && mBelow[c + 1] && near(dBelow[c + 1]))))
                        s |= kBelow;
                }
                out[c] = s;
            }
        }
    });
    for (int r = 0; r < rows; ++r) {
        uchar *m = mask[r];
        const uchar *above = r > 0 ? mask[r - 1] : nullptr;
        const uchar *s = support[r];
        for (int c = 0; c < cols; ++c) {
            if (!m[c] || (s[c] & kBelow))
                continue;
            const bool upLeft = (s[c] & kUpLeft) && above[c - 1];
            const bool upRight = (s[c] & kUpRight) && above[c + 1];
            if (!upLeft && !upRight)
                m[c] = 0;
        }
    }
}

} // namespace vyx
