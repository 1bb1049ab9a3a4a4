#include "LASScanSource.h"

#include "PositionalFile.h"
#include "VYXchunk.h"
#include "foundation/parallelFor.h"

#include <QDebug>
#include <QFileInfo>
#include <QtEndian>

#include <algorithm>
#include <vector>

namespace {

const qint64 kBatch = 1 << 16;

// Bytes of records one thread looks at at a time to find the ranges.
const qint64 kRangePieceBytes = qint64(4) << 20;

// The range of a value the user set, or the one the values show while the
// user's is the format's own.
pointranges::ByteRange chosenRange(double lo, double hi, double found)
{
    if (lo == 0.0 && hi == 65535.0 && found > 0.0)
        return {0.0, found};
    return {lo, hi};
}

} // namespace

LASScanSource::LASScanSource()
    : ScanListSource(
          {SST_LAS, QStringLiteral("LAS Reader"), QStringLiteral("LAS"), {QStringLiteral("las")}},
          std::make_unique<LASWriter>())
{}

LASScanSource::~LASScanSource() = default;

bool LASScanSource::indexFile(const QString &path)
{
    Cloud c;
    c.file = path;
    c.name = QFileInfo(path).completeBaseName();
    QString error;
    if (!c.header.read(path, error)) {
        qWarning() << Q_FUNC_INFO << path << ":" << error;
        return false;
    }
    // The header's count is what the writer meant to store; records beyond
    // it may be anything (an aborted rewrite, another program's appendix),
    // so they are not read, but the user hears of them.
    const LASHeader &h = c.header;
    if (h.points == 0 && h.records > 0)
        qWarning() << Q_FUNC_INFO << path << ": the header counts no points, yet the file holds"
                   << h.records << "point records; none is read";
    else if (h.records > h.points)
        qWarning() << Q_FUNC_INFO << path << ": the header counts" << h.points
                   << "points and those are read, yet the file holds" << h.records
                   << "point records";
    if (h.extendedAfterPoints)
        qWarning() << Q_FUNC_INFO << path
                   << ": extended records follow the points, though the header does not say "
                      "where they start; they are not read as points";
    motions.insert(m_scans.size(), cv::Mat::eye(4, 4, CV_64F));
    m_scans.append(c);
    return true;
}

qint64 LASScanSource::pointCount(qint64 id)
{
    const Cloud *c = scan(id);
    return c ? c->header.points : -1;
}

QString LASScanSource::getScanInfo(qint64 id)
{
    const Cloud *c = scan(id);
    if (!c)
        return QString();
    return QStringLiteral("%1: %2 points, LAS %3.%4 point format %5")
        .arg(c->name)
        .arg(c->header.points)
        .arg(c->header.versionMajor)
        .arg(c->header.versionMinor)
        .arg(c->header.pointFormat);
}

int LASScanSource::loadScan(qint64 id)
{
    Cloud *c = scan(id);
    if (!c) {
        qWarning() << Q_FUNC_INFO << "no cloud" << id;
        return kReadError;
    }
    m_file.close();
    m_file.setFileName(c->file);
    if (!m_file.open(QIODevice::ReadOnly)) {
        qWarning() << Q_FUNC_INFO << "cannot open" << c->file;
        return kReadError;
    }
    setLoaded(id);
    if (c->intensityMax == 0.0)
        findRanges(*c);
    return kSuccess;
}

void LASScanSource::findRanges(Cloud &c)
{
    // The format asks for 16-bit intensities and colours, yet many writers
    // store 8-bit values in those fields: with no value above 255 in any
    // record, the values are taken as 8-bit. Every record is looked at: the
    // records are of one size, so the pass costs one read of the file, in
    // pieces on every core, and no bright value is clipped for a sample
    // that missed it.
    const LASHeader &h = c.header;
    c.intensityMax = 65535.0;
    c.colourMax = 65535.0;
    if (h.points == 0)
        return; // nothing is read, and nothing to tell
    const PositionalFile file(c.file);
    if (!file.isOpen())
        return; // reading the points reports it
    const qint64 perPiece = std::max<qint64>(1, kRangePieceBytes / h.recordLength);
    const int pieces = int((h.points + perPiece - 1) / perPiece);
    const int threads = std::max(1, std::min(pieces, ktdefs::workerThreads()));
    const int co = h.colourOffset();
    struct Top
    {
        quint16 intensity = 0, colour = 0;
        bool read = true;
    };
    std::vector<Top> tops(static_cast<size_t>(pieces));
    std::vector<PositionalFile::Buffer> buffers(static_cast<size_t>(threads));
    ktdefs::parallelFor(pieces, threads, [&](int piece, int worker) {
        Top &top = tops[size_t(piece)];
        const qint64 first = qint64(piece) * perPiece;
        const qint64 count = std::min(perPiece, h.points - first);
        PositionalFile::Buffer &buffer = buffers[size_t(worker)];
        if (!file.read(h.pointOffset + first * h.recordLength, count * h.recordLength, buffer)) {
            top.read = false;
            return;
        }
        const uchar *rec = reinterpret_cast<const uchar *>(buffer.data());
        quint16 intensity = 0, colour = 0;
        for (qint64 k = 0; k < count; ++k, rec += h.recordLength) {
            intensity = std::max(intensity, qFromLittleEndian<quint16>(rec + 12));
            for (int j = 0; co >= 0 && j < 3; ++j)
                colour = std::max(colour, qFromLittleEndian<quint16>(rec + co + 2 * j));
        }
        top.intensity = intensity;
        top.colour = colour;
    });
    quint16 intensityTop = 0, colourTop = 0;
    for (const Top &top : tops) {
        if (!top.read)
            return; // reading the points reports it
        intensityTop = std::max(intensityTop, top.intensity);
        colourTop = std::max(colourTop, top.colour);
    }
    c.intensityMax = intensityTop <= 255 ? 255.0 : 65535.0;
    qWarning() << Q_FUNC_INFO << c.file << ": intensities read as"
               << (intensityTop <= 255 ? "8-bit" : "16-bit") << "values (the largest of all"
               << h.points << "points is" << intensityTop << ")";
    if (co < 0)
        return;
    c.colourMax = colourTop <= 255 ? 255.0 : 65535.0;
    qWarning() << Q_FUNC_INFO << c.file << ": colours read as"
               << (colourTop <= 255 ? "8-bit" : "16-bit") << "values (the largest of all"
               << h.points << "points is" << colourTop << ")";
}

