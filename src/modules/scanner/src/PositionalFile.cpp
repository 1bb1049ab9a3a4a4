#include "PositionalFile.h"

#include "TextLineReader.h"

#include <QFile>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

PositionalFile::PositionalFile(const QString &path)
    : m_fd(::open(QFile::encodeName(path).constData(), O_RDONLY | O_CLOEXEC))
{}

PositionalFile::~PositionalFile()
{
    if (m_fd >= 0)
        ::close(m_fd);
}

QString PositionalFile::identity() const
{
    return textpoints::fileIdentity(m_fd);
}

qint64 PositionalFile::size() const
{
    struct stat st
    {
    };
    return m_fd >= 0 && ::fstat(m_fd, &st) == 0 ? qint64(st.st_size) : -1;
}

qint64 PositionalFile::readAt(qint64 offset, qint64 len, char *out) const
{
    qint64 done = 0;
    while (done < len) {
        const ssize_t got = ::pread(m_fd, out + done, size_t(len - done), off_t(offset + done));
        if (got < 0 && errno == EINTR)
            continue;
        if (got <= 0)
            break;
        done += got;
    }
    return done;
}

bool PositionalFile::read(qint64 offset, qint64 len, Buffer &out) const
{
    out.resize(size_t(len));
    return readAt(offset, len, out.data()) == len;
}
