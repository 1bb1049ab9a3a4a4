/*
 * Warps space so that source points or segments move towards their targets, blending the single
 * movements by distance. setData checks and stores the pairs and, when segments are given, derives
 * one motion per segment. warpPoint then averages either the point offsets (mode 0) or the segment
 * motions, and warpPoints applies it to every column in parallel. createGridNodes lays out a
 * regular lattice over the bounding box, in the column layout warpPoints takes.
 */
#include "geometry/ElasticGrid.h"

#include "foundation/cputimer.h"
#include "matrix/matrixGeom.h"
#include "matrix/matrixMotions.h"
#include "matrix/matrixhelp.h"

#include <QDebug>
#include <QThread>

#include <algorithm>
#include <cmath>

namespace {

cv::Mat translation(double x, double y, double z)
{
    cv::Mat T = cv::Mat::eye(4, 4, CV_64F);
    T.at<double>(0, 3) = x;
    T.at<double>(1, 3) = y;
    T.at<double>(2, 3) = z;
    return T;
}

// Nodes per axis are capped so that a box far larger than its cells cannot
// ask for more memory than a drawing needs.
constexpr double maxNodes = 1e8;

} // namespace

// The all-zero box counts as unset: computeLocalMotions replaces it with the extent of the points.
ElasticGrid::ElasticGrid()
    : mode(0), influence(2.0), smoothing(5.0), lengthWeight(0.5), box{0, 0, 0, 0, 0, 0}
{}

ElasticGrid::~ElasticGrid() = default;

// Everything is checked before anything is stored, so a refusal keeps the earlier data. warpPoint
// relies on these checks: it indexes both matrices by the same columns and reads three rows.
bool ElasticGrid::setData(const cv::Mat &source, const cv::Mat &target,
                          const QList<QPair<int, int>> &segs)
{
    if (source.type() != CV_64F || target.type() != CV_64F || source.cols != target.cols ||
        source.rows < 3 || target.rows < 3) {
        qWarning() << "ElasticGrid::setData"
                   << "source and target do not match";
        return false;
    }
    for (const QPair<int, int> &s : segs) {
        if (s.first < 0 || s.first >= source.cols || s.second < 0 || s.second >= source.cols) {
            qWarning() << "ElasticGrid::setData"
                       << "segment" << s.first << s.second << "outside the" << source.cols
                       << "points";
            return false;
        }
    }
    // The assignment shares the caller's matrix data; changing that data later does not update
    // localMotions.
    sourcePoints = source;
    targetPoints = target;
    segments = segs;
    localMotions.clear();
    if (!segments.isEmpty())
        computeLocalMotions();
    return true;
}

void ElasticGrid::setBoundingBox(double minX, double minY, double minZ, double maxX, double maxY,
                                 double maxZ)
{
    box[0] = minX;
    box[1] = minY;
    box[2] = minZ;
    box[3] = maxX;
    box[4] = maxY;
    box[5] = maxZ;
}

cv::Mat ElasticGrid::createGridNodes(double cellSize) const
{
    if (!(cellSize > 0.0))
        return cv::Mat(4, 0, CV_64F);
    double n[3];
    for (int a = 0; a < 3; ++a) {
        // The last node reaches or passes the maximum: 0 to 10 with cells of 3 gives ceil(3.33) +
        // 1 = 5 nodes, at 0 to 12. A flat axis gives one.
        n[a] = std::ceil((box[a + 3] - box[a]) / cellSize) + 1.0;
        if (!std::isfinite(n[a]) || n[a] < 1.0)
            n[a] = 1.0;
    }
    // Multiplied as doubles before the conversion to int, so a huge count is refused rather than
    // overflowing.
    if (n[0] * n[1] * n[2] > maxNodes) {
        qWarning() << "ElasticGrid::createGridNodes"
                   << "too many nodes" << n[0] << n[1] << n[2];
        return cv::Mat(4, 0, CV_64F);
    }
    const int nx = int(n[0]), ny = int(n[1]), nz = int(n[2]);
    cv::Mat nodes(4, nx * ny * nz, CV_64F);
    int col = 0;
    // x runs fastest: node (i, j, k) sits in column i + nx * (j + ny * k).
    for (int k = 0; k < nz; ++k)
        for (int j = 0; j < ny; ++j)
            for (int i = 0; i < nx; ++i, ++col) {
                nodes.at<double>(0, col) = box[0] + i * cellSize;
                nodes.at<double>(1, col) = box[1] + j * cellSize;
                nodes.at<double>(2, col) = box[2] + k * cellSize;
                nodes.at<double>(3, col) = 1.0;
            }
    return nodes;
}

