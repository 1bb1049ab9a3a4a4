// Terrain meshing: an analytic height layer (rolling hills and a ridge, 5 cm
// pixels, optionally with noise) meshed tile by tile by the tile mesh filter.
// Prints the triangles, the time per tile and in total, pixels per second,
// the share of the run spent joining the tiles after the last tile was
// meshed, CPU time over wall time, peak memory and the largest deviation of
// the mesh from the layer over every pixel.
//
// Default: 8192 x 8192 pixels in 1024-pixel tiles, no noise, 5 cm tolerance,
// every core. `--small` meshes 2048 x 2048. Options: `--size N`, `--tile N`,
// `--noise M` (metres, pseudo-random and repeatable), `--tolerance M`,
// `--threads N`, `--outline` (meshes inside a pentagon, as a section's
// outline), `--compare`, which meshes the layer with one thread and
// then with N and says whether the two meshes are the same, and `--dump FILE`,
// which writes the mesh as text to compare builds.
//   mesh_bench --size 2048 --tile 512 --noise 0.02 --compare

#include "BenchFixtures.h"
#include "CCommand.h"
#include "CFilterMesh.h"
#include "CImgCache.h"
#include "CImgCacheFactory.h"
#include "MatTile.h"
#include "TriangleIndexRenderer.h"
#include "foundation/ktdefsHelper.h"
#include "geometry/Mesh.h"
#include "geometry/Triangle.h"

#include <QByteArray>
#include <QCoreApplication>
#include <QElapsedTimer>
#include <QHash>

#include <opencv2/core.hpp>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <thread>
#include <utility>
#include <vector>

