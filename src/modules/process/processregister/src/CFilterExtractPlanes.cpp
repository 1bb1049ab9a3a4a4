#include "CFilterExtractPlanes.h"

#include "CImgCache.h"
#include "FeatureFindTask.h"
#include "ParallelWorkers.h"
#include "Patchlet.h"
#include "PatchletGraph.h"
#include "elements/ElementFactory.h"
#include "elements/ElementFeatures.h"
#include "elements/ElementRegisterScan.h"
#include "foundation/cputimer.h"
#include "foundation/ktdefsHelper.h"
#include "foundation/largeMemory.h"
#include "geometry/Mesh.h"
#include "geometry/Triangle.h"
#include "matrix/matrixGeom.h"
#include "matrix/matrixhelp.h"
#include "matrix/matrixhelpSeq.h"

#include <QDebug>
#include <QMutexLocker>
#include <QRect>
#include <QRectF>

#include <opencv2/imgproc.hpp>

#include <algorithm>
#include <atomic>
#include <climits>
#include <cmath>
#include <functional>
#include <memory>
#include <mutex>
#include <numeric>
#include <random>
#include <unordered_map>
#include <unordered_set>
#include <vector>

namespace {

constexpr int kBinRows = 256;
constexpr int kBinCols = 512;
// Incidence angles beyond about 84 degrees are taken as 84: a cell seen
// edge-on would otherwise give an unbounded area.
constexpr double kMinCosIncidence = 0.1;

// The bins are the same for every filter: the ray tests run once per process.
struct DirectionBins
{
    cv::Mat_<int> map;
    QMap<int, QList<int>> neighbours;
};

const DirectionBins &directionBins()
{
    static const DirectionBins bins = [] {
        DirectionBins b;
        QList<cv::Mat> vertices, faces;
        cv::createIcosphere(vertices, faces, 2, true);
        QList<std::shared_ptr<Triangle>> triangles;
        for (int i = 0; i < faces.size(); ++i) {
            const cv::Mat &f = faces[i];
            auto t = std::make_shared<Triangle>();
            t->indexA = f.at<int>(0);
            t->indexB = f.at<int>(1);
            t->indexC = f.at<int>(2);
            t->vertexA = cv::Mat_<double>(vertices[t->indexA]);
            t->vertexB = cv::Mat_<double>(vertices[t->indexB]);
            t->vertexC = cv::Mat_<double>(vertices[t->indexC]);
            triangles << t;
        }
        b.map = cv::Mat_<int>(triangleIndexMap(triangles, kBinCols, kBinRows));
        for (const std::shared_ptr<Triangle> &t : qAsConst(triangles))
            t->clear();
        b.neighbours = buildNeighborList(faces);
        return b;
    }();
    return bins;
}

} // namespace

CFilterExtractPlanes::CFilterExtractPlanes(const QString &name) : CFilter(name)
{
    TicTocHelper timer(QStringLiteral("Render Isosahedron"));
    const DirectionBins &bins = directionBins();
    directionIndexMap = bins.map;
    faceNeighbours = bins.neighbours;
}

CFilterExtractPlanes::~CFilterExtractPlanes()
{
    releaseGraph(patchlets);
}

int CFilterExtractPlanes::directionBin(float nx, float ny, float nz) const
{
    const float twoPi = float(2 * M_PI);
    float phi = std::atan2(ny, nx);
    if (phi < 0)
        phi += twoPi;
    else if (phi >= twoPi)
        phi -= twoPi;
    const float theta = std::acos(nz);
    const float c = std::floor(kBinCols * phi / twoPi);
    // acos of a z beyond one is NaN, which std::min would turn into a row.
    const float rawRow = std::floor(kBinRows * theta / float(M_PI));
    const float r = rawRow > float(kBinRows - 1) ? float(kBinRows - 1) : rawRow;
    // A normal longer than one, or a rounding onto 2 pi, points off the map;
    // such a pixel has no bin (NaN compares false and lands here too).
    if (!(c >= 0 && c < kBinCols && r >= 0 && r < kBinRows)) {
        qDebug() << "Ups: " << c << r << kBinCols << kBinRows << theta * 57.29577951308232 << nx
                 << ny << nz;
        return -1;
    }
    return directionIndexMap(int(r), int(c));
}

namespace {

// The footprint of one cell of the given angular side at its range and
// angle of incidence.
double cellArea(const cv::Vec3d &P, const cv::Vec3d &N, double step)
{
    const double range = cv::norm(P), length = cv::norm(N);
    const double side = step * range;
    // Normals need not face the scanner: the side a surface is seen from
    // does not change its area.
    double c = range > 0 && length > 0 ? std::abs(P.dot(N)) / (range * length) : 1.0;
    if (!(c >= kMinCosIncidence))
        c = kMinCosIncidence;
    return side * side / std::min(c, 1.0);
}

// The faces around each face of the bins, and whether two faces are
// neighbours, in flat tables: every worker reads them for every cell, where
// each look-up in the map copied a list whose count all workers touch.
class FaceTable
{
public:
    FaceTable(const QMap<int, QList<int>> &neighbours, int faces) : m_faces(faces)
    {
        m_around.resize(size_t(faces));
        m_near.assign(size_t(faces) * size_t(faces), 0);
        for (int f = 0; f < faces; ++f)
            for (int other : neighbours.value(f)) {
                m_around[size_t(f)].push_back(other);
                if (other >= 0 && other < faces)
                    m_near[size_t(f) * size_t(faces) + size_t(other)] = 1;
            }
    }
    // The neighbours of face f (0 <= f < faces), in the map's order.
    const std::vector<int> &around(int f) const { return m_around[size_t(f)]; }
    // Two labels of different faces that are not neighbours; codes (below
    // zero) are never.
    bool incompatible(int u, int v) const
    {
        return u >= 0 && v >= 0 && u != v && !m_near[size_t(u) * size_t(m_faces) + size_t(v)];
    }

private:
    int m_faces;
    std::vector<std::vector<int>> m_around;
    std::vector<char> m_near;
};

// The blocks of cells (in cells: rows Gr, columns Gc, s x s pixels each)
// tile by tile, each tile's cells those whose first pixel lies in it, cut
// into blocks of at most kCellsPerBlock a side. A block reads at most s - 1
// pixels past its tile, a part of a swapped-out neighbour small enough for
// the cache to take from its file: under a tile budget each tile is read
// back once for the cells, where a column of cells across the scan read a
// column of tiles more than the budget holds. The tiles that resident
// gives true for come first.
struct CellBlock
{
    QRect cells;
    // The tile to bring in before the block is read: the next tile, for
    // the second, third ... blocks of each tile, the ahead-th of the
    // source's layers to bring in, by workers side by side; (-1, -1) for
    // none.
    QPoint next;
    size_t ahead;
    // The tile of its first pixel, and whether it is that tile's first block.
    QPoint tile;
    bool first;
};

// The tiles' runs of blocks (each from its start up to the next), those of
// the tiles resident first, each kind in the order it had. Under a tile
// budget the tiles last written or read are resident when the pass begins:
// taken in their turn, they had been swapped out for the others before and
// were read back (27 reads of a tile of points for the 18 tiles of a 16
// M-point scan under 256 MiB, 12 now). The cells come out the same in any
// order.
void residentFirst(std::vector<CellBlock> &blocks, std::vector<size_t> &starts,
                   const std::function<bool(QPoint)> &resident)
{
    std::vector<size_t> order(starts.size());
    std::iota(order.begin(), order.end(), size_t(0));
    std::vector<char> in(starts.size());
    for (size_t t = 0; t < starts.size(); ++t)
        in[t] = resident(blocks[starts[t]].tile);
    std::stable_partition(order.begin(), order.end(), [&in](size_t t) { return in[t] != 0; });
    std::vector<CellBlock> sorted;
    sorted.reserve(blocks.size());
    std::vector<size_t> sortedStarts;
    for (size_t t : order) {
        const size_t end = t + 1 < starts.size() ? starts[t + 1] : blocks.size();
        sortedStarts.push_back(sorted.size());
        sorted.insert(sorted.end(), blocks.begin() + long(starts[t]), blocks.begin() + long(end));
    }
    blocks.swap(sorted);
    starts.swap(sortedStarts);
}

std::vector<CellBlock> cellBlocks(QSize tile, int s, int Gr, int Gc, size_t ahead,
                                  const std::function<bool(QPoint)> &resident)
{
    constexpr int kCellsPerBlock = 36;
    // The cells whose first pixel lies in [t * size, (t + 1) * size).
    const auto firstCell = [s](qint64 pixel) { return int((pixel + s - 1) / s); };
    const auto cut = [&](int size, int cells, std::vector<int> &edges) {
        edges.clear();
        for (qint64 t = 0; firstCell(t * size) < cells; ++t) {
            const int from = firstCell(t * size), to = std::min(cells, firstCell((t + 1) * size));
            const int parts = (to - from + kCellsPerBlock - 1) / kCellsPerBlock;
            for (int i = 0; i < parts; ++i)
                edges.push_back(from + (to - from) * i / parts);
        }
        edges.push_back(cells);
    };
    std::vector<CellBlock> blocks;
    if (tile.width() <= 0 || tile.height() <= 0) {
        blocks.push_back(CellBlock{QRect(0, 0, Gc, Gr), QPoint(-1, -1), 0, QPoint(0, 0), true});
        return blocks;
    }
    std::vector<int> rows, cols;
    // Where each tile's blocks begin.
    std::vector<size_t> starts;
    cut(tile.height(), Gr, rows);
    cut(tile.width(), Gc, cols);
    // Row by row of tiles, tile by tile along it.
    const auto tileOf = [s](int cell, int size) { return qint64(cell) * s / size; };
    for (size_t r = 0; r + 1 < rows.size();) {
        size_t rEnd = r + 1;
        while (rEnd + 1 < rows.size() &&
               tileOf(rows[rEnd], tile.height()) == tileOf(rows[r], tile.height()))
            ++rEnd;
        for (size_t c = 0; c + 1 < cols.size();) {
            size_t cEnd = c + 1;
            while (cEnd + 1 < cols.size() &&
                   tileOf(cols[cEnd], tile.width()) == tileOf(cols[c], tile.width()))
                ++cEnd;
            starts.push_back(blocks.size());
            for (size_t i = r; i < rEnd; ++i)
                for (size_t k = c; k < cEnd; ++k)
                    blocks.push_back(CellBlock{
                        QRect(cols[k], rows[i], cols[k + 1] - cols[k], rows[i + 1] - rows[i]),
                        QPoint(-1, -1), 0, QPoint(), false});
            c = cEnd;
        }
        r = rEnd;
    }
    // The tile of a block's first pixel.
    const auto tileAt = [&](const CellBlock &b) {
        return QPoint(int(tileOf(b.cells.x(), tile.width())),
                      int(tileOf(b.cells.y(), tile.height())));
    };
    for (CellBlock &b : blocks)
        b.tile = tileAt(b);
    residentFirst(blocks, starts, resident);
    for (size_t t = 0; t < starts.size(); ++t)
        blocks[starts[t]].first = true;
    for (size_t t = 0; t + 1 < starts.size(); ++t)
        for (size_t i = 0; i < ahead && starts[t] + 1 + i < starts[t + 1]; ++i) {
            blocks[starts[t] + 1 + i].next = tileAt(blocks[starts[t + 1]]);
            blocks[starts[t] + 1 + i].ahead = i;
        }
    return blocks;
}

} // namespace

