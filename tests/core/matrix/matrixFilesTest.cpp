/*
 * Checks the matrix file formats: QDIM, which keeps floating-point rasters as quantized PNG
 * blocks, a zstd frame behind a 20-byte header, raw elements behind a 12-byte header, and the
 * run-length TMP1 format. Byte helpers read and build headers at fixed offsets, so the layout is
 * checked apart from the loaders, which a round trip alone could not do. The damage tests change a
 * copy of a good file and expect the loader to return false; the tests at the end limit the file
 * size so that writers fail midway.
 */
#include "matrix/matrixIO.h"
#include "matrix/matrixhelp.h"

#include "TestSupport.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QtEndian>

#include <opencv2/imgcodecs.hpp>

#include <zstd.h>

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cfloat>
#include <csignal>
#include <cstring>
#include <functional>
#include <thread>

namespace {

// Marks elements without a value. It is finite and compares with ==, but it lies beyond the range
// of float, so a conversion to float would not keep it.
const double kInvalid = 1.6179238213760842e308;

qint32 i32At(const QByteArray &b, int offset)
{
    // Reads through the byte order helper, so the expected values hold on a host of either byte
    // order and the offset needs no alignment.
    return qFromLittleEndian<qint32>(reinterpret_cast<const uchar *>(b.constData()) + offset);
}

double f64At(const QByteArray &b, int offset)
{
    const quint64 bits =
        qFromLittleEndian<quint64>(reinterpret_cast<const uchar *>(b.constData()) + offset);
    double v;
    std::memcpy(&v, &bits, 8);
    return v;
}

void putI32(QByteArray &b, qint32 v)
{
    uchar le[4];
    qToLittleEndian(v, le);
    b.append(reinterpret_cast<const char *>(le), 4);
}

void putF32(QByteArray &b, float v)
{
    quint32 bits;
    std::memcpy(&bits, &v, 4);
    uchar le[4];
    qToLittleEndian(bits, le);
    b.append(reinterpret_cast<const char *>(le), 4);
}

void putF64(QByteArray &b, double v)
{
    quint64 bits;
    std::memcpy(&bits, &v, 8);
    uchar le[8];
    qToLittleEndian(bits, le);
    b.append(reinterpret_cast<const char *>(le), 8);
}

// Builds the 20-byte TMP1 header. The file order differs from the argument order: columns at 4,
// rows at 8, channels at 12 and type at 16. The payload records start at 20.
QByteArray rleHeader(qint32 cols, qint32 rows, qint32 type, qint32 channels = 1)
{
    QByteArray b;
    putI32(b, 0x544D5031);
    putI32(b, cols);
    putI32(b, rows);
    putI32(b, channels);
    putI32(b, type);
    return b;
}

void setI32(QByteArray &b, int offset, qint32 v)
{
    qToLittleEndian(v, reinterpret_cast<uchar *>(b.data()) + offset);
}

// A coordinate raster spanning 0 to 1.5 with a few invalid elements.
cv::Mat raster(int rows, int cols, int type)
{
    cv::Mat m(rows, cols, CV_64F);
    cv::RNG rng(99);
    for (int i = 0; i < rows * cols; ++i)
        m.at<double>(i) = rng.uniform(0.0, 1.5);
    // Pins the smallest and largest valid values, so the minimum, maximum and bit count in a
    // header are known whatever the generator gives.
    m.at<double>(0) = 0.0;
    m.at<double>(1) = 1.5;
    // Elements 7, 20, 33 and so on become invalid; the two pinned ones are never among them.
    for (int i = 7; i < rows * cols; i += 13)
        m.at<double>(i) = kInvalid;
    cv::Mat out;
    m.convertTo(out, type);
    return out;
}

} // namespace

// ---- QDIM ----

TEST(QdimFile, HeaderBlockOrderAndRoundTrip)
{
    TempFolder dir;
    const QString path = dir.file(QStringLiteral("layer.qdim"));
    const cv::Mat m = raster(25, 12, CV_64F);
    // Neither 25 rows nor 12 columns divide by the block size 10, so the last row band has 5 rows
    // and the last column band 2 columns.
    ASSERT_TRUE(cv::SaveBlockQuantization(path, m, 0.001, kInvalid, 10));

    const QByteArray f = readAll(path);
    ASSERT_GE(f.size(), 88);
    EXPECT_EQ(f.left(4), QByteArray("MIDQ"));
    EXPECT_EQ(i32At(f, 4), 1);
    EXPECT_EQ(i32At(f, 8), 25);
    EXPECT_EQ(i32At(f, 12), 12);
    EXPECT_EQ(i32At(f, 16), CV_64F);
    EXPECT_EQ(i32At(f, 20), 11); // 1.5 / 0.001 needs 11 bits: two planes
    EXPECT_EQ(f64At(f, 24), 0.001);
    EXPECT_EQ(f64At(f, 32), 0.0);
    EXPECT_EQ(f64At(f, 40), 1.5);
    EXPECT_EQ(f64At(f, 48), kInvalid);
    EXPECT_EQ(i32At(f, 56), 1);
    EXPECT_EQ(i32At(f, 60), 1);
    EXPECT_EQ(f.mid(64, 24), QByteArray(24, '\0'));

    // Column band by column band, top to bottom within a band; P planes each.
    struct Block
    {
        int r0, r1, c0, c1;
    };
    const Block order[] = {{0, 9, 0, 9},   {10, 19, 0, 9},   {20, 24, 0, 9},
                           {0, 9, 10, 11}, {10, 19, 10, 11}, {20, 24, 10, 11}};
    int pos = 88;
    for (const Block &b : order) {
        // Each block gives two records, plane 0 and plane 1, each with a 32-byte header that
        // repeats the block's range. Row and column ends are inclusive, hence the + 1 in the plane
        // size below.
        for (int k = 0; k < 2; ++k) {
            ASSERT_LE(pos + 32, f.size());
            EXPECT_EQ(f.mid(pos, 4), QByteArray("MICQ"));
            EXPECT_EQ(i32At(f, pos + 4), 1);
            EXPECT_EQ(i32At(f, pos + 8), b.r0);
            EXPECT_EQ(i32At(f, pos + 12), b.r1);
            EXPECT_EQ(i32At(f, pos + 16), b.c0);
            EXPECT_EQ(i32At(f, pos + 20), b.c1);
            EXPECT_EQ(i32At(f, pos + 24), k);
            const int pngSize = i32At(f, pos + 28);
            const std::vector<uchar> png(f.begin() + pos + 32, f.begin() + pos + 32 + pngSize);
            const cv::Mat plane = cv::imdecode(png, cv::IMREAD_UNCHANGED);
            EXPECT_EQ(plane.type(), CV_8U);
            EXPECT_EQ(plane.size(), cv::Size(b.c1 - b.c0 + 1, b.r1 - b.r0 + 1));
            pos += 32 + pngSize;
        }
    }
    // Ending exactly at the file size shows that nothing follows the twelfth record.
    EXPECT_EQ(pos, f.size());

    cv::Mat back;
    ASSERT_TRUE(cv::LoadBlockQuantization(path, back));
    ASSERT_EQ(back.size(), m.size());
    ASSERT_EQ(back.type(), CV_64F);
    for (int i = 0; i < int(m.total()); ++i) {
        // An invalid element must come back exactly; a valid one may be off by half a step,
        // 0.0005, plus a little for floating-point rounding.
        if (m.at<double>(i) == kInvalid)
            EXPECT_EQ(back.at<double>(i), kInvalid);
        else
            EXPECT_LE(std::fabs(back.at<double>(i) - m.at<double>(i)), 0.0005 + 1e-12);
    }
}

