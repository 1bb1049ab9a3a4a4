// The triangle searches between two search groups: the revalidation, the
// manual search and the best-fit bucket search (the validation of their
// candidates is PairValidation's).

#include "ConstellationTask.h"
#include "ObservedRegion.h"
#include "PairValidation.h"
#include "ParallelWorkers.h"
#include "SearchGroup.h"
#include "SearchTriangle.h"
#include "elements/ElementFeatures.h"
#include "elements/ElementRegisterScan.h"
#include "foundation/numerichelp.h"
#include "matrix/matrixGeom.h"
#include "matrix/matrixMotions.h"
#include "matrix/matrixMotionsEstimate.h"
#include "matrix/matrixhelp.h"

#include <QDebug>
#include <QMap>
#include <QVector>

#include <algorithm>
#include <array>
#include <atomic>
#include <cmath>
#include <cstddef>
#include <deque>
#include <limits>
#include <mutex>
#include <shared_mutex>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

using pairsearch::AngleLimit;
using pairsearch::Corner;
using pairsearch::cornersRefuse;
using pairsearch::featureTriangle;
using pairsearch::Overlap;
using pairsearch::placeAgreeing;
using pairsearch::validateList;
using pairsearch::Xyz;

namespace {

std::atomic<qint64> g_examined{0};

// Two features of one group this close (twice the agreeing distance, squared
// here) are taken for one point when triangles are formed.
constexpr double kShadow = 4.0;

int indexOf(const QList<std::shared_ptr<ElementFeature>> &list,
            const std::shared_ptr<ElementFeature> &f)
{
    for (int k = 0; k < list.size(); ++k)
        if (list[k] == f)
            return k;
    return -1;
}

// Runs row(a) for a = 0 .. n - 1, on several workers when there are enough
// rows to share.
template <typename Row> void forRows(int n, int workers, const Row &row)
{
    if (workers <= 1 || n < 64) {
        for (int a = 0; a < n; ++a)
            row(a);
        return;
    }
    std::atomic<int> next{0};
    runWorkers(workers, [&](int, int) {
        for (int a = next.fetch_add(1); a < n; a = next.fetch_add(1))
            row(a);
    });
}

// std::stable_sort, with the parts sorted side by side and merged pairwise,
// which gives the same order.
template <typename T, typename Less>
void sortStable(std::vector<T> &v, const Less &less, int workers)
{
    const int parts = workers <= 1 || v.size() < 65536 ? 1 : workers;
    if (parts == 1) {
        std::stable_sort(v.begin(), v.end(), less);
        return;
    }
    std::vector<size_t> bounds(size_t(parts) + 1);
    for (int k = 0; k <= parts; ++k)
        bounds[size_t(k)] = v.size() * size_t(k) / size_t(parts);
    auto at = [&](int k) { return v.begin() + std::ptrdiff_t(bounds[size_t(std::min(k, parts))]); };
    runWorkers(parts, [&](int k, int) { std::stable_sort(at(k), at(k + 1), less); });
    for (int width = 1; width < parts; width *= 2) {
        std::vector<int> lefts;
        for (int k = 0; k + width < parts; k += 2 * width)
            lefts.push_back(k);
        runWorkers(int(lefts.size()), [&](int i, int) {
            const int k = lefts[size_t(i)];
            std::inplace_merge(at(k), at(k + width), at(k + 2 * width), less);
        });
    }
}

// Three pairs of points (own index * partner count + partner index), sorted.
using Triple = std::array<qint64, 3>;

// A set of keys in one open table: a search of a regular site refuses
// millions of corner triples, and a node each cost more in its allocation
// and release than in the search. Keys tells a key's slot and its free slot.
template <typename Key, typename Keys> class OpenSet
{
public:
    bool contains(const Key &t) const
    {
        if (table.empty())
            return false;
        const size_t x = Keys::slotOf(t);
        if (!marked(x))
            return false;
        for (size_t k = x & (table.size() - 1);; k = (k + 1) & (table.size() - 1)) {
            if (Keys::same(table[k], t))
                return true;
            if (Keys::isFree(table[k]))
                return false;
        }
    }
    void insert(const Key &t)
    {
        if (2 * (used + 1) > table.size())
            grow();
        const size_t x = Keys::slotOf(t);
        for (size_t k = x & (table.size() - 1);; k = (k + 1) & (table.size() - 1)) {
            if (Keys::same(table[k], t))
                return;
            if (Keys::isFree(table[k])) {
                table[k] = t;
                ++used;
                mark(x);
                return;
            }
        }
    }

private:
    // One bit for every key, set by the upper half of its hash in a table of
    // marks a sixteenth of the keys' size: most keys asked about are not in
    // the set, and the marks tell most of them so from memory near at hand,
    // where the keys' table, megabytes between large groups, waits for its
    // memory at every look.
    static constexpr size_t kMarksPerSlot = 4;
    size_t markOf(size_t x) const { return (x >> 32) & (marks.size() * 64 - 1); }
    bool marked(size_t x) const
    {
        const size_t b = markOf(x);
        return (marks[b / 64] >> (b % 64) & 1) != 0;
    }
    void mark(size_t x)
    {
        const size_t b = markOf(x);
        marks[b / 64] |= quint64(1) << (b % 64);
    }
    void grow()
    {
        std::vector<Key> old(std::max<size_t>(64, 2 * table.size()), Keys::kFree);
        old.swap(table);
        marks.assign(table.size() * kMarksPerSlot / 64, 0);
        used = 0;
        for (const Key &t : old)
            if (!Keys::isFree(t))
                insert(t);
    }
    std::vector<Key> table;
    std::vector<quint64> marks;
    size_t used = 0;
};

// Indices are never negative, so -1 marks a free slot.
struct WideTriples
{
    static constexpr Triple kFree{{-1, -1, -1}};
    static bool isFree(const Triple &t) { return t[0] < 0; }
    // Three numbers compared one by one: the array's own comparison calls
    // the library's memcmp for its 24 bytes, some 4 % of a road's search.
    static bool same(const Triple &x, const Triple &y)
    {
        return x[0] == y[0] && x[1] == y[1] && x[2] == y[2];
    }
    static size_t slotOf(const Triple &t)
    {
        quint64 x = quint64(t[0]) * 0x9e3779b97f4a7c15ULL ^ quint64(t[1]) * 0xbf58476d1ce4e5b9ULL ^
                    quint64(t[2]) * 0x94d049bb133111ebULL;
        x ^= x >> 33;
        x *= 0xff51afd7ed558ccdULL;
        x ^= x >> 33;
        return size_t(x);
    }
};

// Three pairs of fewer than kBits bits each in one word, whose top bit then
// is never set.
struct PackedTriples
{
    static constexpr int kBits = 21;
    static constexpr quint64 kFree = ~quint64(0);
    static quint64 pack(const Triple &t)
    {
        return quint64(t[0]) | quint64(t[1]) << kBits | quint64(t[2]) << (2 * kBits);
    }
    static bool isFree(quint64 t) { return t == kFree; }
    static bool same(quint64 x, quint64 y) { return x == y; }
    static size_t slotOf(quint64 x)
    {
        x ^= x >> 33;
        x *= 0xff51afd7ed558ccdULL;
        x ^= x >> 33;
        return size_t(x);
    }
};

// The corner triples of a search, each in one word where the pairs are few
// enough: a third of the table, and one number to compare, for the look
// that nearly every candidate of a pair of scans asks, most of it the wait
// for the table's memory.
class TripleSet
{
public:
    // The pairs are numbered below pairs.
    explicit TripleSet(qint64 pairs) : packed(pairs <= (qint64(1) << PackedTriples::kBits)) {}
    bool contains(const Triple &t) const
    {
        return packed ? words.contains(PackedTriples::pack(t)) : triples.contains(t);
    }
    void insert(const Triple &t)
    {
        if (packed)
            words.insert(PackedTriples::pack(t));
        else
            triples.insert(t);
    }

private:
    const bool packed;
    OpenSet<quint64, PackedTriples> words;
    OpenSet<Triple, WideTriples> triples;
};

// By pair (never negative), one bit for each hypothesis that holds it: a
// candidate is known when the bits of its three pairs meet. The bits come in
// words of 64 hypotheses, each with its index: a regular site meets hundreds
// of thousands of hypotheses, each holding a few dozen pairs, and a pair's
// bits counted from the first hypothesis would grow with the pairs times the
// hypotheses. One open table holds each pair with its newest word, the older
// ones chained behind it in one pool: between two large groups of a road a
// node and a list of its own for each of millions of pairs held most of the
// search's memory and cost most of its allocations.
class HolderBits
{
public:
    // The pairs are numbered below pairs: few enough, each has a slot of
    // its own, found without a hash or a probe. Between two scans every
    // candidate asks three pairs.
    explicit HolderBits(qint64 pairs) : direct(pairs <= kDirectMost ? size_t(pairs) : 0) {}
    // Sets the bit of hypothesis id (counted up from 0, never down) for the pair.
    void hold(qint64 pair, int id)
    {
        if (direct != 0) {
            if (table.empty())
                table.assign(direct, Slot{-1, {0, kNone, 0}});
        } else if (4 * (used + 1) > 3 * table.size()) {
            grow();
        }
        const quint32 index = quint32(id / 64);
        const quint64 bit = quint64(1) << (id % 64);
        Slot &slot = table[find(pair)];
        if (slot.pair < 0) {
            slot = {pair, {index, kNone, bit}};
            ++used;
            return;
        }
        if (slot.newest.index != index) {
            older.push_back(slot.newest);
            slot.newest = {index, quint32(older.size() - 1), 0};
        }
        slot.newest.bits |= bit;
    }
    // Whether one hypothesis holds all three pairs.
    bool common(qint64 x, qint64 y, qint64 z) const
    {
        if (table.empty())
            return false;
        // A pair no hypothesis holds answers at once: each look is a miss
        // of the cache in a large table.
        const Slot &a = table[find(x)];
        if (a.pair < 0)
            return false;
        const Slot &b = table[find(y)];
        if (b.pair < 0)
            return false;
        const Slot &c = table[find(z)];
        if (c.pair < 0)
            return false;
        // The three chains run from the newest word down.
        const Word *i = &a.newest, *j = &b.newest, *k = &c.newest;
        while (i && j && k) {
            const quint32 w = std::min({i->index, j->index, k->index});
            if (i->index > w) {
                i = next(*i);
            } else if (j->index > w) {
                j = next(*j);
            } else if (k->index > w) {
                k = next(*k);
            } else {
                if ((i->bits & j->bits & k->bits) != 0)
                    return true;
                i = next(*i);
                j = next(*j);
                k = next(*k);
            }
        }
        return false;
    }

private:
    static constexpr quint32 kNone = 0xffffffffu;
    // A slot is 24 bytes: up to 384 KB of slots at most for a search.
    static constexpr qint64 kDirectMost = qint64(1) << 14;
    struct Word
    {
        quint32 index, older;
        quint64 bits;
    };
    struct Slot
    {
        qint64 pair;
        Word newest;
    };
    const Word *next(const Word &w) const { return w.older == kNone ? nullptr : &older[w.older]; }
    size_t find(qint64 pair) const
    {
        if (direct != 0)
            return size_t(pair);
        quint64 x = quint64(pair) * 0x9e3779b97f4a7c15ULL;
        x ^= x >> 32;
        for (size_t k = size_t(x) & (table.size() - 1);; k = (k + 1) & (table.size() - 1))
            if (table[k].pair == pair || table[k].pair < 0)
                return k;
    }
    void grow()
    {
        std::vector<Slot> old(std::max<size_t>(64, 2 * table.size()), Slot{-1, {0, kNone, 0}});
        old.swap(table);
        for (const Slot &s : old)
            if (s.pair >= 0)
                table[find(s.pair)] = s;
    }
    const size_t direct;
    std::vector<Slot> table;
    size_t used = 0;
    // Grown block by block: a pool moved whole as it grows would need twice
    // its size at once.
    std::deque<Word> older;
};

// A pair (a, b), a < b, of one group's points with its distance key.
struct KeyedPair
{
    unsigned int key;
    int a, b;
};

bool keyOrder(const KeyedPair &x, const KeyedPair &y)
{
    return x.key < y.key;
}

} // namespace

