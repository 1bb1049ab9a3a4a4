/*
 * Turns 8-bit binary tiles into line elements in plan coordinates. compute turns the tolerance
 * into pixels and hands it to vectorizeBinary, which reads each tile with a one-pixel margin and
 * sends it through traceTile. There outlinePolylines finds the pixel outlines and a simplification
 * thins out their points; planPosition then maps both ends of each remaining piece to metres.
 * Tiles are traced independently and share only the result list, which is appended to under the
 * merge mutex.
 */
#include "CFilterVectorizeContours.h"

#include "CImgCache.h"
#include "elements/ElementContourVectorizer.h"
#include "elements/ElementVecLine.h"
#include "foundation/cputimer.h"
#include "foundation/ktdefsHelper.h"
#include "matrix/matrixGeom.h"
#include "vectorLines.h"

#include <QDebug>
#include <QMutexLocker>

#include <opencv2/imgproc.hpp>

#include <algorithm>
#include <vector>

CFilterVectorizeContours::CFilterVectorizeContours(const QString &name) : CFilter(name)
{}

CFilterVectorizeContours::~CFilterVectorizeContours()
{
    element.reset();
    lines.clear();
}

double CFilterVectorizeContours::getResolution()
{
    return resolution;
}

void CFilterVectorizeContours::setResolution(double value)
{
    resolution = value;
}

std::shared_ptr<Element> CFilterVectorizeContours::getElement()
{
    return element;
}

void CFilterVectorizeContours::setElement(std::shared_ptr<Element> value)
{
    element = value;
}

QPointF CFilterVectorizeContours::planPosition(QPointF p, int u, int v, int w, int h, double s,
                                               bool yDown)
{
    // Subtracting 1 removes the margin and adding 0.5 moves to the pixel centre. With u = 2, w =
    // 100 and s = 0.1, p.x = 1 is the tile's first column and gives (200 + 0 + 0.5) * 0.1 = 20.05.
    // Position 0 lies in the margin and lands on the left neighbour's last pixel centre.
    const double x = (double(u) * w + p.x() - 1 + 0.5) * s;
    const double row = p.y() - 1;
    // Image rows count downwards, so without yDown the row is mirrored inside its tile. For v = 0,
    // h = 100 and s = 0.1, row 0 becomes 99.5 * 0.1 = 9.95, with yDown it is 0.05.
    const double y = (double(v) * h + (yDown ? row : h - 1 - row) + 0.5) * s;
    return QPointF(x, y);
}

QList<cv::Mat> CFilterVectorizeContours::outlinePolylines(const cv::Mat &margined)
{
    QList<cv::Mat> result;
    std::vector<std::vector<cv::Point>> outlines;
    std::vector<cv::Vec4i> hierarchy;
    // The search gets a clone because some OpenCV releases write into the image they search, and
    // the first pixel of each outline is still looked up in margined below. RETR_CCOMP also
    // delivers the borders of holes, and CHAIN_APPROX_NONE keeps each border pixel, leaving all
    // thinning to the later simplification.
    cv::findContours(margined.clone(), outlines, hierarchy, cv::RETR_CCOMP, cv::CHAIN_APPROX_NONE,
                     cv::Point(0, 0));
    for (const std::vector<cv::Point> &outline : outlines) {
        if (outline.size() < 2) {
            qDebug() << "Skip contour length < 2";
            continue;
        }
        if (margined.at<uchar>(outline.front()) == 0) {
            qDebug() << "Skip contour background";
            continue;
        }
        const cv::Point first = outline.front(), last = outline.back();
        const bool closed = outline.size() > 2 && first.x - last.x < 2 && first.y - last.y < 2;
        const int n = int(outline.size()) + (closed ? 1 : 0);
        cv::Mat polyline(n, 2, CV_64F);
        for (int i = 0; i < n; ++i) {
            // The modulo serves the extra row of a closed outline: with 4 points n is 5, and i = 4
            // wraps to point 0.
            const cv::Point &p = outline[size_t(i) % outline.size()];
            polyline.at<double>(i, 0) = p.x;
            polyline.at<double>(i, 1) = p.y;
        }
        result << polyline;
    }
    return result;
}