TEST(QdimFile, FloatRasterAndAllInvalidRaster)
{
    TempFolder dir;
    const QString path = dir.file(QStringLiteral("f.qdim"));
    const float finvalid = -1e30f;
    cv::Mat d = raster(7, 5, CV_64F);
    cv::Mat f;
    // kInvalid does not fit into a float, so the marker is exchanged before the conversion.
    // Element 3 is marked by hand below; the raster itself marks 7, 20 and 33.
    d.setTo(double(finvalid), d == kInvalid);
    d.convertTo(f, CV_32F);
    f.at<float>(3) = finvalid;
    ASSERT_TRUE(cv::SaveBlockQuantization(path, f, 0.001, double(finvalid), 1000));
    cv::Mat back;
    ASSERT_TRUE(cv::LoadBlockQuantization(path, back));
    ASSERT_EQ(back.type(), CV_32F);
    EXPECT_EQ(back.at<float>(3), finvalid);
    EXPECT_NEAR(back.at<float>(4), f.at<float>(4), 0.0005 + 1e-6);

    const QString none = dir.file(QStringLiteral("none.qdim"));
    const cv::Mat all(3, 4, CV_64F, cv::Scalar(-kInvalid));
    ASSERT_TRUE(cv::SaveBlockQuantization(none, all, 0.001, -kInvalid, 1000));
    const QByteArray bytes = readAll(none);
    // Without a valid element the minimum and maximum keep the start values of a search, so the
    // minimum stands above the maximum.
    EXPECT_EQ(f64At(bytes, 32), DBL_MAX);
    EXPECT_EQ(f64At(bytes, 40), -DBL_MAX);
    EXPECT_EQ(i32At(bytes, 20), 0);
    // Block size 1000 covers the whole 3 x 4 matrix, and 0 bits still give one plane, so a single
    // PNG runs from 88 + 32 to the end of the file.
    const std::vector<uchar> png(bytes.begin() + 88 + 32, bytes.end());
    const cv::Mat plane = cv::imdecode(png, cv::IMREAD_UNCHANGED);
    EXPECT_EQ(cv::countNonZero(plane != 0xFF), 0);
    ASSERT_TRUE(cv::LoadBlockQuantization(none, back));
    EXPECT_EQ(cv::countNonZero(back != -kInvalid), 0);
}

TEST(QdimFile, WriterRefusesWhatItCannotStore)
{
    TempFolder dir;
    const QString path = dir.file(QStringLiteral("x.qdim"));
    struct Case
    {
        const char *what;
        cv::Mat m;
        double step;
        const char *message;
    };
    // A range of 2e300 in steps of 0.001 makes about 2e303 levels, where int64 ends near 9.2e18.
    cv::Mat wide = (cv::Mat_<double>(1, 2) << -1e300, 1e300);
    const Case cases[] = {
        {"integer", cv::Mat::zeros(2, 2, CV_32S), 0.001, " Error"},
        {"zero step", cv::Mat::zeros(2, 2, CV_64F), 0.0, " Error"},
        {"empty", cv::Mat(0, 0, CV_64F), 0.001, " Error"},
        {"range", wide, 0.001, "Range can not be QUANTIZED into int64_t"},
    };
    for (const Case &c : cases) {
        // Each case has a capture of its own, so the message of one case cannot satisfy the next.
        LogCapture log;
        EXPECT_FALSE(cv::SaveBlockQuantization(path, c.m, c.step, kInvalid, 1000)) << c.what;
        EXPECT_TRUE(log.contains(QString::fromLatin1(c.message))) << c.what;
        EXPECT_FALSE(QFile::exists(path)) << c.what;
    }
}

// ---- TMPZSTD and raw ----

