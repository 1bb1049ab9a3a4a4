// Writes and reads a synthetic ordered scan of 20 million points (XYZ,
// reflectance, colour) and prints points per second, bytes per point on disk
// and the peak resident memory of each phase.

#include "VYXreader.h"
#include "VYXwriter.h"

#include <QCoreApplication>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>

#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdio>
#include <fstream>
#include <string>

namespace {

constexpr int kRows = 5000;
constexpr int kCols = 4096;
// Has to divide kCols, as the loops step by it and makeStrip fills the full width: 4096 / 128
// gives 32 strips.
constexpr int kBlockCols = 128; // the converter writes column strips of the scan

// A panorama: rows are elevation, columns azimuth, ranges of a room with
// millimetre noise; the sky (every 50th row band above 80 degrees) is empty.
std::shared_ptr<vyx::ScanLineBlock> makeStrip(int colStart)
{
    auto b = std::make_shared<vyx::ScanLineBlock>();
    b->rowStart = 0;
    // The end indices are inclusive: the strip starting at column 128 covers columns 128 to 255
    // and rows 0 to 4999.
    b->rowEnd = kRows - 1;
    b->colStart = colStart;
    b->colEnd = colStart + kBlockCols - 1;
    b->X.create(kRows, kBlockCols);
    b->Y.create(kRows, kBlockCols);
    b->Z.create(kRows, kBlockCols);
    b->reflectance.create(kRows, kBlockCols);
    b->color.create(kRows, kBlockCols);
    // Seeding from the column makes each strip differ from the others yet come out the same in
    // every run, so both format versions store identical data. The unsigned product wraps, which
    // is well defined.
    quint32 seed = quint32(colStart) * 2654435761u;
    for (int r = 0; r < kRows; ++r) {
        // Runs from -0.45 pi to just under 0.45 pi, about 81 degrees either way.
        const double el = (double(r) / kRows - 0.5) * M_PI * 0.9;
        for (int c = 0; c < kBlockCols; ++c) {
            seed = seed * 1664525u + 1013904223u;
            const double az = double(colStart + c) / kCols * 2.0 * M_PI;
            // The upper 24 bits of the seed give a fraction in [0, 1); centred and scaled, the
            // noise lies within 2 mm of zero.
            const double noise = (double(seed >> 8) / double(1u << 24) - 0.5) * 0.004;
            // The lower bound on the cosine avoids a division by zero and caps the wall at 30 m;
            // its nearest distance is 6 m. The floor and ceiling term below is capped at 30 m in
            // the same way by its bound of 0.1.
            const double wall = 6.0 / std::max(0.2, std::abs(std::cos(az * 2.0)));
            const double range =
                std::min(wall, 3.0 / std::max(0.1, std::abs(std::sin(el)))) + noise;
            // 1.3 rad is about 74.5 degrees, passed from row 4799 on. Of the bands of 50 rows
            // above it the even ones are empty: rows 4800 to 4849 and 4900 to 4949, 409,600 cells
            // in the whole scan. Their coordinates are 0, but reflectance and colour are still
            // filled.
            const bool empty = el > 1.3 && (r / 50) % 2 == 0;
            b->X(r, c) = empty ? 0.0 : range * std::cos(el) * std::cos(az);
            b->Y(r, c) = empty ? 0.0 : range * std::cos(el) * std::sin(az);
            b->Z(r, c) = empty ? 0.0 : range * std::sin(el);
            // The clamp comes before the cast, since a larger value would not fit a uchar. At a
            // range of 6 m the result lies between 160 and 175, give or take the noise.
            const uchar refl = uchar(std::min(255.0, 40.0 + 20.0 * range + (seed & 15)));
            b->reflectance(r, c) = refl;
            b->color(r, c) = cv::Vec3b(refl, uchar(refl / 2 + 30), uchar(255 - refl));
        }
    }
    return b;
}

// The peak resident set of the process since the last reset.
double peakMiB()
{
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line))
        if (line.rfind("VmHWM:", 0) == 0)
            return std::stod(line.substr(6)) / 1024.0;
    return -1.0;
}

