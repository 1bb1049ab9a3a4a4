#pragma once

#include <QFileSystemWatcher>
#include <QMap>
#include <QSet>
#include <QString>

// A file-system watcher that also tells which files appeared in a watched
// folder, not only that the folder changed.
class QExtendedFileSystemWatcher : public QFileSystemWatcher
{
    Q_OBJECT

public:
    explicit QExtendedFileSystemWatcher(QObject *parent = nullptr);

    bool addPath(const QString &path);
    void removeAllPaths();

signals:
    void fileAdded(const QString &path);

private:
    void onDirectoryChanged(const QString &path);

    // Per watched folder, the files seen so far.
    QMap<QString, QSet<QString>> known;
};
