/*
 * Answers questions about the shape and surroundings of one mesh triangle, changes its corner
 * order and neighbour links, and streams its mesh record. Corners are matched by buffer address
 * through sameBuffer(), so a cloned corner no longer counts as the same vertex even with equal
 * values. Edge lookups answer 1 to 3, or 0 for none, and such a number can go straight into
 * getEdgeTri() or getEdgeVertex(). onEdge(), interpolate() and orient() work in plan on x and y,
 * while side lengths and angles use all three coordinates.
 */
#include "geometry/Triangle.h"

#include "matrix/matrixGeom.h"
#include "matrix/matrixIO.h"

#include <QDataStream>
#include <QDebug>

#include <algorithm>
#include <cmath>

namespace {

// The null check keeps two unset corners from passing as one shared vertex.
bool sameBuffer(const cv::Mat &a, const cv::Mat &b)
{
    return a.data != nullptr && a.data == b.data;
}

// Element i of a point of any real or integer type.
double el(const cv::Mat &m, int i)
{
    // Single-channel double vectors are read in place. Anything else is cloned first, because
    // reshape() to one column needs continuous memory, and then converted, so a 1 x 1
    // three-channel point also yields its elements 0 to 2.
    if (m.type() == CV_64F && (m.rows == 1 || m.cols == 1))
        return m.at<double>(i);
    cv::Mat d;
    m.clone().reshape(1, int(m.total() * m.channels())).convertTo(d, CV_64F);
    return d.at<double>(i);
}

// total() counts elements and not channels, so a corner has to hold its three coordinates as
// separate elements.
bool isEmptyCorner(const cv::Mat &m)
{
    return m.empty() || m.data == nullptr || m.total() < 3;
}

// An unset corner gives length 0 instead of an error, which lets updateEdgeLengths() and print()
// run on a triangle without corners.
double dist3(const cv::Mat &a, const cv::Mat &b)
{
    if (isEmptyCorner(a) || isEmptyCorner(b))
        return 0.0;
    const double dx = el(a, 0) - el(b, 0), dy = el(a, 1) - el(b, 1), dz = el(a, 2) - el(b, 2);
    return std::sqrt(dx * dx + dy * dy + dz * dz);
}

// Angle at corner "at" between the directions to u and v. It does not test for missing elements;
// callers check the corners first.
double angleAt(const cv::Mat &at, const cv::Mat &u, const cv::Mat &v)
{
    return vectorAngle(el(u, 0) - el(at, 0), el(u, 1) - el(at, 1), el(u, 2) - el(at, 2),
                       el(v, 0) - el(at, 0), el(v, 1) - el(at, 1), el(v, 2) - el(at, 2));
}

} // namespace

Triangle::Triangle()
    : id(0), indexA(-1), indexB(-1), indexC(-1), sideA(0.0), sideB(0.0), sideC(0.0), cost(0.0)
{}

Triangle::~Triangle() = default;

// Assigning new empty matrices only drops this triangle's hold on the corner buffers; vertices
// shared with others keep their values. Resetting the links is what breaks the reference cycles
// between neighbours. The id, indices, side lengths and cost stay.
void Triangle::clear()
{
    vertexA = cv::Mat_<double>();
    vertexB = cv::Mat_<double>();
    vertexC = cv::Mat_<double>();
    costPoint = cv::Mat_<double>();
    neighbor1.reset();
    neighbor2.reset();
    neighbor3.reset();
}

// The corners are cloned, so whichVertex() and getSharedEdge() on the copy do not recognise the
// source's vertices. The neighbour pointers are shared, but the neighbours are not told about the
// copy. The id is left as it was in the target.
void Triangle::copyTo(std::shared_ptr<Triangle> other) const
{
    if (!other)
        return;
    other->vertexA = vertexA.clone();
    other->vertexB = vertexB.clone();
    other->vertexC = vertexC.clone();
    other->costPoint = costPoint.clone();
    other->neighbor1 = neighbor1;
    other->neighbor2 = neighbor2;
    other->neighbor3 = neighbor3;
    other->cost = cost;
    other->indexA = indexA;
    other->indexB = indexB;
    other->indexC = indexC;
    other->sideA = sideA;
    other->sideB = sideB;
    other->sideC = sideC;
}

