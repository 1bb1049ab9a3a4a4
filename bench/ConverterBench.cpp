// Conversion speed as a user meets it: writes an ordered PTX scan and an
// unordered PTS cloud, converts each with the built converter as a process of
// its own, and prints for each: points per second from start to exit, the
// moments at which the converter's log marks the end of each phase, the time
// between the last file written and the end of the process, CPU time over
// wall time, peak memory and bytes per point. The stages are then timed alone
// in this process: parsing through the reader plug-in, and for the ordered
// scan the encoding and writing of the parsed strips.
//
//   converter_bench [cells of the PTX (default 8000000)] [points of the PTS
//                   (default 5000000)] [work folder (default: a temporary one)]
//                   [runs of each conversion (default 1)]
//   converter_bench --inputs [cells] [cloud points] work folder
//
// With --inputs it only writes (or finds) the two inputs and prints their
// paths and point counts, one "file points" line each, for scripts that run
// other converters on the same files (bench/peer-compare.sh).
//
// The converted files are removed at the end; the inputs stay in a work
// folder that was named (for profiling the converter on them), and a later
// run with the same sizes uses them again. With several runs, each run's
// figures are printed and the run of median wall time is reported: on a
// machine shared with other work the wall time varies from run to run.

#include "BenchFixtures.h"
#include "ScanReaderPlugInManager.h"
#include "ScanSource.h"
#include "VYXchunk.h"
#include "VYXwriter.h"
#include "foundation/ktdefsLists.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QDir>
#include <QDirIterator>
#include <QElapsedTimer>
#include <QFileInfo>
#include <QTemporaryDir>
#include <QThread>

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <memory>
#include <vector>

extern char **environ;

namespace {

constexpr int kPtxRows = 2000;

// CPU time of this process so far, in seconds.
double processCpu()
{
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return usage.ru_utime.tv_sec + usage.ru_utime.tv_usec / 1e6 + usage.ru_stime.tv_sec +
           usage.ru_stime.tv_usec / 1e6;
}

QString binary(const char *name)
{
    return QCoreApplication::applicationDirPath() + QLatin1Char('/') + QLatin1String(name);
}

// Moments (seconds after the start) at which log lines first appeared.
struct Marks
{
    double fetched = -1;   // phase one opened the input
    double converted = -1; // both stages took every block
    double finalised = -1; // the stages ended their files and the index
    double exitText = -1;  // the exit text was logged
};

struct Run
{
    int exitCode = -1;
    double wall = 0, cpu = 0, user = 0, sys = 0, peakMiB = 0;
    double tail = -1; // process end after the newest output file was written
    qint64 bytes = 0;
    Marks marks;
};

void markLine(QByteArray line, double now, Marks &m)
{
    // The debug log echoes every line behind this prefix.
    if (line.startsWith("L->"))
        line.remove(0, 3);
    if (m.fetched < 0 && line.startsWith("Fetch....."))
        m.fetched = now;
    else if (m.converted < 0 && line.startsWith("Convert Scans....."))
        m.converted = now;
    else if (m.finalised < 0 && line.startsWith("Convert Scans - Error Code"))
        m.finalised = now;
    else if (m.exitText < 0 && (line.startsWith("Normal Exit") || line.startsWith("ERROR")))
        m.exitText = now;
}

// Runs the converter on input into out/bench.vyxx; the log goes through a
// pipe so that each line gets the moment it was written.
Run convert(const QString &input, const QString &out, const QString &logPath)
{
    Run run;
    QDir().mkpath(out);
    const QByteArray exe = QFile::encodeName(binary("VyxConverter"));
    const QByteArray in = QFile::encodeName(input);
    const QByteArray index = QFile::encodeName(QDir(out).filePath(QStringLiteral("bench.vyxx")));
    // The debug log (-d) carries the phase timers the marks are read from.
    const QByteArray debug = ktdefs::ACCESS_CODE.toLatin1();
    const char *argv[] = {exe.constData(), "-d", debug.constData(), "-c",   "-i",
                          in.constData(),  "-o", index.constData(), nullptr};
    int pipeFd[2];
    if (pipe(pipeFd) != 0)
        return run;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, pipeFd[1], 1);
    posix_spawn_file_actions_adddup2(&actions, pipeFd[1], 2);
    posix_spawn_file_actions_addclose(&actions, pipeFd[0]);
    QElapsedTimer clock;
    clock.start();
    pid_t pid = 0;
    const int spawned = posix_spawn(&pid, exe.constData(), &actions, nullptr,
                                    const_cast<char *const *>(argv), environ);
    posix_spawn_file_actions_destroy(&actions);
    close(pipeFd[1]);
    if (spawned != 0) {
        close(pipeFd[0]);
        return run;
    }
    QFile log(logPath);
    log.open(QIODevice::WriteOnly);
    QByteArray pending;
    char buf[65536];
    // The child's own high-water mark, read while it runs: the peak that
    // wait4 reports starts from this process's, which the child shares until
    // it runs the converter.
    double highWaterKiB = 0;
    const QString statusPath = QStringLiteral("/proc/%1/status").arg(pid);
    for (;;) {
        QFile statusFile(statusPath);
        if (statusFile.open(QIODevice::ReadOnly)) {
            for (const QByteArray &line : statusFile.readAll().split('\n'))
                if (line.startsWith("VmHWM:"))
                    highWaterKiB = std::max(highWaterKiB,
                                            line.mid(6).trimmed().split(' ').value(0).toDouble());
        }
        pollfd waitFor{pipeFd[0], POLLIN, 0};
        if (poll(&waitFor, 1, 20) == 0)
            continue;
        const ssize_t got = read(pipeFd[0], buf, sizeof(buf));
        if (got <= 0)
            break;
        const double now = clock.nsecsElapsed() / 1e9;
        log.write(buf, got);
        pending.append(buf, int(got));
        int nl = 0;
        while ((nl = pending.indexOf('\n')) >= 0) {
            markLine(pending.left(nl), now, run.marks);
            pending.remove(0, nl + 1);
        }
    }
    close(pipeFd[0]);
    int status = 0;
    rusage usage{};
    wait4(pid, &status, 0, &usage);
    const qint64 endMs = QDateTime::currentMSecsSinceEpoch();
    run.wall = clock.nsecsElapsed() / 1e9;
    run.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    run.user = usage.ru_utime.tv_sec + usage.ru_utime.tv_usec / 1e6;
    run.sys = usage.ru_stime.tv_sec + usage.ru_stime.tv_usec / 1e6;
    run.cpu = run.user + run.sys;
    run.peakMiB = (highWaterKiB > 0 ? highWaterKiB : double(usage.ru_maxrss)) / 1024.0;

