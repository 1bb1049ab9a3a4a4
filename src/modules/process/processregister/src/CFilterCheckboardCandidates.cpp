#include "CFilterCheckboardCandidates.h"

#include "CCommand.h"
#include "CImgCache.h"
#include "PanoramaWrap.h"
#include "ParallelWorkers.h"
#include "elements/ElementRegisterScan.h"
#include "foundation/cputimer.h"
#include "foundation/ktdefsHelper.h"
#include "matrix/matrixGeom.h"
#include "matrix/matrixhelp.h"
#include "matrix/matrixhelpRaster.h"
#include "matrix/matrixhelpSeq.h"

#include <QDebug>
#include <QMutexLocker>

#include <opencv2/imgproc.hpp>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <mutex>
#include <vector>

namespace {

constexpr int kMargin = 21;
constexpr int kWindow = 5;
constexpr double kIsolation = 0.2;
// Half the side of a target in metres.
constexpr double kHalfSize = 0.04;
constexpr int kMaxHalf = 11;
constexpr double kMinDistance = 0.3;
// Rows of a tile whose second derivatives, and whose points, a worker holds
// at a time.
constexpr int kBandRows = 64;
// Rows of a tile whose points about the candidates are read at a time: with
// their margins fewer pixels than a sixteenth of a tile of 1024, which the
// cache takes from a swapped-out tile's file instead of reading the 24 MiB
// of the tile back for a few candidates.
constexpr int kPointRows = 32;
// Rows of a tile searched as one piece of work, with the margin above and
// below: a tile's pieces are searched side by side, so the workers read the
// same few tiles at a time instead of one each, and each holds a few
// megabytes of scratch instead of a whole tile's.
constexpr int kPieceRows = 256;

// Gradient orientation histogram of an ideal corner, strongest bin first.
constexpr double kReference[18] = {0.544769770571058,  0.290625345216127,  0.0364809198611959,
                                   0.199701224284463,  0.399291177080396,  0.267894314983211,
                                   0.0683043621872781, 0.0227866659771811, 0.096970519373013,
                                   0.18484862665286,   0.110664773257028,  0.0364809198611959,
                                   0.110664773257028,  0.239403099211858,  0.215227512328441,
                                   0.0864891863736108, 0.0227866659771811, 0.276931091332112};

// The target's half-size in pixels at distance d, or -1 when it is not a
// usable number (no range, a zero step).
int halfSizePixels(double d, double step)
{
    const double e = std::floor(kHalfSize / d / step);
    if (!(e >= 0))
        return -1;
    return int(std::min(e, 1000.0));
}

} // namespace

// Every piece of a tile is read with the same margin, so a worker's pieces
// have one size: the matrices made for the first are written again for
// each next one. Fresh matrices of megabytes per piece cost more in first
// touches of their pages than the search itself, and with many workers
// those faults queue in the kernel. Of the whole piece only the
// reflectance, the distances, the smoothed reflectance, the saddle response
// and two byte masks are held, 16 bytes a pixel; the derivatives and the
// smoothed response are made band by band.
struct CFilterCheckboardCandidates::TileScratch
{
    cv::Mat refl, dist, m, S, maxima, alive;
    // Of one band of rows and its margins only.
    cv::Mat dx, dy, dxx, dyy, dxy, blurred, dilated, pts;
};

CFilterCheckboardCandidates::CFilterCheckboardCandidates(const QString &name)
    : CFilter(name), referenceHistogram(1, 18, CV_64F)
{
    for (int i = 0; i < 18; ++i)
        referenceHistogram.at<double>(i) = kReference[i];
}

CFilterCheckboardCandidates::~CFilterCheckboardCandidates() = default;

void CFilterCheckboardCandidates::print()
{
    CFilter::print();
}

double CFilterCheckboardCandidates::getAngularStep()
{
    return angularStep;
}

void CFilterCheckboardCandidates::setAngularStep(double step)
{
    angularStep = step;
}

