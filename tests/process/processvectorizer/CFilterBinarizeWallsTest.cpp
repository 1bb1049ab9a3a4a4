/*
 * Checks how wall pixels are picked from grey or height tiles and reduced to thin lines. Static
 * helpers are tested on single tiles: one writes branch counts at line junctions, one marks data
 * beside missing data, and one applies a grey band. The fixture then runs the whole filter from a
 * source layer in a cache to the binary layer, including the layers it must refuse.
 */
#include <gtest/gtest.h>

#include "CFilterBinarizeWalls.h"
#include "VectorizerFixture.h"
#include "foundation/ktdefsHelper.h"

#include <string>

namespace {

constexpr quint64 kBinary = ktdefs::TCL_BINARY;
constexpr double kNoData = -1.6179238213760842e308;
constexpr int kTile = 16;

TEST(MarkJunctions, PlusGetsFourBranchesAndClearsUpperLeftNeighbours)
{
    cv::Mat plus = cv::Mat::zeros(kTile, kTile, CV_8U);
    plus(cv::Rect(3, 8, 10, 1)).setTo(1);
    plus(cv::Rect(8, 3, 1, 10)).setTo(1);
    const cv::Mat out = CFilterBinarizeWalls::markJunctions(plus);
    // The two lines cross at row 8, column 8, so four arms meet there. The arm pixel at (8, 7)
    // also touches the upper and lower arms diagonally; clearing it and (7, 8) keeps them from
    // standing as line pixels beside the junction.
    EXPECT_EQ(out.at<uchar>(8, 8), 4);
    EXPECT_EQ(out.at<uchar>(7, 8), 0);
    EXPECT_EQ(out.at<uchar>(8, 7), 0);
    EXPECT_EQ(out.at<uchar>(8, 9), 1);
    EXPECT_EQ(out.at<uchar>(9, 8), 1);
    EXPECT_EQ(out.at<uchar>(8, 3), 1);
}

TEST(MarkJunctions, TeeGetsThreeBranchesAndBorderStaysClear)
{
    cv::Mat tee = cv::Mat::zeros(kTile, kTile, CV_8U);
    tee(cv::Rect(0, 5, kTile, 1)).setTo(1); // runs through the tile border
    tee(cv::Rect(8, 6, 1, 6)).setTo(1);
    const cv::Mat out = CFilterBinarizeWalls::markJunctions(tee);
    EXPECT_EQ(out.at<uchar>(5, 8), 3);
    EXPECT_EQ(out.at<uchar>(5, 0), 0);
    EXPECT_EQ(out.at<uchar>(5, kTile - 1), 0);
    EXPECT_EQ(out.at<uchar>(5, 1), 1);
}

TEST(DataBorder, MarksDataPixelsBesideMissingData)
{
    cv::Mat heights(kTile, kTile, CV_64F, cv::Scalar(2.0));
    heights(cv::Rect(0, 0, 6, kTile)).setTo(kNoData); // columns 0..5 missing
    heights(cv::Rect(9, 9, 3, 3)).setTo(kNoData);
    // Must follow the no-data block, which covers (10, 10) too. With eight missing neighbours this
    // pixel counts as isolated, not as a border.
    heights.at<double>(10, 10) = 2.0; // data with eight no-data neighbours
    cv::Mat binary = cv::Mat::zeros(kTile, kTile, CV_8U);
    CFilterBinarizeWalls::dataBorderTile(heights, binary, kNoData);
    EXPECT_EQ(binary.at<uchar>(10, 10), 0);
    EXPECT_EQ(binary.at<uchar>(4, 6), 1); // three missing neighbours
    EXPECT_EQ(binary.at<uchar>(8, 8), 1); // one missing neighbour
    EXPECT_EQ(binary.at<uchar>(4, 7), 0);
    EXPECT_EQ(binary.at<uchar>(0, 6), 0); // tile border
}

struct ThresholdCase
{
    const char *name;
    uchar value;
    double low, high, noData;
    int expectedOnes;
};

class ThresholdBand : public ::testing::TestWithParam<ThresholdCase>
{
};

TEST_P(ThresholdBand, BothLimitsInclusiveAndNoDataNeverMarked)
{
    const ThresholdCase &c = GetParam();
    const cv::Mat gray(kTile, kTile, CV_8U, cv::Scalar(c.value));
    const cv::Mat out = CFilterBinarizeWalls::thresholdTile(gray, c.low, c.high, c.noData);
    EXPECT_EQ(cv::countNonZero(out), c.expectedOnes);
    // The output uses 0 and 1, not the 0 and 255 of OpenCV masks.
    EXPECT_EQ(cv::countNonZero(out > 1), 0);
}

// The tiles are uniform, so the count is either 256 or 0. Limits of 128 and 255 accept both 128
// and 255 but not 127. In the last two cases the value 0 lies inside 0 to 255 and is still
// dropped: kNoData is far below the byte range and acts as byte 0.
INSTANTIATE_TEST_SUITE_P(
    Uniform, ThresholdBand,
    ::testing::Values(ThresholdCase{"atLower", 128, 128, 255, kNoData, kTile *kTile},
                      ThresholdCase{"atUpper", 255, 128, 255, kNoData, kTile *kTile},
                      ThresholdCase{"belowLower", 127, 128, 255, kNoData, 0},
                      ThresholdCase{"noDataByte", 0, 0, 255, 0, 0},
                      ThresholdCase{"noDataByteOfMinusLarge", 0, 0, 255, kNoData, 0}),
    [](const auto &info) { return std::string(info.param.name); });

class BinarizeWalls : public ::testing::Test
{
protected:
    std::shared_ptr<CFilterBinarizeWalls> filter(quint64 source)
    {
        auto f = std::make_shared<CFilterBinarizeWalls>(QString());
        f->setSourceLayer(source);
        f->setDestinationLayer(kBinary);
        f->setIgnorer(0);
        f->setThreads(3);
        return f;
    }

