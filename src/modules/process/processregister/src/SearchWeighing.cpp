#include "SearchWeighing.h"

#include "PairValidation.h"
#include "ParallelWorkers.h"
#include "SearchDecision.h"
#include "SearchGroup.h"
#include "elements/ElementFeatures.h"
#include "elements/ElementRegisterScan.h"
#include "geometry/Triangle.h"
#include "matrix/matrixMotions.h"

#include <QSet>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <functional>
#include <limits>
#include <tuple>

using namespace searchplacement;

namespace {

// What rounding may add to a distance between placed features, in metres,
// even in map coordinates.
constexpr double kBoxSlack = 1e-3;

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
            return d.dot(d) < SearchOptions::kUnseenNear * SearchOptions::kUnseenNear;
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
    return SearchOptions::refutedFromOneSpot(missed, shared);
}

} // namespace

SearchCluster::Weighing::Weighing(const SearchCluster &cluster, std::shared_ptr<SearchGroup> g,
                                  const QList<std::shared_ptr<Element>> &elements,
                                  const QHash<const Element *, int> &index, int root, bool hopeless,
                                  bool apart, bool rejoin)
    : PlacementTree(elements.size(), root, joinsOf(cluster.joins, index, elements.size())),
      PlacedFeatures(elements, depth, cluster.repeated), strongMatches(cluster.strongMatches),
      options(cluster.options), motionsTried(cluster.motionsTried),
      surfaceCheck(cluster.surfaceCheck), g(std::move(g)), elements(elements), index(index),
      hopeless(hopeless), apart(apart), rejoin(rejoin),
      team(std::min(std::max(1, this->g->getThreads()), n))
{
    const size_t N = size_t(n);
    agree.assign(N, 0);
    unique.assign(N, 0);
    boards.assign(N, 0);
    across.assign(N, {});
    agreed.assign(N, {});
    pattern.assign(size_t(nameIds.size()), 0);
    uniqueAlone.assign(N, 0);
    onPattern.assign(N, 0);
    uniqueHeld.assign(N, 0);
    measuredUnseen.assign(N, 0);
    measured.assign(N, 0);
    oneSpot.assign(N, 0);
    conflict.assign(N, 0);
    onCycle.assign(N, 0);
    onCycleSource.assign(N, QString());
    best.assign(N, 0);
    bestSource.assign(N, QString());
    unrefuted.assign(N, 0);
    boxOf.assign(N, Box());
    before.assign(N + 1, Box());
    from.assign(N + 1, Box());
    ownOf.assign(N, {});
    bestAlone.assign(N, 0);
    bestAloneOther.assign(N, -1);
    bestAloneMotion.assign(N, cv::Matx44d::eye());
    bestAloneSource.assign(N, QString());
    aloneMotions.assign(N, {});
    copies.assign(N, 0);
    copySource.assign(N, QString());
}

std::vector<std::vector<std::pair<int, bool>>>
SearchCluster::Weighing::joinsOf(const std::vector<Join> &joins,
                                 const QHash<const Element *, int> &index, int n)
{
    std::vector<std::vector<std::pair<int, bool>>> next(static_cast<size_t>(n));
    for (const Join &j : joins) {
        const int a = index.value(j.a, -1), b = index.value(j.b, -1);
        if (a < 0 || b < 0 || a == b)
            continue;
        next[size_t(a)].push_back({b, j.weighed});
        next[size_t(b)].push_back({a, j.weighed});
    }
    return next;
}

void SearchCluster::Weighing::countAgreement(const std::vector<const Turn *> &layoutTurns)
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
                if (depth[size_t(node)] > 0 && std::find(holders[k].begin(), holders[k].end(),
                                                         parent[size_t(node)]) != holders[k].end())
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
                across[size_t(c)].push_back(int(k));
                if (!pattern[k] && agreed[size_t(c)].size() <= size_t(SearchOptions::kCopyMost))
                    agreed[size_t(c)].push_back(int(k));
            });
}

// Calls visit with each placed scan (by node) that takes and looked
// where at lies, until visit returns false; whether it went through.
template <typename Takes, typename Visit>
bool SearchCluster::Weighing::scansThatLooked(const cv::Vec3d &at, const Takes &takes,
                                              const Visit &visit) const
{
    const auto &byX = looked->byX;
    auto it =
        std::lower_bound(byX.begin(), byX.end(), std::make_pair(at[0] - looked->maxReach, -1));
    for (; it != byX.end() && it->first <= at[0] + looked->maxReach; ++it) {
        const int node = lookNode[size_t(it->second)];
        if (node >= 0 && depth[size_t(node)] >= 0 && takes(node) &&
            ObservedRegion::sees(looked->scans[size_t(it->second)], at[0], at[1], at[2]) &&
            !visit(node))
            return false;
    }
    return true;
}

