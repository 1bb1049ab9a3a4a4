/*
 * Places the scans of a registration in one frame by joining groups of scans over shared features,
 * and records which scans that leaves in doubt. For a registration, run starts
 * searchGlobalConstellation, which builds one cluster per transform, merges the clusters singly
 * and, if they come out whole, together, then fits the datum's group and judges the result. Equal
 * feature names are the correspondences throughout: assignFeatureNames and reAssignFeatureNames
 * spread them, and the fit and the weakness tests count them. weakScans holds the marks of the
 * current search, while doubts keeps the outcome per registration for later searches.
 */
#include "ConstellationTask.h"

#include "AdjustmentHelmert.h"
#include "OpenProject.h"
#include "RangeImageSurfaceCheck.h"
#include "RegistrationRecords.h"
#include "ScanRangeImage.h"
#include "SearchCluster.h"
#include "SearchGroup.h"
#include "SearchTriangle.h"
#include "VYXx.h"
#include "elements/ElementFeatures.h"
#include "elements/ElementRegisterScan.h"
#include "elements/ElementRegistration.h"
#include "elements/ElementTransform.h"
#include "foundation/cputimer.h"
#include "foundation/ktdefsHelper.h"
#include "matrix/matrixIO.h"
#include "matrix/matrixMotions.h"

#include <QApplication>
#include <QDebug>
#include <QGuiApplication>
#include <QHash>
#include <QSet>

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>
#include <unordered_map>
#include <vector>

namespace {

constexpr double kRad2Deg = 57.29577951308232;
// Start value for the nearest-candidate search in assignFeatureNames, close to the largest double,
// so that a real squared distance lies below it.
constexpr double kHuge = 1.6179238213760842e308;
// Registration status bit without a name of its own: the search keeps the
// scan's pose and group id.
constexpr int kKeepPose = 0x10;

// The result has its own data and is CV_64F whatever the input was; OpenCV multiplies two matrices
// only if their types agree.
cv::Mat asDouble(const cv::Mat &m)
{
    cv::Mat d;
    m.convertTo(d, CV_64F);
    return d;
}

// Takes the direct children alone. The transforms themselves are gathered through all levels, so a
// scan below a nested transform is handled with that transform and not a second time with its
// parent.
QList<std::shared_ptr<ElementScan>> directScans(const std::shared_ptr<Element> &parent)
{
    QList<std::shared_ptr<ElementScan>> scans;
    for (const auto &e : parent->getChildren(ElementType::Scan, false))
        if (auto scan = std::dynamic_pointer_cast<ElementScan>(e))
            scans.append(scan);
    return scans;
}

// The list holds the elements' own features, not copies: reAssignFeatureNames renames through it.
// Elements other than scans and geodetic points add nothing.
QList<std::shared_ptr<ElementFeature>> featuresOf(const QList<std::shared_ptr<Element>> &elements)
{
    QList<std::shared_ptr<ElementFeature>> all;
    for (const auto &e : elements) {
        if (e->getType() == ElementType::Scan)
            all.append(SearchGroup::orderedFeatures(std::static_pointer_cast<ElementScan>(e)));
        else if (e->getType() == ElementType::GeodeticPoint)
            all.append(std::static_pointer_cast<ElementFeature>(e));
    }
    return all;
}

// The elements of the group that hold each feature name: a scan's
// correspondences are its names that another element holds too.
QHash<QString, QSet<const Element *>> holdersOf(const SearchGroup &group)
{
    // A set of elements per name, so a scan that carries one name twice still counts once, and a
    // size above 1 means that two different elements hold the name.
    QHash<QString, QSet<const Element *>> holders;
    for (const auto &e : group.getElements()) {
        if (e->getType() == ElementType::GeodeticPoint)
            holders[std::static_pointer_cast<ElementFeature>(e)->getName()].insert(e.get());
        else if (e->getType() == ElementType::Scan)
            for (const auto &f : std::static_pointer_cast<ElementScan>(e)->getFeatures())
                if (!(f->getStatus() & SearchGroup::FeatureDisabled))
                    holders[f->getName()].insert(e.get());
    }
    return holders;
}

// The adjustment of the group's usable scans on the names two or more of
// its elements hold, with its geodetic points from three on; false when it
// would hold fewer than two scans and points.
bool prepareAdjustment(const SearchGroup &group,
                       const QHash<QString, QSet<const Element *>> &holders,
                       AdjustmentHelmert &adjustment)
{
    // Scans with one of these bits, or without a pose, give the adjustment neither an unknown nor
    // observations.
    constexpr int notUsable = REGSTATUS_UNUSED | REGSTATUS_DISABLED | REGSTATUS_VIRTUAL;
    QList<std::shared_ptr<ElementScan>> scans;
    QList<std::shared_ptr<ElementFeature>> features, geodetics;
    for (const auto &e : group.getElements()) {
        if (e->getType() == ElementType::GeodeticPoint) {
            auto point = std::static_pointer_cast<ElementFeature>(e);
            // A name held by a single element ties it to nothing else, so it is left out here and
            // for the scans' features below.
            if (holders.value(point->getName()).size() > 1)
                geodetics.append(point);
        } else if (e->getType() == ElementType::Scan) {
            auto scan = std::static_pointer_cast<ElementScan>(e);
            if ((scan->getRegStatus() & notUsable) || scan->getMotion().empty())
                continue;
            scans.append(scan);
            for (const auto &f : scan->getFeatures())
                if (!(f->getStatus() & SearchGroup::FeatureDisabled) &&
                    holders.value(f->getName()).size() > 1)
                    features.append(f);
        }
    }
    // Fewer than three geodetic points give no datum of their own.
    if (geodetics.size() < 3)
        geodetics.clear();
    // Counted after the geodetic points may have been dropped: one scan with two geodetic points
    // comes to 1 and is refused, one scan with three comes to 4 and is adjusted.
    if (scans.size() + geodetics.size() < 2)
        return false;
    adjustment.setScans(scans);
    adjustment.setFeatures(features);
    adjustment.setGeodetics(geodetics);
    adjustment.setThreads(group.getThreads());
    return true;
}

// How well the features of the group named alike by two or more of its
// elements fix each usable scan's pose at their stated accuracies, relative
// to the group's datum: the roots of the summed variances of its three
// angles and of its three coordinates; infinite for every scan when some
// pose is not determined.
struct Precision
{
    // Turn in radians, shift in metres. The zeros matter: a scan without an entry in the table
    // reads as 0, 0 and passes the limits in countWeakScans.
    double turn = 0.0, shift = 0.0;
};
QHash<const Element *, Precision>
posePrecisions(const SearchGroup &group, const QHash<QString, QSet<const Element *>> &holders,
               const std::shared_ptr<ElementRegistration> &registration)
{
    AdjustmentHelmert adjustment(registration);
    if (!prepareAdjustment(group, holders, adjustment))
        return {};
    const cv::Mat_<double> Q = adjustment.poseCovariance();
    QHash<const Element *, Precision> precisions;
    const auto rows = getScanIndexMap(adjustment.getScans());
    for (const auto &[scan, k] : rows) {
        // The scan's own block: rows from its index map row, its position
        // in the first three columns and its turn in the last three.
        auto root = [&](int r, int c) {
            // Sums three diagonal entries of the scan's block. For k = 6 the turn takes Q(9,3),
            // Q(10,4) and Q(11,5), the shift Q(6,0), Q(7,1) and Q(8,2). Three variances of 1e-6
            // give about 0.0017. The lower bound of 0 keeps a sum that rounding made slightly
            // negative out of the root.
            return std::sqrt(std::max(0.0, Q(r, c) + Q(r + 1, c + 1) + Q(r + 2, c + 2)));
        };
        constexpr double unknown = std::numeric_limits<double>::infinity();
        precisions.insert(scan.get(), Q.empty() ? Precision{unknown, unknown}
                                                : Precision{root(k + 3, 3), root(k, 0)});
    }
    return precisions;
}

// Each join places the scans it brings on the poses of the other side as
// they were then, so the small errors of a row of joins add up: the far end
// of a chain of hundreds of scans lands metres off. The poses of the
// datum's group are fitted to all their correspondences at once, as the
// adjustment fits them, the datum's own pose held; they stay as the joins
// left them where that fit does not converge, and where poses the user kept
// are among them: those are moved only as a whole.
void fitDatumGroup(SearchGroup &group, const std::shared_ptr<ElementRegistration> &registration)
{
    // Groups without a datum, and incremental registrations, keep the poses the joins gave them.
    if (!registration || !group.isDatum() || registration->isIncremental())
        return;
    for (const auto &e : group.getElements())
        if (e->getType() == ElementType::Scan &&
            (std::static_pointer_cast<ElementScan>(e)->getRegStatus() & kKeepPose))
            return;
    AdjustmentHelmert adjustment(registration);
    if (!prepareAdjustment(group, holdersOf(group), adjustment))
        return;
    const QHash<const ElementScan *, cv::Mat> poses = adjustment.refinedPoses();
    if (poses.isEmpty()) {
        qDebug() << "ConstellationTask"
                 << "the poses of group" << group.getGroupId()
                 << "stay as the joins left them: their fit did not converge";
        return;
    }
    for (const auto &scan : adjustment.getScans()) {
        const auto it = poses.constFind(scan.get());
        // The origin's pose stays exactly as given.
        if (it == poses.constEnd() || (scan->getRegStatus() & REGSTATUS_ORIGIN))
            continue;
        const cv::Mat fitted = asDouble(it.value());
        // Takes old global coordinates to new ones: a global position is pose times scan position,
        // so the old pose is undone and the fitted one applied. It must be computed before
        // setMotion replaces the old pose. If the pose moves from x = 10.00 to 10.02 without
        // turning, a feature at global x = 12.50 goes to 12.52.
        const cv::Mat step = fitted * asDouble(scan->getMotion()).inv();
        scan->setMotion(fitted);
        for (const auto &f : scan->getFeatures()) {
            const cv::Mat g = f->getGlobalPosition();
            if (!g.empty())
                f->setGlobalPosition(cv::Mat(step * asDouble(g)));
        }
    }
}

} // namespace

