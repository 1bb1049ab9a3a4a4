#include "LASScanSource.h"

#include "VYXchunk.h"

#include <QDebug>
#include <QFileInfo>
#include <QtEndian>

#include <algorithm>
#include <vector>

namespace {

const qint64 kBatch = 1 << 16;

// Maps v from [lo, hi] onto 0..255.
struct ByteRange
{
    double lo = 0.0, scale = 255.0 / 65535.0;
    ByteRange(double low, double high) : lo(low), scale(high > low ? 255.0 / (high - low) : 0.0) {}
    uchar operator()(double v) const { return cv::saturate_cast<uchar>((v - lo) * scale); }
};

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
    if (c->header.hasColour() && c->colourMax == 0.0)
        findColourRange(*c);
    return kSuccess;
}

void LASScanSource::findColourRange(Cloud &c)
{
    // The format asks for 16-bit colours, yet many writers store 8-bit
    // values in those fields: with no value above 255 among the first
    // points, the colours are taken as 8-bit.
    const LASHeader &h = c.header;
    const qint64 count =
        std::min<qint64>(h.points, std::max<qint64>(1, (qint64(4) << 20) / h.recordLength));
    const qint64 bytes = count * h.recordLength;
    std::vector<uchar> buffer(size_t(std::max<qint64>(bytes, 0)));
    c.colourMax = 65535.0;
    if (count <= 0 || !m_file.seek(h.pointOffset) ||
        m_file.read(reinterpret_cast<char *>(buffer.data()), bytes) != bytes)
        return;
    const int co = h.colourOffset();
    quint16 top = 0;
    for (qint64 k = 0; k < count; ++k) {
        const uchar *rec = buffer.data() + k * h.recordLength;
        for (int j = 0; j < 3; ++j)
            top = std::max(top, qFromLittleEndian<quint16>(rec + co + 2 * j));
    }
    c.colourMax = top <= 255 ? 255.0 : 65535.0;
    qWarning() << Q_FUNC_INFO << c.file << ": colours read as" << (top <= 255 ? "8-bit" : "16-bit")
               << "values (the largest of the first" << count << "points is" << top << ")";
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
    const Cloud &c = m_scans[int(id)];
    const LASHeader &h = c.header;
    const int n = int(last - first + 1);
    const bool withColor = colourDemand && h.hasColour();
    const ByteRange intensity(
        properties().value(QStringLiteral("ssp_lasminInt"), 0).toDouble(),
        properties().value(QStringLiteral("ssp_lasmaxInt"), 65535).toDouble());
    // A range the user set wins over the one the values suggest.
    const double minColour = properties().value(QStringLiteral("ssp_lasminColor"), 0).toDouble();
    double maxColour = properties().value(QStringLiteral("ssp_lasmaxColor"), 65535).toDouble();
    if (minColour == 0.0 && maxColour == 65535.0 && c.colourMax > 0.0)
        maxColour = c.colourMax;
    const ByteRange colour(minColour, maxColour);
    scanblock::createLayers(block, 1, n, reflectanceDemand, withColor);
    if (!m_file.isOpen()) {
        m_file.setFileName(c.file);
        if (!m_file.open(QIODevice::ReadOnly))
            return kReadError;
    }
    const int co = h.colourOffset();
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
            if (reflectanceDemand)
                block.reflectance(0, i) = intensity(qFromLittleEndian<quint16>(rec + 12));
            if (withColor)
                block.color(0, i) = cv::Vec3b(colour(qFromLittleEndian<quint16>(rec + co)),
                                              colour(qFromLittleEndian<quint16>(rec + co + 2)),
                                              colour(qFromLittleEndian<quint16>(rec + co + 4)));
        }
    }
    return kSuccess;
}
