#include "PTXScanSource.h"

#include "PositionalFile.h"
#include "VYXchunk.h"
#include "WarningFold.h"
#include "foundation/parallelFor.h"

#include <QDebug>
#include <QFileInfo>
#include <QStringList>

#include <algorithm>
#include <cmath>
#include <cstring>

namespace {

// Bounds of a scan grid named in a header; beyond them the header is taken
// as damaged rather than as a request for that much memory.
const int kMaxRows = 1 << 20;
const int kMaxCols = 1 << 22;

bool readHeaderNumbers(TextLineReader &reader, double *out, int expected, QString &error)
{
    const char *b = nullptr, *e = nullptr;
    if (!reader.next(b, e)) {
        error =
            QStringLiteral("file ends in a scan header at line %1").arg(reader.lineNumber() + 1);
        return false;
    }
    if (textpoints::parseNumbers(b, e, ' ', out, expected) != expected) {
        error = QStringLiteral("malformed scan header at line %1").arg(reader.lineNumber());
        return false;
    }
    return true;
}

bool isCount(double v, int max)
{
    return v >= 1.0 && v <= double(max) && v == std::floor(v);
}

// What a point line of the scan holds that makes it no point of the scan's
// grid: fields, what its first point line holds (0: that one itself).
QString malformedAt(qint64 line, const char *b, const char *e, int fields)
{
    double p[8];
    const int n = textpoints::parseNumbers(b, e, ' ', p, 8);
    QString what;
    if (n < 0)
        what = QStringLiteral("\"%1\" is no list of numbers separated by blanks")
                   .arg(QString::fromLatin1(b, int(std::min<qint64>(e - b, 60))));
    else
        what = QStringLiteral("it holds %1 numbers").arg(n);
    if (fields > 0)
        return QStringLiteral("malformed point at line %1: %2, where the scan's point lines "
                              "hold %3")
            .arg(line)
            .arg(what)
            .arg(fields);
    return QStringLiteral("malformed point at line %1: %2; a point line holds 3 numbers (x y z), "
                          "4 (x y z intensity) or 7 (x y z intensity r g b)")
        .arg(line)
        .arg(what);
}

// Lines of a scan header: columns, rows, scanner position and axes, and the
// four rows of the transform.
const int kHeaderLines = 10;

// A scan's pose from its header: the transform as the file holds it and the
// scanner position and axes lines above it (position, then the x, y and z
// axes). The format stores the transform for row vectors, the translation in
// its last row; ours act on columns. Some writers store it transposed, the
// translation in the last column and 0 0 0 1 as the last row: taken as it
// stands, and only when the position and axes, which say where the scanner
// stands, agree with it (why says how they do not). A transform without
// translation reads either way; it is taken as it stands only when the axes
// say so and deny the format's reading, as a turned scan at the origin of
// such a writer shows. A transform with neither 0 0 0 1 as its last column
// nor as its last row, or whose turn is no rotation, is no pose of a
// scanner and refused: read as its affine part, the scan would land where
// the file does not put it.
struct PtxPose
{
    cv::Mat motion;
    bool transposed = false;
    bool toldByAxes = false;
    QString why;
};

// Whether the scanner position and axes lines say the pose motion (acting on
// columns): the position is its translation, the axes its rotation's columns.
bool frameSays(const cv::Mat &motion, const double frame[4][3])
{
    // The writers print the frame and the transform alike; what lies
    // further apart than their last printed digits is another pose.
    const double axisTolerance = 1e-3;
    bool agree = true;
    for (int i = 0; i < 3; ++i) {
        const double t = motion.at<double>(i, 3);
        agree = agree && std::abs(frame[0][i] - t) <= 1e-3 + 1e-9 * std::abs(t);
        for (int axis = 0; axis < 3; ++axis)
            agree =
                agree && std::abs(frame[axis + 1][i] - motion.at<double>(i, axis)) <= axisTolerance;
    }
    return agree;
}

// Text files carry six or so digits; a zero written as 1e-7 is still zero,
// and an axis of a turn printed with three digits (0.866 for cos 30 degrees)
// is off unit length by some 1e-4. A pose beyond these is another matrix.
const double kUnitRowTolerance = 1e-6;
const double kOrthonormalTolerance = 1e-3;

bool nearUnitRow(const cv::Mat &m)
{
    return std::abs(m.at<double>(0)) <= kUnitRowTolerance &&
           std::abs(m.at<double>(1)) <= kUnitRowTolerance &&
           std::abs(m.at<double>(2)) <= kUnitRowTolerance &&
           std::abs(m.at<double>(3) - 1.0) <= kUnitRowTolerance;
}

bool nearZero(const cv::Mat &m)
{
    for (int i = 0; i < 3; ++i)
        if (std::abs(m.at<double>(i)) > kUnitRowTolerance)
            return false;
    return true;
}

QString numbersOf(const cv::Mat &m)
{
    QStringList out;
    for (int i = 0; i < int(m.total()); ++i)
        out << QString::number(m.at<double>(i), 'g', 10);
    return out.join(QLatin1Char(' '));
}

// Why a pose acting on columns is no rigid motion (a turn with its axes of
// unit length at right angles, not mirrored), or empty when it is one.
QString notRigid(const cv::Mat &motion)
{
    const cv::Mat r = motion(cv::Rect(0, 0, 3, 3));
    const cv::Mat gram = r.t() * r;
    double worst = 0.0;
    for (int i = 0; i < 3; ++i)
        for (int j = 0; j < 3; ++j)
            worst = std::max(worst, std::abs(gram.at<double>(i, j) - (i == j ? 1.0 : 0.0)));
    if (worst > kOrthonormalTolerance)
        return QStringLiteral("its turn is no rotation: its axes are not of unit length at "
                              "right angles (off by up to %1)")
            .arg(worst, 0, 'g', 3);
    if (cv::determinant(r) < 0.0)
        return QStringLiteral("its turn mirrors the scan");
    return QString();
}

// A turn accepted within what the text carries is stored as the rotation
// nearest to it: later inverse motions take its transpose for its inverse,
// and the 1e-4 of a turn printed with three digits would move points some
// centimetres at 50 m. The translation stays as written.
void toNearestRotation(cv::Mat &motion)
{
    cv::Mat r = motion(cv::Rect(0, 0, 3, 3));
    cv::Mat w, u, vt;
    cv::SVD::compute(r, w, u, vt);
    const cv::Mat nearest = u * vt;
    nearest.copyTo(r);
}

PtxPose poseOf(const cv::Mat &stored, const double frame[4][3], qint64 headerLine)
{
    PtxPose pose;
    const qint64 first = headerLine + kHeaderLines - 4, last = headerLine + kHeaderLines - 1;
    const cv::Mat lastRow = stored.row(3).clone(), lastColumn = stored.col(3).clone();
    const bool lastRowUnit = nearUnitRow(lastRow);
    const bool lastColumnUnit = nearUnitRow(lastColumn);
    if (!lastRowUnit && !lastColumnUnit) {
        // A projective part (the format's last column) or a damaged row:
        // read as its affine part it would place the scan somewhere else.
        qint64 line = first;
        for (int r = 0; r < 4; ++r)
            if (std::abs(stored.at<double>(r, 3) - (r == 3 ? 1.0 : 0.0)) > kUnitRowTolerance) {
                line = first + r;
                break;
            }
        pose.why = QStringLiteral("the scan's transform in the header at lines %1-%2 is no rigid "
                                  "motion: its last column (%3), first off at line %4, is not "
                                  "0 0 0 1, nor is its last row (%5)")
                       .arg(first)
                       .arg(last)
                       .arg(numbersOf(lastColumn))
                       .arg(line)
                       .arg(numbersOf(lastRow));
        return pose;
    }
    pose.transposed = lastRowUnit && !lastColumnUnit;
    if (lastRowUnit && nearZero(lastColumn)) {
        pose.toldByAxes = !frameSays(stored.t(), frame) && frameSays(stored, frame);
        pose.transposed = pose.toldByAxes;
    }
    pose.motion = pose.transposed ? stored.clone() : cv::Mat(stored.t());
    // The unit row within what the text carries is the unit row.
    pose.motion.row(3).setTo(0.0);
    pose.motion.at<double>(3, 3) = 1.0;
    const QString rigid = notRigid(pose.motion);
    if (!rigid.isEmpty()) {
        pose.why = QStringLiteral("the scan's transform in the header at lines %1-%2 is no rigid "
                                  "motion: %3")
                       .arg(first)
                       .arg(first + 2)
                       .arg(rigid);
        return pose;
    }
    toNearestRotation(pose.motion);
    if (!pose.transposed)
        return pose;
    const bool agree = frameSays(pose.motion, frame);
    if (!agree)
        pose.why =
            QStringLiteral("the scan's transform in the header at lines %1-%2 holds its "
                           "translation (%3 %4 %5) in the last column (its last row is 0 0 0 1), "
                           "and the scanner position (%6 %7 %8) and axes at lines %9-%10 do not "
                           "agree with that pose")
                .arg(first)
                .arg(last)
                .arg(pose.motion.at<double>(0, 3))
                .arg(pose.motion.at<double>(1, 3))
                .arg(pose.motion.at<double>(2, 3))
                .arg(frame[0][0])
                .arg(frame[0][1])
                .arg(frame[0][2])
                .arg(headerLine + 2)
                .arg(headerLine + 5);
    return pose;
}

// The text qWarning() writes for these parts, for a warning that is folded.
template <typename... Parts> QString warningText(const Parts &...parts)
{
    QString text;
    {
        QDebug d(&text);
        (d << ... << parts);
    }
    return text.trimmed();
}

// Parts a strip is cut into per parsing thread, handed out as threads come
// free; each part costs a seek and a partly filled column tile.
const int kPartsPerThread = 4;
// Pieces in which a file is read when its lines are counted.
const qint64 kPiece = qint64(4) << 20;
// Blocks of a piece whose line ends are counted apart: a line end is found
// again by reading one, a page.
const qint64 kBlock = 4096;
// Scans of up to this many points are indexed by walking their lines, those
// of more by searching the pieces of the file on every core.
const qint64 kWalkedPoints = qint64(1) << 16;
using PieceBuffer = PositionalFile::Buffer;

// A cell with no return holds 0 0 0, and one whose position is not a
// number holds none either.
bool isReturn(const double *p)
{
    return std::isfinite(p[0]) && std::isfinite(p[1]) && std::isfinite(p[2]) &&
           !(p[0] == 0.0 && p[1] == 0.0 && p[2] == 0.0);
}

inline bool within(const pointranges::ByteRange &range, double v)
{
    return v >= range.lo && v <= range.hi;
}

// Notes what of a cell the reading had to assume.
inline void tallyCell(const double *p, int fields, bool measured, const PTXScan &s,
                      PTXScanSource::CellTally &tally)
{
    if (!measured) {
        if (!(std::isfinite(p[0]) && std::isfinite(p[1]) && std::isfinite(p[2])))
            ++tally.notFinite;
        return;
    }
    ++tally.returns;
    if (fields >= 4 && !within(s.intensity, p[3]))
        ++tally.intensityOutside;
    if (fields == 7 &&
        !(within(s.colour, p[4]) && within(s.colour, p[5]) && within(s.colour, p[6])))
        ++tally.colourOutside;
}

inline uchar intensityByte(const PTXScan &s, double v)
{
    return s.intensity(v);
}

inline cv::Vec3b colourBytes(const PTXScan &s, const double *p)
{
    return cv::Vec3b(pointranges::colourByte(s.colour, p[4]),
                     pointranges::colourByte(s.colour, p[5]),
                     pointranges::colourByte(s.colour, p[6]));
}

// Cells parsed to find a scan's ranges: whole runs spread over the scan,
// some 1 % of a scan of 25 million cells, which its first strip costs. A
// range the sample misses is said, with the values clipped to it.
const qint64 kRangeSampleCells = qint64(1) << 18;
// Intensities of the format's 0..1 that a writer's rounding printed past 1:
// clipped to it, not taken as another range (which would darken the scan).
const double kUnitOvershoot = 0.01;

// The range of intensities the values show, as the text and PLY readers
// take theirs, the format's own when they leave it open.
pointranges::ByteRange ptxIntensityRange(const pointranges::ValueSpan &seen)
{
    if (seen.count > 0 && seen.fractions && seen.lo >= 0.0 && seen.hi <= 1.0 + kUnitOvershoot)
        return {0.0, 1.0};
    return pointranges::intensityRange(seen, true, false);
}
} // namespace

