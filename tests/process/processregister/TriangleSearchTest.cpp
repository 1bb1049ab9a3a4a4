#include <gtest/gtest.h>

#include "ConstellationFixture.h"
#include "ConstellationTask.h"
#include "PairValidation.h"
#include "SearchCluster.h"
#include "SearchGroup.h"
#include "SearchTriangle.h"
#include "TestSupport.h"

#include <QElapsedTimer>
#include <QSet>

#include <cmath>
#include <set>
#include <string>
#include <tuple>

using namespace constellationfixture;

namespace {

constexpr int kManual = SearchGroup::FeatureManual;

std::shared_ptr<ElementFeature> placed(const QString &name, const cv::Mat_<double> &global,
                                       int status = 1, int type = ElementType::SphereFeature)
{
    std::shared_ptr<ElementFeature> f;
    if (type == ElementType::TargetFeature)
        f = feature<ElementTargetFeature>(name, global, status);
    else
        f = feature<ElementSphereFeature>(name, global, status);
    f->setGlobalPosition(cv::Mat(global.clone()));
    return f;
}

// The partner holds the points as they are, the group the same points moved
// by motion; names are prefix + index.
struct GroupPair
{
    std::shared_ptr<SearchGroup> partner, group;
};

GroupPair pairOf(const std::vector<cv::Mat_<double>> &points, const cv::Mat_<double> &m,
                 const QString &partnerPrefix = "P", const QString &groupPrefix = "G",
                 int status = 1)
{
    GroupPair gp{std::make_shared<SearchGroup>(), std::make_shared<SearchGroup>()};
    QList<std::shared_ptr<ElementFeature>> p, g;
    for (int i = 0; i < int(points.size()); ++i) {
        p.append(placed(QString("%1%2").arg(partnerPrefix).arg(i, 2, 10, QChar('0')), points[i],
                        status));
        g.append(placed(QString("%1%2").arg(groupPrefix).arg(i, 2, 10, QChar('0')),
                        cv::Mat_<double>(m * points[i]), status));
    }
    gp.partner->setFeatures(p);
    gp.group->setFeatures(g);
    return gp;
}

std::shared_ptr<SearchTriangle> candidate(const GroupPair &gp, int a, int b, int c)
{
    auto featureAt = [](const std::shared_ptr<SearchGroup> &g, int i) {
        return g->getUniqueFeatures()[i];
    };
    auto make = [&](const std::shared_ptr<SearchGroup> &g) {
        auto t = std::make_shared<SearchTriangle>();
        t->featureA = featureAt(g, a);
        t->featureB = featureAt(g, b);
        t->featureC = featureAt(g, c);
        t->vertexA = cv::Mat_<double>(t->featureA->getGlobalPosition());
        t->vertexB = cv::Mat_<double>(t->featureB->getGlobalPosition());
        t->vertexC = cv::Mat_<double>(t->featureC->getGlobalPosition());
        t->indexA = a;
        t->indexB = b;
        t->indexC = c;
        t->updateEdgeLengths();
        return t;
    };
    auto t = make(gp.group);
    t->reference = make(gp.partner);
    return t;
}

const std::vector<cv::Mat_<double>> kSix = {point(0, 0, 0), point(5, 0, 0),  point(0, 7, 0),
                                            point(3, 3, 2), point(-4, 2, 1), point(6, 6, -1)};

} // namespace

// ------------------------------------------------------------- revalidation

TEST(Revalidation, EmptyListReturnsZero)
{
    auto gp = pairOf(kSix, motion(0, 0, 0, 0, 0, 0));
    QList<std::shared_ptr<SearchTriangle>> none;
    EXPECT_EQ(gp.group->reValidate(gp.partner, none, 10.0, 0.0), 0);
}

TEST(Revalidation, CostFallsWithTheFeatureOverlapAndSortsBestFirst)
{
    const std::vector<cv::Mat_<double>> three(kSix.begin(), kSix.begin() + 3);
    const cv::Mat_<double> m = motion(2, -1, 0.5, 0, 0, 0.7);
    auto small = pairOf(three, m);
    auto full = pairOf(kSix, m);
    // Three features alone: the corners agree under their own motion, so an
    // automatic search has nothing beyond them; named by hand they suffice.
    QList<std::shared_ptr<SearchTriangle>> bare{candidate(small, 0, 1, 2)};
    EXPECT_EQ(small.group->reValidate(small.partner, bare, 10.0, 0.0), 0);
    EXPECT_TRUE(bare.isEmpty());
    QList<std::shared_ptr<SearchTriangle>> list{candidate(small, 0, 1, 2)};
    EXPECT_EQ(small.group->reValidate(small.partner, list, 10.0, 0.0, 0), 3);
    ASSERT_EQ(list.size(), 1);
    EXPECT_NEAR(list[0]->cost, 1000.0 / 3.0, 1e-6);
    EXPECT_EQ(list[0]->support, 0);

    QList<std::shared_ptr<SearchTriangle>> mixed{candidate(full, 0, 1, 2),
                                                 candidate(full, 3, 4, 5)};
    mixed[1]->cost = 500.0; // validated before: only sorted
    EXPECT_EQ(full.group->reValidate(full.partner, mixed, 10.0, 0.0), 6);
    ASSERT_EQ(mixed.size(), 2);
    EXPECT_NEAR(mixed[0]->cost, 1000.0 / 6.0, 1e-6);
    EXPECT_EQ(mixed[0]->support, 3);
    EXPECT_EQ(mixed[1]->cost, 500.0);
}

