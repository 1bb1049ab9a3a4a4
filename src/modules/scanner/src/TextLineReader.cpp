#include "TextLineReader.h"

#include "TextNumber.h"

#include <sys/stat.h>

#ifdef __SSE2__
#include <emmintrin.h>
#endif

#include <algorithm>
#include <charconv>
#include <cstring>
#include <limits>

namespace {
// A longer line is not a point record; stop instead of growing without end.
const size_t kMaxLine = 1 << 16;
} // namespace

bool TextLineReader::open(const QString &path)
{
    close();
    m_file.setFileName(path);
    if (!m_file.open(QIODevice::ReadOnly))
        return false;
    detectLineEnds();
    return seek(0, 1);
}

void TextLineReader::detectLineEnds()
{
    m_crOnly = false;
    char head[4096];
    const qint64 got = m_file.read(head, qint64(sizeof(head)));
    m_utf16 = got >= 2 && ((uchar(head[0]) == 0xFF && uchar(head[1]) == 0xFE) ||
                           (uchar(head[0]) == 0xFE && uchar(head[1]) == 0xFF));
    // Without a mark: text of 8 bits holds no zero byte, digits and blanks
    // of 16 bits one in every pair, on the same side of every pair.
    if (!m_utf16 && got >= 4) {
        qint64 zeros[2] = {0, 0};
        const qint64 pairs = got / 2;
        for (qint64 i = 0; i < 2 * pairs; ++i)
            zeros[i % 2] += head[i] == '\0';
        m_utf16 = (zeros[0] == 0 && zeros[1] * 4 >= pairs * 3) ||
                  (zeros[1] == 0 && zeros[0] * 4 >= pairs * 3);
    }
    for (qint64 i = 0; i < got; ++i) {
        if (head[i] == '\n')
            return;
        if (head[i] == '\r') {
            // A CR as the last byte read says nothing of what follows it.
            m_crOnly = i + 1 < got ? head[i + 1] != '\n' : got < qint64(sizeof(head));
            return;
        }
    }
}

bool TextLineReader::openOnce(const QString &path)
{
    return (isOpen() && fileName() == path) || open(path);
}

void TextLineReader::close()
{
    if (m_file.isOpen())
        m_file.close();
    m_buffer.clear();
    m_begin = m_end = 0;
    m_offset = m_lineOffset = 0;
    m_line = 0;
    m_eof = false;
    m_crOnly = false;
    m_utf16 = false;
}

bool TextLineReader::seek(qint64 offset, qint64 line)
{
    if (!m_file.isOpen() || !m_file.seek(offset))
        return false;
    m_begin = m_end = 0;
    m_offset = offset;
    m_line = line - 1;
    m_eof = false;
    return true;
}

bool TextLineReader::fill()
{
    if (m_eof)
        return false;
    // Keep the unread tail, then top the window up from the file.
    if (m_begin > 0) {
        std::memmove(m_buffer.data(), m_buffer.data() + m_begin, m_end - m_begin);
        m_end -= m_begin;
        m_begin = 0;
    }
    // No more than the file still holds: a small file (and every reader of
    // the threads that share one) would otherwise clear a whole window.
    size_t want = m_window;
    const qint64 left = m_file.size() - m_file.pos();
    if (left >= 0 && quint64(left) < want)
        want = size_t(left) + 1; // one more byte sees the end at once
    const qint64 toReadEnd = m_readEnd - m_file.pos();
    if (toReadEnd > 0 && quint64(toReadEnd) < want)
        want = size_t(toReadEnd);
    // One byte more, the zero after the last line read, and the bytes
    // lineEnd may read past it.
    if (m_buffer.size() < m_end + want + kPadding)
        m_buffer.resize(m_end + want + kPadding);
    const qint64 got = m_file.read(m_buffer.data() + m_end, qint64(want));
    if (got > 0)
        m_end += size_t(got);
    m_buffer[m_end] = '\0';
    if (got <= 0) {
        m_eof = true;
        return false;
    }
    return true;
}

void TextLineReader::setWindow(size_t bytes)
{
    // Below the longest line a window could not hold one line.
    m_window = std::max(bytes, kMaxLine + 1);
}

