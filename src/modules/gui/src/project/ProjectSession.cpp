/*
 * Keeps the state of the open project: its model and controller, the list of files in use and the
 * mark that shows other programs the project is open. The project file handler and the scan index
 * live in the OpenProject singleton, and the accessors here pass through to it. Setting a handler
 * with another path also moves the mark and clears the registration baseline. User-made layouts
 * are tied to the project file: listLayout and unlistLayout write changes to it, and
 * restoreLayoutJobs makes the jobs it lists but the model lacks. That last step needs both handler
 * and model to be set first.
 */
#include "project/ProjectSession.h"

#include "OpenProject.h"
#include "elements/ElementBaseSection.h"
#include "elements/ElementRegisterScan.h"
#include "elements/Elements.h"
#include "mvc/MVCBase.h"
#include "projectfiles/KtpFileHandler.h"
#include "projectfiles/ZybFileHandler.h"

#include "foundation/ktdefsHelper.h"

#include <QDebug>
#include <QDir>
#include <QFileInfo>
#include <QSet>

#include <algorithm>

ProjectSession::ProjectSession(ProjectManager *manager, QObject *parent)
    : QObject(parent), manager(manager)
{}

// The session owns both objects. The controller goes first, so the model still exists while it is
// torn down.
ProjectSession::~ProjectSession()
{
    delete controller;
    controller = nullptr;
    delete model;
    model = nullptr;
}

// The model replaced is not deleted here; the destructor deletes the one held at the end.
// OpenProject is given the new model's element store, or null, so that it does not keep using the
// store of a model let go.
void ProjectSession::setModel(MVCModelBase *value)
{
    model = value;
    if (model)
        model->setSession(this);
    OpenProject::getInstance()->setElementStore(model ? model->getElementStore() : nullptr);
}

// Both conditions must hold: the disabled bit is set and the scan's ID is in ids. The result
// follows the model's order, not that of ids, and is empty without a model.
QList<std::shared_ptr<ElementScan>> ProjectSession::disabledScans(const QList<qint64> &ids) const
{
    QList<std::shared_ptr<ElementScan>> disabled;
    if (!model)
        return disabled;
    for (const std::shared_ptr<Element> &e : model->getElementsOfType(ElementType::Scan))
        if (auto scan = std::dynamic_pointer_cast<ElementScan>(e))
            if ((scan->getRegStatus() & REGSTATUS_DISABLED) && ids.contains(scan->getScanID()))
                disabled << scan;
    return disabled;
}

std::shared_ptr<KtpFileHandler> ProjectSession::getKtpHandler() const
{
    return OpenProject::getInstance()->getKtpHandler();
}

void ProjectSession::setKtpHandler(std::shared_ptr<KtpFileHandler> handler)
{
    // Read before the handler is moved away on the next line. A null handler gives an empty path,
    // which below means that no project is open.
    const QString path = handler ? handler->getFilePath() : QString();
    OpenProject::getInstance()->setKtpHandler(std::move(handler));
    // A new handler for the same file keeps mark and baseline. Taking the mark again would first
    // let go of it and then ask anew who else has the project open.
    if (path == presencePath)
        return;
    presencePath = path;
    // Holds the answer from the moment the project was taken; it is not updated here when another
    // program opens or closes the project later.
    openElsewhere = false;
    registrationBaseline.clear();
    if (path.isEmpty())
        presence.release();
    else
        openElsewhere = presence.take(path);
}

std::shared_ptr<vyx::VYXx> ProjectSession::getVYXx() const
{
    return OpenProject::getInstance()->getVYXx();
}

void ProjectSession::setVYXx(std::shared_ptr<vyx::VYXx> index)
{
    OpenProject::getInstance()->setVYXx(std::move(index));
}

// These locks are entries in a list of this session, not locks of the file system. Paths are
// compared as plain text, so two spellings of one file count as two files.
bool ProjectSession::isLockedFile(QString file)
{
    ktdefs::warnBackslashes("ProjectManager::isLockedFile", file);
    return lockedFiles.contains(file);
}

