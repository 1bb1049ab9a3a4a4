/*
 * Checks the geometry functions declared in matrixGeom.h against hand-computed values, exact round
 * trips and the matching OpenCV routines. Small builders turn plain numbers into CV_64F
 * homogeneous columns or Qt polygons, the function under test runs on them, and the expect helpers
 * flatten its result and compare it element by element. Many tests walk a table of named cases,
 * and the name is attached to the failure message. Functions that report bad input through the log
 * are called while a LogCapture object is alive. Random inputs use fixed seeds, so each run sees
 * the same data.
 */
#include "matrix/matrixGeom.h"

#include "TestSupport.h"

#include <gtest/gtest.h>

#include <opencv2/calib3d.hpp>
#include <opencv2/imgproc.hpp>

#include <cmath>
#include <limits>
#include <map>
#include <random>
#include <vector>

namespace {

// Fed into the conic and quadrilateral tables, where the functions must answer false instead of
// accepting it.
const double NaN = std::numeric_limits<double>::quiet_NaN();

// Builds a 4x1 column that the tests use in three roles: a point with w = 1, a direction with w =
// 0, or a plane (a, b, c, d) with ax + by + cz + dw = 0. The Mat constructor copies the Matx data
// by default, so the result outlives the temporary.
cv::Mat pt(double x, double y, double z = 0.0, double w = 1.0)
{
    return cv::Mat(cv::Matx41d(x, y, z, w));
}

// The planar counterpart with three entries. It also carries lines (a, b, c) with ax + by + c = 0,
// so pt2(0, 1, 0) as a line is y = 0.
cv::Mat pt2(double x, double y, double w = 1.0)
{
    return cv::Mat(cv::Matx31d(x, y, w));
}

// Flattens a matrix row by row into doubles, so a 4x2 matrix lists both x values first, then both
// y values. Converting first lets integer index and face matrices use the same comparison, and it
// also gives a continuous matrix, which reshape to one row needs when m is a column of a wider
// one.
std::vector<double> values(const cv::Mat &m)
{
    cv::Mat d;
    m.convertTo(d, CV_64F);
    d = d.reshape(1, 1).clone();
    return std::vector<double>(d.ptr<double>(), d.ptr<double>() + d.total());
}

// The size check comes first so that the loop cannot index past either list. A failed ASSERT
// leaves this helper but not the calling test, which goes on with its next line.
void expectNear(const cv::Mat &m, const std::vector<double> &expected, double tol = 1e-9)
{
    const std::vector<double> v = values(m);
    ASSERT_EQ(v.size(), expected.size());
    for (size_t i = 0; i < v.size(); ++i)
        EXPECT_NEAR(v[i], expected[i], tol) << "element " << i;
}

QPolygonF poly(std::initializer_list<QPointF> points)
{
    return QPolygonF(QVector<QPointF>(points));
}

// Order matters here: point i is compared with expected point i, so the same outline started at
// another corner fails.
void expectPoints(const QPolygonF &p, const std::vector<QPointF> &expected, double tol = 1e-9)
{
    ASSERT_EQ(p.size(), static_cast<int>(expected.size()));
    for (int i = 0; i < p.size(); ++i) {
        EXPECT_NEAR(p[i].x(), expected[i].x(), tol) << "point " << i;
        EXPECT_NEAR(p[i].y(), expected[i].y(), tol) << "point " << i;
    }
}

} // namespace

// ---- Point sets and homography ----

TEST(PointSets, RowMeanAndScale)
{
    // The columns are the points (0,0,1), (2,0,1), (2,2,1) and (0,2,5), each with w = 1. The row
    // means are therefore 1, 1, 8/4 = 2 and 1.
    const cv::Mat set = (cv::Mat_<double>(4, 4) << 0, 2, 2, 0, 0, 0, 2, 2, 1, 1, 1, 5, 1, 1, 1, 1);
    expectNear(cv::rowMean(set), {1, 1, 2, 1});

    EXPECT_NEAR(cv::scaleBetweenPointSets(set, set), 1.0, 1e-12);
    cv::Mat doubled = set.clone();
    // Writes through the row view into doubled and leaves its w row at 1. The shift by 7 drops out
    // once the points are centred, and the factor 2 gives 0.5 because the result is the scale of
    // the first set relative to the second.
    doubled.rowRange(0, 3) = doubled.rowRange(0, 3) * 2 + 7;
    EXPECT_NEAR(cv::scaleBetweenPointSets(set, doubled), 0.5, 1e-12);
    // The homogeneous row cancels in the centring.
    EXPECT_NEAR(
        cv::scaleBetweenPointSets(set.rowRange(0, 3).clone(), doubled.rowRange(0, 3).clone()), 0.5,
        1e-12);
    // One column against four cannot be paired, and the result is then the neutral factor 1.
    EXPECT_EQ(cv::scaleBetweenPointSets(set.col(0).clone(), doubled), 1.0);
}

namespace {

// Maps 2xN plain points through H and divides by the third component, as an independent reference
// for the fitted matrices. The caller must choose H and points so that q[2] is not zero; with the
// projective case below it lies between 0.97 and 1.05 on the unit square.
cv::Mat applyHomography(const cv::Matx33d &H, const cv::Mat &pts)
{
    cv::Mat out(2, pts.cols, CV_64F);
    for (int i = 0; i < pts.cols; ++i) {
        const cv::Vec3d q = H * cv::Vec3d(pts.at<double>(0, i), pts.at<double>(1, i), 1.0);
        out.at<double>(0, i) = q[0] / q[2];
        out.at<double>(1, i) = q[1] / q[2];
    }
    return out;
}

} // namespace

// The bool parameter is the refine argument of the homography functions, so each TEST_P below runs
// once without and once with refinement.
class Homography : public ::testing::TestWithParam<bool>
{
};

// Four exact correspondences fix a homography completely, so the known matrix itself must come
// back, not just a good approximation.
TEST_P(Homography, KnownMapsAreRecovered)
{
    const bool refine = GetParam();
    const cv::Mat square = (cv::Mat_<double>(2, 4) << 0, 1, 1, 0, 0, 0, 1, 1);
    struct Case
    {
        const char *name;
        cv::Matx33d H;
    };
    const Case cases[] = {{"identity", cv::Matx33d::eye()},
                          {"scale2", cv::Matx33d(2, 0, 0, 0, 2, 0, 0, 0, 1)},
                          {"translation", cv::Matx33d(1, 0, 3.5, 0, 1, -2, 0, 0, 1)},
                          {"projective", cv::Matx33d(1.2, 0.1, 3, -0.2, 0.9, 1, 0.05, -0.03, 1)}};
    for (const Case &c : cases) {
        const cv::Mat_<double> H =
            cv::homographyFromPointSets(square, applyHomography(c.H, square), refine);
        ASSERT_EQ(H.rows, 3) << c.name;
        // A homography is defined up to a factor. The result is scaled to H(2,2) = 1, as are the
        // four reference matrices, and without that the element by element comparison below would
        // mean nothing.
        EXPECT_NEAR(H(2, 2), 1.0, 1e-12) << c.name;
        for (int i = 0; i < 9; ++i)
            EXPECT_NEAR(H(i / 3, i % 3), c.H(i / 3, i % 3), 1e-8) << c.name << " " << i;
    }
}

// With more points than needed and noise in the targets there is no exact answer, so the fit is
// held against both OpenCV's solution and the noise-free map.
TEST_P(Homography, AgreesWithOpenCvOnNoisyPoints)
{
    const bool refine = GetParam();
    std::mt19937 rng(5);
    std::uniform_real_distribution<double> coord(-10, 10);
    std::normal_distribution<double> noise(0, 0.01);
    // For coordinates within 10 of the origin the denominator 0.004x - 0.002y + 1 stays between
    // 0.94 and 1.06, so no point comes near infinity.
    const cv::Matx33d truth(0.9, -0.2, 4, 0.15, 1.1, -3, 0.004, -0.002, 1);
    for (int trial = 0; trial < 5; ++trial) {
        // The trials use 8, 12, 16, 20 and 24 points.
        const int n = 8 + 4 * trial;
        cv::Mat first(2, n, CV_64F);
        for (int i = 0; i < n; ++i) {
            first.at<double>(0, i) = coord(rng);
            first.at<double>(1, i) = coord(rng);
        }
        cv::Mat second = applyHomography(truth, first);
        for (int i = 0; i < n; ++i) {
            second.at<double>(0, i) += noise(rng);
            second.at<double>(1, i) += noise(rng);
        }
        const cv::Mat_<double> H = cv::homographyFromPointSets(first, second, refine);
        // Method 0 is the plain least squares fit over all points, without outlier rejection.
        // OpenCV wants one point per row here, hence the transposes.
        const cv::Mat ref = cv::findHomography(first.t(), second.t(), 0);
        ASSERT_FALSE(ref.empty());
        // Compare by what matters: where the two maps send the points.
        const cv::Mat a = applyHomography(cv::Matx33d(H), first);
        const cv::Mat b = applyHomography(cv::Matx33d(ref), first);
        // NORM_INF is the largest difference in a single coordinate. The two fits must agree
        // within 0.02, while the true map is allowed 0.05 because the noise with deviation 0.01
        // shifts both fits away from it.
        EXPECT_LT(cv::norm(a, b, cv::NORM_INF), 0.02) << "trial " << trial;
        EXPECT_LT(cv::norm(a, applyHomography(truth, first), cv::NORM_INF), 0.05)
            << "trial " << trial;
    }
}

