#include <gtest/gtest.h>

#include "ConstellationFixture.h"
#include "ConstellationRun.h"
#include "ConstellationTask.h"
#include "SearchCluster.h"
#include "SearchGroup.h"
#include "SearchTriangle.h"
#include "TestSupport.h"
#include "foundation/ktdefsHelper.h"

#include <QMap>
#include <QSet>
#include <QThread>

#include <chrono>
#include <condition_variable>
#include <limits>
#include <mutex>
#include <random>

using namespace constellationfixture;

namespace {

constexpr int kManual = SearchGroup::FeatureManual;
constexpr double kNoise = 0.0005;

// Five scans around a field of 25 spheres, each seeing 15 of them; scan 0 is
// the origin.
struct FiveScans
{
    std::vector<cv::Mat_<double>> field;
    std::vector<ScanView> views;
};

FiveScans fiveScans()
{
    FiveScans f;
    f.field = sphereField(25, 42);
    f.views = scansAlong(5, 25, 15, 99);
    return f;
}

struct Outcome
{
    QList<int> groups;
    QList<cv::Mat> poses;
    // For every field point, the names its features carry (one when all agree).
    QMap<int, QSet<QString>> names;
};

Outcome outcome(const FiveScans &f, const Project &p)
{
    Outcome o;
    for (int k = 0; k < 5; ++k) {
        o.groups.append(p.scans[k]->getRegGroup());
        o.poses.append(p.scans[k]->getMotion().clone());
        for (int s = 0; s < int(f.views[k].seen.size()); ++s)
            o.names[f.views[k].seen[s]].insert(p.spheres[k][s]->getName());
    }
    return o;
}

} // namespace

TEST(GlobalSearch, FiveShuffledScansEndAsOneGroupWithCommonNamesAndTruePoses)
{
    const FiveScans f = fiveScans();
    QList<Outcome> runs;
    for (int run = 0; run < 2; ++run) {
        Project p = project(f.field, f.views, kNoise, 7, {3, 0, 4, 1, 2});
        p.scans[0]->setRegStatus(REGSTATUS_ORIGIN);
        const quint32 code = runConstellation(p.registration);
        EXPECT_FALSE(code & ktdefs::STATUSERROR_UNINITSCANS);
        const Outcome o = outcome(f, p);
        // One group, nobody unused.
        for (int k = 0; k < 5; ++k) {
            EXPECT_EQ(o.groups[k], o.groups[0]);
            EXPECT_FALSE(p.scans[k]->getRegStatus() & REGSTATUS_UNUSED) << k;
        }
        // One name per sphere, a different one for every sphere.
        QSet<QString> used;
        for (auto it = o.names.cbegin(); it != o.names.cend(); ++it) {
            EXPECT_EQ(it.value().size(), 1) << "sphere " << it.key();
            for (const QString &n : it.value()) {
                EXPECT_FALSE(used.contains(n)) << n.toStdString();
                used.insert(n);
            }
        }
        // Poses relative to the origin scan as in truth, within the noise: each
        // join moves a scan by the motion of three noisy spheres some metres
        // apart, and scans sit up to 30 m from the origin scan.
        const cv::Mat base = cv::invertMotion(f.views[0].pose);
        for (int k = 0; k < 5; ++k) {
            double angle = 0, shift = 0;
            poseDifference(cv::Mat(base * f.views[k].pose), o.poses[k], angle, shift);
            EXPECT_LT(shift, 20 * kNoise) << k;
            EXPECT_LT(angle, 0.001) << k;
        }
        runs.append(o);
    }
    EXPECT_EQ(runs[0].groups, runs[1].groups);
    for (auto it = runs[0].names.cbegin(); it != runs[0].names.cend(); ++it)
        EXPECT_EQ(it.value(), runs[1].names.value(it.key()));
    // The parallel search may settle on another triangle of the same spheres,
    // so the poses agree within the noise rather than to the last bit.
    for (int k = 0; k < 5; ++k) {
        double angle = 0, shift = 0;
        poseDifference(runs[0].poses[k], runs[1].poses[k], angle, shift);
        EXPECT_LT(shift, 20 * kNoise);
        EXPECT_LT(angle, 0.001);
    }
}

