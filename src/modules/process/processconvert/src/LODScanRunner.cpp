#include "LODScanRunner.h"

#include "VYXchunk.h"
#include "VYXreader.h"
#include "VYXwriter.h"
#include "VYXx.h"
#include "elements/ElementRegisterScan.h"
#include "foundation/ConfigFileHandler.h"
#include "foundation/KillProcessHelper.h"
#include "foundation/cputimer.h"
#include "foundation/ktdefsHelper.h"
#include "foundation/ktdefsLists.h"
#include "geometry/VoxelKeySet.h"
#include "matrix/matrixhelp.h"

#include <QDebug>
#include <QDir>
#include <QFileInfo>

#include <cmath>
#include <exception>

namespace {

// Sub-cells per block edge.
const int kCells = 256;
const int kLevelShift = 56;

QDomElement appendText(QDomElement parent, const QString &name, const QString &text)
{
    QDomDocument doc = parent.ownerDocument();
    QDomElement e = doc.createElement(name);
    e.appendChild(doc.createTextNode(text));
    parent.appendChild(e);
    return e;
}

} // namespace

namespace lodkeys {

quint64 mortonKey(double x, double y, double z, double cellSize, const double extent[3],
                  bool centre)
{
    const double add = centre ? 0.5 : 0.0;
    return ::mortonEncode(int(std::floor((extent[0] / 2 + x) / cellSize + add)),
                          int(std::floor((extent[1] / 2 + y) / cellSize + add)),
                          int(std::floor((extent[2] / 2 + z) / cellSize + add)));
}

void mortonPosition(quint64 key, double cellSize, const double extent[3], double &x, double &y,
                    double &z)
{
    qint64 ix, iy, iz;
    ::mortonDecode(&key, &ix, &iy, &iz);
    x = ix * cellSize - extent[0] / 2;
    y = iy * cellSize - extent[1] / 2;
    z = iz * cellSize - extent[2] / 2;
}

} // namespace lodkeys

DYNBUFFER::DYNBUFFER(double s, bool withReflection, bool withColor)
    : hasReflection(withReflection), hasColor(withColor), size(s), cellFactor(kCells / s)
{
    try {
        x.reserve(kCells);
        y.reserve(kCells);
        z.reserve(kCells);
        if (hasReflection)
            reflectance.reserve(kCells);
        if (hasColor)
            colour.reserve(3 * kCells);
    } catch (const std::bad_alloc &) {
        qWarning() << "Can Not init DYNBUFFER: " << kCells
                   << "FreeMem: " << getFreeMemory() / (1 << 20) << "MB";
    }
}

qint64 DYNBUFFER::getFreeCell(double dx, double dy, double dz) const
{
    auto bits = [](qint64 i) { return (i & 0xFFFFF) | (i < 0 ? (qint64(1) << 20) : 0); };
    const qint64 ix = qint64(std::floor(dx * cellFactor));
    const qint64 iy = qint64(std::floor(dy * cellFactor));
    const qint64 iz = qint64(std::floor(dz * cellFactor));
    const qint64 key = bits(ix) << 42 | bits(iy) << 21 | bits(iz);
    return occupied.contains(key) ? -1 : key;
}

void DYNBUFFER::addPoint(qint64 cell, double dx, double dy, double dz, uchar refl,
                         const uchar rgb[3])
{
    occupied.insert(cell);
    x.push_back(dx);
    y.push_back(dy);
    z.push_back(dz);
    if (hasReflection)
        reflectance.push_back(refl);
    if (hasColor)
        colour.insert(colour.end(), rgb, rgb + 3);
    ++count;
}

LODScanRunner::LODScanRunner() = default;

LODScanRunner::~LODScanRunner()
{
    blockBuffers.clear();
    scan.reset();
}

void LODScanRunner::levels(double d, int &levelCount, double &smallest)
{
    levelCount = 0;
    smallest = d;
    while (smallest > 2 && levelCount < 7) {
        smallest /= 2;
        ++levelCount;
    }
}

quint64 LODScanRunner::blockKey(quint64 k, int l)
{
    const int s = 21 - 3 * l;
    return (k >> s << s) | (quint64(l) << kLevelShift);
}