// The first four arguments are the source corners and the next four their targets in the same
// order: (0,0) goes to (1,1), (4,0) to (5,2), (4,3) to (6,6) and (0,3) to (0,4). Four pairs are
// met exactly, so the residual is only rounding.
TEST_P(Homography, FourPointFormMatchesTheSetForm)
{
    const bool refine = GetParam();
    const cv::Mat_<double> H =
        cv::homographyFrom4Points(pt2(0, 0), pt2(4, 0), pt2(4, 3), pt2(0, 3), pt2(1, 1), pt2(5, 2),
                                  pt2(6, 6), pt2(0, 4), refine);
    const cv::Mat first = (cv::Mat_<double>(2, 4) << 0, 4, 4, 0, 0, 0, 3, 3);
    const cv::Mat second = (cv::Mat_<double>(2, 4) << 1, 5, 6, 0, 1, 2, 6, 4);
    EXPECT_LT(cv::norm(applyHomography(cv::Matx33d(H), first), second, cv::NORM_INF), 1e-8);
}

// The generator replaces the default numeric suffixes, so reports show "direct" for false and
// "refined" for true.
INSTANTIATE_TEST_SUITE_P(DirectAndRefined, Homography, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool> &i) {
                             return i.param ? "refined" : "direct";
                         });

// The parameterised tests are registered under DirectAndRefined/Homography, so this plain TEST can
// use the suite name Homography without clashing with their fixture class.
TEST(Homography, RefusesSetsOfTheWrongShape)
{
    LogCapture log;
    // Three pairs are too few for the eight unknowns of a homography, and 5 against 4 columns
    // cannot be paired. Both give an empty matrix.
    EXPECT_TRUE(cv::homographyFromPointSets(cv::Mat::zeros(2, 3, CV_64F),
                                            cv::Mat::zeros(2, 3, CV_64F), false)
                    .empty());
    EXPECT_TRUE(cv::homographyFromPointSets(cv::Mat::zeros(2, 5, CV_64F),
                                            cv::Mat::zeros(2, 4, CV_64F), true)
                    .empty());
    EXPECT_TRUE(log.contains("cv::homographyFromPointSets"));
}

// ---- Spherical coordinates and Pluecker lines ----

TEST(Polar, ConvertsKnownPoints)
{
    // The outputs are r, the distance from the origin, phi, the angle in the xy plane measured
    // from +x, and theta, the angle down from +z.
    struct Case
    {
        double x, y, z, r, phi, theta;
    };
    // The last row gives phi = pi because the point lies on the negative x side, and theta =
    // acos(-1/sqrt(2)) = 3 pi / 4. On the z axis phi has no natural value and comes out as 0; at
    // the origin all three are 0, not the NaN that a division by r would give.
    const Case cases[] = {{1, 0, 0, 1, 0, CV_PI / 2},
                          {0, 0, 2, 2, 0, 0},
                          {0, -1, 0, 1, -CV_PI / 2, CV_PI / 2},
                          {0, 0, 0, 0, 0, 0},
                          {-1, 0, -1, std::sqrt(2.0), CV_PI, 3 * CV_PI / 4}};
    for (const Case &c : cases) {
        const cv::Mat polar = cv::Points2Polar(cv::Mat(cv::Matx31d(c.x, c.y, c.z)));
        expectNear(polar, {c.r, c.phi, c.theta}, 1e-12);
        // w = 2 is not divided out: only x, y, z count.
        expectNear(cv::Points2Polar(pt(c.x, c.y, c.z, 2)), {c.r, c.phi, c.theta}, 1e-12);
        // The way back adds a fourth row with w = 1, even though the polar form has three rows.
        expectNear(cv::Polar2Points(polar), {c.x, c.y, c.z, 1}, 1e-12);
    }
}

// Converts 1015 columns and then the first 1014 of them, and demands bit-equal results for the
// shared columns. Any difference in the arithmetic between a large and a slightly smaller input
// would show up here.
TEST(Polar, ParallelPathEqualsSerialPathAndRoundTrips)
{
    std::mt19937 rng(3);
    std::uniform_real_distribution<double> coord(-50, 50);
    cv::Mat points(4, 1015, CV_64F);
    for (int i = 0; i < points.cols; ++i) {
        for (int r = 0; r < 3; ++r)
            points.at<double>(r, i) = coord(rng);
        points.at<double>(3, i) = 1;
    }
    // Puts the origin into the bulk data, so its special handling is tested there as well. setTo
    // also clears w, which the next line restores to 1 for the round trip comparison.
    points.col(7).setTo(0.0);
    points.at<double>(3, 7) = 1;
    const cv::Mat parallel = cv::Points2Polar(points);
    const cv::Mat serial = cv::Points2Polar(points.colRange(0, 1014).clone());
    ASSERT_EQ(parallel.cols, 1015);
    EXPECT_EQ(cv::norm(parallel.colRange(0, 1014), serial, cv::NORM_INF), 0.0);
    EXPECT_LT(cv::norm(cv::Polar2Points(parallel), points, cv::NORM_INF), 1e-10);

    // The image form gives the same numbers pixel by pixel.
    cv::Mat img = points.rowRange(0, 3).t();
    // The transpose has one point per row, and 1015 = 5 * 203, so this becomes a 5x203 image with
    // three channels. Pixels in row-major order then correspond to the columns of points, which is
    // what lets the reshape below undo it.
    img = img.clone().reshape(3, 5);
    const cv::Mat polarImg = cv::Points2Polar(img);
    ASSERT_EQ(polarImg.type(), CV_64FC3);
    EXPECT_EQ(cv::norm(polarImg.reshape(1, 1015).t(), parallel, cv::NORM_INF), 0.0);
    EXPECT_LT(cv::norm(cv::Polar2Points(polarImg), img, cv::NORM_INF), 1e-10);
}

// The log accumulates, so the check for no lines has to come right after the empty Points2Polar
// call and before the call with the wrong type. An empty matrix is silent for Points2Polar but is
// reported by Polar2Points.
TEST(Polar, UnusableInput)
{
    LogCapture log;
    EXPECT_TRUE(cv::Points2Polar(cv::Mat()).empty());
    EXPECT_TRUE(log.lines().isEmpty());
    EXPECT_TRUE(cv::Points2Polar(cv::Mat::zeros(3, 4, CV_32F)).empty());
    EXPECT_TRUE(log.contains("cv::Points2Polar"));
    EXPECT_TRUE(cv::Polar2Points(cv::Mat()).empty());
    EXPECT_TRUE(log.contains("cv::Polar2Points"));
}

TEST(Pluecker, MatrixAndDualMeetPlanes)
{
    const cv::Mat a = pt(1, 2, 3), b = pt(4, -1, 0);
    // The matrix is antisymmetric in its two points: equal points cancel to zero, and swapping
    // them flips the sign.
    EXPECT_EQ(cv::norm(cv::PlueckerMatrix(a, a)), 0.0);
    EXPECT_EQ(cv::norm(cv::PlueckerMatrix(a, b) + cv::PlueckerMatrix(b, a)), 0.0);
    // The line meets the plane z = 1 at the point of parameter 2/3 from a.
    cv::Mat X = cv::PlueckerMatrix(a, b) * cv::Mat(cv::Matx41d(0, 0, 1, -1));
    // The product is known only up to a factor, so it is divided by w before comparing. The line
    // is (1,2,3) + t(3,-3,-3); z = 1 needs t = 2/3, which gives (3, 0, 1).
    X /= X.at<double>(3);
    expectNear(X, {3, 0, 1, 1}, 1e-12);

    // Line along x through the origin; with (0, 1, 0) the plane is z = 0.
    const cv::Vec3d pa(0, 0, 0), pb(1, 0, 0);
    const cv::Vec3d m = pa.cross(pb), d = 1.0 * pb - 1.0 * pa;
    // The six coordinates are ordered moment first, then direction. Here the moment is zero
    // because the line passes through the origin, so p is (0, 0, 0, 1, 0, 0).
    const cv::Mat p = (cv::Mat_<double>(6, 1) << m[0], m[1], m[2], d[0], d[1], d[2]);
    const cv::Mat plane = cv::PlueckerDualMatrix(p).t() * pt(0, 1, 0);
    EXPECT_EQ(plane.at<double>(0), 0.0);
    EXPECT_EQ(plane.at<double>(1), 0.0);
    // Only the z coefficient may differ from zero. Its size and sign are left open because any
    // multiple describes the same plane.
    EXPECT_NE(plane.at<double>(2), 0.0);
    EXPECT_EQ(plane.at<double>(3), 0.0);
}

