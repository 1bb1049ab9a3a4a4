#include "geometry/kdtree.h"

#include "foundation/cputimer.h"

#include <QDebug>

#include <algorithm>
#include <cmath>
#include <limits>

namespace {

// Every split halves its index range by position, so a tree over at most
// 2^31 points is never deeper than 31 levels; the work areas hold 64.
constexpr int maxLevels = 64;

} // namespace

CKDTree::CKDTree() : searchDim(-1), depth(-1)
{}

double CKDTree::qselect3way(int *items, int l, int r, const double *column, int k, int depth)
{
    // Iterative: every round continues in the part that holds k, so no
    // recursion depth grows with unlucky pivots.
    const int l0 = l, r0 = r;
    while (l < r) {
        ++depth;
        if (depth % 100 == 0)
            qDebug() << "RecureDepth: " << depth << "L/R: " << l << r;
        std::swap(items[(l + r) / 2], items[r]);
        const double v = column[items[r]];
        // Bentley-McIlroy partition: equal keys gathered at both ends, then
        // moved next to the pivot.
        int i = l - 1, j = r, p = l - 1, q = r;
        for (;;) {
            while (column[items[++i]] < v) {
            }
            while (v < column[items[--j]]) {
                if (j == l)
                    break;
            }
            if (i >= j)
                break;
            std::swap(items[i], items[j]);
            if (column[items[i]] == v)
                std::swap(items[++p], items[i]);
            if (column[items[j]] == v)
                std::swap(items[j], items[--q]);
        }
        std::swap(items[i], items[r]);
        int lt = i - 1, gt = i + 1;
        for (int m = l; m < p; ++m, --lt)
            std::swap(items[m], items[lt]);
        for (int m = r - 1; m > q; --m, ++gt)
            std::swap(items[m], items[gt]);
        // [l, lt] below or equal v, (lt, gt) equal v, [gt, r] above or equal v.
        if (k <= lt)
            r = lt;
        else if (k >= gt)
            l = gt;
        else
            break;
    }
    // The build reads the range's ends as its smallest and largest values.
    for (int m = l0 + 1; m <= r0; ++m) {
        if (column[items[m]] < column[items[l0]])
            std::swap(items[m], items[l0]);
    }
    for (int m = r0 - 1; m >= l0; --m) {
        if (column[items[m]] > column[items[r0]])
            std::swap(items[m], items[r0]);
    }
    return column[items[k]];
}

void CKDTree::buildTree(const cv::Mat &pts, int maxDims)
{
    TicTocHelper timer("Build KDTree");
    CV_Assert(pts.type() == CV_64F && !pts.empty());
    nodes.clear();
    points = pts.clone();
    const int n = points.rows, D = points.cols;
    searchDim = maxDims < 0 ? D : std::min(D, maxDims);
    CV_Assert(searchDim >= 1);
    depth = 0;
    origin = points.row(0).clone();
    for (int r = 0; r < n; ++r)
        points.row(r) -= origin;

    // Columns of the split coordinates, contiguous for the selection.
    cv::Mat_<double> columns = cv::Mat(points.colRange(0, searchDim).t()).clone();
    std::vector<int> items(n);
    for (int i = 0; i < n; ++i)
        items[i] = i;

    struct Entry
    {
        int s, e, node, d;
    };
    Entry stack[maxLevels] = {};
    // Per stack level and coordinate: sum and sum of squares of the entry's points.
    std::vector<double> stats(size_t(maxLevels) * searchDim * 2, 0.0);
    auto sums = [&](int level) { return &stats[size_t(level) * searchDim * 2]; };
    auto fill = [&](int level, int s, int e) {
        double *S = sums(level);
        std::fill(S, S + 2 * searchDim, 0.0);
        for (int i = s; i <= e; ++i) {
            const double *p = points[items[i]];
            for (int c = 0; c < searchDim; ++c) {
                S[2 * c] += p[c];
                S[2 * c + 1] += p[c] * p[c];
            }
        }
    };

    nodes.reserve(size_t(2 * n - 1));
    nodes.push_back(Node());
    fill(0, 0, n - 1);
    int top = 0;
    stack[0] = {0, n - 1, 0, 0};
    while (top >= 0) {
        const Entry en = stack[top];
        if (en.s == en.e) {
            nodes[en.node].dim = ~items[en.s];
            depth = std::max(depth, en.d);
            --top;
            continue;
        }
        const int cnt = en.e - en.s + 1;
        const double *S = sums(top);
        int dim = 0;
        double best = -1.0;
        for (int c = 0; c < searchDim; ++c) {
            const double mean = S[2 * c] / cnt;
            const double var = S[2 * c + 1] / cnt - mean * mean;
            if (var > best) {
                best = var;
                dim = c;
            }
        }
        const int left = int(nodes.size());
        nodes.push_back(Node());
        nodes.push_back(Node());
        Node &node = nodes[en.node];
        node.dim = dim;
        node.left = left;
        node.right = left + 1;
        const int m = (en.s + en.e) / 2;
        const double *col = columns[dim];
        node.split = qselect3way(items.data(), en.s, en.e, col, m, 0);
        node.lower = col[items[en.s]];
        node.upper = col[items[en.e]];
        for (int i = en.s; i <= en.e; ++i) {
            const double v = col[items[i]];
            if (v < node.lower)
                qDebug() << i << " Left Ups: " << node.lower << v;
            if (v > node.upper)
                qDebug() << i << " Right Ups: " << node.upper << v;
        }
        fill(top + 1, m + 1, en.e);
        double *lowerSums = sums(top);
        const double *upperSums = sums(top + 1);
        for (int c = 0; c < 2 * searchDim; ++c)
            lowerSums[c] -= upperSums[c];
        stack[top] = {en.s, m, left, en.d + 1};
        stack[top + 1] = {m + 1, en.e, left + 1, en.d + 1};
        ++top;
    }
}