    qint64 newest = 0;
    QDirIterator it(out, QDir::Files, QDirIterator::Subdirectories);
    while (it.hasNext()) {
        const QFileInfo fi(it.next());
        // Putting a staged file in place is a write too: it changes the
        // file's status time, not its contents' time.
        newest = std::max({newest, fi.lastModified().toMSecsSinceEpoch(),
                           fi.metadataChangeTime().toMSecsSinceEpoch()});
        if (fi.suffix() == QLatin1String("vyx"))
            run.bytes += fi.size();
    }
    if (newest > 0)
        run.tail = (endMs - newest) / 1000.0;
    return run;
}

// Opens the file through its plug-in and reads every block; the blocks go to
// sink, whose time is not counted. Returns the seconds spent in the plug-in.
double readThroughPlugin(const QString &file,
                         const std::function<void(std::shared_ptr<vyx::ScanLineBlock>)> &sink)
{
    auto source =
        ScanReaderPlugInManager::getInstance()->getScanSource(QFileInfo(file).suffix().toLower());
    if (!source)
        return -1;
    source->release();
    QElapsedTimer t;
    double inPlugin = 0;
    t.start();
    QStringList files{file};
    if (source->open(files) != 64)
        return -1;
    QList<qint64> ids;
    source->getScanIDs(ids);
    for (qint64 id : ids) {
        if (source->loadScan(id) != 64)
            continue;
        int rows = 0, cols = 0;
        source->getRowsCols(id, rows, cols);
        const bool strips = source->getScanStructure(id) != 0;
        int next = 0;
        for (;;) {
            auto block = std::make_shared<vyx::ScanLineBlock>();
            block->colStart = strips ? next : -1;
            block->colEnd = strips ? std::min(cols, next + 256) - 1 : -1;
            if (strips && block->colEnd < block->colStart)
                break;
            source->readScanLineBlock(id, block);
            if (!block || block->X.empty())
                break;
            next = block->colEnd + 1;
            inPlugin += t.nsecsElapsed() / 1e9;
            if (sink)
                sink(block);
            t.restart();
        }
        source->finishReading();
        source->releaseScan(id);
    }
    source->release();
    return inPlugin + t.nsecsElapsed() / 1e9;
}

