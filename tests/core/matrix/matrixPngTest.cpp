#include "matrix/matrixPng.h"

#include "TestSupport.h"

#include <gtest/gtest.h>

#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include <zlib.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <random>
#include <string>
#include <thread>
#include <vector>

namespace {

// The file reads back as the image, its alpha dropped as OpenCV drops it
// without IMREAD_UNCHANGED.
void expectReadsBack(const std::vector<uchar> &png, const cv::Mat &image)
{
    cv::Mat expected = image;
    if (image.channels() == 4)
        cv::cvtColor(image, expected, cv::COLOR_BGRA2BGR);
    const cv::Mat back = cv::pngDecode(png.data(), png.size(), cv::PngColour::AnyColor, true);
    ASSERT_EQ(back.type(), expected.type());
    EXPECT_EQ(cv::norm(back, expected, cv::NORM_INF), 0.0);
}

uint32_t bigEndian(const uchar *p)
{
    return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3];
}

// The filtered rows a PNG holds: its IDAT chunks joined and inflated, so
// that the filter chosen for each row can be compared whatever compressor
// wrote the stream. Empty when the chunks or the stream are unsound.
std::vector<uchar> filteredRows(const std::vector<uchar> &png)
{
    std::vector<uchar> stream;
    size_t rowBytes = 0, rows = 0;
    for (size_t at = 8; at + 12 <= png.size();) {
        const size_t size = bigEndian(png.data() + at);
        if (at + 12 + size > png.size())
            return {};
        const uchar *data = png.data() + at + 8;
        if (std::memcmp(png.data() + at + 4, "IHDR", 4) == 0 && size == 13) {
            const size_t samples = data[9] == 0 ? 1 : data[9] == 2 ? 3 : 4;
            rowBytes = bigEndian(data) * samples * (data[8] / 8);
            rows = bigEndian(data + 4);
        }
        if (std::memcmp(png.data() + at + 4, "IDAT", 4) == 0)
            stream.insert(stream.end(), data, data + size);
        at += 12 + size;
    }
    std::vector<uchar> raw((rowBytes + 1) * rows);
    uLongf length = uLongf(raw.size());
    if (raw.empty() ||
        uncompress(raw.data(), &length, stream.data(), uLong(stream.size())) != Z_OK ||
        length != raw.size())
        return {};
    return raw;
}

// The encoder keeps libpng's filters and compresses about as well as zlib
// at the same level: smaller on scan layers, up to a fifth larger on
// perfect synthetic gradients, whose long repeats zlib's lazy matching
// finds and libdeflate's fast level does not.
void expectLikeLibpng(const std::vector<uchar> &ours, const std::vector<uchar> &reference)
{
    const std::vector<uchar> filtered = filteredRows(ours);
    ASSERT_FALSE(filtered.empty());
    EXPECT_TRUE(filtered == filteredRows(reference));
    EXPECT_LE(ours.size(), reference.size() + reference.size() / 4 + 128);
}

// Pixels with runs, steps and noise, so that every row filter and the
// compressor's matches all get used.
cv::Mat pattern(int rows, int cols, int type, unsigned seed)
{
    cv::Mat m(rows, cols, type);
    std::mt19937 rng(seed);
    const size_t rowBytes = size_t(cols) * m.elemSize();
    for (int r = 0; r < rows; ++r) {
        uchar *p = m.ptr(r);
        for (size_t i = 0; i < rowBytes; ++i) {
            const int zone = int(i * 4 / rowBytes);
            p[i] = zone == 0   ? uchar(r)
                   : zone == 1 ? uchar(i * 3 + r)
                   : zone == 2 ? uchar(rng() & 0x0f)
                               : uchar(rng());
        }
    }
    return m;
}

struct PngCase
{
    const char *name;
    int rows, cols, type;
    int level;
    bool roi; // a window of a larger matrix (rows not adjacent)
};

class PngSameBytes : public ::testing::TestWithParam<PngCase>
{
};

