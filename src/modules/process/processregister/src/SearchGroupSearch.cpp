// The triangle searches between two search groups: revalidation and scoring,
// the manual search and the best-fit bucket search.

#include "ConstellationTask.h"
#include "SearchGroup.h"
#include "SearchTriangle.h"
#include "elements/ElementFeatures.h"
#include "foundation/numerichelp.h"
#include "matrix/matrixGeom.h"
#include "matrix/matrixMotions.h"
#include "matrix/matrixMotionsEstimate.h"
#include "matrix/matrixhelp.h"

#include <QDebug>
#include <QMap>
#include <QVector>

#include <omp.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <map>

namespace {

constexpr double kRad2Deg = 57.29577951308232;
constexpr double kHuge = 1.6179238213760842e308;

std::atomic<qint64> g_examined{0};

double squaredDistance4(const cv::Mat_<double> &a, const cv::Mat_<double> &b)
{
    double s = 0.0;
    for (int r = 0; r < 4; ++r) {
        const double d = a(r) - b(r);
        s += d * d;
    }
    return s;
}

double distance3(const cv::Mat_<double> &a, const cv::Mat_<double> &b)
{
    const double dx = a(0) - b(0), dy = a(1) - b(1), dz = a(2) - b(2);
    return std::sqrt(dx * dx + dy * dy + dz * dz);
}

int indexOf(const QList<std::shared_ptr<ElementFeature>> &list,
            const std::shared_ptr<ElementFeature> &f)
{
    for (int k = 0; k < list.size(); ++k)
        if (list[k] == f)
            return k;
    return -1;
}

// A triangle of three features at their global positions, with their indices
// in the list the search refers to.
std::shared_ptr<SearchTriangle> featureTriangle(const std::shared_ptr<ElementFeature> &a,
                                                const std::shared_ptr<ElementFeature> &b,
                                                const std::shared_ptr<ElementFeature> &c, int ia,
                                                int ib, int ic, bool copyCorners)
{
    auto t = std::make_shared<SearchTriangle>();
    const cv::Mat_<double> pa = a->getGlobalPosition(), pb = b->getGlobalPosition(),
                           pc = c->getGlobalPosition();
    t->vertexA = copyCorners ? cv::Mat_<double>(pa.clone()) : pa;
    t->vertexB = copyCorners ? cv::Mat_<double>(pb.clone()) : pb;
    t->vertexC = copyCorners ? cv::Mat_<double>(pc.clone()) : pc;
    t->indexA = ia;
    t->indexB = ib;
    t->indexC = ic;
    t->featureA = a;
    t->featureB = b;
    t->featureC = c;
    t->updateEdgeLengths();
    return t;
}

cv::Mat_<double> scaledVariances(const QList<std::shared_ptr<ElementFeature>> &features,
                                 double distanceFactor)
{
    cv::Mat_<double> v = SearchGroup::getAccuracies(features) * distanceFactor;
    if (!v.empty())
        v = v.mul(v);
    return v;
}

} // namespace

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
    const auto uniqueP = partner->getUniqueFeatures();
    const auto uniqueG = getUniqueFeatures();
    const QList<cv::Mat_<double>> posP = ConstellationTask::getMotions(uniqueP, false);
    const QList<cv::Mat_<double>> posG = ConstellationTask::getMotions(uniqueG, false);
    const cv::Mat_<double> varP = scaledVariances(uniqueP, distanceFactor);
    const cv::Mat_<double> varG = scaledVariances(uniqueG, distanceFactor);
    double maxP = 0.0, maxG = 0.0, dummy = 0.0;
    if (!varP.empty())
        cv::minMaxLoc(varP, &dummy, &maxP);
    if (!varG.empty())
        cv::minMaxLoc(varG, &dummy, &maxG);
    const double bound = maxG + maxP;
    const cv::Mat_<double> up = (cv::Mat_<double>(4, 1) << 0.0, 0.0, 1.0, 0.0);

    int largest = 0;
    for (int k = triangles.size() - 1; k >= 0; --k) {
        std::shared_ptr<SearchTriangle> t = triangles[k];
        if (t->cost != 0.0)
            continue;
        if (verbose)
            t->print(QString("Manual Tri %1").arg(k));
        const std::shared_ptr<SearchTriangle> r = t->reference;
        if (!r) {
            triangles.removeAt(k);
            continue;
        }

        const std::shared_ptr<ElementFeature> mine[3] = {t->featureA, t->featureB, t->featureC};
        const std::shared_ptr<ElementFeature> theirs[3] = {r->featureA, r->featureB, r->featureC};
        bool conflict = false;
        for (int c = 0; c < 3; ++c)
            if (isManual(mine[c]) && isManual(theirs[c]) &&
                mine[c]->getName() != theirs[c]->getName())
                conflict = true;
        if (conflict) {
            if (verbose)
                t->print(QString("Manual Tri Conflict %1").arg(k));
            triangles.removeAt(k);
            continue;
        }

        cv::Mat_<double> M;
        if (!cv::computeMotionFromCorrespondencesDirect(r->vertexA, r->vertexB, r->vertexC,
                                                        t->vertexA, t->vertexB, t->vertexC, M) ||
            M.empty()) {
            if (verbose)
                qDebug() << k << " Remove by M empty";
            triangles.removeAt(k);
            continue;
        }

        if (leveling != 0.0) {
            const double angle = vectorAngle(cv::Mat_<double>(M * up), up);
            if (leveling < angle) {
                if (verbose)
                    qDebug() << k << " Remove leveling: " << angle * kRad2Deg << " > "
                             << leveling * kRad2Deg;
                triangles.removeAt(k);
                continue;
            }
        }

        const double rA = squaredDistance4(t->vertexA, cv::Mat_<double>(M * r->vertexA));
        const double rB = squaredDistance4(t->vertexB, cv::Mat_<double>(M * r->vertexB));
        const double rC = squaredDistance4(t->vertexC, cv::Mat_<double>(M * r->vertexC));
        if (rA > bound || rB > bound || rC > bound) {
            if (verbose)
                qDebug() << k << " Remove fast check: " << std::sqrt(rA) << std::sqrt(rB)
                         << std::sqrt(rC) << " > " << std::sqrt(bound);
            triangles.removeAt(k);
            continue;
        }

        if (isManualConflict(partner, M, bound)) {
            triangles.removeAt(k);
            continue;
        }

        const cv::Mat_<double> Minv = cv::invertMotion(M);
        QVector<bool> met(posP.size(), false);
        const int ownCorners[3] = {t->indexA, t->indexB, t->indexC};
        const int theirCorners[3] = {r->indexA, r->indexB, r->indexC};
        auto isCorner = [](const int(&corners)[3], int index) {
            return index == corners[0] || index == corners[1] || index == corners[2];
        };
        t->agreeing.clear();
        t->agreeingOwn.clear();
        t->agreeingPartner.clear();
        t->support = 0;
        double sum = 0.0;
        for (int g = 0; g < posG.size(); ++g) {
            const cv::Mat_<double> q = Minv * posG[g];
            int nearest = -1;
            double best = kHuge;
            for (int p = 0; p < posP.size(); ++p) {
                const double dx = posP[p](0) - q(0), dy = posP[p](1) - q(1), dz = posP[p](2) - q(2);
                const double d2 = dx * dx + dy * dy + dz * dz;
                if (d2 <= best) {
                    best = d2;
                    nearest = p;
                }
            }
            if (nearest < 0)
                continue;
            const double limit = varP(nearest) + varG(g);
            if (best < limit && !met[nearest]) {
                met[nearest] = true;
                t->agreeing.append({g, nearest});
                t->agreeingOwn.append(posG[g]);
                t->agreeingPartner.append(posP[nearest]);
                // The corners agree under their own motion whatever the
                // triangle is worth; only the features beyond them support it.
                if (!isCorner(ownCorners, g) && !isCorner(theirCorners, nearest))
                    ++t->support;
                sum += best / limit;
            }
        }
        const int overlap = int(t->agreeing.size());
        if (overlap >= 3 && t->support >= minSupport) {
            const double area = cv::triangleArea3D(t->vertexA, t->vertexB, t->vertexC);
            t->cost = 1000.0 / overlap + (area > 0.0 ? sum / area : 0.0);
            if (verbose)
                qDebug() << k << " Costs: " << t->cost;
            largest = std::max(largest, overlap);
        } else {
            if (verbose)
                qDebug() << k << " Remove usecount" << overlap << t->support;
            triangles.removeAt(k);
        }
    }
    std::sort(triangles.begin(), triangles.end(),
              [](const std::shared_ptr<SearchTriangle> &a,
                 const std::shared_ptr<SearchTriangle> &b) { return a->cost < b->cost; });
    if (verbose)
        qDebug() << "Maximum FeatureOverlap For Manual: " << largest;
    return largest;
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
            featureTriangle(partnerList[i], partnerList[j], partnerList[k], pa, pb, pc, false);
        auto own = featureTriangle(groupList[i], groupList[j], groupList[k], ga, gb, gc, false);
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
    if (ambiguous)
        *ambiguous = false;
    QList<std::shared_ptr<SearchTriangle>> result;
    if (!partner)
        return result;
    if (features.size() < 3 || partner->features.size() < 3) {
        qDebug() << "SearchGroup::searchBestFitBucket"
                 << " Not enougth points ref/sp: " << features.size() << "/"
                 << partner->features.size();
        return result;
    }
    const auto P = partner->getUniqueFeatures();
    const auto G = getUniqueFeatures();
    const QList<cv::Mat_<double>> posP = ConstellationTask::getMotions(P, false);
    const QList<cv::Mat_<double>> posG = ConstellationTask::getMotions(G, false);
    cv::Mat_<double> accP = getAccuracies(P) * distanceFactor;
    cv::Mat_<double> accG = getAccuracies(G) * distanceFactor;
    double minP = 0, maxP = 0, minG = 0, maxG = 0;
    if (!accP.empty())
        cv::minMaxLoc(accP, &minP, &maxP);
    if (!accG.empty())
        cv::minMaxLoc(accG, &minG, &maxG);
    const double w = weakAngle != 0.0 ? std::max(minP, minG) / 2.0 : std::max(maxP, maxG) / 2.0;
    const double minEdge = 2.0 * w;
    const cv::Mat_<double> varP = accP.empty() ? accP : cv::Mat_<double>(accP.mul(accP));
    const cv::Mat_<double> varG = accG.empty() ? accG : cv::Mat_<double>(accG.mul(accG));

    using Pair = std::pair<int, int>;
    std::map<unsigned int, QVector<Pair>> bucketsP, bucketsG;
    for (int a = 0; a < posP.size(); ++a)
        for (int b = a + 1; b < posP.size(); ++b)
            bucketsP[distanceKey(distance3(posP[a], posP[b]), w)].append({a, b});
    for (int a = 0; a < posG.size(); ++a)
        for (int b = a + 1; b < posG.size(); ++b)
            bucketsG[distanceKey(distance3(posG[a], posG[b]), w)].append({a, b});
    QVector<unsigned int> keys;
    for (const auto &entry : bucketsP)
        keys.append(entry.first);

    std::atomic<int> counter{0};
    const int team = std::max(1, threads);
    auto go = [&]() { return !isTryStop() && counter.load() < breakOverlap; };

