#include "FeatureFindTask.h"

#include "CCommand.h"
#include "CFilterCheckboardCandidates.h"
#include "CFilterExtractPlanes.h"
#include "CFilterFeature.h"
#include "CImgCache.h"
#include "CImgCacheFactory.h"
#include "ConstellationFeatures.h"
#include "elements/ElementFactory.h"
#include "elements/ElementFeatureFind.h"
#include "elements/ElementFeatures.h"
#include "elements/ElementRegisterScan.h"
#include "foundation/ConfigFileHandler.h"
#include "foundation/cputimer.h"
#include "foundation/ktdefsHelper.h"
#include "matrix/matrixhelp.h"

#include <QDebug>

#include <cmath>
#include <future>
#include <limits>
#include <vector>

namespace {

// Two targets closer than this (in metres) are one.
constexpr double kTargetSeparation = 0.2;
// The memory the cell graph takes for a cell of the scan, as measured at
// its largest (1.3 M cells of a 64 M-point scan, 110 MiB): what the cache's
// tiles make room for under a tile budget while the graph is made.
constexpr qint64 kGraphBytesPerCell = 85;
// Under a tile budget the graph goes beside the target search where its
// room takes at most this share of the budget, and before it, alone,
// otherwise. The searches then read their tiles within the rest: with the
// 64 M-point scan's graph (110 MiB) beside them under 128 MiB the sphere
// search read its tiles back over and over (17 s against 0.5 s), and under
// 256 MiB the job peaked 30 MiB higher than with the graph alone.
constexpr double kGraphShareBeside = 0.25;

// The board's normal from the points of the cache inside its rectangle, the
// pixels a project read back finds in the scan file: both ways give the same.
cv::Mat boardNormal(CImgCache &cache, const QRectF &rect)
{
    const QRect box = rect.toAlignedRect();
    const cv::Mat patch =
        cache.getRect(ktdefs::TCL_PANOPOINTS, QRectF(box), true, cv::Scalar::all(0));
    if (patch.empty() || patch.type() != CV_64FC3)
        return cv::Mat();
    std::vector<cv::Vec3d> found;
    for (int r = 0; r < patch.rows; ++r)
        for (int c = 0; c < patch.cols; ++c) {
            const cv::Vec3d &x = patch.at<cv::Vec3d>(r, c);
            if (x != cv::Vec3d(0, 0, 0))
                found.push_back(x);
        }
    cv::Mat_<double> points(4, int(found.size()));
    for (int i = 0; i < points.cols; ++i) {
        for (int k = 0; k < 3; ++k)
            points(k, i) = found[size_t(i)][k];
        points(3, i) = 1.0;
    }
    return ConstellationFeatures::boardNormal(points);
}

// The bytes the cell graph of the planes' cells takes.
qint64 graphBytes(const ElementScan &scan, CFilterExtractPlanes &planes)
{
    const qint64 s = std::max(1, planes.getSuperPixelSize());
    const qint64 cells =
        (qint64(scan.getRowCount()) + s - 1) / s * ((qint64(scan.getColCount()) + s - 1) / s);
    return cells * kGraphBytesPerCell;
}

} // namespace

double FeatureFindTask::positionDistance2(const cv::Mat &a, const cv::Mat &b)
{
    if (a.empty() || b.empty() || a.total() != b.total())
        return std::numeric_limits<double>::quiet_NaN();
    cv::Mat da, db;
    a.reshape(1, int(a.total())).convertTo(da, CV_64F);
    b.reshape(1, int(b.total())).convertTo(db, CV_64F);
    return cv::norm(da, db, cv::NORM_L2SQR);
}

FeatureFindTask::FeatureFindTask() = default;

FeatureFindTask::~FeatureFindTask()
{
    searchRadii.clear();
    scan.reset();
}

std::shared_ptr<FeatureFindTask> FeatureFindTask::getInstance()
{
    static const std::shared_ptr<FeatureFindTask> instance(new FeatureFindTask());
    return instance;
}

void FeatureFindTask::cleanTask()
{
    scan.reset();
    searchRadii.clear();
    BaseProcessTask::cleanTask();
}

