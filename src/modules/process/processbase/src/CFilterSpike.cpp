/*
 * Replaces outliers in a layer of doubles: a pixel too far from the mean of its neighbours takes a
 * median of them. For each tile compute reads an area with a margin of half a kernel, so that
 * pixels at a tile's edge see their neighbours in the adjoining tiles. spikeDouble filters that
 * area, and its middle becomes the destination tile. Source tiles are only read, so the order in
 * which the workers take tiles does not change the result.
 */
#include "CFilterSpike.h"

#include "CImgCache.h"
#include "MatTile.h"
#include "foundation/cputimer.h"
#include "foundation/ktdefsHelper.h"
#include "matrix/matrixhelpSeq.h"

#include <QCoreApplication>
#include <QDebug>
#include <QMutexLocker>

#include <cmath>
#include <vector>

CFilterSpike::CFilterSpike(const QString &name) : CFilter(name)
{}

CFilterSpike::~CFilterSpike() = default;

double CFilterSpike::getMaxDistance()
{
    return maxDistance;
}

void CFilterSpike::setMaxDistance(double value)
{
    maxDistance = value;
}

int CFilterSpike::getKernelSize()
{
    return kernelSize;
}

void CFilterSpike::setKernelSize(int value)
{
    kernelSize = value;
}

// Reads src and writes dst, so a replaced pixel does not influence the test of its neighbours. The
// caller passes dst as a copy of src: pixels that pass, pixels without data and the rim of h
// pixels are not written here.
bool CFilterSpike::spikeDouble(cv::Mat_<double> src, cv::Mat_<double> dst)
{
    const int K = kernelSize;
    const int h = (K - 1) / 2;
    std::vector<double> values;
    values.reserve(size_t(K) * size_t(K));
    qint64 count = 0;
    for (int r = h; r < src.rows - h; ++r)
        for (int c = h; c < src.cols - h; ++c) {
            const double v = src(r, c);
            if (v == ignorer)
                continue;
            values.clear();
            double sum = 0;
            for (int rr = r - h; rr <= r + h; ++rr)
                for (int cc = c - h; cc <= c + h; ++cc) {
                    // The centre is left out, or an outlier would pull the mean towards itself and
                    // shrink its own distance.
                    if (rr == r && cc == c)
                        continue;
                    const double n = src(rr, cc);
                    if (n != ignorer) {
                        values.push_back(n);
                        sum += n;
                    }
                }
            // Fewer than three data neighbours are too few to judge a pixel, and it stays. With
            // maxDistance 5, a 30 among eight 10s lies 20 from the mean and becomes 10.
            if (values.size() >= 3 && std::fabs(v - sum / double(values.size())) > maxDistance) {
                dst(r, c) = cv::quickSelect(values.data(), unsigned(values.size()),
                                            unsigned(values.size() / 2));
                ++count;
            }
        }
    qDebug() << "Spikes Filtered: " << count << " with dist > " << maxDistance << "K: " << K
             << " of " << src.rows << "x" << src.cols << " " << src.total();
    return true;
}

bool CFilterSpike::compute(std::shared_ptr<CCommand> command)
{
    TicTocHelper timer(QStringLiteral("SpikeFilter"));
    if (!CFilter::compute(command))
        return false;
    // An even kernel has no centre pixel, so 4 becomes 5. The member itself changes, and
    // getKernelSize reports the new value afterwards.
    if (kernelSize % 2 == 0)
        kernelSize += 1;
    QMutexLocker lock(&mutex);
    // A range that is still empty takes the layer's whole area, and it is kept in the members for
    // later calls.
    if (maxX < minX || maxY < minY)
        cache->getArea(minX, minY, maxX, maxY, sourceLayer, QRectF());
    const QSize size = cache->getTileSize(sourceLayer);
    cache->setTileSize(destinationLayer, size);
    const int type = cache->determineLayerType(sourceLayer);
    if (type != CV_64F) {
        qWarning() << " Not implemented yet";
        return false;
    }
    if (!refuseSameLayers())
        return false;
    const int W = size.width();
    const int H = size.height();
    const int h = (kernelSize - 1) / 2;
    const QString text = QCoreApplication::translate("CFilter", "Filter %1 of %2");
    // The closing true honours a stop request: workers finish the tile they are on and take no
    // more.
    return walkTiles(
        minX, minY, maxX, maxY,
        [&](qint64, int x, int y) {
            if (!cache->hasTile(x, y, sourceLayer))
                return true;
            // The neighbourhood first: it checks neighbouring source tiles
            // out and back in, which must not happen while this worker
            // holds tiles of its own.
            // A neighbourhood that cannot be read (a tile of it lost) fails
            // the filter: left unfiltered, the tile would pass for filtered.
            cv::Mat area;
            // For tile 1 of width 256 and a kernel of 5, h is 2, and the area starts at pixel 254
            // and is 260 wide. Kernels up to 2 have no neighbours to look at, so nothing is read.
            if (kernelSize > 2 &&
                !cache->getRect(sourceLayer,
                                QRectF(qint64(x) * W - h, qint64(y) * H - h, W + 2 * h, H + 2 * h),
                                false, cv::Scalar::all(ignorer), area)) {
                qWarning() << Q_FUNC_INFO << getName() << "could not read the neighbourhood of tile"
                           << x << y << "of layer" << sourceLayer;
                setErrorCode(ktdefs::STATUSERROR_FETCH);
                return false;
            }
            std::shared_ptr<Tile> src, dst;
            cv::Mat S, D;
            if (!checkOut(x, y, sourceLayer, type, src, S))
                return false;
            if (!checkOut(x, y, destinationLayer, type, dst, D)) {
                cache->freeTile(x, y, sourceLayer);
                return false;
            }
            // A copy of its own, because the source tile is given back while the result lives on.
            // With a kernel of 1 it is also the final result, the tile unchanged.
            cv::Mat R = S.clone();
            if (kernelSize > 2 && area.rows == R.rows + 2 * h && area.cols == R.cols + 2 * h) {
                // Starting from a copy of the area gives every pixel that spikeDouble skips its
                // source value.
                cv::Mat B = area.clone();
                spikeDouble(area, B);
                // Cuts off the margin, so that pixel (h, h) of the area becomes pixel (0, 0) of
                // the tile.
                B(cv::Rect(h, h, R.cols, R.rows)).copyTo(R);
            } else if (kernelSize > 2) {
                qWarning() << Q_FUNC_INFO << "area of tile" << x << y
                           << "not read; left unfiltered";
            }
            S.release();
            D.release();
            // The result replaces the destination tile's matrix as a whole, so D, which refers to
            // the former one, is released first. The cast is unchecked and needs the destination
            // tile to be a MatTile.
            static_cast<MatTile *>(dst.get())->setData(R);
            cache->freeTile(x, y, sourceLayer);
            cache->freeTile(x, y, destinationLayer);
            return true;
        },
        text, true);
}
