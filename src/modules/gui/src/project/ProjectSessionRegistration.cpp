// The registration tree of the open project: the one registration element,
// the origin scan, resetting the registration and its features, the
// feature-finding jobs, and the scan colours drawn from the tree.

#include "project/ProjectSession.h"

#include "OpenProject.h"
#include "VYXx.h"
#include "elements/ElementAngle.h"
#include "elements/ElementAreaAdapter.h"
#include "elements/ElementDist.h"
#include "elements/ElementFactory.h"
#include "elements/ElementFeatureFind.h"
#include "elements/ElementFeatures.h"
#include "elements/ElementHeightPoint.h"
#include "elements/ElementRegisterScan.h"
#include "elements/ElementRegistration.h"
#include "elements/ElementTransform.h"
#include "elements/ElementVolume.h"
#include "foundation/ConfigFileHandler.h"
#include "foundation/ktdefsColor.h"
#include "foundation/ktdefsHelper.h"
#include "matrix/matrixMotions.h"
#include "mvc/MVCBase.h"
#include "widgets/StandardMessages.h"

#include <QApplication>
#include <QClipboard>
#include <QDebug>
#include <QGuiApplication>
#include <QLocale>
#include <QMap>

#include <cstdlib>

namespace {

// Keeps the order of the input and drops what is not an ElementScan, so the result can be shorter
// than the list passed in.
QList<std::shared_ptr<ElementScan>> asScans(const QList<std::shared_ptr<Element>> &elements)
{
    QList<std::shared_ptr<ElementScan>> scans;
    for (const auto &e : elements)
        if (auto scan = std::dynamic_pointer_cast<ElementScan>(e))
            scans << scan;
    return scans;
}

} // namespace

// More than a getter: it can merge several registration elements or create one and add it to the
// model, so even a caller that only wants to read may change the model. The result is null only
// without a model or when the factory supplies no registration element.
std::shared_ptr<ElementRegistration> ProjectSession::getRegistrationElement()
{
    if (!model)
        return nullptr;
    QList<std::shared_ptr<ElementRegistration>> found;
    for (const auto &e : model->getElementsOfType(ElementType::Registration))
        if (auto registration = std::dynamic_pointer_cast<ElementRegistration>(e))
            found << registration;
    if (found.size() == 1)
        return found.first();

    if (found.size() > 1) {
        // The first one stays and adopts the clusters, scans, points and jobs
        // of the others: dropping them would take the project's scans out of
        // the model and so out of the next save of the index.
        qDebug() << "Warning: more than one Register element";
        const std::shared_ptr<ElementRegistration> survivor = found.first();
        for (int i = 1; i < found.size(); ++i) {
            const std::shared_ptr<ElementRegistration> other = found[i];
            // Loops over a copy, because removeChild changes the list being walked. Each child
            // leaves its old parent before it gets the new one, and the other registration is
            // empty by the time it is removed from the model.
            for (const auto &child : QList<std::shared_ptr<Element>>(other->getChildList())) {
                other->removeChild(child);
                if (auto cluster = std::dynamic_pointer_cast<ElementTransform>(child)) {
                    // Scans of a cluster the survivor has already join it.
                    std::shared_ptr<ElementTransform> same;
                    // Clusters are matched by name. The survivor's children are read afresh for
                    // each child, so a cluster adopted a moment ago also takes in later ones of
                    // the same name.
                    for (const auto &own : survivor->getChildren(ElementType::Transform, false))
                        if (own->getName() == cluster->getName())
                            same = std::dynamic_pointer_cast<ElementTransform>(own);
                    // If the survivor has cluster "A" with scan 1 and the other has "A" with scan
                    // 2, the survivor's "A" ends with both. The emptied duplicate is removed, and
                    // the continue keeps it from being adopted as well.
                    if (same) {
                        for (const auto &scan :
                             QList<std::shared_ptr<Element>>(cluster->getChildList())) {
                            cluster->removeChild(scan);
                            same->addChild(scan);
                        }
                        model->removeElement(cluster, nullptr, true);
                        continue;
                    }
                }
                survivor->addChild(child);
            }
            model->removeElement(other, nullptr, true);
        }
        model->addElement(survivor, true);
        return survivor;
    }

    qDebug() << "Create a unique registration element";
    auto registration = std::dynamic_pointer_cast<ElementRegistration>(
        ElementFactory::getInstance()->createElement(ElementType::Registration));
    if (!registration)
        return nullptr;
    // Runs before the element joins the model and gives it a free RegistrationReport_n.pdf and the
    // name that goes with it.
    initElement(registration);
    registration->setSelected(true);
    registration->setMarked(true);
    // A project whose index is already registered starts with status 2; otherwise the status stays
    // as the factory and initElement left it.
    if (const std::shared_ptr<vyx::VYXx> index = getVYXx())
        if (index->isRegistered())
            registration->setStatus(2);
    model->addElement(registration, false);
    if (controller)
        controller->resetTool();
    return registration;
}