// Encodes and writes the strips of the ordered scan as the ordered stage does
// (blocks of 256 columns, PNG layers, the same pipeline depth), timing only
// the writer: strips are parsed in batches first.
double encodeAlone(const QString &ptx, const QString &target)
{
    vyx::VYXWriter writer(1.0f, 9);
    writer.setQuantisation(0.001);
    writer.setPipelineDepth(std::max(2, QThread::idealThreadCount() / 2));
    QElapsedTimer t;
    double spent = 0;
    t.start();
    if (!writer.createNewVYXFile(target, false))
        return -1;
    spent += t.nsecsElapsed() / 1e9;
    std::vector<std::shared_ptr<vyx::ScanLineBlock>> batch;
    auto flush = [&] {
        t.restart();
        for (auto &b : batch)
            writer.writeScanLineBlock(b);
        spent += t.nsecsElapsed() / 1e9;
        batch.clear();
    };
    if (readThroughPlugin(ptx, [&](std::shared_ptr<vyx::ScanLineBlock> b) {
            batch.push_back(b);
            if (batch.size() == 8)
                flush();
        }) < 0)
        return -1;
    flush();
    t.restart();
    const bool ok = writer.close();
    spent += t.nsecsElapsed() / 1e9;
    return ok ? spent : -1;
}

// The converter run runs times; the run of median wall time.
Run convertRuns(const QString &input, const QString &out, const QString &logPath, int runs)
{
    std::vector<Run> all;
    for (int i = 0; i < runs; ++i) {
        QDir(out).removeRecursively();
        all.push_back(convert(input, out, logPath));
        if (runs > 1)
            std::printf("  run %d: %.2f s wall, %.2f s CPU, peak %.0f MiB\n", i + 1,
                        all.back().wall, all.back().cpu, all.back().peakMiB);
    }
    std::vector<size_t> order(all.size());
    for (size_t i = 0; i < order.size(); ++i)
        order[i] = i;
    std::sort(order.begin(), order.end(),
              [&all](size_t a, size_t b) { return all[a].wall < all[b].wall; });
    return all[order[order.size() / 2]];
}

// Parses the file through its plug-in in this process; seconds in the
// plug-in, and in cpu the CPU time it took.
double parseAlone(const QString &file, double &cpu)
{
    const double before = processCpu();
    const double spent = readThroughPlugin(file, {});
    cpu = processCpu() - before;
    return spent;
}

