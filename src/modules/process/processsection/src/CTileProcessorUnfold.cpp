// The unfolding of cylindrical, polygonal and curve sections: points near the
// section's curve become (station along the curve, height, signed offset).
#include "CTileProcessor.h"

#include "TileProcessorWindow.h"
#include "VYXchunk.h"
#include "elements/ElementSpaceWarp.h"
#include "foundation/cputimer.h"
#include "geometry/Curve.h"
#include "geometry/kdtree.h"
#include "matrix/matrixGeom.h"

#include <QDebug>
#include <QPolygonF>
#include <QRectF>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <thread>
#include <vector>

namespace {

// Zero counts as positive, so a point on an axis still gets a definite side.
double sign(double v)
{
    return v >= 0 ? 1.0 : -1.0;
}

// z of a handle mapped by the projection; NaN without the handle.
double handleZ(const ElementSpaceWarp &s, int id, const cv::Mat &projection)
{
    const cv::Mat h = s.getHandle(id);
    // NaN as a height limit fails every comparison, so the z tests of the unfolding functions then
    // reject all points.
    if (h.total() < 3)
        return std::nan("");
    cv::Mat_<double> p(4, 1, 1.0);
    for (int i = 0; i < 3; ++i)
        p(i) = h.at<double>(i);
    if (h.total() >= 4)
        p(3) = h.at<double>(3);
    const cv::Mat_<double> q = cv::Mat_<double>(projection) * p;
    // Divides by the homogeneous coordinate, except when it is zero, where the quotient would not
    // be finite.
    return q(3) != 0 ? q(2) / q(3) : q(2);
}

// Cell key of (x, y) on a grid of cell h from origin (x0, y0).
qint64 cellKey(double x, double y, double x0, double y0, double h)
{
    // The column goes into the high 32 bits and the row into the low 32. With origin (0, 0) and h
    // = 0.25, the point (1.1, 0.3) gives column 4 and row 1. The mask keeps the sign bits of a
    // negative row out of the column half.
    const qint64 ix = qint64(std::floor((x - x0) / h));
    const qint64 iy = qint64(std::floor((y - y0) / h));
    return (ix << 32) | (iy & 0xffffffffLL);
}

struct Box2
{
    // The default is an empty box, with x1 below x0: the grid walk in precomputeHashes gets a
    // negative cell count and does nothing, and the bounds test in indicateUnfoldCurve rejects
    // every point.
    double x0 = 0, y0 = 0, x1 = -1, y1 = -1;
};

// The control points' bounding rectangle widened by the band.
Box2 bandBox(const ElementSpaceWarp &s, const cv::Mat &projection, double margin)
{
    Box2 b;
    const cv::Mat box = cv::boundingBoxCorners(s.getControlPoints(projection), margin);
    if (box.rows < 2 || box.cols < 7 || box.type() != CV_64F)
        return b;
    b.x0 = box.at<double>(0, 0);
    b.y0 = box.at<double>(1, 0);
    b.x1 = box.at<double>(0, 6);
    b.y1 = box.at<double>(1, 6);
    return b;
}

} // namespace

