// Many small scans in one PTX file, as some writers export a survey: the
// converter, as a process of its own, on files of n one-point scans it
// writes itself, and on one of n scans of no cells before a one-point scan.
// For each it prints scans per second from start to exit, CPU time over wall
// time, peak memory and the bytes of log the run wrote: the cost of a scan
// should not grow with the scans before it, nor the log with the scans the
// reader skips.
//
//   manyscans_bench [scan counts (default 250 1000 4000 16000)]
//                   [--empty N (default 200000)] [--keep FOLDER]

#include "BenchFixtures.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>

#include <cstdio>
#include <vector>

namespace {

// A scan of cols x rows cells standing at the origin, unturned.
QByteArray scanText(int cols, int rows, const QByteArray &cells)
{
    return QByteArray::number(cols) + "\n" + QByteArray::number(rows) +
           "\n0 0 0\n1 0 0\n0 1 0\n0 0 1\n1 0 0 0\n0 1 0 0\n0 0 1 0\n0 0 0 1\n" + cells;
}

bool writePtx(const QString &path, int pointScans, int emptyScans)
{
    QFile f(path);
    if (!f.open(QIODevice::WriteOnly))
        return false;
    const QByteArray empty = scanText(0, 0, QByteArray());
    for (int i = 0; i < emptyScans; ++i)
        f.write(empty);
    for (int i = 0; i < pointScans; ++i)
        f.write(scanText(1, 1, QByteArray::number(1 + i % 100) + " 2 3 0.5\n"));
    return f.error() == QFile::NoError;
}

struct Run : benchfixtures::ChildRun
{
    qint64 logBytes = 0;
};

Run convert(const QString &input, const QString &folder)
{
    const QString out = QDir(folder).filePath(QStringLiteral("out"));
    QDir(out).removeRecursively();
    QDir().mkpath(out);
    const QByteArray exe =
        QFile::encodeName(QCoreApplication::applicationDirPath() + QStringLiteral("/VyxConverter"));
    const QByteArray index = QFile::encodeName(QDir(out).filePath(QStringLiteral("bench.vyxx")));
    const QString logPath = QDir(folder).filePath(QStringLiteral("run.log"));
    Run run;
    static_cast<benchfixtures::ChildRun &>(run) = benchfixtures::runChild(
        exe, {"-c", "-i", QFile::encodeName(input), "-o", index}, QFile::encodeName(logPath));
    run.logBytes = QFileInfo(logPath).size();
    return run;
}

void report(const char *what, int scans, const Run &r)
{
    std::printf("%-22s %8d scans  exit %d  %8.2f s  %9.1f scans/s  CPU/wall %5.2f  peak %7.1f MiB"
                "  log %9lld bytes\n",
                what, scans, r.exitCode, r.wall, r.wall > 0 ? scans / r.wall : 0.0,
                r.wall > 0 ? r.cpu / r.wall : 0.0, r.peakMiB, static_cast<long long>(r.logBytes));
    std::fflush(stdout);
}

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    std::vector<int> counts;
    int empty = 200000;
    QString keep;
    const QStringList args = app.arguments().mid(1);
    for (int i = 0; i < args.size(); ++i) {
        if (args[i] == QLatin1String("--empty") && i + 1 < args.size())
            empty = args[++i].toInt();
        else if (args[i] == QLatin1String("--keep") && i + 1 < args.size())
            keep = args[++i];
        else
            counts.push_back(args[i].toInt());
    }
    if (counts.empty())
        counts = {250, 1000, 4000, 16000};
    QTemporaryDir tmp;
    const QString folder = keep.isEmpty() ? tmp.path() : keep;
    QDir().mkpath(folder);
    const QString input = QDir(folder).filePath(QStringLiteral("scans.ptx"));
    for (int n : counts) {
        if (!writePtx(input, n, 0)) {
            std::fprintf(stderr, "cannot write %s\n", qPrintable(input));
            return 1;
        }
        report("one-point scans", n, convert(input, folder));
    }
    if (empty > 0) {
        if (!writePtx(input, 1, empty))
            return 1;
        report("scans of no cells", empty, convert(input, folder));
    }
    return 0;
}
