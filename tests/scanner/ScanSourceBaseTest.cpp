#include "PointCloudSource.h"
#include "ScanListSource.h"
#include "VYXchunk.h"

#include <gtest/gtest.h>

#include <QMap>

#include <cmath>
#include <memory>

namespace {

// A cloud of a file held in memory: point k has X = k.
struct MemoryCloud
{
    QString file;
    QString name;
    QString error;
    qint64 points = 0;
};

// What a test wants a path to hold: the point counts of its clouds, or
// nothing readable at all.
struct MemoryFile
{
    QList<qint64> clouds;
    bool readable = true;
    QString identity = QStringLiteral("1");
    QString error; // of every cloud of the file
};

MemoryFile memoryFile(const QList<qint64> &clouds, bool readable = true,
                      const QString &identity = QStringLiteral("1"))
{
    MemoryFile f;
    f.clouds = clouds;
    f.readable = readable;
    f.identity = identity;
    return f;
}

// The smallest reader the base makes: it indexes, loads and reads clouds of
// memory files and counts what it is asked to do.
class MemoryCloudSource : public ScanListSource<MemoryCloud, PointCloudSource>
{
public:
    explicit MemoryCloudSource(std::unique_ptr<ScanWriter> writer = nullptr)
        : ScanListSource({SST_SIM,
                          QStringLiteral("Memory"),
                          QStringLiteral("Memory"),
                          {QStringLiteral("mem")}},
                         std::move(writer))
    {}

    QMap<QString, MemoryFile> files;
    int indexed = 0;
    int closed = 0;
    // A read of a range that contains this point fails.
    qint64 failAt = -1;

    QString getScanInfo(qint64 id) override { return getScanName(id); }
    int loadScan(qint64 id) override
    {
        if (!scanToLoad(id))
            return kReadError;
        setLoaded(id);
        return kSuccess;
    }

protected:
    bool indexFile(const QString &path) override
    {
        const MemoryFile f = files.value(path);
        if (!files.contains(path) || !f.readable)
            return false;
        if (reuseIndexed(path, QString(), f.identity))
            return true;
        ++indexed;
        const int first = m_scans.size();
        for (qint64 points : f.clouds)
            m_scans.append({path, QString(), f.error, points});
        finishFile(first, path);
        keepIndexed(path, QString(), f.identity, first);
        return true;
    }
    void closeFiles() override { ++closed; }
    qint64 pointCount(qint64 id) override
    {
        const MemoryCloud *c = scan(id);
        return c ? c->points : -1;
    }
    int readPoints(qint64, qint64 first, qint64 last, vyx::ScanLineBlock &block) override
    {
        const int n = int(last - first + 1);
        scanblock::createLayers(block, 1, n, reflectanceDemand, false);
        for (int i = 0; i < n; ++i) {
            if (first + i == failAt)
                return kReadError;
            block.X(0, i) = double(first + i);
            block.valid(0, i) = 1;
        }
        return kSuccess;
    }
};

// Remembers what the export did with its output.
struct WriterLog
{
    int opened = 0, written = 0, finished = 0, discarded = 0;
};

class LoggingWriter : public ScanWriter
{
public:
    explicit LoggingWriter(WriterLog &log) : m_log(log) {}
    bool open(const QString &target, const vyx::ScanLineBlock &,
              const ScanSourceProperties &) override
    {
        ++m_log.opened;
        return !target.isEmpty();
    }
    void write(const vyx::ScanLineBlock &) override { ++m_log.written; }
    bool finish() override
    {
        ++m_log.finished;
        return true;
    }
    void discard() override { ++m_log.discarded; }

private:
    WriterLog &m_log;
};

ScanSourceProperties blockSize(int points)
{
    ScanSourceProperties p = ScanSource::getDefaultProperties();
    p.insert(QStringLiteral("ssp_xyzPointNumBlockSize"), double(points));
    return p;
}

std::shared_ptr<vyx::ScanLineBlock> nextPart()
{
    return std::make_shared<vyx::ScanLineBlock>();
}

struct ChunkCase
{
    const char *name;
    qint64 points;
    int blockSize;
};

class CloudChunks : public ::testing::TestWithParam<ChunkCase>
{
};

} // namespace

