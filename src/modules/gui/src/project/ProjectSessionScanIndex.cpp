// The scan index and the element model of the open project: the index's
// registration, scans and geodetic points become elements when the project
// opens, and the registration state goes back into the index on saving.
// The index stores motions and positions without its project motion; the
// model holds project coordinates.

#include "project/ProjectSession.h"

#include "ElementStore.h"
#include "OpenProject.h"
#include "VYXx.h"
#include "elements/ElementFactory.h"
#include "elements/ElementFeatures.h"
#include "elements/ElementRegisterScan.h"
#include "elements/ElementRegistration.h"
#include "elements/ElementTransform.h"
#include "elements/Elements.h"
#include "foundation/ConfigFileHandler.h"
#include "foundation/XMLFileHandler.h"
#include "foundation/cputimer.h"
#include "foundation/ktdefsHelper.h"
#include "matrix/matrixMotions.h"
#include "mvc/MVCBase.h"
#include "projectfiles/KtpFileHandler.h"

#include <QCoreApplication>
#include <QDebug>
#include <QDir>
#include <QDomDocument>
#include <QFile>
#include <QFileInfo>
#include <QMap>
#include <QRegularExpression>
#include <QSet>
#include <QTextStream>
#include <QUuid>

namespace {

// Tested as a bit and not as a value: a scan data type of 3 matches just as 2 does.
constexpr int kCubeData = 2;

// A job copy of the index: hidden, and named so that nothing takes it for an
// index of the project.
const QString kCopyPrefix = QStringLiteral(".");
const QString kCopySuffix = QStringLiteral(".jobindex");

// Maps a feature tag to its element type without regard to case, so "Sphere" and "sphere" give the
// same result. A tag that is no known feature gives 0, which addFeatures takes as "skip this
// child".
int featureType(const QString &tagName)
{
    const QString name = tagName.toLower();
    if (name == QLatin1String("sphere"))
        return ElementType::SphereFeature;
    if (name == QLatin1String("target"))
        return ElementType::TargetFeature;
    if (name == QLatin1String("point3d"))
        return ElementType::PointFeature;
    if (name == QLatin1String("plane"))
        return ElementType::PlaneFeature;
    return 0;
}

// The 4x1 double column of motion x point; empty when either cannot take part.
cv::Mat transformed(const cv::Mat &motion, const cv::Mat &point)
{
    if (motion.empty() || point.empty() || point.rows != 4 || motion.rows != 4 || motion.cols != 4)
        return cv::Mat();
    // The product needs both operands in the same floating type, so they are converted into new
    // matrices; the caller's motion and point keep their type and values.
    cv::Mat m, p;
    motion.convertTo(m, CV_64F);
    point.reshape(1, 4).convertTo(p, CV_64F);
    // Just the first column of the point takes part: a 4x3 input still yields a 4x1 result.
    cv::Mat result = m * p.col(0);
    return result;
}

// Replaces the first child of parent named like replacement, or appends it.
void replaceOrAppend(QDomElement parent, const QDomElement &replacement)
{
    // A QDomElement is a handle to a shared node, so the change reaches the document although
    // parent is passed by value.
    const QDomElement old = parent.firstChildElement(replacement.tagName());
    if (old.isNull())
        parent.appendChild(replacement);
    else
        parent.replaceChild(replacement, old);
}

// Works in two passes: the children are first read into a map by feature id, then given global
// positions and hung below the scan. The scan must already have its motion and its rectlinear
// flag, because both are read here.
void addFeatures(vyx::VYXx &index, qint64 id, const std::shared_ptr<ElementScan> &scan)
{
    const QDomElement tag = index.getScanElement(id).firstChildElement(QStringLiteral("Features"));
    if (tag.isNull())
        return;
    QMap<int, std::shared_ptr<ElementFeature>> features;
    for (QDomNode node = tag.firstChild(); !node.isNull(); node = node.nextSibling()) {
        QDomElement child = node.toElement();
        if (child.isNull())
            continue;
        const int type = featureType(child.tagName());
        if (!type)
            continue;
        auto feature = std::dynamic_pointer_cast<ElementFeature>(
            ElementFactory::getInstance()->createElement(type));
        if (!feature)
            continue;
        feature->fromDomElement(index.getDocument(), child, QString());
        // The flag depends on the scan's projection, so a caller that sets rectlinear after this
        // call leaves the spheres with the wrong flags.
        if (type == ElementType::SphereFeature && !scan->isRectLinear())
            feature->setFlags(feature->getFlags() | 0x80);
        // The map decides order and duplicates: ids 7, 3, 7 in the file give the scan feature 3
        // first and then the second 7, the first 7 being replaced.
        features.insert(feature->getFeatureId(), feature);
    }
    // Without a pose the features are still added, but no global position is computed for them.
    // The same holds for a single feature whose position does not have four rows.
    const cv::Mat pose = scan->getMotion();
    for (const auto &feature : features) {
        if (!pose.empty()) {
            const cv::Mat global = transformed(pose, feature->getPosition());
            if (!global.empty())
                feature->setGlobalPosition(global);
        }
        scan->addChild(feature);
    }
}

// The layers a newly built scan starts with, taken from the user's configuration, with
// "Reflectivity" when that setting is absent. Virtual scans replace the value with one derived
// from their data types.
qint64 panoLayerPreSelection()
{
    return qint64(ktdefs::panoLayerFromString(ConfigFileHandler::getInstance()->getQString(
        QStringLiteral("PanoramaViewLayerPreSelection"), QStringLiteral("Reflectivity"))));
}

} // namespace

