/*
 * Writes small scans with VYXWriter into temporary folders and checks the bytes, return values and
 * folder contents that result. One test holds a two-cell file against a table of bytes, while
 * several later ones write the same blocks in two ways and compare the files. The order of calls
 * is the setters, createNewVYXFile, writeScanLineBlock for the blocks and then close, which puts
 * the file under its name. Failures are provoked by a file size limit that lasts as long as its
 * scope. The distance and single point filters are also called directly on blocks, without a file.
 */
#include "VYXwriter.h"
#include "ScanFixture.h"
#include "VYXreader.h"
#include "foundation/numerichelp.h"

#include "TestSupport.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QtEndian>

#include <zstd.h>

#include <cmath>
#include <cstring>

using namespace vyx;

namespace {

// Blanks in the text only group the digits for the eye and are dropped before decoding, so "01
// 00fa" becomes the three bytes 01, 00 and fa.
QByteArray hex(const char *text)
{
    return QByteArray::fromHex(QByteArray(text).replace(' ', ""));
}

// The small block of the golden file: one row, two cells.
std::shared_ptr<ScanLineBlock> goldenBlock()
{
    auto b = std::make_shared<ScanLineBlock>();
    // Both ends of a range are inclusive: columns 0 to 1 are two cells, which is the width of the
    // layers below. A range that does not match its layers makes the write return -1.
    b->rowStart = b->rowEnd = 0;
    b->colStart = 0;
    b->colEnd = 1;
    b->X = (cv::Mat_<double>(1, 2) << 1.0, 1.25);
    b->Y = (cv::Mat_<double>(1, 2) << 2.0, 2.0);
    b->Z = (cv::Mat_<double>(1, 2) << 0.0, 0.0);
    // No valid layer is set here, so the last two chunks of the expected table can only come from
    // the writer's own mask.
    b->reflectance = (cv::Mat_<uchar>(1, 2) << 10, 20);
    return b;
}

} // namespace

