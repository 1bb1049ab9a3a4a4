// The scan import as the import view runs it: generated PTX scans converted
// by 1, 2 and 4 converter children side by side, each block its own child.
// Prints per run the points per second, the wall time and each child's peak
// memory against the planned 56 bytes per grid point of the largest scan.
//
//   scanimport_bench [files (default 4)] [rows (default 1000)]
//                    [columns (default 2000)]
//
// Every file holds two scans of rows x columns; the work folder is removed
// at the end.

#include "ImportHelper.h"
#include "ImportProcessPlanner.h"
#include "KtpProject.h"
#include "ScanReaderPlugInManager.h"
#include "VYXx.h"
#include "elements/ElementRegisterScan.h"
#include "foundation/ScanSourceType.h"
#include "import/MVCImportHelper.h"
#include "import/ScanRepresentationWidget.h"
#include "project/ProjectManager.h"
#include "projectfiles/KtpFileHandler.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QTemporaryDir>
#include <QTimer>

#include <cstdio>
#include <map>
#include <memory>
#include <vector>

namespace {

// Peak resident memory of a running process in bytes, 0 when gone.
qint64 peakOf(qint64 pid)
{
    // The path is Linux's per-process status in /proc. It disappears once the child has been
    // reaped, so a failed open is the normal end of a child and gives 0, not an error.
    QFile status(QStringLiteral("/proc/%1/status").arg(pid));
    if (!status.open(QIODevice::ReadOnly))
        return 0;
    // The kernel writes the line as a label, padding, a number and kB. Dropping the six characters
    // of the label and trimming leaves for example "204800 kB"; the part before the space times
    // 1024 gives 209,715,200 bytes, or 200 MiB.
    for (const QByteArray &line : status.readAll().split('\n'))
        if (line.startsWith("VmHWM:"))
            return line.mid(6).trimmed().split(' ').value(0).toLongLong() * 1024;
    // A process that has exited but not been reaped still has a status file, though without the
    // memory lines, and ends up here.
    return 0;
}

struct Run
{
    double seconds = 0;
    // Stays -1 until the helper's finished signal stores its code. The early returns of importWith
    // leave it so, and main reports any code but 0 as a failed import.
    int code = -1;
    std::map<qint64, qint64> peaks; // child pid -> peak bytes
    int blocks = 0;
};

Run importWith(int children, const QStringList &ptx, const QString &work)
{
    Run run;
    // Each child count gets a project folder of its own, p1, p2 and p4, so no run finds the scans
    // that an earlier one imported.
    const QString ktpPath = work + QStringLiteral("/p%1/Bench.ktp").arg(children);
    QDir().mkpath(QFileInfo(ktpPath).absolutePath());
    if (!vyx::KtpProject::createKtpProject(ktpPath, 0))
        return run;
    auto ktp = std::make_shared<KtpFileHandler>();
    ktp->readXMLFile(ktpPath);
    const QString indexPath = ktp->getScanSourcePaths().value(0);
    std::shared_ptr<ProjectManager> pm = ProjectManager::getInstance();
    pm->setKtpHandler(ktp);
    pm->setVYXx(std::make_shared<vyx::VYXx>(indexPath));

    MVCImportHelper helper(&pm->session());
    helper.setConverterProgram(QCoreApplication::applicationDirPath() +
                               QStringLiteral("/VyxConverter"));
    helper.setPollInterval(50);
    // A copy of the list, so the caller's paths stay as they are for the next run whatever
    // setUpScans does with it.
    QStringList files = ptx;
    if (!helper.setUpScans(files))
        return run;
    helper.maxImporters = children;
    // Made-up machine figures replace the real ones, so the plan depends on the requested child
    // count and not on the host. The cast comes before the shift because 256 << 30 is
    // 274,877,906,944 and would overflow an int. With 4 children the other two values are 8 and 4.
    helper.machine = ImportProcessPlanner::Machine{qint64(256) << 30, 2 * children, children};
    helper.scanIndexFiles = QStringList{indexPath};
    helper.importHelper = std::make_shared<ImportHelper>();

    // Owns the row widgets, while rows holds plain pointers to them. It has to live until the
    // event loop below has ended, as the import works on those rows.
    std::vector<std::unique_ptr<ScanRepresentationWidget>> owned;
    MVCImportHelper::Rows rows;
    // Builds one row for each scan that setUpScans found. The index stored under the name is the
    // key to the scan's size, its file and its place in that file; the last is needed because each
    // file holds two scans.
    for (auto it = helper.scanNameToIndex.cbegin(); it != helper.scanNameToIndex.cend(); ++it) {
        owned.push_back(std::make_unique<ScanRepresentationWidget>(&pm->session()));
        ScanRepresentationWidget *row = owned.back().get();
        row->scan_ = std::make_shared<ElementScan>();
        row->scan_->setName(it.key());
        row->scan_->setRegStatus(REGSTATUS_UNIMPORTED);
        row->scan_->setRowCount(helper.scanRows.value(it.value()));
        row->scan_->setColCount(helper.scanCols.value(it.value()));
        row->inputFile = helper.scanIndexToFile.value(it.value());
        row->sourceScanIndex = helper.scanIndexInFile.value(it.value());
        row->scanSourceType = SST_PTX;
        rows << row;
    }

    QEventLoop loop;
    // Connected before beginImport, so that a finish signalled during that call is recorded too.
    QObject::connect(&helper, &MVCImportHelper::finished, &loop, [&](int code) {
        run.code = code;
        loop.quit();
    });
    QTimer sampler;
    QObject::connect(&sampler, &QTimer::timeout, [&] {
        // The kernel's value is a high-water mark, so a sample can miss only what a child gained
        // after its last reading. A child that lives for less than the sampling interval may be
        // missed altogether, which is why main prints how many were sampled.
        for (QProcess *p : helper.processes)
            if (p->processId() > 0) {
                const qint64 peak = peakOf(p->processId());
                // Indexing creates the entry with 0 on first sight of a pid. Taking the maximum
                // keeps the earlier reading when peakOf returns 0 for a child that has just gone.
                qint64 &kept = run.peaks[p->processId()];
                kept = std::max(kept, peak);
            }
    });
    QElapsedTimer clock;
    clock.start();
    if (!helper.beginImport(rows))
        return run;
    run.blocks = helper.processCount;
    sampler.start(20);
    // If the import has already finished inside beginImport, the quit came before the loop ran and
    // had no effect; calling exec then would wait for ever. A negative code means that no finish
    // has arrived.
    if (run.code < 0)
        loop.exec();
    run.seconds = clock.elapsed() / 1000.0;
    // The project manager is a shared instance that outlives this run, so it gives up this run's
    // index and handler before the next run installs its own.
    pm->setVYXx(nullptr);
    pm->setKtpHandler(nullptr);
    return run;
}

} // namespace

