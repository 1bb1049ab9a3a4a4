/*
 * Sets up a registration from the settings, sorts scans into named clusters, prepares the features
 * below it and stores itself as XML. Angles are kept in radians in memory and in degrees in the
 * settings and the XML, so they are converted on each crossing. Loading resolves feature ids
 * against the features already below this element, so the scans and their features must be
 * attached first. The resolved pairs are then grouped into one observation per pair of scans, and
 * these are the children that saving writes out again.
 */
#include "elements/ElementRegistration.h"

#include "elements/ElementFactory.h"
#include "elements/ElementFeatures.h"
#include "elements/ElementGHMRelative.h"
#include "elements/ElementRegisterScan.h"
#include "elements/ElementTransform.h"
#include "foundation/ConfigFileHandler.h"

#include <QDebug>
#include <QDomDocument>
#include <QDomElement>

namespace {

// Pi / 180, with its inverse below; 20 degrees becomes about 0.349 rad.
constexpr double DEG2RAD = 0.017453292519943295;
constexpr double RAD2DEG = 57.29577951308232;

// Kept in step with status: set when status is 2 and cleared otherwise.
constexpr unsigned FLAG_HIDDEN = 0x8;

} // namespace

AdjustmentResultAdapter::AdjustmentResultAdapter() = default;
AdjustmentResultAdapter::~AdjustmentResultAdapter() = default;

// The two lists belong together by index. With diameters {"0.145", "0.2", "x"} and flags {"1"} the
// result is {0.0725}: the second has no flag, and text that is not a number reads as 0 and is
// dropped. Positions in the result therefore need not match those in the settings.
QVector<double> ElementRegistration::sphereRadiiOf(const QStringList &diameters,
                                                   const QStringList &active)
{
    QVector<double> radii;
    // A flag missing from a shorter list counts as off.
    for (int i = 0; i < diameters.size(); ++i) {
        const double diameter = diameters.at(i).toDouble();
        if (active.value(i, "0").toInt(nullptr, 10) != 0 && diameter != 0) {
            radii.append(diameter * 0.5);
        }
    }
    return radii;
}

// The three angles in the initializer list equal the defaults used for the settings below, where
// they are assigned again. Later changes to the settings do not reach an existing registration.
ElementRegistration::ElementRegistration()
    : levelingAngle(20 * DEG2RAD), weakAngle(10 * DEG2RAD), inclinometerStd(0.02 * DEG2RAD)
{
    type = ElementType::Registration;
    auto settings = ConfigFileHandler::getInstance("");
    searchTargets = settings->getBool("RegisterSearchTargets", false);
    searchSpheres = settings->getBool("RegisterSearchSpheres", true);
    searchPlanes = settings->getBool("RegisterSearchPlanes", true);
    featureMapping = int(settings->getInt("RegisterFeatureMapping", 104));
    const QStringList diameters = settings->getQStringList("RegisterSphereDiameter", {});
    const QStringList active = settings->getQStringList("RegisterSphereDiameterActive", {});
    // Just the active radii are kept; the diameters and flags themselves are not stored here.
    sphereRadii = sphereRadiiOf(diameters, active);
    assignDistanceFactor = settings->getDouble("RegisterAutoAssignDistanceFactor", 10);
    levelingAngle = settings->getDouble("RegisterAutoAssignLevelingDegree", 20) * DEG2RAD;
    weakAngle = settings->getDouble("RegisterAutoAssignWeakAngleDegree", 10) * DEG2RAD;
    c2cPoints = int(settings->getInt("RegisterC2CPointsPerScan", 5000));
    maxPosDist = settings->getDouble("RegisterC2CScanOverlap", 30);
    geodeticStd = settings->getDouble("RegisterGeodeticStd", 0.001);
    targetStd = settings->getDouble("RegisterTargetStd", 0.001);
    sphereStd = settings->getDouble("RegisterSphereStd", 0.001);
    pointStd = settings->getDouble("RegisterPointStd", 0.025);
    inclinometerStd = settings->getDouble("RegisterInclinometerStd", 0.02) * DEG2RAD;
    sigma0Factor = settings->getDouble("RegisterSigma0Factor", 1);
    huber = settings->getDouble("RegisterHuber", 5);
    // A new registration starts in the same state that setFinished(true) produces: status 2 and
    // hidden.
    status = 2;
    flags |= FLAG_HIDDEN;
    flags &= ~0x300u;
}

ElementRegistration::~ElementRegistration() = default;