TEST(Revalidation, LevelingRemovesTiltedMotionsOnlyWhenSet)
{
    auto gp = pairOf(kSix, motion(0, 0, 0, 0.2, 0, 0));
    QList<std::shared_ptr<SearchTriangle>> list{candidate(gp, 0, 1, 2)};
    EXPECT_EQ(gp.group->reValidate(gp.partner, list, 10.0, 0.1), 0);
    EXPECT_TRUE(list.isEmpty());
    list = {candidate(gp, 0, 1, 2)};
    EXPECT_EQ(gp.group->reValidate(gp.partner, list, 10.0, 0.0), 6);
    EXPECT_EQ(list.size(), 1);
}

// Corners given as three coordinates are points (w = 1), where the corner
// test once read a fourth past their end; a corner without three gives no
// motion and removes its triangle.
TEST(Revalidation, CornersOfThreeCoordinatesCountAndCornersWithoutThemAreRemoved)
{
    auto gp = pairOf(kSix, motion(2, -1, 0.5, 0, 0, 0.7));
    auto t = candidate(gp, 0, 1, 2);
    for (cv::Mat_<double> *v : {&t->vertexA, &t->vertexB, &t->vertexC, &t->reference->vertexA,
                                &t->reference->vertexB, &t->reference->vertexC})
        *v = cv::Mat_<double>(v->rowRange(0, 3).clone());
    QList<std::shared_ptr<SearchTriangle>> list{t};
    EXPECT_EQ(gp.group->reValidate(gp.partner, list, 10.0, 0.0), 6);
    EXPECT_EQ(list.size(), 1);

    for (const cv::Mat_<double> &corner :
         {cv::Mat_<double>(), cv::Mat_<double>(cv::Mat_<double>::zeros(2, 1))}) {
        auto without = candidate(gp, 0, 1, 2);
        without->reference->vertexB = corner;
        list = {without};
        EXPECT_EQ(gp.group->reValidate(gp.partner, list, 10.0, 0.0), 0);
        EXPECT_TRUE(list.isEmpty());
    }
}

TEST(Revalidation, DifferentManualNamesAtOneCornerRemoveTheTriangle)
{
    auto gp = pairOf(kSix, motion(0, 0, 0, 0, 0, 0), "P", "G", kManual);
    QList<std::shared_ptr<SearchTriangle>> list{candidate(gp, 0, 1, 2)};
    EXPECT_EQ(gp.group->reValidate(gp.partner, list, 10.0, 0.0), 0);
    EXPECT_TRUE(list.isEmpty());
}

TEST(Revalidation, PartnerWithTwoFeaturesFailsTheOverlap)
{
    auto gp = pairOf(kSix, motion(0, 0, 0, 0, 0, 0));
    auto list = QList<std::shared_ptr<SearchTriangle>>{candidate(gp, 0, 1, 2)};
    gp.partner->setFeatures(gp.partner->getFeatures().mid(0, 2));
    gp.group->setVerbose(true);
    LogCapture log;
    EXPECT_EQ(gp.group->reValidate(gp.partner, list, 10.0, 0.0), 0);
    EXPECT_TRUE(list.isEmpty());
    EXPECT_TRUE(log.contains(" Remove usecount"));
}

// A group point at equal distance from two partner points agrees with the
// later of them, however many partner points there are to look through.
struct NearestCase
{
    const char *name;
    int points;
};

class RevalidationNearest : public ::testing::TestWithParam<NearestCase>
{
};

TEST_P(RevalidationNearest, EqualDistancesGoToTheLaterPartnerPoint)
{
    const int n = GetParam().points;
    const auto field = sphereField(n, 41);
    auto gp = pairOf(field, motion(3, -1, 0.2, 0.01, 0, 0.9));
    // A second partner sphere where the first one is, named to come last.
    QList<std::shared_ptr<ElementFeature>> p = gp.partner->getFeatures();
    p.append(placed("P99", field[0]));
    gp.partner->setFeatures(p);
    QList<std::shared_ptr<SearchTriangle>> list{candidate(gp, 1, 2, 3)};
    EXPECT_EQ(gp.group->reValidate(gp.partner, list, 10.0, 0.0), n);
    ASSERT_EQ(list.size(), 1);
    EXPECT_EQ(list[0]->support, n - 3);
    QSet<int> partners;
    for (const auto &pair : list[0]->agreeing) {
        partners.insert(pair.second);
        if (pair.first == 0) {
            EXPECT_EQ(pair.second, n);
        }
    }
    EXPECT_EQ(partners.size(), n);
    EXPECT_FALSE(partners.contains(0));
}