std::shared_ptr<Triangle> Triangle::getEdgeTri(int edge) const
{
    switch (edge) {
    // 0 is the "no edge" answer of getNeighborEdge(), so it gives null without a log message.
    case 0:
        return nullptr;
    case 1:
        return neighbor1;
    case 2:
        return neighbor2;
    case 3:
        return neighbor3;
    default:
        qDebug() << Q_FUNC_INFO << " Error: Unknown edge" << edge;
        return nullptr;
    }
}

int Triangle::getNeighborEdge(const std::shared_ptr<Triangle> &t) const
{
    // Without this test a null t would match the first unset neighbour and be reported as a real
    // edge.
    if (!t)
        return 0;
    if (neighbor1 == t)
        return 1;
    if (neighbor2 == t)
        return 2;
    if (neighbor3 == t)
        return 3;
    return 0;
}

// Both triangles must have the same winding, since a common edge is then run in opposite
// directions. The outputs are written on success only, and either may be null.
bool Triangle::getSharedEdge(const std::shared_ptr<Triangle> &other, int *myEdge,
                             int *otherEdge) const
{
    if (!other)
        return false;
    const cv::Mat mine[3] = {vertexA, vertexB, vertexC};
    const cv::Mat theirs[3] = {other->vertexA, other->vertexB, other->vertexC};
    // My edge e runs from corner e-1 to corner e (mod 3); the other triangle must
    // run it the opposite way. Its edge from corner k to k+1 is edge k+1.
    for (int e = 0; e < 3; ++e) {
        const cv::Mat &from = mine[e];
        const cv::Mat &to = mine[(e + 1) % 3];
        for (int k : {2, 0, 1}) {
            // Example: if my A is the other's B and my B is its A, then e = 0 and k = 0 match, and
            // both triangles report edge 1.
            if (sameBuffer(from, theirs[(k + 1) % 3]) && sameBuffer(to, theirs[k])) {
                if (myEdge)
                    *myEdge = e + 1;
                if (otherEdge)
                    *otherEdge = k + 1;
                return true;
            }
        }
    }
    return false;
}

// Unlinks one side only: a pointer that t holds back to this triangle has to be removed by a call
// on t.
void Triangle::removeNeighbor(const std::shared_ptr<Triangle> &t)
{
    if (neighbor1 == t)
        neighbor1.reset();
    else if (neighbor2 == t)
        neighbor2.reset();
    if (neighbor3 == t)
        neighbor3.reset();
}

// Returns the corner opposite the edge. The matrix shares the corner's buffer, so it can be handed
// to whichVertex(), which gives the same edge number back; writing to its elements moves the
// vertex.
cv::Mat_<double> Triangle::getEdgeVertex(int edge) const
{
    switch (edge) {
    case 1:
        return vertexC;
    case 2:
        return vertexA;
    case 3:
        return vertexB;
    default:
        return cv::Mat_<double>();
    }
}

// The result is the number of the edge opposite the corner (A gives 2, B gives 3, C gives 1), not
// the corner number that getAngle() takes.
int Triangle::whichVertex(const cv::Mat &m) const
{
    if (sameBuffer(m, vertexA))
        return 2;
    if (sameBuffer(m, vertexB))
        return 3;
    if (sameBuffer(m, vertexC))
        return 1;
    return 0;
}

// Measures the plan distance from p to the line through each edge, in homogeneous coordinates. The
// lowest edge number wins when p is close to two lines, as at a corner.
int Triangle::onEdge(const cv::Mat &p) const
{
    if (isEmptyCorner(vertexA) || isEmptyCorner(vertexB) || isEmptyCorner(vertexC) || p.total() < 2)
        return 0;
    const cv::Vec3d P(el(p, 0), el(p, 1), 1.0);
    const cv::Vec3d corners[3] = {cv::Vec3d(vertexA(0), vertexA(1), 1.0),
                                  cv::Vec3d(vertexB(0), vertexB(1), 1.0),
                                  cv::Vec3d(vertexC(0), vertexC(1), 1.0)};
    for (int e = 0; e < 3; ++e) {
        // The cross product of two homogeneous points is the line through them, and dividing by
        // the length of its normal turns P.dot(L) into a distance. For (0, 0) and (4, 0), L is (0,
        // 4, 0), so a point with y = 2 gives 8 / 4 = 2. Coinciding corners give 0 / 0, a NaN that
        // fails the comparison, so that edge is skipped.
        const cv::Vec3d L = corners[e].cross(corners[(e + 1) % 3]);
        const double norm = std::sqrt(L[0] * L[0] + L[1] * L[1]);
        if (std::abs(P.dot(L)) / norm < 1e-10)
            return e + 1;
    }
    return 0;
}