void FeatureFindTask::run()
{
    // The frame cleans up after every end of the job, the early ones too:
    // a refused job leaves no element or cache behind for the next caller.
    runTask([this] { runJob(); });
}

void FeatureFindTask::runJob()
{
    const std::shared_ptr<ElementFeatureFind> job = takeJob();
    if (!job || !loadScan(*job))
        return;
    // A tile the cache gave up on (held past its timeout by someone else,
    // or no memory for it) leaves its area unsearched: the features found
    // are then not all the scan holds. The job fails and attaches nothing,
    // to be run again, rather than end as done with features missing. The
    // paths cannot hold each other's tiles that long: a reader lets go of
    // what it holds before it waits for a tile. Counted, not taken from
    // the cache's error code: a cache handed over with a fault of its own
    // would hide a new one of the same kind.
    const CImgCache::FaultWatch watch(*imgCache);
    QList<std::shared_ptr<ElementFeature>> boards;
    const std::shared_ptr<CFilterExtractPlanes> planes = searchPaths(*job, boards);
    if (const quint32 code = watch.errorCode()) {
        const CImgCache::TileFaults faults = watch.since();
        qWarning() << Q_FUNC_INFO << "the scan's layers could not all be read:" << faults.fetch
                   << "tile requests refused," << faults.memory << "without memory";
        job->foundFeatures.clear();
        setErrorCode(code);
        return;
    }
    if (!isTryStop())
        attachTargets(boards);
    if (planes && !isTryStop())
        planes->attachPlanes();
    setStatus(tr("Clean"), 3, 3);
}

std::shared_ptr<ElementFeatureFind> FeatureFindTask::takeJob()
{
    auto settings = ConfigFileHandler::getInstance();
    setCorrelationThreshold(
        settings->getDouble(QStringLiteral("RegisterSphereCorrelationThreshold"), 0.85));
    setSpherePointsSigma(settings->getDouble(QStringLiteral("RegisterScanPointStd"), 0.0025));

    std::shared_ptr<Element> e = getElement();
    qDebug() << "FindFeatureTask Job: " << (e ? e->typeName() : QString());
    auto job = std::dynamic_pointer_cast<ElementFeatureFind>(e);
    if (!e || e->getType() != ElementType::FeatureFind || !job) {
        setErrorCode(ktdefs::STATUSERROR_NOTSUPPORTED);
        qDebug() << " Not a Scan or Feature Element";
        return nullptr;
    }
    searchRadii = job->getSearchRadii();
    if (searchRadii.isEmpty()) {
        // Jobs made for all scans at once carry no radii: they search the
        // configured sphere sizes rather than nothing.
        const QStringList diameters =
            settings->getQStringList(QStringLiteral("RegisterSphereDiameter"), {});
        for (const QString &d : diameters)
            if (d.toDouble() > 0)
                searchRadii << d.toDouble() / 2.0;
        qDebug() << "No search radii in the job, taken from the settings:" << searchRadii;
    }
    scan = job->getScan();
    if (!scan) {
        setErrorCode(ktdefs::STATUSERROR_NOTSUPPORTED);
        qDebug() << " Not a Scan in Feature Element";
        return nullptr;
    }
    return job;
}

bool FeatureFindTask::loadScan(const ElementFeatureFind &job)
{
    const bool fresh = !imgCache;
    if (fresh)
        imgCache = CImgCacheFactory::getInstance()->createCache();
    // The import reads the points back for the scan's angle maps: maps
    // made around a tile it could not read would place every feature
    // found in the wrong direction.
    const CImgCache::FaultWatch watch(*imgCache);
    if (fresh) {
        setStatus(tr("Import Scan data"), 1, 3);
        StatusSlaveHelper link(this, imgCache);
        imgCache->setYDown(1);
        imgCache->importVYXScan(scan, ktdefs::TCL_PANOVALID | ktdefs::TCL_PANOPOINTS);
    }
    if (!imgCache->hasLayer(ktdefs::TCL_PANOPOINTS)) {
        qDebug() << "Can not open VYXX File: " << static_cast<void *>(scan->getVYXx().get());
        qDebug() << "or can not open scan #" << scan->getScanID();
        setErrorCode(ktdefs::STATUSERROR_NOSCANDATA);
        return false;
    }
    if (job.isSearchTargets() && !imgCache->hasLayer(ktdefs::TCL_PANOREFLECTION))
        imgCache->importVYXScan(scan, ktdefs::TCL_PANOREFLECTION);
    if (const quint32 code = watch.errorCode()) {
        qWarning() << Q_FUNC_INFO << "the scan's layers could not all be imported";
        setErrorCode(code);
        return false;
    }
    return true;
}

