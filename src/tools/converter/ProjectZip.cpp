#include "ProjectZip.h"

#include "DurableFile.h"
#include "foundation/ktdefsHelper.h"
#include "projectfiles/KtpFileHandler.h"

#include <QCoreApplication>
#include <QDebug>
#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QMap>
#include <QRegExp>
#include <QSet>
#include <QStringList>
#include <QUrl>

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

namespace projectzip {

namespace {

// The note of a removal, beside the project: which archive holds the project
// and which of its parts go. Written before the first part goes.
const QByteArray kNoteHead = QByteArrayLiteral("vyx-pack 1");

// Beside the project, hidden, named after it and the packing process.
QString notePrefix(const QString &base)
{
    return QStringLiteral(".%1.packed-").arg(base);
}

QString archivePrefix(const QString &base)
{
    return QStringLiteral(".%1.packing-").arg(base);
}

// Tests end the process at a named step of packing, or of completing a
// removal, to show that each moment of it can be survived:
// VYX_PACK_KILL_STEP=n kills at the n-th step the process takes.
void packStep(const char *what)
{
    static int count = 0;
    static const int killAt = qEnvironmentVariableIntValue("VYX_PACK_KILL_STEP");
    ++count;
    if (killAt <= 0 || count != killAt)
        return;
    std::fprintf(stderr, "ProjectZip: killed at pack step %d (%s)\n", count, what);
    std::fflush(stderr);
    ::raise(SIGKILL);
}

using durablefile::syncPath;

// Whether the process that named a file after itself has ended.
bool processGone(const QString &name, const QString &prefix, const QString &suffix = QString())
{
    const qint64 pid = durablefile::pidInName(name, prefix, suffix);
    return pid > 0 && pid != QCoreApplication::applicationPid() && !durablefile::processAlive(pid);
}

struct Note
{
    QString archive;     // file name beside the project
    QStringList removes; // file and folder names beside the project, the project file last
    quint64 project = 0; // the project file's inode: a later project of that name is another
};

quint64 inodeOf(const QString &path)
{
    struct stat st;
    return ::stat(QFile::encodeName(path).constData(), &st) == 0 ? quint64(st.st_ino) : 0;
}

QByteArray noteText(const Note &n)
{
    QByteArray text = kNoteHead + '\n';
    text += "archive " + QUrl::toPercentEncoding(n.archive) + '\n';
    text += "project " + QByteArray::number(n.project) + '\n';
    for (const QString &r : n.removes)
        text += "remove " + QUrl::toPercentEncoding(r) + '\n';
    return text;
}

// Only plain names of the project's folder: a note that led elsewhere would
// remove foreign files.
bool readNote(const QString &path, Note &n)
{
    durablefile::Lines lines;
    if (!durablefile::readLines(path, kNoteHead, lines))
        return false;
    for (const auto &line : lines) {
        const QByteArray &key = line.first;
        if (key == "project") {
            bool number = false;
            n.project = line.second.toULongLong(&number);
            if (!number)
                return false;
            continue;
        }
        const QString name = QString::fromUtf8(QByteArray::fromPercentEncoding(line.second));
        if (name.isEmpty() || name.contains(QLatin1Char('/')) || name == QLatin1String(".") ||
            name == QLatin1String(".."))
            return false;
        if (key == "archive" && n.archive.isEmpty())
            n.archive = name;
        else if (key == "remove")
            n.removes << name;
        else
            return false;
    }
    return !n.archive.isEmpty() && !n.removes.isEmpty() && n.project != 0;
}

// Removes the parts the note names, the project file last, then the note.
// Each step looks at what is there, so a removal killed midway can be run
// again.
bool removeParts(const QString &folder, const QString &notePath, const Note &n)
{
    for (const QString &part : n.removes) {
        const QString path = folder + QLatin1Char('/') + part;
        if (!ktdefs::cleanDir(path, true, QRegExp())) {
            qWarning() << "projectzip::packProject"
                       << "cannot remove" << path << "; the removal is noted in" << notePath;
            return false;
        }
        packStep("part removed");
    }
    syncPath(folder);
    if (!QFile::remove(notePath)) {
        qWarning() << "projectzip::packProject"
                   << "cannot remove" << notePath;
        return false;
    }
    return true;
}

// Archive entries by their path inside the archive: the size of a file, -1
// for a folder.
using Entries = QMap<QString, qint64>;

// What packing the given paths must put into the archive: 7za stores each
// path under its own name, a folder with everything below it.
bool entriesOnDisk(const QStringList &paths, Entries &entries)
{
    for (const QString &path : paths) {
        const QFileInfo top(path);
        if (!top.exists()) {
            qWarning() << "projectzip::packProject"
                       << "missing part of the project:" << path;
            return false;
        }
        if (!top.isDir()) {
            entries[top.fileName()] = top.size();
            continue;
        }
        entries[top.fileName()] = -1;
        const QDir base = top.absoluteDir();
        QDirIterator it(top.absoluteFilePath(),
                        QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden | QDir::System,
                        QDirIterator::Subdirectories);
        while (it.hasNext()) {
            it.next();
            const QFileInfo fi = it.fileInfo();
            entries[base.relativeFilePath(fi.absoluteFilePath())] = fi.isDir() ? -1 : fi.size();
        }
    }
    return true;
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

bool archiveReadsWhole(const QString &zip)
{
    QByteArray output;
    if (ktdefs::runZipTool({QStringLiteral("t"), zip}, output) == 0)
        return true;
    qWarning() << "projectzip::packProject"
               << "the archive fails its test:" << zip << QString::fromLocal8Bit(output);
    return false;
}

} // namespace

bool settle(const QString &ktpPath, bool *packed)
{
    if (packed)
        *packed = false;
    const QFileInfo fi(ktpPath);
    const QString folder = QDir::cleanPath(fi.absolutePath());
    const QString base = fi.completeBaseName();
    const QDir dir(folder);
    const QDir::Filters hidden = QDir::Files | QDir::Hidden | QDir::System;
    // Archives of killed runs never held the project whole.
    const QString archives = archivePrefix(base);
    for (const QString &name : dir.entryList({archives + QStringLiteral("*.zip")}, hidden))
        if (processGone(name, archives, QStringLiteral(".zip"))) {
            qWarning() << "projectzip::settle"
                       << "removing the unfinished archive" << dir.filePath(name);
            QFile::remove(dir.filePath(name));
        }
    bool ok = true;
    const QString notes = notePrefix(base);
    for (const QString &name : dir.entryList({notes + QLatin1Char('*')}, hidden)) {
        if (name.endsWith(QLatin1String(".tmp"))) {
            // A note never completed: nothing was removed for it.
            if (processGone(name, notes, QStringLiteral(".tmp")))
                QFile::remove(dir.filePath(name));
            continue;
        }
        if (!processGone(name, notes))
            continue;
        const QString notePath = dir.filePath(name);
        Note n;
        if (!readNote(notePath, n)) {
            qWarning() << "projectzip::settle"
                       << "cannot read" << notePath << "; what it names is left as it is";
            ok = false;
            continue;
        }
        // The project file goes last: when the one noted is no longer there,
        // the removal had ended and only its note is left (a project made
        // at that place since is another one).
        if (inodeOf(dir.filePath(n.removes.last())) != n.project) {
            if (!QFile::remove(notePath)) {
                qWarning() << "projectzip::settle"
                           << "cannot remove" << notePath;
                ok = false;
            }
            continue;
        }
        // The archive was whole when the note was written; the removal goes
        // on only while it still is.
        const QString zip = dir.filePath(n.archive);
        if (!QFileInfo(zip).isFile() || !archiveReadsWhole(zip)) {
            qWarning() << "projectzip::settle"
                       << "the removal noted in" << notePath << "is not completed: its archive"
                       << zip << "is missing or damaged";
            ok = false;
            continue;
        }
        qWarning() << "projectzip::settle"
                   << "completing the removal of the project packed into" << zip;
        if (!removeParts(folder, notePath, n)) {
            ok = false;
            continue;
        }
        if (packed)
            *packed = true;
    }
    return ok;
}

int packProject(const QString &ktpPath)
{
    if (!ktpPath.trimmed().toLower().endsWith(QLatin1String(".ktp"))) {
        qWarning() << "projectzip::packProject"
                   << "only a .ktp project is packed, not" << ktpPath;
        return 4;
    }
    bool packed = false;
    if (!settle(ktpPath, &packed))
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
    const QString packing = QStringLiteral("%1/%2%3.zip")
                                .arg(folder, archivePrefix(fi.completeBaseName()))
                                .arg(QCoreApplication::applicationPid());
    const QStringList files = {
        QFileInfo(ktpPath).absoluteFilePath(),
        QDir::cleanPath(QFileInfo(project.getResultFolder()).absoluteFilePath()),
        QDir::cleanPath(QFileInfo(project.getPointCloudFolder()).absoluteFilePath())};
    qDebug() << "Into zip: ";
    for (const QString &f : files)
        qDebug() << f;

    Entries disk;
    if (!entriesOnDisk(files, disk) || !ktdefs::createTMPZipFile(packing, files)) {
        QFile::remove(packing);
        return 4;
    }
    packStep("archive packed");
    Entries archive;
    if (!archiveReadsWhole(packing) || !entriesInArchive(packing, archive) ||
        !sameEntries(disk, archive)) {
        // An archive that does not hold the whole project must not pass
        // for it once the project is gone; the project stays as it was.
        QFile::remove(packing);
        return 4;
    }
    if (!syncPath(packing) ||
        ::rename(QFile::encodeName(packing).constData(), QFile::encodeName(zip).constData()) != 0 ||
        !syncPath(folder)) {
        qWarning() << "projectzip::packProject"
                   << "cannot put the archive in place:" << zip;
        QFile::remove(packing);
        return 4;
    }
    packStep("archive in place");

    // The parts go in this order, the project file last: while anything of
    // the project is left, the project file names it and a check of it finds
    // the note.
    Note n;
    n.archive = QFileInfo(zip).fileName();
    n.project = inodeOf(files.first());
    for (int i = files.size() - 1; i >= 0; --i) {
        const QFileInfo part(files[i]);
        if (QDir::cleanPath(part.absolutePath()) != folder) {
            qWarning() << "projectzip::packProject"
                       << "a part of the project lies outside its folder:" << files[i]
                       << "; the project is kept beside its archive";
            return 5;
        }
        n.removes << part.fileName();
    }
    const QString notePath = QStringLiteral("%1/%2%3")
                                 .arg(folder, notePrefix(fi.completeBaseName()))
                                 .arg(QCoreApplication::applicationPid());
    if (n.project == 0 ||
        !durablefile::writeDurably(notePath, noteText(n), "projectzip::packProject"))
        return 5;
    packStep("removal noted");
    return removeParts(folder, notePath, n) ? 0 : 5;
}

} // namespace projectzip
