#pragma once

#include "TextNumber.h"

#include <QByteArray>
#include <QFile>
#include <QString>
#include <QVector>

#include <cstring>
#include <memory>
#include <vector>

#ifdef __SSE2__
#include <emmintrin.h>
#endif

// Line-by-line reading of large text point files for the reader plug-ins:
// keeps only a window of the file in memory, knows the number and offset of
// every line it hands out, and can jump back to a remembered line.
class TextLineReader
{
public:
    bool open(const QString &path);
    // Opens path unless this reader has it open already (then it stays where
    // it is): the readers of a parallel pass keep their file between parts.
    bool openOnce(const QString &path);
    void close();
    bool isOpen() const { return m_file.isOpen(); }
    QString fileName() const { return m_file.fileName(); }

    // Goes to the line that starts at offset, counting it as line number line.
    bool seek(qint64 offset, qint64 line);
    // The next line without its line end (LF, CR LF, or CR alone in a file
    // whose first line ends so) and without the UTF-8 byte order mark a file
    // may start with; false at the end of the file. A line longer than any
    // record comes as its first 64 KiB, one line all the same. The pointers
    // stay valid until the next call; the byte at end may be read, and is
    // the line end or, after the file's last line and a line cut short, a
    // zero byte.
    bool next(const char *&begin, const char *&end)
    {
        // A whole line in the window, past the file's first line: found in
        // the caller's loop, the rest (filling the window, the first line's
        // byte order mark, a last line without its end) out of it.
        const char *start = m_buffer.data() + m_begin;
        const char *nl = lineEnd(start, m_buffer.data() + m_end);
        if (!nl || m_offset == 0)
            return nextRead(begin, end);
        const size_t consumed = size_t(nl - start) + 1;
        begin = start;
        end = nl > start && nl[-1] == '\r' ? nl - 1 : nl;
        m_lineOffset = m_offset;
        m_offset += qint64(consumed);
        m_begin += consumed;
        ++m_line;
        return true;
    }
    // True when the file's lines end in a CR alone, as old Mac programs write.
    bool crLineEnds() const { return m_crOnly; }
    // True when the file is UTF-16 text: it starts with that byte order mark,
    // or without one its first bytes hold a zero byte beside every
    // character. No line of it reads as 8-bit text.
    bool utf16() const { return m_utf16; }
    // Number (from 1) and offset of the line last handed out.
    qint64 lineNumber() const { return m_line; }
    qint64 lineOffset() const { return m_lineOffset; }
    // Offset of the line the next call hands out.
    qint64 nextOffset() const { return m_offset; }
    // Bytes read from the file at a time (1 MiB unless set); a reader that
    // jumps between short runs of lines reads less with a smaller window.
    void setWindow(size_t bytes);
    // Reads stop short at offset (-1: nowhere) when the window would pass it,
    // for a pass that reads the lines up to there: the window's bytes past
    // its last line would be copied for nothing. Lines past it are read all
    // the same, a window at a time.
    void setReadEnd(qint64 offset) { m_readEnd = offset; }

private:
    // Bytes past the window's end that may be read, for lineEnd.
    static constexpr size_t kPadding = 16;
    // The first line end in [p, limit), or null; reads up to kPadding - 1
    // bytes past limit.
    const char *lineEnd(const char *p, const char *limit) const
    {
#ifdef __SSE2__
        const __m128i eol = _mm_set1_epi8(m_crOnly ? '\r' : '\n');
        for (; p < limit; p += 16) {
            const unsigned hits = unsigned(_mm_movemask_epi8(
                _mm_cmpeq_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i *>(p)), eol)));
            if (hits) {
                const char *q = p + __builtin_ctz(hits);
                return q < limit ? q : nullptr;
            }
        }
        return nullptr;
#else
        return p < limit ? static_cast<const char *>(
                               std::memchr(p, m_crOnly ? '\r' : '\n', size_t(limit - p)))
                         : nullptr;
#endif
    }
    bool nextRead(const char *&begin, const char *&end);
    bool fill();
    // Hands out the start of a line longer than the longest record and
    // passes over the rest of it.
    bool overlongLine(const char *&begin, const char *&end);
    // Looks at the file's first line end to tell the line-end convention,
    // and at its first bytes for a UTF-16 byte order mark.
    void detectLineEnds();

    QFile m_file;
    std::vector<char> m_buffer;
    // The start of the last overlong line handed out.
    std::vector<char> m_long;
    size_t m_begin = 0;      // first unread byte in the buffer
    size_t m_end = 0;        // end of valid bytes in the buffer
    qint64 m_offset = 0;     // file offset of m_buffer[m_begin]
    qint64 m_lineOffset = 0; // file offset of the line last handed out
    qint64 m_line = 0;
    size_t m_window = size_t(1) << 20;
    qint64 m_readEnd = -1;
    bool m_eof = false;
    bool m_crOnly = false;
    bool m_utf16 = false;
};