TEST(ZstdFile, HeaderAndFrameOfAColourMatrix)
{
    TempFolder dir;
    const QString path = dir.file(QStringLiteral("t.tmp"));
    cv::Mat m(3, 2, CV_64FC3);
    cv::randu(m, -5, 5);
    ASSERT_TRUE(cv::SaveTMPZSTD(path, m, 1));
    const QByteArray f = readAll(path);
    EXPECT_EQ(f.left(4), QByteArray("DTSZ"));
    // This header puts columns before rows. The type at 16 is CV_64FC3: depth 6 plus 8 * (3 - 1) =
    // 22. The frame unpacks to 3 * 2 * 3 * 8 = 144 bytes.
    EXPECT_EQ(i32At(f, 4), 2);
    EXPECT_EQ(i32At(f, 8), 3);
    EXPECT_EQ(i32At(f, 12), 3);
    EXPECT_EQ(i32At(f, 16), 22);
    EXPECT_EQ(ZSTD_getFrameContentSize(f.constData() + 20, size_t(f.size() - 20)), 144u);
    // ZSTD_compressBound gives a length the compressed data cannot exceed; the resize then cuts
    // the buffer to the length really used.
    std::vector<char> whole(ZSTD_compressBound(144));
    whole.resize(ZSTD_compress(whole.data(), whole.size(), m.data, 144, 1));
    EXPECT_EQ(f.mid(20), QByteArray(whole.data(), int(whole.size()))) << "the frame of one call";
}

TEST(MatrixFiles, LosslessFormatsRoundTripEveryElementType)
{
    TempFolder dir;
    for (int type : {CV_8U, CV_8UC3, CV_8UC4, CV_8S, CV_16U, CV_16S, CV_32S, CV_32SC2, CV_32F,
                     CV_64F, CV_64FC3}) {
        cv::Mat m(5, 7, type);
        cv::randu(m, -100, 100);
        cv::Mat back = cv::Mat::ones(1, 1, CV_8U);
        const QString tmp = dir.file(QStringLiteral("m.tmp"));
        ASSERT_TRUE(cv::SaveTMPZSTD(tmp, m, 1)) << type;
        ASSERT_TRUE(cv::LoadTMPZSTD(tmp, back)) << type;
        EXPECT_TRUE(cv::isSameMat(back, m)) << type;

        const QString raw = dir.file(QStringLiteral("m.raw"));
        ASSERT_TRUE(cv::SaveRawMatrix(raw, m)) << type;
        // The rows, columns and type take 12 bytes, and the elements follow without gaps.
        EXPECT_EQ(QFile(raw).size(), 12 + qint64(m.total() * m.elemSize()));
        back = cv::Mat();
        ASSERT_TRUE(cv::LoadRawMatrix(raw, back)) << type;
        EXPECT_TRUE(cv::isSameMat(back, m)) << type;
        const QString unsynced = dir.file(QStringLiteral("m.swap"));
        ASSERT_TRUE(cv::SaveRawMatrix(unsynced, m, false)) << type;
        EXPECT_EQ(readAll(unsynced), readAll(raw)) << "the same file, only not synced";
    }
}

TEST(MatrixFiles, RawHeaderPutsRowsFirstAndCutOutMatricesAreWrittenWhole)
{
    TempFolder dir;
    const QString raw = dir.file(QStringLiteral("u16.raw"));
    ASSERT_TRUE(cv::SaveRawMatrix(raw, cv::Mat::zeros(2, 3, CV_16U)));
    const QByteArray f = readAll(raw);
    EXPECT_EQ(f.size(), 24);
    EXPECT_EQ(i32At(f, 0), 2);
    EXPECT_EQ(i32At(f, 4), 3);
    EXPECT_EQ(i32At(f, 8), CV_16U);

    cv::Mat big(6, 8, CV_32F);
    cv::randu(big, 0, 1);
    // The rows of cut are 3 floats, 12 bytes, long but lie 32 bytes apart in big. Writing 4 * 12
    // bytes from its start in one piece would take in elements outside the cut.
    const cv::Mat cut = big(cv::Rect(2, 1, 3, 4));
    cv::Mat back;
    ASSERT_TRUE(cv::SaveRawMatrix(raw, cut));
    ASSERT_TRUE(cv::LoadRawMatrix(raw, back));
    EXPECT_TRUE(cv::isSameMat(back, cut));
    const QString tmp = dir.file(QStringLiteral("cut.tmp"));
    ASSERT_TRUE(cv::SaveTMPZSTD(tmp, cut, 1));
    ASSERT_TRUE(cv::LoadTMPZSTD(tmp, back));
    EXPECT_TRUE(cv::isSameMat(back, cut));
}