    std::shared_ptr<CImgCache> cache = vectest::makeCache();
};

TEST_F(BinarizeWalls, BandBecomesOnePixelLine)
{
    cv::Mat edges = cv::Mat::zeros(kTile, kTile, CV_8U);
    // Three rows high over columns 2 to 13. The checks below allow at most one pixel per column
    // but ask for more than five in total, so an emptied tile fails too.
    edges(cv::Rect(2, 6, 12, 3)).setTo(200);
    vectest::putTile(*cache, ktdefs::TCL_FILTER3, 0, 0, edges);
    auto f = filter(ktdefs::TCL_FILTER3);
    ASSERT_TRUE(f->compute(vectest::commandOn(cache)));
    const cv::Mat out = vectest::readTile(*cache, kBinary, 0, 0);
    ASSERT_EQ(out.type(), CV_8U);
    EXPECT_GT(cv::countNonZero(out), 5);
    for (int c = 0; c < kTile; ++c)
        EXPECT_LE(cv::countNonZero(out.col(c)), 1) << "column " << c;
}

TEST_F(BinarizeWalls, RefusesUnsupportedLayers)
{
    // This tile has the same pixel type as the accepted edge tile above, so the refusal depends on
    // the layer and not on the type.
    vectest::putTile(*cache, ktdefs::TCL_DELTA, 0, 0, cv::Mat::ones(kTile, kTile, CV_8U));
    EXPECT_FALSE(filter(ktdefs::TCL_DELTA)->compute(vectest::commandOn(cache)));
    vectest::putTile(*cache, ktdefs::TCL_ELEVATIONMAXINTEGER, 0, 0,
                     cv::Mat::ones(kTile, kTile, CV_32S));
    EXPECT_FALSE(filter(ktdefs::TCL_ELEVATIONMAXINTEGER)->compute(vectest::commandOn(cache)));
    // Checked after both attempts, since neither may leave a destination layer behind.
    EXPECT_FALSE(cache->hasLayer(kBinary));
}

} // namespace
