/*
 * Stands in for a scan reader without opening a file: a test fills scans, runs the code that reads
 * from a scan source, then checks loaded, requestedColumns and releases. loadScan rewinds the read
 * position, and each readScanLineBlock call builds one block of whole columns on the spot and
 * moves that position on. The position belongs to the object and not to an id, so scans have to be
 * read one after another, each after its own loadScan.
 */
#pragma once

#include "ScanSource.h"
#include "VYXchunk.h"

#include <QMutex>

#include <functional>

// A scan source held in memory: each scan is a rows x cols grid whose cell
// (r, c) has X = c, Y = r, Z = scan id, so a test can tell from a block which
// cells it carries. Records the calls the provider makes.
class FakeScanSource : public ScanSource
{
public:
    struct Scan
    {
        int rows = 4;
        int cols = 10;
        cv::Mat motion = cv::Mat::eye(4, 4, CV_64F);
        int loadStatus = 64;
        quint8 structure = SCAN_RECTILINEAR;
        bool originBased = true;
        int chunkCols = 3; // columns per block when the caller names no range
    };

    // A scan's id is its index here. The getters look it up with value(), so an id outside the
    // list gets a default Scan, a loadable 4 x 10 grid, and does not fail.
    QList<Scan> scans;
    QList<qint64> loaded;
    QList<std::pair<int, int>> requestedColumns;
    int releases = 0;
    // Called before every block is read; a test uses it to stop a run.
    std::function<void(qint64 id, int block)> beforeRead;

    void setProperties(const ScanSourceProperties &) override {}
    bool hasFileExtensions() override { return true; }
    QString getFilterDescription() override { return QStringLiteral("Fake"); }
    int getType() override { return SST_SIM; }
    int getMaxImporters() override { return 1; }
    int getImportOption() override { return 0; }
    void setImportOption(int) override {}
    void requestStop(bool) override {}
    void release() override { ++releases; }
    QStringList getExtensions() override { return {QStringLiteral("fake")}; }
    QString getName() override { return QStringLiteral("Fake"); }
    bool isOriginBased(qint64 id) override { return scans.value(int(id)).originBased; }
    quint8 getScanStructure(qint64 id) override { return scans.value(int(id)).structure; }
    void getBoundingBox(qint64 id, cv::Mat &min, cv::Mat &max) override
    {
        // Corners are homogeneous and leave the scan's motion out: a default scan with id 2 spans
        // (0, 0, 2, 1) to (9, 3, 2, 1).
        const Scan s = scans.value(int(id));
        min = (cv::Mat_<double>(4, 1) << 0, 0, double(id), 1);
        max = (cv::Mat_<double>(4, 1) << s.cols - 1, s.rows - 1, double(id), 1);
    }
    int open(QStringList &) override { return 64; }
    int getScanCount() override { return scans.size(); }
    void getScanIDs(QList<qint64> &ids) override
    {
        ids.clear();
        for (int i = 0; i < scans.size(); ++i)
            ids << i;
    }
    QString getScanName(qint64 id) override { return QStringLiteral("scan%1").arg(id); }
    QString getClusterName(qint64) override { return QStringLiteral("cluster"); }
    QString getScanInfo(qint64) override { return QString(); }
    int loadScan(qint64 id) override
    {
        loaded << id;
        m_current = id;
        m_next = 0;
        m_blocks = 0;
        return scans.value(int(id)).loadStatus;
    }
    void releaseScan(qint64 id) override { m_current = -1; }
    bool hasReflectance(qint64) override { return true; }
    bool hasColor(qint64) override { return false; }
    bool isScanLoaded(qint64 id) override
    {
        return id == m_current && scans.value(int(id)).loadStatus == 64;
    }
    void finishReading() override {}
    void getRowsCols(qint64 id, int &rows, int &cols) override
    {
        rows = scans.value(int(id)).rows;
        cols = scans.value(int(id)).cols;
    }
    void getInclinometer(qint64, cv::Mat &m) override { m = cv::Mat(); }
    double getPointAccuracy(qint64) override { return 0.002; }
    int readScanLineBlock(qint64 id, std::shared_ptr<vyx::ScanLineBlock> &block) override
    {
        if (beforeRead)
            beforeRead(id, m_blocks);
        ++m_blocks;
        const Scan s = scans.value(int(id));
        int c0 = block->colStart, c1 = block->colEnd;
        // A negative colStart asks for the next columns in turn. With 10 columns and chunkCols 3
        // the blocks are 0-2, 3-5, 6-8 and, cut by the clamp below, 9-9.
        if (c0 < 0) {
            c0 = m_next;
            c1 = c0 + s.chunkCols - 1;
        }
        // Recorded before the block's range is overwritten, so the list keeps what the caller
        // asked for, negative values included.
        requestedColumns << std::make_pair(block->colStart, block->colEnd);
        c1 = std::min(c1, s.cols - 1);
        block->colStart = c0;
        block->colEnd = c1;
        block->rowStart = 0;
        block->rowEnd = s.rows - 1;
        // Past the last column the call still returns 64 and leaves the matrices as they came; the
        // caller sees the end by colStart lying above colEnd, 10 and 9 for a default scan.
        if (c0 > c1)
            return 64;
        const int n = c1 - c0 + 1;
        block->X.create(s.rows, n);
        block->Y.create(s.rows, n);
        block->Z.create(s.rows, n);
        block->valid = cv::Mat_<uchar>::ones(s.rows, n);
        for (int r = 0; r < s.rows; ++r)
            for (int c = 0; c < n; ++c) {
                block->X(r, c) = c0 + c;
                block->Y(r, c) = r;
                block->Z(r, c) = double(id);
            }
        // An explicit range moves the position too: after columns 4-6 the next open request starts
        // at 7.
        m_next = c1 + 1;
        return 64;
    }
    void getScanMotion(qint64 id, cv::Mat &motion) override
    {
        // A cv::Mat copy shares its data, so without the clone a caller writing to the result
        // would change the stored scan.
        motion = scans.value(int(id)).motion.clone();
    }

private:
    qint64 m_current = -1;
    int m_next = 0;
    int m_blocks = 0;
};
