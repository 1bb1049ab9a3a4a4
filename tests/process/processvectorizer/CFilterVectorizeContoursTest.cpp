/*
 * Checks the way from binary tiles to contour lines in plan coordinates. Outlines are first traced
 * on a tile image with a one-pixel margin, then planPosition turns margin pixels into metres, and
 * finally compute() runs both on a cached tile and leaves its result in the filter's lines. Tile
 * coordinates and margin coordinates differ by one pixel, which matters for the expected numbers.
 */
#include <gtest/gtest.h>

#include "CFilterVectorizeContours.h"
#include "VectorizerFixture.h"
#include "elements/ElementContourVectorizer.h"
#include "elements/ElementVecLine.h"
#include "foundation/ktdefsHelper.h"

#include <QMap>

#include <cmath>
#include <string>

namespace {

constexpr quint64 kBinary = ktdefs::TCL_BINARY;
constexpr int kTile = 16;

// A tile image with its one-pixel margin, foreground in the given rectangle.
cv::Mat margined(cv::Rect block)
{
    // The block is given in margin coordinates, so tile pixel (0, 0) is at (1, 1) here.
    cv::Mat m = cv::Mat::zeros(kTile + 2, kTile + 2, CV_8U);
    m(block).setTo(255);
    return m;
}

TEST(ContourOutline, FilledSquareIsClosedWithSixteenBorderPoints)
{
    const QList<cv::Mat> outlines =
        CFilterVectorizeContours::outlinePolylines(margined(cv::Rect(5, 5, 5, 5)));
    ASSERT_EQ(outlines.size(), 1);
    const cv::Mat &p = outlines.first();
    // A 5 by 5 square has 16 border pixels; the first point is repeated at the end to close the
    // outline, which gives 17 rows.
    ASSERT_EQ(p.rows, 17);
    EXPECT_EQ(p.at<double>(0, 0), p.at<double>(16, 0));
    EXPECT_EQ(p.at<double>(0, 1), p.at<double>(16, 1));
}

TEST(ContourOutline, TwoPixelBlobIsOneOpenSegment)
{
    const cv::Mat image = margined(cv::Rect(5, 5, 2, 1));
    const QList<cv::Mat> outlines = CFilterVectorizeContours::outlinePolylines(image);
    ASSERT_EQ(outlines.size(), 1);
    // Closing this outline would only run back over the same two pixels, so the first point is not
    // repeated.
    EXPECT_EQ(outlines.first().rows, 2);
    const QList<QList<QPointF>> traced = CFilterVectorizeContours::traceTile(image, 1.0);
    ASSERT_EQ(traced.size(), 1);
    EXPECT_EQ(traced.first().size(), 2);
}

TEST(ContourOutline, SinglePixelIsSkipped)
{
    EXPECT_TRUE(CFilterVectorizeContours::traceTile(margined(cv::Rect(5, 5, 1, 1)), 1.0).isEmpty());
}

TEST(ContourOutline, RingGivesOuterAndHoleBorder)
{
    cv::Mat image = margined(cv::Rect(3, 3, 9, 9));
    image(cv::Rect(6, 6, 3, 3)).setTo(0);
    // The block covers 3 to 11 and the hole 6 to 8, so the walls are three pixels thick and the
    // two borders stay apart.
    EXPECT_EQ(CFilterVectorizeContours::outlinePolylines(image).size(), 2);
}

struct PlanCase
{
    const char *name;
    QPointF marginPosition;
    int u, v, size;
    bool yDown;
    QPointF expected;
};

class ContourPlanPosition : public ::testing::TestWithParam<PlanCase>
{
};

TEST_P(ContourPlanPosition, PixelCentresInMetres)
{
    const PlanCase &c = GetParam();
    const QPointF p = CFilterVectorizeContours::planPosition(c.marginPosition, c.u, c.v, c.size,
                                                             c.size, 0.1, c.yDown);
    EXPECT_NEAR(p.x(), c.expected.x(), 1e-9);
    EXPECT_NEAR(p.y(), c.expected.y(), 1e-9);
}

// For tile2_3, margin position (1, 1) is tile pixel (0, 0), so x is (2 * 100 + 0 + 0.5) * 0.1 =
// 20.05. With rows counted upwards, row 0 is the top one, so y is (3 * 100 + 99 + 0.5) * 0.1 =
// 39.95; with rows downwards it is (300 + 0 + 0.5) * 0.1 = 30.05.
INSTANTIATE_TEST_SUITE_P(
    Tiles, ContourPlanPosition,
    ::testing::Values(PlanCase{"tile2_3", {1, 1}, 2, 3, 100, false, {20.05, 39.95}},
                      PlanCase{"bottomRight", {100, 100}, 0, 0, 100, false, {9.95, 0.05}},
                      PlanCase{"rowsDownwards", {1, 1}, 2, 3, 100, true, {20.05, 30.05}}),
    [](const auto &info) { return std::string(info.param.name); });

class VectorizeContours : public ::testing::Test
{
protected:
    std::shared_ptr<CFilterVectorizeContours> filter()
    {
        auto f = std::make_shared<CFilterVectorizeContours>(QString());
        f->setSourceLayer(kBinary);
        f->setDestinationLayer(kBinary);
        f->setResolution(0.1);
        auto settings = std::make_shared<ElementContourVectorizer>();
        settings->setPeuckerDist(0.05);
        f->setElement(settings);
        f->setThreads(3);
        return f;
    }

