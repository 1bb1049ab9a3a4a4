/*
 * Turns a list of knots into a chain of cubic Bezier segments and evaluates, measures, offsets and
 * samples it. updateGeometry replaces the knots in controlPoints by the knots with two inner
 * points between neighbours, so segment k owns entries 3k to 3k + 3 and shares its end knot with
 * segment k + 1. The evaluation, length and sampling methods read that layout and must come after
 * it. sampleCurve then fills four tables and a k-d tree whose row numbers agree, and isFront takes
 * such a row number.
 */
#include "geometry/Curve.h"

#include "foundation/cputimer.h"
#include "matrix/matrixMotions.h"
#include "matrix/matrixhelp.h"

#include <QDebug>

#include <algorithm>
#include <cmath>

namespace {

double el(const cv::Mat &m, int i)
{
    if (m.type() == CV_64F && (m.rows == 1 || m.cols == 1))
        return m.at<double>(i);
    // The clone makes a cut-out of a larger matrix continuous, which reshaping to a single row
    // needs.
    cv::Mat d;
    m.clone().reshape(1, 1).convertTo(d, CV_64F);
    return d.at<double>(i);
}

// Weights of P0..P3 at t: (1, t, t^2, t^3) times the cubic Bezier basis
// [1 0 0 0; -3 3 0 0; 3 -6 3 0; -1 3 -3 1].
void pointWeights(double t, double w[4])
{
    // The weights sum to 1 for every t; at t = 0.5 they are 1/8, 3/8, 3/8, 1/8. A t outside 0..1
    // continues the cubic, which the search in sampleCurve relies on.
    const double s = 1.0 - t;
    w[0] = s * s * s;
    w[1] = 3.0 * t * s * s;
    w[2] = 3.0 * t * t * s;
    w[3] = t * t * t;
}

// (0, 1, 2t, 3t^2) times the basis.
void derivativeWeights(double t, double w[4])
{
    // These sum to 0, so shifting all four points alike leaves the derivative unchanged. At t = 0
    // they are -3, 3, 0, 0, which points from P0 to P1; at t = 1 the direction runs from P2 to P3.
    w[0] = -3.0 + 6.0 * t - 3.0 * t * t;
    w[1] = 3.0 - 12.0 * t + 9.0 * t * t;
    w[2] = 6.0 * t - 9.0 * t * t;
    w[3] = 3.0 * t * t;
}

// Ignores height. p has to be CV_64F, as bezierPoint returns it.
double planDistance(const cv::Mat_<double> &table, int row, const cv::Mat &p)
{
    return std::hypot(p.at<double>(0) - table(row, 0), p.at<double>(1) - table(row, 1));
}

} // namespace

PolyBezierCurve::PolyBezierCurve() : degree(3)
{
    curveType = CurveCubicBezier;
}

void PolyBezierCurve::clone(std::shared_ptr<Curve> target)
{
    Curve::clone(target);
    auto bezier = std::dynamic_pointer_cast<PolyBezierCurve>(target);
    if (bezier)
        bezier->setDegree(degree);
    else
        qDebug() << "PolyBezierCurve::clone"
                 << " ... UPS";
}

// Blends x, y and z only and leaves the weight at 1, so the control points are read as if their
// own weight were 1.
cv::Mat PolyBezierCurve::bezierPoint(const cv::Mat &P0, const cv::Mat &P1, const cv::Mat &P2,
                                     const cv::Mat &P3, double t)
{
    double w[4];
    pointWeights(t, w);
    const cv::Mat *P[4] = {&P0, &P1, &P2, &P3};
    cv::Mat out = cv::createHomPoint(0.0, 0.0, 0.0, 1.0);
    for (int c = 0; c < 3; ++c) {
        double v = 0.0;
        for (int k = 0; k < 4; ++k)
            v += w[k] * el(*P[k], c);
        out.at<double>(c) = v;
    }
    return out;
}

