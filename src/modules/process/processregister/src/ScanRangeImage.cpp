#include "ScanRangeImage.h"

#include "OpenProject.h"
#include "ParallelWorkers.h"
#include "VYXchunk.h"
#include "VYXreader.h"
#include "VYXx.h"
#include "elements/ElementRegisterScan.h"

#include <QDebug>
#include <QElapsedTimer>
#include <QFileInfo>
#include <QSet>
#include <QThread>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <limits>
#include <utility>

namespace {

constexpr double kHalfPi = 1.5707963267948966;
constexpr double kPi = 3.141592653589793;
constexpr int kCells = ScanRangeImage::Columns * ScanRangeImage::Rows;
// Ranges are kept in centimetres in 16 bits: a surface farther than this is
// kept at this range, nearer than it is, which frees less, never more.
constexpr double kFarthestCm = 65535.0;

// The arc tangent of y / x in the quadrant of (x, y), within 1e-5 rad (an
// odd polynomial on [0, 1]): a point next to a cell's border may be
// taken into the neighbour cell, which the query's extra cell on every side
// covers. std::atan2, twice per point, cost most of the read.
inline double bearing(double y, double x)
{
    const double ax = std::abs(x), ay = std::abs(y);
    const double big = std::max(ax, ay);
    if (!(big > 0.0))
        return std::atan2(y, x); // zero, or not a number
    const double a = std::min(ax, ay) / big, s = a * a;
    double r = a * (0.99997726 +
                    s * (-0.33262347 +
                         s * (0.19354346 + s * (-0.11643287 + s * (0.05265332 - 0.01172120 * s)))));
    if (ay > ax)
        r = kHalfPi - r;
    if (x < 0.0)
        r = kPi - r;
    return y < 0.0 ? -r : r;
}

int rowOf(double elevation)
{
    return std::clamp(int(std::floor((elevation + kHalfPi) / ScanRangeImage::CellAngle)), 0,
                      ScanRangeImage::Rows - 1);
}

int columnOf(double azimuth)
{
    return std::clamp(int(std::floor((azimuth + kPi) / ScanRangeImage::CellAngle)), 0,
                      ScanRangeImage::Columns - 1);
}

// The sample's cells: rows of SampleAngle in elevation, each cut into as
// many cells as keep them about SampleAngle wide at its middle, and where
// each row's cells begin (the last entry, the number of cells).
const std::vector<int> &sampleRowsFrom()
{
    static const std::vector<int> from = [] {
        const int rows = int(std::lround(kPi / ScanRangeImage::SampleAngle));
        std::vector<int> f(size_t(rows) + 1, 0);
        for (int r = 0; r < rows; ++r) {
            const double elevation = -kHalfPi + (r + 0.5) * ScanRangeImage::SampleAngle;
            const int cells = std::max(
                1, int(std::lround(2.0 * kPi * std::cos(elevation) / ScanRangeImage::SampleAngle)));
            f[size_t(r) + 1] = f[size_t(r)] + cells;
        }
        return f;
    }();
    return from;
}

int sampleCellOf(const std::vector<int> &from, double elevation, double azimuth)
{
    const int rows = int(from.size()) - 1;
    const int r = std::clamp(int(std::floor((elevation + kHalfPi) / ScanRangeImage::SampleAngle)),
                             0, rows - 1);
    const int cells = from[size_t(r) + 1] - from[size_t(r)];
    const int c = std::clamp(int(std::floor((azimuth + kPi) / (2.0 * kPi) * cells)), 0, cells - 1);
    return from[size_t(r)] + c;
}

// A well-mixed key of a point's place in the file: each sample cell keeps
// its point of the smallest key, one drawn at random yet always the same.
inline std::uint64_t sampleKey(std::uint64_t ordinal)
{
    ordinal += 0x9e3779b97f4a7c15ull;
    ordinal = (ordinal ^ (ordinal >> 30)) * 0xbf58476d1ce4e5b9ull;
    ordinal = (ordinal ^ (ordinal >> 27)) * 0x94d049bb133111ebull;
    return ordinal ^ (ordinal >> 31);
}

// The sample one worker draws: by cell, the key of the point kept and the
// point.
struct SampleGrid
{
    explicit SampleGrid(size_t cells)
        : keys(cells, std::numeric_limits<std::uint64_t>::max()), points(cells)
    {}
    void offer(int cell, std::uint64_t key, double x, double y, double z)
    {
        if (key < keys[size_t(cell)]) {
            keys[size_t(cell)] = key;
            points[size_t(cell)] = {float(x), float(y), float(z)};
        }
    }
    std::vector<std::uint64_t> keys;
    std::vector<std::array<float, 3>> points;
};

// Takes a measured range (centimetres, at least 1) into a cell that holds
// the nearest so far, 0 for none.
inline void keepNearest(std::uint16_t &cell, std::uint16_t cm)
{
    if (cell == 0 || cm < cell)
        cell = cm;
}

} // namespace

