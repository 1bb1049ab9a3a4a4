// End-to-end conversion benchmark: writes a synthetic ordered scan as PTX and
// an unordered cloud as PTS, converts each through the reader plug-ins and the
// conversion task, and prints throughput, phase times, bytes per valid point,
// peak memory and CPU time over wall time.
//
//   convert_bench [points (default 20000000)] [work folder (default: temp)]

#include "../BenchConversion.h"
#include "../BenchFixtures.h"
#include "CloudExportTask.h"
#include "ScanReaderPlugInManager.h"
#include "ScanSource.h"
#include "VYXchunk.h"
#include "VYXx.h"
#include "elements/Elements.h"
#include "foundation/ktdefsHelper.h"

#include <QApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFileInfo>
#include <QTemporaryDir>

#include <sys/resource.h>

#include <cmath>
#include <cstdio>
#include <memory>

namespace {

// Moments (seconds since the run started) at which the task's own log lines
// mark the ends of its phases.
QElapsedTimer g_clock;
// A value of -1 means the moment has not been reached. convert() sets all three back to -1 before
// each run.
double g_opened = -1, g_converted = -1, g_finalised = -1;

// Installed for the whole process, so the phase times rest on the wording of the task's log lines.
// If one of these prefixes changes in the task, its mark stays at -1 and the durations derived
// from it in convert() become meaningless.
void quietHandler(QtMsgType type, const QMessageLogContext &, const QString &msg)
{
    const double now = g_clock.isValid() ? g_clock.nsecsElapsed() / 1e9 : -1;
    // Only the first such line counts; the two marks below move with each matching line, so the
    // last one wins.
    if (msg.startsWith(QLatin1String("Optimal Order")) && g_opened < 0)
        g_opened = now; // the provider starts once the source has opened
    else if (msg.startsWith(QLatin1String("Convert Scans..")))
        g_converted = now;
    else if (msg.startsWith(QLatin1String("Convert Scans - Error Code")))
        g_finalised = now;
    else if (type >= QtCriticalMsg)
        fprintf(stderr, "%s\n", qPrintable(msg));
}

// User plus system time of the whole process, all threads together, so a difference of two calls
// can exceed the wall time between them.
double cpuSeconds()
{
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    return u.ru_utime.tv_sec + u.ru_utime.tv_usec / 1e6 + u.ru_stime.tv_sec +
           u.ru_stime.tv_usec / 1e6;
}

// Linux gives ru_maxrss in KiB, hence the division by 1024. It is a high-water mark that does not
// fall, so the second report also contains the peak of the first conversion and of writing the
// inputs.
double peakMiB()
{
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    return u.ru_maxrss / 1024.0;
}

// Looks at the folder itself and not at its subfolders; without a match the sum is 0.
qint64 bytesOf(const QString &folder, const QString &pattern)
{
    qint64 total = 0;
    for (const QFileInfo &fi : QDir(folder).entryInfoList({pattern}, QDir::Files))
        total += fi.size();
    return total;
}

// Reads every block of the file through its plug-in and nothing else.
double readOnlySeconds(const QString &file)
{
    // The plug-in is chosen by the file's suffix in lower case, so "ordered.ptx" asks for "ptx".
    auto source =
        ScanReaderPlugInManager::getInstance()->getScanSource(QFileInfo(file).suffix().toLower());
    if (!source)
        return -1;
    source->release();
    QElapsedTimer t;
    // The clock starts before open(), so the figure covers opening as well as reading. A source
    // that is missing or does not open gives -1 instead of a time.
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
        // A scan with a nonzero structure is asked for in strips of up to 256 columns. For the
        // others both bounds stay -1, and the loop ends at the first empty block.
        const bool strips = source->getScanStructure(id) != 0;
        int next = 0;
        for (;;) {
            auto block = std::make_shared<vyx::ScanLineBlock>();
            block->colStart = strips ? next : -1;
            // With 5000 columns the strips run 0 to 255, 256 to 511 and so on up to 4864 to 4999.
            // Then next is 5000, colEnd comes out as 4999, and the test below ends the loop.
            block->colEnd = strips ? std::min(cols, next + 256) - 1 : -1;
            if (strips && block->colEnd < block->colStart)
                break;
            source->readScanLineBlock(id, block);
            if (!block || block->X.empty())
                break;
            next = block->colEnd + 1;
        }
        source->finishReading();
        source->releaseScan(id);
    }
    source->release();
    return t.elapsed() / 1000.0;
}

