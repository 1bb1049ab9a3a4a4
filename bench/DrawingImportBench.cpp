// Memory of a drawing's import as a user meets it: writes a DXF drawing of
// LINE entities, imports it with the built drawing converter as a process of
// its own, and prints entities per second, CPU time over wall time, the
// converter's peak memory and that peak per byte of the drawing. The drawing
// is held whole before its blocks are expanded, so the peak grows with the
// drawing; the figure to watch is the bytes of memory per byte of drawing.
//
//   drawing_import_bench [lines (default 1000000)] [work folder (default: a
//                        temporary one)]

#include "BenchFixtures.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>

#include <cstdio>
#include <vector>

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
    const benchfixtures::ChildRun run = benchfixtures::runChild(
        exe, {"--enc", "-i", b64(dxf), "-o", "ktp", "--idwg", b64(elements)});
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
