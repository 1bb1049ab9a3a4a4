#include "ReplacingFile.h"

#include <QDebug>
#include <QFileInfo>
#include <QRandomGenerator>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

namespace vyx {

ReplacingFile::ReplacingFile(const QString &target, bool syncOnCommit)
    : target(target), syncOnCommit(syncOnCommit)
{}

ReplacingFile::~ReplacingFile()
{
    if (isOpen())
        cancelWriting();
}

bool ReplacingFile::open(OpenMode mode)
{
    if (isOpen() || !(mode & WriteOnly) || (mode & (ReadOnly | Append)))
        return false;
    // As QSaveFile: a folder or a read-only file in the target's place is
    // refused now, not when the work is done; a link is followed, so the
    // file it points at is replaced and the link stays.
    const QFileInfo existing(target);
    if (existing.isDir() || (existing.exists() && !existing.isWritable())) {
        qWarning() << Q_FUNC_INFO << "cannot replace" << target;
        return false;
    }
    if (existing.isSymLink())
        target = existing.symLinkTarget();
    // A name no other writer picks; NewOnly refuses one that exists.
    for (int attempt = 0; attempt < 16; ++attempt) {
        setFileName(QStringLiteral("%1.%2.part")
                        .arg(target)
                        .arg(QRandomGenerator::global()->generate(), 8, 16, QLatin1Char('0')));
        if (QFile::open(mode | NewOnly)) {
            // A replaced file keeps its permissions.
            if (existing.exists())
                setPermissions(existing.permissions());
            return true;
        }
        if (error() != OpenError || !QFile::exists(fileName()))
            break;
    }
    qWarning() << Q_FUNC_INFO << "cannot create a temporary file for" << target << errorString();
    return false;
}

bool ReplacingFile::commit()
{
    if (!isOpen())
        return false;
    bool ok = flush() && error() == NoError;
    // A full disk may first show at the sync: its reason is the system's,
    // which the file object does not learn of by itself.
    QString why;
    if (ok && syncOnCommit && ::fdatasync(handle()) != 0) {
        why = QString::fromLocal8Bit(std::strerror(errno));
        ok = false;
    }
    QFile::close();
    if (why.isEmpty() && (!ok || error() != NoError)) {
        why = errorString();
        ok = false;
    }
    const QByteArray from = QFile::encodeName(fileName()), to = QFile::encodeName(target);
    if (ok && std::rename(from.constData(), to.constData()) == 0)
        return true;
    if (ok)
        why = QString::fromLocal8Bit(std::strerror(errno));
    setErrorString(why);
    qWarning() << Q_FUNC_INFO << "cannot complete" << target << why;
    QFile::remove(fileName());
    return false;
}

void ReplacingFile::startWriteBack()
{
#ifdef Q_OS_LINUX
    // A start per megabyte at least: each costs a call and a disk request.
    const qint64 kLeast = qint64(1) << 20;
    if (!syncOnCommit || !isOpen() || pos() - handedToDisk < kLeast || !flush())
        return;
    const qint64 end = pos();
    // Only a start: errors show at the commit's sync, which waits for it all.
    ::sync_file_range(handle(), handedToDisk, end - handedToDisk, SYNC_FILE_RANGE_WRITE);
    handedToDisk = end;
#endif
}

void ReplacingFile::cancelWriting()
{
    if (!isOpen())
        return;
    QFile::close();
    QFile::remove(fileName());
}

} // namespace vyx
