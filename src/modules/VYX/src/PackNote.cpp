/*
 * Removes a packed project from disk in a way that survives being killed, and finishes or abandons
 * such removals later. A packer writes a Note holding a Mark of every path, then removePacked
 * deletes what still matches it: indexes, other files, folders, project file, note. After a crash,
 * settle finds the note by its name, locks the index folders, compares disk with note, tests the
 * archive and calls removePacked again. The archive functions compare a zip listing with a disk
 * Listing. The note on disk is the only state that links a killed run to the one that settles it.
 */
#include "PackNote.h"

#include "DurableFile.h"
#include "ScanIds.h"
#include "VYXxSnapshot.h"
#include "foundation/XMLFileHandler.h"
#include "foundation/ktdefsHelper.h"
#include "foundation/ktdefsLists.h"

#include <QCoreApplication>
#include <QDebug>
#include <QDir>
#include <QDirIterator>
#include <QDomDocument>
#include <QDomElement>
#include <QFile>
#include <QFileInfo>
#include <QSet>
#include <QTemporaryDir>
#include <QUrl>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <vector>

namespace vyx::packnote {

namespace {

// noteText writes this head and readNote tries it before the older one. A change to the line
// format needs a new head: a note that readNote cannot take makes settle drop it and leave the
// rest of the removal undone.
const QByteArray kNoteHead = QByteArrayLiteral("vyx-pack 2");
// Notes of earlier versions name no files: what they would remove cannot be
// told from what was added since.
const QByteArray kOldNoteHead = QByteArrayLiteral("vyx-pack 1");

// Beside the project, hidden, named after it and the packing process.
QString notePrefix(const QString &base)
{
    // The process id is appended directly, as in ".Demo.packed-4711" for a base name "Demo".
    // settleForIndex searches with its own pattern ".*.packed-*", so a change here has to be made
    // there too.
    return QStringLiteral(".%1.packed-").arg(base);
}

QString archivePrefix(const QString &base)
{
    // Differs from the note prefix in its last word, so the search for unfinished archives in
    // settle cannot match a note, and the other way round.
    return QStringLiteral(".%1.packing-").arg(base);
}

void step(const char *what)
{
    durablefile::testStep("PACK", "ProjectZip", what);
}

// Whether the process that named a file after itself has ended.
bool processGone(const QString &name, const QString &prefix, const QString &suffix = QString())
{
    // A name that yields no positive id counts as not gone, so its file is left alone. This
    // process's own id is excluded as well: its note or archive may belong to a packing still
    // under way.
    const qint64 pid = durablefile::pidInName(name, prefix, suffix);
    return pid > 0 && pid != QCoreApplication::applicationPid() && !durablefile::processAlive(pid);
}

// False with errno set when nothing is at path.
bool markOf(const QString &path, Mark &mark)
{
    struct stat st;
    // lstat describes a link itself. A link to a folder therefore gets folder = false: the listing
    // does not descend into it, and the removal unlinks the link and leaves its target.
    if (::lstat(QFile::encodeName(path).constData(), &st) != 0)
        return false;
    mark.folder = S_ISDIR(st.st_mode);
    mark.size = st.st_size;
    // Whole nanoseconds, so two writes within one second can still be told apart: 5 s and 7 ns
    // give 5000000007.
    mark.modifiedNs = qint64(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
    mark.inode = st.st_ino;
    return true;
}

QByteArray encoded(const QString &text)
{
    // Blanks, line breaks, "%" and "/" are all escaped, so each entry stays on one line and
    // readNote can split the fields at blanks. "a/b c.txt" becomes "a%2Fb%20c.txt".
    return QUrl::toPercentEncoding(text);
}

QString decoded(const QByteArray &text)
{
    return QString::fromUtf8(QByteArray::fromPercentEncoding(text));
}

// A relative path inside the project's folder: a note that led elsewhere
// would remove foreign files.
bool insideFolder(const QString &rel)
{
    // Comparing with cleanPath refuses "a/../b", "a//b" and "a/". A leading ".." survives cleaning
    // unchanged, which is why "..", "../x" and "." need tests of their own.
    return !rel.isEmpty() && !rel.startsWith(QLatin1Char('/')) && QDir::cleanPath(rel) == rel &&
           rel != QLatin1String(".") && rel != QLatin1String("..") &&
           !rel.startsWith(QLatin1String("../"));
}

QByteArray noteText(const Note &n)
{
    // The order of the remove lines is kept and carries meaning: the last one is the project file.
    // Folders are written without size, time or inode because Mark compares folders by kind alone.
    QByteArray text = kNoteHead + '\n';
    text += "archive " + encoded(n.archive) + '\n';
    text += "project " + QByteArray::number(n.project) + '\n';
    for (const QString &r : n.removes)
        text += "remove " + encoded(r) + '\n';
    for (const QString &i : n.indexes)
        text += "index " + encoded(i) + '\n';
    for (auto it = n.packed.cbegin(); it != n.packed.cend(); ++it) {
        const Mark &m = it.value();
        if (m.folder)
            text += "folder " + encoded(it.key()) + '\n';
        else
            text += "file " + encoded(it.key()) + ' ' + QByteArray::number(m.size) + ' ' +
                    QByteArray::number(m.modifiedNs) + ' ' + QByteArray::number(m.inode) + '\n';
    }
    return text;
}

// old tells a note of an earlier version, which lists no files.
bool readNote(const QString &path, Note &n, bool &old)
{
    // A note is taken whole or not at all: one unknown key, bad number or path outside the folder
    // makes the result false. n may be partly filled by then and must not be used.
    durablefile::Lines lines;
    old = false;
    if (!durablefile::readLines(path, kNoteHead, lines)) {
        // Whatever the first attempt left in lines must not mix with the lines read under the
        // older head.
        lines.clear();
        if (!durablefile::readLines(path, kOldNoteHead, lines))
            return false;
        old = true;
    }
    for (const auto &line : lines) {
        const QByteArray &key = line.first;
        if (key == "project") {
            bool number = false;
            n.project = line.second.toULongLong(&number);
            if (!number)
                return false;
            continue;
        }
        const QList<QByteArray> words = line.second.split(' ');
        const QString rel = decoded(words.first());
        if (!insideFolder(rel))
            return false;
        // A second archive line fails this test, matches no other branch and ends in the refusal
        // below. Names with a "/" are refused here and for remove lines, since both must lie
        // directly beside the project.
        if (key == "archive" && n.archive.isEmpty() && !rel.contains(QLatin1Char('/'))) {
            n.archive = rel;
        } else if (key == "remove" && !rel.contains(QLatin1Char('/'))) {
            n.removes << rel;
        } else if (key == "index") {
            n.indexes << rel;
        } else if (key == "folder" && words.size() == 1) {
            Mark m;
            m.folder = true;
            n.packed.insert(rel, m);
        } else if (key == "file" && words.size() == 4) {
            // All four words are needed: path, size, time and inode. A field read as 0 by mistake
            // would make an untouched file look changed, so a failed conversion refuses the note.
            Mark m;
            bool a = false, b = false, c = false;
            m.size = words[1].toLongLong(&a);
            m.modifiedNs = words[2].toLongLong(&b);
            m.inode = words[3].toULongLong(&c);
            if (!a || !b || !c)
                return false;
            n.packed.insert(rel, m);
        } else {
            return false;
        }
    }
    // removePacked and settle call removes.last() without a check, so an empty list must not get
    // past here. A project inode of 0 means the line was missing or useless for recognising the
    // project file.
    return !n.archive.isEmpty() && !n.removes.isEmpty() && n.project != 0;
}

// Deepest first, so that a folder comes after everything in it.
int depthOf(const QString &rel)
{
    // "a" gives 0 and "a/b/c" gives 2. Only the order between a folder and its parents matters to
    // the caller.
    return int(rel.count(QLatin1Char('/')));
}

// Archive entries by their path inside the archive: the size of a file, -1
// for a folder.
using Entries = QMap<QString, qint64>;

// What packing the listed parts must put into the archive: 7za stores each
// part under its own name, a folder with everything below it.
Entries entriesOf(const Listing &listing)
{
    // Folders become -1, which no file size can equal, so a file and a folder of the same name
    // never compare as equal.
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
    // Stays false when the line of dashes never comes, and is then the result: output in an
    // unexpected form counts as a failure and not as an empty archive.
    bool inEntries = false;
    QString path;
    bool folder = false;
    qint64 size = 0;
    // Stores the block collected so far and resets the fields, so that a size or folder flag does
    // not carry over to the next entry. Without a path it stores nothing, which makes repeated
    // calls harmless.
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
        // Trimming takes the blank after the "=" of an empty value, so " = " is not found. "Size
        // =" is then cut by two characters to "Size", with an empty value.
        const QString key = eq < 0 ? line.left(line.size() - 2) : line.left(eq);
        const QString value = eq < 0 ? QString() : line.mid(eq + 3);
        if (key == QLatin1String("Path")) {
            // A new path also closes the block before it, so two entries without an empty line
            // between them do not merge.
            flush();
            path = value;
        } else if (key == QLatin1String("Folder")) {
            folder = value == QLatin1String("+");
        } else if (key == QLatin1String("Size")) {
            size = value.toLongLong();
        }
    }
    // The last entry may end with the output and have no empty line after it.
    flush();
    return inEntries;
}

// Whether the archive holds every file and folder on disk, with the same
// sizes, and nothing else. Folders the archive implies by the paths of its
// files count as held.
bool sameEntries(const Entries &disk, const Entries &archive)
{
    // For "a/b/c.txt" this collects "a" and "a/b". An empty folder is implied by nothing and needs
    // its own entry in the archive.
    QSet<QString> implied;
    for (auto it = archive.cbegin(); it != archive.cend(); ++it)
        for (int slash = it.key().indexOf(QLatin1Char('/')); slash > 0;
             slash = it.key().indexOf(QLatin1Char('/'), slash + 1))
            implied.insert(it.key().left(slash));
    // Collected over both loops instead of returning at the first difference, so the log names
    // every path that differs.
    bool same = true;
    for (auto it = disk.cbegin(); it != disk.cend(); ++it) {
        // An entry present in the archive must agree exactly, -1 for a folder. Only a folder on
        // disk may fall back on the implied paths; a file without an entry is not held.
        const bool held = archive.contains(it.key()) ? archive.value(it.key()) == it.value()
                                                     : it.value() < 0 && implied.contains(it.key());
        if (!held) {
            qWarning() << "vyx::packnote"
                       << "the archive does not hold" << it.key() << "as it is on disk";
            same = false;
        }
    }
    for (auto it = archive.cbegin(); it != archive.cend(); ++it)
        if (!disk.contains(it.key())) {
            qWarning() << "vyx::packnote"
                       << "the archive holds" << it.key() << "which is not on disk";
            same = false;
        }
    return same;
}

// The scan entries of an index document, each by its name or, without
// one, by its file; into files, when given, the file each entry names
// (absolute; a virtual panorama has none of its own), and into missing
// those of them that are not there.
QStringList scanLines(const QDomDocument &doc, const QString &indexPath,
                      QStringList *missing = nullptr, QStringList *files = nullptr)
{
    // A document without a Scans element gives an empty list and no error, so callers cannot tell
    // it from an index with no scans.
    QStringList lines;
    const QDomNodeList list = doc.documentElement()
                                  .firstChildElement(QStringLiteral("Scans"))
                                  .elementsByTagName(QStringLiteral("Scan"));
    for (int i = 0; i < list.size(); ++i) {
        const QDomElement scan = list.at(i).toElement();
        const QString file = scan.firstChildElement(QStringLiteral("FilePath")).text();
        const QString name = scan.firstChildElement(QStringLiteral("Name")).text();
        // Added before the virtual and empty-file cases are skipped: every entry counts as a scan,
        // even one that names no file to look for.
        lines << (name.isEmpty() ? file : name);
        const bool isVirtual = scan.attribute(QStringLiteral("status")).trimmed().toLower() ==
                               QLatin1String("virtual");
        if (isVirtual || file.isEmpty())
            continue;
        // Resolved against the index's own location, so the result does not depend on the working
        // directory.
        const QString path = ktdefs::absPath(indexPath, file);
        if (files)
            *files << path;
        if (missing && !QFileInfo::exists(path))
            *missing << path;
    }
    return lines;
}

bool dropNote(const QString &notePath)
{
    // True means that no note is left: none was given, it was removed now, or it had gone already.
    // Only a note still lying there gives false, as a later run would act on it again.
    if (notePath.isEmpty() || QFile::remove(notePath) || !QFileInfo::exists(notePath))
        return true;
    qWarning() << "vyx::packnote"
               << "cannot remove" << notePath;
    return false;
}

} // namespace

QString shortList(const QStringList &lines, int shown)
{
    // With shown = 12, a list of 14 gives the first twelve and " and 2 more"; a list of 12 or
    // fewer is given in full.
    QString text = QStringList(lines.mid(0, shown)).join(QStringLiteral(", "));
    if (lines.size() > shown)
        text += QStringLiteral(" and %1 more").arg(lines.size() - shown);
    return text;
}

std::vector<std::unique_ptr<VYXxFolderLock>> lockIndexes(const QString &folder,
                                                         const QStringList &indexes)
{
    // The returned objects hold the locks, so the caller must keep the vector alive until its last
    // change to the project. settle keeps it for the whole handling of one note.
    std::vector<std::unique_ptr<VYXxFolderLock>> locks;
    QStringList locked;
    for (const QString &index : indexes) {
        // The lock is per folder and not per index: "P/a.vyxx" and "P/b.vyxx" both give the folder
        // "P" and share one lock.
        const QString indexFolder = QFileInfo(folder + QLatin1Char('/') + index).absolutePath();
        // Locked twice through two descriptors, one folder would wait for
        // this process itself.
        if (locked.contains(indexFolder))
            continue;
        locked << indexFolder;
        locks.push_back(std::make_unique<VYXxFolderLock>(folder + QLatin1Char('/') + index, true));
    }
    return locks;
}

bool listEntries(const QString &folder, const QStringList &names, Listing &listing)
{
    // Entries are added to listing, which is not cleared first. After a false result it may hold a
    // part of the tree and is no basis for a comparison.
    const QDir base(folder);
    // Something gone between the folder's listing and the look is another
    // program's doing, as is a part missing: neither is listed.
    const auto add = [&](const QString &path, bool &folderFound) {
        Mark m;
        folderFound = false;
        if (!markOf(path, m)) {
            if (errno == ENOENT)
                return true;
            qWarning() << "vyx::packnote"
                       << "cannot read" << path << std::strerror(errno);
            return false;
        }
        // The key is relative to folder, the same form the note uses, so listings taken before and
        // after a crash can be compared key by key.
        listing.insert(base.relativeFilePath(path), m);
        folderFound = m.folder;
        return true;
    };
    for (const QString &name : names) {
        bool isFolder = false;
        if (!add(base.filePath(name), isFolder))
            return false;
        if (!isFolder)
            continue;
        // Hidden and system entries are included because rmdir fails on a folder that holds any of
        // them: one missed here would later stop the removal as something added.
        QDirIterator it(base.filePath(name),
                        QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden | QDir::System,
                        QDirIterator::Subdirectories);
        // Filled by add but not used: the iterator goes down into subfolders by itself.
        bool below = false;
        while (it.hasNext())
            if (!add(it.next(), below))
                return false;
    }
    return true;
}

QStringList differences(const Listing &before, const Listing &now)
{
    // Added and changed paths come first and gone ones after them, each group in path order.
    // settle recognises the last group by the word "gone" at the start of the line, so that
    // wording is relied on.
    QStringList lines;
    for (auto it = now.cbegin(); it != now.cend(); ++it) {
        const auto was = before.constFind(it.key());
        if (was == before.cend())
            lines << QStringLiteral("added %1").arg(it.key());
        else if (was.value() != it.value())
            lines << QStringLiteral("changed %1").arg(it.key());
    }
    for (auto it = before.cbegin(); it != before.cend(); ++it)
        if (!now.contains(it.key()))
            lines << QStringLiteral("gone %1").arg(it.key());
    return lines;
}

QString notePath(const QString &ktpPath)
{
    // completeBaseName drops only the last suffix: "/p/My.v2.ktp" in process 4711 gives
    // "/p/.My.v2.packed-4711". settle derives its prefix the same way and would otherwise not find
    // the note.
    const QFileInfo fi(ktpPath);
    return QStringLiteral("%1/%2%3")
        .arg(QDir::cleanPath(fi.absolutePath()), notePrefix(fi.completeBaseName()))
        .arg(QCoreApplication::applicationPid());
}

QString packingPath(const QString &ktpPath)
{
    // Lies in the project's folder under a hidden name. The process id before ".zip" lets settle
    // tell the archive of a killed run from one still being written.
    const QFileInfo fi(ktpPath);
    return QStringLiteral("%1/%2%3.zip")
        .arg(QDir::cleanPath(fi.absolutePath()), archivePrefix(fi.completeBaseName()))
        .arg(QCoreApplication::applicationPid());
}

bool writeNote(const QString &path, const Note &note)
{
    // Has to succeed before removePacked is called with this path: once files start to go, the
    // note is what a later run needs to finish.
    return durablefile::writeDurably(path, noteText(note), "vyx::packnote");
}

bool removePacked(const QString &folder, const QString &notePath, const Note &n, QString *why)
{
    // Needs a non-empty removes list. The project file and the indexes are kept out of files
    // because each has its own place in the order.
    const QString projectFile = n.removes.last();
    QStringList files, folders;
    for (auto it = n.packed.cbegin(); it != n.packed.cend(); ++it) {
        if (it.value().folder)
            folders << it.key();
        else if (it.key() != projectFile && !n.indexes.contains(it.key()))
            files << it.key();
    }
    // rmdir needs empty folders, so "a/b/c" goes before "a/b" and that before "a".
    std::stable_sort(folders.begin(), folders.end(),
                     [](const QString &a, const QString &b) { return depthOf(a) > depthOf(b); });

    const QString zip = folder + QLatin1Char('/') + n.archive;
    // Something another program wrote since the project was packed: the
    // archive does not hold it, so it stays, and so does the rest.
    const auto stop = [&](const QString &what) {
        // Ends the removal for good: with the note dropped, settle will not take it up again. What
        // was already removed is not put back; it is in the archive.
        const QString text = QStringLiteral("%1 since the project was packed into %2; the removal "
                                            "stops there and what is left of the project is kept")
                                 .arg(what, zip);
        qWarning().noquote() << "vyx::packnote:" << text;
        if (why)
            *why = text;
        dropNote(notePath);
        return false;
    };
    const auto cannot = [&](const QString &path) {
        // Reads errno first, so a caller must not let another system call come between the failure
        // and this one. Unlike stop, it keeps the note, and a later settle can try again.
        QString text = QStringLiteral("cannot remove %1: %2")
                           .arg(path, QString::fromLocal8Bit(std::strerror(errno)));
        if (!notePath.isEmpty())
            text += QStringLiteral("; the removal is noted in %1").arg(notePath);
        qWarning().noquote() << "vyx::packnote:" << text;
        if (why)
            *why = text;
        return false;
    };
    const auto removeFile = [&](const QString &rel) {
        // Gives 0 when the file is gone, 1 when it is not as noted and 2 on an error, with errno
        // telling which. A file already missing counts as done, which lets a removal cut short run
        // again from its start.
        const QString path = folder + QLatin1Char('/') + rel;
        Mark now;
        if (!markOf(path, now))
            return errno == ENOENT ? 0 : 2;
        const auto noted = n.packed.constFind(rel);
        // The mark is taken again right before the unlink, not once for the whole project, to
        // catch a file rewritten while others were being removed. A path the note does not list
        // counts as changed.
        if (noted == n.packed.cend() || noted.value() != now)
            return 1;
        if (::unlink(QFile::encodeName(path).constData()) != 0 && errno != ENOENT)
            return 2;
        return 0;
    };
    const auto removeAll = [&](const QStringList &rels, const char *what) {
        // Stops at the first file that cannot go, so a later stage never starts while an earlier
        // one is incomplete.
        for (const QString &rel : rels) {
            const int r = removeFile(rel);
            if (r == 1)
                return stop(QStringLiteral("%1 was changed").arg(rel));
            if (r == 2)
                return cannot(folder + QLatin1Char('/') + rel);
        }
        step(what);
        return true;
    };

    // The indexes first: from then on a program that saves into the project
    // is refused, instead of entering scans into a project half removed.
    if (!removeAll(n.indexes, "indexes removed") || !removeAll(files, "files removed"))
        return false;
    for (const QString &rel : folders) {
        const QString path = folder + QLatin1Char('/') + rel;
        // rmdir takes only an empty folder, so files that appeared after the listing are never
        // removed with it. A folder already gone is passed over, as for files.
        if (::rmdir(QFile::encodeName(path).constData()) == 0 || errno == ENOENT)
            continue;
        // Systems may report a folder that still has content by either of these two codes; any
        // other code is a real failure.
        if (errno != ENOTEMPTY && errno != EEXIST)
            return cannot(path);
        // Lists what keeps the folder from going, then takes out the folder itself so that the
        // message names only its contents.
        Listing left;
        listEntries(folder, {rel}, left);
        left.remove(rel);
        return stop(QStringLiteral("%1 was added").arg(shortList(left.keys())));
    }
    step("folders removed");
    // The project file last: while anything of the project is left, it names
    // it and a check of it finds the note.
    if (!removeAll({projectFile}, "project file removed"))
        return false;
    // Done while the note still exists. A crash from here on leaves a note whose project file is
    // gone, which settle recognises as a finished removal and drops.
    durablefile::syncPath(folder);
    if (!notePath.isEmpty() && !QFile::remove(notePath)) {
        qWarning() << "vyx::packnote"
                   << "cannot remove" << notePath;
        if (why)
            *why = QStringLiteral("cannot remove %1").arg(notePath);
        return false;
    }
    return true;
}

bool archiveReadsWhole(const QString &zip)
{
    // Any exit code but 0 counts as a failed test, and the tool's output goes to the log since the
    // code alone does not tell which entry is bad.
    QByteArray output;
    if (ktdefs::runZipTool({QStringLiteral("t"), zip}, output) == 0)
        return true;
    qWarning() << "vyx::packnote"
               << "the archive fails its test:" << zip << QString::fromLocal8Bit(output);
    return false;
}

bool archiveHolds(const QString &zip, const Listing &listing)
{
    // Compares paths and sizes only. Whether the stored data can be read back is what
    // archiveReadsWhole tests, so one does not replace the other.
    Entries archive;
    return entriesInArchive(zip, archive) && sameEntries(entriesOf(listing), archive);
}

bool scansOfIndex(const QString &indexPath, QStringList &scans, QString *why, QStringList *files)
{
    const auto fail = [why](const QString &text) {
        if (why)
            *why = text;
        return false;
    };
    // The checks run from the file to its contents, so that why names the first cause: no file, no
    // readable document, bad ids, missing scan files.
    if (!QFileInfo(indexPath).isFile())
        return fail(QStringLiteral("its scan index %1 is missing").arg(indexPath));
    QDomDocument doc;
    QString error;
    if (!XMLFileHandler::readChecked(indexPath, doc, &error))
        return fail(QStringLiteral("its scan index %1 does not read: %2").arg(indexPath, error));
    const QString ids = storedScanIdProblem(doc);
    if (!ids.isEmpty())
        return fail(QStringLiteral("in its scan index %1 %2").arg(indexPath, ids));
    QStringList missing;
    // scans and files are filled before missing scan files are reported, so they can hold data
    // although the result is false. scans is replaced, while files is added to.
    scans = scanLines(doc, indexPath, &missing, files);
    if (!missing.isEmpty())
        return fail(QStringLiteral("the scan files %1 that its scan index %2 names are missing")
                        .arg(shortList(missing), indexPath));
    return true;
}

bool entriesBeyond(const QString &zip, const Listing &listing, QStringList &beyond)
{
    Entries archive;
    if (!entriesInArchive(zip, archive)) {
        qWarning() << "vyx::packnote"
                   << "cannot list the archive" << zip;
        return false;
    }
    // Listing "a/b/c.txt" also marks "a" and "a/b" as written, so folder entries for them do not
    // count as extra. Sizes play no part: a file that would be written again with other contents
    // is not beyond.
    QSet<QString> written;
    for (auto it = listing.cbegin(); it != listing.cend(); ++it) {
        written.insert(it.key());
        for (int slash = it.key().indexOf(QLatin1Char('/')); slash > 0;
             slash = it.key().indexOf(QLatin1Char('/'), slash + 1))
            written.insert(it.key().left(slash));
    }
    beyond.clear();
    for (auto it = archive.cbegin(); it != archive.cend(); ++it)
        if (!written.contains(it.key()))
            beyond << it.key();
    return true;
}

bool scansInArchive(const QString &zip, ScanNames &scans)
{
    Entries entries;
    if (!entriesInArchive(zip, entries))
        return false;
    // Only file entries count, with the ending in any case. An archive without an index gives true
    // and adds nothing to scans.
    QStringList indexes;
    for (auto it = entries.cbegin(); it != entries.cend(); ++it)
        if (it.value() >= 0 && it.key().toLower().endsWith(QLatin1String(".vyxx")))
            indexes << it.key();
    if (indexes.isEmpty())
        return true;
    // Taken out beside the archive: the packer reads and writes there anyway.
    QTemporaryDir out(QFileInfo(zip).absolutePath() + QStringLiteral("/.unpacking-XXXXXX"));
    // "x" keeps the stored folders, so each index lies at its archive path below the temporary
    // folder, and "-y" answers prompts that would otherwise wait for input. Only the indexes are
    // taken out, not the scan data.
    QByteArray output;
    if (!out.isValid() || ktdefs::runZipTool(QStringList{QStringLiteral("x"), QStringLiteral("-y"),
                                                         QStringLiteral("-o") + out.path(), zip} +
                                                 indexes,
                                             output) != 0) {
        qWarning() << "vyx::packnote"
                   << "cannot take the scan indexes out of" << zip
                   << QString::fromLocal8Bit(output);
        return false;
    }
    for (const QString &index : indexes) {
        QDomDocument doc;
        QString error;
        if (!XMLFileHandler::readChecked(out.filePath(index), doc, &error)) {
            qWarning() << "vyx::packnote"
                       << "the scan index" << index << "in" << zip << "does not read:" << error;
            return false;
        }
        // Missing scan files are not asked for: they were not unpacked, so every one would seem to
        // be missing.
        scans[index] = scanLines(doc, out.filePath(index));
    }
    return true;
}

bool settle(const QString &ktpPath, bool *packed, QString *why)
{
    // Set first, so a caller reads a definite value on every way out.
    if (packed)
        *packed = false;
    const QFileInfo fi(ktpPath);
    const QString folder = QDir::cleanPath(fi.absolutePath());
    const QString base = fi.completeBaseName();
    const QDir dir(folder);
    const QDir::Filters hidden = QDir::Files | QDir::Hidden | QDir::System;
    // Archives of killed runs never held the project whole.
    const QString archives = archivePrefix(base);
    // Runs before the notes are looked at and needs no lock, because only archives of ended
    // processes are touched.
    for (const QString &name : dir.entryList({archives + QStringLiteral("*.zip")}, hidden))
        if (processGone(name, archives, QStringLiteral(".zip"))) {
            qWarning() << "vyx::packnote"
                       << "removing the unfinished archive" << dir.filePath(name);
            QFile::remove(dir.filePath(name));
        }
    // One note that cannot be settled does not keep the others from being handled. why then holds
    // the text of the last failure.
    bool ok = true;
    const QString notes = notePrefix(base);
    for (const QString &name : dir.entryList({notes + QLatin1Char('*')}, hidden)) {
        if (name.endsWith(QLatin1String(".tmp"))) {
            // A note never completed: nothing was removed for it.
            if (processGone(name, notes, QStringLiteral(".tmp")))
                QFile::remove(dir.filePath(name));
            // Also passes over the unfinished note of a process that still runs, which is about to
            // complete it.
            continue;
        }
        // A packer that still runs holds the project's indexes locked and
        // settles its own removal.
        if (!processGone(name, notes))
            continue;
        const QString path = dir.filePath(name);
        Note n;
        bool old = false;
        if (!readNote(path, n, old)) {
            // What it names cannot be told: nothing more goes for it.
            qWarning() << "vyx::packnote"
                       << "cannot read the removal note" << path
                       << "; the project is kept as it is and the note dropped";
            // dropNote stands first in the condition on purpose: with ok in front, an earlier
            // failure would skip the call and leave the note in place.
            ok = dropNote(path) && ok;
            continue;
        }
        // Taken before the project is compared with its note and held until this turn of the loop
        // ends, so no save can come between the comparison and the removal.
        const auto locks = lockIndexes(folder, n.indexes);
        // The project file goes last: when the one noted is no longer there,
        // the removal had ended and only its note is left (a project made at
        // that place since is another one).
        Mark project;
        // With 41 noted and 77 found, the name is the same but the file is another, and nothing of
        // it may go. The inode alone is compared here; a project file changed in place is found by
        // the listing below.
        if (!markOf(dir.filePath(n.removes.last()), project) || project.inode != n.project) {
            ok = dropNote(path) && ok;
            continue;
        }
        const QString zip = dir.filePath(n.archive);
        // Completed only while the project is what the archive holds: what
        // another program saved into it since would go with it.
        Listing now;
        // A killed packer leaves only "gone" lines, and the removal goes on. A single "added" or
        // "changed" line means there is work the archive lacks, and everything still there is
        // kept.
        QStringList changes;
        if (old)
            changes << QStringLiteral("the note of an earlier version names no files");
        else if (!listEntries(folder, n.removes, now))
            changes << QStringLiteral("the project cannot be listed");
        else
            for (const QString &line : differences(n.packed, now))
                if (!line.startsWith(QLatin1String("gone"))) // removed by the packer
                    changes << line;
        if (!changes.isEmpty()) {
            qWarning().noquote() << "vyx::packnote:" << QDir::toNativeSeparators(ktpPath)
                                 << "changed since it was packed into" << zip << "("
                                 << shortList(changes)
                                 << "); the project is kept and the removal of it dropped";
            ok = dropNote(path) && ok;
            continue;
        }
        // The archive was whole when the note was written; the removal goes
        // on only while it still is.
        if (!QFileInfo(zip).isFile() || !archiveReadsWhole(zip)) {
            const QString text =
                QStringLiteral("the removal of %1 noted in %2 cannot be completed: its archive %3 "
                               "is missing or damaged")
                    .arg(ktpPath, path, zip);
            qWarning().noquote() << "vyx::packnote:" << text;
            if (why)
                *why = text;
            ok = false;
            continue;
        }
        qWarning() << "vyx::packnote"
                   << "completing the removal of the project packed into" << zip;
        QString removal;
        // False also when removePacked stopped at a change and dropped its note: part of the
        // project may be gone by then, so the caller must not go on as if it were whole.
        if (!removePacked(folder, path, n, &removal)) {
            if (why)
                *why = removal;
            ok = false;
            continue;
        }
        if (packed)
            *packed = true;
    }
    return ok;
}

QString goneReason(const QString &indexPath)
{
    const QFileInfo fi(indexPath);
    const QDir indexFolder = fi.absoluteDir();
    // A project's index lies in its point-cloud folder, named after the
    // project; the archive of a pack lies beside the project file.
    const QString suffix = ktdefs::FOLDER_POINTCLOUD.chopped(1);
    QString archive;
    if (indexFolder.dirName().endsWith(suffix)) {
        const QString base = indexFolder.dirName().chopped(suffix.size());
        QDir projectFolder = indexFolder;
        if (projectFolder.cdUp() &&
            QFileInfo(projectFolder.filePath(base + QStringLiteral(".zip"))).isFile())
            archive = projectFolder.filePath(base + QStringLiteral(".zip"));
    }
    // The reason is drawn from what lies on disk now: the index's folder, there or not, and the
    // archive, there or not, give the four texts. Nothing is changed or settled here.
    const bool inPart = indexFolder.exists();
    if (archive.isEmpty())
        return inPart ? QStringLiteral("another program removed it, the rest of its project left")
                      : QStringLiteral("another program removed it with its project");
    return inPart ? QStringLiteral("its project was packed into its archive %1, and the removal "
                                   "of the project stopped part way: what is left is no whole "
                                   "project")
                        .arg(archive)
                  : QStringLiteral("its project was packed into its archive %1 and removed")
                        .arg(archive);
}

bool settleForIndex(const QString &indexPath, QString *why)
{
    const QFileInfo fi(indexPath);
    const QDir indexFolder = fi.absoluteDir();
    QDir projectFolder = indexFolder;
    // Without a parent folder there is no place where a note for this index could lie.
    if (!projectFolder.cdUp())
        return true;
    // Searches the notes of every project in the folder, since the index path alone does not say
    // which project file it belongs to.
    const QStringList names = projectFolder.entryList({QStringLiteral(".*.packed-*")},
                                                      QDir::Files | QDir::Hidden | QDir::System);
    if (names.isEmpty())
        return true;
    // Written relative to the project's folder because that is how the note lists its indexes.
    const QString rel = projectFolder.relativeFilePath(fi.absoluteFilePath());
    QStringList projects;
    for (const QString &name : names) {
        Note n;
        bool old = false;
        // Unfinished and unreadable notes are passed over, as they name no project to settle. A
        // note also matches when it removes the index's whole folder, even if it does not list
        // this index.
        if (name.endsWith(QLatin1String(".tmp")) ||
            !readNote(projectFolder.filePath(name), n, old) ||
            (!n.indexes.contains(rel) && !n.removes.contains(indexFolder.dirName())))
            continue;
        const QString ktp = projectFolder.filePath(n.removes.last());
        // One call of settle handles every note of a project, so each project is kept once.
        // Collecting them first also keeps this loop clear of notes that settle deletes.
        if (!projects.contains(ktp))
            projects << ktp;
    }
    for (const QString &ktp : qAsConst(projects)) {
        bool packed = false;
        if (!settle(ktp, &packed, why))
            return false;
        // A completed removal is a success for settle but not for the opener: the index is gone
        // with the project, so the result is false with its own reason.
        if (packed) {
            if (why)
                *why = QStringLiteral("the project %1 was packed into its archive and removed")
                           .arg(ktp);
            return false;
        }
    }
    return true;
}

} // namespace vyx::packnote