// Blocks that name no range hand out the cloud in order, every point once,
// and an empty block after the last point ends the cloud.
TEST_P(CloudChunks, CoverTheCloudOnceInOrder)
{
    MemoryCloudSource source;
    source.files.insert(QStringLiteral("a.mem"), memoryFile({GetParam().points}));
    source.setProperties(blockSize(GetParam().blockSize));
    QStringList files{QStringLiteral("a.mem")};
    ASSERT_EQ(source.open(files), 64);
    ASSERT_EQ(source.loadScan(0), 64);
    qint64 expected = 0;
    for (int guard = 0; guard <= GetParam().points + 1; ++guard) {
        auto block = nextPart();
        ASSERT_EQ(source.readScanLineBlock(0, block), 64);
        ASSERT_TRUE(block);
        if (block->X.empty())
            break;
        EXPECT_EQ(block->colStart, expected);
        EXPECT_LE(int(block->X.total()), GetParam().blockSize);
        EXPECT_EQ(block->rows, 1);
        EXPECT_EQ(block->cols, GetParam().points);
        EXPECT_EQ(block->sourceType, SST_SIM);
        EXPECT_FALSE(block->isOrigin);
        for (int i = 0; i < int(block->X.total()); ++i)
            ASSERT_EQ(block->X(0, i), double(expected + i));
        expected += qint64(block->X.total());
    }
    EXPECT_EQ(expected, GetParam().points);
}

INSTANTIATE_TEST_SUITE_P(Sizes, CloudChunks,
                         ::testing::Values(ChunkCase{"onePointPerBlock", 5, 1},
                                           ChunkCase{"blockLargerThanCloud", 7, 100},
                                           ChunkCase{"exactMultiple", 12, 4},
                                           ChunkCase{"remainder", 13, 4},
                                           ChunkCase{"emptyCloud", 0, 4}),
                         [](const auto &info) { return std::string(info.param.name); });

// A block size that no check has seen is bounded before it becomes a count:
// cast as it was, 1e300 and NaN were undefined and came out as blocks of one.
TEST(PointCloudSource, BlockSizesBeyondACountAreBounded)
{
    const struct
    {
        const char *name;
        double asked;
        int blocks;
    } cases[] = {{"huge", 1e300, 1},
                 {"infinite", HUGE_VAL, 1},
                 {"not a number", std::nan(""), 1},
                 {"below one", -1e300, 13}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        MemoryCloudSource source;
        source.files.insert(QStringLiteral("a.mem"), memoryFile({13}));
        ScanSourceProperties p = ScanSource::getDefaultProperties();
        p.insert(QStringLiteral("ssp_xyzPointNumBlockSize"), c.asked);
        source.setProperties(p);
        QStringList files{QStringLiteral("a.mem")};
        ASSERT_EQ(source.open(files), 64);
        ASSERT_EQ(source.loadScan(0), 64);
        int blocks = 0;
        qint64 points = 0;
        for (int guard = 0; guard < 20; ++guard) {
            auto block = nextPart();
            ASSERT_EQ(source.readScanLineBlock(0, block), 64);
            if (block->X.empty())
                break;
            ++blocks;
            points += qint64(block->X.total());
        }
        EXPECT_EQ(points, 13);
        EXPECT_EQ(blocks, c.blocks);
    }
}

// A named range is cut at the cloud's end; one past it reads nothing.
TEST(PointCloudSource, NamedRangesStopAtTheCloudsEnd)
{
    MemoryCloudSource source;
    source.files.insert(QStringLiteral("a.mem"), memoryFile({10}));
    QStringList files{QStringLiteral("a.mem")};
    ASSERT_EQ(source.open(files), 64);
    ASSERT_EQ(source.loadScan(0), 64);
    struct Range
    {
        int from, to, firstRead, count;
    } ranges[] = {{2, 4, 2, 3}, {5, 100, 5, 5}, {7, -1, 7, 3}, {10, 12, 10, 0}};
    for (const Range &r : ranges) {
        SCOPED_TRACE(r.from);
        auto block = nextPart();
        block->colStart = r.from;
        block->colEnd = r.to;
        ASSERT_EQ(source.readScanLineBlock(0, block), 64);
        EXPECT_EQ(int(block->X.total()), r.count);
        if (r.count > 0) {
            EXPECT_EQ(block->X(0, 0), double(r.firstRead));
        }
    }
}

