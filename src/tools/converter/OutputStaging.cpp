#include "OutputStaging.h"

#include "VYXx.h"
#include "foundation/ktdefsHelper.h"
#include "projectfiles/projectFiles.h"

#include <QCoreApplication>
#include <QDebug>
#include <QDir>
#include <QDirIterator>
#include <QDomDocument>
#include <QFile>
#include <QFileInfo>

#include <fcntl.h>
#include <stdio.h>

#include <cerrno>
#include <csignal>

namespace {

// Old files a commit replaces wait here until it has succeeded.
const QString kAside = QStringLiteral(".replaced");

bool isProjectFile(const QString &path)
{
    QDomDocument doc;
    return ktdefs::isRegularFile(path) &&
           projectfiles::readDomFile(path, doc) == projectfiles::ReadResult::Ok &&
           doc.documentElement().tagName() == QLatin1String("KTP");
}

} // namespace

OutputStaging::~OutputStaging()
{
    discard();
}

bool OutputStaging::begin(const QString &outputPath)
{
    discard();
    const QFileInfo fi(outputPath);
    output = QDir::cleanPath(fi.absoluteFilePath());
    finalRoot = QDir::cleanPath(fi.absolutePath());
    project = fi.suffix().compare(QStringLiteral("ktp"), Qt::CaseInsensitive) == 0;
    // Replacing a file that is not one of our projects would destroy it.
    if (project && fi.exists() && !isProjectFile(output)) {
        qWarning() << Q_FUNC_INFO << "not a project file, nothing replaced:" << output;
        return false;
    }
    const QString prefix = QStringLiteral(".%1.converting-").arg(fi.completeBaseName());
    const QString stage =
        QStringLiteral("%1/%2%3").arg(finalRoot, prefix).arg(QCoreApplication::applicationPid());
    // Stages of killed runs: their process is gone (or this one got its id).
    for (const QString &name :
         QDir(finalRoot).entryList({prefix + QLatin1Char('*')}, QDir::Dirs | QDir::Hidden)) {
        bool ok = false;
        const qint64 pid = name.mid(prefix.size()).toLongLong(&ok);
        const QString path = finalRoot + QLatin1Char('/') + name;
        if (!ok || pid <= 0)
            continue;
        const bool alive = path != stage && (::kill(pid_t(pid), 0) == 0 || errno == EPERM);
        if (alive)
            continue;
        if (!QDir(path).removeRecursively())
            qWarning() << Q_FUNC_INFO << "cannot remove the stale stage" << path;
    }
    if (QFileInfo::exists(stage)) {
        qWarning() << Q_FUNC_INFO << "cannot remove the stale stage" << stage;
        return false;
    }
    if (!QDir().mkpath(stage)) {
        qWarning() << Q_FUNC_INFO << "cannot create the stage" << stage;
        return false;
    }
    stageRoot = stage;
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

bool OutputStaging::moveAside(const QString &finalPath, QList<QPair<QString, QString>> &moved)
{
    if (!QFileInfo::exists(finalPath) && !QFileInfo(finalPath).isSymLink())
        return true;
    const QString aside = stageRoot + QLatin1Char('/') + kAside + finalPath.mid(finalRoot.size());
    if (!QDir().mkpath(QFileInfo(aside).absolutePath()) || !QFile::rename(finalPath, aside)) {
        qWarning() << Q_FUNC_INFO << "cannot move" << finalPath << "aside";
        return false;
    }
    moved.append({finalPath, aside});
    return true;
}

void OutputStaging::rollBack(const QList<QPair<QString, QString>> &placed,
                             const QList<QPair<QString, QString>> &aside)
{
    for (int i = placed.size() - 1; i >= 0; --i)
        if (!QFile::rename(placed[i].second, placed[i].first))
            qWarning() << Q_FUNC_INFO << "cannot take back" << placed[i].second;
    for (int i = aside.size() - 1; i >= 0; --i)
        if (!QFile::rename(aside[i].second, aside[i].first))
            qWarning() << Q_FUNC_INFO << "cannot restore" << aside[i].first << "from"
                       << aside[i].second;
}

bool OutputStaging::commit()
{
    if (!isActive())
        return true;
    const QString stagedOutput = toStage(output);
    // What goes into place, the index or project file last: until it is
    // there, no index names the new scans.
    QStringList items;
    if (project) {
        for (const QFileInfo &e : QDir(stageRoot).entryInfoList(
                 QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot, QDir::DirsFirst))
            if (e.fileName() != kAside && e.absoluteFilePath() != stagedOutput)
                items << e.absoluteFilePath();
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
            if (!rel.startsWith(kAside + QLatin1Char('/')) && path != stagedOutput && !stepBackup)
                items << path;
        }
    }

    QList<QPair<QString, QString>> aside, placed; // (final, elsewhere)
    for (const QString &staged : items) {
        const QString target = toFinal(staged);
        // Mostly nothing stands at the target yet: one call that refuses to
        // replace anything puts the file there. Otherwise what is there goes
        // aside first, and a missing folder is made.
        if (::renameat2(AT_FDCWD, QFile::encodeName(staged).constData(), AT_FDCWD,
                        QFile::encodeName(target).constData(), RENAME_NOREPLACE) == 0) {
            placed.append({staged, target});
            continue;
        }
        if (!moveAside(target, aside) || !QDir().mkpath(QFileInfo(target).absolutePath()) ||
            !QFile::rename(staged, target)) {
            qWarning() << Q_FUNC_INFO << "cannot move" << staged << "to" << target;
            rollBack(placed, aside);
            return false;
        }
        placed.append({staged, target});
    }
    if (QFileInfo::exists(stagedOutput)) {
        bool ok = true;
        if (project) {
            ok = moveAside(output, aside);
        } else {
            // The replaced index is kept as a numbered backup beside it.
            vyx::VYXx previous;
            previous.createNew(output);
            ok = previous.backupVyxx(output);
        }
        if (!ok || !QFile::rename(stagedOutput, output)) {
            qWarning() << Q_FUNC_INFO << "cannot move" << stagedOutput << "to" << output;
            rollBack(placed, aside);
            return false;
        }
    }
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
