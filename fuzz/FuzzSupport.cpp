#include "FuzzSupport.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <cstdlib>

namespace vyxfuzz {

namespace {

void quiet(QtMsgType, const QMessageLogContext &, const QString &)
{}

QTemporaryDir &scratch()
{
    static QTemporaryDir dir(QDir::tempPath() + QStringLiteral("/vyxfuzz-XXXXXX"));
    return dir;
}

} // namespace

void setUp(int &argc, char **argv)
{
    // The application keeps a reference to its argument count and lives to
    // the end of the process: destroyed among the static objects, it would
    // outlive what it refers to.
    static int count = 0;
    if (QCoreApplication::instance())
        return;
    if (!std::getenv("VYX_FUZZ_LOG"))
        qInstallMessageHandler(quiet);
    // Readers ask the settings; they must find (and write) a home of the
    // process's own, never a user's.
    const QByteArray home = QFile::encodeName(scratch().filePath(QStringLiteral("home")));
    QDir().mkpath(QFile::decodeName(home));
    qputenv("HOME", home);
    qputenv("XDG_CONFIG_HOME", home + "/.config");
    qputenv("XDG_DATA_HOME", home + "/.local/share");
    qputenv("XDG_CACHE_HOME", home + "/.cache");
    qputenv("QT_QPA_PLATFORM", "offscreen");
    count = argc;
    new QCoreApplication(count, argv);
}

QString scratchFolder()
{
    return scratch().path();
}

QString scratchFile(const QString &name, const uint8_t *data, size_t size)
{
    const QString path = scratch().filePath(name);
    QFile f(path);
    if (!f.open(QIODevice::WriteOnly | QIODevice::Truncate))
        return QString();
    const qint64 n = qint64(size);
    if (n > 0 && f.write(reinterpret_cast<const char *>(data), n) != n)
        return QString();
    return path;
}

QString besideProgram(const QString &relative)
{
    return QDir(QCoreApplication::applicationDirPath()).absoluteFilePath(relative);
}

bool writeSeed(const QString &dir, const QString &name, const QByteArray &bytes)
{
    QFile f(QDir(dir).filePath(name));
    return f.open(QIODevice::WriteOnly | QIODevice::Truncate) && f.write(bytes) == bytes.size();
}

} // namespace vyxfuzz
