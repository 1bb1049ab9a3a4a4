/*
 * Checks a triangle's geometry, its links to neighbours and its stream form on small shapes whose
 * results can be worked out by hand. Corners are 4 x 1 homogeneous columns made by one helper, and
 * a second helper puts them into a triangle without copying them, so a test can tell corners apart
 * by buffer as well as by coordinates. Edges and neighbours share one numbering: 1 is A-B, 2 is
 * B-C, 3 is C-A, and 0 stands for none.
 */
#include "geometry/Triangle.h"

#include <gtest/gtest.h>

#include <QBuffer>
#include <QDataStream>

#include <algorithm>
#include <cmath>
#include <string>

namespace {

cv::Mat_<double> pt(double x, double y, double z = 0.0)
{
    // The constructor copies the Matx, so each call gives a column with a buffer of its own; two
    // calls with equal coordinates still make different corners.
    return cv::Mat_<double>(cv::Matx41d(x, y, z, 1.0));
}

std::shared_ptr<Triangle> tri(const cv::Mat_<double> &a, const cv::Mat_<double> &b,
                              const cv::Mat_<double> &c)
{
    auto t = std::make_shared<Triangle>();
    // Assigning a Mat_ shares its buffer, so the corner has the same data pointer as the caller's
    // matrix. The tests of vertex identity rely on this.
    t->vertexA = a;
    t->vertexB = b;
    t->vertexC = c;
    return t;
}

} // namespace

struct InterpolateCase
{
    const char *name;
    double x, y;
    double z;
    bool valid;
};

class TriangleInterpolate : public ::testing::TestWithParam<InterpolateCase>
{
};

// The plane z = 1 + x + 2y through a right triangle.
TEST_P(TriangleInterpolate, HeightOfPlaneAndInsideFlag)
{
    const InterpolateCase &c = GetParam();
    auto t = tri(pt(0, 0, 1), pt(4, 0, 5), pt(0, 4, 9));
    // p starts far off the plane and the flag starts at the opposite of the expected value, so a
    // call that writes neither cannot pass. In behindA the height is 0, the same as the return for
    // a rejected triangle; there p(2) going from -100 to 0 shows that it was computed.
    cv::Mat_<double> p = pt(c.x, c.y, -100);
    bool valid = !c.valid;
    EXPECT_NEAR(t->interpolate(p, &valid), c.z, 1e-12);
    EXPECT_NEAR(p(2), c.z, 1e-12);
    EXPECT_EQ(valid, c.valid);
}

INSTANTIATE_TEST_SUITE_P(Points, TriangleInterpolate,
                         ::testing::Values(InterpolateCase{"cornerA", 0, 0, 1, true},
                                           InterpolateCase{"inside", 1, 1, 4, true},
                                           InterpolateCase{"onEdge", 2, 2, 7, true},
                                           InterpolateCase{"outside", 5, 5, 16, false},
                                           InterpolateCase{"behindA", -1, 0, 0, false}),
                         [](const auto &info) { return std::string(info.param.name); });

TEST(Triangle, InterpolateRejectsEmptyAndVerticalTriangles)
{
    Triangle empty;
    cv::Mat_<double> p = pt(1, 1, 7);
    bool valid = true;
    EXPECT_EQ(empty.interpolate(p, &valid), 0.0);
    EXPECT_EQ(p(2), 7.0);

    // Seen from above the corners lie on one line, and the normal (5, -5, 0) has no z part, so no
    // single height belongs to (x, y). The call returns 0, clears the flag and leaves p as it was.
    auto wall = tri(pt(0, 0, 0), pt(1, 1, 0), pt(2, 2, 5));
    EXPECT_EQ(wall->interpolate(p, &valid), 0.0);
    EXPECT_FALSE(valid);
    EXPECT_EQ(p(2), 7.0);
}

