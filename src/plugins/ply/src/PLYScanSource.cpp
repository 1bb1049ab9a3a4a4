/*
 * Reads the vertices of ascii and binary PLY files as clouds of unordered points, in blocks of
 * index ranges. indexFile() parses the header, checks that the announced vertices are there and
 * adds the cloud; loadScan() opens the file and readPoints() fills blocks from it. Both
 * readPoints() and survey() go through visit(), which hands out vertices as doubles in header
 * order. survey() passes over a whole cloud for its box and value ranges, when they are first
 * needed, and keeps them in the cloud. Loading and surveying share the file handles, which visit()
 * reopens when closed.
 */
#include "PLYScanSource.h"

#include "VYXchunk.h"

#include <QDebug>
#include <QFileInfo>
#include <QStringList>
#include <QtEndian>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <vector>

namespace {

// Vertices decoded per read of a binary file.
const qint64 kBinaryBatch = 1 << 16;

// Reads one scalar at p, which need not be aligned, since binary records are packed. Multi-byte
// values are brought into host order as unsigned integers first and then cast or copied bit for
// bit: the bytes FE FF of a little-endian short give 65534 and so -2. Each of these types fits a
// double exactly.
double decode(const uchar *p, PLYHeader::Scalar type, bool big)
{
    auto u16 = [&] { return big ? qFromBigEndian<quint16>(p) : qFromLittleEndian<quint16>(p); };
    auto u32 = [&] { return big ? qFromBigEndian<quint32>(p) : qFromLittleEndian<quint32>(p); };
    auto u64 = [&] { return big ? qFromBigEndian<quint64>(p) : qFromLittleEndian<quint64>(p); };
    switch (type) {
    case PLYHeader::Int8:
        return double(qint8(p[0]));
    case PLYHeader::UInt8:
        return double(p[0]);
    case PLYHeader::Int16:
        return double(qint16(u16()));
    case PLYHeader::UInt16:
        return double(u16());
    case PLYHeader::Int32:
        return double(qint32(u32()));
    case PLYHeader::UInt32:
        return double(u32());
    case PLYHeader::Float32: {
        const quint32 bits = u32();
        float f;
        std::memcpy(&f, &bits, 4);
        return double(f);
    }
    case PLYHeader::Float64: {
        const quint64 bits = u64();
        double d;
        std::memcpy(&d, &bits, 8);
        return d;
    }
    }
    return 0.0;
}

bool isFloating(PLYHeader::Scalar type)
{
    return type == PLYHeader::Float32 || type == PLYHeader::Float64;
}

// The range a type of intensity says, or none (false) when only its values tell.
bool intensityRangeOfType(PLYHeader::Scalar type, pointranges::ByteRange &range)
{
    if (type == PLYHeader::UInt8)
        range = {0.0, 255.0};
    else if (type == PLYHeader::UInt16)
        range = {0.0, 65535.0};
    else
        return false;
    return true;
}

// Colours: only bytes say their range. Writers put 8-bit colours in 16-bit
// fields as often as they fill them, so those tell by their values too.
bool colourRangeOfType(PLYHeader::Scalar type, pointranges::ByteRange &range)
{
    if (type != PLYHeader::UInt8)
        return false;
    range = {0.0, 255.0};
    return true;
}

} // namespace

PLYScanSource::PLYScanSource()
    : ScanListSource(
          {SST_PLY, QStringLiteral("PLY Reader"), QStringLiteral("PLY"), {QStringLiteral("ply")}},
          std::make_unique<PLYWriter>())
{}

PLYScanSource::~PLYScanSource() = default;