// Line ends of a file counted piece by piece, so that the line at a given
// number can be found without reading what comes before it.
struct PTXScanSource::LineCounts
{
    const PositionalFile *file = nullptr;
    qint64 size = 0;
    std::vector<qint64> before; // line ends before each piece; one more entry at the end
    // Lines of the file; a last line without a line end counts.
    qint64 lines = 0;
    // The byte that ends a line: LF, or CR in a file whose first line ends
    // in a CR alone, as the line reader takes them.
    char eol = '\n';
    // The first line that holds a line end of the other convention (a CR
    // alone among LF line ends, an LF among CR ones), -1 for none: the line
    // reader reads it as one line with the next, so it is where the scan it
    // stands in goes wrong.
    qint64 strayLine = -1;
    // One buffer per thread, for both passes over the file: a buffer taken
    // afresh costs a page fault per page.
    std::vector<PieceBuffer> buffers;
    // Per piece, the line ends before each of its blocks of kBlock bytes
    // (one more entry: all of the piece's), so that a line end is found
    // again by reading one block rather than the piece.
    std::vector<std::vector<quint32>> blockEnds;

    QString strayIn(qint64 firstLine, qint64 lastLine) const;
    // The offset just past the file's end-th line end (0 for none before
    // the first line, the file's size past the last); -1 when it cannot be
    // read. buf holds a block.
    qint64 pastLineEnd(qint64 end, std::vector<char> &buf) const;
};

