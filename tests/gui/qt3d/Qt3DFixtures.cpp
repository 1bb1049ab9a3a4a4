/*
 * Writes a flat synthetic scan to disk strip by strip, indexes it, and runs the level-of-detail
 * task on it, so the 3D tests work on a cache made by the real task. The order matters: the scan
 * file is closed before the index that names it is saved, and both exist before the runner starts.
 * Each failed step gives a null scan, which callers must check. The remaining helpers build single
 * blocks and wait on the event loop.
 */
#include "Qt3DFixtures.h"
#include "TestSupport.h"

#include "LODScanRunner.h"
#include "VYXchunk.h"
#include "VYXwriter.h"
#include "VYXx.h"
#include "elements/ElementRegisterScan.h"
#include "qt3d/Qt3DPointCloudBlockEntity.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QThread>

namespace qt3dtest {

std::shared_ptr<ElementScan> writeLevelOfDetailScan(const QString &folder, const QString &name)
{
    const int rows = 400, cols = 800, strip = 100;
    const QString file = folder + "/" + name + ".vyx";
    vyx::VYXWriter writer(1.0f, 3);
    if (!writer.createNewVYXFile(file, false))
        return nullptr;
    // The 800 columns go out as 8 blocks of 100. Row and column ends are inclusive, so the last
    // block runs from 700 to 799.
    for (int c0 = 0; c0 < cols; c0 += strip) {
        auto b = std::make_shared<vyx::ScanLineBlock>();
        b->rowStart = 0;
        b->rowEnd = rows - 1;
        b->colStart = c0;
        b->colEnd = c0 + strip - 1;
        b->rows = rows;
        b->cols = strip;
        b->X.create(rows, strip);
        b->Y.create(rows, strip);
        b->Z.create(rows, strip);
        b->reflectance.create(rows, strip);
        b->valid.create(rows, strip);
        for (int r = 0; r < rows; ++r)
            for (int c = 0; c < strip; ++c) {
                // The half-step offset puts points at cell centres: x runs from 0.005 to 7.995, so
                // no point falls on a block border such as x = 2 or x = 4.
                b->X(r, c) = (c0 + c) * 0.01 + 0.005;
                b->Y(r, c) = r * 0.01 + 0.005;
                b->Z(r, c) = 0.5;
                b->reflectance(r, c) = uchar(200);
                b->valid(r, c) = 1;
            }
        if (writer.writeScanLineBlock(b) <= 0)
            return nullptr;
    }
    if (!writer.close())
        return nullptr;

    auto index = std::make_shared<vyx::VYXx>();
    index->createNew(folder + "/scans.vyxx");
    const qint64 id = 0;
    index->setScanName(id, name);
    index->setScanFilePath(id, name + ".vyx");
    index->setRowColCount(id, rows, cols);
    for (int t : {vyx::LT_X, vyx::LT_REFL, vyx::LT_VALID})
        index->setDataType(id, t);
    if (!index->saveXMLFile())
        return nullptr;

    auto scan = std::make_shared<ElementScan>();
    scan->setName(name);
    scan->setScanID(id);
    scan->setVYXx(index);
    scan->setRowCount(rows);
    scan->setColCount(cols);
    scan->setShown3D(true);
    LODScanRunner runner;
    runner.setElement(scan);
    runner.run();
    // The outcome of the run is read from the scan: a missing level-of-detail index counts as
    // failure.
    if (!scan->getLODIndex())
        return nullptr;
    // An index that knows only its path: the viewer reads the file itself,
    // as for a project opened later.
    auto unread = std::make_shared<vyx::VYXx>();
    unread->createNew(scan->getLODIndex()->getPath());
    scan->setLODIndex(unread);
    return scan;
}

Qt3DPointCloudBlockEntity *makeBlock(qint64 id, int level, double size, QVector3D origin,
                                     qint64 points)
{
    // Created without a parent, so the caller must own it or file it under another block.
    auto *b = new Qt3DPointCloudBlockEntity();
    b->setID(id);
    b->setLevel(level);
    b->setSize(size);
    b->setOrigin(origin);
    b->setPointCount(points);
    return b;
}

bool waitFor(const std::function<bool()> &done, int timeoutMs)
{
    return vyxtest::waitFor(done, timeoutMs);
}

} // namespace qt3dtest