// Returns false and adds nothing when the file is missing, its header cannot be parsed or its
// ascii data cannot be reached. A truncated file is still added, with the reason in c.error, which
// getScanInfo() then gives in place of a description.
bool PLYScanSource::indexFile(const QString &path)
{
    Cloud c;
    c.file = path;
    c.name = QFileInfo(path).completeBaseName();
    if (!QFileInfo::exists(path)) {
        qWarning() << Q_FUNC_INFO << "cannot open" << path;
        return false;
    }
    // The converter opens its input twice: the file read the first time is
    // not read, nor talked of, again.
    const QString identity = textpoints::fileIdentity(path);
    if (reuseIndexed(path, QString(), identity))
        return true;
    QString error;
    if (!c.header.parse(path, error)) {
        qWarning() << Q_FUNC_INFO << path << ":" << error;
        return false;
    }
    const PLYHeader &h = c.header;
    if (!h.unread.isEmpty()) {
        QStringList names;
        for (const QByteArray &n : h.unread)
            names << QString::fromLatin1(n.left(64));
        qWarning() << Q_FUNC_INFO << path
                   << ": vertex properties named like a colour or an intensity are not read:"
                   << qPrintable(names.join(QLatin1Char(' ')))
                   << "(a colour is read from red green blue, r g b, Rf Gf Bf or diffuse_red "
                      "diffuse_green diffuse_blue, an intensity from intensity, scalar_intensity "
                      "or reflectance)";
    }
    if (h.format == PLYHeader::Ascii) {
        TextLineReader reader;
        // headerLines + 1 is the number of the first data line, so later messages count lines from
        // the top of the file.
        if (!reader.open(path) || !reader.seek(h.dataOffset, h.headerLines + 1))
            return false;
        const char *b = nullptr, *e = nullptr;
        qint64 skipped = 0, points = 0;
        // Reading through the vertex lines once shows that they are all there and lets marks note
        // places from which visit() can start without going back to the first vertex.
        while (points < h.vertices && reader.next(b, e)) {
            if (skipped < h.linesBefore) {
                ++skipped;
                continue;
            }
            c.marks.note(points++, reader);
        }
        if (points < h.vertices)
            c.error = QStringLiteral("file is truncated: the header announces %1 vertices, the "
                                     "file ends at line %2 after %3")
                          .arg(h.vertices)
                          .arg(reader.lineNumber())
                          .arg(points);
        else
            reportSurplusLines(reader, h, path);
    } else {
        // The counts come from the file: check them against its bytes before
        // anything is allocated for them.
        const qint64 size = QFileInfo(path).size();
        const qint64 available = size - h.dataOffset - h.bytesBefore;
        // Division keeps a false count from overflowing a product: with 100 bytes available and a
        // stride of 15, 6 vertices pass and 7 do not. The stride is tested first because it is the
        // divisor.
        if (h.stride <= 0 || available < 0 || h.vertices > available / h.stride)
            c.error = QStringLiteral("file is truncated: the header announces %1 vertices of %2 "
                                     "bytes, the file holds %3 bytes of data")
                          .arg(h.vertices)
                          .arg(h.stride)
                          .arg(std::max<qint64>(available, 0));
    }
    if (!c.error.isEmpty())
        qWarning() << Q_FUNC_INFO << path << ":" << c.error;
    // The id is the cloud's index in m_scans, so it is taken before the append.
    const int id = m_scans.size();
    m_scans.append(c);
    motions.insert(id, cv::Mat::eye(4, 4, CV_64F));
    keepIndexed(path, QString(), identity, id);
    return true;
}

// Expects the reader just behind the last vertex line, where indexFile() leaves it, and reads on
// from there. It warns once, at the first line with content beyond what the header describes; the
// cloud is added all the same.
void PLYScanSource::reportSurplusLines(TextLineReader &reader, const PLYHeader &h,
                                       const QString &path)
{
    // The lines of the elements after the vertices belong to them; a line
    // beyond those is no part of the file the header describes, and what it
    // holds (a vertex more than counted, another cloud) is not read.
    const char *b = nullptr, *e = nullptr;
    for (qint64 k = 0; k < h.linesAfter; ++k)
        if (!reader.next(b, e))
            return;
    while (reader.next(b, e)) {
        if (textpoints::isBlank(b, e))
            continue;
        const QString after =
            h.linesAfter > 0
                ? QStringLiteral(" and the %1 lines of the elements after them").arg(h.linesAfter)
                : QString();
        qWarning().noquote() << Q_FUNC_INFO << path
                             << QStringLiteral(": lines go on after the %1 vertices the header "
                                               "announces%2, from line %3: not read")
                                    .arg(h.vertices)
                                    .arg(after)
                                    .arg(reader.lineNumber());
        return;
    }
}

