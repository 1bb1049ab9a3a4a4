#pragma once

#include <QString>

// The converter's "-vp": virtual panoramas from a camera trajectory, entered
// into a scan index beside its scans.
namespace virtualpanoramas {

struct Result
{
    // Panoramas entered; negative when none was, see parsable.
    int count = -1;
    // False when the trajectory or the index could not be read; true for a
    // failure to write (a full disk, an I/O error, no id left), whose reason
    // is in why.
    bool parsable = false;
    QString why;
    // The index was there when the run began and is gone when it is read:
    // another program packed or removed its project meanwhile (why tells).
    bool indexGone = false;
    // The index was put in place but its folder could not be synced: the
    // panoramas are in it, not known to be safe on the disk.
    bool enteredUnsafe = false;
};

// Reads the trajectory at xmlPath and enters one virtual panorama per usable
// image frame into the index at vyxxPath, each under a new id by the index's
// one rule (scanIdsNamedAround), with its image copied beside the index. All
// or nothing: when the index cannot be saved, the images this run copied go
// again.
Result insert(const QString &xmlPath, const QString &vyxxPath);

} // namespace virtualpanoramas
