/*
 * Serves the scans listed in one or more scan indexes as column strips of points. Indexing turns
 * each entry into a record in m_scans, and m_position maps a scan's id to its place there; the
 * queries answer from these records without opening a scan file. loadScan opens the file of one
 * readable scan, and readScanLineBlock then reads strips from that reader until an empty block
 * marks the end. Strips can be read only for the scan loaded last, and releasing it drops the
 * reader.
 */
#include "VYXXScanSource.h"

#include "VYXchunk.h"
#include "VYXreader.h"
#include "VYXx.h"

#include <QDebug>
#include <QFileInfo>

#include <algorithm>

namespace {
// Columns per strip when the caller asks for "the next part".
const int kDefaultStrip = 512;
} // namespace

VYXXScanSource::VYXXScanSource()
    : ScanSourceBase({SST_VYXX,
                      QStringLiteral("VYXx Reader"),
                      QStringLiteral("VYXx scan index"),
                      {QStringLiteral("vyxx")}})
{}

VYXXScanSource::~VYXXScanSource() = default;

// m_position holds places in m_scans, so the two are emptied together.
void VYXXScanSource::release()
{
    ScanSourceBase::release();
    m_reader.reset();
    m_scans.clear();
    m_position.clear();
}

// Both failures return before the first entry is added, so an index that cannot be read leaves the
// scans of earlier ones as they were.
bool VYXXScanSource::indexFile(const QString &path)
{
    // A job of the desktop program reads an open project's index as the user
    // left it, saved or not: a copy of it that the program wrote beside the
    // file (so the scans' relative paths hold), named by this property. The
    // job keeps naming the index itself, which is what its products store.
    const QString copy = properties()
                             .value(QStringLiteral("ssp_indexCopies"))
                             .toMap()
                             .value(QFileInfo(path).absoluteFilePath())
                             .toString();
    const QString readPath = copy.isEmpty() ? path : copy;
    if (!QFileInfo(readPath).isFile()) {
        qWarning() << Q_FUNC_INFO << "cannot open" << readPath;
        return false;
    }
    vyx::VYXx index;
    if (!index.readXMLFile(readPath)) {
        qWarning() << Q_FUNC_INFO << "cannot read the scan index" << readPath;
        return false;
    }
    const QList<qint64> ids = index.getScanIDs();
    qint64 shift = 0;
    // One id already taken moves the whole index, which keeps the distances between its ids. With
    // 0 to 7 taken, an index holding 3 and 9 gets shift 8, and its scans become 11 and 17.
    if (std::any_of(ids.begin(), ids.end(),
                    [this](qint64 id) { return m_position.contains(id); })) {
        qint64 largest = -1;
        for (auto it = m_position.cbegin(); it != m_position.cend(); ++it)
            largest = std::max(largest, it.key());
        shift = largest + 1;
        qWarning() << Q_FUNC_INFO << path << ": scan ids meet those of an earlier index; taken from"
                   << shift << "on";
    }
    for (qint64 id : ids) {
        Scan s;
        // From here on the source knows the scan by the shifted id, while the calls on the index
        // below still need the unshifted one.
        s.id = id + shift;
        s.index = path;
        s.indexId = id;
        s.file = index.getScanFilePath(id);
        s.name = index.getScanName(id);
        s.cluster = index.getScanCluster(id);
        const int status = index.getScanStatus(id);
        s.enabled = !(status & vyx::VYXxBase::ScanDisabled);
        // Data type 2 alone counts as not based on the scanner's origin.
        s.origin = index.getScanDataType(id) != 2;
        s.reflectance = index.hasDataType(id, vyx::LT_REFL);
        s.colour = index.hasDataType(id, vyx::LT_COLOR);
        index.getRowColCount(id, s.rows, s.cols);
        s.motion = index.getScanMotion(id, cv::Mat());
        s.inclinometer = index.getInclinometer(id);
        s.accuracy = index.getPointAccuracy(id);
        // Kept with the reason rather than failing the whole index: the
        // other scans of a project stay usable, and a job that names this
        // one learns why it cannot have it.
        if (!QFileInfo(s.file).isFile())
            s.error = (status & vyx::VYXxBase::ScanVirtual)
                          ? QStringLiteral("virtual scan not rendered yet")
                          : QStringLiteral("no scan file");
        else if (s.rows <= 0 || s.cols <= 0)
            s.error = QStringLiteral("no grid size");
        else if (s.motion.rows != 4 || s.motion.cols != 4)
            s.error = QStringLiteral("no motion");
        // A disabled scan with an error stays quiet here; readable logs the reason if a job names
        // it.
        if (!s.error.isEmpty() && s.enabled)
            qWarning() << Q_FUNC_INFO << path << ": scan" << id << s.name << ":" << s.error;
        if (s.error.isEmpty())
            motions.insert(s.id, s.motion.clone());
        // Taken before the append, when the list's size is the place the new entry will get.
        m_position.insert(s.id, m_scans.size());
        m_scans.append(s);
    }
    return true;
}

