#include "SearchTriangle.h"

#include "elements/ElementFeatures.h"
#include "matrix/matrixIO.h"

#include <QDebug>

#include <algorithm>
#include <vector>

SearchTriangle::SearchTriangle() = default;

SearchTriangle::~SearchTriangle() = default;

void SearchTriangle::print(QString title)
{
    qDebug().noquote() << title;
    if (!reference) {
        qDebug() << "No reference triangle";
        return;
    }
    const std::shared_ptr<ElementFeature> mine[3] = {featureA, featureB, featureC};
    const std::shared_ptr<ElementFeature> theirs[3] = {reference->featureA, reference->featureB,
                                                       reference->featureC};
    for (int c = 0; c < 3; ++c)
        if (!mine[c] || !theirs[c])
            return;
    auto transposed = [](const cv::Mat &m) { return m.empty() ? m : cv::Mat(m.t()); };
    for (int c = 0; c < 3; ++c)
        qDebug() << mine[c]->getName() << " <-> " << theirs[c]->getName()
                 << transposed(mine[c]->getPosition())
                 << transposed(theirs[c]->getGlobalPosition());
}

bool SearchTriangle::contradicts(const SearchTriangle &other) const
{
    thread_local PairIndex index;
    index.assign(*this);
    return index.contradicts(other);
}

void PairIndex::assign(const SearchTriangle &triangle)
{
    // Each pair by one of its points, in sorted lists rather than hash maps:
    // a search compares motions millions of times, and a node per pair cost
    // more than the comparison. Of two pairs sharing a point the one listed
    // later stands, as it would in a map filled in order.
    const auto &agreeing = triangle.agreeing;
    partnerOf.clear();
    ownOf.clear();
    for (int k = 0; k < agreeing.size(); ++k) {
        partnerOf.push_back({agreeing[k].first, k, agreeing[k].second});
        ownOf.push_back({agreeing[k].second, k, agreeing[k].first});
    }
    std::sort(partnerOf.begin(), partnerOf.end());
    std::sort(ownOf.begin(), ownOf.end());
}

void PairIndex::compare(const SearchTriangle &other, int &shared, int &differing) const
{
    auto find = [](const std::vector<Keyed> &list, int key) -> const Keyed * {
        const auto it = std::upper_bound(list.begin(), list.end(), key,
                                         [](int k, const Keyed &e) { return k < e.key; });
        return it != list.begin() && (it - 1)->key == key ? &*(it - 1) : nullptr;
    };
    // A point seen twice under two names a little apart pairs differently
    // under two nearly equal motions; another hypothesis pairs most points
    // differently.
    shared = 0;
    differing = 0;
    for (const auto &p : other.agreeing) {
        const Keyed *a = find(partnerOf, p.first);
        const Keyed *b = find(ownOf, p.second);
        if ((a && a->value != p.second) || (b && b->value != p.first))
            ++differing;
        else if (a)
            ++shared;
    }
}

bool PairIndex::contradicts(const SearchTriangle &other) const
{
    int shared = 0, differing = 0;
    compare(other, shared, differing);
    return differing > shared;
}

bool PairIndex::pairsAlike(const SearchTriangle &other) const
{
    int shared = 0, differing = 0;
    compare(other, shared, differing);
    return shared > differing;
}

bool SearchTriangle::hasRival(const QList<std::shared_ptr<SearchTriangle>> &candidates, int chosen)
{
    return findRival(candidates, chosen) >= 0;
}

int SearchTriangle::findRival(const QList<std::shared_ptr<SearchTriangle>> &candidates, int chosen)
{
    if (chosen < 0 || chosen >= candidates.size() || !candidates[chosen])
        return -1;
    const SearchTriangle &best = *candidates[chosen];
    const PairIndex index(best);
    for (int k = 0; k < candidates.size(); ++k) {
        if (k == chosen || !candidates[k])
            continue;
        const SearchTriangle &other = *candidates[k];
        // A refuted motion is a rival also where it pairs other points than
        // the chosen one: it is another motion the points allow.
        if (2 * other.support >= best.support &&
            (index.contradicts(other) || (other.refuted && !index.pairsAlike(other))))
            return k;
    }
    return -1;
}

double vectorAngle(cv::Mat_<double> a, cv::Mat_<double> b)
{
    if (a.total() < 3 || b.total() < 3)
        return 0.0;
    return vectorAngle(a(0), a(1), a(2), b(0), b(1), b(2));
}
