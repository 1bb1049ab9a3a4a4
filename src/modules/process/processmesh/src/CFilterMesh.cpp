#include "CFilterMesh.h"

#include "CImgCache.h"
#include "MatTile.h"
#include "TerrainMesher.h"
#include "TriangleIndexRenderer.h"
#include "elements/ElementMesh.h"
#include "foundation/cputimer.h"
#include "foundation/ktdefsHelper.h"
#include "geometry/Mesh.h"
#include "geometry/Triangle.h"
#include "matrix/matrixGeom.h"
#include "matrix/matrixIO.h"
#include "matrix/matrixhelp.h"
#include "matrix/matrixhelpSeq.h"

#include <QCoreApplication>
#include <QDebug>
#include <QHash>
#include <QMutexLocker>

#include <omp.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <functional>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

namespace {

// Cells and vertices at or beyond this magnitude are no-data markers of the
// layer cache, never heights.
const double kMarker = 1.6e308;

bool isMarker(double v)
{
    return !std::isfinite(v) || std::abs(v) >= kMarker;
}

QPolygonF tilePolygon(int width, int height)
{
    QPolygonF p;
    p << QPointF(0, height - 1) << QPointF(0, 0) << QPointF(width - 1, 0)
      << QPointF(width - 1, height - 1);
    return p;
}

// The first triangle covering p, corners included whichever way the
// triangles turn: tile meshes are clockwise, and a cell on a vertex of a
// clockwise triangle would otherwise find none.
std::shared_ptr<Triangle> triangleAt(const Mesh &mesh, const cv::Mat &p)
{
    for (const auto &part : mesh.triangles)
        for (const std::shared_ptr<Triangle> &t : part)
            if (t && (cv::pointInTriangle(p, t->vertexA, t->vertexB, t->vertexC) ||
                      cv::pointInTriangle(p, t->vertexA, t->vertexC, t->vertexB)))
                return t;
    return nullptr;
}

// Element i of a vertex column without the checks of the matrix accessors:
// the join reads every corner of the mesh several times.
inline double *element(const cv::Mat &m, int i)
{
    return const_cast<double *>(m.rows == 1 ? m.ptr<double>(0) + i : m.ptr<double>(i));
}

inline double at(const cv::Mat &m, int i)
{
    return *element(m, i);
}

// A vertex position in layer pixels, compared exactly as the seam merge
// compares vertices.
struct Position
{
    double x;
    double y;
    bool operator==(const Position &o) const { return x == o.x && y == o.y; }
};

struct PositionHash
{
    size_t operator()(const Position &p) const
    {
        // std::hash<double> gives 0.0 and -0.0 the same value, as == wants.
        return std::hash<double>()(p.x) * 1000003u ^ std::hash<double>()(p.y);
    }
};

// Numbers for buffer addresses in the order they are first seen, with open
// addressing: the join visits every corner of the mesh, and a hash table
// that allocates a node per entry spends most of that time in the
// allocator.
class BufferIndex
{
public:
    explicit BufferIndex(size_t expected = 0) { rehash(capacityFor(expected)); }

    // p's number; a new p gets the next one.
    int indexOf(const uchar *p)
    {
        if (!p) {
            if (nullIndex < 0)
                nullIndex = count++;
            return nullIndex;
        }
        if (2 * (size_t(count) + 1) > cells.size())
            rehash(2 * cells.size());
        return place(p, count);
    }
    // True when p was not seen before.
    bool insert(const uchar *p)
    {
        const int fresh = count;
        return indexOf(p) == fresh;
    }

private:
    struct Cell
    {
        const uchar *key = nullptr;
        int value = 0;
    };
    static size_t capacityFor(size_t expected)
    {
        size_t n = 16;
        while (n < 2 * expected)
            n <<= 1;
        return n;
    }
    int place(const uchar *p, int value)
    {
        const size_t mask = cells.size() - 1;
        const quint64 h = quint64(reinterpret_cast<quintptr>(p)) * 0x9E3779B97F4A7C15ull;
        for (size_t i = size_t(h ^ (h >> 32)) & mask;; i = (i + 1) & mask) {
            if (cells[i].key == p)
                return cells[i].value;
            if (!cells[i].key) {
                cells[i] = Cell{p, value};
                if (value == count)
                    ++count;
                return value;
            }
        }
    }
    void rehash(size_t capacity)
    {
        std::vector<Cell> old(capacity);
        old.swap(cells);
        for (const Cell &c : old)
            if (c.key)
                place(c.key, c.value);
    }

