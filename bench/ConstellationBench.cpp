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
//   constellation_bench draws [NAME ...] [--draws N] [--threads T] [--seed S] [--draw D]
//                             [--search] [--points] [--log] [--layouts DIR] [--files DIR]
//                             [--results DIR]
//
// Judges the search and the adjustment on random draws of two independent sources of sites with
// their truth: the families of ConstellationFamilies.h and those of the registration layouts'
// generator (shared/registration-layouts/ beside the working tree, or --layouts DIR; it needs a
// python with numpy, $PYTHON or python3 or /usr/bin/python3, at run time only). NAME is a family
// of either, "families" (every family of ConstellationFamilies.h but the large ones kept for what
// a search costs), "layouts" (every family of the generator) or "all" (both, the default). Each
// family gets N draws (default 3) whose draw numbers or seeds come from one random seed, printed
// first: --seed S runs the same draws of each family again, whatever else is named, --draw D runs
// draw (or seed) D of every family named.
// --files DIR reads draws made beforehand (FAMILY_SEED.features with FAMILY_SEED.truth.json)
// instead of drawing.
//
// On each draw it runs what a user runs, on T workers (default 4): the search, the adjustment of
// what it placed, then, with the scans left apart (Unused) disabled, the search and the
// adjustment again (--search: the search alone). Every stage is scored against the truth,
// relative to the first scan: scans placed, right (within 0.1 m and 1 mrad), off, off without the
// weak bit of that stage ("unmarked"), gross (beyond 1 m or 20 mrad; "drift" those reached from
// the first scan through true links that all hold, "registered" those Registered and not named
// weak), placeable scans left apart, scans named weak, and the stage's status code. A draw where
// a stage ends 0x40 with a scan off is marked OFF-UNDER-SUCCESS; one where a gross scan stands
// under 0x40 or Registered without the weak bit WRONG-UNDER-SUCCESS. Then its wall and CPU
// seconds, CPU over wall and peak memory; each family ends with its totals per stage.
// --results DIR writes each stage's poses and code as the layouts' score.py reads them
// (DIR/FAMILY_SEED.STAGE.txt). --points gives the scans of a family of ConstellationFamilies.h
// that has a room their points, measured in it, as a project holds them.

#include "BenchFixtures.h"
#include "ConstellationFamilies.h"
#include "ConstellationFixture.h"
#include "ConstellationTask.h"
#include "LayoutDraw.h"
#include "OpenProject.h"
#include "RegistrationTask.h"
#include "SearchGroup.h"
#include "foundation/ktdefsHelper.h"
#include "foundation/numerichelp.h"

#include <QCoreApplication>
#include <QCryptographicHash>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QMap>
#include <QRegularExpression>
#include <QSet>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTextStream>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <map>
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

// The adjustment of what the search placed, told which scans the search
// left in doubt; weak becomes the scans it Registered in doubt.
quint32 adjust(const Project &p, const QSet<qint64> &doubtful, QSet<qint64> &weak)
{
    auto task = RegistrationTask::getInstance();
    task->setThreads(g_threads);
    task->setElement(p.registration);
    task->scans = QList<std::shared_ptr<ElementScan>>(p.scans.begin(), p.scans.end());
    task->geodetics.clear();
    task->doubtful = doubtful;
    task->start();
    task->wait();
    weak = task->getWeakScans();
    return task->getErrorCode();
}

using constellationfamilies::Family;
using constellationfamilies::FamilyKind;
using layoutdraw::Draw;
using layoutdraw::placedScan;
using layoutdraw::readLayoutFeatures;
using layoutdraw::readLayoutTruth;
using layoutdraw::score;
using layoutdraw::Stage;

void printStage(const char *name, const Stage &t)
{
    std::printf(" | %s %4d placed %4d right %3d off %3d unmarked %3d gross (%d drift, %d "
                "registered) %3d apart %3d weak %08x",
                name, t.placed, t.right, t.off, t.unmarked, t.gross, t.drift, t.grossRegistered,
                t.apart, t.weak, t.code);
}

