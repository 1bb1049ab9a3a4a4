#include <gtest/gtest.h>

#include "Patchlet.h"
#include "PatchletMatcher.h"
#include "TestSupport.h"
#include "matrix/matrixMotions.h"

#include <opencv2/core.hpp>

#include <random>
#include <string>

namespace {

using Patchlets = QList<std::shared_ptr<Patchlet>>;

std::shared_ptr<Patchlet> patch(cv::Vec3d first, cv::Vec3d normal, double area = 1.0)
{
    auto p = std::make_shared<Patchlet>();
    p->points.append(first);
    p->normals.append(normal);
    p->area = area;
    return p;
}

// Patches of 0.6 m on one face of a box, one per 3 square metres at
// positions drawn from layoutSeed (the same physical patches for every scan),
// each a few points with the face's normal, seen in scan coordinates.
void addFace(Patchlets &out, cv::Vec3d origin, cv::Vec3d u, cv::Vec3d v, double lu, double lv,
             const cv::Matx44d &toScan, std::mt19937 &layout, std::mt19937 &noiseRng)
{
    std::normal_distribution<double> noise(0.0, 0.001);
    std::uniform_real_distribution<double> at(0.0, 1.0);
    cv::Vec3d n = u.cross(v);
    n /= cv::norm(n);
    const cv::Matx33d R(toScan(0, 0), toScan(0, 1), toScan(0, 2), toScan(1, 0), toScan(1, 1),
                        toScan(1, 2), toScan(2, 0), toScan(2, 1), toScan(2, 2));
    const double size = 0.6;
    const int count = std::max(2, int(lu * lv / 3.0));
    for (int k = 0; k < count; ++k) {
        const double a = at(layout) * (lu - size), b = at(layout) * (lv - size);
        auto p = std::make_shared<Patchlet>();
        for (int i = 0; i < 4; ++i) {
            for (int j = 0; j < 4; ++j) {
                const cv::Vec3d w = origin + u * (a + size * i / 3.0) + v * (b + size * j / 3.0);
                const cv::Vec4d s = toScan * cv::Vec4d(w[0], w[1], w[2], 1.0);
                p->points.append(cv::Vec3d(s[0] + noise(noiseRng), s[1] + noise(noiseRng),
                                           s[2] + noise(noiseRng)));
                p->normals.append(R * n);
            }
        }
        p->area = size * size;
        out.append(p);
    }
}

// A room with a pillar and a cupboard, so that no symmetry of the box fits
// as well as the true motion; seen from a scanner whose pose maps scan into
// room coordinates.
Patchlets room(const cv::Mat &pose, unsigned noiseSeed)
{
    cv::Matx44d toScan;
    cv::Mat(cv::invertMotion(pose)).copyTo(toScan);
    std::mt19937 layout(42), rng(noiseSeed);
    Patchlets out;
    const double x0 = -5, y0 = -3, z0 = -1.5, X = 12, Y = 8, Z = 3.5;
    const cv::Vec3d ex(1, 0, 0), ey(0, 1, 0), ez(0, 0, 1);
    addFace(out, {x0, y0, z0}, ey, ex, Y, X, toScan, layout, rng);     // floor, up
    addFace(out, {x0, y0, z0 + Z}, ex, ey, X, Y, toScan, layout, rng); // ceiling, down
    addFace(out, {x0, y0, z0}, ex, ez, X, Z, toScan, layout, rng);     // wall y0
    addFace(out, {x0, y0 + Y, z0}, ez, ex, Z, X, toScan, layout, rng); // wall y1
    addFace(out, {x0, y0, z0}, ez, ey, Z, Y, toScan, layout, rng);     // wall x0
    addFace(out, {x0 + X, y0, z0}, ey, ez, Y, Z, toScan, layout, rng); // wall x1
    addFace(out, {3, 1, z0}, ez, ey, Z, 1.5, toScan, layout, rng);     // pillar faces
    addFace(out, {3, 1, z0}, ex, ez, 1.5, Z, toScan, layout, rng);
    addFace(out, {-4, 3.5, z0 + 1}, ex, ey, 3.0, 1.0, toScan, layout, rng); // cupboard top
    addFace(out, {-4, 3.5, z0}, ex, ez, 3.0, 1.0, toScan, layout, rng);     // cupboard front
    return out;
}

TEST(PatchletPairMatcher, FindsTheMotionBetweenTwoRoomScans)
{
    const cv::Mat A = cv::Mat::eye(4, 4, CV_64F);
    const cv::Mat B = cv::params2Motion((cv::Mat_<double>(6, 1) << 2.0, -1.0, 0.2, 0, 0, 0.6));
    PatchletPairMatcher matcher;
    matcher.setTimeLimit(10.0);
    matcher.setPatchlets(room(A, 1), room(B, 2));
    ASSERT_TRUE(matcher.compute());
    const auto results = matcher.getResults();
    ASSERT_FALSE(results.isEmpty());
    EXPECT_LE(results.size(), 10);
    // The motion maps target (B) coordinates into source (A) coordinates.
    const cv::Mat best = results.last()->motion;
    const cv::Mat expected = cv::invertMotion(A) * B;
    EXPECT_LT(cv::norm(best.col(3) - expected.col(3)), 0.3);
    EXPECT_LT(cv::norm(best(cv::Rect(0, 0, 3, 3)) - expected(cv::Rect(0, 0, 3, 3))), 0.05);
    EXPECT_GT(results.lastKey(), 0.8);
}

TEST(PatchletPairMatcher, RefusesTooFewPatchletsAndSkipsSearchInModeOne)
{
    PatchletPairMatcher few;
    few.setPatchlets({patch({0, 0, 0}, {0, 0, 1})}, room(cv::Mat::eye(4, 4, CV_64F), 1));
    EXPECT_FALSE(few.compute());

    PatchletPairMatcher skip;
    skip.setMatchMode(1);
    skip.setPatchlets(room(cv::Mat::eye(4, 4, CV_64F), 1), room(cv::Mat::eye(4, 4, CV_64F), 2));
    LogCapture log;
    EXPECT_TRUE(skip.compute());
    EXPECT_TRUE(skip.getResults().isEmpty());
    EXPECT_TRUE(log.contains("Final Results PairMatcher"));
    EXPECT_FALSE(log.contains("SimpleMatcher"));
}

// The pair (A, B) as the matcher describes it, drawing until both orders came.
struct Described
{
    std::shared_ptr<PatchletSet> ab, ba;
};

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
    EXPECT_NE(d.ab->key, d.ba->key);
    EXPECT_NEAR(d.ab->distance, 3.0, 1e-12);
    EXPECT_NEAR(d.ab->angleA, CV_PI / 2, 1e-12);
    EXPECT_NEAR(d.ab->angleB, CV_PI, 1e-12);
    // The frame is a rigid motion.
    const cv::Mat R = d.ab->frame(cv::Rect(0, 0, 3, 3));
    EXPECT_LT(cv::norm(R * R.t() - cv::Mat::eye(3, 3, CV_64F)), 1e-12);
}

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
    for (int i = 0; i < 20; ++i) {
        EXPECT_FALSE(m.select(list, nullptr));
    }
}