void SearchCluster::Weighing::countUnseen()
{
    looked = g->observedRegion();
    lookNode.assign(looked->scans.size(), -1);
    scanOfNode.assign(size_t(n), -1);
    for (size_t k = 0; k < looked->scans.size(); ++k) {
        lookNode[k] = index.value(looked->scans[k].element, -1);
        if (lookNode[k] >= 0)
            scanOfNode[size_t(lookNode[k])] = int(k);
    }
    const double near2 = SearchOptions::kUnseenNear * SearchOptions::kUnseenNear;
    // By feature, its scan and the others that looked where it lies,
    // asked on every worker: the scans' regions are the costly part.
    std::vector<std::vector<int>> lookedAt(features.size()), measuredAt(features.size());
    runWorkers(std::max(1, g->getThreads()), [&](int w, int workers) {
        for (size_t fi = size_t(w); fi < features.size(); fi += size_t(workers)) {
            const Feature &x = features[fi];
            bool alone = true;
            cells.near(x.at, SearchOptions::kUnseenNear, [&](size_t k) {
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
                    if (k >= 0 && ObservedRegion::measuredEmpty(looked->scans[size_t(k)], x.at[0],
                                                                x.at[1], x.at[2]))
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

void SearchCluster::Weighing::countMeasured()
{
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
                    !ObservedRegion::measuredEmpty(looked->scans[size_t(it->second)], x[0], x[1],
                                                   x[2]))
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
}

cv::Vec3d SearchCluster::Weighing::origin(const ObservedRegion::Scan &s)
{
    return cv::Vec3d(s.origin[0], s.origin[1], s.origin[2]);
}

// The placed scan (by node) that takes, stands within one spot of at
// and saw differently from there than a scan standing at at whose
// features movedFeatures gives (made only once such a scan stands
// near: a scan on a road has thousands of motions); -1 for none.
template <typename MovedFeatures, typename Takes>
int SearchCluster::Weighing::seenApartAt(const cv::Vec3d &at, double reach2,
                                         const MovedFeatures &movedFeatures,
                                         const Takes &takes) const
{
    std::vector<cv::Vec3d> moved;
    const auto &byX = looked->byX;
    for (auto it = std::lower_bound(byX.begin(), byX.end(),
                                    std::make_pair(at[0] - SearchOptions::kOneSpot, -1));
         it != byX.end() && it->first <= at[0] + SearchOptions::kOneSpot; ++it) {
        const ObservedRegion::Scan &q = looked->scans[size_t(it->second)];
        const int node = lookNode[size_t(it->second)];
        const cv::Vec3d d = origin(q) - at;
        if (node < 0 || depth[size_t(node)] < 0 ||
            d.dot(d) > SearchOptions::kOneSpot * SearchOptions::kOneSpot || !takes(node))
            continue;
        if (moved.empty())
            moved = movedFeatures();
        if (seenApartFromOneSpot(moved, at, reach2, placedOf(node), origin(q), q.reach2))
            return node;
    }
    return -1;
}

void SearchCluster::Weighing::countOneSpot()
{
    if (looked) {
        const auto &byX = looked->byX;
        const double spot2 = SearchOptions::kOneSpot * SearchOptions::kOneSpot;
        for (auto it = byX.begin(); it != byX.end(); ++it) {
            const int p = lookNode[size_t(it->second)];
            if (p < 0 || depth[size_t(p)] < 0)
                continue;
            const ObservedRegion::Scan &a = looked->scans[size_t(it->second)];
            for (auto jt = std::next(it);
                 jt != byX.end() && jt->first <= it->first + SearchOptions::kOneSpot; ++jt) {
                const int q = lookNode[size_t(jt->second)];
                const ObservedRegion::Scan &b = looked->scans[size_t(jt->second)];
                const cv::Vec3d d = origin(b) - origin(a);
                if (q < 0 || q == p || depth[size_t(q)] < 0 || d.dot(d) > spot2 ||
                    !seenApartFromOneSpot(placedOf(p), origin(a), a.reach2, placedOf(q), origin(b),
                                          b.reach2))
                    continue;
                acrossWays({p, q}, [&](int c) { ++oneSpot[size_t(c)]; });
            }
        }
    }
}

void SearchCluster::Weighing::countConflict()
{
    for (const auto &[at, count] : unseen)
        conflict[size_t(at.first)] += count;
}

// Whether T moves two or more of node's features farther than
// tolerance2 (squared): a motion that moves fewer is the placement.
bool SearchCluster::Weighing::movesNode(const cv::Matx44d &T, int node, double tolerance2) const
{
    int moved = 0;
    for (const int f : featuresOf[size_t(node)]) {
        const cv::Vec3d &p = features[size_t(f)].at;
        const cv::Vec3d d = movedBy(T, p) - p;
        moved += d.dot(d) > tolerance2 ? 1 : 0;
    }
    return moved >= 2;
}

void SearchCluster::Weighing::countOnCycle()
{
    std::vector<const StrongMatch *> asked;
    for (const auto &[key, matches] : strongMatches)
        for (const StrongMatch &m : matches)
            if (m.pairs > SearchOptions::kChancePairs)
                asked.push_back(&m);
    // By join, the strongest match that doubts it, and the fewest
    // any other join on that match's way agrees on.
    struct Doubt
    {
        int count = 0, others = 0;
        size_t asked = 0;
        const StrongMatch *from = nullptr;
    };
    std::vector<std::vector<std::pair<int, Doubt>>> found(size_t(std::max(1, g->getThreads())));
    std::atomic<size_t> nextAsked{0};
    runWorkers(std::max(1, g->getThreads()), [&](int w, int) {
        for (size_t i = nextAsked.fetch_add(1); i < asked.size(); i = nextAsked.fetch_add(1)) {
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
            int fewest = std::numeric_limits<int>::max(), next = std::numeric_limits<int>::max();
            const int top = meet(x, y);
            for (const int from : {x, y})
                for (int c = from; c != top; c = parent[size_t(c)]) {
                    const int u =
                        weighed[size_t(c)] ? unique[size_t(c)] : std::numeric_limits<int>::max();
                    if (u < fewest) {
                        next = fewest;
                        fewest = u;
                        weakest = c;
                    } else {
                        next = std::min(next, u);
                    }
                }
            if (weakest < 0 || !SearchOptions::outweighs(next, fewest))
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
            if (SearchOptions::outweighs(beyond, fewest))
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

cv::Matx44d SearchCluster::Weighing::intoMotion(const Into &to)
{
    return to.reversed ? to.match->motion.inv() : to.match->motion;
}

void SearchCluster::Weighing::collectMotions()
{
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
        if (m.pairs > SearchOptions::kChancePairs)
            into[id].push_back({node, &m, reversed});
    };
    for (const auto &[key, matches] : strongMatches)
        for (const StrongMatch &m : matches) {
            const int a = nodeOf(m.a), b = nodeOf(m.b);
            if (a >= 0 && b >= 0)
                between.push_back({a, b, &m, m.pairs});
            else if (a >= 0)
                intoPlaced(key.second, a, false, m);
            else if (b >= 0)
                intoPlaced(key.first, b, true, m);
        }
    for (auto &[id, motions] : into)
        outside.push_back({id, std::move(motions), {}, {}});
}

void SearchCluster::Weighing::weighOutsideScans()
{
    // Each scan outside the group weighed against itself, place by
    // place: a feature of the scan that meets placed ones at two of
    // the places its motions put it is the pattern's, whichever of
    // them is its own (a floor's scan meets its own floor and,
    // through the plan they share, the floor above).
    std::atomic<size_t> nextOutside{0};
    runWorkers(std::max(1, g->getThreads()), [&](int, int) {
        for (size_t o = nextOutside.fetch_add(1); o < outside.size();
             o = nextOutside.fetch_add(1)) {
            weighOutsideScan(outside[o]);
        }
    });
}

void SearchCluster::Weighing::weighOutsideScan(Outside &outsideScan)
{
    std::vector<Into> &motions = outsideScan.motions;
    if (motions.size() < 2)
        return;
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
    std::vector<std::vector<char>> pairs(motions.size(), std::vector<char>(own.size(), 0));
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
                    paired = paired || (x.node == to.node && !pattern[size_t(x.name)]);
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
            if (meets(at, SearchOptions::kUnseenNear * SearchOptions::kUnseenNear,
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

void SearchCluster::Weighing::keepStrongest()
{
    // A scan outside the group speaks through its strongest motions:
    // on a road it matches every placed scan on the posts, and every
    // two of its motions make an alternative that crosses the joins
    // between them.
    alternativeCount = between.size();
    for (Outside &scan : outside) {
        std::vector<Into> &motions = scan.motions;
        if (motions.size() > size_t(SearchOptions::kOutsideMotions)) {
            auto stronger = [](const Into &x, const Into &y) {
                return std::make_tuple(x.still, x.match->unique, x.match->pairs) >
                       std::make_tuple(y.still, y.match->unique, y.match->pairs);
            };
            std::stable_sort(motions.begin(), motions.end(), stronger);
            motions.resize(size_t(SearchOptions::kOutsideMotions));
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
int SearchCluster::Weighing::rivalOf(const Into &x, const Into &y)
{
    if (x.still < 0 || y.still < 0)
        return std::min(x.match->unique, y.match->unique);
    const int unique = std::min({x.match->unique, y.match->unique, x.beyond, y.beyond});
    const int forX = x.still + y.unseen, forY = y.still + x.unseen;
    if (!(SearchOptions::outweighs(forX, forY) || SearchOptions::outweighs(forY, forX)))
        return unique;
    return std::min({unique, x.still, y.still});
}

SearchCluster::Weighing::Pair SearchCluster::Weighing::pairAt(size_t k) const
{
    const size_t o =
        size_t(std::upper_bound(outsideFrom.begin(), outsideFrom.end(), k) - outsideFrom.begin()) -
        1;
    const Outside &scan = outside[o];
    const size_t i = (k - outsideFrom[o]) / scan.motions.size(),
                 j = (k - outsideFrom[o]) % scan.motions.size();
    return Pair{scan.id, scan.motions[i], scan.motions[j], scan.to[i], scan.back[j]};
}

// The placed scans at the two ends of an alternative's number.
std::pair<int, int> SearchCluster::Weighing::endsOf(size_t k) const
{
    if (k < between.size())
        return std::make_pair(between[k].x, between[k].y);
    const Pair p = pairAt(k);
    return std::make_pair(p.x.node, p.y.node);
}

// The alternative of a number, or false where the number names none:
// two motions of a scan outside the group into one placed scan.
// Without its pose where only its counts are read: a join of a
// long road reads hundreds of millions of them.
bool SearchCluster::Weighing::alternativeAt(size_t k, Alternative &alt, bool posed) const
{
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
}

SearchCluster::Weighing::Alternative SearchCluster::Weighing::alternativeOf(size_t k) const
{
    Alternative alt{};
    alternativeAt(k, alt);
    return alt;
}

QString SearchCluster::Weighing::sourceOf(const Alternative &alt)
{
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
}

void SearchCluster::Weighing::inOrder(Bins &bins, Filed &out)
{
    std::sort(bins.used.begin(), bins.used.end());
    out.clear();
    for (const quint32 bin : bins.used)
        out.push_back(&bins.of[bin]);
}

SearchCluster::Weighing::Bin SearchCluster::Weighing::binOf(const cv::Matx44d &M)
{
    Bin bin{};
    for (int r = 0; r < 3; ++r) {
        for (int c = 0; c < 3; ++c)
            bin[size_t(3 * r + c)] = qint64(std::floor(M(r, c) * 50.0 + 0.5));
        bin[size_t(9 + r)] = qint64(std::clamp(std::floor(M(r, 3) * 4.0 + 0.5), -4e15, 4e15));
    }
    return bin;
}

// Whether the side below c moves (it is the smaller one), or the
// rest of the group.
bool SearchCluster::Weighing::insideMoves(int c) const
{
    return last[size_t(c)] - first[size_t(c)] <= n / 2;
}

cv::Matx44d SearchCluster::Weighing::motionOf(const Alternative &alt) const
{
    return alt.pose * unposes[size_t(alt.y)];
}

// Files alternative k into bin, that of the motion that moves y's
// side (yMoves) or the rest: the first of a bin is the one of the
// lowest number, whatever the order they come in.
SearchCluster::Weighing::Gathered &SearchCluster::Weighing::file(Bins &bins, size_t k, quint32 bin,
                                                                 int pairs, bool yMoves)
{
    Gathered &g = bins[bin];
    if (k < g.alternative) {
        g.alternative = k;
        g.yMoves = yMoves;
    }
    g.pairs += pairs;
    return g;
}

// The motion of a bin: that of its first alternative, as filed.
cv::Matx44d SearchCluster::Weighing::motionOfBin(const Gathered &g) const
{
    return motionOfBin(g, alternativeOf(g.alternative));
}

cv::Matx44d SearchCluster::Weighing::motionOfBin(const Gathered &g, const Alternative &first) const
{
    const cv::Matx44d T = motionOf(first);
    return g.yMoves ? T : cv::Matx44d(T.inv());
}

void SearchCluster::Weighing::markMoves()
{
    moves.assign(alternativeCount, 2);
    unposes.assign(size_t(n), cv::Matx44d());
    for (int k = 0; k < n; ++k)
        unposes[size_t(k)] = poses[size_t(k)].inv();
    runWorkers(team, [&](int w, int workers) {
        Alternative alt;
        for (size_t k = size_t(w); k < alternativeCount; k += size_t(workers)) {
            if (!alternativeAt(k, alt))
                continue;
            moves[k] = movesNode(motionOf(alt), alt.y, alt.tolerance2) ? 1 : 0;
        }
    });
}

void SearchCluster::Weighing::countFitting()
{
    fitting.assign(size_t(n), {});
    fittingInto.assign(size_t(n), {});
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
}

void SearchCluster::Weighing::findAgreeing()
{
    for (size_t k = between.size(); k < alternativeCount; ++k)
        if (moves[k] == 0) {
            const Alternative alt = alternativeOf(k);
            agreesWith.insert({alt.from, alt.y});
        }
    agreeingOf.assign(alternativeCount, -1);
    runWorkers(team, [&](int w, int workers) {
        Alternative alt;
        for (size_t k = size_t(w); k < alternativeCount; k += size_t(workers)) {
            if (moves[k] != 1 || !alternativeAt(k, alt) || !alt.also ||
                alt.rival < SearchOptions::kFirmMargin)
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
}

void SearchCluster::Weighing::fileTouching()
{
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
}

// The bins of the motions that move either end's side, numbered in
// their order: each end's bin is found by the worker of its scan
// and numbered there, then all are numbered alike. A road of a
// thousand scans has millions of such motions in 25,000-28,000
// bins.
void SearchCluster::Weighing::numberBins()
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
                const auto [it, added] = numbers.emplace(bin, quint32(found[size_t(w)].size()));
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
            number.push_back(
                quint32(std::lower_bound(ordered.begin(), ordered.end(), bin) - ordered.begin()));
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
bool SearchCluster::Weighing::refutedOnSpot(int spot, int node, int c) const
{
    return spot >= 0 && below(c, spot) == below(c, node) &&
           (spot == node || parent[size_t(spot)] == node || parent[size_t(node)] == spot);
}

bool SearchCluster::Weighing::throughPattern(int end, int c) const
{
    const int z = onPatternAlone[size_t(end)];
    return z >= 0 && !below(z, c);
}

// Whether an alternative says nothing against join c: one of its
// ends hangs on a join on the way to c that rests on a pattern alone,
// or, of a pair of motions of a scan outside the group, the scan's
// motions that the placement follows outweigh it, or one of its
// places is refuted on its spot (above).
bool SearchCluster::Weighing::setAside(const Alternative &alt, int c) const
{
    if (throughPattern(alt.x, c) || throughPattern(alt.y, c))
        return true;
    if (alt.via < 0)
        return false;
    if (refutedOnSpot(alt.spotX, alt.x, c) || refutedOnSpot(alt.spotY, alt.y, c))
        return true;
    const auto &of = fitting[size_t(c)];
    const auto it = of.find(alt.via);
    return it != of.end() && SearchOptions::outweighs(it->second, alt.rival);
}

// Each join gathers the alternatives that cross it, whatever their
// order.
void SearchCluster::Weighing::gatherAcross(int c, Bins &bins) const
{
    const bool inside = insideMoves(c);
    Alternative alt;
    for (int w = 0; w < int(walk.size()); ++w) {
        if ((w >= first[size_t(c)] && w < last[size_t(c)]) != inside)
            continue;
        for (const auto &[k, other, bin] : touching[size_t(walk[size_t(w)])]) {
            if (below(c, other) == inside)
                continue;
            // A motion between two placed scans is read by its ends and
            // what it pairs alone: a join of a long road reads millions.
            if (k < between.size()) {
                const Between &b = between[k];
                if (!throughPattern(b.x, c) && !throughPattern(b.y, c))
                    file(bins, k, bin, b.pairs, below(c, b.y) == inside);
                continue;
            }
            if (!alternativeAt(k, alt, false) || setAside(alt, c))
                continue;
            Gathered &g = file(bins, k, bin, alt.pairs, below(c, alt.y) == inside);
            if (!alt.also)
                continue;
            if (alt.rival > g.most || (alt.rival == g.most && k < g.mostFrom)) {
                g.most = alt.rival;
                g.mostFrom = k;
            }
            const int agreeing = agreeingOf[k];
            if (alt.rival >= SearchOptions::kFirmMargin && below(c, alt.y) != below(c, agreeing)) {
                const auto &into = fittingInto[size_t(c)];
                const auto it = into.find({alt.via, alt.y});
                if (it == into.end() || it->second < alt.rival)
                    g.standing = std::max(g.standing, alt.rival);
            }
        }
    }
}

// Whether the side that moves, moved by M, lands where the other side
// holds nothing and none of its scans looked: a floor laid on the
// floor below, its own floor not placed. No scan of the placement
// can say against such a move, and the features the join agrees on
// may each have a copy at the place nobody saw; only the scan
// outside the group that proposes the move can weigh it, against its
// own motions that the placement follows.
bool SearchCluster::Weighing::landsApart(int c, bool inside, const cv::Matx44d &M,
                                         double agree2) const
{
    for (int w = 0; w < walked; ++w) {
        if ((w >= first[size_t(c)] && w < last[size_t(c)]) != inside)
            continue;
        for (const int k : featuresOf[size_t(walk[size_t(w)])]) {
            const cv::Vec3d at = movedBy(M, features[size_t(k)].at);
            if (meets(at, agree2, [&](const Feature &h) { return below(c, h.node) != inside; }))
                return false;
            if (!scansThatLooked(
                    at, [&](int node) { return below(c, node) != inside; },
                    [](int) { return false; }))
                return false;
        }
    }
    return true;
}

// Whether the side that moves, moved by M, stands one of its scans on
// the spot of a scan of the other side that saw differently from
// there: no two scans stood there both, so that move is no place of
// the side's, whatever it pairs. A floor laid on the floor below
// stands its scans on their twins' spots, and each saw its own
// floor's spheres.
bool SearchCluster::Weighing::onSpotsApart(int c, bool inside, const cv::Matx44d &M) const
{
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
}

void SearchCluster::Weighing::layOutSides()
{
    for (const Feature &f : features)
        boxOf[size_t(f.node)].add(f.at);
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
}

// Each join is gathered and weighed on its own, side by side: along a
// road every join meets thousands of motions of its posts, each
// scored across the whole cut.
void SearchCluster::Weighing::weighAcross()
{
    onPatternAlone =
        nearestOnTheWayUp([&](int c) { return weighed[size_t(c)] && unique[size_t(c)] == 0; });
    layOutSides();
    std::atomic<int> nextJoin{0};
    runWorkers(team, [&](int, int) {
        Scratch scratch;
        scratch.counted.assign(static_cast<size_t>(nameIds.size()), -1);
        scratch.gangOf.assign(static_cast<size_t>(nameIds.size()), -1);
        for (int c = nextJoin.fetch_add(1); c < n; c = nextJoin.fetch_add(1)) {
            if (!weighed[size_t(c)])
                continue;
            weighJoinAcross(c, scratch);
        }
    });
}

void SearchCluster::Weighing::weighJoinAcross(int c, Scratch &scratch)
{
    auto &[counted, counting, bins, filed, gangOf, gathering, gangs, members, moved] = scratch;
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
    gangsOf(c, inside, scratch);
    inOrder(bins, filed);
    for (const auto *entry : filed) {
        const Gathered &g = *entry;
        int count = g.pairs;
        if (!SearchOptions::outweighs(a, count)) {
            const Alternative alt = alternativeOf(g.alternative);
            const cv::Matx44d motion = motionOfBin(g, alt);
            const int s = counting++;
            count = 0;
            // How far the motion may take a feature from its
            // node's middle, for each unit it lay from it: one
            // for a turn, a little more where rounding bent it.
            const cv::Matx33d turn = motion.get_minor<3, 3>(0, 0);
            const double bent = cv::norm(turn.t() * turn - cv::Matx33d::eye(), cv::NORM_INF);
            const double stretch = std::sqrt(1.0 + 3.0 * bent), agree = std::sqrt(alt.agree2),
                         reach = agree + kBoxSlack;
            // Past this the join is not firm whatever else comes.
            for (size_t k = 0; k < gangs.size() && SearchOptions::outweighs(a, count); ++k) {
                const Gang &gang = gangs[k];
                const cv::Vec3d middle = movedBy(motion, gang.middle);
                const double r = gang.half * stretch + reach;
                // Nearly every place asked holds nothing at all: the cells'
                // marks say so more cheaply than the sides' boxes.
                if (!cells.mayHold(middle, r) || counted[size_t(gang.name)] == s ||
                    (!stays[0].near(middle, r) && !stays[1].near(middle, r)))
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
                            moved.push_back(movedBy(motion, features[size_t(members[m])].at));
                    for (const cv::Vec3d &at : moved) {
                        const cv::Vec3d d = h.at - at;
                        if (d.dot(d) < alt.agree2 && FeatureCells::visits(at, agree, h.at)) {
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
        if (count > best[size_t(c)] && !(looked && !SearchOptions::outweighs(a, count) &&
                                         onSpotsApart(c, inside, motionOfBin(g)))) {
            best[size_t(c)] = count;
            bestSource[size_t(c)] = sourceOf(alternativeOf(source));
        }
    }
}

// The gangs of the side that moves, in the order of the walk.
void SearchCluster::Weighing::gangsOf(int c, bool inside, Scratch &scratch) const
{
    constexpr double kGangReach2 = 0.1 * 0.1;
    auto &[counted, counting, bins, filed, gangOf, gathering, gangs, members, moved] = scratch;
    size_t count = 0;
    for (int w = 0; w < walked; ++w) {
        if ((w >= first[size_t(c)] && w < last[size_t(c)]) != inside)
            continue;
        for (const int k : ownOf[size_t(walk[size_t(w)])]) {
            const Feature &f = features[size_t(k)];
            int &at = gangOf[size_t(f.name)];
            if (at >= 0) {
                const cv::Vec3d d = features[size_t(gathering[size_t(at)].front())].at - f.at;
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

void SearchCluster::Weighing::weighAlone()
{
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
                    if (it != fittingScan.end() &&
                        SearchOptions::outweighs(it->second, moving.rival))
                        continue;
                }
                file(bins, k, bin, moving.pairs, c == moving.y);
            }
            const int a = uniqueAlone[size_t(c)];
            inOrder(bins, filed);
            for (const auto *entry : filed) {
                const Gathered &g = *entry;
                int count = 0, other = -1;
                cv::Matx44d motion = cv::Matx44d::eye();
                if (!SearchOptions::outweighs(a, g.pairs)) {
                    const Alternative alt = alternativeOf(g.alternative);
                    other = c == alt.y ? alt.x : alt.y;
                    motion = motionOfBin(g, alt);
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
                    aloneMotions[size_t(c)].push_back({count, other, g.alternative, motion});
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
            if (SearchOptions::outweighs(m.count, uniqueAlone[size_t(c)]))
                clearlyApart[size_t(c)] = 1;
    for (int c = 0; c < n; ++c)
        for (const AloneMotion &m : aloneMotions[size_t(c)]) {
            if (!clearlyApart[size_t(c)] && m.other >= 0 && clearlyApart[size_t(m.other)])
                continue;
            if (m.count > bestAlone[size_t(c)]) {
                bestAlone[size_t(c)] = m.count;
                bestAloneOther[size_t(c)] = m.other;
                bestAloneMotion[size_t(c)] = m.motion;
                bestAloneSource[size_t(c)] = sourceOf(alternativeOf(m.alternative));
            }
        }
}

void SearchCluster::Weighing::countCopies()
{
    const std::vector<int> asked = copiesAsked();
    // Where no join asks, nothing of the layout is filed for it.
    if (asked.empty())
        return;
    const CopyLayout layout = copyLayout();
    std::atomic<size_t> nextAsked{0};
    runWorkers(team, [&](int, int) {
        for (size_t ai = nextAsked.fetch_add(1); ai < asked.size(); ai = nextAsked.fetch_add(1)) {
            const int c = asked[ai];
            const Copy copy = bestCopy(c, layout);
            copies[size_t(c)] = copy.laid;
            if (copy.laid > 0)
                copySource[size_t(c)] =
                    QString("%1 features beyond any pattern of the scan it hangs on, of "
                            "them %2 that agree across it, lie again on placed ones under %3")
                        .arg(copy.laid)
                        .arg(agreed[size_t(c)].size())
                        .arg(motionText(cv::Mat_<double>(cv::Mat(copy.motion))));
        }
    });
}

// The joins that agree beyond any pattern on few enough features for a copy
// of them to matter.
std::vector<int> SearchCluster::Weighing::copiesAsked() const
{
    std::vector<int> asked;
    if (!hopeless && !apart)
        for (int c = 0; c < n; ++c)
            if (c != root && depth[size_t(c)] > 0 && weighed[size_t(c)] &&
                unique[size_t(c)] >= SearchOptions::kFirmMargin &&
                agreed[size_t(c)].size() <= size_t(SearchOptions::kCopyMost))
                asked.push_back(c);
    return asked;
}

SearchCluster::Weighing::CopyLayout SearchCluster::Weighing::copyLayout() const
{
    CopyLayout layout;
    layout.at.assign(size_t(nameIds.size()), cv::Vec3d());
    layout.board.assign(layout.at.size(), 0);
    std::vector<char> named(layout.at.size(), 0);
    for (const Feature &f : features)
        if (!named[size_t(f.name)]) {
            named[size_t(f.name)] = 1;
            layout.at[size_t(f.name)] = f.at;
            layout.board[size_t(f.name)] = f.board ? 1 : 0;
        }
    for (size_t k = 0; k < layout.at.size(); ++k)
        if (named[k] && !pattern[k])
            layout.targets.push_back(int(k));
    layout.spacings = spacingsOf(layout);
    layout.cells.emplace(layout.targets.size(),
                         [&](size_t k) { return layout.at[size_t(layout.targets[k])]; });
    return layout;
}

// Swept along the layout's longer side: a road that runs north holds all its
// features within a few metres east.
std::vector<SearchCluster::Weighing::Spacing>
SearchCluster::Weighing::spacingsOf(const CopyLayout &layout)
{
    const std::vector<cv::Vec3d> &at = layout.at;
    Box extent;
    for (const int k : layout.targets)
        extent.add(at[size_t(k)]);
    const size_t axis = extent.hi[1] - extent.lo[1] > extent.hi[0] - extent.lo[0];
    std::vector<int> along(layout.targets);
    std::sort(along.begin(), along.end(), [&](int x, int y) {
        return at[size_t(x)][axis] < at[size_t(y)][axis] ||
               (at[size_t(x)][axis] == at[size_t(y)][axis] && x < y);
    });
    std::vector<Spacing> spacings;
    for (size_t i = 0; i < along.size(); ++i)
        for (size_t j = i + 1; j < along.size(); ++j) {
            const cv::Vec3d &x = at[size_t(along[i])], &y = at[size_t(along[j])];
            if (y[axis] - x[axis] > SearchOptions::kCopySpan + SearchOptions::kCopyTolerance)
                break;
            const double d = cv::norm(y - x);
            if (d <= SearchOptions::kCopySpan + SearchOptions::kCopyTolerance)
                spacings.push_back({d, std::min(along[i], along[j]), std::max(along[i], along[j])});
        }
    std::sort(spacings.begin(), spacings.end());
    return spacings;
}

// The lower scan's features no pattern holds, those that agree across the
// join first: at a copy of what agrees, what else it saw may lie on placed
// features too.
std::vector<int> SearchCluster::Weighing::scanNamesOf(int c) const
{
    std::vector<int> scanNames(agreed[size_t(c)]);
    for (const int k : featuresOf[size_t(c)]) {
        const int name = features[size_t(k)].name;
        if (!pattern[size_t(name)] &&
            std::find(scanNames.begin(), scanNames.end(), name) == scanNames.end())
            scanNames.push_back(name);
    }
    return scanNames;
}

// The best copy of what agrees across join c: each two of its names within a
// copy's span laid on every two placed names alike in kind and spacing.
SearchCluster::Weighing::Copy SearchCluster::Weighing::bestCopy(int c,
                                                                const CopyLayout &layout) const
{
    const std::vector<int> &own = agreed[size_t(c)];
    const std::vector<int> scanNames = scanNamesOf(c);
    Copy best;
    for (size_t i = 0; i < own.size(); ++i)
        for (size_t j = i + 1; j < own.size(); ++j) {
            const cv::Vec3d &pi = layout.at[size_t(own[i])], &pj = layout.at[size_t(own[j])];
            const cv::Vec3d e = pj - pi;
            const double d = cv::norm(e), across = std::hypot(e[0], e[1]);
            if (d > SearchOptions::kCopySpan || across < SearchOptions::kCopyLeast)
                continue;
            auto it = std::lower_bound(layout.spacings.begin(), layout.spacings.end(),
                                       Spacing{d - SearchOptions::kCopyTolerance, -1, -1});
            for (; it != layout.spacings.end() && it->d <= d + SearchOptions::kCopyTolerance; ++it)
                for (const auto &[p, q] :
                     {std::make_pair(it->p, it->q), std::make_pair(it->q, it->p)}) {
                    if (!copyPlace(own, own[i], own[j], p, q, layout))
                        continue;
                    const cv::Matx44d T =
                        copyMotion(pi, pj, layout.at[size_t(p)], layout.at[size_t(q)]);
                    const int count = laidOn(T, scanNames, layout);
                    if (count >= SearchOptions::kCopyLaid && count > best.laid &&
                        !copyRefuted(c, scanNames, layout, T, count))
                        best = {count, T};
                }
        }
    return best;
}

// Whether the placed names p and q may take the agreeing names x and y:
// neither agrees across the join, each is alike in kind, the two lie alike in
// height, and the copy lies elsewhere.
bool SearchCluster::Weighing::copyPlace(const std::vector<int> &own, int x, int y, int p, int q,
                                        const CopyLayout &layout)
{
    auto isOwn = [&](int name) { return std::find(own.begin(), own.end(), name) != own.end(); };
    if (isOwn(p) || isOwn(q) || layout.board[size_t(p)] != layout.board[size_t(x)] ||
        layout.board[size_t(q)] != layout.board[size_t(y)])
        return false;
    const cv::Vec3d &px = layout.at[size_t(x)], &py = layout.at[size_t(y)];
    const cv::Vec3d &tp = layout.at[size_t(p)], &tq = layout.at[size_t(q)];
    return !(std::abs((tq - tp)[2] - (py - px)[2]) > SearchOptions::kCopyTolerance ||
             std::max(cv::norm(tp - px), cv::norm(tq - py)) <= SearchOptions::kCopyApart);
}

// The upright motion that lays pi on tp and turns the way to pj along the
// way to tq.
cv::Matx44d SearchCluster::Weighing::copyMotion(const cv::Vec3d &pi, const cv::Vec3d &pj,
                                                const cv::Vec3d &tp, const cv::Vec3d &tq)
{
    const cv::Vec3d e = pj - pi, f = tq - tp;
    const double turn = std::atan2(f[1], f[0]) - std::atan2(e[1], e[0]);
    const double co = std::cos(turn), si = std::sin(turn);
    cv::Matx44d T = cv::Matx44d::eye();
    T(0, 0) = co;
    T(0, 1) = -si;
    T(1, 0) = si;
    T(1, 1) = co;
    T(0, 3) = tp[0] - (co * pi[0] - si * pi[1]);
    T(1, 3) = tp[1] - (si * pi[0] + co * pi[1]);
    T(2, 3) = tp[2] - pi[2];
    return T;
}

// The scan's names that T lays within SearchOptions::kCopyTolerance of a placed name beyond
// any pattern, alike in kind, that the scan does not hold.
int SearchCluster::Weighing::laidOn(const cv::Matx44d &T, const std::vector<int> &scanNames,
                                    const CopyLayout &layout)
{
    auto isScans = [&](int name) {
        return std::find(scanNames.begin(), scanNames.end(), name) != scanNames.end();
    };
    int count = 0;
    for (const int name : scanNames) {
        const cv::Vec3d at = movedBy(T, layout.at[size_t(name)]);
        bool met = false;
        layout.cells->near(at, SearchOptions::kCopyTolerance, [&](size_t h) {
            const int t = layout.targets[h];
            met = met || (!isScans(t) && layout.board[size_t(t)] == layout.board[size_t(name)] &&
                          cv::norm(layout.at[size_t(t)] - at) < SearchOptions::kCopyTolerance);
        });
        count += met ? 1 : 0;
    }
    return count;
}

// A copy that puts what else the scan saw where the other side looked and
// saw nothing is refuted, as a placement would be.
bool SearchCluster::Weighing::copyRefuted(int c, const std::vector<int> &scanNames,
                                          const CopyLayout &layout, const cv::Matx44d &T,
                                          int met) const
{
    if (!looked)
        return false;
    int unseenThere = 0;
    for (const int name : scanNames) {
        const cv::Vec3d at = movedBy(T, layout.at[size_t(name)]);
        if (meets(at, SearchOptions::kUnseenNear * SearchOptions::kUnseenNear,
                  [](const Feature &) { return true; }))
            continue;
        unseenThere += scansThatLooked(
                           at, [&](int node) { return !below(c, node); }, [](int) { return false; })
                           ? 0
                           : 1;
    }
    return searchevidence::refutes({met + unseenThere, unseenThere}, SurfaceVerdict(), options);
}

// What agrees across a join beyond any pattern is evidence only where
// chance would not lay it among every candidate motion the merge's pair
// searches examined, as between the two scans it hangs between.
searchevidence::Agreement SearchCluster::Weighing::joinAgreement(int c) const
{
    const int up = parent[size_t(c)];
    std::vector<std::pair<int, cv::Vec3d>> lower, upper;
    for (const int k : featuresOf[size_t(c)])
        lower.push_back({features[size_t(k)].name, features[size_t(k)].at});
    for (const int k : featuresOf[size_t(up)])
        upper.push_back({features[size_t(k)].name, features[size_t(k)].at});
    searchevidence::Agreement e =
        agreementBetween(lower, upper, std::max(sigmaOf[size_t(c)], sigmaOf[size_t(up)]));
    e.motionsTried = motionsTried;
    // Features of a pattern fix the motion up to the pattern's
    // places; only the others tell those apart.
    e.agreeing =
        unique[size_t(c)] + std::min(options.motionSample, agree[size_t(c)] - unique[size_t(c)]);
    e.placed = std::max(e.placed, e.agreeing);
    return e;
}

// The scans of the two sides of a join as placed, for the surface
// test: the placement lays both in the group's frame.
SurfaceVerdict SearchCluster::Weighing::surfaceAt(int c) const
{
    std::vector<PlacedScan> rest, side;
    for (int k = 0; k < n; ++k) {
        if (depth[size_t(k)] < 0 || elements[k]->getType() != ElementType::Scan)
            continue;
        (below(c, k) ? side : rest)
            .push_back({static_cast<const ElementScan *>(elements[k].get()), poses[size_t(k)]});
    }
    return surfaceCheck->verdict(rest, side, cv::Matx44d::eye());
}

void SearchCluster::Weighing::decide(std::vector<NotFirm> &notFirm)
{
    placeOf.assign(size_t(nameIds.size()), {false, cv::Vec3d()});
    for (const Feature &f : features)
        if (!placeOf[size_t(f.name)].first)
            placeOf[size_t(f.name)] = {true, f.at};
    for (int c = 0; c < n; ++c) {
        if (c == root || depth[size_t(c)] < 0 || !weighed[size_t(c)])
            continue;
        judge(c, notFirm);
    }
}

// Whether the features that agree across join c fix its motion well
// enough for the weighing to judge what it places: at
// options.precisionSigmas standard deviations of the motion, fitted to
// those features at their stated accuracy, no feature of its two scans
// moves by more than SearchOptions::kUnseenNear, the nearness at which a placed feature
// is looked for, or, where the features are stated more loosely than
// that, by more than a pair of them may be off by itself. Four targets
// nearly in a line turn what they join about the line as freely as their
// spread across it leaves; a scan whose turn they fix only to a few
// milliradians is weak, not wrong. Boards whose normals agree fix the turn
// as well, and three of them are a join of their own kind, judged when it
// was made.
bool SearchCluster::Weighing::fixesMotion(int c) const
{
    if (boards[size_t(c)] >= 3)
        return true;
    std::vector<cv::Vec3d> at, probes;
    for (const int name : across[size_t(c)])
        if (placeOf[size_t(name)].first)
            at.push_back(placeOf[size_t(name)].second);
    const int up = parent[size_t(c)];
    for (const int node : {c, up})
        for (const int k : featuresOf[size_t(node)])
            probes.push_back(features[size_t(k)].at);
    // Each agreeing pair is off by the accuracy of both its features.
    const double sigma = std::sqrt(2.0) * std::max(sigmaOf[size_t(c)], sigmaOf[size_t(up)]);
    return options.precisionSigmas * searchevidence::motionSpread(at, sigma, probes) <
           std::max(SearchOptions::kUnseenNear, options.precisionSigmas * sigma);
}

// Why join c is not firm, each count that failed it with what it came
// from.
QString SearchCluster::Weighing::reasonNotFirm(int c, const searchevidence::Agreement &agreement,
                                               const searchevidence::Conflict &unseenAcross,
                                               const SurfaceVerdict &surface, bool throughOthers,
                                               bool fixed) const
{
    const int ua = uniqueAlone[size_t(c)], ba = bestAlone[size_t(c)];
    const int a = agree[size_t(c)], k = conflict[size_t(c)], b = best[size_t(c)],
              u = unique[size_t(c)];
    const Element *up = elements[parent[size_t(c)]].get(), *down = elements[c].get();
    auto nameOf = [](const Element *e) {
        if (e->getType() == ElementType::Scan)
            return static_cast<const ElementScan *>(e)->getName();
        if (const auto *f = dynamic_cast<const ElementFeature *>(e))
            return f->getName();
        return QString();
    };
    const QString placed = motionText(
        cv::Mat_<double>(cv::Mat(poses[size_t(parent[size_t(c)])].inv() * poses[size_t(c)])));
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
    if (copies[size_t(c)] > 0 && !SearchOptions::outweighs(u, copies[size_t(c)]))
        reason += "; " + copySource[size_t(c)];
    if (ua == 0 && !apart && !hopeless)
        reason += QString("; %1 alone shares no feature beyond any pattern with the other "
                          "placed scans")
                      .arg(nameOf(down));
    else if (ba > 0 && !SearchOptions::outweighs(ua, ba))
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
    if (!fixed && !apart && !hopeless)
        reason += QString("; the features that agree across it fix its motion too loosely to "
                          "place the features of its scans within %1 m at %2 standard deviations")
                      .arg(SearchOptions::kUnseenNear)
                      .arg(options.precisionSigmas);
    if (surface.known && surface.refuted)
        reason += QString("; of %1 points of the two sides tested, %2 lie where a scan of "
                          "the other side looked through, where chance puts %3")
                      .arg(surface.tested)
                      .arg(surface.inFreeSpace)
                      .arg(surface.expectedInFreeSpace, 0, 'g', 3);
    if (unrefuted[size_t(c)] > 0)
        reason += QString("; a scan outside the group moves one side where nothing of the "
                          "other lies and none of its scans looked, agreeing on %1 features "
                          "beyond any pattern for the move and on fewer for the placement")
                      .arg(unrefuted[size_t(c)]);
    return reason;
}

// A scan that agrees beyond chance both where it is placed and where a
// motion of its own lays it alone on other placed scans has two
// explanations of where it lies that no one placement satisfies. It leaves;
// but what it agrees on at both places contradicts the placement of those
// places too: some join on the way between the scan it hangs on and the one
// it is laid on is wrong, or its own is, and the features do not say which.
// A ramp's scan agrees with the ground floor and, through the upper floor's
// own spheres, with an upper floor laid on the ground floor's plan. What
// hangs below where the two ways up meet stays placed, in doubt, and so do
// the scans holding what agrees across the joins on those ways: each floor
// scan laid on the plan joins it by a join of its own, and all hold the
// plan's things that the joins made one.
std::vector<const Element *> SearchCluster::Weighing::contradictedBy(int c) const
{
    const int other = bestAloneOther[size_t(c)];
    const int up = parent[size_t(c)];
    if (other < 0 || up < 0 || depth[size_t(other)] < 0 || below(c, other))
        return {};
    // Each of the two is judged against the density of what the scan it
    // hangs on holds, and they contradict each other only where both are
    // evidence; the scan's own looking from each place then tests them. Only
    // where the placed one stands and the other does not (placed right on a
    // landing between two floors, a storey down it would stand where it saw
    // nothing of what the floor below holds) is the placement it agrees with
    // not in doubt.
    const searchevidence::Agreement join = joinAgreement(c);
    auto agreementOf = [&join](int count) {
        searchevidence::Agreement e = join;
        e.agreeing = count;
        e.placed = std::max(join.placed, count);
        return e;
    };
    JoinEvidence places{{agreementOf(uniqueAlone[size_t(c)]), {}, {}},
                        {{agreementOf(bestAlone[size_t(c)]), {}, {}}}};
    if (!searchevidence::isSignificant(places.placed.agreement, options) ||
        !searchevidence::isSignificant(places.rivals.front().agreement, options))
        return {};
    places.placed.conflict = lookedFrom(c, cv::Matx44d::eye());
    places.rivals.front().conflict = lookedFrom(c, bestAloneMotion[size_t(c)]);
    if (decideJoin(places, options) == JoinVerdict::Firm)
        return {};
    return inDoubtBetween(up, other, c);
}

// What scan c, moved by D from where it is placed, would have looked at of
// the other placed things and saw nothing of: each thing once, by its name.
// What hangs below c moves with it.
searchevidence::Conflict SearchCluster::Weighing::lookedFrom(int c, const cv::Matx44d &D) const
{
    searchevidence::Conflict conflict;
    const int s = scanOfNode[size_t(c)];
    if (s < 0)
        return conflict;
    const ObservedRegion::Scan &scan = looked->scans[size_t(s)];
    const cv::Matx44d back = D.inv();
    const double near2 = SearchOptions::kUnseenNear * SearchOptions::kUnseenNear;
    std::vector<char> asked(size_t(nameIds.size()), 0);
    for (const Feature &f : features) {
        if (depth[size_t(f.node)] < 0 || below(c, f.node) || asked[size_t(f.name)])
            continue;
        // Where the scan, standing where it is placed, would have met it.
        const cv::Vec3d q = movedBy(back, f.at);
        if (!ObservedRegion::sees(scan, q[0], q[1], q[2]))
            continue;
        asked[size_t(f.name)] = 1;
        ++conflict.looked;
        bool seen = false;
        for (const int k : featuresOf[size_t(c)]) {
            const cv::Vec3d d = features[size_t(k)].at - q;
            seen = seen || d.dot(d) < near2;
        }
        conflict.unseen += seen ? 0 : 1;
    }
    return conflict;
}

std::vector<const Element *> SearchCluster::Weighing::inDoubtBetween(int x, int y,
                                                                     int leaving) const
{
    std::vector<char> doubt(static_cast<size_t>(n), 0), name(nameIds.size(), 0);
    const int meeting = meet(x, y);
    for (const int end : {x, y}) {
        if (end == meeting)
            continue;
        int top = end;
        for (; parent[size_t(top)] != meeting; top = parent[size_t(top)])
            for (const int k : across[size_t(top)])
                name[size_t(k)] = 1;
        for (const int k : across[size_t(top)])
            name[size_t(k)] = 1;
        // The subtree of the top one holds those of the others on the way.
        for (int w = first[size_t(top)]; w < last[size_t(top)]; ++w)
            doubt[size_t(walk[size_t(w)])] = 1;
    }
    for (const Feature &f : features)
        if (name[size_t(f.name)] && depth[size_t(f.node)] > 0)
            doubt[size_t(f.node)] = 1;
    std::vector<const Element *> doubted;
    for (int k = 0; k < n; ++k)
        if (doubt[size_t(k)] && (leaving < 0 || !below(leaving, k)))
            doubted.push_back(elements[k].get());
    return doubted;
}

void SearchCluster::Weighing::judge(int c, std::vector<NotFirm> &notFirm)
{
    const int ua = uniqueAlone[size_t(c)], ba = bestAlone[size_t(c)];
    const int a = agree[size_t(c)], k = conflict[size_t(c)], b = best[size_t(c)],
              u = unique[size_t(c)];
    const bool fixed = fixesMotion(c);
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
    const bool failsAlone = ua == 0 || (ba > 0 && !SearchOptions::outweighs(ua, ba));
    // Chance decides only the joins weighed for it, and is told of every
    // join that leaves.
    const searchevidence::Agreement agreement =
        hopeless ? joinAgreement(c) : searchevidence::Agreement();
    // The pair searches' candidates are the motions tried between scans; a
    // join to a geodetic point was made and judged by the georeference
    // search, as three boards were by the board search.
    const bool bySearch = elements[c]->getType() == ElementType::Scan &&
                          elements[parent[size_t(c)]]->getType() == ElementType::Scan;
    const bool significant = hopeless && (searchevidence::isSignificant(agreement, options) ||
                                          boards[size_t(c)] >= 3 || !bySearch);
    const bool throughOthers = onPattern[size_t(c)] && uniqueHeld[size_t(c)] == 0;
    const searchevidence::Conflict unseenAcross{a + k, k, a + measuredUnseen[size_t(c)],
                                                measuredUnseen[size_t(c)]};
    bool firm = apart ? unrefuted[size_t(c)] == 0 && u > 0 && !failsAlone && oneSpot[size_t(c)] == 0
                : hopeless
                    ? significant && onCycle[size_t(c)] == 0
                    : SearchOptions::outweighs(u, std::max(b, copies[size_t(c)])) &&
                          !searchevidence::refutes(unseenAcross, SurfaceVerdict(), options) &&
                          unrefuted[size_t(c)] == 0 &&
                          measured[size_t(c)] < SearchOptions::kMeasuredEmpty &&
                          oneSpot[size_t(c)] == 0 && !failsAlone && !throughOthers && fixed;
    // What the features leave standing, the scans' own surfaces may
    // still refute: asked only then, for it reads their points.
    SurfaceVerdict surface;
    if (firm && !apart && !hopeless && surfaceCheck) {
        surface = surfaceAt(c);
        firm = !searchevidence::refutes({}, surface, options);
    }
    if (firm)
        return;
    const QString reason = reasonNotFirm(c, hopeless ? agreement : joinAgreement(c), unseenAcross,
                                         surface, throughOthers, fixed);
    NotFirm verdict{reason, {}, !apart && !hopeless && failsAlone, {}, {}};
    for (int w = first[size_t(c)]; w < last[size_t(c)]; ++w)
        verdict.side.push_back(elements[walk[size_t(w)]].get());
    // In a group apart from the datum's too: what it contradicts there
    // joins the datum's with the group.
    if (!hopeless && ba > 0 && !SearchOptions::outweighs(ua, ba) &&
        elements[c]->getType() == ElementType::Scan) {
        verdict.doubted = contradictedBy(c);
        if (!verdict.doubted.empty())
            verdict.doubt = QString("%1 leaves agreeing beyond chance with the placed scans "
                                    "both where it is placed and alone elsewhere (%2), and "
                                    "the placement satisfies only one of the two")
                                .arg(static_cast<const ElementScan *>(elements[c].get())->getName(),
                                     bestAloneSource[size_t(c)]);
    }
    notFirm.push_back(std::move(verdict));
}