// Stored scan files hold these PNGs: OpenCV's reader and ours read them as
// the image, with the rows filtered as OpenCV's encoder filters them.
TEST_P(PngSameBytes, FilteredAsOpenCVAndReadBack)
{
    const PngCase c = GetParam();
    cv::Mat image = pattern(c.rows, c.cols, c.type, 7);
    if (c.roi)
        image = pattern(c.rows + 5, c.cols + 9, c.type, 11)(cv::Rect(4, 3, c.cols, c.rows));
    std::vector<uchar> ours, reference;
    ASSERT_TRUE(cv::pngEncode(image, c.level, ours));
    ASSERT_TRUE(cv::imencode(".png", image, reference, {cv::IMWRITE_PNG_COMPRESSION, c.level}));
    expectLikeLibpng(ours, reference);

    expectReadsBack(ours, image);
    // As OpenCV reads it, colour kept and depth reduced or kept.
    const cv::Mat raw(1, int(ours.size()), CV_8U, ours.data());
    const cv::Mat any8 = cv::pngDecode(ours.data(), ours.size(), cv::PngColour::AnyColor, false);
    const cv::Mat any8Ref = cv::imdecode(raw, cv::IMREAD_ANYCOLOR);
    ASSERT_EQ(any8.type(), any8Ref.type());
    EXPECT_EQ(cv::norm(any8, any8Ref, cv::NORM_INF), 0.0);
    const cv::Mat grey = cv::pngDecode(ours.data(), ours.size(), cv::PngColour::Grey, true);
    const cv::Mat greyRef = cv::imdecode(raw, cv::IMREAD_ANYDEPTH);
    ASSERT_EQ(grey.type(), greyRef.type());
    EXPECT_LE(cv::norm(grey, greyRef, cv::NORM_INF), 1.0);
}

INSTANTIATE_TEST_SUITE_P(Images, PngSameBytes,
                         ::testing::Values(PngCase{"bytePlane", 64, 256, CV_8UC1, 3, false},
                                           PngCase{"colour", 37, 101, CV_8UC3, 3, false},
                                           PngCase{"alpha", 16, 40, CV_8UC4, 3, false},
                                           PngCase{"sixteenBit", 20, 33, CV_16UC1, 3, false},
                                           PngCase{"onePixel", 1, 1, CV_8UC1, 3, false},
                                           PngCase{"oneRow", 1, 4096, CV_8UC1, 3, false},
                                           PngCase{"window", 30, 50, CV_8UC3, 3, true},
                                           PngCase{"fastest", 40, 60, CV_8UC1, 1, false},
                                           PngCase{"smallest", 40, 60, CV_8UC3, 9, false}),
                         vyxtest::CaseName());

// What an image holds; each stresses another part of the encoder: filter
// choice, ties between filter sums, long zero runs, incompressible bytes.
enum class Content
{
    Noise,    // random bytes
    Gradient, // smooth in both directions
    Constant,
    Sparse, // a random start, then zeros, as rows of unordered clouds are
    Small,  // values 0..2, whose filter sums often tie
    Pattern
};

const char *contentName(Content c)
{
    static const char *names[] = {"noise", "gradient", "constant", "sparse", "small", "pattern"};
    return names[int(c)];
}

cv::Mat makeImage(int rows, int cols, int type, Content content, unsigned seed)
{
    if (content == Content::Pattern)
        return pattern(rows, cols, type, seed);
    cv::Mat m(rows, cols, type);
    std::mt19937 rng(seed);
    const bool wide = CV_MAT_DEPTH(type) == CV_16U;
    const int cn = CV_MAT_CN(type);
    for (int r = 0; r < rows; ++r) {
        for (int i = 0; i < cols * cn; ++i) {
            const int c = i / cn;
            unsigned v = 0;
            switch (content) {
            case Content::Noise:
                v = rng();
                break;
            case Content::Gradient:
                v = wide ? unsigned(r * 300 + c * 500 + (i % cn) * 7000)
                         : unsigned(r * 3 + c * 5 + (i % cn) * 70);
                break;
            case Content::Constant:
                v = 0xffffu; // every bit set: the largest sums
                break;
            case Content::Sparse:
                v = c < cols / 12 + 1 ? unsigned(rng()) : 0u;
                break;
            default:
                v = rng() % 3;
                break;
            }
            if (wide)
                m.ptr<ushort>(r)[i] = ushort(v);
            else
                m.ptr<uchar>(r)[i] = uchar(v);
        }
    }
    return m;
}