void FeatureFindTask::makeDistanceLayer()
{
    auto command = std::make_shared<CCommand>(imgCache, CommandType::Plain);
    setStatus(tr("Depth computation"), 2, 3);
    auto depth = std::make_shared<CFilterCreateDepth>(QStringLiteral("CreateDepth"));
    depth->setDepthMode(0);
    StatusSlaveHelper depthLink(this, depth);
    depth->setThreads(getThreads());
    depth->setSourceLayer(ktdefs::TCL_PANOPOINTS);
    depth->setDestinationLayer(ktdefs::TCL_PANODEPTH);
    depth->compute(command);
}

std::shared_ptr<CFilterExtractPlanes>
FeatureFindTask::searchPaths(const ElementFeatureFind &job,
                             QList<std::shared_ptr<ElementFeature>> &boards)
{
    // The plane path's normal layer and its cells come first, on all the
    // job's threads: they are most of its work and share out evenly. The
    // rest of the plane path (graph, fits), whose merge and largest fit keep
    // few threads busy, and the target candidates read the cache and write
    // only layers of their own: they run beside the sphere search, which
    // with them fills the threads the graph leaves idle. The features are
    // attached afterwards in the paths' order, spheres, targets, planes, as
    // when the paths ran one after the other.
    //
    // Under a tile budget the searches that read tiles run one after the
    // other instead: each worker of each search holds a tile of points (24
    // MiB in tiles of 1024) while it reads, and three searches side by side
    // hold three times as many beyond the budget, while the time goes to
    // reading the swapped tiles back, not to the searches. The graph, which
    // reads none, goes beside the target search where its room leaves the
    // search enough of the budget, and the plane fits come after it.
    const bool oneAtATime = imgCache->getTileBudget() > 0;
    PlaneRun planes;
    // The plane path makes the distances in its pass over the points. A
    // pass that left some unmade met a tile it could not read (counted, so
    // the job fails) or a stop: reading every point tile again for them
    // would only hold tiles beside the room made for the graph.
    if (!isTryStop() && job.isSearchPlanes())
        planes = startPlanes();
    if (!planes.graph.valid())
        makeDistanceLayer();
    std::shared_ptr<CFilterExtractPlanes> drafted;
    // A graph too large to go beside the search goes alone, and the plane
    // fits, which read tiles, have the whole budget after it.
    if (oneAtATime && planes.graph.valid() && !planes.beside) {
        drafted = planes.graph.get();
        planes.giveRoomBack();
        if (planes.fitsApart && drafted && !isTryStop())
            planeDrafts(drafted);
    }
    std::future<QList<QPointF>> targets;
    if (!isTryStop() && job.isSearchTargets() && imgCache->hasLayer(ktdefs::TCL_PANOREFLECTION))
        targets = std::async(oneAtATime ? std::launch::deferred : std::launch::async,
                             [this] { return findTargetCandidates(); });
    if (oneAtATime && targets.valid())
        targets.wait();
    if (planes.beside) {
        drafted = planes.graph.get();
        if (drafted && !isTryStop())
            planeDrafts(drafted);
    }
    if (!isTryStop() && job.isSearchSpheres())
        runFindSpheres();
    // Given back only here: the graph's memory, freed, stays with the
    // allocator for a while, and tiles read back into its room meanwhile
    // raised the peak by 25-35 MiB.
    planes.giveRoomBack();
    // get(), not wait(): a fault on those threads ends up on the task's own.
    if (targets.valid()) {
        const QList<QPointF> points = targets.get();
        if (!isTryStop())
            boards = makeTargets(points);
    }
    return planes.graph.valid() ? planes.graph.get() : drafted;
}

