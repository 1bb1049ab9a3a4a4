#include "VYXreader.h"
#include "ScanFixture.h"
#include "VYXwriter.h"
#include "foundation/numerichelp.h"

#include "TestSupport.h"

#include <gtest/gtest.h>

#include <QElapsedTimer>
#include <QFile>
#include <QtEndian>

#include <cstring>
#include <limits>
#include <random>

using namespace vyx;

namespace {

constexpr int kSize = 16;
constexpr double kHalfStep = 0.0005 + 1e-9;

// Compares a served block with the block as it was written, cell by cell over
// the served block's range.
void expectSameCells(const ScanLineBlock &got, const ScanLineBlock &original, const char *what)
{
    const int r0 = std::max(got.rowStart, original.rowStart);
    const int r1 = std::min(got.rowEnd, original.rowEnd);
    const int c0 = std::max(got.colStart, original.colStart);
    const int c1 = std::min(got.colEnd, original.colEnd);
    ASSERT_LE(r0, r1) << what;
    for (int r = r0; r <= r1; ++r)
        for (int c = c0; c <= c1; ++c) {
            const int gr = r - got.rowStart, gc = c - got.colStart;
            const int orr = r - original.rowStart, oc = c - original.colStart;
            ASSERT_NEAR(got.X(gr, gc), original.X(orr, oc), kHalfStep) << what << r << "," << c;
            ASSERT_NEAR(got.Y(gr, gc), original.Y(orr, oc), kHalfStep) << what;
            ASSERT_NEAR(got.Z(gr, gc), original.Z(orr, oc), kHalfStep) << what;
            ASSERT_EQ(got.reflectance(gr, gc), original.reflectance(orr, oc)) << what;
            ASSERT_EQ(got.color(gr, gc), original.color(orr, oc)) << what;
            ASSERT_EQ(got.valid(gr, gc), original.valid(orr, oc)) << what;
        }
}

// Rewrites a chunk's head checksum after a test changed its head on purpose.
void resealHead(QByteArray &file, qint64 pos)
{
    const quint32 size = qFromLittleEndian<quint32>(file.constData() + pos + 4);
    const quint32 crc = crc32Step(0, file.constData() + pos + 12, size);
    qToLittleEndian<quint32>(crc, file.data() + pos + 8);
}

void setFloat(QByteArray &file, int pos, float value)
{
    quint32 bits;
    std::memcpy(&bits, &value, 4);
    qToLittleEndian<quint32>(bits, file.data() + pos);
}

} // namespace

class VYXReaderFile : public ::testing::Test
{
protected:
    void SetUp() override
    {
        path = dir.file("scan.vyx");
        blocks = vyxtest::writeScan(path, 4, 2, kSize);
        ASSERT_EQ(blocks.size(), 8u);
        bytes = readAll(path);
    }

    // Positions of every chunk of the file, in file order, and of its end.
    QList<qint64> chunkStarts()
    {
        VYXReader reader(path);
        QList<qint64> starts{0};
        for (const auto &c : reader.getChunks())
            starts.append(c->FilePos);
        return starts;
    }

    const ScanLineBlock &original(int row, int col) const
    {
        for (const auto &b : blocks)
            if (b->rowStart <= row && row <= b->rowEnd && b->colStart <= col && col <= b->colEnd)
                return *b;
        throw std::out_of_range("no such block");
    }

    TempFolder dir;
    QString path;
    std::vector<std::shared_ptr<ScanLineBlock>> blocks;
    QByteArray bytes;
};

