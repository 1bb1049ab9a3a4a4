#include <gtest/gtest.h>

#include "CImgCache.h"
#include "CImgCacheFactory.h"
#include "TestSupport.h"
#include "foundation/ktdefsHelper.h"

#include <opencv2/core.hpp>

#include <QFile>

#include <cmath>
#include <string>

namespace {

constexpr quint64 kPoints = ktdefs::TCL_PANOPOINTS;

double columnAzimuth(int c, int cols)
{
    return 2.0 * M_PI * (c + 0.5) / cols;
}

double rowPolar(int r, int rows)
{
    return M_PI * (r + 0.5) / rows;
}

struct PanoCase
{
    const char *name;
    int rows;
    int cols;
    int yDown;
    // Damage to the grid: a row without any point, a column whose
    // three-quarter row is missing, a column empty above that row.
    int emptyRow;
    int holeColumn;
    int halfColumn;
};

class PanoramaAngles : public ::testing::TestWithParam<PanoCase>
{
};

// A panorama of points at distance 3 whose azimuth grows with the column and
// whose polar angle grows with the row.
std::shared_ptr<CImgCache> panoramaCache(const PanoCase &c)
{
    auto cache = CImgCacheFactory::getInstance()->createCache();
    cache->setYDown(c.yDown);
    cache->setTileSize(kPoints, QSize(32, 32));
    cache->requestTile(0, 0, kPoints, CV_64FC3);
    cache->freeTile(0, 0, kPoints);
    cv::Mat grid(c.rows, c.cols, CV_64FC3);
    const int r0 = int(c.rows * 0.75);
    for (int r = 0; r < c.rows; ++r)
        for (int col = 0; col < c.cols; ++col) {
            const double t = rowPolar(r, c.rows);
            const double p = columnAzimuth(col, c.cols);
            cv::Vec3d v(3 * std::sin(t) * std::cos(p), 3 * std::sin(t) * std::sin(p),
                        3 * std::cos(t));
            if (r == c.emptyRow || (col == c.holeColumn && r == r0) ||
                (col == c.halfColumn && r <= r0))
                v = cv::Vec3d(0, 0, 0);
            // The maps follow the image order of the layer, whatever its
            // row direction.
            grid.at<cv::Vec3d>(r, col) = v;
        }
    QRectF rect(0, 0, c.cols, c.rows);
    EXPECT_TRUE(cache->setRect(kPoints, grid, rect, false));
    return cache;
}

} // namespace

TEST_P(PanoramaAngles, FollowTheGrid)
{
    const PanoCase c = GetParam();
    auto cache = panoramaCache(c);
    cv::Mat_<double> phi, theta;
    ASSERT_TRUE(cache->createPhiThetaMap(c.rows, c.cols, phi, theta));
    ASSERT_EQ(phi.rows, 1);
    ASSERT_EQ(phi.cols, c.cols);
    ASSERT_EQ(theta.rows, c.rows);
    ASSERT_EQ(theta.cols, 1);
    for (int col = 0; col < c.cols; ++col)
        EXPECT_NEAR(phi(0, col), columnAzimuth(col, c.cols), 1e-9) << "column " << col;
    for (int r = 0; r < c.rows; ++r)
        EXPECT_NEAR(theta(r, 0), rowPolar(r, c.rows), 1e-9) << "row " << r;
}

INSTANTIATE_TEST_SUITE_P(Grids, PanoramaAngles,
                         ::testing::Values(PanoCase{"complete", 60, 80, 1, -1, -1, -1},
                                           PanoCase{"upwardRows", 60, 80, 0, -1, -1, -1},
                                           PanoCase{"holeAtTheSampledRow", 60, 80, 1, -1, 17, -1},
                                           PanoCase{"columnEmptyAbove", 60, 80, 1, -1, -1, 23},
                                           PanoCase{"rowWithoutPoints", 60, 80, 1, 20, -1, -1},
                                           // Fewer than 20 columns: the sampling step would be 0.
                                           PanoCase{"narrowWithAnEmptyRow", 40, 15, 1, 12, -1, -1}),
                         vyxtest::CaseName());

TEST(PanoramaAngleMaps, KeepsGivenMapsAndNeedsThePointLayer)
{
    const PanoCase c{"complete", 60, 80, 1, -1, -1, -1};
    auto cache = panoramaCache(c);
    cv::Mat_<double> phi(1, 3, 0.5), theta(2, 1, 0.25);
    EXPECT_TRUE(cache->createPhiThetaMap(c.rows, c.cols, phi, theta));
    EXPECT_EQ(phi.cols, 3);
    EXPECT_EQ(theta(1, 0), 0.25);

    auto empty = CImgCacheFactory::getInstance()->createCache();
    EXPECT_FALSE(empty->createPhiThetaMap(c.rows, c.cols, phi, theta));
}

