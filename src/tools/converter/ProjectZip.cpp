#include "ProjectZip.h"

#include "DurableFile.h"
#include "PackNote.h"
#include "ScanReservation.h"
#include "VYXxSnapshot.h"
#include "foundation/ktdefsHelper.h"
#include "foundation/ktdefsLists.h"
#include "projectfiles/projectFiles.h"

#include <QDebug>
#include <QDir>
#include <QDomDocument>
#include <QFile>
#include <QFileInfo>
#include <QStringList>

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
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

// A handful of names of a long list are enough to say what is meant.
QString someOf(const QStringList &names)
{
    return vyx::packnote::shortList(names, 8);
}

// One pack of one project, step by step; each step that refuses has said why.
class Pack
{
public:
    explicit Pack(const QString &ktpPath) : ktp(ktpPath) {}
    int run();
    QString why;

private:
    // Sets why and logs it (unless logged already, by the step that found it).
    int refuse(int code, const QString &text, bool logged = false);
    // A step that refuses: nothing is packed, exit code 4.
    bool fail(const QString &text)
    {
        refuse(4, text);
        return false;
    }
    bool findParts();
    bool indexesInside();
    bool insideParts(const QString &path) const;
    bool scanBeingWritten();
    bool readsWhole();
    bool keepsArchiveScans();
    bool keepsArchiveFiles();
    bool removable();
    int packAndRemove();
    // An archive that does not hold the whole project must not pass for it
    // once the project is gone; the project stays as it was.
    int dropArchive(const QString &text);

    const QString ktp;
    QString folder, zip, zipName, packing;
    QStringList files;   // the parts to pack, absolute, the project file first
    QStringList indexes; // the scan indexes the project names, absolute
    vyx::packnote::Note n;
    Listing archiveBefore;
    vyx::packnote::ScanNames packedScans;
};

int Pack::refuse(int code, const QString &text, bool logged)
{
    why = text;
    if (!logged)
        qWarning().noquote() << "projectzip::packProject:" << text;
    return code;
}

int Pack::run()
{
    if (!ktp.trimmed().toLower().endsWith(QLatin1String(".ktp")))
        return refuse(4, QStringLiteral("only a .ktp project is packed, not %1").arg(ktp));
    bool packed = false;
    QString settled;
    if (!vyx::packnote::settle(ktp, &packed, &settled))
        return refuse(5, settled, true);
    if (packed && !QFileInfo::exists(ktp)) {
        qWarning() << "projectzip::packProject"
                   << "an earlier run had packed" << ktp << "already; its removal is done";
        return 0;
    }
    if (!QFileInfo(ktp).isFile())
        return refuse(4, QStringLiteral("no project to pack at %1").arg(ktp));
    if (!findParts() || !indexesInside())
        return 4;
    // The archive as it lies before: one another run writes meanwhile is
    // never replaced.
    if (!vyx::packnote::listEntries(folder, {zipName}, archiveBefore))
        return refuse(4, QStringLiteral("%1 cannot be read").arg(zip));

    // From the listing to the removal no program saves into the project's
    // indexes: a save waits, and once the project is gone it is refused.
    // What is written beside the indexes meanwhile (a scan file) shows in a
    // second listing: the archive does not hold it, and the project stays.
    const auto locks = vyx::packnote::lockIndexes(folder, n.indexes);
    // Another pack of the project may have held the locks and removed it.
    if (!QFileInfo(ktp).isFile())
        return refuse(4, QStringLiteral("%1 was removed while this run waited for it (another "
                                        "run packed it?); nothing is packed")
                             .arg(ktp));
    if (scanBeingWritten() || !readsWhole() || !keepsArchiveScans())
        return 4;
    if (!vyx::packnote::listEntries(folder, n.removes, n.packed))
        return refuse(4, QStringLiteral("%1 cannot be listed; nothing is packed").arg(ktp));
    if (!keepsArchiveFiles() || !removable())
        return 4;
    return packAndRemove();
}

