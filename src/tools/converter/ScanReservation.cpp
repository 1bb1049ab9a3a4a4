#include "ScanReservation.h"

#include "DurableFile.h"
#include "VYXx.h"

#include <QDebug>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRandomGenerator>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace {

// ".reserving.<process id>.<hex>": a name is taken under it for a moment.
const char kTemporaryPrefix[] = ".reserving.";

QString errnoText()
{
    return QString::fromLocal8Bit(std::strerror(errno));
}

// What a writer leaves beside a scan file while it writes: its temporary
// files ("<file>.<hex>.part") and those of the side index.
void removeLeftovers(const QString &path)
{
    const QFileInfo fi(path);
    const QDir dir = fi.absoluteDir();
    const QStringList patterns{fi.fileName() + QStringLiteral(".*.part"),
                               fi.completeBaseName() + QStringLiteral(".vyxi.*.part")};
    for (const QString &name : dir.entryList(patterns, QDir::Files | QDir::Hidden))
        if (!QFile::remove(dir.filePath(name)))
            qWarning() << "ScanReservation"
                       << "cannot remove" << dir.filePath(name);
}

} // namespace

ScanReservation::~ScanReservation()
{
    if (isHeld())
        giveBack();
}

bool ScanReservation::take(const QString &path, QString *why)
{
    if (isHeld())
        giveBack();
    // The file is locked before it carries the name: made under a name of
    // its own, locked, then linked to the scan's name, which fails when that
    // exists. No one ever sees the name unlocked while this process lives.
    // The temporary name is short: a scan name may use up nearly all of the
    // bytes a file name may have.
    const QFileInfo fi(path);
    const QString tmp = fi.absoluteDir().filePath(
        QStringLiteral("%1%2.%3")
            .arg(QLatin1String(kTemporaryPrefix))
            .arg(::getpid())
            .arg(QRandomGenerator::global()->generate(), 8, 16, QLatin1Char('0')));
    const QByteArray tmpName = QFile::encodeName(tmp), name = QFile::encodeName(path);
    ::unlink(tmpName.constData());
    const int f = ::open(tmpName.constData(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (f < 0) {
        *why = QStringLiteral("cannot create %1: %2").arg(path, errnoText());
        return false;
    }
    if (::flock(f, LOCK_EX | LOCK_NB) != 0) {
        *why = QStringLiteral("cannot lock %1: %2").arg(path, errnoText());
        ::close(f);
        ::unlink(tmpName.constData());
        return false;
    }
    const int linked = ::link(tmpName.constData(), name.constData());
    const int linkError = errno;
    ::unlink(tmpName.constData());
    if (linked != 0) {
        ::close(f);
        *why = linkError == EEXIST
                   ? QStringLiteral("%1 exists: a scan file that the loaded index does not name, "
                                    "maybe another program's")
                         .arg(path)
                   : QStringLiteral("cannot create %1: %2")
                         .arg(path, QString::fromLocal8Bit(std::strerror(linkError)));
        return false;
    }
    fd = f;
    held = path;
    return true;
}

void ScanReservation::keep()
{
    if (fd >= 0)
        ::close(fd);
    fd = -1;
    held.clear();
}

void ScanReservation::giveBack()
{
    if (held.isEmpty())
        return;
    if (QFileInfo::exists(held) && !QFile::remove(held))
        qWarning() << "ScanReservation::giveBack"
                   << "cannot remove" << held;
    removeLeftovers(held);
    keep();
}

QStringList ScanReservation::settleFolder(const QString &folder, const QSet<QString> &namedFiles)
{
    QStringList settled;
    const QDir dir(folder);
    // A taker that ended between making its temporary file and linking it.
    const QString prefix = QLatin1String(kTemporaryPrefix);
    for (const QString &name :
         dir.entryList({prefix + QLatin1Char('*')}, QDir::Files | QDir::Hidden)) {
        const qint64 pid = name.mid(prefix.size()).section(QLatin1Char('.'), 0, 0).toLongLong();
        if (pid > 0 && !durablefile::processAlive(pid))
            QFile::remove(dir.filePath(name));
    }
    for (const QFileInfo &fi : dir.entryInfoList({QStringLiteral("*.vyx")}, QDir::Files)) {
        const QString path = fi.absoluteFilePath();
        if (fi.size() != 0 || namedFiles.contains(path))
            continue;
        const QByteArray name = QFile::encodeName(path);
        const int f = ::open(name.constData(), O_RDONLY | O_CLOEXEC);
        if (f < 0)
            continue;
        // Held by a living writer: its lock stands.
        if (::flock(f, LOCK_EX | LOCK_NB) != 0) {
            ::close(f);
            continue;
        }
        // Still the empty file that was locked: a scan renamed into place
        // meanwhile is another file and stays.
        struct stat atName = {}, locked = {};
        const bool same = ::stat(name.constData(), &atName) == 0 && ::fstat(f, &locked) == 0 &&
                          atName.st_ino == locked.st_ino && atName.st_dev == locked.st_dev &&
                          atName.st_size == 0;
        if (same && ::unlink(name.constData()) == 0) {
            removeLeftovers(path);
            settled << fi.fileName();
        }
        ::close(f);
    }
    return settled;
}

QStringList ScanReservation::heldIn(const QString &folder)
{
    QStringList held;
    for (const QFileInfo &fi : QDir(folder).entryInfoList({QStringLiteral("*.vyx")}, QDir::Files)) {
        if (fi.size() != 0)
            continue;
        const int f =
            ::open(QFile::encodeName(fi.absoluteFilePath()).constData(), O_RDONLY | O_CLOEXEC);
        if (f < 0)
            continue;
        if (::flock(f, LOCK_EX | LOCK_NB) != 0 && errno == EWOULDBLOCK)
            held << fi.fileName();
        ::close(f);
    }
    return held;
}

QStringList ScanReservation::settleBesideIndex(const QString &indexPath)
{
    vyx::VYXx index;
    if (indexPath.isEmpty() || !index.readXMLFile(indexPath))
        return QStringList();
    return settleBesideIndex(index);
}

QStringList ScanReservation::settleBesideIndex(vyx::VYXx &index)
{
    const QString indexPath = index.getPath();
    QSet<QString> named;
    for (qint64 id : index.getScanIDs())
        named.insert(QFileInfo(index.getScanFilePath(id)).absoluteFilePath());
    const QStringList settled = settleFolder(QFileInfo(indexPath).absolutePath(), named);
    if (!settled.isEmpty())
        qInfo().noquote() << "gave back the scan names that servers which ended without "
                             "finishing their scan held beside"
                          << indexPath << ":" << settled.join(QStringLiteral(", "));
    return settled;
}