// Every byte the format decides: prefixes, heads, checksums, image headers and
// the filtered rows inside each zstd frame (the frame bytes themselves belong
// to the zstd library).
TEST(VYXWriterGolden, SmallFileBytes)
{
    TempFolder dir;
    const QString path = dir.file("golden.vyx");
    VYXWriter writer(2.0f, 9);
    ASSERT_TRUE(writer.createNewVYXFile(path, true));
    ASSERT_GT(writer.writeScanLineBlock(goldenBlock()), 0);
    ASSERT_TRUE(writer.close());
    const QByteArray file = readAll(path);

    struct Expected
    {
        // Hex digits of the chunk up to its payload. A dot matches any digit and stands where the
        // value depends on the length or checksum of the zstd frame, or where the loop below
        // recomputes the checksum anyway.
        const char *chunk;    // prefix and head
        const char *image;    // zstd image header, for DATA chunks
        const char *filtered; // decompressed frame: filter byte and row bytes
    };
    // A chunk starts with 12 bytes: a four-byte tag, the length of the head and the checksum of
    // the head. The first entry has length 13 hex, which is 19, so it takes 12 + 19 = 31 bytes.
    // Lengths 44 and 14 hex are the 68-byte layer heads and the 20-byte image heads. The second
    // number in those heads counts up in file order, from 1 to 0b hex, and a layer's images follow
    // directly after it.
    const Expected expected[] = {
        {"56595820 13000000 631777f0 01000000 00000000 00000000 cdcccc3d 010100", nullptr, nullptr},
        // X: 1.0 .. 1.25 at 1 mm is 250 steps: two planes, codes 0 and 250
        {"56595820 44000000 653413d2 04000000 01000000 00000000 00000000 00000000 00000000"
         " 01000000 01000000 04000000 40000000 02000000 fca9f1d24d62503f 000000000000f03f"
         " 000000000000f43f",
         nullptr, nullptr},
        {"56595820 14000000 ........ 03000000 02000000 00000000 ........ ........",
         "4454535a 02000000 01000000 0100 0100", "01 00fa"},
        {"56595820 14000000 ........ 03000000 03000000 00000000 ........ ........",
         "4454535a 02000000 01000000 0100 0100", "00 0000"},
        // Y: constant 2.0, one plane of zeros
        {"56595820 44000000 ........ 04000000 04000000 00000000 00000000 00000000 00000000"
         " 01000000 02000000 04000000 40000000 01000000 fca9f1d24d62503f 0000000000000040"
         " 0000000000000040",
         nullptr, nullptr},
        {"56595820 14000000 ........ 03000000 05000000 00000000 ........ ........",
         "4454535a 02000000 01000000 0100 0100", "00 0000"},
        // Z: constant 0.0
        {"56595820 44000000 ........ 04000000 06000000 00000000 00000000 00000000 00000000"
         " 01000000 03000000 04000000 40000000 01000000 fca9f1d24d62503f 0000000000000000"
         " 0000000000000000",
         nullptr, nullptr},
        {"56595820 14000000 ........ 03000000 07000000 00000000 ........ ........",
         "4454535a 02000000 01000000 0100 0100", "00 0000"},
        // REFL: one image, range 0..255 at step 1
        {"56595820 44000000 ........ 04000000 08000000 00000000 00000000 00000000 00000000"
         " 01000000 05000000 03000000 08000000 01000000 000000000000f03f 0000000000000000"
         " 0000000000e06f40",
         nullptr, nullptr},
        {"56595820 14000000 ........ 03000000 09000000 00000000 ........ ........",
         "4454535a 02000000 01000000 0100 0100", "01 0a0a"},
        // VALID: made by the writer, both cells are points
        {"56595820 44000000 ........ 04000000 0a000000 00000000 00000000 00000000 00000000"
         " 01000000 08000000 03000000 08000000 01000000 000000000000f03f 0000000000000000"
         " 0000000000e06f40",
         nullptr, nullptr},
        {"56595820 14000000 ........ 03000000 0b000000 00000000 ........ ........",
         "4454535a 02000000 01000000 0100 0100", "01 0100"},
    };

    int pos = 0;
    for (const Expected &e : expected) {
        // Without the blanks two characters stand for one byte, dots included, so half the
        // pattern's length is the number of file bytes it covers.
        const QByteArray pattern = QByteArray(e.chunk).replace(' ', "");
        const int len = pattern.size() / 2;
        ASSERT_LE(pos + len, file.size());
        const QByteArray got = file.mid(pos, len).toHex();
        for (int i = 0; i < pattern.size(); ++i) {
            if (pattern[i] != '.') {
                ASSERT_EQ(got[i], pattern[i]) << "chunk at " << pos << ": " << got.constData();
            }
        }
        // Every head checks out whatever its fields.
        const QByteArray head = file.mid(pos + 12, len - 12);
        // The checksum sits at offset 8, after the tag and the head length, and covers the head
        // alone, which starts at offset 12. This also tests the heads whose checksum is dotted out
        // in the table.
        const quint32 stored = qFromLittleEndian<quint32>(file.constData() + pos + 8);
        EXPECT_EQ(stored, crc32Step(0, head.constData(), size_t(head.size())));
        pos += len;
        if (!e.image)
            continue;
        // pos already stands behind the head here, so the last two head fields, payload length and
        // payload checksum, are the eight bytes just before it. Moving the `pos += len` step would
        // make these reads hit other fields.
        const quint32 dataLen = qFromLittleEndian<quint32>(file.constData() + pos - 8);
        const quint32 dataCS = qFromLittleEndian<quint32>(file.constData() + pos - 4);
        const QByteArray payload = file.mid(pos, int(dataLen));
        EXPECT_EQ(dataCS, crc32Step(0, payload.constData(), size_t(payload.size())));
        EXPECT_EQ(payload.left(16).toHex(), hex(e.image).toHex());
        // The frame behind the 16-byte image header unpacks to a filter byte and two row bytes, so
        // 64 bytes leave plenty of room; zstd reports an error if the output does not fit. Filter
        // 1 stores each byte as the difference from its left neighbour: reflectances 10 and 20
        // become 01 0a 0a, and the mask 1, 1 becomes 01 01 00.
        QByteArray rows(64, '\0');
        const size_t n = ZSTD_decompress(rows.data(), size_t(rows.size()), payload.constData() + 16,
                                         size_t(payload.size() - 16));
        ASSERT_FALSE(ZSTD_isError(n));
        EXPECT_EQ(rows.left(int(n)).toHex(), hex(e.filtered).toHex()) << "payload at " << pos;
        pos += int(dataLen);
    }
    // The chunks of the table must use up the file exactly, so an extra chunk or stray bytes after
    // the last one fail here.
    EXPECT_EQ(pos, file.size());
}

