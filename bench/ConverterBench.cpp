// End-to-end conversion figures: generates the two-scan room with 20 million
// points, converts it with the built converter as a user would, and prints
// points per second, bytes per point of the VYX files and the converter's
// peak resident memory.

#include <QCoreApplication>
#include <QDir>
#include <QDirIterator>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QTemporaryDir>

#include <sys/resource.h>
#include <sys/wait.h>

#include <cstdio>

namespace {

constexpr int kRows = 2500;
constexpr int kCols = 4000; // two scans: 20,000,000 points

QString binary(const char *name)
{
    return QCoreApplication::applicationDirPath() + QLatin1Char('/') + QLatin1String(name);
}

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    QTemporaryDir dir;
    if (!dir.isValid()) {
        std::fprintf(stderr, "no temporary folder\n");
        return 1;
    }
    const QString ptx = dir.filePath(QStringLiteral("room.ptx"));
    QElapsedTimer timer;
    timer.start();
    if (QProcess::execute(binary("makesampleptx"),
                          {ptx, QString::number(kRows), QString::number(kCols)}) != 0) {
        std::fprintf(stderr, "generating the sample failed\n");
        return 1;
    }
    const qint64 points = 2LL * kRows * kCols;
    std::printf("input      : %s, %lld points, %.1f MB, generated in %.1f s\n", qPrintable(ptx),
                points, QFileInfo(ptx).size() / 1e6, timer.elapsed() / 1000.0);

    // Only the converter is waited for from here on, so the children's peak
    // is the generator's or the converter's; the generator stays small.
    const QString index = dir.filePath(QStringLiteral("out/room.vyxx"));
    QProcess conv;
    conv.setProcessChannelMode(QProcess::MergedChannels);
    conv.setStandardOutputFile(dir.filePath(QStringLiteral("convert.log")));
    timer.restart();
    conv.start(binary("VyxConverter"),
               {QStringLiteral("-c"), QStringLiteral("-i"), ptx, QStringLiteral("-o"), index});
    conv.waitForFinished(-1);
    const double seconds = timer.elapsed() / 1000.0;
    rusage usage{};
    getrusage(RUSAGE_CHILDREN, &usage);

    qint64 bytes = 0;
    QDirIterator it(dir.filePath(QStringLiteral("out")), {QStringLiteral("*.vyx")}, QDir::Files);
    while (it.hasNext())
        bytes += QFileInfo(it.next()).size();

    std::printf("exit code  : %d\n", conv.exitCode());
    std::printf("time       : %.2f s (the converter ends with a 1 s pause)\n", seconds);
    std::printf("points/s   : %.0f\n", points / seconds);
    std::printf("bytes/point: %.2f (%lld bytes of .vyx)\n", double(bytes) / points, bytes);
    std::printf("peak memory: %.1f MB\n", usage.ru_maxrss / 1024.0);
    if (conv.exitCode() != 0) {
        QFile log(dir.filePath(QStringLiteral("convert.log")));
        log.open(QIODevice::ReadOnly);
        const QByteArray text = log.readAll();
        std::printf("converter log (end):\n%s\n", text.right(1500).constData());
        return 1;
    }
    return 0;
}