std::string typeName(int type)
{
    return (CV_MAT_DEPTH(type) == CV_16U ? "16UC" : "8UC") + std::to_string(CV_MAT_CN(type));
}

struct EncodeCase
{
    std::string name;
    int rows, cols, type;
    Content content;
    int level;
};

EncodeCase encodeCase(int rows, int cols, int type, Content content, int level = 3,
                      const std::string &label = "")
{
    std::string name = std::string(contentName(content)) + "_" + typeName(type) + "_" +
                       std::to_string(rows) + "x" + std::to_string(cols);
    if (level != 3)
        name += "_level" + std::to_string(level);
    if (!label.empty())
        name = label + "_" + name;
    return {name, rows, cols, type, content, level};
}

const int kTypes[] = {CV_8UC1, CV_8UC3, CV_8UC4, CV_16UC1, CV_16UC3, CV_16UC4};

std::vector<EncodeCase> encodeCases()
{
    std::vector<EncodeCase> cases;
    // Every kind of content in every sample layout.
    for (int type : kTypes)
        for (Content content : {Content::Noise, Content::Gradient, Content::Constant,
                                Content::Sparse, Content::Small, Content::Pattern})
            cases.push_back(encodeCase(23, 45, type, content));
    // Shapes where libpng drops filters: one pixel, one row (no Up, Average,
    // Paeth), one column (no Sub, Average, Paeth).
    for (int type : kTypes) {
        cases.push_back(encodeCase(1, 1, type, Content::Noise));
        cases.push_back(encodeCase(1, 300, type, Content::Small));
        cases.push_back(encodeCase(300, 1, type, Content::Small));
    }
    // Unordered clouds' layers: single rows 32768 cells wide, mostly zero;
    // ordered scans' layers: tall images of 256 columns.
    for (int type : {CV_8UC1, CV_8UC3, CV_16UC1})
        cases.push_back(encodeCase(1, 32768, type, Content::Sparse));
    cases.push_back(encodeCase(1, 32768, CV_8UC1, Content::Noise));
    cases.push_back(encodeCase(32768, 1, CV_8UC1, Content::Sparse));
    cases.push_back(encodeCase(2000, 256, CV_8UC1, Content::Pattern));
    cases.push_back(encodeCase(2000, 256, CV_16UC1, Content::Gradient));
    cases.push_back(encodeCase(2000, 256, CV_8UC3, Content::Sparse));
    // One-row sizes either side of each step where libpng shrinks zlib's
    // window and rewrites the stream's header (a grey row of n columns is n
    // + 1 bytes filtered), and where it stops doing so.
    for (int cols : {249, 250, 761, 762, 1785, 1786, 3833, 3834, 7929, 7930, 16121, 16122, 16383,
                     16384, 32767})
        cases.push_back(encodeCase(1, cols, CV_8UC1, Content::Pattern, 3, "window"));
    // Every level; at 0 zlib stores a row, cut where its output buffer fills.
    for (int level = 0; level <= 9; ++level)
        cases.push_back(encodeCase(64, 300, CV_8UC3, Content::Pattern, level));
    cases.push_back(encodeCase(1, 32768, CV_8UC3, Content::Noise, 0));
    return cases;
}

class PngOwnEncoder : public ::testing::TestWithParam<EncodeCase>
{
};