// -1 marks an unknown id, 0 an empty cloud. The count is the announced one, even when the file is
// truncated.
qint64 PLYScanSource::pointCount(qint64 id)
{
    const Cloud *c = scan(id);
    return c ? c->header.vertices : -1;
}

QString PLYScanSource::getScanInfo(qint64 id)
{
    const Cloud *c = scan(id);
    if (!c)
        return QString();
    if (!c->error.isEmpty())
        return c->error;
    return QStringLiteral("%1: %2 points").arg(c->name).arg(c->header.vertices);
}

int PLYScanSource::loadScan(qint64 id)
{
    const Cloud *c = scanToLoad(id);
    if (!c)
        return kReadError;
    // Both handles are closed, since the cloud loaded before may be of the other format.
    closeFiles();
    const bool opened = c->header.format == PLYHeader::Ascii
                            ? m_reader.open(c->file)
                            : (m_binary.setFileName(c->file), m_binary.open(QIODevice::ReadOnly));
    if (!opened) {
        qWarning() << Q_FUNC_INFO << "cannot open" << c->file;
        return kReadError;
    }
    setLoaded(id);
    return kSuccess;
}

void PLYScanSource::closeFiles()
{
    m_reader.close();
    m_binary.close();
}

bool PLYScanSource::hasReflectance(qint64 id)
{
    return anyScan(id, [](const Cloud &c) { return c.header.intensity >= 0; });
}

bool PLYScanSource::hasColor(qint64 id)
{
    // red stands for all three channels, since the header resets them together when one is
    // missing.
    return anyScan(id, [](const Cloud &c) { return c.header.red >= 0; });
}

// Calls fn(index, values) for the vertices first to last, both included and in order. values holds
// one double per property, to be indexed by the header's roles, and is overwritten for the next
// vertex. A closed file is opened here and left open. On an error fn may already have seen part of
// the range, so what it gathered counts only with kSuccess.
template <class Fn> int PLYScanSource::visit(Cloud &c, qint64 first, qint64 last, Fn fn)
{
    const PLYHeader &h = c.header;
    const int np = h.properties.size();
    // As many as the header names: each is a line of it, so the file's size
    // bounds them.
    std::vector<double> buffer(size_t(np) + 1);
    double *values = buffer.data();
    if (h.format == PLYHeader::Ascii) {
        TextLineReader &reader = m_reader;
        if (!reader.isOpen() && !reader.open(c.file))
            return kReadError;
        // Reading starts from the mark at or before first, and the lines between the two are
        // passed over below.
        const int mark = LineMarks::markOf(first);
        if (!c.marks.seek(reader, mark))
            return kReadError;
        const char *b = nullptr, *e = nullptr;
        for (qint64 index = LineMarks::firstOf(mark); index <= last; ++index) {
            if (!reader.next(b, e)) {
                qWarning() << Q_FUNC_INFO << c.file << ": file is truncated at line"
                           << reader.lineNumber() + 1;
                return kReadError;
            }
            if (index < first)
                continue;
            // The limit of np + 1 leaves room for one number too many, so a line with 7 numbers
            // for 6 properties is refused rather than cut short.
            if (textpoints::parseNumbers(b, e, ' ', values, np + 1) != np) {
                qWarning() << Q_FUNC_INFO << c.file << ": malformed vertex at line"
                           << reader.lineNumber();
                return kReadError;
            }
            fn(index, values);
        }
        return kSuccess;
    }
    if (!m_binary.isOpen()) {
        m_binary.setFileName(c.file);
        if (!m_binary.open(QIODevice::ReadOnly))
            return kReadError;
    }
    const bool big = h.format == PLYHeader::BinaryBig;
    std::vector<uchar> bytes;
    // Batches bound the buffer however long the range is: vertices 0 to 99999 are read as 65536
    // and then 34464.
    for (qint64 start = first; start <= last; start += kBinaryBatch) {
        const qint64 n = std::min(kBinaryBatch, last - start + 1);
        bytes.resize(size_t(n * h.stride));
        // Each batch seeks to its own absolute position, so it does not matter where an earlier
        // read left the handle. A short read counts as an error.
        if (!m_binary.seek(h.dataOffset + h.bytesBefore + start * h.stride) ||
            m_binary.read(reinterpret_cast<char *>(bytes.data()), n * h.stride) != n * h.stride) {
            qWarning() << Q_FUNC_INFO << c.file << ": cannot read vertices from" << start;
            return kReadError;
        }
        for (qint64 i = 0; i < n; ++i) {
            const uchar *rec = bytes.data() + i * h.stride;
            for (int k = 0; k < np; ++k)
                values[k] = decode(rec + h.properties[k].offset, h.properties[k].type, big);
            fn(start + i, values);
        }
    }
    return kSuccess;
}

