#include <gtest/gtest.h>

#include "AdjustmentHelmert.h"
#include "RegistrationNetwork.h"
#include "RegistrationTask.h"
#include "TestSupport.h"
#include "elements/ElementGHMHelmert.h"
#include "foundation/ktdefsHelper.h"

#include <algorithm>
#include <cmath>
#include <functional>
#include <string>
#include <vector>

namespace {

struct FeatureSpec
{
    char kind; // 'S' sphere, 'T' target, 'P' point, 'E' plane
    const char *name;
    int status;
    int expected;
};

struct ScanSpec
{
    bool pose;
    int status;
    std::vector<FeatureSpec> features;
    int expected;
};

struct GeodeticSpec
{
    const char *name;
    int status;
    int expected;
};

struct UsedCase
{
    const char *name;
    std::vector<ScanSpec> scans;
    std::vector<GeodeticSpec> geodetics;
};

std::shared_ptr<ElementFeature> makeFeature(char kind)
{
    switch (kind) {
    case 'S':
        return std::make_shared<ElementSphereFeature>();
    case 'T':
        return std::make_shared<ElementTargetFeature>();
    case 'P':
        return std::make_shared<ElementPointFeature>();
    default:
        return std::make_shared<ElementPlaneFeature>();
    }
}

class CheckUsed : public ::testing::TestWithParam<UsedCase>
{
};

TEST_P(CheckUsed, MarksWhatCannotTakePart)
{
    const UsedCase &c = GetParam();
    QList<std::shared_ptr<ElementScan>> scans;
    QList<QList<std::shared_ptr<ElementFeature>>> features;
    for (const auto &s : c.scans) {
        auto scan = std::make_shared<ElementScan>();
        if (s.pose) {
            scan->setMotion(cv::Mat::eye(4, 4, CV_64F));
        }
        scan->setRegStatus(s.status);
        QList<std::shared_ptr<ElementFeature>> list;
        for (const auto &f : s.features) {
            auto feature = makeFeature(f.kind);
            feature->setName(f.name);
            feature->setStatus(f.status);
            scan->addChild(feature);
            list.append(feature);
        }
        scans.append(scan);
        features.append(list);
    }
    QList<std::shared_ptr<ElementFeature>> geodetics;
    for (const auto &g : c.geodetics) {
        auto point = std::make_shared<ElementGeodeticPoint>();
        point->setName(g.name);
        point->setStatus(g.status);
        geodetics.append(point);
    }
    RegistrationTask::checkUsed(scans, geodetics);
    for (size_t s = 0; s < c.scans.size(); ++s) {
        EXPECT_EQ(scans[int(s)]->getRegStatus(), c.scans[s].expected) << "scan " << s;
        for (size_t f = 0; f < c.scans[s].features.size(); ++f) {
            EXPECT_EQ(features[int(s)][int(f)]->getStatus(), c.scans[s].features[f].expected)
                << "scan " << s << " feature " << c.scans[s].features[f].name;
        }
    }
    for (size_t g = 0; g < c.geodetics.size(); ++g) {
        EXPECT_EQ(geodetics[int(g)]->getStatus(), c.geodetics[g].expected)
            << "geodetic " << c.geodetics[g].name;
    }
}

const std::vector<FeatureSpec> kTriple{{'S', "S1", 1, 0}, {'T', "T2", 0, 0}, {'P', "P3", 1, 0}};

INSTANTIATE_TEST_SUITE_P(
    Scenes, CheckUsed,
    ::testing::Values(
        UsedCase{"partneredFeaturesAreUsed", {{true, 0, kTriple, 0}, {true, 0, kTriple, 0}}, {}},
        UsedCase{"loneFeatureIsUnusedManualKept",
                 {{true,
                   0,
                   {{'S', "S1", 0, 0}, {'S', "S2", 0, 0}, {'S', "S3", 0, 0}, {'S', "X", 4, 5}},
                   0},
                  {true, 0, {{'S', "S1", 0, 0}, {'S', "S2", 0, 0}, {'S', "S3", 4, 4}}, 0}},
                 {}},
        UsedCase{"geodeticPartnerKeepsFeatureInUse",
                 {{true, 0, kTriple, 0},
                  {true,
                   0,
                   {{'S', "S1", 0, 0}, {'T', "T2", 0, 0}, {'P', "P3", 0, 0}, {'P', "G4", 1, 0}},
                   0}},
                 {{"G4", 0, 0}, {"S1", 0, 0}, {"T2", 0, 0}, {"Q9", 4, 5}}},
        UsedCase{"scanWithTwoFeaturesIsUnused",
                 {{true, 0, kTriple, 0},
                  {true, 0, kTriple, 0},
                  {true, 0, {{'S', "S1", 0, 0}, {'T', "T2", 0, 0}}, 0x100}},
                 {}},
        UsedCase{"planesDoNotMakeAScanUsable",
                 {{true, 0, kTriple, 0},
                  {true, 0, kTriple, 0},
                  {true, 0, {{'S', "S1", 0, 0}, {'T', "T2", 0, 0}, {'E', "E1", 1, 1}}, 0x100}},
                 {}},
        UsedCase{"scanWithoutPoseIsUnused",
                 {{true, 0, kTriple, 0}, {true, 0, kTriple, 0}, {false, 0x4, kTriple, 0x104}},
                 {}},
        UsedCase{"disabledFeatureIsLeftAlone",
                 {{true,
                   0,
                   {{'S', "S1", 0, 0}, {'S', "S2", 0, 0}, {'S', "S3", 0, 0}, {'S', "S4", 3, 3}},
                   0},
                  {true,
                   0,
                   {{'S', "S1", 0, 0}, {'S', "S2", 0, 0}, {'S', "S3", 0, 0}, {'S', "S4", 2, 2}},
                   0}},
                 {}},
        // Below three usable geodetic points none is used; what the user set
        // (Manual, Disabled) stays.
        UsedCase{"twoGeodeticsAreUnusedAndKeepTheirBits",
                 {{true, 0, kTriple, 0}, {true, 0, kTriple, 0}},
                 {{"S1", 0, 1}, {"T2", 4, 5}, {"P3", 2, 3}, {"P3", 6, 7}}},
        UsedCase{"singleEnabledScanRunsAlone",
                 {{true, 0x100, kTriple, 0}, {true, 0x1, kTriple, 0x101}},
                 {}},
        // The search left every other scan apart (Unused, posed): the origin
        // stays the datum, also when an earlier run marked it Unused.
        UsedCase{"originLeftAloneByTheSearchTakesPart",
                 {{true, 0x140, {{'S', "O1", 0, 1}, {'T', "O2", 0, 1}}, 0x40},
                  {true, 0x100, kTriple, 0x100},
                  {true, 0x100, kTriple, 0x100}},
                 {}},
        UsedCase{"originWithoutFeaturesBesideUsableScansIsUnused",
                 {{true, 0x40, {}, 0x140}, {true, 0, kTriple, 0}, {true, 0, kTriple, 0}},
                 {}},
        // Three geodetic points give the datum; an origin tied to none of
        // them cannot take part.
        UsedCase{"originUntiedToThreeGeodeticsIsUnused",
                 {{true, 0x40, {}, 0x140},
                  {false, 0, {{'S', "G1", 0, 0}, {'S', "G2", 0, 0}, {'S', "G3", 0, 0}}, 0x100},
                  {true, 0x100, {}, 0x100}},
                 {{"G1", 0, 0}, {"G2", 0, 0}, {"G3", 0, 0}}},
        UsedCase{
            "disabledOriginStaysOut",
            {{true, 0x41, {}, 0x141}, {true, 0x100, kTriple, 0x100}, {true, 0x100, kTriple, 0x100}},
            {}}),
    [](const auto &info) { return std::string(info.param.name); });

// One full run of the task over the network's scans, without geodetic points.
std::shared_ptr<RegistrationTask> runRegistration(const regnet::Network &net)
{
    auto task = RegistrationTask::getInstance();
    task->setElement(net.registration);
    task->scans = net.scans;
    task->geodetics.clear();
    task->doubtful.clear();
    task->start();
    task->wait();
    return task;
}

TEST(RegistrationTaskRun, AllScansDisabledEndsWithoutAdjustment)
{
    regnet::Network net = regnet::make(regnet::Plan{});
    for (const auto &s : net.scans) {
        s->setRegStatus(REGSTATUS_DISABLED);
    }
    LogCapture log;
    const auto task = runRegistration(net);
    EXPECT_TRUE(task->getErrorCode() & ktdefs::STATUSERROR_UNINITSCANS);
    EXPECT_TRUE(log.contains("ERROR: All scans disabled"));
    EXPECT_FALSE(log.contains("Start Adjustment Helmert"));
    for (const auto &s : net.scans) {
        EXPECT_FALSE(s->getRegStatus() & REGSTATUS_REGISTERED);
    }
}

// The user's answer to Unused scans is to disable them and run again; that
// must not take the datum away when the origin was all the search placed.
TEST(RegistrationTaskRun, OriginLeftAloneKeepsTheDatumOnRerun)
{
    regnet::Plan plan;
    plan.scans = 3;
    regnet::Network net = regnet::make(plan);
    const auto origin = net.scans[0];
    ASSERT_TRUE(origin->getRegStatus() & REGSTATUS_ORIGIN);
    int n = 0;
    for (const auto &f : origin->getFeatures()) {
        f->setName(QString("Own%1").arg(n++));
    }
    net.scans[1]->setRegStatus(REGSTATUS_UNUSED);
    net.scans[2]->setRegStatus(REGSTATUS_UNUSED);
    const cv::Mat originPose = origin->getMotion().clone();

    for (int run = 0; run < 2; ++run) {
        SCOPED_TRACE(run == 0 ? "first run" : "rerun");
        if (run == 1) {
            for (const auto &s : net.scans) {
                if (s->getRegStatus() & REGSTATUS_UNUSED) {
                    s->setRegStatus(s->getRegStatus() | REGSTATUS_DISABLED);
                }
            }
        }
        LogCapture log;
        const auto task = runRegistration(net);
        EXPECT_EQ(task->getErrorCode(), quint32(ktdefs::STATUSERROR_NONE));
        EXPECT_FALSE(log.contains("ERROR: All scans disabled"));
        EXPECT_FALSE(origin->getRegStatus() & (REGSTATUS_UNUSED | REGSTATUS_DISABLED));
        // Alone, the datum stays where it was.
        EXPECT_TRUE(origin->getRegStatus() & REGSTATUS_REGISTERED);
        EXPECT_LT(cv::norm(origin->getMotion() - originPose), 1e-9);
        for (int s = 1; s < net.scans.size(); ++s) {
            EXPECT_TRUE(net.scans[s]->getRegStatus() & REGSTATUS_UNUSED) << "scan " << s;
            EXPECT_FALSE(net.scans[s]->getRegStatus() & REGSTATUS_REGISTERED) << "scan " << s;
        }
    }
    EXPECT_TRUE(net.scans[1]->getRegStatus() & REGSTATUS_DISABLED);
}

TEST(RegistrationTaskRun, WrongElementIsRefused)
{
    auto task = RegistrationTask::getInstance();
    task->setElement(std::make_shared<ElementScan>());
    task->start();
    task->wait();
    EXPECT_TRUE(task->getErrorCode() & ktdefs::STATUSERROR_UNINITSCANS);
}

// What the search left in doubt, and what the adjustment finds fixed worse
// than a registration states, is never Registered under success; a rerun on
// the scans kept keeps the doubt.
struct DoubtCase
{
    const char *name;
    regnet::Network (*site)();
    // Scans the search left weak or ambiguous, and those it left apart.
    std::vector<int> searchDoubt, leftApart;
    // The rerun: one more scan disabled, the search naming no doubt, and
    // one scan that its search placed elsewhere (a storey lower) or none.
    int disabledOnRerun, movedOnRerun;
    bool success;
    // The scans named in doubt; with orMore, at least those.
    std::vector<int> named;
    bool orMore;
    // Whether another registration is adjusted between the two runs.
    bool otherBetween = false;
};

regnet::Network ring()
{
    return regnet::make(regnet::Plan{});
}

regnet::Network longChain()
{
    return regnet::chain(60, 3);
}

// Measured ten times better than stated: the variance factor is about a
// hundredth, but the stated accuracy is all a registration may claim.
regnet::Network longChainBetterThanStated()
{
    return regnet::chain(60, 3, 0.0001);
}

class AdjustmentDoubt : public ::testing::TestWithParam<DoubtCase>
{
};

TEST_P(AdjustmentDoubt, NeverRegisteredUnderSuccess)
{
    const DoubtCase &c = GetParam();
    regnet::Network net = c.site();
    for (int k : c.leftApart) {
        net.scans[k]->setRegStatus(REGSTATUS_UNUSED);
    }
    auto task = RegistrationTask::getInstance();
    QSet<qint64> doubt;
    for (int k : c.searchDoubt) {
        doubt.insert(net.scans[k]->getScanID());
    }
    LogCapture log;
    for (int run = 0; run < (c.disabledOnRerun >= 0 ? 2 : 1); ++run) {
        if (run == 1 && c.otherBetween) {
            regnet::Network other = ring();
            task->setElement(other.registration);
            task->scans = other.scans;
            task->geodetics.clear();
            task->doubtful.clear();
            task->start();
            task->wait();
        }
        if (run == 1) {
            net.scans[c.disabledOnRerun]->setRegStatus(REGSTATUS_DISABLED);
            doubt.clear();
            log.clear();
            if (c.movedOnRerun >= 0) {
                // Its features read as the same points from 3.5 m higher.
                const cv::Mat lift = regnet::pose(0.0, 0.0, 3.5, 0.0, 0.0, 0.0);
                for (const auto &f : net.scans[c.movedOnRerun]->getFeatures()) {
                    f->setPosition(cv::Mat(lift * f->getPosition()));
                }
            }
        }
        task->setElement(net.registration);
        task->scans = net.scans;
        task->geodetics.clear();
        task->doubtful = doubt;
        task->start();
        task->wait();
    }
    const quint32 code = task->getErrorCode();
    EXPECT_EQ(code == quint32(ktdefs::STATUSERROR_NONE), c.success) << std::hex << code;
    EXPECT_EQ(bool(code & ktdefs::STATUSERROR_NOTENOUTHFEATURES), !c.success);
    const QSet<qint64> named = task->getWeakScans();
    for (int k : c.named) {
        EXPECT_TRUE(named.contains(net.scans[k]->getScanID())) << "scan " << k;
    }
    if (!c.orMore) {
        EXPECT_EQ(named.size(), int(c.named.size()));
    }
    for (int k = 0; k < net.scans.size(); ++k) {
        const auto &scan = net.scans[k];
        const bool registered = scan->getRegStatus() & REGSTATUS_REGISTERED;
        if (named.contains(scan->getScanID())) {
            EXPECT_TRUE(log.contains(scan->getName() + "\" Registered in doubt")) << "scan " << k;
        }
        if (std::find(c.leftApart.begin(), c.leftApart.end(), k) != c.leftApart.end()) {
            EXPECT_FALSE(registered) << "scan " << k;
        }
        if (!registered) {
            continue;
        }
        // Whatever the reason, a scan off the truth is named.
        const cv::Mat d = cv::Mat(cv::invertMotion(net.truePoses[k])) * scan->getMotion();
        const double turn =
            std::acos(std::clamp((cv::trace(d(cv::Rect(0, 0, 3, 3)))[0] - 1.0) / 2.0, -1.0, 1.0));
        const double shift = cv::norm(d(cv::Rect(3, 0, 1, 3)));
        if (shift > 0.1 || turn > 0.001) {
            EXPECT_TRUE(named.contains(scan->getScanID()))
                << "scan " << k << " off by " << shift << " m, " << turn << " rad";
        }
    }
}

INSTANTIATE_TEST_SUITE_P(
    Runs, AdjustmentDoubt,
    ::testing::Values(
        DoubtCase{"clean", ring, {}, {}, -1, -1, true, {}, false},
        DoubtCase{"searchWeak", ring, {2}, {}, -1, -1, false, {2}, false},
        // Both sides of a contradiction: the one left apart
        // is not adjusted, the one placed is named.
        DoubtCase{"ambiguous", ring, {1, 3}, {3}, -1, -1, false, {1}, false},
        DoubtCase{"ambiguousLeftApart", ring, {3}, {3}, -1, -1, true, {}, false},
        DoubtCase{"driftedChain", longChain, {}, {}, -1, -1, false, {59}, true},
        DoubtCase{
            "chainBetterThanStated", longChainBetterThanStated, {}, {}, -1, -1, false, {59}, true},
        DoubtCase{"rerunKeepsTheDoubt", ring, {2}, {}, 1, -1, false, {2}, false},
        DoubtCase{"rerunAfterAnotherRegistrationKeepsTheDoubt",
                  ring,
                  {2},
                  {},
                  1,
                  -1,
                  false,
                  {2},
                  false,
                  true},
        // The first run placed every scan firmly; what its rerun places
        // elsewhere contradicts it.
        DoubtCase{"rerunMovesAScan", ring, {}, {}, 1, 3, false, {3}, false}),
    [](const auto &info) { return std::string(info.param.name); });

// Rows, and the order the adjustment visits the scans in, follow the
// registration's list: ordered by the objects' addresses, they differed from
// run to run, and so did the sums of the normal equations and the datum.
TEST(AdjustmentLayout, ScansTakeTheirListsOrderWhateverTheirAddresses)
{
    regnet::Plan plan;
    plan.scans = 4;
    regnet::Network net = regnet::make(plan);
    net.scans[2]->setRegStatus(net.scans[2]->getRegStatus() | REGSTATUS_DISABLED);
    QList<std::shared_ptr<ElementScan>> listed = net.scans;
    std::sort(listed.begin(), listed.end(), std::greater<>());
    listed.append(listed.front());

    const ScanIndexMap rows = getScanIndexMap(listed);
    QList<std::shared_ptr<ElementScan>> expected;
    for (const auto &scan : listed) {
        if (scan != net.scans[2] && !expected.contains(scan)) {
            expected.append(scan);
        }
    }
    EXPECT_EQ(rows.keys(), expected);
    int k = 0;
    for (const auto &[scan, row] : rows) {
        EXPECT_EQ(row, 6 * k++);
        EXPECT_EQ(rows.value(scan), row);
    }

    // With no scan marked as the origin, the first listed one holds the datum.
    for (const auto &scan : net.scans) {
        scan->setRegStatus(scan->getRegStatus() & ~REGSTATUS_ORIGIN);
    }
    net.registration->setStabilize(false);
    AdjustmentHelmert adjustment(net.registration);
    adjustment.setScans(listed);
    adjustment.setFeatures(regnet::allFeatures(net));
    ASSERT_TRUE(adjustment.prepareConstraints());
    QList<int> held;
    for (const auto &o : adjustment.getObservations()) {
        if (o->getType() == ElementType::GHMAbsolute6) {
            held.append(o->Sub);
        }
    }
    EXPECT_EQ(held, QList<int>{0});
}

TEST(AdjustmentLayout, OneRowBlockPerScanPointAndGeodetic)
{
    regnet::Plan plan;
    plan.scans = 3;
    plan.spheres = 5;
    regnet::Network net = regnet::make(plan);
    regnet::addGeodetics(net, 3, 0.001, 2);
    // One extra feature named like nothing else: a tie point of its own.
    auto lone = std::make_shared<ElementPointFeature>();
    lone->setName("Lone");
    lone->setPosition(regnet::homogeneous({1, 2, 3}));
    net.scans[1]->addChild(lone);
    net.registration->setStabilize(true);
    AdjustmentHelmert adjustment(net.registration);
    adjustment.setScans(net.scans);
    adjustment.setFeatures(regnet::allFeatures(net));
    adjustment.setGeodetics(net.geodetics);
    LogCapture log;
    ASSERT_TRUE(adjustment.prepareConstraints());
    // 3 scans, 3 geodetic points (which are also spheres S0-S2), S3, S4, Lone.
    EXPECT_TRUE(log.contains("Length of ParameterVector:  36"));
    QMap<int, int> kinds;
    for (const auto &o : adjustment.getObservations()) {
        kinds[o->getType()] += 1;
    }
    EXPECT_EQ(kinds[ElementType::GHMPoint], 3);
    EXPECT_EQ(kinds[ElementType::GHMAbsolute6], 3);
    EXPECT_EQ(kinds[ElementType::GHMHelmert], 16);
    const auto &obs = adjustment.getObservations();
    // Features named like a geodetic point use its rows.
    for (const auto &o : obs) {
        if (o->getType() == ElementType::GHMHelmert && o->getName() == "S1") {
            EXPECT_EQ(std::static_pointer_cast<ElementGHMHelmert>(o)->SubX, 18 + 3);
        }
    }
    const cv::Mat_<double> x = adjustment.buildApproxVector();
    ASSERT_EQ(x.rows, 36);
    // The lone point's approximation is its position moved by its scan's pose.
    const cv::Mat expected = net.scans[1]->getMotion() * regnet::homogeneous({1, 2, 3});
    EXPECT_LT(cv::norm(x.rowRange(33, 36) - expected.rowRange(0, 3)), 1e-9);
}

TEST(AdjustmentLayout, InclinometerLeavesTheOriginTiltFree)
{
    regnet::Plan plan;
    plan.scans = 2;
    regnet::Network net = regnet::make(plan);
    net.scans[0]->setInclinometer(regnet::pose(0, 0, 0, 0.01, -0.02, 0.5));
    net.registration->setUseInclinometer(true);
    net.registration->setStabilize(false);
    AdjustmentHelmert adjustment(net.registration);
    adjustment.setScans(net.scans);
    adjustment.setFeatures(regnet::allFeatures(net));
    ASSERT_TRUE(adjustment.prepareConstraints());
    const int k = getScanIndexMap(net.scans).value(net.scans[0]);
    int found = 0;
    for (const auto &o : adjustment.getObservations()) {
        if (o->getType() == ElementType::GHMAbsolute6) {
            EXPECT_EQ(o->Sub, k);
            EXPECT_EQ(o->Czz.at<double>(0, 0), 1e-12);
            EXPECT_EQ(o->Czz.at<double>(5, 5), 1e-12);
            EXPECT_NEAR(o->Czz.at<double>(3, 3), CV_PI * CV_PI / 16, 1e-12);
            ++found;
        } else if (o->getType() == ElementType::GHMInclinometer) {
            EXPECT_EQ(o->Sub, k + 3);
            EXPECT_NEAR(o->z.at<double>(0), 0.01, 1e-12);
            EXPECT_NEAR(o->z.at<double>(1), -0.02, 1e-12);
            ++found;
        }
    }
    EXPECT_EQ(found, 2);
}

} // namespace