int main(int argc, char **argv)
{
    // Must be set before QApplication is constructed, which is when Qt picks its platform. The row
    // widgets need an application with GUI support, but offscreen needs no display.
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    const int files = argc > 1 ? std::atoi(argv[1]) : 4;
    const int rows = argc > 2 ? std::atoi(argv[2]) : 1000;
    const int cols = argc > 3 ? std::atoi(argv[3]) : 2000;
    auto plugins = ScanReaderPlugInManager::getInstance(QCoreApplication::applicationDirPath() +
                                                        QStringLiteral("/plugins"));
    if (plugins->getPlugins().isEmpty())
        plugins->loadPlugins();

    QTemporaryDir work;
    QStringList ptx;
    for (int i = 0; i < files; ++i) {
        ptx << work.filePath(QStringLiteral("scan%1.ptx").arg(i));
        // Blocks until the generator ends. The result is its exit code, or a negative number if it
        // crashed or could not start, so the one comparison covers all three failures.
        if (QProcess::execute(QCoreApplication::applicationDirPath() +
                                  QStringLiteral("/makesampleptx"),
                              {ptx.last(), QString::number(rows), QString::number(cols)}) != 0) {
            std::fprintf(stderr, "cannot write %s\n", qPrintable(ptx.last()));
            return 1;
        }
    }
    // The cast on the first factor makes the whole product 64 bits wide. The defaults give 4 x 2 x
    // 1000 x 2000 = 16,000,000 points.
    const qint64 points = qint64(files) * 2 * rows * cols;
    // The plan is for one scan, not for the whole import: at 56 bytes per point, 1000 x 2000
    // points need 112,000,000 bytes, printed as 106.8 MiB.
    const qint64 planned = ImportProcessPlanner::bytesPerProcess(qint64(rows) * cols);
    std::printf("%d scans of %d x %d points, %lld points; planned per child %.1f MiB "
                "(56 bytes per grid point)\n",
                files * 2, rows, cols, static_cast<long long>(points), planned / 1048576.0);
    for (int children : {1, 2, 4}) {
        const Run run = importWith(children, ptx, work.path());
        if (run.code != 0) {
            std::printf("%d children: import failed (%d)\n", children, run.code);
            continue;
        }
        // The largest single child counts, not the sum, because the plan is per child. A peak of
        // 84,000,000 bytes against the 112,000,000 above prints as 75%.
        qint64 largest = 0;
        for (const auto &kv : run.peaks)
            largest = std::max(largest, kv.second);
        std::printf("%d children (%d blocks): %.2f s wall, %.2f M points/s, largest peak of "
                    "a child %.1f MiB (%d children sampled) = %.0f%% of the plan\n",
                    children, run.blocks, run.seconds, points / run.seconds / 1e6,
                    largest / 1048576.0, int(run.peaks.size()), 100.0 * largest / double(planned));
    }
    return 0;
}