// Where every kStride-th record of a text file starts, its offset and line
// number, so that reading can start at any record without reading the ones
// before it, and parts of a file can be read on several threads at once.
class LineMarks
{
public:
    static constexpr qint64 kStride = 4096;

    // Notes record index (counted from 0) when a mark falls on it; reader
    // has just handed out its line.
    void note(qint64 index, const TextLineReader &reader)
    {
        if (index % kStride == 0)
            append(reader.lineOffset(), reader.lineNumber());
    }
    void append(qint64 offset, qint64 line);
    int size() const { return m_offsets.size(); }
    bool isEmpty() const { return m_offsets.isEmpty(); }
    qint64 offset(int mark) const { return m_offsets.at(mark); }
    qint64 line(int mark) const { return m_lines.at(mark); }
    // The mark at or before record index, and the first record of a mark.
    static int markOf(qint64 index) { return int(index / kStride); }
    static qint64 firstOf(qint64 mark) { return mark * kStride; }
    // Places reader so that its next line is the record of mark.
    bool seek(TextLineReader &reader, int mark) const;
    // Bytes from mark to the next one (a megabyte after the last): a reader
    // window that reads a part and little of the parts after it.
    size_t partBytes(int mark) const;

private:
    QVector<qint64> m_offsets;
    QVector<qint64> m_lines;
};

// One line reader per thread of a pass that reads parts of a file on every
// core; kept between passes, so that each keeps its file open.
class TextLineReaders
{
public:
    // Makes sure there are at least count readers.
    void reserve(int count);
    TextLineReader &at(int worker) { return *m_readers[size_t(worker)]; }
    void clear() { m_readers.clear(); }

private:
    std::vector<std::unique_ptr<TextLineReader>> m_readers;
};

namespace textpoints {
// Parses the numbers of one line into out (at most max of them). Fields are
// separated by sep, or by runs of blanks and tabs when sep is a blank; a sep
// that ends the line ends the last field. Returns the number of fields, or -1
// when a field is not a number or there are more than max fields.
int parseNumbers(const char *begin, const char *end, char sep, double *out, int max);
// parseNumbers(begin, end, ' ', out, max) inlined into a reader's loop for
// the lines point files are made of: numbers separated by one blank each,
// on a line whose byte at end is a line end or a zero byte (every line a
// TextLineReader hands out). Any other line (runs of blanks or tabs, signs,
// words, too many fields) is handed to parseNumbers whole, so every line
// gets the same result from both.
inline int parseReadLine(const char *begin, const char *end, double *out, int max)
{
    const char *p = begin;
    for (int n = 0; n < max;) {
        double v = 0.0;
        const std::from_chars_result r = parseNumberBeforeStop(p, end, v);
        if (r.ec != std::errc() || r.ptr == p)
            break;
        out[n++] = v;
        if (r.ptr == end)
            return n;
        if (*r.ptr != ' ' || r.ptr + 1 == end)
            break;
        p = r.ptr + 1;
    }
    return parseNumbers(begin, end, ' ', out, max);
}
// Parses only the first count numbers of a line, for passes that need no
// more of it; how many were read (fewer on a malformed or short line).
int parseLeading(const char *begin, const char *end, char sep, double *out, int count);
// True for a line of blanks only.
bool isBlank(const char *begin, const char *end);
// How often byte occurs in [begin, end): std::count, sixteen bytes at a time.
long long countByte(const char *begin, const char *end, char byte);
// What tells a file's present contents from an earlier state (its inode,
// size and modification time), for readers that keep what they counted in
// it; empty when the file cannot be asked.
QString fileIdentity(int fd);
QString fileIdentity(const QString &path);

// Where a part of a file read on one thread went wrong: the line (-1 for
// nothing wrong) and why; damaged, lines the part skipped.
struct PartFault
{
    qint64 line = -1;
    QString why;
    std::vector<qint64> damaged;
};
// The fault that comes first in the file, whichever thread met it; null
// when every part was read.
const PartFault *firstFault(const std::vector<PartFault> &faults);

// What a line holding a line end of the other convention than its file's
// (crFile: the file's lines end in a CR alone) holds, and how it is read:
// the reader ends lines only as the file's first line ends.
QString otherLineEnd(bool crFile);

} // namespace textpoints
