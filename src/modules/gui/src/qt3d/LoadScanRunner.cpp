#include "qt3d/LoadScanRunner.h"

#include "VYXx.h"
#include "elements/ElementRegisterScan.h"
#include "foundation/ktdefsHelper.h"
#include "foundation/ktdefsLists.h"

#include <QDebug>
#include <QDir>
#include <QFileInfo>

#include <exception>
#include <utility>

LoadScanRunner::LoadScanRunner()
{
    setAutoDelete(false);
}

LoadScanRunner::~LoadScanRunner() = default;

void LoadScanRunner::setScan(std::shared_ptr<ElementScan> value)
{
    scan = std::move(value);
    lod = scan ? scan->getLODIndex() : nullptr;
}

void LoadScanRunner::run()
{
    try {
        readIndex();
    } catch (const std::exception &e) {
        qWarning() << "LoadScanRunner::run"
                   << "Exception Catch" << e.what();
        // A half-read index is not built from.
        indexRejected = true;
    } catch (...) {
        qWarning() << "LoadScanRunner::run"
                   << "Exception Catch";
        indexRejected = true;
    }
    // Always report: a runner that stays silent keeps its scan loading for ever.
    emit finished();
    runDone.store(true, std::memory_order_release);
}

void LoadScanRunner::readIndex()
{
    if (isTryStop())
        return;
    if (!lod || !lod->getScanIDs().isEmpty())
        return;
    const QString path = lod->getPath();
    if (lod->readXMLFile(path) && lod->getVersion() == 1.0)
        return;
    qWarning() << "Scan can not be read or wrong version";
    indexRejected = true;
    if (path.isEmpty())
        return;
    // Only a cache folder of our own is removed: the index must sit in a
    // folder directly below "LevelOfDetail/", never the project or a scan folder.
    const QFileInfo info(path);
    const QDir folder = info.absoluteDir();
    QDir parent = folder;
    const QString lodName = ktdefs::FOLDER_LOD.chopped(1);
    if (parent.cdUp() && parent.dirName() == lodName && folder.dirName() != lodName) {
        qWarning() << "clean the old LOD folder for the scan";
        ktdefs::cleanDir(folder.absolutePath(), true, QRegExp());
    } else {
        qWarning() << "LoadScanRunner::run"
                   << "not a level-of-detail folder, left as it is:" << folder.absolutePath();
    }
}