ConstellationTask::ConstellationTask() = default;

ConstellationTask::~ConstellationTask() = default;

// One task serves the whole process, made at the first call. What it remembers between searches,
// such as doubts, therefore lasts until the program ends.
std::shared_ptr<ConstellationTask> ConstellationTask::getInstance()
{
    static const std::shared_ptr<ConstellationTask> instance(new ConstellationTask());
    return instance;
}

void ConstellationTask::run()
{
    runTask([this] {
        if (!element)
            return;
        if (element->getType() == ElementType::Registration)
            searchGlobalConstellation();
        else if (element->getType() == ElementType::Transform)
            searchGeoreferenceConstellation();
    });
}

// Works in rounds: first the cluster of each transform on its own, then, if those came out whole,
// their groups as one cluster. After that the groups are moved to the origin, fitted and judged.
// Findings are gathered in code and set once at the end; a missing datum is the exception, as
// buildInitialSearchClusters sets that error itself and ends the search here with an empty list.
void ConstellationTask::searchGlobalConstellation()
{
    TicTocHelper timer("ConstellationTask::searchGlobalConstellation");
    auto reg = std::dynamic_pointer_cast<ElementRegistration>(element);
    if (!reg)
        return;
    std::shared_ptr<ElementScan> originScan;

    bool unused = false, unregistered = false;
    // The task object outlives a search, so marks of the last run must go before this one adds its
    // own.
    weakScans.clear();
    const QString plus(47, QLatin1Char('+'));
    qDebug() << "";
    qDebug().noquote() << plus;
    qDebug() << "Start Global Constellation";
    qDebug() << "Assign Distance Factor    : " << reg->getAssignDistanceFactor();
    qDebug() << "Assign Leveling           : " << reg->getLevelingAngle() * kRad2Deg << " degree";
    qDebug() << "Weak Angle                : " << reg->getWeakAngle() * kRad2Deg << " degree";
    qDebug() << "Incremental               : " << reg->isIncremental();
    qDebug() << "Inclinometer              : " << reg->isUseInclinometer();
    qDebug() << "Gedetics Accuracy         : " << reg->getGeodeticStd();
    qDebug() << "Target Accuracy           : " << reg->getTargetStd();
    qDebug() << "Sphere Accuracy           : " << reg->getSphereStd();
    qDebug() << "Point Accuracy            : " << reg->getPointStd();
    qDebug() << "Enabled Scans             : "
             << getRegistrationScans(reg, unused, unregistered).size();
    qDebug() << "Geodetics                 : "
             << reg->getChildren(ElementType::GeodeticPoint, false).size();
    qDebug() << "FeatureMapping            : " << reg->getFeatureMapping();

    // Done ahead of the clusters, so that the merges that follow find the normals in place.
    deriveBoardNormals(getRegistrationScans(reg, unused, unregistered));
    QList<std::shared_ptr<SearchCluster>> clusters = buildInitialSearchClusters(reg, originScan);
    qDebug() << "Initial Clusters          : " << clusters.size();
    qDebug() << "OriginScan                : " << static_cast<void *>(originScan.get());
    qDebug().noquote() << plus;
    qDebug() << "";
    if (clusters.isEmpty())
        return;
    // Where the project holds the scans' points, each scan's range image
    // shows where it looked beyond the rays to its features; read once for
    // the whole search, and not at all for a project without scan files.
    QList<std::shared_ptr<ElementScan>> scans;
    for (const auto &cluster : clusters)
        for (const auto &g : cluster->groups)
            for (const auto &e : g->getElements())
                if (e->getType() == ElementType::Scan)
                    scans.append(std::static_pointer_cast<ElementScan>(e));
    const auto images =
        ScanRangeImage::ofProjectScans(scans, getThreads(), [this] { return isTryStop(); });
    if (!images->isEmpty()) {
        // The same images, with the sample of each scan's points read with
        // them, also test a placement by the scans' surfaces.
        const auto surfaces = std::make_shared<const RangeImageSurfaceCheck>(images);
        for (const auto &cluster : clusters) {
            cluster->setSurfaceCheck(surfaces);
            for (const auto &g : cluster->groups)
                g->setRangeImages(images);
        }
    }

    reg->applyFeatureAccuracies();
    reg->resetFeatureResiduals();

    bool ambiguous = false;
    QHash<const Element *, QString> doubted;
    // Copied after each merge, because the final round takes clusters off the list and their
    // tables go with them. The first reason noted for an element stays; a later one does not
    // replace it.
    auto keepDoubts = [&doubted](const SearchCluster &cluster) {
        const QHash<const Element *, QString> &held = cluster.getDoubted();
        for (auto it = held.cbegin(); it != held.cend(); ++it)
            if (!doubted.contains(it.key()))
                doubted.insert(it.key(), it.value());
    };
    // One record shared by the clusters, so that the joins of the single rounds and of the final
    // round end up together. markWeakScans reads it after the last merge.
    const auto ties = std::make_shared<SearchCluster::Ties>();
    for (const auto &cluster : clusters)
        cluster->setTies(ties);
    for (int i = 0; i < clusters.size() && !isTryStop(); ++i) {
        const auto &cluster = clusters[i];
        qDebug() << i << " of " << clusters.size() << " *** Merge Cluster " << cluster->getName()
                 << " - Cluster Groups: " << cluster->groups.size();
        cluster->print();
        cluster->addMaster(this);
        cluster->merge();
        ambiguous = ambiguous || cluster->isAmbiguous();
        keepDoubts(*cluster);
        CStatusAdapter::detach(cluster.get(), this);
        qDebug() << i << " of " << clusters.size() << " *** Merge Cluster " << cluster->getName()
                 << " ... done - Cluster Groups: " << cluster->groups.size();
    }

    const bool done = checkClusterListDone(clusters);
    // A stop request also ends the merge loop early, so the clusters are thrown together only if
    // the search was not stopped and each of them passed the check.
    const bool final = done && !isTryStop();
    qDebug() << "About to Final: " << final << " " << clusters.size();

    if (final && clusters.size() > 1) {
        std::shared_ptr<SearchCluster> first = clusters.first();
        std::shared_ptr<SearchGroup> g0 = first->groups.first();
        // Empties the list from its end into the first cluster. Afterwards clusters holds that one
        // alone, and the code below judges its groups as the result of the whole search.
        while (clusters.size() > 1) {
            std::shared_ptr<SearchCluster> c = clusters.takeLast();
            for (const auto &g : c->groups) {
                // The geodetic groups of the clusters were filled with the same point elements.
                // They are taken out of g, so that just its other elements go over to g0. Groups
                // without geodetic points stay separate and are left to the merge to place.
                if (g->containsType(ElementType::GeodeticPoint)) {
                    QList<std::shared_ptr<Element>> kept;
                    for (const auto &e : g->getElements())
                        if (e->getType() != ElementType::GeodeticPoint)
                            kept.append(e);
                    g->setElements(kept);
                    g0->addGroup(g, nullptr);
                } else {
                    first->groups.append(g);
                }
            }
        }
        qDebug() << "Number of Clusters: " << clusters.size() << first->groups.size();
        first->setName("Final_Constellation_Cluster");
        first->addMaster(this);
        first->merge();
        ambiguous = ambiguous || first->isAmbiguous();
        keepDoubts(*first);
        CStatusAdapter::detach(first.get(), this);
        first->print();
    }

    for (int i = 0; i < clusters.size() && !isTryStop(); ++i) {
        const auto &cluster = clusters[i];
        if (cluster->groups.isEmpty())
            continue;
        // Multiplying by the inverse of the origin's pose brings that scan to the identity. The
        // group moves as a whole, so the poses of its scans relative to each other stay the same.
        // Without an origin scan the geodetic points give the datum and nothing is moved.
        if (originScan && cluster->groups.first()->isDatum()) {
            TicTocHelper originTimer("Transform to origin scan");
            const cv::Mat M = asDouble(originScan->getMotion());
            cv::printMatrix(M, "Origin Motion");
            cluster->groups.first()->moveGroup(cv::Mat_<double>(cv::invertMotion(M)));
        }
        for (const auto &g : cluster->groups) {
            // The order matters. fitDatumGroup passes over scans with the unused bit, so their use
            // is settled first; it changes poses and global positions, so the integrity check and
            // the residuals must come after it.
            g->setScansUsed(g->isDatum());
            fitDatumGroup(*g, reg);
            g->checkIntegrity();
            g->computeResiduals();
        }
    }

    quint32 code = 0;
    // More than one cluster, or more than one group in the first, means that some scans found no
    // place with the rest.
    if (clusters.size() > 1 || (!clusters.isEmpty() && clusters.first()->groups.size() > 1)) {
        // The user must learn that some scans stayed apart for want of a
        // unique solution, not for want of features.
        code |= ktdefs::STATUSERROR_UNINITSCANS;
        // Only an application on a real display can sound.
        if (qobject_cast<QApplication *>(QCoreApplication::instance()) &&
            QGuiApplication::platformName() != QLatin1String("offscreen"))
            QApplication::beep();
    }
    // An ambiguity met in any round is reported with the scans it left
    // apart. Where every scan was placed in the end, the later joins passed
    // the rival test on larger groups; the error would only keep the
    // adjustment from ever running.
    if (ambiguous && code != 0)
        code |= STATUSERROR_AMBIGUOUS;
    else if (ambiguous)
        qDebug() << "ConstellationTask::searchGlobalConstellation"
                 << " Ambiguities of earlier rounds were resolved by larger groups";
    // Comes last because it judges the final groups and the fitted poses. Its bit is added to
    // those set above, so one code can report several findings at once.
    if (markWeakScans(reg, clusters, *ties, doubted) > 0)
        code |= ktdefs::STATUSERROR_NOTENOUTHFEATURES;
    if (code != 0)
        setErrorCode(code);
}