// ---- Intersections and triangle tests ----

TEST(IntersectSegments2D, StatusTable)
{
    struct Case
    {
        const char *name;
        double a[2], b[2], c[2], d[2];
        // True when the two infinite lines meet in one point, which is when the function returns a
        // point. It does not mean that the segments touch: in "outside" the lines meet at (3,0),
        // beyond b = (1,0), and the status is 0.
        bool hit;
        double x, y;
        // 0 means that the segments do not meet and 1 that they cross inside both; 3, 4, 5 and 6
        // mean the meeting point is the end a, b, c or d.
        int status;
    };
    const Case cases[] = {
        {"cross", {0, 0}, {2, 2}, {0, 2}, {2, 0}, true, 1, 1, 1},
        {"parallel", {0, 0}, {1, 0}, {0, 1}, {1, 1}, false, 0, 0, 0},
        {"collinear", {0, 0}, {1, 0}, {2, 0}, {3, 0}, false, 0, 0, 0},
        {"atB", {0, 0}, {2, 0}, {2, -1}, {2, 1}, true, 2, 0, 4},
        {"atA", {0, 0}, {2, 0}, {0, -1}, {0, 1}, true, 0, 0, 3},
        {"atC", {0, -1}, {0, 1}, {0, 0}, {2, 0}, true, 0, 0, 5},
        {"atD", {0, -1}, {0, 1}, {2, 0}, {0, 0}, true, 0, 0, 6},
        {"outside", {0, 0}, {1, 0}, {3, -1}, {3, 1}, true, 3, 0, 0},
    };
    for (const Case &c : cases) {
        // Starts at a value that no case expects, so a call that fails to write the status is
        // noticed.
        int status = -1;
        const cv::Mat p = cv::intersectSegments2D(pt(c.a[0], c.a[1]), pt(c.b[0], c.b[1]),
                                                  pt(c.c[0], c.c[1]), pt(c.d[0], c.d[1]), &status);
        EXPECT_EQ(status, c.status) << c.name;
        ASSERT_EQ(p.empty(), !c.hit) << c.name;
        if (c.hit)
            expectNear(p, {c.x, c.y, 0, 1}, 1e-12);
    }
}

// The corners lie on the unit circle. The results match twice the triangle's area times (x² + y² -
// 1): the area is 1, so the centre gives 2 * (0 - 1) = -2 and (5,5) gives 2 * (50 - 1) = 98.
// Negative is inside, zero on the circle and positive outside, and swapping B and C does not
// change the sign.
TEST(InCircle, SignTellsInsideOnOutsideForBothOrders)
{
    const cv::Mat A = pt(1, 0), B = pt(0, 1), C = pt(-1, 0);
    const std::pair<cv::Mat, double> cases[] = {{pt(0, 0), -2}, {pt(5, 5), 98}, {pt(0, -1), 0}};
    for (const auto &c : cases) {
        EXPECT_NEAR(cv::inCircle(c.first, A, B, C), c.second, 1e-12);
        EXPECT_NEAR(cv::inCircle(c.first, A, C, B), c.second, 1e-12);
    }
    // Collinear corners have no circle, and the result is then exactly -1 whatever the point.
    EXPECT_EQ(cv::inCircle(pt(5, 5), pt(0, 0), pt(1, 1), pt(2, 2)), -1.0);
}

// Points inside or within an edge count for both corner orders. A corner itself counts only for
// the counter-clockwise order: (4,0) is in for (0,0),(4,0),(0,4) and out once the last two are
// swapped.
TEST(PointInTriangle, EdgesAndCornersByOrientation)
{
    struct Case
    {
        double px, py;
        bool ccw, cw;
    };
    // Counter-clockwise (0,0),(4,0),(0,4) and the same corners clockwise.
    const Case cases[] = {{1, 1, true, true},  {3, 3, false, false}, {2, 0, true, true},
                          {4, 0, true, false}, {0, 0, true, false},  {-1, 0, false, false}};
    for (const Case &c : cases) {
        EXPECT_EQ(cv::pointInTriangle(pt(c.px, c.py), pt(0, 0), pt(4, 0), pt(0, 4)), c.ccw)
            << c.px << "," << c.py;
        EXPECT_EQ(cv::pointInTriangle(pt(c.px, c.py), pt(0, 0), pt(0, 4), pt(4, 0)), c.cw)
            << c.px << "," << c.py;
    }
}

TEST(PointInTriangle, CollinearCornersCoverOnlyTheirLine)
{
    EXPECT_TRUE(cv::pointInTriangle(pt(1, 1), pt(0, 0), pt(1, 1), pt(2, 2)));
    EXPECT_FALSE(cv::pointInTriangle(pt(1, 0), pt(0, 0), pt(1, 1), pt(2, 2)));
}

// The cases differ in why the ray misses: "behind" would need a negative ray parameter, "parallel"
// does not reach the plane, and "beside" meets it at (2,2,0), outside the triangle. "backFace"
// arrives from below with a direction of length 2, so neither the side nor the length of the
// direction matters.
TEST(IntersectRayTriangle, HitsMissesAndParallelRays)
{
    const cv::Mat A = pt(0, 0, 0), B = pt(1, 0, 0), C = pt(0, 1, 0), O = pt(0.25, 0.25, 1);
    struct Case
    {
        const char *name;
        cv::Mat origin, dir;
        bool hit;
    };
    const Case cases[] = {{"down", O, pt(0, 0, -1, 0), true},
                          {"behind", O, pt(0, 0, 1, 0), false},
                          {"parallel", O, pt(1, 0, 0, 0), false},
                          {"beside", pt(2, 2, 1), pt(0, 0, -1, 0), false},
                          {"backFace", pt(0.25, 0.25, -1), pt(0, 0, 2, 0), true}};
    for (const Case &c : cases) {
        const cv::Mat X = cv::intersectRayTriangle(A, B, C, c.origin, c.dir);
        ASSERT_EQ(!X.empty(), c.hit) << c.name;
        if (c.hit)
            expectNear(X, {0.25, 0.25, 0, 1}, 1e-12);
    }
    // A degenerate (collinear) triangle is never hit.
    EXPECT_TRUE(cv::intersectRayTriangle(A, B, pt(2, 0, 0), O, pt(0, 0, -1, 0)).empty());
}

TEST(PointsOnSegment, OrdersAndDeduplicates)
{
    EXPECT_DOUBLE_EQ(cv::segmentParameter(pt(2, 1), pt(0, 0), pt(4, 2)), 0.5);
    // For this segment the parameter is read from the x coordinates, 1/4 = 0.25. A perpendicular
    // projection of (1,5) would give 14/20 = 0.7, so the function expects points that already lie
    // on the line.
    EXPECT_DOUBLE_EQ(cv::segmentParameter(pt(1, 5), pt(0, 0), pt(4, 2)), 0.25);

    // Along the segment from x = 0 to 4, the points at -1 and 5 fall outside and are dropped, and
    // the rest are sorted to 1, 1, 3.
    const QList<cv::Mat> input = {pt(3, 0), pt(-1, 0), pt(1, 0), pt(1, 0), pt(5, 0)};
    QList<cv::Mat> points = input;
    cv::pointsOnSegment(pt(0, 0), pt(4, 0), points, false);
    ASSERT_EQ(points.size(), 3);
    EXPECT_EQ(points[0].at<double>(0), 1);
    EXPECT_EQ(points[1].at<double>(0), 1);
    EXPECT_EQ(points[2].at<double>(0), 3);
    // input[2] is the first of the two equal points, so points with the same parameter also keep
    // their input order.
    EXPECT_EQ(points[0].data, input[2].data); // shared, not copied

    // The function edits the list in place, so the original is restored before the run with
    // duplicate removal, which leaves 1 and 3.
    points = input;
    cv::pointsOnSegment(pt(0, 0), pt(4, 0), points, true);
    ASSERT_EQ(points.size(), 2);
    EXPECT_EQ(points[1].at<double>(0), 3);
}

// With the flag false, columns are divided by their last entry: (2,4,6,2) becomes (1,2,3,1). With
// true they are scaled to unit length over all rows, w included, so (1,1,1,1) becomes four times
// 0.5.
TEST(NormalizeHom, PerColumnRules)
{
    cv::Mat m4 = (cv::Mat_<double>(4, 2) << 2, 0, 4, 3, 6, 0, 2, 1);
    cv::normalizeHom(m4, false);
    expectNear(m4, {1, 0, 2, 3, 3, 0, 1, 1});
    cv::Mat m3 = (cv::Mat_<double>(3, 1) << 2, 4, 2);
    cv::normalizeHom(m3, false);
    // With three rows x and y are divided by the third entry, while that entry keeps its value 2.
    expectNear(m3, {1, 2, 2});
    cv::Mat u3 = (cv::Mat_<double>(3, 1) << 3, 0, 4);
    cv::normalizeHom(u3, true);
    expectNear(u3, {0.6, 0, 0.8});
    cv::Mat u4 = pt(1, 1, 1, 1);
    cv::normalizeHom(u4, true);
    expectNear(u4, {0.5, 0.5, 0.5, 0.5});

    LogCapture log;
    // Two rows fit neither form. The matrix stays as it was and the call is logged.
    cv::Mat two = (cv::Mat_<double>(2, 1) << 1, 2);
    cv::normalizeHom(two, false);
    expectNear(two, {1, 2});
    EXPECT_TRUE(log.contains("cv::normalizeHom"));
}

