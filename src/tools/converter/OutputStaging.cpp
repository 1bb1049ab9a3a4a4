#include "OutputStaging.h"

#include "DurableFile.h"
#include "VYXx.h"
#include "VYXxSnapshot.h"
#include "foundation/XMLFileHandler.h"
#include "foundation/ktdefsHelper.h"
#include "foundation/ktdefsLists.h"
#include "projectfiles/projectFiles.h"

#include <QCoreApplication>
#include <QDebug>
#include <QDir>
#include <QDirIterator>
#include <QDomDocument>
#include <QFile>
#include <QFileInfo>
#include <QUrl>

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace {

// Old files a commit replaces wait here until it has succeeded.
const QString kAside = QStringLiteral(".replaced");
// The moves of a commit, written before the first of them.
const QString kJournal = QStringLiteral(".commit-journal");
// Written once the index or project file is in place: from here on the
// commit is completed, never taken back.
const QString kCommitted = QStringLiteral(".committed");
const QByteArray kJournalHead = QByteArrayLiteral("vyx-commit 1");

bool isProjectFile(const QString &path)
{
    QDomDocument doc;
    return ktdefs::isRegularFile(path) &&
           projectfiles::readDomFile(path, doc) == projectfiles::ReadResult::Ok &&
           doc.documentElement().tagName() == QLatin1String("KTP");
}

bool isProjectPath(const QString &path)
{
    return QFileInfo(path).suffix().compare(QStringLiteral("ktp"), Qt::CaseInsensitive) == 0;
}

QString stagePrefix(const QString &output)
{
    return QStringLiteral(".%1.converting-").arg(QFileInfo(output).completeBaseName());
}

// Also a dangling link counts: it is an entry a move must take care of.
bool present(const QString &path)
{
    struct stat st;
    return ::lstat(QFile::encodeName(path).constData(), &st) == 0;
}

bool moveEntry(const QString &from, const QString &to)
{
    if (::rename(QFile::encodeName(from).constData(), QFile::encodeName(to).constData()) == 0)
        return true;
    qWarning() << "OutputStaging"
               << "cannot move" << from << "to" << to << ":" << std::strerror(errno);
    return false;
}

bool writeDurably(const QString &path, const QByteArray &bytes)
{
    return durablefile::writeDurably(path, bytes, "OutputStaging");
}

// Tests end or hold the process at the steps of a commit, or of settling one.
void commitStep(const char *what)
{
    durablefile::testStep("COMMIT", "OutputStaging", what);
}

// The scan entries of the index at path by their identity across programs,
// each as text to compare; empty for an index that does not read.
QHash<QString, QString> scanEntries(const QString &path)
{
    QDomDocument doc;
    if (!QFileInfo::exists(path) || !XMLFileHandler::readChecked(path, doc))
        return QHash<QString, QString>();
    return vyx::VYXxSnapshot::entriesOf(doc);
}

// How a scan entry's text names its scan: its Name, else its id.
QString scanNameIn(const QString &entryText)
{
    QDomDocument doc;
    if (!doc.setContent(entryText))
        return entryText.left(40);
    const QDomElement e = doc.documentElement();
    const QString name = e.firstChildElement(QStringLiteral("Name")).text();
    return name.isEmpty() ? QStringLiteral("id %1").arg(e.attribute(QStringLiteral("id"))) : name;
}

struct Journal
{
    QStringList moves; // paths relative to the output's folder, in the order made
    QString output;    // relative path of the index or project file; empty: none
};

QByteArray journalText(const Journal &j)
{
    QByteArray text = kJournalHead + '\n';
    for (const QString &m : j.moves)
        text += "move " + QUrl::toPercentEncoding(m) + '\n';
    if (!j.output.isEmpty())
        text += "output " + QUrl::toPercentEncoding(j.output) + '\n';
    return text;
}

bool readJournal(const QString &path, Journal &j)
{
    durablefile::Lines lines;
    if (!durablefile::readLines(path, kJournalHead, lines))
        return false;
    for (const auto &line : lines) {
        const QByteArray &key = line.first;
        const QString rel = QString::fromUtf8(QByteArray::fromPercentEncoding(line.second));
        // A path that leads out of the folders would move foreign files.
        if (rel.isEmpty() || rel.startsWith(QLatin1Char('/')) || QDir::cleanPath(rel) != rel ||
            rel.startsWith(QLatin1String("../")) || rel == QLatin1String(".."))
            return false;
        if (key == "move")
            j.moves << rel;
        else if (key == "output" && j.output.isEmpty())
            j.output = rel;
        else
            return false;
    }
    return true;
}

// The old index becomes the numbered backup beside the new one.
bool keepIndexBackup(const QString &aside, const QString &index)
{
    if (!present(aside))
        return true;
    vyx::VYXx previous;
    previous.createNew(aside);
    return previous.backupVyxx(index);
}

// Takes a commit's moves back, the last first. Each step looks at what is
// there, so a settling that is itself killed can be run again.
bool undoMoves(const QString &stage, const QString &finalRoot, const Journal &j)
{
    QStringList all = j.moves;
    if (!j.output.isEmpty())
        all << j.output;
    bool ok = true;
    for (int i = all.size() - 1; i >= 0; --i) {
        const QString staged = stage + QLatin1Char('/') + all[i];
        const QString target = finalRoot + QLatin1Char('/') + all[i];
        const QString aside = stage + QLatin1Char('/') + kAside + QLatin1Char('/') + all[i];
        // The new entry is in place when it has left the stage.
        if (!present(staged) && present(target)) {
            ok = moveEntry(target, staged) && ok;
            commitStep("taken back");
        }
        if (present(aside) && !present(target)) {
            ok = moveEntry(aside, target) && ok;
            commitStep("restored");
        }
    }
    return ok;
}

// What a commit left in stage: settled and removed. False leaves the stage.
bool settle(const QString &stage, const QString &finalRoot)
{
    const QString journalPath = stage + QLatin1Char('/') + kJournal;
    if (present(journalPath)) {
        Journal j;
        if (!readJournal(journalPath, j)) {
            qWarning() << "OutputStaging"
                       << "cannot read the commit journal" << journalPath << "; the stage is kept";
            return false;
        }
        const QString stagedOutput = stage + QLatin1Char('/') + j.output;
        const bool committed = present(stage + QLatin1Char('/') + kCommitted) ||
                               (!j.output.isEmpty() && !present(stagedOutput));
        if (committed) {
            qWarning() << "OutputStaging"
                       << "completing the commit an earlier run left in" << stage;
            if (!j.output.isEmpty() && !isProjectPath(j.output) &&
                !keepIndexBackup(stage + QLatin1Char('/') + kAside + QLatin1Char('/') + j.output,
                                 finalRoot + QLatin1Char('/') + j.output))
                qWarning() << "OutputStaging"
                           << "the replaced index is not kept as a backup";
        } else {
            qWarning() << "OutputStaging"
                       << "taking back the commit an earlier run left in" << stage;
            if (!undoMoves(stage, finalRoot, j)) {
                qWarning() << "OutputStaging"
                           << "the old output is not whole again; the stage" << stage << "is kept";
                return false;
            }
        }
        // The journal goes first: a stage without one holds nothing in place.
        if (!QFile::remove(journalPath) || !durablefile::syncPath(stage)) {
            qWarning() << "OutputStaging"
                       << "cannot remove" << journalPath;
            return false;
        }
    }
    if (!QDir(stage).removeRecursively()) {
        qWarning() << "OutputStaging"
                   << "cannot remove the stale stage" << stage;
        return false;
    }
    return true;
}

} // namespace