// First finds the scans that rest on boards, then marks scans by their correspondences and by the
// doubts of the merges. keepEarlierDoubt comes at the end because it compares with the finished
// weakScans and stores them. The caller only asks whether the sum is above zero.
int ConstellationTask::markWeakScans(const std::shared_ptr<ElementRegistration> &registration,
                                     const QList<std::shared_ptr<SearchCluster>> &clusters,
                                     const SearchCluster::Ties &ties,
                                     const QHash<const Element *, QString> &doubted)
{
    // Scans of a placed group not tied to its datum by joins of four or more
    // features rest on a join of three boards.
    QSet<const Element *> onBoards;
    for (const auto &cluster : clusters)
        for (const auto &g : cluster->groups) {
            // A group without a datum element has no placing to judge here.
            const Element *datum = g->datumElement();
            if (!datum)
                continue;
            // Two elements with the same root are linked by a chain of firm joins. If B and C are
            // firmly tied to each other, but B hangs on the datum's side by three boards only,
            // both have a root other than the datum's and both go into onBoards.
            const Element *root = SearchCluster::tieRoot(ties, datum);
            for (const auto &e : g->getElements())
                if (e->getType() == ElementType::Scan &&
                    SearchCluster::tieRoot(ties, e.get()) != root)
                    onBoards.insert(e.get());
        }
    int weak = 0;
    for (const auto &cluster : clusters)
        for (const auto &g : cluster->groups)
            weak += countWeakScans(g, onBoards, &weakScans, registration) +
                    countDoubtedScans(g, doubted, weakScans);
    return weak + keepEarlierDoubt(registration, clusters);
}