// Returns the first scan with the origin flag, or null when none has it. setOrigin keeps the flag
// unique by clearing it on all scans before it sets one.
std::shared_ptr<ElementScan> ProjectSession::getOriginScan()
{
    if (!model)
        return nullptr;
    for (const auto &scan : asScans(model->getElementsOfType(ElementType::Scan)))
        if (scan->getRegStatus() & REGSTATUS_ORIGIN)
            return scan;
    return nullptr;
}

std::shared_ptr<ElementTransform> ProjectSession::getVirtualScansTransform()
{
    // The desktop's own registration element (one, merged, initialised and
    // shown) is the one the open project then finds in the model's store.
    if (!getRegistrationElement())
        return nullptr;
    return OpenProject::getInstance()->getVirtualScansTransform();
}

// Works in two stages: all scans lose their origin and registered flags, then, if an origin is
// given, all scans join its cluster and their poses are recomputed relative to it. Without an
// origin only the flags change, while poses and clusters stay. The result is true on every path,
// also without a model.
bool ProjectSession::setOrigin(std::shared_ptr<ElementScan> origin)
{
    if (!model)
        return true;
    if (origin) {
        qDebug() << "ProjectManager::setOrigin";
        qDebug() << "Scan: " << origin.get();
        // The scan chosen as origin is enabled first, since the loop below leaves the disabled
        // flag as it finds it.
        origin->setRegStatus(origin->getRegStatus() & ~REGSTATUS_DISABLED);
    }
    const QList<std::shared_ptr<ElementScan>> scans =
        asScans(model->getElementsOfType(ElementType::Scan));
    int largest = 1;
    for (const auto &scan : scans) {
        // The new origin is reset here like the others and gets its flags back at the end. Bits
        // other than these three, such as virtual and disabled, survive.
        scan->setRegStatus((scan->getRegStatus() & ~(REGSTATUS_ORIGIN | REGSTATUS_REGISTERED)) |
                           REGSTATUS_UNUSED);
        largest = std::max(largest, scan->getRegGroup());
        model->addElement(scan, true);
    }
    if (!origin)
        return true;

    // Group 1 is emptied before the origin's group is read. With groups 1 to 3 in use, an origin
    // from group 1 moves to 4 and all scans end in 4; an origin from group 2 stays there and all
    // end in 2.
    for (const auto &scan : scans)
        if (scan->getRegGroup() == 1)
            scan->setRegGroup(largest + 1);
    const int cluster = origin->getRegGroup();
    const cv::Mat originPose = origin->getMotion();
    // Every placement is kept relative to the new origin: a point of scan s
    // lies at inverse(Po)·Ps·X in the frame of the origin.
    const cv::Mat rebase = originPose.empty() ? cv::Mat() : cv::invertMotion(originPose);
    for (const auto &scan : scans) {
        scan->setRegGroup(cluster);
        const cv::Mat pose = scan->getMotion();
        // Without rotation, an origin at x = 10 and a scan at x = 13 become 0 and 3. A scan
        // without a pose stays without one.
        if (!rebase.empty() && !pose.empty()) {
            cv::Mat product = rebase * pose;
            scan->setMotion(product);
        }
    }
    // Sets the exact identity, free of the rounding in the product above, and also gives a pose to
    // an origin that had none.
    origin->setMotion(cv::Mat::eye(4, 4, CV_64F));
    origin->setRegStatus((origin->getRegStatus() | REGSTATUS_ORIGIN) & ~REGSTATUS_UNUSED);
    model->addElement(origin, true);
    return true;
}

// setOrigin(nullptr) comes first and clears the flags of all scans in the model; the loop then
// takes pose and cluster from the scans under the registration.
bool ProjectSession::clearRegistration()
{
    const std::shared_ptr<ElementRegistration> registration = getRegistrationElement();
    if (!registration)
        return false;
    registration->setFinished(false);
    setOrigin(nullptr);
    for (const auto &scan : asScans(registration->getChildren(ElementType::Scan, true))) {
        // Virtual scans and those that are not rectlinear keep their pose and cluster.
        if ((scan->getRegStatus() & REGSTATUS_VIRTUAL) || !scan->isRectLinear())
            continue;
        // An empty matrix stands for "no pose", which is what setOrigin tests for with empty().
        scan->setMotion(cv::Mat(0, 0, CV_64F));
        scan->setRegGroup(-1);
        // The assignment drops all other flags, so a disabled scan is left out here to stay
        // disabled.
        if (!(scan->getRegStatus() & REGSTATUS_DISABLED))
            scan->setRegStatus(REGSTATUS_UNUSED);
        model->addElement(scan, false);
    }
    registration->setStatus(0);
    model->addElement(registration, false);
    return true;
}