    std::vector<Cell> cells;
    int count = 0;
    int nullIndex = -1;
};

// The distinct corner buffers of the triangles in the order they first
// appear: a vertex list that is the same on every run.
QList<cv::Mat> orderedVertices(const QList<std::shared_ptr<Triangle>> &list)
{
    BufferIndex seen(size_t(list.size()));
    QList<cv::Mat> out;
    out.reserve(int(list.size() / 2 + 4));
    for (const std::shared_ptr<Triangle> &t : list) {
        if (!t)
            continue;
        for (const cv::Mat_<double> *c : {&t->vertexA, &t->vertexB, &t->vertexC})
            if (seen.insert(c->data))
                out.append(*c);
    }
    return out;
}

// A single-channel double image: height layers as they are, point layers by
// their z.
cv::Mat_<double> heightsOf(const cv::Mat &m)
{
    cv::Mat one = m;
    if (m.channels() >= 3) {
        cv::extractChannel(m, one, 2);
    } else if (m.channels() != 1) {
        cv::extractChannel(m, one, 0);
    }
    cv::Mat_<double> d;
    one.convertTo(d, CV_64F);
    return d;
}

} // namespace

// ---------------------------------------------------------------- CFilterMesh

CFilterMesh::CFilterMesh(const QString &name) : CFilter(name)
{}

CFilterMesh::~CFilterMesh() = default;

void CFilterMesh::print()
{
    CFilter::print();
    qDebug() << "NewBack: " << newBack;
    qDebug() << "Ignorere: " << ignorer;
    qDebug() << "MaxDist: " << maxDist;
    qDebug() << "U: " << minX << "->" << maxX;
    qDebug() << "V: " << minY << "->" << maxY;
    qDebug() << "Resolution: " << resolution;
    qDebug() << "CutPoly: " << cutPoly;
    qDebug() << "Mesh: " << static_cast<const void *>(mesh.get());
}

bool CFilterMesh::compute(std::shared_ptr<CCommand> command)
{
    if (!CFilter::compute(command))
        return false;
    QMutexLocker lock(&mutex);
    if (resolution == 0.0) {
        qDebug() << " No Resolution set";
        return false;
    }
    if (!(maxDist > 0.0)) {
        // The simplification of a tile would never end.
        qWarning() << "CFilterMesh::compute"
                   << "refused: the tolerance must be positive, not" << maxDist;
        return false;
    }
    return processMesh();
}

// -------------------------------------------------------- CFilterMeshDelauney

CFilterMeshDelauney::CFilterMeshDelauney(const QString &name) : CFilterMesh(name)
{}

CFilterMeshDelauney::~CFilterMeshDelauney() = default;