double CFilterExtractPlanes::cellStep()
{
    auto scan = std::dynamic_pointer_cast<ElementScan>(getElement());
    const double C = scan ? double(scan->getColCount()) : 0.0;
    return C > 0 ? superPixelSize * (2 * M_PI / C) : 0.0;
}

void CFilterExtractPlanes::cellGrid(int &rows, int &cols)
{
    auto scan = std::dynamic_pointer_cast<ElementScan>(getElement());
    const int R = scan ? int(scan->getRowCount()) : 0;
    const int C = scan ? int(scan->getColCount()) : 0;
    const int s = std::max(1, superPixelSize);
    rows = (R + s - 1) / s;
    cols = (C + s - 1) / s;
}

CFilterExtractPlanes::CellSource CFilterExtractPlanes::layerSource()
{
    CellSource source;
    source.ahead = {{ktdefs::TCL_PANONORMALS, CV_32FC3}, {ktdefs::TCL_PANOPOINTS, CV_64FC3}};
    source.reader = [this] {
        return [this](const CellRead &read, cv::Mat &N, cv::Mat &P) {
            const QRectF area(read.area);
            if (!cache->getRect(ktdefs::TCL_PANONORMALS, area, false, cv::Scalar::all(0), N) ||
                !cache->getRect(ktdefs::TCL_PANOPOINTS, area, false, cv::Scalar::all(0), P))
                return false;
            if (N.type() != CV_32FC3)
                N.convertTo(N, CV_32FC3);
            if (P.type() != CV_64FC3)
                P.convertTo(P, CV_64FC3);
            return true;
        };
    };
    return source;
}

bool CFilterExtractPlanes::createSuperPixel(cv::Mat_<int> &labels, cv::Mat_<cv::Vec3d> &meanPoints,
                                            cv::Mat_<cv::Vec3d> &meanNormals)
{
    return createSuperPixel(labels, meanPoints, meanNormals, layerSource());
}

bool CFilterExtractPlanes::createSuperPixel(cv::Mat_<int> &labels, cv::Mat_<cv::Vec3d> &meanPoints,
                                            cv::Mat_<cv::Vec3d> &meanNormals,
                                            const CellSource &source)
{
    int Gr = 0, Gc = 0;
    cellGrid(Gr, Gc);
    meanPoints = cv::Mat_<cv::Vec3d>(Gr, Gc, cv::Vec3d(0, 0, 0));
    meanNormals = cv::Mat_<cv::Vec3d>(Gr, Gc, cv::Vec3d(0, 0, 0));
    return segmentCells(labels, source, [&](int j, int c, const cv::Vec3d &m, const cv::Vec3d &n) {
        meanPoints(j, c) = m;
        meanNormals(j, c) = n;
    });
}

bool CFilterExtractPlanes::createCellAreas(cv::Mat_<int> &labels, cv::Mat_<double> &areas,
                                           const CellSource &source)
{
    int Gr = 0, Gc = 0;
    cellGrid(Gr, Gc);
    const double step = cellStep();
    areas = cv::Mat_<double>(Gr, Gc, 0.0);
    return segmentCells(labels, source, [&](int j, int c, const cv::Vec3d &m, const cv::Vec3d &n) {
        areas(j, c) = cellArea(m, n, step);
    });
}

