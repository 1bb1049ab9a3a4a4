/*
 * Lays the joins out as a tree from one root and puts the features of the reached elements into
 * one frame, where they can be looked up by place. The tree marks what no join reaches with a
 * negative depth, and PlacedFeatures skips elements whose depth is negative, so the depths must
 * exist before the features are gathered. Scan features go through scanPose and placedPosition,
 * then get a name id and are filed in cells. The comparisons of poses and of named feature sets
 * hold no state and work on what the caller hands them.
 */
#include "SearchPlacement.h"

#include "elements/ElementFeatures.h"
#include "elements/ElementRegisterScan.h"
#include "matrix/matrixMotions.h"

#include <QHash>

#include <algorithm>
#include <cmath>

namespace searchplacement {

cv::Mat scanPose(const std::shared_ptr<Element> &e)
{
    // Stays empty for anything but a scan, so the size test at the end turns away other elements
    // and scans without a 4x4 motion alike.
    cv::Mat pose;
    if (e->getType() == ElementType::Scan)
        std::static_pointer_cast<ElementScan>(e)->getMotion().convertTo(pose, CV_64F);
    return pose.rows == 4 && pose.cols == 4 ? pose : cv::Mat();
}

cv::Vec3d placedPosition(const cv::Mat &pose, const cv::Mat &position)
{
    const cv::Mat_<double> x = SearchGroup::toHomogeneous(position);
    // A position that gives no homogeneous point becomes NaN, which FeatureCells and Box leave
    // out.
    if (x.empty())
        return cv::Vec3d(NAN, NAN, NAN);
    const cv::Mat_<double> g = cv::Mat_<double>(pose) * x;
    return cv::Vec3d(g(0), g(1), g(2));
}

// Depth comes from a breadth-first pass, the intervals from a depth-first one. With root 0,
// children 1 and 2, and 3 below 1, the walk is 0, 1, 3, 2: node 1 gets the interval [1, 3), which
// holds 3 (at 2) but not 2 (at 3).
PlacementTree::PlacementTree(int n, int root,
                             const std::vector<std::vector<std::pair<int, bool>>> &next)
    : n(n), root(root), parent(static_cast<size_t>(n), -1), depth(static_cast<size_t>(n), -1),
      weighed(static_cast<size_t>(n), 0), children(static_cast<size_t>(n)),
      first(static_cast<size_t>(n), -1), last(static_cast<size_t>(n), -1),
      stamp(static_cast<size_t>(n), -1)
{
    depth[size_t(root)] = 0;
    std::vector<int> queue{root};
    // Goes by index because the queue grows inside the loop, which would invalidate iterators.
    for (size_t k = 0; k < queue.size(); ++k) {
        const int x = queue[k];
        // The first join to reach an element becomes its way up and decides weighed; joins that
        // would close a loop are left out of the tree.
        for (const auto &[y, w] : next[size_t(x)])
            if (depth[size_t(y)] < 0) {
                depth[size_t(y)] = depth[size_t(x)] + 1;
                parent[size_t(y)] = x;
                weighed[size_t(y)] = w ? 1 : 0;
                children[size_t(x)].push_back(y);
                queue.push_back(y);
            }
    }
    {
        // An explicit stack, each entry with the next child to visit, so a long chain of scans
        // cannot exhaust the call stack.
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
                // Set once the whole subtree is in the walk, so it is one past the subtree's end;
                // a leaf gets first + 1.
                last[size_t(x)] = int(walk.size());
                stack.pop_back();
            }
        }
    }
    walked = int(walk.size());
}

void PlacementTree::acrossWays(const std::vector<int> &nodes, const std::function<void(int)> &edge)
{
    int top = -1;
    for (const int x : nodes) {
        // An unreached node has no parent to climb to, and meet would index with -1.
        if (depth[size_t(x)] < 0)
            continue;
        if (top < 0) {
            top = x;
            continue;
        }
        // Folding meet over the nodes gives their lowest common ancestor; joins above it part none
        // of them.
        top = meet(top, x);
    }
    if (top < 0)
        return;
    // A fresh number per call saves clearing the stamps. A nested call on the same tree from edge
    // would overwrite them, and joins could then be reported twice.
    const int s = stamps++;
    for (const int x : nodes)
        for (int y = x; depth[size_t(y)] >= 0 && y != top && stamp[size_t(y)] != s;
             y = parent[size_t(y)]) {
            stamp[size_t(y)] = s;
            edge(y);
        }
}

