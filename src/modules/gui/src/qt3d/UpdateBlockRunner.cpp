/*
 * Loads the points of one block on a pool thread and packs them into vertex bytes. setBlock
 * collects the file path and data layers beforehand, so run works from those copies and does not
 * touch the block. run then loads the file, converts it with vertexRecords and signals the end
 * whether or not loading succeeded.
 */
#include "qt3d/UpdateBlockRunner.h"

#include "VYXchunk.h"
#include "VYXreader.h"
#include "VYXx.h"
#include "foundation/ktdefsHelper.h"
#include "qt3d/Qt3DPointCloudBlockEntity.h"

#include <QDebug>

#include <cstring>
#include <exception>

UpdateBlockRunner::UpdateBlockRunner()
{
    // The pool must not delete the runner after run, because its results are read afterwards.
    setAutoDelete(false);
}

UpdateBlockRunner::~UpdateBlockRunner() = default;

void UpdateBlockRunner::setBlock(Qt3DPointCloudBlockEntity *value)
{
    block = value;
    // Cleared first, so a block without a source ends in the load error instead of reading the
    // previous block's file.
    filePath.clear();
    layerTypes = {vyx::LT_X, vyx::LT_Y, vyx::LT_Z, vyx::LT_VALID};
    // The index is read here, on the GUI thread: it is not safe to share
    // between the pool threads.
    std::shared_ptr<vyx::VYXx> source = value ? value->getSource() : nullptr;
    if (!source)
        return;
    const qint64 id = value->getID();
    if (source->hasDataType(id, vyx::LT_REFL))
        layerTypes << vyx::LT_REFL;
    if (source->hasDataType(id, vyx::LT_COLOR))
        layerTypes << vyx::LT_COLOR;
    filePath = source->getScanFilePath(id);
}

void UpdateBlockRunner::run()
{
    setErrorCode(ktdefs::STATUSERROR_NONE);
    try {
        load();
    } catch (const std::exception &e) {
        qWarning() << "UpdateBlockRunner::run"
                   << "Exception Catch" << e.what();
        vertexData.clear();
    } catch (...) {
        qWarning() << "UpdateBlockRunner::run"
                   << "Exception Catch";
        vertexData.clear();
    }
    // Reported in every case: a silent runner would hold one of the four
    // places for ever.
    emit finished();
    // Set after the signal, as the last access to this object. The release order makes the results
    // visible to a thread that reads true with acquire.
    runDone.store(true, std::memory_order_release);
}

void UpdateBlockRunner::load()
{
    // A stopped runner returns without an error code, and run still emits finished.
    if (isTryStop())
        return;
    vyx::VYXReader reader;
    reader.setDataTypes(layerTypes);
    if (filePath.isEmpty() || !reader.open(filePath)) {
        qWarning() << "Error read: " << filePath;
        setErrorCode(ktdefs::STATUSERROR_LOAD);
        return;
    }
    int row = 0, col = 0;
    std::shared_ptr<vyx::ScanLineBlock> slb;
    if (reader.getBlockPosition(vyx::LT_X, 0, row, col))
        slb = reader.getVYXBlock(row, col);
    if (!slb) {
        qWarning() << "UpdateBlockRunner::run"
                   << " Error: no SLB data";
        return;
    }
    vertexData = vertexRecords(*slb);
}

// Packs each kept point into 19 bytes without padding: position at 0, colour at 12, point index at
// 15. X, Y and Z must be continuous double matrices of equal size; differing sizes give an empty
// result.
QByteArray UpdateBlockRunner::vertexRecords(const vyx::ScanLineBlock &slb)
{
    const size_t n = slb.X.total();
    if (n == 0 || slb.Y.total() != n || slb.Z.total() != n)
        return QByteArray();
    // A mask of another size is ignored and every point is kept.
    const bool masked = slb.valid.total() == n;
    const bool colour = slb.color.total() == n;
    // Colour wins over reflectance; with neither, points stay grey at 128.
    const bool refl = !colour && slb.reflectance.total() == n;
    QByteArray out;
    // The cap keeps the product within int: 16777216 * 19 = 318767104. Larger blocks still grow
    // through append.
    out.reserve(int(std::min<size_t>(n, 1u << 24) * 19));
    const double *xs = slb.X.ptr<double>(), *ys = slb.Y.ptr<double>(), *zs = slb.Z.ptr<double>();
    char record[19];
    for (size_t i = 0; i < n; ++i) {
        if (masked && !slb.valid.ptr<uchar>()[i])
            continue;
        const float p[3] = {float(xs[i]), float(ys[i]), float(zs[i])};
        std::memcpy(record, p, sizeof p);
        uchar rgb[3] = {128, 128, 128};
        if (colour) {
            std::memcpy(rgb, slb.color.ptr<uchar>() + 3 * i, 3);
        } else if (refl) {
            rgb[0] = rgb[1] = rgb[2] = slb.reflectance.ptr<uchar>()[i];
        }
        std::memcpy(record + 12, rgb, 3);
        // Counts source points, not records: if point 1 of 3 is masked out, the records carry 0
        // and 2. A float holds such indices exactly up to 16777216.
        const float index = float(i);
        std::memcpy(record + 15, &index, sizeof index);
        out.append(record, sizeof record);
    }
    return out;
}
