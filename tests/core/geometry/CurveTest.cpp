/*
 * Tests the three curve kinds made by Curve::create: polygon, cubic Bezier chain and ellipse.
 * Points are homogeneous 4x1 columns. A curve first receives points through setControlPoints, then
 * updateGeometry derives its shape from them; for a Bezier chain this replaces the knots by the
 * full control polygon, which evaluation, offsetting and sampling then work on. Expected values
 * come from closed forms or from dense polylines walked along the same curve. Other tests cover
 * the sample tables with their search tree, and the ellipse's cached station tables, including
 * their preparation by several threads.
 */
#include "geometry/Curve.h"

#include "TestSupport.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <thread>
#include <vector>

namespace {

// The Mat copies the temporary's values, so each call returns a point with storage of its own.
cv::Mat pt(double x, double y, double z = 0.0)
{
    return cv::Mat(cv::Matx41d(x, y, z, 1.0));
}

// The returned curve holds bare knots; callers run updateGeometry before they evaluate it.
std::shared_ptr<PolyBezierCurve> bezier(const QList<cv::Mat> &knots)
{
    auto c = std::dynamic_pointer_cast<PolyBezierCurve>(Curve::create(CurveCubicBezier));
    c->setControlPoints(knots);
    return c;
}

// The expected w is 1 for positions and 0 for directions such as tangents.
void expectPoint(const cv::Mat &m, double x, double y, double z, double w, double tol = 1e-12)
{
    ASSERT_EQ(m.total(), 4u);
    EXPECT_NEAR(m.at<double>(0), x, tol);
    EXPECT_NEAR(m.at<double>(1), y, tol);
    EXPECT_NEAR(m.at<double>(2), z, tol);
    EXPECT_NEAR(m.at<double>(3), w, tol);
}

// Plan distance from p to the nearest segment of a dense polyline.
double distanceToPolyline(const std::vector<cv::Point2d> &line, const cv::Point2d &p)
{
    double best = 1e300;
    for (size_t i = 1; i < line.size(); ++i) {
        const cv::Point2d a = line[i - 1], d = line[i] - a;
        // Clamping t to 0..1 keeps the foot point on the segment. Neighbouring points must differ,
        // because the squared segment length is the divisor.
        const double t = std::clamp((p - a).dot(d) / d.dot(d), 0.0, 1.0);
        best = std::min(best, cv::norm(p - (a + t * d)));
    }
    return best;
}

// The curve parameter counts segments, so it runs from 0 to segments and whole numbers fall on
// knots. Both ends are included: 4 segments with 50 steps give 201 points.
std::vector<cv::Point2d> densePolyline(const PolyBezierCurve &c, int segments, int perSegment)
{
    std::vector<cv::Point2d> line;
    for (int i = 0; i <= segments * perSegment; ++i) {
        const cv::Mat p = c.getPoint(double(i) / perSegment);
        line.emplace_back(p.at<double>(0), p.at<double>(1));
    }
    return line;
}

} // namespace

TEST(Curve, CreateByType)
{
    // Only 0, 1 and 2 name a curve kind; the values on either side give an empty pointer.
    EXPECT_FALSE(Curve::create(3));
    EXPECT_FALSE(Curve::create(-1));
    auto c = Curve::create(1);
    ASSERT_TRUE(c);
    EXPECT_EQ(c->getCurveType(), 1);
    EXPECT_EQ(std::dynamic_pointer_cast<PolyBezierCurve>(c)->getDegree(), 3);
    EXPECT_TRUE(c->getControlPoints().isEmpty());
    EXPECT_EQ(c->getInner(), -0.5);
    EXPECT_EQ(c->getOuter(), 0.5);
    EXPECT_EQ(Curve::create(0)->getCurveType(), 0);
    EXPECT_EQ(Curve::create(2)->getCurveType(), 2);
    EXPECT_EQ(c->shared_from_this(), c);
}

struct PolygonLengthCase
{
    const char *name;
    QList<cv::Mat> points;
    double length;
};

