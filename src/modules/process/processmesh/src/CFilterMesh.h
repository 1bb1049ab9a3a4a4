#pragma once

// Filters between height layers of the tiled layer cache and triangle meshes:
// the tile mesh filter turns a height layer into one Mesh with a part per
// tile, the stixel volume filter sums cell columns between a surface and a
// floor mesh.

#include "CFilter.h"

#include <QList>
#include <QPolygonF>

#include <opencv2/core.hpp>

#include <functional>
#include <memory>

class ElementMesh;
class Mesh;
class Triangle;

class CFilterMesh : public CFilter
{
public:
    explicit CFilterMesh(const QString &name);
    ~CFilterMesh() override;

    void print() override;
    // The result of processMesh; false also when resolution is 0 or maxDist
    // is not positive.
    bool compute(std::shared_ptr<CCommand> command) override;
    virtual bool processMesh() = 0;

    // Height of no-data cells and the mesher's no-data value; vertices at
    // this height are back points, repaired from their neighbours.
    double newBack = 0.0;
    // No-data value of the source layer, replaced by newBack.
    double ignorer = 1.6179238213760842e308;
    double maxDist = 0.05;
    // Layer pixel size in metres; 0 means not set.
    double resolution = 0.0;
    // Clip polygon in scene metres; empty means whole tiles.
    QPolygonF cutPoly;
    std::shared_ptr<Mesh> mesh;
};

// Meshes every tile of the range with its own terrain mesher on the node's
// workers, joins the tile meshes along their seams (neighbouring parts share
// their seam vertex buffers), gives back points an averaged height and scales
// x and y from layer pixels to metres. Part i of mesh is tile (tileX[i],
// tileY[i]); parts come in the order of the tile list and each vertex list in
// the order its vertices first appear in the part's triangles, so the mesh is
// the same whatever the number of workers.
class CFilterMeshDelauney : public CFilterMesh
{
public:
    explicit CFilterMeshDelauney(const QString &name);
    ~CFilterMeshDelauney() override;

    // True when some tile produced triangles and no stop was requested.
    bool processMesh() override;
    // Row by row; leaves every part the vertex list of its triangles.
    void reduceVertices();
    QList<cv::Mat_<double>> boundaryVertices(int part);
    int mergeBoundary(QList<cv::Mat_<double>> &boundary, int part);
    // Always ends: back points that no pass can resolve keep newBack. Back
    // points are the vertices of the parts' vertex lists at newBack.
    bool fixTileMeshes();

    // Insertions each tile's mesher may make; negative keeps the mesher's
    // own cap.
    int maxInsertions = -1;
    // After processMesh: the largest deviation a tile's mesher left beyond
    // the tolerance when its insertions ran out; 0 when every tile is within.
    double remainingError = 0.0;

private:
    // Leaves triangles empty when the tile gives no mesh; false (logged)
    // when its heights could not be read.
    bool meshTile(int u, int v, qint64 lastU, qint64 lastV, const QSize &tileSize, int tileCount,
                  QList<std::shared_ptr<Triangle>> &triangles);
    // work(p) for every part of mesh, on the node's workers.
    void forEachPart(const std::function<void(int)> &work);
    int tilesDone = 0;
};

// Volume between a surface and a floor inside cutPoly, one source cell at a
// time: a cell's column reaches from the floor mesh up (or down) to the
// cell's height, or to the surface mesh where the cell has no data. Both
// meshes stand in the layout's metres, where a cell's height belongs to its
// centre; a cell counts when its centre lies inside cutPoly.
class CFilterStixelVolume : public CFilter
{
public:
    explicit CFilterStixelVolume(const QString &name);
    ~CFilterStixelVolume() override;

    void print() override;
    bool compute(std::shared_ptr<CCommand> command) override;
    // Adds to vUp and vDown. False for a polygon beyond the layer's tiles, an
    // empty polygon, a missing mesh or an unset resolution.
    virtual bool processVolume();

    QPolygonF cutPoly;
    double ignorer = -1.6179238213760842e308;
    double resolution = 0.0;
    std::shared_ptr<ElementMesh> surfaceMesh;
    std::shared_ptr<ElementMesh> floorMesh;
    double vUp = 0.0;
    double vDown = 0.0;
};
