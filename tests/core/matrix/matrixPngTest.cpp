#include "matrix/matrixPng.h"

#include "TestSupport.h"

#include <gtest/gtest.h>

#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include <random>

namespace {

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

// Stored scan files hold these PNGs; the bytes must stay the ones OpenCV's
// encoder wrote with the same level.
TEST_P(PngSameBytes, AsOpenCVAndReadBack)
{
    const PngCase c = GetParam();
    cv::Mat image = pattern(c.rows, c.cols, c.type, 7);
    if (c.roi)
        image = pattern(c.rows + 5, c.cols + 9, c.type, 11)(cv::Rect(4, 3, c.cols, c.rows));
    std::vector<uchar> ours, reference;
    ASSERT_TRUE(cv::pngEncode(image, c.level, ours));
    ASSERT_TRUE(cv::imencode(".png", image, reference, {cv::IMWRITE_PNG_COMPRESSION, c.level}));
    EXPECT_EQ(ours, reference);

    // Alpha is dropped on reading, as OpenCV does without IMREAD_UNCHANGED.
    cv::Mat expected = image;
    if (image.channels() == 4)
        cv::cvtColor(image, expected, cv::COLOR_BGRA2BGR);
    const cv::Mat back = cv::pngDecode(ours.data(), ours.size(), cv::PngColour::AnyColor, true);
    ASSERT_EQ(back.type(), expected.type());
    EXPECT_EQ(cv::norm(back, expected, cv::NORM_INF), 0.0);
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

TEST(PngRefusals, UnsupportedImagesAndDamagedFiles)
{
    std::vector<uchar> out{1, 2, 3};
    EXPECT_FALSE(cv::pngEncode(cv::Mat(), 3, out));
    EXPECT_TRUE(out.empty());
    EXPECT_FALSE(cv::pngEncode(cv::Mat(4, 4, CV_32FC1, cv::Scalar(1)), 3, out));
    EXPECT_FALSE(cv::pngEncode(cv::Mat(4, 4, CV_8UC2, cv::Scalar(1)), 3, out));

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