TEST(GlobalSearch, WithoutDatumNothingIsTouched)
{
    const FiveScans f = fiveScans();
    Project p = project(f.field, f.views, 0.0005, 7);
    for (int k = 0; k < 5; ++k) {
        p.scans[k]->setMotion(f.views[k].pose.clone());
        p.scans[k]->setRegGroup(7 + k);
        p.scans[k]->setRegStatus(REGSTATUS_REGISTERED | REGSTATUS_EXTERN);
    }
    // Two active geodetic points and a disabled one are no datum.
    for (int i = 0; i < 3; ++i)
        p.registration->addChild(
            feature<ElementGeodeticPoint>(QString("G%1").arg(i), f.field[i], i == 2 ? 5 | 0x2 : 5));
    LogCapture log;
    const quint32 code = runConstellation(p.registration);
    EXPECT_TRUE(code & ConstellationTask::STATUSERROR_NODATUM);
    EXPECT_TRUE(log.contains(" No Datum"));
    for (int k = 0; k < 5; ++k) {
        EXPECT_EQ(cv::norm(p.scans[k]->getMotion(), f.views[k].pose), 0.0);
        EXPECT_EQ(p.scans[k]->getRegGroup(), 7 + k);
        EXPECT_EQ(p.scans[k]->getRegStatus(), REGSTATUS_REGISTERED | REGSTATUS_EXTERN);
        EXPECT_EQ(p.spheres[k][0]->getName(), QString("K%1_%2").arg(k).arg(f.views[k].seen[0]));
    }
}

TEST(GlobalSearch, ManualNamesConnectGroupsAndAContradictingMotionIsRefused)
{
    // Two scans sharing only four spheres, too few for the automatic search
    // (its break overlap is five) but named by hand in both.
    const auto field = sphereField(10, 5);
    std::vector<ScanView> views(2);
    views[0].pose = motion(0, 0, 0, 0, 0, 0);
    views[1].pose = motion(6, -2, 0.3, 0, 0, 0.9);
    views[0].seen = {0, 1, 2, 3, 4, 5, 6};
    views[1].seen = {3, 4, 5, 6, 7, 8, 9};
    for (bool contradict : {false, true}) {
        Project p = project(field, views, 0.0003, 3);
        p.scans[0]->setRegStatus(REGSTATUS_ORIGIN);
        for (int s = 3; s < 7; ++s) {
            auto a = p.spheres[0][s], b = p.spheres[1][s - 3];
            a->setName(QString("Hand%1").arg(s));
            b->setName(QString("Hand%1").arg(contradict && s == 3   ? 4
                                             : contradict && s == 4 ? 3
                                                                    : s));
            a->setStatus(a->getStatus() | kManual);
            b->setStatus(b->getStatus() | kManual);
        }
        LogCapture log;
        const quint32 code = runConstellation(p.registration);
        if (!contradict) {
            EXPECT_TRUE(log.contains("Merge by single manual: #"));
            EXPECT_FALSE(code & ktdefs::STATUSERROR_UNINITSCANS);
            EXPECT_EQ(p.scans[0]->getRegGroup(), p.scans[1]->getRegGroup());
            double angle = 0, shift = 0;
            poseDifference(views[1].pose, p.scans[1]->getMotion(), angle, shift);
            EXPECT_LT(shift, 0.003);
            EXPECT_EQ(p.spheres[1][0]->getName(), "Hand3");
        } else {
            EXPECT_TRUE(code & ktdefs::STATUSERROR_UNINITSCANS);
            EXPECT_NE(p.scans[0]->getRegGroup(), p.scans[1]->getRegGroup());
            EXPECT_TRUE(p.scans[1]->getRegStatus() & REGSTATUS_UNUSED);
            EXPECT_FALSE(p.scans[0]->getRegStatus() & REGSTATUS_UNUSED);
            EXPECT_EQ(p.spheres[1][0]->getName(), "Hand4");
            EXPECT_EQ(p.spheres[0][3]->getName(), "Hand3");
        }
    }
}

