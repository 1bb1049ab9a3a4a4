#pragma once

#include <QMap>
#include <QString>
#include <QStringList>

#include <memory>
#include <vector>

namespace vyx {
class VYXxFolderLock;
}

// The removal of a project that was packed into its archive, and what such a
// removal cut short leaves behind. Packing notes, before the first part of
// the project goes, which archive holds it and every file and folder of it as
// it was packed; the removal then takes only those, each only while it is as
// noted. Every program that opens the project or its scan index settles a
// note whose packer is gone the same way (settle), so none of them writes
// into a project that another one then removes as packed.
namespace vyx::packnote {

// A file or folder as it lies on disk: a file another program wrote since
// differs in its inode, size or modification time.
struct Mark
{
    bool folder = false;
    qint64 size = 0;
    qint64 modifiedNs = 0;
    quint64 inode = 0;
    bool operator==(const Mark &o) const
    {
        return folder == o.folder &&
               (folder || (size == o.size && modifiedNs == o.modifiedNs && inode == o.inode));
    }
    bool operator!=(const Mark &o) const { return !(*this == o); }
};

// Paths relative to the folder listed from, with "/" between names.
using Listing = QMap<QString, Mark>;

// The folders of the indexes (paths relative to folder) locked as a save of
// an index locks its folder, each folder once: while they are held, no
// program saves into the indexes.
std::vector<std::unique_ptr<VYXxFolderLock>> lockIndexes(const QString &folder,
                                                         const QStringList &indexes);

// Every file and folder of the named entries of folder, each folder with
// everything below it; links are listed, not followed. Entries missing are
// left out. False, logged, when an entry cannot be read.
bool listEntries(const QString &folder, const QStringList &names, Listing &listing);

// What lies otherwise in now than in before, one "added", "changed" or
// "gone" line per path, sorted.
QStringList differences(const Listing &before, const Listing &now);

struct Note
{
    QString archive;     // file name beside the project
    quint64 project = 0; // the project file's inode: a later project of that name is another
    QStringList removes; // names beside the project, the project file last
    QStringList indexes; // the project's scan indexes among them, relative paths
    Listing packed;      // everything below removes as it was packed
};

// The note of a removal by this process, beside the project at ktpPath.
// The first shown of a long list, and how many more: enough to say what
// is meant.
QString shortList(const QStringList &lines, int shown = 12);

QString notePath(const QString &ktpPath);
// The unfinished archive this process writes for the project at ktpPath.
QString packingPath(const QString &ktpPath);
bool writeNote(const QString &path, const Note &note);

// Removes what the note names, the scan indexes first (a program saving
// into the project is refused from then on) and the project file last, and
// then the note. Only what is as it was packed goes: at the first file
// changed or added since, the removal stops, the note is dropped and why
// names what is kept. False then, or when a part cannot be removed (the note
// stays for a later run). An empty notePath: no note was written (an archive
// that does not lie beside the project cannot be named in one).
bool removePacked(const QString &folder, const QString &notePath, const Note &note,
                  QString *why = nullptr);

// Whether the archive passes the packer's test.
bool archiveReadsWhole(const QString &zip);

// Whether the archive holds every file and folder of the listing, each file
// with its size, and nothing else: the packer stores each listed part under
// its own name, a folder with everything below it. What differs is logged.
bool archiveHolds(const QString &zip, const Listing &listing);

// The scans of an index, one line each: its name, or its file when it has
// none. An archive that replaces another must hold every scan of it.
using ScanNames = QMap<QString, QStringList>; // index path -> its scans

// The scans of the index at indexPath as it lies on disk, and into files,
// when given, the absolute path of every scan file its entries name. False,
// why telling, when it does not read whole: it is missing or no index, an
// entry's id is no scan id, or a scan's file is missing.
bool scansOfIndex(const QString &indexPath, QStringList &scans, QString *why,
                  QStringList *files = nullptr);

// What the archive holds beyond the listing: the files and folders a pack of
// the listed parts would not write again (a folder the listing's paths imply
// counts as written). False, logged, when the archive cannot be listed.
bool entriesBeyond(const QString &zip, const Listing &listing, QStringList &beyond);

// The scans of every index the archive holds, by its path in the archive.
// False, logged, when the archive cannot be listed or an index in it does
// not read.
bool scansInArchive(const QString &zip, ScanNames &scans);

// What killed packing runs left beside the project at ktpPath, with the
// folders of its indexes locked: an unfinished archive is removed; a removal
// is completed while the project is exactly what was packed and its archive
// reads whole; a note of a project that changed since is dropped and the
// change logged. False, why telling, when a removal can be neither completed
// nor dropped (its archive is missing or damaged; the note stays). packed,
// when given, tells whether a removal was completed: the project is then
// gone, held by its archive.
bool settle(const QString &ktpPath, bool *packed = nullptr, QString *why = nullptr);

// The same for the project whose scan index is indexPath, as an opener of the
// index calls it: false when the index cannot be opened because its project
// was packed or a removal of it cannot be settled, why telling.
bool settleForIndex(const QString &indexPath, QString *why = nullptr);

// Why the scan index at indexPath, which a program read or waited for, is not
// there: its project was packed into the archive beside it (the removal
// complete, or stopped part way with the rest of the project left), or
// another program removed it. For the refusal of a save or read.
QString goneReason(const QString &indexPath);

} // namespace vyx::packnote