// Columns of the file are rows apart in the block, and each row of a block
// is a page or more: stored one point at a time, every point would land on a
// page of its own, and the page walks cost more than the parsing. A few columns
// are parsed into this buffer, column after column as the file has them, and
// copied into the block one layer at a time, a run of cells per row.
struct PTXScanSource::ColumnTile
{
    static constexpr int kCols = 32;
    int rows = 0;
    // Columns lie a little more than a column apart: at a stride of a
    // power of two the columns read for one row would share cache sets.
    size_t stride = 0;
    std::vector<double> x, y, z;
    std::vector<uchar> valid, reflectance;
    std::vector<cv::Vec3b> colour;
    bool reflect = false, tint = false;

    // Sets the rows of the columns to come. Nothing is taken here: a header
    // may claim rows the file does not hold, so the buffers grow with the
    // points parsed.
    void reserve(int rowCount, bool withReflectance, bool withColor)
    {
        rows = rowCount;
        stride = size_t(rows) + 64;
        reflect = withReflectance;
        tint = withColor;
        grow(std::min(x.size(), stride * kCols));
    }
    // Parses one point line of scan s into column k of row r.
    bool parse(const char *b, const char *e, const PTXScan &s, int r, int k, CellTally &tally)
    {
        const int fields = s.fields;
        double p[7];
        if (textpoints::parseReadLine(b, e, p, 7) != fields)
            return false;
        const size_t at = size_t(k) * stride + size_t(r);
        if (at >= x.size())
            grow(std::min(stride * kCols, std::max(at + 1, 2 * x.size() + 4096)));
        x[at] = p[0];
        y[at] = p[1];
        z[at] = p[2];
        const bool measured = isReturn(p);
        tallyCell(p, fields, measured, s, tally);
        valid[at] = measured ? 1 : 0;
        if (reflect)
            reflectance[at] = intensityByte(s, p[3]);
        if (tint)
            colour[at] = colourBytes(s, p);
        return true;
    }
    // Copies the first width columns to the block from column col on.
    void copyTo(vyx::ScanLineBlock &block, int col, int width) const
    {
        copyLayer(x, block.X, col, width);
        copyLayer(y, block.Y, col, width);
        copyLayer(z, block.Z, col, width);
        copyLayer(valid, block.valid, col, width);
        if (reflect)
            copyLayer(reflectance, block.reflectance, col, width);
        if (tint)
            copyLayer(colour, block.color, col, width);
    }

private:
    void grow(size_t n)
    {
        x.resize(n);
        y.resize(n);
        z.resize(n);
        valid.resize(n);
        reflectance.resize(reflect ? n : 0);
        colour.resize(tint ? n : 0);
    }

    template <typename T>
    void copyLayer(const std::vector<T> &from, cv::Mat_<T> &to, int col, int width) const
    {
        for (int r = 0; r < rows; ++r) {
            T *out = &to(r, col);
            const T *in = from.data() + r;
            for (int k = 0; k < width; ++k, in += stride)
                out[k] = *in;
        }
    }
};

PTXScanSource::PTXScanSource()
    : ScanListSource(
          {SST_PTX, QStringLiteral("PTX Reader"), QStringLiteral("PTX"), {QStringLiteral("ptx")}},
          std::make_unique<PTXWriter>())
{}

PTXScanSource::~PTXScanSource() = default;

void PTXScanSource::release()
{
    ScanListSource::release();
    m_rowCursor.clear();
    m_rowCursorCol.clear();
}

int PTXScanSource::open(QStringList &files)
{
    release();
    const QString order = properties()
                              .value(QStringLiteral("ssp_ptx_order"), QStringLiteral("cr"))
                              .toString()
                              .trimmed();
    if (order != QLatin1String("cr") && order != QLatin1String("rc")) {
        qWarning() << Q_FUNC_INFO << "PTX point order" << order
                   << "is not known: \"cr\" (column after column) or \"rc\" (row after row)";
        return kReadError;
    }
    m_rowMajor = order == QLatin1String("rc");
    return ScanListSource::open(files);
}