INSTANTIATE_TEST_SUITE_P(PartnerSizes, RevalidationNearest,
                         ::testing::Values(NearestCase{"fewPoints", 12},
                                           NearestCase{"manyPoints", 60}),
                         [](const auto &info) { return std::string(info.param.name); });

// Another candidate is a rival of the chosen one when it pairs the points
// differently and explains at least half as many points beyond its corners.
// The chosen candidate here lost one of its own corners to another feature,
// so its agreeing pairs are two corners and three points beyond them.
struct RivalCase
{
    const char *name;
    int otherBeyond; // points beyond the other candidate's corners
    bool contradicting;
    bool rival;
};

class RivalHypotheses : public ::testing::TestWithParam<RivalCase>
{
};

TEST_P(RivalHypotheses, CountOnlyThePointsBeyondTheCorners)
{
    const RivalCase &c = GetParam();
    auto chosen = std::make_shared<SearchTriangle>();
    chosen->agreeing = {{0, 0}, {1, 1}, {5, 5}, {6, 6}, {7, 7}};
    chosen->support = 3;
    auto other = std::make_shared<SearchTriangle>();
    const int shift = c.contradicting ? 10 : 0;
    for (int k = 0; k < 3; ++k)
        other->agreeing.append({k, k + shift});
    for (int k = 0; k < c.otherBeyond; ++k)
        other->agreeing.append({5 + k, 5 + k + shift});
    other->support = c.otherBeyond;
    ASSERT_EQ(chosen->contradicts(*other), c.contradicting);
    EXPECT_EQ(SearchTriangle::hasRival({chosen, other}, 0), c.rival);
}

INSTANTIATE_TEST_SUITE_P(Candidates, RivalHypotheses,
                         ::testing::Values(RivalCase{"fewerThanHalfBeyond", 1, true, false},
                                           RivalCase{"halfBeyondOrMore", 2, true, true},
                                           RivalCase{"samePairing", 3, false, false}),
                         [](const auto &info) { return std::string(info.param.name); });

// A candidate's corners turned by a share of the leveling about a level
// axis, the triangle facing the way such a turn moves the upright part of
// its normal the most; or turned about the upright; or laid on its mirror
// image. Turns within the leveling stand, whatever their triangle faces.
struct CornerTurnCase
{
    const char *name;
    double levelingShare; // of the turn about the level axis
    double aboutUpright;  // radians
    bool mirrored;
    bool refused;
};

class CornerTurns : public ::testing::TestWithParam<CornerTurnCase>
{
};

TEST_P(CornerTurns, StandWithinTheLevelingAndTheMirrorImageNever)
{
    const CornerTurnCase &c = GetParam();
    const double leveling = 20.0 * M_PI / 180.0, tilt = c.levelingShare * leveling;
    const cv::Matx33d level(1, 0, 0, 0, std::cos(tilt), -std::sin(tilt), 0, std::sin(tilt),
                            std::cos(tilt));
    const cv::Matx33d upright(std::cos(c.aboutUpright), -std::sin(c.aboutUpright), 0,
                              std::sin(c.aboutUpright), std::cos(c.aboutUpright), 0, 0, 0, 1);
    const cv::Matx33d turn = upright * level;
    // The normal along turn' z - z, whose upright part the turn changes by
    // 2 sin(tilt / 2); a level triangle where the turn has no tilt.
    const cv::Vec3d z(0, 0, 1);
    cv::Vec3d n = turn.t() * z - z;
    n = cv::norm(n) > 1e-9 ? n / cv::norm(n) : z;
    const cv::Vec3d side = cv::normalize(n.cross(cv::Vec3d(0.3, 0.1, 0.9)));
    const cv::Vec3d across = n.cross(side);
    const cv::Vec3d at(4.0, -2.0, 1.5);
    const cv::Vec3d S[3] = {at, at + 5.0 * side, at + 4.0 * side + 3.0 * across};
    pairsearch::Corner partner[3], own[3];
    for (int k = 0; k < 3; ++k) {
        cv::Vec3d o = turn * S[k] + cv::Vec3d(1.0, 2.0, 0.5);
        if (c.mirrored)
            o[0] = -o[0];
        partner[k] = {S[k][0], S[k][1], S[k][2], 1.0};
        own[k] = {o[0], o[1], o[2], 1.0};
    }
    cv::Matx44d motion;
    const char *why =
        pairsearch::cornersRefuse(partner, own, pairsearch::AngleLimit(leveling), 1e-6, motion);
    EXPECT_EQ(why != nullptr, c.refused) << (why ? why : "stands");
}

