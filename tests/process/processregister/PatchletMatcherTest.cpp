/*
 * Checks the search for the rigid motion between two sets of plane patches, from the description
 * of one patch pair up to the ranked results. Whole runs set limits or a mode, then call
 * setPatchlets(), compute() and getResults(), whose map is sorted by score with the best motion
 * last. The stages are also driven singly: select() describes an ordered pair by key, angles and
 * frame, PairCollisionValidator rejects or scores one motion, and onValidatorFinished() files a
 * scored motion among the results. Motions take B's coordinates into A's.
 */
#include <gtest/gtest.h>

#include "Patchlet.h"
#include "PatchletMatcher.h"
#include "RoomPatchlets.h"
#include "TestSupport.h"
#include "matrix/matrixMotions.h"

#include <opencv2/core.hpp>

#include <cmath>
#include <limits>
#include <random>
#include <string>

namespace {

using roompatchlets::Patchlets;

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

// The normal is stored as given, neither scaled nor checked, so that the cases below can pass NaN,
// infinite or slightly non-unit vectors straight to the matcher.
std::shared_ptr<Patchlet> patch(cv::Vec3d first, cv::Vec3d normal, double area = 1.0)
{
    auto p = std::make_shared<Patchlet>();
    p->points.append(first);
    p->normals.append(normal);
    p->area = area;
    return p;
}

TEST(PatchletPairMatcher, FindsTheMotionBetweenTwoRoomScans)
{
    const cv::Mat A = cv::Mat::eye(4, 4, CV_64F);
    // Parameters are the translation x, y, z followed by three angles in radians; the last one
    // turns about the vertical, here by 0.6, about 34 degrees.
    const cv::Mat B = cv::params2Motion((cv::Mat_<double>(6, 1) << 2.0, -1.0, 0.2, 0, 0, 0.6));
    PatchletPairMatcher matcher;
    // Ended by the number of pairs, not by the clock.
    matcher.setTimeLimit(600.0);
    matcher.setMaxSets(3000);
    matcher.setPatchlets(roompatchlets::room(A, 1), roompatchlets::room(B, 2));
    ASSERT_TRUE(matcher.compute());
    const auto results = matcher.getResults();
    ASSERT_FALSE(results.isEmpty());
    EXPECT_LE(results.size(), 10);
    // The motion maps target (B) coordinates into source (A) coordinates.
    const cv::Mat best = results.last()->motion;
    // B takes its scanner's coordinates into the room and the inverse of A takes the room into
    // scanner A. With A at the identity the expected motion is B itself.
    const cv::Mat expected = cv::invertMotion(A) * B;
    EXPECT_LT(cv::norm(best.col(3) - expected.col(3)), 0.3);
    // For two rotations that differ by an angle t this norm is 2 * sqrt(2) * sin(t / 2), so 0.05
    // allows about 2 degrees.
    EXPECT_LT(cv::norm(best(cv::Rect(0, 0, 3, 3)) - expected(cv::Rect(0, 0, 3, 3))), 0.05);
    EXPECT_GT(results.lastKey(), 0.8);
}

// Scanner B of a plain room and the hypotheses that turn it about the
// vertical: floor and ceiling fit each of them, the walls only the truth.
const cv::Vec6d kPlainRoomB(3.0, 1.5, 0.0, 0.0, 0.0, 0.6);

struct WrongPlacement
{
    const char *name;
    double dx, dy, turnDegrees;
};

// One matcher serves all cases: its point matrices depend on the two rooms alone, and each case
// only brings another motion to hold against them.
class PlainRoomScore : public ::testing::TestWithParam<WrongPlacement>
{
protected:
    static void SetUpTestSuite()
    {
        const cv::Mat A = cv::Mat::eye(4, 4, CV_64F);
        matcher = new PatchletPairMatcher;
        // Only the point matrices: no search.
        matcher->setMatchMode(1);
        matcher->setPatchlets(roompatchlets::room(A, 1, roompatchlets::plainRoom()),
                              roompatchlets::room(cv::params2Motion(cv::Mat(kPlainRoomB)), 2,
                                                  roompatchlets::plainRoom()));
        ASSERT_TRUE(matcher->compute());
    }
    static void TearDownTestSuite()
    {
        delete matcher;
        matcher = nullptr;
    }
    // Scores a single placement of B without a search. Scanner A stands at the identity, so the
    // placement's parameters give the B to A motion directly. The validator works on the shared
    // matcher, which therefore has to be computed beforehand and outlive it.
    static double score(cv::Vec6d placement)
    {
        PairCollisionValidator v;
        v.matcher = matcher;
        v.motion = cv::params2Motion(cv::Mat(placement));
        v.score = 0;
        v.computeOverlap();
        return v.score;
    }
    static PatchletPairMatcher *matcher;
};

PatchletPairMatcher *PlainRoomScore::matcher = nullptr;

TEST_P(PlainRoomScore, TheTrueMotionScoresClearlyAboveATurnAboutTheVertical)
{
    const WrongPlacement &c = GetParam();
    // The case's offsets are added to the true placement: eight metres off with a quarter turn
    // puts B at (-5, 1.5), turned by 0.6 + pi / 2, about 2.17.
    cv::Vec6d wrong = kPlainRoomB;
    wrong[0] += c.dx;
    wrong[1] += c.dy;
    wrong[5] += c.turnDegrees * CV_PI / 180;
    const double truth = score(kPlainRoomB);
    const double other = score(wrong);
    EXPECT_GT(truth, 0.9);
    // A score of 1.0 makes the matcher want to stop, as the last test here shows, so a wrong
    // placement must stay below it whatever the truth scores.
    EXPECT_LT(other, 1.0);
    EXPECT_LT(other, truth - 0.15) << "truth " << truth;
}

// The half turn in place is wrong although the box is symmetric: B keeps standing at (3, 1.5),
// while the placement that fits equally well stands at (-3, -1.5).
INSTANTIATE_TEST_SUITE_P(Hypotheses, PlainRoomScore,
                         ::testing::Values(WrongPlacement{"quarterTurnEightMetresOff", -8, 0, 90},
                                           WrongPlacement{"quarterTurnInPlace", 0, 0, 90},
                                           WrongPlacement{"halfTurnInPlace", 0, 0, 180},
                                           WrongPlacement{"eighthTurn", 0, 0, 45},
                                           WrongPlacement{"tenDegrees", 0, 0, 10},
                                           WrongPlacement{"fourMetresAlongTheHall", -4, 0, 0}),
                         [](const auto &info) { return std::string(info.param.name); });

TEST(PatchletPairMatcher, StopsOnlyWhereThePlainRoomFits)
{
    PatchletPairMatcher matcher;
    // Ended by the number of pairs, not by the clock.
    matcher.setTimeLimit(600.0);
    matcher.setMaxSets(3000);
    matcher.setPatchlets(
        roompatchlets::room(cv::Mat::eye(4, 4, CV_64F), 1, roompatchlets::plainRoom()),
        roompatchlets::room(cv::params2Motion(cv::Mat(kPlainRoomB)), 2,
                            roompatchlets::plainRoom()));
    ASSERT_TRUE(matcher.compute());
    const auto results = matcher.getResults();
    ASSERT_FALSE(results.isEmpty());
    // A box fits itself turned by half a turn about its centre (the room's
    // origin): that placement of B is as right as the true one.
    cv::Vec6d twin = kPlainRoomB;
    // The half turn takes the position (3, 1.5) to (-3, -1.5) and the angle 0.6 to about 3.74.
    twin[0] = -twin[0];
    twin[1] = -twin[1];
    twin[5] += CV_PI;
    const cv::Mat best = cv::motion2Params(results.last()->motion);
    auto near = [&best](const cv::Vec6d &p) {
        const double d = std::hypot(best.at<double>(0) - p[0], best.at<double>(1) - p[1]);
        // Angles a full turn apart mean the same placement: 3.74 may come back as -2.54, and the
        // remainder folds that difference of 2 pi to about 0.
        const double turn = std::abs(std::remainder(best.at<double>(5) - p[5], 2 * CV_PI));
        return d < 0.5 && turn < 3 * CV_PI / 180;
    };
    EXPECT_TRUE(near(kPlainRoomB) || near(twin))
        << "score " << results.lastKey() << " at " << best.t();
}

// A single patchlet cannot form a pair, so compute() fails. Mode one, in contrast, succeeds with
// an empty result, and the log tells that the closing stage ran without a search.
TEST(PatchletPairMatcher, RefusesTooFewPatchletsAndSkipsSearchInModeOne)
{
    PatchletPairMatcher few;
    few.setPatchlets({patch({0, 0, 0}, {0, 0, 1})},
                     roompatchlets::room(cv::Mat::eye(4, 4, CV_64F), 1));
    EXPECT_FALSE(few.compute());

    PatchletPairMatcher skip;
    skip.setMatchMode(1);
    skip.setPatchlets(roompatchlets::room(cv::Mat::eye(4, 4, CV_64F), 1),
                      roompatchlets::room(cv::Mat::eye(4, 4, CV_64F), 2));
    LogCapture log;
    EXPECT_TRUE(skip.compute());
    EXPECT_TRUE(skip.getResults().isEmpty());
    EXPECT_TRUE(log.contains("Final Results PairMatcher"));
    EXPECT_FALSE(log.contains("SimpleMatcher"));
}

TEST(PatchletPairMatcher, FlatSceneEndsByTimeWithoutFillingTheLog)
{
    // Patches of one floor only: every pair lies on one plane and is skipped.
    Patchlets floor;
    // All points have z = 0 and all normals point up, so each joining line is perpendicular to
    // both normals.
    for (int i = 0; i < 6; ++i) {
        floor.append(patch({double(i), 0.5 * i, 0}, {0, 0, 1}));
    }
    PatchletPairMatcher m;
    // No pair yields a set here, so the run has to end by the clock, and that still counts as
    // success.
    m.setTimeLimit(0.3);
    m.setPatchlets(floor, floor);
    LogCapture log;
    EXPECT_TRUE(m.compute());
    EXPECT_TRUE(m.getResults().isEmpty());
    // One line in all, however many draws were skipped during the 0.3 seconds.
    EXPECT_EQ(log.lines().filter("PatchletSets: ").size(), 1);
}

// The pair (A, B) as the matcher describes it, drawing until both orders came.
struct Described
{
    std::shared_ptr<PatchletSet> ab, ba;
};

// Which patch comes first is up to the draw, so select() is repeated, at most 200 times, and each
// set is filed by its first patch. A null set ends the loop early; callers must therefore check ab
// and ba before using them.
Described describe(std::shared_ptr<Patchlet> a, std::shared_ptr<Patchlet> b)
{
    PatchletPairMatcher m;
    Patchlets list{a, b};
    Described d;
    for (int i = 0; i < 200 && !(d.ab && d.ba); ++i) {
        auto set = m.select(list, nullptr);
        if (!set) {
            break;
        }
        (set->patchlets[0] == a ? d.ab : d.ba) = set;
    }
    return d;
}

TEST(PatchletPairSelect, ReversedPairHasItsOwnKeyAndFrame)
{
    const auto a = patch({0, 0, 0}, {0, 0, 1});
    const auto b = patch({3, 0, 0}, {-1, 0, 0});
    const Described d = describe(a, b);
    ASSERT_TRUE(d.ab && d.ba);
    // From b the line to a runs along -x, so the angles become 0 and 90 degrees instead of 90 and
    // 180.
    EXPECT_NE(d.ab->key, d.ba->key);
    EXPECT_NEAR(d.ab->distance, 3.0, 1e-12);
    // The line from a to b is +x: a's normal z stands at 90 degrees to it, b's normal -x at 180.
    EXPECT_NEAR(d.ab->angleA, CV_PI / 2, 1e-12);
    EXPECT_NEAR(d.ab->angleB, CV_PI, 1e-12);
    // The frame is a rigid motion.
    const cv::Mat R = d.ab->frame(cv::Rect(0, 0, 3, 3));
    EXPECT_LT(cv::norm(R * R.t() - cv::Mat::eye(3, 3, CV_64F)), 1e-12);
}

// The first patch sits at the origin, so pB is also the joining line.
struct DegenerateSelect
{
    const char *name;
    cv::Vec3d pB, nA, nB;
};

class PatchletPairSelectSkips : public ::testing::TestWithParam<DegenerateSelect>
{
};

TEST_P(PatchletPairSelectSkips, NoSetForAPairWithoutFrame)
{
    const DegenerateSelect &c = GetParam();
    PatchletPairMatcher m;
    Patchlets list{patch({0, 0, 0}, c.nA), patch(c.pB, c.nB)};
    // Several draws, so that the pair is likely to be met in both orders.
    for (int i = 0; i < 20; ++i) {
        EXPECT_FALSE(m.select(list, nullptr));
    }
}

// With both normals along the line only one direction is left, and with equal points the line has
// none. NaN needs care of its own: ordered comparisons with it are false, so a test for "too
// small" alone would let it through.
INSTANTIATE_TEST_SUITE_P(
    Pairs, PatchletPairSelectSkips,
    ::testing::Values(DegenerateSelect{"coplanarParallel", {2, 0, 0}, {0, 0, 1}, {0, 0, 1}},
                      // Normals along the joining line, facing each other:
                      // their sum is zero and spans no frame.
                      DegenerateSelect{"opposedAlongLine", {2, 0, 0}, {1, 0, 0}, {-1, 0, 0}},
                      DegenerateSelect{"bothAlongLine", {2, 0, 0}, {1, 0, 0}, {1, 0, 0}},
                      DegenerateSelect{"samePoint", {0, 0, 0}, {1, 0, 0}, {0, 1, 0}},
                      DegenerateSelect{"nanNormal", {2, 0, 0}, {kNaN, 0, 1}, {0, 0, 1}},
                      DegenerateSelect{"infinitePoint", {kInf, 0, 0}, {0, 1, 0}, {0, 0, 1}}),
    [](const auto &info) { return std::string(info.param.name); });

TEST(PatchletPairSelect, NormalAlongTheLineGivesAFiniteAngle)
{
    // The cosine may round beyond 1; the angle must still be 0, not NaN.
    const auto a = patch({0, 0, 0}, {1, 1e-17, 0});
    // The offset is a's normal times 1e-3, so the two directions agree up to rounding. b's normal
    // stands across the line and keeps the pair from being skipped.
    const auto b = patch({1e-3, 1e-20, 0}, {0, 0, 1});
    const Described d = describe(a, b);
    ASSERT_TRUE(d.ab);
    EXPECT_TRUE(std::isfinite(d.ab->angleA));
    EXPECT_TRUE(std::isfinite(d.ab->torsion));
}

TEST(PatchletPairSelect, FarPairsShareTheLastDistanceBin)
{
    const auto a = patch({0, 0, 0}, {0, 0, 1});
    const Described d600 = describe(a, patch({600, 0, 0}, {-1, 0, 0}));
    const Described d900 = describe(a, patch({900, 0, 0}, {-1, 0, 0}));
    ASSERT_TRUE(d600.ab && d900.ab);
    EXPECT_EQ(d600.ab->key, d900.ab->key);
    // The key holds the distance bin from bit 48 upwards. Both pairs have the same directions, so
    // only that bin could tell them apart, and 600 and 900 both end in bin 1024.
    EXPECT_EQ(d600.ab->key >> 48, 1024);
}

struct CheckCase
{
    const char *name;
    double tx, tz, tilt;
    bool passes;
};

class CollisionPreCheck : public ::testing::TestWithParam<CheckCase>
{
};

TEST_P(CollisionPreCheck, LimitsTheHypothesis)
{
    const CheckCase &c = GetParam();
    PairCollisionValidator v;
    v.maxTilt = 0.1;
    // Each case also turns by 0.3 about the vertical, which is more than maxTilt: such a turn must
    // not count as tilt.
    v.motion = cv::params2Motion((cv::Mat_<double>(6, 1) << c.tx, 0, c.tz, c.tilt, 0, 0.3));
    EXPECT_EQ(v.preCheck(), c.passes);
}

// The height limit is one-sided: 1.5 up is refused while 5 down passes.
INSTANTIATE_TEST_SUITE_P(Motions, CollisionPreCheck,
                         ::testing::Values(CheckCase{"plain", 3, 0.5, 0.0, true},
                                           CheckCase{"tooHigh", 3, 1.5, 0.0, false},
                                           CheckCase{"farBelow", 3, -5, 0.0, true},
                                           CheckCase{"tooFar", 60, 0, 0.0, false},
                                           CheckCase{"tilted", 3, 0, 0.2, false}),
                         [](const auto &info) { return std::string(info.param.name); });

TEST(PatchletMatcherResults, KeepsTheTenBestAndTheLatestOfEqualScores)
{
    PatchletPairMatcher m;
    // Hands in a finished validator directly, so the result list is tested without any search.
    auto report = [&m](double score) {
        auto v = std::make_shared<PairCollisionValidator>();
        v->motion = cv::Mat::eye(4, 4, CV_64F);
        v->score = score;
        m.onValidatorFinished(v);
        return v;
    };
    for (int i = 1; i <= 11; ++i) {
        // Dividing by 100.0 rounds to the same double as the literal, so 5 / 100.0 and the later
        // 0.05 are one key.
        report(i / 100.0);
    }
    const auto latest = report(0.05);
    const auto results = m.getResults();
    ASSERT_EQ(results.size(), 10);
    // Eleven scores from 0.01 to 0.11 push out the lowest, 0.01. The second 0.05 then replaces the
    // first and leaves the count at ten.
    EXPECT_EQ(results.firstKey(), 0.02);
    EXPECT_EQ(results.value(0.05), latest);
    EXPECT_FALSE(m.isTryStop());
    report(1.0);
    EXPECT_TRUE(m.isTryStop());
}

} // namespace
