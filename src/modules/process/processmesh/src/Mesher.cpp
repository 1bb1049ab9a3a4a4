/*
 * Keeps a triangle mesh over a height raster, where a triangle's cost is the largest vertical gap
 * between its plane and the pixels it covers. Splits and edge flips build new triangles, link them
 * to their neighbours and pass them to updateTriangle, which measures and lists them. The
 * triangles are held in triangleList, sorted by falling cost, or, between beginRefinement and
 * endRefinement, in a heap that drops removed entries lazily. Vertex and edge insertion and the
 * integrity check read triangleList, which is empty during refinement, so they belong outside it.
 * Corners are shared matrix buffers, and adjacency is found by comparing those buffers.
 */
#include "Mesher.h"

#include "foundation/cputimer.h"
#include "geometry/Triangle.h"
#include "matrix/matrixGeom.h"
#include "matrix/matrixIO.h"
#include "matrix/matrixhelp.h"

#include <QDebug>
#include <QString>

#include <algorithm>
#include <cmath>
#include <vector>

namespace {

// A common corner is recognised by its buffer, not its coordinates: equal points in separate
// buffers do not match. Two empty matrices do not match either, although both pointers are null.
bool sameBuffer(const cv::Mat &a, const cv::Mat &b)
{
    return a.data != nullptr && a.data == b.data;
}

// Assigning a matrix copies its header only, so the corners share their buffers with the caller
// and with the other triangles around the point. Cloning them here would stop linkTriangles from
// finding common edges.
std::shared_ptr<Triangle> makeTriangle(const cv::Mat_<double> &a, const cv::Mat_<double> &b,
                                       const cv::Mat_<double> &c)
{
    auto t = std::make_shared<Triangle>();
    t->vertexA = a;
    t->vertexB = b;
    t->vertexC = c;
    return t;
}

// The two triangles that replace x when p is put on its edge k; false for an
// edge number outside 1-3.
bool edgeSplit(const Triangle &x, int k, const cv::Mat_<double> &p,
               std::shared_ptr<Triangle> &first, std::shared_ptr<Triangle> &second)
{
    // Edge 1 runs from A to B, edge 2 from B to C and edge 3 from C to A, the same numbering as
    // neighbor1 to neighbor3. With p on edge 1 the halves are (C, A, p) and (B, C, p), both
    // sharing the new edge from p to C.
    switch (k) {
    case 1:
        first = makeTriangle(x.vertexC, x.vertexA, p);
        second = makeTriangle(x.vertexB, x.vertexC, p);
        return true;
    case 2:
        first = makeTriangle(x.vertexA, x.vertexB, p);
        second = makeTriangle(x.vertexC, x.vertexA, p);
        return true;
    case 3:
        first = makeTriangle(x.vertexB, x.vertexC, p);
        second = makeTriangle(x.vertexA, x.vertexB, p);
        return true;
    default:
        return false;
    }
}

// Returns copies of the pointers, so a caller can relink or remove triangles while it walks the
// list. Entries are null where the mesh ends.
QList<std::shared_ptr<Triangle>> neighbours(const Triangle &t)
{
    return {t.neighbor1, t.neighbor2, t.neighbor3};
}

// Turns a point matrix of any length into the 4x1 form x, y, z, 1 in a buffer of its own, which
// can then become a mesh corner. Missing entries are filled in: (3, 4) becomes (3, 4, 0, 1).
cv::Mat_<double> toPoint(const cv::Mat &m)
{
    cv::Mat_<double> p(4, 1);
    cv::Mat d;
    m.reshape(1, int(m.total())).convertTo(d, CV_64F);
    for (int i = 0; i < 4; ++i)
        p(i) = i < d.rows ? d.at<double>(i) : (i == 3 ? 1.0 : 0.0);
    return p;
}

} // namespace

// The height image starts empty. Until one is set, imageAt returns the no-data marker and
// updateTriangle lists triangles with cost 0.
Mesher::Mesher() : heightImage(0, 0), noDataValue(-1.6179238213760842e308), maxError(0.0)
{}

Mesher::~Mesher() = default;