// Changes status and flag together, so use this instead of writing one of them alone. Reopening
// makes the element visible and sets status to 0.
void ElementRegistration::setFinished(bool finished)
{
    status = finished ? 2 : 0;
    flags = finished ? (flags | FLAG_HIDDEN) : (flags & ~FLAG_HIDDEN);
}

// Finds or creates the cluster first, then moves the scan into it. A null scan is allowed and just
// yields the cluster. The result is null if the cluster could not be created, and the scan then
// stays where it was.
std::shared_ptr<ElementTransform>
ElementRegistration::addScanToCluster(QString clusterName, std::shared_ptr<ElementScan> scan)
{
    clusterName = clusterName.trimmed();
    // Names are compared after trimming, so " A " and "A" share a cluster, and blank names end up
    // together in "Base".
    if (clusterName.isEmpty()) {
        clusterName = "Base";
    }
    std::shared_ptr<ElementTransform> cluster;
    for (const auto &child : getChildren(ElementType::Transform, false)) {
        if (child->getName() == clusterName) {
            cluster = std::dynamic_pointer_cast<ElementTransform>(child);
            break;
        }
    }
    if (!cluster) {
        cluster = std::dynamic_pointer_cast<ElementTransform>(
            ElementFactory::getInstance()->createElement(ElementType::Transform));
        if (!cluster) {
            return cluster;
        }
        cluster->setName(clusterName);
        // Replaces whatever flags creation gave the cluster, so the hidden bit is off too.
        cluster->setFlags(0);
        addChild(cluster);
    }
    // A scan already in this cluster is left alone, which keeps its place among the children.
    // Otherwise it leaves the old parent before joining the new one; the scan argument keeps it
    // alive in between.
    if (scan && scan->getParent() != cluster) {
        scan->removeParent(scan->getParent());
        cluster->addChild(scan);
    }
    return cluster;
}

// Gives each matching feature an empty residual matrix in place of old values. Status bit 0x1 is
// added with OR, so other status bits survive.
void ElementRegistration::resetFeatureResiduals()
{
    for (int kind :
         {ElementType::SphereFeature, ElementType::TargetFeature, ElementType::PointFeature,
          ElementType::PlaneFeature, ElementType::GeodeticPoint}) {
        for (const auto &e : getChildren(kind, true)) {
            if (auto feature = std::dynamic_pointer_cast<ElementFeature>(e)) {
                feature->setResidual(cv::Mat(0, 0, CV_64F));
                feature->setStatus(feature->getStatus() | 0x1);
            }
        }
    }
}

// Pushes the configured standard deviations into the features and overwrites what they had. Call
// it again after changing one of these values or adding features, as nothing here tracks such
// changes.
void ElementRegistration::applyFeatureAccuracies()
{
    const QList<QPair<int, double>> accuracies{{ElementType::GeodeticPoint, geodeticStd},
                                               {ElementType::TargetFeature, targetStd},
                                               {ElementType::SphereFeature, sphereStd},
                                               {ElementType::PointFeature, pointStd},
                                               {ElementType::PlaneFeature, pointStd}};
    for (const auto &kind : accuracies) {
        for (const auto &e : getChildren(kind.first, true)) {
            if (auto feature = std::dynamic_pointer_cast<ElementFeature>(e)) {
                feature->setExpAccuracy(kind.second);
            }
        }
    }
}

// Angles go out in degrees and are converted back by fromDomElement. Observations without
// correspondences are skipped, so they do not come back after loading.
QDomElement ElementRegistration::toDomElement(QDomDocument &doc, QString basePath)
{
    QDomElement registration = doc.createElement("Registration");
    QDomElement process = writeProcess(doc, basePath);
    process.setAttribute("leveling", levelingAngle * RAD2DEG);
    process.setAttribute("weak", weakAngle * RAD2DEG);
    registration.appendChild(process);
    for (const auto &child : getChildren(ElementType::GHMCorresRelative12, false)) {
        auto observation = std::dynamic_pointer_cast<ElementGHMCorresRelative12>(child);
        if (observation && !observation->correspondences.isEmpty()) {
            registration.appendChild(observation->toDomElement(doc, basePath));
        }
    }
    return registration;
}

