/*
 * Derives named events from the set difference between a folder's stored listing and a fresh one.
 * addWatchDir stores the first listing; each directoryChanged signal then runs directoryUpdated,
 * which compares, replaces the listing and emits. Changes between two notifications show only as
 * their sum: a file created and removed in between gives no event.
 */
#include "QExtendedFileSystemWatcher.h"

#include <QDebug>
#include <QDir>
#include <QFileInfo>
#include <QSet>

namespace {

QStringList entriesOf(const QString &folder)
{
    return QDir(folder).entryList(QDir::Files | QDir::AllDirs | QDir::NoDotAndDotDot,
                                  QDir::DirsFirst);
}

QSet<QString> toSet(const QStringList &names)
{
    return QSet<QString>(names.begin(), names.end());
}

} // namespace

QExtendedFileSystemWatcher::QExtendedFileSystemWatcher()
{
    connect(&watcher_, &QFileSystemWatcher::directoryChanged, this,
            &QExtendedFileSystemWatcher::directoryUpdated);
    connect(&watcher_, &QFileSystemWatcher::fileChanged, this,
            &QExtendedFileSystemWatcher::fileUpdated);
}

void QExtendedFileSystemWatcher::addWatchDir(const QString &path)
{
    qDebug() << "Add to watch: " << path;
    watcher_.addPath(path);
    // Entries already present go into the snapshot and give no fileAdded; a receiver that needs
    // them must list the folder itself.
    if (QFileInfo(path).isDir())
        snapshots_.insert(path, entriesOf(path));
}

void QExtendedFileSystemWatcher::removeAllWatches()
{
    // Qt prints a warning when removePaths gets an empty list.
    if (!watcher_.directories().isEmpty())
        watcher_.removePaths(watcher_.directories());
    if (!watcher_.files().isEmpty())
        watcher_.removePaths(watcher_.files());
}

void QExtendedFileSystemWatcher::directoryUpdated(const QString &path)
{
    QStringList &snapshot = snapshots_[path];
    const QSet<QString> before = toSet(snapshot);
    const QStringList now = entriesOf(path);
    const QSet<QString> after = toSet(now);
    const QSet<QString> added = after - before;
    const QSet<QString> deleted = before - after;
    // Taken before any signal, so a receiver that looks again sees the new state.
    snapshot = now;

    if (!added.isEmpty() && deleted.isEmpty()) {
        // Names arrive in the set's order, which is not sorted.
        for (const QString &name : added)
            emit fileAdded(name);
    } else if (!deleted.isEmpty() && added.isEmpty()) {
        for (const QString &name : deleted)
            emit fileDeleted(name);
    } else if (added.size() == 1 && deleted.size() == 1) {
        // One name gone and one new counts as a rename: {a, b} becoming {a, c} emits
        // fileRenamed(b, c).
        emit fileRenamed(*deleted.cbegin(), *added.cbegin());
    }
    // Several additions together with deletions are ambiguous: nothing is told.
}

void QExtendedFileSystemWatcher::fileUpdated(const QString &)
{}
