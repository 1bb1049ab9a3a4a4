/*
 * Checks how matrices become colour or grey pixels, how they convert to and from QImage, and how
 * they survive a trip through image files. Small hand-made matrices go in, and pixels, types or
 * buffer addresses are compared with values worked out by hand. Colour triples are expected in
 * red, green, blue order, while four-channel matrices keep blue, green, red, alpha unless a type
 * is requested. Failures are recognised by the returned value and by log text, so those tests
 * create their LogCapture before the call it observes.
 */
#include "matrix/matrixIO.h"
#include "matrix/matrixhelp.h"

#include "MatrixTestValues.h"
#include "TestSupport.h"

#include <gtest/gtest.h>

#include <QColor>
#include <QFile>
#include <QImage>
#include <QImageReader>
#include <QtEndian>

#include <cmath>
#include <limits>

namespace {

const double kNaN = std::numeric_limits<double>::quiet_NaN();

// Expected colour for a hue at full saturation and value, in red, green, blue order. The ramp runs
// backwards: the low end of a range is hue 255, the high end hue 0.
cv::Vec3b hue(int h)
{
    const QColor c = QColor::fromHsv(h, 255, 255);
    return cv::Vec3b(uchar(c.red()), uchar(c.green()), uchar(c.blue()));
}

} // namespace

// ---- Matrix to image mapping ----

TEST(MatrixToColor, HueRampOverOwnOrGivenRange)
{
    // Without a given range the matrix's own 0 to 10 is used. The middle value 5 gives (1 - 0.5) *
    // 255 = 127.5, cut to hue 127.
    cv::Mat_<cv::Vec3b> c = cv::matrix2Color(rowOf({0, 5, 10}));
    ASSERT_EQ(c.size(), cv::Size(3, 1));
    EXPECT_EQ(c(0), hue(255));
    EXPECT_EQ(c(1), hue(127));
    EXPECT_EQ(c(2), hue(0));

    c = cv::matrix2Color(cv::Mat::zeros(1, 2, CV_64F));
    EXPECT_EQ(c(1), hue(255)); // range (0, 1)

    // Only 5 lies within 2 to 8. Values on either side are blacked out, not clamped to the end
    // colours, and NaN is treated the same way.
    c = cv::matrix2Color(rowOf({1, 9, kNaN, 5}), 2, 8);
    EXPECT_EQ(c(0), cv::Vec3b(0, 0, 0));
    EXPECT_EQ(c(1), cv::Vec3b(0, 0, 0));
    EXPECT_EQ(c(2), cv::Vec3b(0, 0, 0));
    EXPECT_NE(c(3), cv::Vec3b(0, 0, 0));

    cv::Mat f;
    rowOf({0, 5, 10}).convertTo(f, CV_32F);
    EXPECT_EQ(cv::matrix2Color(f)(1), hue(127));

    // Log scale over (0, 3): L(1) is just below log2(1) = 0 and falls outside.
    c = cv::matrix2Color(rowOf({0, 1, 3}), 0, 3, true);
    EXPECT_EQ(c(0), cv::Vec3b(0, 0, 0));
    // The expected hues fit log2(1 + v): 1 gives 1 and 3 gives 2, so value 1 sits halfway along
    // the ramp although it is a third of the range.
    EXPECT_EQ(c(1), hue(127));
    EXPECT_EQ(c(2), hue(0));

    cv::Mat gray = (cv::Mat_<uchar>(1, 1) << 77);
    EXPECT_EQ(cv::matrix2Color(gray)(0), cv::Vec3b(77, 77, 77));
}