// The result of a stage as score.py of the layouts reads it.
void writeResult(const QString &path, const Draw &d, quint32 code)
{
    QFile f(path);
    if (!f.open(QIODevice::WriteOnly | QIODevice::Truncate)) {
        std::fprintf(stderr, "cannot write %s\n", qPrintable(path));
        return;
    }
    QTextStream out(&f);
    out.setRealNumberPrecision(12);
    for (const auto &scan : d.p.scans) {
        out << "SCAN " << scan->getName() << " 0x" << QString::number(scan->getRegStatus(), 16);
        const cv::Mat m =
            scan->getMotion().empty() ? cv::Mat() : layoutdraw::doubleMotion(scan->getMotion());
        for (int i = 0; i < 16; ++i)
            out << ' ' << (m.empty() ? std::nan("") : m.at<double>(i / 4, i % 4));
        out << '\n';
    }
    out << "CODE 0x" << QString::number(code, 16) << '\n';
}

// Everything of one family's draws, per stage.
struct FamilyTotal
{
    int draws = 0, offUnderSuccess = 0, wrongUnderSuccess = 0;
    Stage stages[4];
    int successes[4] = {0, 0, 0, 0};
    double cpu = 0, wall = 0, peak = 0;
};

const char *const kStageNames[4] = {"search", "adjust", "research", "readjust"};

void addStage(Stage &sum, const Stage &t)
{
    sum.ran = sum.ran || t.ran;
    sum.placed += t.placed;
    sum.right += t.right;
    sum.off += t.off;
    sum.unmarked += t.unmarked;
    sum.gross += t.gross;
    sum.drift += t.drift;
    sum.grossRegistered += t.grossRegistered;
    sum.apart += t.apart;
    sum.weak += t.weak;
}

struct RunOptions
{
    bool searchOnly = false;
    bool points = false;
    QString results;
};