TEST(GlobalSearch, KeptGroupIdsAreSkippedAndDisabledScansReset)
{
    auto registration = std::make_shared<ElementRegistration>();
    auto cluster = std::make_shared<ElementTransform>();
    registration->addChild(cluster);
    auto keepA = scan("KeepA", 1, motion(1, 0, 0, 0, 0, 0), 0x10 | REGSTATUS_ORIGIN);
    auto keepB = scan("KeepB", 2, motion(2, 0, 0, 0, 0, 0), 0x10);
    keepA->setRegGroup(2);
    keepB->setRegGroup(2);
    auto fresh1 = scan("Fresh1", 3, motion(3, 0, 0, 0, 0, 0));
    auto fresh2 = scan("Fresh2", 4, motion(4, 0, 0, 0, 0, 0));
    auto disabled = scan("Off", 5, motion(5, 0, 0, 0, 0, 0), REGSTATUS_DISABLED);
    disabled->setRegGroup(9);
    for (const auto &s : {keepA, keepB, fresh1, fresh2, disabled})
        cluster->addChild(s);
    std::shared_ptr<ElementScan> origin;
    auto clusters =
        ConstellationTask::getInstance()->buildInitialSearchClusters(registration, origin);
    ASSERT_EQ(clusters.size(), 1);
    EXPECT_EQ(origin, keepA);
    EXPECT_EQ(clusters[0]->groups.size(), 3);
    EXPECT_EQ(fresh1->getRegGroup(), 1);
    EXPECT_EQ(fresh2->getRegGroup(), 3);
    EXPECT_EQ(cv::norm(keepB->getMotion(), motion(2, 0, 0, 0, 0, 0)), 0.0);
    EXPECT_EQ(cv::norm(fresh1->getMotion(), cv::Mat::eye(4, 4, CV_64F)), 0.0);
    EXPECT_EQ(disabled->getRegGroup(), -1);
    EXPECT_EQ(cv::norm(disabled->getMotion(), cv::Mat::eye(4, 4, CV_64F)), 0.0);
}

TEST(GlobalSearch, SingleEnabledScanCountsAsUnused)
{
    auto registration = std::make_shared<ElementRegistration>();
    auto cluster = std::make_shared<ElementTransform>();
    registration->addChild(cluster);
    cluster->addChild(scan("One", 1, cv::Mat(), REGSTATUS_REGISTERED));
    cluster->addChild(scan("Gone", 2, cv::Mat(), REGSTATUS_VIRTUAL));
    bool unused = false, unregistered = true;
    EXPECT_EQ(ConstellationTask::getRegistrationScans(registration, unused, unregistered).size(),
              1);
    EXPECT_TRUE(unused);
    EXPECT_FALSE(unregistered);
}

TEST(ClusterMerge, TriangleWithoutMotionIsNotJoined)
{
    auto t = std::make_shared<SearchTriangle>();
    t->vertexA = point(0, 0, 0);
    t->vertexB = point(1, 0, 0);
    t->vertexC = point(2, 0, 0); // collinear
    t->reference = std::make_shared<SearchTriangle>();
    t->reference->vertexA = point(0, 0, 0);
    t->reference->vertexB = point(1, 0, 0);
    t->reference->vertexC = point(2, 0, 0);
    EXPECT_TRUE(SearchCluster::computeTriangleMotion(t).empty());
    t->vertexC = point(0, 3, 0);
    t->reference->vertexC = point(0, 3, 0);
    const cv::Mat_<double> m = SearchCluster::computeTriangleMotion(t);
    ASSERT_EQ(m.rows, 4);
    EXPECT_LT(cv::norm(m, cv::Mat::eye(4, 4, CV_64F)), 1e-9);
}

// A join fits its motion to every feature pair it agrees on. Half of them
// lie within a few decimetres of their centroid, where a millimetre of noise
// turns their direction by milliradians; weighed as much as the far ones,
// they turn the motion by about a milliradian, which a row of a hundred
// joins carries metres out. The least squares weighs each by its lever.
TEST(ClusterMerge, JoinMotionFitsAgreeingPairsByTheirLever)
{
    std::mt19937 rng(7);
    std::normal_distribution<double> noise(0.0, 0.001);
    std::uniform_real_distribution<double> near(-0.3, 0.3), far(-12.0, 12.0), height(0.0, 3.0);
    const cv::Mat_<double> truth = motion(8.0, 1.0, 0.1, 0.002, -0.001, 0.7);
    auto t = std::make_shared<SearchTriangle>();
    t->reference = std::make_shared<SearchTriangle>();
    for (int k = 0; k < 24; ++k) {
        const bool close = k % 2 == 0;
        const cv::Vec3d own = close ? cv::Vec3d(near(rng), near(rng), 1.5 + near(rng))
                                    : cv::Vec3d(far(rng), far(rng), height(rng));
        const cv::Mat_<double> moved = truth * point(own[0], own[1], own[2]);
        t->agreeingOwn.append(own + cv::Vec3d(noise(rng), noise(rng), noise(rng)));
        t->agreeingPartner.append(cv::Vec3d(moved(0), moved(1), moved(2)) +
                                  cv::Vec3d(noise(rng), noise(rng), noise(rng)));
    }
    const cv::Mat_<double> m = SearchCluster::computeTriangleMotion(t);
    ASSERT_EQ(m.rows, 4);
    double angle = 0, shift = 0;
    constellationfixture::poseDifference(cv::Mat(truth), cv::Mat(m), angle, shift);
    EXPECT_LT(angle, 1e-4);
    EXPECT_LT(shift, 0.002);
}

