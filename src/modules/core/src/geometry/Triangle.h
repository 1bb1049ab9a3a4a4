#pragma once

// The triangle of every triangulated surface: corners, their positions in the
// owning mesh part's vertex list, the neighbours across the three edges and
// the refinement cost of the terrain mesher.
//
// Edges are numbered 1 = A-B (opposite C), 2 = B-C (opposite A), 3 = C-A
// (opposite B). A corner "is" a mesh vertex when it shares that vertex's
// element buffer; equal values in separate buffers are different vertices.
// Neighbour links form reference cycles: an owner calls clear() on every
// triangle before letting a linked set go.

#include <QList>
#include <QRectF>
#include <QString>

#include <opencv2/core.hpp>

#include <memory>

class QDataStream;

class Triangle
{
public:
    Triangle();
    virtual ~Triangle();
    virtual void print(QString label = QString());

    void clear();
    void copyTo(std::shared_ptr<Triangle> other) const;

    std::shared_ptr<Triangle> getEdgeTri(int edge) const;
    int getNeighborEdge(const std::shared_ptr<Triangle> &t) const;
    bool getSharedEdge(const std::shared_ptr<Triangle> &other, int *myEdge, int *otherEdge) const;
    void removeNeighbor(const std::shared_ptr<Triangle> &t);
    cv::Mat_<double> getEdgeVertex(int edge) const;
    int whichVertex(const cv::Mat &m) const;
    int onEdge(const cv::Mat &p) const;
    QList<cv::Mat> intersectSegment(const cv::Mat &p, const cv::Mat &q) const;

    bool contains(const cv::Mat &p) const;
    double inCircle(const cv::Mat &p) const;
    cv::Mat getNormal() const;
    cv::Mat_<double> getCenter() const;
    QRectF getBoundingRect() const;
    double getAngle(int corner) const;
    double interpolate(cv::Mat_<double> &p, bool *valid = nullptr) const;
    bool orient(bool counterClockwise);
    void updateEdgeLengths();
    void sortByEdgeLength();

    int id;
    cv::Mat_<double> vertexA, vertexB, vertexC;
    int indexA, indexB, indexC;
    std::shared_ptr<Triangle> neighbor1, neighbor2, neighbor3;
    // Valid after updateEdgeLengths() or sortByEdgeLength(); 0 before.
    double sideA, sideB, sideC;
    cv::Mat_<double> costPoint;
    double cost;
};

// Angle between u and v in radians; 0 when either has zero length.
double vectorAngle(double ux, double uy, double uz, double vx, double vy, double vz);
// Its cosine, unclamped: 1 when either has zero length. Where only a
// comparison with a limit is asked, the cosine spares the arc cosine.
double vectorCosine(double ux, double uy, double uz, double vx, double vy, double vz);
// The angle opposite the shortest side, either of two shortest: the narrowest.
double minTriangleAngle(const cv::Mat &A, const cv::Mat &B, const cv::Mat &C);

// Stream form: id, indexA, indexB, indexC (int32), the cost point in the
// matrix stream form and the cost (double). Mesh data in project files holds
// these bytes; the layout must not change. Corners and neighbours are not part
// of it: the mesh restores the corners from its vertex lists.
QDataStream &operator<<(QDataStream &stream, const std::shared_ptr<Triangle> &t);
// Creates the triangle when the pointer is empty. A cost point whose header
// does not fit the bytes left marks the stream corrupt.
QDataStream &operator>>(QDataStream &stream, std::shared_ptr<Triangle> &t);