// ---- Planes ----

TEST(Planes, FromPointNormalAndNormalisation)
{
    // The normal is scaled to length 1 and d = -n.p; the whole plane is then negated if d is
    // positive. In the second line n.p = -5 would give d = 5, so (0,0,1,5) becomes (0,0,-1,-5).
    // With d = 0, as in the third, the given direction is kept.
    expectNear(cv::planeFromPointNormal({0, 0, 5}, {0, 0, 2}), {0, 0, 1, -5});
    expectNear(cv::planeFromPointNormal({0, 0, -5}, {0, 0, 1}), {0, 0, -1, -5});
    expectNear(cv::planeFromPointNormal({3, 1, 0}, {0, 0, -1}), {0, 0, -1, 0});

    // The columns are the planes (0,0,2,4) and (3,0,4,-10). With false they are divided by the
    // normal's length, 2 and 5, and the first is negated because its d would be 2. With true the
    // divisor is the length of all four entries, sqrt(4 + 16), and no sign is changed.
    cv::Mat planes = (cv::Mat_<double>(4, 2) << 0, 3, 0, 0, 2, 4, 4, -10);
    cv::Mat copy = planes.clone();
    cv::normalizePlanes(planes, false);
    expectNear(planes, {0, 0.6, 0, 0, -1, 0.8, -2, -2});
    cv::normalizePlanes(copy, true);
    expectNear(copy.col(0), {0, 0, 2 / std::sqrt(20.0), 4 / std::sqrt(20.0)});
}

// The distance function normalises its arguments in place, so callers see their points with w = 1
// and their planes with unit normals afterwards. Both columns stand for the point (1,2,3), which
// lies 2 away from z = 1.
TEST(Planes, DistancesNormaliseTheCallersMatrices)
{
    cv::Mat points = (cv::Mat_<double>(4, 2) << 1, 2, 2, 4, 3, 6, 1, 2);
    cv::Mat plane = pt(0, 0, 2, -2);
    expectNear(cv::pointPlaneDistances(points, plane), {2, 2});
    expectNear(plane, {0, 0, 1, -1});
    expectNear(points.col(1), {1, 2, 3, 1});

    cv::Mat planes = (cv::Mat_<double>(4, 2) << 0, 1, 0, 0, 1, 0, 0, 0);
    // Depends on the call above: the second column is now (1,2,3), no longer (2,4,6). Points and
    // planes are paired by column, so the first point is measured against z = 0, giving 3, and the
    // second against x = 0, giving 1.
    expectNear(cv::pointPlaneDistances(points.rowRange(0, 3).clone(), planes), {3, 1});

    LogCapture log;
    // Two points against three planes cannot be paired.
    EXPECT_TRUE(cv::pointPlaneDistances(points, cv::Mat::zeros(4, 3, CV_64F)).empty());
}

// The coefficients are not normalised: with w = 2 the z coefficient is the determinant of the x, y
// and w rows, 2 * 2 * 2 = 8. Swapping two points negates the plane.
TEST(Planes, ThroughThreePoints)
{
    struct Case
    {
        cv::Mat a, b, c;
        std::vector<double> plane;
    };
    const Case cases[] = {{pt(0, 0, 0), pt(1, 0, 0), pt(0, 1, 0), {0, 0, 1, 0}},
                          {pt(0, 0, 0), pt(0, 1, 0), pt(1, 0, 0), {0, 0, -1, 0}},
                          {pt(0, 0, 0, 2), pt(2, 0, 0, 2), pt(0, 2, 0, 2), {0, 0, 8, 0}},
                          {pt(0, 0, 3), pt(1, 0, 3), pt(0, 1, 3), {0, 0, 1, -3}},
                          // Collinear points span no plane: all zero.
                          {pt(0, 0, 0), pt(1, 1, 1), pt(2, 2, 2), {0, 0, 0, 0}}};
    for (const Case &c : cases)
        expectNear(cv::planeFrom3Points(c.a, c.b, c.c), c.plane);

    // Independent check: the plane contains its three points.
    const cv::Mat a = pt(1, 2, 3), b = pt(-2, 0.5, 4), c = pt(0, -1, -1);
    const cv::Mat p = cv::planeFrom3Points(a, b, c);
    for (const cv::Mat &x : {a, b, c})
        EXPECT_NEAR(p.dot(x), 0.0, 1e-12);

    // The distance carries no sign: 5 above the plane and 5 below it give the same result.
    EXPECT_NEAR(cv::distanceToPlane3Points(pt(0, 0, 5), pt(0, 0, 0), pt(1, 0, 0), pt(0, 1, 0)), 5,
                1e-12);
    EXPECT_NEAR(cv::distanceToPlane3Points(pt(0, 0, -5), pt(0, 0, 0), pt(1, 0, 0), pt(0, 1, 0)), 5,
                1e-12);
    EXPECT_NEAR(cv::distanceToPlane3Points(pt(7, -3, 2), pt(0, 0, 0), pt(0, 1, 0), pt(0, 0, 1)), 7,
                1e-12);
}

// The arguments are the plane, a point on the line and the direction, which has w = 0 and need not
// be a unit vector. From (0,0,7) along x, the plane x + y = 2 is met at (2,0,7).
TEST(Planes, LineIntersectionAndProjection)
{
    expectNear(cv::intersectLinePlane(pt(0, 0, 1, -1), pt(0, 0, 5), pt(0, 0, -2, 0)), {0, 0, 1, 1});
    expectNear(cv::intersectLinePlane(pt(1, 1, 0, -2), pt(0, 0, 7), pt(1, 0, 0, 0)), {2, 0, 7, 1});
    // A line parallel to the plane has no finite meet.
    const cv::Mat none = cv::intersectLinePlane(pt(0, 0, 1, -1), pt(0, 0, 5), pt(1, 0, 0, 0));
    // Dividing by the zero product of normal and direction may leave an infinity or a NaN
    // depending on the coordinate, so one non-finite value among x and z is enough.
    EXPECT_FALSE(std::isfinite(none.at<double>(0)) && std::isfinite(none.at<double>(2)));

    expectNear(cv::projectPointsOnPlane(pt(1, 2, 3), pt(0, 0, 2, -2)), {1, 2, 1, 1});
    // The second column is the origin written with w = 2, so w has to be divided out. Both columns
    // end at (1,1,1): the first already lies on x + y + z = 3, and the origin moves there along
    // the normal.
    const cv::Mat pts = (cv::Mat_<double>(4, 2) << 1, 0, 1, 0, 1, 0, 1, 2);
    const cv::Mat plane = pt(1, 1, 1, -3);
    const cv::Mat proj = cv::projectPointsOnPlane(pts, plane);
    expectNear(proj.col(0), {1, 1, 1, 1});
    expectNear(proj.col(1), {1, 1, 1, 1});
}

// ---- Bounding boxes and point means ----

TEST(Boxes, CornersCentresAndFaces)
{
    // The eight corners run around the lower z face and then, in the same order, around the upper
    // one. Column 0 is therefore the minimum corner and column 6 the maximum, which is why the
    // checks below look at these two.
    const cv::Mat box = cv::boundingBoxCorners({pt(1, 2, 3), pt(4, 0, 5)}, 0);
    expectNear(box, {1, 1, 4, 4, 1, 1, 4, 4, //
                     0, 2, 2, 0, 0, 2, 2, 0, //
                     3, 3, 3, 3, 5, 5, 5, 5, //
                     1, 1, 1, 1, 1, 1, 1, 1});
    // The margin is added on each side, so (1,0,3) moves to (0,-1,2) and (4,2,5) to (5,3,6).
    const cv::Mat wide = cv::boundingBoxCorners({pt(1, 2, 3), pt(4, 0, 5)}, 1);
    expectNear(wide.col(0), {0, -1, 2, 1});
    expectNear(wide.col(6), {5, 3, 6, 1});

    // A 4x4 matrix in the list counts as a point through its translation column, here (10,20,30).
    // Empty entries are skipped.
    cv::Mat motion = cv::Mat::eye(4, 4, CV_64F);
    motion.at<double>(0, 3) = 10;
    motion.at<double>(1, 3) = 20;
    motion.at<double>(2, 3) = 30;
    const cv::Mat withMotion = cv::boundingBoxCorners({motion, pt(0, 0, 0), cv::Mat()}, 0);
    expectNear(withMotion.col(0), {0, 0, 0, 1});
    expectNear(withMotion.col(6), {10, 20, 30, 1});

    // A list of only empty entries still gives a box, the margin around the origin, whereas an
    // empty list gives an empty matrix.
    const cv::Mat onlyEmpty = cv::boundingBoxCorners({cv::Mat(), cv::Mat()}, 2);
    expectNear(onlyEmpty.col(0), {-2, -2, -2, 1});
    expectNear(onlyEmpty.col(6), {2, 2, 2, 1});
    EXPECT_TRUE(cv::boundingBoxCorners({}, 1).empty());

    const QList<cv::Mat> faces = cv::boxFaceCenters(box);
    // The order is the box centre, then the faces at +x, -x, +y, -y, +z and -z.
    const std::vector<std::vector<double>> expected = {
        {2.5, 1, 4, 1}, {4, 1, 4, 1},   {1, 1, 4, 1},  {2.5, 2, 4, 1},
        {2.5, 0, 4, 1}, {2.5, 1, 5, 1}, {2.5, 1, 3, 1}};
    ASSERT_EQ(faces.size(), 7);
    for (int i = 0; i < 7; ++i)
        expectNear(faces[i], expected[i]);
}

