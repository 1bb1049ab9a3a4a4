// The georeference search: scan features placed on geodetic points by
// triangles of equal shape, without correspondences given in advance.

#include "ConstellationTask.h"

#include "SearchGroup.h"
#include "SearchTriangle.h"
#include "elements/ElementFeatures.h"
#include "elements/ElementRegisterScan.h"
#include "elements/ElementTransform.h"
#include "foundation/cputimer.h"
#include "foundation/ktdefsHelper.h"
#include "foundation/numerichelp.h"
#include "matrix/matrixIO.h"
#include "matrix/matrixMotions.h"
#include "matrix/matrixMotionsEstimate.h"

#include <QDebug>
#include <QSet>
#include <QVector>

#include <opencv2/core/utility.hpp>

#include <omp.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <mutex>
#include <numeric>
#include <tuple>

namespace {

// Finds the motion, with a scale factor for some transform types, that takes scan features onto
// geodetic points, and then pairs the two. Target triangles, made of features, are filed under a
// rounded shape key; reference triangles, made of geodetics, are drawn exhaustively or at random
// and compared with the bucket of the same key. The fits that come out, sorted by corner error,
// are tried on the whole target list, and the winner's motion decides the pairing. Bucket filling
// has to end before the search starts, and validation relies on the cost and reference triangle
// the search stores. Points and elements are tied by list index throughout, so neither list may be
// reordered alone.
constexpr double kHuge = 1.6179238213760842e308;
// Shape buckets of the georeference search are 2 degrees wide.
constexpr double kAngleResolution = 0.03490658503988659;
// Combinations a bucket-building worker takes at once: large enough to keep
// the shared iterator's lock cold, small enough to keep memory flat.
constexpr int kCombinationBatch = 4096;

double distance3(const cv::Mat_<double> &a, const cv::Mat_<double> &b)
{
    const double dx = a(0) - b(0), dy = a(1) - b(1), dz = a(2) - b(2);
    return std::sqrt(dx * dx + dy * dy + dz * dz);
}

// The indices are stored with the corners before the triangle is oriented and sorted. Reference
// triangles go through the same two calls in the same order, and that common corner order is what
// lets the search pair A with A, B with B and C with C.
std::shared_ptr<SearchTriangle> pointTriangle(QList<cv::Mat_<double>> &points, int i, int j, int k)
{
    auto t = std::make_shared<SearchTriangle>();
    t->vertexA = points[i];
    t->vertexB = points[j];
    t->vertexC = points[k];
    t->indexA = i;
    t->indexB = j;
    t->indexC = k;
    t->orient(true);
    t->sortByEdgeLength();
    return t;
}

// The nearest point by squared distance over X, Y and Z; of equal distances
// the later one.
int nearestPoint(const QList<cv::Mat_<double>> &points, const cv::Mat_<double> &q, double &d2)
{
    // An empty list, or coordinates that are not numbers, leaves -1 here and kHuge in d2, so
    // callers test the index before they use it.
    int nearest = -1;
    d2 = kHuge;
    for (int p = 0; p < points.size(); ++p) {
        const double dx = points[p](0) - q(0), dy = points[p](1) - q(1), dz = points[p](2) - q(2);
        const double d = dx * dx + dy * dy + dz * dz;
        if (d <= d2) {
            d2 = d;
            nearest = p;
        }
    }
    return nearest;
}

cv::Mat_<double> plusOffset(const cv::Mat_<double> &p, const cv::Mat &offset)
{
    // Without an offset the result shares its data with p; with one, a clone is changed, so the
    // caller's matrix keeps its values. An offset of fewer than three elements moves just the axes
    // it has, and the homogeneous fourth element stays as it is.
    if (offset.empty())
        return p;
    cv::Mat o;
    offset.convertTo(o, CV_64F);
    cv::Mat_<double> r = p.clone();
    for (int k = 0; k < 3 && k < int(o.total()); ++k)
        r(k) += o.at<double>(k);
    return r;
}

cv::Mat_<double> scaleMatrix(double s)
{
    // The last diagonal element stays 1, so a homogeneous point keeps its weight while X, Y and Z
    // are scaled.
    cv::Mat_<double> S = cv::Mat_<double>::eye(4, 4);
    S(0, 0) = S(1, 1) = S(2, 2) = s;
    return S;
}

} // namespace

