/*
 * Reads the scans of a job one by one on a thread of its own and sends them as blocks into the
 * processing graph. run guards runScans, which has optimalOrder sort the scans, skips those
 * isScanInClipp rules out, and calls readScan on each loaded scan until its data ends. Two brakes
 * slow the reading: sendScanLineBlock waits for room in the next nodes, waitForLayerMemory for
 * layers that are still in use. Those layers come from one recycler shared by all providers.
 * addError gathers failures for the task. Element and scan source must be set before the thread
 * starts.
 */
#include "CScanProvider.h"

#include "CCommandScanData.h"
#include "ScanSource.h"
#include "VYXchunk.h"
#include "elements/ElementBaseSection.h"
#include "elements/ElementRegisterScan.h"
#include "elements/Elements.h"
#include "foundation/KillProcessHelper.h"
#include "foundation/cputimer.h"
#include "foundation/ktdefsHelper.h"
#include "foundation/largeMemory.h"

#include <QCoreApplication>
#include <QDebug>

#include <opencv2/imgproc.hpp>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <exception>
#include <limits>
#include <mutex>
#include <new>
#include <numeric>
#include <vector>

namespace {

// Fills the overlap matrix where no pair was computed, such as its diagonal. It is lower than any
// overlap but still above the lowest double, so greedyScanOrder can pick such an entry when
// nothing better is left.
const double kNoValue = -1.6179238213760842e308;

// Reads the last column of a 4x4 motion. The matrix must already hold doubles, since at does not
// convert; callers pass it through asDouble first.
double translation(const cv::Mat &m, int axis)
{
    return m.at<double>(axis, 3);
}

// Checks the shape and not the element type. An empty matrix, as it comes back for a scan that
// cannot be placed, fails here.
bool isMotion(const cv::Mat &m)
{
    return !m.empty() && m.rows == 4 && m.cols == 4;
}

// Returns a converted copy, so the caller's matrix is not touched. An empty matrix stays empty and
// is then turned down by isMotion.
cv::Mat asDouble(const cv::Mat &m)
{
    cv::Mat d;
    m.convertTo(d, CV_64F);
    return d;
}

// The clip box of a section or cloud export, as homogeneous corner columns
// (corners 0 and 6 opposite), and the motion from project coordinates into the
// frame in which the box is axis-aligned. A section's box is given in section
// coordinates, so that a box turned in the plan is tested as drawn, not by
// the bounds of its turned corners. An element without a box lets every scan
// through.
cv::Mat boxCornersOf(const std::shared_ptr<Element> &element, cv::Mat &toBox)
{
    // Set before any return, so that the caller can multiply by it even when there is no box or
    // the section has no 4x4 projection.
    toBox = cv::Mat::eye(4, 4, CV_64F);
    if (auto section = std::dynamic_pointer_cast<ElementBaseSection>(element)) {
        const cv::Mat corners = section->getPlanarClipRect();
        if (isMotion(section->getProjectM()))
            toBox = asDouble(section->getProjectM());
        return corners;
    }
    // Cloud exports carry no box of their own yet.
    return cv::Mat();
}

// Box of the opposite corners 0 and 6 of homogeneous corner columns.
bool boxOfCorners(const cv::Mat &corners, double lower[3], double upper[3])
{
    // Corner 6 needs seven columns, and x, y and z need three rows; the homogeneous fourth row is
    // not read.
    if (corners.empty() || corners.rows < 3 || corners.cols < 7)
        return false;
    const cv::Mat c = asDouble(corners);
    // The two corners may come in either order: x values of 5 and -3 give a lower bound of -3 and
    // an upper bound of 5.
    for (int i = 0; i < 3; ++i) {
        lower[i] = std::min(c.at<double>(i, 0), c.at<double>(i, 6));
        upper[i] = std::max(c.at<double>(i, 0), c.at<double>(i, 6));
    }
    return true;
}

// Memory of the layers of the blocks that providers read. A block's layers
// are freed on a stage's thread once the block is written; taken afresh for the
// next block, every page costs a page fault, and on a virtual machine those
// faults cost more than parsing the points. Freed layers are kept while a
// provider runs and handed out again for layers of the same size.
//
// Matrices name their allocator and may outlive every provider, so the one
// instance is never destroyed.
class LayerRecycler : public cv::MatAllocator
{
public:
    static LayerRecycler &instance()
    {
        static LayerRecycler *recycler = new LayerRecycler;
        return *recycler;
    }

