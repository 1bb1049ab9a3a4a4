/*
 * Keeps the state a reader carries between calls: the loaded scan, its next part, the first read
 * failure, the stop flag and an optional writer. Reading starts with open, which resets that state
 * and hands each path to indexFile, then asks getScanCount whether scans were found. Export runs
 * through initOutput, writeScanLineBlock and finalizeOutput in that order; without a writer the
 * first and last fall back to ScanSource, while blocks are dropped.
 */
#include "ScanSourceBase.h"

#include "VYXchunk.h"

#include <QDebug>

ScanSourceBase::ScanSourceBase(Format format, std::unique_ptr<ScanWriter> writer)
    : m_format(std::move(format)), m_writer(std::move(writer))
{}

// closeFiles is not called here, since during destruction the call would reach only this class's
// empty version.
ScanSourceBase::~ScanSourceBase()
{
    // An output the export did not finish must not be left half written.
    if (m_writer)
        m_writer->discard();
}

void ScanSourceBase::setProperties(const ScanSourceProperties &properties)
{
    m_properties = properties;
}

void ScanSourceBase::release()
{
    if (m_writer)
        m_writer->discard();
    closeFiles();
    motions.clear();
    m_loaded = -1;
    m_next = 0;
    m_readFailure.clear();
    // As open begins with release, a stop requested before open is forgotten; properties and
    // import option survive.
    m_stop = false;
}

bool ScanSourceBase::isOriginBased(qint64)
{
    return false;
}

quint8 ScanSourceBase::getScanStructure(qint64)
{
    return SCAN_UNSTRUCTURED;
}

void ScanSourceBase::getBoundingBox(qint64, cv::Mat &min, cv::Mat &max)
{
    min = cv::Mat();
    max = cv::Mat();
}

bool ScanSourceBase::indexFile(const QString &path)
{
    qWarning() << Q_FUNC_INFO << getName() << "does not read" << path;
    return false;
}

int ScanSourceBase::open(QStringList &files)
{
    release();
    for (const QString &path : files) {
        if (!indexFile(path)) {
            // Fails the list as a whole, so files indexed before the bad one do not count either.
            release();
            return kReadError;
        }
    }
    if (getScanCount() == 0) {
        qWarning() << Q_FUNC_INFO << getName() << ": no scans in" << files;
        return kReadError;
    }
    return kSuccess;
}

void ScanSourceBase::getScanIDs(QList<qint64> &ids)
{
    ids.clear();
    const int count = getScanCount();
    // Ids are plain list positions, as scanlist::entry expects: three scans give 0, 1, 2.
    for (int i = 0; i < count; ++i)
        ids.append(i);
}

QString ScanSourceBase::getClusterName(qint64)
{
    return QString();
}

void ScanSourceBase::setLoaded(qint64 id)
{
    m_loaded = id;
    // Loading the same scan again restarts it at part 0.
    m_next = 0;
}

void ScanSourceBase::releaseScan(qint64 id)
{
    // Releasing another scan must not disturb the position in the loaded one.
    if (id == m_loaded) {
        m_loaded = -1;
        m_next = 0;
    }
}

int ScanSourceBase::initOutput(const QString &target, std::shared_ptr<vyx::ScanLineBlock> first)
{
    if (!m_writer)
        return ScanSource::initOutput(target, first);
    m_writer->discard();
    if (!first) {
        qWarning() << Q_FUNC_INFO << "no first block for" << target;
        return kSaveError;
    }
    // The writer takes the settings from here, so setProperties has to come first.
    return m_writer->open(target, *first, m_properties) ? kSuccess : kSaveError;
}

void ScanSourceBase::writeScanLineBlock(std::shared_ptr<vyx::ScanLineBlock> block)
{
    if (m_writer && block && !m_stop)
        m_writer->write(*block);
}

int ScanSourceBase::finalizeOutput(bool separated)
{
    if (!m_writer)
        return ScanSource::finalizeOutput(separated);
    if (m_stop) {
        // A stopped export leaves no file behind, and whatever was there before.
        m_writer->discard();
        return 0;
    }
    // Answers 1 or 0, not the status codes initOutput uses.
    return m_writer->finish() ? 1 : 0;
}

bool ScanSourceBase::hasReflectance(qint64)
{
    return false;
}

bool ScanSourceBase::hasColor(qint64)
{
    return false;
}

void ScanSourceBase::finishReading()
{
    closeFiles();
}

void ScanSourceBase::getInclinometer(qint64, cv::Mat &inclinometer)
{
    inclinometer = cv::Mat();
}

double ScanSourceBase::getPointAccuracy(qint64)
{
    return 0.0;
}

void ScanSourceBase::getScanMotion(qint64, cv::Mat &motion)
{
    motion = cv::Mat();
}

namespace scanblock {

void createLayers(vyx::ScanLineBlock &block, int rows, int cols, bool reflectance, bool colour)
{
    block.X.create(rows, cols);
    block.Y.create(rows, cols);
    block.Z.create(rows, cols);
    block.valid.create(rows, cols);
    // A layer not asked for is left untouched, so a reused block needs releaseLayers first.
    if (reflectance)
        block.reflectance.create(rows, cols);
    if (colour)
        block.color.create(rows, cols);
}

void releaseLayers(vyx::ScanLineBlock &block)
{
    block.X.release();
    block.Y.release();
    block.Z.release();
    block.reflectance.release();
    block.color.release();
    block.valid.release();
}

} // namespace scanblock
