/*
 * Turns height images into triangle meshes and checks them against the pixels they came from. A
 * mesher gets heightImage, noDataValue and maxError before compute, which fills vertexList and
 * triangleList; plan area, height deviation, circumcircles and neighbour links are then measured
 * on those lists. Mesh coordinates are pixel indices, x the column and y the row. TestMesher
 * exercises the sorted triangle list and the cost of a triangle without meshing, and
 * refineOnTheList repeats the refinement step by step as a reference for compute's insertion
 * order.
 */
#include <gtest/gtest.h>

#include "MeshFixture.h"
#include "PolygonMesher.h"
#include "TerrainMesher.h"
#include "geometry/Triangle.h"

#include <QPolygonF>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

namespace {

using meshfixture::image;
using meshfixture::meshHeight;
using meshfixture::planArea;
using meshfixture::release;

// ---------------------------------------------------------------- planes

struct PlaneCase
{
    const char *name;
    double a, b, c; // z = a x + b y + c
};

class MeshedPlane : public ::testing::TestWithParam<PlaneCase>
{
};

TEST_P(MeshedPlane, IsTwoTriangles)
{
    const PlaneCase &p = GetParam();
    TerrainMesher mesher;
    mesher.heightImage = image(40, 56, [&](int r, int c) { return p.a * c + p.b * r + p.c; });
    mesher.noDataValue = -1000;
    mesher.maxError = 0.01;
    ASSERT_TRUE(mesher.compute());
    EXPECT_EQ(mesher.triangleList.size(), 2);
    EXPECT_EQ(mesher.vertexList.size(), 4);
    // Mesh corners sit on pixel positions, so 56 columns span 55 units and 40 rows span 39.
    EXPECT_NEAR(planArea(mesher.triangleList), 39.0 * 55.0, 1e-9);
    release(mesher);
}

INSTANTIATE_TEST_SUITE_P(Planes, MeshedPlane,
                         ::testing::Values(PlaneCase{"flat", 0, 0, 12.5},
                                           PlaneCase{"tilted", 0.3, -0.2, 5},
                                           PlaneCase{"steep", 4.0, 2.5, -100}),
                         [](const auto &info) { return std::string(info.param.name); });

// ------------------------------------------------------------ refinement

class Paraboloid : public ::testing::Test
{
protected:
    // A fatal failure here makes googletest skip the test body, while TearDown still runs.
    void SetUp() override
    {
        // A bowl with its lowest point at column 30, row 20. An edge spanning 6 pixels along a row
        // is off by 0.01 * 3 * 3 = 0.09 at its middle, beyond the 0.05 allowed; one spanning 4
        // pixels is off by 0.04 and may stay.
        mesher.heightImage = image(48, 64, [](int r, int c) {
            return 0.01 * ((c - 30.0) * (c - 30.0) + (r - 20.0) * (r - 20.0));
        });
        mesher.noDataValue = -1000;
        mesher.maxError = 0.05;
        ASSERT_TRUE(mesher.compute());
    }
    void TearDown() override { release(mesher); }

