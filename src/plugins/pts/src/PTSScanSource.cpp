#include "PTSScanSource.h"

#include "PositionalFile.h"
#include "VYXchunk.h"
#include "foundation/parallelFor.h"

#include <QDebug>
#include <QFileInfo>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <limits>
#include <string>

namespace {

const qint64 kStride = LineMarks::kStride;

// Numbers per point line the reader knows a layout for; ten are x y z,
// intensity, colour and a normal, as scanners' PTS exports write them, nine
// the same without the intensity.
const int kMaxFields = 10;

bool usableFieldCount(int n)
{
    return n == 3 || n == 4 || n == 6 || n == 7 || n == 9 || n == 10;
}

// What the reader puts up with in a text cloud, each bound with its reason.
struct ReadingOptions
{
    // Points looked at to tell a cloud's separator and column layout: enough
    // that a few odd first lines (a whole-number point before decimal
    // commas, a header the reader took for a point) are outvoted.
    int samplePoints = 1024;
    // Skipped lines named one by one in the log; the rest are counted.
    int loggedLines = 10;
    // The share of a cloud's point lines that may be damaged and skipped: a
    // stray line or a cut last line of an export is lost with a word. More is
    // a file read another way than it was written (another separator or
    // layout, a mangled export): converted, the scan would be mostly holes
    // without anyone asking for it, so the cloud is refused.
    double maxSkippedShare = 0.01;
};
const ReadingOptions kOptions;

// Comment lines as other point-cloud tools write them: "# ..." or "// ...".
bool isComment(const char *b, const char *e)
{
    while (b < e && (*b == ' ' || *b == '\t'))
        ++b;
    return (b < e && *b == '#') || (e - b >= 2 && b[0] == '/' && b[1] == '/');
}

// The column names of a header line ("//X Y Z R G B Classification",
// "x,y,z,intensity", "\"X\",\"Y\",\"Z\"", "X Y Z # metres"), lower case,
// without comment marks, quotes or a trailing comment; empty unless they
// start with x y z, as only a line naming the columns does.
QStringList headerNames(const char *b, const char *e)
{
    while (b < e && (*b == ' ' || *b == '\t' || *b == '#' || *b == '/'))
        ++b;
    QStringList names;
    QString name;
    for (const char *p = b; p <= e; ++p) {
        // A comment after the names ends them.
        const bool comment = p < e && (*p == '#' || (*p == '/' && p + 1 < e && p[1] == '/'));
        if (p == e || comment || *p == ' ' || *p == '\t' || *p == ',' || *p == ';') {
            if (!name.isEmpty())
                names << name;
            name.clear();
            if (comment)
                break;
        } else if (*p != '"' && *p != '\'') {
            name += QChar::fromLatin1(*p).toLower();
        }
    }
    if (names.size() < 3 || names[0] != QLatin1String("x") || names[1] != QLatin1String("y") ||
        names[2] != QLatin1String("z"))
        return QStringList();
    return names;
}

bool isHeader(const char *b, const char *e)
{
    return !headerNames(b, e).isEmpty();
}

// Lines that hold no point and are no damage either.
bool isSkipped(const char *b, const char *e)
{
    return textpoints::isBlank(b, e) || isComment(b, e);
}

// A header line ("X,Y,Z", "x y z r g b") starts with something else than a
// number; a point line of a spreadsheet export may start with a quoted one.
bool startsWithNumber(const char *b, const char *e, char sep)
{
    while (b < e && (*b == ' ' || *b == '\t'))
        ++b;
    if (b < e && *b == '"')
        ++b;
    double v;
    return textpoints::parseLeading(b, e, sep, &v, 1) == 1;
}

QString lineText(const char *b, const char *e)
{
    return QString::fromLatin1(b, int(std::min<qint64>(e - b, 80)));
}

// A PTS cloud starts with a line holding its point count alone.
bool isCountLine(const char *b, const char *e, qint64 &count)
{
    double v[2];
    if (textpoints::parseNumbers(b, e, ' ', v, 2) != 1 || v[0] < 0 || v[0] != std::floor(v[0]))
        return false;
    // A count no 64-bit number holds announces more points than any file
    // has; converting it would be undefined.
    count = v[0] < 9.2e18 ? qint64(v[0]) : std::numeric_limits<qint64>::max();
    return true;
}

} // namespace

namespace {

// Lines longer than this are no point records; the line reader cuts them.
const qint64 kLongLine = qint64(1) << 16;

bool blankLine(const char *b, const char *e)
{
    if (e > b && e[-1] == '\r')
        --e;
    return isSkipped(b, e);
}

// Names the header and comment lines a pass skips, the first few each on
// its own line of the log, the others in a count at the end. They go out as
// warnings, as the choice of the columns does: a user who converts a file
// sees what of it was not read as points, and how the rest was read.
class SkipLog
{
public:
    explicit SkipLog(const QString &path) : m_path(path) {}
    ~SkipLog()
    {
        if (m_unnamed > 0)
            qWarning() << "PTSScanSource:" << m_path << ":" << m_unnamed
                       << (m_named > 0 ? "more" : "") << "comment lines skipped";
    }
    SkipLog(const SkipLog &) = delete;
    SkipLog &operator=(const SkipLog &) = delete;
    void note(const char *what, qint64 line, const char *b, const char *e)
    {
        if (m_named < kOptions.loggedLines) {
            ++m_named;
            qWarning() << "PTSScanSource:" << m_path << ":" << what << "line" << line
                       << "skipped:" << lineText(b, e);
        } else {
            ++m_unnamed;
        }
    }
    // Lines skipped where their numbers are not known.
    void count(qint64 lines) { m_unnamed += lines; }

private:
    QString m_path;
    int m_named = 0;
    qint64 m_unnamed = 0;
};

} // namespace