// A block of a raw file's rows and columns is read into a view of a larger
// matrix; a block the file's matrix does not hold, another type or a short
// file fail and read nothing past the view.
TEST(MatrixFiles, RawBlocksAreReadIntoViewsAndOnlyWhereTheFileHoldsThem)
{
    struct Case
    {
        const char *name;
        cv::Rect block;
        int type;
        qint64 cutBytes;
        bool ok;
    };
    // The file's matrix has 10 rows and 9 columns, so a block of columns 6 to 9 goes one too far.
    // In shortFile the 24 missing bytes are the one element at row 9, column 8. The block asks for
    // columns 0 and 1 of that row, which are still there, so the file has to be refused by its
    // length and not by a failed read.
    const Case cases[] = {{"inside", cv::Rect(3, 2, 4, 5), CV_64FC3, 0, true},
                          {"wholeRows", cv::Rect(0, 6, 9, 3), CV_64FC3, 0, true},
                          {"pastTheLastColumn", cv::Rect(6, 0, 4, 2), CV_64FC3, 0, false},
                          {"beforeTheFirstRow", cv::Rect(0, -1, 2, 2), CV_64FC3, 0, false},
                          {"anotherType", cv::Rect(0, 0, 2, 2), CV_32F, 0, false},
                          {"shortFile", cv::Rect(0, 9, 2, 1), CV_64FC3, 24, false}};
    TempFolder dir;
    cv::Mat m(10, 9, CV_64FC3);
    cv::randu(m, cv::Scalar::all(-5), cv::Scalar::all(5));
    for (const Case &c : cases) {
        const QString raw = dir.file(QStringLiteral("%1.raw").arg(QLatin1String(c.name)));
        ASSERT_TRUE(cv::SaveRawMatrix(raw, m, false)) << c.name;
        if (c.cutBytes > 0) {
            ASSERT_TRUE(QFile::resize(raw, QFile(raw).size() - c.cutBytes)) << c.name;
        }
        // The view sits inside a border one element wide on each side, all of it filled with 77.
        cv::Mat whole(c.block.height + 2, c.block.width + 2, c.type, cv::Scalar::all(77));
        cv::Mat into = whole(cv::Rect(1, 1, c.block.width, c.block.height));
        EXPECT_EQ(cv::LoadRawMatrixBlock(raw, c.block, into), c.ok) << c.name;
        if (c.ok) {
            EXPECT_EQ(cv::norm(into.reshape(1), m(c.block).clone().reshape(1), cv::NORM_INF), 0.0)
                << c.name;
        }
        // Filling the view again hides what was read into it, so anything but 77 left in whole was
        // written to the border. countNonZero takes a single channel, hence the reshape.
        into.setTo(cv::Scalar::all(77));
        EXPECT_EQ(cv::countNonZero(whole.reshape(1) != 77), 0)
            << c.name << ": written past the view";
    }
}

TEST(MatrixFiles, ReadersGiveStorageOfTheirOwn)
{
    TempFolder dir;
    const QString tmp = dir.file(QStringLiteral("o.tmp"));
    ASSERT_TRUE(cv::SaveTMPZSTD(tmp, cv::Mat::ones(2, 2, CV_64F), 1));
    cv::Mat shared = cv::Mat::zeros(2, 2, CV_64F);
    // alias shares the buffer of shared and already has the size and type of the file. Reusing
    // that buffer would change shared, so the loader has to allocate a new one.
    cv::Mat alias = shared;
    ASSERT_TRUE(cv::LoadTMPZSTD(tmp, alias));
    EXPECT_EQ(cv::countNonZero(shared), 0);
}

TEST(ZstdFile, FramesWithoutContentSizeOrNotZstdAreReported)
{
    TempFolder dir;
    const QString path = dir.file(QStringLiteral("z.tmp"));
    cv::Mat m = cv::Mat::ones(4, 4, CV_64F);
    ASSERT_TRUE(cv::SaveTMPZSTD(path, m, 1));
    // The header goes on describing 4 x 4 doubles, 128 bytes; only the payload behind it is
    // exchanged.
    const QByteArray header = readAll(path).left(20);

    // A frame written without its content size.
    ZSTD_CCtx *cctx = ZSTD_createCCtx();
    // Makes zstd leave the content size out of the frame header, so a reader cannot learn from the
    // frame how many bytes it unpacks to.
    ZSTD_CCtx_setParameter(cctx, ZSTD_c_contentSizeFlag, 0);
    std::vector<char> frame(ZSTD_compressBound(128));
    ZSTD_outBuffer out{frame.data(), frame.size(), 0};
    ZSTD_inBuffer in{m.data, 128, 0};
    ZSTD_compressStream2(cctx, &out, &in, ZSTD_e_end);
    ZSTD_freeCCtx(cctx);
    ASSERT_EQ(ZSTD_getFrameContentSize(frame.data(), out.pos), ZSTD_CONTENTSIZE_UNKNOWN);

    struct Case
    {
        const char *what;
        QByteArray payload;
        const char *report;
    };
    const Case cases[] = {
        {"unknown size", QByteArray(frame.data(), int(out.pos)), "original size unknown!"},
        {"not zstd", QByteArray(64, 'x'), "not compressed by zstd!"},
    };
    for (const Case &c : cases) {
        ASSERT_TRUE(writeAll(path, header + c.payload));
        cv::Mat back;
        // These reports are looked for on stderr, not in the log.
        testing::internal::CaptureStderr();
        EXPECT_FALSE(cv::LoadTMPZSTD(path, back)) << c.what;
        const std::string err = testing::internal::GetCapturedStderr();
        EXPECT_NE(err.find(c.report), std::string::npos) << err;
        EXPECT_NE(err.find("CHECK("), std::string::npos) << err;
        EXPECT_TRUE(back.empty());
    }
}

// ---- TMP1 ----

