/*
 * Approximates a height image by triangles, adding vertices where the mesh is furthest from the
 * image until the deviation falls below maxError or the insertion limit is reached. compute starts
 * from two triangles over the whole image, forces in the clip polygon if there is one, adds the
 * border points and drops the triangles outside, and only then refines. The two simplifiers choose
 * which points of the borders and of the clip outline are needed, with the same tolerance as the
 * refinement. Coordinates are pixel positions throughout, so heights are read as heightImage(y,
 * x).
 */
#include "TerrainMesher.h"

#include "geometry/Mesh.h"
#include "geometry/Triangle.h"
#include "matrix/matrixGeom.h"
#include "matrix/matrixIO.h"

#include <QDebug>
#include <QThread>

#include <algorithm>
#include <cmath>
#include <functional>
#include <set>
#include <utility>
#include <vector>

namespace {

cv::Mat_<double> point(double x, double y, double z)
{
    cv::Mat_<double> p(4, 1);
    p(0) = x;
    p(1) = y;
    p(2) = z;
    p(3) = 1.0;
    return p;
}

} // namespace

TerrainMesher::TerrainMesher() = default;

TerrainMesher::~TerrainMesher() = default;

// The rectangle runs through the outermost pixel positions, so it ends at cols - 1 and rows - 1:
// an image of 100 columns and 50 rows spans 0 to 99 and 0 to 49.
QPolygonF TerrainMesher::clipArea() const
{
    const int rows = heightImage.rows, cols = heightImage.cols;
    QPolygonF r;
    r << QPointF(0, rows - 1) << QPointF(0, 0) << QPointF(cols - 1, 0)
      << QPointF(cols - 1, rows - 1);
    return r.intersected(clipPolygon);
}

bool TerrainMesher::compute()
{
    vertexList.clear();
    triangleList.clear();
    // Written as a negation so that NaN is refused too. With a tolerance of 0 the refinement could
    // not settle even on a perfect fit, because it stops only when maxError is larger than the
    // cost.
    if (!(maxError > 0.0)) {
        qWarning() << "TerrainMesher::compute"
                   << "refused: the tolerance must be positive, not" << maxError;
        return false;
    }
    if (heightImage.empty()) {
        qWarning() << "TerrainMesher::compute"
                   << "no height image";
        return false;
    }
    const int rows = heightImage.rows, cols = heightImage.cols;
    // The product is formed in 64 bits because rows * cols can exceed an int; a negative
    // maxInsertions counts as 0.
    const int count =
        int(std::min<qint64>(qint64(rows) * cols, qint64(std::max(0, maxInsertions))));
    vertexList.reserve(count + 2 * rows + 2 * cols);
    triangleList.reserve(count + 2 * rows + 2 * cols);

    initMesh();
    // The order matters: the outline and the border points are inserted while the mesh still
    // covers the whole image, so there is a triangle to split on either side of the outline.
    // initClean comes last, when the outline exists as edges.
    if (!clipPolygon.isEmpty()) {
        initPolyConstraint();
        initBoundConstraint();
        initClean();
    } else {
        initBoundConstraint();
    }
    if (vertexList.isEmpty() || triangleList.isEmpty()) {
        qDebug() << "Tile Vertices : " << vertexList.size();
        qDebug() << "Tile Triangles: " << triangleList.size();
        return false;
    }

    remainingError = 0.0;
    bool settled = false;
    beginRefinement();
    for (int i = 0; i < count; ++i) {
        // t, p and cost are held as own copies because the split takes the triangle off the list.
        // A cost equal to maxError is still split. onEdge decides the kind of split, since
        // splitTriangle needs a point strictly inside.
        std::shared_ptr<Triangle> t = worstTriangle();
        if (!t || maxError > t->cost || t->costPoint.empty()) {
            settled = true;
            break;
        }
        cv::Mat_<double> p = t->costPoint;
        const double cost = t->cost;
        vertexList.append(p);
        const int e = t->onEdge(p);
        if (e != 0)
            splitTriangleEdge(e, t, p, true);
        else
            splitTriangle(t, p, true);
        if (i % 5000 == 0)
            qDebug() << QThread::currentThreadId() << i << " --------- "
                     << " Cost: " << cost;
        // triangleList is empty during refinement, so endRefinement has to run before this exit as
        // well; the caller then finds the unfinished mesh in the list.
        if (isTryStop()) {
            endRefinement();
            return false;
        }
    }
    endRefinement();
    // Reached with settled false when all insertions were used up, even though the last one may
    // have been enough. The list is sorted again by now, so its first triangle has the largest
    // cost. Exceeding the tolerance is reported in remainingError, and the result is still true.
    if (!settled && !triangleList.isEmpty()) {
        const std::shared_ptr<Triangle> &worst = triangleList.first();
        if (!(maxError > worst->cost) && !worst->costPoint.empty()) {
            remainingError = worst->cost;
            qWarning() << "TerrainMesher::compute"
                       << "stopped after" << count << "insertions with pixels" << remainingError
                       << "from the mesh, beyond the tolerance" << maxError;
        }
    }
    for (const std::shared_ptr<Triangle> &t : std::as_const(triangleList))
        t->orient(true);
    return true;
}