// Looks for a board without a normal first, so a scan that needs nothing causes neither a lock nor
// a look at the project's index. Scans without a known file are passed over, and their boards stay
// without a normal. Returns the number of boards given one.
int ConstellationTask::deriveBoardNormals(const QList<std::shared_ptr<ElementScan>> &scans)
{
    int derived = 0;
    for (const auto &scan : scans) {
        bool missing = false;
        for (const auto &child : scan->getChildren(ElementType::TargetFeature, false))
            if (const auto board = std::dynamic_pointer_cast<ElementTargetFeature>(child))
                missing = missing || board->getNormal().empty();
        if (!missing)
            continue;
        // The path is copied out inside a block of its own, so the lock on the index is released
        // before the scan file is opened and read.
        QString path;
        {
            LockedAccess<vyx::VYXx> index = OpenProject::getInstance()->lockVYXx();
            // Asked for an id it does not hold, the index would make an
            // empty entry in the open project.
            if (index && index->getScanIDs().contains(scan->getScanID()))
                path = index->getScanFilePath(scan->getScanID());
        }
        if (path.isEmpty())
            continue;
        derived += ConstellationFeatures::deriveBoardNormals(scan, path);
    }
    if (derived > 0)
        qDebug() << "ConstellationTask::deriveBoardNormals" << derived
                 << "board normals from the scan files";
    return derived;
}

// Passes a scan with three shared manual names at once. Otherwise it must share at least
// ConfirmingCorrespondences names, must not rest on a board join, and its pose must be fixed
// within WeakTurn and WeakShift. The scans that fail are counted and logged; their ids go to weak
// unless that is null.
int ConstellationTask::countWeakScans(const std::shared_ptr<SearchGroup> &group,
                                      const QSet<const Element *> &onBoards, QSet<qint64> *weak,
                                      const std::shared_ptr<ElementRegistration> &registration)
{
    int scans = 0, geodetics = 0;
    // A group of one element has no join that could be weak.
    group->countElements(scans, geodetics);
    if (scans + geodetics < 2)
        return 0;
    const QHash<QString, QSet<const Element *>> holders = holdersOf(*group);
    // For a group without a datum, or without a registration, the table stays empty. Look-ups then
    // give 0, 0, so the precision test passes and the number of correspondences alone decides.
    const QHash<const Element *, Precision> precisions =
        registration && group->isDatum() ? posePrecisions(*group, holders, registration)
                                         : QHash<const Element *, Precision>();
    int count = 0;
    for (const auto &e : group->getElements()) {
        if (e->getType() != ElementType::Scan)
            continue;
        auto scan = std::static_pointer_cast<ElementScan>(e);
        // The origin's pose is given, not found: the scans joined to it
        // carry any weakness of that join.
        if (scan->getRegStatus() & (REGSTATUS_UNUSED | REGSTATUS_ORIGIN))
            continue;
        // Sets of names, so two features of one name count as one correspondence. named is a part
        // of shared: a manual name counts only if another element of the group holds it too.
        QSet<QString> shared, named;
        for (const auto &f : scan->getFeatures())
            if (!(f->getStatus() & SearchGroup::FeatureDisabled) &&
                holders.value(f->getName()).size() > 1) {
                shared.insert(f->getName());
                if (SearchGroup::isManual(f))
                    named.insert(f->getName());
            }
        // Three names given by hand are the user's statement, not a guess of
        // the search.
        const bool onBoard = onBoards.contains(scan.get());
        if (named.size() >= 3)
            continue;
        if (shared.size() >= ConfirmingCorrespondences && !onBoard) {
            // Enough correspondences to tell a wrong one, but perhaps close
            // together or in a line, or at the end of a long row of joins:
            // they may turn or shift the scan by more than a firm one may
            // be off.
            const Precision p = precisions.value(scan.get());
            // Infinite values, which stand for a pose that is not determined, fail here and make
            // the scan weak.
            if (p.turn <= WeakTurn && p.shift <= WeakShift)
                continue;
            // The turn is reported first; the other branch is reached when the turn is within its
            // limit and so the shift must be beyond its own. A turn of 0.0025 rad is logged as 2.5
            // mrad.
            if (p.turn > WeakTurn)
                qWarning() << Q_FUNC_INFO << "weak: the" << shared.size()
                           << "correspondences of scan" << scan->getName() << "fix its turn to"
                           << p.turn * 1000.0 << "mrad only";
            else
                qWarning() << Q_FUNC_INFO << "weak: the correspondences of scan" << scan->getName()
                           << "and the joins to its datum fix its place to" << p.shift << "m only";
            ++count;
            if (weak)
                weak->insert(scan->getScanID());
            continue;
        }
        // A join of three boards is three correspondences, whatever the scan
        // shares elsewhere.
        const int resting = onBoard ? std::min(int(shared.size()), 3) : int(shared.size());
        // A scan on a board join that shares six names is logged with 3, one that shares two with
        // 2.
        qWarning() << Q_FUNC_INFO << "weak: scan" << scan->getName() << "rests on" << resting
                   << "correspondences, too few to tell a wrong one";
        ++count;
        if (weak)
            weak->insert(scan->getScanID());
    }
    return count;
}