bool CFilterExtractPlanes::segmentCells(
    cv::Mat_<int> &labels, const CellSource &source,
    const std::function<void(int, int, const cv::Vec3d &, const cv::Vec3d &)> &store)
{
    auto scan = std::dynamic_pointer_cast<ElementScan>(getElement());
    const int R = scan ? int(scan->getRowCount()) : 0;
    const int C = scan ? int(scan->getColCount()) : 0;
    const double a = scan ? scan->getPointAccuracy() : 0.0;
    const int s = std::max(1, superPixelSize);
    qDebug() << "PointExpectedAcc: " << a;
    int Gr = 0, Gc = 0;
    cellGrid(Gr, Gc);
    labels = cv::Mat_<int>(Gr, Gc, int(CellNoData));
    if (Gr <= 0 || Gc <= 0 || !cache)
        return true;
    cv::Mat_<int> work(Gr, Gc, int(CellNotComputed));
    TicTocHelper timer(
        QStringLiteral("Create SuperPixel - %1x%2 - %3x%4").arg(R).arg(C).arg(Gr).arg(Gc));

    const int T = std::max(1, getThreads());
    const double s2 = double(s) * s;
    // A cell's label is a face below the histogram's size or a code.
    const int faces = faceNeighbours.size() + 1;
    const FaceTable table(faceNeighbours, faces);
    const QSize tile = cache->getTileSize(ktdefs::TCL_PANOPOINTS);
    const std::vector<CellBlock> blocks =
        cellBlocks(tile, s, Gr, Gc, source.ahead.size(), [this](QPoint t) {
            return cache->isResident(t.x(), t.y(), ktdefs::TCL_PANOPOINTS);
        });
    // Workers take the next block as they finish: blocks of cells without
    // data cost little, so equal shares are not equal work.
    std::atomic<size_t> nextBlock{0};
    runWorkers(T, [&](int, int) {
        std::vector<int> bins(size_t(s) * size_t(s));
        std::vector<int> histogram(size_t(faces), 0);
        // The cell (j, c) of the blocks read into N and P, whose first
        // pixel is at (y0, x0) in them.
        const auto cell = [&](int j, int c, const cv::Mat &N, const cv::Mat &P, int y0, int x0) {
            int missing = 0;
            for (int y = 0; y < s; ++y) {
                const cv::Vec3f *n = N.ptr<cv::Vec3f>(y0 + y) + x0;
                for (int x = 0; x < s; ++x)
                    missing += n[x] == cv::Vec3f(0, 0, 0);
            }
            if (missing / s2 >= 0.2) {
                work(j, c) = CellNoData;
                return;
            }
            std::fill(histogram.begin(), histogram.end(), 0);
            int z = 0;
            for (int y = 0; y < s; ++y) {
                const cv::Vec3f *n = N.ptr<cv::Vec3f>(y0 + y) + x0;
                for (int x = 0; x < s; ++x) {
                    int &b = bins[size_t(y * s + x)];
                    if (n[x] == cv::Vec3f(0, 0, 0)) {
                        b = -2;
                        ++z;
                        continue;
                    }
                    b = directionBin(n[x][0], n[x][1], n[x][2]);
                    if (b >= 0 && size_t(b) < histogram.size())
                        ++histogram[size_t(b)];
                }
            }
            int best = -1;
            for (size_t b = 0; b < histogram.size(); ++b)
                if (histogram[b] > 0 && (best < 0 || histogram[b] > histogram[size_t(best)]))
                    best = int(b);
            double support = -1;
            if (best >= 0) {
                support = histogram[size_t(best)];
                for (int other : table.around(best))
                    if (other != best && size_t(other) < histogram.size())
                        support += histogram[size_t(other)];
            }
            if (support / (s2 - z) < 0.7) {
                work(j, c) = CellScattered;
                return;
            }
            work(j, c) = best;
            cv::Vec3d m(0, 0, 0), sum(0, 0, 0);
            int count = 0;
            for (int y = 0; y < s; ++y) {
                const cv::Vec3f *n = N.ptr<cv::Vec3f>(y0 + y) + x0;
                const cv::Vec3d *p = P.ptr<cv::Vec3d>(y0 + y) + x0;
                for (int x = 0; x < s; ++x) {
                    if (bins[size_t(y * s + x)] == -2)
                        continue;
                    m += p[x];
                    sum += cv::Vec3d(n[x][0], n[x][1], n[x][2]);
                    ++count;
                }
            }
            m *= 1.0 / count;
            const double length = cv::norm(sum);
            const cv::Vec3d nh = length > 0 ? sum * (1.0 / length) : sum;
            store(j, c, m, nh);
            double largest = 0, squares = 0;
            for (int y = 0; y < s; ++y) {
                const cv::Vec3d *p = P.ptr<cv::Vec3d>(y0 + y) + x0;
                for (int x = 0; x < s; ++x) {
                    if (bins[size_t(y * s + x)] == -2)
                        continue;
                    const double d = std::abs((p[x] - m).dot(nh));
                    largest = std::max(largest, d);
                    squares += d * d;
                }
            }
            if (largest > 8 * a)
                work(j, c) = CellFarPoint;
            else if (count > 1 && std::sqrt(squares / (count - 1)) > 3 * a)
                work(j, c) = CellRough;
        };
        // Every block is read into the same two matrices.
        cv::Mat N, P;
        const CellReader read = source.reader();
        for (size_t k = nextBlock++; k < blocks.size(); k = nextBlock++) {
            if (isTryStop())
                break;
            const CellBlock &block = blocks[k];
            if (block.next.x() >= 0) {
                const std::pair<quint64, int> &layer = source.ahead[block.ahead];
                if (cache->getTileSize(layer.first) == tile)
                    cache->bringIn(block.next.x(), block.next.y(), layer.first, layer.second,
                                   false);
            }
            const QRect &b = block.cells;
            const QRect area(s * b.x(), s * b.y(), s * b.width(), s * b.height());
            // A block that could not be read is left out: the cache counts
            // what it could not give.
            if (!read(CellRead{area, block.tile, block.first}, N, P) || N.rows != area.height() ||
                N.cols != area.width() || N.size() != P.size() || N.type() != CV_32FC3 ||
                P.type() != CV_64FC3)
                continue;
            for (int j = b.top(); j <= b.bottom(); ++j)
                for (int c = b.left(); c <= b.right(); ++c)
                    cell(j, c, N, P, s * (j - b.top()), s * (c - b.left()));
        }
    });

    // Neighbourhood consistency on the joined result; the panorama wraps
    // around in azimuth. Each worker writes its own run of rows.
    runWorkers(T, [&](int w, int workers) {
        const int inner = std::max(0, Gr - 2);
        const int first = 1 + int(qint64(inner) * w / workers),
                  end = 1 + int(qint64(inner) * (w + 1) / workers);
        for (int i = first; i < end; ++i)
            for (int j = 0; j < Gc; ++j) {
                const int code = work(i, j);
                labels(i, j) = code;
                if (code < 0)
                    continue;
                const int left = work(i, j == 0 ? Gc - 1 : j - 1);
                const int right = work(i, j == Gc - 1 ? 0 : j + 1);
                const int up = work(i - 1, j);
                const int down = work(i + 1, j);
                if (left < CellNoData || right < CellNoData || up < CellNoData ||
                    down < CellNoData || table.incompatible(left, right) ||
                    table.incompatible(up, down))
                    labels(i, j) = CellInconsistent;
            }
    });
    return true;
}

void CFilterExtractPlanes::releaseGraph(const QList<std::shared_ptr<Patchlet>> &patchlets)
{
    for (const std::shared_ptr<Patchlet> &p : patchlets)
        if (p)
            p->neighbours.clear();
}