// The project file, its result and point-cloud folders and the indexes it
// names, read without changing anything of the project: a pack that is
// refused leaves no folder made and no project file rewritten.
bool Pack::findParts()
{
    const QFileInfo fi(ktp);
    folder = QDir::cleanPath(fi.absolutePath());
    // Absolute: the packer takes relative archive paths from the program's folder.
    zip = QFileInfo(ktdefs::changeSuffix(ktp, QStringLiteral("zip"))).absoluteFilePath();
    zipName = QFileInfo(zip).fileName();
    // Under the final name only once it holds the whole project: a killed or
    // failed packer must leave nothing there that passes for it.
    packing = vyx::packnote::packingPath(ktp);
    QString unread;
    if (!projectIndexes(ktp, indexes, unread))
        return fail(QStringLiteral("%1 %2; nothing is packed").arg(ktp, unread));
    const QString base = folder + QLatin1Char('/') + fi.completeBaseName();
    files = QStringList{fi.absoluteFilePath(), QDir::cleanPath(base + ktdefs::FOLDER_RESULTS_KTP),
                        QDir::cleanPath(base + ktdefs::FOLDER_POINTCLOUD)};
    qDebug() << "Into zip: ";
    for (const QString &f : files)
        qDebug() << f;

    // The parts go in this order, the project file last: while anything of
    // the project is left, the project file names it and a check of it finds
    // the note.
    n.archive = zipName;
    for (int i = files.size() - 1; i >= 0; --i) {
        const QFileInfo part(files[i]);
        if (!part.exists())
            return fail(
                QStringLiteral("missing part of the project: %1; nothing is packed").arg(files[i]));
        n.removes << part.fileName();
    }
    return true;
}

// Whether path, links followed, lies in one of the parts that are packed.
bool Pack::insideParts(const QString &path) const
{
    const QString real = QFileInfo(path).canonicalFilePath();
    const QString base = QFileInfo(folder).canonicalFilePath() + QLatin1Char('/');
    if (real.isEmpty() || base.size() < 2)
        return false;
    for (const QString &part : n.removes)
        if (real == base + part || real.startsWith(base + part + QLatin1Char('/')))
            return true;
    return false;
}

// An archive that replaces the project must hold every index it names.
bool Pack::indexesInside()
{
    const QDir projectDir(folder);
    QStringList outside;
    for (const QString &index : qAsConst(indexes)) {
        if (QFileInfo::exists(index) && !insideParts(index)) {
            outside << index;
            continue;
        }
        const QString rel = projectDir.relativeFilePath(QFileInfo(index).absoluteFilePath());
        if (!n.indexes.contains(rel))
            n.indexes << rel;
    }
    if (outside.isEmpty())
        return true;
    return fail(QStringLiteral("the scan index %1 of %2 lies outside the project's folders, "
                               "so its archive would not hold it; nothing is packed")
                    .arg(someOf(outside), ktp));
}

// A scan another program is writing (its name held, its points not yet in)
// is no part of the project yet and would go with it: the project is packed
// once that scan is finished or given back.
bool Pack::scanBeingWritten()
{
    const QDir projectDir(folder);
    QStringList held;
    for (const QString &index : qAsConst(n.indexes))
        for (const QString &name :
             ScanReservation::heldIn(QFileInfo(projectDir.filePath(index)).absolutePath()))
            held << projectDir.relativeFilePath(
                QFileInfo(projectDir.filePath(index)).dir().filePath(name));
    if (held.isEmpty())
        return false;
    refuse(4, QStringLiteral("%1 has a scan that another program is writing (%2); nothing is "
                             "packed until it is finished or given back")
                  .arg(ktp, held.join(QStringLiteral(", "))));
    return true;
}

