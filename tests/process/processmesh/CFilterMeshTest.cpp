/*
 * Builds small artificial height layers in a tile cache and checks what is computed from them: a
 * triangle mesh, a layer of triangle indices drawn from that mesh, and volumes between the heights
 * and a floor. A filter takes its settings and input meshes first, then compute() runs on a
 * command built on the cache, and results are read from the filter or back from the cache. The
 * shapes are chosen so that areas and volumes are known in advance. Mesh corners are matrices that
 * can share one buffer, so several tests compare data addresses as well as coordinates.
 */
#include <gtest/gtest.h>

#include "CCommand.h"
#include "CFilterMesh.h"
#include "CFilterTriangleRenderer.h"
#include "CImgCache.h"
#include "CImgCacheFactory.h"
#include "MatTile.h"
#include "MeshFixture.h"
#include "MeshTask.h"
#include "elements/ElementMesh.h"
#include "foundation/ktdefsHelper.h"
#include "geometry/Mesh.h"
#include "geometry/Triangle.h"

#include <QFile>
#include <QHash>
#include <QPair>
#include <QSet>

#include <cmath>
#include <functional>
#include <limits>
#include <string>
#include <vector>

namespace {

constexpr quint64 kHeights = ktdefs::TCL_ELEVATION;
constexpr quint64 kIndex = ktdefs::TCL_ELEVATIONMAXINTEGER;
// With 0.1 m per pixel and 16 pixels per tile, a tile is 1.6 m wide; the polygons below are in
// metres and rely on this to cross seams or miss tiles.
constexpr double kRes = 0.1;
constexpr int kTile = 16;
const double kNoData = CImgCache::getDefaultIgnorer(kHeights);

using meshfixture::planArea;

// A layout-like cache (rows count up from each tile's bottom) holding
// height(x, y) at layer pixel (x, y), or no data where it returns NaN.
std::shared_ptr<CImgCache> heightCache(int cols, int rows,
                                       const std::function<double(int, int)> &height)
{
    auto cache = CImgCacheFactory::getInstance()->createCache();
    cache->setMinFreeProcessingMem(qint64(1) << 62);
    cache->setTileSize(kHeights, QSize(kTile, kTile));
    cache->setIgnorer(kHeights, cv::Scalar::all(kNoData));
    cache->requestTile(0, 0, kHeights, CV_64F);
    cache->freeTile(0, 0, kHeights);
    cv::Mat_<double> m(rows, cols);
    for (int r = 0; r < rows; ++r) {
        for (int c = 0; c < cols; ++c) {
            // Matrix rows run from the top while layer y runs from the bottom, so the row is
            // mirrored: with 48 rows, row 0 holds y = 47 and row 47 holds y = 0.
            const double h = height(c, rows - 1 - r);
            m(r, c) = std::isnan(h) ? kNoData : h;
        }
    }
    cv::Mat values = m;
    QRectF rect(0, 0, cols, rows);
    EXPECT_TRUE(cache->setRect(kHeights, values, rect, false));
    return cache;
}

// Swaps tile (x, y) of layer out and removes its swap file behind the
// cache's back: its data is lost.
void loseTile(CImgCache &cache, quint64 layer, int x, int y)
{
    // With this limit the freed tile has to go to disk. The removal below asserts that, because it
    // fails when no swap file was written.
    cache.setMemLimit(-1);
    ASSERT_TRUE(cache.requestTile(x, y, layer, cache.determineLayerType(layer)));
    ASSERT_TRUE(cache.freeTile(x, y, layer));
    ASSERT_TRUE(QFile::remove(cache.getTempPath() +
                              QStringLiteral("/%1_%2_%3.tmp").arg(layer).arg(x).arg(y)));
}

double bowl(int x, int y)
{
    // The lowest point is at pixel (20, 27), inside the middle tile of a 3 x 3 layer. Pixel (0, 0)
    // gets 0.002 * (400 + 729) = 2.258, so the surface curves in every tile and can't be met by
    // two flat triangles.
    return 0.002 * ((x - 20.0) * (x - 20.0) + (y - 27.0) * (y - 27.0));
}

std::shared_ptr<CFilterMeshDelauney> meshLayer(const std::shared_ptr<CImgCache> &cache,
                                               double maxDist = 0.02)
{
    auto filter = std::make_shared<CFilterMeshDelauney>(QStringLiteral("MeshDelauney"));
    filter->resolution = kRes;
    filter->maxDist = maxDist;
    filter->ignorer = kNoData;
    filter->newBack = -1000;
    filter->setSourceLayer(kHeights);
    filter->setThreads(3);
    // The result of compute() is not checked here, so that a caller can also examine a filter that
    // failed. Callers that need a mesh assert it themselves.
    filter->compute(std::make_shared<CCommand>(cache, CommandType::Plain));
    return filter;
}

using Edge = QPair<const uchar *, const uchar *>;

Edge edgeKey(const cv::Mat &a, const cv::Mat &b)
{
    // Neighbouring triangles may run along an edge in opposite directions; ordering the two
    // addresses gives both the same key. Corners with equal coordinates but separate buffers still
    // make different edges.
    return a.data < b.data ? Edge(a.data, b.data) : Edge(b.data, a.data);
}

// ---------------------------------------------------------------- tiles

// The renderer of the index layer over the heights' mesh.
std::shared_ptr<CFilterTriangleRenderer> indexRenderer(const std::shared_ptr<Mesh> &mesh)
{
    auto renderer = std::make_shared<CFilterTriangleRenderer>(QStringLiteral("TriangleRenderer"));
    renderer->setSourceLayer(kHeights);
    renderer->setDestinationLayer(kIndex);
    // The renderer works on the mesh object of the filter, so the indices it draws refer to the
    // triangle lists the tests look up.
    renderer->tileMesh = mesh;
    renderer->pixelSize = kRes;
    return renderer;
}

class ThreeByThreeTiles : public ::testing::Test
{
protected:
    void SetUp() override
    {
        cache = heightCache(3 * kTile, 3 * kTile, bowl);
        filter = meshLayer(cache);
        ASSERT_TRUE(filter->mesh);
    }