namespace {

// The context every warning of the indexing carries, whichever of its steps
// finds the fault: the name users' logs have always shown for it.
const char kIndexing[] = "virtual bool PTXScanSource::indexFile(const QString&)";

// The first line end of the other convention in a piece of a file with eol
// line ends (data to end; the piece's buffer holds one byte more when the
// file goes on), or nullptr.
const char *strayLineEnd(const char *data, const char *end, const char *bufferEnd, char eol)
{
    if (eol == '\r')
        return static_cast<const char *>(std::memchr(data, '\n', size_t(end - data)));
    for (const char *q = data; q < end; ++q) {
        q = static_cast<const char *>(std::memchr(q, '\r', size_t(end - q)));
        if (!q)
            break;
        // A CR that ends the file ends its last line.
        if (q + 1 < bufferEnd && q[1] != '\n')
            return q;
    }
    return nullptr;
}

// Reads the line after blank ones; false at the file's end.
bool nextNonBlank(TextLineReader &reader, const char *&b, const char *&e)
{
    while (reader.next(b, e))
        if (!textpoints::isBlank(b, e))
            return true;
    return false;
}

// A scan's header as its ten lines give it.
struct PtxHeader
{
    qint64 line = 0;           // the header's first line
    double size[2] = {0, 0};   // columns, rows
    double frame[4][3] = {};   // scanner position and axes
    cv::Mat stored;            // the transform as written
    qint64 notFiniteLine = -1; // the first transform line that holds no number
    bool empty = false;        // a scan of no cells
    QString error;             // why the header is no header
};

// Reads the header whose first line is b..e; false, with the error, when it
// is damaged.
bool readPtxHeader(TextLineReader &reader, const char *b, const char *e, PtxHeader &h)
{
    h.line = reader.lineNumber();
    double v[4] = {0, 0, 0, 0};
    bool ok = textpoints::parseNumbers(b, e, ' ', &h.size[0], 1) == 1;
    if (!ok)
        h.error = QStringLiteral("malformed scan header at line %1").arg(h.line);
    ok = ok && readHeaderNumbers(reader, &h.size[1], 1, h.error);
    // A scan of no cells is a scan of no points, skipped below.
    h.empty = ok && ((h.size[0] == 0.0 && (h.size[1] == 0.0 || isCount(h.size[1], kMaxRows))) ||
                     (h.size[1] == 0.0 && isCount(h.size[0], kMaxCols)));
    if (ok && !h.empty && (!isCount(h.size[0], kMaxCols) || !isCount(h.size[1], kMaxRows))) {
        h.error = QStringLiteral("scan size %1 x %2 in the header at line %3 is not usable")
                      .arg(h.size[1])
                      .arg(h.size[0])
                      .arg(reader.lineNumber() - 1);
        ok = false;
    }
    // Scanner position and axes, which the transform below must agree
    // with when it is written in the transposed form.
    for (int i = 0; ok && i < 4; ++i)
        ok = readHeaderNumbers(reader, h.frame[i], 3, h.error);
    h.stored = cv::Mat(4, 4, CV_64F);
    for (int r = 0; ok && r < 4; ++r) {
        ok = readHeaderNumbers(reader, v, 4, h.error);
        for (int c = 0; ok && c < 4; ++c) {
            h.stored.at<double>(r, c) = v[c];
            if (!std::isfinite(v[c]) && h.notFiniteLine < 0)
                h.notFiniteLine = reader.lineNumber();
        }
    }
    return ok;
}

// Why the scan is refused (its point lines, its pose), said through the
// fold with what is read otherwise than written.
void judgePtxScan(PTXScan &s, const PtxPose &pose, const PtxHeader &h, const QString &malformed,
                  const QString &path, WarningFold &fold)
{
    if (s.fields != 3 && s.fields != 4 && s.fields != 7)
        s.error = malformed.isEmpty() ? QStringLiteral("malformed point at line %1").arg(s.dataLine)
                                      : malformed;
    if (!pose.why.isEmpty())
        s.error = pose.why;
    else if (pose.toldByAxes)
        fold.warn(
            warningText(kIndexing, path,
                        qPrintable(QStringLiteral(": the transform of the scan at line %1 holds no "
                                                  "translation and its turn in its columns, not in "
                                                  "its rows as the format writes it: read so, as "
                                                  "the scanner axes at lines %2-%3 say")
                                       .arg(h.line)
                                       .arg(h.line + 3)
                                       .arg(h.line + 5))));
    else if (pose.transposed)
        fold.warn(warningText(
            kIndexing, path, ": the transform of the scan at line", h.line,
            "holds its translation in the last column (its last row is 0 0 0 1): read so; "
            "the scanner position and axes agree with it"));
    // A pose that is no number would place every point nowhere; the
    // scan's lines are still counted, so the scans after it are read.
    if (h.notFiniteLine >= 0)
        s.error = QStringLiteral("the scan's transform in the header at line %1 holds a "
                                 "value that is not a finite number")
                      .arg(h.notFiniteLine);
    if (!s.error.isEmpty())
        fold.warn(warningText(kIndexing, path, ":", s.error));
}

} // namespace

// Why the line reader cannot read the scan whose lines reach from firstLine
// to lastLine, or empty: a line end of the other convention merges two
// lines into one.
QString PTXScanSource::LineCounts::strayIn(qint64 firstLine, qint64 lastLine) const
{
    if (strayLine < firstLine || strayLine > lastLine)
        return QString();
    return QStringLiteral("line %1 holds %2")
        .arg(QString::number(strayLine), textpoints::otherLineEnd(eol == '\r'));
}

bool PTXScanSource::indexFile(const QString &path)
{
    const bool rowMajor = m_rowMajor;
    TextLineReader reader;
    PositionalFile pieces(path);
    if (!reader.open(path) || !pieces.isOpen()) {
        qWarning() << kIndexing << "cannot open" << path;
        return false;
    }
    const QString how = rowMajor ? QStringLiteral("rc") : QStringLiteral("cr");
    const QString identity = pieces.identity();
    if (reuseIndexed(path, how, identity))
        return true;
    LineCounts counts;
    counts.file = &pieces;
    counts.size = pieces.size();
    if (counts.size < 0 || !countLines(pieces, reader.crLineEnds() ? '\r' : '\n', counts)) {
        qWarning() << kIndexing << "cannot read" << path;
        return false;
    }

    const QString base = QFileInfo(path).completeBaseName();
    const int first = m_scans.size();
    // Scans by the thousand, each of no cells or each turned alike, would
    // otherwise say so a line each.
    WarningFold fold;
    int previous = -1; // the scan whose points the lines before ended, -1 for none
    for (;;) {
        const char *b = nullptr, *e = nullptr;
        if (!nextNonBlank(reader, b, e) || pointsWhereHeaderBegins(reader, b, e, path, previous))
            break;
        previous = -1;
        const IndexStep step = indexScan(reader, b, e, path, counts, fold);
        if (step == IndexStep::Failed)
            return false;
        if (step == IndexStep::Stop)
            break;
        if (step == IndexStep::Skipped)
            continue;
        previous = m_scans.size() - 1;
        // A walked scan leaves the reader where the next one begins.
        const Scan &s = m_scans.last();
        if (reader.nextOffset() != s.dataEnd &&
            !reader.seek(s.dataEnd, s.dataLine + qint64(s.rows) * qint64(s.cols)))
            break;
    }
    fold.summarise();
    finishFile(first, base);
    keepIndexed(path, how, identity, first);
    if (m_scans.size() == first)
        qWarning() << kIndexing << "no scan in" << path;
    return m_scans.size() > first;
}

// Counts the file's line ends piece by piece on every core, and finds the
// first line end of the other convention; false when a piece cannot be read.
bool PTXScanSource::countLines(PositionalFile &pieces, char eol, LineCounts &counts)
{
    counts.eol = eol;
    const int n = int((counts.size + kPiece - 1) / kPiece);
    std::vector<qint64> ends(size_t(n), 0);
    // Per piece: the line ends before its first stray one, -1 for none.
    std::vector<qint64> strayAfter(size_t(n), -1);
    counts.buffers.resize(size_t(ktdefs::workerThreads()));
    counts.blockEnds.assign(size_t(n), {});
    PieceBuffer lastByte(1, eol);
    std::atomic<bool> failed{false};
    ktdefs::parallelFor(n, int(counts.buffers.size()), [&](int p, int worker) {
        PieceBuffer &buf = counts.buffers[size_t(worker)];
        const qint64 at = qint64(p) * kPiece;
        // One byte more: a CR at the piece's end is alone or not by it.
        const qint64 len = std::min(kPiece, counts.size - at);
        if (!pieces.read(at, std::min(len + 1, counts.size - at), buf)) {
            failed = true;
            return;
        }
        const char *data = buf.data(), *end = data + len;
        std::vector<quint32> &blocks = counts.blockEnds[size_t(p)];
        blocks.assign(size_t((len + kBlock - 1) / kBlock) + 1, 0);
        long long seen = 0;
        for (size_t b = 0; b + 1 < blocks.size(); ++b) {
            const char *from = data + qint64(b) * kBlock;
            seen += textpoints::countByte(from, std::min(from + kBlock, end), eol);
            blocks[b + 1] = quint32(seen);
        }
        ends[size_t(p)] = seen;
        if (const char *stray = strayLineEnd(data, end, data + buf.size(), eol))
            strayAfter[size_t(p)] = textpoints::countByte(data, stray, eol);
    });
    if (failed || !(counts.size == 0 || pieces.read(counts.size - 1, 1, lastByte)))
        return false;
    counts.before.assign(size_t(n) + 1, 0);
    for (int p = 0; p < n; ++p) {
        counts.before[size_t(p) + 1] = counts.before[size_t(p)] + ends[size_t(p)];
        if (counts.strayLine < 0 && strayAfter[size_t(p)] >= 0)
            counts.strayLine = counts.before[size_t(p)] + strayAfter[size_t(p)] + 1;
    }
    counts.lines = counts.before.back() + (lastByte[0] != eol ? 1 : 0);
    return true;
}