bool CFilterMeshDelauney::processMesh()
{
    TicTocHelper timer(QStringLiteral("CFilterMeshDelauney::processMesh"));
    if (mesh)
        mesh->clear();
    mesh = std::make_shared<Mesh>();
    remainingError = 0.0;
    if (!cache)
        return false;
    qint64 firstU = 0, firstV = 0, lastU = -1, lastV = -1;
    if (!cache->getArea(firstU, firstV, lastU, lastV, sourceLayer, QRectF())) {
        qWarning() << "CFilterMeshDelauney::processMesh"
                   << "no source layer" << sourceLayer;
        return false;
    }
    if (maxX < minX || maxY < minY) {
        minX = firstU;
        minY = firstV;
        maxX = lastU;
        maxY = lastV;
    }
    const QSize tileSize = cache->getTileSize(sourceLayer);
    qDebug() << "Tiles: " << minX << minY << maxX << maxY << resolution;
    qDebug() << "CutPoly: " << cutPoly;
    const cv::Mat_<int64> uv = cv::getUVList(minX, minY, maxX, maxY);
    const int count = uv.rows;
    tilesDone = 0;

    // Each tile's triangles land in the tile's own slot and become parts in
    // the order of the tile list: the seam merge and the back-point repair
    // visit parts in that order, so the mesh does not depend on which worker
    // finished first.
    std::vector<QList<std::shared_ptr<Triangle>>> meshed(size_t(std::max(0, count)));
    const int workers = std::max(1, getThreads());
    std::atomic<bool> stopped{false}, unread{false};
    // Tiles differ in cost by several times: each worker takes the next tile
    // when it is free rather than a fixed share.
#pragma omp parallel for schedule(dynamic, 1) num_threads(workers)
    for (int i = 0; i < count; ++i) {
        if (stopped.load())
            continue;
        if (!meshTile(int(uv(i, 0)), int(uv(i, 1)), lastU, lastV, tileSize, count,
                      meshed[size_t(i)])) {
            unread.store(true);
            stopped.store(true);
        }
        if (isTryStop()) {
            qDebug() << " Stop Tile Meshing";
            stopped.store(true);
        }
    }
    for (int i = 0; i < count; ++i) {
        if (meshed[size_t(i)].isEmpty())
            continue;
        mesh->tileX.append(int(uv(i, 0)));
        mesh->tileY.append(int(uv(i, 1)));
        mesh->triangles.append(meshed[size_t(i)]);
        mesh->vertices.append(QList<cv::Mat>());
    }
    meshed.clear();
    if (unread.load()) {
        // A mesh with a hole where a tile's heights were lost is no mesh of
        // the layer.
        mesh->clear();
        setErrorCode(ktdefs::STATUSERROR_FETCH);
        return false;
    }
    if (isTryStop()) {
        // Clearing the mesh also breaks the neighbour links between the
        // tiles' triangles, which would keep them alive.
        mesh->clear();
        return false;
    }
    qDebug() << " All tiles meshed ... go for merge";
    if (mesh->triangles.isEmpty()) {
        qDebug() << "Nothing computed ................... UPS";
        return false;
    }
    reduceVertices();
    fixTileMeshes();
    {
        TicTocHelper orient(
            QStringLiteral("Make all Triangles clockwise (in scene coordinates) and metric"));
        // A vertex shared between parts lies on the extreme lines of each
        // of them (the seam join shares nothing else): every other vertex
        // belongs to one part and is scaled there, the shared ones once each
        // afterwards.
        std::vector<std::vector<const cv::Mat *>> seam(size_t(mesh->triangles.size()));
        forEachPart([&](int p) {
            for (const std::shared_ptr<Triangle> &t : std::as_const(mesh->triangles[p]))
                t->orient(false);
            double lo[2] = {0, 0}, hi[2] = {0, 0};
            bool any = false;
            for (const cv::Mat &m : std::as_const(mesh->vertices[p])) {
                if (!m.data)
                    continue;
                for (int axis = 0; axis < 2; ++axis) {
                    const double x = at(m, axis);
                    lo[axis] = any ? std::min(lo[axis], x) : x;
                    hi[axis] = any ? std::max(hi[axis], x) : x;
                }
                any = true;
            }
            for (const cv::Mat &m : std::as_const(mesh->vertices[p])) {
                if (!m.data)
                    continue;
                const double x = at(m, 0), y = at(m, 1);
                if (x == lo[0] || x == hi[0] || y == lo[1] || y == hi[1]) {
                    seam[size_t(p)].push_back(&m);
                } else {
                    *element(m, 0) *= resolution;
                    *element(m, 1) *= resolution;
                }
            }
        });
        BufferIndex scaled;
        for (const std::vector<const cv::Mat *> &part : seam) {
            for (const cv::Mat *m : part) {
                if (!scaled.insert(m->data))
                    continue;
                *element(*m, 0) *= resolution;
                *element(*m, 1) *= resolution;
            }
        }
    }
    return true;
}

void CFilterMeshDelauney::forEachPart(const std::function<void(int)> &work)
{
    const int parts = int(mesh->triangles.size());
    // Parts are independent: no part's work touches another part's lists.
    // The part vectors are made unshared here, so that no worker's access
    // to its own entry copies them under the others.
    mesh->triangles.detach();
    mesh->vertices.detach();
#pragma omp parallel for schedule(dynamic, 1) num_threads(std::max(1, getThreads()))
    for (int p = 0; p < parts; ++p)
        work(p);
}

