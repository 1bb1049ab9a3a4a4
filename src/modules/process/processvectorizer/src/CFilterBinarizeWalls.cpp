/*
 * Draws thin lines into an 8-bit destination layer, either along the edge of the data in the
 * elevation layer or from the pixels of an 8-bit layer that lie in a threshold band. compute picks
 * the source rule by layer, then runs closeFillings, thinning and breakTJunctions on the
 * destination in that order. Each step reads what the one before left there, and the junction step
 * relies on lines already thinned and on pixels of 0 and 1. The static tile rules do the pixel
 * work, and the other methods handle the cache.
 */
#include "CFilterBinarizeWalls.h"

#include "CFilterBinarizeContours.h"
#include "CImgCache.h"
#include "MatTile.h"
#include "foundation/cputimer.h"
#include "foundation/ktdefsHelper.h"

#include <QCoreApplication>
#include <QDebug>
#include <QMutexLocker>

#include <opencv2/imgproc.hpp>

CFilterBinarizeWalls::CFilterBinarizeWalls(const QString &name) : CFilterBinaryBase(name)
{}

CFilterBinarizeWalls::~CFilterBinarizeWalls() = default;

double CFilterBinarizeWalls::getThresholdLow()
{
    return thresholdLow;
}

void CFilterBinarizeWalls::setThresholdLow(double value)
{
    thresholdLow = value;
}

double CFilterBinarizeWalls::getThresholdHigh()
{
    return thresholdHigh;
}

void CFilterBinarizeWalls::setThresholdHigh(double value)
{
    thresholdHigh = value;
}

// Sums the steps between consecutive pixels on the ring of eight neighbours. With pixels of 0 and
// 1 each separate branch adds two, so 6 means three branches and 8 means four. A horizontal line
// with a branch going down has E, S and W set, which gives six changes and the mark 3. Pixels of
// 255 would not work, as the sum wraps at 256.
cv::Mat CFilterBinarizeWalls::markJunctions(const cv::Mat &binary)
{
    cv::Mat out = cv::Mat::zeros(binary.size(), CV_8U);
    static const int dr[8] = {-1, -1, 0, 1, 1, 1, 0, -1};
    static const int dc[8] = {0, 1, 1, 1, 0, -1, -1, -1};
    for (int r = 1; r < binary.rows - 1; ++r)
        for (int c = 1; c < binary.cols - 1; ++c) {
            if (binary.at<uchar>(r, c) == 0)
                continue;
            out.at<uchar>(r, c) = 1;
            uchar t = 0;
            for (int k = 0; k < 8; ++k) {
                // The ring is read from the input and not from out, so neighbours cleared for one
                // junction do not change the count at the next.
                const int a = binary.at<uchar>(r + dr[k], c + dc[k]);
                const int b = binary.at<uchar>(r + dr[(k + 1) % 8], c + dc[(k + 1) % 8]);
                t = uchar(t + (a > b ? a - b : b - a));
            }
            if (t != 6 && t != 8)
                continue;
            // Clearing lasts for NW, N, NE and W, which were visited before. E, SW, S and SE get a
            // value again on their own turn if they are set in the input, unless they lie on the
            // tile border, which is not visited.
            for (int k = 0; k < 8; ++k)
                out.at<uchar>(r + dr[k], c + dc[k]) = 0;
            out.at<uchar>(r, c) = t == 6 ? 3 : 4;
        }
    return out;
}

void CFilterBinarizeWalls::dataBorderTile(const cv::Mat &heights, cv::Mat &binary, double noData)
{
    for (int r = 1; r < heights.rows - 1; ++r)
        for (int c = 1; c < heights.cols - 1; ++c) {
            if (heights.at<double>(r, c) == noData)
                continue;
            int missing = 0;
            for (int rr = r - 1; rr <= r + 1; ++rr)
                for (int cc = c - 1; cc <= c + 1; ++cc)
                    if ((rr != r || cc != c) && heights.at<double>(rr, cc) == noData)
                        ++missing;
            // With no missing neighbour the pixel is inside the data, and with all eight missing
            // it is a lone pixel; neither belongs to a border line.
            if (missing >= 1 && missing <= 7)
                binary.at<uchar>(r, c) = 1;
        }
}

cv::Mat CFilterBinarizeWalls::thresholdTile(const cv::Mat &gray, double low, double high,
                                            double noData)
{
    // The no-data value is saturated to an int and cut to its low byte. The base default of about
    // 1.6e308 becomes INT_MAX and so 255; a value of -1.6e308 becomes INT_MIN and so 0. With the
    // band 128 to 255 and no-data byte 255, the values 128 to 254 are marked.
    const uchar noDataByte = uchar(CFilterBinarizeContours::toInt32(noData) & 0xff);
    cv::Mat marked = cv::Mat::zeros(gray.size(), CV_8U);
    for (int r = 0; r < gray.rows; ++r)
        for (int c = 0; c < gray.cols; ++c) {
            const uchar v = gray.at<uchar>(r, c);
            if (v != noDataByte && low <= double(v) && double(v) <= high)
                marked.at<uchar>(r, c) = 1;
        }
    cv::Mat closed;
    // Closing with a 3 x 3 square bridges breaks of up to two pixels in a line. The default border
    // value keeps the outside of the tile from influencing the result, so breaks are judged within
    // each tile alone.
    cv::morphologyEx(marked, closed, cv::MORPH_CLOSE, cv::Mat::ones(3, 3, CV_8U), cv::Point(-1, -1),
                     1, cv::BORDER_CONSTANT, cv::morphologyDefaultBorderValue());
    return closed;
}

