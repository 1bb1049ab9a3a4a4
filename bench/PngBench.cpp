// PNG encoding of scan layers: the encoder of our own against libpng's writer
// on the images conversion writes most: single rows 32768 cells wide, mostly
// zero (unordered clouds' layers, grey and colour), and a 2000 x 256 image
// (an ordered scan's layer, 16-bit, smooth with noise). Prints for each the
// sizes both write and whether ours reads back as the image, then
// microseconds of wall and CPU time per image, pixels per second and CPU
// time over wall time on one thread and on every core, and the peak memory.

#include "matrix/matrixPng.h"

#include <opencv2/core.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <random>
#include <sys/resource.h>
#include <thread>
#include <vector>

namespace {

using Encoder = bool (*)(const cv::Mat &, int, std::vector<uchar> &);

double cpuSeconds()
{
    timespec t{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
    return double(t.tv_sec) + double(t.tv_nsec) * 1e-9;
}

// A cloud's row: the first cells filled with random values, the rest empty.
cv::Mat sparseRow(int type, int filled)
{
    cv::Mat row(1, 32768, type, cv::Scalar::all(0));
    std::mt19937 rng(1);
    const size_t bytes = size_t(filled) * row.elemSize();
    for (size_t i = 0; i < bytes; ++i)
        row.data[i] = uchar(rng());
    return row;
}

cv::Mat rangeImage()
{
    cv::Mat image(2000, 256, CV_16UC1);
    std::mt19937 rng(2);
    for (int r = 0; r < image.rows; ++r)
        for (int c = 0; c < image.cols; ++c)
            image.at<ushort>(r, c) = ushort(20000 + r * 7 + c * 13 + int(rng() % 64));
    return image;
}

struct Timing
{
    double wallUs, cpuUs;
};

// Encodes image count times on each of threads threads.
Timing measure(Encoder encode, const cv::Mat &image, int threads, int count)
{
    std::atomic<bool> ok{true};
    const double cpu0 = cpuSeconds();
    const auto wall0 = std::chrono::steady_clock::now();
    std::vector<std::thread> pool;
    for (int t = 0; t < threads; ++t) {
        pool.emplace_back([&] {
            std::vector<uchar> out;
            for (int i = 0; i < count; ++i)
                if (!encode(image, 3, out))
                    ok = false;
        });
    }
    for (std::thread &thread : pool)
        thread.join();
    const double wall =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - wall0).count();
    const double images = double(threads) * count;
    if (!ok)
        std::printf("  (encoding failed)\n");
    return {wall / images * 1e6, (cpuSeconds() - cpu0) / images * 1e6};
}

} // namespace

int main()
{
    struct Case
    {
        const char *name;
        cv::Mat image;
        int count;
    };
    const Case cases[] = {
        {"grey row 32768 x 1, 2800 cells filled", sparseRow(CV_8UC1, 2800), 2000},
        {"colour row 32768 x 1, 2800 cells filled", sparseRow(CV_8UC3, 2800), 1000},
        {"range image 2000 x 256, 16 bit", rangeImage(), 20},
    };
    const int cores = int(std::max(1u, std::thread::hardware_concurrency()));
    std::printf("microseconds per image (wall / CPU), level 3; %d cores\n", cores);
    for (const Case &c : cases) {
        std::vector<uchar> ours, reference;
        cv::pngEncode(c.image, 3, ours);
        cv::pngEncodeLibpng(c.image, 3, reference);
        const cv::Mat back = cv::pngDecode(ours.data(), ours.size(), cv::PngColour::AnyColor, true);
        const bool same = back.size == c.image.size && back.type() == c.image.type() &&
                          cv::norm(back, c.image, cv::NORM_INF) == 0;
        std::printf("%s: %zu bytes (libpng %zu), %s\n", c.name, ours.size(), reference.size(),
                    same ? "reads back" : "DOES NOT READ BACK AS THE IMAGE");
        for (int threads : {1, cores}) {
            const Timing mine = measure(cv::pngEncode, c.image, threads, c.count);
            const Timing theirs = measure(cv::pngEncodeLibpng, c.image, threads, c.count);
            std::printf("  %2d thread%s  ours %8.1f / %8.1f   libpng %8.1f / %8.1f   x%.2f CPU\n",
                        threads, threads == 1 ? " " : "s", mine.wallUs, mine.cpuUs, theirs.wallUs,
                        theirs.cpuUs, theirs.cpuUs / mine.cpuUs);
            std::printf("              ours %8.1f Mpixels/s, CPU/wall %.2f\n",
                        double(c.image.total()) / mine.wallUs, mine.cpuUs / mine.wallUs);
        }
    }
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    std::printf("peak memory %.0f MiB\n", double(usage.ru_maxrss) / 1024.0);
    return 0;
}
