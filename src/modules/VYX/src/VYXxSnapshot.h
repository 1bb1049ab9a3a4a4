#pragma once

#include <QDomDocument>
#include <QDomElement>
#include <QHash>
#include <QList>
#include <QString>

namespace vyx {

// What a scan index held when this program last read or wrote its file, scan
// entry by scan entry, and which file that was. Other programs save the same
// index meanwhile (a converter serving a client, the desktop, a second
// converter); with the snapshot a save tells its own changes from theirs and
// takes theirs in instead of writing over them.
class VYXxSnapshot
{
public:
    // Records doc as the content of the file at path as it is on disk now.
    void take(const QDomDocument &doc, const QString &path);
    void clear();
    // Whether the snapshot is of the file at path, and whether that file has
    // been replaced or changed since (a save renames a new file into place).
    bool isOf(const QString &path) const;
    bool fileChanged() const;
    // Whether the file was there when the snapshot was taken and is gone now.
    bool fileRemoved() const;

    struct Merged
    {
        QList<QDomElement> added;   // scan entries now in the document
        QList<QDomElement> removed; // scan entries no longer in it
        bool restTaken = false;     // everything besides the scans came from disk
    };
    // Takes into ours what disk (the file's present document) changed since
    // the snapshot: scans another program added, changed or removed where
    // ours left them as they were, and the rest of the index where ours did
    // not change it. False, with ours untouched and the reason in why, when
    // both changed one scan or the rest differently, when one removed a scan
    // the other changed, or when a scan the other program added carries the
    // id of another scan here.
    bool merge(QDomDocument &ours, const QDomDocument &disk, Merged &merged, QString *why) const;

    // Identity of a scan entry across programs: its uuid, else its id.
    static QString keyOf(const QDomElement &scan);
    // The scan entries of doc by their identity, each as a text that two
    // parses of one file give alike.
    static QHash<QString, QString> entriesOf(const QDomDocument &doc);

private:
    struct Stamp
    {
        bool exists = false;
        quint64 device = 0;
        quint64 inode = 0;
        qint64 size = 0;
        qint64 modifiedNs = 0;
        bool operator==(const Stamp &o) const
        {
            return exists == o.exists && device == o.device && inode == o.inode && size == o.size &&
                   modifiedNs == o.modifiedNs;
        }
    };
    static Stamp stampOf(const QString &path);

    QString path;
    Stamp stamp;
    QHash<QString, QString> entries; // key -> canonical text of the entry
    QString rest;                    // canonical text of everything but the scans
    bool valid = false;
};

// An advisory lock on the folder of an index file, held while the file is
// read (shared) or compared and replaced (exclusive): programs that save one
// index take turns, and none reads a file half replaced. Released when the
// object goes; a folder that cannot be locked is logged and left unlocked.
class VYXxFolderLock
{
public:
    VYXxFolderLock(const QString &indexPath, bool exclusive);
    ~VYXxFolderLock();
    VYXxFolderLock(const VYXxFolderLock &) = delete;
    VYXxFolderLock &operator=(const VYXxFolderLock &) = delete;

private:
    int fd = -1;
};

} // namespace vyx