bool CFilterCheckboardCandidates::compute(std::shared_ptr<CCommand> command)
{
    TicTocHelper timer(QStringLiteral("Find CheckerBoard Points"));
    candidatePoints.clear();
    if (!CFilter::compute(command))
        return false;
    if (!cache->hasLayer(ktdefs::TCL_PANODEPTH) || !cache->hasLayer(sourceLayer)) {
        qDebug() << "CFilterCheckboardCandidates::compute"
                 << "Reflection and Depth layer not available";
        return false;
    }
    QMutexLocker lock(&mutex);
    auto scan = std::dynamic_pointer_cast<ElementScan>(getElement());
    wrapColumns = scan ? vyx::fullCircleColumns(*scan) : 0;
    const QSize tile = cache->getTileSize(sourceLayer);
    const cv::Mat_<int64> list = cv::getUVList(minX, minY, maxX, maxY);
    const int pieces = (tile.height() + kPieceRows - 1) / kPieceRows;
    const int n = list.rows * pieces;
    if (tile.isEmpty() || n == 0)
        return true;
    int counter = 0;
    // One slot per piece, joined in the panorama's row order: the targets
    // are the same on every run, with any number of threads and for any
    // size of tiles.
    std::vector<QList<QPointF>> found(static_cast<size_t>(n));
    std::atomic<int> next{0};
    runWorkers(getThreads(), [&](int, int) {
        TileScratch scratch;
        // Each worker takes the next entry: their costs differ too much
        // for equal shares to end together.
        for (int k = next++; k < n; k = next++) {
            {
                std::lock_guard<std::mutex> progress(progressMutex());
                ++counter;
                setStatus(QObject::tr("Filter %1 of %2").arg(counter).arg(n), float(counter),
                          float(n));
            }
            const int u = int(list(k / pieces, 0)), v = int(list(k / pieces, 1));
            bringInNext(list, k / pieces, k % pieces,
                        {{sourceLayer, CV_8U}, {ktdefs::TCL_PANODEPTH, CV_64F}});
            if (!cache->hasTile(u, v, sourceLayer))
                continue;
            found[size_t(k)] = tileCandidates(u, v, tile, k % pieces, scratch);
            if (isTryStop())
                break;
        }
    });
    for (const QList<QPointF> &points : found)
        candidatePoints << points;
    vyx::sortRowMajor(candidatePoints);
    return true;
}

void CFilterCheckboardCandidates::ownPixels(int u, QSize tile, int rows, int cols,
                                            QList<int> &indices) const
{
    const int Wt = tile.width();
    QList<int> own;
    for (int index : std::as_const(indices)) {
        const int row = index / cols - kMargin, col = index % cols - kMargin;
        // Past the full circle a tile holds the start of the panorama again.
        if (row >= 0 && row < rows && col >= 0 && col < Wt &&
            (wrapColumns <= 0 || qint64(Wt) * u + col < wrapColumns))
            own << index;
    }
    indices = own;
}