INSTANTIATE_TEST_SUITE_P(
    Turns, CornerTurns,
    ::testing::Values(CornerTurnCase{"justWithinTheLeveling", 0.999, 0.0, false, false},
                      CornerTurnCase{"justBeyondIt", 1.001, 0.0, false, true},
                      CornerTurnCase{"withinItAndAboutTheUpright", 0.9, 2.5, false, false},
                      CornerTurnCase{"aboutTheUprightAlone", 0.0, 1.0, false, false},
                      CornerTurnCase{"onTheMirrorImage", 0.0, 0.0, true, true}),
    [](const auto &info) { return std::string(info.param.name); });

// ------------------------------------------------------------ manual search

TEST(ManualSearch, TwoSharedNamesAreNotEnough)
{
    const std::vector<cv::Mat_<double>> two(kSix.begin(), kSix.begin() + 2);
    auto gp = pairOf(two, motion(1, 0, 0, 0, 0, 0), "M", "M", kManual);
    LogCapture log;
    EXPECT_TRUE(gp.group->findManualDirect(gp.partner, 10, 0, 0, 5).isEmpty());
    EXPECT_TRUE(log.contains(" Not enougth manual overlapping: "));
}

TEST(ManualSearch, SharedNamesGiveEveryTriangleValidated)
{
    auto gp = pairOf(kSix, motion(1, 2, 0, 0, 0, 0.3), "M", "M", kManual);
    const auto result = gp.group->findManualDirect(gp.partner, 10, 0, 0, 5);
    ASSERT_EQ(result.size(), 20); // C(6, 3)
    for (const auto &t : result) {
        EXPECT_EQ(t->featureA->getName(), t->reference->featureA->getName());
        EXPECT_NEAR(t->cost, 1000.0 / 6.0, 1e-3);
    }
}

TEST(ManualSearch, CollinearNamesGiveNoTriangle)
{
    const std::vector<cv::Mat_<double>> line = {point(0, 0, 0), point(1, 0, 0), point(3, 0, 0)};
    auto gp = pairOf(line, motion(1, 0, 0, 0, 0, 0), "M", "M", kManual);
    LogCapture log;
    EXPECT_TRUE(gp.group->findManualDirect(gp.partner, 10, 0, 0, 5).isEmpty());
    EXPECT_TRUE(log.contains(" ERROR: No Triangle"));
    EXPECT_TRUE(log.contains("DistFac/Leveling/weakAngle/breakOverlap: "));
}

// ----------------------------------------------------------- best-fit search

TEST(BestFitBucket, TooFewFeaturesAreReported)
{
    const std::vector<cv::Mat_<double>> five(kSix.begin(), kSix.begin() + 5);
    auto gp = pairOf(five, motion(0, 0, 0, 0, 0, 0));
    gp.group->setFeatures(gp.group->getFeatures().mid(0, 2));
    LogCapture log;
    EXPECT_TRUE(gp.group->searchBestFitBucket(gp.partner, 10, 0, 0, 5).isEmpty());
    EXPECT_TRUE(log.contains(" Not enougth points ref/sp: "));
    bool found = false;
    for (const QString &line : log.lines())
        found = found || line.contains("2 / 5") || line.contains("2 \"/\" 5");
    EXPECT_TRUE(found);
}

TEST(BestFitBucket, KindsOutsideTheMappingAreNeverMatched)
{
    auto gp = pairOf(kSix, motion(1, 1, 0, 0, 0, 0.4));
    QList<std::shared_ptr<ElementFeature>> targets;
    for (const auto &f : gp.group->getFeatures())
        targets.append(placed(f->getName(), cv::Mat_<double>(f->getGlobalPosition()), 1,
                              ElementType::TargetFeature));
    gp.group->setFeatures(targets);
    gp.group->setFeatureMapping(104);
    EXPECT_TRUE(gp.group->searchBestFitBucket(gp.partner, 10, 0, 0, 5).isEmpty());
    gp.group->setFeatureMapping(255);
    EXPECT_FALSE(gp.group->searchBestFitBucket(gp.partner, 10, 0, 0, 5).isEmpty());
}

TEST(BestFitBucket, StopsOnceACandidateExplainsTheBreakOverlap)
{
    const auto field = sphereField(12, 7);
    auto gp = pairOf(field, motion(3, -2, 0.1, 0, 0, 1.1));
    gp.group->setThreads(3);
    const auto early = gp.group->searchBestFitBucket(gp.partner, 10, 0, 0, 5);
    const auto all = gp.group->searchBestFitBucket(gp.partner, 10, 0, 0, 1000);
    ASSERT_FALSE(early.isEmpty());
    EXPECT_LT(early.size(), all.size());
    EXPECT_NEAR(early.first()->cost, 1000.0 / 12.0, 1.0);
}