// Only a project whose every index reads whole with its scans, each scan's
// file inside the project, is packed: what is left of a removal that
// stopped is no project to archive, and a scan kept elsewhere would be in
// no archive once the project is gone.
bool Pack::readsWhole()
{
    const QDir projectDir(folder);
    for (const QString &index : qAsConst(indexes)) {
        QString broken;
        QStringList scans, scanFiles;
        if (!vyx::packnote::scansOfIndex(index, scans, &broken, &scanFiles))
            return fail(QStringLiteral("%1 is not whole: %2; nothing is packed").arg(ktp, broken));
        QStringList outside;
        for (const QString &file : qAsConst(scanFiles)) {
            if (insideParts(file))
                continue;
            const QString real = QFileInfo(file).canonicalFilePath();
            outside << (real == QDir::cleanPath(file)
                            ? file
                            : QStringLiteral("%1, a link to %2").arg(file, real));
        }
        if (!outside.isEmpty())
            return fail(QStringLiteral("the scan index %1 names scan files outside the "
                                       "project's folders (%2), which its archive would "
                                       "not hold; nothing is packed")
                            .arg(index, someOf(outside)));
        packedScans[projectDir.relativeFilePath(QFileInfo(index).absoluteFilePath())] = scans;
    }
    return true;
}

// An archive already there may be the only holder of scans this project no
// longer has: it is replaced only by one that holds them too.
bool Pack::keepsArchiveScans()
{
    if (archiveBefore.isEmpty())
        return true;
    vyx::packnote::ScanNames held;
    if (!vyx::packnote::scansInArchive(zip, held))
        return fail(QStringLiteral("%1 lies there and does not read; it is not replaced, "
                                   "nothing is packed")
                        .arg(zip));
    QStringList lacking;
    for (auto it = held.cbegin(); it != held.cend(); ++it)
        for (const QString &scan : it.value())
            if (!packedScans.value(it.key()).contains(scan))
                lacking << QStringLiteral("%1 of %2").arg(scan, it.key());
    if (lacking.isEmpty())
        return true;
    return fail(QStringLiteral("%1 holds scans that %2 lacks (%3); it is not replaced, "
                               "nothing is packed")
                    .arg(zip, ktp, lacking.join(QStringLiteral(", "))));
}

// Nor is an archive replaced that holds any file this pack would not write
// again: the user's notes zipped under the project's name, a file the user
// added to an earlier archive, a layout the project no longer has.
bool Pack::keepsArchiveFiles()
{
    if (archiveBefore.isEmpty())
        return true;
    QStringList beyond;
    if (!vyx::packnote::entriesBeyond(zip, n.packed, beyond))
        return fail(QStringLiteral("%1 lies there and cannot be listed; it is not "
                                   "replaced, nothing is packed")
                        .arg(zip));
    if (beyond.isEmpty())
        return true;
    return fail(QStringLiteral("%1 holds %2, which a pack of %3 would not write again; it "
                               "is not replaced, nothing is packed")
                    .arg(zip, someOf(beyond), ktp));
}

// The archive goes beside the project and the project goes from its folders:
// a folder that cannot be written (read-only, no permission) is found before
// anything is packed, not once the archive is in place and the removal fails.
bool Pack::removable()
{
    QStringList folders{folder};
    for (auto it = n.packed.cbegin(); it != n.packed.cend(); ++it)
        if (it.value().folder)
            folders << folder + QLatin1Char('/') + it.key();
    for (const QString &f : qAsConst(folders))
        if (::access(QFile::encodeName(f).constData(), W_OK) != 0) {
            const QString error = QString::fromLocal8Bit(std::strerror(errno));
            return fail(f == folder ? QStringLiteral("the project's folder %1 cannot be "
                                                     "written (%2): no archive can be put "
                                                     "beside the project; nothing is packed")
                                          .arg(f, error)
                                    : QStringLiteral("%1 cannot be written (%2): the "
                                                     "project could not be removed once "
                                                     "packed; nothing is packed")
                                          .arg(f, error));
        }
    return true;
}

int Pack::dropArchive(const QString &text)
{
    QFile::remove(packing);
    return refuse(4, text);
}

