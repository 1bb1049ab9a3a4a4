// Registration: a synthetic network of 200 scans and 2,000 tie points, each
// point seen by four neighbouring scans. Prints the assembly and the
// factorisation time of every iteration of the sparse normal equations, the
// iteration count and the whole threaded adjustment's time and peak memory,
// without and with variance components (whose covariance needs the full
// inverse). Then the patchlet pair matcher on two scans of a furnished room:
// hypotheses per second and the time to the best hypothesis.
//
//   registration_bench grid [--side N] [--threads T]
//
// The adjustment alone of a large survey: a grid of N x N scans (default 32,
// 1,024 scans) joined to their neighbours by about 42 spheres each, on T
// workers (default 8): the whole run's wall time, CPU over wall and peak
// memory, then the covariance of the scans' poses on its own at the adjusted
// poses.

#include "AdjustmentHelmert.h"
#include "BenchFixtures.h"
#include "PatchletMatcher.h"
#include "RegistrationNetwork.h"
#include "RoomPatchlets.h"
#include "geometry/NnSolver.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QFile>

#include <cstdio>

namespace {

using benchfixtures::cpuSeconds;
// The kernel's high-water mark of the resident set since the last resetPeak.
using benchfixtures::peakMiB;

// Resets the kernel's high-water mark, so each run's peak is its own.
void resetPeak()
{
    QFile f(QStringLiteral("/proc/self/clear_refs"));
    if (f.open(QIODevice::WriteOnly))
        f.write("5");
}

regnet::Plan networkPlan()
{
    regnet::Plan plan;
    plan.scans = 200;
    plan.spheres = 2000;
    plan.seenBy = 4;
    plan.seed = 3;
    return plan;
}

void iterationTimes()
{
    regnet::Network net = regnet::make(networkPlan());
    AdjustmentHelmert adjustment(net.registration);
    adjustment.setScans(net.scans);
    adjustment.setFeatures(regnet::allFeatures(net));
    adjustment.prepareConstraints();
    cv::Mat_<double> x = adjustment.buildApproxVector();
    std::printf("network: %d scans, %d tie points, %d observations, %d parameters\n",
                int(net.scans.size()), int(net.points.size()),
                int(adjustment.getObservations().size()), x.rows);
    Eigen::SparseMatrix<double> N;
    cv::Mat_<double> b;
    NnSolver solver;
    for (int i = 0; i < 10; ++i) {
        QElapsedTimer t;
        t.start();
        adjustment.buildNormalEquationSystemSparse(x, N, b);
        const double assembly = t.nsecsElapsed() * 1e-6;
        t.restart();
        solver.setSystem(N, b);
        const cv::Mat_<double> dx = solver.solve();
        const double factorisation = t.nsecsElapsed() * 1e-6;
        if (dx.empty())
            break;
        x += dx;
        computeResidualSquareSum(adjustment.getObservations(), dx, 1.0);
        const double norm = cv::norm(dx);
        std::printf("iteration %d: assembly %.1f ms (%lld non-zeros), factorisation and solve "
                    "%.1f ms, |dx| %.3g\n",
                    i, assembly, (long long)N.nonZeros(), factorisation, norm);
        if (i > 3 && norm < 1e-6)
            break;
    }
}

void wholeRun(bool varianceComponents)
{
    regnet::Network net = regnet::make(networkPlan());
    net.registration->setVarComponents(varianceComponents);
    AdjustmentHelmert adjustment(net.registration);
    adjustment.setScans(net.scans);
    adjustment.setFeatures(regnet::allFeatures(net));
    resetPeak();
    QElapsedTimer t;
    t.start();
    adjustment.start();
    adjustment.wait();
    std::printf("adjustment %s variance components: %.2f s, %d iterations, s0^2 %.3f, peak "
                "%.0f MiB\n",
                varianceComponents ? "with" : "without", t.nsecsElapsed() * 1e-9,
                net.registration->getIterationsDone(), net.registration->getVarianceFactor(),
                peakMiB());
}

void gridRun(int side, int threads)
{
    regnet::Network net = regnet::grid(side, side, 5);
    AdjustmentHelmert adjustment(net.registration);
    adjustment.setScans(net.scans);
    adjustment.setFeatures(regnet::allFeatures(net));
    adjustment.setThreads(threads);
    resetPeak();
    const double cpu0 = cpuSeconds();
    QElapsedTimer t;
    t.start();
    adjustment.start();
    adjustment.wait();
    const double wall = t.nsecsElapsed() * 1e-9, cpu = cpuSeconds() - cpu0;
    const cv::Mat_<double> x = net.registration->getParameters();
    std::printf("grid %d x %d: %d scans, %d tie points, %d parameters, %d iterations, code 0x%x\n",
                side, side, int(net.scans.size()), int(net.points.size()), x.rows,
                net.registration->getIterationsDone(), adjustment.getErrorCode());
    std::printf("adjustment on %d workers: %.2f s, CPU/wall %.2f, peak %.0f MiB\n", threads, wall,
                cpu / std::max(wall, 1e-9), peakMiB());
    if (x.empty())
        return;
    // The covariance alone, at the adjusted poses, as the run ends with it.
    Eigen::SparseMatrix<double> N;
    cv::Mat_<double> b;
    adjustment.buildNormalEquationSystemSparse(x, N, b);
    NnSolver solver;
    solver.setSystem(N, b);
    const double cpu1 = cpuSeconds();
    t.restart();
    const cv::Mat Q = solver.invert(6 * int(net.scans.size()), threads);
    const double seconds = t.nsecsElapsed() * 1e-9, used = cpuSeconds() - cpu1;
    std::printf("covariance of %d pose parameters: %.2f s, CPU/wall %.2f, %s\n", Q.rows, seconds,
                used / std::max(seconds, 1e-9), Q.empty() ? "failed" : "done");
}

// Counts the reports and remembers when the best one came.
class TimedMatcher : public PatchletPairMatcher
{
public:
    QElapsedTimer clock;
    int reports = 0;
    double best = -1;
    double bestAt = 0;

    void onValidatorFinished(std::shared_ptr<CollisionValidator> v) override
    {
        ++reports;
        if (v->score > best) {
            best = v->score;
            bestAt = clock.nsecsElapsed() * 1e-9;
        }
        PatchletPairMatcher::onValidatorFinished(v);
    }
};

void matcher()
{
    const cv::Mat A = cv::Mat::eye(4, 4, CV_64F);
    const cv::Mat B = cv::params2Motion((cv::Mat_<double>(6, 1) << 2.0, -1.0, 0.2, 0, 0, 0.6));
    TimedMatcher m;
    m.setPatchlets(roompatchlets::room(A, 1), roompatchlets::room(B, 2));
    m.clock.start();
    m.compute();
    const double seconds = m.clock.nsecsElapsed() * 1e-9;
    std::printf("matcher: %d hypotheses in %.2f s (%.0f per second), best %.3f after %.3f s\n",
                m.reports, seconds, m.reports / seconds, m.best, m.bestAt);
}

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    const QStringList args = app.arguments();
    if (args.contains(QStringLiteral("grid"))) {
        qInstallMessageHandler(benchfixtures::quietLog);
        gridRun(benchfixtures::intOption(args, "--side", 32, 2),
                benchfixtures::intOption(args, "--threads", 8));
        return 0;
    }
    iterationTimes();
    wholeRun(false);
    wholeRun(true);
    matcher();
    return 0;
}