// Height at a position given as x = column and y = row. Positions outside the image take the value
// at its border.
double Mesher::imageAt(double x, double y) const
{
    if (heightImage.empty())
        return noDataValue;
    // Positions between pixels (where a clip outline crosses them) take the
    // plane through their neighbours: truncating took a pixel up to one
    // whole pixel away. Positions a rounding error off a pixel are that
    // pixel, and a neighbour without data gives the nearest pixel's value,
    // never a blend with the no-data marker.
    const auto snap = [](double v, int n) {
        // Clamping to n - 1 keeps the floor below a valid index, and the neighbour index is capped
        // the same way, so the last row and column need no special case.
        v = std::clamp(v, 0.0, double(n - 1));
        const double near = std::round(v);
        return std::abs(v - near) < 1e-9 ? near : v;
    };
    x = snap(x, heightImage.cols);
    y = snap(y, heightImage.rows);
    const int c0 = int(std::floor(x)), r0 = int(std::floor(y));
    const int c1 = std::min(c0 + 1, heightImage.cols - 1);
    const int r1 = std::min(r0 + 1, heightImage.rows - 1);
    const double fx = x - c0, fy = y - r0;
    if (fx == 0.0 && fy == 0.0)
        return heightImage(r0, c0);
    const double a = heightImage(r0, c0), b = heightImage(r0, c1), c = heightImage(r1, c0),
                 d = heightImage(r1, c1);
    // Only neighbours with a weight above zero count: at x = 2.25, y = 3 the row below has no
    // share in the result, so a gap there does no harm.
    const bool gap = a == noDataValue || (fx > 0.0 && b == noDataValue) ||
                     (fy > 0.0 && c == noDataValue) || (fx > 0.0 && fy > 0.0 && d == noDataValue);
    // The nearest pixel may itself be without data; the marker is then returned and the caller has
    // to expect it.
    if (gap)
        return heightImage(int(std::lround(y)), int(std::lround(x)));
    // Bilinear blend. At x = 2.25, y = 3, fx is 0.25 and fy is 0, which gives 0.75 of column 2
    // plus 0.25 of column 3 in row 3.
    return (1.0 - fy) * ((1.0 - fx) * a + fx * b) + fy * ((1.0 - fx) * c + fx * d);
}