// Adds the scans for which a merge noted a reason for doubt. Those whose id is in weak already are
// passed over, as are unused scans and the origin, whose pose is given.
int ConstellationTask::countDoubtedScans(const std::shared_ptr<SearchGroup> &group,
                                         const QHash<const Element *, QString> &doubted,
                                         QSet<qint64> &weak)
{
    int count = 0;
    for (const auto &e : group->getElements()) {
        if (e->getType() != ElementType::Scan || !doubted.contains(e.get()))
            continue;
        auto scan = std::static_pointer_cast<ElementScan>(e);
        if ((scan->getRegStatus() & (REGSTATUS_UNUSED | REGSTATUS_ORIGIN)) ||
            weak.contains(scan->getScanID()))
            continue;
        qWarning().noquote() << "ConstellationTask::countDoubtedScans weak: scan" << scan->getName()
                             << "is in doubt:" << doubted.value(e.get());
        weak.insert(scan->getScanID());
        ++count;
    }
    return count;
}

// Carries weak marks over from the last recorded search of this registration if the present one
// had no new evidence: each scan was there then and brings no more features now. Say the record
// holds scan 1 with 6 features and scan 3 with 4, the latter weak. A search with the same numbers
// marks scan 3 again; if scan 3 now brings 5 features, the old marks are dropped.
int ConstellationTask::keepEarlierDoubt(const std::shared_ptr<ElementRegistration> &registration,
                                        const QList<std::shared_ptr<SearchCluster>> &clusters)
{
    // Points at the stored record itself. It is read for the comparison first and overwritten at
    // the end, so the new result must not be written any earlier.
    SearchDoubt *const record = &recordOf(doubts, registration);
    // By scan, the features it brings: a scan given more features since
    // brings evidence the earlier search did not weigh.
    QHash<qint64, int> among;
    QList<std::shared_ptr<ElementScan>> placed;
    for (const auto &cluster : clusters)
        for (const auto &g : cluster->groups)
            for (const auto &e : g->getElements()) {
                if (e->getType() != ElementType::Scan)
                    continue;
                auto scan = std::static_pointer_cast<ElementScan>(e);
                int features = 0;
                for (const auto &f : scan->getFeatures())
                    features += (f->getStatus() & SearchGroup::FeatureDisabled) ? 0 : 1;
                // Unused scans and the origin are counted here as well, since they too bring
                // evidence; they are left out of placed, because they are not to be marked.
                among.insert(scan->getScanID(), features);
                if (!(scan->getRegStatus() & (REGSTATUS_UNUSED | REGSTATUS_ORIGIN)))
                    placed.append(scan);
            }
    // A record that lacks one of the present scans makes this false. With no scans at all it is
    // true, but then placed is empty and nothing is marked.
    const bool fewer = std::all_of(among.keyValueBegin(), among.keyValueEnd(), [&](const auto &s) {
        return record->among.contains(s.first) && s.second <= record->among.value(s.first);
    });
    int count = 0;
    if (fewer)
        for (const auto &scan : placed) {
            const qint64 id = scan->getScanID();
            if (!record->weak.contains(id) || weakScans.contains(id))
                continue;
            qWarning().noquote() << "ConstellationTask::keepEarlierDoubt weak: scan"
                                 << scan->getName()
                                 << "was left weak by an earlier search on these scans or more";
            weakScans.insert(id);
            ++count;
        }
    // A stopped search said nothing of the scans it did not reach.
    if (!isTryStop())
        *record = SearchDoubt{registration, among, weakScans};
    return count;
}

// Answers from the stored record, not from the marks of a running search. Without a record the set
// is empty, which therefore also stands for a registration not searched so far.
QSet<qint64>
ConstellationTask::weakScansOf(const std::shared_ptr<ElementRegistration> &registration) const
{
    const SearchDoubt *d = findRecord(doubts, registration);
    return d ? d->weak : QSet<qint64>();
}

