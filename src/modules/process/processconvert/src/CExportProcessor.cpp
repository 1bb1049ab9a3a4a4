/*
 * Writes incoming scan blocks to a file through a plug-in chosen by the file's suffix, either all
 * scans into one file or one file per scan. writeData copies a block, lets initOutput open or
 * switch the output, then either passes the whole grid on or first masks points by outline,
 * height, range, thinning and octree. acceptedPoints counts within the current block,
 * writtenPoints within the open output; from the latter finalize() decides whether to finish the
 * file or drop it, so it has to run after the last block. The output pointer is also read by the
 * thread that requests a stop, hence m_outputMutex around each access.
 */
#include "CExportProcessor.h"

#include "CConvertCubeProcessor.h"
#include "ScanReaderPlugInManager.h"
#include "ScanSource.h"
#include "StreamingOcTreeFilter.h"
#include "VYXchunk.h"
#include "elements/ElementCloudExport.h"
#include "foundation/cputimer.h"
#include "foundation/ktdefsHelper.h"
#include "matrix/matrixMotions.h"

#include <QDebug>
#include <QDir>
#include <QElapsedTimer>
#include <QFileInfo>

#include <limits>
#include <random>

namespace {

// Distance limit of blocks that are not in a scanner's frame: none.
const double kNoLimit = 1.6179238213760842e308;

// A block without a 4x4 motion counts as already placed, so it gets the identity. Otherwise the
// result shares its data with the block's own matrix, as OpenCV copies do; clone it before keeping
// or changing it.
cv::Mat_<double> motionOf(const vyx::ScanLineBlock &b)
{
    if (b.motion.rows == 4 && b.motion.cols == 4)
        return b.motion;
    return cv::Mat_<double>::eye(4, 4);
}

// One generator per thread, as the thinning draws from its own thread.
int drawRandom()
{
    thread_local std::mt19937 generator{std::random_device{}()};
    // Keeping 31 bits gives a value from 0 to 2147483647, which fits an int without turning
    // negative.
    return int(generator() & 0x7fffffff);
}

} // namespace

CExportProcessor::CExportProcessor() = default;

CExportProcessor::~CExportProcessor()
{
    // Waits here because this class's members are destroyed as soon as this body ends, before the
    // base destructor runs.
    wait();
}

std::shared_ptr<ElementCloudExport> CExportProcessor::exportElement() const
{
    // Null when the stage holds no element or one of another type, so callers test the result
    // before use.
    return std::dynamic_pointer_cast<ElementCloudExport>(getElement());
}

std::shared_ptr<ScanSource> CExportProcessor::currentOutput()
{
    // The returned copy shares ownership, so the plug-in stays alive for the caller even if
    // finalize() resets the member meanwhile.
    std::lock_guard<std::mutex> lock(m_outputMutex);
    return output;
}

QStringList CExportProcessor::skippedScans() const
{
    return m_skipped;
}

void CExportProcessor::setTryStop(bool stop)
{
    CConvertProcessor::setTryStop(stop);
    qDebug() << "CExportProcessor::requestStop"
             << "Set stop request in scansource";
    // Copied under the lock, called after it: the plug-in takes the flag on
    // this thread while the stage's thread keeps writing.
    std::shared_ptr<ScanSource> out = currentOutput();
    // Only a stop is passed on; the plug-in's flag is lowered again in initOutput, when the next
    // output is opened.
    if (out && stop)
        out->requestStop(true);
}

bool CExportProcessor::initializeNewScan(std::shared_ptr<vyx::ScanLineBlock> block)
{
    // Works on the caller's block itself, so layers switched off for the export are dropped from
    // it; writeData hands over a copy instead.
    return initOutput(block);
}

void CExportProcessor::processScanData(std::shared_ptr<vyx::ScanLineBlock> block)
{
    if (block && !isTryStop())
        writeData(block);
}

