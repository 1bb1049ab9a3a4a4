#pragma once

#include <QFile>
#include <QString>

namespace vyx {

// A file written under a temporary name beside its target and renamed over
// it by commit(), as QSaveFile does, so the target is either the old file or
// the whole new one. QSaveFile always syncs before the rename; here the sync
// may be left to the caller, who writes many small files (the cubes of a
// cloud) and syncs their folder once when all are written.
class ReplacingFile : public QFile
{
public:
    ReplacingFile(const QString &target, bool syncOnCommit);
    ~ReplacingFile() override;

    // Creates the temporary file; the target is not touched.
    bool open(OpenMode mode) override;
    // Flushes, syncs when asked and renames over the target; on any failure
    // the temporary file goes and the target stays as it was.
    bool commit();
    void cancelWriting();
    QString targetName() const { return target; }
    // Hands what was written since the last call to the disk without
    // waiting for it, when the commit is to sync: a file written over
    // seconds is then mostly on the disk by its commit, whose sync would
    // otherwise wait for all of it at the end of the work.
    void startWriteBack();

private:
    QString target;
    bool syncOnCommit;
    qint64 handedToDisk = 0; // bytes from the start whose write-back was started
};

} // namespace vyx
