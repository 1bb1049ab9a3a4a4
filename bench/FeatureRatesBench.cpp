// How often the feature finder misses a sphere or a checkerboard a scan
// shows, and how often it reports one that is not there: ray-cast scans of
// rooms drawn at random from each seed (walls at 5-20 m, 8 spheres of 145 mm
// at 2-12 m, 4 boards at 2-7 m, 8 panels standing about as clutter), each
// searched by the whole job as the desktop runs it, the features found
// matched to the scene's truth within 3 cm. A feature the scene hides
// behind a panel, or that lies beyond the range at which the finder still
// resolves it, is not counted as missed. Prints the miss rate per feature
// shown (for spheres also by the columns they span), the false detections
// per scan and per feature found.
// Options: --draws N (default 8), --seed S (the first draw's, default 1),
// --cols C (panorama columns, default 5000), --threads N.

#include "BenchFixtures.h"
#include "FeatureFindTask.h"
#include "PanoScene.h"
#include "elements/ElementFeatureFind.h"
#include "elements/ElementFeatures.h"
#include "foundation/ktdefsHelper.h"

#include "CImgCacheFactory.h"

#include <QCoreApplication>
#include <QStringList>

#include <opencv2/core.hpp>

#include <cmath>
#include <cstdio>
#include <random>