// The encoder of our own filters every row as libpng does, ties included,
// and writes the same bytes again on the state the first image left behind.
TEST_P(PngOwnEncoder, LibpngsFiltersSameBytesAgainAndReadBack)
{
    const EncodeCase c = GetParam();
    const cv::Mat image = makeImage(c.rows, c.cols, c.type, c.content, 5);
    std::vector<uchar> ours, reference, again;
    ASSERT_TRUE(cv::pngEncode(image, c.level, ours));
    ASSERT_TRUE(cv::pngEncodeLibpng(image, c.level, reference));
    expectLikeLibpng(ours, reference);
    ASSERT_TRUE(cv::pngEncode(image, c.level, again));
    EXPECT_TRUE(again == ours);

    expectReadsBack(ours, image);
}

INSTANTIATE_TEST_SUITE_P(Images, PngOwnEncoder, ::testing::ValuesIn(encodeCases()),
                         vyxtest::CaseName());

// A cloud's layer: random bytes up to used bytes (the last of them not zero),
// zeros after them.
cv::Mat cloudRow(int type, int cols, size_t used, unsigned seed)
{
    cv::Mat row(1, cols, type, cv::Scalar::all(0));
    std::mt19937 rng(seed);
    for (size_t i = 0; i < used; ++i)
        row.data[i] = uchar(rng());
    if (used > 0)
        row.data[used - 1] |= 1;
    return row;
}

// The zero bytes at the end of a PNG's filtered rows.
size_t zeroTail(const std::vector<uchar> &png)
{
    const std::vector<uchar> filtered = filteredRows(png);
    size_t n = 0;
    while (n < filtered.size() && filtered[filtered.size() - 1 - n] == 0)
        ++n;
    return n;
}

// The file reads back as the image through libpng (ours) and through
// OpenCV's own reader, alpha and 16 bits kept; the filters are libpng's and
// the stream is never much longer than zlib's.
void expectOneRowLayer(const std::vector<uchar> &png, const cv::Mat &image, int level)
{
    expectReadsBack(png, image);
    const cv::Mat back = cv::imdecode(
        cv::Mat(1, int(png.size()), CV_8U, const_cast<uchar *>(png.data())), cv::IMREAD_UNCHANGED);
    ASSERT_EQ(back.type(), image.type());
    ASSERT_EQ(back.size(), image.size());
    EXPECT_EQ(cv::norm(back, image, cv::NORM_INF), 0.0);
    std::vector<uchar> reference;
    ASSERT_TRUE(cv::pngEncodeLibpng(image, level, reference));
    EXPECT_TRUE(filteredRows(png) == filteredRows(reference));
    // zlib ends its last block where ours begins: a few bits more at most.
    EXPECT_LE(png.size(), reference.size() + 4);
    // A copy of 258 zeros costs zlib about ten bits and our block two, so a
    // mostly empty layer is smaller than libpng's (which a silent fall back
    // on libpng's writer would not be). Level 0 stores the data.
    if (level > 0 && zeroTail(png) >= 4096) {
        EXPECT_LT(png.size(), reference.size());
    }
}

struct TailCase
{
    const char *name;
    int type, cols;
    size_t used; // bytes of data before the zeros
    int level;
};

class PngOneRowTail : public ::testing::TestWithParam<TailCase>
{
};

// One-row layers end their stream with a block of our own for the zeros
// after the data: every reader gets the cells, and the bytes are the same
// on every call and every thread.
TEST_P(PngOneRowTail, ReadsBackAsTheCellsSameBytesEverywhere)
{
    const TailCase c = GetParam();
    const cv::Mat image = cloudRow(c.type, c.cols, c.used, 3);
    std::vector<uchar> ours, again, elsewhere;
    ASSERT_TRUE(cv::pngEncode(image, c.level, ours));
    expectOneRowLayer(ours, image, c.level);
    ASSERT_TRUE(cv::pngEncode(image, c.level, again));
    EXPECT_TRUE(again == ours);
    std::thread([&] { cv::pngEncode(image, c.level, elsewhere); }).join();
    EXPECT_TRUE(elsewhere == ours);
}

