/*
 * Reads a file at explicit offsets through one descriptor, without a shared read position, so
 * const calls do not disturb each other.
 */
#include "PositionalFile.h"

#include "TextLineReader.h"
#include "foundation/ktdefsHelper.h"

#include <QFile>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>

// A failed open leaves m_fd negative, which isOpen() reports.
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
    // An error counts as 0 bytes read, so callers compare the count with len.
    return std::max<qint64>(0, ktdefs::readFullyAt(m_fd, out, len, offset));
}

bool PositionalFile::read(qint64 offset, qint64 len, Buffer &out) const
{
    out.resize(size_t(len));
    return readAt(offset, len, out.data()) == len;
}
