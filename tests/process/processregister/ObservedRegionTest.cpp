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

TEST_P(ObservedRays, OnlyTheFreeSpaceOfARayCounts)
{
    using namespace constellationfixture;
    const RayCase &c = GetParam();
    const cv::Mat_<double> pose = motion(2.0, 3.0, 1.5, 0.01, -0.02, 0.7);
    const cv::Mat_<double> toLocal = cv::Mat_<double>(cv::invertMotion(pose));
    auto s = scan("S", 1, pose);
    const cv::Vec3d targets[] = {
        {10.0, 0.0, 0.0}, {9.0, -1.5, 0.0}, {8.0 * h, 4.0, 0.5}, {0.05, -0.05, 6.0}};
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