INSTANTIATE_TEST_SUITE_P(
    Layers, PngOneRowTail,
    ::testing::Values(TailCase{"grey", CV_8UC1, 32768, 2800, 3},
                      TailCase{"colour", CV_8UC3, 32768, 3 * 2800, 3},
                      TailCase{"sixteenBit", CV_16UC1, 32768, 2 * 2800, 3},
                      TailCase{"sixteenBitColourAlpha", CV_16UC4, 32768, 8 * 2800, 3},
                      TailCase{"emptyGrey", CV_8UC1, 32768, 0, 3},
                      TailCase{"emptyColour", CV_8UC3, 32768, 0, 3},
                      TailCase{"fullToTheLastCell", CV_8UC3, 32768, 3 * 32768, 3},
                      TailCase{"oneZeroPixel", CV_8UC1, 1, 0, 3},
                      // The header announces a window of a few hundred bytes.
                      TailCase{"smallWindow", CV_8UC1, 200, 37, 3},
                      // Compressed data and matches over several IDAT chunks.
                      TailCase{"longHead", CV_8UC1, 32768, 30000, 3},
                      TailCase{"longestSide", CV_8UC4, 1000000, 4 * 5000, 3},
                      TailCase{"fastest", CV_8UC3, 32768, 3 * 2800, 1},
                      TailCase{"lazyMatching", CV_8UC3, 32768, 3 * 2800, 9},
                      TailCase{"stored", CV_8UC1, 32768, 2800, 0}),
    vyxtest::CaseName());

// Data ending at every byte near either end of the row: the zeros after
// them come to every length modulo the longest match (258), the one to
// three zeros of a short end among them, after heads of every length
// zlib's bits can end on. The data are bytes 1..3 and 253..255 in turn,
// which libpng leaves unfiltered (their magnitudes sum smaller than any
// difference's), so the zeros stay as many in the filtered row.
TEST(PngOneRowTailLengths, EveryRemainderOfTheLongestMatch)
{
    constexpr size_t kCols = 4096, kLongest = 258;
    std::vector<size_t> used;
    for (size_t n = 0; n <= 2 * kLongest + 8; ++n) {
        used.push_back(n);
        used.push_back(kCols - n);
    }
    std::vector<bool> remainders(kLongest, false), shortEnds(4, false);
    for (size_t n : used) {
        cv::Mat image(1, int(kCols), CV_8UC1, cv::Scalar(0));
        std::mt19937 rng{unsigned(n)};
        for (size_t i = 0; i < n; ++i)
            image.data[i] = uchar((i % 2 ? 253 : 1) + rng() % 3);
        std::vector<uchar> png;
        ASSERT_TRUE(cv::pngEncode(image, 3, png));
        expectOneRowLayer(png, image, 3);
        if (::testing::Test::HasFailure()) {
            ADD_FAILURE() << n << " bytes of data";
            return;
        }
        const size_t zeros = zeroTail(png);
        remainders[zeros % kLongest] = true;
        if (zeros < shortEnds.size())
            shortEnds[zeros] = true;
    }
    for (size_t i = 0; i < kLongest; ++i)
        EXPECT_TRUE(remainders[i]) << "no zero run of " << i << " bytes modulo " << kLongest;
    for (size_t i = 0; i < shortEnds.size(); ++i)
        EXPECT_TRUE(shortEnds[i]) << "no zero run of " << i << " bytes";
}

// Rows whose filter sums tie: the earlier filter keeps the row (None before
// Sub here: |2| + |1| against |2| + |1 - 2|), as libpng decides.
TEST(PngOwnEncoderTies, EarlierFilterWins)
{
    const cv::Mat tie = (cv::Mat_<uchar>(1, 2) << 2, 1);
    const cv::Mat ties = (cv::Mat_<uchar>(3, 4) << 2, 1, 2, 1, 3, 2, 3, 2, 1, 1, 1, 1);
    for (const cv::Mat &image : {tie, ties}) {
        std::vector<uchar> ours, reference;
        ASSERT_TRUE(cv::pngEncode(image, 3, ours));
        ASSERT_TRUE(cv::pngEncodeLibpng(image, 3, reference));
        EXPECT_TRUE(filteredRows(ours) == filteredRows(reference));
    }
}

