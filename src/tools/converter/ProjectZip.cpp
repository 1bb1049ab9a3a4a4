#include "ProjectZip.h"

#include "DurableFile.h"
#include "PackNote.h"
#include "VYXxSnapshot.h"
#include "foundation/ktdefsHelper.h"
#include "projectfiles/KtpFileHandler.h"

#include <QDebug>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QMap>
#include <QSet>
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

// Archive entries by their path inside the archive: the size of a file, -1
// for a folder.
using Entries = QMap<QString, qint64>;

// What packing the listed parts must put into the archive: 7za stores each
// part under its own name, a folder with everything below it.
Entries entriesOf(const Listing &listing)
{
    Entries entries;
    for (auto it = listing.cbegin(); it != listing.cend(); ++it)
        entries[it.key()] = it.value().folder ? -1 : it.value().size;
    return entries;
}

// The entries of the archive as "7za l -slt" lists them.
bool entriesInArchive(const QString &zip, Entries &entries)
{
    QByteArray output;
    if (ktdefs::runZipTool({QStringLiteral("l"), QStringLiteral("-slt"), zip}, output) != 0)
        return false;
    // The technical listing is one "Key = value" block per entry after a
    // line of dashes; the block before it describes the archive itself.
    const QStringList lines = QString::fromUtf8(output).split(QLatin1Char('\n'));
    bool inEntries = false;
    QString path;
    bool folder = false;
    qint64 size = 0;
    auto flush = [&] {
        if (!path.isEmpty())
            entries[QDir::fromNativeSeparators(path)] = folder ? -1 : size;
        path.clear();
        folder = false;
        size = 0;
    };
    for (QString line : lines) {
        line = line.trimmed();
        if (!inEntries) {
            inEntries = line.startsWith(QLatin1String("----------"));
            continue;
        }
        if (line.isEmpty()) {
            flush();
            continue;
        }
        const int eq = line.indexOf(QLatin1String(" = "));
        const QString key = eq < 0 ? line.left(line.size() - 2) : line.left(eq);
        const QString value = eq < 0 ? QString() : line.mid(eq + 3);
        if (key == QLatin1String("Path")) {
            flush();
            path = value;
        } else if (key == QLatin1String("Folder")) {
            folder = value == QLatin1String("+");
        } else if (key == QLatin1String("Size")) {
            size = value.toLongLong();
        }
    }
    flush();
    return inEntries;
}

// Whether the archive holds every file and folder on disk, with the same
// sizes, and nothing else. Folders the archive implies by the paths of its
// files count as held.
bool sameEntries(const Entries &disk, const Entries &archive)
{
    QSet<QString> implied;
    for (auto it = archive.cbegin(); it != archive.cend(); ++it)
        for (int slash = it.key().indexOf(QLatin1Char('/')); slash > 0;
             slash = it.key().indexOf(QLatin1Char('/'), slash + 1))
            implied.insert(it.key().left(slash));
    bool same = true;
    for (auto it = disk.cbegin(); it != disk.cend(); ++it) {
        const bool held = archive.contains(it.key()) ? archive.value(it.key()) == it.value()
                                                     : it.value() < 0 && implied.contains(it.key());
        if (!held) {
            qWarning() << "projectzip::packProject"
                       << "the archive does not hold" << it.key() << "as it is on disk";
            same = false;
        }
    }
    for (auto it = archive.cbegin(); it != archive.cend(); ++it)
        if (!disk.contains(it.key())) {
            qWarning() << "projectzip::packProject"
                       << "the archive holds" << it.key() << "which is not on disk";
            same = false;
        }
    return same;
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
    std::vector<std::unique_ptr<vyx::VYXxFolderLock>> locks;
    for (const QString &index : qAsConst(n.indexes))
        locks.push_back(std::make_unique<vyx::VYXxFolderLock>(projectDir.filePath(index), true));
    const auto dropArchive = [&packing]() {
        // An archive that does not hold the whole project must not pass for
        // it once the project is gone; the project stays as it was.
        QFile::remove(packing);
        return 4;
    };
    if (!vyx::packnote::listEntries(folder, n.removes, n.packed) ||
        !ktdefs::createTMPZipFile(packing, files))
        return dropArchive();
    packStep("archive packed");
    Entries archive;
    if (!vyx::packnote::archiveReadsWhole(packing) || !entriesInArchive(packing, archive) ||
        !sameEntries(entriesOf(n.packed), archive))
        return dropArchive();
    Listing now;
    if (!vyx::packnote::listEntries(folder, n.removes, now))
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