// A read that fails leaves no points behind that could pass for the part,
// and the next part asked for is the one that failed, not the one after it.
TEST(PointCloudSource, AFailedReadKeepsNoPointsAndDoesNotMoveOn)
{
    MemoryCloudSource source;
    source.files.insert(QStringLiteral("a.mem"), memoryFile({10}));
    source.setProperties(blockSize(4));
    QStringList files{QStringLiteral("a.mem")};
    ASSERT_EQ(source.open(files), 64);
    ASSERT_EQ(source.loadScan(0), 64);
    auto block = nextPart();
    ASSERT_EQ(source.readScanLineBlock(0, block), 64);
    source.failAt = 5;
    block = nextPart();
    EXPECT_EQ(source.readScanLineBlock(0, block), 0x400);
    EXPECT_TRUE(block->X.empty());
    EXPECT_TRUE(block->valid.empty());
    EXPECT_TRUE(block->reflectance.empty());
    source.failAt = -1;
    block = nextPart();
    ASSERT_EQ(source.readScanLineBlock(0, block), 64);
    EXPECT_EQ(block->colStart, 4);
}

// Only the loaded cloud is read; releasing it and loading it again starts
// it over.
TEST(PointCloudSource, ReadsOnlyTheLoadedCloudFromItsStart)
{
    MemoryCloudSource source;
    source.files.insert(QStringLiteral("a.mem"), memoryFile({6, 6}));
    source.setProperties(blockSize(4));
    QStringList files{QStringLiteral("a.mem")};
    ASSERT_EQ(source.open(files), 64);
    auto block = nextPart();
    EXPECT_EQ(source.readScanLineBlock(0, block), 0x400) << "nothing loaded";
    ASSERT_EQ(source.loadScan(1), 64);
    EXPECT_TRUE(source.isScanLoaded(1));
    EXPECT_EQ(source.readScanLineBlock(0, block), 0x400) << "another cloud is loaded";
    block = nextPart();
    ASSERT_EQ(source.readScanLineBlock(1, block), 64);
    source.releaseScan(1);
    EXPECT_FALSE(source.isScanLoaded(1));
    EXPECT_EQ(source.readScanLineBlock(1, block), 0x400);
    ASSERT_EQ(source.loadScan(1), 64);
    block = nextPart();
    ASSERT_EQ(source.readScanLineBlock(1, block), 64);
    EXPECT_EQ(block->colStart, 0);
}

// One file that cannot be read fails the whole list and leaves no scan of
// the files before it; so does a list that gives no scan at all.
TEST(ScanListSource, OpenIsAllOrNothing)
{
    MemoryCloudSource source;
    source.files.insert(QStringLiteral("a.mem"), memoryFile({3}));
    source.files.insert(QStringLiteral("bad.mem"), memoryFile({3}, false));
    source.files.insert(QStringLiteral("empty.mem"), memoryFile({}));
    const QStringList lists[] = {{QStringLiteral("a.mem"), QStringLiteral("bad.mem")},
                                 {QStringLiteral("a.mem"), QStringLiteral("missing.mem")},
                                 {QStringLiteral("empty.mem")},
                                 {}};
    for (QStringList files : lists) {
        SCOPED_TRACE(files.join(QLatin1Char(',')).toStdString());
        EXPECT_EQ(source.open(files), 0x400);
        EXPECT_EQ(source.getScanCount(), 0);
        EXPECT_TRUE(source.motions.isEmpty());
    }
}

// The scans of a file are named after it, numbered when it holds several,
// and ids run on over the files of the list.
TEST(ScanListSource, NamesAndNumbersTheScansOfEveryFile)
{
    MemoryCloudSource source;
    source.files.insert(QStringLiteral("one"), memoryFile({3}));
    source.files.insert(QStringLiteral("two"), memoryFile({4, 5}));
    QStringList files{QStringLiteral("one"), QStringLiteral("two")};
    ASSERT_EQ(source.open(files), 64);
    QList<qint64> ids;
    source.getScanIDs(ids);
    EXPECT_EQ(ids, (QList<qint64>{0, 1, 2}));
    EXPECT_EQ(source.getScanName(0), QStringLiteral("one"));
    EXPECT_EQ(source.getScanName(1), QStringLiteral("two_1"));
    EXPECT_EQ(source.getScanName(2), QStringLiteral("two_2"));
    EXPECT_EQ(source.getScanName(3), QString());
    ASSERT_EQ(source.motions.size(), 3);
    EXPECT_EQ(cv::norm(source.motions.value(2), cv::Mat::eye(4, 4, CV_64F), cv::NORM_INF), 0.0);
    int rows = -1, cols = -1;
    source.getRowsCols(2, rows, cols);
    EXPECT_EQ(rows, 1);
    EXPECT_EQ(cols, 5);
    source.getRowsCols(3, rows, cols);
    EXPECT_EQ(rows, 0);
    EXPECT_EQ(cols, 0);
}

