// Angle maps of a panorama grid, read from its point layer.

#include "CImgCache.h"

#include "foundation/cputimer.h"
#include "foundation/ktdefsHelper.h"
#include "matrix/matrixhelpSeq.h"

#include <QDebug>

#include <algorithm>
#include <cmath>
#include <functional>
#include <vector>

namespace {

// Marks an angle that is not set yet; no azimuth or polar angle reaches it.
constexpr double kUnset = 4.0 * M_PI;
constexpr double kTwoPi = 6.283185307179586;

// Brings a into [low, low + period) by whole periods; huge or non-finite
// values, which no angle map should hold, are reduced without looping.
double wrap(double a, double period, bool keepUpper)
{
    if (!std::isfinite(a))
        return a;
    if (std::fabs(a) > 1e6 * period)
        a = std::fmod(a, period);
    while (a < 0)
        a += period;
    while (keepUpper ? a > period : a >= period)
        a -= period;
    return a;
}

bool hasXY(const cv::Vec3d &p)
{
    return p[0] != 0.0 || p[1] != 0.0;
}

// Azimuth of a point, kept in (-2pi, 0] while the map is built.
double azimuth(const cv::Vec3d &p)
{
    double a = std::atan2(p[1], p[0]);
    while (a > 0)
        a -= kTwoPi;
    return a;
}

cv::Mat asPoints(const cv::Mat &m)
{
    if (m.empty() || m.type() == CV_64FC3)
        return m;
    cv::Mat out;
    if (m.channels() == 3)
        m.convertTo(out, CV_64FC3);
    return out;
}

using PointReader = std::function<cv::Mat(const QRectF &)>;
using StopFlag = std::function<bool()>;

// Azimuth per column from the row three quarters down the grid, a column
// without a point there interpolated between its nearest points above and
// below it.
cv::Mat_<double> azimuthMap(int rows, int cols, const PointReader &read, const StopFlag &stopped)
{
    const int r0 = int(rows * 0.75);
    cv::Mat_<double> phi(1, cols, kUnset);
    const cv::Mat line = read(QRectF(0, r0, cols, 1));
    for (int c = 0; !line.empty() && c < std::min(cols, line.cols); ++c) {
        const cv::Vec3d p = line.at<cv::Vec3d>(0, c);
        if (hasXY(p))
            phi(0, c) = azimuth(p);
    }
    for (int c = 0; c < cols && !stopped(); ++c) {
        if (phi(0, c) != kUnset)
            continue;
        const cv::Mat col = read(QRectF(c, 0, 1, rows));
        if (col.empty())
            continue;
        int ru = -1, rl = -1;
        double au = 0, al = 0;
        for (int r = std::min(r0 - 1, col.rows - 1); r >= 11; --r) {
            const cv::Vec3d p = col.at<cv::Vec3d>(r, 0);
            if (hasXY(p)) {
                ru = r;
                au = azimuth(p);
                break;
            }
        }
        for (int r = r0 + 1; r <= col.rows - 11 && r < col.rows; ++r) {
            const cv::Vec3d p = col.at<cv::Vec3d>(r, 0);
            if (hasXY(p)) {
                rl = r;
                al = azimuth(p);
                break;
            }
        }
        if (ru >= 0 && rl >= 0)
            phi(0, c) = rl != ru ? au + (r0 - ru) * (al - au) / (rl - ru) : (au + al) / 2.0;
    }
    return CImgCache::regularizeAngleRow(phi, kUnset);
}

// Polar angle per row from sampled columns, until every row has one.
cv::Mat_<double> polarMap(int rows, int cols, const PointReader &read, const StopFlag &stopped)
{
    cv::Mat_<double> theta(rows, 1, kUnset);
    if (cols > 10) {
        // Narrow grids would step by 0 and read the same column for ever.
        const int step = std::max(1, 2 * (cols / 20));
        for (int c = 10; c < cols && !stopped(); c += step) {
            const QRectF area(c, 0, 1, rows);
            const cv::Mat col = read(area);
            if (col.empty()) {
                qWarning() << " Empty VRect: " << area;
                break;
            }
            bool unset = false;
            for (int r = 0; r < std::min(rows, col.rows); ++r) {
                if (theta(r, 0) != kUnset)
                    continue;
                const cv::Vec3d p = col.at<cv::Vec3d>(r, 0);
                const double len = std::sqrt(p.dot(p));
                if (len > 0)
                    theta(r, 0) = std::acos(p[2] / len);
                else
                    unset = true;
            }
            if (!unset)
                break;
        }
    }
    theta = CImgCache::regularizeAngleRow(theta, kUnset);
    for (double &t : theta)
        t = wrap(t, M_PI, true);
    return theta;
}

} // namespace

