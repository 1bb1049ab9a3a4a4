// Panoramas: a virtual panorama of 8000 x 4000 rendered from a synthetic
// project of four room scans (20 million points), then the panoramas of the
// four scans as a group. Prints points per second, the time in rendering,
// filtering and writing, peak memory against the images' budget and CPU time
// over wall time. `--small` runs a tenth of the size for a quick look.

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
#include <sys/resource.h>
#include <thread>

namespace {

// The room in project coordinates, metres.
const double kLower[3] = {-15.0, -10.0, -2.0};
const double kUpper[3] = {15.0, 10.0, 6.0};

struct Station
{
    double x, y, z, heading;
};
const Station kStations[4] = {
    {-5, -3, 0, 0.0}, {5, -3, 0, 0.7}, {-5, 4, 0.5, 1.9}, {6, 5, 0, -2.4}};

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

bool writeScan(vyx::VYXx &index, int id, const QString &path, int rows, int cols)
{
    const Station &s = kStations[id];
    vyx::VYXWriter writer(1.0f, 9);
    writer.setThreadCount(4);
    writer.setPipelineDepth(4);
    if (!writer.createNewVYXFile(path, false))
        return false;
    const double ch = std::cos(s.heading), sh = std::sin(s.heading);
    const double origin[3] = {s.x, s.y, s.z};
    for (int c0 = 0; c0 < cols; c0 += 100) {
        const int c1 = std::min(cols - 1, c0 + 99), n = c1 - c0 + 1;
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
        b->valid = cv::Mat_<uchar>::ones(rows, n);
        b->reflectance.create(rows, n);
        for (int r = 0; r < rows; ++r)
            for (int c = 0; c < n; ++c) {
                const double theta = (r + 0.5) * M_PI / rows;
                const double az = (cols - 1 - (c0 + c)) * 2.0 * M_PI / cols;
                const double d[3] = {std::cos(az) * std::sin(theta), std::sin(az) * std::sin(theta),
                                     std::cos(theta)};
                const double w[3] = {ch * d[0] - sh * d[1], sh * d[0] + ch * d[1], d[2]};
                double t = 1e9;
                for (int i = 0; i < 3; ++i) {
                    if (w[i] > 1e-12)
                        t = std::min(t, (kUpper[i] - origin[i]) / w[i]);
                    else if (w[i] < -1e-12)
                        t = std::min(t, (kLower[i] - origin[i]) / w[i]);
                }
                b->X(r, c) = d[0] * t;
                b->Y(r, c) = d[1] * t;
                b->Z(r, c) = d[2] * t;
                const int cell = int(std::floor(origin[0] + w[0] * t)) +
                                 int(std::floor(origin[1] + w[1] * t)) +
                                 int(std::floor(origin[2] + w[2] * t));
                b->reflectance(r, c) = uchar(cell % 2 ? 200 : 60);
            }
        if (writer.writeScanLineBlock(b) < 0)
            return false;
    }
    if (!writer.close())
        return false;
    index.getScanElement(id);
    index.setScanName(id, QStringLiteral("station%1").arg(id));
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
double g_render = 0, g_filter = 0, g_finalize = 0;

double seconds(const QString &value, const QString &unit)
{
    const double v = value.toDouble();
    if (unit == QLatin1String("ms"))
        return v / 1e3;
    if (unit == QLatin1String("ys"))
        return v / 1e6;
    if (unit == QLatin1String("ns"))
        return v / 1e9;
    if (unit == QLatin1String("min"))
        return v * 60;
    return v;
}

void handler(QtMsgType, const QMessageLogContext &, const QString &msg)
{
    static const QRegularExpression time(QStringLiteral("Time ([0-9.]+) (\\w+)\\s*$"));
    const QRegularExpressionMatch m = time.match(msg);
    if (!m.hasMatch())
        return;
    const double s = seconds(m.captured(1), m.captured(2));
    std::lock_guard<std::mutex> lock(g_mutex);
    if (msg.startsWith(QLatin1String("PanoRender")))
        g_render += s;
    else if (msg.startsWith(QLatin1String("SinglePointFilter")) ||
             msg.startsWith(QLatin1String("FillPointFilter")))
        g_filter += s;
    else if (msg.startsWith(QLatin1String("Finalize Pano Scan")))
        g_finalize += s;
}

double cpuSeconds()
{
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    return u.ru_utime.tv_sec + u.ru_utime.tv_usec / 1e6 + u.ru_stime.tv_sec +
           u.ru_stime.tv_usec / 1e6;
}

void resetPeak()
{
    QFile f(QStringLiteral("/proc/self/clear_refs"));
    if (f.open(QIODevice::WriteOnly))
        f.write("5");
}

double peakMiB()
{
    QFile f(QStringLiteral("/proc/self/status"));
    if (!f.open(QIODevice::ReadOnly))
        return -1;
    for (const QByteArray &line : f.readAll().split('\n'))
        if (line.startsWith("VmHWM:"))
            return line.mid(6).trimmed().split(' ').first().toDouble() / 1024.0;
    return -1;
}

void runTask(PanoTask &task)
{
    task.start();
    while (!task.wait(25))
        QCoreApplication::processEvents();
}

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    const bool small = argc > 1 && QByteArray(argv[1]) == "--small";
    const int scanRows = small ? 632 : 2000, scanCols = small ? 790 : 2500;
    const int panoRows = small ? 1264 : 4000, panoCols = small ? 2528 : 8000;
    QTemporaryDir dir;
    if (!dir.isValid())
        return 1;
    const QString indexPath = dir.filePath(QStringLiteral("bench.vyxx"));
    std::printf("Writing the project: 4 scans of %d x %d ...\n", scanRows, scanCols);
    std::fflush(stdout);
    {
        vyx::VYXx index;
        index.createNew(indexPath);
        for (int i = 0; i < 4; ++i)
            if (!writeScan(index, i, dir.filePath(QStringLiteral("station%1.vyx").arg(i)), scanRows,
                           scanCols))
                return 1;
        if (!index.saveXMLFile())
            return 1;
    }
    auto index = std::make_shared<vyx::VYXx>();
    index->readXMLFile(indexPath);
    auto manager = ScanReaderPlugInManager::getInstance(QCoreApplication::applicationDirPath() +
                                                        QStringLiteral("/plugins"));
    if (manager->getPlugins().isEmpty())
        manager->loadPlugins();
    auto source = manager->getScanSource(QStringLiteral("vyxx"));
    if (!source) {
        std::printf("no vyxx scan source beside the program\n");
        return 1;
    }
    qInstallMessageHandler(handler);
    auto task = PanoTask::getInstance();
    const int threads = task->getThreads();

    // The virtual panorama at the room's centre.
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
    scan->setInputFiles({indexPath});
    scan->setOutputFile(dir.filePath(QStringLiteral("virtual.vyx")));
    scan->setVYXx(index);
    task->setScanSource(source);
    task->setElement(scan);
    resetPeak();
    double cpu0 = cpuSeconds();
    QElapsedTimer clock;
    clock.start();
    runTask(*task);
    double wall = clock.nsecsElapsed() / 1e9;
    double cpu = cpuSeconds() - cpu0;
    const double points = 4.0 * scanRows * scanCols;
    const double budget = double(panoRows) * panoCols * (1 + 3 + 24 + 4 + 4) / 1048576.0;
    std::printf("Virtual panorama %d x %d from %.1f M points, %d threads%s\n", panoCols, panoRows,
                points / 1e6, threads, task->isError() ? "  (FAILED)" : "");
    std::printf("  wall                %7.2f s\n", wall);
    std::printf("  points / s          %7.2f M\n", points / wall / 1e6);
    std::printf("  rendering           %7.2f s  (%.2f M points / s)\n", g_render,
                g_render > 0 ? points / g_render / 1e6 : 0.0);
    std::printf("  filtering           %7.2f s\n", g_filter);
    std::printf("  writing             %7.2f s\n", g_finalize - g_filter);
    std::printf("  peak memory         %7.0f MiB  (images %.0f MiB)\n", peakMiB(), budget);
    std::printf("  CPU / wall          %7.2f\n", cpu / wall);

    // The four scans as a group, one image file each.
    auto group = std::make_shared<Element>();
    QStringList files;
    qint64 largest = 0;
    const qint64 mask = ktdefs::TCL_PANOREFLECTION | ktdefs::TCL_PANODEPTH | ktdefs::TCL_PANOVALID |
                        ktdefs::TCL_PANOPOINTS;
    for (int i = 0; i < 4; ++i) {
        auto s = std::make_shared<ElementScan>();
        s->setScanID(i);
        s->setVYXx(index);
        s->setRowCount(scanRows);
        s->setColCount(scanCols);
        s->setPanoLayerTypes(mask);
        group->addChild(s);
        files << dir.filePath(QStringLiteral("pano%1.png").arg(i));
        largest = std::max<qint64>(largest, qint64(std::max(scanRows, scanCols / 2)) * scanCols *
                                                PanoTask::bytesPerPixel(mask));
    }
    task->setOverlapping(5.0);
    task->setElement(group);
    task->setOutputFiles(files);
    resetPeak();
    cpu0 = cpuSeconds();
    clock.restart();
    runTask(*task);
    wall = clock.nsecsElapsed() / 1e9;
    cpu = cpuSeconds() - cpu0;
    std::printf("Group of 4 scans of %d x %d, layers %s%s\n", scanCols, scanRows,
                qPrintable(ktdefs::layerTypeNames(mask)), task->isError() ? "  (FAILED)" : "");
    std::printf("  wall                %7.2f s\n", wall);
    std::printf("  points / s          %7.2f M\n", points / wall / 1e6);
    std::printf("  peak memory         %7.0f MiB  (per scan %.0f MiB)\n", peakMiB(),
                largest / 1048576.0);
    std::printf("  CPU / wall          %7.2f\n", cpu / wall);
    task->setElement(nullptr);
    task->setScanSource(nullptr);
    return 0;
}