// Packs two rounded angles and one rounded edge into a number; two angles are enough, since the
// third follows from their sum. With steps of 2 degrees and 0.1, angles of 60 and 40 degrees and
// an edge of 5.0 give 30, 20 and 50, hence 30 * 2^32 + 20 * 2^16 + 50 = 128850329650. Keys compare
// only if both sides used the same resolution and step.
qint64 triangleShapeKey(const SearchTriangle &triangle, double angleResolution, double lengthStep)
{
    const double angleC = triangle.getAngle(3), angleA = triangle.getAngle(1);
    const double fa = std::floor(angleC / angleResolution + 0.5);
    const double fb = std::floor(angleA / angleResolution + 0.5);
    // A step of zero takes the length out of the key, so triangles of equal angles meet whatever
    // their size.
    const double fc = lengthStep != 0.0 ? std::floor(triangle.sideC / lengthStep + 0.5) : 0.0;
    // Degenerate triangles can give values that are not finite, and those must not reach the
    // integer conversion below. Valid keys are sums of non-negative parts, so -1 cannot be
    // mistaken for one.
    if (!std::isfinite(fa) || !std::isfinite(fb) || !std::isfinite(fc) || fc < 0.0 || fc > 9.0e15)
        return -1;
    const qint64 a = qint64(fa) & 0xFFFF, b = qint64(fb) & 0xFFFF;
    const qint64 c = qint64(fc) & 0xFFFFFFFFLL;
    // c is added, not masked into 16 bits: a long edge carries into b.
    return (a << 32) + (b << 16) + c;
}

// Files the triangles of all point combinations by shape key, adding to whatever the map already
// holds. Small sets are filed directly; larger ones go to workers that each fill a map of their
// own and merge it once at the end, so the filing itself needs no lock. After a stop the map holds
// just part of the triangles.
void buildTriangleBuckets(QList<cv::Mat_<double>> &points, double lengthStep,
                          double angleResolution, TriangleBucketMap &buckets)
{
    const int n = points.size();
    const qint64 count = binomial(n, 3);
    const int W = std::max(1, cv::getNumberOfCPUs() - 1);
    // The map is a parameter so that the serial path can fill the shared one and each worker its
    // own.
    auto file = [&](TriangleBucketMap &map, int i, int j, int k) {
        auto t = pointTriangle(points, i, j, k);
        // Triangles whose sideC is shorter than the distance tolerance are dropped. With a step of
        // zero, as in a search with scale, this drops nothing.
        if (lengthStep > t->sideC)
            return;
        const qint64 key = triangleShapeKey(*t, angleResolution, lengthStep);
        if (key >= 0)
            map[key].append(t);
    };
    int i = 0, j = 0, k = 0;
    // Starting a team does not pay for a handful of triangles. With 8 processors W is 7 and the
    // limit 70: 8 points give 56 triangles and stay serial, 9 points give 84 and go parallel.
    if (count <= 10LL * W) {
        while (nextCombination3(n, i, j, k))
            file(buckets, i, j, k);
        return;
    }
    // The combinations are handed out in batches from one shared iterator
    // rather than listed all at once: C(n, 3) grows with the cube of n. A
    // stop ends the filing between batches; the search then draws nothing.
    const auto task = ConstellationTask::getInstance();
    // The first mutex guards i, j, k and more, the second the merge into the shared map.
    std::mutex iterator, insert;
    // Once false it stays false, so after the last combination or a stop every worker draws an
    // empty batch and leaves its loop.
    bool more = true;
#pragma omp parallel num_threads(W)
    {
        TriangleBucketMap local;
        std::vector<std::array<int, 3>> batch;
        batch.reserve(kCombinationBatch);
        for (;;) {
            batch.clear();
            {
                std::lock_guard<std::mutex> lock(iterator);
                if (task->isTryStop())
                    more = false;
                while (more && int(batch.size()) < kCombinationBatch) {
                    // The indices count only when the call returns true; the last batch may
                    // therefore be shorter than the others.
                    more = nextCombination3(n, i, j, k);
                    if (more)
                        batch.push_back({i, j, k});
                }
            }
            if (batch.empty())
                break;
            for (const auto &c : batch)
                file(local, c[0], c[1], c[2]);
        }
        std::lock_guard<std::mutex> lock(insert);
        for (auto it = local.begin(); it != local.end(); ++it)
            buckets[it.key()].append(it.value());
        // A list appended to an empty one is shared with it, not copied: let
        // go of it under the lock, so that the next worker's append, which
        // grows the shared list in place once this copy is gone, follows it.
        local.clear();
    }
}

