#include <gtest/gtest.h>

#include <opencv2/core.hpp>

#include "SearchDecision.h"
#include "SearchEvidence.h"

#include <cmath>
#include <limits>
#include <random>
#include <string>
#include <vector>

using namespace searchevidence;

namespace {

double binomialTail(int n, int k, double p)
{
    double sum = 0.0;
    for (int i = std::max(k, 0); i <= n; ++i)
        sum += std::exp(std::lgamma(n + 1.0) - std::lgamma(i + 1.0) - std::lgamma(n - i + 1.0) +
                        i * std::log(p) + (n - i) * std::log1p(-p));
    return sum;
}

// Points spread evenly over a box; flat ones on one level, as spheres on
// tripods of one height.
std::vector<cv::Vec3d> field(std::mt19937 &rng, int n, const cv::Vec3d &size)
{
    std::uniform_real_distribution<double> u(0.0, 1.0);
    std::vector<cv::Vec3d> points;
    for (int i = 0; i < n; ++i)
        points.emplace_back(u(rng) * size[0], u(rng) * size[1], u(rng) * size[2]);
    return points;
}

int agreeingWith(const std::vector<cv::Vec3d> &a, const std::vector<cv::Vec3d> &b, double r)
{
    int hits = 0;
    for (const cv::Vec3d &x : b)
        for (const cv::Vec3d &y : a)
            if (cv::norm(x - y) <= r) {
                ++hits;
                break;
            }
    return hits;
}

} // namespace

// ------------------------------------------------------------ binomial tail

struct TailCase
{
    const char *name;
    int n, k;
    double p;
};

class BinomialTail : public ::testing::TestWithParam<TailCase>
{
};

TEST_P(BinomialTail, MatchesTheSumOfItsTerms)
{
    const TailCase c = GetParam();
    const double want = binomialTail(c.n, c.k, c.p);
    const double got = std::exp(logBinomialTail(c.n, c.k, c.p));
    EXPECT_NEAR(got, want, 1e-9 * want + 1e-300) << c.n << " " << c.k << " " << c.p;
}

INSTANTIATE_TEST_SUITE_P(
    Trials, BinomialTail,
    ::testing::Values(TailCase{"none", 10, 0, 0.3}, TailCase{"belowMode", 40, 3, 0.2},
                      TailCase{"atMode", 40, 8, 0.2}, TailCase{"farTail", 42, 12, 0.01},
                      TailCase{"all", 7, 7, 0.5}, TailCase{"rare", 300, 2, 1e-7},
                      TailCase{"many", 2000, 260, 0.1}),
    [](const auto &info) { return std::string(info.param.name); });

TEST(BinomialTailEdges, ImpossibleAndCertainTails)
{
    EXPECT_EQ(logBinomialTail(5, 6, 0.5), -std::numeric_limits<double>::infinity());
    EXPECT_EQ(logBinomialTail(5, 1, 0.0), -std::numeric_limits<double>::infinity());
    EXPECT_EQ(logBinomialTail(5, 5, 1.0), 0.0);
    EXPECT_EQ(logBinomialTail(0, 0, 0.5), 0.0);
}

// ------------------------------------------------------------ significance

struct FieldCase
{
    const char *name;
    // Features of the side looked at, and of the side placed on it.
    int features, placed;
    cv::Vec3d size;
    double radius;
    // Motions tried in one search.
    int tried;
};

class SignificanceOnRandomFields : public ::testing::TestWithParam<FieldCase>
{
};