namespace {

using Match = std::tuple<int, int, int, int, int, int>;

// Every triangle pair the bucket search may form, found by trying all of them:
// each partner pair in index order against each group pair either way round.
std::set<Match> bruteForce(const GroupPair &gp, double factor, double weakAngle)
{
    const auto P = gp.partner->getUniqueFeatures(), G = gp.group->getUniqueFeatures();
    const auto pP = ConstellationTask::getMotions(P, true),
               pG = ConstellationTask::getMotions(G, true);
    double maxAcc = 0.0, minAcc = 1e300;
    for (const auto &f : P + G) {
        maxAcc = std::max(maxAcc, f->getExpAccuracy() * factor);
        minAcc = std::min(minAcc, f->getExpAccuracy() * factor);
    }
    const double w = (weakAngle != 0.0 ? minAcc : maxAcc) / 2.0;
    auto d = [](const cv::Mat_<double> &a, const cv::Mat_<double> &b) {
        return std::sqrt(std::pow(a(0) - b(0), 2) + std::pow(a(1) - b(1), 2) +
                         std::pow(a(2) - b(2), 2));
    };
    auto var = [&](const std::shared_ptr<ElementFeature> &f) {
        return std::pow(f->getExpAccuracy() * factor, 2);
    };
    std::set<Match> out;
    const int nP = P.size(), nG = G.size();
    for (int a = 0; a < nP; ++a)
        for (int b = a + 1; b < nP; ++b)
            for (int c = 0; c < nP; ++c)
                for (int s = 0; s < nG; ++s)
                    for (int u = 0; u < nG; ++u)
                        for (int v = 0; v < nG; ++v) {
                            if (c == a || c == b || u == s || v == s || v == u)
                                continue;
                            const double dP = d(pP[a], pP[b]), dG = d(pG[s], pG[u]);
                            const long kP = SearchGroup::distanceKey(dP, w);
                            const long kG = SearchGroup::distanceKey(dG, w);
                            if (std::abs(kP - kG) > 1)
                                continue;
                            const double e[6] = {dP, d(pP[c], pP[b]), d(pP[a], pP[c]),
                                                 dG, d(pG[v], pG[u]), d(pG[s], pG[v])};
                            if (*std::min_element(e, e + 6) < 2 * w)
                                continue;
                            if (weakAngle != 0.0 &&
                                (minTriangleAngle(pP[a], pP[b], pP[c]) < weakAngle ||
                                 minTriangleAngle(pG[s], pG[u], pG[v]) < weakAngle))
                                continue;
                            if (std::pow(e[3] - e[0], 2) >
                                    var(G[s]) + var(G[u]) + var(P[a]) + var(P[b]) ||
                                std::pow(e[4] - e[1], 2) >
                                    var(G[v]) + var(G[u]) + var(P[b]) + var(P[c]) ||
                                std::pow(e[5] - e[2], 2) >
                                    var(G[v]) + var(G[s]) + var(P[c]) + var(P[a]))
                                continue;
                            out.insert({a, b, c, s, u, v});
                        }
    return out;
}

struct BruteCase
{
    const char *name;
    unsigned seed;
    int points;
    double weakAngle;
    int threads;
    // Spheres on a lattice, shifted whole metres: triangles whose two
    // shortest sides are equal to the last bit in both frames.
    bool lattice = false;
};

// Spheres on whole metres whose triangles include two isosceles ones with a
// wide apex and narrow base angles, and four whose every angle is wider than
// 0.87 rad: a weak angle of 0.87 rad keeps the four and refuses the two.
std::vector<cv::Mat_<double>> latticeField()
{
    return {point(3, 6, 8), point(6, 5, 4), point(6, 6, 3), point(2, 0, 5), point(0, 1, 3),
            point(6, 8, 7), point(1, 6, 3), point(5, 3, 6), point(1, 0, 6)};
}

} // namespace

class BestFitAgainstBruteForce : public ::testing::TestWithParam<BruteCase>
{
};

