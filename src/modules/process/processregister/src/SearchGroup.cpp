/*
 * Keeps a set of scans and geodetic points in one common frame, together with a flat list of their
 * features whose global positions follow the scan poses. Elements enter one by one through
 * addElement or as a whole group through addGroup, and moveGroup shifts poses and global positions
 * together. Feature names are the link between scans: residuals, the integrity check, the unique
 * selection and the manual comparisons all pair features by equal name, so they mean something
 * only once names are assigned. The observed region is built on demand and cached under
 * regionLock.
 */
#include "SearchGroup.h"

#include "ConstellationTask.h"
#include "ObservedRegion.h"
#include "SearchTriangle.h"
#include "elements/ElementFeatures.h"
#include "elements/ElementRegisterScan.h"
#include "matrix/matrixIO.h"

#include <QDebug>
#include <QMap>
#include <QSet>

#include <opencv2/core.hpp>
#include <opencv2/core/utility.hpp>

#include <algorithm>
#include <array>
#include <cmath>
#include <vector>

namespace {

// Sorts after every finite coordinate.
constexpr double kHugeKey = 1.6179238213760842e308;

// Brings a matrix to CV_64F in a buffer of its own. OpenCV does not multiply matrices of different
// depth, so stored poses and positions pass through here before any arithmetic.
cv::Mat asDouble(const cv::Mat &m)
{
    cv::Mat d;
    m.convertTo(d, CV_64F);
    return d;
}

} // namespace

// The status is a set of bits, so a manual feature may carry others as well; a null feature counts
// as not manual.
bool SearchGroup::isManual(const std::shared_ptr<ElementFeature> &feature)
{
    return feature && (feature->getStatus() & FeatureManual) != 0;
}

// Sorts by type, then local x, y, z, then name, so the order follows from the features themselves
// and not from how the scan lists them. Features equal in all of these keep their list order, as
// the sort is stable. A null scan gives an empty list.
QList<std::shared_ptr<ElementFeature>>
SearchGroup::orderedFeatures(const std::shared_ptr<ElementScan> &scan)
{
    QList<std::shared_ptr<ElementFeature>> list =
        scan ? scan->getFeatures() : QList<std::shared_ptr<ElementFeature>>();
    // The sort keys are taken once per feature, which spares converting the position again in
    // every comparison.
    struct Keyed
    {
        int type;
        std::array<double, 3> xyz;
        QString name;
        std::shared_ptr<ElementFeature> feature;
    };
    std::vector<Keyed> keyed;
    keyed.reserve(size_t(list.size()));
    for (const auto &f : list) {
        const cv::Mat_<double> p = toHomogeneous(f->getPosition());
        Keyed k{f->getType(), {{0.0, 0.0, 0.0}}, f->getName(), f};
        // Features without a position go last, by name.
        if (p.empty())
            k.xyz = {{kHugeKey, kHugeKey, kHugeKey}};
        else
            for (int r = 0; r < 3; ++r)
                k.xyz[size_t(r)] = std::isnan(p(r)) ? kHugeKey : p(r);
        keyed.push_back(k);
    }
    // Needs keys free of NaN, which the loop above replaced: a NaN compares false both ways and
    // would break the strict weak ordering that std::stable_sort requires.
    std::stable_sort(keyed.begin(), keyed.end(), [](const Keyed &a, const Keyed &b) {
        if (a.type != b.type)
            return a.type < b.type;
        if (a.xyz != b.xyz)
            return a.xyz < b.xyz;
        return a.name < b.name;
    });
    list.clear();
    for (const auto &k : keyed)
        list.append(k.feature);
    return list;
}

// Leaves one CPU free but keeps at least one thread: 8 CPUs give 7 threads, 1 CPU gives max(1, 0)
// = 1.
SearchGroup::SearchGroup()
    : MemChangeAdapter(100000000), threads(std::max(1, cv::getNumberOfCPUs() - 1))
{}

SearchGroup::~SearchGroup() = default;