// Finds the pixel that deviates most from the triangle's plane, stores it as costPoint with the
// deviation as cost, and lists the triangle. Call it for a triangle that is not listed: the cost
// is the sort key, and changing it in place would break the order that sortedIndex relies on.
// Without an image or with an empty corner the cost stays 0, but the triangle is still listed.
void Mesher::updateTriangle(std::shared_ptr<Triangle> &tri)
{
    if (!tri)
        return;
    const cv::Mat_<double> &a = tri->vertexA, &b = tri->vertexB, &c = tri->vertexC;
    tri->cost = 0.0;
    if (!heightImage.empty() && !a.empty() && !b.empty() && !c.empty()) {
        const double zA = imageAt(a(0), a(1)), zB = imageAt(b(0), b(1)), zC = imageAt(c(0), c(1));
        // The bounding box is cut to the image, so corners beyond the border cannot lead to reads
        // outside it.
        const int r0 = std::max(0, std::min({int(a(1)), int(b(1)), int(c(1))}));
        const int r1 = std::min(heightImage.rows - 1, std::max({int(a(1)), int(b(1)), int(c(1))}));
        const int c0 = std::max(0, std::min({int(a(0)), int(b(0)), int(c(0))}));
        const int c1 = std::min(heightImage.cols - 1, std::max({int(a(0)), int(b(0)), int(c(0))}));
        // Twice the signed area; its sign gives the winding, and the tests below handle both. For
        // a = (0, 0), b = (4, 0), c = (0, 4) it is 16. Zero means the corners are in line: there
        // is no plane to measure against, and the cost stays 0.
        const double D = (b(1) - c(1)) * (a(0) - c(0)) - (a(1) - c(1)) * (b(0) - c(0));
        int worstRow = -1, worstCol = -1;
        double cost = 0.0;
        if (D != 0.0) {
            // Along a row each numerator is linear in the column: a column
            // span holds the row's pixels of the triangle, widened by a pixel
            // against rounding, and the exact test below still decides. The
            // bounding box of a thin triangle is mostly outside it.
            const double sign = D > 0.0 ? 1.0 : -1.0;
            const double slope[3] = {b(1) - c(1), c(1) - a(1), a(1) - b(1)};
            for (int i = r0; i <= r1; ++i) {
                // The values of the barycentric numerators at column 0; the third follows because
                // the three add up to D. In the triangle above, row 1 gives 12, 0 and 4 with
                // slopes -4, 4 and 0.
                const double at0[3] = {-c(0) * (b(1) - c(1)) - (i - c(1)) * (b(0) - c(0)),
                                       (i - c(1)) * (a(0) - c(0)) + c(0) * (a(1) - c(1)), 0.0};
                const double offset[3] = {at0[0], at0[1], D - at0[0] - at0[1]};
                double from = c0, to = c1;
                for (int k = 0; k < 3; ++k) {
                    // Nearly level edges restrict nothing: their bound would
                    // be far off and unreliable.
                    if (std::abs(slope[k]) < 1e-6)
                        continue;
                    // The column where the numerator crosses zero. For row 1 above, the first edge
                    // gives 3, widened to 4, and the second gives 0, cut to the box, so columns 0
                    // to 4 are tested and the exact test rejects column 4.
                    const double bound = -offset[k] / slope[k];
                    if (sign * slope[k] > 0.0)
                        from = std::max(from, std::floor(bound) - 1.0);
                    else
                        to = std::min(to, std::ceil(bound) + 1.0);
                }
                if (from > to)
                    continue;
                const double *row = heightImage[i];
                const int j0 = int(from), j1 = int(to);
                for (int j = j0; j <= j1; ++j) {
                    // The marker is compared exactly, so a pixel without data never becomes the
                    // worst point.
                    const double v = row[j];
                    if (v == noDataValue)
                        continue;
                    // The membership test runs on the numerators, which are
                    // exact for pixel-grid corners: 1 - la - lb rounds below
                    // zero for pixels on edge a-b and would drop them from
                    // both triangles sharing that edge.
                    const double na = (j - c(0)) * (b(1) - c(1)) - (i - c(1)) * (b(0) - c(0));
                    const double nb = (i - c(1)) * (a(0) - c(0)) - (j - c(0)) * (a(1) - c(1));
                    const double nc = D - na - nb;
                    if (D > 0.0 ? (na < 0.0 || nb < 0.0 || nc < 0.0)
                                : (na > 0.0 || nb > 0.0 || nc > 0.0))
                        continue;
                    // The weights turn the corner heights into the plane's height at this pixel.
                    // Pixel (3, 1) above has weights 0, 0.75 and 0.25.
                    const double la = na / D, lb = nb / D, lc = nc / D;
                    const double dev = std::abs(la * zA + lb * zB + lc * zC - v);
                    // Strictly greater, so the first pixel in row order wins a tie, and a triangle
                    // that fits its pixels exactly gets no new costPoint.
                    if (dev > cost) {
                        cost = dev;
                        worstRow = i;
                        worstCol = j;
                    }
                }
            }
        }
        if (worstRow >= 0) {
            tri->cost = cost;
            // A new buffer each time: a former costPoint may already serve as a mesh corner, and
            // writing into it would move that corner.
            tri->costPoint = cv::Mat_<double>(4, 1);
            tri->costPoint(0) = worstCol;
            tri->costPoint(1) = worstRow;
            tri->costPoint(2) = heightImage(worstRow, worstCol);
            tri->costPoint(3) = 1.0;
        }
    }
    insertSortedTriangle(tri);
}

// Gives the first position whose cost is not above the given one. With costs 9, 5, 5, 2 a new 5
// goes to index 1, ahead of its equals, so newer triangles come first among equal costs.
int Mesher::sortedIndex(double cost) const
{
    // Lower bound in a list sorted by descending cost.
    int lo = 0, hi = int(triangleList.size());
    while (lo < hi) {
        const int mid = lo + (hi - lo) / 2;
        if (triangleList[mid]->cost > cost)
            lo = mid + 1;
        else
            hi = mid;
    }
    return lo;
}

