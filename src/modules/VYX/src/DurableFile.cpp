/*
 * Writes small record files so that a crash leaves the old or the new content under their name,
 * reads them back, and tells from a process id in a name whether the owner still runs. Writing
 * goes through a temporary file beside the target, a rename and a sync of the folder. A separate
 * hook lets tests kill or hold the process at a counted step.
 */
#include "DurableFile.h"

#include <QByteArray>
#include <QDebug>
#include <QFile>
#include <QFileInfo>
#include <QHash>

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace durablefile {

bool syncPath(const QString &path)
{
    // Read-only is enough for fsync, and a folder can't be opened for writing.
    const int fd = ::open(QFile::encodeName(path).constData(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return false;
    const bool ok = ::fsync(fd) == 0;
    ::close(fd);
    return ok;
}

bool writeDurably(const QString &path, const QByteArray &bytes, const char *who)
{
    const QString tmp = path + QStringLiteral(".tmp");
    QFile f(tmp);
    // flush hands Qt's buffer to the system; without it fsync would miss those bytes. Both must
    // succeed before the rename gives the file its real name.
    if (!f.open(QIODevice::WriteOnly | QIODevice::Truncate) || f.write(bytes) != bytes.size() ||
        !f.flush() || ::fsync(f.handle()) != 0) {
        qWarning() << who << "cannot write" << tmp << f.errorString();
        f.close();
        f.remove();
        return false;
    }
    f.close();
    if (::rename(QFile::encodeName(tmp).constData(), QFile::encodeName(path).constData()) != 0) {
        qWarning() << who << "cannot move" << tmp << "to" << path << ":" << std::strerror(errno);
        QFile::remove(tmp);
        return false;
    }
    // When only this sync fails the call returns false although the new file is already in place.
    return syncPath(QFileInfo(path).absolutePath());
}

bool readLines(const QString &path, const QByteArray &head, Lines &lines)
{
    QFile f(path);
    if (!f.open(QIODevice::ReadOnly))
        return false;
    const QList<QByteArray> all = f.readAll().split('\n');
    if (all.value(0) != head)
        return false;
    for (int i = 1; i < all.size(); ++i) {
        const QByteArray &line = all[i];
        if (line.isEmpty())
            continue;
        // Splits at the first blank, so "path /a b" gives the value "/a b". On false, lines may
        // already hold earlier pairs.
        const int blank = line.indexOf(' ');
        if (blank <= 0)
            return false;
        lines.append({line.left(blank), line.mid(blank + 1)});
    }
    return true;
}

qint64 pidInName(const QString &name, const QString &prefix, const QString &suffix)
{
    // The length test stops prefix and suffix from sharing characters: "x-y" starts with "x-" and
    // ends with "-y" but has no room for an id.
    if (!name.startsWith(prefix) || !name.endsWith(suffix) ||
        name.size() < prefix.size() + suffix.size())
        return 0;
    bool isPid = false;
    const qint64 pid =
        name.mid(prefix.size(), name.size() - prefix.size() - suffix.size()).toLongLong(&isPid);
    return isPid && pid > 0 ? pid : 0;
}

bool processAlive(qint64 pid)
{
    // Signal 0 only asks whether the process exists. Pass a positive id: 0 means the caller's own
    // group and would count as running.
    return ::kill(pid_t(pid), 0) == 0 || errno == EPERM;
}

void testStep(const char *kind, const char *who, const char *what)
{
    static QHash<QByteArray, int> counts;
    const QByteArray name(kind);
    const int count = ++counts[name];
    // An unset variable reads as 0, which the count, starting at 1, never equals.
    const int killAt = qEnvironmentVariableIntValue("VYX_" + name + "_KILL_STEP");
    const int pauseAt = qEnvironmentVariableIntValue("VYX_" + name + "_PAUSE_STEP");
    if (count != killAt && count != pauseAt)
        return;
    const QByteArray step = name.toLower();
    if (count == killAt) {
        std::fprintf(stderr, "%s: killed at %s step %d (%s)\n", who, step.constData(), count, what);
        std::fflush(stderr);
        ::raise(SIGKILL);
    }
    std::fprintf(stderr, "%s: paused at %s step %d (%s)\n", who, step.constData(), count, what);
    std::fflush(stderr);
    char c = 0;
    while (::read(STDIN_FILENO, &c, 1) == 1 && c != '\n') {
    }
}

} // namespace durablefile
