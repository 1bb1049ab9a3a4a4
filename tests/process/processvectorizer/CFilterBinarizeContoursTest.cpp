/*
 * Checks how contour tiles are turned into binary images, first on static tile helpers and then
 * through whole filters. The helper tests pass in a bare cv::Mat or number and read single results
 * back. The filter tests put tiles into a cache, run compute() on a command that wraps that cache,
 * and read the destination layer from the same cache. Foreground is 1 in some steps and 255 in
 * others, so the expected values differ between tests.
 */
#include <gtest/gtest.h>

#include "CFilterBinarizeContours.h"
#include "VectorizerFixture.h"
#include "foundation/ktdefsHelper.h"

#include <climits>
#include <string>
#include <vector>

namespace {

constexpr quint64 kLevels = ktdefs::TCL_ELEVATIONMAXINTEGER;
constexpr quint64 kHeights = ktdefs::TCL_ELEVATION;
constexpr quint64 kBinary = ktdefs::TCL_BINARY;
// A finite double far outside the int range, so a plain cast to int would be undefined.
constexpr double kNoData = -1.6179238213760842e308;
constexpr int kTile = 16;

using vectest::pixels;

struct FillCase
{
    const char *name;
    std::vector<cv::Point> foreground; // (row, col)
    int row, col;
    bool filled;
};

class FillPixel : public ::testing::TestWithParam<FillCase>
{
};

TEST_P(FillPixel, FillsOnlyNearlyEnclosedBackground)
{
    const FillCase &c = GetParam();
    cv::Mat tile = pixels(kTile, kTile, c.foreground);
    // The last argument is the depth budget; with 1, only the start pixel can be filled, so the
    // count is 0 or 1.
    const int count = CFilterBinaryBase::fillPixel(tile, c.row, c.col, 1);
    EXPECT_EQ(count, c.filled ? 1 : 0);
    EXPECT_EQ(tile.at<uchar>(c.row, c.col), c.filled ? 1 : 0);
}

// Five neighbours fill the pixel, three do not, and four fill it only when spread around it: four
// in a row along one side leave it open. In tileBorderNeverFilled, (0, 4) has five foreground
// neighbours, (0, 3), (0, 5), (1, 3), (1, 4) and (1, 5), yet stays 0 because it lies on row 0.
INSTANTIATE_TEST_SUITE_P(
    Neighbourhoods, FillPixel,
    ::testing::Values(FillCase{"northEastSouthWest", {{7, 8}, {8, 9}, {9, 8}, {8, 7}}, 8, 8, true},
                      FillCase{"fourOnOneSide", {{7, 8}, {7, 9}, {8, 9}, {9, 9}}, 8, 8, false},
                      FillCase{"fourDiagonals", {{7, 7}, {7, 9}, {9, 9}, {9, 7}}, 8, 8, true},
                      FillCase{"fiveAround", {{7, 7}, {7, 8}, {7, 9}, {8, 9}, {9, 9}}, 8, 8, true},
                      FillCase{"threeAround", {{7, 7}, {7, 8}, {7, 9}}, 8, 8, false},
                      FillCase{"tileBorderNeverFilled",
                               {{1, 5}, {0, 5}, {1, 3}, {0, 3}, {1, 4}, {2, 4}},
                               0,
                               4,
                               false}),
    [](const auto &info) { return std::string(info.param.name); });

TEST(FillPixel, DepthBudgetBoundsTheRecursion)
{
    // A hole two pixels wide: the first fill makes its partner fillable.
    cv::Mat tile = cv::Mat::ones(kTile, kTile, CV_8U);
    tile.at<uchar>(8, 8) = 0;
    tile.at<uchar>(8, 9) = 0;
    // Copied before the first fill, so the run with budget 1 starts from the same open hole.
    cv::Mat once = tile.clone();
    EXPECT_EQ(CFilterBinaryBase::fillPixel(tile, 8, 8, 2), 2);
    EXPECT_EQ(CFilterBinaryBase::fillPixel(once, 8, 8, 1), 1);
    EXPECT_EQ(once.at<uchar>(8, 9), 0);
    EXPECT_EQ(CFilterBinaryBase::fillPixel(tile, 8, 8, 0), 0);
}

struct SingleCase
{
    const char *name;
    std::vector<cv::Point> background; // ring pixels left 0
    uchar expected;
};

class CloseSingle : public ::testing::TestWithParam<SingleCase>
{
};

TEST_P(CloseSingle, ClosesPixelsWithAtMostTwoBackgroundNeighbours)
{
    cv::Mat tile = cv::Mat::zeros(kTile, kTile, CV_8U);
    tile(cv::Rect(7, 7, 3, 3)).setTo(255);
    tile.at<uchar>(8, 8) = 0;
    // Points hold (row, col), so x is the row here, against OpenCV's usual meaning.
    for (const cv::Point &p : GetParam().background)
        tile.at<uchar>(p.x, p.y) = 0;
    CFilterBinarizeContours::closeSingleTile(tile);
    EXPECT_EQ(tile.at<uchar>(8, 8), GetParam().expected);
}

// Clearing two of the eight ring pixels leaves six set and the centre becomes 255; clearing a
// third leaves five and it stays 0.
INSTANTIATE_TEST_SUITE_P(Rings, CloseSingle,
                         ::testing::Values(SingleCase{"twoBackground", {{7, 8}, {9, 8}}, 255},
                                           SingleCase{
                                               "threeBackground", {{7, 8}, {9, 8}, {8, 7}}, 0}),
                         [](const auto &info) { return std::string(info.param.name); });

TEST(LevelDouble, MarksTheUpperSideOfTheBoundaryOnly)
{
    cv::Mat heights(kTile, kTile, CV_64F, cv::Scalar(1.0));
    heights.at<double>(4, 4) = 9.0; // isolated above the level, lower neighbours
    // Covers rows and columns 9 to 13, so it must be laid before (11, 11) is set or it would
    // overwrite that height.
    heights(cv::Rect(9, 9, 5, 5)).setTo(kNoData);
    heights.at<double>(11, 11) = 9.0; // above, but only no-data around
    heights.at<double>(0, 0) = 9.0;   // tile border: never interior
    cv::Mat binary = cv::Mat::zeros(kTile, kTile, CV_8U);
    CFilterBinarizeContours::levelDoubleTile(heights, binary, 5.0, kNoData);
    EXPECT_EQ(binary.at<uchar>(4, 4), 1);
    EXPECT_EQ(binary.at<uchar>(11, 11), 0);
    EXPECT_EQ(binary.at<uchar>(0, 0), 0);
    // The 1.0 neighbours of (4, 4) must stay 0 as well, which the total of one shows.
    EXPECT_EQ(cv::countNonZero(binary), 1);
}

TEST(NoDataValue, SaturatesInsteadOfOverflowing)
{
    EXPECT_EQ(CFilterBinarizeContours::toInt32(kNoData), INT_MIN);
    EXPECT_EQ(CFilterBinarizeContours::toInt32(-kNoData), INT_MAX);
    EXPECT_EQ(CFilterBinarizeContours::toInt32(-2147483648.0), INT_MIN);
    EXPECT_EQ(CFilterBinarizeContours::toInt32(5.9), 5);
}

class BinarizeContours : public ::testing::Test
{
protected:
    std::shared_ptr<CFilterBinarizeContours> filter(quint64 source, double level)
    {
        auto f = std::make_shared<CFilterBinarizeContours>(QString());
        f->setSourceLayer(source);
        f->setDestinationLayer(kBinary);
        f->setIgnorer(kNoData);
        f->setLevel(level);
        f->setThreads(3);
        return f;
    }