QList<QList<QPointF>> CFilterVectorizeContours::traceTile(const cv::Mat &margined,
                                                          double peuckerDist)
{
    QList<QList<QPointF>> result;
    for (const cv::Mat &polyline : outlinePolylines(margined)) {
        const QList<cv::Mat> kept = cv::simplifyPolyline(polyline, peuckerDist);
        qDebug() << "Segments: " << std::max(0, int(kept.size()) - 1)
                 << "PeuckerDist: " << peuckerDist;
        QList<QPointF> points;
        for (const cv::Mat &k : kept)
            points << QPointF(k.at<double>(0), k.at<double>(1));
        // A single remaining point has no second end and could not form a segment.
        if (points.size() >= 2)
            result << points;
    }
    return result;
}

QList<std::shared_ptr<ElementVecLine>> CFilterVectorizeContours::vectorizeBinary(double peuckerDist,
                                                                                 double peuckerLen,
                                                                                 int contourLen,
                                                                                 bool &complete)
{
    TicTocHelper timer(QStringLiteral("findContours"));
    qDebug() << "------------------------------------";
    qDebug() << "PeuckerDist: " << peuckerDist << " [px]";
    qDebug() << "ContourLen : " << contourLen << " [px]";
    qDebug() << "PeuckeLen  : " << peuckerLen << " [px]";
    QList<std::shared_ptr<ElementVecLine>> result;
    const QSize size = cache->getTileSize(sourceLayer);
    const int w = size.width(), h = size.height();
    const bool yDown = cache->getYDown() != 0;
    complete = walkTiles(
        minX, minY, maxX, maxY,
        [&](qint64, int u, int v) {
            if (isTryStop() || !cache->hasTile(u, v, destinationLayer))
                return true;
            // The rectangle starts one pixel before the tile and is two larger: for u = 1 and w =
            // 256 it covers columns 255 to 512. planPosition relies on exactly this margin.
            const QRectF rect(double(u) * w - 1, double(v) * h - 1, w + 2, h + 2);
            const cv::Mat margined = cache->getRect(sourceLayer, rect, false, cv::Scalar(0));
            // Passed over, a tile that could not be read would leave its
            // lines out of a result that claims the whole layer.
            if (margined.empty()) {
                qWarning() << Q_FUNC_INFO << getName() << "could not read tile" << u << v
                           << "of layer" << sourceLayer;
                setErrorCode(ktdefs::STATUSERROR_FETCH);
                return false;
            }
            // The tracing reads pixels as uchar and the mapping to plan coordinates assumes a
            // margin of one pixel on each side, so an image of another type or size is not traced.
            if (margined.type() != CV_8U || margined.rows != h + 2 || margined.cols != w + 2)
                return true;
            QList<std::shared_ptr<ElementVecLine>> found;
            for (const QList<QPointF> &polyline : traceTile(margined, peuckerDist))
                for (int k = 0; k + 1 < polyline.size(); ++k)
                    found << vectorizer::makeLine(
                        planPosition(polyline[k], u, v, w, h, resolution, yDown),
                        planPosition(polyline[k + 1], u, v, w, h, resolution, yDown));
            // Tracing fills the local list without a lock; only the append is serialised. The
            // order of tiles in the result therefore depends on which one finishes first.
            std::lock_guard<std::mutex> lock(mergeMutex());
            result << found;
            return true;
        },
        QString(), true);
    return result;
}

bool CFilterVectorizeContours::compute(std::shared_ptr<CCommand> command)
{
    if (!CFilter::compute(command))
        return false;
    QMutexLocker lock(&mutex);
    if (cache->determineLayerType(sourceLayer) != CV_8U)
        return false;
    double peucker = 0.02;
    // The cast yields null for a missing element as well as for one of another type; both keep the
    // default of 0.02.
    if (auto settings = std::dynamic_pointer_cast<ElementContourVectorizer>(element))
        peucker = settings->getPeuckerDist();
    // Converts the tolerance from metres to pixels, with one pixel as the floor: 0.02 at a
    // resolution of 0.1 is 0.2 and becomes 1, at 0.005 it is 4. A resolution of zero or less also
    // gives 1 instead of a division by it.
    const double d = std::max(1.0, resolution > 0 ? peucker / resolution : 1.0);
    setStatus(QStringLiteral("Vectorize"), 1, 4);
    bool complete = false;
    // lines is replaced even when a tile could not be read, so its content counts as the whole
    // layer only if compute returns true.
    lines = vectorizeBinary(d, 1.0, 5, complete);
    qDebug() << "Extracted Lines: " << lines.size();
    return complete;
}