    // Providers running; when the last one ends, the kept memory is freed.
    void addUser()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        ++m_users;
    }
    // The kept list is swapped out under the lock and freed after it, so threads that release
    // layers meanwhile are not held up. Layers still in use at this point are freed straight away
    // when they come back, because give keeps nothing without a user.
    void removeUser()
    {
        std::vector<Kept> freed;
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            if (--m_users > 0)
                return;
            freed.swap(m_kept);
            m_keptBytes = 0;
        }
        for (const Kept &k : freed)
            ktdefs::freeLarge(k.data, k.size);
    }

    // Called by OpenCV when a matrix with this allocator needs memory. Steps are worked out from
    // the last dimension outwards: 100 rows of 200 doubles give step[1] = 8, step[0] = 1600 and a
    // total of 160000 bytes. Memory passed in as data0 is adopted with its own row step, flagged
    // as the user's, and neither counted nor freed here.
    cv::UMatData *allocate(int dims, const int *sizes, int type, void *data0, size_t *step,
                           cv::AccessFlag, cv::UMatUsageFlags) const override
    {
        size_t total = CV_ELEM_SIZE(type);
        for (int i = dims - 1; i >= 0; --i) {
            if (step) {
                if (data0 && step[i] != cv::Mat::AUTO_STEP)
                    total = step[i];
                else
                    step[i] = total;
            }
            total *= size_t(sizes[i]);
        }
        uchar *data = data0 ? static_cast<uchar *>(data0) : take(total);
        // Counted after take has succeeded; had it thrown, the bytes would stay in the count for
        // good and waiting readers would see too much in use.
        if (!data0) {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_outstanding += total;
        }
        auto *u = new cv::UMatData(this);
        u->data = u->origdata = data;
        u->size = total;
        if (data0)
            u->flags |= cv::UMatData::USER_ALLOCATED;
        return u;
    }
    // The other overload has already taken the memory, so nothing is left to do for an existing
    // record.
    bool allocate(cv::UMatData *u, cv::AccessFlag, cv::UMatUsageFlags) const override
    {
        return u != nullptr;
    }
    // Puts the memory back before the count drops, so a reader woken by the drop can already find
    // it in the kept list. The two steps lock separately because give takes the same non-recursive
    // mutex.
    void deallocate(cv::UMatData *u) const override
    {
        if (!u)
            return;
        if (!(u->flags & cv::UMatData::USER_ALLOCATED)) {
            give(u->origdata, u->size);
            {
                std::lock_guard<std::mutex> lock(m_mutex);
                m_outstanding -= u->size;
            }
            m_returned.notify_all();
        }
        delete u;
    }

    // Waits until the layers handed out and not yet freed take at most
    // limit bytes, or for timeoutMs; true when they do.
    bool waitUntilAtMost(size_t limit, int timeoutMs)
    {
        std::unique_lock<std::mutex> lock(m_mutex);
        // The condition is tested before the first wait and after each wake-up, so a limit that is
        // already met returns at once and a spurious wake-up does no harm.
        return m_returned.wait_for(lock, std::chrono::milliseconds(timeoutMs),
                                   [this, limit] { return m_outstanding <= limit; });
    }
    size_t outstanding()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_outstanding;
    }

private:
    // Memory kept at most: a few strips' worth; more is freed.
    static constexpr size_t kKeepBytes = size_t(64) << 20;

    // The size is stored because take hands out exact matches and freeLarge needs it as well.
    struct Kept
    {
        uchar *data;
        size_t size;
    };

    LayerRecycler() = default;

    // Hands out a kept piece of exactly this size or takes new memory. Pieces are neither split
    // nor joined; blocks of equal shape are what makes the reuse work.
    uchar *take(size_t size) const
    {
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            // The most recently freed first: its pages are the likeliest
            // still in the caches.
            for (size_t i = m_kept.size(); i-- > 0;) {
                if (m_kept[i].size != size)
                    continue;
                uchar *data = m_kept[i].data;
                m_kept.erase(m_kept.begin() + std::ptrdiff_t(i));
                m_keptBytes -= size;
                return data;
            }
        }
        // Runs outside the lock, so that a slow allocation does not block the stages that are
        // freeing layers.
        uchar *data = static_cast<uchar *>(ktdefs::allocateLarge(size));
        if (!data)
            throw std::bad_alloc();
        return data;
    }
    void give(uchar *data, size_t size) const
    {
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            // Over the limit the returned piece itself is freed and the kept ones stay: with 60
            // MiB kept, a piece of 8 MiB goes back to the system.
            if (m_users > 0 && m_keptBytes + size <= kKeepBytes) {
                m_kept.push_back({data, size});
                m_keptBytes += size;
                return;
            }
        }
        ktdefs::freeLarge(data, size);
    }

    // The allocator interface declares its methods const, so the state they change has to be
    // mutable. This mutex guards all the members below.
    mutable std::mutex m_mutex;
    mutable std::vector<Kept> m_kept;
    mutable size_t m_keptBytes = 0;
    // Bytes in matrices that are still alive, summed over all providers; the kept memory is not
    // part of it.
    mutable size_t m_outstanding = 0;
    mutable std::condition_variable m_returned;
    int m_users = 0;
};

