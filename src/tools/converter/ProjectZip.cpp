#include "ProjectZip.h"

#include "DurableFile.h"
#include "PackNote.h"
#include "ScanReservation.h"
#include "VYXxSnapshot.h"
#include "foundation/ktdefsHelper.h"
#include "projectfiles/KtpFileHandler.h"

#include <QDebug>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QStringList>

#include <cstdio>
#include <memory>
#include <vector>

namespace projectzip {

namespace {

using durablefile::syncPath;
using vyx::packnote::Listing;

void packStep(const char *what)
{
    durablefile::testStep("PACK", "ProjectZip", what);
}

} // namespace

int packProject(const QString &ktpPath)
{
    if (!ktpPath.trimmed().toLower().endsWith(QLatin1String(".ktp"))) {
        qWarning() << "projectzip::packProject"
                   << "only a .ktp project is packed, not" << ktpPath;
        return 4;
    }
    bool packed = false;
    if (!vyx::packnote::settle(ktpPath, &packed))
        return 5;
    if (packed && !QFileInfo::exists(ktpPath)) {
        qWarning() << "projectzip::packProject"
                   << "an earlier run had packed" << ktpPath << "already; its removal is done";
        return 0;
    }
    if (!QFileInfo(ktpPath).isFile()) {
        qWarning() << "projectzip::packProject"
                   << "no project to pack at" << ktpPath;
        return 4;
    }
    KtpFileHandler project(ktpPath);
    // Absolute: the packer takes relative archive paths from the program's folder.
    const QString zip =
        QFileInfo(ktdefs::changeSuffix(ktpPath, QStringLiteral("zip"))).absoluteFilePath();
    const QFileInfo fi(ktpPath);
    const QString folder = QDir::cleanPath(fi.absolutePath());
    // Under the final name only once it holds the whole project: a killed or
    // failed packer must leave nothing there that passes for it.
    const QString packing = vyx::packnote::packingPath(ktpPath);
    const QStringList files = {
        QFileInfo(ktpPath).absoluteFilePath(),
        QDir::cleanPath(QFileInfo(project.getResultFolder()).absoluteFilePath()),
        QDir::cleanPath(QFileInfo(project.getPointCloudFolder()).absoluteFilePath())};
    qDebug() << "Into zip: ";
    for (const QString &f : files)
        qDebug() << f;

    // The parts go in this order, the project file last: while anything of
    // the project is left, the project file names it and a check of it finds
    // the note.
    vyx::packnote::Note n;
    n.archive = QFileInfo(zip).fileName();
    for (int i = files.size() - 1; i >= 0; --i) {
        const QFileInfo part(files[i]);
        if (QDir::cleanPath(part.absolutePath()) != folder) {
            qWarning() << "projectzip::packProject"
                       << "a part of the project lies outside its folder:" << files[i]
                       << "; nothing is packed";
            return 4;
        }
        if (!part.exists()) {
            qWarning() << "projectzip::packProject"
                       << "missing part of the project:" << files[i];
            return 4;
        }
        n.removes << part.fileName();
    }
    const QDir projectDir(folder);
    for (const QString &index : project.getScanSourcePaths()) {
        const QString rel = projectDir.relativeFilePath(QFileInfo(index).absoluteFilePath());
        if (n.removes.contains(rel.section(QLatin1Char('/'), 0, 0)) && !n.indexes.contains(rel))
            n.indexes << rel;
    }

    // From the listing to the removal no program saves into the project's
    // indexes: a save waits, and once the project is gone it is refused.
    // What is written beside the indexes meanwhile (a scan file) shows in a
    // second listing: the archive does not hold it, and the project stays.
    const auto locks = vyx::packnote::lockIndexes(folder, n.indexes);
    const auto dropArchive = [&packing]() {
        // An archive that does not hold the whole project must not pass for
        // it once the project is gone; the project stays as it was.
        QFile::remove(packing);
        return 4;
    };
    // A scan another program is writing (its name held, its points not yet
    // in) is no part of the project yet and would go with it: the project
    // is packed once that scan is finished or given back.
    const auto scanBeingWritten = [&]() {
        QStringList held;
        for (const QString &index : n.indexes)
            for (const QString &name :
                 ScanReservation::heldIn(QFileInfo(projectDir.filePath(index)).absolutePath()))
                held << projectDir.relativeFilePath(
                    QFileInfo(projectDir.filePath(index)).dir().filePath(name));
        if (held.isEmpty())
            return false;
        qWarning().noquote() << "projectzip::packProject:" << ktpPath
                             << "has a scan that another program is writing ("
                             << held.join(QStringLiteral(", "))
                             << "); nothing is packed until it is finished or given back";
        return true;
    };
    if (scanBeingWritten())
        return 4;
    if (!vyx::packnote::listEntries(folder, n.removes, n.packed) ||
        !ktdefs::createTMPZipFile(packing, files))
        return dropArchive();
    packStep("archive packed");
    if (!vyx::packnote::archiveReadsWhole(packing) ||
        !vyx::packnote::archiveHolds(packing, n.packed))
        return dropArchive();
    Listing now;
    if (!vyx::packnote::listEntries(folder, n.removes, now))
        return dropArchive();
    if (scanBeingWritten())
        return dropArchive();
    const QStringList changes = vyx::packnote::differences(n.packed, now);
    if (!changes.isEmpty()) {
        qWarning().noquote() << "projectzip::packProject:" << ktpPath
                             << "was written to by another program while it was packed ("
                             << changes.join(QStringLiteral(", "))
                             << "); the archive does not hold it as it is, nothing is removed";
        return dropArchive();
    }
    if (!syncPath(packing) ||
        ::rename(QFile::encodeName(packing).constData(), QFile::encodeName(zip).constData()) != 0 ||
        !syncPath(folder)) {
        qWarning() << "projectzip::packProject"
                   << "cannot put the archive in place:" << zip;
        return dropArchive();
    }
    packStep("archive in place");

    const vyx::packnote::Mark &projectFile = n.packed.value(n.removes.last());
    n.project = projectFile.inode;
    const QString notePath = vyx::packnote::notePath(ktpPath);
    if (n.project == 0 || !vyx::packnote::writeNote(notePath, n))
        return 5;
    packStep("removal noted");
    return vyx::packnote::removePacked(folder, notePath, n) ? 0 : 5;
}

} // namespace projectzip
