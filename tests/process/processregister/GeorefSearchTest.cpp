/*
 * Places synthetic point sets onto each other with known answers and checks that the triangle
 * search finds the motion again. The georeferencing tests build a transform element, run it
 * through the shared ConstellationTask instance, wait for its thread, and then read the error
 * code, the shortened feature and geodetic lists, the status bits and the motion. The later tests
 * call the bucket, key, candidate and validation functions directly, without the thread. Fixed
 * seeds keep the point fields and the random sampling repeatable, so a failure can be reproduced.
 */
#include <gtest/gtest.h>

#include "ConstellationFixture.h"
#include "ConstellationTask.h"
#include "SearchTriangle.h"
#include "TestSupport.h"
#include "foundation/ktdefsHelper.h"
#include "foundation/numerichelp.h"

#include <random>

using namespace constellationfixture;

namespace {

// Runs the task on one element and returns once it has ended, so callers can read the error code
// and the element's lists without racing the thread. It returns void because the ASSERT macros
// need that; a failed one leaves this helper, not the calling test.
void runTask(std::shared_ptr<Element> element)
{
    auto task = ConstellationTask::getInstance();
    // The instance is shared by all tests here, so a run still going would have its element
    // replaced underneath it.
    ASSERT_FALSE(task->isRunning());
    task->setElement(element);
    task->start();
    ASSERT_TRUE(task->wait(600000));
}

// A transformation element whose features (targets of one scan, in scan
// coordinates) land on the first geodetic points under truth; the remaining
// geodetic points are distractors and the last features have no partner.
struct Georef
{
    std::shared_ptr<ElementTransform> transform;
    std::shared_ptr<ElementScan> scan;
    // These keep the build order. The task shortens the lists inside transform, so a test that
    // needs feature k afterwards, even a dropped one, has to take it from here.
    std::vector<std::shared_ptr<ElementFeature>> features, geodetics;
};

// Builds the element from one point field cut into three runs: pairs first, then distractors, then
// lonely points. Feature i and geodetic point i come from the same field point only for i < pairs,
// which is why tests can compare the numbers in the names.
Georef georef(int pairs, int distractors, int lonely, const cv::Mat_<double> &truth, double scale,
              unsigned seed, double maxDist, int type)
{
    const auto field = sphereField(pairs + distractors + lonely, seed);
    Georef g;
    g.transform = std::make_shared<ElementTransform>();
    g.transform->setTransformType(type);
    g.transform->setAssignMaxDist(maxDist);
    g.scan = scan("Scan", 1, motion(0.5, -0.25, 0.1, 0, 0, 0.3));
    // Positions are stored in the scan's own frame, so the field points go through the inverse of
    // its pose; applying the pose again gives back the scaled field point.
    const cv::Mat_<double> toScan = cv::Mat_<double>(cv::invertMotion(g.scan->getMotion()));
    // The features measure the field points scaled by scale, in the scan.
    for (int i = 0; i < pairs + lonely; ++i) {
        // Lonely features skip the distractors. With 10 pairs, 4 distractors and 2 lonely ones,
        // feature 9 takes field point 9, but feature 10 takes 14 and feature 11 takes 15, which no
        // geodetic point uses.
        const int index = i < pairs ? i : pairs + distractors + (i - pairs);
        // The clone matters: a cv::Mat copy shares its data, so scaling it in place would also
        // change the field that the geodetic points are computed from below.
        cv::Mat_<double> p = field[index].clone();
        // Only the three coordinates are scaled; the fourth, homogeneous component must stay as it
        // is for the 4 x 4 motions to apply.
        for (int r = 0; r < 3; ++r)
            p(r) *= scale;
        auto f = feature<ElementTargetFeature>(QString("F%1").arg(i), cv::Mat_<double>(toScan * p));
        g.scan->addChild(f);
        g.features.push_back(f);
        g.transform->features.append(f);
    }
    for (int i = 0; i < pairs + distractors; ++i) {
        auto p = feature<ElementGeodeticPoint>(QString("G%1").arg(i),
                                               cv::Mat_<double>(truth * field[i]), 5);
        g.geodetics.push_back(p);
        g.transform->geodetics.append(p);
    }
    return g;
}

} // namespace

struct GeorefCase
{
    const char *name;
    int type;
    // Size of the measured points relative to the geodetic ones. At 2.0 the features lie twice as
    // far apart, so the motion found has to shrink them by half.
    double scale;
};

class GeorefSearch : public ::testing::TestWithParam<GeorefCase>
{
};