TEST(ClusterMerge, JoinThatWouldMergeTwoManualNamesIsRefused)
{
    // The groups share four spheres (three and one more that supports
    // them); the one at p0 is "X" in the first group and "Y" in the second,
    // while "Y" is a hand-given name in the first and "X" one in the second,
    // and likewise at p3. Every triangle of the four holds p0 or p3, and
    // naming it alike would merge two names the user gave to different
    // points.
    const cv::Mat_<double> m = motion(3, 1, 0, 0, 0, 0.5);
    const std::vector<cv::Mat_<double>> shared = {point(0, 0, 0), point(6, 0, 0), point(2, 5, 0.5),
                                                  point(-3, 4, 1)};
    auto first = scan("First", 1, motion(0, 0, 0, 0, 0, 0), REGSTATUS_ORIGIN);
    auto second = scan("Second", 2, motion(0, 0, 0, 0, 0, 0));
    const QStringList namesFirst = {"X", "A1", "A2", "A3"}, namesSecond = {"Y", "B1", "B2", "B3"};
    for (int i = 0; i < 4; ++i) {
        first->addChild(feature<ElementSphereFeature>(namesFirst[i], shared[i]));
        second->addChild(
            feature<ElementSphereFeature>(namesSecond[i], cv::Mat_<double>(m * shared[i])));
    }
    first->addChild(feature<ElementSphereFeature>("Y", point(20, 0, 0), kManual));
    second->addChild(feature<ElementSphereFeature>("X", point(-20, 9, 0), kManual));
    first->addChild(feature<ElementSphereFeature>("B3", point(20, 12, 0), kManual));
    second->addChild(feature<ElementSphereFeature>("A3", point(-20, -9, 0), kManual));
    auto registration = std::make_shared<ElementRegistration>();
    SearchCluster cluster(registration);
    for (const auto &s : {first, second}) {
        auto g = std::make_shared<SearchGroup>();
        g->setGroupId(int(s->getScanID()));
        g->addElement(s);
        cluster.groups.append(g);
    }
    LogCapture log;
    EXPECT_FALSE(cluster.merge());
    EXPECT_EQ(cluster.groups.size(), 2);
    EXPECT_TRUE(log.contains("Manual names contradict"));
    EXPECT_EQ(cv::norm(second->getMotion(), cv::Mat::eye(4, 4, CV_64F)), 0.0);
    EXPECT_EQ(second->getFeatures()[0]->getName(), "Y");
    EXPECT_EQ(first->getFeatures()[0]->getName(), "X");
}

TEST(GlobalSearch, GeodeticPointsFixTheFrameAndNameTheirSpheres)
{
    const FiveScans f = fiveScans();
    Project p = project(f.field, f.views, kNoise, 11);
    // Four control points on spheres that scan 0 sees, and one disabled.
    QList<std::shared_ptr<ElementGeodeticPoint>> points;
    for (int n = 0; n < 5; ++n) {
        const int i = f.views[0].seen[n];
        auto g = feature<ElementGeodeticPoint>(QString("GP%1").arg(i), f.field[i], n == 4 ? 7 : 5);
        p.registration->addChild(g);
        points.append(g);
    }
    const quint32 code = runConstellation(p.registration);
    EXPECT_FALSE(code & ktdefs::STATUSERROR_UNINITSCANS);
    for (int k = 0; k < 5; ++k) {
        double angle = 0, shift = 0;
        poseDifference(f.views[k].pose, p.scans[k]->getMotion(), angle, shift);
        EXPECT_LT(shift, 20 * kNoise) << k;
        EXPECT_LT(angle, 0.001) << k;
        EXPECT_FALSE(p.scans[k]->getRegStatus() & REGSTATUS_UNUSED) << k;
    }
    for (int n = 0; n < 4; ++n) {
        EXPECT_EQ(p.spheres[0][n]->getName(), points[n]->getName());
        EXPECT_EQ(points[n]->getStatus() & 1, 0) << n;
    }
    EXPECT_NE(p.spheres[0][4]->getName(), points[4]->getName());
}