QList<std::shared_ptr<Patchlet>>
CFilterExtractPlanes::buildInitGraph(cv::Mat_<int> labels, cv::Mat_<cv::Vec3d> meanPoints,
                                     cv::Mat_<cv::Vec3d> meanNormals)
{
    TicTocHelper timer(QStringLiteral("Init Graph"));
    const int Gr = labels.rows, Gc = labels.cols;
    const int n = Gr * Gc;
    qDebug() << "Number of cells: " << n;
    const bool withPoints = meanPoints.rows == Gr && meanPoints.cols == Gc;
    const bool withNormals = meanNormals.rows == Gr && meanNormals.cols == Gc;
    std::vector<std::shared_ptr<Patchlet>> all(static_cast<size_t>(std::max(n, 0)));
    // A scan has hundreds of thousands of cells, each a few small
    // allocations: made side by side, each worker touching its own cells
    // only (the neighbours are read, not written).
    const int T = std::max(1, getThreads());
    // Equal runs of cells, one per worker.
    auto forCells = [n, T](const auto &cell) {
        runWorkers(T, [&](int w, int workers) {
            const int first = int(qint64(n) * w / workers),
                      end = int(qint64(n) * (w + 1) / workers);
            for (int i = first; i < end; ++i)
                cell(i);
        });
    };
    forCells([&](int i) {
        auto p = std::make_shared<Patchlet>();
        p->label = labels(i / Gc, i % Gc);
        p->cells << i;
        if (withPoints)
            p->points << meanPoints(i / Gc, i % Gc);
        if (withNormals)
            p->normals << meanNormals(i / Gc, i % Gc);
        all[size_t(i)] = p;
    });
    forCells([&](int i) {
        const std::shared_ptr<Patchlet> &p = all[size_t(i)];
        if (p->label < 0)
            return;
        const int row = i / Gc, col = i % Gc;
        const int around[4][2] = {{row - 1, col}, {row + 1, col}, {row, col - 1}, {row, col + 1}};
        for (const auto &rc : around) {
            if (rc[0] < 0 || rc[0] >= Gr || rc[1] < 0 || rc[1] >= Gc)
                continue;
            const std::shared_ptr<Patchlet> &q = all[size_t(rc[0] * Gc + rc[1])];
            if (q->label >= 0)
                p->neighbours.insert(q);
        }
    });
    QList<std::shared_ptr<Patchlet>> graph;
    graph.reserve(n);
    for (int i = n - 1; i >= 0; --i)
        if (all[size_t(i)]->label >= 0)
            graph << all[size_t(i)];
    timer.setText(QStringLiteral("Init Graph: %1 of %2").arg(graph.size()).arg(n));
    return graph;
}

void CFilterExtractPlanes::mergeGraph(QList<std::shared_ptr<Patchlet>> &patchlets,
                                      QMap<int, QList<int>> &neighbourBins)
{
    TicTocHelper timer(QStringLiteral("Merge Graph"));
    PatchletGraph graph(patchlets);
    graph.merge(neighbourBins);
    graph.writeBack(patchlets);
    timer.setText(QStringLiteral("Merge Graph: %1 patchlets").arg(patchlets.size()));
}

void CFilterExtractPlanes::computeAreas(QList<std::shared_ptr<Patchlet>> &patchlets)
{
    const double step = cellStep();
    for (const std::shared_ptr<Patchlet> &p : qAsConst(patchlets)) {
        double area = 0;
        const int n = std::min(p->points.size(), p->normals.size());
        for (int i = 0; i < n; ++i)
            area += cellArea(p->points[i], p->normals[i], step);
        p->area = area;
    }
}

void CFilterExtractPlanes::computeAreas(QList<std::shared_ptr<Patchlet>> &patchlets,
                                        const cv::Mat_<double> &cellAreas)
{
    const int cols = cellAreas.cols;
    for (const std::shared_ptr<Patchlet> &p : qAsConst(patchlets)) {
        double area = 0;
        for (int g : qAsConst(p->cells))
            area += cellAreas(g / cols, g % cols);
        p->area = area;
    }
}

cv::Mat_<int> CFilterExtractPlanes::createLabelImage(const QList<std::shared_ptr<Patchlet>> &list,
                                                     int rows, int cols, int count)
{
    cv::Mat_<int> image(std::max(rows, 0), std::max(cols, 0), -1);
    const int n = count < 0 ? list.size() : std::min(count, list.size());
    for (int i = 0; i < n; ++i)
        for (int cell : qAsConst(list[i]->cells))
            if (cell >= 0 && cell < rows * cols)
                image(cell / cols, cell % cols) = list[i]->label;
    return image;
}

bool CFilterExtractPlanes::writeSuperPixelLayer(const cv::Mat_<int> &labelImage)
{
    if (!cache || labelImage.empty())
        return true;
    cv::Mat_<cv::Vec3b> colours = cv::matrix2ColorCyclic(cv::Mat_<double>(labelImage), 0,
                                                         double(faceNeighbours.size() - 1), 20.0);
    colours.setTo(cv::Vec3b(0, 0, 0), labelImage < 0);
    const int s = std::max(1, superPixelSize);
    cv::Mat image;
    cv::resize(colours, image, cv::Size(labelImage.cols * s, labelImage.rows * s), 0, 0,
               cv::INTER_NEAREST);
    cache->setTileSize(ktdefs::TCL_PANOSUPERPIX, cache->getTileSize(ktdefs::TCL_PANONORMALS));
    if (cache->requestTile(0, 0, ktdefs::TCL_PANOSUPERPIX, CV_8UC3))
        cache->freeTile(0, 0, ktdefs::TCL_PANOSUPERPIX);
    QRectF rect(0, 0, image.cols, image.rows);
    cache->setRect(ktdefs::TCL_PANOSUPERPIX, image, rect, false);
    return true;
}

namespace {

// Plane features are fitted to at most this many points of their outline.
constexpr int kMaxPlanePoints = 10000;
// Rows of the point layer read at a time when gathering a plane's points:
// the memory stays flat however large the plane.
constexpr int kBandRows = 128;
// Outlines whose box holds at least this many pixels are read on several
// workers.
constexpr qint64 kParallelPixels = 1 << 20;
// Copied pieces of an outline are at least this many columns wide, however
// small the tiles: narrower ones cost a read each for a few pixels.
constexpr int kMinCopyCols = 64;

} // namespace

// Everything a plane feature is made of, worked out from the cache alone so
// that several can be worked out at once; the feature itself is made on the
// filter's thread, in the order of the patchlets.
struct CFilterExtractPlanes::PlaneDraft
{
    QPolygonF outline;
    cv::Mat plane, covariance;
    QList<cv::Mat> outline3d;
    // The outline encloses at least a square pixel.
    bool made = false;
    // No point inside the outline: the fit reads the scan file instead,
    // which needs the feature on the scan.
    bool noPoints = false;
    bool fitted = false;
};

