/*
 * Traces line pixels tile by tile into segments and then joins pieces that belong to the same
 * straight line. compute first fills lines through vectorizeBinary and traceTile, then passes the
 * list to mergeLineSegmentsByBuckets if merging is on. That method groups segments by direction,
 * so that mergeLines compares only those of similar angle, and lets several workers handle
 * separate groups at once. During merging the buckets are the shared state: a worker takes
 * segments out under a lock, merges them privately and puts the survivors back.
 */
#include "CFilterVectorizeWalls.h"

#include "CImgCache.h"
#include "MatTile.h"
#include "ParallelWorkers.h"
#include "elements/ElementAutoVectorizer.h"
#include "elements/ElementBaseSection.h"
#include "elements/ElementVecLine.h"
#include "elements/vectorGeometry.h"
#include "foundation/cputimer.h"
#include "matrix/matrixGeom.h"
#include "vectorLines.h"

#include <QCoreApplication>
#include <QDebug>
#include <QMutexLocker>

#include <opencv2/imgproc.hpp>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <vector>

namespace {

// In degrees; the half circle of directions is split into 180 / 5 = 36 buckets.
constexpr double kBucketWidth = 5.0;

// In this form the cross product of two points is the line through them: (0, 0, 1) x (1, 0, 1) =
// (0, 1, 0), which is the line y = 0.
cv::Vec3d homogeneous(QPointF p)
{
    return cv::Vec3d(p.x(), p.y(), 1.0);
}

double distanceToLine(const cv::Vec3d &line, QPointF p)
{
    return cv::pointLineDistance2D(cv::Mat(line), cv::Mat(homogeneous(p)));
}

// The long perpendicular through p to the segment (p, q).
QLineF perpendicularAt(QPointF p, QPointF q)
{
    const double dx = q.x() - p.x(), dy = q.y() - p.y();
    // The normal is as long as the segment times 10000, so the result reaches that far to both
    // sides of p. For p = (0, 0) and q = (2, 0) it runs from (0, -20000) to (0, 20000). A segment
    // of zero length gives a line of zero length, which intersects nothing.
    const QPointF n(10000 * dy, -10000 * dx);
    return QLineF(p + n, p - n);
}

bool meetsInside(const QLineF &a, const QLineF &b, QPointF *at = nullptr)
{
    QPointF p;
    // Bounded means that the point lies on both segments, not just on their extensions. For
    // parallel lines p stays at (0, 0), so the point is of use only when the result is true.
    const bool inside = a.intersects(b, &p) == QLineF::BoundedIntersection;
    if (at)
        *at = p;
    return inside;
}

} // namespace

CFilterVectorizeWalls::CFilterVectorizeWalls(const QString &name) : CFilter(name)
{}

CFilterVectorizeWalls::~CFilterVectorizeWalls()
{
    element.reset();
    lines.clear();
}

double CFilterVectorizeWalls::getResolution()
{
    return resolution;
}

void CFilterVectorizeWalls::setResolution(double value)
{
    resolution = value;
}

std::shared_ptr<Element> CFilterVectorizeWalls::getElement()
{
    return element;
}

void CFilterVectorizeWalls::setElement(std::shared_ptr<Element> value)
{
    element = value;
}

bool CFilterVectorizeWalls::getMergeLines()
{
    return mergeSegments;
}

void CFilterVectorizeWalls::setMergeLines(bool value)
{
    mergeSegments = value;
}

double CFilterVectorizeWalls::getMaxPointDist()
{
    return maxPointDist;
}

void CFilterVectorizeWalls::setMaxPointDist(double value)
{
    maxPointDist = value;
}

double CFilterVectorizeWalls::getMaxOverlapLineDist()
{
    return maxOverlapLineDist;
}

void CFilterVectorizeWalls::setMaxOverlapLineDist(double value)
{
    maxOverlapLineDist = value;
}

