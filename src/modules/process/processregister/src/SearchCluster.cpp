#include "SearchCluster.h"

#include "ObservedRegion.h"
#include "ParallelWorkers.h"
#include "RegistrationTask.h"
#include "SearchEvidence.h"
#include "SearchGroup.h"
#include "SearchTriangle.h"
#include "elements/ElementFeatures.h"
#include "elements/ElementGHMRelative.h"
#include "elements/ElementRegisterScan.h"
#include "elements/ElementRegistration.h"
#include "foundation/ConfigFileHandler.h"
#include "foundation/cputimer.h"
#include "geometry/Triangle.h"
#include "matrix/matrixMotions.h"
#include "matrix/matrixMotionsEstimate.h"

#include <QDebug>
#include <QSet>

#include <opencv2/core/affine.hpp>

#include <algorithm>
#include <array>
#include <atomic>
#include <cmath>
#include <exception>
#include <functional>
#include <limits>
#include <malloc.h>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <tuple>
#include <unordered_map>
#include <vector>

namespace {

// A mark at or above this holds a connection through features named by hand.
constexpr int kManualMark = 1000000;
// How often the groups are weighed and split while the rounds go on, in
// all: each time the rounds join nothing more, or have joined every scan.
constexpr int kApartSplits = 2;

// Whether naming the triangle's corner pairs alike would merge two different
// names that both carry a feature named by hand, in the features of both
// groups.
bool manualNameConflict(const std::shared_ptr<SearchTriangle> &t,
                        const QList<std::shared_ptr<ElementFeature>> &all)
{
    if (!t || !t->reference)
        return false;
    const auto &r = t->reference;
    const std::shared_ptr<ElementFeature> theirs[3] = {r->featureA, r->featureB, r->featureC};
    const std::shared_ptr<ElementFeature> mine[3] = {t->featureA, t->featureB, t->featureC};
    for (int c = 0; c < 3; ++c) {
        if (!theirs[c] || !mine[c] || theirs[c]->getName() == mine[c]->getName())
            continue;
        bool aManual = false, bManual = false;
        for (const auto &f : all) {
            if (!SearchGroup::isManual(f))
                continue;
            aManual = aManual || f->getName() == theirs[c]->getName();
            bManual = bManual || f->getName() == mine[c]->getName();
        }
        if (aManual && bManual)
            return true;
    }
    return false;
}

// A board of a group: its index in the group's unique features, its place
// and its normal in the group's frame, and the squared distance within which
// it agrees with another.
struct Board
{
    int index;
    cv::Vec3d p, n;
    double var;
};

// Multiple of a board's expected accuracy within which the corners of two
// board triangles agree. A join on three boards has no fourth feature to
// refute a triangle congruent by chance, so its corners must agree as
// closely as boards are found, not as loosely as features are named alike.
constexpr double kBoardCornerAgreement = 3.0;

// Board triangles a pair of groups may offer before the search stops
// looking: more are a regular layout, not a join.
constexpr int kMaxBoardCandidates = 64;

// Feature pairs (the product of two groups' features) from which a pair
// search is large: its walk takes seconds and is shared among workers well.
constexpr qint64 kLargeSearch = 100000;

// Workers for jobs of the given sizes run side by side, at least one each and
// the rest one at a time to the job with the most work per worker.
std::vector<int> shareWorkers(int team, const std::vector<qint64> &sizes)
{
    std::vector<int> shares(sizes.size(), 1);
    for (int left = team - int(sizes.size()); left > 0 && !sizes.empty(); --left) {
        size_t most = 0;
        for (size_t k = 1; k < sizes.size(); ++k)
            if (double(sizes[k]) / shares[k] > double(sizes[most]) / shares[most])
                most = k;
        ++shares[most];
    }
    return shares;
}

std::vector<Board> boardsOf(const QList<std::shared_ptr<ElementFeature>> &unique, double D)
{
    std::vector<Board> boards;
    for (int k = 0; k < unique.size(); ++k) {
        const cv::Vec3d n = SearchGroup::boardNormal(unique[k]);
        const cv::Mat_<double> g = SearchGroup::toHomogeneous(unique[k]->getGlobalPosition());
        if (n == cv::Vec3d() || g.empty())
            continue;
        const double a = unique[k]->getExpAccuracy() * D;
        boards.push_back({k, cv::Vec3d(g(0), g(1), g(2)), n, a * a});
    }
    return boards;
}

cv::Mat_<double> column(const cv::Vec3d &v)
{
    return (cv::Mat_<double>(4, 1) << v[0], v[1], v[2], 1.0);
}

double boardAngle(const Board &a, const Board &b, const Board &c)
{
    return minTriangleAngle(column(a.p), column(b.p), column(c.p));
}

std::shared_ptr<SearchTriangle> boardTriangle(const QList<std::shared_ptr<ElementFeature>> &unique,
                                              const Board *const (&corners)[3])
{
    auto t = std::make_shared<SearchTriangle>();
    cv::Mat_<double> *vertex[3] = {&t->vertexA, &t->vertexB, &t->vertexC};
    int *index[3] = {&t->indexA, &t->indexB, &t->indexC};
    std::shared_ptr<ElementFeature> *feature[3] = {&t->featureA, &t->featureB, &t->featureC};
    for (int c = 0; c < 3; ++c) {
        *vertex[c] = column(corners[c]->p);
        *index[c] = corners[c]->index;
        *feature[c] = unique.at(corners[c]->index);
    }
    t->updateEdgeLengths();
    return t;
}

// The unique features of a group in its frame: place, the squared distance
// within which they agree, and for a board with a normal that normal (zero
// for the others).
struct Placed
{
    std::vector<cv::Vec3d> p, n;
    std::vector<double> var;
};

Placed placedOf(const QList<std::shared_ptr<ElementFeature>> &unique, double D)
{
    Placed placed;
    for (const auto &f : unique) {
        const cv::Mat_<double> g = SearchGroup::toHomogeneous(f->getGlobalPosition());
        const double a = f->getExpAccuracy() * D;
        placed.p.push_back(g.empty() ? cv::Vec3d(NAN, NAN, NAN) : cv::Vec3d(g(0), g(1), g(2)));
        placed.n.push_back(cv::Vec3d(0.0, 0.0, 0.0));
        placed.var.push_back(a * a);
    }
    for (const Board &b : boardsOf(unique, D))
        placed.n[size_t(b.index)] = b.n;
    return placed;
}

// The features of from that motion brings where the scans of to would have
// found them and found nothing; the corners are left out.
int unseen(const Placed &from, const Placed &to, const ObservedRegion &region,
           const cv::Matx44d &motion, const int (&corners)[3])
{
    const cv::Matx33d R = motion.get_minor<3, 3>(0, 0);
    int count = 0;
    for (int k = 0; k < int(from.p.size()); ++k) {
        if (k == corners[0] || k == corners[1] || k == corners[2] ||
            std::isnan(from.p[size_t(k)][0]))
            continue;
        const cv::Vec4d m = motion * cv::Vec4d(from.p[size_t(k)][0], from.p[size_t(k)][1],
                                               from.p[size_t(k)][2], 1.0);
        const cv::Vec3d q(m[0], m[1], m[2]);
        if (!region.finds(q, R * from.n[size_t(k)]))
            continue;
        bool near = false;
        for (size_t o = 0; o < to.p.size() && !near; ++o) {
            const cv::Vec3d d = to.p[o] - q;
            near = d.dot(d) < ObservedRegion::NothingThere * (from.var[size_t(k)] + to.var[o]);
        }
        count += near ? 0 : 1;
    }
    return count;
}

// The boards of either side of a board search, the side with fewer boards as
// small: its triangles are looked for among the edges of the other.
struct BoardSides
{
    const QList<std::shared_ptr<ElementFeature>> &uniqueOwn, &uniquePartner;
    const std::vector<Board> &small, &large;
    const bool ownSmall;
};

// The edges between the large side's boards, shortest first.
struct BoardEdge
{
    double d;
    int a, b;
};

std::vector<BoardEdge> boardEdges(const std::vector<Board> &large)
{
    std::vector<BoardEdge> edges;
    for (int a = 0; a < int(large.size()); ++a)
        for (int b = a + 1; b < int(large.size()); ++b)
            edges.push_back({cv::norm(large[size_t(a)].p - large[size_t(b)].p), a, b});
    std::sort(edges.begin(), edges.end(),
              [](const BoardEdge &x, const BoardEdge &y) { return x.d < y.d; });
    return edges;
}

// The candidate of the small side's corners I, J, K on the large side's A, B,
// C where the motion between them takes the small side's normals onto the
// large side's: a wrong board among the corners faces elsewhere. Null
// otherwise.
std::shared_ptr<SearchTriangle> boardCandidate(const BoardSides &sides, const Board &I,
                                               const Board &J, const Board &K, const Board &A,
                                               const Board &B, const Board &C)
{
    cv::Mat_<double> M;
    if (!cv::computeMotionFromCorrespondencesDirect(column(I.p), column(J.p), column(K.p),
                                                    column(A.p), column(B.p), column(C.p), M) ||
        M.rows < 3 || M.cols < 3)
        return nullptr;
    const double cosAgreement = std::cos(SearchGroup::BoardNormalAgreement);
    bool agree = true;
    const std::pair<const Board *, const Board *> pairs[3] = {{&I, &A}, {&J, &B}, {&K, &C}};
    for (const auto &pr : pairs) {
        const cv::Vec3d &u = pr.first->n;
        cv::Vec3d m;
        for (int r = 0; r < 3; ++r)
            m[r] = M(r, 0) * u[0] + M(r, 1) * u[1] + M(r, 2) * u[2];
        agree = agree && m.dot(pr.second->n) >= cosAgreement * cv::norm(m);
    }
    if (!agree)
        return nullptr;
    const Board *const smallCorners[3] = {&I, &J, &K};
    const Board *const largeCorners[3] = {&A, &B, &C};
    auto t = boardTriangle(sides.uniqueOwn, sides.ownSmall ? smallCorners : largeCorners);
    t->reference = boardTriangle(sides.uniquePartner, sides.ownSmall ? largeCorners : smallCorners);
    return t;
}

// The triangles of the large side congruent with the small side's I, J, K
// (no narrower than the weak angle, when given), appended to candidates up to
// kMaxBoardCandidates.
void boardFits(const BoardSides &sides, const std::vector<BoardEdge> &edges, double maxVar,
               double weakAngle, const Board &I, const Board &J, const Board &K,
               QList<std::shared_ptr<SearchTriangle>> &candidates)
{
    const std::vector<Board> &large = sides.large;
    const double dIJ = cv::norm(I.p - J.p), dJK = cv::norm(J.p - K.p), dIK = cv::norm(I.p - K.p);
    const double reach = std::sqrt(I.var + J.var + 2.0 * maxVar);
    auto first = std::lower_bound(edges.begin(), edges.end(), dIJ - reach,
                                  [](const BoardEdge &e, double d) { return e.d < d; });
    for (auto e = first; e != edges.end() && e->d <= dIJ + reach; ++e)
        for (const auto &ab : {std::make_pair(e->a, e->b), std::make_pair(e->b, e->a)}) {
            const Board &A = large[size_t(ab.first)], &B = large[size_t(ab.second)];
            if (std::pow(cv::norm(A.p - B.p) - dIJ, 2) > I.var + J.var + A.var + B.var)
                continue;
            for (int c = 0; c < int(large.size()); ++c) {
                if (c == ab.first || c == ab.second)
                    continue;
                const Board &C = large[size_t(c)];
                if (std::pow(cv::norm(B.p - C.p) - dJK, 2) > J.var + K.var + B.var + C.var ||
                    std::pow(cv::norm(A.p - C.p) - dIK, 2) > I.var + K.var + A.var + C.var)
                    continue;
                if (weakAngle > 0.0 && boardAngle(A, B, C) < weakAngle)
                    continue;
                if (auto t = boardCandidate(sides, I, J, K, A, B, C))
                    candidates.append(t);
            }
        }
}

// Every board triangle of the small side with its congruent ones of the
// large side, up to kMaxBoardCandidates, until stopped.
QList<std::shared_ptr<SearchTriangle>> boardCandidates(const BoardSides &sides, double weakAngle,
                                                       const std::function<bool()> &stopped)
{
    const std::vector<BoardEdge> edges = boardEdges(sides.large);
    double maxVar = 0.0;
    for (const Board &b : sides.large)
        maxVar = std::max(maxVar, b.var);
    const std::vector<Board> &small = sides.small;
    QList<std::shared_ptr<SearchTriangle>> candidates;
    const int n = int(small.size());
    for (int i = 0; i < n && candidates.size() < kMaxBoardCandidates && !stopped(); ++i)
        for (int j = i + 1; j < n && candidates.size() < kMaxBoardCandidates; ++j)
            for (int k = j + 1; k < n && candidates.size() < kMaxBoardCandidates; ++k) {
                const Board &I = small[size_t(i)], &J = small[size_t(j)], &K = small[size_t(k)];
                if (weakAngle > 0.0 && boardAngle(I, J, K) < weakAngle)
                    continue;
                boardFits(sides, edges, maxVar, weakAngle, I, J, K, candidates);
            }
    return candidates;
}

// A triangle congruent by chance brings the rest of its group where the
// other group's scans looked and saw nothing; the boards' normals do not tell
// it when the boards stand on parallel walls. Each candidate's unmatched
// features set, and refuted where there are any.
void refuteUnseenBoards(QList<std::shared_ptr<SearchTriangle>> &candidates, const SearchGroup &own,
                        const SearchGroup &partner, const BoardSides &sides, double D)
{
    const Placed placedOwn = placedOf(sides.uniqueOwn, D),
                 placedPartner = placedOf(sides.uniquePartner, D);
    const ObservedRegion lookedOwn(own), lookedPartner(partner);
    for (const auto &t : candidates) {
        cv::Mat_<double> M;
        if (!cv::computeMotionFromCorrespondencesDirect(
                t->vertexA, t->vertexB, t->vertexC, t->reference->vertexA, t->reference->vertexB,
                t->reference->vertexC, M) ||
            M.rows != 4 || M.cols != 4) {
            t->refuted = true;
            continue;
        }
        const cv::Matx44d there(M);
        const cv::Matx44d back(cv::Mat(cv::invertMotion(M)));
        const int ownCorners[3] = {t->indexA, t->indexB, t->indexC};
        const int partnerCorners[3] = {t->reference->indexA, t->reference->indexB,
                                       t->reference->indexC};
        t->unmatched = std::max(unseen(placedOwn, placedPartner, lookedPartner, there, ownCorners),
                                unseen(placedPartner, placedOwn, lookedOwn, back, partnerCorners));
        // Stricter than the corner search, which lets as many unseen as agree
        // pass: along a corridor of boards three unseen let triangles
        // congruent by chance through. A true join refused stays apart and
        // says so.
        t->refuted = t->unmatched > 0;
    }
}

// Four agreeing features close together fix the place of what a join puts
// on them, but turn it only as well as their spread allows: a millimetre
// of noise over half a metre turns it by two milliradians.
constexpr double kNarrowSpread = 1.0;

// A feature this near one of another scan may be that one, placed by a chain
// of joins that drifts a decimetre or two before the adjustment.
constexpr double kUnseenNear = 0.3;

// Whether two scans standing on one spot saw too differently to stand there
// both: what either saw within the other's reach, with nothing of the
// other's near, no pillar hid from the other. The features are in one frame,
// each scan's reach squared.
bool seenApartFromOneSpot(const std::vector<cv::Vec3d> &a, const cv::Vec3d &fromA, double reachA2,
                          const std::vector<cv::Vec3d> &b, const cv::Vec3d &fromB, double reachB2)
{
    auto nearAny = [](const cv::Vec3d &x, const std::vector<cv::Vec3d> &in) {
        return std::any_of(in.begin(), in.end(), [&](const cv::Vec3d &y) {
            const cv::Vec3d d = y - x;
            return d.dot(d) < kUnseenNear * kUnseenNear;
        });
    };
    auto within = [](const cv::Vec3d &x, const cv::Vec3d &from, double reach2) {
        const cv::Vec3d d = x - from;
        return d.dot(d) <= reach2;
    };
    int shared = 0, missed = 0;
    for (const cv::Vec3d &x : a) {
        if (nearAny(x, b))
            ++shared;
        else if (within(x, fromB, reachB2))
            ++missed;
    }
    for (const cv::Vec3d &y : b)
        if (!nearAny(y, a) && within(y, fromA, reachA2))
            ++missed;
    return missed >= 2 && SearchGroup::OneSpotShare * missed >= shared;
}

// The spread of points across their longest extent (the root of the second
// largest variance), which bounds how well they fix a turn.
double spreadOf(const QList<cv::Vec3d> &points)
{
    const int n = points.size();
    if (n < 3)
        return 0.0;
    cv::Vec3d mean(0.0, 0.0, 0.0);
    for (const auto &x : points)
        mean += x / double(n);
    cv::Matx33d scatter = cv::Matx33d::zeros();
    for (const auto &x : points) {
        const cv::Vec3d d = x - mean;
        scatter += d * d.t() * (1.0 / n);
    }
    cv::Vec3d values;
    cv::eigen(scatter, values);
    return std::sqrt(std::max(values[1], 0.0));
}

// The spread of a join's agreeing features when it rests on four; infinite
// for more.
double joinSpread(const SearchTriangle &t)
{
    if (t.agreeingOwn.isEmpty() || t.agreeingOwn.size() > 4)
        return std::numeric_limits<double>::infinity();
    QList<cv::Vec3d> points;
    for (const auto &x : t.agreeingOwn)
        points.append(x);
    return spreadOf(points);
}

QString motionText(const cv::Mat_<double> &m)
{
    if (m.rows != 4 || m.cols != 4)
        return QStringLiteral("(none)");
    const cv::Mat p = cv::motion2Params(m);
    return QString("(%1, %2, %3) m, (%4, %5, %6) rad")
        .arg(p.at<double>(0), 0, 'f', 3)
        .arg(p.at<double>(1), 0, 'f', 3)
        .arg(p.at<double>(2), 0, 'f', 3)
        .arg(p.at<double>(3), 0, 'f', 4)
        .arg(p.at<double>(4), 0, 'f', 4)
        .arg(p.at<double>(5), 0, 'f', 4);
}

// The pose of a scan in its group's frame; empty for any other element and
// for a scan without one.
cv::Mat scanPose(const std::shared_ptr<Element> &e)
{
    cv::Mat pose;
    if (e->getType() == ElementType::Scan)
        std::static_pointer_cast<ElementScan>(e)->getMotion().convertTo(pose, CV_64F);
    return pose.rows == 4 && pose.cols == 4 ? pose : cv::Mat();
}

cv::Vec3d placedPosition(const cv::Mat &pose, const cv::Mat &position)
{
    const cv::Mat_<double> x = SearchGroup::toHomogeneous(position);
    if (x.empty())
        return cv::Vec3d(NAN, NAN, NAN);
    const cv::Mat_<double> g = cv::Mat_<double>(pose) * x;
    return cv::Vec3d(g(0), g(1), g(2));
}

// Whether two poses put a scan at one place: what it saw within its reach
// then lies a few centimetres apart at most, as two motions of one
// explanation give it.
bool samePlace(const cv::Matx44d &a, const cv::Matx44d &b)
{
    for (int r = 0; r < 3; ++r) {
        for (int c = 0; c < 3; ++c)
            if (std::abs(a(r, c) - b(r, c)) > 0.002)
                return false;
        if (std::abs(a(r, 3) - b(r, 3)) > 0.05)
            return false;
    }
    return true;
}

// Motions kept of each pair of scans: the weighing asks for the best
// alternative, and a regular layout offers a pair dozens of motions.
constexpr int kKeptMotions = 4;
// Motions of a scan outside the group that the weighing pairs, its
// strongest: every two make an alternative. On a road of a thousand scans
// one scan matches each of five hundred placed ones on the posts, two
// thousand motions and four million pairs of them; a scan in the middle of
// a symmetric hall meets a group at a hundred at most.
constexpr int kOutsideMotions = 128;

// A join is firm when its agreement beyond any pattern outweighs the best
// alternative's as one explanation outweighs another in a pair's search.
constexpr int kFirmMargin = SearchGroup::FirmMargin;
constexpr bool outweighs(int count, int rival)
{
    return SearchGroup::outweighs(count, rival);
}
constexpr int kChancePairs = SearchGroup::ChancePairs;
// Features seen by two or more scans, placed where another scan measured
// empty space, with a join on the way from that scan to them: one may be a
// sphere moved between two setups; two are a placement the scans' points
// refute.
constexpr int kMeasuredEmpty = 2;
// What rounding may add to a distance between placed features, in metres,
// even in map coordinates.
constexpr double kBoxSlack = 1e-3;
// Agreement across a join at most this: four features, a triangle and one
// more, are weighed by how widely they spread as well.
constexpr int kFewAgree = 4;

// A copy of what a join agrees on, elsewhere in the layout, rivals the join
// with the features that meet placed ones there. It is looked for across
// joins that agree on at most kCopyMost features beyond any pattern (beyond
// that, a copy to matter would hold six or more, and a pair of scans that
// saw both places shows it in its own search), from two of them at most
// kCopySpan metres apart and kCopyLeast apart across, as pairs of placed
// features alike in kind and spacing within kCopyTolerance: a few times the
// features' noise and what a milliradian turns over ten metres, well short
// of what chance lays on three features among dense targets.
constexpr int kCopyMost = 11;
constexpr double kCopySpan = 15.0;
constexpr double kCopyLeast = 0.5;
constexpr double kCopyTolerance = 0.03;
// A copy lies elsewhere: a feature it is laid from moves this far (metres) at
// least, further than the chained poses drift, nearer than any room or storey
// repeats.
constexpr double kCopyApart = 1.0;
// Two features fit some other two almost anywhere: a copy lays three at least.
constexpr int kCopyLaid = 3;

// Elements lying end to end, for a loop over them.
template <typename T> struct Run
{
    T *first, *last;
    T *begin() const { return first; }
    T *end() const { return last; }
};

// A hash of a few whole numbers, for the cells of a place and the bins of a
// motion.
struct NumbersHash
{
    template <size_t N> size_t operator()(const std::array<qint64, N> &numbers) const
    {
        quint64 h = 0;
        for (const qint64 v : numbers)
            h = (h ^ quint64(v)) * 0x100000001b3ULL + 0x9e3779b97f4a7c15ULL;
        return size_t(h ^ (h >> 29));
    }
};

// Points filed by cells of half a metre, for the points near a place. The
// weighing asks it for every feature of a side under every motion that may
// rival a join, millions of times on a long road: the cells are filed by
// hash, marked in bits laid out by place, and the visit is inlined.
class FeatureCells
{
public:
    FeatureCells(size_t count, const std::function<cv::Vec3d(size_t)> &at)
    {
        cells.reserve(count);
        while (mask < 64 * count && mask < kMostBits)
            mask = 2 * mask + 1;
        occupied.assign(mask / 64 + 1, 0);
        for (size_t k = 0; k < count; ++k) {
            const cv::Vec3d x = at(k);
            if (std::isfinite(x[0]) && std::isfinite(x[1]) && std::isfinite(x[2])) {
                const Key c = key(x);
                cells[c].push_back(k);
                const size_t bit = bitOf(c) & mask;
                occupied[bit / 64] |= quint64(1) << (bit % 64);
            }
        }
    }
    // Calls found for every point filed in a cell within r of x (and some
    // farther).
    template <typename Found> void near(const cv::Vec3d &x, double r, const Found &found) const
    {
        if (!(std::isfinite(x[0]) && std::isfinite(x[1]) && std::isfinite(x[2])))
            return;
        Key lo{}, hi{};
        for (size_t a = 0; a < 3; ++a) {
            lo[a] = cell(x[a] - r);
            hi[a] = cell(x[a] + r);
        }
        for (qint64 i = lo[0]; i <= hi[0]; ++i)
            for (qint64 j = lo[1]; j <= hi[1]; ++j)
                for (qint64 k = lo[2]; k <= hi[2]; ++k) {
                    const Key c{i, j, k};
                    const size_t bit = bitOf(c) & mask;
                    if (!(occupied[bit / 64] >> (bit % 64) & 1))
                        continue;
                    const auto it = cells.find(c);
                    if (it != cells.end())
                        for (const size_t p : it->second)
                            found(p);
                }
    }

