#include "PanoramaWrap.h"

#include "CImgCache.h"
#include "elements/ElementRegisterScan.h"
#include "matrix/matrixGeom.h"

#include <algorithm>
#include <climits>
#include <cmath>
#include <vector>

namespace {

// The reads of a whole cache and of one thread's reader, for readWrapped.
struct CacheSource
{
    CImgCache &cache;
    quint64 layer;
    bool getRect(const QRectF &rect, bool checkExtent, const cv::Scalar &fill, cv::Mat &result)
    {
        return cache.getRect(layer, rect, checkExtent, fill, result);
    }
    int type() { return cache.determineLayerType(layer); }
    bool isValidRect(const QRectF &rect) { return cache.isValidRect(layer, rect); }
};

struct ReaderSource
{
    CImgCache::AreaReader &reader;
    bool getRect(const QRectF &rect, bool checkExtent, const cv::Scalar &fill, cv::Mat &result)
    {
        return reader.getRect(rect, checkExtent, fill, result);
    }
    int type() { return reader.type(); }
    bool isValidRect(const QRectF &rect) { return reader.isValidRect(rect); }
};

template <class Source>
bool readWrapped(Source source, const QRectF &rect, bool checkExtent, const cv::Scalar &fill,
                 int columns, cv::Mat &result)
{
    if (columns <= 0 || !rect.isValid() || !std::isfinite(rect.left()) ||
        !std::isfinite(rect.right()))
        return source.getRect(rect, checkExtent, fill, result);
    const QRectF snapped = cv::snapRectOutward(rect);
    const qint64 x0 = qint64(snapped.left()), x1 = qint64(snapped.right());
    if (x0 >= 0 && x1 <= columns)
        return source.getRect(rect, checkExtent, fill, result);
    // Far more than a full turn is no read a search makes.
    if (x1 - x0 > 2 * qint64(columns))
        return source.getRect(rect, checkExtent, fill, result);
    // Every piece comes from the same layer and has the rect's rows, so the
    // whole is made at once and each piece read into its columns; a piece
    // that would need a matrix of its own (another type) fails the read.
    const int type = source.type();
    if (type < 0 || snapped.height() > INT_MAX || x1 - x0 > INT_MAX || x1 <= x0 ||
        !(snapped.height() > 0))
        return false;
    try {
        result.create(int(snapped.height()), int(x1 - x0), type);
    } catch (const cv::Exception &) {
        result.release();
    } catch (const std::bad_alloc &) {
        result.release();
    }
    if (result.empty())
        return false;
    bool meets = !checkExtent;
    for (qint64 s = x0; s < x1;) {
        const qint64 turn = s >= 0 ? s / columns : -((-s + columns - 1) / columns);
        const qint64 e = std::min(x1, (turn + 1) * qint64(columns));
        const QRectF piece(double(s - turn * columns), snapped.top(), double(e - s),
                           snapped.height());
        meets = meets || source.isValidRect(piece);
        cv::Mat part = result.colRange(int(s - x0), int(e - x0));
        const uchar *at = part.data;
        if (!source.getRect(piece, false, fill, part) || part.data != at)
            return false;
        s = e;
    }
    return meets;
}

} // namespace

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

void sortRowMajor(QList<QPointF> &points)
{
    std::stable_sort(points.begin(), points.end(), [](const QPointF &a, const QPointF &b) {
        return a.y() < b.y() || (a.y() == b.y() && a.x() < b.x());
    });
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
    cv::Mat result;
    if (!readPanoramaRect(cache, layer, rect, checkExtent, fill, columns, result))
        return cv::Mat();
    return result;
}

bool readPanoramaRect(CImgCache &cache, quint64 layer, const QRectF &rect, bool checkExtent,
                      const cv::Scalar &fill, int columns, cv::Mat &result)
{
    return readWrapped(CacheSource{cache, layer}, rect, checkExtent, fill, columns, result);
}

bool readPanoramaRect(CImgCache::AreaReader &reader, const QRectF &rect, bool checkExtent,
                      const cv::Scalar &fill, int columns, cv::Mat &result)
{
    return readWrapped(ReaderSource{reader}, rect, checkExtent, fill, columns, result);
}

} // namespace vyx
