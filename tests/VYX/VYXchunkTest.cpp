/*
 * Fixes the byte layout of the chunk heads, the zstd image format, the layer codec and the helpers
 * of ScanLineBlock, working in memory throughout. Heads are compared with bytes spelled out in
 * hex, so a change that writer and reader share still shows up. For layers, encodeLayer fills a
 * ChunkRectlinLayer and a list of ChunkData from a matrix, and decodeLayer needs both to get the
 * matrix back. Damaged input is fed to the decoders to check how each of them reports it.
 */
#include "VYXchunk.h"
#include "VYXreader.h"
#include "foundation/numerichelp.h"

#include "TestSupport.h"

#include <gtest/gtest.h>

#include <QBuffer>

#include <zstd.h>

#include <stdexcept>

using namespace vyx;

namespace {

// The spaces only set the fields apart for the reader and are removed before the conversion.
QByteArray hex(const char *text)
{
    return QByteArray::fromHex(QByteArray(text).replace(' ', ""));
}

// Gives the chunk as it would stand in a file: a 12-byte prefix of magic, head size and head
// check, 4 bytes each, followed by the head. The tests skip the prefix with mid(12).
QByteArray written(Chunk &chunk)
{
    QBuffer buffer;
    buffer.open(QIODevice::WriteOnly);
    EXPECT_TRUE(chunk.write(buffer));
    return buffer.data();
}

} // namespace

TEST(ChunkLayout, InfoChunkIsTheDocumentedThirtyOneBytes)
{
    ChunkInfo info(0);
    const QByteArray bytes = written(info);
    const QByteArray head = hex("01000000 00000000 00000000 cdcccc3d 01 01 00");
    // The check covers the head alone, without the magic and the size in front of it.
    const quint32 crc = crc32Step(0, head.constData(), size_t(head.size()));
    // The size field counts the head without the prefix: 0x13 is 19, and 19 + 12 gives the 31
    // bytes.
    QByteArray expected = hex("56595820 13000000");
    expected.append(reinterpret_cast<const char *>(&crc), 4); // little-endian host
    expected.append(head);
    EXPECT_EQ(bytes.size(), 31);
    EXPECT_EQ(bytes.toHex(), expected.toHex());
}

TEST(ChunkLayout, HeadsHaveFixedWidthsAndLittleEndianFields)
{
    ChunkRectlinLayer rect(0);
    // Values that give themselves away when bytes are swapped or fields change places: 0x01020304
    // must appear as 04030201, and -2 as feffffff.
    rect.ChunkID = 0x01020304;
    rect.StartRow = -2;
    rect.EndRow = 0x10;
    rect.StartCol = 3;
    rect.EndCol = 0x7fffffff;
    rect.LayerType = LT_Z;
    rect.Compress = CM_ZSTDQ;
    rect.Bitdepth = 64;
    rect.QuantiL = 3;
    rect.Quanti = 0.001;
    rect.MinVal = -1.5;
    rect.MaxVal = 2.0;
    const QByteArray r = written(rect);
    // 12 bytes of prefix and 68 of head: eleven 4-byte fields and three doubles.
    ASSERT_EQ(r.size(), 80);
    EXPECT_EQ(r.mid(12).toHex(),
              hex("04000000 04030201 00000000 feffffff 10000000 03000000 ffffff7f"
                  " 03000000 04000000 40000000 03000000 fca9f1d24d62503f"
                  " 000000000000f8bf 0000000000000040")
                  .toHex());

    ChunkInfoIndexer index(0);
    // Needs more than 32 bits, so a field cut to 4 bytes would lose the 0x12.
    index.FileIndex = qint64(0x123456789a);
    const QByteArray i = written(index);
    ASSERT_EQ(i.size(), 32);
    EXPECT_EQ(i.mid(12).toHex(), hex("06000000 00000000 00000000 9a78563412000000").toHex());

    ChunkData empty(0);
    // A chunk without payload is still written, as a bare head of 20 bytes behind the prefix.
    empty.setPayload(nullptr, 0);
    const QByteArray d = written(empty);
    ASSERT_EQ(d.size(), 32);
    EXPECT_EQ(d.mid(12).toHex(), hex("03000000 00000000 00000000 00000000 00000000").toHex());
}

