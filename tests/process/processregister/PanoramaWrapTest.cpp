#include <gtest/gtest.h>

#include "CImgCache.h"
#include "LayerFixture.h"
#include "PanoramaWrap.h"
#include "elements/ElementRegisterScan.h"
#include "foundation/ktdefsHelper.h"

#include <opencv2/core.hpp>

#include <cmath>
#include <limits>
#include <string>

namespace {

// A scan of cols columns whose azimuths start at first and step by step
// (radians, wrapped into [0, 2 pi) as scanners store them).
std::shared_ptr<ElementScan> scanWith(int cols, double first, double step)
{
    auto scan = std::make_shared<ElementScan>();
    scan->setRowCount(4);
    scan->setColCount(cols);
    cv::Mat phi(1, cols, CV_64F);
    for (int c = 0; c < cols; ++c)
        phi.at<double>(c) = std::fmod(first + c * step + 4 * M_PI, 2 * M_PI);
    scan->setPhiMap(phi);
    return scan;
}

struct CircleCase
{
    const char *name;
    int cols;
    double first, stepFactor; // step = stepFactor * 2 pi / cols
    int expected;
};

class FullCircle : public ::testing::TestWithParam<CircleCase>
{
};

TEST_P(FullCircle, OnlyScansClosingTheCircleWrap)
{
    const CircleCase &c = GetParam();
    const auto scan = scanWith(c.cols, c.first, c.stepFactor * 2 * M_PI / c.cols);
    EXPECT_EQ(vyx::fullCircleColumns(*scan), c.expected);
}

INSTANTIATE_TEST_SUITE_P(Scans, FullCircle,
                         ::testing::Values(CircleCase{"fromZero", 360, 0.5 * M_PI / 180, 1.0, 360},
                                           CircleCase{"startingBehind", 360, 3.0, 1.0, 360},
                                           CircleCase{"turningBackwards", 360, 1.0, -1.0, 360},
                                           CircleCase{"halfCircle", 360, 0.0, 0.5, 0},
                                           CircleCase{"oneAndAHalfColumnsShort", 360, 0.0,
                                                      1.0 - 1.5 / 360, 0},
                                           CircleCase{"moreThanAFullTurn", 360, 0.0, 1.01, 0}),
                         [](const auto &info) { return std::string(info.param.name); });

TEST(FullCircle, ScanWithoutAzimuthsDoesNotWrap)
{
    auto scan = std::make_shared<ElementScan>();
    scan->setColCount(360);
    EXPECT_EQ(vyx::fullCircleColumns(*scan), 0);
    auto broken = scanWith(360, 0, 2 * M_PI / 360);
    cv::Mat phi = broken->getPhiMap().clone();
    phi.at<double>(7) = std::numeric_limits<double>::quiet_NaN();
    broken->setPhiMap(phi);
    EXPECT_EQ(vyx::fullCircleColumns(*broken), 0);
}

// A layer of 20 columns whose value is the column, in tiles of 16 pixels: the
// tiles reach to column 31, the panorama ends at 19.
class WrappedRead : public ::testing::Test
{
protected:
    void SetUp() override
    {
        cache = layerfixture::newCache();
        cv::Mat values(6, 20, CV_64F);
        for (int r = 0; r < values.rows; ++r)
            for (int c = 0; c < values.cols; ++c)
                values.at<double>(r, c) = c + 100 * r;
        layerfixture::writeLayer(*cache, ktdefs::TCL_PANODEPTH, values, 16);
    }
    std::vector<double> row(const QRectF &rect, int columns, bool checkExtent = false)
    {
        const cv::Mat m = vyx::readPanoramaRect(*cache, ktdefs::TCL_PANODEPTH, rect, checkExtent,
                                                cv::Scalar::all(0), columns);
        std::vector<double> out;
        if (!m.empty())
            for (int c = 0; c < m.cols; ++c)
                out.push_back(m.at<double>(0, c));
        return out;
    }
    std::shared_ptr<CImgCache> cache;
};

TEST_F(WrappedRead, JoinsBothEndsOfTheCircle)
{
    using V = std::vector<double>;
    EXPECT_EQ(row(QRectF(-3, 0, 6, 1), 20), (V{17, 18, 19, 0, 1, 2}));
    EXPECT_EQ(row(QRectF(18, 1, 5, 1), 20), (V{118, 119, 100, 101, 102}));
    // A window wider than the circle sees columns twice.
    EXPECT_EQ(row(QRectF(-1, 0, 22, 1), 20).size(), 22u);
    EXPECT_EQ(row(QRectF(-1, 0, 22, 1), 20).back(), 0);
    // Fractions round outwards as the cache's own reads do.
    EXPECT_EQ(row(QRectF(-1.5, 0, 2, 1), 20), (V{18, 19, 0}));
    // Inside the panorama nothing changes.
    EXPECT_EQ(row(QRectF(4, 2, 3, 1), 20), (V{204, 205, 206}));
}

// Into a matrix of the caller's: the pieces from both ends go into its
// columns, whatever it held, and a matrix of another size is remade.
TEST_F(WrappedRead, FillsTheCallersMatrix)
{
    const QRectF rect(-3, 0, 6, 2);
    const cv::Mat plain =
        vyx::readPanoramaRect(*cache, ktdefs::TCL_PANODEPTH, rect, false, cv::Scalar::all(0), 20);
    ASSERT_EQ(plain.size(), cv::Size(6, 2));
    cv::Mat reused(2, 6, CV_64F, cv::Scalar(-1));
    const uchar *kept = reused.data;
    ASSERT_TRUE(vyx::readPanoramaRect(*cache, ktdefs::TCL_PANODEPTH, rect, false,
                                      cv::Scalar::all(0), 20, reused));
    EXPECT_EQ(reused.data, kept);
    EXPECT_EQ(cv::norm(reused, plain, cv::NORM_INF), 0.0);
    cv::Mat other(1, 1, CV_8U, cv::Scalar(3));
    ASSERT_TRUE(vyx::readPanoramaRect(*cache, ktdefs::TCL_PANODEPTH, rect, false,
                                      cv::Scalar::all(0), 20, other));
    ASSERT_EQ(other.type(), CV_64F);
    EXPECT_EQ(cv::norm(other, plain, cv::NORM_INF), 0.0);
    // A checked read that misses the layer says so.
    EXPECT_FALSE(vyx::readPanoramaRect(*cache, ktdefs::TCL_PANODEPTH, QRectF(-3, 40, 6, 1), true,
                                       cv::Scalar::all(0), 20, other));
}

TEST_F(WrappedRead, ScanNotClosingTheCircleReadsNoData)
{
    using V = std::vector<double>;
    EXPECT_EQ(row(QRectF(-2, 0, 4, 1), 0), (V{0, 0, 0, 1}));
    EXPECT_EQ(row(QRectF(18, 0, 4, 1), 0), (V{18, 19, 0, 0}));
    // Beyond the layer's rows a checked read stays empty, wrapped or not.
    EXPECT_TRUE(row(QRectF(-3, 40, 6, 1), 20, true).empty());
    EXPECT_EQ(row(QRectF(-3, 0, 6, 1), 20, true).size(), 6u);
}

// A reader of the layer reads what the cache reads, across the seam too,
// and a checked read that misses the layer fails alike.
TEST_F(WrappedRead, ReaderReadsWhatTheCacheReads)
{
    struct Probe
    {
        QRectF rect;
        int columns;
        bool checkExtent;
    };
    CImgCache::AreaReader reader(*cache, ktdefs::TCL_PANODEPTH);
    for (const Probe &p :
         {Probe{QRectF(-3, 0, 6, 2), 20, false}, Probe{QRectF(18, 1, 5, 3), 20, true},
          Probe{QRectF(-1, 0, 22, 1), 20, false}, Probe{QRectF(-1.5, 0, 2, 1), 20, false},
          Probe{QRectF(4, 2, 3, 1), 20, true}, Probe{QRectF(-2, 0, 4, 1), 0, false},
          Probe{QRectF(18, 0, 4, 1), 0, true}, Probe{QRectF(-3, 40, 6, 1), 20, true},
          Probe{QRectF(-3, 40, 6, 1), 0, true}}) {
        const cv::Mat plain = vyx::readPanoramaRect(*cache, ktdefs::TCL_PANODEPTH, p.rect,
                                                    p.checkExtent, cv::Scalar::all(-1), p.columns);
        cv::Mat read;
        const bool ok = vyx::readPanoramaRect(reader, p.rect, p.checkExtent, cv::Scalar::all(-1),
                                              p.columns, read);
        ASSERT_EQ(ok, !plain.empty()) << p.rect.x() << "," << p.rect.y();
        if (ok) {
            ASSERT_EQ(read.size(), plain.size()) << p.rect.x() << "," << p.rect.y();
            EXPECT_EQ(cv::norm(read, plain, cv::NORM_INF), 0.0) << p.rect.x() << "," << p.rect.y();
        }
    }
}

TEST(WrapColumn, FoldsIntoThePanorama)
{
    EXPECT_EQ(vyx::wrapColumn(-0.25, 20), 19.75);
    EXPECT_EQ(vyx::wrapColumn(20.5, 20), 0.5);
    EXPECT_EQ(vyx::wrapColumn(-40, 20), 0);
    EXPECT_EQ(vyx::wrapColumn(-0.25, 0), -0.25);
}

} // namespace