bool PTSScanSource::countOnAllCores(Cloud &c, char sep, qint64 dataStart, qint64 announced,
                                    const QByteArray &header, qint64 &comments) const
{
    // Large files holding one cloud, the common case, are counted in pieces
    // on all cores; anything else (several clouds, a truncated one, overlong
    // lines, small files) is left to the line-by-line pass.
    constexpr qint64 kPiece = qint64(4) << 20;
    const PositionalFile file(c.file);
    const qint64 size = file.size();
    if (!file.isOpen() || size < 4 * kPiece)
        return false;
    const int pieces = int((size + kPiece - 1) / kPiece);
    const int threads = std::max(1, std::min(pieces, ktdefs::workerThreads()));
    std::vector<PositionalFile::Buffer> buffers(static_cast<size_t>(threads));
    struct Piece
    {
        qint64 lines = 0, points = 0;
        qint64 firstPoint = -1; // offset of its first non-blank line
        qint64 comments = 0;
        bool bad = false; // unreadable, or a line too long
        std::vector<qint64> marks, markLines;
    };
    std::vector<Piece> counts(static_cast<size_t>(pieces));
    // Walks the lines that start in piece k; visit(begin, end, offset, blank)
    // returns false to stop. The byte before the piece tells whether the
    // piece starts with a line; the last line may run on past the piece.
    auto walk = [&](int k, int worker, const auto &visit) {
        PositionalFile::Buffer &buf = buffers[size_t(worker)];
        const qint64 from = std::max<qint64>(0, qint64(k) * kPiece - 1);
        const qint64 to = std::min(size, qint64(k + 1) * kPiece + kLongLine + 1);
        if (!file.read(from, to - from, buf))
            return false;
        const char *base = buf.data() - from; // base[offset] is the byte at offset
        qint64 at = qint64(k) * kPiece;
        if (at > 0 && base[at - 1] != '\n') {
            const void *nl = std::memchr(base + at, '\n', size_t(to - at));
            if (!nl)
                return qint64(k + 1) * kPiece >= size; // the file's last line began before
            at = static_cast<const char *>(nl) - base + 1;
        }
        const qint64 end = std::min(size, qint64(k + 1) * kPiece);
        while (at < end) {
            const void *nl = std::memchr(base + at, '\n', size_t(to - at));
            const qint64 stop = nl ? static_cast<const char *>(nl) - base : to;
            if (!nl && to < size)
                return false; // longer than any point record
            if (stop - at > kLongLine)
                return false;
            // The header lines before the first point count as blank.
            const bool blank = at < dataStart || blankLine(base + at, base + stop);
            if (!visit(base + at, base + stop, at, blank))
                return true;
            at = stop + 1;
        }
        return true;
    };
    ktdefs::parallelFor(pieces, threads, [&](int k, int worker) {
        Piece &piece = counts[size_t(k)];
        piece.bad = !walk(k, worker, [&](const char *b, const char *e, qint64 offset, bool blank) {
            ++piece.lines;
            if (blank && offset >= dataStart && isComment(b, e))
                ++piece.comments;
            if (!blank) {
                if (piece.firstPoint < 0)
                    piece.firstPoint = offset;
                ++piece.points;
            }
            return true;
        });
    });
    qint64 nonBlank = 0;
    qint64 firstLine = -1;
    comments = 0;
    for (const Piece &piece : counts) {
        if (piece.bad)
            return false;
        comments += piece.comments;
        if (firstLine < 0 && piece.firstPoint >= 0)
            firstLine = piece.firstPoint;
        nonBlank += piece.points;
    }
    if (firstLine < 0)
        return false;
    // A PTS cloud that starts with its count holds exactly that many.
    const qint64 points = nonBlank;
    if ((announced >= 0 && announced != points) || points <= 0)
        return false;

    // Marks: every kStride-th point's offset and line number, found again
    // piece by piece from the counts before each piece.
    std::vector<qint64> lineBefore(static_cast<size_t>(pieces), 0),
        pointBefore(static_cast<size_t>(pieces), 0);
    for (int k = 1; k < pieces; ++k) {
        lineBefore[size_t(k)] = lineBefore[size_t(k - 1)] + counts[size_t(k - 1)].lines;
        pointBefore[size_t(k)] = pointBefore[size_t(k - 1)] + counts[size_t(k - 1)].points;
    }
    bool ok = true;
    ktdefs::parallelFor(pieces, threads, [&](int k, int worker) {
        Piece &piece = counts[size_t(k)];
        if (piece.points == 0)
            return;
        qint64 line = lineBefore[size_t(k)];
        // Point index of the next non-blank line.
        qint64 index = pointBefore[size_t(k)];
        if (!walk(k, worker, [&](const char *, const char *, qint64 offset, bool blank) {
                ++line;
                if (blank)
                    return true;
                if (index % kStride == 0) {
                    piece.marks.push_back(offset);
                    piece.markLines.push_back(line);
                }
                ++index;
                return true;
            }))
            ok = false;
    });
    if (!ok)
        return false;
    c.points = points;
    for (const Piece &piece : counts)
        for (size_t i = 0; i < piece.marks.size(); ++i)
            c.marks.append(piece.marks[i], piece.markLines[i]);
    // The first points decide the layout of every point.
    TextLineReader reader;
    if (!reader.open(c.file) || !c.marks.seek(reader, 0))
        return false;
    std::vector<Sample> sample;
    const char *b = nullptr, *e = nullptr;
    while (int(sample.size()) < kOptions.samplePoints && reader.next(b, e))
        if (!isSkipped(b, e))
            sample.push_back({QByteArray(b, int(e - b)), reader.lineNumber()});
    chooseLayout(c, sep, header, sample);
    if (!c.error.isEmpty())
        qWarning() << "PTSScanSource::indexFile" << c.file << ":" << c.error;
    return true;
}

