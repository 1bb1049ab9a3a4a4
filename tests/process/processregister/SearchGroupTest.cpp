/*
 * Checks how a search group takes in scans and features, selects and compares features, and how
 * names are settled between scans. Features go into a scan with addChild before the scan goes into
 * a group with addElement, which derives their global positions from the scan's pose. The
 * selection tests skip the scan and place features globally at once. The naming tests number a
 * cluster's features, pass names along a matched triangle or match features by distance. Renaming
 * works in place on shared elements, so the tests read results through the pointers they kept.
 */
#include <gtest/gtest.h>

#include "ConstellationFixture.h"
#include "ConstellationTask.h"
#include "SearchCluster.h"
#include "SearchGroup.h"
#include "SearchTriangle.h"
#include "TestSupport.h"

#include <cmath>
#include <vector>

using namespace constellationfixture;

namespace {

// Passed as a feature's status to mark its name as given by hand; the selection and naming rules
// below treat such names apart.
constexpr int kManual = SearchGroup::FeatureManual;

// Features of a group as the group searches see them, placed directly.
std::shared_ptr<ElementSphereFeature> placed(const QString &name, const cv::Mat_<double> &global,
                                             int status = 1, double accuracy = 0.001)
{
    // The same matrix serves as local and as global position, as if the scan stood at the origin.
    // The clone matters because a cv::Mat copy shares its data: without it, a change to one
    // position could show in the other.
    auto f = feature<ElementSphereFeature>(name, global, status, accuracy);
    f->setGlobalPosition(cv::Mat(global.clone()));
    return f;
}

std::shared_ptr<SearchGroup> groupOf(QList<std::shared_ptr<ElementFeature>> features)
{
    // setFeatures hands the list over directly, so no scan, pose or addElement takes part and the
    // features must already have global positions.
    auto g = std::make_shared<SearchGroup>();
    g->setFeatures(features);
    return g;
}

} // namespace

// ------------------------------------------------------------ group basics

TEST(SearchGroupBasics, ScanWithoutPoseGetsIdentityAndItsFeaturesTheirPositions)
{
    auto s = scan("S", 1);
    auto a = feature<ElementSphereFeature>("A", point(1, 2, 3));
    s->addChild(a);
    SearchGroup g;
    g.addElement(s);
    ASSERT_EQ(g.getElements().size(), 1);
    // The scan was made without a motion, so the identity has to come from addElement. Comparing
    // with exactly 0.0 is fine here, since the identity times whole numbers brings no rounding.
    EXPECT_EQ(cv::norm(s->getMotion(), cv::Mat::eye(4, 4, CV_64F)), 0.0);
    EXPECT_EQ(cv::norm(a->getGlobalPosition(), point(1, 2, 3)), 0.0);
}

TEST(SearchGroupBasics, FeatureElementIsRefusedAndChangesNothing)
{
    // The capture has to exist before addElement is called, or the message would be missed.
    LogCapture log;
    SearchGroup g;
    g.addElement(feature<ElementSphereFeature>("A", point(0, 0, 0)));
    EXPECT_TRUE(g.getElements().isEmpty());
    EXPECT_TRUE(g.getFeatures().isEmpty());
    EXPECT_TRUE(log.contains("Not a supported Element"));
}

TEST(SearchGroupBasics, FeatureWithoutPositionIsLeftOutOfTheSearch)
{
    auto s = scan("S", 1);
    auto lost = feature<ElementSphereFeature>("Lost", point(0, 0, 0));
    // An empty matrix stands for a feature with no position at all. It is skipped, while the rest
    // of the same scan is still taken in.
    lost->setPosition(cv::Mat());
    auto flat = feature<ElementSphereFeature>("Flat", point(0, 0, 0));
    // A position of three rows is accepted too: the global position is compared with point(), the
    // four-row form that a 4 x 4 motion can multiply, so the missing 1 must have been added on the
    // way.
    flat->setPosition(cv::Mat((cv::Mat_<double>(3, 1) << 1, 2, 3)));
    s->addChild(lost);
    s->addChild(flat);
    SearchGroup g;
    g.addElement(s);
    ASSERT_EQ(g.getFeatures().size(), 1);
    EXPECT_EQ(cv::norm(flat->getGlobalPosition(), point(1, 2, 3)), 0.0);
}

