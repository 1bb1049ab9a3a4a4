/*
 * Thins points to one per cubic cell by remembering the occupied cells in a set that lasts as long
 * as the filter. Because insertPoints adds to the same set on each call, a point handed over early
 * wins over later ones in its cell, even from another batch. The order of the batches therefore
 * decides which points stay.
 */
#include "StreamingOcTreeFilter.h"

#include <cmath>

namespace {
const qint64 kAxisCells = qint64(1) << 21;

// Keeps the low 21 bits and moves bit i to bit 3i, splitting the groups further at each step:
// binary 101 becomes 1000001.
quint64 spread(quint32 v)
{
    quint64 x = v & 0x1fffff;
    x = (x | x << 32) & 0x1f00000000ffffULL;
    x = (x | x << 16) & 0x1f0000ff0000ffULL;
    x = (x | x << 8) & 0x100f00f00f00f00fULL;
    x = (x | x << 4) & 0x10c30c30c30c30c3ULL;
    x = (x | x << 2) & 0x1249249249249249ULL;
    return x;
}
} // namespace

quint64 StreamingOcTreeFilter::mortonKey(quint32 x, quint32 y, quint32 z)
{
    return spread(x) | spread(y) << 1 | spread(z) << 2;
}

StreamingOcTreeFilter::StreamingOcTreeFilter(double cellSize, const cv::Mat &extent,
                                             const cv::Mat &minimum)
    : m_cellSize(cellSize > 0 ? cellSize : 0.1)
{
    cv::Mat_<double> e, m;
    extent.reshape(1, int(extent.total())).convertTo(e, CV_64F);
    minimum.reshape(1, int(minimum.total())).convertTo(m, CV_64F);
    for (int k = 0; k < 3; ++k) {
        m_min[k] = m.total() > size_t(k) ? m(k) : 0.0;
        const double span = e.total() > size_t(k) ? std::abs(e(k)) : 0.0;
        // The extra cell takes in points on the upper face: a span of 10 with cells of 0.5 gives
        // 21 cells, and a coordinate at the far corner gets index 20.
        m_cells3[k] = std::min<qint64>(kAxisCells, qint64(std::floor(span / m_cellSize)) + 1);
    }
}

unsigned StreamingOcTreeFilter::insertPoints(const cv::Mat &points, cv::Mat &valid)
{
    if (points.empty() || points.type() != CV_64F || points.rows < 3)
        return 0;
    const int n = points.cols;
    if (int(valid.total()) != n || valid.depth() != CV_8U || !valid.isContinuous())
        return 0;
    uchar *v = valid.ptr<uchar>();
    const double *px = points.ptr<double>(0), *py = points.ptr<double>(1),
                 *pz = points.ptr<double>(2);
    unsigned cleared = 0;
    for (int i = 0; i < n; ++i) {
        if (!v[i])
            continue;
        const double p[3] = {px[i], py[i], pz[i]};
        qint64 idx[3];
        bool inside = true;
        for (int k = 0; k < 3 && inside; ++k) {
            const double c = std::floor((p[k] - m_min[k]) / m_cellSize);
            // Tested while still a double, before the cast; a NaN coordinate fails the comparison
            // and counts as outside.
            inside = c >= 0 && c < double(m_cells3[k]);
            idx[k] = inside ? qint64(c) : 0;
        }
        if (!inside)
            continue;
        const quint64 key = mortonKey(quint32(idx[0]), quint32(idx[1]), quint32(idx[2]));
        if (m_cells.contains(key)) {
            v[i] = 0;
            ++cleared;
        } else {
            m_cells.insert(key);
        }
    }
    return cleared;
}