// Goes in passes that build on each other: check the datum, reset or keep the poses and note the
// kept group ids, then number the other scans and sort them into clusters. originScan is set to
// the origin, or left null if geodetic points alone give the datum. The list is empty for a null
// registration or a missing datum; clusters without groups are removed.
QList<std::shared_ptr<SearchCluster>>
ConstellationTask::buildInitialSearchClusters(std::shared_ptr<ElementRegistration> registration,
                                              std::shared_ptr<ElementScan> &originScan)
{
    QList<std::shared_ptr<SearchCluster>> result;
    originScan.reset();
    if (!registration)
        return result;

    QList<std::shared_ptr<ElementFeature>> active;
    for (const auto &e : registration->getChildren(ElementType::GeodeticPoint, false)) {
        auto point = std::dynamic_pointer_cast<ElementFeature>(e);
        if (point && !(point->getStatus() & SearchGroup::FeatureDisabled))
            active.append(point);
    }
    QList<std::shared_ptr<ElementTransform>> transforms;
    for (const auto &e : registration->getChildren(ElementType::Transform, true))
        if (auto t = std::dynamic_pointer_cast<ElementTransform>(e))
            transforms.append(t);

    // The datum is checked before anything is reset, so a search that cannot
    // run leaves every pose and group id as it was.
    std::shared_ptr<ElementScan> origin;
    // The loop does not stop at a hit: if several usable scans carry the origin bit, the last one
    // counts.
    for (const auto &t : transforms)
        for (const auto &s : directScans(t)) {
            const int status = s->getRegStatus();
            if (!(status & REGSTATUS_VIRTUAL) && !(status & REGSTATUS_DISABLED) &&
                (status & REGSTATUS_ORIGIN))
                origin = s;
        }
    // Three active geodetic points make a datum, and so does an origin scan. Two points without an
    // origin end the search with an error.
    if (active.size() <= 2 && !origin) {
        qDebug() << "ConstellationTask::buildInitialSearchClusters"
                 << " No Datum";
        setErrorCode(STATUSERROR_NODATUM);
        return result;
    }
    originScan = origin;

    const bool incremental = registration->isIncremental();
    QSet<int> keptIds;
    for (const auto &t : transforms) {
        for (const auto &s : directScans(t)) {
            int status = s->getRegStatus();
            if (status & REGSTATUS_VIRTUAL)
                continue;
            if (status & REGSTATUS_DISABLED) {
                // A disabled scan loses its pose and group id, so that nothing of an earlier
                // search lingers on it.
                s->setMotion(cv::Mat::eye(4, 4, CV_64F));
                s->setRegGroup(-1);
                continue;
            }
            status &= ~REGSTATUS_EXTERN;
            s->setRegStatus(status);
            if ((status & kKeepPose) || incremental) {
                // Groups are formed by equal ids, so the ids that stay in use are noted here and
                // passed over when new ones are given. Otherwise a fresh scan could slip into a
                // kept group.
                keptIds.insert(s->getRegGroup());
            } else {
                s->setMotion(cv::Mat::eye(4, 4, CV_64F));
                s->setRegGroup(-1);
            }
        }
    }

    int counter = 1;
    for (const auto &t : transforms) {
        auto cluster = std::make_shared<SearchCluster>(registration);
        cluster->setName(t->getName());
        for (const auto &s : directScans(t)) {
            if (s->getRegStatus() & (REGSTATUS_VIRTUAL | REGSTATUS_DISABLED))
                continue;
            // counter runs on across the transforms, so new ids do not repeat. With 1 and 3 kept,
            // three new scans get 2, 4 and 5. A scan whose pose is kept but whose id is still -1
            // receives a number here too.
            while (s->getRegGroup() == -1) {
                if (!keptIds.contains(counter))
                    s->setRegGroup(counter);
                ++counter;
            }
            std::shared_ptr<SearchGroup> group;
            // Scans that kept the same id below one transform share a group and hence move
            // together. A newly numbered scan finds no match and starts a group of its own.
            for (const auto &g : cluster->groups)
                if (g->getGroupId() == s->getRegGroup()) {
                    group = g;
                    break;
                }
            if (!group) {
                group = std::make_shared<SearchGroup>();
                group->setDistanceFactor(registration->getAssignDistanceFactor());
                group->setFeatureMapping(registration->getFeatureMapping());
                group->setThreads(getThreads());
                group->setGroupId(s->getRegGroup());
                cluster->groups.append(group);
            }
            group->addElement(s);
        }
        // The geodetic group goes to the front because later steps take the first group as the one
        // that may hold the datum. It is made only for a transform that uses geodetic points and
        // has scans to place.
        if (active.size() >= 3 && !cluster->groups.isEmpty() && t->getUseGeodetics()) {
            auto group = std::make_shared<SearchGroup>();
            group->setDistanceFactor(registration->getAssignDistanceFactor());
            group->setFeatureMapping(registration->getFeatureMapping());
            group->setThreads(getThreads());
            group->setGroupId(0);
            for (const auto &p : active)
                group->addElement(p);
            cluster->groups.prepend(group);
        }
        result.append(cluster);
    }

    // An incremental search keeps the names, and with them the correspondences found before.
    // Otherwise the number returned by one cluster is handed to the next, so that numbering
    // continues across clusters.
    if (!incremental) {
        int number = 1001;
        for (int i = 0; i < result.size(); ++i)
            if (!result[i]->groups.isEmpty())
                number = result[i]->makeUniqueFeatures(i + 1, number);
    }
    // Runs backwards so that a removal does not shift the indices still to be visited. Afterwards
    // each cluster has at least one group, which the calls of groups.first() below depend on.
    for (int i = result.size() - 1; i >= 0; --i)
        if (result[i]->groups.isEmpty())
            result.removeAt(i);

    qDebug() << "+++++ Clusters info with scans +++++";
    for (int i = 0; i < result.size(); ++i) {
        const auto &c = result[i];
        qDebug() << i << " Cluster " << c->getName() << " Groups: " << c->groups.size()
                 << " Datum: " << c->groups.first()->isDatum();
        for (const auto &g : c->groups)
            g->print(false);
    }
    return result;
}

// Judges a cluster by its first group, where the geodetic points stand if there are any. If that
// group holds scans, it must be the sole one. If it holds geodetic points alone, one more group is
// accepted: the points and one group of scans pass, the points and two groups do not. A cluster
// without groups counts as done.
bool ConstellationTask::checkClusterListDone(QList<std::shared_ptr<SearchCluster>> clusters)
{
    TicTocHelper timer("CheckClusterListDone");
    for (int i = 0; i < clusters.size(); ++i) {
        const auto &c = clusters[i];
        int scans = 0, geodetics = 0;
        if (!c->groups.isEmpty())
            c->groups.first()->countElements(scans, geodetics);
        qDebug() << i << " Cluster: " << c->getName() << " Scans First Group: " << scans
                 << " Geods: " << geodetics << " Groups: " << c->groups.size();
        if (scans > 0) {
            if (c->groups.size() != 1) {
                qDebug() << "B Not finished Cluster: " << c->getName() << " " << scans << " "
                         << c->groups.size();
                return false;
            }
        } else if (c->groups.size() > 2) {
            qDebug() << "A Not finished Cluster: " << c->getName() << " " << 0 << " "
                     << c->groups.size();
            return false;
        }
    }
    return true;
}

