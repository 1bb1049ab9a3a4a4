#include "SearchEvidence.h"

#include <opencv2/core.hpp>

#include <algorithm>
#include <cmath>
#include <limits>

namespace searchevidence {

namespace {

// The logarithm of n!. std::lgamma writes the sign of its result to a
// global of the C library, which the search's workers would race on.
double logFactorial(int n)
{
    int sign = 0;
    return lgamma_r(double(n) + 1.0, &sign);
}

} // namespace

double logBinomialTail(int n, int k, double p)
{
    if (k <= 0)
        return 0.0;
    if (k > n || !(p > 0.0))
        return -std::numeric_limits<double>::infinity();
    if (p >= 1.0)
        return 0.0;
    const double lp = std::log(p), lq = std::log1p(-p);
    const double lnFactN = logFactorial(n);
    auto term = [&](int i) {
        return lnFactN - logFactorial(i) - logFactorial(n - i) + i * lp + (n - i) * lq;
    };
    // Summed from the largest term, which lies at k or at the mode beyond
    // it; terms past it fall geometrically, and those forty orders below it
    // change nothing a double holds.
    const int top = std::max(k, std::min(n, int(std::floor((n + 1) * p))));
    const double peak = term(top);
    double sum = 0.0;
    for (int i = top; i >= k; --i) {
        const double t = term(i) - peak;
        sum += std::exp(t);
        if (t < -92.0)
            break;
    }
    for (int i = top + 1; i <= n; ++i) {
        const double t = term(i) - peak;
        sum += std::exp(t);
        if (t < -92.0)
            break;
    }
    return std::min(0.0, peak + std::log(sum));
}

double chanceOfAgreement(double density, double radius)
{
    if (!(density > 0.0) || !(radius > 0.0))
        return 0.0;
    const double ball = 4.0 / 3.0 * M_PI * radius * radius * radius;
    return -std::expm1(-density * ball);
}

double densityOf(const std::vector<cv::Vec3d> &points, double radius)
{
    if (points.empty())
        return 0.0;
    cv::Vec3d lo = points.front(), hi = points.front();
    for (const cv::Vec3d &x : points)
        for (int i = 0; i < 3; ++i) {
            lo[i] = std::min(lo[i], x[i]);
            hi[i] = std::max(hi[i], x[i]);
        }
    double volume = 1.0;
    for (int i = 0; i < 3; ++i)
        volume *= hi[i] - lo[i] + 4.0 / 3.0 * radius;
    return volume > 0.0 ? double(points.size()) / volume : 0.0;
}

double chanceOfFacing(double angle)
{
    return std::clamp(angle / M_PI, 0.0, 1.0);
}

double falseAlarms(const Agreement &a, const SearchOptions &options)
{
    const int s = options.motionSample;
    const double tried = std::max(1.0, a.motionsTried);
    const double facing =
        a.facing > 0 ? std::pow(std::clamp(a.facingChance, 0.0, 1.0), a.facing) : 1.0;
    if (a.agreeing <= s)
        return tried * facing;
    // What agrees was placed; a caller that counted the overlap short
    // must not make the agreement impossible by chance and so certain.
    const int placed = std::max(a.placed, a.agreeing);
    return tried * facing * std::exp(logBinomialTail(placed - s, a.agreeing - s, a.chance));
}

bool isSignificant(const Agreement &a, const SearchOptions &options)
{
    return falseAlarms(a, options) < options.falseAlarms;
}

double motionSpread(const std::vector<cv::Vec3d> &fixedBy, double sigma,
                    const std::vector<cv::Vec3d> &probes)
{
    const double infinite = std::numeric_limits<double>::infinity();
    if (fixedBy.size() < 3)
        return infinite;
    cv::Vec3d mean(0.0, 0.0, 0.0);
    for (const cv::Vec3d &x : fixedBy)
        mean += x / double(fixedBy.size());
    // A small motion about the points' mean moves a point q by t + w x q,
    // so q's rows of the fit are [I, -[q]x].
    auto rows = [&](const cv::Vec3d &x) {
        const cv::Vec3d q = x - mean;
        cv::Matx<double, 3, 6> J = cv::Matx<double, 3, 6>::zeros();
        for (int i = 0; i < 3; ++i)
            J(i, i) = 1.0;
        J(0, 4) = q[2];
        J(0, 5) = -q[1];
        J(1, 3) = -q[2];
        J(1, 5) = q[0];
        J(2, 3) = q[1];
        J(2, 4) = -q[0];
        return J;
    };
    // At unit accuracy, the spread then scaled by sigma: exact points (no
    // accuracy stated) in a line still fix no motion.
    cv::Matx66d information = cv::Matx66d::zeros();
    for (const cv::Vec3d &x : fixedBy) {
        const cv::Matx<double, 3, 6> J = rows(x);
        information += J.t() * J;
    }
    bool definite = false;
    const cv::Matx66d covariance = information.inv(cv::DECOMP_CHOLESKY, &definite);
    if (!definite)
        return infinite;
    double worst = 0.0;
    for (const cv::Vec3d &x : probes) {
        const cv::Matx<double, 3, 6> J = rows(x);
        cv::Vec3d values;
        cv::eigen(cv::Matx33d(J * covariance * J.t()), values);
        if (!(values[0] >= 0.0))
            return infinite;
        worst = std::max(worst, std::sqrt(values[0]));
    }
    return worst * std::max(0.0, sigma);
}

double conflictProbability(const Conflict &c, const SearchOptions &options)
{
    const double q = options.missRate + options.falseRate - options.missRate * options.falseRate;
    const double rays = std::exp(logBinomialTail(c.looked, c.unseen, q));
    if (c.measured <= 0)
        return rays;
    const double points =
        std::exp(logBinomialTail(c.measured, c.measuredUnseen, options.falseRate));
    return std::min(rays, points);
}

bool refutes(const Conflict &c, const SurfaceVerdict &surface, const SearchOptions &options)
{
    return conflictProbability(c, options) < options.conflictLevel ||
           (surface.known && surface.refuted);
}

Resolution resolve(const Explanation &first, const Explanation &second)
{
    const bool one = first.significant && !first.refuted;
    const bool two = second.significant && !second.refuted;
    if (one && two)
        return Resolution::Ambiguous;
    if (one)
        return Resolution::First;
    if (two)
        return Resolution::Second;
    return Resolution::Neither;
}

} // namespace searchevidence
