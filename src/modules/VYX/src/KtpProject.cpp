/*
 * Creates a project with its folders and an empty scan index, and renames an existing one together
 * with everything that carries its name. A rename runs in three phases: it checks names and files,
 * edits the project and index documents in memory, then changes the disk. Each finished disk step
 * leaves its inverse on an undo list, so a later failure can roll the project back to its old
 * name. The order of the steps matters, because later ones use paths that earlier ones have
 * created.
 */
#include "KtpProject.h"

#include "VYXx.h"
#include "foundation/ScanSourceType.h"
#include "foundation/ktdefsLists.h"
#include "projectfiles/KtpFileHandler.h"
#include "projectfiles/ZybFileHandler.h"
#include "projectfiles/projectFiles.h"

#include <QDebug>
#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <functional>
#include <vector>

namespace vyx {

namespace {

const char *const kRename = "vyx::KtpProject::renameProject";

// Gives an empty array for a file that can't be opened as well as for an empty one. The rename
// uses it to keep a file's content before overwriting it.
QByteArray fileBytes(const QString &path)
{
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

// A name that becomes file and folder names and the text of three XML files.
bool isPlainName(const QString &name)
{
    // "." and ".." would name existing folders, and blanks at either end are refused, so "house "
    // fails while "old house" passes.
    if (name.isEmpty() || name == QLatin1String(".") || name == QLatin1String("..") ||
        name.trimmed() != name)
        return false;
    for (const QChar c : name)
        if (c == QLatin1Char('/') || c == QLatin1Char('\\') || c.category() == QChar::Other_Control)
            return false;
    return true;
}

QString cleanDir(const QString &folder)
{
    // Drops a trailing slash, so "/p/scans/" becomes "/p/scans" and can be compared as text with
    // what QFileInfo::absolutePath gives.
    return QDir::cleanPath(QFileInfo(folder).absoluteFilePath());
}

// Steps done so far and how to take each back, undone last first.
class UndoList
{
public:
    void push(std::function<bool()> undo) { steps.push_back(std::move(undo)); }
    void rollBack()
    {
        bool complete = true;
        // Last first, since an undo relies on the paths that were valid right after its own step:
        // the index can get its old name back only once its folder is back. The call stands before
        // && so that the remaining steps still run after one has failed.
        for (auto it = steps.rbegin(); it != steps.rend(); ++it)
            complete = (*it)() && complete;
        steps.clear();
        if (!complete)
            qWarning() << kRename << "Error: the project could not be put back completely";
    }

private:
    // Nothing runs when the list is destroyed; only rollBack takes steps back, so a successful
    // rename just drops them.
    std::vector<std::function<bool()>> steps;
};

bool move(const QString &from, const QString &to)
{
    // QDir::rename refuses a target file that already exists, so neither a step nor its undo
    // replaces one.
    return QDir().rename(from, to);
}

} // namespace

bool KtpProject::createKtpProject(const QString &ktpPath, int projectType)
{
    // A project file that exists but cannot be read is kept: the handler
    // refuses to save over it.
    KtpFileHandler ktp(ktpPath);
    // The project file is saved twice: here, so that a refusal ends the call before the index is
    // touched, and at the end, to record the index as a source.
    ktp.setProjectType(projectType);
    if (!ktp.saveXMLFile(ktpPath))
        return false;
    ktp.createResultFolders();

    // For "/p/house.ktp" this is house.vyxx in the point-cloud folder; completeBaseName cuts only
    // the last suffix, so "a.b.ktp" gives a.b.vyxx.
    const QString indexPath =
        QFileInfo(ktp.getPointCloudFolder() + QFileInfo(ktpPath).completeBaseName() +
                  QStringLiteral(".vyxx"))
            .absoluteFilePath();
    // An index that is already there is neither overwritten nor added as a source here.
    if (!QFileInfo::exists(indexPath)) {
        VYXx index;
        if (!index.createNew(indexPath) || !index.saveXMLFile()) {
            qWarning() << "vyx::KtpProject::createKtpProject"
                       << "Error to create empty vyxx file" << indexPath;
            return false;
        }
        ktp.addScanSourcePath(indexPath, SST_VYXX);
    }
    return ktp.saveXMLFile(ktpPath);
}

bool KtpProject::renameProject(const QString &ktpPath, const QString &newName)
{
    if (!isPlainName(newName)) {
        qWarning() << kRename << " new name can not be a file name:" << newName;
        return false;
    }
    KtpFileHandler ktp;
    if (!ktp.readXMLFile(ktpPath))
        return false;
    const QStringList sources = ktp.getScanSourcePaths();
    // A project without any source is refused here too, as the steps below need exactly one index.
    if (sources.size() != 1) {
        qWarning() << kRename << "More than one vyxx file" << sources;
        return false;
    }

    const QString dir = QFileInfo(ktpPath).absolutePath() + QLatin1Char('/');
    const QString oldKtp = QFileInfo(ktpPath).absoluteFilePath();
    const QString oldPc = cleanDir(ktp.getPointCloudFolder());
    const QString oldResults = cleanDir(ktp.getResultFolder());
    const QString oldIndex = sources.first();
    const QString newKtp = dir + newName + QStringLiteral(".ktp");
    // The index reaches its new place in two moves: first it gets the new name inside the old
    // folder, then the whole folder moves and carries it to newIndex. Both paths must therefore
    // end in the same file name.
    const QString renamedIndex =
        QFileInfo(oldIndex).absolutePath() + QLatin1Char('/') + newName + QStringLiteral(".vyxx");
    const QString newPc = dir + newName + ktdefs::FOLDER_POINTCLOUD;
    const QString newIndex = newPc + newName + QStringLiteral(".vyxx");
    const QString newResults = dir + newName + ktdefs::FOLDER_RESULTS_KTP;
    const QString newOrtho = newResults + ktdefs::FOLDER_ORTHOPHOTOS;

    // Everything is checked before the first change on disk.
    if (!QFileInfo(oldKtp).isFile() || QFileInfo::exists(newKtp)) {
        qWarning() << kRename << " KTP can not be renamed" << newKtp;
        return false;
    }
    if (!QFileInfo(oldPc).isDir() || QFileInfo::exists(newPc)) {
        qWarning() << kRename << " pc folder can not be renamed" << newPc;
        return false;
    }
    if (!QFileInfo(oldResults).isDir() || QFileInfo::exists(newResults)) {
        qWarning() << kRename << " result folder can not be renamed" << newResults;
        return false;
    }
    if (!QFileInfo(oldIndex).isFile() || QFileInfo::exists(renamedIndex)) {
        qWarning() << kRename << " vyxx file can not be renamed" << renamedIndex;
        return false;
    }
    // An index outside the point-cloud folder would not move with it, and the
    // renamed project would name an index that is not there.
    if (QFileInfo(oldIndex).absolutePath() != oldPc) {
        qWarning() << kRename << " vyxx does not exist" << newIndex
                   << "(the index lies outside the point-cloud folder)";
        return false;
    }
    // Loaded while the file is still at its old path; the document stays in memory and is written
    // to newIndex after the folders have moved.
    VYXx index;
    if (!index.readXMLFile(oldIndex)) {
        qWarning() << kRename << " vyxx file can not be read" << oldIndex;
        return false;
    }

    // The new documents, in memory.
    const QStringList layouts = ktp.getOrthoLayoutFiles();
    qDebug() << kRename << "layout files:" << layouts;

    ktp.removeSourcePath(oldIndex);
    ktp.addScanSourcePath(newIndex, SST_VYXX);
    QStringList names;
    QStringList paths;
    QList<bool> standard;
    // The three lists run in parallel: entry i of each describes one layout. All references are
    // removed before any is added again, each with its name and flag kept and its file name placed
    // under newOrtho.
    ktp.getLayoutReferences(names, paths, standard, 0, false);
    for (const QString &p : paths)
        ktp.removeLayoutReference(p);
    for (int i = 0; i < paths.size(); ++i)
        ktp.addLayoutReference(names.at(i), newOrtho + QFileInfo(paths.at(i)).fileName(),
                               standard.at(i));
    ktp.setProjectName(newName);

    // A reference to the index's own document, so the edit below is part of what index.saveXMLFile
    // writes.
    QDomDocument &indexDoc = index.getDocument();
    const QDomElement process = indexDoc.documentElement()
                                    .firstChildElement(QStringLiteral("Registration"))
                                    .firstChildElement(QStringLiteral("Process"));
    const QDomElement reportPath = process.firstChildElement(QStringLiteral("FilePath"));
    // firstChildElement on a missing element gives a null one again, so an index without a
    // registration, process or path passes through unchanged.
    if (!reportPath.isNull()) {
        QDomElement replacement = indexDoc.createElement(QStringLiteral("FilePath"));
        // The path is written relative to the new point-cloud folder and ends in
        // RegistrationReport_0.pdf. It is worked out from the text alone, so the folders need not
        // exist yet.
        replacement.appendChild(indexDoc.createTextNode(
            QDir(newPc).relativeFilePath(newResults + ktdefs::FOLDER_DOCUMENTATION +
                                         QStringLiteral("RegistrationReport_%1.pdf").arg(0))));
        // Copies of a QDomElement share the node. The copy is only there because process is const
        // and replaceChild is not.
        QDomElement(process).replaceChild(replacement, reportPath);
    }

    // Folders first, the new project file last; every step is taken back
    // when a later one fails.
    UndoList undo;
    // Rolls back whatever is on the list so far and returns false, so that each failing step can
    // leave with a single return. An undo is pushed only after its step has succeeded.
    const auto fail = [&undo](const char *message, const QString &path) {
        qWarning() << kRename << message << path;
        undo.rollBack();
        return false;
    };

    if (!move(oldIndex, renamedIndex))
        return fail(" vyxx file can not be renamed", renamedIndex);
    undo.push([=] { return move(renamedIndex, oldIndex); });
    if (!move(oldPc, newPc))
        return fail(" pc folder can not be renamed", newPc);
    undo.push([=] { return move(newPc, oldPc); });
    if (!move(oldResults, newResults))
        return fail(" result folder can not be renamed", newResults);
    undo.push([=] { return move(newResults, oldResults); });

    for (const QString &layout : layouts) {
        const QString moved = newOrtho + QFileInfo(layout).fileName();
        // Taken before the handler saves over the file. The undo writes these bytes back to the
        // path in the new folder, which still holds then because the folder moves are undone
        // later.
        const QByteArray before = fileBytes(moved);
        ZybFileHandler zyb;
        if (!zyb.readXMLFile(moved))
            continue; // not a layout we can read: left alone
        zyb.setProjectReference(newKtp, true);
        if (!zyb.saveXMLFile(QString(), false))
            return fail(" layout file can not be written", moved);
        undo.push([=] { return projectfiles::restoreFile(moved, before); });
    }

    // The file at newIndex is by now the old index, moved but not yet changed, so these bytes are
    // the original content.
    const QByteArray indexBefore = fileBytes(newIndex);
    // The index's save keeps the replaced file as a backup beside it; taking
    // the save back takes that backup too.
    const QStringList backupsBefore = QDir(newPc).entryList({QStringLiteral("*.bak")}, QDir::Files);
    if (!index.saveXMLFile(newIndex))
        return fail(" vyxx can not be written", newIndex);
    undo.push([=] {
        bool ok = projectfiles::restoreFile(newIndex, indexBefore);
        for (const QString &name : QDir(newPc).entryList({QStringLiteral("*.bak")}, QDir::Files))
            if (!backupsBefore.contains(name))
                ok = QFile::remove(newPc + name) && ok;
        return ok;
    });

    // Written once everything it names is in place. The old project file still exists beside it
    // until the next step.
    if (!ktp.saveXMLFile(newKtp))
        return fail(" ktp can not be written", newKtp);
    undo.push([=] { return QFile::remove(newKtp); });

    // The last step that can fail. If the old file can't be removed, the new one is deleted and
    // all moves are taken back, so two project files don't remain for one project.
    if (!QFile::remove(oldKtp))
        return fail(" KTP can not be renamed", oldKtp);
    return true;
}

} // namespace vyx