TEST(Tmp1File, DoubleIntAndFloatPayloads)
{
    TempFolder dir;
    const QString path = dir.file(QStringLiteral("r.mat"));
    cv::Mat out;

    // Each record starts with a flag byte: 8 is a run, one value for eight elements, and 0 is
    // followed by eight values. Elements count row by row: 0 to 7 are 2.5, 8 to 15 go from 0 to
    // 3.5, and 16 to 23 are the run of -0.0.
    QByteArray d = rleHeader(4, 6, CV_64F); // 24 elements: three records
    d.append(char(8));
    putF64(d, 2.5);
    d.append(char(0));
    for (int k = 0; k < 8; ++k)
        putF64(d, k * 0.5);
    d.append(char(8));
    putF64(d, -0.0);
    ASSERT_TRUE(writeAll(path, d));
    ASSERT_TRUE(cv::LoadRLEBlock(path, out));
    ASSERT_EQ(out.type(), CV_64F);
    ASSERT_EQ(out.size(), cv::Size(4, 6));
    EXPECT_EQ(out.at<double>(7), 2.5);
    EXPECT_EQ(out.at<double>(9), 0.5);
    EXPECT_EQ(out.at<double>(15), 3.5);
    EXPECT_FALSE(std::signbit(out.at<double>(20))); // a zero run leaves the zeros

    // The same records with 4-byte values: the literal one fills row 0 with 0 to -7 and the run
    // fills row 1 with 77.
    QByteArray i = rleHeader(8, 2, CV_32S);
    i.append(char(0));
    for (int k = 0; k < 8; ++k)
        putI32(i, -k);
    i.append(char(8));
    putI32(i, 77);
    ASSERT_TRUE(writeAll(path, i));
    ASSERT_TRUE(cv::LoadRLEBlock(path, out));
    ASSERT_EQ(out.type(), CV_32S);
    EXPECT_EQ(out.at<int>(0, 7), -7);
    EXPECT_EQ(out.at<int>(1, 3), 77);

    // 6 x 10 floats: one row of two whole tiles; rows 4-5 and columns 8-9 stay 0.
    QByteArray f = rleHeader(10, 6, CV_32F);
    // In the float form a record is a tile of 4 x 4: flag 4 is followed by one value for the whole
    // tile, and 0 by 16 values row by row. The 10 columns hold two whole tiles and the 6 rows hold
    // one.
    f.append(char(4));
    putF32(f, 1.25f);
    f.append(char(0));
    for (int k = 0; k < 16; ++k)
        putF32(f, float(k));
    ASSERT_TRUE(writeAll(path, f));
    ASSERT_TRUE(cv::LoadRLEBlock(path, out));
    ASSERT_EQ(out.type(), CV_32F);
    ASSERT_EQ(out.size(), cv::Size(10, 6));
    EXPECT_EQ(out.at<float>(3, 3), 1.25f);
    EXPECT_EQ(out.at<float>(0, 4), 0.0f);
    EXPECT_EQ(out.at<float>(1, 6), 6.0f); // tile row 1, column 2
    EXPECT_EQ(out.at<float>(3, 7), 15.0f);
    EXPECT_EQ(cv::countNonZero(out.rowRange(4, 6)), 0);
    EXPECT_EQ(cv::countNonZero(out.colRange(8, 10)), 0);

    // A matrix without rows is a valid file, not a failure: the loader returns true and replaces
    // the earlier content of out with an empty matrix.
    ASSERT_TRUE(writeAll(path, rleHeader(5, 0, CV_64F)));
    out = cv::Mat::ones(2, 2, CV_8U);
    EXPECT_TRUE(cv::LoadRLEBlock(path, out));
    EXPECT_TRUE(out.empty());
}

// ---- Damaged files ----

struct Damage
{
    const char *what;
    // Changes the bytes in place. It is given a fresh copy of the good file, so damages never add
    // up.
    std::function<void(QByteArray &)> apply;
};

class DamagedMatrixFile : public ::testing::Test
{
protected:
    using Loader = bool (*)(const QString &, cv::Mat &);

    // Every damage must give false and leave out as it was, without touching
    // memory outside the file content (the address sanitizer build checks that).
    void expectCleanFailures(const QByteArray &good, Loader load,
                             const std::vector<Damage> &damages)
    {
        const QString path = m_dir.file(QStringLiteral("damaged"));
        for (const Damage &d : damages) {
            QByteArray bytes = good;
            d.apply(bytes);
            ASSERT_TRUE(writeAll(path, bytes));
            // One element stands for the caller's earlier content. A loader that allocated the
            // claimed size before it failed would show by a larger total.
            cv::Mat out = cv::Mat::ones(1, 1, CV_8U);
            EXPECT_FALSE(load(path, out)) << d.what;
            EXPECT_FALSE(out.total() > 1) << d.what;
        }
        // Cut at every byte of the header and at many points of the payload.
        for (int cut = 0; cut < good.size(); cut += (cut < 100 ? 1 : 37)) {
            // Cut 0 gives an empty file. The loop ends before the full length, so the good file
            // itself is not among the cuts.
            ASSERT_TRUE(writeAll(path, good.left(cut)));
            cv::Mat out;
            EXPECT_FALSE(load(path, out)) << "cut at " << cut;
        }
        cv::Mat out;
        EXPECT_FALSE(load(m_dir.file(QStringLiteral("missing")), out));
    }

    TempFolder m_dir;
};

TEST_F(DamagedMatrixFile, QdimFilesFailCleanly)
{
    const QString path = m_dir.file(QStringLiteral("good.qdim"));
    ASSERT_TRUE(cv::SaveBlockQuantization(path, raster(12, 9, CV_64F), 0.001, kInvalid, 5));
    const QByteArray good = readAll(path);
    // Start of the first block record, right behind the file header. From here the last row is at
    // 12, the first column at 16, the PNG size at 28 and the PNG itself at 32.
    const int block = 88;
    expectCleanFailures(
        good, &cv::LoadBlockQuantization,
        {{"magic", [](QByteArray &b) { b[0] = 'X'; }},
         {"version 2", [](QByteArray &b) { setI32(b, 4, 2); }},
         {"huge rows", [](QByteArray &b) { setI32(b, 8, 0x7fffffff); }},
         {"negative cols", [](QByteArray &b) { setI32(b, 12, -12); }},
         {"integer type", [](QByteArray &b) { setI32(b, 16, CV_32S); }},
         {"bits beyond 64", [](QByteArray &b) { setI32(b, 20, 1000); }},
         {"more bits than planes", [](QByteArray &b) { setI32(b, 20, 20); }},
         {"block past last row", [=](QByteArray &b) { setI32(b, block + 12, 12); }},
         {"negative first column", [=](QByteArray &b) { setI32(b, block + 16, -1); }},
         {"png size past the end", [=](QByteArray &b) { setI32(b, block + 28, 0x7ffffff0); }},
         {"negative png size", [=](QByteArray &b) { setI32(b, block + 28, -5); }},
         {"png bytes", [=](QByteArray &b) { b[block + 32 + 2] = 'Q'; }},
         {"trailing garbage", [](QByteArray &b) { b.append(QByteArray(10, '\x7f')); }},
         {"fewer rows than blocks", [](QByteArray &b) { setI32(b, 8, 11); }}});
}