TEST(SearchGroupBasics, MoveGroupMovesPosesAndFeaturesTogether)
{
    auto s = scan("S", 1, motion(1, 0, 0, 0, 0, 0));
    auto a = feature<ElementSphereFeature>("A", point(1, 2, 3));
    s->addChild(a);
    SearchGroup g;
    g.addElement(s);
    g.moveGroup(motion(0, 5, 0, 0, 0, M_PI / 2));
    // The group's motion multiplies from the left: it acts in the global frame, after the scan's
    // own pose. With the factors swapped, the turn would be applied before the shift by 1 in x and
    // give another place.
    const cv::Mat expected = motion(0, 5, 0, 0, 0, M_PI / 2) * motion(1, 0, 0, 0, 0, 0);
    EXPECT_LT(cv::norm(s->getMotion(), expected), 1e-12);
    EXPECT_LT(cv::norm(a->getGlobalPosition(), cv::Mat(expected * point(1, 2, 3))), 1e-12);
}

TEST(SearchGroupBasics, GroupWithGeodeticPointIsNotMoved)
{
    auto s = scan("S", 1, motion(1, 0, 0, 0, 0, 0));
    auto a = feature<ElementSphereFeature>("A", point(1, 2, 3));
    s->addChild(a);
    SearchGroup g;
    g.addElement(s);
    // One geodetic point fixes the whole group, since its coordinates are given from outside. The
    // scan beside it must then stay put as well, or the two would no longer fit together.
    g.addElement(feature<ElementGeodeticPoint>("G", point(9, 9, 9), 5));
    LogCapture log;
    g.moveGroup(motion(0, 5, 0, 0, 0, 0));
    EXPECT_LT(cv::norm(s->getMotion(), motion(1, 0, 0, 0, 0, 0)), 1e-12);
    // Still the place from addElement: (1, 2, 3) shifted by the pose's 1 in x gives (2, 2, 3),
    // with nothing of the refused 5 in y.
    EXPECT_LT(cv::norm(a->getGlobalPosition(), point(2, 2, 3)), 1e-12);
    EXPECT_TRUE(log.contains("can not be moved because of Geodetics"));
}

TEST(SearchGroupBasics, DatumIsOriginScanOrGeodeticPoint)
{
    // A datum is a group that fixes the frame for others. Either an origin scan or a geodetic
    // point is enough on its own; the origin scan here even comes with an empty pose.
    SearchGroup plain, origin, geodetic;
    plain.addElement(scan("S", 1));
    origin.addElement(scan("O", 2, cv::Mat(), REGSTATUS_ORIGIN));
    geodetic.addElement(feature<ElementGeodeticPoint>("G", point(0, 0, 0), 5));
    EXPECT_FALSE(plain.isDatum());
    EXPECT_TRUE(origin.isDatum());
    EXPECT_TRUE(geodetic.isDatum());
}

TEST(SearchGroupBasics, IntegrityIsCheckedFromFourGeodeticPointsWithAScan)
{
    auto s = scan("S", 1);
    // The scan's features are X0 to X2 and the geodetic points G0 to G3, so no name can link the
    // two once the check is made.
    for (int i = 0; i < 3; ++i)
        s->addChild(feature<ElementSphereFeature>(QString("X%1").arg(i), point(i, 0, 0)));
    SearchGroup g;
    g.addElement(s);
    for (int i = 0; i < 3; ++i)
        g.addElement(feature<ElementGeodeticPoint>(QString("G%1").arg(i), point(i, 1, 0), 5));
    // True also covers the case where there was too little to check, so it does not prove that
    // scan and points agree.
    EXPECT_TRUE(g.checkIntegrity()); // one scan, three points: not checked
    g.addElement(feature<ElementGeodeticPoint>("G3", point(3, 1, 0), 5));
    EXPECT_FALSE(g.checkIntegrity()); // the scan shares no name
}

