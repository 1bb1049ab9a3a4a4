#include "PatchletGraph.h"

#include "ParallelWorkers.h"
#include "Patchlet.h"

#include <QDebug>
#include <QHash>

#include <algorithm>
#include <atomic>
#include <numeric>
#include <utility>

namespace {

// Cell rows of one band of the grid whose equal cells a worker joins. Fixed,
// not taken from the thread count: the regions do not depend on the bands
// anyway, and the work stays the same on any machine.
constexpr int kBandRows = 16;

// Direction bins are face ids of the icosphere (320 of them); labels beyond
// this are looked up in the map itself.
constexpr int kMaxTableLabel = 4096;

// Whether bin b is listed as a neighbour of bin a, for the labels of a graph.
class BinTable
{
public:
    BinTable(const QMap<int, QList<int>> &bins, const std::vector<int> &labels) : map(bins)
    {
        for (int l : labels)
            span = std::max(span, l + 1);
        if (span > kMaxTableLabel) {
            span = 0;
            return;
        }
        table.assign(size_t(span) * size_t(span), 0);
        for (auto it = bins.cbegin(); it != bins.cend(); ++it) {
            if (it.key() < 0 || it.key() >= span)
                continue;
            for (int b : it.value())
                if (b >= 0 && b < span)
                    table[size_t(it.key()) * size_t(span) + size_t(b)] = 1;
        }
    }
    bool near(int a, int b) const
    {
        if (a >= 0 && b >= 0 && a < span && b < span)
            return table[size_t(a) * size_t(span) + size_t(b)] != 0;
        // value(): looking a label up must not add it to the caller's map.
        return map.value(a).contains(b);
    }

private:
    const QMap<int, QList<int>> &map;
    int span = 0;
    std::vector<char> table;
};

} // namespace

void PatchletGraph::initNodes(int n)
{
    label.assign(size_t(n), -1);
    cellCount.assign(size_t(n), 1);
    next.assign(size_t(n), -1);
    tail.resize(size_t(n));
    std::iota(tail.begin(), tail.end(), 0);
    parent = tail;
    links.assign(size_t(n), {});
    seen.assign(size_t(n), -1);
    order = tail;
}

PatchletGraph::PatchletGraph(const QList<std::shared_ptr<Patchlet>> &patchlets) : source(patchlets)
{
    const int n = patchlets.size();
    initNodes(n);
    QHash<const Patchlet *, int> index;
    index.reserve(n);
    for (int i = 0; i < n; ++i)
        index.insert(patchlets[i].get(), i);
    for (int i = 0; i < n; ++i) {
        const Patchlet &p = *patchlets[i];
        label[size_t(i)] = p.label;
        cellCount[size_t(i)] = p.cells.size();
        std::vector<int> &l = links[size_t(i)];
        l.reserve(size_t(p.neighbours.size()));
        for (const std::shared_ptr<Patchlet> &q : p.neighbours) {
            const int j = index.value(q.get(), -1);
            if (j >= 0 && j != i)
                l.push_back(j);
        }
        // The set's order is its hash order; the merge must not see it.
        std::sort(l.begin(), l.end());
    }
}

PatchletGraph::PatchletGraph(const cv::Mat_<int> &labels, int workers)
    : threads(std::max(1, workers))
{
    const int Gr = labels.rows, Gc = labels.cols;
    gridRows = Gr;
    gridCols = Gc;
    const int cells = Gr * Gc;
    std::vector<int> nodeOf(size_t(std::max(cells, 0)), -1);
    for (int g = cells - 1; g >= 0; --g)
        if (labels(g / Gc, g % Gc) >= 0) {
            nodeOf[size_t(g)] = int(cellOf.size());
            cellOf.push_back(g);
        }
    const int n = int(cellOf.size());
    initNodes(n);
    for (int i = 0; i < n; ++i) {
        const int g = cellOf[size_t(i)];
        label[size_t(i)] = labels(g / Gc, g % Gc);
    }
    mergeEqualCells(labels, nodeOf, threads);
}