namespace {

using PlaneDraft = CFilterExtractPlanes::PlaneDraft;

// The outline, in panorama pixels, through the centres of the outer cells
// of the patchlet's cells widened by one cell; empty without one.
QPolygonF cellOutline(const Patchlet &patchlet, int Gr, int Gc, int s)
{
    // Only the box around the cells is drawn: contours are the same, as
    // the box keeps a free cell on every side the grid has one.
    int r0 = Gr, r1 = -1, c0 = Gc, c1 = -1;
    for (int cell : patchlet.cells)
        if (cell >= 0 && cell < Gr * Gc) {
            r0 = std::min(r0, cell / Gc);
            r1 = std::max(r1, cell / Gc);
            c0 = std::min(c0, cell % Gc);
            c1 = std::max(c1, cell % Gc);
        }
    if (r1 < 0)
        return QPolygonF();
    r0 = std::max(0, r0 - 2);
    c0 = std::max(0, c0 - 2);
    r1 = std::min(Gr - 1, r1 + 2);
    c1 = std::min(Gc - 1, c1 + 2);
    cv::Mat mask = cv::Mat::zeros(r1 - r0 + 1, c1 - c0 + 1, CV_8U);
    for (int cell : patchlet.cells)
        if (cell >= 0 && cell < Gr * Gc)
            mask.at<uchar>(cell / Gc - r0, cell % Gc - c0) = 255;
    // One cell wider on every side, so the outline through the outer cells'
    // centres encloses the patchlet's own cells.
    cv::dilate(mask, mask, cv::Mat::ones(3, 3, CV_8U));
    std::vector<std::vector<cv::Point>> contours;
    cv::findContours(mask, contours, cv::RETR_EXTERNAL, cv::CHAIN_APPROX_NONE);
    if (contours.empty())
        return QPolygonF();
    std::vector<cv::Point> corners;
    cv::approxPolyDP(contours.front(), corners, 1.0, true);
    QPolygonF outline;
    for (const cv::Point &c : corners)
        outline << QPointF((c.x + c0) * s + s * 0.5, (c.y + r0) * s + s * 0.5);
    return outline;
}

// The columns [first, last) of a block of w columns from column x0, cut at
// the borders of tiles w wide.
std::vector<std::pair<int, int>> tileCuts(int x0, int w, int tileWidth)
{
    std::vector<std::pair<int, int>> cuts;
    for (int c = 0; c < w;) {
        const int x = x0 + c;
        int next = w;
        if (tileWidth > 0) {
            const int tile = x >= 0 ? x / tileWidth : -((-x - 1) / tileWidth) - 1;
            next = std::min(w, (tile + 1) * tileWidth - x0);
        }
        cuts.emplace_back(c, next);
        c = next;
    }
    return cuts;
}

// The cuts, each cut again into pieces of at most width columns.
std::vector<std::pair<int, int>> splitCuts(const std::vector<std::pair<int, int>> &cuts, int width)
{
    std::vector<std::pair<int, int>> pieces;
    for (const auto &[first, last] : cuts)
        for (int c = first; c < last;) {
            const int next = last - c > width ? c + width : last;
            pieces.emplace_back(c, next);
            c = next;
        }
    return pieces;
}

// The pixels of a filled outline as runs of columns, row by row: the pixels
// cv::fillPoly sets in a mask of the outline's box, in a few bytes a row
// instead of a byte a pixel (a floor's box spans the scan's width).
struct OutlineRuns
{
    // Runs [first, second) of row r are runs[rowStart[r]] up to
    // runs[rowStart[r + 1]], in column order.
    std::vector<size_t> rowStart;
    std::vector<std::pair<int, int>> runs;
};

OutlineRuns fillRuns(const std::vector<cv::Point> &corners, int rows, int cols)
{
    // One mask at a time: the drafts of the largest planes begin together,
    // and each mask is as large as its box.
    static std::mutex masking;
    std::lock_guard<std::mutex> lock(masking);
    // Mapped on its own and given back as it goes: from the heap a floor's
    // mask (28 MiB at 64 M points) stayed resident as freed memory through
    // the count of its points that follows.
    const size_t bytes = size_t(rows) * size_t(cols);
    const std::unique_ptr<void, std::function<void(void *)>> memory(
        ktdefs::allocateLarge(bytes), [bytes](void *p) { ktdefs::freeLarge(p, bytes); });
    if (!memory)
        throw std::bad_alloc();
    cv::Mat mask(rows, cols, CV_8UC1, memory.get());
    mask.setTo(0);
    const cv::Point *pts = corners.data();
    const int npts = int(corners.size());
    cv::fillPoly(mask, &pts, &npts, 1, cv::Scalar(255), cv::LINE_8);
    OutlineRuns filled;
    filled.rowStart.reserve(size_t(rows) + 1);
    for (int r = 0; r < rows; ++r) {
        filled.rowStart.push_back(filled.runs.size());
        const uchar *m = mask.ptr<uchar>(r);
        for (int c = 0; c < cols;) {
            while (c < cols && m[c] == 0)
                ++c;
            const int first = c;
            while (c < cols && m[c] != 0)
                ++c;
            if (c > first)
                filled.runs.emplace_back(first, c);
        }
    }
    filled.rowStart.push_back(filled.runs.size());
    return filled;
}

// Which of total points in row order an outline of bounds b keeps when it
// holds more than maxPoints: a draw of maxPoints distinct positions, sorted,
// seeded by the outline alone so that every run keeps the same; none where
// all are kept.
std::vector<qint64> thinnedPositions(qint64 total, int maxPoints, const QRect &b)
{
    std::vector<qint64> chosen;
    if (total <= maxPoints)
        return chosen;
    quint64 seed = quint64(total) * 0x9e3779b97f4a7c15ull;
    seed ^= quint64(quint32(b.x())) << 32 ^ quint64(quint32(b.y())) ^ quint64(b.width()) << 16;
    std::mt19937_64 generator(seed);
    // Floyd's draw of maxPoints distinct positions out of total.
    std::unordered_set<qint64> taken;
    taken.reserve(size_t(maxPoints) * 2);
    for (qint64 j = total - maxPoints; j < total; ++j) {
        const qint64 t = std::uniform_int_distribution<qint64>(0, j)(generator);
        taken.insert(taken.count(t) ? j : t);
    }
    chosen.assign(taken.begin(), taken.end());
    std::sort(chosen.begin(), chosen.end());
    return chosen;
}

// The tile of pixel coordinate v in tiles of the given size, below zero too.
int floorDiv(int v, int size)
{
    return v >= 0 ? v / size : -((-v - 1) / size) - 1;
}

// The order in which an outline's pieces (band k, piece p) are read: a
// column of tiles at a time, down the column, where the pieces are views on
// resident tiles that the workers share (where the outline's tiles are more
// than the budget holds, a tile is read in once for its bands, not again
// for every band). Copied pieces come from the files of swapped-out tiles,
// and the cache lends such a tile to one reader at a time: the workers down
// one column took turns, 2-3 of six busy on a floor's count. With spread
// the order goes round the tiles instead, a piece of each in turn, each
// tile's pieces in the column order.
std::vector<std::pair<int, int>>
pieceOrder(int bands, int pieces, const std::function<QPoint(int, int)> &tileOf, bool spread)
{
    std::vector<std::pair<int, int>> order;
    order.reserve(size_t(bands) * size_t(pieces));
    for (int p = 0; p < pieces; ++p)
        for (int k = 0; k < bands; ++k)
            order.emplace_back(k, p);
    if (!spread)
        return order;
    std::vector<std::vector<std::pair<int, int>>> byTile;
    std::unordered_map<qint64, size_t> slot;
    for (const auto &item : order) {
        const QPoint t = tileOf(item.first, item.second);
        const auto found = slot.emplace(CImgCache::tileKey(t.x(), t.y()), byTile.size());
        if (found.second)
            byTile.emplace_back();
        byTile[found.first->second].push_back(item);
    }
    order.clear();
    for (size_t turn = 0; order.size() < size_t(bands) * size_t(pieces); ++turn)
        for (const auto &items : byTile)
            if (turn < items.size())
                order.push_back(items[turn]);
    return order;
}

// The points (4 x n) of the point layer inside an outline, as the cache's
// polygon read and the removal of (0, 0, 0) give them, pixel row by pixel
// row; more than maxPoints are thinned to a random subset in the same order.
// A large outline's bands of rows are counted and gathered on up to threads
// workers; where each row's points go follows from the counts before it,
// so the result is the same for any number. With copy every piece is read
// as a copy, which holds no tile once read.
cv::Mat_<double> polygonPoints(CImgCache &cache, const QPolygonF &outline, int maxPoints,
                               int threads, bool copy)
{
    const QRect b = outline.boundingRect().toAlignedRect();
    if (b.width() <= 0 || b.height() <= 0 || b.width() == INT_MAX || b.height() == INT_MAX)
        return cv::Mat_<double>(4, 0);
    std::vector<cv::Point> corners;
    corners.reserve(size_t(outline.size()));
    for (const QPointF &p : outline)
        corners.emplace_back(int(p.x() - b.x()), int(p.y() - b.y()));
    const OutlineRuns inside = fillRuns(corners, b.height() + 1, b.width() + 1);

    const bool yDown = cache.getYDown() != 0;
    const int h = b.height(), w = b.width();
    const int bands = (h + kBandRows - 1) / kBandRows;
    // A band is read one column of tiles at a time: a worker then holds one
    // tile, where the band of a plane across the panorama holds a row of
    // tiles (24 MiB of points each), beyond any tile budget and growing
    // with the scan's width. Copied pieces are cut to a sixteenth of a tile,
    // which the cache takes from a swapped-out tile's file instead of
    // reading the whole tile back: planes drafted side by side then read
    // only their own pixels, not a tile each for one another to swap out.
    const QSize tile = cache.getTileSize(ktdefs::TCL_PANOPOINTS);
    const int copyCols = int(std::max<qint64>(kMinCopyCols, qint64(tile.width()) * tile.height() /
                                                                (16 * qint64(kBandRows))));
    const std::vector<std::pair<int, int>> cuts =
        splitCuts(tileCuts(b.x(), w, tile.width()), copy ? copyCols : INT_MAX);
    const int pieces = int(cuts.size());
    int widest = 0;
    for (const auto &[first, last] : cuts)
        widest = std::max(widest, last - first);
    // Rows r0 ... r0 + rows - 1 of the polygon's block: row 0 is the block's
    // top, its smallest y with yDown and its largest without. Each worker
    // reads its pieces as views on the tiles its reader holds: a copy of
    // every band into fresh memory cost more than the count and the
    // gathering together, and eight workers faulting in pages queued on the
    // kernel. Pieces of a layer of another type are copied and converted.
    struct Piece
    {
        std::vector<CImgCache::AreaReader::Block> blocks;
        cv::Mat copy;
        // The worker's pieces of points are copied into this one matrix,
        // whose pages are touched once instead of for every piece.
        cv::Mat buffer;
    };
    std::vector<std::unique_ptr<CImgCache::AreaReader>> readers(static_cast<size_t>(threads));
    // Under a tile budget a small piece is copied instead: a view holds
    // its tile, read back whole from its file, where the copy takes a
    // small part of a swapped-out tile from the file (the outlines of small
    // planes each read back the tiles they lay in).
    const auto copySmall = [&](int rows, int cols) {
        return copy || (cache.getTileBudget() > 0 &&
                        qint64(rows) * cols * 16 <= qint64(tile.width()) * tile.height());
    };
    auto piece = [&](int k, int p, int worker, Piece &out) {
        const int r0 = k * kBandRows, rows = std::min(kBandRows, h - r0);
        const double y = yDown ? b.y() + r0 : b.y() + h - r0 - rows;
        const int c0 = cuts[size_t(p)].first, cols = cuts[size_t(p)].second - c0;
        const QRectF rect(b.x() + c0, y, cols, rows);
        auto &reader = readers[size_t(worker)];
        if (!reader)
            reader = std::make_unique<CImgCache::AreaReader>(cache, ktdefs::TCL_PANOPOINTS);
        out.copy.release();
        out.blocks.clear();
        if (reader->type() == CV_64FC3 && !copySmall(rows, cols)) {
            if (!reader->viewRect(rect, out.blocks))
                out.blocks.clear();
            return;
        }
        if (reader->type() == CV_64FC3) {
            if (out.buffer.empty())
                out.buffer.create(kBandRows, widest, CV_64FC3);
            cv::Mat P = out.buffer(cv::Rect(0, 0, cols, rows));
            if (cache.getRect(ktdefs::TCL_PANOPOINTS, rect, false, cv::Scalar::all(0), P) &&
                P.rows == rows && P.cols == cols && P.type() == CV_64FC3)
                out.copy = P;
            return;
        }
        cv::Mat P = cache.getRect(ktdefs::TCL_PANOPOINTS, rect, false, cv::Scalar::all(0));
        if (!P.empty() && P.type() != CV_64FC3)
            P.convertTo(P, CV_64FC3);
        if (P.rows == rows && P.cols == cols)
            out.copy = P;
    };
    // Calls point(p) for every point of row r of a piece of band k inside
    // the outline, in column order, while point returns true.
    auto forInside = [&](const Piece &in, int k, int p, int r, auto &&point) {
        const int c0 = cuts[size_t(p)].first, cols = cuts[size_t(p)].second - c0;
        auto visit = [&](int col, int n, const cv::Vec3d *values) {
            const size_t row = size_t(k * kBandRows + r);
            const int lo = c0 + col, hi = lo + n;
            for (size_t i = inside.rowStart[row]; i < inside.rowStart[row + 1]; ++i) {
                const int end = std::min(hi, inside.runs[i].second);
                for (int c = std::max(lo, inside.runs[i].first); c < end; ++c) {
                    const cv::Vec3d &v = values[c - lo];
                    if (!(v[0] == 0 && v[1] == 0 && v[2] == 0) && !point(v))
                        return false;
                }
            }
            return true;
        };
        if (!in.copy.empty()) {
            visit(0, cols, in.copy.ptr<cv::Vec3d>(r));
            return;
        }
        for (const auto &block : in.blocks)
            if (r >= block.row && r < block.row + block.rows && !block.data.empty() &&
                block.data.type() == CV_64FC3 &&
                !visit(block.col, block.cols, block.data.ptr<cv::Vec3d>(r - block.row)))
                return;
    };
    // Small outlines stay on the caller's thread: a worker costs more than
    // a band or two.
    const int workers = qint64(h) * w >= kParallelPixels ? std::min(threads, bands * pieces) : 1;
    // The tile of a piece's first pixel.
    const auto tileOf = [&](int k, int p) {
        const int r0 = k * kBandRows, rows = std::min(kBandRows, h - r0);
        const int y = yDown ? b.y() + r0 : b.y() + h - r0 - rows;
        return QPoint(floorDiv(b.x() + cuts[size_t(p)].first, tile.width()),
                      floorDiv(y, tile.height()));
    };
    const std::vector<std::pair<int, int>> order = pieceOrder(bands, pieces, tileOf, copy);

    // Points of each row of each piece, the workers taking the pieces in
    // that order, and the gathering going back the way the count came: the
    // tiles last counted are the first gathered. The counts and the places
    // they give are by row and piece, whatever the order they are read in.
    const size_t segments = size_t(h) * size_t(pieces);
    std::vector<qint64> counts(segments, 0);
    std::atomic<size_t> nextPiece{0};
    runWorkers(workers, [&](int worker, int) {
        Piece in;
        for (size_t i = nextPiece++; i < order.size(); i = nextPiece++) {
            const int k = order[i].first, p = order[i].second;
            piece(k, p, worker, in);
            for (int r = 0; r < std::min(kBandRows, h - k * kBandRows); ++r) {
                qint64 count = 0;
                forInside(in, k, p, r, [&](const cv::Vec3d &) {
                    ++count;
                    return true;
                });
                counts[size_t(k * kBandRows + r) * size_t(pieces) + size_t(p)] = count;
            }
        }
    });
    // The position of each segment's first point in row order.
    std::vector<qint64> first(segments + 1, 0);
    for (size_t i = 0; i < segments; ++i)
        first[i + 1] = first[i] + counts[i];
    const qint64 total = first[segments];
    // Which of the points to take, by their position in row order.
    const std::vector<qint64> chosen = thinnedPositions(total, maxPoints, b);
    // The column of the result of the first point at or after position.
    auto column = [&](qint64 position) {
        return chosen.empty() ? position
                              : qint64(std::lower_bound(chosen.begin(), chosen.end(), position) -
                                       chosen.begin());
    };
    const int n = int(total > maxPoints ? maxPoints : total);
    cv::Mat_<double> result(4, n);
    // How many points each segment gave: a piece read again may come out
    // different only if the layer changed meanwhile, and then gives fewer.
    std::vector<int> given(segments, 0);
    std::atomic<qint64> piecesLeft{qint64(order.size())};
    runWorkers(workers, [&](int worker, int) {
        Piece in;
        for (qint64 i = --piecesLeft; i >= 0; i = --piecesLeft) {
            const int k = order[size_t(i)].first, p = order[size_t(i)].second;
            piece(k, p, worker, in);
            for (int r = 0; r < std::min(kBandRows, h - k * kBandRows); ++r) {
                const size_t segment = size_t(k * kBandRows + r) * size_t(pieces) + size_t(p);
                qint64 position = first[segment];
                const qint64 end = first[segment + 1];
                size_t next = size_t(column(position));
                int j = int(next);
                const int j0 = j;
                forInside(in, k, p, r, [&](const cv::Vec3d &v) {
                    if (position >= end || j >= n)
                        return false;
                    const bool take =
                        chosen.empty() || (next < chosen.size() && chosen[next] == position);
                    ++position;
                    if (!take)
                        return true;
                    if (!chosen.empty())
                        ++next;
                    result(0, j) = v[0];
                    result(1, j) = v[1];
                    result(2, j) = v[2];
                    result(3, j) = 1.0;
                    ++j;
                    return true;
                });
                given[segment] = j - j0;
            }
        }
    });
    // Columns are only complete up to the first segment that gave fewer
    // than it counted.
    qint64 complete = 0;
    for (size_t i = 0; i < segments; ++i) {
        const qint64 want = column(first[i + 1]) - column(first[i]);
        if (given[i] != want) {
            complete += given[i];
            break;
        }
        complete += want;
    }
    return result.colRange(0, int(std::min<qint64>(complete, n))).clone();
}

// For each outline vertex the valid point nearest to it in spiral order
// within 3s x 3s pixels; vertices without one are left out.
QList<cv::Mat> outlinePoints3d(CImgCache &cache, const QPolygonF &outline, int s)
{
    const int w = 3 * s;
    const cv::Mat order = cv::spiralOrder(w, w);
    QList<cv::Mat> outline3d;
    for (const QPointF &v : outline) {
        const QRectF square(v.x() - 1.5 * s, v.y() - 1.5 * s, w, w);
        cv::Mat P = cache.getRect(ktdefs::TCL_PANOPOINTS, square, false, cv::Scalar::all(0));
        cv::Mat V = cache.getRect(ktdefs::TCL_PANOVALID, square, false, cv::Scalar::all(0));
        bool found = false;
        if (P.rows == w && P.cols == w && V.rows == w && V.cols == w) {
            if (P.type() != CV_64FC3)
                P.convertTo(P, CV_64FC3);
            if (V.type() != CV_8U)
                V.convertTo(V, CV_8U);
            for (int k = 0; k < int(order.total()) && !found; ++k) {
                const int index = order.at<int>(k);
                if (!V.at<uchar>(index / w, index % w))
                    continue;
                const cv::Vec3d p = P.at<cv::Vec3d>(index / w, index % w);
                outline3d << (cv::Mat_<double>(4, 1) << p[0], p[1], p[2], 1.0);
                found = true;
            }
        }
        if (!found) {
            // The vertex is left out rather than placed at the origin.
            qDebug() << "CFilterExtractPlanes::createPlane"
                     << " Empty 3D Point";
            qDebug() << square << cache.isValidRect(ktdefs::TCL_PANOPOINTS, square)
                     << cache.isValidRect(ktdefs::TCL_PANOVALID, square);
        }
    }
    return outline3d;
}

// The outline of one patchlet and the points of the cache inside it, read
// as copies with copy; no points where the outline encloses less than a
// square pixel (the draft is not made).
PlaneDraft outlineDraft(CImgCache &cache, const Patchlet &patchlet, int Gr, int Gc, int s,
                        int threads, bool copy, cv::Mat_<double> &points)
{
    points.release();
    PlaneDraft d;
    d.outline = cellOutline(patchlet, Gr, Gc, s);
    if (d.outline.isEmpty())
        return d;
    d.outline << d.outline.first();
    if (cv::polygonArea(d.outline) < 1.0)
        return d;
    d.made = true;
    points = polygonPoints(cache, d.outline, kMaxPlanePoints, threads, copy);
    d.noPoints = points.cols == 0;
    return d;
}

// The fit of a made draft to the points inside its outline and, fitted, its
// 3D outline.
void fitDraft(CImgCache &cache, PlaneDraft &d, const cv::Mat_<double> &points, int s)
{
    if (!d.made || d.noPoints)
        return;
    d.fitted = FeatureFindTask::fitPlanePoints(points, 0.001, 5.0, d.plane, d.covariance);
    if (d.fitted)
        d.outline3d = outlinePoints3d(cache, d.outline, s);
}

// Outline, points, fit and 3D outline of one patchlet; reads the cache only,
// its points as copies with copy.
PlaneDraft draftPlane(CImgCache &cache, const Patchlet &patchlet, int Gr, int Gc, int s,
                      int threads, bool copy = false)
{
    TicTocHelper timer(QStringLiteral("Extract Plane Node %1 with %2")
                           .arg(patchlet.label)
                           .arg(patchlet.cells.size()));
    cv::Mat_<double> points;
    PlaneDraft d = outlineDraft(cache, patchlet, Gr, Gc, s, threads, copy, points);
    fitDraft(cache, d, points, s);
    return d;
}

// Whether the points of a patchlet's outline are read on several workers:
// the box of its cells widened by the cell the outline adds on each side,
// against the pixels polygonPoints shares out.
bool readOnWorkers(const Patchlet &patchlet, int Gc, int s)
{
    if (Gc <= 0)
        return false;
    int r0 = INT_MAX, r1 = -1, c0 = INT_MAX, c1 = -1;
    for (int cell : patchlet.cells)
        if (cell >= 0) {
            r0 = std::min(r0, cell / Gc);
            r1 = std::max(r1, cell / Gc);
            c0 = std::min(c0, cell % Gc);
            c1 = std::max(c1, cell % Gc);
        }
    if (r1 < 0)
        return false;
    return qint64(r1 - r0 + 2) * s * qint64(c1 - c0 + 2) * s >= kParallelPixels;
}

} // namespace