TEST(SearchGroupBasics, ResidualsAgainstTheMeanOfNamesakes)
{
    auto a = placed("A", point(0, 0, 0));
    auto b = placed("A", point(0, 0, 0.01));
    auto c = placed("C", point(5, 0, 0));
    auto g = groupOf({a, b, c});
    // A residual is the mean of the namesakes minus the feature's own position. The two A lie at z
    // 0 and 0.01, their mean at 0.005, which gives +0.005 and -0.005. C has no namesake, so its
    // residual stays empty rather than zero.
    g->computeResiduals();
    EXPECT_TRUE(c->getResidual().empty());
    EXPECT_NEAR(a->getResidual().at<double>(2), 0.005, 1e-12);
    EXPECT_NEAR(b->getResidual().at<double>(2), -0.005, 1e-12);
}

// --------------------------------------------------------- feature selection

TEST(FeatureSelection, UniqueFeaturesPreferManualThenMostAccurateThenEarlier)
{
    // A smaller accuracy value is the better one: a2 with 0.001 beats a1 with 0.005. On a tie the
    // earlier feature stays, so e1 is kept. Between two manual namesakes accuracy does not decide:
    // m2 is expected although it is later in the list and has the larger value.
    auto m1 = placed("M", point(0, 0, 0), kManual, 0.001);
    auto m2 = placed("M", point(0, 0, 1), kManual, 0.01);
    auto e1 = placed("E", point(1, 0, 0), 1, 0.002);
    auto e2 = placed("E", point(1, 0, 1), 1, 0.002);
    auto a1 = placed("A", point(2, 0, 0), 1, 0.005);
    auto a2 = placed("A", point(2, 0, 1), 1, 0.001);
    const auto unique = groupOf({m1, m2, e1, e2, a1, a2})->getUniqueFeatures();
    ASSERT_EQ(unique.size(), 3);
    EXPECT_EQ(unique[0], a2); // sorted by name: A, E, M
    EXPECT_EQ(unique[1], e1);
    EXPECT_EQ(unique[2], m2);
}

TEST(FeatureSelection, CommonManualFeaturesCountNames)
{
    // M occurs twice here and once in the other group but counts as one name, not as two pairs. N
    // is in both groups but not manual, so it adds nothing.
    auto g1 = groupOf({placed("M", point(0, 0, 0), kManual), placed("M", point(0, 0, 0), kManual),
                       placed("N", point(0, 0, 0))});
    auto g2 = groupOf({placed("M", point(0, 0, 0), kManual), placed("N", point(0, 0, 0))});
    EXPECT_EQ(g1->countCommonManualFeatures(g2), 1);
}

TEST(FeatureSelection, ManualConflictComparesTheMovedNamesakes)
{
    auto mine = groupOf({placed("M", point(1, 0, 0), kManual)});
    auto other = groupOf({placed("M", point(1, 0, 0), kManual)});
    const cv::Mat_<double> identity = cv::Mat_<double>::eye(4, 4);
    // The namesakes coincide and the limit is 0: a distance equal to the limit is no conflict, it
    // has to be exceeded.
    EXPECT_FALSE(mine->isManualConflict(other, identity, 0.0));
    // Without a common manual name there is nothing to contradict, however far the motion goes.
    EXPECT_FALSE(mine->isManualConflict(groupOf({}), motion(9, 0, 0, 0, 0, 0), 0.0));
    // The limit is a squared distance: a shift of 0.1 gives 0.01, which passes just above that
    // value and fails at 0.0099. The added 1e-12 takes up the rounding of 0.1 squared.
    EXPECT_FALSE(mine->isManualConflict(other, motion(0.1, 0, 0, 0, 0, 0), 0.01 + 1e-12));
    EXPECT_TRUE(mine->isManualConflict(other, motion(0.1, 0, 0, 0, 0, 0), 0.0099));
}

struct MappingCase
{
    const char *name;
    // The two element types and the bit mask that says which mixed pairs may match. Sphere with
    // plane and equal kinds pass even with mask 0; target with sphere needs bit 0x2.
    int a, b, mask;
    bool allowed;
};

class FeatureMapping : public ::testing::TestWithParam<MappingCase>
{
};

TEST_P(FeatureMapping, AllowsMixedKindsOnlyByTheirBit)
{
    auto make = [](int type) {
        // The check goes by the type alone, so a bare Element with its type set can stand for any
        // kind.
        auto e = std::make_shared<Element>();
        e->setType(type);
        return e;
    };
    const auto &c = GetParam();
    EXPECT_EQ(SearchGroup::checkFeatureMapping(make(c.a), make(c.b), c.mask), c.allowed);
    // Asked again with the elements swapped, because the answer must not depend on which side a
    // feature comes from.
    EXPECT_EQ(SearchGroup::checkFeatureMapping(make(c.b), make(c.a), c.mask), c.allowed);
}