// Gives at most one candidate per drawn reference triangle: a copy of the target triangle that
// fits it best, with the reference triangle and the summed corner error attached, sorted by rising
// error. The list is empty with fewer than three points on either side, and a stop leaves it
// incomplete.
QList<std::shared_ptr<SearchTriangle>> ConstellationTask::searchBestFitMultiBucketScale(
    QList<cv::Mat_<double>> &reference, QList<cv::Mat_<double>> &target, double maxDist,
    double angleResolution, double overlapping, bool scale)
{
    QList<std::shared_ptr<SearchTriangle>> result;
    if (reference.size() < 3 || target.size() < 3) {
        qDebug() << "ConstellationTask::searchBestFitMultiBucketScale"
                 << " Not enougth points ref/sp: " << reference.size() << "/" << target.size();
        return result;
    }
    for (const auto &p : reference)
        qDebug() << "Ref: " << cv::Mat(p.t());
    for (const auto &p : target)
        qDebug() << "Tar: " << cv::Mat(p.t());

    // With an unknown scale, edge lengths of the two sides cannot be compared, so the key rests on
    // the angles alone. Otherwise the distance tolerance is also the width of the length steps.
    const double lengthStep = scale ? 0.0 : maxDist;
    TriangleBucketMap buckets;
    buildTriangleBuckets(target, lengthStep, angleResolution, buckets);
    const TriangleBucketMap &shapes = buckets;

    const int nRef = reference.size();
    const qint64 C = binomial(nRef, 3);
    qDebug() << "Variations: " << C;
    qint64 R = ransacIterations(3, 1.0 - overlapping, 0.999);
    qint64 tries = C;
    // Setting overlapping to zero is what selects the exhaustive search from here on. 40 reference
    // points give 9880 triangles and are all tried; 41 give 10660 and go on to the comparison with
    // the random count.
    if (C < 10000) {
        overlapping = 0.0;
        qDebug() << "Less Than 10000 tries ... so brute force";
    }
    if (R < 10000) {
        qDebug() << "RANSAC Less Than 1000 tries ... so try 10000";
        R = 10000;
    }
    // Random draws are used only when they are no more than the combinations. With 10660
    // combinations, R = 10000 means 10000 random draws, while R = 20000 means trying all 10660. A
    // caller that passes zero gets the exhaustive search for any number of points.
    if (overlapping != 0.0) {
        if (C < R) {
            overlapping = 0.0;
            qDebug() << "Brute force lesser tries ... so brute force";
        } else {
            tries = R;
            qDebug() << "We use Ransac ..." << overlapping;
        }
    }
    auto task = getInstance();
    const int team = std::max(1, task->getThreads());
    qDebug() << "Number of Tries   : " << tries;
    qDebug() << "Number of Threads : " << team;
    qDebug() << "Overlapping       : " << overlapping;
    qDebug() << "Scale             : " << scale;

    // Shared by the whole team and changed only inside the draw section below.
    int i = 0, j = 0, k = 0;
    qint64 counter = 0;
    const bool exhaustive = overlapping == 0.0;
#pragma omp parallel num_threads(team)
    {
        for (;;) {
            // Stays empty when the draws are used up or a stop is requested, which ends this
            // worker's loop.
            std::shared_ptr<SearchTriangle> R3;
#pragma omp critical(multiBucketDraw)
            {
                bool more = false;
                int a = 0, b = 0, c = 0;
                if (exhaustive) {
                    more = nextCombination3(nRef, i, j, k);
                    // Copied while still inside the critical section, because the next worker's
                    // draw moves i, j and k on.
                    a = i;
                    b = j;
                    c = k;
                } else {
                    more = counter < tries;
                    if (more) {
                        int *draw = randomUniqueInts(0, nRef - 1, 3);
                        a = draw[0];
                        b = draw[1];
                        c = draw[2];
                        // The drawn array belongs to the caller and is released as soon as its
                        // three values are copied.
                        delete[] draw;
                    }
                }
                if (!task->isTryStop() && more) {
                    R3 = std::make_shared<SearchTriangle>();
                    R3->vertexA = reference[a];
                    R3->vertexB = reference[b];
                    R3->vertexC = reference[c];
                    R3->indexA = a;
                    R3->indexB = b;
                    R3->indexC = c;
                    ++counter;
                }
            }
            if (!R3)
                break;
            // Done outside the critical section, since R3 belongs to this worker alone by now.
            // Without the same order as in pointTriangle, both the key and the corner pairs would
            // be wrong.
            R3->orient(true);
            R3->sortByEdgeLength();
            // A degenerate reference triangle gets -1, which is never filed, so the look-up finds
            // nothing and the triangle is passed over.
            const qint64 key = triangleShapeKey(*R3, angleResolution, lengthStep);
            // The buckets are complete before the team starts and only read
            // here: the look-up needs no lock.
            const auto it = shapes.constFind(key);
            if (it == shapes.constEnd())
                continue;
            const QList<std::shared_ptr<SearchTriangle>> &bucket = it.value();
            double bestCost = kHuge;
            std::shared_ptr<SearchTriangle> best;
            for (const auto &T : bucket) {
                if (task->isTryStop())
                    break;
                cv::Mat_<double> g;
                if (scale) {
                    // The edges are divisors in the scale below. This also guarantees that the
                    // reference triangle of any candidate with scale has no zero edge.
                    if (R3->sideA == 0.0 || R3->sideB == 0.0 || R3->sideC == 0.0)
                        continue;
                    // The mean ratio of target to reference edges: reference edges 2, 3, 4 against
                    // target edges 4, 6, 8 give s = 2, which enlarges the reference to the
                    // target's size.
                    const double s =
                        (T->sideB / R3->sideB + T->sideA / R3->sideA + T->sideC / R3->sideC) / 3.0;
                    const cv::Mat_<double> S = scaleMatrix(s);
                    if (!cv::computeMotionFromCorrespondencesDirect(
                            cv::Mat_<double>(S * R3->vertexA), cv::Mat_<double>(S * R3->vertexB),
                            cv::Mat_<double>(S * R3->vertexC), T->vertexA, T->vertexB, T->vertexC,
                            g))
                        continue;
                    // g was estimated from corners already scaled; with S multiplied in, it
                    // applies to the unscaled reference corners, as the cost below needs.
                    g = g * S;
                } else {
                    // An equal key does not prove equal length, because a long edge carries into
                    // the angle bits: angle step 20 with length step 65546 gives the same sum as
                    // angle step 21 with length step 10.
                    if (std::abs(T->sideC - R3->sideC) > maxDist)
                        continue;
                    if (!cv::computeMotionFromCorrespondencesDirect(R3->vertexA, R3->vertexB,
                                                                    R3->vertexC, T->vertexA,
                                                                    T->vertexB, T->vertexC, g))
                        continue;
                }
                const double cost = distance3(T->vertexA, cv::Mat_<double>(g * R3->vertexA)) +
                                    distance3(T->vertexB, cv::Mat_<double>(g * R3->vertexB)) +
                                    distance3(T->vertexC, cv::Mat_<double>(g * R3->vertexC));
                qDebug() << "Cost: " << cost;
                // A cost that is not a number fails this test, so none enters the list and the
                // sort at the end has a proper order to work with.
                if (cost < bestCost) {
                    // The bucket's triangle is shared by all workers and may fit several reference
                    // triangles, so the reference and cost are written to a copy.
                    best = std::make_shared<SearchTriangle>();
                    T->copyTo(best);
                    bestCost = cost;
                }
            }
            if (best) {
                best->reference = R3;
                best->cost = bestCost;
#pragma omp critical(multiBucketResult)
                result.append(best);
            }
        }
    }
    // The workers append in no fixed order: equal costs are ordered by the
    // corners, so the list is the same on every run.
    auto corners = [](const SearchTriangle &t) {
        return std::make_tuple(t.cost, t.reference->indexA, t.reference->indexB,
                               t.reference->indexC, t.indexA, t.indexB, t.indexC);
    };
    std::sort(result.begin(), result.end(),
              [&](const std::shared_ptr<SearchTriangle> &a,
                  const std::shared_ptr<SearchTriangle> &b) { return corners(*a) < corners(*b); });
    qDebug() << "Possible Transformations: " << result.size();
    for (int n = 0; n < std::min(3, int(result.size())); ++n) {
        const auto &c = result[n];
        qDebug() << n << "CandCosts: " << c->cost << c->indexA << c->indexB << c->indexC << " | "
                 << c->reference->indexA << c->reference->indexB << c->reference->indexC;
    }
    return result;
}