std::shared_ptr<ElementPlaneFeature>
CFilterExtractPlanes::createPlane(std::shared_ptr<Patchlet> patchlet, cv::Mat_<int> labels)
{
    auto scan = std::dynamic_pointer_cast<ElementScan>(getElement());
    if (!patchlet || !scan || !cache || labels.empty())
        return nullptr;
    qDebug() << "RectScan: " << scan->getRowCount() << "x" << scan->getColCount();
    const PlaneDraft d = draftPlane(*cache, *patchlet, labels.rows, labels.cols,
                                    std::max(1, superPixelSize), std::max(1, getThreads()));
    return makePlane(d);
}

std::shared_ptr<ElementPlaneFeature> CFilterExtractPlanes::makePlane(const PlaneDraft &d)
{
    auto scan = std::dynamic_pointer_cast<ElementScan>(getElement());
    if (!d.made || !scan)
        return nullptr;
    auto feature = std::dynamic_pointer_cast<ElementPlaneFeature>(
        ElementFactory::getInstance()->createElement(ElementType::PlaneFeature));
    if (!feature)
        return nullptr;
    feature->setProjectionMatrix(cv::Mat::eye(4, 4, CV_64F));
    feature->setPolygon(d.outline);
    scan->addChild(feature);
    bool fitted = d.fitted;
    QList<cv::Mat> outline3d = d.outline3d;
    if (d.noPoints) {
        fitted = FeatureFindTask::fitPlane(feature, cv::Mat_<double>(), 0.001, 5.0);
        if (fitted)
            outline3d = outlinePoints3d(*cache, d.outline, std::max(1, superPixelSize));
    } else if (fitted) {
        feature->setPosition(d.plane);
        feature->setCovariance(d.covariance);
    }
    if (!fitted) {
        qDebug() << "Plane Fit ... Failed";
        // An unfitted plane is no feature of the scan.
        feature->removeParent(scan);
        return nullptr;
    }
    qDebug() << "Plane Fit ... Successful";
    feature->setOutline(outline3d);
    feature->projectOutlineOntoPlane();
    return feature;
}

