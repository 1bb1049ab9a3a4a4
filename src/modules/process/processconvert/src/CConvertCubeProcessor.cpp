#include "CConvertCubeProcessor.h"

#include "VYXchunk.h"
#include "VYXwriter.h"
#include "VYXx.h"
#include "elements/Elements.h"
#include "foundation/MireveldApplication.h"
#include "foundation/cputimer.h"
#include "foundation/ktdefsHelper.h"
#include "foundation/parallelFor.h"
#include "matrix/matrixhelp.h"

#include <QDataStream>
#include <QDebug>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QUuid>

#include <lz4.h>

#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <thread>
#include <unordered_map>
#include <vector>

namespace {

// Cube indices beyond this bound cannot be told apart reliably after the
// division and are refused; 2^62 also keeps index times edge finite.
constexpr double kMaxIndex = 4611686018427387904.0;
// A record header: flags (1), raw size (4), compressed size (4).
constexpr int kRecordHead = 9;
// Raw payloads above this size are not written by this stage; a larger size
// in a header means the file is damaged.
constexpr qint32 kMaxRawSize = 1 << 30;

int pointSize(quint8 flags)
{
    return 24 + ((flags & CConvertCubeProcessor::RecordReflectance) ? 1 : 0) +
           ((flags & CConvertCubeProcessor::RecordColor) ? 3 : 0);
}

void putLE32(char *p, qint32 v)
{
    const quint32 u = quint32(v);
    for (int i = 0; i < 4; ++i)
        p[i] = char((u >> (8 * i)) & 0xff);
}

qint32 getLE32(const char *p)
{
    quint32 u = 0;
    for (int i = 0; i < 4; ++i)
        u |= quint32(uchar(p[i])) << (8 * i);
    return qint32(u);
}

// Doubles go to the records in little-endian order whatever the host.
void putDouble(char *p, double v)
{
    quint64 u = 0;
    std::memcpy(&u, &v, 8);
    for (int i = 0; i < 8; ++i)
        p[i] = char((u >> (8 * i)) & 0xff);
}

double getDouble(const char *p)
{
    quint64 u = 0;
    for (int i = 0; i < 8; ++i)
        u |= quint64(uchar(p[i])) << (8 * i);
    double v = 0;
    std::memcpy(&v, &u, 8);
    return v;
}

QDomElement appendText(QDomElement parent, const QString &name, const QString &text)
{
    QDomDocument doc = parent.ownerDocument();
    QDomElement e = doc.createElement(name);
    e.appendChild(doc.createTextNode(text));
    parent.appendChild(e);
    return e;
}

struct RecordHead
{
    quint8 flags = 0;
    qint32 raw = 0;
    qint32 compressed = 0;
};

// Reads and checks one record head; false at the end or on damage (bad set).
bool readHead(QFile &file, RecordHead &head, bool &bad)
{
    char h[kRecordHead];
    const qint64 got = file.read(h, kRecordHead);
    if (got == 0)
        return false;
    if (got != kRecordHead) {
        bad = true;
        return false;
    }
    head.flags = quint8(h[0]);
    head.raw = getLE32(h + 1);
    head.compressed = getLE32(h + 5);
    const qint64 left = file.size() - file.pos();
    if (!(head.flags & CConvertCubeProcessor::RecordXYZ) || (head.flags & ~0x7) || head.raw < 0 ||
        head.raw > kMaxRawSize || head.raw % pointSize(head.flags) != 0 || head.compressed <= 0 ||
        head.compressed > left || head.compressed > LZ4_compressBound(head.raw)) {
        bad = true;
        return false;
    }
    return true;
}

// Writes the whole record; false on any failure.
bool writeAll(int fd, const char *p, size_t left)
{
    if (left == 0)
        return false;
    while (left > 0) {
        const ssize_t n = ::write(fd, p, left);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        p += n;
        left -= size_t(n);
    }
    return true;
}

bool syncPath(const QString &path, int flags)
{
    const QByteArray name = QFile::encodeName(path);
    const int fd = ::open(name.constData(), flags | O_CLOEXEC);
    const bool ok = fd >= 0 && ((flags & O_DIRECTORY) ? ::fsync(fd) : ::fdatasync(fd)) == 0;
    if (fd >= 0)
        ::close(fd);
    return ok;
}

// Starts writing a file out without waiting for it: the disk works beside
// the merging of the next cubes, and the sync at the end finds little left.
// Syncing at once instead made the merging threads wait on the journal.
void startWriteback(const QString &path)
{
    const QByteArray name = QFile::encodeName(path);
    const int fd = ::open(name.constData(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return;
    ::sync_file_range(fd, 0, 0, SYNC_FILE_RANGE_WRITE);
    ::close(fd);
}

// Syncs the files (on all threads: the file system commits syncs that come
// together at once) and the folder that holds their names. Syncing the whole
// file system instead would also write out the cubes' temporary files, which
// are about to go, and make their removal wait on the disk.
bool syncFiles(const QStringList &files, const QString &folder)
{
    std::atomic<bool> ok{true};
    ktdefs::parallelFor(files.size(), ktdefs::workerThreads(), [&](int i, int) {
        if (!syncPath(files.at(i), O_RDONLY))
            ok = false;
    });
    return syncPath(folder, O_RDONLY | O_DIRECTORY) && ok;
}

} // namespace

CConvertCubeProcessor::CConvertCubeProcessor()
{
    if (MireveldApplication *app = MireveldApplication::instance())
        tempFolder = app->createTmp(QString());
    if (tempFolder.isEmpty()) {
        // Programs without the application object still need a folder of
        // their own, so two stages never share temporary files.
        tempFolder = QDir::temp().filePath(QStringLiteral("cube_") +
                                           QUuid::createUuid().toString(QUuid::Id128));
        QDir().mkpath(tempFolder);
    }
}

CConvertCubeProcessor::~CConvertCubeProcessor()
{
    closeCubeFiles();
}

std::shared_ptr<ElementConvert> CConvertCubeProcessor::convertElement() const
{
    return std::dynamic_pointer_cast<ElementConvert>(getElement());
}

void CConvertCubeProcessor::addError(quint32 code)
{
    const quint32 own = getErrorCode();
    const bool clean = own == 0 || own == 1 || own == 2 || own == ktdefs::STATUSERROR_NONE;
    setErrorCode(clean ? code : (own | code));
}

bool CConvertCubeProcessor::cubeIndex(double x, double y, double z, double cubeSize, CubeKey &key)
{
    if (!(cubeSize > 0.0))
        return false;
    const double v[3] = {std::floor(x / cubeSize), std::floor(y / cubeSize),
                         std::floor(z / cubeSize)};
    for (double d : v)
        if (!(std::fabs(d) < kMaxIndex))
            return false;
    key.x = qint64(v[0]);
    key.y = qint64(v[1]);
    key.z = qint64(v[2]);
    return true;
}

QString CConvertCubeProcessor::cornerText(double value)
{
    if (value == std::trunc(value) && std::fabs(value) < 9.0e15)
        return QString::number(qint64(value));
    return QString::number(value, 'g', 17);
}

QString CConvertCubeProcessor::safeName(const QString &name)
{
    QString out;
    out.reserve(name.size());
    for (const QChar c : name) {
        const bool reserved = c < QChar(0x20) || c == QChar(0x7f) || c == '/' || c == '\\' ||
                              c == ':' || c == '*' || c == '?' || c == '"' || c == '<' ||
                              c == '>' || c == '|';
        out.append(reserved ? QChar('_') : c);
    }
    out.replace(QStringLiteral(".."), QStringLiteral("_"));
    out = out.trimmed();
    if (out.isEmpty() || out == QStringLiteral("."))
        out = QStringLiteral("_");
    return out;
}

QString CConvertCubeProcessor::tempFilePath(const QString &cluster, const CubeKey &key,
                                            double cubeSize) const
{
    auto element = convertElement();
    const QString prefix = element ? element->getPrefix() : QString();
    return tempFolder + QStringLiteral("/%1_%2_%3_%4_%5.tmp")
                            .arg(safeName(prefix), safeName(cluster.trimmed()),
                                 cornerText(double(key.x) * cubeSize),
                                 cornerText(double(key.y) * cubeSize),
                                 cornerText(double(key.z) * cubeSize));
}

void CConvertCubeProcessor::processScanData(std::shared_ptr<vyx::ScanLineBlock> block)
{
    if (!block || !getElement() || block->isOrigin || block->X.empty() || isTryStop())
        return;
    if (block->hasError) {
        addError(ktdefs::STATUSERROR_LOAD);
        return;
    }
    writeData(block);
}

bool CConvertCubeProcessor::initializeNewScan(std::shared_ptr<vyx::ScanLineBlock>)
{
    auto element = convertElement();
    if (!writer && element)
        writer = std::make_shared<vyx::VYXWriter>(float(element->getVYXCompression()), 9);
    return true;
}

bool CConvertCubeProcessor::encodeRecord(quint8 flags, const QByteArray &payload,
                                         std::vector<char> &out)
{
    return encodeRecord(flags, payload.constData(), payload.size(), out);
}

bool CConvertCubeProcessor::encodeRecord(quint8 flags, const char *payload, int size,
                                         std::vector<char> &out)
{
    out.resize(size_t(recordBound(size)));
    const int length = encodeRecordTo(flags, payload, size, out.data());
    out.resize(size_t(length));
    return length > 0;
}

int CConvertCubeProcessor::recordBound(int size)
{
    return kRecordHead + std::max(LZ4_compressBound(size), 0);
}

int CConvertCubeProcessor::encodeRecordTo(quint8 flags, const char *payload, int size, char *out)
{
    const int compressed =
        LZ4_compress_default(payload, out + kRecordHead, size, recordBound(size) - kRecordHead);
    if (compressed <= 0)
        return 0;
    out[0] = char(flags);
    putLE32(out + 1, size);
    putLE32(out + 5, compressed);
    return kRecordHead + compressed;
}

bool CConvertCubeProcessor::writeRecord(QFile &file, quint8 flags, const QByteArray &payload)
{
    std::vector<char> out;
    return encodeRecord(flags, payload, out) && writeEncoded(file, out);
}

bool CConvertCubeProcessor::writeEncoded(QFile &file, const std::vector<char> &record)
{
    const qint64 len = qint64(record.size());
    return len > 0 && file.write(record.data(), len) == len && file.flush();
}

namespace {

struct CubeKeyHash
{
    size_t operator()(const CConvertCubeProcessor::CubeKey &k) const
    {
        quint64 h = quint64(k.x) * 0x9E3779B97F4A7C15ull;
        h ^= quint64(k.y) + 0x7F4A7C159E3779B9ull + (h << 6) + (h >> 2);
        h ^= quint64(k.z) + 0x94D049BB133111EBull + (h << 6) + (h >> 2);
        return size_t(h);
    }
};

} // namespace

// The points of one block sorted into cubes. The block is cut into parts,
// one per thread; each part finds its points' cubes and numbers them in
// the order of their first points, and the parts' numbers are joined in
// part order: the order of the cubes' first points in the whole block, as
// one pass would find it.
struct CConvertCubeProcessor::CubeGroups
{
    struct Part
    {
        std::vector<CubeKey> keys;  // cubes in the order of their first points
        std::vector<int> counts;    // points per cube
        std::vector<int> globalOf;  // block-wide group of each cube
        std::vector<qint64> cursor; // where its next point goes in the payload
        qint64 outside = 0;
    };
    int n = 0; // points of the block
    int parts = 1;
    std::vector<Part> partOf;
    const double *p[3] = {}; // the points' coordinates, moved and scaled
    QList<CubeKey> keys;     // block-wide, in the order of their first points
    std::vector<qint64> count;
    std::vector<qint64> start; // each group's first point in the payload; one more at the end
    qint64 outside = 0;
    size_t groups() const { return size_t(keys.size()); }
};

bool CConvertCubeProcessor::writeData(std::shared_ptr<vyx::ScanLineBlock> block)
{
    auto element = convertElement();
    if (!element || !block || block->X.empty())
        return false;
    const double cubeSize = element->getCubeSize();
    const int n = int(block->X.total());
    maxPointAccuracy = std::max(maxPointAccuracy, block->pointAccuracy);
    TicTocHelper timer(QStringLiteral("Cube WriteData Points: %1 Cs: %2 Err: %3")
                           .arg(n)
                           .arg(cubeSize, 0, 'g')
                           .arg(element->getMaxError(), 0, 'g'));
    if (block->Y.total() != size_t(n) || block->Z.total() != size_t(n) ||
        !block->X.isContinuous() || !block->Y.isContinuous() || !block->Z.isContinuous()) {
        qWarning() << Q_FUNC_INFO << "block layers of different sizes, dropped";
        addError(ktdefs::STATUSERROR_LOAD);
        return false;
    }
    const bool hasRefl =
        block->reflectance.total() == size_t(n) && block->reflectance.isContinuous();
    const bool hasColor = block->color.total() == size_t(n) && block->color.isContinuous();

    markSkipped(*block, n);
    scaleBlock(block, element->getUnitMulti());
    CubeGroups cubes;
    cubes.n = n;
    cv::Mat moved = placedCoordinates(*block, cubes.p);
    groupByCube(cubes, cubeSize);
    if (cubes.outside > 0)
        qWarning() << Q_FUNC_INFO << cubes.outside
                   << "points without a cube (coordinates out of range)";

    const quint8 flags =
        quint8(RecordXYZ | (hasRefl ? RecordReflectance : 0) | (hasColor ? RecordColor : 0));
    fillPayload(cubes, *block, flags);
    // Records are compressed on all threads and written below in group
    // order, so the temporary files do not depend on the threads.
    const int encoders = cubes.groups() < 2 || n < (1 << 16) ? 1 : ktdefs::workerThreads();
    const QString cluster =
        block->clusterName.isEmpty() ? QStringLiteral("Base") : block->clusterName;
    std::vector<QString> pathOf;
    std::vector<char> fresh;
    chooseCubePaths(cubes, cluster, cubeSize, pathOf, fresh);
    // A file that could not be created is not registered as the cube's.
    std::vector<int> fds(cubes.groups(), -1);
    openCubeFiles(pathOf, fresh, fds, encoders);
    const std::vector<char> written = writeCubeRecords(cubes, flags, fds, pathOf, encoders);
    // Files beyond what is kept open are closed again.
    for (int fd : m_unkeptFds)
        ::close(fd);
    m_unkeptFds.clear();
    return registerCubes(cubes, cluster, cubeSize, pathOf, fresh, fds, written);
}

// Invalid cells are decided before scaling and motion move them elsewhere.
// The raw origin marks "no point" only in a block without a valid layer: in
// a cloud without grid 0 0 0 is a point like any other, and its reader says
// so. The per-point lists live as long as the stage: fresh for every block,
// their pages cost more to fault in than the sorting takes.
void CConvertCubeProcessor::markSkipped(const vyx::ScanLineBlock &block, int n)
{
    const bool validOk = block.valid.total() == size_t(n) && block.valid.isContinuous();
    auto &skip = m_scratch.skip;
    skip.assign(size_t(n), 0);
    const double *x = block.X.ptr<double>(), *y = block.Y.ptr<double>(), *z = block.Z.ptr<double>();
    const uchar *v = validOk ? block.valid.ptr<uchar>() : nullptr;
    for (int i = 0; i < n; ++i)
        skip[size_t(i)] = v ? v[i] == 0 : (x[i] == 0.0 && y[i] == 0.0 && z[i] == 0.0);
}

// The block's coordinates in p, moved by its motion into the matrix
// returned, which holds them while they are used (empty for none).
cv::Mat CConvertCubeProcessor::placedCoordinates(vyx::ScanLineBlock &block, const double *p[3])
{
    p[0] = block.X.ptr<double>();
    p[1] = block.Y.ptr<double>();
    p[2] = block.Z.ptr<double>();
    cv::Mat moved;
    if (!block.motion.empty() && !cv::isIdentity(block.motion)) {
        block.getXYZTransformed(moved, block.motion, false);
        moved = cv::Mat_<double>(moved);
        if (!moved.isContinuous())
            moved = moved.clone();
        for (int k = 0; k < 3; ++k)
            p[k] = moved.ptr<double>(k);
    }
    return moved;
}

void CConvertCubeProcessor::groupByCube(CubeGroups &cubes, double cubeSize)
{
    const int n = cubes.n;
    cubes.parts = n < (1 << 16) ? 1 : std::max(1, ktdefs::workerThreads());
    cubes.partOf.assign(size_t(cubes.parts), CubeGroups::Part());
    const auto &skip = m_scratch.skip;
    auto &group = m_scratch.group;
    group.resize(size_t(n));
    const double *px = cubes.p[0], *py = cubes.p[1], *pz = cubes.p[2];
    ktdefs::parallelFor(cubes.parts, cubes.parts, [&](int part, int) {
        CubeGroups::Part &pt = cubes.partOf[size_t(part)];
        std::unordered_map<CubeKey, int, CubeKeyHash> local;
        CubeKey last;
        int lastGroup = -1;
        const int end = ktdefs::pieceBegin(n, cubes.parts, part + 1);
        for (int i = ktdefs::pieceBegin(n, cubes.parts, part); i < end; ++i) {
            CubeKey key;
            if (skip[size_t(i)]) {
                group[size_t(i)] = -1;
                continue;
            }
            if (!cubeIndex(px[i], py[i], pz[i], cubeSize, key)) {
                group[size_t(i)] = -1;
                ++pt.outside;
                continue;
            }
            // Neighbouring points mostly share their cube; a cube met before
            // costs a look-up, not a node made and dropped as emplace's.
            if (lastGroup < 0 || !(key == last)) {
                const auto inserted = local.try_emplace(key, int(pt.keys.size()));
                if (inserted.second) {
                    pt.keys.push_back(key);
                    pt.counts.push_back(0);
                }
                last = key;
                lastGroup = inserted.first->second;
            }
            group[size_t(i)] = lastGroup;
            ++pt.counts[size_t(lastGroup)];
        }
    });
    joinCubeParts(cubes);
}

// The parts' cubes numbered block-wide in part order, with their counts.
void CConvertCubeProcessor::joinCubeParts(CubeGroups &cubes)
{
    std::unordered_map<CubeKey, int, CubeKeyHash> groupOf;
    for (CubeGroups::Part &pt : cubes.partOf) {
        cubes.outside += pt.outside;
        pt.globalOf.resize(pt.keys.size());
        for (size_t l = 0; l < pt.keys.size(); ++l) {
            const auto inserted = groupOf.emplace(pt.keys[l], cubes.keys.size());
            if (inserted.second) {
                cubes.keys.append(pt.keys[l]);
                cubes.count.push_back(0);
            }
            pt.globalOf[l] = inserted.first->second;
            cubes.count[size_t(inserted.first->second)] += pt.counts[l];
        }
    }
}

// Every group's points lie together in one payload buffer, in their order in
// the block: a part's points of a group follow those of the parts before it.
void CConvertCubeProcessor::fillPayload(CubeGroups &cubes, const vyx::ScanLineBlock &block,
                                        quint8 flags)
{
    const int ps = pointSize(flags);
    const size_t groups = cubes.groups();
    cubes.start.assign(groups + 1, 0);
    for (size_t g = 0; g < groups; ++g)
        cubes.start[g + 1] = cubes.start[g] + cubes.count[g];
    {
        std::vector<qint64> next(cubes.start.begin(), cubes.start.end() - 1);
        for (CubeGroups::Part &pt : cubes.partOf) {
            pt.cursor.resize(pt.keys.size());
            for (size_t l = 0; l < pt.keys.size(); ++l) {
                const size_t g = size_t(pt.globalOf[l]);
                pt.cursor[l] = next[g];
                next[g] += pt.counts[l];
            }
        }
    }
    auto &payload = m_scratch.payload;
    payload.resize(size_t(cubes.start[groups]) * size_t(ps));
    const uchar *refl = flags & RecordReflectance ? block.reflectance.ptr<uchar>() : nullptr;
    const uchar *col = flags & RecordColor ? block.color.ptr<uchar>() : nullptr;
    const auto &group = m_scratch.group;
    const double *px = cubes.p[0], *py = cubes.p[1], *pz = cubes.p[2];
    const int n = cubes.n;
    ktdefs::parallelFor(cubes.parts, cubes.parts, [&](int part, int) {
        CubeGroups::Part &pt = cubes.partOf[size_t(part)];
        const int end = ktdefs::pieceBegin(n, cubes.parts, part + 1);
        for (int i = ktdefs::pieceBegin(n, cubes.parts, part); i < end; ++i) {
            const int l = group[size_t(i)];
            if (l < 0)
                continue;
            char *point = payload.data() + pt.cursor[size_t(l)]++ * ps;
            putDouble(point, px[i]);
            putDouble(point + 8, py[i]);
            putDouble(point + 16, pz[i]);
            int k = 24;
            if (refl)
                point[k++] = char(refl[i]);
            if (col) {
                point[k++] = char(col[3 * i]);
                point[k++] = char(col[3 * i + 1]);
                point[k] = char(col[3 * i + 2]);
            }
        }
    });
}

// Paths are chosen in group order; the records then go to their files on
// all threads (each file once per block, so its records keep the order of
// the blocks), and new files are registered in group order.
void CConvertCubeProcessor::chooseCubePaths(const CubeGroups &cubes, const QString &cluster,
                                            double cubeSize, std::vector<QString> &pathOf,
                                            std::vector<char> &fresh)
{
    QMap<CubeKey, QString> &paths = m_cubePaths[cluster];
    pathOf.assign(cubes.groups(), QString());
    fresh.assign(cubes.groups(), 0);
    for (size_t g = 0; g < cubes.groups(); ++g) {
        const CubeKey &key = cubes.keys.at(int(g));
        QString path = paths.value(key);
        if (path.isEmpty()) {
            path = tempFilePath(cluster, key, cubeSize);
            // Clusters whose safe names coincide must not share a file.
            for (int k = 2; cubeClusters.contains(path); ++k)
                path = tempFilePath(cluster, key, cubeSize).chopped(4) +
                       QStringLiteral("_%1.tmp").arg(k);
            paths.insert(key, path);
        }
        if (path.contains('\\'))
            qWarning() << "CConvertCubeProcessor::writeData"
                       << "Warning: we have backslashes";
        fresh[g] = !cubeClusters.contains(path);
        pathOf[g] = path;
    }
}

// Each record is compressed and written by the same thread, into a buffer
// of that thread's: the files differ, and each gets one record per block,
// so the order of the records in a file is that of the blocks. Which
// groups' records were written whole.
std::vector<char> CConvertCubeProcessor::writeCubeRecords(const CubeGroups &cubes, quint8 flags,
                                                          const std::vector<int> &fds,
                                                          const std::vector<QString> &pathOf,
                                                          int encoders)
{
    const int ps = pointSize(flags);
    const auto &payload = m_scratch.payload;
    auto &buffers = m_scratch.records;
    if (buffers.size() < size_t(encoders))
        buffers.resize(size_t(encoders));
    std::vector<char> written(cubes.groups(), 0);
    ktdefs::parallelFor(int(cubes.groups()), encoders, [&](int g, int worker) {
        if (fds[size_t(g)] < 0)
            return;
        std::vector<char> &record = buffers[size_t(worker)];
        const qint64 first = cubes.start[size_t(g)];
        const int size = int((cubes.start[size_t(g) + 1] - first) * ps);
        if (record.size() < size_t(recordBound(size)))
            record.resize(size_t(recordBound(size)));
        const int length = encodeRecordTo(flags, payload.data() + first * ps, size, record.data());
        written[size_t(g)] = length > 0 && writeAll(fds[size_t(g)], record.data(), size_t(length));
        if (!written[size_t(g)])
            qWarning() << "CConvertCubeProcessor::writeData"
                       << "cannot write cube record to" << pathOf[size_t(g)]
                       << std::strerror(errno);
    });
    return written;
}

// The new files that could be opened become cubes of the scan, at their
// lower corners; false when a record was not written.
bool CConvertCubeProcessor::registerCubes(const CubeGroups &cubes, const QString &cluster,
                                          double cubeSize, const std::vector<QString> &pathOf,
                                          const std::vector<char> &fresh,
                                          const std::vector<int> &fds,
                                          const std::vector<char> &written)
{
    bool ok = true;
    for (size_t g = 0; g < cubes.groups(); ++g) {
        if (fresh[g] && fds[g] >= 0) {
            const CubeKey &key = cubes.keys.at(int(g));
            cv::Mat motion = cv::Mat::eye(4, 4, CV_64F);
            motion.at<double>(0, 3) = double(key.x) * cubeSize;
            motion.at<double>(1, 3) = double(key.y) * cubeSize;
            motion.at<double>(2, 3) = double(key.z) * cubeSize;
            cubeFiles.append(pathOf[g]);
            cubeMotions.append(motion);
            cubeClusters.insert(pathOf[g], cluster);
        }
        if (!written[g]) {
            addError(ktdefs::STATUSERROR_SAVE);
            ok = false;
        }
    }
    return ok;
}

void CConvertCubeProcessor::openCubeFiles(const std::vector<QString> &paths,
                                          const std::vector<char> &fresh, std::vector<int> &fds,
                                          int threads)
{
    // The files stay open from block to block: opening and closing every
    // cube's file for each block cost more than writing its record. Up to a
    // share of the process's file limit is kept; beyond it all are closed
    // and the block's files opened afresh.
    std::vector<int> missing;
    for (size_t g = 0; g < paths.size(); ++g) {
        const auto it = m_openCubes.constFind(paths[g]);
        if (it != m_openCubes.constEnd())
            fds[g] = it.value();
        else
            missing.push_back(int(g));
    }
    if (missing.empty())
        return;
    if (size_t(m_openCubes.size()) + missing.size() > size_t(openCubeLimit())) {
        closeCubeFiles();
        std::fill(fds.begin(), fds.end(), -1);
        missing.resize(paths.size());
        for (size_t g = 0; g < paths.size(); ++g)
            missing[g] = int(g);
    }
    // Files are created in one folder, whose lock the threads share: more
    // than two opening at once only spin on it.
    const int openers = missing.size() < 64 ? 1 : std::min(threads, 2);
    ktdefs::parallelFor(int(missing.size()), openers, [&](int m, int) {
        const size_t g = size_t(missing[size_t(m)]);
        const QByteArray name = QFile::encodeName(paths[g]);
        // A file new to this run starts empty, whatever an earlier run left.
        const int flags = O_WRONLY | O_CREAT | O_CLOEXEC | (fresh[g] ? O_TRUNC : O_APPEND);
        fds[g] = ::open(name.constData(), flags, 0644);
        if (fds[g] < 0)
            qWarning() << "Error to open/append to file: " << paths[g] << std::strerror(errno);
    });
    for (int g : missing)
        if (fds[size_t(g)] >= 0 && m_openCubes.size() < openCubeLimit())
            m_openCubes.insert(paths[size_t(g)], fds[size_t(g)]);
        else if (fds[size_t(g)] >= 0)
            m_unkeptFds.push_back(fds[size_t(g)]);
}

int CConvertCubeProcessor::openCubeLimit()
{
    rlimit files{};
    if (::getrlimit(RLIMIT_NOFILE, &files) != 0 || files.rlim_cur == RLIM_INFINITY)
        return 4096;
    // Most of the limit stays for the rest of the process.
    return int(std::clamp<rlim_t>(files.rlim_cur / 4, 16, 4096));
}

void CConvertCubeProcessor::closeCubeFiles()
{
    for (const int fd : qAsConst(m_openCubes))
        ::close(fd);
    m_openCubes.clear();
    for (int fd : m_unkeptFds)
        ::close(fd);
    m_unkeptFds.clear();
}

namespace {

// A kept layer no block holds any more: the writer of the last cube has
// closed, and its encoding threads have let go of the layer.
bool isFree(const cv::Mat &m, int type)
{
    return m.u && m.type() == type && m.rows == 1 && CV_XADD(&m.u->refcount, 0) == 1;
}

} // namespace

std::shared_ptr<vyx::ScanLineBlock>
CConvertCubeProcessor::takeCubeBlock(quint8 flags, const cv::Mat &motion, QByteArray &buffer,
                                     bool final, int &rows, qint64 &points, RowLayers *kept)
{
    rows = 0;
    points = 0;
    const qint64 capacity = qint64(kGridRows) * kGridCols;
    const qint64 held = buffer.size() / kPointStride;
    if (held == 0 || (!final && held < capacity))
        return nullptr;
    points = std::min(held, capacity);
    rows = int(std::max<qint64>(1, (points + kGridCols - 1) / kGridCols));
    const double tx = motion.empty() ? 0.0 : motion.at<double>(0, 3);
    const double ty = motion.empty() ? 0.0 : motion.at<double>(1, 3);
    const double tz = motion.empty() ? 0.0 : motion.at<double>(2, 3);

    // The points fill the grid from its start; only the cells after them are
    // cleared, each layer's once, and of a kept row only those its last
    // cube filled.
    auto block = std::make_shared<vyx::ScanLineBlock>();
    const qint64 cells = qint64(rows) * kGridCols;
    const bool oneRow = kept && rows == 1;
    auto layer = [&](cv::Mat &m, int type, int k) {
        const size_t cell = size_t(CV_ELEM_SIZE(type));
        if (oneRow && isFree(kept->layers[k], type)) {
            m = kept->layers[k];
            if (kept->filled[k] > points)
                std::memset(m.data + size_t(points) * cell, 0,
                            size_t(kept->filled[k] - points) * cell);
        } else {
            m.create(rows, kGridCols, type);
            std::memset(m.data + size_t(points) * cell, 0, size_t(cells - points) * cell);
            if (oneRow)
                kept->layers[k] = m;
        }
        if (oneRow)
            kept->filled[k] = points;
    };
    layer(block->X, CV_64F, 0);
    layer(block->Y, CV_64F, 1);
    layer(block->Z, CV_64F, 2);
    layer(block->valid, CV_8U, 3);
    if (flags & RecordReflectance)
        layer(block->reflectance, CV_8U, 4);
    if (flags & RecordColor)
        layer(block->color, CV_8UC3, 5);
    double *x = block->X.ptr<double>(), *y = block->Y.ptr<double>(), *z = block->Z.ptr<double>();
    uchar *v = block->valid.ptr<uchar>();
    uchar *r = block->reflectance.empty() ? nullptr : block->reflectance.ptr<uchar>();
    uchar *c = block->color.empty() ? nullptr : block->color.ptr<uchar>();
    const char *p = buffer.constData();
    for (qint64 i = 0; i < points; ++i, p += kPointStride) {
        x[i] = getDouble(p) - tx;
        y[i] = getDouble(p + 8) - ty;
        z[i] = getDouble(p + 16) - tz;
        v[i] = 1;
        if (r)
            r[i] = uchar(p[24]);
        if (c) {
            c[3 * i] = uchar(p[25]);
            c[3 * i + 1] = uchar(p[26]);
            c[3 * i + 2] = uchar(p[27]);
        }
    }
    buffer.remove(0, int(points * kPointStride));
    block->filledCells = points;
    return block;
}

bool CConvertCubeProcessor::mergeCube(vyx::VYXWriter &writer, MergeBuffers &scratch,
                                      double quantisation, const QString &tmpPath,
                                      const QString &path, const cv::Mat &motion, quint8 &flags,
                                      qint64 &points, int &rows, quint32 &code)
{
    flags = RecordXYZ;
    points = 0;
    rows = 0;
    QFile file(tmpPath);
    if (!file.open(QIODevice::ReadOnly)) {
        qWarning() << Q_FUNC_INFO << "cannot open" << tmpPath << file.errorString();
        code = ktdefs::STATUSERROR_LOAD;
        return false;
    }
    // Every record carries its own layout; the cube file gets the layers of
    // all of them, so the heads are read once before any point is taken.
    bool bad = false;
    RecordHead head;
    while (readHead(file, head, bad)) {
        flags |= head.flags;
        file.seek(file.pos() + head.compressed);
    }
    if (bad) {
        qWarning() << Q_FUNC_INFO << "damaged cube temp file" << tmpPath << "at" << file.pos();
        code = ktdefs::STATUSERROR_LOAD;
        return false;
    }
    file.seek(0);

    writer.setQuantisation(quantisation);
    // Buffered: a cube's chunks are small, and each would be a write of its own.
    if (!writer.createNewVYXFile(path, true)) {
        code = ktdefs::STATUSERROR_SAVE;
        return false;
    }
    bool ok = true;
    auto put = [&](std::shared_ptr<vyx::ScanLineBlock> block, int blockRows, qint64 blockPoints) {
        block->rowStart = rows;
        block->rowEnd = rows + blockRows - 1;
        block->colStart = 0;
        block->colEnd = kGridCols - 1;
        block->cols = kGridCols;
        block->rows = rows + blockRows;
        block->isOrigin = false;
        if (writer.writeScanLineBlock(block) < 0) {
            ok = false;
            code = ktdefs::STATUSERROR_SAVE;
        }
        rows += blockRows;
        points += blockPoints;
    };
    QByteArray &buffer = scratch.buffer;
    buffer.reserve(kGridCols * 448);
    buffer.resize(0);
    QByteArray &compressed = scratch.compressed, &raw = scratch.raw;
    while (ok && readHead(file, head, bad)) {
        compressed.resize(head.compressed);
        raw.resize(head.raw);
        if (file.read(compressed.data(), head.compressed) != head.compressed ||
            LZ4_decompress_safe(compressed.constData(), raw.data(), head.compressed, head.raw) !=
                head.raw) {
            bad = true;
            break;
        }
        const int ps = pointSize(head.flags);
        const qint64 n = head.raw / ps;
        const qint64 base = buffer.size();
        buffer.resize(int(base + n * kPointStride));
        char *dst = buffer.data() + base;
        const char *src = raw.constData();
        for (qint64 i = 0; i < n; ++i, src += ps, dst += kPointStride) {
            std::memcpy(dst, src, 24);
            int k = 24;
            dst[24] = (head.flags & RecordReflectance) ? src[k++] : 0;
            if (head.flags & RecordColor) {
                dst[25] = src[k];
                dst[26] = src[k + 1];
                dst[27] = src[k + 2];
            } else {
                dst[25] = dst[26] = dst[27] = 0;
            }
        }
        int blockRows = 0;
        qint64 blockPoints = 0;
        while (ok) {
            auto block =
                takeCubeBlock(flags, motion, buffer, false, blockRows, blockPoints, &scratch.row);
            if (!block)
                break;
            put(block, blockRows, blockPoints);
        }
    }
    if (bad) {
        qWarning() << Q_FUNC_INFO << "damaged cube temp file" << tmpPath;
        code = ktdefs::STATUSERROR_LOAD;
        ok = false;
    }
    while (ok) {
        int blockRows = 0;
        qint64 blockPoints = 0;
        auto block =
            takeCubeBlock(flags, motion, buffer, true, blockRows, blockPoints, &scratch.row);
        if (!block)
            break;
        qDebug() << "Create Final SLB Buffer: " << block->X.rows << block->X.cols;
        put(block, blockRows, blockPoints);
    }
    const bool wasOpen = writer.isOpen();
    if (!writer.close() && (wasOpen || ok)) {
        ok = false;
        code = ktdefs::STATUSERROR_SAVE;
    }
    if (!ok && wasOpen && QFile::exists(path))
        QFile::remove(path);
    // The lists of a cube of more than a row go with it: kept, every thread
    // that once merged a large cube would hold its pages to the end.
    if (points > kGridCols)
        scratch = MergeBuffers();
    return ok;
}

CConvertCubeProcessor::EntryTexts CConvertCubeProcessor::entryTexts(const QString &path,
                                                                    const cv::Mat &motion) const
{
    EntryTexts texts;
    auto element = convertElement();
    std::shared_ptr<vyx::VYXx> index = element ? element->getVYXx() : nullptr;
    if (!index)
        return texts;
    texts.filePath = QDir(QFileInfo(index->getPath()).absolutePath()).relativeFilePath(path);
    texts.name = QFileInfo(path).completeBaseName();
    cv::Mat m = motion.clone();
    const cv::Mat shift = element->getShift();
    if (shift.total() >= 3) {
        const cv::Mat_<double> s(shift.reshape(1, 3));
        for (int i = 0; i < 3; ++i)
            m.at<double>(i, 3) += s(i, 0);
    }
    texts.motion = cv::mat2QString(m);
    return texts;
}

void CConvertCubeProcessor::writeCubeEntry(qint64 id, const QString &cluster,
                                           const EntryTexts &texts, quint8 flags, qint64 points,
                                           int rows)
{
    auto element = convertElement();
    std::shared_ptr<vyx::VYXx> index = element ? element->getVYXx() : nullptr;
    if (!index)
        return;
    QDomElement scan = index->getScanElement(id);
    scan.setAttribute(QStringLiteral("id"), QString::number(id));
    scan.setAttribute(QStringLiteral("datatype"), QStringLiteral("cube"));
    scan.setAttribute(QStringLiteral("cluster"), cluster);
    QDomElement file = appendText(scan, QStringLiteral("FilePath"), texts.filePath);
    file.setAttribute(QStringLiteral("type"), QStringLiteral("vyx"));
    appendText(scan, QStringLiteral("Name"), texts.name);
    appendText(scan, QStringLiteral("Motion"), texts.motion);
    appendText(scan, QStringLiteral("CubeSize"),
               QStringLiteral("%1").arg(element->getCubeSize(), 0, 'g'));
    appendText(scan, QStringLiteral("PointCount"), QString::number(points));
    appendText(scan, QStringLiteral("ColCount"), QString::number(kGridCols));
    appendText(scan, QStringLiteral("RowCount"), QString::number(rows));
    appendText(scan, QStringLiteral("PointAccuracy"),
               QStringLiteral("%1").arg(maxPointAccuracy, 0, 'g'));
    index->setCompression(id, float(element->getVYXCompression()));
    QDomDocument doc = scan.ownerDocument();
    QDomElement crypto = doc.createElement(QStringLiteral("Crypto"));
    crypto.setAttribute(QStringLiteral("type"), QStringLiteral("none"));
    scan.appendChild(crypto);
    QDomElement types = doc.createElement(QStringLiteral("DataTypes"));
    auto addType = [&](const QString &name) {
        QDomElement d = doc.createElement(QStringLiteral("Data"));
        d.setAttribute(QStringLiteral("type"), name);
        types.appendChild(d);
    };
    addType(QStringLiteral("points"));
    if (flags & RecordReflectance)
        addType(QStringLiteral("reflection"));
    if (flags & RecordColor)
        addType(QStringLiteral("color"));
    addType(QStringLiteral("valid"));
    scan.appendChild(types);
}

void CConvertCubeProcessor::finalizeCurrentScan()
{
    closeCubeFiles();
    initializeNewScan(nullptr);
    auto element = convertElement();
    std::shared_ptr<vyx::VYXx> index = element ? element->getVYXx() : nullptr;
    if (!writer || !index) {
        if (!cubeFiles.isEmpty())
            qWarning() << Q_FUNC_INFO << "no scan index to register" << cubeFiles.size()
                       << "cube files in";
        return;
    }
    const QList<qint64> ids = index->getScanIDs();
    const qint64 firstId = ids.isEmpty() ? 0 : ids.last() + 1;
    qDebug() << "Number of Cube Files: " << cubeFiles.size();
    const QString suffix = QUuid::createUuid().toString().mid(10, 4);
    const QDir folder(QFileInfo(index->getPath()).absolutePath());
    const int total = cubeFiles.size();
    // Cube files are named first, in order, so a name taken by an older file
    // is seen the same way whatever the merging threads do.
    QStringList paths;
    for (const QString &tmpPath : cubeFiles) {
        const QString base = QFileInfo(tmpPath).completeBaseName();
        QString path = folder.filePath(base + QStringLiteral(".vyx"));
        if (QFile::exists(path))
            path = folder.filePath(base + QStringLiteral("_") + suffix + QStringLiteral(".vyx"));
        paths.append(path);
    }
    struct Merged
    {
        EntryTexts texts; // made on the merging threads
        bool done = false;
        bool ok = false;
        quint8 flags = RecordXYZ;
        qint64 points = 0;
        int rows = 0;
        quint32 code = 0;
    };
    std::vector<Merged> merged(static_cast<size_t>(total));
    const double quantisation = 2.0 * element->getMaxError();
    const float compression = float(element->getVYXCompression());
    // Each thread merges whole cubes with a writer of its own; a cube is
    // small, so its layers are encoded on a pool of two.
    const int threads = std::max(1, std::min(ktdefs::workerThreads(), total));
    std::vector<std::unique_ptr<vyx::VYXWriter>> writers(static_cast<size_t>(threads));
    std::vector<MergeBuffers> buffers(static_cast<size_t>(threads));
    auto phase = std::make_unique<TicTocHelper>(QStringLiteral("Cube merge"));
    ktdefs::parallelFor(total, threads, [&](int i, int worker) {
        if (isTryStop())
            return;
        std::unique_ptr<vyx::VYXWriter> &w = writers[size_t(worker)];
        if (!w) {
            w = std::make_unique<vyx::VYXWriter>(compression, 9);
            w->setThreadCount(2);
            // The cube files are synced together below, not one by one.
            w->setSyncOnClose(false);
        }
        Merged &m = merged[size_t(i)];
        m.ok = mergeCube(*w, buffers[size_t(worker)], quantisation, cubeFiles.at(i), paths.at(i),
                         cubeMotions.value(i), m.flags, m.points, m.rows, m.code);
        m.done = true;
        if (m.ok) {
            startWriteback(paths.at(i));
            m.texts = entryTexts(paths.at(i), cubeMotions.value(i));
        }
    });
    writers.clear();
    buffers.clear();
    phase = std::make_unique<TicTocHelper>(QStringLiteral("Cube sync and entries"));
    // After a stop the cubes are kept up to the first one not merged, as if
    // they had been merged one after the other; later cube files go and their
    // temporary files stay.
    int kept = 0;
    while (kept < total && merged[size_t(kept)].done)
        ++kept;
    for (int i = kept; i < total; ++i)
        if (merged[size_t(i)].done && merged[size_t(i)].ok)
            QFile::remove(paths.at(i));
    // One sync for all cube files before any of them is registered: the same
    // safety as a sync per file, without a wait on the disk per cube. The
    // entries are made while the disk works; the index is saved only after
    // the sync, and a failed sync takes the entries out again.
    QStringList written;
    for (int i = 0; i < kept; ++i)
        if (merged[size_t(i)].ok)
            written.append(paths.at(i));
    bool synced = true;
    std::thread syncer(
        [&] { synced = written.isEmpty() || syncFiles(written, folder.absolutePath()); });
    for (int i = 0; i < kept; ++i) {
        const Merged &m = merged[size_t(i)];
        if (m.ok)
            writeCubeEntry(firstId + i, cubeClusters.value(cubeFiles.at(i)), m.texts, m.flags,
                           m.points, m.rows);
    }
    syncer.join();
    if (!synced) {
        qWarning() << Q_FUNC_INFO << "cannot sync the cube files in" << folder.absolutePath();
        // Files that may not be on the disk are not handed on; their
        // temporary files stay.
        for (int i = 0; i < kept; ++i) {
            Merged &m = merged[size_t(i)];
            if (m.ok) {
                index->removeScan(firstId + i, false);
                QFile::remove(paths.at(i));
                m.ok = false;
                m.code = ktdefs::STATUSERROR_SAVE;
            }
        }
    }
    QStringList finished; // temporary files of the cubes registered
    for (int i = 0; i < kept; ++i) {
        const Merged &m = merged[size_t(i)];
        setStatus(QStringLiteral("Write %1 of %2").arg(i + 1).arg(total), float(i + 1),
                  float(total));
        const QString tmpPath = cubeFiles.at(i);
        qDebug() << "New VYX: " << paths.at(i);
        if (!m.ok) {
            // The temporary file stays, so the points are not lost with the
            // cube file, and no entry points at a file that is not there.
            qWarning() << Q_FUNC_INFO << "cube" << tmpPath << "not converted, kept";
            addError(m.code ? m.code : quint32(ktdefs::STATUSERROR_SAVE));
            continue;
        }
        finished.append(tmpPath);
    }
    phase = std::make_unique<TicTocHelper>(QStringLiteral("Cube index saved"));
    if (!cubeFiles.isEmpty() && !index->saveXMLFile()) {
        qWarning() << Q_FUNC_INFO << "cannot save scan index" << index->getPath();
        addError(ktdefs::STATUSERROR_SAVE);
    }
    phase = std::make_unique<TicTocHelper>(QStringLiteral("Cube temporary files removed"));
    // Removed on all threads: one after the other, each removal waited on
    // the file system's journal.
    ktdefs::parallelFor(finished.size(), ktdefs::workerThreads(),
                        [&finished](int i, int) { QFile::remove(finished.at(i)); });
}
