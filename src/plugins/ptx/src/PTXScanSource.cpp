#include "PTXScanSource.h"

#include "VYXchunk.h"

#include <QDebug>
#include <QFileInfo>

#include <algorithm>
#include <cmath>

namespace {

const int kSuccess = 64;
const int kReadError = 0x400;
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

} // namespace

PTXScanSource::PTXScanSource() = default;

PTXScanSource::~PTXScanSource() = default;

void PTXScanSource::setProperties(const ScanSourceProperties &properties)
{
    m_properties = properties;
}

void PTXScanSource::release()
{
    m_writer.discard();
    m_reader.close();
    m_scans.clear();
    motions.clear();
    m_loaded = -1;
    m_nextColumn = 0;
    m_stop = false;
}

const PTXScanSource::Scan *PTXScanSource::scan(qint64 id) const
{
    if (id < 0 || id >= m_scans.size())
        return nullptr;
    return &m_scans[int(id)];
}

int PTXScanSource::open(QStringList &files)
{
    release();
    for (const QString &path : files) {
        if (!indexFile(path)) {
            release();
            return kReadError;
        }
    }
    if (m_scans.isEmpty()) {
        qWarning() << Q_FUNC_INFO << "no scans in" << files;
        return kReadError;
    }
    return kSuccess;
}

bool PTXScanSource::indexFile(const QString &path)
{
    TextLineReader reader;
    if (!reader.open(path)) {
        qWarning() << Q_FUNC_INFO << "cannot open" << path;
        return false;
    }
    const QString base = QFileInfo(path).completeBaseName();
    const int first = m_scans.size();
    for (;;) {
        // Blank lines may separate scans.
        const char *b = nullptr, *e = nullptr;
        qint64 headerOffset = 0;
        bool found = false;
        while (reader.next(b, e)) {
            if (!textpoints::isBlank(b, e)) {
                found = true;
                headerOffset = reader.lineOffset();
                break;
            }
        }
        if (!found)
            break;
        reader.seek(headerOffset, reader.lineNumber());

        Scan s;
        s.file = path;
        double v[4] = {0, 0, 0, 0};
        double size[2] = {0, 0};
        QString error;
        bool ok = readHeaderNumbers(reader, &size[0], 1, error) &&
                  readHeaderNumbers(reader, &size[1], 1, error);
        if (ok && (!isCount(size[0], kMaxCols) || !isCount(size[1], kMaxRows))) {
            error = QStringLiteral("scan size %1 x %2 in the header at line %3 is not usable")
                        .arg(size[1])
                        .arg(size[0])
                        .arg(reader.lineNumber() - 1);
            ok = false;
        }
        // Scanner position and axes: the transform below carries the pose.
        for (int i = 0; ok && i < 4; ++i)
            ok = readHeaderNumbers(reader, v, 3, error);
        cv::Mat stored(4, 4, CV_64F);
        for (int r = 0; ok && r < 4; ++r) {
            ok = readHeaderNumbers(reader, v, 4, error);
            for (int c = 0; ok && c < 4; ++c)
                stored.at<double>(r, c) = v[c];
        }
        if (!ok) {
            qWarning() << Q_FUNC_INFO << path << ":" << error;
            // A damaged header ends the file: what follows cannot be placed.
            s.error = error;
            s.name = base;
            m_scans.append(s);
            break;
        }
        s.cols = int(size[0]);
        s.rows = int(size[1]);
        // The file stores the transform for row vectors; ours act on columns.
        s.motion = stored.t();
        s.dataLine = reader.lineNumber() + 1;
        s.columnOffsets.reserve(s.cols);
        const qint64 points = qint64(s.rows) * qint64(s.cols);
        qint64 seen = 0;
        while (seen < points && reader.next(b, e)) {
            if (seen % s.rows == 0)
                s.columnOffsets.append(reader.lineOffset());
            if (seen == 0) {
                double p[8];
                s.fields = textpoints::parseNumbers(b, e, ' ', p, 8);
            }
            ++seen;
        }
        if (seen < points) {
            s.error = QStringLiteral("file is truncated: scan announces %1 points, the file ends "
                                     "at line %2 after %3")
                          .arg(points)
                          .arg(reader.lineNumber())
                          .arg(seen);
            qWarning() << Q_FUNC_INFO << path << ":" << s.error;
            s.name = base;
            m_scans.append(s);
            break;
        }
        if (s.fields != 4 && s.fields != 7) {
            s.error = QStringLiteral("malformed point at line %1").arg(s.dataLine);
            qWarning() << Q_FUNC_INFO << path << ":" << s.error;
        }
        m_scans.append(s);
    }
    const int count = m_scans.size() - first;
    for (int i = first; i < m_scans.size(); ++i) {
        m_scans[i].name = count == 1 ? base : QStringLiteral("%1_%2").arg(base).arg(i - first + 1);
        motions.insert(i, m_scans[i].motion.empty() ? cv::Mat() : m_scans[i].motion.clone());
    }
    if (count == 0)
        qWarning() << Q_FUNC_INFO << "no scan in" << path;
    return count > 0;
}