    // Whether near(x, r) visits the cell that holds p.
    static bool visits(const cv::Vec3d &x, double r, const cv::Vec3d &p)
    {
        if (!(std::isfinite(x[0]) && std::isfinite(x[1]) && std::isfinite(x[2])))
            return false;
        for (size_t a = 0; a < 3; ++a) {
            const qint64 at = cell(p[a]);
            if (at < cell(x[a] - r) || at > cell(x[a] + r))
                return false;
        }
        return true;
    }

private:
    static constexpr double kCell = 0.5;
    using Key = std::array<qint64, 3>;
    // Taken six times for every place the weighing asks about, inlined
    // there: the floor is worked out here, for the library's is a call on
    // the processors the build aims at.
    static qint64 cell(double v)
    {
        const double q = std::clamp(v * (1.0 / kCell), -4e15, 4e15);
        const qint64 t = qint64(q);
        return double(t) > q ? t - 1 : t;
    }
    static Key key(const cv::Vec3d &x) { return {cell(x[0]), cell(x[1]), cell(x[2])}; }
    // A cell's bit, its neighbours' near it: the places asked for one side
    // under one motion lie together, and so do their bits, which hashed
    // apart missed the cache at nearly every question. Cells far apart
    // share bits as hashed ones do; the map tells them apart.
    static size_t bitOf(const Key &c)
    {
        return size_t((quint64(c[0]) << 12) + (quint64(c[1]) << 6) + quint64(c[2]));
    }
    std::unordered_map<Key, std::vector<size_t>, NumbersHash> cells;
    // A bit for the cells that may hold a point, by their hash (about 64
    // bits a point, half a megabyte at most): most places asked hold none,
    // and the bits, unlike the map, stay in the cache.
    static constexpr size_t kMostBits = (size_t(1) << 22) - 1;
    size_t mask = 63;
    std::vector<quint64> occupied;
};

// The box that holds some points, for what lies too far from them to meet
// any.
struct Box
{
    cv::Vec3d lo = cv::Vec3d::all(std::numeric_limits<double>::infinity());
    cv::Vec3d hi = cv::Vec3d::all(-std::numeric_limits<double>::infinity());

    void add(const cv::Vec3d &x)
    {
        if (!(std::isfinite(x[0]) && std::isfinite(x[1]) && std::isfinite(x[2])))
            return;
        for (int i = 0; i < 3; ++i) {
            lo[i] = std::min(lo[i], x[i]);
            hi[i] = std::max(hi[i], x[i]);
        }
    }
    void add(const Box &b)
    {
        for (int i = 0; i < 3; ++i) {
            lo[i] = std::min(lo[i], b.lo[i]);
            hi[i] = std::max(hi[i], b.hi[i]);
        }
    }
    bool empty() const { return !(lo[0] <= hi[0]); }
    // Whether some point within r of x may lie in the box.
    bool near(const cv::Vec3d &x, double r) const
    {
        if (empty())
            return false;
        double d2 = 0.0;
        for (int i = 0; i < 3; ++i) {
            const double d = std::max({lo[i] - x[i], 0.0, x[i] - hi[i]});
            d2 += d * d;
        }
        return d2 <= r * r;
    }
};

// A shift that lays this many pairs of one scan's features on each other
// is a pattern the layout repeats (columns on a grid, posts along a road,
// the same spheres on two floors of a stairwell); by chance, with features
// no nearer each other than centimetres, it lays two at most.
constexpr int kSelfShiftPairs = 4;

// Two motions of one pair of scans whose turns differ by this much (radians)
// about an upright axis (the cosine of its tilt at least kUpright), each
// pairing at least kTurnedPairs features that no shift within one scan
// repeats, lay what the scans saw onto itself turned. A turned motion on a
// grid's columns is common where a scan saw too few of them to show a
// shift; where a scan looked and saw nothing at the other motion's place for
// a feature, that feature stays the floor's own.
constexpr double kLeastTurn = 0.1;
constexpr double kUpright = 0.99;
constexpr int kTurnedPairs = 3;

// The features of one scan that a shift lays on another feature of the same
// scan, with kSelfShiftPairs pairs or more agreeing on that shift: each is
// met at two places by whatever matches the scan, so no join rests on them
// alone. A scan knows this before anything is placed, so it holds whatever
// the order of the rounds.
std::vector<const ElementFeature *> selfRepeated(const ElementScan &scan, double D)
{
    struct At
    {
        const ElementFeature *f;
        cv::Vec3d x;
        double tolerance;
        int type;
    };
    std::vector<At> at;
    for (const auto &f : scan.getFeatures()) {
        if (f->getStatus() & SearchGroup::FeatureDisabled)
            continue;
        const cv::Mat_<double> x = SearchGroup::toHomogeneous(f->getPosition());
        if (!x.empty())
            at.push_back({f.get(), cv::Vec3d(x(0), x(1), x(2)),
                          3.0 * std::max(f->getExpAccuracy(), 0.0) * D, f->getType()});
    }
    // Every shift from one feature to a later one of its kind, with the
    // widest disagreement two such shifts may show and still be one.
    struct Shift
    {
        cv::Vec3d d;
        double tolerance;
        int from, to;
    };
    std::vector<Shift> shifts;
    for (int i = 0; i < int(at.size()); ++i)
        for (int j = 0; j < int(at.size()); ++j) {
            if (i == j || at[size_t(i)].type != at[size_t(j)].type)
                continue;
            const cv::Vec3d d = at[size_t(j)].x - at[size_t(i)].x;
            const double tolerance = at[size_t(i)].tolerance + at[size_t(j)].tolerance;
            // One way round: a shift and its opposite pair the same features.
            const bool forward =
                d[0] > 0.0 || (d[0] == 0.0 && (d[1] > 0.0 || (d[1] == 0.0 && d[2] > 0.0)));
            if (forward && cv::norm(d) > 2.0 * tolerance)
                shifts.push_back({d, tolerance, i, j});
        }
    const FeatureCells cells(shifts.size(), [&](size_t k) { return shifts[k].d; });
    std::vector<char> repeats(at.size(), 0);
    std::vector<size_t> alike;
    for (const Shift &s : shifts) {
        if (repeats[size_t(s.from)] && repeats[size_t(s.to)])
            continue;
        alike.clear();
        cells.near(s.d, 2.0 * s.tolerance, [&](size_t k) {
            const Shift &o = shifts[k];
            if (cv::norm(o.d - s.d) <= std::max(s.tolerance, o.tolerance))
                alike.push_back(k);
        });
        if (int(alike.size()) < kSelfShiftPairs)
            continue;
        for (const size_t k : alike) {
            repeats[size_t(shifts[k].from)] = 1;
            repeats[size_t(shifts[k].to)] = 1;
        }
    }
    std::vector<const ElementFeature *> found;
    for (size_t k = 0; k < at.size(); ++k)
        if (repeats[k])
            found.push_back(at[k].f);
    return found;
}

// A name no feature holds yet, from a shared one: "<shared>_<n>", the
// first n free; it is taken from then on.
QString freshName(const QString &shared, QSet<QString> &taken)
{
    QString name;
    for (int n = 1; name.isEmpty() || taken.contains(name); ++n)
        name = QString("%1_%2").arg(shared).arg(n);
    taken.insert(name);
    return name;
}

// A scan that leaves its group may have tied features of scans that stay to
// one name through its own place: placed wrong, its copy of one sphere lay on
// another, and the features of both kept scans took one name although they lie
// metres apart, which no fit of the group can meet (the fit and the adjustment
// then end without a result). Of each name the leaving features held, the kept
// features that lie together within the distance the naming allows keep it:
// those with a feature named by hand or a geodetic point of that name among
// them (the user's word), else the most of them; each other such set takes a
// name of its own.
void partNamesLeftBehind(SearchGroup &group, const QSet<QString> &touched, QSet<QString> &taken)
{
    if (touched.isEmpty())
        return;
    struct Holder
    {
        std::shared_ptr<ElementFeature> f;
        cv::Vec3d at;
        bool anchor;
    };
    // By name in order, so that every run parts and logs them alike.
    std::map<QString, std::vector<Holder>> byName;
    auto hold = [&](const std::shared_ptr<ElementFeature> &f, const cv::Mat_<double> &pose) {
        if (!touched.contains(f->getName()))
            return;
        const cv::Mat_<double> local = SearchGroup::toHomogeneous(f->getPosition());
        if (local.empty())
            return;
        const cv::Mat_<double> g = pose.empty() ? local : cv::Mat_<double>(pose * local);
        const bool anchor = pose.empty() || SearchGroup::isManual(f);
        byName[f->getName()].push_back({f, cv::Vec3d(g(0), g(1), g(2)), anchor});
    };
    for (const auto &e : group.getElements()) {
        if (e->getType() == ElementType::GeodeticPoint) {
            hold(std::static_pointer_cast<ElementFeature>(e), {});
            continue;
        }
        if (e->getType() != ElementType::Scan)
            continue;
        const auto scan = std::static_pointer_cast<ElementScan>(e);
        const cv::Mat_<double> pose = SearchGroup::poseOf(*scan);
        if (pose.empty())
            continue;
        for (const auto &f : scan->getFeatures())
            hold(f, pose);
    }
    const double D = group.getDistanceFactor();
    for (auto &[shared, h] : byName) {
        if (h.size() < 2)
            continue;
        // Sets of features linked within the naming's distance, one after
        // another from the first feature not yet in a set.
        std::vector<int> set(h.size(), -1);
        int sets = 0;
        for (size_t seed = 0; seed < h.size(); ++seed) {
            if (set[seed] >= 0)
                continue;
            set[seed] = sets;
            std::vector<size_t> open{seed};
            while (!open.empty()) {
                const size_t a = open.back();
                open.pop_back();
                for (size_t b = 0; b < h.size(); ++b) {
                    if (set[b] >= 0)
                        continue;
                    const double ea = h[a].f->getExpAccuracy(), eb = h[b].f->getExpAccuracy();
                    const cv::Vec3d d = h[a].at - h[b].at;
                    if (d.dot(d) < (ea * ea + eb * eb) * D * D) {
                        set[b] = sets;
                        open.push_back(b);
                    }
                }
            }
            ++sets;
        }
        if (sets < 2)
            continue;
        std::vector<int> size(size_t(sets), 0);
        std::vector<bool> anchored(size_t(sets), false);
        for (size_t i = 0; i < h.size(); ++i) {
            ++size[size_t(set[i])];
            anchored[size_t(set[i])] = anchored[size_t(set[i])] || h[i].anchor;
        }
        const bool anyAnchored =
            std::find(anchored.begin(), anchored.end(), true) != anchored.end();
        const int largest = int(std::max_element(size.begin(), size.end()) - size.begin());
        for (int k = 0; k < sets; ++k) {
            if (anyAnchored ? bool(anchored[size_t(k)]) : k == largest)
                continue;
            const QString name = freshName(shared, taken);
            for (size_t i = 0; i < h.size(); ++i)
                if (set[i] == k)
                    h[i].f->setName(name);
            qWarning().noquote() << "SearchCluster::takeApart" << size[size_t(k)]
                                 << "features named" << shared
                                 << "lie apart from the others of that name once the scan that "
                                    "tied them left; they are named"
                                 << name;
        }
    }
}

// A scan that leaves starts afresh, as every scan does when the merge begins:
// each feature of it whose name another scan holds, kept or leaving too,
// takes a name of its own. Shared with a scan kept, the name ties it through
// the join that failed; shared with another scan that leaves, through joins
// of the side that left, which may be wrong as well (an office laid on an
// office of the same furnishing). Should it join again elsewhere, a feature
// of it that meets nothing there would keep the name, and the group would
// hold two features of one name metres apart, which neither the fit nor the
// adjustment can meet. A name given by hand stays.
void partNamesTakenAway(const SearchGroup &group,
                        const QList<std::shared_ptr<ElementScan>> &leaving, QSet<QString> &taken)
{
    // By name, how many of the elements kept and of the scans that leave
    // hold it.
    QHash<QString, int> holders;
    auto count = [&holders](const QList<std::shared_ptr<ElementFeature>> &features) {
        QSet<QString> own;
        for (const auto &f : features)
            own.insert(f->getName());
        for (const QString &name : own)
            ++holders[name];
    };
    for (const auto &e : group.getElements()) {
        if (e->getType() == ElementType::Scan)
            count(std::static_pointer_cast<ElementScan>(e)->getFeatures());
        else if (const auto *f = dynamic_cast<const ElementFeature *>(e.get()))
            ++holders[f->getName()];
    }
    for (const auto &scan : leaving)
        count(scan->getFeatures());
    int renamed = 0;
    for (const auto &scan : leaving)
        for (const auto &f : scan->getFeatures()) {
            if (holders.value(f->getName()) < 2 || SearchGroup::isManual(f))
                continue;
            f->setName(freshName(f->getName(), taken));
            ++renamed;
        }
    if (renamed > 0)
        qWarning().noquote() << "SearchCluster::takeApart" << renamed
                             << "features of the scans that left shared a name with another scan; "
                                "they are named anew";
}

// The root of x in a forest held as each member's parent (a root is its own
// parent, or has none).
template <typename T> const T *rootIn(const QHash<const T *, const T *> &parents, const T *x)
{
    const T *root = x;
    for (auto it = parents.constFind(root); it != parents.constEnd() && it.value() != root;
         it = parents.constFind(root))
        root = it.value();
    return root;
}

// What agrees between the features of two scans, as placed, by name: the
// chance that one of the lower scan's features meets one of the upper's comes
// from the density of the upper one's where the two overlap (the box the
// features named alike span), within what those met in, and the pair search
// of the two tried a motion for every pair of their triangles, in every order
// of the corners. Where they overlap, features that cluster (a room's
// furniture) meet by chance more often than the scan's features spread
// over all it saw would say.
searchevidence::Agreement agreementBetween(const std::vector<std::pair<int, cv::Vec3d>> &lower,
                                           const std::vector<std::pair<int, cv::Vec3d>> &upper,
                                           double sigma)
{
    double r = std::sqrt(2.0) * sigma;
    QHash<int, cv::Vec3d> upperAt;
    for (const auto &[name, at] : upper)
        upperAt.insert(name, at);
    Box overlap;
    int named = 0;
    for (const auto &[name, at] : lower) {
        const auto it = upperAt.constFind(name);
        if (it == upperAt.constEnd())
            continue;
        r = std::max(r, cv::norm(*it - at));
        overlap.add(*it);
        ++named;
    }
    if (named < 2)
        for (const auto &[name, at] : upper)
            overlap.add(at);
    std::vector<cv::Vec3d> there;
    for (const auto &[name, at] : upper)
        if (overlap.near(at, r))
            there.push_back(at);
    int placed = 0;
    for (const auto &[name, at] : lower)
        placed += overlap.near(at, r) ? 1 : 0;
    auto triangles = [](size_t k) {
        return k < 3 ? 0.0 : double(k) * double(k - 1) * double(k - 2) / 6.0;
    };
    searchevidence::Agreement e;
    e.agreeing = named;
    e.placed = placed;
    e.chance = searchevidence::chanceOfAgreement(searchevidence::densityOf(there, r), r);
    e.motionsTried = 6.0 * triangles(lower.size()) * triangles(upper.size());
    return e;
}

} // namespace

const Element *SearchCluster::tieRoot(const Ties &ties, const Element *e)
{
    return rootIn(ties, e);
}

SearchCluster::Corners SearchCluster::cornerHolders(const SearchTriangle &triangle)
{
    Corners holders{};
    const std::array<std::shared_ptr<ElementFeature>, 3> corners = {
        triangle.featureA, triangle.featureB, triangle.featureC};
    for (size_t k = 0; k < corners.size(); ++k) {
        const auto &f = corners[k];
        if (!f)
            continue;
        const std::shared_ptr<Element> parent = f->getParent();
        holders[k] = f->getType() == ElementType::GeodeticPoint || !parent ? f.get() : parent.get();
    }
    return holders;
}

const Element *SearchCluster::cornerRoot(const Ties &ties, const Corners &holders)
{
    const Element *root = nullptr;
    for (const Element *holder : holders) {
        if (!holder)
            return nullptr;
        const Element *r = tieRoot(ties, holder);
        if (root && r != root)
            return nullptr;
        root = r;
    }
    return root;
}

void SearchCluster::tie(const Corners &reference, const Corners &own)
{
    const Element *a = cornerRoot(*ties, reference), *b = cornerRoot(*ties, own);
    if (!a || !b || a == b)
        return;
    ties->insert(b, a);
    tieEvents.push_back({reference, own});
}

void SearchCluster::untie(const QSet<const Element *> &left)
{
    if (!ties || left.isEmpty())
        return;
    for (auto it = tiesAtStart.constBegin(); it != tiesAtStart.constEnd(); ++it)
        ties->insert(it.key(), it.value());
    std::vector<std::pair<Corners, Corners>> made;
    std::swap(made, tieEvents);
    // A join ties its two groups, not only the scans that hold its
    // corners: where one holder left, the corners the others of its side
    // hold tie the two sides still. A floor that rejoined through a scan
    // which then left again otherwise lost its tie to the datum, and every
    // scan of it rested on three boards.
    auto remaining = [&](Corners side) {
        const Element *kept = nullptr;
        for (const Element *e : side)
            if (e && !left.contains(e))
                kept = e;
        for (const Element *&e : side)
            if (e && left.contains(e))
                e = kept;
        return side;
    };
    for (const auto &[reference, own] : made)
        tie(remaining(reference), remaining(own));
}

std::shared_ptr<SearchTriangle>
SearchCluster::searchBoards(const std::shared_ptr<SearchGroup> &own,
                            const std::shared_ptr<SearchGroup> &partner, double D, double L,
                            double weakAngle, QList<std::shared_ptr<SearchTriangle>> *fits)
{
    if (fits)
        fits->clear();
    if (!own || !partner)
        return nullptr;
    const QList<std::shared_ptr<ElementFeature>> uniqueOwn = own->getUniqueFeatures(),
                                                 uniquePartner = partner->getUniqueFeatures();
    const double agreement = std::min(D, kBoardCornerAgreement);
    const std::vector<Board> boardsOwn = boardsOf(uniqueOwn, agreement),
                             boardsPartner = boardsOf(uniquePartner, agreement);
    if (boardsOwn.size() < 3 || boardsPartner.size() < 3)
        return nullptr;
    const bool ownSmall = boardsOwn.size() <= boardsPartner.size();
    const BoardSides sides{uniqueOwn, uniquePartner, ownSmall ? boardsOwn : boardsPartner,
                           ownSmall ? boardsPartner : boardsOwn, ownSmall};
    QList<std::shared_ptr<SearchTriangle>> candidates =
        boardCandidates(sides, weakAngle, [this] { return isTryStop(); });
    if (candidates.isEmpty() || isTryStop())
        return nullptr;
    // The usual checks (levelling, the corners' fit, names given by hand) and
    // the features that agree beyond the corners.
    own->reValidate(partner, candidates, D, L, 0);
    // With a fourth feature agreeing the triangle is the corner search's
    // to take or to refuse.
    for (int k = candidates.size() - 1; k >= 0; --k)
        if (candidates[k]->support >= SearchGroup::MinSupport)
            candidates.removeAt(k);
    if (candidates.isEmpty())
        return nullptr;
    refuteUnseenBoards(candidates, *own, *partner, sides, D);
    std::stable_sort(
        candidates.begin(), candidates.end(),
        [](const std::shared_ptr<SearchTriangle> &a, const std::shared_ptr<SearchTriangle> &b) {
            return !a->refuted && b->refuted;
        });
    const int leastUnseen = candidates.first()->unmatched;
    // A triangle that brings more boards where the other side would have
    // found them than agree is no other motion the boards allow; one with
    // fewer may be the truth with a board hidden, and is a rival still.
    for (int k = candidates.size() - 1; k >= 0; --k)
        if (candidates[k]->unmatched > candidates[k]->support)
            candidates.removeAt(k);
    if (fits)
        *fits = candidates;
    if (candidates.isEmpty() || candidates.first()->refuted) {
        qDebug() << "SearchCluster::searchBoards"
                 << " Refuted: " << partner->getGroupId() << " <- #" << own->getGroupId()
                 << " every board triangle brings features where nothing was seen," << leastUnseen;
        return nullptr;
    }
    if (SearchTriangle::findRival(candidates, 0) >= 0) {
        qDebug() << "SearchCluster::searchBoards"
                 << " Ambiguous: " << partner->getGroupId() << " <- #" << own->getGroupId()
                 << " boards of another triangle agree as well ... not joined";
        return nullptr;
    }
    const auto best = candidates.first();
    boardTriangles.insert(best.get());
    return best;
}

SearchCluster::SearchCluster(std::shared_ptr<ElementRegistration> registration)
    : registration(registration)
{}

SearchCluster::~SearchCluster() = default;

int SearchCluster::makeUniqueFeatures(int clusterNumber, int firstNumber)
{
    TicTocHelper timer("Make Unique Features in Cluster " + name);
    QList<std::shared_ptr<ElementFeature>> list;
    for (const auto &g : groups)
        list.append(g->getFeatures());
    QSet<QString> reserved;
    for (int k = list.size() - 1; k >= 0; --k)
        if (SearchGroup::isManual(list[k])) {
            reserved.insert(list[k]->getName());
            list.removeAt(k);
        }
    int number = firstNumber;
    for (int k = list.size() - 1; k >= 0; --k) {
        const auto &f = list[k];
        QString prefix;
        switch (f->getType()) {
        case ElementType::SphereFeature:
            prefix = "S";
            break;
        case ElementType::TargetFeature:
            prefix = "T";
            break;
        case ElementType::PointFeature:
            prefix = "P";
            break;
        default:
            break;
        }
        if (prefix.isEmpty()) {
            // Planes and geodetic points keep their names; they still use up a
            // number so the others are numbered as before.
            ++number;
            continue;
        }
        do {
            f->setName(QString("%1%2_%3").arg(prefix).arg(clusterNumber).arg(number));
            ++number;
        } while (reserved.contains(f->getName()));
    }
    return number;
}