// Builds the scan elements for the whole index when a project opens. A missing index or model
// counts as nothing to do and returns true, unlike the registration and geodetics imports, which
// return false then.
bool ProjectSession::importScansTag(std::shared_ptr<vyx::VYXx> index)
{
    TicTocHelper timing(QStringLiteral("ProjectManager::importScansTag"));
    if (!index || !model)
        return true;
    const QStringList names = index->getScanNames();
    // Passing the project motion in gives motions in project coordinates, which is what the model
    // holds.
    const QList<cv::Mat> motions = index->getScanMotions(index->getProjectMotion());
    const QList<qint64> ids = index->getScanIDs();
    const std::shared_ptr<ElementRegistration> registration = getRegistrationElement();
    const bool registered = index->isRegistered();
    const qint64 panoLayers = panoLayerPreSelection();

    // The lists are read in parallel by position. The loop ends with the shorter of names and ids,
    // while a missing motion is tolerated: with 12 names, 12 ids and 10 motions the last two scans
    // are built with an empty motion.
    for (int j = 0; j < names.size() && j < ids.size(); ++j) {
        // Events are handled at scans 0, 10, 20 and so on, to keep the window responsive in a
        // large project. Other code can therefore run in the middle of the import; the index stays
        // alive because the shared pointer is held by value.
        if (j % 10 == 0)
            QCoreApplication::processEvents();
        scanFromIndex(*index, ids[j], names[j], j < motions.size() ? motions[j] : cv::Mat(),
                      registered, panoLayers);
    }
    refreshScanColors();
    {
        TicTocHelper update(QStringLiteral("ImportScans - Update RegElement"));
        // scanFromIndex has hung the scans into clusters below the registration, so they enter the
        // model together with it and not one by one.
        model->addElement(registration, true);
    }
    QCoreApplication::processEvents();
    model->updateCounters();
    return true;
}