namespace {

// How the fields of a cloud's lines are written: the separator, a decimal
// comma (read as a point), quotes around the numbers (dropped).
struct Reading
{
    char sep = ' ';
    bool decimalComma = false;
    bool quoted = false;
};

Reading readingOf(const PTSCloud &c)
{
    return {c.sep, c.decimalComma, c.quoted};
}

// The line as the reading takes it: in scratch when the text must change.
void prepare(const Reading &r, const char *&b, const char *&e, std::string &scratch)
{
    if (!r.decimalComma && !r.quoted)
        return;
    scratch.assign(b, e);
    if (r.decimalComma)
        std::replace(scratch.begin(), scratch.end(), ',', '.');
    if (r.quoted)
        scratch.erase(std::remove(scratch.begin(), scratch.end(), '"'), scratch.end());
    b = scratch.data();
    e = b + scratch.size();
}

// The count of a line's fields under reading r, -1 when they are not all
// numbers or too many.
int parseUnder(const Reading &r, const QByteArray &text, double *v)
{
    const char *b = text.constData(), *e = b + text.size();
    std::string scratch;
    prepare(r, b, e, scratch);
    return textpoints::parseNumbers(b, e, r.sep, v, kMaxFields);
}

QString separatorText(char sep)
{
    switch (sep) {
    case ' ':
        return QStringLiteral("blanks or tabs");
    case ',':
        return QStringLiteral("commas");
    case ';':
        return QStringLiteral("semicolons");
    default:
        return QStringLiteral("'%1'").arg(QLatin1Char(sep));
    }
}

// What a point line holds, named in the message on a line that holds
// something else.
const char kPointLayouts[] =
    "3 numbers (x y z), 4 (x y z intensity), 6 (x y z r g b, or x y z and a normal), 7 (x y z "
    "intensity r g b, or x y z r g b and a scalar field), 9 (x y z r g b and a normal) or 10 "
    "(x y z intensity r g b and a normal)";

// A number written with a decimal comma ("1,5") where the fields are not
// separated by commas: with points for the commas the line reads.
bool readsWithDecimalPoints(const QByteArray &text, char sep)
{
    if (sep == ',' || !text.contains(','))
        return false;
    double v[kMaxFields];
    return usableFieldCount(parseUnder({sep, true, false}, text, v));
}

bool isIntensityName(const QString &n)
{
    static const QStringList kNames{"i",           "int",          "intensity", "intensities",
                                    "reflectance", "reflectivity", "amplitude", "scalar_intensity"};
    return kNames.contains(n);
}

// Whether a header names a colour channel (0 red, 1 green, 2 blue): by its
// letter or word, or as writers of colours in 0..1 and of PLY-like names do.
bool isColourName(const QString &n, int channel)
{
    static const QStringList kNames[3] = {{"r", "red", "rf", "diffuse_red"},
                                          {"g", "green", "gf", "diffuse_green"},
                                          {"b", "blue", "bf", "diffuse_blue"}};
    return kNames[channel].contains(n);
}

// A column's values among the first points.
struct ColumnValues
{
    double lo = std::numeric_limits<double>::infinity();
    double hi = -std::numeric_limits<double>::infinity();
    bool integral = true;

    void add(double v)
    {
        lo = std::min(lo, v);
        hi = std::max(hi, v);
        integral = integral && v == std::floor(v);
    }
    // Whole numbers of 0..255, or values of 0..1: what a colour value is.
    bool byte() const { return integral && lo >= 0.0 && hi <= 255.0; }
    bool unit() const { return lo >= 0.0 && hi <= 1.0; }
};

// The numbers of a line of cloud c (all of them, or only the first max with
// whole unset), read as the cloud is written, in scratch where the text
// changes; a line split by the cloud's other separator is read by that.
int parseFields(const PTSCloud &c, const char *b, const char *e, double *out, int max, bool whole,
                std::string &scratch)
{
    prepare(readingOf(c), b, e, scratch);
    const auto parse = [&](char sep) {
        return whole ? textpoints::parseNumbers(b, e, sep, out, max)
                     : textpoints::parseLeading(b, e, sep, out, max);
    };
    const int wanted = whole ? c.fields : max;
    const int n = parse(c.sep);
    if (n == wanted || c.otherSep == 0)
        return n;
    const int other = parse(c.otherSep);
    return other == wanted ? other : n;
}

// The readings a cloud's lines may be written in, the separator set first:
// while that is the blank (the user named none), commas or semicolons too,
// and numbers with a decimal comma between semicolons, as spreadsheets of
// the locales that write one save them (where semicolons split the fields,
// no comma can); each also with quotes when lines hold them.
std::vector<Reading> candidateReadings(char sep, bool quotes)
{
    std::vector<Reading> out;
    for (const bool quoted : {false, true}) {
        if (quoted && !quotes)
            break;
        out.push_back({sep, false, quoted});
        if (sep == ' ') {
            out.push_back({',', false, quoted});
            out.push_back({';', false, quoted});
        }
        if (sep == ' ' || sep == ';')
            out.push_back({';', true, quoted});
    }
    return out;
}

// The reading and field count under which most sample lines parse; a
// reading later in the list wins only with more lines, so one whole-number
// point first decides nothing for the decimal commas after it.
struct Vote
{
    Reading reading;
    int fields = 0;
    int lines = 0;
};

template <class Sample> Vote voteLayout(char sep, const std::vector<Sample> &sample)
{
    bool quotes = false;
    for (const Sample &p : sample)
        quotes = quotes || p.text.contains('"');
    Vote best;
    best.reading.sep = sep;
    double v[kMaxFields];
    for (const Reading &r : candidateReadings(sep, quotes)) {
        int votes[kMaxFields + 1] = {};
        for (const Sample &p : sample) {
            const int n = parseUnder(r, p.text, v);
            if (usableFieldCount(n))
                ++votes[n];
        }
        const int fields = int(std::max_element(votes, votes + kMaxFields + 1) - votes);
        if (votes[fields] > best.lines)
            best = {r, fields, votes[fields]};
    }
    return best;
}

// A second separator of lines the chosen reading does not read, with the
// same count of fields (files pasted together from two exports, one split by
// commas and one by blanks); 0 for none. Only while the user named none.
template <class Sample>
char otherSeparator(const PTSCloud &c, char userSep, const std::vector<Sample> &sample)
{
    if (userSep != ' ' || c.decimalComma)
        return 0;
    double v[kMaxFields];
    const Reading chosen = readingOf(c);
    int best = 0;
    char other = 0;
    for (const char sep : {' ', ',', ';'}) {
        if (sep == c.sep)
            continue;
        const Reading r{sep, false, c.quoted};
        int lines = 0;
        for (const Sample &p : sample)
            lines +=
                parseUnder(chosen, p.text, v) != c.fields && parseUnder(r, p.text, v) == c.fields
                    ? 1
                    : 0;
        if (lines > best) {
            best = lines;
            other = sep;
        }
    }
    return other;
}

} // namespace