TEST_F(VYXReaderFile, RoundTripKeepsEveryLayer)
{
    VYXReader reader(path);
    ASSERT_TRUE(reader.isOpen());
    for (const auto &b : blocks) {
        auto got = reader.getVYXBlock(b->rowStart + 3, b->colStart + 5);
        ASSERT_TRUE(got);
        EXPECT_EQ(got->rowStart, b->rowStart);
        EXPECT_EQ(got->colEnd, b->colEnd);
        expectSameCells(*got, *b, "block");
    }
    EXPECT_DOUBLE_EQ(reader.getQuantisation(), 0.001);
    EXPECT_TRUE(reader.hasDataType(LT_COLOR));
    EXPECT_FALSE(reader.hasDataType(LT_REFLF));
    int row = -1, col = -1;
    EXPECT_TRUE(reader.getBlockPosition(LT_X, 5, row, col));
    EXPECT_EQ(row, kSize);
    EXPECT_EQ(col, kSize);
    EXPECT_FALSE(reader.getBlockPosition(LT_X, 8, row, col));
}

TEST_F(VYXReaderFile, CacheServesTheSameBlockAndEvictsOldOnes)
{
    VYXReader reader(path);
    auto first = reader.getVYXBlock(0, 0);
    ASSERT_TRUE(first);
    EXPECT_EQ(reader.getVYXBlock(kSize - 1, kSize - 1).get(), first.get());
    EXPECT_FALSE(reader.getVYXBlock(4 * kSize, 0)); // no stored block there
    EXPECT_FALSE(reader.getVYXBlock(-1, 0));
    for (int i = 1; i < 8; ++i)
        ASSERT_TRUE(reader.getVYXBlock((i % 4) * kSize, (i / 4) * kSize));
    auto again = reader.getVYXBlock(0, 0);
    ASSERT_TRUE(again);
    EXPECT_NE(again.get(), first.get()); // decoded anew
    expectSameCells(*again, *first, "re-decoded");
}

TEST_F(VYXReaderFile, DataTypesSelectTheDecodedLayers)
{
    VYXReader reader(path);
    reader.setDataTypes({LT_X, LT_REFL});
    EXPECT_EQ(reader.getDataTypes(), (QList<int>{LT_X, LT_REFL, LT_VALID}));
    auto got = reader.getVYXBlock(0, 0);
    ASSERT_TRUE(got);
    EXPECT_FALSE(got->X.empty());
    EXPECT_TRUE(got->Y.empty());
    EXPECT_TRUE(got->color.empty());
    EXPECT_FALSE(got->valid.empty());
    reader.setDataTypes({});
    EXPECT_EQ(reader.getDataTypes(), QList<int>{LT_VALID});
}

TEST_F(VYXReaderFile, AreaIsAssembledAcrossBlocks)
{
    VYXReader reader(path);
    struct AreaCase
    {
        QRectF area;
        const char *name;
    };
    const AreaCase cases[] = {
        {QRectF(5, 10, 20, 31), "fourBlocks"},
        {QRectF(kSize - 1, 0, 2, 1), "lastColumnIsTheNextBlocksFirst"},
        {QRectF(25, 60, -20, -8), "normalised"},
        {QRectF(2.5, 3.2, 1.1, 0.3), "fractional"},
        // More blocks than the reader keeps decoded, queued ahead of the copy.
        {QRectF(0, 0, 2 * kSize, 4 * kSize), "everyBlock"},
    };
    for (const AreaCase &c : cases) {
        qint64 missing = -1;
        auto got = reader.getVYXBlock(c.area, &missing);
        ASSERT_TRUE(got) << c.name;
        EXPECT_EQ(missing, 0) << c.name;
        for (int r = got->rowStart; r <= got->rowEnd; ++r)
            for (int col = got->colStart; col <= got->colEnd; ++col) {
                const ScanLineBlock &o = original(r, col);
                ASSERT_NEAR(got->X(r - got->rowStart, col - got->colStart),
                            o.X(r - o.rowStart, col - o.colStart), kHalfStep)
                    << c.name;
                ASSERT_EQ(got->color(r - got->rowStart, col - got->colStart),
                          o.color(r - o.rowStart, col - o.colStart))
                    << c.name;
            }
    }
    // Beyond the scan: the covered part and zeros for the rest, which is no hole.
    qint64 missing = -1;
    auto wide = reader.getVYXBlock(QRectF(2 * kSize - 2, 0, 6, 2), &missing);
    ASSERT_TRUE(wide);
    EXPECT_EQ(missing, 0);
    EXPECT_EQ(wide->X.cols, 6);
    EXPECT_EQ(wide->valid(0, 5), 0);
    EXPECT_EQ(wide->X(1, 5), 0.0);
    EXPECT_FALSE(reader.getVYXBlock(QRectF(0, 0, 1e6, 1e6)));
}

