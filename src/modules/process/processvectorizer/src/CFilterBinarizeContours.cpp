/*
 * Turns one level of a tiled raster layer into marks in an 8-bit destination layer, where 0 is
 * background. compute checks the source type and picks the path: 32-bit integers are marked as
 * whole areas of 255, while 64-bit heights give an outline of 1s that the base class then fills
 * and thins. Both paths end in closeSingle, which changes the destination in place. The pixel
 * rules are static and see one tile image at a time; binarizeTiles and closeSingle take the tiles
 * from the cache and give them back.
 */
#include "CFilterBinarizeContours.h"

#include "CImgCache.h"
#include "Tile.h"

#include <QCoreApplication>
#include <QDebug>
#include <QMutexLocker>

#include <climits>
#include <cmath>

CFilterBinarizeContours::CFilterBinarizeContours(const QString &name) : CFilterBinaryBase(name)
{}

CFilterBinarizeContours::~CFilterBinarizeContours() = default;

double CFilterBinarizeContours::getLevel()
{
    return level;
}

void CFilterBinarizeContours::setLevel(double value)
{
    level = value;
}

// The limits are tested before the cast because converting an out-of-range double to int is
// undefined. Between them the fraction is cut toward zero: 5.9 gives 5 and -5.9 gives -5, while
// 1.6e308 gives INT_MAX.
int CFilterBinarizeContours::toInt32(double value)
{
    if (std::isnan(value))
        return INT_MIN;
    if (value <= double(INT_MIN))
        return INT_MIN;
    if (value >= double(INT_MAX))
        return INT_MAX;
    return int(value);
}

void CFilterBinarizeContours::levelIntTile(const cv::Mat &source, cv::Mat &destination,
                                           int levelIndex, int noData)
{
    for (int r = 0; r < source.rows; ++r) {
        const int *in = source.ptr<int>(r);
        uchar *out = destination.ptr<uchar>(r);
        // Pixels that fail the test are left untouched, so marks already in the destination stay.
        // The no-data test is needed because a no-data value of INT_MAX would otherwise reach
        // every level.
        for (int c = 0; c < source.cols; ++c)
            if (in[c] != noData && in[c] >= levelIndex)
                out[c] = 255;
    }
}

void CFilterBinarizeContours::levelDoubleTile(const cv::Mat &source, cv::Mat &destination,
                                              double levelValue, double noData)
{
    for (int r = 1; r < source.rows - 1; ++r)
        for (int c = 1; c < source.cols - 1; ++c) {
            const double v = source.at<double>(r, c);
            if (v == noData || v < levelValue)
                continue;
            bool lowerNeighbour = false;
            for (int rr = r - 1; rr <= r + 1 && !lowerNeighbour; ++rr)
                for (int cc = c - 1; cc <= c + 1; ++cc) {
                    if (rr == r && cc == c)
                        continue;
                    const double n = source.at<double>(rr, cc);
                    // A no-data neighbour does not count as lower, so the rim of a data gap draws
                    // no outline by itself.
                    if (n != noData && n < levelValue) {
                        lowerNeighbour = true;
                        break;
                    }
                }
            if (lowerNeighbour)
                destination.at<uchar>(r, c) = 1;
        }
}

int CFilterBinarizeContours::closeSingleTile(cv::Mat &tile)
{
    int total = 0;
    for (;;) {
        int pass = 0;
        for (int r = 1; r < tile.rows - 1; ++r)
            for (int c = 1; c < tile.cols - 1; ++c) {
                if (tile.at<uchar>(r, c) != 0)
                    continue;
                int background = 0;
                for (int rr = r - 1; rr <= r + 1; ++rr)
                    for (int cc = c - 1; cc <= c + 1; ++cc)
                        if ((rr != r || cc != c) && tile.at<uchar>(rr, cc) == 0)
                            ++background;
                // At least six of the eight neighbours must be set. A pixel set here counts at
                // once for those after it, but can also complete one already passed, hence the
                // further passes. They come to an end because no pixel is ever cleared.
                if (background <= 2) {
                    tile.at<uchar>(r, c) = 255;
                    ++pass;
                }
            }
        total += pass;
        if (pass == 0)
            return total;
    }
}