bool CFilterMeshDelauney::meshTile(int u, int v, qint64 lastU, qint64 lastV, const QSize &tileSize,
                                   int tileCount, QList<std::shared_ptr<Triangle>> &triangles)
{
    qDebug() << "----------- Compute: " << u << v;
#pragma omp critical(meshTileCounter)
    {
        ++tilesDone;
        setStatus(
            QCoreApplication::translate("CFilter", "Mesh %1 of %2").arg(tilesDone).arg(tileCount),
            float(tilesDone), float(tileCount));
    }
    const int w = tileSize.width(), h = tileSize.height();
    const int rx = u * w, ry = v * h;
    const int rw = u != lastU ? w + 1 : w;
    const int rh = v != lastV ? h + 1 : h;
    const QRect rect(rx, ry, rw, rh);
    qDebug() << "U/V: " << u << w << v << h << "Rec: " << rect;
    const bool down = cache->getYDown() != 0;

    // The outline as it is, not snapped to whole pixels: a snapped outline
    // gives a mesh of another area than the outline's, and a volume between
    // it and a floor on the outline itself counts the difference.
    QPolygonF clip;
    for (const QPointF &p : std::as_const(cutPoly)) {
        const double col = p.x() / resolution - rx;
        const double row = down ? p.y() / resolution - ry : ry + rh - 1 - p.y() / resolution;
        clip << QPointF(col, row);
    }
    if (!clip.isEmpty() && tilePolygon(rw, rh).intersected(clip).isEmpty()) {
        qDebug() << "********** No intersection with this tile U/V: " << u << " " << v;
        return true;
    }

    cv::Mat image = cache->getRect(sourceLayer, QRectF(rect), false, cv::Scalar::all(newBack));
    qDebug() << "Mesh Tile:" << u << v << "Img:" << image.cols << "x" << image.rows
             << "Rect:" << rect << "on layer:" << sourceLayer;
    if (image.empty()) {
        qWarning() << Q_FUNC_INFO << getName() << "could not read the heights of tile" << u << v
                   << "of layer" << sourceLayer;
        return false;
    }
    cv::Mat_<double> heights = heightsOf(image);
    for (int r = 0; r < heights.rows; ++r) {
        double *line = heights[r];
        for (int c = 0; c < heights.cols; ++c)
            if (line[c] == ignorer || isMarker(line[c]))
                line[c] = newBack;
    }

    auto mesher = std::make_shared<TerrainMesher>();
    {
        StatusSlaveHelper link(this, mesher);
        TicTocHelper timer(QStringLiteral("Terrainmesher %1 %2").arg(u).arg(v));
        mesher->heightImage = heights;
        mesher->maxError = maxDist;
        mesher->noDataValue = newBack;
        mesher->clipPolygon = clip;
        if (maxInsertions >= 0)
            mesher->maxInsertions = maxInsertions;
        mesher->compute();
    }
    {
        TicTocHelper timer(QStringLiteral("Normalize Vertices"));
        BufferIndex moved(size_t(mesher->vertexList.size()));
        auto move = [&](cv::Mat_<double> &p) {
            if (p.empty() || !moved.insert(p.data))
                return;
            p(0) = p(0) + rx;
            p(1) = down ? ry + p(1) : ry + rh - 1 - p(1);
        };
        for (cv::Mat_<double> &p : mesher->vertexList)
            move(p);
        for (const std::shared_ptr<Triangle> &t : std::as_const(mesher->triangleList)) {
            move(t->vertexA);
            move(t->vertexB);
            move(t->vertexC);
        }
    }
    if (!mesher->isWithinTolerance()) {
#pragma omp critical(meshTileAppend)
        remainingError = std::max(remainingError, mesher->remainingError);
    }
    triangles = mesher->triangleList;
    return true;
}