// Every motion of the simulation is fixed on three pairs and places the other
// features of its side at random among the other side's: what agrees beyond
// the three is chance alone. The test must then find at most falseAlarms such
// motions a search, and the chance it assumes a feature has must be what
// the simulation shows, or it trusts coincidences on dense sites.
TEST_P(SignificanceOnRandomFields, FindsChanceAgreementAtMostAsOftenAsItAllows)
{
    const FieldCase c = GetParam();
    SearchOptions options;
    std::mt19937 rng(17);
    const int searches = 200;
    long alarms = 0, hits = 0, trials = 0;
    double chanceSum = 0.0;
    for (int s = 0; s < searches; ++s) {
        const auto a = field(rng, c.features, c.size);
        const double chance = chanceOfAgreement(densityOf(a, c.radius), c.radius);
        chanceSum += chance;
        for (int m = 0; m < c.tried; ++m) {
            const auto b = field(rng, c.placed - options.motionSample, c.size);
            const int agree = agreeingWith(a, b, c.radius);
            hits += agree;
            trials += long(b.size());
            const Agreement evidence{agree + options.motionSample, c.placed, chance,
                                     double(c.tried)};
            alarms += isSignificant(evidence, options) ? 1 : 0;
        }
    }
    const double simulated = double(hits) / double(trials), assumed = chanceSum / searches;
    // Features near the box's edges meet fewer others than the box's density
    // says, so the assumed chance may be above the simulated one, but never
    // far below it, and not so far above that the test loses its power.
    EXPECT_GT(assumed, 0.8 * simulated) << "simulated " << simulated;
    EXPECT_LT(assumed, 2.0 * simulated) << "simulated " << simulated;
    EXPECT_LE(double(alarms) / searches, options.falseAlarms) << alarms << " in " << searches;
}

INSTANTIATE_TEST_SUITE_P(Fields, SignificanceOnRandomFields,
                         ::testing::Values(FieldCase{"denseSpheres", 45, 45, {20, 20, 3}, 0.4, 100},
                                           FieldCase{
                                               "sparseTargets", 10, 10, {40, 40, 4}, 1.5, 100},
                                           FieldCase{"oneLevel", 40, 40, {20, 20, 0}, 0.3, 100},
                                           FieldCase{"fewTried", 30, 20, {10, 10, 3}, 0.6, 5}),
                         [](const auto &info) { return std::string(info.param.name); });

struct ExampleCase
{
    const char *name;
    // Features each setup sees, those that agree, within what (metres), in
    // a region of this size.
    int features, agreeing;
    double radius;
    cv::Vec3d size;
    bool evidence;
    // Of the agreeing, boards whose normals agree too.
    int facing = 0;
};

class SignificanceExamples : public ::testing::TestWithParam<ExampleCase>
{
};

// A search tries at most every triangle of one side against every triangle of
// the other, in each of their six corner orders.
TEST_P(SignificanceExamples, FewPairsAtTheStatedAccuracyAreEvidenceManyLooseOnesChance)
{
    const ExampleCase c = GetParam();
    SearchOptions options;
    std::mt19937 rng(3);
    const auto a = field(rng, c.features, c.size);
    const double triangles = double(c.features) * (c.features - 1) * (c.features - 2) / 6.0;
    const Agreement evidence{c.agreeing,
                             c.features,
                             chanceOfAgreement(densityOf(a, c.radius), c.radius),
                             6.0 * triangles * triangles,
                             c.facing,
                             chanceOfFacing(5.0 * M_PI / 180.0)};
    EXPECT_EQ(isSignificant(evidence, options), c.evidence) << falseAlarms(evidence, options);
}

INSTANTIATE_TEST_SUITE_P(
    Setups, SignificanceExamples,
    ::testing::Values(
        ExampleCase{"fourTargetsAtAMillimetreAmongTen", 10, 4, 0.003, {40, 40, 4}, true},
        ExampleCase{"fourSpheresAtACentimetreAmongFortyFive", 45, 4, 0.01, {40, 40, 4}, false},
        ExampleCase{"tenSpheresAtACentimetreAmongFortyFive", 45, 10, 0.01, {40, 40, 4}, true},
        ExampleCase{"theSampleAloneAmongTen", 10, 3, 0.003, {40, 40, 4}, false},
        // Three boards whose normals agree as well, where only the boards'
        // own triangles are tried; among every triangle of ten features
        // their normals alone are not enough.
        ExampleCase{"threeBoardsFacingAlikeAmongFour", 4, 3, 0.003, {40, 40, 4}, true, 3},
        ExampleCase{"threeBoardsFacingAlikeAmongTen", 10, 3, 0.003, {40, 40, 4}, false, 3}),
    [](const auto &info) { return std::string(info.param.name); });