bool CFilterExtractPlanes::compute(std::shared_ptr<CCommand> command)
{
    TicTocHelper timer(QStringLiteral("Merge Normals SuperPixelSize: %1").arg(superPixelSize));
    if (!prepare(command))
        return false;
    attachPlanes();
    return true;
}

bool CFilterExtractPlanes::prepare(std::shared_ptr<CCommand> command)
{
    if (!prepareCells(command))
        return false;
    prepareGraph();
    return true;
}

bool CFilterExtractPlanes::prepareCells(std::shared_ptr<CCommand> command)
{
    if (!startCells(command))
        return false;
    if (!cache->hasLayer(ktdefs::TCL_PANONORMALS) || !cache->hasLayer(ktdefs::TCL_PANODEPTH)) {
        qDebug() << "CFilterExtractPlanes::compute"
                 << "Points/Normals/Depth Layer is not available";
        return false;
    }
    return makeCells(layerSource());
}

bool CFilterExtractPlanes::prepareCells(std::shared_ptr<CCommand> command, const CellSource &source)
{
    if (!startCells(command))
        return false;
    if (!source.reader) {
        qDebug() << Q_FUNC_INFO << "no source of the normals";
        return false;
    }
    return makeCells(source);
}

bool CFilterExtractPlanes::startCells(std::shared_ptr<CCommand> command)
{
    drafts.clear();
    cellLabels.release();
    cellPoints.release();
    cellNormals.release();
    cellAreas.release();
    if (!CFilter::compute(command))
        return false;
    if (!cache->hasLayer(ktdefs::TCL_PANOPOINTS)) {
        qDebug() << "CFilterExtractPlanes::compute"
                 << "Points/Normals/Depth Layer is not available";
        return false;
    }
    return true;
}

