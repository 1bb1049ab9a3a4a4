#include "ProjectZip.h"

#include "foundation/ktdefsHelper.h"
#include "projectfiles/KtpFileHandler.h"

#include <QDebug>
#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QMap>
#include <QRegExp>
#include <QSet>
#include <QStringList>

namespace projectzip {

namespace {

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

} // namespace

int packProject(const QString &ktpPath)
{
    if (!ktpPath.trimmed().toLower().endsWith(QLatin1String(".ktp"))) {
        qWarning() << "projectzip::packProject"
                   << "only a .ktp project is packed, not" << ktpPath;
        return 4;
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
    const QStringList files = {
        QFileInfo(ktpPath).absoluteFilePath(),
        QDir::cleanPath(QFileInfo(project.getResultFolder()).absoluteFilePath()),
        QDir::cleanPath(QFileInfo(project.getPointCloudFolder()).absoluteFilePath())};
    qDebug() << "Into zip: ";
    for (const QString &f : files)
        qDebug() << f;

    Entries disk;
    if (!entriesOnDisk(files, disk) || !ktdefs::createTMPZipFile(zip, files))
        return 4;
    QByteArray output;
    Entries archive;
    const bool tested = ktdefs::runZipTool({QStringLiteral("t"), zip}, output) == 0;
    if (!tested)
        qWarning() << "projectzip::packProject"
                   << "the archive fails its test:" << zip << QString::fromLocal8Bit(output);
    if (!tested || !entriesInArchive(zip, archive) || !sameEntries(disk, archive)) {
        // An archive that does not hold the whole project must not pass
        // for it once the project is gone; the project stays as it was.
        QFile::remove(zip);
        return 4;
    }
    for (const QString &f : files)
        if (!ktdefs::cleanDir(f, true, QRegExp()))
            return 5;
    return 0;
}

} // namespace projectzip
