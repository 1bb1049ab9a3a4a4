#pragma once

#include "VYXchunk.h"
#include "VYXjobs.h"

#include <QRunnable>
#include <QString>
#include <QThreadPool>

#include <algorithm>
#include <atomic>
#include <deque>
#include <memory>
#include <vector>

namespace vyx {

class ReplacingFile;

// Encodes one layer of a block on the writer's pool; the writer writes the
// chunks afterwards, in layer order, so the file never depends on thread timing.
class ChunkCompressor : public QRunnable
{
public:
    // filled: the block's filledCells.
    ChunkCompressor(const cv::Mat &layer, std::shared_ptr<ChunkRectlinLayer> rect, int level,
                    JobBatch *batch = nullptr, qint64 filled = -1);
    void run() override;
    ~ChunkCompressor() override;

    cv::Mat layer; // shares the block's data until it is encoded
    std::shared_ptr<ChunkRectlinLayer> rect;
    QList<std::shared_ptr<ChunkData>> data;
    std::vector<std::vector<uchar>> payloads;
    int zstdLevel = 9;
    qint64 filled = -1;
    bool ok = false;
    std::atomic<JobBatch *> batch{nullptr};
};

// Creates a .vyx scan file and appends blocks to it. The file is written under
// a temporary name and renamed into place by close(), so a reader never sees
// a half-written scan and a failed conversion leaves any older file intact.
class VYXWriter
{
public:
    VYXWriter(float compressionVersion, int zstdLevel);
    virtual ~VYXWriter();

    VYXWriter(const VYXWriter &) = delete;
    VYXWriter &operator=(const VYXWriter &) = delete;

    bool createNewVYXFile(const QString &path, bool buffered);
    // Bytes added to the file; -1 when the block was refused or a write failed
    // (after a failed write the file is abandoned and close() returns false).
    // With a pipeline deeper than one block the bytes are those of the earlier
    // blocks that this call completed, and the block's layers must not be
    // changed by the caller until close().
    qint64 writeScanLineBlock(std::shared_ptr<ScanLineBlock> block);
    bool close();
    // Blocks whose layers may be encoded at the same time (at least 1, the
    // default). Their chunks still reach the file in the order of the calls,
    // so the bytes do not depend on the depth.
    void setPipelineDepth(int blocks) { pipelineDepth = std::max(1, blocks); }
    // Threads of the writer's encoding pool.
    void setThreadCount(int threads);

    static int distanceFilter(std::shared_ptr<ScanLineBlock> block, double minSq, double maxSq,
                              double &seenMinSq, double &seenMaxSq);
    static void singlePointFilter(std::shared_ptr<ScanLineBlock> block, double maxRangeStep);

    void setDistanceLimits(double min, double max);
    void getDistanceLimits(double &min, double &max) const;
    void setMeasuredDistances(double min, double max);
    double getMinDistance() const;
    double getMaxDistance() const;
    void setQuantisation(double step) { quantisation = step; }
    QString getFileName() const;
    // Why the last file was not completed (the system's words: a full disk
    // reads as such); empty while nothing failed.
    QString lastError() const { return failure; }
    bool isOpen() const;
    void setWriteIndex(bool on) { writeIndex = on; }
    // Whether close() syncs the file to disk before renaming it into place
    // (the default). A caller that writes many files syncs them at once
    // instead, before it hands them on.
    void setSyncOnClose(bool on) { syncOnClose = on; }

private:
    // The encoding jobs of one block, in layer order.
    struct PendingBlock
    {
        std::unique_ptr<JobBatch> batch;
        std::vector<std::unique_ptr<ChunkCompressor>> jobs;
    };

    // Writes blocks from the front of the pipeline until at most keep are
    // left; bytes written, or -1 after a failure (the file is abandoned).
    qint64 drainPending(size_t keep);
    qint64 writePending(PendingBlock &block);
    void dropPending();
    bool writeChunk(ReplacingFile &file, Chunk &chunk);
    bool writeBytes(ReplacingFile &file, const uchar *data, qint64 len);
    void abandon();

    float compressionVersion;
    int zstdLevel;
    bool buffered = false;
    bool syncOnClose = true;
    double minDistanceSq = 0.0;
    double maxDistanceSq = 0.0;
    double measuredMinSq = kInvalidMarker;
    double measuredMaxSq = -kInvalidMarker;
    double quantisation = 0.001;
    quint32 nextChunkId = 0;
    QString vyxPath;
    QString failure;
    std::unique_ptr<ReplacingFile> vyxFile;
    bool writeIndex = false;
    std::unique_ptr<ReplacingFile> indexFile;
    int pipelineDepth = 1;
    std::deque<PendingBlock> pending;
    QThreadPool pool;
};

} // namespace vyx