void report(const char *name, qint64 points, const Run &r, double parseAlone, double parseCpu,
            double encode)
{
    const Marks &m = r.marks;
    std::printf("%s: %lld points, exit code %d\n", name, static_cast<long long>(points),
                r.exitCode);
    std::printf("  end to end          %7.2f s  %10.0f points/s (converter start to exit)\n",
                r.wall, points / r.wall);
    std::printf("  opening (phase one) %7.2f s  until the input is opened and counted\n",
                m.fetched);
    std::printf("  reading+converting  %7.2f s  parsing, filtering, %s\n", m.converted - m.fetched,
                encode >= 0 ? "compression and writing at once" : "sorting into cubes");
    std::printf("  finalising          %7.2f s  %s\n", m.finalised - m.converted,
                encode >= 0 ? "closing the scan files" : "merging and compressing the cubes");
    std::printf("  to exit text        %7.2f s  index and exit\n", m.exitText - m.finalised);
    std::printf("  after exit text     %7.3f s  (last file written %.3f s before the end)\n",
                r.wall - m.exitText, r.tail);
    std::printf("  parsing alone       %7.2f s  %10.0f points/s (plug-in in this process, "
                "%.2f s CPU)\n",
                parseAlone, points / parseAlone, parseCpu);
    if (encode >= 0)
        std::printf("  compress+write alone%7.2f s  %10.0f points/s (writer in this process)\n",
                    encode, points / encode);
    std::printf("  CPU / wall          %7.2f  (%.2f s user, %.2f s system)\n", r.cpu / r.wall,
                r.user, r.sys);
    std::printf("  peak memory         %7.0f MiB\n", r.peakMiB);
    std::printf("  on disk             %7.2f bytes per point (%lld bytes of .vyx)\n",
                double(r.bytes) / points, static_cast<long long>(r.bytes));
    std::fflush(stdout);
}

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    const bool inputsOnly = argc > 1 && qstrcmp(argv[1], "--inputs") == 0;
    if (inputsOnly) {
        --argc;
        ++argv;
    }
    const qint64 cells = argc > 1 ? QByteArray(argv[1]).toLongLong() : 8000000;
    const qint64 cloud = argc > 2 ? QByteArray(argv[2]).toLongLong() : 5000000;
    QTemporaryDir tmp;
    const QString work = argc > 3 ? QString::fromLocal8Bit(argv[3]) : tmp.path();
    const int runs = argc > 4 ? QByteArray(argv[4]).toInt() : 1;
    if (cells < kPtxRows || cloud < 1 || runs < 1 || work.isEmpty() || (inputsOnly && argc < 4) ||
        !QDir().mkpath(work)) {
        std::fprintf(stderr, "usage: converter_bench [cells] [cloud points] [work folder] [runs]\n"
                             "       converter_bench --inputs cells cloud-points work-folder\n");
        return 1;
    }
    qInstallMessageHandler([](QtMsgType type, const QMessageLogContext &, const QString &msg) {
        if (type >= QtCriticalMsg)
            std::fprintf(stderr, "%s\n", qPrintable(msg));
    });
    ScanReaderPlugInManager::getInstance(QCoreApplication::applicationDirPath() + "/plugins")
        ->loadPlugins();

    const int cols = int(cells / kPtxRows);
    const QString ptx = QDir(work).filePath(QStringLiteral("ordered.ptx"));
    const QString pts = QDir(work).filePath(QStringLiteral("cloud.pts"));
    // Inputs of the same sizes written by an earlier run are used again.
    const QString sizes = QDir(work).filePath(QStringLiteral("inputs.txt"));
    const QByteArray wanted = QByteArray::number(kPtxRows) + ' ' + QByteArray::number(cols) + ' ' +
                              QByteArray::number(cloud) + '\n';
    QFile sizesFile(sizes);
    const bool reuse = QFileInfo::exists(ptx) && QFileInfo::exists(pts) &&
                       sizesFile.open(QIODevice::ReadOnly) && sizesFile.readAll() == wanted;
    sizesFile.close();
    qint64 valid = 0, points = 0;
    if (reuse) {
        std::printf("using the %d x %d PTX and the %lld-point PTS in %s\n", kPtxRows, cols,
                    static_cast<long long>(cloud), qPrintable(work));
        // Every 37th cell of the scan is not measured.
        const qint64 all = qint64(kPtxRows) * cols;
        valid = all - (all + 36) / 37;
        points = cloud;
    } else {
        std::printf("writing a %d x %d PTX and a %lld-point PTS to %s\n", kPtxRows, cols,
                    static_cast<long long>(cloud), qPrintable(work));
        std::fflush(stdout);
        QFile::remove(sizes);
        valid = benchfixtures::writePtx(ptx, kPtxRows, cols);
        points = benchfixtures::writePts(pts, cloud);
        if (valid < 0 || points < 0) {
            std::fprintf(stderr, "cannot write the inputs\n");
            return 1;
        }
        if (sizesFile.open(QIODevice::WriteOnly))
            sizesFile.write(wanted);
    }
    std::printf("threads available: %d; inputs %.0f MB and %.0f MB\n", QThread::idealThreadCount(),
                QFileInfo(ptx).size() / 1e6, QFileInfo(pts).size() / 1e6);
    if (inputsOnly) {
        std::printf("%s %lld\n%s %lld\n", qPrintable(ptx), static_cast<long long>(valid),
                    qPrintable(pts), static_cast<long long>(points));
        return 0;
    }

    const QString outOrdered = QDir(work).filePath(QStringLiteral("ordered"));
    const Run ordered =
        convertRuns(ptx, outOrdered, QDir(work).filePath(QStringLiteral("ordered.log")), runs);
    double parsePtxCpu = 0;
    const double parsePtx = parseAlone(ptx, parsePtxCpu);
    const double encode = encodeAlone(ptx, QDir(work).filePath(QStringLiteral("alone.vyx")));
    report("ordered PTX", valid, ordered, parsePtx, parsePtxCpu, encode);

    const QString outCloud = QDir(work).filePath(QStringLiteral("cloud"));
    const Run unordered =
        convertRuns(pts, outCloud, QDir(work).filePath(QStringLiteral("cloud.log")), runs);
    double parsePtsCpu = 0;
    const double parsePts = parseAlone(pts, parsePtsCpu);
    report("unordered PTS", points, unordered, parsePts, parsePtsCpu, -1);
    // The converted files are measured; on a shared disk they do not stay.
    QDir(outOrdered).removeRecursively();
    QDir(outCloud).removeRecursively();
    QFile::remove(QDir(work).filePath(QStringLiteral("alone.vyx")));
    return ordered.exitCode == 0 && unordered.exitCode == 0 ? 0 : 1;
}