// A scan joins the group even if some of its features are skipped for want of a position, whereas
// a geodetic point without one is turned away entirely, being its own only feature. Any other type
// of element is logged and not added.
void SearchGroup::addElement(std::shared_ptr<Element> element)
{
    if (!element)
        return;
    if (element->getType() == ElementType::Scan) {
        auto scan = std::static_pointer_cast<ElementScan>(element);
        cv::Mat pose = scan->getMotion();
        // The identity is written back to the scan, so that moveGroup later finds a matrix to
        // multiply.
        if (pose.empty()) {
            pose = cv::Mat::eye(4, 4, CV_64F);
            scan->setMotion(pose);
        }
        pose = asDouble(pose);
        for (const auto &f : orderedFeatures(scan)) {
            const cv::Mat_<double> position = toHomogeneous(f->getPosition());
            if (position.empty()) {
                // Without a position a feature cannot be compared; the
                // searches index every feature's position.
                qDebug() << "SearchGroup::addElement"
                         << " Feature without position: " << f->getName();
                continue;
            }
            // Pose times the homogeneous local position: a pose that only shifts by (10, 0, 0)
            // takes (1, 2, 3, 1) to (11, 2, 3, 1).
            f->setGlobalPosition(cv::Mat(pose * position));
            features.append(f);
        }
    } else if (element->getType() == ElementType::GeodeticPoint) {
        auto point = std::static_pointer_cast<ElementFeature>(element);
        const cv::Mat_<double> position = toHomogeneous(point->getPosition());
        if (position.empty()) {
            qDebug() << "SearchGroup::addElement"
                     << " Feature without position: " << point->getName();
            return;
        }
        // A geodetic point is already given in the global frame, so its position is taken over
        // without a pose.
        point->setGlobalPosition(cv::Mat(position));
        features.append(point);
    } else {
        qDebug() << "SearchGroup::addElement"
                 << " Error: Not a supported Element";
        return;
    }
    elements.append(element);
}

// Multiplies the motion from the left onto poses and global positions alike, which keeps global =
// pose * local true, since (M * P) * x = M * (P * x). A group holding a geodetic point defines its
// frame by fixed coordinates and is left as it is, with only a log line to tell the caller.
void SearchGroup::moveGroup(cv::Mat_<double> motion)
{
    if (containsType(ElementType::GeodeticPoint)) {
        qDebug() << "This Group can not be moved because of Geodetics";
        return;
    }
    for (const auto &e : elements) {
        if (e->getType() != ElementType::Scan) {
            qDebug() << "SearchGroup::moveGroup"
                     << " Error: A Group contains non Scan/Geodetic Elements";
            continue;
        }
        auto scan = std::static_pointer_cast<ElementScan>(e);
        scan->setMotion(cv::Mat(motion * asDouble(scan->getMotion())));
    }
    for (const auto &f : features) {
        const cv::Mat g = f->getGlobalPosition();
        if (!g.empty())
            f->setGlobalPosition(cv::Mat(motion * asDouble(g)));
    }
}

void SearchGroup::countElements(int &scans, int &geodetics) const
{
    scans = 0;
    geodetics = 0;
    for (const auto &e : elements) {
        if (e->getType() == ElementType::Scan)
            ++scans;
        else if (e->getType() == ElementType::GeodeticPoint)
            ++geodetics;
    }
}

bool SearchGroup::containsType(int typeId) const
{
    return std::any_of(
        elements.begin(), elements.end(),
        [typeId](const std::shared_ptr<Element> &e) { return e->getType() == typeId; });
}

// Hands out the cached region as long as the scans, their poses and their feature counts are the
// same as when it was built. Callers share ownership, so a region they hold outlives its
// replacement here.
std::shared_ptr<const ObservedRegion> SearchGroup::observedRegion() const
{
    std::vector<std::shared_ptr<Element>> scans;
    // One flat key for all scans: the feature count, then the pose entries. A scan with 12
    // features and a 4x4 pose adds 17 values, 12.0 and the 16 of its matrix.
    std::vector<double> poses;
    for (const auto &e : elements) {
        if (e->getType() != ElementType::Scan)
            continue;
        const auto scan = std::static_pointer_cast<ElementScan>(e);
        cv::Mat pose;
        scan->getMotion().convertTo(pose, CV_64F);
        scans.push_back(e);
        poses.push_back(double(scan->getFeatures().size()));
        if (pose.isContinuous())
            poses.insert(poses.end(), pose.ptr<double>(), pose.ptr<double>() + pose.total());
        else
            poses.push_back(NAN);
    }
    // Held through comparison and rebuilding, so that threads asking at once build the region one
    // time and the rest wait for it. The elements were read before the lock, so no other thread
    // may change the group meanwhile.
    std::lock_guard<std::mutex> lock(regionLock);
    // Poses compared bit for bit: a NaN makes the region new every time.
    if (!region || scans != regionScans || poses.size() != regionPoses.size() ||
        !std::equal(poses.begin(), poses.end(), regionPoses.begin())) {
        // Runs with regionLock held, and std::mutex is not recursive: the constructor must not
        // come back to observedRegion or setRangeImages of this group.
        region = std::make_shared<const ObservedRegion>(*this);
        regionScans = std::move(scans);
        regionPoses = std::move(poses);
    }
    return region;
}

