#pragma once

#include <QSet>
#include <QString>
#include <QStringList>

namespace vyx {
class VYXx;
}

// The name of a scan file held for a scan while it is written: an empty file
// at the name, locked by the process that holds it. Another program writing
// into the folder is refused the name; once the holder is gone, however it
// ended, the lock goes with it, so whoever opens the project next sees which
// empty files no one holds any more and gives them back.
class ScanReservation
{
public:
    ScanReservation() = default;
    ~ScanReservation();
    ScanReservation(const ScanReservation &) = delete;
    ScanReservation &operator=(const ScanReservation &) = delete;

    // Takes the name; false with the reason when a file is there already or
    // none can be made.
    bool take(const QString &path, QString *why);
    bool isHeld() const { return fd >= 0; }
    QString path() const { return held; }
    // The scan was entered: its file stays, the lock goes.
    void keep();
    // The scan was not entered: the file at the name (the empty reservation
    // or the scan's own, never indexed) goes, and what a writer left beside
    // it under the name.
    void giveBack();

    // Empty scan files of the folder whose holder is gone and that no entry
    // names (namedFiles: absolute paths), with what writers left beside them,
    // are removed; returns the names given back.
    static QStringList settleFolder(const QString &folder, const QSet<QString> &namedFiles);
    // The same for the folder of the index at indexPath, with the files its
    // entries name; logs what it gave back.
    static QStringList settleBesideIndex(const QString &indexPath);
    // The same for an index read already.
    static QStringList settleBesideIndex(vyx::VYXx &index);
    // Names of the folder held by living writers: scans being written now.
    static QStringList heldIn(const QString &folder);

private:
    int fd = -1;
    QString held;
};