// Builds one scan from its index entry and puts it into its cluster, but leaves it to the caller
// to tell the model. The motion must already be in project coordinates. The result is null when
// the factory delivers no scan, so callers have to test it before use.
std::shared_ptr<ElementScan> ProjectSession::scanFromIndex(vyx::VYXx &index, qint64 id,
                                                           const QString &name,
                                                           const cv::Mat &motion, bool registered,
                                                           qint64 panoLayers)
{
    auto scan = std::dynamic_pointer_cast<ElementScan>(
        ElementFactory::getInstance()->createElement(ElementType::Scan));
    if (!scan)
        return scan;
    const std::shared_ptr<ElementRegistration> registration = getRegistrationElement();
    scan->setUuid(index.getScanUuid(id));
    scan->setRegStatus(index.getScanStatus(id));
    scan->setOutputFile(index.getScanFilePath(id));
    scan->setInclinometer(index.getInclinometer(id));
    scan->setPointAccuracy(index.getPointAccuracy(id));
    // One scan with inclinometer data switches its use on for the whole registration; a scan
    // without such data does not switch it off again.
    if (!scan->getInclinometer().empty())
        registration->setUseInclinometer(true);
    // In an index that is not registered as a whole, a single scan may not pass as registered. The
    // other status bits stay as they are.
    if (!registered)
        scan->setRegStatus(scan->getRegStatus() & ~(REGSTATUS_REGISTERED | REGSTATUS_EXTERN));
    scan->setPanoLayerTypes(panoLayers);

    if (scan->getRegStatus() & REGSTATUS_VIRTUAL) {
        model->setViewUpdateEnabled(true);
        scan->setStatus(2);
        scan->setProcessable(true);
        scan->setFlags(scan->getFlags() | 0x200);
        const bool reflection = index.hasDataType(id, 5);
        const bool color = index.hasDataType(id, 7);
        // The layers follow from the data present: types 5 and 7 together give 0x300000, and type
        // 1 or 4 adds 0x1000000, making 0x1300000. With none of these types the value is 0, which
        // still replaces the preselection set above.
        qint64 layers = reflection && color ? 0x300000
                        : color             ? 0x200000
                        : reflection        ? 0x100000
                                            : 0;
        if (index.hasDataType(id, 1) || index.hasDataType(id, 4))
            layers |= 0x1000000;
        scan->setPanoLayerTypes(layers);
        const QStringList images = index.getReferences(id, 1);
        if (!images.isEmpty())
            scan->setPanoBackgroundImage(images.first());
        const QString file = index.getScanFilePath(id);
        // A virtual scan without its file keeps its element, but is marked unimported and gets
        // status 0 in place of the 2 set above. applyIndexEntry repeats this test when the entry
        // changes later.
        if (!QFile::exists(file)) {
            qDebug() << "VScan does not exists: " << file;
            scan->setRegStatus(index.getScanStatus(id) | REGSTATUS_UNIMPORTED);
            scan->setStatus(0);
        }
    }

    scan->setScanID(id);
    scan->setName(name);
    scan->setUpright(index.isUpright(id));
    initElement(scan);
    scan->setSelected(false);
    scan->setMarked(false);
    scan->setAuxFlag(true);
    // Has to come before addFeatures, which flags spheres according to isRectLinear.
    if (index.getScanDataType(id) & kCubeData) {
        scan->setVisible(false);
        scan->setRectLinear(false);
    }
    scan->setMotion(motion);
    // Both start at 0, so the scan gets defined counts even if the index leaves them untouched.
    int rows = 0, cols = 0;
    index.getRowColCount(id, rows, cols);
    scan->setRowCount(rows);
    scan->setColCount(cols);
    scan->setName(name);
    scan->setPreviewFile(index.getPreview(id, true));
    // The cluster becomes the scan's place in the tree, and writeRegistration later takes the
    // cluster name for the index from the scan's parent.
    registration->addScanToCluster(index.getScanCluster(id), scan);
    if (scan->getMotion().empty())
        qDebug() << "Motion Empty - not registered";
    // Comes last because it reads the motion and the rectlinear flag set above.
    addFeatures(index, id, scan);
    return scan;
}