// Passes over the whole cloud once and stores the box and both value ranges together, so whichever
// is needed first saves the other a pass. On failure neither is marked as known, and a later call
// tries again. The handles are closed on return.
int PLYScanSource::survey(Cloud &c)
{
    const PLYHeader &h = c.header;
    const PLYHeader::Scalar intensityType =
        h.intensity >= 0 ? h.properties[h.intensity].type : PLYHeader::UInt8;
    const PLYHeader::Scalar colourType = h.red >= 0 ? h.properties[h.red].type : PLYHeader::UInt8;
    pointranges::ByteRange intensityRange, colourRange;
    const bool intensityByType =
        h.intensity < 0 || intensityRangeOfType(intensityType, intensityRange);
    const bool colourByType = h.red < 0 || colourRangeOfType(colourType, colourRange);
    // One pass over every vertex gives the box and, where the type does not
    // say it, the range the values were written in: floats from 0 to 1 as
    // well as raw counts or colour bytes, integers of 8, 12 or 16 bits or
    // signed 12 bits in wider fields. The first vertices alone may all be
    // dark, and the bright ones after them would be clipped.
    double lo[3] = {0, 0, 0}, hi[3] = {0, 0, 0};
    pointranges::ValueSpan intensity, colour;
    int status = kSuccess;
    qint64 placed = 0; // vertices whose position is finite, the only ones in the box
    if (h.vertices > 0)
        status = visit(c, 0, h.vertices - 1, [&](qint64, const double *v) {
            const double p[3] = {v[h.x], v[h.y], v[h.z]};
            if (std::isfinite(p[0]) && std::isfinite(p[1]) && std::isfinite(p[2])) {
                for (int k = 0; k < 3; ++k) {
                    // The first finite vertex sets both ends; starting from 0 would pull the
                    // origin into the box.
                    lo[k] = placed == 0 ? p[k] : std::min(lo[k], p[k]);
                    hi[k] = placed == 0 ? p[k] : std::max(hi[k], p[k]);
                }
                ++placed;
            }
            if (!intensityByType)
                intensity.add(v[h.intensity]);
            if (!colourByType) {
                colour.add(v[h.red]);
                colour.add(v[h.green]);
                colour.add(v[h.blue]);
            }
        });
    // The pass used the reading handles: leave them where a reader finds
    // them, reopened at its next block.
    closeFiles();
    if (status != kSuccess)
        return status;
    // Homogeneous columns, of a size that a 4 x 4 motion can multiply. Without a single finite
    // vertex both corners lie at the origin.
    c.boxMin = (cv::Mat_<double>(4, 1) << lo[0], lo[1], lo[2], 1.0);
    c.boxMax = (cv::Mat_<double>(4, 1) << hi[0], hi[1], hi[2], 1.0);
    c.boxKnown = true;
    // Ranges already taken stay, so that blocks served before and after map alike.
    if (c.rangesKnown)
        return kSuccess;
    c.rangesKnown = true;
    c.intensity = intensityByType
                      ? intensityRange
                      : pointranges::intensityRange(intensity, isFloating(intensityType), false);
    c.colour =
        colourByType ? colourRange : pointranges::colourRange(colour, isFloating(colourType));
    if (!intensityByType)
        qWarning() << Q_FUNC_INFO << c.file << ": intensities read from the range"
                   << qPrintable(c.intensity.text()) << "(values of all" << h.vertices
                   << "vertices:" << qPrintable(pointranges::spanText(intensity)) << ")";
    if (!colourByType)
        qWarning() << Q_FUNC_INFO << c.file << ": colours read from the range"
                   << qPrintable(c.colour.text()) << "(values of all" << h.vertices
                   << "vertices:" << qPrintable(pointranges::spanText(colour)) << ")";
    if (colour.negative > 0)
        qWarning() << Q_FUNC_INFO << c.file
                   << ": colour values below 0, clipped to 0:" << colour.negative << "of"
                   << colour.count;
    return kSuccess;
}

