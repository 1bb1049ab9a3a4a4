#pragma once

#include "CStatus.h"

#include <QHash>
#include <QObject>
#include <QRunnable>
#include <QSet>
#include <QString>

#include <algorithm>
#include <memory>
#include <vector>

class ElementScan;
namespace vyx {
class VYXReader;
class VYXx;
} // namespace vyx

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
//
// The index also records which scan it was built from (its id, file name,
// size and modification time), so that a later session reads the cache
// instead of building it again while the scan's file is unchanged.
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
    // Threads sorting the points and writing the blocks; 0 (the default)
    // takes every core. The cache is the same byte for byte whatever the count.
    int getThreadCount() const { return threadCount; }
    void setThreadCount(int value) { threadCount = std::max(0, value); }

    void run() override;
    bool computeBlockBuffers(std::shared_ptr<ElementScan> scan, double blockSize);
    bool writeBlockBuffers(std::shared_ptr<ElementScan> scan);

    // The folder of the scan's cache: beside the project's index, named by
    // the scan element's uuid. Empty when the scan has no index.
    static QString cacheFolder(const std::shared_ptr<ElementScan> &scan);
    // The scan's cache as a previous build left it, read; null when there is
    // none, it is unreadable or incomplete, or it was built from another scan
    // or from another state of the scan's file.
    static std::shared_ptr<vyx::VYXx> readCache(const std::shared_ptr<ElementScan> &scan);

    // Number of levels below level 0 and the smallest block edge for a cube
    // of edge d.
    static void levels(double d, int &levelCount, double &smallest);
    // The key of the level-l block holding a point of Morton key k.
    static quint64 blockKey(quint64 k, int l);

    QHash<qint64, std::shared_ptr<DYNBUFFER>> blockBuffers;

private:
    struct Octant;
    struct SortedPoint;
    int threads() const;
    void placePoint(Octant &octant, const SortedPoint &point) const;
    std::shared_ptr<DYNBUFFER> makeBlock(QHash<qint64, std::shared_ptr<DYNBUFFER>> &blocks,
                                         quint64 key, int level) const;
    bool writeBlockFile(const DYNBUFFER &b, const QString &file, float version, bool refl,
                        bool colour, bool ownThreads) const;
    // The steps of computeBlockBuffers.
    struct Piece;
    struct Build;
    bool openScanFile(const std::shared_ptr<ElementScan> &s, vyx::VYXReader &reader, int &rows,
                      int &cols);
    bool readRounds(Build &build, vyx::VYXReader &reader, int rows, int cols, const QString &name);
    void turn(Build &build);
    void sortPiece(const Build &build, Piece &piece) const;
    void joinOctants(std::vector<Octant> &octants);

    std::shared_ptr<ElementScan> scan;
    double blockSize = 256;
    double quantisation = 0.001;
    int threadCount = 0;
    // The scan file the blocks were read from, as it was when reading began.
    QString sourceName;
    qint64 sourceSize = -1;
    qint64 sourceModified = -1;
    int m_levels = 7;
    double m_smallest = 2;
    bool m_reflection = false;
    bool m_colour = false;
};