// No feature is deleted: each loses its residual and gets one status bit set, with its other bits
// kept. Geodetic points are included only when no scan is given.
void ProjectSession::clearFeatures(std::shared_ptr<Element> scan)
{
    if (!model)
        return;
    QList<std::shared_ptr<Element>> features;
    if (scan) {
        for (int type : {ElementType::SphereFeature, ElementType::TargetFeature,
                         ElementType::PointFeature, ElementType::PlaneFeature})
            features += scan->getChildren(type, false);
    } else if (const auto registration = getRegistrationElement()) {
        for (int type :
             {ElementType::SphereFeature, ElementType::TargetFeature, ElementType::PointFeature,
              ElementType::PlaneFeature, ElementType::GeodeticPoint})
            features += registration->getChildren(type, true);
    }
    for (const auto &e : features)
        if (auto feature = std::dynamic_pointer_cast<ElementFeature>(e)) {
            feature->setResidual(cv::Mat(0, 0, CV_64F));
            feature->setStatus(feature->getStatus() | 0x1);
            model->addElement(feature, false);
        }
}

// Jobs are first collected, then the user is asked once for all of them, and only then do they
// enter the tree and the model. Answering No therefore adds none. With checkWanted false, a scan
// needs a job only if it has no features at all; with it true, its features are compared with what
// the registration searches for.
bool ProjectSession::addFeatureFindJobs(bool checkWanted)
{
    const std::shared_ptr<ElementRegistration> registration = getRegistrationElement();
    if (!registration)
        return false;
    // Jobs carry the name of their scan, so a job still in the tree blocks a second one for that
    // scan, whatever its status.
    QStringList names;
    for (const auto &job : registration->getChildren(ElementType::FeatureFind, true))
        names << job->getName();

    // Keyed by scan name, which allows one new job per name and adds them in name order.
    QMap<QString, std::shared_ptr<ElementFeatureFind>> jobs;
    for (const auto &scan : asScans(registration->getChildren(ElementType::Scan, true))) {
        if (scan->getRegStatus() & (REGSTATUS_VIRTUAL | REGSTATUS_DISABLED))
            continue;
        bool needed = false;
        if (!checkWanted) {
            needed = scan->getFeatures().isEmpty();
        } else {
            const bool wantTargets = registration->isSearchTargets() &&
                                     scan->getChildren(ElementType::TargetFeature, false).isEmpty();
            // A working copy from which each sphere found strikes one entry of exactly the same
            // radius. With 0.07, 0.07 and 0.1 wanted and one sphere of 0.07 found, 0.07 and 0.1
            // remain, so the scan needs a job. A sphere of a radius not in the list changes
            // nothing.
            QVector<double> radii = registration->getSphereRadii();
            for (const auto &e : scan->getChildren(ElementType::SphereFeature, false))
                if (auto sphere = std::dynamic_pointer_cast<ElementSphereFeature>(e)) {
                    const int at = radii.indexOf(sphere->getRadius());
                    if (at >= 0)
                        radii.remove(at);
                }
            needed = wantTargets || (registration->isSearchSpheres() && !radii.isEmpty());
        }
        if (!needed || names.contains(scan->getName()))
            continue;
        auto job = std::dynamic_pointer_cast<ElementFeatureFind>(
            ElementFactory::getInstance()->createElement(ElementType::FeatureFind));
        if (!job)
            continue;
        job->setStatus(0);
        job->setTime(0);
        job->setName(scan->getName());
        job->setScan(scan);
        job->setSearchTargets(registration->isSearchTargets());
        job->setSearchSpheres(registration->isSearchSpheres());
        job->setSearchRadii(registration->getSphereRadii());
        jobs.insert(job->getName(), job);
    }
    if (jobs.isEmpty())
        return false;
    if (QuestionMessage::question(511, QApplication::activeWindow(),
                                  QMessageBox::Yes | QMessageBox::No) != QMessageBox::Yes)
        return false;
    for (const auto &job : jobs) {
        registration->addChild(job);
        model->addElement(job, false);
    }
    // Handles pending events before returning, so other handlers may have run, and changed state,
    // by the time the caller continues.
    QCoreApplication::processEvents();
    return true;
}

// ---------------------------------------------------------- scan colours