// Follows one writer through its states: closing before a file is open returns false, the target
// path stays free while the file is being written, and close puts it there and clears the file
// name. The 31 bytes are the info chunk alone, a 12-byte prefix and a 19-byte head.
TEST(VYXWriter, NewFileHoldsOnlyItsInfoChunkAndAppearsAtClose)
{
    TempFolder dir;
    const QString path = dir.file("scan.vyx");
    VYXWriter writer(2.0f, 9);
    EXPECT_FALSE(writer.isOpen());
    EXPECT_FALSE(writer.close());
    ASSERT_TRUE(writer.createNewVYXFile(path, false));
    EXPECT_EQ(writer.getFileName(), path);
    // -1 is the answer as long as no point has been measured, so a caller can tell it from a real
    // distance.
    EXPECT_EQ(writer.getMinDistance(), -1.0);
    EXPECT_FALSE(QFile::exists(path)); // a reader never maps a half-written scan
    ASSERT_TRUE(writer.close());
    EXPECT_EQ(readAll(path).size(), 31);
    EXPECT_TRUE(writer.getFileName().isEmpty());
}

// The version is compared exactly: 2.0 gives the zstd codecs, while 2.0001 and 1.0 both give PNG.
// Coordinate layers and the other layers have separate codec values, so each case names two.
TEST(VYXWriter, CompressionVersionChoosesTheCodec)
{
    const struct
    {
        float version;
        quint32 coordinates;
        quint32 images;
    } cases[] = {{2.0f, CM_ZSTDQ, CM_ZSTD}, {2.0001f, CM_PNGQ, CM_PNG}, {1.0f, CM_PNGQ, CM_PNG}};
    for (const auto &c : cases) {
        TempFolder dir;
        const QString path = dir.file("scan.vyx");
        ASSERT_FALSE(vyxtest::writeScan(path, 1, 1, 8, c.version).empty());
        VYXReader reader(path);
        QList<std::shared_ptr<Chunk>> found;
        ASSERT_TRUE(reader.searchChunks(CT_RECTLIN, 0, 0, found));
        for (const auto &chunk : found) {
            // The cast is unchecked and relies on searchChunks having been asked for CT_RECTLIN.
            // Layer types up to LT_Z are the coordinates; in the golden file X, Y and Z are 1, 2
            // and 3, and reflectance is 5.
            auto rect = std::static_pointer_cast<ChunkRectlinLayer>(chunk);
            EXPECT_EQ(rect->Compress, rect->LayerType <= LT_Z ? c.coordinates : c.images)
                << c.version;
        }
        // Reading one known cell back shows that the chosen codec also decodes, not just that its
        // number was stored.
        auto block = reader.getVYXBlock(3, 3);
        ASSERT_TRUE(block);
        EXPECT_EQ(block->color(3, 3), cv::Vec3b(3, 3, 6));
    }
}

TEST(VYXWriter, RefusesABlockWhoseLayersDoNotMatchItsRange)
{
    TempFolder dir;
    VYXWriter writer(2.0f, 9);
    ASSERT_TRUE(writer.createNewVYXFile(dir.file("scan.vyx"), false));
    auto block = vyxtest::makeBlock(0, 0, 4, 4);
    // The layers keep their 4 rows while the range now claims rows 0 to 9, which is 10.
    block->rowEnd = 9;
    EXPECT_EQ(writer.writeScanLineBlock(block), -1);
    auto partial = vyxtest::makeBlock(0, 0, 4, 4);
    partial->Z.release(); // coordinates come as a triple or not at all
    EXPECT_EQ(writer.writeScanLineBlock(partial), -1);
    // A refused block leaves the writer usable: a good block after two refusals is still written,
    // and close still succeeds.
    EXPECT_GT(writer.writeScanLineBlock(vyxtest::makeBlock(0, 0, 4, 4)), 0);
    EXPECT_TRUE(writer.close());
}