cv::Mat_<double> SearchCluster::computeTriangleMotion(std::shared_ptr<SearchTriangle> triangle)
{
    if (!triangle || !triangle->reference)
        return cv::Mat_<double>();
    // Three corners fix the motion only as well as their noise allows over
    // the triangle's lever arm; a join supported by more points takes the
    // motion that fits all of them in the least squares. The directions fit
    // weighs a point beside the centroid as much as one far out, and its
    // error, chained over a hundred joins, puts the far end of a row of
    // scans metres off.
    const int n = triangle->agreeingOwn.size();
    if (n > 3 && triangle->agreeingPartner.size() == n) {
        cv::Vec3d co(0.0, 0.0, 0.0), cp(0.0, 0.0, 0.0);
        bool complete = true;
        for (int k = 0; k < n && complete; ++k) {
            const cv::Vec3d &o = triangle->agreeingOwn[k];
            const cv::Vec3d &p = triangle->agreeingPartner[k];
            complete = std::isfinite(o[0] + o[1] + o[2] + p[0] + p[1] + p[2]);
            co += o / double(n);
            cp += p / double(n);
        }
        if (complete) {
            cv::Matx33d H = cv::Matx33d::zeros();
            for (int k = 0; k < n; ++k)
                H += (triangle->agreeingOwn[k] - co) * (triangle->agreeingPartner[k] - cp).t();
            cv::Vec3d w;
            cv::Matx33d u, vt;
            cv::SVD::compute(H, w, u, vt);
            cv::Matx33d R = vt.t() * u.t();
            if (cv::determinant(R) < 0.0) {
                for (int c = 0; c < 3; ++c)
                    vt(2, c) = -vt(2, c);
                R = vt.t() * u.t();
            }
            // Three points in a line leave the turn about it open.
            if (w[1] > 1e-9 * std::max(w[0], 1e-300))
                return cv::Mat_<double>(cv::Mat(cv::Affine3d(R, cp - R * co).matrix));
        }
    }
    const auto &r = triangle->reference;
    cv::Mat_<double> T = cv::Mat_<double>::zeros(4, 3), R = cv::Mat_<double>::zeros(4, 3);
    const cv::Mat_<double> tc[3] = {triangle->vertexA, triangle->vertexB, triangle->vertexC};
    const cv::Mat_<double> rc[3] = {r->vertexA, r->vertexB, r->vertexC};
    for (int c = 0; c < 3; ++c) {
        if (tc[c].total() < 4 || rc[c].total() < 4)
            return cv::Mat_<double>();
        for (int row = 0; row < 4; ++row) {
            T(row, c) = tc[c](row);
            R(row, c) = rc[c](row);
        }
    }
    auto covariances = [](const SearchTriangle &t) {
        QList<cv::Mat_<double>> list;
        for (const auto &f : {t.featureA, t.featureB, t.featureC}) {
            const double a = f ? f->getExpAccuracy() : 1.0;
            list.append(cv::Mat_<double>(cv::Mat_<double>::eye(3, 3) * (a * a)));
        }
        return list;
    };
    cv::Mat_<double> residuals;
    auto observation = RegistrationTask::computeCorresRelative(
        T, R, residuals, covariances(*triangle), covariances(*r));
    if (observation && observation->z.total() >= 6)
        return cv::Mat_<double>(cv::params2Motion(observation->z, true));
    cv::Mat_<double> motion;
    if (cv::computeMotionFromCorrespondencesDirect(triangle->vertexA, triangle->vertexB,
                                                   triangle->vertexC, r->vertexA, r->vertexB,
                                                   r->vertexC, motion))
        return motion;
    return cv::Mat_<double>();
}

SearchCluster::Focused SearchCluster::matchedFocus() const
{
    QHash<qint64, int> groupOf;
    QHash<qint64, std::shared_ptr<ElementScan>> scanOf;
    for (int k = 0; k < groups.size(); ++k)
        for (const auto &e : groups[k]->getElements())
            if (e->getType() == ElementType::Scan) {
                const auto scan = std::static_pointer_cast<ElementScan>(e);
                groupOf.insert(scan->getScanID(), k);
                scanOf.insert(scan->getScanID(), scan);
            }
    // The scans of each side first, then their names once each: along a
    // road two large groups hold hundreds of thousands of matched pairs of
    // a few hundred scans.
    std::map<std::pair<int, int>, std::pair<std::set<qint64>, std::set<qint64>>> matched;
    for (const auto &[key, matches] : strongMatches) {
        const int a = groupOf.value(key.first, -1), b = groupOf.value(key.second, -1);
        if (a < 0 || b < 0 || a == b || matches.empty() ||
            matches.front().pairs <= SearchGroup::ChancePairs)
            continue;
        // The search of the pair (i, j) is the later group's, the earlier
        // one its partner.
        auto &[partner, own] = matched[{std::min(a, b), std::max(a, b)}];
        (a < b ? partner : own).insert(key.first);
        (a < b ? own : partner).insert(key.second);
    }
    Focused focused;
    auto names = [&](const std::set<qint64> &ids, QSet<QString> &into) {
        for (const qint64 id : ids)
            for (const auto &f : scanOf.value(id)->getFeatures())
                into.insert(f->getName());
    };
    for (const auto &[pair, scans] : matched) {
        SearchGroup::Focus &focus = focused[pair];
        names(scans.first, focus.partner);
        names(scans.second, focus.own);
    }
    return focused;
}

std::vector<SearchCluster::PairSearch> SearchCluster::searchAllPairs(PairResults &known, double D,
                                                                     double L, double W, int K,
                                                                     const Focused *focused)
{
    // Board triangles live for one round; an address of an earlier one may
    // be another triangle's now.
    boardTriangles.clear();
    std::vector<int> open;
    std::vector<PairSearch> searches = roundOf(known, focused, open);
    runSearches(searches, open, D, L, W, K, focused);
    for (int k : open) {
        const PairSearch &ps = searches[size_t(k)];
        if (ps.complete && !ps.focused)
            known.insert({groups[ps.i].get(), groups[ps.j].get()},
                         PairResult{ps.best, ps.twofold, ps.spot});
    }
    addPatterns(searches);
    searchBoardJoins(searches, D, L, W);
    return searches;
}

std::vector<SearchCluster::PairSearch> SearchCluster::roundOf(const PairResults &known,
                                                              const Focused *focused,
                                                              std::vector<int> &open) const
{
    const int n = groups.size();
    std::vector<PairSearch> searches;
    for (int i = 0; i < n - 1; ++i)
        for (int j = i + 1; j < n; ++j) {
            PairSearch ps;
            ps.i = i;
            ps.j = j;
            const auto it = known.constFind({groups[i].get(), groups[j].get()});
            if (it != known.constEnd()) {
                ps.best = it.value().best;
                ps.twofold = it.value().twofold;
                ps.spot = it.value().spot;
                ps.searched = ps.complete = true;
            } else if (!focused || focused->count({i, j}) != 0) {
                open.push_back(int(searches.size()));
            }
            searches.push_back(ps);
        }
    return searches;
}

void SearchCluster::runSearches(std::vector<PairSearch> &searches, std::vector<int> &open, double D,
                                double L, double W, int K, const Focused *focused)
{
    // The searches of one round are independent and give the same result on
    // any number of workers: many small ones run side by side, a few large
    // ones one after the other with all workers each.
    int team = 1;
    for (const auto &g : groups)
        team = std::max(team, g->getThreads());
    auto size = [&](int k) {
        const PairSearch &ps = searches[size_t(k)];
        return qint64(groups.at(ps.i)->getFeatures().size()) *
               groups.at(ps.j)->getFeatures().size();
    };
    // The round's share of the searches done, by their sizes, moves the
    // progress between this round's and the next one's: the last rounds
    // search few pairs of large groups and take the most time.
    qint64 roundSize = 0;
    for (int k : open)
        roundSize += size(k);
    std::atomic<qint64> doneSize{0};
    // Reports from several workers one at a time, so that the progress
    // never steps back; no master calls back into the round.
    std::mutex reporting;
    int shown = -1;
    auto report = [&](qint64 done) {
        const int percent = roundSize > 0 ? int(std::min<qint64>(99, 100 * done / roundSize)) : 99;
        std::lock_guard<std::mutex> one(reporting);
        if (percent <= shown)
            return;
        shown = percent;
        setStatus(tr("Searching for merge %1 of %2 in %3: %4 %")
                      .arg(roundStep)
                      .arg(roundSteps)
                      .arg(name)
                      .arg(percent),
                  float(roundStep) + 0.01f * float(percent), float(roundSteps));
    };
    // The things the strong motions link, added by each search as it ends.
    std::mutex linking;
    auto work = [&](int k, int workers) {
        if (isTryStop())
            return;
        const qint64 before = doneSize.load(), mine = size(k);
        const std::function<void(double)> walked = [&](double share) {
            report(before + qint64(share * double(mine)));
        };
        searchPair(searches[size_t(k)], workers, D, L, W, K, focused,
                   workers > 1 ? walked : nullptr, linking);
        report(doneSize.fetch_add(mine) + mine);
    };
    // The cluster's stop request reaches every search of the round.
    std::vector<std::unique_ptr<StatusSlaveHelper>> links;
    for (int k = 1; k < groups.size(); ++k)
        links.push_back(std::make_unique<StatusSlaveHelper>(this, groups[k]));
    // A search as large as all the rest runs first, alone, on all workers.
    // Then a search larger than one worker's share of all the rest would be
    // the round's tail on one worker; so would every search of a round with
    // fewer searches than workers. Those run side by side, each on workers in
    // proportion to its size: one after the other, each spent most of its
    // time in the parts of its walk that one worker does.
    // The largest first, so that no worker is left with one at the end; of
    // equal ones, those next in line share no group, so that the workers do
    // not all read the features of one group at once.
    auto order = [&](int k) {
        const PairSearch &ps = searches[size_t(k)];
        return std::make_tuple(-size(k), ps.j - ps.i, ps.i % 2, ps.i);
    };
    std::sort(open.begin(), open.end(), [&](int a, int b) { return order(a) < order(b); });
    qint64 total = 0;
    for (int k : open)
        total += size(k);
    size_t alone = 0;
    // A round of a few searches of large groups runs them one after the
    // other on all workers: side by side, one that finds little would walk
    // on alone at the end on the workers it was given.
    const bool fewLarge =
        open.size() <= size_t(2 * team) && !open.empty() && size(open.back()) >= kLargeSearch;
    for (; alone < open.size() && (fewLarge || size(open[alone]) * 2 >= total); ++alone) {
        total -= size(open[alone]);
        work(open[alone], team);
    }
    size_t large = alone;
    if (int(open.size() - alone) < team)
        large = open.size();
    else
        while (large < open.size() && size(open[large]) * team > total - size(open[large]))
            ++large;
    std::vector<qint64> sizes;
    for (size_t k = alone; k < large; ++k)
        sizes.push_back(size(open[k]));
    const std::vector<int> shares = shareWorkers(team, sizes);
    if (large > alone)
        runWorkers(int(large - alone),
                   [&](int k, int) { work(open[alone + size_t(k)], shares[size_t(k)]); });
    std::atomic<size_t> next{large};
    if (large < open.size())
        runWorkers(team, [&](int, int) {
            for (size_t k = next.fetch_add(1); k < open.size(); k = next.fetch_add(1))
                work(open[k], 1);
        });
}

void SearchCluster::searchPair(PairSearch &ps, int workers, double D, double L, double W, int K,
                               const Focused *focused, const std::function<void(double)> &walked,
                               std::mutex &linking)
{
    const auto &A = groups.at(ps.i), &B = groups.at(ps.j);
    const bool scans = A->getElements().size() == 1 && B->getElements().size() == 1 &&
                       A->getElements().first()->getType() == ElementType::Scan &&
                       B->getElements().first()->getType() == ElementType::Scan;
    const SearchGroup::Focus *focus = nullptr;
    if (focused) {
        const auto it = focused->find({ps.i, ps.j});
        focus = it != focused->end() ? &it->second : nullptr;
    }
    // A focus on every feature of both groups is the whole search, and is
    // kept as one: along a road every scan matches the others on the posts,
    // and the round that searches every pair would search the same large
    // groups again.
    auto covers = [](const QSet<QString> &names, const SearchGroup &g) {
        const auto &features = g.getFeatures();
        return std::all_of(features.begin(), features.end(),
                           [&](const auto &f) { return names.contains(f->getName()); });
    };
    if (focus && covers(focus->partner, *A) && covers(focus->own, *B))
        focus = nullptr;
    ps.focused = focus != nullptr;
    std::shared_ptr<SearchTriangle> rival;
    const auto result =
        B->searchBestFitBucket(A, D, L, W, K, &ps.twofold, workers, &rival,
                               scans ? &ps.strong : nullptr, walked, focus, &shifted);
    ps.best = result.isEmpty() ? nullptr : result.first();
    // Not an ambiguous outcome's rival: every motion refuted, the best one
    // from one spot alone.
    if (result.isEmpty() && !ps.twofold && rival && rival->refuted && rival->spotOwn)
        ps.spot = {rival->spotOwn, rival->spotPartner, rival->spotUnseen,
                   int(rival->agreeing.size())};
    ps.searched = true;
    // What a stopped search found still counts in this round, but it may not
    // be the whole answer.
    ps.complete = !isTryStop();
    // The motions are kept in their short form only: on a regular site every
    // pair offers several, each triangle kilobytes.
    if (ps.complete)
        keepStrongMatches(ps, linking);
    ps.strong.clear();
}

void SearchCluster::searchBoardJoins(std::vector<PairSearch> &searches, double D, double L,
                                     double W)
{
    // Three boards with agreeing normals need no fourth feature; they are
    // looked for only where the corners found nothing, and only between
    // groups that hold three boards with normals each.
    QHash<const SearchGroup *, int> boards;
    for (const auto &g : groups) {
        int count = 0;
        for (const auto &f : g->getFeatures())
            if (f->getType() == ElementType::TargetFeature)
                if (const auto b = std::dynamic_pointer_cast<ElementTargetFeature>(f))
                    count += b->getNormal().empty() ? 0 : 1;
        boards.insert(g.get(), count);
    }
    // Board triangles are looked for again in every round, for every pair
    // the corners left apart: whether one is taken depends on the other
    // groups as well. They are few and quick to find.
    const double boardAngle = std::max(W, registration ? registration->getWeakAngle() : 0.0);
    std::vector<QList<std::shared_ptr<SearchTriangle>>> fits(searches.size());
    for (size_t k = 0; k < searches.size(); ++k) {
        PairSearch &ps = searches[k];
        if (!ps.complete || ps.best || ps.twofold || isTryStop() ||
            boards.value(groups[ps.i].get()) < 3 || boards.value(groups[ps.j].get()) < 3)
            continue;
        ps.best = searchBoards(groups[ps.j], groups[ps.i], D, L, boardAngle, &fits[k]);
        ps.complete = !isTryStop();
    }
    dropBoardsFittedTwice(searches, fits);
}

// Three boards of one group that a triangle of another group fits as well,
// even one refuted by a board or two where nothing was seen, have a shape
// that is not their own along a corridor: a join on them may be chance
// however little the rest of the groups says against it.
void SearchCluster::dropBoardsFittedTwice(
    std::vector<PairSearch> &searches,
    const std::vector<QList<std::shared_ptr<SearchTriangle>>> &fits)
{
    using Corners = std::array<const ElementFeature *, 3>;
    auto cornersOf = [](const SearchTriangle &t) {
        Corners c = {t.featureA.get(), t.featureB.get(), t.featureC.get()};
        std::sort(c.begin(), c.end());
        return c;
    };
    std::map<Corners, QSet<size_t>> fittedBy;
    for (size_t k = 0; k < searches.size(); ++k)
        for (const auto &t : fits[k]) {
            fittedBy[cornersOf(*t)].insert(k);
            if (t->reference)
                fittedBy[cornersOf(*t->reference)].insert(k);
        }
    for (size_t k = 0; k < searches.size(); ++k) {
        PairSearch &ps = searches[k];
        if (!ps.best || !boardTriangles.contains(ps.best.get()) || !ps.best->reference)
            continue;
        const Corners own = cornersOf(*ps.best), partner = cornersOf(*ps.best->reference);
        if (fittedBy[own].size() < 2 && fittedBy[partner].size() < 2)
            continue;
        qDebug() << "SearchCluster::searchAllPairs"
                 << " Ambiguous: " << groups[ps.i]->getGroupId() << " <- #"
                 << groups[ps.j]->getGroupId()
                 << " the boards of another group fit the triangle as well ... not joined";
        boardTriangles.remove(ps.best.get());
        ps.best = nullptr;
    }
}

const ElementFeature *SearchCluster::thingOf(const ElementFeature *f)
{
    const ElementFeature *root = rootIn(std::as_const(sameThing), f);
    // Every feature on the way points at the root from now on, so that the
    // chains of a post that a road's scans pair stay short.
    while (f != root) {
        const ElementFeature *next = sameThing.value(f, root);
        sameThing.insert(f, root);
        f = next;
    }
    return root;
}

void SearchCluster::link(const ElementFeature *a, const ElementFeature *b)
{
    const ElementFeature *ra = thingOf(a), *rb = thingOf(b);
    if (!sameThing.contains(ra))
        sameThing.insert(ra, ra);
    if (ra != rb)
        sameThing.insert(rb, ra);
}

void SearchCluster::addPatterns(std::vector<PairSearch> &searches)
{
    for (PairSearch &ps : searches) {
        if (!ps.complete)
            continue;
        for (const ElementFeature *f : ps.patterns)
            repeated.insert(f);
        turnedLayout = turnedLayout || ps.turned;
        for (Turn &t : ps.turns)
            turns.push_back(std::move(t));
        ps.turns.clear();
        if (!ps.kept.empty())
            strongMatches[ps.scans] = std::move(ps.kept);
    }
    QSet<const ElementFeature *> repeatedThings;
    for (const ElementFeature *f : std::as_const(repeated))
        if (sameThing.contains(f))
            repeatedThings.insert(thingOf(f));
    if (repeatedThings.isEmpty())
        return;
    const auto linked = sameThing.keys();
    for (const ElementFeature *f : linked)
        if (repeatedThings.contains(thingOf(f)))
            repeated.insert(f);
}

