#include "QExtendedFileSystemWatcher.h"

#include <QDir>
#include <QFileInfo>

namespace {
QSet<QString> filesIn(const QString &folder)
{
    const QStringList names = QDir(folder).entryList(QDir::Files | QDir::Hidden);
    return QSet<QString>(names.begin(), names.end());
}
} // namespace

QExtendedFileSystemWatcher::QExtendedFileSystemWatcher(QObject *parent) : QFileSystemWatcher(parent)
{
    connect(this, &QFileSystemWatcher::directoryChanged, this,
            &QExtendedFileSystemWatcher::onDirectoryChanged);
}

bool QExtendedFileSystemWatcher::addPath(const QString &path)
{
    if (!QFileSystemWatcher::addPath(path))
        return false;
    if (QFileInfo(path).isDir())
        known.insert(path, filesIn(path));
    return true;
}

void QExtendedFileSystemWatcher::removeAllPaths()
{
    const QStringList all = files() + directories();
    if (!all.isEmpty())
        removePaths(all);
    known.clear();
}

void QExtendedFileSystemWatcher::onDirectoryChanged(const QString &path)
{
    auto it = known.find(path);
    if (it == known.end())
        return;
    const QSet<QString> now = filesIn(path);
    QStringList added;
    for (const QString &name : now)
        if (!it->contains(name))
            added << QDir(path).filePath(name);
    *it = now;
    added.sort();
    for (const QString &file : added)
        emit fileAdded(file);
}