TEST(Triangle, OrientSwapsOnceAndMovesNeighbours)
{
    // (B-A) x (C-A) is 0 * 0 - 1 * 1 = -1. orient(true) asks for counterclockwise and swaps B and
    // C; the result says whether it swapped.
    auto t = tri(pt(0, 0), pt(0, 1), pt(1, 0)); // clockwise
    t->indexA = 0;
    t->indexB = 1;
    t->indexC = 2;
    auto n1 = std::make_shared<Triangle>();
    t->neighbor1 = n1; // across A-B; only one of the two swapped neighbours is set
    EXPECT_TRUE(t->orient(true));
    EXPECT_EQ(t->vertexB(0), 1.0);
    EXPECT_EQ(t->indexB, 2);
    EXPECT_EQ(t->indexC, 1);
    EXPECT_EQ(t->neighbor3, n1); // A-B is now edge C-A
    EXPECT_FALSE(t->neighbor1);
    EXPECT_FALSE(t->orient(true));
    EXPECT_TRUE(t->orient(false));

    // An area of 0 has no turning sense, so neither request swaps anything.
    auto line = tri(pt(0, 0), pt(1, 1), pt(2, 2));
    EXPECT_FALSE(line->orient(true));
    EXPECT_FALSE(line->orient(false));
}

TEST(Triangle, AnglesSumToPiAndRejectUnknownCorners)
{
    auto t = tri(pt(0, 0, 0), pt(3, 0, 1), pt(1, 2, 2));
    EXPECT_NEAR(t->getAngle(1) + t->getAngle(2) + t->getAngle(3), CV_PI, 1e-12);
    EXPECT_EQ(t->getAngle(0), -1.0);
    EXPECT_EQ(t->getAngle(4), -1.0);
    EXPECT_EQ(vectorAngle(0, 0, 0, 1, 0, 0), 0.0);
    EXPECT_NEAR(vectorAngle(1, 0, 0, 0, 2, 0), CV_PI / 2, 1e-15);
    // Parallel vectors whose cosine rounds just past 1.
    const double x = -7.312715117751976, y = 6.9486747387446535, z = 5.275492379532281;
    const double s = 2.6251833548202748;
    // An unclamped acos would give NaN here, which fails the comparison. The tolerance is wide
    // because acos is steep near 1: a cosine 2.2e-16 below 1 already gives about 2.1e-8.
    EXPECT_NEAR(vectorAngle(x, y, z, s * x, s * y, s * z), 0.0, 1e-7);
}

// The smallest angle whichever sides tie: two equal short sides about a wide
// apex are the narrow triangles a search must not take for wide ones.
struct MinAngleCase
{
    const char *name;
    double ax, ay, bx, by, cx, cy;
};

class TriangleMinAngle : public ::testing::TestWithParam<MinAngleCase>
{
};

TEST_P(TriangleMinAngle, IsTheSmallestOfTheThree)
{
    const MinAngleCase &p = GetParam();
    auto t = tri(pt(p.ax, p.ay), pt(p.bx, p.by), pt(p.cx, p.cy));
    const double least = std::min({t->getAngle(1), t->getAngle(2), t->getAngle(3)});
    EXPECT_NEAR(minTriangleAngle(t->vertexA, t->vertexB, t->vertexC), least, 1e-15);
}

// In shortSidesEqualAboutC the two sides at C are sqrt(26) and A-B is 10: the angles at A and B
// are atan(1/5), about 0.197, and the one at C is about 2.75. The next two cases turn the corners
// so that the tie falls on the other pairs of sides.
INSTANTIATE_TEST_SUITE_P(Shapes, TriangleMinAngle,
                         ::testing::Values(MinAngleCase{"scalene", 0, 0, 4, 0, 4, 1},
                                           MinAngleCase{"shortSidesEqualAboutC", 0, 0, 10, 0, 5, 1},
                                           MinAngleCase{"shortSidesEqualAboutA", 5, 1, 0, 0, 10, 0},
                                           MinAngleCase{"shortSidesEqualAboutB", 10, 0, 5, 1, 0, 0},
                                           MinAngleCase{"longSidesEqual", 0, 0, 1, 0, 0.5, 10},
                                           MinAngleCase{"equilateral", 0, 0, 2, 0, 1,
                                                        1.7320508075688772}),
                         [](const auto &info) { return std::string(info.param.name); });

