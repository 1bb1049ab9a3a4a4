#pragma once

// Approximates one height tile by a triangulated irregular network whose
// planar triangles stay within maxError of the tile's heights: two starting
// triangles, the tile border and an optional clip polygon forced in with
// simplified height profiles, then greedy refinement at the worst pixel with
// Delaunay flips. Everything is in the tile's pixel frame (x column, y row).

#include "Mesher.h"

#include "CStatus.h"

#include <QList>
#include <QPolygonF>

class TerrainMesher : public Mesher, public CStatusAdapter
{
public:
    TerrainMesher();
    ~TerrainMesher() override;

    // False when nothing could be built, maxError is not positive (the
    // simplification would never end) or a stop was requested.
    bool compute() override;

    void initMesh();
    void initBoundConstraint();
    void initPolyConstraint();
    void initClean();
    // Indices (0 and the last included) at which the profile must be split so
    // that a straight line between them stays within tolerance; ascending.
    void DouglasPeucker1d(cv::Mat &profile, QList<int> &indices, double tolerance, double noData);
    // Appends to points, pair by pair, every sub-segment the split of the
    // last two points considered; the caller orders and de-duplicates.
    void DouglasPeucker2d(cv::Mat_<double> &image, QList<cv::Mat_<double>> &points,
                          double tolerance, double noData, double maxLength);
    bool isOnBorder(cv::Mat_<double> point);

    // Clip polygon in tile pixels; empty means the whole tile.
    QPolygonF clipPolygon;
    // Insertions allowed per compute; refinement beyond is not worth its time.
    int maxInsertions = 100000;
    // After compute: 0 when every pixel lies within maxError of the mesh,
    // else the largest deviation left when the insertions ran out.
    double remainingError = 0.0;
    bool isWithinTolerance() const { return remainingError == 0.0; }

private:
    // The tile rectangle intersected with the clip polygon.
    QPolygonF clipArea() const;
};
