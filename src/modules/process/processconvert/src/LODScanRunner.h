#pragma once

#include "CStatus.h"

#include <QHash>
#include <QObject>
#include <QRunnable>
#include <QSet>

#include <memory>
#include <vector>

class ElementScan;

// Morton keys of the level-of-detail blocks, in the layout of the voxel key
// set (geometry/VoxelKeySet.h): bit i of x goes to bit 3i, of y to 3i + 1, of
// z to 3i + 2.
namespace lodkeys {
// Cell indices floor((extent / 2 + coordinate) / cellSize) (+ 0.5 with centre).
quint64 mortonKey(double x, double y, double z, double cellSize, const double extent[3],
                  bool centre);
// The lowest corner of the key's cell.
void mortonPosition(quint64 key, double cellSize, const double extent[3], double &x, double &y,
                    double &z);
} // namespace lodkeys

// The points of one level-of-detail block, relative to its origin, and the
// sub-cells (256 per edge) that already hold one.
struct DYNBUFFER
{
    DYNBUFFER(double size, bool hasReflection, bool hasColor);

    // The sub-cell key of a point (relative to the origin), or -1 when the
    // sub-cell already holds a point.
    qint64 getFreeCell(double dx, double dy, double dz) const;
    void addPoint(qint64 cell, double dx, double dy, double dz, uchar reflectance,
                  const uchar colour[3]);

    int count = 0;
    bool hasReflection = false;
    bool hasColor = false;
    quint64 key = 0;
    int level = 0;
    std::vector<double> x, y, z;
    std::vector<uchar> reflectance;
    std::vector<uchar> colour;
    double origin[3] = {0, 0, 0};
    QSet<qint64> occupied;
    double size = 0;
    double cellFactor = 0;
};

// Builds the level-of-detail cache of one scan: an octree of eight levels
// over a cube of 256 m around the scan file's origin; every coarser block
// keeps at most one point per 1/256 of its edge, the finest blocks keep all
// the points that remain. Each block becomes a VYX file of its own, listed
// in one index beside the project's under "LevelOfDetail/<scan uuid>/".
class LODScanRunner : public QObject, public QRunnable, public CStatusAdapter
{
    Q_OBJECT

public:
    LODScanRunner();
    ~LODScanRunner() override;

    virtual std::shared_ptr<ElementScan> getElement() const { return scan; }
    virtual void setElement(std::shared_ptr<ElementScan> value) { scan = value; }
    virtual double getBlockSize() const { return blockSize; }
    virtual void setBlockSize(double value) { blockSize = value; }
    virtual double getQuantisation() const { return quantisation; }
    virtual void setQuantisation(double value) { quantisation = value; }

    void run() override;
    bool computeBlockBuffers(std::shared_ptr<ElementScan> scan, double blockSize);
    bool writeBlockBuffers(std::shared_ptr<ElementScan> scan);

    // Number of levels below level 0 and the smallest block edge for a cube
    // of edge d.
    static void levels(double d, int &levelCount, double &smallest);
    // The key of the level-l block holding a point of Morton key k.
    static quint64 blockKey(quint64 k, int l);

    QHash<qint64, std::shared_ptr<DYNBUFFER>> blockBuffers;

private:
    void placePoint(const double p[3], quint64 k, uchar reflectance, const uchar colour[3]);
    std::shared_ptr<DYNBUFFER> makeBlock(quint64 key, int level);

    std::shared_ptr<ElementScan> scan;
    double blockSize = 256;
    double quantisation = 0.001;
    int m_levels = 7;
    double m_smallest = 2;
    bool m_reflection = false;
    bool m_colour = false;
};
