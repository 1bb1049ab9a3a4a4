#include "VYXx.h"

#include "PackNote.h"
#include "ScanIds.h"
#include "VYXreader.h"
#include "elements/Elements.h"
#include "foundation/XMLFileHandler.h"
#include "foundation/cputimer.h"
#include "foundation/ktdefsHelper.h"
#include "matrix/matrixMotions.h"
#include "matrix/matrixhelp.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QDebug>
#include <QDir>
#include <QDomNamedNodeMap>
#include <QDomProcessingInstruction>
#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>
#include <QSet>
#include <QTextCodec>
#include <QTextStream>

#include <algorithm>
#include <atomic>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <mutex>

#include <fcntl.h>
#include <unistd.h>

namespace vyx {

namespace {

const char *kDeclaration = "version=\"1.0\" encoding=\"utf-8\"";

// The index begins with exactly this declaration. A parsed document holds
// the parser's own instead (single quotes), which a save would write.
void useFormatDeclaration(QDomDocument &doc)
{
    ktdefs::setXmlDeclaration(doc, QStringLiteral("utf-8"));
}

bool textIsTrue(const QString &text)
{
    const QString t = text.trimmed().toLower();
    return t == QLatin1String("true") || t == QLatin1String("1");
}

QString motionText(const cv::Mat &m)
{
    return m.empty() ? QString() : cv::mat2QString(m, -1);
}

QString groupName(int layerType)
{
    if (layerType >= 1 && layerType <= 4)
        return QStringLiteral("points");
    if (layerType == 5 || layerType == 6)
        return QStringLiteral("reflection");
    if (layerType == 7)
        return QStringLiteral("color");
    if (layerType == 8)
        return QStringLiteral("valid");
    return QString();
}

struct CreatingProgram
{
    std::mutex mutex;
    bool set = false;
    QString name;
    double version = 0.0;
    double revision = 0.0;
};

CreatingProgram &creatingProgram()
{
    static CreatingProgram program;
    return program;
}

QString createdText()
{
    CreatingProgram &program = creatingProgram();
    std::lock_guard<std::mutex> lock(program.mutex);
    const QString name = program.set ? program.name : QCoreApplication::applicationName();
    return QStringLiteral("%1 %2 R %3")
        .arg(name, QString::number(program.version, 'g', 6),
             QString::number(program.revision, 'g', 6));
}

// ---- the index as text

// The whole file as the DOM writes it, but for the attributes: a scan entry's
// in the order the format lists them, then any other by name, and every other
// element's by name. QDom keeps attributes in a hash whose order follows a
// seed chosen per process, so an index saved by two programs, or twice by
// one, would differ in bytes with nothing changed.
QByteArray indexText(const QDomDocument &doc)
{
    static const XMLFileHandler::AttributeOrder kOrder{
        {QStringLiteral("Scan"),
         {QStringLiteral("id"), QStringLiteral("uuid"), QStringLiteral("status"),
          QStringLiteral("enabled"), QStringLiteral("upright"), QStringLiteral("cluster"),
          QStringLiteral("datatype")}}};
    QByteArray bytes;
    QTextStream stream(&bytes, QIODevice::WriteOnly);
    XMLFileHandler::save(doc, stream, 2, kOrder);
    stream.flush();
    return bytes;
}

// ---- saving and settling

// Tests end the process at a step of an index save, or of settling what one
// left, to show that each moment of it can be survived:
// VYX_INDEX_SAVE_KILL_STEP=n kills at the n-th such step the process takes.
void saveStep(const char *what)
{
    static std::atomic<int> count{0};
    static const int killAt = qEnvironmentVariableIntValue("VYX_INDEX_SAVE_KILL_STEP");
    const int step = ++count;
    if (killAt <= 0 || step != killAt)
        return;
    std::fprintf(stderr, "VYXx: killed at index save step %d (%s)\n", step, what);
    std::fflush(stderr);
    ::raise(SIGKILL);
}

bool syncFolderOf(const QString &path)
{
    const int fd = ::open(QFile::encodeName(QFileInfo(path).absolutePath()).constData(),
                          O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0)
        return false;
    const bool ok = ::fsync(fd) == 0;
    ::close(fd);
    return ok;
}

// Written and on the disk, or removed again.
bool writeSynced(const QString &path, const QByteArray &bytes, QString *why)
{
    QFile file(path);
    const bool written = file.open(QIODevice::WriteOnly | QIODevice::NewOnly) &&
                         file.write(bytes) == bytes.size() && file.flush();
    // The sync's reason is the system's: the file object would say "Unknown
    // error" for a disk that filled up before the data reached it.
    if (!written || ::fsync(file.handle()) != 0) {
        *why = QStringLiteral("cannot write %1: %2")
                   .arg(path, written ? QString::fromLocal8Bit(std::strerror(errno))
                                      : file.errorString());
        file.close();
        QFile::remove(path);
        return false;
    }
    file.close();
    return true;
}

// The temporary files a save of the index at path writes beside it: its base
// name, a braced uuid, ".tmp".
QStringList ownTemporaryFiles(const QString &path)
{
    const QFileInfo fi(path);
    const QRegularExpression own(QStringLiteral("^") +
                                 QRegularExpression::escape(fi.completeBaseName()) +
                                 QStringLiteral("\\{[0-9a-fA-F-]{36}\\}\\.tmp$"));
    QStringList found;
    const QDir dir = fi.absoluteDir();
    for (const QString &name : dir.entryList({QStringLiteral("*.tmp")}, QDir::Files | QDir::Hidden))
        if (own.match(name).hasMatch())
            found << dir.filePath(name);
    return found;
}

// The index's own backups, oldest first by their number.
QList<QPair<qint64, QString>> ownBackups(const QString &path)
{
    const QFileInfo fi(path);
    const QDir dir = fi.absoluteDir();
    const QRegularExpression own(QStringLiteral("^") +
                                 QRegularExpression::escape(fi.completeBaseName()) +
                                 QStringLiteral("_(\\d+)\\.bak$"));
    QList<QPair<qint64, QString>> backups;
    for (const QString &name : dir.entryList({QStringLiteral("*.bak")}, QDir::Files)) {
        const auto m = own.match(name);
        if (m.hasMatch())
            backups.append({m.captured(1).toLongLong(), dir.filePath(name)});
    }
    std::sort(backups.begin(), backups.end());
    return backups;
}

bool isWholeIndex(const QString &path)
{
    QDomDocument doc;
    return XMLFileHandler::readChecked(path, doc, nullptr) &&
           doc.documentElement().tagName() == QLatin1String("VYXX");
}

// Only a temporary file of ours tells of a save cut short: an index that is
// missing beside its backups alone was removed or moved by someone.
bool hasLeftovers(const QString &path)
{
    return !ownTemporaryFiles(path).isEmpty();
}

// Called with the folder locked exclusively. A save cut short leaves its
// temporary file; a save of an older version of the program, cut between
// its two renames, also leaves no index at all. The index then comes back
// from that temporary file when it is whole (it was closed before the old
// index moved), else from the newest backup that reads.
void settleLeftovers(const QString &path)
{
    QStringList temporary = ownTemporaryFiles(path);
    if (!temporary.isEmpty() && !QFileInfo::exists(path)) {
        std::sort(temporary.begin(), temporary.end(), [](const QString &a, const QString &b) {
            return QFileInfo(a).lastModified() > QFileInfo(b).lastModified();
        });
        QString from;
        for (const QString &t : qAsConst(temporary))
            if (isWholeIndex(t)) {
                from = t;
                break;
            }
        if (!from.isEmpty()) {
            saveStep("settling: index taken from a whole temporary file");
            if (::rename(QFile::encodeName(from).constData(),
                         QFile::encodeName(path).constData()) == 0) {
                syncFolderOf(path);
                temporary.removeOne(from);
                qWarning() << "vyx::VYXxBase" << path
                           << "was missing after a save that was cut short; put in place the "
                              "whole new index it had written,"
                           << QFileInfo(from).fileName();
            }
        } else {
            const auto backups = ownBackups(path);
            for (int i = backups.size() - 1; i >= 0; --i) {
                const QString backup = backups[i].second;
                if (!isWholeIndex(backup))
                    continue;
                const QString tmp = path + QStringLiteral(".restoring");
                QFile::remove(tmp);
                saveStep("settling: index restored from its backup");
                if (QFile::copy(backup, tmp) &&
                    ::rename(QFile::encodeName(tmp).constData(),
                             QFile::encodeName(path).constData()) == 0) {
                    syncFolderOf(path);
                    qWarning() << "vyx::VYXxBase" << path
                               << "was missing after a save that was cut short; restored from "
                                  "its newest backup"
                               << QFileInfo(backup).fileName();
                } else {
                    QFile::remove(tmp);
                }
                break;
            }
        }
    }
    for (const QString &t : qAsConst(temporary)) {
        saveStep("settling: left-over temporary file removed");
        if (QFile::remove(t))
            qWarning() << "vyx::VYXxBase"
                       << "removed" << QFileInfo(t).fileName()
                       << ", the temporary file of a save of" << QFileInfo(path).fileName()
                       << "that was cut short; the index is the one before or after it, whole";
    }
}

} // namespace

void setCreatingProgram(const QString &name, double version, double revision)
{
    CreatingProgram &program = creatingProgram();
    std::lock_guard<std::mutex> lock(program.mutex);
    program.set = true;
    program.name = name;
    program.version = version;
    program.revision = revision;
}

// ---------------------------------------------------------------- document

VYXxBase::VYXxBase(const QString &path)
    : document(QStringLiteral("VYXX")), path(path), projectMotion(cv::Mat::eye(4, 4, CV_64F))
{
    document.appendChild(
        document.createProcessingInstruction(QStringLiteral("xml"), QLatin1String(kDeclaration)));
    ktdefs::warnBackslashes("vyx::VYXxBase::VYXxBase", path);
}

VYXxBase::~VYXxBase()
{
    // Scan files a merge copied in that no saved index names: the merge
    // never reached the disk, and nothing else would ever remove them.
    for (const QString &copy : qAsConst(mergedCopies))
        if (QFileInfo::exists(copy) && !QFile::remove(copy))
            qWarning() << Q_FUNC_INFO << "cannot remove" << copy;
}

QDomDocument VYXxBase::newDocument()
{
    QDomDocument doc(QStringLiteral("VYXX"));
    doc.appendChild(
        doc.createProcessingInstruction(QStringLiteral("xml"), QLatin1String(kDeclaration)));
    return doc;
}

QString VYXxBase::folder() const
{
    return QFileInfo(path).absolutePath();
}

double VYXxBase::cubeSize(double maxError)
{
    static const double series[] = {0.01, 0.05, 0.1,  0.5,  1,     5,     10,     50,
                                    100,  500,  1000, 5000, 10000, 50000, 100000, 500000};
    const double limit = maxError * double(1 << 20);
    double size = series[0];
    for (double s : series)
        if (s < limit)
            size = s;
    qDebug() << "Check CubeLen (20bits): " << maxError << limit << "->" << size;
    return size;
}

bool VYXxBase::createNew(const QString &newPath)
{
    path = newPath;
    ktdefs::warnBackslashes(Q_FUNC_INFO, newPath);
    document = newDocument();
    filesToRemove.clear();
    QDomElement root = document.createElement(QStringLiteral("VYXX"));
    root.setAttribute(QStringLiteral("version"), QStringLiteral("1.0"));
    document.appendChild(root);
    QDomElement project = document.createElement(QStringLiteral("Project"));
    QDomElement created = document.createElement(QStringLiteral("Created"));
    created.appendChild(document.createTextNode(createdText()));
    project.appendChild(created);
    root.appendChild(project);
    root.appendChild(document.createElement(QStringLiteral("Scans")));
    return true;
}

double VYXxBase::getVersion() const
{
    bool ok = false;
    const double v = document.documentElement().attribute(QStringLiteral("version")).toDouble(&ok);
    return ok ? v : 0.0;
}

bool VYXxBase::readXMLFile(const QString &readPath)
{
    ktdefs::warnBackslashes(Q_FUNC_INFO, readPath);
    readFailure.clear();
    if (readPath.isEmpty()) {
        readFailure = QStringLiteral("the index has no file name");
        return false;
    }
    // Every opener settles a packing of the project that was cut short
    // alike: its removal completed while the project is as packed, dropped
    // when it changed since.
    QString packed;
    if (!packnote::settleForIndex(readPath, &packed)) {
        readFailure = QStringLiteral("%1 cannot be opened: %2").arg(readPath, packed);
        qWarning().noquote() << Q_FUNC_INFO << "cannot open" << readPath << ":" << packed;
        return false;
    }
    settleIndex(readPath);
    if (!QFileInfo::exists(readPath)) {
        readFailure =
            QStringLiteral("%1 does not exist: %2").arg(readPath, packnote::goneReason(readPath));
        qWarning() << Q_FUNC_INFO << "Can not read/open vyxx file " << readPath;
        return false;
    }
    // Parsed into a document of its own: a file that fails leaves this one as it was.
    QDomDocument parsed;
    QString error;
    VYXxSnapshot read;
    {
        // A save of another program waits until the file is read and noted.
        VYXxFolderLock lock(readPath, false);
        // The program this read waited for may have been a pack that
        // removed the index: said as such, not as a file that does not parse.
        if (!QFileInfo::exists(readPath)) {
            readFailure = QStringLiteral("%1 was removed while it was waited for: %2")
                              .arg(readPath, packnote::goneReason(readPath));
            qWarning().noquote() << Q_FUNC_INFO << readFailure;
            return false;
        }
        if (!XMLFileHandler::readChecked(readPath, parsed, &error)) {
            readFailure = QStringLiteral("%1 does not read: %2").arg(readPath, error);
            qWarning() << Q_FUNC_INFO << "Error: Could not set XML Content: " << readPath << error;
            return false;
        }
        read.take(parsed, readPath);
    }
    bool ok = true;
    const double version =
        parsed.documentElement().attribute(QStringLiteral("version")).toDouble(&ok);
    if (ok && version > 1.0) {
        readFailure = QStringLiteral("%1 has the version %2, which this program does not read")
                          .arg(readPath)
                          .arg(version);
        qWarning() << Q_FUNC_INFO << "This File is not supported!" << readPath << version;
        return false;
    }
    const QString ids = MergedIdsRenumbered::active() ? QString() : storedScanIdProblem(parsed);
    if (!ids.isEmpty()) {
        readFailure = QStringLiteral("%1 cannot be opened: %2").arg(readPath, ids);
        qWarning().noquote() << Q_FUNC_INFO << "cannot open" << readPath << ":" << ids;
        return false;
    }
    document = parsed;
    path = readPath;
    snapshot = read;
    scans.clear();
    // What was removed before belongs to the document just dropped.
    filesToRemove.clear();

    const QDomElement root = document.documentElement();
    const QDomNodeList list =
        root.firstChildElement(QStringLiteral("Scans")).elementsByTagName(QStringLiteral("Scan"));
    for (int i = 0; i < list.size(); ++i) {
        const QDomElement scan = list.at(i).toElement();
        const QDomElement filePath = scan.firstChildElement(QStringLiteral("FilePath"));
        if (filePath.isNull())
            continue;
        const qint64 id = scan.attribute(QStringLiteral("id")).toLongLong();
        scans.insert(id, scan);
        if (isVirtual(id))
            continue;
        const QString absolute = ktdefs::absPath(path, filePath.text());
        if (!QFileInfo::exists(absolute)) {
            qWarning() << Q_FUNC_INFO << " File: " << absolute << " does not extists";
            scans.remove(id);
        }
    }
    if (root.firstChildElement(QStringLiteral("Project")).isNull())
        setProjectMotion(cv::Mat::eye(4, 4, CV_64F));
    projectMotion = cv::Mat::eye(4, 4, CV_64F);
    const QDomElement motion = document.documentElement()
                                   .firstChildElement(QStringLiteral("Project"))
                                   .firstChildElement(QStringLiteral("Motion"));
    if (!motion.isNull())
        projectMotion = cv::QString2Mat(motion.text(), 4, 4);
    return true;
}

bool VYXxBase::saveXMLFile(const QString &savePath)
{
    refusal.clear();
    unsynced = false;
    takenIn = VYXxSnapshot::Merged();
    if (!savePath.isEmpty())
        path = savePath;
    const QString target = path;
    if (target.isEmpty()) {
        refusal = QStringLiteral("the index has no file name");
        return false;
    }
    const QFileInfo fi(target);
    useFormatDeclaration(document);
    const auto fail = [this, &target](const QString &why) {
        refusal = QStringLiteral("%1 could not be written: %2").arg(target, why);
        qWarning() << "vyx::VYXxBase::saveXMLFile"
                   << "Error to write VYXx file:" << why;
        return false;
    };
    // Held until the new file is in place: another program's save waits, and
    // what it wrote before is taken in rather than written over.
    VYXxFolderLock lock(target, true);
    // A save that waited for another program looks again: an index read or
    // written here that is gone since went with its project (a pack removed
    // it, all of it or, where the removal stopped, a part). Written back it
    // would name scans that are gone, in a project that is no more.
    if (snapshot.isOf(target) && snapshot.fileRemoved()) {
        refusal = QStringLiteral("%1 %2 since it was read here: %3; nothing was saved")
                      .arg(target,
                           fi.absoluteDir().exists() ? QStringLiteral("was removed")
                                                     : QStringLiteral("is gone with its folder"),
                           packnote::goneReason(target));
        qWarning().noquote() << "vyx::VYXxBase::saveXMLFile:" << refusal;
        return false;
    }
    settleLeftovers(target);
    if (!takeChangesOnDisk(target))
        return false;
    const QString tmp = fi.absoluteDir().filePath(
        fi.completeBaseName() + QUuid::createUuid().toString() + QStringLiteral(".tmp"));
    QString why;
    // Serialised in memory and written at once: streamed into the file, an
    // index of a few thousand scans took three times as long.
    if (!writeSynced(tmp, indexText(document), &why))
        return fail(why);
    saveStep("temporary file written");
    if (QFileInfo::exists(target) && !keepBackup(target)) {
        QFile::remove(tmp);
        return fail(QStringLiteral("cannot keep a backup of %1").arg(target));
    }
    saveStep("backup kept");
    // The one step that changes the index: before it the old file is there,
    // after it the new one, whole.
    if (::rename(QFile::encodeName(tmp).constData(), QFile::encodeName(target).constData()) != 0) {
        const QString error = QString::fromLocal8Bit(std::strerror(errno));
        QFile::remove(tmp);
        return fail(QStringLiteral("cannot rename %1 to %2: %3").arg(tmp, target, error));
    }
    saveStep("index replaced");
    // The new index is in place but, until its folder is synced, a crash may
    // still bring back the old one: that is not a save to build on. The
    // document is the file's now all the same.
    const bool synced = syncFolderOf(target);
    const QString syncError = QString::fromLocal8Bit(std::strerror(errno));
    snapshot.take(document, target);
    // The index in place names the merged scans' files now.
    mergedCopies.clear();
    if (!synced) {
        unsynced = true;
        return fail(QStringLiteral("cannot sync the folder of %1: %2").arg(target, syncError));
    }
    removeFilesOfRemovedScans();
    return true;
}

void VYXxBase::settleIndex(const QString &indexPath)
{
    if (indexPath.isEmpty() || !hasLeftovers(indexPath))
        return;
    VYXxFolderLock lock(indexPath, true);
    settleLeftovers(indexPath);
}

bool VYXxBase::readAgainIfChanged()
{
    if (path.isEmpty() || (snapshot.isOf(path) && !snapshot.fileChanged()))
        return true;
    return readXMLFile(path);
}

void VYXxBase::removeFilesOfRemovedScans()
{
    if (filesToRemove.isEmpty())
        return;
    QSet<QString> present;
    const QDomNodeList list = document.documentElement()
                                  .firstChildElement(QStringLiteral("Scans"))
                                  .elementsByTagName(QStringLiteral("Scan"));
    for (int i = 0; i < list.size(); ++i)
        present.insert(VYXxSnapshot::keyOf(list.at(i).toElement()));
    for (auto it = filesToRemove.cbegin(); it != filesToRemove.cend(); ++it) {
        if (present.contains(it.key()))
            continue; // the entry came back: its files stay
        for (const QString &file : it.value())
            if (QFileInfo::exists(file) && !QFile::remove(file))
                qWarning() << Q_FUNC_INFO << "cannot remove" << file;
    }
    filesToRemove.clear();
}

bool VYXxBase::takeChangesOnDisk(const QString &target)
{
    // Only a file this object read or wrote is merged with: a new index saved
    // over another file replaces it, as it always has.
    if (!snapshot.isOf(target) || !snapshot.fileChanged() || !QFileInfo::exists(target))
        return true;
    QDomDocument disk;
    QString error;
    if (!XMLFileHandler::readChecked(target, disk, &error)) {
        // Nothing of it can be taken in; the save keeps it as a backup.
        qWarning() << Q_FUNC_INFO << target
                   << "was changed by another program and cannot be read:" << error;
        return true;
    }
    // An entry another program stored under an id that is none is taken in
    // by no save: it would be written on as another scan's.
    const QString ids = storedScanIdProblem(disk);
    if (!ids.isEmpty()) {
        refusal = QStringLiteral("%1 was changed by another program since it was read here: %2. "
                                 "None of the changes made here was written.")
                      .arg(QFileInfo(target).fileName(), ids);
        qWarning() << Q_FUNC_INFO << "Error: not saved," << refusal;
        return false;
    }
    VYXxSnapshot::Merged merged;
    QString why;
    if (!snapshot.merge(document, disk, merged, &why)) {
        refusal = QStringLiteral("%1 was changed by another program since it was read here: %2. "
                                 "The other program's change was kept; none of the changes "
                                 "made here was written.")
                      .arg(QFileInfo(target).fileName(), why);
        qWarning() << Q_FUNC_INFO << "Error: not saved," << refusal << "- read the index again";
        return false;
    }
    for (const QDomElement &e : merged.removed) {
        const qint64 id = e.attribute(QStringLiteral("id")).toLongLong();
        if (scans.value(id) == e)
            scans.remove(id);
    }
    for (const QDomElement &e : merged.added) {
        const QDomElement filePath = e.firstChildElement(QStringLiteral("FilePath"));
        if (filePath.isNull())
            continue;
        const bool isVirtualScan =
            e.attribute(QStringLiteral("status")).trimmed().toLower() == QLatin1String("virtual");
        if (isVirtualScan || QFileInfo::exists(ktdefs::absPath(target, filePath.text())))
            scans.insert(e.attribute(QStringLiteral("id")).toLongLong(), e);
    }
    if (merged.restTaken) {
        projectMotion = cv::Mat::eye(4, 4, CV_64F);
        const QDomElement motion = document.documentElement()
                                       .firstChildElement(QStringLiteral("Project"))
                                       .firstChildElement(QStringLiteral("Motion"));
        if (!motion.isNull())
            projectMotion = cv::QString2Mat(motion.text(), 4, 4);
    }
    takenIn = merged;
    if (!merged.added.isEmpty() || !merged.removed.isEmpty() || merged.restTaken)
        qInfo() << Q_FUNC_INFO << "took in the changes of another program to" << target << ":"
                << merged.added.size() << "entries in," << merged.removed.size() << "out"
                << (merged.restTaken ? ", project data" : "");
    return true;
}

namespace {

// The name the next backup of the index at path takes; the oldest of more
// than ten of its own backups are removed first. Only this index's own
// backups take part; other indexes in the folder keep theirs.
QString nextBackupName(const QString &path)
{
    auto backups = ownBackups(path);
    while (backups.size() > 10) {
        if (!QFile::remove(backups.first().second))
            qWarning() << "vyx::VYXxBase"
                       << "Failed to remove old backup file" << backups.first().second;
        backups.removeFirst();
    }
    const qint64 previous = backups.isEmpty() ? 0 : std::max<qint64>(0, backups.last().first);
    const QFileInfo fi(path);
    return fi.absoluteDir().filePath(QStringLiteral("%1_%2.bak")
                                         .arg(fi.completeBaseName())
                                         .arg(previous + 1, 4, 10, QLatin1Char('0')));
}

} // namespace

bool VYXxBase::backupVyxx(const QString &backupPath)
{
    const QString backupName = nextBackupName(backupPath);
    if (!QFileInfo::exists(path))
        return true;
    // Also an index that fails its check is kept: it may be all the user has.
    if (QFileInfo::exists(backupName) && !QFile::remove(backupName)) {
        qWarning() << Q_FUNC_INFO << "Failed to remove old backup file" << backupName;
        return false;
    }
    if (!QFile::rename(path, backupName)) {
        qWarning() << Q_FUNC_INFO << "Can not remove old vyxx file " << path;
        return false;
    }
    return true;
}

bool VYXxBase::keepBackup(const QString &target)
{
    // A second name for the index as it is, not a move: the index stays in
    // place until the new one is renamed over it.
    const QString backupName = nextBackupName(target);
    if (QFileInfo::exists(backupName) && !QFile::remove(backupName)) {
        qWarning() << Q_FUNC_INFO << "Failed to remove old backup file" << backupName;
        return false;
    }
    const QByteArray from = QFile::encodeName(target), to = QFile::encodeName(backupName);
    if (::link(from.constData(), to.constData()) == 0)
        return true;
    // A file system without hard links: a copy, written under another name
    // first, so a backup name never holds half a file.
    const QString part = backupName + QStringLiteral(".part");
    QFile::remove(part);
    if (QFile::copy(target, part) && QFile::rename(part, backupName))
        return true;
    QFile::remove(part);
    qWarning() << Q_FUNC_INFO << "cannot keep" << target << "as" << backupName;
    return false;
}

QDomElement VYXxBase::getScanElement(qint64 id)
{
    auto it = scans.find(id);
    if (it != scans.end())
        return it.value();
    QDomElement root = document.documentElement();
    if (root.isNull()) {
        root = document.createElement(QStringLiteral("VYXX"));
        root.setAttribute(QStringLiteral("version"), QStringLiteral("1.0"));
        document.appendChild(root);
    }
    QDomElement list = root.firstChildElement(QStringLiteral("Scans"));
    if (list.isNull()) {
        list = document.createElement(QStringLiteral("Scans"));
        root.appendChild(list);
    }
    QDomElement scan = document.createElement(QStringLiteral("Scan"));
    scan.setAttribute(QStringLiteral("id"), QString::number(id));
    scan.setAttribute(QStringLiteral("uuid"), QUuid::createUuid().toString());
    list.appendChild(scan);
    scans.insert(id, scan);
    return scan;
}

QString VYXxBase::childText(qint64 id, const QString &name)
{
    return getScanElement(id).firstChildElement(name).text();
}

void VYXxBase::setElementText(QDomElement element, const QString &text)
{
    QDomNode first = element.firstChild();
    if (!first.isNull())
        first.setNodeValue(text);
    else
        element.appendChild(element.ownerDocument().createTextNode(text));
}

void VYXxBase::setChildText(qint64 id, const QString &name, const QString &text)
{
    QDomElement scan = getScanElement(id);
    QDomElement child = scan.firstChildElement(name);
    if (child.isNull()) {
        child = document.createElement(name);
        scan.appendChild(child);
    }
    setElementText(child, text);
}

// ---------------------------------------------------------------- per scan

QList<qint64> VYXxBase::getScanIDs() const
{
    return scans.keys();
}

namespace {

// The ids of every scan entry of the document, mapped or not.
QList<qint64> entryIds(const QDomDocument &doc)
{
    QList<qint64> ids;
    const QDomNodeList list = doc.documentElement()
                                  .firstChildElement(QStringLiteral("Scans"))
                                  .elementsByTagName(QStringLiteral("Scan"));
    for (int i = 0; i < list.size(); ++i)
        ids << list.at(i).toElement().attribute(QStringLiteral("id")).toLongLong();
    return ids;
}

} // namespace

bool VYXxBase::holdsScanId(qint64 id) const
{
    return scans.contains(id) || entryIds(document).contains(id);
}

qint64 VYXxBase::newScanId(const QList<qint64> &alsoNamed) const
{
    qint64 top = -1;
    for (qint64 id : entryIds(document) + scans.keys() + alsoNamed)
        top = std::max(top, id);
    return top < kMaxScanId ? top + 1 : -1;
}

QStringList VYXxBase::getScanNames()
{
    QStringList names;
    for (qint64 id : getScanIDs()) {
        QString name = getScanName(id);
        if (name.isEmpty())
            name = QFileInfo(getScanFilePath(id)).completeBaseName();
        names.append(name);
    }
    return names;
}

QString VYXxBase::getScanName(qint64 id)
{
    return childText(id, QStringLiteral("Name"));
}

void VYXxBase::setScanName(qint64 id, const QString &name)
{
    setChildText(id, QStringLiteral("Name"), name);
}

QString VYXxBase::getScanFilePath(qint64 id)
{
    const QDomElement fp = getScanElement(id).firstChildElement(QStringLiteral("FilePath"));
    const QString text = fp.text();
    ktdefs::warnBackslashes(Q_FUNC_INFO, text);
    if (fp.hasAttribute(QStringLiteral("relative")) &&
        !textIsTrue(fp.attribute(QStringLiteral("relative"))))
        return text;
    if (text.isEmpty())
        return text;
    return ktdefs::absPath(path, text);
}

bool VYXxBase::setScanFilePath(qint64 id, QString filePath)
{
    if (filePath.isEmpty())
        filePath = getScanName(id) + QStringLiteral(".vyx");
    else if (!filePath.toLower().endsWith(QLatin1String(".vyx")))
        filePath += QStringLiteral(".vyx");
    QDomElement scan = getScanElement(id);
    QDomElement fp = scan.firstChildElement(QStringLiteral("FilePath"));
    if (fp.isNull()) {
        fp = document.createElement(QStringLiteral("FilePath"));
        fp.setAttribute(QStringLiteral("type"), QStringLiteral("vyx"));
        scan.appendChild(fp);
    }
    setElementText(fp, filePath);
    return true;
}

cv::Mat VYXxBase::getScanMotion(qint64 id, const cv::Mat &projectMotionIn)
{
    const QDomElement m = getScanElement(id).firstChildElement(QStringLiteral("Motion"));
    if (m.isNull() || getScanStatus(id) == ScanNone)
        return cv::Mat::eye(4, 4, CV_64F);
    const cv::Mat stored = cv::QString2Mat(m.text(), 4, 4);
    if (stored.empty())
        return cv::Mat();
    if (projectMotionIn.empty())
        return stored;
    cv::Mat p;
    projectMotionIn.convertTo(p, CV_64F);
    return p * stored;
}

QList<cv::Mat> VYXxBase::getScanMotions(const cv::Mat &projectMotionIn)
{
    QList<cv::Mat> list;
    for (qint64 id : getScanIDs())
        list.append(getScanMotion(id, projectMotionIn));
    return list;
}

void VYXxBase::setScanMotion(qint64 id, const cv::Mat &motion)
{
    QString text;
    if (!motion.empty()) {
        cv::Mat m, p;
        motion.convertTo(m, CV_64F);
        if (projectMotion.empty() || cv::isIdentity(projectMotion))
            text = motionText(m);
        else
            text = motionText(cv::invertMotion(projectMotion, false) * m);
    }
    // Writers of scan entries always create "Motion"; one set here without it
    // is created rather than dropped.
    setChildText(id, QStringLiteral("Motion"), text);
}

void VYXxBase::setProjectMotion(const cv::Mat &motion)
{
    cv::Mat m = motion.empty() ? cv::Mat::eye(4, 4, CV_64F) : motion;
    m.convertTo(projectMotion, CV_64F);
    projectMotion = projectMotion.clone();
    QDomElement root = document.documentElement();
    QDomElement project = root.firstChildElement(QStringLiteral("Project"));
    if (project.isNull()) {
        project = document.createElement(QStringLiteral("Project"));
        root.appendChild(project);
    }
    QDomElement element = project.firstChildElement(QStringLiteral("Motion"));
    if (element.isNull()) {
        element = document.createElement(QStringLiteral("Motion"));
        project.appendChild(element);
    }
    setElementText(element, motionText(projectMotion));
}

bool VYXxBase::applyProjectMotion()
{
    if (projectMotion.empty() || cv::isIdentity(projectMotion))
        return true;
    const cv::Mat p = projectMotion.clone();
    setProjectMotion(cv::Mat::eye(4, 4, CV_64F));
    for (qint64 id : getScanIDs()) {
        if (getScanElement(id).firstChildElement(QStringLiteral("Motion")).isNull())
            continue;
        setScanMotion(id, getScanMotion(id, p));
    }
    return true;
}

bool VYXxBase::getRowColCount(qint64 id, int &rows, int &cols)
{
    rows = childText(id, QStringLiteral("RowCount")).toInt();
    cols = childText(id, QStringLiteral("ColCount")).toInt();
    return true;
}

bool VYXxBase::setRowColCount(qint64 id, int rows, int cols)
{
    setChildText(id, QStringLiteral("RowCount"), QString::number(rows));
    setChildText(id, QStringLiteral("ColCount"), QString::number(cols));
    return true;
}

qint64 VYXxBase::getPointCount(qint64 id)
{
    const QDomElement pc = getScanElement(id).firstChildElement(QStringLiteral("PointCount"));
    if (!pc.isNull())
        return pc.text().toLongLong();
    int rows = 0, cols = 0;
    getRowColCount(id, rows, cols);
    return qint64(rows) * qint64(cols);
}

int VYXxBase::getScanDataType(qint64 id)
{
    auto typeOf = [this](qint64 scanId) {
        const QDomElement scan = getScanElement(scanId);
        if (!scan.hasAttribute(QStringLiteral("datatype")))
            return 1;
        const QString t = scan.attribute(QStringLiteral("datatype")).trimmed().toLower();
        if (t == QLatin1String("rectlinear"))
            return 1;
        if (t == QLatin1String("cube"))
            return 2;
        return 0;
    };
    if (id != -1)
        return typeOf(id);
    int all = 0;
    for (qint64 scanId : getScanIDs())
        all |= typeOf(scanId);
    return all;
}

bool VYXxBase::hasDataType(qint64 id, int layerType)
{
    const QString group = groupName(layerType);
    if (group.isEmpty())
        return false;
    const QDomElement types = getScanElement(id).firstChildElement(QStringLiteral("DataTypes"));
    for (QDomElement d = types.firstChildElement(QStringLiteral("Data")); !d.isNull();
         d = d.nextSiblingElement(QStringLiteral("Data")))
        if (d.attribute(QStringLiteral("type")) == group)
            return true;
    return false;
}

bool VYXxBase::setDataType(qint64 id, int layerType)
{
    const QString group = groupName(layerType);
    if (group.isEmpty())
        return false;
    if (hasDataType(id, layerType))
        return true;
    QDomElement scan = getScanElement(id);
    QDomElement types = scan.firstChildElement(QStringLiteral("DataTypes"));
    if (types.isNull()) {
        types = document.createElement(QStringLiteral("DataTypes"));
        scan.appendChild(types);
    }
    QDomElement data = document.createElement(QStringLiteral("Data"));
    data.setAttribute(QStringLiteral("type"), group);
    types.appendChild(data);
    return true;
}

QList<double> VYXxBase::getScanCubeSizes()
{
    QList<double> sizes;
    for (qint64 id : getScanIDs())
        sizes.append(childText(id, QStringLiteral("CubeSize")).toDouble());
    return sizes;
}

QString VYXxBase::getScanCluster(qint64 id)
{
    return getScanElement(id).attribute(QStringLiteral("cluster"));
}

void VYXxBase::setScanCluster(qint64 id, const QString &name)
{
    getScanElement(id).setAttribute(QStringLiteral("cluster"), name.trimmed());
}

QUuid VYXxBase::getScanUuid(qint64 id)
{
    QDomElement scan = getScanElement(id);
    if (!scan.hasAttribute(QStringLiteral("uuid")))
        scan.setAttribute(QStringLiteral("uuid"), QUuid::createUuid().toString());
    return QUuid(scan.attribute(QStringLiteral("uuid")));
}

cv::Mat VYXxBase::getInclinometer(qint64 id)
{
    const QDomElement e = getScanElement(id).firstChildElement(QStringLiteral("Inclinometer"));
    if (e.isNull())
        return cv::Mat();
    return cv::QString2Mat(e.text(), 4, 4);
}

int VYXxBase::getLevelOfDetail(qint64 id)
{
    return childText(id, QStringLiteral("LevelOfDetail")).toInt();
}

double VYXxBase::getPointAccuracy(qint64 id)
{
    const double v = childText(id, QStringLiteral("PointAccuracy")).toDouble();
    return v == 0.0 ? 0.001 : v;
}

void VYXxBase::setPointAccuracy(qint64 id, double value)
{
    setChildText(id, QStringLiteral("PointAccuracy"), QString::number(value, 'g', 4));
}

QString VYXxBase::getPreview(qint64 id, bool absolute)
{
    const QString text = childText(id, QStringLiteral("Preview"));
    if (text.isEmpty() || !absolute)
        return text;
    return folder() + QLatin1Char('/') + text;
}

void VYXxBase::setPreview(qint64 id, const QString &previewPath, bool relative)
{
    setChildText(id, QStringLiteral("Preview"),
                 relative ? QDir(folder()).relativeFilePath(previewPath) : previewPath);
}

QString VYXxBase::referenceTypeName(int type)
{
    switch (type) {
    case 1:
        return QStringLiteral("image");
    case 2:
        return QStringLiteral("txt");
    case 3:
        return QStringLiteral("video");
    default:
        return QStringLiteral("misc");
    }
}

QStringList VYXxBase::getReferences(qint64 id, int type)
{
    QStringList list;
    const QDomElement refs = getScanElement(id).firstChildElement(QStringLiteral("References"));
    for (QDomElement fp = refs.firstChildElement(QStringLiteral("FilePath")); !fp.isNull();
         fp = fp.nextSiblingElement(QStringLiteral("FilePath"))) {
        if (type != -1 && fp.attribute(QStringLiteral("type")) != referenceTypeName(type))
            continue;
        const QString text = fp.text();
        list.append(QFileInfo::exists(text) ? text : folder() + QLatin1Char('/') + text);
    }
    return list;
}

bool VYXxBase::addReference(qint64 id, const QString &refPath, int type, bool relative)
{
    if (refPath.isEmpty())
        return false;
    QDomElement scan = getScanElement(id);
    QDomElement refs = scan.firstChildElement(QStringLiteral("References"));
    if (refs.isNull()) {
        refs = document.createElement(QStringLiteral("References"));
        scan.appendChild(refs);
    }
    QDomElement fp = document.createElement(QStringLiteral("FilePath"));
    fp.setAttribute(QStringLiteral("type"), referenceTypeName(type));
    fp.appendChild(
        document.createTextNode(relative ? QDir(folder()).relativeFilePath(refPath) : refPath));
    refs.appendChild(fp);
    return true;
}

bool VYXxBase::setCompression(qint64 id, float version)
{
    QDomElement scan = getScanElement(id);
    QDomElement c = scan.firstChildElement(QStringLiteral("Compression"));
    if (c.isNull()) {
        c = document.createElement(QStringLiteral("Compression"));
        c.setAttribute(QStringLiteral("type"), QStringLiteral("VYX"));
        scan.appendChild(c);
    }
    c.setAttribute(QStringLiteral("version"), QString::number(double(version), 'f', 1));
    return true;
}

bool VYXxBase::isUpright(qint64 id)
{
    const QDomElement scan = getScanElement(id);
    return !scan.hasAttribute(QStringLiteral("upright")) ||
           textIsTrue(scan.attribute(QStringLiteral("upright")));
}

void VYXxBase::setUpright(qint64 id, bool upright)
{
    QDomElement scan = getScanElement(id);
    scan.removeAttribute(QStringLiteral("upright"));
    if (!upright)
        scan.setAttribute(QStringLiteral("upright"), QStringLiteral("false"));
}

bool VYXxBase::isVirtual(qint64 id)
{
    return getScanElement(id).attribute(QStringLiteral("status")).trimmed().toLower() ==
           QLatin1String("virtual");
}

void VYXxBase::setScanStatus(qint64 id, int flags)
{
    QDomElement scan = getScanElement(id);
    QString status = QStringLiteral("none");
    if (flags & ScanExtern)
        status = QStringLiteral("extern");
    else if (flags & ScanRegistered)
        status = QStringLiteral("registered");
    else if (flags & ScanOrigin)
        status = QStringLiteral("origin");
    else if (flags & ScanVirtual)
        status = QStringLiteral("virtual");
    scan.setAttribute(QStringLiteral("status"), status);
    if (flags & ScanDisabled)
        scan.setAttribute(QStringLiteral("enabled"), QStringLiteral("false"));
    else
        scan.removeAttribute(QStringLiteral("enabled"));
}

// ---------------------------------------------------------------- VYXx

VYXx::VYXx(const QString &path) : VYXxBase(path)
{
    ElementProcessable::setVYXxPathOf([](const VYXx &index) { return index.getPath(); });
    if (!path.isEmpty())
        readXMLFile(path);
}

VYXx::~VYXx() = default;

int VYXx::getScanStatus(qint64 id)
{
    const QDomElement scan = getScanElement(id);
    int flags = 0;
    if (scan.hasAttribute(QStringLiteral("enabled")) &&
        !textIsTrue(scan.attribute(QStringLiteral("enabled"))))
        flags |= ScanDisabled;
    const QString status = scan.hasAttribute(QStringLiteral("status"))
                               ? scan.attribute(QStringLiteral("status")).trimmed().toLower()
                               : QStringLiteral("extern");
    if (status == QLatin1String("registered"))
        flags |= ScanRegistered;
    else if (status == QLatin1String("extern"))
        flags |= ScanExtern;
    else if (status == QLatin1String("origin"))
        flags |= ScanOrigin;
    else if (status == QLatin1String("virtual"))
        flags |= ScanVirtual;
    if (flags == 0)
        flags = ScanNone;
    return flags;
}

bool VYXx::removeScan(qint64 id, bool removeFile)
{
    auto it = scans.find(id);
    if (it == scans.end())
        return false;
    QStringList files;
    if (removeFile) {
        // A virtual scan's file is a rendering of others; any other file is
        // the scan's points, and only this entry names it.
        files << getScanFilePath(id);
        const QString preview = getPreview(id, true);
        if (!preview.isEmpty() && QFileInfo(preview).isFile())
            files << preview;
        files.removeAll(QString());
    }
    qDebug() << Q_FUNC_INFO << "VYXX: Remove Scan: " << id;
    QDomElement scan = it.value();
    const QString key = VYXxSnapshot::keyOf(scan);
    scans.erase(it);
    scan.parentNode().removeChild(scan);
    // Decided now, done once the index without the entry is in place: a
    // save refused for another program's change to the scan, or no save at
    // all, leaves the files to the entry the index on disk still has.
    if (!files.isEmpty())
        filesToRemove[key] += files;
    return true;
}

bool VYXx::checkIntegrity(bool openFiles)
{
    TicTocHelper timer{QString()};
    // Walks the document, not the scan list: reading drops the entries whose
    // file is missing, and those are exactly what a check must report.
    const QDomNodeList list = document.documentElement()
                                  .firstChildElement(QStringLiteral("Scans"))
                                  .elementsByTagName(QStringLiteral("Scan"));
    bool result = true;
    QStringList seen;
    for (int i = 0; i < list.size(); ++i) {
        const QDomElement scan = list.at(i).toElement();
        const QDomElement filePath = scan.firstChildElement(QStringLiteral("FilePath"));
        const QString id = scan.attribute(QStringLiteral("id"));
        if (filePath.isNull() || filePath.text().trimmed().isEmpty()) {
            // A virtual scan may have no file; any other names the file of
            // its points, and an entry without one cannot be converted back.
            if (scan.attribute(QStringLiteral("status")).trimmed().toLower() !=
                QLatin1String("virtual")) {
                qWarning() << Q_FUNC_INFO << "ID: " << id << " has no file path";
                result = false;
            }
            continue;
        }
        const QString file = ktdefs::absPath(path, filePath.text());
        QString name = scan.firstChildElement(QStringLiteral("Name")).text();
        if (name.isEmpty())
            name = QFileInfo(file).completeBaseName();
        if (seen.contains(name)) {
            qWarning() << Q_FUNC_INFO << "ID: " << id << " Double Name: " << name;
            result = false;
            continue;
        }
        seen.append(name);
        const bool isVirtualScan = scan.attribute(QStringLiteral("status")).trimmed().toLower() ==
                                   QLatin1String("virtual");
        const bool exists = QFileInfo::exists(file);
        if (!exists && !isVirtualScan) {
            qWarning() << Q_FUNC_INFO << "File: " << file << " does not extists";
            result = false;
            continue;
        }
        if (exists && !ktdefs::isRegularFile(file)) {
            qWarning() << Q_FUNC_INFO << "File: " << file << " is not a regular file";
            result = false;
            continue;
        }
        if (openFiles && exists) {
            qDebug() << Q_FUNC_INFO << "Check VYX: " << QFileInfo(file).fileName();
            TicTocHelper open(QStringLiteral("Open and Parse VYX"));
            const int rows = scan.firstChildElement(QStringLiteral("RowCount")).text().toInt();
            const int cols = scan.firstChildElement(QStringLiteral("ColCount")).text().toInt();
            QString why;
            if (!VYXReader::checkFile(file, rows, cols, &why)) {
                qWarning() << Q_FUNC_INFO << "File: " << file
                           << " ERROR: parsing the vyx file chunck:" << why;
                result = false;
            }
        }
    }
    return result;
}

bool VYXx::checkFileIntegrity(const QString &vyxxPath, bool openFiles)
{
    VYXx index;
    if (!index.readXMLFile(vyxxPath))
        return false;
    return index.checkIntegrity(openFiles);
}

} // namespace vyx
