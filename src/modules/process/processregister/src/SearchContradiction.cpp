#include "ConstellationTask.h"
#include "SearchCluster.h"
#include "SearchTriangle.h"
#include "SearchWeighing.h"
#include "elements/ElementFeatures.h"
#include "elements/ElementRegisterScan.h"
#include "matrix/matrixMotionsEstimate.h"

#include <QDebug>
#include <QPair>
#include <QSet>

#include <algorithm>
#include <optional>

using namespace searchplacement;

namespace {

cv::Vec3d pointOf(const cv::Mat_<double> &x)
{
    return x.total() >= 3 ? cv::Vec3d(x(0), x(1), x(2)) : cv::Vec3d(NAN, NAN, NAN);
}

// The rigid motion that lays a triangle's agreeing pairs of its own group on
// its partner's, fitted to all of them.
cv::Matx44d pairsMotion(const SearchTriangle &t, bool &fitted)
{
    const int n = t.agreeingOwn.size();
    cv::Mat own(3, n, CV_64F), partner(3, n, CV_64F);
    for (int c = 0; c < n; ++c)
        for (int r = 0; r < 3; ++r) {
            own.at<double>(r, c) = t.agreeingOwn[c][r];
            partner.at<double>(r, c) = t.agreeingPartner[c][r];
        }
    cv::Mat motion;
    fitted = n >= 3 && cv::computeMotionFromCorrespondencesSVD(own, partner, motion);
    return fitted ? cv::Matx44d(cv::Mat_<double>(motion)) : cv::Matx44d::eye();
}

// The pose of element e of a group in its frame; the identity for one
// without (a geodetic point stands in the frame itself).
cv::Matx44d poseIn(const std::shared_ptr<SearchGroup> &g, const Element *e)
{
    for (const auto &x : g->getElements())
        if (x.get() == e) {
            const cv::Mat pose = scanPose(x);
            return pose.empty() ? cv::Matx44d::eye() : cv::Matx44d(pose);
        }
    return cv::Matx44d::eye();
}

QString evidenceText(const PlacementEvidence &e, const SearchOptions &options)
{
    return QString("%1 features beyond any pattern agreeing, %2 false alarms; %3 of %4 brought "
                   "where the other group looked unseen")
        .arg(e.agreement.agreeing)
        .arg(searchevidence::falseAlarms(e.agreement, options), 0, 'g', 3)
        .arg(e.conflict.unseen)
        .arg(e.conflict.looked);
}

QString scanName(const Element *e)
{
    const auto *scan = dynamic_cast<const ElementScan *>(e);
    return scan ? scan->getName() : QStringLiteral("(a point)");
}

} // namespace

PlacementEvidence SearchCluster::evidenceOf(const SearchGroup &A, const SearchGroup &B,
                                            const SearchTriangle &t, int beyond) const
{
    PlacementEvidence e;
    bool fitted = false;
    const cv::Matx44d M = pairsMotion(t, fitted);
    if (!fitted)
        return e;
    const auto own = B.getUniqueFeatures(), partner = A.getUniqueFeatures();
    const QList<cv::Mat_<double>> ownAt = ConstellationTask::getMotions(own, false),
                                  partnerAt = ConstellationTask::getMotions(partner, false);
    // Each of B's features moved onto A's frame, named as the feature of A
    // it agrees with, the others by names of their own.
    QHash<int, int> pairedWith;
    double sigma = 0.0;
    for (const auto &[o, p] : t.agreeing) {
        pairedWith.insert(o, p);
        if (o >= 0 && o < own.size() && p >= 0 && p < partner.size())
            sigma = std::max({sigma, own.at(o)->getExpAccuracy(), partner.at(p)->getExpAccuracy()});
    }
    std::vector<std::pair<int, cv::Vec3d>> lower, upper;
    for (int o = 0; o < ownAt.size(); ++o)
        lower.push_back(
            {pairedWith.value(o, -1 - o), PlacedFeatures::movedBy(M, pointOf(ownAt.at(o)))});
    for (int p = 0; p < partnerAt.size(); ++p)
        upper.push_back({p, pointOf(partnerAt.at(p))});
    e.agreement = agreementBetween(lower, upper, sigma);
    // What two places of one group tell apart is what each pairs beyond any
    // pattern: a pattern's pairs agree at both, so they neither fix one
    // place nor speak for it. A storey's shift agrees on the plan at every
    // storey, and a plan sphere not yet known as one passes for a feature
    // of its own.
    e.agreement.agreeing = beyond;
    e.agreement.placed = std::max(e.agreement.placed, e.agreement.agreeing);
    e.conflict.looked = int(t.agreeing.size()) + t.unmatched;
    e.conflict.unseen = t.unmatched;
    return e;
}

namespace {

bool bothStand(std::array<PlacementEvidence, 2> &evidence, const std::array<bool, 2> &seenApart,
               double motionsTried, const SearchOptions &options)
{
    for (PlacementEvidence &e : evidence)
        e.agreement.motionsTried = motionsTried;
    return !seenApart[0] && !seenApart[1] &&
           decideJoin({evidence[0], {evidence[1]}}, options) == JoinVerdict::Ambiguous;
}

} // namespace