// Hits come in edge order, at most one per edge, and the list is empty when no edge reports status
// 1.
QList<cv::Mat> Triangle::intersectSegment(const cv::Mat &p, const cv::Mat &q) const
{
    QList<cv::Mat> hits;
    const cv::Mat corners[3] = {vertexA, vertexB, vertexC};
    for (int e = 0; e < 3; ++e) {
        int status = 0;
        cv::Mat hit = cv::intersectSegments2D(p, q, corners[e], corners[(e + 1) % 3], &status);
        if (status == 1 && !hit.empty())
            hits.append(hit);
    }
    return hits;
}

bool Triangle::contains(const cv::Mat &p) const
{
    return cv::pointInTriangle(p, vertexA, vertexB, vertexC);
}

double Triangle::inCircle(const cv::Mat &p) const
{
    return cv::inCircle(p, vertexA, vertexB, vertexC);
}

cv::Mat Triangle::getNormal() const
{
    return cv::triangleNormal(vertexA, vertexB, vertexC);
}

cv::Mat_<double> Triangle::getCenter() const
{
    // B and C may be longer than A but not shorter, because the loop below reads as many elements
    // from each as A has. The result is a column of that length.
    if (vertexA.empty() || vertexB.total() < vertexA.total() || vertexC.total() < vertexA.total())
        return cv::Mat_<double>();
    cv::Mat_<double> c(vertexA.rows * vertexA.cols, 1);
    for (int i = 0; i < c.rows; ++i)
        c(i) = (el(vertexA, i) + el(vertexB, i) + el(vertexC, i)) / 3.0;
    return c;
}

QRectF Triangle::getBoundingRect() const
{
    if (vertexA.total() < 2 || vertexB.total() < 2 || vertexC.total() < 2)
        return QRectF();
    const double xs[3] = {vertexA(0), vertexB(0), vertexC(0)};
    const double ys[3] = {vertexA(1), vertexB(1), vertexC(1)};
    // The rectangle's top is the smallest y and its bottom the largest, following Qt's downward y
    // axis.
    const auto [minX, maxX] = std::minmax({xs[0], xs[1], xs[2]});
    const auto [minY, maxY] = std::minmax({ys[0], ys[1], ys[2]});
    return QRectF(QPointF(minX, minY), QPointF(maxX, maxY)).normalized();
}

// Corners count 1 = A, 2 = B, 3 = C. The angle is in radians, so the -1 for a bad number or an
// unset corner cannot be mistaken for a result.
double Triangle::getAngle(int corner) const
{
    if (corner < 1 || corner > 3 || isEmptyCorner(vertexA) || isEmptyCorner(vertexB) ||
        isEmptyCorner(vertexC))
        return -1.0;
    if (corner == 1)
        return angleAt(vertexA, vertexB, vertexC);
    if (corner == 2)
        return angleAt(vertexB, vertexC, vertexA);
    return angleAt(vertexC, vertexA, vertexB);
}