bool TextLineReader::nextRead(const char *&begin, const char *&end)
{
    for (;;) {
        const char *start = m_buffer.data() + m_begin;
        const size_t available = m_end - m_begin;
        const void *nl =
            available ? std::memchr(start, m_crOnly ? '\r' : '\n', available) : nullptr;
        if (!nl && available > kMaxLine)
            return overlongLine(begin, end);
        if (nl || (m_eof && available > 0)) {
            const size_t length = nl ? size_t(static_cast<const char *>(nl) - start) : available;
            const size_t consumed = nl ? length + 1 : length;
            begin = start;
            end = start + length;
            if (end > begin && end[-1] == '\r')
                --end;
            // A byte order mark is no part of the first line's text.
            if (m_offset == 0 && end - begin >= 3 && std::memcmp(begin, "\xEF\xBB\xBF", 3) == 0)
                begin += 3;
            m_lineOffset = m_offset;
            m_offset += qint64(consumed);
            m_begin += consumed;
            ++m_line;
            return true;
        }
        if (!fill()) {
            if (m_end > m_begin)
                continue; // a last line without a line end
            return false;
        }
    }
}

bool TextLineReader::overlongLine(const char *&begin, const char *&end)
{
    // Its start is handed out as the line, which no reader takes for a
    // record; the rest is passed over to the line end, so that the lines
    // after it keep their numbers and offsets.
    m_long.assign(m_buffer.data() + m_begin, m_buffer.data() + m_begin + kMaxLine);
    m_long.push_back('\0');
    m_lineOffset = m_offset;
    const char lineEnd = m_crOnly ? '\r' : '\n';
    for (;;) {
        const char *start = m_buffer.data() + m_begin;
        const size_t available = m_end - m_begin;
        const void *nl = available ? std::memchr(start, lineEnd, available) : nullptr;
        const size_t consumed = nl ? size_t(static_cast<const char *>(nl) - start) + 1 : available;
        m_offset += qint64(consumed);
        m_begin += consumed;
        if (nl || !fill())
            break;
    }
    ++m_line;
    begin = m_long.data();
    end = begin + kMaxLine;
    return true;
}

void LineMarks::append(qint64 offset, qint64 line)
{
    m_offsets.append(offset);
    m_lines.append(line);
}

bool LineMarks::seek(TextLineReader &reader, int mark) const
{
    return mark >= 0 && mark < size() && reader.seek(offset(mark), line(mark));
}

size_t LineMarks::partBytes(int mark) const
{
    if (mark + 1 < size())
        return size_t(offset(mark + 1) - offset(mark)) + 1;
    return size_t(1) << 20;
}

void TextLineReaders::reserve(int count)
{
    while (int(m_readers.size()) < count)
        m_readers.push_back(std::make_unique<TextLineReader>());
}

namespace textpoints {

bool isBlank(const char *begin, const char *end)
{
    for (const char *p = begin; p < end; ++p)
        if (*p != ' ' && *p != '\t')
            return false;
    return true;
}

long long countByte(const char *begin, const char *end, char byte)
{
    long long count = 0;
    const char *p = begin;
#ifdef __SSE2__
    // Each match takes one off a byte's counter; the counters are summed
    // before any of them can wrap, after at most 255 rounds.
    const __m128i wanted = _mm_set1_epi8(byte);
    while (end - p >= 16) {
        const long long rounds = std::min<long long>((end - p) / 16, 255);
        __m128i counters = _mm_setzero_si128();
        for (long long r = 0; r < rounds; ++r, p += 16) {
            const __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i *>(p));
            counters = _mm_sub_epi8(counters, _mm_cmpeq_epi8(bytes, wanted));
        }
        const __m128i sums = _mm_sad_epu8(counters, _mm_setzero_si128());
        count += _mm_cvtsi128_si64(sums) + _mm_cvtsi128_si64(_mm_unpackhi_epi64(sums, sums));
    }
#endif
    return count + std::count(p, end, byte);
}