void TerrainMesher::initMesh()
{
    const int rows = heightImage.rows, cols = heightImage.cols;
    cv::Mat_<double> p0 = point(0, 0, heightImage(0, 0));
    cv::Mat_<double> p1 = point(cols - 1, 0, heightImage(0, cols - 1));
    cv::Mat_<double> p2 = point(cols - 1, rows - 1, heightImage(rows - 1, cols - 1));
    cv::Mat_<double> p3 = point(0, rows - 1, heightImage(rows - 1, 0));
    vertexList << p0 << p1 << p2 << p3;
    // Both triangles use the same p0 and p2 buffers for the diagonal. In both it runs from vertexC
    // to vertexA, which is edge 3, hence the neighbor3 links.
    auto t1 = std::make_shared<Triangle>();
    t1->vertexA = p0;
    t1->vertexB = p1;
    t1->vertexC = p2;
    auto t2 = std::make_shared<Triangle>();
    t2->vertexA = p2;
    t2->vertexB = p3;
    t2->vertexC = p0;
    t1->neighbor3 = t2;
    t2->neighbor3 = t1;
    t1->orient(true);
    t2->orient(true);
    updateTriangle(t1);
    updateTriangle(t2);
}

// Simplifies each of the four border profiles on its own and splits the mesh edges at the
// positions kept. The profile ends are left out because they are the image corners, which initMesh
// has already inserted. The height is a placeholder of 0 until imageAt fills it in.
void TerrainMesher::initBoundConstraint()
{
    const int rows = heightImage.rows, cols = heightImage.cols;
    QList<cv::Mat_<double>> points;
    struct Border
    {
        cv::Mat profile;
        bool reverse;
        std::function<std::pair<int, int>(int)> at;
    };
    const Border borders[4] = {
        {cv::Mat(heightImage.row(0)), false, [](int p) { return std::make_pair(p, 0); }},
        {cv::Mat(heightImage.col(cols - 1)), true,
         [cols](int p) { return std::make_pair(cols - 1, p); }},
        {cv::Mat(heightImage.row(rows - 1)), false,
         [rows](int p) { return std::make_pair(p, rows - 1); }},
        {cv::Mat(heightImage.col(0)), true, [](int p) { return std::make_pair(0, p); }},
    };
    for (const Border &b : borders) {
        cv::Mat profile = b.profile;
        QList<int> indices;
        DouglasPeucker1d(profile, indices, maxError, noDataValue);
        if (b.reverse)
            std::reverse(indices.begin(), indices.end());
        const int last = int(std::max(profile.rows, profile.cols)) - 1;
        for (int idx : std::as_const(indices)) {
            if (idx == 0 || idx == last)
                continue;
            const auto [x, y] = b.at(idx);
            points.append(point(x, y, 0));
        }
    }
    for (cv::Mat_<double> &p : points) {
        p(2) = imageAt(p(0), p(1));
        // A clip polygon may have put a vertex here already.
        if (isExistingVertex(p, 0.0))
            continue;
        bool inserted = false;
        for (int i = 0; i < triangleList.size(); ++i) {
            // Hold the triangle by value: the split changes triangleList, and a reference into the
            // list would not survive that.
            std::shared_ptr<Triangle> t = triangleList[i];
            if (!t->contains(p))
                continue;
            const int e = t->onEdge(p);
            if (e != 0) {
                splitTriangleEdge(e, t, p, true);
                inserted = true;
            }
            break;
        }
        if (!inserted)
            qDebug() << "TerrainMesher::initBoundConstraint"
                     << "Error ... edge not found";
        vertexList.append(p);
    }
}