bool CExportProcessor::writeData(std::shared_ptr<vyx::ScanLineBlock> block)
{
    auto element = exportElement();
    if (!block || !element)
        return false;
    // A scan that could not be read reaches us as a block marked with an
    // error (or with no cells): leave it out and go on with the next scan
    // instead of opening an output that can never be finished.
    if (block->hasError || block->X.empty()) {
        const QString name =
            block->scanName.isEmpty() ? QString::number(block->scanID) : block->scanName;
        // A scan can arrive as many blocks; checking the name first reports and lists it once.
        if (block->hasError && !m_skipped.contains(name)) {
            qWarning() << "CExportProcessor::writeData"
                       << "scan" << name << "could not be read and is left out of the export";
            m_skipped << name;
        }
        return false;
    }
    // The steps below drop layers and replace the mask and the motion, so they work on a block of
    // their own.
    auto copy = std::make_shared<vyx::ScanLineBlock>();
    block->copyTo(copy);
    if (!initOutput(copy)) {
        qWarning() << "CExportProcessor::writeData"
                   << "Error setting initOutputScan";
        return false;
    }
    // Separate scans keep their full row and column grid, so outline, thinning and octree are
    // bypassed here.
    if (element->getFilter() == ElementCloudExport::FilterSeparateScans) {
        if (!writeSeparatedSLB(copy)) {
            qWarning() << "CExportProcessor::writeData"
                       << "Error writing Seperated SLB";
            return false;
        }
        return true;
    }
    // The order matters: filterSLB sets the mask and acceptedPoints, filterOctree thins that mask
    // further, and writeUnorderedSLB applies the export motion only after both have tested project
    // coordinates.
    if (!filterSLB(copy))
        qWarning() << "CExportProcessor::writeData"
                   << "Filtering the slbs failed";
    if (element->getFilter() == ElementCloudExport::FilterOctree && !filterOctree(copy))
        qWarning() << "CExportProcessor::writeData"
                   << "Octree failed";
    if (!writeUnorderedSLB(copy))
        qWarning() << "CExportProcessor::writeData"
                   << "Error write unordered SLB";
    return true;
}

bool CExportProcessor::initOutput(std::shared_ptr<vyx::ScanLineBlock> block)
{
    auto element = exportElement();
    if (!element)
        return false;
    if (!element->getUseIntensity())
        block->reflectance = cv::Mat_<uchar>();
    if (!element->getUseColor())
        block->color = cv::Mat_<cv::Vec3b>();
    // writeData comes through here for every block, so this restarts the count per block, not per
    // scan.
    acceptedPoints = 0;
    if (block->X.empty()) {
        qWarning() << "CExportProcessor::initOutput"
                   << "We got an empty SLB here";
        block->print();
    }
    const bool separated = element->getFilter() == ElementCloudExport::FilterSeparateScans;
    // One combined file stays open for all scans; with separate scans the output is kept only
    // while the scan id stays the same.
    if (currentOutput() && (!separated || block->scanID == currentScanId))
        return true;
    if (currentScanId >= 0 && block->scanID != currentScanId && currentOutput()) {
        // finalize() returns false both for an output without points and for a failed finish, so
        // the empty case is told apart beforehand.
        if (writtenPoints == 0) {
            // The previous scan kept no point: there is no file to finish,
            // and it must not hold up the scans after it.
            qWarning() << "CExportProcessor::initOutput"
                       << "scan" << currentScanId << "kept no point; no file written for it";
            finalize();
        } else if (!finalize()) {
            qWarning() << "CExportProcessor::initOutput"
                       << "Finalized failed";
            setErrorCode(ktdefs::STATUSERROR_SAVE);
            return false;
        }
    }
    currentScanId = block->scanID;
    const QFileInfo out(element->getOutputFile());
    const QString suffix = out.suffix().toLower();
    QString target = out.absoluteFilePath();
    if (separated) {
        // Named after the scan it holds; a name is no path (no folder, no
        // character the file system refuses), and a scan of the same name
        // as one written before gets its id, rather than replacing it.
        const QString name = block->scanName.trimmed().isEmpty()
                                 ? QString::number(block->scanID)
                                 : CConvertCubeProcessor::safeName(block->scanName);
        target = out.absolutePath() + QLatin1Char('/') + name + QLatin1Char('.') + suffix;
        // Compared without case, since some file systems treat such names as one file. If safeName
        // leaves both names as they are, "Room" followed by "room" with id 9 gives "Room" and
        // "room_9".
        if (m_targets.contains(target, Qt::CaseInsensitive))
            target = out.absolutePath() + QLatin1Char('/') + name + QLatin1Char('_') +
                     QString::number(block->scanID) + QLatin1Char('.') + suffix;
        m_targets << target;
    }
    qDebug() << "Init new scan output type: " << suffix;
    std::shared_ptr<ScanSource> plugin =
        ScanReaderPlugInManager::getInstance()->getScanSource(suffix);
    {
        // The lock covers just the pointer swap; the slower work of opening the output runs
        // outside it, so a stop request is not held up.
        std::lock_guard<std::mutex> lock(m_outputMutex);
        output = plugin;
    }
    if (!plugin) {
        qWarning() << "CExportProcessor::initOutput"
                   << "Scansource was not loaded";
        setErrorCode(ktdefs::STATUSERROR_SAVE);
        return false;
    }
    // A stop already pending must survive the opening of a new output, so the flag is lowered only
    // when there is none.
    if (!isTryStop())
        plugin->requestStop(false);

    // Set before the plug-in opens the target. In a combined export this happens once, so motion,
    // rows and columns are those of the first block.
    ScanSourceProperties p = ScanSource::getDefaultProperties();
    p.insert(QStringLiteral("ssp_xyzseparator"), element->getSeparator());
    p.insert(QStringLiteral("ssp_amountExportPoints"), element->getAmountExportPoints());
    // motionOf may return the block's own matrix; the clone gives the properties independent data.
    p.insert(QStringLiteral("ssp_M"), QVariant::fromValue(cv::Mat(motionOf(*block)).clone()));
    p.insert(QStringLiteral("ssp_isOriginBased"), block->isOrigin);
    p.insert(QStringLiteral("ssp_completePrjName"), target);
    p.insert(QStringLiteral("ssp_expFilter"), element->getFilter());
    p.insert(QStringLiteral("ssp_rows"), block->rows);
    p.insert(QStringLiteral("ssp_cols"), block->cols);
    p.insert(QStringLiteral("ssp_boundingRect"),
             element->getBoundingRect(cv::invertMotion(cv::Mat(motionOf(*block)))));
    plugin->setProperties(p);
    if (plugin->initOutput(target, block) != 64) {
        setErrorCode(ktdefs::STATUSERROR_SAVE);
        return false;
    }
    return true;
}