struct SearchGroup::FeatureDistances
{
    using Buckets = std::vector<KeyedPair>;
    // For every point the others not skipped with a finite distance from it
    // no farther than a span, nearest first (the distances rounded to
    // float); and each list's distances alone, followed by kPadding
    // infinities, for the walk that passes over them four at a time.
    struct Around
    {
        static constexpr size_t kPadding = 4;
        std::vector<std::vector<std::pair<float, int>>> lists;
        std::vector<std::vector<float>> distances;
        explicit Around(size_t n) : lists(n), distances(n) {}
        const std::vector<std::pair<float, int>> &operator[](size_t k) const { return lists[k]; }
    };

    // The number of positions, the x, y, z of each, then the variances, that
    // all below was made for.
    std::vector<double> madeFor;
    // One sphere seen by several scans whose names noise kept apart is one
    // corner: its namesakes would only repeat every triangle through it, and
    // with noise the candidates grew with the cube of their number. The
    // validation still counts them all.
    std::vector<char> skip;
    // The points; their distances are kept in a table for a small group
    // only (see kTableMost), and worked out where needed otherwise.
    std::vector<Xyz> at;

    static std::vector<double> key(const QList<cv::Mat_<double>> &pos, const cv::Mat_<double> &var)
    {
        std::vector<double> k;
        k.reserve(size_t(pos.size()) * 3 + var.total() + 1);
        k.push_back(double(pos.size()));
        for (const auto &p : pos)
            k.insert(k.end(), {p(0), p(1), p(2)});
        for (size_t i = 0; i < var.total(); ++i)
            k.push_back(var(int(i)));
        return k;
    }

    FeatureDistances(const QList<cv::Mat_<double>> &pos, const cv::Mat_<double> &var,
                     std::vector<double> made)
        : madeFor(std::move(made)), skip(size_t(pos.size()), 0), at(size_t(pos.size()))
    {
        const int n = pos.size();
        for (int i = 0; i < n; ++i)
            at[size_t(i)] = {{pos.at(i)(0), pos.at(i)(1), pos.at(i)(2)}};
        if (n <= kTableMost) {
            table.resize(size_t(n) * size_t(n));
            for (int i = 0; i < n; ++i)
                for (int j = 0; j < n; ++j)
                    table[size_t(i) * size_t(n) + size_t(j)] = measured(i, j);
        }
        for (int i = 0; i < n; ++i)
            for (int j = 0; j < i && !skip[size_t(i)]; ++j) {
                if (skip[size_t(j)])
                    continue;
                const double d = edge(i, j);
                if (d * d < kShadow * (var(i) + var(j)))
                    skip[size_t(i)] = 1;
            }
    }

    double edge(int a, int b) const
    {
        return table.empty() ? measured(a, b) : table[size_t(a) * at.size() + size_t(b)];
    }
    // The edges from a to every point, where they are kept in the table;
    // null otherwise.
    const double *row(int a) const
    {
        return table.empty() ? nullptr : &table[size_t(a) * at.size()];
    }

    // The points around each within at least span; the lists made for the
    // widest span asked so far serve every narrower one, for a walk stops
    // at its own span.
    std::shared_ptr<const Around> around(double span, int workers) const
    {
        {
            std::lock_guard<std::mutex> hold(lock);
            if (arounds && !(span > aroundSpan))
                return arounds;
        }
        const int n = int(at.size());
        auto lists = std::make_shared<Around>(static_cast<size_t>(n));
        forRows(n, workers, [&](int u) {
            auto &list = lists->lists[size_t(u)];
            for (int v = 0; v < n; ++v) {
                const double d = edge(v, u);
                if (v != u && skip[size_t(v)] == 0 && std::isfinite(d) && d <= span)
                    list.push_back({float(d), v});
            }
            std::sort(list.begin(), list.end());
            list.shrink_to_fit();
            auto &distances = lists->distances[size_t(u)];
            distances.reserve(list.size() + Around::kPadding);
            for (const auto &dv : list)
                distances.push_back(dv.first);
            distances.insert(distances.end(), Around::kPadding,
                             std::numeric_limits<float>::infinity());
        });
        std::lock_guard<std::mutex> hold(lock);
        if (!arounds || span > aroundSpan) {
            arounds = lists;
            aroundSpan = span;
        }
        return arounds;
    }

    // Every pair of the points not skipped and no farther apart than span
    // by its key for the bucket width w, sorted by key and, within a key, in
    // the order a, then b; those of the last few searches are kept, for the
    // partners' accuracies set the width and their reach the span.
    std::shared_ptr<const Buckets> buckets(double w, double span, int workers) const
    {
        {
            std::lock_guard<std::mutex> hold(lock);
            for (const auto &kept : byWidth)
                if (kept.first == std::make_pair(w, span))
                    return kept.second;
        }
        const std::shared_ptr<const Around> near = around(span, workers);
        const int n = int(at.size());
        std::vector<size_t> counts(static_cast<size_t>(n) + 1, 0);
        forRows(n, workers, [&](int a) {
            if (skip[size_t(a)])
                return;
            for (const auto &dv : (*near)[size_t(a)])
                counts[size_t(a) + 1] += dv.second > a && edge(a, dv.second) <= span ? 1 : 0;
        });
        for (int a = 0; a < n; ++a)
            counts[size_t(a) + 1] += counts[size_t(a)];
        auto made = std::make_shared<Buckets>(counts.back());
        forRows(n, workers, [&](int a) {
            if (skip[size_t(a)])
                return;
            size_t k = counts[size_t(a)];
            for (const auto &dv : (*near)[size_t(a)]) {
                const int b = dv.second;
                const double d = b > a ? edge(a, b) : 0.0;
                if (b > a && d <= span)
                    (*made)[k++] = {SearchGroup::distanceKey(d, w), a, b};
            }
        });
        sortStable(
            *made,
            [](const KeyedPair &x, const KeyedPair &y) {
                return x.key != y.key ? x.key < y.key : x.a != y.a ? x.a < y.a : x.b < y.b;
            },
            workers);
        std::shared_ptr<const Buckets> kept = made;
        std::lock_guard<std::mutex> hold(lock);
        if (byWidth.size() >= kWidthsKept)
            byWidth.erase(byWidth.begin());
        byWidth.push_back({{w, span}, kept});
        return kept;
    }

private:
    double measured(int a, int b) const
    {
        const Xyz &p = at[size_t(a)], &q = at[size_t(b)];
        const double dx = p[0] - q[0], dy = p[1] - q[1], dz = p[2] - q[2];
        return std::sqrt(dx * dx + dy * dy + dz * dz);
    }

    // A walk asks the edges to third corners again and again, each a root;
    // up to this many points (2 MB of edges) they are worked out once. Past
    // it the table would grow with the square of a large group's features.
    static constexpr int kTableMost = 512;
    std::vector<double> table;
    static constexpr size_t kWidthsKept = 4;
    mutable std::mutex lock;
    mutable std::vector<std::pair<std::pair<double, double>, std::shared_ptr<const Buckets>>>
        byWidth;
    mutable std::shared_ptr<const Around> arounds;
    mutable double aroundSpan = 0.0;
};

namespace {

// Whether the smallest angle of the triangle (i, j, k) lies below the limit,
// as minTriangleAngle finds it (the angle across the shortest edge, across one
// of two equal shortest ones, never the apex between them), its edges read
// from the distances: the search asks it for every candidate, and a matrix
// header per corner costs more than the angle. The cosine is vectorCosine's,
// its two lengths the same roots.
bool narrowerThan(const SearchGroup::FeatureDistances &e, int i, int j, int k,
                  const AngleLimit &limit)
{
    // The angle at o between the edges to p (of length lp) and to q (lq).
    auto at = [&](int o, int p, int q, double lp, double lq) {
        if (lp == 0.0 || lq == 0.0)
            return limit.above(1.0);
        const Xyz &O = e.at[size_t(o)], &P = e.at[size_t(p)], &Q = e.at[size_t(q)];
        const double ux = P[0] - O[0], uy = P[1] - O[1], uz = P[2] - O[2];
        const double vx = Q[0] - O[0], vy = Q[1] - O[1], vz = Q[2] - O[2];
        return limit.above((ux * vx + uy * vy + uz * vz) / (lq * lp));
    };
    const double a = e.edge(j, k), b = e.edge(k, i), c = e.edge(i, j);
    const double a2 = a * a, b2 = b * b, c2 = c * c;
    if (a2 <= b2 && a2 <= c2)
        return at(i, j, k, c, b);
    if (b2 <= a2 && b2 <= c2)
        return at(j, k, i, a, c);
    return at(k, i, j, b, a);
}

} // namespace

std::shared_ptr<const SearchGroup::FeatureDistances>
SearchGroup::featureDistances(const QList<cv::Mat_<double>> &pos, const cv::Mat_<double> &var) const
{
    std::vector<double> made = FeatureDistances::key(pos, var);
    {
        std::lock_guard<std::mutex> hold(distancesLock);
        // Compared bit for bit: a NaN makes them new every time.
        if (distances && distances->madeFor.size() == made.size() &&
            std::equal(made.begin(), made.end(), distances->madeFor.begin()))
            return distances;
    }
    auto fresh = std::make_shared<const FeatureDistances>(pos, var, std::move(made));
    std::lock_guard<std::mutex> hold(distancesLock);
    distances = fresh;
    return fresh;
}

