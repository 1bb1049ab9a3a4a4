#include "LASScanSource.h"

#include "VYXchunk.h"

#include <QDebug>
#include <QFileInfo>
#include <QtEndian>

#include <algorithm>
#include <limits>
#include <vector>

namespace {

const int kSuccess = 64;
const int kReadError = 0x400;
const int kSaveError = 0x800;
const qint64 kMaxChunk = qint64(1) << 24;
const qint64 kBatch = 1 << 16;

// Maps v from [lo, hi] onto 0..255.
struct ByteRange
{
    double lo = 0.0, scale = 255.0 / 65535.0;
    ByteRange(double low, double high) : lo(low), scale(high > low ? 255.0 / (high - low) : 0.0) {}
    uchar operator()(double v) const { return cv::saturate_cast<uchar>((v - lo) * scale); }
};

} // namespace

LASScanSource::LASScanSource() = default;

LASScanSource::~LASScanSource() = default;

void LASScanSource::setProperties(const ScanSourceProperties &properties)
{
    m_properties = properties;
}

void LASScanSource::release()
{
    m_writer.discard();
    m_file.close();
    m_clouds.clear();
    motions.clear();
    m_loaded = -1;
    m_nextPoint = 0;
    m_stop = false;
}

LASScanSource::Cloud *LASScanSource::cloud(qint64 id)
{
    if (id < 0 || id >= m_clouds.size())
        return nullptr;
    return &m_clouds[int(id)];
}

int LASScanSource::open(QStringList &files)
{
    release();
    for (const QString &path : files) {
        Cloud c;
        c.file = path;
        c.name = QFileInfo(path).completeBaseName();
        QString error;
        if (!c.header.read(path, error)) {
            qWarning() << Q_FUNC_INFO << path << ":" << error;
            release();
            return kReadError;
        }
        motions.insert(m_clouds.size(), cv::Mat::eye(4, 4, CV_64F));
        m_clouds.append(c);
    }
    if (m_clouds.isEmpty()) {
        qWarning() << Q_FUNC_INFO << "no clouds in" << files;
        return kReadError;
    }
    return kSuccess;
}

void LASScanSource::getScanIDs(QList<qint64> &ids)
{
    ids.clear();
    for (int i = 0; i < m_clouds.size(); ++i)
        ids.append(i);
}

QString LASScanSource::getScanName(qint64 id)
{
    const Cloud *c = cloud(id);
    return c ? c->name : QString();
}