void PatchletGraph::mergeEqualCells(const cv::Mat_<int> &labels, const std::vector<int> &nodeOf,
                                    int threads)
{
    const int Gr = gridRows, Gc = gridCols;
    const int n = int(cellOf.size());
    // Union-find over the cells; a region's root is its highest cell, which
    // is its node of the lowest index.
    std::vector<int> up(size_t(std::max(Gr * Gc, 0)), -1);
    auto findCell = [&up](int g) {
        while (up[size_t(g)] != g) {
            up[size_t(g)] = up[size_t(up[size_t(g)])];
            g = up[size_t(g)];
        }
        return g;
    };
    auto unite = [&](int a, int b) {
        a = findCell(a);
        b = findCell(b);
        if (a == b)
            return;
        if (a < b)
            std::swap(a, b);
        up[size_t(b)] = a;
    };
    // Within a band every link stays inside the band: the workers touch
    // disjoint parts of up.
    const int bands = (Gr + kBandRows - 1) / kBandRows;
    runWorkers(std::min(threads, bands), [&](int worker, int workers) {
        for (int b = worker; b < bands; b += workers) {
            const int r0 = b * kBandRows, r1 = std::min(Gr, r0 + kBandRows);
            for (int r = r0; r < r1; ++r)
                for (int c = 0; c < Gc; ++c) {
                    const int l = labels(r, c);
                    if (l < 0)
                        continue;
                    const int g = r * Gc + c;
                    up[size_t(g)] = g;
                    if (c > 0 && labels(r, c - 1) == l)
                        unite(g, g - 1);
                    if (r > r0 && labels(r - 1, c) == l)
                        unite(g, g - Gc);
                }
        }
    });
    // The bands' borders, on this thread.
    for (int b = 1; b < bands; ++b) {
        const int r = b * kBandRows;
        for (int c = 0; c < Gc; ++c) {
            const int l = labels(r, c);
            if (l >= 0 && labels(r - 1, c) == l)
                unite(r * Gc + c, (r - 1) * Gc + c);
        }
    }
    // Read only from here on: roots are found without shortening paths.
    auto rootOf = [&up](int g) {
        while (up[size_t(g)] != g)
            g = up[size_t(g)];
        return g;
    };
    runWorkers(threads, [&](int worker, int workers) {
        for (int i = worker; i < n; i += workers)
            parent[size_t(i)] = nodeOf[size_t(rootOf(cellOf[size_t(i)]))];
    });
    // Each region's cells in the order of their nodes, its keeper first.
    int merged = 0;
    for (int i = 0; i < n; ++i) {
        const int r = parent[size_t(i)];
        if (r == i)
            continue;
        next[size_t(tail[size_t(r)])] = i;
        tail[size_t(r)] = i;
        ++cellCount[size_t(r)];
        ++merged;
    }
    // Links between touching regions, from the right and lower neighbour of
    // every cell, both ways; their order does not matter to the merge. Each
    // worker files the links it finds by the worker that will own the
    // region they start from, so every region's list is filled by one.
    const int W = std::max(1, std::min(threads, bands));
    std::vector<std::vector<std::pair<int, int>>> pairs(size_t(W) * size_t(W));
    runWorkers(W, [&](int worker, int workers) {
        std::vector<std::pair<int, int>> *out = &pairs[size_t(worker) * size_t(workers)];
        for (int b = worker; b < bands; b += workers) {
            const int r0 = b * kBandRows, r1 = std::min(Gr, r0 + kBandRows);
            for (int r = r0; r < r1; ++r)
                for (int c = 0; c < Gc; ++c) {
                    const int g = r * Gc + c;
                    const int i = nodeOf[size_t(g)];
                    if (i < 0)
                        continue;
                    const int p = parent[size_t(i)];
                    const int around[2] = {c + 1 < Gc ? g + 1 : -1, r + 1 < Gr ? g + Gc : -1};
                    for (int h : around) {
                        const int j = h >= 0 ? nodeOf[size_t(h)] : -1;
                        if (j < 0 || parent[size_t(j)] == p)
                            continue;
                        const int q = parent[size_t(j)];
                        out[p % workers].emplace_back(p, q);
                        out[q % workers].emplace_back(q, p);
                    }
                }
        }
    });
    runWorkers(W, [&](int worker, int workers) {
        for (int from = 0; from < workers; ++from)
            for (const auto &[a, b] : pairs[size_t(from) * size_t(workers) + size_t(worker)])
                links[size_t(a)].push_back(b);
    });
    order.erase(std::remove_if(order.begin(), order.end(),
                               [this](int i) { return parent[size_t(i)] != i; }),
                order.end());
    equalLabelsMerged = true;
    qDebug() << "MergeCount: " << merged << "GraphSize: " << order.size();
}