QList<QLineF> CFilterVectorizeWalls::traceTile(const cv::Mat &binary, double peuckerDist,
                                               int minContourLen)
{
    QList<QLineF> result;
    std::vector<std::vector<cv::Point>> outlines;
    // Only outer borders are traced, so a closed ring of pixels gives one outline and not a second
    // one for its hole.
    cv::findContours(binary.clone(), outlines, cv::RETR_EXTERNAL, cv::CHAIN_APPROX_NONE,
                     cv::Point(0, 0));
    for (const std::vector<cv::Point> &outline : outlines) {
        if (int(outline.size()) < minContourLen)
            continue;
        const cv::Mat pixels = cv::Mat(outline, true).reshape(2, int(outline.size()));
        // The outline of a line one pixel wide runs along it and back again, passing inner pixels
        // twice: 4 pixels in a row give 6 outline points. The length is therefore tested again on
        // the ordered chain.
        const cv::Mat ordered = cv::orderPixelChain(pixels);
        if (ordered.rows < minContourLen)
            continue;
        std::vector<cv::Point> chain(ordered.begin<cv::Point>(), ordered.end<cv::Point>());
        std::vector<cv::Point> vertices;
        // The chain is treated as open, so its two ends are kept. The vertices are a subset of the
        // chain's points, which is why the search below can find them by plain equality.
        cv::approxPolyDP(chain, vertices, peuckerDist, false);
        for (size_t k = 0; k + 1 < vertices.size(); ++k) {
            // b becomes the first position of the piece's end vertex, and a the last position of
            // its start vertex before that.
            int a = 0, b = 0;
            for (int i = 0; i < int(chain.size()); ++i) {
                if (chain[size_t(i)] == vertices[k])
                    a = i;
                if (chain[size_t(i)] == vertices[k + 1]) {
                    b = i;
                    break;
                }
            }
            QPointF start(vertices[k].x, vertices[k].y);
            QPointF end(vertices[k + 1].x, vertices[k + 1].y);
            // A distance of 5 leaves 4 pixels strictly between the vertices, enough for a fit;
            // shorter pieces keep their vertices as ends. Leaving out the vertices themselves
            // keeps corner pixels from tilting the line.
            if (b - a >= 5) {
                const std::vector<cv::Point> inner(chain.begin() + a + 1, chain.begin() + b);
                cv::Vec4f fit;
                cv::fitLine(inner, fit, cv::DIST_HUBER, 0, 0, 0);
                // fitLine returns the direction in elements 0 and 1 and a point on the line in 2
                // and 3; adding the direction gives the second point needed here.
                const cv::Mat line = ElementBaseSection::lineThroughPoints(
                    fit[2], fit[3], double(fit[2]) + fit[0], double(fit[3]) + fit[1]);
                // The vertices are projected onto the fitted line, so two neighbouring pieces no
                // longer necessarily share the exact corner point.
                start = ElementBaseSection::footOnLine(line, start.x(), start.y());
                end = ElementBaseSection::footOnLine(line, end.x(), end.y());
            }
            result << QLineF(start, end);
        }
    }
    return result;
}