// An empty list yields the origin with w = 1, so the result is a usable point without a division
// by zero.
TEST(Boxes, MeanPointKeepsWOne)
{
    expectNear(cv::meanPoint({pt(2, 4, 6), pt(4, 8, 10)}), {3, 6, 8, 1});
    expectNear(cv::meanPoint({pt(1, 1, 1), pt(2, 2, 2), pt(6, 0, 3)}), {3, 1, 2, 1});
    expectNear(cv::meanPoint({}), {0, 0, 0, 1});
}

// ---- Conics and ellipses ----

namespace {

// Samples n points of an ellipse: computed in its own axes, rotated by angle, then shifted to (cx,
// cy). The offset 0.1 keeps the samples from starting on an axis end, and the constant z = 7 must
// have no effect on the planar fit.
QList<cv::Mat> ellipsePoints(double cx, double cy, double a, double b, double angle, int n)
{
    QList<cv::Mat> pts;
    for (int i = 0; i < n; ++i) {
        const double t = 2 * CV_PI * i / n + 0.1;
        const double x = a * std::cos(t), y = b * std::sin(t);
        pts << pt(cx + x * std::cos(angle) - y * std::sin(angle),
                  cy + x * std::sin(angle) + y * std::cos(angle), 7);
    }
    return pts;
}

} // namespace

// An axis direction is ambiguous by half a turn, and the incoming angle settles it. In these cases
// a negative input leads to a result above -pi and up to 0, any other input to one above 0 and up
// to pi: the same tilt of pi/6 comes out as pi/6 for 0 and as pi/6 - pi = -5 pi/6 for -0.1.
TEST(Conics, FitAndDecomposeEllipses)
{
    struct Case
    {
        const char *name;
        double cx, cy, a, b, rotation; // the points' own ellipse
        double incoming, angle;        // angle in, expected angle out
    };
    const Case cases[] = {
        {"tilted", 2, 1, 3, 1, CV_PI / 6, 0, CV_PI / 6},
        {"tiltedNegative", 2, 1, 3, 1, CV_PI / 6, -0.1, -5 * CV_PI / 6},
        {"diagonal", 0, 0, 3, 1, CV_PI / 4, 0, CV_PI / 4},
        // Axis-aligned ellipses follow their major axis whatever came in; an
        // ellipse whose longer axis lies along y must not come out along x.
        {"alongX", 0, 0, 3, 1, 0, 0.7, CV_PI},
        {"alongXNegative", 0, 0, 3, 1, 0, -0.7, 0},
        {"alongY", 5, -2, 3, 1, CV_PI / 2, 0, CV_PI / 2},
        {"alongYNegative", 5, -2, 3, 1, CV_PI / 2, -2, -CV_PI / 2},
    };
    for (const Case &c : cases) {
        cv::Mat_<double> conic = cv::fitConic(ellipsePoints(c.cx, c.cy, c.a, c.b, c.rotation, 12));
        double x0 = 0, y0 = 0, a = 0, b = 0, angle = c.incoming;
        ASSERT_TRUE(cv::decomposeConicEllipse(conic, x0, y0, a, b, angle)) << c.name;
        EXPECT_NEAR(x0, c.cx, 1e-6) << c.name;
        EXPECT_NEAR(y0, c.cy, 1e-6) << c.name;
        EXPECT_NEAR(a, c.a, 1e-6) << c.name;
        EXPECT_NEAR(b, c.b, 1e-6) << c.name;
        EXPECT_NEAR(angle, c.angle, 1e-6) << c.name;
        // The angle must point along the a axis: the point at distance a in
        // that direction lies on the conic.
        const cv::Vec3d onAxis(x0 + a * std::cos(angle), y0 + a * std::sin(angle), 1);
        EXPECT_NEAR(onAxis.dot(cv::Matx33d(conic) * onAxis), 0.0, 1e-6) << c.name;
    }
}

// A circle has no longer axis to follow, so the caller's angle must come back bit for bit, hence
// the exact comparison.
TEST(Conics, CircleKeepsItsAngle)
{
    cv::Mat_<double> conic = cv::fitConic(ellipsePoints(1, -1, 2, 2, 0, 7));
    double x0 = 0, y0 = 0, a = 0, b = 0, angle = 0.42;
    ASSERT_TRUE(cv::decomposeConicEllipse(conic, x0, y0, a, b, angle));
    EXPECT_NEAR(x0, 1, 1e-9);
    EXPECT_NEAR(y0, -1, 1e-9);
    EXPECT_NEAR(a, 2, 1e-9);
    EXPECT_NEAR(b, 2, 1e-9);
    EXPECT_EQ(angle, 0.42);
}

TEST(Conics, RejectsWhatIsNoEllipse)
{
    // A conic has six coefficients up to a common factor, so it takes at least five points; four
    // give an empty matrix.
    EXPECT_TRUE(cv::fitConic(ellipsePoints(0, 0, 2, 1, 0, 4)).empty());

    LogCapture log;
    struct Case
    {
        const char *name;
        cv::Matx33d C;
    };
    // These are x² - y = 0, x² - y² = 1 and a matrix with a NaN entry. The upper left 2x2
    // determinant is 0 for the first and -1 for the second, while an ellipse needs it positive.
    const Case cases[] = {{"parabola", cv::Matx33d(1, 0, 0, 0, 0, -0.5, 0, -0.5, 0)},
                          {"hyperbola", cv::Matx33d(1, 0, 0, 0, -1, 0, 0, 0, -1)},
                          {"nan", cv::Matx33d(NaN, 0, 0, 0, 1, 0, 0, 0, -1)}};
    for (const Case &c : cases) {
        cv::Mat_<double> conic(c.C);
        double x0 = 5, y0 = 5, a = 5, b = 5, angle = 5;
        EXPECT_FALSE(cv::decomposeConicEllipse(conic, x0, y0, a, b, angle)) << c.name;
        // On refusal the outputs keep their starting values, 5 * 5 = 25 in sum, so a caller's
        // previous ellipse survives.
        EXPECT_EQ(x0 + y0 + a + b + angle, 25.0) << c.name;
    }
    EXPECT_TRUE(log.contains("Conic is not a ellipse"));
}

// ---- Polylines, hulls and planar measures ----

TEST(PlanarMeasures, DistancesProjectionAndArea)
{
    EXPECT_DOUBLE_EQ(cv::pointLineDistance2D(pt2(0, 1, 0), pt2(0, 5)), 5);
    // The point (0,-10,-2) is (0,5) once divided by w, so it has the same distance as the line
    // above.
    EXPECT_DOUBLE_EQ(cv::pointLineDistance2D(pt2(0, 1, 0), pt2(0, -10, -2)), 5);
    expectNear(cv::projectPointOntoLine2D(pt2(0, 1, 0), pt2(3, 4)), {3, 0, 1});
    expectNear(cv::projectPointOntoLine2D(pt2(1, -1, 0), pt2(2, 0)), {1, 1, 1}); // onto y = x

    // The first two triples span the line, here the x axis, and the third is the point: sqrt(3² +
    // 4²) = 5. The line counts as infinite, since x = 5 lies beyond its second point at 2.
    EXPECT_DOUBLE_EQ(cv::pointLineDistance3D(0, 0, 0, 2, 0, 0, 5, 3, 4), 5);

    EXPECT_NEAR(cv::triangleArea3D(pt(0, 0, 0), pt(2, 0, 0), pt(0, 3, 0)), 3, 1e-12);
    EXPECT_NEAR(cv::triangleArea3D(pt(1, 1, 1), pt(2, 2, 2), pt(4, 4, 4)), 0, 1e-12);
    // The edge vectors (0,0,2) and (5,1,1) have the cross product (-2,10,0), and half its length
    // is sqrt(104) / 2 = sqrt(26).
    EXPECT_NEAR(cv::triangleArea3D(pt(0, 0, 0), pt(0, 0, 2), pt(5, 1, 1)), std::sqrt(26.0), 1e-12);
}