std::shared_ptr<DYNBUFFER> LODScanRunner::makeBlock(quint64 key, int level)
{
    auto b = std::make_shared<DYNBUFFER>(blockSize / double(1 << level), m_reflection, m_colour);
    b->key = key;
    b->level = level;
    const double extent[3] = {blockSize, blockSize, blockSize};
    const quint64 bare = key & ((quint64(1) << kLevelShift) - 1);
    lodkeys::mortonPosition(bare, m_smallest, extent, b->origin[0], b->origin[1], b->origin[2]);
    blockBuffers.insert(qint64(key), b);
    return b;
}

void LODScanRunner::placePoint(const double p[3], quint64 k, uchar refl, const uchar rgb[3])
{
    int l = m_levels;
    std::shared_ptr<DYNBUFFER> b;
    for (; l >= 0; --l) {
        b = blockBuffers.value(qint64(blockKey(k, l)));
        if (b)
            break;
    }
    auto freeCell = [&p](const DYNBUFFER &block) {
        return block.getFreeCell(p[0] - block.origin[0], p[1] - block.origin[1],
                                 p[2] - block.origin[2]);
    };
    qint64 q = freeCell(*b);
    // Climb while the sub-cell is free: the point belongs to the coarsest
    // block below the first one whose sub-cell is taken.
    while (q != -1 && l > 0) {
        auto up = blockBuffers.value(qint64(blockKey(k, l - 1)));
        const qint64 upCell = freeCell(*up);
        if (upCell == -1)
            break;
        --l;
        b = up;
        q = upCell;
    }
    if (q == -1 && l < m_levels) {
        ++l;
        b = blockBuffers.value(qint64(blockKey(k, l)));
        if (!b)
            b = makeBlock(blockKey(k, l), l);
        q = freeCell(*b);
    }
    b->addPoint(q, p[0] - b->origin[0], p[1] - b->origin[1], p[2] - b->origin[2], refl, rgb);
}

bool LODScanRunner::computeBlockBuffers(std::shared_ptr<ElementScan> s, double d)
{
    TicTocHelper timer(QStringLiteral("LODScanRunner::computeBlockBuffers"));
    blockSize = d;
    levels(d, m_levels, m_smallest);
    qDebug() << "Max/Min BlockSize: " << 2 * d << "/" << m_smallest << "NumLOD: " << m_levels;
    std::shared_ptr<vyx::VYXx> index = s ? s->getVYXx() : nullptr;
    if (!index)
        return false;
    const qint64 id = s->getScanID();
    int rows = 0, cols = 0;
    index->getRowColCount(id, rows, cols);
    const QString path = index->getScanFilePath(id);
    vyx::VYXReader reader;
    if (!reader.open(path)) {
        qWarning() << "LODScanRunner::computeBlockBuffers"
                   << "Error read: " << path;
        return false;
    }
    quantisation = reader.getQuantisation();
    m_reflection = index->hasDataType(id, vyx::LT_REFL);
    m_colour = index->hasDataType(id, vyx::LT_COLOR);
    QList<int> types{vyx::LT_X, vyx::LT_Y, vyx::LT_Z, vyx::LT_VALID};
    if (m_reflection)
        types << vyx::LT_REFL;
    if (m_colour)
        types << vyx::LT_COLOR;
    reader.setDataTypes(types);
    try {
        blockBuffers.clear();
        makeBlock(0, 0);
        const double half = d / 2;
        const double extent[3] = {d, d, d};
        const uchar noColour[3] = {0, 0, 0};
        bool stop = false;
        for (int col = 0; col < cols && !stop;) {
            int nextCol = col + 1;
            for (int row = 0; row < rows && !stop;) {
                auto block = reader.getVYXBlock(row, col);
                if (!block || block->X.empty()) {
                    qWarning() << "LODScanRunner::computeBlockBuffers"
                               << " Ups ..." << col;
                    break;
                }
                const int n = int(block->X.total());
                const bool masked = block->valid.total() == size_t(n);
                const bool refl = m_reflection && block->reflectance.total() == size_t(n);
                const bool colour = m_colour && block->color.total() == size_t(n);
                const double *xs = block->X.ptr<double>(), *ys = block->Y.ptr<double>(),
                             *zs = block->Z.ptr<double>();
                for (int i = 0; i < n; ++i) {
                    if (masked && !block->valid.ptr<uchar>()[i])
                        continue;
                    const double p[3] = {xs[i], ys[i], zs[i]};
                    if (p[0] < -half || p[0] >= half || p[1] < -half || p[1] >= half ||
                        p[2] < -half || p[2] >= half)
                        continue;
                    const quint64 k =
                        lodkeys::mortonKey(p[0], p[1], p[2], m_smallest, extent, false);
                    const uchar *rgb = colour ? block->color.ptr<uchar>() + 3 * i : noColour;
                    placePoint(p, k, refl ? block->reflectance.ptr<uchar>()[i] : 0, rgb);
                }
                row = block->rowEnd + 1;
                nextCol = block->colEnd + 1;
                stop = isTryStop();
            }
            col = std::max(nextCol, col + 1);
            stop = stop || isTryStop();
        }
        timer.setText(QStringLiteral("ComputeBlockBuffers #%1 Scan %2 (%3x%4)")
                          .arg(blockBuffers.size())
                          .arg(id)
                          .arg(rows)
                          .arg(cols));
    } catch (const std::exception &e) {
        qWarning() << "Exception in "
                   << "LODScanRunner::computeBlockBuffers" << e.what();
        blockBuffers.clear();
        return false;
    }
    return !blockBuffers.isEmpty();
}