void ProjectSession::refreshScanColors()
{
    const std::shared_ptr<ElementRegistration> registration = getRegistrationElement();
    if (!registration)
        return;
    const QList<std::shared_ptr<ElementScan>> scans =
        asScans(registration->getChildren(ElementType::Scan, true));
    const QString method = ConfigFileHandler::getInstance()->getQString(
        QStringLiteral("ScanColorizeMethod"), QStringLiteral("height"));
    // Any other setting, including an unknown one, colours by height further down.
    if (method == QLatin1String("cluster")) {
        const QList<std::shared_ptr<Element>> clusters =
            registration->getChildren(ElementType::Transform, true);
        for (int i = 0; i < clusters.size(); ++i) {
            auto cluster = std::dynamic_pointer_cast<ElementTransform>(clusters[i]);
            if (!cluster)
                continue;
            QColor color;
            // The first twelve clusters have fixed, half transparent colours that stay the same at
            // each refresh. From index 12 on the colours are random and opaque, and change from
            // one refresh to the next.
            if (i < 12) {
                color = ktdefs::getIndexColor(i);
                color.setAlpha(128);
            } else {
                // The remainder lies in 0 to 235, so each channel ends in 20 to 255 and none is
                // fully black.
                const int blue = std::rand() % 236 + 20;
                const int green = std::rand() % 236 + 20;
                const int red = std::rand() % 236 + 20;
                color = QColor(red, green, blue, 255);
            }
            cluster->setColor(color);
        }
        // Runs after all clusters have their colour; a scan outside any cluster keeps the colour
        // it had.
        for (const auto &scan : scans)
            if (auto cluster = std::dynamic_pointer_cast<ElementTransform>(
                    scan->getParentOfType(ElementType::Transform)))
                scan->setColor(cluster->getColor());
        return;
    }
    QList<cv::Mat> poses;
    // A scan without a pose still adds its empty matrix, because colours are matched to scans by
    // position and a gap would shift all that follow.
    for (const auto &scan : scans)
        poses << scan->getMotion();
    const QList<QColor> colors = ktdefs::getHeightColors(poses, 128);
    for (int i = 0; i < scans.size() && i < colors.size(); ++i)
        scans[i]->setColor(colors[i]);
}

// Writes one line per selected element. The clipboard is set in any case, so an empty selection
// replaces its content with an empty text.
void ProjectSession::selectionToClipboard()
{
    const std::shared_ptr<ConfigFileHandler> config = ConfigFileHandler::getInstance();
    const ktdefs::UNITS unit = ktdefs::unitFromString(
        config->getQString(QStringLiteral("GlobalUnit"), QStringLiteral("meter")));
    const int prec = int(config->getInt(QStringLiteral("Point3DPrecision"), 4));
    const QLocale locale;
    // The last argument is the power of the unit: 1 for lengths here, 2 for areas and 3 for
    // volumes below. Digits follow the user's locale, whereas angles and volumes go through arg
    // with five fixed decimals and no locale.
    auto length = [&](double metres) {
        return locale.toString(ktdefs::convertFromMeter(metres, unit, 1), 'f',
                               ktdefs::unitPrec(prec, unit, 1));
    };
    QString text;
    if (model)
        for (const auto &e : model->getSelectedElements()) {
            switch (e->getType()) {
            case ElementType::Dist:
                if (auto dist = std::dynamic_pointer_cast<ElementDist>(e))
                    text += length(dist->getLength());
                break;
            case ElementType::Area:
                if (auto area = std::dynamic_pointer_cast<ElementAreaAdapter>(e))
                    text += locale.toString(ktdefs::convertFromMeter(area->getArea(), unit, 2), 'f',
                                            ktdefs::unitPrec(prec, unit, 2));
                break;
            case ElementType::Angle:
                if (auto angle = std::dynamic_pointer_cast<ElementAngle>(e))
                    text += QStringLiteral("%1").arg(angle->getAngle(), 0, 'f', 5);
                break;
            case ElementType::Volume:
                if (auto volume = std::dynamic_pointer_cast<ElementVolume>(e))
                    text += QStringLiteral("%1").arg(
                        ktdefs::convertFromMeter(volume->getVolume(), unit, 3), 0, 'f', 5);
                break;
            case ElementType::HeightPoint:
                if (auto point = std::dynamic_pointer_cast<ElementHeightPoint>(e)) {
                    const cv::Mat p = point->getOrigin3d();
                    // at<double> does not convert, so a matrix of another type or with fewer than
                    // three rows must not be read; its element then leaves an empty line.
                    if (p.rows >= 3 && p.type() == CV_64F)
                        text += QStringLiteral("%1 %2 %3")
                                    .arg(length(p.at<double>(0)), length(p.at<double>(1)),
                                         length(p.at<double>(2)));
                }
                break;
            default:
                break;
            }
            // Added outside the switch, so an element of a type without a case still takes up a
            // line, and lines keep step with the selection.
            text += "\n";
        }
    // Removes the newline after the last element: two lengths give "a\nb", not "a\nb\n".
    if (!text.isEmpty())
        text.chop(1);
    qDebug() << "To Clipboard: " << text;
    QGuiApplication::clipboard()->setText(text, QClipboard::Clipboard);
}
