/*
 * Holds the one open project: its file handler, its scan index and its element store, and prepares
 * new elements for work on them. fieldsMutex guards just the three pointers and is held briefly,
 * so getters hand out shared copies. ktpMutex and vyxxMutex are for longer use of the objects
 * themselves, through the lock calls. Where two are needed, the object's mutex comes first and
 * fieldsMutex second; the reverse order could deadlock.
 */
#include "OpenProject.h"

#include "ElementStore.h"
#include "VYXx.h"
#include "elements/ElementFactory.h"
#include "elements/ElementRegisterScan.h"
#include "elements/ElementRegistration.h"
#include "elements/ElementTransform.h"
#include "foundation/ConfigFileHandler.h"
#include "projectfiles/KtpFileHandler.h"

#include <QFileInfo>
#include <QSet>

#include <algorithm>

std::shared_ptr<OpenProject> OpenProject::getInstance()
{
    static std::once_flag once;
    static std::shared_ptr<OpenProject> instance;
    std::call_once(once, [] { instance.reset(new OpenProject); });
    return instance;
}

bool OpenProject::isOpen() const
{
    std::lock_guard<std::mutex> lock(fieldsMutex);
    return ktpHandler != nullptr;
}

std::shared_ptr<KtpFileHandler> OpenProject::getKtpHandler() const
{
    std::lock_guard<std::mutex> lock(fieldsMutex);
    return ktpHandler;
}

void OpenProject::setKtpHandler(std::shared_ptr<KtpFileHandler> handler)
{
    // The old handler goes after the lock, and only once no reader holds it.
    std::lock_guard<std::mutex> guard(ktpMutex);
    // With ktpMutex already held, the swap has waited for any lockKtpHandler() user to finish. A
    // thread that still holds such an access must not call this, as it would wait for itself.
    std::lock_guard<std::mutex> lock(fieldsMutex);
    ktpHandler.swap(handler);
}

std::shared_ptr<vyx::VYXx> OpenProject::getVYXx() const
{
    std::lock_guard<std::mutex> lock(fieldsMutex);
    return vyxx;
}

void OpenProject::setVYXx(std::shared_ptr<vyx::VYXx> index)
{
    std::lock_guard<std::mutex> guard(vyxxMutex);
    std::lock_guard<std::mutex> lock(fieldsMutex);
    vyxx.swap(index);
}

std::shared_ptr<ElementStore> OpenProject::getElementStore() const
{
    std::lock_guard<std::mutex> lock(fieldsMutex);
    return store;
}

void OpenProject::setElementStore(std::shared_ptr<ElementStore> elements)
{
    // The store has a lock of its own, so no second mutex is needed; readers holding the old store
    // keep it alive.
    std::lock_guard<std::mutex> lock(fieldsMutex);
    store.swap(elements);
}

LockedAccess<vyx::VYXx> OpenProject::lockVYXx() const
{
    // Locked before the pointer is read, so setVYXx() cannot swap the index between the two steps.
    std::unique_lock<std::mutex> guard(vyxxMutex);
    return LockedAccess<vyx::VYXx>(std::move(guard), getVYXx());
}

LockedAccess<KtpFileHandler> OpenProject::lockKtpHandler() const
{
    std::unique_lock<std::mutex> guard(ktpMutex);
    return LockedAccess<KtpFileHandler>(std::move(guard), getKtpHandler());
}

QList<std::shared_ptr<Element>> OpenProject::getElementsOfType(int type) const
{
    const std::shared_ptr<ElementStore> elements = getElementStore();
    return elements ? elements->ofType(type) : QList<std::shared_ptr<Element>>();
}

std::shared_ptr<ElementTransform> OpenProject::getVirtualScansTransform() const
{
    const std::shared_ptr<ElementStore> elements = getElementStore();
    if (!elements)
        return nullptr;
    std::shared_ptr<ElementRegistration> registration;
    for (const auto &e : elements->ofType(ElementType::Registration))
        if ((registration = std::dynamic_pointer_cast<ElementRegistration>(e)))
            break;
    if (!registration) {
        registration = std::dynamic_pointer_cast<ElementRegistration>(
            ElementFactory::getInstance()->createElement(ElementType::Registration));
        if (!registration)
            return nullptr;
        // The store's map and top-level list are separate, so a new registration has to be entered
        // in both.
        elements->insert(registration);
        elements->addTopLevel(registration);
    }
    std::shared_ptr<ElementTransform> cluster =
        registration->addScanToCluster(QStringLiteral("Virtual Scans"), nullptr);
    if (cluster && !elements->contains(cluster->getUuid()))
        elements->insert(cluster);
    return cluster;
}

