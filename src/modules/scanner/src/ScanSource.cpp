/*
 * Holds the base behaviour of a scan source: empty answers for the failure text and the scan file,
 * output calls that report "not supported", and helpers over the source's own state, such as the
 * rectangle around the scan positions taken from motions.
 */
#include "ScanSource.h"

#include "foundation/ktdefsLists.h"

#include <QDebug>

ScanSource::ScanSource() = default;

ScanSource::~ScanSource() = default;

void ScanSource::setPlugInManager(std::shared_ptr<ScanReaderPlugInManager> manager)
{
    // The manager holds its plug-ins by shared_ptr, so the pointer back does not own it; otherwise
    // neither would ever be freed. plugInManager() therefore returns null once the manager is
    // gone.
    m_manager = manager;
}

std::shared_ptr<ScanReaderPlugInManager> ScanSource::plugInManager() const
{
    return m_manager.lock();
}

QString ScanSource::readFailure()
{
    return QString();
}

QString ScanSource::getScanFile(qint64)
{
    return QString();
}

int ScanSource::initOutput(const QString &target, std::shared_ptr<vyx::ScanLineBlock> first)
{
    qWarning() << Q_FUNC_INFO << getName() << "does not write" << target;
    return 0x20000; // STATUSERROR_NOTSUPPORTED
}

void ScanSource::writeScanLineBlock(std::shared_ptr<vyx::ScanLineBlock> block)
{}

int ScanSource::finalizeOutput(bool separated)
{
    return 0x20000; // STATUSERROR_NOTSUPPORTED
}

QString ScanSource::getTypeName(int type)
{
    // The project files in core name source types too, so the list lives there.
    if (type < 0 || type >= ktdefs::SCANSOURCE_TYPE_NAMES.size())
        return QStringLiteral("UNKNOWN");
    return ktdefs::SCANSOURCE_TYPE_NAMES.at(type);
}

QRectF ScanSource::getScanPositionsRect()
{
    // A motion that is not a 4x4 of doubles counts as missing.
    auto usable = [](const cv::Mat &m) { return m.type() == CV_64F && m.rows >= 2 && m.cols >= 4; };
    if (motions.isEmpty() || !usable(motions.first()))
        return QRectF(0, 0, 0, 0);
    const cv::Mat &first = motions.first();
    // The fourth column of a motion is its translation. Scans at (2, 5) and (10, 1) give a
    // rectangle at (2, 1), 8 wide and 4 high; a single scan gives one of size 0.
    double minX = first.at<double>(0, 3), maxX = minX;
    double minY = first.at<double>(1, 3), maxY = minY;
    for (const cv::Mat &m : motions) {
        if (!usable(m))
            continue;
        const double x = m.at<double>(0, 3), y = m.at<double>(1, 3);
        minX = std::min(minX, x);
        maxX = std::max(maxX, x);
        minY = std::min(minY, y);
        maxY = std::max(maxY, y);
    }
    return QRectF(minX, minY, maxX - minX, maxY - minY);
}

void ScanSource::setColorDemand(bool reflectance, bool colour)
{
    qDebug() << "ScanSource::setColorDemand" << reflectance << colour
             << " R/C: " << hasReflectance(-1) << hasColor(-1);
    reflectanceDemand = reflectance;
    colourDemand = colour;
}