// Lists a triangle by its current cost. The id records its state: 0 is unlisted, 1 is in
// triangleList, and 2 or more is the order number of its entry in the heap.
void Mesher::insertSortedTriangle(std::shared_ptr<Triangle> &tri)
{
    if (!tri)
        return;
    if (refining) {
        if (tri->id != 0) {
            qDebug() << "Ups ... triangle is listed already";
            return;
        }
        // Each listing gets a new number, so an older heap entry of the same triangle can never
        // become current again.
        tri->id = nextOrder++;
        heap.push_back(Listed{tri->cost, tri->id, tri});
        std::push_heap(heap.begin(), heap.end());
        ++listed;
        return;
    }
    if (tri->id == 1) {
        // Listing it twice would leave a cleared triangle in the list later.
        qDebug() << "Ups ... triangle is listed already";
        return;
    }
    tri->id = 1;
    triangleList.insert(sortedIndex(tri->cost), tri);
}

// Takes a triangle out of whichever container is in use and then clears it. A triangle with id 0
// is left untouched, not even cleared; checkDelaunayEdge passes such triangles.
void Mesher::removeSortedTriangle(std::shared_ptr<Triangle> &tri)
{
    if (refining) {
        if (!tri || listed == 0 || tri->id == 0)
            return;
        // Its heap entry goes when it reaches the top or at the next
        // compaction: the id no longer matches it.
        std::shared_ptr<Triangle> keep = tri;
        keep->id = 0;
        --listed;
        keep->clear();
        // Compacting costs a pass over the whole heap, so it waits until dead entries are many:
        // with 2000 listed triangles it starts above 4024 entries. The constant keeps small heaps
        // from being rebuilt again and again.
        if (heap.size() > size_t(listed + listed / 2 + 1024))
            compactHeap();
        return;
    }
    if (!tri || triangleList.isEmpty() || tri->id == 0)
        return;
    // The argument can refer to a pointer that the removal itself changes; this copy keeps the
    // triangle alive until it is cleared.
    std::shared_ptr<Triangle> keep = tri;
    keep->id = 0;
    int found = -1;
    if (triangleList.first() == keep) {
        found = 0;
    } else if (triangleList.last() == keep) {
        found = int(triangleList.size()) - 1;
    } else {
        // The cost must still be the one the triangle was listed with. The search starts at the
        // first equal cost and runs forward through its equals; the backward pass covers the rest
        // of the list should the position be off.
        const int s = std::min(sortedIndex(keep->cost), int(triangleList.size()) - 1);
        for (int i = s; i < triangleList.size() && found < 0; ++i)
            if (triangleList[i] == keep)
                found = i;
        for (int i = s; i >= 0 && found < 0; --i)
            if (triangleList[i] == keep)
                found = i;
    }
    if (found >= 0)
        triangleList.removeAt(found);
    else
        qDebug() << "Mesher::removeSortedTriangle"
                 << " Ups ... Triangle is not in the List";
    keep->clear();
}

// Moves the triangles from the sorted list into the heap, where listing one no longer shifts list
// elements and removing one needs no search. A second call does nothing.
void Mesher::beginRefinement()
{
    if (refining)
        return;
    refining = true;
    heap.clear();
    heap.reserve(size_t(triangleList.size()) * 2);
    // Equal costs keep their order: earlier in the list is newer.
    const int n = int(triangleList.size());
    for (int i = 0; i < n; ++i) {
        const std::shared_ptr<Triangle> &t = triangleList[i];
        // Numbers start at 2 to stay clear of the states 0 and 1. Three triangles get 4, 3 and 2,
        // and nextOrder continues with 5.
        t->id = 2 + (n - 1 - i);
        heap.push_back(Listed{t->cost, t->id, t});
    }
    nextOrder = 2 + n;
    listed = n;
    std::make_heap(heap.begin(), heap.end());
    triangleList.clear();
}

// Brings the live triangles back into triangleList, sorted by falling cost as sortedIndex needs
// it. Dead entries have to go first, or removed triangles would be listed again.
void Mesher::endRefinement()
{
    if (!refining)
        return;
    refining = false;
    compactHeap();
    std::sort(heap.begin(), heap.end(), [](const Listed &a, const Listed &b) { return b < a; });
    triangleList.clear();
    triangleList.reserve(int(heap.size()));
    for (Listed &entry : heap) {
        entry.triangle->id = 1;
        triangleList.append(entry.triangle);
    }
    heap.clear();
    heap.shrink_to_fit();
    listed = 0;
}