TEST_P(GeorefSearch, PlacesFeaturesOnTheirGeodeticPointsAmongDistractors)
{
    const auto &c = GetParam();
    const cv::Mat_<double> truth = motion(1000, 2000, 50, 0, 0, 0.8);
    auto g = georef(10, 4, 2, truth, c.scale, 21, 0.05, c.type);
    runTask(g.transform);
    // The error code is a set of bits. Only these two are ruled out here; others may be set
    // without failing the test.
    EXPECT_FALSE(ConstellationTask::getInstance()->getErrorCode() &
                 (ktdefs::STATUSERROR_INDEPENDENTGRAPH | ktdefs::STATUSERROR_NOTENOUTHFEATURES));
    ASSERT_EQ(g.transform->features.size(), 10);
    ASSERT_EQ(g.transform->geodetics.size(), 10);
    for (int k = 0; k < 10; ++k) {
        // The lists must be paired by index after the run. Dropping the first letter turns F3 and
        // G3 both into 3, so equal remainders mean a right pair.
        EXPECT_EQ(g.transform->features[k]->getName().mid(1),
                  g.transform->geodetics[k]->getName().mid(1));
        EXPECT_EQ(std::static_pointer_cast<ElementFeature>(g.transform->features[k])->getStatus(),
                  0);
    }
    for (int k = 10; k < 12; ++k)
        EXPECT_EQ(g.features[k]->getStatus() & 1, 1); // no partner
    // The motion maps the features (through their scan's pose) onto the points.
    const cv::Mat_<double> m = cv::Mat_<double>(g.transform->getMotion());
    for (int k = 0; k < 10; ++k) {
        // The transform acts after the scan's pose, so the position is first taken out of the scan
        // frame and only then multiplied by the motion found.
        cv::Mat_<double> p =
            cv::Mat_<double>(g.scan->getMotion()) * cv::Mat_<double>(g.features[k]->getPosition());
        cv::Mat_<double> q = m * p;
        cv::Mat_<double> expected = cv::Mat_<double>(g.geodetics[k]->getPosition());
        // Type 0 is compared in the plane only, so the heights are blanked on both sides before
        // the distance is taken.
        if (c.type == 0)
            q(2) = expected(2) = 0.0;
        EXPECT_LT(cv::norm(q - expected), 1e-6) << k;
    }
}

// The last argument turns each case's name into the test name, so names must be unique and hold
// only characters GoogleTest accepts there.
INSTANTIATE_TEST_SUITE_P(Types, GeorefSearch,
                         ::testing::Values(GeorefCase{"rigid3D", 1, 1.0},
                                           GeorefCase{"scaleTwice", 2, 2.0},
                                           GeorefCase{"flat2D", 0, 1.0}),
                         [](const auto &info) { return std::string(info.param.name); });

// A 5 x 5 grid of geodetic points 10 m apart and the same points measured
// as targets of a scan: turned by a quarter about its middle the grid is the
// same, so four motions place every target and none is the answer. Moving
// the points off the grid a little leaves one.
struct GridCase
{
    const char *name;
    double jitter; // metres
    // Chooses which outcome is checked: the full assignment, or an ambiguity that leaves the
    // element untouched.
    bool unique;
};

class GeorefGrid : public ::testing::TestWithParam<GridCase>
{
};

