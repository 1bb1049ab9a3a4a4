/*
 * Computes planar and spatial geometry on OpenCV matrices and Qt polygons: homographies, polar
 * coordinates, intersections, planes, boxes, conics, hulls, outlines, sphere meshes and pixel
 * chains. Vectors are read as doubles through el(), and many of the matrix functions log rejected
 * input with qDebug and return an empty matrix. The plane functions build on each other: a plane
 * is joined from points through Pluecker coordinates, scaled by normalizePlanes to a unit normal,
 * and then its fourth element serves as a signed distance. No state is kept between calls, but
 * matrix headers share their elements, so several functions change or return the caller's data.
 */
#include "matrix/matrixGeom.h"

#include "matrix/matrixIO.h"
#include "matrix/matrixhelp.h"
#include "matrix/matrixhelpSeq.h"

#include <QDebug>
#include <QLineF>
#include <QTransform>

#include <opencv2/core.hpp>

#include <algorithm>
#include <cmath>
#include <vector>

#ifdef _OPENMP
#include <omp.h>
#endif

namespace cv {

namespace {

// Element i of a vector given as a column or as a row, through the row step.
inline double el(const cv::Mat &m, int i)
{
    // The element type is taken as double without a check, so callers must make sure of CV_64F
    // first. A matrix with several rows and columns yields its first column.
    return m.rows == 1 ? m.ptr<double>(0)[i] : m.ptr<double>(i)[0];
}

// The result is positive when v lies counter-clockwise of u with y pointing up: (1, 0) and (0, 1)
// give 1. Its size is twice the area of the triangle that u and v span.
inline double cross2(double ux, double uy, double vx, double vy)
{
    return ux * vy - uy * vx;
}

cv::Mat continuous64(const cv::Mat &m)
{
    // This returns a header on the caller's own elements, so a function that writes to the result
    // has to clone it first, as scaleBetweenPointSets does.
    if (m.type() == CV_64F && m.isContinuous())
        return m;
    cv::Mat out;
    m.convertTo(out, CV_64F);
    return out;
}

} // namespace

// ---- Point sets and homography ----

cv::Mat_<double> rowMean(const cv::Mat &m)
{
    // Matrices without elements return before the division by the column count below.
    cv::Mat_<double> mean = cv::Mat_<double>::zeros(m.rows, 1);
    if (m.empty())
        return mean;
    const cv::Mat in = continuous64(m);
    // One pointer runs over all rows without using the row step, which is correct because
    // continuous64 leaves no gaps between rows.
    const double *p = in.ptr<double>();
    for (int r = 0; r < in.rows; ++r)
        for (int c = 0; c < in.cols; ++c)
            mean(r, 0) += *p++;
    mean *= 1.0 / in.cols;
    return mean;
}

// Averages the quotient of centroid distances over points paired by column. With a = 2 * b each
// pair gives 2 and so does the mean; a shift or rotation of either set does not change the result.
double scaleBetweenPointSets(const cv::Mat &a, const cv::Mat &b)
{
    if (a.cols <= 1 || b.cols <= 1)
        return 1.0;
    if (a.rows < 3 || b.rows < 3) {
        qDebug() << "cv::scaleBetweenPointSets"
                 << " Point sets need 3 rows";
        return 1.0;
    }
    // The clones keep the centring below from writing into the caller's matrices, which
    // continuous64 may have returned unchanged.
    cv::Mat ca = continuous64(a).clone();
    cv::Mat cb = continuous64(b).clone();
    ca -= cv::repeat(rowMean(ca), 1, ca.cols);
    cb -= cv::repeat(rowMean(cb), 1, cb.cols);
    // Columns are paired by index, so the longer set contributes its surplus points to its
    // centroid but not to the sum.
    const int n = std::min(ca.cols, cb.cols);
    double sum = 0.0;
    for (int i = 0; i < n; ++i) {
        const double la = std::sqrt(ca.at<double>(0, i) * ca.at<double>(0, i) +
                                    ca.at<double>(1, i) * ca.at<double>(1, i) +
                                    ca.at<double>(2, i) * ca.at<double>(2, i));
        const double lb = std::sqrt(cb.at<double>(0, i) * cb.at<double>(0, i) +
                                    cb.at<double>(1, i) * cb.at<double>(1, i) +
                                    cb.at<double>(2, i) * cb.at<double>(2, i));
        sum += la / lb;
    }
    return sum / ca.cols;
}

namespace {

typedef cv::Matx<double, 2, 9> Matx29d;
typedef cv::Matx<double, 2, 4> Matx24d;

// Two equations linear in the nine elements of H, stored row by row, for (u, v) being the image of
// (x, y). With s = h6 x + h7 y + h8 they read v s = h3 x + h4 y + h5 and u s = h0 x + h1 y + h2,
// so no division by s is needed.
Matx29d dltRows(double x, double y, double u, double v)
{
    const double rows[18] = {0, 0, 0, -x, -y, -1, x * v,  y * v,  v, //
                             x, y, 1, 0,  0,  0,  -x * u, -y * u, -u};
    return Matx29d(rows);
}

// Gauss-Helmert adjustment with corrections to both point sets and the
// condition |h| = 1.
void refineHomography(const cv::Mat &first, const cv::Mat &second, cv::Matx<double, 9, 1> &h)
{
    const int n = first.cols;
    // The caller hands over h scaled to h(8) = 1; the length condition used below needs it at unit
    // length before the first round.
    h *= 1.0 / cv::norm(h);
    // Corrections to x, y, u and v of each pair. Each round computes them anew relative to the
    // measured coordinates instead of adding to the last ones.
    std::vector<cv::Matx41d> corr(n, cv::Matx41d::zeros());
    std::vector<Matx29d> A(n);
    std::vector<Matx24d> B(n);
    std::vector<cv::Matx21d> w(n);
    std::vector<cv::Matx22d> Q(n);
    for (int j = 0; j < 10; ++j) {
        cv::Matx<double, 9, 9> N = cv::Matx<double, 9, 9>::zeros();
        cv::Matx<double, 9, 1> nv = cv::Matx<double, 9, 1>::zeros();
        for (int k = 0; k < n; ++k) {
            const double x = first.at<double>(0, k) + corr[k](0);
            const double y = first.at<double>(1, k) + corr[k](1);
            const double u = second.at<double>(0, k) + corr[k](2);
            const double v = second.at<double>(1, k) + corr[k](3);
            A[k] = dltRows(x, y, u, v);
            const double s = h(6) * x + h(7) * y + h(8);
            // Derivatives of the two conditions with respect to x, y, u and v. The zeros are there
            // because the first condition does not contain u and the second does not contain v.
            B[k] = Matx24d(v * h(6) - h(3), v * h(7) - h(4), 0, s, //
                           h(0) - u * h(6), h(1) - u * h(7), -s, 0);
            // The conditions are linearised at the corrected points, but the corrections count
            // from the measured ones. Adding B * corr accounts for that, so that A dh + B corr = w
            // holds for the new corrections.
            w[k] = -(A[k] * h) + B[k] * corr[k];
            cv::Mat qi;
            // A singular weight gives a zero inverse and the pair drops out.
            if (!cv::invert(cv::Mat(B[k] * B[k].t()), qi, cv::DECOMP_LU))
                qi = cv::Mat::zeros(2, 2, CV_64F);
            // Inverse of B B^T, the 2 x 2 weight of the pair when all four coordinates are equally
            // accurate.
            Q[k] = cv::Matx22d(qi);
            N += A[k].t() * Q[k] * A[k];
            nv += A[k].t() * Q[k] * w[k];
        }
        // The normal equations are bordered by one row and column for the length condition and its
        // multiplier. Without them the system would be close to singular, because scaling h leaves
        // the homography unchanged and N has almost no weight along h.
        cv::Mat_<double> M = cv::Mat_<double>::zeros(10, 10);
        cv::Mat_<double> rhs = cv::Mat_<double>::zeros(10, 1);
        for (int r = 0; r < 9; ++r) {
            for (int c = 0; c < 9; ++c)
                M(r, c) = N(r, c);
            M(r, 9) = 2.0 * h(r);
            M(9, r) = 2.0 * h(r);
            rhs(r, 0) = nv(r);
        }
        rhs(9, 0) = 1.0 - cv::norm(h);
        cv::Mat_<double> sol;
        // A system that cannot be solved gives a zero step, so h stays as it is and the loop ends
        // at the step test once j has reached 2.
        if (!cv::solve(M, rhs, sol, cv::DECOMP_LU))
            sol = cv::Mat_<double>::zeros(10, 1);
        cv::Matx<double, 9, 1> dh;
        for (int r = 0; r < 9; ++r)
            dh(r) = sol(r, 0);
        // Smallest corrections that fulfil the linearised conditions for this step. They need A, B
        // and w from the old h, so they come before h is updated.
        for (int k = 0; k < n; ++k)
            corr[k] = -(B[k].t() * Q[k] * (A[k] * dh - w[k]));
        h += dh;
        // At least three rounds run and at most ten. The test is on the squared step, so 1e-5
        // means a step length of about 0.003.
        if (j >= 2 && dh.dot(dh) < 1e-5)
            break;
    }
}

} // namespace

// Finds H mapping the columns of first to those of second. A linear solution minimises the
// algebraic error of the equations from dltRows; with refine set it becomes the start of the
// adjustment in refineHomography.
cv::Mat_<double> homographyFromPointSets(cv::Mat first, cv::Mat second, bool refine)
{
    const int n = first.cols;
    // Each pair gives two equations and H has eight free elements up to scale, hence the minimum
    // of four pairs.
    if (first.rows != 2 || second.rows != 2 || second.cols != n || n < 4) {
        qDebug() << "cv::homographyFromPointSets"
                 << " Need two 2 x N point sets with N >= 4";
        return cv::Mat_<double>();
    }
    first = continuous64(first);
    second = continuous64(second);

    cv::Mat_<double> A = cv::Mat_<double>::zeros(2 * n, 9);
    for (int i = 0; i < n; ++i) {
        const Matx29d rows = dltRows(first.at<double>(0, i), first.at<double>(1, i),
                                     second.at<double>(0, i), second.at<double>(1, i));
        for (int c = 0; c < 9; ++c) {
            A(2 * i, c) = rows(0, c);
            A(2 * i + 1, c) = rows(1, c);
        }
    }
    // The singular values come in descending order, so row 8 of vt is the unit vector h with the
    // smallest |A h|. Working with A^T A keeps the decomposition at 9 x 9 for any number of
    // points.
    cv::SVD svd(cv::Mat(A.t() * A));
    cv::Matx<double, 9, 1> h;
    for (int r = 0; r < 9; ++r)
        h(r) = svd.vt.at<double>(8, r);
    h *= 1.0 / h(8);
    if (refine)
        refineHomography(first, second, h);
    // The refinement leaves h near unit length, so the scale with H(2, 2) = 1 has to be set again.
    h *= 1.0 / h(8);

    cv::Mat_<double> H(3, 3);
    // Elements go in row by row: r = 5 lands in row 1, column 2, matching the order in dltRows.
    for (int r = 0; r < 9; ++r)
        H(r / 3, r % 3) = h(r);
    return H;
}

cv::Mat_<double> homographyFrom4Points(cv::Mat p1, cv::Mat p2, cv::Mat p3, cv::Mat p4, cv::Mat q1,
                                       cv::Mat q2, cv::Mat q3, cv::Mat q4, bool refine)
{
    // Pair i is p[i] and q[i]; each may be a row or a column vector, and elements after x and y
    // are ignored.
    const cv::Mat p[4] = {p1, p2, p3, p4};
    const cv::Mat q[4] = {q1, q2, q3, q4};
    cv::Mat first(2, 4, CV_64F);
    cv::Mat second(2, 4, CV_64F);
    for (int i = 0; i < 4; ++i) {
        // The type has to be checked here, because el() would read other element types as doubles.
        if (p[i].total() < 2 || q[i].total() < 2 || p[i].type() != CV_64F ||
            q[i].type() != CV_64F) {
            qDebug() << "cv::homographyFrom4Points"
                     << " Points need x and y as CV_64F";
            return cv::Mat_<double>();
        }
        first.at<double>(0, i) = el(p[i], 0);
        first.at<double>(1, i) = el(p[i], 1);
        second.at<double>(0, i) = el(q[i], 0);
        second.at<double>(1, i) = el(q[i], 1);
    }
    return homographyFromPointSets(first, second, refine);
}

// ---- Spherical coordinates and Pluecker lines ----

namespace {

// Writes radius, azimuth in (-pi, pi] from the x axis, and the angle from the positive z axis in
// [0, pi]. The point (0, 1, 0) gives (1, pi/2, pi/2).
inline void toPolar(double x, double y, double z, double *out)
{
    // The origin has no direction and z / r would be 0 / 0, so it is mapped to three zeros, which
    // toCartesian turns back into the origin.
    if (x == 0.0 && y == 0.0 && z == 0.0) {
        out[0] = out[1] = out[2] = 0.0;
        return;
    }
    const double r = std::sqrt(x * x + y * y + z * z);
    out[0] = r;
    out[1] = std::atan2(y, x);
    out[2] = std::acos(z / r);
}

// Inverse of toPolar with the same order of arguments: (1, pi/2, pi/2) returns to (0, 1, 0) apart
// from rounding.
inline void toCartesian(double r, double phi, double theta, double *out)
{
    out[0] = r * std::cos(phi) * std::sin(theta);
    out[1] = r * std::sin(phi) * std::sin(theta);
    out[2] = r * std::cos(theta);
}

// Both bounds are inclusive, so first = 0 with last = -1 converts nothing. Calls on separate
// column ranges write to separate elements and can run in parallel.
void polarColumns(const cv::Mat &points, cv::Mat &polar, int first, int last)
{
    const double *x = points.ptr<double>(0);
    const double *y = points.ptr<double>(1);
    const double *z = points.ptr<double>(2);
    double *r = polar.ptr<double>(0);
    double *phi = polar.ptr<double>(1);
    double *theta = polar.ptr<double>(2);
    for (int i = first; i <= last; ++i) {
        double v[3];
        toPolar(x[i], y[i], z[i], v);
        r[i] = v[0];
        phi[i] = v[1];
        theta[i] = v[2];
    }
}

} // namespace

cv::Mat Points2Polar(cv::Mat points)
{
    if (points.empty())
        return cv::Mat();
    // Points stored as columns. A fourth row is accepted but not divided out, so homogeneous
    // points must have w = 1 on entry.
    if (points.type() == CV_64F && points.rows >= 3) {
        const int n = points.cols;
        cv::Mat polar = cv::Mat::zeros(3, n, CV_64F);
        // Below this count starting threads costs more than it saves.
        if (n <= 1014) {
            polarColumns(points, polar, 0, n - 1);
            return polar;
        }
        const int threads = std::max(cv::getNumberOfCPUs(), 1);
#ifdef _OPENMP
        // This sets the OpenMP team size for later parallel regions of the calling thread too, not
        // just for the loop below.
        omp_set_num_threads(threads);
#endif
        // One chunk per loop index, so every chunk is converted exactly once
        // whatever number of threads the runtime provides.
#pragma omp parallel for schedule(static, 1)
        for (int t = 0; t < threads; ++t) {
            // Starts as an empty range, and each iteration has its own pair of bounds, so the
            // chunks share nothing but the two matrices.
            int first = 0;
            int last = -1;
            if (getThreadRange(threads, n, t, first, last))
                polarColumns(points, polar, first, last);
        }
        return polar;
    }
    if (points.type() == CV_64FC3) {
        // The loop below steps through the elements with one index, so a view with gaps between
        // its rows is copied first. The result keeps the rows and columns of the input.
        const cv::Mat in = points.isContinuous() ? points : points.clone();
        cv::Mat polar = cv::Mat::zeros(points.rows, points.cols, CV_64FC3);
        const double *p = in.ptr<double>();
        double *o = polar.ptr<double>();
        const size_t n = in.total();
        for (size_t i = 0; i < n; ++i)
            toPolar(p[3 * i], p[3 * i + 1], p[3 * i + 2], o + 3 * i);
        return polar;
    }
    qDebug() << "cv::Points2Polar"
             << " Type not supported";
    return cv::Mat();
}

// The column form returns homogeneous points with w = 1, one row more than it was given. The
// three-channel form returns plain x, y and z in the input's layout.
cv::Mat Polar2Points(const cv::Mat &polar)
{
    if (polar.type() == CV_64F && polar.rows >= 3) {
        const int n = polar.cols;
        cv::Mat points = cv::Mat::zeros(4, n, CV_64F);
        const double *r = polar.ptr<double>(0);
        const double *phi = polar.ptr<double>(1);
        const double *theta = polar.ptr<double>(2);
        for (int i = 0; i < n; ++i) {
            double v[3];
            toCartesian(r[i], phi[i], theta[i], v);
            points.at<double>(0, i) = v[0];
            points.at<double>(1, i) = v[1];
            points.at<double>(2, i) = v[2];
            points.at<double>(3, i) = 1.0;
        }
        return points;
    }
    if (polar.type() == CV_64FC3) {
        const cv::Mat in = polar.isContinuous() ? polar : polar.clone();
        cv::Mat points = cv::Mat::zeros(polar.rows, polar.cols, CV_64FC3);
        const double *p = in.ptr<double>();
        double *o = points.ptr<double>();
        const size_t n = in.total();
        for (size_t i = 0; i < n; ++i)
            toCartesian(p[3 * i], p[3 * i + 1], p[3 * i + 2], o + 3 * i);
        return points;
    }
    qDebug() << "cv::Polar2Points"
             << " Type not supported";
    return cv::Mat();
}

// Builds the antisymmetric 4 x 4 matrix of the line through two homogeneous column points.
// Exchanging A and B flips its sign, and equal points give zero. intersectLinePlane multiplies its
// transpose by a plane to get the common point.
cv::Mat PlueckerMatrix(const cv::Mat &A, const cv::Mat &B)
{
    return cv::Mat(A * B.t() - B * A.t());
}

// Expects the moment of the line in elements 0 to 2 and its direction in 3 to 5, the order
// planeFrom3Points uses. The transpose times a homogeneous point is the plane through line and
// point, or zero if the point lies on the line.
cv::Mat PlueckerDualMatrix(const cv::Mat &p)
{
    if (p.type() != CV_64F || p.total() < 6 || !p.isContinuous()) {
        qDebug() << "cv::PlueckerDualMatrix"
                 << " Need six consecutive CV_64F elements";
        return cv::Mat();
    }
    const double *v = p.ptr<double>();
    return cv::Mat(cv::Matx44d(0, v[5], -v[4], -v[0], //
                               -v[5], 0, v[3], -v[1], //
                               v[4], -v[3], 0, -v[2], //
                               v[0], v[1], v[2], 0));
}

// ---- Intersections and triangle tests ----

cv::Mat intersectSegments2D(const cv::Mat &A, const cv::Mat &B, const cv::Mat &C, const cv::Mat &D,
                            int *status)
{
    // Status codes: 0 for parallel lines or a meeting point outside a segment, 1 for a crossing
    // within both, and 3, 4, 5 or 6 when the point coincides with A, B, C or D.
    int st = 0;
    const double ax = el(A, 0), ay = el(A, 1), bx = el(B, 0), by = el(B, 1);
    const double cx = el(C, 0), cy = el(C, 1), dx = el(D, 0), dy = el(D, 1);
    const double l = cross2(bx - ax, by - ay, dx - cx, dy - cy);
    // The cross product grows with both segment lengths, so this bound is absolute and not an
    // angle. Nearly parallel segments get status 0 and an empty matrix.
    if (std::fabs(l) < 1e-10) {
        if (status)
            *status = 0;
        return cv::Mat();
    }
    st = 1;
    // Solves A + t (B - A) = C + s (D - C) by cross products. For A(0,0), B(2,0), C(1,-1), D(1,1),
    // l is 4 and both t and s are 2 / 4 = 0.5, so the point is (1, 0).
    const double t = cross2(dx - cx, dy - cy, ax - cx, ay - cy) / l;
    const double s = cross2(bx - ax, by - ay, ax - cx, ay - cy) / l;
    const double px = ax + t * (bx - ax);
    const double py = ay + t * (by - ay);
    // Outside the segments just the status changes; the meeting point of the two extended lines is
    // still returned.
    if (t < 0 || t > 1 || s < 0 || s > 1)
        st = 0;
    // Compares squared distances, so 1e-10 stands for a distance of 1e-5.
    auto near = [&](double x, double y) {
        return (px - x) * (px - x) + (py - y) * (py - y) < 1e-10;
    };
    // The corner tests come after the range test and override it, so a point just beyond an end
    // still counts as that end. If two segment ends coincide there, the first in the order A, B,
    // C, D wins.
    if (near(ax, ay))
        st = 3;
    else if (near(bx, by))
        st = 4;
    else if (near(cx, cy))
        st = 5;
    else if (near(dx, dy))
        st = 6;
    if (status)
        *status = st;
    return cv::Mat(cv::Matx41d(px, py, 0, 1));
}

// The sign of the result tells the side of the circumcircle: negative inside, positive outside,
// zero on it. For A(1,0), B(0,1), C(-1,0) and P(0,0) the value is -2.
double inCircle(const cv::Mat &P, const cv::Mat &A, const cv::Mat &B, const cv::Mat &C)
{
    double ax = el(A, 0), ay = el(A, 1), bx = el(B, 0), by = el(B, 1), cx = el(C, 0), cy = el(C, 1);
    const double px = el(P, 0), py = el(P, 1);
    const double o = cross2(bx - ax, by - ay, cx - ax, cy - ay);
    // Collinear corners have no circumcircle; they yield the sign that also means inside.
    if (o == 0.0)
        return -1.0;
    // The sign of the determinant depends on the winding, so counter-clockwise triangles are made
    // clockwise. Just the local copies are exchanged.
    if (o > 0) {
        std::swap(bx, cx);
        std::swap(by, cy);
    }
    const cv::Matx44d m(ax, ay, ax * ax + ay * ay, 1, //
                        bx, by, bx * bx + by * by, 1, //
                        cx, cy, cx * cx + cy * cy, 1, //
                        px, py, px * px + py * py, 1);
    return cv::determinant(m);
}

// Tests on which side of each directed edge P lies. Inside a triangle the three sides agree
// whichever way the corners wind.
bool pointInTriangle(const cv::Mat &P, const cv::Mat &A, const cv::Mat &B, const cv::Mat &C)
{
    const double px = el(P, 0), py = el(P, 1);
    auto orient = [](double ux, double uy, double vx, double vy, double wx, double wy) {
        return cross2(vx - ux, vy - uy, wx - ux, wy - uy);
    };
    const double ax = el(A, 0), ay = el(A, 1), bx = el(B, 0), by = el(B, 1), cx = el(C, 0),
                 cy = el(C, 1);
    const double s1 = orient(ax, ay, bx, by, px, py);
    const double s2 = orient(bx, by, cx, cy, px, py);
    const double s3 = orient(cx, cy, ax, ay, px, py);
    const bool n1 = s1 < 0, n2 = s2 < 0, n3 = s3 < 0;
    // Zero counts as not negative in the flags. For a clockwise triangle, whose inner points give
    // negative values, a point on an edge would then differ from the other two, so each edge has
    // its own test for zero.
    if (n1 == n2 && s3 == 0)
        return true;
    if (n2 == n3 && s1 == 0)
        return true;
    if (n3 == n1 && s2 == 0)
        return true;
    return n1 == n2 && n2 == n3;
}

// Follows the right-hand rule: A(0,0,0), B(1,0,0), C(0,1,0) give (0, 0, 1, 0). The last element is
// 0 because a normal is a direction, and corners with an exactly zero cross product give an empty
// matrix.
cv::Mat triangleNormal(const cv::Mat &A, const cv::Mat &B, const cv::Mat &C)
{
    const cv::Vec3d a(el(A, 0), el(A, 1), el(A, 2));
    const cv::Vec3d n = (cv::Vec3d(el(B, 0), el(B, 1), el(B, 2)) - a)
                            .cross(cv::Vec3d(el(C, 0), el(C, 1), el(C, 2)) - a);
    const cv::Mat normal(cv::Matx41d(n[0], n[1], n[2], 0.0));
    const double m = std::sqrt(cv::matrixSquareSum(normal));
    if (m == 0.0)
        return cv::Mat();
    return cv::Mat(normal / m);
}

// Solves o + t d = a + u (b - a) + v (c - a) with scalar triple products, and leaves as soon as
// one unknown is out of range. For the unit triangle in z = 0 with o = (0.25, 0.25, 1) and d = (0,
// 0, -1), det is 1, u and v are 0.25 and t is 1.
bool rayHitsTriangle(const cv::Vec3d &a, const cv::Vec3d &b, const cv::Vec3d &c, const cv::Vec3d &o,
                     const cv::Vec3d &d, double &t)
{
    const cv::Vec3d e1 = b - a;
    const cv::Vec3d e2 = c - a;
    const cv::Vec3d p = d.cross(e2);
    const double det = e1.dot(p);
    // The determinant vanishes for a ray parallel to the triangle's plane and for a triangle
    // without area. Both signs pass, so front and back sides are hit alike.
    if (det > -1e-10 && det < 1e-10)
        return false;
    const cv::Vec3d T = o - a;
    const double u = T.dot(p) / det;
    if (u < 0 || u > 1)
        return false;
    const cv::Vec3d q = T.cross(e1);
    const double v = d.dot(q) / det;
    // u and v are the weights of b and c and the rest, 1 - u - v, is the weight of a; none of them
    // may be negative.
    if (v < 0 || u + v > 1)
        return false;
    // The distance is in units of the length of d. Rejections above leave t untouched, while a
    // triangle behind the origin sets it and still returns false.
    t = e2.dot(q) / det;
    // Written so that a NaN distance counts as a hit, as it always has.
    return !(t <= 1e-10);
}

cv::Mat intersectRayTriangle(const cv::Mat &A, const cv::Mat &B, const cv::Mat &C, const cv::Mat &O,
                             const cv::Mat &D)
{
    double t = 0;
    if (!rayHitsTriangle(
            cv::Vec3d(el(A, 0), el(A, 1), el(A, 2)), cv::Vec3d(el(B, 0), el(B, 1), el(B, 2)),
            cv::Vec3d(el(C, 0), el(C, 1), el(C, 2)), cv::Vec3d(el(O, 0), el(O, 1), el(O, 2)),
            cv::Vec3d(el(D, 0), el(D, 1), el(D, 2)), t))
        return cv::Mat();
    cv::Mat o64, d64;
    O.convertTo(o64, CV_64F);
    D.convertTo(d64, CV_64F);
    // With w = 1 in O and w = 0 in D the sum is a homogeneous point with w = 1.
    return cv::Mat(o64 + t * d64);
}

// P is taken to lie on the line through A and B: 0 is A, 1 is B. Dividing by the larger component
// avoids a zero divisor on vertical or horizontal segments: A(0,0), B(0,4), P(0,1) gives 1 / 4.
double segmentParameter(const cv::Mat &P, const cv::Mat &A, const cv::Mat &B)
{
    const double dx = el(B, 0) - el(A, 0);
    const double dy = el(B, 1) - el(A, 1);
    const double qx = el(P, 0) - el(A, 0);
    const double qy = el(P, 1) - el(A, 1);
    return std::fabs(dx) > std::fabs(dy) ? qx / dx : qy / dy;
}

// Replaces the list by the points whose parameter lies in [0, 1], ordered from A to B.
void pointsOnSegment(const cv::Mat &A, const cv::Mat &B, QList<cv::Mat> &points,
                     bool removeDuplicates)
{
    QList<cv::Mat> candidates;
    QList<double> params;
    for (const cv::Mat &p : points) {
        const double t = segmentParameter(p, A, B);
        if (t > 1 || t < 0)
            continue;
        candidates.append(p);
        params.append(t);
    }
    QList<cv::Mat> out;
    while (!candidates.isEmpty()) {
        // Selection sort: a strictly smaller parameter wins, so equal values
        // keep their order and a NaN parameter (never smaller) comes last.
        int best = 0;
        // Larger than any parameter kept above, so the first ordinary number replaces it.
        double bestT = 2.0;
        for (int i = 0; i < params.size(); ++i) {
            if (params[i] < bestT) {
                bestT = params[i];
                best = i;
            }
        }
        // Both lists lose the same index, which keeps each point next to its parameter.
        out.append(candidates.takeAt(best));
        params.removeAt(best);
    }
    if (removeDuplicates) {
        // Comparing neighbours is enough because the list is sorted along the segment. Going from
        // the end keeps the indices still to visit valid, and the earlier point of each close pair
        // stays.
        for (int i = out.size() - 1; i >= 1; --i) {
            if (std::fabs(el(out[i], 0) - el(out[i - 1], 0)) < 1e-10 &&
                std::fabs(el(out[i], 1) - el(out[i - 1], 1)) < 1e-10)
                out.removeAt(i);
        }
    }
    points = out;
}

// A and B must differ, since the difference is divided by its length. With equal w in both, the
// last element is 0 and the length is that of the spatial part.
cv::Mat unitDirection(const cv::Mat &A, const cv::Mat &B)
{
    cv::Mat d;
    cv::subtract(B, A, d, cv::noArray(), CV_64F);
    return cv::Mat(d * (1.0 / std::sqrt(cv::matrixSquareSum(d))));
}

// Scales each column in place. With unitLength the whole column, w included, gets length 1;
// otherwise the coordinates are divided by the last one, so (2, 4, 6, 2) becomes (1, 2, 3, 1). The
// latter is meant for finite points, as directions have w = 0.
void normalizeHom(cv::Mat &m, bool unitLength)
{
    if (m.empty())
        return;
    if (m.type() != CV_64F) {
        qDebug() << "cv::normalizeHom"
                 << " Type not supported";
        return;
    }
    if (!unitLength && m.rows < 3) {
        qDebug() << "cv::normalizeHom"
                 << " Need 3 or more rows";
        return;
    }
    for (int c = 0; c < m.cols; ++c) {
        if (unitLength) {
            // Unit length is defined here for 3 and 4 rows; other matrices are left as they are
            // without a message.
            if (m.rows != 3 && m.rows != 4)
                return;
            double s = 0.0;
            for (int r = 0; r < m.rows; ++r)
                s += m.at<double>(r, c) * m.at<double>(r, c);
            s = std::sqrt(s);
            for (int r = 0; r < m.rows; ++r)
                m.at<double>(r, c) /= s;
        } else if (m.rows == 3) {
            const double z = m.at<double>(2, c);
            m.at<double>(0, c) /= z;
            m.at<double>(1, c) /= z;
        } else {
            const double w = m.at<double>(3, c);
            m.at<double>(0, c) /= w;
            m.at<double>(1, c) /= w;
            m.at<double>(2, c) /= w;
            m.at<double>(3, c) = 1.0;
        }
    }
}

// ---- Planes ----

namespace {

// Shared first steps of the patch fits: the valid points, the centre pixel,
// the centred points and the decomposition of their scatter matrix.
struct PatchFit
{
    int valid = 0;
    cv::Vec4d centre;
    cv::Mat centred;
    cv::SVD svd;
};

// Fills fit and returns true, or returns false for a wrong type or too few points, after which
// callers must not use the decomposition.
bool fitPatch(const cv::Mat &patch, PatchFit &fit)
{
    if (patch.type() != CV_64FC3 || patch.empty()) {
        qDebug() << "cv::fitPatchPlane"
                 << " Need a CV_64FC3 patch";
        return false;
    }
    const cv::Mat points = cv::points2Hom(patch.isContinuous() ? patch : patch.clone(), 0);
    fit.valid = points.cols;
    // More than a fifth of the pixels missing: too little to fit.
    if (patch.rows * patch.cols * 0.8 > fit.valid)
        return false;
    // Centre pixel of the patch; with an even size it is the one before the middle, such as row 1
    // of 4. The plane is fitted through this pixel and not through the mean of the points.
    const cv::Vec3d c = patch.at<cv::Vec3d>((patch.rows - 1) / 2, (patch.cols - 1) / 2);
    fit.centre = cv::Vec4d(c[0], c[1], c[2], 1.0);
    fit.centred = points - cv::repeat(cv::Mat(fit.centre), 1, points.cols);
    // The w row of the centred points is zero, so the scatter matrix has a
    // zero last row and column. Decomposing its spatial 3 x 3 block gives the
    // same singular values and vectors, and stays well defined for a
    // perfectly flat patch, where the 4 x 4 form has two zero singular values
    // and may mix the normal with the w axis.
    const cv::Mat scatter = fit.centred * fit.centred.t();
    fit.svd(scatter(cv::Rect(0, 0, 3, 3)));
    return true;
}

} // namespace

// The third column of U belongs to the smallest singular value, so it is the direction in which
// the points spread least, the normal. Its sign is left as the decomposition gives it.
cv::Mat fitPatchPlane(const cv::Mat &patch)
{
    PatchFit fit;
    if (!fitPatch(patch, fit))
        return cv::Mat();
    const cv::Mat &U = fit.svd.u;
    return cv::Mat(cv::Matx41d(U.at<double>(0, 2), U.at<double>(1, 2), U.at<double>(2, 2), 0.0));
}

cv::Mat fitPatchPlaneStats(const cv::Mat &patch, double *sigma, double *spread)
{
    PatchFit fit;
    if (!fitPatch(patch, fit))
        return cv::Mat();
    double s[3];
    // The singular values are sums of squares along the principal directions, so these are root
    // mean square extents around the centre pixel in descending order. Dividing by valid - 3
    // requires more than three points.
    for (int k = 0; k < 3; ++k)
        s[k] = std::sqrt(fit.svd.w.at<double>(k) / (fit.valid - 3));
    // Written as "less than" so that a NaN ratio (a perfectly flat patch has
    // s2 = 0) does not reject the patch.
    if (s[0] / s[2] < 3 || s[1] / s[2] < 3) {
        // Set when the extents are too similar for a plane, which is when either larger one is
        // less than three times the smallest. If fitPatch fails, sigma is left as the caller set
        // it.
        if (sigma)
            *sigma = 1.6179238213760842e308;
        return cv::Mat();
    }
    if (sigma)
        *sigma = s[2];
    if (spread) {
        // Adding 1 to each squared distance keeps the logarithm at zero or above, even for the
        // centre pixel itself, so spread is at least 1.
        cv::Mat sq = cv::matrixSquareSumCol(fit.centred) + 1.0;
        cv::log(sq, sq);
        *spread = cv::sum(sq)[0] / fit.valid + 1.0;
    }
    const cv::Mat &U = fit.svd.u;
    cv::Vec3d n(U.at<double>(0, 2), U.at<double>(1, 2), U.at<double>(2, 2));
    n *= 1.0 / cv::norm(n);
    cv::Mat plane(cv::Matx41d(
        n[0], n[1], n[2], -(n[0] * fit.centre[0] + n[1] * fit.centre[1] + n[2] * fit.centre[2])));
    // A fourth element of zero or less makes the normal point from the origin towards the plane.
    // normalizePlanes and planeFromPointNormal keep the same sign rule, so their planes can be
    // compared directly.
    if (plane.at<double>(3) > 0)
        plane = -plane;
    return plane;
}

// The normal may have any length but zero. For p = (0, 0, 2) and n = (0, 0, -5) the unit normal
// gives (0, 0, -1, 2), which is turned into (0, 0, 1, -2).
cv::Mat planeFromPointNormal(const cv::Point3d &p, const cv::Point3d &n)
{
    const cv::Point3d m = n * (1.0 / std::sqrt(n.dot(n)));
    cv::Mat plane(cv::Matx41d(m.x, m.y, m.z, -m.dot(p)));
    if (plane.at<double>(3) > 0)
        plane = -plane;
    return plane;
}

// Scales the planes in place. With unitLength the four-element vector gets length 1 and keeps its
// sign; otherwise the normal gets length 1 and the fourth element ends up zero or negative.
void normalizePlanes(cv::Mat &planes, bool unitLength)
{
    if (planes.empty())
        return;
    if (planes.type() != CV_64F || planes.rows != 4) {
        qDebug() << "cv::normalizePlanes"
                 << " Need 4 x N CV_64F";
        return;
    }
    for (int c = 0; c < planes.cols; ++c) {
        const double a = planes.at<double>(0, c), b = planes.at<double>(1, c);
        const double cc = planes.at<double>(2, c), d = planes.at<double>(3, c);
        double s;
        if (unitLength) {
            s = std::sqrt(a * a + b * b + cc * cc + d * d);
        } else {
            s = std::sqrt(a * a + b * b + cc * cc);
            // A negative divisor scales and flips in one step: (0, 0, 2, 6) is divided by -2 and
            // becomes (0, 0, -1, -3).
            if (d > 0)
                s = -s;
        }
        for (int r = 0; r < 4; ++r)
            planes.at<double>(r, c) /= s;
    }
}

// The parameters are copies of the headers alone. The scaling steps therefore also change the
// caller's planes, and its points if they have four rows.
cv::Mat pointPlaneDistances(cv::Mat points, cv::Mat planes)
{
    const int n = points.cols;
    if (points.type() != CV_64F || planes.type() != CV_64F || points.rows < 3 || planes.rows != 4 ||
        (planes.cols != 1 && planes.cols != n)) {
        qDebug() << "cv::pointPlaneDistances"
                 << " Need 3 x N or 4 x N points and 1 or N planes";
        return cv::Mat();
    }
    normalizePlanes(planes, false);
    if (points.rows == 4)
        normalizeHom(points, false);
    cv::Mat out(1, n, CV_64F);
    for (int i = 0; i < n; ++i) {
        // A single plane serves all points; otherwise column i of the planes belongs to point i.
        const int k = planes.cols == 1 ? 0 : i;
        out.at<double>(0, i) =
            std::fabs(planes.at<double>(0, k) * points.at<double>(0, i) +
                      planes.at<double>(1, k) * points.at<double>(1, i) +
                      planes.at<double>(2, k) * points.at<double>(2, i) + planes.at<double>(3, k));
    }
    return out;
}

// Joins the line A-B with the point C. The result is not scaled, its normal has the length of
// twice the triangle's area for w = 1, and collinear points give a zero vector. The points
// (0,0,0), (1,0,0) and (0,1,0) give (0, 0, 1, 0).
cv::Mat planeFrom3Points(const cv::Mat &A, const cv::Mat &B, const cv::Mat &C)
{
    for (const cv::Mat *X : {&A, &B, &C}) {
        if (X->type() != CV_64F || X->total() < 4) {
            qDebug() << "cv::planeFrom3Points"
                     << " Need 4 x 1 CV_64F points";
            return cv::Mat();
        }
    }
    const cv::Vec3d a(el(A, 0), el(A, 1), el(A, 2));
    const cv::Vec3d b(el(B, 0), el(B, 1), el(B, 2));
    const double aw = el(A, 3), bw = el(B, 3);
    // Pluecker coordinates of the line A-B: moment first, then direction.
    const cv::Vec3d m = a.cross(b);
    // The weights make the direction correct for points that are not scaled to w = 1.
    const cv::Vec3d q = aw * b - bw * a;
    const cv::Mat p(cv::Matx<double, 6, 1>(m[0], m[1], m[2], q[0], q[1], q[2]));
    cv::Mat c64;
    C.convertTo(c64, CV_64F);
    // reshape turns a row vector into the column the product needs; convertTo has made the copy
    // continuous before.
    return cv::Mat(PlueckerDualMatrix(p).t() * c64.reshape(1, 4));
}

// Moves P to the origin, where the distance can be read from the plane itself: normalizePlanes
// leaves minus the distance in the fourth element. For P(0,0,5) and corners in z = 0 the plane
// becomes (0, 0, -1, -5) and the result is 5.
double distanceToPlane3Points(cv::Mat P, cv::Mat A, cv::Mat B, cv::Mat C)
{
    const cv::Vec3d p(el(P, 0), el(P, 1), el(P, 2));
    auto rel = [&](const cv::Mat &X) {
        return cv::Mat(cv::Matx41d(el(X, 0) - p[0], el(X, 1) - p[1], el(X, 2) - p[2], 1.0));
    };
    cv::Mat plane = planeFrom3Points(rel(A), rel(B), rel(C));
    normalizePlanes(plane, false);
    return -plane.at<double>(3);
}

// P is a homogeneous point and D a direction with w = 0, so P + D is a second point on the line.
// The product is the combination of the two that lies on the plane; its w is zero when the line
// runs parallel to the plane.
cv::Mat intersectLinePlane(const cv::Mat &plane, const cv::Mat &P, const cv::Mat &D)
{
    const cv::Mat L = PlueckerMatrix(P, P + D);
    cv::Mat X = L.t() * plane;
    normalizeHom(X, false);
    return X;
}

cv::Mat projectPointsOnPlane(const cv::Mat &points, const cv::Mat &plane)
{
    if (plane.total() < 4 || plane.type() != CV_64F || points.type() != CV_64F ||
        points.rows != 4) {
        qDebug() << "cv::projectPointsOnPlane"
                 << " Need 4 x N CV_64F points and a 4 x 1 plane";
        return cv::Mat();
    }
    const double a = el(plane, 0), b = el(plane, 1), c = el(plane, 2), d = el(plane, 3);
    // Computes |n|^2 x - n (n.x + d) with w = |n|^2, so the plane needs no scaling beforehand. For
    // the plane (0, 0, 2, -4) and the point (1, 1, 5, 1) this gives (4, 4, 8, 4), and normalizeHom
    // makes it (1, 1, 2, 1).
    const cv::Matx44d M(b * b + c * c, -a * b, -a * c, -a * d, //
                        -a * b, a * a + c * c, -b * c, -b * d, //
                        -a * c, -b * c, a * a + b * b, -c * d, //
                        0, 0, 0, a * a + b * b + c * c);
    cv::Mat out = cv::Mat(M) * points;
    normalizeHom(out, false);
    return out;
}

// ---- Bounding boxes and point means ----

cv::Mat boundingBoxCorners(QList<cv::Mat> points, double margin)
{
    if (points.isEmpty())
        return cv::Mat(0, 0, CV_64F);
    // Start values beyond ordinary coordinates, so the first point replaces both limits. A NaN
    // coordinate fails both comparisons and leaves them alone.
    double lo[3] = {1e300, 1e300, 1e300};
    double hi[3] = {-1e300, -1e300, -1e300};
    bool any = false;
    for (const cv::Mat &p : points) {
        if (p.empty())
            continue;
        if (p.type() != CV_64F || p.rows < 3) {
            qDebug() << "cv::boundingBoxCorners"
                     << " Entry ignored: need a CV_64F point or motion";
            continue;
        }
        // A motion stands for its translation.
        const int col = p.cols == 4 ? 3 : 0;
        for (int r = 0; r < 3; ++r) {
            const double v = p.at<double>(r, col);
            if (v < lo[r])
                lo[r] = v;
            if (v > hi[r])
                hi[r] = v;
        }
        any = true;
    }
    // A list with entries of which none is usable gives a box around the origin, grown by the
    // margin, while an empty list gives an empty matrix.
    if (!any) {
        for (int r = 0; r < 3; ++r)
            lo[r] = hi[r] = 0.0;
    }
    for (int r = 0; r < 3; ++r) {
        // The margin applies to each side, so the extent grows by twice its value: 0 to 10 with
        // margin 1 becomes -1 to 11.
        lo[r] -= margin;
        hi[r] += margin;
    }
    const double x0 = lo[0], y0 = lo[1], z0 = lo[2], x1 = hi[0], y1 = hi[1], z1 = hi[2];
    // Columns 0 to 3 go round the lower z face and 4 to 7 round the upper one in the same order.
    // Corners 0 and 6 are opposite, which boxCenter and boxFaceCenters depend on.
    const double corners[32] = {x0, x0, x1, x1, x0, x0, x1, x1, //
                                y0, y1, y1, y0, y0, y1, y1, y0, //
                                z0, z0, z0, z0, z1, z1, z1, z1, //
                                1,  1,  1,  1,  1,  1,  1,  1};
    // The header points to the local array, so the clone is needed for the result to outlive the
    // function.
    return cv::Mat(4, 8, CV_64F, const_cast<double *>(corners)).clone();
}

// The middle of the space diagonal from corner 0 to corner 6. Unusable input returns the origin,
// so callers get a valid homogeneous point in either case.
cv::Mat boxCenter(const cv::Mat &box)
{
    if (box.empty())
        return cv::createHomPoint(0, 0, 0, 1);
    if (box.type() != CV_64F || box.rows < 3 || box.cols != 8) {
        qDebug() << "cv::boxCenter"
                 << " Need a 4 x 8 box corner matrix";
        return cv::createHomPoint(0, 0, 0, 1);
    }
    return cv::createHomPoint((box.at<double>(0, 0) + box.at<double>(0, 6)) / 2,
                              (box.at<double>(1, 0) + box.at<double>(1, 6)) / 2,
                              (box.at<double>(2, 0) + box.at<double>(2, 6)) / 2, 1);
}

QList<cv::Mat> boxFaceCenters(const cv::Mat &box)
{
    QList<cv::Mat> out;
    if (box.type() != CV_64F || box.rows < 3 || box.cols != 8) {
        qDebug() << "cv::boxFaceCenters"
                 << " Need a 4 x 8 box corner matrix";
        return out;
    }
    // Each pair is a diagonal whose middle is wanted: first that of the box, then those of the
    // faces at largest x, smallest x, largest y, smallest y, largest z and smallest z. The indices
    // follow the column order of boundingBoxCorners.
    static const int pairs[7][2] = {{0, 6}, {2, 7}, {0, 5}, {1, 6}, {0, 7}, {4, 6}, {0, 2}};
    for (const auto &pr : pairs) {
        cv::Mat c(4, 1, CV_64F);
        for (int r = 0; r < 3; ++r)
            c.at<double>(r) = (box.at<double>(r, pr[0]) + box.at<double>(r, pr[1])) / 2.0;
        c.at<double>(3) = 1.0;
        out.append(c);
    }
    return out;
}

cv::Mat meanPoint(QList<cv::Mat> points)
{
    // The sum starts at zero, so the mean of positions keeps w = 1.
    cv::Mat sum = cv::Mat::zeros(4, 1, CV_64F);
    // Without usable points the result is the origin with w = 1, here and after the loop.
    if (points.isEmpty()) {
        sum.at<double>(3) = 1.0;
        return sum;
    }
    int n = 0;
    for (const cv::Mat &p : points) {
        if (p.rows != 4 || p.cols != 1 || p.type() != CV_64F) {
            qDebug() << "cv::meanPoint"
                     << " Entry ignored: need a 4 x 1 CV_64F point";
            continue;
        }
        sum += p;
        ++n;
    }
    if (n == 0) {
        sum.at<double>(3) = 1.0;
        return sum;
    }
    // n counts the accepted points alone, so ignored entries do not pull the mean towards zero.
    return sum / n;
}

// ---- Conics and ellipses ----

cv::Mat_<double> fitConic(const QList<cv::Mat> &points)
{
    // A conic has six coefficients and a free scale, so five points are the least that determine
    // it.
    if (points.size() < 5)
        return cv::Mat_<double>();
    const cv::Mat mean = meanPoint(points);
    const double mx = mean.at<double>(0), my = mean.at<double>(1);
    cv::Mat_<double> T = cv::Mat_<double>::eye(3, 3);
    // T moves the mean of the points to the origin. Without this the squared columns of D would be
    // far larger than the constant one for distant points, and the fit would lose accuracy.
    T(0, 2) = -mx;
    T(1, 2) = -my;
    cv::Mat_<double> D(points.size(), 6);
    for (int i = 0; i < points.size(); ++i) {
        const double dx = el(points[i], 0) - mx;
        const double dy = el(points[i], 1) - my;
        D(i, 0) = dx * dx;
        D(i, 1) = dy * dx;
        D(i, 2) = dy * dy;
        D(i, 3) = dx;
        D(i, 4) = dy;
        D(i, 5) = 1.0;
    }
    cv::SVD svd(cv::Mat(D.t() * D));
    // Row 5 of vt belongs to the smallest singular value, hence to the coefficients with the least
    // squared residual at unit length.
    const cv::Mat k = svd.vt.row(5);
    const double k0 = k.at<double>(0), k1 = k.at<double>(1), k2 = k.at<double>(2);
    const double k3 = k.at<double>(3), k4 = k.at<double>(4), k5 = k.at<double>(5);
    cv::Mat_<double> C =
        (cv::Mat_<double>(3, 3) << k0, k1 / 2, k3 / 2, k1 / 2, k2, k4 / 2, k3 / 2, k4 / 2, k5);
    // Fixes the free scale so that the conic evaluates to -1 at the mean of the points, which also
    // settles its sign.
    C *= -1.0 / k5;
    // Centred coordinates are T x, so this product expresses the conic in the original ones.
    return cv::Mat_<double>(T.t() * C * T);
}

// The angle is an input as well: its sign selects the range of the result, so callers have to set
// it before the call.
bool decomposeConicEllipse(cv::Mat_<double> &conic, double &x0, double &y0, double &a, double &b,
                           double &angle)
{
    if (conic.rows != 3 || conic.cols != 3) {
        qDebug() << "cv::decomposeConicEllipse"
                 << "Conic is not a ellipse";
        return false;
    }
    // The elements are addressed as c[0] to c[8] below, which needs rows without gaps.
    const cv::Mat_<double> C = conic.isContinuous() ? conic : cv::Mat_<double>(conic.clone());
    const double *c = C[0];
    // A positive determinant of the quadratic part separates ellipses from parabolas and
    // hyperbolas. The negated form also rejects NaN elements.
    if (!(c[0] * c[4] - c[1] * c[1] > 0)) {
        qDebug() << "cv::decomposeConicEllipse"
                 << "Conic is not a ellipse";
        return false;
    }
    // Coefficients of A x^2 + B x y + C y^2 + D x + E y + F. The symmetric matrix holds half of
    // the mixed and linear ones, hence the factors of 2.
    const double A = c[0], B = 2.0 * c[1], Cc = c[4], D = 2.0 * c[2], E = 2.0 * c[7], F = c[8];
    const double g = B * B - 4.0 * A * Cc;
    const double d = std::sqrt((A - Cc) * (A - Cc) + B * B);
    const double h = 2.0 * (Cc * D * D + A * E * E - B * D * E + g * F);
    // g is negative here, so the minus sign makes both lengths positive. For x^2/9 + y^2/4 = 1, g
    // is -1/9, d is 5/36 and h is 2/9, which gives ra = 3 and rb = 2.
    double ra = -std::sqrt((A + Cc + d) * h) / g;
    double rb = -std::sqrt((A + Cc - d) * h) / g;
    x0 = (2.0 * Cc * D - B * E) / g;
    y0 = (2.0 * A * E - B * D) / g;

    // Rounding to eight decimals keeps numerical noise in a circle from being taken for an
    // orientation.
    auto round8 = [](double v) { return std::floor(v * 1e8 + 0.5) / 1e8; };
    const double rA = round8(A), rC = round8(Cc), rB = round8(B);
    // Only a circle has no orientation and keeps the incoming angle. An
    // axis-aligned ellipse takes the limit of the general case (B = +0), so
    // its angle follows the a axis even when the axes are exchanged below.
    if (rA != rC || rB != 0.0) {
        const double theta = std::atan2(rB != 0.0 ? B : 0.0, A - Cc);
        // Both forms describe the same axis, half a turn apart: a negative incoming angle gives a
        // result in (-pi, 0], others one in (0, pi]. For the ellipse above theta is pi, so the
        // result is 0 or pi.
        angle = angle < 0 ? theta / 2 - CV_PI / 2 : theta / 2 + CV_PI / 2;
    }
    // A conic matrix with all signs reversed describes the same ellipse but yields the two lengths
    // in the opposite order.
    if (rb > ra)
        std::swap(ra, rb);
    a = ra;
    b = rb;
    return true;
}

// ---- Polylines, hulls and planar measures ----

double pointLineDistance2D(const cv::Mat &l, const cv::Mat &p)
{
    // Line and point are homogeneous and may have any scale: (3, 4, -10) and (0, 0, 1) give 10 / 5
    // = 2, and so does (0, 0, 2). A zero line gives NaN, which simplifyPolyline relies on.
    const double a = el(l, 0), b = el(l, 1), c = el(l, 2);
    const double x = el(p, 0), y = el(p, 1), w = el(p, 2);
    return std::fabs(a * x + b * y + c * w) / (std::sqrt(a * a + b * b) * std::fabs(w));
}

cv::Mat_<double> projectPointOntoLine2D(const cv::Mat &l, const cv::Mat &p)
{
    // The line's normal, taken as a point at infinity, joined with p gives the perpendicular m,
    // and m meets l at the foot point. For y = 2, that is (0, 1, -2), and p = (3, 5, 1), m is (-1,
    // 0, 3) and the foot (3, 2, 1).
    const cv::Vec3d lv(el(l, 0), el(l, 1), el(l, 2));
    const cv::Vec3d pv(el(p, 0), el(p, 1), el(p, 2));
    const cv::Vec3d n(lv[0], lv[1], 0.0);
    const cv::Vec3d m = pv.cross(n);
    cv::Vec3d f = lv.cross(m);
    f *= 1.0 / f[2];
    return cv::Mat_<double>(cv::Mat(f, true));
}

double pointLineDistance3D(double ax, double ay, double az, double bx, double by, double bz,
                           double px, double py, double pz)
{
    // Area of the parallelogram divided by its base, so the distance is to the endless line and
    // not to the segment. For a(0,0,0), b(2,0,0) and p(5,3,0) it is 6 / 2 = 3. The points a and b
    // must differ.
    const cv::Vec3d a(ax, ay, az);
    const cv::Vec3d ab = cv::Vec3d(bx, by, bz) - a;
    const cv::Vec3d ap = cv::Vec3d(px, py, pz) - a;
    return cv::norm(ab.cross(ap)) / cv::norm(ab);
}

// Removes from A-C its part along A-B, which leaves the height r, then takes half of base times
// height under one root. For A(0,0,0), B(4,0,0), C(1,3,0), t is 0.25, r is (0, 3, 0) and the area
// is 6. A and B must differ.
double triangleArea3D(const cv::Mat &A, const cv::Mat &B, const cv::Mat &C)
{
    const cv::Vec3d a(el(A, 0), el(A, 1), el(A, 2));
    const cv::Vec3d u = cv::Vec3d(el(B, 0), el(B, 1), el(B, 2)) - a;
    const cv::Vec3d v = cv::Vec3d(el(C, 0), el(C, 1), el(C, 2)) - a;
    const double e = u.dot(u);
    const double t = v.dot(u) / e;
    const cv::Vec3d r = v - t * u;
    return std::sqrt(r.dot(r) * e * 0.25);
}

bool checkQuadriConvextity(cv::Mat_<double> &A, cv::Mat_<double> &B, cv::Mat_<double> &C,
                           cv::Mat_<double> &D, bool allowZero)
{
    // Each value below is the turn at one corner; going round a convex outline all turns have the
    // same sign. The corners must be given in order round the outline, in either direction.
    const double ax = el(A, 0), ay = el(A, 1), bx = el(B, 0), by = el(B, 1);
    const double cx = el(C, 0), cy = el(C, 1), dx = el(D, 0), dy = el(D, 1);
    const double tB = cross2(ax - bx, ay - by, bx - cx, by - cy);
    const double tC = cross2(bx - cx, by - cy, cx - dx, cy - dy);
    const double tD = cross2(cx - dx, cy - dy, dx - ax, dy - ay);
    const double tA = cross2(dx - ax, dy - ay, ax - bx, ay - by);
    bool convex;
    // With allowZero, straight corners and repeated points also pass, because a zero fits both
    // signs.
    if (allowZero)
        convex = (tB <= 0 && tC <= 0 && tD <= 0 && tA <= 0) ||
                 (tB >= 0 && tC >= 0 && tD >= 0 && tA >= 0);
    else
        convex = (tB < 0 && tC < 0 && tD < 0 && tA < 0) || (tB > 0 && tC > 0 && tD > 0 && tA > 0);
    if (!convex) {
        qDebug() << "Not checkQuadriConvextity: Error: in "
                 << "cv::checkQuadriConvextity";
        qDebug() << "a/b/c/d: " << tB << tC << tD << tA;
        qDebug() << cv::Mat(A.t()) << cv::Mat(B.t()) << cv::Mat(C.t()) << cv::Mat(D.t());
    }
    return convex;
}

// Walks along the rows and keeps a point as soon as it lies farther than the tolerance from the
// chord that starts at the last kept point. Points between are dropped, both ends are kept, and a
// single point gives an empty list.
QList<cv::Mat> simplifyPolyline(cv::Mat points, double tolerance)
{
    QList<cv::Mat> out;
    const int n = points.rows;
    if (n <= 1)
        return out;
    if (points.type() != CV_64F || points.cols < 2) {
        qDebug() << "cv::simplifyPolyline"
                 << " Need N x 2 CV_64F";
        return out;
    }
    auto pt = [&](int i) {
        const double *r = points.ptr<double>(i);
        return cv::Mat(cv::Matx31d(r[0], r[1], 1.0));
    };
    if (n == 2) {
        out << pt(0) << pt(1);
        return out;
    }
    out << pt(0);
    int s = 0;
    int f = 1;
    do {
        // The loop condition f < n - 1 keeps this chord end within the rows.
        const int e = f + 1;
        const cv::Mat last = out.last();
        // The cross product of two homogeneous points is the line through them, in the form
        // pointLineDistance2D expects.
        const cv::Mat line(
            cv::Vec3d(last.at<double>(0), last.at<double>(1), last.at<double>(2))
                .cross(cv::Vec3d(points.ptr<double>(e)[0], points.ptr<double>(e)[1], 1.0)));
        bool kept = false;
        for (int i = s + 1; i <= e - 1; ++i) {
            const double d = pointLineDistance2D(line, pt(i));
            // A NaN distance (coincident chord ends) passes.
            if (d > tolerance) {
                out << pt(i);
                s = i + 1;
                f = i + 3;
                kept = true;
                break;
            }
        }
        // All points between fit the chord, so its end moves on by one point. For (0,0), (1,0),
        // (2,0), (3,0) this goes on to the end and just the first and last points remain.
        if (!kept)
            f = e;
    } while (f < n - 1);
    out << pt(n - 1);
    return out;
}

// Returns the hull corners as columns, counter-clockwise with y up, starting at the smallest x. On
// return index names the input column of each corner.
cv::Mat convexHull2D(const cv::Mat &points, cv::Mat &index)
{
    const int n = points.cols;
    if (n == 0) {
        index = cv::Mat(1, 0, CV_32S);
        return cv::Mat(points.rows, 0, CV_64F);
    }
    if (n == 1)
        return points;
    if (points.type() != CV_64F || points.rows < 3) {
        qDebug() << "cv::convexHull2D"
                 << " Need CV_64F points with 3 or more rows";
        return cv::Mat();
    }
    std::vector<double> xs(n);
    for (int i = 0; i < n; ++i)
        xs[i] = points.at<double>(0, i);
    // Without an index each entry starts as its own column number, so after sorting entry j names
    // the column with the j-th smallest x.
    if (index.empty()) {
        index.create(1, n, CV_32S);
        for (int i = 0; i < n; ++i)
            index.at<int>(0, i) = i;
    } else if (index.type() != CV_32S || index.total() != static_cast<size_t>(n) ||
               !index.isContinuous()) {
        qDebug() << "cv::convexHull2D"
                 << " Index matrix must hold one CV_32S entry per point";
        return cv::Mat();
    }
    // The entries are used as column numbers further down, so each is checked before anything is
    // read through it.
    int *idx = index.ptr<int>();
    for (int j = 0; j < n; ++j) {
        if (idx[j] < 0 || idx[j] >= n) {
            qDebug() << "cv::convexHull2D"
                     << " Index out of range" << idx[j];
            return cv::Mat();
        }
    }
    qsortWithIndex(xs.data(), 0, n - 1, idx);
    // The monotone chain needs points with equal x ordered by y as well;
    // sorted by x alone, such runs can lose hull corners. Each run of equal x
    // is put in y order, which leaves input with distinct x untouched.
    for (int start = 0; start < n;) {
        int end = start + 1;
        while (end < n && xs[end] == xs[start])
            ++end;
        if (end - start > 1) {
            std::vector<double> ys(end - start);
            for (int j = start; j < end; ++j)
                ys[j - start] = points.at<double>(1, idx[j]);
            qsortWithIndex(ys.data(), 0, end - start - 1, idx + start);
        }
        start = end;
    }

    struct P
    {
        double x, y, z;
        int i;
    };
    std::vector<P> sorted(n);
    for (int j = 0; j < n; ++j) {
        const int c = idx[j];
        // The coordinates and the column number are copied, because idx is overwritten with the
        // result at the end.
        sorted[j] = {points.at<double>(0, c), points.at<double>(1, c), points.at<double>(2, c), c};
    }
    auto turn = [](const P &o, const P &p, const P &q) {
        return (p.x - o.x) * (q.y - o.y) - (p.y - o.y) * (q.x - o.x);
    };
    std::vector<P> H;
    H.reserve(2 * n);
    for (int j = 0; j < n; ++j) {
        // Drops the last corner while it does not make a left turn towards the new point. Equality
        // is included, so points in the middle of a straight edge are not corners.
        while (H.size() >= 2 && turn(H[H.size() - 2], H.back(), sorted[j]) <= 0)
            H.pop_back();
        H.push_back(sorted[j]);
    }
    // Smallest size at which the way back may remove a point, which protects the finished lower
    // chain. For (0,0), (1,1), (2,0) the lower chain is (0,0), (2,0), so t is 3 and (1,1) is then
    // added behind it.
    const size_t t = H.size() + 1;
    for (int j = n - 2; j >= 0; --j) {
        while (H.size() >= t && turn(H[H.size() - 2], H.back(), sorted[j]) <= 0)
            H.pop_back();
        H.push_back(sorted[j]);
    }
    // The way back ends at the starting point, which is therefore stored twice and not counted.
    const int h = static_cast<int>(H.size()) - 1;
    // Filled with ones, so that a fourth row holds w = 1 without being copied.
    cv::Mat hull = cv::Mat::ones(points.rows, h, CV_64F);
    for (int j = 0; j < h; ++j) {
        hull.at<double>(0, j) = H[j].x;
        hull.at<double>(1, j) = H[j].y;
        hull.at<double>(2, j) = H[j].z;
        idx[j] = H[j].i;
    }
    index = index(cv::Rect(0, 0, h, 1));
    return hull;
}

// ---- Polygons and rectangles ----

namespace {

// Unit normal to the right of the direction from p to q with y up: going along +x gives (0, -1).
// The points must differ, which both callers check first.
QPointF edgeNormal(const QPointF &p, const QPointF &q)
{
    const QPointF d = q - p;
    const double len = std::sqrt(d.x() * d.x() + d.y() * d.y());
    return QPointF(d.y() / len, -d.x() / len);
}

} // namespace

// Shifts each edge by itself and outputs both of its ends, so a corner becomes two points instead
// of being extended or cut. With distance 1 the edge (0,0)-(1,0) becomes (0,1)-(1,1), to the left;
// this is inwards for a counter-clockwise ring.
QPolygonF offsetPolygon(const QPolygonF &polygon, double distance)
{
    QPolygonF ring = polygon;
    // The modulo below closes the ring, so a repeated first vertex at the end is dropped.
    if (ring.size() > 1 && ring.last() == ring.first())
        ring.removeLast();
    QPolygonF out;
    const int n = ring.size();
    for (int i = 0; i < n; ++i) {
        const QPointF p = ring[i];
        const QPointF q = ring[(i + 1) % n];
        if (p == q)
            continue;
        const QPointF u = edgeNormal(p, q);
        out << p - distance * u << q - distance * u;
    }
    return out;
}

QPolygonF bufferPolyline(QPolygonF &polyline, double a, double b)
{
    // Two equal points have no direction, so the second is moved a little to give a tiny outline.
    // This changes the caller's polyline.
    if (polyline.size() == 2 && polyline[0] == polyline[1])
        polyline[1] += QPointF(1e-6, 1e-6);
    QList<QLineF> one;
    QList<QLineF> two;
    for (int i = 0; i + 1 < polyline.size(); ++i) {
        const QPointF p = polyline[i];
        const QPointF q = polyline[i + 1];
        if (p == q)
            break;
        const QPointF u = edgeNormal(p, q);
        // a and b are signed offsets to the right, one for each side of the outline: a = 1 and b =
        // -1 enclose the polyline in a strip of width 2.
        one << QLineF(p + a * u, q + a * u);
        two << QLineF(p + b * u, q + b * u);
    }
    const int k = one.size();
    // No usable segment, no outline.
    if (k == 0)
        return QPolygonF();

    // Consecutive offset lines that are parallel have no meet; the offset of
    // the shared point along the earlier segment stands in for the corner.
    auto corner = [](const QLineF &first, const QLineF &second) {
        QPointF x;
        // Meeting points beyond the ends of the lines are used too, since on the outer side of a
        // bend the shifted segments do not reach each other.
        if (first.intersects(second, &x) == QLineF::NoIntersection)
            return first.p2();
        return x;
    };
    QPolygonF out;
    // The outline runs forward along the first side and back along the second. For (0,0)-(2,0)
    // with a = 1 and b = -1 it is (0,-1), (2,-1), (2,1), (0,1), without repeating the first point.
    out << one[0].p1();
    for (int i = 0; i + 1 < k; ++i)
        out << corner(one[i], one[i + 1]);
    out << one[k - 1].p2() << two[k - 1].p2();
    for (int j = k - 1; j >= 1; --j)
        out << corner(two[j - 1], two[j]);
    out << two[0].p1();
    return out;
}

// Needs a closed polygon, with the first vertex repeated at the end; an open one gives 0. The
// winding does not matter.
double polygonArea(const QPolygonF &polygon)
{
    const int n = polygon.size() - 1;
    // The size is tested first, because an empty polygon has no first or last vertex to compare.
    if (n < 1 || !(polygon.last() == polygon.first()))
        return 0.0;
    // Relative to the first vertex, so far-off coordinates lose no digits; the
    // caller's polygon stays as it is.
    const QPointF o = polygon.first();
    double sum = 0.0;
    // Vertex 0 is the reference and would add zero, so the sum starts at 1. For the closed unit
    // square the terms are 1, 1 and 0, which gives 2 / 2 = 1.
    for (int i = 1; i < n; ++i) {
        const QPointF p = polygon[i] - o;
        const QPointF next = polygon[i + 1] - o;
        const QPointF prev = polygon[i - 1] - o;
        sum += p.x() * (next.y() - prev.y());
    }
    return std::fabs(sum) / 2.0;
}

// Adds the segments between neighbours; the way back to the start counts if the first point is
// repeated at the end. Fewer than two points give 0.
double polylineLength(QPolygonF polyline)
{
    double len = 0.0;
    for (int i = 0; i + 1 < polyline.size(); ++i) {
        const QPointF d = polyline[i + 1] - polyline[i];
        len += std::sqrt(d.x() * d.x() + d.y() * d.y());
    }
    return len;
}

// True when the polygon covers its whole bounding box, so this recognises rectangles parallel to
// the axes and not rotated ones.
bool isRectangle(const QPolygonF &polygon)
{
    const QPolygonF box(polygon.boundingRect());
    return box.subtracted(polygon).isEmpty();
}

// An empty P takes x and y directly. Otherwise the first two rows of the product are used without
// dividing by a third, so P acts as an affine map.
QPolygonF projectToPolygon(QList<cv::Mat> points, cv::Mat P)
{
    QPolygonF out;
    const bool project = !P.empty();
    for (const cv::Mat &X : points) {
        if (project) {
            if (P.cols != X.rows || P.rows < 2 || P.type() != X.type()) {
                qDebug() << "cv::projectToPolygon"
                         << " Matrix does not fit the point";
                // A placeholder at the origin keeps output vertex i in step with input point i.
                out << QPointF();
                continue;
            }
            const cv::Mat Y = P * X;
            out << QPointF(el(Y, 0), el(Y, 1));
        } else {
            out << QPointF(el(X, 0), el(X, 1));
        }
    }
    return out;
}

// Scales about the centre, which stays in place: (0, 0) with size 10 x 10 and factor 2 becomes
// (-5, -5) with size 20 x 20. A negative factor is made regular by normalized().
QRectF scaleRect(const QRectF &rect, double factor)
{
    const QPointF c = rect.center();
    const QPointF half(rect.width() * factor / 2.0, rect.height() * factor / 2.0);
    return QRectF(c - half, c + half).normalized();
}

// Scales about the coordinate origin, so the position moves as well: (10, 10) with size 10 x 10
// and factor 2 becomes (20, 20) with size 20 x 20.
QRectF rectScaled(const QRectF &rect, double factor)
{
    QTransform t;
    t.scale(factor, factor);
    const QPointF p1 = t.map(QPointF(rect.x() + rect.width(), rect.y()));
    const QPointF p2 = t.map(QPointF(rect.x(), rect.y() + rect.height()));
    // p1 is the corner at the right and p2 the one at the left, so the width is negative for a
    // positive factor until it is normalized.
    return QRectF(p1, p2).normalized();
}

// Smallest rectangle with whole-number edges that contains the input: 0.2 to 1.2 becomes 0 to 2.
// Normalizing comes first, since with a negative size the rounding would go inwards.
QRectF snapRectOutward(const QRectF &rect)
{
    const QRectF r = rect.normalized();
    const double left = std::floor(r.x());
    const double top = std::floor(r.y());
    const double right = std::ceil(r.x() + r.width());
    const double bottom = std::ceil(r.y() + r.height());
    return QRectF(left, top, right - left, bottom - top);
}

// ---- Icosphere and pixel chains ----

void createIcosphere(QList<cv::Mat> &vertices, QList<cv::Mat> &faces, int levels, bool normalize)
{
    // Starts from an icosahedron and splits each triangle into four per level, giving 20 *
    // 4^levels faces. One level gives 80 faces on 42 vertices: the 12 corners and a midpoint for
    // each of the 30 edges.
    vertices.clear();
    faces.clear();
    const double phi = (1.0 + std::sqrt(5.0)) * 0.5;
    const double base[12][3] = {{0, 1, phi}, {0, 1, -phi}, {0, -1, phi}, {0, -1, -phi},
                                {1, phi, 0}, {1, -phi, 0}, {-1, phi, 0}, {-1, -phi, 0},
                                {phi, 0, 1}, {phi, 0, -1}, {-phi, 0, 1}, {-phi, 0, -1}};
    static const int baseFaces[20][3] = {
        {4, 0, 8},   {6, 0, 4},  {6, 10, 0}, {11, 10, 6}, {0, 2, 8},  {10, 2, 0}, {10, 7, 2},
        {11, 7, 10}, {2, 5, 8},  {7, 5, 2},  {7, 3, 5},   {11, 3, 7}, {5, 9, 8},  {3, 9, 5},
        {3, 1, 9},   {11, 1, 3}, {9, 4, 8},  {1, 4, 9},   {1, 6, 4},  {11, 6, 1}};
    for (const auto &v : base)
        vertices.append(cv::createHomPoint(v[0], v[1], v[2], 1));

    struct Triangle
    {
        cv::Mat a, b, c;
    };
    QList<Triangle> triangles;
    for (const auto &f : baseFaces)
        triangles.append({vertices[f[0]], vertices[f[1]], vertices[f[2]]});
    // x*0.5 + y*0.5 is symmetric, so the two triangles on an edge produce
    // byte-identical midpoints and the lookup below merges them.
    auto mid = [](const cv::Mat &x, const cv::Mat &y) { return cv::Mat(x * 0.5 + y * 0.5); };
    for (int level = 0; level < levels; ++level) {
        QList<Triangle> refined;
        for (const Triangle &t : triangles) {
            // The midpoints stay on the flat faces and are not pushed out to the sphere.
            const cv::Mat mab = mid(t.a, t.b), mbc = mid(t.b, t.c), mca = mid(t.c, t.a);
            // Three triangles at the corners and one in the middle, all with the winding of their
            // parent.
            refined.append({t.a, mab, mca});
            refined.append({mab, t.b, mbc});
            refined.append({mab, mbc, mca});
            refined.append({mca, mbc, t.c});
        }
        triangles = refined;
    }

    // The list is rebuilt from the triangles in order of first use, so vertex numbers differ from
    // those in baseFaces even without any splitting. The triangles still hold the corner matrices.
    vertices.clear();
    // Returns the number of an equal vertex or appends a new one. The search is linear, so the
    // total cost grows with faces times vertices.
    auto indexOf = [&vertices](const cv::Mat &corner) {
        for (int i = 0; i < vertices.size(); ++i)
            if (cv::isSameMat(vertices[i], corner))
                return i;
        vertices.append(corner);
        return static_cast<int>(vertices.size()) - 1;
    };
    for (const Triangle &t : triangles) {
        const int ia = indexOf(t.a);
        const int ib = indexOf(t.b);
        const int ic = indexOf(t.c);
        faces.append(cv::Mat(cv::Vec3i(ia, ib, ic), true));
    }
    // This comes after the faces are numbered, so the comparison above works on the unscaled
    // corners.
    if (normalize) {
        for (cv::Mat &v : vertices) {
            // sqrt(r^2 + w^2) - 1 rather than r: directions are kept, radii are
            // not made equal, as the plane extraction's direction set expects.
            const double s = std::sqrt(cv::matrixSquareSum(v)) - 1.0;
            // The corner is replaced by a scaled copy, and w keeps its value because the loop
            // covers three elements.
            cv::Mat n = v.clone();
            for (int r = 0; r < 3; ++r)
                n.at<double>(r) /= s;
            v = n;
        }
    }
}

// Sorts the pixels so that each touches the next, including diagonally, starting at an end of the
// chain. For (2,0), (0,0), (1,0) the first is an end and the order becomes (2,0), (1,0), (0,0).
cv::Mat orderPixelChain(const cv::Mat &pixels)
{
    if (pixels.empty())
        return cv::Mat();
    if (pixels.type() != CV_32SC2 || !pixels.isContinuous()) {
        qDebug() << "cv::orderPixelChain"
                 << " Need continuous CV_32SC2 pixels";
        return cv::Mat();
    }
    // CV_32SC2 has the layout of cv::Point. The sorting happens in the caller's buffer although
    // the header is const, and the result is a view of that same buffer.
    cv::Point *p = reinterpret_cast<cv::Point *>(const_cast<uchar *>(pixels.ptr()));
    // Index of the last pixel still in use; the pixels behind it are leftovers.
    int L = static_cast<int>(pixels.total()) - 1;
    auto adjacent = [](const cv::Point &a, const cv::Point &b) {
        return std::abs(a.x - b.x) <= 1 && std::abs(a.y - b.y) <= 1;
    };

    for (int i = 0; i <= L; ++i) {
        for (int k = i + 1; k <= L;) {
            if (p[k] == p[i]) {
                // The last pixel fills the gap, and k stays so that the moved one is compared too.
                // Duplicates have to go first, as they would count as neighbours below.
                p[k] = p[L];
                --L;
            } else {
                ++k;
            }
        }
    }
    if (L >= 1) {
        for (int i = 0; i <= L; ++i) {
            int count = 0;
            for (int k = 0; k <= L; ++k)
                if (adjacent(p[i], p[k]))
                    ++count;
            // Each pixel counts itself, so 2 means exactly one neighbour and thus an end. A closed
            // loop has no such pixel and starts with whichever pixel is first.
            if (count == 2) {
                std::swap(p[0], p[i]);
                break;
            }
        }
        for (int j = 1; j <= L; ++j) {
            for (int k = j; k <= L; ++k) {
                // The first remaining pixel that touches the previous one is taken. If there is
                // none, position j keeps its pixel and the order continues from there.
                if (adjacent(p[k], p[j - 1])) {
                    std::swap(p[k], p[j]);
                    break;
                }
            }
        }
        // Pixels left at the tail without contact to their predecessor are cut off; the guard
        // keeps at least one pixel.
        while (L > 0 && !adjacent(p[L], p[L - 1]))
            --L;
    }
    // Rows are counted before any row range is cut, so the header covers
    // exactly the chain.
    const int rows = L + 1;
    // A single column can be cut directly. Other shapes are first viewed as one column, so the
    // result has one pixel per row in either case.
    return pixels.total() == static_cast<size_t>(pixels.rows)
               ? pixels.rowRange(0, rows)
               : pixels.reshape(2, static_cast<int>(pixels.total())).rowRange(0, rows);
}

} // namespace cv