// Direction of unit length in space, with weight 0. Height takes part in the norm, so on a slope
// the x and y parts alone are shorter than 1.
cv::Mat PolyBezierCurve::bezierTangent(const cv::Mat &P0, const cv::Mat &P1, const cv::Mat &P2,
                                       const cv::Mat &P3, double t)
{
    double w[4];
    derivativeWeights(t, w);
    const cv::Mat *P[4] = {&P0, &P1, &P2, &P3};
    cv::Mat out = cv::createHomPoint(0.0, 0.0, 0.0, 0.0);
    for (int c = 0; c < 3; ++c) {
        double v = 0.0;
        for (int k = 0; k < 4; ++k)
            v += w[k] * el(*P[k], c);
        out.at<double>(c) = v;
    }
    return out / cv::norm(out);
}

// Sums the chords between steps + 1 points evenly spaced in t, height included. Chords cut the
// bends, so the result approaches the arc length from below as steps grows.
double PolyBezierCurve::segmentLength(const cv::Mat &P0, const cv::Mat &P1, const cv::Mat &P2,
                                      const cv::Mat &P3, int steps)
{
    const cv::Mat *P[4] = {&P0, &P1, &P2, &P3};
    // P0 is taken undivided and so needs weight 1, while the later points are divided by their
    // blended weight.
    double prev[3] = {el(P0, 0), el(P0, 1), el(P0, 2)};
    double length = 0.0;
    for (int i = 1; i <= steps; ++i) {
        double w[4];
        pointWeights(double(i) / steps, w);
        double p[4] = {0.0, 0.0, 0.0, 0.0};
        for (int k = 0; k < 4; ++k)
            for (int c = 0; c < 4; ++c)
                p[c] += w[k] * el(*P[k], c);
        for (int c = 0; c < 3; ++c)
            p[c] /= p[3];
        length +=
            std::sqrt((p[0] - prev[0]) * (p[0] - prev[0]) + (p[1] - prev[1]) * (p[1] - prev[1]) +
                      (p[2] - prev[2]) * (p[2] - prev[2]));
        std::copy(p, p + 3, prev);
    }
    return length;
}

// Eliminates forwards and substitutes backwards in one pass each. No pivoting is needed: b starts
// at 2 and c[i] is at most 0.5, so every later pivot is at least 3.
QVector<double> PolyBezierCurve::solveTridiagonal(const QVector<double> &r)
{
    // Diagonal 2, 4, ..., 4, 3.5 with ones beside it: the smoothness conditions
    // of a cubic chain whose ends have no curvature.
    const int m = r.size();
    QVector<double> x(m), c(m);
    if (m < 1)
        return x;
    double b = 2.0;
    x[0] = r[0] * 0.5;
    for (int i = 1; i < m; ++i) {
        c[i] = 1.0 / b;
        b = (i < m - 1 ? 4.0 : 3.5) - c[i];
        x[i] = (r[i] - x[i - 1]) / b;
    }
    for (int i = m - 1; i >= 1; --i)
        x[i - 1] -= c[i] * x[i];
    return x;
}

// Builds the inner points so that neighbouring segments join with equal first and second
// derivatives in x and y. With fewer than two knots it returns false and leaves controlPoints
// empty.
bool PolyBezierCurve::computeControlPoints(const QList<cv::Mat> &knots)
{
    controlPoints.clear();
    const int n = knots.size();
    if (n <= 1)
        return false;
    QList<cv::Mat> poly;
    for (int i = 0; i < n - 1; ++i) {
        const cv::Mat &k = knots.at(i);
        // Both inner points take the height of the segment's first knot, so height is not part of
        // the smooth chain: within a segment it runs as z0 + (z1 - z0) t^3.
        const double z = el(k, 2);
        poly.append(cv::createHomPoint(el(k, 0), el(k, 1), z, 1.0));
        poly.append(cv::createHomPoint(0.0, 0.0, z, 1.0));
        poly.append(cv::createHomPoint(0.0, 0.0, z, 1.0));
    }
    const cv::Mat &last = knots.last();
    poly.append(cv::createHomPoint(el(last, 0), el(last, 1), el(last, 2), 1.0));

    // Reads the knots back from poly; the loops below write only the entries between them, so the
    // values stay valid throughout.
    auto K = [&](int i, int c) { return poly.at(3 * i).at<double>(c); };
    // Two knots give a straight segment with inner points at its thirds: from 0 to 3, a = 1 and
    // the second point is 2 * 1 - 0 = 2.
    if (n == 2) {
        for (int c = 0; c < 2; ++c) {
            const double a = (2.0 * K(0, c) + K(1, c)) / 3.0;
            poly[1].at<double>(c) = a;
            poly[2].at<double>(c) = 2.0 * a - K(0, c);
        }
    } else {
        const int m = n - 1;
        for (int c = 0; c < 2; ++c) {
            // The unknowns are the first inner points of the m segments. Knots 0, 3, 6 give r =
            // (6, 15) and X = (1, 4); the second inner points become 2 * 3 - 4 = 2 and (6 + 4) / 2
            // = 5, so the whole chain is evenly spaced.
            QVector<double> r(m);
            r[0] = K(0, c) + 2.0 * K(1, c);
            for (int i = 1; i <= m - 2; ++i)
                r[i] = 4.0 * K(i, c) + 2.0 * K(i + 1, c);
            r[m - 1] = (8.0 * K(m - 1, c) + K(m, c)) / 2.0;
            const QVector<double> X = solveTridiagonal(r);
            for (int i = 0; i < m; ++i) {
                // At an inner knot the second inner point mirrors the next segment's first one
                // across the knot, which makes the tangents agree. The last segment has no
                // successor and uses the condition of no curvature at its end.
                poly[3 * i + 1].at<double>(c) = X[i];
                poly[3 * i + 2].at<double>(c) =
                    i < m - 1 ? 2.0 * K(i + 1, c) - X[i + 1] : (K(m, c) + X[m - 1]) / 2.0;
            }
        }
    }
    controlPoints = poly;
    return true;
}