void PTSScanSource::chooseLayout(Cloud &c, char sep, const QByteArray &header,
                                 const std::vector<Sample> &sample)
{
    const Vote vote = voteLayout(sep, sample);
    c.sep = vote.reading.sep;
    c.decimalComma = vote.reading.decimalComma;
    c.quoted = vote.reading.quoted;
    c.otherSep = 0;
    const int fields = vote.lines > 0 ? vote.fields : 0;
    if (fields == 0) {
        refuseLayout(c, sep, sample);
        return;
    }
    c.fields = fields;
    c.otherSep = otherSeparator(c, sep, sample);
    sayReading(c, sep);
    c.reflectanceColumn = -1;
    c.colourColumn = -1;

    // A header line that names as many columns as the points have, x y z
    // first, says what they are.
    const QStringList names = headerNames(header.constData(), header.constData() + header.size());
    if (names.size() == fields) {
        for (int k = 3; k < fields; ++k) {
            if (c.reflectanceColumn < 0 && isIntensityName(names[k]))
                c.reflectanceColumn = k;
            if (c.colourColumn < 0 && k + 2 < fields && isColourName(names[k], 0) &&
                isColourName(names[k + 1], 1) && isColourName(names[k + 2], 2))
                c.colourColumn = k;
        }
        // The columns neither intensity nor colour take (normals, classes,
        // scalar fields) are dropped, and said so once.
        QStringList dropped;
        for (int k = 3; k < fields; ++k)
            if (k != c.reflectanceColumn &&
                (c.colourColumn < 0 || k < c.colourColumn || k > c.colourColumn + 2))
                dropped << names[k];
        QStringList notes{names.join(QLatin1Char(' ')),
                          QStringLiteral("as the header line names them")};
        if (c.reflectanceColumn < 0)
            notes << QStringLiteral("(no intensity)");
        if (c.colourColumn < 0)
            notes << QStringLiteral("(no colour)");
        if (!dropped.isEmpty())
            notes << QStringLiteral("(not read: %1)").arg(dropped.join(QLatin1Char(' ')));
        qWarning() << "PTSScanSource:" << c.file << ": points read as"
                   << qPrintable(notes.join(QLatin1Char(' ')));
        return;
    }
    chooseColumns(c, sample);
}

void PTSScanSource::sayReading(const Cloud &c, char sep)
{
    // The blank is also the separator of a user who named none: a file split
    // by commas or semicolons is read as such, and said so.
    if (c.sep != sep && !c.decimalComma)
        qWarning() << "PTSScanSource:" << c.file << ": fields separated by"
                   << qPrintable(separatorText(c.sep)) << "(the separator set is the blank)";
    if (c.decimalComma)
        qWarning() << "PTSScanSource:" << c.file
                   << ": fields separated by semicolons, numbers written with a decimal "
                      "comma (read as a decimal point)";
    if (c.quoted)
        qWarning() << "PTSScanSource:" << c.file
                   << ": numbers written in quotes, as spreadsheets export them (read without "
                      "the quotes)";
    if (c.otherSep != 0)
        qWarning().noquote() << "PTSScanSource:" << c.file
                             << QStringLiteral(": some lines separated by %1, others by %2 with "
                                               "as many numbers: both read")
                                    .arg(separatorText(c.sep), separatorText(c.otherSep));
}

void PTSScanSource::refuseLayout(Cloud &c, char sep, const std::vector<Sample> &sample)
{
    c.sep = sep;
    c.decimalComma = false;
    c.quoted = false;
    c.fields = 0;
    if (sample.empty()) {
        c.error = QStringLiteral("no point lines");
        return;
    }
    const Sample &s = sample.front();
    double v[kMaxFields];
    // The count under the separator that splits the line, when one does.
    char split = sep;
    int n = parseUnder({sep, false, false}, s.text, v);
    for (const char other : {',', ';'})
        if (n < 0 && sep == ' ' && (n = parseUnder({other, false, false}, s.text, v)) >= 0)
            split = other;
    QString found;
    if (n < 0) {
        found = QStringLiteral("\"%1\" is no list of numbers separated by %2")
                    .arg(lineText(s.text.constData(), s.text.constData() + s.text.size()),
                         separatorText(sep));
        if (sep == ' ')
            found += QStringLiteral(" (nor by commas or semicolons)");
        if (readsWithDecimalPoints(s.text, sep))
            found += QStringLiteral(
                "; it writes numbers with a decimal comma, which the reader takes only between "
                "semicolons (a file split by them, or --sepa ';'), where no comma can separate "
                "the fields: save it with decimal points, or with semicolons between the "
                "fields");
    } else {
        found =
            QStringLiteral("it holds %1 numbers separated by %2").arg(n).arg(separatorText(split));
    }
    c.error = QStringLiteral("malformed point at line %1: %2; a point line holds %3")
                  .arg(s.line)
                  .arg(found, QLatin1String(kPointLayouts));
}