// The cache key covers scans, poses and feature counts but not the images, so the region has to be
// dropped here or it would go on being served as current.
void SearchGroup::setRangeImages(std::shared_ptr<const ScanRangeImage::Set> images)
{
    rangeImages = std::move(images);
    std::lock_guard<std::mutex> lock(regionLock);
    region.reset();
}

// Gives the element that fixes the group's frame, a geodetic point or a scan marked as origin, or
// null if there is none. The loop does not stop at the first hit, so the last one in the list
// wins. The pointer owns nothing and is valid only while the element lives.
const Element *SearchGroup::datumElement() const
{
    const Element *datum = nullptr;
    for (const auto &e : elements)
        if (e->getType() == ElementType::GeodeticPoint ||
            (e->getType() == ElementType::Scan &&
             (std::static_pointer_cast<ElementScan>(e)->getRegStatus() & REGSTATUS_ORIGIN)))
            datum = e.get();
    return datum;
}

// The two directions are not mirror images: marking scans as unused also clears their Registered
// bit, and marking them as used again does not bring it back.
void SearchGroup::setScansUsed(bool used)
{
    for (const auto &e : elements) {
        if (e->getType() != ElementType::Scan)
            continue;
        auto scan = std::static_pointer_cast<ElementScan>(e);
        const int status = scan->getRegStatus();
        // A scan left apart has no pose an adjustment found: a Registered
        // bit kept from an earlier run would hand it on as placed.
        scan->setRegStatus(used ? (status & ~REGSTATUS_UNUSED)
                                : ((status | REGSTATUS_UNUSED) & ~REGSTATUS_REGISTERED));
    }
}

// Asks that each scan have at least three features, and at least three whose name occurs again in
// the group, because a rigid motion in space needs three point pairs to be fixed. All scans are
// gone through even after a failure, so the log names each one that falls short.
bool SearchGroup::checkIntegrity()
{
    QMap<QString, int> names;
    for (const auto &f : features)
        names[f->getName()] += 1;
    int scans = 0, geodetics = 0;
    countElements(scans, geodetics);
    // Groups too small to judge pass unchecked: one scan with three geodetic points returns true
    // here, one scan with four is examined.
    if (!(scans > 1 || (geodetics > 3 && scans > 0)))
        return true;

    bool ok = true;
    for (int i = 0; i < elements.size(); ++i) {
        if (elements[i]->getType() != ElementType::Scan)
            continue;
        auto scan = std::static_pointer_cast<ElementScan>(elements[i]);
        const auto fs = scan->getFeatures();
        if (fs.size() < 3) {
            qDebug() << "#" << groupId << " Scan Features < 3 - " << scan->getName();
            ok = false;
        }
        int n = 0;
        for (const auto &f : fs) {
            auto it = names.constFind(f->getName());
            // addElement leaves features without a position out of the group's list, so a scan can
            // hold a name the map lacks.
            if (it == names.constEnd()) {
                qDebug() << "Ups ... " << f->getName() << " ... not in Map";
                continue;
            }
            // The count includes this scan's own feature, so 2 means one partner.
            if (it.value() >= 2)
                ++n;
        }
        if (n < 3) {
            qDebug() << "#" << groupId << " Scan Features < 3 Correspondences - "
                     << scan->getName();
            qDebug() << names;
            for (const auto &f : fs)
                qDebug() << "F" << i << " -> " << f->getName() << " "
                         << names.value(f->getName(), 0);
            ok = false;
        }
    }
    if (!ok)
        print(true);
    return ok;
}

