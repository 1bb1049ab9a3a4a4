#pragma once

#include "PotreeWriter.h"
#include "ScanSource.h"

#include <QObject>

#include <atomic>

// Writes Potree point clouds for the web export's point-cloud pages: the
// target "out.potree" names the folder that receives "cloud.js" and its
// octree. Reading Potree clouds is not offered.
class PotreeScanSource : public QObject, public ScanSource
{
    Q_OBJECT
    Q_PLUGIN_METADATA(IID ScanSource_iid)
    Q_INTERFACES(ScanSource)

public:
    PotreeScanSource() = default;
    ~PotreeScanSource() override;

    void setProperties(const ScanSourceProperties &properties) override
    {
        m_properties = properties;
    }
    bool hasFileExtensions() override { return true; }
    QString getFilterDescription() override { return QStringLiteral("Potree"); }
    int getType() override { return SST_POTREE; }
    int getMaxImporters() override { return 1; }
    int getImportOption() override { return 0; }
    void setImportOption(int) override {}
    void requestStop(bool stop) override { m_stop = stop; }
    void release() override { m_writer.discard(); }
    QStringList getExtensions() override { return {QStringLiteral("potree")}; }
    QString getName() override { return QStringLiteral("Potree Writer"); }
    bool isOriginBased(qint64) override { return false; }
    quint8 getScanStructure(qint64) override { return SCAN_UNSTRUCTURED; }
    void getBoundingBox(qint64, cv::Mat &min, cv::Mat &max) override;
    int open(QStringList &files) override;
    int getScanCount() override { return 0; }
    void getScanIDs(QList<qint64> &ids) override { ids.clear(); }
    QString getScanName(qint64) override { return QString(); }
    QString getClusterName(qint64) override { return QString(); }
    QString getScanInfo(qint64) override { return QString(); }
    int loadScan(qint64) override;
    void releaseScan(qint64) override {}
    int initOutput(const QString &target, std::shared_ptr<vyx::ScanLineBlock> first) override;
    void writeScanLineBlock(std::shared_ptr<vyx::ScanLineBlock> block) override;
    int finalizeOutput(bool separated) override;
    bool hasReflectance(qint64) override { return false; }
    bool hasColor(qint64) override { return false; }
    bool isScanLoaded(qint64) override { return false; }
    void finishReading() override {}
    void getRowsCols(qint64, int &rows, int &cols) override { rows = cols = 0; }
    void getInclinometer(qint64, cv::Mat &inclinometer) override { inclinometer = cv::Mat(); }
    double getPointAccuracy(qint64) override { return 0.0; }
    int readScanLineBlock(qint64, std::shared_ptr<vyx::ScanLineBlock> &block) override;
    void getScanMotion(qint64, cv::Mat &motion) override { motion = cv::Mat(); }

private:
    ScanSourceProperties m_properties;
    PotreeWriter m_writer;
    std::atomic<bool> m_stop{false};
};