qint64 SearchGroup::examinedCandidates()
{
    return g_examined.load();
}

int SearchGroup::reValidate(std::shared_ptr<SearchGroup> partner,
                            QList<std::shared_ptr<SearchTriangle>> &triangles,
                            double distanceFactor, double leveling, int minSupport)
{
    if (triangles.isEmpty() || !partner)
        return 0;
    const Overlap overlap(*this, *partner, distanceFactor);
    return validateList(*this, partner, overlap, triangles, leveling, minSupport, false);
}

QList<std::shared_ptr<SearchTriangle>>
SearchGroup::findManualDirect(std::shared_ptr<SearchGroup> partner, double distanceFactor,
                              double leveling, double weakAngle, int breakOverlap)
{
    QList<std::shared_ptr<SearchTriangle>> result;
    if (!partner)
        return result;
    auto enter = [](QMap<QString, std::shared_ptr<ElementFeature>> &map,
                    const std::shared_ptr<ElementFeature> &f) {
        auto it = map.find(f->getName());
        if (it == map.end())
            map.insert(f->getName(), f);
        else if (f->getExpAccuracy() <= it.value()->getExpAccuracy())
            it.value() = f;
    };
    QMap<QString, std::shared_ptr<ElementFeature>> groupMap, partnerMap;
    for (const auto &f : features)
        if (isManual(f))
            enter(groupMap, f);
    for (const auto &f : partner->features)
        if (isManual(f) && groupMap.contains(f->getName()))
            enter(partnerMap, f);

    QList<std::shared_ptr<ElementFeature>> groupList, partnerList;
    for (auto it = groupMap.cbegin(); it != groupMap.cend(); ++it)
        if (partnerMap.contains(it.key()))
            groupList.append(it.value());
    partnerList = partnerMap.values();

    if (groupList.size() != partnerList.size())
        qDebug() << "SearchGroup::findManualDirect"
                 << "Manual Reference/Targets not equal";
    if (groupList.size() < 3) {
        qDebug() << "SearchGroup::findManualDirect"
                 << " Not enougth manual overlapping: " << groupList.size() << partnerList.size();
        return result;
    }
    for (int i = 0; i < groupList.size(); ++i)
        qDebug() << i << " Correspondence: " << groupList[i]->getName() << " "
                 << partnerList[i]->getName();

    const auto uniqueP = partner->getUniqueFeatures();
    const auto uniqueG = getUniqueFeatures();
    const int n = groupList.size();
    int i = 0, j = 0, k = 0;
    while (nextCombination3(n, i, j, k)) {
        const int pa = indexOf(uniqueP, partnerList[i]), pb = indexOf(uniqueP, partnerList[j]),
                  pc = indexOf(uniqueP, partnerList[k]);
        if (pa < 0 || pb < 0 || pc < 0) {
            qDebug() << "SearchGroup::findManualDirect"
                     << " Error: Reference index not found";
            qDebug() << partnerMap.keys();
            qDebug() << groupMap.keys();
            continue;
        }
        const int ga = indexOf(uniqueG, groupList[i]), gb = indexOf(uniqueG, groupList[j]),
                  gc = indexOf(uniqueG, groupList[k]);
        if (ga < 0 || gb < 0 || gc < 0) {
            qDebug() << "SearchGroup::findManualDirect"
                     << " Error: Target index not found";
            continue;
        }
        auto reference =
            featureTriangle(partnerList[i], partnerList[j], partnerList[k], pa, pb, pc);
        auto own = featureTriangle(groupList[i], groupList[j], groupList[k], ga, gb, gc);
        own->reference = reference;
        result.append(own);
    }
    // The user's names state the correspondence: only gross contradictions
    // are to be caught here, whatever the automatic search's settings, and
    // the named corners need no further support.
    reValidate(partner, result, 2000.0, 0.0, 0);
    if (result.isEmpty()) {
        qDebug() << "SearchGroup::findManualDirect"
                 << " ERROR: No Triangle";
        qDebug() << "DistFac/Leveling/weakAngle/breakOverlap: " << distanceFactor << leveling
                 << weakAngle << breakOverlap;
    }
    return result;
}

QList<std::shared_ptr<SearchTriangle>>
SearchGroup::searchBestFitBucket(std::shared_ptr<SearchGroup> partner, double distanceFactor,
                                 double leveling, double weakAngle, int breakOverlap,
                                 bool *ambiguous)
{
    return searchBestFitBucket(partner, distanceFactor, leveling, weakAngle, breakOverlap,
                               ambiguous, threads, nullptr);
}

namespace {

using Pair = std::pair<int, int>;

// One candidate: the partner's corners a, b, c paired with the group's s, u, v.
struct Candidate
{
    int a, b, c, s, u, v;
};

// After the break the walk looks for rivals only, and a rival that could
// matter agrees on at least half the best motion's support: its features give
// many partner pairs, any one of which would meet it. A share of the partner
// pairs, the same whatever the order of the walk, then meets it all but
// surely, and the rest of a long walk is spared once the best motion agrees
// on many.
constexpr double kRivalLooks = 40.0;

double rivalShare(int agreeing)
{
    const double m = 0.5 * (agreeing - 3) + 3.0;
    return std::min(1.0, kRivalLooks / std::max(1.0, 0.5 * m * (m - 1.0)));
}

bool walkedPair(int a, int b, double share)
{
    if (share >= 1.0)
        return true;
    quint64 x = (quint64(quint32(a)) << 32 | quint32(b)) + 0x9e3779b97f4a7c15ULL;
    x = (x ^ (x >> 30)) * 0xbf58476d1ce4e5b9ULL;
    x = (x ^ (x >> 27)) * 0x94d049bb133111ebULL;
    x ^= x >> 31;
    return double(x >> 11) * (1.0 / 9007199254740992.0) < share;
}

int bitsFor(size_t count)
{
    int bits = 0;
    while (bits < 64 && (quint64(1) << bits) < count)
        ++bits;
    return bits;
}

// The features of either side, by index, whose names are among those given.
std::vector<char> named(const QList<std::shared_ptr<ElementFeature>> &features,
                        const QSet<QString> &names)
{
    std::vector<char> in(static_cast<size_t>(features.size()), 0);
    for (int k = 0; k < features.size(); ++k)
        in[size_t(k)] = names.contains(features.at(k)->getName()) ? 1 : 0;
    return in;
}

// The walk from the partner's pairs of features to candidates: for every key
// of the partner's distance buckets the group's pairs of that key and the two
// beside it, and for each fitting pair the third corners found by their edges
// instead of tried everywhere. Built once for a search; candidatesOf only
// reads it, but for the walks it keeps, so several workers walk side by side.
class CandidateWalk
{
public:
    // The partner's keys in ascending order, each with its run of pairs and
    // the runs of the group's pairs of the same key, the one below and the
    // one above, in that order.
    struct KeyRun
    {
        unsigned int key;
        size_t first, end;
        std::pair<size_t, size_t> group[3];
    };
    // A group pair that fits a partner pair, with the widest distance from u
    // at which a third corner can still pass the edge test of (u, v).
    struct Fitting
    {
        int s, u;
        double reach;
    };
    // A third corner of each side for the group pair fitting[f].
    struct Third
    {
        int c, f, v;
        bool operator<(const Third &o) const
        {
            return c != o.c ? c < o.c : f != o.f ? f < o.f : v < o.v;
        }
    };
    // Buffers of one worker, kept from key to key.
    struct Scratch
    {
        std::vector<Pair> pairsG;
        std::vector<double> edgeG;
        std::vector<Fitting> fitting;
        std::vector<Third> thirds;
        std::vector<quint64> thirdKeys;
        std::vector<int> firstOfC;
        std::vector<Third> sortedThirds;
        std::vector<Pair> walked;
        // The edges from a partner pair's first corner to each third corner
        // it may take, -1 for one it may not.
        std::vector<double> fromA;
        // The key whose group pairs pairsG holds: a key walked in pieces
        // gives several pieces in a row to one worker.
        const KeyRun *pairsOf = nullptr;
    };
    // A piece of a key's partner pairs, [first, end) of its run.
    struct Piece
    {
        const KeyRun *run;
        size_t first, end;
    };
    using Distances = std::shared_ptr<const SearchGroup::FeatureDistances>;

    CandidateWalk(const SearchGroup &group, const SearchGroup &partner, const Overlap &o,
                  Distances distP, Distances distG, double weakAngle, double w, double span,
                  int team, const SearchGroup::Focus *focus,
                  const QSet<const ElementFeature *> *repeatedWithin);

    const std::vector<KeyRun> &keyRuns() const { return keys; }
    // The candidates of one partner key, in the order a single worker walks
    // them: partner pair, third partner corner, group pair, third group
    // corner; of the partner pairs only the share given. Those whose own
    // triangle is narrow are among them, for ownNarrow to tell.
    void candidatesOf(const KeyRun &run, std::vector<Candidate> &out, Scratch &scratch,
                      double share)
    {
        candidatesOf({&run, run.first, run.end}, out, scratch, share);
    }
    // Those of a piece of a key, as they come in the key's.
    void candidatesOf(const Piece &piece, std::vector<Candidate> &out, Scratch &scratch,
                      double share);
    // The keys [first, end) in pieces of at most the given number of partner
    // pairs, in the order of the walk.
    std::vector<Piece> piecesOf(size_t first, size_t end, size_t pairs) const;
    // Whether all six corners are features a shift lays on others of their
    // own scan.
    bool ofRepeated(const Candidate &m) const
    {
        return repeatsP[size_t(m.a)] && repeatsP[size_t(m.b)] && repeatsP[size_t(m.c)] &&
               repeatsG[size_t(m.s)] && repeatsG[size_t(m.u)] && repeatsG[size_t(m.v)];
    }
    // Whether the candidate's own triangle is narrower than the weak angle:
    // no candidate then, whatever else it is. Asked only of those not known
    // already, four in five between two scans of a road, and the answer is
    // nearly always no, for its edges agree with the partner triangle's,
    // which is not narrow.
    bool ownNarrow(const Candidate &m) const
    {
        return weakAngle != 0.0 && narrowerThan(edgesG, m.s, m.u, m.v, weak);
    }
    bool repeatedOwn(int g) const { return repeatsG[size_t(g)] != 0; }
    bool repeatedPartner(int p) const { return repeatsP[size_t(p)] != 0; }
    // Whether both sides hold such features.
    bool anyRepeated() const { return repeatedBoth; }

private:
    // The pairs (c, v) whose distances from b and from u can agree, for each
    // (b, u) at b * nG + u once a worker has walked it: one pair (b, u) ends
    // partner and group pairs of many keys. A walk is kept by the worker that
    // claims it first (state 1 while it walks, 2 when done); the others walk
    // it themselves meanwhile, with the same outcome.
    struct Window
    {
        std::atomic<int> state{0};
        std::vector<Pair> pairs;
    };
    // Pairs all windows may hold; beyond, a walk is not kept. Groups so large
    // that the table alone would be tens of megabytes keep none.
    static constexpr size_t kWindowsKept = size_t(1) << 22;
    // Up to this many partner points the edges from a pair's first corner
    // are tested once for all group pairs, and a third corner's edges
    // without a branch.
    static constexpr int kFewPoints = 128;