class PolygonLength : public ::testing::TestWithParam<PolygonLengthCase>
{
};

TEST_P(PolygonLength, OpenPolyline)
{
    auto c = Curve::create(CurvePolygon);
    c->setControlPoints(GetParam().points);
    EXPECT_TRUE(c->updateGeometry());
    EXPECT_NEAR(c->getLength(), GetParam().length, 1e-12);
}

// The polygon is not closed implicitly: the unit square's four corners give three sides, hence
// 3.0. No points or a single point still update successfully, with length 0.
INSTANTIATE_TEST_SUITE_P(
    Polylines, PolygonLength,
    ::testing::Values(PolygonLengthCase{"twoPoints", {pt(0, 0), pt(3, 4)}, 5.0},
                      PolygonLengthCase{"onePoint", {pt(1, 1)}, 0.0},
                      PolygonLengthCase{"none", {}, 0.0},
                      PolygonLengthCase{
                          "unitSquareNotClosed", {pt(0, 0), pt(1, 0), pt(1, 1), pt(0, 1)}, 3.0}),
    [](const auto &info) { return std::string(info.param.name); });

TEST(Curve, CloneCopiesDeeplyWithinOneKind)
{
    auto poly = Curve::create(CurvePolygon);
    poly->setControlPoints({pt(0, 0), pt(1, 2)});
    poly->setInner(-2);
    poly->setOuter(3);
    auto target = Curve::create(CurvePolygon);
    poly->clone(target);
    EXPECT_EQ(target->getInner(), -2.0);
    EXPECT_EQ(target->getOuter(), 3.0);
    ASSERT_EQ(target->getControlPoints().size(), 2);
    // The write goes into the source's matrix data, so a clone that shared the buffer would read
    // 99 instead of 1.
    poly->getControlPoints()[1].at<double>(0) = 99;
    EXPECT_EQ(target->getControlPoints()[1].at<double>(0), 1.0);

    LogCapture log;
    // A target of another kind is logged and left untouched, and a null target must simply be
    // tolerated.
    auto other = Curve::create(CurveCubicBezier);
    poly->clone(other);
    EXPECT_TRUE(log.contains(" Can not Clone Curve"));
    EXPECT_TRUE(other->getControlPoints().isEmpty());
    poly->clone(nullptr);

    auto bez = bezier({pt(0, 0), pt(1, 0)});
    // The degree belongs to the Bezier kind, so a clone must carry it besides the control points.
    std::dynamic_pointer_cast<PolyBezierCurve>(bez)->setDegree(5);
    auto bezTarget = Curve::create(CurveCubicBezier);
    bez->clone(bezTarget);
    EXPECT_EQ(std::dynamic_pointer_cast<PolyBezierCurve>(bezTarget)->getDegree(), 5);
    log.clear();
    bez->clone(Curve::create(CurveEllipse));
    EXPECT_TRUE(log.contains(" ... UPS"));
}

TEST(Curve, ReverseTwiceRestoresOrder)
{
    auto c = Curve::create(CurvePolygon);
    c->reverse();
    EXPECT_TRUE(c->getControlPoints().isEmpty());
    const cv::Mat a = pt(0, 0), b = pt(1, 0), d = pt(2, 0);
    c->setControlPoints({a, b, d});
    c->reverse();
    // Comparing data pointers shows that reversing reorders the matrix headers and does not copy
    // the points.
    EXPECT_EQ(c->getControlPoints()[0].data, d.data);
    c->reverse();
    EXPECT_EQ(c->getControlPoints()[0].data, a.data);
}

