#include <gtest/gtest.h>

#include "ConstellationFixture.h"
#include "ConstellationRun.h"
#include "ConstellationTask.h"
#include "RegistrationTask.h"
#include "SearchGroup.h"
#include "foundation/ktdefsHelper.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <random>

using namespace constellationfixture;

// Layouts where a wrong join is easy to make: regular parts that fit
// themselves shifted or turned, each scan listing its spheres in an order of
// its own as a feature search does. The search must place every scan it
// places where it truly stands, and say of every other one that it is not
// placed.

namespace {

// A placed and adjusted scan within these of its true pose relative to the
// origin scan; a wrong join puts it metres or a quarter turn off.
constexpr double kShiftTolerance = 0.1;
constexpr double kAngleTolerance = 0.001;

// Each scan's spheres in an order of their own.
void shuffleSeen(std::vector<ScanView> &views, unsigned seed)
{
    std::mt19937 rng(seed);
    for (auto &v : views)
        std::shuffle(v.seen.begin(), v.seen.end(), rng);
}

// A hall with spheres on its 7 x 11 columns 6 m apart and loose ones placed
// at random, 30 scans at random places each seeing the spheres within 15 m
// that are not hidden. Shifted by a bay the columns fit themselves: only
// the loose spheres tell the true join from the shifted one.
Scenario hall(unsigned seed)
{
    std::mt19937 rng(seed);
    Scenario s;
    for (int r = 0; r < 11; ++r)
        for (int c = 0; c < 7; ++c)
            s.field.push_back(point(6.0 * c, 6.0 * r, 2.0));
    std::uniform_real_distribution<double> x(-2.0, 38.0), y(-2.0, 62.0), z(0.2, 4.0);
    const size_t columns = s.field.size();
    while (s.field.size() < columns + 40) {
        const cv::Mat_<double> p = point(x(rng), y(rng), z(rng));
        bool apart = true;
        for (const auto &q : s.field)
            apart = apart && cv::norm(p - q) > 1.0;
        if (apart)
            s.field.push_back(p);
    }
    std::uniform_real_distribution<double> px(1.0, 35.0), py(1.0, 59.0);
    std::vector<cv::Mat_<double>> places;
    for (int k = 0; k < 30; ++k)
        places.push_back(point(px(rng), py(rng), 1.5));
    s.views = scatteredViews(s.field, places, 15.0, 0.2, 40, rng);
    return s;
}

// Spheres on rings about one axis, ring r at radius radii[r] and height
// 1 + 0.5 r with count spheres turned by offset[r] radians; jitter moves
// every sphere off its place. Four scans stand round and see all of them.
Scenario rings(std::vector<double> radii, int count, std::vector<double> offset, double jitter,
               unsigned seed)
{
    std::mt19937 rng(seed);
    std::uniform_real_distribution<double> off(-jitter, jitter);
    Scenario s;
    for (size_t r = 0; r < radii.size(); ++r)
        for (int i = 0; i < count; ++i) {
            const double a = offset[r] + 2.0 * M_PI * i / count;
            s.field.push_back(point(radii[r] * std::cos(a) + off(rng),
                                    radii[r] * std::sin(a) + off(rng), 1.0 + 0.5 * double(r)));
        }
    s.views.resize(4);
    for (int k = 0; k < 4; ++k) {
        s.views[size_t(k)].pose =
            motion(12.0 * std::cos(k * M_PI / 2 + 0.3), 12.0 * std::sin(k * M_PI / 2 + 0.3), 0.0,
                   0.0, 0.0, 0.4 + 1.1 * k);
        for (int i = 0; i < int(s.field.size()); ++i)
            s.views[size_t(k)].seen.push_back(i);
    }
    return s;
}

// A square grid of side x side spheres 4 m apart, seen whole by four scans.
Scenario squareGrid(int side, double jitter, unsigned seed)
{
    std::mt19937 rng(seed);
    std::uniform_real_distribution<double> off(-jitter, jitter);
    Scenario s;
    for (int r = 0; r < side; ++r)
        for (int c = 0; c < side; ++c)
            s.field.push_back(point(4.0 * c + off(rng), 4.0 * r + off(rng), 1.0));
    s.views.resize(4);
    for (int k = 0; k < 4; ++k) {
        s.views[size_t(k)].pose =
            motion(6.0 + 14.0 * std::cos(k * M_PI / 2 + 0.3),
                   6.0 + 14.0 * std::sin(k * M_PI / 2 + 0.3), 0.0, 0.0, 0.0, 0.4 + 1.1 * k);
        for (int i = 0; i < int(s.field.size()); ++i)
            s.views[size_t(k)].seen.push_back(i);
    }
    return s;
}

struct Outcome
{
    quint32 code = 0;
    std::vector<int> groups, statuses;
    std::vector<cv::Mat> poses;
};

// The scans of the scenario with 1 mm of noise on every sphere, drawn for
// the scan and the sphere so that it does not move with the list order.
Project noisyProject(const Scenario &s, unsigned noiseSeed)
{
    Project p = project(s.field, s.views, 0.0, noiseSeed);
    for (size_t k = 0; k < s.views.size(); ++k)
        for (size_t n = 0; n < s.views[k].seen.size(); ++n) {
            std::mt19937 rng(noiseSeed * 1000003u + unsigned(k) * 7919u +
                             unsigned(s.views[k].seen[n]));
            std::normal_distribution<double> noise(0.0, 0.001);
            const auto &f = p.spheres[k][n];
            cv::Mat_<double> position = cv::Mat_<double>(f->getPosition()).clone();
            for (int r = 0; r < 3; ++r)
                position(r) += noise(rng);
            f->setPosition(cv::Mat(position));
        }
    return p;
}

// The search, then the adjustment of what it placed, as the user runs them.
Outcome search(const Scenario &s, unsigned noiseSeed, bool adjust = true)
{
    Project p = noisyProject(s, noiseSeed);
    p.scans[0]->setRegStatus(REGSTATUS_ORIGIN);
    Outcome o;
    o.code = runConstellation(p.registration);
    if (adjust) {
        auto task = RegistrationTask::getInstance();
        task->setElement(p.registration);
        task->scans = QList<std::shared_ptr<ElementScan>>(p.scans.begin(), p.scans.end());
        task->geodetics.clear();
        task->start();
        EXPECT_TRUE(task->wait(600000));
    }
    for (const auto &scan : p.scans) {
        o.groups.push_back(scan->getRegGroup());
        o.statuses.push_back(scan->getRegStatus());
        o.poses.push_back(scan->getMotion().clone());
    }
    return o;
}

struct Judged
{
    int placed = 0, misplaced = 0, unmarked = 0;
};

// Placed: in the origin's group without the Unused bit.
Judged judge(const Scenario &s, const Outcome &o)
{
    Judged j;
    const cv::Mat base = cv::invertMotion(s.views[0].pose);
    for (size_t k = 0; k < s.views.size(); ++k) {
        const bool unused = o.statuses[k] & REGSTATUS_UNUSED;
        if (o.groups[k] == o.groups[0] && !unused) {
            ++j.placed;
            if (!(o.statuses[k] & REGSTATUS_REGISTERED))
                ++j.unmarked;
            double angle = 0, shift = 0;
            poseDifference(cv::Mat(base * s.views[k].pose), o.poses[k], angle, shift);
            if (shift > kShiftTolerance || angle > kAngleTolerance) {
                ++j.misplaced;
                std::printf("scan %zu off by %.3f m, %.4f rad\n", k, shift, angle);
            }
        } else if (!unused || (o.statuses[k] & REGSTATUS_REGISTERED)) {
            ++j.unmarked;
        }
    }
    return j;
}

struct LayoutCase
{
    const char *name;
    Scenario (*make)();
    // Share of the scans the search must place: refusing every join is no
    // remedy either.
    double minPlaced;
    // A layout that fits itself turned: only the origin is placed and the
    // search says why.
    bool symmetric;
};

class ConstellationLayouts : public ::testing::TestWithParam<LayoutCase>
{
};

TEST_P(ConstellationLayouts, PlacesScansTrulyOrSaysTheyAreNot)
{
    const LayoutCase &c = GetParam();
    const Scenario s = c.make();
    const Outcome o = search(s, 17);
    const Judged j = judge(s, o);
    std::printf("%d of %zu scans placed, code 0x%x\n", j.placed, s.views.size(), o.code);
    EXPECT_EQ(j.misplaced, 0);
    EXPECT_EQ(j.unmarked, 0);
    EXPECT_GE(j.placed, int(std::ceil(c.minPlaced * double(s.views.size()))));
    if (j.placed < int(s.views.size())) {
        EXPECT_TRUE(o.code & ktdefs::STATUSERROR_UNINITSCANS);
    }
    if (c.symmetric) {
        // The origin alone has nothing to be adjusted with.
        EXPECT_LE(j.placed, 1);
        EXPECT_TRUE(o.code & ConstellationTask::STATUSERROR_AMBIGUOUS);
    }
}

Scenario shuffled(Scenario s, unsigned seed)
{
    shuffleSeen(s.views, seed);
    return s;
}

INSTANTIATE_TEST_SUITE_P(
    Layouts, ConstellationLayouts,
    ::testing::Values(
        // Shifted by a bay, the columns explain about as many spheres as the
        // truth: where two scans share too few loose spheres to tell, they
        // stay apart, and the status says why.
        LayoutCase{"hallA", [] { return shuffled(hall(1), 1); }, 0.0, false},
        LayoutCase{"hallB", [] { return shuffled(hall(2), 2); }, 0.0, false},
        LayoutCase{"squareGrid", [] { return shuffled(squareGrid(4, 0.0, 1), 5); }, 0.0, true},
        LayoutCase{"squareGridIrregular", [] { return shuffled(squareGrid(4, 0.6, 1), 5); }, 1.0,
                   false},
        LayoutCase{"fourFoldRings",
                   [] {
                       return shuffled(rings({3.0, 5.0}, 4, {0.0, 0.5}, 0.0, 2), 6);
                   },
                   0.0, true},
        LayoutCase{"fourFoldRingsIrregular",
                   [] {
                       return shuffled(rings({3.0, 5.0}, 4, {0.0, 0.5}, 0.5, 2), 6);
                   },
                   1.0, false},
        LayoutCase{"threeFoldRings",
                   [] {
                       return shuffled(rings({3.0, 6.0}, 3, {0.0, 0.7}, 0.0, 3), 7);
                   },
                   0.0, true},
        LayoutCase{"threeFoldRingsIrregular",
                   [] {
                       return shuffled(rings({3.0, 6.0}, 3, {0.0, 0.7}, 0.5, 3), 7);
                   },
                   1.0, false},
        LayoutCase{"buildingGridShuffled", [] { return shuffled(buildingGrid(6, 150, 5), 8); }, 0.9,
                   false}),
    [](const auto &info) { return std::string(info.param.name); });

// A scan tied to the others by a few spheres only: with fewer than four a
// wrong correspondence among them could not show, so the search never hands
// the scan on as placed without saying so (three found alike are left apart
// with the unplaced-scans bit); names given by hand are the user's word and
// need no more.
struct WeakCase
{
    const char *name;
    int shared; // spheres the last scan shares with the others
    bool byHand;
    bool placed;
};

class WeakJoins : public ::testing::TestWithParam<WeakCase>
{
};

TEST_P(WeakJoins, FewCorrespondencesAreReported)
{
    const WeakCase &c = GetParam();
    Scenario s;
    s.field = sphereField(32, 3);
    s.views.resize(3);
    for (int k = 0; k < 3; ++k)
        s.views[size_t(k)].pose = motion(2.0 * k, -1.0 * k, 0.5, 0.0, 0.0, 0.9 * k);
    for (int i = 0; i < 12; ++i)
        s.views[0].seen.push_back(i);
    for (int i = 0; i < 20; ++i)
        s.views[1].seen.push_back(i);
    for (int i = 0; i < c.shared; ++i)
        s.views[2].seen.push_back(12 + i);
    for (int i = 20; i < 32; ++i)
        s.views[2].seen.push_back(i);
    Project p = noisyProject(s, 5);
    if (c.byHand)
        for (int k : {1, 2})
            for (size_t n = 0; n < s.views[size_t(k)].seen.size(); ++n) {
                const int sphere = s.views[size_t(k)].seen[n];
                if (sphere >= 12 && sphere < 12 + c.shared) {
                    p.spheres[size_t(k)][n]->setName(QString("Named%1").arg(sphere));
                    p.spheres[size_t(k)][n]->setStatus(SearchGroup::FeatureManual);
                }
            }
    p.scans[0]->setRegStatus(REGSTATUS_ORIGIN);
    const quint32 code = runConstellation(p.registration);
    EXPECT_FALSE(code & ktdefs::STATUSERROR_NOTENOUTHFEATURES) << code;
    if (!c.placed) {
        EXPECT_NE(p.scans[2]->getRegGroup(), p.scans[0]->getRegGroup());
        EXPECT_TRUE(code & ktdefs::STATUSERROR_UNINITSCANS) << code;
        return;
    }
    const cv::Mat base = cv::invertMotion(s.views[0].pose);
    double angle = 0, shift = 0;
    poseDifference(cv::Mat(base * s.views[2].pose), p.scans[2]->getMotion(), angle, shift);
    EXPECT_EQ(p.scans[2]->getRegGroup(), p.scans[0]->getRegGroup());
    EXPECT_LT(shift, kShiftTolerance);
    EXPECT_LT(angle, 10 * kAngleTolerance);
    EXPECT_EQ(code, quint32(ktdefs::STATUSERROR_NONE));
}

INSTANTIATE_TEST_SUITE_P(Correspondences, WeakJoins,
                         ::testing::Values(WeakCase{"three", 3, false, false},
                                           WeakCase{"four", 4, false, true},
                                           WeakCase{"threeNamedByHand", 3, true, true}),
                         [](const auto &info) { return std::string(info.param.name); });

// The order in which each scan lists its spheres is no part of the data:
// any order gives the same placements, groups and statuses.
TEST(ConstellationFeatureOrder, AnyListOrderGivesTheSameRegistration)
{
    const Scenario base = buildingGrid(5, 100, 9);
    const Outcome first = search(base, 17, false);
    EXPECT_GT(std::count(first.groups.begin(), first.groups.end(), first.groups.front()), 4);
    for (unsigned seed : {11u, 12u, 13u}) {
        const Outcome other = search(shuffled(base, seed), 17, false);
        EXPECT_EQ(other.code, first.code) << seed;
        EXPECT_EQ(other.groups, first.groups) << seed;
        EXPECT_EQ(other.statuses, first.statuses) << seed;
        for (size_t k = 0; k < first.poses.size(); ++k)
            EXPECT_LT(cv::norm(other.poses[k], first.poses[k], cv::NORM_INF), 1e-9)
                << "seed " << seed << " scan " << k;
    }
}

} // namespace
