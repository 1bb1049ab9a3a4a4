/*
 * Checks the wall path from grey image to line segments: edge strength, tracing of thin binary
 * lines, and merging of the traced pieces. The edge filter writes its 8-bit result to TCL_FILTER3,
 * a layer the wall binarizer accepts as its source. Tracing is tested on one tile in pixel units,
 * then through compute(), which places the segments in metres for both row directions. Binary
 * tiles are drawn directly here, so tracing does not depend on the binarizer.
 */
#include <gtest/gtest.h>

#include "CFilterVectorizeEdge.h"
#include "CFilterVectorizeWalls.h"
#include "VectorizerFixture.h"
#include "elements/ElementAutoVectorizer.h"
#include "elements/ElementVecLine.h"
#include "foundation/ktdefsHelper.h"

#include <string>

namespace {

constexpr quint64 kBinary = ktdefs::TCL_BINARY;
constexpr int kTile = 32;

TEST(EdgeStrength, UniformImageHasNoEdges)
{
    const cv::Mat gray(kTile, kTile, CV_8U, cv::Scalar(90));
    EXPECT_EQ(cv::countNonZero(CFilterVectorizeEdge::edgeStrength(gray)), 0);
}

TEST(EdgeStrength, VerticalStepPeaksAtTheStepAndFallsOff)
{
    cv::Mat gray(kTile, kTile, CV_8U, cv::Scalar(20));
    gray(cv::Rect(16, 0, 16, kTile)).setTo(220);
    const cv::Mat e = CFilterVectorizeEdge::edgeStrength(gray);
    const int row = kTile / 2;
    double peak = 0;
    cv::Point at;
    // The search runs on a single row, so at.x is the column in the tile and at.y is 0.
    cv::minMaxLoc(e.row(row), nullptr, &peak, nullptr, &at);
    EXPECT_EQ(peak, 255);
    // The step lies between columns 15 and 16, so the peak may fall on either side of it.
    EXPECT_GE(at.x, 15);
    EXPECT_LE(at.x, 16);
    EXPECT_LT(e.at<uchar>(row, at.x - 3), e.at<uchar>(row, at.x - 1));
    EXPECT_LT(e.at<uchar>(row, at.x + 3), e.at<uchar>(row, at.x + 1));
    // Columns 4 and 28 are about twelve pixels from the step, beyond the reach of the smoothing.
    EXPECT_EQ(e.at<uchar>(row, 4), 0);
    EXPECT_EQ(e.at<uchar>(row, 28), 0);
}

TEST(EdgeFilter, WritesEightBitEdgeTilesForTheWholeLayer)
{
    auto cache = vectest::makeCache();
    cv::Mat gray(kTile, kTile, CV_8U, cv::Scalar(20));
    gray(cv::Rect(16, 0, 16, kTile)).setTo(220);
    vectest::putTile(*cache, ktdefs::TCL_GRAY, 0, 0, gray);
    vectest::putTile(*cache, ktdefs::TCL_GRAY, 1, 0, gray);
    CFilterVectorizeEdge edge{QStringLiteral("EdgeFilter")};
    edge.setSourceLayer(ktdefs::TCL_GRAY);
    edge.setDestinationLayer(ktdefs::TCL_FILTER3);
    // Names tile (0, 0) alone, yet the loop below expects a result for tile 1 as well.
    edge.setTileRange(0, 0, 0, 0); // the edge filter covers the whole layer
    ASSERT_TRUE(edge.compute(vectest::commandOn(cache)));
    for (int x = 0; x < 2; ++x) {
        const cv::Mat out = vectest::readTile(*cache, ktdefs::TCL_FILTER3, x, 0);
        ASSERT_EQ(out.type(), CV_8U);
        EXPECT_EQ(out.at<uchar>(kTile / 2, 16) > 200 || out.at<uchar>(kTile / 2, 15) > 200, true);
    }
}

struct TraceCase
{
    const char *name;
    int length;  // pixels of a straight horizontal line
    int minimum; // shortest outline traced
    int segments;
};

class WallTrace : public ::testing::TestWithParam<TraceCase>
{
};

TEST_P(WallTrace, StraightLineGivesOneSegmentBetweenItsEnds)
{
    const TraceCase &c = GetParam();
    cv::Mat binary = cv::Mat::zeros(kTile, kTile, CV_8U);
    binary(cv::Rect(4, 10, c.length, 1)).setTo(1);
    const QList<QLineF> traced = CFilterVectorizeWalls::traceTile(binary, 1.0, c.minimum);
    ASSERT_EQ(traced.size(), c.segments);
    // Leaves before first(), which must not be called on an empty list.
    if (c.segments == 0)
        return;
    const QLineF l = traced.first();
    EXPECT_NEAR(l.p1().y(), 10, 1e-3);
    EXPECT_NEAR(l.p2().y(), 10, 1e-3);
    EXPECT_NEAR(std::min(l.p1().x(), l.p2().x()), 4, 1e-3);
    // Ends are pixel positions, so 20 pixels from column 4 end at column 23, not 24.
    EXPECT_NEAR(std::max(l.p1().x(), l.p2().x()), 4 + c.length - 1, 1e-3);
}

// A line of 3 pixels under a minimum of 5 gives nothing, while 4 pixels with a minimum of 3 still
// give one segment over the full length.
INSTANTIATE_TEST_SUITE_P(Lines, WallTrace,
                         ::testing::Values(TraceCase{"twentyPixels", 20, 5, 1},
                                           TraceCase{"fourPixelsJoinedDirectly", 4, 3, 1},
                                           TraceCase{"shorterThanMinimum", 3, 5, 0}),
                         [](const auto &info) { return std::string(info.param.name); });

class VectorizeWalls : public ::testing::TestWithParam<int>
{
protected:
    std::shared_ptr<CFilterVectorizeWalls> filter(bool merge)
    {
        auto f = std::make_shared<CFilterVectorizeWalls>(QString());
        f->setSourceLayer(kBinary);
        f->setDestinationLayer(kBinary);
        f->setResolution(0.1);
        f->setElement(std::make_shared<ElementAutoVectorizer>());
        f->setMergeLines(merge);
        f->setThreads(3);
        return f;
    }
};

TEST_P(VectorizeWalls, TwentyPixelWallIsOneSegmentInMetres)
{
    // The parameter sets the row direction of the cache: 0 counts rows upwards, 1 downwards.
    auto cache = vectest::makeCache(GetParam());
    cv::Mat binary = cv::Mat::zeros(kTile, kTile, CV_8U);
    binary(cv::Rect(4, 10, 20, 1)).setTo(1);
    vectest::putTile(*cache, kBinary, 1, 2, binary);
    auto f = filter(true);
    ASSERT_TRUE(f->compute(vectest::commandOn(cache)));
    ASSERT_EQ(f->lines.size(), 1);
    const QLineF l = f->lines.first()->get2dQLine();
    // Tile row 2 starts at pixel 64. Row 10 keeps its number when rows run downwards, giving 7.45;
    // when they run upwards it becomes 31 - 10 = 21, giving 8.55. The 0.5 moves from the pixel's
    // edge to its centre.
    const double y = GetParam() ? (10 + 64 + 0.5) * 0.1 : (21 + 64 + 0.5) * 0.1;
    EXPECT_NEAR(l.p1().y(), y, 1e-4);
    EXPECT_NEAR(l.p2().y(), y, 1e-4);
    EXPECT_NEAR(std::min(l.p1().x(), l.p2().x()), (4 + 32 + 0.5) * 0.1, 1e-4);
    // Measured between the centres of the first and last pixel, so 20 pixels give 19 steps of 0.1.
    EXPECT_NEAR(l.length(), 1.9, 1e-4);
}

INSTANTIATE_TEST_SUITE_P(RowDirections, VectorizeWalls, ::testing::Values(0, 1),
                         [](const auto &info) {
                             return std::string(info.param ? "rowsDownwards" : "rowsUpwards");
                         });

TEST(VectorizeWallsMerge, DisabledKeepsTracedPiecesAndWrongTypeFails)
{
    auto cache = vectest::makeCache();
    cv::Mat binary = cv::Mat::zeros(kTile, kTile, CV_8U);
    binary(cv::Rect(2, 10, 10, 1)).setTo(1);
    // The first piece ends at column 11 and this one starts at column 14, so the distance to
    // bridge is three pixels. The point distance set below must cover it for the merged run to
    // yield one line.
    binary(cv::Rect(14, 10, 10, 1)).setTo(1);
    vectest::putTile(*cache, kBinary, 0, 0, binary);
    auto make = [](bool merge) {
        auto f = std::make_shared<CFilterVectorizeWalls>(QString());
        f->setSourceLayer(kBinary);
        f->setDestinationLayer(kBinary);
        f->setElement(std::make_shared<ElementAutoVectorizer>());
        f->setMaxPointDist(0.35);
        f->setMergeLines(merge);
        return f;
    };
    auto plain = make(false);
    ASSERT_TRUE(plain->compute(vectest::commandOn(cache)));
    EXPECT_EQ(plain->lines.size(), 2);
    auto merged = make(true);
    // Reads the same tile as the run without merging, so that run must have left the binary layer
    // fit for tracing.
    ASSERT_TRUE(merged->compute(vectest::commandOn(cache)));
    EXPECT_EQ(merged->lines.size(), 1);

    vectest::putTile(*cache, ktdefs::TCL_ELEVATION, 0, 0, cv::Mat::zeros(4, 4, CV_64F));
    auto wrong = make(false);
    // Replaces the source chosen in make(); the tile there holds doubles, which cannot be traced
    // as a binary image.
    wrong->setSourceLayer(ktdefs::TCL_ELEVATION);
    EXPECT_FALSE(wrong->compute(vectest::commandOn(cache)));
}

} // namespace