// Sets each residual to the mean global position of all features of that name minus the feature's
// own. Two features at x = 1.00 and 1.04 have their mean at 1.02 and get +0.02 and -0.02. Must be
// run again after poses or names change.
void SearchGroup::computeResiduals()
{
    QMap<QString, cv::Mat> sums;
    QMap<QString, int> counts;
    for (const auto &f : features) {
        const cv::Mat g = f->getGlobalPosition();
        if (g.empty())
            continue;
        const QString name = f->getName();
        // The sum needs a matrix of its own, because += writes in place and would otherwise alter
        // the feature's stored position.
        if (!sums.contains(name))
            sums.insert(name, asDouble(g).clone());
        else
            sums[name] += asDouble(g);
        counts[name] += 1;
    }
    for (const auto &f : features) {
        const QString name = f->getName();
        const cv::Mat g = f->getGlobalPosition();
        if (counts.value(name) < 2 || g.empty()) {
            // An empty matrix marks a feature with nothing to compare against, and clears a
            // residual left from an earlier run.
            f->setResidual(cv::Mat(0, 0, CV_64F));
            continue;
        }
        const cv::Mat mean = sums.value(name) / double(counts.value(name));
        f->setResidual(cv::Mat(mean - asDouble(g)));
    }
}

void SearchGroup::print(bool verbose)
{
    int scans = 0, geodetics = 0;
    countElements(scans, geodetics);
    qDebug() << "GroupID: " << groupId << " #Scan: " << scans << " #Geods: " << geodetics;
    for (const auto &e : elements) {
        if (e->getType() == ElementType::Scan) {
            auto scan = std::static_pointer_cast<ElementScan>(e);
            auto parent = scan->getParent();
            qDebug() << "Cluster: " << (parent ? parent->getName() : QString())
                     << " ScanID: " << scan->getScanID() << " GroupID: " << scan->getRegGroup()
                     << " Name: " << scan->getName() << " #Features: " << scan->getFeatures().size()
                     << " isOrigin: " << bool(scan->getRegStatus() & REGSTATUS_ORIGIN);
        } else if (e->getType() == ElementType::GeodeticPoint) {
            auto point = std::static_pointer_cast<ElementFeature>(e);
            qDebug() << " -- Geod: " << point->getFeatureId() << point->getName();
        }
    }
    qDebug() << "   #Unique Features:" << getUniqueFeatures().size() << " of " << features.size();
    if (!verbose)
        return;
    // Occurrences per name, printed before each feature: a 1 shows one without a counterpart.
    QMap<QString, int> names;
    for (const auto &f : features)
        names[f->getName()] += 1;
    qDebug() << "   #3DFeatures: " << features.size();
    for (const auto &f : features) {
        // A geodetic point belongs to no scan; it is named as such.
        auto parent = f->getParent();
        const QString holder = f->getType() == ElementType::GeodeticPoint || !parent
                                   ? QStringLiteral("Geodetic")
                                   : parent->getName();
        const cv::Mat g = f->getGlobalPosition();
        qDebug() << "   #" << names.value(f->getName()) << "Fe: " << f->getName()
                 << "   3D: " << (g.empty() ? g : cv::Mat(g.t())) << " in Scan: " << holder
                 << " ExpAcc: " << f->getExpAccuracy() << " m";
    }
}

// Applies no motion itself, so the other group must already have been moved into this one's frame.
// The other group's lists stay as they are, and both groups then share the same element and
// feature objects.
void SearchGroup::addGroup(std::shared_ptr<SearchGroup> other,
                           std::shared_ptr<SearchTriangle> triangle)
{
    if (!other)
        return;
    elements.append(other->elements);
    // Images are not merged: the other group's are taken only if this one has none.
    if (!rangeImages)
        rangeImages = other->rangeImages;
    // Runs after the append, so the scans just taken over receive this group's id too.
    for (const auto &e : elements)
        if (e->getType() == ElementType::Scan)
            std::static_pointer_cast<ElementScan>(e)->setRegGroup(groupId);
    features.append(other->features);
    // The triangle's names are settled first; the general assignment then runs over all elements,
    // old and new.
    if (triangle)
        ConstellationTask::reAssignFeatureNames(triangle, elements);
    const int n = ConstellationTask::assignFeatureNames(elements, distanceFactor, featureMapping);
    qDebug() << "Additional assigns: " << n;
}

// ---- Feature selection ----