void CFilterMeshDelauney::reduceVertices()
{
    TicTocHelper timer(QStringLiteral("Reduce duplicated vertices of bounding tiles"));
    const int parts = int(mesh->triangles.size());
    QHash<QPair<int, int>, int> partOf;
    for (int p = int(std::min(mesh->tileX.size(), mesh->tileY.size())) - 1; p >= 0; --p)
        partOf.insert(qMakePair(mesh->tileX[p], mesh->tileY[p]), p);
    auto findPart = [&](qint64 u, qint64 v) { return partOf.value(qMakePair(int(u), int(v)), -1); };
    if (mesh->vertices.size() < parts)
        mesh->vertices.resize(parts);

    // A part's extreme lines (smallest and largest x and y of its vertices)
    // are where its boundary vertices lie, and the only places where a
    // neighbour's boundary vertex can meet one of its corners: neighbouring
    // tiles overlap by one pixel line, which is a border of both. Each part's
    // vertex list and the corners on its lines are found side by side; the
    // merge then only looks at those.
    struct Seam
    {
        // How many of the extreme lines pass through c.
        int lines(const cv::Mat &c) const
        {
            const double x = at(c, 0), y = at(c, 1);
            return int(x == lo[0]) + int(x == hi[0]) + int(y == lo[1]) + int(y == hi[1]);
        }
        double lo[2] = {0, 0}, hi[2] = {0, 0};
        std::vector<cv::Mat_<double> *> corners;
        // The vertices on the lines (their places in the part's vertex
        // list) and a corner that holds each.
        std::vector<int> vertices;
        std::vector<cv::Mat_<double> *> holders;
    };
    std::vector<Seam> seams(static_cast<size_t>(parts));
    forEachPart([&](int p) {
        Seam &s = seams[size_t(p)];
        const QList<std::shared_ptr<Triangle>> &list = mesh->triangles[p];
        BufferIndex index(size_t(list.size()));
        QList<cv::Mat> vertices;
        vertices.reserve(int(list.size() / 2 + 4));
        std::vector<cv::Mat_<double> *> holder;
        std::vector<int> vertexOf;
        vertexOf.reserve(size_t(list.size()) * 3);
        for (const std::shared_ptr<Triangle> &t : list) {
            if (!t)
                continue;
            for (cv::Mat_<double> *c : {&t->vertexA, &t->vertexB, &t->vertexC}) {
                const int k = index.indexOf(c->data);
                if (k == vertices.size()) {
                    vertices.append(*c);
                    holder.push_back(c);
                }
                vertexOf.push_back(k);
            }
        }
        bool any = false;
        for (const cv::Mat &m : std::as_const(vertices)) {
            if (!m.data)
                continue;
            for (int axis = 0; axis < 2; ++axis) {
                const double x = at(m, axis);
                s.lo[axis] = any ? std::min(s.lo[axis], x) : x;
                s.hi[axis] = any ? std::max(s.hi[axis], x) : x;
            }
            any = true;
        }
        std::vector<char> onLine(size_t(vertices.size()), 0);
        for (int k = 0; k < vertices.size(); ++k) {
            if (vertices[k].data && s.lines(vertices[k]) > 0) {
                onLine[size_t(k)] = 1;
                s.vertices.push_back(k);
                s.holders.push_back(holder[size_t(k)]);
            }
        }
        size_t corner = 0;
        for (const std::shared_ptr<Triangle> &t : list) {
            if (!t)
                continue;
            for (cv::Mat_<double> *c : {&t->vertexA, &t->vertexB, &t->vertexC})
                if (onLine[size_t(vertexOf[corner++])])
                    s.corners.push_back(c);
        }
        mesh->vertices[p] = vertices;
    });

    const qint64 tiles = (maxX - minX + 1) * (maxY - minY + 1);
    qint64 visited = 0;
    int total = 0;
    std::vector<char> merged(size_t(parts), 0);
    // Position -> the boundary vertex there and how often the boundary list
    // names it (a vertex on two extreme lines is named twice).
    std::unordered_map<Position, std::pair<cv::Mat_<double>, int>, PositionHash> boundary;
    for (qint64 v = minY; v <= maxY; ++v) {
        for (qint64 u = minX; u <= maxX; ++u, ++visited) {
            TicTocHelper step(QStringLiteral("--- Reduce tilebounds %1 %2").arg(u).arg(v));
            setStatus(
                QCoreApplication::translate("CFilter", "Reduce %1 of %2").arg(visited).arg(tiles),
                float(visited + 1), float(tiles));
            const int part = findPart(u, v);
            if (part < 0) {
                qDebug() << "Reduce: " << u << " " << v << "Empty";
                continue;
            }
            // The corners as they are now: a part merged into earlier passes
            // on the vertices it received.
            const Seam &own = seams[size_t(part)];
            boundary.clear();
            BufferIndex seen(own.holders.size());
            for (const cv::Mat_<double> *c : own.holders) {
                if (!seen.insert(c->data))
                    continue;
                auto &entry = boundary[Position{at(*c, 0), at(*c, 1)}];
                entry.first = *c;
                entry.second += own.lines(*c);
            }
            const QPair<qint64, qint64> next[3] = {{u, v + 1}, {u + 1, v}, {u + 1, v + 1}};
            for (const auto &[nu, nv] : next) {
                const int n = findPart(nu, nv);
                if (n < 0)
                    continue;
                for (cv::Mat_<double> *c : seams[size_t(n)].corners) {
                    const auto it = boundary.find(Position{at(*c, 0), at(*c, 1)});
                    if (it == boundary.end())
                        continue;
                    *c = it->second.first;
                    total += it->second.second;
                }
                merged[size_t(n)] = 1;
            }
        }
    }
    qDebug() << "Number: " << total;
    // A merged part's lists change only where a corner received a
    // neighbour's vertex, which each holder shows; the list keeps its order.
    forEachPart([&](int p) {
        if (!merged[size_t(p)])
            return;
        const Seam &own = seams[size_t(p)];
        QList<cv::Mat> &vertices = mesh->vertices[p];
        BufferIndex seen(own.holders.size());
        bool distinct = true;
        for (size_t i = 0; i < own.vertices.size(); ++i) {
            vertices[own.vertices[i]] = *own.holders[i];
            distinct = seen.insert(vertices[own.vertices[i]].data) && distinct;
        }
        // Two vertices at one place that became one.
        if (!distinct)
            vertices = orderedVertices(mesh->triangles[p]);
    });
}