INSTANTIATE_TEST_SUITE_P(
    Kinds, FeatureMapping,
    ::testing::Values(MappingCase{"sphereWithPlane", ElementType::SphereFeature,
                                  ElementType::PlaneFeature, 0, true},
                      MappingCase{"sameKind", ElementType::TargetFeature,
                                  ElementType::TargetFeature, 0, true},
                      MappingCase{"targetSphereWithoutBit", ElementType::TargetFeature,
                                  ElementType::SphereFeature, 0x4, false},
                      MappingCase{"targetSphereWithBit", ElementType::TargetFeature,
                                  ElementType::SphereFeature, 0x2, true},
                      MappingCase{"pointGeodeticDefault", ElementType::PointFeature,
                                  ElementType::GeodeticPoint, 104, true},
                      MappingCase{"targetPointDefault", ElementType::TargetFeature,
                                  ElementType::PointFeature, 104, false}),
    [](const auto &info) { return std::string(info.param.name); });

TEST(FeatureSelection, ZeroBucketWidthGivesEveryPairOneKey)
{
    // A width of 0 would mean dividing by zero; instead all distances share key 0, so no pair is
    // ruled out by its key.
    EXPECT_EQ(SearchGroup::distanceKey(3.7, 0.0), 0u);
    EXPECT_EQ(SearchGroup::distanceKey(0.0, 0.0), 0u);
    EXPECT_EQ(SearchGroup::distanceKey(1.0, 0.25), 4u);
    // Keys round to the nearest whole number of widths, halves upwards: 1.1249 / 0.25 = 4.4996
    // gives 4, and 1.125 / 0.25 = 4.5 gives 5. A bucket is therefore centred on a multiple of the
    // width.
    EXPECT_EQ(SearchGroup::distanceKey(1.1249, 0.25), 4u);
    EXPECT_EQ(SearchGroup::distanceKey(1.125, 0.25), 5u);
}

TEST(FeatureSelection, VectorAngleOfZeroOrParallelVectorsIsDefined)
{
    // A vector of length zero has no direction, and dividing by its length would give NaN; the
    // angle is defined as 0 instead.
    EXPECT_EQ(vectorAngle(point(0, 0, 0), point(1, 2, 3)), 0.0);
    // The cosine of these parallel vectors rounds past 1.
    const double s = 2.6251833548202748;
    const cv::Mat_<double> a = point(-7.312715117751976, 6.9486747387446535, 5.275492379532281);
    const cv::Mat_<double> b = point(s * a(0), s * a(1), s * a(2));
    // The arc cosine of a value just above 1 is NaN, which would fail this check, so the cosine
    // has to be held within -1 .. 1. The tolerance is 1e-7 because near 1 a rounding error of
    // 1e-16 in the cosine already becomes about 1e-8 in the angle.
    EXPECT_NEAR(vectorAngle(a, b), 0.0, 1e-7);
    EXPECT_NEAR(vectorAngle(a, cv::Mat_<double>(-b)), M_PI, 1e-7);
}

// ------------------------------------------------------------ feature names

namespace {

struct NamedCluster
{
    std::shared_ptr<SearchCluster> cluster;
    std::shared_ptr<ElementScan> scan;
};

NamedCluster clusterWith(QList<std::shared_ptr<ElementFeature>> features)
{
    // Features first, then the scan into the group, then the group into the cluster: addElement
    // collects the features the scan has at that moment.
    NamedCluster c;
    c.scan = scan("S", 1);
    for (const auto &f : features)
        c.scan->addChild(f);
    auto g = std::make_shared<SearchGroup>();
    g->addElement(c.scan);
    c.cluster = std::make_shared<SearchCluster>(nullptr);
    c.cluster->groups.append(g);
    return c;
}

} // namespace

