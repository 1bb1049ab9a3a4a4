/*
 * Holds the steps shared by the filters that write a binary layer: walking the tiles of the
 * working range, filling small gaps and thinning lines to their centre. closeFillings and thinning
 * both rewrite the destination layer tile by tile and expect it to hold pixels of 0 and 1 from an
 * earlier step. Filling looks at one tile alone, whereas thinning also reads a margin around it.
 */
#include "CFilterBinaryBase.h"

#include "CImgCache.h"
#include "MatTile.h"
#include "foundation/cputimer.h"
#include "matrix/matrixhelpRaster.h"

#include <QDebug>

CFilterBinaryBase::CFilterBinaryBase(const QString &name) : CFilter(name)
{
    ignorer = 1.6179238213760842e308;
}

CFilterBinaryBase::~CFilterBinaryBase() = default;

double CFilterBinaryBase::getResolution()
{
    return resolution;
}

void CFilterBinaryBase::setResolution(double value)
{
    resolution = value;
}

bool CFilterBinaryBase::forEachTile(const QString &timer, const TileWork &work)
{
    TicTocHelper timing(timer);
    return walkTiles(minX, minY, maxX, maxY, work, QString(), true);
}

void CFilterBinaryBase::logMissing(int x, int y, quint64 layer) const
{
    qDebug() << "LayerTile: " << x << " " << y << " " << layer << " Not available";
}

// Sets a background pixel that is mostly surrounded, then tries its neighbours with one level
// less, and returns the number of pixels set. Depth 5 thus allows chains of up to five pixels.
int CFilterBinaryBase::fillPixel(cv::Mat &tile, int row, int col, int depth)
{
    if (depth == 0 || tile.empty() || tile.type() != CV_8U || row < 1 || col < 1 ||
        row > tile.rows - 2 || col > tile.cols - 2 || tile.at<uchar>(row, col) != 0)
        return 0;
    // Round the pixel: N, NE, E, SE, S, SW, W, NW.
    static const int dr[8] = {-1, -1, 0, 1, 1, 1, 0, -1};
    static const int dc[8] = {0, 1, 1, 1, 0, -1, -1, -1};
    uchar ring[8];
    for (int k = 0; k < 8; ++k)
        ring[k] = tile.at<uchar>(row + dr[k], col + dc[k]);
    // Both sums wrap in 8 bits, as the binary layer's own byte arithmetic.
    uchar s = 0, t = 0;
    for (int k = 0; k < 8; ++k) {
        s = uchar(s + ring[k]);
        const int a = ring[k], b = ring[(k + 1) % 8];
        t = uchar(t + (a > b ? a - b : b - a));
    }
    // For pixels of 0 and 1, s is the number of set neighbours and t the number of changes around
    // the ring. Four neighbours suffice only when they alternate, such as N, E, S and W, which
    // gives t = 8. A single neighbour of 255 would already pass as s = 255.
    if (!(s >= 5 || (s == 4 && t == 8)))
        return 0;
    tile.at<uchar>(row, col) = 1;
    // Next to the tile border the spreading stops; neighbours further in are left to the caller's
    // next pass.
    if (row < 2 || col < 2 || row >= tile.rows - 2 || col >= tile.cols - 2)
        return 1;
    int filled = 1;
    for (int r = row - 1; r <= row + 1; ++r)
        for (int c = col - 1; c <= col + 1; ++c)
            if (r != row || c != col)
                filled += fillPixel(tile, r, c, depth - 1);
    return filled;
}

int CFilterBinaryBase::closeFillingsTile(cv::Mat &tile)
{
    int total = 0;
    for (;;) {
        int pass = 0;
        for (int r = 1; r < tile.rows - 1; ++r)
            for (int c = 1; c < tile.cols - 1; ++c)
                if (tile.at<uchar>(r, c) == 0)
                    pass += fillPixel(tile, r, c, 5);
        // Pixels only go from 0 to 1, so a pass without changes must come and ends the loop.
        total += pass;
        if (pass == 0)
            return total;
    }
}

void CFilterBinaryBase::thinImage(cv::Mat &image)
{
    // For a CV_8U image this header shares the pixels, so the thinning shows in the caller's
    // image. Another type would be converted into a copy and the result lost.
    cv::Mat_<uchar> img(image);
    for (;;) {
        const int removed = cv::thinningIteration(img, 0) + cv::thinningIteration(img, 1);
        if (removed == 0)
            break;
    }
}

bool CFilterBinaryBase::closeFillings()
{
    return forEachTile(QStringLiteral("Fillings"), [&](qint64, int x, int y) {
        if (!cache->hasTile(x, y, destinationLayer)) {
            logMissing(x, y, destinationLayer);
            return true;
        }
        std::shared_ptr<Tile> tile;
        cv::Mat data;
        if (!checkOut(x, y, destinationLayer, CV_8U, tile, data))
            return false;
        if (data.empty() || data.type() != CV_8U)
            qDebug() << " Not possible empty image";
        else
            closeFillingsTile(data);
        data.release();
        cache->freeTile(x, y, destinationLayer);
        return true;
    });
}

bool CFilterBinaryBase::thinning()
{
    // The size comes from the destination layer, so the step that sets its tile size must have run
    // before.
    const QSize size = cache->getTileSize(destinationLayer);
    const int w = size.width(), h = size.height();
    constexpr int margin = 7;
    return forEachTile(QStringLiteral("Thinning"), [&](qint64, int x, int y) {
        if (!cache->hasTile(x, y, destinationLayer))
            return true;
        // The margin lets pixels at the tile's edge see their neighbours across it. With tiles of
        // 256 x 256, tile (2, 0) reads 270 x 270 pixels from (505, -7).
        const QRectF rect(double(x) * w - margin, double(y) * h - margin, w + 2 * margin,
                          h + 2 * margin);
        cv::Mat image = cache->getRect(destinationLayer, rect, false, cv::Scalar(0));
        if (image.type() != CV_8U || image.rows != h + 2 * margin || image.cols != w + 2 * margin) {
            qWarning() << Q_FUNC_INFO << getName() << "could not read around tile" << x << y;
            return false;
        }
        thinImage(image);
        // Only the tile's own area is kept, as a separate copy and not a view into the larger
        // image.
        const cv::Mat inner = image(cv::Rect(margin, margin, w, h)).clone();
        std::shared_ptr<Tile> tile;
        cv::Mat data;
        if (!checkOut(x, y, destinationLayer, CV_8U, tile, data))
            return false;
        data.release();
        static_cast<MatTile *>(tile.get())->setData(inner, QString());
        cache->freeTile(x, y, destinationLayer);
        return true;
    });
}
