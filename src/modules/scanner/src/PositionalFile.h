#pragma once

#include "foundation/largeMemory.h"

#include <QString>

#include <vector>

// A file read at given offsets from several threads at once, for the passes
// that count or index a large text file in pieces on every core.
class PositionalFile
{
public:
    // Pieces are megabytes, read into memory that is fresh on every open:
    // mapped with huge pages it costs a fault per 2 MiB instead of per 4 KiB.
    using Buffer = std::vector<char, ktdefs::LargeAllocator<char>>;

    explicit PositionalFile(const QString &path);
    ~PositionalFile();
    PositionalFile(const PositionalFile &) = delete;
    PositionalFile &operator=(const PositionalFile &) = delete;

    bool isOpen() const { return m_fd >= 0; }
    // What tells this file's present contents from an earlier state.
    QString identity() const;
    // Bytes in the file, -1 when it cannot be asked.
    qint64 size() const;
    // Reads up to len bytes at offset into out; the bytes read, fewer only
    // at the end of the file or on a read error.
    qint64 readAt(qint64 offset, qint64 len, char *out) const;
    // Bytes [offset, offset + len) into out; false when they are not all there.
    bool read(qint64 offset, qint64 len, Buffer &out) const;

private:
    int m_fd;
};