// Gives a processable element the project's files and scans, then numbers a virtual scan that has
// no output file yet. The numbering locks the index, so a caller must not hold lockVYXx() here.
void OpenProject::initElement(const std::shared_ptr<Element> &element,
                              const QString &virtualScanPrefix) const
{
    auto processable = std::dynamic_pointer_cast<ElementProcessable>(element);
    if (!processable)
        return;
    const std::shared_ptr<KtpFileHandler> ktp = getKtpHandler();
    const std::shared_ptr<vyx::VYXx> index = getVYXx();
    processable->setKtpFileHandler(ktp);
    processable->setVYXx(index);
    processable->setInputFiles(ktp ? ktp->getScanSourcePaths() : QStringList());

    const int type = element->getType();
    // A list of scans already chosen is kept.
    if (processable->getUsedScans().isEmpty() && type != ElementType::View3D) {
        // A web export documents every scan; the rest work on those in use.
        QList<qint64> used;
        for (const auto &e : getElementsOfType(ElementType::Scan)) {
            auto other = std::dynamic_pointer_cast<ElementScan>(e);
            if (!other)
                continue;
            // With scan 1 plain, 2 disabled and 3 virtual, a web export gets 1, 2 and 3, the other
            // types only 1.
            if (type == ElementType::WebExport ||
                !(other->getRegStatus() & (REGSTATUS_DISABLED | REGSTATUS_VIRTUAL)))
                used << other->getScanID();
        }
        processable->setUsedScans(used);
    }

    // A virtual scan read back from the index keeps its number, name and file.
    auto scan = std::dynamic_pointer_cast<ElementScan>(element);
    if (!scan || type != ElementType::Scan || !(scan->getRegStatus() & REGSTATUS_VIRTUAL) ||
        !processable->getOutputFile().isEmpty())
        return;

    qint64 id = std::max<qint64>(1, scan->getScanID());
    QSet<QString> names;
    const std::shared_ptr<ElementStore> elements = getElementStore();
    if (elements) {
        QList<std::shared_ptr<Element>> scans = elements->ofType(ElementType::Scan);
        // Scans hung under the registration before the model learns of them.
        for (const auto &registration : elements->ofType(ElementType::Registration))
            scans += registration->getChildren(ElementType::Scan, true);
        // The scan itself is left out, or its own number would push it up: a lone scan 5 would
        // become 6. Scans found both in the store and below a registration do no harm to a
        // maximum.
        for (const auto &e : scans)
            if (auto other = std::dynamic_pointer_cast<ElementScan>(e))
                if (other != scan)
                    id = std::max(id, other->getScanID() + 1);
        for (const auto &e : elements->values()) {
            if (e == element)
                continue;
            names.insert(e->getName().toLower());
            // A job may still name a removed scan's id: a newcomer under it
            // would be read in its place.
            if (auto job = std::dynamic_pointer_cast<ElementProcessable>(e))
                for (qint64 used : job->getUsedScans())
                    id = std::max(id, used + 1);
        }
    }
    QSet<QString> files;
    QString folder;
    if (index) {
        // The lock ends with this block, before the file system is searched for a free name.
        LockedAccess<vyx::VYXx> locked = lockVYXx();
        // Also above the entries whose scan file is missing.
        id = std::max(id, index->newScanId());
        for (qint64 taken : index->getScanIDs()) {
            id = std::max(id, taken + 1);
            // Made absolute to be comparable with the candidate paths below, which start from the
            // index's absolute folder.
            files.insert(QFileInfo(index->getScanFilePath(taken)).absoluteFilePath());
        }
        for (const QString &name : index->getScanNames())
            names.insert(name.toLower());
        folder = QFileInfo(index->getPath()).absolutePath();
    }
    // A number whose name or file is in use is passed over, so no scan of
    // the project loses its file to the new one.
    for (;; ++id) {
        // Names compare without regard to case, against all other elements and not just scans.
        // With prefix VS, other scans 3 and 7, a job naming 9 and nothing higher from the index,
        // the search starts at 10; if VS10.vyx exists, the scan becomes VS11.
        const QString name = virtualScanPrefix + QString::number(id);
        const QString path = folder + QStringLiteral("/") + name + QStringLiteral(".vyx");
        if (names.contains(name.toLower()) || files.contains(path) || QFileInfo::exists(path))
            continue;
        scan->setScanID(id);
        scan->setName(name);
        // Without an index there is no project folder to write to, so the output file stays unset.
        if (index)
            scan->setOutputFile(path);
        break;
    }
    processable->setProcessable(true);
    // The size the scan index gives a virtual panorama.
    if (scan->getRowCount() <= 0 || scan->getColCount() <= 0) {
        scan->setRowCount(4000);
        scan->setColCount(8000);
    }
    const std::shared_ptr<ConfigFileHandler> config = ConfigFileHandler::getInstance();
    scan->setScanRangeMin(config->getDouble(QStringLiteral("PanoramaMinScanPointDistance"), 0.0));
    scan->setScanRangeMax(config->getDouble(QStringLiteral("PanoramaMaxScanPointDistance"), 200.0));
}