ScanRangeImage::ScanRangeImage() : nearest(size_t(kCells), 0)
{}

std::shared_ptr<const ScanRangeImage> ScanRangeImage::read(const QString &path, int threads)
{
    vyx::VYXReader reader;
    if (path.isEmpty() || !reader.open(path)) {
        qWarning() << Q_FUNC_INFO << "cannot open" << path;
        return nullptr;
    }
    reader.setDataTypes({vyx::LT_X, vyx::LT_Y, vyx::LT_Z, vyx::LT_VALID});
    // The stored blocks by column, then row: the reader decodes the block
    // below and the one to the right ahead of the request.
    std::vector<std::pair<int, int>> blocks;
    int row = 0, col = 0;
    for (int i = 0; reader.getBlockPosition(vyx::LT_X, i, row, col); ++i)
        blocks.push_back({col, row});
    std::sort(blocks.begin(), blocks.end());
    blocks.erase(std::unique(blocks.begin(), blocks.end()), blocks.end());

    const int workers = std::max(1, threads > 0 ? threads : QThread::idealThreadCount());
    // A grid per worker, merged at the end: no two threads write one cell.
    std::vector<std::vector<std::uint16_t>> grids(size_t(workers),
                                                  std::vector<std::uint16_t>(size_t(kCells), 0));
    const std::vector<int> &sampleFrom = sampleRowsFrom();
    std::vector<SampleGrid> samples(size_t(workers), SampleGrid(size_t(sampleFrom.back())));
    std::vector<qint64> counts(size_t(workers), 0);
    for (size_t blockIndex = 0; blockIndex < blocks.size(); ++blockIndex) {
        const auto &[c, r] = blocks[blockIndex];
        const std::shared_ptr<vyx::ScanLineBlock> b = reader.getVYXBlock(r, c);
        if (!b || b->X.empty() || b->Y.size() != b->X.size() || b->Z.size() != b->X.size())
            continue;
        const bool withValid = b->valid.size() == b->X.size();
        const int rows = b->X.rows, cols = b->X.cols;
        // Runs of rows to whichever worker asks next, on runWorkers' pool
        // rather than OpenMP's threads: the thread sanitizer sees the pool's
        // hand-overs, not those inside the OpenMP library, so only here is
        // the merge below checked against the workers' writes.
        constexpr int kRun = 16;
        std::atomic<int> next{0};
        runWorkers(std::min(workers, (rows + kRun - 1) / kRun), [&](int t, int) {
            std::uint16_t *grid = grids[size_t(t)].data();
            SampleGrid &sampled = samples[size_t(t)];
            qint64 n = 0;
            for (int first = next.fetch_add(kRun); first < rows; first = next.fetch_add(kRun))
                for (int y = first, end = std::min(rows, first + kRun); y < end; ++y) {
                    const double *X = b->X[y], *Y = b->Y[y], *Z = b->Z[y];
                    const uchar *valid = withValid ? b->valid[y] : nullptr;
                    for (int x = 0; x < cols; ++x) {
                        if (valid && !valid[x])
                            continue;
                        const double px = X[x], py = Y[x], pz = Z[x];
                        const double across2 = px * px + py * py;
                        const double range = std::sqrt(across2 + pz * pz);
                        // Points at the scanner stand for no measurement.
                        if (!(range > 0.0) || !std::isfinite(range))
                            continue;
                        const double cm = std::clamp(std::floor(range * 100.0), 1.0, kFarthestCm);
                        const double elevation = bearing(pz, std::sqrt(across2));
                        const double azimuth = bearing(py, px);
                        keepNearest(grid[rowOf(elevation) * Columns + columnOf(azimuth)],
                                    std::uint16_t(cm));
                        const std::uint64_t ordinal =
                            (std::uint64_t(blockIndex) << 40) |
                            (std::uint64_t(y) * std::uint64_t(cols) + std::uint64_t(x));
                        sampled.offer(sampleCellOf(sampleFrom, elevation, azimuth),
                                      sampleKey(ordinal), px, py, pz);
                        ++n;
                    }
                }
            counts[size_t(t)] += n;
        });
    }
    std::shared_ptr<ScanRangeImage> image(new ScanRangeImage());
    for (int t = 0; t < workers; ++t) {
        const std::vector<std::uint16_t> &grid = grids[size_t(t)];
        for (int k = 0; k < kCells; ++k)
            if (grid[size_t(k)] != 0)
                keepNearest(image->nearest[size_t(k)], grid[size_t(k)]);
        image->taken += counts[size_t(t)];
    }
    if (image->taken == 0) {
        qWarning() << Q_FUNC_INFO << "no measured point in" << path;
        return nullptr;
    }
    const std::uint16_t far = *std::max_element(image->nearest.begin(), image->nearest.end());
    image->farthest = (far + 1) / 100.0;
    for (size_t k = 0; k < size_t(sampleFrom.back()); ++k) {
        const SampleGrid *best = nullptr;
        for (const SampleGrid &g : samples)
            if (g.keys[k] != std::numeric_limits<std::uint64_t>::max() &&
                (!best || g.keys[k] < best->keys[k]))
                best = &g;
        if (best)
            image->sample.push_back(best->points[k]);
    }
    image->sample.shrink_to_fit();
    return image;
}