// Builds a new mask of one row with n cells in row-major order and counts the accepted points; X,
// Y and Z keep their shape and values. When the element's parent is a scan, the outline is tested
// in image cells, otherwise in projected coordinates together with height and range.
bool CExportProcessor::filterSLB(std::shared_ptr<vyx::ScanLineBlock> block)
{
    auto element = exportElement();
    if (!element)
        return false;
    const int n = int(block->X.total());
    cv::Mat pose = element->getProjectionMatrix();
    if (pose.rows != 4 || pose.cols != 4)
        pose = cv::Mat::eye(4, 4, CV_64F);
    pose.convertTo(pose, CV_64F);
    cv::Mat world;
    // The scan's motion is applied first, then the projection, so rows 0 and 1 of the result are
    // the outline's plane and row 2 is the height.
    block->getXYZTransformed(world, pose * cv::Mat(motionOf(*block)), false);
    cv::Mat_<uchar> mask = cv::Mat_<uchar>::zeros(1, n);
    const int step =
        element->getFilter() == ElementCloudExport::FilterScanPoints ? element->getDownsample() : 1;
    // A step below 2 keeps every point. With step 4 each point has a chance of one in four, so the
    // number kept varies from run to run.
    auto thinned = [step] { return step < 2 || drawRandom() % step == 0; };
    const QPolygonF polygon = element->getPolygon();
    // A validity layer that is absent or of another size is ignored, and all cells count as valid.
    const bool validLayer = block->valid.total() == size_t(n);
    const cv::Mat valid = validLayer ? block->valid.reshape(1, 1) : cv::Mat();
    auto isValid = [&](int i) { return !validLayer || valid.at<uchar>(0, i) != 0; };
    const std::shared_ptr<Element> parent = element->getParent();
    if (parent && parent->getType() == ElementType::Scan) {
        // The outline is drawn on the scan's image: columns and rows.
        const int rows = block->X.rows, cols = block->X.cols;
        for (int r = 0; r < rows; ++r)
            for (int c = 0; c < cols; ++c) {
                // With 100 columns, row 2 and column 5 give index 205. The outline covers the
                // whole image, so the block's start is added: with colStart 200 that cell is
                // tested at image column 205.
                const int i = r * cols + c;
                if (isValid(i) && thinned() &&
                    polygon.containsPoint(QPointF(block->colStart + c, block->rowStart + r),
                                          Qt::OddEvenFill)) {
                    mask(0, i) = 1;
                    ++acceptedPoints;
                }
            }
    } else {
        const double range = block->isOrigin ? element->getScanRangeMax() : kNoLimit;
        // Squared distances are compared to save a square root per point. kNoLimit stays
        // unsquared, as its square would exceed the range of a double.
        const double rangeSq = block->isOrigin ? range * range : kNoLimit;
        const double lower = element->getLower(), upper = element->getUpper();
        const double *xs = world.ptr<double>(0), *ys = world.ptr<double>(1),
                     *zs = world.ptr<double>(2);
        const cv::Mat X = block->X.reshape(1, 1), Y = block->Y.reshape(1, 1),
                      Z = block->Z.reshape(1, 1);
        for (int i = 0; i < n; ++i) {
            if (!isValid(i) || zs[i] < lower || zs[i] > upper)
                continue;
            // Range is measured on the untransformed coordinates, where the scanner is the origin;
            // height and outline use the projected ones.
            const double x = X.at<double>(0, i), y = Y.at<double>(0, i), z = Z.at<double>(0, i);
            if (x * x + y * y + z * z > rangeSq || !thinned())
                continue;
            if (!polygon.containsPoint(QPointF(xs[i], ys[i]), Qt::OddEvenFill))
                continue;
            mask(0, i) = 1;
            ++acceptedPoints;
        }
    }
    block->valid = mask;
    return true;
}