// Point lines where a header should begin: the scan before holds more
// points than its header announces, and its grid is not what the header
// says. The line is taken as it stands, not read again: a jump back makes
// the reader read its window anew, for every scan.
bool PTXScanSource::pointsWhereHeaderBegins(const TextLineReader &reader, const char *b,
                                            const char *e, const QString &path, int previous)
{
    double p[8];
    if (textpoints::parseNumbers(b, e, ' ', p, 8) < 3)
        return false;
    Scan surplus;
    surplus.file = path;
    Scan &before = previous >= 0 ? m_scans[previous] : surplus;
    const QString why =
        previous >= 0 ? QStringLiteral("point lines go on after the %1 x %2 points the scan's "
                                       "header at line %3 announces, from line %4")
                            .arg(before.rows)
                            .arg(before.cols)
                            .arg(before.dataLine - kHeaderLines)
                            .arg(reader.lineNumber())
                      : QStringLiteral("line %1 holds a point where a scan header begins")
                            .arg(reader.lineNumber());
    if (before.error.isEmpty())
        before.error = why;
    qWarning() << kIndexing << path << ":" << why;
    if (previous < 0) {
        surplus.name = QFileInfo(path).completeBaseName();
        m_scans.append(surplus);
    }
    return true;
}

// The scan whose header begins at b..e: appended to the scans, refused or
// skipped, and where its points stand in the file.
PTXScanSource::IndexStep PTXScanSource::indexScan(TextLineReader &reader, const char *b,
                                                  const char *e, const QString &path,
                                                  LineCounts &counts, WarningFold &fold)
{
    Scan s;
    s.file = path;
    s.rowMajor = m_rowMajor;
    PtxHeader h;
    if (!readPtxHeader(reader, b, e, h)) {
        // A line end of the other convention is what broke the header.
        const QString stray = counts.strayIn(h.line, reader.lineNumber() + 1);
        // A damaged header ends the file: what follows cannot be placed.
        return refuseRest(s, stray.isEmpty() ? h.error : stray);
    }
    if (h.empty) {
        fold.warn(warningText(kIndexing, path, ": the scan at line", h.line, "has", h.size[1], "x",
                              h.size[0], "cells, no point: skipped"));
        return IndexStep::Skipped;
    }
    s.cols = int(h.size[0]);
    s.rows = int(h.size[1]);
    const PtxPose pose = poseOf(h.stored, h.frame, h.line);
    s.motion = pose.motion;
    s.dataLine = reader.lineNumber() + 1;
    const qint64 points = qint64(s.rows) * qint64(s.cols);
    // The lines after a stray line end are one off: nothing more can be placed.
    QString why = counts.strayIn(h.line, s.dataLine + points - 1);
    const qint64 seen = std::max<qint64>(0, counts.lines - s.dataLine + 1);
    if (why.isEmpty() && seen < points)
        why = QStringLiteral("file is truncated: scan announces %1 points, the file ends "
                             "at line %2 after %3")
                  .arg(points)
                  .arg(counts.lines)
                  .arg(seen);
    if (!why.isEmpty())
        return refuseRest(s, why);
    QString malformed;
    if (!placePoints(reader, counts, s, malformed)) {
        qWarning() << kIndexing << "cannot read" << path;
        return IndexStep::Failed;
    }
    judgePtxScan(s, pose, h, malformed, path, fold);
    m_scans.append(s);
    return IndexStep::Indexed;
}

// The scan refused for why, the last of its file.
PTXScanSource::IndexStep PTXScanSource::refuseRest(Scan &s, const QString &why)
{
    s.error = why;
    qWarning() << kIndexing << s.file << ":" << s.error;
    s.name = QFileInfo(s.file).completeBaseName();
    m_scans.append(s);
    return IndexStep::Stop;
}

// The number of fields of the scan's point lines (malformed says why its
// first one is none) and the file offset of each of its runs; false when
// the file cannot be read.
bool PTXScanSource::placePoints(TextLineReader &reader, LineCounts &counts, Scan &s,
                                QString &malformed)
{
    const char *b = nullptr, *e = nullptr;
    if (reader.next(b, e)) {
        double p[8];
        s.fields = textpoints::parseNumbers(b, e, ' ', p, 8);
        if (s.fields != 3 && s.fields != 4 && s.fields != 7)
            malformed = malformedAt(s.dataLine, b, e, 0);
    }
    const qint64 points = qint64(s.rows) * qint64(s.cols);
    if (points > kWalkedPoints)
        return findRuns(counts, s);
    // The lines of a small scan are walked from its first point on: the
    // search over the file's pieces reads a whole piece for it.
    const qint64 stride = s.rowMajor ? s.cols : s.rows;
    s.runOffsets.fill(0, int(points / stride));
    bool walked = true;
    for (qint64 i = 0; walked && i < points; ++i) {
        if (i > 0)
            walked = reader.next(b, e);
        if (walked && i % stride == 0)
            s.runOffsets[int(i / stride)] = reader.lineOffset();
    }
    s.dataEnd = reader.nextOffset();
    return walked;
}

qint64 PTXScanSource::LineCounts::pastLineEnd(qint64 end, std::vector<char> &buf) const
{
    if (end <= 0)
        return 0;
    // The piece whose line ends reach end, then its block that does.
    const auto piece = std::lower_bound(before.begin() + 1, before.end(), end);
    if (piece == before.end())
        return size;
    const size_t p = size_t(piece - before.begin()) - 1;
    const quint32 local = quint32(end - before[p]); // the local-th line end of the piece
    const std::vector<quint32> &blocks = blockEnds[p];
    const size_t b =
        size_t(std::lower_bound(blocks.begin() + 1, blocks.end(), local) - blocks.begin()) - 1;
    const qint64 at = qint64(p) * kPiece + qint64(b) * kBlock;
    const qint64 len = std::min(kBlock, std::min(qint64(p + 1) * kPiece, size) - at);
    buf.resize(size_t(kBlock));
    if (len <= 0 || file->readAt(at, len, buf.data()) != len)
        return -1;
    const char *q = buf.data(), *stop = q + len;
    for (quint32 k = blocks[b]; q < stop; ++q) {
        q = static_cast<const char *>(std::memchr(q, eol, size_t(stop - q)));
        if (!q)
            break;
        if (++k == local)
            return at + (q - buf.data()) + 1;
    }
    return -1;
}