TEST(Triangle, OnEdgeCountsExtensionsOfEdges)
{
    auto t = tri(pt(0, 0), pt(4, 0), pt(0, 4));
    EXPECT_EQ(t->onEdge(pt(2, 0)), 1);
    // The edge A-B ends at x = 4, so a result other than 0 does not mean that the point touches
    // the triangle.
    EXPECT_EQ(t->onEdge(pt(6, 0)), 1); // beyond B
    EXPECT_EQ(t->onEdge(pt(2, 2)), 2);
    EXPECT_EQ(t->onEdge(pt(0, 2)), 3);
    EXPECT_EQ(t->onEdge(pt(1, 1)), 0);
}

TEST(Triangle, IntersectSegmentOmitsEndPointsAndCorners)
{
    auto t = tri(pt(0, 0), pt(4, 0), pt(0, 4));
    // The line x = 1 enters through A-B at (1, 0) and leaves through B-C, where x + y = 4, at (1,
    // 3).
    QList<cv::Mat> hits = t->intersectSegment(pt(1, -1), pt(1, 5));
    ASSERT_EQ(hits.size(), 2);
    EXPECT_NEAR(hits[0].at<double>(1), 0.0, 1e-12);
    EXPECT_NEAR(hits[1].at<double>(1), 3.0, 1e-12);
    // Starting on edge A-B: only the far crossing.
    EXPECT_EQ(t->intersectSegment(pt(1, 0), pt(1, 5)).size(), 1);
    // Through corner A only.
    EXPECT_TRUE(t->intersectSegment(pt(-1, -1), pt(0, 0)).isEmpty());
}

TEST(Triangle, SortByEdgeLengthPutsShortestSideOnAB)
{
    // A-B 5, B-C 3, C-A 4.
    auto t = tri(pt(0, 0), pt(4, 3), pt(4, 0));
    t->indexA = 10;
    t->indexB = 11;
    t->indexC = 12;
    const uchar *b = t->vertexB.data;
    // sideC is A-B, sideA is B-C and sideB is C-A. Here the corners turn by one place, old B, C, A
    // becoming A, B, C, which gives 3, 4, 5; the indices go with them. The data pointer shows that
    // the matrix itself moved, not a copy of its values.
    t->sortByEdgeLength();
    EXPECT_EQ(t->vertexA.data, b);
    EXPECT_EQ(t->indexA, 11);
    EXPECT_DOUBLE_EQ(t->sideC, 3.0);
    EXPECT_DOUBLE_EQ(t->sideA, 4.0);
    EXPECT_DOUBLE_EQ(t->sideB, 5.0);

    auto eq = tri(pt(1, 0, 0), pt(0, 1, 0), pt(0, 0, 1));
    const cv::Mat before = eq->getNormal();
    eq->sortByEdgeLength();
    EXPECT_DOUBLE_EQ(eq->sideA, eq->sideC);
    EXPECT_LT(cv::norm(eq->getNormal(), before), 1e-15); // the turning sense stays
}

TEST(Triangle, VertexIdentityGoesByBuffer)
{
    const cv::Mat_<double> A = pt(0, 0), B = pt(1, 0), C = pt(0, 1), D = pt(1, 1);
    auto t = tri(A, B, C);
    auto u = tri(B, A, D); // shares A-B, run the other way
    // A corner has the number of the edge facing it: C faces edge 1, A faces edge 2 and B faces
    // edge 3.
    EXPECT_EQ(t->whichVertex(A), 2);
    EXPECT_EQ(t->whichVertex(B), 3);
    EXPECT_EQ(t->whichVertex(C), 1);
    EXPECT_EQ(t->whichVertex(A.clone()), 0);
    int mine = 0, theirs = 0;
    ASSERT_TRUE(t->getSharedEdge(u, &mine, &theirs));
    EXPECT_EQ(mine, 1);
    EXPECT_EQ(theirs, 1);
    auto copy = tri(B.clone(), A.clone(), D);
    // 7 is no edge number, so it shows whether a failed search writes to its outputs.
    mine = theirs = 7;
    EXPECT_FALSE(t->getSharedEdge(copy, &mine, &theirs));
    EXPECT_EQ(mine, 7);
    EXPECT_EQ(t->getEdgeVertex(1).data, C.data);
    EXPECT_TRUE(t->getEdgeVertex(4).empty());
}