bool SearchCluster::merge()
{
    if (groups.size() == 1)
        return true;
    if (groups.isEmpty() || !registration)
        return false;

    const double D = registration->getAssignDistanceFactor();
    const double L = registration->getLevelingAngle();
    auto settings = ConfigFileHandler::getInstance();
    double W = settings->getDouble("RegisterAutoAssignWeakAngleDegree", 10) * 0.017453292519943295;
    const int K = int(settings->getInt("RegisterAutoAssignBreakNumber", 5));
    qDebug() << "Start Weak Angle: " << W;
    qDebug() << "Merge Break     : " << K;

    const int N0 = groups.size();
    pairsCompared = std::max(1.0, 0.5 * double(N0) * double(N0 - 1));
    QList<QPair<std::shared_ptr<SearchGroup>, std::shared_ptr<SearchGroup>>> pairs;
    QList<std::shared_ptr<SearchTriangle>> triangles;
    QList<bool> automatic;
    PairResults known;
    // Forgets the searches of the groups that joined or lost scans.
    auto forgetChanged = [&] {
        for (auto it = known.begin(); it != known.end();)
            if (it.key().first->getChanged() < 0 || it.key().second->getChanged() < 0)
                it = known.erase(it);
            else
                ++it;
    };
    ambiguous = false;
    turnedLayout = false;
    turns.clear();
    strongMatches.clear();
    repeated.clear();
    shifted.clear();
    sameThing.clear();
    narrowJoins.clear();
    joins.clear();
    owners.clear();
    for (const auto &g : groups) {
        const auto elements = g->getElements();
        for (const auto &e : elements) {
            // The elements of one group start tied to each other.
            if (e != elements.first())
                joins.push_back({elements.first().get(), e.get(), false});
            if (e->getType() == ElementType::Scan) {
                for (const auto &f : std::static_pointer_cast<ElementScan>(e)->getFeatures())
                    owners.insert(f.get(), e.get());
            } else if (const auto *f = dynamic_cast<const ElementFeature *>(e.get())) {
                owners.insert(f, e.get());
            }
        }
    }
    for (const auto &g : groups)
        for (const auto &e : g->getElements())
            if (e->getType() == ElementType::Scan) {
                const auto within = selfRepeated(*std::static_pointer_cast<ElementScan>(e), D);
                if (within.empty())
                    continue;
                qDebug() << "SearchCluster::merge" << within.size() << "features of scan"
                         << std::static_pointer_cast<ElementScan>(e)->getName()
                         << "lie where a shift lays others of its own: a pattern";
                for (const ElementFeature *f : within) {
                    repeated.insert(f);
                    shifted.insert(f);
                }
            }
    boardTriangles.clear();
    if (ties)
        for (const auto &g : groups) {
            const auto elements = g->getElements();
            if (elements.isEmpty())
                continue;
            const Element *first = elements.first().get();
            if (!ties->contains(first))
                ties->insert(first, first);
            const Element *root = tieRoot(*ties, first);
            for (const auto &e : elements)
                if (!ties->contains(e.get()))
                    ties->insert(e.get(), root);
        }
    tiesAtStart.clear();
    tieEvents.clear();
    if (ties)
        for (const auto &g : groups)
            for (const auto &e : g->getElements())
                tiesAtStart.insert(e.get(), ties->value(e.get()));

    // The last round searched only the pairs of matched scans and joined
    // nothing.
    bool searchEveryPair = false;
    int splits = 0;
    // Whether the last round's end weighed the whole group, for the joins
    // nothing can make firm and then by every rule, and none left.
    bool weighedWhole = false;
    while (!isTryStop()) {
        for (const auto &g : groups)
            g->setChanged(0);
        const int n = groups.size();
        qDebug() << n << " ---------------------";
        setStatus(tr("Merge %1 of %2 in %3").arg(N0 - n + 1).arg(N0).arg(name), N0 - n + 1, N0);
        roundStep = N0 - n + 1;
        roundSteps = N0;

        {
            TicTocHelper timer("Search Manual");
            for (int i = 0; i < n - 1 && !isTryStop(); ++i) {
                for (int j = i + 1; j < n && !isTryStop(); ++j) {
                    const auto A = groups[i], B = groups[j];
                    if (B->countCommonManualFeatures(A) <= 2)
                        continue;
                    qDebug() << "Try Manual Groups >= 3: " << A->getGroupId() << " "
                             << B->getGroupId() << " Mcount: " << A->getChanged() << " "
                             << B->getChanged();
                    const auto result = B->findManualDirect(A, D, L, W, K);
                    if (result.isEmpty()) {
                        qDebug() << " ... connection failed";
                        continue;
                    }
                    qDebug() << "... connection found";
                    pairs.append({A, B});
                    triangles.append(result.first());
                    automatic.append(false);
                    A->setChanged(A->getChanged() + kManualMark);
                    B->setChanged(B->getChanged() + kManualMark);
                }
            }
        }

        bool ambiguousPairs = false;
        // The pairs of this round that every motion refutes from one spot
        // alone, with their groups (own, partner).
        std::vector<OnOneSpot> onOneSpot;
        // Once the scans are searched pair by pair, a round searches first
        // the groups two of whose scans matched: between large groups that
        // share nothing the search walks every triangle to find none. A
        // round that joins nothing so searches every pair next.
        const bool narrowed = !searchEveryPair && !strongMatches.empty();
        searchEveryPair = false;
        if (pairs.isEmpty()) {
            TicTocHelper timer("Search Non-Manual");
            const Focused focused = narrowed ? matchedFocus() : Focused();
            const std::vector<PairSearch> searched =
                searchAllPairs(known, D, L, W, K, narrowed ? &focused : nullptr);
            for (const PairSearch &ps : searched) {
                if (!ps.searched)
                    continue;
                const auto A = groups[ps.i], B = groups[ps.j];
                ambiguousPairs = ambiguousPairs || ps.twofold;
                if (ps.spot.own)
                    onOneSpot.push_back({B, A, ps.spot});
                if (!ps.best)
                    continue;
                pairs.append({A, B});
                triangles.append(ps.best);
                automatic.append(true);
                const int add = A->countCommonManualFeatures(B) != 0 ? kManualMark : 1;
                A->setChanged(A->getChanged() + add);
                B->setChanged(B->getChanged() + add);
            }
        }
        // The searches of a round free far more than they keep, on every
        // worker's heap; kept by the allocator, it stood under the next
        // round's searches and weighing (a quarter of the resident size
        // after the first round on a road of a thousand scans).
        malloc_trim(0);

        int made = 0;
        // Whether a join was not made for resting on a pattern alone.
        bool onPatternAlone = false;
        {
            TicTocHelper timer("Merging");
            auto join = [&](int k, const char *title) {
                const auto A = pairs[k].first, B = pairs[k].second;
                const auto t = triangles[k];
                const bool onBoards = automatic[k] && boardTriangles.contains(t.get());
                if (automatic[k] && t->support < SearchGroup::MinSupport && !onBoards) {
                    // Three congruent corners alone are found among many
                    // features by chance; they are no connection.
                    qDebug() << "SearchCluster::merge"
                             << " No support beyond the triangle of " << A->getGroupId() << " <- #"
                             << B->getGroupId() << " ... not joined";
                    return false;
                }
                const cv::Mat_<double> motion = computeTriangleMotion(t);
                if (motion.rows != 4 || motion.cols != 4) {
                    qDebug() << "SearchCluster::merge"
                             << " No motion for the triangle of " << A->getGroupId() << " <- #"
                             << B->getGroupId() << " ... not joined";
                    return false;
                }
                QList<std::shared_ptr<ElementFeature>> all = A->getFeatures();
                all.append(B->getFeatures());
                if (manualNameConflict(t, all)) {
                    qDebug() << "SearchCluster::merge"
                             << " Manual names contradict: " << A->getGroupId() << " <- #"
                             << B->getGroupId() << " ... not joined";
                    return false;
                }
                // Where the scans of the triangle's corners share none of the
                // join's pairs beyond any pattern, the join hangs between the
                // two scans that hold the most of those: the weighing asks
                // the scans of a join whether they share anything beyond a
                // pattern and whether the one below stands on its own, and
                // the corners may lie on two scans of two floors that share
                // the plan alone while the join rests on the features of
                // others. Once a group apart from the datum's was split,
                // groups that hold a floor laid on the floor below join again
                // beside the floor's own scans, and every join hangs between
                // the scans that hold the most.
                const Element *a = nullptr, *b = nullptr;
                int beyond = 0;
                if (t->reference) {
                    a = owners.value(t->reference->featureA.get());
                    b = owners.value(t->featureA.get());
                    if (automatic[k])
                        beyond = mostAgreeing(*A, *B, *t, a, b, splits == 0);
                }
                // A join across which nothing beyond a pattern agrees is
                // never firm, and the pattern's echo as often as the truth.
                // Made, it moved its scans onto the echo until the weighing
                // sent them apart, and they joined again one by one without
                // the true joins they had missed meanwhile: three floors kept
                // a sixth of their tied scans apart. Where the layout turns
                // onto itself the pattern is known only in part (a hall's
                // loose spheres and their turned copies), joins through what
                // is not known of it pass the weighing, and those on the
                // shifted pattern alone stay, for the weighing to send apart
                // with what they brought.
                if (automatic[k] && !onBoards && t->reference && beyond == 0 && !turnedLayout) {
                    qDebug() << "SearchCluster::merge"
                             << " Nothing beyond a pattern agrees between" << A->getGroupId()
                             << " <- #" << B->getGroupId() << "on" << t->agreeing.size()
                             << "pairs ... not joined";
                    onPatternAlone = true;
                    return false;
                }
                A->setChanged(-1);
                B->setChanged(-2);
                if (onBoards)
                    qWarning() << "SearchCluster::merge"
                               << " Joined on three boards whose normals agree, no fourth "
                                  "feature: #"
                               << A->getGroupId() << " <- #" << B->getGroupId()
                               << " ... the scans it places are weak";
                else if (ties && automatic[k] && joinSpread(*t) < kNarrowSpread) {
                    qWarning() << "SearchCluster::merge"
                               << " Joined on four features close together: #" << A->getGroupId()
                               << " <- #" << B->getGroupId() << " spread" << joinSpread(*t)
                               << "m ... the turn of the scans it places is weak";
                    narrowJoins.push_back({A->getElements(), B->getElements(), t});
                } else if (ties) {
                    // A join ties firmly only the scans whose features make
                    // it: a group's first scan may itself rest on a join of
                    // three boards, and corners on scans tied to each other
                    // only that way carry the weakness into the motion.
                    if (t->reference)
                        tie(cornerHolders(*t->reference), cornerHolders(*t));
                }
                qDebug() << title << A->getGroupId() << " <- #" << B->getGroupId()
                         << " Cost: " << t->cost << "agreeing" << t->agreeing.size() << "unmatched"
                         << t->unmatched;
                auto nameOf = [](const std::shared_ptr<ElementFeature> &f) {
                    return f ? f->getName() : QString();
                };
                qDebug().noquote()
                    << nameOf(t->featureA) + " -> " + nameOf(t->reference->featureA) + " | " +
                           nameOf(t->featureB) + " -> " + nameOf(t->reference->featureB) + " | " +
                           nameOf(t->featureC) + " -> " + nameOf(t->reference->featureC);
                if (t->reference) {
                    if (!a)
                        a = A->getElements().first().get();
                    if (!b)
                        b = B->getElements().first().get();
                    joins.push_back({a, b, automatic[k]});
                }
                B->moveGroup(motion);
                A->addGroup(B, t);
                A->checkIntegrity();
                ++made;
                return true;
            };
            auto removeAt = [&](int k) {
                pairs.removeAt(k);
                triangles.removeAt(k);
                automatic.removeAt(k);
            };

            for (int k = pairs.size() - 1; k >= 0; --k) {
                const auto A = pairs[k].first, B = pairs[k].second;
                if (A->getChanged() >= 0 && B->getChanged() >= 0 &&
                    B->getChanged() > kManualMark - 1 && join(k, "Merge by single manual: #"))
                    removeAt(k);
            }
            if (made == 0) {
                for (int k = pairs.size() - 1; k >= 0; --k) {
                    const auto A = pairs[k].first, B = pairs[k].second;
                    if (A->getChanged() >= 0 && B->getChanged() >= 0 && B->getChanged() == 1 &&
                        join(k, "Merge by single: #"))
                        removeAt(k);
                }
                while (!pairs.isEmpty()) {
                    int best = 0;
                    for (int k = 1; k < pairs.size(); ++k) {
                        if (pairs[k].first->getChanged() > 0 && pairs[k].second->getChanged() > 0) {
                            if (pairs[k].second->getChanged() < pairs[best].second->getChanged())
                                best = k;
                            if (triangles[best]->cost > triangles[k]->cost)
                                best = k;
                        }
                    }
                    if (pairs[best].first->getChanged() >= 1 &&
                        pairs[best].second->getChanged() >= 1)
                        join(best, "Merge by multi: #");
                    removeAt(best);
                }
            }
        }

        printGroupInfo(groups, false);
        // A group that took part in a join has other features now; every
        // other pair would be searched again with the same outcome.
        forgetChanged();
        for (int k = groups.size() - 1; k >= 0; --k)
            if (groups[k]->getChanged() == -2)
                groups.removeAt(k);
        pairs.clear();
        triangles.clear();
        automatic.clear();
        // Once met, an ambiguity is reported even when a later round joined
        // the pair through a larger group: the user is to look at those joins.
        ambiguous = ambiguous || ambiguousPairs || onPatternAlone;

        bool joined = made > 0;
        if (!joined && narrowed) {
            searchEveryPair = true;
            joined = true;
        } else if (!joined && registration->getWeakAngle() != W) {
            qDebug() << "Enable Weak Configuration";
            W = registration->getWeakAngle();
            known.clear();
            joined = true;
        }
        // Once the rounds join nothing more, a group apart from the
        // datum's may hold a floor laid on the floor below, and no search
        // can join it to the datum's either way; split there, its scans
        // may join on their own. The datum's group is weighed then too: a
        // scan joined to the datum's scan on columns alone stands, under the
        // true join of the rest, on another scan's spot and refutes it, and
        // would leave only after the last round.
        if (!joined && groups.size() > 1 && splits < kApartSplits) {
            ++splits;
            if (leaveOwnSpot(onOneSpot))
                joined = true;
            while (weighJoins(Judged::Others))
                joined = true;
            while (weighJoins(Judged::Datum, false, true))
                joined = true;
            forgetChanged();
        }
        // Once every scan is joined, a join that agrees beyond every pattern
        // on too few features to be firm whatever else is found leaves while
        // the rounds go on, so that its side may join again on another join.
        // A car park's upper floor scan lay turned on the ground floor's
        // columns with the three floors above hung below it, the ramp's scans
        // among them; weighed after the last round, all 27 stayed apart.
        if (groups.size() == 1 && splits < kApartSplits) {
            weighedWhole = !weighJoins(Judged::Datum, true, true);
            // Then by every rule, so that a side that leaves may join again
            // too: left after the last round, the scans hung below a scan
            // that fails alone stayed apart for good, though they agreed with
            // the rest on their own (a user's rerun of offices kept 5 of 17
            // tied scans apart; the four below rejoin, and so does the scan).
            if (weighedWhole)
                while (weighJoins(Judged::Datum, false, true))
                    weighedWhole = false;
            if (!weighedWhole) {
                ++splits;
                forgetChanged();
                joined = true;
            }
        }
        if (groups.size() == 1 || !joined)
            break;
    }
    tieWidelySharedJoins();
    // Weighed so just now by every rule and found firm, the same placement
    // would be weighed again to the same end: the weighing reads no tie.
    if (weighedWhole)
        return true;
    weighJoins(Judged::Datum, true);
    // A join was weighed with every scan below it; once some of those left,
    // what it rests on is less, and the joins that remain are weighed again.
    while (weighJoins(Judged::Datum)) {
    }
    return groups.size() == 1;
}

bool SearchCluster::leaveOwnSpot(const std::vector<OnOneSpot> &refuted)
{
    // A group apart from the datum's that fits it but for one scan, which
    // the fit stands on the spot of a placed scan that saw apart from
    // there, holds that scan on a wrong join of its own: a ground floor
    // scan joined to the floor above on the plan the floors share stands on
    // its twin's spot under the true join of the rest. Every motion is
    // refuted by it, so the group never joins; that scan alone leaves, and
    // it and the rest are searched again, each by every rule.
    QHash<const Element *, QString> why;
    for (const auto &[own, partner, spot] : refuted) {
        const bool ownApart = !own->isDatum() && partner->isDatum();
        if (!ownApart && !(own->isDatum() && !partner->isDatum()))
            continue;
        const auto &apart = ownApart ? own : partner;
        const Element *scan = ownApart ? spot.own : spot.partner;
        const Element *placed = ownApart ? spot.partner : spot.own;
        if (apart->getElements().size() < 2)
            continue;
        const auto *named = dynamic_cast<const ElementScan *>(placed);
        why.insert(scan, QString("under the best fit of its group #%1 to the datum's it stands on "
                                 "the spot of scan %2, which saw apart from there (%3 features "
                                 "unseen, against %4 agreeing)")
                             .arg(apart->getGroupId())
                             .arg(named ? named->getName() : QString())
                             .arg(spot.unseen)
                             .arg(spot.agreeing));
    }
    return takeApart(why, true);
}

int SearchCluster::mostAgreeing(const SearchGroup &A, const SearchGroup &B, const SearchTriangle &t,
                                const Element *&a, const Element *&b, bool keepShared) const
{
    const auto own = B.getUniqueFeatures(), partner = A.getUniqueFeatures();
    std::vector<std::pair<QString, QString>> named;
    QSet<QString> wanted;
    for (const auto &[o, p] : t.agreeing) {
        if (o < 0 || o >= own.size() || p < 0 || p >= partner.size())
            continue;
        named.push_back({partner.at(p)->getName(), own.at(o)->getName()});
        wanted.insert(named.back().first);
        wanted.insert(named.back().second);
    }
    // By name, the scans of a group that saw a feature of that name; and
    // the names a feature of a pattern holds.
    QSet<QString> pattern;
    auto holders = [&](const SearchGroup &g) {
        QHash<QString, std::vector<const Element *>> by;
        for (const auto &f : g.getFeatures()) {
            const Element *e = owners.value(f.get());
            if (!e || !wanted.contains(f->getName()))
                continue;
            if (repeated.contains(f.get()))
                pattern.insert(f->getName());
            auto &h = by[f->getName()];
            if (std::find(h.begin(), h.end(), e) == h.end())
                h.push_back(e);
        }
        return by;
    };
    const auto inA = holders(A), inB = holders(B);
    // By pair of scans, the pairs they hold beyond any pattern and in all:
    // a pattern's features agree under its echo as well. The first pair
    // met of those that hold the most, so that the choice is the same on
    // every run.
    std::vector<std::pair<const Element *, const Element *>> order;
    QHash<QPair<const Element *, const Element *>, std::pair<int, int>> count;
    int beyond = 0;
    for (const auto &[nameA, nameB] : named) {
        const bool unique = !pattern.contains(nameA) && !pattern.contains(nameB);
        beyond += unique ? 1 : 0;
        for (const Element *x : inA.value(nameA))
            for (const Element *y : inB.value(nameB)) {
                auto &c = count[{x, y}];
                if (c.second++ == 0)
                    order.push_back({x, y});
                c.first += unique ? 1 : 0;
            }
    }
    if (keepShared && a && b && count.value({a, b}).first > 0)
        return beyond;
    std::pair<int, int> most{0, 0};
    for (const auto &[x, y] : order) {
        const auto c = count.value({x, y});
        if (c > most) {
            most = c;
            a = x;
            b = y;
        }
    }
    return beyond;
}

void SearchCluster::tieWidelySharedJoins()
{
    for (const NarrowJoin &join : narrowJoins) {
        QSet<QString> names;
        for (const auto &e : join.own)
            if (e->getType() == ElementType::Scan)
                for (const auto &f : std::static_pointer_cast<ElementScan>(e)->getFeatures())
                    names.insert(f->getName());
        QList<cv::Vec3d> shared;
        QSet<QString> counted;
        for (const auto &e : join.joined) {
            const cv::Mat pose = scanPose(e);
            if (pose.empty())
                continue;
            const auto scan = std::static_pointer_cast<ElementScan>(e);
            for (const auto &f : scan->getFeatures()) {
                if (!names.contains(f->getName()) || counted.contains(f->getName()))
                    continue;
                const cv::Vec3d g = placedPosition(pose, f->getPosition());
                if (std::isnan(g[0]))
                    continue;
                counted.insert(f->getName());
                shared.append(g);
            }
        }
        if (spreadOf(shared) < kNarrowSpread || !join.triangle->reference)
            continue;
        tie(cornerHolders(*join.triangle->reference), cornerHolders(*join.triangle));
    }
}

void SearchCluster::keepStrongMatches(PairSearch &ps, std::mutex &linking)
{
    if (ps.strong.isEmpty())
        return;
    const auto &A = groups[ps.i], &B = groups[ps.j];
    const auto a = std::dynamic_pointer_cast<ElementScan>(A->getElements().first());
    const auto b = std::dynamic_pointer_cast<ElementScan>(B->getElements().first());
    if (!a || !b)
        return;
    cv::Mat pa, pb;
    a->getMotion().convertTo(pa, CV_64F);
    b->getMotion().convertTo(pb, CV_64F);
    if (pa.rows != 4 || pa.cols != 4 || pb.rows != 4 || pb.cols != 4)
        return;
    const std::vector<FoundMotion> found = foundMotions(ps, a, b, pa, pb);
    QSet<const ElementFeature *> pattern = patternOf(found);
    addTurnedPatterns(ps, found, pa, pb, pattern);
    ps.patterns.assign(pattern.begin(), pattern.end());
    {
        // Linked at once, without a copy: on a road every pair of scans
        // pairs its posts under many motions.
        const std::lock_guard<std::mutex> lock(linking);
        for (const FoundMotion &x : found)
            if (!x.refuted && repeatsMoreThanChance(x))
                for (const auto &[fa, fb] : x.pairs)
                    link(fa, fb);
    }
    std::vector<StrongMatch> kept = keptMatches(found, pattern);
    if (kept.empty())
        return;
    ps.scans = {a->getScanID(), b->getScanID()};
    ps.kept = std::move(kept);
}

namespace {

// The nearest two features either scan saw, alike for every motion between
// the two.
double nearestApart(const ElementScan &a, const ElementScan &b)
{
    double nearest = std::numeric_limits<double>::infinity();
    for (const ElementScan *scan : {&a, &b}) {
        QList<cv::Vec3d> at;
        for (const auto &f : scan->getFeatures()) {
            const cv::Mat_<double> x = SearchGroup::toHomogeneous(f->getPosition());
            if (!x.empty())
                at.append(cv::Vec3d(x(0), x(1), x(2)));
        }
        for (int i = 0; i < at.size(); ++i)
            for (int j = i + 1; j < at.size(); ++j)
                nearest = std::min(nearest, cv::norm(at[i] - at[j]));
    }
    return std::isfinite(nearest) ? nearest : 0.0;
}

} // namespace

std::vector<SearchCluster::FoundMotion>
SearchCluster::foundMotions(const PairSearch &ps, const std::shared_ptr<ElementScan> &a,
                            const std::shared_ptr<ElementScan> &b, const cv::Mat &pa,
                            const cv::Mat &pb) const
{
    const auto &A = groups[ps.i], &B = groups[ps.j];
    // The indices of a triangle's agreeing pairs are those of the unique
    // features the search read: B's own, A's the partner's.
    const auto own = B->getUniqueFeatures(), partner = A->getUniqueFeatures();
    const double D = registration ? registration->getAssignDistanceFactor() : 1.0;
    const double nearest = nearestApart(*a, *b);
    std::vector<FoundMotion> found;
    for (const auto &t : ps.strong) {
        const cv::Mat_<double> m = computeTriangleMotion(t);
        if (m.rows != 4 || m.cols != 4)
            continue;
        FoundMotion x{{}, {}, t->refuted};
        StrongMatch &match = x.match;
        match.a = a;
        match.b = b;
        match.motion = cv::Matx44d(cv::Mat(cv::invertMotion(pa) * cv::Mat(m) * pb));
        double accuracy = 0.0;
        for (const auto &pair : t->agreeing) {
            if (pair.first < 0 || pair.first >= own.size() || pair.second < 0 ||
                pair.second >= partner.size())
                continue;
            const auto &fa = partner.at(pair.second), &fb = own.at(pair.first);
            // Only the features the two scans saw themselves say where each
            // stood.
            if (owners.value(fa.get()) != a.get() || owners.value(fb.get()) != b.get())
                continue;
            x.pairs.push_back({fa.get(), fb.get()});
            accuracy = std::max({accuracy, fa->getExpAccuracy(), fb->getExpAccuracy()});
        }
        match.pairs = int(x.pairs.size());
        if (match.pairs < 4)
            continue;
        // The placed poses come from chains of joins before any adjustment
        // and may be a decimetre or two apart where two chains meet; another
        // explanation pairs a feature with another one, at least as far from
        // it as its nearest neighbour. Half that tells the two apart, and
        // never less than five times the features' tolerance.
        const double scaled = accuracy * D;
        match.agree2 = std::max(0.01, ObservedRegion::NothingThere * 2.0 * scaled * scaled);
        match.tolerance2 = std::max(match.agree2, 0.25 * nearest * nearest);
        found.push_back(std::move(x));
    }
    return found;
}

// A pattern repeats more features than the fewest a strong motion holds:
// among forty features of each scan four coincide by chance under some motion
// of nearly every pair, and their features are no more met twice than any
// other.
bool SearchCluster::repeatsMoreThanChance(const FoundMotion &x)
{
    return x.match.pairs > kChancePairs;
}

QSet<const ElementFeature *> SearchCluster::patternOf(const std::vector<FoundMotion> &found)
{
    // The features of each scan paired by the motions that stand and repeat
    // more than chance, and how often.
    QHash<const ElementFeature *, int> paired;
    for (const FoundMotion &x : found)
        if (!x.refuted && repeatsMoreThanChance(x))
            for (const auto &[fa, fb] : x.pairs) {
                ++paired[fa];
                ++paired[fb];
            }
    QSet<const ElementFeature *> pattern;
    for (const FoundMotion &x : found) {
        if (!repeatsMoreThanChance(x))
            continue;
        // A refuted motion pairs its features at a place they are not; a
        // feature two motions pair is met at two places, and so are the
        // features each pairs it with.
        for (const auto &[fa, fb] : x.pairs)
            if (x.refuted || paired.value(fa) > 1 || paired.value(fb) > 1) {
                pattern.insert(fa);
                pattern.insert(fb);
            }
    }
    return pattern;
}

namespace {

// Whether the scan, standing at pose in its group, looked where x lies (in
// its own coordinates) and saw nothing there.
bool sawNothing(const ElementScan &scan, const cv::Mat &pose, const ObservedRegion &region,
                const cv::Vec4d &x, double agree2)
{
    for (const auto &f : scan.getFeatures()) {
        const cv::Mat_<double> y = SearchGroup::toHomogeneous(f->getPosition());
        if (y.empty())
            continue;
        const cv::Vec3d d(y(0) - x[0], y(1) - x[1], y(2) - x[2]);
        if (d.dot(d) < agree2)
            return false;
    }
    const cv::Vec3d g = placedPosition(pose, cv::Mat(x));
    return region.contains(g[0], g[1], g[2]);
}

} // namespace

// Two motions a turn apart about an upright axis, each pairing a few features
// that no shift within one scan repeats: what the two scans saw stands turned
// onto itself about there (a hall the same turned half round about its
// middle), and what either motion pairs may be the turned copy of what the
// other does. A scan far out in the hall sees no sphere together with its
// copy, so nothing else shows them to be a pattern. Columns on a grid and
// posts along a road turn onto themselves too, but a shift within one scan
// shows those already.
//
// Where the two scans looked is asked for only where two motions turn: a
// road's pairs of scans are half a million.
void SearchCluster::addTurnedPatterns(PairSearch &ps, const std::vector<FoundMotion> &found,
                                      const cv::Mat &pa, const cv::Mat &pb,
                                      QSet<const ElementFeature *> &pattern) const
{
    const auto &A = groups[ps.i], &B = groups[ps.j];
    std::shared_ptr<const ObservedRegion> regionA, regionB;
    // By motion, whether it stands, repeats more than chance and pairs
    // kTurnedPairs features or more that no shift within one scan repeats.
    std::vector<char> turnable(found.size(), 0);
    for (size_t i = 0; i < found.size(); ++i) {
        const FoundMotion &x = found[i];
        int beyond = 0;
        for (const auto &[fa, fb] : x.pairs)
            beyond += shifted.contains(fa) || shifted.contains(fb) ? 0 : 1;
        turnable[i] = !x.refuted && repeatsMoreThanChance(x) && beyond >= kTurnedPairs ? 1 : 0;
    }
    for (size_t i = 0; i < found.size(); ++i)
        for (size_t j = i + 1; j < found.size(); ++j) {
            if (!turnable[i] || !turnable[j])
                continue;
            const FoundMotion &x = found[i], &y = found[j];
            // Beside a motion that clearly outweighs it, a turned one shows no
            // turn of the layout: two scans by a car park's ramp paired
            // thirteen features, its targets among them, and five columns
            // turned; the targets' turned copies lay outside the building,
            // where no scan looked, and as a pattern's they no longer tied
            // the ramp's scan to the floor. A hall's two halves pair alike.
            if (outweighs(int(std::max(x.pairs.size(), y.pairs.size())),
                          int(std::min(x.pairs.size(), y.pairs.size()))))
                continue;
            const cv::Matx44d between = x.match.motion * y.match.motion.inv();
            const double cosine = (between(0, 0) + between(1, 1) + between(2, 2) - 1.0) / 2.0;
            if (std::acos(std::clamp(cosine, -1.0, 1.0)) < kLeastTurn || between(2, 2) < kUpright)
                continue;
            if (!regionA) {
                regionA = A->observedRegion();
                regionB = B->observedRegion();
            }
            if (shownTurned(x, y, pa, pb, *regionA, *regionB, pattern)) {
                ps.turned = true;
                ps.turns.push_back({x.match.a.get(), x.match.b.get(), x.match.motion,
                                    y.match.motion, std::max(x.match.agree2, y.match.agree2),
                                    x.pairs, y.pairs});
            }
        }
}

