/*
 * Computes an edge image for each existing tile of a gray layer and stores it in a second layer.
 * edgeFilter prepares the destination layer, then walks the tiles, reading each with a margin,
 * passing it to edgeStrength and storing the middle part. Source and destination have to be
 * different layers, which compute checks first.
 */
#include "CFilterVectorizeEdge.h"

#include "CImgCache.h"
#include "MatTile.h"
#include "matrix/matrixhelp.h"
#include "matrix/matrixhelpSeq.h"

#include <QDebug>

#include <opencv2/imgproc.hpp>

#include <cmath>

CFilterVectorizeEdge::CFilterVectorizeEdge(const QString &name) : CFilter(name)
{}

CFilterVectorizeEdge::~CFilterVectorizeEdge() = default;

double CFilterVectorizeEdge::getParameter()
{
    return parameter;
}

void CFilterVectorizeEdge::setParameter(double value)
{
    parameter = value;
}

cv::Mat CFilterVectorizeEdge::edgeStrength(const cv::Mat &gray)
{
    cv::Mat image = gray.clone();
    cv::GaussianBlur(image, image, cv::Size(3, 3), 1.4, 1.4);
    // Half the difference of the two neighbours; the transposed kernel works along rows.
    // Neighbours 10 and 30 give 5 - 15 = -10. The reversed sign does not matter, since only
    // products of two derivatives are used.
    const cv::Mat k = (cv::Mat_<double>(3, 1) << 0.5, 0.0, -0.5);
    cv::Mat gx, gy;
    cv::filter2D(image, gx, CV_64F, k.t());
    cv::filter2D(image, gy, CV_64F, k);
    // Averaging the products over 5 x 5 pixels is what makes the tensor informative: from a single
    // pixel its smaller eigenvalue would be zero.
    const cv::Mat box = cv::Mat::ones(5, 5, CV_64F) / 25.0;
    cv::Mat sxx, sxy, syy;
    cv::filter2D(gx.mul(gx), sxx, CV_64F, box);
    cv::filter2D(gx.mul(gy), sxy, CV_64F, box);
    cv::filter2D(gy.mul(gy), syy, CV_64F, box);
    cv::Mat e = cv::Mat::zeros(gray.size(), CV_64F);
    for (int r = 1; r < e.rows; ++r)
        for (int c = 1; c < e.cols; ++c) {
            const double a = sxx.at<double>(r, c), b = sxy.at<double>(r, c),
                         d = syy.at<double>(r, c);
            double l1 = 0, l2 = 0;
            cv::eigenValues2x2(a, b, b, d, l1, l2);
            if (2 * std::fabs(l1) >= 0.001)
                e.at<double>(r, c) = std::max(l1, l2);
        }
    double lo = 0, hi = 0;
    cv::matrixMinMax(e, lo, hi);
    cv::Mat out = cv::Mat::zeros(gray.size(), CV_8U);
    // A flat image has no positive maximum and stays black; this also keeps the division below
    // away from zero.
    if (!(hi > 0))
        return out;
    for (int r = 1; r < e.rows; ++r)
        for (int c = 1; c < e.cols; ++c)
            out.at<uchar>(r, c) = cv::saturate_cast<uchar>(e.at<double>(r, c) * 255 / hi - lo);
    return out;
}

bool CFilterVectorizeEdge::edgeFilter()
{
    qDebug() << "Layer to filter edges: " << sourceLayer << destinationLayer;
    qint64 x0 = 0, y0 = 0, x1 = -1, y1 = -1;
    cache->getArea(x0, y0, x1, y1, sourceLayer, QRectF());
    qDebug() << "min max U/V: " << x0 << x1 << y0 << y1;
    const QSize size = cache->getTileSize(sourceLayer);
    const int w = size.width(), h = size.height();
    cache->setTileSize(destinationLayer, size);
    cache->setIgnorer(destinationLayer, cv::Scalar(0));
    // Requesting one tile up front shows whether the layer can be created before any tile is
    // computed. The tile is handed back at once.
    if (!cache->requestTile(0, 0, destinationLayer, CV_8U)) {
        qWarning() << Q_FUNC_INFO << getName() << "cannot create the edge layer";
        return false;
    }
    cache->freeTile(0, 0, destinationLayer);
    constexpr int margin = 3;
    return walkTiles(x0, y0, x1, y1, [&](qint64, int x, int y) {
        if (!cache->hasTile(x, y, sourceLayer))
            return true;
        const QRectF rect(double(x) * w - margin, double(y) * h - margin, w + 2 * margin,
                          h + 2 * margin);
        const cv::Mat image = cache->getRect(sourceLayer, rect, false, cv::Scalar(0));
        if (image.type() != CV_8U || image.rows != h + 2 * margin || image.cols != w + 2 * margin) {
            qWarning() << Q_FUNC_INFO << getName() << "tile" << x << y << "is not 8-bit gray";
            return false;
        }
        // The margin is cut off after scaling, so the maximum used for scaling includes margin
        // pixels. The clone gives the tile its own w x h buffer instead of a view into the larger
        // image.
        const cv::Mat edges = edgeStrength(image)(cv::Rect(margin, margin, w, h)).clone();
        std::shared_ptr<Tile> tile;
        cv::Mat data;
        if (!checkOut(x, y, destinationLayer, CV_8U, tile, data))
            return false;
        // The local reference to the old pixels is dropped before the tile receives its new image,
        // and the tile is given back only after that.
        data.release();
        static_cast<MatTile *>(tile.get())->setData(edges, QString());
        cache->freeTile(x, y, destinationLayer);
        return true;
    });
}

bool CFilterVectorizeEdge::compute(std::shared_ptr<CCommand> command)
{
    if (!CFilter::compute(command))
        return false;
    // Tiles read their neighbours' pixels through the margin, so writing into the source layer
    // would feed filtered edges into tiles still to be computed.
    if (!refuseSameLayers())
        return false;
    return edgeFilter();
}