    std::shared_ptr<CImgCache> cache;
    std::shared_ptr<CFilterMeshDelauney> filter;
};

TEST_F(ThreeByThreeTiles, AreasSumToTheLayer)
{
    const Mesh &mesh = *filter->mesh;
    // One part for each tile, even where a seam runs through the surface.
    ASSERT_EQ(mesh.triangles.size(), 9);
    double area = 0;
    for (const auto &part : mesh.triangles)
        area += planArea(part);
    // Vertices stand on pixels, so 48 pixels span 47 steps: the side is 4.7 m and the area 22.09
    // square metres. Overlaps would raise the sum and gaps would lower it.
    const double side = (3 * kTile - 1) * kRes;
    EXPECT_NEAR(area, side * side, 1e-9);
}

TEST_F(ThreeByThreeTiles, SeamVerticesAreSharedWithoutCracks)
{
    const Mesh &mesh = *filter->mesh;
    // The coordinates are compared exactly. Two seam vertices that differ by rounding become two
    // keys here, and are then found by the edge count, since their edges are each used once.
    QHash<QPair<double, double>, QSet<const uchar *>> buffers;
    QHash<Edge, int> edgeUse;
    for (const auto &part : mesh.triangles) {
        for (const auto &t : part) {
            for (const cv::Mat_<double> *c : {&t->vertexA, &t->vertexB, &t->vertexC})
                buffers[qMakePair((*c)(0), (*c)(1))].insert(c->data);
            ++edgeUse[edgeKey(t->vertexA, t->vertexB)];
            ++edgeUse[edgeKey(t->vertexB, t->vertexC)];
            ++edgeUse[edgeKey(t->vertexC, t->vertexA)];
        }
    }
    for (auto it = buffers.constBegin(); it != buffers.constEnd(); ++it)
        EXPECT_EQ(it.value().size(), 1) << "vertex at " << it.key().first << " " << it.key().second;
    const double side = (3 * kTile - 1) * kRes;
    // Both ends must lie on the same border line. An edge that cuts a corner, from the left side
    // to the bottom, has both ends on the border but is still an inner edge.
    auto onOneBorder = [&](const uchar *p, const uchar *q) {
        // The keys are the matrices' own data, x first and y second. The mesh keeps those buffers
        // alive while the pointers are read.
        const double *a = reinterpret_cast<const double *>(p);
        const double *b = reinterpret_cast<const double *>(q);
        for (int axis = 0; axis < 2; ++axis)
            for (double line : {0.0, side})
                if (std::abs(a[axis] - line) < 1e-9 && std::abs(b[axis] - line) < 1e-9)
                    return true;
        return false;
    };
    for (auto it = edgeUse.constBegin(); it != edgeUse.constEnd(); ++it) {
        const bool border = onOneBorder(it.key().first, it.key().second);
        // A count above two fails as well: it would mean triangles lying over each other.
        EXPECT_EQ(it.value(), border ? 1 : 2) << "an inner edge used once is a crack";
    }
}

TEST_F(ThreeByThreeTiles, EveryPixelWithinTolerance)
{
    QList<std::shared_ptr<Triangle>> all;
    for (const auto &part : filter->mesh->triangles)
        all += part;
    double worst = 0;
    for (int y = 0; y < 3 * kTile; ++y) {
        for (int x = 0; x < 3 * kTile; ++x) {
            double z = 0;
            // The search runs over the triangles of all parts, so a pixel on a seam may be
            // answered by either neighbour. A pixel that no triangle covers ends the test.
            ASSERT_TRUE(meshfixture::meshHeight(all, x * kRes, y * kRes, z)) << x << " " << y;
            worst = std::max(worst, std::abs(z - bowl(x, y)));
        }
    }
    // The bound is the filter's own setting, 0.02 m, and holds for the worst of the 2304 pixels,
    // not for their mean.
    EXPECT_LE(worst, filter->maxDist);
}

TEST_F(ThreeByThreeTiles, IndexLayerLinesUpWithTheHeights)
{
    auto renderer = indexRenderer(filter->mesh);
    ASSERT_TRUE(renderer->compute(std::make_shared<CCommand>(cache, CommandType::Plain)));
    int covered = 0, total = 0;
    for (int ty = 0; ty < 3; ++ty) {
        for (int tx = 0; tx < 3; ++tx) {
            // Part numbers need not follow the tile order, so the part is looked up by tile
            // position. The indices in a tile count within its own part.
            const int part = filter->mesh->findTile(tx, ty);
            ASSERT_GE(part, 0);
            auto tile = cache->requestTile(tx, ty, kIndex, CV_32S);
            ASSERT_TRUE(tile);
            const cv::Mat_<int> index = static_cast<MatTile *>(tile.get())->getData();
            for (int j = 0; j < index.rows; ++j) {
                for (int k = 0; k < index.cols; ++k) {
                    ++total;
                    const int i = index(j, k);
                    // A negative index marks a pixel without a triangle. It is left out of the
                    // position check but stays in the total.
                    if (i < 0)
                        continue;
                    ++covered;
                    qint64 x = 0, y = 0;
                    // The column is passed before the row, the reverse of the matrix access above.
                    cache->toLayerCoordinates(kIndex, tx, ty, k, j, x, y);
                    // Spans end at a rounded column: at most a pixel
                    // sideways, never a row up or down.
                    bool near = false;
                    for (double dx : {0.0, -0.5, 0.5, -1.0, 1.0}) {
                        cv::Mat_<double> p =
                            (cv::Mat_<double>(4, 1) << (x + dx) * kRes, y * kRes, 0, 1);
                        near = near || meshfixture::covers(*filter->mesh->triangles[part][i], p);
                    }
                    EXPECT_TRUE(near) << "pixel " << x << " " << y << " names a triangle elsewhere";
                }
            }
            cache->freeTile(tx, ty, kIndex);
        }
    }
    // Without this the test would pass on a layer with no indices at all. Of 2304 pixels, 2304 * 9
    // / 10 gives 2073 in whole numbers, so at least 2074 must be covered.
    EXPECT_GT(covered, total * 9 / 10);
}

// An index tile rendered again is overwritten, not read: one whose swap
// file is lost costs nothing, and the new one has the tile size.
TEST_F(ThreeByThreeTiles, RenderedIndexTilesAreNotReadBack)
{
    auto renderer = indexRenderer(filter->mesh);
    ASSERT_TRUE(renderer->compute(std::make_shared<CCommand>(cache, CommandType::Plain)));
    loseTile(*cache, kIndex, 1, 1);
    // The count is taken after the tile was lost, so that only faults of the second rendering can
    // change it.
    const quint64 faults = cache->getTileFaults().fetch;
    ASSERT_TRUE(renderer->compute(std::make_shared<CCommand>(cache, CommandType::Plain)));
    EXPECT_EQ(cache->getTileFaults().fetch, faults);
    auto tile = cache->requestTile(1, 1, kIndex, CV_32S);
    ASSERT_TRUE(tile);
    const cv::Mat index = static_cast<MatTile *>(tile.get())->readData();
    EXPECT_EQ(index.size(), cv::Size(kTile, kTile));
    EXPECT_EQ(index.type(), CV_32S);
    cache->freeTile(1, 1, kIndex);
}

// A height tile lost under the mesh fails it instead of leaving a hole.
TEST(TileMesh, LostHeightTileFailsTheMesh)
{
    auto cache = heightCache(2 * kTile, kTile, bowl);
    loseTile(*cache, kHeights, 1, 0);
    auto filter = meshLayer(cache);
    // The failure must be reported as a fetch error, while the mesh object stays present and
    // empty. The left tile is intact, but its triangles are not kept either.
    EXPECT_EQ(filter->getErrorCode(), quint32(ktdefs::STATUSERROR_FETCH));
    ASSERT_TRUE(filter->mesh);
    EXPECT_TRUE(filter->mesh->triangles.isEmpty());
}

// ------------------------------------------------------- worker count

// Everything a caller sees of a mesh, in the mesh's own order: part keys,
// triangle corners by value and by which buffer they share, vertex lists.
std::vector<double> meshRecord(const Mesh &mesh)
{
    std::vector<double> out;
    // Addresses differ from run to run, so each buffer gets a number in the order it is first met:
    // 0, 1, 2 and so on. Two meshes with equal records therefore share corners in the same
    // pattern, not just at the same places.
    QHash<const uchar *, int> buffers;
    for (int p = 0; p < mesh.triangles.size(); ++p) {
        out.insert(out.end(), {double(mesh.tileX.value(p)), double(mesh.tileY.value(p)),
                               double(mesh.triangles[p].size())});
        for (const auto &t : mesh.triangles[p]) {
            for (const cv::Mat_<double> *c : {&t->vertexA, &t->vertexB, &t->vertexC}) {
                auto it = buffers.find(c->data);
                if (it == buffers.end())
                    it = buffers.insert(c->data, int(buffers.size()));
                out.insert(out.end(), {(*c)(0), (*c)(1), (*c)(2), double(it.value())});
            }
        }
        out.push_back(double(mesh.vertices[p].size()));
        for (const cv::Mat &m : mesh.vertices[p]) {
            const cv::Mat_<double> v = m;
            // A listed vertex that no triangle has used up to this part is recorded as -1.
            out.insert(out.end(), {v(0), v(1), v(2), double(buffers.value(m.data, -1))});
        }
    }
    return out;
}

struct WorkerCase
{
    const char *name;
    // A no-data hole over the corner where four tiles meet: its back points
    // take their heights from each other, so the order they are repaired in
    // shows.
    bool hole;
    bool outline;
};

class MeshWorkers : public ::testing::TestWithParam<WorkerCase>
{
};

TEST_P(MeshWorkers, AnyWorkerCountGivesTheOneWorkerMesh)
{
    const WorkerCase &c = GetParam();
    // Tiles of different cost, so that workers finish them out of order.
    auto cache = heightCache(4 * kTile, 3 * kTile, [&](int x, int y) {
        // The hole spans x 10 to 39 and y 9 to 37, so it takes in the tile corners at (16, 16),
        // (32, 16), (16, 32) and (32, 32).
        if (c.hole && x >= 10 && x < 40 && y >= 9 && y < 38)
            return std::nan("");
        // Only the two left tile columns get the bumps; they need more triangles than the smoother
        // right half.
        const double bumps = x < 2 * kTile ? 0.3 * std::sin(x * 1.3) * std::cos(y * 0.9) : 0.0;
        // The last term steps through 0 to 0.04 m, more than the tolerance of 0.02. Pixel (1, 0)
        // gives 7 % 5 = 2 and so 0.02 m.
        return bowl(x, y) + bumps + 0.01 * ((x * 7 + y * 13) % 5);
    });
    auto run = [&](int threads) {
        // Each run gets a new filter, so no mesh or error value is carried over. The cache is
        // shared, and the runs must leave its heights unchanged for the comparison to hold.
        auto filter = std::make_shared<CFilterMeshDelauney>(QStringLiteral("MeshDelauney"));
        filter->resolution = kRes;
        filter->maxDist = 0.02;
        filter->ignorer = kNoData;
        filter->newBack = -1000;
        filter->setSourceLayer(kHeights);
        filter->setThreads(threads);
        // The outline is closed by repeating its first point. It stays within the 6.4 x 4.8 m
        // layer and cuts through tiles at a slant.
        if (c.outline)
            filter->cutPoly << QPointF(0.35, 0.25) << QPointF(5.9, 0.55) << QPointF(4.1, 4.3)
                            << QPointF(0.7, 3.9) << QPointF(0.35, 0.25);
        EXPECT_TRUE(filter->compute(std::make_shared<CCommand>(cache, CommandType::Plain)));
        return filter;
    };
    const auto one = run(1);
    ASSERT_TRUE(one->mesh);
    // Guards against an easy pass: with few parts there would be little for several workers to
    // finish out of order. The full layer has 12 tiles.
    ASSERT_GE(one->mesh->triangles.size(), 6);
    const std::vector<double> expected = meshRecord(*one->mesh);
    // The order in which workers finish depends on timing, so the largest count is repeated to
    // give a rare order more chances to show.
    for (int threads : {2, 3, 8, 8, 8}) {
        const auto many = run(threads);
        ASSERT_TRUE(many->mesh);
        // The records are compared without tolerance, since even the last bit of a height must not
        // depend on the worker count. On a mismatch only the number of workers is printed.
        EXPECT_TRUE(meshRecord(*many->mesh) == expected) << threads << " workers";
        EXPECT_EQ(many->remainingError, one->remainingError);
    }
}

INSTANTIATE_TEST_SUITE_P(Layers, MeshWorkers,
                         ::testing::Values(WorkerCase{"wholeTiles", false, false},
                                           WorkerCase{"noDataAcrossTileCorners", true, false},
                                           WorkerCase{"outlineAcrossTiles", false, true},
                                           WorkerCase{"outlineAndNoData", true, true}),
                         [](const auto &info) { return std::string(info.param.name); });

TEST(TileMesh, StopRequestEmptiesTheMeshAndFails)
{
    auto cache = heightCache(4 * kTile, 3 * kTile, bowl);
    CFilterMeshDelauney filter(QStringLiteral("MeshDelauney"));
    filter.resolution = kRes;
    filter.maxDist = 0.02;
    filter.ignorer = kNoData;
    filter.newBack = -1000;
    filter.setSourceLayer(kHeights);
    filter.setThreads(3);
    // The stop is requested before compute() starts, so compute() must not reset the request on
    // its way in.
    filter.setTryStop(true);
    EXPECT_FALSE(filter.compute(std::make_shared<CCommand>(cache, CommandType::Plain)));
    ASSERT_TRUE(filter.mesh);
    EXPECT_TRUE(filter.mesh->triangles.isEmpty());
    // The tile keys are emptied together with the triangles; keys left behind would name parts
    // that no longer exist.
    EXPECT_TRUE(filter.mesh->tileX.isEmpty());
}

TEST(TriangleRenderer, TilesWithoutMeshPartGetNoIndexTile)
{
    auto cache = heightCache(2 * kTile, kTile, bowl);
    auto filter = std::make_shared<CFilterMeshDelauney>(QStringLiteral("MeshDelauney"));
    filter->resolution = kRes;
    filter->maxDist = 0.05;
    filter->ignorer = kNoData;
    filter->newBack = -1000;
    filter->setSourceLayer(kHeights);
    // The range limits meshing to tile (0, 0), although the layer has heights in both tiles.
    filter->setTileRange(0, 0, 0, 0);
    ASSERT_TRUE(filter->compute(std::make_shared<CCommand>(cache, CommandType::Plain)));
    ASSERT_TRUE(indexRenderer(filter->mesh)
                    ->compute(std::make_shared<CCommand>(cache, CommandType::Plain)));
    EXPECT_TRUE(cache->hasTile(0, 0, kIndex));
    // The right tile has heights but no part of the mesh, and the renderer must not create an
    // empty index tile for it.
    EXPECT_FALSE(cache->hasTile(1, 0, kIndex));
}

// ------------------------------------------------------------- no data

TEST(TileMeshNoData, AllNoDataLayerEndsAndKeepsTheBackHeight)
{
    // No vertex has a neighbour with a height to take over, so the repair can't make progress and
    // must still come to an end.
    auto cache = heightCache(kTile, kTile, [](int, int) { return std::nan(""); });
    auto filter = meshLayer(cache);
    ASSERT_TRUE(filter->mesh);
    ASSERT_EQ(filter->mesh->triangles.size(), 1);
    for (const auto &v : filter->mesh->getUniqueVertList())
        EXPECT_EQ(v(2), -1000.0);
}

TEST(TileMeshNoData, MarkersNeverBecomeHeights)
{
    // The right tile has no data at all; both marker signs appear in the left.
    auto cache = heightCache(2 * kTile, kTile, [](int x, int y) {
        if (x >= kTile)
            return std::nan("");
        if (x == 3 && y == 3)
            return 1.6179238213760842e308;
        return 5.0 + 0.1 * x;
    });
    auto filter = meshLayer(cache);
    ASSERT_TRUE(filter->mesh);
    for (const auto &v : filter->mesh->getUniqueVertList()) {
        EXPECT_TRUE(std::isfinite(v(2)));
        // Heights in the left tile lie between 5.0 and 6.5, and a back point that stays at -1000
        // passes too. The bound is wide enough for both and far below the marker value.
        EXPECT_LT(std::abs(v(2)), 1e6);
    }
}

std::shared_ptr<Triangle> corners(const cv::Mat_<double> &a, const cv::Mat_<double> &b,
                                  const cv::Mat_<double> &c)
{
    auto t = std::make_shared<Triangle>();
    // Assigning a matrix shares its buffer. Triangles built from the same corner are thus joined
    // there, and a height changed through one is seen by the others and by the caller's variable.
    t->vertexA = a;
    t->vertexB = b;
    t->vertexC = c;
    return t;
}

cv::Mat_<double> at(double x, double y, double z)
{
    // The fourth component is 1, so that a 4 x 4 matrix can shift the point.
    return (cv::Mat_<double>(4, 1) << x, y, z, 1);
}

TEST(TileMeshNoData, BackPointTakesTheMeanOfItsNeighbours)
{
    CFilterMeshDelauney filter(QStringLiteral("MeshDelauney"));
    filter.newBack = -1000;
    filter.mesh = std::make_shared<Mesh>();
    cv::Mat_<double> p = at(0, 0, -1000), a = at(1, 0, 10), b = at(0, 1, 20);
    // q sees only one height (p's, once p has one).
    cv::Mat_<double> q = at(-1, -1, -1000), r = at(-2, 0, -1000);
    // The neighbours of p are a, b, q and r, but q and r are still at the back height and must not
    // count: (10 + 20) / 2 = 15, whereas all four would give -492.5. After that q and r take 15
    // from p.
    filter.mesh->triangles.append({corners(p, a, b), corners(q, r, p)});
    filter.mesh->vertices.append({p, a, b, q, r});
    EXPECT_TRUE(filter.fixTileMeshes());
    // The new heights are read from the local matrices, which works because the mesh shares their
    // buffers.
    EXPECT_DOUBLE_EQ(p(2), 15.0);
    EXPECT_DOUBLE_EQ(q(2), 15.0);
    EXPECT_DOUBLE_EQ(r(2), 15.0);
}

// ------------------------------------------------------------- refusals

struct RefusalCase
{
    const char *name;
    double resolution;
    double maxDist;
};

class RefusedMeshing : public ::testing::TestWithParam<RefusalCase>
{
};

TEST_P(RefusedMeshing, ComputeFails)
{
    auto cache = heightCache(kTile, kTile, bowl);
    CFilterMeshDelauney filter(QStringLiteral("MeshDelauney"));
    filter.resolution = GetParam().resolution;
    // Each case spoils one of the two settings and keeps the other valid, so a refusal can be
    // traced to that setting.
    filter.maxDist = GetParam().maxDist;
    filter.setSourceLayer(kHeights);
    EXPECT_FALSE(filter.compute(std::make_shared<CCommand>(cache, CommandType::Plain)));
}

INSTANTIATE_TEST_SUITE_P(Settings, RefusedMeshing,
                         ::testing::Values(RefusalCase{"noResolution", 0.0, 0.05},
                                           RefusalCase{"zeroTolerance", kRes, 0.0},
                                           RefusalCase{"negativeTolerance", kRes, -0.01}),
                         [](const auto &info) { return std::string(info.param.name); });

TEST(TileMesh, PolygonBesideEveryTileMeshesNothingAndFails)
{
    auto cache = heightCache(2 * kTile, kTile, bowl);
    CFilterMeshDelauney filter(QStringLiteral("MeshDelauney"));
    filter.resolution = kRes;
    filter.maxDist = 0.05;
    filter.ignorer = kNoData;
    filter.setSourceLayer(kHeights);
    // The layer ends at 3.2 x 1.6 m, so the polygon touches none of its tiles. An empty result
    // counts as a failure here, not as a mesh of size zero.
    filter.cutPoly << QPointF(50, 50) << QPointF(60, 50) << QPointF(60, 60) << QPointF(50, 50);
    EXPECT_FALSE(filter.compute(std::make_shared<CCommand>(cache, CommandType::Plain)));
    ASSERT_TRUE(filter.mesh);
    EXPECT_TRUE(filter.mesh->triangles.isEmpty());
}

// --------------------------------------------------------------- volumes

std::shared_ptr<ElementMesh> meshElement(std::shared_ptr<Mesh> mesh)
{
    auto e = std::make_shared<ElementMesh>();
    // A null mesh is passed on as it is; the refusal cases use this for an element that exists but
    // has no mesh.
    e->setMesh(mesh);
    return e;
}

// Two triangles over (-1, -1) .. (10, 10) at height z.
std::shared_ptr<ElementMesh> flatFloor(double z)
{
    auto mesh = std::make_shared<Mesh>();
    // The floor reaches past every polygon used with it, so a missing floor height never decides a
    // result.
    cv::Mat_<double> a = at(-1, -1, z), b = at(10, -1, z), c = at(10, 10, z), d = at(-1, 10, z);
    mesh->triangles.append({corners(a, b, c), corners(a, c, d)});
    mesh->vertices.append({a, b, c, d});
    // Each part needs its tile key, one entry in tileX and one in tileY for each triangle list.
    mesh->tileX.append(0);
    mesh->tileY.append(0);
    return meshElement(mesh);
}

QPolygonF square(double x0, double y0, double x1, double y1)
{
    QPolygonF p;
    p << QPointF(x0, y0) << QPointF(x1, y0) << QPointF(x1, y1) << QPointF(x0, y1)
      << QPointF(x0, y0);
    return p;
}

std::unique_ptr<CFilterStixelVolume> volumeFilter(std::shared_ptr<ElementMesh> surface,
                                                  std::shared_ptr<ElementMesh> floor,
                                                  QPolygonF polygon)
{
    auto f = std::make_unique<CFilterStixelVolume>(QStringLiteral("StixelVolume"));
    f->resolution = kRes;
    f->ignorer = kNoData;
    f->setSourceLayer(kHeights);
    // Both meshes may be absent; the refusal cases pass them on that way, and it is compute() that
    // has to notice.
    f->surfaceMesh = surface;
    f->floorMesh = floor;
    f->cutPoly = polygon;
    return f;
}

struct ColumnCase
{
    const char *name;
    double surface;
    double up;
    // Volume below the floor is counted as a negative number.
    double down;
};

class StixelColumns : public ::testing::TestWithParam<ColumnCase>
{
};

TEST_P(StixelColumns, HundredCellsOfATenthMetre)
{
    const ColumnCase &c = GetParam();
    auto cache = heightCache(2 * kTile, 2 * kTile, [&](int, int) { return c.surface; });
    // The surface mesh lies at 0 on purpose. The expected volumes follow the layer, so heights
    // taken from the mesh although data exists would give 0.
    auto f = volumeFilter(flatFloor(0), flatFloor(0), square(0.0, 0.0, 1.0, 1.0));
    ASSERT_TRUE(f->compute(std::make_shared<CCommand>(cache, CommandType::Plain)));
    // One square metre has 10 x 10 cells of 0.01 square metres each; at a height of 2 m they add
    // up to 100 * 0.01 * 2 = 2.
    EXPECT_NEAR(f->vUp, c.up, 1e-9);
    EXPECT_NEAR(f->vDown, c.down, 1e-9);
}

INSTANTIATE_TEST_SUITE_P(Heights, StixelColumns,
                         ::testing::Values(ColumnCase{"above", 2.0, 2.0, 0.0},
                                           ColumnCase{"below", -1.0, 0.0, -1.0},
                                           ColumnCase{"atTheFloor", 0.0, 0.0, 0.0}),
                         [](const auto &info) { return std::string(info.param.name); });

TEST(StixelVolume, CellsAlongTileSeamsCountOnce)
{
    // 20 x 20 cells across the seam at 1.6 m in both directions.
    auto cache = heightCache(2 * kTile, 2 * kTile, [](int, int) { return 2.0; });
    auto f = volumeFilter(flatFloor(0), flatFloor(0), square(0.5, 0.5, 2.5, 2.5));
    ASSERT_TRUE(f->compute(std::make_shared<CCommand>(cache, CommandType::Plain)));
    // The 400 cells give 400 * 0.01 * 2 = 8. One row of 20 cells counted twice at the seam would
    // add 0.4, far beyond the tolerance.
    EXPECT_NEAR(f->vUp, 2.0 * 2.0 * 2.0, 1e-9);
}

TEST(StixelVolume, SlopeGivenOnlyAsNoDataComesFromTheSurfaceMesh)
{
    auto slope = [](int x, int y) { return 1.0 + 0.02 * x + 0.01 * y; };
    const int n = 2 * kTile;
    auto dataCache = heightCache(n, n, slope);
    // The mesh is made from its own cache with the same heights. The slope is a plane, so
    // triangles can follow it without error and the two volumes can be compared closely.
    auto surface = meshLayer(heightCache(n, n, slope), 0.001);
    ASSERT_FALSE(surface->mesh->triangles.isEmpty());
    // The tile mesh stands a cell's height on the cell's corner; the volume
    // takes meshes in metres, the height at the cell's centre.
    cv::Mat toCentres = cv::Mat::eye(4, 4, CV_64F);
    toCentres.at<double>(0, 3) = 0.5 * kRes;
    toCentres.at<double>(1, 3) = 0.5 * kRes;
    // The shift of 0.05 m in x and y changes the mesh in place and must come before both volume
    // runs, which share it.
    surface->mesh->transform(toCentres);
    const QPolygonF polygon = square(0.3, 0.2, 2.6, 2.7);

    auto withData = volumeFilter(meshElement(surface->mesh), flatFloor(0), polygon);
    ASSERT_TRUE(withData->compute(std::make_shared<CCommand>(dataCache, CommandType::Plain)));
    // Without data in the layer, each cell's height has to come from the surface mesh.
    auto noDataCache = heightCache(n, n, [](int, int) { return std::nan(""); });
    auto fromMesh = volumeFilter(meshElement(surface->mesh), flatFloor(0), polygon);
    ASSERT_TRUE(fromMesh->compute(std::make_shared<CCommand>(noDataCache, CommandType::Plain)));
    // Rules out that the two volumes agree only because both are zero.
    EXPECT_GT(withData->vUp, 1.0);
    EXPECT_NEAR(fromMesh->vUp, withData->vUp, 1e-9);
    EXPECT_EQ(fromMesh->vDown, 0.0);
}

// Two triangles over (-1, -1) .. (10, 10) rising by slope per metre in x.
std::shared_ptr<ElementMesh> slopedFloor(double slope)
{
    auto mesh = std::make_shared<Mesh>();
    // All four corners lie on the plane z = slope * x: -slope at x = -1 and 10 * slope at x = 10.
    // The diagonal therefore makes no fold.
    cv::Mat_<double> a = at(-1, -1, -slope), b = at(10, -1, 10 * slope), c = at(10, 10, 10 * slope),
                     d = at(-1, 10, -slope);
    mesh->triangles.append({corners(a, b, c), corners(a, c, d)});
    mesh->vertices.append({a, b, c, d});
    mesh->tileX.append(0);
    mesh->tileY.append(0);
    return meshElement(mesh);
}

// Boxes whose sides lie on cell edges: the cells inside are exactly the box,
// and on a plane floor the sum over cell centres is exact too, so the
// columns must give the analytic volume.
struct BoxCase
{
    const char *name;
    double x0, y0, x1, y1;
    double slope;
};

class StixelBox : public ::testing::TestWithParam<BoxCase>
{
};

TEST_P(StixelBox, GivesTheAnalyticVolume)
{
    const BoxCase &c = GetParam();
    // The top stays above every floor: the steepest case reaches 0.6 * 3.1 = 1.86 m. That is why
    // the volume below can be expected to be exactly 0.
    const double top = 4.0;
    auto cache = heightCache(3 * kTile, 3 * kTile, [&](int, int) { return top; });
    auto f = volumeFilter(flatFloor(0), slopedFloor(c.slope), square(c.x0, c.y0, c.x1, c.y1));
    ASSERT_TRUE(f->compute(std::make_shared<CCommand>(cache, CommandType::Plain)));
    const double area = (c.x1 - c.x0) * (c.y1 - c.y0);
    // The floor rises in x only, so its mean is its height halfway between x0 and x1. For
    // slopedFloor this is 0.3 * 1.45 = 0.435, and the volume is 6.25 * (4 - 0.435) = 22.28125.
    const double meanFloor = c.slope * 0.5 * (c.x0 + c.x1);
    EXPECT_NEAR(f->vUp, area * (top - meanFloor), 1e-9);
    EXPECT_EQ(f->vDown, 0.0);
}

INSTANTIATE_TEST_SUITE_P(Outlines, StixelBox,
                         ::testing::Values(BoxCase{"originCorner", 0.0, 0.0, 1.0, 1.0, 0.0},
                                           BoxCase{"oddCellEdges", 0.2, 0.3, 2.7, 2.8, 0.0},
                                           BoxCase{"acrossTileSeams", 0.7, 1.1, 3.6, 4.1, 0.0},
                                           BoxCase{"slopedFloor", 0.2, 0.3, 2.7, 2.8, 0.3},
                                           BoxCase{"steepFloor", 0.5, 0.4, 3.1, 1.9, 0.6}),
                         [](const auto &info) { return std::string(info.param.name); });

struct VolumeErrorCase
{
    const char *name;
    bool surface;
    bool floor;
    QPolygonF polygon;
    // The height tile swapped out and its swap file removed.
    bool lostTile;
};

class StixelVolumeRefused : public ::testing::TestWithParam<VolumeErrorCase>
{
};

TEST_P(StixelVolumeRefused, IsAnErrorNotZero)
{
    const VolumeErrorCase &c = GetParam();
    auto cache = heightCache(kTile, kTile, [](int, int) { return 1.0; });
    if (c.lostTile)
        loseTile(*cache, kHeights, 0, 0);
    // The two meshes are missing in different ways: the surface is an element without a mesh, the
    // floor is no element at all. Both must be refused.
    auto f = volumeFilter(c.surface ? flatFloor(1) : meshElement(nullptr),
                          c.floor ? flatFloor(0) : nullptr, c.polygon);
    EXPECT_FALSE(f->compute(std::make_shared<CCommand>(cache, CommandType::Plain)));
    // Nothing summed before the error may be left in the result.
    EXPECT_EQ(f->vUp, 0.0);
    if (c.lostTile) {
        // Only the lost tile has its error code checked; the other cases need just the failure.
        EXPECT_EQ(f->getErrorCode(), quint32(ktdefs::STATUSERROR_FETCH));
    }
}

// In beyondTheTiles the polygon reaches x = 3 m while the single tile ends at 1.6 m. A partly
// covered polygon is refused, not measured over the covered part.
INSTANTIATE_TEST_SUITE_P(
    Inputs, StixelVolumeRefused,
    ::testing::Values(VolumeErrorCase{"emptyPolygon", true, true, QPolygonF(), false},
                      VolumeErrorCase{"noSurfaceMesh", false, true, square(0, 0, 1, 1), false},
                      VolumeErrorCase{"noFloorMesh", true, false, square(0, 0, 1, 1), false},
                      VolumeErrorCase{"beyondTheTiles", true, true, square(0, 0, 3, 1), false},
                      VolumeErrorCase{"lostHeightTile", true, true, square(0, 0, 1, 1), true}),
    [](const auto &info) { return std::string(info.param.name); });

// ------------------------------------------------------------ flat outline

TEST(MeshTaskOutline, SquareGivesOnePartOfTwoTriangles)
{
    auto area = std::make_shared<ElementMesh>();
    area->setPolygon(square(0, 0, 2, 2));
    const std::shared_ptr<Mesh> mesh = MeshTask::getMesh(area);
    ASSERT_TRUE(mesh);
    ASSERT_EQ(mesh->triangles.size(), 1);
    EXPECT_EQ(mesh->tileX, QList<int>{0});
    EXPECT_EQ(mesh->tileY, QList<int>{0});
    // The polygon has five points because the first is repeated at the end; the mesh must not turn
    // that repetition into a fifth vertex.
    EXPECT_EQ(mesh->vertices[0].size(), 4);
    EXPECT_EQ(mesh->triangles[0].size(), 2);
}

} // namespace
