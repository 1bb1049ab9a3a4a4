/*
 * Fills an 8-bit grey destination layer from a source layer of another type, one pair of tiles at
 * a time. compute settles the source type, the area of the whole source layer and the
 * destination's tile size, then lets the workers check out a source and a destination tile,
 * convert, and give both back. The matrix type of the tile picks the conversion: a plain copy,
 * convertColor or computeMap. The two conversion functions are static and touch only their
 * arguments, so workers can run them side by side on different tiles.
 */
#include "CFilterConvert2Gray.h"

#include "CImgCache.h"
#include "Tile.h"

#include <QCoreApplication>
#include <QDebug>
#include <QMutexLocker>

#include <cmath>

namespace {

// Pixels outside [low, high) keep what dst holds, so computeMap can lay segment after segment over
// one background. NaN fails both comparisons and keeps the background too.
template <typename T>
void mapSegment(const cv::Mat &src, cv::Mat &dst, double low, double high, double gLow,
                double gHigh)
{
    const double scale = (gHigh - gLow) / (high - low);
    for (int r = 0; r < src.rows; ++r) {
        const T *in = src.ptr<T>(r);
        uchar *out = dst.ptr<uchar>(r);
        for (int c = 0; c < src.cols; ++c) {
            const double v = double(in[c]);
            // Adding 0.5 before the floor rounds to the nearest grey. With a segment from 0 to 10
            // and greys 0 to 255, the value 5 gives 25.5 * 5 + 0.5 = 128.
            if (v >= low && v < high)
                out[c] = uchar(qint64(std::floor(scale * (v - low) + gLow + 0.5)) & 0xff);
        }
    }
}

} // namespace

CFilterConvert2Gray::CFilterConvert2Gray(const QString &name) : CFilter(name)
{}

CFilterConvert2Gray::~CFilterConvert2Gray() = default;

void CFilterConvert2Gray::computeMap(cv::Mat &src, cv::Mat &dst, uchar bg,
                                     QVector<QPair<double, uchar>> ramp)
{
    if (dst.type() != CV_8UC1 || dst.size() != src.size()) {
        qWarning() << "CFilterConvert2Gray::computeMap"
                   << "destination is not an 8-bit matrix of the source's size";
        return;
    }
    dst.setTo(cv::Scalar(bg));
    // A ramp of fewer than two entries has no segment, so dst stays plain background.
    for (int i = 0; i + 1 < ramp.size(); ++i) {
        const double low = ramp[i].first;
        double high = ramp[i + 1].first;
        // The upper test in mapSegment is strict; the small addition lets a pixel equal to the
        // final ramp value pass, such as 10.0 against 10.0000000001.
        if (i + 2 == ramp.size())
            high += 1e-10;
        const double gLow = ramp[i].second;
        const double gHigh = ramp[i + 1].second;
        switch (src.type()) {
        case CV_64FC1:
            mapSegment<double>(src, dst, low, high, gLow, gHigh);
            break;
        case CV_32FC1:
            mapSegment<float>(src, dst, low, high, gLow, gHigh);
            break;
        case CV_32SC1:
            mapSegment<qint32>(src, dst, low, high, gLow, gHigh);
            break;
        case CV_8UC1:
            mapSegment<uchar>(src, dst, low, high, gLow, gHigh);
            break;
        default:
            qDebug() << "CFilterConvert2Gray::computeMap"
                     << " --- Source Type not supported";
            break;
        }
    }
}

void CFilterConvert2Gray::convertColor(cv::Mat &src, cv::Mat &dst, uchar bg)
{
    if (dst.type() != CV_8UC1 || dst.size() != src.size())
        return;
    for (int r = 0; r < src.rows; ++r) {
        uchar *out = dst.ptr<uchar>(r);
        switch (src.type()) {
        case CV_8UC1:
            std::copy(src.ptr<uchar>(r), src.ptr<uchar>(r) + src.cols, out);
            break;
        case CV_8UC3: {
            const cv::Vec3b *in = src.ptr<cv::Vec3b>(r);
            // The mean is cut off, not rounded: channels 10, 20 and 31 give 20.
            for (int c = 0; c < src.cols; ++c)
                out[c] = uchar((int(in[c][0]) + in[c][1] + in[c][2]) / 3.0);
            break;
        }
        case CV_8UC4: {
            const cv::Vec4b *in = src.ptr<cv::Vec4b>(r);
            for (int c = 0; c < src.cols; ++c) {
                // Brings alpha from 0..255 to 0..1. A mean of 201 with alpha 51 over a background
                // of 100 gives 40.2 + 80 = 120.2, stored as 120.
                const double a = in[c][3] * 0.00392156862745098;
                const uchar m = uchar((int(in[c][0]) + in[c][1] + in[c][2]) / 3.0);
                out[c] = uchar(m * a + (1.0 - a) * bg);
            }
            break;
        }
        default:
            return;
        }
    }
}

bool CFilterConvert2Gray::compute(std::shared_ptr<CCommand> command)
{
    if (!CFilter::compute(command))
        return false;
    QMutexLocker lock(&mutex);
    // Tested before the destination layer's tile size is touched, so a refused call leaves the
    // layer alone.
    if (!refuseSameLayers())
        return false;
    const int type = cache->determineLayerType(sourceLayer);
    qint64 x0, y0, x1, y1;
    cache->getArea(x0, y0, x1, y1, sourceLayer, QRectF());
    cache->setTileSize(destinationLayer, cache->getTileSize(sourceLayer));
    const QString text = QCoreApplication::translate("CFilter", "Convert %1 of %2");
    return walkTiles(
        x0, y0, x1, y1,
        [&](qint64, int x, int y) {
            // An absent source tile counts as done, and no destination tile is checked out for it.
            if (!cache->hasTile(x, y, sourceLayer))
                return true;
            std::shared_ptr<Tile> src, dst;
            cv::Mat S, D;
            if (!checkOut(x, y, sourceLayer, type, src, S))
                return false;
            if (!checkOut(x, y, destinationLayer, CV_8UC1, dst, D)) {
                // The failed checkOut holds nothing, but the source tile is still held and must be
                // given back here.
                cache->freeTile(x, y, sourceLayer);
                return false;
            }
            // A layer that is already 8-bit grey is copied as it is; ramp and background play no
            // part.
            if (S.type() == CV_8UC1 && D.size() == S.size())
                S.copyTo(D);
            else if (S.type() == CV_8UC3 || S.type() == CV_8UC4)
                convertColor(S, D, background);
            else
                computeMap(S, D, background, ramp);
            // The matrices go first, so that no header of this worker refers to tile data once the
            // cache has the tiles back.
            S.release();
            D.release();
            cache->freeTile(x, y, sourceLayer);
            cache->freeTile(x, y, destinationLayer);
            return true;
        },
        text);
}