// Discards dead entries from the top until a live one appears. The triangle returned stays listed,
// so a caller that does not split or remove it gets it again; null means that none is left.
std::shared_ptr<Triangle> Mesher::worstTriangle()
{
    while (!heap.empty() && !isCurrent(heap.front())) {
        std::pop_heap(heap.begin(), heap.end());
        heap.pop_back();
    }
    return heap.empty() ? nullptr : heap.front().triangle;
}

// Removal sets the id to 0 and a new listing sets a new number; either way the old entry stops
// matching.
bool Mesher::isCurrent(const Listed &entry)
{
    return entry.triangle->id == entry.order;
}

// Dead entries still own their triangles, so this also releases the replaced ones. Erasing breaks
// the heap order, hence the rebuild.
void Mesher::compactHeap()
{
    heap.erase(std::remove_if(heap.begin(), heap.end(),
                              [](const Listed &entry) { return !isCurrent(entry); }),
               heap.end());
    std::make_heap(heap.begin(), heap.end());
}

// Two triangles share an edge when they run along it in opposite directions, so both must have the
// same orientation: (P, Q, R) and (Q, P, S) meet in their first edges. Both slots are overwritten,
// which also replaces a neighbour's pointer to a triangle being split. Callers try every candidate
// and ignore the result, since pairs without a common edge are left unchanged.
bool Mesher::linkTriangles(std::shared_ptr<Triangle> &a, std::shared_ptr<Triangle> &b)
{
    if (!a || !b)
        return false;
    const cv::Mat ca[3] = {a->vertexA, a->vertexB, a->vertexC};
    const cv::Mat cb[3] = {b->vertexA, b->vertexB, b->vertexC};
    std::shared_ptr<Triangle> *slotsA[3] = {&a->neighbor1, &a->neighbor2, &a->neighbor3};
    std::shared_ptr<Triangle> *slotsB[3] = {&b->neighbor1, &b->neighbor2, &b->neighbor3};
    for (int ea = 0; ea < 3; ++ea) {
        const cv::Mat &u = ca[ea], &v = ca[(ea + 1) % 3];
        for (int eb = 0; eb < 3; ++eb) {
            if (sameBuffer(u, cb[(eb + 1) % 3]) && sameBuffer(v, cb[eb])) {
                *slotsA[ea] = b;
                *slotsB[eb] = a;
                return true;
            }
        }
    }
    return false;
}

// Replaces a triangle by three that join its edges to an inner point. The point's buffer becomes
// their common corner, so it must not be changed afterwards.
bool Mesher::splitTriangle(std::shared_ptr<Triangle> &tri, cv::Mat_<double> &point, bool legalize)
{
    if (!tri)
        return false;
    std::shared_ptr<Triangle> keep = tri;
    std::shared_ptr<Triangle> t[3] = {makeTriangle(keep->vertexA, keep->vertexB, point),
                                      makeTriangle(keep->vertexB, keep->vertexC, point),
                                      makeTriangle(keep->vertexC, keep->vertexA, point)};
    // These links follow from the corner order above: edge 2 of (A, B, p) and edge 3 of (B, C, p)
    // are both the line from B to p.
    t[0]->neighbor2 = t[1];
    t[1]->neighbor3 = t[0];
    t[0]->neighbor3 = t[2];
    t[2]->neighbor2 = t[0];
    t[1]->neighbor2 = t[2];
    t[2]->neighbor3 = t[1];
    for (auto &x : t)
        x->orient(true);
    // Turns the outer neighbours from the old triangle to the new ones. This has to precede the
    // removal, which clears the old triangle.
    for (auto &x : t)
        for (std::shared_ptr<Triangle> n : neighbours(*keep))
            linkTriangles(x, n);
    for (auto &x : t) {
        if (legalize) {
            // A true result means x was flipped away and its replacements are listed already;
            // listing x as well would cover the same area twice.
            if (!checkDelaunayEdge(x, x->whichVertex(point), 10))
                updateTriangle(x);
        } else {
            updateTriangle(x);
        }
    }
    removeSortedTriangle(keep);
    return true;
}