TEST(ChunkLayout, HeadCheckIsThePlainCrcOfTheWrittenHead)
{
    ChunkRectlinLayer rect(0);
    rect.StartRow = 5;
    rect.MaxVal = 12.5;
    const QByteArray bytes = written(rect);
    const quint32 crc = crc32Step(0, bytes.constData() + 12, size_t(bytes.size() - 12));
    // write() also leaves the check in the chunk, and computeHeadCRC gets the same value from the
    // fields alone, so a reader can compare without keeping the raw bytes.
    EXPECT_EQ(rect.HeadCheck, crc);
    EXPECT_EQ(rect.computeHeadCRC(), crc);
}

TEST(ChunkLayout, ReadBackGivesTheSameFields)
{
    ChunkRectlinLayer rect(0);
    rect.StartRow = 7;
    rect.EndRow = 9;
    rect.StartCol = -1;
    rect.EndCol = 4;
    rect.LayerType = LT_COLOR;
    rect.Quanti = 1.0;
    rect.MaxVal = 255.0;
    const QByteArray bytes = written(rect);
    const uchar *cursor = reinterpret_cast<const uchar *>(bytes.constData());
    quint32 size = 0, check = 0;
    ASSERT_TRUE(Chunk::readPrefix(cursor, size, check));
    ChunkRectlinLayer back(0);
    EXPECT_EQ(back.readHead(cursor), 68);
    EXPECT_EQ(size, 68u);
    EXPECT_EQ(check, rect.HeadCheck);
    // Comparing the serialised heads covers the fields together, including those not set above.
    EXPECT_EQ(back.headBytes(), rect.headBytes());
}

TEST(ChunkLayout, MagicIsComparedByteByByte)
{
    const char *cases[] = {"VYX ", "VYX_", "vyx ", "VYX\0", " XYV"};
    const bool ok[] = {true, false, false, false, false};
    for (int i = 0; i < 5; ++i) {
        // The explicit length keeps the zero byte of "VYX\0", which would otherwise end the string
        // after three characters.
        QByteArray bytes(cases[i], 4);
        // Size and check are zero in each case, so the magic alone decides the result.
        bytes.append(QByteArray(8, '\0'));
        const uchar *cursor = reinterpret_cast<const uchar *>(bytes.constData());
        quint32 size = 0, check = 0;
        EXPECT_EQ(Chunk::readPrefix(cursor, size, check), ok[i]) << i;
    }
}

TEST(ChunkLayout, TypeNamesCoverTheTablesAndTheirOutside)
{
    // Tests the names on both sides of the table ends: layer type 8 is the last known one and 9 is
    // outside, for compression it is 4 and 5. A negative number must not index the table either.
    EXPECT_EQ(chunkTypeName(4), "RECTLIN");
    EXPECT_EQ(chunkTypeName(7), "UNKNOWN_CTYPE");
    EXPECT_EQ(chunkTypeName(-1), "UNKNOWN_CTYPE");
    EXPECT_EQ(layerTypeName(8), "VALID");
    EXPECT_EQ(layerTypeName(9), "UNKNOWN_DTYPE");
    EXPECT_EQ(compressionTypeName(4), "ZSTDQ");
    EXPECT_EQ(compressionTypeName(5), "UNKNOWN_CMTYPE");
}

// ---------------------------------------------------------------- zstd images

struct ImageCase
{
    // One matrix to send through the codec; type is an OpenCV type such as CV_8UC3, which sets
    // both the channels and the element width.
    const char *name;
    int type;
    int rows;
    int cols;
};

class ZstdImageRoundTrip : public ::testing::TestWithParam<ImageCase>
{
};

// Random content with one repeated row, compressed and read back. Nothing may be lost, for doubles
// neither, since the codec works on their bytes.
TEST_P(ZstdImageRoundTrip, DecodesToTheSameBytes)
{
    const ImageCase c = GetParam();
    cv::Mat image(c.rows, c.cols, c.type);
    cv::randu(image, cv::Scalar::all(0), cv::Scalar::all(255));
    if (c.rows > 2) // smooth rows favour the up and paeth filters
        image.row(1).copyTo(image.row(2));
    std::vector<uchar> out;
    ASSERT_TRUE(ZSTDImage::compress(image, out, 9));
    const cv::Mat back = ZSTDImage::decompress(out.data(), qint64(out.size()));
    // Type and size are asserted first because cv::norm throws on matrices that do not match.
    ASSERT_EQ(back.type(), image.type());
    ASSERT_EQ(back.size(), image.size());
    EXPECT_EQ(cv::norm(back, image, cv::NORM_INF), 0.0);
}