bool PTXScanSource::findRuns(LineCounts &counts, Scan &s)
{
    // A run found by its line end reads a block; the pass over the scan's
    // pieces reads all its text, which costs less only for runs some lines
    // long.
    const qint64 points = qint64(s.rows) * s.cols;
    const qint64 stride = s.rowMajor ? s.cols : s.rows;
    const int runs = int(points / stride);
    const double perLine = double(counts.size) / double(std::max<qint64>(counts.lines, 1));
    if (double(runs) * double(kBlock) * 4.0 > double(points) * perLine)
        return walkRuns(counts, s);
    // Run r starts past line end dataLine - 1 + r * stride, the scan's text
    // ends past line end dataLine - 1 + points.
    s.runOffsets.fill(0, runs);
    qint64 *offsets = s.runOffsets.data();
    qint64 dataEnd = 0;
    std::atomic<bool> failed{false};
    const int threads = ktdefs::workerThreads();
    std::vector<std::vector<char>> bufs(static_cast<size_t>(threads));
    const int chunks = std::min(runs + 1, threads * 8);
    ktdefs::parallelFor(chunks, threads, [&](int chunk, int worker) {
        const int first = ktdefs::pieceBegin(runs + 1, chunks, chunk);
        const int last = ktdefs::pieceBegin(runs + 1, chunks, chunk + 1);
        for (int r = first; r < last && !failed; ++r) {
            const qint64 lineEnd = s.dataLine - 1 + (r < runs ? r * stride : points);
            const qint64 at = counts.pastLineEnd(lineEnd, bufs[size_t(worker)]);
            if (at < 0)
                failed = true;
            else if (r < runs)
                offsets[r] = at;
            else
                dataEnd = at;
        }
    });
    s.dataEnd = dataEnd;
    return !failed;
}

bool PTXScanSource::walkRuns(LineCounts &counts, Scan &s)
{
    // Line k + 1 starts just past the k-th line end; the runs start at every
    // stride-th line from the first point, and the line after the last point
    // marks where the scan's text ends.
    const qint64 points = qint64(s.rows) * s.cols;
    const qint64 stride = s.rowMajor ? s.cols : s.rows;
    const qint64 firstEnd = s.dataLine - 1, lastEnd = s.dataLine + points - 1;
    s.runOffsets.fill(0, int(points / stride));
    const int n = int(counts.before.size()) - 1;
    std::atomic<bool> failed{false};
    qint64 *runs = s.runOffsets.data();
    qint64 dataEnd = counts.size;
    std::vector<PieceBuffer> &buffers = counts.buffers;
    ktdefs::parallelFor(n, int(buffers.size()), [&](int p, int worker) {
        const qint64 lo = counts.before[size_t(p)] + 1, hi = counts.before[size_t(p) + 1];
        if (hi < firstEnd || lo > lastEnd)
            return;
        PieceBuffer &buf = buffers[size_t(worker)];
        const qint64 at = qint64(p) * kPiece;
        if (!counts.file->read(at, std::min(kPiece, counts.size - at), buf)) {
            failed = true;
            return;
        }
        const char *data = buf.data(), *end = data + buf.size();
        qint64 k = lo;
        for (const char *q = data; q < end; ++k, ++q) {
            q = static_cast<const char *>(std::memchr(q, counts.eol, size_t(end - q)));
            if (!q || k > lastEnd)
                break;
            if (k < firstEnd)
                continue;
            const qint64 line = k + 1 - s.dataLine;
            if (line == points)
                dataEnd = at + (q - data) + 1;
            else if (line % stride == 0)
                runs[line / stride] = at + (q - data) + 1;
        }
    });
    s.dataEnd = dataEnd;
    return !failed;
}

QString PTXScanSource::getScanInfo(qint64 id)
{
    const Scan *s = scan(id);
    if (!s)
        return QString();
    if (!s->error.isEmpty())
        return s->error;
    return QStringLiteral("%1: %2 rows x %3 columns%4")
        .arg(s->name)
        .arg(s->rows)
        .arg(s->cols)
        .arg(s->fields == 7 ? QStringLiteral(", colour") : QString());
}

QString PTXScanSource::getScanFile(qint64 id)
{
    const Scan *s = scan(id);
    return s ? s->file : QString();
}

int PTXScanSource::loadScan(qint64 id)
{
    const Scan *s = scanToLoad(id);
    if (!s)
        return kReadError;
    if (!QFileInfo(s->file).isReadable()) {
        qWarning() << Q_FUNC_INFO << "cannot open" << s->file;
        return kReadError;
    }
    setLoaded(id);
    m_tally = CellTally();
    m_rowCursor.assign(s->rowMajor ? size_t(s->rows) : 0, 0);
    m_rowCursorCol.assign(s->rowMajor ? size_t(s->rows) : 0, -1);
    return kSuccess;
}

void PTXScanSource::closeFiles()
{
    m_tallyFold.summarise();
    m_readers.clear();
    m_tiles.clear();
}

bool PTXScanSource::hasReflectance(qint64 id)
{
    return anyScan(id, [](const Scan &s) { return s.fields != 3; });
}

bool PTXScanSource::hasColor(qint64 id)
{
    return anyScan(id, [](const Scan &s) { return s.fields == 7; });
}

void PTXScanSource::getRowsCols(qint64 id, int &rows, int &cols)
{
    const Scan *s = scan(id);
    rows = s ? s->rows : 0;
    cols = s ? s->cols : 0;
}

void PTXScanSource::getScanMotion(qint64 id, cv::Mat &motion)
{
    const Scan *s = scan(id);
    motion = s && !s->motion.empty() ? s->motion.clone() : cv::Mat();
}