TEST(MatrixToColor, NormalImagesAndSharedColourInput)
{
    cv::Mat n(1, 3, CV_32FC3);
    n.at<cv::Vec3f>(0) = cv::Vec3f(0, 0, 0);
    n.at<cv::Vec3f>(1) = cv::Vec3f(1, 0, -1);
    // Tiny but not zero, so not black: (0.001 + 1) / 2 * 255 = 127.6 is cut to 127. Components are
    // mapped as they are; scaled to unit length, the first would give 255.
    n.at<cv::Vec3f>(2) = cv::Vec3f(0.001f, 0, 0);
    cv::Mat_<cv::Vec3b> c = cv::matrix2Color(n);
    EXPECT_EQ(c(0), cv::Vec3b(0, 0, 0));
    EXPECT_EQ(c(1), cv::Vec3b(255, 127, 0));
    EXPECT_EQ(c(2), cv::Vec3b(127, 127, 127));
    cv::Mat nd;
    n.convertTo(nd, CV_64FC3);
    EXPECT_TRUE(cv::isSameMat(cv::matrix2Color(nd), c));

    cv::Mat rgb(2, 2, CV_8UC3, cv::Scalar(1, 2, 3));
    cv::Mat_<cv::Vec3b> same = cv::matrix2Color(rgb);
    // An 8-bit colour matrix comes back as a header on the same pixels, so writing to the result
    // changes the input. A caller that wants its own pixels has to clone.
    EXPECT_EQ(same.data, rgb.data);
    same(0, 0) = cv::Vec3b(9, 9, 9);
    EXPECT_EQ(rgb.at<cv::Vec3b>(0, 0), cv::Vec3b(9, 9, 9));

    LogCapture log;
    EXPECT_EQ(cv::matrix2Color(cv::Mat::zeros(2, 3, CV_16U)).size(), cv::Size(3, 2));
    EXPECT_TRUE(log.contains(QStringLiteral("Type not supported yet: ")));
    EXPECT_TRUE(cv::matrix2Color(cv::Mat()).empty());
}

TEST(MatrixToColor, CyclicRepeatsEveryPeriod)
{
    // 0.25 and 1.25 leave the same remainder 0.25 for period 1, so they share a colour.
    cv::Mat_<cv::Vec3b> c = cv::matrix2ColorCyclic(rowOf({0.25, 1.25, 5}), 0, 2, 1);
    EXPECT_EQ(c(0), c(1));
    EXPECT_NE(c(0), cv::Vec3b(0, 0, 0));
    EXPECT_EQ(c(2), cv::Vec3b(0, 0, 0)); // above max

    cv::Mat ints = (cv::Mat_<int>(1, 3) << -3, 3, 1);
    c = cv::matrix2ColorCyclic(ints, -10, 10, 2);
    // -3 is inside -10 to 10, so it is the remainder that blackens it: in C++ it keeps the sign of
    // the dividend.
    EXPECT_EQ(c(0), cv::Vec3b(0, 0, 0)); // remainder -1 falls outside (0, 1)
    EXPECT_EQ(c(1), c(2));               // 3 mod 2 = 1 mod 2
    // A period below 1 has no integer remainder: nothing is coloured.
    c = cv::matrix2ColorCyclic(ints, -10, 10, 0.5);
    EXPECT_EQ(cv::countNonZero(c.reshape(1)), 0);
}

TEST(MatrixToGray, ScalesClampsAndAverages)
{
    cv::Mat_<uchar> g = cv::matrix2Gray(rowOf({0, 0.5, 1}));
    EXPECT_EQ(g(0), 0);
    EXPECT_EQ(g(1), 127);
    EXPECT_EQ(g(2), 255);

    // Beyond the range: clamped, not wrapped round; NaN is black.
    g = cv::matrix2Gray(rowOf({1.004, -0.2, kNaN, 1e300}), 0, 1);
    // 1.004 * 255 is 256.02, which would wrap to 0 in a byte, and 1e300 fits no integer type, so
    // the limit has to be applied before the conversion.
    EXPECT_EQ(g(0), 255);
    EXPECT_EQ(g(1), 0);
    EXPECT_EQ(g(2), 0);
    EXPECT_EQ(g(3), 255);
    cv::Mat f;
    rowOf({1.004, -0.2, kNaN}).convertTo(f, CV_32F);
    g = cv::matrix2Gray(f, 0, 1);
    EXPECT_EQ(g(0), 255);
    EXPECT_EQ(g(1), 0);
    EXPECT_EQ(g(2), 0);

    cv::Mat rgb(1, 1, CV_8UC3, cv::Scalar(255, 255, 254));
    // (255 + 255 + 254) / 3 = 254.67 is cut to 254. The sum 764 needs more than eight bits.
    EXPECT_EQ(cv::matrix2Gray(rgb)(0), 254);

    cv::Mat bytes = (cv::Mat_<uchar>(1, 2) << 3, 4);
    EXPECT_EQ(cv::matrix2Gray(bytes).data, bytes.data);

    LogCapture log;
    EXPECT_EQ(cv::matrix2Gray(cv::Mat::zeros(2, 2, CV_16S)).size(), cv::Size(2, 2));
    EXPECT_TRUE(log.contains(QStringLiteral("Type not supported yet: ")));
}

// ---- Image conversion ----

