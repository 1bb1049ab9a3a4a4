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

constexpr int kCubeData = 2;

// A job copy of the index: hidden, and named so that nothing takes it for an
// index of the project.
const QString kCopyPrefix = QStringLiteral(".");
const QString kCopySuffix = QStringLiteral(".jobindex");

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
    cv::Mat m, p;
    motion.convertTo(m, CV_64F);
    point.reshape(1, 4).convertTo(p, CV_64F);
    cv::Mat result = m * p.col(0);
    return result;
}

// Replaces the first child of parent named like replacement, or appends it.
void replaceOrAppend(QDomElement parent, const QDomElement &replacement)
{
    const QDomElement old = parent.firstChildElement(replacement.tagName());
    if (old.isNull())
        parent.appendChild(replacement);
    else
        parent.replaceChild(replacement, old);
}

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
        if (type == ElementType::SphereFeature && !scan->isRectLinear())
            feature->setFlags(feature->getFlags() | 0x80);
        features.insert(feature->getFeatureId(), feature);
    }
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

} // namespace

bool ProjectSession::importScansTag(std::shared_ptr<vyx::VYXx> index)
{
    TicTocHelper timing(QStringLiteral("ProjectManager::importScansTag"));
    if (!index || !model)
        return true;
    const QStringList names = index->getScanNames();
    const QList<cv::Mat> motions = index->getScanMotions(index->getProjectMotion());
    const QList<qint64> ids = index->getScanIDs();
    const std::shared_ptr<ElementRegistration> registration = getRegistrationElement();
    const bool registered = index->isRegistered();
    const qint64 panoLayers =
        qint64(ktdefs::panoLayerFromString(ConfigFileHandler::getInstance()->getQString(
            QStringLiteral("PanoramaViewLayerPreSelection"), QStringLiteral("Reflectivity"))));

    for (int j = 0; j < names.size() && j < ids.size(); ++j) {
        const qint64 id = ids[j];
        if (j % 10 == 0)
            QCoreApplication::processEvents();
        auto scan = std::dynamic_pointer_cast<ElementScan>(
            ElementFactory::getInstance()->createElement(ElementType::Scan));
        if (!scan)
            continue;
        scan->setUuid(index->getScanUuid(id));
        scan->setRegStatus(index->getScanStatus(id));
        scan->setOutputFile(index->getScanFilePath(id));
        scan->setInclinometer(index->getInclinometer(id));
        scan->setPointAccuracy(index->getPointAccuracy(id));
        if (!scan->getInclinometer().empty())
            registration->setUseInclinometer(true);
        if (!registered)
            scan->setRegStatus(scan->getRegStatus() & ~(REGSTATUS_REGISTERED | REGSTATUS_EXTERN));
        scan->setPanoLayerTypes(panoLayers);

        if (scan->getRegStatus() & REGSTATUS_VIRTUAL) {
            model->setViewUpdateEnabled(true);
            scan->setStatus(2);
            scan->setProcessable(true);
            scan->setFlags(scan->getFlags() | 0x200);
            const bool reflection = index->hasDataType(id, 5);
            const bool color = index->hasDataType(id, 7);
            qint64 layers = reflection && color ? 0x300000
                            : color             ? 0x200000
                            : reflection        ? 0x100000
                                                : 0;
            if (index->hasDataType(id, 1) || index->hasDataType(id, 4))
                layers |= 0x1000000;
            scan->setPanoLayerTypes(layers);
            const QStringList images = index->getReferences(id, 1);
            if (!images.isEmpty())
                scan->setPanoBackgroundImage(images.first());
            const QString file = index->getScanFilePath(id);
            if (!QFile::exists(file)) {
                qDebug() << "VScan does not exists: " << file;
                scan->setRegStatus(index->getScanStatus(id) | REGSTATUS_UNIMPORTED);
                scan->setStatus(0);
            }
        }

        scan->setScanID(id);
        scan->setName(names[j]);
        scan->setUpright(index->isUpright(id));
        initElement(scan);
        scan->setSelected(false);
        scan->setMarked(false);
        scan->setAuxFlag(true);
        if (index->getScanDataType(id) & kCubeData) {
            scan->setVisible(false);
            scan->setRectLinear(false);
        }
        scan->setMotion(j < motions.size() ? motions[j] : cv::Mat());
        int rows = 0, cols = 0;
        index->getRowColCount(id, rows, cols);
        scan->setRowCount(rows);
        scan->setColCount(cols);
        scan->setName(names[j]);
        scan->setPreviewFile(index->getPreview(id, true));
        registration->addScanToCluster(index->getScanCluster(id), scan);
        if (scan->getMotion().empty())
            qDebug() << "Motion Empty - not registered";
        addFeatures(*index, id, scan);
    }
    refreshScanColors();
    {
        TicTocHelper update(QStringLiteral("ImportScans - Update RegElement"));
        model->addElement(registration, true);
    }
    QCoreApplication::processEvents();
    model->updateCounters();
    return true;
}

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
    for (qint64 id : index->getScanIDs())
        registration->addScanToCluster(index->getScanCluster(id), nullptr);
    model->addElement(registration, true);
    return true;
}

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
        if (child.isNull() || child.tagName() != QLatin1String("Point3d"))
            continue;
        auto point = std::dynamic_pointer_cast<ElementGeodeticPoint>(
            ElementFactory::getInstance()->createElement(ElementType::GeodeticPoint));
        if (!point)
            continue;
        point->fromDomElement(index->getDocument(), child, QString());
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
        if (used.removeAll(id) == 0 || used.isEmpty())
            continue;
        processable->setUsedScans(used);
        model->addElement(element, false);
    }
}