INSTANTIATE_TEST_SUITE_P(Types, ZstdImageRoundTrip,
                         ::testing::Values(ImageCase{"gray", CV_8U, 17, 33},
                                           ImageCase{"colour", CV_8UC3, 9, 5},
                                           ImageCase{"doubles", CV_64F, 4, 6},
                                           ImageCase{"oneCell", CV_8U, 1, 1}),
                         [](const auto &info) { return std::string(info.param.name); });

TEST(ZstdImage, HeaderHoldsSizeChannelsAndElementWidth)
{
    const cv::Mat image(3, 5, CV_8UC3, cv::Scalar(1, 2, 3));
    std::vector<uchar> out;
    ASSERT_TRUE(ZSTDImage::compress(image, out, 9));
    // The 16 bytes are the magic, the columns (5), the rows (3), then channels (3) and bytes per
    // element (1) in 2 bytes each. Columns come before rows, the reverse of the cv::Mat
    // constructor.
    EXPECT_EQ(QByteArray(reinterpret_cast<const char *>(out.data()), 16).toHex(),
              hex("4454535a 05000000 03000000 0300 0100").toHex());
}

TEST(ZstdImage, ColourSubFilterUsesTheNeighbouringChannel)
{
    // One row of two pixels: the sub filter predicts from the previous byte.
    cv::Mat image(1, 2, CV_8UC3);
    image.at<cv::Vec3b>(0, 0) = cv::Vec3b(10, 20, 30);
    image.at<cv::Vec3b>(0, 1) = cv::Vec3b(40, 50, 60);
    const cv::Mat f = ZSTDImage::filterRows(image);
    // One byte for the filter number and six for the row. Unfiltered, the bytes add up to 210; as
    // differences to the byte before they are six tens, 60 in all, so sub is chosen.
    ASSERT_EQ(f.cols, 7);
    EXPECT_EQ(f.at<uchar>(0, 0), 1); // sub wins on this ramp
    const uchar expected[] = {10, 10, 10, 10, 10, 10};
    for (int i = 0; i < 6; ++i)
        EXPECT_EQ(f.at<uchar>(0, 1 + i), expected[i]) << i;
    uchar pixelDistance[6];
    // With a distance of 3 the first three bytes stay 10, and byte 4 becomes 10 + 10 = 20 instead
    // of 50. With a distance of 1 the sum runs 10, 20, 30, 40, 50. The null pointer stands for the
    // row above, which the first row does not have.
    ZSTDImage::unfilterRows(pixelDistance, f.ptr<uchar>(0) + 1, nullptr, 3, 1, 6);
    EXPECT_NE(pixelDistance[4], 50); // a decoder stepping by whole pixels gets it wrong
    uchar byteDistance[6];
    ZSTDImage::unfilterRows(byteDistance, f.ptr<uchar>(0) + 1, nullptr, 1, 1, 6);
    EXPECT_EQ(byteDistance[4], 50);
}

TEST(ZstdImage, TiesKeepTheLowerFilter)
{
    // Bytes 0,1: none scores 1, sub scores 0+1 = 1 as well.
    cv::Mat image = (cv::Mat_<uchar>(1, 2) << 0, 1);
    EXPECT_EQ(ZSTDImage::filterRows(image).at<uchar>(0, 0), 0);
    // 5 is not a filter number, and the decoder says so by returning false.
    EXPECT_FALSE(ZSTDImage::unfilterRows(image.data, image.data, nullptr, 1, 5, 2));
}