TEST(ImageConversion, ColourMatrixAndRgbImageBothWays)
{
    cv::Mat m(2, 3, CV_8UC3, cv::Scalar(10, 20, 30));
    QImage image = cv::Mat2QImage(m);
    ASSERT_EQ(image.format(), QImage::Format_RGB888);
    EXPECT_EQ(image.width(), 3);
    EXPECT_EQ(image.height(), 2);
    // Three pixels take 9 bytes, and a QImage that allocates its own lines pads them to a multiple
    // of four, here 12. A copy that ignored the padding would show up in this second line.
    EXPECT_EQ(image.pixel(2, 1), qRgb(10, 20, 30));
    EXPECT_TRUE(cv::isSameMat(cv::QImage2Mat(image, -1), m));
    EXPECT_TRUE(cv::isSameMat(cv::QImage2Mat(image, CV_8UC3), m));

    QImage shared = cv::Mat2QImageBuffer(m);
    // constBits() is used because bits() may detach and copy, which would hide the sharing. The
    // matrix's memory must stay allocated while the image is read.
    EXPECT_EQ(shared.constBits(), m.data);
}

TEST(ImageConversion, AlphaImagesKeepTheirByteOrder)
{
    QImage red(1, 1, QImage::Format_ARGB32);
    red.setPixel(0, 0, qRgba(255, 0, 0, 255));
    // An ARGB32 pixel is one 32-bit value, stored on little-endian machines as blue, green, red,
    // alpha. Automatic mode keeps those bytes; asking for CV_8UC4 puts red first.
    EXPECT_EQ(cv::QImage2Mat(red, -1).at<cv::Vec4b>(0), cv::Vec4b(0, 0, 255, 255));
    EXPECT_EQ(cv::QImage2Mat(red, CV_8UC4).at<cv::Vec4b>(0), cv::Vec4b(255, 0, 0, 255));

    cv::Mat bgra(1, 2, CV_8UC4, cv::Scalar(1, 2, 3, 128));
    QImage image = cv::Mat2QImage(bgra);
    ASSERT_EQ(image.format(), QImage::Format_ARGB32);
    EXPECT_EQ(image.pixel(1, 0), qRgba(3, 2, 1, 128));
    EXPECT_TRUE(cv::isSameMat(cv::QImage2Mat(image), bgra));
}

TEST(ImageConversion, GrayAndFloatMatrices)
{
    cv::Mat g = (cv::Mat_<uchar>(2, 2) << 0, 100, 200, 255);
    QImage image = cv::Mat2QImage(g);
    ASSERT_EQ(image.format(), QImage::Format_Indexed8);
    ASSERT_EQ(image.colorCount(), 256);
    EXPECT_EQ(image.color(100), 0xFF646464u);
    EXPECT_EQ(image.pixel(0, 1), qRgb(200, 200, 200));
    EXPECT_TRUE(cv::isSameMat(cv::QImage2Mat(image, -1), g));
    EXPECT_TRUE(cv::isSameMat(cv::QImage2Mat(image, CV_8UC1), g));

    // Palette images: the indices automatically, the grey values on request.
    QImage palette(2, 1, QImage::Format_Indexed8);
    palette.setColorTable({qRgb(0, 0, 0), qRgb(250, 250, 250)});
    // For an indexed image setPixel takes a table index, not a colour, so this pixel shows table
    // entry 1, grey 250.
    palette.setPixel(0, 0, 1);
    palette.setPixel(1, 0, 0);
    EXPECT_EQ(cv::QImage2Mat(palette, -1).at<uchar>(0), 1);
    EXPECT_EQ(cv::QImage2Mat(palette, CV_8UC1).at<uchar>(0), 250);

    cv::Mat d = (cv::Mat_<double>(1, 3) << 0, 0.5, 1);
    image = cv::Mat2QImage(d);
    ASSERT_EQ(image.format(), QImage::Format_Indexed8);
    EXPECT_EQ(image.pixel(1, 0), qRgb(127, 127, 127));
    QImage buffered = cv::Mat2QImageBuffer(d);
    EXPECT_EQ(buffered.pixelIndex(2, 0), 255);

    LogCapture log;
    EXPECT_TRUE(cv::Mat2QImage(cv::Mat::zeros(1, 1, CV_16S)).isNull());
    EXPECT_TRUE(log.contains(QStringLiteral(" Type not suported yet")));
    QImage null;
    EXPECT_TRUE(cv::QImage2Mat(null).empty());
    EXPECT_TRUE(log.contains(QStringLiteral(" Empty Image")));
    QImage rgb16(1, 1, QImage::Format_RGB16);
    EXPECT_TRUE(cv::QImage2Mat(rgb16, -1).empty());
    EXPECT_TRUE(cv::QImage2Mat(rgb16, 5).empty());
    EXPECT_TRUE(log.contains(QStringLiteral(" Image File format not supported")));
}

