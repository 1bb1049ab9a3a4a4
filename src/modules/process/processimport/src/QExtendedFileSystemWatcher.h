#pragma once

#include <QFileSystemWatcher>
#include <QMap>
#include <QObject>
#include <QString>
#include <QStringList>

// Turns the bare "a folder changed" of the file-system watcher into three
// events: an entry was added, deleted or renamed. It keeps each watched
// folder's entry names and compares the folder with them on every change.
// The events carry bare entry names; receivers join them with the folder
// they asked to watch.
class QExtendedFileSystemWatcher : public QObject
{
    Q_OBJECT

public:
    QExtendedFileSystemWatcher();

    // Watches a folder (or a file, whose changes are not reported) and takes
    // the folder's entries as its snapshot.
    void addWatchDir(const QString &path);
    // Stops every watch; the snapshots stay.
    void removeAllWatches();

signals:
    void fileAdded(QString filepath);
    void fileDeleted(QString filepath);
    void fileRenamed(QString oldfilepath, QString newfilepath);

public slots:
    void directoryUpdated(const QString &path);
    void fileUpdated(const QString &path);

private:
    // Keyed by the path exactly as given to addWatchDir.
    QMap<QString, QStringList> snapshots_;
    QFileSystemWatcher watcher_;
};