// A pair is met at the other motion's place as well, unless one of its two
// scans looked there and saw nothing: a feature of the layout's own, which its
// turned copy lacks. Those met at both places join the pattern; whether any
// did.
bool SearchCluster::shownTurned(const FoundMotion &x, const FoundMotion &y, const cv::Mat &pa,
                                const cv::Mat &pb, const ObservedRegion &regionA,
                                const ObservedRegion &regionB,
                                QSet<const ElementFeature *> &pattern)
{
    const ElementScan &a = *x.match.a, &b = *x.match.b;
    bool shown = false;
    for (const FoundMotion *z : {&x, &y}) {
        const StrongMatch &other = (z == &x ? y : x).match;
        const cv::Matx44d there = other.motion, back = there.inv();
        const double agree2 = other.agree2;
        for (const auto &[fa, fb] : z->pairs) {
            const cv::Mat_<double> xa = SearchGroup::toHomogeneous(fa->getPosition()),
                                   xb = SearchGroup::toHomogeneous(fb->getPosition());
            if (xa.empty() || xb.empty())
                continue;
            const cv::Vec4d inA = there * cv::Vec4d(xb(0), xb(1), xb(2), 1.0),
                            inB = back * cv::Vec4d(xa(0), xa(1), xa(2), 1.0);
            if (!sawNothing(a, pa, regionA, inA, agree2) &&
                !sawNothing(b, pb, regionB, inB, agree2)) {
                pattern.insert(fa);
                pattern.insert(fb);
                shown = true;
            }
        }
    }
    return shown;
}

// The motions that stand, each with the pairs it agrees on beyond the
// patterns, the most agreeing first and at most kKeptMotions: searched again
// (once the weak angle is taken), the pair gives its motions anew.
std::vector<SearchCluster::StrongMatch>
SearchCluster::keptMatches(const std::vector<FoundMotion> &found,
                           const QSet<const ElementFeature *> &pattern) const
{
    std::vector<StrongMatch> kept;
    for (const FoundMotion &x : found) {
        if (x.refuted)
            continue;
        StrongMatch match = x.match;
        for (const auto &[fa, fb] : x.pairs)
            match.unique += pattern.contains(fa) || pattern.contains(fb) || repeated.contains(fa) ||
                                    repeated.contains(fb)
                                ? 0
                                : 1;
        kept.push_back(match);
    }
    std::stable_sort(kept.begin(), kept.end(),
                     [](const StrongMatch &x, const StrongMatch &y) { return x.pairs > y.pairs; });
    // Kept for the whole merge, for every pair of scans: on a road every
    // pair matches on its posts, and what the vector grew to while the
    // motions were gathered would outweigh the search itself.
    if (kept.size() > size_t(kKeptMotions))
        kept.resize(size_t(kKeptMotions));
    kept.shrink_to_fit();
    return kept;
}