QList<std::shared_ptr<ElementFeature>> SearchGroup::getUniqueFeatures() const
{
    // Manual features go in first, so that no other feature can displace them; of several manual
    // ones with the same name the last stays, as insert replaces. QMap keeps its keys sorted, so
    // the result comes out ordered by name.
    QMap<QString, std::shared_ptr<ElementFeature>> map;
    for (const auto &f : features)
        if (isManual(f))
            map.insert(f->getName(), f);
    // Among features that are not manual the smaller expected accuracy value wins: 0.002 replaces
    // 0.005, while a tie keeps the earlier one.
    for (const auto &f : features) {
        auto it = map.find(f->getName());
        if (it == map.end())
            map.insert(f->getName(), f);
        else if (!isManual(it.value()) && it.value()->getExpAccuracy() > f->getExpAccuracy())
            it.value() = f;
    }
    return map.values();
}

// Returns the board's unit normal in the global frame. The zero vector means there is none, so
// callers must test for it before comparing angles.
cv::Vec3d SearchGroup::boardNormal(const std::shared_ptr<ElementFeature> &feature)
{
    const auto board = std::dynamic_pointer_cast<ElementTargetFeature>(feature);
    if (!board || board->getType() != ElementType::TargetFeature)
        return {};
    const cv::Mat normal = board->getNormal();
    if (normal.total() < 3)
        return {};
    cv::Mat_<double> n;
    normal.reshape(1, int(normal.total())).convertTo(n, CV_64F);
    // Only the rotation part of the pose is used, since a shift does not change a direction.
    // Without a parent scan or a 4x4 pose the identity stays and the normal is returned unrotated.
    cv::Matx33d R = cv::Matx33d::eye();
    if (const auto scan = std::dynamic_pointer_cast<ElementScan>(board->getParent())) {
        cv::Mat pose;
        scan->getMotion().convertTo(pose, CV_64F);
        if (pose.rows == 4 && pose.cols == 4)
            for (int r = 0; r < 3; ++r)
                for (int c = 0; c < 3; ++c)
                    R(r, c) = pose.at<double>(r, c);
    }
    const cv::Vec3d m = R * cv::Vec3d(n(0), n(1), n(2));
    const double length = cv::norm(m);
    // Written as a negation so that a NaN length is caught along with zero.
    if (!(length > 0.0) || !std::isfinite(length))
        return {};
    return m / length;
}

QList<std::shared_ptr<ElementFeature>> SearchGroup::getManualFeatures() const
{
    QList<std::shared_ptr<ElementFeature>> result;
    for (const auto &f : features)
        if (isManual(f))
            result.append(f);
    return result;
}

// Compares sets of names, so a name repeated within one group counts once: A, B, C against B, C,
// C, D gives 2.
int SearchGroup::countCommonManualFeatures(std::shared_ptr<SearchGroup> other) const
{
    if (!other)
        return 0;
    QSet<QString> mine, theirs;
    for (const auto &f : getManualFeatures())
        mine.insert(f->getName());
    for (const auto &f : other->getManualFeatures())
        theirs.insert(f->getName());
    mine.intersect(theirs);
    if (!mine.isEmpty()) {
        // Sorted for the log only, as a QSet has no fixed order.
        QStringList names = mine.values();
        names.sort();
        qDebug() << "G: " << other->groupId << " " << groupId
                 << " countCommonManualFeatures: Overlaps --- "
                 << "\n"
                 << names;
    }
    return mine.size();
}

// Tells whether the motion, which carries the other group's global positions into this frame, puts
// two manual features of the same name further apart than allowed. The limit is a squared
// distance: for 0.1, pass 0.01. Names found on one side only, and features without a global
// position, are no conflict.
bool SearchGroup::isManualConflict(std::shared_ptr<SearchGroup> other, cv::Mat_<double> motion,
                                   double toleranceSq) const
{
    if (!other)
        return false;
    const auto theirs = other->getManualFeatures();
    if (theirs.isEmpty())
        return false;
    QMap<QString, std::shared_ptr<ElementFeature>> map;
    for (const auto &g : theirs)
        map.insert(g->getName(), g);
    for (const auto &f : features) {
        if (!isManual(f))
            continue;
        auto it = map.constFind(f->getName());
        if (it == map.constEnd())
            continue;
        const cv::Mat fg = f->getGlobalPosition(), gg = it.value()->getGlobalPosition();
        if (fg.empty() || gg.empty())
            continue;
        const cv::Mat d = asDouble(fg) - cv::Mat(motion * asDouble(gg));
        // The fourth coordinates, both 1, cancel, leaving the squared distance in space. An offset
        // of (0.03, 0.04, 0) gives 0.0025, a conflict at a limit of 0.0016 but not at 0.0036.
        const double r2 = d.dot(d);
        if (r2 > toleranceSq) {
            if (verbose)
                qDebug() << "Remove isManualConflict: " << std::sqrt(r2) << " > "
                         << std::sqrt(toleranceSq) << " " << f->getName() << " "
                         << it.value()->getName();
            return true;
        }
    }
    return false;
}