// Projects each point onto the ellipse along the ray from the centre, not to the nearest ellipse
// point. The offset is the difference of the two radii on that ray, and the station comes from a
// lookup table prepared by the curve.
int CTileProcessor::indicateUnfoldEllipse(std::shared_ptr<vyx::ScanLineBlock> block,
                                          cv::Mat_<double> &points, cv::Mat_<uchar> &mask)
{
    const int n = points.cols;
    // Starts with every point used and marks the rejected ones, the reverse of the other two
    // unfolding functions. The early returns therefore have to fill the mask with 1.
    mask = cv::Mat_<uchar>::zeros(1, n);
    auto s = std::dynamic_pointer_cast<ElementSpaceWarp>(getElement());
    auto curve = s ? std::dynamic_pointer_cast<EllipseCurve>(s->getCurve()) : nullptr;
    if (!curve || !block || points.rows < 3) {
        mask.setTo(1);
        return 0;
    }
    const double R1 = curve->getR1(), R2 = curve->getR2();
    const double p = s->getTileRes();
    // Ten table entries per pixel. The column computed below divides by this same step, so it must
    // match the one given to prepareLookUp.
    const double step = p / 10.0;
    curve->prepareLookUp(step);
    const cv::Mat_<double> tx = curve->lookUpX, ty = curve->lookUpY;
    if (tx.rows < 2 || ty.rows < 2 || tx.cols < 1 || ty.cols < 1 || !(R1 > 0) || !(R2 > 0)) {
        mask.setTo(1);
        return 0;
    }
    // The x at which the ellipse has a slope of 45 degrees, equal to R1 * R1 / sqrt(R1 * R1 + R2 *
    // R2). For R1 = 2 and R2 = 1 it is about 1.79.
    const double xs = std::abs(std::cos(std::atan(R2 / R1)) * R1);
    const double inner = curve->getInner(), outer = curve->getOuter();
    const double rmin = std::min(R1, R2) + inner, rmax = std::max(R1, R2) + outer;
    const double zlo = handleZ(*s, 7, projection), zhi = handleZ(*s, 6, projection);
    const TileProcessorWindow window(*block, s->getScanRangeMax(), p, minScanPointDistance);
    double *px = points[0], *py = points[1], *pz = points[2];
    uchar *m = mask[0];
    int used = 0;
    for (int i = 0; i < n; ++i) {
        const double x = px[i], y = py[i], z = pz[i];
        const double r2 = x * x + y * y;
        // The squared radius rejects points far from the band before any square root is taken.
        // isfinite is needed because a NaN radius would pass both comparisons.
        if (!window.accepts(size_t(i)) || !(z >= zlo && z <= zhi) || r2 < rmin * rmin ||
            r2 > rmax * rmax || !std::isfinite(r2)) {
            m[i] = 1;
            continue;
        }
        if (isTryStop())
            break;
        double ex, ey;
        if (x != 0) {
            // k is the tangent of the ellipse's parameter angle, chosen so that ey / ex equals y /
            // x. With R1 = 2, R2 = 1 and the point (2, 2), k is 2 and the ellipse point is about
            // (0.894, 0.894), which makes d about 2.828 - 1.265 = 1.563. The branch for x = 0
            // avoids the division.
            const double k = (y * R1 / R2) / x;
            ex = sign(x) * R1 / std::sqrt(k * k + 1);
            ey = std::sqrt(1 - 1 / (k * k + 1)) * sign(y) * R2;
        } else {
            ex = 0;
            ey = sign(y) * R2;
        }
        const double d = std::sqrt(r2) - std::sqrt(ex * ex + ey * ey);
        if (d < inner || d > outer) {
            m[i] = 1;
            continue;
        }
        // Beyond xs the ellipse is steep and y changes faster than x, so looking up by y keeps
        // neighbouring table entries close in station. The row then picks the half that the
        // looked-up coordinate leaves open: left or right by y, upper or lower by x.
        const bool byY = std::abs(ex) > xs;
        const cv::Mat_<double> &table = byY ? ty : tx;
        const double v = byY ? ey : ex;
        const int row = byY ? (ex <= 0 ? 0 : 1) : (ey >= 0 ? 0 : 1);
        // Coordinate 0 sits in the middle of the table. With 2001 columns and a step of 0.002, v =
        // 0.5 gives 1000.5 + 250, hence column 1250.
        int col = int(std::floor(table.cols / 2.0 + v / step));
        if (col < 0 || col > table.cols - 1) {
            qDebug() << " "
                     << "ERROR: invalid id " << col << ", must be between 0 and " << table.cols - 1;
            // The nearest end of the table is the station of a point just
            // beyond it; reading past the table is not.
            col = std::clamp(col, 0, table.cols - 1);
        }
        px[i] = table(row, col);
        py[i] = z;
        pz[i] = d;
        ++used;
    }
    return used;
}