// Judges each candidate by how many target points its motion brings within maxDist of a reference
// point of their own. It returns the index of the one with the most matches, then the smallest
// distance sum, or -1 if no candidate gave a motion. It also writes agreeing and support into the
// candidates, which are then handed on to the rival test.
int ConstellationTask::validateCandidates(QList<std::shared_ptr<SearchTriangle>> &candidates,
                                          QList<cv::Mat_<double>> &reference,
                                          QList<cv::Mat_<double>> &target, double maxDist,
                                          bool scale, bool *ambiguous)
{
    if (ambiguous)
        *ambiguous = false;
    TicTocHelper timer(QString("Validate %1 (%2)").arg(candidates.size()).arg(maxDist));
    auto task = getInstance();
    const int team = std::max(1, task->getThreads());
    int bestCount = -1;
    double bestSum = kHuge;
    int bestIndex = -1;
    std::mutex bestLock;
#pragma omp parallel num_threads(team)
    {
        const int nT = omp_get_num_threads();
        // Workers take every nT-th candidate: of four, worker 1 takes 1, 5, 9 and so on. No
        // candidate is visited twice, so its fields are written without a lock, and the low-cost
        // ones at the front of the sorted list are spread over the team.
        for (int k = omp_get_thread_num(); k < candidates.size() && !task->isTryStop(); k += nT) {
            const auto &C = candidates[k];
            const auto &P = C->reference;
            // Written as a negated comparison so that a cost that is not a number is skipped too.
            if (!P || !(C->cost < maxDist))
                continue;
            cv::Mat_<double> S = cv::Mat_<double>::eye(4, 4);
            cv::Mat_<double> M;
            bool ok = false;
            if (scale) {
                const double dAB = distance3(C->vertexA, C->vertexB),
                             dBC = distance3(C->vertexB, C->vertexC),
                             dCA = distance3(C->vertexC, C->vertexA);
                if (dAB > 0.0 && dBC > 0.0 && dCA > 0.0) {
                    // Here the ratio is reference to target, the opposite of the search: target
                    // edges 4, 6, 8 against reference edges 2, 3, 4 give 0.5, which shrinks the
                    // target to the reference's size.
                    const double s = (distance3(P->vertexA, P->vertexB) / dAB +
                                      distance3(P->vertexB, P->vertexC) / dBC +
                                      distance3(P->vertexC, P->vertexA) / dCA) /
                                     3.0;
                    S = scaleMatrix(s);
                    ok = cv::computeMotionFromCorrespondencesDirect(
                        P->vertexA, P->vertexB, P->vertexC, cv::Mat_<double>(S * C->vertexA),
                        cv::Mat_<double>(S * C->vertexB), cv::Mat_<double>(S * C->vertexC), M);
                }
            } else {
                ok = cv::computeMotionFromCorrespondencesDirect(
                    P->vertexA, P->vertexB, P->vertexC, C->vertexA, C->vertexB, C->vertexC, M);
            }
            if (!ok || M.empty())
                continue;
            // M leads from the reference to the scaled target, so its inverse leads back. S stands
            // on the right because a target point has to be scaled before that inverse applies.
            const cv::Mat_<double> Mt = cv::Mat_<double>(cv::invertMotion(M)) * S;
            QSet<int> matched;
            double sum = 0.0;
            C->agreeing.clear();
            C->support = 0;
            // The corners agree under their own motion whatever it is worth;
            // only the points beyond them tell one hypothesis from another.
            auto corner = [](const SearchTriangle &t, int index) {
                return index == t.indexA || index == t.indexB || index == t.indexC;
            };
            for (int ti = 0; ti < target.size(); ++ti) {
                const cv::Mat_<double> q = Mt * target[ti];
                double d2 = 0.0;
                const int nearest = nearestPoint(reference, q, d2);
                const double d = std::sqrt(d2);
                // Each reference point counts once, for the first target in list order that lands
                // on it. A later target nearest to the same point is not offered its second
                // nearest, so many targets crowding one point cannot raise the count.
                if (nearest >= 0 && d <= maxDist && !matched.contains(nearest)) {
                    matched.insert(nearest);
                    C->agreeing.append({ti, nearest});
                    // If the three corner pairs are among six matches, support is 3.
                    if (!corner(*C, ti) && !corner(*P, nearest))
                        ++C->support;
                    sum += d;
                }
            }
            // Count, sum and index have to change together, so the comparison and the update share
            // one lock.
            std::lock_guard<std::mutex> lock(bestLock);
            const int n = matched.size();
            // Of equal counts and sums the earlier candidate, whichever
            // worker got there first.
            if (n > bestCount ||
                (n == bestCount && (sum < bestSum || (sum == bestSum && k < bestIndex)))) {
                qDebug() << "Val New best: " << k << n << sum;
                bestCount = n;
                bestIndex = k;
                bestSum = sum;
            }
        }
    }
    if (bestIndex >= 0 && SearchTriangle::hasRival(candidates, bestIndex)) {
        qDebug() << "ConstellationTask::validateCandidates"
                 << " Ambiguous: another motion places nearly as many points";
        if (ambiguous)
            *ambiguous = true;
    }
    return bestIndex;
}

