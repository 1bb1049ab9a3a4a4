#include "CFilterFindSphereCand.h"

#include "CCommand.h"
#include "CImgCache.h"
#include "PanoramaWrap.h"
#include "ParallelWorkers.h"
#include "elements/ElementFactory.h"
#include "elements/ElementFeatures.h"
#include "elements/ElementRegisterScan.h"
#include "foundation/ConfigFileHandler.h"
#include "foundation/cputimer.h"
#include "foundation/ktdefsHelper.h"
#include "geometry/Triangle.h"
#include "matrix/matrixGeom.h"
#include "matrix/matrixhelp.h"
#include "matrix/matrixhelpRaster.h"
#include "matrix/matrixhelpSeq.h"

#include <QDebug>
#include <QMap>
#include <QMutexLocker>

#include <opencv2/imgproc.hpp>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <mutex>
#include <vector>

namespace {

constexpr int kMargin = 2;
// Rows of a tile searched at a time: a band with its margins is a few
// megabytes, where a whole tile is 33, and a scan gives four times as many
// pieces of work as it has tiles.
constexpr int kBandRows = 256;
// A strip of points about the minima is at most this share of a tile, which
// the cache reads from a swapped-out tile's file.
constexpr qint64 kStripShareOfTile = 16;

bool onPatchBorder(int row, int col, int rows, int cols)
{
    return col < 1 || row < 1 || col >= cols - 1 || row >= rows - 1;
}

// Columns over the full circle as the tiles of a layer give them.
int tileColumns(CImgCache &cache, quint64 layer)
{
    qint64 x0 = 0, y0 = 0, x1 = -1, y1 = -1;
    if (!cache.getArea(x0, y0, x1, y1, layer, QRectF()))
        return 0;
    const qint64 w = cache.getTileSize(layer).width();
    return int(w * (x1 + 1) - w * x0);
}

} // namespace

// ---------------------------------------------------------------- candidates

CFilterFindSphereCand::CFilterFindSphereCand(const QString &name) : CFilter(name)
{}

CFilterFindSphereCand::~CFilterFindSphereCand() = default;

void CFilterFindSphereCand::print()
{
    CFilter::print();
    qDebug() << "MinDist: " << MinDist;
    qDebug() << "MaxDist: " << MaxDist;
    qDebug() << "MinPointsNum: " << candidatePoints.size();
}

bool CFilterFindSphereCand::compute(std::shared_ptr<CCommand> command)
{
    TicTocHelper timer(QStringLiteral("Find SphereCand"));
    candidatePoints.clear();
    if (!CFilter::compute(command))
        return false;
    QMutexLocker lock(&mutex);
    const QSize tile = cache->getTileSize(sourceLayer);
    if (tile.isEmpty())
        return true;
    auto scan = std::dynamic_pointer_cast<ElementScan>(getElement());
    wrapColumns = scan ? vyx::fullCircleColumns(*scan) : 0;
    // Joined in the panorama's row order, not in the order the workers
    // finish them nor in the tiles': the candidates, and the spheres made of
    // them, are the same on every run, with any number of threads and for
    // any size of tiles.
    const cv::Mat_<int64> tiles = cv::getUVList(minX, minY, maxX, maxY);
    const int bands = (tile.height() + kBandRows - 1) / kBandRows;
    const qint64 units = qint64(tiles.rows) * bands;
    std::vector<QList<QPointF>> found(size_t(std::max<qint64>(units, 0)));
    int counter = 0;
    std::atomic<qint64> next{0};
    runWorkers(getThreads(), [&](int, int) {
        // Every band has one size: each worker reads its bands into the same
        // matrices, whose pages are touched once instead of for every band.
        BandScratch scratch;
        for (qint64 index = next++; index < units; index = next++) {
            {
                std::lock_guard<std::mutex> lock(progressMutex());
                ++counter;
                setStatus(QObject::tr("Filter %1 of %2").arg(counter).arg(units), float(counter),
                          float(units));
            }
            const int u = int(tiles(int(index / bands), 0));
            const int v = int(tiles(int(index / bands), 1));
            bringInNext(tiles, int(index / bands), int(index % bands), {{sourceLayer, CV_64F}});
            // A tile the layer lacks holds no distances: nothing to find.
            if (cache->hasTile(u, v, sourceLayer))
                found[size_t(index)] = bandCandidates(u, v, tile, int(index % bands), scratch);
            if (isTryStop())
                break;
        }
    });
    for (const QList<QPointF> &points : found)
        candidatePoints << points;
    vyx::sortRowMajor(candidatePoints);
    return true;
}