FeatureFindTask::PlaneRun FeatureFindTask::startPlanes()
{
    PlaneRun run;
    bool cells = false;
    const std::shared_ptr<CFilterExtractPlanes> filter = planeCells(minimumPlaneArea(), cells);
    if (!filter)
        return run;
    // Under a tile budget the graph, which grows with the scan, would come
    // on top of the tiles the cells left resident and of those the work
    // beside it reads: they make room for it, while it reads none.
    const qint64 budget = imgCache->getTileBudget();
    qint64 bytes = 0;
    if (cells && budget > 0 && scan) {
        bytes = graphBytes(*scan, *filter);
        run.beside = bytes <= kGraphShareBeside * double(budget);
        run.room = std::make_shared<std::optional<CImgCache::Reservation>>();
        run.fitsApart = true;
    }
    const bool drafts = !run.fitsApart;
    // The room is made on the graph's thread: the tiles it swaps out (a
    // tile of points or two, written out) held back the target search,
    // which starts at once, for 5-15 ms with five workers idle. The graph
    // takes its memory only once the room is made.
    run.graph =
        std::async(std::launch::async, [this, filter, cells, drafts, room = run.room, bytes] {
            if (room)
                room->emplace(*imgCache, bytes);
            if (cells && !isTryStop())
                planeGraph(filter, drafts);
            return filter;
        });
    return run;
}

QList<QPointF> FeatureFindTask::findTargetCandidates()
{
    if (!imgCache || !scan)
        return {};
    auto command = std::make_shared<CCommand>(imgCache, CommandType::Plain);
    setStatus(tr("Find candidates"), 1, 3);
    auto filter = std::make_shared<CFilterCheckboardCandidates>(QStringLiteral("FindCheckBoard"));
    StatusSlaveHelper link(this, filter);
    filter->setThreads(getThreads());
    filter->setSourceLayer(ktdefs::TCL_PANOREFLECTION);
    filter->setElement(scan);
    if (scan->getColCount() > 0)
        filter->setAngularStep(2 * M_PI / double(scan->getColCount()));
    filter->compute(command);
    return filter->candidatePoints;
}

QList<std::shared_ptr<ElementFeature>> FeatureFindTask::makeTargets(const QList<QPointF> &points)
{
    QList<std::shared_ptr<ElementFeature>> made;
    if (!imgCache || !scan)
        return made;
    qDebug() << "Number of Target Candidates: " << points.size();
    for (int i = points.size() - 1; i >= 0; --i) {
        if (isTryStop())
            break;
        const QPointF p = points[i];
        const cv::Mat pixel = imgCache->getRect(ktdefs::TCL_PANOPOINTS, QRectF(p.x(), p.y(), 1, 1),
                                                true, cv::Scalar::all(0));
        // A corner always has a range; a pixel without a point is no target.
        if (pixel.empty() || pixel.type() != CV_64FC3)
            continue;
        const cv::Vec3d x = pixel.at<cv::Vec3d>(0, 0);
        if (x == cv::Vec3d(0, 0, 0))
            continue;
        auto target = std::dynamic_pointer_cast<ElementTargetFeature>(
            ElementFactory::getInstance()->createElement(ElementType::TargetFeature));
        if (!target)
            continue;
        target->setPosition(cv::createHomPoint(x[0], x[1], x[2], 1.0));
        target->setProjectRect(QRectF(p.x() - 10, p.y() - 10, 21, 21));
        target->setNormal(boardNormal(*imgCache, target->getProjectRect()));
        made << target;
    }
    return made;
}

void FeatureFindTask::attachTargets(const QList<std::shared_ptr<ElementFeature>> &targets)
{
    if (!scan)
        return;
    for (const std::shared_ptr<ElementFeature> &target : targets) {
        bool close = false;
        for (const std::shared_ptr<Element> &child :
             scan->getChildren(ElementType::TargetFeature, false)) {
            auto other = std::dynamic_pointer_cast<ElementFeature>(child);
            if (!other || other->getPosition().empty())
                continue;
            if (positionDistance2(other->getPosition(), target->getPosition()) <
                kTargetSeparation * kTargetSeparation) {
                close = true;
                break;
            }
        }
        if (!close)
            scan->addChild(target);
    }
}
