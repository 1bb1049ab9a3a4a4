#pragma once

#include <QDomDocument>
#include <QDomElement>
#include <QList>
#include <QMap>
#include <QString>
#include <QStringList>
#include <QUuid>

#include "VYXxSnapshot.h"

#include <opencv2/core.hpp>

namespace vyx {

// The program that writes scan indexes, as their "Created" entry names it.
// Each program sets it once at start; until then the application's name
// stands with version 0.
void setCreatingProgram(const QString &name, double version, double revision);

// The .vyxx scan index held as an XML document, with typed access to its
// scan entries. Not synchronised: one thread at a time. Other programs may
// write the same file meanwhile: a save takes in the scans they added,
// changed or removed since this object read or last wrote it, and refuses
// (false, the file untouched, the reason in saveRefusal) when both changed
// one thing differently. A save replaces the file in one rename, so a
// process killed at any moment leaves the old index or the new one whole;
// the next read settles what such a save left beside it.
class VYXxBase
{
public:
    enum StatusFlag
    {
        ScanDisabled = 0x1,
        ScanRegistered = 0x4,
        ScanExtern = 0x8,
        ScanOrigin = 0x40,
        ScanVirtual = 0x80,
        ScanNone = 0x100
    };

    explicit VYXxBase(const QString &path = QString());
    virtual ~VYXxBase();

    virtual int getScanStatus(qint64 id) = 0;

    // The largest standard cube edge (metres) whose 20-bit coordinates still
    // hold maxError.
    static double cubeSize(double maxError);

    bool createNew(const QString &path);
    bool readXMLFile(const QString &path);
    // Why the last read failed, for the program's own refusal: the file is
    // missing or was removed while the read waited for another program
    // (its project packed or removed), or it does not read. Empty after a
    // read that succeeded.
    QString readRefusal() const { return readFailure; }
    bool saveXMLFile(const QString &path = QString());
    // Why the last save wrote nothing: for a clash with another program's
    // save, which of its changes was kept and that none of this object's
    // was written. Empty after a save that wrote the file.
    QString saveRefusal() const { return refusal; }
    // Whether the last save that failed did put the new index in place and
    // only could not sync its folder: the file names what was saved, yet a
    // crash may still bring back the one before.
    bool replacedWithoutSync() const { return unsynced; }
    // What the last save took in from another program's save of the file:
    // entries now in the document (their own or new ones), entries gone from
    // it, and whether the rest of the index came from disk. Empty when the
    // save met no change of another program. The document holds it also
    // when the write itself failed afterwards.
    const VYXxSnapshot::Merged &changesTakenIn() const { return takenIn; }
    // Reads the file again when another program replaced or changed it since
    // this object read or wrote it; changes not saved here are dropped. True
    // when the document is the file's now.
    bool readAgainIfChanged();
    bool backupVyxx(const QString &path);
    // Settles what a save of the index at path that was cut short left beside
    // it (reading does so too), and logs what it did: for a program that
    // looks for the file before it reads it.
    static void settleIndex(const QString &path);
    double getVersion() const;
    QDomElement getScanElement(qint64 id);

    QString getPath() const { return path; }
    QDomDocument &getDocument() { return document; }

    QList<qint64> getScanIDs() const;
    // Whether any scan entry of the document has this id, also one that
    // reading left unmapped (its file missing, no FilePath).
    bool holdsScanId(qint64 id) const;
    // An id for a new scan: above every id that an entry of the document
    // names, readable or not, and above every id of alsoNamed (the ids the
    // project's jobs and elements still name, scanIdsNamedAround), so that
    // nothing that named a scan before ever reaches a newcomer. -1 when that
    // id would lie beyond kMaxScanId: no id is left, and none wraps around.
    qint64 newScanId(const QList<qint64> &alsoNamed = QList<qint64>()) const;
    QStringList getScanNames();
    QString getScanName(qint64 id);
    void setScanName(qint64 id, const QString &name);
    QString getScanFilePath(qint64 id);
    bool setScanFilePath(qint64 id, QString path);
    cv::Mat getScanMotion(qint64 id, const cv::Mat &projectMotionIn);
    QList<cv::Mat> getScanMotions(const cv::Mat &projectMotionIn);
    void setScanMotion(qint64 id, const cv::Mat &motion);
    cv::Mat getProjectMotion() const { return projectMotion.clone(); }
    void setProjectMotion(const cv::Mat &motion);
    bool applyProjectMotion();
    bool getRowColCount(qint64 id, int &rows, int &cols);
    bool setRowColCount(qint64 id, int rows, int cols);
    qint64 getPointCount(qint64 id);
    int getScanDataType(qint64 id);
    bool hasDataType(qint64 id, int layerType);
    bool setDataType(qint64 id, int layerType);
    QList<double> getScanCubeSizes();
    QString getScanCluster(qint64 id);
    void setScanCluster(qint64 id, const QString &name);
    QUuid getScanUuid(qint64 id);
    cv::Mat getInclinometer(qint64 id);
    int getLevelOfDetail(qint64 id);
    double getPointAccuracy(qint64 id);
    void setPointAccuracy(qint64 id, double value);
    QString getPreview(qint64 id, bool absolute);
    void setPreview(qint64 id, const QString &previewPath, bool relative);
    QStringList getReferences(qint64 id, int type);
    bool addReference(qint64 id, const QString &refPath, int type, bool relative);
    static QString referenceTypeName(int type);
    bool setCompression(qint64 id, float version);
    bool isUpright(qint64 id);
    void setUpright(qint64 id, bool upright);
    bool isVirtual(qint64 id);
    void setScanStatus(qint64 id, int flags);

