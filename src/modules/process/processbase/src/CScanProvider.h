#pragma once

#include "CBase.h"
#include "CStatus.h"

#include <QList>
#include <QThread>

#include <opencv2/core/mat.hpp>

class ScanSource;
namespace vyx {
class ScanLineBlock;
}

// The source node of every scan graph: on its own thread it orders the scans
// of the element, reads them block by block through the scan source and sends
// each block to the graph driver.
class CScanProvider : public CBase, public CStatusAdapter, public QThread
{
public:
    CScanProvider();
    ~CScanProvider() override;

    bool init(const QString &name) override;
    bool compute(std::shared_ptr<CCommand> command) override;
    void setTryStop(bool stop) override;

    void setScanSource(std::shared_ptr<ScanSource> source);
    // Bounds the memory of the blocks read and not yet freed by the stages
    // (0, the default: only the queues bound them). Reading waits while
    // more is held, so the memory stays flat however large the scan.
    void setMaxBytesInFlight(qint64 bytes);
    QList<qint64> optimalOrder();
    bool isScanInClipp(int id);
    int readScan(int &unused, int &nextCol, std::shared_ptr<vyx::ScanLineBlock> &block);
    void sendScanLineBlock(std::shared_ptr<vyx::ScanLineBlock> block);

    // Overlap of two spheres of radius r whose centres lie d apart.
    static double lensVolume(double r, double d);
    // Whether a scan at the translation of motion, reaching w around it,
    // touches the box [lower, upper] (closed intervals).
    static bool boxReached(const cv::Mat &motion, double w, const double lower[3],
                           const double upper[3]);
    // The overlap walk from start: always on to the unvisited scan that
    // overlaps most with the current one; total is the summed overlap.
    static QList<int> greedyScanOrder(const cv::Mat &values, int start, double &total);
    // Planar overlap order of scans at the translations of motions: the best
    // greedy walk over the starts on the convex hull of the positions.
    static QList<int> overlapOrder(const QList<cv::Mat> &motions, double range, int threads,
                                   const CStatusAdapter *stop = nullptr);

    bool flag = false;
    qint64 currentScan = -1;
    QList<std::shared_ptr<CBase>> processors;

protected:
    void run() override;

private:
    void runScans();
    // Adds code to the error flags gathered so far in this run.
    void addError(quint32 code);
    void sendEmptyBlock();
    double scanRange();

    void waitForLayerMemory();

    static constexpr int kMemoryWaitMs = 50;
    static constexpr int kMemoryPatienceMs = 2000;

    std::shared_ptr<ScanSource> m_scanSource;
    qint64 m_maxBytesInFlight = 0;
};
