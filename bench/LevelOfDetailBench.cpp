// The 3D view's level-of-detail cache of one scan: an ordered scan it writes
// itself as PTX and converts, then the cache built from it, its two phases
// timed apart (sorting the points into blocks, writing the block files), and
// the reading of the cache a later session finds. Prints points per second,
// CPU time over wall time and peak memory of each run.
//
// Default: 2000 x 4000 cells (8 million), every core. `--small` takes
// 1000 x 2000. Options: `--rows N`, `--cols N`, `--threads N`, `--compare`,
// which builds with one thread first and says whether the N-thread cache is
// the same byte for byte, and `--work DIR` (default: a temporary folder).
//   lod_bench --small --compare --threads 4

#include "BenchConversion.h"
#include "BenchFixtures.h"
#include "CloudExportTask.h"
#include "LODScanRunner.h"
#include "ScanReaderPlugInManager.h"
#include "VYXx.h"
#include "elements/ElementRegisterScan.h"
#include "elements/Elements.h"
#include "foundation/ktdefsHelper.h"

#include <QApplication>
#include <QByteArray>
#include <QCryptographicHash>
#include <QDir>
#include <QDirIterator>
#include <QElapsedTimer>
#include <QFile>
#include <QMap>
#include <QTemporaryDir>
#include <QThread>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <memory>

namespace {

using benchfixtures::cpuSeconds;
using benchfixtures::peakMiB;

struct Settings
{
    int rows = 2000;
    int cols = 4000;
    int threads = std::max(1, QThread::idealThreadCount());
    bool compare = false;
    QString work;
};

void quietHandler(QtMsgType type, const QMessageLogContext &, const QString &text)
{
    if (type != QtDebugMsg && type != QtInfoMsg)
        std::fprintf(stderr, "%s\n", qPrintable(text));
}

// Converts the PTX into a scan file and its index; the scan element of it.
std::shared_ptr<ElementScan> convert(const QString &ptx, const QString &out, int rows, int cols)
{
    auto element = benchfixtures::benchConversion(ptx, out, 1);
    auto index = element->getVYXx();
    auto task = std::make_shared<CloudExportTask>();
    task->setElement(element);
    if (!task->initScanSource())
        return nullptr;
    task->start();
    task->wait();
    task->releaseScanSource();
    if (task->getErrorCode() != ktdefs::STATUSERROR_NONE)
        return nullptr;
    auto scan = std::make_shared<ElementScan>();
    scan->setScanID(0);
    scan->setVYXx(std::make_shared<vyx::VYXx>(index->getPath()));
    scan->setRowCount(rows);
    scan->setColCount(cols);
    return scan;
}

struct Run
{
    bool ok = false;
    double sortWall = 0, sortCpu = 0, writeWall = 0, writeCpu = 0, peak = 0;
    int blocks = 0;
};

Run build(const std::shared_ptr<ElementScan> &scan, int threads)
{
    Run run;
    scan->setLODIndex(nullptr);
    benchfixtures::resetPeak();
    LODScanRunner runner;
    runner.setThreadCount(threads);
    QElapsedTimer clock;
    clock.start();
    double cpu0 = cpuSeconds();
    if (!runner.computeBlockBuffers(scan, runner.getBlockSize()))
        return run;
    run.sortWall = clock.nsecsElapsed() * 1e-9;
    run.sortCpu = cpuSeconds() - cpu0;
    run.blocks = runner.blockBuffers.size();
    clock.restart();
    cpu0 = cpuSeconds();
    run.ok = runner.writeBlockBuffers(scan);
    run.writeWall = clock.nsecsElapsed() * 1e-9;
    run.writeCpu = cpuSeconds() - cpu0;
    run.peak = peakMiB();
    return run;
}

void report(const Run &run, qint64 points, int threads)
{
    const double wall = run.sortWall + run.writeWall;
    std::printf("%d thread(s): %d blocks\n", threads, run.blocks);
    std::printf("  sorting into blocks  %7.2f s  %10.3g points/s  cpu / wall %.2f\n", run.sortWall,
                points / run.sortWall, run.sortCpu / run.sortWall);
    std::printf("  writing the blocks   %7.2f s  %10.3g points/s  cpu / wall %.2f\n", run.writeWall,
                points / run.writeWall, run.writeCpu / run.writeWall);
    std::printf("  whole build          %7.2f s  %10.3g points/s  cpu / wall %.2f\n", wall,
                points / wall, (run.sortCpu + run.writeCpu) / wall);
    std::printf("  peak memory          %7.0f MiB\n", run.peak);
    std::fflush(stdout);
}

// A digest of every block file of the cache and of its index's entries.
QMap<QString, QByteArray> cacheDigest(const std::shared_ptr<ElementScan> &scan)
{
    QMap<QString, QByteArray> digest;
    const QString folder = LODScanRunner::cacheFolder(scan);
    QDirIterator it(folder, {"*.vyx"}, QDir::Files);
    while (it.hasNext()) {
        QFile f(it.next());
        if (f.open(QIODevice::ReadOnly))
            digest.insert(QFileInfo(f).fileName(),
                          QCryptographicHash::hash(f.readAll(), QCryptographicHash::Sha256));
    }
    return digest;
}

bool parse(int argc, char **argv, Settings &s)
{
    for (int i = 1; i < argc; ++i) {
        const QByteArray a = argv[i];
        const bool hasValue = i + 1 < argc;
        if (a == "--small") {
            s.rows = 1000;
            s.cols = 2000;
        } else if (a == "--compare") {
            s.compare = true;
        } else if (a == "--rows" && hasValue) {
            s.rows = std::atoi(argv[++i]);
        } else if (a == "--cols" && hasValue) {
            s.cols = std::atoi(argv[++i]);
        } else if (a == "--threads" && hasValue) {
            s.threads = std::atoi(argv[++i]);
        } else if (a == "--work" && hasValue) {
            s.work = QString::fromLocal8Bit(argv[++i]);
        } else {
            return false;
        }
    }
    return s.rows > 0 && s.cols > 0 && s.threads > 0;
}

} // namespace