// Does not wait: false means the file is already in use. A caller that gets true has to hand the
// same text to releaseLockFile later.
bool ProjectSession::requestLockFile(QString file)
{
    ktdefs::warnBackslashes("ProjectManager::requestLockFile", file);
    if (lockedFiles.contains(file))
        return false;
    lockedFiles.append(file);
    return true;
}

bool ProjectSession::releaseLockFile(QString file)
{
    ktdefs::warnBackslashes("ProjectManager::releaseLockFile", file);
    // Removing one entry is enough, because requestLockFile never adds a path twice. The result is
    // false if the file was not locked.
    return lockedFiles.removeOne(file);
}

// Returns a name and an output path that no processable element of the model uses, in the folder
// and with the suffix of the source's output. From counter -1 and "wall", a quantity of 1 gives
// "wall", then "wall_1" if that is taken; a quantity of 3 starts at "wall_0". The counter stays at
// the number used, so the next call goes on from there.
QStringList ProjectSession::newOutputs(std::shared_ptr<Element> source, QString name, int quantity,
                                       int &counter)
{
    // For a source that is not processable the path stays empty, nothing can clash, and the first
    // name tried is returned.
    auto processable = std::dynamic_pointer_cast<ElementProcessable>(source);
    QString output;
    QList<std::shared_ptr<Element>> all;
    if (processable) {
        output = processable->getOutputFile();
        if (model)
            all = model->getAllElements(true);
    }
    const QFileInfo info(output);
    const QString folder = info.absolutePath();
    const QString suffix = info.suffix();
    for (;;) {
        ++counter;
        QString newName = name + QStringLiteral("_%1").arg(counter);
        QString newOutput;
        if (processable)
            newOutput = folder + "/" + name + QStringLiteral("_%1.").arg(counter) + suffix;
        if (quantity == 1 && counter == 0) {
            newName = name;
            if (processable)
                newOutput = folder + "/" + name + "." + suffix;
        }
        if (newOutput.contains('\\'))
            qDebug() << "ProjectManager::newOutputs"
                     << "Warning: we have backslashes";
        bool taken = false;
        if (!newOutput.isEmpty()) {
            for (const std::shared_ptr<Element> &other : std::as_const(all)) {
                auto p = std::dynamic_pointer_cast<ElementProcessable>(other);
                // Only the outputs of elements in the model are compared; a file that merely
                // exists on disk does not make a path taken.
                if (p && p->isProcessable() && !p->getOutputFile().isEmpty() &&
                    p->getOutputFile() == newOutput) {
                    taken = true;
                    break;
                }
            }
        }
        if (!taken)
            return {newName, newOutput};
    }
}

namespace {

// A layout the user made, not one of the three the system makes.
bool isCustomLayout(const std::shared_ptr<ElementBaseSection> &job)
{
    return job && job->getType() == ElementType::Section && !job->isStandardView() &&
           !job->getOutputFile().isEmpty();
}

} // namespace

// True also when there is nothing to do: no project, no user-made layout, or one already listed.
// Only a project file that could not be saved gives false.
bool ProjectSession::listLayout(const std::shared_ptr<ElementBaseSection> &job)
{
    const std::shared_ptr<KtpFileHandler> ktp = getKtpHandler();
    if (!ktp || !isCustomLayout(job) || ktp->isStandardView(job->getOutputFile()) ||
        ktp->listsLayout(job->getOutputFile()))
        return true;
    // Only the last suffix is cut off here: "plan.v2.zyb" is listed as "plan.v2".
    const QString name = job->getName().isEmpty()
                             ? QFileInfo(job->getOutputFile()).completeBaseName()
                             : job->getName();
    ktp->addLayoutReference(name, job->getOutputFile(), false);
    if (ktp->saveXMLFile())
        return true;
    qWarning() << Q_FUNC_INFO << "the project file does not list" << job->getOutputFile();
    return false;
}

