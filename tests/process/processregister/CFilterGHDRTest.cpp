/*
 * Exercises the reflectance enhancement filter and the GHDR colour filter end to end on small
 * tiled panoramas. Each filter test writes source layers into a cache, wraps that cache in a
 * command, runs a filter on the command and reads the destination layer back as one image.
 * Expected pixels come from hand-worked tables, from formulas evaluated in the test, or from the
 * geometry of a synthetic room. The layers a method reads must be in the cache before it runs, and
 * in the room test depth has to be computed before normals, and normals before the correction.
 * Tests share no cache, so they can run in any order.
 */
#include <gtest/gtest.h>

#include "CCommand.h"
#include "CFilterFeature.h"
#include "CFilterGHDR.h"
#include "CImgCache.h"
#include "CImgCacheFactory.h"
#include "LayerFixture.h"
#include "PanoScene.h"
#include "TestSupport.h"
#include "foundation/ktdefsColor.h"
#include "foundation/ktdefsHelper.h"

#include <opencv2/core.hpp>

#include <cmath>
#include <string>
#include <vector>

namespace {

constexpr quint64 kRefl = ktdefs::TCL_PANOREFLECTION;
constexpr quint64 kColor = ktdefs::TCL_PANOCOLOR;
constexpr quint64 kValid = ktdefs::TCL_PANOVALID;
constexpr quint64 kPoints = ktdefs::TCL_PANOPOINTS;
constexpr quint64 kNormals = ktdefs::TCL_PANONORMALS;
constexpr quint64 kDepth = ktdefs::TCL_PANODEPTH;
constexpr quint64 kGhdr = ktdefs::TCL_PANOGHDR;
constexpr quint64 kHistEq = ktdefs::TCL_PANOHISTEQ;
// Kept small so that images only a few pixels wider than this already span two tiles. Sizes below
// are written relative to it, and changing it keeps those tile boundaries in place.
constexpr int kTile = 32;

using layerfixture::newCache;
using layerfixture::readLayer;

// Fixes the tile size for the tests here, so the image size alone decides how many tiles a layer
// gets: 35 columns make one full tile and one holding 3 columns.
void writeLayer(CImgCache &cache, quint64 layer, cv::Mat values)
{
    layerfixture::writeLayer(cache, layer, values, kTile);
}

std::shared_ptr<CCommand> commandOn(const std::shared_ptr<CImgCache> &cache)
{
    return std::make_shared<CCommand>(cache, CommandType::Plain);
}

// Returns a new filter on each call, so a stop flag set in one test cannot reach another. Only
// source and destination are set here; validity, points and normals have no setter call, and the
// tests supply them through the cache.
std::shared_ptr<CFilterHistEqual> histEqual()
{
    auto filter = std::make_shared<CFilterHistEqual>("CreateSharpedLayer");
    filter->setSourceLayer(kRefl);
    filter->setDestinationLayer(kHistEq);
    return filter;
}

// ------------------------------------------------- whole-panorama table

struct LutCase
{
    const char *name;
    std::vector<std::pair<int, int>> bins;   // value, count
    // Only the entries listed are checked, so each case names the values just below and at a step,
    // where an off-by-one would show.
    std::vector<std::pair<int, int>> expect; // value, table entry
};

class HistogramToLut : public ::testing::TestWithParam<LutCase>
{
};

TEST_P(HistogramToLut, MapsLowestToBlackAndHighestToWhite)
{
    // One row of 256 integer counts, one per grey value. Values a case does not list keep a count
    // of zero.
    cv::Mat h = cv::Mat::zeros(1, 256, CV_32S);
    for (const auto &[v, n] : GetParam().bins)
        h.at<int>(0, v) = n;
    const cv::Mat lut = CFilterHistEqual::histogramToLut(h);
    ASSERT_EQ(lut.type(), CV_32S);
    ASSERT_EQ(lut.total(), 256u);
    for (const auto &[v, t] : GetParam().expect)
        EXPECT_EQ(lut.at<int>(0, v), t) << "value " << v;
}

// An entry is the cumulative count less that of the lowest counted value, scaled to 255 and
// rounded down. In threeEven the cumulative counts are 1, 2 and 3, so value 100 gives (2 - 1) *
// 255 / 2 = 127.5, stored as 127. In twoValues the 2 pixels at 10 are the lowest, so 10 maps to 0
// and 20 to (3 - 2) * 255 / 1 = 255. Values below the lowest, and all values of an empty
// histogram, map to 0.
INSTANTIATE_TEST_SUITE_P(
    Histograms, HistogramToLut,
    ::testing::Values(
        LutCase{"empty", {}, {{0, 0}, {128, 0}, {255, 0}}},
        LutCase{"twoValues", {{10, 2}, {20, 1}}, {{0, 0}, {10, 0}, {19, 0}, {20, 255}, {255, 255}}},
        LutCase{
            "threeEven", {{0, 1}, {100, 1}, {200, 1}}, {{0, 0}, {99, 0}, {100, 127}, {200, 255}}},
        // A single counted value has no spread: no division by
        // zero, it and everything above it map to white.
        LutCase{"singleValue", {{50, 7}}, {{0, 0}, {49, 0}, {50, 255}, {255, 255}}}),
    vyxtest::CaseName());

TEST(HistogramToLut, CumulativeHistogramIsRunningSum)
{
    // The zero count in the second place checks that the sum carries over an empty bin: 1, 1, 4,
    // 6.
    cv::Mat h = (cv::Mat_<int>(1, 4) << 1, 0, 3, 2);
    const cv::Mat c = CFilterHistEqual::cumulativeHistogram(h);
    const cv::Mat expected = (cv::Mat_<int>(1, 4) << 1, 1, 4, 6);
    EXPECT_EQ(cv::countNonZero(c != expected), 0);
}

// The equalisation of the whole panorama over several tiles equals one
// computed here from the valid pixels alone, and invalid pixels are mapped
// through the same table.
TEST(GlobalHistEqual, MatchesEqualisationOfValidPixels)
{
    auto cache = newCache();
    // 59 by 89 pixels, thus two rows of three tiles, with the last row and the last column of
    // tiles only partly filled.
    const int rows = kTile * 2 - 5, cols = kTile * 3 - 7;
    cv::Mat refl(rows, cols, CV_8U), valid(rows, cols, CV_8U);
    cv::RNG rng(7);
    rng.fill(refl, cv::RNG::UNIFORM, 0, 256);
    // The upper bound is exclusive, so the mask holds only 0 and 1 and about half of the pixels
    // count as valid.
    rng.fill(valid, cv::RNG::UNIFORM, 0, 2);
    // Invalid pixels at the extremes must not stretch the table.
    refl.row(0).setTo(0);
    valid.row(0).setTo(0);
    refl.row(1).setTo(255);
    valid.row(1).setTo(0);
    refl.row(2) = cv::min(refl.row(2), 200);
    // Holds the remaining rows within 20 to 230. Rows 0 and 1, at 0 and 255, then lie strictly
    // outside the range of the valid pixels, which the last two checks of this test depend on.
    for (int r = 2; r < rows; ++r)
        for (int c = 0; c < cols; ++c)
            refl.at<uchar>(r, c) = uchar(std::clamp(int(refl.at<uchar>(r, c)), 20, 230));
    writeLayer(*cache, kRefl, refl);
    writeLayer(*cache, kValid, valid);

    ASSERT_TRUE(histEqual()->createSharpedLayer(commandOn(cache), 3));

    // Rank of each value among the valid pixels.
    std::vector<long> atOrBelow(256, 0);
    // A negative lowest means not found yet, and the search loop further down uses it as its stop
    // condition.
    long total = 0, lowest = -1;
    for (int r = 0; r < rows; ++r)
        for (int c = 0; c < cols; ++c)
            if (valid.at<uchar>(r, c)) {
                ++total;
                // Raising every bin from the pixel's value up to 255 builds the cumulative
                // histogram directly, without calling the filter's own helper that is under test
                // elsewhere.
                for (int v = refl.at<uchar>(r, c); v < 256; ++v)
                    ++atOrBelow[size_t(v)];
            }
    // The first nonzero cumulative count is the number of valid pixels that share the darkest
    // valid value. Subtracting it is what brings that value to 0.
    for (int v = 0; v < 256 && lowest < 0; ++v)
        if (atOrBelow[size_t(v)])
            lowest = atOrBelow[size_t(v)];
    // Needs at least two different valid values; with just one the scale below would divide by
    // zero.
    ASSERT_GT(total, lowest);
    // The comparison further down is exact, and rounding down makes it sensitive to precision:
    // computing this in another type could move an expected entry by one.
    const float scale = 255.0f / float(total - lowest);
    const cv::Mat out = readLayer(*cache, kHistEq, rows, cols);
    ASSERT_EQ(out.type(), CV_8U);
    for (int r = 0; r < rows; ++r)
        for (int c = 0; c < cols; ++c) {
            const long below = atOrBelow[refl.at<uchar>(r, c)];
            // Values darker than every valid pixel have a count of zero. Without the test for it,
            // the subtraction would give a negative result instead of black.
            const int expected = below ? int(std::floor(float(below - lowest) * scale)) : 0;
            ASSERT_EQ(out.at<uchar>(r, c), expected) << "pixel " << r << ", " << c;
        }
    EXPECT_EQ(out.at<uchar>(1, 0), 255); // invalid, above every valid value
    EXPECT_EQ(out.at<uchar>(0, 0), 0);   // invalid, below every valid value
}

// ------------------------------------------------------ angle of incidence

struct IncidenceCase
{
    const char *name;
    int method;
    uchar valid;
    uchar reflectance;
    cv::Vec3f normal;
    // Worked for reflectance 200. Scaling multiplies by the cosine: at sixty degrees 200 * 0.5 =
    // 100. The arc tangent method gives atan(4 / cosine^0.3) * 200 / (pi / 2): head on 168.8,
    // stored as 169, and at sixty degrees 174.49, stored as 174.
    int expected;
};

class Incidence : public ::testing::TestWithParam<IncidenceCase>
{
};

TEST_P(Incidence, CorrectsReflectanceByBeamAngle)
{
    const IncidenceCase &p = GetParam();
    auto cache = newCache();
    // Three columns more than a tile, so the pixel checked at the far corner comes from the
    // second, partial tile and the one at the origin from the first.
    const int rows = 4, cols = kTile + 3;
    writeLayer(*cache, kRefl, cv::Mat(rows, cols, CV_8U, cv::Scalar(p.reflectance)));
    writeLayer(*cache, kValid, cv::Mat(rows, cols, CV_8U, cv::Scalar(p.valid)));
    // The points lie 2 m down the x axis; the beam comes back along -x.
    writeLayer(*cache, kPoints, cv::Mat(rows, cols, CV_64FC3, cv::Scalar(2.0, 0.0, 0.0)));
    // Normals are stored in single precision while points are in double. The element types written
    // here must match what the layers hold, as typed pixel access does not convert.
    writeLayer(*cache, kNormals,
               cv::Mat(rows, cols, CV_32FC3, cv::Scalar(p.normal[0], p.normal[1], p.normal[2])));
    ASSERT_TRUE(histEqual()->createSharpedLayer(commandOn(cache), p.method));
    const cv::Mat out = readLayer(*cache, kHistEq, rows, cols);
    EXPECT_EQ(out.at<uchar>(0, 0), p.expected);
    EXPECT_EQ(out.at<uchar>(rows - 1, cols - 1), p.expected);
}

// The sine of sixty degrees. Together with 0.5 it makes a normal of unit length whose cosine
// against the beam along x is exactly one half.
const float kHalf = float(std::sqrt(3.0) / 2.0);

INSTANTIATE_TEST_SUITE_P(
    Methods, Incidence,
    ::testing::Values(IncidenceCase{"scalingHeadOn", 4, 1, 200, {-1, 0, 0}, 200},
                      IncidenceCase{"scalingSixtyDegrees", 4, 1, 200, {-0.5f, kHalf, 0}, 100},
                      // The normal layer's normals face away from the
                      // scanner: the side seen counts, not the sign.
                      IncidenceCase{"scalingFacingAway", 4, 1, 200, {1, 0, 0}, 200},
                      IncidenceCase{"scalingSixtyDegreesAway", 4, 1, 200, {0.5f, -kHalf, 0}, 100},
                      IncidenceCase{"scalingZeroNormal", 4, 1, 200, {0, 0, 0}, 0},
                      IncidenceCase{"scalingInvalid", 4, 0, 200, {-1, 0, 0}, 0},
                      IncidenceCase{"atanHeadOn", 5, 1, 200, {-1, 0, 0}, 169},
                      IncidenceCase{"atanSixtyDegrees", 5, 1, 200, {-0.5f, kHalf, 0}, 174},
                      IncidenceCase{"atanFacingAway", 5, 1, 200, {1, 0, 0}, 169},
                      IncidenceCase{"atanSixtyDegreesAway", 5, 1, 200, {0.5f, -kHalf, 0}, 174},
                      IncidenceCase{"atanZeroNormal", 5, 1, 200, {0, 0, 0}, 0}),
    vyxtest::CaseName());

// The room the sample scan generator writes (8 m x 6 m x 3 m, the scanner at
// (2, 2, 1.5), a few millimetres of range noise) with its normals made as the
// panorama view makes them: the corrected reflectance follows the true angle
// at which the beam met each wall, floor and ceiling.
struct RoomCase
{
    const char *name;
    int method;
    // Returns the ideal grey value, unrounded, from the source reflectance and the absolute cosine
    // between beam and surface normal. A plain function pointer suffices because the lambdas below
    // capture nothing.
    double (*expected)(double reflectance, double cosine);
};

class IncidenceInRoom : public ::testing::TestWithParam<RoomCase>
{
};

TEST_P(IncidenceInRoom, FollowsTrueAngleOnEverySurface)
{
    panoscene::Scene s;
    s.cols = 400;
    s.tile = 128;
    s.noise = 0.0015;
    s.full = true;
    // Room corners relative to the scanner, which sits at the origin: 2 - 2 = 0 on x and y, 1.5 -
    // 1.5 = 0 on z. This lets the loop below intersect rays with the walls without any offset.
    s.roomMin = cv::Vec3d(-2, -2, -1.5);
    s.roomMax = cv::Vec3d(6, 4, 1.5);
    auto cache = newCache();
    ASSERT_TRUE(panoscene::render(s, *cache));
    auto command = commandOn(cache);
    // The order matters from here on: normals are derived from the depth layer, and the correction
    // then reads the normals.
    auto depth = std::make_shared<CFilterCreateDepth>("CreateDepth");
    depth->setSourceLayer(kPoints);
    depth->setDestinationLayer(kDepth);
    depth->setDepthMode(0);
    ASSERT_TRUE(depth->compute(command));
    auto normals = std::make_shared<CFilterCreateNormalLayer>("CreateNormalLayer");
    normals->setElement(panoscene::makeScan(s));
    normals->setSourceLayer(kDepth);
    normals->setDestinationLayer(kNormals);
    normals->setMaxPatchSize(0.1);
    ASSERT_TRUE(normals->compute(command));
    ASSERT_TRUE(histEqual()->createSharpedLayer(command, GetParam().method));

    const int rows = s.rows(), cols = s.cols;
    const cv::Mat refl = readLayer(*cache, kRefl, rows, cols);
    const cv::Mat N = readLayer(*cache, kNormals, rows, cols);
    const cv::Mat out = readLayer(*cache, kHistEq, rows, cols);
    // Per surface (axis and side): pixels, summed error, black pixels.
    struct Surface
    {
        int pixels = 0, black = 0;
        double error = 0;
    } surfaces[6];
    for (int r = 0; r < rows; ++r)
        for (int c = 0; c < cols; ++c) {
            // A zero normal marks a pixel without an estimate. The correction turns such pixels
            // black, so they would distort the error of their surface.
            if (N.at<cv::Vec3f>(r, c) == cv::Vec3f(0, 0, 0))
                continue;
            const double t = s.theta(r), f = s.phi(c);
            // Unit direction of the pixel's beam, with theta measured from the vertical axis and
            // phi around it. Being of unit length, its components are also the cosines against the
            // walls, floor and ceiling.
            const cv::Vec3d ray(std::sin(t) * std::cos(f), std::sin(t) * std::sin(f), std::cos(t));
            // The surface hit first, and how far the next one is: near an
            // edge of the room the normal spans two surfaces.
            double first = 1e9, second = 1e9;
            int axis = -1;
            for (int k = 0; k < 3; ++k) {
                // A beam parallel to a pair of walls never meets them, and dividing by its
                // component would give an infinite or meaningless distance.
                if (std::abs(ray[k]) < 1e-12)
                    continue;
                // Distance along the beam to the wall it is heading for; the sign of the component
                // picks the wall. For the ray (0.8, 0.6, 0) this gives 6 / 0.8 = 7.5 on x and 4 /
                // 0.6 = 6.67 on y, so the beam ends on the y wall.
                const double h = (ray[k] > 0 ? s.roomMax[k] : s.roomMin[k]) / ray[k];
                if (h < first) {
                    // The former nearest becomes the runner-up before it is overwritten; swapping
                    // these two assignments would lose it.
                    second = first;
                    first = h;
                    axis = k;
                } else {
                    second = std::min(second, h);
                }
            }
            // The extra distance to the next plane, projected on the normal of the surface hit. In
            // the example above, (7.5 - 6.67) * 0.6 = 0.5 is kept, while anything under 0.3 is too
            // close to an edge.
            if ((second - first) * std::abs(ray[axis]) < 0.3)
                continue;
            // Two slots per axis, the negative side first: 0 and 1 for x, 2 and 3 for y, 4 for the
            // floor and 5 for the ceiling.
            Surface &surface = surfaces[2 * axis + (ray[axis] > 0 ? 1 : 0)];
            const double want = GetParam().expected(refl.at<uchar>(r, c), std::abs(ray[axis]));
            ++surface.pixels;
            surface.error += std::abs(out.at<uchar>(r, c) - want);
            // Counts pixels turned black although at least one grey level was expected. A small
            // average error could hide them.
            surface.black += out.at<uchar>(r, c) == 0 && want >= 1;
        }
    // The normals are estimated from noisy ranges (poorly near the poles,
    // where neighbouring pixels nearly coincide), so single pixels stray; a
    // surface as a whole keeps its reflectance scaled by its true angle.
    for (int k = 0; k < 6; ++k) {
        SCOPED_TRACE("surface " + std::to_string(k));
        // Guards the average below against a division by zero and against passing on a handful of
        // pixels.
        ASSERT_GT(surfaces[k].pixels, 1000);
        EXPECT_EQ(surfaces[k].black, 0);
        EXPECT_LT(surfaces[k].error / surfaces[k].pixels, 1.5);
    }
}

INSTANTIATE_TEST_SUITE_P(
    SampleRoom, IncidenceInRoom,
    ::testing::Values(RoomCase{"scaling", 4, [](double r, double cosine) { return r * cosine; }},
                      RoomCase{"atan", 5,
                               [](double r, double cosine) {
                                   // The factor grows as the beam gets more oblique: 0.844 head
                                   // on, approaching 1 as the cosine goes to 0. This method
                                   // therefore brightens slanted surfaces relative to head-on
                                   // ones, where plain scaling darkens them.
                                   return std::atan(4.0 / std::pow(cosine, 0.3)) * r / (M_PI / 2);
                               }}),
    vyxtest::CaseName());

// ---------------------------------------------------------- method choice

struct MethodCase
{
    const char *name;
    int method;
    bool resultWithoutTiles;
    // What the call returns when it was told to stop beforehand. Method 2 reports failure both
    // here and for a source without tiles, whereas the others report success.
    bool resultAfterStop;
};

class MethodNumbers : public ::testing::TestWithParam<MethodCase>
{
};

TEST_P(MethodNumbers, LeaveEnhancedLayerWithFirstTile)
{
    auto cache = newCache();
    // Four rows more than a tile, so the image fills one tile and starts a second one below it.
    cv::Mat refl(kTile + 4, kTile, CV_8U);
    cv::randu(refl, 0, 256);
    writeLayer(*cache, kRefl, refl);
    writeLayer(*cache, kValid, cv::Mat(refl.size(), CV_8U, cv::Scalar(1)));
    writeLayer(*cache, kPoints, cv::Mat(refl.size(), CV_64FC3, cv::Scalar(1, 0, 0)));
    writeLayer(*cache, kNormals, cv::Mat(refl.size(), CV_32FC3, cv::Scalar(-1, 0, 0)));
    ASSERT_TRUE(histEqual()->createSharpedLayer(commandOn(cache), GetParam().method));
    EXPECT_TRUE(cache->hasTile(0, 0, kHistEq));
    // Tile indices are column first, then row: this is the lower of the two tiles.
    EXPECT_TRUE(cache->hasTile(0, 1, kHistEq));
    EXPECT_EQ(cache->getIgnorer(kHistEq), cv::Scalar::all(0));
    EXPECT_EQ(cache->determineLayerType(kHistEq), CV_8U);
}

TEST_P(MethodNumbers, SourceWithoutTiles)
{
    auto cache = newCache();
    // Gives the source layer a tile size but no tile, so the filter finds a known layer with
    // nothing to process.
    cache->setTileSize(kRefl, QSize(kTile, kTile));
    EXPECT_EQ(histEqual()->createSharpedLayer(commandOn(cache), GetParam().method),
              GetParam().resultWithoutTiles);
    // The blank first tile must exist even for the method that returns false.
    EXPECT_TRUE(cache->hasTile(0, 0, kHistEq));
}

// A stop before the start takes no tile: the enhanced layer keeps only its
// blank first tile.
TEST_P(MethodNumbers, StopBeforeStartWritesNothing)
{
    auto cache = newCache();
    const cv::Mat ones(kTile, kTile, CV_8U, cv::Scalar(1));
    // A bright constant makes a processed pixel show: on this input method 3 would give 255,
    // method 4 would give 200 and method 5 would give 169. An all-zero result therefore means that
    // no pixel was computed.
    writeLayer(*cache, kRefl, cv::Mat(kTile, kTile, CV_8U, cv::Scalar(200)));
    writeLayer(*cache, kValid, ones);
    writeLayer(*cache, kPoints, cv::Mat(ones.size(), CV_64FC3, cv::Scalar(1, 0, 0)));
    writeLayer(*cache, kNormals, cv::Mat(ones.size(), CV_32FC3, cv::Scalar(-1, 0, 0)));
    auto filter = histEqual();
    filter->setTryStop(true);
    EXPECT_EQ(filter->createSharpedLayer(commandOn(cache), GetParam().method),
              GetParam().resultAfterStop);
    const cv::Mat out = readLayer(*cache, kHistEq, kTile, kTile);
    EXPECT_EQ(cv::countNonZero(out), 0);
}

INSTANTIATE_TEST_SUITE_P(
    Numbers, MethodNumbers,
    ::testing::Values(MethodCase{"claheZero", 0, true, true}, MethodCase{"clahe", 1, true, true},
                      MethodCase{"tileEqualise", 2, false, false},
                      MethodCase{"global", 3, true, true}, MethodCase{"scaling", 4, true, true},
                      MethodCase{"atan", 5, true, true}, MethodCase{"claheSix", 6, true, true}),
    vyxtest::CaseName());

TEST(SharpedLayer, OutOfRangeNumbersRunClahe)
{
    cv::Mat refl(kTile, kTile, CV_8U);
    cv::randu(refl, 0, 256);
    cv::Mat first;
    // Method 1 has to come first, since its output becomes the reference that 0 and 6 must match
    // byte for byte. The source image is drawn once outside the loop, and a new cache for each
    // number keeps an earlier result from being read back.
    for (int method : {1, 0, 6}) {
        auto cache = newCache();
        writeLayer(*cache, kRefl, refl);
        ASSERT_TRUE(histEqual()->createSharpedLayer(commandOn(cache), method));
        const cv::Mat out = readLayer(*cache, kHistEq, kTile, kTile);
        if (first.empty())
            first = out;
        else
            EXPECT_EQ(cv::countNonZero(out != first), 0) << "method " << method;
    }
}

TEST(SharpedLayer, CommandWithoutCacheTouchesNothing)
{
    auto cache = newCache();
    writeLayer(*cache, kRefl, cv::Mat(4, 4, CV_8U, cv::Scalar(9)));
    // With a null cache in the command both filters must return false rather than fail on the
    // missing cache.
    EXPECT_FALSE(histEqual()->createSharpedLayer(
        std::make_shared<CCommand>(nullptr, CommandType::Plain), 3));
    auto ghdr = std::make_shared<CFilterCreateGHDRLayer>("CreateGHDR");
    ghdr->setSourceLayer(kColor);
    ghdr->setDestinationLayer(kGhdr);
    EXPECT_FALSE(ghdr->compute(std::make_shared<CCommand>(nullptr, CommandType::Plain)));
    EXPECT_FALSE(cache->hasLayer(kHistEq));
    EXPECT_FALSE(cache->hasLayer(kGhdr));
}

// ------------------------------------------------------------------- GHDR

struct GhdrCase
{
    const char *name;
    cv::Vec3b rgb;
    uchar valid;
    uchar reflectance;
    double expectedL; // negative: the colour stays byte for byte
};

class Ghdr : public ::testing::TestWithParam<GhdrCase>
{
};

// Lightness on a scale from 0 for black to 1 for white, the same scale as reflectance divided by
// 255.
double lightness(const cv::Vec3b &rgb)
{
    double lab[3];
    ktdefs::rgb2Lab(rgb.val, lab);
    return lab[0];
}

// Rounding to bytes means that the grey returned only comes close to L. Expected values are
// therefore taken by measuring this grey again, not from the number passed in.
cv::Vec3b withLightness(double L)
{
    // A grey of the wanted lightness.
    const double lab[3] = {L, 0, 0};
    cv::Vec3b rgb;
    ktdefs::lab2RGB(lab, rgb.val);
    return rgb;
}

TEST_P(Ghdr, TakesLightnessFromReflectanceWhenExposureFails)
{
    const GhdrCase &p = GetParam();
    auto cache = newCache();
    const int rows = 3, cols = kTile + 2;
    writeLayer(*cache, kColor,
               cv::Mat(rows, cols, CV_8UC3, cv::Scalar(p.rgb[0], p.rgb[1], p.rgb[2])));
    writeLayer(*cache, kValid, cv::Mat(rows, cols, CV_8U, cv::Scalar(p.valid)));
    writeLayer(*cache, kRefl, cv::Mat(rows, cols, CV_8U, cv::Scalar(p.reflectance)));
    auto filter = std::make_shared<CFilterCreateGHDRLayer>("CreateGHDR");
    filter->setSourceLayer(kColor);
    filter->setDestinationLayer(kGhdr);
    ASSERT_TRUE(filter->compute(commandOn(cache)));
    const cv::Mat out = readLayer(*cache, kGhdr, rows, cols);
    ASSERT_EQ(out.type(), CV_8UC3);
    // Points are given as x, y, so the second one is the last column of the last row and lies in
    // the second tile.
    for (const cv::Point at : {cv::Point(0, 0), cv::Point(cols - 1, rows - 1)}) {
        const cv::Vec3b got = out.at<cv::Vec3b>(at);
        if (p.expectedL < 0)
            EXPECT_EQ(got, p.rgb);
        else
            // One byte of quantisation in sRGB is below 0.01 in L.
            EXPECT_NEAR(lightness(got), p.expectedL, 0.01);
    }
}

// Black takes all its lightness from reflectance: 153 / 255 = 0.6. At lightness 0.2 colour and
// reflectance weigh half each, so full reflectance gives about 0.5 * 0.2 + 0.5 = 0.6. At 0.5 the
// colour stands alone, and zero reflectance leaves it unchanged. White again follows reflectance:
// 51 / 255 = 0.2.
INSTANTIATE_TEST_SUITE_P(
    Exposures, Ghdr,
    ::testing::Values(GhdrCase{"blackTakesReflectance", {0, 0, 0}, 1, 153, 0.6},
                      GhdrCase{"darkHalfWay", withLightness(0.2), 1, 255,
                               0.5 * lightness(withLightness(0.2)) + 0.5},
                      GhdrCase{"midBandKept", withLightness(0.5), 1, 0,
                               lightness(withLightness(0.5))},
                      GhdrCase{"whiteTakesReflectance", {255, 255, 255}, 1, 51, 0.2},
                      GhdrCase{"invalidKeepsColour", {3, 250, 7}, 0, 128, -1.0}),
    vyxtest::CaseName());

// A colour tile without a validity tile counts as unmeasured throughout.
TEST(GhdrTiles, MissingValidityTileKeepsColours)
{
    auto cache = newCache();
    const int rows = kTile, cols = 2 * kTile;
    const cv::Scalar black(0, 0, 0);
    writeLayer(*cache, kColor, cv::Mat(rows, cols, CV_8UC3, black));
    // Only one tile wide while colour and reflectance are two, which leaves the right-hand colour
    // tile without a validity tile.
    writeLayer(*cache, kValid, cv::Mat(rows, kTile, CV_8U, cv::Scalar(1)));
    writeLayer(*cache, kRefl, cv::Mat(rows, cols, CV_8U, cv::Scalar(255)));
    // Confirms the setup: if the cache supplied a validity tile here by itself, the test would no
    // longer cover the missing one.
    ASSERT_FALSE(cache->hasTile(1, 0, kValid));
    auto filter = std::make_shared<CFilterCreateGHDRLayer>("CreateGHDR");
    filter->setSourceLayer(kColor);
    filter->setDestinationLayer(kGhdr);
    ASSERT_TRUE(filter->compute(commandOn(cache)));
    const cv::Mat out = readLayer(*cache, kGhdr, rows, cols);
    // Both halves start black under full reflectance, so validity alone makes the difference: the
    // left one turns white and the right one keeps its bytes.
    EXPECT_NEAR(lightness(out.at<cv::Vec3b>(0, 0)), 1.0, 0.01);
    EXPECT_EQ(out.at<cv::Vec3b>(0, kTile), cv::Vec3b(0, 0, 0));
}

} // namespace