TEST_F(VYXReaderFile, DamagedPayloadMakesItsBlockAHole)
{
    // A byte in the middle of block (16, 0)'s colour payload.
    VYXReader probe(path);
    QList<std::shared_ptr<Chunk>> found;
    ASSERT_TRUE(probe.searchChunks(CT_RECTLIN, kSize, 0, found));
    auto color = std::static_pointer_cast<ChunkRectlinLayer>(found[4]);
    ASSERT_EQ(color->LayerType, LT_COLOR);
    const qint64 payload = color->dataChunks[0]->FilePos + 32;
    probe.close();
    QByteArray damaged = bytes;
    damaged[int(payload + 20)] = char(damaged[int(payload + 20)] ^ 0x5a);
    ASSERT_TRUE(writeAll(path, damaged));

    LogCapture log;
    VYXReader reader(path);
    ASSERT_TRUE(reader.isOpen());
    EXPECT_TRUE(log.contains("CRC32 for data failed"));
    EXPECT_FALSE(reader.getVYXBlock(kSize + 2, 3));
    auto next = reader.getVYXBlock(2 * kSize, 0);
    ASSERT_TRUE(next);
    expectSameCells(*next, original(2 * kSize, 0), "after the damaged block");
    qint64 missing = 0;
    auto area = reader.getVYXBlock(QRectF(0, 0, kSize, 4 * kSize), &missing);
    ASSERT_TRUE(area);
    EXPECT_EQ(missing, kSize * kSize);
    EXPECT_EQ(cv::countNonZero(area->valid.rowRange(kSize, 2 * kSize)), 0);
    expectSameCells(*reader.getVYXBlock(3 * kSize, 0), original(3 * kSize, 0), "last");
}

TEST_F(VYXReaderFile, UndecodableCoordinatesAreNotValidPoints)
{
    // Damage inside the X frame with a matching checksum: it passes the walk
    // and fails only in the decoder.
    VYXReader probe(path);
    QList<std::shared_ptr<Chunk>> found;
    ASSERT_TRUE(probe.searchChunks(CT_RECTLIN, 0, 0, found));
    auto x = std::static_pointer_cast<ChunkRectlinLayer>(found[0]);
    const auto data = x->dataChunks[0];
    const qint64 payload = data->FilePos + 32;
    const quint32 len = data->DataLen;
    probe.close();
    QByteArray damaged = bytes;
    for (int i = 20; i < int(len); ++i)
        damaged[int(payload + i)] = char(0xff);
    qToLittleEndian<quint32>(crc32Step(0, damaged.constData() + payload, len),
                             damaged.data() + data->FilePos + 28);
    resealHead(damaged, data->FilePos);
    ASSERT_TRUE(writeAll(path, damaged));

    VYXReader reader(path);
    ASSERT_TRUE(reader.isOpen());
    auto got = reader.getVYXBlock(0, 0);
    ASSERT_TRUE(got);
    EXPECT_EQ(cv::countNonZero(got->X), 0);
    EXPECT_EQ(cv::countNonZero(got->valid), 0);
    EXPECT_EQ(got->reflectance(3, 4), original(3, 4).reflectance(3, 4));
}

TEST_F(VYXReaderFile, TruncationGivesADefinedResultAtEveryCut)
{
    QList<qint64> cuts;
    for (qint64 start : chunkStarts()) {
        cuts << start << start + 5 << start + 20 << start + 40;
    }
    cuts << bytes.size() - 1 << bytes.size() - 100;
    int opened = 0;
    for (qint64 cut : cuts) {
        if (cut <= 0 || cut >= bytes.size())
            continue;
        ASSERT_TRUE(writeAll(path, bytes.left(int(cut))));
        VYXReader reader(path);
        if (!reader.isOpen())
            continue;
        ++opened;
        // Whatever opens serves only blocks as they were written.
        for (const auto &b : blocks) {
            auto got = reader.getVYXBlock(b->rowStart, b->colStart);
            if (got)
                expectSameCells(*got, *b, "truncated");
        }
        qint64 missing = 0;
        EXPECT_TRUE(reader.getVYXBlock(QRectF(0, 0, 2 * kSize, 4 * kSize), &missing));
    }
    EXPECT_GT(opened, 8);
}