// Times are in seconds. The zeros are what convert() returns when the scan source cannot be
// initialised.
struct Result
{
    double wall = 0, cpu = 0, open = 0, convert = 0, finalise = 0, read = 0;
    qint64 bytes = 0;
    quint32 code = 0;
};

Result convert(const QString &input, const QString &out, int scans, bool ordered)
{
    Result r;
    auto element = benchfixtures::benchConversion(input, out, scans);
    element->setPrefix("bench");

    auto task = std::make_shared<CloudExportTask>();
    task->setElement(element);
    if (!task->initScanSource())
        return r;
    // The reset must come before the start: the handler sets g_opened only while it is negative,
    // so a second run would otherwise keep the opening time of the first.
    g_opened = g_converted = g_finalised = -1;
    const double cpu0 = cpuSeconds();
    g_clock.start();
    task->start();
    task->wait();
    r.wall = g_clock.nsecsElapsed() / 1e9;
    r.cpu = cpuSeconds() - cpu0;
    r.code = task->getErrorCode();
    r.open = g_opened;
    // The marks count from the start of the run, so phases are differences: marks at 2, 12 and 13
    // s give 2 s opening, 10 s converting and 1 s finalising.
    r.convert = g_converted - g_opened;
    r.finalise = g_finalised - g_converted;
    r.bytes = bytesOf(out, "*.vyx");
    task->releaseScanSource();
    // Runs after wall and CPU time are taken and the task has released its source, so it adds to
    // neither. The conversion has already read the file once, so the system may serve it from its
    // cache.
    r.read = readOnlySeconds(input);
    (void)ordered;
    return r;
}

void report(const char *name, qint64 points, const Result &r)
{
    printf("%s: %lld valid points, status %s\n", name, static_cast<long long>(points),
           qPrintable(ktdefs::jobStatusText(r.code)));
    printf("  end to end       %8.2f s  %10.0f points/s\n", r.wall, points / r.wall);
    printf("  opening input    %8.2f s  (scan source open)\n", r.open);
    printf("  reading+converting %6.2f s  (graph until both stages drained)\n", r.convert);
    printf("  finalising       %8.2f s  (after the stages ended)\n", r.finalise);
    printf("  reading alone    %8.2f s  (open and read through the plug-in, no conversion)\n",
           r.read);
    printf("  on disk          %8.2f bytes per valid point (%lld bytes)\n",
           double(r.bytes) / points, static_cast<long long>(r.bytes));
    // The average number of busy cores: 40 CPU seconds in 5 s of wall time print as 8.00.
    printf("  CPU / wall       %8.2f\n", r.cpu / r.wall);
    printf("  peak memory      %8.0f MiB (process so far)\n", peakMiB());
    fflush(stdout);
}

} // namespace

int main(int argc, char **argv)
{
    // Qt reads the platform name when the application object is built, so this has to come first.
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    const qint64 points = argc > 1 ? QString(argv[1]).toLongLong() : 20000000;
    QTemporaryDir tmp;
    const QString work = argc > 2 ? QString(argv[2]) : tmp.path();
    QDir().mkpath(work);
    ScanReaderPlugInManager::getInstance(QCoreApplication::applicationDirPath() + "/plugins")
        ->loadPlugins();
    // Installed after the plug-ins are loaded, so messages from loading them still go to Qt's own
    // handler.
    qInstallMessageHandler(quietHandler);

    const int rows = 4000;
    // Rounds up to whole columns: 20000000 points give 5000 columns, 20000001 give 5001. The PTX
    // grid can therefore hold up to 3999 positions more than asked for.
    const int cols = int((points + rows - 1) / rows);
    const QString ptx = QDir(work).filePath("ordered.ptx");
    const QString pts = QDir(work).filePath("cloud.pts");
    printf("writing %d x %d PTX and %lld-point PTS to %s\n", rows, cols,
           static_cast<long long>(points), qPrintable(work));
    fflush(stdout);
    const qint64 orderedValid = benchfixtures::writePtx(ptx, rows, cols);
    const qint64 cloudPoints = benchfixtures::writePts(pts, points);
    if (orderedValid < 0 || cloudPoints < 0) {
        fprintf(stderr, "cannot write the inputs\n");
        return 1;
    }
    const QString outOrdered = QDir(work).filePath("ordered");
    const QString outCloud = QDir(work).filePath("cloud");
    QDir().mkpath(outOrdered);
    QDir().mkpath(outCloud);
    printf("threads available: %d\n", QThread::idealThreadCount());
    report("ordered (PTX)", orderedValid, convert(ptx, outOrdered, 1, true));
    report("unordered (PTS)", cloudPoints, convert(pts, outCloud, 1, false));
    return 0;
}