QList<QPointF> CFilterCheckboardCandidates::tileCandidates(int u, int v, QSize tile, int piece,
                                                           TileScratch &w)
{
    const int Wt = tile.width(), Ht = tile.height();
    const int top = piece * kPieceRows, height = std::min(kPieceRows, Ht - top);
    const QRectF R(Wt * u - kMargin, Ht * v + top - kMargin, Wt + 2 * kMargin,
                   height + 2 * kMargin);
    // The margin of a tile at the seam of a full circle lies at the other end.
    if (!vyx::readPanoramaRect(*cache, sourceLayer, R, false, cv::Scalar::all(0), wrapColumns,
                               w.refl) ||
        !vyx::readPanoramaRect(*cache, ktdefs::TCL_PANODEPTH, R, false, cv::Scalar::all(0),
                               wrapColumns, w.dist) ||
        w.refl.size() != w.dist.size())
        return {};
    cv::Mat refl = w.refl, dist = w.dist;
    if (refl.type() != CV_8U)
        refl.convertTo(refl, CV_8U);
    if (dist.type() != CV_64F)
        dist.convertTo(dist, CV_64F);
    cv::Mat &m = w.m;
    cv::GaussianBlur(refl, m, cv::Size(kWindow, kWindow), 3.0, 3.0, cv::BORDER_CONSTANT);
    if (!saddleResponse(w))
        return {};
    const int rows = m.rows, cols = m.cols;
    localMaxima(w);
    QList<int> list = isolatedMaxima(w);
    // Each corner is the tile's whose own pixel it is, searched with the
    // margin as context: found once, the same for any size of tiles.
    ownPixels(u, tile, height, cols, list);
    if (list.isEmpty())
        return {};

    filterDistance(dist, list, angularStep);
    if (!bandPlanarity(R, rows, cols, w.pts, list))
        return {};
    filterPattern(m, dist, list, angularStep);

    QList<QPointF> found;
    for (int index : std::as_const(list))
        found << QPointF(vyx::wrapColumn(index % cols + Wt * u - kMargin, wrapColumns),
                         index / cols + Ht * v + top - kMargin);
    return found;
}

bool CFilterCheckboardCandidates::saddleResponse(TileScratch &w)
{
    // Saddle response: the product of two eigenvalues of opposite sign. The
    // derivatives are taken band by band, each band's first derivatives
    // with the two rows on either side that the second ones read: a filter
    // on rows of a matrix reads the rows around them as its border, and
    // derivatives of 8-bit values are integers well inside a float's exact
    // range, so each band holds exactly what the whole tile's derivatives
    // hold there.
    const cv::Mat &m = w.m;
    cv::Mat &S = w.S;
    S.create(m.size(), CV_32F);
    constexpr int kReach = kWindow / 2;
    for (int b0 = 0; b0 < S.rows; b0 += kBandRows) {
        const int b1 = std::min(S.rows, b0 + kBandRows);
        const int e0 = std::max(0, b0 - kReach), e1 = std::min(S.rows, b1 + kReach);
        cv::Sobel(m.rowRange(e0, e1), w.dx, CV_32F, 1, 0, kWindow, 1, 0, cv::BORDER_REFLECT_101);
        cv::Sobel(m.rowRange(e0, e1), w.dy, CV_32F, 0, 1, kWindow, 1, 0, cv::BORDER_REFLECT_101);
        cv::Sobel(w.dx, w.dxx, CV_32F, 1, 0, kWindow, 1, 0, cv::BORDER_REFLECT_101);
        cv::Sobel(w.dy, w.dyy, CV_32F, 0, 1, kWindow, 1, 0, cv::BORDER_REFLECT_101);
        cv::Sobel(w.dx, w.dxy, CV_32F, 0, 1, kWindow, 1, 0, cv::BORDER_REFLECT_101);
        for (int r = b0; r < b1; ++r) {
            const float *a = w.dxx.ptr<float>(r - e0), *b = w.dxy.ptr<float>(r - e0),
                        *d = w.dyy.ptr<float>(r - e0);
            float *s = S.ptr<float>(r);
            for (int c = 0; c < S.cols; ++c) {
                double l1 = 0, l2 = 0;
                cv::eigenValues2x2(a[c], b[c], b[c], d[c], l1, l2);
                s[c] = (l1 >= 0) != (l2 >= 0) ? float(std::abs(l1 * l2)) : 0.0f;
            }
        }
    }
    // Not scaled to the tile's strongest response: what is compared is
    // relative, and a scale of the tile's own would make the rounding, and
    // so the maxima, depend on how the scan is cut into tiles.
    return cv::matrixMax(S) > 0;
}

