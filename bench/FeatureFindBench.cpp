// Feature finding: a synthetic scan of 6400 x 3200 points (20 million) in a
// room, with 20 spheres and 10 checkerboards, rendered into the tile cache.
// First the whole job as the task runs it (distance layer, spheres, targets,
// normal layer and planes): points per second, CPU time over wall time, the
// memory of the rendered scan and the peak during the job, and a checksum
// of the features found (equal checksums, equal features and order). Then
// the time of each stage on its own (distance layer, sphere candidates,
// their check, checkerboard candidates; normal layer, superpixels, cell graph, merging, areas
// and the whole plane extraction with its fits).
// Options: --small runs a quarter of the size; --cols C, --spheres S and
// --boards B make another scene (C x C / 2 points, the first S spheres and
// B boards of the same placements; a field's room scan was 6000 columns, 10
// spheres and 6 boards); --panels P stands P panels in the room, each a
// plane of its own; --many-planes is a plane-heavy field room (5660
// columns, 16 M points, 10 spheres, 6 boards, 14 panels); --threads N (default: the cores the
// process may run on); --repeat K runs the whole job K times, each on a freshly rendered scan;
// --no-stages leaves out the stages; --tile T renders the scan in tiles of
// T x T pixels (default 1024, as the import makes them) and --tile-budget M
// holds the cache's resident tiles to M MiB (default: as memory allows).

#include "BenchFixtures.h"
#include "CCommand.h"
#include "CFilterCheckboardCandidates.h"
#include "CFilterExtractPlanes.h"
#include "CFilterFeature.h"
#include "CFilterFindSphereCand.h"
#include "CImgCache.h"
#include "CImgCacheFactory.h"
#include "FeatureFindTask.h"
#include "PanoScene.h"
#include "Patchlet.h"
#include "PatchletGraph.h"
#include "elements/ElementFeatureFind.h"
#include "elements/ElementFeatures.h"
#include "foundation/ktdefsHelper.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QStringList>

#include <cstdio>

#include <sched.h>