TEST_F(DamagedMatrixFile, ZstdFilesFailCleanly)
{
    const QString path = m_dir.file(QStringLiteral("good.tmp"));
    // 20 rows of 30 floats are 2400 bytes. 21 rows would be 2520, 29 columns 2320 and doubles
    // 4800, so each of these headers disagrees with the size the frame states.
    cv::Mat m(20, 30, CV_32F);
    cv::randu(m, 0, 1);
    ASSERT_TRUE(cv::SaveTMPZSTD(path, m, 1));
    const QByteArray good = readAll(path);
    testing::internal::CaptureStderr();
    expectCleanFailures(good, &cv::LoadTMPZSTD,
                        {{"magic", [](QByteArray &b) { b[1] = 'X'; }},
                         {"more rows than the frame", [](QByteArray &b) { setI32(b, 8, 21); }},
                         {"fewer cols than the frame", [](QByteArray &b) { setI32(b, 4, 29); }},
                         {"huge sizes",
                          [](QByteArray &b) {
                              setI32(b, 4, 0x7fffffff);
                              setI32(b, 8, 0x7fffffff);
                          }},
                         {"no such type", [](QByteArray &b) { setI32(b, 16, 9999); }},
                         {"wider type", [](QByteArray &b) { setI32(b, 16, CV_64F); }},
                         {"byte count past 64 bits with an empty frame",
                          [](QByteArray &b) {
                              std::vector<char> frame(ZSTD_compressBound(0));
                              const size_t n = ZSTD_compress(frame.data(), frame.size(), "", 0, 1);
                              b = b.left(20) + QByteArray(frame.data(), int(n));
                              // 2^26 rows of 2^26 columns with 512 channels of 8 bytes are 2^64
                              // bytes, which wraps to 0 in 64-bit arithmetic. The empty frame also
                              // states 0 bytes, so a product taken without an overflow check would
                              // match it.
                              setI32(b, 4, 1 << 26);
                              setI32(b, 8, 1 << 26);
                              setI32(b, 16, CV_64FC(512));
                          }},
                         {"frame magic", [](QByteArray &b) { b[21] = 'Z'; }},
                         {"frame cut short", [](QByteArray &b) { b.chop(1); }}});
    // The loader's reports are expected here, so the captured text is dropped.
    testing::internal::GetCapturedStderr();
}

// A frame longer than the piece the loader reads at a time: whole it reads
// back the same; cut at or about a piece's end, with bytes after it or with
// a damaged later piece it fails, as the frame unpacked whole would.
TEST_F(DamagedMatrixFile, ZstdFramesPastOneReadPiece)
{
    const QString path = m_dir.file(QStringLiteral("large.tmp"));
    // Random doubles, which hardly compress, between smooth ones, on whose
    // matches a stream that copies its input into a window of its own
    // decides otherwise than one call over the whole matrix.
    cv::Mat m(600, 500, CV_64F);
    cv::randu(m, 0, 1);
    // Even columns become smooth and odd ones stay random: 600 * 250 doubles are 1,200,000 random
    // bytes, enough to take the file past one piece of 1,048,576.
    for (int r = 0; r < m.rows; ++r)
        for (int c = 0; c < m.cols; c += 2)
            m.at<double>(r, c) = r * 0.01 + c * 0.0005;
    ASSERT_TRUE(cv::SaveTMPZSTD(path, m, 1));
    const QByteArray good = readAll(path);
    const int piece = 1 << 20;
    ASSERT_GT(good.size(), piece + 4096);
    std::vector<char> whole(ZSTD_compressBound(m.total() * m.elemSize()));
    whole.resize(ZSTD_compress(whole.data(), whole.size(), m.data, m.total() * m.elemSize(), 1));
    EXPECT_EQ(good.mid(20), QByteArray(whole.data(), int(whole.size())))
        << "written in pieces, the frame of one call";
    cv::Mat back;
    ASSERT_TRUE(cv::LoadTMPZSTD(path, back));
    ASSERT_EQ(back.size(), m.size());
    EXPECT_EQ(cv::norm(back, m, cv::NORM_INF), 0.0);

    const QString damaged = m_dir.file(QStringLiteral("damaged.tmp"));
    // The second frame and the single byte come after a frame that is complete by itself, so the
    // loader has to notice input left over once it has all its elements.
    const std::vector<std::pair<const char *, QByteArray>> cases = {
        {"cut at the first piece's end", good.left(piece)},
        {"cut after the first piece", good.left(piece + 1)},
        {"cut before the first piece's end", good.left(piece - 1)},
        {"last byte missing", good.left(good.size() - 1)},
        {"a second frame after it", good + good.mid(20)},
        {"a byte after it", good + QByteArray(1, '\0')},
        {"a block header of the second piece", [&] {
             // A block holds at most 128 KiB behind a header of 3 bytes:
             // so many bytes hold a header's first byte, and 0xff there
             // is a reserved block type.
             QByteArray b = good;
             for (int at = piece; at < piece + 131075; ++at)
                 b[at] = char(0xff);
             return b;
         }()}};
    testing::internal::CaptureStderr();
    for (const auto &c : cases) {
        ASSERT_TRUE(writeAll(damaged, c.second));
        cv::Mat out = cv::Mat::ones(1, 1, CV_8U);
        EXPECT_FALSE(cv::LoadTMPZSTD(damaged, out)) << c.first;
        // out must still be the one element it held before, even where the first piece unpacked
        // well.
        EXPECT_EQ(out.total(), 1u) << c.first;
    }
    testing::internal::GetCapturedStderr();
}