bool ProjectSession::saveRegistration()
{
    TicTocHelper timing(QStringLiteral("ProjectManager::saveRegistration"));
    if (!model) {
        qDebug() << "ProjectManager::saveRegistration"
                 << " No Model available";
        return false;
    }
    // Task threads read the index while they run.
    const LockedAccess<vyx::VYXx> index = OpenProject::getInstance()->lockVYXx();
    if (!index) {
        qDebug() << "ProjectManager::saveRegistration"
                 << " No scan index available";
        return false;
    }
    writeRegistration(*index);
    if (!index->saveXMLFile()) {
        qWarning() << "ProjectManager::saveRegistration"
                   << "cannot write" << index->getPath();
        return false;
    }
    return true;
}

std::shared_ptr<const QString> ProjectSession::takeIndexCopy()
{
    if (!model)
        return nullptr;
    const LockedAccess<vyx::VYXx> index = OpenProject::getInstance()->lockVYXx();
    if (!index || index->getPath().isEmpty())
        return nullptr;
    writeRegistration(*index);
    const QFileInfo original(index->getPath());
    const QString path = original.absoluteDir().filePath(
        kCopyPrefix + original.completeBaseName() + QUuid::createUuid().toString() + kCopySuffix);
    QByteArray bytes;
    {
        QTextStream stream(&bytes, QIODevice::WriteOnly);
        XMLFileHandler::save(index->getDocument(), stream, 2);
        stream.flush();
    }
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly | QIODevice::NewOnly) ||
        file.write(bytes) != bytes.size() || !file.flush()) {
        qWarning() << Q_FUNC_INFO << "cannot write" << path << file.errorString();
        file.close();
        file.remove();
        return nullptr;
    }
    file.close();
    return std::shared_ptr<const QString>(new QString(path), [](const QString *copy) {
        QFile::remove(*copy);
        delete copy;
    });
}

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
        if (folder.isEmpty() || seen.contains(dir.path()) || !dir.exists())
            continue;
        seen.insert(dir.path());
        const QStringList files = dir.entryList(
            {QStringLiteral("*}.tmp"), QStringLiteral(".*}.jobindex")}, QDir::Files | QDir::Hidden);
        for (const QString &name : files) {
            const QRegularExpressionMatch m = kOurs.match(name);
            if (!m.hasMatch())
                continue;
            const QString base = m.captured(1);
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

void ProjectSession::writeRegistration(vyx::VYXx &index)
{
    const std::shared_ptr<ElementRegistration> registration = getRegistrationElement();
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
        index.setScanCluster(id, cluster ? cluster->getName() : QString());
        QDomElement features = doc.createElement(QStringLiteral("Features"));
        for (int type : {ElementType::SphereFeature, ElementType::TargetFeature,
                         ElementType::PointFeature, ElementType::PlaneFeature})
            for (const auto &feature : scan->getChildren(type, false))
                features.appendChild(feature->toDomElement(doc, QString()));
        replaceOrAppend(index.getScanElement(id), features);
    }

    QDomElement root = doc.documentElement();
    const QDomElement oldRegistration = root.firstChildElement(QStringLiteral("Registration"));
    if (!oldRegistration.isNull())
        root.removeChild(oldRegistration);
    if (registration)
        root.appendChild(registration->toDomElement(doc, index.getPath()));

    QDomElement geodetics = doc.createElement(QStringLiteral("Geodetics"));
    const cv::Mat projectMotion = index.getProjectMotion();
    const cv::Mat toIndex = cv::invertMotion(projectMotion);
    for (const auto &e : model->getElementsOfType(ElementType::GeodeticPoint)) {
        auto point = std::dynamic_pointer_cast<ElementFeature>(e);
        if (!point)
            continue;
        const cv::Mat position = point->getPosition();
        const cv::Mat stored = transformed(toIndex, position);
        if (!stored.empty())
            point->setPosition(stored);
        geodetics.appendChild(point->toDomElement(doc, QString()));
        point->setPosition(position);
    }
    replaceOrAppend(root, geodetics);
}