    std::shared_ptr<CImgCache> cache = vectest::makeCache();
};

TEST_F(BinarizeContours, IntegerLevelsAreTruncatedAndInclusive)
{
    cv::Mat levels(kTile, kTile, CV_32S, cv::Scalar(4));
    levels.at<int>(5, 5) = 5;
    levels.at<int>(0, 3) = 6;       // border pixels count too
    levels.at<int>(9, 9) = INT_MIN; // no data in the level layer
    levels(cv::Rect(12, 12, 2, 2)).setTo(7);
    vectest::putTile(*cache, kLevels, 0, 0, levels);
    // The level 5.9 is cut to 5, so a pixel of 5 is set and one of 4 is not; compared as 5.9, the
    // 5 would fall below it.
    auto f = filter(kLevels, 5.9);
    ASSERT_TRUE(f->compute(vectest::commandOn(cache)));
    const cv::Mat out = vectest::readTile(*cache, kBinary, 0, 0);
    ASSERT_EQ(out.type(), CV_8U);
    EXPECT_EQ(out.at<uchar>(5, 5), 255);
    EXPECT_EQ(out.at<uchar>(0, 3), 255);
    EXPECT_EQ(out.at<uchar>(9, 9), 0);
    EXPECT_EQ(out.at<uchar>(12, 13), 255);
    EXPECT_EQ(out.at<uchar>(2, 2), 0);
}

TEST_F(BinarizeContours, RefusesEightBitSource)
{
    vectest::putTile(*cache, ktdefs::TCL_GRAY, 0, 0, cv::Mat::ones(kTile, kTile, CV_8U));
    auto f = filter(ktdefs::TCL_GRAY, 1);
    EXPECT_FALSE(f->compute(vectest::commandOn(cache)));
    EXPECT_FALSE(cache->hasLayer(kBinary));
}

TEST_F(BinarizeContours, ThinnedLineStaysJoinedAcrossTileSeam)
{
    // A band four pixels wide crossing the seam between two tiles.
    for (int x = 0; x < 2; ++x) {
        cv::Mat band = cv::Mat::zeros(kTile, kTile, CV_8U);
        // The left tile holds columns 2 to 15 and the right one 0 to 12, which are 16 to 28 of the
        // joined image, so the band spans 27 columns.
        band(cv::Rect(x == 0 ? 2 : 0, 6, x == 0 ? kTile - 2 : kTile - 3, 4)).setTo(1);
        vectest::putTile(*cache, kBinary, x, 0, band);
    }
    CFilterBinaryBase base{QString()};
    base.setSourceLayer(kBinary);
    base.setDestinationLayer(kBinary);
    base.setThreads(2);
    ASSERT_TRUE(base.compute(vectest::commandOn(cache)));
    // Takes no arguments and works on the cache that compute() received, so compute() has to run
    // first.
    ASSERT_TRUE(base.thinning());
    const cv::Mat left = vectest::readTile(*cache, kBinary, 0, 0);
    const cv::Mat right = vectest::readTile(*cache, kBinary, 1, 0);
    cv::Mat whole;
    cv::hconcat(left, right, whole);
    // The limit is 54, two pixels for each of the 27 band columns; the unthinned band has 108.
    EXPECT_LT(cv::countNonZero(whole), 2 * (2 * kTile - 5));
    // Checks columns 5 to 25, leaving out three at each end of the band because thinning may
    // shorten a line's ends.
    for (int c = 5; c < 2 * kTile - 6; ++c)
        EXPECT_GT(cv::countNonZero(whole.col(c)), 0) << "gap at column " << c;
}

} // namespace