TEST_F(DamagedMatrixFile, RawFilesFailCleanly)
{
    const QString path = m_dir.file(QStringLiteral("good.raw"));
    cv::Mat m(6, 5, CV_64F);
    cv::randu(m, 0, 1);
    ASSERT_TRUE(cv::SaveRawMatrix(path, m));
    const QByteArray good = readAll(path);
    // The good file has 12 + 6 * 5 * 8 = 252 bytes; with 7 rows it would need 292.
    expectCleanFailures(good, &cv::LoadRawMatrix,
                        {{"more rows", [](QByteArray &b) { setI32(b, 0, 7); }},
                         {"huge sizes",
                          [](QByteArray &b) {
                              setI32(b, 0, 0x7fffffff);
                              setI32(b, 4, 0x7fffffff);
                          }},
                         {"negative cols", [](QByteArray &b) { setI32(b, 4, -1); }},
                         {"no such type", [](QByteArray &b) { setI32(b, 8, 4096); }},
                         {"byte count past 64 bits", [](QByteArray &b) {
                              // Again 2^64 bytes, or 0 after wrapping, a size that a file of 252
                              // bytes would seem to cover.
                              setI32(b, 0, 1 << 26);
                              setI32(b, 4, 1 << 26);
                              setI32(b, 8, CV_64FC(512));
                          }}});
}

// A pipe tells no size to check a raw header against: a claimed matrix of
// exabytes fails to be allocated and is reported, where it threw past the
// loader.
TEST_F(DamagedMatrixFile, PipeHeadersClaimingTooMuchFailCleanly)
{
    const QByteArray fifo = QFile::encodeName(m_dir.file(QStringLiteral("pipe")));
    ASSERT_EQ(mkfifo(fifo.constData(), 0600), 0);
    QByteArray header(12, '\0');
    // The square of 0x7fff0000 is about 4.6e18 one-byte elements. That still fits into 64 bits, so
    // an overflow check alone does not stop it and the failure has to come from the allocation.
    setI32(header, 0, 0x7fff0000);
    setI32(header, 4, 0x7fff0000);
    setI32(header, 8, CV_8U);
    LogCapture log;
    cv::Mat out;
    bool loaded = true;
    // Opening a pipe for reading waits until a writer opens it too, so the loader needs a thread
    // of its own. loaded starts as true, so the false expected below can only come from the
    // loader.
    std::thread reader([&] { loaded = cv::LoadRawMatrix(QFile::decodeName(fifo), out); });
    // Opening the pipe for writing waits for the loader to open it; closing
    // it ends what the loader can read.
    const int fd = ::open(fifo.constData(), O_WRONLY);
    if (fd >= 0) {
        EXPECT_EQ(::write(fd, header.constData(), size_t(header.size())), header.size());
        ::close(fd);
    }
    // Joined before the ASSERT: a failed ASSERT leaves the function, and destroying a thread that
    // is still joinable ends the whole program. Only after the join may loaded and out be read
    // here.
    reader.join();
    ASSERT_GE(fd, 0);
    EXPECT_FALSE(loaded);
    EXPECT_TRUE(log.contains(QStringLiteral(" ERROR")) ||
                log.contains(QStringLiteral(" Out of memory")));
    EXPECT_TRUE(out.empty());
}

TEST_F(DamagedMatrixFile, Tmp1FilesFailCleanly)
{
    QByteArray d = rleHeader(8, 2, CV_64F);
    d.append(char(0));
    for (int k = 0; k < 8; ++k)
        putF64(d, k);
    d.append(char(8));
    putF64(d, 1.0);
    // The first record takes 1 + 64 bytes, so the flag of the second is at 20 + 65. Changed to 0
    // it asks for 64 bytes of values where 8 are left. 3 rows would need a third record, and 7
    // columns make 14 elements, no multiple of 8.
    expectCleanFailures(d, &cv::LoadRLEBlock,
                        {{"magic", [](QByteArray &b) { b[3] = 0; }},
                         {"more rows", [](QByteArray &b) { setI32(b, 8, 3); }},
                         {"huge rows", [](QByteArray &b) { setI32(b, 8, 0x7fffffff); }},
                         {"negative cols", [](QByteArray &b) { setI32(b, 4, -8); }},
                         {"not a multiple of 8", [](QByteArray &b) { setI32(b, 4, 7); }},
                         {"two channels", [](QByteArray &b) { setI32(b, 12, 2); }},
                         {"unknown type", [](QByteArray &b) { setI32(b, 16, CV_16U); }},
                         {"literal flag on a run", [](QByteArray &b) { b[20 + 65] = 0; }}});

    QByteArray f = rleHeader(8, 4, CV_32F);
    f.append(char(4));
    putF32(f, 1.0f);
    f.append(char(0));
    for (int k = 0; k < 16; ++k)
        putF32(f, float(k));
    // 8 rows would need four tiles where there are two. With the first flag set to 0, the first
    // tile takes the next 64 bytes and the second starts at offset 85, on the last byte of 14.0f;
    // that byte is 0x41, neither 0 nor 4.
    expectCleanFailures(f, &cv::LoadRLEBlock,
                        {{"more tile rows", [](QByteArray &b) { setI32(b, 8, 8); }},
                         {"huge cols", [](QByteArray &b) { setI32(b, 4, 0x7ffffff0); }},
                         {"literal flag on a run", [](QByteArray &b) { b[20] = 0; }}});

    // The decoders are bounded by the size they are given.
    cv::Mat out;
    const QByteArray whole = f;
    EXPECT_TRUE(cv::LoadRLEBlockFloat(reinterpret_cast<const uchar *>(whole.constData()),
                                      whole.size(), out));
    EXPECT_FALSE(cv::LoadRLEBlockFloat(reinterpret_cast<const uchar *>(whole.constData()),
                                       whole.size() - 1, out));
    // 19 bytes are one short of the header, so the type field at 16 is incomplete.
    EXPECT_FALSE(cv::LoadRLEBlockInt(reinterpret_cast<const uchar *>(whole.constData()), 19, out));
}