void PTSScanSource::chooseColumns(Cloud &c, const std::vector<Sample> &sample)
{
    const int fields = c.fields;
    std::vector<ColumnValues> columns(static_cast<size_t>(fields));
    std::vector<std::array<double, kMaxFields>> points;
    std::string scratch;
    for (const Sample &p : sample) {
        std::array<double, kMaxFields> v{};
        const char *b = p.text.constData();
        if (parseFields(c, b, b + p.text.size(), v.data(), kMaxFields, true, scratch) != fields)
            continue;
        for (int k = 0; k < fields; ++k)
            columns[size_t(k)].add(v[size_t(k)]);
        points.push_back(v);
    }
    // Colour values: three columns all whole numbers of 0..255 or all of 0..1.
    auto colours = [&](int k) {
        const ColumnValues &r = columns[size_t(k)], &g = columns[size_t(k + 1)],
                           &b = columns[size_t(k + 2)];
        return (r.byte() && g.byte() && b.byte()) || (r.unit() && g.unit() && b.unit());
    };
    // Normals are unit vectors; a point without one may hold zeros.
    auto normals = [&](int k) {
        bool unit = false;
        for (const auto &v : points) {
            const double n = v[size_t(k)] * v[size_t(k)] + v[size_t(k + 1)] * v[size_t(k + 1)] +
                             v[size_t(k + 2)] * v[size_t(k + 2)];
            if (n != 0.0 && std::abs(n - 1.0) >= 1e-2)
                return false;
            unit = unit || std::abs(n - 1.0) < 1e-2;
        }
        return unit;
    };
    // The same value in three columns on every point: a grey colour, or none.
    auto grey = [&](int k) {
        for (const auto &v : points)
            if (v[size_t(k)] != v[size_t(k + 1)] || v[size_t(k)] != v[size_t(k + 2)])
                return false;
        return true;
    };
    // Classification codes: whole numbers of 0..31, as the older point
    // formats hold them and the standard classes use. (A handful of distinct
    // values would not do: colours of a cloud coloured by class have as few.)
    auto classification = [&](int k) {
        const ColumnValues &col = columns[size_t(k)];
        return col.integral && col.lo >= 0.0 && col.hi <= 31.0;
    };
    const char *layout = "x y z";
    switch (fields) {
    case 4:
        c.reflectanceColumn = 3;
        layout = "x y z intensity";
        break;
    case 6:
        if (normals(3)) {
            layout = "x y z and a normal (not read)";
        } else {
            c.colourColumn = 3;
            layout = "x y z r g b";
        }
        break;
    case 7: {
        // A PTS file writes x y z intensity r g b: its values decide nothing
        // (a scan that starts blue-saturated or dark would lose its
        // intensity and every colour).
        if (c.pts) {
            c.reflectanceColumn = 3;
            c.colourColumn = 4;
            layout = "x y z intensity r g b, as PTS files write them (a header line naming the "
                     "columns decides otherwise)";
            break;
        }
        // Colour first and a scalar field (a classification) last, or an
        // intensity and a colour: what the values allow, and where both fit,
        // a last column of classification codes after a colour that is no
        // grey decides for the first.
        const bool rgbFirst = colours(3), rgbLast = colours(4);
        const bool ambiguous = rgbFirst && rgbLast;
        // A cloud in one colour (a scan coloured alike as a whole) after an
        // intensity that varies: its colour never changes, where green and
        // blue of a colour before an alpha or a class would. Blue ends it in
        // 255 as an alpha would, red or green in a small code as a class.
        const auto constant = [&](int k) { return columns[size_t(k)].lo == columns[size_t(k)].hi; };
        const bool oneColourAfterIntensity =
            !constant(3) && constant(4) && constant(5) && constant(6);
        const bool codesLast =
            classification(6) && columns[3].hi > 31.0 && !grey(4) && !oneColourAfterIntensity;
        // An opaque alpha after a colour: 255 on every point, where the last
        // of an intensity's colour would vary (or be grey with the others).
        const bool alphaLast = rgbFirst && columns[6].integral && columns[6].lo == 255.0 &&
                               columns[6].hi == 255.0 && !grey(4) && !oneColourAfterIntensity;
        if (alphaLast) {
            c.colourColumn = 3;
            layout = "x y z r g b and an alpha (its last column holds 255 on every point; a "
                     "header line naming the columns decides otherwise)";
        } else if (rgbFirst && (!rgbLast || codesLast)) {
            c.colourColumn = 3;
            layout = ambiguous ? "x y z r g b and a classification (its last column holds "
                                 "classification codes; a header line naming the columns decides "
                                 "otherwise)"
                               : "x y z r g b and a scalar field";
        } else {
            c.reflectanceColumn = 3;
            c.colourColumn = 4;
            layout = ambiguous ? "x y z intensity r g b (the values fit x y z r g b and a scalar "
                                 "field as well; a header line naming the columns decides "
                                 "otherwise)"
                               : "x y z intensity r g b";
        }
        break;
    }
    case 9:
        // x y z r g b and a normal, as exports with normals write them; nine
        // numbers of another kind are no layout the reader knows.
        if (!normals(6)) {
            c.fields = 0;
            c.error = QStringLiteral("malformed point at line %1: it holds 9 numbers separated by "
                                     "%2, whose last three are no normal (x y z r g b and a "
                                     "normal); a point line holds %3")
                          .arg(sample.front().line)
                          .arg(separatorText(c.sep), QLatin1String(kPointLayouts));
            return;
        }
        c.colourColumn = 3;
        layout = "x y z r g b and a normal (not read)";
        break;
    case 10:
        c.reflectanceColumn = 3;
        c.colourColumn = 4;
        layout = "x y z intensity r g b and a normal (not read)";
        break;
    default:
        break;
    }
    qWarning() << "PTSScanSource:" << c.file << ": points read as" << layout;
}

PTSScanSource::PTSScanSource()
    : ScanListSource({SST_XYZ,
                      QStringLiteral("PTS/XYZ Reader"),
                      QStringLiteral("PTS/XYZ"),
                      {QStringLiteral("pts"), QStringLiteral("xyz")}},
                     std::make_unique<PTSWriter>())
{}

PTSScanSource::~PTSScanSource() = default;

char PTSScanSource::separator() const
{
    const QString sep =
        properties().value(QStringLiteral("ssp_xyzseparator"), QStringLiteral(" ")).toString();
    if (sep.isEmpty() || sep.at(0).isSpace())
        return ' ';
    return sep.at(0).toLatin1();
}

