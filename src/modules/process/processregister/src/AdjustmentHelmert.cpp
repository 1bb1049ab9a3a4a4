#include "AdjustmentHelmert.h"

#include "ParallelWorkers.h"
#include "RegistrationTask.h"

#include "elements/ElementFeatures.h"
#include "elements/ElementGHMHelmert.h"
#include "elements/ElementRegisterScan.h"
#include "elements/ElementRegistration.h"
#include "foundation/KillProcessHelper.h"
#include "foundation/cputimer.h"
#include "foundation/ktdefsHelper.h"
#include "foundation/parallelFor.h"
#include "geometry/NnSolver.h"
#include "matrix/matrixMotions.h"

#include <QDebug>

#include <Eigen/Dense>
#include <Eigen/SparseCholesky>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <vector>

namespace {

// No name of its own among the job-status codes: the adjustment did not converge.
constexpr quint32 kNotConverged = 0x20000000;
// Below this reciprocal condition estimate the update carries no information
// into the poses, only rounding.
constexpr double kMinCondition = 1e-12;

const char *const kPlusLine = "+++++++++++++++++++++++++++++++++++++++++++++++";

bool allFinite(const cv::Mat &m)
{
    return !m.empty() && cv::checkRange(m, true, nullptr, -1e300, 1e300);
}

} // namespace

AdjustmentHelmert::AdjustmentHelmert(std::shared_ptr<ElementRegistration> registration)
    : QThread(nullptr), registration(std::move(registration))
{}

AdjustmentHelmert::~AdjustmentHelmert()
{
    wait();
}

void AdjustmentHelmert::run()
{
    installCrashHandler(kill_Exception_handler);
    setErrorCode(ktdefs::STATUSERROR_NONE);
    // The stop request is not cleared here: the object serves one run, and a
    // stop that reached it between linking and starting must end that run.
    observations.clear();
    imprecise.clear();
    if (!registration) {
        setErrorCode(ktdefs::STATUSERROR_UNINITSCANS);
        return;
    }
    registration->setHuber(0.0);

    qDebug() << "";
    qDebug().noquote() << kPlusLine;
    qDebug() << "Start Adjustment Helmert";
    qDebug() << "Scans               : " << scans.size();
    qDebug() << "Geodetics           : " << geodetics.size();
    qDebug() << "Features            : " << features.size();
    qDebug() << "Iter                : " << registration->getIterations();
    qDebug() << "Use Inclinometer    : " << registration->isUseInclinometer();
    qDebug() << "Huber Factor        : " << registration->getHuber();
    qDebug() << "Stabilize           : " << registration->isStabilize();
    qDebug() << "VarComponents       : " << registration->isVarComponents();
    qDebug() << "Geodetic Precision  : " << registration->getGeodeticStd();
    qDebug() << "Sphere Precision    : " << registration->getSphereStd();
    qDebug() << "Target Precision    : " << registration->getTargetStd();
    qDebug() << "ScanPoint Precision : " << registration->getPointStd();
    qDebug() << "Inclino Precision   : " << registration->getInclinometerStd();
    qDebug().noquote() << kPlusLine;
    qDebug() << "";

    TicTocHelper timer("Full GeodeticRegistration");
    try {
        adjust();
    } catch (const std::exception &e) {
        qCritical() << Q_FUNC_INFO << "failed:" << e.what();
        setErrorCode(ktdefs::STATUSERROR_UNKNOWN);
    }
}

cv::Mat_<double> AdjustmentHelmert::poseCovariance()
{
    TicTocHelper timer("AdjustmentHelmert::poseCovariance");
    observations.clear();
    prepareConstraints();
    const cv::Mat_<double> x = buildApproxVector();
    Eigen::SparseMatrix<double> N;
    cv::Mat_<double> b;
    if (!buildNormalEquationSystemSparse(x, N, b)) {
        return {};
    }
    // Points are tied to scans only, never to one another: each 3 x 3 point
    // block reduces out on its own, which leaves the poses' normal matrix.
    // It stays sparse (two scans are coupled only through points both saw)
    // and only each scan's own block of its inverse is solved for, so time
    // and memory grow with the joins, not with the square of the scans.
    const int s6 = 6 * scans.size();
    if (s6 == 0) {
        return {};
    }
    Eigen::SparseMatrix<double> reduced;
    if (!NnSolver::reduceTrailingPoints(N, s6, reduced)) {
        return {};
    }
    const Eigen::SimplicialLDLT<Eigen::SparseMatrix<double>> poses(reduced);
    if (poses.info() != Eigen::Success) {
        return {};
    }
    const Eigen::VectorXd pivots = poses.vectorD();
    if (pivots.minCoeff() <= 0.0 || pivots.minCoeff() < kMinCondition * pivots.maxCoeff()) {
        return {};
    }
    // Each scan's block on its own: the solves share nothing but the
    // factor, which they only read.
    cv::Mat_<double> result(s6, 6, 0.0);
    const int n = scans.size();
    const int team = std::min(n, workers());
    std::atomic<int> next{0};
    std::atomic<bool> finite{true};
    runWorkers(team, [&](int, int) {
        Eigen::MatrixXd unit = Eigen::MatrixXd::Zero(s6, 6);
        for (int k = next.fetch_add(1); k < n; k = next.fetch_add(1)) {
            unit.setZero();
            for (int j = 0; j < 6; ++j) {
                unit(6 * k + j, j) = 1.0;
            }
            const Eigen::MatrixXd column = poses.solve(unit);
            for (int r = 0; r < 6; ++r) {
                for (int c = 0; c < 6; ++c) {
                    const double v = column(6 * k + r, c);
                    if (!std::isfinite(v)) {
                        finite = false;
                    }
                    result(6 * k + r, c) = v;
                }
            }
        }
    });
    if (!finite) {
        return {};
    }
    return result;
}

