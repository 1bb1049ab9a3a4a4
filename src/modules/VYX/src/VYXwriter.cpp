#include "VYXwriter.h"

#include <QDebug>
#include <QDir>
#include <QFileInfo>
#include <QSaveFile>

#include <cmath>

namespace vyx {

namespace {

int poolThreads()
{
    return std::max(QThread::idealThreadCount() - 1, 1);
}

QString indexPathFor(const QString &vyxPath)
{
    const QFileInfo fi(vyxPath);
    return fi.absoluteDir().filePath(fi.completeBaseName() + QStringLiteral(".vyxi"));
}

} // namespace

// ---------------------------------------------------------------- ChunkCompressor

ChunkCompressor::ChunkCompressor(const cv::Mat &layer, std::shared_ptr<ChunkRectlinLayer> rect,
                                 int level, JobBatch *batch)
    : layer(layer), rect(std::move(rect)), zstdLevel(level)
{
    setAutoDelete(false);
    this->batch.store(batch, std::memory_order_release);
}

ChunkCompressor::~ChunkCompressor() = default;

void ChunkCompressor::run()
{
    JobBatch *const jobs = batch.load(std::memory_order_acquire);
    ok = encodeLayer(layer, *rect, zstdLevel, data, payloads);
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
    pool.waitForDone();
    if (vyxFile)
        close();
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

bool VYXWriter::writeBytes(QSaveFile &file, const uchar *data, qint64 len)
{
    if (len == 0)
        return true;
    return file.write(reinterpret_cast<const char *>(data), len) == len;
}

bool VYXWriter::writeChunk(QSaveFile &file, Chunk &chunk)
{
    return chunk.write(file);
}

void VYXWriter::abandon()
{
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
    this->buffered = buffered;
    measuredMinSq = kInvalidMarker;
    measuredMaxSq = -kInvalidMarker;

    const QIODevice::OpenMode mode =
        buffered ? QIODevice::WriteOnly : (QIODevice::WriteOnly | QIODevice::Unbuffered);
    vyxFile = std::make_unique<QSaveFile>(path);
    if (!vyxFile->open(mode)) {
        qWarning() << Q_FUNC_INFO << "Can not Open VYX file to write" << path
                   << vyxFile->errorString();
        vyxFile.reset();
        return false;
    }
    vyxPath = path;
    if (writeIndex) {
        indexFile = std::make_unique<QSaveFile>(indexPathFor(path));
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

    const qint64 start = vyxFile->pos();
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
    std::vector<std::unique_ptr<ChunkCompressor>> jobs;
    JobBatch batch;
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
        jobs.push_back(std::make_unique<ChunkCompressor>(*s.mat, rect, zstdLevel, &batch));
        batch.add();
        pool.start(jobs.back().get(), 1);
    }
    batch.wait();
    pool.waitForDone();

    for (const auto &job : jobs) {
        if (!job->ok) {
            // Nothing of this block is written yet, so the file stays consistent.
            qWarning() << Q_FUNC_INFO << "Error: Compress Zstd Image: layer"
                       << layerTypeName(int(job->rect->LayerType)) << "could not be encoded";
            return -1;
        }
    }

    for (const auto &job : jobs) {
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
    pool.waitForDone();
    if (!vyxFile)
        return false;
    bool ok = vyxFile->commit();
    if (!ok)
        qWarning() << Q_FUNC_INFO << "cannot complete" << vyxPath << vyxFile->errorString();
    vyxFile.reset();
    if (indexFile) {
        // An index next to a file that failed would describe the old file.
        if (ok && !indexFile->commit()) {
            qWarning() << Q_FUNC_INFO << "cannot complete" << indexFile->fileName()
                       << indexFile->errorString();
            ok = false;
        } else if (!ok) {
            indexFile->cancelWriting();
        }
        indexFile.reset();
    }
    return ok;
}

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
    int result = int(block->valid.total());
    for (int r = 0; r < block->X.rows; ++r) {
        double *x = block->X[r], *y = block->Y[r], *z = block->Z[r];
        uchar *v = block->valid[r];
        for (int c = 0; c < block->X.cols; ++c) {
            const double r2 = x[c] * x[c] + y[c] * y[c] + z[c] * z[c];
            // A cell at exactly a limit stays; a non-finite coordinate is no point.
            if (!std::isfinite(r2) || (maxSq > 0 && r2 > maxSq) || (minSq > 0 && r2 < minSq)) {
                x[c] = y[c] = z[c] = 0.0;
                v[c] = 0;
                --result;
            } else if (created && x[c] == 0.0 && y[c] == 0.0 && z[c] == 0.0) {
                v[c] = 0;
                --result;
            }
            // Ranges are measured over the points that are kept, so empty cells
            // at the origin do not turn the scan's minimum distance into 0.
            if (v[c]) {
                seenMinSq = std::min(seenMinSq, r2);
                seenMaxSq = std::max(seenMaxSq, r2);
            }
        }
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
    cv::Mat_<double> range(block->X.rows, block->X.cols);
    for (int r = 0; r < range.rows; ++r)
        for (int c = 0; c < range.cols; ++c) {
            const double x = block->X(r, c), y = block->Y(r, c), z = block->Z(r, c);
            range(r, c) = std::sqrt(x * x + y * y + z * z);
        }
    cv::Mat_<uchar> &mask = block->valid;
    for (int r = 0; r < mask.rows; ++r)
        for (int c = 0; c < mask.cols; ++c) {
            if (!mask(r, c))
                continue;
            bool supported = false;
            for (int dr = -1; dr <= 1 && !supported; dr += 2)
                for (int dc = -1; dc <= 1 && !supported; dc += 2) {
                    const int rr = r + dr, cc = c + dc;
                    if (rr < 0 || cc < 0 || rr >= mask.rows || cc >= mask.cols)
                        continue;
                    supported =
                        mask(rr, cc) && std::abs(range(rr, cc) - range(r, c)) < maxRangeStep;
                }
            if (!supported)
                mask(r, c) = 0;
        }
}

} // namespace vyx