// ---- Image files ----

struct FileCase
{
    const char *name;
    int type;
    int readType; // what the file reads back as
    bool exact;   // lossless
};

class ImageFiles : public ::testing::TestWithParam<FileCase>
{
};

TEST_P(ImageFiles, WriteAndReadBack)
{
    const FileCase c = GetParam();
    TempFolder dir;
    // Unicode in the path: files go through Qt, not through narrow strings.
    const QString path =
        dir.file(QString::fromUtf8("bild-\xc3\xa4\xe2\x82\xac-") + QString::fromLatin1(c.name));
    // Big enough for the resolution levels of JPEG 2000.
    cv::Mat m(40, 48, c.type);
    uchar *p = m.ptr();
    // Each sample is 2 * row + 2 * column + 20 * channel: sample 7 of row 1 with three channels is
    // column 2, channel 1, so 2 + 4 + 20 = 26. The largest is 78 + 94 + 60 = 232, so nothing wraps
    // and the picture stays smooth for the lossy formats.
    for (int r = 0; r < m.rows; ++r)
        for (int i = 0; i < m.cols * m.channels(); ++i)
            *p++ = uchar(r * 2 + (i / m.channels()) * 2 + (i % m.channels()) * 20);
    if (c.type == CV_8UC4)
        m.forEach<cv::Vec4b>([](cv::Vec4b &p, const int *) { p[3] = 255; });
    ASSERT_TRUE(cv::imwriteUni(path, m));
    ASSERT_TRUE(QFile::exists(path));
    cv::Mat back;
    ASSERT_TRUE(cv::imreadUni(path, back));
    ASSERT_EQ(back.type(), c.readType);
    ASSERT_EQ(back.size(), m.size());
    // Cases that change type on reading, g.BMP and c.jp2, are checked for type and size only. For
    // JPEG and WebP the L1 norm adds up 40 * 48 * 3 = 5760 differences, whose mean must stay below
    // 6.
    if (c.exact && c.readType == c.type) {
        EXPECT_TRUE(cv::isSameMat(back, m));
    } else if (c.readType == CV_8UC3 && c.type == CV_8UC3) {
        // Lossy formats: close to the smooth pixels on average.
        EXPECT_LT(cv::norm(back, m, cv::NORM_L1) / double(m.total() * 3), 6.0);
    }
}

// A new format needs the type it reads back as, which can differ from the written one: grey BMP
// returns three channels, JPEG 2000 four.
INSTANTIATE_TEST_SUITE_P(Formats, ImageFiles,
                         ::testing::Values(FileCase{"g.png", CV_8UC1, CV_8UC1, true},
                                           FileCase{"c.png", CV_8UC3, CV_8UC3, true},
                                           FileCase{"a.png", CV_8UC4, CV_8UC4, true},
                                           FileCase{"c.tif", CV_8UC3, CV_8UC3, true},
                                           FileCase{"c.bmp", CV_8UC3, CV_8UC3, true},
                                           FileCase{"g.BMP", CV_8UC1, CV_8UC3, false},
                                           FileCase{"c.jpg", CV_8UC3, CV_8UC3, false},
                                           FileCase{"c.webp", CV_8UC3, CV_8UC3, false},
                                           FileCase{"c.jp2", CV_8UC3, CV_8UC4, false}),
                         vyxtest::CaseName());