// ------------------------------------------------------------ precision

// The rigid motion that lays a onto b best (least squares).
cv::Matx44d fitted(const std::vector<cv::Vec3d> &a, const std::vector<cv::Vec3d> &b)
{
    cv::Vec3d ma(0, 0, 0), mb(0, 0, 0);
    for (size_t i = 0; i < a.size(); ++i) {
        ma += a[i] / double(a.size());
        mb += b[i] / double(b.size());
    }
    cv::Matx33d H = cv::Matx33d::zeros();
    for (size_t i = 0; i < a.size(); ++i)
        H += (a[i] - ma) * (b[i] - mb).t();
    cv::Matx33d U, Vt;
    cv::Matx31d w;
    cv::SVD::compute(H, w, U, Vt);
    cv::Matx33d R = Vt.t() * U.t();
    if (cv::determinant(R) < 0) {
        cv::Matx33d flip = cv::Matx33d::eye();
        flip(2, 2) = -1.0;
        R = Vt.t() * flip * U.t();
    }
    const cv::Vec3d t = mb - R * ma;
    cv::Matx44d M = cv::Matx44d::eye();
    for (int r = 0; r < 3; ++r) {
        for (int k = 0; k < 3; ++k)
            M(r, k) = R(r, k);
        M(r, 3) = t[r];
    }
    return M;
}

struct SpreadCase
{
    const char *name;
    std::vector<cv::Vec3d> points;
    double sigma;
    cv::Vec3d probe;
};

class MotionSpread : public ::testing::TestWithParam<SpreadCase>
{
};

// Motions fitted to the points, each off by sigma, move the probe as far as
// the spread says: along the worst direction its standard deviation is the
// stated one, within what 4,000 fits tell.
TEST_P(MotionSpread, IsWhatFittedMotionsShow)
{
    const SpreadCase c = GetParam();
    std::mt19937 rng(7);
    std::normal_distribution<double> noise(0.0, c.sigma);
    const int fits = 4000;
    std::vector<cv::Vec3d> moved;
    cv::Vec3d mean(0, 0, 0);
    for (int f = 0; f < fits; ++f) {
        std::vector<cv::Vec3d> off(c.points);
        for (cv::Vec3d &x : off)
            x += cv::Vec3d(noise(rng), noise(rng), noise(rng));
        const cv::Matx44d M = fitted(c.points, off);
        const cv::Vec4d at = M * cv::Vec4d(c.probe[0], c.probe[1], c.probe[2], 1.0);
        moved.emplace_back(at[0], at[1], at[2]);
        mean += moved.back() / double(fits);
    }
    cv::Matx33d scatter = cv::Matx33d::zeros();
    for (const cv::Vec3d &x : moved)
        scatter += (x - mean) * (x - mean).t() * (1.0 / fits);
    cv::Vec3d values;
    cv::eigen(scatter, values);
    const double simulated = std::sqrt(values[0]);
    const double stated = motionSpread(c.points, c.sigma, {c.probe});
    EXPECT_NEAR(stated, simulated, 0.06 * simulated) << "stated " << stated;
}

INSTANTIATE_TEST_SUITE_P(
    Joins, MotionSpread,
    ::testing::Values(
        // Four tripods 10 m apart, a scan's farthest feature 25 m away.
        SpreadCase{"fourTripodsSpread",
                   {{0, 0, 1.5}, {10, 1, 1.8}, {4, 8, 1.3}, {12, 9, 1.6}},
                   0.0014,
                   {25, 5, 1.5}},
        // Four along a leg, 0.3 m across it: the turn about the leg is loose.
        SpreadCase{"fourTripodsNearlyInALine",
                   {{0, 0, 1.5}, {4, 0.3, 1.8}, {9, -0.2, 1.3}, {14, 0.1, 1.6}},
                   0.0014,
                   {7, 15, 1.5}},
        SpreadCase{"threeCorners", {{0, 0, 0}, {5, 0, 0}, {0, 5, 1}}, 0.001, {10, 10, 0}}),
    [](const auto &info) { return std::string(info.param.name); });