TEST(VYXWriter, FailedWriteIsReportedAndLeavesTheOldFile)
{
    TempFolder dir;
    const QString path = dir.file("scan.vyx");
    ASSERT_TRUE(writeAll(path, "the previous scan"));
    VYXWriter writer(2.0f, 9);
    ASSERT_TRUE(writer.createNewVYXFile(path, false));
    {
        // The limit holds only inside this scope. close runs after it has been lifted and must
        // still return false, so the writer has to remember the failed write instead of finishing
        // the file with the data that got through.
        vyxtest::FileSizeLimit limit(4096); // the disk is full after 4 KiB
        qint64 result = 0;
        // The loop stops at the first negative result. Twenty blocks are the upper bound; if the
        // limit were never hit, the check for -1 below would fail.
        for (int i = 0; i < 20 && result >= 0; ++i)
            result = writer.writeScanLineBlock(vyxtest::makeBlock(i * 32, 0, 32, 32));
        EXPECT_EQ(result, -1);
    }
    EXPECT_FALSE(writer.close());
    EXPECT_EQ(readAll(path), QByteArray("the previous scan"));
    EXPECT_EQ(QDir(dir.path()).entryList(QDir::Files).size(), 1); // no temporary left behind
}

// ---------------------------------------------------------------- filters

struct DistanceCase
{
    const char *name;
    bool withMask;
    // Distances, squared by the test because the filter works on squared ranges. 0 means no limit
    // on that side.
    double minLimit, maxLimit;
    int expectedValid;  // of the five cells below
    double expectedMin; // measured over the cells that stay valid
};

class DistanceFilter : public ::testing::TestWithParam<DistanceCase>
{
};