TEST(Ellipse, LengthAndControlPointsOfTheFit)
{
    auto e = std::dynamic_pointer_cast<EllipseCurve>(Curve::create(CurveEllipse));
    e->setR1(1);
    e->setR2(1);
    EXPECT_NEAR(e->getLength(), 2 * CV_PI, 1e-12);

    e->setR1(2);
    e->setR2(1);
    e->setCenter(pt(10, 20, 5));
    ASSERT_TRUE(e->createControlPoints());
    const QList<cv::Mat> points = e->getControlPoints();
    ASSERT_EQ(points.size(), 5);
    // The third generated point lies one R2 below the centre, at y = 20 - 1, and takes over the
    // centre's z.
    expectPoint(points[2], 10, 19, 5, 1, 1e-12);

    // This curve gets only the five points, so its radii and centre can come from nowhere but the
    // fit.
    auto fit = std::dynamic_pointer_cast<EllipseCurve>(Curve::create(CurveEllipse));
    fit->setControlPoints(points);
    ASSERT_TRUE(fit->updateGeometry());
    EXPECT_NEAR(fit->getR1(), 2.0, 1e-9);
    EXPECT_NEAR(fit->getR2(), 1.0, 1e-9);
    expectPoint(fit->getCenter(), 10, 20, 5, 1, 1e-9);
}

TEST(Ellipse, FitNeedsFivePointsAndKeepsTheOldShape)
{
    auto e = std::dynamic_pointer_cast<EllipseCurve>(Curve::create(CurveEllipse));
    e->setR1(3);
    e->setR2(2);
    e->setAngle(0.4);
    // A general conic has five degrees of freedom, so four points can't fix it. A refused fit must
    // leave radii and angle as they were set.
    e->setControlPoints({pt(1, 0), pt(0, 1), pt(-1, 0), pt(0, -1)});
    EXPECT_FALSE(e->updateGeometry());
    EXPECT_EQ(e->getR1(), 3.0);
    EXPECT_EQ(e->getAngle(), 0.4);
    // Five collinear points are no ellipse.
    e->setControlPoints({pt(0, 0), pt(1, 1), pt(2, 2), pt(3, 3), pt(4, 4)});
    EXPECT_FALSE(e->updateGeometry());
    EXPECT_EQ(e->getR2(), 2.0);
}

TEST(Ellipse, CloneLeavesTheTargetShape)
{
    auto e = std::dynamic_pointer_cast<EllipseCurve>(Curve::create(CurveEllipse));
    e->setR1(2);
    e->setR2(1);
    e->createControlPoints();
    e->setOuter(4);
    auto target = std::dynamic_pointer_cast<EllipseCurve>(Curve::create(CurveEllipse));
    target->setR1(7);
    e->clone(target);
    EXPECT_EQ(target->getControlPoints().size(), 5);
    EXPECT_EQ(target->getOuter(), 4.0);
    // Cloning passes on the points and the inner and outer bounds but not the radii. A target that
    // needs the same shape has to be fitted with updateGeometry or given its radii.
    EXPECT_EQ(target->getR1(), 7.0);
}

TEST(Ellipse, ArcLengthByChords)
{
    // The step is an angle: 2 pi / 0.1 = 62.8 is rounded up to 63 chords, each 2 sin(pi / 63)
    // long. The sum 6.2806 stays just below the true 6.2832.
    EXPECT_NEAR(EllipseCurve::arcLength(1, 1, 0, 2 * CV_PI, 0.1), 63 * 2 * std::sin(CV_PI / 63),
                1e-12);
    EXPECT_NEAR(EllipseCurve::arcLength(1, 1, 0, 2 * CV_PI, 0.1), 6.2806, 1e-4);
    // A reversed angle range and a zero step both give length 0.
    EXPECT_EQ(EllipseCurve::arcLength(1, 1, 1, 0, 0.1), 0.0);
    EXPECT_EQ(EllipseCurve::arcLength(1, 1, 0, 1, 0.0), 0.0);
}