TEST(FeatureNames, UniqueNamesCountBackwardsAndSkipManualNames)
{
    auto s1 = feature<ElementSphereFeature>("S1", point(0, 0, 0));
    auto t1 = feature<ElementTargetFeature>("T1", point(1, 0, 0));
    auto manual = feature<ElementTargetFeature>("T2_1002", point(2, 0, 0), kManual);
    auto p1 = feature<ElementPointFeature>("P1", point(3, 0, 0));
    auto c = clusterWith({s1, t1, manual, p1});
    // Numbers rise from 1001 while the features are taken from the last to the first: p1, t1, s1.
    // The number 1002 is passed over for good, not given to s1, though S2_1002 would be free. The
    // result, 1005, is the next unused number, from which a following call can go on.
    EXPECT_EQ(c.cluster->makeUniqueFeatures(2, 1001), 1005);
    EXPECT_EQ(p1->getName(), "P2_1001");
    EXPECT_EQ(t1->getName(), "T2_1003"); // T2_1002 is the manual one's
    EXPECT_EQ(s1->getName(), "S2_1004");
    EXPECT_EQ(manual->getName(), "T2_1002");
}

TEST(FeatureNames, PlaneWithAManualNameEndsAndKeepsItsName)
{
    auto plane = feature<ElementPlaneFeature>("Wall", point(0, 0, 0));
    auto manual = feature<ElementSphereFeature>("Wall", point(1, 0, 0), kManual);
    auto sphere = feature<ElementSphereFeature>("S1", point(2, 0, 0));
    auto c = clusterWith({plane, sphere, manual});
    // The plane uses up a number even though its name stays, so two features counted from 1001
    // give 1003.
    EXPECT_EQ(c.cluster->makeUniqueFeatures(1, 1001), 1003);
    EXPECT_EQ(plane->getName(), "Wall");
    // Numbered in the group's own order of features, by kind and place, in
    // which the plane comes after the spheres and takes the first number.
    EXPECT_EQ(sphere->getName(), "S1_1002");
}

namespace {

// A matched triangle whose own corners are mine and whose reference corners
// are theirs.
std::shared_ptr<SearchTriangle> matched(std::shared_ptr<ElementFeature> mine[3],
                                        std::shared_ptr<ElementFeature> theirs[3])
{
    // Corners correspond by position: featureA matches the reference's featureA, and so on. Only
    // the corners are set, no side lengths, which is enough for passing on names. Both arrays must
    // hold three features.
    auto t = std::make_shared<SearchTriangle>();
    t->reference = std::make_shared<SearchTriangle>();
    t->featureA = mine[0];
    t->featureB = mine[1];
    t->featureC = mine[2];
    t->reference->featureA = theirs[0];
    t->reference->featureB = theirs[1];
    t->reference->featureC = theirs[2];
    return t;
}

} // namespace

TEST(FeatureNames, ManualNameOfTheOwnSideWinsAndTwoManualNamesStay)
{
    auto ref = scan("R", 1), own = scan("O", 2);
    // The three corner pairs cover the rules in turn. O1 with R1: neither is manual, so the own
    // side takes the reference's name. Given with R2: the own name is manual and goes to the
    // reference side. Other with Hand: both are manual, so both stay and the conflict is logged.
    std::shared_ptr<ElementFeature> theirs[3] = {
        feature<ElementSphereFeature>("R1", point(0, 0, 0)),
        feature<ElementSphereFeature>("R2", point(1, 0, 0)),
        feature<ElementSphereFeature>("Hand", point(2, 0, 0), kManual)};
    std::shared_ptr<ElementFeature> mine[3] = {
        feature<ElementSphereFeature>("O1", point(0, 0, 0)),
        feature<ElementSphereFeature>("Given", point(1, 0, 0), kManual),
        feature<ElementSphereFeature>("Other", point(2, 0, 0), kManual)};
    // Not a corner of the triangle and 4 m from the corner R2, but of the same name. It must be
    // renamed along with it, or features that were one by name would fall apart.
    auto alsoR2 = feature<ElementSphereFeature>("R2", point(5, 0, 0));
    for (const auto &f : theirs)
        ref->addChild(f);
    ref->addChild(alsoR2);
    for (const auto &f : mine)
        own->addChild(f);
    LogCapture log;
    EXPECT_EQ(ConstellationTask::reAssignFeatureNames(matched(mine, theirs), {ref, own}), 3);
    EXPECT_EQ(mine[0]->getName(), "R1");
    EXPECT_EQ(theirs[1]->getName(), "Given"); // every feature of that name
    EXPECT_EQ(alsoR2->getName(), "Given");
    EXPECT_EQ(theirs[2]->getName(), "Hand");
    EXPECT_EQ(mine[2]->getName(), "Other");
    EXPECT_TRUE(log.contains("Manual Conflict"));
}