QList<QPointF> CFilterFindSphereCand::bandCandidates(int u, int v, QSize tile, int band,
                                                     BandScratch &w)
{
    const int Wt = tile.width(), Ht = tile.height();
    const int top = band * kBandRows, height = std::min(kBandRows, Ht - top);
    const QRectF R(Wt * u - kMargin, Ht * v + top - kMargin, Wt + 2 * kMargin,
                   height + 2 * kMargin);
    // The margin of a tile at the seam of a full circle lies at the other end.
    if (!vyx::readPanoramaRect(*cache, sourceLayer, R, false, cv::Scalar::all(0), wrapColumns,
                               w.dist))
        return {};
    cv::Mat dist = w.dist;
    if (dist.type() != CV_64F)
        dist.convertTo(dist, CV_64F);
    cv::Mat &blurred = w.blurred;
    cv::GaussianBlur(dist, blurred, cv::Size(3, 3), 2.0, 2.0, cv::BORDER_REPLICATE);
    cv::local3x3Minima(blurred, -1);
    const cv::Mat_<int> minima = cv::matrixFindVal(blurred, -1);

    const int rows = dist.rows, cols = dist.cols;
    // The band's own pixels only, each searched with the margin as context:
    // two pixels leave the smoothing and the minima exactly as they are in
    // the whole panorama, so every candidate is found once, by the band it
    // lies in, the same for any size of tiles. Past the full circle a tile
    // holds the start of the panorama again.
    const int firstRow = kMargin, lastRow = kMargin + height - 1;
    const int firstCol = kMargin;
    int lastCol = kMargin + Wt - 1;
    if (wrapColumns > 0)
        lastCol =
            int(std::min<qint64>(lastCol, qint64(wrapColumns) - qint64(Wt) * u - 1 + kMargin));
    // The points are read in strips of rows about the minima, not with the
    // band: under a tile budget the band's read took the tile of points
    // back whole (24 MiB in tiles of 1024), where a strip of at most a
    // sixteenth of a tile comes from a swapped-out tile's file; a strip
    // serves the minima of its rows, one every few hundred pixels.
    const int stripRows = std::max(3, int(qint64(Wt) * Ht / kStripShareOfTile / std::max(1, cols)));
    w.stripHeld = false;
    QList<int> kept;
    for (int i = 0; i < int(minima.total()); ++i) {
        const int index = minima(i);
        const int row = index / cols, col = index % cols;
        if (row < firstRow || row > lastRow || col < firstCol || col > lastCol)
            continue;
        const double d = dist.at<double>(row, col);
        if (!(d >= MinDist && d <= MaxDist))
            continue;
        if (!onPatchBorder(row, col, rows, cols)) {
            if (!patchPoints(R, row, col, stripRows, w))
                return {};
            const cv::Mat &patch = w.patch;
            const cv::Mat plane = cv::fitPatchPlane(patch);
            if (plane.empty())
                continue;
            const cv::Vec3d p = patch.at<cv::Vec3d>(1, 1);
            double a = vectorAngle(p[0], p[1], p[2], plane.at<double>(0), plane.at<double>(1),
                                   plane.at<double>(2));
            if (a > M_PI / 2)
                a -= M_PI;
            if (!(std::abs(a) <= maxNormalAngle))
                continue;
        }
        kept << index;
    }
    filterDepthSteps(dist, kept, maxDepthStep);

    QList<QPointF> found;
    for (int index : std::as_const(kept))
        found << QPointF(vyx::wrapColumn(index % cols + Wt * u - kMargin, wrapColumns),
                         index / cols + Ht * v + top - kMargin);
    return found;
}