// Brings an element already in the model up to date with its index entry. It changes the status,
// name, upright state, motion, cluster and features in place; the selection, visibility and row
// and column counts are not touched.
void ProjectSession::applyIndexEntry(vyx::VYXx &index, qint64 id,
                                     const std::shared_ptr<ElementScan> &scan, bool registered)
{
    int status = index.getScanStatus(id);
    if (!registered)
        status &= ~(REGSTATUS_REGISTERED | REGSTATUS_EXTERN);
    // A virtual scan whose file is missing here is marked so, as on opening:
    // that is this program's finding, not the index's.
    if ((status & REGSTATUS_VIRTUAL) && !QFile::exists(index.getScanFilePath(id)))
        status = index.getScanStatus(id) | REGSTATUS_UNIMPORTED;
    scan->setRegStatus(status);
    scan->setName(index.getScanName(id));
    scan->setUpright(index.isUpright(id));
    // Set before the features are read, since their global positions are computed from this pose.
    scan->setMotion(index.getScanMotion(id, index.getProjectMotion()));
    getRegistrationElement()->addScanToCluster(index.getScanCluster(id), scan);

    // Features keep their elements where the index still holds their id:
    // the registration's correspondences point at them.
    QMap<int, std::shared_ptr<ElementFeature>> present;
    for (int type : {ElementType::SphereFeature, ElementType::TargetFeature,
                     ElementType::PointFeature, ElementType::PlaneFeature})
        for (const auto &child : scan->getChildren(type, false))
            if (auto feature = std::dynamic_pointer_cast<ElementFeature>(child))
                present.insert(feature->getFeatureId(), feature);
    // A throwaway scan that does not enter the model. It lets addFeatures read the entry's
    // features without touching those of the real scan, which can then be compared by id. If it
    // cannot be created, the old features stay as they were.
    const std::shared_ptr<ElementScan> fresh = std::dynamic_pointer_cast<ElementScan>(
        ElementFactory::getInstance()->createElement(ElementType::Scan));
    if (!fresh)
        return;
    // addFeatures derives the sphere flag and the global positions from these two values, so the
    // throwaway scan must match the real one in both.
    fresh->setRectLinear(scan->isRectLinear());
    fresh->setMotion(scan->getMotion());
    addFeatures(index, id, fresh);
    QSet<int> kept;
    for (int type : {ElementType::SphereFeature, ElementType::TargetFeature,
                     ElementType::PointFeature, ElementType::PlaneFeature})
        for (const auto &child : fresh->getChildren(type, false)) {
            auto feature = std::dynamic_pointer_cast<ElementFeature>(child);
            if (!feature)
                continue;
            // The feature leaves the throwaway scan first, so that it does not end up below two
            // parents.
            fresh->removeChild(feature);
            const std::shared_ptr<ElementFeature> old = present.value(feature->getFeatureId());
            // Id and type must both agree for the old element to live on. If the model has sphere
            // 4 and the index now has plane 4, the plane is added as a new child and the sphere is
            // removed in the last loop.
            if (old && old->getType() == feature->getType()) {
                // The new content travels through a DOM element into the old object, so pointers
                // to that object stay valid and see the new values.
                QDomElement stored = feature->toDomElement(index.getDocument(), QString());
                old->fromDomElement(index.getDocument(), stored, QString());
                // Copied separately because it was computed from the pose in addFeatures and not
                // read from the entry.
                old->setGlobalPosition(feature->getGlobalPosition());
                kept.insert(feature->getFeatureId());
                continue;
            }
            scan->addChild(feature);
        }
    for (auto it = present.cbegin(); it != present.cend(); ++it)
        if (!kept.contains(it.key()))
            model->removeElement(it.value(), scan, true);
}

