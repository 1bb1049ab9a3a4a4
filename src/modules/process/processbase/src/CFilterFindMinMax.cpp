/*
 * Finds the value range of a layer by scanning its tiles on the workers and merging each tile's
 * extremes into the shared min and max. compute first resets the two to a crossed pair, so an
 * earlier result cannot leak into a new one and the first data value replaces both.
 */
#include "CFilterFindMinMax.h"

#include "CImgCache.h"
#include "Tile.h"
#include "matrix/matrixhelp.h"

#include <QMutexLocker>

CFilterFindMinMax::CFilterFindMinMax(const QString &name) : CFilter(name)
{}

CFilterFindMinMax::~CFilterFindMinMax() = default;

double CFilterFindMinMax::getMin()
{
    return min;
}

void CFilterFindMinMax::setMin(double value)
{
    min = value;
}

double CFilterFindMinMax::getMax()
{
    return max;
}

void CFilterFindMinMax::setMax(double value)
{
    max = value;
}

bool CFilterFindMinMax::compute(std::shared_ptr<CCommand> command)
{
    if (!CFilter::compute(command))
        return false;
    QMutexLocker lock(&mutex);
    cache->getArea(minX, minY, maxX, maxY, sourceLayer, QRectF());
    min = 1.6179238213760842e308;
    max = -1.6179238213760842e308;
    const int type = cache->determineLayerType(sourceLayer);
    return walkTiles(minX, minY, maxX, maxY, [&](qint64, int x, int y) {
        if (!cache->hasTile(x, y, sourceLayer))
            return true;
        std::shared_ptr<Tile> src;
        cv::Mat S;
        if (!checkOut(x, y, sourceLayer, type, src, S))
            return false;
        const int depth = S.depth();
        // Tiles of several channels or another depth add nothing to the range, yet they do not
        // fail the walk.
        if (S.channels() == 1 &&
            (depth == CV_8U || depth == CV_32S || depth == CV_32F || depth == CV_64F)) {
            double lo, hi;
            cv::matrixMinMaxIgnore(S, lo, hi, ignorer);
            // Compare and assign must be one step, or a worker could overwrite a better value from
            // another. The scan above stays outside the lock, so tiles are scanned in parallel.
            std::lock_guard<std::mutex> merge(mergeMutex());
            if (lo < min)
                min = lo;
            if (hi > max)
                max = hi;
        }
        S.release();
        cache->freeTile(x, y, sourceLayer);
        return true;
    });
}