TEST(Ellipse, StationTablesOfTheUnitCircle)
{
    auto e = std::dynamic_pointer_cast<EllipseCurve>(Curve::create(CurveEllipse));
    e->setR1(1);
    e->setR2(1);
    e->prepareLookUp(0.1);
    // The width is 2 * ceil(R1 * cos(atan(R2 / R1)) / resolution): cos(45 degrees) / 0.1 = 7.07
    // becomes 8 columns on each side of the centre.
    ASSERT_EQ(e->lookUpX.cols, 16);
    ASSERT_EQ(e->lookUpY.cols, 16);
    // Columns stand for cell centres: column 15 is x = (15 - 8 + 0.5) * 0.1 = 0.75. The circle has
    // that x at angles 0.7227 and 5.5605, one per row, and the chord sums come out slightly
    // shorter.
    EXPECT_NEAR(e->lookUpX(0, 15), 0.7224, 1e-4);
    EXPECT_NEAR(e->lookUpX(1, 15), 5.5582, 1e-4);
    EXPECT_NEAR(e->lookUpX(0, 0), 2.4179, 1e-4);
    EXPECT_NEAR(e->lookUpX(1, 0), 3.8627, 1e-4);
    // Column 8 of the y table is y = 0.05, met at angles of about 3.0916 and 0.0500.
    EXPECT_NEAR(e->lookUpY(0, 8), 3.0903, 1e-4);
    EXPECT_NEAR(e->lookUpY(1, 8), 0.0500, 1e-4);

    // Same parameters: the tables stay as they are.
    e->lookUpX(0, 0) = -1;
    e->prepareLookUp(0.1);
    // A station can't be negative, so the planted -1 survives only if the second call did not
    // rebuild the table.
    EXPECT_EQ(e->lookUpX(0, 0), -1.0);
    // The radii are part of what the cached tables depend on, so changing one forces a rebuild at
    // an unchanged resolution.
    e->setR2(0.5);
    e->prepareLookUp(0.1);
    EXPECT_NE(e->lookUpX(0, 0), -1.0);
    EXPECT_EQ(e->lookUpR2, 0.5);

    // Valid tables exist at this point, so a refused resolution has to clear them and not leave
    // old ones behind. The value 1e-9 is positive but would ask for more than a billion columns.
    for (double bad : {0.0, -0.1, 1e-9}) {
        e->prepareLookUp(bad);
        EXPECT_TRUE(e->lookUpX.empty()) << bad;
        EXPECT_TRUE(e->lookUpY.empty()) << bad;
    }
}

TEST(PolyBezier, StraightSegmentThroughTwoKnots)
{
    auto c = bezier({pt(0, 0), pt(3, 0)});
    ASSERT_TRUE(c->updateGeometry());
    const QList<cv::Mat> poly = c->getControlPoints();
    ASSERT_EQ(poly.size(), 4);
    expectPoint(poly[1], 1, 0, 0, 1);
    expectPoint(poly[2], 2, 0, 0, 1);
    expectPoint(c->getPoint(0.5), 1.5, 0, 0, 1);
    // One segment covers the parameters 0 to 1; beyond that the result is an empty matrix.
    EXPECT_TRUE(c->getPoint(1.5).empty());
    EXPECT_NEAR(c->getLength(), 3.0, 1e-12);

    auto rising = bezier({pt(0, 0, 1), pt(3, 0, 4)});
    rising->updateGeometry();
    // Both inner points take the z of the segment's start knot, 1, and are not spread evenly
    // between 1 and 4.
    EXPECT_EQ(rising->getControlPoints()[1].at<double>(2), 1.0);
    EXPECT_EQ(rising->getControlPoints()[2].at<double>(2), 1.0);

    auto single = bezier({pt(1, 1)});
    // A single knot makes no segment: the update fails and also drops the knot, so the curve ends
    // up empty.
    EXPECT_FALSE(single->updateGeometry());
    EXPECT_TRUE(single->getControlPoints().isEmpty());
}