// What a user runs on one draw: the search, the adjustment of what it
// placed, then, with the scans it left apart disabled, both again; every
// stage scored.
void runDraw(Draw &d, const RunOptions &options, FamilyTotal &total)
{
    Project &p = d.p;
    QTemporaryDir folder;
    const bool points = options.points && d.site && !d.site->walls.empty();
    if (points) {
        // The scans' points, measured in the family's room, are written
        // before the clock starts: a project holds them already.
        const auto index = constellationfamilies::indexScenarioScans(folder.path(), d.site->walls,
                                                                     d.site->scenario, p.scans);
        if (!index) {
            std::fprintf(stderr, "cannot write the scans' points in %s\n",
                         qPrintable(folder.path()));
            return;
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
    const int placeable = int(std::count(d.placeable.begin(), d.placeable.end(), true));
    std::printf("%-13s %-9s %4zu scans %4d placeable", qPrintable(d.family), qPrintable(d.label),
                p.scans.size(), placeable);
    auto search = ConstellationTask::getInstance();
    Stage stages[4];
    auto stage = [&](int i, quint32 code, const QSet<qint64> &weak) {
        stages[i] = score(d, weak, code);
        printStage(kStageNames[i], stages[i]);
        if (!options.results.isEmpty())
            writeResult(
                QString("%1/%2_%3.%4.txt").arg(options.results, d.family, d.label, kStageNames[i]),
                d, code);
    };
    // The weak scans are read once the stage has ended, never beside it
    // in one call's arguments.
    const quint32 searched = run(p.registration);
    const QSet<qint64> weak = search->getWeakScans();
    stage(0, searched, weak);
    if (!options.searchOnly) {
        QSet<qint64> doubted;
        const quint32 adjusted = adjust(p, weak, doubted);
        stage(1, adjusted, doubted);
        for (const auto &scan : p.scans)
            if (scan->getRegStatus() & REGSTATUS_UNUSED)
                scan->setRegStatus(scan->getRegStatus() | REGSTATUS_DISABLED);
        const quint32 researched = run(p.registration);
        const QSet<qint64> again = search->getWeakScans();
        stage(2, researched, again);
        const quint32 readjusted = adjust(p, again, doubted);
        stage(3, readjusted, doubted);
    }
    const double seconds = wall.nsecsElapsed() * 1e-9, cpu = cpuSeconds() - cpu0;
    if (points)
        OpenProject::getInstance()->setVYXx(nullptr);
    bool offUnder = false, wrongUnder = false;
    for (int i = 0; i < 4; ++i) {
        offUnder = offUnder || stages[i].offUnderSuccess();
        wrongUnder = wrongUnder || stages[i].wrongUnderSuccess();
        addStage(total.stages[i], stages[i]);
        total.successes[i] += stages[i].ran && stages[i].success() ? 1 : 0;
    }
    ++total.draws;
    total.offUnderSuccess += offUnder ? 1 : 0;
    total.wrongUnderSuccess += wrongUnder ? 1 : 0;
    total.cpu += cpu;
    total.wall += seconds;
    total.peak = std::max(total.peak, peakMiB());
    std::printf(" |%s%s wall %.1f s CPU %.1f s CPU/wall %.2f peak %.0f MiB\n",
                wrongUnder ? " WRONG-UNDER-SUCCESS" : "", offUnder ? " OFF-UNDER-SUCCESS" : "",
                seconds, cpu, cpu / std::max(seconds, 1e-9), peakMiB());
    std::fflush(stdout);
}

void printTotal(const QString &family, const FamilyTotal &t)
{
    std::printf("== %s: %d draws, %d with a stage ending 0x40 with a scan off, %d with a gross "
                "scan under success, wall %.1f s, CPU/wall %.2f, peak %.0f MiB\n",
                qPrintable(family), t.draws, t.offUnderSuccess, t.wrongUnderSuccess, t.wall,
                t.cpu / std::max(t.wall, 1e-9), t.peak);
    for (int i = 0; i < 4; ++i) {
        const Stage &s = t.stages[i];
        if (!s.ran)
            continue;
        std::printf("   %-8s %5d placed %5d right %4d off %4d unmarked %4d gross (%d drift, %d "
                    "registered) %4d placeable apart %4d weak, %d of %d draws 0x40\n",
                    kStageNames[i], s.placed, s.right, s.off, s.unmarked, s.gross, s.drift,
                    s.grossRegistered, s.apart, s.weak, t.successes[i], t.draws);
    }
    std::fflush(stdout);
}

// The pairs of views that share four or more field features.
std::vector<std::pair<int, int>> sharedLinks(const Scenario &s)
{
    std::map<int, std::vector<int>> seenBy;
    for (int k = 0; k < int(s.views.size()); ++k)
        for (int i : s.views[size_t(k)].seen)
            seenBy[i].push_back(k);
    std::map<std::pair<int, int>, int> shared;
    for (const auto &[i, views] : seenBy)
        for (size_t a = 0; a < views.size(); ++a)
            for (size_t b = a + 1; b < views.size(); ++b)
                ++shared[{std::min(views[a], views[b]), std::max(views[a], views[b])}];
    std::vector<std::pair<int, int>> links;
    for (const auto &[pair, count] : shared)
        if (count >= 4)
            links.push_back(pair);
    return links;
}

Draw familyDraw(const FamilyKind &kind, unsigned draw)
{
    Draw d;
    d.site = std::make_shared<Family>(kind.make(draw));
    const Scenario &s = d.site->scenario;
    d.family = kind.name;
    d.label = QString::number(draw);
    d.p = project(s.field, s.views, s.noise, draw, {}, s.boards, s.normals);
    d.p.scans[0]->setRegStatus(REGSTATUS_ORIGIN);
    for (const ScanView &v : s.views)
        d.truth.push_back(cv::Mat(v.pose));
    d.placeable = d.site->placeable;
    d.links = sharedLinks(s);
    return d;
}

// ---- The feature lists of the registration layouts ----

// stem: the path without .features or .truth.json.
bool readLayout(const QString &stem, Draw &d)
{
    QString error;
    if (!readLayoutFeatures(stem + ".features", d, error)) {
        std::fprintf(stderr, "%s.features: %s\n", qPrintable(stem), qPrintable(error));
        return false;
    }
    if (!readLayoutTruth(stem + ".truth.json", d, error)) {
        std::fprintf(stderr, "%s.truth.json: %s\n", qPrintable(stem), qPrintable(error));
        return false;
    }
    return true;
}

// The generator of the layouts and a python that runs it (one with numpy:
// $PYTHON, python3 on the path, the system's).
struct Layouts
{
    QString script;
    QByteArray python;
};

Layouts findLayouts(const QString &given)
{
    Layouts l;
    QStringList folders;
    if (!given.isEmpty())
        folders << given;
    // The shared folder beside the working tree the program was built in.
    for (QDir dir(QCoreApplication::applicationDirPath()); !dir.isRoot(); dir.cdUp())
        folders << dir.filePath("shared/registration-layouts");
    for (const QString &folder : folders)
        if (QFileInfo::exists(folder + "/layouts.py")) {
            l.script = QFileInfo(folder + "/layouts.py").absoluteFilePath();
            break;
        }
    QStringList pythons = {qEnvironmentVariable("PYTHON"),
                           QStandardPaths::findExecutable("python3"), "/usr/bin/python3"};
    for (const QString &py : pythons)
        if (!py.isEmpty() && QFileInfo(py).isExecutable() &&
            benchfixtures::runChild(py.toLocal8Bit(), {"-c", "import numpy"}).exitCode == 0) {
            l.python = py.toLocal8Bit();
            break;
        }
    return l;
}

QStringList layoutFamilies(const Layouts &l, const QString &folder)
{
    const QString out = folder + "/families.txt";
    benchfixtures::runChild(l.python, {l.script.toLocal8Bit(), "list"}, out.toLocal8Bit());
    QFile f(out);
    QStringList names;
    if (f.open(QIODevice::ReadOnly))
        for (const QByteArray &line : f.readAll().split('\n'))
            if (!line.isEmpty() && std::islower(static_cast<unsigned char>(line[0])) &&
                line.contains(':'))
                names << QString::fromUtf8(line.left(line.indexOf(':')));
    return names;
}

bool makeLayout(const Layouts &l, const QString &family, unsigned seed, const QString &folder)
{
    const benchfixtures::ChildRun made =
        benchfixtures::runChild(l.python,
                                {l.script.toLocal8Bit(), "make", family.toLocal8Bit(),
                                 QByteArray::number(seed), folder.toLocal8Bit()},
                                (folder + "/make.log").toLocal8Bit());
    return made.exitCode == 0;
}

// A family's draw numbers (or seeds), from the run's seed and the family's
// name alone: --seed repeats a family's draws whatever is named beside it.
// only, when not negative, is the one draw asked for.
std::vector<unsigned> drawNumbers(std::uint64_t seed, const QString &family, int count,
                                  long long only)
{
    if (only >= 0)
        return {unsigned(only)};
    std::uint32_t name = 2166136261u;
    for (const char c : family.toUtf8())
        name = (name ^ std::uint8_t(c)) * 16777619u;
    std::seed_seq mixed{std::uint32_t(seed), std::uint32_t(seed >> 32), name};
    std::mt19937_64 rng(mixed);
    std::uniform_int_distribution<unsigned> pick(1, 999999);
    std::vector<unsigned> draws;
    for (int k = 0; k < count; ++k)
        draws.push_back(pick(rng));
    return draws;
}

int usage()
{
    std::fprintf(stderr, "usage: constellation_bench draws [NAME ...] [--draws N] [--threads T] "
                         "[--seed S] [--draw D] [--search] [--points] [--log] [--layouts DIR] "
                         "[--files DIR] [--results DIR]\n");
    return 2;
}

int draws(const QStringList &args)
{
    QStringList names;
    int count = 3;
    std::uint64_t seed = std::random_device{}();
    long long only = -1;
    RunOptions options;
    QString layoutsDir, files;
    for (int i = 0; i < args.size(); ++i) {
        const QString &a = args[i];
        const bool more = i + 1 < args.size();
        if (a == "--draws" && more)
            count = std::max(1, args[++i].toInt());
        else if (a == "--threads" && more)
            g_threads = std::max(1, args[++i].toInt());
        else if (a == "--seed" && more)
            seed = args[++i].toULongLong();
        else if (a == "--draw" && more)
            only = args[++i].toLongLong();
        else if (a == "--search")
            options.searchOnly = true;
        else if (a == "--points")
            options.points = true;
        else if (a == "--layouts" && more)
            layoutsDir = args[++i];
        else if (a == "--files" && more)
            files = args[++i];
        else if (a == "--results" && more)
            options.results = args[++i];
        else if (a.startsWith("--"))
            return usage();
        else
            names << a;
    }
    if (g_threads <= 0)
        g_threads = 4;
    if (!options.results.isEmpty() && !QDir().mkpath(options.results)) {
        std::fprintf(stderr, "cannot make %s\n", qPrintable(options.results));
        return 2;
    }
    ConstellationTask::getInstance()->setThreads(g_threads);
    std::printf("constellation draws, %d threads, seed %llu (--seed repeats the run); stages: "
                "search, adjust, research (the scans left apart disabled), readjust\n",
                g_threads, static_cast<unsigned long long>(seed));

    if (!files.isEmpty()) {
        // Draws made beforehand: every FAMILY_SEED.features with its truth.
        QMap<QString, FamilyTotal> totals;
        for (const QFileInfo &fi :
             QDir(files).entryInfoList({"*.features"}, QDir::Files, QDir::Name)) {
            Draw d;
            if (!readLayout(fi.absolutePath() + "/" + fi.completeBaseName(), d))
                continue;
            if (!names.isEmpty() && !names.contains(d.family))
                continue;
            runDraw(d, options, totals[d.family]);
        }
        for (auto it = totals.cbegin(); it != totals.cend(); ++it)
            printTotal(it.key(), it.value());
        return 0;
    }

    const bool everything = names.isEmpty() || names.contains("all");
    QStringList unknown = names;
    unknown.removeAll("all");
    unknown.removeAll("families");
    unknown.removeAll("layouts");
    for (const FamilyKind &kind : constellationfamilies::familyKinds()) {
        const bool named = names.contains(kind.name);
        unknown.removeAll(kind.name);
        if (!named && !((everything || names.contains("families")) && !kind.large))
            continue;
        FamilyTotal total;
        for (const unsigned draw : drawNumbers(seed, kind.name, count, only)) {
            Draw d = familyDraw(kind, draw);
            runDraw(d, options, total);
        }
        printTotal(kind.name, total);
    }
    QStringList wanted;
    const Layouts layouts = findLayouts(layoutsDir);
    QTemporaryDir folder;
    const bool haveLayouts = !layouts.script.isEmpty() && !layouts.python.isEmpty();
    const QStringList known = haveLayouts ? layoutFamilies(layouts, folder.path()) : QStringList();
    for (const QString &family : known)
        if (everything || names.contains("layouts") || names.contains(family)) {
            wanted << family;
            unknown.removeAll(family);
        }
    if (!unknown.isEmpty()) {
        std::fprintf(stderr, "no family %s%s\n", qPrintable(unknown.join(' ')),
                     haveLayouts ? ""
                                 : " (the layouts' generator or a python with numpy to run "
                                   "it was not found: --layouts DIR, PYTHON=...)");
        return 2;
    }
    if (!haveLayouts && (everything || names.contains("layouts")))
        std::printf("the layouts' generator or a python with numpy was not found: only "
                    "ConstellationFamilies drawn (--layouts DIR, PYTHON=..., or --files DIR)\n");
    for (const QString &family : wanted) {
        FamilyTotal total;
        for (const unsigned draw : drawNumbers(seed, "layouts/" + family, count, only)) {
            if (!makeLayout(layouts, family, draw, folder.path())) {
                std::fprintf(stderr, "%s %u: the generator failed, see %s/make.log\n",
                             qPrintable(family), draw, qPrintable(folder.path()));
                continue;
            }
            const QString stem = QString("%1/%2_%3").arg(folder.path(), family).arg(draw);
            Draw d;
            if (readLayout(stem, d))
                runDraw(d, options, total);
            QFile::remove(stem + ".features");
            QFile::remove(stem + ".truth.json");
        }
        printTotal(family, total);
    }
    return 0;
}

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    if (argc > 1 && QByteArray(argv[1]) == "draws") {
        QStringList args;
        bool log = false;
        for (int i = 2; i < argc; ++i) {
            if (QByteArray(argv[i]) == "--log")
                log = true;
            else
                args << QString::fromLocal8Bit(argv[i]);
        }
        if (!log)
            qInstallMessageHandler(quiet);
        return draws(args);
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