TEST(ZstdImage, DamagedImagesThrowInsteadOfDecoding)
{
    const cv::Mat image(4, 4, CV_8U, cv::Scalar(7));
    std::vector<uchar> good;
    ASSERT_TRUE(ZSTDImage::compress(image, good, 9));

    // Takes the bytes by value and compares the exact text, so rewording a message breaks the
    // test. An exception of another type is not caught here and fails the test too.
    auto expectThrow = [](std::vector<uchar> bytes, const char *message) {
        try {
            ZSTDImage::decompress(bytes.data(), qint64(bytes.size()));
            ADD_FAILURE() << "no exception for " << message;
        } catch (const std::logic_error &e) {
            EXPECT_STREQ(e.what(), message);
        }
    };
    std::vector<uchar> badMagic = good;
    badMagic[0] = 'X';
    expectThrow(badMagic, "ZSTD decomprees not supported");
    std::vector<uchar> twoChannels = good;
    // Byte 12 is the low byte of the channel count; 1 and 3 channels pass the round trip above, 2
    // is refused.
    twoChannels[12] = 2;
    expectThrow(twoChannels, "Error in ZSTD decompression");
    // A header that claims more rows than the frame holds is refused before use.
    std::vector<uchar> moreRows = good;
    moreRows[8] = 200;
    expectThrow(moreRows, "Error in ZSTD decompression");
    std::vector<uchar> huge = good;
    // Sets columns and rows to 0x00ffffff each, about 2.8e14 cells. The claim has to be checked
    // against the data before memory is requested for it.
    huge[4] = huge[5] = huge[6] = huge[8] = huge[9] = huge[10] = 0xff;
    expectThrow(huge, "Error in ZSTD decompression");
    // Keeps the 16-byte header whole and cuts the compressed frame, so the failure comes from the
    // frame.
    std::vector<uchar> cut(good.begin(), good.begin() + good.size() / 2 + 8);
    expectThrow(cut, "Error in ZSTD decompression");
    // Shorter than the header, and therefore reported like a wrong magic.
    expectThrow(std::vector<uchar>(good.begin(), good.begin() + 10),
                "ZSTD decomprees not supported");
}

// ---------------------------------------------------------------- layers

namespace {

// Holds what encodeLayer fills in, so that the chunks and the payload buffers live equally long.
struct Encoded
{
    ChunkRectlinLayer rect;
    QList<std::shared_ptr<ChunkData>> data;
    std::vector<std::vector<uchar>> payloads;
};

void encode(Encoded &e, const cv::Mat &layer, quint32 type, quint32 compress)
{
    // Starts at row 10 so that a codec mistaking EndRow for the row count is caught. The end is
    // inclusive: 3 rows run from 10 to 12.
    e.rect.StartRow = 10;
    e.rect.EndRow = 10 + layer.rows - 1;
    e.rect.StartCol = 0;
    e.rect.EndCol = layer.cols - 1;
    e.rect.LayerType = type;
    e.rect.Compress = compress;
    // Coordinates, the types up to LT_Z, are stored in steps of a millimetre; image layers keep
    // whole values.
    e.rect.Quanti = (type <= LT_Z) ? 0.001 : 1.0;
    ASSERT_TRUE(encodeLayer(layer, e.rect, 9, e.data, e.payloads));
}

} // namespace

TEST(LayerCodec, ConstantCoordinatesNeedOnePlane)
{
    Encoded e;
    encode(e, cv::Mat(3, 4, CV_64F, cv::Scalar(42.125)), LT_X, CM_ZSTDQ);
    // A span of zero still takes one plane. The value itself travels in MinVal, which is why it
    // comes back exactly although it was quantised.
    EXPECT_EQ(e.rect.QuantiL, 1u);
    EXPECT_EQ(e.rect.MinVal, 42.125);
    bool ok = false;
    const cv::Mat back = decodeLayer(e.rect, e.data, &ok);
    EXPECT_TRUE(ok);
    EXPECT_EQ(cv::norm(back, cv::Mat(3, 4, CV_64F, cv::Scalar(42.125)), cv::NORM_INF), 0.0);
}

TEST(LayerCodec, HundredMetresAtOneMillimetreNeedThreePlanes)
{
    // The values run from -20 to 80. A span of 100 at a step of 0.001 is 100000 steps: more than
    // the 65535 that two bytes hold and well within three.
    cv::Mat layer(2, 50, CV_64F);
    for (int i = 0; i < 100; ++i)
        layer.at<double>(i) = -20.0 + i * (100.0 / 99.0);
    for (quint32 compress : {CM_ZSTDQ, CM_PNGQ}) {
        Encoded e;
        encode(e, layer, LT_Y, compress);
        EXPECT_EQ(e.rect.QuantiL, 3u);
        bool ok = false;
        const cv::Mat back = decodeLayer(e.rect, e.data, &ok);
        ASSERT_TRUE(ok);
        // Rounding to the nearest step may be off by half a step, 0.0005; the 1e-9 allows for
        // floating-point error.
        EXPECT_LE(cv::norm(back, layer, cv::NORM_INF), 0.0005 + 1e-9);
    }
}

