// Runs stored inputs through a harness without libFuzzer, for the ordinary
// build's tests: every file of the folders given (or the files given), in
// name order. "--write-seeds DIR" first writes the harness's seeds into DIR
// (and replays them when DIR is also named). A crash fails the run; finding
// no input at all fails it too, so a lost corpus does not pass unnoticed.

#include "FuzzSupport.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QStringList>

#include <cstdio>

int main(int argc, char **argv)
{
    vyxfuzz::setUp(argc, argv);
    QStringList inputs;
    for (int i = 1; i < argc; ++i) {
        const QString arg = QString::fromLocal8Bit(argv[i]);
        if (arg == QLatin1String("--write-seeds") && i + 1 < argc) {
            const QString dir = QString::fromLocal8Bit(argv[++i]);
            if (!QDir().mkpath(dir) || !vyxfuzz::writeSeeds(dir)) {
                std::fprintf(stderr, "cannot write the seeds into %s\n", qPrintable(dir));
                return 1;
            }
            continue;
        }
        const QFileInfo info(arg);
        if (info.isDir()) {
            const QDir dir(arg);
            for (const QString &name : dir.entryList(QDir::Files, QDir::Name))
                inputs << dir.filePath(name);
        } else if (info.isFile()) {
            inputs << arg;
        } else {
            std::fprintf(stderr, "no input at %s\n", qPrintable(arg));
            return 1;
        }
    }
    if (inputs.isEmpty()) {
        std::fprintf(stderr, "no inputs to replay\n");
        return 1;
    }
    for (const QString &path : inputs) {
        QFile f(path);
        if (!f.open(QIODevice::ReadOnly)) {
            std::fprintf(stderr, "cannot read %s\n", qPrintable(path));
            return 1;
        }
        const QByteArray bytes = f.readAll();
        std::fprintf(stderr, "replay %s (%d bytes)\n", qPrintable(path), int(bytes.size()));
        vyxfuzz::fuzzOne(reinterpret_cast<const uint8_t *>(bytes.constData()),
                         size_t(bytes.size()));
    }
    std::fprintf(stderr, "replayed %d inputs\n", int(inputs.size()));
    return 0;
}