// Uses the same test as getScanIDs, so the count matches the length of that list.
int VYXXScanSource::getScanCount()
{
    return int(std::count_if(m_scans.begin(), m_scans.end(), listed));
}

void VYXXScanSource::getScanIDs(QList<qint64> &ids)
{
    ids.clear();
    for (const Scan &s : qAsConst(m_scans))
        if (listed(s))
            ids.append(s.id);
}

// The pointer leads into m_scans, so it must not be kept across indexing another file or release.
const VYXXScan *VYXXScanSource::scan(qint64 id) const
{
    const auto it = m_position.constFind(id);
    return it == m_position.cend() ? nullptr : &m_scans[it.value()];
}

// Does not look at whether the scan is enabled, which is what lets a job load a disabled one by
// its id.
const VYXXScan *VYXXScanSource::readable(qint64 id) const
{
    const Scan *s = scan(id);
    if (!s)
        qWarning() << "VYXXScanSource: no scan" << id << "in the scan index";
    else if (!s->error.isEmpty())
        qWarning() << "VYXXScanSource: scan" << id << s->name << "of" << s->index << ":"
                   << s->error;
    return s && s->error.isEmpty() ? s : nullptr;
}

QString VYXXScanSource::getScanName(qint64 id)
{
    const Scan *s = scan(id);
    return s ? s->name : QString();
}

QString VYXXScanSource::getClusterName(qint64 id)
{
    const Scan *s = scan(id);
    return s ? s->cluster : QString();
}

QString VYXXScanSource::getScanInfo(qint64 id)
{
    const Scan *s = scan(id);
    if (!s)
        return QString();
    return QStringLiteral("%1: %2 x %3, %4").arg(s->name).arg(s->rows).arg(s->cols).arg(s->file);
}

bool VYXXScanSource::isOriginBased(qint64 id)
{
    const Scan *s = scan(id);
    return s && s->origin;
}

// A negative id asks about the source as a whole: true when at least one listed scan has
// reflectance. Disabled and unreadable scans count only when asked for by id.
bool VYXXScanSource::hasReflectance(qint64 id)
{
    if (id < 0)
        return std::any_of(m_scans.begin(), m_scans.end(),
                           [](const Scan &s) { return listed(s) && s.reflectance; });
    const Scan *s = scan(id);
    return s && s->reflectance;
}

bool VYXXScanSource::hasColor(qint64 id)
{
    if (id < 0)
        return std::any_of(m_scans.begin(), m_scans.end(),
                           [](const Scan &s) { return listed(s) && s.colour; });
    const Scan *s = scan(id);
    return s && s->colour;
}

// An unknown id gives a grid of 0 x 0.
void VYXXScanSource::getRowsCols(qint64 id, int &rows, int &cols)
{
    const Scan *s = scan(id);
    rows = s ? s->rows : 0;
    cols = s ? s->cols : 0;
}

// Handed out as a clone, because copying a cv::Mat shares its data and a caller's change would
// otherwise reach the stored entry.
void VYXXScanSource::getInclinometer(qint64 id, cv::Mat &inclinometer)
{
    const Scan *s = scan(id);
    inclinometer = s ? s->inclinometer.clone() : cv::Mat();
}

double VYXXScanSource::getPointAccuracy(qint64 id)
{
    const Scan *s = scan(id);
    return s ? s->accuracy : 0.0;
}

// A scan with an error gives an empty matrix even if its index holds a motion, in line with
// motions, which indexFile fills for readable scans only.
void VYXXScanSource::getScanMotion(qint64 id, cv::Mat &motion)
{
    const Scan *s = scan(id);
    motion = s && s->error.isEmpty() ? s->motion.clone() : cv::Mat();
}