// Reads the present controlPoints as knots, so it belongs after setting new knots and not after
// itself: 3 knots become 7 points, and a further call would take those 7 as knots and make 19.
bool PolyBezierCurve::updateGeometry()
{
    // The copy keeps the knots alive, because computeControlPoints clears controlPoints before it
    // reads its argument.
    const QList<cv::Mat> knots = controlPoints;
    return computeControlPoints(knots);
}

// Counts complete segments only, each as 500 chords in space; fewer than four control points give
// 0.
double PolyBezierCurve::getLength()
{
    const int n = controlPoints.size();
    if (n < 4)
        return 0.0;
    double length = 0.0;
    for (int k = 0; 3 * k + 3 <= n - 1; ++k)
        length += segmentLength(controlPoints.at(3 * k), controlPoints.at(3 * k + 1),
                                controlPoints.at(3 * k + 2), controlPoints.at(3 * k + 3), 500);
    return length;
}

namespace {

// Splits a global parameter into segment and local parameter: (k, k + 1]
// belongs to segment k, everything up to 1 to segment 0.
bool splitParameter(double u, int &k, double &t)
{
    if (!std::isfinite(u))
        return false;
    k = 0;
    t = u;
    if (u > 1.0) {
        const double whole = std::ceil(u) - 1.0;
        if (whole > 1e9)
            return false;
        k = int(whole);
        t = u - whole;
    }
    return true;
}

} // namespace

// The whole part of u picks the segment: 2.5 is the middle of segment 2, and 2 is the end of
// segment 1. A u past the last segment or not finite gives an empty matrix, while a negative u
// extends segment 0 backwards.
cv::Mat PolyBezierCurve::getPoint(double u) const
{
    int k = 0;
    double t = 0.0;
    if (!splitParameter(u, k, t) || controlPoints.size() < 3 * k + 4)
        return cv::Mat(0, 0, CV_64F);
    return bezierPoint(controlPoints.at(3 * k), controlPoints.at(3 * k + 1),
                       controlPoints.at(3 * k + 2), controlPoints.at(3 * k + 3), t);
}

// Takes u as getPoint does, with the same empty result. At a knot it uses the segment that ends
// there.
cv::Mat PolyBezierCurve::getTangent(double u) const
{
    int k = 0;
    double t = 0.0;
    if (!splitParameter(u, k, t) || controlPoints.size() < 3 * k + 4)
        return cv::Mat(0, 0, CV_64F);
    return bezierTangent(controlPoints.at(3 * k), controlPoints.at(3 * k + 1),
                         controlPoints.at(3 * k + 2), controlPoints.at(3 * k + 3), t);
}