bool CFilterFindSphereCand::patchPoints(const QRectF &band, int row, int col, int stripRows,
                                        BandScratch &w)
{
    if (!w.stripHeld || row - 1 < w.stripFirst || row + 1 >= w.stripFirst + w.strip.rows) {
        const int first = row - 1;
        const int n = std::min(stripRows, int(band.height()) - first);
        // Row 0 of a read is its smallest y with yDown and its largest
        // without.
        const double y =
            cache->getYDown() != 0 ? band.y() + first : band.y() + band.height() - first - n;
        w.stripHeld = vyx::readPanoramaRect(*cache, ktdefs::TCL_PANOPOINTS,
                                            QRectF(band.x(), y, band.width(), n), false,
                                            cv::Scalar::all(0), wrapColumns, w.strip) &&
                      w.strip.type() == CV_64FC3 && w.strip.rows == n &&
                      w.strip.cols == int(band.width());
        w.stripFirst = first;
        if (!w.stripHeld)
            return false;
    }
    w.strip(cv::Rect(col - 1, row - 1 - w.stripFirst, 3, 3)).copyTo(w.patch);
    return true;
}

void CFilterFindSphereCand::filterDepthSteps(const cv::Mat &dist, QList<int> &indices,
                                             double maxStep)
{
    const int rows = dist.rows, cols = dist.cols;
    for (int i = indices.size() - 1; i >= 0; --i) {
        const int row = indices[i] / cols, col = indices[i] % cols;
        if (onPatchBorder(row, col, rows, cols))
            continue;
        const double d = dist.at<double>(row, col);
        bool step = false;
        for (int dr = -1; dr <= 1 && !step; ++dr)
            for (int dc = -1; dc <= 1 && !step; ++dc)
                step = dist.at<double>(row + dr, col + dc) - d > maxStep;
        if (step)
            indices.removeAt(i);
    }
}

// ---------------------------------------------------------------- checker

CFilterFastSphereChecker::CFilterFastSphereChecker(const QString &name) : CFilter(name)
{
    const QStringList diameters = ConfigFileHandler::getInstance()->getQStringList(
        QStringLiteral("RegisterSphereDiameter"), {});
    for (const QString &d : diameters)
        Radi << d.toDouble() / 2.0;
}

CFilterFastSphereChecker::~CFilterFastSphereChecker() = default;

void CFilterFastSphereChecker::print()
{
    CFilter::print();
    qDebug() << "CorrTh: " << CorrTh;
    qDebug() << "CorrThNum: " << CorrThNum;
    qDebug() << "Offset: " << Offset;
    qDebug() << "NumPoints: " << candidatePoints.size();
    qDebug() << "Sphere Blocks: " << templates.size();
    qDebug() << "Candidates: " << candidates.size();
    qDebug() << "Radi: " << Radi;
}

cv::Mat CFilterFastSphereChecker::circleTemplate(double r, int N, double offset)
{
    cv::Mat t(N, 1, CV_64F);
    for (int j = 0; j < N; ++j)
        t.at<double>(j) = -r * std::cos(M_PI * j / (N - 1) - M_PI / 2);
    const int k = int(std::floor(N * offset));
    if (N - 2 * k > 0) {
        double m = 0;
        for (int j = k; j <= N - k - 1; ++j)
            m += t.at<double>(j);
        t -= m / (N - 2 * k);
    }
    return t;
}

void CFilterFastSphereChecker::initCircleTemplates()
{
    // Templates of 5, 7, ... 999 values for each radius.
    constexpr int kCount = 498;
    templates.clear();
    std::vector<cv::Mat *> lists;
    for (double r : std::as_const(Radi)) {
        qDebug() << "CFilterFastSphereChecker::initCircleTemplates" << r;
        templates << QVector<cv::Mat>(kCount);
    }
    for (QVector<cv::Mat> &list : templates)
        lists.push_back(list.data());
    // A quarter of a million cosines per radius: made by the workers, or
    // the checks wait for them on one.
    const int total = int(lists.size()) * kCount;
    std::atomic<int> next{0};
    runWorkers(std::max(1, getThreads()), [&](int, int) {
        for (int k = next++; k < total; k = next++)
            lists[size_t(k / kCount)][k % kCount] =
                circleTemplate(Radi.at(k / kCount), 5 + 2 * (k % kCount), Offset);
    });
}

