// The export job of the cloud export task, kept apart from the conversion.

#include "CExportProcessor.h"
#include "CMain.h"
#include "CScanProvider.h"
#include "CSplitter.h"
#include "CloudExportTask.h"
#include "ScanSource.h"
#include "elements/ElementCloudExport.h"
#include "foundation/cputimer.h"
#include "foundation/ktdefsHelper.h"

#include <QDebug>

bool CloudExportTask::exportScandata()
{
    auto element = std::dynamic_pointer_cast<ElementCloudExport>(getElement());
    std::shared_ptr<ScanSource> source = getScanSource();
    QStringList files = element ? element->getInputFiles() : QStringList();
    if (!element || !source || source->open(files) != 64) {
        qWarning() << "CloudExportTask::exportScandata"
                   << "Input files fetch failed";
        setErrorCode(ktdefs::STATUSERROR_FETCH);
        return false;
    }

    auto provider = std::make_shared<CScanProvider>();
    auto driver = std::make_shared<CMain>();
    auto splitter = std::make_shared<CSplitter>();
    splitter->mode = 0;
    auto stage = std::make_shared<CExportProcessor>();
    provider->addDestination(driver);
    driver->addDestination(splitter);
    splitter->addDestination(stage);
    source->setColorDemand(true, element->getUseColor());

    CStatusAdapter *nodes[] = {provider.get(), driver.get(), stage.get()};
    for (CStatusAdapter *node : nodes)
        node->addMaster(this);
    driver->setElement(element);
    provider->setElement(element);
    stage->setElement(element);
    provider->setScanSource(source);
    driver->init(QStringLiteral("Main"));
    provider->init(QStringLiteral("ScanProvider"));
    stage->init(QStringLiteral("Converter"));

    {
        TicTocHelper timer(QStringLiteral("Process exportScandata"));
        driver->process();
        // Waits on the stage's own condition, not by polling its thread.
        stage->finishInput();
    }
    if (isTryStop()) {
        CStatusAdapter::detach(this, nullptr);
        return false;
    }
    setStatus(tr("Write File"), 0, 0);
    const bool ok = stage->finalize();
    // Added to what the graph reported: a scan that could not be read is
    // why an export can end without a point to write.
    if (!ok)
        setErrorCode(getErrorCode() | ktdefs::STATUSERROR_SAVE);
    const QStringList skipped = stage->skippedScans();
    if (!skipped.isEmpty())
        qWarning() << "CloudExportTask::exportScandata"
                   << "scans left out, unreadable:" << skipped;
    CStatusAdapter::detach(this, nullptr);
    return ok;
}