// What a reader refuses is never written: coordinates whose span needs more
// than 8 byte planes at the step are refused before anything is encoded.
struct PlaneCase
{
    const char *name;
    double low, high, step;
};

class LayerCodecPlanes : public ::testing::TestWithParam<PlaneCase>
{
};

TEST_P(LayerCodecPlanes, BeyondEightPlanesIsRefused)
{
    cv::Mat layer(1, 2, CV_64F);
    layer.at<double>(0) = GetParam().low;
    layer.at<double>(1) = GetParam().high;
    ChunkRectlinLayer rect;
    rect.EndCol = 1;
    rect.LayerType = LT_Z;
    rect.Compress = CM_ZSTDQ;
    rect.Quanti = GetParam().step;
    QList<std::shared_ptr<ChunkData>> data;
    std::vector<std::vector<uchar>> payloads;
    LogCapture log;
    // The refusal must come before anything is put into data, and the log must name the reason.
    EXPECT_FALSE(encodeLayer(layer, rect, 3, data, payloads));
    EXPECT_TRUE(data.isEmpty());
    EXPECT_TRUE(log.contains(QStringLiteral("byte planes")));
}

// 1e17 at 0.001 is 1e20 steps, beyond the 1.8e19 that 8 bytes can count; 1.0 at 2e-300 is 5e299. A
// step of zero or less gives no count that could be stored and is refused with the same message.
INSTANTIATE_TEST_SUITE_P(Spans, LayerCodecPlanes,
                         ::testing::Values(PlaneCase{"farCoordinates", 0.0, 1e17, 0.001},
                                           PlaneCase{"tinyStep", 0.0, 1.0, 2e-300},
                                           PlaneCase{"zeroStep", 0.0, 1.0, 0.0},
                                           PlaneCase{"negativeStep", 0.0, 1.0, -0.001}),
                         [](const auto &info) { return std::string(info.param.name); });

TEST(LayerCodec, ImageLayersAreExact)
{
    cv::Mat refl(5, 7, CV_8U), color(5, 7, CV_8UC3);
    cv::randu(refl, 0, 255);
    cv::randu(color, cv::Scalar::all(0), cv::Scalar::all(255));
    // Both codecs are lossless, so the images must match exactly, without the tolerance that
    // quantised coordinates need.
    for (quint32 compress : {CM_ZSTD, CM_PNG}) {
        Encoded r, c;
        encode(r, refl, LT_REFL, compress);
        encode(c, color, LT_COLOR, compress);
        EXPECT_EQ(cv::norm(decodeLayer(r.rect, r.data), refl, cv::NORM_INF), 0.0);
        EXPECT_EQ(cv::norm(decodeLayer(c.rect, c.data), color, cv::NORM_INF), 0.0);
    }
}

TEST(LayerCodec, FailedDecodeGivesAZeroLayerOfTheRange)
{
    LogCapture log;
    // With 3.0 as the smallest value, a layer decoded from blank planes would hold 3.0, not 0. The
    // zero check below thus tells a real fallback from a half-finished decode.
    cv::Mat layer(4, 6, CV_64F, cv::Scalar(3.0));
    layer.at<double>(5) = 9.0;
    Encoded e;
    encode(e, layer, LT_Z, CM_ZSTDQ);

    struct Damage
    {
        const char *name;
        std::function<void(Encoded &)> apply;
    };
    // The inverted range is the odd one out: it leaves -4 columns, so there is no size for a zero
    // layer and an empty matrix is expected.
    const Damage damages[] = {
        {"payload marked bad", [](Encoded &x) { x.data[0]->dataOk = false; }},
        {"plane missing", [](Encoded &x) { x.data.clear(); }},
        {"range larger than the planes", [](Encoded &x) { x.rect.EndRow += 1; }},
        {"unknown compression", [](Encoded &x) { x.rect.Compress = 9; }},
        {"inverted range", [](Encoded &x) { x.rect.EndCol = x.rect.StartCol - 5; }},
    };
    for (const Damage &d : damages) {
        Encoded copy;
        copy.rect = e.rect;
        // Copies the chunks and not just the pointers; otherwise dataOk = false from the first
        // case would carry over into the later ones.
        for (const auto &p : e.data)
            copy.data.append(std::make_shared<ChunkData>(*p));
        d.apply(copy);
        // Starts as true so that decodeLayer has to write the failure itself.
        bool ok = true;
        const cv::Mat back = decodeLayer(copy.rect, copy.data, &ok);
        EXPECT_FALSE(ok) << d.name;
        if (copy.rect.rangeRows() > 0 && copy.rect.rangeCols() > 0) {
            // The size follows the damaged range, not the encoded one: with EndRow raised by one,
            // 5 rows are expected instead of 4.
            EXPECT_EQ(back.rows, copy.rect.rangeRows()) << d.name;
            EXPECT_EQ(back.type(), CV_64F) << d.name;
            EXPECT_EQ(cv::countNonZero(back), 0) << d.name;
        } else {
            EXPECT_TRUE(back.empty()) << d.name;
        }
    }
    EXPECT_TRUE(log.contains(" Decompress failed!"));
}