// New layers of a block come from the recycler.
void recycleLayers(vyx::ScanLineBlock &block)
{
    // Sets just the allocator. Memory is taken later, when a layer is created with its size, so
    // this has to happen before the source fills the block.
    cv::MatAllocator *recycler = &LayerRecycler::instance();
    for (cv::Mat *layer :
         {static_cast<cv::Mat *>(&block.X), static_cast<cv::Mat *>(&block.Y),
          static_cast<cv::Mat *>(&block.Z), static_cast<cv::Mat *>(&block.reflectance),
          static_cast<cv::Mat *>(&block.color), static_cast<cv::Mat *>(&block.valid)})
        layer->allocator = recycler;
}

} // namespace

CScanProvider::CScanProvider() : CBase(ComponentType::ScanProvider)
{}

CScanProvider::~CScanProvider()
{
    // A provider is dropped only after its run; wait in case a caller let go
    // of a graph whose run it stopped early.
    wait();
}

bool CScanProvider::init(const QString &name)
{
    CBase::init(name);
    // The list is taken at this moment, so the stages must be wired to the provider before init is
    // called.
    processors = getDestinationsOfType(ComponentType::Stage);
    return true;
}

// The provider stands at the start of the graph: it sends commands and ignores those it is given.
bool CScanProvider::compute(std::shared_ptr<CCommand> command)
{
    return true;
}

// The flag is set before the signal, so that a sendScanLineBlock woken by it already sees the
// stop. waitForLayerMemory is not woken but looks at the flag after each of its short waits.
void CScanProvider::setTryStop(bool stop)
{
    CStatusAdapter::setTryStop(stop);
    signalActivity();
}

// No lock guards the pointer, which the provider's thread reads throughout its run; set it before
// the thread starts.
void CScanProvider::setScanSource(std::shared_ptr<ScanSource> source)
{
    m_scanSource = source;
}

// The largest distance at which points count. An element that is not processable gets 1000, while
// a range of exactly 0 makes runScans send a single empty block instead of the scans.
double CScanProvider::scanRange()
{
    auto processable = std::dynamic_pointer_cast<ElementProcessable>(getElement());
    return processable ? processable->getScanRangeMax() : 1000.0;
}

// Volume shared by two spheres of radius r whose centres lie d apart, as two caps of height h = r
// - d/2 with pi/3 * h * h * (3r - h) each. For r = 10, a distance of 0 gives the full sphere of
// about 4189, a distance of 10 about 1309, and 20 or more gives 0.
double CScanProvider::lensVolume(double r, double d)
{
    if (d >= 2.0 * r)
        return 0.0;
    const double h = std::abs(r - d / 2.0);
    return 2.0 * 1.0471975511965976 * h * h * (3.0 * r - h);
}

// Tests a cube of half width w around the motion's origin against the box, axis by axis, so its
// rotation plays no part. With a box from 0 to 10 and w = 5, an origin at 12 reaches it and one at
// 16 does not; touching counts as reached. The cube is larger than the sphere of that radius, so a
// scan near a corner may pass without having a point inside.
bool CScanProvider::boxReached(const cv::Mat &motion, double w, const double lower[3],
                               const double upper[3])
{
    for (int i = 0; i < 3; ++i) {
        const double t = translation(motion, i);
        if (!(t - w <= upper[i] && lower[i] <= t + w))
            return false;
    }
    return true;
}