TEST_F(VYXReaderFile, DamagedStructureRefusesTheFile)
{
    qint64 rect = 0; // the first RECTLIN chunk of the second block
    {
        VYXReader probe(path);
        QList<std::shared_ptr<Chunk>> found;
        ASSERT_TRUE(probe.searchChunks(CT_RECTLIN, kSize, 0, found));
        rect = found.first()->FilePos;
    }
    struct Damage
    {
        const char *name;
        std::function<void(QByteArray &)> apply;
        const char *message;
        bool opens;
    };
    const Damage damages[] = {
        {"wrongMagic", [](QByteArray &f) { f[0] = 'W'; }, "ChunkInfo Chunk ERROR", false},
        {"wrongLaterMagic", [&](QByteArray &f) { f[int(rect + 3)] = '_'; }, "VYX Header error",
         false},
        {"flippedHeadByte",
         [&](QByteArray &f) { f[int(rect + 30)] = char(f.at(int(rect + 30)) ^ 1); },
         "CRC32 for header failed", false},
        {"unknownChunkType",
         [&](QByteArray &f) {
             qToLittleEndian<quint32>(CT_MORTON, f.data() + rect + 12);
             resealHead(f, rect);
         },
         "VYX Unknown Chunk type: ", false},
        {"headSizeBeyondTheFile",
         [&](QByteArray &f) { qToLittleEndian<quint32>(0x7fffffff, f.data() + rect + 4); },
         "VYX Header error", false},
        {"headSizeOfAnotherClass",
         [&](QByteArray &f) {
             qToLittleEndian<quint32>(20, f.data() + rect + 4);
             resealHead(f, rect);
         },
         "VYX Header error", false},
        {"olderVersion",
         [](QByteArray &f) {
             setFloat(f, 24, 0.09f);
             resealHead(f, 0);
         },
         "This VYX Version is not supported by this VYX Reader", false},
        {"newerVersion",
         [](QByteArray &f) {
             setFloat(f, 24, 0.2f);
             resealHead(f, 0);
         },
         "This VYX Version is not supported by this VYX Reader", false},
        // The INFO chunk's flags switch the other checks; its own head is
        // checked whatever they say.
        {"headChecksSwitchedOff", [](QByteArray &f) { f[28] = 0; }, "CRC32 for header failed",
         false},
        {"dataChecksSwitchedOff", [](QByteArray &f) { f[29] = 0; }, "CRC32 for header failed",
         false},
        {"infoOnly", [](QByteArray &f) { f = f.left(31); }, "", true},
    };
    for (const Damage &d : damages) {
        QByteArray damaged = bytes;
        d.apply(damaged);
        ASSERT_TRUE(writeAll(path, damaged));
        LogCapture log;
        VYXReader reader(path);
        EXPECT_EQ(reader.isOpen(), d.opens) << d.name;
        if (*d.message) {
            EXPECT_TRUE(log.contains(QString::fromLatin1(d.message))) << d.name;
        }
        EXPECT_FALSE(reader.getVYXBlock(0, 0)) << d.name;
        EXPECT_FALSE(reader.getVYXBlock(QRectF(0, 0, 4, 4)) && !d.opens) << d.name;
    }
    VYXReader missing(dir.file("absent.vyx"));
    EXPECT_FALSE(missing.isOpen());
}