bool CFilterBinarizeWalls::createBinaryDouble()
{
    qDebug() << "U/V: " << minX << "->" << maxX << "     " << minY << "->" << maxY << " "
             << ktdefs::layerTypeNames(sourceLayer);
    cache->setTileSize(destinationLayer, cache->getTileSize(sourceLayer));
    cache->setIgnorer(destinationLayer, cv::Scalar(0));
    return forEachTile(QStringLiteral("Binary"), [&](qint64, int x, int y) {
        if (!cache->hasTile(x, y, sourceLayer))
            return true;
        std::shared_ptr<Tile> src, dst;
        cv::Mat S, D;
        if (!checkOut(x, y, sourceLayer, CV_64F, src, S))
            return false;
        if (!checkOut(x, y, destinationLayer, CV_8U, dst, D)) {
            S.release();
            cache->freeTile(x, y, sourceLayer);
            return false;
        }
        // dataBorderTile writes to the destination at the source's coordinates without checks, so
        // the sizes must agree. It only adds 1s and leaves other pixels as they are.
        const bool usable = S.type() == CV_64F && D.type() == CV_8U && D.size() == S.size();
        if (usable)
            dataBorderTile(S, D, ignorer);
        S.release();
        D.release();
        cache->freeTile(x, y, sourceLayer);
        cache->freeTile(x, y, destinationLayer);
        return usable;
    });
}

bool CFilterBinarizeWalls::createBinaryThreshold()
{
    qDebug() << "Ignore Value: " << CFilterBinarizeContours::toInt32(ignorer);
    qDebug() << "U/V: " << minX << "->" << maxX << "     " << minY << "->" << maxY << " "
             << ktdefs::layerTypeNames(sourceLayer);
    qDebug() << "Th: " << thresholdLow << " " << thresholdHigh << " " << ignorer;
    cache->setTileSize(destinationLayer, cache->getTileSize(sourceLayer));
    cache->setIgnorer(destinationLayer, cv::Scalar(0));
    return forEachTile(QStringLiteral("Binary Threshold"), [&](qint64, int x, int y) {
        if (!cache->hasTile(x, y, sourceLayer))
            return true;
        std::shared_ptr<Tile> src, dst;
        cv::Mat S, D;
        if (!checkOut(x, y, sourceLayer, CV_8U, src, S))
            return false;
        const bool usable = S.type() == CV_8U;
        cv::Mat closed;
        if (usable)
            closed = thresholdTile(S, thresholdLow, thresholdHigh, ignorer);
        // The closed image has its own pixels, so the source tile can go back before the
        // destination is taken, and no more than one tile is held at a time.
        S.release();
        cache->freeTile(x, y, sourceLayer);
        if (!usable)
            return false;
        if (!checkOut(x, y, destinationLayer, CV_8U, dst, D))
            return false;
        D.release();
        // This replaces the whole content of the tile, so unlike createBinaryDouble no earlier
        // marks remain and no size comparison is made.
        static_cast<MatTile *>(dst.get())->setData(closed, QString());
        cache->freeTile(x, y, destinationLayer);
        return true;
    });
}

bool CFilterBinarizeWalls::breakTJunctions()
{
    // Every tile is marked, stop or not: a half-marked layer would hand the
    // tracer branches that run through junctions.
    TicTocHelper timing(QStringLiteral("Break T Junctions and find endpoints"));
    // Meant to run once per result: on a second run a 3 or 4 in the ring would count as a step of
    // that size, and a junction whose neighbours were cleared would fall back to 1.
    return walkTiles(
        minX, minY, maxX, maxY,
        [&](qint64, int x, int y) {
            if (!cache->hasTile(x, y, destinationLayer))
                return true;
            std::shared_ptr<Tile> tile;
            cv::Mat data;
            if (!checkOut(x, y, destinationLayer, CV_8U, tile, data))
                return false;
            const bool usable = data.type() == CV_8U;
            cv::Mat marked;
            if (usable)
                marked = markJunctions(data);
            data.release();
            if (usable)
                static_cast<MatTile *>(tile.get())->setData(marked, QString());
            cache->freeTile(x, y, destinationLayer);
            return usable;
        },
        QString(), false);
}

bool CFilterBinarizeWalls::compute(std::shared_ptr<CCommand> command)
{
    if (!CFilter::compute(command))
        return false;
    QMutexLocker lock(&mutex);
    const int type = cache->determineLayerType(sourceLayer);
    if (type != CV_64F && type != CV_8U) {
        qDebug() << "ERROR: Source Layer is not double/uchar";
        return false;
    }
    if (!refuseSameLayers())
        return false;
    const QString text = QCoreApplication::translate("CFilterBinarizeWalls", "Find Contours");
    setStatus(text, 1, 4);
    bool ok;
    // The type test above is not enough to choose a rule, so the layer decides here. Each rule
    // checks the type again for every tile and fails on a mismatch.
    if (sourceLayer == ktdefs::TCL_ELEVATION) {
        ok = createBinaryDouble();
    } else if (sourceLayer == ktdefs::TCL_LAYOUT || sourceLayer == ktdefs::TCL_GRAY ||
               sourceLayer == ktdefs::TCL_FILTER3) {
        ok = createBinaryThreshold();
    } else {
        qDebug() << "";
        qDebug() << "**** Error: CFilterBinarizeWalls Layer not supported";
        qDebug() << "";
        qDebug() << "";
        return false;
    }
    setStatus(text, 2, 4);
    // Filling comes before thinning, since a hole left in a thick line would be thinned to a loop
    // around it. A failed step does not stop the later ones, but the result stays false.
    ok = closeFillings() && ok;
    setStatus(text, 3, 4);
    ok = thinning() && ok;
    setStatus(text, 4, 4);
    ok = breakTJunctions() && ok;
    return ok;
}
