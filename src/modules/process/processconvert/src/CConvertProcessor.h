#pragma once

#include "CBurstStage.h"

#include <QImage>

#include <memory>

namespace vyx {
class ScanLineBlock;
}

// The common base of the conversion stages: a graph node fed by a splitter
// that pulls the splitter's blocks on a thread of its own and turns them into
// files.
class CConvertProcessor : public CBurstStage
{
public:
    CConvertProcessor();
    ~CConvertProcessor() override;

    virtual void finalizeCurrentScan() = 0;
    virtual void processScanData(std::shared_ptr<vyx::ScanLineBlock> block) = 0;
    virtual bool writeData(std::shared_ptr<vyx::ScanLineBlock> block) = 0;
    virtual bool initializeNewScan(std::shared_ptr<vyx::ScanLineBlock> block) = 0;

    void print() override;

    static void updatePreview(std::shared_ptr<vyx::ScanLineBlock> block, QImage &preview);
    static void scaleBlock(std::shared_ptr<vyx::ScanLineBlock> block, double factor);

    qint64 currentScanId = -1;
    QImage preview;

protected:
    void takeBlock(std::shared_ptr<vyx::ScanLineBlock> block) override { processScanData(block); }
};
