/*
 * Checks which points a section uses, where unfolding puts them and which tiles they reach. A test
 * prepares a processor for a section, transforms a block's points into the section frame and
 * passes them to an indicate method, which marks each point in a mask and returns how many are
 * used. The unfolding variants also overwrite the points with station, height and offset.
 * Dispatching then hands the used points to a thread pool shared by the whole process, so the
 * cache may be read only after the pool is idle.
 */
#include "CTileProcessor.h"
#include "SectionFixtures.h"
#include "TileRunnerThreadPool.h"
#include "elements/ElementCurveSection.h"
#include "elements/ElementCylindricalSection.h"
#include "elements/ElementPolySection.h"
#include "geometry/Curve.h"
#include "geometry/kdtree.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

using namespace sectiontest;

namespace {

// Ten pixels make a tile. Both sizes are exact in binary, so points can sit exactly on a pixel or
// range limit.
const double kPixel = 0.125;
const double kTile = 1.25;

// The element and the cache are set before prepare(). Tests that look only at the mask leave the
// cache null. A failed prepare() is recorded with EXPECT, since ASSERT cannot be used in a
// function that returns a value.
std::shared_ptr<CTileProcessor> processorFor(std::shared_ptr<ElementBaseSection> section,
                                             std::shared_ptr<CImgCache> cache = nullptr)
{
    auto p = std::make_shared<CTileProcessor>();
    p->setElement(section);
    p->cache = cache;
    EXPECT_TRUE(p->prepare());
    return p;
}

// One column per point, with x, y and z in rows 0 to 2. The indicate methods take this matrix and
// may change it, so each test fetches its own.
cv::Mat_<double> sectionPoints(CTileProcessor &p, const vyx::ScanLineBlock &block)
{
    cv::Mat xyz;
    block.getXYZTransformed(xyz, p.projection, false);
    return xyz;
}

// One point with its switches: origin goes to pointBlock(), valid sets the point's validity byte,
// and used is the expected outcome.
struct PlaneCase
{
    const char *name;
    cv::Vec3d point;
    bool origin;
    bool standardView;
    bool valid;
    bool used;
};

class IndicatePlane : public ::testing::TestWithParam<PlaneCase>
{
};

TEST_P(IndicatePlane, KeepsPointsInsideTheBoxAndTheDistanceWindow)
{
    const PlaneCase &c = GetParam();
    // Box around zero reaching 2 m along x and y and 1 m along z. Its faces belong to it: (2, -2,
    // 1) is used, x = 2.01 and z = 1.01 are not.
    auto section = planSection(0, 0, 0, 2, 2, 1, kPixel, kTile, ktdefs::TCL_LAYOUT);
    section->setScanRangeMax(3);
    section->setStandardView(c.standardView);
    auto p = processorFor(section);
    auto block = pointBlock({c.point}, c.origin);
    block->valid(0, 0) = c.valid ? 1 : 0;
    cv::Mat_<double> pts = sectionPoints(*p, *block);
    cv::Mat_<uchar> mask;
    EXPECT_EQ(p->indicatePlane(block, pts, mask), c.used ? 1 : 0);
    ASSERT_EQ(mask.cols, 1);
    // The mask has the opposite sense to the count: 0 marks a used point, 1 a dropped one.
    EXPECT_EQ(mask(0, 0), c.used ? 0 : 1);
}

// The distance limits are inclusive and are tried with origin set: 3 m is used and 3.01 m is not.
// At the near end (0.125, 0.125) gives 0.015625 + 0.015625 = 0.03125, just the minimum, while
// (0.125, 0.0625) gives 0.01953125 and is dropped. Without origin a point 50 m away stays in, but
// one at exactly zero is dropped. The standard view switches the box off, so x = 2.5 passes.
INSTANTIATE_TEST_SUITE_P(
    Points, IndicatePlane,
    ::testing::Values(PlaneCase{"inside", {1, 1, 0.5}, false, false, true, true},
                      PlaneCase{"onBoxFace", {2, -2, 1}, false, false, true, true},
                      PlaneCase{"beyondX", {2.01, 0, 0}, false, false, true, false},
                      PlaneCase{"aboveSlab", {0, 0, 1.01}, false, false, true, false},
                      PlaneCase{"invalidByte", {1, 1, 0.5}, false, false, false, false},
                      PlaneCase{"projectFrameZero", {0, 0, 0}, false, false, true, false},
                      PlaneCase{"projectFrameFarAway", {50, 0, 5}, false, true, true, true},
                      PlaneCase{"standardViewIgnoresBox", {2.5, 0, 0}, true, true, true, true},
                      PlaneCase{"exactlyAtRange", {3, 0, 0}, true, true, true, true},
                      PlaneCase{"beyondRange", {3.01, 0, 0}, true, true, true, false},
                      // rmin² = 2 p² = 0.03125
                      PlaneCase{"exactlyAtMinimum", {0.125, 0.125, 0}, true, true, true, true},
                      PlaneCase{"belowMinimum", {0.125, 0.0625, 0}, true, true, true, false}),
    [](const auto &info) { return std::string(info.param.name); });

// Sorted, so that a comparison does not depend on the order in which the cache lists its tiles.
std::vector<std::pair<int, int>> tilesOf(CImgCache &cache, quint64 layer)
{
    std::vector<std::pair<int, int>> out;
    const cv::Mat list = cache.getTileList(layer);
    for (int r = 0; r < list.rows; ++r) {
        qint64 x, y;
        // The list is a matrix of doubles whose bytes hold 64-bit integers. Copying the bytes
        // keeps the tile numbers; reading the elements as doubles would give unrelated values.
        std::memcpy(&x, list.ptr<double>(r), sizeof x);
        std::memcpy(&y, list.ptr<double>(r) + 1, sizeof y);
        out.emplace_back(int(x), int(y));
    }
    std::sort(out.begin(), out.end());
    return out;
}

void dispatch(CTileProcessor &p, std::shared_ptr<vyx::ScanLineBlock> block)
{
    cv::Mat_<double> pts = sectionPoints(p, *block);
    cv::Mat_<uchar> mask;
    if (p.indicatePlane(block, pts, mask) > 0)
        p.dispatchPoints(block, pts, mask);
    // Batches run on pool threads, so without this wait a test could read tiles that are still
    // being filled.
    TileRunnerThreadPool::instance().waitForIdle();
}

TEST(DispatchPoints, BorderPixelReachesTheNeighbourTiles)
{
    auto section = planSection(0, 0, 0, 10, 10, 1, kPixel, kTile, ktdefs::TCL_LAYOUT);
    auto cache = sectionCache(10);
    auto p = processorFor(section, cache);
    // Column 0 and the top row of tile (0, 0).
    dispatch(*p, pointBlock({{0.0625, 1.1875, 0}}, false));
    // The point lies at (0.0625 / 0.125, 1.1875 / 0.125) = (0.5, 9.5) pixels, so columns 0 and 1
    // and rows 9 and 10 get 0.5 * 0.5 = 0.25 each. Row 10 is row 0 of tile (0, 1). The tiles at
    // column -1 are listed too, although no weight falls left of column 0.
    EXPECT_EQ(tilesOf(*cache, 2048),
              (std::vector<std::pair<int, int>>{{-1, 0}, {-1, 1}, {0, 0}, {0, 1}}));
    // The splat of (0.5, 9.5) crosses into row 0 of the tile above.
    const cv::Mat above = densityCopy(*cache, 0, 1);
    EXPECT_NEAR(pixel<float>(above, 0, 0), 0.25, 1e-6);
    EXPECT_NEAR(pixel<float>(densityCopy(*cache, 0, 0), 0, 9), 0.25, 1e-6);
}

TEST(DispatchPoints, FullBatchesAndTheRestLoseNoPoint)
{
    auto section = planSection(0, 0, 0, 10, 10, 1, kPixel, kTile, ktdefs::TCL_LAYOUT);
    auto cache = sectionCache(10);
    auto p = processorFor(section, cache);
    // 8193 points of one tile: one full batch and one of a single point.
    std::vector<cv::Vec3d> pts(8193, cv::Vec3d(0.5625, 0.5625, 0));
    pts.push_back(cv::Vec3d(3.0625, 0.5625, 0)); // tile (2, 0)
    // 0.5625 m is pixel 4.5, well inside the tile, so no copies go to neighbours and the list
    // holds just two tiles. Splatting spreads a point over four pixels without changing its total,
    // so the sum over a tile is its number of points.
    dispatch(*p, pointBlock(pts, false));
    EXPECT_EQ(tilesOf(*cache, 2048), (std::vector<std::pair<int, int>>{{0, 0}, {2, 0}}));
    EXPECT_NEAR(cv::sum(densityCopy(*cache, 0, 0))[0], 8193.0, 1e-2);
    EXPECT_NEAR(cv::sum(densityCopy(*cache, 2, 0))[0], 1.0, 1e-6);
}

TEST(DispatchPoints, StopRequestHandsNothingToThePool)
{
    auto section = planSection(0, 0, 0, 10, 10, 1, kPixel, kTile, ktdefs::TCL_LAYOUT);
    auto cache = sectionCache(10);
    auto p = processorFor(section, cache);
    // The stop is set before dispatching. Both points lie in the box and would otherwise create
    // tiles (0, 0) and (2, 0).
    p->setTryStop(true);
    dispatch(*p, pointBlock({{0.5, 0.5, 0}, {3.5, 0.5, 0}}, false));
    EXPECT_EQ(tilesOf(*cache, 2048).size(), 0u);
}

// Shared by the three unfolding tests. The unfolded value is compared only where used is true, so
// rejected cases leave it empty.
struct UnfoldCase
{
    const char *name;
    cv::Vec3d point;
    bool used;
    cv::Vec3d unfolded; // station, height, offset
};

std::shared_ptr<ElementCylindricalSection> cylinder(double zlo, double zhi)
{
    auto s = std::make_shared<ElementCylindricalSection>();
    auto curve = std::make_shared<EllipseCurve>();
    curve->setR1(2);
    curve->setR2(2);
    curve->setInner(-0.5);
    curve->setOuter(0.5);
    s->setCurve(curve);
    s->setHandle(6, homPoint(0, 0, zhi));
    s->setHandle(7, homPoint(0, 0, zlo));
    s->setTileRes(kPixel);
    s->setImgTileSize(kTile);
    s->setProjectM(cv::Mat_<double>::eye(4, 4));
    s->setLayerTypes(ktdefs::TCL_LAYOUT);
    return s;
}

class UnfoldCylinder : public ::testing::TestWithParam<UnfoldCase>
{
};

TEST_P(UnfoldCylinder, RollsTheBandOut)
{
    const UnfoldCase &c = GetParam();
    auto p = processorFor(cylinder(-2, 2));
    auto block = pointBlock({c.point}, false);
    cv::Mat_<double> pts = sectionPoints(*p, *block);
    cv::Mat_<uchar> mask;
    EXPECT_EQ(p->indicateUnfoldEllipse(block, pts, mask), c.used ? 1 : 0);
    if (c.used) {
        // The call has replaced x, y and z in pts by station, height and offset. The tolerance of
        // 0.02 m is less than a sixth of a pixel.
        for (int r = 0; r < 3; ++r)
            EXPECT_NEAR(pts(r, 0), c.unfolded[r], 0.02) << "row " << r;
    }
}

const double kPi = 3.14159265358979323846;

// The full circle is 2 * pi * 2 = 4 pi long, so three quarters round is station 3 pi. The offset
// is the radius less 2: 2.1 gives 0.1 and 1.8 gives -0.2. Of the rejected points, (0.5, 0.5) has
// radius 0.71, below 1.5, and z = 2.5 is above the top at 2.
INSTANTIATE_TEST_SUITE_P(Points, UnfoldCylinder,
                         ::testing::Values(
                             // Stations run counter-clockwise from (R1, 0): the lowest point is
                             // three quarters round.
                             UnfoldCase{
                                 "belowCentreOnAxis", {0, -2.1, 0.3}, true, {3 * kPi, 0.3, 0.1}},
                             UnfoldCase{"quarterRound", {0, 1.8, -1}, true, {kPi, -1, -0.2}},
                             UnfoldCase{"beyondOuterRadius", {0, -2.6, 0}, false, {}},
                             UnfoldCase{"nearAxis", {0.5, 0.5, 0}, false, {}},
                             UnfoldCase{"aboveTop", {0, -2.1, 2.5}, false, {}}),
                         [](const auto &info) { return std::string(info.param.name); });

TEST(UnfoldCylinder, BottomAboveTopUsesNoPoint)
{
    // Bottom 2 and top -2 leave no height between them. Both points have radius 2.1, inside the
    // band, so the heights alone rule them out.
    auto p = processorFor(cylinder(2, -2));
    auto block = pointBlock({{0, -2.1, 0}, {2.1, 0, 1}}, false);
    cv::Mat_<double> pts = sectionPoints(*p, *block);
    cv::Mat_<uchar> mask;
    EXPECT_EQ(p->indicateUnfoldEllipse(block, pts, mask), 0);
}

// Two legs of 4 m, along x and then along y, with the bend at (4, 0). The second leg therefore
// starts at station 4.
std::shared_ptr<ElementPolySection> lShape()
{
    auto s = std::make_shared<ElementPolySection>();
    for (const cv::Mat &pt : {homPoint(0, 0, 0), homPoint(4, 0, 0), homPoint(4, 4, 0)})
        s->addControlPoint(pt);
    s->getCurve()->setInner(-0.5);
    s->getCurve()->setOuter(0.5);
    s->setHandle(6, homPoint(0, 0, 3));
    s->setHandle(7, homPoint(0, 0, -3));
    s->setTileRes(kPixel);
    s->setImgTileSize(kTile);
    s->setProjectM(cv::Mat_<double>::eye(4, 4));
    s->setLayerTypes(ktdefs::TCL_LAYOUT);
    return s;
}

class UnfoldPolyline : public ::testing::TestWithParam<UnfoldCase>
{
};

TEST_P(UnfoldPolyline, UnrollsAlongTheSegments)
{
    const UnfoldCase &c = GetParam();
    auto p = processorFor(lShape());
    auto block = pointBlock({c.point}, false);
    cv::Mat_<double> pts = sectionPoints(*p, *block);
    cv::Mat_<uchar> mask;
    EXPECT_EQ(p->indicateUnfoldPoly(block, pts, mask), c.used ? 1 : 0);
    if (c.used) {
        // Straight segments unroll without approximation, hence the tight tolerance.
        for (int r = 0; r < 3; ++r)
            EXPECT_NEAR(pts(r, 0), c.unfolded[r], 1e-9) << "row " << r;
    }
}

// Left of travel gives a negative offset. Near the bend the larger distance from the vertex along
// a leg decides: (3.7, 0.1) is 0.3 back along the first leg and 0.1 up the second, so it stays on
// the first; (3.9, 0.4) is 0.1 back and 0.4 up, so it goes to the second at station 4 + 0.4. The
// point (4.4, -0.4) is past the end of the first leg and before the start of the second, so
// neither takes it.
INSTANTIATE_TEST_SUITE_P(
    Points, UnfoldPolyline,
    ::testing::Values(UnfoldCase{"firstSegment", {2, 0.3, 0.5}, true, {2, 0.5, -0.3}},
                      UnfoldCase{"secondSegment", {4.2, 1, -1}, true, {5, -1, 0.2}},
                      // In both bands near the bend: the diagonal through the
                      // vertex decides.
                      UnfoldCase{"bendFirstSide", {3.7, 0.1, 0}, true, {3.7, 0, -0.1}},
                      UnfoldCase{"bendSecondSide", {3.9, 0.4, 0}, true, {4.4, 0, -0.1}},
                      UnfoldCase{"pastTheBendOutside", {4.4, -0.4, 0}, false, {}},
                      UnfoldCase{"outsideBand", {2, 0.7, 0}, false, {}},
                      UnfoldCase{"belowBottom", {2, 0.3, -3.5}, false, {}}),
    [](const auto &info) { return std::string(info.param.name); });

// A curve section laid along the x axis, so that station equals x and the offset equals -y and the
// results can be worked out by hand.
std::shared_ptr<ElementCurveSection> straightCurve()
{
    auto s = std::make_shared<ElementCurveSection>();
    s->setTileRes(kPixel);
    s->setImgTileSize(kTile);
    s->setLayerTypes(ktdefs::TCL_LAYOUT);
    s->getCurve()->setInner(-0.5);
    s->getCurve()->setOuter(0.5);
    for (const cv::Mat &pt : {homPoint(0, 0, 0), homPoint(5, 0, 0), homPoint(10, 0, 0)})
        s->addControlPoint(pt);
    s->setHandle(6, homPoint(5, 0, 3));
    s->setHandle(7, homPoint(5, 0, -3));
    EXPECT_TRUE(s->recreateHandles());
    s->setProjectM(s->computeProcProjectionM());
    // Set a second time, after the handles were recreated and the projection computed, so that top
    // and bottom end up at 3 and -3 whatever those steps left there.
    s->setHandle(6, homPoint(5, 0, 3));
    s->setHandle(7, homPoint(5, 0, -3));
    // The cast gives null for another kind of curve, and the tree may not exist; in both cases the
    // search dimension is left alone.
    auto bezier = std::dynamic_pointer_cast<PolyBezierCurve>(s->getCurve());
    if (bezier && bezier->kdTree)
        bezier->kdTree->setSearchDim(2);
    return s;
}

class UnfoldCurve : public ::testing::TestWithParam<UnfoldCase>
{
};

TEST_P(UnfoldCurve, UnrollsAlongTheSampledCurve)
{
    const UnfoldCase &c = GetParam();
    auto p = processorFor(straightCurve());
    p->setThreads(3);
    // Stops here if the cell table is empty, so that a failed set-up is not mistaken for a
    // rejected point.
    ASSERT_FALSE(p->cellHashes.isEmpty());
    auto block = pointBlock({c.point}, false);
    cv::Mat_<double> pts = sectionPoints(*p, *block);
    cv::Mat_<uchar> mask;
    EXPECT_EQ(p->indicateUnfoldCurve(block, pts, mask), c.used ? 1 : 0);
    if (c.used) {
        for (int r = 0; r < 3; ++r)
            EXPECT_NEAR(pts(r, 0), c.unfolded[r], 0.05) << "row " << r;
    }
}

// Travel is along +x, so y = 0.2 becomes offset -0.2 and y = -0.3 becomes 0.3. The rejected points
// each break one limit: the band at 0.5, the start of the curve at 0, or the top at 3. The point
// at y = 3 lies far outside the band and stands for cells the table does not hold.
INSTANTIATE_TEST_SUITE_P(
    Points, UnfoldCurve,
    ::testing::Values(
        // Left of the direction of travel is behind the curve: a negative offset.
        UnfoldCase{"leftOfTravel", {5, 0.2, 0.3}, true, {5, 0.3, -0.2}},
        UnfoldCase{"rightOfTravel", {3, -0.3, -1}, true, {3, -1, 0.3}},
        UnfoldCase{"outsideBand", {5, 0.7, 0}, false, {}},
        UnfoldCase{"beforeFirstSample", {-0.3, 0, 0}, false, {}},
        UnfoldCase{"farCellNotHashed", {5, 3, 0}, false, {}},
        UnfoldCase{"aboveTop", {5, 0.2, 3.5}, false, {}}),
    [](const auto &info) { return std::string(info.param.name); });

} // namespace