TEST(PolyBezier, SmoothThroughThreeKnots)
{
    auto c = bezier({pt(0, 0), pt(1, 1), pt(2, 0)});
    ASSERT_TRUE(c->updateGeometry());
    const QList<cv::Mat> p = c->getControlPoints();
    // Each segment adds two inner points, so n knots become 3n - 2 control points: 3 give 7.
    ASSERT_EQ(p.size(), 7);
    // The points around the middle knot, (2/3, 1) and (4/3, 1), lie level with it on either side,
    // which makes the two segments join without a kink.
    const double expected[7][2] = {{0, 0},      {1. / 3, 0.5}, {2. / 3, 1}, {1, 1},
                                   {4. / 3, 1}, {5. / 3, 0.5}, {2, 0}};
    for (int i = 0; i < 7; ++i)
        expectPoint(p[i], expected[i][0], expected[i][1], 0, 1, 1e-12);
    // The first leg (1/3, 1/2) has length 0.6009, and dividing by it gives the unit direction
    // (0.5547, 0.8321).
    expectPoint(c->getTangent(0), 0.5547, 0.8321, 0, 0, 1e-4);
    expectPoint(c->getTangent(2), 0.5547, -0.8321, 0, 0, 1e-4);
    expectPoint(c->getPoint(1), 1, 1, 0, 1, 1e-12);

    // The polygon of a first call is taken as knots by a second one.
    ASSERT_TRUE(c->updateGeometry());
    // Seven points read as knots give 3 * 7 - 2 = 19, so updateGeometry must not be repeated
    // without setting the knots again.
    EXPECT_EQ(c->getControlPoints().size(), 19);
}

TEST(PolyBezier, LengthMatchesADensePolyline)
{
    auto c = bezier({pt(0, 0), pt(4, 3), pt(9, -1), pt(12, 6), pt(20, 5)});
    ASSERT_TRUE(c->updateGeometry());
    // Knots are whole parameters, so five knots mean four segments, here cut into 80000 chords.
    const std::vector<cv::Point2d> line = densePolyline(*c, 4, 20000);
    double polyline = 0;
    for (size_t i = 1; i < line.size(); ++i)
        polyline += cv::norm(line[i] - line[i - 1]);
    EXPECT_NEAR(c->getLength(), polyline, 1e-4 * polyline);
}

struct OffsetCase
{
    const char *name;
    double distance;
};

class PolyBezierOffset : public ::testing::TestWithParam<OffsetCase>
{
};

// Knots on a quarter circle of radius 50, walked counter-clockwise: the
// right-hand side is the outside.
TEST_P(PolyBezierOffset, StaysAtTheDistanceOfTheSampledCurve)
{
    const double d = GetParam().distance;
    QList<cv::Mat> knots;
    for (int i = 0; i <= 4; ++i) {
        // Steps of 22.5 degrees put five knots on the arc from 0 to 90 degrees.
        const double a = i * CV_PI / 8;
        knots.append(pt(50 * std::cos(a), 50 * std::sin(a)));
    }
    auto c = bezier(knots);
    ASSERT_TRUE(c->updateGeometry());
    auto offset = std::dynamic_pointer_cast<PolyBezierCurve>(c->createOffsetCurve(d));
    ASSERT_TRUE(offset);
    ASSERT_EQ(offset->getControlPoints().size(), 13);
    // The reference is sampled 40 times finer than the offset curve, which keeps its own chord
    // error well below the 2 percent tolerance.
    const std::vector<cv::Point2d> original = densePolyline(*c, 4, 2000);
    const std::vector<cv::Point2d> moved = densePolyline(*offset, 4, 50);
    for (const cv::Point2d &p : moved) {
        EXPECT_NEAR(distanceToPolyline(original, p), std::abs(d), 0.02 * std::abs(d));
        EXPECT_EQ(cv::norm(p) > 50, d > 0); // outside for the right-hand side
    }
}

INSTANTIATE_TEST_SUITE_P(Distances, PolyBezierOffset,
                         ::testing::Values(OffsetCase{"right1", 1.0}, OffsetCase{"left1", -1.0},
                                           OffsetCase{"right5", 5.0}),
                         [](const auto &info) { return std::string(info.param.name); });