TEST_F(VYXReaderFile, PayloadCutByTheEndKeepsTheChunkWithoutData)
{
    ASSERT_TRUE(writeAll(path, bytes.left(bytes.size() - 3)));
    VYXReader reader(path);
    ASSERT_TRUE(reader.isOpen());
    auto last = std::static_pointer_cast<ChunkData>(reader.getChunks().last());
    EXPECT_EQ(last->ChunkTyp, CT_DATA);
    EXPECT_EQ(last->DataLen, 0u);
    EXPECT_FALSE(reader.getVYXBlock(3 * kSize, kSize)); // the block it belongs to
    EXPECT_TRUE(reader.getVYXBlock(2 * kSize, kSize));
}

// ---------------------------------------------------------------- side files

TEST_F(VYXReaderFile, SideFileOpenAgreesWithTheFullWalk)
{
    const QString vyxi = VYXReader::indexPathFor(path);
    {
        VYXReader full(path);
        ASSERT_TRUE(full.createIndexFile(path));
    }
    EXPECT_EQ(readAll(vyxi).size(), 31 + 8 * 6 * 112);

    VYXReader full(path);
    VYXReader indexed;
    indexed.setUseIndex(true);
    ASSERT_TRUE(indexed.open(path));
    EXPECT_TRUE(indexed.usesIndex());
    EXPECT_TRUE(indexed.getChunks().isEmpty()); // nothing loaded before a request
    for (const auto &b : blocks) {
        auto a = full.getVYXBlock(b->rowStart + 1, b->colStart + 2);
        auto i = indexed.getVYXBlock(b->rowStart + 1, b->colStart + 2);
        ASSERT_TRUE(a && i);
        expectSameCells(*i, *a, "indexed");
    }
    qint64 missing = -1;
    auto area = indexed.getVYXBlock(QRectF(3, 7, 25, 50), &missing);
    ASSERT_TRUE(area);
    EXPECT_EQ(missing, 0);
    expectSameCells(*area, *full.getVYXBlock(QRectF(3, 7, 25, 50)), "indexed area");

    LogCapture log;
    indexed.getVYXBlock(0, 0);
    EXPECT_TRUE(log.contains("ChunkLayer already exists in the list"));
}

TEST_F(VYXReaderFile, WriterAndReaderWriteTheSameSideFile)
{
    const QString other = dir.file("indexed.vyx");
    ASSERT_EQ(vyxtest::writeScan(other, 2, 1, kSize, 2.0f, true).size(), 2u);
    const QByteArray fromWriter = readAll(VYXReader::indexPathFor(other));
    ASSERT_EQ(fromWriter.size(), 31 + 12 * 112);
    VYXReader reader(other);
    ASSERT_TRUE(reader.createIndexFile(other));
    EXPECT_EQ(readAll(VYXReader::indexPathFor(other)), fromWriter);

    // Each FileIndex names a RECTLIN prefix in the .vyx whose bytes equal the copy.
    const QByteArray scan = readAll(other);
    for (int pos = 31; pos < fromWriter.size(); pos += 112) {
        const qint64 at = qFromLittleEndian<qint64>(fromWriter.constData() + pos + 24);
        EXPECT_EQ(scan.mid(int(at), 80), fromWriter.mid(pos + 32, 80));
    }
}

TEST_F(VYXReaderFile, StaleSideFileFallsBackToTheFullWalk)
{
    ASSERT_TRUE(VYXReader(path).createIndexFile(path));
    const QByteArray oldIndex = readAll(VYXReader::indexPathFor(path));
    // The scan is written again, one block more: the side file no longer fits.
    blocks = vyxtest::writeScan(path, 5, 1, kSize);
    ASSERT_EQ(blocks.size(), 5u);
    struct Case
    {
        const char *name;
        QByteArray index;
    };
    QByteArray cut = oldIndex.left(31 + 112);
    const Case cases[] = {{"otherScan", oldIndex}, {"fewerBlocks", cut}, {"garbage", "VYX junk"}};
    for (const Case &c : cases) {
        ASSERT_TRUE(writeAll(VYXReader::indexPathFor(path), c.index));
        LogCapture log;
        VYXReader reader;
        reader.setUseIndex(true);
        ASSERT_TRUE(reader.open(path)) << c.name;
        EXPECT_FALSE(reader.usesIndex()) << c.name;
        auto got = reader.getVYXBlock(4 * kSize + 1, 1);
        ASSERT_TRUE(got) << c.name;
        expectSameCells(*got, *blocks[4], c.name);
        // The fallback wrote a fitting side file for the next time.
        VYXReader next;
        next.setUseIndex(true);
        ASSERT_TRUE(next.open(path));
        EXPECT_TRUE(next.usesIndex()) << c.name;
    }
}

