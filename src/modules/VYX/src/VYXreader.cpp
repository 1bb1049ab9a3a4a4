/*
 * Opens .vyx scan files through a memory mapping and hands out their stored blocks decoded, one
 * block at a cell or an area assembled from several. Opening either walks the mapped chunks or
 * takes the layer heads from an index side file that is first compared with the .vyx. A request
 * looks up the layers covering a cell, refuses incomplete or damaged blocks and queues the rest on
 * a cache thread, which spreads a block's layers over a pool. Payload pointers lead into the
 * mapping, so decoding must end before unmapping. One mutex guards the queue; the reader's chunk
 * lists have no lock and stay on the calling thread.
 */
#include "VYXreader.h"

#include "VYXbytes.h"
#include "foundation/KillProcessHelper.h"
#include "foundation/cputimer.h"
#include "foundation/ktdefsHelper.h"
#include "foundation/numerichelp.h"

#include <QDebug>
#include <QDir>
#include <QFileInfo>
#include <QMap>
#include <QRect>
#include <QSaveFile>

#include <algorithm>
#include <cmath>
#include <system_error>
#include <thread>
#include <vector>

namespace vyx {

namespace {

// One thread fewer than the machine offers, but at least one: 8 gives 7, and 1 still gives 1
// because a pool without threads would never run a job.
int poolThreads()
{
    return std::max(QThread::idealThreadCount() - 1, 1);
}

// LT_XYZ is not counted: the callers use this for the three separate double layers, one value per
// cell.
bool isCoordinate(quint32 t)
{
    return t == LT_X || t == LT_Y || t == LT_Z;
}

// The static cast relies on ChunkTyp telling the class of the object. readChunkHead keeps that
// rule by creating the class from the same type field that readHead then stores. Null and other
// chunk types give null, so callers can filter mixed lists with it.
std::shared_ptr<ChunkRectlinLayer> asRect(const std::shared_ptr<Chunk> &c)
{
    if (!c || c->ChunkTyp != CT_RECTLIN)
        return nullptr;
    return std::static_pointer_cast<ChunkRectlinLayer>(c);
}

} // namespace

// ---------------------------------------------------------------- ChunkDecompressor

ChunkDecompressor::ChunkDecompressor(std::shared_ptr<ChunkRectlinLayer> rect, JobBatch *batch)
    : rect(std::move(rect))
{
    // The unique_ptr in decompressChunk owns the job and still reads result and ok after run(); a
    // pool that deleted it would leave that pointer dangling.
    setAutoDelete(false);
    this->batch.store(batch, std::memory_order_release);
}

ChunkDecompressor::~ChunkDecompressor() = default;

void ChunkDecompressor::run()
{
    JobBatch *const jobs = batch.load(std::memory_order_acquire);
    // result and ok must be written before done() lowers the batch's count, since the waiting
    // thread reads them once the count is zero. The layer's dataChunks must not change while this
    // runs.
    result = decodeLayer(*rect, rect->dataChunks, &ok);
    if (jobs)
        jobs->done();
}

// ---------------------------------------------------------------- RectLinearDecompressor

RectLinearDecompressor::RectLinearDecompressor(VYXReader *reader) : reader(reader)
{
    pool.setMaxThreadCount(poolThreads());
}

// Stops the cache thread first, because it is the one that starts pool jobs; only then can the
// pool run dry for good. Calling stop() a second time, as after VYXReader::close(), is harmless:
// exited stays true.
RectLinearDecompressor::~RectLinearDecompressor()
{
    stop();
    wait();
    pool.waitForDone();
}

// A block is identified by its first row and column, taken from the first RECTLIN chunk in the
// list. Any cell of a block therefore leads to the same key, whichever cell was asked for. A list
// without a layer gives 0.
qint64 RectLinearDecompressor::keyOf(const QList<std::shared_ptr<Chunk>> &list)
{
    for (const auto &c : list)
        if (auto rect = asRect(c))
            return blockKey(rect->StartRow, rect->StartCol);
    return 0;
}

// Wakes both the cache thread and the callers waiting in requestBlock, then waits until run() has
// set exited. A block being decoded is finished first; queued ones are not started. On a thread
// that was never started it returns without waiting.
void RectLinearDecompressor::stop()
{
    std::unique_lock<std::mutex> lock(mutex);
    stopping = true;
    workAvailable.notify_all();
    blockReady.notify_all();
    // Once started, the body's last hand-over is awaited here, where the
    // sanitizer can see it.
    if (isRunning() || isFinished())
        blockReady.wait(lock, [this] { return exited; });
}

// Sleeps until an entry is queued that nobody has started, then lets onUpdateCache work the queue
// off. The predicate looks at the queue itself, so an entry added before the wait begins is not
// missed.
void RectLinearDecompressor::run()
{
    installCrashHandler(kill_Exception_handler);
    std::unique_lock<std::mutex> lock(mutex);
    auto pending = [this] {
        return std::any_of(queue.begin(), queue.end(),
                           [](const std::shared_ptr<Entry> &e) { return !e->started; });
    };
    while (!stopping) {
        workAvailable.wait(lock, [&] { return stopping || pending(); });
        if (stopping)
            break;
        // onUpdateCache takes this mutex itself, and a std::mutex cannot be locked twice by one
        // thread; holding it here would deadlock.
        lock.unlock();
        onUpdateCache();
        lock.lock();
    }
    exited = true;
    blockReady.notify_all();
}

// The caller must hold the mutex, as for the other functions ending in Locked. The entry comes
// back as a shared pointer and so outlives its removal from the queue.
std::shared_ptr<RectLinearDecompressor::Entry> RectLinearDecompressor::findLocked(qint64 key) const
{
    for (const auto &e : queue)
        if (e->key == key)
            return e;
    return nullptr;
}

std::shared_ptr<RectLinearDecompressor::Entry>
RectLinearDecompressor::enqueueLocked(const QList<std::shared_ptr<Chunk>> &list)
{
    // One entry per key: a block that is waiting, being decoded or already cached is returned as
    // it is, so asking for it again costs no second decode.
    const qint64 key = keyOf(list);
    if (auto e = findLocked(key))
        return e;
    auto e = std::make_shared<Entry>();
    e->key = key;
    e->chunks = list;
    // The layer set is copied into the entry, so the decoding threads never read the reader's own
    // dataTypes.
    e->types = reader->dataTypes;
    queue.append(e);
    return e;
}

// Drops the oldest decoded blocks until at most maxBlocks are left. Entries still waiting or being
// decoded are neither counted nor removed, and pinned ones are skipped. If maxBlocks were 2 with
// three decoded entries and the first pinned, the second would go. With enough pins the limit can
// be exceeded for a while.
void RectLinearDecompressor::evictLocked()
{
    int decoded = int(std::count_if(queue.begin(), queue.end(),
                                    [](const std::shared_ptr<Entry> &e) { return e->done; }));
    for (int i = 0; i < queue.size() && decoded > maxBlocks;) {
        if (queue[i]->done && queue[i]->pins == 0) {
            queue.removeAt(i);
            --decoded;
        } else {
            ++i;
        }
    }
}

void RectLinearDecompressor::onUpdateCache()
{
    // A few blocks are decoded side by side: the layers of one block are too
    // few to keep the pool busy, and a reader walking a scan has the next
    // blocks queued already.
    auto decodeQueued = [this] {
        // Each thread repeats this loop: claim the first entry not yet started, decode it, publish
        // the result. Setting started under the lock is what keeps two threads from taking the
        // same entry.
        for (;;) {
            std::shared_ptr<Entry> next;
            {
                std::lock_guard<std::mutex> lock(mutex);
                if (stopping)
                    return;
                // Eviction happens before a new block is begun, not when one is finished, so the
                // cache may hold more than maxBlocks decoded blocks until the next decode.
                evictLocked();
                for (const auto &e : queue)
                    if (!e->started) {
                        next = e;
                        break;
                    }
                if (!next)
                    return;
                next->started = true;
            }
            // Decoded without the lock: requests and prefetches go on meanwhile.
            auto block = decompressChunk(next->chunks, next->types);
            std::lock_guard<std::mutex> lock(mutex);
            // block must be set before done, both under the lock: a waiter that sees done returns
            // block at once. A null block also counts as done, so an oversized block is not
            // decoded again while its entry is cached.
            next->block = block;
            next->done = true;
            blockReady.notify_all();
        }
    };
    std::vector<std::thread> helpers;
    {
        std::lock_guard<std::mutex> lock(mutex);
        const int waiting =
            int(std::count_if(queue.begin(), queue.end(),
                              [](const std::shared_ptr<Entry> &e) { return !e->started; }));
        // This thread decodes too, hence the minus one: a single waiting block gives 0 helpers,
        // two give 1 if kParallelBlocks allows. With nothing waiting the result is -1 and the loop
        // does not run.
        const int extra = std::min(waiting, kParallelBlocks) - 1;
        for (int i = 0; i < extra; ++i) {
            try {
                helpers.emplace_back(decodeQueued);
            } catch (const std::system_error &) {
                break; // the blocks are decoded on this thread alone
            }
        }
    }
    // The lock taken for counting is released by now; decodeQueued locks it again, and helpers
    // started above were held up by it until here.
    decodeQueued();
    // A std::thread destroyed while still joinable ends the program, so each helper is joined
    // before the vector goes away.
    for (std::thread &t : helpers)
        t.join();
}

// Queues a block whose layers the caller has found and, with prefetch, the blocks directly below
// and to the right. For a block of rows 0 to 99 and columns 0 to 49 those are looked up at cells
// (100, 0) and (0, 50). Returns without waiting for any decoding.
bool RectLinearDecompressor::addChunks(const QList<std::shared_ptr<Chunk>> &list, bool prefetch)
{
    if (list.isEmpty())
        return false;
    QList<QList<std::shared_ptr<Chunk>>> more;
    if (prefetch) {
        if (auto rect = asRect(list.first())) {
            QList<std::shared_ptr<Chunk>> below, right;
            // The comparison with INT_MAX keeps the + 1 from overflowing when a head states the
            // largest possible last row.
            if (rect->EndRow < INT_MAX &&
                reader->searchChunks(CT_RECTLIN, rect->EndRow + 1, rect->StartCol, below))
                more.append(below);
            if (rect->EndCol < INT_MAX &&
                reader->searchChunks(CT_RECTLIN, rect->StartRow, rect->EndCol + 1, right))
                more.append(right);
        }
    }
    std::lock_guard<std::mutex> lock(mutex);
    // The requested block goes in ahead of its neighbours, and entries are started in queue order.
    enqueueLocked(list);
    for (const auto &m : more)
        if (VYXReader::isBlockIntact(m))
            enqueueLocked(m);
    workAvailable.notify_all();
    return true;
}

// Blocks the caller until the cache thread has decoded the block holding this cell. Null means
// that no known layer covers the cell, that the block is damaged or over the decode budget, or
// that the decompressor was stopped first. The block is the cached object itself, shared with
// later requests for it.
std::shared_ptr<ScanLineBlock> RectLinearDecompressor::requestBlock(int row, int col, bool prefetch)
{
    QList<std::shared_ptr<Chunk>> list;
    if (!reader->searchChunks(CT_RECTLIN, row, col, list))
        return nullptr;
    if (!VYXReader::isBlockIntact(list)) {
        qWarning() << Q_FUNC_INFO << "the stored block at row" << row << "column" << col
                   << "is damaged and is left out";
        return nullptr;
    }
    addChunks(list, prefetch);
    std::unique_lock<std::mutex> lock(mutex);
    auto entry = enqueueLocked(list); // the entry addChunks queued, or a fresh one after eviction
    // The pin keeps evictLocked from dropping the entry while somebody waits for it. It is a
    // count, so several callers can wait for the same block.
    ++entry->pins;
    // A fresh entry from enqueueLocked has not been announced yet; without this call the cache
    // thread could sleep on while the caller waits.
    workAvailable.notify_all();
    // stopping ends the wait as well, or a caller would hang on an entry that nobody will start
    // any more.
    blockReady.wait(lock, [&] { return entry->done || stopping; });
    --entry->pins;
    return entry->done ? entry->block : nullptr;
}

// Runs on the cache thread or one of its helpers, without the lock. Decodes the layers named in
// types as separate pool jobs and gathers them into one block; layers outside types stay empty
// matrices. A list not starting with a layer gives a default block whose range is -1.
std::shared_ptr<ScanLineBlock>
RectLinearDecompressor::decompressChunk(const QList<std::shared_ptr<Chunk>> &list,
                                        const QList<int> &types)
{
    auto block = std::make_shared<ScanLineBlock>();
    auto first = list.isEmpty() ? nullptr : asRect(list.first());
    if (!first)
        return block;
    block->rowStart = first->StartRow;
    block->rowEnd = first->EndRow;
    block->colStart = first->StartCol;
    block->colEnd = first->EndCol;

    // The layers decode side by side, so the block as a whole must fit.
    qint64 need = 0;
    // Worked out from the heads alone, before any job allocates: layers that were not asked for do
    // not count towards the budget.
    for (const auto &c : list)
        if (auto rect = asRect(c))
            if (types.contains(int(rect->LayerType)))
                need += decodeBytes(*rect);
    if (need > decodeBudget()) {
        qWarning() << Q_FUNC_INFO << "the stored block at row" << first->StartRow << "column"
                   << first->StartCol << "would decode to" << need << "bytes, more than"
                   << decodeBudget() << "allowed; it is left out";
        return nullptr;
    }

    std::vector<std::unique_ptr<ChunkDecompressor>> jobs;
    JobBatch batch;
    for (const auto &c : list) {
        auto rect = asRect(c);
        if (!rect || !types.contains(int(rect->LayerType)))
            continue;
        jobs.push_back(std::make_unique<ChunkDecompressor>(rect, &batch));
        // The count must rise before the job starts; a job finishing first would lower a count
        // that does not include it yet, and wait() could be misled.
        batch.add();
        pool.start(jobs.back().get(), 1);
    }
    // The batch counts this block's jobs alone, while the pool is shared with blocks decoded on
    // other threads.
    batch.wait();
    // done() is called inside run(), so a pool thread may still be leaving the job or unlocking
    // the batch's mutex when wait() returns. Both live in this function and must not be destroyed
    // until that thread is through.
    pool.waitForDone();

    bool coordinatesFailed = false;
    for (const auto &job : jobs) {
        switch (job->rect->LayerType) {
        case LT_X:
            block->X = job->result;
            break;
        case LT_Y:
            block->Y = job->result;
            break;
        case LT_Z:
            block->Z = job->result;
            break;
        case LT_REFL:
            block->reflectance = job->result;
            break;
        case LT_COLOR:
            block->color = job->result;
            break;
        case LT_VALID:
            block->valid = job->result;
            break;
        default:
            qWarning() << Q_FUNC_INFO << "UNKNOWN_DTYPE";
            break;
        }
        if (!job->ok && isCoordinate(job->rect->LayerType))
            coordinatesFailed = true;
    }
    // Zeroed coordinates are no points: a validity mask that still marked them
    // valid would hand out (0, 0, 0) as measurements.
    if (coordinatesFailed && !block->valid.empty())
        block->valid.setTo(0);
    return block;
}

// ---------------------------------------------------------------- VYXReader

VYXReader::VYXReader(const QString &path)
{
    if (!path.isEmpty())
        open(path);
}

VYXReader::~VYXReader()
{
    close();
}

// Only the last suffix is replaced, and the side file lies in the same directory: scan.01.vyx gets
// scan.01.vyxi.
QString VYXReader::indexPathFor(const QString &vyxPath)
{
    const QFileInfo fi(vyxPath);
    return fi.absoluteDir().filePath(fi.completeBaseName() + QStringLiteral(".vyxi"));
}

// With useIndex set, the side file is tried first. If it is absent, stale or unreadable, the whole
// .vyx is parsed instead and a new side file is written for the next time.
bool VYXReader::open(const QString &path)
{
    if (!useIndex)
        return openVYXFullMapped(path);
    if (openVYXIndexMapped(path))
        return true;
    // Has to be cleared before the full parse: the other methods choose between indexLayers and
    // chunks by this flag, and after a full parse only chunks is filled.
    useIndex = false;
    if (!openVYXFullMapped(path))
        return false;
    // The result is ignored on purpose of the return value: in a directory that cannot be written
    // the scan is still open and usable.
    createIndexFile(path);
    return true;
}

// The order matters: the decoding threads read payloads through pointers into the mapping, so they
// must have ended before unmap. Works on a reader that is not open or only half open, which the
// failure paths of the open functions rely on. dataTypes and useIndex are kept.
void VYXReader::close()
{
    if (decompressor) {
        decompressor->stop();
        decompressor->wait();
        decompressor.reset();
    }
    if (mapBase) {
        vyxFile.unmap(mapBase);
        mapBase = nullptr;
    }
    mapSize = 0;
    cursor = nullptr;
    vyxFile.close();
    chunks.clear();
    // loaded holds bare addresses of layers owned by the chunk lists, so it must be emptied with
    // them; a new layer could otherwise get an old address and pass for loaded.
    loaded.clear();
    indexLayers.clear();
    info.reset();
}

// CT_CRYPT and CT_MORTON have names in the enum but are refused here, so a file containing them
// does not open.
bool VYXReader::checkKnownChunckType(int type)
{
    return type == CT_INFO || type == CT_DATA || type == CT_RECTLIN || type == CT_INDEX;
}

bool VYXReader::mapFile(const QString &path)
{
    vyxFile.setFileName(path);
    // A FIFO would block the open for ever; a device has no size to map.
    if (!ktdefs::isRegularFile(path)) {
        qWarning() << Q_FUNC_INFO << "not a regular file:" << path;
        return false;
    }
    if (!vyxFile.open(QIODevice::ReadOnly | QIODevice::Unbuffered)) {
        qWarning() << Q_FUNC_INFO << "Can not Open VYX file to read: " << path;
        return false;
    }
    mapSize = vyxFile.size();
    // An empty file or a failed mapping leaves mapBase null and still returns true; readInfo is
    // where such a file is turned down.
    mapBase = mapSize > 0 ? vyxFile.map(0, mapSize) : nullptr;
    cursor = mapBase;
    return true;
}

// Checks the INFO chunk at the start of the mapping and sets info, whose flags govern the checks
// of the later chunks. The length test comes first, so the checksum and readHead stay inside the
// mapping. info is set last, so it stays null after any failure.
bool VYXReader::readInfo()
{
    const qint64 infoLength = kPrefixSize + Chunk::headLengthOf(CT_INFO);
    quint32 headSize = 0, headCheck = 0;
    const uchar *p = mapBase;
    if (!mapBase || mapSize < infoLength || !Chunk::readPrefix(p, headSize, headCheck)) {
        qWarning() << Q_FUNC_INFO << "ChunkInfo Chunk ERROR";
        return false;
    }
    auto chunk = std::make_shared<ChunkInfo>(0);
    chunk->FilePos = 0;
    chunk->HeadSize = headSize;
    chunk->HeadCheck = headCheck;
    // Checked whatever the INFO chunk says: its own flags decide whether the
    // rest is checked, so a damaged flag must not switch the checks off.
    if (headSize == quint32(Chunk::headLengthOf(CT_INFO)) &&
        crc32Step(0, p, headSize) != headCheck) {
        qWarning() << Q_FUNC_INFO << "CRC32 for header failed: ChunkInfo";
        return false;
    }
    chunk->readHead(p);
    // A newer format may lay its chunks out differently: refuse it rather than misparse it.
    if (chunk->ChunkTyp != CT_INFO || headSize != quint32(Chunk::headLengthOf(CT_INFO))) {
        qWarning() << Q_FUNC_INFO << "ChunkInfo Chunk ERROR";
        return false;
    }
    // The second test is written as a negation so that it also catches NaN, for which each plain
    // comparison is false. Together the two let exactly 0.1f through.
    if (chunk->Version < 0.1f || !(chunk->Version <= 0.1f)) {
        qWarning() << Q_FUNC_INFO << "This VYX Version is not supported by this VYX Reader"
                   << chunk->Version;
        return false;
    }
    info = chunk;
    cursor = mapBase + infoLength;
    return true;
}

bool VYXReader::openVYXFullMapped(const QString &path)
{
    close();
    if (!mapFile(path))
        return false;
    if (!readInfo() || !parseChunks()) {
        // info is null when the INFO chunk itself was refused, which readInfo has already
        // reported.
        if (info)
            qWarning() << Q_FUNC_INFO << "Failed to parse Chunks" << path;
        close();
        return false;
    }
    return true;
}

// Reads one prefix and head at the given position and creates the matching chunk class. The order
// of checks is what keeps it inside the file: prefix fits, head fits, checksum, known type, exact
// size for the type. On success the position is just behind the head, at a DATA payload or the
// next chunk; after a failure it must not be used. A null sums skips the checksum.
bool VYXReader::readChunkHead(const uchar *&at, const uchar *end, const ChunkInfo *sums,
                              std::shared_ptr<Chunk> &chunk)
{
    const uchar *start = at;
    quint32 headSize = 0, headCheck = 0;
    if (end - at < kPrefixSize || !Chunk::readPrefix(at, headSize, headCheck)) {
        qWarning() << Q_FUNC_INFO << "VYX Header error at" << (start - mapBase);
        return false;
    }
    // The head must lie inside the file before its bytes are summed or read.
    if (headSize < 12 || qint64(headSize) > end - at) {
        qWarning() << Q_FUNC_INFO << "VYX Header error: head size" << headSize << "at"
                   << (start - mapBase);
        return false;
    }
    if (sums && sums->HeadSumUsed) {
        const quint32 crc = crc32Step(0, at, headSize);
        if (crc != headCheck) {
            // A damaged head's sizes cannot be trusted, so nothing after it can be found.
            qWarning() << Q_FUNC_INFO << "HeaderSize:" << headSize << "CRC32     : " << crc << "vs"
                       << headCheck;
            qWarning() << Q_FUNC_INFO << "CRC32 for header failed at" << (start - mapBase);
            return false;
        }
    }
    // Each head begins with its type, so the type can be read before a class is chosen; the
    // minimum of 12 bytes above covers it.
    const quint32 type = qFromLittleEndian<quint32>(at);
    if (!checkKnownChunckType(int(type))) {
        qWarning() << Q_FUNC_INFO << "VYX Unknown Chunk type: " << type;
        return false;
    }
    if (headSize != quint32(Chunk::headLengthOf(type))) {
        qWarning() << Q_FUNC_INFO << "VYX Header error: head size" << headSize << "for chunk type"
                   << chunkTypeName(int(type));
        return false;
    }
    switch (type) {
    case CT_DATA:
        chunk = std::make_shared<ChunkData>(0);
        break;
    case CT_RECTLIN:
        chunk = std::make_shared<ChunkRectlinLayer>(0);
        break;
    case CT_INDEX:
        chunk = std::make_shared<ChunkInfoIndexer>(0);
        break;
    default:
        chunk = std::make_shared<ChunkInfo>(0);
        break;
    }
    // Positions count from mapBase, so it must be the start of the mapping being read;
    // readIndexFile swaps it for that reason.
    chunk->FilePos = start - mapBase;
    chunk->HeadSize = headSize;
    chunk->HeadCheck = headCheck;
    chunk->readHead(at);
    return true;
}

// Walks the chunks from the cursor to the end of the mapping and attaches each DATA chunk to the
// RECTLIN before it. A damaged head ends the walk with false, since the next chunk can no longer
// be located. A damaged or cut-off payload is just marked, so the other blocks remain readable.
bool VYXReader::parseChunks()
{
    if (!info || !mapBase)
        return false;
    const uchar *end = mapBase + mapSize;
    std::shared_ptr<ChunkRectlinLayer> group; // the RECTLIN whose DATA chunks follow
    while (cursor < end) {
        std::shared_ptr<Chunk> chunk;
        if (!readChunkHead(cursor, end, info.get(), chunk))
            return false;
        if (chunk->ChunkTyp == CT_RECTLIN) {
            group = std::static_pointer_cast<ChunkRectlinLayer>(chunk);
            chunks.append(chunk);
            loaded.insert(chunk.get());
        } else if (chunk->ChunkTyp == CT_DATA) {
            auto data = std::static_pointer_cast<ChunkData>(chunk);
            data->DataPtr = cursor;
            // Compared with the bytes that remain, not by adding DataLen to the cursor, which
            // could run past the mapping.
            if (qint64(data->DataLen) > end - cursor) {
                qWarning() << Q_FUNC_INFO << "VYX file ends inside a DATA payload at"
                           << data->FilePos;
                data->DataLen = 0;
                data->dataOk = false;
                cursor = end;
            } else {
                if (info->DataSumUsed && crc32Step(0, cursor, data->DataLen) != data->DataCS) {
                    qWarning() << Q_FUNC_INFO << "CRC32 for data failed at" << data->FilePos;
                    data->dataOk = false;
                }
                cursor += data->DataLen;
            }
            // A layer takes at most QuantiL chunks. With QuantiL 2 and three DATA chunks in a row,
            // the third is logged and stays in chunks without an owner, which checkFile later
            // counts.
            if (group && quint32(group->dataChunks.size()) < group->QuantiL)
                group->dataChunks.append(data);
            else
                qWarning() << Q_FUNC_INFO << "DATA chunk without its RECTLIN chunk at"
                           << data->FilePos;
            chunks.append(chunk);
        } else {
            qWarning() << Q_FUNC_INFO << "VYX Header error:" << chunkTypeName(int(chunk->ChunkTyp))
                       << "chunk inside the file at" << chunk->FilePos;
            return false;
        }
    }
    return true;
}

// Tells from the chunk lists alone, without decoding, whether a block can be handed out: its
// coordinate set is complete, each layer has its QuantiL DATA chunks and none of them is marked
// bad. An empty list is not intact.
bool VYXReader::isBlockIntact(const QList<std::shared_ptr<Chunk>> &list)
{
    // The writer stores coordinates only as X, Y, Z followed (last) by VALID;
    // a block with part of them was cut off by the end of the file.
    quint32 present = 0;
    for (const auto &c : list)
        if (auto rect = asRect(c))
            present |= 1u << (rect->LayerType & 31);
    // One bit per layer type: X, Y and Z give 2 + 4 + 8 = 14, and VALID adds 256. A block with
    // just X and Y has 6, which is not 270, and fails; one with only reflectance has none of the
    // coordinate bits and passes this test.
    const quint32 coordinates = (1u << LT_X) | (1u << LT_Y) | (1u << LT_Z);
    if ((present & coordinates) &&
        (present & (coordinates | (1u << LT_VALID))) != (coordinates | (1u << LT_VALID)))
        return false;
    for (const auto &c : list) {
        auto rect = asRect(c);
        if (!rect)
            continue;
        if (quint32(rect->dataChunks.size()) != rect->QuantiL)
            return false;
        for (const auto &d : rect->dataChunks)
            if (!d->dataOk)
                return false;
    }
    return !list.isEmpty();
}

namespace {

// Decoded coordinates must lie in the range the head states (within a step):
// a head rewritten with a fresh CRC would otherwise move every point unseen.
// Zero is what empty cells decode to.
bool withinStatedRange(const ChunkRectlinLayer &rect, const cv::Mat &values)
{
    // One quantisation step plus a small relative share for rounding. For a step of 0.001 and a
    // range of -50 to 100 the slack is 0.0010001.
    const double slack =
        std::abs(rect.Quanti) + 1e-9 * std::max(std::abs(rect.MinVal), std::abs(rect.MaxVal));
    double lo = 0.0, hi = 0.0;
    bool any = false;
    for (int r = 0; r < values.rows; ++r) {
        const double *v = values.ptr<double>(r);
        for (int c = 0; c < values.cols; ++c) {
            if (v[c] == 0.0)
                continue;
            // The negated form also refuses NaN, which fails both comparisons.
            if (!(v[c] >= rect.MinVal - slack && v[c] <= rect.MaxVal + slack))
                return false;
            lo = any ? std::min(lo, v[c]) : v[c];
            hi = any ? std::max(hi, v[c]) : v[c];
            any = true;
        }
    }
    // The stated extremes are values of the layer (or the zero of empty cells).
    const bool minSeen = std::abs(lo - rect.MinVal) <= slack || std::abs(rect.MinVal) <= slack;
    // For stated extremes of 2 and 10, values from 5 to 10 fail because 2 never occurs. An extreme
    // near zero needs no matching value, since zeros are skipped above. A layer of zeros alone
    // passes.
    const bool maxSeen = std::abs(hi - rect.MaxVal) <= slack || std::abs(rect.MaxVal) <= slack;
    return !any || (minSeen && maxSeen);
}

// True when the rectangles lie inside rows x cols, do not overlap and leave
// no cell uncovered.
bool tilesExactly(std::vector<QRect> rects, qint64 rows, qint64 cols, QString &why)
{
    // Area and overlap are both needed: two overlapping blocks could add up to the right number of
    // cells and still leave a hole. A scan of 100 x 100 cells in two blocks of 100 x 50 gives
    // 5,000 + 5,000 = 10,000 and passes. The list is taken by value because it is sorted here.
    qint64 area = 0;
    for (const QRect &r : rects) {
        if (r.top() < 0 || r.left() < 0 || r.bottom() >= rows || r.right() >= cols) {
            why = QStringLiteral("the block at row %1 column %2 lies outside the scan's %3 x %4 "
                                 "cells")
                      .arg(r.top())
                      .arg(r.left())
                      .arg(rows)
                      .arg(cols);
            return false;
        }
        area += qint64(r.height()) * r.width();
    }
    std::sort(rects.begin(), rects.end(), [](const QRect &a, const QRect &b) {
        return a.top() != b.top() ? a.top() < b.top() : a.left() < b.left();
    });
    // Sorted by first row, a block can only overlap later ones that start
    // before it ends.
    for (size_t i = 0; i < rects.size(); ++i)
        for (size_t j = i + 1; j < rects.size() && rects[j].top() <= rects[i].bottom(); ++j)
            if (rects[i].intersects(rects[j])) {
                why = QStringLiteral("the blocks at row %1 column %2 and row %3 column %4 overlap")
                          .arg(rects[i].top())
                          .arg(rects[i].left())
                          .arg(rects[j].top())
                          .arg(rects[j].left());
                return false;
            }
    if (area != rows * cols) {
        why = QStringLiteral("the blocks cover %1 of the scan's %2 x %3 cells")
                  .arg(area)
                  .arg(rows)
                  .arg(cols);
        return false;
    }
    return true;
}

} // namespace

// Checks a whole file by decoding each layer, and puts the first reason for a failure into why
// when that is given. rows and cols are the expected size of the scan; 0 or less means unknown.
bool VYXReader::checkFile(const QString &path, int rows, int cols, QString *why)
{
    auto fail = [why](const QString &reason) {
        if (why)
            *why = reason;
        return false;
    };
    if (!ktdefs::isRegularFile(path))
        return fail(QStringLiteral("not a regular file"));
    // Opened by the full parse directly, not through open(), so the check neither relies on a side
    // file nor writes one.
    VYXReader reader;
    if (!reader.openVYXFullMapped(path))
        return fail(QStringLiteral("its chunks do not read (damaged head or INFO chunk, unknown "
                                   "chunk or unsupported version)"));

    // The stored blocks by their first cell; each holds its layers.
    QMap<QPair<qint32, qint32>, QList<std::shared_ptr<ChunkRectlinLayer>>> blocks;
    qint64 dataChunks = 0, claimed = 0;
    for (const auto &c : reader.chunks) {
        if (c->ChunkTyp == CT_DATA) {
            ++dataChunks;
            const auto data = std::static_pointer_cast<ChunkData>(c);
            if (!data->dataOk)
                return fail(QStringLiteral("the DATA payload at byte %1 is damaged or cut off")
                                .arg(data->FilePos));
            continue;
        }
        auto rect = asRect(c);
        if (!rect)
            continue;
        // Each layer is required to have exactly the QuantiL chunks it claims, so whatever the
        // total of DATA chunks exceeds this sum by belongs to no layer.
        claimed += rect->QuantiL;
        if (quint32(rect->dataChunks.size()) != rect->QuantiL)
            return fail(QStringLiteral("the layer at byte %1 has %2 of its %3 DATA chunks")
                            .arg(rect->FilePos)
                            .arg(rect->dataChunks.size())
                            .arg(rect->QuantiL));
        // Layers with the same first cell form one block. They must share their last cell too, and
        // no layer type may occur twice.
        auto &layers = blocks[qMakePair(rect->StartRow, rect->StartCol)];
        for (const auto &other : layers)
            if (other->EndRow != rect->EndRow || other->EndCol != rect->EndCol ||
                other->LayerType == rect->LayerType)
                return fail(QStringLiteral("the layer at byte %1 does not fit its block")
                                .arg(rect->FilePos));
        layers.append(rect);
    }
    if (dataChunks != claimed)
        return fail(QStringLiteral("%1 DATA chunks belong to no layer").arg(dataChunks - claimed));
    if (blocks.isEmpty())
        return fail(QStringLiteral("it holds no block"));

    std::vector<QRect> rects;
    qint64 maxRow = 0, maxCol = 0;
    for (auto it = blocks.cbegin(); it != blocks.cend(); ++it) {
        const auto &layers = it.value();
        const ChunkRectlinLayer &head = *layers.first();
        const QString where =
            QStringLiteral("the block at row %1 column %2").arg(head.StartRow).arg(head.StartCol);
        QList<std::shared_ptr<Chunk>> list;
        qint64 need = 0;
        for (const auto &l : layers) {
            list.append(l);
            need += decodeBytes(*l);
        }
        if (!isBlockIntact(list))
            return fail(where + QStringLiteral(" lacks some of its layers"));
        if (head.rangeRows() <= 0 || head.rangeCols() <= 0 ||
            head.rangeRows() * head.rangeCols() > kMaxBlockCells)
            return fail(where + QStringLiteral(" has an empty or oversized range"));
        if (need > decodeBudget())
            return fail(where + QStringLiteral(" would decode to %1 bytes, more than the %2 "
                                               "allowed")
                                    .arg(need)
                                    .arg(decodeBudget()));
        // One layer at a time: the check needs no more memory than one layer.
        for (const auto &l : layers) {
            bool ok = false;
            const cv::Mat layer = decodeLayer(*l, l->dataChunks, &ok);
            if (!ok)
                return fail(where + QStringLiteral(": its %1 layer does not decode")
                                        .arg(layerTypeName(int(l->LayerType))));
            if (isCoordinate(l->LayerType) && !withinStatedRange(*l, layer))
                return fail(where + QStringLiteral(": its %1 layer leaves its stated range")
                                        .arg(layerTypeName(int(l->LayerType))));
        }
        // QRect takes x before y, so columns come first, and both corners belong to it. Rows 0 to
        // 99 and columns 0 to 49 make a rectangle 50 wide and 100 high, and raise maxRow to 100
        // and maxCol to 50.
        rects.emplace_back(QPoint(head.StartCol, head.StartRow), QPoint(head.EndCol, head.EndRow));
        maxRow = std::max<qint64>(maxRow, qint64(head.EndRow) + 1);
        maxCol = std::max<qint64>(maxCol, qint64(head.EndCol) + 1);
    }
    // Without counts from the index the blocks must at least tile their own extent.
    QString why2;
    if (!tilesExactly(rects, rows > 0 ? rows : maxRow, cols > 0 ? cols : maxCol, why2))
        return fail(why2);
    return true;
}

// Started on the first request, so a reader that is used only for its heads has no threads. After
// setDataTypes or close has dropped it, the next request creates a new one with an empty cache.
void VYXReader::ensureDecompressor()
{
    if (decompressor)
        return;
    decompressor = std::make_unique<RectLinearDecompressor>(this);
    decompressor->start(QThread::LowestPriority);
}

void VYXReader::setDataTypes(QList<int> types)
{
    // The validity mask is always decoded along: without it, empty cells could not be told from
    // points in the result.
    if (!types.contains(LT_VALID))
        types.append(LT_VALID);
    // The order of the list counts: the same types in another order are treated as a change and
    // drop the cache.
    if (types == dataTypes)
        return;
    dataTypes = types;
    // Cached blocks hold the old layer set.
    if (decompressor) {
        decompressor->stop();
        decompressor->wait();
        decompressor.reset();
    }
}

bool VYXReader::hasDataType(int layerType) const
{
    for (const auto &c : chunks)
        if (auto rect = asRect(c))
            if (int(rect->LayerType) == layerType)
                return true;
    return false;
}

// Finds the index-th layer of this type, counted from 0 in file order. When index is out of range
// the result is false and both outputs keep their values.
bool VYXReader::getBlockPosition(int layerType, int index, int &startRow, int &startCol) const
{
    int n = 0;
    // With an index, chunks holds just the blocks requested so far, while indexLayers knows the
    // whole scan.
    for (const auto &c : useIndex ? indexLayers : chunks) {
        auto rect = asRect(c);
        if (!rect || int(rect->LayerType) != layerType)
            continue;
        if (n++ == index) {
            startRow = rect->StartRow;
            startCol = rect->StartCol;
            return true;
        }
    }
    return false;
}

// Takes the step from the X layer that covers cell (0, 0). No layer there gives -1, layers without
// an X among them give 1.
double VYXReader::getQuantisation() const
{
    QList<std::shared_ptr<Chunk>> found;
    if (!searchChunks(CT_RECTLIN, 0, 0, found))
        return -1.0;
    for (const auto &c : found)
        if (asRect(c)->LayerType == LT_X)
            return asRect(c)->Quanti;
    return 1.0;
}

// Collects the layers of the block covering a cell by a pass over chunks; only CT_RECTLIN is
// supported. With an index, a block is found here once readIndexChunks has loaded it. out is
// cleared first, also when nothing is found.
bool VYXReader::searchChunks(int chunkType, int row, int col,
                             QList<std::shared_ptr<Chunk>> &out) const
{
    out.clear();
    if (chunkType != CT_RECTLIN)
        return false;
    for (const auto &c : chunks)
        if (auto rect = asRect(c))
            if (rect->contains(row, col))
                out.append(c);
    return !out.isEmpty();
}

std::shared_ptr<ScanLineBlock> VYXReader::getVYXBlock(int row, int col)
{
    if (dataTypes.isEmpty()) {
        qWarning() << Q_FUNC_INFO << "No DTypes specified";
        return nullptr;
    }
    if (!info)
        return nullptr;
    ensureDecompressor();
    // Must come before requestBlock, which searches chunks and would not find a block that is
    // still known from the index alone.
    if (useIndex)
        readIndexChunks(row, col);
    return decompressor->requestBlock(row, col, !useIndex);
}

// Assembles an area from the stored blocks that meet it; x is the column and y the row. Cells that
// no block supplies stay zero and invalid, and missingCells counts those that lie inside the
// scan's extent. Null is returned when no file is open, no types are set, or the area is empty,
// out of range or too large.
std::shared_ptr<ScanLineBlock> VYXReader::getVYXBlock(const QRectF &area, qint64 *missingCells)
{
    if (missingCells)
        *missingCells = 0;
    if (dataTypes.isEmpty()) {
        qWarning() << Q_FUNC_INFO << "No DTypes specified";
        return nullptr;
    }
    if (!info)
        return nullptr;
    const QRectF a = area.normalized();
    // Partly covered cells are included, and the far edge is exclusive: x 0 with width 10 gives
    // columns 0 to 9, x 0.5 with width 2 gives 0 to 2.
    const double c0 = std::floor(a.x()), c1 = std::ceil(a.x() + a.width()) - 1;
    const double r0 = std::floor(a.y()), r1 = std::ceil(a.y() + a.height()) - 1;
    // The bounds are tested as doubles, before the casts to int, which are undefined for values
    // that do not fit. The negation also refuses NaN.
    if (!(c0 >= INT_MIN && c1 <= INT_MAX && r0 >= INT_MIN && r1 <= INT_MAX) || c1 < c0 || r1 < r0) {
        qWarning() << Q_FUNC_INFO << "area out of range" << area;
        return nullptr;
    }
    auto out = std::make_shared<ScanLineBlock>();
    out->colStart = int(c0);
    out->colEnd = int(c1);
    out->rowStart = int(r0);
    out->rowEnd = int(r1);
    const qint64 R = qint64(r1) - qint64(r0) + 1, C = qint64(c1) - qint64(c0) + 1;
    if (R * C > kMaxBlockCells) {
        qWarning() << Q_FUNC_INFO << "Not enougth Memory" << R << "x" << C;
        return nullptr;
    }
    try {
        // LT_X stands for all three coordinates here; without it in dataTypes, decoded Y or Z
        // layers are not copied into the result.
        if (dataTypes.contains(LT_X)) {
            out->X = cv::Mat_<double>::zeros(int(R), int(C));
            out->Y = cv::Mat_<double>::zeros(int(R), int(C));
            out->Z = cv::Mat_<double>::zeros(int(R), int(C));
        }
        if (dataTypes.contains(LT_REFL))
            out->reflectance = cv::Mat_<uchar>::zeros(int(R), int(C));
        if (dataTypes.contains(LT_COLOR))
            out->color = cv::Mat_<cv::Vec3b>::zeros(int(R), int(C));
        if (dataTypes.contains(LT_VALID))
            out->valid = cv::Mat_<uchar>::zeros(int(R), int(C));
    } catch (const std::exception &e) {
        qWarning() << Q_FUNC_INFO << "Not enougth Memory" << e.what();
        return nullptr;
    }

    // Every stored block that meets the area, column by column, top to bottom;
    // a damaged or missing block leaves a hole and the assembly goes on.
    struct Stored
    {
        qint32 row, col, endRow, endCol;
    };
    std::vector<Stored> stored;
    QSet<qint64> seen;
    qint32 minRow = INT_MAX, minCol = INT_MAX, maxRow = INT_MIN, maxCol = INT_MIN;
    for (const auto &c : useIndex ? indexLayers : chunks) {
        auto rect = asRect(c);
        if (!rect || rect->EndRow < rect->StartRow || rect->EndCol < rect->StartCol)
            continue;
        // The extent is taken over the whole scan, before blocks outside the area are skipped, so
        // that cells beyond the scan's edge are not reported as missing.
        minRow = std::min(minRow, rect->StartRow);
        minCol = std::min(minCol, rect->StartCol);
        maxRow = std::max(maxRow, rect->EndRow);
        maxCol = std::max(maxCol, rect->EndCol);
        if (rect->EndRow < out->rowStart || rect->StartRow > out->rowEnd ||
            rect->EndCol < out->colStart || rect->StartCol > out->colEnd)
            continue;
        // A block has one RECTLIN per layer with the same first cell; the key lets it into the
        // list once.
        const qint64 key = blockKey(rect->StartRow, rect->StartCol);
        if (seen.contains(key))
            continue;
        seen.insert(key);
        stored.push_back({rect->StartRow, rect->StartCol, rect->EndRow, rect->EndCol});
    }
    std::sort(stored.begin(), stored.end(), [](const Stored &a, const Stored &b) {
        return a.col != b.col ? a.col < b.col : a.row < b.row;
    });

    ensureDecompressor();
    // The next few stored blocks are queued ahead, so that they are decoded
    // side by side while the earlier ones are copied.
    size_t queued = 0;
    auto queueAhead = [&](size_t upTo) {
        // queued carries over between calls, so each block is queued ahead at most once. With an
        // index nothing is queued here, because blocks ahead have not been loaded into chunks yet.
        for (; !useIndex && queued < std::min(upTo, stored.size()); ++queued) {
            QList<std::shared_ptr<Chunk>> list;
            const Stored &s = stored[queued];
            if (searchChunks(CT_RECTLIN, std::max(s.row, out->rowStart),
                             std::max(s.col, out->colStart), list) &&
                isBlockIntact(list))
                decompressor->addChunks(list, false);
        }
    };
    qint64 covered = 0;
    for (size_t i = 0; i < stored.size(); ++i) {
        const Stored &s = stored[i];
        queueAhead(i + RectLinearDecompressor::kParallelBlocks);
        // The first cell that block and area share; any cell of the block would find it.
        const int row = std::max(s.row, out->rowStart), col = std::max(s.col, out->colStart);
        if (useIndex)
            readIndexChunks(row, col);
        auto b = decompressor->requestBlock(row, col, true);
        if (!b)
            continue;
        const int ir0 = std::max(b->rowStart, out->rowStart),
                  ir1 = std::min(b->rowEnd, out->rowEnd);
        const int ic0 = std::max(b->colStart, out->colStart),
                  ic1 = std::min(b->colEnd, out->colEnd);
        if (ir1 < ir0 || ic1 < ic0)
            continue;
        covered += (qint64(ir1) - ir0 + 1) * (qint64(ic1) - ic0 + 1);
        // The same cells in the coordinates of both matrices. For a block of columns 100 to 199
        // and an area of 150 to 249 the overlap is 150 to 199: src starts at column 50, dst at 0,
        // and both are 50 wide.
        const cv::Rect src(ic0 - b->colStart, ir0 - b->rowStart, ic1 - ic0 + 1, ir1 - ir0 + 1);
        const cv::Rect dst(ic0 - out->colStart, ir0 - out->rowStart, src.width, src.height);
        // The target is passed as a matrix header that shares its cells with out. Equal types and
        // sizes matter: copyTo would otherwise allocate a new matrix and out would stay unchanged.
        // Layers that are absent on either side are skipped.
        auto copy = [&](const cv::Mat &from, cv::Mat to) {
            if (!from.empty() && !to.empty() && from.type() == to.type() &&
                from.rows >= src.y + src.height && from.cols >= src.x + src.width)
                from(src).copyTo(to(dst));
        };
        copy(b->X, out->X);
        copy(b->Y, out->Y);
        copy(b->Z, out->Z);
        copy(b->reflectance, out->reflectance);
        copy(b->color, out->color);
        copy(b->valid, out->valid);
    }

    // Cells inside the scan's extent that no block supplied.
    qint64 expected = 0;
    if (minRow <= maxRow && minCol <= maxCol) {
        const qint64 er0 = std::max<qint64>(minRow, out->rowStart),
                     er1 = std::min<qint64>(maxRow, out->rowEnd);
        const qint64 ec0 = std::max<qint64>(minCol, out->colStart),
                     ec1 = std::min<qint64>(maxCol, out->colEnd);
        // For a scan of 100 x 100 cells and an area of rows 0 to 199 over all its columns, 10,000
        // cells are expected, not 20,000. If one block of 100 x 50 is left out, covered is 5,000
        // and 5,000 are missing.
        if (er1 >= er0 && ec1 >= ec0)
            expected = (er1 - er0 + 1) * (ec1 - ec0 + 1);
    }
    // Overlapping blocks count their common cells twice in covered, so the difference can fall
    // below zero.
    const qint64 missing = std::max<qint64>(0, expected - covered);
    if (missing > 0)
        qWarning() << Q_FUNC_INFO << missing << "cells of the area have no intact stored block"
                   << vyxFile.fileName();
    if (missingCells)
        *missingCells = missing;
    return out;
}

// Zeroes the coordinates of invalid cells and returns the number of valid ones. It returns 0
// without changing anything when a layer is absent, the sizes differ or a matrix is not
// continuous. It works in place, so a block that came from the cache changes for its other holders
// too; a second call gives the same result.
int VYXReader::applyValidMask(std::shared_ptr<ScanLineBlock> block)
{
    if (!block || block->valid.empty() || block->X.empty() || block->Y.empty() || block->Z.empty())
        return 0;
    const size_t n = block->valid.total();
    // The loop below runs over each matrix as one flat array, which needs equal cell counts and
    // rows stored without gaps.
    if (block->X.total() != n || block->Y.total() != n || block->Z.total() != n ||
        !block->valid.isContinuous() || !block->X.isContinuous() || !block->Y.isContinuous() ||
        !block->Z.isContinuous())
        return 0;
    const uchar *v = block->valid.ptr<uchar>();
    double *x = block->X.ptr<double>(), *y = block->Y.ptr<double>(), *z = block->Z.ptr<double>();
    int count = 0;
    for (size_t i = 0; i < n; ++i) {
        if (v[i])
            ++count;
        else
            x[i] = y[i] = z[i] = 0.0;
    }
    return count;
}

// ---------------------------------------------------------------- index side file

bool VYXReader::createIndexFile(const QString &vyxPath)
{
    TicTocHelper timer(QStringLiteral("vyx::VYXReader::createIndexFile"));
    // QSaveFile puts the data in place on commit(), so a write that fails midway does not leave
    // half an index under the final name.
    QSaveFile file(indexPathFor(vyxPath));
    if (!file.open(QIODevice::WriteOnly)) {
        qWarning() << Q_FUNC_INFO << "Can not Open VYX file to write" << file.fileName();
        return false;
    }
    ChunkInfo head(0);
    bool ok = head.write(file);
    for (const auto &c : chunks) {
        auto rect = asRect(c);
        if (!rect || !ok)
            continue;
        // Each layer becomes a pair: an INDEX chunk with its position in the .vyx, then a copy of
        // its RECTLIN head. DATA chunks are not copied.
        ChunkInfoIndexer index(0);
        index.FileIndex = rect->FilePos;
        // A copy, so the chunk keeps its position in the .vyx.
        ChunkRectlinLayer copy = *rect;
        ok = index.write(file) && copy.write(file);
    }
    if (!ok || !file.commit()) {
        qWarning() << Q_FUNC_INFO << "cannot write" << file.fileName() << file.errorString();
        file.cancelWriting();
        return false;
    }
    return true;
}

// Fills indexLayers from the side file, with FilePos set to the positions in the .vyx. Whether
// those positions are right is not known here; indexMatchesFile compares them with the mapped
// scan. After any failure the list is empty.
bool VYXReader::readIndexFile(const QString &vyxiPath)
{
    indexLayers.clear();
    QFile file(vyxiPath);
    if (!ktdefs::isRegularFile(vyxiPath) ||
        !file.open(QIODevice::ReadOnly | QIODevice::Unbuffered)) {
        qWarning() << "vyx::VYXReader::readIndexFile"
                   << "Can not Open *.vyxi file to read: " << vyxiPath;
        return false;
    }
    const qint64 size = file.size();
    const qint64 infoLength = kPrefixSize + Chunk::headLengthOf(CT_INFO);
    uchar *base = size >= infoLength ? file.map(0, size) : nullptr;
    if (!base) {
        qWarning() << Q_FUNC_INFO << "ChunkInfo Chunk ERROR" << vyxiPath;
        return false;
    }
    // The chunk reader reports positions relative to the mapping it is given.
    uchar *savedBase = mapBase;
    // From here until the base is restored, failures are recorded in ok instead of returning
    // early; mapBase would otherwise keep pointing into the side file.
    mapBase = base;
    bool ok = true;
    const uchar *at = base;
    const uchar *end = base + size;
    std::shared_ptr<Chunk> chunk;
    // A default ChunkInfo has HeadSumUsed set to 1, so the INFO head is checked before its own
    // flags are believed.
    ChunkInfo sums; // checks the INFO chunk's own head
    if (!readChunkHead(at, end, &sums, chunk) || chunk->ChunkTyp != CT_INFO) {
        qWarning() << Q_FUNC_INFO << "ChunkInfo Chunk ERROR" << vyxiPath;
        ok = false;
    } else {
        auto head = std::static_pointer_cast<ChunkInfo>(chunk);
        if (head->Version < 0.1f || !(head->Version <= 0.1f)) {
            qWarning() << Q_FUNC_INFO << "This VYX Version is not supported by this VYX Reader";
            ok = false;
        }
        bool havePosition = false;
        qint64 pending = 0;
        while (ok && at < end) {
            if (!readChunkHead(at, end, head.get(), chunk)) {
                ok = false;
            } else if (chunk->ChunkTyp == CT_INDEX) {
                pending = std::static_pointer_cast<ChunkInfoIndexer>(chunk)->FileIndex;
                havePosition = true;
            } else if (chunk->ChunkTyp == CT_RECTLIN && havePosition) {
                // The position from the INDEX chunk replaces the one in the side file.
                // havePosition enforces the pairing: a RECTLIN without an INDEX before it makes
                // the file invalid.
                chunk->FilePos = pending;
                indexLayers.append(chunk);
                havePosition = false;
            } else {
                qWarning() << Q_FUNC_INFO
                           << "VYX Header error:" << chunkTypeName(int(chunk->ChunkTyp))
                           << "out of place in" << vyxiPath;
                ok = false;
            }
        }
    }
    mapBase = savedBase;
    // The heads were copied into the chunk objects and no DATA payload is referenced, so nothing
    // kept in indexLayers points into this mapping.
    file.unmap(base);
    if (!ok)
        indexLayers.clear();
    return ok;
}

// Shows whether the side file belongs to the .vyx as it is now. info and the mapping must be in
// place, and no payload is summed, so opening stays quick for large scans.
bool VYXReader::indexMatchesFile()
{
    const qint64 rectLength = kPrefixSize + Chunk::headLengthOf(CT_RECTLIN);
    qint64 lastEnd = kPrefixSize + Chunk::headLengthOf(CT_INFO);
    std::shared_ptr<ChunkRectlinLayer> last;
    for (const auto &c : indexLayers) {
        auto rect = asRect(c);
        // The copy must equal the .vyx's chunk byte for byte, prefix included.
        ChunkRectlinLayer copy = *rect;
        QByteArray expected;
        bytes::put<quint32>(expected, copy.magic);
        const QByteArray head = copy.headBytes();
        bytes::put<quint32>(expected, quint32(head.size()));
        bytes::put<quint32>(expected, crc32Step(0, head.constData(), size_t(head.size())));
        expected.append(head);
        // Layers must come in file order without overlapping. The second bound keeps memcmp inside
        // the mapping, because rectLength is the prefix plus the whole head.
        if (rect->FilePos < lastEnd || rect->FilePos > mapSize - rectLength ||
            std::memcmp(mapBase + rect->FilePos, expected.constData(), size_t(rectLength)) != 0)
            return false;
        lastEnd = rect->FilePos + rectLength;
        last = rect;
    }
    // The DATA chunks of the last layer must end exactly at the end of the
    // file; otherwise the .vyx has more (or fewer) blocks than the index knows.
    qint64 pos = lastEnd;
    if (last) {
        for (quint32 i = 0; i < last->QuantiL; ++i) {
            const uchar *at = mapBase + pos;
            std::shared_ptr<Chunk> chunk;
            if (!readChunkHead(at, mapBase + mapSize, info.get(), chunk) ||
                chunk->ChunkTyp != CT_DATA)
                return false;
            pos = (at - mapBase) + qint64(std::static_pointer_cast<ChunkData>(chunk)->DataLen);
        }
    }
    // With no layers pos is still the end of the INFO chunk, so an empty index fits only a file
    // that holds nothing more.
    return pos == mapSize;
}

bool VYXReader::openVYXIndexMapped(const QString &path)
{
    close();
    if (!readIndexFile(indexPathFor(path))) {
        qWarning() << "vyx::VYXReader::openVYXIndexMapped"
                   << "Failed to read the Index File";
        return false;
    }
    QList<std::shared_ptr<Chunk>> layers = indexLayers;
    // readInfo has to succeed before the comparison: indexMatchesFile uses info to decide whether
    // the DATA heads are summed.
    if (!mapFile(path) || !readInfo()) {
        close();
        return false;
    }
    indexLayers = layers;
    if (!indexMatchesFile()) {
        qWarning() << Q_FUNC_INFO << "the index side file does not describe" << path
                   << "(stale); it is not used";
        close();
        return false;
    }
    useIndex = true;
    return true;
}

// Loads the layers covering a cell into chunks, with pointers to their payloads, so that
// searchChunks can find them. Blocks that were never asked for cost neither head parsing nor
// checksums of their payloads.
bool VYXReader::readIndexChunks(int row, int col)
{
    if (!useIndex) {
        qWarning() << "vyx::VYXReader::readIndexChunks"
                   << "Ups";
        return true;
    }
    const uchar *end = mapBase + mapSize;
    for (const auto &c : indexLayers) {
        auto rect = asRect(c);
        if (!rect) {
            qWarning() << Q_FUNC_INFO << "Not a RectLinLayer";
            continue;
        }
        if (!rect->contains(row, col))
            continue;
        // The layer object is shared between indexLayers and chunks; loading it twice would append
        // its DATA chunks again, and isBlockIntact would refuse the block because their number no
        // longer equals QuantiL.
        if (loaded.contains(rect.get())) {
            qDebug() << Q_FUNC_INFO << "ChunkLayer already exists in the list";
            continue;
        }
        chunks.append(rect);
        loaded.insert(rect.get());
        // The first DATA chunk lies directly behind the layer's prefix and head.
        const uchar *at = mapBase + rect->FilePos + kPrefixSize + Chunk::headLengthOf(CT_RECTLIN);
        for (quint32 i = 0; i < rect->QuantiL && i < 8; ++i) {
            std::shared_ptr<Chunk> chunk;
            // Leaving the loop early keeps dataChunks shorter than QuantiL, which is how
            // isBlockIntact recognises the block as incomplete. The layer stays marked as loaded,
            // so it is not tried again until the file is reopened.
            if (!readChunkHead(at, end, info.get(), chunk) || chunk->ChunkTyp != CT_DATA) {
                qWarning() << Q_FUNC_INFO << "... Ups ... not a data chunk";
                break;
            }
            auto data = std::static_pointer_cast<ChunkData>(chunk);
            if (qint64(data->DataLen) > end - at) {
                qWarning() << Q_FUNC_INFO << "Warning: ExPos1 : " << data->FilePos << data->DataLen
                           << mapSize;
                break;
            }
            data->DataPtr = at;
            // A bad payload is still attached but marked, and the loop goes on: its length comes
            // from the head, so the next chunk can be found.
            if (info->DataSumUsed && crc32Step(0, at, data->DataLen) != data->DataCS) {
                qWarning() << Q_FUNC_INFO << "CRC32 for data failed at" << data->FilePos;
                data->dataOk = false;
            }
            at += data->DataLen;
            rect->dataChunks.append(data);
            chunks.append(data);
        }
    }
    return true;
}

} // namespace vyx