TEST(MotionSpreadEdges, PointsInALineOrTooFewFixNoMotion)
{
    const double infinite = std::numeric_limits<double>::infinity();
    EXPECT_EQ(motionSpread({{0, 0, 0}, {1, 0, 0}, {2, 0, 0}, {5, 0, 0}}, 0.001, {{0, 3, 0}}),
              infinite);
    EXPECT_EQ(motionSpread({{0, 0, 0}, {1, 0, 0}}, 0.001, {{0, 3, 0}}), infinite);
    EXPECT_EQ(motionSpread({{0, 0, 0}, {1, 0, 0}, {0, 1, 0}}, 0.0, {{0, 3, 0}}), 0.0);
    EXPECT_EQ(motionSpread({{0, 0, 0}, {1, 0, 0}, {2, 0, 0}}, 0.0, {{0, 3, 0}}), infinite);
}

// ------------------------------------------------------------ conflict

struct ConflictCase
{
    const char *name;
    int looked;
};

class ConflictOfRightPlacements : public ::testing::TestWithParam<ConflictCase>
{
};

// A right placement leaves unseen only what the finder missed or invented;
// the test refutes it at most as often as its level.
TEST_P(ConflictOfRightPlacements, AreRefutedAtMostAtTheLevel)
{
    const ConflictCase c = GetParam();
    SearchOptions options;
    options.conflictLevel = 0.01;
    const double q = options.missRate + options.falseRate - options.missRate * options.falseRate;
    std::mt19937 rng(5);
    std::bernoulli_distribution missed(q);
    const int placements = 20000;
    int refuted = 0;
    for (int i = 0; i < placements; ++i) {
        Conflict conflict{c.looked, 0};
        for (int k = 0; k < c.looked; ++k)
            conflict.unseen += missed(rng) ? 1 : 0;
        refuted += refutes(conflict, SurfaceVerdict(), options) ? 1 : 0;
    }
    // A large side's tail is nearly continuous, so the simulated rate lies
    // at the level within the simulation's own spread.
    const double spread =
        3.0 * std::sqrt(options.conflictLevel * (1.0 - options.conflictLevel) / placements);
    EXPECT_LE(double(refuted) / placements, options.conflictLevel + spread) << refuted;
}

INSTANTIATE_TEST_SUITE_P(Sides, ConflictOfRightPlacements,
                         ::testing::Values(ConflictCase{"oneScan", 8}, ConflictCase{"room", 30},
                                           ConflictCase{"floor", 200},
                                           ConflictCase{"building", 2000}),
                         [](const auto &info) { return std::string(info.param.name); });

struct RefuteCase
{
    const char *name;
    int looked, unseen;
    SurfaceVerdict surface;
    bool refuted;
    int measured = 0, measuredUnseen = 0;
};

class ConflictVerdicts : public ::testing::TestWithParam<RefuteCase>
{
};

TEST_P(ConflictVerdicts, RefuteWhatTheRatesDoNotExplain)
{
    const RefuteCase c = GetParam();
    EXPECT_EQ(
        refutes({c.looked, c.unseen, c.measured, c.measuredUnseen}, c.surface, SearchOptions()),
        c.refuted);
}

SurfaceVerdict surfaceSays(bool known, bool refuted)
{
    SurfaceVerdict v;
    v.known = known;
    v.refuted = refuted;
    return v;
}