int CKDTree::knnSearch(const double *query, int k, int *indices, double *distances) const
{
    if (origin.cols < searchDim)
        return -1;
    if (nodes.empty() || k < 1 || searchDim < 1 || !query)
        return 0;
    const int dims = searchDim;
    double q[maxLevels];
    std::vector<double> qLarge;
    double *qq = q;
    if (dims > maxLevels) {
        qLarge.resize(size_t(dims));
        qq = qLarge.data();
    }
    for (int c = 0; c < dims; ++c)
        qq[c] = query[c] - origin(0, c);

    const int kk = std::min(k, points.rows);
    std::vector<int> rowsFound(size_t(kk), -1);
    std::vector<double> d2Found(size_t(kk), std::numeric_limits<double>::max());
    int found = 0;
    double bound = std::numeric_limits<double>::max();

    // Depth-first: the near child is walked at once, the far one waits on the
    // stack. One far child per level of the current path, so the stack never
    // holds more than depth entries.
    int stack[maxLevels + 1];
    int top = 0;
    int cur = 0;
    for (;;) {
        const Node *node = &nodes[size_t(cur)];
        while (node->dim >= 0) {
            if (node->split >= qq[node->dim]) {
                stack[top++] = node->right;
                cur = node->left;
            } else {
                stack[top++] = node->left;
                cur = node->right;
            }
            node = &nodes[size_t(cur)];
        }
        if (node->enabled) {
            const int row = ~node->dim;
            const double *p = points[row];
            double d2 = 0.0;
            for (int c = 0; c < dims; ++c) {
                const double dc = qq[c] - p[c];
                d2 += dc * dc;
            }
            if (d2 < bound) {
                int at = found == kk ? kk - 1 : found++;
                rowsFound[size_t(at)] = row;
                d2Found[size_t(at)] = d2;
                // Insert in ascending order, after entries of equal distance.
                while (at > 0 && d2Found[size_t(at - 1)] > d2Found[size_t(at)]) {
                    std::swap(d2Found[size_t(at - 1)], d2Found[size_t(at)]);
                    std::swap(rowsFound[size_t(at - 1)], rowsFound[size_t(at)]);
                    --at;
                }
                if (found == kk)
                    bound = d2Found[size_t(kk - 1)];
            }
        }
        // Next waiting subtree that can still hold a nearer point: all its
        // points lie in [lower, upper] along its split coordinate, so the
        // query's distance to that interval bounds theirs from below.
        cur = -1;
        while (top > 0) {
            const int candidate = stack[--top];
            const Node &e = nodes[size_t(candidate)];
            if (e.dim >= 0) {
                const double v = qq[e.dim];
                const double gap = v < e.lower ? e.lower - v : (v > e.upper ? v - e.upper : 0.0);
                if (gap * gap >= bound)
                    continue;
            }
            cur = candidate;
            break;
        }
        if (cur < 0)
            break;
    }

    for (int i = 0; i < k; ++i) {
        if (indices)
            indices[i] = i < found ? rowsFound[size_t(i)] : -1;
        if (distances)
            distances[i] =
                i < found ? std::sqrt(d2Found[size_t(i)]) : std::numeric_limits<double>::max();
    }
    return found;
}