int PTXScanSource::readScanLineBlock(qint64 id, std::shared_ptr<vyx::ScanLineBlock> &block)
{
    Scan *s = scan(id);
    if (!s || id != loadedScan()) {
        qWarning() << Q_FUNC_INFO << "scan" << id << "is not loaded";
        return kReadError;
    }
    const bool wantsRanges =
        (reflectanceDemand && s->fields != 3) || (colourDemand && s->fields == 7);
    if (wantsRanges && !s->rangesKnown && !surveyRanges(*s))
        return kReadError;
    if (!block)
        block = std::make_shared<vyx::ScanLineBlock>();

    int c0 = block->colStart, c1 = block->colEnd;
    if (c0 < 0) {
        const int chunk =
            std::max(1, properties().value(QStringLiteral("ssp_blockCols"), 512).toInt());
        c0 = int(nextPart());
        c1 = c0 + chunk - 1;
    } else if (c1 < 0) {
        c1 = s->cols - 1;
    }
    c1 = std::min(c1, s->cols - 1);
    const int r0 = block->rowStart < 0 ? 0 : block->rowStart;
    const int r1 = block->rowEnd < 0 ? s->rows - 1 : std::min(block->rowEnd, s->rows - 1);

    scanblock::releaseLayers(*block);
    block->scanID = id;
    block->scanName = s->name;
    block->rows = s->rows;
    block->cols = s->cols;
    block->isOrigin = true;
    block->sourceType = SST_PTX;
    block->motion = s->motion.clone();
    block->colStart = c0;
    block->colEnd = c1;
    block->rowStart = r0;
    block->rowEnd = r1;
    if (c0 > c1 || r0 > r1) {
        setNextPart(std::max<qint64>(nextPart(), c0));
        return kSuccess; // nothing left: an empty block ends the scan
    }

    const int n = c1 - c0 + 1, m = r1 - r0 + 1;
    scanblock::createLayers(*block, m, n, reflectanceDemand && s->fields != 3,
                            colourDemand && s->fields == 7);

    // The strip is cut into parts of neighbouring columns (or rows) of the
    // file, so each part is one stretch of text, a few per thread: the
    // stage's filters and encoders take cores from the parsing threads at
    // times, and parts of one per thread left the others waiting for the
    // one held back longest.
    const int runs = s->rowMajor ? m : n;
    const int threads = std::min(runs, ktdefs::workerThreads());
    const int parts = std::min(runs, threads * kPartsPerThread);
    m_readers.reserve(threads);
    while (int(m_tiles.size()) < threads)
        m_tiles.push_back(std::make_unique<ColumnTile>());
    std::vector<textpoints::PartFault> faults(static_cast<size_t>(parts));
    std::vector<CellTally> tallies(static_cast<size_t>(parts));
    ktdefs::parallelFor(parts, threads, [&](int part, int worker) {
        const int a = int(qint64(runs) * part / parts),
                  z = int(qint64(runs) * (part + 1) / parts) - 1;
        textpoints::PartFault &f = faults[size_t(part)];
        CellTally &t = tallies[size_t(part)];
        const bool ok =
            s->rowMajor
                ? parseRows(*s, worker, c0, c1, r0 + a, r0 + z, r0, *block, t, f.line, f.why)
                : parseColumns(*s, worker, c0 + a, c0 + z, r0, r1, *block, t, f.line, f.why);
        if (ok)
            f.line = -1;
    });
    if (const textpoints::PartFault *first = textpoints::firstFault(faults)) {
        qWarning() << Q_FUNC_INFO << s->file << ":" << first->why;
        noteReadFailure(QStringLiteral("%1: %2").arg(s->file, first->why));
        scanblock::releaseLayers(*block);
        return kReadError;
    }
    for (const CellTally &t : tallies) {
        m_tally.returns += t.returns;
        m_tally.notFinite += t.notFinite;
        m_tally.intensityOutside += t.intensityOutside;
        m_tally.colourOutside += t.colourOutside;
    }
    // Said once a scan, with the strip that ends it.
    if (c1 == s->cols - 1)
        reportTally(*s);
    setNextPart(c1 + 1);
    return kSuccess;
}

void PTXScanSource::reportTally(const Scan &s)
{
    if (m_tally.notFinite > 0)
        m_tallyFold.warn(warningText("PTXScanSource:", s.file, ": scan", s.name,
                                     ": cells whose position is not a finite number (NaN), read "
                                     "as cells without a return:",
                                     m_tally.notFinite));
    if (m_tally.intensityOutside > 0)
        m_tallyFold.warn(warningText("PTXScanSource:", s.file, ": scan", s.name,
                                     qPrintable(QStringLiteral(": intensities outside %1, the "
                                                               "range read from a sample of its "
                                                               "cells, clipped to it:")
                                                    .arg(s.intensity.text())),
                                     m_tally.intensityOutside, "of", m_tally.returns));
    if (m_tally.colourOutside > 0)
        m_tallyFold.warn(warningText("PTXScanSource:", s.file, ": scan", s.name,
                                     qPrintable(QStringLiteral(": colours outside %1, the range "
                                                               "read from a sample of its cells, "
                                                               "clipped to it:")
                                                    .arg(s.colour.text())),
                                     m_tally.colourOutside, "of", m_tally.returns));
    m_tally = CellTally();
}

bool PTXScanSource::surveyRanges(Scan &s)
{
    // Whole runs (columns, or rows of a file row after row) spread evenly
    // over the scan, each read as the strips read it.
    const qint64 runLength = s.rowMajor ? s.cols : s.rows;
    const int runs = s.runOffsets.size();
    const qint64 step = std::max<qint64>(1, qint64(runs) * runLength / kRangeSampleCells);
    const int sampled = int((runs + step - 1) / step);
    const int threads = std::max(1, std::min(sampled, ktdefs::workerThreads()));
    m_readers.reserve(threads);
    struct Part
    {
        pointranges::ValueSpan intensity, colour;
        bool failed = false;
    };
    std::vector<Part> parts(static_cast<size_t>(sampled));
    const Scan &cs = s;
    // A window of about a run's text: the runs read lie far apart.
    const double perRun = double(s.dataEnd - s.runOffsets.value(0)) / double(std::max(runs, 1));
    const size_t window = size_t(std::min(double(1 << 20), perRun * 1.25 + 4096));
    ktdefs::parallelFor(sampled, threads, [&](int k, int worker) {
        Part &part = parts[size_t(k)];
        const qint64 run = qint64(k) * step;
        TextLineReader &reader = m_readers.at(worker);
        reader.setWindow(window);
        reader.setReadEnd(run + 1 < runs ? cs.runOffsets[int(run + 1)] : cs.dataEnd);
        if (!reader.openOnce(cs.file) ||
            !reader.seek(cs.runOffsets[int(run)], cs.dataLine + run * runLength)) {
            part.failed = true;
            return;
        }
        const char *b = nullptr, *e = nullptr;
        double p[7];
        for (qint64 i = 0; i < runLength && reader.next(b, e); ++i) {
            // Malformed lines are the strips' to report.
            if (textpoints::parseReadLine(b, e, p, 7) != cs.fields || !isReturn(p))
                continue;
            part.intensity.add(p[3]);
            if (cs.fields == 7)
                for (int c = 4; c < 7; ++c)
                    part.colour.add(p[c]);
        }
    });
    pointranges::ValueSpan intensity, colour;
    for (const Part &part : parts) {
        if (part.failed) {
            qWarning() << Q_FUNC_INFO << "cannot read" << s.file;
            return false;
        }
        intensity.add(part.intensity);
        colour.add(part.colour);
    }
    s.intensity = ptxIntensityRange(intensity);
    s.colour = pointranges::colourRange(colour, false);
    s.rangesKnown = true;
    // The format's own ranges go without a word, as they always did.
    if (s.intensity.lo != 0.0 || s.intensity.hi != 1.0)
        m_tallyFold.warn(warningText(
            "PTXScanSource:", s.file, ": scan", s.name, ": intensities read from the range",
            qPrintable(s.intensity.text()), "(values of a sample of", intensity.count,
            "cells:", qPrintable(pointranges::spanText(intensity)), ")"));
    if (s.fields == 7 && (s.colour.lo != 0.0 || s.colour.hi != 255.0))
        m_tallyFold.warn(warningText("PTXScanSource:", s.file, ": scan", s.name,
                                     ": colours read from the range", qPrintable(s.colour.text()),
                                     "(values of a sample of", intensity.count,
                                     "cells:", qPrintable(pointranges::spanText(colour)), ")"));
    return true;
}