bool PTSScanSource::indexFile(const QString &path)
{
    TextLineReader reader;
    if (!reader.open(path)) {
        qWarning() << Q_FUNC_INFO << "cannot open" << path;
        return false;
    }
    // Text of 16-bit characters, as some programs save it: said as what it
    // is, not as lines without points.
    if (reader.utf16()) {
        qWarning() << Q_FUNC_INFO << path
                   << ": the file is UTF-16 text (16-bit characters, a zero byte beside every "
                      "digit); the reader reads text of 8-bit characters (ASCII or UTF-8): save "
                      "it so";
        return false;
    }
    const QFileInfo info(path);
    const bool pts = info.suffix().compare(QStringLiteral("pts"), Qt::CaseInsensitive) == 0;
    const char sep = separator();
    const int first = m_scans.size();
    const QString identity = textpoints::fileIdentity(path);
    if (reuseIndexed(path, QString(QLatin1Char(sep)), identity))
        return true;
    SkipLog skipped(path);
    // The last line naming the columns skipped before a cloud, wherever it
    // stands among the lines before the first point: comment lines after it
    // (units, the exporting program) say nothing of the columns.
    QByteArray lastSkipped;
    auto skip = [&](const char *lb, const char *le) {
        if (!textpoints::isBlank(lb, le)) {
            skipped.note(isComment(lb, le) ? "comment" : "header", reader.lineNumber(), lb, le);
            if (isHeader(lb, le))
                lastSkipped = QByteArray(lb, int(std::min<qint64>(le - lb, 1024)));
        }
    };
    // Header and comment lines before the first point, as other tools write them.
    const char *b = nullptr, *e = nullptr;
    bool more = reader.next(b, e);
    while (more && (isSkipped(b, e) || !startsWithNumber(b, e, sep))) {
        skip(b, e);
        more = reader.next(b, e);
    }
    Cloud whole;
    whole.file = path;
    whole.pts = pts;
    qint64 comments = 0;
    // A header may also stand between a cloud's count line and its first
    // point; it is looked for by a reader of its own, so that the line-by-line
    // pass below still starts at the count line.
    qint64 wholeCount = -1;
    qint64 dataStart = reader.lineOffset();
    QByteArray wholeHeader = lastSkipped;
    struct Skipped
    {
        qint64 line;
        QByteArray text;
    };
    std::vector<Skipped> afterCount; // named in the log when this pass counts the cloud
    if (more && pts && isCountLine(b, e, wholeCount)) {
        TextLineReader ahead;
        const char *hb = nullptr, *he = nullptr;
        bool any = ahead.open(path) && ahead.seek(reader.nextOffset(), reader.lineNumber() + 1);
        while (any && (any = ahead.next(hb, he)) &&
               (isSkipped(hb, he) || !startsWithNumber(hb, he, sep))) {
            if (textpoints::isBlank(hb, he))
                continue;
            const QByteArray text(hb, int(std::min<qint64>(he - hb, 1024)));
            if (isHeader(hb, he))
                wholeHeader = text;
            if (afterCount.size() <= size_t(kOptions.loggedLines))
                afterCount.push_back({ahead.lineNumber(), text});
        }
        dataStart = any ? ahead.lineOffset() : -1;
    }
    const bool counted = more && dataStart >= 0 &&
                         countOnAllCores(whole, sep, dataStart, wholeCount, wholeHeader, comments);
    if (counted) {
        for (const Skipped &line : afterCount) {
            const char *lb = line.text.constData(), *le = lb + line.text.size();
            skipped.note(isComment(lb, le) ? "comment" : "header", line.line, lb, le);
        }
        m_scans.append(whole);
        skipped.count(comments);
        more = false;
    }
    // The count line of the cloud just read, when it gave every point it
    // announced: point lines after it without a count line of their own
    // mean the count was short.
    qint64 countedAt = -1, countedPoints = 0;
    while (more) {
        // Between clouds: a header line of the next one, or a comment.
        if (isSkipped(b, e) || !startsWithNumber(b, e, sep)) {
            skip(b, e);
            more = reader.next(b, e);
            continue;
        }
        Cloud c;
        c.file = path;
        c.pts = pts;
        QByteArray header = lastSkipped;
        lastSkipped.clear();
        qint64 announced = -1;
        const qint64 headerLine = reader.lineNumber();
        if (pts && isCountLine(b, e, announced)) {
            more = reader.next(b, e);
            // Header lines between the count and the first point.
            while (more && (isSkipped(b, e) || !startsWithNumber(b, e, sep))) {
                skip(b, e);
                more = reader.next(b, e);
            }
            if (!lastSkipped.isEmpty())
                header = lastSkipped;
            lastSkipped.clear();
        }
        // Count the points, remembering where every kStride-th one starts; a
        // damaged line counts as a point, which reading reports and skips.
        std::vector<Sample> sample;
        while (more && (announced < 0 || c.points < announced)) {
            if (isSkipped(b, e)) {
                skip(b, e);
            } else {
                c.marks.note(c.points, reader);
                if (int(sample.size()) < kOptions.samplePoints)
                    sample.push_back({QByteArray(b, int(e - b)), reader.lineNumber()});
                ++c.points;
            }
            more = reader.next(b, e);
        }
        if (c.points > 0)
            chooseLayout(c, sep, header, sample);
        if (announced >= 0 && c.points < announced)
            c.error = QStringLiteral("file is truncated: the cloud at line %1 announces %2 points, "
                                     "the file ends at line %3 after %4")
                          .arg(headerLine)
                          .arg(announced)
                          .arg(reader.lineNumber())
                          .arg(c.points);
        if (announced < 0 && countedAt >= 0 && c.points > 0)
            qWarning() << Q_FUNC_INFO << path << ": the cloud at line" << countedAt << "announces"
                       << countedPoints << "points, but more point lines follow them: the"
                       << c.points << "from line" << headerLine
                       << "are read as a cloud of their own";
        countedAt = announced >= 0 && c.points == announced ? headerLine : -1;
        countedPoints = announced;
        if (!c.error.isEmpty())
            qWarning() << Q_FUNC_INFO << path << ":" << c.error;
        if (c.points > 0 || !c.error.isEmpty())
            m_scans.append(c);
    }
    finishFile(first, info.completeBaseName());
    keepIndexed(path, QString(QLatin1Char(sep)), identity, first);
    if (m_scans.size() == first)
        qWarning() << Q_FUNC_INFO << "no points in" << path;
    return m_scans.size() > first;
}

qint64 PTSScanSource::pointCount(qint64 id)
{
    const Cloud *c = scan(id);
    return c ? c->points : -1;
}

QString PTSScanSource::getScanInfo(qint64 id)
{
    const Cloud *c = scan(id);
    if (!c)
        return QString();
    if (!c->error.isEmpty())
        return c->error;
    return QStringLiteral("%1: %2 points").arg(c->name).arg(c->points);
}

int PTSScanSource::loadScan(qint64 id)
{
    const Cloud *c = scanToLoad(id);
    if (!c)
        return kReadError;
    if (!m_reader.openOnce(c->file)) {
        qWarning() << Q_FUNC_INFO << "cannot open" << c->file;
        return kReadError;
    }
    setLoaded(id);
    m_damaged = Damaged();
    return kSuccess;
}

void PTSScanSource::closeFiles()
{
    m_reader.close();
    m_readers.clear();
}