void PTXScanSource::getScanIDs(QList<qint64> &ids)
{
    ids.clear();
    for (int i = 0; i < m_scans.size(); ++i)
        ids.append(i);
}

QString PTXScanSource::getScanName(qint64 id)
{
    const Scan *s = scan(id);
    return s ? s->name : QString();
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

int PTXScanSource::loadScan(qint64 id)
{
    const Scan *s = scan(id);
    if (!s) {
        qWarning() << Q_FUNC_INFO << "no scan" << id;
        return kReadError;
    }
    if (!s->error.isEmpty()) {
        qWarning() << Q_FUNC_INFO << "scan" << id << "of" << s->file << ":" << s->error;
        return kReadError;
    }
    if (m_reader.fileName() != s->file || !m_reader.isOpen()) {
        if (!m_reader.open(s->file)) {
            qWarning() << Q_FUNC_INFO << "cannot open" << s->file;
            return kReadError;
        }
    }
    m_loaded = id;
    m_nextColumn = 0;
    return kSuccess;
}

void PTXScanSource::releaseScan(qint64 id)
{
    if (id == m_loaded) {
        m_loaded = -1;
        m_nextColumn = 0;
    }
}

void PTXScanSource::finishReading()
{
    m_reader.close();
}

bool PTXScanSource::hasReflectance(qint64 id)
{
    return id < 0 ? !m_scans.isEmpty() : scan(id) != nullptr;
}

bool PTXScanSource::hasColor(qint64 id)
{
    if (id < 0)
        return std::any_of(m_scans.begin(), m_scans.end(),
                           [](const Scan &s) { return s.fields == 7; });
    const Scan *s = scan(id);
    return s && s->fields == 7;
}

void PTXScanSource::getRowsCols(qint64 id, int &rows, int &cols)
{
    const Scan *s = scan(id);
    rows = s ? s->rows : 0;
    cols = s ? s->cols : 0;
}

void PTXScanSource::getBoundingBox(qint64 id, cv::Mat &min, cv::Mat &max)
{
    // Scans are in the scanner frame; their reach is the range limit.
    min = cv::Mat();
    max = cv::Mat();
}

void PTXScanSource::getScanMotion(qint64 id, cv::Mat &motion)
{
    const Scan *s = scan(id);
    motion = s && !s->motion.empty() ? s->motion.clone() : cv::Mat();
}

int PTXScanSource::readScanLineBlock(qint64 id, std::shared_ptr<vyx::ScanLineBlock> &block)
{
    const Scan *s = scan(id);
    if (!s || id != m_loaded) {
        qWarning() << Q_FUNC_INFO << "scan" << id << "is not loaded";
        return kReadError;
    }
    if (!block)
        block = std::make_shared<vyx::ScanLineBlock>();

    int c0 = block->colStart, c1 = block->colEnd;
    if (c0 < 0) {
        const int chunk =
            std::max(1, m_properties.value(QStringLiteral("ssp_blockCols"), 512).toInt());
        c0 = m_nextColumn;
        c1 = c0 + chunk - 1;
    } else if (c1 < 0) {
        c1 = s->cols - 1;
    }
    c1 = std::min(c1, s->cols - 1);
    const int r0 = block->rowStart < 0 ? 0 : block->rowStart;
    const int r1 = block->rowEnd < 0 ? s->rows - 1 : std::min(block->rowEnd, s->rows - 1);

    block->X.release();
    block->Y.release();
    block->Z.release();
    block->reflectance.release();
    block->color.release();
    block->valid.release();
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
        m_nextColumn = std::max(m_nextColumn, c0);
        return kSuccess; // nothing left: an empty block ends the scan
    }

    const int n = c1 - c0 + 1, m = r1 - r0 + 1;
    block->X.create(m, n);
    block->Y.create(m, n);
    block->Z.create(m, n);
    block->valid.create(m, n);
    const bool withReflectance = reflectanceDemand;
    const bool withColor = colourDemand && s->fields == 7;
    if (withReflectance)
        block->reflectance.create(m, n);
    if (withColor)
        block->color.create(m, n);

    auto fail = [&](const QString &why) {
        qWarning() << Q_FUNC_INFO << s->file << ":" << why;
        block->X.release();
        block->Y.release();
        block->Z.release();
        block->reflectance.release();
        block->color.release();
        block->valid.release();
        return kReadError;
    };
    if (!m_reader.isOpen() && !m_reader.open(s->file))
        return fail(QStringLiteral("cannot open the file again"));
    if (!m_reader.seek(s->columnOffsets[c0], s->dataLine + qint64(c0) * s->rows))
        return fail(QStringLiteral("cannot seek to column %1").arg(c0));

    double p[7];
    const char *b = nullptr, *e = nullptr;
    for (int c = 0; c < n; ++c) {
        for (int r = 0; r < s->rows; ++r) {
            if (!m_reader.next(b, e))
                return fail(
                    QStringLiteral("file is truncated at line %1").arg(m_reader.lineNumber() + 1));
            if (r < r0 || r > r1)
                continue;
            if (textpoints::parseNumbers(b, e, ' ', p, 7) != s->fields)
                return fail(
                    QStringLiteral("malformed point at line %1").arg(m_reader.lineNumber()));
            const int row = r - r0;
            block->X(row, c) = p[0];
            block->Y(row, c) = p[1];
            block->Z(row, c) = p[2];
            block->valid(row, c) = (p[0] == 0.0 && p[1] == 0.0 && p[2] == 0.0) ? 0 : 1;
            if (withReflectance)
                block->reflectance(row, c) = cv::saturate_cast<uchar>(p[3] * 255.0);
            if (withColor)
                block->color(row, c) =
                    cv::Vec3b(cv::saturate_cast<uchar>(p[4]), cv::saturate_cast<uchar>(p[5]),
                              cv::saturate_cast<uchar>(p[6]));
        }
    }
    m_nextColumn = c1 + 1;
    return kSuccess;
}

int PTXScanSource::initOutput(const QString &target, std::shared_ptr<vyx::ScanLineBlock> first)
{
    m_writer.discard();
    if (!first) {
        qWarning() << Q_FUNC_INFO << "no first block for" << target;
        return 0x800;
    }
    return m_writer.open(target, *first) ? 64 : 0x800;
}

void PTXScanSource::writeScanLineBlock(std::shared_ptr<vyx::ScanLineBlock> block)
{
    if (block && !m_stop)
        m_writer.write(*block);
}

int PTXScanSource::finalizeOutput(bool separated)
{
    Q_UNUSED(separated);
    if (m_stop) {
        m_writer.discard();
        return 0;
    }
    return m_writer.finish() ? 1 : 0;
}