TEST(MatrixFiles, WritersReportFailuresAndKeepTheOldFile)
{
    TempFolder dir;
    const QString missing = dir.file(QStringLiteral("no/such/folder/m.tmp"));
    const cv::Mat m = cv::Mat::ones(2, 2, CV_64F);
    // One capture serves the whole test because the messages differ: "Failed to write " is not a
    // part of "Failed to ZSTD write ".
    LogCapture log;
    EXPECT_FALSE(cv::SaveTMPZSTD(missing, m, 1));
    EXPECT_TRUE(log.contains(QStringLiteral("Failed to ZSTD write ")));
    EXPECT_FALSE(cv::SaveRawMatrix(missing, m));
    EXPECT_TRUE(log.contains(QStringLiteral("Failed to write ")));
    EXPECT_FALSE(cv::SaveBlockQuantization(missing, m, 0.001, kInvalid, 1000));
    EXPECT_TRUE(log.contains(QStringLiteral("Can not open ofstream")));

    const QString path = dir.file(QStringLiteral("keep.tmp"));
    ASSERT_TRUE(cv::SaveTMPZSTD(path, m, 1));
    const QByteArray before = readAll(path);
    EXPECT_FALSE(cv::SaveTMPZSTD(path, cv::Mat(), 1));
    EXPECT_TRUE(log.contains(QStringLiteral(" Image empty")));
    EXPECT_EQ(readAll(path), before);
}

namespace {

// A disk that fills in the middle of a write: what write gives with files
// limited to 64 KiB, the limit lifted again after it.
bool onFullDisk(const std::function<bool()> &write)
{
    // Going past the limit raises SIGXFSZ, which by default ends the process. Ignored, it lets the
    // write fail with an error that the writer can report. The signal stays ignored after this
    // function.
    std::signal(SIGXFSZ, SIG_IGN);
    rlimit old{};
    getrlimit(RLIMIT_FSIZE, &old);
    rlimit full = old;
    // Only the soft limit is lowered. A process may raise it again up to its hard limit, which the
    // call that puts old back depends on.
    full.rlim_cur = 64 * 1024;
    setrlimit(RLIMIT_FSIZE, &full);
    const bool written = write();
    // The limit holds for every file the process writes, so it is lifted before the test goes on.
    setrlimit(RLIMIT_FSIZE, &old);
    return written;
}

} // namespace

// A disk that fills in the middle of a write: reported, and the old file
// stays as it was, not a part of the new one.
TEST(MatrixFiles, WritersReportAFullDiskAndKeepTheOldFile)
{
    using Writer = std::function<bool(const QString &, const cv::Mat &)>;
    const std::pair<const char *, Writer> writers[] = {
        {"zstd", [](const QString &p, const cv::Mat &m) { return cv::SaveTMPZSTD(p, m, 1); }},
        {"raw", [](const QString &p, const cv::Mat &m) { return cv::SaveRawMatrix(p, m); }},
        {"qdim", [](const QString &p, const cv::Mat &m) {
             return cv::SaveBlockQuantization(p, m, 0.001, kInvalid, 1000);
         }}};
    TempFolder dir;
    cv::Mat large(300, 300, CV_64F); // hardly compresses, far past the limit
    // The elements take 720,000 bytes against a limit of 65,536. For qdim, values from 0 to 1 in
    // steps of 0.001 need 10 bits, so two planes of 90,000 bytes each before the PNG compression.
    cv::randu(large, 0, 1);
    for (const auto &w : writers) {
        const QString path = dir.file(QStringLiteral("keep"));
        // The 4 x 4 raster stays far below the limit and gives the old file. All three writers use
        // the same path, so the second and third replace what the one before left there.
        ASSERT_TRUE(w.second(path, raster(4, 4, CV_64F))) << w.first;
        const QByteArray before = readAll(path);
        LogCapture log;
        EXPECT_FALSE(onFullDisk([&] { return w.second(path, large); })) << w.first;
        EXPECT_TRUE(log.contains(QStringLiteral(" Write failed"))) << w.first;
        EXPECT_EQ(readAll(path), before) << w.first;
        // The old file must be the only one in the folder, so a writer that works through a
        // temporary file has to remove it after a failure.
        EXPECT_EQ(QDir(dir.path()).entryList(QDir::Files), QStringList{"keep"}) << w.first;
    }
}

// An unsynced write (a swap file, renamed into place by its writer) keeps
// no old file, but reports the full disk and leaves nothing half written.
TEST(MatrixFiles, UnsyncedWriterReportsAFullDiskAndLeavesNothing)
{
    TempFolder dir;
    cv::Mat large(300, 300, CV_64F);
    cv::randu(large, 0, 1);
    const QString path = dir.file(QStringLiteral("swap"));
    LogCapture log;
    // The whole file would take 12 + 720,000 bytes, so the limit is met with part of it already
    // written.
    EXPECT_FALSE(onFullDisk([&] { return cv::SaveRawMatrix(path, large, false); }));
    EXPECT_TRUE(log.contains(QStringLiteral(" Write failed")));
    // Nothing stood at path before, so an empty folder means that the part already written was
    // removed.
    EXPECT_TRUE(QDir(dir.path()).entryList(QDir::Files).isEmpty());
}