// ---------------------------------------------------------------- threads

TEST_F(VYXReaderFile, RepeatedSweepsAndClosesWhileDecoding)
{
    std::mt19937 rng(7);
    QElapsedTimer timer;
    timer.start();
    for (int round = 0; round < 40 && timer.elapsed() < 20000; ++round) {
        VYXReader reader(path);
        const int requests = int(rng() % 12);
        for (int i = 0; i < requests; ++i) {
            const int row = int(rng() % (4 * kSize)), col = int(rng() % (2 * kSize));
            if (i % 3 == 2) {
                ASSERT_TRUE(reader.getVYXBlock(QRectF(col, row, 9, 9)));
            } else {
                auto got = reader.getVYXBlock(row, col);
                ASSERT_TRUE(got);
                ASSERT_EQ(got->rowStart, row / kSize * kSize);
            }
        }
        if (round % 2)
            reader.setDataTypes({LT_REFL});
        // closes while prefetched blocks may still be decoding
    }
}

// ---------------------------------------------------------------- whole-file check

// A scan of 2 x 2 blocks of 8 x 8 cells: small enough to damage at every byte.
class VYXReaderCheck : public ::testing::Test
{
protected:
    static constexpr int kCells = 8, kRows = 2 * kCells, kCols = 2 * kCells;

    void SetUp() override
    {
        path = dir.file("check.vyx");
        ASSERT_EQ(vyxtest::writeScan(path, 2, 2, kCells).size(), 4u);
        bytes = readAll(path);
        VYXReader reader(path);
        for (const auto &c : reader.getChunks())
            chunks.append({c->FilePos, c->ChunkTyp});
    }
    void TearDown() override { setDecodeBudget(0); }

    bool check(const QByteArray &content, QString *why = nullptr)
    {
        EXPECT_TRUE(writeAll(path, content));
        return VYXReader::checkFile(path, kRows, kCols, why);
    }

    struct Placed
    {
        qint64 pos;
        quint32 type;
    };
    TempFolder dir;
    QString path;
    QByteArray bytes;
    QList<Placed> chunks;
};

TEST_F(VYXReaderCheck, IntactFilePasses)
{
    QString why;
    EXPECT_TRUE(VYXReader::checkFile(path, kRows, kCols, &why)) << why.toStdString();
    // Without counts from an index the blocks must still tile their own extent.
    EXPECT_TRUE(VYXReader::checkFile(path, 0, 0, &why)) << why.toStdString();
}

TEST_F(VYXReaderCheck, EveryFlippedByteFails)
{
    PeakMemory peak;
    const qint64 before = peak.bytes();
    int passed = 0;
    // Flipped and restored in place: rewriting the whole file each time
    // costs more than the check.
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::ReadWrite | QIODevice::Unbuffered));
    auto put = [&file](qint64 at, char c) { return file.seek(at) && file.write(&c, 1) == 1; };
    for (int at = 0; at < bytes.size(); ++at) {
        ASSERT_TRUE(put(at, char(bytes.at(at) ^ 0x10)));
        if (VYXReader::checkFile(path, kRows, kCols)) {
            ++passed;
            ADD_FAILURE() << "a flipped byte at " << at << " of " << bytes.size() << " passed";
        }
        ASSERT_TRUE(put(at, bytes.at(at)));
    }
    EXPECT_EQ(passed, 0);
    // Checking a scan needs about one of its layers, not the file many times over.
    EXPECT_LT(peak.bytes() - before, qint64(32) << 20);
}