// Splits a triangle at a point on one of its edges. The neighbour across that edge is split too,
// otherwise the point would sit in the middle of an edge the neighbour still has whole. Failures
// return before the old triangles are touched.
bool Mesher::splitTriangleEdge(int edge, std::shared_ptr<Triangle> &tri, cv::Mat_<double> &point,
                               bool legalize)
{
    if (!tri)
        return false;
    std::shared_ptr<Triangle> keep = tri;
    std::shared_ptr<Triangle> t1, t2;
    if (!edgeSplit(*keep, edge, point, t1, t2)) {
        qDebug() << " ERROR";
        return false;
    }
    std::shared_ptr<Triangle> n = keep->getEdgeTri(edge);
    if (n) {
        const int ce = n->getNeighborEdge(keep);
        if (ce == 0) {
            qDebug() << "Mesher::splitTriangleEdge"
                     << "ConEdge is 0";
            return false;
        }
        std::shared_ptr<Triangle> t3, t4;
        if (!edgeSplit(*n, ce, point, t3, t4)) {
            qDebug() << "Mesher::splitTriangleEdge"
                     << " ERROR";
            return false;
        }
        std::shared_ptr<Triangle> all[4] = {t1, t2, t3, t4};
        for (auto &x : all)
            x->orient(true);
        // Of the six pairs, four share an edge; the other two fall through linkTriangles without
        // effect.
        for (int i = 0; i < 4; ++i)
            for (int k = i + 1; k < 4; ++k)
                linkTriangles(all[i], all[k]);
        for (std::shared_ptr<Triangle> x : neighbours(*keep)) {
            if (!x || x == n)
                continue;
            linkTriangles(t1, x);
            linkTriangles(t2, x);
        }
        for (std::shared_ptr<Triangle> x : neighbours(*n)) {
            if (!x || x == keep)
                continue;
            linkTriangles(t3, x);
            linkTriangles(t4, x);
        }
        // Both go only after their outer neighbours have been relinked, since those were read from
        // them.
        removeSortedTriangle(keep);
        removeSortedTriangle(n);
        for (auto &x : all) {
            if (legalize) {
                if (!checkDelaunayEdge(x, x->whichVertex(point), 10))
                    updateTriangle(x);
            } else {
                updateTriangle(x);
            }
        }
        return true;
    }
    // No neighbour across the edge: it lies on the mesh border, and two triangles are enough.
    t1->orient(true);
    t2->orient(true);
    for (std::shared_ptr<Triangle> x : neighbours(*keep)) {
        linkTriangles(t1, x);
        linkTriangles(t2, x);
    }
    linkTriangles(t1, t2);
    for (auto *x : {&t1, &t2}) {
        if (legalize) {
            if (!checkDelaunayEdge(*x, (*x)->whichVertex(point), 10))
                updateTriangle(*x);
        } else {
            updateTriangle(*x);
        }
    }
    removeSortedTriangle(keep);
    return true;
}

// Replaces the edge between a triangle and its neighbour by the other diagonal of their
// quadrilateral when the circle test asks for it, then checks the two new triangles in turn. True
// means tri is no longer part of the mesh. On false nothing has changed, and the caller still has
// to list it.
bool Mesher::checkDelaunayEdge(std::shared_ptr<Triangle> &tri, int edge, int depth)
{
    if (!tri)
        return false;
    std::shared_ptr<Triangle> keep = tri;
    std::shared_ptr<Triangle> n = keep->getEdgeTri(edge);
    if (!n)
        return false;
    // Limits the recursion. Each flip starts two more checks, so a start depth of 10 allows at
    // most 1023 flips.
    --depth;
    if (depth < 0)
        return false;
    cv::Mat_<double> p = keep->getEdgeVertex(edge);
    if (n->inCircle(p) > 0)
        return false;
    cv::Mat_<double> e0, e1;
    switch (edge) {
    case 1:
        e0 = keep->vertexA;
        e1 = keep->vertexB;
        break;
    case 2:
        e0 = keep->vertexB;
        e1 = keep->vertexC;
        break;
    default:
        e0 = keep->vertexA;
        e1 = keep->vertexC;
        break;
    }
    const int back = n->getNeighborEdge(keep);
    if (back == 0)
        return false;
    cv::Mat_<double> q = n->getEdgeVertex(back);
    // The corners are given in order around the quadrilateral, with p and q facing each other. If
    // it is not convex, the line from p to q runs outside it and the new triangles would overlap.
    if (!cv::checkQuadriConvextity(e0, p, e1, q, false))
        return false;
    std::shared_ptr<Triangle> n1 = makeTriangle(e0, p, q);
    std::shared_ptr<Triangle> n2 = makeTriangle(e1, p, q);
    n1->orient(true);
    n2->orient(true);
    linkTriangles(n1, n2);
    for (std::shared_ptr<Triangle> x : neighbours(*keep)) {
        if (!x || x == n)
            continue;
        linkTriangles(n1, x);
        linkTriangles(n2, x);
    }
    for (std::shared_ptr<Triangle> x : neighbours(*n)) {
        if (!x || x == keep)
            continue;
        linkTriangles(n1, x);
        linkTriangles(n2, x);
    }
    // The callers here pass a triangle that is not listed yet, so this first removal has no effect
    // on it; the neighbour is the one that leaves the list.
    removeSortedTriangle(keep);
    removeSortedTriangle(n);
    for (auto *x : {&n1, &n2}) {
        if (!checkDelaunayEdge(*x, (*x)->whichVertex(p), depth))
            updateTriangle(*x);
    }
    return true;
}