void CFilterFastSphereChecker::takeGeometry()
{
    columns = 0;
    wrapColumns = 0;
    thetaMap.release();
    if (auto scan = std::dynamic_pointer_cast<ElementScan>(getElement())) {
        wrapColumns = vyx::fullCircleColumns(*scan);
        // The scan's own grid: tile extents round the columns up to whole
        // tiles, which would shrink every expected sphere size.
        if (scan->getColCount() > 0)
            columns = int(scan->getColCount());
        const cv::Mat theta = scan->getThetaMap();
        if (!theta.empty())
            theta.reshape(1, int(theta.total())).convertTo(thetaMap, CV_64F);
    }
    if (columns <= 0 && cache)
        columns = tileColumns(*cache, sourceLayer);
}

double CFilterFastSphereChecker::cosElevation(int v) const
{
    if (v >= 0 && v < thetaMap.rows)
        return std::sin(thetaMap.at<double>(v));
    const int half = columns / 2;
    if (half <= 0)
        return 0;
    const float elevation = float((double(v) / half - 0.5) * M_PI);
    return std::cos(elevation);
}

bool CFilterFastSphereChecker::compute(std::shared_ptr<CCommand> command)
{
    TicTocHelper timer(QStringLiteral("Filter by Radius Determination"));
    if (!CFilter::compute(command))
        return false;
    initCircleTemplates();
    takeGeometry();
    const int T = std::max(1, getThreads());
    const int n = candidatePoints.size();
    qDebug() << "MultiThread-Check all MinPoints: " << n << " Threads: " << T;
    int counter = 0;
    // One slot per candidate pixel, joined in the pixels' order afterwards.
    std::vector<QList<std::shared_ptr<ElementSphereFeature>>> found(size_t(std::max(n, 0)));
    std::atomic<int> next{0};
    runWorkers(T, [&](int, int) {
        // A profile is a few hundred pixels, less work than the cache's
        // locks that a read through the cache takes: on these the workers
        // queued, slower on eight threads than on one.
        CImgCache::AreaReader reader(*cache, sourceLayer);
        // Each worker takes the next entry: their costs differ too much
        // for equal shares to end together.
        for (int i = next++; i < n; i = next++) {
            QPointF p;
            {
                std::lock_guard<std::mutex> lock(progressMutex());
                p = candidatePoints[i];
            }
            found[size_t(i)] = correlateAt(p, reader);
            {
                std::lock_guard<std::mutex> lock(mergeMutex());
                ++counter;
                setStatus(QObject::tr("Check %1 of %2").arg(counter).arg(n), float(counter),
                          float(n));
            }
            if (isTryStop())
                break;
        }
    });
    for (const QList<std::shared_ptr<ElementSphereFeature>> &list : found)
        candidates << list;
    return true;
}

QList<std::shared_ptr<ElementSphereFeature>>
CFilterFastSphereChecker::computeSpherePanoCorrelation(QPointF pixel)
{
    if (!cache)
        return {};
    CImgCache::AreaReader reader(*cache, sourceLayer);
    return correlateAt(pixel, reader);
}