std::shared_ptr<const ScanRangeImage::Set>
ScanRangeImage::ofProjectScans(const QList<std::shared_ptr<ElementScan>> &scans, int threads,
                               const std::function<bool()> &stop)
{
    auto set = std::make_shared<Set>();
    std::vector<std::pair<const Element *, QString>> files;
    {
        LockedAccess<vyx::VYXx> index = OpenProject::getInstance()->lockVYXx();
        if (!index)
            return set;
        // Asked for an id it does not hold, the index would make an empty
        // entry in the open project.
        const QList<qint64> ids = index->getScanIDs();
        const QSet<qint64> held(ids.begin(), ids.end());
        for (const auto &scan : scans)
            if (scan && held.contains(scan->getScanID())) {
                const QString path = index->getScanFilePath(scan->getScanID());
                if (!path.isEmpty() && QFileInfo(path).isFile())
                    files.push_back({scan.get(), path});
            }
    }
    if (files.empty())
        return set;
    QElapsedTimer timer;
    timer.start();
    qint64 points = 0;
    size_t bytes = 0;
    for (const auto &[scan, path] : files) {
        if (stop && stop())
            break;
        if (auto image = read(path, threads)) {
            points += image->points();
            bytes += image->bytes();
            set->insert(scan, std::move(image));
        }
    }
    qDebug() << "ScanRangeImage::ofProjectScans" << set->size() << "of" << scans.size() << "scans,"
             << points << "points," << bytes / 1024 << "KB, in" << timer.elapsed() << "ms";
    return set;
}

ScanRangeImage::Sight ScanRangeImage::sight(double x, double y, double z) const
{
    const double across2 = x * x + y * y;
    const double d = std::sqrt(across2 + z * z);
    if (!(d > 0.0) || !std::isfinite(d))
        return Sight::Unseen;
    const std::uint16_t cm =
        nearest[size_t(rowOf(bearing(z, std::sqrt(across2))) * Columns + columnOf(bearing(y, x)))];
    if (cm == 0)
        return Sight::Unseen;
    if ((d - Margin - RelativeMargin * d) * 100.0 > double(cm) + 1.0)
        return Sight::Behind;
    return free(x, y, z) ? Sight::Free : Sight::Surface;
}

bool ScanRangeImage::free(double x, double y, double z) const
{
    const double across2 = x * x + y * y;
    const double d = std::sqrt(across2 + z * z);
    if (!std::isfinite(d))
        return false;
    const double margin = Margin + RelativeMargin * d;
    if (!(d > margin))
        return false;
    const double cone = std::asin(margin / d);
    if (cone > MaxCone)
        return false;
    // The cells of the ball's cone and one more on every side: those of a
    // band of elevations, and in it the azimuths that the cone reaches at
    // the band's edge nearer the pole, where a turn about the vertical is
    // the shortest.
    const double elevation = bearing(z, std::sqrt(across2));
    const int r0 = int(std::floor((elevation - cone + kHalfPi) / CellAngle)) - 1;
    const int r1 = int(std::floor((elevation + cone + kHalfPi) / CellAngle)) + 1;
    if (r0 < 0 || r1 >= Rows)
        return false;
    const double poleward =
        std::max(std::abs(r0 * CellAngle - kHalfPi), std::abs((r1 + 1) * CellAngle - kHalfPi));
    const double reach = std::sin(cone) / std::cos(poleward);
    int c0 = 0, c1 = Columns - 1;
    if (reach < 1.0) {
        const double azimuth = bearing(y, x), half = std::asin(reach);
        c0 = int(std::floor((azimuth - half + kPi) / CellAngle)) - 1;
        c1 = int(std::floor((azimuth + half + kPi) / CellAngle)) + 1;
        if (c1 - c0 + 1 >= Columns) {
            c0 = 0;
            c1 = Columns - 1;
        }
    }
    // A cell at no more than this (centimetres) holds a surface the ball
    // reaches or passes.
    const double within = (d + margin) * 100.0;
    for (int r = r0; r <= r1; ++r)
        for (int c = c0; c <= c1; ++c) {
            const std::uint16_t cm =
                nearest[size_t(r * Columns + (c % Columns + Columns) % Columns)];
            if (cm == 0 || double(cm) <= within)
                return false;
        }
    return true;
}