INSTANTIATE_TEST_SUITE_P(
    Pairs, PatchletPairSelectSkips,
    ::testing::Values(DegenerateSelect{"coplanarParallel", {2, 0, 0}, {0, 0, 1}, {0, 0, 1}},
                      // Normals along the joining line, facing each other:
                      // their sum is zero and spans no frame.
                      DegenerateSelect{"opposedAlongLine", {2, 0, 0}, {1, 0, 0}, {-1, 0, 0}},
                      DegenerateSelect{"bothAlongLine", {2, 0, 0}, {1, 0, 0}, {1, 0, 0}},
                      DegenerateSelect{"samePoint", {0, 0, 0}, {1, 0, 0}, {0, 1, 0}}),
    [](const auto &info) { return std::string(info.param.name); });

TEST(PatchletPairSelect, NormalAlongTheLineGivesAFiniteAngle)
{
    // The cosine may round beyond 1; the angle must still be 0, not NaN.
    const auto a = patch({0, 0, 0}, {1, 1e-17, 0});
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
    v.motion = cv::params2Motion((cv::Mat_<double>(6, 1) << c.tx, 0, c.tz, c.tilt, 0, 0.3));
    EXPECT_EQ(v.preCheck(), c.passes);
}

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
    auto report = [&m](double score) {
        auto v = std::make_shared<PairCollisionValidator>();
        v->motion = cv::Mat::eye(4, 4, CV_64F);
        v->score = score;
        m.onValidatorFinished(v);
        return v;
    };
    for (int i = 1; i <= 11; ++i) {
        report(i / 100.0);
    }
    const auto latest = report(0.05);
    const auto results = m.getResults();
    ASSERT_EQ(results.size(), 10);
    EXPECT_EQ(results.firstKey(), 0.02);
    EXPECT_EQ(results.value(0.05), latest);
    EXPECT_FALSE(m.isTryStop());
    report(1.0);
    EXPECT_TRUE(m.isTryStop());
}

} // namespace