TEST_P(GeorefGrid, RegularGridIsAmbiguousAndWritesNothing)
{
    std::mt19937 rng(12);
    // With a jitter of 0.0 both bounds are equal and each draw is zero, so the grid stays exact.
    // With 1.5 a point moves up to 1.5 m along each axis, far beyond the 0.05 assignment distance.
    std::uniform_real_distribution<double> jitter(-GetParam().jitter, GetParam().jitter);
    const cv::Mat_<double> truth = motion(500000, 5400000, 300, 0, 0, 0.7);
    auto transform = std::make_shared<ElementTransform>();
    transform->setTransformType(1);
    transform->setAssignMaxDist(0.05);
    // The 7 makes this differ from the identity, so a motion reset by the task cannot pass for one
    // left alone. The element gets a clone, so writing into its matrix cannot alter the value
    // compared later.
    const cv::Mat before =
        (cv::Mat_<double>(4, 4) << 1, 0, 0, 7, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1);
    transform->setMotion(before.clone());
    for (int r = 0; r < 5; ++r)
        for (int c = 0; c < 5; ++c) {
            // Row 2, column 3 gives the point near (30, 20) with number 13. The feature keeps this
            // local position and is not put under a scan, so the motion sought is truth itself.
            const cv::Mat_<double> local =
                point(10.0 * c + jitter(rng), 10.0 * r + jitter(rng), 0.0);
            const QString n = QString::number(5 * r + c);
            transform->geodetics.append(
                feature<ElementGeodeticPoint>("G" + n, cv::Mat_<double>(truth * local), 5));
            transform->features.append(feature<ElementTargetFeature>("F" + n, local));
        }
    // Copies of the lists taken before the run, for checking that an ambiguous result removes and
    // reorders nothing.
    const auto geodetics = transform->geodetics, features = transform->features;
    runTask(transform);
    const quint32 code = ConstellationTask::getInstance()->getErrorCode();
    if (GetParam().unique) {
        EXPECT_FALSE(code & ConstellationTask::STATUSERROR_AMBIGUOUS);
        ASSERT_EQ(transform->features.size(), 25);
        for (int k = 0; k < 25; ++k)
            EXPECT_EQ(transform->features[k]->getName().mid(1),
                      transform->geodetics[k]->getName().mid(1));
        EXPECT_LT(cv::norm(transform->getMotion(), cv::Mat(truth)), 1e-3);
    } else {
        EXPECT_TRUE(code & ConstellationTask::STATUSERROR_AMBIGUOUS);
        EXPECT_EQ(cv::norm(transform->getMotion(), before), 0.0);
        EXPECT_EQ(transform->geodetics, geodetics);
        EXPECT_EQ(transform->features, features);
    }
}

INSTANTIATE_TEST_SUITE_P(Layouts, GeorefGrid,
                         ::testing::Values(GridCase{"regular", 0.0, false},
                                           GridCase{"irregular", 1.5, true}),
                         [](const auto &info) { return std::string(info.param.name); });

// A copy of three geodetic points 150 m away fits three features as well as
// their own points do, but no feature beyond them: the one motion that
// places eight features more is the answer, not an ambiguity.
TEST(GeorefSearch, DecoyTriangleDoesNotHideTheUniqueAnswer)
{
    const cv::Mat_<double> truth = motion(1000, 2000, 50, 0, 0, 0.8);
    auto g = georef(10, 5, 0, truth, 1.0, 21, 0.05, 1);
    for (int i = 0; i < 3; ++i) {
        // Cloned so that the shift by 150 m moves the decoy alone and not the geodetic point it
        // copies.
        cv::Mat_<double> p = cv::Mat_<double>(g.geodetics[size_t(i)]->getPosition()).clone();
        p(0) += 150.0;
        auto decoy = feature<ElementGeodeticPoint>(QString("D%1").arg(i), p, 5);
        g.geodetics.push_back(decoy);
        g.transform->geodetics.append(decoy);
    }
    runTask(g.transform);
    const quint32 code = ConstellationTask::getInstance()->getErrorCode();
    EXPECT_FALSE(code & ConstellationTask::STATUSERROR_AMBIGUOUS) << code;
    EXPECT_FALSE(code & ktdefs::STATUSERROR_INDEPENDENTGRAPH) << code;
    ASSERT_EQ(g.transform->features.size(), 10);
    ASSERT_EQ(g.transform->geodetics.size(), 10);
    for (int k = 0; k < 10; ++k)
        EXPECT_EQ(g.transform->features[k]->getName().mid(1),
                  g.transform->geodetics[k]->getName().mid(1));
}

TEST(GeorefSearch, TooFewUsablePointsFailAndDisabledOnesLeaveTheLists)
{
    auto g = georef(3, 0, 0, motion(0, 0, 0, 0, 0, 0), 1.0, 3, 0.05, 1);
    // With one of three features disabled, two are left, too few for a triangle. The disabled one
    // is expected to leave the list even though the run fails, while the three geodetic points
    // stay.
    g.features[1]->setStatus(0x2);
    runTask(g.transform);
    EXPECT_TRUE(ConstellationTask::getInstance()->getErrorCode() &
                ktdefs::STATUSERROR_NOTENOUTHFEATURES);
    EXPECT_EQ(g.transform->features.size(), 2);
    EXPECT_EQ(g.transform->geodetics.size(), 3);
}