    std::shared_ptr<CImgCache> cache = vectest::makeCache();
};

TEST_F(VectorizeContours, SquareBecomesItsFourSidesInMetres)
{
    cv::Mat tile = cv::Mat::zeros(kTile, kTile, CV_8U);
    tile(cv::Rect(4, 4, 5, 5)).setTo(1);
    vectest::putTile(*cache, kBinary, 1, 0, tile);
    auto f = filter();
    ASSERT_TRUE(f->compute(vectest::commandOn(cache)));
    // A side may arrive in several pieces, so only a lower bound is fixed.
    ASSERT_GE(f->lines.size(), 4);
    // Columns 4..8 of tile 1; rows 4..8 counted upwards are 7..11. Every
    // end lies on the square's border and the pieces join up.
    QMap<QPair<double, double>, int> ends;
    for (const auto &line : f->lines) {
        const QLineF l = line->get2dQLine();
        for (const QPointF &p : {l.p1(), l.p2()}) {
            // Column 4 of tile 1 is column 20 overall, so its centre lies at 20.5 * 0.1 = 2.05;
            // column 8 gives 2.45 in the same way.
            EXPECT_GE(p.x(), 2.05 - 1e-9);
            EXPECT_LE(p.x(), 2.45 + 1e-9);
            EXPECT_GE(p.y(), 0.75 - 1e-9);
            EXPECT_LE(p.y(), 1.15 + 1e-9);
            const bool onBorder = qAbs(p.x() - 2.05) < 1e-9 || qAbs(p.x() - 2.45) < 1e-9 ||
                                  qAbs(p.y() - 0.75) < 1e-9 || qAbs(p.y() - 1.15) < 1e-9;
            EXPECT_TRUE(onBorder) << p.x() << " " << p.y();
            // Rounded to a millionth of a metre, so ends that differ only in their last bits share
            // one key.
            ++ends[qMakePair(std::round(p.x() * 1e6), std::round(p.y() * 1e6))];
        }
    }
    // In a closed outline two pieces meet at a joint; a count of 1 would be a gap and more than 2
    // a branch or a doubled piece.
    for (int count : ends)
        EXPECT_EQ(count, 2);
}

TEST_F(VectorizeContours, RefusesNonBinaryLayerAndKeepsLines)
{
    // The layer is the usual binary one, so it is the 32-bit pixel type that causes the refusal.
    vectest::putTile(*cache, kBinary, 0, 0, cv::Mat::zeros(kTile, kTile, CV_32S));
    auto f = filter();
    EXPECT_FALSE(f->compute(vectest::commandOn(cache)));
    EXPECT_TRUE(f->lines.isEmpty());
}

} // namespace