// Builds a chain of scans: from the last one taken it goes to the unvisited scan with the highest
// value, and total sums these values. With value 5 between 0 and 1, 8 between 0 and 2 and 3
// between 1 and 2, start 0 gives 0, 2, 1 and a total of 11. start must be a valid row.
QList<int> CScanProvider::greedyScanOrder(const cv::Mat &values, int start, double &total)
{
    const int n = values.rows;
    QList<int> order;
    std::vector<bool> visited(size_t(n), false);
    order.append(start);
    visited[size_t(start)] = true;
    total = 0.0;
    for (int step = 1; step < n; ++step) {
        const int last = order.last();
        int best = -1;
        double bestValue = -std::numeric_limits<double>::max();
        for (int j = 0; j < n; ++j) {
            if (visited[size_t(j)])
                continue;
            const double v = values.at<double>(last, j);
            // Strictly greater, so of equal values the lowest index wins and the order is the same
            // on every run.
            if (v > bestValue) {
                bestValue = v;
                best = j;
            }
        }
        if (best < 0)
            break;
        order.append(best);
        visited[size_t(best)] = true;
        total += bestValue;
    }
    return order;
}

// Orders scans so that neighbours in the list overlap as much as possible, and returns indices
// into motions. It runs greedyScanOrder from each scan on the outline of the positions and keeps
// the chain with the highest total, which is a good order but not a proven best one.
QList<int> CScanProvider::overlapOrder(const QList<cv::Mat> &motions, double range, int threads,
                                       const CStatusAdapter *stop)
{
    const int n = motions.size();
    QList<int> identity;
    for (int i = 0; i < n; ++i)
        identity.append(i);
    // With two scans both orders have the same total, so there is nothing to choose.
    if (n <= 2)
        return identity;

    cv::Mat values(n, n, CV_64F, cv::Scalar(kNoValue));
    {
        TicTocHelper timer(QStringLiteral("Build VolumeMatrix"));
        for (int i = 0; i < n; ++i) {
            for (int j = i + 1; j < n; ++j) {
                // Distance is measured in x and y alone; a difference in height does not lessen
                // the overlap.
                const double dx = translation(motions[i], 0) - translation(motions[j], 0);
                const double dy = translation(motions[i], 1) - translation(motions[j], 1);
                const double v = lensVolume(range, std::sqrt(dx * dx + dy * dy));
                values.at<double>(i, j) = v;
                values.at<double>(j, i) = v;
            }
            if (stop && stop->isTryStop())
                break;
        }
    }

    std::vector<cv::Point2f> positions;
    for (const cv::Mat &m : motions)
        positions.emplace_back(float(translation(m, 0)), float(translation(m, 1)));
    std::vector<int> hull;
    // The last argument asks for indices instead of points. Positions are reduced to float just
    // for choosing the starts; the overlaps were computed in double.
    cv::convexHull(positions, hull, false, false);
    if (hull.empty())
        hull.push_back(0);
    // Puts the starts in list order, so that among equal totals the scan with the lowest index
    // begins.
    std::sort(hull.begin(), hull.end());

    // Every start is tried on its own; the best is picked afterwards in start
    // order, so equal totals give the same order on every run.
    std::vector<QList<int>> orders(hull.size());
    std::vector<double> totals(hull.size(), -1.0);
    const int count = int(hull.size());
#pragma omp parallel for num_threads(std::max(1, threads)) schedule(dynamic)
    for (int k = 0; k < count; ++k) {
        // An OpenMP loop cannot be left with break; after a stop the remaining rounds just pass
        // through and leave their slot empty.
        if (stop && stop->isTryStop())
            continue;
        double total = 0.0;
        orders[size_t(k)] = greedyScanOrder(values, hull[size_t(k)], total);
        totals[size_t(k)] = total;
    }
    // Below zero, so that a chain of scans which do not overlap at all, with a total of 0, is
    // still accepted. When every start was skipped, the identity order remains.
    double bestTotal = -1.0;
    QList<int> best = identity;
    for (size_t k = 0; k < orders.size(); ++k) {
        if (!orders[k].isEmpty() && totals[k] > bestTotal) {
            bestTotal = totals[k];
            best = orders[k];
        }
    }
    return best;
}