TEST_P(BestFitAgainstBruteForce, FindsTheSameValidatedPairs)
{
    const auto &c = GetParam();
    const auto field = c.lattice ? latticeField() : sphereField(c.points, c.seed);
    // The group sees the field from elsewhere, with one sphere
    // more and one less than the partner.
    std::vector<cv::Mat_<double>> partnerPoints(field.begin(), field.end() - 1);
    const cv::Mat_<double> m =
        c.lattice ? motion(4, 1, 2, 0, 0, 0) : motion(4, 1, 0.2, 0.02, -0.01, 2.0);
    auto gp = pairOf(partnerPoints, m);
    QList<std::shared_ptr<ElementFeature>> g = gp.group->getFeatures().mid(1);
    g.append(placed("Extra", cv::Mat_<double>(m * field.back())));
    gp.group->setFeatures(g);
    gp.group->setThreads(c.threads);

    auto found = gp.group->searchBestFitBucket(gp.partner, 10, 0.35, c.weakAngle, 1000);
    QList<std::shared_ptr<SearchTriangle>> expected;
    for (const auto &mt : bruteForce(gp, 10, c.weakAngle)) {
        auto t = std::make_shared<SearchTriangle>();
        t->indexA = std::get<3>(mt);
        t->indexB = std::get<4>(mt);
        t->indexC = std::get<5>(mt);
        t->reference = std::make_shared<SearchTriangle>();
        t->reference->indexA = std::get<0>(mt);
        t->reference->indexB = std::get<1>(mt);
        t->reference->indexC = std::get<2>(mt);
        const auto P = gp.partner->getUniqueFeatures(), G = gp.group->getUniqueFeatures();
        auto fill = [](SearchTriangle &tri, const QList<std::shared_ptr<ElementFeature>> &F) {
            tri.featureA = F[tri.indexA];
            tri.featureB = F[tri.indexB];
            tri.featureC = F[tri.indexC];
            tri.vertexA = cv::Mat_<double>(tri.featureA->getGlobalPosition()).clone();
            tri.vertexB = cv::Mat_<double>(tri.featureB->getGlobalPosition()).clone();
            tri.vertexC = cv::Mat_<double>(tri.featureC->getGlobalPosition()).clone();
        };
        fill(*t, G);
        fill(*t->reference, P);
        expected.append(t);
    }
    gp.group->reValidate(gp.partner, expected, 10, 0.35);
    auto keys = [](const QList<std::shared_ptr<SearchTriangle>> &list) {
        std::set<Match> s;
        for (const auto &t : list)
            s.insert({t->reference->indexA, t->reference->indexB, t->reference->indexC, t->indexA,
                      t->indexB, t->indexC});
        return s;
    };
    EXPECT_FALSE(found.isEmpty());
    EXPECT_EQ(keys(found), keys(expected));
    for (int k = 1; k < found.size(); ++k)
        EXPECT_LE(found[k - 1]->cost, found[k]->cost);
}

INSTANTIATE_TEST_SUITE_P(Fields, BestFitAgainstBruteForce,
                         ::testing::Values(BruteCase{"sevenPointsOneThread", 3, 7, 0.0, 1},
                                           BruteCase{"ninePointsThreeThreads", 11, 9, 0.0, 3},
                                           BruteCase{"weakAngleFourThreads", 5, 9, 0.1745, 4},
                                           BruteCase{"isoscelesTies", 0, 9, 0.87, 2, true}),
                         [](const auto &info) { return std::string(info.param.name); });

TEST(BestFitBucket, RepeatedThreadedRunsFindTheSameCandidates)
{
    const auto field = sphereField(11, 23);
    auto gp = pairOf(field, motion(-2, 5, 0.3, 0.01, 0.0, -0.8));
    gp.group->setThreads(8);
    auto keys = [](const QList<std::shared_ptr<SearchTriangle>> &list) {
        std::set<Match> s;
        for (const auto &t : list)
            s.insert({t->reference->indexA, t->reference->indexB, t->reference->indexC, t->indexA,
                      t->indexB, t->indexC});
        return s;
    };
    const auto first = keys(gp.group->searchBestFitBucket(gp.partner, 10, 0.35, 0.1745, 100000));
    ASSERT_FALSE(first.empty());
    QElapsedTimer clock;
    clock.start();
    for (int run = 0; run < 20 && clock.elapsed() < 60000; ++run)
        EXPECT_EQ(keys(gp.group->searchBestFitBucket(gp.partner, 10, 0.35, 0.1745, 100000)), first)
            << run;
}

// The search stops at the first candidate that explains breakOverlap
// features; which candidates were found by then must not depend on how many
// threads looked for them.
class BestFitThreads : public ::testing::TestWithParam<int>
{
};

TEST_P(BestFitThreads, EarlyStopFindsWhatOneThreadFinds)
{
    const auto field = sphereField(40, 31);
    const cv::Mat_<double> m = motion(-6, 2, 0.4, 0.005, -0.01, 2.4);
    GroupPair gp{std::make_shared<SearchGroup>(), std::make_shared<SearchGroup>()};
    QList<std::shared_ptr<ElementFeature>> p, g;
    for (int i = 0; i < 30; ++i)
        p.append(placed(QString("P%1").arg(i, 2, 10, QChar('0')), field[size_t(i)]));
    for (int i = 10; i < 40; ++i)
        g.append(placed(QString("G%1").arg(i, 2, 10, QChar('0')),
                        cv::Mat_<double>(m * field[size_t(i)])));
    gp.partner->setFeatures(p);
    gp.group->setFeatures(g);
    auto run = [&](int threads) {
        std::vector<std::pair<Match, double>> found;
        bool ambiguous = true;
        for (const auto &t :
             gp.group->searchBestFitBucket(gp.partner, 10, 0.35, 0.1745, 5, &ambiguous, threads))
            found.push_back({{t->reference->indexA, t->reference->indexB, t->reference->indexC,
                              t->indexA, t->indexB, t->indexC},
                             t->cost});
        EXPECT_FALSE(ambiguous);
        return found;
    };
    const auto one = run(1);
    ASSERT_FALSE(one.empty());
    EXPECT_LT(one.size(),
              gp.group->searchBestFitBucket(gp.partner, 10, 0.35, 0.1745, 1000, nullptr, 1).size());
    for (int repeat = 0; repeat < 3; ++repeat)
        EXPECT_EQ(run(GetParam()), one) << repeat;
}