// Makes the line from a to b run along mesh edges by adding a vertex wherever it crosses an
// existing one. The splits are made without flips, which could remove the pieces of the line
// again.
bool Mesher::insertEdge(cv::Mat_<double> &a, cv::Mat_<double> &b)
{
    insertVertex(a, 0.0);

    QList<cv::Mat> crossings;
    // All crossings are collected before the first split, because splitting changes the list being
    // walked here. Crossings at the two ends are left out; insertVertex handles those points.
    for (const std::shared_ptr<Triangle> &t : std::as_const(triangleList)) {
        for (const cv::Mat &m : t->intersectSegment(a, b)) {
            if (std::abs(m.at<double>(0) - a(0)) < 1e-10 &&
                std::abs(m.at<double>(1) - a(1)) < 1e-10)
                continue;
            if (std::abs(m.at<double>(0) - b(0)) < 1e-10 &&
                std::abs(m.at<double>(1) - b(1)) < 1e-10)
                continue;
            crossings.append(m);
        }
    }
    cv::pointsOnSegment(a, b, crossings, true);
    for (const cv::Mat &c : std::as_const(crossings)) {
        // Each crossing needs a buffer of its own, as it becomes a corner, and its height is taken
        // from the image rather than from the crossed edge.
        cv::Mat_<double> m = toPoint(c);
        m(2) = imageAt(m(0), m(1));
        m(3) = 1.0;
        if (isExistingVertex(m, 0.0))
            continue;
        bool placed = false;
        for (int i = 0; i < triangleList.size(); ++i) {
            std::shared_ptr<Triangle> t = triangleList[i];
            if (!t->contains(m))
                continue;
            const int e = t->onEdge(m);
            if (e != 0)
                splitTriangleEdge(e, t, m, false);
            else
                qDebug() << "Mesher::insertEdge"
                         << "ERROR: Seams to be not on the edge"
                         << "Mesher::insertEdge";
            placed = true;
            break;
        }
        if (placed)
            vertexList.append(m);
    }
    insertVertex(b, 0.0);
    return true;
}

// Puts a point into the first triangle that contains it, splitting an edge if the point lies on
// one. Nothing happens if a vertex is already there or no triangle contains it. On success p
// shares its buffer with the mesh, so changing p later would move the vertex.
void Mesher::insertVertex(cv::Mat_<double> &p, double tolerance)
{
    if (isExistingVertex(p, tolerance))
        return;
    for (int i = 0; i < triangleList.size(); ++i) {
        std::shared_ptr<Triangle> t = triangleList[i];
        if (!t->contains(p))
            continue;
        const int e = t->onEdge(p);
        if (e != 0)
            splitTriangleEdge(e, t, p, false);
        else
            splitTriangle(t, p, false);
        vertexList.append(p);
        // Has to stop here: the split has changed the list, and the index no longer fits.
        return;
    }
}