// Chooses the reading order by the type of element: a section wants neighbours with much overlap,
// a scan wants the nearest scans first, and others keep the order of their list. Scans that cannot
// be placed are dropped in the first two cases and recorded as a load error. Without a processable
// element or a source the list is empty.
QList<qint64> CScanProvider::optimalOrder()
{
    TicTocHelper timer(QStringLiteral("Optimal Order"));
    std::shared_ptr<Element> element = getElement();
    auto processable = std::dynamic_pointer_cast<ElementProcessable>(element);
    if (!processable || !m_scanSource)
        return QList<qint64>();
    QList<qint64> scans = processable->getUsedScans();
    if (scans.isEmpty())
        return scans;

    const int type = element->getType();
    if (type == ElementType::Section) {
        cv::Mat projection = asDouble(element->getProjectionMatrix());
        if (!isMotion(projection))
            projection = cv::Mat::eye(4, 4, CV_64F);
        QList<cv::Mat> motions;
        // Runs backwards so that removeAt does not shift the entries still to be visited. Together
        // with prepend this keeps scans[i] and motions[i] belonging to the same scan, on which the
        // lookup after overlapOrder relies.
        for (int i = scans.size() - 1; i >= 0; --i) {
            cv::Mat motion;
            m_scanSource->getScanMotion(scans[i], motion);
            if (!isMotion(motion)) {
                // A scan the job names and the source cannot place is not
                // silently left out of the result.
                qWarning() << Q_FUNC_INFO << "scan" << scans[i] << "cannot be read or placed";
                addError(ktdefs::STATUSERROR_LOAD);
                scans.removeAt(i);
                continue;
            }
            // The scan's motion applies first, then the projection, so overlapOrder measures x and
            // y in the section's frame and not in project coordinates.
            motions.prepend(projection * asDouble(motion));
        }
        const QList<int> order = overlapOrder(motions, scanRange(), getThreads(), this);
        QList<qint64> result;
        for (int i : order)
            result.append(scans[i]);
        qDebug() << "Section/Delta Order:" << result;
        return result;
    }
    if (type == ElementType::Scan) {
        auto scan = std::dynamic_pointer_cast<ElementScan>(element);
        const cv::Mat pose = scan ? asDouble(scan->getMotion()) : cv::Mat();
        const bool hasPose = isMotion(pose);
        QList<QPair<double, qint64>> byDistance;
        for (qint64 id : scans) {
            cv::Mat motion;
            m_scanSource->getScanMotion(id, motion);
            if (!isMotion(motion)) {
                qWarning() << Q_FUNC_INFO << "scan" << id << "cannot be read or placed";
                addError(ktdefs::STATUSERROR_LOAD);
                continue;
            }
            const cv::Mat m = asDouble(motion);
            double d2 = 0.0;
            for (int axis = 0; axis < 3; ++axis) {
                // Without a usable pose the distance is taken from the project origin.
                const double diff =
                    translation(m, axis) - (hasPose ? translation(pose, axis) : 0.0);
                d2 += diff * diff;
            }
            byDistance.append(qMakePair(std::sqrt(d2), id));
        }
        // Scans at the same distance all stay, in the order of the list.
        std::stable_sort(byDistance.begin(), byDistance.end(),
                         [](const QPair<double, qint64> &a, const QPair<double, qint64> &b) {
                             return a.first < b.first;
                         });
        QList<qint64> result;
        for (const auto &entry : byDistance)
            result.append(entry.second);
        qDebug() << "For Scan: " << result;
        return result;
    }
    return scans;
}

// Tells whether a scan may have points in the element's box and so must be read. Where the
// question cannot be settled, for lack of an element, a source or a box, the answer is true,
// because a needless read costs time while a skipped scan would be missing from the result.
bool CScanProvider::isScanInClipp(int id)
{
    std::shared_ptr<Element> element = getElement();
    if (!element || !m_scanSource)
        return true;
    const int type = element->getType();
    if (type != ElementType::Section && type != ElementType::CloudExport)
        return true;

    cv::Mat toBox;
    const cv::Mat corners = boxCornersOf(element, toBox);
    if (corners.empty())
        return true;
    if (type == ElementType::CloudExport) {
        std::shared_ptr<Element> parent = element->getParent();
        if (parent && parent->getType() == ElementType::Scan)
            return true;
    }
    cv::Mat scanMotion;
    m_scanSource->getScanMotion(id, scanMotion);
    if (!isMotion(scanMotion)) {
        if (type == ElementType::CloudExport) {
            qWarning() << "----------- This sucks -----------";
            qWarning() << "Scan Motion is empty" << id;
        }
        scanMotion = cv::Mat::eye(4, 4, CV_64F);
    }
    // Leads from scan coordinates into the frame of the box; the multiplication must keep this
    // order, with the scan's motion applied first.
    cv::Mat motion = toBox * asDouble(scanMotion);
    if (type == ElementType::CloudExport) {
        // The export's pose places its box; without one the box is in
        // project coordinates.
        const cv::Mat pose = asDouble(element->getProjectionMatrix());
        if (isMotion(pose))
            motion = pose * motion;
    }

    double lower[3], upper[3];
    if (!boxOfCorners(corners, lower, upper))
        return true;
    double reach = scanRange();
    const bool wholeScan = type == ElementType::Section && m_scanSource->getScanStructure(id) == 0;
    // For these scans the range around the scanner is replaced by the diagonal of the bounding
    // box: one of 30 x 40 x 0 gives a reach of 50. A scan without a bounding box keeps the range.
    if (!m_scanSource->isOriginBased(id) || wholeScan) {
        cv::Mat minCorner, maxCorner;
        m_scanSource->getBoundingBox(id, minCorner, maxCorner);
        if (!minCorner.empty() && !maxCorner.empty()) {
            const cv::Mat d =
                asDouble(maxCorner.rowRange(0, 3)) - asDouble(minCorner.rowRange(0, 3));
            reach = cv::norm(d);
        }
    }
    return boxReached(motion, reach, lower, upper);
}