INSTANTIATE_TEST_SUITE_P(Teams, BestFitThreads, ::testing::Values(2, 3, 8),
                         [](const auto &info) { return "threads" + std::to_string(info.param); });

TEST(BestFitBucket, ZeroDistanceFactorPutsAllPairsInOneBucketAndMatchesNothing)
{
    auto gp = pairOf(kSix, motion(1, 1, 0, 0, 0, 0.4));
    gp.group->setThreads(3);
    EXPECT_TRUE(gp.group->searchBestFitBucket(gp.partner, 0.0, 0.0, 0.0, 5).isEmpty());
}

// ------------------------------------------------------ what a motion brings

namespace {

// The search for the second view's scan, a group of its own, against the
// first's.
QList<std::shared_ptr<SearchTriangle>>
searchSecondOnFirst(const std::vector<cv::Mat_<double>> &field, const std::vector<ScanView> &views,
                    bool &ambiguous)
{
    Project p = project(field, views, 0.0, 1);
    auto partner = std::make_shared<SearchGroup>(), group = std::make_shared<SearchGroup>();
    partner->addElement(p.scans[0]);
    group->addElement(p.scans[1]);
    return group->searchBestFitBucket(partner, 10, 0.35, 0.1745, 5, &ambiguous);
}

// The motion the search found lays the second scan where it stood.
void expectTrueMotion(const std::shared_ptr<SearchTriangle> &found,
                      const std::vector<ScanView> &views)
{
    const cv::Mat_<double> truth =
        cv::Mat_<double>(cv::invertMotion(views[0].pose)) * views[1].pose;
    const cv::Mat_<double> m = SearchCluster::computeTriangleMotion(found);
    ASSERT_EQ(m.rows, 4);
    EXPECT_LT(cv::norm(m.col(3) - truth.col(3)), 0.05);
}

} // namespace

// Two copies of one five-sphere part 20 m apart, each seen by a scan of its
// own with twelve loose spheres around it; with middle, both scans also see six
// spheres between them. Laid on one another the copies match sphere for
// sphere, but each brings its loose spheres where the other scan looked and
// saw none: that motion is refuted. It misses more than it pairs, so beside
// it the true join through the six spheres between has no rival and stands.
struct BringCase
{
    const char *name;
    bool middle;
    bool joined;
};

class MotionBringsFeatures : public ::testing::TestWithParam<BringCase>
{
};

TEST_P(MotionBringsFeatures, WhereNothingWasSeenIsRefuted)
{
    const BringCase &c = GetParam();
    std::mt19937 rng(4);
    const std::vector<cv::Mat_<double>> part = sphereBox(5, 4.0, 0.0, 4.0, 2.5, 1.0, rng);
    std::vector<cv::Mat_<double>> field;
    std::vector<int> seen[2];
    for (int copy = 0; copy < 2; ++copy) {
        for (const auto &p : part) {
            seen[copy].push_back(int(field.size()));
            field.push_back(point(p(0) + 20.0 * copy, p(1), p(2)));
        }
        for (const auto &p : sphereBox(12, 10.0, -7.0, 7.0, 2.5, 1.0, rng)) {
            seen[copy].push_back(int(field.size()));
            field.push_back(point(p(0) - 3.0 + 20.0 * copy, p(1), p(2)));
        }
    }
    if (c.middle)
        for (const auto &p : sphereBox(6, 4.0, -3.0, 6.0, 2.5, 1.0, rng)) {
            seen[0].push_back(int(field.size()));
            seen[1].push_back(int(field.size()));
            field.push_back(point(p(0) + 8.0, p(1), p(2)));
        }
    std::vector<ScanView> views(2);
    views[0].pose = motion(2.0, -2.0, 1.5, 0.0, 0.0, 0.4);
    views[1].pose = motion(22.0, -2.0, 1.5, 0.0, 0.0, 2.1);
    for (int k = 0; k < 2; ++k)
        views[size_t(k)].seen = seen[k];
    bool ambiguous = false;
    const auto found = searchSecondOnFirst(field, views, ambiguous);
    EXPECT_EQ(!found.isEmpty(), c.joined);
    EXPECT_FALSE(ambiguous);
    if (!found.isEmpty())
        expectTrueMotion(found.first(), views);
}