TEST(GlobalSearch, ClustersNeedUsableScansAndMayRefuseGeodetics)
{
    auto registration = std::make_shared<ElementRegistration>();
    auto onlyVirtual = std::make_shared<ElementTransform>();
    auto noGeodetics = std::make_shared<ElementTransform>();
    noGeodetics->setUseGeodetics(false);
    registration->addChild(onlyVirtual);
    registration->addChild(noGeodetics);
    onlyVirtual->addChild(scan("V", 1, cv::Mat(), REGSTATUS_VIRTUAL));
    onlyVirtual->addChild(scan("D", 2, cv::Mat(), REGSTATUS_DISABLED));
    auto o1 = scan("O1", 3, cv::Mat(), REGSTATUS_ORIGIN);
    auto o2 = scan("O2", 4, cv::Mat(), REGSTATUS_ORIGIN);
    noGeodetics->addChild(o1);
    noGeodetics->addChild(o2);
    for (int i = 0; i < 3; ++i)
        registration->addChild(
            feature<ElementGeodeticPoint>(QString("G%1").arg(i), point(i, i * i, 0), 5));
    std::shared_ptr<ElementScan> origin;
    auto clusters =
        ConstellationTask::getInstance()->buildInitialSearchClusters(registration, origin);
    ASSERT_EQ(clusters.size(), 1);
    EXPECT_EQ(origin, o2); // the last origin scan wins
    ASSERT_EQ(clusters[0]->groups.size(), 2);
    EXPECT_FALSE(clusters[0]->groups[0]->containsType(ElementType::GeodeticPoint));
}

// Counts the merge rounds a search reports, so that a test can wait until a
// search is under way and see how much of it ran after a stop.
class MergeRounds : public CStatusAdapter
{
public:
    void setStatus(QString text, float progress, float total) override
    {
        if (text.startsWith(QLatin1String("Merge "))) {
            std::lock_guard<std::mutex> lock(mutex);
            ++rounds;
            if (rounds > stopAt) {
                ++afterStop;
            }
            lastProgress = progress;
            lastTotal = total;
            changed.notify_all();
        }
        CStatusAdapter::setStatus(text, progress, total);
    }
    bool waitForRounds(int n)
    {
        std::unique_lock<std::mutex> lock(mutex);
        return changed.wait_for(lock, std::chrono::minutes(2), [&] { return rounds >= n; });
    }
    // Marks the rounds reported so far as before the stop.
    void stopNow(CStatusAdapter &task)
    {
        std::lock_guard<std::mutex> lock(mutex);
        stopAt = rounds;
        task.setTryStop(true);
    }

    std::mutex mutex;
    std::condition_variable changed;
    int rounds = 0;
    int stopAt = std::numeric_limits<int>::max();
    int afterStop = 0;
    float lastProgress = 0, lastTotal = 0;
};

// Every status the task reports, in order.
class StatusLog : public CStatusAdapter
{
public:
    void setStatus(QString text, float progress, float total) override
    {
        {
            std::lock_guard<std::mutex> lock(mutex);
            reports.append({text, progress});
        }
        CStatusAdapter::setStatus(text, progress, total);
    }
    std::mutex mutex;
    QList<QPair<QString, float>> reports;
};

// The last rounds join few large groups and take most of the time: the
// progress moves while their searches run, and never steps back.
TEST(GlobalSearch, ProgressMovesWithinARoundAndNeverBack)
{
    const Strip strip = sphereStrip(40);
    Project p = project(strip.field, strip.views, kNoise, 40, strip.order);
    p.scans[0]->setRegStatus(REGSTATUS_ORIGIN);
    auto task = ConstellationTask::getInstance();
    task->setElement(p.registration);
    StatusLog log;
    task->addMaster(&log);
    task->start();
    ASSERT_TRUE(task->wait(600000));
    CStatusAdapter::detach(task.get(), &log);
    float last = -1.0f;
    int rounds = 0, within = 0;
    for (const auto &[text, progress] : log.reports) {
        if (text.startsWith(QLatin1String("Merge ")))
            ++rounds;
        else if (text.startsWith(QLatin1String("Searching for merge ")))
            within += progress > last ? 1 : 0;
        else
            continue;
        EXPECT_GE(progress, last) << text.toStdString();
        last = progress;
    }
    EXPECT_GT(rounds, 2);
    EXPECT_GE(within, rounds);
}