// Collects the scans at all levels below the registration, apart from disabled and virtual ones.
// Both flags are reset at the start, so values from an earlier call do not carry over. Unused
// scans set their flag but stay in the result.
QList<std::shared_ptr<ElementScan>>
ConstellationTask::getRegistrationScans(std::shared_ptr<ElementRegistration> registration,
                                        bool &unusedFound, bool &unregisteredFound)
{
    unusedFound = false;
    unregisteredFound = false;
    QList<std::shared_ptr<ElementScan>> result;
    if (!registration)
        return result;
    for (const auto &e : registration->getChildren(ElementType::Scan, true)) {
        auto scan = std::dynamic_pointer_cast<ElementScan>(e);
        if (!scan)
            continue;
        const int status = scan->getRegStatus();
        if (status & (REGSTATUS_DISABLED | REGSTATUS_VIRTUAL))
            continue;
        if (status & REGSTATUS_UNUSED) {
            qDebug() << "Scan: " << scan->getName() << " ... Unused";
            unusedFound = true;
        }
        if (!(status & REGSTATUS_REGISTERED))
            unregisteredFound = true;
        result.append(scan);
    }
    // A single scan has no partner to be registered with, so it is reported like an unused one.
    if (result.size() == 1)
        unusedFound = true;
    return result;
}

// Gives matching corners of the triangle and its reference one name, in all the elements passed
// and not just at the corners, so that correspondences made earlier follow along. If the reference
// has T1005 and the triangle T1010, the features named T1010 become T1005; if T1010 is manual and
// T1005 is not, it goes the other way. The result is 3 on each path and does not count renamings.
int ConstellationTask::reAssignFeatureNames(std::shared_ptr<SearchTriangle> triangle,
                                            QList<std::shared_ptr<Element>> elements)
{
    if (!triangle || !triangle->reference)
        return 3;
    const auto &r = triangle->reference;
    const std::pair<std::shared_ptr<ElementFeature>, std::shared_ptr<ElementFeature>> pairs[3] = {
        {r->featureA, triangle->featureA},
        {r->featureB, triangle->featureB},
        {r->featureC, triangle->featureC}};
    const QList<std::shared_ptr<ElementFeature>> all = featuresOf(elements);
    for (const auto &pair : pairs) {
        if (!pair.first || !pair.second)
            continue;
        // Read anew for each pair, since the pair before may have renamed these features. The
        // names are copies, so they hold while the features are being renamed below.
        const QString aName = pair.first->getName(), bName = pair.second->getName();
        QList<std::shared_ptr<ElementFeature>> A, B;
        bool aManual = false, bManual = false;
        for (const auto &f : all) {
            if (f->getName() == aName) {
                A.append(f);
                aManual = aManual || SearchGroup::isManual(f);
            }
            if (f->getName() == bName) {
                B.append(f);
                bManual = bManual || SearchGroup::isManual(f);
            }
        }
        if (aManual && bManual) {
            // Two names given by hand are two points to the user; neither is
            // overwritten.
            if (aName != bName) {
                qDebug() << "ConstellationTask::reAssignFeatureNames"
                         << " Manual Conflict: ";
                qDebug() << aName << " <- " << bName;
            }
            continue;
        }
        if (bManual) {
            for (const auto &f : A)
                f->setName(bName);
        } else {
            for (const auto &f : B)
                f->setName(aName);
        }
    }
    return 3;
}