// Returns false when the Process node is missing or cannot be read, before any observation is
// added. Pairs whose ids do not both resolve are dropped without an error.
bool ElementRegistration::fromDomElement(QDomDocument &doc, QDomElement &node, QString basePath)
{
    Q_UNUSED(doc)
    const QDomElement process = node.firstChildElement("Process");
    if (process.isNull()) {
        return false;
    }
    if (!readProcess(process, basePath)) {
        return false;
    }
    // Derives the flag from status again, by the same rule as setFinished.
    flags = status == 2 ? (flags | FLAG_HIDDEN) : (flags & ~FLAG_HIDDEN);
    // A missing attribute gives 10 degrees, about 0.175 rad, and not the value the constructor
    // took from the settings.
    levelingAngle = process.attribute("leveling", "10").toDouble() * DEG2RAD;
    weakAngle = process.attribute("weak", "10").toDouble() * DEG2RAD;

    // Collected once, because the lookup below goes through this list for each stored pair.
    const QList<std::shared_ptr<Element>> features = getChildren(ElementType::PointFeature, true);
    using Pair = QPair<std::shared_ptr<Element>, std::shared_ptr<Element>>;
    QList<Pair> pending;
    const QDomNodeList groups = node.elementsByTagName("Correspondences");
    for (int g = 0; g < groups.size(); ++g) {
        const QDomNodeList list = groups.at(g).toElement().elementsByTagName("PointCorrespondence");
        for (int i = 0; i < list.size(); ++i) {
            const QDomElement c = list.at(i).toElement();
            const int id1 = c.attribute("id1", "-1").toInt(nullptr, 10);
            const int id2 = c.attribute("id2", "-1").toInt(nullptr, 10);
            std::shared_ptr<Element> first, second;
            for (const auto &e : features) {
                auto feature = std::dynamic_pointer_cast<ElementFeature>(e);
                if (!feature) {
                    continue;
                }
                if (feature->getFeatureId() == id1) {
                    first = e;
                }
                if (feature->getFeatureId() == id2) {
                    second = e;
                }
                if (first && second) {
                    break;
                }
            }
            // One endpoint alone is no use to an observation, so both must have been found.
            if (first && second) {
                pending.append({first, second});
            }
        }
    }

    // Each round takes the first remaining pair and pulls out the others between the same two
    // parents, so the list shrinks until it is empty. For A-B, A-C, B-A, A-B the first round
    // collects three pairs and the second handles A-C.
    while (!pending.isEmpty()) {
        auto observation = std::dynamic_pointer_cast<ElementGHMCorresRelative12>(
            ElementFactory::getInstance()->createElement(ElementType::GHMCorresRelative12));
        // Without an observation to fill, the rest of the pairs is given up; the method still
        // returns true.
        if (!observation) {
            break;
        }
        const Pair pair = pending.takeFirst();
        observation->correspondences.append(pair);
        const std::shared_ptr<Element> parentA = pair.first->getParent();
        const std::shared_ptr<Element> parentB = pair.second->getParent();
        auto scanA = std::dynamic_pointer_cast<ElementScan>(parentA);
        auto scanB = std::dynamic_pointer_cast<ElementScan>(parentB);
        // The lower scan id becomes the reference, so the roles do not depend on which way round a
        // pair was stored. If a parent is not a scan, its side stays null and no swap happens.
        if (scanA && scanB && scanB->getScanID() < scanA->getScanID()) {
            std::swap(scanA, scanB);
        }
        observation->scanRef = scanA;
        observation->scanTar = scanB;
        // Runs backwards because takeAt shifts the later entries down; those have been checked
        // already. Matches are therefore appended in reverse order.
        for (int i = pending.size() - 1; i >= 0; --i) {
            const std::shared_ptr<Element> a = pending.at(i).first->getParent();
            const std::shared_ptr<Element> b = pending.at(i).second->getParent();
            // Both directions count as the same scan pair, so A-B and B-A share one observation.
            if ((a == parentA && b == parentB) || (a == parentB && b == parentA)) {
                observation->correspondences.append(pending.takeAt(i));
            }
        }
        // Needs the final count, hence after the loop: three correspondences leave the observation
        // disabled, four enable it.
        observation->setEnabled(observation->correspondences.size() > 3);
        addChild(observation);
    }
    return true;
}

// The verbose flag affects the base class output; the registration parameters below are printed
// either way.
void ElementRegistration::print(bool verbose)
{
    if (verbose) {
        Element::print(verbose);
        ElementProcessable::print(verbose);
    } else {
        qDebug().noquote() << "Element Type: " + typeName();
    }
    qDebug() << "C2C Points : " << c2cPoints;
    qDebug() << "Max PosDist: " << maxPosDist;
    qDebug() << "Std Points : " << pointStd;
    qDebug() << "Iterations : " << iterations;
    qDebug() << "ConnStrat  : " << connStrategy;
    qDebug() << "Sig0Fac    : " << sigma0Factor;
    qDebug() << "Huber      : " << huber;
    qDebug() << "Point Dist : " << pointDistMin << " -> " << pointDistMax;
    qDebug() << "ReweightDist: " << reweightDist;
}