void ElasticGrid::computeLocalMotions()
{
    // Only a box without extent in x or y is replaced; one that is flat in z alone is kept.
    if (box[3] == box[0] || box[4] == box[1]) {
        const cv::Mat_<double> s = cv::matrixMinMaxRow(sourcePoints.rowRange(0, 3));
        const cv::Mat_<double> t = cv::matrixMinMaxRow(targetPoints.rowRange(0, 3));
        for (int a = 0; a < 3; ++a) {
            box[a] = std::min(s(a, 0), t(a, 0));
            box[a + 3] = std::max(s(a, 1), t(a, 1));
        }
    }
    localMotions.clear();
    for (const QPair<int, int> &seg : qAsConst(segments)) {
        const cv::Vec3d a(sourcePoints.at<double>(0, seg.first),
                          sourcePoints.at<double>(1, seg.first),
                          sourcePoints.at<double>(2, seg.first));
        const cv::Vec3d a2(sourcePoints.at<double>(0, seg.second),
                           sourcePoints.at<double>(1, seg.second),
                           sourcePoints.at<double>(2, seg.second));
        const cv::Vec3d b(targetPoints.at<double>(0, seg.first),
                          targetPoints.at<double>(1, seg.first),
                          targetPoints.at<double>(2, seg.first));
        const cv::Vec3d b2(targetPoints.at<double>(0, seg.second),
                           targetPoints.at<double>(1, seg.second),
                           targetPoints.at<double>(2, seg.second));
        const cv::Vec3d dA = a2 - a, dB = b2 - b, t = b - a;
        const double lA = cv::norm(dA), lB = cv::norm(dB);
        cv::Mat M;
        if (lA == 0.0 || lB == 0.0 || dA.dot(dB) <= -0.999999999999 * lA * lB) {
            // No rotation turns a zero or opposite direction: the segment
            // moves by its offset alone.
            qWarning() << "ElasticGrid"
                       << "segment" << seg.first << seg.second
                       << "has no usable direction; it is moved without turning";
            M = translation(t[0], t[1], t[2]);
        } else {
            cv::Mat R1 = cv::Mat::eye(4, 4, CV_64F), W = cv::Mat::eye(4, 4, CV_64F);
            cv::rotationFromTo(dA[0], dA[1], dA[2], dB[0], dB[1], dB[2], R1);
            cv::rotationFromTo(dA[0], dA[1], dA[2], 0.0, 0.0, 1.0, W);
            cv::Mat Z = cv::Mat::eye(4, 4, CV_64F);
            Z.at<double>(2, 2) = lB / lA;
            // Read from right to left: move the start to the origin, turn the segment onto z,
            // stretch along z only, turn back, turn to the target direction, move to the target
            // start. Taking (0,0,0)-(2,0,0) to (1,1,0)-(1,4,0), the end is at (3,0,0) after the
            // stretch by 1.5, (0,3,0) after the turn and (1,4,0) at last.
            M = translation(a[0], a[1], a[2]) * translation(t[0], t[1], t[2]) * R1 *
                cv::invertMotion(W) * Z * W * translation(-a[0], -a[1], -a[2]);
        }
        // Every segment gets an entry, even one that cannot be turned, since warpPoint pairs
        // motions with segments by index.
        localMotions.append(M);
    }
}

