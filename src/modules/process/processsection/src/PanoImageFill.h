#pragma once

#include "ParallelWorkers.h"

#include <opencv2/core.hpp>

#include <algorithm>

// A new image set to value, its rows shared among the threads: panorama
// images run to a gigabyte, and the first write to each page is what costs.
inline cv::Mat filledImage(int rows, int cols, int type, double value, int threads)
{
    cv::Mat m(rows, cols, type);
    runWorkers(std::max(1, std::min(threads, rows)), [&](int w, int workers) {
        const int r0 = int(qint64(rows) * w / workers), r1 = int(qint64(rows) * (w + 1) / workers);
        m.rowRange(r0, r1).setTo(cv::Scalar::all(value));
    });
    return m;
}