TEST(PolyBezier, OffsetOfAStraightCurve)
{
    auto c = bezier({pt(0, 0), pt(3, 0)});
    c->updateGeometry();
    auto right = c->createOffsetCurve(1);
    // The curve runs along +x, so a positive distance moves it to the right, towards -y.
    expectPoint(right->getControlPoints().first(), 0, -1, 0, 1, 1e-12);
    expectPoint(right->getControlPoints().last(), 3, -1, 0, 1, 1e-12);
    auto left = c->createOffsetCurve(-1);
    expectPoint(left->getControlPoints().first(), 0, 1, 0, 1, 1e-12);
    expectPoint(left->getControlPoints().last(), 3, 1, 0, 1, 1e-12);
    auto empty = bezier({});
    EXPECT_TRUE(empty->createOffsetCurve(1)->getControlPoints().isEmpty());
}

TEST(CurveSampling, StraightCurveSampledEveryMetre)
{
    auto c = bezier({pt(0, 0), pt(10, 0)});
    ASSERT_TRUE(c->updateGeometry());
    ASSERT_TRUE(c->sampleCurve(1.0));
    // The sample on the end is dropped; the one before it may fall a hair
    // short of the end within the spacing tolerance and stay.
    ASSERT_GE(c->samplePoints.rows, 10);
    ASSERT_LE(c->samplePoints.rows, 11);
    for (int i = 0; i < c->samplePoints.rows; ++i) {
        // The tolerance grows with the index because small spacing errors add up from sample to
        // sample.
        EXPECT_NEAR(c->samplePoints(i, 0), i, 1e-3 * (i + 1));
        EXPECT_NEAR(c->samplePoints(i, 1), 0.0, 1e-12);
        // On this straight line x is also the station, and the single segment of length 10 makes
        // the parameter x / 10.
        EXPECT_NEAR(c->sampleStations(i), c->samplePoints(i, 0), 1e-12);
        EXPECT_NEAR(c->sampleParams(i), c->samplePoints(i, 0) / 10, 1e-9);
        EXPECT_NEAR(c->sampleTangents(i, 0), 1.0, 1e-12);
    }
    // The sign of the last argument flips the verdict for the same two indices, and 0 gives true
    // here.
    EXPECT_TRUE(c->isFront(3, 5, -1));
    EXPECT_FALSE(c->isFront(3, 5, 1));
    EXPECT_TRUE(c->isFront(3, 5, 0));
    LogCapture log;
    // The row count is one past the last valid index. Both it and -1 must be refused with a log
    // entry before the tables are read.
    EXPECT_FALSE(c->isFront(c->samplePoints.rows, 5, -1));
    EXPECT_FALSE(c->isFront(-1, 5, -1));
    EXPECT_TRUE(log.contains("We have an index out of points: "));

    ASSERT_TRUE(c->kdTree);
    // Sample 6 is at squared distance 0.04 + 0.16 = 0.20 and sample 7 at 0.64 + 0.16 = 0.80, so
    // the index found is also the sample's row.
    const double q[2] = {6.2, 0.4};
    int idx = -1;
    EXPECT_EQ(c->kdTree->knnSearch(q, 1, &idx, nullptr), 1);
    EXPECT_EQ(idx, 6);
}