// Carries what the index merged from another program's save over into the model: entries with a
// known key update their scan, unknown ones become new scans, and removed ones take their scan
// out. saveRegistration calls it after it has let go of the index lock, as the views may read the
// index meanwhile.
void ProjectSession::takeInIndexChanges(vyx::VYXx &index)
{
    const vyx::VYXxSnapshot::Merged &taken = index.changesTakenIn();
    if (!model || (taken.added.isEmpty() && taken.removed.isEmpty()))
        return;
    QHash<QString, std::shared_ptr<ElementScan>> byKey;
    for (const auto &e : model->getElementsOfType(ElementType::Scan))
        if (auto scan = std::dynamic_pointer_cast<ElementScan>(e)) {
            const QUuid uuid = scan->getUuid();
            // A scan without a uuid is found by its id instead, for example under "id:5".
            byKey.insert(uuid.isNull() ? QStringLiteral("id:%1").arg(scan->getScanID())
                                       : uuid.toString(QUuid::WithoutBraces),
                         scan);
        }
    // Brings a uuid into one spelling, without braces and in lower case, so that it matches the
    // keys built from the elements. A key that is no uuid passes through unchanged.
    const auto keyOf = [](const QDomElement &entry) {
        const QString key = vyx::VYXxSnapshot::keyOf(entry);
        const QUuid uuid(key);
        return uuid.isNull() ? key : uuid.toString(QUuid::WithoutBraces);
    };
    // Not the user's edits: undoing one would put back what the other
    // program changed, unseen.
    const bool recording = model->isEnabled();
    // Recording stays off until it is restored near the end of this method. There is no return in
    // between; one added there would have to restore it too, or later edits of the user would go
    // unrecorded.
    model->setEnabled(false);
    const bool registered = index.isRegistered();
    const QList<qint64> mapped = index.getScanIDs();
    QSet<QString> arrived;
    for (const QDomElement &entry : taken.added) {
        const QString key = keyOf(entry);
        // Noted before the test for the file, so that an entry whose file is not here still
        // protects its scan from the removal loop.
        arrived.insert(key);
        const qint64 id = entry.attribute(QStringLiteral("id")).toLongLong();
        if (!mapped.contains(id))
            continue; // an entry whose file is not here: nothing to show
        if (const std::shared_ptr<ElementScan> scan = byKey.value(key)) {
            applyIndexEntry(index, id, scan, registered);
            continue;
        }
        const std::shared_ptr<ElementScan> scan = scanFromIndex(
            index, id, index.getScanName(id), index.getScanMotion(id, index.getProjectMotion()),
            registered, panoLayerPreSelection());
        if (scan)
            model->addElement(scan, true);
    }
    for (const QDomElement &entry : taken.removed) {
        const QString key = keyOf(entry);
        // An entry found in both lists was changed and not deleted; its scan has been dealt with
        // above.
        if (arrived.contains(key))
            continue;
        const std::shared_ptr<ElementScan> scan = byKey.value(key);
        if (!scan)
            continue;
        const qint64 id = scan->getScanID();
        // The scan goes first, then its id is taken out of the jobs that still name it.
        model->removeElement(scan, nullptr, true);
        forgetScanInJobs(id);
    }
    refreshScanColors();
    // New scans, and clusters a scan moved into, are below the registration:
    // the views learn of them with it.
    model->addElement(getRegistrationElement(), true);
    model->setEnabled(recording);
    model->updateCounters();
    qInfo() << Q_FUNC_INFO << "the model took in" << taken.added.size() << "entries and let go of"
            << taken.removed.size() << "of another program's saves";
}

// Reads the registration and its clusters from the index. It returns false when there is no index,
// model or Registration tag, or when the tag cannot be read; in these cases the model is not told
// of any change.
bool ProjectSession::importRegistrationTag(std::shared_ptr<vyx::VYXx> index)
{
    TicTocHelper timing(QStringLiteral("ProjectManager::importRegistrationTag"));
    if (!index || !model)
        return false;
    QDomElement tag =
        index->getDocument().documentElement().firstChildElement(QStringLiteral("Registration"));
    if (tag.isNull())
        return false;
    const std::shared_ptr<ElementRegistration> registration = getRegistrationElement();
    if (!registration->fromDomElement(index->getDocument(), tag, index->getPath())) {
        qDebug() << "Failed to update Registration Element from Tag";
        return false;
    }
    // Hands over just the cluster names of the scans, with no scan element; scanFromIndex attaches
    // the elements themselves.
    for (qint64 id : index->getScanIDs())
        registration->addScanToCluster(index->getScanCluster(id), nullptr);
    model->addElement(registration, true);
    return true;
}

