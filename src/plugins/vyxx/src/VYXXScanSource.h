#pragma once

#include "ScanListSource.h"

#include <QObject>

#include <memory>

namespace vyx {
class VYXReader;
}

// One scan of a scan index, as the index describes it.
struct VYXXScan
{
    QString index;
    qint64 indexId = -1;
    QString file;
    QString name;
    QString cluster;
    bool origin = true;
    bool reflectance = false;
    bool colour = false;
    int rows = 0;
    int cols = 0;
    cv::Mat motion;
    cv::Mat inclinometer;
    double accuracy = 0.0;
};

// Reads the scans of converted projects through their scan index (.vyxx):
// every enabled scan whose VYX file exists becomes one scan of the source,
// numbered from 0 in the index's order (several indexes follow each other).
// Row/column scans are served in the scanner's frame with their motion from
// the index; cube files of unordered points in the frame they were stored in.
// Both are grids, read in column strips through the VYX reader.
class VYXXScanSource : public QObject, public ScanListSource<VYXXScan>
{
    Q_OBJECT
    Q_PLUGIN_METADATA(IID ScanSource_iid)
    Q_INTERFACES(ScanSource)

public:
    VYXXScanSource();
    ~VYXXScanSource() override;

    void release() override;
    bool isOriginBased(qint64 id) override;
    quint8 getScanStructure(qint64 id) override { return SCAN_RECTILINEAR; }
    QString getClusterName(qint64 id) override;
    QString getScanInfo(qint64 id) override;
    int loadScan(qint64 id) override;
    void releaseScan(qint64 id) override;
    bool hasReflectance(qint64 id) override;
    bool hasColor(qint64 id) override;
    void getRowsCols(qint64 id, int &rows, int &cols) override;
    void getInclinometer(qint64 id, cv::Mat &inclinometer) override;
    double getPointAccuracy(qint64 id) override;
    int readScanLineBlock(qint64 id, std::shared_ptr<vyx::ScanLineBlock> &block) override;
    void getScanMotion(qint64 id, cv::Mat &motion) override;

protected:
    // The enabled scans of one index whose file, grid and motion are there.
    bool indexFile(const QString &path) override;

private:
    using Scan = VYXXScan;

    std::unique_ptr<vyx::VYXReader> m_reader;
};