TEST(GeorefSearch, NearerFeatureTakesAContestedPointWhateverItsPlaceInTheList)
{
    auto g = georef(6, 0, 0, motion(0, 0, 0, 0, 0, 0), 1.0, 9, 0.05, 1);
    // A copy of feature 2, 3 cm off, put before the true one.
    auto off = feature<ElementTargetFeature>(
        "Near2", cv::Mat_<double>(cv::Mat_<double>(g.features[2]->getPosition()) +
                                  point(0.03, 0, 0) - point(0, 0, 0)));
    g.scan->addChild(off);
    // Both features lie within 0.05 of geodetic point 2. Placing the worse one first means a
    // search that hands out points in list order would give it the point and fail here.
    g.transform->features.prepend(off);
    runTask(g.transform);
    ASSERT_EQ(g.transform->features.size(), 6);
    for (const auto &f : g.transform->features)
        EXPECT_NE(f, off);
    EXPECT_EQ(off->getStatus() & 1, 1);
}

TEST(MultiBucketSearch, ShortTargetEdgesNeverEnterABucketWithoutScale)
{
    // Four points form four triangles. The first two points are 0.5 apart, so the triangles 0-1-2
    // and 0-1-3 hold an edge shorter than the length step of 1.0 used for the rigid map.
    QList<cv::Mat_<double>> points = {point(0, 0, 0), point(0.5, 0, 0), point(0, 8, 0),
                                      point(9, 9, 0)};
    TriangleBucketMap rigid, scaled;
    buildTriangleBuckets(points, 1.0, 0.0349, rigid);
    buildTriangleBuckets(points, 0.0, 0.0349, scaled);
    // Sizes are summed over the buckets because the test is about how many triangles were entered,
    // not which key they got.
    int nRigid = 0, nScaled = 0;
    for (const auto &list : rigid)
        nRigid += list.size();
    for (const auto &list : scaled)
        nScaled += list.size();
    EXPECT_EQ(nScaled, 4);
    EXPECT_EQ(nRigid, 2); // the two triangles holding the 0.5 m edge are left out
}

TEST(MultiBucketSearch, LongEdgeCarriesIntoTheAngleBits)
{
    SearchTriangle t;
    t.vertexA = point(0, 0, 0);
    t.vertexB = point(70000, 0, 0);
    // Makes all three sides about 70000 long, so the expected length part is the same whichever
    // edge the key uses.
    t.vertexC = point(35000, 60621.778, 0);
    t.orient(true);
    t.sortByEdgeLength();
    const qint64 key = triangleShapeKey(t, 0.0349, 1.0);
    const qint64 a = qint64(std::floor(t.getAngle(3) / 0.0349 + 0.5));
    const qint64 b = qint64(std::floor(t.getAngle(1) / 0.0349 + 0.5));
    // The parts are added, not masked. As 70000 is 65536 + 4464, the length overflows its 16 bits
    // and the middle field reads b + 1 with 4464 below it. Keys stay consistent as long as both
    // sides are built this way, but the fields cannot be read back separately.
    EXPECT_EQ(key, (a << 32) + (b << 16) + 70000);
    EXPECT_NE(key & 0xFFFF0000, b << 16);
}

TEST(MultiBucketSearch, SeededRandomPathFindsTheMotionOfFortyOnePoints)
{
    // Must come before the search, whose random triples would otherwise differ from run to run.
    seedRandom(4711);
    const auto field = sphereField(41, 13);
    const cv::Mat_<double> truth = motion(-30, 12, 3, 0.05, -0.02, 2.5);
    QList<cv::Mat_<double>> reference, target;
    for (const auto &p : field) {
        reference.append(p.clone());
        target.append(cv::Mat_<double>(truth * p));
    }
    LogCapture log;
    auto candidates = ConstellationTask::searchBestFitMultiBucketScale(reference, target, 0.05,
                                                                       0.0349, 0.3, false);
    EXPECT_TRUE(log.contains("We use Ransac ..."));
    ASSERT_FALSE(candidates.isEmpty());
    const int best =
        ConstellationTask::validateCandidates(candidates, reference, target, 0.05, false);
    ASSERT_GE(best, 0);
    const auto &c = candidates[best];
    // Both lists hold the points in the same order, so a triangle matched to its own image has
    // equal indices at each corner.
    EXPECT_EQ(c->indexA, c->reference->indexA);
    EXPECT_EQ(c->indexB, c->reference->indexB);
    EXPECT_EQ(c->indexC, c->reference->indexC);
}

struct SamplingCase
{
    const char *name;
    int points;
    // Share passed to the search as its overlap. With 41 points it alone decides the path: 0.3
    // leads to random triples, 0.05 and 0.0 do not.
    double overlapping;
    const char *line;
    bool random;
};