// Reads the geodetic points below the registration and moves them into project coordinates.
// registrationTags does the reverse when the registration is written.
bool ProjectSession::importGeodeticsTag(std::shared_ptr<vyx::VYXx> index)
{
    TicTocHelper timing(QStringLiteral("ProjectManager::importGeodeticsTag"));
    if (!index || !model)
        return false;
    const QDomElement tag =
        index->getDocument().documentElement().firstChildElement(QStringLiteral("Geodetics"));
    if (tag.isNull())
        return false;
    const std::shared_ptr<ElementRegistration> registration = getRegistrationElement();
    const cv::Mat projectMotion = index->getProjectMotion();
    for (QDomNode node = tag.firstChild(); !node.isNull(); node = node.nextSibling()) {
        QDomElement child = node.toElement();
        // The tag name is compared exactly here, unlike in featureType: "point3d" would be
        // skipped.
        if (child.isNull() || child.tagName() != QLatin1String("Point3d"))
            continue;
        auto point = std::dynamic_pointer_cast<ElementGeodeticPoint>(
            ElementFactory::getInstance()->createElement(ElementType::GeodeticPoint));
        if (!point)
            continue;
        point->fromDomElement(index->getDocument(), child, QString());
        // With a project motion that shifts x by 100, a point stored at x = 5 stands at 105 in the
        // model. If the product cannot be formed, the position stays as read.
        const cv::Mat position = transformed(projectMotion, point->getPosition());
        if (!position.empty())
            point->setPosition(position);
        registration->addChild(point);
    }
    {
        TicTocHelper update(QStringLiteral("ImportGeodetics - Update RegElement"));
        model->addElement(registration, true);
    }
    model->updateCounters();
    return true;
}

// Takes a removed scan out of the scan lists of the processable elements, so that they do not go
// on naming it.
void ProjectSession::forgetScanInJobs(qint64 id)
{
    if (!model)
        return;
    const std::shared_ptr<ElementStore> store = model->getElementStore();
    if (!store)
        return;
    for (const std::shared_ptr<Element> &element : store->values()) {
        auto processable = std::dynamic_pointer_cast<ElementProcessable>(element);
        if (!processable)
            continue;
        QList<qint64> used = processable->getUsedScans();
        // A list that would become empty is not written back: without scan 7, a job on 3 and 7
        // keeps 3, while a job on 7 alone keeps its list unchanged. Elements that do not use the
        // scan are not reported to the model either.
        if (used.removeAll(id) == 0 || used.isEmpty())
            continue;
        processable->setUsedScans(used);
        model->addElement(element, false);
    }
}

// Writes the model's state into the index and saves it, then lets the model take in what another
// program had saved meanwhile. The result tells whether the file was written, whatever the taking
// in did.
bool ProjectSession::saveRegistration()
{
    TicTocHelper timing(QStringLiteral("ProjectManager::saveRegistration"));
    if (!model) {
        qDebug() << "ProjectManager::saveRegistration"
                 << " No Model available";
        return false;
    }
    bool saved = false;
    {
        // Task threads read the index while they run.
        const LockedAccess<vyx::VYXx> locked = OpenProject::getInstance()->lockVYXx();
        if (!locked) {
            qDebug() << "ProjectManager::saveRegistration"
                     << " No scan index available";
            return false;
        }
        writeRegistration(*locked);
        saved = locked->saveXMLFile();
        if (!saved)
            qWarning() << "ProjectManager::saveRegistration"
                       << "cannot write" << locked->getPath();
    }
    // What the save took in is the document's now, also when the write after
    // it failed; the views hear of it once the index is let go, as they may
    // read it.
    const std::shared_ptr<vyx::VYXx> index = getVYXx();
    if (!index)
        return saved;
    takeInIndexChanges(*index);
    // The baseline is taken after the model has been updated. writeRegistration compares against
    // it and leaves the other program's tags alone until this model's own text differs.
    if (index->changesTakenIn().restTaken) {
        // The other program's registration and geodetic points are kept for
        // as long as this model's stay as they are now.
        const LockedAccess<vyx::VYXx> locked = OpenProject::getInstance()->lockVYXx();
        if (locked)
            registrationBaseline = registrationTags(*locked).text;
    }
    return saved;
}