// Reads the next block of currentScan and completes it with pose, names and range.
// STATUSERROR_NOSCANDATA tells runScans that the scan is finished; a load error still delivers the
// block, marked with hasError. nextCol moves on just for conversions of scans with a structure
// other than 0; in the other cases the source keeps track of its position.
int CScanProvider::readScan(int &unused, int &nextCol, std::shared_ptr<vyx::ScanLineBlock> &block)
{
    const qint64 id = currentScan;
    int rows = 0, cols = 0;
    cv::Mat motion, inclinometer;
    m_scanSource->getRowsCols(id, rows, cols);
    m_scanSource->getScanMotion(id, motion);
    m_scanSource->getInclinometer(id, inclinometer);
    // Called twice: before the read so that the source finds the pose in the block, and after it
    // because the source may have changed the block or put another in its place.
    auto fillPose = [&](vyx::ScanLineBlock &b) {
        b.scanID = id;
        b.rows = rows;
        b.cols = cols;
        if (isMotion(motion))
            b.motion = asDouble(motion);
        b.inclinometer =
            inclinometer.empty() ? cv::Mat_<double>() : cv::Mat_<double>(asDouble(inclinometer));
    };
    block = std::make_shared<vyx::ScanLineBlock>();
    fillPose(*block);
    recycleLayers(*block);

    int status = 0;
    auto convert = std::dynamic_pointer_cast<ElementConvert>(getElement());
    const quint8 structure = m_scanSource->getScanStructure(id);
    if (convert && structure != 0) {
        const int blockCols = convert->getAdjustedBlockCol(rows);
        block->colStart = nextCol;
        // The last strip is cut at the grid's edge. With 1000 columns, strips of 300 and nextCol
        // at 900 the end is 999; the next call starts at 1000, again gets 999 as its end, and the
        // test below reports the end of the data.
        block->colEnd = std::min(cols, nextCol + blockCols) - 1;
        block->rowStart = 0;
        block->rowEnd = rows - 1;
        if (block->colEnd < block->colStart)
            return ktdefs::STATUSERROR_NOSCANDATA;
        status = m_scanSource->readScanLineBlock(id, block);
        if (block) {
            // A source that does not move on would be asked for the same
            // strip forever.
            if (block->colEnd < nextCol)
                return ktdefs::STATUSERROR_NOSCANDATA;
            // Taken from the block and not from the request, because the source may have delivered
            // another width than was asked for.
            nextCol = block->colEnd + 1;
        }
    } else if (convert) {
        // No column range is requested here; the -1 values are in place before the source fills in
        // its own.
        block->rowStart = block->rowEnd = block->colStart = block->colEnd = -1;
        block->isOrigin = false;
        status = m_scanSource->readScanLineBlock(id, block);
    } else {
        status = m_scanSource->readScanLineBlock(id, block);
    }
    if (!block)
        return ktdefs::STATUSERROR_NOSCANDATA;
    if (status == ktdefs::STATUSERROR_LOAD) {
        qWarning() << Q_FUNC_INFO << "read error in scan" << id << "at column" << nextCol;
        block->hasError = true;
        addError(ktdefs::STATUSERROR_LOAD);
    }

    // Set after the read, so these values hold whatever the source wrote into the block.
    block->isOrigin = m_scanSource->isOriginBased(id);
    block->sourceType = m_scanSource->getType();
    block->scanName = m_scanSource->getScanName(id);
    block->clusterName = m_scanSource->getClusterName(id);
    fillPose(*block);
    // The element's range can narrow the range of a block but not widen it.
    block->maxRange = std::min(block->maxRange, scanRange());
    block->pointAccuracy = m_scanSource->getPointAccuracy(id);
    if (!block->isOrigin) {
        cv::Mat minCorner, maxCorner;
        m_scanSource->getBoundingBox(id, minCorner, maxCorner);
        if (!maxCorner.empty())
            block->boxMaxX = asDouble(maxCorner).at<double>(0);
    }
    // A block without points ends the scan. After a load error it has to go out all the same,
    // since it carries hasError to the stages.
    if (block->X.empty() && status != ktdefs::STATUSERROR_LOAD)
        return ktdefs::STATUSERROR_NOSCANDATA;
    if (status == ktdefs::STATUSERROR_MEMORY) {
        qWarning() << Q_FUNC_INFO << " Mem-ERROR: get readXYZDataFromScan";
        addError(ktdefs::STATUSERROR_MEMORY);
    }
    return status;
}