// Computes the height of the triangle's plane at the plan position of p, stores it in p(2) and
// returns it. Outside the triangle the plane is extended and *valid becomes false. Without plan
// area p stays unchanged.
double Triangle::interpolate(cv::Mat_<double> &p, bool *valid) const
{
    if (isEmptyCorner(vertexA) || isEmptyCorner(vertexB) || isEmptyCorner(vertexC) ||
        p.total() < 3) {
        qDebug() << Q_FUNC_INFO << " Not a valid Triangle";
        return 0.0;
    }
    const double ax = vertexA(0), ay = vertexA(1), bx = vertexB(0), by = vertexB(1);
    const double cx = vertexC(0), cy = vertexC(1);
    const double d = (by - cy) * (ax - cx) - (ay - cy) * (bx - cx);
    if (d == 0.0) {
        // A triangle standing vertically in plan has no height above a plan point.
        qDebug() << Q_FUNC_INFO << " Triangle has no plan area";
        if (valid)
            *valid = false;
        return 0.0;
    }
    // Barycentric weights, each 1 at its own corner and 0 on the opposite edge. For A (0, 0, 10),
    // B (4, 0, 20), C (0, 4, 30) and p (1, 1), d is 16, the weights are 0.5, 0.25 and 0.25, and z
    // is 5 + 5 + 7.5 = 17.5.
    const double px = p(0), py = p(1);
    const double wA = ((px - cx) * (by - cy) - (py - cy) * (bx - cx)) / d;
    const double wB = ((py - cy) * (ax - cx) - (px - cx) * (ay - cy)) / d;
    const double wC = 1.0 - wA - wB;
    // Weights of exactly 0 or 1 pass, so points on an edge or corner count as inside.
    if (valid)
        *valid = !(wA < 0.0 || wA > 1.0 || wB < 0.0 || wB > 1.0 || wC < 0.0 || wC > 1.0);
    const double z = wA * vertexA(2) + wB * vertexB(2) + wC * vertexC(2);
    p(2) = z;
    return z;
}

bool Triangle::orient(bool counterClockwise)
{
    if (isEmptyCorner(vertexA) || isEmptyCorner(vertexB) || isEmptyCorner(vertexC))
        return false;
    // Twice the signed plan area, positive for counter-clockwise corners with y pointing up: (0,
    // 0), (1, 0), (0, 1) gives 1.
    double e = (vertexB(1) - vertexC(1)) * (vertexA(0) - vertexB(0)) -
               (vertexA(1) - vertexB(1)) * (vertexB(0) - vertexC(0));
    if (!counterClockwise)
        e = -e;
    // A triangle without plan area has no winding and is left alone. The return value says whether
    // corners were exchanged, not whether the winding is right.
    if (!(e < 0.0))
        return false;
    std::swap(vertexB, vertexC);
    std::swap(indexB, indexC);
    // Exchanging B and C turns edge A-B into C-A and back, so the neighbours
    // across them change places too, also when only one of them is set.
    std::swap(neighbor1, neighbor3);
    return true;
}

// Each side is named after the corner it faces, so sideC is the length of edge 1, A-B.
void Triangle::updateEdgeLengths()
{
    sideC = dist3(vertexA, vertexB);
    sideA = dist3(vertexB, vertexC);
    sideB = dist3(vertexC, vertexA);
}

// Turns the corners until A-B is the shortest edge. A rotation keeps the winding, which swapping
// two corners would reverse, and the corner matrices keep their buffers, so they remain the same
// mesh vertices.
void Triangle::sortByEdgeLength()
{
    updateEdgeLengths();
    // On a tie C-A goes first, so an equilateral triangle is turned on every call. Sides a = 5, b
    // = 3, c = 4 become a = 4, b = 5, c = 3.
    if (sideA >= sideB && sideC >= sideB) {
        // C-A is shortest: (A, B, C) -> (C, A, B).
        cv::Mat_<double> a = vertexA, b = vertexB, c = vertexC;
        vertexA = c;
        vertexB = a;
        vertexC = b;
        const int ia = indexA, ib = indexB, ic = indexC;
        indexA = ic;
        indexB = ia;
        indexC = ib;
        const double sa = sideA, sb = sideB, sc = sideC;
        sideA = sc;
        sideB = sa;
        sideC = sb;
    } else if (sideA <= sideB && sideC >= sideA) {
        // B-C is shortest: (A, B, C) -> (B, C, A).
        cv::Mat_<double> a = vertexA, b = vertexB, c = vertexC;
        vertexA = b;
        vertexB = c;
        vertexC = a;
        const int ia = indexA, ib = indexB, ic = indexC;
        indexA = ib;
        indexB = ic;
        indexC = ia;
        const double sa = sideA, sb = sideB, sc = sideC;
        sideA = sb;
        sideB = sc;
        sideC = sa;
    }
}

