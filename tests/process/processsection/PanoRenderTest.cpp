// The virtual-panorama renderer: where a point lands, which point a pixel
// keeps, the colours of points without colour, and the depth filters.

#include "CPanoProcessor.h"
#include "TestSupport.h"
#include "VYXchunk.h"
#include "VYXreader.h"
#include "elements/ElementRegisterScan.h"
#include "foundation/ktdefsHelper.h"

#include <opencv2/core.hpp>

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <vector>

namespace {

const qint64 kRCP = ktdefs::TCL_PANOREFLECTION | ktdefs::TCL_PANOCOLOR | ktdefs::TCL_PANOPOINTS;

struct Point
{
    // Distance in metres and angles in radians; the inclination is counted from the zenith, so pi
    // / 2 is the horizon.
    double r, azimuth, inclination;
    int refl; // < 0: the block carries no reflectance
};

// Packs the points into a block of one row, in the given order, which matters to tests where two
// points compete for a pixel. No colour is ever allocated.
std::shared_ptr<vyx::ScanLineBlock> blockOf(const std::vector<Point> &points)
{
    auto b = std::make_shared<vyx::ScanLineBlock>();
    const int n = int(points.size());
    b->X.create(1, n);
    b->Y.create(1, n);
    b->Z.create(1, n);
    b->valid = cv::Mat_<uchar>::ones(1, n);
    // The first point decides for the whole block, so points with and without reflectance can't be
    // mixed in one call.
    if (!points.empty() && points.front().refl >= 0)
        b->reflectance.create(1, n);
    for (int k = 0; k < n; ++k) {
        const Point &p = points[size_t(k)];
        b->X(0, k) = p.r * std::cos(p.azimuth) * std::sin(p.inclination);
        b->Y(0, k) = p.r * std::sin(p.azimuth) * std::sin(p.inclination);
        b->Z(0, k) = p.r * std::cos(p.inclination);
        if (!b->reflectance.empty())
            b->reflectance(0, k) = uchar(p.refl);
    }
    // With the identity here and in processor(), the angles given for a point are also the angles
    // it is rendered at.
    b->motion = cv::Mat_<double>::eye(4, 4);
    b->rowStart = b->colStart = 0;
    b->rowEnd = 0;
    b->colEnd = n - 1;
    return b;
}

// Builds a renderer ready for renderBlock. The element must be filled and attached before
// initNewScan, which prepares the images from it.
std::shared_ptr<CPanoProcessor> processor(int rows, int cols, qint64 types, double pointSize,
                                          std::shared_ptr<ElementScan> *scanOut = nullptr)
{
    auto scan = std::make_shared<ElementScan>();
    scan->setRowCount(rows);
    scan->setColCount(cols);
    scan->setPanoLayerTypes(types);
    scan->setPanoPointSize(pointSize);
    scan->setScanRangeMin(0.0);
    scan->setScanRangeMax(200.0);
    scan->setMotion(cv::Mat::eye(4, 4, CV_64F));
    auto p = std::make_shared<CPanoProcessor>();
    p->setElement(scan);
    p->setThreads(3);
    EXPECT_TRUE(p->initNewScan());
    // Gives access to the element for settings made after the setup, such as the output file or a
    // shorter range.
    if (scanOut)
        *scanOut = scan;
    return p;
}

struct LandCase
{
    const char *name;
    double azimuth, inclination;
    int row, col;
};

class PanoLanding : public ::testing::TestWithParam<LandCase>
{
};

// Columns fall as the azimuth grows: azimuth 0 in the last column, pi in
// column C/2 - 1.
TEST_P(PanoLanding, PointLandsInItsPixel)
{
    const LandCase &tc = GetParam();
    auto p = processor(100, 200, kRCP, 0.0);
    // With 100 rows an inclination of pi / 4 gives row 25. With 200 columns an azimuth of pi / 2
    // is 50 columns from the end, 199 - 50 = 149, and -pi / 2 counts as 3 pi / 2, 199 - 150 = 49.
    p->renderBlock(blockOf({{2.0, tc.azimuth, tc.inclination, 33}}));
    EXPECT_FLOAT_EQ(p->depth.at<float>(tc.row, tc.col), 2.0f);
    EXPECT_EQ(p->reflectance.at<uchar>(tc.row, tc.col), 33);
    // At point size 0 a point covers exactly one pixel, so a stray second hit would fail here.
    EXPECT_EQ(cv::countNonZero(p->depth != CPanoProcessor::kNoHit), 1);
    EXPECT_NEAR(p->Z.at<double>(tc.row, tc.col), 2.0 * std::cos(tc.inclination), 1e-12);
}

INSTANTIATE_TEST_SUITE_P(Cases, PanoLanding,
                         ::testing::Values(LandCase{"azimuth_0", 0.0, M_PI / 2, 50, 199},
                                           LandCase{"azimuth_pi", M_PI, M_PI / 2, 50, 99},
                                           LandCase{"azimuth_half_pi", M_PI / 2, M_PI / 4, 25, 149},
                                           LandCase{"negative_azimuth", -M_PI / 2, M_PI / 2, 50,
                                                    49}),
                         vyxtest::CaseName());

struct RuleCase
{
    const char *name;
    double second; // distance of the second point on the same pixel
    int kept;      // reflectance of the point the pixel keeps
};

class PixelRule : public ::testing::TestWithParam<RuleCase>
{
};

// A later point takes a pixel only when it is more than 1 mm nearer.
TEST_P(PixelRule, NearestPointKeepsThePixel)
{
    const RuleCase &tc = GetParam();
    auto p = processor(100, 200, kRCP, 0.0);
    // Both points share one ray, so they compete for the same pixel and only their distance and
    // order differ.
    p->renderBlock(blockOf({{2.0, 1.0, 1.0, 10}, {tc.second, 1.0, 1.0, 20}}));
    // cv::Point takes the column first. An angle of 1 rad rounds to 32 both ways, so the pixel is
    // column 199 - 32 = 167, row 32.
    const cv::Point at(200 - 1 - int(std::floor(1.0 * 200 / (2 * M_PI) + 0.5)),
                       int(std::floor(1.0 * 100 / M_PI + 0.5)));
    EXPECT_EQ(p->reflectance.at<uchar>(at), tc.kept);
    EXPECT_FLOAT_EQ(p->depth.at<float>(at), float(tc.kept == 10 ? 2.0 : tc.second));
}

// 1.9995 m is only 0.5 mm nearer than 2 m and loses to the earlier point, while 1.998 m is 2 mm
// nearer and wins.
INSTANTIATE_TEST_SUITE_P(Cases, PixelRule,
                         ::testing::Values(RuleCase{"equal", 2.0, 10},
                                           RuleCase{"half_mm_nearer", 1.9995, 10},
                                           RuleCase{"two_mm_nearer", 1.998, 20},
                                           RuleCase{"farther", 2.5, 10}),
                         vyxtest::CaseName());

struct GreyCase
{
    const char *name;
    double r;
    int grey;
};

class DistanceGrey : public ::testing::TestWithParam<GreyCase>
{
};

// Points without reflectance or colour are shown by the logarithm of their
// distance over roughly 0.5 m to 100 m.
TEST_P(DistanceGrey, GreyRisesWithLogDistance)
{
    const GreyCase &tc = GetParam();
    auto p = processor(100, 200, kRCP, 0.0);
    // The -1 leaves the block without reflectance, so the grey has to come from the distance.
    p->renderBlock(blockOf({{tc.r, 0.0, M_PI / 2, -1}}));
    // Checked first because a grey of 0 is also what an untouched pixel could show: the points at
    // 0.5, 100 and 150 m must be real hits, just black ones.
    ASSERT_FLOAT_EQ(p->depth.at<float>(50, 199), float(tc.r));
    EXPECT_EQ(p->color.at<cv::Vec3b>(50, 199), cv::Vec3b(tc.grey, tc.grey, tc.grey));
}

INSTANTIATE_TEST_SUITE_P(Cases, DistanceGrey,
                         ::testing::Values(GreyCase{"m1", 1.0, 17}, GreyCase{"m3", 3.0, 59},
                                           GreyCase{"m10", 10.0, 120}, GreyCase{"m50", 50.0, 213},
                                           GreyCase{"m99_9", 99.9, 254}, GreyCase{"m0_5", 0.5, 0},
                                           GreyCase{"m100", 100.0, 0}, GreyCase{"m150", 150.0, 0}),
                         vyxtest::CaseName());

TEST(PanoRender, PointsAtTheOriginAndBeyondTheRangeAreNotDrawn)
{
    auto p = processor(100, 200, kRCP, 0.0);
    // The point at 0.03 m is dropped although the minimum range is set to 0, so a small zone
    // around the origin is left out regardless. The last point lies on the origin and has no
    // direction at all.
    p->renderBlock(blockOf({{0.03, 0.5, 1.0, 5}, {250.0, 0.5, 1.0, 5}, {0.0, 0.0, 0.0, 5}}));
    EXPECT_EQ(cv::countNonZero(p->depth != CPanoProcessor::kNoHit), 0);
}

TEST(PanoRender, PatchesSpanTheirAngleAndSpareTheFirstAndLastRow)
{
    const int rows = 2000, cols = 4000;
    auto p = processor(rows, cols, kRCP, 0.01);
    // A point size of 0.01 m at 1 m spans about 0.01 rad. The first patch lies on the horizon; the
    // second is centred 0.001 rad from the zenith and so reaches over the pole.
    p->renderBlock(blockOf({{1.0, 2.0, M_PI / 2, 9}, {1.0, 2.0, 0.001, 9}}));
    const double rpr = rows / M_PI;
    // If no row is hit, these starting values stay and both comparisons below fail.
    int first = rows, last = -1;
    // Starting at row 500 keeps the patch at the zenith, which covers just a few of the top rows,
    // out of the measurement.
    for (int r = rows / 4; r < rows; ++r)
        if (cv::countNonZero(p->depth.row(r) != CPanoProcessor::kNoHit) > 0) {
            first = std::min(first, r);
            last = std::max(last, r);
        }
    // There are 636.6 rows per radian, so half a patch of 0.005 rad is 3.18 rows and the patch
    // runs from row 997 to 1003.
    EXPECT_EQ(first, int(std::floor((M_PI / 2 - 0.005) * rpr + 0.5)));
    EXPECT_EQ(last, int(std::floor((M_PI / 2 + 0.005) * rpr + 0.5)));
    // The patch at the zenith covers row 0 too, yet that row has to stay empty while row 1 is
    // drawn.
    EXPECT_EQ(cv::countNonZero(p->depth.row(0) != CPanoProcessor::kNoHit), 0);
    EXPECT_GT(cv::countNonZero(p->depth.row(1) != CPanoProcessor::kNoHit), 0);
}

TEST(PanoRender, WithoutPointsNoBlockIsRendered)
{
    auto p = processor(100, 200, ktdefs::TCL_PANOREFLECTION | ktdefs::TCL_PANOCOLOR, 0.0);
    // Without the points layer no depth image is allocated, and renderBlock has to return without
    // touching the reflectance.
    EXPECT_TRUE(p->depth.empty());
    p->renderBlock(blockOf({{2.0, 0.0, M_PI / 2, 99}}));
    EXPECT_EQ(cv::countNonZero(p->reflectance), 0);
}

struct FilterCase
{
    const char *name;
    int nearNeighbours; // of the eight around the centre, at 5.05 m
    int farNeighbours;  // at 8 m
    bool removed;
};

class SinglePointFilter : public ::testing::TestWithParam<FilterCase>
{
};

// A depth pixel goes when its 3 x 3 window holds more far than near depths
// (itself counted near).
TEST_P(SinglePointFilter, RemovesPixelsTheirNeighbourhoodDisagreesWith)
{
    const FilterCase &tc = GetParam();
    auto p = processor(20, 40, kRCP, 0.0);
    // The depths are written straight into the image, so the test controls the whole window
    // without rendering any points.
    p->depth.at<float>(10, 20) = 5.0f;
    int placed = 0;
    for (int dy = -1; dy <= 1; ++dy)
        for (int dx = -1; dx <= 1; ++dx) {
            if (dx == 0 && dy == 0)
                continue;
            // Neighbours are handed out in scan order: first the near ones, then the far ones, and
            // the rest stay without a hit.
            float v = CPanoProcessor::kNoHit;
            if (placed < tc.nearNeighbours)
                v = 5.05f;
            else if (placed < tc.nearNeighbours + tc.farNeighbours)
                v = 8.0f;
            ++placed;
            p->depth.at<float>(10 + dy, 20 + dx) = v;
        }
    const int removed = p->singlePointFilter(0.02, 0.1);
    EXPECT_EQ(p->depth.at<float>(10, 20) == CPanoProcessor::kNoHit, tc.removed);
    // Only a lower bound, since the neighbours are depth pixels as well and may be removed by the
    // same pass.
    EXPECT_GE(removed, tc.removed ? 1 : 0);
}

// The centre counts as near, so 3 near and 4 far make 4 against 4 and it stays, while 3 and 5 make
// 4 against 5 and it goes. A pixel alone has nothing against it and stays.
INSTANTIATE_TEST_SUITE_P(Cases, SinglePointFilter,
                         ::testing::Values(FilterCase{"alone", 0, 0, false},
                                           FilterCase{"all_far", 0, 8, true},
                                           FilterCase{"as_many_near_as_far", 3, 4, false},
                                           FilterCase{"one_more_far", 3, 5, true}),
                         vyxtest::CaseName());

TEST(FillPointFilter, FillsHolesNearHitsOnly)
{
    auto p = processor(40, 200, kRCP, 0.0);
    // A ring of hits at 0.2 m around one hole, far from a second hole.
    for (int dy = -1; dy <= 1; ++dy)
        for (int dx = -1; dx <= 1; ++dx)
            if (dx || dy)
                p->depth.at<float>(10 + dy, 50 + dx) = 0.2f;
    // The result is 0 although a hole does get filled, so the return value can't be used as a
    // count of filled pixels.
    EXPECT_EQ(p->fillPointFilter(0.02), 0);
    EXPECT_FLOAT_EQ(p->depth.at<float>(10, 50), 0.2f);
    // The ring was given depths but no coordinates, so the filter must work out a point for the
    // hole that lies at the filled distance.
    const double m =
        std::sqrt(std::pow(p->X.at<double>(10, 50), 2) + std::pow(p->Y.at<double>(10, 50), 2) +
                  std::pow(p->Z.at<double>(10, 50), 2));
    EXPECT_NEAR(m, 0.2, 1e-6);
    EXPECT_EQ(p->depth.at<float>(30, 150), CPanoProcessor::kNoHit);
    // A patch size of zero is accepted too and returns the same 0.
    EXPECT_EQ(p->fillPointFilter(0.0), 0);
}

TEST(PanoFinalize, WithoutPointsWritesReflectanceColourAndNoValidity)
{
    TempFolder dir;
    std::shared_ptr<ElementScan> scan;
    auto p = processor(500, 1000, ktdefs::TCL_PANOREFLECTION | ktdefs::TCL_PANOCOLOR, 0.0, &scan);
    // Filled by hand, because no block is rendered without the points layer.
    p->reflectance.setTo(42);
    // finalizeCurrentScan writes to this path, so it has to be set before that call.
    scan->setOutputFile(dir.file("v.vyx"));
    ASSERT_TRUE(p->finalizeCurrentScan());
    EXPECT_EQ(scan->getPanoLayerTypes(), 0xB00000);
    vyx::VYXReader reader;
    ASSERT_TRUE(reader.open(dir.file("v.vyx")));
    EXPECT_FALSE(reader.hasDataType(1));
    EXPECT_TRUE(reader.hasDataType(5));
    reader.setDataTypes({5, 8});
    auto b = reader.getVYXBlock(0, 0);
    ASSERT_TRUE(b);
    // 500 x 1000 cells fit one block.
    EXPECT_EQ(b->colEnd, 999);
    // No cell may claim a point, even though the reflectance of the same cells is there to read.
    EXPECT_EQ(cv::countNonZero(b->valid), 0);
    EXPECT_EQ(b->reflectance(250, 500), 42);
    // The working file beside the output must be gone once finalizing has succeeded.
    EXPECT_FALSE(QFile::exists(dir.file("v.vyx.rendering")));
}

struct ThreadCase
{
    const char *name;
    double pointSize;
    bool colour;      // the blocks carry colour
    bool reflectance; // the blocks carry reflectance
    int points;       // per block
};

class RenderThreads : public ::testing::TestWithParam<ThreadCase>
{
};

// A cloud where many points fall on one pixel at nearly the same distance,
// some just over the margins that let a later point take a pixel, some at the
// poles, some invalid or out of range; three blocks, each with a pose of its
// own.
std::vector<std::shared_ptr<vyx::ScanLineBlock>> crowdedBlocks(const ThreadCase &tc)
{
    // A xorshift generator with a fixed start gives the same cloud on every run and platform. The
    // state must not be zero, or it would stay zero for good.
    quint64 state = 0x9E3779B97F4A7C15ull;
    auto next = [&state] {
        state ^= state << 13;
        state ^= state >> 7;
        state ^= state << 17;
        // The top 53 bits fill a double's precision and give a value from 0 up to but not
        // including 1.
        return double(state >> 11) / double(1ull << 53);
    };
    // Offsets in metres within a run of six points. 0.0004 and 0.0011 lie on either side of the 1
    // mm rule, and -0.003 makes the last point of a run nearer than all before it, so the outcome
    // depends on the order.
    const double margins[] = {0.0, 0.0004, 0.0011, 0.006, 0.011, -0.003};
    std::vector<std::shared_ptr<vyx::ScanLineBlock>> blocks;
    for (int b = 0; b < 3; ++b) {
        const int n = tc.points;
        auto block = std::make_shared<vyx::ScanLineBlock>();
        // Two rows of n / 2 points: the number of points has to be even, or the last one would
        // fall into a third row.
        block->X.create(2, n / 2);
        block->Y.create(2, n / 2);
        block->Z.create(2, n / 2);
        block->valid = cv::Mat_<uchar>::ones(2, n / 2);
        if (tc.colour)
            block->color.create(2, n / 2);
        if (tc.reflectance)
            block->reflectance.create(2, n / 2);
        double r = 1, azimuth = 0, inclination = 1;
        for (int k = 0; k < n; ++k) {
            // Runs of points along one ray, their distances a margin apart.
            if (k % 6 == 0) {
                // The product of two random numbers crowds the points near the scanner. Distances
                // start at 0.02 m and reach about 30 m, past the 25 m limit the test sets.
                r = 0.02 + 30.0 * next() * next();
                azimuth = 2 * M_PI * next() - M_PI;
                // Every tenth run lies within 0.02 rad of the zenith, which is about half a row at
                // 90 rows.
                inclination = k % 60 == 0 ? 0.02 * next() : M_PI * next();
            }
            const double d = r + margins[k % 6];
            const int row = k / (n / 2), col = k % (n / 2);
            block->X(row, col) = d * std::cos(azimuth) * std::sin(inclination);
            block->Y(row, col) = d * std::sin(azimuth) * std::sin(inclination);
            block->Z(row, col) = d * std::cos(inclination);
            block->valid(row, col) = uchar(k % 97 != 3);
            // The values change from point to point and wrap at 256, so a pixel kept by the wrong
            // point is likely to show in the colour.
            if (tc.colour)
                block->color(row, col) = cv::Vec3b(uchar(k), uchar(k / 7), uchar(k / 49));
            if (tc.reflectance)
                block->reflectance(row, col) = uchar(k * 13);
        }
        block->motion = cv::Mat_<double>::eye(4, 4);
        // Shifting each block by a further 0.3 m and -0.1 m sends the same direction to different
        // pixels, so the pose has to be applied per block.
        block->motion(0, 3) = 0.3 * b;
        block->motion(2, 3) = -0.1 * b;
        blocks.push_back(block);
    }
    return blocks;
}

// The same blocks rendered and filtered on one thread and on several give
// the same images, pixel for pixel.
TEST_P(RenderThreads, OneThreadAndSeveralGiveTheSameImages)
{
    const ThreadCase &tc = GetParam();
    const auto blocks = crowdedBlocks(tc);
    std::shared_ptr<CPanoProcessor> results[2];
    int removed[2] = {0, 0};
    const int threads[2] = {1, 5};
    for (int i = 0; i < 2; ++i) {
        std::shared_ptr<ElementScan> scan;
        results[i] = processor(90, 180, kRCP, tc.pointSize, &scan);
        // Set after the setup but before the first block; both runs must get the same limit, or
        // the images would differ for a reason other than the threads.
        scan->setScanRangeMax(25.0);
        // Replaces the three threads that processor() sets.
        results[i]->setThreads(threads[i]);
        for (const auto &block : blocks)
            results[i]->renderBlock(block);
        // Two empty images would also be equal, so more than 1000 of the 16200 pixels must be hit
        // for the comparison to mean anything.
        ASSERT_GT(cv::countNonZero(results[i]->depth != CPanoProcessor::kNoHit), 1000);
    }
    // Compares raw bytes, so the results must agree to the last bit, without any tolerance. Size
    // and type come first because memcmp reads as many bytes from b as a holds, and both images
    // must be stored without gaps between rows.
    auto same = [](const cv::Mat &a, const cv::Mat &b) {
        return a.size() == b.size() && a.type() == b.type() &&
               std::memcmp(a.data, b.data, a.total() * a.elemSize()) == 0;
    };
    auto expectSame = [&](const char *stage) {
        EXPECT_TRUE(same(results[0]->depth, results[1]->depth)) << stage;
        EXPECT_TRUE(same(results[0]->reflectance, results[1]->reflectance)) << stage;
        EXPECT_TRUE(same(results[0]->color, results[1]->color)) << stage;
        EXPECT_TRUE(same(results[0]->X, results[1]->X)) << stage;
        EXPECT_TRUE(same(results[0]->Y, results[1]->Y)) << stage;
        EXPECT_TRUE(same(results[0]->Z, results[1]->Z)) << stage;
    };
    expectSame("rendered");
    // The filters change the images in place, so they run after the rendered images have been
    // compared. Both runs need the same order, since filling works on what the removal left.
    for (int i = 0; i < 2; ++i) {
        removed[i] = results[i]->singlePointFilter(0.3, 0.1);
        results[i]->fillPointFilter(0.3);
    }
    EXPECT_EQ(removed[0], removed[1]);
    expectSame("filtered");
}

// The cases cover single pixels, narrow and wide patches, and each source of colour: the blocks'
// own, their reflectance, and the distance when they carry neither.
INSTANTIATE_TEST_SUITE_P(
    Cases, RenderThreads,
    ::testing::Values(ThreadCase{"pixels", 0.0, true, true, 7000},
                      ThreadCase{"patches", 0.05, false, true, 7000},
                      ThreadCase{"wide_patches_colour", 0.4, true, false, 7000},
                      ThreadCase{"patches_by_distance", 0.02, false, false, 7000},
                      // Blocks larger than the renderer takes at once.
                      ThreadCase{"large_blocks", 0.02, true, true, 600000}),
    vyxtest::CaseName());

TEST(NormalizePolarAngles, BringsAzimuthsIntoOneTurn)
{
    // One point per column: distances in the first row, azimuths in the second, inclinations in
    // the third. The azimuths lie below zero, over one turn, more than two turns below zero, and
    // already in range.
    cv::Mat polar =
        (cv::Mat_<double>(3, 4) << 1, 1, 1, 1, -0.5, 7.0, -13.0, 1.0, 0.2, 0.2, 0.2, 0.2);
    normalizePolarAngles(polar, 0.0);
    for (int c = 0; c < 4; ++c) {
        EXPECT_GE(polar.at<double>(1, c), 0.0);
        EXPECT_LE(polar.at<double>(1, c), 2 * M_PI);
    }
    EXPECT_NEAR(polar.at<double>(1, 0), 2 * M_PI - 0.5, 1e-12);
    // An azimuth already within the turn has to come back unchanged.
    EXPECT_NEAR(polar.at<double>(1, 3), 1.0, 1e-15);
}

} // namespace