AdjustmentHelmert::Steps AdjustmentHelmert::iterate(cv::Mat_<double> &x,
                                                    Eigen::SparseMatrix<double> &N,
                                                    NnSolver &solver, double &omega, int &it)
{
    cv::Mat_<double> dx = cv::Mat_<double>::zeros(x.rows, 1);
    cv::Mat_<double> b;
    linearise(x);

    const int limit = registration->getIterations();
    it = 0;
    omega = 0.0;
    double norm = 0.0;
    bool solved = false;
    for (int i = 0; i < limit; ++i) {
        qDebug() << "Iteration " << i << " --------------------------------";
        setStatus(tr("Iteration %1 of %2").arg(i + 1).arg(limit), i + 1, limit);
        omega = 0.0;
        if (!buildNormalEquationSystemSparse(x, N, b)) {
            // Stopped: the poses reached so far are no adjustment result;
            // nothing is written, and the interruption is on the status adapter.
            qDebug() << "AdjustmentHelmert: stopped in iteration" << i << ", nothing written";
            return Steps::Stopped;
        }
        const bool regular = solver.setSystem(N, b);
        const double condition = solver.conditionEstimate();
        if (!regular) {
            qDebug() << "WARNING: System seams to be singular";
        }
        dx = solver.solve();
        if (!regular || condition < kMinCondition || !allFinite(dx) || dx.rows != x.rows) {
            // A scan or point without observations leaves N singular; its
            // update would be infinite or noise.
            qWarning() << "AdjustmentHelmert: singular or ill-conditioned normal equations"
                       << "(reciprocal condition" << condition << "), nothing written";
            return Steps::Singular;
        }
        solved = true;
        x += dx;
        {
            TicTocHelper updateTimer("Update Res");
            omega = computeResidualSquareSum(observations, dx, 1.0, workers());
        }
        norm = std::sqrt(dx.dot(dx));
        qDebug() << "Squared Sum Res: " << omega << " Norm2 of Update: " << norm;
        if (i > 3 && norm < 1e-6) {
            break;
        }
        it = i + 1;
    }
    if (!solved) {
        return Steps::None;
    }
    if (it == limit && norm > 1e-5) {
        // Poses still moving at the limit are no adjustment result (a start
        // half a turn off ends anywhere); writing them would mark the scans
        // registered where they are not.
        qWarning() << "AdjustmentHelmert: not converged within" << limit
                   << "iterations (last update" << norm << "), nothing written";
        return Steps::NotConverged;
    }
    return Steps::Converged;
}

QHash<const ElementScan *, cv::Mat> AdjustmentHelmert::refinedPoses()
{
    TicTocHelper timer("AdjustmentHelmert::refinedPoses");
    observations.clear();
    prepareConstraints();
    if (isTryStop()) {
        return {};
    }
    cv::Mat_<double> x = buildApproxVector();
    Eigen::SparseMatrix<double> N;
    NnSolver solver;
    double omega = 0.0;
    int it = 0;
    if (iterate(x, N, solver, omega, it) != Steps::Converged) {
        return {};
    }
    QHash<const ElementScan *, cv::Mat> poses;
    const auto m = getScanIndexMap(scans);
    for (const auto &[scan, k] : m) {
        poses.insert(scan.get(), cv::params2Motion(x.rowRange(k, k + 6)));
    }
    return poses;
}