struct AssignCase
{
    const char *name;
    // Distance between the two features in metres, once both are in the global frame.
    double apart;
    int secondType;
    int mapping;
    bool assigned;
};

class AssignByDistance : public ::testing::TestWithParam<AssignCase>
{
};

TEST_P(AssignByDistance, NamesTheLaterAfterTheNearestCompatibleEarlier)
{
    const auto &c = GetParam();
    // The second scan stands 1 m along x and its feature lies at its own origin, so both features
    // are at x = 1 globally and differ only by apart. Compared in their scans' own frames they
    // would be more than 1 m from each other and no case would match.
    auto s1 = scan("A", 1, motion(0, 0, 0, 0, 0, 0));
    auto s2 = scan("B", 2, motion(1, 0, 0, 0, 0, 0));
    auto first = feature<ElementSphereFeature>("First", point(1, 0, 0));
    // The two feature types have no common pointer type the conditional could choose by itself, so
    // one branch is converted to the base class explicitly.
    std::shared_ptr<ElementFeature> second =
        c.secondType == ElementType::TargetFeature
            ? std::shared_ptr<ElementFeature>(
                  feature<ElementTargetFeature>("Second", point(0, 0, c.apart)))
            : feature<ElementSphereFeature>("Second", point(0, 0, c.apart));
    s1->addChild(first);
    s2->addChild(second);
    const int n = ConstellationTask::assignFeatureNames({s1, s2}, 10.0, c.mapping);
    EXPECT_EQ(n, c.assigned ? 1 : 0);
    EXPECT_EQ(second->getName(), c.assigned ? "First" : "Second");
    // Bit 1 of the status is cleared on both features when a name is assigned, on the earlier one
    // too though its name does not change; without a match both keep it.
    EXPECT_EQ((first->getStatus() & 1) == 0, c.assigned);
    EXPECT_EQ((second->getStatus() & 1) == 0, c.assigned);
}

INSTANTIATE_TEST_SUITE_P(
    Pairs, AssignByDistance,
    ::testing::Values(
        AssignCase{"fourMillimetres", 0.004, ElementType::SphereFeature, 255, true},
        AssignCase{"twentyMillimetres", 0.020, ElementType::SphereFeature, 255, false},
        AssignCase{"sphereNearTargetWithoutBit", 0.001, ElementType::TargetFeature, 0xFD, false},
        AssignCase{"sphereNearTargetWithBit", 0.001, ElementType::TargetFeature, 0x2, true}),
    [](const auto &info) { return std::string(info.param.name); });

// The earlier features lie in one scan, the later one in a second; both
// scans at the origin. The later feature takes the name of the nearest
// earlier one its mapping allows, when their accuracies allow the distance.
namespace {

struct EarlierFeature
{
    const char *name;
    double x, y, z, accuracy;
    // True makes a target feature, false a sphere. The later feature is a sphere, so a board needs
    // mapping bit 0x2 to name it.
    bool board;
};

struct NamingCase
{
    const char *name;
    std::vector<EarlierFeature> earlier;
    double x, y, z; // the later feature
    int mapping;
    // The name expected afterwards; "Later" means that the feature found no partner and kept its
    // own.
    const char *named;
};

} // namespace

class NearestEarlier : public ::testing::TestWithParam<NamingCase>
{
};