bool LODScanRunner::writeBlockBuffers(std::shared_ptr<ElementScan> s)
{
    std::shared_ptr<vyx::VYXx> index = s ? s->getVYXx() : nullptr;
    if (!index)
        return false;
    try {
        const QString uuid = s->getUuid().toString();
        const QString folder = QFileInfo(index->getPath()).absolutePath() + QLatin1Char('/') +
                               ktdefs::FOLDER_LOD + uuid;
        if (QDir(folder).exists())
            ktdefs::cleanDir(folder, false, QRegExp());
        else
            QDir().mkpath(folder);
        const qint64 id = s->getScanID();
        const bool refl = index->hasDataType(id, vyx::LT_REFL);
        const bool colour = index->hasDataType(id, vyx::LT_COLOR);
        auto lod = std::make_shared<vyx::VYXx>();
        if (!lod->createNew(folder + QStringLiteral("/%1.vyxx").arg(uuid)))
            return false;
        int rows = 0, cols = 0;
        index->getRowColCount(id, rows, cols);
        TicTocHelper timer(
            QStringLiteral("CreateCachedDataStruct Scan %1 (%2x%3)").arg(id).arg(rows).arg(cols));
        const double version = ConfigFileHandler::getInstance()->getDouble(
            QStringLiteral("Import_VYXCompression"), 1.0);
        bool stopped = false;
        for (auto it = blockBuffers.constBegin(); it != blockBuffers.constEnd(); ++it) {
            if (isTryStop()) {
                stopped = true;
                break;
            }
            const DYNBUFFER &b = *it.value();
            const QString name = QString::number(b.key);
            const QString file = folder + QLatin1Char('/') + name + QStringLiteral(".vyx");
            vyx::VYXWriter writer(float(version), 9);
            writer.setQuantisation(quantisation);
            if (!writer.createNewVYXFile(file, true))
                return false;
            const int n = b.count;
            const int blockRows = std::max(1, (n + kCells - 1) / kCells);
            auto slb = std::make_shared<vyx::ScanLineBlock>();
            slb->X = cv::Mat_<double>::zeros(blockRows, kCells);
            slb->Y = cv::Mat_<double>::zeros(blockRows, kCells);
            slb->Z = cv::Mat_<double>::zeros(blockRows, kCells);
            slb->valid = cv::Mat_<uchar>::ones(blockRows, kCells);
            if (refl)
                slb->reflectance = cv::Mat_<uchar>::zeros(blockRows, kCells);
            if (colour)
                slb->color = cv::Mat_<cv::Vec3b>::zeros(blockRows, kCells);
            for (int i = 0; i < blockRows * kCells; ++i) {
                const int r = i / kCells, c = i % kCells;
                if (i >= n) {
                    slb->valid(r, c) = 0;
                    continue;
                }
                slb->X(r, c) = b.x[size_t(i)];
                slb->Y(r, c) = b.y[size_t(i)];
                slb->Z(r, c) = b.z[size_t(i)];
                if (refl && b.hasReflection)
                    slb->reflectance(r, c) = b.reflectance[size_t(i)];
                if (colour && b.hasColor)
                    slb->color(r, c) =
                        cv::Vec3b(b.colour[size_t(3 * i)], b.colour[size_t(3 * i + 1)],
                                  b.colour[size_t(3 * i + 2)]);
            }
            slb->rowStart = 0;
            slb->rowEnd = blockRows - 1;
            slb->colStart = 0;
            slb->colEnd = kCells - 1;
            slb->rows = blockRows;
            slb->cols = kCells;
            slb->isOrigin = false;
            writer.writeScanLineBlock(slb);
            if (!writer.close())
                return false;

            const qint64 key = qint64(b.key);
            QDomElement e = lod->getScanElement(key);
            e.setAttribute(QStringLiteral("id"), QString::number(b.key));
            e.setAttribute(QStringLiteral("datatype"), QStringLiteral("cube"));
            appendText(e, QStringLiteral("FilePath"), name + QStringLiteral(".vyx"))
                .setAttribute(QStringLiteral("type"), QStringLiteral("vyx"));
            appendText(e, QStringLiteral("Name"), name);
            cv::Mat motion = cv::Mat::eye(4, 4, CV_64F);
            for (int k = 0; k < 3; ++k)
                motion.at<double>(k, 3) = b.origin[k];
            appendText(e, QStringLiteral("Motion"), cv::mat2QString(motion));
            appendText(e, QStringLiteral("CubeSize"), QStringLiteral("%1").arg(b.size, 0, 'g'));
            appendText(e, QStringLiteral("LevelOfDetail"), QString::number(b.level));
            appendText(e, QStringLiteral("PointCount"), QString::number(n));
            appendText(e, QStringLiteral("ColCount"), QString::number(kCells));
            appendText(e, QStringLiteral("RowCount"), QString::number(blockRows));
            lod->setCompression(key, version < 2 ? 1.0f : 2.0f);
            QDomElement crypto = e.ownerDocument().createElement(QStringLiteral("Crypto"));
            crypto.setAttribute(QStringLiteral("type"), QStringLiteral("none"));
            e.appendChild(crypto);
            QDomElement types = e.ownerDocument().createElement(QStringLiteral("DataTypes"));
            QStringList names{QStringLiteral("points")};
            if (refl)
                names << QStringLiteral("reflection");
            if (colour)
                names << QStringLiteral("color");
            names << QStringLiteral("valid");
            for (const QString &t : names) {
                QDomElement d = e.ownerDocument().createElement(QStringLiteral("Data"));
                d.setAttribute(QStringLiteral("type"), t);
                types.appendChild(d);
            }
            e.appendChild(types);
        }
        if (stopped)
            return false;
        if (!lod->saveXMLFile(QString()))
            return false;
        s->setLODIndex(lod);
        return true;
    } catch (const std::exception &e) {
        qWarning() << "Exception in "
                   << "LODScanRunner::writeBlockBuffers" << e.what();
        return false;
    }
}

void LODScanRunner::run()
{
    const bool ok = computeBlockBuffers(scan, blockSize);
    quint32 code = ktdefs::STATUSERROR_NONE;
    if (!ok) {
        qWarning() << "LODScanRunner::run"
                   << "BlocksBuffer is empty";
        code = ktdefs::STATUSERROR_LOAD;
    } else if (isTryStop()) {
        return;
    } else if (writeBlockBuffers(scan)) {
        blockBuffers.clear();
        if (isError())
            return;
    } else {
        qWarning() << "LODScanRunner::run"
                   << "BlocksBuffer write failed";
        code = ktdefs::STATUSERROR_LOAD;
    }
    setErrorCode(code);
}