OutputStaging::~OutputStaging()
{
    discard();
}

bool OutputStaging::recover(const QString &outputPath)
{
    const QFileInfo fi(outputPath);
    const QString root = QDir::cleanPath(fi.absolutePath());
    const QString prefix = stagePrefix(outputPath);
    bool ok = true;
    // Stages of killed runs: their process is gone (or this one got its id).
    for (const QString &name :
         QDir(root).entryList({prefix + QLatin1Char('*')}, QDir::Dirs | QDir::Hidden)) {
        const qint64 pid = durablefile::pidInName(name, prefix);
        if (pid <= 0)
            continue;
        const bool alive =
            pid != QCoreApplication::applicationPid() && durablefile::processAlive(pid);
        if (!alive)
            ok = settle(root + QLatin1Char('/') + name, root) && ok;
    }
    return ok;
}

bool OutputStaging::begin(const QString &outputPath, QString *why)
{
    discard();
    const auto fail = [why](const QString &text) {
        qWarning().noquote() << "OutputStaging::begin:" << text;
        if (why)
            *why = text;
        return false;
    };
    const QFileInfo fi(outputPath);
    output = QDir::cleanPath(fi.absoluteFilePath());
    finalRoot = QDir::cleanPath(fi.absolutePath());
    project = isProjectPath(output);
    // What a killed run left half in place comes first: until it is settled
    // the output is neither the old one nor the new one.
    if (!recover(output))
        return fail(QStringLiteral("an interrupted conversion into %1 cannot be settled; nothing "
                                   "replaced")
                        .arg(output));
    // Replacing a file that is not one of our projects would destroy it.
    if (project && fi.exists() && !isProjectFile(output))
        return fail(QStringLiteral("not a project file, nothing replaced: %1").arg(output));
    const QString stage = QStringLiteral("%1/%2%3")
                              .arg(finalRoot, stagePrefix(output))
                              .arg(QCoreApplication::applicationPid());
    if (QFileInfo::exists(stage))
        return fail(QStringLiteral("cannot remove the stale stage %1").arg(stage));
    // The run builds beside the output: a folder that takes no new entry
    // (read-only, no permission) says so here, before any work.
    if (::mkdir(QFile::encodeName(stage).constData(), 0777) != 0)
        return fail(QStringLiteral("cannot write into %1: %2")
                        .arg(finalRoot, QString::fromLocal8Bit(std::strerror(errno))));
    stageRoot = stage;
    // What the commit will replace, as it is now: a project's file and
    // folders, or the index file alone (scan files it replaces are the
    // index's own scans, converted again).
    const QString base = fi.completeBaseName();
    replaced.clear();
    replacedBefore.clear();
    refused.clear();
    if (project) {
        const QString pointCloud = base + ktdefs::FOLDER_POINTCLOUD.chopped(1);
        replaced << fi.fileName() << pointCloud << base + ktdefs::FOLDER_RESULTS_KTP.chopped(1);
        indexFile = pointCloud + QLatin1Char('/') + base + QStringLiteral(".vyxx");
    } else {
        replaced << fi.fileName();
        indexFile = fi.fileName();
    }
    {
        vyx::VYXxFolderLock lock(finalRoot + QLatin1Char('/') + indexFile, false);
        if (!vyx::packnote::listEntries(finalRoot, replaced, replacedBefore)) {
            discard();
            return fail(QStringLiteral("cannot list what %1 holds").arg(output));
        }
        scansBefore = scanEntries(finalRoot + QLatin1Char('/') + indexFile);
    }
    return true;
}

