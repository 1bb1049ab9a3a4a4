#pragma once

#include "VYXchunk.h"
#include "VYXjobs.h"

#include <QFile>
#include <QList>
#include <QRectF>
#include <QRunnable>
#include <QSet>
#include <QThread>
#include <QThreadPool>

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>

namespace vyx {

// The key of a block by its first row and column: the row in the high half,
// the column in the low half. Rows may be negative, and shifting a negative
// value is undefined, so the row is multiplied; keys keep the rows' order.
inline qint64 blockKey(qint32 row, qint32 col)
{
    return qint64(row) * (qint64(1) << 32) + qint64(quint32(col));
}

class VYXReader;

// Decodes one layer of a stored block on the decoder's pool.
class ChunkDecompressor : public QRunnable
{
public:
    explicit ChunkDecompressor(std::shared_ptr<ChunkRectlinLayer> rect, JobBatch *batch = nullptr);
    void run() override;
    ~ChunkDecompressor() override;

    cv::Mat result;
    std::shared_ptr<ChunkRectlinLayer> rect; // its DATA chunks travel with it
    bool ok = false;
    std::atomic<JobBatch *> batch{nullptr};
};

// The reader's background decoder: a queue of stored blocks to decode and a
// small cache of decoded ones. A requested block is pinned until its requester
// has taken it, so eviction by other requests or prefetches cannot starve a
// waiting caller.
class RectLinearDecompressor : public QThread
{
    Q_OBJECT
public:
    explicit RectLinearDecompressor(VYXReader *reader);
    ~RectLinearDecompressor() override;

    // Queues a stored block (its RECTLIN chunks) once; with prefetch also the
    // blocks below and to the right of it. True for a non-empty list.
    bool addChunks(const QList<std::shared_ptr<Chunk>> &list, bool prefetch);
    // The decoded block containing the cell, waiting for it when needed; empty
    // when no intact stored block holds the cell.
    std::shared_ptr<ScanLineBlock> requestBlock(int row, int col, bool prefetch);
    std::shared_ptr<ScanLineBlock> decompressChunk(const QList<std::shared_ptr<Chunk>> &list,
                                                   const QList<int> &types);
    // Ends the thread's loop and waits until it has left it; a waiting
    // request returns empty.
    void stop();

    static qint64 keyOf(const QList<std::shared_ptr<Chunk>> &list);

    // Blocks decoded at once; fewer than the blocks kept, so that blocks
    // decoded ahead are not evicted before they are asked for.
    static constexpr int kParallelBlocks = 3;

public slots:
    void onUpdateCache();

protected:
    void run() override;

private:
    struct Entry
    {
        qint64 key = 0;
        QList<std::shared_ptr<Chunk>> chunks;
        QList<int> types;
        std::shared_ptr<ScanLineBlock> block;
        bool started = false;
        bool done = false;
        int pins = 0;
    };
    std::shared_ptr<Entry> findLocked(qint64 key) const;
    std::shared_ptr<Entry> enqueueLocked(const QList<std::shared_ptr<Chunk>> &list);
    void evictLocked();

    int maxBlocks = 5;
    VYXReader *reader;
    QList<std::shared_ptr<Entry>> queue; // oldest first
    bool stopping = false;
    bool exited = false; // the thread body has returned
    // std primitives rather than Qt's: ThreadSanitizer sees their hand-overs.
    std::mutex mutex;
    std::condition_variable workAvailable;
    std::condition_variable blockReady;
    QThreadPool pool;
};

// Opens a .vyx scan file, checks its chunks and serves its blocks, decoded on
// a background thread.
class VYXReader
{
public:
    explicit VYXReader(const QString &path = QString());
    virtual ~VYXReader();

    VYXReader(const VYXReader &) = delete;
    VYXReader &operator=(const VYXReader &) = delete;

    virtual bool open(const QString &path);
    virtual bool openVYXFullMapped(const QString &path);
    virtual bool openVYXIndexMapped(const QString &path);
    bool parseChunks();
    static bool checkKnownChunckType(int type);
    void close();
    bool isOpen() const { return info != nullptr; }

    std::shared_ptr<ScanLineBlock> getVYXBlock(int row, int col);
    // A new block of the cell rectangle (x = column, y = row). Cells of the
    // scan that no intact stored block supplies stay zero (and invalid); their
    // number is logged and given in missingCells.
    std::shared_ptr<ScanLineBlock> getVYXBlock(const QRectF &area, qint64 *missingCells = nullptr);

    void setDataTypes(QList<int> types);
    QList<int> getDataTypes() const { return dataTypes; }
    bool hasDataType(int layerType) const;
    bool getBlockPosition(int layerType, int index, int &startRow, int &startCol) const;
    double getQuantisation() const;
    bool searchChunks(int chunkType, int row, int col, QList<std::shared_ptr<Chunk>> &out) const;
    // True when every layer of the stored block has all its DATA chunks intact.
    static bool isBlockIntact(const QList<std::shared_ptr<Chunk>> &list);
    static int applyValidMask(std::shared_ptr<ScanLineBlock> block);

    // Reads the whole file as a check: the INFO chunk, every head and payload
    // against its CRC, every layer decoded (one at a time, so the check needs
    // no more memory than one layer) and within its stated range, and the
    // blocks tiling rows x cols without gap or overlap (their own extent when
    // a count is 0). False with the reason in why.
    static bool checkFile(const QString &path, int rows, int cols, QString *why = nullptr);

    // Index side file (.vyxi).
    static QString indexPathFor(const QString &vyxPath);
    bool createIndexFile(const QString &vyxPath);
    bool readIndexFile(const QString &vyxiPath);
    bool readIndexChunks(int row, int col);
    void setUseIndex(bool on) { useIndex = on; }
    bool usesIndex() const { return useIndex; }

    const QList<std::shared_ptr<Chunk>> &getChunks() const { return chunks; }

private:
    bool mapFile(const QString &path);
    bool readInfo();
    bool readChunkHead(const uchar *&cursor, const uchar *end, const ChunkInfo *sums,
                       std::shared_ptr<Chunk> &chunk);
    void ensureDecompressor();
    bool indexMatchesFile();

    bool useIndex = false;
    QFile vyxFile;
    uchar *mapBase = nullptr;
    qint64 mapSize = 0;
    const uchar *cursor = nullptr;
    QList<std::shared_ptr<Chunk>> chunks;
    QSet<const Chunk *> loaded; // RECTLIN chunks of chunks, for the index mode's lookups
    QList<int> dataTypes{0, 1, 2, 3, 4, 5, 6, 7, 8};
    std::unique_ptr<RectLinearDecompressor> decompressor;
    std::shared_ptr<ChunkInfo> info;
    QList<std::shared_ptr<Chunk>> indexLayers;

    friend class RectLinearDecompressor;
};

} // namespace vyx