    void findKeyRuns();
    size_t firstOfKey(size_t from, long long key) const;
    void markRepeated(const SearchGroup &group, const SearchGroup &partner,
                      const QSet<const ElementFeature *> &repeatedWithin);
    bool thirdFits(int b, int u, int c, int v) const;
    void walkWindows(int b, int u, double reach, std::vector<Pair> &out) const;
    const std::vector<Pair> &windowOf(int b, int u, double reach, Scratch &scratch);
    void groupPairsOf(const KeyRun &run, Scratch &scratch) const;
    void fittingPairs(int a, int b, double dP, Scratch &scratch) const;
    void thirdsOf(int a, int b, Scratch &scratch);
    void sortThirds(std::vector<Third> &thirds, std::vector<quint64> &keys, size_t fittings,
                    std::vector<int> &firstOfC, std::vector<Third> &sorted) const;
    void keepWide(int a, int b, const Scratch &scratch, std::vector<Candidate> &out) const;

    const SearchGroup &group;
    const Overlap &o;
    const int nP, nG;
    const double weakAngle;
    const AngleLimit weak;
    const double minEdge, span, w;
    const int mapping;
    const Distances distP, distG;
    const std::shared_ptr<const SearchGroup::FeatureDistances::Buckets> keptP, keptG;
    const std::shared_ptr<const SearchGroup::FeatureDistances::Around> nearP, nearG;
    const SearchGroup::FeatureDistances &edgesP, &edgesG;
    const std::vector<KeyedPair> &bucketsP, &bucketsG;
    const SearchGroup::FeatureDistances::Around &aroundP, &aroundG;
    std::vector<KeyRun> keys;
    // The corners a focused search may take.
    std::vector<char> cornerP, cornerG;
    // The features of either side that a shift lays on others of their own
    // scan, by name: a group holds one feature of each name in the search.
    std::vector<char> repeatsP, repeatsG;
    bool repeatedBoth = false;
    std::vector<int> typeP, typeG;
    const bool keepWindows;
    std::vector<Window> windows;
    std::atomic<size_t> windowsKept{0};
    const int bitsC, bitsV;
};

CandidateWalk::CandidateWalk(const SearchGroup &group, const SearchGroup &partner, const Overlap &o,
                             Distances distP, Distances distG, double weakAngle, double w,
                             double span, int team, const SearchGroup::Focus *focus,
                             const QSet<const ElementFeature *> *repeatedWithin)
    : group(group), o(o), nP(o.posP.size()), nG(o.posG.size()), weakAngle(weakAngle),
      weak(weakAngle), minEdge(2.0 * w), span(span), w(w), mapping(group.getFeatureMapping()),
      distP(std::move(distP)), distG(std::move(distG)), keptP(this->distP->buckets(w, span, team)),
      keptG(this->distG->buckets(w, span, team)), nearP(this->distP->around(span, team)),
      nearG(this->distG->around(span, team)), edgesP(*this->distP), edgesG(*this->distG),
      bucketsP(*keptP), bucketsG(*keptG), aroundP(*nearP), aroundG(*nearG),
      cornerP(static_cast<size_t>(nP), 1), cornerG(static_cast<size_t>(nG), 1),
      repeatsP(static_cast<size_t>(nP), 0), repeatsG(static_cast<size_t>(nG), 0),
      typeP(static_cast<size_t>(nP)), typeG(static_cast<size_t>(nG)),
      keepWindows(size_t(nP) * size_t(nG) <= kWindowsKept / 4),
      windows(keepWindows ? size_t(nP) * size_t(nG) : 0), bitsC(bitsFor(size_t(nP))),
      bitsV(bitsFor(size_t(nG)))
{
    findKeyRuns();
    if (focus) {
        cornerP = named(o.uniqueP, focus->partner);
        cornerG = named(o.uniqueG, focus->own);
    }
    if (repeatedWithin && !repeatedWithin->isEmpty())
        markRepeated(group, partner, *repeatedWithin);
    for (int k = 0; k < nP; ++k)
        typeP[size_t(k)] = o.uniqueP.at(k)->getType();
    for (int k = 0; k < nG; ++k)
        typeG[size_t(k)] = o.uniqueG.at(k)->getType();
}

// A key without group pairs in reach can give no candidate and is left out.
void CandidateWalk::findKeyRuns()
{
    // The partner's keys come in ascending order, so each search of the
    // group's pairs goes on from where the last one ended, by growing steps:
    // from the start each time, it cost as much as the walk of two small
    // groups.
    size_t from = 0;
    for (size_t k = 0; k < bucketsP.size();) {
        KeyRun run{bucketsP[k].key, k, k, {}};
        while (k < bucketsP.size() && bucketsP[k].key == run.key)
            ++k;
        run.end = k;
        const long long Y = run.key;
        from = firstOfKey(from, std::max(Y - 1, 0LL));
        bool any = false;
        int slot = 0;
        for (long long key : {Y, Y - 1, Y + 1}) {
            auto &range = run.group[slot++];
            range = {0, 0};
            if (key < 0 || key > 4294967295LL)
                continue;
            const size_t first = firstOfKey(from, key);
            range = {first, firstOfKey(first, key + 1)};
            any = any || range.first != range.second;
        }
        if (any)
            keys.push_back(run);
    }
}

// The first of the group's pairs from the given one on whose key is not
// below key; every pair before from lies below it.
size_t CandidateWalk::firstOfKey(size_t from, long long key) const
{
    if (key > 4294967295LL)
        return bucketsG.size();
    const KeyedPair bound{static_cast<unsigned int>(key), 0, 0};
    size_t low = from, high = from, step = 1;
    while (high < bucketsG.size() && keyOrder(bucketsG[high], bound)) {
        low = high + 1;
        high += step;
        step *= 2;
    }
    high = std::min(high, bucketsG.size());
    return size_t(std::lower_bound(bucketsG.begin() + std::ptrdiff_t(low),
                                   bucketsG.begin() + std::ptrdiff_t(high), bound, keyOrder) -
                  bucketsG.begin());
}

void CandidateWalk::markRepeated(const SearchGroup &group, const SearchGroup &partner,
                                 const QSet<const ElementFeature *> &repeatedWithin)
{
    auto namesIn = [&](const SearchGroup &g) {
        QSet<QString> names;
        for (const auto &f : g.getFeatures())
            if (repeatedWithin.contains(f.get()))
                names.insert(f->getName());
        return names;
    };
    const QSet<QString> inP = namesIn(partner), inG = namesIn(group);
    repeatsP = named(o.uniqueP, inP);
    repeatsG = named(o.uniqueG, inG);
    repeatedBoth = !inP.isEmpty() && !inG.isEmpty();
}

// What a third corner (c, v) must fulfil against b and u alone, whatever the
// pairs' first corners: tested once as a walk is made rather than for every
// pair that reuses the walk.
bool CandidateWalk::thirdFits(int b, int u, int c, int v) const
{
    if (c == b || v == u)
        return false;
    const double dPbc = edgesP.edge(c, b);
    const double dGuv = edgesG.edge(v, u);
    if (!(dPbc >= minEdge && dGuv >= minEdge && dPbc <= span && dGuv <= span))
        return false;
    if (!SearchGroup::checkFeatureMapping(typeP[size_t(c)], typeG[size_t(v)], mapping))
        return false;
    const double e2 = dGuv - dPbc;
    return !(e2 * e2 > o.vG[size_t(v)] + o.vG[size_t(u)] + o.vP[size_t(b)] + o.vP[size_t(c)]);
}

// The first index from low on whose distance is not below x, of distances
// in ascending order followed by infinities: compared with the smallest
// float not below x, each float is below x just when it is below that one.
// Four at a time the way on is (nearly) always the same, where one at a
// time the end of each run was a branch guessed wrong.
size_t firstNotBelow(const float *distances, size_t low, double x)
{
    float limit = float(x);
    if (double(limit) < x)
        limit = std::nextafter(limit, std::numeric_limits<float>::infinity());
#if defined(__SSE2__)
    const __m128 limits = _mm_set1_ps(limit);
    for (;; low += 4) {
        const int below = _mm_movemask_ps(_mm_cmplt_ps(_mm_loadu_ps(distances + low), limits));
        // In ascending order the ones below come first.
        if (below != 0xf)
            return low + size_t(__builtin_ctz(~unsigned(below)));
    }
#else
    while (distances[low] < limit)
        ++low;
    return low;
#endif
}

// The walk of the partner's features by their distance from b beside the
// group's by their distance from u: every (c, v) whose edges (b, c) and
// (u, v) can agree for the reach of (b, u), appended to out.
void CandidateWalk::walkWindows(int b, int u, double reach, std::vector<Pair> &out) const
{
    const auto &fromB = aroundP[size_t(b)];
    const auto &fromU = aroundG[size_t(u)];
    const float *distancesU = aroundG.distances[size_t(u)].data();
    size_t low = 0;
    for (const auto &pc : fromB) {
        const double d = pc.first;
        // Nearest first: beyond the span no third corner passes.
        if (double(pc.first) > span * (1.0 + 1e-6))
            break;
        const double slack = reach + 1e-6 * (d + reach) + 1e-12;
        if (!std::isfinite(slack)) {
            for (const auto &gv : fromU)
                if (thirdFits(b, u, pc.second, gv.second))
                    out.push_back({pc.second, gv.second});
            continue;
        }
        low = firstNotBelow(distancesU, low, d - slack);
        if (low == fromU.size())
            break;
        for (size_t k = low; k < fromU.size() && double(distancesU[k]) <= d + slack; ++k)
            if (thirdFits(b, u, pc.second, fromU[k].second))
                out.push_back({pc.second, fromU[k].second});
    }
}

// The walk of (b, u): the reach depends on b and u alone, so a walk once made
// serves every later partner and group pair ending in them.
const std::vector<Pair> &CandidateWalk::windowOf(int b, int u, double reach, Scratch &scratch)
{
    Window *window = keepWindows ? &windows[size_t(b) * size_t(nG) + size_t(u)] : nullptr;
    if (window && window->state.load(std::memory_order_acquire) == 2)
        return window->pairs;
    int unclaimed = 0;
    const bool keep =
        window && windowsKept.load(std::memory_order_relaxed) < kWindowsKept &&
        window->state.compare_exchange_strong(unclaimed, 1, std::memory_order_acq_rel);
    scratch.walked.clear();
    walkWindows(b, u, reach, scratch.walked);
    if (keep) {
        window->pairs.assign(scratch.walked.begin(), scratch.walked.end());
        windowsKept.fetch_add(window->pairs.size(), std::memory_order_relaxed);
        window->state.store(2, std::memory_order_release);
    }
    return scratch.walked;
}

// The group's pairs of the run's three keys, with their edges.
void CandidateWalk::groupPairsOf(const KeyRun &run, Scratch &scratch) const
{
    if (scratch.pairsOf == &run)
        return;
    scratch.pairsOf = &run;
    std::vector<Pair> &pairsG = scratch.pairsG;
    pairsG.clear();
    for (const auto &range : run.group)
        for (size_t k = range.first; k < range.second; ++k)
            pairsG.push_back({bucketsG[k].a, bucketsG[k].b});
    scratch.edgeG.resize(pairsG.size());
    for (size_t k = 0; k < pairsG.size(); ++k)
        scratch.edgeG[k] = edgesG.edge(pairsG[k].second, pairsG[k].first);
}

// The group pairs that fit the partner pair (a, b) of edge dP, whatever the
// third corners are.
void CandidateWalk::fittingPairs(int a, int b, double dP, Scratch &scratch) const
{
    const std::vector<Pair> &pairsG = scratch.pairsG;
    std::vector<Fitting> &fitting = scratch.fitting;
    fitting.clear();
    for (size_t k = 0; k < pairsG.size(); ++k) {
        if (!cornerG[size_t(pairsG[k].first)] || !cornerG[size_t(pairsG[k].second)])
            continue;
        const double dG = scratch.edgeG[k];
        const double e1 = dG - dP;
        if (!(dG >= minEdge) || e1 * e1 > o.vG[size_t(pairsG[k].first)] +
                                              o.vG[size_t(pairsG[k].second)] + o.vP[size_t(a)] +
                                              o.vP[size_t(b)])
            continue;
        // Both ways round: the partner pair lists its lower index first and
        // so does the group's, but the two numberings need not agree. Taken
        // one way only, a triangle whose corners are numbered in opposite
        // orders on the two sides would never be met, and what is found would
        // depend on how the features happen to be named.
        for (const auto &su : {pairsG[k], std::make_pair(pairsG[k].second, pairsG[k].first)}) {
            const int s = su.first, u = su.second;
            if (SearchGroup::checkFeatureMapping(typeP[size_t(a)], typeG[size_t(s)], mapping) &&
                SearchGroup::checkFeatureMapping(typeP[size_t(b)], typeG[size_t(u)], mapping))
                fitting.push_back(
                    {s, u,
                     std::sqrt(o.maxVarG + o.vG[size_t(u)] + o.vP[size_t(b)] + o.maxVarP) *
                         (1.0 + 1e-9)});
        }
    }
}

// Third corners: walking the partner's features by their distance from b
// beside the group's by their distance from u gives every (c, v) whose edges
// (b, c) and (u, v) can agree. Those whose edges all pass are then taken in
// the order c, group pair, v; testing the edges before the sort keeps it to
// the few that do.
void CandidateWalk::thirdsOf(int a, int b, Scratch &scratch)
{
    std::vector<Third> &thirds = scratch.thirds;
    thirds.clear();
    const double *varP = o.vP.data(), *varG = o.vG.data();
    // A partner of few points: what its side asks of c, once for every group
    // pair (an edge is no shorter than nothing, so -1 marks a third corner
    // refused). Between large groups that would cost more than the windows.
    const bool few = nP <= kFewPoints;
    std::vector<double> &fromA = scratch.fromA;
    if (few) {
        fromA.resize(size_t(nP));
        for (int c = 0; c < nP; ++c) {
            const double dPac = edgesP.edge(a, c);
            fromA[size_t(c)] =
                c != a && cornerP[size_t(c)] && dPac >= minEdge && dPac <= span ? dPac : -1.0;
        }
    }
    for (size_t f = 0; f < scratch.fitting.size(); ++f) {
        const int s = scratch.fitting[f].s, u = scratch.fitting[f].u;
        const std::vector<Pair> &window = windowOf(b, u, scratch.fitting[f].reach, scratch);
        const double *fromS = few ? edgesG.row(s) : nullptr;
        if (!fromS) {
            for (const Pair &cv : window) {
                const int c = cv.first, v = cv.second;
                if (c == a || v == s || !cornerP[size_t(c)] || !cornerG[size_t(v)])
                    continue;
                const double dPac = edgesP.edge(a, c);
                const double dGsv = edgesG.edge(s, v);
                if (!(dPac >= minEdge && dGsv >= minEdge && dPac <= span && dGsv <= span))
                    continue;
                const double e3 = dGsv - dPac;
                if (e3 * e3 > varG[v] + varG[s] + varP[c] + varP[a])
                    continue;
                thirds.push_back({c, int(f), v});
            }
            continue;
        }
        // The same tests on edges read from the table, each third written
        // and kept or not by the outcome instead of a branch: few pass, in
        // no order a guess could follow.
        size_t kept = thirds.size();
        thirds.resize(kept + window.size());
        for (const Pair &cv : window) {
            const int c = cv.first, v = cv.second;
            const double dPac = fromA[size_t(c)], dGsv = fromS[v];
            const double e3 = dGsv - dPac;
            const bool passes = (dPac >= 0.0) & (v != s) & (cornerG[size_t(v)] != 0) &
                                (dGsv >= minEdge) & (dGsv <= span) &
                                !(e3 * e3 > varG[v] + varG[s] + varP[c] + varP[a]);
            thirds[kept] = {c, int(f), v};
            kept += passes ? 1 : 0;
        }
        thirds.resize(kept);
    }
    sortThirds(thirds, scratch.thirdKeys, scratch.fitting.size(), scratch.firstOfC,
               scratch.sortedThirds);
}

// The thirds in the order c, f, v. They come in the order f, then c by its
// distance from b, each c's v by their distance from u: counted out by c,
// they keep f's order, and only each (c, f)'s few v are left to sort. Where
// the thirds are few beside the partner's points, each sorted as one number
// where the three indices fit in one: between large groups the sort is most
// of the walk.
void CandidateWalk::sortThirds(std::vector<Third> &thirds, std::vector<quint64> &keys,
                               size_t fittings, std::vector<int> &firstOfC,
                               std::vector<Third> &sorted) const
{
    if (thirds.size() >= size_t(nP) / 4) {
        firstOfC.assign(size_t(nP) + 1, 0);
        for (const Third &t : thirds)
            ++firstOfC[size_t(t.c) + 1];
        for (size_t c = 0; c < size_t(nP); ++c)
            firstOfC[c + 1] += firstOfC[c];
        sorted.resize(thirds.size());
        for (const Third &t : thirds)
            sorted[size_t(firstOfC[size_t(t.c)]++)] = t;
        for (size_t k = 0; k < sorted.size();) {
            size_t end = k + 1;
            while (end < sorted.size() && sorted[end].c == sorted[k].c &&
                   sorted[end].f == sorted[k].f)
                ++end;
            // Mostly one or two, for which the library's sort costs more
            // than the order.
            if (end - k > 16)
                std::sort(sorted.begin() + std::ptrdiff_t(k), sorted.begin() + std::ptrdiff_t(end),
                          [](const Third &x, const Third &y) { return x.v < y.v; });
            else
                for (size_t i = k + 1; i < end; ++i)
                    for (size_t j = i; j > k && sorted[j].v < sorted[j - 1].v; --j)
                        std::swap(sorted[j], sorted[j - 1]);
            k = end;
        }
        thirds.swap(sorted);
        return;
    }
    const int bitsF = bitsFor(fittings);
    if (bitsC + bitsF + bitsV > 63) {
        std::sort(thirds.begin(), thirds.end());
        return;
    }
    keys.clear();
    for (const Third &t : thirds)
        keys.push_back(quint64(t.c) << (bitsF + bitsV) | quint64(t.f) << bitsV | quint64(t.v));
    std::sort(keys.begin(), keys.end());
    const quint64 maskF = (quint64(1) << bitsF) - 1, maskV = (quint64(1) << bitsV) - 1;
    for (size_t k = 0; k < keys.size(); ++k)
        thirds[k] = {int(keys[k] >> (bitsF + bitsV)), int((keys[k] >> bitsV) & maskF),
                     int(keys[k] & maskV)};
}

// The candidates of the partner pair (a, b) whose partner triangle is no
// narrower than the weak angle; whether the own one is, ownNarrow tells.
void CandidateWalk::keepWide(int a, int b, const Scratch &scratch,
                             std::vector<Candidate> &out) const
{
    int weakC = -1, weakP = -1; // the partner triangle's angle test, once needed
    for (const Third &t : scratch.thirds) {
        const int c = t.c, v = t.v;
        const int s = scratch.fitting[size_t(t.f)].s, u = scratch.fitting[size_t(t.f)].u;
        if (c == weakC && weakP == 1)
            continue;
        if (weakAngle != 0.0) {
            if (c != weakC) {
                weakC = c;
                weakP = narrowerThan(edgesP, a, b, c, weak) ? 1 : 0;
            }
            if (weakP == 1)
                continue;
        }
        out.push_back({a, b, c, s, u, v});
    }
}

std::vector<CandidateWalk::Piece> CandidateWalk::piecesOf(size_t first, size_t end,
                                                          size_t pairs) const
{
    std::vector<Piece> pieces;
    for (size_t ki = first; ki < end; ++ki)
        for (size_t k = keys[ki].first; k < keys[ki].end; k += pairs)
            pieces.push_back({&keys[ki], k, std::min(keys[ki].end, k + pairs)});
    return pieces;
}

void CandidateWalk::candidatesOf(const Piece &piece, std::vector<Candidate> &out, Scratch &scratch,
                                 double share)
{
    groupPairsOf(*piece.run, scratch);
    for (size_t k = piece.first; k < piece.end; ++k) {
        if (group.isTryStop())
            return;
        const int a = bucketsP[k].a, b = bucketsP[k].b;
        if (!cornerP[size_t(a)] || !cornerP[size_t(b)])
            continue;
        const double dP = edgesP.edge(a, b);
        if (!(dP >= minEdge) || !walkedPair(a, b, share))
            continue;
        fittingPairs(a, b, dP, scratch);
        if (scratch.fitting.empty())
            continue;
        thirdsOf(a, b, scratch);
        keepWide(a, b, scratch, out);
    }
}

// Hypotheses met before, by the pairs (own index * partner count + partner
// index) that agree under them: those refused on their three corners alone by
// those corners, the others by each agreeing pair with the hypotheses (in the
// order met) that hold it. Until the break only the refused ones are kept:
// their every triangle is refused alike, and none of them is listed.
class KnownMotions
{
public:
    KnownMotions(int nP, int nG)
        : nP(nP), refused(qint64(nP) * nG), holders(qint64(nP) * nG),
          repeatedHolders(qint64(nP) * nG)
    {}

