#include "PTSScanSource.h"

#include "VYXchunk.h"
#include "foundation/parallelFor.h"

#include <QDebug>
#include <QFileInfo>

#include <sys/stat.h>

#include <algorithm>
#include <cmath>
#include <limits>

namespace {

const int kSuccess = 64;
const int kReadError = 0x400;
const int kSaveError = 0x800;
const qint64 kStride = 4096;
// Points per block when the caller asks for "the next part"; the property
// is clamped so that one block stays a sane allocation.
const qint64 kMaxChunk = qint64(1) << 24;

bool usableFieldCount(int n)
{
    return n == 3 || n == 4 || n == 6 || n == 7;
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

QString PTSScanSource::fileIdentity(const QString &path)
{
    struct stat st
    {
    };
    if (::stat(QFile::encodeName(path).constData(), &st) != 0)
        return QString();
    return QStringLiteral("%1 %2 %3.%4")
        .arg(st.st_ino)
        .arg(st.st_size)
        .arg(st.st_mtim.tv_sec)
        .arg(st.st_mtim.tv_nsec);
}

size_t PTSScanSource::windowFor(const Cloud &c, int mark)
{
    // A part reads the lines from its mark to the next one: a larger window
    // would read (and copy) the following parts' lines for nothing, and
    // every part is read by some thread.
    if (mark + 1 < c.marks.size())
        return size_t(c.marks[mark + 1] - c.marks[mark]) + 1;
    return size_t(1) << 20;
}

PTSScanSource::PTSScanSource() = default;

PTSScanSource::~PTSScanSource() = default;

void PTSScanSource::setProperties(const ScanSourceProperties &properties)
{
    m_properties = properties;
}

char PTSScanSource::separator() const
{
    const QString sep =
        m_properties.value(QStringLiteral("ssp_xyzseparator"), QStringLiteral(" ")).toString();
    if (sep.isEmpty() || sep.at(0).isSpace())
        return ' ';
    return sep.at(0).toLatin1();
}

void PTSScanSource::release()
{
    m_writer.discard();
    m_reader.close();
    m_readers.clear();
    m_clouds.clear();
    motions.clear();
    m_loaded = -1;
    m_nextPoint = 0;
    m_stop = false;
}

PTSScanSource::Cloud *PTSScanSource::cloud(qint64 id)
{
    if (id < 0 || id >= m_clouds.size())
        return nullptr;
    return &m_clouds[int(id)];
}

int PTSScanSource::open(QStringList &files)
{
    release();
    for (const QString &path : files) {
        if (!indexFile(path)) {
            release();
            return kReadError;
        }
    }
    if (m_clouds.isEmpty()) {
        qWarning() << Q_FUNC_INFO << "no clouds in" << files;
        return kReadError;
    }
    return kSuccess;
}

bool PTSScanSource::indexFile(const QString &path)
{
    TextLineReader reader;
    if (!reader.open(path)) {
        qWarning() << Q_FUNC_INFO << "cannot open" << path;
        return false;
    }
    const QFileInfo info(path);
    const bool pts = info.suffix().compare(QStringLiteral("pts"), Qt::CaseInsensitive) == 0;
    const char sep = separator();
    const int first = m_clouds.size();
    // The converter opens its input twice, to learn the clouds and to
    // convert them; an unchanged file is not counted again.
    const QString identity = fileIdentity(path);
    if (!identity.isEmpty() && m_lastIndexed.path == path && m_lastIndexed.separator == sep &&
        m_lastIndexed.identity == identity) {
        for (const Cloud &c : qAsConst(m_lastIndexed.clouds)) {
            motions.insert(m_clouds.size(), cv::Mat::eye(4, 4, CV_64F));
            m_clouds.append(c);
        }
        return !m_lastIndexed.clouds.isEmpty();
    }
    const char *b = nullptr, *e = nullptr;
    bool more = reader.next(b, e);
    while (more) {
        if (textpoints::isBlank(b, e)) {
            more = reader.next(b, e);
            continue;
        }
        Cloud c;
        c.file = path;
        c.pts = pts;
        qint64 announced = -1;
        const qint64 headerLine = reader.lineNumber();
        if (pts && isCountLine(b, e, announced))
            more = reader.next(b, e);
        // Count the points, remembering where every kStride-th one starts.
        while (more && (announced < 0 || c.points < announced)) {
            if (!textpoints::isBlank(b, e)) {
                if (c.points % kStride == 0) {
                    c.marks.append(reader.lineOffset());
                    c.markLines.append(reader.lineNumber());
                }
                if (c.points == 0) {
                    double v[8];
                    c.fields = textpoints::parseNumbers(b, e, sep, v, 8);
                    if (!usableFieldCount(c.fields))
                        c.error =
                            QStringLiteral("malformed point at line %1").arg(reader.lineNumber());
                }
                ++c.points;
            }
            more = reader.next(b, e);
        }
        if (announced >= 0 && c.points < announced)
            c.error = QStringLiteral("file is truncated: the cloud at line %1 announces %2 points, "
                                     "the file ends at line %3 after %4")
                          .arg(headerLine)
                          .arg(announced)
                          .arg(reader.lineNumber())
                          .arg(c.points);
        if (!c.error.isEmpty())
            qWarning() << Q_FUNC_INFO << path << ":" << c.error;
        if (c.points > 0 || !c.error.isEmpty())
            m_clouds.append(c);
    }
    const int count = m_clouds.size() - first;
    const QString base = info.completeBaseName();
    for (int i = first; i < m_clouds.size(); ++i) {
        m_clouds[i].name = count == 1 ? base : QStringLiteral("%1_%2").arg(base).arg(i - first + 1);
        motions.insert(i, cv::Mat::eye(4, 4, CV_64F));
    }
    if (count == 0)
        qWarning() << Q_FUNC_INFO << "no points in" << path;
    m_lastIndexed.path = path;
    m_lastIndexed.separator = sep;
    m_lastIndexed.identity = identity;
    m_lastIndexed.clouds = m_clouds.mid(first);
    return count > 0;
}

void PTSScanSource::getScanIDs(QList<qint64> &ids)
{
    ids.clear();
    for (int i = 0; i < m_clouds.size(); ++i)
        ids.append(i);
}

QString PTSScanSource::getScanName(qint64 id)
{
    const Cloud *c = cloud(id);
    return c ? c->name : QString();
}

QString PTSScanSource::getScanInfo(qint64 id)
{
    const Cloud *c = cloud(id);
    if (!c)
        return QString();
    if (!c->error.isEmpty())
        return c->error;
    return QStringLiteral("%1: %2 points").arg(c->name).arg(c->points);
}

int PTSScanSource::loadScan(qint64 id)
{
    const Cloud *c = cloud(id);
    if (!c) {
        qWarning() << Q_FUNC_INFO << "no cloud" << id;
        return kReadError;
    }
    if (!c->error.isEmpty()) {
        qWarning() << Q_FUNC_INFO << "cloud" << id << "of" << c->file << ":" << c->error;
        return kReadError;
    }
    if (m_reader.fileName() != c->file || !m_reader.isOpen()) {
        if (!m_reader.open(c->file)) {
            qWarning() << Q_FUNC_INFO << "cannot open" << c->file;
            return kReadError;
        }
    }
    m_loaded = id;
    m_nextPoint = 0;
    return kSuccess;
}

void PTSScanSource::releaseScan(qint64 id)
{
    if (id == m_loaded) {
        m_loaded = -1;
        m_nextPoint = 0;
    }
}

void PTSScanSource::finishReading()
{
    m_reader.close();
    m_readers.clear();
}

bool PTSScanSource::hasReflectance(qint64 id)
{
    auto has = [](const Cloud &c) { return c.fields == 4 || c.fields == 7; };
    if (id < 0)
        return std::any_of(m_clouds.begin(), m_clouds.end(), has);
    const Cloud *c = cloud(id);
    return c && has(*c);
}

bool PTSScanSource::hasColor(qint64 id)
{
    auto has = [](const Cloud &c) { return c.fields >= 6; };
    if (id < 0)
        return std::any_of(m_clouds.begin(), m_clouds.end(), has);
    const Cloud *c = cloud(id);
    return c && has(*c);
}

void PTSScanSource::getRowsCols(qint64 id, int &rows, int &cols)
{
    // A cloud is one row of points; counts beyond an int are cut to the
    // largest, the blocks carry their own ranges.
    const Cloud *c = cloud(id);
    rows = c ? 1 : 0;
    cols = c ? int(std::min<qint64>(c->points, std::numeric_limits<int>::max())) : 0;
}

void PTSScanSource::getScanMotion(qint64 id, cv::Mat &motion)
{
    motion = cloud(id) ? cv::Mat(cv::Mat::eye(4, 4, CV_64F)) : cv::Mat();
}

void PTSScanSource::getBoundingBox(qint64 id, cv::Mat &min, cv::Mat &max)
{
    Cloud *c = cloud(id);
    min = cv::Mat();
    max = cv::Mat();
    if (!c || !c->error.isEmpty())
        return;
    if (!c->boxKnown) {
        // One pass over the cloud the first time anyone asks, a part per
        // mark on all cores: on one thread the pass took as long as the
        // whole conversion's reading.
        const int parts = c->marks.size();
        const int threads = std::max(1, std::min(parts, ktdefs::workerThreads()));
        while (int(m_readers.size()) < threads)
            m_readers.push_back(std::make_unique<TextLineReader>());
        struct Box
        {
            double lo[3] = {0, 0, 0}, hi[3] = {0, 0, 0};
            qint64 seen = 0;
            qint64 badLine = -1;
        };
        std::vector<Box> boxes(static_cast<size_t>(parts));
        const char sep = separator();
        ktdefs::parallelFor(parts, threads, [&](int part, int worker) {
            Box &box = boxes[size_t(part)];
            TextLineReader &reader = *m_readers[size_t(worker)];
            if ((reader.fileName() != c->file || !reader.isOpen()) && !reader.open(c->file)) {
                box.badLine = 0;
                return;
            }
            reader.setWindow(windowFor(*c, part));
            if (!reader.seek(c->marks[part], c->markLines[part])) {
                box.badLine = c->markLines[part];
                return;
            }
            const qint64 count = std::min(kStride, c->points - qint64(part) * kStride);
            const char *b = nullptr, *e = nullptr;
            double p[3];
            // Kept in locals: the parts' boxes share cache lines.
            double lo[3] = {0, 0, 0}, hi[3] = {0, 0, 0};
            qint64 seen = 0;
            while (seen < count && reader.next(b, e)) {
                if (textpoints::isBlank(b, e))
                    continue;
                // Only the coordinates count here; reading the points checks
                // every field of the line.
                if (textpoints::parseLeading(b, e, sep, p, 3) != 3) {
                    box.badLine = reader.lineNumber();
                    return;
                }
                for (int i = 0; i < 3; ++i) {
                    lo[i] = seen == 0 ? p[i] : std::min(lo[i], p[i]);
                    hi[i] = seen == 0 ? p[i] : std::max(hi[i], p[i]);
                }
                ++seen;
            }
            std::copy(lo, lo + 3, box.lo);
            std::copy(hi, hi + 3, box.hi);
            box.seen = seen;
        });
        // Parts join in file order, so the box is the one a single pass gives.
        double lo[3] = {0, 0, 0}, hi[3] = {0, 0, 0};
        qint64 seen = 0;
        for (const Box &box : boxes) {
            if (box.badLine >= 0) {
                qWarning() << Q_FUNC_INFO << c->file << ": cannot read the point at line"
                           << box.badLine;
                return;
            }
            for (int i = 0; i < 3 && box.seen > 0; ++i) {
                lo[i] = seen == 0 ? box.lo[i] : std::min(lo[i], box.lo[i]);
                hi[i] = seen == 0 ? box.hi[i] : std::max(hi[i], box.hi[i]);
            }
            seen += box.seen;
        }
        c->boxMin = (cv::Mat_<double>(4, 1) << lo[0], lo[1], lo[2], 1.0);
        c->boxMax = (cv::Mat_<double>(4, 1) << hi[0], hi[1], hi[2], 1.0);
        c->boxKnown = true;
    }
    min = c->boxMin.clone();
    max = c->boxMax.clone();
}

int PTSScanSource::readPoints(Cloud &c, qint64 first, qint64 last, vyx::ScanLineBlock &block)
{
    const int n = int(last - first + 1);
    const bool withReflectance = reflectanceDemand && (c.fields == 4 || c.fields == 7);
    const bool withColor = colourDemand && c.fields >= 6;
    block.X.create(1, n);
    block.Y.create(1, n);
    block.Z.create(1, n);
    block.valid.create(1, n);
    if (withReflectance)
        block.reflectance.create(1, n);
    if (withColor)
        block.color.create(1, n);

    // One part per mark the range touches, handed out to the threads in
    // order; each part starts at its mark, so no thread reads another's lines.
    const qint64 firstMark = first / kStride, lastMark = last / kStride;
    const int parts = int(lastMark - firstMark + 1);
    const int threads = std::min(parts, ktdefs::workerThreads());
    while (int(m_readers.size()) < threads)
        m_readers.push_back(std::make_unique<TextLineReader>());
    struct Fault
    {
        qint64 line = -1;
        QString why;
    };
    std::vector<Fault> faults(static_cast<size_t>(parts));
    ktdefs::parallelFor(parts, threads, [&](int part, int worker) {
        const qint64 mark = firstMark + part;
        const qint64 a = std::max(first, mark * kStride);
        const qint64 z = std::min(last, (mark + 1) * kStride - 1);
        Fault &f = faults[size_t(part)];
        if (!readPart(c, *m_readers[size_t(worker)], a, z, first, block, f.line, f.why) &&
            f.line < 0)
            f.line = 0;
    });
    // The first fault in the file is reported, whichever thread met it.
    const Fault *worst = nullptr;
    for (const Fault &f : faults)
        if (f.line >= 0 && (!worst || f.line < worst->line))
            worst = &f;
    if (worst) {
        qWarning() << Q_FUNC_INFO << c.file << ":" << worst->why;
        return kReadError;
    }
    return kSuccess;
}

bool PTSScanSource::readPart(const Cloud &c, TextLineReader &reader, qint64 first, qint64 last,
                             qint64 base, vyx::ScanLineBlock &block, qint64 &line,
                             QString &why) const
{
    const int mark = int(first / kStride);
    if ((reader.fileName() != c.file || !reader.isOpen()) && !reader.open(c.file)) {
        why = QStringLiteral("cannot open the file again");
        return false;
    }
    reader.setWindow(windowFor(c, mark));
    if (!reader.seek(c.marks[mark], c.markLines[mark])) {
        line = c.markLines[mark];
        why = QStringLiteral("cannot seek to line %1").arg(line);
        return false;
    }
    const char sep = separator();
    const bool withReflectance = !block.reflectance.empty();
    const bool withColor = !block.color.empty();
    const int colour = c.fields == 7 ? 4 : 3;
    const char *b = nullptr, *e = nullptr;
    double p[7];
    qint64 index = qint64(mark) * kStride;
    while (index <= last) {
        if (!reader.next(b, e)) {
            line = reader.lineNumber() + 1;
            why = QStringLiteral("file is truncated at line %1").arg(line);
            return false;
        }
        if (textpoints::isBlank(b, e))
            continue;
        if (index < first) {
            ++index;
            continue;
        }
        if (textpoints::parseNumbers(b, e, sep, p, 7) != c.fields) {
            line = reader.lineNumber();
            why = QStringLiteral("malformed point at line %1").arg(line);
            return false;
        }
        const int i = int(index - base);
        block.X(0, i) = p[0];
        block.Y(0, i) = p[1];
        block.Z(0, i) = p[2];
        block.valid(0, i) = 1;
        if (withReflectance) {
            // PTS intensities run from -2048 to 2047, XYZ ones from 0 to 255.
            const double v = c.pts ? (p[3] + 2048.0) * 255.0 / 4095.0 : p[3];
            block.reflectance(0, i) = cv::saturate_cast<uchar>(v);
        }
        if (withColor)
            block.color(0, i) = cv::Vec3b(cv::saturate_cast<uchar>(p[colour]),
                                          cv::saturate_cast<uchar>(p[colour + 1]),
                                          cv::saturate_cast<uchar>(p[colour + 2]));
        ++index;
    }
    return true;
}

int PTSScanSource::readScanLineBlock(qint64 id, std::shared_ptr<vyx::ScanLineBlock> &block)
{
    Cloud *c = cloud(id);
    if (!c || id != m_loaded) {
        qWarning() << Q_FUNC_INFO << "cloud" << id << "is not loaded";
        return kReadError;
    }
    if (!block)
        block = std::make_shared<vyx::ScanLineBlock>();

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
    last = std::min(last, c->points - 1);
    last = std::min(last, first + kMaxChunk - 1);

    block->X.release();
    block->Y.release();
    block->Z.release();
    block->reflectance.release();
    block->color.release();
    block->valid.release();
    block->scanID = id;
    block->scanName = c->name;
    int rows = 0, cols = 0;
    getRowsCols(id, rows, cols);
    block->rows = rows;
    block->cols = cols;
    block->isOrigin = false;
    block->sourceType = SST_XYZ;
    block->motion = cv::Mat_<double>::eye(4, 4);
    block->rowStart = 0;
    block->rowEnd = 0;
    block->colStart = int(std::min<qint64>(first, std::numeric_limits<int>::max()));
    block->colEnd = int(std::min<qint64>(last, std::numeric_limits<int>::max()));
    if (first > last) {
        m_nextPoint = std::max(m_nextPoint, first);
        return kSuccess; // nothing left: an empty block ends the cloud
    }
    const int status = readPoints(*c, first, last, *block);
    if (status != kSuccess) {
        block->X.release();
        block->Y.release();
        block->Z.release();
        block->reflectance.release();
        block->color.release();
        block->valid.release();
        return status;
    }
    m_nextPoint = last + 1;
    return kSuccess;
}

int PTSScanSource::initOutput(const QString &target, std::shared_ptr<vyx::ScanLineBlock> first)
{
    m_writer.discard();
    if (!first) {
        qWarning() << Q_FUNC_INFO << "no first block for" << target;
        return kSaveError;
    }
    return m_writer.open(target, *first, m_properties) ? kSuccess : kSaveError;
}

void PTSScanSource::writeScanLineBlock(std::shared_ptr<vyx::ScanLineBlock> block)
{
    if (block && !m_stop)
        m_writer.write(*block);
}

int PTSScanSource::finalizeOutput(bool separated)
{
    Q_UNUSED(separated);
    if (m_stop) {
        // A stopped export leaves no file behind, and whatever was there before.
        m_writer.discard();
        return 0;
    }
    return m_writer.finish() ? 1 : 0;
}