// Both end points are kept in each case with at least two points, and a single point gives an
// empty list. "flatPeak" rises 0.05 within a tolerance of 0.1 and loses its middle, while "peak"
// rises 5 and keeps it. In "bend" the point (1,0) stays although it lies between two kept points,
// so the result need not be the shortest possible polyline.
TEST(SimplifyPolyline, KeepsFirstPointLeavingTheBand)
{
    struct Case
    {
        const char *name;
        std::vector<double> xy;
        double tolerance;
        std::vector<double> kept;
    };
    const Case cases[] = {
        {"straight", {0, 0, 1, 0, 2, 0, 3, 0, 4, 0}, 0, {0, 0, 4, 0}},
        {"bend",
         {0, 0, 1, 0, 2, 0, 3, 0, 4, 3, 5, 6, 6, 9, 7, 12, 8, 15},
         0.1,
         {0, 0, 1, 0, 3, 0, 8, 15}},
        {"zigzag", {0, 0, 1, 1, 2, 0, 3, 1, 4, 0, 5, 1, 6, 0}, 0.5, {0, 0, 1, 1, 4, 0, 6, 0}},
        {"peak", {0, 0, 1, 5, 2, 0}, 0.1, {0, 0, 1, 5, 2, 0}},
        {"flatPeak", {0, 0, 1, 0.05, 2, 0}, 0.1, {0, 0, 2, 0}},
        {"twoPoints", {3, 4, 5, 6}, 1, {3, 4, 5, 6}},
        {"onePoint", {3, 4}, 1, {}},
        {"coincidentChord", {0, 0, 1, 1, 0, 0}, 0.1, {0, 0, 0, 0}},
    };
    for (const Case &c : cases) {
        // Turns the flat x, y list into an n x 2 matrix with one point per row, copying the data
        // because the table is const.
        const cv::Mat pts = cv::Mat(c.xy, true).reshape(1, static_cast<int>(c.xy.size() / 2));
        const QList<cv::Mat> kept = cv::simplifyPolyline(pts, c.tolerance);
        std::vector<double> flat;
        for (const cv::Mat &k : kept) {
            flat.push_back(k.at<double>(0));
            flat.push_back(k.at<double>(1));
            EXPECT_EQ(k.at<double>(2), 1.0);
        }
        // Compared exactly: kept points carry the input coordinates unchanged.
        EXPECT_EQ(flat, c.kept) << c.name;
    }
}

// The hull runs counter-clockwise from the leftmost point: (0,0), (4,2), (1,3). Point (3,1.5) lies
// on the edge from (0,0) to (4,2), and (2,2) is inside, so both are dropped. The index row gives
// the source columns 2, 4 and 1.
TEST(ConvexHull2D, ExampleDropsCollinearAndInnerPoints)
{
    const cv::Mat pts = (cv::Mat_<double>(3, 5) << 3, 1, 0, 2, 4, 1.5, 3, 0, 2, 2, 1, 1, 1, 1, 1);
    cv::Mat index;
    const cv::Mat hull = cv::convexHull2D(pts, index);
    expectNear(hull, {0, 4, 1, 0, 2, 3, 1, 1, 1});
    expectNear(index, {2, 4, 1});

    // Two points come back sorted by x, with the remaining row carried along unchanged.
    const cv::Mat two = (cv::Mat_<double>(3, 2) << 5, 1, 0, 0, 0, 0);
    cv::Mat idx2;
    expectNear(cv::convexHull2D(two, idx2), {1, 5, 0, 0, 0, 0});

    cv::Mat idx1;
    const cv::Mat one = (cv::Mat_<double>(3, 1) << 1, 2, 3);
    // A single point is returned as the same buffer, not a copy.
    EXPECT_EQ(cv::convexHull2D(one, idx1).data, one.data);

    cv::Mat idx0;
    EXPECT_EQ(cv::convexHull2D(cv::Mat(3, 0, CV_64F), idx0).cols, 0);
    EXPECT_EQ(idx0.cols, 0);
}

TEST(ConvexHull2D, AgreesWithOpenCv)
{
    std::mt19937 rng(17);
    for (int trial = 0; trial < 20; ++trial) {
        const int n = 3 + trial * 7;
        // The rows below the coordinates act as payload: row 2 stores the column number and row 3
        // stays 1. A hull column whose row 2 equals its index entry shows that whole columns were
        // picked.
        cv::Mat pts(4, n, CV_64F, cv::Scalar(1));
        std::vector<cv::Point2f> ref(n);
        for (int i = 0; i < n; ++i) {
            // Integer grid coordinates bring duplicates and collinear runs.
            const double x = static_cast<double>(rng() % 15), y = static_cast<double>(rng() % 15);
            pts.at<double>(0, i) = x;
            pts.at<double>(1, i) = y;
            pts.at<double>(2, i) = i;
            ref[i] = cv::Point2f(static_cast<float>(x), static_cast<float>(y));
        }
        cv::Mat index;
        const cv::Mat hull = cv::convexHull2D(pts, index);
        std::vector<int> refIdx;
        cv::convexHull(ref, refIdx, false);
        ASSERT_EQ(hull.cols, static_cast<int>(refIdx.size())) << "trial " << trial;
        ASSERT_EQ(index.cols, hull.cols);
        EXPECT_EQ(hull.rows, 4);
        // Same corner set; ours is counter-clockwise (positive area).
        double area = 0;
        for (int j = 0; j < hull.cols; ++j) {
            const int k = (j + 1) % hull.cols;
            // Shoelace sum over the closed hull, which is twice the signed area; it is positive
            // for counter-clockwise order and halved before the comparison below.
            area += hull.at<double>(0, j) * hull.at<double>(1, k) -
                    hull.at<double>(0, k) * hull.at<double>(1, j);
            const int c = index.at<int>(0, j);
            EXPECT_EQ(hull.at<double>(2, j), c);
            bool found = false;
            for (int r : refIdx)
                found = found || (ref[r] == ref[c]);
            EXPECT_TRUE(found) << "trial " << trial;
        }
        EXPECT_GT(area, 0) << "trial " << trial;
        std::vector<cv::Point2f> refHull;
        for (int r : refIdx)
            refHull.push_back(ref[r]);
        EXPECT_NEAR(area / 2, cv::contourArea(refHull), 1e-6) << "trial " << trial;
    }
}

// ---- Polygons and rectangles ----

TEST(Polygons, OffsetMovesEveryEdge)
{
    // A closed square has four edges, and each yields its own pair of points, moved to the left of
    // its direction. The edge (0,0)-(1,0) becomes (0,1)-(1,1). Neighbouring edges are not joined,
    // so eight points come out.
    const QPolygonF square = poly({{0, 0}, {1, 0}, {1, 1}, {0, 1}, {0, 0}});
    expectPoints(cv::offsetPolygon(square, 1),
                 {{0, 1}, {1, 1}, {0, 0}, {0, 1}, {1, 0}, {0, 0}, {1, 1}, {1, 0}});
    // Four points make three segments, and the zero-length one in the middle still contributes its
    // pair: 3 * 2 = 6.
    EXPECT_EQ(cv::offsetPolygon(poly({{0, 0}, {1, 0}, {1, 0}, {1, 1}}), 0.5).size(), 6);
    EXPECT_TRUE(cv::offsetPolygon(QPolygonF(), 1).isEmpty());
}

// The outline runs along one side of the line and returns along the other. In "corner" the two
// offset edges are extended to their meeting points, (11,-1) outside and (9,1) inside. In
// "stopsAtRepeat" everything after the repeated point (5,0) is ignored.
TEST(Polygons, BufferOutlines)
{
    struct Case
    {
        const char *name;
        QPolygonF line;
        std::vector<QPointF> outline;
    };
    const Case cases[] = {
        {"segment", poly({{0, 0}, {10, 0}}), {{0, -1}, {10, -1}, {10, 1}, {0, 1}}},
        {"corner",
         poly({{0, 0}, {10, 0}, {10, 10}}),
         {{0, -1}, {11, -1}, {11, 10}, {9, 10}, {9, 1}, {0, 1}}},
        {"stopsAtRepeat",
         poly({{0, 0}, {5, 0}, {5, 0}, {5, 5}}),
         {{0, -1}, {5, -1}, {5, 1}, {0, 1}}},
        // Segments in one direction: the corner is the offset shared point.
        {"straightOn",
         poly({{0, 0}, {5, 0}, {10, 0}}),
         {{0, -1}, {5, -1}, {10, -1}, {10, 1}, {5, 1}, {0, 1}}},
        // No usable segment: no outline, and nothing read before the start.
        {"repeatedStart", poly({{2, 2}, {2, 2}, {5, 5}}), {}},
        {"single", poly({{2, 2}}), {}},
        {"none", QPolygonF(), {}},
    };
    for (const Case &c : cases) {
        QPolygonF line = c.line;
        SCOPED_TRACE(c.name);
        expectPoints(cv::bufferPolyline(line, 1, -1), c.outline);
    }

    // A line of just two equal points is treated differently from "repeatedStart": the second
    // point is moved by 0.000001 in x and y, in the caller's polygon too, and that tiny segment
    // gets a four-point band.
    QPolygonF same = poly({{3, 3}, {3, 3}});
    const QPolygonF band = cv::bufferPolyline(same, 1, -1);
    EXPECT_EQ(band.size(), 4);
    EXPECT_EQ(same[1], QPointF(3.000001, 3.000001));
}