bool SearchCluster::weighJoins(Judged judged, bool hopeless, bool rejoin)
{
    // The joins that are not firm: the reason, the elements of the side
    // that leaves, and whether the scan below fails alone, on its own
    // agreement with the placed scans.
    struct NotFirm
    {
        QString reason;
        std::vector<const Element *> side;
        bool alone = false;
    };
    std::vector<NotFirm> notFirm;
    const bool apart = judged == Judged::Others;
    // The pairs of motions that turn the layout itself onto itself, not a
    // part of it that a shift repeats: each of the two motions pairs
    // kTurnedPairs features or more whose things no scan saw shifted onto
    // one another. A grid's columns turned a quarter round by a scan that
    // saw too few of them to show a shift are columns another scan saw
    // shifted; a hall's loose spheres are not. The things are tied as the
    // rounds go, so this is asked at each weighing.
    std::vector<const Turn *> layoutTurns;
    if (!turns.empty()) {
        QSet<const ElementFeature *> shiftedThings;
        for (const ElementFeature *f : std::as_const(shifted))
            shiftedThings.insert(sameThing.contains(f) ? thingOf(f) : f);
        auto free = [&](const ElementFeature *f) {
            return !shiftedThings.contains(sameThing.contains(f) ? thingOf(f) : f);
        };
        auto beyond = [&](const auto &pairs) {
            int count = 0;
            for (const auto &[fa, fb] : pairs)
                count += free(fa) && free(fb) ? 1 : 0;
            return count;
        };
        for (const Turn &t : turns) {
            if (beyond(t.first) >= kTurnedPairs && beyond(t.second) >= kTurnedPairs)
                layoutTurns.push_back(&t);
        }
    }
    for (const auto &g : groups) {
        const Element *datum = g->datumElement();
        if (apart) {
            if (datum || g->getElements().size() < 2)
                continue;
            datum = g->getElements().first().get();
        }
        if (!datum)
            continue;
        const QList<std::shared_ptr<Element>> elements = g->getElements();
        const int n = elements.size();
        QHash<const Element *, int> index;
        for (int k = 0; k < n; ++k)
            index.insert(elements[k].get(), k);

        // The joins as a tree from the datum: each element but the datum
        // hangs on the join to its parent, and the elements below it are
        // one interval of a walk of the tree.
        std::vector<std::vector<std::pair<int, bool>>> next(static_cast<size_t>(n));
        for (const Join &j : joins) {
            const int a = index.value(j.a, -1), b = index.value(j.b, -1);
            if (a < 0 || b < 0 || a == b)
                continue;
            next[size_t(a)].push_back({b, j.weighed});
            next[size_t(b)].push_back({a, j.weighed});
        }
        std::vector<int> parent(static_cast<size_t>(n), -1), depth(static_cast<size_t>(n), -1);
        std::vector<char> weighed(static_cast<size_t>(n), 0);
        std::vector<std::vector<int>> children(static_cast<size_t>(n));
        const int root = index.value(datum, -1);
        if (root < 0)
            continue;
        depth[size_t(root)] = 0;
        std::vector<int> queue{root};
        for (size_t k = 0; k < queue.size(); ++k) {
            const int x = queue[k];
            for (const auto &[y, w] : next[size_t(x)])
                if (depth[size_t(y)] < 0) {
                    depth[size_t(y)] = depth[size_t(x)] + 1;
                    parent[size_t(y)] = x;
                    weighed[size_t(y)] = w ? 1 : 0;
                    children[size_t(x)].push_back(y);
                    queue.push_back(y);
                }
        }
        std::vector<int> first(static_cast<size_t>(n), -1), last(static_cast<size_t>(n), -1), walk;
        {
            std::vector<std::pair<int, size_t>> stack{{root, 0}};
            first[size_t(root)] = 0;
            walk.push_back(root);
            while (!stack.empty()) {
                const int x = stack.back().first;
                const size_t k = stack.back().second++;
                if (k < children[size_t(x)].size()) {
                    const int c = children[size_t(x)][k];
                    first[size_t(c)] = int(walk.size());
                    walk.push_back(c);
                    stack.push_back({c, 0});
                } else {
                    last[size_t(x)] = int(walk.size());
                    stack.pop_back();
                }
            }
        }
        // Elements no join reaches from the datum are not in the walk.
        const int walked = int(walk.size());
        auto below = [&](int c, int x) {
            return first[size_t(x)] >= first[size_t(c)] && first[size_t(x)] < last[size_t(c)];
        };
        // Where the ways up from two nodes of the tree meet.
        auto meet = [&](int x, int y) {
            while (x != y) {
                if (depth[size_t(x)] >= depth[size_t(y)])
                    x = parent[size_t(x)];
                else
                    y = parent[size_t(y)];
            }
            return x;
        };
        // By node, the nearest join on its way up (its own included) that
        // meets the test, by the element below it; -1 for none. A parent
        // comes before its children in the walk.
        auto nearestOnTheWayUp = [&](const auto &meets) {
            std::vector<int> nearest(static_cast<size_t>(n), -1);
            for (const int c : walk)
                if (depth[size_t(c)] > 0)
                    nearest[size_t(c)] = meets(c) ? c : nearest[size_t(parent[size_t(c)])];
            return nearest;
        };
        // Calls edge once for every join (by the element below it) on the
        // ways between the nodes: the joins that part some of them.
        std::vector<int> stamp(static_cast<size_t>(n), -1);
        int stamps = 0;
        auto acrossWays = [&](const std::vector<int> &nodes, const std::function<void(int)> &edge) {
            int top = -1;
            for (const int x : nodes) {
                if (depth[size_t(x)] < 0)
                    continue;
                if (top < 0) {
                    top = x;
                    continue;
                }
                top = meet(top, x);
            }
            if (top < 0)
                return;
            const int s = stamps++;
            for (const int x : nodes)
                for (int y = x; depth[size_t(y)] >= 0 && y != top && stamp[size_t(y)] != s;
                     y = parent[size_t(y)]) {
                    stamp[size_t(y)] = s;
                    edge(y);
                }
        };

        // Every feature as placed, by its name.
        struct Feature
        {
            int node, name;
            cv::Vec3d at;
            bool repeated, board;
        };
        std::vector<Feature> features;
        std::vector<std::vector<int>> featuresOf(static_cast<size_t>(n));
        QHash<QString, int> nameIds;
        std::vector<cv::Matx44d> poses(static_cast<size_t>(n), cv::Matx44d::eye());
        // By node, the largest stated accuracy of its features (metres).
        std::vector<double> sigmaOf(static_cast<size_t>(n), 0.0);
        auto addFeature = [&](int node, const std::shared_ptr<ElementFeature> &f,
                              const cv::Vec3d &at) {
            sigmaOf[size_t(node)] = std::max(sigmaOf[size_t(node)], f->getExpAccuracy());
            const int id = nameIds.value(f->getName(), nameIds.size());
            nameIds.insert(f->getName(), id);
            featuresOf[size_t(node)].push_back(int(features.size()));
            features.push_back({node, id, at, repeated.contains(f.get()),
                                SearchGroup::boardNormal(f) != cv::Vec3d()});
        };
        for (int k = 0; k < n; ++k) {
            const auto &e = elements[k];
            if (depth[size_t(k)] < 0)
                continue;
            const cv::Mat pose = scanPose(e);
            if (!pose.empty()) {
                poses[size_t(k)] = cv::Matx44d(pose);
                for (const auto &f : std::static_pointer_cast<ElementScan>(e)->getFeatures())
                    if (!(f->getStatus() & SearchGroup::FeatureDisabled))
                        if (!SearchGroup::toHomogeneous(f->getPosition()).empty())
                            addFeature(k, f, placedPosition(pose, f->getPosition()));
            } else if (const auto f = std::dynamic_pointer_cast<ElementFeature>(e)) {
                const cv::Mat_<double> x = SearchGroup::toHomogeneous(f->getPosition());
                if (!x.empty())
                    addFeature(k, f, cv::Vec3d(x(0), x(1), x(2)));
            }
        }
        const FeatureCells cells(features.size(), [&](size_t k) { return features[k].at; });
        // Where M puts a point (summed in the order a product of the whole
        // matrices sums, so the places are the same to the last bit), and
        // whether a feature that counts lies within agree2 (squared) of a
        // point.
        auto movedBy = [](const cv::Matx44d &M, const cv::Vec3d &p) {
            return cv::Vec3d(M(0, 0) * p[0] + M(0, 1) * p[1] + M(0, 2) * p[2] + M(0, 3),
                             M(1, 0) * p[0] + M(1, 1) * p[1] + M(1, 2) * p[2] + M(1, 3),
                             M(2, 0) * p[0] + M(2, 1) * p[1] + M(2, 2) * p[2] + M(2, 3));
        };
        auto meets = [&](const cv::Vec3d &at, double agree2, const auto &counts) {
            bool there = false;
            cells.near(at, std::sqrt(agree2), [&](size_t o) {
                const Feature &h = features[o];
                const cv::Vec3d d = h.at - at;
                there = there || (counts(h) && d.dot(d) < agree2);
            });
            return there;
        };

        // Agreement: the names held on both sides of a join, and those of
        // them no feature of a pattern holds.
        std::vector<int> agree(static_cast<size_t>(n), 0), unique(static_cast<size_t>(n), 0);
        // Of those, the boards: three whose normals agree are a join of
        // their own kind, judged by the board search that made it.
        std::vector<int> boards(static_cast<size_t>(n), 0);
        // The names across a join that agrees on few.
        std::vector<std::vector<int>> few(static_cast<size_t>(n));
        // The names across a join beyond any pattern, while they are few
        // enough to look for a copy of (kCopyMost and one more).
        std::vector<std::vector<int>> agreed(static_cast<size_t>(n));
        // The names a feature of a pattern holds.
        std::vector<char> pattern(size_t(nameIds.size()), 0);
        // By scan, the names no pattern holds that it shares with another
        // placed scan: below a join, scans placed right agree with the rest
        // on their own and may hide one between them that is not.
        std::vector<int> uniqueAlone(static_cast<size_t>(n), 0);
        // By join, whether its two scans share no name beyond any pattern,
        // and then the names beyond any pattern its side shares with the
        // rest through scans held to it by joins whose two scans share one.
        // A stretch of road laid half a turn round joins the rest on the
        // posts at one end, scans placed right join it on the posts at the
        // other, and what those share with the rest crosses every join
        // between.
        std::vector<char> onPattern(static_cast<size_t>(n), 0);
        std::vector<int> uniqueHeld(static_cast<size_t>(n), 0);
        {
            std::vector<std::vector<int>> holders(size_t(nameIds.size()));
            for (const Feature &f : features) {
                auto &h = holders[size_t(f.name)];
                if (std::find(h.begin(), h.end(), f.node) == h.end())
                    h.push_back(f.node);
                pattern[size_t(f.name)] |= f.repeated ? 1 : 0;
            }
            // Where the layout turns onto itself, a feature's turned copy
            // may stand wherever no placed scan looked, and the feature then
            // agrees under the turned placement as well: it is the layout's
            // own only where a placed scan looked at its copy's place and saw
            // nothing there. A hall's far half laid on its near half agrees
            // through loose spheres whose copies no scan saw, and stood firm.
            std::shared_ptr<const ObservedRegion> region;
            // Many pairs of a symmetric site show one turn: asked once.
            std::vector<cv::Matx44d> asked;
            // By feature, whether a turn showed it a pattern's; asked of
            // every feature on every worker, the scans' regions being the
            // costly part.
            std::vector<char> turned(layoutTurns.empty() ? 0 : features.size(), 0);
            for (const Turn *t : layoutTurns) {
                cv::Matx44d T;
                const int na = index.value(t->a, -1), nb = index.value(t->b, -1);
                if (na >= 0 && depth[size_t(na)] >= 0)
                    T = poses[size_t(na)] * t->one * t->other.inv() * poses[size_t(na)].inv();
                else if (nb >= 0 && depth[size_t(nb)] >= 0)
                    T = poses[size_t(nb)] * t->other.inv() * t->one * poses[size_t(nb)].inv();
                else
                    continue;
                if (std::any_of(asked.begin(), asked.end(),
                                [&](const cv::Matx44d &U) { return samePlace(U, T); }))
                    continue;
                asked.push_back(T);
                if (!region)
                    region = g->observedRegion();
                const std::array<cv::Matx44d, 2> both{T, T.inv()};
                runWorkers(std::max(1, g->getThreads()), [&](int w, int workers) {
                    for (size_t fi = size_t(w); fi < features.size(); fi += size_t(workers)) {
                        const Feature &f = features[fi];
                        if (turned[fi] || pattern[size_t(f.name)])
                            continue;
                        for (const cv::Matx44d &U : both) {
                            const cv::Vec3d at = movedBy(U, f.at);
                            if (meets(at, t->agree2, [](const Feature &) { return true; }) ||
                                !region->contains(at[0], at[1], at[2])) {
                                turned[fi] = 1;
                                break;
                            }
                        }
                    }
                });
            }
            for (size_t fi = 0; fi < turned.size(); ++fi)
                if (turned[fi])
                    pattern[size_t(features[fi].name)] = 1;
            // By scan, also the names no pattern holds that it shares with
            // the scan it hangs on.
            std::vector<int> direct(static_cast<size_t>(n), 0);
            for (size_t k = 0; k < holders.size(); ++k)
                if (holders[k].size() > 1 && !pattern[k])
                    for (const int node : holders[k]) {
                        ++uniqueAlone[size_t(node)];
                        if (depth[size_t(node)] > 0 &&
                            std::find(holders[k].begin(), holders[k].end(), parent[size_t(node)]) !=
                                holders[k].end())
                            ++direct[size_t(node)];
                    }
            for (const int c : walk)
                if (depth[size_t(c)] > 0)
                    onPattern[size_t(c)] =
                        direct[size_t(c)] == 0 && elements[c]->getType() == ElementType::Scan &&
                                elements[parent[size_t(c)]]->getType() == ElementType::Scan
                            ? 1
                            : 0;
            // By scan, the nearest join on its way up that rests on no such
            // name.
            const std::vector<int> held =
                nearestOnTheWayUp([&](int c) { return onPattern[size_t(c)] != 0; });
            for (size_t k = 0; k < holders.size(); ++k) {
                if (holders[k].size() < 2 || pattern[k])
                    continue;
                std::vector<int> counted;
                for (const int node : holders[k]) {
                    const int c = depth[size_t(node)] > 0 ? held[size_t(node)] : -1;
                    if (c < 0 || std::find(counted.begin(), counted.end(), c) != counted.end())
                        continue;
                    for (const int other : holders[k])
                        if (depth[size_t(other)] >= 0 && !below(c, other)) {
                            ++uniqueHeld[size_t(c)];
                            counted.push_back(c);
                            break;
                        }
                }
            }
            std::vector<char> boardName(holders.size(), 0);
            for (const Feature &f : features)
                boardName[size_t(f.name)] |= f.board ? 1 : 0;
            for (size_t k = 0; k < holders.size(); ++k)
                if (holders[k].size() > 1)
                    acrossWays(holders[k], [&](int c) {
                        ++agree[size_t(c)];
                        boards[size_t(c)] += boardName[k];
                        unique[size_t(c)] += pattern[k] ? 0 : 1;
                        if (few[size_t(c)].size() <= size_t(kFewAgree))
                            few[size_t(c)].push_back(int(k));
                        if (!pattern[k] && agreed[size_t(c)].size() <= size_t(kCopyMost))
                            agreed[size_t(c)].push_back(int(k));
                    });
        }

        // Conflict: a feature that only its own scan saw, with nothing of
        // another scan near it (the poses are chained before any adjustment
        // and drift a decimetre or two), where a scan of the other side
        // looked. A scan misses what a pillar hides, so a feature others saw
        // too says nothing; one only its scan saw may be a false detection,
        // and counts only beyond what that scan's false detections explain.
        std::map<std::pair<int, int>, int> unseen;
        // By join, those of them that a scan of the other side measured
        // empty with its own points.
        std::vector<int> measuredUnseen(static_cast<size_t>(n), 0);
        std::shared_ptr<const ObservedRegion> looked;
        std::vector<int> lookNode;
        // By node, its scan in looked; -1 for none.
        std::vector<int> scanOfNode;
        // Calls visit with each placed scan (by node) that takes and looked
        // where at lies, until visit returns false; whether it went through.
        auto scansThatLooked = [&](const cv::Vec3d &at, const auto &takes, const auto &visit) {
            const auto &byX = looked->byX;
            auto it = std::lower_bound(byX.begin(), byX.end(),
                                       std::make_pair(at[0] - looked->maxReach, -1));
            for (; it != byX.end() && it->first <= at[0] + looked->maxReach; ++it) {
                const int node = lookNode[size_t(it->second)];
                if (node >= 0 && depth[size_t(node)] >= 0 && takes(node) &&
                    ObservedRegion::sees(looked->scans[size_t(it->second)], at[0], at[1], at[2]) &&
                    !visit(node))
                    return false;
            }
            return true;
        };
        if (!hopeless) {
            looked = g->observedRegion();
            lookNode.assign(looked->scans.size(), -1);
            scanOfNode.assign(size_t(n), -1);
            for (size_t k = 0; k < looked->scans.size(); ++k) {
                lookNode[k] = index.value(looked->scans[k].element, -1);
                if (lookNode[k] >= 0)
                    scanOfNode[size_t(lookNode[k])] = int(k);
            }
            const double near2 = kUnseenNear * kUnseenNear;
            // By feature, its scan and the others that looked where it lies,
            // asked on every worker: the scans' regions are the costly part.
            std::vector<std::vector<int>> lookedAt(features.size()), measuredAt(features.size());
            runWorkers(std::max(1, g->getThreads()), [&](int w, int workers) {
                for (size_t fi = size_t(w); fi < features.size(); fi += size_t(workers)) {
                    const Feature &x = features[fi];
                    bool alone = true;
                    cells.near(x.at, kUnseenNear, [&](size_t k) {
                        const Feature &y = features[k];
                        const cv::Vec3d d = y.at - x.at;
                        alone = alone && (y.node == x.node || d.dot(d) >= near2);
                    });
                    if (!alone)
                        continue;
                    std::vector<int> nodes{x.node}, measuring{x.node};
                    scansThatLooked(
                        x.at, [&](int node) { return node != x.node; },
                        [&](int node) {
                            nodes.push_back(node);
                            const int k = scanOfNode[size_t(node)];
                            if (k >= 0 && ObservedRegion::measuredEmpty(looked->scans[size_t(k)],
                                                                        x.at[0], x.at[1], x.at[2]))
                                measuring.push_back(node);
                            return true;
                        });
                    if (nodes.size() >= 2)
                        lookedAt[fi] = std::move(nodes);
                    if (measuring.size() >= 2)
                        measuredAt[fi] = std::move(measuring);
                }
            });
            for (size_t fi = 0; fi < features.size(); ++fi) {
                if (!lookedAt[fi].empty())
                    acrossWays(lookedAt[fi], [&](int c) { ++unseen[{c, features[fi].node}]; });
                if (!measuredAt[fi].empty())
                    acrossWays(measuredAt[fi], [&](int c) { ++measuredUnseen[size_t(c)]; });
            }
        }
        // A feature two or more scans saw is no false detection, and where
        // another scan's own points show it looked through the place, no
        // pillar hid it: that scan and the feature's are not all placed
        // right, and the joins on the way from it to them are in doubt.
        // Counted once per feature and join.
        std::vector<int> measured(static_cast<size_t>(n), 0);
        if (looked && std::any_of(looked->scans.begin(), looked->scans.end(),
                                  [](const ObservedRegion::Scan &s) { return bool(s.image); })) {
            std::vector<std::vector<int>> holdersOf(size_t(nameIds.size()));
            std::vector<cv::Vec3d> placeOf(size_t(nameIds.size()));
            for (const Feature &f : features) {
                auto &h = holdersOf[size_t(f.name)];
                if (depth[size_t(f.node)] < 0 || std::find(h.begin(), h.end(), f.node) != h.end())
                    continue;
                if (h.empty())
                    placeOf[size_t(f.name)] = f.at;
                h.push_back(f.node);
            }
            std::vector<int> cuts;
            for (size_t k = 0; k < holdersOf.size(); ++k) {
                const auto &h = holdersOf[k];
                if (h.size() < 2)
                    continue;
                const cv::Vec3d &x = placeOf[k];
                cuts.clear();
                bool marked = false;
                int tree = -1, top = -1;
                const auto &byX = looked->byX;
                auto it = std::lower_bound(byX.begin(), byX.end(),
                                           std::make_pair(x[0] - looked->maxReach, -1));
                for (; it != byX.end() && it->first <= x[0] + looked->maxReach; ++it) {
                    const int node = lookNode[size_t(it->second)];
                    if (node < 0 || depth[size_t(node)] < 0 ||
                        std::find(h.begin(), h.end(), node) != h.end() ||
                        !ObservedRegion::measuredEmpty(looked->scans[size_t(it->second)], x[0],
                                                       x[1], x[2]))
                        continue;
                    if (!marked) {
                        acrossWays(h, [](int) {});
                        tree = stamps - 1;
                        top = h.front();
                        for (const int y : h)
                            top = meet(top, y);
                        marked = true;
                    }
                    // The feature's scans agree on it, so the joins between
                    // them stand by it; those on the way from the scan to
                    // them do not, and from a scan between them in the tree,
                    // its own joins towards them.
                    if (node == top || stamp[size_t(node)] == tree) {
                        if (node != top)
                            cuts.push_back(node);
                        for (const int holder : h) {
                            int y = holder;
                            while (y != top && parent[size_t(y)] != node)
                                y = parent[size_t(y)];
                            if (y != top)
                                cuts.push_back(y);
                        }
                        continue;
                    }
                    const int m = meet(node, top);
                    int y = node;
                    for (; y != m && stamp[size_t(y)] != tree; y = parent[size_t(y)])
                        cuts.push_back(y);
                    if (y == m)
                        for (int z = top; z != m; z = parent[size_t(z)])
                            cuts.push_back(z);
                }
                std::sort(cuts.begin(), cuts.end());
                cuts.erase(std::unique(cuts.begin(), cuts.end()), cuts.end());
                for (const int c : cuts)
                    ++measured[size_t(c)];
            }
        }
        // The placed features of a node, and where a scan stood.
        auto placedOf = [&](int node) {
            std::vector<cv::Vec3d> at;
            for (const int f : featuresOf[size_t(node)])
                at.push_back(features[size_t(f)].at);
            return at;
        };
        auto origin = [](const ObservedRegion::Scan &s) {
            return cv::Vec3d(s.origin[0], s.origin[1], s.origin[2]);
        };
        // The placed scan (by node) that takes, stands within one spot of at
        // and saw differently from there than a scan standing at at whose
        // features movedFeatures gives (made only once such a scan stands
        // near: a scan on a road has thousands of motions); -1 for none.
        auto seenApartAt = [&](const cv::Vec3d &at, double reach2, const auto &movedFeatures,
                               const auto &takes) {
            std::vector<cv::Vec3d> moved;
            const auto &byX = looked->byX;
            for (auto it = std::lower_bound(byX.begin(), byX.end(),
                                            std::make_pair(at[0] - SearchGroup::OneSpot, -1));
                 it != byX.end() && it->first <= at[0] + SearchGroup::OneSpot; ++it) {
                const ObservedRegion::Scan &q = looked->scans[size_t(it->second)];
                const int node = lookNode[size_t(it->second)];
                const cv::Vec3d d = origin(q) - at;
                if (node < 0 || depth[size_t(node)] < 0 ||
                    d.dot(d) > SearchGroup::OneSpot * SearchGroup::OneSpot || !takes(node))
                    continue;
                if (moved.empty())
                    moved = movedFeatures();
                if (seenApartFromOneSpot(moved, at, reach2, placedOf(node), origin(q), q.reach2))
                    return node;
            }
            return -1;
        };
        // Two placed scans on one spot that saw apart from there are not
        // both placed right: a ground floor scan laid on the floor above
        // stands on its twin's spot, and each saw its own floor's spheres
        // that the other would have seen too. Every join on the way between
        // them is in doubt. Counted once per pair of scans.
        std::vector<int> oneSpot(static_cast<size_t>(n), 0);
        if (looked) {
            const auto &byX = looked->byX;
            const double spot2 = SearchGroup::OneSpot * SearchGroup::OneSpot;
            for (auto it = byX.begin(); it != byX.end(); ++it) {
                const int p = lookNode[size_t(it->second)];
                if (p < 0 || depth[size_t(p)] < 0)
                    continue;
                const ObservedRegion::Scan &a = looked->scans[size_t(it->second)];
                for (auto jt = std::next(it);
                     jt != byX.end() && jt->first <= it->first + SearchGroup::OneSpot; ++jt) {
                    const int q = lookNode[size_t(jt->second)];
                    const ObservedRegion::Scan &b = looked->scans[size_t(jt->second)];
                    const cv::Vec3d d = origin(b) - origin(a);
                    if (q < 0 || q == p || depth[size_t(q)] < 0 || d.dot(d) > spot2 ||
                        !seenApartFromOneSpot(placedOf(p), origin(a), a.reach2, placedOf(q),
                                              origin(b), b.reach2))
                        continue;
                    acrossWays({p, q}, [&](int c) { ++oneSpot[size_t(c)]; });
                }
            }
        }
        // By join, the features of either side placed where a scan of the
        // other looked and saw nothing: the finder's rates judge them.
        std::vector<int> conflict(static_cast<size_t>(n), 0);
        for (const auto &[at, count] : unseen)
            conflict[size_t(at.first)] += count;

        // Whether T moves two or more of node's features farther than
        // tolerance2 (squared): a motion that moves fewer is the placement.
        auto movesNode = [&](const cv::Matx44d &T, int node, double tolerance2) {
            int moved = 0;
            for (const int f : featuresOf[size_t(node)]) {
                const cv::Vec3d &p = features[size_t(f)].at;
                const cv::Vec3d d = movedBy(T, p) - p;
                moved += d.dot(d) > tolerance2 ? 1 : 0;
            }
            return moved >= 2;
        };
        // A strong match between two placed scans that the placement does
        // not follow says that some join on the way between them is wrong.
        // Where one join there agrees beyond any pattern on clearly fewer
        // features than the match does, and every other join there on
        // clearly more than that one, that one is the join to doubt. Four
        // features met by chance joined two scans three kilometres apart
        // along a chain, and the true match of two neighbours around the
        // cycle it closed then stood against every join of that cycle. Asked
        // while the rounds go on, so that the side below joins again.
        std::vector<int> onCycle(static_cast<size_t>(n), 0);
        std::vector<QString> onCycleSource(static_cast<size_t>(n));
        if (hopeless && rejoin) {
            std::vector<const StrongMatch *> asked;
            for (const auto &[key, matches] : strongMatches)
                for (const StrongMatch &m : matches)
                    if (m.pairs > kChancePairs)
                        asked.push_back(&m);
            // By join, the strongest match that doubts it, and the fewest
            // any other join on that match's way agrees on.
            struct Doubt
            {
                int count = 0, others = 0;
                size_t asked = 0;
                const StrongMatch *from = nullptr;
            };
            std::vector<std::vector<std::pair<int, Doubt>>> found(
                size_t(std::max(1, g->getThreads())));
            std::atomic<size_t> nextAsked{0};
            runWorkers(std::max(1, g->getThreads()), [&](int w, int) {
                for (size_t i = nextAsked.fetch_add(1); i < asked.size();
                     i = nextAsked.fetch_add(1)) {
                    const StrongMatch &m = *asked[i];
                    const int x = index.value(m.a.get(), -1), y = index.value(m.b.get(), -1);
                    if (x < 0 || y < 0 || depth[size_t(x)] < 0 || depth[size_t(y)] < 0)
                        continue;
                    const cv::Matx44d T = poses[size_t(x)] * m.motion * poses[size_t(y)].inv();
                    if (!movesNode(T, y, m.tolerance2))
                        continue;
                    // The two joins on the way that agree on fewest; a join
                    // made by hand is not doubted.
                    int weakest = -1;
                    int fewest = std::numeric_limits<int>::max(),
                        next = std::numeric_limits<int>::max();
                    const int top = meet(x, y);
                    for (const int from : {x, y})
                        for (int c = from; c != top; c = parent[size_t(c)]) {
                            const int u = weighed[size_t(c)] ? unique[size_t(c)]
                                                             : std::numeric_limits<int>::max();
                            if (u < fewest) {
                                next = fewest;
                                fewest = u;
                                weakest = c;
                            } else {
                                next = std::min(next, u);
                            }
                        }
                    if (weakest < 0 || !outweighs(next, fewest))
                        continue;
                    // What the match pairs beyond any pattern as the layout
                    // shows the patterns now: a floor's scan matched with a
                    // scan of the floor below pairs the plan they share.
                    int beyond = 0;
                    for (const int f : featuresOf[size_t(y)]) {
                        const Feature &p = features[size_t(f)];
                        if (!pattern[size_t(p.name)] &&
                            meets(movedBy(T, p.at), m.agree2, [&](const Feature &h) {
                                return h.node == x && !pattern[size_t(h.name)];
                            }))
                            ++beyond;
                    }
                    if (outweighs(beyond, fewest))
                        found[size_t(w)].push_back({weakest, {beyond, next, i, &m}});
                }
            });
            std::vector<Doubt> doubt(static_cast<size_t>(n));
            for (const auto &of : found)
                for (const auto &[c, d] : of) {
                    // The strongest, and of equals the first asked, whatever
                    // worker found it.
                    Doubt &held = doubt[size_t(c)];
                    if (!held.from || std::make_tuple(d.count, d.others, held.asked) >
                                          std::make_tuple(held.count, held.others, d.asked))
                        held = d;
                }
            for (int c = 0; c < n; ++c)
                if (const StrongMatch *m = doubt[size_t(c)].from) {
                    onCycle[size_t(c)] = doubt[size_t(c)].count;
                    onCycleSource[size_t(c)] =
                        QString("%1 features of scans %2 and %3 agree beyond any pattern "
                                "under %4, which the placement does not follow, and every other "
                                "join on the way between them agrees on %5 or more")
                            .arg(doubt[size_t(c)].count)
                            .arg(m->a->getName(), m->b->getName(),
                                 motionText(cv::Mat_<double>(cv::Mat(m->motion))))
                            .arg(doubt[size_t(c)].others);
                }
        }

        // The best alternative: each strong motion between two placed scans
        // that the placement does not follow, and each pair of strong
        // motions of a scan outside the group into two placed ones, moves
        // the side of one of the two; its agreement across every join
        // between them is the features of the moved side that then
        // coincide with one of the other side.
        struct Alternative
        {
            int x, y;
            // y's pose under the alternative.
            cv::Matx44d pose;
            // The strong motions it comes from (one, or two of a scan
            // outside the group), the features they pair at least, and
            // within what two features agree under it.
            const StrongMatch *from, *also;
            // The features it pairs beyond any pattern, and what it counts
            // as a rival: the same, but for a rival through the echo of a
            // pattern (below).
            int pairs, unique, rival;
            double agree2, tolerance2;
            // The scan outside the group the two motions come through.
            qint64 via = -1;
            // The placed scans that refute, from one spot, the motions into
            // x and y (see Into::spot).
            int spotX = -1, spotY = -1;
        };
        // The alternatives are numbered, not kept: a scan outside the group
        // on a road matches dozens of placed scans, each on a few motions,
        // and every two of its motions make one. Held whole, those of a
        // thousand scans filled tens of gigabytes; each is made again from
        // its number where it is read.
        struct Into
        {
            int node;
            const StrongMatch *match;
            // The match runs from the placed scan into the outside one.
            bool reversed;
            // The features it pairs beyond any pattern, with those the
            // outside scan meets at two of its places set aside as well; -1
            // for a scan of one motion.
            int still = -1;
            // The features it pairs beyond any pattern; -1 for a scan of one
            // motion.
            int beyond = -1;
            // The scan's features that where it puts the scan lie where a
            // placed scan looked, with nothing placed near them.
            int unseen = 0;
            // The placed scan standing where it puts the scan that saw too
            // differently from that spot; -1 for none.
            int spot = -1;
        };
        // A strong motion between two placed scans, by the scans and the
        // motion only: on a road of a thousand scans there are millions, and
        // each alternative made whole is four times the size.
        struct Between
        {
            int x, y;
            const StrongMatch *from;
        };
        std::vector<Between> between;
        // The motions of a scan outside the group, and once the strongest
        // are kept, each of them as a motion and back: a scan on a road
        // matches the placed ones on thousands, and each made whole before
        // the choice held a quarter of a kilobyte.
        struct Outside
        {
            qint64 id;
            std::vector<Into> motions;
            std::vector<cv::Matx44d> to, back;
        };
        std::vector<Outside> outside;
        auto intoMotion = [](const Into &to) {
            return to.reversed ? to.match->motion.inv() : to.match->motion;
        };
        // Where the numbers of each scan's pairs of motions start.
        std::vector<size_t> outsideFrom;
        size_t alternativeCount = 0;
        if (!hopeless) {
            auto nodeOf = [&](const std::shared_ptr<ElementScan> &scan) {
                const int k = index.value(scan.get(), -1);
                return k >= 0 && depth[size_t(k)] >= 0 ? k : -1;
            };
            // The motions from a scan outside the group into the placed ones
            // it matched: the placed scan's coordinates from the outside one's,
            // and back. Four features coincide by chance somewhere: such a
            // motion is no place of the scan's and makes no alternative.
            std::map<qint64, std::vector<Into>> into;
            auto intoPlaced = [&](qint64 id, int node, bool reversed, const StrongMatch &m) {
                if (m.pairs > kChancePairs)
                    into[id].push_back({node, &m, reversed});
            };
            for (const auto &[key, matches] : strongMatches)
                for (const StrongMatch &m : matches) {
                    const int a = nodeOf(m.a), b = nodeOf(m.b);
                    if (a >= 0 && b >= 0)
                        between.push_back({a, b, &m});
                    else if (a >= 0)
                        intoPlaced(key.second, a, false, m);
                    else if (b >= 0)
                        intoPlaced(key.first, b, true, m);
                }
            for (auto &[id, motions] : into)
                outside.push_back({id, std::move(motions), {}, {}});
            // Each scan outside the group weighed against itself, place by
            // place: a feature of the scan that meets placed ones at two of
            // the places its motions put it is the pattern's, whichever of
            // them is its own (a floor's scan meets its own floor and,
            // through the plan they share, the floor above).
            std::atomic<size_t> nextOutside{0};
            runWorkers(std::max(1, g->getThreads()), [&](int, int) {
                for (size_t o = nextOutside.fetch_add(1); o < outside.size();
                     o = nextOutside.fetch_add(1)) {
                    std::vector<Into> &motions = outside[o].motions;
                    if (motions.size() < 2)
                        continue;
                    const StrongMatch &m = *motions.front().match;
                    const ElementScan *scan =
                        m.a.get() == elements[motions.front().node].get() ? m.b.get() : m.a.get();
                    std::vector<cv::Vec3d> own;
                    for (const auto &f : scan->getFeatures()) {
                        if (f->getStatus() & SearchGroup::FeatureDisabled)
                            continue;
                        const cv::Mat_<double> x = SearchGroup::toHomogeneous(f->getPosition());
                        if (!x.empty())
                            own.push_back(cv::Vec3d(x(0), x(1), x(2)));
                    }
                    // Where each motion puts the scan in the group's frame.
                    std::vector<cv::Matx44d> places;
                    for (const Into &to : motions)
                        places.push_back(poses[size_t(to.node)] * intoMotion(to));
                    // By motion and feature, whether the feature meets one
                    // of the placed scan's that no pattern holds.
                    std::vector<std::vector<char>> pairs(motions.size(),
                                                         std::vector<char>(own.size(), 0));
                    std::vector<char> twice(own.size(), 0);
                    for (size_t i = 0; i < own.size(); ++i) {
                        bool met = false;
                        cv::Vec3d firstAt;
                        for (size_t k = 0; k < motions.size(); ++k) {
                            const Into &to = motions[k];
                            const double agree2 = to.match->agree2;
                            const cv::Vec3d at = movedBy(places[k], own[i]);
                            bool here = false, paired = false;
                            cells.near(at, std::sqrt(agree2), [&](size_t h) {
                                const Feature &x = features[h];
                                const cv::Vec3d d = x.at - at;
                                if (d.dot(d) < agree2) {
                                    here = true;
                                    paired =
                                        paired || (x.node == to.node && !pattern[size_t(x.name)]);
                                }
                            });
                            pairs[k][i] = paired ? 1 : 0;
                            if (!here)
                                continue;
                            const cv::Vec3d d = at - firstAt;
                            if (met && d.dot(d) > to.match->tolerance2)
                                twice[i] = 1;
                            if (!met)
                                firstAt = at;
                            met = true;
                        }
                    }
                    // By motion, the features that where it puts the scan
                    // lie where a placed scan looked, with nothing placed
                    // near them: what that place contradicts. Motions that
                    // put the scan at one place share the count.
                    std::vector<int> unseenAt(motions.size(), -1);
                    for (size_t k = 0; k < motions.size(); ++k) {
                        for (size_t j = 0; j < k && unseenAt[k] < 0; ++j)
                            if (unseenAt[j] >= 0 && samePlace(places[j], places[k]))
                                unseenAt[k] = unseenAt[j];
                        if (unseenAt[k] >= 0)
                            continue;
                        unseenAt[k] = 0;
                        for (const cv::Vec3d &p : own) {
                            const cv::Vec3d at = movedBy(places[k], p);
                            if (meets(at, kUnseenNear * kUnseenNear,
                                      [](const Feature &) { return true; }))
                                continue;
                            const bool seen = !scansThatLooked(
                                at, [](int) { return true; }, [](int) { return false; });
                            unseenAt[k] += seen ? 1 : 0;
                        }
                    }
                    // By motion, a placed scan on the spot where it puts the
                    // scan that saw differently from there: that place is
                    // no place of the scan's, whatever moves with the
                    // placed scan.
                    double reach2 = 0.0;
                    for (const cv::Vec3d &p : own)
                        reach2 = std::max(reach2, p.dot(p));
                    for (size_t k = 0; k < motions.size() && looked; ++k) {
                        const cv::Vec3d at(places[k](0, 3), places[k](1, 3), places[k](2, 3));
                        motions[k].spot = seenApartAt(
                            at, reach2,
                            [&] {
                                std::vector<cv::Vec3d> moved;
                                for (const cv::Vec3d &p : own)
                                    moved.push_back(movedBy(places[k], p));
                                return moved;
                            },
                            [](int) { return true; });
                    }
                    for (size_t k = 0; k < motions.size(); ++k) {
                        int still = 0, beyond = 0;
                        for (size_t i = 0; i < own.size(); ++i) {
                            still += pairs[k][i] && !twice[i] ? 1 : 0;
                            beyond += pairs[k][i];
                        }
                        motions[k].still = still;
                        motions[k].beyond = beyond;
                        motions[k].unseen = std::max(0, unseenAt[k]);
                    }
                }
            });
            // A scan outside the group speaks through its strongest motions:
            // on a road it matches every placed scan on the posts, and every
            // two of its motions make an alternative that crosses the joins
            // between them.
            alternativeCount = between.size();
            for (Outside &scan : outside) {
                std::vector<Into> &motions = scan.motions;
                if (motions.size() > size_t(kOutsideMotions)) {
                    auto stronger = [](const Into &x, const Into &y) {
                        return std::make_tuple(x.still, x.match->unique, x.match->pairs) >
                               std::make_tuple(y.still, y.match->unique, y.match->pairs);
                    };
                    std::stable_sort(motions.begin(), motions.end(), stronger);
                    motions.resize(size_t(kOutsideMotions));
                    motions.shrink_to_fit();
                }
                for (const Into &to : motions) {
                    scan.to.push_back(intoMotion(to));
                    scan.back.push_back(scan.to.back().inv());
                }
                outsideFrom.push_back(alternativeCount);
                alternativeCount += motions.size() * motions.size();
            }
        }
        // What a rival of two motions of a scan outside the group counts:
        // what the fewer of them pair beyond any pattern, as the patterns
        // are known now. The pair search counted by what the two scans
        // showed it; a floor's scan matched alone to a scan of another
        // floor pairs the plan the floors share as its own, which the
        // placed floors show a pattern's. Where the scan stands at one of
        // the two places far more firmly than at the other, beyond what it
        // meets at both, the weaker is the pattern's echo and counts only
        // what it still pairs there. What one place puts where placed scans
        // looked and saw nothing speaks for the other: a floor scan laid on
        // the floor below brings its floor's own spheres where the scans of
        // that floor looked.
        auto rivalOf = [](const Into &x, const Into &y) {
            if (x.still < 0 || y.still < 0)
                return std::min(x.match->unique, y.match->unique);
            const int unique = std::min({x.match->unique, y.match->unique, x.beyond, y.beyond});
            const int forX = x.still + y.unseen, forY = y.still + x.unseen;
            if (!(outweighs(forX, forY) || outweighs(forY, forX)))
                return unique;
            return std::min({unique, x.still, y.still});
        };
        // The scan outside the group a number past those between placed
        // scans comes through, and its two motions.
        struct Pair
        {
            qint64 id;
            const Into &x, &y;
            // x's motion into its placed scan, and y's back out of it.
            const cv::Matx44d &to, &back;
        };
        auto pairAt = [&](size_t k) {
            const size_t o = size_t(std::upper_bound(outsideFrom.begin(), outsideFrom.end(), k) -
                                    outsideFrom.begin()) -
                             1;
            const Outside &scan = outside[o];
            const size_t i = (k - outsideFrom[o]) / scan.motions.size(),
                         j = (k - outsideFrom[o]) % scan.motions.size();
            return Pair{scan.id, scan.motions[i], scan.motions[j], scan.to[i], scan.back[j]};
        };
        // The placed scans at the two ends of an alternative's number.
        auto endsOf = [&](size_t k) {
            if (k < between.size())
                return std::make_pair(between[k].x, between[k].y);
            const Pair p = pairAt(k);
            return std::make_pair(p.x.node, p.y.node);
        };
        // The alternative of a number, or false where the number names none:
        // two motions of a scan outside the group into one placed scan.
        // Without its pose where only its counts are read: a join of a
        // long road reads hundreds of millions of them.
        auto alternativeAt = [&](size_t k, Alternative &alt, bool posed = true) {
            if (k < between.size()) {
                const Between &b = between[k];
                const StrongMatch &m = *b.from;
                alt = {b.x,
                       b.y,
                       posed ? cv::Matx44d(poses[size_t(b.x)] * m.motion) : cv::Matx44d(),
                       &m,
                       nullptr,
                       m.pairs,
                       m.unique,
                       m.unique,
                       m.agree2,
                       m.tolerance2};
                return true;
            }
            const auto [id, x, y, to, back] = pairAt(k);
            if (x.node == y.node)
                return false;
            alt = {x.node,
                   y.node,
                   posed ? cv::Matx44d(poses[size_t(x.node)] * to * back) : cv::Matx44d(),
                   x.match,
                   y.match,
                   std::min(x.match->pairs, y.match->pairs),
                   std::min(x.match->unique, y.match->unique),
                   rivalOf(x, y),
                   std::max(x.match->agree2, y.match->agree2),
                   std::max(x.match->tolerance2, y.match->tolerance2),
                   id};
            alt.spotX = x.spot;
            alt.spotY = y.spot;
            return true;
        };
        auto alternativeOf = [&](size_t k) {
            Alternative alt{};
            alternativeAt(k, alt);
            return alt;
        };
        auto sourceOf = [](const Alternative &alt) {
            if (!alt.also)
                return QString("%1 features of scans %2 and %3 agree under %4")
                    .arg(alt.from->pairs)
                    .arg(alt.from->a->getName(), alt.from->b->getName(),
                         motionText(cv::Mat_<double>(cv::Mat(alt.from->motion))));
            const qint64 shared = alt.from->a == alt.also->a || alt.from->a == alt.also->b
                                      ? alt.from->a->getScanID()
                                      : alt.from->b->getScanID();
            const auto &u = alt.from->a->getScanID() == shared ? alt.from->a : alt.from->b;
            return QString("scan %1, outside the group, agrees with scans of both sides on %2 "
                           "and %3 features")
                .arg(u->getName())
                .arg(alt.from->pairs)
                .arg(alt.also->pairs);
        };
        // Each join gathers the motions of its side that cross it, alike ones
        // together (in bins of a quarter metre and a fiftieth of a radian),
        // with the features their pairs agree on summed: only a motion whose
        // pairs could outweigh the join is counted across the whole cut.
        using Bin = std::array<qint64, 12>;
        struct Gathered
        {
            // The features the motions' pairs agree on, summed, and the most
            // of them that are no pattern's, of a pair of motions of a scan
            // outside the group.
            int pairs = 0, most = 0;
            // The most a pair of motions of a scan outside the group agrees
            // on beyond any pattern, of those where no motions of that scan
            // into the scan it moves that compose to the placement agree on
            // as many: what the scan alone says against the join.
            int standing = 0;
            // The first alternative gathered, and the one that gave most:
            // the log names what the count came from.
            size_t alternative = std::numeric_limits<size_t>::max(),
                   mostFrom = std::numeric_limits<size_t>::max();
            // Whether the first alternative moves its y's side: its motion is
            // made again where it is read, as a join of a long road gathers
            // tens of thousands of bins and the motion is most of one.
            bool yMoves = false;
        };
        // Gathered by the number of their bin and read in the order of the
        // bins, as a sorted map of them would give them: the bins are
        // numbered in their order once (below), for a join of a long road
        // files hundreds of millions of motions, and making each motion
        // and its bin again at every join it crosses was most of the
        // weighing.
        using Bins = std::unordered_map<quint32, Gathered>;
        using Filed = std::vector<const Bins::value_type *>;
        auto inOrder = [](const Bins &bins, Filed &out) {
            out.clear();
            for (const auto &entry : bins)
                out.push_back(&entry);
            std::sort(out.begin(), out.end(),
                      [](const auto *a, const auto *b) { return a->first < b->first; });
        };
        auto binOf = [](const cv::Matx44d &M) {
            Bin bin{};
            for (int r = 0; r < 3; ++r) {
                for (int c = 0; c < 3; ++c)
                    bin[size_t(3 * r + c)] = qint64(std::floor(M(r, c) * 50.0 + 0.5));
                bin[size_t(9 + r)] =
                    qint64(std::clamp(std::floor(M(r, 3) * 4.0 + 0.5), -4e15, 4e15));
            }
            return bin;
        };
        // Whether the side below c moves (it is the smaller one), or the
        // rest of the group.
        auto insideMoves = [&](int c) { return last[size_t(c)] - first[size_t(c)] <= n / 2; };
        const int team = std::min(std::max(1, g->getThreads()), n);
        // By number: 1 where the alternative moves, 0 where it is the
        // placement, 2 where the number names no alternative.
        std::vector<char> moves(alternativeCount, 2);
        // The motion that takes y's side where the alternative puts it; one
        // that moves y's features no farther than they agree is the
        // placement itself. Asked again at every join an alternative
        // crosses, so the poses are inverted once.
        std::vector<cv::Matx44d> unposes(static_cast<size_t>(n));
        for (int k = 0; k < n; ++k)
            unposes[size_t(k)] = poses[size_t(k)].inv();
        auto motionOf = [&](const Alternative &alt) { return alt.pose * unposes[size_t(alt.y)]; };
        // Files alternative k into bin, that of the motion that moves y's
        // side (yMoves) or the rest: the first of a bin is the one of the
        // lowest number, whatever the order they come in.
        auto file = [&](Bins &bins, size_t k, quint32 bin, const Alternative &alt,
                        bool yMoves) -> Gathered & {
            Gathered &g = bins[bin];
            if (k < g.alternative) {
                g.alternative = k;
                g.yMoves = yMoves;
            }
            g.pairs += alt.pairs;
            return g;
        };
        // The motion of a bin: that of its first alternative, as filed.
        auto motionOfBin = [&](const Gathered &g) {
            const cv::Matx44d T = motionOf(alternativeOf(g.alternative));
            return g.yMoves ? T : cv::Matx44d(T.inv());
        };
        runWorkers(team, [&](int w, int workers) {
            Alternative alt;
            for (size_t k = size_t(w); k < alternativeCount; k += size_t(workers)) {
                if (!alternativeAt(k, alt))
                    continue;
                moves[k] = movesNode(motionOf(alt), alt.y, alt.tolerance2) ? 1 : 0;
            }
        });
        // A scan outside the group whose motions into the two sides of a
        // join also compose to the placement is weighed against itself:
        // its motions that the placement follows outweigh those it does not
        // as one explanation outweighs another, or the latter speak against
        // the join. A scan on a landing sees two floors and matches either
        // floor both ways. By join, the most such a scan's motions that the
        // placement follows agree on beyond any pattern, and the same by the
        // placed scan at either end.
        std::vector<std::map<qint64, int>> fitting(static_cast<size_t>(n));
        std::vector<std::map<std::pair<qint64, int>, int>> fittingInto(static_cast<size_t>(n));
        runWorkers(team, [&](int w, int workers) {
            auto holds = [&](int c) { return c % workers == w && weighed[size_t(c)]; };
            for (size_t k = between.size(); k < alternativeCount; ++k) {
                if (moves[k] != 0)
                    continue;
                const Alternative alt = alternativeOf(k);
                const int top = meet(alt.x, alt.y);
                for (const int from : {alt.x, alt.y})
                    for (int c = from; c != top; c = parent[size_t(c)])
                        if (holds(c)) {
                            int &most = fitting[size_t(c)][alt.via];
                            most = std::max(most, alt.unique);
                            for (const int into : {alt.x, alt.y}) {
                                int &mostInto = fittingInto[size_t(c)][{alt.via, into}];
                                mostInto = std::max(mostInto, alt.unique);
                            }
                        }
            }
        });
        // The placed scans that a motion of a scan outside the group into a
        // placed one agrees with: those its motions into them compose with
        // it to the placement.
        std::set<std::pair<const StrongMatch *, int>> agreesWith;
        for (size_t k = between.size(); k < alternativeCount; ++k)
            if (moves[k] == 0) {
                const Alternative alt = alternativeOf(k);
                agreesWith.insert({alt.from, alt.y});
            }
        // Where the scan outside the group, placed by its motion into x,
        // agrees again on the way from y to x: it speaks against the joins
        // between y and there alone, since it agrees with the placement
        // across the others. Asked only of a rival that may stand against a
        // join; -1 where it agrees nowhere or was not asked.
        std::vector<int> agreeingOf(alternativeCount, -1);
        runWorkers(team, [&](int w, int workers) {
            Alternative alt;
            for (size_t k = size_t(w); k < alternativeCount; k += size_t(workers)) {
                if (moves[k] != 1 || !alternativeAt(k, alt) || !alt.also || alt.rival < kFirmMargin)
                    continue;
                const int top = meet(alt.x, alt.y);
                auto agrees = [&](int node) {
                    return node == alt.x || agreesWith.count({alt.from, node}) > 0;
                };
                int agreeing = -1;
                for (int c = alt.y; c != top && agreeing < 0;) {
                    c = parent[size_t(c)];
                    agreeing = agrees(c) ? c : -1;
                }
                std::vector<int> way;
                for (int c = alt.x; c != top && agreeing < 0; c = parent[size_t(c)])
                    way.push_back(c);
                for (auto it = way.rbegin(); it != way.rend() && agreeing < 0; ++it)
                    agreeing = agrees(*it) ? *it : -1;
                agreeingOf[k] = agreeing;
            }
        });
        // The alternatives that move, by the placed scans at their two ends,
        // each with its other end, in the order of their numbers. A join
        // finds those that cross it from the ends on its smaller side: on a
        // road of a thousand scans two million motions between placed scans
        // each cross hundreds of joins, and gathered for every join at once
        // they outgrew ten gigabytes. Counted first and laid end to end, as
        // a list per scan grown by doubling held half as much again.
        struct Touching
        {
            // The alternative, the placed scan at its other end, and the
            // number of the bin of its motion that moves this end's side.
            struct End
            {
                size_t k;
                int other;
                quint32 bin;
            };
            std::vector<size_t> from;
            std::vector<End> ends;
            Run<const End> operator[](size_t node) const
            {
                return {ends.data() + from[node], ends.data() + from[node + 1]};
            }
            Run<End> endsOf(size_t node)
            {
                return {ends.data() + from[node], ends.data() + from[node + 1]};
            }
        } touching;
        touching.from.assign(size_t(n) + 1, 0);
        for (size_t k = 0; k < alternativeCount; ++k)
            if (moves[k] == 1) {
                const auto [x, y] = endsOf(k);
                ++touching.from[size_t(x) + 1];
                ++touching.from[size_t(y) + 1];
            }
        for (size_t k = 0; k < size_t(n); ++k)
            touching.from[k + 1] += touching.from[k];
        touching.ends.resize(touching.from.back());
        {
            std::vector<size_t> next(touching.from.begin(), touching.from.end() - 1);
            for (size_t k = 0; k < alternativeCount; ++k)
                if (moves[k] == 1) {
                    const auto [x, y] = endsOf(k);
                    touching.ends[next[size_t(x)]++] = {k, y, 0};
                    touching.ends[next[size_t(y)]++] = {k, x, 0};
                }
        }
        // The bins of the motions that move either end's side, numbered in
        // their order: each end's bin is found by the worker of its scan
        // and numbered there, then all are numbered alike. A road of a
        // thousand scans has millions of such motions in 25,000-28,000
        // bins.
        {
            std::vector<std::vector<Bin>> found(static_cast<size_t>(team));
            runWorkers(team, [&](int w, int workers) {
                std::unordered_map<Bin, quint32, NumbersHash> numbers;
                Alternative alt;
                for (int node = w; node < n; node += workers)
                    for (Touching::End &end : touching.endsOf(size_t(node))) {
                        alternativeAt(end.k, alt);
                        const cv::Matx44d T = motionOf(alt);
                        const Bin bin = binOf(node == alt.y ? T : cv::Matx44d(T.inv()));
                        const auto [it, added] =
                            numbers.emplace(bin, quint32(found[size_t(w)].size()));
                        if (added)
                            found[size_t(w)].push_back(bin);
                        end.bin = it->second;
                    }
            });
            std::vector<Bin> ordered;
            for (const auto &bins : found)
                ordered.insert(ordered.end(), bins.begin(), bins.end());
            std::sort(ordered.begin(), ordered.end());
            ordered.erase(std::unique(ordered.begin(), ordered.end()), ordered.end());
            runWorkers(team, [&](int w, int workers) {
                std::vector<quint32> number;
                for (const Bin &bin : found[size_t(w)])
                    number.push_back(quint32(std::lower_bound(ordered.begin(), ordered.end(), bin) -
                                             ordered.begin()));
                for (int node = w; node < n; node += workers)
                    for (Touching::End &end : touching.endsOf(size_t(node)))
                        end.bin = number[end.bin];
            });
        }
        // Whether the place a motion of a scan outside the group into node
        // gives it stands on the spot of the placed scan spot that saw
        // differently from there, where the alternative moves both alike
        // across join c. Only the scan the motion came into, or one joined
        // to it directly, says so: a scan farther on the way may itself be
        // laid on an echo.
        auto refutedOnSpot = [&](int spot, int node, int c) {
            return spot >= 0 && below(c, spot) == below(c, node) &&
                   (spot == node || parent[size_t(spot)] == node || parent[size_t(node)] == spot);
        };
        // By node, the nearest join on its way up (itself included) that no
        // feature beyond any pattern agrees across; -1 for none. A scan
        // below such a join stands at one of the pattern's places by nothing
        // of its own, so a motion into it says nothing of the joins beyond:
        // an upper floor scan laid a storey low on the plan alone, met there
        // by a scan outside the group, sent the true join of the datum to
        // the floor apart with it.
        const std::vector<int> onPatternAlone =
            nearestOnTheWayUp([&](int c) { return weighed[size_t(c)] && unique[size_t(c)] == 0; });
        auto throughPattern = [&](int end, int c) {
            const int z = onPatternAlone[size_t(end)];
            return z >= 0 && !below(z, c);
        };
        // Whether an alternative says nothing against join c: one of its
        // ends hangs on a join on the way to c that rests on a pattern alone,
        // or, of a pair of motions of a scan outside the group, the scan's
        // motions that the placement follows outweigh it, or one of its
        // places is refuted on its spot (above).
        auto setAside = [&](const Alternative &alt, int c) {
            if (throughPattern(alt.x, c) || throughPattern(alt.y, c))
                return true;
            if (alt.via < 0)
                return false;
            if (refutedOnSpot(alt.spotX, alt.x, c) || refutedOnSpot(alt.spotY, alt.y, c))
                return true;
            const auto &of = fitting[size_t(c)];
            const auto it = of.find(alt.via);
            return it != of.end() && outweighs(it->second, alt.rival);
        };
        // Each join gathers the alternatives that cross it, whatever their
        // order.
        auto gatherAcross = [&](int c, Bins &bins) {
            const bool inside = insideMoves(c);
            Alternative alt;
            for (int w = 0; w < int(walk.size()); ++w) {
                if ((w >= first[size_t(c)] && w < last[size_t(c)]) != inside)
                    continue;
                for (const auto &[k, other, bin] : touching[size_t(walk[size_t(w)])]) {
                    if (below(c, other) == inside || !alternativeAt(k, alt, false) ||
                        setAside(alt, c))
                        continue;
                    Gathered &g = file(bins, k, bin, alt, below(c, alt.y) == inside);
                    if (!alt.also)
                        continue;
                    if (alt.rival > g.most || (alt.rival == g.most && k < g.mostFrom)) {
                        g.most = alt.rival;
                        g.mostFrom = k;
                    }
                    const int agreeing = agreeingOf[k];
                    if (alt.rival >= kFirmMargin && below(c, alt.y) != below(c, agreeing)) {
                        const auto &into = fittingInto[size_t(c)];
                        const auto it = into.find({alt.via, alt.y});
                        if (it == into.end() || it->second < alt.rival)
                            g.standing = std::max(g.standing, alt.rival);
                    }
                }
            }
        };
        std::vector<int> best(static_cast<size_t>(n), 0);
        std::vector<QString> bestSource(static_cast<size_t>(n));
        // Whether the side that moves, moved by M, lands where the other side
        // holds nothing and none of its scans looked: a floor laid on the
        // floor below, its own floor not placed. No scan of the placement
        // can say against such a move, and the features the join agrees on
        // may each have a copy at the place nobody saw; only the scan
        // outside the group that proposes the move can weigh it, against its
        // own motions that the placement follows.
        auto landsApart = [&](int c, bool inside, const cv::Matx44d &M, double agree2) {
            for (int w = 0; w < walked; ++w) {
                if ((w >= first[size_t(c)] && w < last[size_t(c)]) != inside)
                    continue;
                for (const int k : featuresOf[size_t(walk[size_t(w)])]) {
                    const cv::Vec3d at = movedBy(M, features[size_t(k)].at);
                    if (meets(at, agree2,
                              [&](const Feature &h) { return below(c, h.node) != inside; }))
                        return false;
                    if (!scansThatLooked(
                            at, [&](int node) { return below(c, node) != inside; },
                            [](int) { return false; }))
                        return false;
                }
            }
            return true;
        };
        // Whether the side that moves, moved by M, stands one of its scans on
        // the spot of a scan of the other side that saw differently from
        // there: no two scans stood there both, so that move is no place of
        // the side's, whatever it pairs. A floor laid on the floor below
        // stands its scans on their twins' spots, and each saw its own
        // floor's spheres.
        auto onSpotsApart = [&](int c, bool inside, const cv::Matx44d &M) {
            for (int w = 0; w < walked; ++w) {
                if ((w >= first[size_t(c)] && w < last[size_t(c)]) != inside)
                    continue;
                const int node = walk[size_t(w)];
                const int k = scanOfNode[size_t(node)];
                if (k < 0)
                    continue;
                const ObservedRegion::Scan &s = looked->scans[size_t(k)];
                const int spot = seenApartAt(
                    movedBy(M, origin(s)), s.reach2,
                    [&] {
                        std::vector<cv::Vec3d> moved;
                        for (const cv::Vec3d &p : placedOf(node))
                            moved.push_back(movedBy(M, p));
                        return moved;
                    },
                    [&](int other) { return below(c, other) != inside; });
                if (spot >= 0)
                    return true;
            }
            return false;
        };
        // By join, the most that a scan outside the group agrees on beyond
        // any pattern for a move of a side that lands apart, where its own
        // motions that the placement follows agree on fewer.
        std::vector<int> unrefuted(static_cast<size_t>(n), 0);
        // Where each node's features lie, and the same for the nodes before
        // and from each place of the walk: a motion that moves a side along
        // a road lays only the scans near the cut anywhere near the other
        // side, and the rest need not be looked at feature by feature.
        std::vector<Box> boxOf(static_cast<size_t>(n)), before(size_t(n) + 1), from(size_t(n) + 1);
        for (const Feature &f : features)
            boxOf[size_t(f.node)].add(f.at);
        // By node, the features no pattern holds, the only ones a rival is
        // counted on.
        std::vector<std::vector<int>> ownOf(static_cast<size_t>(n));
        for (int node = 0; node < n; ++node)
            for (const int k : featuresOf[size_t(node)])
                if (!pattern[size_t(features[size_t(k)].name)])
                    ownOf[size_t(node)].push_back(k);
        for (int w = 0; w < walked; ++w) {
            before[size_t(w) + 1] = before[size_t(w)];
            before[size_t(w) + 1].add(boxOf[size_t(walk[size_t(w)])]);
        }
        for (int w = walked - 1; w >= 0; --w) {
            from[size_t(w)] = from[size_t(w) + 1];
            from[size_t(w)].add(boxOf[size_t(walk[size_t(w)])]);
        }
        // Each join is gathered and weighed on its own, side by side: along a
        // road every join meets thousands of motions of its posts, each
        // scored across the whole cut.
        std::atomic<int> nextJoin{0};
        // The features of one name on the side that moves, where they lie
        // together: a sphere seen from ten setups is ten features on one
        // spot, and one question about that spot serves them all.
        struct Gang
        {
            int name;
            size_t begin, end;
            cv::Vec3d middle;
            double half;
        };
        constexpr double kGangReach2 = 0.1 * 0.1;
        runWorkers(team, [&](int, int) {
            std::vector<int> counted(static_cast<size_t>(nameIds.size()), -1);
            int counting = 0;
            Bins bins;
            Filed filed;
            std::vector<int> gangOf(static_cast<size_t>(nameIds.size()), -1);
            std::vector<std::vector<int>> gathering;
            std::vector<Gang> gangs;
            std::vector<int> members;
            std::vector<cv::Vec3d> moved;
            for (int c = nextJoin.fetch_add(1); c < n; c = nextJoin.fetch_add(1)) {
                if (!weighed[size_t(c)])
                    continue;
                bins.clear();
                gatherAcross(c, bins);
                // Features of a pattern agree under every placement the pattern
                // allows, the join's and the alternative's alike: only the others
                // are weighed.
                const int a = unique[size_t(c)];
                const bool inside = insideMoves(c);
                // Where the side that stays holds features.
                std::array<Box, 2> stays;
                if (inside) {
                    stays = {before[size_t(first[size_t(c)])], from[size_t(last[size_t(c)])]};
                } else {
                    for (int w = first[size_t(c)]; w < last[size_t(c)]; ++w)
                        stays[0].add(boxOf[size_t(walk[size_t(w)])]);
                }
                // The gangs of the side that moves, in the order of the walk.
                {
                    size_t count = 0;
                    for (int w = 0; w < walked; ++w) {
                        if ((w >= first[size_t(c)] && w < last[size_t(c)]) != inside)
                            continue;
                        for (const int k : ownOf[size_t(walk[size_t(w)])]) {
                            const Feature &f = features[size_t(k)];
                            int &at = gangOf[size_t(f.name)];
                            if (at >= 0) {
                                const cv::Vec3d d =
                                    features[size_t(gathering[size_t(at)].front())].at - f.at;
                                if (!(d.dot(d) <= kGangReach2))
                                    at = -1;
                            }
                            if (at < 0) {
                                at = int(count++);
                                if (gathering.size() < count)
                                    gathering.emplace_back();
                                gathering[size_t(at)].clear();
                            }
                            gathering[size_t(at)].push_back(k);
                        }
                    }
                    gangs.clear();
                    members.clear();
                    for (size_t k = 0; k < count; ++k) {
                        const std::vector<int> &held = gathering[k];
                        Box box;
                        for (const int f : held)
                            box.add(features[size_t(f)].at);
                        const int name = features[size_t(held.front())].name;
                        gangOf[size_t(name)] = -1;
                        if (box.empty())
                            continue;
                        gangs.push_back({name, members.size(), members.size() + held.size(),
                                         0.5 * (box.lo + box.hi), 0.5 * cv::norm(box.hi - box.lo)});
                        members.insert(members.end(), held.begin(), held.end());
                    }
                }
                inOrder(bins, filed);
                for (const auto *entry : filed) {
                    const Gathered &g = entry->second;
                    int count = g.pairs;
                    if (!outweighs(a, count)) {
                        const Alternative alt = alternativeOf(g.alternative);
                        const cv::Matx44d motion = motionOfBin(g);
                        const int s = counting++;
                        count = 0;
                        // How far the motion may take a feature from its
                        // node's middle, for each unit it lay from it: one
                        // for a turn, a little more where rounding bent it.
                        const cv::Matx33d turn = motion.get_minor<3, 3>(0, 0);
                        const double bent =
                            cv::norm(turn.t() * turn - cv::Matx33d::eye(), cv::NORM_INF);
                        const double stretch = std::sqrt(1.0 + 3.0 * bent),
                                     agree = std::sqrt(alt.agree2), reach = agree + kBoxSlack;
                        // Past this the join is not firm whatever else comes.
                        for (size_t k = 0; k < gangs.size() && outweighs(a, count); ++k) {
                            const Gang &gang = gangs[k];
                            if (counted[size_t(gang.name)] == s)
                                continue;
                            const cv::Vec3d middle = movedBy(motion, gang.middle);
                            const double r = gang.half * stretch + reach;
                            if (!stays[0].near(middle, r) && !stays[1].near(middle, r))
                                continue;
                            // What the question about each feature's own
                            // place would meet, asked once about the gang's;
                            // the features are moved only once something of
                            // the other side lies near, which is seldom.
                            moved.clear();
                            bool there = false;
                            cells.near(middle, r, [&](size_t o) {
                                const Feature &h = features[o];
                                if (there || below(c, h.node) == inside)
                                    return;
                                if (moved.empty())
                                    for (size_t m = gang.begin; m < gang.end; ++m)
                                        moved.push_back(
                                            movedBy(motion, features[size_t(members[m])].at));
                                for (const cv::Vec3d &at : moved) {
                                    const cv::Vec3d d = h.at - at;
                                    if (d.dot(d) < alt.agree2 &&
                                        FeatureCells::visits(at, agree, h.at)) {
                                        there = true;
                                        return;
                                    }
                                }
                            });
                            if (there) {
                                counted[size_t(gang.name)] = s;
                                ++count;
                            }
                        }
                    }
                    // What the motions of a scan outside the group agree on
                    // stands even where nothing of the moved side is placed
                    // where they put it (a floor laid on the floor below, its
                    // own floor not placed). A motion between two placed scans
                    // is counted across the cut alone, by what is known of
                    // the patterns now: its features may have been met at a
                    // second place since its pair was searched.
                    const size_t source = g.most > count ? g.mostFrom : g.alternative;
                    count = std::max(count, g.most);
                    if (g.standing > unrefuted[size_t(c)] && looked &&
                        landsApart(c, inside, motionOfBin(g), alternativeOf(g.alternative).agree2))
                        unrefuted[size_t(c)] = g.standing;
                    // A move that stands scans on one spot where they saw
                    // differently is no alternative; asked only of one that
                    // would count.
                    if (count > best[size_t(c)] && !(looked && !outweighs(a, count) &&
                                                     onSpotsApart(c, inside, motionOfBin(g)))) {
                        best[size_t(c)] = count;
                        bestSource[size_t(c)] = sourceOf(alternativeOf(source));
                    }
                }
            }
        });

        // Each scan is weighed alone as well, against the motions that move
        // it alone: those of its own strong matches that the placement does
        // not follow, counted as its features no pattern holds that then
        // coincide with another placed scan's. Only what coincides counts:
        // a scan moved alone where nothing is placed is a floor laid on the
        // floor below, weighed at the join above its side.
        std::vector<int> bestAlone(static_cast<size_t>(n), 0);
        std::vector<QString> bestAloneSource(static_cast<size_t>(n));
        // By scan, each motion that moves it alone with what it counts and
        // the placed scan at its other end.
        struct AloneMotion
        {
            int count, other;
            size_t alternative;
        };
        std::vector<std::vector<AloneMotion>> aloneMotions(static_cast<size_t>(n));
        if (!hopeless) {
            // A scan outside the group weighed against itself, as at a join:
            // by the scan it moves, the most its motions that compose to the
            // placement agree on beyond any pattern.
            std::map<std::pair<qint64, int>, int> fittingScan;
            for (size_t k = between.size(); k < alternativeCount; ++k) {
                if (moves[k] != 0)
                    continue;
                const Alternative alt = alternativeOf(k);
                for (const int end : {alt.x, alt.y}) {
                    int &most = fittingScan[{alt.via, end}];
                    most = std::max(most, alt.unique);
                }
            }
            // Gathered scan by scan, from the alternatives at its end.
            std::atomic<int> nextScan{0};
            runWorkers(team, [&](int, int) {
                Bins bins;
                Filed filed;
                Alternative moving;
                for (int c = nextScan.fetch_add(1); c < n; c = nextScan.fetch_add(1)) {
                    if (!weighed[size_t(c)])
                        continue;
                    bins.clear();
                    for (const auto &[k, other, bin] : touching[size_t(c)]) {
                        alternativeAt(k, moving, false);
                        if (moving.via >= 0) {
                            const auto it = fittingScan.find({moving.via, c});
                            if (it != fittingScan.end() && outweighs(it->second, moving.rival))
                                continue;
                        }
                        file(bins, k, bin, moving, c == moving.y);
                    }
                    const int a = uniqueAlone[size_t(c)];
                    inOrder(bins, filed);
                    for (const auto *entry : filed) {
                        const Gathered &g = entry->second;
                        int count = 0, other = -1;
                        if (!outweighs(a, g.pairs)) {
                            const Alternative alt = alternativeOf(g.alternative);
                            other = c == alt.y ? alt.x : alt.y;
                            const cv::Matx44d motion = motionOfBin(g);
                            std::set<int> names;
                            for (const int k : ownOf[size_t(c)]) {
                                const Feature &f = features[size_t(k)];
                                if (names.count(f.name))
                                    continue;
                                if (meets(movedBy(motion, f.at), alt.agree2,
                                          [&](const Feature &h) { return h.node != c; }))
                                    names.insert(f.name);
                            }
                            count = int(names.size());
                        }
                        if (count > 0)
                            aloneMotions[size_t(c)].push_back({count, other, g.alternative});
                    }
                }
            });
            // A scan placed wrong matches the scans placed right that it
            // truly neighbours, and each such match moves one of them alone
            // onto it: a ground floor scan laid a storey high sent four ground
            // floor scans apart with it, and in the next weighing they would
            // have stood. Where a scan's alternatives clearly outweigh
            // what it agrees on, those through it do not count against a
            // scan whose own do not.
            std::vector<char> clearlyApart(static_cast<size_t>(n), 0);
            for (int c = 0; c < n; ++c)
                for (const AloneMotion &m : aloneMotions[size_t(c)])
                    if (outweighs(m.count, uniqueAlone[size_t(c)]))
                        clearlyApart[size_t(c)] = 1;
            for (int c = 0; c < n; ++c)
                for (const AloneMotion &m : aloneMotions[size_t(c)]) {
                    if (!clearlyApart[size_t(c)] && m.other >= 0 && clearlyApart[size_t(m.other)])
                        continue;
                    if (m.count > bestAlone[size_t(c)]) {
                        bestAlone[size_t(c)] = m.count;
                        bestAloneSource[size_t(c)] = sourceOf(alternativeOf(m.alternative));
                    }
                }
        }

        // A copy of what a join agrees on, elsewhere in the layout: a scan
        // that saw nothing but one office's furniture lies on every office
        // that holds the same, and agrees in full with the one it was laid
        // on. No pair of scans saw the pattern twice, but the placed scans
        // of other offices and of the corridor, each seeing some of an
        // office's furniture, hold it at more places. Each motion that lays
        // two of the features beyond any pattern that agree across the join
        // on two other placed features, alike in kind and spacing, rivals
        // the join with those of them that meet placed features there.
        std::vector<int> copies(static_cast<size_t>(n), 0);
        std::vector<QString> copySource(static_cast<size_t>(n));
        std::vector<int> asked;
        if (!hopeless && !apart)
            for (int c = 0; c < n; ++c)
                if (c != root && depth[size_t(c)] > 0 && weighed[size_t(c)] &&
                    unique[size_t(c)] >= kFirmMargin &&
                    agreed[size_t(c)].size() <= size_t(kCopyMost))
                    asked.push_back(c);
        // Where no join asks, nothing of the layout is filed for it.
        if (!asked.empty()) {
            // By name, one place and its kind; the names beyond any pattern
            // are what a copy is laid on.
            std::vector<cv::Vec3d> nameAt(size_t(nameIds.size()));
            std::vector<char> nameBoard(size_t(nameIds.size()), 0), named(nameAt.size(), 0);
            for (const Feature &f : features)
                if (!named[size_t(f.name)]) {
                    named[size_t(f.name)] = 1;
                    nameAt[size_t(f.name)] = f.at;
                    nameBoard[size_t(f.name)] = f.board ? 1 : 0;
                }
            std::vector<int> targets;
            for (size_t k = 0; k < nameAt.size(); ++k)
                if (named[k] && !pattern[k])
                    targets.push_back(int(k));
            struct Spacing
            {
                double d;
                int p, q;
                bool operator<(const Spacing &o) const
                {
                    return d < o.d || (d == o.d && (p < o.p || (p == o.p && q < o.q)));
                }
            };
            std::vector<Spacing> spacings;
            // Swept along the layout's longer side: a road that runs
            // north holds all its features within a few metres east.
            Box extent;
            for (const int k : targets)
                extent.add(nameAt[size_t(k)]);
            const size_t axis = extent.hi[1] - extent.lo[1] > extent.hi[0] - extent.lo[0];
            std::vector<int> along(targets);
            std::sort(along.begin(), along.end(), [&](int x, int y) {
                return nameAt[size_t(x)][axis] < nameAt[size_t(y)][axis] ||
                       (nameAt[size_t(x)][axis] == nameAt[size_t(y)][axis] && x < y);
            });
            for (size_t i = 0; i < along.size(); ++i)
                for (size_t j = i + 1; j < along.size(); ++j) {
                    const cv::Vec3d &x = nameAt[size_t(along[i])], &y = nameAt[size_t(along[j])];
                    if (y[axis] - x[axis] > kCopySpan + kCopyTolerance)
                        break;
                    const double d = cv::norm(y - x);
                    if (d <= kCopySpan + kCopyTolerance)
                        spacings.push_back(
                            {d, std::min(along[i], along[j]), std::max(along[i], along[j])});
                }
            std::sort(spacings.begin(), spacings.end());
            const FeatureCells targetCells(targets.size(),
                                           [&](size_t k) { return nameAt[size_t(targets[k])]; });
            std::atomic<size_t> nextAsked{0};
            runWorkers(team, [&](int, int) {
                for (size_t ai = nextAsked.fetch_add(1); ai < asked.size();
                     ai = nextAsked.fetch_add(1)) {
                    const int c = asked[ai];
                    const std::vector<int> &own = agreed[size_t(c)];
                    auto isOwn = [&](int name) {
                        return std::find(own.begin(), own.end(), name) != own.end();
                    };
                    int most = 0;
                    cv::Matx44d mostAt;
                    for (size_t i = 0; i < own.size(); ++i)
                        for (size_t j = i + 1; j < own.size(); ++j) {
                            const cv::Vec3d &pi = nameAt[size_t(own[i])],
                                            &pj = nameAt[size_t(own[j])];
                            const cv::Vec3d e = pj - pi;
                            const double d = cv::norm(e), across = std::hypot(e[0], e[1]);
                            if (d > kCopySpan || across < kCopyLeast)
                                continue;
                            auto it = std::lower_bound(spacings.begin(), spacings.end(),
                                                       Spacing{d - kCopyTolerance, -1, -1});
                            for (; it != spacings.end() && it->d <= d + kCopyTolerance; ++it)
                                for (const auto &[p, q] :
                                     {std::make_pair(it->p, it->q), std::make_pair(it->q, it->p)}) {
                                    if (isOwn(p) || isOwn(q) ||
                                        nameBoard[size_t(p)] != nameBoard[size_t(own[i])] ||
                                        nameBoard[size_t(q)] != nameBoard[size_t(own[j])])
                                        continue;
                                    const cv::Vec3d &tp = nameAt[size_t(p)],
                                                    &tq = nameAt[size_t(q)];
                                    const cv::Vec3d f = tq - tp;
                                    if (std::abs(f[2] - e[2]) > kCopyTolerance ||
                                        std::max(cv::norm(tp - pi), cv::norm(tq - pj)) <=
                                            kCopyApart)
                                        continue;
                                    const double turn =
                                        std::atan2(f[1], f[0]) - std::atan2(e[1], e[0]);
                                    const double co = std::cos(turn), si = std::sin(turn);
                                    cv::Matx44d T = cv::Matx44d::eye();
                                    T(0, 0) = co;
                                    T(0, 1) = -si;
                                    T(1, 0) = si;
                                    T(1, 1) = co;
                                    T(0, 3) = tp[0] - (co * pi[0] - si * pi[1]);
                                    T(1, 3) = tp[1] - (si * pi[0] + co * pi[1]);
                                    T(2, 3) = tp[2] - pi[2];
                                    int count = 0;
                                    for (const int name : own) {
                                        const cv::Vec3d at = movedBy(T, nameAt[size_t(name)]);
                                        bool met = false;
                                        targetCells.near(at, kCopyTolerance, [&](size_t h) {
                                            const int t = targets[h];
                                            met =
                                                met ||
                                                (!isOwn(t) &&
                                                 nameBoard[size_t(t)] == nameBoard[size_t(name)] &&
                                                 cv::norm(nameAt[size_t(t)] - at) < kCopyTolerance);
                                        });
                                        count += met ? 1 : 0;
                                    }
                                    if (count >= kCopyLaid && count > most) {
                                        most = count;
                                        mostAt = T;
                                    }
                                }
                        }
                    copies[size_t(c)] = most;
                    if (most > 0)
                        copySource[size_t(c)] =
                            QString("%1 of the %2 features beyond any pattern that agree across "
                                    "it lie again on placed ones under %3")
                                .arg(most)
                                .arg(own.size())
                                .arg(motionText(cv::Mat_<double>(cv::Mat(mostAt))));
                }
            });
        }

        // What agrees across a join beyond any pattern is evidence only
        // where chance would not lay it among every motion the pair searches
        // of all the cluster's pairs tried, as between the two scans it
        // hangs between.
        auto joinAgreement = [&](int c) {
            const int up = parent[size_t(c)];
            std::vector<std::pair<int, cv::Vec3d>> lower, upper;
            for (const int k : featuresOf[size_t(c)])
                lower.push_back({features[size_t(k)].name, features[size_t(k)].at});
            for (const int k : featuresOf[size_t(up)])
                upper.push_back({features[size_t(k)].name, features[size_t(k)].at});
            searchevidence::Agreement e =
                agreementBetween(lower, upper, std::max(sigmaOf[size_t(c)], sigmaOf[size_t(up)]));
            // Features of a pattern fix the motion up to the pattern's
            // places; only the others tell those apart.
            e.agreeing = unique[size_t(c)] +
                         std::min(options.motionSample, agree[size_t(c)] - unique[size_t(c)]);
            e.placed = std::max(e.placed, e.agreeing);
            e.motionsTried *= pairsCompared;
            return e;
        };
        // The scans of the two sides of a join as placed, for the surface
        // test: the placement lays both in the group's frame.
        auto surfaceAt = [&](int c) {
            std::vector<PlacedScan> rest, side;
            for (int k = 0; k < n; ++k) {
                if (depth[size_t(k)] < 0 || elements[k]->getType() != ElementType::Scan)
                    continue;
                (below(c, k) ? side : rest)
                    .push_back(
                        {static_cast<const ElementScan *>(elements[k].get()), poses[size_t(k)]});
            }
            return surfaceCheck->verdict(rest, side, cv::Matx44d::eye());
        };
        for (int c = 0; c < n; ++c) {
            if (c == root || depth[size_t(c)] < 0 || !weighed[size_t(c)])
                continue;
            const int ua = uniqueAlone[size_t(c)], ba = bestAlone[size_t(c)];
            const int a = agree[size_t(c)], k = conflict[size_t(c)], b = best[size_t(c)],
                      u = unique[size_t(c)];
            // A few spheres close together coincide by chance among many,
            // with nothing beyond them to say against it. Boards whose
            // normals agree under the join say more, and three of them are a
            // join of their own kind, judged when it was made.
            double spread = std::numeric_limits<double>::infinity();
            if (a <= kFewAgree && boards[size_t(c)] < 3) {
                QList<cv::Vec3d> at;
                for (const int name : few[size_t(c)])
                    for (const Feature &f : features)
                        if (f.name == name && below(c, f.node)) {
                            at.append(f.at);
                            break;
                        }
                spread = spreadOf(at);
            }
            // A group apart from the datum's places nothing; it is taken
            // apart only where a floor of it lies on the floor below, which
            // keeps it from ever joining the datum's, or where a join of it
            // rests on a pattern alone, or its scan fails alone (below): that
            // fits every place of the pattern alike, and one scan of the
            // group placed at another place of it refutes the datum's true
            // join to the whole group.
            // A scan that shares nothing beyond any pattern with the placed
            // scans fits every place of the pattern alike, as a floor's scan
            // seeing only the plan it shares with the floor below: the scans
            // hung below it may agree with the rest on their own, but not
            // for it.
            const bool failsAlone = ua == 0 || (ba > 0 && !outweighs(ua, ba));
            const searchevidence::Agreement agreement = joinAgreement(c);
            const bool significant =
                searchevidence::isSignificant(agreement, options) || boards[size_t(c)] >= 3;
            const bool throughOthers = onPattern[size_t(c)] && uniqueHeld[size_t(c)] == 0;
            const searchevidence::Conflict unseenAcross{a + k, k, a + measuredUnseen[size_t(c)],
                                                        measuredUnseen[size_t(c)]};
            bool firm =
                apart ? unrefuted[size_t(c)] == 0 && u > 0 && !failsAlone && oneSpot[size_t(c)] == 0
                : hopeless
                    ? significant && onCycle[size_t(c)] == 0
                    : outweighs(u, std::max(b, copies[size_t(c)])) &&
                          !searchevidence::refutes(unseenAcross, SurfaceVerdict(), options) &&
                          unrefuted[size_t(c)] == 0 && measured[size_t(c)] < kMeasuredEmpty &&
                          oneSpot[size_t(c)] == 0 && !failsAlone && !throughOthers &&
                          spread >= kNarrowSpread;
            // What the features leave standing, the scans' own surfaces may
            // still refute: asked only then, for it reads their points.
            SurfaceVerdict surface;
            if (firm && !apart && !hopeless && surfaceCheck) {
                surface = surfaceAt(c);
                firm = !searchevidence::refutes({}, surface, options);
            }
            if (firm)
                continue;
            const Element *up = elements[parent[size_t(c)]].get(), *down = elements[c].get();
            auto nameOf = [](const Element *e) {
                if (e->getType() == ElementType::Scan)
                    return static_cast<const ElementScan *>(e)->getName();
                if (const auto *f = dynamic_cast<const ElementFeature *>(e))
                    return f->getName();
                return QString();
            };
            const QString placed = motionText(cv::Mat_<double>(
                cv::Mat(poses[size_t(parent[size_t(c)])].inv() * poses[size_t(c)])));
            QString reason =
                QString("the join of %1 to %2 by %3 is not firm: %4 features agree across it (%5 "
                        "of them no pattern's, where chance gives as many %10 times among the "
                        "motions tried), %6 lie where the other side looked and saw "
                        "nothing (%7 of them where its points measured the place empty; a right "
                        "placement leaves as many with a chance of %8 under the finder's rates), "
                        "and another motion agrees on %9")
                    .arg(nameOf(down), nameOf(up), placed)
                    .arg(a)
                    .arg(u)
                    .arg(k)
                    .arg(measuredUnseen[size_t(c)])
                    .arg(searchevidence::conflictProbability(unseenAcross, options), 0, 'g', 2)
                    .arg(b)
                    .arg(searchevidence::falseAlarms(agreement, options), 0, 'g', 2);
            if (!bestSource[size_t(c)].isEmpty())
                reason += " (" + bestSource[size_t(c)] + ")";
            if (onCycle[size_t(c)] > 0)
                reason += "; " + onCycleSource[size_t(c)];
            if (copies[size_t(c)] > 0 && !outweighs(u, copies[size_t(c)]))
                reason += "; " + copySource[size_t(c)];
            if (ua == 0 && !apart && !hopeless)
                reason += QString("; %1 alone shares no feature beyond any pattern with the other "
                                  "placed scans")
                              .arg(nameOf(down));
            else if (ba > 0 && !outweighs(ua, ba))
                reason += QString("; %1 alone agrees with the other placed scans on %2 features "
                                  "beyond any pattern, and a motion that moves it alone on %3 (%4)")
                              .arg(nameOf(down))
                              .arg(ua)
                              .arg(ba)
                              .arg(bestAloneSource[size_t(c)]);
            if (throughOthers && u > 0 && !apart && !hopeless)
                reason += QString("; %1 and %2 share no feature beyond any pattern, and what "
                                  "agrees across the join lies beyond other such joins")
                              .arg(nameOf(down), nameOf(up));
            if (measured[size_t(c)] > 0)
                reason += QString("; features that two or more scans saw, where the points of "
                                  "another scan show empty space, this join on the way from it "
                                  "to them: %1")
                              .arg(measured[size_t(c)]);
            if (oneSpot[size_t(c)] > 0)
                reason += QString("; pairs of placed scans that stand on one spot and saw apart "
                                  "from there, this join on the way between them: %1")
                              .arg(oneSpot[size_t(c)]);
            if (surface.known && surface.refuted)
                reason += QString("; of %1 points of the two sides tested, %2 lie where a scan of "
                                  "the other side looked through, where chance puts %3")
                              .arg(surface.tested)
                              .arg(surface.inFreeSpace)
                              .arg(surface.expectedInFreeSpace, 0, 'g', 3);
            if (unrefuted[size_t(c)] > 0)
                reason +=
                    QString("; a scan outside the group moves one side where nothing of the "
                            "other lies and none of its scans looked, agreeing on %1 features "
                            "beyond any pattern for the move and on fewer for the placement")
                        .arg(unrefuted[size_t(c)]);
            NotFirm verdict{reason, {}, !apart && !hopeless && failsAlone};
            for (int w = first[size_t(c)]; w < last[size_t(c)]; ++w)
                verdict.side.push_back(elements[walk[size_t(w)]].get());
            notFirm.push_back(std::move(verdict));
        }
    }
    if (notFirm.empty())
        return false;
    ambiguous = true;
    // A scan placed wrong below a join is often what an alternative to the
    // joins above it comes through: a scan outside the group matches it at
    // its wrong place and the rest at their right ones. So where scans fail
    // alone, only their sides leave now, and the joins above are weighed
    // again without them; what still fails then leaves in turn.
    const bool alone =
        std::any_of(notFirm.begin(), notFirm.end(), [](const NotFirm &v) { return v.alone; });
    auto leave = [&](bool fromAlone) {
        QHash<const Element *, QString> why;
        for (const NotFirm &v : notFirm) {
            if (alone && v.alone != fromAlone)
                continue;
            qWarning().noquote() << "SearchCluster::weighJoins" << v.reason;
            for (const Element *e : v.side)
                if (!why.contains(e))
                    why.insert(e, v.reason);
        }
        return takeApart(why, apart || rejoin);
    };
    // A geodetic point stays where its join fails: should nothing have left
    // with the scans that fail alone, the rest leaves.
    return leave(true) || (alone && leave(false));
}