// Fills block with one row holding the points first to last. id is used as an index unchecked, so
// it has to be valid, and last - first + 1 has to fit an int.
int PLYScanSource::readPoints(qint64 id, qint64 first, qint64 last, vyx::ScanLineBlock &block)
{
    Cloud &c = m_scans[int(id)];
    const PLYHeader &h = c.header;
    const int n = int(last - first + 1);
    const bool withReflectance = reflectanceDemand && h.intensity >= 0;
    const bool withColor = colourDemand && h.red >= 0;
    // Positions need no range, so a load without intensity and colour is spared the full pass.
    // survey() closes the file, and visit() below opens it again.
    if ((withReflectance || withColor) && !c.rangesKnown) {
        const int status = survey(c);
        if (status != kSuccess)
            return status;
    }
    scanblock::createLayers(block, 1, n, withReflectance, withColor);
    const int status = visit(c, first, last, [&](qint64 index, const double *v) {
        const int i = int(index - first);
        // A vertex that is not finite keeps its place in the row, with zeros and valid 0, so
        // column i still stands for vertex first + i.
        const bool finite = std::isfinite(v[h.x]) && std::isfinite(v[h.y]) && std::isfinite(v[h.z]);
        c.notFinite += finite ? 0 : 1;
        block.X(0, i) = finite ? v[h.x] : 0.0;
        block.Y(0, i) = finite ? v[h.y] : 0.0;
        block.Z(0, i) = finite ? v[h.z] : 0.0;
        block.valid(0, i) = finite ? 1 : 0;
        if (withReflectance)
            block.reflectance(0, i) = c.intensity(v[h.intensity]);
        // The channels are stored red first, not in OpenCV's usual BGR order.
        if (withColor)
            block.color(0, i) = cv::Vec3b(pointranges::colourByte(c.colour, v[h.red]),
                                          pointranges::colourByte(c.colour, v[h.green]),
                                          pointranges::colourByte(c.colour, v[h.blue]));
    });
    // Said once a cloud, with the block that ends it.
    if (status == kSuccess && last == h.vertices - 1) {
        if (c.notFinite > 0)
            qWarning() << Q_FUNC_INFO << c.file
                       << ": vertices whose position is not a finite number (NaN or infinite), "
                          "read as no point:"
                       << c.notFinite << "of" << h.vertices;
        // Reset so that reading the cloud a second time counts from 0 again.
        c.notFinite = 0;
    }
    return status;
}

// Leaves both matrices empty when there is no box to give: an unknown id, a truncated file, no
// vertices or a failed survey. The box is in file coordinates; no motion is applied here.
void PLYScanSource::getBoundingBox(qint64 id, cv::Mat &min, cv::Mat &max)
{
    Cloud *c = scan(id);
    min = cv::Mat();
    max = cv::Mat();
    if (!c || !c->error.isEmpty() || c->header.vertices == 0)
        return;
    if (!c->boxKnown && survey(*c) != kSuccess)
        return;
    // Copying a cv::Mat shares its data, so clones keep callers from changing the stored box.
    min = c->boxMin.clone();
    max = c->boxMax.clone();
}