// The parameter hides the member of the same name: row k belongs to entry k of the list passed in,
// not to the group's own features.
cv::Mat_<double> SearchGroup::getAccuracies(QList<std::shared_ptr<ElementFeature>> features)
{
    if (features.isEmpty())
        return cv::Mat_<double>();
    cv::Mat_<double> column(features.size(), 1);
    for (int k = 0; k < features.size(); ++k)
        column(k) = features[k]->getExpAccuracy();
    return column;
}

bool SearchGroup::checkFeatureMapping(std::shared_ptr<Element> a, std::shared_ptr<Element> b,
                                      int mask)
{
    // A missing element rules nothing out; otherwise the types alone decide.
    if (!a || !b)
        return true;
    return checkFeatureMapping(a->getType(), b->getType(), mask);
}

// Looks the two types up in either order and returns false only for a listed pair whose bit is
// missing from the mask. With mask 0xA, sphere with target (0x2) and sphere with geodetic point
// (0x8) pass, while target with geodetic point (0x20) does not. Equal types and pairs not in the
// table pass under any mask.
bool SearchGroup::mappedAcrossTypes(int ta, int tb, int mask)
{
    static const struct
    {
        int first, second, bit;
    } pairs[] = {{ElementType::SphereFeature, ElementType::TargetFeature, 0x2},
                 {ElementType::SphereFeature, ElementType::PointFeature, 0x4},
                 {ElementType::SphereFeature, ElementType::GeodeticPoint, 0x8},
                 {ElementType::TargetFeature, ElementType::PointFeature, 0x10},
                 {ElementType::TargetFeature, ElementType::GeodeticPoint, 0x20},
                 {ElementType::PointFeature, ElementType::GeodeticPoint, 0x40}};
    for (const auto &p : pairs) {
        const bool match = (ta == p.first && tb == p.second) || (ta == p.second && tb == p.first);
        if (match && !(mask & p.bit))
            return false;
    }
    return true;
}

// The result is a converted copy, so changing it leaves the scan's pose alone. Anything but a 4x4
// pose gives an empty matrix, which the caller has to check.
cv::Mat_<double> SearchGroup::poseOf(const ElementScan &scan)
{
    cv::Mat pose;
    scan.getMotion().convertTo(pose, CV_64F);
    if (pose.rows != 4 || pose.cols != 4)
        return {};
    return cv::Mat_<double>(pose);
}

// Accepts three or four values, as a row or a column, and returns a 4x1 column: (1, 2, 3) becomes
// (1, 2, 3, 1), while a given fourth value is kept. Any other size, an empty matrix included,
// gives an empty result, which addElement and orderedFeatures read as no position.
cv::Mat_<double> SearchGroup::toHomogeneous(const cv::Mat &position)
{
    if (position.total() != 3 && position.total() != 4)
        return cv::Mat_<double>();
    cv::Mat d;
    position.reshape(1, int(position.total())).convertTo(d, CV_64F);
    cv::Mat_<double> p = cv::Mat_<double>::ones(4, 1);
    for (int r = 0; r < d.rows; ++r)
        p(r) = d.at<double>(r);
    return p;
}

// Numbers the bin of width w whose centre is nearest to d: d = 0.127 with w = 0.01 gives
// floor(12.7 + 0.5) = 13. Close distances can still fall into adjacent bins, 0.1249 into 12 and
// 0.1251 into 13, so equal keys must not be expected of them.
unsigned int SearchGroup::distanceKey(double d, double w)
{
    // Key 0 serves both for unusable input, such as a NaN or a width that is not positive, and for
    // distances below half a bin.
    if (!(w > 0.0) || !std::isfinite(d / w))
        return 0;
    const double k = std::floor(d / w + 0.5);
    if (k <= 0.0)
        return 0;
    // Capped before the cast, because converting a double beyond the range of unsigned int is
    // undefined.
    if (k >= 4294967295.0)
        return 4294967295u;
    return static_cast<unsigned int>(k);
}
