// Panoramas: a virtual panorama of 8000 x 4000 rendered from a synthetic
// project of four room scans (20 million points), the points, distance and
// validity images of one scan of 18 million cells, then the panoramas of the
// four scans as a group. Prints points per second, the time in rendering,
// filtering and writing, peak memory against the images' budget and CPU time
// over wall time.
//
//   --small       a tenth of the size, for a quick look
//   --threads N   the task's thread count (default: the cores less one)
//   --scale K     K times the input, to show the memory does not grow with
//                 it: K times the stations of the project (the panorama keeps
//                 its size), and K times the cells of the one scan
//   --only NAME   one case: virtual, scan or group
//   --times       print the stages' own timing lines (reading each scan,
//                 filtering, writing) as they come

#include "BenchFixtures.h"
#include "PanoTask.h"
#include "ScanReaderPlugInManager.h"
#include "VYXchunk.h"
#include "VYXwriter.h"
#include "VYXx.h"
#include "elements/ElementRegisterScan.h"
#include "foundation/ktdefsHelper.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QRegularExpression>
#include <QTemporaryDir>

#include <opencv2/core.hpp>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <mutex>

namespace {

// The room in project coordinates, metres.
const double kLower[3] = {-15.0, -10.0, -2.0};
// Opposite corner to kLower of a box of 30 x 20 x 8 m. writeScan casts its rays from inside this
// box, so a station has to stand between the two corners for the distances to come out positive.
const double kUpper[3] = {15.0, 10.0, 6.0};

// Position in metres in project coordinates, and heading in radians about the z axis,
// counter-clockwise seen from above.
struct Station
{
    double x, y, z, heading;
};
const Station kStations[4] = {
    {-5, -3, 0, 0.0}, {5, -3, 0, 0.7}, {-5, 4, 0.5, 1.9}, {6, 5, 0, -2.4}};

// The 4 x 4 transform from a scanner's own axes to the project: a turn about z, then the shift to
// the station. writeScan applies the same turn by hand to its rays, so the signs here and there
// have to change together.
cv::Mat poseOf(const Station &s)
{
    cv::Mat m = cv::Mat::eye(4, 4, CV_64F);
    m.at<double>(0, 0) = std::cos(s.heading);
    m.at<double>(0, 1) = -std::sin(s.heading);
    m.at<double>(1, 0) = std::sin(s.heading);
    m.at<double>(1, 1) = std::cos(s.heading);
    m.at<double>(0, 3) = s.x;
    m.at<double>(1, 3) = s.y;
    m.at<double>(2, 3) = s.z;
    return m;
}

// Station i: one of the four, moved a little further on each round.
Station stationOf(int i)
{
    // Integer division gives the round. Station 5 is kStations[1] in round 1, so it stands at
    // (5.7, -2.6, 0) and keeps its heading of 0.7.
    Station s = kStations[i % 4];
    s.x += 0.7 * (i / 4);
    s.y += 0.4 * (i / 4);
    return s;
}

// Writes one synthetic scan by casting a ray per cell to the walls of the room, block by block,
// and enters it in the index once the file has closed without error. The index changes only in
// memory here; main saves it. Returns false as soon as the file cannot be created, written or
// closed.
bool writeScan(vyx::VYXx &index, int id, const Station &s, const QString &path, int rows, int cols)
{
    vyx::VYXWriter writer(1.0f, 9);
    writer.setThreadCount(4);
    writer.setPipelineDepth(4);
    if (!writer.createNewVYXFile(path, false))
        return false;
    const double ch = std::cos(s.heading), sh = std::sin(s.heading);
    const double origin[3] = {s.x, s.y, s.z};
    // Blocks of at most 200,000 cells, as a scanner's software writes them:
    // a larger scan has more blocks, not larger ones.
    const int width = std::max(16, std::min(100, 200000 / rows));
    // With 2000 rows a block is 100 columns wide, so 2500 columns make 25 blocks. With 3000 rows
    // it is 200000 / 3000 = 66 columns.
    for (int c0 = 0; c0 < cols; c0 += width) {
        // c1 is inclusive, as colEnd is, hence the + 1 in n. With 790 columns and a width of 100
        // the last block runs from 700 to 789 and holds 90 columns.
        const int c1 = std::min(cols - 1, c0 + width - 1), n = c1 - c0 + 1;
        auto b = std::make_shared<vyx::ScanLineBlock>();
        b->rows = rows;
        b->cols = cols;
        b->rowStart = 0;
        b->rowEnd = rows - 1;
        b->colStart = c0;
        b->colEnd = c1;
        b->scanID = id;
        b->X.create(rows, n);
        b->Y.create(rows, n);
        b->Z.create(rows, n);
        // A ray from inside a closed box meets a wall in whatever direction it goes, so no cell is
        // left without a point.
        b->valid = cv::Mat_<uchar>::ones(rows, n);
        b->reflectance.create(rows, n);
        for (int r = 0; r < rows; ++r)
            for (int c = 0; c < n; ++c) {
                // The angle from the z axis, taken at the middle of the row: row 0 looks almost
                // straight up and the last row almost straight down. The half keeps both off the
                // poles, where a whole row would fall on one point.
                const double theta = (r + 0.5) * M_PI / rows;
                // The azimuth falls as the column grows: the last column looks along the scanner's
                // x axis, and column 0 is one step short of a full turn.
                const double az = (cols - 1 - (c0 + c)) * 2.0 * M_PI / cols;
                const double d[3] = {std::cos(az) * std::sin(theta), std::sin(az) * std::sin(theta),
                                     std::cos(theta)};
                // The direction in project axes, where the walls are planes of constant x, y or z.
                // Only the turn applies to it; the station's position comes in through origin.
                const double w[3] = {ch * d[0] - sh * d[1], sh * d[0] + ch * d[1], d[2]};
                // Distance to the nearest wall ahead. Along each axis only the wall the ray is
                // heading for counts, and the smallest of the three is where it leaves the room.
                // From (-5, -3, 0) straight along x this is (15 + 5) / 1 = 20 m.
                double t = 1e9;
                for (int i = 0; i < 3; ++i) {
                    // A component this close to zero means the ray runs parallel to that pair of
                    // walls; skipping them avoids a division by zero.
                    if (w[i] > 1e-12)
                        t = std::min(t, (kUpper[i] - origin[i]) / w[i]);
                    else if (w[i] < -1e-12)
                        t = std::min(t, (kLower[i] - origin[i]) / w[i]);
                }
                // The points are stored in the scanner's axes, so d is used and not w; the pose
                // given to setScanMotion takes them to the project. Turning keeps lengths, so the
                // same t fits both.
                b->X(r, c) = d[0] * t;
                b->Y(r, c) = d[1] * t;
                b->Z(r, c) = d[2] * t;
                // A chequered pattern of 1 m cubes in project coordinates, so stations that see
                // the same spot agree on its brightness. std::floor keeps the cubes the same size
                // across zero, where a plain cast would make one twice as wide.
                const int cell = int(std::floor(origin[0] + w[0] * t)) +
                                 int(std::floor(origin[1] + w[1] * t)) +
                                 int(std::floor(origin[2] + w[2] * t));
                // An odd negative sum gives -1, which still counts as true. A hit at (2.4, -3.5,
                // 1.2) sums to 2 - 4 + 1 = -1 and gets 200.
                b->reflectance(r, c) = uchar(cell % 2 ? 200 : 60);
            }
        if (writer.writeScanLineBlock(b) < 0)
            return false;
    }
    if (!writer.close())
        return false;
    index.getScanElement(id);
    index.setScanName(id, QStringLiteral("station%1").arg(id));
    // Only the file name is kept, without its folder, so the scans have to lie beside the index;
    // main puts both in the same temporary directory.
    index.setScanFilePath(id, QFileInfo(path).fileName());
    index.setRowColCount(id, rows, cols);
    index.setScanMotion(id, poseOf(s));
    index.setScanStatus(id, vyx::VYXxBase::ScanRegistered);
    index.setDataType(id, 1);
    index.setDataType(id, 5);
    index.setDataType(id, 8);
    return true;
}

// The timing lines of the stages, summed by what they time.
std::mutex g_mutex;
// Set by parse before the handler is installed, and only read after that.
bool g_times = false;
// Seconds, added up over the whole run and not reset between cases. main prints them after the
// virtual case, which is the first to run, so at that point they hold that case alone.
double g_render = 0, g_filter = 0, g_finalize = 0;

// Turns a captured number and its unit into seconds: "250" and "ms" give 0.25. A unit not listed
// here is taken as seconds already, and a number that does not parse counts as 0.
double seconds(const QString &value, const QString &unit)
{
    const double v = value.toDouble();
    if (unit == QLatin1String("ms"))
        return v / 1e3;
    // Microseconds, spelt "ys" in these lines.
    if (unit == QLatin1String("ys"))
        return v / 1e6;
    if (unit == QLatin1String("ns"))
        return v / 1e9;
    if (unit == QLatin1String("min"))
        return v * 60;
    return v;
}

// Takes the place of Qt's own message output. A message that does not end in "Time", a number and
// a unit is dropped, whatever its type, so warnings do not reach the console while this is
// installed.
void handler(QtMsgType, const QMessageLogContext &, const QString &msg)
{
    static const QRegularExpression time(QStringLiteral("Time ([0-9.]+) (\\w+)\\s*$"));
    const QRegularExpressionMatch m = time.match(msg);
    if (!m.hasMatch())
        return;
    const double s = seconds(m.captured(1), m.captured(2));
    // Qt calls the handler on the thread that logs, so lines from several threads can arrive
    // together; the lock guards the sums and keeps the echoed lines whole.
    std::lock_guard<std::mutex> lock(g_mutex);
    // The rendering lines are added up below but not echoed, even with --times.
    if (g_times && !msg.startsWith(QLatin1String("PanoRender")))
        std::fprintf(stderr, "%s\n", qPrintable(msg));
    if (msg.startsWith(QLatin1String("PanoRender")))
        g_render += s;
    else if (msg.startsWith(QLatin1String("SinglePointFilter")) ||
             msg.startsWith(QLatin1String("FillPointFilter")))
        g_filter += s;
    else if (msg.startsWith(QLatin1String("Finalize Pano Scan")))
        g_finalize += s;
}

// Starts the peak-memory count afresh, so every case reports its own peak.
void resetPeak()
{
    // What earlier cases freed goes back to the system first.
    benchfixtures::releaseFreed();
    // The qualifier matters: without it the name would find this very function and recurse without
    // end.
    benchfixtures::resetPeak();
}

// Runs the task to its end, coming back every 25 ms to handle events, so that whatever is queued
// for the main thread during the run is still delivered. It reports nothing itself; callers ask
// isError() afterwards.
void runTask(PanoTask &task)
{
    task.start();
    while (!task.wait(25))
        QCoreApplication::processEvents();
}

// Zero threads leaves the task's own count alone, and an empty name runs all three cases.
struct Options
{
    bool small = false;
    int threads = 0;
    double scale = 1.0;
    QString only;
};

// Fills the options, and g_times directly. Prints the usage and returns false at the first
// argument it cannot take.
bool parse(const QStringList &args, Options &o)
{
    for (int i = 1; i < args.size(); ++i) {
        const QString &a = args[i];
        // A missing value becomes an empty string, which fails the number conversions and matches
        // no case name, so it ends in the usage text without a check of its own.
        const QString next = i + 1 < args.size() ? args[i + 1] : QString();
        bool ok = true;
        if (a == QLatin1String("--small")) {
            o.small = true;
        } else if (a == QLatin1String("--times")) {
            g_times = true;
        } else if (a == QLatin1String("--threads")) {
            o.threads = next.toInt(&ok);
            ok = ok && o.threads > 0;
            ++i;
        } else if (a == QLatin1String("--scale")) {
            // Fractions are accepted: 0.5 halves the cells of the one scan, while main keeps the
            // project at no fewer than four stations.
            o.scale = next.toDouble(&ok);
            ok = ok && o.scale > 0;
            ++i;
        } else if (a == QLatin1String("--only")) {
            o.only = next;
            ok = o.only == QLatin1String("virtual") || o.only == QLatin1String("scan") ||
                 o.only == QLatin1String("group");
            ++i;
        } else {
            ok = false;
        }
        if (!ok) {
            std::fprintf(stderr, "usage: pano_bench [--small] [--threads N] [--scale K] "
                                 "[--only virtual|scan|group]\n");
            return false;
        }
    }
    return true;
}

// Wall and processor time and the peak memory of one case.
struct Measure
{
    // Create it right before runTask: the count starts here, after the reset, so that handing
    // memory back is not part of the time measured.
    Measure()
    {
        resetPeak();
        cpu0 = benchfixtures::cpuSeconds();
        clock.start();
    }
    // Takes the total number of items and prints the rate in millions per second. The budget is
    // only shown beside the peak for comparison; nothing is checked against it.
    void print(double items, const char *unit, double budgetMiB, const char *budget)
    {
        const double wall = clock.nsecsElapsed() / 1e9;
        const double cpu = benchfixtures::cpuSeconds() - cpu0;
        std::printf("  wall                %7.2f s\n", wall);
        std::printf("  %-19s %7.2f M\n", unit, items / wall / 1e6);
        std::printf("  peak memory         %7.0f MiB  (%s %.0f MiB)\n", benchfixtures::peakMiB(),
                    budget, budgetMiB);
        std::printf("  CPU / wall          %7.2f\n", cpu / wall);
        std::fflush(stdout);
    }
    double cpu0;
    QElapsedTimer clock;
};

} // namespace