bool PTSScanSource::hasReflectance(qint64 id)
{
    return anyScan(id, [](const Cloud &c) { return c.reflectanceColumn >= 0; });
}

bool PTSScanSource::hasColor(qint64 id)
{
    return anyScan(id, [](const Cloud &c) { return c.colourColumn >= 0; });
}

void PTSScanSource::getBoundingBox(qint64 id, cv::Mat &min, cv::Mat &max)
{
    Cloud *c = scan(id);
    min = cv::Mat();
    max = cv::Mat();
    if (!c || !c->error.isEmpty())
        return;
    if (!c->boxKnown && !survey(*c))
        return;
    min = c->boxMin.clone();
    max = c->boxMax.clone();
}

bool PTSScanSource::survey(Cloud &c)
{
    // One pass over the cloud the first time anyone asks, a part per mark on
    // all cores: on one thread the pass took as long as the whole
    // conversion's reading. The ranges ride on it: the first points alone
    // may all be dark, or all bright.
    const int parts = c.marks.size();
    const int threads = std::max(1, std::min(parts, ktdefs::workerThreads()));
    m_readers.reserve(threads);
    struct Box
    {
        double lo[3] = {0, 0, 0}, hi[3] = {0, 0, 0};
        qint64 seen = 0;
        qint64 badLine = -1;
        pointranges::ValueSpan intensity, colour;
    };
    std::vector<Box> boxes(static_cast<size_t>(parts));
    // Only as many fields as the intensity and colour need.
    const int wanted = std::max({3, c.reflectanceColumn + 1, c.colourColumn + 3});
    // Read only through a const view: the lists are shared with the kept
    // counts, and a non-const access would copy them, on several threads at
    // once.
    const Cloud &cc = c;
    ktdefs::parallelFor(parts, threads, [&](int part, int worker) {
        Box &box = boxes[size_t(part)];
        TextLineReader &reader = m_readers.at(worker);
        if (!reader.openOnce(cc.file)) {
            box.badLine = 0;
            return;
        }
        reader.setWindow(cc.marks.partBytes(part));
        if (!cc.marks.seek(reader, part)) {
            box.badLine = cc.marks.line(part);
            return;
        }
        const qint64 count = std::min(kStride, cc.points - qint64(part) * kStride);
        const char *b = nullptr, *e = nullptr;
        double p[kMaxFields];
        std::string scratch;
        // Kept in locals: the parts' boxes share cache lines.
        double lo[3] = {0, 0, 0}, hi[3] = {0, 0, 0};
        pointranges::ValueSpan intensity, colour;
        qint64 seen = 0, lines = 0;
        while (lines < count && reader.next(b, e)) {
            if (isSkipped(b, e))
                continue;
            ++lines;
            // Only the leading fields count here; reading the points checks
            // every field of the line, and reports the damaged ones it skips.
            const int got = parseFields(cc, b, e, p, wanted, false, scratch);
            if (got < 3 || !std::isfinite(p[0]) || !std::isfinite(p[1]) || !std::isfinite(p[2]))
                continue;
            for (int i = 0; i < 3; ++i) {
                lo[i] = seen == 0 ? p[i] : std::min(lo[i], p[i]);
                hi[i] = seen == 0 ? p[i] : std::max(hi[i], p[i]);
            }
            ++seen;
            if (got < wanted)
                continue;
            if (cc.reflectanceColumn >= 0)
                intensity.add(p[cc.reflectanceColumn]);
            if (cc.colourColumn >= 0)
                for (int k = 0; k < 3; ++k)
                    colour.add(p[cc.colourColumn + k]);
        }
        std::copy(lo, lo + 3, box.lo);
        std::copy(hi, hi + 3, box.hi);
        box.seen = seen;
        box.intensity = intensity;
        box.colour = colour;
    });
    // Parts join in file order, so the box is the one a single pass gives.
    double lo[3] = {0, 0, 0}, hi[3] = {0, 0, 0};
    qint64 seen = 0;
    pointranges::ValueSpan intensity, colour;
    for (const Box &box : boxes) {
        if (box.badLine >= 0) {
            qWarning() << Q_FUNC_INFO << c.file << ": cannot read the point at line" << box.badLine;
            return false;
        }
        for (int i = 0; i < 3 && box.seen > 0; ++i) {
            lo[i] = seen == 0 ? box.lo[i] : std::min(lo[i], box.lo[i]);
            hi[i] = seen == 0 ? box.hi[i] : std::max(hi[i], box.hi[i]);
        }
        seen += box.seen;
        intensity.add(box.intensity);
        colour.add(box.colour);
    }
    c.boxMin = (cv::Mat_<double>(4, 1) << lo[0], lo[1], lo[2], 1.0);
    c.boxMax = (cv::Mat_<double>(4, 1) << hi[0], hi[1], hi[2], 1.0);
    c.boxKnown = true;
    if (!c.rangesKnown) {
        c.intensity = pointranges::intensityRange(intensity, false, c.pts);
        c.colour = pointranges::colourRange(colour, false);
        c.rangesKnown = true;
        if (c.reflectanceColumn >= 0)
            qWarning() << "PTSScanSource:" << c.file << ": intensities read from the range"
                       << qPrintable(c.intensity.text())
                       << "(values found:" << qPrintable(pointranges::spanText(intensity)) << ")";
        if (c.colourColumn >= 0)
            qWarning() << "PTSScanSource:" << c.file << ": colours read from the range"
                       << qPrintable(c.colour.text())
                       << "(values found:" << qPrintable(pointranges::spanText(colour)) << ")";
        if (c.colourColumn >= 0 && colour.negative > 0)
            qWarning() << "PTSScanSource:" << c.file
                       << ": colour values below 0, clipped to 0:" << colour.negative << "of"
                       << colour.count;
    }
    return true;
}

