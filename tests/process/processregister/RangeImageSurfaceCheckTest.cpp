#include <gtest/gtest.h>

#include "ConstellationFixture.h"
#include "RangeImageSurfaceCheck.h"
#include "ScanPointsFixture.h"
#include "TestSupport.h"
#include "elements/ElementRegisterScan.h"

#include <opencv2/core.hpp>

#include <cmath>
#include <random>
#include <string>
#include <thread>
#include <vector>

namespace {

using scanfilefixture::Scene;

// Two rooms alike, 8 m by 6 m and 3 m high, 20 m apart; the second has a
// column and a cabinet the first lacks.
Scene twinRooms()
{
    Scene s;
    for (const double x : {0.0, 20.0})
        for (const auto &w : scanfilefixture::boxWalls({x, 0, 0}, {x + 8, 6, 3}))
            s.walls.push_back(w);
    for (const auto &w : scanfilefixture::boxWalls({24.8, 2.8, 0}, {25.2, 3.2, 3}))
        s.walls.push_back(w);
    for (const auto &w : scanfilefixture::boxWalls({21.0, 5.4, 0}, {22.2, 6.0, 1.8}))
        s.walls.push_back(w);
    return s;
}

// Writes the scan at pose (scan into scene) as a grid of 0.4 degrees over
// the whole sphere, with range noise of sigma metres.
bool writeScan(const QString &path, const Scene &scene, const cv::Matx44d &pose, double sigma,
               unsigned seed)
{
    constexpr double step = 0.4, deg = M_PI / 180.0;
    const cv::Vec3d o(pose(0, 3), pose(1, 3), pose(2, 3));
    std::mt19937 rng(seed);
    std::normal_distribution<double> noise(0.0, sigma);
    return scanfilefixture::writeGridScan(
        path, int(180 / step), int(360 / step), [&](int r, int c, cv::Vec3d &p) {
            const double azimuth = (-180.0 + (c + 0.5) * step) * deg;
            const double elevation = (90.0 - (r + 0.5) * step) * deg;
            const cv::Vec3d own(std::cos(elevation) * std::cos(azimuth),
                                std::cos(elevation) * std::sin(azimuth), std::sin(elevation));
            cv::Vec3d u;
            for (int k = 0; k < 3; ++k)
                u[k] = pose(k, 0) * own[0] + pose(k, 1) * own[1] + pose(k, 2) * own[2];
            const double t = scene.cast(o, u);
            if (t < 0.0)
                return false;
            p = (t + (sigma > 0.0 ? noise(rng) : 0.0)) * own;
            return true;
        });
}

cv::Matx44d motionOf(double x, double y, double z, double yaw)
{
    return cv::Matx44d(constellationfixture::motion(x, y, z, 0.0, 0.0, yaw));
}

// The setups: one in the plain room, two in the furnished one, and those
// two again with range noise at the stated accuracy of a scan's points.
enum Station
{
    Plain,
    Furnished,
    FurnishedOther,
    NoisyFurnished,
    NoisyFurnishedOther,
    Stations
};

struct Setting
{
    cv::Matx44d pose;
    double sigma;
};

const Setting kSettings[Stations] = {{motionOf(2.5, 2.0, 1.5, 0.3), 0.0},
                                     {motionOf(22.5, 2.0, 1.5, 0.3), 0.0},
                                     {motionOf(26.5, 4.5, 1.4, -1.0), 0.0},
                                     {motionOf(22.5, 2.0, 1.5, 0.3), 0.003},
                                     {motionOf(26.5, 4.5, 1.4, -1.0), 0.003}};

// The scans and their images, written and read once for all cases.
class SurfaceScans : public ::testing::Test
{
protected:
    static void SetUpTestSuite()
    {
        folder = new TempFolder();
        auto set = std::make_shared<ScanRangeImage::Set>();
        const Scene scene = twinRooms();
        for (int k = 0; k < Stations; ++k) {
            scans[k] = std::make_shared<ElementScan>();
            scans[k]->setName(QStringLiteral("Scan%1").arg(k));
            const QString path = folder->file(QStringLiteral("scan%1.vyx").arg(k));
            ASSERT_TRUE(writeScan(path, scene, kSettings[k].pose, kSettings[k].sigma, 11 + k));
            auto image = ScanRangeImage::read(path, 2);
            ASSERT_TRUE(image);
            set->insert(scans[k].get(), image);
        }
        images = set;
    }
    static void TearDownTestSuite()
    {
        for (auto &s : scans)
            s.reset();
        images.reset();
        delete folder;
        folder = nullptr;
    }
    static std::vector<PlacedScan> side(Station k)
    {
        return {PlacedScan{scans[k].get(), kSettings[k].pose}};
    }