class MultiBucketSampling : public ::testing::TestWithParam<SamplingCase>
{
};

TEST_P(MultiBucketSampling, ChoosesExhaustiveOrRandomTriples)
{
    const auto &c = GetParam();
    const auto field = sphereField(c.points, 17);
    QList<cv::Mat_<double>> reference, target;
    for (const auto &p : field) {
        reference.append(p.clone());
        target.append(cv::Mat_<double>(motion(1, 2, 3, 0, 0, 0.1) * p));
    }
    LogCapture log;
    // The candidates are ignored; the path taken is read from the captured log, so changing the
    // wording of those messages breaks this test.
    ConstellationTask::searchBestFitMultiBucketScale(reference, target, 0.05, 0.0349, c.overlapping,
                                                     false);
    EXPECT_TRUE(log.contains(c.line));
    EXPECT_EQ(log.contains("We use Ransac ..."), c.random);
}

// The first two cases straddle the limit of 10000 triples: 40 points give 40 * 39 * 38 / 6 = 9880,
// and 41 points give 10660.
INSTANTIATE_TEST_SUITE_P(
    Counts, MultiBucketSampling,
    ::testing::Values(SamplingCase{"fortyPoints", 40, 0.3,
                                   "Less Than 10000 tries ... so brute force", false},
                      SamplingCase{"fortyOnePoints", 41, 0.3,
                                   "RANSAC Less Than 1000 tries ... so try 10000", true},
                      SamplingCase{"fortyOneFewOverlapping", 41, 0.05,
                                   "Brute force lesser tries ... so brute force", false},
                      SamplingCase{"fortyOneNoOverlapping", 41, 0.0, "Variations: ", false}),
    [](const auto &info) { return std::string(info.param.name); });

TEST(CandidateValidation, MoreMatchesWinThenTheSmallerSum)
{
    QList<cv::Mat_<double>> reference = {point(0, 0, 0), point(10, 0, 0), point(0, 10, 0),
                                         point(10, 10, 0), point(5, 5, 3)};
    QList<cv::Mat_<double>> target;
    for (const auto &p : reference)
        target.append(p.clone());
    // The point is now 0.5 away from its reference, five times the tolerance. The targets are
    // clones, so the reference keeps its height of 3.
    target[4](2) = 3.5; // only four match under the identity within 0.1
    // Builds a candidate from the first three points, its target corners moved by shift along x.
    // The motion it implies is that shift, so each point it places is off by the same amount.
    auto make = [&](double cost, double shift) {
        auto c = std::make_shared<SearchTriangle>();
        c->vertexA = cv::Mat_<double>(target[0] + point(shift, 0, 0) - point(0, 0, 0));
        c->vertexB = cv::Mat_<double>(target[1] + point(shift, 0, 0) - point(0, 0, 0));
        c->vertexC = cv::Mat_<double>(target[2] + point(shift, 0, 0) - point(0, 0, 0));
        for (auto *v : {&c->vertexA, &c->vertexB, &c->vertexC})
            (*v)(3) = 1.0;
        c->reference = std::make_shared<SearchTriangle>();
        c->reference->vertexA = reference[0];
        c->reference->vertexB = reference[1];
        c->reference->vertexC = reference[2];
        c->cost = cost;
        return c;
    };
    QList<std::shared_ptr<SearchTriangle>> none;
    EXPECT_EQ(ConstellationTask::validateCandidates(none, reference, target, 0.1, false), -1);
    // The shift is zero, so this candidate would fit; its cost, equal to the tolerance of 0.1, is
    // what rules it out. The limit itself is therefore already too much.
    QList<std::shared_ptr<SearchTriangle>> tooCostly = {make(0.1, 0.0)};
    EXPECT_EQ(ConstellationTask::validateCandidates(tooCostly, reference, target, 0.1, false), -1);
    // Candidate 1 is exact, candidate 0 is 5 cm off: both match four points.
    QList<std::shared_ptr<SearchTriangle>> two = {make(0.0, 0.05), make(0.0, 0.0)};
    EXPECT_EQ(ConstellationTask::validateCandidates(two, reference, target, 0.1, false), 1);
    target[4](2) = 3.0; // now the exact one matches five
    QList<std::shared_ptr<SearchTriangle>> three = {make(0.0, 0.05), make(0.0, 0.0)};
    EXPECT_EQ(ConstellationTask::validateCandidates(three, reference, target, 0.1, false), 1);
}
