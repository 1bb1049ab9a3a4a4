#include "project/ProjectPresence.h"

#include <QDebug>
#include <QFile>
#include <QFileInfo>

#include <cerrno>
#include <cstring>

#include <fcntl.h>
#include <unistd.h>

namespace {

// The byte of the folder that stands for the project file: a stable hash of
// its name (the same in every program and every run), so two projects that
// share a folder mark different bytes.
off_t byteOf(const QString &fileName)
{
    quint32 hash = 2166136261u;
    for (const char c : fileName.toUtf8()) {
        hash ^= quint8(c);
        hash *= 16777619u;
    }
    return off_t(hash & 0x3fffffffu);
}

struct flock lockAt(off_t at, short type)
{
    struct flock l;
    std::memset(&l, 0, sizeof l);
    l.l_type = type;
    l.l_whence = SEEK_SET;
    l.l_start = at;
    l.l_len = 1;
    return l;
}

} // namespace

ProjectPresence::~ProjectPresence()
{
    release();
}

void ProjectPresence::release()
{
    if (fd >= 0)
        ::close(fd);
    fd = -1;
}

bool ProjectPresence::take(const QString &path)
{
    release();
    const QFileInfo info(path);
    const QByteArray folder = QFile::encodeName(info.absolutePath());
    // Locks of an open file description, not of the process: two windows of
    // one process see each other as two programs do, and closing another
    // descriptor of the folder does not drop the mark.
    fd = ::open(folder.constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) {
        qWarning() << Q_FUNC_INFO << "cannot open" << info.absolutePath() << std::strerror(errno);
        return false;
    }
    at = byteOf(info.fileName());
    // Marked before the others are asked for: of two programs opening the
    // project at once, each then finds the other's mark. A probe of this
    // descriptor passes over its own mark.
    struct flock mark = lockAt(at, F_RDLCK);
    const bool marked = ::fcntl(fd, F_OFD_SETLK, &mark) == 0;
    if (!marked)
        qWarning() << Q_FUNC_INFO << "cannot mark" << path << "as open" << std::strerror(errno);
    const bool elsewhere = othersHold();
    if (!marked)
        release();
    return elsewhere;
}

bool ProjectPresence::othersHold() const
{
    if (fd < 0)
        return false;
    struct flock probe = lockAt(at, F_WRLCK);
    if (::fcntl(fd, F_OFD_GETLK, &probe) != 0) {
        qWarning() << Q_FUNC_INFO << "cannot ask for the locks of the project's folder"
                   << std::strerror(errno);
        return false;
    }
    return probe.l_type != F_UNLCK;
}