bool ProjectSession::unlistLayout(const std::shared_ptr<ElementBaseSection> &job)
{
    const std::shared_ptr<KtpFileHandler> ktp = getKtpHandler();
    // The removal itself is the last condition, so it is reached only for user-made layouts. If it
    // removes nothing, the file need not be saved.
    if (!ktp || !isCustomLayout(job) || ktp->isStandardView(job->getOutputFile()) ||
        !ktp->removeLayoutReference(job->getOutputFile()))
        return true;
    if (ktp->saveXMLFile())
        return true;
    qWarning() << Q_FUNC_INFO << "the project file still lists" << job->getOutputFile();
    return false;
}

// Works in two passes: first the project's unlisted layouts are added to the project file, then
// each listed one without an element in the model becomes a job. The result counts the jobs made,
// not the layouts newly listed.
int ProjectSession::restoreLayoutJobs()
{
    const std::shared_ptr<KtpFileHandler> ktp = getKtpHandler();
    if (!ktp || !model)
        return 0;
    // Layout jobs of an earlier version were never listed: those whose
    // layout names this project are its own, and are listed now rather
    // than left on disk, named by nothing.
    // The unfolded sections' layouts lie beside them, under names of their
    // own, and are not layout jobs.
    const QDir folder(ktp->getOrthoFolder());
    static const QStringList unfolded = {QStringLiteral("CylindricalSection_"),
                                         QStringLiteral("PolygonalSection_"),
                                         QStringLiteral("CurvedSection_")};
    bool adopted = false;
    for (const QFileInfo &file : folder.entryInfoList({QStringLiteral("*.zyb")}, QDir::Files)) {
        ZybFileHandler zyb;
        const bool unfoldedName =
            std::any_of(unfolded.cbegin(), unfolded.cend(), [&file](const QString &prefix) {
                return file.fileName().startsWith(prefix);
            });
        // The tests by name come first and spare reading the file. Reading must precede
        // isPartOfProject, which judges by what was read.
        if (unfoldedName || ktp->isStandardView(file.absoluteFilePath()) ||
            ktp->listsLayout(file.absoluteFilePath()) ||
            !zyb.readXMLFile(file.absoluteFilePath()) || !zyb.isPartOfProject(ktp->getFilePath()))
            continue;
        qDebug() << "Layout of the project not listed, now listed:" << file.absoluteFilePath();
        // The call stands before "|| adopted" on purpose: the other way round, the first success
        // would keep all later layouts from being added.
        adopted =
            ktp->addLayoutReference(file.completeBaseName(), file.absoluteFilePath(), false) ||
            adopted;
    }
    // One save covers all additions. If it fails, the restoring below still goes on with the
    // references held in memory.
    if (adopted && !ktp->saveXMLFile())
        qWarning() << Q_FUNC_INFO << "the project file does not list its layouts";

    QStringList names, paths;
    QList<bool> standard;
    ktp->getLayoutReferences(names, paths, standard, 0, false);
    // Both sides are compared as absolute paths. Each restored path is added too, so a layout
    // listed twice gives one job.
    QSet<QString> present;
    for (const std::shared_ptr<Element> &e : model->getAllElements(true))
        if (auto s = std::dynamic_pointer_cast<ElementBaseSection>(e))
            present.insert(QFileInfo(s->getOutputFile()).absoluteFilePath());
    int restored = 0;
    for (int i = 0; i < paths.size(); ++i) {
        const QString path = QFileInfo(paths.at(i)).absoluteFilePath();
        if (standard.value(i) || present.contains(path))
            continue;
        ZybFileHandler zyb;
        std::shared_ptr<ElementBaseSection> job =
            zyb.readXMLFile(path) ? zyb.getLayoutSettings() : nullptr;
        // An unreadable layout is passed over but stays listed, so it is tried again at the next
        // restore.
        if (!job) {
            qWarning() << Q_FUNC_INFO << "the listed layout cannot be read:" << path;
            continue;
        }
        initElement(job);
        job->setName(names.value(i).isEmpty() ? QFileInfo(path).completeBaseName() : names.at(i));
        // The listed path replaces whatever paths the layout's own settings carry, so the job
        // points to the file it was read from.
        job->setOutputFile(path);
        job->setLayoutFile(path);
        job->setStatus(2);
        model->addElement(job, false);
        present.insert(path);
        ++restored;
    }
    return restored;
}