QList<std::shared_ptr<ElementVecLine>>
CFilterVectorizeWalls::vectorizeBinary(double peuckerDist, int minContourLen, bool &complete)
{
    const bool yDown = cache->getYDown() != 0;
    qDebug() << "------------------------------------";
    qDebug() << "PeuckerDist          : " << peuckerDist << " [px]";
    qDebug() << "ContourLen           : " << minContourLen << " [px]";
    qDebug() << "System Def Right/Left: " << !yDown << "/" << yDown;
    QList<std::shared_ptr<ElementVecLine>> result;
    const QSize size = cache->getTileSize(sourceLayer);
    const int w = size.width(), h = size.height();
    const double s = resolution;
    complete = walkTiles(
        minX, minY, maxX, maxY,
        [&](qint64, int u, int v) {
            if (isTryStop() || !cache->hasTile(u, v, destinationLayer))
                return true;
            std::shared_ptr<Tile> tile;
            cv::Mat data;
            if (!checkOut(u, v, sourceLayer, CV_8U, tile, data))
                return false;
            // The copy allows the tile to be given back before the slow tracing starts. Data of
            // another type becomes an empty image and the tile is passed over.
            const cv::Mat image = data.type() == CV_8U ? data.clone() : cv::Mat();
            data.release();
            cache->freeTile(u, v, sourceLayer);
            if (image.empty())
                return true;
            auto plan = [&](QPointF p) {
                // No margin is involved here, so positions count from 0. With 100 rows, v = 1 and
                // s = 0.1, row 0 gives (99 + 100 + 0.5) * 0.1 = 19.95 without yDown and 10.05 with
                // it.
                const double y = yDown ? p.y() : image.rows - 1 - p.y();
                return QPointF((p.x() + double(u) * w + 0.5) * s, (y + double(v) * h + 0.5) * s);
            };
            QList<std::shared_ptr<ElementVecLine>> found;
            for (const QLineF &l : traceTile(image, peuckerDist, minContourLen))
                found << vectorizer::makeLine(plan(l.p1()), plan(l.p2()));
            std::lock_guard<std::mutex> lock(mergeMutex());
            result << found;
            return true;
        },
        QString(), true);
    return result;
}

bool CFilterVectorizeWalls::compute(std::shared_ptr<CCommand> command)
{
    if (!CFilter::compute(command))
        return false;
    QMutexLocker lock(&mutex);
    if (cache->determineLayerType(sourceLayer) != CV_8U)
        return false;
    // These values hold when element is null or not an ElementAutoVectorizer. The tolerance is in
    // metres, the angle in degrees.
    double peucker = 0.02;
    int minPixels = 5;
    double angle = 10;
    if (auto settings = std::dynamic_pointer_cast<ElementAutoVectorizer>(element)) {
        peucker = settings->getPeuckerDist();
        minPixels = settings->getContourMinPixel();
        angle = settings->getMergeAngle();
    }
    // The tolerance never drops below one pixel: 0.02 at a resolution of 0.1 would be 0.2 and is
    // raised to 1.
    const double d = std::max(1.0, resolution > 0 ? peucker / resolution : 1.0);
    setStatus(QStringLiteral("Vectorize"), 1, 4);
    qDebug() << "MinPeuckerDistPX: " << d;
    bool complete = false;
    lines = vectorizeBinary(d, minPixels, complete);
    // After a failed read the segments found so far stay in lines, unmerged.
    if (!complete)
        return false;
    qDebug() << "Extracted Lines: " << lines.size();
    setStatus(QStringLiteral("Vectorize"), 2, 4);
    if (!isTryStop() && mergeSegments)
        mergeLineSegmentsByBuckets(lines, angle, maxPointDist, maxOverlapLineDist);
    setStatus(QStringLiteral("Vectorize"), 4, 4);
    return true;
}

QList<QList<std::shared_ptr<ElementVecLine>>>
CFilterVectorizeWalls::sortIntoBuckets(const QList<std::shared_ptr<ElementVecLine>> &lines,
                                       double width)
{
    // A width above 180 would give no bucket at all, hence the minimum of one.
    const int n = std::max(1, int(180.0 / width));
    QList<QList<std::shared_ptr<ElementVecLine>>> buckets;
    for (int k = 0; k < n; ++k)
        buckets << QList<std::shared_ptr<ElementVecLine>>();
    for (const auto &line : lines) {
        double a = line->getAngle() * 180.0 / M_PI;
        // A segment has no preferred sense, so opposite directions must share a bucket: 270
        // becomes 90 and -45 becomes 135. After flooring, 14.9 counts as 14 and falls into bucket
        // 2 at a width of 5.
        while (a >= 180)
            a -= 180;
        while (a < 0)
            a += 180;
        a = std::floor(a);
        int k = int(a / width);
        // A tiny negative direction folds to exactly 180 in floating point:
        // that is direction 0, the first bucket.
        if (!(k >= 0 && k < n))
            k = 0;
        buckets[k] << line;
    }
    return buckets;
}

