#include <gtest/gtest.h>

#include "ConstellationFixture.h"
#include "ConstellationRun.h"
#include "ConstellationTask.h"
#include "foundation/ktdefsHelper.h"

#include <QMap>
#include <QSet>

#include <algorithm>
#include <random>

using namespace constellationfixture;

// Whole projects with known truth, where every sphere has a name of its own
// in every scan: whatever the search joins and names alike must be so in
// truth, and what it cannot place must stay unplaced.

namespace {

struct Verdict
{
    int placed = 0;    // scans in the origin's group
    int misplaced = 0; // of those, off the truth
    int wrongLinks = 0;
    int rightLinks = 0;
    int unmarked = 0; // scans outside the origin's group without the Unused bit
};

// The search's poses are those of its triangle joins before any adjustment:
// along a chain of thirty joins the error grows with the lever arm to some
// decimetres and milliradians; a wrong join puts a scan metres or tens of
// degrees off.
constexpr double kShiftTolerance = 1.0;
constexpr double kAngleTolerance = 0.02;

Verdict judge(const Scenario &s, const Project &p)
{
    Verdict v;
    const cv::Mat base = cv::invertMotion(s.views[0].pose);
    const int origin = p.scans[0]->getRegGroup();
    QMap<QString, QSet<int>> spheresByName;
    for (size_t k = 0; k < s.views.size(); ++k) {
        const auto &scan = p.scans[k];
        if (scan->getRegGroup() == origin && !(scan->getRegStatus() & REGSTATUS_UNUSED)) {
            ++v.placed;
            double angle = 0, shift = 0;
            poseDifference(cv::Mat(base * s.views[k].pose), scan->getMotion(), angle, shift);
            if (shift > kShiftTolerance || angle > kAngleTolerance)
                ++v.misplaced;
        } else if (!(scan->getRegStatus() & REGSTATUS_UNUSED)) {
            ++v.unmarked;
        }
        for (size_t i = 0; i < s.views[k].seen.size(); ++i)
            spheresByName[p.spheres[k][i]->getName()].insert(s.views[k].seen[i]);
    }
    // Names shared by features of different spheres are wrong links.
    for (size_t k = 0; k < s.views.size(); ++k)
        for (size_t i = 0; i < s.views[k].seen.size(); ++i) {
            const QSet<int> &spheres = spheresByName[p.spheres[k][i]->getName()];
            if (spheres.size() > 1)
                ++v.wrongLinks;
        }
    for (auto it = spheresByName.cbegin(); it != spheresByName.cend(); ++it)
        if (it.value().size() == 1)
            ++v.rightLinks;
    return v;
}

struct ScenarioCase
{
    const char *name;
    Scenario (*make)();
    // Share of the scans the search must still place: refusing every join
    // is no remedy either.
    double minPlaced;
};

class UniqueNameScenario : public ::testing::TestWithParam<ScenarioCase>
{
};

TEST_P(UniqueNameScenario, JoinsOnlyWhatTheSpheresSupport)
{
    const Scenario s = GetParam().make();
    Project p = project(s.field, s.views, 0.001, 17);
    p.scans[0]->setRegStatus(REGSTATUS_ORIGIN);
    runConstellation(p.registration);
    const Verdict v = judge(s, p);
    std::printf("%d of %zu scans placed, %d misplaced, %d wrong links, %d unmarked\n", v.placed,
                s.views.size(), v.misplaced, v.wrongLinks, v.unmarked);
    EXPECT_EQ(v.misplaced, 0);
    EXPECT_EQ(v.wrongLinks, 0);
    EXPECT_EQ(v.unmarked, 0);
    EXPECT_GE(v.placed, int(GetParam().minPlaced * s.views.size()));
}

INSTANTIATE_TEST_SUITE_P(
    Projects, UniqueNameScenario,
    ::testing::Values(ScenarioCase{"corridorWithSideRooms", [] { return corridor(24, 4, 8); }, 0.6},
                      ScenarioCase{"buildingGrid6x6", [] { return buildingGrid(6, 150, 5); }, 0.9}),
    [](const auto &info) { return std::string(info.param.name); });

// A square grid of 3 x 3 spheres 4 m apart, seen whole by four scans
// standing round it: turned by a quarter, the grid is the same, so no scan
// can be placed from the spheres alone. Moving the spheres off the grid a
// little breaks the symmetry.
struct SymmetryCase
{
    const char *name;
    double jitter; // metres
    bool unique;
};

class SphereGridSymmetry : public ::testing::TestWithParam<SymmetryCase>
{
};

TEST_P(SphereGridSymmetry, AmbiguousLayoutsStayUnjoinedAndSaySo)
{
    std::mt19937 rng(8);
    std::uniform_real_distribution<double> jitter(-GetParam().jitter, GetParam().jitter);
    std::vector<cv::Mat_<double>> field;
    for (int r = -1; r <= 1; ++r)
        for (int c = -1; c <= 1; ++c)
            field.push_back(point(4.0 * c + jitter(rng), 4.0 * r + jitter(rng), 1.0));
    std::vector<ScanView> views(4);
    for (int k = 0; k < 4; ++k) {
        views[k].pose = motion(9.0 * std::cos(k * M_PI / 2 + 0.3),
                               9.0 * std::sin(k * M_PI / 2 + 0.3), 0.0, 0.0, 0.0, 0.4 + 1.1 * k);
        for (int i = 0; i < 9; ++i)
            views[k].seen.push_back(i);
    }
    Project p = project(field, views, 0.001, 23);
    p.scans[0]->setRegStatus(REGSTATUS_ORIGIN);
    const quint32 code = runConstellation(p.registration);
    const Scenario s{field, views, {}, {}};
    const Verdict v = judge(s, p);
    EXPECT_EQ(v.misplaced, 0);
    EXPECT_EQ(v.wrongLinks, 0);
    EXPECT_EQ(v.unmarked, 0);
    if (GetParam().unique) {
        EXPECT_EQ(v.placed, 4);
        EXPECT_FALSE(code & ConstellationTask::STATUSERROR_AMBIGUOUS);
    } else {
        EXPECT_EQ(v.placed, 1);
        EXPECT_TRUE(code & ktdefs::STATUSERROR_UNINITSCANS);
        EXPECT_TRUE(code & ConstellationTask::STATUSERROR_AMBIGUOUS);
        // No sphere of another scan was named like one of the origin's.
        EXPECT_EQ(v.rightLinks, 4 * 9);
    }
}

INSTANTIATE_TEST_SUITE_P(Grids, SphereGridSymmetry,
                         ::testing::Values(SymmetryCase{"regular", 0.0, false},
                                           SymmetryCase{"irregular", 0.6, true}),
                         [](const auto &info) { return std::string(info.param.name); });

// The whole search on one thread and on eight: every scan ends in the same
// group at the same pose with the same feature names, and the task reports
// the same.
struct ThreadCase
{
    const char *name;
    Scenario (*make)();
};

class SearchThreads : public ::testing::TestWithParam<ThreadCase>
{
};

TEST_P(SearchThreads, OneThreadAndEightGiveTheSameRegistration)
{
    const Scenario s = GetParam().make();
    auto task = ConstellationTask::getInstance();
    const int before = task->getThreads();
    struct Outcome
    {
        quint32 code = 0;
        std::vector<int> groups, statuses;
        std::vector<cv::Mat> poses;
        QStringList names;
    };
    auto search = [&](int threads) {
        Project p = project(s.field, s.views, 0.001, 17);
        p.scans[0]->setRegStatus(REGSTATUS_ORIGIN);
        task->setThreads(threads);
        Outcome o;
        o.code = runConstellation(p.registration);
        for (size_t k = 0; k < s.views.size(); ++k) {
            o.groups.push_back(p.scans[k]->getRegGroup());
            o.statuses.push_back(p.scans[k]->getRegStatus());
            o.poses.push_back(p.scans[k]->getMotion().clone());
            for (const auto &f : p.spheres[k])
                o.names.append(f->getName());
        }
        return o;
    };
    const Outcome one = search(1), eight = search(8);
    task->setThreads(before);
    EXPECT_EQ(eight.code, one.code);
    EXPECT_EQ(eight.groups, one.groups);
    EXPECT_EQ(eight.statuses, one.statuses);
    EXPECT_EQ(eight.names, one.names);
    ASSERT_EQ(eight.poses.size(), one.poses.size());
    for (size_t k = 0; k < one.poses.size(); ++k)
        EXPECT_EQ(cv::norm(eight.poses[k], one.poses[k], cv::NORM_INF), 0.0) << "scan " << k;
    // Enough was joined for the comparison to mean something.
    EXPECT_GT(std::count(one.groups.begin(), one.groups.end(), one.groups.front()), 4);
}

INSTANTIATE_TEST_SUITE_P(
    Projects, SearchThreads,
    ::testing::Values(ThreadCase{"corridor", [] { return corridor(24, 4, 3); }},
                      ThreadCase{"buildingGrid", [] { return buildingGrid(4, 70, 5); }}),
    [](const auto &info) { return std::string(info.param.name); });

} // namespace