namespace {

// Programs built with the Microsoft runtime print a NaN as "1.#QNAN",
// "-1.#IND" or "1.#SNAN" and an infinity as "1.#INF", with as many trailing
// digits as the precision asks ("1.#QNAN0"). p is just past "1." of such a
// field (at the '#'); on success value is the NaN or infinity and p past the
// field.
bool parseMicrosoftSpecial(const char *&p, const char *end, bool negative, double &value)
{
    struct Word
    {
        const char *text;
        bool infinite;
    };
    static const Word kWords[] = {
        {"#QNAN", false}, {"#SNAN", false}, {"#IND", false}, {"#INF", true}};
    for (const Word &w : kWords) {
        const size_t n = std::strlen(w.text);
        if (size_t(end - p) < n || std::strncmp(p, w.text, n) != 0)
            continue;
        const char *q = p + n;
        while (q < end && *q >= '0' && *q <= '9')
            ++q;
        if (w.infinite)
            value = negative ? -std::numeric_limits<double>::infinity()
                             : std::numeric_limits<double>::infinity();
        else
            value = std::numeric_limits<double>::quiet_NaN();
        p = q;
        return true;
    }
    return false;
}

// Reads numbers from begin; stops after max of them. With whole set, a line
// with more numbers than max is malformed (-1), otherwise the max read count.
int parseUpTo(const char *begin, const char *end, char sep, double *out, int max, bool whole)
{
    const bool blanks = sep == ' ' || sep == '\t' || sep == '\0';
    int count = 0;
    const char *p = begin;
    auto skipBlanks = [&p, end] {
        while (p < end && (*p == ' ' || *p == '\t'))
            ++p;
    };
    skipBlanks();
    if (p == end)
        return 0;
    for (;;) {
        if (count == max)
            return whole ? -1 : count;
        if (p < end && *p == '+')
            ++p;
        double value = 0.0;
        const std::from_chars_result r = parseNumber(p, end, value);
        if (r.ec != std::errc() || r.ptr == p)
            return whole ? -1 : count;
        const char *after = r.ptr;
        if (after < end && *after == '#') {
            const bool negative = *p == '-';
            const bool one =
                after - p == (negative ? 3 : 2) && after[-2] == '1' && after[-1] == '.';
            if (!one || !parseMicrosoftSpecial(after, end, negative, value))
                return whole ? -1 : count;
        }
        out[count++] = value;
        p = after;
        skipBlanks();
        if (p == end)
            return count;
        if (!blanks) {
            if (*p != sep)
                return whole ? -1 : count;
            ++p;
            skipBlanks();
            // Some writers end every field with the separator, the last too.
            if (p == end)
                return count;
        }
    }
}

} // namespace

namespace {

QString identityOf(const struct stat &st)
{
    return QStringLiteral("%1 %2 %3.%4")
        .arg(st.st_ino)
        .arg(st.st_size)
        .arg(st.st_mtim.tv_sec)
        .arg(st.st_mtim.tv_nsec);
}

} // namespace

QString fileIdentity(int fd)
{
    struct stat st
    {
    };
    return ::fstat(fd, &st) == 0 ? identityOf(st) : QString();
}

QString fileIdentity(const QString &path)
{
    struct stat st
    {
    };
    return ::stat(QFile::encodeName(path).constData(), &st) == 0 ? identityOf(st) : QString();
}

int parseNumbers(const char *begin, const char *end, char sep, double *out, int max)
{
    return parseUpTo(begin, end, sep, out, max, true);
}

int parseLeading(const char *begin, const char *end, char sep, double *out, int count)
{
    return parseUpTo(begin, end, sep, out, count, false);
}

const PartFault *firstFault(const std::vector<PartFault> &faults)
{
    const PartFault *first = nullptr;
    for (const PartFault &f : faults)
        if (f.line >= 0 && (!first || f.line < first->line))
            first = &f;
    return first;
}

QString otherLineEnd(bool crFile)
{
    return crFile ? QStringLiteral("an LF where the file's lines end in a CR alone; it is read as "
                                   "one line with the line after it")
                  : QStringLiteral("a CR line end where the file's lines end in LF; it is read as "
                                   "one line with the line after it");
}

} // namespace textpoints
