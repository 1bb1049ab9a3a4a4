// Constellation search: global searches of 5, 20 and 50 scans along a strip
// of spheres (each scan sees the 8 to 30 nearest within 20 m), of a corridor
// of 120 scans, of 24 scans with 8 side rooms and of a 10 x 10 grid of scans
// on a floor (checked against truth), of a 36-scan building with 1, 3 and 5 mm
// of noise (and 5 mm with 5 mm stated), and a georeference search of 30 scan
// features among 300 geodetic points, run exhaustively over all reference
// triples and by random draws. Prints search time, scans per second,
// candidate triangle pairs examined, CPU time over wall time and peak memory.
// Diagnostic output of the searches is dropped.
//
//   constellation_bench [--threads N] [strip|corridor|rooms|grid|noise|georef|corridor4|chains|
//                        grids ...]
//
// --log keeps the searches' diagnostic output; --threads sets the search's worker count (default:
// the task's, one less than the processors); naming parts runs only those. corridor4, a corridor of
// 480 scans, chains (chains of 100 to 400 scans along a strip of spheres) and grids (grids of 10 x
// 10 to 18 x 18 scans on a floor) run only when named.
//
//   constellation_bench families [NAME|all] [DRAWS] [THREADS] [--first D] [--search] [--points]
//                                [--log]
//
// Draws DRAWS (default 3) sites of each family of ConstellationFamilies.h (all: every family but
// the large ones kept for what a search costs) from draw D on (default 1), on THREADS workers
// (default 4), and runs on each what a user runs: the search, the adjustment of what it placed,
// then, with the scans left apart disabled, both again (--search: the search alone). Prints for
// each draw and run the scans placed, those off without the weak bit, those grossly off and
// placed, the placeable ones left apart, the status codes, the CPU and wall seconds and the peak
// memory of the draw. --points gives the scans of a family that has a room their points, measured
// in it, as a project holds them; the others stay features only.

#include "BenchFixtures.h"
#include "ConstellationFamilies.h"
#include "ConstellationFixture.h"
#include "ConstellationTask.h"
#include "OpenProject.h"
#include "RegistrationTask.h"
#include "SearchGroup.h"
#include "foundation/numerichelp.h"

#include <QCoreApplication>
#include <QCryptographicHash>
#include <QElapsedTimer>
#include <QMap>
#include <QSet>
#include <QTemporaryDir>

#include <algorithm>
#include <atomic>
#include <cmath>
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

int g_threads = 0;
// Whether a family's scans get their points (families --points).
bool g_points = false;

quint32 run(std::shared_ptr<Element> element)
{
    auto task = ConstellationTask::getInstance();
    if (g_threads > 0)
        task->setThreads(g_threads);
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
    std::printf("global  %3d scans %4zu spheres: %8.3f s, %7.1f scans/s, %10lld candidates, "
                "CPU/wall %.2f, %d of %d scans in the origin's group, code 0x%x, peak %.0f MiB\n",
                scans, field.size(), seconds, scans / std::max(seconds, 1e-9),
                static_cast<long long>(SearchGroup::examinedCandidates() - before),
                cpu / std::max(seconds, 1e-9), grouped, scans, code, peakMiB());
    std::fflush(stdout);
}