void CFilterCheckboardCandidates::localMaxima(TileScratch &w)
{
    // The 3 x 3 maxima of the smoothed response, every pixel above all its
    // eight neighbours, band by band: each band smoothed with the row on
    // either side that the comparison reads.
    const cv::Mat &S = w.S;
    w.maxima.create(S.size(), CV_8U);
    cv::Mat neighbours = cv::Mat::ones(3, 3, CV_8U);
    neighbours.at<uchar>(1, 1) = 0;
    for (int b0 = 0; b0 < S.rows; b0 += kBandRows) {
        const int b1 = std::min(S.rows, b0 + kBandRows);
        const int e0 = std::max(0, b0 - 1), e1 = std::min(S.rows, b1 + 1);
        cv::GaussianBlur(S.rowRange(e0, e1), w.blurred, cv::Size(kWindow, kWindow), 2.0, 2.0,
                         cv::BORDER_CONSTANT);
        cv::dilate(w.blurred, w.dilated, neighbours, cv::Point(-1, -1), 1, cv::BORDER_CONSTANT,
                   cv::morphologyDefaultBorderValue());
        for (int r = b0; r < b1; ++r) {
            const float *p = w.blurred.ptr<float>(r - e0);
            const float *q = w.dilated.ptr<float>(r - e0);
            uchar *x = w.maxima.ptr<uchar>(r);
            for (int c = 0; c < S.cols; ++c)
                x[c] = p[c] > q[c] ? 1 : 0;
        }
    }
}

QList<int> CFilterCheckboardCandidates::isolatedMaxima(TileScratch &w)
{
    // Maxima close to a comparable one are dropped both; much weaker ones
    // beside a strong one are dropped alone.
    const cv::Mat &S = w.S, &maxima = w.maxima;
    const int rows = S.rows, cols = S.cols;
    maxima.copyTo(w.alive);
    cv::Mat &alive = w.alive;
    QList<int> near;
    for (int r = 0; r < rows; ++r) {
        for (int c = 0; c < cols; ++c) {
            if (!maxima.at<uchar>(r, c))
                continue;
            near.clear();
            for (int qr = std::max(0, r - kWindow); qr <= std::min(rows - 1, r + kWindow); ++qr) {
                const uchar *x = maxima.ptr<uchar>(qr);
                for (int qc = std::max(0, c - kWindow); qc <= std::min(cols - 1, c + kWindow); ++qc)
                    if (x[qc])
                        near << qr * cols + qc;
            }
            if (near.size() <= 1)
                continue;
            const float sp = S.at<float>(r, c);
            for (int q : std::as_const(near)) {
                const int qr = q / cols, qc = q % cols;
                if (kIsolation * sp > S.at<float>(qr, qc))
                    alive.at<uchar>(qr, qc) = 0;
                else if (qr != r || qc != c)
                    alive.at<uchar>(r, c) = 0;
            }
        }
    }
    QList<int> list;
    for (int r = 0; r < rows; ++r)
        for (int c = 0; c < cols; ++c)
            if (alive.at<uchar>(r, c))
                list << r * cols + c;
    return list;
}

bool CFilterCheckboardCandidates::bandPlanarity(const QRectF &R, int rows, int cols, cv::Mat &pts,
                                                QList<int> &indices)
{
    // A window too close to the edge of the tile's rectangle fails, as it
    // would in points read for the whole rectangle.
    const int a = kWindow;
    QList<int> inside;
    for (int index : std::as_const(indices)) {
        const int row = index / cols, col = index % cols;
        if (col >= a && row >= a && col < cols - a && row < rows - a)
            inside << index;
    }
    // The points around the candidates of a band of rows, read into one
    // small matrix instead of 24 bytes per pixel of the whole rectangle.
    // The indices are in row order, and stay so.
    QList<int> kept;
    for (int i = 0; i < inside.size();) {
        const int b0 = inside[i] / cols / kPointRows * kPointRows;
        const int b1 = b0 + kPointRows;
        QList<int> band;
        for (; i < inside.size() && inside[i] / cols < b1; ++i)
            band << inside[i];
        const int first = std::max(0, b0 - a), last = std::min(rows, b1 + a);
        const QRectF rect(R.x(), R.y() + first, R.width(), last - first);
        if (!vyx::readPanoramaRect(*cache, ktdefs::TCL_PANOPOINTS, rect, false, cv::Scalar::all(0),
                                   wrapColumns, pts) ||
            pts.type() != CV_64FC3 || pts.rows != last - first || pts.cols != cols)
            return false;
        for (int &index : band)
            index -= first * cols;
        filterPlanarity(pts, band, a, 0.0025);
        for (int index : std::as_const(band))
            kept << index + first * cols;
    }
    indices = kept;
    return true;
}