namespace {

using benchfixtures::cpuSeconds;
using benchfixtures::peakMiB;

const quint64 kLayer = ktdefs::TCL_ELEVATION;
const double kRes = 0.05;

struct Settings
{
    int size = 8192;
    int tile = 1024;
    double noise = 0.0;
    double tolerance = 0.05;
    int threads = int(std::max(1u, std::thread::hardware_concurrency()));
    bool compare = false;
    bool outline = false;
    const char *dump = nullptr;
};

// Repeatable noise in [-amplitude, amplitude] for a pixel.
double noiseAt(int c, int r, double amplitude)
{
    if (amplitude == 0.0)
        return 0.0;
    quint64 s = (quint64(quint32(c)) << 32 | quint32(r)) + 0x9e3779b97f4a7c15ull;
    s = (s ^ (s >> 30)) * 0xbf58476d1ce4e5b9ull;
    s = (s ^ (s >> 27)) * 0x94d049bb133111ebull;
    s ^= s >> 31;
    return amplitude * (2.0 * double(s >> 11) / double(1ull << 53) - 1.0);
}

double terrain(double x, double y)
{
    // Metres: hills of a few metres and a sharp ridge across the layer.
    return 3.0 * std::sin(x * 0.021) * std::cos(y * 0.017) + 0.002 * x +
           1.5 * std::exp(-std::abs(x - 0.6 * y - 40.0) * 0.2);
}

double heightAt(int col, int row, const Settings &s)
{
    return terrain(col * kRes, row * kRes) + noiseAt(col, row, s.noise);
}

// The time since the run started at which the filter said its tiles were
// meshed; what follows is the join of the tiles.
QElapsedTimer runClock;
qint64 tilesMeshedAt = -1;

void quietHandler(QtMsgType type, const QMessageLogContext &, const QString &text)
{
    if (text.contains(QLatin1String("All tiles meshed")))
        tilesMeshedAt = runClock.nsecsElapsed();
    if (type != QtDebugMsg && type != QtInfoMsg)
        std::fprintf(stderr, "%s\n", text.toLocal8Bit().constData());
}

// Everything the mesh is made of, in its own order: part keys, triangle
// corners and vertex lists by value, and which corners share a buffer.
std::vector<double> fingerprint(const Mesh &mesh)
{
    std::vector<double> out;
    QHash<const uchar *, int> buffers;
    for (int p = 0; p < mesh.triangles.size(); ++p) {
        out.push_back(mesh.tileX.value(p));
        out.push_back(mesh.tileY.value(p));
        out.push_back(double(mesh.triangles[p].size()));
        for (const std::shared_ptr<Triangle> &t : mesh.triangles[p]) {
            for (const cv::Mat_<double> *c : {&t->vertexA, &t->vertexB, &t->vertexC}) {
                out.insert(out.end(), {(*c)(0), (*c)(1), (*c)(2)});
                auto it = buffers.find(c->data);
                if (it == buffers.end())
                    it = buffers.insert(c->data, int(buffers.size()));
                out.push_back(it.value());
            }
        }
        out.push_back(double(mesh.vertices[p].size()));
        for (const cv::Mat &m : mesh.vertices[p]) {
            const cv::Mat_<double> v = m;
            out.insert(out.end(), {v(0), v(1), v(2)});
        }
    }
    return out;
}

// The mesh as text in an order of its own (parts by tile, vertex lists
// sorted), so that the meshes of two builds can be compared with diff
// whatever order they keep their parts and vertex lists in.
bool dump(const Mesh &mesh, const char *path)
{
    std::FILE *f = std::fopen(path, "w");
    if (!f)
        return false;
    std::vector<int> order(size_t(mesh.triangles.size()));
    for (int p = 0; p < int(order.size()); ++p)
        order[size_t(p)] = p;
    std::sort(order.begin(), order.end(), [&](int a, int b) {
        return std::make_pair(mesh.tileY[a], mesh.tileX[a]) <
               std::make_pair(mesh.tileY[b], mesh.tileX[b]);
    });
    QHash<const uchar *, int> buffers;
    for (const int p : order) {
        std::fprintf(f, "part %d %d: %d triangles\n", mesh.tileX[p], mesh.tileY[p],
                     int(mesh.triangles[p].size()));
        for (const std::shared_ptr<Triangle> &t : mesh.triangles[p]) {
            for (const cv::Mat_<double> *c : {&t->vertexA, &t->vertexB, &t->vertexC}) {
                auto it = buffers.find(c->data);
                if (it == buffers.end())
                    it = buffers.insert(c->data, int(buffers.size()));
                std::fprintf(f, " %.17g %.17g %.17g #%d", (*c)(0), (*c)(1), (*c)(2), it.value());
            }
            std::fprintf(f, "\n");
        }
        std::vector<std::vector<double>> vertices;
        for (const cv::Mat &m : mesh.vertices[p]) {
            const cv::Mat_<double> v = m;
            vertices.push_back({v(0), v(1), v(2)});
        }
        std::sort(vertices.begin(), vertices.end());
        std::fprintf(f, "vertices %d\n", int(vertices.size()));
        for (const auto &v : vertices)
            std::fprintf(f, " %.17g %.17g %.17g\n", v[0], v[1], v[2]);
    }
    return std::fclose(f) == 0;
}

// The largest deviation of the mesh from the layer over the pixels its
// triangles cover.
double largestDeviation(const Mesh &mesh, const Settings &s)
{
    double worst = 0.0;
    for (int p = 0; p < mesh.triangles.size(); ++p) {
        QList<std::shared_ptr<Triangle>> list = mesh.triangles[p];
        const int tx = mesh.tileX[p], ty = mesh.tileY[p];
        cv::Mat_<double> corners = cv::Mat_<double>::zeros(4, 4);
        corners(0, 0) = corners(0, 1) = tx * s.tile * kRes;
        corners(0, 2) = corners(0, 3) = (tx + 1) * s.tile * kRes;
        corners(1, 0) = corners(1, 3) = ty * s.tile * kRes;
        corners(1, 1) = corners(1, 2) = (ty + 1) * s.tile * kRes;
        TriangleIndexRenderer renderer;
        const cv::Mat_<int> index = renderer.toIndexImage(corners, kRes, list);
        for (int r = 0; r < index.rows; ++r) {
            for (int c = 0; c < index.cols; ++c) {
                if (index(r, c) < 0)
                    continue;
                const int col = tx * s.tile + c, row = ty * s.tile + s.tile - 1 - r;
                cv::Mat_<double> point = (cv::Mat_<double>(4, 1) << col * kRes, row * kRes, 0, 1);
                bool inside = true;
                const double z = list[index(r, c)]->interpolate(point, &inside);
                // Pixels the rasteriser gave to a neighbouring triangle at an
                // edge are measured by the triangle that holds them.
                if (inside)
                    worst = std::max(worst, std::abs(z - heightAt(col, row, s)));
            }
        }
    }
    return worst;
}

struct Run
{
    std::shared_ptr<Mesh> mesh;
    double wall = 0.0;
    double cpu = 0.0;
    double join = 0.0;
};

Run meshLayer(const std::shared_ptr<CImgCache> &cache, const Settings &s, int threads)
{
    CFilterMeshDelauney filter(QStringLiteral("MeshDelauney"));
    filter.resolution = kRes;
    filter.maxDist = s.tolerance;
    filter.ignorer = CImgCache::getDefaultIgnorer(kLayer);
    filter.newBack = -1000;
    filter.setSourceLayer(kLayer);
    filter.setThreads(threads);
    if (s.outline) {
        // A pentagon over most of the layer, its corners between pixels, as
        // a section's outline is.
        const double extent = s.size * kRes;
        for (const auto &[x, y] :
             {std::make_pair(0.07, 0.05), std::make_pair(0.93, 0.11), std::make_pair(0.97, 0.62),
              std::make_pair(0.55, 0.96), std::make_pair(0.04, 0.71), std::make_pair(0.07, 0.05)})
            filter.cutPoly << QPointF(x * extent + 0.0123, y * extent + 0.0377);
    }
    Run run;
    tilesMeshedAt = -1;
    runClock.start();
    const double cpu0 = cpuSeconds();
    const bool ok = filter.compute(std::make_shared<CCommand>(cache, CommandType::Plain));
    run.wall = runClock.nsecsElapsed() * 1e-9;
    run.cpu = cpuSeconds() - cpu0;
    run.join = tilesMeshedAt < 0 ? 0.0 : run.wall - tilesMeshedAt * 1e-9;
    if (ok)
        run.mesh = filter.mesh;
    return run;
}

void report(const Run &run, const Settings &s, int threads)
{
    const int tiles = (s.size / s.tile) * (s.size / s.tile);
    qint64 triangles = 0;
    for (const auto &part : run.mesh->triangles)
        triangles += part.size();
    std::printf("%d thread(s)\n", threads);
    std::printf("  triangles          %lld\n", static_cast<long long>(triangles));
    std::printf("  time total         %.2f s\n", run.wall);
    std::printf("  time per tile      %.3f s\n", run.wall / tiles);
    std::printf("  pixels per second  %.3g\n", double(s.size) * s.size / run.wall);
    std::printf("  join after tiles   %.3f s (%.1f %% of the run)\n", run.join,
                100.0 * run.join / run.wall);
    std::printf("  cpu / wall         %.2f\n", run.cpu / run.wall);
    std::fflush(stdout);
}

bool parse(int argc, char **argv, Settings &s)
{
    for (int i = 1; i < argc; ++i) {
        const QByteArray a = argv[i];
        const bool hasValue = i + 1 < argc;
        if (a == "--small") {
            s.size = 2048;
        } else if (a == "--compare") {
            s.compare = true;
        } else if (a == "--outline") {
            s.outline = true;
        } else if (a == "--size" && hasValue) {
            s.size = std::atoi(argv[++i]);
        } else if (a == "--tile" && hasValue) {
            s.tile = std::atoi(argv[++i]);
        } else if (a == "--noise" && hasValue) {
            s.noise = std::atof(argv[++i]);
        } else if (a == "--tolerance" && hasValue) {
            s.tolerance = std::atof(argv[++i]);
        } else if (a == "--dump" && hasValue) {
            s.dump = argv[++i];
        } else if (a == "--threads" && hasValue) {
            s.threads = std::atoi(argv[++i]);
        } else {
            return false;
        }
    }
    return s.tile > 1 && s.size >= s.tile && s.size % s.tile == 0 && s.threads > 0 &&
           s.tolerance > 0.0 && s.noise >= 0.0;
}

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    Settings s;
    if (!parse(argc, argv, s)) {
        std::fprintf(stderr, "usage: mesh_bench [--small] [--size N] [--tile N] [--noise M] "
                             "[--tolerance M] [--threads N] [--outline] [--compare] [--dump FILE]\n"
                             "  the size must be a multiple of the tile\n");
        return 2;
    }
    qInstallMessageHandler(quietHandler);
    const int tiles = s.size / s.tile;