    Triple cornersOf(const Candidate &m) const
    {
        return tripleOf(pairOf(m.s, m.a), pairOf(m.u, m.b), pairOf(m.v, m.c));
    }
    // A candidate's outcome by its cost and agreeing pairs, its corners given
    // where they are known.
    void outcome(double cost, const QVector<QPair<int, int>> &agreeing, const Triple *corners)
    {
        if (cost == 0.0 && agreeing.size() <= 3) {
            if (corners)
                refused.insert(*corners);
            return;
        }
        const int id = hypotheses++;
        for (const auto &pair : agreeing)
            holders.hold(pairOf(pair.first, pair.second), id);
    }
    void remember(const SearchTriangle &t)
    {
        if (!t.reference) {
            outcome(t.cost, t.agreeing, nullptr);
            return;
        }
        const Triple corners =
            tripleOf(pairOf(t.indexA, t.reference->indexA), pairOf(t.indexB, t.reference->indexB),
                     pairOf(t.indexC, t.reference->indexC));
        outcome(t.cost, t.agreeing, &corners);
    }
    void refuse(const Triple &corners) { refused.insert(corners); }
    bool contains(const Candidate &m) const
    {
        if (refused.contains(cornersOf(m)))
            return true;
        return holders.common(pairOf(m.s, m.a), pairOf(m.u, m.b), pairOf(m.v, m.c));
    }