// Moves the knots only and has the result derive its inner points anew, so the distance is kept at
// the knots and only approximated between them. A positive distance goes right: a knot at (0, 0)
// heading along +x with distance 2 moves to (0, -2).
std::shared_ptr<Curve> PolyBezierCurve::createOffsetCurve(double distance) const
{
    cv::Mat R = cv::Mat::eye(4, 4, CV_64F);
    cv::angles2Rotation(0.0, 0.0, -CV_PI / 2.0, R); // (x, y) -> (y, -x): to the right
    std::shared_ptr<Curve> result = Curve::create(CurveCubicBezier);
    const int n = controlPoints.size();
    QList<cv::Mat> moved;
    // A single point has no direction to move across.
    for (int i = 0; n >= 2 && i < n; i += 3) {
        auto point = [&](int k) {
            const cv::Mat &m = controlPoints.at(k);
            return cv::createHomPoint(el(m, 0), el(m, 1), el(m, 2), 1.0);
        };
        const cv::Mat P = point(i);
        // The neighbouring control point gives the tangent direction at a knot; the last knot has
        // none after it and looks back. Differences of points of weight 1 have weight 0, so the
        // moved knot keeps weight 1.
        const cv::Mat d = i == n - 1 ? cv::Mat(P - point(i - 1)) : cv::Mat(point(i + 1) - P);
        const double norm = cv::norm(d);
        // A neighbour equal to the knot gives no direction, and the knot stays where it is.
        const cv::Mat across = norm > 0.0 ? cv::Mat(d * (distance / norm)) : d;
        moved.append(cv::Mat(P + R * across));
    }
    result->setControlPoints(moved);
    result->updateGeometry();
    return result;
}

// The tree's rows index the tables, so they are dropped together.
void PolyBezierCurve::clearSamples()
{
    kdTree.reset();
    samplePoints = cv::Mat_<double>();
    sampleStations = cv::Mat_<double>();
    sampleTangents = cv::Mat_<double>();
    sampleParams = cv::Mat_<double>();
}