// Holds the provider's thread until the next nodes have room, then sends the block. When a stop
// comes while it waits, the block is dropped unsent.
void CScanProvider::sendScanLineBlock(std::shared_ptr<vyx::ScanLineBlock> block)
{
    // The driver tells its sources when it frees room; waiting on that keeps
    // this thread off the processor while the stages catch up.
    for (;;) {
        // Read before the room is tested, so that room freed between the test and the wait counts
        // as new activity and is not slept through.
        const quint64 seen = activityCount();
        if (destinationsHaveRoom())
            break;
        if (isTryStop())
            return;
        waitForActivity(seen, 50);
    }
    auto command = std::make_shared<CCommandScanData>(CommandType::ScanData);
    command->block = block;
    send(command);
}

// Limits the bytes of layers in use before the next block is read. Zero turns the limit off, and a
// negative value is treated as zero.
void CScanProvider::setMaxBytesInFlight(qint64 bytes)
{
    m_maxBytesInFlight = std::max<qint64>(0, bytes);
}

// Runs before each read. The limit is compared with the layers in use by all providers, and as the
// next block's size is not known yet, that block may exceed it.
void CScanProvider::waitForLayerMemory()
{
    if (m_maxBytesInFlight <= 0)
        return;
    LayerRecycler &recycler = LayerRecycler::instance();
    // Blocks that some stage keeps for good must not stop the reading: when
    // nothing comes back for a while, the next block is read all the same.
    size_t last = recycler.outstanding();
    for (int quiet = 0; quiet < kMemoryPatienceMs / kMemoryWaitMs && !isTryStop(); ++quiet) {
        if (recycler.waitUntilAtMost(size_t(m_maxBytesInFlight), kMemoryWaitMs))
            return;
        const size_t now = recycler.outstanding();
        // Any drop since the last round starts the patience afresh: -1 becomes 0 with the loop's
        // increment. The wait thus gives up after a full run of rounds without progress, not after
        // a fixed total time.
        if (now < last)
            quiet = -1;
        last = now;
    }
}

// Sends a block with one zero point and all its layers filled, so that the stages receive a block
// even when no scan is read.
void CScanProvider::sendEmptyBlock()
{
    auto block = std::make_shared<vyx::ScanLineBlock>();
    block->scanName = QString();
    block->isOrigin = true;
    block->scanID = 0;
    block->rows = 1;
    block->cols = 1;
    block->X = cv::Mat_<double>::zeros(1, 1);
    block->Y = cv::Mat_<double>::zeros(1, 1);
    block->Z = cv::Mat_<double>::zeros(1, 1);
    block->reflectance = cv::Mat_<uchar>::zeros(1, 1);
    block->valid = cv::Mat_<uchar>::zeros(1, 1);
    block->color = cv::Mat_<cv::Vec3b>::zeros(1, 1);
    sendScanLineBlock(block);
}

// Adds the code's bits to those already set, so that a later failure does not hide an earlier one:
// 2 followed by 8 leaves 10. While no error is set, the stored value is ignored.
void CScanProvider::addError(quint32 code)
{
    setErrorCode((isError() ? getErrorCode() : 0u) | code);
}

void CScanProvider::run()
{
    installCrashHandler(kill_Exception_handler);
    // Registered before the first layer is taken and released after the catch blocks, so the count
    // of users is also right after a failed run.
    LayerRecycler::instance().addUser();
    // Nothing may escape a thread body: an error code tells the task instead.
    try {
        runScans();
    } catch (const std::bad_alloc &) {
        // bad_alloc derives from std::exception and must therefore be caught first, or running out
        // of memory would be reported as an unknown error.
        qCritical() << Q_FUNC_INFO << "out of memory while reading scan" << currentScan;
        addError(ktdefs::STATUSERROR_MEMORY);
    } catch (const std::exception &e) {
        qCritical() << Q_FUNC_INFO << "failed on scan" << currentScan << ":" << e.what();
        addError(ktdefs::STATUSERROR_UNKNOWN);
    } catch (...) {
        qCritical() << Q_FUNC_INFO << "failed on scan" << currentScan;
        addError(ktdefs::STATUSERROR_UNKNOWN);
    }
    LayerRecycler::instance().removeUser();
}