    // Merges the scans of every listed index into this one; scan files of an
    // index in another folder are copied beside this one, and go again with
    // this object unless a save put an index that names them in place. A
    // merged scan keeps its id when that is above every id this index,
    // alsoNamed and the jobs of the projects around it (scanIdsNamedAround)
    // name and not beyond kMaxScanId, else it gets the next one above them;
    // a merge with no id left for each merged scan fails. All or nothing: on
    // failure the document is as it was.
    bool insertVYXX(const QStringList &paths, const QList<qint64> &alsoNamed = QList<qint64>());
    // Base names of the other index's scan files that this index also holds.
    QStringList getDuplicateScans(const QString &otherPath);
    // Deletes an index file, its own backups and, when asked, its scan files.
    static bool removeVYXX(const QString &vyxxPath, bool removeScanFiles);

    // Bounding box (4x2: min and max columns) of the scan positions, for one
    // id or all (negative id); empty when no scan has a readable motion.
    cv::Mat getProjectBoundingBox(qint64 id, bool withRanges);
    void getScansInfo(qint64 &pointCount, bool &rectLinear, bool &cube, bool &reflectance,
                      bool &color, bool &inclinometer);
    // Fills a fresh entry as a virtual panorama.
    bool setVirtualPanorama(qint64 id);

protected:
    QString folder() const;
    QString childText(qint64 id, const QString &name);
    void setChildText(qint64 id, const QString &name, const QString &text);
    static void setElementText(QDomElement element, const QString &text);
    static QDomDocument newDocument();
    // The scan's file on this system: also a path written on Windows
    // (backslashes, a drive letter, other letter case) is found when the file
    // lies where the index says or beside the index. Empty when not found.
    QString locateScanFile(qint64 id);
    // Makes the ids of all "Scan" elements below "Scans" unique and maps them:
    // the first firstMerged entries keep theirs; a later one keeps its id
    // only when it is at least floor, at most kMaxScanId and not taken, else
    // takes the next free id from floor on.
    void makeUniqueIds(int firstMerged = 0, qint64 floor = 0);

    QDomDocument document;
    QMap<qint64, QDomElement> scans;
    QString path;
    cv::Mat projectMotion;

private:
    // Called with the folder locked: takes another program's changes to the
    // file at target into the document; false when they conflict.
    bool takeChangesOnDisk(const QString &target);
    // The index at target as it is now, kept as its next numbered backup by a
    // second name (a copy where links are not to be had).
    bool keepBackup(const QString &target);
    // Called once a save put the index in place: removes the files of
    // removed scans whose entries the saved index no longer holds.
    void removeFilesOfRemovedScans();

protected:
    // Files of scans removed from the document, by the scan's key: they go
    // only once an index without the scan is in place.
    QMap<QString, QStringList> filesToRemove;

private:
    VYXxSnapshot snapshot;
    QString refusal;
    QString readFailure;
    bool unsynced = false;
    // Scan files merges copied in since the last save that wrote the index.
    QStringList mergedCopies;
    VYXxSnapshot::Merged takenIn;
};

class VYXx : public VYXxBase
{
public:
    explicit VYXx(const QString &path = QString());
    ~VYXx() override;

    int getScanStatus(qint64 id) override;

    // Drops the scan's entry. With removeFile its file and preview go too,
    // but only once a save has put an index without the entry in place: a
    // save that is refused, or never made, leaves them.
    bool removeScan(qint64 id, bool removeFile);
    // Renames the scan and its file; saves the index.
    bool renameScan(qint64 id, QString newName, QString newFileName);

    // True when every enabled scan is registered with a readable motion and
    // the registration, if any, is done.
    bool isRegistered();
    // Removes entries whose file is missing or doubled and renames double
    // names; returns the names concerned. Does not save.
    QStringList repair();
    QStringList getMissingScanFiles(bool names);

    bool checkIntegrity(bool openFiles);
    static bool checkFileIntegrity(const QString &vyxxPath, bool openFiles);
};

} // namespace vyx