    // Before the break, the motions listed so far by their agreeing pairs,
    // asked only about candidates of the repeated features alone: along a
    // road four fifths of the candidates of two scans far apart are
    // triangles of posts, each post motion met again through every triangle
    // of its posts, and each validated in full.
    void holdRepeated(const SearchTriangle &t, const CandidateWalk &walk)
    {
        // Only pairs of repeated features are ever asked about.
        const int id = repeatedMotions++;
        for (const auto &pair : t.agreeing)
            if (walk.repeatedOwn(pair.first) && walk.repeatedPartner(pair.second))
                repeatedHolders.hold(pairOf(pair.first, pair.second), id);
    }
    bool repeatedMotion(const Candidate &m, const CandidateWalk &walk) const
    {
        return repeatedMotions > 0 && walk.ofRepeated(m) &&
               repeatedHolders.common(pairOf(m.s, m.a), pairOf(m.u, m.b), pairOf(m.v, m.c));
    }

private:
    qint64 pairOf(int own, int partner) const { return qint64(own) * nP + partner; }
    // Sorted by three exchanges of a smaller and a larger, without a branch
    // to guess: a search forms one for every candidate it meets, in no order,
    // and the library's sort of three cost as much as the lookup.
    static Triple tripleOf(qint64 x, qint64 y, qint64 z)
    {
        const qint64 low = std::min(x, y), high = std::max(x, y);
        const qint64 top = std::max(high, z), middle = std::min(high, z);
        return Triple{{std::min(low, middle), std::max(low, middle), top}};
    }

    const int nP;
    TripleSet refused;
    HolderBits holders;
    int hypotheses = 0;
    HolderBits repeatedHolders;
    int repeatedMotions = 0;
};

// The candidates of the walk taken in its order whatever the number of
// workers: every 10th new one revalidates the list until one explains
// breakOverlap features. The keys still to come may hold a rival hypothesis
// as strong as that one (a regular part of the layout fits itself shifted),
// so the search goes on to its end; from then on a candidate whose three
// corner pairs all agree under a hypothesis met before is that hypothesis
// again and is passed over, which keeps the rest of the walk cheap. Workers
// collect the candidates of a run of keys side by side; the run is then taken
// key by key, so the result is the one a single worker finds.
class BucketSearch
{
public:
    BucketSearch(const SearchGroup &group, const std::shared_ptr<SearchGroup> &partner,
                 const Overlap &o, CandidateWalk &walk, double leveling, int breakOverlap, int team)
        : group(group), partner(partner), o(o), walk(walk), leveling(leveling), level(leveling),
          cornerBound(o.maxVarG + o.maxVarP), breakOverlap(breakOverlap), team(team),
          known(o.posP.size(), o.posG.size())
    {}

    // The whole walk, on the calling thread or on the team; walked, when
    // given, hears the share of the keys done.
    void run(const std::function<void(double)> &walked);
    // The candidate motions examined: the same on any number of workers, as
    // the commits come in the keys' order.
    qint64 examinedCount() const { return examined; }

    // The candidates kept, in the order found; those after the break
    // validated, those before it as of the last revalidation.
    QList<std::shared_ptr<SearchTriangle>> result;

private:
    // A candidate validated on its own, as after the break; kept when it
    // passed. A candidate the validation refused keeps only what is
    // remembered of it: a run of keys checks hundreds of thousands on a
    // regular site.
    struct Checked
    {
        std::shared_ptr<SearchTriangle> own;
        bool done = false, kept = false;
        double cost = 0.0;
        QVector<QPair<int, int>> agreeing;
    };
    // The partner pairs of a piece of a key walked by one worker: few
    // enough that a key of many is shared among the workers, enough that
    // a piece's setup is little beside its walk.
    static constexpr size_t kPiecePairs = 16;
    // A run of a key's candidates, checked and committed as one.
    struct Slice
    {
        size_t key, begin, end;
    };
    // What a run of keys found and what its checks gave, by piece of a key.
    struct Run
    {
        std::vector<std::vector<Candidate>> found;
        std::vector<std::vector<Checked>> checked;
    };

    bool refusedOnCorners(const Candidate &m) const;
    std::shared_ptr<SearchTriangle> triangleOf(const Candidate &m) const;
    Checked check(const Candidate &m) const;
    void commit(const Candidate &m, const Checked &checked);
    void take(const Candidate &m);
    void revalidate();
    void walkAlone();
    void walkTeam(const std::function<void(double)> &walked);
    void walkKeys(int first, int end, double share, Run &keys);
    void checkAfterBreak(Run &keys);