    static TempFolder *folder;
    static std::shared_ptr<ElementScan> scans[Stations];
    static std::shared_ptr<const ScanRangeImage::Set> images;
};

TempFolder *SurfaceScans::folder = nullptr;
std::shared_ptr<ElementScan> SurfaceScans::scans[Stations];
std::shared_ptr<const ScanRangeImage::Set> SurfaceScans::images;

struct PlacementCase
{
    const char *name;
    Station a, b;
    // The placement of b's frame in a's (the truth is the identity).
    cv::Matx44d bToA;
    bool refuted;
};

class SurfacePlacement : public SurfaceScans, public ::testing::WithParamInterface<PlacementCase>
{
};

} // namespace

TEST_P(SurfacePlacement, RefutedOnlyWhereSurfacesStandInSpaceSeenEmpty)
{
    const PlacementCase &c = GetParam();
    const RangeImageSurfaceCheck check(images);
    const SurfaceVerdict v = check.verdict(side(c.a), side(c.b), c.bToA);
    ASSERT_TRUE(v.known);
    EXPECT_GT(v.tested, 1000);
    EXPECT_DOUBLE_EQ(v.expectedInFreeSpace, v.tested * check.getOptions().chanceRate);
    EXPECT_EQ(v.refuted, c.refuted) << v.inFreeSpace << " of " << v.tested << " in free space, "
                                    << v.expectedInFreeSpace << " by chance";
    if (!c.refuted) {
        EXPECT_LE(double(v.inFreeSpace), v.expectedInFreeSpace);
    }
}

INSTANTIATE_TEST_SUITE_P(
    TwinRooms, SurfacePlacement,
    ::testing::Values(
        // The furnished room laid on the plain one: its column and cabinet
        // stand where the plain room's scan saw the far walls.
        PlacementCase{"twinLaidOnThePlainRoom", Plain, Furnished, motionOf(-20, 0, 0, 0), true},
        // Asked the other way round, the furnished room's points still
        // refute it: the test holds both sides against each other.
        PlacementCase{"plainRoomLaidOnItsTwin", Furnished, Plain, motionOf(20, 0, 0, 0), true},
        PlacementCase{"twoSetupsOfOneRoom", Furnished, FurnishedOther, cv::Matx44d::eye(), false},
        PlacementCase{
            "noisyAndOffByTheAccuracy", NoisyFurnished, NoisyFurnishedOther,
            cv::Matx44d(constellationfixture::motion(0.004, -0.003, 0.002, 0.0005, -0.0005, 0.001)),
            false},
        // A metre off, the walls of one scan stand inside the other's room.
        PlacementCase{"oneRoomAMetreOff", Furnished, FurnishedOther, motionOf(1.0, 0, 0, 0), true},
        // Turned a quarter of a right angle about the room's middle.
        PlacementCase{"oneRoomTurned", Furnished, FurnishedOther,
                      motionOf(24, 3, 0, 0) * motionOf(0, 0, 0, 0.4) * motionOf(-24, -3, 0, 0),
                      true}),
    [](const auto &info) { return std::string(info.param.name); });

// Where the rooms truly stand, each scan's points lie behind the other's
// walls: nothing is tested, and nothing refutes.
TEST_F(SurfaceScans, TwinRoomsWhereTheyStandSayNothing)
{
    const SurfaceVerdict v =
        RangeImageSurfaceCheck(images).verdict(side(Plain), side(Furnished), cv::Matx44d::eye());
    EXPECT_EQ(v.inFreeSpace, 0);
    EXPECT_FALSE(v.refuted);
}

TEST_F(SurfaceScans, UnknownWithoutPoints)
{
    const cv::Matx44d shift = motionOf(-20, 0, 0, 0);
    // A search on feature lists alone.
    const SurfaceVerdict none = RangeImageSurfaceCheck(std::make_shared<ScanRangeImage::Set>())
                                    .verdict(side(Plain), side(Furnished), shift);
    EXPECT_FALSE(none.known);
    EXPECT_FALSE(none.refuted);
    EXPECT_FALSE(
        RangeImageSurfaceCheck(nullptr).verdict(side(Plain), side(Furnished), shift).known);
    // Scans whose points the project does not hold, or an empty side.
    ElementScan without;
    const std::vector<PlacedScan> unheld{PlacedScan{&without, cv::Matx44d::eye()}};
    const RangeImageSurfaceCheck check(images);
    EXPECT_FALSE(check.verdict(side(Plain), unheld, shift).known);
    EXPECT_FALSE(check.verdict({}, side(Furnished), shift).known);
}

