// The validation of the pair search's candidates: the motion of a
// triangle's corners, the features that agree under it, and what it brings
// where the other group's scans looked and saw nothing.

#include "PairValidation.h"

#include "ConstellationTask.h"
#include "ObservedRegion.h"
#include "ParallelWorkers.h"
#include "elements/ElementFeatures.h"
#include "foundation/numerichelp.h"
#include "matrix/matrixGeom.h"
#include "matrix/matrixMotions.h"
#include "matrix/matrixMotionsEstimate.h"
#include "matrix/matrixhelp.h"

#include <QDebug>

#include <atomic>

namespace pairsearch {

namespace {

// A triangle of three features with its corners, and the features' indices
// in the list the search refers to.
std::shared_ptr<SearchTriangle> makeTriangle(const std::shared_ptr<ElementFeature> (&f)[3],
                                             const cv::Mat_<double> (&corners)[3],
                                             const int (&index)[3])
{
    auto t = std::make_shared<SearchTriangle>();
    t->vertexA = corners[0];
    t->vertexB = corners[1];
    t->vertexC = corners[2];
    t->indexA = index[0];
    t->indexB = index[1];
    t->indexC = index[2];
    t->featureA = f[0];
    t->featureB = f[1];
    t->featureC = f[2];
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

// The upright part of the unit normal of the triangle p, the normal as the
// motion's frame of the corners takes it, (p1 - p0) x (p2 - p0); false where
// the corners lie so near a line (the angle at p0 under a milliradian), or so
// near each other, that the bound in tiltedApart might not hold through the
// rounding of that frame.
bool uprightOfNormal(const cv::Vec3d (&p)[3], double &z)
{
    const cv::Vec3d e = p[1] - p[0], v = p[2] - p[0];
    const cv::Vec3d c = e.cross(v);
    const double ee = e.dot(e), vv = v.dot(v), lc = c.dot(c);
    if (!(ee > 1e-100 && vv > 1e-100 && lc > 1e-6 * ee * vv))
        return false;
    z = c[2] / std::sqrt(lc);
    return true;
}

// Whether no motion of the corners within the leveling can turn the
// partner's normal into the own one. The motion turns the one normal into
// the other, and a turn that tips the upright by t changes the upright part
// of a unit vector by at most 2 sin(t / 2): a larger change is a larger tilt.
// Cheaper than the motion, and asked before it: half the candidates whose
// edges agree are the mirror image of the triangle they are laid on, whose
// normal points the other way.
bool tiltedApart(const cv::Vec3d (&S)[3], const cv::Vec3d (&T)[3], const AngleLimit &leveling)
{
    const double angle = leveling.value();
    if (!(angle >= 1e-3 && angle <= 0.5 * M_PI))
        return false;
    double zs = 0.0, zt = 0.0;
    if (!uprightOfNormal(S, zs) || !uprightOfNormal(T, zt))
        return false;
    // Far beyond the rounding of the motion's frames.
    return std::abs(zt - zs) > leveling.tip() + 1e-6;
}

} // namespace

// The motion that brings the partner's three corners onto the group's, and
// why that alone refuses the candidate, if it does: no motion (coincident or
// collinear corners), a tilt beyond the leveling, or a corner it leaves
// farther than the bound (squared) from its partner. Plain numbers: the
// search asks it of millions of candidates.
const char *cornersRefuse(const Corner (&partner)[3], const Corner (&own)[3],
                          const AngleLimit &leveling, double bound, cv::Matx44d &M)
{
    cv::Vec3d S[3], T[3];
    for (int k = 0; k < 3; ++k) {
        S[k] = cv::Vec3d(partner[k][0], partner[k][1], partner[k][2]);
        T[k] = cv::Vec3d(own[k][0], own[k][1], own[k][2]);
    }
    if (tiltedApart(S, T, leveling))
        return "tilted beyond the leveling";
    if (!cv::computeMotionFromCorrespondencesDirect(S, T, M))
        return "no motion";
    if (leveling.value() != 0.0 &&
        leveling.below(vectorCosine(M(0, 2), M(1, 2), M(2, 2), 0.0, 0.0, 1.0)))
        return "tilted beyond the leveling";
    for (int k = 0; k < 3; ++k) {
        const Corner &a = own[k], &b = partner[k];
        double moved = 0.0;
        for (int r = 0; r < 4; ++r) {
            const double d =
                a[size_t(r)] - (M(r, 0) * b[0] + M(r, 1) * b[1] + M(r, 2) * b[2] + M(r, 3) * b[3]);
            moved += d * d;
        }
        if (moved > bound)
            return "corners apart";
    }
    return nullptr;
}

// The triangle of three features at their global positions.
std::shared_ptr<SearchTriangle> featureTriangle(const std::shared_ptr<ElementFeature> &a,
                                                const std::shared_ptr<ElementFeature> &b,
                                                const std::shared_ptr<ElementFeature> &c, int ia,
                                                int ib, int ic)
{
    return makeTriangle({a, b, c},
                        {a->getGlobalPosition(), b->getGlobalPosition(), c->getGlobalPosition()},
                        {ia, ib, ic});
}

// The same triangle, its corners copied from positions the search already
// holds: several workers build triangles of the same features at once, and
// asking the features would have them all count references on the same data.
std::shared_ptr<SearchTriangle> featureTriangle(const QList<std::shared_ptr<ElementFeature>> &F,
                                                const QList<cv::Mat_<double>> &pos, int ia, int ib,
                                                int ic)
{
    return makeTriangle({F.at(ia), F.at(ib), F.at(ic)},
                        {pos.at(ia).clone(), pos.at(ib).clone(), pos.at(ic).clone()}, {ia, ib, ic});
}

Overlap::Overlap(const SearchGroup &group, const SearchGroup &partner, double distanceFactor)
    : uniqueP(partner.getUniqueFeatures()), uniqueG(group.getUniqueFeatures()),
      posP(ConstellationTask::getMotions(uniqueP, false)),
      posG(ConstellationTask::getMotions(uniqueG, false)),
      varP(scaledVariances(uniqueP, distanceFactor)),
      varG(scaledVariances(uniqueG, distanceFactor)), nearP(posP), nearG(posG),
      heldP(partner.observedRegion()), heldG(group.observedRegion()), regionP(*heldP),
      regionG(*heldG), manualP(!partner.getManualFeatures().isEmpty())
{
    auto flatten = [](const QList<cv::Mat_<double>> &pos, const cv::Mat_<double> &var,
                      std::vector<std::array<double, 4>> &flat, std::vector<char> &column,
                      std::vector<double> &v) {
        for (int k = 0; k < pos.size(); ++k) {
            const cv::Mat_<double> &x = pos.at(k);
            const bool four = x.rows == 4 && x.cols == 1;
            column.push_back(four ? 1 : 0);
            flat.push_back(four ? std::array<double, 4>{{x(0), x(1), x(2), x(3)}}
                                : std::array<double, 4>{{0.0, 0.0, 0.0, 0.0}});
            v.push_back(var(k));
        }
    };
    flatten(posP, varP, flatP, columnP, vP);
    flatten(posG, varG, flatG, columnG, vG);
    for (const auto &f : uniqueP)
        normalP.push_back(SearchGroup::boardNormal(f));
    for (const auto &f : uniqueG)
        normalG.push_back(SearchGroup::boardNormal(f));
    double dummy = 0.0;
    if (!varP.empty())
        cv::minMaxLoc(varP, &dummy, &maxVarP);
    if (!varG.empty())
        cv::minMaxLoc(varG, &dummy, &maxVarG);
}

namespace {

// The cosine of the largest angle between two boards' normals taken for one.
const double kBoardsFaceAlike = std::cos(SearchOptions::kBoardNormalAgreement);

// Features that a scan of either group saw within the reach of a scan of the
// other group that the motion (partner's frame into the group's) puts at the
// same spot, with nothing of the other group there: from one spot the ray
// one scan saw a feature along was open to the other as well. own and
// partner receive the two scans where one pair of them saw all of it, null
// otherwise.
int unseenFromOneSpot(const Overlap &o, const cv::Mat_<double> &M, const cv::Mat_<double> &Minv,
                      const Element *&own, const Element *&partner)
{
    own = partner = nullptr;
    bool onePair = true;
    auto apply = [](const cv::Mat_<double> &T, const Xyz &p) {
        Xyz q{};
        for (int r = 0; r < 3; ++r)
            q[size_t(r)] = T(r, 0) * p[0] + T(r, 1) * p[1] + T(r, 2) * p[2] + T(r, 3);
        return q;
    };
    const double there = ObservedRegion::NothingThere * (o.maxVarG + o.maxVarP);
    int unseen = 0;
    const auto &byX = o.regionG.byX;
    for (const auto &p : o.regionP.scans) {
        const Xyz at = apply(M, p.origin);
        auto it = std::lower_bound(byX.begin(), byX.end(),
                                   std::make_pair(at[0] - SearchOptions::kOneSpot, -1));
        for (; it != byX.end() && it->first <= at[0] + SearchOptions::kOneSpot; ++it) {
            const auto &g = o.regionG.scans[size_t(it->second)];
            const double dx = at[0] - g.origin[0], dy = at[1] - g.origin[1],
                         dz = at[2] - g.origin[2];
            if (!(dx * dx + dy * dy + dz * dz <= SearchOptions::kOneSpot * SearchOptions::kOneSpot))
                continue;
            double best = kHuge;
            const int before = unseen;
            for (const Xyz &f : g.seen) {
                const Xyz q = apply(Minv, f);
                if (ObservedRegion::reaches(p, q[0], q[1], q[2]) &&
                    (o.nearP.nearest(q[0], q[1], q[2], there, best) < 0 || best >= there))
                    ++unseen;
            }
            for (const Xyz &f : p.seen) {
                const Xyz q = apply(M, f);
                if (ObservedRegion::reaches(g, q[0], q[1], q[2]) &&
                    (o.nearG.nearest(q[0], q[1], q[2], there, best) < 0 || best >= there))
                    ++unseen;
            }
            if (unseen == before)
                continue;
            if (own && (own != g.element || partner != p.element))
                onePair = false;
            own = g.element;
            partner = p.element;
        }
    }
    if (!onePair)
        own = partner = nullptr;
    return unseen;
}

// What validating a candidate reads: the prepared groups and the settings of
// one list's validation.
struct Validation
{
    const SearchGroup &group;
    const std::shared_ptr<SearchGroup> &partner;
    const Overlap &o;
    const double bound;
    const AngleLimit level;
    const int minSupport;
    const bool weighUnseen, positions, verbose;
};

// Whether a corner placed by hand on both sides carries two names.
bool manualNamesDiffer(const SearchTriangle &t, const SearchTriangle &r)
{
    const std::shared_ptr<ElementFeature> mine[3] = {t.featureA, t.featureB, t.featureC};
    const std::shared_ptr<ElementFeature> theirs[3] = {r.featureA, r.featureB, r.featureC};
    bool conflict = false;
    for (int c = 0; c < 3; ++c)
        if (SearchGroup::isManual(mine[c]) && SearchGroup::isManual(theirs[c]) &&
            mine[c]->getName() != theirs[c]->getName())
            conflict = true;
    return conflict;
}

// The motion that brings the partner's corners onto the own, or why the
// corners alone refuse the candidate. A corner without three coordinates
// gives no motion; one of three is a point at w = 1.
const char *cornerMotion(const SearchTriangle &t, const SearchTriangle &r, const Validation &v,
                         cv::Matx44d &motion)
{
    bool usable = true;
    auto corner = [&usable](const cv::Mat_<double> &x) {
        const bool column = x.cols == 1 || x.rows == 1;
        usable = usable && column && x.total() >= 3;
        if (!column || x.total() < 3)
            return Corner{{0.0, 0.0, 0.0, 1.0}};
        return Corner{{x(0), x(1), x(2), x.total() >= 4 ? x(3) : 1.0}};
    };
    const Corner partnerAt[3] = {corner(r.vertexA), corner(r.vertexB), corner(r.vertexC)};
    const Corner ownAt[3] = {corner(t.vertexA), corner(t.vertexB), corner(t.vertexC)};
    return usable ? cornersRefuse(partnerAt, ownAt, v.level, v.bound, motion)
                  : "corners without a position";
}

// Forgets what an earlier validation found of the triangle.
void clearAgreement(SearchTriangle &t)
{
    t.agreeing.clear();
    t.agreeingOwn.clear();
    t.agreeingPartner.clear();
    t.support = 0;
    t.unmatched = 0;
    t.refuted = false;
    t.spotUnseen = 0;
    t.spotOwn = t.spotPartner = nullptr;
}

// Pairs each own feature, moved into the partner's frame, with the nearest
// partner feature not met yet where the two agree: the triangle's agreeing
// pairs and its support, the partner's features met in met. Where unseen
// features are weighed, the own features that agree with nothing go to
// farFromAll, in the partner's frame. Returns the sum of the pairs' squared
// distances, each in its own limit.
double pairAgreeing(const Validation &v, SearchTriangle &t, const cv::Mat_<double> &M,
                    const cv::Mat_<double> &Minv, std::vector<char> &met,
                    std::vector<std::array<double, 3>> &farFromAll)
{
    const Overlap &o = v.o;
    const SearchTriangle &r = *t.reference;
    const bool homogeneous = Minv.rows == 4 && Minv.cols == 4;
    met.assign(size_t(o.posP.size()), 0);
    const int ownCorners[3] = {t.indexA, t.indexB, t.indexC};
    const int theirCorners[3] = {r.indexA, r.indexB, r.indexC};
    auto isCorner = [](const int(&corners)[3], int index) {
        return index == corners[0] || index == corners[1] || index == corners[2];
    };
    farFromAll.clear();
    double sum = 0.0;
    double mi[12] = {};
    if (homogeneous)
        for (int r = 0; r < 3; ++r)
            for (int c = 0; c < 4; ++c)
                mi[4 * r + c] = Minv(r, c);
    const double there = v.weighUnseen ? ObservedRegion::NothingThere : 1.0;
    for (int g = 0; g < o.posG.size(); ++g) {
        // The product Minv * x written out, in its order of operations: a
        // matrix for every feature cost more than the rest of the test.
        const size_t gi = size_t(g);
        double q[3];
        if (homogeneous && o.columnG[gi]) {
            const auto &x = o.flatG[gi];
            for (int r = 0; r < 3; ++r)
                q[r] = mi[4 * r] * x[0] + mi[4 * r + 1] * x[1] + mi[4 * r + 2] * x[2] +
                       mi[4 * r + 3] * x[3];
        } else {
            const cv::Mat_<double> product = Minv * o.posG.at(g);
            for (int r = 0; r < 3; ++r)
                q[r] = product(r);
        }
        double best = kHuge;
        const double varG = o.vG[gi];
        const int nearest = o.nearP.nearest(q[0], q[1], q[2], there * (o.maxVarP + varG), best);
        if (nearest < 0 || best >= o.vP[size_t(nearest)] + varG) {
            if (v.weighUnseen && (nearest < 0 || best >= there * (o.vP[size_t(nearest)] + varG)))
                farFromAll.push_back({{q[0], q[1], q[2]}});
            continue;
        }
        const double limit = o.vP[size_t(nearest)] + varG;
        if (best < limit && !met[size_t(nearest)]) {
            // Two boards that the motion does not turn to face alike are two
            // boards, wherever it puts them.
            const cv::Vec3d &ng = o.normalG[gi], &np = o.normalP[size_t(nearest)];
            if (ng != cv::Vec3d() && np != cv::Vec3d()) {
                double facing = 0.0;
                for (int r = 0; r < 3; ++r)
                    facing += ng[r] * (M(r, 0) * np[0] + M(r, 1) * np[1] + M(r, 2) * np[2]);
                if (facing < kBoardsFaceAlike)
                    continue;
            }
            met[size_t(nearest)] = 1;
            t.agreeing.append({g, nearest});
            // The corners agree under their own motion whatever the triangle
            // is worth; only the features beyond them support it.
            if (!isCorner(ownCorners, g) && !isCorner(theirCorners, nearest))
                ++t.support;
            sum += best / limit;
        }
    }
    return sum;
}

// The partner's features not met that the motion brings where this group's
// scans looked and found nothing.
int unmatchedThere(const Overlap &o, const cv::Mat_<double> &M, const std::vector<char> &met)
{
    int unmatched = 0;
    double m[12];
    for (int r = 0; r < 3; ++r)
        for (int c = 0; c < 4; ++c)
            m[4 * r + c] = M(r, c);
    for (int p = 0; p < o.posP.size(); ++p) {
        const size_t pi = size_t(p);
        if (met[pi])
            continue;
        double x[3];
        if (o.columnP[pi]) {
            x[0] = o.flatP[pi][0];
            x[1] = o.flatP[pi][1];
            x[2] = o.flatP[pi][2];
        } else {
            const cv::Mat_<double> &at = o.posP.at(p);
            x[0] = at(0);
            x[1] = at(1);
            x[2] = at(2);
        }
        const double gx = m[0] * x[0] + m[1] * x[1] + m[2] * x[2] + m[3];
        const double gy = m[4] * x[0] + m[5] * x[1] + m[6] * x[2] + m[7];
        const double gz = m[8] * x[0] + m[9] * x[1] + m[10] * x[2] + m[11];
        // Something near it first, the cheaper question.
        double best = kHuge;
        const double varP = o.vP[pi];
        const int nearest =
            o.nearG.nearest(gx, gy, gz, ObservedRegion::NothingThere * (o.maxVarG + varP), best);
        if (nearest >= 0 && best < ObservedRegion::NothingThere * (o.vG[size_t(nearest)] + varP))
            continue;
        if (o.regionG.contains(gx, gy, gz))
            ++unmatched;
    }
    return unmatched;
}

// Where the scans of either group looked and saw nothing of what the motion
// brings there: the triangle's unmatched features, and whether they refute it.
// Asked only of a candidate that will be kept: most are not, and the question
// costs most.
void weighConflict(const Overlap &o, SearchTriangle &t, const cv::Mat_<double> &M,
                   const cv::Mat_<double> &Minv, const std::vector<char> &met,
                   const std::vector<std::array<double, 3>> &farFromAll)
{
    const int overlap = int(t.agreeing.size());
    int unmatchedHere = 0;
    for (const auto &q : farFromAll)
        if (o.regionP.contains(q[0], q[1], q[2]))
            ++unmatchedHere;
    // The other way round: the partner's features the motion brings where
    // this group's scans looked and found nothing.
    const int unmatchedAway = unmatchedThere(o, M, met);
    // Each way on its own: features hidden at random from either side are
    // unmatched both ways, each way about the share hidden. A tie one way is
    // refuted only when the other way adds to it.
    t.unmatched = std::max(unmatchedHere, unmatchedAway);
    t.refuted = t.unmatched > overlap ||
                (t.unmatched == overlap && std::min(unmatchedHere, unmatchedAway) > 1);
    if (t.refuted)
        return;
    // From one spot, two features unseen are no longer chance where the two
    // agree on a few: one room stacked on another. Where they agree on many,
    // a door's edge or a pillar half a metre aside hides as much, so those
    // few weigh as a share of the agreement.
    const Element *own = nullptr, *partnerScan = nullptr;
    const int unseen = unseenFromOneSpot(o, M, Minv, own, partnerScan);
    t.spotUnseen = unseen;
    t.refuted = SearchOptions::refutedFromOneSpot(unseen, overlap);
    if (t.refuted) {
        t.spotOwn = own;
        t.spotPartner = partnerScan;
    }
}

// Whether triangle k stands, its agreement and cost set.
bool validateOne(const Validation &v, SearchTriangle &t, int k)
{
    if (v.verbose)
        t.print(QString("Manual Tri %1").arg(k));
    if (!t.reference)
        return false;
    const SearchTriangle &r = *t.reference;
    // The own features that agree with nothing, moved into the partner's
    // frame, and the partner's features already met by one of the own. Kept
    // by each thread from call to call: a search checks its candidates one
    // call each.
    thread_local std::vector<std::array<double, 3>> farFromAll;
    thread_local std::vector<char> met;
    if (manualNamesDiffer(t, r)) {
        if (v.verbose)
            t.print(QString("Manual Tri Conflict %1").arg(k));
        return false;
    }
    cv::Matx44d motion;
    if (const char *why = cornerMotion(t, r, v, motion)) {
        if (v.verbose)
            qDebug() << k << " Remove:" << why;
        return false;
    }
    const cv::Mat_<double> M(motion);
    if (v.o.manualP && v.group.isManualConflict(v.partner, M, v.bound))
        return false;
    const cv::Mat_<double> Minv = cv::invertMotion(M);
    clearAgreement(t);
    const double sum = pairAgreeing(v, t, M, Minv, met, farFromAll);
    const int overlap = int(t.agreeing.size());
    if (overlap < 3 || t.support < v.minSupport) {
        if (v.verbose)
            qDebug() << k << " Remove usecount" << overlap << t.support;
        return false;
    }
    if (v.weighUnseen)
        weighConflict(v.o, t, M, Minv, met, farFromAll);
    if (v.positions)
        placeAgreeing(v.o, t);
    const double area = cv::triangleArea3D(t.vertexA, t.vertexB, t.vertexC);
    t.cost = 1000.0 / overlap + (area > 0.0 ? sum / area : 0.0);
    if (v.verbose)
        qDebug() << k << " Costs: " << t.cost;
    return true;
}

} // namespace

// The places of the pairs a triangle agrees on, from the prepared groups.
void placeAgreeing(const Overlap &o, SearchTriangle &t)
{
    auto triple = [](const cv::Mat_<double> &x) {
        return x.total() >= 3 ? cv::Vec3d(x(0), x(1), x(2)) : cv::Vec3d(NAN, NAN, NAN);
    };
    t.agreeingOwn.reserve(t.agreeing.size());
    t.agreeingPartner.reserve(t.agreeing.size());
    for (const auto &pair : t.agreeing) {
        t.agreeingOwn.append(triple(o.posG.at(pair.first)));
        t.agreeingPartner.append(triple(o.posP.at(pair.second)));
    }
}

// Validates the triangles of the list whose cost is still 0 (see
// SearchGroup::reValidate) against the prepared groups; with positions, the
// places of the pairs each one that stands agrees on as well.
int validateList(const SearchGroup &group, const std::shared_ptr<SearchGroup> &partner,
                 const Overlap &o, QList<std::shared_ptr<SearchTriangle>> &triangles,
                 double leveling, int minSupport, bool weighUnseen, bool sorted, int workers,
                 bool positions)
{
    if (triangles.isEmpty() || !partner)
        return 0;
    const Validation v{
        group,      partner,     o,         o.maxVarG + o.maxVarP, AngleLimit(leveling),
        minSupport, weighUnseen, positions, group.getVerbose()};
    // Those not yet validated, from the last: a search before its break
    // validates its new candidates ten at a time while the workers wait, and
    // between large groups each costs milliseconds of questions where the
    // scans looked.
    std::vector<int> open;
    for (int k = triangles.size() - 1; k >= 0; --k)
        if (triangles[k]->cost == 0.0)
            open.push_back(k);
    std::vector<char> stands(open.size(), 0);
    if (v.verbose || workers <= 1 || open.size() < 2) {
        for (size_t i = 0; i < open.size(); ++i)
            stands[i] = validateOne(v, *triangles.at(open[i]), open[i]) ? 1 : 0;
    } else {
        std::atomic<size_t> next{0};
        runWorkers(std::min(workers, int(open.size())), [&](int, int) {
            for (size_t i = next.fetch_add(1); i < open.size(); i = next.fetch_add(1))
                stands[i] = validateOne(v, *triangles.at(open[i]), open[i]) ? 1 : 0;
        });
    }
    int largest = 0;
    for (size_t i = 0; i < open.size(); ++i) {
        const SearchTriangle &t = *triangles.at(open[i]);
        if (!stands[i])
            triangles.removeAt(open[i]);
        else if (!t.refuted)
            largest = std::max(largest, int(t.agreeing.size()));
    }
    // Stable, so that equal costs keep the order in which the candidates were
    // found and the first candidate is the same on every run. A list checked
    // as it grows need not be sorted each time: a stable sort at the end
    // gives the order any sorts on the way would have given.
    // A refuted candidate is never the one chosen; it stays listed as a rival.
    if (sorted)
        std::stable_sort(
            triangles.begin(), triangles.end(),
            [](const std::shared_ptr<SearchTriangle> &a, const std::shared_ptr<SearchTriangle> &b) {
                if (a->refuted != b->refuted)
                    return b->refuted;
                return a->cost < b->cost;
            });
    if (v.verbose)
        qDebug() << "Maximum FeatureOverlap For Manual: " << largest;
    return largest;
}

} // namespace pairsearch