namespace {

using benchfixtures::cpuSeconds;
using benchfixtures::peakMiB;
using benchfixtures::resetPeak;

// Wall and CPU time of one stage, and how far its peak memory rose above
// what the process held when it began.
class Stage
{
public:
    explicit Stage(const char *name) : m_name(name)
    {
        resetPeak();
        m_start = peakMiB();
        m_cpu = cpuSeconds();
        m_wall.start();
    }
    double finish(const char *extra = "")
    {
        const double wall = m_wall.nsecsElapsed() * 1e-9;
        const double cpu = cpuSeconds() - m_cpu;
        std::printf("  %-22s %8.2f s   cpu/wall %5.2f  +%5.0f MiB  %s\n", m_name, wall,
                    wall > 0 ? cpu / wall : 0.0, peakMiB() - m_start, extra);
        std::fflush(stdout);
        return wall;
    }

private:
    const char *m_name;
    double m_start = 0;
    double m_cpu = 0;
    QElapsedTimer m_wall;
};

// Panels standing 13-17 m out in the room, turned and tilted against the
// line of sight, every fourth a table top: each a plane of its own, and
// pieces cut out of the walls behind them.
QList<panoscene::Panel> makePanels(int count)
{
    QList<panoscene::Panel> panels;
    for (int i = 0; i < count; ++i) {
        const double azimuth = i * 360.0 / count + 7;
        if (i % 4 == 3) {
            panels << panoscene::Panel{panoscene::place(6, azimuth, -20), cv::Vec3d(0, 0, 1), 1.2,
                                       0.8};
            continue;
        }
        const cv::Vec3d centre = panoscene::place(13 + (i % 3) * 2, azimuth, -4 + (i % 4) * 4);
        // The line of sight back to the scanner, turned about the vertical
        // and tilted.
        const double yaw = (i % 2 ? 1 : -1) * (20 + 10 * (i % 3)) * M_PI / 180;
        const double pitch = (i % 3 - 1) * 15 * M_PI / 180;
        const cv::Vec3d back = -centre / cv::norm(centre);
        const double f = std::atan2(back[1], back[0]) + yaw;
        const cv::Vec3d normal(std::cos(pitch) * std::cos(f), std::cos(pitch) * std::sin(f),
                               std::sin(pitch));
        panels << panoscene::Panel{centre, normal, 1.5, 1.0};
    }
    return panels;
}

panoscene::Scene makeScene(int cols, int spheres, int boards, int panels, int tile)
{
    panoscene::Scene s;
    s.cols = cols;
    s.tile = tile;
    s.noise = 0.0005;
    s.full = true;
    s.roomMin = cv::Vec3d(-25, -20, -3.0);
    s.roomMax = cv::Vec3d(25, 20, 5.0);
    // Spheres far enough apart and near enough to span a few columns.
    for (int i = 0; i < std::min(spheres, 20); ++i)
        s.spheres << panoscene::Sphere{
            panoscene::place(4 + (i % 5) * 2.0, i * 18.0 + 3, -10 + (i % 4) * 10.0), 0.0725};
    for (int i = 0; i < std::min(boards, 10); ++i)
        s.boards << panoscene::Board{
            panoscene::place(3 + (i % 3), i * 36.0 + 12, -5 + (i % 2) * 10.0), 0.1};
    s.panels = makePanels(panels);
    return s;
}

int usableCores()
{
    cpu_set_t set;
    CPU_ZERO(&set);
    if (sched_getaffinity(0, sizeof(set), &set) != 0)
        return 1;
    return std::max(1, CPU_COUNT(&set));
}

// FNV-1a over what the job left: the scan's targets and planes with their
// positions and outlines, in order, then the new spheres.
quint32 featureChecksum(const ElementScan &scan, const ElementFeatureFind &job, int &planes,
                        int &targets)
{
    quint32 h = 2166136261u;
    auto add = [&h](const void *data, size_t n) {
        const auto *b = static_cast<const unsigned char *>(data);
        for (size_t i = 0; i < n; ++i)
            h = (h ^ b[i]) * 16777619u;
    };
    auto addMat = [&add](const cv::Mat &m) {
        cv::Mat d;
        if (!m.empty())
            m.reshape(1, int(m.total())).convertTo(d, CV_64F);
        for (int i = 0; i < d.rows; ++i)
            add(d.ptr<double>(i), sizeof(double));
    };
    planes = targets = 0;
    for (const std::shared_ptr<Element> &e : scan.getChildren(ElementType::Abstract, false)) {
        auto feature = std::dynamic_pointer_cast<ElementFeature>(e);
        if (!feature)
            continue;
        const int type = e->getType();
        add(&type, sizeof(type));
        addMat(feature->getPosition());
        targets += type == ElementType::TargetFeature;
        if (auto plane = std::dynamic_pointer_cast<ElementPlaneFeature>(e)) {
            ++planes;
            for (const QPointF &p : plane->getPolygon()) {
                const double xy[2] = {p.x(), p.y()};
                add(xy, sizeof(xy));
            }
        }
    }
    for (const std::shared_ptr<ElementFeature> &f : job.foundFeatures)
        addMat(f->getPosition());
    return h;
}

// The whole job as the task runs it, on a freshly rendered scan.
bool wholeJob(const panoscene::Scene &scene, int threads, double points, qint64 budget)
{
    auto cache = CImgCacheFactory::getInstance()->createCache();
    cache->setYDown(1);
    cache->setTileBudget(budget);
    auto scan = panoscene::makeScan(scene);
    {
        Stage stage("render scene");
        if (!panoscene::render(scene, *cache))
            return false;
        stage.finish();
    }
    resetPeak();
    const double before = peakMiB();
    auto job = std::make_shared<ElementFeatureFind>();
    job->setScan(scan);
    job->setSearchSpheres(true);
    job->setSearchTargets(true);
    job->setSearchPlanes(true);
    job->setSearchRadii({0.0725});
    auto task = FeatureFindTask::getInstance();
    task->setElement(job);
    task->setImgCache(cache);
    task->setThreads(threads);
    Stage stage("whole job");
    task->start();
    task->wait();
    int planes = 0, targets = 0;
    const quint32 sum = featureChecksum(*scan, *job, planes, targets);
    char found[160];
    std::snprintf(found, sizeof(found), "%lld spheres, %d targets, %d planes, checksum %08x",
                  qint64(job->foundFeatures.size()), targets, planes, sum);
    const double s = stage.finish(found);
    std::printf("  %-22s %8.1f Mpoints/s\n", "", points / s * 1e-6);
    std::printf("  %-22s %8.0f MiB scan in the cache, %.0f MiB peak during the job\n", "memory",
                before, peakMiB());
    std::fflush(stdout);
    return true;
}

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    if (qEnvironmentVariableIsEmpty("VYX_BENCH_LOG"))
        qInstallMessageHandler(benchfixtures::quietLog);
    const QStringList args = app.arguments();
    const bool small = args.contains(QStringLiteral("--small"));
    auto option = [&args](const char *name, int fallback, int lowest = 1) {
        return benchfixtures::intOption(args, name, fallback, lowest);
    };
    const int threads = option("--threads", usableCores());
    const int repeat = option("--repeat", 1);
    // The plane-heavy room of a field scan: 16 M points, 10 spheres, 6
    // boards and 14 panels besides the room's six faces.
    const bool manyPlanes = args.contains(QStringLiteral("--many-planes"));
    const int cols = option("--cols", manyPlanes ? 5660 : small ? 3200 : 6400) / 2 * 2;
    const panoscene::Scene scene = makeScene(
        cols, option("--spheres", manyPlanes ? 10 : 20), option("--boards", manyPlanes ? 6 : 10),
        option("--panels", manyPlanes ? 14 : 0, 0), option("--tile", 1024, 16));
    const qint64 budget = qint64(option("--tile-budget", 0, 0)) << 20;
    const double points = double(scene.cols) * scene.rows();
    std::printf("Feature finding on %d x %d points, %d spheres, %d boards, %d panels, %d threads\n",
                scene.rows(), scene.cols, int(scene.spheres.size()), int(scene.boards.size()),
                int(scene.panels.size()), threads);
    std::fflush(stdout);
    for (int r = 0; r < repeat; ++r)
        if (!wholeJob(scene, threads, points, budget))
            return 1;
    if (args.contains(QStringLiteral("--no-stages")))
        return 0;