bool CFilterVectorizeWalls::crossesOtherLine(std::shared_ptr<ElementVecLine> line,
                                             const QList<std::shared_ptr<ElementVecLine>> &lines,
                                             int skip1, int skip2)
{
    const QLineF m = line->get2dQLine();
    for (int k = 0; k < lines.size(); ++k) {
        // The skipped entries are the two segments being merged; the joined line would naturally
        // meet them.
        if (k == skip1 || k == skip2)
            continue;
        const QLineF other = lines[k]->get2dQLine();
        QPointF p;
        if (!meetsInside(other, m, &p))
            continue;
        // Touching another segment at its end is allowed, as where a wall ends against this one;
        // cutting through its middle is not.
        const bool atEnd = (p.x() == other.p1().x() && p.y() == other.p1().y()) ||
                           (p.x() == other.p2().x() && p.y() == other.p2().y());
        if (!atEnd)
            return true;
    }
    return false;
}

bool CFilterVectorizeWalls::mergeLines(QList<std::shared_ptr<ElementVecLine>> &list, double angle,
                                       double pointDist, double overlapDist)
{
    if (list.isEmpty())
        return true;
    bool merged = true;
    // A merged segment is longer and may reach partners that were too far away before, hence
    // another pass. The loop ends because each merge shortens the list by one.
    while (merged && !isTryStop()) {
        merged = false;
        for (int i = 0; i < list.size() && !isTryStop(); ++i) {
            for (int j = i + 1; j < list.size(); ++j) {
                if (isTryStop())
                    break;
                // Both lines are read anew for each pair, because a merge may just have replaced
                // list[i].
                const QLineF li = list[i]->get2dQLine(), lj = list[j]->get2dQLine();
                if (!lineAngleInRange(li, lj, -angle, angle))
                    continue;
                // The longer segment G serves as reference, since its direction is the more
                // reliable one. On equal length list[i] is taken.
                const bool iLonger = li.length() >= lj.length();
                const int gi = iLonger ? i : j, si = iLonger ? j : i;
                const std::shared_ptr<ElementVecLine> G = list[gi], S = list[si];
                const QLineF g2 = G->get2dQLine(), s2 = S->get2dQLine();
                const cv::Vec3d g = homogeneous(g2.p1()).cross(homogeneous(g2.p2()));
                // Both ends of S must be close to the endless line through G; this says nothing
                // yet about the gap along that line.
                if (distanceToLine(g, s2.p1()) > overlapDist ||
                    distanceToLine(g, s2.p2()) > overlapDist)
                    continue;
                const QLineF q1 = perpendicularAt(s2.p1(), s2.p2());
                const QLineF q2 = perpendicularAt(s2.p2(), s2.p1());
                // A perpendicular at an end of S that hits G means that the two overlap
                // lengthwise. With G from (0, 0) to (10, 0) and S from (8, 0.02) to (12, 0.02),
                // the one at x = 8 hits. Testing the ends of S suffices, as the longer G hardly
                // fits between them.
                if (meetsInside(g2, q1) || meetsInside(g2, q2)) {
                    list[i] = mergeVecLines(G, S);
                    // j is larger than i, so the merged segment keeps its index. The entry that
                    // moves up into j is skipped by the loop's increment, and the next pass
                    // compares it.
                    list.removeAt(j);
                    merged = true;
                    continue;
                }
                const cv::Mat d = endPointDistances(G, S);
                // Squared to match the distances in d: 0.08 becomes 0.0064, so a gap of 0.05 with
                // 0.0025 passes.
                const double limit = pointDist * pointDist;
                for (int k = 1; k <= 4; ++k) {
                    if (d.at<double>(k) > limit)
                        continue;
                    const std::shared_ptr<ElementVecLine> M = mergeVecLines(G, S);
                    // Bridging a gap adds a stretch that neither segment covered, so it must not
                    // run through a third one. The overlap case above makes no such test.
                    if (!crossesOtherLine(M, list, si, gi)) {
                        list[i] = M;
                        list.removeAt(j);
                        merged = true;
                    }
                    // The first pair of ends within the limit decides, merged or not. After a
                    // merge G and S are no longer both in the list, so going on would use stale
                    // indices.
                    break;
                }
            }
        }
    }
    return true;
}