// Finds the segment whose band holds the point and replaces the point by its distance along the
// whole line, its height and its signed offset. Points that are not placed keep their coordinates
// and a mask of 1.
int CTileProcessor::indicateUnfoldPoly(std::shared_ptr<vyx::ScanLineBlock> block,
                                       cv::Mat_<double> &points, cv::Mat_<uchar> &mask)
{
    TicTocHelper timer{QString()};
    const int n = points.cols;
    mask = cv::Mat_<uchar>::ones(1, n);
    auto s = std::dynamic_pointer_cast<ElementSpaceWarp>(getElement());
    if (!s || !s->getCurve() || !block || points.rows < 3)
        return 0;
    QPolygonF line = cv::projectToPolygon(s->getControlPoints(projection), cv::Mat());
    const int nv = line.size();
    if (nv < 2)
        return 0;
    const double inner = s->getCurve()->getInner(), outer = s->getCurve()->getOuter();
    // start holds the station of each vertex. The vertices (0, 0), (3, 4), (3, 10) give lengths 5
    // and 6 and starts 0, 5 and 11, so a point 1 along the second segment has station 6.
    std::vector<double> len(size_t(nv - 1)), start(size_t(nv), 0.0);
    for (int j = 0; j + 1 < nv; ++j) {
        const QPointF dv = line[j + 1] - line[j];
        len[size_t(j)] = std::hypot(dv.x(), dv.y());
        start[size_t(j + 1)] = start[size_t(j)] + len[size_t(j)];
    }
    // u runs along segment j from its first vertex and v is the perpendicular distance, positive
    // to the left. For the segment (0, 0) to (4, 0), the point (1, 2) gives u = 1 and v = 2,
    // stored later as offset -2. A segment without length yields NaN, which inBand never accepts.
    auto uv = [&](int j, double qx, double qy, double &u, double &v) {
        const double L = len[size_t(j)];
        if (!(L > 0)) {
            u = v = std::nan("");
            return;
        }
        const double dx = line[j + 1].x() - line[j].x(), dy = line[j + 1].y() - line[j].y();
        const double ax = qx - line[j].x(), ay = qy - line[j].y();
        u = (ax * dx + ay * dy) / L;
        v = (dx * ay - dy * ax) / L;
    };
    auto inBand = [&](int j, double qx, double qy) {
        double u, v;
        uv(j, qx, qy, u, v);
        return inner <= -v && -v <= outer && 0 <= u && u <= len[size_t(j)];
    };
    const QPolygonF outline = cv::bufferPolyline(line, outer, inner);
    // A cheap rejection before the segment search. In a bounding rectangle top is the smallest y
    // and bottom the largest, whichever way the section's y axis points.
    const QRectF bounds = outline.boundingRect();
    const double zlo = handleZ(*s, 7, projection), zhi = handleZ(*s, 6, projection);
    const TileProcessorWindow window(*block, s->getScanRangeMax(), s->getTileRes(),
                                     minScanPointDistance);
    double *px = points[0], *py = points[1], *pz = points[2];
    uchar *m = mask[0];
    int used = 0, candidates = 0;
    for (int i = 0; i < n; ++i) {
        if (isTryStop())
            break;
        const double x = px[i], y = py[i], z = pz[i];
        if (!window.accepts(size_t(i)) || !(z >= zlo && z <= zhi) || x < bounds.left() ||
            x > bounds.right() || y < bounds.top() || y > bounds.bottom())
            continue;
        ++candidates;
        int j = -1;
        for (int k = 0; k + 1 < nv && j < 0; ++k)
            if (inBand(k, x, y))
                j = k;
        if (j < 0)
            continue;
        int a = -1;
        if (j < nv - 2 && inBand(j + 1, x, y))
            a = j + 1;
        else if (j >= 1 && inBand(j - 1, x, y))
            a = j - 1;
        if (a >= 0) {
            // Near a vertex both bands hold the point: the line from the
            // vertex to the outline's corner there splits them.
            const int mm = std::max(j, a);
            // Segments mm - 1 and mm meet at vertex mm, and the outline is expected to have its
            // matching corner at the same index. Without such a corner O equals C, cross is 0 and
            // the earlier segment wins.
            const QPointF C = line[mm];
            const QPointF O = mm < outline.size() ? outline[mm] : C;
            // The sign tells on which side of the line through C and O the point lies. With C (4,
            // 0), O (5, -1) and the point (3.8, 0.5), cross is 1.5 - 1.2 = 0.3, so the segment
            // starting at C takes it.
            const double cross = (C.x() - O.x()) * (O.y() - y) - (C.y() - O.y()) * (O.x() - x);
            j = cross > 0 ? mm : std::min(j, a);
        }
        double u, v;
        uv(j, x, y, u, v);
        px[i] = u + start[size_t(j)];
        py[i] = z;
        pz[i] = -v;
        m[i] = 0;
        ++used;
    }
    timer.setText(QStringLiteral("IndicatePoly %1 %2 of %3").arg(used).arg(candidates).arg(n));
    return used;
}

