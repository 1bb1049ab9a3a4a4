#include "PotreeScanSource.h"

#include <QDebug>

namespace {
const int kSuccess = 64;
const int kReadError = 0x400;
const int kSaveError = 0x800;
} // namespace

PotreeScanSource::~PotreeScanSource()
{
    m_writer.discard();
}

void PotreeScanSource::getBoundingBox(qint64, cv::Mat &min, cv::Mat &max)
{
    min = cv::Mat();
    max = cv::Mat();
}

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
    block.reset();
    return kReadError;
}

int PotreeScanSource::initOutput(const QString &target, std::shared_ptr<vyx::ScanLineBlock> first)
{
    if (!first) {
        qWarning() << Q_FUNC_INFO << "no first block for" << target;
        return kSaveError;
    }
    const qint64 budget = m_properties.value(QStringLiteral("ssp_amountExportPoints")).toLongLong();
    return m_writer.open(target, *first, budget) ? kSuccess : kSaveError;
}

void PotreeScanSource::writeScanLineBlock(std::shared_ptr<vyx::ScanLineBlock> block)
{
    if (block && !m_stop)
        m_writer.write(*block);
}

int PotreeScanSource::finalizeOutput(bool)
{
    if (m_stop) {
        m_writer.discard();
        return 0;
    }
    return m_writer.finish() ? 1 : 0;
}