TEST(GlobalSearch, StopRequestEndsALongSearchSoon)
{
    const Strip strip = sphereStrip(40);
    Project p = project(strip.field, strip.views, kNoise, 40, strip.order);
    p.scans[0]->setRegStatus(REGSTATUS_ORIGIN);
    auto task = ConstellationTask::getInstance();
    task->setElement(p.registration);
    MergeRounds rounds;
    task->addMaster(&rounds);
    task->start();
    // Stopped once the first merge round is under way, not at a guessed
    // moment.
    ASSERT_TRUE(rounds.waitForRounds(1));
    rounds.stopNow(*task);
    ASSERT_TRUE(task->wait(600000));
    // A round that began as the stop came may still report; no round after
    // it does, and the search never reaches the last merge, which the whole
    // search does after some seven rounds.
    EXPECT_LE(rounds.afterStop, 1);
    EXPECT_LT(rounds.lastProgress, rounds.lastTotal - 1) << rounds.lastProgress;
    EXPECT_TRUE(task->getErrorCode() & ktdefs::JOB_INTERRUPTED);
    EXPECT_FALSE(task->isTryStop()); // cleared for the next run
}

namespace {

// How well a scan's correspondences fix its pose counts, not only how many
// there are: six spheres within a metre and a half, at a millimetre, turn
// the scan they place by a milliradian or more, and the search reports it
// weak; six across a room fix its turn to a tenth of one. Spheres stated
// loosely fix a scan's place no better than their accuracy allows, however
// widely they spread and so however firm its turn: on a row of hundreds of
// joins the far scans are so.
struct PrecisionCase
{
    const char *name;
    // Side and height of the box the shared spheres fill (metres).
    double extent, height;
    // The spheres' stated accuracy (metres).
    double stated;
    bool weak;
};

class PosePrecision : public ::testing::TestWithParam<PrecisionCase>
{
};

TEST_P(PosePrecision, ScansPlacedLooselyByTheirFeaturesAreWeak)
{
    const PrecisionCase &c = GetParam();
    std::mt19937 rng(5);
    const std::vector<cv::Mat_<double>> field =
        sphereBox(6, c.extent, 0.0, c.extent, c.height, c.extent / 4.0, rng);
    std::vector<ScanView> views(2);
    views[0].pose = motion(-4.0, -3.0, 1.5, 0.0, 0.0, 0.3);
    views[1].pose = motion(c.extent + 4.0, c.extent + 2.0, 1.4, 0.002, -0.001, 2.1);
    for (auto &v : views)
        for (int i = 0; i < int(field.size()); ++i)
            v.seen.push_back(i);
    Project p = project(field, views, 0.001, 9);
    p.registration->setSphereStd(c.stated);
    p.scans[0]->setRegStatus(REGSTATUS_ORIGIN);
    const quint32 code = runConstellation(p.registration);
    ASSERT_EQ(p.scans[1]->getRegGroup(), p.scans[0]->getRegGroup());
    EXPECT_FALSE(p.scans[1]->getRegStatus() & REGSTATUS_UNUSED);
    const QSet<qint64> weak = ConstellationTask::getInstance()->getWeakScans();
    EXPECT_EQ(weak.contains(p.scans[1]->getScanID()), c.weak);
    EXPECT_FALSE(weak.contains(p.scans[0]->getScanID()));
    EXPECT_EQ(bool(code & ktdefs::STATUSERROR_NOTENOUTHFEATURES), c.weak) << code;
}

INSTANTIATE_TEST_SUITE_P(
    SixSpheres, PosePrecision,
    ::testing::Values(PrecisionCase{"withinAMetreAndAHalf", 1.5, 1.5, 0.001, true},
                      // Its turn fixed to about half a milliradian: beyond a
                      // milliradian once in twenty or so.
                      PrecisionCase{"acrossSixMetres", 6.0, 3.0, 0.001, true},
                      PrecisionCase{"acrossARoom", 10.0, 3.0, 0.001, false},
                      PrecisionCase{"acrossAValleyStatedLoosely", 1000.0, 300.0, 0.15, true}),
    [](const auto &info) { return std::string(info.param.name); });

} // namespace