QList<cv::Mat_<double>> CFilterMeshDelauney::boundaryVertices(int part)
{
    QList<cv::Mat_<double>> copy;
    for (const cv::Mat &m : std::as_const(mesh->vertices[part]))
        copy.append(cv::Mat_<double>(m));
    QList<cv::Mat_<double>> out;
    if (copy.isEmpty())
        return out;
    auto extremes = [&](int axis) {
        std::stable_sort(copy.begin(), copy.end(),
                         [axis](const cv::Mat_<double> &a, const cv::Mat_<double> &b) {
                             return a(axis) < b(axis);
                         });
        const double lo = copy.first()(axis), hi = copy.last()(axis);
        for (int i = 0; i < copy.size() && copy[i](axis) == lo; ++i)
            out.append(copy[i]);
        for (int i = int(copy.size()) - 1; i >= 0 && copy[i](axis) == hi; --i)
            out.append(copy[i]);
    };
    extremes(0);
    extremes(1);
    return out;
}

int CFilterMeshDelauney::mergeBoundary(QList<cv::Mat_<double>> &boundary, int part)
{
    QList<std::shared_ptr<Triangle>> tris = mesh->triangles[part];
    double minBX = 1.6179238213760842e308, maxBX = -1.6179238213760842e308;
    double minBY = 1.6179238213760842e308, maxBY = -1.6179238213760842e308;
    for (const cv::Mat_<double> &b : std::as_const(boundary)) {
        minBX = std::min(minBX, b(0));
        maxBX = std::max(maxBX, b(0));
        minBY = std::min(minBY, b(1));
        maxBY = std::max(maxBY, b(1));
    }
    auto onLine = [&](const cv::Mat_<double> &p) {
        return p(0) == minBX || p(0) == maxBX || p(1) == minBY || p(1) == maxBY;
    };
    for (int i = int(tris.size()) - 1; i >= 0; --i) {
        const Triangle &t = *tris[i];
        if (!onLine(t.vertexA) && !onLine(t.vertexB) && !onLine(t.vertexC))
            tris.removeAt(i);
    }
    qDebug() << "Number of Bound Triangles: " << tris.size();
    int count = 0;
    for (const std::shared_ptr<Triangle> &t : std::as_const(tris)) {
        for (const cv::Mat_<double> &b : std::as_const(boundary)) {
            for (cv::Mat_<double> *c : {&t->vertexA, &t->vertexB, &t->vertexC}) {
                if ((*c)(0) == b(0) && (*c)(1) == b(1)) {
                    *c = b;
                    ++count;
                }
            }
        }
    }
    return count;
}

bool CFilterMeshDelauney::fixTileMeshes()
{
    TicTocHelper timer(QStringLiteral("Fix special tile issues"));
    // Back points in the order of the parts and their vertex lists (which
    // follow the triangles): the passes below resolve them in that order,
    // and a point's height can depend on the points resolved before it.
    BufferIndex seen;
    QList<cv::Mat_<double>> back;
    qint64 vertices = 0;
    for (const QList<cv::Mat> &list : std::as_const(mesh->vertices)) {
        vertices += list.size();
        for (const cv::Mat &m : list)
            if (m.data && at(m, 2) == newBack && seen.insert(m.data))
                back.append(cv::Mat_<double>(m));
    }
    qDebug() << "Number Of BackPoints: " << back.size();
    qDebug() << "Number Of Vertices (by part): " << vertices;
    if (back.isEmpty())
        return true;

    // Triangles by corner position, for the positions of back points only: a
    // back point is matched by value, so a vertex left unmerged at the same
    // place finds the same triangles. Parts are searched side by side and
    // joined in part order, which is the order the heights are summed in.
    std::unordered_set<Position, PositionHash> wanted;
    for (const cv::Mat_<double> &p : std::as_const(back))
        wanted.insert(Position{p(0), p(1)});
    std::vector<std::vector<std::pair<Position, Triangle *>>> hits(size_t(mesh->triangles.size()));
    forEachPart([&](int p) {
        for (const std::shared_ptr<Triangle> &t : std::as_const(mesh->triangles[p])) {
            for (const cv::Mat_<double> *c : {&t->vertexA, &t->vertexB, &t->vertexC}) {
                if (!c->data)
                    continue;
                const Position where{at(*c, 0), at(*c, 1)};
                if (wanted.count(where))
                    hits[size_t(p)].emplace_back(where, t.get());
            }
        }
    });
    std::unordered_map<Position, QList<Triangle *>, PositionHash> byPosition;
    for (const auto &part : hits)
        for (const auto &[where, t] : part)
            byPosition[where].append(t);
    hits.clear();

    int marker = int(back.size());
    while (!back.isEmpty()) {
        qDebug() << "BackPoints: " << back.size();
        const bool singles = marker < 0;
        bool resolved = false;
        for (int i = int(back.size()) - 1; i >= 0; --i) {
            cv::Mat_<double> p = back[i];
            const auto entry = byPosition.find(Position{p(0), p(1)});
            const QList<Triangle *> around =
                entry == byPosition.end() ? QList<Triangle *>() : entry->second;
            int count = 0;
            double sum = 0.0;
            bool found = false;
            for (Triangle *t : around) {
                const cv::Mat_<double> *corners[3] = {&t->vertexA, &t->vertexB, &t->vertexC};
                bool has = false;
                for (const cv::Mat_<double> *c : corners)
                    has = has || cv::isSameMat(*c, p);
                if (!has)
                    continue;
                found = true;
                for (const cv::Mat_<double> *c : corners) {
                    if (c->data == p.data || (*c)(2) == newBack || isMarker((*c)(2)))
                        continue;
                    ++count;
                    sum += (*c)(2);
                }
            }
            if (!found) {
                qDebug() << "Error: Should not happen - Vertex has no triangle: " << cv::Mat(p.t());
                back.removeAt(i);
                continue;
            }
            if (count >= 2 || (marker < 0 && count >= 1)) {
                p(2) = sum / count;
                back.removeAt(i);
                marker = int(back.size()) + 1;
                resolved = true;
            }
        }
        if (back.isEmpty())
            return true;
        if (!resolved) {
            if (singles) {
                // Not even a single neighbour with a height is left: these
                // points keep newBack.
                qDebug() << "Unresolved BackPoints: " << back.size();
                return true;
            }
            // The next pass also takes a single neighbour's height.
            marker = -1;
        } else {
            marker = int(back.size());
        }
    }
    return true;
}