TEST(CurveSampling, SamplesLieOneResolutionApart)
{
    auto c = bezier({pt(0, 0), pt(4, 3), pt(9, -1), pt(12, 6)});
    ASSERT_TRUE(c->updateGeometry());
    const double res = 0.25;
    ASSERT_TRUE(c->sampleCurve(res));
    int knotSamples = 0;
    for (int i = 1; i < c->samplePoints.rows; ++i) {
        const double step = std::hypot(c->samplePoints(i, 0) - c->samplePoints(i - 1, 0),
                                       c->samplePoints(i, 1) - c->samplePoints(i - 1, 1));
        // Stations add up straight distances between samples, not exact arc lengths.
        EXPECT_NEAR(c->sampleStations(i) - c->sampleStations(i - 1), step, 1e-12);
        EXPECT_GT(c->sampleParams(i), c->sampleParams(i - 1));
        // A whole parameter marks a sample on a knot. It closes its segment wherever the last full
        // step ended, so its spacing is exempt.
        if (std::abs(c->sampleParams(i) - std::round(c->sampleParams(i))) < 1e-12)
            ++knotSamples; // the last sample of a segment may be closer
        else
            EXPECT_NEAR(step, res, res * 1e-4);
    }
    // Three segments have inner knots at parameters 1 and 2; the start is not visited by this loop
    // and the sample on the end is dropped.
    EXPECT_EQ(knotSamples, 2);
    EXPECT_NEAR(c->sampleStations(c->samplePoints.rows - 1), c->getLength(), 2 * res);
}

struct SamplingFailureCase
{
    const char *name;
    QList<cv::Mat> knots;
    // When false, sampleCurve meets the raw knots, without updateGeometry having run.
    bool computePolygon;
    double resolution;
};

class CurveSamplingRefused : public ::testing::TestWithParam<SamplingFailureCase>
{
};

TEST_P(CurveSamplingRefused, EmptyTablesNoThrow)
{
    const SamplingFailureCase &c = GetParam();
    auto curve = bezier(c.knots);
    if (c.computePolygon)
        curve->updateGeometry();
    // Starting from true means that a call that throws also fails the check on the result.
    bool ok = true;
    EXPECT_NO_THROW(ok = curve->sampleCurve(c.resolution));
    EXPECT_FALSE(ok);
    EXPECT_TRUE(curve->samplePoints.empty());
    EXPECT_TRUE(curve->sampleStations.empty());
    EXPECT_FALSE(curve->kdTree);
}

// The refusals cover missing points, three points that form no cubic polygon, unusable
// resolutions, a curve of zero length, and 1e6 / 1e-5 = 1e11 samples, far too many to store.
INSTANTIATE_TEST_SUITE_P(
    Curves, CurveSamplingRefused,
    ::testing::Values(SamplingFailureCase{"noPoints", {}, false, 1.0},
                      SamplingFailureCase{
                          "threeKnotsNoPolygon", {pt(0, 0), pt(1, 0), pt(2, 1)}, false, 1.0},
                      SamplingFailureCase{"zeroResolution", {pt(0, 0), pt(5, 0)}, true, 0.0},
                      SamplingFailureCase{"negativeResolution", {pt(0, 0), pt(5, 0)}, true, -1.0},
                      SamplingFailureCase{"equalKnots", {pt(2, 2), pt(2, 2)}, true, 0.5},
                      SamplingFailureCase{"tooManySamples", {pt(0, 0), pt(1e6, 0)}, true, 1e-5}),
    [](const auto &info) { return std::string(info.param.name); });

// Knots closer than the resolution: every segment ends in a sample of its own,
// more than the length alone would ask for.
TEST(CurveSampling, ShortSegmentsStayInsideTheirTables)
{
    // Thirty segments of about 0.102 make a length near 3, yet at resolution 1.0 each start knot
    // gets a sample. Tables sized from length / resolution alone would overflow.
    QList<cv::Mat> knots;
    for (int i = 0; i <= 30; ++i)
        knots.append(pt(0.1 * i, 0.02 * (i % 2)));
    auto c = bezier(knots);
    ASSERT_TRUE(c->updateGeometry());
    ASSERT_TRUE(c->sampleCurve(1.0));
    EXPECT_EQ(c->samplePoints.rows, 30);
    EXPECT_EQ(c->sampleParams.rows, 30);
    // The sample at parameter 30 is the dropped end, so the last row holds 29.
    EXPECT_EQ(c->sampleParams(29), 29.0);

    // Two equal knots inside a longer curve are skipped, not walked.
    auto withStop = bezier({pt(0, 0), pt(3, 0), pt(3, 0), pt(6, 0)});
    ASSERT_TRUE(withStop->updateGeometry());
    ASSERT_TRUE(withStop->sampleCurve(1.0));
    EXPECT_GE(withStop->samplePoints.rows, 5);
}

