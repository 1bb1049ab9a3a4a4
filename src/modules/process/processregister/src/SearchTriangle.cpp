#include "SearchTriangle.h"

#include "elements/ElementFeatures.h"
#include "matrix/matrixIO.h"

#include <QDebug>
#include <QHash>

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
    int shared = 0, differing = 0;
    comparePairs(other, shared, differing);
    return differing > shared;
}

bool SearchTriangle::pairsAlike(const SearchTriangle &other) const
{
    int shared = 0, differing = 0;
    comparePairs(other, shared, differing);
    return shared > differing;
}

void SearchTriangle::comparePairs(const SearchTriangle &other, int &shared, int &differing) const
{
    QHash<int, int> partnerOf, ownOf;
    for (const auto &p : agreeing) {
        partnerOf.insert(p.first, p.second);
        ownOf.insert(p.second, p.first);
    }
    // A point seen twice under two names a little apart pairs differently
    // under two nearly equal motions; another hypothesis pairs most points
    // differently.
    shared = 0;
    differing = 0;
    for (const auto &p : other.agreeing) {
        const auto a = partnerOf.constFind(p.first);
        const auto b = ownOf.constFind(p.second);
        if ((a != partnerOf.constEnd() && a.value() != p.second) ||
            (b != ownOf.constEnd() && b.value() != p.first))
            ++differing;
        else if (a != partnerOf.constEnd())
            ++shared;
    }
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
    for (int k = 0; k < candidates.size(); ++k) {
        if (k == chosen || !candidates[k])
            continue;
        const SearchTriangle &other = *candidates[k];
        // A refuted motion is a rival also where it pairs other points than
        // the chosen one: it is another motion the points allow.
        if (2 * other.support >= best.support &&
            (best.contradicts(other) || (other.refuted && !best.pairsAlike(other))))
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
