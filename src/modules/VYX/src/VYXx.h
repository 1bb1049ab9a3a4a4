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
// (false, the file untouched) when both changed one thing differently.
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
    bool saveXMLFile(const QString &path = QString());
    bool backupVyxx(const QString &path);
    double getVersion() const;
    QDomElement getScanElement(qint64 id);

    QString getPath() const { return path; }
    QDomDocument &getDocument() { return document; }

    QList<qint64> getScanIDs() const;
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
    // index in another folder are copied beside this one. All or nothing:
    // on failure the document is as it was.
    bool insertVYXX(const QStringList &paths);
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
    // Makes the ids of all "Scan" elements below "Scans" unique and maps them.
    void makeUniqueIds();

    QDomDocument document;
    QMap<qint64, QDomElement> scans;
    QString path;
    cv::Mat projectMotion;

private:
    // Called with the folder locked: takes another program's changes to the
    // file at target into the document; false when they conflict.
    bool takeChangesOnDisk(const QString &target);

    VYXxSnapshot snapshot;
};

class VYXx : public VYXxBase
{
public:
    explicit VYXx(const QString &path = QString());
    ~VYXx() override;

    int getScanStatus(qint64 id) override;

    // Drops the scan's entry; its file is deleted too when removeFile is set.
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
