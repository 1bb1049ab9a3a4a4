/*
 * Three passes over the same tiles turn a layer into summary numbers and two histograms. The first
 * gathers extremes, count and raw sums, the second needs the finished mean for the squared
 * deviations, and the third needs the RMS and the extremes to place each value in its bins. The
 * results stay in the members behind the getters until the next compute overwrites them; only the
 * histogram half size is an input.
 */
#include "CFilterStatistics.h"

#include "CImgCache.h"
#include "Tile.h"

#include <QDebug>
#include <QMutexLocker>

#include <algorithm>
#include <cmath>

CFilterStatistics::CFilterStatistics(const QString &name) : CFilter(name)
{}

CFilterStatistics::~CFilterStatistics() = default;

int CFilterStatistics::getHistogramHalfSize()
{
    return histogramHalfSize;
}
void CFilterStatistics::setHistogramHalfSize(int value)
{
    histogramHalfSize = value;
}
double CFilterStatistics::getRms()
{
    return rms;
}
void CFilterStatistics::setRms(double value)
{
    rms = value;
}
double CFilterStatistics::getAve()
{
    return ave;
}
void CFilterStatistics::setAve(double value)
{
    ave = value;
}
double CFilterStatistics::getStd()
{
    return std;
}
void CFilterStatistics::setStd(double value)
{
    std = value;
}
double CFilterStatistics::getMean()
{
    return mean;
}
void CFilterStatistics::setMean(double value)
{
    mean = value;
}
double CFilterStatistics::getMax()
{
    return max;
}
void CFilterStatistics::setMax(double value)
{
    max = value;
}
double CFilterStatistics::getMin()
{
    return min;
}
void CFilterStatistics::setMin(double value)
{
    min = value;
}
int CFilterStatistics::getCount()
{
    return count;
}
void CFilterStatistics::setCount(int value)
{
    count = value;
}

// Uses the area that compute stores in the members beforehand. Returning false from the tile
// callback reports a failed checkout, while a tile the layer lacks is skipped and does not count
// as a failure.
template <typename Visit> bool CFilterStatistics::forEachValue(int type, Visit visit)
{
    return walkTilesInOrder(areaMinX, areaMinY, areaMaxX, areaMaxY, [&](qint64, int x, int y) {
        if (!cache->hasTile(x, y, sourceLayer))
            return true;
        std::shared_ptr<Tile> tile;
        cv::Mat S;
        if (!checkOut(x, y, sourceLayer, type, tile, S))
            return false;
        // The argument serves only to pick the element type; its value is never read.
        const auto each = [&](auto sample) {
            using T = decltype(sample);
            for (int r = 0; r < S.rows; ++r) {
                const T *in = S.ptr<T>(r);
                for (int c = 0; c < S.cols; ++c) {
                    const double v = double(in[c]);
                    if (v != ignorer)
                        visit(v);
                }
            }
        };
        switch (S.type()) {
        case CV_64FC1:
            each(double());
            break;
        case CV_32FC1:
            each(float());
            break;
        case CV_8UC1:
            each(uchar());
            break;
        default:
            qDebug() << " Layer type not supported" << S.type();
            break;
        }
        // The view goes before the tile is freed, because freeing may start a swap-out at once and
        // the cache keeps a tile in memory while its data is still viewed.
        S.release();
        cache->freeTile(x, y, sourceLayer);
        return true;
    });
}

bool CFilterStatistics::compute(std::shared_ptr<CCommand> command)
{
    if (!CFilter::compute(command))
        return false;
    QMutexLocker lock(&mutex);
    cache->getArea(areaMinX, areaMinY, areaMaxX, areaMaxY, sourceLayer, QRectF());
    const int type = cache->determineLayerType(sourceLayer);
    count = 0;
    mean = ave = rms = 0;
    // The extremes start at opposite ends of the double range, so the first value replaces both.
    max = -1.6179238213760842e308;
    min = 1.6179238213760842e308;

    bool ok = forEachValue(type, [&](double v) {
        min = std::min(min, v);
        max = std::max(max, v);
        rms += v * v;
        ave += std::fabs(v);
        mean += v;
        ++count;
    });
    mean /= count;
    std = 0;
    // The pass stands left of && so that it runs even when an earlier one failed.
    ok = forEachValue(type, [&](double v) { std += (v - mean) * (v - mean); }) && ok;
    ave /= count;
    // For 1, 2 and 3 the mean is 2 and the squared deviations add up to 2, so this gives sqrt(2 /
    // 2) = 1.
    std = std::sqrt(std / (count - 1));
    rms = std::sqrt(rms / count);

    const int h = histogramHalfSize;
    const int bins = 2 * h + 1;
    const double M = std::max(std::fabs(max), std::fabs(min));
    normHistogram = cv::Mat::zeros(2, bins, CV_64F);
    normBinWidth = 1.0;
    valueHistogram = cv::Mat::zeros(2, bins, CV_64F);
    // With h = 5 and M = 10 there are 11 bins of width 2, centred on -9, -7 and so on up to 11;
    // the last one takes only v = M.
    valueBinWidth = 2 * M / (bins - 1);
    for (int j = 0; j < bins; ++j) {
        normHistogram.at<double>(0, j) = j * normBinWidth - h;
        valueHistogram.at<double>(0, j) = (j + 0.5) * valueBinWidth - M;
    }
    // The negated test also sends NaN to bin 0, before the cast to int.
    const auto clampBin = [bins](double b) {
        if (!(b >= 0))
            return 0;
        return int(std::min<double>(b, bins - 1));
    };
    ok = forEachValue(type,
                      [&](double v) {
                          double o = v / rms;
                          if (o == 0)
                              o = 0.5 * normBinWidth;
                          const double sign = o < 0 ? -1.0 : 1.0;
                          // Rounds away from zero: with h = 5, 1.3 goes to bin 7 and -0.4 to bin
                          // 4. Values beyond 5 RMS collect in the outer bins.
                          normHistogram.at<double>(
                              1, clampBin(sign * std::ceil(std::fabs(o) / normBinWidth) + h)) += 1;
                          // With h = 5 and M = 10, v = 3 gives 13 / 2 = 6.5, hence bin 6, whose
                          // centre is 3.
                          valueHistogram.at<double>(
                              1, clampBin(std::trunc((v + M) / valueBinWidth))) += 1;
                      }) &&
         ok;

    qDebug() << "CFilterStatistics::compute";
    qDebug() << "MEAN    : " << mean;
    qDebug() << "RMS     : " << rms;
    qDebug() << "AVE     : " << ave;
    qDebug() << "STD     : " << std;
    qDebug() << "Min/Max : " << min << " " << max;
    qDebug() << "Count   : " << count;
    qDebug() << "Ignorer : " << ignorer;
    return ok;
}