// A scan that indexing found unreadable is listed, with its reason, but
// never loaded.
TEST(ScanListSource, AnUnreadableScanIsListedButNotLoaded)
{
    MemoryCloudSource source;
    MemoryFile damaged = memoryFile({4});
    damaged.error = QStringLiteral("file is truncated");
    source.files.insert(QStringLiteral("d.mem"), damaged);
    QStringList files{QStringLiteral("d.mem")};
    ASSERT_EQ(source.open(files), 64);
    EXPECT_EQ(source.getScanCount(), 1);
    EXPECT_EQ(source.loadScan(0), 0x400);
    EXPECT_FALSE(source.isScanLoaded(0));
    EXPECT_EQ(source.loadScan(1), 0x400);
}

// The converter opens its input twice: an unchanged file is not indexed
// again, a changed one is, and the scans are the same either way.
TEST(ScanListSource, AnUnchangedFileIsIndexedOnce)
{
    MemoryCloudSource source;
    source.files.insert(QStringLiteral("a.mem"), memoryFile({3, 4}));
    QStringList files{QStringLiteral("a.mem")};
    ASSERT_EQ(source.open(files), 64);
    source.release();
    ASSERT_EQ(source.open(files), 64);
    EXPECT_EQ(source.indexed, 1);
    EXPECT_EQ(source.getScanCount(), 2);
    EXPECT_EQ(source.motions.size(), 2);
    EXPECT_EQ(source.getScanName(1), QStringLiteral("a.mem_2"));

    source.files[QStringLiteral("a.mem")] = memoryFile({5}, true, QStringLiteral("2"));
    ASSERT_EQ(source.open(files), 64);
    EXPECT_EQ(source.indexed, 2);
    EXPECT_EQ(source.getScanCount(), 1);
    int rows = 0, cols = 0;
    source.getRowsCols(0, rows, cols);
    EXPECT_EQ(cols, 5);
}

// What a reader leaves open is closed when the host has read enough and
// when it gives the source back.
TEST(ScanSourceBase, FinishingAndReleasingCloseTheFiles)
{
    MemoryCloudSource source;
    source.files.insert(QStringLiteral("a.mem"), memoryFile({3}));
    QStringList files{QStringLiteral("a.mem")};
    ASSERT_EQ(source.open(files), 64);
    const int afterOpen = source.closed;
    source.finishReading();
    EXPECT_EQ(source.closed, afterOpen + 1);
    EXPECT_EQ(source.getScanCount(), 1) << "finishing keeps the scans";
    source.release();
    EXPECT_EQ(source.closed, afterOpen + 2);
    EXPECT_EQ(source.getScanCount(), 0);
}

// Writing goes to the format's writer; a stopped export, a source given
// back and a source destroyed leave no output behind; a format without a
// writer says that it does not write.
TEST(ScanSourceBase, WritingThroughTheFormatsWriter)
{
    auto first = std::make_shared<vyx::ScanLineBlock>();
    {
        MemoryCloudSource reader;
        EXPECT_EQ(reader.initOutput(QStringLiteral("out.mem"), first), 0x20000);
        EXPECT_EQ(reader.finalizeOutput(false), 0x20000);
    }
    WriterLog log;
    int beforeEnd = 0;
    {
        MemoryCloudSource source(std::make_unique<LoggingWriter>(log));
        EXPECT_EQ(source.initOutput(QStringLiteral("out.mem"), nullptr), 0x800);
        EXPECT_EQ(source.initOutput(QString(), first), 0x800);
        ASSERT_EQ(source.initOutput(QStringLiteral("out.mem"), first), 64);
        source.writeScanLineBlock(first);
        source.writeScanLineBlock(nullptr);
        EXPECT_EQ(log.written, 1);
        EXPECT_EQ(source.finalizeOutput(false), 1);
        EXPECT_EQ(log.finished, 1);

        ASSERT_EQ(source.initOutput(QStringLiteral("out.mem"), first), 64);
        source.requestStop(true);
        source.writeScanLineBlock(first);
        EXPECT_EQ(log.written, 1) << "nothing is written once the export stops";
        const int discarded = log.discarded;
        EXPECT_EQ(source.finalizeOutput(false), 0);
        EXPECT_EQ(log.discarded, discarded + 1);
        EXPECT_EQ(log.finished, 1);

        source.release();
        EXPECT_EQ(log.discarded, discarded + 2);
        source.requestStop(false);
        ASSERT_EQ(source.initOutput(QStringLiteral("out.mem"), first), 64);
        beforeEnd = log.discarded;
    }
    EXPECT_EQ(log.finished, 1);
    EXPECT_EQ(log.discarded, beforeEnd + 1) << "an unfinished output is dropped with its source";
}
