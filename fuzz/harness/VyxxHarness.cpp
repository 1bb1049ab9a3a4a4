// The scan index of a project: read, every scan's entry asked as the
// project and the converter ask it, checked without opening the scan files,
// and saved elsewhere.

#include "FuzzSupport.h"

#include "VYXx.h"

#include <opencv2/core.hpp>

namespace vyxfuzz {

int fuzzOne(const uint8_t *data, size_t size)
{
    const QString path = scratchFile(QStringLiteral("project.vyxx"), data, size);
    if (path.isEmpty())
        return 0;
    vyx::VYXx index;
    // The queries below run only on an index that was accepted; a refused one ends the input here.
    if (!index.readXMLFile(path))
        return 0;
    // Sixteen scans at most, to bound the work for an index that lists very many. The answers are
    // dropped: the point is that asking for them does no harm, whatever the entries contain.
    for (qint64 id : index.getScanIDs().mid(0, 16)) {
        index.getScanName(id);
        index.getScanFilePath(id);
        int rows = 0, cols = 0;
        index.getRowColCount(id, rows, cols);
        index.getScanDataType(id);
        index.getScanCluster(id);
        index.getReferences(id, 0);
        index.isVirtual(id);
        index.isUpright(id);
        index.getScanStatus(id);
    }
    index.getScanMotions(cv::Mat::eye(4, 4, CV_64F));
    index.getScanCubeSizes();
    qint64 points = 0;
    bool rect = false, cube = false, refl = false, colour = false, incl = false;
    index.getScansInfo(points, rect, cube, refl, colour, incl);
    index.checkIntegrity(false);
    index.saveXMLFile(scratchFolder() + QStringLiteral("/saved.vyxx"));
    return 0;
}

bool writeSeeds(const QString &dir)
{
    vyx::VYXx index;
    const QString path = dir + QStringLiteral("/made.vyxx");
    if (!index.createNew(path))
        return false;
    // Makes scan0 and scan1, each of 32 by 16 and both in one cluster. The scan files they name
    // are not written here, so the seed is an index alone.
    for (int id = 0; id < 2; ++id) {
        index.getScanElement(id);
        index.setScanName(id, QStringLiteral("scan%1").arg(id));
        index.setScanFilePath(id, QStringLiteral("scan%1.vyx").arg(id));
        index.setRowColCount(id, 32, 16);
        index.setScanCluster(id, QStringLiteral("cluster"));
    }
    // Only scan 1 gets a reference, so the seed holds an entry with one and an entry without.
    index.addReference(1, QStringLiteral("photo.jpg"), 0, true);
    return index.saveXMLFile(path);
}

} // namespace vyxfuzz