// Keeps the sample furthest from the straight line between two kept ones, then treats both halves
// alike. With tolerance 1 the profile 0, 1, 2, 1, 0 deviates by 2 at index 2 and both halves are
// straight, giving 0, 2, 4. Indices passed in are kept, and the result is ascending without
// duplicates. A sample equal to noData counts as lying on the line and is not chosen.
void TerrainMesher::DouglasPeucker1d(cv::Mat &profile, QList<int> &indices, double tolerance,
                                     double noData)
{
    cv::Mat_<double> s;
    // A column of the image is not contiguous in memory; the clone is, which the reshape to one
    // row requires.
    profile.clone().reshape(1, 1).convertTo(s, CV_64F);
    const int n = s.cols;
    std::set<int> result(indices.begin(), indices.end());
    if (n == 0) {
        indices = QList<int>(result.begin(), result.end());
        return;
    }
    result.insert(0);
    result.insert(n - 1);
    // Explicit stack: a long profile must not exhaust the thread's stack.
    std::vector<std::pair<int, int>> todo{{0, n - 1}};
    while (!todo.empty()) {
        const auto [from, to] = todo.back();
        todo.pop_back();
        if (to - from < 2)
            continue;
        const double f = s(from), g = s(to);
        double worst = 0.0;
        int best = -1;
        for (int k = from + 1; k < to; ++k) {
            const double lin = (k - from) * (g - f) / (to - from) + f;
            double u = s(k);
            if (u == noData)
                u = lin;
            const double dev = std::abs(lin - u);
            if (dev > worst) {
                worst = dev;
                best = k;
            }
        }
        if (best < 0 || !(tolerance <= worst))
            continue;
        result.insert(best);
        todo.emplace_back(best, to);
        todo.emplace_back(from, best);
    }
    indices = QList<int>(result.begin(), result.end());
}

// All outline edges are forced in before any height point is added, so those points later split
// edges that already exist.
void TerrainMesher::initPolyConstraint()
{
    const QPolygonF area = clipArea();
    if (area.isEmpty()) {
        qDebug() << " No Intersection";
        return;
    }
    QList<cv::Mat_<double>> ring;
    for (int i = 0; i + 1 < area.size(); ++i)
        ring.append(point(area[i].x(), area[i].y(), imageAt(area[i].x(), area[i].y())));
    if (ring.isEmpty())
        return;
    ring.append(ring.first());
    for (int k = 0; k + 1 < ring.size(); ++k)
        insertEdge(ring[k], ring[k + 1]);

    const double maxLength = std::min(heightImage.cols, heightImage.rows) * 0.5;
    QList<cv::Mat_<double>> heights;
    for (int k = 0; k + 1 < ring.size(); ++k) {
        const cv::Mat_<double> &a = ring[k], &b = ring[k + 1];
        if (isOnBorder(a) && isOnBorder(b) && (a(0) == b(0) || a(1) == b(1)))
            continue;
        QList<cv::Mat_<double>> list{a, b};
        DouglasPeucker2d(heightImage, list, maxError, noDataValue, maxLength);
        QList<cv::Mat> ordered(list.begin(), list.end());
        cv::pointsOnSegment(a, b, ordered, true);
        if (ordered.size() >= 2) {
            ordered.removeFirst();
            ordered.removeLast();
        } else {
            ordered.clear();
        }
        for (const cv::Mat &m : std::as_const(ordered))
            heights.append(cv::Mat_<double>(m.clone()));
    }
    // DouglasPeucker2d gives heights of the nearest pixel or a mean, so they are read anew at the
    // exact position. Its list also repeats points; the tolerance of one pixel lets insertVertex
    // pass over a point that is already there.
    for (cv::Mat_<double> &m : heights) {
        m(2) = imageAt(m(0), m(1));
        insertVertex(m, 1.0);
    }
}