// ---------------------------------------------------------------- ScanLineBlock

TEST(ScanLineBlock, DefaultsAndDeepCopy)
{
    auto b = std::make_shared<ScanLineBlock>();
    EXPECT_EQ(b->rowStart, -1);
    EXPECT_EQ(cv::norm(b->motion, cv::Mat::eye(4, 4, CV_64F), cv::NORM_INF), 0.0);
    EXPECT_EQ(b->maxRange, 10000.0);

    b->X = cv::Mat_<double>(2, 2, 1.0);
    b->color = cv::Mat_<cv::Vec3b>(2, 2, cv::Vec3b(1, 2, 3));
    b->scanName = QStringLiteral("Süd");
    auto c = std::make_shared<ScanLineBlock>();
    b->copyTo(c);
    // Assigning a cv::Mat shares its data, so a copy made that way would let these changes through
    // to b.
    c->X(0, 0) = 5.0;
    c->motion(0, 3) = 2.0;
    EXPECT_EQ(b->X(0, 0), 1.0);
    EXPECT_EQ(b->motion(0, 3), 0.0);
    EXPECT_EQ(c->scanName, b->scanName);
    EXPECT_NE(c->color.data, b->color.data);
}

TEST(ScanLineBlock, TransformedCoordinates)
{
    ScanLineBlock b;
    b.X = (cv::Mat_<double>(1, 2) << 1, 2);
    b.Y = (cv::Mat_<double>(1, 2) << 3, 4);
    b.Z = (cv::Mat_<double>(1, 2) << 5, 6);
    cv::Mat out;
    // An empty matrix stands for no transformation. With true, a fourth row of ones is added,
    // ready for multiplying by a 4 x 4 matrix.
    b.getXYZTransformed(out, cv::Mat(), true);
    EXPECT_EQ(out.rows, 4);
    EXPECT_EQ(out.at<double>(1, 1), 4.0);
    EXPECT_EQ(out.at<double>(3, 0), 1.0);

    // Moves x by 10: the second point's 2 becomes 12 while its z stays 6. Points are the columns
    // of the result, coordinates its rows.
    cv::Mat shift = cv::Mat::eye(4, 4, CV_64F);
    shift.at<double>(0, 3) = 10.0;
    b.getXYZTransformed(out, shift, false);
    EXPECT_EQ(out.rows, 3);
    EXPECT_EQ(out.at<double>(0, 1), 12.0);
    EXPECT_EQ(out.at<double>(2, 1), 6.0);

    // Here the cells keep their place in the grid and x, y and z become the channels.
    const cv::Mat xyz = b.getXYZ();
    EXPECT_EQ(xyz.type(), CV_64FC3);
    EXPECT_EQ(xyz.at<cv::Vec3d>(0, 1)[2], 6.0);
}

TEST(ScanLineBlock, ValidMaskClearsInvalidCells)
{
    auto b = std::make_shared<ScanLineBlock>();
    b->X = cv::Mat_<double>(1, 3, 1.0);
    b->Y = cv::Mat_<double>(1, 3, 2.0);
    b->Z = cv::Mat_<double>(1, 3, 3.0);
    // Without a mask nothing is cleared and the result is 0, not the number of cells.
    EXPECT_EQ(VYXReader::applyValidMask(b), 0);
    EXPECT_EQ(b->X(0, 1), 1.0);
    b->valid = (cv::Mat_<uchar>(1, 3) << 1, 0, 1);
    // Returns the number of valid cells, 2 of 3 here; only the middle cell is set to zero.
    EXPECT_EQ(VYXReader::applyValidMask(b), 2);
    EXPECT_EQ(b->X(0, 1), 0.0);
    EXPECT_EQ(b->Z(0, 2), 3.0);
}
