// Memory of a drawing's import as a user meets it: writes a DXF drawing of
// LINE entities, imports it with the built drawing converter as a process of
// its own, and prints entities per second, CPU time over wall time, the
// converter's peak memory and that peak per byte of the drawing. The drawing
// is held whole before its blocks are expanded, so the peak grows with the
// drawing; the figure to watch is the bytes of memory per byte of drawing.
//
//   drawing_import_bench [lines (default 1000000)] [work folder (default: a
//                        temporary one)]

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>

#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>

#include <cstdio>
#include <vector>

extern char **environ;

namespace {

// Writes lines LINE entities of survey coordinates, as a drawing program
// writes them; false when the file cannot be written.
bool writeDrawing(const QString &path, qint64 lines)
{
    QFile f(path);
    if (!f.open(QIODevice::WriteOnly))
        return false;
    QByteArray out = "0\nSECTION\n2\nHEADER\n9\n$ACADVER\n1\nAC1015\n9\n$INSUNITS\n70\n6\n"
                     "0\nENDSEC\n0\nSECTION\n2\nENTITIES\n";
    for (qint64 i = 0; i < lines; ++i) {
        const double x = 512000.0 + double(i % 1000) * 0.25, y = 5401000.0 + double(i / 1000);
        out += "0\nLINE\n8\nWalls\n10\n" + QByteArray::number(x, 'f', 4) + "\n20\n" +
               QByteArray::number(y, 'f', 4) + "\n30\n312.5\n11\n" +
               QByteArray::number(x + 0.2, 'f', 4) + "\n21\n" + QByteArray::number(y, 'f', 4) +
               "\n31\n312.5\n";
        if (out.size() > (1 << 20)) {
            if (f.write(out) != out.size())
                return false;
            out.clear();
        }
    }
    out += "0\nENDSEC\n0\nEOF\n";
    return f.write(out) == out.size();
}

QByteArray b64(const QString &path)
{
    QByteArray b = path.toUtf8().toBase64();
    while (b.endsWith('='))
        b.chop(1);
    return b;
}

struct Run
{
    int exitCode = -1;
    double wall = 0, cpu = 0, peakMiB = 0;
};

// Runs the converter with args, its output to /dev/null, and measures it.
Run runConverter(const QByteArray &exe, const std::vector<QByteArray> &args)
{
    Run run;
    std::vector<char *> argv{const_cast<char *>(exe.constData())};
    for (const QByteArray &a : args)
        argv.push_back(const_cast<char *>(a.constData()));
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    QElapsedTimer timer;
    timer.start();
    pid_t pid = 0;
    const int spawned = posix_spawn(&pid, exe.constData(), &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (spawned != 0)
        return run;
    int status = 0;
    rusage usage{};
    if (wait4(pid, &status, 0, &usage) != pid)
        return run;
    run.wall = double(timer.nsecsElapsed()) / 1e9;
    run.cpu = double(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
              double(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
    run.peakMiB = double(usage.ru_maxrss) / 1024.0;
    run.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return run;
}

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    const QStringList args = app.arguments();
    const qint64 lines = args.size() > 1 ? args[1].toLongLong() : 1000000;
    QTemporaryDir temporary;
    const QString folder = args.size() > 2 ? args[2] : temporary.path();
    if (lines <= 0 || !QDir().mkpath(folder)) {
        std::fprintf(stderr, "usage: drawing_import_bench [lines] [work folder]\n");
        return 2;
    }
    const QString dxf = folder + QStringLiteral("/lines_%1.dxf").arg(lines);
    const QString elements = folder + QStringLiteral("/lines_%1.tmp").arg(lines);
    if (!QFileInfo::exists(dxf) && !writeDrawing(dxf, lines)) {
        std::fprintf(stderr, "cannot write %s\n", qPrintable(dxf));
        return 1;
    }
    const double drawingMiB = double(QFileInfo(dxf).size()) / (1 << 20);
    const QByteArray exe =
        QFile::encodeName(QCoreApplication::applicationDirPath() + QStringLiteral("/zyb2dwg"));
    const Run run =
        runConverter(exe, {"--enc", "-i", b64(dxf), "-o", "ktp", "--idwg", b64(elements)});
    QFile::remove(elements);
    // An import ends with the number of records, 255 for that many or more.
    if (run.exitCode != 255) {
        std::fprintf(stderr, "the import failed (exit code %d)\n", run.exitCode);
        return 1;
    }
    std::printf("drawing import: %lld lines, %.1f MiB of DXF: %.2f s, %.0f entities/s, CPU/wall "
                "%.2f, peak %.0f MiB, %.1f bytes of memory per byte of drawing\n",
                lines, drawingMiB, run.wall, double(lines) / run.wall,
                run.cpu / (run.wall > 0 ? run.wall : 1), run.peakMiB, run.peakMiB / drawingMiB);
    return 0;
}