QList<std::shared_ptr<ElementSphereFeature>>
CFilterFastSphereChecker::correlateAt(QPointF pixel, CImgCache::AreaReader &reader)
{
    QList<std::shared_ptr<ElementSphereFeature>> found;
    if (!cache || !std::isfinite(pixel.x()) || !std::isfinite(pixel.y()))
        return found;
    if (columns <= 0)
        takeGeometry();
    const int W = columns;
    if (W <= 0)
        return found;
    int u = int(std::floor(pixel.x() + 0.5));
    const int v = int(std::floor(pixel.y() + 0.5));
    if (wrapColumns > 0)
        u = int(vyx::wrapColumn(u, wrapColumns));
    const double dist = pixelValue(reader, u, v);
    // A pixel without a range has no sphere in front of it.
    if (!(dist > 0) || !std::isfinite(dist))
        return found;
    if (Radi.size() != templates.size())
        qDebug() << "Errror: Number of Search Radi != template sizes";
    const double step = 2 * M_PI / W;
    const double cosElev = cosElevation(v);
    for (int i = 0; i < std::min(Radi.size(), templates.size()); ++i) {
        const double r = Radi[i];
        const int count = templates[i].size();
        const double beta = 2 * std::atan(r / (r + dist));
        // Sizes are bounded by the longest template before they become
        // integers: near the zenith the row width grows without bound.
        const double height = std::floor(beta / step);
        if (!(height >= 0 && height < 1000))
            continue;
        int E = int(height);
        if (E % 2 == 0)
            ++E;
        const int jv = (E - 1) / 2;
        const int m = jv - 2;
        if (m < 0 || m >= count)
            continue;
        unsigned countV = 0;
        const float H = correlateProfile(reader, templates[i][m], countV, v, u, 2);
        if (!(H >= CorrTh) || countV < unsigned(std::floor(E * CorrThNum)))
            continue;

        const double width = std::ceil(beta / (2.0 * float(cosElev * M_PI / W)));
        if (!(width >= 0 && width < 1000))
            continue;
        const int O = int(width);
        const int U = O % 2 == 1 ? O : O + 1;
        const int P = (U - 1) / 2;
        const int m2 = P - 2;
        if (m2 < 0 || m2 >= count)
            continue;
        unsigned countH = 0;
        const float S = correlateProfile(reader, templates[i][m2], countH, v, u, 1);
        if (!(S >= CorrTh) || countH < unsigned(std::floor(U * CorrThNum)))
            continue;

        auto sphere = std::dynamic_pointer_cast<ElementSphereFeature>(
            ElementFactory::getInstance()->createElement(ElementType::SphereFeature));
        if (!sphere)
            continue;
        sphere->setRadius(r);
        sphere->setCorrelation(S);
        sphere->setCorrelation2(H);
        sphere->setProjectRect(QRectF(u - P, v - jv, U, E));
        found << sphere;
    }
    return found;
}

double CFilterFastSphereChecker::pixelValue(CImgCache::AreaReader &reader, int u, int v)
{
    // As CImgCache::getPixel gives it: 0 where no tile is, -1 for a type it
    // does not read.
    const int type = reader.type();
    if (type != CV_8UC1 && type != CV_32SC1 && type != CV_32FC1 && type != CV_64FC1)
        return -1.0;
    cv::Mat pixel;
    if (!vyx::readPanoramaRect(reader, QRectF(u, v, 1, 1), false, cv::Scalar::all(0), wrapColumns,
                               pixel) ||
        pixel.total() != 1)
        return 0.0;
    cv::Mat value;
    pixel.convertTo(value, CV_64F);
    return value.at<double>(0);
}

float CFilterFastSphereChecker::correlateProfile(cv::Mat templ, unsigned &count, int row, int col,
                                                 int direction)
{
    if (!cache)
        return 0;
    CImgCache::AreaReader reader(*cache, sourceLayer);
    return correlateProfile(reader, templ, count, row, col, direction);
}

float CFilterFastSphereChecker::correlateProfile(CImgCache::AreaReader &reader, cv::Mat templ,
                                                 unsigned &count, int row, int col, int direction)
{
    const int tr = templ.rows, tc = templ.cols;
    const QRectF rect = direction == 2 ? QRectF(col - (tc - 1) / 2, row - (tr - 1) / 2, tc, tr)
                                       : QRectF(col - (tr - 1) / 2, row - (tc - 1) / 2, tr, tc);
    // A row profile of a full circle runs on across the seam.
    cv::Mat profile;
    if (!vyx::readPanoramaRect(reader, rect, true, cv::Scalar::all(0), wrapColumns, profile))
        profile.release();
    if (profile.empty())
        return 0;
    if (profile.type() != CV_64F)
        profile.convertTo(profile, CV_64F);
    if (direction != 2)
        profile = profile.t();
    profile = profile.reshape(1, int(profile.total())).clone();
    const int N = profile.rows;
    const int k = int(std::floor(N * Offset));
    for (int j = 0; j < k && j < N; ++j) {
        profile.at<double>(j) = 0;
        profile.at<double>(N - 1 - j) = 0;
    }
    return float(cv::crossCorrelationIgnore(templ, profile, &count, 0.0));
}