TEST_F(VYXReaderCheck, EveryCutFails)
{
    QList<qint64> cuts;
    for (const Placed &c : chunks) {
        const qint64 next = c.pos + Chunk::headLengthOf(c.type) + kPrefixSize;
        // At the chunk's start, inside its prefix, inside its head and, for
        // DATA, inside its payload.
        cuts << c.pos << c.pos + 4 << c.pos + kPrefixSize + 3 << next << next + 1;
    }
    cuts << 31 << bytes.size() - 1;
    for (qint64 cut : cuts) {
        if (cut <= 0 || cut >= bytes.size())
            continue;
        QString why;
        EXPECT_FALSE(check(bytes.left(int(cut)), &why)) << "cut at " << cut;
        EXPECT_FALSE(why.isEmpty());
    }
}

TEST_F(VYXReaderCheck, CraftedHeadsWithFreshChecksumsFail)
{
    // The layers of the second block (rows 8..15, column 0) in file order.
    QList<qint64> rects;
    {
        VYXReader reader(path);
        QList<std::shared_ptr<Chunk>> found;
        ASSERT_TRUE(reader.searchChunks(CT_RECTLIN, kCells, 0, found));
        for (const auto &c : found)
            rects << c->FilePos;
    }
    ASSERT_EQ(rects.size(), 6);
    const qint64 x = rects[0] + kPrefixSize; // head of its X layer
    auto putDouble = [](QByteArray &f, qint64 at, double v) {
        quint64 bits;
        std::memcpy(&bits, &v, 8);
        qToLittleEndian<quint64>(bits, f.data() + at);
    };
    auto getDouble = [](const QByteArray &f, qint64 at) {
        const quint64 bits = qFromLittleEndian<quint64>(f.constData() + at);
        double v;
        std::memcpy(&v, &bits, 8);
        return v;
    };
    struct Craft
    {
        const char *name;
        std::function<void(QByteArray &)> apply;
    };
    const Craft crafts[] = {
        {"rangeMovedOutOfTheScan",
         [&](QByteArray &f) {
             for (qint64 r : rects) {
                 qToLittleEndian<qint32>(2 * kRows, f.data() + r + kPrefixSize + 12);
                 qToLittleEndian<qint32>(2 * kRows + kCells - 1, f.data() + r + kPrefixSize + 16);
                 resealHead(f, r);
             }
         }},
        {"rangeOverlapsTheFirstBlock",
         [&](QByteArray &f) {
             for (qint64 r : rects) {
                 qToLittleEndian<qint32>(0, f.data() + r + kPrefixSize + 12);
                 qToLittleEndian<qint32>(kCells - 1, f.data() + r + kPrefixSize + 16);
                 resealHead(f, r);
             }
         }},
        {"rangeOfOneLayerShrunk",
         [&](QByteArray &f) {
             qToLittleEndian<qint32>(kCells + 3, f.data() + x + 16);
             resealHead(f, rects[0]);
         }},
        {"layerTypeChanged",
         [&](QByteArray &f) {
             qToLittleEndian<quint32>(LT_REFLF, f.data() + x + 28);
             resealHead(f, rects[0]);
         }},
        {"compressionChanged",
         [&](QByteArray &f) {
             qToLittleEndian<quint32>(CM_PNGQ, f.data() + x + 32);
             resealHead(f, rects[0]);
         }},
        {"quantisationDoubled",
         [&](QByteArray &f) {
             putDouble(f, x + 44, 2 * getDouble(f, x + 44));
             resealHead(f, rects[0]);
         }},
        {"minimumShifted",
         [&](QByteArray &f) {
             putDouble(f, x + 52, getDouble(f, x + 52) + 100.0);
             resealHead(f, rects[0]);
         }},
        {"morePlanesClaimed",
         [&](QByteArray &f) {
             qToLittleEndian<quint32>(qFromLittleEndian<quint32>(f.constData() + x + 40) + 1,
                                      f.data() + x + 40);
             resealHead(f, rects[0]);
         }},
        {"blockStoredTwice", [&](QByteArray &f) { f.append(f.mid(int(rects[0]))); }},
        {"payloadWithoutItsLayer",
         [&](QByteArray &f) {
             const qint64 data = rects[0] + kPrefixSize + Chunk::headLengthOf(CT_RECTLIN);
             f.append(f.mid(int(data), int(rects[1] - data)));
         }},
        {"infoChunkAlone", [](QByteArray &f) { f = f.left(31); }},
    };
    for (const Craft &c : crafts) {
        QByteArray damaged = bytes;
        c.apply(damaged);
        QString why;
        EXPECT_FALSE(check(damaged, &why)) << c.name;
        EXPECT_FALSE(why.isEmpty()) << c.name;
    }
}

