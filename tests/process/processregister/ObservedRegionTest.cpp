#include <gtest/gtest.h>

#include "ObservedRegion.h"

#include <cmath>
#include <random>

namespace {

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
