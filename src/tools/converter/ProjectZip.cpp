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

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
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

// Renames the finished archive to its name; where none lay when the pack
// began, only while none lies there still: another run's archive put there
// meanwhile is never renamed over.
bool putInPlace(const QString &packing, const QString &zip, bool mustBeNew)
{
    const QByteArray from = QFile::encodeName(packing), to = QFile::encodeName(zip);
    if (!mustBeNew)
        return ::rename(from.constData(), to.constData()) == 0;
    if (::renameat2(AT_FDCWD, from.constData(), AT_FDCWD, to.constData(), RENAME_NOREPLACE) == 0)
        return true;
    // A file system without the flag: a second name fails alike where one is taken.
    if (errno != EINVAL || ::link(from.constData(), to.constData()) != 0)
        return false;
    ::unlink(from.constData());
    return true;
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

    // The archive as it lies before: one another run writes meanwhile is
    // never replaced.
    const QString zipName = QFileInfo(zip).fileName();
    Listing archiveBefore;
    if (!vyx::packnote::listEntries(folder, {zipName}, archiveBefore))
        return 4;

    // From the listing to the removal no program saves into the project's
    // indexes: a save waits, and once the project is gone it is refused.
    // What is written beside the indexes meanwhile (a scan file) shows in a
    // second listing: the archive does not hold it, and the project stays.
    const auto locks = vyx::packnote::lockIndexes(folder, n.indexes);
    // Another pack of the project may have held the locks and removed it.
    if (!QFileInfo(ktpPath).isFile()) {
        qWarning() << "projectzip::packProject" << ktpPath
                   << "was removed while this run waited for it (another run packed it?); "
                      "nothing is packed";
        return 4;
    }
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
    // Only a project whose every index reads whole with its scans is packed:
    // what is left of a removal that stopped is no project to archive.
    vyx::packnote::ScanNames packedScans;
    for (const QString &index : project.getScanSourcePaths()) {
        QString why;
        QStringList scans;
        if (!vyx::packnote::scansOfIndex(index, scans, &why)) {
            qWarning().noquote() << "projectzip::packProject:" << ktpPath << "is not whole:" << why
                                 << "; nothing is packed";
            return 4;
        }
        packedScans[projectDir.relativeFilePath(QFileInfo(index).absoluteFilePath())] = scans;
    }
    // An archive already there may be the only holder of scans this project
    // no longer has: it is replaced only by one that holds them too.
    if (!archiveBefore.isEmpty()) {
        vyx::packnote::ScanNames held;
        if (!vyx::packnote::scansInArchive(zip, held)) {
            qWarning().noquote() << "projectzip::packProject:" << zip
                                 << "lies there and does not read; it is not replaced, nothing "
                                    "is packed";
            return 4;
        }
        QStringList lacking;
        for (auto it = held.cbegin(); it != held.cend(); ++it)
            for (const QString &scan : it.value())
                if (!packedScans.value(it.key()).contains(scan))
                    lacking << QStringLiteral("%1 of %2").arg(scan, it.key());
        if (!lacking.isEmpty()) {
            qWarning().noquote() << "projectzip::packProject:" << zip << "holds scans that"
                                 << ktpPath << "lacks (" << lacking.join(QStringLiteral(", "))
                                 << "); it is not replaced, nothing is packed";
            return 4;
        }
    }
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
    Listing archiveNow;
    if (!vyx::packnote::listEntries(folder, {zipName}, archiveNow) ||
        !vyx::packnote::differences(archiveBefore, archiveNow).isEmpty()) {
        qWarning() << "projectzip::packProject"
                   << "another run wrote" << zip
                   << "meanwhile; it is not replaced, nothing is removed";
        return dropArchive();
    }
    if (!syncPath(packing) || !putInPlace(packing, zip, archiveBefore.isEmpty()) ||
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
