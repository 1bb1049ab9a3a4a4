#include <gtest/gtest.h>

#include "AdjustmentHelmert.h"
#include "RegistrationNetwork.h"
#include "RegistrationTask.h"
#include "TestSupport.h"
#include "elements/ElementGHMHelmert.h"
#include "foundation/ktdefsHelper.h"
#include "geometry/NnSolver.h"
#include "matrix/matrixMotions.h"

#include <Eigen/Dense>

#include <cmath>
#include <random>
#include <string>

namespace {

using regnet::Network;
using regnet::Plan;

constexpr quint32 kNotConverged = 0x20000000;

// Runs one adjustment on its thread and waits for it.
void runAdjustment(AdjustmentHelmert &adjustment)
{
    adjustment.start();
    adjustment.wait();
}

void runTask(Network &net)
{
    auto task = RegistrationTask::getInstance();
    task->setElement(net.registration);
    task->scans = net.scans;
    task->geodetics = net.geodetics;
    task->start();
    task->wait();
}

cv::Mat params(const cv::Mat &motion)
{
    return cv::motion2Params(motion);
}

TEST(RegistrationAdjustment, PosesWithinThreeSigmaAndVarianceFactorPlausible)
{
    Plan plan;
    Network net = regnet::make(plan);
    net.registration->setStabilize(false);
    runTask(net);
    auto task = RegistrationTask::getInstance();
    EXPECT_FALSE(task->getErrorCode() & ~quint32(ktdefs::STATUSERROR_NONE)) << task->getErrorCode();
    for (int s = 0; s < plan.scans; ++s) {
        const auto &scan = net.scans[s];
        EXPECT_TRUE(scan->getRegStatus() & REGSTATUS_REGISTERED);
        const cv::Mat C = scan->getPoseCovariance();
        ASSERT_EQ(C.rows, 6);
        cv::Mat d = params(scan->getMotion()) - params(net.truePoses[s]);
        for (int i = 3; i < 6; ++i) {
            d.at<double>(i) = std::remainder(d.at<double>(i), 2.0 * CV_PI);
        }
        for (int i = 0; i < 6; ++i) {
            // The origin scan is the datum: fixed at its true pose.
            const double sigma = std::sqrt(C.at<double>(i, i)) + (s == 0 ? 1e-9 : 0.0);
            EXPECT_LT(std::abs(d.at<double>(i)), 3.0 * sigma) << "scan " << s << " parameter " << i;
        }
        EXPECT_EQ(scan->getPoseUpdate().rows, 6);
    }
    // 8 spheres in 4 scans: 96 conditions + 6 of the datum, 48 parameters, r = 54;
    // s0^2 * r is chi-square: 0.1 % and 99.9 % quantiles 27.0 and 88.0.
    const double s0sq = net.registration->getVarianceFactor();
    EXPECT_GT(s0sq, 27.0 / 54);
    EXPECT_LT(s0sq, 88.0 / 54);
    EXPECT_EQ(net.registration->getHuber(), 0.0);
    EXPECT_EQ(net.registration->getCovariance().rows, 6 * plan.scans);
    for (const auto &f : regnet::allFeatures(net)) {
        EXPECT_EQ(f->getResidual().rows, 3);
    }
}

TEST(RegistrationAdjustment, SparseUpdateEqualsDenseSolve)
{
    Network net = regnet::make(Plan{});
    regnet::addGeodetics(net, 3, 0.001, 4);
    AdjustmentHelmert adjustment(net.registration);
    adjustment.setScans(net.scans);
    adjustment.setFeatures(regnet::allFeatures(net));
    adjustment.setGeodetics(net.geodetics);
    ASSERT_TRUE(adjustment.prepareConstraints());
    const cv::Mat_<double> x = adjustment.buildApproxVector();
    Eigen::SparseMatrix<double> N;
    cv::Mat_<double> b;
    ASSERT_TRUE(adjustment.buildNormalEquationSystemSparse(x, N, b));

    // The same system assembled densely from the observations' linearisations.
    Eigen::MatrixXd dense = Eigen::MatrixXd::Zero(x.rows, x.rows);
    Eigen::VectorXd rhs = Eigen::VectorXd::Zero(x.rows);
    for (const auto &o : adjustment.getObservations()) {
        // Direct observations of a point carry no Jacobian: it is the identity.
        const cv::Mat JA = o->JA.empty() ? cv::Mat::eye(o->cg.rows, o->cg.rows, CV_64F) : o->JA;
        QVector<int> rows;
        for (int i = 0; i < JA.cols; ++i) {
            rows.append(o->getType() == ElementType::GHMHelmert && i >= 6
                            ? std::static_pointer_cast<ElementGHMHelmert>(o)->SubX + i - 6
                            : o->Sub + i);
        }
        const cv::Mat E = JA.t() * o->condWeight * JA;
        const cv::Mat d = JA.t() * o->condWeight * o->cg;
        for (int r = 0; r < rows.size(); ++r) {
            rhs(rows[r]) += d.at<double>(r);
            for (int c = 0; c < rows.size(); ++c) {
                dense(rows[r], rows[c]) += E.at<double>(r, c);
            }
        }
    }
    EXPECT_LT((Eigen::MatrixXd(N) - dense).norm(), 1e-9 * dense.norm());

    NnSolver solver;
    ASSERT_TRUE(solver.setSystem(N, b));
    const cv::Mat_<double> dx = solver.solve();
    const Eigen::VectorXd expected = dense.partialPivLu().solve(rhs);
    ASSERT_EQ(dx.rows, x.rows);
    double diff = 0;
    for (int i = 0; i < dx.rows; ++i) {
        diff = std::max(diff, std::abs(dx(i) - expected(i)));
    }
    EXPECT_LT(diff, 1e-8 * (1.0 + expected.norm()));

    // A second build at the same x gives the same system, not twice it.
    Eigen::SparseMatrix<double> N2 = N;
    cv::Mat_<double> b2 = b.clone();
    ASSERT_TRUE(adjustment.buildNormalEquationSystemSparse(x, N2, b2));
    EXPECT_EQ((Eigen::MatrixXd(N2) - Eigen::MatrixXd(N)).norm(), 0.0);
}

// Requests a stop when the adjustment reports the given iteration.
class StopAtIteration : public CStatusAdapter
{
public:
    StopAtIteration(CStatusAdapter *target, int iteration) : target(target), iteration(iteration) {}
    void setStatus(QString text, float progress, float total) override
    {
        if (text.startsWith(QString("Iteration %1 of").arg(iteration + 1))) {
            target->setTryStop(true);
        }
        CStatusAdapter::setStatus(text, progress, total);
    }

private:
    CStatusAdapter *target;
    int iteration;
};

struct FaultCase
{
    const char *name;
    int scans;
    // Features of every scan but the first are left out.
    bool onlyFirstScanObserved;
    bool stabilize;
    // Stop when this iteration starts; -1 for none.
    int stopAt;
    quint32 error;
    bool written;
    // Iteration limit (the registration's default when 0) and a turn about
    // the vertical added to the second scan's start pose.
    int iterations = 0;
    double turnStart = 0.0;
};

class AdjustmentFaults : public ::testing::TestWithParam<FaultCase>
{
};

TEST_P(AdjustmentFaults, WritesOnlySoundResults)
{
    const FaultCase &c = GetParam();
    Plan plan;
    plan.scans = c.scans;
    Network net = regnet::make(plan);
    net.registration->setStabilize(c.stabilize);
    net.registration->setVarianceFactor(-1.0);
    if (c.iterations > 0)
        net.registration->setIterations(c.iterations);
    if (c.turnStart != 0.0) {
        const cv::Mat turn =
            cv::params2Motion((cv::Mat_<double>(6, 1) << 0.0, 0.0, 0.0, 0.0, 0.0, c.turnStart));
        net.scans[1]->setMotion(cv::Mat(net.scans[1]->getMotion() * turn));
    }
    QList<cv::Mat> before;
    for (const auto &s : net.scans) {
        before.append(s->getMotion().clone());
    }
    QList<std::shared_ptr<ElementFeature>> features =
        c.onlyFirstScanObserved ? net.scans[0]->getFeatures() : regnet::allFeatures(net);
    if (c.scans == 1) {
        features.clear();
    }
    AdjustmentHelmert adjustment(net.registration);
    adjustment.setScans(net.scans);
    adjustment.setFeatures(features);
    StopAtIteration stopper(&adjustment, c.stopAt);
    adjustment.addMaster(&stopper);
    runAdjustment(adjustment);
    CStatusAdapter::detach(&adjustment, &stopper);

    EXPECT_EQ(adjustment.getErrorCode() & c.error, c.error) << adjustment.getErrorCode();
    for (int s = 0; s < c.scans; ++s) {
        const auto &scan = net.scans[s];
        EXPECT_EQ(bool(scan->getRegStatus() & REGSTATUS_REGISTERED), c.written);
        if (!c.written) {
            EXPECT_EQ(cv::norm(scan->getMotion() - before[s]), 0.0);
            EXPECT_TRUE(scan->getPoseCovariance().empty());
        }
        EXPECT_TRUE(cv::checkRange(scan->getMotion()));
    }
    const double s0sq = net.registration->getVarianceFactor();
    if (c.written) {
        EXPECT_TRUE(std::isfinite(s0sq));
        EXPECT_GT(s0sq, 0.0);
    } else {
        EXPECT_EQ(s0sq, -1.0);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Runs, AdjustmentFaults,
    ::testing::Values(
        // No redundancy: the variance factor is taken as 1, not 0/0.
        FaultCase{"singleScan", 1, false, true, -1, 0, true},
        FaultCase{"scanWithoutObservations", 3, true, false, -1,
                  ktdefs::STATUSERROR_INDEPENDENTGRAPH, false},
        FaultCase{"scanWithoutObservationsStabilised", 3, true, true, -1, 0, true},
        FaultCase{"stopAtFirstIteration", 4, false, false, 0, ktdefs::JOB_INTERRUPTED, false},
        FaultCase{"stopAtThirdIteration", 4, false, false, 2, ktdefs::JOB_INTERRUPTED, false},
        // Poses still moving when the iterations run out are no result.
        FaultCase{"notConvergedWithinLimit", 4, false, false, -1, kNotConverged, false, 1},
        FaultCase{"startHalfATurnOff", 4, false, false, -1, kNotConverged, false, 0, M_PI}),
    [](const auto &info) { return std::string(info.param.name); });

TEST(RegistrationAdjustment, SingleScanHasUnitVarianceFactor)
{
    Plan plan;
    plan.scans = 1;
    Network net = regnet::make(plan);
    AdjustmentHelmert adjustment(net.registration);
    adjustment.setScans(net.scans);
    runAdjustment(adjustment);
    EXPECT_EQ(net.registration->getVarianceFactor(), 1.0);
    EXPECT_LT(cv::norm(net.scans[0]->getMotion() - net.truePoses[0]), 1e-6);
}

TEST(RegistrationAdjustment, TwoGeodeticsLeaveTheOriginScanAsDatum)
{
    Plan plan;
    Network net = regnet::make(plan);
    regnet::addGeodetics(net, 2, 0.0, 1);
    // Shifted by a metre: with two points they must not pull the network.
    for (const auto &g : net.geodetics) {
        g->getPosition().at<double>(0) += 1.0;
    }
    net.registration->setStabilize(false);
    runTask(net);
    EXPECT_LT(cv::norm(net.scans[0]->getMotion() - net.truePoses[0]), 1e-6);
    for (const auto &g : net.geodetics) {
        EXPECT_TRUE(g->getStatus() & 0x1);
    }
}

TEST(RegistrationAdjustment, ThreeGeodeticsGiveTheDatum)
{
    Plan plan;
    Network net = regnet::make(plan);
    // The origin scan's approximation is off: only the geodetic points can
    // bring it home.
    net.scans[0]->setMotion(regnet::pose(0.2, -0.1, 0.05, 0.001, 0.0, 0.002) * net.truePoses[0]);
    regnet::addGeodetics(net, 3, 0.0001, 1);
    net.registration->setStabilize(false);
    runTask(net);
    for (int s = 0; s < plan.scans; ++s) {
        const cv::Mat d = net.scans[s]->getMotion() - net.truePoses[s];
        EXPECT_LT(cv::norm(d.col(3)), 0.01) << s;
        EXPECT_LT(cv::norm(d(cv::Rect(0, 0, 3, 3))), 1e-3) << s;
    }
    for (const auto &g : net.geodetics) {
        EXPECT_EQ(g->getStatus() & 0x1, 0);
        EXPECT_EQ(g->getResidual().rows, 3);
    }
}

TEST(RegistrationAdjustment, VarianceComponentsFollowTheSimulatedNoise)
{
    Plan plan;
    plan.scans = 6;
    plan.spheres = 30;
    plan.targets = 30;
    plan.sphereNoise = 0.001;
    plan.targetNoise = 0.005;
    plan.weight = 0.001;
    plan.seed = 9;
    Network net = regnet::make(plan);
    net.registration->setStabilize(false);
    net.registration->setVarComponents(true);
    runTask(net);
    const QMap<int, double> components = net.registration->varianceComponents;
    ASSERT_TRUE(components.contains(ElementType::SphereFeature));
    ASSERT_TRUE(components.contains(ElementType::TargetFeature));
    EXPECT_NEAR(components[ElementType::SphereFeature], 1.0, 0.3);
    EXPECT_NEAR(components[ElementType::TargetFeature], 25.0, 7.0);
    // Families without observations have no entry rather than NaN.
    EXPECT_FALSE(components.contains(ElementType::PointFeature));
    EXPECT_FALSE(components.contains(ElementType::GHMInclinometer));
    EXPECT_FALSE(components.contains(ElementType::GHMPoint));
    const int n = net.registration->getParameters().rows;
    EXPECT_EQ(net.registration->getCovariance().rows, n);
}

// The pose covariance taken before any adjustment, with the points reduced
// out, is the one the adjustment reports (unscaled) at the poses it ends
// with, with geodetic points as the datum and with the origin scan; up to
// the linearisation about zero residuals and mean points instead of the
// adjusted ones, millimetres over tens of metres.
TEST(RegistrationAdjustment, PoseCovarianceBeforeAdjustingIsTheAdjustmentsOwn)
{
    for (const int geodetics : {0, 3}) {
        Plan plan;
        plan.scans = 5;
        plan.seenBy = 3;
        Network net = regnet::make(plan);
        if (geodetics > 0)
            regnet::addGeodetics(net, geodetics, 0.001, 2);
        AdjustmentHelmert adjustment(net.registration);
        adjustment.setScaleCovariance(false);
        adjustment.setScans(net.scans);
        adjustment.setFeatures(regnet::allFeatures(net));
        adjustment.setGeodetics(net.geodetics);
        runAdjustment(adjustment);
        const cv::Mat_<double> reported = net.registration->getCovariance();
        ASSERT_EQ(reported.rows, 6 * plan.scans) << geodetics;

        AdjustmentHelmert before(net.registration);
        before.setScans(net.scans);
        before.setFeatures(regnet::allFeatures(net));
        before.setGeodetics(net.geodetics);
        const cv::Mat_<double> Q = before.poseCovariance();
        ASSERT_EQ(Q.rows, 6 * plan.scans) << geodetics;
        ASSERT_EQ(Q.cols, 6) << geodetics;
        // Each scan's own block is what is solved for.
        for (int k = 0; k < plan.scans; ++k) {
            const cv::Mat own = reported(cv::Rect(6 * k, 6 * k, 6, 6));
            EXPECT_LT(cv::norm(Q(cv::Rect(0, 6 * k, 6, 6)) - own), 1e-3 * cv::norm(own))
                << geodetics << " scan " << k;
        }
    }
}

// The search fits its poses the way the adjustment does, but the result is
// no adjustment: no scan may come out Registered, nor any record change.
TEST(RegistrationAdjustment, RefinedPosesAreTheAdjustmentsAndWriteNothing)
{
    Plan plan;
    plan.scans = 5;
    plan.seenBy = 3;
    Network net = regnet::make(plan);
    net.registration->setStabilize(false);
    QList<cv::Mat> start;
    for (const auto &scan : net.scans)
        start.append(scan->getMotion().clone());

    AdjustmentHelmert refining(net.registration);
    refining.setScans(net.scans);
    refining.setFeatures(regnet::allFeatures(net));
    const QHash<const ElementScan *, cv::Mat> refined = refining.refinedPoses();
    ASSERT_EQ(refined.size(), plan.scans);
    for (int k = 0; k < plan.scans; ++k) {
        const auto &scan = net.scans[k];
        EXPECT_EQ(cv::norm(scan->getMotion(), start[k]), 0.0) << "scan " << k;
        EXPECT_FALSE(scan->getRegStatus() & REGSTATUS_REGISTERED) << "scan " << k;
        EXPECT_EQ(scan->getPoseCovariance().rows, 0) << "scan " << k;
    }
    EXPECT_EQ(net.registration->getCovariance().rows, 0);

    AdjustmentHelmert adjustment(net.registration);
    adjustment.setScans(net.scans);
    adjustment.setFeatures(regnet::allFeatures(net));
    runAdjustment(adjustment);
    // The start was centimetres off for all but the datum; both end on one
    // solution.
    int moved = 0;
    for (int k = 0; k < plan.scans; ++k) {
        const auto &scan = net.scans[k];
        ASSERT_TRUE(refined.contains(scan.get()));
        moved += cv::norm(start[k], scan->getMotion()) > 1e-3 ? 1 : 0;
        EXPECT_LT(cv::norm(refined.value(scan.get()), scan->getMotion()), 1e-6) << "scan " << k;
    }
    EXPECT_EQ(moved, plan.scans - 1);
}

// The observations are linearised and their residuals summed in pieces on
// the workers: a network of several pieces must come out bit for bit the
// same on one worker and on several, in the adjustment, the search's fit
// of the poses and the covariance taken before adjusting.
TEST(RegistrationAdjustment, WorkersChangeNoBit)
{
    Plan plan;
    plan.scans = 40;
    plan.spheres = 120;
    plan.seenBy = 6;
    struct Outcome
    {
        QList<cv::Mat> poses, covariances, residuals;
        cv::Mat covariance, before;
        QHash<const ElementScan *, cv::Mat> refined;
        QList<std::shared_ptr<ElementScan>> scans;
        double s0sq = 0.0;
        int observations = 0;
    };
    auto outcome = [&](int threads) {
        Network net = regnet::make(plan);
        Outcome o;
        AdjustmentHelmert before(net.registration);
        before.setThreads(threads);
        before.setScans(net.scans);
        before.setFeatures(regnet::allFeatures(net));
        o.before = before.poseCovariance();
        AdjustmentHelmert refining(net.registration);
        refining.setThreads(threads);
        refining.setScans(net.scans);
        refining.setFeatures(regnet::allFeatures(net));
        o.refined = refining.refinedPoses();
        AdjustmentHelmert adjustment(net.registration);
        adjustment.setThreads(threads);
        adjustment.setScans(net.scans);
        adjustment.setFeatures(regnet::allFeatures(net));
        runAdjustment(adjustment);
        EXPECT_EQ(adjustment.getErrorCode(), quint32(ktdefs::STATUSERROR_NONE)) << threads;
        for (const auto &scan : net.scans) {
            o.poses.append(scan->getMotion().clone());
            o.covariances.append(scan->getPoseCovariance().clone());
        }
        for (const auto &f : regnet::allFeatures(net))
            o.residuals.append(f->getResidual().clone());
        o.covariance = net.registration->getCovariance().clone();
        o.s0sq = net.registration->getVarianceFactor();
        o.scans = net.scans;
        o.observations = adjustment.getObservations().size();
        return o;
    };
    auto same = [](const cv::Mat &x, const cv::Mat &y) {
        return x.size == y.size && x.type() == y.type() &&
               (x.empty() || std::equal(x.datastart, x.dataend, y.datastart));
    };
    const Outcome one = outcome(1), four = outcome(4);
    // Observations of hundreds each make a piece.
    EXPECT_GT(one.observations, 600);
    EXPECT_FALSE(one.before.empty());
    EXPECT_TRUE(same(one.before, four.before));
    ASSERT_EQ(one.refined.size(), plan.scans);
    ASSERT_EQ(four.refined.size(), plan.scans);
    for (int k = 0; k < plan.scans; ++k)
        EXPECT_TRUE(
            same(one.refined.value(one.scans[k].get()), four.refined.value(four.scans[k].get())))
            << "scan " << k;
    EXPECT_EQ(one.s0sq, four.s0sq);
    EXPECT_TRUE(same(one.covariance, four.covariance));
    for (int k = 0; k < plan.scans; ++k) {
        EXPECT_TRUE(same(one.poses[k], four.poses[k])) << "scan " << k;
        EXPECT_TRUE(same(one.covariances[k], four.covariances[k])) << "scan " << k;
    }
    ASSERT_EQ(one.residuals.size(), four.residuals.size());
    for (int k = 0; k < one.residuals.size(); ++k)
        EXPECT_TRUE(same(one.residuals[k], four.residuals[k])) << "feature " << k;
}

// Features without a fitted covariance, as a search hands them on, are
// weighted at their stated accuracy. A scan sharing a few spheres close
// together has its turn fixed to a milliradian or so; the stabilising pose
// observation of every scan (45 degrees an angle) must not hold that turn
// near where the search left it, as it did while such features counted as
// metre ones: the scan was then registered milliradians off.
struct StatedAccuracyCase
{
    const char *name;
    int spheres;
    // Side of the cube around (6, 0, 0) that the spheres fill (metres).
    double extent;
};

class StatedAccuracy : public ::testing::TestWithParam<StatedAccuracyCase>
{
};

TEST_P(StatedAccuracy, StabilisingLeavesTheFeaturesTurn)
{
    const StatedAccuracyCase &c = GetParam();
    constexpr double kAccuracy = 0.001;
    std::mt19937 rng(7);
    std::uniform_real_distribution<double> u(-0.5, 0.5);
    std::normal_distribution<double> noise(0.0, kAccuracy);
    QList<cv::Mat> points;
    for (int i = 0; i < c.spheres; ++i) {
        points.append(regnet::homogeneous(
            {6.0 + c.extent * u(rng), c.extent * u(rng), 1.0 + c.extent * u(rng)}));
    }
    const cv::Mat truth[2] = {regnet::pose(0, 0, 0, 0, 0, 0),
                              regnet::pose(9.0, 2.0, 0.1, 0.002, -0.003, 1.2)};
    // Where a search might leave the second scan: centimetres and ten
    // milliradians off.
    const cv::Mat start = regnet::pose(0.03, -0.02, 0.01, 0.01, -0.01, 0.01) * truth[1];

    // The same scans adjusted with and without the stabilising observations.
    cv::Mat adjusted[2];
    double sigma = 0.0;
    for (const bool stabilize : {false, true}) {
        auto registration = std::make_shared<ElementRegistration>();
        registration->setStabilize(stabilize);
        QList<std::shared_ptr<ElementScan>> scans;
        QList<std::shared_ptr<ElementFeature>> features;
        std::mt19937 draw(11);
        for (int k = 0; k < 2; ++k) {
            auto scan = std::make_shared<ElementScan>();
            scan->setName(QString("Scan%1").arg(k));
            scan->setScanID(k);
            scan->setMotion(k == 0 ? truth[0].clone() : start.clone());
            scan->setRegStatus(k == 0 ? REGSTATUS_ORIGIN : 0);
            const cv::Mat toScan = cv::invertMotion(truth[k]);
            for (int i = 0; i < c.spheres; ++i) {
                auto f = std::make_shared<ElementSphereFeature>();
                cv::Mat local = toScan * points[i];
                for (int r = 0; r < 3; ++r) {
                    local.at<double>(r) += noise(draw);
                }
                f->setName(QString("S%1").arg(i));
                f->setPosition(local);
                f->setOffset(cv::Mat::zeros(4, 1, CV_64F));
                f->setExpAccuracy(kAccuracy);
                f->setStatus(0);
                scan->addChild(f);
                features.append(f);
            }
            registration->addChild(scan);
            scans.append(scan);
        }
        AdjustmentHelmert adjustment(registration);
        adjustment.setScans(scans);
        adjustment.setFeatures(features);
        runAdjustment(adjustment);
        ASSERT_TRUE(scans[1]->getRegStatus() & REGSTATUS_REGISTERED);
        adjusted[stabilize ? 1 : 0] = scans[1]->getMotion().clone();
        // The turn's standard deviation as the features fix it, about the
        // worst axis.
        const cv::Mat C = scans[1]->getPoseCovariance();
        ASSERT_EQ(C.rows, 6);
        cv::Mat values;
        cv::eigen(cv::Mat(C(cv::Rect(3, 3, 3, 3))), values);
        sigma = std::sqrt(values.at<double>(0));
        // Millimetre noise at a millimetre's stated accuracy.
        EXPECT_GT(registration->getVarianceFactor(), 0.2) << stabilize;
        EXPECT_LT(registration->getVarianceFactor(), 3.0) << stabilize;
    }
    const cv::Mat between = cv::invertMotion(adjusted[0]) * adjusted[1];
    const cv::Mat p = params(between);
    EXPECT_LT(cv::norm(p.rowRange(3, 6)), 0.01 * sigma);
    EXPECT_LT(cv::norm(p.rowRange(0, 3)), 1e-4);
}

INSTANTIATE_TEST_SUITE_P(Spheres, StatedAccuracy,
                         ::testing::Values(StatedAccuracyCase{"fiveWithinHalfAMetre", 5, 0.5},
                                           StatedAccuracyCase{"sixWithinTwoMetres", 6, 2.0},
                                           StatedAccuracyCase{"tenWithinFiveMetres", 10, 5.0}),
                         [](const auto &info) { return std::string(info.param.name); });

} // namespace

namespace {

bool observesType(const std::shared_ptr<ElementGHMBase> &o, int featureType)
{
    return o->getType() == ElementType::GHMHelmert &&
           std::static_pointer_cast<ElementGHMHelmert>(o)->featureLink->getType() == featureType;
}

TEST(VarianceComponents, DisabledAndUnknownObservationsChangeNoSum)
{
    Plan plan;
    plan.targets = 4;
    Network net = regnet::make(plan);
    net.registration->setStabilize(false);
    net.registration->setVarComponents(true);
    AdjustmentHelmert adjustment(net.registration);
    adjustment.setScaleCovariance(false);
    adjustment.setScans(net.scans);
    adjustment.setFeatures(regnet::allFeatures(net));
    runAdjustment(adjustment);
    cv::Mat_<double> Q = net.registration->getCovariance();
    QList<std::shared_ptr<ElementGHMBase>> observations = adjustment.getObservations();
    const QMap<int, double> all = RegistrationTask::computeVarianceComponents(observations, Q);
    ASSERT_TRUE(all.contains(ElementType::SphereFeature) &&
                all.contains(ElementType::TargetFeature));

    // A Helmert observation of a plane belongs to no family.
    auto last = std::static_pointer_cast<ElementGHMHelmert>(observations.last());
    auto onPlane = std::make_shared<ElementGHMHelmert>();
    onPlane->featureLink = std::make_shared<ElementPlaneFeature>();
    onPlane->z = last->z.clone();
    onPlane->v = last->v.clone() + 1.0;
    onPlane->JA = last->JA.clone();
    onPlane->JB = last->JB.clone();
    onPlane->condWeight = last->condWeight.clone();
    onPlane->Sub = last->Sub;
    onPlane->SubX = last->SubX;
    observations.append(onPlane);
    LogCapture log;
    EXPECT_EQ(RegistrationTask::computeVarianceComponents(observations, Q), all);
    EXPECT_TRUE(log.contains("Unknown Feature Type"));

    // A disabled observation is left out and named once.
    observations.removeLast();
    for (const auto &o : observations) {
        if (observesType(o, ElementType::TargetFeature)) {
            o->setEnabled(false);
            break;
        }
    }
    log.clear();
    const QMap<int, double> fewer = RegistrationTask::computeVarianceComponents(observations, Q);
    EXPECT_EQ(log.lines().filter("Not Enabled").size(), 1);
    EXPECT_EQ(fewer[ElementType::SphereFeature], all[ElementType::SphereFeature]);
    EXPECT_NE(fewer[ElementType::TargetFeature], all[ElementType::TargetFeature]);
}

} // namespace