    TerrainMesher mesher;
};

TEST_F(Paraboloid, EveryPixelWithinTolerance)
{
    EXPECT_GT(mesher.triangleList.size(), 2);
    double worst = 0;
    for (int r = 0; r < mesher.heightImage.rows; ++r) {
        for (int c = 0; c < mesher.heightImage.cols; ++c) {
            double z = 0;
            // A false return means that no triangle covers the pixel: a hole in the mesh, not a
            // poor fit.
            ASSERT_TRUE(meshHeight(mesher.triangleList, c, r, z)) << c << " " << r;
            worst = std::max(worst, std::abs(z - mesher.heightImage(r, c)));
        }
    }
    // The mesher's own weights and the fixture's interpolation round apart.
    EXPECT_LE(worst, mesher.maxError + 1e-12);
    EXPECT_NEAR(planArea(mesher.triangleList), 47.0 * 63.0, 1e-6);
}

TEST_F(Paraboloid, CircumcirclesAreEmpty)
{
    for (const auto &t : mesher.triangleList) {
        for (const cv::Mat_<double> &v : mesher.vertexList) {
            if (t->whichVertex(v) != 0)
                continue;
            // Negative means inside. Grid points often share a circle, like the four corners of a
            // square; the exact result is then 0 and rounding may give either sign, hence the
            // small allowance.
            EXPECT_GE(t->inCircle(v), -1e-9) << cv::Mat(v.t()) << " inside a circumcircle";
        }
    }
}

TEST_F(Paraboloid, NeighbourLinksAreMutual)
{
    EXPECT_TRUE(mesher.checkMeshIntegrity());
    for (const auto &t : mesher.triangleList) {
        for (const auto &n : {t->neighbor1, t->neighbor2, t->neighbor3}) {
            if (n) {
                EXPECT_NE(n->getNeighborEdge(t), 0);
            }
        }
    }
}

// ------------------------------------------------------- refused settings

struct ToleranceCase
{
    const char *name;
    double tolerance;
};

class RefusedTolerance : public ::testing::TestWithParam<ToleranceCase>
{
};

TEST_P(RefusedTolerance, ComputeFailsAtOnce)
{
    TerrainMesher mesher;
    mesher.heightImage = image(16, 16, [](int r, int c) { return r * c * 0.1; });
    mesher.noDataValue = -1000;
    mesher.maxError = GetParam().tolerance;
    EXPECT_FALSE(mesher.compute());
    EXPECT_TRUE(mesher.triangleList.isEmpty());
}

// NaN compares false with any number, so a plain test for tolerance <= 0 would let it through; it
// needs a case of its own.
INSTANTIATE_TEST_SUITE_P(
    Tolerances, RefusedTolerance,
    ::testing::Values(ToleranceCase{"zero", 0.0}, ToleranceCase{"negative", -0.1},
                      ToleranceCase{"nan", std::numeric_limits<double>::quiet_NaN()}),
    [](const auto &info) { return std::string(info.param.name); });

// ------------------------------------------------------------ edge cases

TEST(TerrainMesher, AllNoDataTileKeepsTheStartingTriangles)
{
    TerrainMesher mesher;
    mesher.heightImage = image(20, 20, [](int, int) { return -1000.0; });
    mesher.noDataValue = -1000;
    mesher.maxError = 0.01;
    ASSERT_TRUE(mesher.compute());
    EXPECT_EQ(mesher.triangleList.size(), 2);
    // With no valid height to take, the corners carry the no-data value itself.
    for (const auto &v : mesher.vertexList)
        EXPECT_EQ(v(2), -1000.0);
    release(mesher);
}

TEST(TerrainMesher, ClipPolygonBoundsTheMesh)
{
    TerrainMesher mesher;
    mesher.heightImage = image(40, 40, [](int r, int c) { return std::sin(r * 0.3) + c * 0.05; });
    mesher.noDataValue = -1000;
    mesher.maxError = 0.05;
    QPolygonF clip;
    clip << QPointF(5, 5) << QPointF(30, 8) << QPointF(20, 33) << QPointF(5, 5);
    mesher.clipPolygon = clip;
    ASSERT_TRUE(mesher.compute());
    double shoelace = 0;
    // The outline repeats its first point, so the sum stops one short of the end without wrapping:
    // -110 + 830 - 65 = 655, an area of 327.5.
    for (int i = 0; i + 1 < clip.size(); ++i)
        shoelace += clip[i].x() * clip[i + 1].y() - clip[i + 1].x() * clip[i].y();
    EXPECT_NEAR(planArea(mesher.triangleList), std::abs(shoelace) / 2, 1e-6);
    for (const auto &t : mesher.triangleList) {
        // The area alone could also match if the mesh left the outline in one place and fell short
        // in another.
        const cv::Mat_<double> c = t->getCenter();
        EXPECT_TRUE(clip.containsPoint(QPointF(c(0), c(1)), Qt::OddEvenFill));
    }
    release(mesher);
}

TEST(TerrainMesher, BorderProfileSplitsWhereTheHeightsBend)
{
    TerrainMesher mesher;
    // The straight line from end to end rises from 0 to 10. At index 10 it stands at 5 while the
    // profile is still 0, the largest deviation, so the split falls there; both halves are
    // straight and need no further point.
    mesher.heightImage = image(1, 21, [](int, int c) { return c <= 10 ? 0.0 : (c - 10) * 1.0; });
    cv::Mat profile = mesher.heightImage;
    QList<int> indices;
    mesher.DouglasPeucker1d(profile, indices, 0.1, -1000);
    EXPECT_EQ(indices, (QList<int>{0, 10, 20}));
    // No-data samples follow the line and never force a split.
    cv::Mat_<double> gap = (cv::Mat_<double>(1, 5) << 0, -1000, -1000, -1000, 4);
    cv::Mat g = gap;
    indices.clear();
    mesher.DouglasPeucker1d(g, indices, 0.1, -1000);
    EXPECT_EQ(indices, (QList<int>{0, 4}));
}

// -------------------------------------------------------- the sorted list

class TestMesher : public Mesher
{
public:
    // Does no meshing, so tests can call the inherited list and cost operations on triangles they
    // build themselves.
    bool compute() override { return true; }
};

std::shared_ptr<Triangle> withCost(double cost)
{
    auto t = std::make_shared<Triangle>();
    t->cost = cost;
    return t;
}

TEST(MesherList, NewestOfEqualCostsComesFirst)
{
    TestMesher m;
    auto a = withCost(2), b = withCost(1), c = withCost(1), d = withCost(3);
    for (auto *t : {&a, &b, &c, &d})
        m.insertSortedTriangle(*t);
    ASSERT_EQ(m.triangleList.size(), 4);
    EXPECT_EQ(m.triangleList[0], d);
    EXPECT_EQ(m.triangleList[1], a);
    EXPECT_EQ(m.triangleList[2], c);
    EXPECT_EQ(m.triangleList[3], b);
    // Removal goes by object, not by cost: b costs the same as c and must stay. A triangle taken
    // off the list has id 0, a listed one id 1.
    m.removeSortedTriangle(c);
    EXPECT_EQ(m.triangleList, (QList<std::shared_ptr<Triangle>>{d, a, b}));
    EXPECT_EQ(c->id, 0);
}

// A triangle of pixel-grid corners and a pixel on its edge a-b at which the
// third weight, taken as 1 - la - lb, rounds below zero.
struct EdgePixelCase
{
    const char *name;
    int ax, ay, bx, by, cx, cy;
    // In the vertical case the pixel (1, 2) lies a fifth of the way from a to b, so la = 0.8 and
    // lb = 0.2. In doubles 1 - 0.8 - 0.2 gives about -5.6e-17, which a strict test for a weight
    // below zero would take as outside.
    int px, py;
};

class PixelOnEdge : public ::testing::TestWithParam<EdgePixelCase>
{
};

TEST_P(PixelOnEdge, CountsForTheTriangleCost)
{
    const EdgePixelCase &e = GetParam();
    TestMesher m;
    m.heightImage = image(12, 12, [](int, int) { return 0.0; });
    // The rest of the image and the triangle are flat at 0, so a cost of 0.75 can come from this
    // pixel alone. The image is indexed row first, hence py before px.
    m.heightImage(e.py, e.px) = 0.75;
    m.noDataValue = -1000;
    auto corner = [](int x, int y) {
        cv::Mat_<double> p(4, 1);
        p(0) = x, p(1) = y, p(2) = 0, p(3) = 1;
        return p;
    };
    auto t = std::make_shared<Triangle>();
    t->vertexA = corner(e.ax, e.ay);
    t->vertexB = corner(e.bx, e.by);
    t->vertexC = corner(e.cx, e.cy);
    m.updateTriangle(t);
    EXPECT_DOUBLE_EQ(t->cost, 0.75);
    ASSERT_FALSE(t->costPoint.empty());
    EXPECT_EQ(t->costPoint(0), e.px);
    EXPECT_EQ(t->costPoint(1), e.py);
    release(m);
}

INSTANTIATE_TEST_SUITE_P(Edges, PixelOnEdge,
                         ::testing::Values(EdgePixelCase{"vertical", 1, 1, 1, 6, 2, 1, 1, 2},
                                           EdgePixelCase{"horizontal", 0, 4, 11, 4, 5, 5, 2, 4},
                                           EdgePixelCase{"diagonal", 4, 6, 10, 0, 1, 3, 5, 5},
                                           EdgePixelCase{"shortVertical", 4, 0, 4, 6, 2, 2, 4, 1}),
                         [](const auto &info) { return std::string(info.param.name); });

TEST(TerrainMesher, InsertionCapWithPixelsBeyondToleranceIsReported)
{
    const auto bumps = [](int r, int c) { return 0.5 * std::sin(0.7 * c) * std::cos(0.9 * r); };
    TerrainMesher capped;
    capped.heightImage = image(30, 30, bumps);
    capped.noDataValue = -1000;
    capped.maxError = 0.01;
    capped.maxInsertions = 5;
    // Reaching the cap is no failure of compute; the missed tolerance shows in isWithinTolerance
    // and remainingError.
    ASSERT_TRUE(capped.compute());
    EXPECT_FALSE(capped.isWithinTolerance());
    // The reported deviation is the largest one left in the mesh.
    double worst = 0;
    for (int r = 0; r < 30; ++r) {
        for (int c = 0; c < 30; ++c) {
            double z = 0;
            ASSERT_TRUE(meshHeight(capped.triangleList, c, r, z)) << c << " " << r;
            worst = std::max(worst, std::abs(z - capped.heightImage(r, c)));
        }
    }
    EXPECT_GT(capped.remainingError, capped.maxError);
    EXPECT_NEAR(capped.remainingError, worst, 1e-9);
    release(capped);

    TerrainMesher uncapped;
    uncapped.heightImage = image(30, 30, bumps);
    uncapped.noDataValue = -1000;
    uncapped.maxError = 0.01;
    ASSERT_TRUE(uncapped.compute());
    EXPECT_TRUE(uncapped.isWithinTolerance());
    // Exactly 0 although pixels may still deviate within maxError: once the tolerance is met, no
    // deviation is reported.
    EXPECT_EQ(uncapped.remainingError, 0.0);
    release(uncapped);
}

// The refinement as the sorted list gives it: the first listed triangle
// receives its worst pixel, through the list's own operations.
void refineOnTheList(TerrainMesher &m)
{
    m.vertexList.clear();
    m.triangleList.clear();
    m.initMesh();
    m.initBoundConstraint();
    // The pixel count bounds the loop too. The 37 x 41 images of RefinementOrder have 1517 pixels,
    // so a cap of 100000 has no effect there while one of 40 does.
    const int count = std::min(m.heightImage.rows * m.heightImage.cols, m.maxInsertions);
    for (int i = 0; i < count; ++i) {
        std::shared_ptr<Triangle> t = m.triangleList.first();
        // The list runs from high to low cost, so once its first triangle is below the tolerance
        // the rest are as well. A cost equal to maxError still gets its point.
        if (m.maxError > t->cost || t->costPoint.empty())
            break;
        // This header shares ownership of the point's data, so the point survives whatever the
        // split does to the triangle.
        cv::Mat_<double> p = t->costPoint;
        m.vertexList.append(p);
        // A point on an edge must split that edge; splitting the interior there would create a
        // triangle without area.
        const int e = t->onEdge(p);
        if (e != 0)
            m.splitTriangleEdge(e, t, p, true);
        else
            m.splitTriangle(t, p, true);
    }
    // listRecord reads the corners in the order A, B, C, so their order after this pass is part of
    // the comparison.
    for (const auto &t : std::as_const(m.triangleList))
        t->orient(true);
}

// Flattens the mesh in list order: ten numbers for a triangle, its cost and three corners, then
// three for a vertex. Comparing two records therefore checks the order of triangles and insertions
// as well as the geometry, without tolerance.
std::vector<double> listRecord(const TerrainMesher &m)
{
    std::vector<double> out;
    for (const auto &t : m.triangleList) {
        out.push_back(t->cost);
        for (const cv::Mat_<double> *c : {&t->vertexA, &t->vertexB, &t->vertexC})
            out.insert(out.end(), {(*c)(0), (*c)(1), (*c)(2)});
    }
    for (const cv::Mat_<double> &v : m.vertexList)
        out.insert(out.end(), {v(0), v(1), v(2)});
    return out;
}

struct RefineCase
{
    const char *name;
    // Height of pixel (r, c).
    double (*height)(int, int);
    int maxInsertions;
};

class RefinementOrder : public ::testing::TestWithParam<RefineCase>
{
};

TEST_P(RefinementOrder, IsTheSortedListsOrder)
{
    const RefineCase &c = GetParam();
    TerrainMesher fast, reference;
    for (TerrainMesher *m : {&fast, &reference}) {
        m->heightImage = image(37, 41, c.height);
        m->noDataValue = -1000;
        m->maxError = 0.01;
        m->maxInsertions = c.maxInsertions;
    }
    ASSERT_TRUE(fast.compute());
    refineOnTheList(reference);
    // Two meshes that were hardly refined would agree without showing anything about the order.
    EXPECT_GT(fast.triangleList.size(), 10);
    EXPECT_TRUE(listRecord(fast) == listRecord(reference));
    for (const auto &t : std::as_const(fast.triangleList))
        EXPECT_EQ(t->id, 1);
    release(fast);
    release(reference);
}

// Ties decide the order wherever costs repeat: the checkerboards give many
// triangles the same cost.
INSTANTIATE_TEST_SUITE_P(
    Heights, RefinementOrder,
    ::testing::Values(
        RefineCase{"checkerboard", [](int r, int c) { return 0.1 * ((r + c) % 2); }, 100000},
        RefineCase{"coarseCheckerboard", [](int r, int c) { return 0.5 * ((r / 4 + c / 3) % 2); },
                   100000},
        RefineCase{"bumps",
                   [](int r, int c) { return 0.5 * std::sin(0.7 * c) * std::cos(0.9 * r); },
                   100000},
        RefineCase{"bumpsCapped",
                   [](int r, int c) { return 0.5 * std::sin(0.7 * c) * std::cos(0.9 * r); }, 40}),
    [](const auto &info) { return std::string(info.param.name); });

TEST(TerrainMesher, StoppedRefinementKeepsItsTrianglesListed)
{
    TerrainMesher mesher;
    mesher.heightImage =
        image(30, 30, [](int r, int c) { return 0.5 * std::sin(0.7 * c) * std::cos(0.9 * r); });
    mesher.noDataValue = -1000;
    mesher.maxError = 0.01;
    // The stop is requested before compute starts. compute then returns false, yet the list must
    // be usable: more than the two starting triangles, with their corners set, marked as listed
    // and sorted by falling cost.
    mesher.setTryStop(true);
    EXPECT_FALSE(mesher.compute());
    ASSERT_GT(mesher.triangleList.size(), 2);
    for (int i = 0; i < mesher.triangleList.size(); ++i) {
        const auto &t = mesher.triangleList[i];
        EXPECT_EQ(t->id, 1);
        EXPECT_FALSE(t->vertexA.empty() || t->vertexB.empty() || t->vertexC.empty());
        if (i > 0) {
            EXPECT_GE(mesher.triangleList[i - 1]->cost, t->cost);
        }
    }
    release(mesher);
}

TEST(MesherList, UnlistedTriangleIsNeitherRemovedNorCleared)
{
    TestMesher m;
    auto listed = withCost(1);
    m.insertSortedTriangle(listed);
    // It has the same cost as the listed triangle, so a removal that searched by cost alone would
    // take the wrong one.
    auto other = withCost(1);
    other->vertexA = cv::Mat_<double>::zeros(4, 1);
    m.removeSortedTriangle(other);
    EXPECT_EQ(m.triangleList.size(), 1);
    EXPECT_FALSE(other->vertexA.empty());
}

TEST(MesherList, ManyEqualCostsInsertWithoutLooping)
{
    TestMesher m;
    QList<std::shared_ptr<Triangle>> all;
    for (int i = 0; i < 200; ++i) {
        // Costs 0, 1 and 2 repeat, giving runs of 66 or 67 equal entries that the search for an
        // insertion place has to get through.
        all.append(withCost(i % 3));
        m.insertSortedTriangle(all.last());
    }
    for (int i = 1; i < m.triangleList.size(); ++i)
        EXPECT_GE(m.triangleList[i - 1]->cost, m.triangleList[i]->cost);
}

// ------------------------------------------------------ integrity check

TEST(MesherIntegrity, UnusedVertexFails)
{
    PolygonMesher m;
    m.meshPolygon << QPointF(0, 0) << QPointF(4, 0) << QPointF(4, 4) << QPointF(0, 4);
    ASSERT_TRUE(m.compute());
    EXPECT_TRUE(m.checkMeshIntegrity());
    // The vertex belongs to no triangle. The mesh passed the check just before, so this addition
    // alone must make it fail.
    cv::Mat_<double> lonely = (cv::Mat_<double>(4, 1) << 10, 10, 0, 1);
    m.vertexList.append(lonely);
    EXPECT_FALSE(m.checkMeshIntegrity());
    release(m);
}

} // namespace
