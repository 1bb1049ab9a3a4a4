// Feature finding: a synthetic scan of 6400 x 3200 points (20 million) in a
// room, with 20 spheres and 10 checkerboards, rendered into the tile cache.
// Prints the time of each stage (distance layer, sphere candidates, their
// check, the whole job with fits and targets; then the plane search: normal
// layer, superpixels, patchlet graph, merging, areas and the whole plane
// extraction with its fits), candidates per second, patchlets and planes,
// peak memory and CPU time over wall time. `--small` runs a quarter of the
// size.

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
#include "elements/ElementFeatureFind.h"
#include "elements/ElementFeatures.h"
#include "foundation/ktdefsHelper.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QThread>

#include <cstdio>

namespace {

using benchfixtures::cpuSeconds;
using benchfixtures::peakMiB;

// Wall and CPU time of one stage.
class Stage
{
public:
    explicit Stage(const char *name) : m_name(name), m_cpu(cpuSeconds()) { m_wall.start(); }
    double finish(const char *extra = "")
    {
        const double wall = m_wall.nsecsElapsed() * 1e-9;
        const double cpu = cpuSeconds() - m_cpu;
        std::printf("  %-22s %8.2f s   cpu/wall %5.2f  %s\n", m_name, wall,
                    wall > 0 ? cpu / wall : 0.0, extra);
        std::fflush(stdout);
        return wall;
    }

private:
    const char *m_name;
    double m_cpu;
    QElapsedTimer m_wall;
};

panoscene::Scene makeScene(bool small)
{
    panoscene::Scene s;
    s.cols = small ? 3200 : 6400;
    s.tile = 1024;
    s.noise = 0.0005;
    s.full = true;
    s.roomMin = cv::Vec3d(-25, -20, -3.0);
    s.roomMax = cv::Vec3d(25, 20, 5.0);
    // Spheres far enough apart and near enough to span a few columns.
    for (int i = 0; i < 20; ++i)
        s.spheres << panoscene::Sphere{
            panoscene::place(4 + (i % 5) * 2.0, i * 18.0 + 3, -10 + (i % 4) * 10.0), 0.0725};
    for (int i = 0; i < 10; ++i)
        s.boards << panoscene::Board{
            panoscene::place(3 + (i % 3), i * 36.0 + 12, -5 + (i % 2) * 10.0), 0.1};
    return s;
}

// The searches log every candidate; the figures are what is asked for here.
void quiet(QtMsgType type, const QMessageLogContext &, const QString &message)
{
    if (type != QtDebugMsg && type != QtInfoMsg)
        std::fprintf(stderr, "%s\n", qPrintable(message));
}

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    qInstallMessageHandler(quiet);
    const bool small = argc > 1 && QByteArray(argv[1]) == "--small";
    const panoscene::Scene scene = makeScene(small);
    const double points = double(scene.cols) * scene.rows();
    std::printf("Feature finding on %d x %d points, %d spheres, %d boards, %d threads\n",
                scene.rows(), scene.cols, int(scene.spheres.size()), int(scene.boards.size()),
                std::max(1, QThread::idealThreadCount() - 1));
    std::fflush(stdout);

    auto cache = CImgCacheFactory::getInstance()->createCache();
    cache->setYDown(1);
    auto scan = panoscene::makeScan(scene);
    {
        Stage stage("render scene");
        if (!panoscene::render(scene, *cache))
            return 1;
        stage.finish();
    }
    auto command = std::make_shared<CCommand>(cache, CommandType::Plain);
    {
        Stage stage("distance layer");
        auto depth = std::make_shared<CFilterCreateDepth>(QStringLiteral("CreateDepth"));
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
        Stage stage("whole job");
        auto job = std::make_shared<ElementFeatureFind>();
        job->setScan(scan);
        job->setSearchSpheres(true);
        job->setSearchTargets(true);
        job->setSearchRadii({0.0725});
        auto task = FeatureFindTask::getInstance();
        task->setElement(job);
        task->setImgCache(cache);
        task->start();
        task->wait();
        char found[128];
        std::snprintf(found, sizeof(found), "%lld spheres, %lld targets found",
                      qint64(job->foundFeatures.size()),
                      qint64(scan->getChildren(ElementType::TargetFeature, false).size()));
        stage.finish(found);
    }
    std::printf("Plane search\n");
    {
        Stage stage("normal layer");
        auto normals =
            std::make_shared<CFilterCreateNormalLayer>(QStringLiteral("CreateNormalLayer"));
        normals->setElement(scan);
        normals->setSourceLayer(ktdefs::TCL_PANODEPTH);
        normals->setDestinationLayer(ktdefs::TCL_PANONORMALS);
        normals->compute(command);
        const double s = stage.finish();
        std::printf("  %-22s %8.1f Mpoints/s\n", "", points / s * 1e-6);
    }
    {
        auto planes = std::make_shared<CFilterExtractPlanes>(QStringLiteral("ExtractPlanes"));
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
        Stage graph("patchlet graph");
        QList<std::shared_ptr<Patchlet>> patchlets =
            planes->buildInitGraph(labels, meanPoints, meanNormals);
        std::snprintf(text, sizeof(text), "%lld patchlets", qint64(patchlets.size()));
        graph.finish(text);
        Stage merge("merging");
        QMap<int, QList<int>> bins = planes->getFaceNeighbours();
        planes->mergeGraph(patchlets, bins);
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