void resetPeak()
{
    // Writing 5 tells the Linux kernel to set the peak back to the current resident size. The
    // temporary stream is flushed and closed at the end of the statement, so the reset is done
    // before the function returns.
    std::ofstream("/proc/self/clear_refs") << "5";
}

QTemporaryDir &folder()
{
    // Created on first use and kept until the program exits, because the read benchmark opens the
    // files that the write benchmark left here.
    static QTemporaryDir dir;
    return dir;
}

QString scanPath(float version)
{
    // Both benchmarks derive the name from the version alone: argument 20 becomes 2.0 and the file
    // bench_2.vyx.
    return folder().filePath(QStringLiteral("bench_%1.vyx").arg(double(version)));
}

void BM_WriteScan(benchmark::State &state)
{
    const float version = float(state.range(0)) / 10.0f;
    const qint64 points = qint64(kRows) * kCols;
    for (auto _ : state) {
        resetPeak();
        vyx::VYXWriter writer(version, 9);
        if (!writer.createNewVYXFile(scanPath(version), false)) {
            state.SkipWithError("cannot create the scan file");
            return;
        }
        for (int col = 0; col < kCols; col += kBlockCols) {
            // Making a strip is costly and not part of writing, so the clock stands still for it.
            // Its memory still counts towards the peak.
            state.PauseTiming();
            auto strip = makeStrip(col);
            state.ResumeTiming();
            if (writer.writeScanLineBlock(strip) < 0) {
                state.SkipWithError("write failed");
                return;
            }
        }
        // Closed inside the timed loop, so whatever work the writer leaves for close counts as
        // writing, and the file is complete when its size is read below.
        if (!writer.close()) {
            state.SkipWithError("close failed");
            return;
        }
    }
    // The library multiplies this by the iterations and divides by the time, which UseRealTime
    // makes wall time.
    state.counters["points_per_s"] =
        benchmark::Counter(double(points), benchmark::Counter::kIsIterationInvariantRate);
    state.counters["bytes_per_point"] =
        double(QFileInfo(scanPath(version)).size()) / double(points);
    state.counters["peak_MiB"] = peakMiB();
}

void BM_ReadScan(benchmark::State &state)
{
    const float version = float(state.range(0)) / 10.0f;
    const qint64 points = qint64(kRows) * kCols;
    if (!QFile::exists(scanPath(version))) {
        state.SkipWithError("the write benchmark did not run");
        return;
    }
    qint64 valid = 0;
    for (auto _ : state) {
        resetPeak();
        // Starts again in each iteration, so the counter reports the points of one pass over the
        // scan.
        valid = 0;
        vyx::VYXReader reader(scanPath(version));
        for (int col = 0; col < kCols; col += kBlockCols) {
            // Asks for a block by its first row and column, so the steps must match the strips
            // that BM_WriteScan wrote.
            auto block = reader.getVYXBlock(0, col);
            if (!block) {
                state.SkipWithError("block missing");
                return;
            }
            valid += cv::countNonZero(block->valid);
        }
        benchmark::DoNotOptimize(valid);
    }
    state.counters["points_per_s"] =
        benchmark::Counter(double(points), benchmark::Counter::kIsIterationInvariantRate);
    state.counters["valid_points"] = double(valid);
    state.counters["peak_MiB"] = peakMiB();
}

} // namespace

// Argument: the compression version times ten (20 zstd images, 10 PNG).
BENCHMARK(BM_WriteScan)->Arg(20)->Arg(10)->Iterations(1)->UseRealTime()->Unit(benchmark::kSecond);
// Registered after the write benchmark because they run in that order and this one needs its
// files. A filter that selects only the reads ends in the error at the top of BM_ReadScan.
BENCHMARK(BM_ReadScan)->Arg(20)->Arg(10)->Iterations(1)->UseRealTime()->Unit(benchmark::kSecond);

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    benchmark::Initialize(&argc, argv);
    std::printf("scan: %d x %d = %lld points, blocks of %d columns, %d pool threads\n", kRows,
                kCols, qint64(kRows) * kCols, kBlockCols,
                std::max(QThread::idealThreadCount() - 1, 1));
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