TEST_F(VYXReaderCheck, BlockBeyondTheBudgetIsRefusedNotAllocated)
{
    // A 53 KB file of frames of zeros whose heads claim 2048 x 2048 cells in
    // 8 planes per coordinate: about 200 MB to decode.
    constexpr int kSide = 2048;
    const QString bomb = dir.file("bomb.vyx");
    {
        std::vector<uchar> zeros, ones;
        ASSERT_TRUE(ZSTDImage::compress(cv::Mat::zeros(kSide, kSide, CV_8U), zeros, 3));
        ASSERT_TRUE(ZSTDImage::compress(cv::Mat::ones(kSide, kSide, CV_8U), ones, 3));
        QFile f(bomb);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        ChunkInfo info(0);
        ASSERT_TRUE(info.write(f));
        for (quint32 type : {LT_X, LT_Y, LT_Z, LT_VALID}) {
            ChunkRectlinLayer rect(0);
            rect.EndRow = rect.EndCol = kSide - 1;
            rect.LayerType = type;
            const bool coordinate = type != LT_VALID;
            rect.Compress = coordinate ? CM_ZSTDQ : CM_ZSTD;
            rect.QuantiL = coordinate ? 8 : 1;
            rect.Quanti = 0.001;
            rect.MaxVal = 1e15;
            ASSERT_TRUE(rect.write(f));
            const std::vector<uchar> &payload = coordinate ? zeros : ones;
            for (quint32 i = 0; i < rect.QuantiL; ++i) {
                ChunkData data(0);
                data.setPayload(payload.data(), quint32(payload.size()));
                ASSERT_TRUE(data.write(f));
                ASSERT_EQ(
                    f.write(reinterpret_cast<const char *>(payload.data()), qint64(payload.size())),
                    qint64(payload.size()));
            }
        }
    }
    setDecodeBudget(qint64(64) << 20);
    PeakMemory peak;
    const qint64 before = peak.bytes();
    QString why;
    EXPECT_FALSE(VYXReader::checkFile(bomb, kSide, kSide, &why));
    EXPECT_TRUE(why.contains(QLatin1String("more than"))) << why.toStdString();
    VYXReader reader(bomb);
    ASSERT_TRUE(reader.isOpen());
    EXPECT_FALSE(reader.getVYXBlock(0, 0));
    EXPECT_LT(peak.bytes() - before, qint64(48) << 20);
}

TEST(VYXBlockKey, DistinctAndOrderedByRowThenColumnAlsoForNegativeRows)
{
    // In row, then column order.
    const QPair<qint32, qint32> starts[] = {
        {std::numeric_limits<qint32>::min(), 0},
        {-512, 0},
        {-512, 7},
        {-1, 0},
        {-1, std::numeric_limits<qint32>::max()},
        {0, 0},
        {0, 512},
        {1, 0},
        {std::numeric_limits<qint32>::max(), std::numeric_limits<qint32>::max()}};
    for (size_t i = 1; i < sizeof starts / sizeof starts[0]; ++i)
        EXPECT_LT(blockKey(starts[i - 1].first, starts[i - 1].second),
                  blockKey(starts[i].first, starts[i].second))
            << starts[i].first << " " << starts[i].second;
    EXPECT_EQ(blockKey(-1, 5), -(qint64(1) << 32) + 5);
}