int Pack::packAndRemove()
{
    QString failed;
    if (!ktdefs::createTMPZipFile(packing, files, &failed))
        return dropArchive(QStringLiteral("the archive %1 cannot be written: %2; the project is "
                                          "kept as it is")
                               .arg(zip, failed));
    packStep("archive packed");
    if (!vyx::packnote::archiveReadsWhole(packing) ||
        !vyx::packnote::archiveHolds(packing, n.packed))
        return dropArchive(QStringLiteral("the archive written for %1 fails its test or does not "
                                          "hold the project as it is on disk; the project is "
                                          "kept as it is")
                               .arg(ktp));
    Listing now;
    if (!vyx::packnote::listEntries(folder, n.removes, now))
        return dropArchive(QStringLiteral("%1 cannot be listed; the project is kept").arg(ktp));
    if (scanBeingWritten()) {
        QFile::remove(packing);
        return 4;
    }
    const QStringList changes = vyx::packnote::differences(n.packed, now);
    if (!changes.isEmpty())
        return dropArchive(QStringLiteral("%1 was written to by another program while it was "
                                          "packed (%2); the archive does not hold it as it is, "
                                          "nothing is removed")
                               .arg(ktp, changes.join(QStringLiteral(", "))));
    Listing archiveNow;
    if (!vyx::packnote::listEntries(folder, {zipName}, archiveNow) ||
        !vyx::packnote::differences(archiveBefore, archiveNow).isEmpty())
        return dropArchive(QStringLiteral("another run wrote %1 meanwhile; it is not replaced, "
                                          "nothing is removed")
                               .arg(zip));
    if (!syncPath(packing) || !putInPlace(packing, zip, archiveBefore.isEmpty()) ||
        !syncPath(folder))
        return dropArchive(QStringLiteral("cannot put the archive in place as %1: %2")
                               .arg(zip, QString::fromLocal8Bit(std::strerror(errno))));
    packStep("archive in place");

    const vyx::packnote::Mark &projectFile = n.packed.value(n.removes.last());
    n.project = projectFile.inode;
    const QString notePath = vyx::packnote::notePath(ktp);
    if (n.project == 0 || !vyx::packnote::writeNote(notePath, n))
        return refuse(5, QStringLiteral("the removal of %1 cannot be noted in %2; the project "
                                        "and its archive %3 are both kept")
                             .arg(ktp, notePath, zip));
    packStep("removal noted");
    QString removal;
    if (!vyx::packnote::removePacked(folder, notePath, n, &removal))
        return refuse(5, removal, true);
    return 0;
}

} // namespace

int packProject(const QString &ktpPath, QString *why)
{
    Pack pack(ktpPath);
    const int code = pack.run();
    if (why)
        *why = code == 0 ? QString() : pack.why;
    return code;
}

bool projectIndexes(const QString &ktpPath, QStringList &indexes, QString &why)
{
    QDomDocument doc;
    if (projectfiles::readDomFile(ktpPath, doc, &why) != projectfiles::ReadResult::Ok) {
        why = QStringLiteral("does not read as a project: %1").arg(why);
        return false;
    }
    if (doc.documentElement().tagName() != QLatin1String("KTP")) {
        why =
            QStringLiteral("is no project: its root is <%1>").arg(doc.documentElement().tagName());
        return false;
    }
    const QDomNodeList sources = doc.documentElement()
                                     .firstChildElement(QStringLiteral("ScanSource"))
                                     .elementsByTagName(QStringLiteral("SourceFile"));
    for (int i = 0; i < sources.size(); ++i) {
        const QDomElement file = sources.at(i).toElement();
        const QString text = file.text().trimmed();
        const bool relative = !file.hasAttribute(QStringLiteral("relative")) ||
                              ktdefs::stringToBool(file.attribute(QStringLiteral("relative")));
        const QString path = projectfiles::findOnDisk(relative ? ktdefs::absPath(ktpPath, text)
                                                               : ktdefs::fromStoredPath(text));
        if (path.toLower().endsWith(QLatin1String(".vyxx")))
            indexes << path;
    }
    return true;
}

} // namespace projectzip
