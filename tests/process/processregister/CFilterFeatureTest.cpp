/*
 * Checks the filters that turn scan points into distances and surface normals, layer by layer in a
 * tiled image cache. A typical test writes its input layers to a fresh cache, hands the cache to a
 * filter inside a command, and compares the layer read back with values worked out apart from the
 * filter. The normal tests start from an analytic scan of one plane: depth is made from the points
 * first, then normals, and two further methods rerun on the same cache against the first result.
 * The block tests instead demand exact equality with tangents computed along whole rows and
 * columns.
 */
#include <gtest/gtest.h>

#include "CCommand.h"
#include "CFilterFeature.h"
#include "CImgCache.h"
#include "CImgCacheFactory.h"
#include "LayerFixture.h"
#include "TangentWalk.h"
#include "TestSupport.h"
#include "elements/ElementRegisterScan.h"
#include "foundation/ktdefsHelper.h"

#include <opencv2/core.hpp>

#include <cmath>
#include <string>
#include <vector>

namespace {

constexpr quint64 kPoints = ktdefs::TCL_PANOPOINTS;
constexpr quint64 kValid = ktdefs::TCL_PANOVALID;
constexpr quint64 kDepth = ktdefs::TCL_PANODEPTH;
constexpr quint64 kNormals = ktdefs::TCL_PANONORMALS;
// Tile edge in pixels. Many grids here are no multiple of it, so their last tiles are only partly
// filled: 360 columns take five full tiles and 40 columns of a sixth.
constexpr int kTile = 64;

using layerfixture::newCache;
using layerfixture::readLayer;

// Fixes the tile size at kTile for the tests that don't vary it; NormalBlocks calls the
// layerfixture function directly because its tile size is a parameter.
void writeLayer(CImgCache &cache, quint64 layer, cv::Mat values)
{
    layerfixture::writeLayer(cache, layer, values, kTile);
}

// ---------------------------------------------------------------- depth

struct DepthCase
{
    const char *name;
    // 0 gives the distance, 1 its square, 2 the triple of distance, azimuth and polar angle from
    // +z. Only mode 2 writes three channels, to the spherical layer instead of the depth layer.
    int mode;
    cv::Vec3d point;
    cv::Vec3d expected; // one channel for modes 0 and 1
};

class DepthModes : public ::testing::TestWithParam<DepthCase>
{
};

// Gives every pixel the same point, so a single expected value holds across the grid and a pixel
// missed at a tile seam or in the partly filled tile shows as a difference.
TEST_P(DepthModes, GivesValueOfEveryPixel)
{
    const DepthCase &p = GetParam();
    auto cache = newCache();
    // Two tiles across, the second partly outside the grid.
    cv::Mat points(kTile, kTile + 10, CV_64FC3, cv::Scalar(p.point[0], p.point[1], p.point[2]));
    writeLayer(*cache, kPoints, points);
    auto filter = std::make_shared<CFilterCreateDepth>("CreateDepth");
    filter->setDepthMode(p.mode);
    filter->setSourceLayer(kPoints);
    filter->setDestinationLayer(p.mode == 2 ? ktdefs::TCL_PANOSPHERICAL : kDepth);
    ASSERT_TRUE(filter->compute(std::make_shared<CCommand>(cache, CommandType::Plain)));
    const quint64 dst = filter->getDestinationLayer();
    EXPECT_EQ(cache->getTileSize(dst), QSize(kTile, kTile));
    // 74 columns need a second tile, of which only the first 10 columns hold points; it must be
    // made as well.
    EXPECT_TRUE(cache->hasTile(1, 0, dst));
    cv::Mat out = readLayer(*cache, dst, points.rows, points.cols);
    ASSERT_EQ(out.channels(), p.mode == 2 ? 3 : 1);
    // The strides of 7 and 5 thin out the checks yet still reach the second tile, at columns 65
    // and 70.
    for (int r = 0; r < out.rows; r += 7)
        for (int c = 0; c < out.cols; c += 5) {
            if (p.mode == 2) {
                const cv::Vec3d v = out.at<cv::Vec3d>(r, c);
                // The looser tolerance allows for the azimuth written to four digits: atan2(4, 3)
                // is 0.927295, listed as 0.9273. The distances of modes 0 and 1 are whole numbers
                // and are held to 1e-12.
                for (int k = 0; k < 3; ++k)
                    EXPECT_NEAR(v[k], p.expected[k], 1e-4);
            } else {
                EXPECT_NEAR(out.at<double>(r, c), p.expected[0], 1e-12);
            }
        }
}

// The point (3, 4, 0) has distance 5, square 25, azimuth atan2(4, 3) and polar angle pi/2, since z
// is 0. The origin stands for a pixel without a point and must give zeros, in spherical mode for
// the angles too.
INSTANTIATE_TEST_SUITE_P(Points, DepthModes,
                         ::testing::Values(DepthCase{"distance", 0, {3, 4, 0}, {5, 0, 0}},
                                           DepthCase{"squared", 1, {3, 4, 0}, {25, 0, 0}},
                                           DepthCase{
                                               "spherical", 2, {3, 4, 0}, {5, 0.9273, M_PI / 2}},
                                           DepthCase{"distanceNoPoint", 0, {0, 0, 0}, {0, 0, 0}},
                                           DepthCase{"sphericalNoPoint", 2, {0, 0, 0}, {0, 0, 0}}),
                         vyxtest::CaseName());

TEST(CreateDepth, KeepsToTheTileRange)
{
    auto cache = newCache();
    writeLayer(*cache, kPoints, cv::Mat(kTile, 3 * kTile, CV_64FC3, cv::Scalar(1, 2, 2)));
    auto filter = std::make_shared<CFilterCreateDepth>("CreateDepth");
    filter->setSourceLayer(kPoints);
    filter->setDestinationLayer(kDepth);
    // Of the three tiles side by side only the middle one is in range. Its neighbours must not
    // even be created, which hasTile tells apart from tiles filled with zeros.
    filter->setTileRange(1, 0, 1, 0);
    ASSERT_TRUE(filter->compute(std::make_shared<CCommand>(cache, CommandType::Plain)));
    EXPECT_FALSE(cache->hasTile(0, 0, kDepth));
    EXPECT_TRUE(cache->hasTile(1, 0, kDepth));
    EXPECT_FALSE(cache->hasTile(2, 0, kDepth));
}

struct TileDistanceCase
{
    const char *name;
    int yDown;
    // Limit given to the cache's tile budget. A 64 x 64 tile of three doubles takes 98304 bytes,
    // so 1 << 14 = 16384 is less than one point tile and pushes the points out to their swap
    // files.
    qint64 budget; // bytes; 0 none
};

class TileDistances : public ::testing::TestWithParam<TileDistanceCase>
{
};

// Made tile by tile beside other readers of the points, the distances are
// the layer's, row for row, whichever way a tile's rows count and whether
// the points come back from their swap files.
TEST_P(TileDistances, AreThoseOfTheLayer)
{
    const TileDistanceCase &p = GetParam();
    // 84 x 138 pixels make two rows of three tiles, with partly filled ones on the right and in
    // the second tile row.
    cv::Mat points(kTile + 20, 2 * kTile + 10, CV_64FC3);
    // The first coordinate grows with the row and the second with the column, so swapped tiles or
    // rows read in the wrong direction change the distances. With 1 + r never zero, no written
    // pixel looks like one without a point.
    for (int r = 0; r < points.rows; ++r)
        for (int c = 0; c < points.cols; ++c)
            points.at<cv::Vec3d>(r, c) = cv::Vec3d(1 + r, 0.5 * c, (r * 7 + c) % 5 - 2.0);
    // The layer made whole, the layer made tile by tile, the points.
    cv::Mat layers[3];
    // Each pass gets its own cache, so the tile-by-tile distances can't be left over from the
    // whole-layer run. Both passes read back the same points; the second reading is the one
    // compared at the end.
    for (int k = 0; k < 2; ++k) {
        auto cache = newCache();
        cache->setYDown(p.yDown);
        cache->setTileBudget(p.budget);
        writeLayer(*cache, kPoints, points);
        auto filter = std::make_shared<CFilterCreateDepth>("CreateDepth");
        filter->setSourceLayer(kPoints);
        filter->setDestinationLayer(kDepth);
        if (k == 0) {
            ASSERT_TRUE(filter->compute(std::make_shared<CCommand>(cache, CommandType::Plain)));
        } else {
            // Naming the base class bypasses the filter's own compute, which would make the whole
            // layer at once. The filter takes up the command this way, then prepareTiles must
            // succeed before tileDistances is called for single tiles.
            ASSERT_TRUE(
                filter->CFilter::compute(std::make_shared<CCommand>(cache, CommandType::Plain)));
            ASSERT_TRUE(filter->prepareTiles());
            for (int y = 0; y < 2; ++y)
                for (int x = 0; x < 3; ++x)
                    ASSERT_TRUE(filter->tileDistances(x, y));
        }
        layers[k] = readLayer(*cache, kDepth, 2 * kTile, 3 * kTile);
        ASSERT_EQ(layers[k].type(), CV_64F);
        layers[2] = readLayer(*cache, kPoints, 2 * kTile, 3 * kTile);
    }
    // The tolerance is zero: both ways must give identical doubles. The recomputation with OpenCV
    // below may round differently and gets 1e-12.
    EXPECT_EQ(cv::norm(layers[0], layers[1], cv::NORM_INF), 0.0);
    // And they are the points' distances, pixel by pixel.
    cv::Mat square;
    cv::multiply(layers[2], layers[2], square);
    std::vector<cv::Mat> xyz;
    cv::split(square, xyz);
    cv::Mat r;
    cv::sqrt(xyz[0] + xyz[1] + xyz[2], r);
    EXPECT_LT(cv::norm(layers[1], r, cv::NORM_INF), 1e-12);
}

INSTANTIATE_TEST_SUITE_P(Caches, TileDistances,
                         ::testing::Values(TileDistanceCase{"rowsDown", 1, 0},
                                           TileDistanceCase{"rowsUp", 0, 0},
                                           TileDistanceCase{"swapped", 1, qint64(1) << 14},
                                           TileDistanceCase{"rowsUpSwapped", 0, qint64(1) << 14}),
                         vyxtest::CaseName());

TEST(CreateDepth, RefusesCommandWithoutCache)
{
    auto filter = std::make_shared<CFilterCreateDepth>("CreateDepth");
    filter->setSourceLayer(kPoints);
    filter->setDestinationLayer(kDepth);
    // Without a cache, compute has to report failure through its return value.
    EXPECT_FALSE(filter->compute(std::make_shared<CCommand>(nullptr, CommandType::Plain)));
}

// ---------------------------------------------------------------- normals

// A scan grid whose rows run from the zenith down and whose columns go once
// around, with the points where its rays meet one plane (within a range).
struct PlaneScan
{
    std::shared_ptr<ElementScan> scan;
    // Points are CV_64FC3 and validity CV_8U with 1 for a hit. A ray without a hit keeps validity
    // 0 and the point (0, 0, 0).
    cv::Mat points, valid;
};

// Places each point where its ray meets the plane n . x = d, with n the normalised normal, so d is
// the plane's distance from the scanner whatever the length of the vector passed in.
PlaneScan planeScan(int rows, int cols, cv::Vec3d normal, double d, double maxRange)
{
    PlaneScan s;
    s.scan = std::make_shared<ElementScan>();
    s.scan->setRowCount(rows);
    s.scan->setColCount(cols);
    cv::Mat phi(1, cols, CV_64F), theta(rows, 1, CV_64F);
    // Angles are taken at pixel centres. With 360 columns the azimuths run from -179.5 to 179.5
    // degrees in steps of one, and with 180 rows the polar angles from 0.5 to 179.5, so no ray
    // falls exactly on a pole.
    for (int c = 0; c < cols; ++c)
        phi.at<double>(c) = -M_PI + (c + 0.5) * 2 * M_PI / cols;
    for (int r = 0; r < rows; ++r)
        theta.at<double>(r) = (r + 0.5) * M_PI / rows;
    s.scan->setPhiMap(phi);
    s.scan->setThetaMap(theta);
    s.points = cv::Mat(rows, cols, CV_64FC3, cv::Scalar::all(0));
    s.valid = cv::Mat(rows, cols, CV_8U, cv::Scalar(0));
    const cv::Vec3d n = normal / cv::norm(normal);
    for (int r = 0; r < rows; ++r)
        for (int c = 0; c < cols; ++c) {
            const double t = theta.at<double>(r), f = phi.at<double>(c);
            const cv::Vec3d ray(std::sin(t) * std::cos(f), std::sin(t) * std::sin(f), std::cos(t));
            const double den = n.dot(ray);
            // A ray nearly parallel to the plane would give a huge or infinite range and is left
            // without a point.
            if (std::abs(den) < 1e-9)
                continue;
            // For the floor, d = 1.5 and n = (0, 0, -1): a ray 120.5 degrees from the zenith has
            // den = 0.508 and range 2.96. Upward rays get a negative range and are dropped, as are
            // those that would hit beyond maxRange.
            const double range = d / den;
            if (range <= 0 || range > maxRange)
                continue;
            s.points.at<cv::Vec3d>(r, c) = ray * range;
            s.valid.at<uchar>(r, c) = 1;
        }
    return s;
}

// Runs depth and then normals on one command. Success goes out through ok because a fatal gtest
// assertion can't be used in a function that returns a value; the cache comes back even after a
// failure, so callers can look for leftover layers.
std::shared_ptr<CImgCache> normalsOf(const PlaneScan &s, bool &ok)
{
    auto cache = newCache();
    writeLayer(*cache, kValid, s.valid);
    writeLayer(*cache, kPoints, s.points);
    auto depth = std::make_shared<CFilterCreateDepth>("CreateDepth");
    depth->setSourceLayer(kPoints);
    depth->setDestinationLayer(kDepth);
    auto command = std::make_shared<CCommand>(cache, CommandType::Plain);
    ok = depth->compute(command);
    auto normals = std::make_shared<CFilterCreateNormalLayer>("CreateNormalLayer");
    normals->setElement(s.scan);
    normals->setSourceLayer(kDepth);
    normals->setDestinationLayer(kNormals);
    normals->setMaxPatchSize(0.05);
    // The short circuit keeps the normal filter from running on a depth layer that failed.
    ok = ok && normals->compute(command);
    return cache;
}

struct PlaneCase
{
    const char *name;
    cv::Vec3d normal;
    double d;
    int rows, cols;
};

class NormalPlanes : public ::testing::TestWithParam<PlaneCase>
{
};

// Compares each normal with the known plane. Border pixels and pixels without a point must have
// none; elsewhere a missing normal is tolerated but counted.
TEST_P(NormalPlanes, FaceAwayFromScannerAlongPlaneNormal)
{
    const PlaneCase &p = GetParam();
    const PlaneScan s = planeScan(p.rows, p.cols, p.normal, p.d, 30);
    bool ok = false;
    auto cache = normalsOf(s, ok);
    ASSERT_TRUE(ok);
    // These are the filter's temporary layers, which must be gone once the normals are made.
    EXPECT_FALSE(cache->hasLayer(0x1000001));
    EXPECT_FALSE(cache->hasLayer(0x1000002));
    EXPECT_EQ(cache->getTileSize(kNormals), QSize(kTile, kTile));
    const cv::Mat N = readLayer(*cache, kNormals, p.rows, p.cols);
    ASSERT_EQ(N.type(), CV_32FC3);
    const cv::Vec3d truth = p.normal / cv::norm(p.normal);
    int found = 0, interior = 0;
    for (int r = 0; r < p.rows; ++r)
        for (int c = 0; c < p.cols; ++c) {
            const cv::Vec3f n = N.at<cv::Vec3f>(r, c);
            const bool border = r == 0 || c == 0 || r == p.rows - 1 || c == p.cols - 1;
            const bool has = n != cv::Vec3f(0, 0, 0);
            if (border || !s.valid.at<uchar>(r, c)) {
                EXPECT_FALSE(has) << "at " << r << "," << c;
                continue;
            }
            ++interior;
            if (!has)
                continue;
            ++found;
            const cv::Vec3d nd(n[0], n[1], n[2]);
            EXPECT_NEAR(cv::norm(nd), 1.0, 1e-5);
            // The absolute value leaves the sign to the next check; 0.999 allows about 2.6
            // degrees. As d is positive, the plane's own normal points away from the scanner as
            // well, so both checks together fix the direction completely.
            EXPECT_GT(std::abs(nd.dot(truth)), 0.999) << "at " << r << "," << c;
            // tX x tY points away from the scanner.
            EXPECT_GT(nd.dot(s.points.at<cv::Vec3d>(r, c)), 0) << "at " << r << "," << c;
        }
    ASSERT_GT(interior, 100);
    // Only pixels next to the plane's rim may lack a neighbour.
    EXPECT_GT(found, interior * 9 / 10);
}

// The range method builds the normal from the range derivatives and turns it
// towards the scanner; on a smooth surface it agrees with the tangent method
// up to that sign.
TEST_P(NormalPlanes, RangeMethodAgreesWithTangentsFacingScanner)
{
    const PlaneCase &p = GetParam();
    const PlaneScan s = planeScan(p.rows, p.cols, p.normal, p.d, 30);
    bool ok = false;
    auto cache = normalsOf(s, ok);
    ASSERT_TRUE(ok);
    // The clone keeps the tangent normals apart from the layer, which the range method is about to
    // write again.
    const cv::Mat N1 = readLayer(*cache, kNormals, p.rows, p.cols).clone();
    auto range = std::make_shared<CFilterCreateNormalLayer>("CreateNormalLayer");
    range->setElement(s.scan);
    range->setSourceLayer(kDepth);
    range->setDestinationLayer(kNormals);
    auto command = std::make_shared<CCommand>(cache, CommandType::Plain);
    // The base compute takes the command without starting the tangent method; compute3 then makes
    // the normals by the range method. The arc-length test calls compute2 in the same way.
    ASSERT_TRUE(range->CFilter::compute(command));
    ASSERT_TRUE(range->compute3(command));
    EXPECT_FALSE(cache->hasLayer(0x400001));
    EXPECT_FALSE(cache->hasLayer(0x400002));
    const cv::Mat N3 = readLayer(*cache, kNormals, p.rows, p.cols);
    ASSERT_EQ(N3.type(), CV_32FC3);
    int compared = 0;
    for (int r = 1; r < p.rows - 1; ++r)
        for (int c = 1; c < p.cols - 1; ++c) {
            const cv::Vec3f a = N1.at<cv::Vec3f>(r, c), b = N3.at<cv::Vec3f>(r, c);
            if (!s.valid.at<uchar>(r, c)) {
                EXPECT_EQ(b, cv::Vec3f(0, 0, 0));
                continue;
            }
            // Either method may lack a normal near the rim, so only pixels with both are compared.
            // The count at the end keeps the test from passing with hardly anything compared.
            if (a == cv::Vec3f(0, 0, 0) || b == cv::Vec3f(0, 0, 0))
                continue;
            ++compared;
            EXPECT_LT(b.dot(cv::Vec3f(s.points.at<cv::Vec3d>(r, c))), 0) << r << "," << c;
            // The two normals should be opposite, so their dot product is near -1; negated, it
            // must exceed 0.99, which allows about 8 degrees.
            EXPECT_GT(-a.dot(b), 0.99) << r << "," << c;
        }
    EXPECT_GT(compared, 100);
}

// The arc-length method averages tangents over 2 x 2 pixels and keeps the
// orientation of the tangent method; it uses up the point layer.
TEST_P(NormalPlanes, ArcLengthMethodAgreesWithTangents)
{
    const PlaneCase &p = GetParam();
    const PlaneScan s = planeScan(p.rows, p.cols, p.normal, p.d, 30);
    bool ok = false;
    auto cache = normalsOf(s, ok);
    ASSERT_TRUE(ok);
    const cv::Mat N1 = readLayer(*cache, kNormals, p.rows, p.cols).clone();
    // Unlike the other two methods, this one is given no scan element here, so it has to manage
    // without the angle maps.
    auto arc = std::make_shared<CFilterCreateNormalLayer>("CreateNormalLayer");
    arc->setSourceLayer(kDepth);
    arc->setDestinationLayer(kNormals);
    auto command = std::make_shared<CCommand>(cache, CommandType::Plain);
    ASSERT_TRUE(arc->CFilter::compute(command));
    ASSERT_TRUE(arc->compute2(command));
    EXPECT_FALSE(cache->hasLayer(kPoints));
    for (quint64 layer : {0x1000001, 0x1000002, 0x1000003, 0x1000004})
        EXPECT_FALSE(cache->hasLayer(layer));
    const cv::Mat N2 = readLayer(*cache, kNormals, p.rows, p.cols);
    ASSERT_EQ(N2.type(), CV_32FC3);
    int compared = 0;
    for (int r = 0; r < p.rows; ++r)
        for (int c = 0; c < p.cols; ++c) {
            const cv::Vec3f a = N1.at<cv::Vec3f>(r, c), b = N2.at<cv::Vec3f>(r, c);
            if (!s.valid.at<uchar>(r, c) || r == 0 || c == 0 || r == p.rows - 1 ||
                c == p.cols - 1) {
                EXPECT_EQ(b, cv::Vec3f(0, 0, 0)) << r << "," << c;
                continue;
            }
            if (a == cv::Vec3f(0, 0, 0) || b == cv::Vec3f(0, 0, 0))
                continue;
            ++compared;
            EXPECT_GT(a.dot(b), 0.99) << r << "," << c;
        }
    EXPECT_GT(compared, 100);
}

// The planes cover both poles, a vertical wall and an oblique surface. The last case has unequal
// pixels, 1.8 degrees high and 0.69 wide, and 520 columns that leave only 8 in the ninth tile.
INSTANTIATE_TEST_SUITE_P(Orientations, NormalPlanes,
                         ::testing::Values(PlaneCase{"floor", {0, 0, -1}, 1.5, 180, 360},
                                           PlaneCase{"ceilingAtZenith", {0, 0, 1}, 2.5, 180, 360},
                                           PlaneCase{"wall", {1, 0, 0}, 4, 180, 360},
                                           PlaneCase{"tilted", {1, 1, -1}, 3, 150, 300},
                                           PlaneCase{"narrowStrips", {0, 1, 0}, 5, 100, 520}),
                         vyxtest::CaseName());

// The normal layer is made block by block with margins, read again wider
// where a tangent's window runs past them, and past the widest margin a
// pixel reads its own row and column: it must give what the tangents of
// whole rows and whole columns give, bit for bit. Long gaps in the
// validity (longer than any margin) and a large patch make windows reach
// far past the blocks; several bands of rows and tiles of every size meet.
struct BlockCase
{
    const char *name;
    int tile;
    // The largest patch size handed to the filter and to the whole-line tangents alike; both must
    // use the same value for their windows to match.
    double patch;
    int gap; // pixels of each invalid stripe, 0 for none
};

class NormalBlocks : public ::testing::TestWithParam<BlockCase>
{
};

// The unit tangents of every pixel of the scan along its whole row (towards
// increasing columns, the row's window lengthened by the polar angle
// interpolated over bands of 256 rows) or its whole column (towards
// decreasing rows): every line at hand at once, no block, margin or read.
cv::Mat wholeLineTangents(const PlaneScan &s, double patch, bool alongRows)
{
    const cv::Mat theta = s.scan->getThetaMap();
    const double step = tangentwalk::angularStep(alongRows ? s.scan->getPhiMap() : theta);
    const int rows = s.points.rows, cols = s.points.cols;
    cv::Mat T(rows, cols, CV_32FC3, cv::Scalar::all(0));
    for (int r = 0; r < rows; ++r)
        for (int c = 0; c < cols; ++c) {
            int reach = 0;
            if (alongRows) {
                // Splits the rows into bands of 256 and interpolates theta between a band's first
                // and last row. With 300 rows, row 299 lies in the band that starts at 256, which
                // has h = 44, at offset 43. The exact comparison relies on this same
                // interpolation.
                const int y0 = r / 256 * 256, h = std::min(256, rows - y0);
                const double L = tangentwalk::rowWindowFactor(tangentwalk::bandTheta(
                    theta.at<double>(y0), theta.at<double>(y0 + h - 1), r - y0, h));
                // The limits 0 and cols - 1 offer the whole row to the window, so nothing is cut
                // off and the reported reach is not needed. Only rows scale the patch by L;
                // columns use it as it is.
                tangentwalk::lineTangent([&](int x) { return s.points.at<cv::Vec3d>(r, x); },
                                         [&](int x) { return s.valid.at<uchar>(r, x) != 0; }, c,
                                         cols, step, L * patch, 0, cols - 1, false,
                                         T.at<cv::Vec3f>(r, c), reach);
            } else {
                tangentwalk::lineTangent([&](int y) { return s.points.at<cv::Vec3d>(y, c); },
                                         [&](int y) { return s.valid.at<uchar>(y, c) != 0; }, r,
                                         rows, step, patch, 0, rows - 1, true,
                                         T.at<cv::Vec3f>(r, c), reach);
            }
        }
    return T;
}

// Builds the expected normals from whole lines and requires the filter's result to match exactly,
// for several tile sizes, patches and gap widths.
TEST_P(NormalBlocks, GiveTheTangentsOfWholeRowsAndColumns)
{
    const BlockCase &b = GetParam();
    constexpr int kRows = 300, kCols = 600;
    PlaneScan s = planeScan(kRows, kCols, {0, 0, -1}, 1.5, 30);
    // Clears a stripe of columns from 100 and one of rows from 120, in points and validity
    // together so that the two layers agree. The floor comes within range at row 155, so a gap of
    // 40 trims its first five rows and cuts each later row at columns 100 to 139.
    for (int i = 0; i < b.gap; ++i) {
        s.valid.col(100 + i).setTo(0);
        s.valid.row(120 + i).setTo(0);
        s.points.col(100 + i).setTo(cv::Scalar::all(0));
        s.points.row(120 + i).setTo(cv::Scalar::all(0));
    }
    auto cache = newCache();
    layerfixture::writeLayer(*cache, kValid, s.valid, b.tile);
    layerfixture::writeLayer(*cache, kPoints, s.points, b.tile);
    // The depth layer gets a tile size but no values: the normals come from points and validity,
    // and the source layer has to supply only the tiling.
    cache->setTileSize(kDepth, QSize(b.tile, b.tile));
    auto normals = std::make_shared<CFilterCreateNormalLayer>("CreateNormalLayer");
    normals->setElement(s.scan);
    normals->setSourceLayer(kDepth);
    normals->setDestinationLayer(kNormals);
    normals->setMaxPatchSize(b.patch);
    ASSERT_TRUE(normals->compute(std::make_shared<CCommand>(cache, CommandType::Plain)));
    const cv::Mat N = readLayer(*cache, kNormals, kRows, kCols);
    ASSERT_EQ(N.type(), CV_32FC3);

    const cv::Mat along = wholeLineTangents(s, b.patch, true);
    const cv::Mat down = wholeLineTangents(s, b.patch, false);
    int normalsFound = 0;
    for (int r = 0; r < kRows; ++r)
        for (int c = 0; c < kCols; ++c) {
            cv::Vec3f expected(0, 0, 0);
            // Row tangent first, column tangent second: the order sets the sign of the normal. If
            // either tangent is zero the product is zero, and the pixel is expected to have no
            // normal.
            const cv::Vec3f m = along.at<cv::Vec3f>(r, c).cross(down.at<cv::Vec3f>(r, c));
            if (s.valid.at<uchar>(r, c) && m != cv::Vec3f(0, 0, 0))
                expected = m * (1.f / std::sqrt(m.dot(m)));
            normalsFound += expected != cv::Vec3f(0, 0, 0);
            ASSERT_EQ(N.at<cv::Vec3f>(r, c), expected) << "at " << r << "," << c;
        }
    // At least 9000 of the 180000 pixels must have a normal, or two empty results would count as
    // agreement.
    EXPECT_GT(normalsFound, kRows * kCols / 20);
}

// With 512-pixel tiles the 300 x 600 grid is one row of two tiles, while 64-pixel tiles split it
// into five rows of ten.
INSTANTIATE_TEST_SUITE_P(Windows, NormalBlocks,
                         ::testing::Values(BlockCase{"shortWindowsTiles64", 64, 0.05, 0},
                                           BlockCase{"longGapsTiles64", 64, 5.0, 40},
                                           BlockCase{"longGapsTiles128", 128, 5.0, 70},
                                           BlockCase{"longGapsTiles512", 512, 5.0, 100}),
                         vyxtest::CaseName());

// With two rows every pixel lies on the border. The filter must still succeed and leave the
// normals at zero, although the second row, 135 degrees from the zenith, does hit the floor.
TEST(NormalLayer, GridTooSmallGivesNoNormals)
{
    const PlaneScan s = planeScan(2, 64, {0, 0, -1}, 1.5, 1e9);
    bool ok = false;
    auto cache = normalsOf(s, ok);
    ASSERT_TRUE(ok);
    const cv::Mat N = readLayer(*cache, kNormals, 2, 64);
    // countNonZero takes a single channel, so the three components are laid out side by side
    // first.
    EXPECT_EQ(cv::countNonZero(N.reshape(1)), 0);
}

TEST(NormalLayer, RefusesScanWhoseMapsMissTheGrid)
{
    PlaneScan s = planeScan(60, 120, {0, 0, -1}, 1.5, 30);
    // One theta value short of the 60 rows. Making the depth needs no scan, so the refusal is the
    // normal filter's to make.
    s.scan->setThetaMap(cv::Mat(59, 1, CV_64F, cv::Scalar(1.0)));
    // Starts as true so that the expected false can only come from the call.
    bool ok = true;
    auto cache = normalsOf(s, ok);
    EXPECT_FALSE(ok);
    EXPECT_FALSE(cache->hasLayer(0x1000001));
    EXPECT_FALSE(cache->hasLayer(0x1000002));
}

TEST(NormalLayer, StopBeforeStartLeavesNoTemporaryLayers)
{
    const PlaneScan s = planeScan(90, 180, {0, 0, -1}, 1.5, 30);
    auto cache = newCache();
    writeLayer(*cache, kValid, s.valid);
    writeLayer(*cache, kPoints, s.points);
    cache->setTileSize(kDepth, QSize(kTile, kTile));
    auto normals = std::make_shared<CFilterCreateNormalLayer>("CreateNormalLayer");
    normals->setElement(s.scan);
    normals->setSourceLayer(kDepth);
    normals->setDestinationLayer(kNormals);
    // The stop is requested before compute begins. It counts as no failure: compute returns true,
    // the temporary layers are gone and the normals read back as zeros.
    normals->setTryStop(true);
    EXPECT_TRUE(normals->compute(std::make_shared<CCommand>(cache, CommandType::Plain)));
    EXPECT_FALSE(cache->hasLayer(0x1000001));
    EXPECT_FALSE(cache->hasLayer(0x1000002));
    const cv::Mat N = readLayer(*cache, kNormals, 90, 180);
    EXPECT_EQ(cv::countNonZero(N.reshape(1)), 0);
}

TEST(NormalLayer, PatchSizeDefaultsAndSets)
{
    CFilterCreateNormalLayer filter("CreateNormalLayer");
    // The default equals the value normalsOf sets explicitly, so the range and arc-length filters,
    // which leave it alone, start from the same patch size.
    EXPECT_DOUBLE_EQ(filter.getMaxPatchSize(), 0.05);
    filter.setMaxPatchSize(0.1);
    EXPECT_DOUBLE_EQ(filter.getMaxPatchSize(), 0.1);
}

} // namespace