int PatchletGraph::find(int i) const
{
    while (parent[size_t(i)] != i) {
        parent[size_t(i)] = parent[size_t(parent[size_t(i)])];
        i = parent[size_t(i)];
    }
    return i;
}

const std::vector<int> &PatchletGraph::resolve(int p) const
{
    ++epoch;
    std::vector<int> &l = links[size_t(p)];
    size_t kept = 0;
    for (size_t r = 0; r < l.size(); ++r) {
        const int q = find(l[r]);
        if (q == p || seen[size_t(q)] == epoch)
            continue;
        seen[size_t(q)] = epoch;
        l[kept++] = q;
    }
    l.resize(kept);
    return l;
}

void PatchletGraph::absorb(int keeper, int absorbed)
{
    const size_t k = size_t(keeper), a = size_t(absorbed);
    parent[a] = keeper;
    cellCount[k] += cellCount[a];
    next[size_t(tail[k])] = absorbed;
    tail[k] = tail[a];
    // Stale entries (links to either of the two) resolve to the keeper and
    // fall out the next time its links are searched.
    if (links[a].size() > links[k].size())
        links[a].swap(links[k]);
    links[k].insert(links[k].end(), links[a].begin(), links[a].end());
    std::vector<int>().swap(links[a]);
}

void PatchletGraph::compact()
{
    order.erase(std::remove(order.begin(), order.end(), -1), order.end());
}

void PatchletGraph::mergeEqualLabels()
{
    const int n = int(parent.size());
    // The lowest index of a region becomes its root.
    auto unite = [this](int a, int b) {
        a = find(a);
        b = find(b);
        if (a == b)
            return;
        if (a > b)
            std::swap(a, b);
        parent[size_t(b)] = a;
    };
    for (int i = 0; i < n; ++i)
        for (int j : links[size_t(i)])
            if (label[size_t(j)] == label[size_t(i)])
                unite(i, j);
    // Each region's runs in the order of their nodes, its keeper first, as
    // the grid's bands give them.
    int merged = 0;
    for (int i = 0; i < n; ++i) {
        const int r = find(i);
        if (r == i)
            continue;
        const size_t k = size_t(r), a = size_t(i);
        next[size_t(tail[k])] = i;
        tail[k] = tail[a];
        cellCount[k] += cellCount[a];
        links[k].insert(links[k].end(), links[a].begin(), links[a].end());
        std::vector<int>().swap(links[a]);
        ++merged;
    }
    order.erase(std::remove_if(order.begin(), order.end(), [this](int i) { return find(i) != i; }),
                order.end());
    equalLabelsMerged = true;
    qDebug() << "MergeCount: " << merged << "GraphSize: " << order.size();
}