bool CFilterExtractPlanes::makeCells(const CellSource &source)
{
    planes.clear();
    QMutexLocker lock(&mutex);
    // Without the graph kept the merged patchlets need of their cells'
    // points and normals only the area they make: 8 bytes a cell where the
    // point and the normal take 48, for every cell of the scan.
    if (mergeEnabled && !keepGraph)
        createCellAreas(cellLabels, cellAreas, source);
    else
        createSuperPixel(cellLabels, cellPoints, cellNormals, source);
    return true;
}

void CFilterExtractPlanes::prepareGraph()
{
    choosePlanes();
    draftPlanes();
}

void CFilterExtractPlanes::choosePlanes()
{
    QMutexLocker lock(&mutex);
    chosen.clear();
    // Taken over, so the filter holds no copy of the cells after this.
    cv::Mat_<int> labels = cellLabels;
    cv::Mat_<cv::Vec3d> meanPoints = cellPoints, meanNormals = cellNormals;
    cv::Mat_<double> areas = cellAreas;
    cellLabels.release();
    cellPoints.release();
    cellNormals.release();
    cellAreas.release();
    if (!cache)
        return;
    releaseGraph(patchlets);
    if (mergeEnabled) {
        // The same graph as buildInitGraph and mergeGraph make, without a
        // patchlet object for every cell that is merged away.
        TicTocHelper graphTimer(QStringLiteral("Init and Merge Graph"));
        PatchletGraph graph(labels, getThreads());
        graph.merge(faceNeighbours);
        patchlets = graph.toPatchlets(meanPoints, meanNormals);
        graphTimer.setText(QStringLiteral("Init and Merge Graph: %1 of %2 cells")
                               .arg(patchlets.size())
                               .arg(labels.rows * labels.cols));
    } else {
        patchlets = buildInitGraph(labels, meanPoints, meanNormals);
    }
    if (!areas.empty())
        computeAreas(patchlets, areas);
    else
        computeAreas(patchlets);
    // The patchlets hold what the plane drafts need of the cells: the cells
    // themselves (52 bytes each, 68 MiB at 64 M points) go before the drafts
    // add their own memory.
    const int Gr = labels.rows, Gc = labels.cols;
    labels.release();
    meanPoints.release();
    meanNormals.release();
    if (destinationLayer == ktdefs::TCL_PANOSUPERPIX)
        writeSuperPixelLayer(createLabelImage(patchlets, Gr, Gc, -1));
    if (maxPlanes == 0) {
        qDebug() << "CFilterExtractPlanes::compute"
                 << "Skip extract plane representation";
        return;
    }
    // Equal areas by their first cell: the order of the planes must not
    // depend on the order the graph happened to list them in.
    std::sort(patchlets.begin(), patchlets.end(),
              [](const std::shared_ptr<Patchlet> &a, const std::shared_ptr<Patchlet> &b) {
                  if (a->area != b->area)
                      return a->area > b->area;
                  const int ca = a->cells.isEmpty() ? -1 : a->cells.first();
                  const int cb = b->cells.isEmpty() ? -1 : b->cells.first();
                  return ca < cb;
              });
    qDebug() << "Extract Planes " << maxPlanes << " of " << patchlets.size();
    auto scan = std::dynamic_pointer_cast<ElementScan>(getElement());
    if (!scan)
        return;
    qDebug() << "RectScan: " << scan->getRowCount() << "x" << scan->getColCount();
    const quint32 n = std::min(quint32(patchlets.size()), maxPlanes);
    for (quint32 i = 0; i < n; ++i)
        if (patchlets[int(i)]->cells.size() >= 3)
            chosen.push_back(patchlets[int(i)]);
    if (!keepGraph) {
        // The drafts read only the cells of the chosen patchlets.
        releaseGraph(patchlets);
        patchlets.clear();
        for (const std::shared_ptr<Patchlet> &p : chosen) {
            p->points = QVector<cv::Vec3d>();
            p->normals = QVector<cv::Vec3d>();
        }
    }
    chosenRows = Gr;
    chosenCols = Gc;
}

void CFilterExtractPlanes::draftPlanes()
{
    QMutexLocker lock(&mutex);
    // Outlines, points and fits of all planes at once, the largest first;
    // the features are made afterwards, one after the other in the order of
    // the patchlets, so the scan gets the same children on every run.
    drafts.clear();
    drafts.resize(chosen.size());
    if (!cache) {
        chosen.clear();
        return;
    }
    const int T = std::max(1, getThreads());
    const int s = std::max(1, superPixelSize);
    const int Gr = chosenRows, Gc = chosenCols;
    // Under a tile budget every plane's points are copied, in pieces that a
    // swapped-out tile gives from its file, holding no tile once read: a
    // view holds its tile (24 MiB of points in tiles of 1024), so that
    // planes drafted side by side held a tile each beyond the budget, and
    // the workers of a wide plane waited for the one reading its tile back.
    // The planes whose points are read on several workers go one after the
    // other, then the small ones side by side, one worker each: one after
    // the other they left all workers but one idle.
    const bool budget = cache->getTileBudget() > 0;
    std::vector<size_t> wide, small;
    for (size_t k = 0; k < chosen.size(); ++k)
        (budget && readOnWorkers(*chosen[k], Gc, s) ? wide : small).push_back(k);
    std::vector<cv::Mat_<double>> widePoints(wide.size());
    for (size_t i = 0; i < wide.size(); ++i)
        drafts[wide[i]] =
            outlineDraft(*cache, *chosen[wide[i]], Gr, Gc, s, T, budget, widePoints[i]);
    // The wide planes' fits and 3D outlines, each on one worker, go first
    // among the small planes' drafts: after each wide plane's points they
    // left all workers but one idle.
    const size_t jobs = wide.size() + small.size();
    std::atomic<size_t> next{0};
    runWorkers(T, [&](int, int) {
        for (size_t i = next.fetch_add(1); i < jobs; i = next.fetch_add(1)) {
            if (i < wide.size()) {
                fitDraft(*cache, drafts[wide[i]], widePoints[i], s);
                widePoints[i].release();
                continue;
            }
            const size_t k = small[i - wide.size()];
            drafts[k] = draftPlane(*cache, *chosen[k], Gr, Gc, s, budget ? 1 : T, budget);
        }
    });
    chosen.clear();
}

void CFilterExtractPlanes::attachPlanes()
{
    QMutexLocker lock(&mutex);
    for (const PlaneDraft &d : drafts) {
        std::shared_ptr<ElementPlaneFeature> plane = makePlane(d);
        if (!plane)
            continue;
        double perimeter = 0, area = 0;
        plane->getPerimeterAndArea(perimeter, area);
        if (minPlaneArea > area) {
            qDebug() << "Plane is too small: " << area << "<" << minPlaneArea;
            plane->removeParent(plane->getParent());
            continue;
        }
        planes << plane;
    }
    drafts.clear();
}