void CFilterCheckboardCandidates::filterDistance(cv::Mat_<double> dist, QList<int> &indices,
                                                 double step)
{
    const int rows = dist.rows, cols = dist.cols;
    for (int i = indices.size() - 1; i >= 0; --i) {
        const int row = indices[i] / cols, col = indices[i] % cols;
        const double d = dist(row, col);
        if (!(d >= kMinDistance)) {
            indices.removeAt(i);
            continue;
        }
        int e = halfSizePixels(d, step);
        if (e < 3) {
            indices.removeAt(i);
            continue;
        }
        e = std::min(e, kMaxHalf);
        if (col - e < 0 || col + e >= cols || row - e < 0 || row + e >= rows)
            indices.removeAt(i);
    }
}

void CFilterCheckboardCandidates::filterPlanarity(cv::Mat_<cv::Vec3d> pts, QList<int> &indices,
                                                  int a, double maxSigma)
{
    const int rows = pts.rows, cols = pts.cols;
    const int w = 2 * a + 1;
    cv::Mat patch(w, w, CV_64FC3);
    const cv::Mat source = pts.isContinuous() ? cv::Mat(pts) : cv::Mat(pts).clone();
    for (int i = indices.size() - 1; i >= 0; --i) {
        const int row = indices[i] / cols, col = indices[i] % cols;
        if (col < a || row < a || col >= cols - a || row >= rows - a) {
            indices.removeAt(i);
            continue;
        }
        cv::setSubMatrix(source, uint32_t(row - a), uint32_t(col - a), uint32_t(w), uint32_t(w), 0,
                         0, patch);
        double sigma = 1.6179238213760842e308;
        const cv::Mat plane = cv::fitPatchPlaneStats(patch, &sigma, nullptr);
        if (plane.empty() || !(sigma <= maxSigma))
            indices.removeAt(i);
    }
}

