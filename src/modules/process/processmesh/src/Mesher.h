#pragma once

// The common base of the meshers: a triangulation of the pixel plane of a
// height image (x the column, y the row), grown by point insertion with
// Delaunay flips and forced edges. A vertex is one matrix buffer: the vertex
// list entry and every triangle corner naming that vertex share it, and
// adjacency is decided by buffer identity, never by equal coordinates.
//
// triangleList is kept sorted by cost (the largest height deviation of a
// triangle against the image), largest first; a triangle's id is 1 while it
// is listed. A triangle leaving the list is cleared, which breaks the
// shared_ptr cycles between neighbours.

#include <QList>

#include <opencv2/core.hpp>

#include <memory>
#include <vector>

class Triangle;

class Mesher
{
public:
    Mesher();
    virtual ~Mesher();
    Mesher(const Mesher &) = delete;
    Mesher &operator=(const Mesher &) = delete;

    virtual bool compute() = 0;
    // Cost and worst pixel against heightImage, then the sorted insert.
    virtual void updateTriangle(std::shared_ptr<Triangle> &tri);

    void insertSortedTriangle(std::shared_ptr<Triangle> &tri);
    void removeSortedTriangle(std::shared_ptr<Triangle> &tri);
    bool linkTriangles(std::shared_ptr<Triangle> &a, std::shared_ptr<Triangle> &b);
    // point must lie strictly inside tri. The caller appends it to vertexList.
    bool splitTriangle(std::shared_ptr<Triangle> &tri, cv::Mat_<double> &point, bool legalize);
    // point lies on edge (1-3) of tri. False, with nothing changed, for an
    // edge number outside 1-3 or a neighbour without a link back.
    bool splitTriangleEdge(int edge, std::shared_ptr<Triangle> &tri, cv::Mat_<double> &point,
                           bool legalize);
    // Lawson flip of the edge when the opposite corner of the neighbour lies
    // on or inside tri's circumcircle; recursive, at most depth nested flips.
    bool checkDelaunayEdge(std::shared_ptr<Triangle> &tri, int edge, int depth);
    // Forces segment a-b into the mesh as a chain of edges (no flips) and
    // appends every point it inserts to vertexList.
    bool insertEdge(cv::Mat_<double> &a, cv::Mat_<double> &b);
    // Unless a vertex within tolerance is there already, splits the triangle
    // (or the edge) holding p without flips and appends p to vertexList.
    void insertVertex(cv::Mat_<double> &p, double tolerance);
    // tolerance 0: a vertex with exactly the point's x and y.
    bool isExistingVertex(cv::Mat_<double> point, double tolerance);
    // Diagnostic, quadratic in the vertex count; only logs and reports.
    bool checkMeshIntegrity();

    // Position at which a triangle of this cost enters the list: the first
    // whose cost is not larger, so the newest of equal costs comes first.
    int sortedIndex(double cost) const;

    QList<cv::Mat_<double>> vertexList;
    QList<std::shared_ptr<Triangle>> triangleList;
    cv::Mat_<double> heightImage;
    double noDataValue;
    double maxError;

protected:
    // The image value at a pixel position, clamped into the image; between
    // pixels the plane through the neighbours.
    double imageAt(double x, double y) const;

    // Refinement lists and unlists triangles by the hundred thousand, and a
    // sorted list pays for each with a search and a move of its tail.
    // Between these two calls the list is a heap in the same order (largest
    // cost first, the newest of equal costs first), triangleList is empty and
    // worstTriangle gives its first entry; a listed triangle's id is its
    // place in the order of insertion.
    void beginRefinement();
    void endRefinement();
    std::shared_ptr<Triangle> worstTriangle();

private:
    struct Listed
    {
        double cost;
        int order;
        std::shared_ptr<Triangle> triangle;
        bool operator<(const Listed &o) const
        {
            return cost < o.cost || (cost == o.cost && order < o.order);
        }
    };
    // Entries of unlisted triangles stay until they reach the top or the
    // heap is compacted.
    void compactHeap();
    static bool isCurrent(const Listed &entry);

    bool refining = false;
    std::vector<Listed> heap;
    int nextOrder = 2;
    qint64 listed = 0;
};
