#pragma once

#include "CConvertProcessor.h"

#include <QString>

#include <memory>
#include <mutex>

class ElementCloudExport;
class ScanSource;
class StreamingOcTreeFilter;

// The export stage: takes the blocks of the export graph, keeps the points
// inside the export's area, height range and scan range, thins them, and
// writes them through the output plug-in of the output file's suffix. One
// output for all scans, or one per scan (named after it) when the export
// separates scans.
class CExportProcessor : public CConvertProcessor
{
public:
    CExportProcessor();
    ~CExportProcessor() override;

    // Closes the open output; false when nothing was written to it or the
    // plug-in could not finish the file.
    virtual bool finalize();
    virtual qint64 getWrittenPoints() const { return writtenPoints; }
    virtual void setWrittenPoints(qint64 value) { writtenPoints = value; }
    virtual int getCurrentScanId() const { return int(currentScanId); }
    virtual void setCurrentScanId(int value) { currentScanId = value; }
    bool writeData(std::shared_ptr<vyx::ScanLineBlock> block) override;

    bool initOutput(std::shared_ptr<vyx::ScanLineBlock> block);
    bool filterSLB(std::shared_ptr<vyx::ScanLineBlock> block);
    bool filterOctree(std::shared_ptr<vyx::ScanLineBlock> block);
    bool writeSeparatedSLB(std::shared_ptr<vyx::ScanLineBlock> block);
    bool writeUnorderedSLB(std::shared_ptr<vyx::ScanLineBlock> block);
    // Puts the export element's motion (a shift off map coordinates) in front
    // of the block's own, so the writer places its points in the export frame.
    void applyExportMotion(vyx::ScanLineBlock &block) const;

    // The stop request also reaches the plug-in that is writing.
    void setTryStop(bool stop) override;

    // Scans left out because they could not be read.
    QStringList skippedScans() const;

    qint64 writtenPoints = 0;
    qint64 acceptedPoints = 0;

protected:
    void finalizeCurrentScan() override {}
    void processScanData(std::shared_ptr<vyx::ScanLineBlock> block) override;
    bool initializeNewScan(std::shared_ptr<vyx::ScanLineBlock> block) override;

private:
    std::shared_ptr<ElementCloudExport> exportElement() const;
    std::shared_ptr<ScanSource> currentOutput();

    // Guards `output` only, which the stop request reads from another thread.
    mutable std::mutex m_outputMutex;
    std::shared_ptr<ScanSource> output;
    std::shared_ptr<StreamingOcTreeFilter> octreeFilter;
    QStringList m_skipped;
    // Files of the separate-scans layout opened so far, by their path.
    QStringList m_targets;
};
