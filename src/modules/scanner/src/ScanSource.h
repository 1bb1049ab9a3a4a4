#pragma once

#include "ScanSourceProperties.h"
#include "foundation/ScanSourceType.h"

#include <QList>
#include <QMap>
#include <QRectF>
#include <QString>
#include <QStringList>
#include <QtPlugin>

#include <opencv2/core/mat.hpp>

#include <memory>

class QDomDocument;
class QDomElement;
class ScanReaderPlugInManager;
namespace vyx {
class ScanLineBlock;
}

// One scan-file format, read (and possibly written) by a plug-in. Every plug-in
// has a single instance shared by all its users, so a user calls release when
// it takes the instance and again before it gives it back.
//
// Status codes of the operations that open or prepare something: 64 success,
// 0x8000 and 0x4000 out of memory, 0x400 a read error. A scan id of -1 means
// "any scan".
class ScanSource
{
public:
    // Scan structure codes of getScanStructure. The provider reads column
    // strips of every scan whose code is not 0; a cloud without a grid
    // reports 0 and is served whole, in chunks of points, to the conversion
    // of unordered points.
    enum ScanStructure : quint8
    {
        SCAN_UNSTRUCTURED = 0,
        SCAN_RECTILINEAR = 1
    };

    ScanSource();
    virtual ~ScanSource();

    virtual void setPlugInManager(std::shared_ptr<ScanReaderPlugInManager> manager);
    virtual void setProperties(const ScanSourceProperties &properties) = 0;
    virtual bool hasFileExtensions() = 0;
    virtual QString getFilterDescription() = 0;
    virtual int getType() = 0;
    virtual int getMaxImporters() = 0;
    virtual int getImportOption() = 0;
    virtual void setImportOption(int option) = 0;
    virtual void requestStop(bool stop) = 0;
    virtual void release() = 0;
    virtual QStringList getExtensions() = 0;
    virtual QString getName() = 0;
    virtual bool isOriginBased(qint64 id) = 0;
    virtual quint8 getScanStructure(qint64 id) = 0;
    virtual void getBoundingBox(qint64 id, cv::Mat &min, cv::Mat &max) = 0;
    virtual int open(QStringList &files) = 0;
    virtual int getScanCount() = 0;
    virtual void getScanIDs(QList<qint64> &ids) = 0;
    virtual QString getScanName(qint64 id) = 0;
    virtual QString getClusterName(qint64 id) = 0;
    virtual QString getScanInfo(qint64 id) = 0;
    // The input file that holds the scan, for a source opened on several
    // files; empty when the reader does not tell.
    virtual QString getScanFile(qint64 id);
    // Why reading a scan failed, as a sentence naming the file, when the
    // plug-in knows more than its status says (the first such failure since
    // the files were opened); empty otherwise.
    virtual QString readFailure();
    virtual int loadScan(qint64 id) = 0;
    virtual void releaseScan(qint64 id) = 0;
    // Writing is optional; a reader keeps these and answers "not supported".
    virtual int initOutput(const QString &target, std::shared_ptr<vyx::ScanLineBlock> first);
    virtual void writeScanLineBlock(std::shared_ptr<vyx::ScanLineBlock> block);
    virtual int finalizeOutput(bool separated);
    virtual bool hasReflectance(qint64 id) = 0;
    virtual bool hasColor(qint64 id) = 0;
    virtual bool isScanLoaded(qint64 id) = 0;
    virtual void finishReading() = 0;
    virtual void getRowsCols(qint64 id, int &rows, int &cols) = 0;
    virtual void getInclinometer(qint64 id, cv::Mat &inclinometer) = 0;
    virtual double getPointAccuracy(qint64 id) = 0;
    // Fills block with the next part of the scan. The block's row and column
    // range name the part to read (-1 for "the next part"); a null block or one
    // with empty point layers means the scan is exhausted.
    virtual int readScanLineBlock(qint64 id, std::shared_ptr<vyx::ScanLineBlock> &block) = 0;
    virtual void getScanMotion(qint64 id, cv::Mat &motion) = 0;

    static ScanSourceProperties getDefaultProperties();
    // Attributes that do not decode into a value keep the key's value and
    // are named in undecodable, when given, one sentence each.
    static void readProperties(ScanSourceProperties &properties, const QDomElement &element,
                               QStringList *undecodable = nullptr);
    static QDomElement writeProperties(const ScanSourceProperties &properties, QDomDocument &doc);
    static QString getTypeName(int type);

    QRectF getScanPositionsRect();
    void setColorDemand(bool reflectance, bool colour);

    // What the host asks of the reader: the plug-ins leave out the layers that
    // are not demanded.
    bool reflectanceDemand = true;
    bool colourDemand = true;
    // Scan motions (4x4 CV_64F, scan to project) by scan id, filled by the plug-in.
    QMap<qint64, cv::Mat> motions;

protected:
    std::shared_ptr<ScanReaderPlugInManager> plugInManager() const;

private:
    // Weak, because the manager holds every plug-in: a strong link both ways
    // would keep both alive past the program's end.
    std::weak_ptr<ScanReaderPlugInManager> m_manager;
};

#define ScanSource_iid "com.mireveld.Plugin.ScanSource/1.0"
Q_DECLARE_INTERFACE(ScanSource, ScanSource_iid)