struct LostPointsCase
{
    const char *name;
    // The tile of the 60 x 80 grid (tiles of 32 x 32) whose swap file goes.
    int tileX;
    int tileY;
    // Maps the caller holds already, one of them incomplete.
    bool givenPhi;
    // The tile held by someone else past the timeout instead: it reads as
    // fill, and only the fault count tells.
    bool held = false;
};

class PanoramaAnglesLostPoints : public ::testing::TestWithParam<LostPointsCase>
{
};

// Points that cannot be read back fail the maps, instead of angles
// interpolated across the tile or a polar map cut short, and the caller's
// maps stay as they were: read by the azimuth row, by the first sampled
// column of the polar angles.
TEST_P(PanoramaAnglesLostPoints, FailTheMapsAndKeepTheGivenOnes)
{
    const LostPointsCase &c = GetParam();
    const PanoCase grid{"complete", 60, 80, 1, -1, -1, -1};
    auto cache = panoramaCache(grid);
    cache->setMemLimit(-1);
    // Written out once more, now that every released tile is swapped out.
    ASSERT_TRUE(cache->requestTile(c.tileX, c.tileY, kPoints, CV_64FC3));
    const QString file = cache->getTempPath() +
                         QStringLiteral("/%1_%2_%3.tmp").arg(kPoints).arg(c.tileX).arg(c.tileY);
    if (c.held) {
        cache->setRequestTimeout(50);
    } else {
        ASSERT_TRUE(cache->freeTile(c.tileX, c.tileY, kPoints));
        ASSERT_TRUE(QFile::remove(file));
    }
    cv::Mat_<double> phi, theta;
    if (c.givenPhi)
        phi = cv::Mat_<double>(1, grid.cols, 0.5);
    const CImgCache::TileFaults before = cache->getTileFaults();
    LogCapture log;
    EXPECT_FALSE(cache->createPhiThetaMap(grid.rows, grid.cols, phi, theta));
    EXPECT_TRUE(theta.empty());
    EXPECT_EQ(phi.empty(), !c.givenPhi);
    if (c.givenPhi) {
        EXPECT_EQ(phi(0, 7), 0.5);
    }
    EXPECT_EQ(cache->getTileFaults().fetch, before.fetch + 1);
    EXPECT_EQ(log.contains(file), !c.held);
    EXPECT_TRUE(log.contains(QStringLiteral("no angle maps")));
    if (c.held)
        cache->freeTile(c.tileX, c.tileY, kPoints);
}

INSTANTIATE_TEST_SUITE_P(
    Tiles, PanoramaAnglesLostPoints,
    ::testing::Values(LostPointsCase{"azimuthRow", 1, 1, false},
                      LostPointsCase{"polarColumn", 0, 0, false},
                      LostPointsCase{"polarColumnGivenAzimuths", 0, 0, true},
                      LostPointsCase{"azimuthRowHeldElsewhere", 1, 1, false, true},
                      LostPointsCase{"polarColumnHeldElsewhere", 0, 0, false, true}),
    vyxtest::CaseName());

TEST(PanoramaAngleMaps, RegularizeDropsJumpsAndRefills)
{
    const double unset = 4 * M_PI;
    const cv::Mat row = (cv::Mat_<double>(1, 7) << 0.1, 0.2, 0.3, 9.0, 0.5, 0.6, 0.7);
    const cv::Mat out = CImgCache::regularizeAngleRow(row, unset);
    const cv::Mat expected = (cv::Mat_<double>(1, 7) << 0.1, 0.2, 0.3, 0.4, 0.5, 0.6, 0.7);
    EXPECT_LT(cv::norm(out, expected, cv::NORM_INF), 1e-12);

    // Falling values keep their direction; negative results wrap by 2 pi.
    const cv::Mat falling = (cv::Mat_<double>(1, 5) << 0.2, 0.1, unset, -0.1, -0.2);
    const cv::Mat wrapped = CImgCache::regularizeAngleRow(falling, unset);
    EXPECT_NEAR(wrapped.at<double>(2), 0.0, 1e-12);
    EXPECT_NEAR(wrapped.at<double>(4), 2 * M_PI - 0.2, 1e-12);
}