bool CFilterVectorizeWalls::mergeLineSegmentsByBuckets(
    QList<std::shared_ptr<ElementVecLine>> &segments, double angle, double pointDist,
    double overlapDist)
{
    TicTocHelper timer(QStringLiteral("CFilterVectorizeWalls::mergeLineSegmentsByBuckets"));
    QList<QList<std::shared_ptr<ElementVecLine>>> buckets = sortIntoBuckets(segments, kBucketWidth);
    const int n = buckets.size();
    qDebug() << "AngleTH: " << angle << "MaxPointDist: " << pointDist
             << "MaxOverLapLineDist: " << overlapDist << "Number of Buckets: " << n;
    int counter = 0;
    // Each phase has about n / 3 centres, 12 for 36 buckets, so more workers would find nothing to
    // do.
    const int workers = std::max(1, std::min(n / 3, getThreads()));
    std::mutex bucketLock, progressLock;
    const QString text = QCoreApplication::translate("CFilterVectorizeWalls", "Merge lines");
    // A centre c also takes the buckets c - 1 and c + 1. Centres of one phase are 3 apart, so with
    // 36 buckets their triples do not overlap: 0 takes 35, 0, 1 and 3 takes 2, 3, 4. Over the
    // three phases each bucket is the centre once.
    for (int phase = 0; phase < 3; ++phase) {
        std::vector<int> centres;
        for (int c = phase; c < n; c += 3)
            centres.push_back(c);
        std::atomic<size_t> next{0};
        runWorkers(workers, [&](int, int) {
            for (;;) {
                // A stop is honoured only before a centre is taken, so no worker leaves with
                // segments in its local list.
                if (isTryStop())
                    return;
                const size_t taken = next++;
                if (taken >= centres.size())
                    return;
                const int c = centres[taken];
                // The range wraps around because directions just below 180 degrees and just above
                // 0 are nearly the same.
                const int prev = c == 0 ? n - 1 : c - 1;
                const int following = c + 1 == n ? 0 : c + 1;
                QList<std::shared_ptr<ElementVecLine>> local;
                {
                    std::lock_guard<std::mutex> lock(bucketLock);
                    // With fewer than three buckets a bucket repeats; it is
                    // empty by its second turn.
                    for (int k : {c, prev, following}) {
                        local << buckets[k];
                        buckets[k].clear();
                    }
                }
                mergeLines(local, angle, pointDist, overlapDist);
                // Merging can turn a segment slightly, so its bucket is determined again. This
                // runs on the private list and needs no lock.
                const auto sorted = sortIntoBuckets(local, kBucketWidth);
                {
                    std::lock_guard<std::mutex> lock(progressLock);
                    // The counter goes on across the phases and reaches n when each bucket has
                    // been the centre.
                    ++counter;
                    setStatus(text, float(counter), float(n));
                }
                // Everything taken goes back, merged or not, also after a
                // stop: the result holds every surviving segment once.
                std::lock_guard<std::mutex> lock(bucketLock);
                for (int k = 0; k < n; ++k)
                    buckets[k] << sorted[k];
            }
        });
    }
    // The list is rebuilt bucket by bucket, so afterwards segments are ordered by direction and no
    // longer by tile.
    segments.clear();
    for (const auto &bucket : buckets)
        segments << bucket;
    return true;
}