// Unfolding threads prepare the tables of one section at the same time: one
// builds them, the others find them ready.
TEST(Ellipse, ConcurrentLookUpPreparation)
{
    const auto start = std::chrono::steady_clock::now();
    // A new ellipse per round makes the eight threads meet empty tables again, the only state in
    // which they compete to build.
    for (int round = 0; round < 20; ++round) {
        auto e = std::dynamic_pointer_cast<EllipseCurve>(Curve::create(CurveEllipse));
        e->setR1(3.0);
        e->setR2(2.0);
        std::vector<std::thread> threads;
        for (int t = 0; t < 8; ++t)
            threads.emplace_back([&] { e->prepareLookUp(0.05); });
        for (std::thread &th : threads)
            th.join();
        ASSERT_EQ(e->lookUpResolution, 0.05);
        // The half width is 3 * 0.83205 / 0.05 = 49.9, rounded up to 50, so 100 columns.
        ASSERT_EQ(e->lookUpX.cols, 2 * int(std::ceil(3.0 * std::cos(std::atan(2.0 / 3.0)) / 0.05)));
        auto fresh = std::dynamic_pointer_cast<EllipseCurve>(Curve::create(CurveEllipse));
        fresh->setR1(3.0);
        fresh->setR2(2.0);
        fresh->prepareLookUp(0.05);
        // The reference was built by one thread; a maximum difference of exactly 0 allows no
        // half-written or mixed entries.
        ASSERT_EQ(cv::norm(e->lookUpX, fresh->lookUpX, cv::NORM_INF), 0.0);
        ASSERT_EQ(cv::norm(e->lookUpY, fresh->lookUpY, cv::NORM_INF), 0.0);
    }
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(60));
}

// Handles are often columns of one point matrix and share its rows.
TEST(PolyBezier, KnotsThatAreColumnsOfAMatrix)
{
    // The matrix is stored row by row, so the elements of a column lie three doubles apart. Code
    // that walked a knot's memory as one block would read its neighbours' values.
    const cv::Mat handles = (cv::Mat_<double>(4, 3) << 0, 1, 2, 0, 1, 0, 0, 0, 0, 1, 1, 1);
    auto shared = bezier({handles.col(0), handles.col(1), handles.col(2)});
    auto copied = bezier({pt(0, 0), pt(1, 1), pt(2, 0)});
    ASSERT_TRUE(shared->updateGeometry());
    ASSERT_TRUE(copied->updateGeometry());
    EXPECT_DOUBLE_EQ(shared->getLength(), copied->getLength());
    // The first update replaced the knots by the control polygon, so they are set again before the
    // next one.
    shared->setControlPoints({handles.col(0), handles.col(1), handles.col(2)});
    EXPECT_NO_THROW(shared->print(true));
    ASSERT_TRUE(shared->updateGeometry());
    auto offset = std::dynamic_pointer_cast<PolyBezierCurve>(shared->createOffsetCurve(0.5));
    EXPECT_EQ(offset->getControlPoints().size(), 7);

    auto e = std::dynamic_pointer_cast<EllipseCurve>(Curve::create(CurveEllipse));
    e->setR1(2);
    e->setR2(1);
    e->createControlPoints();
    cv::Mat ring(4, 5, CV_64F);
    QList<cv::Mat> columnsOfRing;
    for (int i = 0; i < 5; ++i) {
        // The column header already has the right size and type, so copyTo writes into ring itself
        // and does not allocate a new matrix.
        e->getControlPoints()[i].copyTo(ring.col(i));
        columnsOfRing.append(ring.col(i));
    }
    e->setControlPoints(columnsOfRing);
    EXPECT_TRUE(e->updateGeometry());
    EXPECT_NEAR(e->getR1(), 2.0, 1e-9);
    EXPECT_NO_THROW(e->print(true));
}