// The area relies on the first point being repeated at the end. For (0,0), (2,1), (1,3) it is (2 *
// 3 - 1 * 1) / 2 = 2.5 when closed, and 0 when the closing point is absent.
TEST(Polygons, AreaLengthAndRectangleTest)
{
    const QPolygonF square = poly({{0, 0}, {1, 0}, {1, 1}, {0, 1}, {0, 0}});
    EXPECT_DOUBLE_EQ(cv::polygonArea(square), 1);
    EXPECT_DOUBLE_EQ(cv::polygonArea(poly({{0, 0}, {2, 1}, {1, 3}, {0, 0}})), 2.5);
    EXPECT_DOUBLE_EQ(cv::polygonArea(poly({{0, 0}, {2, 1}, {1, 3}})), 0);
    // Far from the origin the area keeps its digits, and the caller's
    // polygon is left exactly as it was.
    const QPolygonF far = poly({{1e7, 1e7}, {1e7 + 2, 1e7 + 1}, {1e7 + 1, 1e7 + 3}, {1e7, 1e7}});
    QPolygonF copy = far;
    EXPECT_DOUBLE_EQ(cv::polygonArea(copy), 2.5);
    EXPECT_EQ(copy, far);

    // An open path: 5 for the first leg and 4 for the second, with no leg back to the start.
    EXPECT_DOUBLE_EQ(cv::polylineLength(poly({{0, 0}, {3, 4}, {3, 0}})), 9);
    EXPECT_DOUBLE_EQ(cv::polylineLength(poly({{1, 1}})), 0);

    EXPECT_TRUE(cv::isRectangle(poly({{0, 0}, {4, 0}, {4, 2}, {0, 2}})));
    EXPECT_FALSE(cv::isRectangle(poly({{0, 0}, {4, 0}, {0, 2}})));
}

// Without a projection matrix x and y are taken over and z is dropped. With the 2x4 matrix the
// point (1,2,3) gives (2 * 1 + 1, 2 * 2 + 1) = (3,5), with no division since there is no third
// row.
TEST(Polygons, ProjectionAndRectangles)
{
    expectPoints(cv::projectToPolygon({pt(1, 2, 3), pt(-1, 0, 9)}, cv::Mat()), {{1, 2}, {-1, 0}});
    const cv::Mat P = (cv::Mat_<double>(2, 4) << 2, 0, 0, 1, 0, 2, 0, 1);
    expectPoints(cv::projectToPolygon({pt(1, 2, 3)}, P), {{3, 5}});

    // scaleRect keeps the centre, here (5,10), whereas rectScaled multiplies position and size
    // about the origin. A factor of -1 therefore leaves the first unchanged and mirrors the second
    // to (-40,-60), with its width and height positive again.
    EXPECT_EQ(cv::scaleRect(QRectF(0, 0, 10, 20), 0.5), QRectF(2.5, 5, 5, 10));
    EXPECT_EQ(cv::scaleRect(QRectF(0, 0, 10, 20), -1), QRectF(0, 0, 10, 20));
    EXPECT_EQ(cv::rectScaled(QRectF(10, 20, 30, 40), 0.5), QRectF(5, 10, 15, 20));
    EXPECT_EQ(cv::rectScaled(QRectF(10, 20, 30, 40), -1), QRectF(-40, -60, 30, 40));

    // The left and top edges round down, the right and bottom edges up: x from -1.5 to -0.5
    // becomes -2 to 0. A negative width is turned round first, so (2, 0, -1, 1) covers x from 1 to
    // 2. Whole numbers stay put.
    const std::pair<QRectF, QRectF> snaps[] = {{QRectF(0.5, 0.5, 2, 2), QRectF(0, 0, 3, 3)},
                                               {QRectF(-1.5, 2, 1, 1.2), QRectF(-2, 2, 2, 2)},
                                               {QRectF(2, 0, -1, 1), QRectF(1, 0, 1, 1)},
                                               {QRectF(1, 2, 3, 4), QRectF(1, 2, 3, 4)}};
    for (const auto &s : snaps)
        EXPECT_EQ(cv::snapRectOutward(s.first), s.second);
}

// ---- Pixel chains ----

TEST(OrderPixelChain, ChainsTable)
{
    // Both lists are flat x, y pairs. In "endBecomesStart" the first pixel lies in the middle, so
    // the chain is restarted from an end at (0,0). In "tailCut" the pixel (5,5) touches nothing in
    // the chain and is dropped, while the diagonal step from (0,0) to (1,1) counts as connected.
    struct Case
    {
        const char *name;
        std::vector<int> in;
        std::vector<int> out;
    };
    const Case cases[] = {
        {"duplicate", {2, 0, 0, 0, 1, 0, 1, 0}, {2, 0, 1, 0, 0, 0}},
        {"endBecomesStart", {1, 0, 0, 0, 2, 0}, {0, 0, 1, 0, 2, 0}},
        {"allCopies", {5, 5, 5, 5, 6, 5, 5, 5}, {5, 5, 6, 5}},
        {"tailCut", {0, 0, 1, 1, 5, 5}, {0, 0, 1, 1}},
        {"ring",
         {0, 0, 1, 0, 2, 0, 2, 1, 2, 2, 1, 2, 0, 2, 0, 1},
         {0, 0, 1, 0, 2, 0, 2, 1, 2, 2, 1, 2, 0, 2, 0, 1}},
        {"single", {4, 4}, {4, 4}},
    };
    for (const Case &c : cases) {
        cv::Mat pixels = cv::Mat(c.in, true).reshape(2, static_cast<int>(c.in.size() / 2));
        const cv::Mat chain = cv::orderPixelChain(pixels);
        // The reordering happens in the caller's buffer, and the result is a view of its start,
        // shorter when pixels were dropped.
        EXPECT_EQ(chain.data, pixels.data) << c.name;
        // total() counts two-channel pixels, so twice that many ints are read.
        const std::vector<int> got(chain.ptr<int>(), chain.ptr<int>() + 2 * chain.total());
        EXPECT_EQ(got, c.out) << c.name;
    }
    EXPECT_TRUE(cv::orderPixelChain(cv::Mat()).empty());
}

// ---- Functions built on the matrix helpers ----

TEST(TriangleNormal, RightHandRuleAndDegenerateTriangles)
{
    // The normal is a direction with w = 0 and unit length, so the triangle with sides of 5 still
    // gives (1,0,0,0). An empty expected list stands for triangles without area, which return an
    // empty matrix.
    struct Case
    {
        const char *name;
        cv::Mat a, b, c;
        std::vector<double> normal; // empty: no normal
    };
    const Case cases[] = {{"ccw", pt(0, 0, 0), pt(1, 0, 0), pt(0, 1, 0), {0, 0, 1, 0}},
                          {"cw", pt(0, 0, 0), pt(0, 1, 0), pt(1, 0, 0), {0, 0, -1, 0}},
                          {"scaled", pt(0, 0, 0), pt(0, 5, 0), pt(0, 0, 5), {1, 0, 0, 0}},
                          {"collinear", pt(0, 0, 0), pt(1, 1, 1), pt(2, 2, 2), {}},
                          {"coincident", pt(1, 1, 1), pt(1, 1, 1), pt(1, 1, 1), {}}};
    for (const Case &c : cases) {
        const cv::Mat n = cv::triangleNormal(c.a, c.b, c.c);
        SCOPED_TRACE(c.name);
        if (c.normal.empty())
            EXPECT_TRUE(n.empty());
        else
            expectNear(n, c.normal, 1e-12);
    }
    expectNear(cv::unitDirection(pt(1, 1, 1), pt(4, 5, 1)), {0.6, 0.8, 0, 0}, 1e-12);
}

namespace {

// Columns and rows start at 1, so no point of the patch is (0,0,0), the value that the patch test
// writes to mark a missing pixel.
cv::Mat flatPatch(int size, double z)
{
    cv::Mat patch(size, size, CV_64FC3);
    for (int r = 0; r < size; ++r)
        for (int c = 0; c < size; ++c)
            patch.at<cv::Vec3d>(r, c) = cv::Vec3d(c + 1, r + 1, z);
    return patch;
}

} // namespace