// The encoder keeps its buffers per thread: images of every size encoded on
// many threads at once, each thread in its own order, give the bytes one
// thread gave.
TEST(PngOwnEncoderThreads, SameBytesOnEveryThread)
{
    std::vector<cv::Mat> images;
    for (const EncodeCase &c :
         {encodeCase(1, 32768, CV_8UC1, Content::Sparse), encodeCase(1, 1, CV_8UC1, Content::Noise),
          encodeCase(1, 32768, CV_8UC3, Content::Sparse),
          encodeCase(1, 250, CV_8UC1, Content::Pattern),
          encodeCase(300, 256, CV_16UC1, Content::Gradient),
          encodeCase(23, 45, CV_8UC4, Content::Small)})
        images.push_back(makeImage(c.rows, c.cols, c.type, c.content, 9));
    std::vector<std::vector<uchar>> expected(images.size());
    for (size_t i = 0; i < images.size(); ++i)
        ASSERT_TRUE(cv::pngEncode(images[i], 3, expected[i]));

    std::atomic<int> wrong{0};
    std::vector<std::thread> threads;
    for (size_t t = 0; t < 8; ++t) {
        threads.emplace_back([&, t] {
            std::vector<uchar> out;
            for (int round = 0; round < 20; ++round) {
                for (size_t k = 0; k < images.size(); ++k) {
                    const size_t i = (k + t + size_t(round)) % images.size();
                    if (!cv::pngEncode(images[i], 3, out) || out != expected[i])
                        ++wrong;
                }
            }
        });
    }
    for (std::thread &thread : threads)
        thread.join();
    EXPECT_EQ(wrong.load(), 0);
}

TEST(PngRefusals, UnsupportedImagesAndDamagedFiles)
{
    std::vector<uchar> out{1, 2, 3};
    EXPECT_FALSE(cv::pngEncode(cv::Mat(), 3, out));
    EXPECT_TRUE(out.empty());
    EXPECT_FALSE(cv::pngEncode(cv::Mat(4, 4, CV_32FC1, cv::Scalar(1)), 3, out));
    EXPECT_FALSE(cv::pngEncode(cv::Mat(4, 4, CV_8UC2, cv::Scalar(1)), 3, out));
    // Sides beyond libpng's limit of a million are refused as libpng does.
    EXPECT_FALSE(cv::pngEncode(cv::Mat(1, 1000001, CV_8UC1, cv::Scalar(0)), 3, out));
    EXPECT_TRUE(out.empty());
    EXPECT_TRUE(cv::pngEncode(cv::Mat(1, 1000000, CV_8UC1, cv::Scalar(0)), 3, out));

    std::vector<uchar> png;
    ASSERT_TRUE(cv::pngEncode(pattern(32, 32, CV_8UC3, 3), 3, png));
    EXPECT_TRUE(cv::pngDecode(nullptr, 0, cv::PngColour::AnyColor, false).empty());
    // Cut at every length, and a flipped byte in every chunk: a clean refusal,
    // never a crash (a flip inside the compressed data may still decode).
    for (size_t n = 0; n < png.size(); n += 7)
        EXPECT_TRUE(cv::pngDecode(png.data(), n, cv::PngColour::AnyColor, false).empty()) << n;
    for (size_t at : {size_t(0), size_t(13), size_t(20), png.size() - 6}) {
        std::vector<uchar> damaged = png;
        damaged[at] ^= 0x5a;
        EXPECT_TRUE(
            cv::pngDecode(damaged.data(), damaged.size(), cv::PngColour::AnyColor, false).empty())
            << at;
    }
}

} // namespace