// Walks a grid over the curve's band and keeps the cells whose centre is close enough to the
// curve, so that indicateUnfoldCurve can dismiss most other points with a set lookup instead of a
// tree search. Cells already present are kept as they are.
void CTileProcessor::precomputeHashes()
{
    auto s = std::dynamic_pointer_cast<ElementSpaceWarp>(getElement());
    if (!s || s->getType() != ElementType::CurveSection || !cellHashes.isEmpty())
        return;
    TicTocHelper timer(QStringLiteral("CTileProcessor::precomputeHashes"));
    auto curve = std::dynamic_pointer_cast<PolyBezierCurve>(s->getCurve());
    if (!curve || !curve->kdTree || curve->samplePoints.rows < 3) {
        qWarning() << Q_FUNC_INFO << "curve section without sampled curve";
        return;
    }
    const double h = hashCellSize;
    // The grid walk steps by h.
    if (!(h > 0)) {
        qWarning() << Q_FUNC_INFO << "cell size must be positive, not" << h;
        return;
    }
    const double inner = curve->getInner(), outer = curve->getOuter();
    const Box2 box = bandBox(*s, projection, std::max(std::abs(inner), std::abs(outer)));
    // The origin is snapped down to a multiple of h. indicateUnfoldCurve derives its origin with
    // the same formula, and the two must stay identical or the keys will not match.
    const double x0 = std::floor(box.x0 / h) * h, x1 = std::ceil(box.x1 / h) * h;
    const double y0 = std::floor(box.y0 / h) * h, y1 = std::ceil(box.y1 / h) * h;
    qDebug() << "Grid: " << QString::number(x0, 'g', 15) << QString::number(x1, 'g', 15)
             << QString::number(y0, 'g', 15) << QString::number(y1, 'g', 15);
    // Bounded so a runaway curve cannot fill memory with cells.
    if (!((x1 - x0) / h * ((y1 - y0) / h) < 1e8)) {
        qWarning() << Q_FUNC_INFO << "curve band too large for its cell grid";
        return;
    }
    const int last = curve->samplePoints.rows - 1;
    // Distances are measured from the cell centre, but a point in the cell can lie half a diagonal
    // away. A full diagonal covers that: for h = 0.25 the slack is about 0.354 against 0.177.
    const double slack = h * std::sqrt(2.0);
    // Counted in whole cells: far from the origin x + h can equal x, and a
    // walk by adding h would never end.
    const qint64 nx = qint64(std::ceil((x1 - x0) / h - 1e-9));
    // Here and for nx, the 1e-9 stops rounding noise from adding a cell: a quotient of
    // 8.0000000001 still gives 8, not 9.
    const qint64 ny = qint64(std::ceil((y1 - y0) / h - 1e-9));
    for (qint64 ix = 0; ix < nx; ++ix) {
        const double x = x0 + double(ix) * h;
        for (qint64 iy = 0; iy < ny; ++iy) {
            const double y = y0 + double(iy) * h;
            // The centre also serves for the key, since a corner lies on a cell border where
            // rounding could select the neighbouring cell.
            const double q[2] = {x + h / 2, y + h / 2};
            int k = -1;
            double dist = 0;
            if (curve->kdTree->knnSearch(q, 1, &k, &dist) < 1)
                continue;
            if (dist >= inner - slack && dist <= outer + slack && k > 0 && k < last)
                cellHashes.insert(cellKey(x + h / 2, y + h / 2, x0, y0, h));
        }
    }
    qDebug() << "Hash Size: " << h << "m"
             << "Hashes: " << cellHashes.size();
}

