/*
 * Cuts plan-view outlines into triangles by ear clipping and draws triangle lists into index
 * images. In the polygon tests an outline goes into meshPolygon, compute fills triangleList and
 * vertexList from it, and the mesh is compared with the outline's own area and corner count;
 * refused outlines must make compute return false. The image tests need no mesher: they build
 * triangles and tile corners directly and read back the list index at chosen pixels.
 */
#include <gtest/gtest.h>

#include "MeshFixture.h"
#include "PolygonMesher.h"
#include "TriangleIndexRenderer.h"
#include "geometry/Triangle.h"

#include <QPolygonF>

#include <cmath>
#include <string>
#include <vector>

namespace {

using meshfixture::planArea;
using meshfixture::release;

// The index wraps, so an open outline gets its closing edge here. A closed one repeats its first
// point, which adds x * y - x * y = 0, so both forms give the same area. The absolute value makes
// the winding irrelevant.
double shoelace(const QPolygonF &p)
{
    double s = 0;
    for (int i = 0; i < p.size(); ++i) {
        const QPointF a = p[i], b = p[(i + 1) % p.size()];
        s += a.x() * b.y() - b.x() * a.y();
    }
    return std::abs(s) / 2;
}

QPolygonF poly(const std::vector<QPointF> &points)
{
    return QPolygonF(QVector<QPointF>(points.begin(), points.end()));
}

QPolygonF comb(int teeth)
{
    QPolygonF p;
    p << QPointF(0, 0);
    for (int i = 0; i < teeth; ++i) {
        p << QPointF(2 * i, 3) << QPointF(2 * i + 1, 3) << QPointF(2 * i + 1, 1)
          << QPointF(2 * i + 2, 1);
    }
    // The loop ends at (2 * teeth, 1), across a gap that no tooth follows. Moving that point under
    // the last tooth's right side finishes the shape: with 5 teeth (10, 1) becomes (9, 0).
    p.last() = QPointF(2 * teeth - 1, 0);
    p << QPointF(0, 0);
    return p;
}

struct OutlineCase
{
    const char *name;
    QPolygonF polygon;
    // A simple polygon with n distinct corners gives n - 2 triangles, even with a corner on a
    // straight edge: straightRun has 5 and expects 3. The comb of 5 teeth has 22 points, 21 of
    // them distinct, hence size - 3 = 19.
    int triangles;
};

class EarClipping : public ::testing::TestWithParam<OutlineCase>
{
};

TEST_P(EarClipping, AreasSumToTheShoelaceArea)
{
    const OutlineCase &c = GetParam();
    PolygonMesher m;
    m.meshPolygon = c.polygon;
    ASSERT_TRUE(m.compute());
    EXPECT_EQ(m.triangleList.size(), c.triangles);
    EXPECT_NEAR(planArea(m.triangleList), shoelace(c.polygon), 1e-9);
    EXPECT_TRUE(m.checkMeshIntegrity());
    release(m);
}

INSTANTIATE_TEST_SUITE_P(
    Outlines, EarClipping,
    ::testing::Values(
        OutlineCase{"closedSquare", poly({{0, 0}, {4, 0}, {4, 4}, {0, 4}, {0, 0}}), 2},
        OutlineCase{"openSquare", poly({{0, 0}, {4, 0}, {4, 4}, {0, 4}}), 2},
        OutlineCase{"closedTriangle", poly({{0, 0}, {4, 0}, {0, 3}, {0, 0}}), 1},
        OutlineCase{"lShape", poly({{0, 0}, {6, 0}, {6, 2}, {2, 2}, {2, 5}, {0, 5}}), 4},
        OutlineCase{"clockwiseL", poly({{0, 5}, {2, 5}, {2, 2}, {6, 2}, {6, 0}, {0, 0}}), 4},
        OutlineCase{"comb", comb(5), int(comb(5).size()) - 3},
        OutlineCase{"straightRun", poly({{0, 0}, {2, 0}, {4, 0}, {4, 3}, {0, 3}}), 3}),
    [](const auto &info) { return std::string(info.param.name); });

TEST(EarClipping, SquareClipsItsFirstCornerFirst)
{
    PolygonMesher m;
    m.meshPolygon = poly({{0, 0}, {4, 0}, {4, 4}, {0, 4}, {0, 0}});
    ASSERT_TRUE(m.compute());
    ASSERT_EQ(m.triangleList.size(), 2);
    const auto &v = m.vertexList;
    const auto &t0 = *m.triangleList[0], &t1 = *m.triangleList[1];
    // Comparing data pointers demands that triangles share the matrices of vertexList, not just
    // their coordinates. Corner 0 goes with its predecessor 3 and successor 1, which leaves 1, 2,
    // 3 and makes 1-3 the common edge.
    EXPECT_EQ(t0.vertexA.data, v[3].data);
    EXPECT_EQ(t0.vertexB.data, v[0].data);
    EXPECT_EQ(t0.vertexC.data, v[1].data);
    EXPECT_EQ(t1.vertexA.data, v[1].data);
    EXPECT_EQ(t1.vertexB.data, v[2].data);
    EXPECT_EQ(t1.vertexC.data, v[3].data);
    EXPECT_NE(t0.getNeighborEdge(m.triangleList[1]), 0);
    release(m);
}

struct RefusedCase
{
    const char *name;
    QPolygonF polygon;
};

class RefusedOutline : public ::testing::TestWithParam<RefusedCase>
{
};

TEST_P(RefusedOutline, FailsWithoutLooping)
{
    PolygonMesher m;
    m.meshPolygon = GetParam().polygon;
    EXPECT_FALSE(m.compute());
    release(m);
}

// openTriangle is closedTriangle from above without the repeated first point, and is refused in
// that form; the other two enclose no area.
INSTANTIATE_TEST_SUITE_P(
    Outlines, RefusedOutline,
    ::testing::Values(RefusedCase{"openTriangle", poly({{0, 0}, {4, 0}, {0, 3}})},
                      RefusedCase{"collinear", poly({{0, 0}, {1, 0}, {2, 0}, {3, 0}})},
                      RefusedCase{"folded", poly({{0, 0}, {4, 0}, {4, 0}, {0, 0}, {0, 0}})}),
    [](const auto &info) { return std::string(info.param.name); });

// --------------------------------------------------------- index images

std::shared_ptr<Triangle> tri(double ax, double ay, double bx, double by, double cx, double cy)
{
    auto t = std::make_shared<Triangle>();
    t->vertexA = (cv::Mat_<double>(4, 1) << ax, ay, 0, 1);
    t->vertexB = (cv::Mat_<double>(4, 1) << bx, by, 0, 1);
    t->vertexC = (cv::Mat_<double>(4, 1) << cx, cy, 0, 1);
    return t;
}

// Columns run lower left, upper left, upper right, lower right; rows 2 and 3 stay zero.
cv::Mat_<double> corners(double x0, double y0, double x1, double y1)
{
    cv::Mat_<double> m = cv::Mat_<double>::zeros(4, 4);
    m(0, 0) = x0;
    m(1, 0) = y0;
    m(0, 1) = x0;
    m(1, 1) = y1;
    m(0, 2) = x1;
    m(1, 2) = y1;
    m(0, 3) = x1;
    m(1, 3) = y0;
    return m;
}

TEST(TriangleIndexRenderer, TopRowHoldsThePointsOnePixelBelowTheUpperBound)
{
    // A 4 x 4 tile of pixel size 0.5 covering y 0 .. 2: its rows hold the
    // points y = 1.5, 1.0, 0.5, 0 from the top.
    QList<std::shared_ptr<Triangle>> list{tri(0, 1.5, 0.5, 1.5, 0, 1.0)};
    TriangleIndexRenderer r;
    cv::Mat_<double> c = corners(0, 0, 2, 2);
    const cv::Mat_<int> img = r.toIndexImage(c, 0.5, list);
    ASSERT_EQ(img.rows, 4);
    ASSERT_EQ(img.cols, 4);
    // This pixel and the next are the triangle's corners (0, 1.5) and (0, 1.0), so boundary points
    // count as covered; -1 marks a pixel without a triangle.
    EXPECT_EQ(img(0, 0), 0);
    EXPECT_EQ(img(1, 0), 0);
    EXPECT_EQ(img(3, 0), -1);
    EXPECT_EQ(img(3, 3), -1);
}

TEST(TriangleIndexRenderer, PartlyOutsideFillsOnlyTheTile)
{
    // The first triangle has its corners outside the 8 x 8 tile and still covers part of it; the
    // second lies wholly outside, so index 1 must not appear.
    QList<std::shared_ptr<Triangle>> list{tri(-10, -10, 14, -10, -10, 14),
                                          tri(100, 100, 101, 100, 100, 101)};
    TriangleIndexRenderer r;
    cv::Mat_<double> c = corners(0, 0, 8, 8);
    const cv::Mat_<int> img = r.toIndexImage(c, 1.0, list);
    ASSERT_EQ(img.rows, 8);
    EXPECT_EQ(img(7, 0), 0);
    EXPECT_EQ(img(0, 7), -1); // the point (7, 7) lies beyond x + y = 4
    int filled = 0;
    for (int i = 0; i < img.rows; ++i)
        for (int k = 0; k < img.cols; ++k)
            filled += img(i, k) == 0;
    EXPECT_GT(filled, 0);
    EXPECT_EQ(cv::countNonZero(img == 1), 0);
}

} // namespace