// Runs the whole search on the current transform element. On success the element receives the
// motion and two lists of equal length in which entry i of one belongs to entry i of the other. A
// failure after the type check sets an error code, but status bits changed and entries removed at
// the start stay that way.
bool ConstellationTask::searchGeoreferenceConstellation()
{
    auto transform = std::dynamic_pointer_cast<ElementTransform>(element);
    if (!transform)
        return false;
    const double maxDist = transform->getAssignMaxDist();
    const int type = transform->getTransformType();
    qDebug().noquote() << QString(47, QLatin1Char('+'));
    qDebug() << "Start searchGeoreferenceConstellation Constellation";
    qDebug() << "Assign Max Dist                  : " << maxDist;
    qDebug() << "Overlapping                      : " << transform->getOverlapping();
    qDebug() << "Geodetics                        : " << transform->geodetics.size();
    qDebug() << "Features                         : " << transform->features.size();
    qDebug() << "Angel Res for 3DS                : " << 2;
    qDebug() << "TransformType 0(2D),1(3D),2(3DS),3(2DNL),4(3DNL) : " << type;
    TicTocHelper timer(QString("Find Georef Constellation with %1 MaxDiff").arg(maxDist));

    QList<std::shared_ptr<ElementFeature>> geodetics, features;
    // Going backwards keeps the remaining indices valid while entries are removed, and prepending
    // restores the original order.
    for (int k = transform->geodetics.size() - 1; k >= 0; --k) {
        auto f = std::dynamic_pointer_cast<ElementFeature>(transform->geodetics[k]);
        if (f)
            f->setStatus(f->getStatus() | 0x5);
        // Entries with bit 0x2 set leave the element's own list as well, not just the search.
        if (!f || (f->getStatus() & 0x2))
            transform->geodetics.removeAt(k);
        else
            geodetics.prepend(f);
    }
    for (int k = transform->features.size() - 1; k >= 0; --k) {
        auto f = std::dynamic_pointer_cast<ElementFeature>(transform->features[k]);
        if (f)
            f->setStatus(f->getStatus() | 0x1);
        if (!f || (f->getStatus() & 0x2))
            transform->features.removeAt(k);
        else
            features.prepend(f);
    }

    // Points without a position stay in the element's lists but cannot be
    // searched.
    auto positioned = [](QList<std::shared_ptr<ElementFeature>> &list) {
        for (int k = list.size() - 1; k >= 0; --k)
            if (SearchGroup::toHomogeneous(list[k]->getPosition()).empty())
                list.removeAt(k);
    };
    positioned(geodetics);
    positioned(features);
    // From here reference[i] belongs to geodetics[i] and target[i] to features[i]; the pairing at
    // the end depends on it.
    QList<cv::Mat_<double>> reference, target;
    for (const auto &g : geodetics)
        reference.append(plusOffset(SearchGroup::toHomogeneous(g->getPosition()), g->getOffset()));
    for (const auto &f : features) {
        cv::Mat_<double> p = SearchGroup::toHomogeneous(f->getPosition());
        auto scan = std::dynamic_pointer_cast<ElementScan>(f->getParent());
        // The scan's pose brings features of different scans into one frame. The offset is added
        // after it and so is not turned by the pose.
        if (scan && !scan->getMotion().empty()) {
            cv::Mat pose;
            scan->getMotion().convertTo(pose, CV_64F);
            p = cv::Mat_<double>(pose * p);
        }
        target.append(plusOffset(p, f->getOffset()));
    }
    qDebug() << "Used Geodetics            : " << reference.size();
    qDebug() << "Used Features             : " << target.size();
    if (reference.size() < 3 || target.size() < 3) {
        setErrorCode(ktdefs::STATUSERROR_NOTENOUTHFEATURES);
        return false;
    }
    // With Z at zero on both sides, the same distance and triangle code works in the plane.
    if (type == 0 || type == 3) {
        qDebug() << "Force 2D: ";
        for (auto &p : reference)
            p(2) = 0.0;
        for (auto &p : target)
            p(2) = 0.0;
    }
    const bool scale = type == 2 || type == 3 || type == 4;
    qDebug() << (scale ? "+++ Search 3D Scale " : "+++ Search 2D/3D ");
    QList<std::shared_ptr<SearchTriangle>> candidates = searchBestFitMultiBucketScale(
        reference, target, maxDist, kAngleResolution, transform->getOverlapping(), scale);
    bool ambiguous = false;
    const int best = validateCandidates(candidates, reference, target, maxDist, scale, &ambiguous);
    qDebug() << "Candidates: " << candidates.size();
    if (best < 0) {
        setErrorCode(ktdefs::STATUSERROR_INDEPENDENTGRAPH);
        return false;
    }
    if (ambiguous) {
        // A regular layout fits itself turned or shifted: any motion chosen
        // among equals could be the wrong one.
        setErrorCode(STATUSERROR_AMBIGUOUS);
        return false;
    }
    qDebug() << "------ Best ----- " << best;
    const auto O = candidates[best];
    const auto Q = O->reference;
    O->print("Best Triangle");
    // Column c holds the same corner in both matrices, the target's in o and the reference's in m,
    // as homogeneous coordinates.
    cv::Mat_<double> o(4, 3), m(4, 3);
    const cv::Mat_<double> oc[3] = {O->vertexA, O->vertexB, O->vertexC};
    const cv::Mat_<double> qc[3] = {Q->vertexA, Q->vertexB, Q->vertexC};
    for (int c = 0; c < 3; ++c)
        for (int r = 0; r < 4; ++r) {
            o(r, c) = oc[c](r);
            m(r, c) = qc[c](r);
        }
    cv::Mat_<double> S = cv::Mat_<double>::eye(4, 4);
    if (scale) {
        // The search let no reference triangle with a zero edge through, so the divisions are
        // defined. Target edges 4, 6, 8 against 2, 3, 4 give s = 2, and the target is scaled by 1
        // / s = 0.5.
        const double s = (O->sideA / Q->sideA + O->sideB / Q->sideB + O->sideC / Q->sideC) / 3.0;
        qDebug() << "Estimated Scale: " << s;
        S = scaleMatrix(1.0 / s);
        o = S * o;
    }
    cv::Mat rigid;
    if (!cv::computeMotionFromCorrespondencesSVD(o, m, rigid)) {
        setErrorCode(ktdefs::STATUSERROR_INDEPENDENTGRAPH);
        return false;
    }
    // The complete motion from target to reference: scale first, then the rigid part estimated
    // from the scaled corners.
    const cv::Mat_<double> motion = cv::Mat_<double>(rigid) * S;
    qDebug() << "Egde Cost pA: " << distance3(cv::Mat_<double>(motion * O->vertexA), Q->vertexA);
    qDebug() << "Egde Cost pB: " << distance3(cv::Mat_<double>(motion * O->vertexB), Q->vertexB);
    qDebug() << "Egde Cost pC: " << distance3(cv::Mat_<double>(motion * O->vertexC), Q->vertexC);
    cv::printMatrix(motion, "Best Motion");

    // Each feature lands nearest to one geodetic point; of several features
    // on one point the closest takes it, whatever their list order.
    const int n = target.size();
    QVector<int> nearest(n, -1);
    QVector<double> distance(n, kHuge);
    for (int i = 0; i < n; ++i) {
        setStatus(tr("Assign %1 of %2").arg(i).arg(n), i + 1, n);
        double d2 = 0.0;
        nearest[i] = nearestPoint(reference, cv::Mat_<double>(motion * target[i]), d2);
        distance[i] = std::sqrt(d2);
        qDebug() << "Subind/dMax: " << nearest[i] << distance[i] << " > " << maxDist;
    }
    QVector<int> order(n);
    std::iota(order.begin(), order.end(), 0);
    // The stable sort lets the earlier feature win when distances are equal.
    std::stable_sort(order.begin(), order.end(),
                     [&](int a, int b) { return distance[a] < distance[b]; });
    QVector<bool> taken(reference.size(), false), assigned(n, false);
    for (int i : order) {
        // Of two features 0.02 and 0.01 away from the same point, the second is visited first and
        // takes it; the first stays unpaired rather than moving to another point.
        if (nearest[i] < 0 || !(distance[i] <= maxDist) || taken[nearest[i]])
            continue;
        taken[nearest[i]] = true;
        assigned[i] = true;
    }
    QList<std::shared_ptr<Element>> pairedGeodetics, pairedFeatures;
    // Runs in list order, not by distance, so the paired lists keep the order of the features.
    for (int i = 0; i < n; ++i) {
        if (!assigned[i])
            continue;
        const auto &g = geodetics[nearest[i]];
        const auto &f = features[i];
        pairedGeodetics.append(g);
        pairedFeatures.append(f);
        // Clears every bit but 0x4: a geodetic raised to 0x5 at the start ends at 0x4, a feature
        // at 0x1 ends at 0. Unpaired elements keep the bits set at the start.
        g->setStatus(g->getStatus() & 0x4);
        f->setStatus(f->getStatus() & 0x4);
        if (auto scan = std::dynamic_pointer_cast<ElementScan>(f->getParent()))
            qDebug() << i << " of " << n << " Pair G/F: " << g->getName() << " / " << f->getName()
                     << scan->getName() << distance[i];
    }
    transform->setMotion(cv::Mat(motion).clone());
    // Replaces the lists by the pairs, so elements without a partner drop out of the transform.
    transform->geodetics = pairedGeodetics;
    transform->features = pairedFeatures;
    setStatus(QString(), 0, 100);
    return true;
}