TEST(PatchPlanes, FitsFlatPatchesAndRejectsSparseOrCurvedOnes)
{
    cv::Mat patch = flatPatch(3, 5);
    const cv::Mat n = cv::fitPatchPlane(patch);
    ASSERT_FALSE(n.empty());
    // fitPatchPlane leaves the sign of the normal open, so its absolute value is checked. The
    // statistics version fixes the sign through d, giving (0, 0, 1, -5) for z = 5.
    EXPECT_NEAR(std::fabs(n.at<double>(2)), 1.0, 1e-12);
    EXPECT_EQ(n.at<double>(3), 0.0);

    double sigma = -1, spread = -1;
    expectNear(cv::fitPatchPlaneStats(patch, &sigma, &spread), {0, 0, 1, -5}, 1e-12);
    EXPECT_NEAR(sigma, 0, 1e-12);
    EXPECT_NEAR(spread, 1.7963375418791356, 1e-12);
    cv::fitPatchPlaneStats(flatPatch(5, -2), &sigma, &spread);
    EXPECT_NEAR(spread, 2.4691105435927176, 1e-12);

    // A 3x3 patch may lose one of its nine points and still be fitted; with a second one gone,
    // seven are too few.
    cv::Mat oneGone = patch.clone();
    oneGone.at<cv::Vec3d>(0, 0) = cv::Vec3d(0, 0, 0);
    EXPECT_FALSE(cv::fitPatchPlane(oneGone).empty());
    oneGone.at<cv::Vec3d>(2, 1) = cv::Vec3d(0, 0, 0);
    EXPECT_TRUE(cv::fitPatchPlane(oneGone).empty());
    sigma = spread = -1;
    EXPECT_TRUE(cv::fitPatchPlaneStats(oneGone, &sigma, &spread).empty());
    EXPECT_EQ(sigma, -1); // a sparse patch writes nothing

    cv::Mat bumpy = patch.clone();
    // forEach may run on several threads, so the lambda touches only its own pixel. It leaves the
    // four corners at 5 and raises the other five pixels to 6, a bump that no plane fits.
    bumpy.forEach<cv::Vec3d>([](cv::Vec3d &p, const int *pos) {
        const bool corner = (pos[0] != 1) && (pos[1] != 1);
        p[2] = corner ? 5 : 6;
    });
    EXPECT_TRUE(cv::fitPatchPlaneStats(bumpy, &sigma, &spread).empty());
    // Unlike the sparse case, a patch refused for its shape does write sigma, as this exact and
    // very large value.
    EXPECT_EQ(sigma, 1.6179238213760842e308);

    // A tilted plane far from the origin: the plane holds the centre and the
    // normal is perpendicular to the patch.
    cv::Mat tilted(3, 3, CV_64FC3);
    for (int r = 0; r < 3; ++r)
        for (int c = 0; c < 3; ++c)
            tilted.at<cv::Vec3d>(r, c) = cv::Vec3d(100 + c, 50 + r, 7 + 0.5 * c - 0.25 * r);
    // The spread output is optional and may be null. The plane must still follow the sign rule
    // that d is not positive.
    const cv::Mat plane = cv::fitPatchPlaneStats(tilted, &sigma, nullptr);
    ASSERT_FALSE(plane.empty());
    EXPECT_LE(plane.at<double>(3), 0);
    for (int r = 0; r < 3; ++r)
        for (int c = 0; c < 3; ++c) {
            const cv::Vec3d p = tilted.at<cv::Vec3d>(r, c);
            EXPECT_NEAR(plane.dot(pt(p[0], p[1], p[2])), 0, 1e-9);
        }
}

// The centre of an empty box is the origin with w = 1, the same convention as the mean of no
// points.
TEST(Boxes, CentreOfBoxAndOfNothing)
{
    const cv::Mat box = cv::boundingBoxCorners({pt(1, 2, 3), pt(4, 0, 5)}, 0);
    expectNear(cv::boxCenter(box), {2.5, 1, 4, 1});
    expectNear(cv::boxCenter(cv::Mat()), {0, 0, 0, 1});
}

// The four corner turns must share one sign, whichever it is, so both square orders pass. In
// "straightAtB" the turn at B is zero and passes only when zeros are allowed. "dart" turns left at
// B and right at C, and "bowTie" crosses itself, so both mix signs. A NaN turn has no sign and
// fails either way.
TEST(QuadriConvexity, TurnsTable)
{
    struct Case
    {
        const char *name;
        double xy[8];
        bool strict, allowZero;
    };
    const Case cases[] = {{"square", {0, 0, 1, 0, 1, 1, 0, 1}, true, true},
                          {"squareClockwise", {0, 0, 0, 1, 1, 1, 1, 0}, true, true},
                          {"straightAtB", {0, 0, 0.5, 0.5, 1, 1, 0, 1}, false, true},
                          {"dart", {0, 0, 2, 0, 1, 0.5, 1, 2}, false, false},
                          {"bowTie", {0, 0, 1, 1, 1, 0, 0, 1}, false, false},
                          {"nan", {0, 0, NaN, 0, 1, 1, 0, 1}, false, false}};
    for (const Case &c : cases) {
        cv::Mat_<double> q[4];
        for (int i = 0; i < 4; ++i)
            q[i] = cv::Mat_<double>(cv::Matx21d(c.xy[2 * i], c.xy[2 * i + 1]));
        LogCapture log;
        EXPECT_EQ(cv::checkQuadriConvextity(q[0], q[1], q[2], q[3], false), c.strict) << c.name;
        EXPECT_EQ(cv::checkQuadriConvextity(q[0], q[1], q[2], q[3], true), c.allowZero) << c.name;
        // Checked after both calls, so for the squares it also shows that two successful calls
        // write no message.
        EXPECT_EQ(log.contains("Not checkQuadriConvextity"), !c.strict) << c.name;
    }
}

TEST(Icosphere, CountsOrderAndOrientation)
{
    const double phi = (1 + std::sqrt(5.0)) * 0.5;
    QList<cv::Mat> vertices, faces;
    // The arguments after the two output lists are the subdivision level and a flag that changes
    // the vertex positions. At level 0 without the flag this is the plain icosahedron with 12
    // corners and 20 faces.
    cv::createIcosphere(vertices, faces, 0, false);
    ASSERT_EQ(vertices.size(), 12);
    ASSERT_EQ(faces.size(), 20);
    expectNear(vertices[0], {1, phi, 0, 1});
    expectNear(vertices[1], {0, 1, phi, 1});
    expectNear(vertices[11], {0, 1, -phi, 1});
    expectNear(faces[0], {0, 1, 2});
    expectNear(faces[19], {5, 3, 11});
    EXPECT_EQ(faces[0].type(), CV_32S);

    // Each level splits every triangle into four, so level n has 20 * 4^n faces and 10 * 4^n + 2
    // vertices; level 2 gives 320 and 162. The lists are reused between levels, so the counts also
    // show that old content is replaced, not added to.
    const std::pair<int, int> counts[] = {{1, 42}, {2, 162}, {3, 642}};
    for (const auto &c : counts) {
        cv::createIcosphere(vertices, faces, c.first, false);
        EXPECT_EQ(vertices.size(), c.second);
        EXPECT_EQ(faces.size(), 20 << (2 * c.first));
        // Every face turns outwards and every edge is shared by two faces.
        std::map<std::pair<int, int>, int> edges;
        for (const cv::Mat &f : faces) {
            const int i[3] = {f.at<int>(0), f.at<int>(1), f.at<int>(2)};
            const cv::Mat n = cv::triangleNormal(vertices[i[0]], vertices[i[1]], vertices[i[2]]);
            const cv::Mat centre = vertices[i[0]] + vertices[i[1]] + vertices[i[2]];
            // The sum of the three corners points from the origin to the middle of the face, so a
            // positive product means that the normal faces outwards. w is left out because summing
            // it would have no meaning here.
            EXPECT_GT(n.rowRange(0, 3).dot(centre.rowRange(0, 3)), 0);
            for (int k = 0; k < 3; ++k)
                ++edges[{std::min(i[k], i[(k + 1) % 3]), std::max(i[k], i[(k + 1) % 3])}];
        }
        for (const auto &e : edges)
            EXPECT_EQ(e.second, 2);
    }
    cv::createIcosphere(vertices, faces, 2, false);
    // Without the flag new vertices stay on the flat faces: this one is 3/4 of (1, phi, 0) plus
    // 1/4 of (0, 1, phi), so y = 0.75 * 1.618 + 0.25 = 1.4635.
    expectNear(vertices[1], {0.75, 1.4635254915624212, 0.4045084971874737, 1}, 1e-15);
    expectNear(faces[3], {2, 4, 5});

    cv::createIcosphere(vertices, faces, 0, true);
    // With the flag the corner keeps its direction but is shortened: both x and y are 0.87035
    // times the plain values.
    expectNear(vertices[0], {0.870351453729064, 1.4082582342915069, 0, 1}, 1e-12);
    EXPECT_NEAR(cv::norm(vertices[0].rowRange(0, 3)), 1.6555068430719724, 1e-12);
}