int PTSScanSource::readPoints(qint64 id, qint64 first, qint64 last, vyx::ScanLineBlock &block)
{
    Cloud &c = m_scans[int(id)];
    const int n = int(last - first + 1);
    const bool withReflectance = reflectanceDemand && c.reflectanceColumn >= 0;
    const bool withColor = colourDemand && c.colourColumn >= 0;
    if ((withReflectance || withColor) && !c.rangesKnown && !survey(c))
        return kReadError;
    scanblock::createLayers(block, 1, n, withReflectance, withColor);

    // One part per mark the range touches, handed out to the threads in
    // order; each part starts at its mark, so no thread reads another's lines.
    const qint64 firstMark = first / kStride, lastMark = last / kStride;
    const int parts = int(lastMark - firstMark + 1);
    const int threads = std::min(parts, ktdefs::workerThreads());
    m_readers.reserve(threads);
    std::vector<textpoints::PartFault> faults(static_cast<size_t>(parts));
    std::vector<MergedLines> merged(static_cast<size_t>(parts));
    ktdefs::parallelFor(parts, threads, [&](int part, int worker) {
        const qint64 mark = firstMark + part;
        const qint64 a = std::max(first, mark * kStride);
        const qint64 z = std::min(last, (mark + 1) * kStride - 1);
        textpoints::PartFault &f = faults[size_t(part)];
        if (!readPart(c, m_readers.at(worker), a, z, first, block, f.line, f.why, f.damaged,
                      merged[size_t(part)]) &&
            f.line < 0)
            f.line = 0;
    });
    for (size_t part = 0; part < faults.size(); ++part)
        noteDamaged(c, faults[part].damaged, merged[part].crFile, merged[part].lines);
    if (const textpoints::PartFault *worst = textpoints::firstFault(faults)) {
        qWarning() << Q_FUNC_INFO << c.file << ":" << worst->why;
        noteReadFailure(QStringLiteral("%1: %2").arg(c.file, worst->why));
        return kReadError;
    }
    return kSuccess;
}

void PTSScanSource::noteDamaged(const Cloud &c, const std::vector<qint64> &lines, bool crFile,
                                const std::vector<qint64> &merged)
{
    // Damaged lines lose their point and nothing else; the log names the
    // first few of the cloud by number, in file order, and says when a line
    // end of the other convention made two lines one.
    for (qint64 line : lines) {
        if (++m_damaged.count > kOptions.loggedLines)
            continue;
        m_damaged.first.push_back(line);
        if (std::find(merged.begin(), merged.end(), line) != merged.end())
            qWarning() << "PTSScanSource::readPoints" << c.file << ": damaged point at line" << line
                       << "skipped: it holds" << qPrintable(textpoints::otherLineEnd(crFile));
        else
            qWarning() << "PTSScanSource::readPoints" << c.file << ": damaged point at line" << line
                       << "skipped";
    }
}

int PTSScanSource::endOfCloud(qint64 id)
{
    const Cloud *c = scan(id);
    const qint64 damaged = m_damaged.count;
    if (!c || damaged == 0)
        return kSuccess;
    QStringList first;
    for (qint64 line : m_damaged.first)
        first << QString::number(line);
    const QString named = first.join(QStringLiteral(", ")) +
                          (damaged > qint64(first.size()) ? QStringLiteral(", ...") : QString());
    if (double(damaged) <= kOptions.maxSkippedShare * double(c->points)) {
        if (damaged > qint64(first.size()))
            qWarning() << "PTSScanSource:" << c->file << ":" << damaged
                       << "damaged points skipped in all, of" << c->points << "point lines";
        return kSuccess;
    }
    const QString why =
        QStringLiteral("%1: %2 of the cloud's %3 point lines are damaged and were skipped (lines "
                       "%4), more than the %5 % a conversion may lose: the cloud is refused; the "
                       "file may be written in another separator or layout than it is read in")
            .arg(c->file)
            .arg(damaged)
            .arg(c->points)
            .arg(named)
            .arg(kOptions.maxSkippedShare * 100.0);
    qWarning().noquote() << "PTSScanSource:" << why << "(see how its points were read above)";
    noteReadFailure(why);
    return kReadError;
}

bool PTSScanSource::readPart(const Cloud &c, TextLineReader &reader, qint64 first, qint64 last,
                             qint64 base, vyx::ScanLineBlock &block, qint64 &line, QString &why,
                             std::vector<qint64> &damaged, MergedLines &merged) const
{
    const int mark = LineMarks::markOf(first);
    if (!reader.openOnce(c.file)) {
        why = QStringLiteral("cannot open the file again");
        return false;
    }
    reader.setWindow(c.marks.partBytes(mark));
    if (!c.marks.seek(reader, mark)) {
        line = c.marks.line(mark);
        why = QStringLiteral("cannot seek to line %1").arg(line);
        return false;
    }
    const bool withReflectance = !block.reflectance.empty();
    const bool withColor = !block.color.empty();
    const char *b = nullptr, *e = nullptr;
    double p[kMaxFields];
    std::string scratch;
    qint64 index = LineMarks::firstOf(mark);
    while (index <= last) {
        if (!reader.next(b, e)) {
            line = reader.lineNumber() + 1;
            why = QStringLiteral("file is truncated at line %1").arg(line);
            return false;
        }
        if (isSkipped(b, e))
            continue;
        if (index < first) {
            ++index;
            continue;
        }
        const int i = int(index - base);
        if (parseFields(c, b, e, p, kMaxFields, true, scratch) != c.fields ||
            !std::isfinite(p[0]) || !std::isfinite(p[1]) || !std::isfinite(p[2])) {
            damaged.push_back(reader.lineNumber());
            merged.crFile = reader.crLineEnds();
            if (std::find(b, e, merged.crFile ? '\n' : '\r') != e)
                merged.lines.push_back(reader.lineNumber());
            block.X(0, i) = 0.0;
            block.Y(0, i) = 0.0;
            block.Z(0, i) = 0.0;
            block.valid(0, i) = 0;
            if (withReflectance)
                block.reflectance(0, i) = 0;
            if (withColor)
                block.color(0, i) = cv::Vec3b(0, 0, 0);
            ++index;
            continue;
        }
        block.X(0, i) = p[0];
        block.Y(0, i) = p[1];
        block.Z(0, i) = p[2];
        block.valid(0, i) = 1;
        if (withReflectance)
            block.reflectance(0, i) = c.intensity(p[c.reflectanceColumn]);
        const int colour = c.colourColumn;
        if (withColor)
            block.color(0, i) =
                cv::Vec3b(c.colour(p[colour]), c.colour(p[colour + 1]), c.colour(p[colour + 2]));
        ++index;
    }
    return true;
}
