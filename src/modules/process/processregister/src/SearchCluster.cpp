#include "SearchCluster.h"

#include "ObservedRegion.h"
#include "ParallelWorkers.h"
#include "RegistrationTask.h"
#include "SearchGroup.h"
#include "SearchTriangle.h"
#include "elements/ElementFeatures.h"
#include "elements/ElementGHMRelative.h"
#include "elements/ElementRegisterScan.h"
#include "elements/ElementRegistration.h"
#include "foundation/ConfigFileHandler.h"
#include "foundation/cputimer.h"
#include "geometry/Triangle.h"
#include "matrix/matrixMotions.h"
#include "matrix/matrixMotionsEstimate.h"

#include <QDebug>
#include <QSet>

#include <algorithm>
#include <array>
#include <atomic>
#include <cmath>
#include <exception>
#include <functional>
#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <tuple>
#include <vector>

namespace {

// A mark at or above this holds a connection through features named by hand.
constexpr int kManualMark = 1000000;

// Whether naming the triangle's corner pairs alike would merge two different
// names that both carry a feature named by hand, in the features of both
// groups.
bool manualNameConflict(const std::shared_ptr<SearchTriangle> &t,
                        const QList<std::shared_ptr<ElementFeature>> &all)
{
    if (!t || !t->reference)
        return false;
    const auto &r = t->reference;
    const std::shared_ptr<ElementFeature> theirs[3] = {r->featureA, r->featureB, r->featureC};
    const std::shared_ptr<ElementFeature> mine[3] = {t->featureA, t->featureB, t->featureC};
    for (int c = 0; c < 3; ++c) {
        if (!theirs[c] || !mine[c] || theirs[c]->getName() == mine[c]->getName())
            continue;
        bool aManual = false, bManual = false;
        for (const auto &f : all) {
            if (!SearchGroup::isManual(f))
                continue;
            aManual = aManual || f->getName() == theirs[c]->getName();
            bManual = bManual || f->getName() == mine[c]->getName();
        }
        if (aManual && bManual)
            return true;
    }
    return false;
}

// A board of a group: its index in the group's unique features, its place
// and its normal in the group's frame, and the squared distance within which
// it agrees with another.
struct Board
{
    int index;
    cv::Vec3d p, n;
    double var;
};

// Multiple of a board's expected accuracy within which the corners of two
// board triangles agree. A join on three boards has no fourth feature to
// refute a triangle congruent by chance, so its corners must agree as
// closely as boards are found, not as loosely as features are named alike.
constexpr double kBoardCornerAgreement = 3.0;

// Board triangles a pair of groups may offer before the search stops
// looking: more are a regular layout, not a join.
constexpr int kMaxBoardCandidates = 64;

// Workers for jobs of the given sizes run side by side, at least one each and
// the rest one at a time to the job with the most work per worker.
std::vector<int> shareWorkers(int team, const std::vector<qint64> &sizes)
{
    std::vector<int> shares(sizes.size(), 1);
    for (int left = team - int(sizes.size()); left > 0 && !sizes.empty(); --left) {
        size_t most = 0;
        for (size_t k = 1; k < sizes.size(); ++k)
            if (double(sizes[k]) / shares[k] > double(sizes[most]) / shares[most])
                most = k;
        ++shares[most];
    }
    return shares;
}

std::vector<Board> boardsOf(const QList<std::shared_ptr<ElementFeature>> &unique, double D)
{
    std::vector<Board> boards;
    for (int k = 0; k < unique.size(); ++k) {
        const cv::Vec3d n = SearchGroup::boardNormal(unique[k]);
        const cv::Mat_<double> g = SearchGroup::toHomogeneous(unique[k]->getGlobalPosition());
        if (n == cv::Vec3d() || g.empty())
            continue;
        const double a = unique[k]->getExpAccuracy() * D;
        boards.push_back({k, cv::Vec3d(g(0), g(1), g(2)), n, a * a});
    }
    return boards;
}

cv::Mat_<double> column(const cv::Vec3d &v)
{
    return (cv::Mat_<double>(4, 1) << v[0], v[1], v[2], 1.0);
}

double boardAngle(const Board &a, const Board &b, const Board &c)
{
    return minTriangleAngle(column(a.p), column(b.p), column(c.p));
}

std::shared_ptr<SearchTriangle> boardTriangle(const QList<std::shared_ptr<ElementFeature>> &unique,
                                              const Board *const (&corners)[3])
{
    auto t = std::make_shared<SearchTriangle>();
    cv::Mat_<double> *vertex[3] = {&t->vertexA, &t->vertexB, &t->vertexC};
    int *index[3] = {&t->indexA, &t->indexB, &t->indexC};
    std::shared_ptr<ElementFeature> *feature[3] = {&t->featureA, &t->featureB, &t->featureC};
    for (int c = 0; c < 3; ++c) {
        *vertex[c] = column(corners[c]->p);
        *index[c] = corners[c]->index;
        *feature[c] = unique.at(corners[c]->index);
    }
    t->updateEdgeLengths();
    return t;
}

// The unique features of a group in its frame: place, the squared distance
// within which they agree, and for a board with a normal that normal (zero
// for the others).
struct Placed
{
    std::vector<cv::Vec3d> p, n;
    std::vector<double> var;
};

Placed placedOf(const QList<std::shared_ptr<ElementFeature>> &unique, double D)
{
    Placed placed;
    for (const auto &f : unique) {
        const cv::Mat_<double> g = SearchGroup::toHomogeneous(f->getGlobalPosition());
        const double a = f->getExpAccuracy() * D;
        placed.p.push_back(g.empty() ? cv::Vec3d(NAN, NAN, NAN) : cv::Vec3d(g(0), g(1), g(2)));
        placed.n.push_back(cv::Vec3d(0.0, 0.0, 0.0));
        placed.var.push_back(a * a);
    }
    for (const Board &b : boardsOf(unique, D))
        placed.n[size_t(b.index)] = b.n;
    return placed;
}

// The features of from that motion brings where the scans of to would have
// found them and found nothing; the corners are left out.
int unseen(const Placed &from, const Placed &to, const ObservedRegion &region,
           const cv::Matx44d &motion, const int (&corners)[3])
{
    const cv::Matx33d R = motion.get_minor<3, 3>(0, 0);
    int count = 0;
    for (int k = 0; k < int(from.p.size()); ++k) {
        if (k == corners[0] || k == corners[1] || k == corners[2] ||
            std::isnan(from.p[size_t(k)][0]))
            continue;
        const cv::Vec4d m = motion * cv::Vec4d(from.p[size_t(k)][0], from.p[size_t(k)][1],
                                               from.p[size_t(k)][2], 1.0);
        const cv::Vec3d q(m[0], m[1], m[2]);
        if (!region.finds(q, R * from.n[size_t(k)]))
            continue;
        bool near = false;
        for (size_t o = 0; o < to.p.size() && !near; ++o) {
            const cv::Vec3d d = to.p[o] - q;
            near = d.dot(d) < ObservedRegion::NothingThere * (from.var[size_t(k)] + to.var[o]);
        }
        count += near ? 0 : 1;
    }
    return count;
}

// Four agreeing features close together fix the place of what a join puts
// on them, but turn it only as well as their spread allows: a millimetre
// of noise over half a metre turns it by two milliradians.
constexpr double kNarrowSpread = 1.0;

// A feature this near one of another scan may be that one, placed by a chain
// of joins that drifts a decimetre or two before the adjustment.
constexpr double kUnseenNear = 0.3;
// Features of one scan where another looked and saw nothing that tell the
// two apart: one may be a feature the other missed.
constexpr int kUnseenAgainst = 2;

// The spread of points across their longest extent (the root of the second
// largest variance), which bounds how well they fix a turn.
double spreadOf(const QList<cv::Vec3d> &points)
{
    const int n = points.size();
    if (n < 3)
        return 0.0;
    cv::Vec3d mean(0.0, 0.0, 0.0);
    for (const auto &x : points)
        mean += x / double(n);
    cv::Matx33d scatter = cv::Matx33d::zeros();
    for (const auto &x : points) {
        const cv::Vec3d d = x - mean;
        scatter += d * d.t() * (1.0 / n);
    }
    cv::Vec3d values;
    cv::eigen(scatter, values);
    return std::sqrt(std::max(values[1], 0.0));
}

// The spread of a join's agreeing features when it rests on four; infinite
// for more.
double joinSpread(const SearchTriangle &t)
{
    if (t.agreeingOwn.isEmpty() || t.agreeingOwn.size() > 4)
        return std::numeric_limits<double>::infinity();
    QList<cv::Vec3d> points;
    for (const auto &x : t.agreeingOwn)
        points.append(cv::Vec3d(x(0), x(1), x(2)));
    return spreadOf(points);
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

// The pose of a scan in its group's frame; empty for any other element and
// for a scan without one.
cv::Mat scanPose(const std::shared_ptr<Element> &e)
{
    cv::Mat pose;
    if (e->getType() == ElementType::Scan)
        std::static_pointer_cast<ElementScan>(e)->getMotion().convertTo(pose, CV_64F);
    return pose.rows == 4 && pose.cols == 4 ? pose : cv::Mat();
}

cv::Vec3d placedPosition(const cv::Mat &pose, const cv::Mat &position)
{
    const cv::Mat_<double> x = SearchGroup::toHomogeneous(position);
    if (x.empty())
        return cv::Vec3d(NAN, NAN, NAN);
    const cv::Mat_<double> g = cv::Mat_<double>(pose) * x;
    return cv::Vec3d(g(0), g(1), g(2));
}

} // namespace

const Element *SearchCluster::tieRoot(const Ties &ties, const Element *e)
{
    const Element *root = e;
    for (auto it = ties.constFind(root); it != ties.constEnd() && it.value() != root;
         it = ties.constFind(root))
        root = it.value();
    return root;
}

const Element *SearchCluster::cornerRoot(const Ties &ties, const SearchTriangle &triangle)
{
    const Element *root = nullptr;
    for (const auto &f : {triangle.featureA, triangle.featureB, triangle.featureC}) {
        if (!f)
            return nullptr;
        const std::shared_ptr<Element> parent = f->getParent();
        const Element *holder =
            f->getType() == ElementType::GeodeticPoint || !parent ? f.get() : parent.get();
        const Element *r = tieRoot(ties, holder);
        if (root && r != root)
            return nullptr;
        root = r;
    }
    return root;
}

std::shared_ptr<SearchTriangle>
SearchCluster::searchBoards(const std::shared_ptr<SearchGroup> &own,
                            const std::shared_ptr<SearchGroup> &partner, double D, double L,
                            double weakAngle, QList<std::shared_ptr<SearchTriangle>> *fits)
{
    if (fits)
        fits->clear();
    if (!own || !partner)
        return nullptr;
    const QList<std::shared_ptr<ElementFeature>> uniqueOwn = own->getUniqueFeatures(),
                                                 uniquePartner = partner->getUniqueFeatures();
    const double agreement = std::min(D, kBoardCornerAgreement);
    const std::vector<Board> boardsOwn = boardsOf(uniqueOwn, agreement),
                             boardsPartner = boardsOf(uniquePartner, agreement);
    if (boardsOwn.size() < 3 || boardsPartner.size() < 3)
        return nullptr;
    // The triangles of the side with fewer boards are looked for among the
    // edges of the other.
    const bool ownSmall = boardsOwn.size() <= boardsPartner.size();
    const std::vector<Board> &small = ownSmall ? boardsOwn : boardsPartner;
    const std::vector<Board> &large = ownSmall ? boardsPartner : boardsOwn;
    double maxVar = 0.0;
    for (const Board &b : large)
        maxVar = std::max(maxVar, b.var);
    struct Edge
    {
        double d;
        int a, b;
    };
    std::vector<Edge> edges;
    for (int a = 0; a < int(large.size()); ++a)
        for (int b = a + 1; b < int(large.size()); ++b)
            edges.push_back({cv::norm(large[size_t(a)].p - large[size_t(b)].p), a, b});
    std::sort(edges.begin(), edges.end(), [](const Edge &x, const Edge &y) { return x.d < y.d; });
    const double cosAgreement = std::cos(SearchGroup::BoardNormalAgreement);

    QList<std::shared_ptr<SearchTriangle>> candidates;
    const int n = int(small.size());
    for (int i = 0; i < n && candidates.size() < kMaxBoardCandidates && !isTryStop(); ++i)
        for (int j = i + 1; j < n && candidates.size() < kMaxBoardCandidates; ++j)
            for (int k = j + 1; k < n && candidates.size() < kMaxBoardCandidates; ++k) {
                const Board &I = small[size_t(i)], &J = small[size_t(j)], &K = small[size_t(k)];
                if (weakAngle > 0.0 && boardAngle(I, J, K) < weakAngle)
                    continue;
                const double dIJ = cv::norm(I.p - J.p), dJK = cv::norm(J.p - K.p),
                             dIK = cv::norm(I.p - K.p);
                const double reach = std::sqrt(I.var + J.var + 2.0 * maxVar);
                auto first = std::lower_bound(edges.begin(), edges.end(), dIJ - reach,
                                              [](const Edge &e, double d) { return e.d < d; });
                for (auto e = first; e != edges.end() && e->d <= dIJ + reach; ++e)
                    for (const auto &ab :
                         {std::make_pair(e->a, e->b), std::make_pair(e->b, e->a)}) {
                        const Board &A = large[size_t(ab.first)], &B = large[size_t(ab.second)];
                        if (std::pow(cv::norm(A.p - B.p) - dIJ, 2) > I.var + J.var + A.var + B.var)
                            continue;
                        for (int c = 0; c < int(large.size()); ++c) {
                            if (c == ab.first || c == ab.second)
                                continue;
                            const Board &C = large[size_t(c)];
                            if (std::pow(cv::norm(B.p - C.p) - dJK, 2) >
                                    J.var + K.var + B.var + C.var ||
                                std::pow(cv::norm(A.p - C.p) - dIK, 2) >
                                    I.var + K.var + A.var + C.var)
                                continue;
                            if (weakAngle > 0.0 && boardAngle(A, B, C) < weakAngle)
                                continue;
                            cv::Mat_<double> M;
                            if (!cv::computeMotionFromCorrespondencesDirect(
                                    column(I.p), column(J.p), column(K.p), column(A.p), column(B.p),
                                    column(C.p), M) ||
                                M.rows < 3 || M.cols < 3)
                                continue;
                            // The motion takes the small side's normals onto
                            // the large side's: a wrong board among the
                            // corners faces elsewhere.
                            bool agree = true;
                            const std::pair<const Board *, const Board *> pairs[3] = {
                                {&I, &A}, {&J, &B}, {&K, &C}};
                            for (const auto &pr : pairs) {
                                const cv::Vec3d &u = pr.first->n;
                                cv::Vec3d m;
                                for (int r = 0; r < 3; ++r)
                                    m[r] = M(r, 0) * u[0] + M(r, 1) * u[1] + M(r, 2) * u[2];
                                agree = agree && m.dot(pr.second->n) >= cosAgreement * cv::norm(m);
                            }
                            if (!agree)
                                continue;
                            const Board *const smallCorners[3] = {&I, &J, &K};
                            const Board *const largeCorners[3] = {&A, &B, &C};
                            auto t =
                                boardTriangle(uniqueOwn, ownSmall ? smallCorners : largeCorners);
                            t->reference = boardTriangle(uniquePartner,
                                                         ownSmall ? largeCorners : smallCorners);
                            candidates.append(t);
                        }
                    }
            }
    if (candidates.isEmpty() || isTryStop())
        return nullptr;
    // The usual checks (levelling, the corners' fit, names given by hand) and
    // the features that agree beyond the corners.
    own->reValidate(partner, candidates, D, L, 0);
    // With a fourth feature agreeing the triangle is the corner search's
    // to take or to refuse.
    for (int k = candidates.size() - 1; k >= 0; --k)
        if (candidates[k]->support >= SearchGroup::MinSupport)
            candidates.removeAt(k);
    if (candidates.isEmpty())
        return nullptr;
    // A triangle congruent by chance brings the rest of its group where the
    // other group's scans looked and saw nothing; the boards' normals do not
    // tell it when the boards stand on parallel walls.
    const Placed placedOwn = placedOf(uniqueOwn, D), placedPartner = placedOf(uniquePartner, D);
    const ObservedRegion lookedOwn(*own), lookedPartner(*partner);
    for (const auto &t : candidates) {
        cv::Mat_<double> M;
        if (!cv::computeMotionFromCorrespondencesDirect(
                t->vertexA, t->vertexB, t->vertexC, t->reference->vertexA, t->reference->vertexB,
                t->reference->vertexC, M) ||
            M.rows != 4 || M.cols != 4) {
            t->refuted = true;
            continue;
        }
        const cv::Matx44d there(M);
        const cv::Matx44d back(cv::Mat(cv::invertMotion(M)));
        const int ownCorners[3] = {t->indexA, t->indexB, t->indexC};
        const int partnerCorners[3] = {t->reference->indexA, t->reference->indexB,
                                       t->reference->indexC};
        t->unmatched = std::max(unseen(placedOwn, placedPartner, lookedPartner, there, ownCorners),
                                unseen(placedPartner, placedOwn, lookedOwn, back, partnerCorners));
        // Stricter than the corner search, which lets as many unseen as agree
        // pass: along a corridor of boards three unseen let triangles congruent
        // by chance through. A true join refused stays apart and says so.
        t->refuted = t->unmatched > 0;
    }
    std::stable_sort(
        candidates.begin(), candidates.end(),
        [](const std::shared_ptr<SearchTriangle> &a, const std::shared_ptr<SearchTriangle> &b) {
            return !a->refuted && b->refuted;
        });
    const int leastUnseen = candidates.first()->unmatched;
    // A triangle that brings more boards where the other side would have
    // found them than agree is no other motion the boards allow; one with
    // fewer may be the truth with a board hidden, and is a rival still.
    for (int k = candidates.size() - 1; k >= 0; --k)
        if (candidates[k]->unmatched > candidates[k]->support)
            candidates.removeAt(k);
    if (fits)
        *fits = candidates;
    if (candidates.isEmpty() || candidates.first()->refuted) {
        qDebug() << "SearchCluster::searchBoards"
                 << " Refuted: " << partner->getGroupId() << " <- #" << own->getGroupId()
                 << " every board triangle brings features where nothing was seen," << leastUnseen;
        return nullptr;
    }
    if (SearchTriangle::findRival(candidates, 0) >= 0) {
        qDebug() << "SearchCluster::searchBoards"
                 << " Ambiguous: " << partner->getGroupId() << " <- #" << own->getGroupId()
                 << " boards of another triangle agree as well ... not joined";
        return nullptr;
    }
    const auto best = candidates.first();
    boardTriangles.insert(best.get());
    return best;
}

SearchCluster::SearchCluster(std::shared_ptr<ElementRegistration> registration)
    : registration(registration)
{}

SearchCluster::~SearchCluster() = default;

int SearchCluster::makeUniqueFeatures(int clusterNumber, int firstNumber)
{
    TicTocHelper timer("Make Unique Features in Cluster " + name);
    QList<std::shared_ptr<ElementFeature>> list;
    for (const auto &g : groups)
        list.append(g->getFeatures());
    QSet<QString> reserved;
    for (int k = list.size() - 1; k >= 0; --k)
        if (SearchGroup::isManual(list[k])) {
            reserved.insert(list[k]->getName());
            list.removeAt(k);
        }
    int number = firstNumber;
    for (int k = list.size() - 1; k >= 0; --k) {
        const auto &f = list[k];
        QString prefix;
        switch (f->getType()) {
        case ElementType::SphereFeature:
            prefix = "S";
            break;
        case ElementType::TargetFeature:
            prefix = "T";
            break;
        case ElementType::PointFeature:
            prefix = "P";
            break;
        default:
            break;
        }
        if (prefix.isEmpty()) {
            // Planes and geodetic points keep their names; they still use up a
            // number so the others are numbered as before.
            ++number;
            continue;
        }
        do {
            f->setName(QString("%1%2_%3").arg(prefix).arg(clusterNumber).arg(number));
            ++number;
        } while (reserved.contains(f->getName()));
    }
    return number;
}

cv::Mat_<double> SearchCluster::computeTriangleMotion(std::shared_ptr<SearchTriangle> triangle)
{
    if (!triangle || !triangle->reference)
        return cv::Mat_<double>();
    // Three corners fix the motion only as well as their noise allows over
    // the triangle's lever arm; a join supported by more points takes the
    // motion that fits all of them.
    const int n = triangle->agreeingOwn.size();
    if (n > 3 && triangle->agreeingPartner.size() == n) {
        cv::Mat_<double> own(3, n), partner(3, n);
        bool complete = true;
        for (int k = 0; k < n && complete; ++k) {
            const cv::Mat_<double> &o = triangle->agreeingOwn[k];
            const cv::Mat_<double> &p = triangle->agreeingPartner[k];
            complete = o.total() >= 3 && p.total() >= 3;
            for (int row = 0; row < 3 && complete; ++row) {
                own(row, k) = o(row);
                partner(row, k) = p(row);
            }
        }
        cv::Mat fitted;
        if (complete && cv::computeMotionFromCorrespondencesSVD(own, partner, fitted))
            return cv::Mat_<double>(fitted);
    }
    const auto &r = triangle->reference;
    cv::Mat_<double> T = cv::Mat_<double>::zeros(4, 3), R = cv::Mat_<double>::zeros(4, 3);
    const cv::Mat_<double> tc[3] = {triangle->vertexA, triangle->vertexB, triangle->vertexC};
    const cv::Mat_<double> rc[3] = {r->vertexA, r->vertexB, r->vertexC};
    for (int c = 0; c < 3; ++c) {
        if (tc[c].total() < 4 || rc[c].total() < 4)
            return cv::Mat_<double>();
        for (int row = 0; row < 4; ++row) {
            T(row, c) = tc[c](row);
            R(row, c) = rc[c](row);
        }
    }
    auto covariances = [](const SearchTriangle &t) {
        QList<cv::Mat_<double>> list;
        for (const auto &f : {t.featureA, t.featureB, t.featureC}) {
            const double a = f ? f->getExpAccuracy() : 1.0;
            list.append(cv::Mat_<double>(cv::Mat_<double>::eye(3, 3) * (a * a)));
        }
        return list;
    };
    cv::Mat_<double> residuals;
    auto observation = RegistrationTask::computeCorresRelative(
        T, R, residuals, covariances(*triangle), covariances(*r));
    if (observation && observation->z.total() >= 6)
        return cv::Mat_<double>(cv::params2Motion(observation->z, true));
    cv::Mat_<double> motion;
    if (cv::computeMotionFromCorrespondencesDirect(triangle->vertexA, triangle->vertexB,
                                                   triangle->vertexC, r->vertexA, r->vertexB,
                                                   r->vertexC, motion))
        return motion;
    return cv::Mat_<double>();
}

std::vector<SearchCluster::PairSearch> SearchCluster::searchAllPairs(PairResults &known, double D,
                                                                     double L, double W, int K)
{
    // Board triangles live for one round; an address of an earlier one may
    // be another triangle's now.
    boardTriangles.clear();
    const int n = groups.size();
    std::vector<PairSearch> searches;
    std::vector<int> open;
    for (int i = 0; i < n - 1; ++i)
        for (int j = i + 1; j < n; ++j) {
            PairSearch ps;
            ps.i = i;
            ps.j = j;
            const auto it = known.constFind({groups[i].get(), groups[j].get()});
            if (it != known.constEnd()) {
                ps.best = it.value().best;
                ps.twofold = it.value().twofold;
                ps.rival = it.value().rival;
                ps.searched = ps.complete = true;
            } else {
                open.push_back(int(searches.size()));
            }
            searches.push_back(ps);
        }

    // The searches of one round are independent and give the same result on
    // any number of workers: many small ones run side by side, a few large
    // ones one after the other with all workers each.
    int team = 1;
    for (const auto &g : groups)
        team = std::max(team, g->getThreads());
    // Read only while the workers run.
    const QList<std::shared_ptr<SearchGroup>> &all = groups;
    // The round's share of the searches done, by their sizes, moves the
    // progress between this round's and the next one's: the last rounds
    // search few pairs of large groups and take the most time.
    auto sizeOf = [&](const PairSearch &ps) {
        return qint64(all.at(ps.i)->getFeatures().size()) * all.at(ps.j)->getFeatures().size();
    };
    qint64 roundSize = 0;
    for (int k : open)
        roundSize += sizeOf(searches[size_t(k)]);
    std::atomic<qint64> doneSize{0};
    // Reports from several workers one at a time, so that the progress
    // never steps back; no master calls back into the round.
    std::mutex reporting;
    int shown = -1;
    auto report = [&](qint64 done) {
        const int percent = roundSize > 0 ? int(std::min<qint64>(99, 100 * done / roundSize)) : 99;
        std::lock_guard<std::mutex> one(reporting);
        if (percent <= shown)
            return;
        shown = percent;
        setStatus(tr("Searching for merge %1 of %2 in %3: %4 %")
                      .arg(roundStep)
                      .arg(roundSteps)
                      .arg(name)
                      .arg(percent),
                  float(roundStep) + 0.01f * float(percent), float(roundSteps));
    };
    auto work = [&](PairSearch &ps, int workers) {
        if (isTryStop())
            return;
        const auto &A = all.at(ps.i), &B = all.at(ps.j);
        const bool scans = A->getElements().size() == 1 && B->getElements().size() == 1 &&
                           A->getElements().first()->getType() == ElementType::Scan &&
                           B->getElements().first()->getType() == ElementType::Scan;
        const qint64 before = doneSize.load(), mine = sizeOf(ps);
        const std::function<void(double)> walked = [&](double share) {
            report(before + qint64(share * double(mine)));
        };
        const auto result = B->searchBestFitBucket(A, D, L, W, K, &ps.twofold, workers, &ps.rival,
                                                   scans ? &ps.strong : nullptr,
                                                   workers > 1 ? walked : nullptr, &ps.refused);
        report(doneSize.fetch_add(mine) + mine);
        ps.best = result.isEmpty() ? nullptr : result.first();
        ps.searched = true;
        // What a stopped search found still counts in this round, but it may
        // not be the whole answer.
        ps.complete = !isTryStop();
    };
    {
        // The cluster's stop request reaches every search of the round.
        std::vector<std::unique_ptr<StatusSlaveHelper>> links;
        for (int k = 1; k < n; ++k)
            links.push_back(std::make_unique<StatusSlaveHelper>(this, groups[k]));
        // A search as large as all the rest runs first, alone, on all
        // workers. Then a search larger than one worker's share of all the
        // rest would be the round's tail on one worker; so would every search
        // of a round with fewer searches than workers. Those run side by
        // side, each on workers in proportion to its size: one after the
        // other, each spent most of its time in the parts of its walk that
        // one worker does.
        auto size = [&](int k) {
            const PairSearch &ps = searches[size_t(k)];
            return qint64(all.at(ps.i)->getFeatures().size()) * all.at(ps.j)->getFeatures().size();
        };
        // The largest first, so that no worker is left with one at the end;
        // of equal ones, those next in line share no group, so that the
        // workers do not all read the features of one group at once.
        auto order = [&](int k) {
            const PairSearch &ps = searches[size_t(k)];
            return std::make_tuple(-size(k), ps.j - ps.i, ps.i % 2, ps.i);
        };
        std::sort(open.begin(), open.end(), [&](int a, int b) { return order(a) < order(b); });
        qint64 total = 0;
        for (int k : open)
            total += size(k);
        size_t alone = 0;
        for (; alone < open.size() && size(open[alone]) * 2 >= total; ++alone) {
            total -= size(open[alone]);
            work(searches[size_t(open[alone])], team);
        }
        size_t large = alone;
        if (int(open.size() - alone) < team)
            large = open.size();
        else
            while (large < open.size() && size(open[large]) * team > total - size(open[large]))
                ++large;
        std::vector<qint64> sizes;
        for (size_t k = alone; k < large; ++k)
            sizes.push_back(size(open[k]));
        const std::vector<int> shares = shareWorkers(team, sizes);
        if (large > alone)
            runWorkers(int(large - alone), [&](int k, int) {
                work(searches[size_t(open[alone + size_t(k)])], shares[size_t(k)]);
            });
        std::atomic<size_t> next{large};
        if (large < open.size())
            runWorkers(team, [&](int, int) {
                for (size_t k = next.fetch_add(1); k < open.size(); k = next.fetch_add(1))
                    work(searches[size_t(open[k])], 1);
            });
    }
    // Three boards with agreeing normals need no fourth feature; they are
    // looked for only where the corners found nothing, and only between
    // groups that hold three boards with normals each.
    QHash<const SearchGroup *, int> boards;
    for (const auto &g : groups) {
        int count = 0;
        for (const auto &f : g->getFeatures())
            if (f->getType() == ElementType::TargetFeature)
                if (const auto b = std::dynamic_pointer_cast<ElementTargetFeature>(f))
                    count += b->getNormal().empty() ? 0 : 1;
        boards.insert(g.get(), count);
    }
    for (int k : open) {
        const PairSearch &ps = searches[size_t(k)];
        if (ps.complete)
            known.insert({groups[ps.i].get(), groups[ps.j].get()},
                         PairResult{ps.best, ps.rival, ps.twofold});
    }
    // In pair order, so that the checks after the merge read them alike on
    // any number of workers.
    for (const PairSearch &ps : searches) {
        if (ps.complete && !ps.strong.isEmpty())
            keepStrongMatches(ps);
        if (ps.complete && !ps.refused.isEmpty())
            keepRefusedPatterns(ps);
    }
    // Board triangles are looked for again in every round, for every pair
    // the corners left apart: whether one is taken depends on the other
    // groups as well. They are few and quick to find.
    const double boardAngle = std::max(W, registration ? registration->getWeakAngle() : 0.0);
    std::vector<QList<std::shared_ptr<SearchTriangle>>> fits(searches.size());
    for (size_t k = 0; k < searches.size(); ++k) {
        PairSearch &ps = searches[k];
        if (!ps.complete || ps.best || ps.twofold || isTryStop() ||
            boards.value(groups[ps.i].get()) < 3 || boards.value(groups[ps.j].get()) < 3)
            continue;
        ps.best = searchBoards(groups[ps.j], groups[ps.i], D, L, boardAngle, &fits[k]);
        ps.complete = !isTryStop();
    }
    // Three boards of one group that a triangle of another group fits as
    // well, even one refuted by a board or two where nothing was seen, have
    // a shape that is not their own along a corridor: a join on them may be
    // chance however little the rest of the groups says against it.
    using Corners = std::array<const ElementFeature *, 3>;
    auto cornersOf = [](const SearchTriangle &t) {
        Corners c = {t.featureA.get(), t.featureB.get(), t.featureC.get()};
        std::sort(c.begin(), c.end());
        return c;
    };
    std::map<Corners, QSet<size_t>> fittedBy;
    for (size_t k = 0; k < searches.size(); ++k)
        for (const auto &t : fits[k]) {
            fittedBy[cornersOf(*t)].insert(k);
            if (t->reference)
                fittedBy[cornersOf(*t->reference)].insert(k);
        }
    for (size_t k = 0; k < searches.size(); ++k) {
        PairSearch &ps = searches[k];
        if (!ps.best || !boardTriangles.contains(ps.best.get()) || !ps.best->reference)
            continue;
        const Corners own = cornersOf(*ps.best), partner = cornersOf(*ps.best->reference);
        if (fittedBy[own].size() < 2 && fittedBy[partner].size() < 2)
            continue;
        qDebug() << "SearchCluster::searchAllPairs"
                 << " Ambiguous: " << groups[ps.i]->getGroupId() << " <- #"
                 << groups[ps.j]->getGroupId()
                 << " the boards of another group fit the triangle as well ... not joined";
        boardTriangles.remove(ps.best.get());
        ps.best = nullptr;
    }
    return searches;
}

bool SearchCluster::merge()
{
    if (groups.size() == 1)
        return true;
    if (groups.isEmpty() || !registration)
        return false;

    const double D = registration->getAssignDistanceFactor();
    const double L = registration->getLevelingAngle();
    auto settings = ConfigFileHandler::getInstance();
    double W = settings->getDouble("RegisterAutoAssignWeakAngleDegree", 10) * 0.017453292519943295;
    const int K = int(settings->getInt("RegisterAutoAssignBreakNumber", 5));
    qDebug() << "Start Weak Angle: " << W;
    qDebug() << "Merge Break     : " << K;

    const int N0 = groups.size();
    QList<QPair<std::shared_ptr<SearchGroup>, std::shared_ptr<SearchGroup>>> pairs;
    QList<std::shared_ptr<SearchTriangle>> triangles;
    QList<bool> automatic;
    PairResults known;
    ambiguous = false;
    // Which joins a rival could change: a join of a group that met a rival
    // (in this round or before), and every join after a round that met one.
    trusted.clear();
    doubts.clear();
    for (const auto &g : groups) {
        const auto elements = g->getElements();
        for (const auto &e : elements)
            trusted.insert(e.get(), elements.first().get());
    }
    strongMatches.clear();
    repeated.clear();
    narrowJoins.clear();
    joinEdges.clear();
    owners.clear();
    for (const auto &g : groups) {
        const auto elements = g->getElements();
        for (const auto &e : elements) {
            // The elements of one group start tied to each other.
            if (e != elements.first())
                joinEdges.push_back({elements.first().get(), e.get()});
            if (e->getType() == ElementType::Scan) {
                for (const auto &f : std::static_pointer_cast<ElementScan>(e)->getFeatures())
                    owners.insert(f.get(), e.get());
            } else if (const auto *f = dynamic_cast<const ElementFeature *>(e.get())) {
                owners.insert(f, e.get());
            }
        }
    }
    QHash<const SearchGroup *, QString> rivalOf;
    QString earlierRival;
    boardTriangles.clear();
    if (ties)
        for (const auto &g : groups) {
            const auto elements = g->getElements();
            if (elements.isEmpty())
                continue;
            const Element *first = elements.first().get();
            if (!ties->contains(first))
                ties->insert(first, first);
            const Element *root = tieRoot(*ties, first);
            for (const auto &e : elements)
                if (!ties->contains(e.get()))
                    ties->insert(e.get(), root);
        }

    while (!isTryStop()) {
        for (const auto &g : groups)
            g->setChanged(0);
        const int n = groups.size();
        qDebug() << n << " ---------------------";
        setStatus(tr("Merge %1 of %2 in %3").arg(N0 - n + 1).arg(N0).arg(name), N0 - n + 1, N0);
        roundStep = N0 - n + 1;
        roundSteps = N0;

        {
            TicTocHelper timer("Search Manual");
            for (int i = 0; i < n - 1 && !isTryStop(); ++i) {
                for (int j = i + 1; j < n && !isTryStop(); ++j) {
                    const auto A = groups[i], B = groups[j];
                    if (B->countCommonManualFeatures(A) <= 2)
                        continue;
                    qDebug() << "Try Manual Groups >= 3: " << A->getGroupId() << " "
                             << B->getGroupId() << " Mcount: " << A->getChanged() << " "
                             << B->getChanged();
                    const auto result = B->findManualDirect(A, D, L, W, K);
                    if (result.isEmpty()) {
                        qDebug() << " ... connection failed";
                        continue;
                    }
                    qDebug() << "... connection found";
                    pairs.append({A, B});
                    triangles.append(result.first());
                    automatic.append(false);
                    A->setChanged(A->getChanged() + kManualMark);
                    B->setChanged(B->getChanged() + kManualMark);
                }
            }
        }

        bool ambiguousPairs = false;
        QString roundRival;
        if (pairs.isEmpty()) {
            TicTocHelper timer("Search Non-Manual");
            const std::vector<PairSearch> searched = searchAllPairs(known, D, L, W, K);
            for (const PairSearch &ps : searched) {
                if (!ps.searched)
                    continue;
                const auto A = groups[ps.i], B = groups[ps.j];
                ambiguousPairs = ambiguousPairs || ps.twofold;
                if (ps.twofold) {
                    QString text =
                        QString("group #%1 onto #%2").arg(B->getGroupId()).arg(A->getGroupId());
                    const cv::Mat_<double> m = computeTriangleMotion(ps.rival);
                    if (m.rows == 4 && m.cols == 4)
                        text += " by the rival motion " + motionText(m);
                    if (!rivalOf.contains(A.get()))
                        rivalOf.insert(A.get(), text);
                    if (!rivalOf.contains(B.get()))
                        rivalOf.insert(B.get(), text);
                    if (roundRival.isEmpty())
                        roundRival = text;
                }
                if (!ps.best)
                    continue;
                pairs.append({A, B});
                triangles.append(ps.best);
                automatic.append(true);
                const int add = A->countCommonManualFeatures(B) != 0 ? kManualMark : 1;
                A->setChanged(A->getChanged() + add);
                B->setChanged(B->getChanged() + add);
            }
        }

        int joins = 0;
        {
            TicTocHelper timer("Merging");
            auto join = [&](int k, const char *title) {
                const auto A = pairs[k].first, B = pairs[k].second;
                const auto t = triangles[k];
                const bool onBoards = automatic[k] && boardTriangles.contains(t.get());
                if (automatic[k] && t->support < SearchGroup::MinSupport && !onBoards) {
                    // Three congruent corners alone are found among many
                    // features by chance; they are no connection.
                    qDebug() << "SearchCluster::merge"
                             << " No support beyond the triangle of " << A->getGroupId() << " <- #"
                             << B->getGroupId() << " ... not joined";
                    return false;
                }
                const cv::Mat_<double> motion = computeTriangleMotion(t);
                if (motion.rows != 4 || motion.cols != 4) {
                    qDebug() << "SearchCluster::merge"
                             << " No motion for the triangle of " << A->getGroupId() << " <- #"
                             << B->getGroupId() << " ... not joined";
                    return false;
                }
                QList<std::shared_ptr<ElementFeature>> all = A->getFeatures();
                all.append(B->getFeatures());
                if (manualNameConflict(t, all)) {
                    qDebug() << "SearchCluster::merge"
                             << " Manual names contradict: " << A->getGroupId() << " <- #"
                             << B->getGroupId() << " ... not joined";
                    return false;
                }
                A->setChanged(-1);
                B->setChanged(-2);
                if (onBoards)
                    qWarning() << "SearchCluster::merge"
                               << " Joined on three boards whose normals agree, no fourth "
                                  "feature: #"
                               << A->getGroupId() << " <- #" << B->getGroupId()
                               << " ... the scans it places are weak";
                else if (ties && automatic[k] && joinSpread(*t) < kNarrowSpread) {
                    qWarning() << "SearchCluster::merge"
                               << " Joined on four features close together: #" << A->getGroupId()
                               << " <- #" << B->getGroupId() << " spread" << joinSpread(*t)
                               << "m ... the turn of the scans it places is weak";
                    narrowJoins.push_back({A->getElements(), B->getElements(), t});
                } else if (ties) {
                    // A join ties firmly only the scans whose features make
                    // it: a group's first scan may itself rest on a join of
                    // three boards, and corners on scans tied to each other
                    // only that way carry the weakness into the motion.
                    const Element *a = t->reference ? cornerRoot(*ties, *t->reference) : nullptr;
                    const Element *b = cornerRoot(*ties, *t);
                    if (a && b && a != b)
                        ties->insert(b, a);
                }
                qDebug() << title << A->getGroupId() << " <- #" << B->getGroupId()
                         << " Cost: " << t->cost << "agreeing" << t->agreeing.size() << "unmatched"
                         << t->unmatched;
                auto nameOf = [](const std::shared_ptr<ElementFeature> &f) {
                    return f ? f->getName() : QString();
                };
                qDebug().noquote()
                    << nameOf(t->featureA) + " -> " + nameOf(t->reference->featureA) + " | " +
                           nameOf(t->featureB) + " -> " + nameOf(t->reference->featureB) + " | " +
                           nameOf(t->featureC) + " -> " + nameOf(t->reference->featureC);
                QString doubt = earlierRival;
                if (rivalOf.contains(A.get()))
                    doubt = rivalOf.value(A.get());
                if (rivalOf.contains(B.get()))
                    doubt = rivalOf.value(B.get());
                if (doubt.isEmpty() || !automatic[k]) {
                    trusted.insert(trustedRoot(B->getElements().first().get()),
                                   trustedRoot(A->getElements().first().get()));
                } else {
                    for (const auto &g : {A, B})
                        for (const auto &e : g->getElements())
                            if (!doubts.contains(e.get()))
                                doubts.insert(e.get(), doubt);
                }
                if (t->reference) {
                    const Element *a = owners.value(t->reference->featureA.get());
                    const Element *b = owners.value(t->featureA.get());
                    if (!a)
                        a = A->getElements().first().get();
                    if (!b)
                        b = B->getElements().first().get();
                    joinEdges.push_back({a, b});
                }
                B->moveGroup(motion);
                A->addGroup(B, t);
                A->checkIntegrity();
                ++joins;
                return true;
            };
            auto removeAt = [&](int k) {
                pairs.removeAt(k);
                triangles.removeAt(k);
                automatic.removeAt(k);
            };

            for (int k = pairs.size() - 1; k >= 0; --k) {
                const auto A = pairs[k].first, B = pairs[k].second;
                if (A->getChanged() >= 0 && B->getChanged() >= 0 &&
                    B->getChanged() > kManualMark - 1 && join(k, "Merge by single manual: #"))
                    removeAt(k);
            }
            if (joins == 0) {
                for (int k = pairs.size() - 1; k >= 0; --k) {
                    const auto A = pairs[k].first, B = pairs[k].second;
                    if (A->getChanged() >= 0 && B->getChanged() >= 0 && B->getChanged() == 1 &&
                        join(k, "Merge by single: #"))
                        removeAt(k);
                }
                while (!pairs.isEmpty()) {
                    int best = 0;
                    for (int k = 1; k < pairs.size(); ++k) {
                        if (pairs[k].first->getChanged() > 0 && pairs[k].second->getChanged() > 0) {
                            if (pairs[k].second->getChanged() < pairs[best].second->getChanged())
                                best = k;
                            if (triangles[best]->cost > triangles[k]->cost)
                                best = k;
                        }
                    }
                    if (pairs[best].first->getChanged() >= 1 &&
                        pairs[best].second->getChanged() >= 1)
                        join(best, "Merge by multi: #");
                    removeAt(best);
                }
            }
        }

        printGroupInfo(groups, false);
        // A group that took part in a join has other features now; every
        // other pair would be searched again with the same outcome.
        for (auto it = known.begin(); it != known.end();)
            if (it.key().first->getChanged() < 0 || it.key().second->getChanged() < 0)
                it = known.erase(it);
            else
                ++it;
        for (int k = groups.size() - 1; k >= 0; --k)
            if (groups[k]->getChanged() == -2)
                groups.removeAt(k);
        pairs.clear();
        triangles.clear();
        automatic.clear();
        // Once met, an ambiguity is reported even when a later round joined
        // the pair through a larger group: the user is to look at those joins.
        ambiguous = ambiguous || ambiguousPairs;
        if (earlierRival.isEmpty())
            earlierRival = roundRival;

        bool joined = joins > 0;
        if (!joined && registration->getWeakAngle() != W) {
            qDebug() << "Enable Weak Configuration";
            W = registration->getWeakAngle();
            known.clear();
            joined = true;
        }
        if (groups.size() == 1 || !joined)
            break;
    }
    tieWidelySharedJoins();
    leaveContradictedApart();
    // Once met, a rival leaves apart what its joins placed, even where later
    // rounds joined every group: a run again without the scans left apart
    // must not take a doubtful pose for a sure one.
    if (ambiguous)
        leaveDoubtfulApart();
    leaveRepeatedApart();
    return groups.size() == 1;
}

const Element *SearchCluster::trustedRoot(const Element *e)
{
    const Element *root = e;
    for (auto it = trusted.constFind(root); it != trusted.constEnd() && it.value() != root;
         it = trusted.constFind(root))
        root = it.value();
    return root;
}

void SearchCluster::leaveDoubtfulApart()
{
    QHash<const Element *, QString> why;
    for (const auto &g : groups) {
        const Element *datum = g->datumElement();
        if (!datum)
            continue;
        const Element *root = trustedRoot(datum);
        for (const auto &e : g->getElements())
            if (trustedRoot(e.get()) != root && e->getType() == ElementType::Scan)
                why.insert(e.get(),
                           QStringLiteral("its pose rests on a join a rival could change, ") +
                               doubts.value(e.get()));
    }
    takeApart(why);
}

void SearchCluster::tieWidelySharedJoins()
{
    for (const NarrowJoin &join : narrowJoins) {
        QSet<QString> names;
        for (const auto &e : join.own)
            if (e->getType() == ElementType::Scan)
                for (const auto &f : std::static_pointer_cast<ElementScan>(e)->getFeatures())
                    names.insert(f->getName());
        QList<cv::Vec3d> shared;
        QSet<QString> counted;
        for (const auto &e : join.joined) {
            const cv::Mat pose = scanPose(e);
            if (pose.empty())
                continue;
            const auto scan = std::static_pointer_cast<ElementScan>(e);
            for (const auto &f : scan->getFeatures()) {
                if (!names.contains(f->getName()) || counted.contains(f->getName()))
                    continue;
                const cv::Vec3d g = placedPosition(pose, f->getPosition());
                if (std::isnan(g[0]))
                    continue;
                counted.insert(f->getName());
                shared.append(g);
            }
        }
        if (spreadOf(shared) < kNarrowSpread || !join.triangle->reference)
            continue;
        const Element *a = cornerRoot(*ties, *join.triangle->reference);
        const Element *b = cornerRoot(*ties, *join.triangle);
        if (a && b && a != b)
            ties->insert(b, a);
    }
}

void SearchCluster::keepStrongMatches(const PairSearch &ps)
{
    const auto &A = groups[ps.i], &B = groups[ps.j];
    const auto a = std::dynamic_pointer_cast<ElementScan>(A->getElements().first());
    const auto b = std::dynamic_pointer_cast<ElementScan>(B->getElements().first());
    if (!a || !b)
        return;
    // The indices of a triangle's agreeing pairs are those of the unique
    // features the search read: B's own, A's the partner's.
    const auto own = B->getUniqueFeatures(), partner = A->getUniqueFeatures();
    cv::Mat pa, pb;
    a->getMotion().convertTo(pa, CV_64F);
    b->getMotion().convertTo(pb, CV_64F);
    if (pa.rows != 4 || pa.cols != 4 || pb.rows != 4 || pb.cols != 4)
        return;
    // The nearest two features either scan saw, alike for every motion
    // between the two.
    const double D = registration ? registration->getAssignDistanceFactor() : 1.0;
    double nearest = std::numeric_limits<double>::infinity();
    for (const auto &scan : {a, b}) {
        QList<cv::Vec3d> at;
        for (const auto &f : scan->getFeatures()) {
            const cv::Mat_<double> x = SearchGroup::toHomogeneous(f->getPosition());
            if (!x.empty())
                at.append(cv::Vec3d(x(0), x(1), x(2)));
        }
        for (int i = 0; i < at.size(); ++i)
            for (int j = i + 1; j < at.size(); ++j)
                nearest = std::min(nearest, cv::norm(at[i] - at[j]));
    }
    if (!std::isfinite(nearest))
        nearest = 0.0;
    for (const auto &t : ps.strong) {
        const cv::Mat_<double> m = computeTriangleMotion(t);
        if (m.rows != 4 || m.cols != 4)
            continue;
        StrongMatch match;
        match.a = a;
        match.b = b;
        match.motion = cv::Mat_<double>(cv::Mat(cv::invertMotion(pa) * cv::Mat(m) * pb));
        double accuracy = 0.0;
        for (const auto &pair : t->agreeing) {
            if (pair.first < 0 || pair.first >= own.size() || pair.second < 0 ||
                pair.second >= partner.size())
                continue;
            const auto &fa = partner.at(pair.second), &fb = own.at(pair.first);
            // Only the features the two scans saw themselves say where each
            // stood.
            if (owners.value(fa.get()) != a.get() || owners.value(fb.get()) != b.get())
                continue;
            match.pairs.append({fa, fb});
            accuracy = std::max({accuracy, fa->getExpAccuracy(), fb->getExpAccuracy()});
        }
        if (match.pairs.size() < 4)
            continue;
        // The placed poses come from chains of joins before any adjustment
        // and may be a decimetre or two apart where two chains meet; another
        // explanation pairs a feature with another one, at least as far from
        // it as its nearest neighbour. Half that tells the two apart, and
        // never less than five times the features' tolerance.
        const double scaled = accuracy * D;
        match.tolerance2 = std::max(
            {0.01, 0.25 * nearest * nearest, ObservedRegion::NothingThere * 2.0 * scaled * scaled});
        strongMatches.push_back(match);
    }
}

void SearchCluster::leaveUnseenApart(
    const SearchGroup &group, const QHash<const Element *, int> &depth,
    const std::function<void(const Element *, const Element *, const QString &)> &leaveBetween)
{
    // Where the final poses bring a feature of one scan into the free space
    // another scan of the group looked through, with nothing of the others
    // there, the two cannot both stand where they are placed: scans of
    // identical rooms stacked on one room each bring what they saw through
    // their door where the others looked through theirs and saw nothing.
    const auto looked = group.observedRegion();
    struct PlacedScan
    {
        const Element *scan;
        std::vector<cv::Vec3d> at;
    };
    std::vector<PlacedScan> placed;
    for (const auto &e : group.getElements()) {
        const cv::Mat pose = scanPose(e);
        if (pose.empty() || !depth.contains(e.get()))
            continue;
        PlacedScan p{e.get(), {}};
        for (const auto &f : std::static_pointer_cast<ElementScan>(e)->getFeatures())
            if (!SearchGroup::toHomogeneous(f->getPosition()).empty())
                p.at.push_back(placedPosition(pose, f->getPosition()));
        placed.push_back(std::move(p));
    }
    // Chained poses before the adjustment drift a decimetre or two apart; a
    // feature nearer than this to one of another scan may be that one.
    const double near2 = kUnseenNear * kUnseenNear;
    for (const PlacedScan &p : placed) {
        QHash<const Element *, int> against;
        for (const cv::Vec3d &x : p.at) {
            bool there = false;
            for (const PlacedScan &q : placed)
                for (size_t k = 0; q.scan != p.scan && k < q.at.size() && !there; ++k) {
                    const cv::Vec3d d = q.at[k] - x;
                    there = d.dot(d) < near2;
                }
            if (there)
                continue;
            for (const auto &s : looked->scans)
                if (s.element != p.scan && ObservedRegion::sees(s, x[0], x[1], x[2])) {
                    ++against[s.element];
                    break;
                }
        }
        int total = 0;
        for (const int n : against)
            total += n;
        if (total < kUnseenAgainst)
            continue;
        for (auto it = against.cbegin(); it != against.cend(); ++it) {
            const QString reason =
                QString("%1 features of scan %2 are placed where scan %3 looked and saw nothing: "
                        "the layout has another explanation")
                    .arg(it.value())
                    .arg(static_cast<const ElementScan *>(p.scan)->getName(),
                         static_cast<const ElementScan *>(it.key())->getName());
            qWarning().noquote() << "SearchCluster::leaveContradictedApart" << reason;
            leaveBetween(p.scan, it.key(), reason);
        }
    }
}

void SearchCluster::leaveContradictedApart()
{
    QHash<const Element *, QString> why;
    for (const auto &g : groups) {
        const Element *datum = g->datumElement();
        if (!datum)
            continue;
        QSet<const Element *> members;
        for (const auto &e : g->getElements())
            members.insert(e.get());
        // The joins as a tree from the datum: a scan's pose rests on the
        // joins along its way to the datum.
        QHash<const Element *, QList<const Element *>> next;
        for (const auto &[x, y] : joinEdges)
            if (members.contains(x) && members.contains(y) && x != y) {
                next[x].append(y);
                next[y].append(x);
            }
        QHash<const Element *, const Element *> parent;
        QHash<const Element *, int> depth;
        QHash<const Element *, QList<const Element *>> children;
        QList<const Element *> queue{datum};
        depth.insert(datum, 0);
        for (int k = 0; k < queue.size(); ++k)
            for (const Element *n : next.value(queue[k]))
                if (!depth.contains(n)) {
                    depth.insert(n, depth.value(queue[k]) + 1);
                    parent.insert(n, queue[k]);
                    children[queue[k]].append(n);
                    queue.append(n);
                }
        auto leaveBelow = [&](const Element *top, const QString &reason) {
            QList<const Element *> below{top};
            for (int k = 0; k < below.size(); ++k) {
                if (!why.contains(below[k]))
                    why.insert(below[k], reason);
                below.append(children.value(below[k]));
            }
        };
        // Either way along the tree to where the two ways meet, each join
        // could be the wrong one: whatever it placed away from the datum
        // leaves.
        auto leaveBetween = [&](const Element *x, const Element *y, const QString &reason) {
            while (x != y) {
                if (depth.value(x) >= depth.value(y)) {
                    leaveBelow(x, reason);
                    x = parent.value(x);
                } else {
                    leaveBelow(y, reason);
                    y = parent.value(y);
                }
            }
        };
        leaveUnseenApart(*g, depth, leaveBetween);
        for (const StrongMatch &match : strongMatches) {
            const Element *a = match.a.get(), *b = match.b.get();
            if (!depth.contains(a) || !depth.contains(b))
                continue;
            cv::Mat pa, pb;
            match.a->getMotion().convertTo(pa, CV_64F);
            match.b->getMotion().convertTo(pb, CV_64F);
            if (pa.rows != 4 || pa.cols != 4 || pb.rows != 4 || pb.cols != 4)
                continue;
            int apart = 0;
            for (const auto &[fa, fb] : match.pairs) {
                const cv::Vec3d d =
                    placedPosition(pa, fa->getPosition()) - placedPosition(pb, fb->getPosition());
                apart += d.dot(d) > match.tolerance2 ? 1 : 0;
            }
            // One pair off is a feature the placement explains otherwise;
            // two are another motion.
            if (apart < 2)
                continue;
            for (const auto &[fa, fb] : match.pairs) {
                repeated.insert(fa.get());
                repeated.insert(fb.get());
            }
            const cv::Mat_<double> placed(cv::Mat(cv::invertMotion(pa) * pb));
            const QString reason =
                QString("scans %1 and %2 are placed by %3, but %4 of their features also agree "
                        "under %5: the layout has two explanations")
                    .arg(match.a->getName(), match.b->getName(), motionText(placed))
                    .arg(match.pairs.size())
                    .arg(motionText(match.motion));
            qWarning().noquote() << "SearchCluster::leaveContradictedApart" << reason;
            leaveBetween(a, b, reason);
        }
    }
    why.remove(nullptr);
    for (const auto &g : groups)
        if (const Element *datum = g->datumElement())
            why.remove(datum);
    if (why.isEmpty())
        return;
    // A scan whose features agree with those of a scan left apart was
    // placed alike: where a whole part of the layout fits itself elsewhere
    // (a floor on the one below), only the scans at its edge meet the
    // contradiction, and the rest of the part rests on them.
    QSet<const Element *> datums, inDatumGroups;
    for (const auto &g : groups)
        if (const Element *datum = g->datumElement()) {
            datums.insert(datum);
            for (const auto &e : g->getElements())
                inDatumGroups.insert(e.get());
        }
    for (bool more = true; more;) {
        more = false;
        for (const StrongMatch &match : strongMatches) {
            const Element *a = match.a.get(), *b = match.b.get();
            const bool leftA = why.contains(a), leftB = why.contains(b);
            if (leftA == leftB)
                continue;
            const Element *stays = leftA ? b : a, *left = leftA ? a : b;
            if (datums.contains(stays))
                continue;
            if (!inDatumGroups.contains(stays))
                continue;
            why.insert(stays, why.value(left));
            more = true;
        }
    }
    ambiguous = true;
    takeApart(why);
}

void SearchCluster::keepRefusedPatterns(const PairSearch &ps)
{
    // The indices are those of the unique features the search read, as for
    // the strong matches.
    const auto own = groups[ps.j]->getUniqueFeatures();
    const auto partner = groups[ps.i]->getUniqueFeatures();
    for (const auto &t : ps.refused)
        for (const auto &pair : t->agreeing) {
            if (pair.first < 0 || pair.first >= own.size() || pair.second < 0 ||
                pair.second >= partner.size())
                continue;
            repeated.insert(own.at(pair.first).get());
            repeated.insert(partner.at(pair.second).get());
        }
}

void SearchCluster::leaveRepeatedApart()
{
    if (repeated.isEmpty())
        return;
    // Features are named alike by the joins that pair them, so a name stands
    // for one place of the layout; a repeated feature makes its name one of
    // a pattern met elsewhere.
    QSet<QString> repeatedNames;
    for (const ElementFeature *f : std::as_const(repeated))
        repeatedNames.insert(f->getName());
    QHash<const Element *, QString> why;
    for (const auto &g : groups) {
        const Element *datum = g->datumElement();
        if (!datum)
            continue;
        QHash<const Element *, QSet<QString>> namesOf;
        for (const auto &f : g->getFeatures())
            if (const Element *owner = owners.value(f.get()))
                if (!repeatedNames.contains(f->getName()))
                    namesOf[owner].insert(f->getName());
        // Grown from the datum as the joins grew the group, but only through
        // features of one place: scans placed on each other by a pattern
        // share many features among themselves and none that ties them to
        // the datum.
        QSet<const Element *> tied;
        QSet<QString> tiedNames;
        for (const auto &e : g->getElements())
            if (e.get() == datum || e->getType() != ElementType::Scan) {
                tied.insert(e.get());
                tiedNames.unite(namesOf.value(e.get()));
            }
        for (bool more = true; more;) {
            more = false;
            for (const auto &e : g->getElements()) {
                if (tied.contains(e.get()))
                    continue;
                int shared = 0;
                for (const QString &name : namesOf.value(e.get()))
                    shared += tiedNames.contains(name) ? 1 : 0;
                if (shared < 3)
                    continue;
                tied.insert(e.get());
                tiedNames.unite(namesOf.value(e.get()));
                more = true;
            }
        }
        for (const auto &e : g->getElements())
            if (!tied.contains(e.get()))
                why.insert(e.get(),
                           QStringLiteral("it is tied to the datum only through a pattern the "
                                          "layout holds at more than one place: where it stands "
                                          "among them is a guess"));
    }
    if (why.isEmpty())
        return;
    ambiguous = true;
    takeApart(why);
}

void SearchCluster::takeApart(const QHash<const Element *, QString> &why)
{
    if (why.isEmpty())
        return;
    int nextId = 0;
    for (const auto &g : groups)
        nextId = std::max(nextId, g->getGroupId() + 1);
    if (registration)
        for (const auto &e : registration->getChildren(ElementType::Scan, true))
            if (auto scan = std::dynamic_pointer_cast<ElementScan>(e))
                nextId = std::max(nextId, scan->getRegGroup() + 1);
    QList<std::shared_ptr<SearchGroup>> apart;
    for (const auto &g : groups) {
        if (!g->datumElement())
            continue;
        QList<std::shared_ptr<Element>> kept;
        QSet<const ElementFeature *> leaving;
        for (const auto &e : g->getElements()) {
            if (!why.contains(e.get()) || e->getType() != ElementType::Scan) {
                kept.append(e);
                continue;
            }
            auto scan = std::static_pointer_cast<ElementScan>(e);
            qWarning().noquote() << "SearchCluster::takeApart scan" << scan->getName()
                                 << "left apart:" << why.value(e.get());
            for (const auto &f : scan->getFeatures())
                leaving.insert(f.get());
            auto alone = std::make_shared<SearchGroup>();
            alone->setDistanceFactor(g->getDistanceFactor());
            alone->setFeatureMapping(g->getFeatureMapping());
            alone->setThreads(g->getThreads());
            alone->setRangeImages(g->getRangeImages());
            alone->setGroupId(nextId++);
            scan->setRegGroup(alone->getGroupId());
            alone->addElement(scan);
            apart.append(alone);
        }
        if (kept.size() == g->getElements().size())
            continue;
        QList<std::shared_ptr<ElementFeature>> features;
        for (const auto &f : g->getFeatures())
            if (!leaving.contains(f.get()))
                features.append(f);
        g->setElements(kept);
        g->setFeatures(features);
    }
    groups.append(apart);
}

void SearchCluster::print()
{
    try {
        int scans = 0, geodetics = 0;
        for (const auto &g : groups) {
            int s = 0, e = 0;
            g->countElements(s, e);
            scans += s;
            geodetics += e;
        }
        qDebug() << "Cluster Info -  Scans: " << scans << "Geods: " << geodetics;
        for (const auto &g : groups)
            g->print(false);
    } catch (const std::exception &) {
        qDebug() << "Crahshed while"
                 << "SearchCluster::print";
    } catch (...) {
        qDebug() << "Crahshed while"
                 << "SearchCluster::print";
    }
}

void SearchCluster::printGroupInfo(QList<std::shared_ptr<SearchGroup>> &groups, bool verbose)
{
    qDebug() << "Number of Search Groups: " << groups.size();
    for (const auto &g : groups) {
        qDebug() << " -- Group#: " << g->getGroupId() << " Changed: " << g->getChanged()
                 << " Origin: " << g->isDatum() << "  - Elem# " << g->getElements().size()
                 << " FeatUnique: " << g->getUniqueFeatures().size() << " of "
                 << g->getFeatures().size() << " ( ";
        qDebug() << ")";
        if (verbose)
            g->print(false);
    }
}