// A project with spheres that carry names of their own in every scan: prints
// how many scans the search placed, how many of those lie more than 1 m or
// 0.02 rad off the truth, and how many features carry a name that another
// sphere's feature carries too (wrong links). The spheres are stated as
// accurate as given (1 mm unless given): the search gives every feature the
// accuracy its registration states before it starts.
void truthSearch(const char *title, const Scenario &s, double noise = 0.001, double stated = 0.001)
{
    Project p = project(s.field, s.views, noise, 17, {}, s.boards);
    p.registration->setSphereStd(stated);
    p.scans[0]->setRegStatus(REGSTATUS_ORIGIN);
    QElapsedTimer wall;
    wall.start();
    const double cpu0 = cpuSeconds();
    const quint32 code = run(p.registration);
    const double seconds = wall.nsecsElapsed() * 1e-9, cpu = cpuSeconds() - cpu0;
    const cv::Mat base = cv::invertMotion(s.views[0].pose);
    int placed = 0, off = 0, wrong = 0;
    double worstShift = 0.0, worstAngle = 0.0;
    QMap<QString, QSet<int>> spheres;
    for (size_t k = 0; k < s.views.size(); ++k) {
        for (size_t i = 0; i < s.views[k].seen.size(); ++i)
            spheres[p.spheres[k][i]->getName()].insert(s.views[k].seen[i]);
        if (p.scans[k]->getRegStatus() & REGSTATUS_UNUSED)
            continue;
        ++placed;
        const cv::Mat d =
            cv::Mat(cv::invertMotion(cv::Mat(base * s.views[k].pose))) * p.scans[k]->getMotion();
        const double trace = d.at<double>(0, 0) + d.at<double>(1, 1) + d.at<double>(2, 2);
        const double angle = std::acos(std::clamp((trace - 1.0) / 2.0, -1.0, 1.0));
        const double shift = cv::norm(d(cv::Rect(3, 0, 1, 3)));
        if (shift > 1.0 || angle > 0.02)
            ++off;
        worstShift = std::max(worstShift, shift);
        worstAngle = std::max(worstAngle, angle);
    }
    for (size_t k = 0; k < s.views.size(); ++k)
        for (size_t i = 0; i < s.views[k].seen.size(); ++i)
            wrong += spheres[p.spheres[k][i]->getName()].size() > 1 ? 1 : 0;
    // One number for the whole result (group ids, statuses, poses to the last
    // bit, feature names), to compare runs on different thread counts.
    QCryptographicHash hash(QCryptographicHash::Sha1);
    for (size_t k = 0; k < s.views.size(); ++k) {
        const int ids[2] = {p.scans[k]->getRegGroup(), p.scans[k]->getRegStatus()};
        hash.addData(reinterpret_cast<const char *>(ids), sizeof(ids));
        const cv::Mat pose = p.scans[k]->getMotion().clone();
        hash.addData(reinterpret_cast<const char *>(pose.data),
                     int(pose.total() * pose.elemSize()));
        for (const auto &f : p.spheres[k])
            hash.addData(f->getName().toUtf8());
    }
    std::printf("%s %3zu scans %4zu spheres: %8.3f s, %7.1f scans/s, CPU/wall %.2f, %d placed, "
                "%d off the truth (worst %.2f m, %.4f rad), %d wrong links, code 0x%x, result %s, "
                "peak %.0f MiB\n",
                title, s.views.size(), s.field.size(), seconds,
                s.views.size() / std::max(seconds, 1e-9), cpu / std::max(seconds, 1e-9), placed,
                off, worstShift, worstAngle, wrong, code,
                hash.result().toHex().left(12).constData(), peakMiB());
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

using constellationfamilies::Family;
using constellationfamilies::FamilyKind;
using constellationfamilies::Tally;

quint32 adjust(const Project &p)
{
    auto task = RegistrationTask::getInstance();
    task->setThreads(g_threads);
    task->setElement(p.registration);
    task->scans = QList<std::shared_ptr<ElementScan>>(p.scans.begin(), p.scans.end());
    task->geodetics.clear();
    task->start();
    task->wait();
    return task->getErrorCode();
}

// One run: scans placed, placed and off without the weak bit, placed and
// grossly off, placeable ones left apart, placed but not Registered (or the
// other way round), then the search's and the adjustment's codes.
void printTally(const char *run, const Tally &t, quint32 code, quint32 adjusted)
{
    std::printf(" | %s %4d %3d %3d %4d %3d %08x %02x", run, t.placed, t.fineOff, t.grossOff,
                t.placeableApart, t.unmarked, code, adjusted);
}

// One draw of a family as the user runs it; returns whether it meets the
// family's acceptance row: none grossly off in any run, none off without the
// weak bit once adjusted, and of the placeable scans at most one (dense
// fields) or a fifth (repeated layouts) left apart.
bool familyDraw(const FamilyKind &kind, unsigned draw, bool searchOnly)
{
    const Family f = kind.make(draw);
    const Scenario &s = f.scenario;
    const int placeable = int(std::count(f.placeable.begin(), f.placeable.end(), true));
    Project p = project(s.field, s.views, s.noise, draw, {}, s.boards, s.normals);
    p.scans[0]->setRegStatus(REGSTATUS_ORIGIN);
    // The scans' points, measured in the family's room, are written before
    // the clock starts: a project holds them already.
    QTemporaryDir folder;
    const bool points = g_points && !f.walls.empty();
    if (points) {
        const auto index =
            constellationfamilies::indexScenarioScans(folder.path(), f.walls, s, p.scans);
        if (!index) {
            std::fprintf(stderr, "cannot write the scans' points in %s\n",
                         qPrintable(folder.path()));
            return false;
        }
        OpenProject::getInstance()->setVYXx(index);
    }
    // What earlier draws freed goes back to the system first, or it would
    // count in this draw's peak.
    benchfixtures::releaseFreed();
    benchfixtures::resetPeak();
    const double cpu0 = cpuSeconds();
    QElapsedTimer wall;
    wall.start();
    std::printf("%-12s %3u %4zu scans %4d placeable", kind.name, draw, s.views.size(), placeable);
    auto search = ConstellationTask::getInstance();
    const quint32 code = run(p.registration);
    const Tally first = tally(f, p.scans, search->getWeakScans(), false);
    printTally("search", first, code, 0);
    Tally worst = first;
    if (!searchOnly) {
        // The search's own poses are chained joins, a milliradian or two
        // off before the adjustment; only a gross error counts there.
        worst.fineOff = 0;
        const quint32 adjusted = adjust(p);
        const Tally after = tally(f, p.scans, search->getWeakScans(), true);
        printTally("adjust", after, code, adjusted);
        for (const auto &scan : p.scans)
            if (scan->getRegStatus() & REGSTATUS_UNUSED)
                scan->setRegStatus(scan->getRegStatus() | REGSTATUS_DISABLED);
        const quint32 again = run(p.registration);
        const QSet<qint64> weak = search->getWeakScans();
        const quint32 readjusted = adjust(p);
        const Tally rerun = tally(f, p.scans, weak, true);
        printTally("rerun", rerun, again, readjusted);
        for (const Tally &t : {after, rerun}) {
            worst.fineOff = std::max(worst.fineOff, t.fineOff);
            worst.grossOff = std::max(worst.grossOff, t.grossOff);
            worst.unmarked = std::max(worst.unmarked, t.unmarked);
        }
        // The rerun disables what the first run left apart.
        worst.placeableApart = std::max(first.placeableApart, rerun.placeableApart);
    }
    const double seconds = wall.nsecsElapsed() * 1e-9, cpu = cpuSeconds() - cpu0;
    if (points)
        OpenProject::getInstance()->setVYXx(nullptr);
    const int allowed = kind.dense ? 1 : placeable / 5;
    const bool holds = worst.fineOff == 0 && worst.grossOff == 0 && worst.unmarked == 0 &&
                       worst.placeableApart <= allowed;
    std::printf(" | %s CPU %.1f s wall %.1f s peak %.0f MiB\n", holds ? "holds" : "FAILS", cpu,
                seconds, peakMiB());
    std::fflush(stdout);
    return holds;
}

int families(const QList<QByteArray> &args, bool searchOnly, unsigned first)
{
    const QByteArray name = args.value(0, "all");
    const int draws = std::max(1, args.value(1, "3").toInt());
    g_threads = std::max(1, args.value(2, "4").toInt());
    ConstellationTask::getInstance()->setThreads(g_threads);
    std::printf("constellation families, %d threads, draws %u to %u; each run: placed, off "
                "without the weak bit, grossly off, placeable left apart, unmarked, search code, "
                "adjustment code\n",
                g_threads, first, first + unsigned(draws) - 1);
    bool known = false;
    for (const FamilyKind &kind : constellationfamilies::familyKinds()) {
        if (name == "all" ? kind.large : name != kind.name)
            continue;
        known = true;
        int held = 0;
        for (unsigned d = first; d < first + unsigned(draws); ++d)
            held += familyDraw(kind, d, searchOnly) ? 1 : 0;
        std::printf("%-13s %d of %d draws hold\n", kind.name, held, draws);
        std::fflush(stdout);
    }
    if (!known) {
        std::fprintf(stderr, "no family %s\n", name.constData());
        return 2;
    }
    return 0;
}

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    if (argc > 1 && QByteArray(argv[1]) == "families") {
        QList<QByteArray> args;
        bool searchOnly = false, log = false;
        unsigned first = 1;
        for (int i = 2; i < argc; ++i) {
            if (QByteArray(argv[i]) == "--log")
                log = true;
            else if (QByteArray(argv[i]) == "--search")
                searchOnly = true;
            else if (QByteArray(argv[i]) == "--points")
                g_points = true;
            else if (QByteArray(argv[i]) == "--first" && i + 1 < argc)
                first = unsigned(std::max(1, QByteArray(argv[++i]).toInt()));
            else
                args.append(QByteArray(argv[i]));
        }
        if (!log)
            qInstallMessageHandler(quiet);
        return families(args, searchOnly, first);
    }
    QSet<QByteArray> parts;
    bool log = false;
    for (int i = 1; i < argc; ++i) {
        if (QByteArray(argv[i]) == "--log")
            log = true;
        else if (QByteArray(argv[i]) == "--threads" && i + 1 < argc)
            g_threads = std::max(1, QByteArray(argv[++i]).toInt());
        else
            parts.insert(QByteArray(argv[i]));
    }
    auto wanted = [&parts](const char *part) { return parts.isEmpty() || parts.contains(part); };
    std::printf("constellation search, %d threads\n",
                g_threads > 0 ? g_threads : ConstellationTask::getInstance()->getThreads());
    if (!log)
        qInstallMessageHandler(quiet);
    if (wanted("strip"))
        for (int scans : {5, 20, 50})
            globalSearch(scans);
    if (wanted("corridor"))
        truthSearch("corridor        ", corridor(120, 4));
    // Four times the corridor, for how time and memory grow; only on request.
    if (parts.contains("corridor4"))
        truthSearch("corridor x 4    ", corridor(480, 4));
    if (wanted("rooms"))
        truthSearch("corridor, rooms ", corridor(24, 4, 8));
    if (wanted("grid"))
        truthSearch("grid 10 x 10    ", buildingGrid(10, 420, 5));
    // Noise widens every tolerance, so more candidates agree: the time
    // should not grow with it.
    if (wanted("noise"))
        for (double noise : {0.001, 0.003, 0.005}) {
            char title[32];
            std::snprintf(title, sizeof(title), "building %.0f mm   ", noise * 1000.0);
            truthSearch(title, buildingGrid(6, 150, 5), noise);
        }
    // Features that say how far off they may be widen the tolerances as
    // much as the noise does: the time should stay within three times 1 mm.
    if (wanted("noise"))
        truthSearch("building 5 mm stated", buildingGrid(6, 150, 5), 0.005, 0.005);
    // Chains along a strip and square grids of 100 to 400 scans against
    // their truth, for how the time grows with the scans; only on request.
    if (parts.contains("chains"))
        for (int scans : {100, 200, 300, 400}) {
            const Strip strip = sphereStrip(scans);
            Scenario s;
            s.field = strip.field;
            s.views = strip.views;
            char title[32];
            std::snprintf(title, sizeof(title), "chain %3d       ", scans);
            truthSearch(title, s);
        }
    if (parts.contains("grids"))
        for (int side : {10, 12, 15, 18}) {
            char title[32];
            std::snprintf(title, sizeof(title), "grid %2d x %2d    ", side, side);
            truthSearch(title, buildingGrid(side, int(std::lround(4.2 * side * side)), 5));
        }
    if (wanted("georef")) {
        georeference(0.1);
        georeference(0.0);
    }
    return 0;
}