bool LASScanSource::hasColor(qint64 id)
{
    return anyScan(id, [](const Cloud &c) { return c.header.hasColour(); });
}

void LASScanSource::getBoundingBox(qint64 id, cv::Mat &min, cv::Mat &max)
{
    const Cloud *c = scan(id);
    min = cv::Mat();
    max = cv::Mat();
    if (!c)
        return;
    const LASHeader &h = c->header;
    min = (cv::Mat_<double>(4, 1) << h.min[0], h.min[1], h.min[2], 1.0);
    max = (cv::Mat_<double>(4, 1) << h.max[0], h.max[1], h.max[2], 1.0);
}

int LASScanSource::readPoints(qint64 id, qint64 first, qint64 last, vyx::ScanLineBlock &block)
{
    Cloud &c = m_scans[int(id)];
    const LASHeader &h = c.header;
    const int n = int(last - first + 1);
    const bool withColor = colourDemand && h.hasColour();
    // A range the user set wins over the one the values suggest.
    const pointranges::ByteRange intensity = chosenRange(
        properties().value(QStringLiteral("ssp_lasminInt"), 0).toDouble(),
        properties().value(QStringLiteral("ssp_lasmaxInt"), 65535).toDouble(), c.intensityMax);
    const pointranges::ByteRange colour = chosenRange(
        properties().value(QStringLiteral("ssp_lasminColor"), 0).toDouble(),
        properties().value(QStringLiteral("ssp_lasmaxColor"), 65535).toDouble(), c.colourMax);
    scanblock::createLayers(block, 1, n, reflectanceDemand, withColor);
    if (!m_file.isOpen()) {
        m_file.setFileName(c.file);
        if (!m_file.open(QIODevice::ReadOnly))
            return kReadError;
    }
    const int co = h.colourOffset();
    // Values beyond the range taken (from the points looked at, or the
    // user's) are clipped to it; they are counted, and said once a cloud.
    auto beyond = [](const pointranges::ByteRange &r, quint16 v) { return v < r.lo || v > r.hi; };
    std::vector<uchar> buffer;
    for (qint64 start = first; start <= last; start += kBatch) {
        const qint64 count = std::min(kBatch, last - start + 1);
        const qint64 bytes = count * h.recordLength;
        buffer.resize(size_t(bytes));
        if (!m_file.seek(h.pointOffset + start * h.recordLength) ||
            m_file.read(reinterpret_cast<char *>(buffer.data()), bytes) != bytes) {
            qWarning() << Q_FUNC_INFO << c.file << ": cannot read points from" << start;
            return kReadError;
        }
        for (qint64 k = 0; k < count; ++k) {
            const uchar *rec = buffer.data() + k * h.recordLength;
            const int i = int(start - first + k);
            block.X(0, i) = qFromLittleEndian<qint32>(rec) * h.scale[0] + h.offset[0];
            block.Y(0, i) = qFromLittleEndian<qint32>(rec + 4) * h.scale[1] + h.offset[1];
            block.Z(0, i) = qFromLittleEndian<qint32>(rec + 8) * h.scale[2] + h.offset[2];
            block.valid(0, i) = 1;
            if (reflectanceDemand) {
                const quint16 v = qFromLittleEndian<quint16>(rec + 12);
                c.intensitiesBeyond += beyond(intensity, v) ? 1 : 0;
                block.reflectance(0, i) = intensity(v);
            }
            if (withColor) {
                const quint16 r = qFromLittleEndian<quint16>(rec + co),
                              g = qFromLittleEndian<quint16>(rec + co + 2),
                              b = qFromLittleEndian<quint16>(rec + co + 4);
                c.coloursBeyond +=
                    beyond(colour, r) || beyond(colour, g) || beyond(colour, b) ? 1 : 0;
                block.color(0, i) = cv::Vec3b(pointranges::colourByte(colour, r),
                                              pointranges::colourByte(colour, g),
                                              pointranges::colourByte(colour, b));
            }
        }
    }
    if (last == h.points - 1) {
        if (c.intensitiesBeyond > 0)
            qWarning() << Q_FUNC_INFO << c.file << ": intensities beyond the range"
                       << qPrintable(intensity.text())
                       << "they were read from, clipped to it:" << c.intensitiesBeyond << "of"
                       << h.points << "points";
        if (c.coloursBeyond > 0)
            qWarning() << Q_FUNC_INFO << c.file << ": colours beyond the range"
                       << qPrintable(colour.text())
                       << "they were read from, clipped to it:" << c.coloursBeyond << "of"
                       << h.points << "points";
        c.intensitiesBeyond = 0;
        c.coloursBeyond = 0;
    }
    return kSuccess;
}
