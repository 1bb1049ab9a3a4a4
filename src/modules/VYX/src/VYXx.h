#pragma once

#include <QDomDocument>
#include <QDomElement>
#include <QList>
#include <QMap>
#include <QString>
#include <QStringList>
#include <QUuid>

#include <opencv2/core.hpp>

namespace vyx {

// The .vyxx scan index held as an XML document, with typed access to its
// scan entries. Not synchronised: one thread at a time.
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

protected:
    QString folder() const;
    QString childText(qint64 id, const QString &name);
    void setChildText(qint64 id, const QString &name, const QString &text);
    static void setElementText(QDomElement element, const QString &text);
    static QDomDocument newDocument();

    QDomDocument document;
    QMap<qint64, QDomElement> scans;
    QString path;
    cv::Mat projectMotion;
};

class VYXx : public VYXxBase
{
public:
    explicit VYXx(const QString &path = QString());
    ~VYXx() override;

    int getScanStatus(qint64 id) override;

    // Drops the scan's entry; its file is deleted too when removeFile is set.
    bool removeScan(qint64 id, bool removeFile);

    bool checkIntegrity(bool openFiles);
    static bool checkFileIntegrity(const QString &vyxxPath, bool openFiles);
};

} // namespace vyx
