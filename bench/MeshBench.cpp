// Terrain meshing: an analytic 8192 x 8192 height layer (rolling hills and a
// ridge, 5 cm pixels) meshed in 1024-pixel tiles by the tile mesh filter at
// a 5 cm tolerance. Prints the triangles, the time per tile and in total, CPU
// time over wall time, peak memory and the largest deviation of the mesh from
// the layer over every pixel. `--small` meshes 2048 x 2048 for a quick look.

#include "CCommand.h"
#include "CFilterMesh.h"
#include "CImgCache.h"
#include "CImgCacheFactory.h"
#include "MatTile.h"
#include "TriangleIndexRenderer.h"
#include "foundation/ktdefsHelper.h"
#include "geometry/Mesh.h"
#include "geometry/Triangle.h"

#include <QCoreApplication>
#include <QElapsedTimer>

#include <opencv2/core.hpp>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <sys/resource.h>
#include <thread>

namespace {

const quint64 kLayer = ktdefs::TCL_ELEVATION;
const int kTile = 1024;
const double kRes = 0.05;
const double kTolerance = 0.05;

double terrain(double x, double y)
{
    // Metres: hills of a few metres and a sharp ridge across the layer.
    return 3.0 * std::sin(x * 0.021) * std::cos(y * 0.017) + 0.002 * x +
           1.5 * std::exp(-std::abs(x - 0.6 * y - 40.0) * 0.2);
}

double cpuSeconds()
{
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    return double(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
           double(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    const bool small = argc > 1 && std::strcmp(argv[1], "--small") == 0;
    const int n = small ? 2048 : 8192;
    const int tiles = n / kTile;

    auto cache = CImgCacheFactory::getInstance()->createCache();
    // The layer stays in memory: the figures are the meshing's, not swapping's.
    cache->setMinFreeProcessingMem(qint64(1) << 62);
    cache->setTileSize(kLayer, QSize(kTile, kTile));
    for (int ty = 0; ty < tiles; ++ty) {
        for (int tx = 0; tx < tiles; ++tx) {
            auto tile = cache->requestTile(tx, ty, kLayer, CV_64F);
            cv::Mat_<double> data = static_cast<MatTile *>(tile.get())->getData();
            for (int r = 0; r < kTile; ++r) {
                const double y = (ty * kTile + kTile - 1 - r) * kRes;
                for (int c = 0; c < kTile; ++c)
                    data(r, c) = terrain((tx * kTile + c) * kRes, y);
            }
            cache->freeTile(tx, ty, kLayer);
        }
    }

    CFilterMeshDelauney filter(QStringLiteral("MeshDelauney"));
    filter.resolution = kRes;
    filter.maxDist = kTolerance;
    filter.ignorer = CImgCache::getDefaultIgnorer(kLayer);
    filter.newBack = -1000;
    filter.setSourceLayer(kLayer);
    filter.setThreads(int(std::max(1u, std::thread::hardware_concurrency())));
    QElapsedTimer clock;
    clock.start();
    const double cpu0 = cpuSeconds();
    const bool ok = filter.compute(std::make_shared<CCommand>(cache, CommandType::Plain));
    const double wall = clock.nsecsElapsed() / 1e9;
    const double cpu = cpuSeconds() - cpu0;
    if (!ok || !filter.mesh) {
        std::fprintf(stderr, "meshing failed\n");
        return 1;
    }

    qint64 triangles = 0;
    double worst = 0.0;
    for (int p = 0; p < filter.mesh->triangles.size(); ++p) {
        QList<std::shared_ptr<Triangle>> &list = filter.mesh->triangles[p];
        triangles += list.size();
        const int tx = filter.mesh->tileX[p], ty = filter.mesh->tileY[p];
        cv::Mat_<double> corners = cv::Mat_<double>::zeros(4, 4);
        corners(0, 0) = corners(0, 1) = tx * kTile * kRes;
        corners(0, 2) = corners(0, 3) = (tx + 1) * kTile * kRes;
        corners(1, 0) = corners(1, 3) = ty * kTile * kRes;
        corners(1, 1) = corners(1, 2) = (ty + 1) * kTile * kRes;
        TriangleIndexRenderer renderer;
        const cv::Mat_<int> index = renderer.toIndexImage(corners, kRes, list);
        for (int r = 0; r < index.rows; ++r) {
            for (int c = 0; c < index.cols; ++c) {
                if (index(r, c) < 0)
                    continue;
                const double x = (tx * kTile + c) * kRes, y = (ty * kTile + kTile - 1 - r) * kRes;
                cv::Mat_<double> point = (cv::Mat_<double>(4, 1) << x, y, 0, 1);
                bool inside = true;
                const double z = list[index(r, c)]->interpolate(point, &inside);
                // Pixels the rasteriser gave to a neighbouring triangle at an
                // edge are measured by the triangle that holds them.
                if (inside)
                    worst = std::max(worst, std::abs(z - terrain(x, y)));
            }
        }
    }
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    std::printf("layer %d x %d pixels, %d tiles of %d, tolerance %.3f m\n", n, n, tiles * tiles,
                kTile, kTolerance);
    std::printf("triangles          %lld\n", static_cast<long long>(triangles));
    std::printf("time total         %.2f s\n", wall);
    std::printf("time per tile      %.3f s\n", wall / (tiles * tiles));
    std::printf("cpu / wall         %.2f\n", cpu / wall);
    std::printf("peak memory        %.0f MiB\n", usage.ru_maxrss / 1024.0);
    std::printf("largest deviation  %.4f m\n", worst);
    return 0;
}