PlacedFeatures::PlacedFeatures(const QList<std::shared_ptr<Element>> &elements,
                               const std::vector<int> &depth,
                               const QSet<const ElementFeature *> &repeated)
    : featuresOf(static_cast<size_t>(elements.size())),
      poses(static_cast<size_t>(elements.size()), cv::Matx44d::eye()),
      sigmaOf(static_cast<size_t>(elements.size()), 0.0),
      cells(0, [](size_t) { return cv::Vec3d(); })
{
    const int n = elements.size();
    auto addFeature = [&](int node, const std::shared_ptr<ElementFeature> &f, const cv::Vec3d &at) {
        sigmaOf[size_t(node)] = std::max(sigmaOf[size_t(node)], f->getExpAccuracy());
        // A new name takes the next free id, a known one keeps its own, so features named alike on
        // different scans share an id.
        const int id = nameIds.value(f->getName(), nameIds.size());
        nameIds.insert(f->getName(), id);
        featuresOf[size_t(node)].push_back(int(features.size()));
        features.push_back(
            {node, id, at, repeated.contains(f.get()), SearchGroup::boardNormal(f) != cv::Vec3d()});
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
    // Filed only now, when features is complete; the cells keep indices into it and do not follow
    // later changes.
    cells = FeatureCells(features.size(), [&](size_t k) { return features[k].at; });
}

// Whether two poses put a scan at one place.
bool samePlace(const cv::Matx44d &a, const cv::Matx44d &b)
{
    // Limits hold per entry, not for the whole distance: a shift of 0.04 m on all three axes
    // passes, though it is 0.07 m long.
    for (int r = 0; r < 3; ++r) {
        for (int c = 0; c < 3; ++c)
            if (std::abs(a(r, c) - b(r, c)) > SearchOptions::kSamePlaceTurn)
                return false;
        if (std::abs(a(r, 3) - b(r, 3)) > SearchOptions::kSamePlaceShift)
            return false;
    }
    return true;
}

// What agrees between the features of two scans, as placed, by name: the
// chance that one of the lower scan's features meets one of the upper's comes
// from the density of the upper one's where the two overlap (the box the
// features named alike span), within what those met in. Where they overlap,
// features that cluster (a room's furniture) meet by chance more often than
// the scan's features spread over all it saw would say.
searchevidence::Agreement agreementBetween(const std::vector<std::pair<int, cv::Vec3d>> &lower,
                                           const std::vector<std::pair<int, cv::Vec3d>> &upper,
                                           double sigma)
{
    // The difference of two positions, each with error sigma, spreads by sqrt(2) sigma; the widest
    // gap between features named alike may raise this below.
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
    // One shared feature spans only a point and none leaves the box empty, so the box of all of
    // upper's features stands in.
    if (named < 2)
        for (const auto &[name, at] : upper)
            overlap.add(at);
    std::vector<cv::Vec3d> there;
    for (const auto &[name, at] : upper)
        if (overlap.near(at, r))
            there.push_back(at);
    // Counts lower's features that had a chance to meet one of upper's, those that did included:
    // their partners lie in the box, at most r away.
    int placed = 0;
    for (const auto &[name, at] : lower)
        placed += overlap.near(at, r) ? 1 : 0;
    searchevidence::Agreement e;
    e.agreeing = named;
    e.placed = placed;
    // Features that state no accuracy, met exactly, give no radius to judge
    // chance in: their agreement is no evidence rather than certain.
    e.chance =
        r > 0.0 ? searchevidence::chanceOfAgreement(searchevidence::densityOf(there, r), r) : 1.0;
    return e;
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

} // namespace searchplacement