INSTANTIATE_TEST_SUITE_P(
    Placements, ConflictVerdicts,
    ::testing::Values(
        // A floor laid on the floor below brings a third of its features
        // where that floor looked.
        RefuteCase{"floorOnTheFloorBelow", 60, 20, surfaceSays(false, false), true},
        RefuteCase{"aFewMissed", 30, 3, surfaceSays(false, false), false},
        // Each scan of a side alone leaves unseen what the rates may
        // explain; twenty of them together do not.
        RefuteCase{"oneScanOfTheSide", 30, 8, surfaceSays(false, false), false},
        RefuteCase{"wholeSideSummed", 600, 160, surfaceSays(false, false), true},
        RefuteCase{"nothingLooked", 0, 0, surfaceSays(false, false), false},
        RefuteCase{"surfacesRefute", 30, 0, surfaceSays(true, true), true},
        // Two features where the other side's points show empty space, of
        // seven: a miss leaves points, so only false detections explain it.
        RefuteCase{"measuredEmpty", 7, 2, surfaceSays(false, false), true, 7, 2},
        RefuteCase{"measuredEmptyOnce", 7, 1, surfaceSays(false, false), false, 7, 1},
        RefuteCase{"surfacesAgree", 30, 3, surfaceSays(true, false), false},
        RefuteCase{"unknownSurfacesWeighNothing", 30, 3, surfaceSays(false, true), false}),
    [](const auto &info) { return std::string(info.param.name); });

// ------------------------------------------------------------ contradiction

struct ResolveCase
{
    const char *name;
    Explanation first, second;
    Resolution want;
};

class Contradiction : public ::testing::TestWithParam<ResolveCase>
{
};

TEST_P(Contradiction, IsResolvedOnlyByARefutation)
{
    const ResolveCase c = GetParam();
    EXPECT_EQ(resolve(c.first, c.second), c.want);
}

INSTANTIATE_TEST_SUITE_P(
    Explanations, Contradiction,
    ::testing::Values(ResolveCase{"bothStand", {true, false}, {true, false}, Resolution::Ambiguous},
                      ResolveCase{"secondRefuted", {true, false}, {true, true}, Resolution::First},
                      ResolveCase{"firstRefuted", {true, true}, {true, false}, Resolution::Second},
                      ResolveCase{"secondChance", {true, false}, {false, false}, Resolution::First},
                      ResolveCase{"bothRefuted", {true, true}, {true, true}, Resolution::Neither},
                      ResolveCase{
                          "neitherEvidence", {false, false}, {false, false}, Resolution::Neither}),
    [](const auto &info) { return std::string(info.param.name); });

// ------------------------------------------------------------ decision

struct DecisionCase
{
    const char *name;
    // Agreeing features of the placement and of its rival (0 for none),
    // with what each leaves unseen of thirty looked.
    int agreeing, unseen, rivalAgreeing, rivalUnseen;
    JoinVerdict want;
};

class JoinDecision : public ::testing::TestWithParam<DecisionCase>
{
};

// Ten targets a side at a millimetre, among a search of a thousand motions.
TEST_P(JoinDecision, PlacesOnlyOnUnrivalledEvidence)
{
    const DecisionCase c = GetParam();
    const double chance = chanceOfAgreement(10.0 / (40.0 * 40.0 * 4.0), 0.003);
    auto evidence = [&](int agreeing, int unseen) {
        PlacementEvidence e;
        e.agreement = {agreeing, 30, chance, 1000.0};
        e.conflict = {30, unseen};
        return e;
    };
    JoinEvidence join{evidence(c.agreeing, c.unseen), {}};
    if (c.rivalAgreeing > 0)
        join.rivals.push_back(evidence(c.rivalAgreeing, c.rivalUnseen));
    EXPECT_EQ(decideJoin(join, SearchOptions()), c.want) << verdictText(decideJoin(join, {}));
}

INSTANTIATE_TEST_SUITE_P(
    Joins, JoinDecision,
    ::testing::Values(DecisionCase{"fourTargets", 4, 0, 0, 0, JoinVerdict::Firm},
                      DecisionCase{"threeCorners", 3, 0, 0, 0, JoinVerdict::NoEvidence},
                      DecisionCase{"floorOnFloor", 12, 14, 0, 0, JoinVerdict::Refuted},
                      // The stair's join on five and the repeated plan's on twenty: the
                      // larger count does not win.
                      DecisionCase{"stairAgainstPlan", 5, 0, 20, 0, JoinVerdict::Ambiguous},
                      DecisionCase{"planRefutedByWhatItHides", 5, 0, 20, 12, JoinVerdict::Firm},
                      DecisionCase{"rivalByChance", 12, 0, 3, 0, JoinVerdict::Firm}),
    [](const auto &info) { return std::string(info.param.name); });