bool SearchCluster::takeApart(const QHash<const Element *, QString> &why, bool rejoin)
{
    if (why.isEmpty())
        return false;
    int nextId = 0;
    for (const auto &g : groups)
        nextId = std::max(nextId, g->getGroupId() + 1);
    if (registration)
        for (const auto &e : registration->getChildren(ElementType::Scan, true))
            if (auto scan = std::dynamic_pointer_cast<ElementScan>(e))
                nextId = std::max(nextId, scan->getRegGroup() + 1);
    QList<std::shared_ptr<SearchGroup>> apart;
    QSet<const Element *> left;
    // Every name in use, so that a name parted below is new.
    QSet<QString> taken;
    for (const auto &g : groups)
        for (const auto &f : g->getFeatures())
            taken.insert(f->getName());
    for (const auto &g : groups) {
        QList<std::shared_ptr<Element>> kept;
        QSet<const ElementFeature *> leaving;
        QList<std::shared_ptr<ElementScan>> leavingScans;
        for (const auto &e : g->getElements()) {
            if (!why.contains(e.get()) || e->getType() != ElementType::Scan) {
                kept.append(e);
                continue;
            }
            auto scan = std::static_pointer_cast<ElementScan>(e);
            qWarning().noquote() << "SearchCluster::takeApart scan" << scan->getName()
                                 << "left apart:" << why.value(e.get());
            for (const auto &f : scan->getFeatures())
                leaving.insert(f.get());
            leavingScans.append(scan);
            left.insert(scan.get());
            auto alone = std::make_shared<SearchGroup>();
            alone->setDistanceFactor(g->getDistanceFactor());
            alone->setFeatureMapping(g->getFeatureMapping());
            alone->setThreads(g->getThreads());
            alone->setRangeImages(g->getRangeImages());
            alone->setGroupId(nextId++);
            scan->setRegGroup(alone->getGroupId());
            alone->addElement(scan);
            apart.append(alone);
        }
        if (kept.size() == g->getElements().size())
            continue;
        QList<std::shared_ptr<ElementFeature>> features;
        for (const auto &f : g->getFeatures())
            if (!leaving.contains(f.get()))
                features.append(f);
        g->setElements(kept);
        g->setFeatures(features);
        g->setChanged(-1);
        QSet<QString> touched;
        for (const ElementFeature *f : leaving)
            touched.insert(f->getName());
        partNamesLeftBehind(*g, touched, taken);
        partNamesTakenAway(*g, leavingScans, taken);
    }
    // A scan that left may join again, on another join.
    joins.erase(
        std::remove_if(joins.begin(), joins.end(),
                       [&](const Join &j) { return left.contains(j.a) || left.contains(j.b); }),
        joins.end());
    narrowJoins.erase(std::remove_if(narrowJoins.begin(), narrowJoins.end(),
                                     [&](const NarrowJoin &j) {
                                         for (const auto *side : {&j.own, &j.joined})
                                             for (const auto &e : *side)
                                                 if (left.contains(e.get()))
                                                     return true;
                                         return false;
                                     }),
                      narrowJoins.end());
    // Scans taken out while the rounds go on join again in the rounds that
    // follow.
    if (rejoin)
        untie(left);
    groups.append(apart);
    return !apart.isEmpty();
}

void SearchCluster::print()
{
    try {
        int scans = 0, geodetics = 0;
        for (const auto &g : groups) {
            int s = 0, e = 0;
            g->countElements(s, e);
            scans += s;
            geodetics += e;
        }
        qDebug() << "Cluster Info -  Scans: " << scans << "Geods: " << geodetics;
        for (const auto &g : groups)
            g->print(false);
    } catch (const std::exception &) {
        qDebug() << "Crahshed while"
                 << "SearchCluster::print";
    } catch (...) {
        qDebug() << "Crahshed while"
                 << "SearchCluster::print";
    }
}

void SearchCluster::printGroupInfo(QList<std::shared_ptr<SearchGroup>> &groups, bool verbose)
{
    qDebug() << "Number of Search Groups: " << groups.size();
    for (const auto &g : groups) {
        qDebug() << " -- Group#: " << g->getGroupId() << " Changed: " << g->getChanged()
                 << " Origin: " << g->isDatum() << "  - Elem# " << g->getElements().size()
                 << " FeatUnique: " << g->getUniqueFeatures().size() << " of "
                 << g->getFeatures().size() << " ( ";
        qDebug() << ")";
        if (verbose)
            g->print(false);
    }
}