// Called from the search's workers at once, asked the same placements
// again and again, the check gives each of them what a check of its own
// gives one caller alone.
TEST_F(SurfaceScans, ManyCallersAtOnceGetOneAnswer)
{
    const auto a = side(Furnished), b = side(FurnishedOther);
    const cv::Matx44d placements[2] = {cv::Matx44d::eye(), motionOf(1.0, 0, 0, 0)};
    SurfaceVerdict alone[2];
    for (int k = 0; k < 2; ++k)
        alone[k] = RangeImageSurfaceCheck(images).verdict(a, b, placements[k]);
    ASSERT_NE(alone[0].refuted, alone[1].refuted);
    const RangeImageSurfaceCheck check(images);
    std::vector<std::thread> workers;
    std::vector<int> same(4, 0);
    for (int t = 0; t < 4; ++t)
        workers.emplace_back([&, t] {
            for (int i = 0; i < 20; ++i) {
                const int k = (i + t) % 2;
                const SurfaceVerdict v = check.verdict(a, b, placements[k]);
                same[size_t(t)] += v.tested == alone[k].tested &&
                                   v.inFreeSpace == alone[k].inFreeSpace &&
                                   v.refuted == alone[k].refuted;
            }
        });
    for (auto &w : workers)
        w.join();
    for (int t = 0; t < 4; ++t)
        EXPECT_EQ(same[size_t(t)], 20) << t;
}

namespace {

struct TailCase
{
    const char *name;
    long n, k;
    double p, probability;
};

class SurfaceTail : public ::testing::TestWithParam<TailCase>
{
};

} // namespace

TEST_P(SurfaceTail, IsTheBinomialTail)
{
    const TailCase &c = GetParam();
    EXPECT_NEAR(RangeImageSurfaceCheck::tailProbability(c.n, c.k, c.p), c.probability,
                1e-9 + 1e-9 * c.probability);
}

INSTANTIATE_TEST_SUITE_P(
    Counts, SurfaceTail,
    ::testing::Values(TailCase{"noneAskedIsCertain", 10, 0, 0.1, 1.0},
                      TailCase{"atLeastOne", 10, 1, 0.1, 1.0 - std::pow(0.9, 10)},
                      TailCase{"all", 10, 10, 0.5, 1.0 / 1024.0},
                      TailCase{"moreThanTested", 10, 11, 0.5, 0.0},
                      TailCase{"nothingTested", 0, 3, 0.1, 1.0},
                      TailCase{"atRateNought", 100, 1, 0.0, 0.0},
                      // 1 - P(X <= 1) for n = 1000, p = 0.001.
                      TailCase{"twoOfAThousand", 1000, 2, 0.001,
                               1.0 - std::pow(0.999, 1000) - 1000 * 0.001 * std::pow(0.999, 999)}),
    [](const auto &info) { return std::string(info.param.name); });

// Against a simulation: the share of draws of n points, each in free space
// at the chance rate, that put k or more there.
TEST(SurfaceTailSimulated, MatchesDrawnCounts)
{
    constexpr long n = 4000;
    constexpr double p = 0.001;
    constexpr int draws = 20000;
    std::mt19937 rng(5);
    std::binomial_distribution<long> count(n, p);
    std::vector<int> atLeast(16, 0);
    for (int d = 0; d < draws; ++d) {
        const long k = count(rng);
        for (long j = 0; j < long(atLeast.size()) && j <= k; ++j)
            ++atLeast[size_t(j)];
    }
    for (long k : {2L, 4L, 6L, 8L, 10L}) {
        const double expected = RangeImageSurfaceCheck::tailProbability(n, k, p);
        const double seen = double(atLeast[size_t(k)]) / draws;
        // Five standard errors of the drawn share.
        EXPECT_NEAR(seen, expected, 5.0 * std::sqrt(expected * (1.0 - expected) / draws) + 1e-4)
            << "k " << k;
    }
}
