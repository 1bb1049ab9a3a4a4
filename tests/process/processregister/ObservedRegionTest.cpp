#include <gtest/gtest.h>

#include "ConstellationFixture.h"
#include "ObservedRegion.h"
#include "SearchGroup.h"

#include <cmath>
#include <memory>
#include <random>

namespace {

// The cosine of the sector border at 30 degrees.
const double h = std::sqrt(3.0) / 2.0;

// The sector of a bearing as its definition gives it: twelve equal sectors
// from the negative x axis, counter-clockwise.
int bearingSector(double x, double y)
{
    const double a = std::atan2(y, x) + M_PI;
    const int k = int(a / (2.0 * M_PI) * ObservedRegion::Sectors);
    return std::clamp(k, 0, ObservedRegion::Sectors - 1);
}

} // namespace

// Directions on every border and a hair to either side, on both axes with
// either sign of zero, and at random: a sector one off would count a feature
// the scan saw as unseen, or the other way round.
TEST(ObservedRegionSectors, EveryDirectionFallsInTheSectorOfItsBearing)
{
    std::vector<std::pair<double, double>> directions;
    for (int k = 0; k <= 12; ++k) {
        const double border = -M_PI + k * M_PI / 6.0;
        for (double off : {-1e-3, -1e-9, -1e-15, 0.0, 1e-15, 1e-9, 1e-3})
            for (double r : {1e-6, 1.0, 250.0})
                directions.push_back({r * std::cos(border + off), r * std::sin(border + off)});
    }
    for (double x : {-2.0, -0.0, 0.0, 2.0})
        for (double y : {-2.0, -0.0, 0.0, 2.0})
            directions.push_back({x, y});
    std::mt19937 rng(5);
    std::uniform_real_distribution<double> any(-300.0, 300.0);
    for (int i = 0; i < 20000; ++i)
        directions.push_back({any(rng), any(rng)});
    for (const auto &[x, y] : directions)
        ASSERT_EQ(ObservedRegion::sectorOf(x, y), bearingSector(x, y)) << x << " " << y;
}

// A scan at (2, 3, 1.5), turned, that saw features straight up the x axis
// 10 m away, 9.5 degrees to its right, along a bearing on a sector border
// (exactly 30 degrees), and nearly overhead. What lies near a ray short of
// its feature was in view, and so was what lies between the two rays close
// together short of their features, as through a door; behind the features,
// beside the rays, or where no ray went, the scan says nothing: a floor or a
// wall it did not report may hide it.
struct RayCase
{
    const char *name;
    double x, y, z; // offset from the scan, group frame
    bool seen;
};

class ObservedRays : public ::testing::TestWithParam<RayCase>
{
};

namespace {

// Whether the scan at (2, 3, 1.5), turned, that saw features at targets
// (offsets from it in the group frame) looked at the offset of c.
void expectLooked(const std::vector<cv::Vec3d> &targets, const RayCase &c)
{
    using namespace constellationfixture;
    const cv::Mat_<double> pose = motion(2.0, 3.0, 1.5, 0.01, -0.02, 0.7);
    const cv::Mat_<double> toLocal = cv::Mat_<double>(cv::invertMotion(pose));
    auto s = scan("S", 1, pose);
    int k = 0;
    for (const cv::Vec3d &t : targets) {
        const cv::Mat_<double> local = toLocal * point(2.0 + t[0], 3.0 + t[1], 1.5 + t[2]);
        s->addChild(feature<ElementSphereFeature>(QString("F%1").arg(k++), local));
    }
    SearchGroup group;
    group.addElement(s);
    const ObservedRegion region(group);
    ASSERT_EQ(region.scans.size(), 1u);
    EXPECT_EQ(region.contains(2.0 + c.x, 3.0 + c.y, 1.5 + c.z), c.seen);
}

cv::Vec3d atBearing(double degrees, double range, double z)
{
    const double a = degrees * M_PI / 180.0;
    return {range * std::cos(a), range * std::sin(a), z};
}

} // namespace

TEST_P(ObservedRays, OnlyTheFreeSpaceOfARayCounts)
{
    expectLooked({{10.0, 0.0, 0.0}, {9.0, -1.5, 0.0}, {8.0 * h, 4.0, 0.5}, {0.05, -0.05, 6.0}},
                 GetParam());
}