// Writes the scans and their index to a temporary directory, reads the index back and runs the
// chosen cases one after another on the one shared task. Returns 2 for bad options and 1 when the
// set-up fails; a task that fails is marked in its case's output and the run goes on.
int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    Options o;
    if (!parse(app.arguments(), o))
        return 2;
    // More stations for a larger project, a larger scan for the one scan.
    const int stations = 4 * std::max(1, int(std::lround(o.scale)));
    // The scale multiplies the cells, so rows and columns each grow by its root: a scale of 4
    // gives 6000 x 12000, which is 72 million cells.
    const double side = std::sqrt(o.scale);
    const int scanRows = o.small ? 632 : 2000;
    const int scanCols = o.small ? 790 : 2500;
    const int panoRows = o.small ? 1264 : 4000, panoCols = o.small ? 2528 : 8000;
    // One scan of 18 million cells: 3000 rows of 6000 columns.
    const int bigRows = int((o.small ? 949 : 3000) * side);
    const int bigCols = int((o.small ? 1897 : 6000) * side);
    const bool virtualCase = o.only.isEmpty() || o.only == QLatin1String("virtual");
    const bool scanCase = o.only.isEmpty() || o.only == QLatin1String("scan");
    const bool groupCase = o.only.isEmpty() || o.only == QLatin1String("group");
    QTemporaryDir dir;
    if (!dir.isValid())
        return 1;
    const QString indexPath = dir.filePath(QStringLiteral("bench.vyxx"));
    std::printf(
        "Writing the project: %d scans of %d x %d%s ...\n", stations, scanRows, scanCols,
        scanCase ? QStringLiteral(", one of %1 x %2").arg(bigRows).arg(bigCols).toUtf8().constData()
                 : "");
    std::fflush(stdout);
    // Has to differ from the stations' numbers, which count up from 0, since both kinds of scan go
    // into the same index.
    const int bigId = 1000;
    {
        vyx::VYXx index;
        index.createNew(indexPath);
        // The stations are written only when a case that reads them will run.
        if (virtualCase || groupCase)
            for (int i = 0; i < stations; ++i)
                if (!writeScan(index, i, stationOf(i),
                               dir.filePath(QStringLiteral("station%1.vyx").arg(i)), scanRows,
                               scanCols))
                    return 1;
        if (scanCase && !writeScan(index, bigId, kStations[0],
                                   dir.filePath(QStringLiteral("big.vyx")), bigRows, bigCols))
            return 1;
        if (!index.saveXMLFile())
            return 1;
    }
    auto index = std::make_shared<vyx::VYXx>();
    index->readXMLFile(indexPath);
    // Installed after the writing, so that no timing line from it gets into the sums.
    qInstallMessageHandler(handler);
    auto task = PanoTask::getInstance();
    if (o.threads > 0)
        task->setThreads(o.threads);
    // Read back from the task, so the reports show the count in use also when no option was given.
    const int threads = task->getThreads();

    if (virtualCase) {
        auto manager = ScanReaderPlugInManager::getInstance(QCoreApplication::applicationDirPath() +
                                                            QStringLiteral("/plugins"));
        if (manager->getPlugins().isEmpty())
            manager->loadPlugins();
        auto source = manager->getScanSource(QStringLiteral("vyxx"));
        if (!source) {
            std::printf("no vyxx scan source beside the program\n");
            return 1;
        }
        // The virtual panorama at the room's centre, from every station.
        auto scan = std::make_shared<ElementScan>();
        scan->setScanID(100);
        scan->setName(QStringLiteral("virtual"));
        scan->setRegStatus(REGSTATUS_VIRTUAL | REGSTATUS_UNIMPORTED);
        scan->setRowCount(panoRows);
        scan->setColCount(panoCols);
        scan->setMotion(poseOf({0.5, 0.5, 1.0, 0.3}));
        scan->setPanoLayerTypes(ktdefs::TCL_PANOREFLECTION | ktdefs::TCL_PANOCOLOR |
                                ktdefs::TCL_PANOPOINTS);
        scan->setScanRangeMin(0.0);
        scan->setScanRangeMax(200.0);
        QList<qint64> used;
        // The station scans only; the large scan may be in the same index but takes no part in the
        // panorama.
        for (int i = 0; i < stations; ++i)
            used << i;
        scan->setUsedScans(used);
        scan->setInputFiles({indexPath});
        scan->setOutputFile(dir.filePath(QStringLiteral("virtual.vyx")));
        scan->setVYXx(index);
        task->setScanSource(source);
        task->setElement(scan);
        Measure m;
        runTask(*task);
        const double points = double(stations) * scanRows * scanCols;
        // 36 bytes a pixel over the panorama: 32 million pixels make about 1099 MiB. The number of
        // stations does not enter, which is why --scale should leave this figure unchanged.
        const double budget = double(panoRows) * panoCols * (1 + 3 + 24 + 4 + 4) / 1048576.0;
        std::printf("Virtual panorama %d x %d from %.1f M points, %d threads%s\n", panoCols,
                    panoRows, points / 1e6, threads, task->isError() ? "  (FAILED)" : "");
        std::printf("  rendering           %7.2f s  (%.2f M points / s)\n", g_render,
                    g_render > 0 ? points / g_render / 1e6 : 0.0);
        std::printf("  filtering           %7.2f s\n", g_filter);
        // The finalizing time is taken to include the filters, so they are subtracted: 10 s with 4
        // s of filtering leaves 6 s of writing.
        std::printf("  writing             %7.2f s\n", g_finalize - g_filter);
        m.print(points, "points / s", budget, "images");
        // The task is shared with the cases that follow, so it gives up this scan and its source
        // before they set their own.
        task->setElement(nullptr);
        task->setScanSource(nullptr);
    }

    const qint64 mask = ktdefs::TCL_PANODEPTH | ktdefs::TCL_PANOVALID | ktdefs::TCL_PANOPOINTS;
    if (scanCase) {
        // The points, distance and validity images of one large scan, left
        // in the task's result.
        auto scan = std::make_shared<ElementScan>();
        scan->setScanID(bigId);
        scan->setVYXx(index);
        scan->setRowCount(bigRows);
        scan->setColCount(bigCols);
        scan->setPanoLayerTypes(mask);
        // No files to write: the images stay in panoViews, where they are checked below.
        task->setOutputFiles({});
        task->setElement(scan);
        Measure m;
        runTask(*task);
        const double cells = double(bigRows) * bigCols;
        // The images are counted as at least half as high as they are wide. Here 3000 rows match
        // 6000 / 2, giving 18 million pixels and, at 33 bytes each, about 566 MiB.
        const double images = double(std::max(bigRows, bigCols / 2)) * bigCols;
        // A layer missing from the result counts as a failure even when the task reports no error.
        bool complete = task->panoViews.contains(ktdefs::TCL_PANOPOINTS) &&
                        task->panoViews.contains(ktdefs::TCL_PANODEPTH) &&
                        task->panoViews.contains(ktdefs::TCL_PANOVALID);
        std::printf("One scan of %d x %d (%.1f M cells), layers %s, %d threads%s\n", bigCols,
                    bigRows, cells / 1e6, qPrintable(ktdefs::layerTypeNames(mask)), threads,
                    task->isError() || !complete ? "  (FAILED)" : "");
        m.print(cells, "cells / s", images * (24 + 8 + 1) / 1048576.0, "result images");
        // Cleared only after print has read the peak, and before the group case starts its own
        // count, which these images would otherwise raise.
        task->panoViews.clear();
        task->setElement(nullptr);
    }

    if (groupCase) {
        // The stations' scans as a group, one image file each.
        auto group = std::make_shared<Element>();
        QStringList files;
        // The budget of the largest single scan, not the sum over the group, so the printed peak
        // can be held against one scan's images however many stations there are.
        qint64 largest = 0;
        const qint64 groupMask = ktdefs::TCL_PANOREFLECTION | mask;
        for (int i = 0; i < stations; ++i) {
            auto s = std::make_shared<ElementScan>();
            s->setScanID(i);
            s->setVYXx(index);
            s->setRowCount(scanRows);
            s->setColCount(scanCols);
            s->setPanoLayerTypes(groupMask);
            group->addChild(s);
            // One file per child, added in the same order as the children.
            files << dir.filePath(QStringLiteral("pano%1.png").arg(i));
            largest = std::max<qint64>(largest, qint64(std::max(scanRows, scanCols / 2)) *
                                                    scanCols * PanoTask::bytesPerPixel(groupMask));
        }
        task->setOverlapping(5.0);
        task->setElement(group);
        task->setOutputFiles(files);
        Measure m;
        runTask(*task);
        std::printf("Group of %d scans of %d x %d, layers %s, %d threads%s\n", stations, scanCols,
                    scanRows, qPrintable(ktdefs::layerTypeNames(groupMask)), threads,
                    task->isError() ? "  (FAILED)" : "");
        m.print(double(stations) * scanRows * scanCols, "cells / s", largest / 1048576.0,
                "per scan");
        task->setElement(nullptr);
    }
    return 0;
}