QList<AdjustmentHelmert::Imprecise> AdjustmentHelmert::impreciseScans(const cv::Mat_<double> &Q,
                                                                      double s0sq) const
{
    // A variance factor below one is the luck of a small redundancy more
    // often than features better than stated.
    const double factor = std::max(1.0, s0sq);
    const StatedPrecision stated;
    QList<Imprecise> list;
    const auto m = getScanIndexMap(scans);
    for (const auto &[scan, k] : m) {
        auto root = [&](int r) {
            return std::sqrt(factor * std::max(0.0, Q(r, r) + Q(r + 1, r + 1) + Q(r + 2, r + 2)));
        };
        const Imprecise p{scan, root(k + 3), root(k)};
        if (!(stated.sigmas * p.turn <= stated.turn && stated.sigmas * p.shift <= stated.shift)) {
            list.append(p);
        }
    }
    return list;
}

bool AdjustmentHelmert::adjust()
{
    setStatus(tr("Prepare"), 1, 3);
    prepareConstraints();

    setStatus(tr("Check singularity"), 2, 3);
    cv::Mat_<double> x = buildApproxVector();
    const cv::Mat_<double> x0 = x.clone();
    qDebug() << "Size of Normal Equation system: " << x.rows;

    // The first iteration assembles the normal equations; a stop requested
    // before it ends the run here.
    if (isTryStop()) {
        qDebug() << "Failed to build Normal equation system";
        setErrorCode(ktdefs::STATUSERROR_UNINITSCANS);
        return false;
    }

    Eigen::SparseMatrix<double> N;
    NnSolver solver;
    double omega = 0.0;
    int it = 0;
    switch (iterate(x, N, solver, omega, it)) {
    case Steps::Converged:
        break;
    case Steps::Stopped:
        return false;
    case Steps::Singular:
        setErrorCode(ktdefs::STATUSERROR_INDEPENDENTGRAPH);
        return false;
    case Steps::None:
        qWarning() << "AdjustmentHelmert: no iteration ran, nothing written";
        setErrorCode(ktdefs::STATUSERROR_INPUTERROR);
        return false;
    case Steps::NotConverged:
        setErrorCode(kNotConverged);
        return false;
    }

    int conditions = 0;
    for (const auto &o : observations) {
        if (o->isEnabled()) {
            conditions += int(o->cg.total());
        } else {
            qDebug() << "Number Red: " << o->typeName() << " Disabled";
        }
    }
    const int n = x.rows;
    const int r = conditions - n;
    qDebug() << "Number Param       : " << n;
    qDebug() << "Number Constraints : " << conditions;
    qDebug() << "Redundance         : " << r;
    double s0sq = 1.0;
    if (r > 0) {
        s0sq = omega / double(r);
    } else {
        qDebug() << "AdjustmentHelmert: no redundancy, variance factor taken as 1";
    }

    setStatus(tr("Compute Covariance Matrix"), 3, 3);
    const int s6 = 6 * scans.size();
    cv::Mat_<double> Q;
    if (registration->isVarComponents()) {
        Q = solver.invert(N.rows(), workers());
        registration->varianceComponents =
            RegistrationTask::computeVarianceComponents(observations, Q);
    } else {
        Q = solver.invert(s6, workers());
        registration->varianceComponents.clear();
    }
    if (Q.empty()) {
        qWarning() << "AdjustmentHelmert: covariance cannot be computed, nothing written";
        setErrorCode(ktdefs::STATUSERROR_INDEPENDENTGRAPH);
        return false;
    }
    imprecise = impreciseScans(Q, s0sq);
    if (scaleCovariance) {
        // In place: a thousand scans' covariance is 288 MB, and a scaled
        // copy stood beside it.
        Q *= s0sq;
    }

    registration->setIterationsDone(it);
    registration->setParameters(x.clone());
    registration->setCovariance(Q);
    registration->setVarianceFactor(s0sq);
    qDebug() << "Full Update m/° - Sigma0: " << std::sqrt(s0sq);

    const auto m = getScanIndexMap(scans);
    const cv::Mat_<double> e = x - x0;
    for (const auto &[scan, k] : m) {
        scan->setMotion(cv::params2Motion(x.rowRange(k, k + 6)));
        scan->setPoseCovariance(Q(cv::Rect(k, k, 6, 6)).clone());
        scan->setRegStatus(scan->getRegStatus() | REGSTATUS_REGISTERED);
        scan->setPoseUpdate(e.rowRange(k, k + 6).clone());
    }
    for (const auto &o : observations) {
        if (o->getType() == ElementType::GHMPoint) {
            auto p = std::static_pointer_cast<ElementGHMPoint>(o);
            if (auto g = std::dynamic_pointer_cast<ElementFeature>(p->pointLink)) {
                g->setResidual(o->v.clone());
            }
        } else if (o->getType() == ElementType::GHMHelmert) {
            auto h = std::static_pointer_cast<ElementGHMHelmert>(o);
            if (auto f = std::dynamic_pointer_cast<ElementFeature>(h->featureLink)) {
                f->setResidual(o->v.clone());
            }
        }
    }
    return true;
}