QString LASScanSource::getScanInfo(qint64 id)
{
    const Cloud *c = cloud(id);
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
    const Cloud *c = cloud(id);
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
    m_loaded = id;
    m_nextPoint = 0;
    if (c->header.hasColour() && c->colourMax == 0.0)
        findColourRange(m_clouds[int(id)]);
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

void LASScanSource::releaseScan(qint64 id)
{
    if (id == m_loaded) {
        m_loaded = -1;
        m_nextPoint = 0;
    }
}

bool LASScanSource::hasColor(qint64 id)
{
    if (id < 0)
        return std::any_of(m_clouds.begin(), m_clouds.end(),
                           [](const Cloud &c) { return c.header.hasColour(); });
    const Cloud *c = cloud(id);
    return c && c->header.hasColour();
}

void LASScanSource::getRowsCols(qint64 id, int &rows, int &cols)
{
    const Cloud *c = cloud(id);
    rows = c ? 1 : 0;
    cols = c ? int(std::min<qint64>(c->header.points, std::numeric_limits<int>::max())) : 0;
}

void LASScanSource::getScanMotion(qint64 id, cv::Mat &motion)
{
    motion = cloud(id) ? cv::Mat(cv::Mat::eye(4, 4, CV_64F)) : cv::Mat();
}

void LASScanSource::getBoundingBox(qint64 id, cv::Mat &min, cv::Mat &max)
{
    const Cloud *c = cloud(id);
    min = cv::Mat();
    max = cv::Mat();
    if (!c)
        return;
    const LASHeader &h = c->header;
    min = (cv::Mat_<double>(4, 1) << h.min[0], h.min[1], h.min[2], 1.0);
    max = (cv::Mat_<double>(4, 1) << h.max[0], h.max[1], h.max[2], 1.0);
}

int LASScanSource::readPoints(const Cloud &c, qint64 first, qint64 last, vyx::ScanLineBlock &block)
{
    const LASHeader &h = c.header;
    const int n = int(last - first + 1);
    const bool withColor = colourDemand && h.hasColour();
    const ByteRange intensity(
        m_properties.value(QStringLiteral("ssp_lasminInt"), 0).toDouble(),
        m_properties.value(QStringLiteral("ssp_lasmaxInt"), 65535).toDouble());
    // A range the user set wins over the one the values suggest.
    const double minColour = m_properties.value(QStringLiteral("ssp_lasminColor"), 0).toDouble();
    double maxColour = m_properties.value(QStringLiteral("ssp_lasmaxColor"), 65535).toDouble();
    if (minColour == 0.0 && maxColour == 65535.0 && c.colourMax > 0.0)
        maxColour = c.colourMax;
    const ByteRange colour(minColour, maxColour);
    block.X.create(1, n);
    block.Y.create(1, n);
    block.Z.create(1, n);
    block.valid.create(1, n);
    if (reflectanceDemand)
        block.reflectance.create(1, n);
    if (withColor)
        block.color.create(1, n);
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

int LASScanSource::readScanLineBlock(qint64 id, std::shared_ptr<vyx::ScanLineBlock> &block)
{
    Cloud *c = cloud(id);
    if (!c || id != m_loaded) {
        qWarning() << Q_FUNC_INFO << "cloud" << id << "is not loaded";
        return kReadError;
    }
    if (!block)
        block = std::make_shared<vyx::ScanLineBlock>();
    const qint64 points = c->header.points;
    qint64 first = block->colStart, last = block->colEnd;
    if (first < 0) {
        const double wanted =
            m_properties.value(QStringLiteral("ssp_xyzPointNumBlockSize"), double(1 << 20))
                .toDouble();
        const qint64 chunk = std::clamp<qint64>(qint64(wanted), 1, kMaxChunk);
        first = m_nextPoint;
        last = first + chunk - 1;
    } else if (last < 0) {
        last = first + kMaxChunk - 1;
    }
    last = std::min(last, points - 1);
    last = std::min(last, first + kMaxChunk - 1);

    *block = vyx::ScanLineBlock();
    block->scanID = id;
    block->scanName = c->name;
    int rows = 0, cols = 0;
    getRowsCols(id, rows, cols);
    block->rows = rows;
    block->cols = cols;
    block->isOrigin = false;
    block->sourceType = SST_LAS;
    block->motion = cv::Mat_<double>::eye(4, 4);
    block->rowStart = 0;
    block->rowEnd = 0;
    block->colStart = int(std::min<qint64>(first, std::numeric_limits<int>::max()));
    block->colEnd = int(std::min<qint64>(last, std::numeric_limits<int>::max()));
    if (first > last) {
        m_nextPoint = std::max(m_nextPoint, first);
        return kSuccess;
    }
    const int status = readPoints(*c, first, last, *block);
    if (status != kSuccess) {
        *block = vyx::ScanLineBlock();
        block->scanID = id;
        return status;
    }
    m_nextPoint = last + 1;
    return kSuccess;
}

int LASScanSource::initOutput(const QString &target, std::shared_ptr<vyx::ScanLineBlock> first)
{
    m_writer.discard();
    if (!first) {
        qWarning() << Q_FUNC_INFO << "no first block for" << target;
        return kSaveError;
    }
    return m_writer.open(target, *first) ? kSuccess : kSaveError;
}

void LASScanSource::writeScanLineBlock(std::shared_ptr<vyx::ScanLineBlock> block)
{
    if (block && !m_stop)
        m_writer.write(*block);
}

int LASScanSource::finalizeOutput(bool separated)
{
    Q_UNUSED(separated);
    if (m_stop) {
        m_writer.discard();
        return 0;
    }
    return m_writer.finish() ? 1 : 0;
}