void Triangle::print(QString label)
{
    qDebug() << "Triangle " << label << "------------------";
    qDebug() << "Coords : " << cv::Mat(vertexA.t()) << " | " << cv::Mat(vertexB.t()) << " | "
             << cv::Mat(vertexC.t());
    qDebug() << "TriCon : " << static_cast<const void *>(neighbor1.get()) << " "
             << static_cast<const void *>(neighbor2.get()) << " "
             << static_cast<const void *>(neighbor3.get());
    if (!costPoint.empty())
        qDebug() << "Cost   : " << cost << "  " << cv::Mat(costPoint);
    // Measured afresh, so the output is right without updateEdgeLengths() and the stored sides
    // stay untouched.
    qDebug() << "a|b|c: " << dist3(vertexB, vertexC) << " | " << dist3(vertexC, vertexA) << " | "
             << dist3(vertexA, vertexB);
    const QRectF r = getBoundingRect();
    qDebug() << "Bound: " << r;
    qDebug() << "LRTB : " << r.left() << r.left() + r.width() << r.top() << r.top() + r.height();
    qDebug() << "------------------";
}

double vectorCosine(double ux, double uy, double uz, double vx, double vy, double vz)
{
    const double uu = ux * ux + uy * uy + uz * uz;
    const double vv = vx * vx + vy * vy + vz * vz;
    if (uu == 0.0 || vv == 0.0)
        return 1.0;
    return (ux * vx + uy * vy + uz * vz) / (std::sqrt(vv) * std::sqrt(uu));
}

double vectorAngle(double ux, double uy, double uz, double vx, double vy, double vz)
{
    // Rounding can push the cosine of (anti)parallel vectors just past 1.
    return std::acos(std::clamp(vectorCosine(ux, uy, uz, vx, vy, vz), -1.0, 1.0));
}

// The smallest angle faces the shortest side, so one arc cosine is enough. For A (0, 0, 0), B (4,
// 0, 0), C (0, 3, 0) the shortest side is b = 3, and the angle at B is about 0.6435.
double minTriangleAngle(const cv::Mat &A, const cv::Mat &B, const cv::Mat &C)
{
    if (isEmptyCorner(A) || isEmptyCorner(B) || isEmptyCorner(C))
        return 0.0;
    const double a = dist3(B, C), b = dist3(C, A), c = dist3(A, B);
    const double a2 = a * a, b2 = b * b, c2 = c * c;
    if (a2 <= b2 && a2 <= c2)
        return angleAt(A, B, C);
    if (b2 <= c2)
        return angleAt(B, C, A);
    return angleAt(C, A, B);
}

QDataStream &operator<<(QDataStream &stream, const std::shared_ptr<Triangle> &t)
{
    // A null pointer is written as a default triangle (id 0, indices -1, no cost point, cost 0),
    // so the record keeps its sequence and reads back as a triangle, not as null.
    const Triangle empty;
    const Triangle &tri = t ? *t : empty;
    stream << qint32(tri.id) << qint32(tri.indexA) << qint32(tri.indexB) << qint32(tri.indexC);
    stream << cv::Mat(tri.costPoint);
    stream << tri.cost;
    return stream;
}

// A triangle already present is filled in place, keeping its corners, neighbours and side lengths.
// The stream status is not examined here; that is up to the caller.
QDataStream &operator>>(QDataStream &stream, std::shared_ptr<Triangle> &t)
{
    if (!t)
        t = std::make_shared<Triangle>();
    qint32 id = 0, a = 0, b = 0, c = 0;
    stream >> id >> a >> b >> c;
    t->id = id;
    t->indexA = a;
    t->indexB = b;
    t->indexC = c;
    cv::Mat cp;
    stream >> cp;
    // The cost point is brought to a single column of doubles, whatever shape and type it was
    // stored in.
    if (cp.empty()) {
        t->costPoint = cv::Mat_<double>();
    } else {
        cv::Mat d;
        cp.reshape(1, int(cp.total() * cp.channels())).convertTo(d, CV_64F);
        t->costPoint = d;
    }
    double cost = 0.0;
    stream >> cost;
    t->cost = cost;
    return stream;
}
