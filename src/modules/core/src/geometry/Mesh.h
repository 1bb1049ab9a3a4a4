#pragma once

// A triangulated surface of parts: each part a list of triangles and the list
// of vertices they share (homogeneous 4 x 1 CV_64F columns). The tiled terrain
// mesher makes one part per tile and records its column and row in tileX and
// tileY. A triangle's corners share their buffers with entries of its part's
// vertex list, and its indices name those entries.

#include "geometry/Triangle.h"

#include <QList>
#include <QMap>
#include <QVector>

#include <opencv2/core.hpp>

#include <memory>

class QDataStream;

class Mesh
{
public:
    Mesh();
    virtual ~Mesh();

    // Stream form, as the mesh element stores it in project data (the layout
    // must not change): tileX, tileY (count + int32 each), matrices (count +
    // matrix stream forms), vertices (part count, then per part a count and the
    // vertex matrices), triangles (part count, then per part a count and the
    // triangle stream forms). Counts are 32-bit in the stream's byte order.
    // Both return the number of bytes the device advanced.
    virtual qint64 write(QDataStream &stream);
    // Reads into a fresh or cleared mesh and reconnects the corners to the
    // vertex lists. Counts larger than the bytes left, vertex indices outside
    // their part's list and vertices that are not real columns mark the stream
    // corrupt and leave the mesh empty. Neighbour links are not stored.
    virtual qint64 read(QDataStream &stream);

    // Breaks the neighbour cycles (also for anyone still holding a triangle)
    // and empties every list.
    void clear();
    int findTile(int keyX, int keyY) const;
    void getZRange(double *minZ, double *maxZ) const;
    std::shared_ptr<Triangle> getTriangleAt(const cv::Mat &p) const;
    double getArea() const;
    QList<std::shared_ptr<Triangle>> getTransformedTriangles(const cv::Mat &motion) const;
    // Moves every vertex shared by a triangle once; unused vertex-list entries stay.
    void transform(const cv::Mat &motion);
    // Distinct corner buffers of all triangles, in no defined order.
    QList<cv::Mat_<double>> getUniqueVertList() const;
    static QList<cv::Mat_<double>> uniqueVertices(const QList<std::shared_ptr<Triangle>> &list);
    // Looks every corner up by value in its part's vertex list; false when one
    // is missing (its index becomes -1).
    bool updateTriIndexes();

    QList<int> tileX;
    QList<int> tileY;
    QList<cv::Mat> matrices;
    QVector<QList<std::shared_ptr<Triangle>>> triangles;
    QVector<QList<cv::Mat>> vertices;
};

// For faces given as 3 x 1 CV_32S vertex-index triples: for every face, the
// faces sharing at least one vertex index with it, in increasing order.
QMap<int, QList<int>> buildNeighborList(const QList<cv::Mat> &faces);

// A rows x cols CV_32S panorama of triangle numbers seen from the origin; row
// 0 looks at the zenith, column 0 starts at +x turning towards +y. Numbers the
// triangles by list position first (their ids change); pixels whose ray hits
// nothing hold -1. The first triangle hit in list order wins, not the nearest.
cv::Mat triangleIndexMap(const QList<std::shared_ptr<Triangle>> &list, int cols, int rows);
