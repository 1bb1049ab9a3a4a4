#pragma once

#include "PotreeWriter.h"
#include "ScanSourceBase.h"

#include <QObject>

// Writes Potree point clouds for the web export's point-cloud pages: the
// target "out.potree" names the folder that receives "cloud.js" and its
// octree. Reading Potree clouds is not offered.
class PotreeScanSource : public QObject, public ScanSourceBase
{
    Q_OBJECT
    Q_PLUGIN_METADATA(IID ScanSource_iid)
    Q_INTERFACES(ScanSource)

public:
    PotreeScanSource();
    ~PotreeScanSource() override;

    int open(QStringList &files) override;
    int getScanCount() override { return 0; }
    QString getScanName(qint64) override { return QString(); }
    QString getScanInfo(qint64) override { return QString(); }
    int loadScan(qint64) override;
    void getRowsCols(qint64, int &rows, int &cols) override { rows = cols = 0; }
    int readScanLineBlock(qint64, std::shared_ptr<vyx::ScanLineBlock> &block) override;
};