bool OutputStaging::changedSinceBegin()
{
    vyx::packnote::Listing now;
    if (!vyx::packnote::listEntries(finalRoot, replaced, now)) {
        refused = QStringLiteral("%1 cannot be listed; nothing was replaced").arg(output);
        return true;
    }
    const QStringList files = vyx::packnote::differences(replacedBefore, now);
    if (files.isEmpty())
        return false;
    // A pack that removed the project meanwhile, all or in part, is named
    // as such rather than as a list of every file gone.
    const QString index = finalRoot + QLatin1Char('/') + indexFile;
    if (replacedBefore.contains(indexFile) && !now.contains(indexFile)) {
        refused = QStringLiteral("%1 was removed by another program since this run began: "
                                 "%2; nothing was replaced, the result of this run is dropped")
                      .arg(index, vyx::packnote::goneReason(index));
        return true;
    }
    const QHash<QString, QString> scansNow = scanEntries(finalRoot + QLatin1Char('/') + indexFile);
    QStringList added, changed, removed;
    for (auto it = scansNow.cbegin(); it != scansNow.cend(); ++it) {
        if (!scansBefore.contains(it.key()))
            added << scanNameIn(it.value());
        else if (scansBefore.value(it.key()) != it.value())
            changed << scanNameIn(it.value());
    }
    for (auto it = scansBefore.cbegin(); it != scansBefore.cend(); ++it)
        if (!scansNow.contains(it.key()))
            removed << scanNameIn(it.value());
    QStringList what;
    const auto named = [&what](const char *how, QStringList names) {
        if (names.isEmpty())
            return;
        names.sort();
        what << QStringLiteral("scans %1: %2")
                    .arg(QLatin1String(how), names.join(QStringLiteral(", ")));
    };
    named("added", added);
    named("changed", changed);
    named("removed", removed);
    what << QStringLiteral("files: %1").arg(files.join(QStringLiteral(", ")));
    refused = QStringLiteral("%1 was changed by another program since this run began (%2); "
                             "nothing was replaced, the result of this run is dropped")
                  .arg(output, what.join(QStringLiteral("; ")));
    return true;
}