// Writes the current state as a separate index file beside the original and returns its path. The
// file lives as long as the returned pointer or a copy of it; keeping just the string does not
// keep the file. Null means that there is no usable index or that the file could not be written.
std::shared_ptr<const QString> ProjectSession::takeIndexCopy()
{
    if (!model)
        return nullptr;
    const LockedAccess<vyx::VYXx> index = OpenProject::getInstance()->lockVYXx();
    if (!index || index->getPath().isEmpty())
        return nullptr;
    // This updates the open index document too, not just the copy.
    writeRegistration(*index);
    const QFileInfo original(index->getPath());
    // For an index named "a.b" this gives ".a{uuid}.jobindex" in the same folder. removeLeftovers
    // recognises copies by this form, braces included, so the two must be changed together.
    const QString path = original.absoluteDir().filePath(
        kCopyPrefix + original.completeBaseName() + QUuid::createUuid().toString() + kCopySuffix);
    QByteArray bytes;
    {
        QTextStream stream(&bytes, QIODevice::WriteOnly);
        XMLFileHandler::save(index->getDocument(), stream, 2);
        // The bytes must be complete before their size is compared with what was written.
        stream.flush();
    }
    QFile file(path);
    // NewOnly refuses to overwrite an existing file. A short write or a failed flush counts as
    // failure as well, and the partial file is removed so that no job reads half an index.
    if (!file.open(QIODevice::WriteOnly | QIODevice::NewOnly) ||
        file.write(bytes) != bytes.size() || !file.flush()) {
        qWarning() << Q_FUNC_INFO << "cannot write" << path << file.errorString();
        file.close();
        file.remove();
        return nullptr;
    }
    file.close();
    // The deleter removes the file before it frees the string that holds its path.
    return std::shared_ptr<const QString>(new QString(path), [](const QString *copy) {
        QFile::remove(*copy);
        delete copy;
    });
}

// Brings the open index document up to the model's state without writing to disk.
bool ProjectSession::syncIndex()
{
    if (!model)
        return false;
    const LockedAccess<vyx::VYXx> index = OpenProject::getInstance()->lockVYXx();
    if (!index)
        return false;
    writeRegistration(*index);
    return true;
}

void ProjectSession::removeLeftovers()
{
    // A save of a project or layout file writes "<name>{uuid}.tmp" beside
    // "<name>.ktp" or "<name>.zyb" and renames it over that file; a job copy
    // of the index is ".<index name>{uuid}.jobindex". One still there when a
    // project opens was left by a program that was killed, and nothing reads
    // it any more. (The index's own unfinished saves are the index's to
    // settle when it is read.)
    static const QRegularExpression kOurs(QStringLiteral(
        "^(.+)\\{[0-9a-fA-F]{8}-[0-9a-fA-F]{4}-[0-9a-fA-F]{4}-[0-9a-fA-F]{4}-[0-9a-fA-F]{12}\\}"
        "(\\.tmp|\\.jobindex)$"));
    // Gathers the places where such files can arise: the folders of the project file, its layouts
    // and the index, and the ortho folder. Several of these are often the same.
    QStringList folders;
    if (const std::shared_ptr<KtpFileHandler> ktp = getKtpHandler()) {
        folders << QFileInfo(ktp->getFilePath()).absolutePath() << ktp->getOrthoFolder();
        QStringList names, paths;
        QList<bool> standard;
        ktp->getLayoutReferences(names, paths, standard, 0, false);
        for (const QString &layout : std::as_const(paths))
            folders << QFileInfo(layout).absolutePath();
    }
    if (const std::shared_ptr<vyx::VYXx> index = getVYXx())
        if (!index->getPath().isEmpty())
            folders << QFileInfo(index->getPath()).absolutePath();
    QSet<QString> seen;
    for (const QString &folder : std::as_const(folders)) {
        QDir dir(QFileInfo(folder).absoluteFilePath());
        // An empty name has to be skipped because QDir would take it as the current directory.
        // Folders already searched are skipped by their absolute path.
        if (folder.isEmpty() || seen.contains(dir.path()) || !dir.exists())
            continue;
        seen.insert(dir.path());
        // Job copies start with a dot and are listed on Unix only with the Hidden filter. The
        // wildcards are just a coarse choice; the expression above then demands a full uuid in
        // braces.
        const QStringList files = dir.entryList(
            {QStringLiteral("*}.tmp"), QStringLiteral(".*}.jobindex")}, QDir::Files | QDir::Hidden);
        for (const QString &name : files) {
            const QRegularExpressionMatch m = kOurs.match(name);
            if (!m.hasMatch())
                continue;
            const QString base = m.captured(1);
            // A temporary file must also have its target beside it: "site{uuid}.tmp" is removed if
            // "site.zyb" or "site.ktp" exists in that folder, and otherwise left alone as possibly
            // belonging to something else.
            const bool ours = m.captured(2) == kCopySuffix
                                  ? base.startsWith(kCopyPrefix)
                                  : (dir.exists(base + QStringLiteral(".zyb")) ||
                                     dir.exists(base + QStringLiteral(".ktp")));
            if (!ours)
                continue;
            if (dir.remove(name))
                qDebug() << Q_FUNC_INFO << "removed the leftover" << dir.filePath(name);
            else
                qWarning() << Q_FUNC_INFO << "cannot remove the leftover" << dir.filePath(name);
        }
    }
}