    auto cache = CImgCacheFactory::getInstance()->createCache();
    // The layer stays in memory: the figures are the meshing's, not swapping's.
    cache->setMinFreeProcessingMem(qint64(1) << 62);
    cache->setTileSize(kLayer, QSize(s.tile, s.tile));
    for (int ty = 0; ty < tiles; ++ty) {
        for (int tx = 0; tx < tiles; ++tx) {
            auto tile = cache->requestTile(tx, ty, kLayer, CV_64F);
            cv::Mat_<double> data = static_cast<MatTile *>(tile.get())->getData();
            for (int r = 0; r < s.tile; ++r)
                for (int c = 0; c < s.tile; ++c)
                    data(r, c) = heightAt(tx * s.tile + c, ty * s.tile + s.tile - 1 - r, s);
            cache->freeTile(tx, ty, kLayer);
        }
    }
    std::printf("layer %d x %d pixels, %d tiles of %d, noise %.3f m, tolerance %.3f m\n", s.size,
                s.size, tiles * tiles, s.tile, s.noise, s.tolerance);

    Run one;
    if (s.compare) {
        one = meshLayer(cache, s, 1);
        if (!one.mesh) {
            std::fprintf(stderr, "meshing failed\n");
            return 1;
        }
        report(one, s, 1);
    }
    const Run run = meshLayer(cache, s, s.threads);
    if (!run.mesh) {
        std::fprintf(stderr, "meshing failed\n");
        return 1;
    }
    report(run, s, s.threads);
    if (s.compare) {
        std::printf("speed-up           %.2f x on %d threads\n", one.wall / run.wall, s.threads);
        std::printf("same mesh          %s\n",
                    fingerprint(*one.mesh) == fingerprint(*run.mesh) ? "yes" : "NO");
    }
    if (s.dump && !dump(*run.mesh, s.dump)) {
        std::fprintf(stderr, "cannot write %s\n", s.dump);
        return 1;
    }
    std::printf("peak memory        %.0f MiB\n", peakMiB());
    std::printf("largest deviation  %.4f m\n", largestDeviation(*run.mesh, s));
    return 0;
}