// The five points lie on the axes, so their ranges can be read off directly. With limits 2 and 3
// the filter gets 4 and 9 and keeps the cells with squared ranges 4 and 9, which gives two valid
// cells and a least distance of sqrt(4) = 2.
TEST_P(DistanceFilter, KeepsCellsInsideTheLimits)
{
    const DistanceCase c = GetParam();
    // Ranges 0 (empty cell), 1, 2, 3, 4.
    auto b = std::make_shared<ScanLineBlock>();
    b->X = (cv::Mat_<double>(1, 5) << 0, 1, 0, 0, 4);
    b->Y = (cv::Mat_<double>(1, 5) << 0, 0, 2, 0, 0);
    b->Z = (cv::Mat_<double>(1, 5) << 0, 0, 0, 3, 0);
    if (c.withMask)
        b->valid = (cv::Mat_<uchar>(1, 5) << 1, 1, 1, 1, 1);
    // The filter widens the range it is handed, so the start values are inverted: the first
    // measured cell replaces both. This also lets a caller carry one range through several blocks.
    double seenMin = kInvalidMarker, seenMax = -kInvalidMarker;
    VYXWriter::distanceFilter(b, c.minLimit * c.minLimit, c.maxLimit * c.maxLimit, seenMin,
                              seenMax);
    ASSERT_FALSE(b->valid.empty());
    EXPECT_EQ(cv::countNonZero(b->valid), c.expectedValid);
    EXPECT_DOUBLE_EQ(std::sqrt(seenMin), c.expectedMin);
    // A cell that is filtered out must lose its coordinates as well as its mask. Each of these
    // cells has one positive coordinate and two zeros, so a sum of 0 proves that the point was
    // cleared. Cell 0 is skipped because it is zero from the start.
    for (int i = 1; i < 5; ++i) {
        if (!b->valid(0, i)) {
            EXPECT_EQ(b->X(0, i) + b->Y(0, i) + b->Z(0, i), 0.0);
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Limits, DistanceFilter,
                         ::testing::Values(
                             // Empty cells are not points and do not make the minimum distance 0.
                             DistanceCase{"noLimitsNoMask", false, 0, 0, 4, 1.0},
                             // A source's own mask may keep a point at the origin.
                             DistanceCase{"noLimitsWithMask", true, 0, 0, 5, 0.0},
                             // Exactly at either limit stays valid.
                             DistanceCase{"limitsAtTwoAndThree", false, 2, 3, 2, 2.0},
                             DistanceCase{"maxOnly", true, 0, 2.5, 3, 0.0}),
                         [](const auto &info) { return std::string(info.param.name); });

TEST(VYXWriter, MeasuredDistancesCoverOnlyWrittenPoints)
{
    TempFolder dir;
    VYXWriter writer(2.0f, 9);
    ASSERT_TRUE(writer.createNewVYXFile(dir.file("scan.vyx"), false));
    auto b = vyxtest::makeBlock(0, 0, 16, 16); // holds empty cells at (0, 0, 0)
    // Without the mask the writer has to tell empty cells by their zero coordinates. If it counted
    // them as points, the least distance would be 0 and the check against 1.0 would fail.
    b->valid.release();
    ASSERT_GT(writer.writeScanLineBlock(b), 0);
    EXPECT_GT(writer.getMinDistance(), 1.0);
    EXPECT_LT(writer.getMaxDistance(), 8.01);
    EXPECT_TRUE(writer.close());
}

// All sixteen cells hold the same coordinates, so the distance of 0.5 never separates two of them
// and the mask alone decides. The cells (0, 1) and (1, 1) touch only vertically and both go, while
// (2, 3) and (3, 2) touch at a corner and both stay.
TEST(VYXWriter, SinglePointFilterNeedsADiagonalNeighbour)
{
    auto b = std::make_shared<ScanLineBlock>();
    b->rowStart = 0;
    b->rowEnd = 3;
    b->colStart = 0;
    b->colEnd = 3;
    b->X = cv::Mat_<double>(4, 4, 5.0);
    b->Y = cv::Mat_<double>(4, 4, 0.0);
    b->Z = cv::Mat_<double>(4, 4, 0.0);
    b->valid = (cv::Mat_<uchar>(4, 4) << 0, 1, 0, 0, //
                0, 1, 0, 0,                          // supported only from above: removed
                0, 0, 0, 1,                          //
                0, 0, 1, 0);                         // diagonal pair: both kept
    VYXWriter::singlePointFilter(b, 0.5);
    EXPECT_EQ(b->valid(0, 1), 0);
    EXPECT_EQ(b->valid(1, 1), 0);
    EXPECT_EQ(b->valid(2, 3), 1);
    EXPECT_EQ(b->valid(3, 2), 1);

    // Too few rows: nothing changes.
    auto flat = std::make_shared<ScanLineBlock>();
    // A single row has no diagonal cells at all, so applying the rule would remove every point in
    // it. The count of 4 shows that such a block is left as it is.
    flat->rowStart = flat->rowEnd = 0;
    flat->colStart = 0;
    flat->colEnd = 3;
    flat->X = cv::Mat_<double>(1, 4, 1.0);
    flat->valid = cv::Mat_<uchar>(1, 4, uchar(1));
    VYXWriter::singlePointFilter(flat, 0.5);
    EXPECT_EQ(cv::countNonZero(flat->valid), 4);
}

namespace {

// Layers of several blocks are encoded at once; the chunks must still reach
// the file in call order, and a failed write must still lose nothing.
struct PipelineCase
{
    const char *name;
    int depth;
    int threads;
};

class WriterPipeline : public ::testing::TestWithParam<PipelineCase>
{
protected:
    // Writes twelve blocks with the given settings and returns the scan and its side index joined
    // by a bar, so one comparison covers both files. It uses EXPECT because gtest's ASSERT macros
    // cannot be used in a function that returns a value.
    QByteArray writeBlocks(const QString &path, int depth, int threads)
    {
        VYXWriter writer(2.0f, 9);
        writer.setWriteIndex(true);
        writer.setPipelineDepth(depth);
        writer.setThreadCount(threads);
        EXPECT_TRUE(writer.createNewVYXFile(path, false));
        // A result of 0 counts as success here; only a negative value reports a failure.
        for (int i = 0; i < 12; ++i)
            EXPECT_GE(writer.writeScanLineBlock(vyxtest::makeBlock(i * 32, 0, 32, 32)), 0);
        EXPECT_TRUE(writer.close());
        const QString index =
            QFileInfo(path).absolutePath() + "/" + QFileInfo(path).completeBaseName() + ".vyxi";
        return readAll(path) + "|" + readAll(index);
    }
    TempFolder dir;
};

// Depth 1 with one thread is the reference. Both files go into the same folder under different
// base names, so neither run overwrites the scan or the side index of the other.
TEST_P(WriterPipeline, FileDoesNotDependOnTheDepth)
{
    const QByteArray alone = writeBlocks(dir.file("alone.vyx"), 1, 1);
    EXPECT_EQ(writeBlocks(dir.file("piped.vyx"), GetParam().depth, GetParam().threads), alone);
}

TEST_P(WriterPipeline, FailedWriteLeavesTheOldFile)
{
    const QString path = dir.file("scan.vyx");
    ASSERT_TRUE(writeAll(path, "the previous scan"));
    VYXWriter writer(2.0f, 9);
    writer.setPipelineDepth(GetParam().depth);
    writer.setThreadCount(GetParam().threads);
    ASSERT_TRUE(writer.createNewVYXFile(path, false));
    {
        vyxtest::FileSizeLimit limit(4096); // the disk is full after 4 KiB
        qint64 result = 0;
        for (int i = 0; i < 20 && result >= 0; ++i)
            result = writer.writeScanLineBlock(vyxtest::makeBlock(i * 32, 0, 32, 32));
        // close is called while the limit still holds. With a depth of 40 and at most 20 blocks,
        // the writes may not reach the disk before close, so lifting the limit earlier could let
        // the file succeed. For the same reason the loop's last result is not checked, only that
        // of close.
        EXPECT_FALSE(writer.close());
    }
    EXPECT_EQ(readAll(path), QByteArray("the previous scan"));
    EXPECT_EQ(QDir(dir.path()).entryList(QDir::Files).size(), 1);
}

INSTANTIATE_TEST_SUITE_P(Depths, WriterPipeline,
                         ::testing::Values(PipelineCase{"twoBlocksTwoThreads", 2, 2},
                                           PipelineCase{"fiveBlocksSevenThreads", 5, 7},
                                           PipelineCase{"deeperThanTheFile", 40, 3}),
                         [](const auto &info) { return std::string(info.param.name); });

} // namespace

namespace {

// Buffered writes and a sync left to the caller change how the bytes reach
// the disk, never which bytes, nor what a failure leaves behind.
struct FileModeCase
{
    const char *name;
    bool buffered;
    bool sync;
};

class WriterFileModes : public ::testing::TestWithParam<FileModeCase>
{
protected:
    TempFolder dir;
};

TEST_P(WriterFileModes, SameBytesAndOnlyTheTargetStays)
{
    // Uses the PNG version and also writes the side index, so buffering and syncing are compared
    // for both files.
    auto write = [](const QString &path, bool buffered, bool sync) {
        VYXWriter writer(1.0f, 9);
        writer.setWriteIndex(true);
        writer.setSyncOnClose(sync);
        EXPECT_TRUE(writer.createNewVYXFile(path, buffered));
        for (int i = 0; i < 4; ++i)
            EXPECT_GE(writer.writeScanLineBlock(vyxtest::makeBlock(i * 32, 0, 32, 32)), 0);
        EXPECT_TRUE(writer.close());
    };
    // Two folders let both runs use the base name "scan", so the files differ in nothing but the
    // mode. The folder of the tested mode already holds an older scan, which must be replaced
    // without leaving a temporary file beside it.
    QDir().mkpath(dir.file("reference"));
    QDir().mkpath(dir.file("mode"));
    write(dir.file("reference/scan.vyx"), false, true);
    const QString path = dir.file("mode/scan.vyx");
    ASSERT_TRUE(writeAll(path, "an older scan"));
    write(path, GetParam().buffered, GetParam().sync);
    EXPECT_EQ(readAll(path), readAll(dir.file("reference/scan.vyx")));
    EXPECT_EQ(readAll(dir.file("mode/scan.vyxi")), readAll(dir.file("reference/scan.vyxi")));
    EXPECT_EQ(QDir(dir.file("mode")).entryList(QDir::Files),
              QStringList({"scan.vyx", "scan.vyxi"}));
}

TEST_P(WriterFileModes, FailedWriteLeavesTheOldFileAlone)
{
    const QString path = dir.file("scan.vyx");
    ASSERT_TRUE(writeAll(path, "the previous scan"));
    VYXWriter writer(2.0f, 9);
    writer.setSyncOnClose(GetParam().sync);
    // No side index is requested here, so after the failure the old scan must be the only file in
    // the folder.
    ASSERT_TRUE(writer.createNewVYXFile(path, GetParam().buffered));
    {
        vyxtest::FileSizeLimit limit(4096); // the disk is full after 4 KiB
        qint64 result = 0;
        for (int i = 0; i < 20 && result >= 0; ++i)
            result = writer.writeScanLineBlock(vyxtest::makeBlock(i * 32, 0, 32, 32));
        EXPECT_FALSE(writer.close());
    }
    EXPECT_EQ(readAll(path), QByteArray("the previous scan"));
    EXPECT_EQ(QDir(dir.path()).entryList(QDir::Files), QStringList({"scan.vyx"}));
}

INSTANTIATE_TEST_SUITE_P(Modes, WriterFileModes,
                         ::testing::Values(FileModeCase{"unbufferedSynced", false, true},
                                           FileModeCase{"bufferedSynced", true, true},
                                           FileModeCase{"bufferedUnsynced", true, false},
                                           FileModeCase{"unbufferedUnsynced", false, false}),
                         vyxtest::CaseName());

} // namespace

namespace {

// Rows whose points come first and empty cells after them, as an unordered
// cloud's: a block that says where its points end must give the file, the
// filter's count and the measured ranges of a block that does not.
struct FilledCase
{
    const char *name;
    int rows, cols;
    qint64 points;   // cells holding points, in row order
    bool withMask;   // the valid layer comes with the block
    double minLimit; // least distance kept, 0 for none
    double offset;   // where the coordinates start: all negative, all positive or both
    float version;   // 1: PNG layers, 2: zstd
};

class FilledCells : public ::testing::TestWithParam<FilledCase>
{
protected:
    // Builds the same cells in both variants; `known` only decides whether filledCells is set. Any
    // difference in the results therefore comes from the writer's shortcut for filled cells and
    // not from the data.
    static std::shared_ptr<ScanLineBlock> block(const FilledCase &c, bool known)
    {
        auto b = std::make_shared<ScanLineBlock>();
        b->rowStart = 0;
        b->rowEnd = c.rows - 1;
        b->colStart = 0;
        b->colEnd = c.cols - 1;
        b->rows = c.rows;
        b->cols = c.cols;
        b->X = cv::Mat_<double>::zeros(c.rows, c.cols);
        b->Y = cv::Mat_<double>::zeros(c.rows, c.cols);
        b->Z = cv::Mat_<double>::zeros(c.rows, c.cols);
        b->reflectance = cv::Mat_<uchar>::zeros(c.rows, c.cols);
        b->color = cv::Mat_<cv::Vec3b>::zeros(c.rows, c.cols);
        if (c.withMask)
            b->valid = cv::Mat_<uchar>::zeros(c.rows, c.cols);
        // A single index into a cv::Mat_ counts the cells row by row. With 1024 columns, 2500
        // points fill two rows of 1024 and the first 452 cells of the third; the cells after them
        // stay zero.
        for (qint64 i = 0; i < c.points; ++i) {
            const double d = double(i);
            // The second point lies near the origin, inside any least distance.
            b->X(int(i)) = i == 1 ? 0.01 : c.offset + 0.37 * d;
            b->Y(int(i)) = i == 1 ? 0.0 : c.offset - 0.011 * d;
            b->Z(int(i)) = i == 1 ? 0.0 : c.offset + 0.25 * double(i % 7);
            b->reflectance(int(i)) = uchar(i * 13);
            b->color(int(i)) = cv::Vec3b(uchar(i), uchar(i * 7), uchar(255 - i));
            if (c.withMask)
                b->valid(int(i)) = 1;
        }
        if (known)
            b->filledCells = c.points;
        return b;
    }

    QByteArray written(const FilledCase &c, bool known, double &lo, double &hi)
    {
        const QString path = dir.file(known ? "known.vyx" : "cellByCell.vyx");
        VYXWriter writer(c.version, 9);
        // The upper limit of 0 means none, so only the point at 0.01 can fall to a least distance
        // of 0.5.
        writer.setDistanceLimits(c.minLimit, 0.0);
        EXPECT_TRUE(writer.createNewVYXFile(path, false));
        // More than 0 is expected even for a block without points: its layers are still written.
        EXPECT_GT(writer.writeScanLineBlock(block(c, known)), 0);
        lo = writer.getMinDistance();
        hi = writer.getMaxDistance();
        EXPECT_TRUE(writer.close());
        return readAll(path);
    }

    TempFolder dir;
};

TEST_P(FilledCells, FilterGivesTheCellByCellResult)
{
    const FilledCase c = GetParam();
    auto cellByCell = block(c, false), known = block(c, true);
    // Index 0 belongs to the plain block and index 1 to the one with filledCells. Each call gets
    // its own inverted start range, so the order in which the two calls are evaluated does not
    // matter.
    double lo[2] = {kInvalidMarker, kInvalidMarker}, hi[2] = {-kInvalidMarker, -kInvalidMarker};
    const double minSq = c.minLimit * c.minLimit;
    EXPECT_EQ(VYXWriter::distanceFilter(known, minSq, 0.0, lo[1], hi[1]),
              VYXWriter::distanceFilter(cellByCell, minSq, 0.0, lo[0], hi[0]));
    EXPECT_EQ(lo[1], lo[0]);
    EXPECT_EQ(hi[1], hi[0]);
    const cv::Mat *a[] = {&cellByCell->X, &cellByCell->Y, &cellByCell->Z, &cellByCell->valid};
    const cv::Mat *b[] = {&known->X, &known->Y, &known->Z, &known->valid};
    for (int i = 0; i < 4; ++i) {
        ASSERT_EQ(a[i]->size(), b[i]->size());
        // Comparing memory is stricter than comparing values: 0.0 and -0.0 would count as
        // different, and they would also give different bytes in a file. The size check before it
        // keeps memcmp inside both layers, which are continuous because they were allocated whole.
        EXPECT_EQ(std::memcmp(a[i]->data, b[i]->data, a[i]->total() * a[i]->elemSize()), 0)
            << "layer " << i;
    }
}

// Goes through the whole writer rather than the filter alone, so the encoding of the empty tail is
// compared too, along with the distances the writer reports.
TEST_P(FilledCells, FileIsTheCellByCellFile)
{
    const FilledCase c = GetParam();
    double lo[2], hi[2];
    const QByteArray cellByCell = written(c, false, lo[0], hi[0]);
    EXPECT_EQ(written(c, true, lo[1], hi[1]), cellByCell);
    EXPECT_EQ(lo[1], lo[0]);
    EXPECT_EQ(hi[1], hi[0]);
}

INSTANTIATE_TEST_SUITE_P(
    Rows, FilledCells,
    ::testing::Values(FilledCase{"rowPartlyFilledPng", 1, 4096, 300, false, 0.0, -2.0, 1.0f},
                      FilledCase{"rowPartlyFilledZstdMask", 1, 4096, 300, true, 0.5, 5.0, 2.0f},
                      FilledCase{"rowsEndingMidway", 3, 1024, 2500, true, 0.5, -50.0, 1.0f},
                      // Large enough to be filtered in bands of rows on several threads.
                      FilledCase{"cubeRowsInBands", 4, 32768, 40000, false, 0.5, 3.0, 1.0f},
                      FilledCase{"noPoints", 2, 512, 0, false, 0.5, 1.0, 1.0f},
                      FilledCase{"everyCellFilled", 2, 512, 1024, true, 0.0, 3.0, 2.0f}),
    [](const auto &info) { return std::string(info.param.name); });

} // namespace