// Works on the last two entries of points and appends four for each split, so split points appear
// more than once and not in order along the segment. Samples are one pixel apart, and segments
// shorter than 2 pixels are left whole. A maxLength of 0 means no limit.
void TerrainMesher::DouglasPeucker2d(cv::Mat_<double> &image, QList<cv::Mat_<double>> &points,
                                     double tolerance, double noData, double maxLength)
{
    if (points.size() < 2)
        return;
    if (maxLength == 0.0)
        maxLength = 1.6179238213760842e308;
    std::vector<std::pair<cv::Mat_<double>, cv::Mat_<double>>> todo{
        {points[points.size() - 2], points.last()}};
    while (!todo.empty()) {
        auto [from, to] = todo.back();
        todo.pop_back();
        if (from.empty() || to.empty() || from.rows != to.rows || from.rows < 3) {
            qDebug() << "From/To: " << cv::Mat(from.t()) << " / " << cv::Mat(to.t());
            continue;
        }
        const double dx = to(0) - from(0), dy = to(1) - from(1);
        if (dx * dx + dy * dy < 4.0)
            continue;
        const double S = std::sqrt(dx * dx + dy * dy);
        const double ux = dx / S, uy = dy / S;
        double worst = 0.0;
        cv::Mat_<double> candidate = point(0, 0, 0);
        const int steps = int(std::ceil(S));
        for (int k = 1; k <= steps; ++k) {
            // The sample at the end point itself cannot split the segment:
            // taking it would repeat the same segment for ever.
            if (k > S || S - k < 1e-9)
                continue;
            const double x = from(0) + k * ux, y = from(1) + k * uy;
            const int col = int(std::floor(x + 0.5)), row = int(std::floor(y + 0.5));
            if (col < 0 || row < 0 || col >= image.cols || row >= image.rows) {
                qDebug() << "UPS: " << x << " " << y << " " << image.cols << " " << image.rows;
                continue;
            }
            double v = image(row, col);
            const double lin = from(2) + k * (to(2) - from(2)) / S;
            if (v == noData)
                v = lin;
            const double dev = std::abs(lin - v);
            if (dev > worst) {
                worst = dev;
                candidate = point(x, y, v);
            }
        }
        // A segment that fits but is too long is halved. With maxLength 50, a flat segment of 120
        // is cut into 60 and 60, then into four of 30, adding points at 30, 60 and 90.
        if (worst < tolerance && S > maxLength) {
            candidate = point((from(0) + to(0)) / 2, (from(1) + to(1)) / 2, (from(2) + to(2)) / 2);
        }
        if (worst >= tolerance || S > maxLength) {
            if (candidate(0) == 0.0 && candidate(1) == 0.0)
                qDebug() << cv::Mat(from.t()) << cv::Mat(to.t()) << cv::Mat(candidate.t());
            points << from << candidate << candidate << to;
            todo.emplace_back(candidate, to);
            todo.emplace_back(from, candidate);
        }
    }
}

bool TerrainMesher::isOnBorder(cv::Mat_<double> p)
{
    return p(0) == 0 || p(0) == heightImage.cols - 1 || p(1) == 0 || p(1) == heightImage.rows - 1;
}

// One test of the centre is enough for a triangle because the outline was forced in as edges, so a
// triangle lies on one side of it.
void TerrainMesher::initClean()
{
    const QPolygonF area = clipArea();
    if (area.isEmpty()) {
        qDebug() << " No Intersection";
        return;
    }
    // Going backwards keeps the indices still to be visited valid after removeAt, and the
    // remaining triangles stay sorted by cost.
    for (int i = int(triangleList.size()) - 1; i >= 0; --i) {
        std::shared_ptr<Triangle> t = triangleList[i];
        const cv::Mat_<double> c = t->getCenter();
        if (area.containsPoint(QPointF(c(0), c(1)), Qt::OddEvenFill))
            continue;
        for (std::shared_ptr<Triangle> n : {t->neighbor1, t->neighbor2, t->neighbor3})
            if (n)
                n->removeNeighbor(t);
        triangleList.removeAt(i);
        t->id = 0;
        // Nobody reaches it any more; clearing frees removed neighbours that
        // still point at each other.
        t->clear();
    }
    // Rebuilt from the remaining triangles, which drops vertices that only removed ones used.
    vertexList = Mesh::uniqueVertices(triangleList);
}