void CFilterCheckboardCandidates::filterPattern(cv::Mat m, cv::Mat_<double> dist,
                                                QList<int> &indices, double step)
{
    cv::Mat kernel(3, 3, CV_8U, cv::Scalar(1));
    kernel.at<uchar>(1, 1) = 0;
    cv::Mat source = m.isContinuous() ? m : m.clone();
    if (source.type() != CV_8U)
        source.convertTo(source, CV_8U);
    const int rows = source.rows, cols = source.cols;
    for (int i = indices.size() - 1; i >= 0; --i) {
        const int row = indices[i] / cols, col = indices[i] % cols;
        const int hs = std::min(halfSizePixels(dist(row, col), step), kMaxHalf);
        // The ring needs a radius of 3 inside the window.
        if (hs < 3 || row - hs < 0 || col - hs < 0 || row + hs >= rows || col + hs >= cols) {
            indices.removeAt(i);
            continue;
        }
        const int w = 2 * hs + 1;
        cv::Mat patch(w, w, source.type());
        cv::setSubMatrix(source, uint32_t(row - hs), uint32_t(col - hs), uint32_t(w), uint32_t(w),
                         0, 0, patch);
        double lo = 0, hi = 0;
        cv::matrixMinMax(patch, lo, hi);
        if (hi - lo < 30) {
            indices.removeAt(i);
            continue;
        }
        // The dark quarters become 255.
        cv::Mat binary(w, w, CV_8U);
        const double mid = (lo + hi) / 2;
        for (int r = 0; r < w; ++r)
            for (int c = 0; c < w; ++c)
                binary.at<uchar>(r, c) = patch.at<uchar>(r, c) > mid ? 0 : 255;

        // The gradients of the window alone: a filter on a part of a matrix
        // reads the pixels around it as its border, so they are the whole
        // patch's gradients there.
        const cv::Mat window = source(cv::Rect(col - hs, row - hs, w, w));
        cv::Mat dx, dy;
        cv::Sobel(window, dx, CV_32F, 1, 0, kWindow, 1, 0, cv::BORDER_REFLECT_101);
        cv::Sobel(window, dy, CV_32F, 0, 1, kWindow, 1, 0, cv::BORDER_REFLECT_101);
        cv::Mat h = cv::HOGDesc(dx, dy, hs, hs, cv::Size(w, w), 20);
        if (!h.empty())
            h = cv::HistNormalize(h, true, true);
        if (h.empty() || h.total() != referenceHistogram.total() ||
            !(cv::norm(h.reshape(1, 1), referenceHistogram.reshape(1, 1)) <= 0.5)) {
            indices.removeAt(i);
            continue;
        }

        cv::erode(binary, binary, kernel, cv::Point(-1, -1), 1, cv::BORDER_CONSTANT,
                  cv::Scalar(255));
        std::vector<std::vector<cv::Point>> contours;
        std::vector<cv::Vec4i> hierarchy;
        cv::findContours(binary, contours, hierarchy, cv::RETR_CCOMP, cv::CHAIN_APPROX_NONE);
        if (contours.size() != 2) {
            indices.removeAt(i);
            continue;
        }

        const double rho = std::max(hs - 1, 3);
        const int n = std::min(int(std::floor(rho * 2 * M_PI)), 36);
        const cv::Mat ring = sampleRing(patch, patch.rows / 2, patch.cols / 2, rho, n);
        if (!isCheckerRing(ring))
            indices.removeAt(i);
    }
}

cv::Mat CFilterCheckboardCandidates::sampleRing(const cv::Mat &patch, int r0, int c0, double rho,
                                                int n)
{
    cv::Mat ring(1, std::max(n, 0), CV_8U, cv::Scalar(0));
    double angle = 0;
    for (int i = 0; i < n; ++i, angle += 2 * M_PI / n) {
        const int r = int(std::floor(std::cos(angle) * rho + r0 + 0.5));
        const int c = int(std::floor(std::sin(angle) * rho + c0 + 0.5));
        if (r >= 0 && c >= 0 && r < patch.rows && c < patch.cols)
            ring.at<uchar>(i) = patch.at<uchar>(r, c);
    }
    return ring;
}

bool CFilterCheckboardCandidates::isCheckerRing(const cv::Mat &ring)
{
    const int n = int(ring.total());
    if (n < 2)
        return false;
    cv::Mat values;
    ring.reshape(1, 1).convertTo(values, CV_64F);
    double lo = 0, hi = 0;
    cv::matrixMinMax(values, lo, hi);
    const double t = std::floor((lo + hi) / 2 + 0.5);
    std::vector<int> b(size_t(n), 0);
    for (int i = 0; i < n; ++i)
        b[size_t(i)] = values.at<double>(i) >= t ? 1 : 0;
    // Start at the beginning of a run, so that the runs are the arcs.
    int s = 0;
    while (s < n && b[size_t(s)] == b[0])
        ++s;
    if (s < n)
        std::rotate(b.begin(), b.begin() + s, b.end());
    std::vector<int> runs{1};
    for (int i = 1; i < n; ++i) {
        if (b[size_t(i)] == b[size_t(i - 1)])
            ++runs.back();
        else
            runs.push_back(1);
    }
    if (runs.size() != 4)
        return false;
    if (std::abs(runs[0] - runs[2]) > 2 || std::abs(runs[1] - runs[3]) > 2)
        return false;
    const double a = (runs[0] + runs[2]) / 2.0, c = (runs[1] + runs[3]) / 2.0;
    return a >= 0.5 * c && a <= 2 * c;
}
