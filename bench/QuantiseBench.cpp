// Quantisation of coordinate layers into byte planes, as the scan writer does
// it for the X, Y and Z layer of every block: a 1 x 32768 cube row (a few
// thousand points, the rest padding zeros) and a 2000 x 256 block of an
// ordered scan (smooth, with invalid cells). Prints nanoseconds of wall and
// CPU time per cell on one thread and on every core.

#include "matrix/matrixhelp.h"

#include <opencv2/core.hpp>

#include <QList>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <random>
#include <thread>
#include <vector>

namespace {

constexpr double kInvalid = 1.6179238213760842e308;

double cpuSeconds()
{
    timespec t{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
    return double(t.tv_sec) + double(t.tv_nsec) * 1e-9;
}

cv::Mat cubeRow()
{
    cv::Mat row(1, 32768, CV_64F, cv::Scalar(0));
    std::mt19937 rng(1);
    std::uniform_real_distribution<double> coordinate(-40.0, 40.0);
    for (int c = 0; c < 2800; ++c)
        row.at<double>(c) = coordinate(rng);
    return row;
}

cv::Mat scanBlock()
{
    cv::Mat block(2000, 256, CV_64F);
    std::mt19937 rng(2);
    std::uniform_real_distribution<double> noise(-0.002, 0.002);
    for (int r = 0; r < block.rows; ++r)
        for (int c = 0; c < block.cols; ++c)
            block.at<double>(r, c) =
                rng() % 10 == 0 ? kInvalid : 3.0 + r * 0.01 - c * 0.02 + noise(rng);
    return block;
}

struct Timing
{
    double wallNs, cpuNs;
};

// Quantises m count times on each of threads threads.
Timing measure(const cv::Mat &m, double min, double max, double step, int threads, int count)
{
    const double cpu0 = cpuSeconds();
    const auto wall0 = std::chrono::steady_clock::now();
    std::vector<std::thread> pool;
    for (int t = 0; t < threads; ++t) {
        pool.emplace_back([&] {
            cv::Mat layer = m.clone();
            QList<cv::Mat> planes;
            for (int i = 0; i < count; ++i)
                cv::quantisize(layer, planes, min, max, step, kInvalid);
        });
    }
    for (std::thread &thread : pool)
        thread.join();
    const double wall =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - wall0).count();
    const double cells = double(threads) * count * double(m.total());
    return {wall / cells * 1e9, (cpuSeconds() - cpu0) / cells * 1e9};
}

} // namespace

int main()
{
    struct Case
    {
        const char *name;
        cv::Mat layer;
        double min, max, step;
        int count;
    };
    const Case cases[] = {
        {"cube row 1 x 32768, 2800 cells filled, 3 planes", cubeRow(), -40.0, 40.0, 0.001, 4000},
        {"scan block 2000 x 256, 10% invalid, 3 planes", scanBlock(), -2.2, 23.0, 0.0005, 250},
    };
    const int cores = int(std::max(1u, std::thread::hardware_concurrency()));
    std::printf("nanoseconds per cell (wall / CPU); %d cores\n", cores);
    for (const Case &c : cases) {
        std::printf("%s\n", c.name);
        for (int threads : {1, cores}) {
            measure(c.layer, c.min, c.max, c.step, threads, c.count / 10);
            const Timing t = measure(c.layer, c.min, c.max, c.step, threads, c.count);
            std::printf("  %2d thread%s  %6.3f / %6.3f\n", threads, threads == 1 ? " " : "s",
                        t.wallNs, t.cpuNs);
        }
    }
    return 0;
}