INSTANTIATE_TEST_SUITE_P(
    Rays, ObservedRays,
    ::testing::Values(RayCase{"halfWayAlongARay", 5.0, 0.0, 0.0, true},
                      RayCase{"besideARayWithinItsRadius", 5.0, 0.07, 0.0, true},
                      RayCase{"besideARayBeyondItsRadius", 5.0, 0.2, 0.0, false},
                      RayCase{"atItsFeature", 9.95, 0.0, 0.0, false},
                      RayCase{"behindItsFeature", 12.0, 0.0, 0.0, false},
                      RayCase{"behindTheScan", -5.0, 0.0, 0.0, false},
                      RayCase{"sameBearingOtherHeight", 5.0, 0.0, 2.0, false},
                      RayCase{"noRayThatWay", 0.0, 5.0, 0.0, false},
                      // Just either side of the sector border the ray runs on.
                      RayCase{"sectorBorderBelow", 4.0 * h + 0.004, 2.0 - 0.007, 0.25, true},
                      RayCase{"sectorBorderAbove", 4.0 * h - 0.004, 2.0 + 0.007, 0.25, true},
                      RayCase{"nearlyOverhead", 0.03, -0.03, 3.0, true},
                      RayCase{"overheadBesideTheRay", 0.3, -0.3, 3.0, false},
                      RayCase{"betweenTwoRaysClose", 5.0, -0.4, 0.0, true},
                      RayCase{"betweenTwoRaysCloseOffTheirPlane", 5.0, -0.4, 0.3, false},
                      RayCase{"betweenTwoRaysClosePastTheirFeatures", 9.8, -1.2, 0.0, false},
                      RayCase{"betweenTwoRaysFarApart", 5.0, 1.5, 0.2, false}),
    [](const auto &info) { return std::string(info.param.name); });

// A query asks only the rays and wedges filed under its bearing's sector,
// the farthest reaching first. The same scan saw two features 10 m behind
// it on either side of the bearing of +-180 degrees, two 6 m away at a
// bearing of 27 degrees, one level and one 2.5 m up (a wedge standing
// upright, 3 degrees short of a sector border), and four at bearings of
// -70 to -80 degrees, two 12 m away and two 3 m away. A point of a wedge
// counts in every sector it may fall in, off the wedge's plane too; a long
// ray or wedge counts past the end of a short one beside it.
class ObservedWedges : public ::testing::TestWithParam<RayCase>
{
};

TEST_P(ObservedWedges, AQueryFindsEveryWedgeAndRayOfItsSector)
{
    expectLooked({{-10.0, 1.0, 0.0},
                  {-10.0, -1.0, 0.0},
                  atBearing(27.0, 6.0, 0.0),
                  atBearing(27.0, 6.0, 2.5),
                  atBearing(-70.0, 12.0, 0.0),
                  atBearing(-80.0, 12.0, 0.0),
                  atBearing(-72.0, 3.0, 0.0),
                  atBearing(-78.0, 3.0, 0.0)},
                 GetParam());
}

// The upright wedge's normal points along a bearing of 117 degrees: half a
// metre out, 8 cm along it turns the bearing 9 degrees, past the border.
const cv::Vec3d kUpright = atBearing(27.0, 0.5, 0.104);
const cv::Vec3d kAcross = atBearing(117.0, 0.08, 0.0);

INSTANTIATE_TEST_SUITE_P(
    Sectors, ObservedWedges,
    ::testing::Values(RayCase{"betweenTwoRaysJustAboveTheBearingWrap", -5.0, 0.01, 0.0, true},
                      RayCase{"betweenTwoRaysJustBelowTheBearingWrap", -5.0, -0.01, 0.0, true},
                      RayCase{"betweenTwoRaysOnTheBearingWrap", -5.0, 0.0, 0.0, true},
                      RayCase{"offAnUprightWedgeIntoTheNextSector", kUpright[0] + kAcross[0],
                              kUpright[1] + kAcross[1], kUpright[2], true},
                      RayCase{"inALongWedgePastTheShortOne", atBearing(-75.0, 6.0, 0.0)[0],
                              atBearing(-75.0, 6.0, 0.0)[1], 0.0, true},
                      RayCase{"besideALongRayPastTheShortOnes", atBearing(-69.5, 6.0, 0.0)[0],
                              atBearing(-69.5, 6.0, 0.0)[1], 0.0, true}),
    [](const auto &info) { return std::string(info.param.name); });
