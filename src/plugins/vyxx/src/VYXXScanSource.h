#pragma once

#include "ScanSourceBase.h"

#include <QHash>
#include <QObject>

#include <memory>

namespace vyx {
class VYXReader;
}

// One scan of a scan index, as the index describes it.
struct VYXXScan
{
    // The scan's id in this source: its id in the index, as jobs and
    // elements name it (see VYXXScanSource for several indexes).
    qint64 id = -1;
    QString index;
    qint64 indexId = -1;
    QString file;
    QString name;
    QString cluster;
    bool enabled = true;
    bool origin = true;
    bool reflectance = false;
    bool colour = false;
    int rows = 0;
    int cols = 0;
    cv::Mat motion;
    cv::Mat inclinometer;
    double accuracy = 0.0;
    // Why the scan cannot be read (no file yet, no grid, no motion); empty
    // while it can.
    QString error;
};

// Reads the scans of converted projects through their scan index (.vyxx).
//
// A scan is known by its id in the index, never by its place: jobs, elements
// and the desktop name scans by those ids, and an index that has lived (a
// scan removed, disabled or still to be rendered) numbers its scans with
// gaps. Every entry of the index is known to the source; getScanIDs lists
// the enabled scans that can be read, which is what "every scan" means, while
// a disabled scan is still read when a job names it. An id that names no
// entry, or one that cannot be read, fails loadScan with the reason logged,
// so a job never gets another scan's points in its place. When several
// indexes are opened, a later one whose ids meet ids already taken has its
// ids numbered on past the largest one taken.
//
// Row/column scans are served in the scanner's frame with their motion from
// the index; cube files of unordered points in the frame they were stored in.
// Both are grids, read in column strips through the VYX reader.
class VYXXScanSource : public QObject, public ScanSourceBase
{
    Q_OBJECT
    Q_PLUGIN_METADATA(IID ScanSource_iid)
    Q_INTERFACES(ScanSource)

public:
    VYXXScanSource();
    ~VYXXScanSource() override;

    void release() override;
    int getScanCount() override;
    void getScanIDs(QList<qint64> &ids) override;
    QString getScanName(qint64 id) override;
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
    // Every entry of one index, readable or not, under its id.
    bool indexFile(const QString &path) override;

private:
    using Scan = VYXXScan;

    // The entry of id, null when the indexes hold none.
    const Scan *scan(qint64 id) const;
    // The entry of id when it can be read, null (with the reason logged)
    // when it cannot.
    const Scan *readable(qint64 id) const;
    // Whether a scan is one of those getScanIDs lists.
    static bool listed(const Scan &s) { return s.enabled && s.error.isEmpty(); }

    QList<Scan> m_scans;
    QHash<qint64, int> m_position;
    std::unique_ptr<vyx::VYXReader> m_reader;
};