    const SearchGroup &group;
    const std::shared_ptr<SearchGroup> &partner;
    const Overlap &o;
    CandidateWalk &walk;
    const double leveling;
    const AngleLimit level;
    const double cornerBound;
    const int breakOverlap, team;
    KnownMotions known;
    std::vector<CandidateWalk::Scratch> scratch;
    int counter = 0;
    // Counted here and added to the count of all searches once: every
    // worker's search adding each candidate to it at once kept the one line
    // it lies on moving between their caches.
    qint64 examined = 0;
    bool rivalsOnly = false;
    // The share of partner pairs walked: all until the break, then fewer as
    // the best motion agrees on more. It only falls, so a worker that read it
    // earlier walks more than needed, never less.
    std::atomic<double> share{1.0};
    int most = 0;
    // Listed since the last revalidation, and those refused on their corners
    // meanwhile: the revalidation would have listed and refused them, so they
    // count towards its turn and are remembered when it comes.
    std::vector<std::shared_ptr<SearchTriangle>> pending;
    std::vector<Triple> refusedPending;
    // Held to read what is known while a commit adds to it.
    std::shared_mutex knowledge;
};

// Whether the validation would refuse the candidate on its three corners
// alone, the fate of nearly every candidate of a regular site, asked before
// any triangle is built. False where the validation must decide.
bool BucketSearch::refusedOnCorners(const Candidate &m) const
{
    const size_t theirs[3] = {size_t(m.a), size_t(m.b), size_t(m.c)},
                 own[3] = {size_t(m.s), size_t(m.u), size_t(m.v)};
    for (int k = 0; k < 3; ++k)
        if (!o.columnP[theirs[k]] || !o.columnG[own[k]])
            return false;
    cv::Matx44d motion;
    return cornersRefuse({o.flatP[theirs[0]], o.flatP[theirs[1]], o.flatP[theirs[2]]},
                         {o.flatG[own[0]], o.flatG[own[1]], o.flatG[own[2]]}, level, cornerBound,
                         motion) != nullptr;
}

std::shared_ptr<SearchTriangle> BucketSearch::triangleOf(const Candidate &m) const
{
    auto reference = featureTriangle(o.uniqueP, o.posP, m.a, m.b, m.c);
    auto own = featureTriangle(o.uniqueG, o.posG, m.s, m.u, m.v);
    own->reference = reference;
    return own;
}

// Reads only what the search built, so several run side by side.
BucketSearch::Checked BucketSearch::check(const Candidate &m) const
{
    Checked checked;
    checked.done = true;
    if (refusedOnCorners(m))
        return checked;
    auto own = triangleOf(m);
    QList<std::shared_ptr<SearchTriangle>> one{own};
    validateList(group, partner, o, one, leveling, SearchOptions::kMinSupport, true, true, 1,
                 false);
    checked.kept = !one.isEmpty();
    if (checked.kept) {
        checked.own = std::move(own);
    } else {
        checked.cost = own->cost;
        checked.agreeing = std::move(own->agreeing);
    }
    return checked;
}

void BucketSearch::commit(const Candidate &m, const Checked &checked)
{
    ++examined;
    if (!checked.kept) {
        const Triple corners = known.cornersOf(m);
        known.outcome(checked.cost, checked.agreeing, &corners);
        return;
    }
    known.remember(*checked.own);
    result.append(checked.own);
    if (!checked.own->refuted && checked.own->agreeing.size() > most) {
        most = checked.own->agreeing.size();
        share.store(rivalShare(most), std::memory_order_relaxed);
    }
}

// The list validated as it grew; what the revalidation refused is known
// from now on, and what it kept of the repeated features' motions.
void BucketSearch::revalidate()
{
    counter = std::max(counter, validateList(group, partner, o, result, leveling,
                                             SearchOptions::kMinSupport, true, false, team, false));
    for (const auto &t : pending) {
        if (t->cost == 0.0 && t->agreeing.size() <= 3)
            known.remember(*t);
        else if (walk.anyRepeated())
            known.holdRepeated(*t, walk);
    }
    pending.clear();
    for (const Triple &t : refusedPending)
        known.refuse(t);
    refusedPending.clear();
}

void BucketSearch::take(const Candidate &m)
{
    if (known.contains(m) || walk.ownNarrow(m))
        return;
    if (rivalsOnly) {
        if (walkedPair(m.a, m.b, share.load(std::memory_order_relaxed)))
            commit(m, check(m));
        return;
    }
    if (known.repeatedMotion(m, walk))
        return;
    ++examined;
    if (refusedOnCorners(m)) {
        refusedPending.push_back(known.cornersOf(m));
    } else {
        auto own = triangleOf(m);
        result.append(own);
        pending.push_back(own);
    }
    if ((size_t(result.size()) + refusedPending.size()) % 10 == 0)
        revalidate();
    if (counter >= breakOverlap) {
        rivalsOnly = true;
        for (const auto &t : result)
            known.remember(*t);
        most = counter;
        share.store(rivalShare(most), std::memory_order_relaxed);
    }
}

void BucketSearch::walkAlone()
{
    const auto &keys = walk.keyRuns();
    std::vector<Candidate> found;
    for (size_t ki = 0; ki < keys.size() && !group.isTryStop(); ++ki) {
        found.clear();
        walk.candidatesOf(keys[ki], found, scratch[0], share.load(std::memory_order_relaxed));
        for (const Candidate &m : found)
            take(m);
    }
}

// The candidates of the keys [first, end), collected side by side in pieces
// of a key's partner pairs, listed in the order of the walk. Between two large
// groups of a road one key held more than half the candidates of a search:
// walked whole by one worker, it kept the others waiting.
void BucketSearch::walkKeys(int first, int end, double walkedShare, Run &keys)
{
    const std::vector<CandidateWalk::Piece> pieces =
        walk.piecesOf(size_t(first), size_t(end), kPiecePairs);
    keys.found.resize(pieces.size());
    keys.checked.resize(pieces.size());
    std::atomic<size_t> next{0};
    runWorkers(int(std::min(size_t(team), pieces.size())), [&](int w, int) {
        for (size_t p = next.fetch_add(1); p < pieces.size(); p = next.fetch_add(1))
            walk.candidatesOf(pieces[p], keys.found[p], scratch[size_t(w)], walkedShare);
    });
}

// After the break the workers also validate the run's candidates, in slices
// of a key's candidates, and worker 0 commits them key by key while the
// others still check: a candidate is checked only when what has been
// committed so far does not make it known. What is known only grows, so one
// known when checked is known when its turn comes, and the run commits what a
// single worker would. One key of a regular site may hold thousands of
// candidates: checked by the worker that walked it, it kept the run's other
// workers idle.
void BucketSearch::checkAfterBreak(Run &keys)
{
    constexpr size_t kSlice = 32;
    auto &found = keys.found;
    auto &checked = keys.checked;
    // The slices in the order they are committed.
    std::vector<Slice> slices;
    for (size_t r = 0; r < found.size(); ++r) {
        checked[r].resize(found[r].size());
        for (size_t b = 0; b < found[r].size(); b += kSlice)
            slices.push_back({r, b, std::min(found[r].size(), b + kSlice)});
    }
    std::vector<std::atomic<char>> sliceChecked(slices.size());
    std::atomic<size_t> nextSlice{0}, committed{0};
    // What the committed slices' checks kept is let go by the checkers as
    // they go: between the large groups of a road the checks of a run kept a
    // gigabyte until its last key was committed, and the thread that commits
    // holds up the rest.
    std::atomic<size_t> nextFreed{0};
    auto letGo = [&] {
        for (size_t k = nextFreed.load(std::memory_order_relaxed);
             k < committed.load(std::memory_order_acquire);
             k = nextFreed.load(std::memory_order_relaxed))
            if (nextFreed.compare_exchange_weak(k, k + 1, std::memory_order_relaxed)) {
                const Slice &slice = slices[k];
                for (size_t m = slice.begin; m < slice.end; ++m)
                    checked[slice.key][m] = Checked();
                return;
            }
    };
    auto checkSlice = [&](size_t at) {
        const Slice &slice = slices[at];
        const auto &list = found[slice.key];
        auto &done = checked[slice.key];
        for (size_t k = slice.begin; k < slice.end && !group.isTryStop(); ++k) {
            bool isKnown = !walkedPair(list[k].a, list[k].b, share.load(std::memory_order_relaxed));
            if (!isKnown) {
                std::shared_lock<std::shared_mutex> reading(knowledge);
                isKnown = known.contains(list[k]);
            }
            if (!isKnown && !walk.ownNarrow(list[k]))
                done[k] = check(list[k]);
        }
        sliceChecked[at].store(1, std::memory_order_release);
    };
    runWorkers(std::min(team, int(slices.size()) + 1), [&](int w, int) {
        if (w != 0) {
            for (size_t k = nextSlice.fetch_add(1); k < slices.size(); k = nextSlice.fetch_add(1)) {
                letGo();
                checkSlice(k);
            }
            return;
        }
        // Committed slice by slice, in the order of the keys and of their
        // candidates: what is known grows with each commit, and a slice
        // checked later passes over more.
        for (size_t i = 0; i < slices.size(); ++i) {
            // The slices are claimed in commit order, so the one worker 0
            // takes while it waits is the next unclaimed: it holds up the
            // commits by one slice at most.
            while (!sliceChecked[i].load(std::memory_order_acquire)) {
                const size_t k = nextSlice.fetch_add(1);
                if (k < slices.size())
                    checkSlice(k);
                else
                    std::this_thread::yield();
            }
            const Slice &slice = slices[i];
            const auto &list = found[slice.key];
            auto &done = checked[slice.key];
            {
                std::unique_lock<std::shared_mutex> writing(knowledge);
                for (size_t k = slice.begin; k < slice.end; ++k)
                    if (done[k].done && !known.contains(list[k]) &&
                        walkedPair(list[k].a, list[k].b, share.load(std::memory_order_relaxed)))
                        commit(list[k], done[k]);
            }
            committed.store(i + 1, std::memory_order_release);
        }
    });
    // What no checker let go, side by side instead of one by one on this
    // thread.
    runWorkers(std::min(team, int(found.size())), [&](int w, int workers) {
        for (size_t r = size_t(w); r < checked.size(); r += size_t(workers))
            std::vector<Checked>().swap(checked[r]);
    });
}

void BucketSearch::run(const std::function<void(double)> &walked)
{
    scratch.assign(static_cast<size_t>(team), {});
    if (team == 1)
        walkAlone();
    else
        walkTeam(walked);
    g_examined.fetch_add(examined, std::memory_order_relaxed);
}

// Before the break the workers collect the candidates of a run of keys and
// this thread takes them in order; after it, they check them as well.
void BucketSearch::walkTeam(const std::function<void(double)> &walked)
{
    const int nKeys = int(walk.keyRuns().size());
    int run = 4 * team;
    for (int first = 0; first < nKeys && !group.isTryStop();) {
        const int end = std::min(nKeys, first + run);
        const bool ahead = rivalsOnly;
        Run keys;
        walkKeys(first, end, share.load(std::memory_order_relaxed), keys);
        if (!ahead) {
            // Taken one by one until the break; what the run holds beyond it
            // is checked side by side below, as in the runs after it. On one
            // thread, the rest of the run of the break was most of a large
            // search's time: runs grow to hundreds of keys.
            for (auto &list : keys.found) {
                size_t taken = 0;
                while (taken < list.size() && !rivalsOnly)
                    take(list[taken++]);
                list.erase(list.begin(), list.begin() + std::ptrdiff_t(taken));
            }
        }
        if (rivalsOnly)
            checkAfterBreak(keys);
        first = end;
        run = std::min(2 * run, 64 * team);
        if (walked)
            walked(double(first) / double(nKeys));
    }
}

// The width of the distance buckets: half the accuracy the features state, of
// the better side's best where narrow triangles are refused, else of the worse
// side's worst.
double bucketWidth(const Overlap &o, double distanceFactor, double weakAngle)
{
    const cv::Mat_<double> accP = SearchGroup::getAccuracies(o.uniqueP) * distanceFactor;
    const cv::Mat_<double> accG = SearchGroup::getAccuracies(o.uniqueG) * distanceFactor;
    double minP = 0, maxP = 0, minG = 0, maxG = 0;
    if (!accP.empty())
        cv::minMaxLoc(accP, &minP, &maxP);
    if (!accG.empty())
        cv::minMaxLoc(accG, &minG, &maxG);
    return weakAngle != 0.0 ? std::max(minP, minG) / 2.0 : std::max(maxP, maxG) / 2.0;
}

// No scan saw two features farther apart than twice its reach, so no triangle
// with a longer edge lies where one scan of each group looked together;
// between large groups the walk would grow with the fourth power of their
// features, with it about as their number.
double triangleSpan(const Overlap &o)
{
    const double reach = std::max(o.regionP.maxReach, o.regionG.maxReach);
    return reach > 0.0 ? 2.0 * reach * (1.0 + 1e-9) : std::numeric_limits<double>::infinity();
}

// One triangle of each motion: those that pair points alike are one. Two pair
// alike only where they share a pair, so each triangle is compared only with
// the listed ones holding one of its pairs: between two large groups of a
// regular site thousands of motions stand, and comparing each with every
// other took minutes on one thread.
struct Distinct
{
    QList<std::shared_ptr<SearchTriangle>> &list;
    std::vector<PairIndex> indexed;
    std::unordered_map<qint64, std::vector<int>> holding;
    std::vector<int> seen;
    int stamp = 0;
    void add(const std::shared_ptr<SearchTriangle> &t)
    {
        ++stamp;
        for (const auto &pair : t->agreeing) {
            const auto it = holding.find(key(pair));
            if (it == holding.end())
                continue;
            for (int h : it->second) {
                if (seen[size_t(h)] == stamp)
                    continue;
                seen[size_t(h)] = stamp;
                if (indexed[size_t(h)].pairsAlike(*t))
                    return;
            }
        }
        hold(*t);
        list.append(t);
    }
    // Listed already.
    void hold(const SearchTriangle &t)
    {
        const int at = int(indexed.size());
        for (const auto &pair : t.agreeing) {
            auto &holders = holding[key(pair)];
            if (holders.empty() || holders.back() != at)
                holders.push_back(at);
        }
        indexed.emplace_back(t);
        seen.push_back(0);
    }
    static qint64 key(const QPair<int, int> &pair)
    {
        return (qint64(pair.first) << 32) | quint32(pair.second);
    }
};

// Whether one rigid motion lays the pairs of both triangles within
// SearchOptions::kOneAlignment.
bool oneAlignment(const Overlap &o, const SearchTriangle &x, const SearchTriangle &y)
{
    const int n = x.agreeing.size() + y.agreeing.size();
    if (n < 3)
        return false;
    cv::Mat own(3, n, CV_64F), partners(3, n, CV_64F);
    int at = 0;
    for (const SearchTriangle *t : {&x, &y})
        for (const auto &pair : t->agreeing) {
            const cv::Mat_<double> &g = o.posG.at(pair.first), &p = o.posP.at(pair.second);
            for (int r = 0; r < 3; ++r) {
                own.at<double>(r, at) = g(r);
                partners.at<double>(r, at) = p(r);
            }
            ++at;
        }
    cv::Mat fitted;
    if (!cv::computeMotionFromCorrespondencesSVD(own, partners, fitted))
        return false;
    const cv::Mat_<double> M(fitted);
    for (int c = 0; c < n; ++c) {
        double d2 = 0.0;
        for (int r = 0; r < 3; ++r) {
            const double d = M(r, 0) * own.at<double>(0, c) + M(r, 1) * own.at<double>(1, c) +
                             M(r, 2) * own.at<double>(2, c) + M(r, 3) - partners.at<double>(r, c);
            d2 += d * d;
        }
        if (!(d2 <= SearchOptions::kOneAlignment * SearchOptions::kOneAlignment))
            return false;
    }
    return true;
}

// What each motion of the list pairs beyond the pattern: the pairs of points
// that no other distinct motion on more than chance pairs as well.
class BeyondPattern
{
public:
    explicit BeyondPattern(const QList<std::shared_ptr<SearchTriangle>> &result)
    {
        QList<std::shared_ptr<SearchTriangle>> motionsOf;
        Distinct distinct{motionsOf, {}, {}, {}};
        for (const auto &t : result)
            if (t->agreeing.size() > SearchOptions::kChancePairs)
                distinct.add(t);
        for (const auto &t : motionsOf)
            for (const auto &pair : t->agreeing) {
                ++ownPaired[pair.first];
                ++partnerPaired[pair.second];
            }
    }
    int of(const SearchTriangle &t) const
    {
        int count = 0;
        for (const auto &pair : t.agreeing)
            count +=
                ownPaired.value(pair.first) <= 1 && partnerPaired.value(pair.second) <= 1 ? 1 : 0;
        return count;
    }

private:
    QHash<int, int> ownPaired, partnerPaired;
};

// What a rival pairs beyond the pattern, weighed against the chosen motion.
// What refutes a motion speaks against it as what it pairs speaks for it.
// Beside a motion that brings few features where the other group's scans
// looked, one refuted from one spot is no rival at all, as the weighing holds
// no such move an alternative: a storey's scans laid on the floor above stand
// on that floor's scans' spots and miss their floor's own features, and what
// they pair beyond the pattern is the plan the floors share, which no other
// motion of the two groups meets (a rerun of three floors, its stairwell's
// motion pairing three beyond the plan, left two of its three tied scans
// apart). Beside a motion that brings more, it counts what it pairs beyond the
// pattern less what it misses from there. The features a motion brings where
// the other group's scans looked and saw nothing, which refuted it, count
// against it beside a motion that brings few: an upper floor laid on the
// ground floor brings the upper floor's own spheres, while the stairwell's
// motion brings none. Beside a motion that brings as many itself, neither is
// believed over the other.
int rivalWeight(const SearchTriangle &t, int beyond, bool chosenClean)
{
    int against = beyond;
    if (t.refuted && t.spotUnseen > 0)
        against = chosenClean ? 0 : std::max(0, against - t.spotUnseen);
    else if (t.refuted && chosenClean)
        against = std::max(0, against - t.unmatched);
    return against;
}

// A regular layout fits itself shifted by a bay: the features of the pattern
// agree under both motions, and only the others tell them apart. The best
// motion stands when what it pairs beyond the pattern clearly outweighs what
// any rival does; the weighing of the placement judges it again with every
// scan. When it stands it is moved first. own and other receive what the
// chosen motion and its strongest rival pair beyond the pattern; where it
// does not stand, chosenAt and rivalAt the two motions it stands between.
bool standsBeyondPattern(QList<std::shared_ptr<SearchTriangle>> &result, const Overlap &o, int &own,
                         int &other, int &chosenAt, int &rivalAt)
{
    const BeyondPattern beyond(result);
    // The motion that pairs the most beyond the pattern, and whether it
    // outweighs every other the features allow.
    int chosen = -1;
    for (int k = 0; k < result.size(); ++k)
        if (!result[k]->refuted && (chosen < 0 || beyond.of(*result[k]) > own)) {
            chosen = k;
            own = beyond.of(*result[k]);
        }
    if (chosen < 0)
        return false;
    const PairIndex chosenPairs(*result[chosen]);
    // Whether the chosen motion carries no more conflict than a firm one may:
    // only then does a rival's own conflict take from what it pairs.
    const bool chosenClean =
        result[chosen]->unmatched <=
        SearchOptions::kConflictShare * double(result[chosen]->agreeing.size());
    for (int k = 0; k < result.size(); ++k) {
        const SearchTriangle &t = *result[k];
        if (k == chosen ||
            !(chosenPairs.contradicts(t) || (t.refuted && !chosenPairs.pairsAlike(t))) ||
            oneAlignment(o, *result[chosen], t))
            continue;
        const int against = rivalWeight(t, beyond.of(t), chosenClean);
        other = std::max(other, against);
        if (!SearchOptions::outweighs(own, against)) {
            chosenAt = chosen;
            rivalAt = k;
            return false;
        }
    }
    result.move(chosen, 0);
    return true;
}

// The places of the pairs agreed on, for the triangles that leave the search
// only: between the large groups of a long road each candidate kept agrees on
// hundreds of posts, and their places, copied into every one while the search
// ran, held 0.3 GB at its peak.
void place(const Overlap &o, const std::shared_ptr<SearchTriangle> &t)
{
    if (t && t->agreeingOwn.isEmpty())
        placeAgreeing(o, *t);
}

void placeLeaving(const Overlap &o, const QList<std::shared_ptr<SearchTriangle>> &result,
                  const QList<std::shared_ptr<SearchTriangle>> *motions)
{
    for (const auto &t : result)
        place(o, t);
    if (motions)
        for (const auto &t : *motions)
            place(o, t);
}

// The support of the strongest motion that contradicts the first one.
int strongestContradicting(const QList<std::shared_ptr<SearchTriangle>> &result)
{
    int strongest = 0;
    const PairIndex firstPairs(*result.first());
    for (const auto &t : result)
        if (firstPairs.contradicts(*t))
            strongest = std::max(strongest, t->support);
    return strongest;
}

} // namespace

