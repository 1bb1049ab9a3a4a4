/*
 * Offers the Potree writer as a scan source that cannot be read: opening, loading and reading
 * blocks return kReadError, and the scan count is 0.
 */
#include "PotreeScanSource.h"

#include <QDebug>

PotreeScanSource::PotreeScanSource()
    : ScanSourceBase({SST_POTREE,
                      QStringLiteral("Potree Writer"),
                      QStringLiteral("Potree"),
                      {QStringLiteral("potree")}},
                     std::make_unique<PotreeWriter>())
{}

PotreeScanSource::~PotreeScanSource() = default;

int PotreeScanSource::open(QStringList &files)
{
    qWarning() << Q_FUNC_INFO << "Potree clouds are written only, not read:" << files;
    return kReadError;
}

int PotreeScanSource::loadScan(qint64)
{
    return kReadError;
}

int PotreeScanSource::readScanLineBlock(qint64, std::shared_ptr<vyx::ScanLineBlock> &block)
{
    // Emptied first, so the caller is not left holding an earlier block.
    block.reset();
    return kReadError;
}