// Walks the curve and places samples res apart in plan, measured as straight distance from the
// previous sample. Earlier samples are discarded first, so after a false return there are none.
bool PolyBezierCurve::sampleCurve(double res)
{
    TicTocHelper timer("PolyBezierCurve::sampleCurve");
    clearSamples();
    const int n = controlPoints.size();
    const int segments = n >= 1 ? (n - 1) / 3 : 0;
    if (segments < 1 || !(res > 0.0) || !std::isfinite(res)) {
        qWarning() << "PolyBezierCurve::sampleCurve"
                   << "cannot sample" << n << "control points at resolution" << res;
        return false;
    }
    const double len = getLength();
    // Samples lie res apart in plan except the last one of every segment, so a
    // segment of arc length L takes at most L / res + 1 of them (plan chords
    // are never longer than the arc).
    const double needed =
        std::max(std::floor(len * 1.2 / res), std::floor(len / res)) + segments + 2.0;
    // One segment of length 10 at res 1 needs max(12, 10) + 1 + 2 = 15 rows. The limit is tested
    // in double, before the conversion to int and the allocation.
    if (!std::isfinite(needed) || needed > maxSamples) {
        qWarning() << "PolyBezierCurve::sampleCurve"
                   << "a curve of" << len << "m at resolution" << res << "needs more than"
                   << int(maxSamples) << "samples";
        return false;
    }
    const int capacity = int(needed);
    cv::Mat_<double> points(capacity, 2), stations(capacity, 1), tangents(capacity, 2);
    cv::Mat_<double> params = cv::Mat_<double>::zeros(capacity, 1);
    kdTree = std::make_shared<CKDTree>();

    const cv::Mat t0 = getTangent(0.0);
    points(0, 0) = el(controlPoints.at(0), 0);
    points(0, 1) = el(controlPoints.at(0), 1);
    stations(0) = 0.0;
    params(0) = 0.0;
    tangents(0, 0) = t0.at<double>(0);
    tangents(0, 1) = t0.at<double>(1);

    int H = 0;
    for (int g = 0; g < segments; ++g) {
        qDebug() << "Polybez: " << g;
        const cv::Mat &P0 = controlPoints.at(3 * g), &P1 = controlPoints.at(3 * g + 1);
        const cv::Mat &P2 = controlPoints.at(3 * g + 2), &P3 = controlPoints.at(3 * g + 3);
        const double segLen = segmentLength(P0, P1, P2, P3, 500);
        if (!(segLen > 0.0) || !std::isfinite(segLen))
            continue; // two equal knots: nothing to walk, the next segment starts here
        // The parameter step that would cover res if the segment were traversed at even speed.
        const double step = res / segLen;
        // o is the local parameter of sample H; each segment starts at 0 because the previous one
        // ended with a sample on the shared knot.
        double o = 0.0;
        for (;;) {
            double sigma = 0.0, v = 0.0;
            // Beyond the segment's end the cubic runs on and leaves every
            // circle, so the coarse search ends; the bound guards flat cubics.
            for (int it = 0; it < 1000000; ++it) {
                // Half steps keep the overshoot small: with length 100 and res 1 the parameter
                // grows by 0.005 until the distance reaches res.
                sigma += step / 2.0;
                v = planDistance(points, H, bezierPoint(P0, P1, P2, P3, o + sigma));
                if (v >= res)
                    break;
            }
            // Halving search for the factor f on sigma, with corrections of 1/2, 1/4 and so on,
            // until the distance is within 0.01 percent of res.
            double f = 1.0, h = 1.0, w = o + sigma;
            cv::Mat p;
            for (int it = 0; it < 200; ++it) {
                w = f * sigma + o;
                p = bezierPoint(P0, P1, P2, P3, w);
                v = planDistance(points, H, p);
                h /= 2.0;
                if (v > res * 1.0001)
                    f -= h;
                else if (v < res * 0.9999)
                    f += h;
                else
                    break;
            }
            // The target lies beyond the segment, so the sample goes onto the end knot, and v
            // becomes the shorter distance actually covered.
            if (w > 1.0) {
                w = 1.0;
                p = bezierPoint(P0, P1, P2, P3, 1.0);
                v = planDistance(points, H, p);
            }
            if (H + 1 >= capacity) {
                qWarning() << "PolyBezierCurve::sampleCurve"
                           << "sample table full at" << H + 1;
                break;
            }
            const cv::Mat tangent = bezierTangent(P0, P1, P2, P3, w);
            ++H;
            points(H, 0) = p.at<double>(0);
            points(H, 1) = p.at<double>(1);
            // Stations add up plan chords, so they leave out height, unlike getLength.
            stations(H) = stations(H - 1) + v;
            // A global parameter that getPoint accepts: w = 1 in segment 1 gives 2, which splits
            // back into segment 1 at t = 1.
            params(H) = g + w;
            tangents(H, 0) = tangent.at<double>(0);
            tangents(H, 1) = tangent.at<double>(1);
            if (w >= 1.0)
                break;
            o = w;
        }
    }
    if (H < 1) {
        qWarning() << "PolyBezierCurve::sampleCurve"
                   << "the curve has no length to sample";
        clearSamples();
        return false;
    }
    // The sample on the curve's end is dropped: a point mapped to the last row
    // lies beyond the end.
    samplePoints = points.rowRange(0, H).clone();
    sampleStations = stations.rowRange(0, H).clone();
    sampleTangents = tangents.rowRange(0, H).clone();
    sampleParams = params.rowRange(0, H).clone();
    kdTree->buildTree(samplePoints.clone(), -1);

    qDebug() << "Sample Curve KDTree ***************************";
    qDebug() << "Act len                : " << sampleStations(H - 1) << len;
    qDebug() << "Spline Resolution      : " << res;
    qDebug() << "Nodes                  : " << kdTree->nodeCount();
    qDebug() << "Tree Depth             : " << kdTree->getDepth();
    qDebug() << "Number of Sample Points: " << H;
    return true;
}

// True for a point to the right of the tangent at that sample, or on its line: with tangent (1, 0)
// a point one below gives 0 * 0 - (-1) * 1 = 1. Only the sign counts, so the tangent's plan length
// does not matter. An index outside the tables gives false.
bool PolyBezierCurve::isFront(int index, double x, double y) const
{
    if (index < 0 || index >= samplePoints.rows || index >= sampleTangents.rows) {
        qDebug() << "We have an index out of points: " << index << samplePoints.rows;
        return false;
    }
    const double sx = samplePoints(index, 0), sy = samplePoints(index, 1);
    const double tx = sampleTangents(index, 0), ty = sampleTangents(index, 1);
    return (x - sx) * ty - (y - sy) * tx >= 0.0;
}