// The order of the two tests matters. The mapping sorts candidates out before the nearest is
// chosen: a refused board at 1 mm gives way to a sphere at 9 mm. The accuracies are tested only on
// the nearest one left: a tight feature at 12 mm fails, and the wide one at 0.3 m is not tried in
// its place.
TEST_P(NearestEarlier, NamesTheLaterFeature)
{
    const auto &c = GetParam();
    auto s1 = scan("A", 1, motion(0, 0, 0, 0, 0, 0));
    auto s2 = scan("B", 2, motion(0, 0, 0, 0, 0, 0));
    for (const EarlierFeature &e : c.earlier) {
        if (e.board)
            s1->addChild(
                feature<ElementTargetFeature>(e.name, point(e.x, e.y, e.z), 1, e.accuracy));
        else
            s1->addChild(
                feature<ElementSphereFeature>(e.name, point(e.x, e.y, e.z), 1, e.accuracy));
    }
    auto later = feature<ElementSphereFeature>("Later", point(c.x, c.y, c.z));
    s2->addChild(later);
    ConstellationTask::assignFeatureNames({s1, s2}, 10.0, c.mapping);
    EXPECT_EQ(later->getName(), c.named);
}

// With 1 mm accuracies two features 14 mm apart are one; the candidates are
// kept in cells a quarter metre wide.
INSTANTIATE_TEST_SUITE_P(
    Candidates, NearestEarlier,
    ::testing::Values(NamingCase{"acrossACellBorder",
                                 {{"E", 0.2499, 0.0, 0.0, 0.001, false}},
                                 0.2521,
                                 0.0,
                                 0.0,
                                 255,
                                 "E"},
                      NamingCase{"acrossACellCorner",
                                 {{"E", -0.001, -0.001, -0.001, 0.001, false}},
                                 0.002,
                                 0.002,
                                 0.002,
                                 255,
                                 "E"},
                      NamingCase{"theNearerOfTwo",
                                 {{"Far", 0.0, 0.0, 0.010, 0.001, false},
                                  {"Near", 0.0, 0.0, -0.006, 0.001, false}},
                                 0.0,
                                 0.0,
                                 0.0,
                                 255,
                                 "Near"},
                      NamingCase{"aNearerBoardTheMappingRefuses",
                                 {{"Board", 0.0, 0.0, 0.001, 0.001, true},
                                  {"Sphere", 0.0, 0.0, -0.009, 0.001, false}},
                                 0.0,
                                 0.0,
                                 0.0,
                                 0xFD,
                                 "Sphere"},
                      NamingCase{"aWideAccuracyReachesFar",
                                 {{"Wide", 0.3, 0.2, 0.0, 0.05, false}},
                                 0.0,
                                 0.0,
                                 0.0,
                                 255,
                                 "Wide"},
                      NamingCase{"beyondTheAccuracies",
                                 {{"E", 0.0, 0.015, 0.0, 0.001, false}},
                                 0.0,
                                 0.0,
                                 0.0,
                                 255,
                                 "Later"},
                      // The nearest decides, even where its own accuracy is too tight to
                      // give its name and a farther one's would allow it.
                      NamingCase{"aNearerOneBeyondItsAccuracyHoldsTheName",
                                 {{"Tight", 0.0, 0.0, 0.012, 0.0001, false},
                                  {"Wide", 0.3, 0.0, 0.0, 0.05, false}},
                                 0.0,
                                 0.0,
                                 0.0,
                                 255,
                                 "Later"}),
    [](const auto &info) { return std::string(info.param.name); });

TEST(FeatureNames, JoiningWithoutTriangleStillAssigns)
{
    auto s1 = scan("A", 1, motion(0, 0, 0, 0, 0, 0));
    auto s2 = scan("B", 2, motion(0, 0, 0, 0, 0, 0));
    s1->addChild(feature<ElementSphereFeature>("X", point(1, 1, 1)));
    auto y = feature<ElementSphereFeature>("Y", point(1, 1, 1.001));
    s2->addChild(y);
    auto g1 = std::make_shared<SearchGroup>(), g2 = std::make_shared<SearchGroup>();
    // Set before joining, because the scans of the group taken in receive this number, as checked
    // on s2 below.
    g1->setGroupId(4);
    g1->addElement(s1);
    g2->addElement(s2);
    LogCapture log;
    // Without a triangle there are no matched corners to pass names along, so the names can only
    // come from the distance: X and Y lie 1 mm apart.
    g1->addGroup(g2, nullptr);
    EXPECT_TRUE(log.contains("Additional assigns: "));
    EXPECT_EQ(y->getName(), "X");
    EXPECT_EQ(s2->getRegGroup(), 4);
    // Sharing a name does not merge features: both stay in the joined group as separate
    // observations.
    EXPECT_EQ(g1->getFeatures().size(), 2);
}