namespace {

constexpr double kSphereRadius = 0.0725;
constexpr double kMatch = 0.03;

// Whether a panel hides the point at range d along the unit direction u.
bool hidden(const panoscene::Scene &s, const cv::Vec3d &u, double d)
{
    for (const panoscene::Panel &p : s.panels) {
        double t = 0;
        if (panoscene::detail::hitPanel(p, u, t) && t < d)
            return true;
    }
    return false;
}

// A place at range 'from' to 'to' (metres) in a random direction within
// the elevations given, inside the room by half a metre, apart from the
// places already taken by at least 'apart' radians; false when none was
// found in a hundred tries.
bool drawPlace(std::mt19937 &rng, const panoscene::Scene &s, double from, double to, double lowDeg,
               double highDeg, double apart, const std::vector<cv::Vec3d> &taken, cv::Vec3d &out)
{
    std::uniform_real_distribution<double> range(from, to), azimuth(0, 360),
        elevation(lowDeg, highDeg);
    for (int attempt = 0; attempt < 100; ++attempt) {
        const cv::Vec3d p = panoscene::place(range(rng), azimuth(rng), elevation(rng));
        const double d = cv::norm(p);
        if (panoscene::detail::roomRange(s, p / d) < d + 0.5)
            continue;
        bool free = true;
        for (const cv::Vec3d &q : taken)
            free = free && std::acos(std::clamp(p.dot(q) / (d * cv::norm(q)), -1.0, 1.0)) > apart;
        if (free) {
            out = p;
            return true;
        }
    }
    return false;
}

panoscene::Scene drawScene(unsigned seed, int cols)
{
    std::mt19937 rng(seed);
    std::uniform_real_distribution<double> wall(5, 20), yaw(0, M_PI), half(0.4, 1.5), unit(-1, 1);
    panoscene::Scene s;
    s.cols = cols;
    s.tile = 1000;
    s.full = true;
    s.seed = seed;
    s.roomMin = cv::Vec3d(-wall(rng), -wall(rng), -1.6);
    s.roomMax = cv::Vec3d(wall(rng), wall(rng), 1.6 + wall(rng) / 5);
    s.roomYaw = yaw(rng);
    std::vector<cv::Vec3d> taken;
    cv::Vec3d p;
    for (int i = 0; i < 8; ++i)
        if (drawPlace(rng, s, 2, 12, -30, 30, 0.08, taken, p)) {
            taken.push_back(p);
            s.spheres << panoscene::Sphere{p, kSphereRadius};
        }
    for (int i = 0; i < 4; ++i)
        if (drawPlace(rng, s, 2, 7, -15, 15, 0.12, taken, p)) {
            taken.push_back(p);
            s.boards << panoscene::Board{p, 0.1};
        }
    for (int i = 0; i < 8; ++i)
        if (drawPlace(rng, s, 3, 12, -20, 10, 0.0, {}, p)) {
            const cv::Vec3d n = cv::normalize(cv::Vec3d(unit(rng), unit(rng), 0.3 * unit(rng)));
            s.panels << panoscene::Panel{p, n, half(rng), half(rng)};
        }
    return s;
}

struct Tally
{
    int shown = 0, missed = 0, found = 0, invented = 0;
};

// Counts the truth shown and missed, and the features found and invented.
void tally(const std::vector<cv::Vec3d> &truth, const std::vector<cv::Vec3d> &found, Tally &t)
{
    t.found += int(found.size());
    for (const cv::Vec3d &f : found) {
        bool near = false;
        for (const cv::Vec3d &q : truth)
            near = near || cv::norm(f - q) < kMatch;
        t.invented += !near;
    }
    for (const cv::Vec3d &q : truth) {
        bool near = false;
        for (const cv::Vec3d &f : found)
            near = near || cv::norm(f - q) < kMatch;
        ++t.shown;
        t.missed += !near;
    }
}

cv::Vec3d positionOf(const ElementFeature &f)
{
    const cv::Mat m = f.getPosition();
    if (m.total() < 3)
        return cv::Vec3d(1e9, 1e9, 1e9);
    cv::Mat d;
    m.reshape(1, int(m.total())).convertTo(d, CV_64F);
    return cv::Vec3d(d.at<double>(0), d.at<double>(1), d.at<double>(2));
}

void printRates(const char *what, const Tally &t, int scans)
{
    std::printf("  %-8s %4d shown, %3d missed (%.3f); %4d found, %3d invented (%.3f a scan, "
                "%.3f of those found)\n",
                what, t.shown, t.missed, t.shown ? double(t.missed) / t.shown : 0.0, t.found,
                t.invented, scans ? double(t.invented) / scans : 0.0,
                t.found ? double(t.invented) / t.found : 0.0);
}

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    if (qEnvironmentVariableIsEmpty("VYX_BENCH_LOG"))
        qInstallMessageHandler(benchfixtures::quietLog);
    const QStringList args = app.arguments();
    auto option = [&args](const char *name, int fallback, int lowest = 1) {
        return benchfixtures::intOption(args, name, fallback, lowest);
    };
    const int draws = option("--draws", 8), first = option("--seed", 1);
    const int cols = option("--cols", 5000) / 2 * 2;
    const int threads = option("--threads", 4);
    Tally spheres, boards;
    // Spheres shown by how many columns they span: under 10, under 20, more
    // (at the finder's reach they span five).
    Tally bySpan[3];
    for (int d = 0; d < draws; ++d) {
        const panoscene::Scene scene = drawScene(unsigned(first + d), cols);
        auto cache = CImgCacheFactory::getInstance()->createCache();
        cache->setYDown(1);
        auto scan = panoscene::makeScan(scene);
        if (!panoscene::render(scene, *cache))
            return 1;
        auto job = std::make_shared<ElementFeatureFind>();
        job->setScan(scan);
        job->setSearchSpheres(true);
        job->setSearchTargets(true);
        job->setSearchPlanes(false);
        job->setSearchRadii({kSphereRadius});
        auto task = FeatureFindTask::getInstance();
        task->setElement(job);
        task->setImgCache(cache);
        task->setThreads(threads);
        task->start();
        task->wait();
        // The finder's own bound: the sphere spans 2.5 columns there.
        const double reach = kSphereRadius / std::tan(2.5 * 2 * M_PI / cols);
        std::vector<cv::Vec3d> trueSpheres, trueBoards, foundSpheres, foundBoards;
        for (const panoscene::Sphere &s : scene.spheres) {
            const double r = cv::norm(s.centre);
            if (r <= reach && !hidden(scene, s.centre / r, r - s.radius))
                trueSpheres.push_back(s.centre);
        }
        for (const panoscene::Board &b : scene.boards) {
            const double r = cv::norm(b.corner);
            if (!hidden(scene, b.corner / r, r))
                trueBoards.push_back(b.corner);
        }
        for (const auto &f : job->foundFeatures)
            foundSpheres.push_back(positionOf(*f));
        for (const auto &e : scan->getChildren(ElementType::TargetFeature, false))
            if (auto f = std::dynamic_pointer_cast<ElementFeature>(e))
                foundBoards.push_back(positionOf(*f));
        Tally s, b;
        tally(trueSpheres, foundSpheres, s);
        for (const cv::Vec3d &q : trueSpheres) {
            const double span = 2.0 * kSphereRadius / cv::norm(q) / (2 * M_PI / cols);
            Tally &t = bySpan[span < 10 ? 0 : span < 20 ? 1 : 2];
            Tally one;
            tally({q}, foundSpheres, one);
            t.shown += one.shown;
            t.missed += one.missed;
        }
        tally(trueBoards, foundBoards, b);
        std::printf("draw %d: spheres %d of %d found, %d invented; boards %d of %d, %d invented\n",
                    first + d, s.shown - s.missed, s.shown, s.invented, b.shown - b.missed, b.shown,
                    b.invented);
        std::fflush(stdout);
        for (Tally *t : {&spheres, &boards}) {
            const Tally &one = t == &spheres ? s : b;
            t->shown += one.shown;
            t->missed += one.missed;
            t->found += one.found;
            t->invented += one.invented;
        }
    }
    std::printf("Over %d scans of %d x %d points:\n", draws, cols / 2, cols);
    printRates("spheres", spheres, draws);
    printRates("boards", boards, draws);
    const char *spans[3] = {"5-10", "10-20", "20+"};
    for (int k = 0; k < 3; ++k)
        std::printf("  spheres spanning %-5s columns: %4d shown, %3d missed (%.3f)\n", spans[k],
                    bySpan[k].shown, bySpan[k].missed,
                    bySpan[k].shown ? double(bySpan[k].missed) / bySpan[k].shown : 0.0);
    return 0;
}