INSTANTIATE_TEST_SUITE_P(Copies, MotionBringsFeatures,
                         ::testing::Values(BringCase{"alone", false, false},
                                           BringCase{"besideATrueJoin", true, true}),
                         [](const auto &info) { return std::string(info.param.name); });

// A road with a sphere on a post every 12 m on both sides, two scans 8 m
// apart along it seeing 40 m. Every shift by a post spacing lays the posts on
// posts, so the pair alone cannot be told; trees stand here and there, and
// only the true motion lays them on each other: with them the search gives
// that motion, without them it reports the pair ambiguous.
struct RoadCase
{
    const char *name;
    int trees;
    bool joined;
};

class RoadOfPosts : public ::testing::TestWithParam<RoadCase>
{
};

TEST_P(RoadOfPosts, OnlyWhatThePatternDoesNotExplainDecides)
{
    const RoadCase &c = GetParam();
    std::mt19937 rng(12);
    std::uniform_real_distribution<double> along(-40.0, 50.0), across(7.0, 12.0), up(1.0, 4.0);
    std::vector<cv::Mat_<double>> field;
    for (int k = -4; k <= 5; ++k)
        for (double side : {-5.0, 5.0})
            field.push_back(point(12.0 * k, side, 1.2));
    for (int k = 0; k < c.trees; ++k)
        field.push_back(point(along(rng), (k % 2 != 0 ? -1.0 : 1.0) * across(rng), up(rng)));
    std::vector<ScanView> views(2);
    views[0].pose = motion(0.0, 0.0, 1.5, 0.0, 0.0, 0.3);
    views[1].pose = motion(8.0, 0.5, 1.5, 0.0, 0.0, -1.1);
    for (auto &v : views)
        for (int i = 0; i < int(field.size()); ++i)
            if (cv::norm(cv::Mat(field[size_t(i)] - v.pose.col(3))) < 40.0)
                v.seen.push_back(i);
    bool ambiguous = false;
    const auto found = searchSecondOnFirst(field, views, ambiguous);
    EXPECT_EQ(!found.isEmpty(), c.joined);
    EXPECT_EQ(ambiguous, !c.joined);
    if (!found.isEmpty())
        expectTrueMotion(found.first(), views);
}

INSTANTIATE_TEST_SUITE_P(Roads, RoadOfPosts,
                         ::testing::Values(RoadCase{"postsAndTrees", 14, true},
                                           RoadCase{"postsAlone", 0, false}),
                         [](const auto &info) { return std::string(info.param.name); });

// Two copies of one five-sphere room 20 m apart, a scan at the same place in
// each, and through a door each scan sees loose spheres of its own beyond
// the room. Laid on one another the rooms match sphere for sphere and the
// scans stand on one spot; fewer loose spheres than room spheres are out of
// place, but from one spot what one scan saw where the other looked, the
// other would have seen too. Without loose spheres nothing tells the copies
// apart, and the join stands.
struct OneSpotCase
{
    const char *name;
    int loose;
    bool joined;
};

class StackedCopies : public ::testing::TestWithParam<OneSpotCase>
{
};

TEST_P(StackedCopies, WhatOneSpotSawAndTheOtherDidNotRefutes)
{
    const OneSpotCase &c = GetParam();
    std::mt19937 rng(6);
    const std::vector<cv::Mat_<double>> room = sphereBox(5, 4.0, 0.0, 4.0, 2.5, 1.0, rng);
    std::vector<cv::Mat_<double>> field;
    std::vector<ScanView> views(2);
    for (int copy = 0; copy < 2; ++copy) {
        for (const auto &p : room) {
            views[size_t(copy)].seen.push_back(int(field.size()));
            field.push_back(point(p(0) + 20.0 * copy, p(1), p(2)));
        }
        for (const auto &p : sphereBox(c.loose, 2.0, -7.0, -4.0, 2.5, 1.0, rng)) {
            views[size_t(copy)].seen.push_back(int(field.size()));
            field.push_back(point(p(0) + 1.0 + 20.0 * copy, p(1), p(2)));
        }
        views[size_t(copy)].pose = motion(2.0 + 20.0 * copy, 2.0, 1.5, 0.0, 0.0, 0.4 + 1.7 * copy);
    }
    bool ambiguous = false;
    const auto found = searchSecondOnFirst(field, views, ambiguous);
    EXPECT_EQ(!found.isEmpty(), c.joined);
    EXPECT_FALSE(ambiguous);
}

INSTANTIATE_TEST_SUITE_P(Rooms, StackedCopies,
                         ::testing::Values(OneSpotCase{"alone", 0, true},
                                           OneSpotCase{"threeLooseEach", 3, false},
                                           OneSpotCase{"fourLooseEach", 4, false}),
                         [](const auto &info) { return std::string(info.param.name); });