// Works in two passes. The first collects manual features and geodetic points, whose names stand.
// The second takes the other features in order, gives each the name of its nearest candidate if
// that is close enough, and then adds it as a candidate itself. The scans' poses must already lie
// in one frame, as distances are measured there. Returns the number of features that found a
// partner.
int ConstellationTask::assignFeatureNames(QList<std::shared_ptr<Element>> elements,
                                          double distanceFactor, int featureMapping)
{
    QList<std::shared_ptr<ElementFeature>> candidates;
    QList<cv::Mat> positions;
    // The candidates by cells of a grid over their first three coordinates;
    // those without them are measured every time. A feature takes the name
    // of its nearest candidate only within the distance their accuracies
    // allow, so only the cells within the widest such distance are looked
    // at: a join of large groups measured every candidate for every feature.
    constexpr double kCell = 0.25;
    struct CellHash
    {
        size_t operator()(const std::array<qint64, 3> &k) const
        {
            return std::hash<qint64>()(k[0] * 73856093 ^ k[1] * 19349663 ^ k[2] * 83492791);
        }
    };
    std::unordered_map<std::array<qint64, 3>, std::vector<int>, CellHash> cells;
    std::vector<int> loose;
    // Rounds down, not towards zero, so that cells are equally wide on both sides of it: 0.6 falls
    // in cell 2 and -0.1 in cell -1. The bounds keep the value within the range of the integer
    // type.
    auto cellOf = [](double v) { return qint64(std::clamp(std::floor(v / kCell), -4e15, 4e15)); };
    // Largest squared accuracy among the candidates so far. No candidate can be accepted beyond
    // the distance it allows, which makes it a sure bound for the cells to visit.
    double widestAccuracy2 = 0.0;
    // candidates and positions grow together, so one index serves both. A feature without a
    // position is still listed, because its name and status count in the first pass, but it enters
    // no cell.
    auto append = [&](const std::shared_ptr<ElementFeature> &f, const cv::Mat &position) {
        const int index = candidates.size();
        candidates.append(f);
        positions.append(position);
        const double e = f->getExpAccuracy();
        widestAccuracy2 = std::max(widestAccuracy2, e * e);
        if (position.empty())
            return;
        // The size and the type are checked before the entries are read, as at<double> on a matrix
        // of another type would read wrong memory.
        bool finite = position.total() >= 3 && position.type() == CV_64F;
        for (int r = 0; finite && r < 3; ++r)
            finite = std::isfinite(position.at<double>(r));
        if (!finite) {
            loose.push_back(index);
            return;
        }
        cells[{cellOf(position.at<double>(0)), cellOf(position.at<double>(1)),
               cellOf(position.at<double>(2))}]
            .push_back(index);
    };
    QSet<QString> names;
    int count = 0;
    std::vector<int> near;

    for (const auto &e : elements) {
        if (e->getType() == ElementType::Scan) {
            auto scan = std::static_pointer_cast<ElementScan>(e);
            const cv::Mat pose = scan->getMotion();
            for (const auto &v : SearchGroup::orderedFeatures(scan)) {
                if (!SearchGroup::isManual(v))
                    continue;
                const QString name = v->getName();
                // A manual name met before is a correspondence by itself, whatever the distance.
                // The feature and the candidates of that name lose their unused bit. The count
                // rises once per feature: a name held by three scans adds 2.
                if (names.contains(name)) {
                    v->setStatus(v->getStatus() & ~SearchGroup::FeatureUnused);
                    for (const auto &c : candidates)
                        if (c->getName() == name)
                            c->setStatus(c->getStatus() & ~SearchGroup::FeatureUnused);
                    ++count;
                }
                const cv::Mat_<double> position = SearchGroup::toHomogeneous(v->getPosition());
                append(v, pose.empty() || position.empty() ? cv::Mat()
                                                           : cv::Mat(asDouble(pose) * position));
                names.insert(name);
            }
        } else if (e->getType() == ElementType::GeodeticPoint) {
            auto point = std::static_pointer_cast<ElementFeature>(e);
            // Geodetic points are taken as they are, without a pose, since their coordinates
            // already belong to the common frame.
            append(point, cv::Mat(SearchGroup::toHomogeneous(point->getPosition())));
            names.insert(point->getName());
        }
    }

    // Starts after the first pass has seen all the elements, so a name given by hand in the last
    // scan can still reach a feature of the first.
    for (const auto &e : elements) {
        if (e->getType() != ElementType::Scan)
            continue;
        auto scan = std::static_pointer_cast<ElementScan>(e);
        const cv::Mat pose = scan->getMotion();
        if (pose.empty())
            continue;
        const cv::Mat P = asDouble(pose);
        for (const auto &u : SearchGroup::orderedFeatures(scan)) {
            if (SearchGroup::isManual(u))
                continue;
            const cv::Mat_<double> position = SearchGroup::toHomogeneous(u->getPosition());
            if (position.empty())
                continue;
            const cv::Mat o = P * position;
            const double at[3] = {o.at<double>(0), o.at<double>(1), o.at<double>(2)};
            const double eu = u->getExpAccuracy();
            // Widened beyond the rounding of the distances measured below.
            const double reach =
                std::sqrt((eu * eu + widestAccuracy2) * distanceFactor * distanceFactor) *
                    (1.0 + 1e-6) +
                1e-9;
            // The block of cells that the reach touches on each axis. With accuracies 0.003 and
            // 0.004 and a factor of 3 the reach is 0.015; at x = 0.26 it spans 0.245 to 0.275, so
            // cells 0 and 1 are visited.
            qint64 from[3] = {0, 0, 0}, to[3] = {0, 0, 0};
            bool every = !std::isfinite(reach);
            for (int r = 0; r < 3 && !every; ++r) {
                every = !std::isfinite(at[r]);
                from[r] = cellOf(at[r] - reach);
                to[r] = cellOf(at[r] + reach);
            }
            // Visiting more cells than there are candidates would cost more than measuring them
            // all, so the grid is then left aside. 2 x 2 x 2 cells use it; 5 x 5 x 5 cells with
            // 100 candidates do not. The product is formed in double, where it cannot overflow as
            // integers could.
            every = every || double(to[0] - from[0] + 1) * double(to[1] - from[1] + 1) *
                                     double(to[2] - from[2] + 1) >
                                 double(std::max(64, candidates.size()));
            near.clear();
            if (every) {
                for (int c = 0; c < candidates.size(); ++c)
                    near.push_back(c);
            } else {
                for (qint64 x = from[0]; x <= to[0]; ++x)
                    for (qint64 y = from[1]; y <= to[1]; ++y)
                        for (qint64 z = from[2]; z <= to[2]; ++z) {
                            const auto it = cells.find({x, y, z});
                            if (it != cells.end())
                                near.insert(near.end(), it->second.begin(), it->second.end());
                        }
                near.insert(near.end(), loose.begin(), loose.end());
                // The cells deliver candidates in the order of the grid. Sorting brings back the
                // order in which they were added, so that among equal distances the same one wins
                // as in a pass over the full list.
                std::sort(near.begin(), near.end());
            }
            // The nearest candidate the mapping allows, the first of equals.
            cv::Mat diff;
            double bestD = kHuge;
            int best = -1;
            for (int c : near) {
                // Candidates without a position can turn up when the full list is used; there is
                // nothing to measure for them.
                if (positions.at(c).empty())
                    continue;
                cv::subtract(o, positions.at(c), diff);
                const double d = diff.dot(diff);
                // The mapping is asked only for a candidate nearer than the best so far. The
                // strict comparison leaves an equal distance with the earlier one.
                if (d < bestD &&
                    SearchGroup::checkFeatureMapping(u, candidates[c], featureMapping)) {
                    bestD = d;
                    best = c;
                }
            }
            if (best >= 0) {
                const auto &c = candidates[best];
                const double ec = c->getExpAccuracy();
                // Now the candidate's own accuracy counts, not the widest. With 0.003 and 0.004
                // and a factor of 3 the limit is 0.000225, a distance of 0.015: a candidate at
                // 0.014 gives its name, one at 0.016 does not. If the nearest fails, no farther
                // one is tried.
                if (bestD < (eu * eu + ec * ec) * distanceFactor * distanceFactor) {
                    u->setName(c->getName());
                    c->setStatus(c->getStatus() & ~SearchGroup::FeatureUnused);
                    u->setStatus(u->getStatus() & ~SearchGroup::FeatureUnused);
                    ++count;
                }
            }
            // Added with or without a match, so that features visited later can take its name.
            // This is how two scans without any manual names come to share one.
            append(u, o);
            names.insert(u->getName());
        }
    }
    return count;
}

// Returns the global positions in the order of the features, as double matrices. With clone false,
// a position that is already double shares its data with the matrix the feature handed out; pass
// true before changing the results. Positions of another type are converted and so have their own
// data either way.
QList<cv::Mat_<double>>
ConstellationTask::getMotions(QList<std::shared_ptr<ElementFeature>> features, bool clone)
{
    QList<cv::Mat_<double>> result;
    for (const auto &f : features) {
        const cv::Mat g = f->getGlobalPosition();
        if (g.type() == CV_64F)
            result.append(clone ? cv::Mat_<double>(g.clone()) : cv::Mat_<double>(g));
        else
            result.append(cv::Mat_<double>(asDouble(g)));
    }
    return result;
}
