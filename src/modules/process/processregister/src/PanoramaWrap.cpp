#include "PanoramaWrap.h"

#include "CImgCache.h"
#include "elements/ElementRegisterScan.h"
#include "matrix/matrixGeom.h"

#include <cmath>
#include <vector>

namespace vyx {

int fullCircleColumns(const ElementScan &scan)
{
    const qint64 cols = scan.getColCount();
    const cv::Mat map = scan.getPhiMap();
    if (cols < 2 || cols > (1 << 24) || map.empty() || qint64(map.total()) < cols)
        return 0;
    cv::Mat phi;
    map.reshape(1, int(map.total())).convertTo(phi, CV_64F);
    // The azimuths of the first row, unwound across their own wrap into
    // [0, 2 pi): their span over the columns is the scan's field of view.
    double span = 0;
    for (qint64 c = 1; c < cols; ++c) {
        const double d =
            std::remainder(phi.at<double>(int(c)) - phi.at<double>(int(c - 1)), 2 * M_PI);
        if (!std::isfinite(d))
            return 0;
        span += d;
    }
    const double step = span / double(cols - 1);
    if (!(std::abs(step) > 0))
        return 0;
    return std::abs(std::abs(step) * double(cols) - 2 * M_PI) < std::abs(step) ? int(cols) : 0;
}

double wrapColumn(double x, int columns)
{
    if (columns <= 0 || !std::isfinite(x))
        return x;
    const double w = std::fmod(x, double(columns));
    return w < 0 ? w + columns : w;
}

cv::Mat readPanoramaRect(CImgCache &cache, quint64 layer, const QRectF &rect, bool checkExtent,
                         const cv::Scalar &fill, int columns)
{
    if (columns <= 0 || !rect.isValid() || !std::isfinite(rect.left()) ||
        !std::isfinite(rect.right()))
        return cache.getRect(layer, rect, checkExtent, fill);
    const QRectF snapped = cv::snapRectOutward(rect);
    const qint64 x0 = qint64(snapped.left()), x1 = qint64(snapped.right());
    if (x0 >= 0 && x1 <= columns)
        return cache.getRect(layer, rect, checkExtent, fill);
    // Far more than a full turn is no read a search makes.
    if (x1 - x0 > 2 * qint64(columns))
        return cache.getRect(layer, rect, checkExtent, fill);
    std::vector<cv::Mat> pieces;
    bool meets = !checkExtent;
    for (qint64 s = x0; s < x1;) {
        const qint64 turn = s >= 0 ? s / columns : -((-s + columns - 1) / columns);
        const qint64 e = std::min(x1, (turn + 1) * qint64(columns));
        const QRectF piece(double(s - turn * columns), snapped.top(), double(e - s),
                           snapped.height());
        meets = meets || cache.isValidRect(layer, piece);
        cv::Mat m = cache.getRect(layer, piece, false, fill);
        if (m.empty() || (!pieces.empty() &&
                          (m.type() != pieces.front().type() || m.rows != pieces.front().rows)))
            return cv::Mat();
        pieces.push_back(m);
        s = e;
    }
    if (!meets || pieces.empty())
        return cv::Mat();
    cv::Mat joined;
    cv::hconcat(pieces, joined);
    return joined;
}

} // namespace vyx