bool CImgCache::createPhiThetaMap(int rows, int cols, cv::Mat_<double> &phi,
                                  cv::Mat_<double> &theta)
{
    const quint64 layer = ktdefs::TCL_PANOPOINTS;
    if (!hasLayer(layer))
        return false;
    if (!phi.empty() && !theta.empty())
        return true;
    if (rows <= 0 || cols <= 0)
        return false;
    // A read outside the grid gives nothing and counts no fault, so it is
    // passed over; one that met a tile without data, or one it could not
    // have in time (given back as fill), fails the maps (an angle filled in
    // around it would be a guess), and the maps given stay as they were.
    const FaultWatch watch(*this);
    bool failed = false;
    const auto points = [&](const QRectF &area) {
        const cv::Mat m =
            failed ? cv::Mat() : asPoints(getRect(layer, area, true, cv::Scalar::all(0)));
        failed = failed || watch.errorCode() != 0;
        return m;
    };
    const auto stopped = [this] { return isTryStop(); };
    cv::Mat_<double> newPhi = phi, newTheta = theta;
    if (!isTryStop()) {
        TicTocHelper timer(QStringLiteral("Determine the phimap"));
        newPhi = azimuthMap(rows, cols, points, stopped);
    }
    if (!isTryStop() && !failed) {
        TicTocHelper timer(QStringLiteral("Determine the thetamap"));
        newTheta = polarMap(rows, cols, points, stopped);
    }
    if (failed) {
        qWarning() << Q_FUNC_INFO << "the panorama's points could not all be read:"
                   << "no angle maps";
        return false;
    }
    phi = newPhi;
    theta = newTheta;
    return !phi.empty() && !theta.empty();
}

cv::Mat CImgCache::regularizeAngleRow(const cv::Mat &values, double invalid)
{
    cv::Mat v;
    values.convertTo(v, CV_64F);
    if (!v.isContinuous())
        v = v.clone();
    const int n = int(v.total());
    if (n == 0)
        return v;
    const double *in = v.ptr<double>();

    const cv::Mat d = cv::vectorDiff(v);
    std::vector<double> sorted(d.ptr<double>(), d.ptr<double>() + n);
    std::nth_element(sorted.begin(), sorted.begin() + n / 2, sorted.end());
    const double m = sorted[size_t(n / 2)];
    const double h = m >= 0 ? 1.0 : -1.0;
    const double g = std::fabs(5.0 * m);

    cv::Mat out(v.rows, v.cols, CV_64F, cv::Scalar(invalid));
    double *o = out.ptr<double>();
    for (int i = 0; i + 1 < n; ++i) {
        if (in[i] == invalid || in[i + 1] == invalid)
            continue;
        const double step = in[i + 1] - in[i];
        const double sign = step >= 0 ? 1.0 : -1.0;
        if (sign == h && std::fabs(step) <= g)
            o[i] = in[i];
    }
    for (int i = n - 1; i >= 1; --i) {
        if (o[i] == invalid || o[i - 1] == invalid)
            continue;
        const bool beyond = h > 0 ? o[i] > o[i - 1] : o[i] < o[i - 1];
        if (!beyond)
            o[i] = invalid;
    }
    cv::fillGaps(out, invalid, true);
    for (int i = 0; i < std::min(n, values.cols); ++i)
        o[i] = wrap(o[i], kTwoPi, false);
    return out;
}
