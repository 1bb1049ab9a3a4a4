#pragma once

#include <QHash>
#include <QList>
#include <QSet>
#include <QVector>

#include <opencv2/core/mat.hpp>

#include <memory>

// A planar patch of one scan's panorama: one superpixel cell, or a connected
// group of cells whose normals lie in the same or in neighbouring direction
// bins. The plane extraction filter makes them; the cloud matching uses them
// as its primitives. cells, points and normals run in parallel.
class Patchlet : public std::enable_shared_from_this<Patchlet>
{
public:
    // Direction bin of the cell that made the patchlet; a merge keeps the
    // label of the patchlet that survives.
    int label = -1;
    // Linear grid indices (row * grid columns + column).
    QList<int> cells;
    // Mean point and unit mean normal of each cell, metres, scanner frame.
    // Vectors, not lists: a list keeps each value in an allocation of its
    // own, twice the memory of the values for every cell of the scan.
    QVector<cv::Vec3d> points;
    QVector<cv::Vec3d> normals;
    // Patchlets touching this one in the grid; symmetric, never itself.
    QSet<std::shared_ptr<Patchlet>> neighbours;
    // Estimated surface area, square metres.
    double area = 0;
    // (a, b, c, d) once a plane was fitted to the patchlet; empty before.
    cv::Mat_<double> plane;
};

// Patchlets are told apart by identity, not by contents.
inline uint qHash(const std::shared_ptr<Patchlet> &p, uint seed = 0)
{
    return qHash(p.get(), seed);
}