QList<std::shared_ptr<SearchTriangle>> SearchGroup::searchBestFitBucket(
    std::shared_ptr<SearchGroup> partner, double distanceFactor, double leveling, double weakAngle,
    int breakOverlap, bool *ambiguous, int workers, std::shared_ptr<SearchTriangle> *rivalOut,
    QList<std::shared_ptr<SearchTriangle>> *motions, const std::function<void(double)> &walked,
    const Focus *focus, const QSet<const ElementFeature *> *repeatedWithin, qint64 *examined,
    QList<std::shared_ptr<SearchTriangle>> *explanations)
{
    if (ambiguous)
        *ambiguous = false;
    if (explanations)
        explanations->clear();
    if (examined)
        *examined = 0;
    if (motions)
        motions->clear();
    if (!partner)
        return {};
    if (features.size() < 3 || partner->features.size() < 3) {
        qDebug() << "SearchGroup::searchBestFitBucket"
                 << " Not enougth points ref/sp: " << features.size() << "/"
                 << partner->features.size();
        return {};
    }
    const Overlap o(*this, *partner, distanceFactor);
    const int team = std::max(1, workers);
    // The bucket maps as lists of all pairs sorted by key, a pair list of one
    // key in the order a, then b; for every feature of either side the others
    // by their distance from it, so the third corners are found by their
    // edges instead of tried everywhere.
    CandidateWalk walk(*this, *partner, o, partner->featureDistances(o.posP, o.varP),
                       featureDistances(o.posG, o.varG), weakAngle,
                       bucketWidth(o, distanceFactor, weakAngle), triangleSpan(o), team, focus,
                       repeatedWithin);
    if (breakOverlap <= 0)
        return {};
    BucketSearch search(*this, partner, o, walk, leveling, breakOverlap, team);
    search.run(walked);
    if (examined)
        *examined = search.examinedCount();
    QList<std::shared_ptr<SearchTriangle>> result = std::move(search.result);
    validateList(*this, partner, o, result, leveling, SearchOptions::kMinSupport, true, true, team,
                 false);
    if (motions) {
        Distinct distinct{*motions, {}, {}, {}};
        for (const auto &t : *motions)
            distinct.hold(*t);
        for (const auto &t : result)
            distinct.add(t);
    }
    if (!result.isEmpty() && result.first()->refuted) {
        const auto &t = result.first();
        qDebug() << "SearchGroup::searchBestFitBucket"
                 << " Refuted: " << partner->getGroupId() << " <- #" << groupId
                 << " every motion brings features where the other group's scans looked and saw"
                 << " nothing," << t->unmatched << "against" << t->agreeing.size();
        if (rivalOut)
            *rivalOut = t;
        result.clear();
        placeLeaving(o, result, motions);
        return result;
    }
    // What the best motion and its strongest rival pair beyond any pattern.
    int own = 0, other = 0, chosenAt = -1, rivalAt = -1;
    const int rival = SearchTriangle::findRival(result, 0);
    if (rival >= 0 && !standsBeyondPattern(result, o, own, other, chosenAt, rivalAt)) {
        qDebug() << "SearchGroup::searchBestFitBucket"
                 << " Ambiguous: " << partner->getGroupId() << " <- #" << groupId
                 << " another motion explains the features nearly as well, support"
                 << result.first()->support << "against" << strongestContradicting(result)
                 << (result[rival]->refuted ? "(refuted by what it brings in)" : "")
                 << ", beyond the pattern" << own << "against" << other;
        if (ambiguous)
            *ambiguous = true;
        if (rivalOut) {
            *rivalOut = result[rival];
            place(o, *rivalOut);
        }
        if (explanations && chosenAt >= 0)
            for (const int k : {chosenAt, rivalAt}) {
                place(o, result[k]);
                explanations->append(result[k]);
            }
        result.clear();
    }
    // Refuted candidates are no connection.
    for (int k = result.size() - 1; k >= 0; --k)
        if (result[k]->refuted)
            result.removeAt(k);
    placeLeaving(o, result, motions);
    return result;
}