// Takes the station of the nearest curve sample, without interpolating between samples, so
// stations are as fine as the sampling. The work is shared among threads and relies on cellHashes
// having been filled by precomputeHashes.
int CTileProcessor::indicateUnfoldCurve(std::shared_ptr<vyx::ScanLineBlock> block,
                                        cv::Mat_<double> &points, cv::Mat_<uchar> &mask)
{
    TicTocHelper timer{QString()};
    const int n = points.cols;
    mask = cv::Mat_<uchar>::ones(1, n);
    auto s = std::dynamic_pointer_cast<ElementSpaceWarp>(getElement());
    auto curve = s ? std::dynamic_pointer_cast<PolyBezierCurve>(s->getCurve()) : nullptr;
    if (!curve || !curve->kdTree || !block || points.rows < 3 || curve->samplePoints.rows < 3 ||
        curve->sampleStations.total() < size_t(curve->samplePoints.rows))
        return 0;
    const double h = hashCellSize;
    if (!(h > 0))
        return 0;
    const double inner = curve->getInner(), outer = curve->getOuter();
    const Box2 box = bandBox(*s, projection, std::max(std::abs(inner), std::abs(outer)));
    const double ox = std::floor(box.x0 / h) * h, oy = std::floor(box.y0 / h) * h;
    const double zlo = handleZ(*s, 7, projection), zhi = handleZ(*s, 6, projection);
    const TileProcessorWindow window(*block, s->getScanRangeMax(), s->getTileRes(),
                                     minScanPointDistance);
    const int last = curve->samplePoints.rows - 1;
    const double *stations = curve->sampleStations.ptr<double>();
    double *px = points[0], *py = points[1], *pz = points[2];
    uchar *m = mask[0];
    std::atomic<int> used{0}, candidates{0};
    const int T = std::max(1, getThreads());
    auto work = [&](int t) {
        int u = 0, c = 0;
        // Each worker takes every T-th point, for example 1, 5, 9 for worker 1 of 4. No two
        // workers write the same column or mask entry, and the cell set is only read, so no lock
        // is taken here.
        for (int i = t; i < n; i += T) {
            if (isTryStop())
                break;
            const double x = px[i], y = py[i], z = pz[i];
            // The tests run before the tree search, which is then done only for points in a marked
            // cell.
            if (!window.accepts(size_t(i)) || !(z >= zlo && z <= zhi) || x < box.x0 || x > box.x1 ||
                y < box.y0 || y > box.y1 || !cellHashes.contains(cellKey(x, y, ox, oy, h)))
                continue;
            ++c;
            const double q[2] = {x, y};
            int k = -1;
            double dist = 0;
            if (curve->kdTree->knnSearch(q, 1, &k, &dist) < 1)
                continue;
            const double d = curve->isFront(k, x, y) ? dist : -dist;
            // A point past either end of the curve has an end sample as its nearest, so the first
            // and last samples count as outside.
            if (d < inner || d > outer || k <= 0 || k >= last)
                continue;
            px[i] = stations[k];
            py[i] = z;
            pz[i] = d;
            m[i] = 0;
            ++u;
        }
        // Added once per worker, so the atomics are not contended for every point.
        used += u;
        candidates += c;
    };
    std::vector<std::thread> workers;
    for (int t = 1; t < T; ++t)
        workers.emplace_back(work, t);
    // The calling thread does share 0 itself. The others must be joined before returning, because
    // they use this function's local variables by reference.
    work(0);
    for (std::thread &w : workers)
        w.join();
    timer.setText(QStringLiteral("CurveInd: %1 Pre: %2 of %3")
                      .arg(used.load())
                      .arg(candidates.load())
                      .arg(n));
    return used.load();
}