bool CExportProcessor::filterOctree(std::shared_ptr<vyx::ScanLineBlock> block)
{
    auto element = exportElement();
    if (!element)
        return false;
    cv::Mat pose = element->getProjectionMatrix();
    if (pose.rows != 4 || pose.cols != 4)
        pose = cv::Mat::eye(4, 4, CV_64F);
    pose.convertTo(pose, CV_64F);
    const cv::Mat corners = element->getBoxCorners();
    if (corners.empty())
        return false;
    // Undoes the projection on the box corners, bringing them into project coordinates, the frame
    // in which the points are inserted below.
    const cv::Mat_<double> mapped = cv::invertMotion(pose) * corners;
    // Relies on the corner order: corner 2 differs from corner 0 along x, corner 1 along y and
    // corner 4 along z. An x of -5 at corner 0 and 15 at corner 2 gives an extent of 20.
    const cv::Mat extent =
        (cv::Mat_<double>(4, 1) << std::abs(mapped(0, 2) - mapped(0, 0)),
         std::abs(mapped(1, 1) - mapped(1, 0)), std::abs(mapped(2, 4) - mapped(2, 0)), 1.0);
    cv::Mat_<double> minimum(3, 1);
    for (int k = 0; k < 3; ++k) {
        // After the mapping any corner may be the lowest on an axis, so all eight are compared.
        double lo = mapped(k, 0);
        for (int i = 1; i < 8; ++i)
            lo = std::min(lo, mapped(k, i));
        minimum(k) = lo;
    }
    if (acceptedPoints <= 0 || element->getFilter() != ElementCloudExport::FilterOctree)
        return true;
    QElapsedTimer timer;
    timer.start();
    // Created with the first block that has accepted points and kept until finalize(), so points
    // are thinned against those of earlier blocks and scans too.
    if (!octreeFilter)
        octreeFilter =
            std::make_shared<StreamingOcTreeFilter>(element->getOctreeSize(), extent, minimum);
    cv::Mat points;
    block->getXYZTransformed(points, cv::Mat(motionOf(*block)), false);
    cv::Mat valid = block->valid.reshape(1, 1);
    const unsigned removed = octreeFilter->insertPoints(points, valid);
    block->valid = valid;
    qDebug() << QStringLiteral("Filter Octree %1 (%2) %3 MB")
                    .arg(removed)
                    .arg(octreeFilter->size())
                    .arg(octreeFilter->size() * 8.0 / (1 << 20))
             << timer.elapsed();
    return true;
}