bool CFilterBinarizeContours::binarizeTiles(
    const QString &timer, int sourceType,
    const std::function<void(const cv::Mat &, cv::Mat &)> &rule)
{
    cache->setTileSize(destinationLayer, cache->getTileSize(sourceLayer));
    cache->setIgnorer(destinationLayer, cv::Scalar(0));
    return forEachTile(timer, [&](qint64, int x, int y) {
        if (!cache->hasTile(x, y, sourceLayer)) {
            logMissing(x, y, sourceLayer);
            return true;
        }
        std::shared_ptr<Tile> src, dst;
        cv::Mat S, D;
        if (!checkOut(x, y, sourceLayer, sourceType, src, S))
            return false;
        if (!checkOut(x, y, destinationLayer, CV_8U, dst, D)) {
            // The source tile is already held at this point and must go back before leaving.
            S.release();
            cache->freeTile(x, y, sourceLayer);
            return false;
        }
        // The rules index both images by the source's rows and columns without checks, so unequal
        // sizes must not reach them.
        const bool usable = S.type() == sourceType && D.type() == CV_8U && D.size() == S.size();
        if (usable)
            rule(S, D);
        else
            qWarning() << Q_FUNC_INFO << getName() << "tile" << x << y << "does not match";
        S.release();
        D.release();
        cache->freeTile(x, y, sourceLayer);
        cache->freeTile(x, y, destinationLayer);
        return usable;
    });
}

bool CFilterBinarizeContours::createBinaryLevelInt()
{
    // The level is cut to an integer, so 5.7 selects the indices from 5 upward.
    const int levelIndex = toInt32(level);
    const int noData = toInt32(ignorer);
    return binarizeTiles(QStringLiteral("Binary"), CV_32S, [&](const cv::Mat &S, cv::Mat &D) {
        levelIntTile(S, D, levelIndex, noData);
    });
}

bool CFilterBinarizeContours::createBinaryLevelDouble()
{
    return binarizeTiles(QStringLiteral("Binary"), CV_64F, [&](const cv::Mat &S, cv::Mat &D) {
        levelDoubleTile(S, D, level, ignorer);
    });
}

bool CFilterBinarizeContours::closeSingle()
{
    return forEachTile(QStringLiteral("Close single"), [&](qint64, int x, int y) {
        // The source layer decides which tiles are visited, as in binarizeTiles, although only the
        // destination is changed.
        if (!cache->hasTile(x, y, sourceLayer)) {
            logMissing(x, y, sourceLayer);
            return true;
        }
        std::shared_ptr<Tile> tile;
        cv::Mat data;
        if (!checkOut(x, y, destinationLayer, CV_8U, tile, data))
            return false;
        if (data.type() == CV_8U)
            closeSingleTile(data);
        data.release();
        cache->freeTile(x, y, destinationLayer);
        return true;
    });
}

bool CFilterBinarizeContours::compute(std::shared_ptr<CCommand> command)
{
    if (!CFilter::compute(command))
        return false;
    QMutexLocker lock(&mutex);
    const int type = cache->determineLayerType(sourceLayer);
    if (type != CV_32S && type != CV_64F) {
        qDebug() << "ERROR: Source Layer is not double/int";
        return false;
    }
    if (!refuseSameLayers())
        return false;
    const QString text = QCoreApplication::translate("CFilterBinarizeContours", "Find Contours") +
                         QLatin1Char(' ') +
                         QString::number(level, 'g', QLocale::FloatingPointShortest);
    setStatus(text, 1, 3);
    bool ok;
    if (type == CV_32S) {
        ok = createBinaryLevelInt();
    } else {
        ok = createBinaryLevelDouble();
        setStatus(text, 2, 3);
        // Calling the step before testing ok lets it run even after an earlier failure, while the
        // result stays false. closeFillings needs pixels of 0 and 1, which levelDoubleTile writes;
        // the 255s of the integer path do not pass through it.
        ok = closeFillings() && ok;
        setStatus(text, 3, 3);
        ok = thinning() && ok;
    }
    ok = closeSingle() && ok;
    return ok;
}
