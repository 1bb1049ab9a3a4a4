#pragma once

#include <opencv2/core/mat.hpp>
#include <opencv2/core/matx.hpp>

#include <algorithm>
#include <cmath>
#include <vector>

// The tangent of a scan pixel along its row or its column: from the pixel
// outward over a window of half the patch in arc length, to the first point
// far enough from its own on each side. The normal layer walks its pixels
// block by block with what its blocks read, the range normals walk whole
// lines of distances; both walk the same way.
namespace tangentwalk {

inline double norm2(const cv::Vec3d &v)
{
    return v.dot(v);
}

// Twice the median forward difference of an angle map: the angular width
// of two pixels, robust against a few jumps (the wrap of the azimuth).
inline double angularStep(const cv::Mat &map)
{
    const int n = int(map.total());
    if (n == 0)
        return 0;
    cv::Mat m = map.reshape(1, 1);
    m.convertTo(m, CV_64F);
    std::vector<double> d(n, 0.0);
    for (int i = 0; i + 1 < n; ++i)
        d[i] = m.at<double>(0, i + 1) - m.at<double>(0, i);
    std::sort(d.begin(), d.end());
    return std::abs(2 * d[n / 2]);
}

// How far a tangent's window reaches on each side of its pixel: half the
// patch (L times as long along a row near the poles) over the arc length of
// an angular step s at distance, at least one pixel and at most n, the
// length of the line; 0 for a pixel without a distance.
inline int windowReach(double distance, double s, double patch, int n)
{
    const double rho = distance * s;
    if (!(rho > 0))
        return 0;
    // Clamping before the conversion keeps a tiny step from overflowing it.
    const double half = std::ceil((patch / rho) * 0.5);
    return std::max(1, int(std::min(half, double(n))));
}

inline int windowReach(const cv::Vec3d &p, double s, double patch, int n)
{
    return windowReach(std::sqrt(norm2(p)), s, patch, n);
}

// The length factor of the row tangents' window at polar angle theta.
inline double rowWindowFactor(double theta)
{
    return std::min(std::abs(1 / std::sin(theta)), 5.0);
}

// Polar angle of row i of a band of n rows whose first and last polar
// angles are theta0 and theta1.
inline double bandTheta(double theta0, double theta1, int i, int n)
{
    return n == 1 ? (theta0 + theta1) / 2 : theta0 + i * (theta1 - theta0) / (n - 1);
}

// Where the walks of a tangent end.
enum class Walk
{
    Ended,
    Short
};

// The ends j <= c <= k of the tangent of pixel c of a line whose window is
// [lo, hi]: from c outward to the first pixel i for which apart(i) (a
// measured point far enough from c's), or the window's end. Only [first,
// last] of the line is at hand; a walk that would go on past it is Short,
// and the pixel is to be worked again with more of the line.
template <typename Apart>
Walk walkEnds(const Apart &apart, int c, int lo, int hi, int first, int last, int &j, int &k)
{
    j = c;
    while (j > std::max(lo, first) && !apart(j))
        --j;
    if (j == first && first > lo && !apart(j))
        return Walk::Short;
    k = c;
    while (k < std::min(hi, last) && !apart(k))
        ++k;
    if (k == last && last < hi && !apart(k))
        return Walk::Short;
    return Walk::Ended;
}

// The unit vector from a to b as floats into t; t is left where there is
// none.
inline void unitTangent(const cv::Vec3d &a, const cv::Vec3d &b, cv::Vec3f &t)
{
    const cv::Vec3d d = b - a;
    const cv::Vec3d u = d / std::sqrt(norm2(d));
    if (!std::isnan(u[0]))
        t = cv::Vec3f(float(u[0]), float(u[1]), float(u[2]));
}

// The unit tangent of pixel c of a line of n points (point(i), valid(i)),
// of which [first, last] is at hand, into t, towards increasing i or, with
// towardsLower, decreasing i; s is the line's angular step. t is left where
// there is none: at the line's ends, for a pixel without a point, where a
// walk ends on no point. Short, with reach its window's reach and t left,
// where a walk runs past what is at hand. The ends of a walk are the first
// measured points more than a centimetre from the pixel's.
template <typename Point, typename Valid>
Walk lineTangent(const Point &point, const Valid &valid, int c, int n, double s, double patch,
                 int first, int last, bool towardsLower, cv::Vec3f &t, int &reach)
{
    const int w = c >= 1 && c < n - 1 && valid(c) ? windowReach(point(c), s, patch, n) : 0;
    if (w == 0)
        return Walk::Ended;
    const cv::Vec3d pc = point(c);
    const auto apart = [&](int i) { return valid(i) && norm2(point(i) - pc) > 1e-4; };
    int j = 0, k = 0;
    if (walkEnds(apart, c, std::max(c - w, 0), std::min(n - 1, c + w), first, last, j, k) ==
        Walk::Short) {
        reach = w;
        return Walk::Short;
    }
    if (valid(j) && valid(k)) {
        if (towardsLower)
            unitTangent(point(k), point(j), t);
        else
            unitTangent(point(j), point(k), t);
    }
    return Walk::Ended;
}

} // namespace tangentwalk