// Compares x and y only, not the height. A tolerance of 0 asks for equal coordinates; otherwise
// each axis is tested alone, so with 0.5 the points (1, 1) and (1.4, 1.4) match although they are
// about 0.57 apart.
bool Mesher::isExistingVertex(cv::Mat_<double> point, double tolerance)
{
    const double x = point(0), y = point(1);
    for (const cv::Mat_<double> &v : std::as_const(vertexList)) {
        if (tolerance != 0.0) {
            if (std::abs(x - v(0)) < tolerance && std::abs(y - v(1)) < tolerance)
                return true;
        } else if (x == v(0) && y == v(1)) {
            return true;
        }
    }
    return false;
}

// Diagnostic pass that changes nothing in the mesh. Empty corners, triangles without area,
// vertices inside a foreign triangle and unused vertices make it return false; coinciding points,
// unknown corners and one-sided links are only logged. It compares vertices with each other and
// with every triangle, so it gets slow on large meshes.
bool Mesher::checkMeshIntegrity()
{
    TicTocHelper timer(QStringLiteral("Check Mesher Integrety"));
    bool ok = true;
    const int nv = int(vertexList.size());
    for (int i = 0; i < nv; ++i) {
        for (int k = 0; k < nv; ++k) {
            if (i == k || sameBuffer(vertexList[i], vertexList[k]))
                continue;
            if (vertexList[i](0) == vertexList[k](0) && vertexList[i](1) == vertexList[k](1)) {
                qDebug() << "ERROR ... ident Point: ";
                qDebug() << cv::Mat(vertexList[i].t()) << cv::Mat(vertexList[k].t());
                break;
            }
        }
    }
    std::vector<char> used(size_t(nv), 0);
    for (const std::shared_ptr<Triangle> &t : std::as_const(triangleList)) {
        const cv::Mat_<double> &a = t->vertexA, &b = t->vertexB, &c = t->vertexC;
        if (a.empty() || b.empty() || c.empty()) {
            qDebug() << "Triangle with empty corner";
            ok = false;
            continue;
        }
        // Twice the triangle's area: 16 for (0, 0), (4, 0), (0, 4).
        const double size = std::abs((c(1) - a(1)) * (b(0) - a(0)) - (b(1) - a(1)) * (c(0) - a(0)));
        if (size < 1e-10) {
            qDebug() << "Triangle with Size 0.0" << QString::number(size, 'g', 16);
            qDebug() << cv::Mat(a.t()) << cv::Mat(b.t()) << cv::Mat(c.t()) << 1e-10;
            ok = false;
        }
        for (const cv::Mat_<double> &v : std::as_const(vertexList)) {
            if (sameBuffer(v, a) || sameBuffer(v, b) || sameBuffer(v, c))
                continue;
            // Reached only for vertices that are not corners of this triangle. One lying in it
            // means a split is missing.
            if (t->contains(v)) {
                qDebug() << "Point Outside triangle" << cv::Mat(v.t())
                         << "TriPoints: " << cv::Mat(a.t()) << cv::Mat(b.t()) << cv::Mat(c.t());
                ok = false;
                break;
            }
        }
        const char *missing[3] = {"A Point not in vertex List", "B Point not in vertex List",
                                  "C Point not in vertex List"};
        const cv::Mat_<double> *corners[3] = {&a, &b, &c};
        for (int k = 0; k < 3; ++k) {
            int hit = -1;
            for (int i = 0; i < nv && hit < 0; ++i)
                if (cv::isSameMat(vertexList[i], *corners[k]))
                    hit = i;
            if (hit >= 0)
                used[size_t(hit)] = 1;
            else
                qDebug() << missing[k] << cv::Mat(corners[k]->t());
        }
        const std::shared_ptr<Triangle> links[3] = {t->neighbor1, t->neighbor2, t->neighbor3};
        for (int k = 0; k < 3; ++k) {
            // A link has to be mutual: the neighbour must find this triangle on one of its own
            // edges, which splits and flips depend on.
            if (links[k] && links[k]->getNeighborEdge(t) == 0)
                qDebug().noquote() << QStringLiteral("TriEdge %1 not correct").arg(k + 1);
        }
    }
    const int usedCount = int(std::count(used.begin(), used.end(), 1));
    if (usedCount != nv) {
        qDebug() << "ERROR: There are Vertices that does not have been used in the triangles";
        ok = false;
    }
    if (!ok) {
        qDebug() << "ERROR: Triangles: " << triangleList.size();
        qDebug() << "ERROR: Vertices : " << nv << "Used: " << usedCount;
    }
    return ok;
}