TEST(Triangle, NeighboursByEdgeAndRemoval)
{
    auto t = std::make_shared<Triangle>();
    auto n = std::make_shared<Triangle>();
    t->neighbor2 = n;
    t->neighbor3 = n;
    EXPECT_EQ(t->getEdgeTri(2), n);
    EXPECT_FALSE(t->getEdgeTri(0));
    EXPECT_FALSE(t->getEdgeTri(5));
    // n lies across two edges; the lower number is reported, and removal clears both.
    EXPECT_EQ(t->getNeighborEdge(n), 2);
    t->removeNeighbor(n);
    EXPECT_FALSE(t->neighbor2);
    EXPECT_FALSE(t->neighbor3);
    EXPECT_EQ(t->getNeighborEdge(n), 0);
}

TEST(Triangle, CopyToKeepsTargetIdAndClonesCorners)
{
    auto t = tri(pt(0, 0, 1), pt(1, 0, 2), pt(0, 1, 3));
    t->id = 4;
    t->cost = 2.5;
    t->indexA = 7;
    auto other = std::make_shared<Triangle>();
    other->id = 9;
    t->copyTo(other);
    EXPECT_EQ(other->id, 9);
    EXPECT_EQ(other->cost, 2.5);
    EXPECT_EQ(other->indexA, 7);
    EXPECT_NE(other->vertexA.data, t->vertexA.data);
    EXPECT_EQ(other->vertexC(2), 3.0);
}

TEST(Triangle, CenterBoundsAndNormal)
{
    auto t = tri(pt(0, 0, 0), pt(3, 0, 0), pt(0, 3, 3));
    const cv::Mat_<double> c = t->getCenter();
    EXPECT_DOUBLE_EQ(c(0), 1.0);
    EXPECT_DOUBLE_EQ(c(2), 1.0);
    EXPECT_DOUBLE_EQ(c(3), 1.0);
    EXPECT_EQ(t->getBoundingRect(), QRectF(0, 0, 3, 3));
    const cv::Mat n = t->getNormal();
    // (3, 0, 0) x (0, 3, 3) = (0, -9, 9), and divided by its length 9 * sqrt(2) this gives y =
    // -sqrt(0.5).
    EXPECT_NEAR(n.at<double>(1), -std::sqrt(0.5), 1e-12);
    EXPECT_TRUE(t->contains(pt(1, 1)));
    // (3, 3) is a corner of the bounding rectangle but lies beyond the edge x + y = 3.
    EXPECT_FALSE(t->contains(pt(3, 3)));
}

TEST(Triangle, StreamRoundTripKeepsStoredFields)
{
    auto t = tri(pt(0, 0), pt(1, 0), pt(0, 1));
    t->id = 12;
    t->indexA = 3;
    t->indexB = -1;
    t->indexC = 5;
    t->costPoint = pt(1.5, 2.5, 3.5);
    t->cost = 0.125;
    QByteArray bytes;
    {
        QDataStream out(&bytes, QIODevice::WriteOnly);
        out << t;
    }
    // 32 of these bytes are the four doubles of costPoint; the triangle without one further down
    // takes 36.
    EXPECT_EQ(bytes.size(), 68);
    QDataStream in(bytes);
    std::shared_ptr<Triangle> back;
    in >> back;
    ASSERT_TRUE(back);
    EXPECT_EQ(in.status(), QDataStream::Ok);
    EXPECT_EQ(back->id, 12);
    EXPECT_EQ(back->indexA, 3);
    EXPECT_EQ(back->indexB, -1);
    EXPECT_EQ(back->indexC, 5);
    EXPECT_EQ(back->costPoint(2), 3.5);
    EXPECT_EQ(back->cost, 0.125);
    // Corners and neighbours are not part of the stream, so a reader has to set them again, the
    // corners from the stored indices.
    EXPECT_TRUE(back->vertexA.empty());
    EXPECT_FALSE(back->neighbor1);

    std::shared_ptr<Triangle> plain = std::make_shared<Triangle>();
    QByteArray small;
    QDataStream out(&small, QIODevice::WriteOnly);
    out << plain;
    EXPECT_EQ(small.size(), 36);
}