bool CExportProcessor::writeSeparatedSLB(std::shared_ptr<vyx::ScanLineBlock> block)
{
    auto element = exportElement();
    const qint64 n = qint64(block->X.total());
    if (n == 0 || !element)
        return false;
    // Counts all cells of the grid, invalid ones included: a block of 100 by 50 adds 5000. Any
    // block that is not empty therefore makes finalize() finish the file.
    acceptedPoints += n;
    TicTocHelper timer(QStringLiteral("ScanID: %1 - Points Written: %2 of %3")
                           .arg(block->scanID)
                           .arg(acceptedPoints)
                           .arg(n));
    writtenPoints += n;
    applyExportMotion(*block);
    if (block->isOrigin) {
        const double limit = element->getScanRangeMax();
        const double limitSq = limit * limit;
        // Marking cells needs a mask of the grid's size; without one, all cells start as valid.
        // Cells out of range are only marked, so the grid keeps its shape.
        if (block->valid.total() != block->X.total())
            block->valid = cv::Mat_<uchar>::ones(block->X.rows, block->X.cols);
        for (int r = 0; r < block->X.rows; ++r)
            for (int c = 0; c < block->X.cols; ++c) {
                const double x = block->X(r, c), y = block->Y(r, c), z = block->Z(r, c);
                // reshape shares its data with the mask, so this write reaches block->valid even
                // when that is stored as a single row.
                if (x * x + y * y + z * z > limitSq)
                    block->valid.reshape(1, block->X.rows).at<uchar>(r, c) = 0;
            }
    }
    if (auto out = currentOutput())
        out->writeScanLineBlock(block);
    return true;
}

void CExportProcessor::applyExportMotion(vyx::ScanLineBlock &block) const
{
    auto element = exportElement();
    const cv::Mat shift = element ? element->getExportMotion() : cv::Mat();
    if (shift.rows == 4 && shift.cols == 4) {
        cv::Mat s;
        shift.convertTo(s, CV_64F);
        // The shift is multiplied from the left, so it acts after the scan's own motion.
        // Coordinates are untouched, and a second call on the same block would shift it twice.
        block.motion = cv::Mat_<double>(s * cv::Mat(motionOf(block)));
    }
}

bool CExportProcessor::writeUnorderedSLB(std::shared_ptr<vyx::ScanLineBlock> block)
{
    // A block with no accepted point is no failure; skipping it leaves writtenPoints as it was, so
    // an export that accepts nothing ends without a file.
    if (acceptedPoints <= 0)
        return true;
    // Filtered in project coordinates, written in the export's: a shift off
    // map coordinates must reach the points, not only the camera of a page.
    applyExportMotion(*block);
    TicTocHelper timer(QStringLiteral("ScanID: %1 - Points Written: %2 of %3")
                           .arg(block->scanID)
                           .arg(acceptedPoints)
                           .arg(block->X.total()));
    if (auto out = currentOutput())
        out->writeScanLineBlock(block);
    writtenPoints += acceptedPoints;
    return true;
}

// Ends the open output and clears the octree and the counter for the next one. Returns false when
// no point was written, when no output is open or when the plug-in fails to finish.
bool CExportProcessor::finalize()
{
    TicTocHelper timer(QStringLiteral("CExportProcessor::finalize"));
    octreeFilter.reset();
    std::shared_ptr<ScanSource> out = currentOutput();
    if (writtenPoints == 0) {
        // Nothing to finish, and no file left half made: the plug-in drops
        // what it opened.
        if (out)
            out->release();
        {
            std::lock_guard<std::mutex> lock(m_outputMutex);
            output.reset();
        }
        return false;
    }
    writtenPoints = 0;
    auto element = exportElement();
    const bool separated =
        element && element->getFilter() == ElementCloudExport::FilterSeparateScans;
    const bool ok = out && out->finalizeOutput(separated) != 0;
    {
        std::lock_guard<std::mutex> lock(m_outputMutex);
        // Reset even after a failure, so the next block opens a new output; the local pointer
        // keeps the plug-in alive until this method returns.
        output.reset();
    }
    return ok;
}
