#pragma once

#include "LASHeader.h"
#include "LASWriter.h"
#include "ScanSource.h"

#include <QFile>
#include <QObject>

#include <atomic>

// Reads uncompressed LAS files, versions 1.0 to 1.4, point formats 0-3 and
// 6-8: position through the header's scale and offset (projected coordinates
// stay as they are), intensity and colour mapped from the ranges of the
// "ssp_lasminInt"/"ssp_lasmaxInt" and "ssp_lasminColor"/"ssp_lasmaxColor"
// properties to bytes. Each file is one cloud without grid or scanner frame,
// served whole in chunks of points to the conversion of unordered points.
//
// It also writes LAS 1.2 files of point format 0 or, with colour, 2.
class LASScanSource : public QObject, public ScanSource
{
    Q_OBJECT
    Q_PLUGIN_METADATA(IID ScanSource_iid)
    Q_INTERFACES(ScanSource)

public:
    LASScanSource();
    ~LASScanSource() override;

    void setProperties(const ScanSourceProperties &properties) override;
    bool hasFileExtensions() override { return true; }
    QString getFilterDescription() override { return QStringLiteral("LAS"); }
    int getType() override { return SST_LAS; }
    int getMaxImporters() override { return 1; }
    int getImportOption() override { return m_importOption; }
    void setImportOption(int option) override { m_importOption = option; }
    void requestStop(bool stop) override { m_stop = stop; }
    void release() override;
    QStringList getExtensions() override { return {QStringLiteral("las")}; }
    QString getName() override { return QStringLiteral("LAS Reader"); }
    bool isOriginBased(qint64 id) override { return false; }
    quint8 getScanStructure(qint64 id) override { return SCAN_UNSTRUCTURED; }
    void getBoundingBox(qint64 id, cv::Mat &min, cv::Mat &max) override;
    int open(QStringList &files) override;
    int getScanCount() override { return m_clouds.size(); }
    void getScanIDs(QList<qint64> &ids) override;
    QString getScanName(qint64 id) override;
    QString getClusterName(qint64 id) override { return QString(); }
    QString getScanInfo(qint64 id) override;
    int loadScan(qint64 id) override;
    void releaseScan(qint64 id) override;
    int initOutput(const QString &target, std::shared_ptr<vyx::ScanLineBlock> first) override;
    void writeScanLineBlock(std::shared_ptr<vyx::ScanLineBlock> block) override;
    int finalizeOutput(bool separated) override;
    bool hasReflectance(qint64 id) override { return cloud(id) || (id < 0 && !m_clouds.isEmpty()); }
    bool hasColor(qint64 id) override;
    bool isScanLoaded(qint64 id) override { return id >= 0 && id == m_loaded; }
    void finishReading() override { m_file.close(); }
    void getRowsCols(qint64 id, int &rows, int &cols) override;
    void getInclinometer(qint64 id, cv::Mat &inclinometer) override { inclinometer = cv::Mat(); }
    double getPointAccuracy(qint64 id) override { return 0.0; }
    int readScanLineBlock(qint64 id, std::shared_ptr<vyx::ScanLineBlock> &block) override;
    void getScanMotion(qint64 id, cv::Mat &motion) override;

private:
    struct Cloud
    {
        QString file;
        QString name;
        LASHeader header;
        // Colour values [0, colourMax] map onto 0..255 unless the user set a
        // range; 0 until the first points have been looked at.
        double colourMax = 0.0;
    };

    Cloud *cloud(qint64 id);
    int readPoints(const Cloud &c, qint64 first, qint64 last, vyx::ScanLineBlock &block);
    // Tells 8-bit colours stored in the 16-bit fields from the first points.
    void findColourRange(Cloud &c);

    QList<Cloud> m_clouds;
    ScanSourceProperties m_properties;
    QFile m_file;
    qint64 m_loaded = -1;
    qint64 m_nextPoint = 0;
    int m_importOption = 0;
    LASWriter m_writer;
    std::atomic<bool> m_stop{false};
};