#pragma omp parallel num_threads(team)
    {
        // The stride follows the team the runtime actually gave.
        const int nT = omp_get_num_threads();
        const int t0 = omp_get_thread_num();
        for (int ki = t0; ki < keys.size() && go(); ki += nT) {
            const unsigned int Y = keys[ki];
            QVector<Pair> pairsP, pairsG;
#pragma omp critical(bestFitBucketMaps)
            {
                pairsP = bucketsP[Y];
                for (long long key : {(long long)Y, (long long)Y - 1, (long long)Y + 1}) {
                    if (key < 0 || key > 4294967295LL)
                        continue;
                    auto it = bucketsG.find(static_cast<unsigned int>(key));
                    if (it != bucketsG.end())
                        pairsG += it->second;
                }
            }
            if (pairsG.isEmpty())
                continue;
            for (const Pair &pp : pairsP) {
                if (!go())
                    break;
                const int a = pp.first, b = pp.second;
                const double dP = distance3(posP[a], posP[b]);
                if (!(dP >= minEdge))
                    continue;
                for (int c = 0; c < posP.size() && go(); ++c) {
                    if (c == a || c == b)
                        continue;
                    if (weakAngle != 0.0 && minTriangleAngle(posP[a], posP[b], posP[c]) < weakAngle)
                        continue;
                    const double dPbc = distance3(posP[c], posP[b]);
                    const double dPac = distance3(posP[a], posP[c]);
                    if (!(dPbc >= minEdge && dPac >= minEdge))
                        continue;
                    for (const Pair &gp : pairsG) {
                        if (!go())
                            break;
                        const int s = gp.first, u = gp.second;
                        const double dG = distance3(posG[u], posG[s]);
                        if (!(dG >= minEdge))
                            continue;
                        for (int v = 0; v < posG.size(); ++v) {
                            if (counter.load() >= breakOverlap)
                                break;
                            if (v == s || v == u)
                                continue;
                            if (weakAngle != 0.0 &&
                                minTriangleAngle(posG[s], posG[u], posG[v]) < weakAngle)
                                continue;
                            const double dGuv = distance3(posG[v], posG[u]);
                            const double dGsv = distance3(posG[s], posG[v]);
                            if (!(dGuv >= minEdge && dGsv >= minEdge))
                                continue;
                            const int mapping = featureMapping;
                            if (!checkFeatureMapping(P[a], G[s], mapping) ||
                                !checkFeatureMapping(P[b], G[u], mapping) ||
                                !checkFeatureMapping(P[c], G[v], mapping))
                                continue;
                            const double e1 = dG - dP, e2 = dGuv - dPbc, e3 = dGsv - dPac;
                            if (e1 * e1 > varG(s) + varG(u) + varP(a) + varP(b) ||
                                e2 * e2 > varG(v) + varG(u) + varP(b) + varP(c) ||
                                e3 * e3 > varG(v) + varG(s) + varP(c) + varP(a))
                                continue;
                            g_examined.fetch_add(1, std::memory_order_relaxed);
                            auto reference = featureTriangle(P[a], P[b], P[c], a, b, c, true);
                            auto own = featureTriangle(G[s], G[u], G[v], s, u, v, true);
                            own->reference = reference;
#pragma omp critical(bestFitBucketResult)
                            {
                                result.append(own);
                                if (result.size() % 10 == 0) {
                                    const int overlap =
                                        reValidate(partner, result, distanceFactor, leveling);
                                    if (overlap > counter.load())
                                        counter.store(overlap);
                                }
                            }
                        }
                    }
                }
            }
        }
    }
    reValidate(partner, result, distanceFactor, leveling);
    if (!result.isEmpty() && SearchTriangle::hasRival(result, 0)) {
        qDebug() << "SearchGroup::searchBestFitBucket"
                 << " Ambiguous: " << partner->getGroupId() << " <- #" << groupId
                 << " another motion explains the features nearly as well";
        if (ambiguous)
            *ambiguous = true;
        result.clear();
    }
    return result;
}