// Goes through the scans one at a time: test against the box, load, read in blocks, release. A
// scan that cannot be loaded is reported by a block with hasError and a code, and the run goes on
// with the next; a stop ends it.
void CScanProvider::runScans()
{
    if (!m_scanSource) {
        qWarning() << Q_FUNC_INFO << "no scan source";
        setErrorCode(ktdefs::STATUSERROR_NOSCAN);
        return;
    }
    QList<qint64> order = optimalOrder();
    if (scanRange() == 0.0) {
        qDebug() << "MaxRange==0, clean Scan List and send empty SLB";
        // An empty order skips the loop below, so the empty block stays the only one sent.
        order.clear();
        sendEmptyBlock();
    }
    const int n = order.size();
    setStatus(QStringLiteral("0"), 0.0f, float(n));
    int k = 0;
    for (qint64 id : order) {
        if (isTryStop())
            break;
        ++k;
        currentScan = id;
        QString text;
        float progress = 0.0f, total = 0.0f;
        getStatus(text, progress, total);
        // Counted before the box test, so skipped scans move the progress too and it reaches n in
        // a full run.
        setStatus(QCoreApplication::translate("CScanProvider", "Scan %1 of %2").arg(k).arg(n),
                  progress + 1.0f, total);
        if (!isScanInClipp(int(id))) {
            qDebug() << "Skip Scan No in Range " << id;
            continue;
        }

        // Sent just when loading fails: it names the scan but holds no points. The blocks of a
        // loaded scan are created in readScan.
        auto block = std::make_shared<vyx::ScanLineBlock>();
        block->scanName = m_scanSource->getScanName(id);
        block->isOrigin = true;
        block->scanID = id;
        block->rows = 1;
        block->cols = 1;
        TicTocHelper timer{QString()};
        int nextCol = 0;
        const int status = m_scanSource->loadScan(id);
        if (status == ktdefs::STATUSERROR_MEM_SCANLOAD) {
            timer.setText(QStringLiteral("Mem error to open scan %1 Code: %2").arg(id).arg(status));
            block->hasError = true;
            // The stages learn of the failed scan from the block, the task
            // from the error code.
            addError(ktdefs::STATUSERROR_MEM_SCANLOAD);
            sendScanLineBlock(block);
        } else if (status != ktdefs::STATUSERROR_LOAD && m_scanSource->isScanLoaded(id)) {
            int rows = 0, cols = 0;
            m_scanSource->getRowsCols(id, rows, cols);
            const QString loaded = QStringLiteral("Scan %1 of %2 (%3)(%4x%5) loaded")
                                       .arg(id)
                                       .arg(m_scanSource->getScanCount())
                                       .arg(m_scanSource->getScanName(id))
                                       .arg(rows)
                                       .arg(cols);
            timer.setText(loaded);
            qDebug() << loaded;
            {
                TicTocHelper processed(QStringLiteral("Scan processed in "));
                int unused = 0;
                for (;;) {
                    waitForLayerMemory();
                    // A new pointer for every round, because the stages may still be working on
                    // the block sent before.
                    std::shared_ptr<vyx::ScanLineBlock> part;
                    const int read = readScan(unused, nextCol, part);
                    // A stop that comes during the read drops the block just read.
                    if (read == ktdefs::STATUSERROR_NOSCANDATA || isTryStop())
                        break;
                    sendScanLineBlock(part);
                    // The rest of a scan that failed to read is not trusted.
                    if (read == ktdefs::STATUSERROR_LOAD)
                        break;
                }
            }
            // Every break of the read loop leads here, so a scan that was stopped or failed
            // halfway is released too before the next one is loaded.
            m_scanSource->finishReading();
            m_scanSource->releaseScan(id);
            if (isTryStop())
                break;
        } else {
            timer.setText(
                QStringLiteral("Read error to open scan %1 Code: %2").arg(id).arg(status));
            block->hasError = true;
            addError(ktdefs::STATUSERROR_LOAD);
            sendScanLineBlock(block);
        }
    }
}
