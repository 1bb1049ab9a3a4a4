#include "SearchCluster.h"

#include "ObservedRegion.h"
#include "ParallelWorkers.h"
#include "RegistrationTask.h"
#include "SearchEvidence.h"
#include "SearchGroup.h"
#include "SearchTriangle.h"
#include "SearchWeighing.h"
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

using namespace searchplacement;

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
    const double cosAgreement = std::cos(SearchOptions::kBoardNormalAgreement);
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
// SearchOptions::kMaxBoardCandidates.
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
// large side, up to SearchOptions::kMaxBoardCandidates, until stopped.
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
    for (int i = 0; i < n && candidates.size() < SearchOptions::kMaxBoardCandidates && !stopped();
         ++i)
        for (int j = i + 1; j < n && candidates.size() < SearchOptions::kMaxBoardCandidates; ++j)
            for (int k = j + 1; k < n && candidates.size() < SearchOptions::kMaxBoardCandidates;
                 ++k) {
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

// The features of one scan that a shift lays on another feature of the same
// scan, with SearchOptions::kSelfShiftPairs pairs or more agreeing on that shift: each is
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
        if (int(alike.size()) < SearchOptions::kSelfShiftPairs)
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
    const double agreement = std::min(D, SearchOptions::kBoardCornerAgreement);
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
        if (candidates[k]->support >= SearchOptions::kMinSupport)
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
            matches.front().pairs <= SearchOptions::kChancePairs)
            continue;
        // The search of the pair (i, j) is the later group's, the earlier
        // one its partner.
        auto &[partner, own] = matched[{std::min(a, b), std::max(a, b)}];
        (a < b ? partner : own).insert(key.first);
        (a < b ? own : partner).insert(key.second);
    }
    Focused focused;
    using Sides = std::pair<std::set<qint64>, std::set<qint64>>;
    std::vector<std::pair<const Sides *, SearchGroup::Focus *>> toName;
    for (const auto &[pair, scans] : matched)
        toName.emplace_back(&scans, &focused[pair]);
    auto names = [&](const std::set<qint64> &ids, QSet<QString> &into) {
        for (const qint64 id : ids)
            for (const auto &f : scanOf.value(id)->getFeatures())
                into.insert(f->getName());
    };
    // Each pair's names on their own, side by side: between the rounds of
    // a long road they kept one worker busy for a second while the others
    // waited.
    int team = 1;
    for (const auto &g : groups)
        team = std::max(team, g->getThreads());
    std::atomic<size_t> next{0};
    runWorkers(std::min(team, int(toName.size())), [&](int, int) {
        for (size_t k = next.fetch_add(1); k < toName.size(); k = next.fetch_add(1)) {
            names(toName[k].first->first, toName[k].second->partner);
            names(toName[k].first->second, toName[k].second->own);
        }
    });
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
    measureScansApart();
    runSearches(searches, open, D, L, W, K, focused);
    for (int k : open) {
        const PairSearch &ps = searches[size_t(k)];
        if (ps.complete && !ps.focused)
            known.insert({groups[ps.i].get(), groups[ps.j].get()},
                         PairResult{ps.best, ps.twofold, ps.spot});
    }
    addPatterns(searches);
    // In the searches' order, once the round's patterns are known.
    for (int k : open) {
        PairSearch &ps = searches[size_t(k)];
        if (ps.complete)
            noteContradiction(ps);
        ps.explanations.clear();
    }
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
    // Counted once: the sort below asks the sizes of half a million pairs of
    // a thousand scans some forty million times, and each copy of a group's
    // list counted references on one word all workers read.
    std::vector<qint64> features;
    features.reserve(size_t(groups.size()));
    for (const auto &g : groups)
        features.push_back(g->getFeatures().size());
    auto size = [&](int k) {
        const PairSearch &ps = searches[size_t(k)];
        return features[size_t(ps.i)] * features[size_t(ps.j)];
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
    const auto result = B->searchBestFitBucket(A, D, L, W, K, &ps.twofold, workers, &rival,
                                               scans ? &ps.strong : nullptr, walked, focus,
                                               &shifted, &ps.examined, &ps.explanations);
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
    // The links of the round's searches are all made.
    const QSet<const ElementFeature *> shiftedThings = shiftedThingsNow();
    for (PairSearch &ps : searches) {
        motionsTried += double(ps.examined);
        if (!ps.complete)
            continue;
        for (const ElementFeature *f : ps.patterns)
            repeated.insert(f);
        uncountLayoutTurns(ps, shiftedThings);
        for (Turn &t : ps.turns)
            turns.push_back(std::move(t));
        ps.turns.clear();
        if (!ps.kept.empty())
            strongMatches[ps.scans] = std::move(ps.kept);
    }
    // A pair's two motions a turn apart show the layout turned onto itself
    // only where each pairs features no shift repeats; the pair search knew
    // only the shifts within its own two scans. A road's posts stand turned
    // onto themselves half round: two scans that each saw too few of them to
    // show their shift took their shared unique spheres for the turn's, and
    // through their things every scan that saw those spheres lost them as
    // evidence. The turns that the round's links show to be a shifted
    // pattern's mark nothing.
    for (const Turn &t : turns)
        if (turnsLayout(t, shiftedThings)) {
            turnedLayout = true;
            for (const ElementFeature *f : t.shown)
                repeated.insert(f);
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

// Forgets the searches of the groups that joined or lost scans.
void SearchCluster::forgetChanged(PairResults &known)
{
    for (auto it = known.begin(); it != known.end();)
        if (it.key().first->getChanged() < 0 || it.key().second->getChanged() < 0)
            it = known.erase(it);
        else
            ++it;
}

void SearchCluster::startMerge(double D)
{
    motionsTried = 0.0;
    ambiguous = false;
    contradictions.clear();
    turnedLayout = false;
    turns.clear();
    strongMatches.clear();
    repeated.clear();
    shifted.clear();
    sameThing.clear();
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
}

void SearchCluster::proposeManualJoins(Proposed &proposed, double D, double L, double W, int K)
{
    auto &[pairs, triangles, automatic] = proposed;
    const int n = groups.size();
    TicTocHelper timer("Search Manual");
    for (int i = 0; i < n - 1 && !isTryStop(); ++i) {
        for (int j = i + 1; j < n && !isTryStop(); ++j) {
            const auto A = groups[i], B = groups[j];
            if (B->countCommonManualFeatures(A) <= 2)
                continue;
            qDebug() << "Try Manual Groups >= 3: " << A->getGroupId() << " " << B->getGroupId()
                     << " Mcount: " << A->getChanged() << " " << B->getChanged();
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

void SearchCluster::proposeSearchedJoins(Proposed &proposed, PairResults &known, bool narrowed,
                                         double D, double L, double W, int K, bool &ambiguousPairs,
                                         std::vector<OnOneSpot> &onOneSpot)
{
    auto &[pairs, triangles, automatic] = proposed;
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

bool SearchCluster::joinProposed(Proposed &proposed, int k, const char *title, int splits,
                                 int &made, bool &onPatternAlone)
{
    auto &[pairs, triangles, automatic] = proposed;
    const auto A = pairs[k].first, B = pairs[k].second;
    const auto t = triangles[k];
    const bool onBoards = automatic[k] && boardTriangles.contains(t.get());
    if (automatic[k] && t->support < SearchOptions::kMinSupport && !onBoards) {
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
                 << " Manual names contradict: " << A->getGroupId() << " <- #" << B->getGroupId()
                 << " ... not joined";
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
                 << " Nothing beyond a pattern agrees between" << A->getGroupId() << " <- #"
                 << B->getGroupId() << "on" << t->agreeing.size() << "pairs ... not joined";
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
    else if (ties) {
        // A join ties firmly only the scans whose features make
        // it: a group's first scan may itself rest on a join of
        // three boards, and corners on scans tied to each other
        // only that way carry the weakness into the motion.
        if (t->reference)
            tie(cornerHolders(*t->reference), cornerHolders(*t));
    }
    qDebug() << title << A->getGroupId() << " <- #" << B->getGroupId() << " Cost: " << t->cost
             << "agreeing" << t->agreeing.size() << "unmatched" << t->unmatched;
    auto nameOf = [](const std::shared_ptr<ElementFeature> &f) {
        return f ? f->getName() : QString();
    };
    qDebug().noquote() << nameOf(t->featureA) + " -> " + nameOf(t->reference->featureA) + " | " +
                              nameOf(t->featureB) + " -> " + nameOf(t->reference->featureB) +
                              " | " + nameOf(t->featureC) + " -> " + nameOf(t->reference->featureC);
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
}

int SearchCluster::makeJoins(Proposed &proposed, int splits, bool &onPatternAlone)
{
    auto &[pairs, triangles, automatic] = proposed;
    int made = 0;
    TicTocHelper timer("Merging");
    auto join = [&](int k, const char *title) {
        return joinProposed(proposed, k, title, splits, made, onPatternAlone);
    };
    auto removeAt = [&](int k) {
        pairs.removeAt(k);
        triangles.removeAt(k);
        automatic.removeAt(k);
    };

    for (int k = pairs.size() - 1; k >= 0; --k) {
        const auto A = pairs[k].first, B = pairs[k].second;
        if (A->getChanged() >= 0 && B->getChanged() >= 0 && B->getChanged() > kManualMark - 1 &&
            join(k, "Merge by single manual: #"))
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
            if (pairs[best].first->getChanged() >= 1 && pairs[best].second->getChanged() >= 1)
                join(best, "Merge by multi: #");
            removeAt(best);
        }
    }
    return made;
}

bool SearchCluster::splitApart(const std::vector<OnOneSpot> &onOneSpot, PairResults &known)
{
    bool left = leaveOwnSpot(onOneSpot);
    while (weighJoins(Judged::Others))
        left = true;
    while (weighJoins(Judged::Datum, false, true))
        left = true;
    forgetChanged(known);
    return left;
}

bool SearchCluster::weighWhole()
{
    bool weighedWhole = !weighJoins(Judged::Datum, true, true);
    // Then by every rule, so that a side that leaves may join again
    // too: left after the last round, the scans hung below a scan
    // that fails alone stayed apart for good, though they agreed with
    // the rest on their own (a user's rerun of offices kept 5 of 17
    // tied scans apart; the four below rejoin, and so does the scan).
    if (weighedWhole)
        while (weighJoins(Judged::Datum, false, true))
            weighedWhole = false;
    return weighedWhole;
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
    Proposed proposed;
    PairResults known;
    startMerge(D);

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

        proposeManualJoins(proposed, D, L, W, K);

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
        if (proposed.pairs.isEmpty())
            proposeSearchedJoins(proposed, known, narrowed, D, L, W, K, ambiguousPairs, onOneSpot);
        // The searches of a round free far more than they keep, on every
        // worker's heap; kept by the allocator, it stood under the next
        // round's searches and weighing (a quarter of the resident size
        // after the first round on a road of a thousand scans).
        malloc_trim(0);

        // Whether a join was not made for resting on a pattern alone.
        bool onPatternAlone = false;
        const int made = makeJoins(proposed, splits, onPatternAlone);

        printGroupInfo(groups, false);
        // A group that took part in a join has other features now; every
        // other pair would be searched again with the same outcome.
        forgetChanged(known);
        for (int k = groups.size() - 1; k >= 0; --k)
            if (groups[k]->getChanged() == -2)
                groups.removeAt(k);
        proposed.pairs.clear();
        proposed.triangles.clear();
        proposed.automatic.clear();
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
            if (splitApart(onOneSpot, known))
                joined = true;
        }
        // Once every scan is joined, a join that agrees beyond every pattern
        // on too few features to be firm whatever else is found leaves while
        // the rounds go on, so that its side may join again on another join.
        // A car park's upper floor scan lay turned on the ground floor's
        // columns with the three floors above hung below it, the ramp's scans
        // among them; weighed after the last round, all 27 stayed apart.
        if (groups.size() == 1 && splits < kApartSplits) {
            weighedWhole = weighWhole();
            if (!weighedWhole) {
                ++splits;
                forgetChanged(known);
                joined = true;
            }
        }
        if (groups.size() == 1 || !joined)
            break;
    }
    // Weighed so just now by every rule and found firm, the same placement
    // would be weighed again to the same end: the weighing reads no tie.
    if (weighedWhole)
        return true;
    weighJoins(Judged::Datum, true);
    // A join was weighed with every scan below it; once some of those left,
    // what it rests on is less, and the joins that remain are weighed again.
    while (weighJoins(Judged::Datum)) {
    }
    doubtContradictions();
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
    ps.patterns.assign(pattern.begin(), pattern.end());
    addTurns(ps, found, pa, pb);
    {
        // Linked at once, without a copy: on a road every pair of scans
        // pairs its posts under many motions.
        const std::lock_guard<std::mutex> lock(linking);
        for (const FoundMotion &x : found)
            if (!x.refuted && repeatsMoreThanChance(x))
                for (const auto &[fa, fb] : x.pairs)
                    link(fa, fb);
    }
    std::vector<StrongMatch> kept = keptMatches(found, pattern, ps);
    if (kept.empty())
        return;
    ps.scans = {a->getScanID(), b->getScanID()};
    ps.kept = std::move(kept);
}

namespace {

// The nearest two features a scan saw; infinite for fewer than two.
double nearestOwn(const ElementScan &scan)
{
    double nearest = std::numeric_limits<double>::infinity();
    QList<cv::Vec3d> at;
    for (const auto &f : scan.getFeatures()) {
        const cv::Mat_<double> x = SearchGroup::toHomogeneous(f->getPosition());
        if (!x.empty())
            at.append(cv::Vec3d(x(0), x(1), x(2)));
    }
    for (int i = 0; i < at.size(); ++i)
        for (int j = i + 1; j < at.size(); ++j)
            nearest = std::min(nearest, cv::norm(at[i] - at[j]));
    return nearest;
}

} // namespace

void SearchCluster::measureScansApart()
{
    ownApart.clear();
    for (const auto &g : groups)
        if (g->getElements().size() == 1)
            if (const auto scan = std::dynamic_pointer_cast<ElementScan>(g->getElements().first()))
                ownApart.emplace(scan.get(), nearestOwn(*scan));
}

double SearchCluster::nearestApart(const ElementScan &a, const ElementScan &b) const
{
    auto own = [&](const ElementScan &scan) {
        const auto it = ownApart.find(&scan);
        return it != ownApart.end() ? it->second : nearestOwn(scan);
    };
    const double nearest = std::min(own(a), own(b));
    return std::isfinite(nearest) ? nearest : 0.0;
}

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
    const cv::Mat intoA = cv::invertMotion(pa);
    std::vector<FoundMotion> found;
    for (const auto &t : ps.strong) {
        const cv::Mat_<double> m = computeTriangleMotion(t);
        if (m.rows != 4 || m.cols != 4)
            continue;
        FoundMotion x{{}, {}, t->refuted};
        StrongMatch &match = x.match;
        match.a = a;
        match.b = b;
        match.motion = cv::Matx44d(cv::Mat(intoA * cv::Mat(m) * pb));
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
        if (match.pairs < SearchOptions::kChancePairs)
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
    return x.match.pairs > SearchOptions::kChancePairs;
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
void SearchCluster::addTurns(PairSearch &ps, const std::vector<FoundMotion> &found,
                             const cv::Mat &pa, const cv::Mat &pb) const
{
    const auto &A = groups[ps.i], &B = groups[ps.j];
    std::shared_ptr<const ObservedRegion> regionA, regionB;
    // By motion, whether it stands, repeats more than chance and pairs
    // SearchOptions::kTurnedPairs features or more that no shift within one scan repeats.
    std::vector<char> turnable(found.size(), 0);
    for (size_t i = 0; i < found.size(); ++i) {
        const FoundMotion &x = found[i];
        int beyond = 0;
        for (const auto &[fa, fb] : x.pairs)
            beyond += shifted.contains(fa) || shifted.contains(fb) ? 0 : 1;
        turnable[i] =
            !x.refuted && repeatsMoreThanChance(x) && beyond >= SearchOptions::kTurnedPairs ? 1 : 0;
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
            if (SearchOptions::outweighs(int(std::max(x.pairs.size(), y.pairs.size())),
                                         int(std::min(x.pairs.size(), y.pairs.size()))))
                continue;
            const cv::Matx44d between = x.match.motion * y.match.motion.inv();
            const double cosine = (between(0, 0) + between(1, 1) + between(2, 2) - 1.0) / 2.0;
            if (std::acos(std::clamp(cosine, -1.0, 1.0)) < SearchOptions::kLeastTurn ||
                between(2, 2) < SearchOptions::kUpright)
                continue;
            if (!regionA) {
                regionA = A->observedRegion();
                regionB = B->observedRegion();
            }
            std::vector<const ElementFeature *> shown;
            if (shownTurned(x, y, pa, pb, *regionA, *regionB, shown))
                ps.turns.push_back({x.match.a.get(), x.match.b.get(), x.match.motion,
                                    y.match.motion, std::max(x.match.agree2, y.match.agree2),
                                    x.pairs, y.pairs, std::move(shown)});
        }
}

// A pair is met at the other motion's place as well, unless one of its two
// scans looked there and saw nothing: a feature of the layout's own, which its
// turned copy lacks. Those met at both places join the pattern; whether any
// did.
bool SearchCluster::shownTurned(const FoundMotion &x, const FoundMotion &y, const cv::Mat &pa,
                                const cv::Mat &pb, const ObservedRegion &regionA,
                                const ObservedRegion &regionB,
                                std::vector<const ElementFeature *> &shown)
{
    const ElementScan &a = *x.match.a, &b = *x.match.b;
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
                shown.push_back(fa);
                shown.push_back(fb);
            }
        }
    }
    return !shown.empty();
}

// The motions that stand, each with the pairs it agrees on beyond the
// patterns, the most agreeing first and at most SearchOptions::kKeptMotions: searched again
// (once the weak angle is taken), the pair gives its motions anew. Where the
// pair's motions turn, the pairs each counts that a turn showed at the other
// place too are noted in ps: whether that turn is the layout's is known only
// once the round has tied its things.
std::vector<SearchCluster::StrongMatch>
SearchCluster::keptMatches(const std::vector<FoundMotion> &found,
                           const QSet<const ElementFeature *> &pattern, PairSearch &ps) const
{
    QSet<const ElementFeature *> shown;
    for (const Turn &t : ps.turns)
        shown.unite(QSet<const ElementFeature *>(t.shown.begin(), t.shown.end()));
    std::vector<StrongMatch> kept;
    std::vector<std::vector<std::pair<const ElementFeature *, const ElementFeature *>>> turned;
    for (const FoundMotion &x : found) {
        if (x.refuted)
            continue;
        StrongMatch match = x.match;
        turned.emplace_back();
        for (const auto &[fa, fb] : x.pairs) {
            if (pattern.contains(fa) || pattern.contains(fb) || repeated.contains(fa) ||
                repeated.contains(fb))
                continue;
            ++match.unique;
            if (shown.contains(fa) || shown.contains(fb))
                turned.back().push_back({fa, fb});
        }
        kept.push_back(match);
    }
    std::vector<size_t> order(kept.size());
    for (size_t k = 0; k < order.size(); ++k)
        order[k] = k;
    std::stable_sort(order.begin(), order.end(),
                     [&](size_t x, size_t y) { return kept[x].pairs > kept[y].pairs; });
    // Kept for the whole merge, for every pair of scans: on a road every
    // pair matches on its posts, and what the vector grew to while the
    // motions were gathered would outweigh the search itself.
    if (order.size() > size_t(SearchOptions::kKeptMotions))
        order.resize(size_t(SearchOptions::kKeptMotions));
    std::vector<StrongMatch> strongest;
    strongest.reserve(order.size());
    ps.keptTurned.clear();
    for (const size_t k : order) {
        strongest.push_back(kept[k]);
        if (!shown.isEmpty())
            ps.keptTurned.push_back(std::move(turned[k]));
    }
    return strongest;
}

// A turn that the round's links show to be a shifted pattern's, not the
// layout's, leaves the pair's own count whole: two scans of a road that each
// saw too few posts to show their shift matched them half a turn round, and
// the unique spheres their true motion paired counted as the turn's.
void SearchCluster::uncountLayoutTurns(PairSearch &ps,
                                       const QSet<const ElementFeature *> &shiftedThings)
{
    QSet<const ElementFeature *> shown;
    for (const Turn &t : ps.turns)
        if (turnsLayout(t, shiftedThings))
            shown.unite(QSet<const ElementFeature *>(t.shown.begin(), t.shown.end()));
    if (!shown.isEmpty())
        for (size_t k = 0; k < ps.keptTurned.size() && k < ps.kept.size(); ++k)
            for (const auto &[fa, fb] : ps.keptTurned[k])
                ps.kept[k].unique -= shown.contains(fa) || shown.contains(fb) ? 1 : 0;
    ps.keptTurned.clear();
}

QSet<const ElementFeature *> SearchCluster::shiftedThingsNow()
{
    QSet<const ElementFeature *> shiftedThings;
    for (const ElementFeature *f : std::as_const(shifted))
        shiftedThings.insert(sameThing.contains(f) ? thingOf(f) : f);
    return shiftedThings;
}

// The pairs of motions that turn the layout itself onto itself, not a part
// of it that a shift repeats: each of the two motions pairs SearchOptions::kTurnedPairs
// features or more whose things no scan saw shifted onto one another. A
// grid's columns turned a quarter round by a scan that saw too few of them to
// show a shift are columns another scan saw shifted; a hall's loose spheres
// are not.
bool SearchCluster::turnsLayout(const Turn &t, const QSet<const ElementFeature *> &shiftedThings)
{
    auto free = [&](const ElementFeature *f) {
        return !shiftedThings.contains(sameThing.contains(f) ? thingOf(f) : f);
    };
    auto beyond = [&](const auto &pairs) {
        int count = 0;
        for (const auto &[fa, fb] : pairs)
            count += free(fa) && free(fb) ? 1 : 0;
        return count;
    };
    return beyond(t.first) >= SearchOptions::kTurnedPairs &&
           beyond(t.second) >= SearchOptions::kTurnedPairs;
}

// The things are tied as the rounds go, so this is asked at each weighing.
std::vector<const SearchCluster::Turn *> SearchCluster::layoutTurnsNow()
{
    std::vector<const Turn *> layoutTurns;
    if (turns.empty())
        return layoutTurns;
    const QSet<const ElementFeature *> shiftedThings = shiftedThingsNow();
    for (const Turn &t : turns)
        if (turnsLayout(t, shiftedThings))
            layoutTurns.push_back(&t);
    return layoutTurns;
}

bool SearchCluster::weighJoins(Judged judged, bool hopeless, bool rejoin)
{
    std::vector<Weighing::NotFirm> notFirm;
    const bool apart = judged == Judged::Others;
    const std::vector<const Turn *> layoutTurns = layoutTurnsNow();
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
        const int root = index.value(datum, -1);
        if (root < 0)
            continue;
        Weighing w(*this, g, elements, index, root, hopeless, apart, rejoin);
        w.countAgreement(layoutTurns);
        if (!hopeless)
            w.countUnseen();
        w.countMeasured();
        w.countOneSpot();
        w.countConflict();
        if (hopeless && rejoin)
            w.countOnCycle();
        if (!hopeless) {
            w.collectMotions();
            w.weighOutsideScans();
            w.keepStrongest();
        }
        w.markMoves();
        w.countFitting();
        w.findAgreeing();
        w.fileTouching();
        w.numberBins();
        w.weighAcross();
        if (!hopeless)
            w.weighAlone();
        w.countCopies();
        w.decide(notFirm);
    }
    if (notFirm.empty())
        return false;
    ambiguous = true;
    // A scan placed wrong below a join is often what an alternative to the
    // joins above it comes through: a scan outside the group matches it at
    // its wrong place and the rest at their right ones. So where scans fail
    // alone, only their sides leave now, and the joins above are weighed
    // again without them; what still fails then leaves in turn.
    const bool alone = std::any_of(notFirm.begin(), notFirm.end(),
                                   [](const Weighing::NotFirm &v) { return v.alone; });
    auto leave = [&](bool fromAlone) {
        QHash<const Element *, QString> why;
        for (const Weighing::NotFirm &v : notFirm) {
            if (alone && v.alone != fromAlone)
                continue;
            qWarning().noquote() << "SearchCluster::weighJoins" << v.reason;
            for (const Element *e : v.side)
                if (!why.contains(e))
                    why.insert(e, v.reason);
            for (const Element *e : v.doubted)
                if (!doubted.contains(e))
                    doubted.insert(e, v.doubt);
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