// The new reader stays local until its file is open, so a failed load leaves the scan loaded
// before, and its reader, in place.
int VYXXScanSource::loadScan(qint64 id)
{
    const Scan *s = readable(id);
    if (!s)
        return kReadError;
    auto reader = std::make_unique<vyx::VYXReader>();
    if (!reader->open(s->file)) {
        qWarning() << Q_FUNC_INFO << "cannot read" << s->file;
        return kReadError;
    }
    QList<int> types{vyx::LT_X, vyx::LT_Y, vyx::LT_Z, vyx::LT_VALID};
    // Reflectance and colour are requested only when they are both in demand and present in the
    // scan; the coordinates and the mask are always requested.
    if (reflectanceDemand && s->reflectance)
        types << vyx::LT_REFL;
    if (colourDemand && s->colour)
        types << vyx::LT_COLOR;
    reader->setDataTypes(types);
    m_reader = std::move(reader);
    setLoaded(id);
    return kSuccess;
}

void VYXXScanSource::releaseScan(qint64 id)
{
    if (id == loadedScan())
        m_reader.reset();
    ScanSourceBase::releaseScan(id);
}

// The block passed in carries the request and is replaced by the result. Its colStart and colEnd
// name the columns, both inclusive; no block or a negative colStart asks for the next part, and a
// negative colEnd alone means up to the last column. On an error the caller's block is left
// untouched.
int VYXXScanSource::readScanLineBlock(qint64 id, std::shared_ptr<vyx::ScanLineBlock> &block)
{
    const Scan *s = scan(id);
    if (!s || id != loadedScan() || !m_reader) {
        qWarning() << Q_FUNC_INFO << "scan" << id << "is not loaded";
        return kReadError;
    }
    int c0 = block ? block->colStart : -1, c1 = block ? block->colEnd : -1;
    if (c0 < 0) {
        // At least one column, as a strip of 0 would give an empty range and look like the end of
        // the scan.
        const int strip =
            std::max(1, properties().value(QStringLiteral("ssp_blockCols"), kDefaultStrip).toInt());
        c0 = int(nextPart());
        c1 = c0 + strip - 1;
    } else if (c1 < 0) {
        c1 = s->cols - 1;
    }
    // With 1000 columns and strips of 512, the parts are 0 to 511 and 512 to 999. The next request
    // starts at 1000, past the last column 999, and gets the empty block.
    c1 = std::min(c1, s->cols - 1);
    auto fresh = std::make_shared<vyx::ScanLineBlock>();
    fresh->scanID = id;
    if (c0 > c1) {
        fresh->colStart = c0;
        fresh->colEnd = c1;
        block = fresh;
        return kSuccess; // nothing left: an empty block ends the scan
    }
    qint64 missing = 0;
    // The rectangle has columns as x and rows as y. It takes a width, so the inclusive range 512
    // to 999 becomes 488.
    auto read = m_reader->getVYXBlock(QRectF(c0, 0, c1 - c0 + 1, s->rows), &missing);
    if (!read || read->X.empty()) {
        qWarning() << Q_FUNC_INFO << s->file << ": cannot read columns" << c0 << "to" << c1;
        return kReadError;
    }
    if (missing > 0)
        qWarning() << Q_FUNC_INFO << s->file << ":" << missing
                   << "cells of damaged blocks are left out of columns" << c0 << "to" << c1;
    if (read->valid.empty()) {
        // Files without a mask mark unmeasured cells by the origin.
        read->valid.create(read->X.rows, read->X.cols);
        // One coordinate other than zero is enough to count as measured, so points lying on an
        // axis or in a coordinate plane are kept.
        for (int r = 0; r < read->X.rows; ++r)
            for (int c = 0; c < read->X.cols; ++c)
                read->valid(r, c) =
                    (read->X(r, c) != 0.0 || read->Y(r, c) != 0.0 || read->Z(r, c) != 0.0) ? 1 : 0;
    }
    // The index decides what the block says about its scan. The id in particular has to be the one
    // this source uses, which differs from the index's own id when that index was shifted.
    read->scanID = id;
    read->scanName = s->name;
    read->clusterName = s->cluster;
    read->rows = s->rows;
    read->cols = s->cols;
    read->isOrigin = s->origin;
    read->motion = s->motion.clone();
    read->inclinometer = s->inclinometer.empty() ? cv::Mat_<double>() : s->inclinometer.clone();
    read->sourceType = SST_VYXX;
    read->pointAccuracy = s->accuracy;
    block = read;
    // Moves on only after a successful read, so after a failure the same part is asked for again.
    // A read of named columns moves it too: after columns 100 to 199, the next part begins at 200.
    setNextPart(c1 + 1);
    return kSuccess;
}