void SearchCluster::noteContradiction(const PairSearch &ps)
{
    if (ps.explanations.size() != 2)
        return;
    const auto &A = groups[ps.i], &B = groups[ps.j];
    Contradiction c;
    c.groups[0] = A->getGroupId();
    c.groups[1] = B->getGroupId();
    for (size_t m = 0; m < 2; ++m) {
        const SearchTriangle &t = *ps.explanations[int(m)];
        const Element *a = nullptr, *b = nullptr;
        const int beyond = mostAgreeing(*A, *B, t, a, b, false);
        if (!a || !b)
            return;
        c.scans[0][m] = a;
        c.scans[1][m] = b;
        c.poses[0][m] = poseIn(A, a);
        c.poses[1][m] = poseIn(B, b);
        c.evidence[m] = evidenceOf(*A, *B, t, beyond);
        // Seen apart from one spot, a motion is no explanation whatever it
        // pairs, as the weighing holds no such move an alternative.
        c.seenApart[m] = t.refuted && t.spotUnseen > 0;
        c.motions[m] = motionText(computeTriangleMotion(ps.explanations[int(m)]));
    }
    // Where both motions agree most with one scan of either group, they
    // contradict no placement (see contradicts).
    if (c.scans[0][0] == c.scans[0][1] || c.scans[1][0] == c.scans[1][1])
        return;
    // The merge's candidates only grow: what chance explains now it
    // explains at the end as well.
    if (bothStand(c.evidence, c.seenApart, motionsTried, options))
        contradictions.push_back(std::move(c));
}

void SearchCluster::doubtContradictions()
{
    std::vector<bool> stands;
    for (Contradiction &c : contradictions)
        stands.push_back(bothStand(c.evidence, c.seenApart, motionsTried, options));
    for (const auto &g : groups) {
        const Element *datum = g->datumElement();
        if (!datum || contradictions.empty())
            continue;
        const QList<std::shared_ptr<Element>> elements = g->getElements();
        QHash<const Element *, int> index;
        for (int k = 0; k < elements.size(); ++k)
            index.insert(elements[k].get(), k);
        std::optional<Weighing> w;
        // A pair of groups searched again in later rounds meets the same two
        // scans again.
        QSet<QPair<const Element *, const Element *>> met;
        for (size_t k = 0; k < contradictions.size(); ++k) {
            const Contradiction &c = contradictions[k];
            if (!stands[k])
                continue;
            for (size_t side = 0; side < 2; ++side) {
                const QPair<const Element *, const Element *> scans(c.scans[side][0],
                                                                    c.scans[side][1]);
                if (!contradicts(c, side, g, index) || met.contains(scans))
                    continue;
                met.insert(scans);
                if (!w) {
                    w.emplace(*this, g, elements, index, index.value(datum), false, false, false);
                    w->countAgreement(layoutTurnsNow());
                }
                const int x = index.value(c.scans[side][0]), y = index.value(c.scans[side][1]);
                if (w->depth[size_t(x)] < 0 || w->depth[size_t(y)] < 0)
                    continue;
                const QString why = contradictionText(c, side);
                qWarning().noquote() << "SearchCluster::doubtContradictions" << why;
                for (const Element *e : w->inDoubtBetween(x, y))
                    if (!doubted.contains(e))
                        doubted.insert(e, why);
            }
        }
    }
}

bool SearchCluster::contradicts(const Contradiction &c, size_t side,
                                const std::shared_ptr<SearchGroup> &g,
                                const QHash<const Element *, int> &index) const
{
    const auto &x = c.scans[side], &y = c.scans[1 - side];
    // Two parts of the side apart agree with two places of the placed one:
    // one scan agreeing with two places is a copy of what it saw, which
    // contradicts no placement (an office's scan that saw only its
    // furnishing matches every office). The side apart stayed apart, and
    // the placed one holds the two scans where it held them then, at places
    // no one placement of the side apart lays on both.
    return x[0] != x[1] && y[0] != y[1] && index.contains(x[0]) && index.contains(x[1]) &&
           !index.contains(y[0]) && !index.contains(y[1]) &&
           samePlace(poseIn(g, x[0]).inv() * poseIn(g, x[1]),
                     c.poses[side][0].inv() * c.poses[side][1]);
}

QString SearchCluster::contradictionText(const Contradiction &c, size_t side) const
{
    const auto &x = c.scans[side], &y = c.scans[1 - side];
    auto motion = [&](size_t m) {
        return QString("%1, laying scan %2 on scan %3 (%4)")
            .arg(c.motions[m], scanName(y[m]), scanName(x[m]),
                 evidenceText(c.evidence[m], options));
    };
    return QString("the search of groups #%1 and #%2 met two motions of one onto the other that "
                   "both stand: %3, and %4; no one placement of the two groups lays both")
        .arg(c.groups[0])
        .arg(c.groups[1])
        .arg(motion(0), motion(1));
}
