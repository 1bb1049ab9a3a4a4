#pragma once

#include "SearchEvidence.h"
#include "SearchGroup.h"

#include <QHash>
#include <QList>
#include <QSet>
#include <QString>

#include <opencv2/core.hpp>

#include <algorithm>
#include <array>
#include <cmath>
#include <functional>
#include <limits>
#include <memory>
#include <unordered_map>
#include <utility>
#include <vector>

class Element;
class ElementFeature;

// The placement as the constellation search holds and weighs it: the joins
// as a tree from the datum, the features as the placed poses put them, and
// the cells and boxes that find what lies near a place.
namespace searchplacement {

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
        around.assign(occupied.size(), 0);
        for (const auto &[c, points] : cells)
            for (qint64 i = -1; i <= 1; ++i)
                for (qint64 j = -1; j <= 1; ++j)
                    for (qint64 k = -1; k <= 1; ++k) {
                        const size_t bit = bitOf(Key{c[0] + i, c[1] + j, c[2] + k}) & mask;
                        around[bit / 64] |= quint64(1) << (bit % 64);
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

    // Whether near(x, r) may find a point, for r well under a cell: one mark
    // tells whether a point lies in x's cell or the cells next to it, which
    // hold every cell near(x, r) visits. The weighing asks this billions of
    // times on a long road, nearly always of a place that holds nothing.
    bool mayHold(const cv::Vec3d &x, double r) const
    {
        if (!(r <= 0.8 * kCell))
            return true;
        const size_t bit = bitOf(key(x)) & mask;
        return around[bit / 64] >> (bit % 64) & 1;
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
        const double q = std::min(std::max(v * (1.0 / kCell), -4e15), 4e15);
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
    // The same for the cells next to one that holds a point, and for it.
    std::vector<quint64> around;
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

// Whether two poses put a scan at one place: what it saw within its reach
// then lies a few centimetres apart at most.
bool samePlace(const cv::Matx44d &a, const cv::Matx44d &b);

// What agrees between two sets of placed features, by name (those of lower
// named as one of upper coincide with it): the chance that one of lower's
// meets one of upper's comes from the density of upper's where the two
// overlap (the box the features named alike span), within what those met
// in, at least sigma's reach.
searchevidence::Agreement agreementBetween(const std::vector<std::pair<int, cv::Vec3d>> &lower,
                                           const std::vector<std::pair<int, cv::Vec3d>> &upper,
                                           double sigma);

// A motion as its shift and turn, for the log.
QString motionText(const cv::Mat_<double> &m);

// The pose of a scan in its group's frame; empty for any other element and
// for a scan without one.
cv::Mat scanPose(const std::shared_ptr<Element> &e);
cv::Vec3d placedPosition(const cv::Mat &pose, const cv::Mat &position);

// The joins as a tree from the datum: each element but the datum hangs on
// the join to its parent, and the elements below it are one interval of a
// walk of the tree.
struct PlacementTree
{
    // next: by element, the elements a join ties it to, and whether that
    // join is weighed.
    PlacementTree(int n, int root, const std::vector<std::vector<std::pair<int, bool>>> &next);

    int n = 0, root = -1;
    std::vector<int> parent, depth;
    std::vector<char> weighed;
    std::vector<std::vector<int>> children;
    std::vector<int> first, last, walk;
    // Elements no join reaches from the datum are not in the walk.
    int walked = 0;

    bool below(int c, int x) const
    {
        return first[size_t(x)] >= first[size_t(c)] && first[size_t(x)] < last[size_t(c)];
    }
    // Where the ways up from two nodes of the tree meet.
    int meet(int x, int y) const
    {
        while (x != y) {
            if (depth[size_t(x)] >= depth[size_t(y)])
                x = parent[size_t(x)];
            else
                y = parent[size_t(y)];
        }
        return x;
    }
    // By node, the nearest join on its way up (its own included) that
    // meets the test, by the element below it; -1 for none. A parent
    // comes before its children in the walk.
    template <typename Meets> std::vector<int> nearestOnTheWayUp(const Meets &meets) const
    {
        std::vector<int> nearest(static_cast<size_t>(n), -1);
        for (const int c : walk)
            if (depth[size_t(c)] > 0)
                nearest[size_t(c)] = meets(c) ? c : nearest[size_t(parent[size_t(c)])];
        return nearest;
    }
    // Calls edge once for every join (by the element below it) on the
    // ways between the nodes: the joins that part some of them.
    void acrossWays(const std::vector<int> &nodes, const std::function<void(int)> &edge);
    // The stamp of each node by the last acrossWays that passed it.
    std::vector<int> stamp;
    int stamps = 0;
};

// Every feature as placed, by its name.
struct PlacedFeatures
{
    PlacedFeatures(const QList<std::shared_ptr<Element>> &elements, const std::vector<int> &depth,
                   const QSet<const ElementFeature *> &repeated);

    struct Feature
    {
        int node, name;
        cv::Vec3d at;
        bool repeated, board;
    };
    std::vector<Feature> features;
    std::vector<std::vector<int>> featuresOf;
    QHash<QString, int> nameIds;
    std::vector<cv::Matx44d> poses;
    // By node, the largest stated accuracy of its features (metres).
    std::vector<double> sigmaOf;
    FeatureCells cells;

    // Where M puts a point (summed in the order a product of the whole
    // matrices sums, so the places are the same to the last bit), and
    // whether a feature that counts lies within agree2 (squared) of a
    // point.
    static cv::Vec3d movedBy(const cv::Matx44d &M, const cv::Vec3d &p)
    {
        return cv::Vec3d(M(0, 0) * p[0] + M(0, 1) * p[1] + M(0, 2) * p[2] + M(0, 3),
                         M(1, 0) * p[0] + M(1, 1) * p[1] + M(1, 2) * p[2] + M(1, 3),
                         M(2, 0) * p[0] + M(2, 1) * p[1] + M(2, 2) * p[2] + M(2, 3));
    }
    template <typename Counts>
    bool meets(const cv::Vec3d &at, double agree2, const Counts &counts) const
    {
        bool there = false;
        cells.near(at, std::sqrt(agree2), [&](size_t o) {
            const Feature &h = features[o];
            const cv::Vec3d d = h.at - at;
            there = there || (counts(h) && d.dot(d) < agree2);
        });
        return there;
    }
    // The placed features of a node.
    std::vector<cv::Vec3d> placedOf(int node) const
    {
        std::vector<cv::Vec3d> at;
        for (const int f : featuresOf[size_t(node)])
            at.push_back(features[size_t(f)].at);
        return at;
    }
};

} // namespace searchplacement