QString OutputStaging::toStage(const QString &finalPath) const
{
    if (!isActive() || finalPath.isEmpty())
        return finalPath;
    const QString p = QDir::cleanPath(QFileInfo(finalPath).absoluteFilePath());
    if (p == finalRoot)
        return stageRoot;
    if (!p.startsWith(finalRoot + QLatin1Char('/')))
        return finalPath;
    return stageRoot + p.mid(finalRoot.size());
}

QString OutputStaging::toFinal(const QString &stagedPath) const
{
    if (!isActive() || stagedPath.isEmpty())
        return stagedPath;
    const QString p = QDir::cleanPath(QFileInfo(stagedPath).absoluteFilePath());
    if (p == stageRoot)
        return finalRoot;
    if (!p.startsWith(stageRoot + QLatin1Char('/')))
        return stagedPath;
    return finalRoot + p.mid(stageRoot.size());
}

bool OutputStaging::commit()
{
    if (!isActive())
        return true;
    const QString stagedOutput = toStage(output);
    const auto own = [](const QString &rel) {
        return rel == kAside || rel.startsWith(kAside + QLatin1Char('/')) ||
               rel.startsWith(kJournal) || rel == kCommitted;
    };
    // What goes into place, the index or project file last: until it is
    // there, no index names the new scans.
    Journal j;
    if (project) {
        for (const QFileInfo &e : QDir(stageRoot).entryInfoList(
                 QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot, QDir::DirsFirst))
            if (!own(e.fileName()) && e.absoluteFilePath() != stagedOutput)
                j.moves << e.fileName();
    } else {
        const QString base = QFileInfo(output).completeBaseName();
        QDirIterator it(stageRoot, QDir::Files | QDir::Hidden, QDirIterator::Subdirectories);
        while (it.hasNext()) {
            const QString path = it.next();
            const QString rel = path.mid(stageRoot.size() + 1);
            // The stage's own index backups are steps of this run, not history.
            const bool stepBackup = !rel.contains(QLatin1Char('/')) &&
                                    rel.startsWith(base + QLatin1Char('_')) &&
                                    rel.endsWith(QLatin1String(".bak"));
            if (!own(rel) && path != stagedOutput && !stepBackup)
                j.moves << rel;
        }
    }
    if (present(stagedOutput))
        j.output = stagedOutput.mid(stageRoot.size() + 1);
    if (j.moves.isEmpty() && j.output.isEmpty()) {
        discard();
        return true;
    }
    commitStep("putting in place");
    // Held until the new index is in place: a program saving into the old
    // one waits, and what it saved before shows here.
    vyx::VYXxFolderLock lock(finalRoot + QLatin1Char('/') + indexFile, true);
    if (changedSinceBegin()) {
        qWarning().noquote() << "OutputStaging::commit:" << refused;
        discard();
        return false;
    }
    if (!writeDurably(stageRoot + QLatin1Char('/') + kJournal, journalText(j))) {
        discard();
        return false;
    }
    commitStep("journal written");

    const auto fail = [this, &j]() {
        if (undoMoves(stageRoot, finalRoot, j) &&
            QFile::remove(stageRoot + QLatin1Char('/') + kJournal)) {
            discard();
        } else {
            // The old files are still in the stage: it must outlive this run.
            qWarning() << "OutputStaging::commit"
                       << "the old output could not be put back whole; the next run into" << output
                       << "restores it from" << stageRoot;
            stageRoot.clear();
        }
        return false;
    };
    for (const QString &rel : j.moves) {
        const QString staged = stageRoot + QLatin1Char('/') + rel;
        const QString target = finalRoot + QLatin1Char('/') + rel;
        // Mostly nothing stands at the target yet: one call that refuses to
        // replace anything puts the file there. Otherwise what is there goes
        // aside first, and a missing folder is made.
        if (::renameat2(AT_FDCWD, QFile::encodeName(staged).constData(), AT_FDCWD,
                        QFile::encodeName(target).constData(), RENAME_NOREPLACE) == 0) {
            commitStep("placed");
            continue;
        }
        if (present(target)) {
            const QString aside = stageRoot + QLatin1Char('/') + kAside + QLatin1Char('/') + rel;
            if (!QDir().mkpath(QFileInfo(aside).absolutePath()) || !moveEntry(target, aside))
                return fail();
            commitStep("moved aside");
        }
        if (!QDir().mkpath(QFileInfo(target).absolutePath()) || !moveEntry(staged, target))
            return fail();
        commitStep("placed");
    }
    if (!j.output.isEmpty()) {
        // The old index or project file stays where it is until the new one
        // replaces it in one step; a second name in the stage keeps it for
        // taking the commit back.
        if (present(output)) {
            const QString aside =
                stageRoot + QLatin1Char('/') + kAside + QLatin1Char('/') + j.output;
            const QByteArray from = QFile::encodeName(output), to = QFile::encodeName(aside);
            if (!QDir().mkpath(QFileInfo(aside).absolutePath()) ||
                (::link(from.constData(), to.constData()) != 0 && !QFile::copy(output, aside))) {
                qWarning() << "OutputStaging::commit"
                           << "cannot keep" << output << "for taking the commit back";
                return fail();
            }
            commitStep("old index kept");
        }
        if (!moveEntry(stagedOutput, output))
            return fail();
        commitStep("index placed");
    }
    // The commit is done; what follows only tidies up, and a run killed
    // before it is done completes it.
    if (!writeDurably(stageRoot + QLatin1Char('/') + kCommitted, QByteArray()))
        qWarning() << "OutputStaging::commit"
                   << "cannot mark the commit done in" << stageRoot;
    commitStep("committed");
    if (!project && !j.output.isEmpty() &&
        !keepIndexBackup(stageRoot + QLatin1Char('/') + kAside + QLatin1Char('/') + j.output,
                         output))
        qWarning() << "OutputStaging::commit"
                   << "the replaced index is not kept as a backup";
    commitStep("backup kept");
    if (!QFile::remove(stageRoot + QLatin1Char('/') + kJournal))
        qWarning() << "OutputStaging::commit"
                   << "cannot remove the journal in" << stageRoot;
    discard();
    return true;
}

void OutputStaging::discard()
{
    if (!isActive())
        return;
    if (!QDir(stageRoot).removeRecursively())
        qWarning() << Q_FUNC_INFO << "cannot remove" << stageRoot;
    stageRoot.clear();
}