// ------------------------------------------------------- CFilterStixelVolume

CFilterStixelVolume::CFilterStixelVolume(const QString &name) : CFilter(name)
{}

CFilterStixelVolume::~CFilterStixelVolume() = default;

void CFilterStixelVolume::print()
{
    CFilter::print();
    qDebug() << "CutPoly: " << cutPoly;
    qDebug() << "Ignorrer: " << ignorer;
    qDebug() << "Resolution: " << resolution;
    qDebug() << "SurfaceMesh: " << static_cast<const void *>(surfaceMesh.get());
    qDebug() << "FloorMesh: " << static_cast<const void *>(floorMesh.get());
    qDebug() << "Vup: " << vUp;
    qDebug() << "Vdown: " << vDown;
    qDebug() << "U: " << minX << "->" << maxX;
    qDebug() << "V: " << minY << "->" << maxY;
}

bool CFilterStixelVolume::compute(std::shared_ptr<CCommand> command)
{
    if (!CFilter::compute(command))
        return false;
    QMutexLocker lock(&mutex);
    return processVolume();
}

bool CFilterStixelVolume::processVolume()
{
    if (cutPoly.isEmpty()) {
        qWarning() << "CFilterStixelVolume::processVolume"
                   << "no polygon to measure";
        return false;
    }
    const std::shared_ptr<Mesh> surface = surfaceMesh ? surfaceMesh->getMesh() : nullptr;
    const std::shared_ptr<Mesh> floor = floorMesh ? floorMesh->getMesh() : nullptr;
    if (!surface || !floor) {
        qWarning() << "CFilterStixelVolume::processVolume"
                   << "surface or floor mesh missing";
        return false;
    }
    if (!(resolution > 0.0) || !cache) {
        qWarning() << "CFilterStixelVolume::processVolume"
                   << "no resolution" << resolution;
        return false;
    }
    qint64 firstU = 0, firstV = 0, lastU = -1, lastV = -1;
    if (!cache->getArea(firstU, firstV, lastU, lastV, sourceLayer, QRectF()))
        return false;
    const QSize size = cache->getTileSize(sourceLayer);
    const int W = size.width(), H = size.height();
    const QRectF box = cutPoly.boundingRect();
    qint64 px = qint64(std::floor(box.x() / resolution));
    qint64 py = qint64(std::floor((box.y() + box.height()) / resolution));
    qint64 uMin = 0, vMin = 0, uMax = 0, vMax = 0;
    cache->toTileCoordinates(px, py, uMin, vMin, size);
    px = qint64(std::ceil((box.x() + box.width()) / resolution));
    py = qint64(std::ceil(box.y() / resolution));
    cache->toTileCoordinates(px, py, uMax, vMax, size);
    if (uMax < uMin)
        std::swap(uMin, uMax);
    if (vMax < vMin)
        std::swap(vMin, vMax);
    if (uMin < firstU || vMin < firstV || uMax > lastU || vMax > lastV) {
        qDebug() << " Polygon out of bounds";
        return false;
    }
    minX = uMin;
    maxX = uMax;
    minY = vMin;
    maxY = vMax;

    const qint64 tiles = (uMax - uMin + 1) * (vMax - vMin + 1);
    qint64 counter = 0;
    for (qint64 v = vMin; v <= vMax; ++v) {
        for (qint64 u = uMin; u <= uMax; ++u) {
            ++counter;
            setStatus(
                QCoreApplication::translate("CFilter", "Tile %1 of %2").arg(counter).arg(tiles),
                float(counter), float(tiles));
            const QRectF tileRect(double(u) * W * resolution, double(v) * H * resolution,
                                  W * resolution, H * resolution);
            if (!tileRect.intersects(box)) {
                qDebug() << "********** No intersection with this tile U/V: " << u << " " << v;
                continue;
            }
            // A tile that cannot be had, or gives no data (its file lost),
            // fails the volume: left out, it would add nothing to it.
            std::shared_ptr<Tile> tile;
            cv::Mat heights;
            if (!checkOut(int(u), int(v), sourceLayer, CV_64F, tile, heights, true))
                return false;
            cv::Mat_<double> S = heights;
            const int part = surface->findTile(int(u), int(v));
            QList<std::shared_ptr<Triangle>> surfaceTris;
            if (part >= 0)
                surfaceTris = surface->triangles[part];
            cv::Mat_<double> corners = cv::Mat_<double>::zeros(4, 4);
            const double x0 = double(u) * W * resolution, x1 = double(u + 1) * W * resolution;
            const double y0 = double(v) * H * resolution, y1 = double(v + 1) * H * resolution;
            // The renderer counts a pixel at the tile's whole positions; the
            // meshes stand in metres, a cell's height at its centre: the
            // tile is handed over half a cell on, so cell (k, j) holds the
            // triangle over its centre.
            const double h = 0.5 * resolution;
            corners(0, 0) = x0 + h;
            corners(1, 0) = y0 + h;
            corners(0, 1) = x0 + h;
            corners(1, 1) = y1 + h;
            corners(0, 2) = x1 + h;
            corners(1, 2) = y1 + h;
            corners(0, 3) = x1 + h;
            corners(1, 3) = y0 + h;
            TriangleIndexRenderer renderer;
            const cv::Mat_<int> index = renderer.toIndexImage(corners, resolution, surfaceTris);

            tic(QStringLiteral("Tile Volumes %1 %2").arg(u).arg(v));
            double up = 0.0, down = 0.0;
            qint64 cells = 0;
            for (int j = 0; j < S.rows; ++j) {
                for (int k = 0; k < S.cols; ++k) {
                    // A cell counts when its centre lies inside the outline
                    // in metres, and the floor is read at that centre, where
                    // the cell's own height belongs: snapping the outline to
                    // whole pixels drops a row and a column, and reading the
                    // floor at the cell's corner is half a cell off on a slope.
                    qint64 x = 0, y = 0;
                    cache->toLayerCoordinates(sourceLayer, int(u), int(v), k, j, x, y);
                    const QPointF centre((double(x) + 0.5) * resolution,
                                         (double(y) + 0.5) * resolution);
                    if (!cutPoly.containsPoint(centre, Qt::OddEvenFill))
                        continue;
                    ++cells;
                    cv::Mat_<double> P = cv::createHomPoint(centre.x(), centre.y(), 0.0, 1.0);
                    const std::shared_ptr<Triangle> ft = triangleAt(*floor, P);
                    if (!ft) {
                        qDebug() << " Ups ... No triangle for Floor Mesh" << u << v << k << j << x
                                 << y << cv::Mat(P.t());
                        continue;
                    }
                    const double zf = ft->interpolate(P);
                    double s = S(j, k);
                    if (s == ignorer || isMarker(s)) {
                        const int i = (j < index.rows && k < index.cols) ? index(j, k) : -1;
                        if (i < 0 || i >= surfaceTris.size()) {
                            qDebug() << "WARNING: Triangle Index is <0";
                            continue;
                        }
                        s = surfaceTris[i]->interpolate(P);
                    }
                    const double column = resolution * resolution * (s - zf);
                    if (s >= zf)
                        up += column;
                    else
                        down += column;
                }
            }
            qDebug() << "Points Count: " << cells << " of " << S.rows * S.cols;
            qDebug() << "Vup/Vdo: " << up << down;
            toc(QStringLiteral("Tile Volumes %1 %2").arg(u).arg(v));
            vUp += up;
            vDown += down;
            cache->freeTile(int(u), int(v), sourceLayer);
        }
    }
    return true;
}