// Copies the model's registration state into the index document in memory; saving is up to the
// caller. The model must exist, and the callers here hold the index lock during the call.
void ProjectSession::writeRegistration(vyx::VYXx &index)
{
    QDomDocument &doc = index.getDocument();
    for (const auto &e : model->getElementsOfType(ElementType::Scan)) {
        auto scan = std::dynamic_pointer_cast<ElementScan>(e);
        if (!scan)
            continue;
        const qint64 id = scan->getScanID();
        index.setScanStatus(id, scan->getRegStatus());
        index.setScanMotion(id, scan->getMotion());
        index.setUpright(id, scan->isUpright());
        const std::shared_ptr<Element> cluster = scan->getParent();
        // A scan without a parent is stored with an empty cluster name.
        index.setScanCluster(id, cluster ? cluster->getName() : QString());
        // The tag is rebuilt from the scan's present children and replaces the old one, so deleted
        // features vanish from the index too. A scan without features gets an empty tag.
        QDomElement features = doc.createElement(QStringLiteral("Features"));
        for (int type : {ElementType::SphereFeature, ElementType::TargetFeature,
                         ElementType::PointFeature, ElementType::PlaneFeature})
            for (const auto &feature : scan->getChildren(type, false))
                features.appendChild(feature->toDomElement(doc, QString()));
        replaceOrAppend(index.getScanElement(id), features);
    }

    const RegistrationTags tags = registrationTags(index);
    // An empty baseline means that nothing has to be preserved, so the tags are written. The scan
    // entries above are written in either case.
    if (!registrationBaseline.isEmpty() && tags.text == registrationBaseline)
        return;
    QDomElement root = doc.documentElement();
    const QDomElement oldRegistration = root.firstChildElement(QStringLiteral("Registration"));
    // The old tag goes even if there is no registration element to replace it.
    if (!oldRegistration.isNull())
        root.removeChild(oldRegistration);
    if (!tags.registration.isNull())
        root.appendChild(tags.registration);
    replaceOrAppend(root, tags.geodetics);
}

// Builds the registration and geodetics tags along with their joint text, without putting them
// into the document. The text serves to tell whether the model's state has changed since the
// baseline was taken.
ProjectSession::RegistrationTags ProjectSession::registrationTags(vyx::VYXx &index)
{
    RegistrationTags tags;
    QDomDocument &doc = index.getDocument();
    if (const std::shared_ptr<ElementRegistration> registration = getRegistrationElement())
        tags.registration = registration->toDomElement(doc, index.getPath());
    tags.geodetics = doc.createElement(QStringLiteral("Geodetics"));
    // The inverse takes project coordinates back to those of the index: a shift of +100 in x on
    // opening becomes -100 here.
    const cv::Mat toIndex = cv::invertMotion(index.getProjectMotion());
    for (const auto &e : model->getElementsOfType(ElementType::GeodeticPoint)) {
        auto point = std::dynamic_pointer_cast<ElementFeature>(e);
        if (!point)
            continue;
        const cv::Mat position = point->getPosition();
        const cv::Mat stored = transformed(toIndex, position);
        if (!stored.empty())
            point->setPosition(stored);
        tags.geodetics.appendChild(point->toDomElement(doc, QString()));
        // Puts the project coordinates back; without this, each save would shift the points in the
        // model once more.
        point->setPosition(position);
    }
    QTextStream stream(&tags.text);
    if (!tags.registration.isNull())
        tags.registration.save(stream, 0);
    tags.geodetics.save(stream, 0);
    return tags;
}