namespace {

// Stores the numbers of one point line of scan s in cell (row, col) of the block.
inline bool storePoint(const char *b, const char *e, const PTXScan &s, bool withReflectance,
                       bool withColor, vyx::ScanLineBlock &block, int row, int col,
                       PTXScanSource::CellTally &tally)
{
    const int fields = s.fields;
    double p[7];
    if (textpoints::parseReadLine(b, e, p, 7) != fields)
        return false;
    block.X(row, col) = p[0];
    block.Y(row, col) = p[1];
    block.Z(row, col) = p[2];
    const bool measured = isReturn(p);
    tallyCell(p, fields, measured, s, tally);
    block.valid(row, col) = measured ? 1 : 0;
    if (withReflectance)
        block.reflectance(row, col) = intensityByte(s, p[3]);
    if (withColor)
        block.color(row, col) = colourBytes(s, p);
    return true;
}

QString truncatedAt(qint64 line)
{
    return QStringLiteral("file is truncated at line %1").arg(line);
}

} // namespace

bool PTXScanSource::parseColumns(const Scan &s, int worker, int c0, int c1, int r0, int r1,
                                 vyx::ScanLineBlock &block, CellTally &tally, qint64 &line,
                                 QString &why)
{
    TextLineReader &reader = m_readers.at(worker);
    if (!reader.openOnce(s.file)) {
        line = s.dataLine + qint64(c0) * s.rows;
        why = QStringLiteral("cannot open the file again");
        return false;
    }
    reader.setWindow(size_t(1) << 20);
    reader.setReadEnd(c1 + 1 < s.runOffsets.size() ? s.runOffsets[c1 + 1] : s.dataEnd);
    if (!reader.seek(s.runOffsets[c0], s.dataLine + qint64(c0) * s.rows)) {
        line = s.dataLine + qint64(c0) * s.rows;
        why = QStringLiteral("cannot seek to column %1").arg(c0);
        return false;
    }
    const bool withReflectance = reflectanceDemand && !block.reflectance.empty();
    const bool withColor = colourDemand && !block.color.empty();
    const int first = block.colStart;
    ColumnTile &tile = *m_tiles[size_t(worker)];
    tile.reserve(r1 - r0 + 1, withReflectance, withColor);
    const char *b = nullptr, *e = nullptr;
    for (int t0 = c0; t0 <= c1; t0 += ColumnTile::kCols) {
        const int width = std::min(ColumnTile::kCols, c1 - t0 + 1);
        for (int k = 0; k < width; ++k) {
            for (int r = 0; r < s.rows; ++r) {
                if (!reader.next(b, e)) {
                    line = reader.lineNumber() + 1;
                    why = truncatedAt(line);
                    return false;
                }
                if (r < r0 || r > r1)
                    continue;
                if (!tile.parse(b, e, s, r - r0, k, tally)) {
                    line = reader.lineNumber();
                    why = malformedAt(line, b, e, s.fields);
                    return false;
                }
            }
        }
        tile.copyTo(block, t0 - first, width);
    }
    return true;
}

bool PTXScanSource::parseRows(const Scan &s, int worker, int c0, int c1, int r0, int rLast,
                              int rowFirst, vyx::ScanLineBlock &block, CellTally &tally,
                              qint64 &line, QString &why)
{
    TextLineReader &reader = m_readers.at(worker);
    const qint64 rowLine0 = s.dataLine + qint64(r0) * s.cols;
    if (!reader.openOnce(s.file)) {
        line = rowLine0;
        why = QStringLiteral("cannot open the file again");
        return false;
    }
    // A row is read in pieces, one strip at a time: a window of about the
    // strip's text keeps each pass from reading far into the row.
    const qint64 points = qint64(s.rows) * s.cols;
    const double perLine =
        double(s.dataEnd - s.runOffsets[0]) / double(std::max<qint64>(points, 1));
    const int n = c1 - c0 + 1;
    reader.setWindow(size_t(std::min(double(1 << 20), perLine * n * 1.25 + 4096)));
    reader.setReadEnd(-1);
    const bool withReflectance = reflectanceDemand && !block.reflectance.empty();
    const bool withColor = colourDemand && !block.color.empty();
    const char *b = nullptr, *e = nullptr;
    for (int r = r0; r <= rLast; ++r) {
        const qint64 rowLine = s.dataLine + qint64(r) * s.cols;
        // Strips taken in order go on where the last one ended; any other
        // strip starts at its row and skips the columns before it.
        const bool goOn = m_rowCursorCol[size_t(r)] == c0;
        const int skip = goOn ? 0 : c0;
        const bool placed = goOn ? reader.seek(m_rowCursor[size_t(r)], rowLine + c0)
                                 : reader.seek(s.runOffsets[r], rowLine);
        if (!placed) {
            line = rowLine;
            why = QStringLiteral("cannot seek to row %1").arg(r);
            return false;
        }
        for (int c = c0 - skip; c <= c1; ++c) {
            if (!reader.next(b, e)) {
                line = reader.lineNumber() + 1;
                why = truncatedAt(line);
                return false;
            }
            if (c < c0)
                continue;
            if (!storePoint(b, e, s, withReflectance, withColor, block, r - rowFirst, c - c0,
                            tally)) {
                line = reader.lineNumber();
                why = malformedAt(line, b, e, s.fields);
                return false;
            }
        }
        m_rowCursor[size_t(r)] = reader.nextOffset();
        m_rowCursorCol[size_t(r)] = c1 + 1;
    }
    return true;
}