    std::printf("Stages\n");
    auto cache = CImgCacheFactory::getInstance()->createCache();
    cache->setYDown(1);
    auto scan = panoscene::makeScan(scene);
    if (!panoscene::render(scene, *cache))
        return 1;
    auto command = std::make_shared<CCommand>(cache, CommandType::Plain);
    {
        Stage stage("distance layer");
        auto depth = std::make_shared<CFilterCreateDepth>(QStringLiteral("CreateDepth"));
        depth->setThreads(threads);
        depth->setSourceLayer(ktdefs::TCL_PANOPOINTS);
        depth->setDestinationLayer(ktdefs::TCL_PANODEPTH);
        depth->compute(command);
        const double s = stage.finish();
        std::printf("  %-22s %8.1f Mpoints/s\n", "", points / s * 1e-6);
    }
    QList<QPointF> pixels;
    {
        Stage stage("sphere candidates");
        auto finder = std::make_shared<CFilterFindSphereCand>(QStringLiteral("FindSphereCand"));
        finder->setThreads(threads);
        finder->setSourceLayer(ktdefs::TCL_PANODEPTH);
        finder->MaxDist = 0.1 / std::tan(2.5 * 2 * M_PI / scene.cols);
        finder->compute(command);
        pixels = finder->candidatePoints;
        const double s = stage.finish();
        std::printf("  %-22s %8.1f Mpoints/s, %lld candidate pixels\n", "", points / s * 1e-6,
                    qint64(pixels.size()));
    }
    {
        Stage stage("sphere check");
        auto checker =
            std::make_shared<CFilterFastSphereChecker>(QStringLiteral("FastSphereChecker"));
        checker->setThreads(threads);
        checker->Radi = {0.03, 0.05, 0.07, 0.0725, 0.1};
        checker->setElement(scan);
        checker->setSourceLayer(ktdefs::TCL_PANODEPTH);
        checker->candidatePoints = pixels;
        checker->compute(command);
        const double s = stage.finish();
        std::printf("  %-22s %8.0f candidates/s, %lld sphere candidates\n", "", pixels.size() / s,
                    qint64(checker->candidates.size()));
    }
    {
        Stage stage("target candidates");
        auto finder =
            std::make_shared<CFilterCheckboardCandidates>(QStringLiteral("FindCheckBoard"));
        finder->setThreads(threads);
        finder->setSourceLayer(ktdefs::TCL_PANOREFLECTION);
        finder->setElement(scan);
        finder->setAngularStep(2 * M_PI / scene.cols);
        finder->compute(command);
        const double s = stage.finish();
        std::printf("  %-22s %8.1f Mpoints/s, %lld candidates\n", "", points / s * 1e-6,
                    qint64(finder->candidatePoints.size()));
    }
    {
        Stage stage("normal layer");
        auto normals =
            std::make_shared<CFilterCreateNormalLayer>(QStringLiteral("CreateNormalLayer"));
        normals->setThreads(threads);
        normals->setElement(scan);
        normals->setSourceLayer(ktdefs::TCL_PANODEPTH);
        normals->setDestinationLayer(ktdefs::TCL_PANONORMALS);
        normals->setMaxPatchSize(0.05);
        normals->compute(command);
        const double s = stage.finish();
        std::printf("  %-22s %8.1f Mpoints/s\n", "", points / s * 1e-6);
    }
    {
        auto planes = std::make_shared<CFilterExtractPlanes>(QStringLiteral("ExtractPlanes"));
        planes->setThreads(threads);
        planes->setElement(scan);
        planes->setSourceLayer(ktdefs::TCL_PANONORMALS);
        planes->CFilter::compute(command);
        cv::Mat_<int> labels;
        cv::Mat_<cv::Vec3d> meanPoints, meanNormals;
        Stage cells("superpixels");
        planes->createSuperPixel(labels, meanPoints, meanNormals);
        char text[128];
        std::snprintf(text, sizeof(text), "%d cells", labels.rows * labels.cols);
        cells.finish(text);
        // The cell graph as the filter merges it: equal cells joined band by
        // band, then the regions.
        Stage graph("cell graph");
        PatchletGraph cellGraph(labels, threads);
        std::snprintf(text, sizeof(text), "%d regions of one bin", cellGraph.size());
        graph.finish(text);
        Stage merge("merging");
        cellGraph.merge(planes->getFaceNeighbours());
        QList<std::shared_ptr<Patchlet>> patchlets = cellGraph.toPatchlets(meanPoints, meanNormals);
        std::snprintf(text, sizeof(text), "%lld patchlets", qint64(patchlets.size()));
        merge.finish(text);
        Stage areas("areas");
        planes->computeAreas(patchlets);
        areas.finish();
        CFilterExtractPlanes::releaseGraph(patchlets);
    }
    {
        Stage stage("plane extraction");
        auto planes = std::make_shared<CFilterExtractPlanes>(QStringLiteral("ExtractPlanes"));
        planes->setThreads(threads);
        planes->setElement(scan);
        planes->setSourceLayer(ktdefs::TCL_PANONORMALS);
        planes->setDestinationLayer(ktdefs::TCL_FILTER1);
        planes->setMinPlaneArea(1.0);
        planes->compute(command);
        char found[128];
        std::snprintf(found, sizeof(found), "%lld patchlets, %lld planes found",
                      qint64(planes->patchlets.size()), qint64(planes->planes.size()));
        stage.finish(found);
    }
    std::printf("  peak memory            %8.0f MiB\n", peakMiB());
    return 0;
}