TEST(ImageFilesSpecial, FloatIntAndNormalMatrices)
{
    TempFolder dir;
    cv::Mat back;
    const QString gray = dir.file(QStringLiteral("d.png"));
    ASSERT_TRUE(cv::imwriteUni(gray, (cv::Mat_<double>(1, 3) << 0, 0.5, 1)));
    ASSERT_TRUE(cv::imreadUni(gray, back));
    ASSERT_EQ(back.type(), CV_8UC1);
    EXPECT_EQ(back.at<uchar>(2), 255);

    const QString ints = dir.file(QStringLiteral("i.png"));
    // Each int is a packed colour 0x00RRGGBB. The zero top byte is not stored as alpha, since the
    // file reads back with three channels.
    cv::Mat labels = (cv::Mat_<int>(1, 2) << 0x00102030, 0x00FFFFFF);
    ASSERT_TRUE(cv::imwriteUni(ints, labels));
    ASSERT_TRUE(cv::imreadUni(ints, back));
    ASSERT_EQ(back.type(), CV_8UC3);
    EXPECT_EQ(back.at<cv::Vec3b>(0), cv::Vec3b(0x10, 0x20, 0x30));

    const QString normals = dir.file(QStringLiteral("n.png"));
    cv::Mat n(1, 1, CV_64FC3, cv::Scalar(1, 0, -1));
    ASSERT_TRUE(cv::imwriteUni(normals, n));
    ASSERT_TRUE(cv::imreadUni(normals, back));
    EXPECT_EQ(back.at<cv::Vec3b>(0), cv::Vec3b(255, 127, 0));

    const QString indexed = dir.file(QStringLiteral("x.png"));
    ASSERT_TRUE(cv::imwriteUni(indexed, cv::Mat(2, 2, CV_8UC3, cv::Scalar(5, 6, 7)), true));
    QImageReader reader(indexed);
    EXPECT_EQ(reader.read().format(), QImage::Format_Indexed8);
}

TEST(ImageFilesSpecial, DdsIsWrittenUncompressedWithAlpha)
{
    TempFolder dir;
    const QString path = dir.file(QStringLiteral("t.dds"));
    cv::Mat bgra(2, 3, CV_8UC4, cv::Scalar(1, 2, 3, 4));
    ASSERT_TRUE(cv::imwriteUni(path, bgra));
    const QByteArray f = readAll(path);
    // The four magic bytes and the 124-byte header make 128, followed by 6 pixels of 4 bytes, 152
    // in all. Offsets below count from the start of the file, magic included.
    ASSERT_EQ(f.size(), 128 + 2 * 3 * 4);
    EXPECT_EQ(f.left(4), QByteArray("DDS "));
    auto u32 = [&f](int offset) {
        return qFromLittleEndian<quint32>(reinterpret_cast<const uchar *>(f.constData()) + offset);
    };
    EXPECT_EQ(u32(4), 124u);
    EXPECT_EQ(u32(12), 2u);  // height
    EXPECT_EQ(u32(16), 3u);  // width
    EXPECT_EQ(u32(88), 32u); // bits per pixel
    EXPECT_EQ(f.mid(128, 4), QByteArray("\x01\x02\x03\x04", 4));
}

TEST(ImageFilesSpecial, Jpeg2000ErrorsAreReportedNotThrown)
{
    TempFolder dir;
    LogCapture log;
    // Too small for the codec's resolution levels.
    EXPECT_FALSE(cv::imwriteUni(dir.file(QStringLiteral("tiny.jp2")),
                                cv::Mat(2, 2, CV_8UC3, cv::Scalar(1, 2, 3))));
    EXPECT_TRUE(log.contains(QStringLiteral("Failed to write Image: ")));
}

TEST(ImageFilesSpecial, RefusalsAndUnreadableFiles)
{
    TempFolder dir;
    LogCapture log;
    cv::Mat out;
    EXPECT_FALSE(cv::imreadUni(dir.file(QStringLiteral("missing.png")), out));
    // A missing file gives false without a log entry. This has to be checked before the unreadable
    // file below adds one.
    EXPECT_TRUE(log.lines().isEmpty());

    const QString text = dir.file(QStringLiteral("text.png"));
    ASSERT_TRUE(writeAll(text, "not an image at all"));
    EXPECT_FALSE(cv::imreadUni(text, out));
    EXPECT_TRUE(log.contains(QStringLiteral("Image can not be read: ")));

    const QString path = dir.file(QStringLiteral("w.png"));
    cv::Mat wide(4, 8, CV_8UC1, cv::Scalar(3));
    // The view takes 3 of 8 columns, so its rows are not adjacent in memory. The refusal must
    // leave no file behind.
    EXPECT_FALSE(cv::imwriteUni(path, wide.colRange(0, 3)));
    EXPECT_TRUE(log.contains(QStringLiteral(" Not a continues matrix or empty ")));
    EXPECT_FALSE(QFile::exists(path));

    log.clear();
    EXPECT_FALSE(cv::imwriteUni(path, cv::Mat::zeros(2, 2, CV_16U)));
    EXPECT_TRUE(log.contains(QStringLiteral(" Format not supported")));
    EXPECT_TRUE(log.contains(QStringLiteral(" Null QImage or invalid format")));
    EXPECT_TRUE(log.contains(QStringLiteral("Failed to write Image: ")));
    EXPECT_FALSE(QFile::exists(path));
}