void PatchletGraph::merge(const QMap<int, QList<int>> &neighbourBins)
{
    if (!equalLabelsMerged)
        mergeEqualLabels();
    int count = 0;

    // Neighbouring bins: the list sorted by size, larger first (equal sizes
    // by index), walked backwards; a node goes into its largest neighbour of
    // a neighbouring bin (equal sizes: the first by index).
    const BinTable bins(neighbourBins, label);
    do {
        count = 0;
        std::sort(order.begin(), order.end(), [this](int a, int b) {
            return cellCount[size_t(a)] != cellCount[size_t(b)]
                       ? cellCount[size_t(a)] > cellCount[size_t(b)]
                       : a < b;
        });
        for (int i = int(order.size()) - 1; i >= 0; --i) {
            const int p = order[size_t(i)];
            int partner = -1;
            for (int q : resolve(p)) {
                if (!bins.near(label[size_t(q)], label[size_t(p)]))
                    continue;
                if (partner < 0 || cellCount[size_t(q)] > cellCount[size_t(partner)] ||
                    (cellCount[size_t(q)] == cellCount[size_t(partner)] && q < partner))
                    partner = q;
            }
            if (partner < 0)
                continue;
            absorb(partner, p);
            order[size_t(i)] = -1;
            ++count;
        }
        compact();
        qDebug() << "MergeCount: " << count << "GraphSize: " << order.size();
    } while (count > 0);
}

void PatchletGraph::writeBack(QList<std::shared_ptr<Patchlet>> &patchlets) const
{
    QList<std::shared_ptr<Patchlet>> result;
    result.reserve(int(order.size()));
    for (int k : order) {
        Patchlet &p = *source[k];
        // The keeper's own cells come first; it was never absorbed, so its
        // lists are still its own.
        p.cells.reserve(cellCount[size_t(k)]);
        for (int j = next[size_t(k)]; j >= 0; j = next[size_t(j)]) {
            const Patchlet &a = *source[j];
            p.cells += a.cells;
            p.points += a.points;
            p.normals += a.normals;
        }
        result << source[k];
    }
    for (int k : order) {
        Patchlet &p = *source[k];
        p.neighbours.clear();
        for (int q : resolve(k))
            p.neighbours.insert(source[q]);
    }
    for (int i = 0; i < source.size(); ++i)
        if (parent[size_t(i)] != i)
            source[i]->neighbours.clear();
    patchlets = result;
}

QList<std::shared_ptr<Patchlet>>
PatchletGraph::toPatchlets(const cv::Mat_<cv::Vec3d> &meanPoints,
                           const cv::Mat_<cv::Vec3d> &meanNormals) const
{
    const int cols = gridCols;
    const bool withPoints = meanPoints.rows == gridRows && meanPoints.cols == gridCols;
    const bool withNormals = meanNormals.rows == gridRows && meanNormals.cols == gridCols;
    std::vector<std::shared_ptr<Patchlet>> made(label.size());
    // Every cell's point and normal is copied into its patchlet's vectors:
    // the patchlets are filled on several workers, the largest first, each
    // by one worker.
    std::vector<int> largestFirst(order);
    std::stable_sort(largestFirst.begin(), largestFirst.end(),
                     [this](int a, int b) { return cellCount[size_t(a)] > cellCount[size_t(b)]; });
    std::atomic<size_t> nextPatchlet{0};
    runWorkers(std::min(threads, int(largestFirst.size())), [&](int, int) {
        for (size_t i = nextPatchlet++; i < largestFirst.size(); i = nextPatchlet++) {
            const int k = largestFirst[i];
            auto p = std::make_shared<Patchlet>();
            p->label = label[size_t(k)];
            p->cells.reserve(cellCount[size_t(k)]);
            if (withPoints)
                p->points.reserve(cellCount[size_t(k)]);
            if (withNormals)
                p->normals.reserve(cellCount[size_t(k)]);
            for (int j = k; j >= 0; j = next[size_t(j)]) {
                const int g = cellOf[size_t(j)];
                p->cells << g;
                if (withPoints)
                    p->points << meanPoints(g / cols, g % cols);
                if (withNormals)
                    p->normals << meanNormals(g / cols, g % cols);
            }
            made[size_t(k)] = std::move(p);
        }
    });
    QList<std::shared_ptr<Patchlet>> result;
    result.reserve(int(order.size()));
    for (int k : order)
        result << made[size_t(k)];
    for (int k : order)
        for (int q : resolve(k))
            made[size_t(k)]->neighbours.insert(made[size_t(q)]);
    return result;
}
