// Constellation search: global searches of 5, 20 and 50 scans along a strip
// of spheres (each scan sees the 8 to 30 nearest within 20 m), and a
// georeference search of 30 scan features among 300 geodetic points, run
// exhaustively over all reference triples and by random draws. Prints search
// time, candidate triangle pairs examined, CPU time over wall time and peak
// memory. Diagnostic output of the searches is dropped.

#include "BenchFixtures.h"
#include "ConstellationFixture.h"
#include "ConstellationTask.h"
#include "SearchGroup.h"
#include "foundation/numerichelp.h"

#include <QCoreApplication>
#include <QElapsedTimer>

#include <atomic>
#include <cstdio>
#include <random>

using namespace constellationfixture;

namespace {

using benchfixtures::cpuSeconds;
using benchfixtures::peakMiB;

std::atomic<qint64> g_fitted{0};

// Counts the fitted pairs of the georeference search ("Cost: " lines) and
// drops every message.
void quiet(QtMsgType, const QMessageLogContext &, const QString &msg)
{
    if (msg.startsWith(QLatin1String("Cost: ")))
        g_fitted.fetch_add(1, std::memory_order_relaxed);
}

quint32 run(std::shared_ptr<Element> element)
{
    auto task = ConstellationTask::getInstance();
    task->setElement(element);
    task->start();
    task->wait();
    return task->getErrorCode();
}

void globalSearch(int scans)
{
    const Strip strip = sphereStrip(scans);
    const auto &field = strip.field;
    Project p = project(field, strip.views, 0.0005, scans, strip.order);
    p.scans[0]->setRegStatus(REGSTATUS_ORIGIN);

    const qint64 before = SearchGroup::examinedCandidates();
    const double cpu0 = cpuSeconds();
    QElapsedTimer wall;
    wall.start();
    const quint32 code = run(p.registration);
    const double seconds = wall.nsecsElapsed() * 1e-9, cpu = cpuSeconds() - cpu0;
    int grouped = 0;
    for (const auto &s : p.scans)
        grouped += s->getRegGroup() == p.scans[0]->getRegGroup() ? 1 : 0;
    std::printf("global  %3d scans %4zu spheres: %8.3f s, %10lld candidates, CPU/wall %.2f, "
                "%d of %d scans in the origin's group, code 0x%x, peak %.0f MiB\n",
                scans, field.size(), seconds,
                static_cast<long long>(SearchGroup::examinedCandidates() - before),
                cpu / std::max(seconds, 1e-9), grouped, scans, code, peakMiB());
    std::fflush(stdout);
}

void georeference(double overlapping)
{
    seedRandom(300);
    std::mt19937 rng(300);
    std::uniform_real_distribution<double> xy(0.0, 1000.0), z(0.0, 30.0);
    auto transform = std::make_shared<ElementTransform>();
    transform->setTransformType(1);
    transform->setAssignMaxDist(0.05);
    transform->setOverlapping(overlapping);
    const cv::Mat_<double> truth = motion(500000, 5400000, 300, 0, 0, 0.7);
    const cv::Mat_<double> toFeatures = cv::Mat_<double>(cv::invertMotion(truth));
    for (int i = 0; i < 300; ++i) {
        const cv::Mat_<double> g = point(xy(rng), xy(rng), z(rng));
        const cv::Mat_<double> projectPoint = truth * g;
        transform->geodetics.append(
            feature<ElementGeodeticPoint>(QString("G%1").arg(i), projectPoint, 5));
        if (i < 30)
            transform->features.append(feature<ElementTargetFeature>(
                QString("F%1").arg(i), cv::Mat_<double>(toFeatures * projectPoint)));
    }
    g_fitted = 0;
    const double cpu0 = cpuSeconds();
    QElapsedTimer wall;
    wall.start();
    const quint32 code = run(transform);
    const double seconds = wall.nsecsElapsed() * 1e-9, cpu = cpuSeconds() - cpu0;
    std::printf("georef  300 points, 30 features, %s: %8.3f s, %10lld fitted pairs, CPU/wall "
                "%.2f, %d pairs, code 0x%x, peak %.0f MiB\n",
                overlapping == 0.0 ? "exhaustive" : "random    ", seconds,
                static_cast<long long>(g_fitted.load()), cpu / std::max(seconds, 1e-9),
                int(transform->features.size()), code, peakMiB());
    std::fflush(stdout);
}

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    qInstallMessageHandler(quiet);
    for (int scans : {5, 20, 50})
        globalSearch(scans);
    georeference(0.1);
    georeference(0.0);
    return 0;
}