int main(int argc, char **argv)
{
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    Settings s;
    if (!parse(argc, argv, s)) {
        std::fprintf(stderr, "usage: lod_bench [--small] [--rows N] [--cols N] [--threads N] "
                             "[--compare] [--work DIR]\n");
        return 2;
    }
    QTemporaryDir tmp;
    const QString work = s.work.isEmpty() ? tmp.path() : s.work;
    QDir().mkpath(work);
    ScanReaderPlugInManager::getInstance(QCoreApplication::applicationDirPath() + "/plugins")
        ->loadPlugins();
    qInstallMessageHandler(quietHandler);

    const QString ptx = QDir(work).filePath("scan.ptx");
    std::printf("writing and converting a %d x %d PTX in %s\n", s.rows, s.cols, qPrintable(work));
    std::fflush(stdout);
    const qint64 points = benchfixtures::writePtx(ptx, s.rows, s.cols);
    const std::shared_ptr<ElementScan> scan =
        points > 0 ? convert(ptx, work, s.rows, s.cols) : nullptr;
    QFile::remove(ptx);
    if (!scan) {
        std::fprintf(stderr, "cannot write or convert the scan\n");
        return 1;
    }
    std::printf("%lld valid points, %d cores\n", static_cast<long long>(points),
                QThread::idealThreadCount());

    QMap<QString, QByteArray> single;
    Run one;
    if (s.compare) {
        one = build(scan, 1);
        if (!one.ok) {
            std::fprintf(stderr, "the one-thread build failed\n");
            return 1;
        }
        report(one, points, 1);
        single = cacheDigest(scan);
    }
    const Run run = build(scan, s.threads);
    if (!run.ok) {
        std::fprintf(stderr, "the build failed\n");
        return 1;
    }
    report(run, points, s.threads);
    if (s.compare) {
        std::printf("speed-up             %.2f x on %d threads\n",
                    (one.sortWall + one.writeWall) / (run.sortWall + run.writeWall), s.threads);
        std::printf("same block files     %s\n", single == cacheDigest(scan) ? "yes" : "NO");
    }

    // What the next session does instead: read the cache it finds.
    QElapsedTimer clock;
    clock.start();
    const double cpu0 = cpuSeconds();
    const std::shared_ptr<vyx::VYXx> read = LODScanRunner::readCache(scan);
    const double wall = clock.nsecsElapsed() * 1e-9;
    std::printf("reading the cache    %7.3f s  (%s, cpu / wall %.2f)\n", wall,
                read ? "found and matching" : "NOT FOUND", (cpuSeconds() - cpu0) / wall);
    return read ? 0 : 1;
}