double ElasticGrid::warpPoint(double x, double y, double z, double &outX, double &outY,
                              double &outZ) const
{
    double acc[3] = {0.0, 0.0, 0.0}, wsum = 0.0;
    if (mode == 0) {
        const int n = sourcePoints.cols;
        for (int i = 0; i < n; ++i) {
            const double sx = sourcePoints.at<double>(0, i), sy = sourcePoints.at<double>(1, i);
            const double sz = sourcePoints.at<double>(2, i);
            const double dx = x - sx, dy = y - sy, dz = z - sz;
            // The squared distance is raised to influence, so 2 means a falloff with the fourth
            // power: distances 1 and 2 weigh 1 and 1/16. The floor of 1e-7 keeps the weight finite
            // on a source point.
            const double w = std::pow(1.0 / std::max(1e-7, dx * dx + dy * dy + dz * dz), influence);
            // Each term is where the point would land if it followed this pair's offset alone.
            acc[0] += (targetPoints.at<double>(0, i) - sx + x) * w;
            acc[1] += (targetPoints.at<double>(1, i) - sy + y) * w;
            acc[2] += (targetPoints.at<double>(2, i) - sz + z) * w;
            wsum += w;
        }
    } else {
        for (int i = 0; i < segments.size() && i < localMotions.size(); ++i) {
            const int f = segments.at(i).first, h = segments.at(i).second;
            const cv::Vec3d P(sourcePoints.at<double>(0, f), sourcePoints.at<double>(1, f),
                              sourcePoints.at<double>(2, f));
            const cv::Vec3d Q(sourcePoints.at<double>(0, h), sourcePoints.at<double>(1, h),
                              sourcePoints.at<double>(2, h));
            const cv::Vec3d q(x, y, z);
            const double L2 = (Q - P).dot(Q - P);
            // Position of the perpendicular foot, 0 at P and 1 at Q; outside that range the nearer
            // end sets the distance.
            const double u = L2 > 0.0 ? (q - P).dot(Q - P) / L2 : 0.0;
            double dist;
            if (u > 1.0)
                dist = cv::norm(q - Q);
            else if (u < 0.0 || L2 == 0.0)
                dist = cv::norm(q - P);
            else
                dist = cv::pointLineDistance3D(P[0], P[1], P[2], Q[0], Q[1], Q[2], x, y, z);
            // L2 is the squared length, so lengthWeight 0.5 weighs by length and 0 ignores it.
            // Length 4, distance 3, smoothing 5 and influence 2 give (4 / 8)^2 = 0.25.
            const double w = std::pow(std::pow(L2, lengthWeight) / (dist + smoothing), influence);
            const cv::Mat &M = localMotions.at(i);
            for (int r = 0; r < 3; ++r) {
                const double v = M.at<double>(r, 0) * x + M.at<double>(r, 1) * y +
                                 M.at<double>(r, 2) * z + M.at<double>(r, 3);
                acc[r] += v * w;
            }
            wsum += w;
        }
    }
    // Without pairs, or when the weights vanish, overflow or turn NaN, the point stays where it
    // is.
    if (!(wsum > 0.0) || !std::isfinite(wsum)) {
        outX = x;
        outY = y;
        outZ = z;
        return z;
    }
    outX = acc[0] / wsum;
    outY = acc[1] / wsum;
    outZ = acc[2] / wsum;
    return outZ;
}

cv::Mat ElasticGrid::warpPoints(const cv::Mat &points) const
{
    TicTocHelper timer(QString("ElasticTrans S: %1 I: %2 L: %3 ")
                           .arg(smoothing, 0, 'g')
                           .arg(influence, 0, 'g')
                           .arg(lengthWeight, 0, 'g'));
    // The ones serve as the fourth row of homogeneous points, which the loop does not write.
    cv::Mat out = cv::Mat::ones(points.rows, points.cols, CV_64F);
    if (points.rows < 3)
        return out;
    cv::Mat p;
    points.convertTo(p, CV_64F);
    const int workers = std::max(1, QThread::idealThreadCount() - 1);
#pragma omp parallel for schedule(static) num_threads(workers)
    // Iterations only read the members and each writes its own column, so no lock is needed as
    // long as nothing changes the grid meanwhile.
    for (int i = 0; i < p.cols; ++i) {
        double x = 0, y = 0, z = 0;
        warpPoint(p.at<double>(0, i), p.at<double>(1, i), p.at<double>(2, i), x, y, z);
        out.at<double>(0, i) = x;
        out.at<double>(1, i) = y;
        out.at<double>(2, i) = z;
    }
    return out;
}
