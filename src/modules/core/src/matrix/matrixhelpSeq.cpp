#include "matrix/matrixhelpSeq.h"

#include <QDebug>

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdint>
#include <stdexcept>
#include <utility>

namespace cv {

namespace {

inline void swapWithIndex(double *values, int *index, int i, int j)
{
    std::swap(values[i], values[j]);
    if (index)
        std::swap(index[i], index[j]);
}

// Straight insertion; only strictly larger values move, so equal values keep
// their order.
void insertionSort(double *values, int first, int last, int *index)
{
    for (int i = first + 1; i <= last; ++i) {
        const double v = values[i];
        const int ix = index ? index[i] : 0;
        int j = i - 1;
        while (j >= first && values[j] > v) {
            values[j + 1] = values[j];
            if (index)
                index[j + 1] = index[j];
            --j;
        }
        values[j + 1] = v;
        if (index)
            index[j + 1] = ix;
    }
}

// Partitions first..last around values[last]; returns the pivot's final place.
int partition(double *values, int first, int last, int *index)
{
    // The pivot is the median of the first, middle and last values, moved to
    // the end: a pivot taken from the end alone made an already sorted range
    // (rows of a scan, points along a line) cost the square of its length.
    const int mid = first + (last - first) / 2;
    if (values[mid] < values[first])
        swapWithIndex(values, index, mid, first);
    if (values[last] < values[first])
        swapWithIndex(values, index, last, first);
    if (values[mid] < values[last])
        swapWithIndex(values, index, mid, last);
    const double p = values[last];
    int i = first - 1;
    int j = last;
    for (;;) {
        do {
            ++i;
        } while (values[i] < p);
        do {
            --j;
        } while (values[j] > p && j > i);
        if (i >= j)
            break;
        swapWithIndex(values, index, i, j);
    }
    swapWithIndex(values, index, i, last);
    return i;
}

} // namespace

void qsortWithIndex(double *values, int first, int last, int *index)
{
    if (!values)
        return;
    while (first < last) {
        if (last - first < 26) {
            insertionSort(values, first, last, index);
            return;
        }
        const int i = partition(values, first, last, index);
        // Recursing into the smaller part bounds the stack depth by log n; an
        // already sorted run of a million values would otherwise recurse a
        // million times. The parts are disjoint, so the order of work does not
        // change the result.
        if (i - first < last - i) {
            qsortWithIndex(values, first, i - 1, index);
            first = i + 1;
        } else {
            qsortWithIndex(values, i + 1, last, index);
            last = i - 1;
        }
    }
}

double quickSelect(double *values, unsigned n, unsigned k)
{
    if (!values || n == 0 || k >= n) {
        qDebug() << "cv::quickSelect"
                 << " Invalid arguments" << n << k;
        return std::nan("");
    }
    unsigned l = 0;
    unsigned r = n - 1;
    for (;;) {
        if (r <= l + 1) {
            if (r == l + 1 && values[r] < values[l])
                std::swap(values[l], values[r]);
            return values[k];
        }
        std::swap(values[(l + r) / 2], values[l + 1]);
        if (values[l] > values[r])
            std::swap(values[l], values[r]);
        if (values[l + 1] > values[r])
            std::swap(values[l + 1], values[r]);
        if (values[l] > values[l + 1])
            std::swap(values[l], values[l + 1]);
        const double p = values[l + 1];
        unsigned i = l + 1;
        unsigned j = r;
        for (;;) {
            do {
                ++i;
            } while (values[i] < p);
            do {
                --j;
            } while (values[j] > p);
            if (j < i)
                break;
            std::swap(values[i], values[j]);
        }
        values[l + 1] = values[j];
        values[j] = p;
        if (j >= k)
            r = j - 1;
        if (j <= k)
            l = i;
    }
}

int fillGaps(cv::Mat &v, double invalid, bool extrapolateSlope)
{
    if (v.empty())
        return -1;
    if (v.type() != CV_64F || !v.isContinuous()) {
        qDebug() << "cv::fillGaps"
                 << " Type not supported";
        return -1;
    }
    const int n = static_cast<int>(v.total());
    double *p = v.ptr<double>();

    int first = -1;
    for (int i = 0; i < n; ++i) {
        if (p[i] != invalid) {
            first = i;
            break;
        }
    }
    if (first < 0)
        return -1;

    int written = 0;
    int last = first;
    for (int q = first + 1; q < n; ++q) {
        if (p[q] == invalid)
            continue;
        if (q - last >= 2) {
            const double step = (p[q] - p[last]) / (q - last);
            for (int i = last + 1; i < q; ++i) {
                p[i] = (i - last) * step + p[last];
                ++written;
            }
        }
        last = q;
    }

    // A slope needs two measured values; with a single one the neighbour still
    // holds the marker, so the runs are filled with the constant instead.
    const bool slope = extrapolateSlope && last > first;
    const double e = slope ? p[first + 1] - p[first] : 0.0;
    for (int j = first; j >= 1; --j) {
        p[j - 1] = p[j] - e;
        ++written;
    }
    const double h = slope ? p[last] - p[last - 1] : 0.0;
    for (int l = last; l <= n - 2; ++l) {
        p[l + 1] = p[l] + h;
        ++written;
    }
    return written;
}

cv::Mat vectorDiff(const cv::Mat &v)
{
    cv::Mat out = cv::Mat::zeros(v.rows, v.cols, CV_64F);
    if (v.empty())
        return out;
    if (v.type() != CV_64F || !v.isContinuous()) {
        qDebug() << "cv::vectorDiff"
                 << " Type not supported";
        return cv::Mat();
    }
    const int n = static_cast<int>(v.total());
    const double *in = v.ptr<double>();
    double *o = out.ptr<double>();
    for (int i = 0; i + 1 < n; ++i)
        o[i] = in[i + 1] - in[i];
    return out;
}

double lerp(double x, double x0, double y0, double x1, double y1)
{
    if (x0 != x1)
        return (x - x0) * (y1 - y0) / (x1 - x0) + y0;
    return (y0 + y1) / 2.0;
}

cv::Mat_<int64> getUVList(int64 uStart, int64 vStart, int64 uEnd, int64 vEnd)
{
    // Both ranges reversed would give a positive count but no pairs.
    if (uEnd < uStart && vEnd < vStart)
        return cv::Mat_<int64>();
    const double count =
        (static_cast<double>(uEnd) - uStart + 1.0) * (static_cast<double>(vEnd) - vStart + 1.0);
    try {
        if (count < 0.0 || count > INT_MAX)
            throw std::length_error("uv list size");
        cv::Mat_<int64> out(static_cast<int>(count), 2);
        int k = 0;
        for (int64 u = uStart; u <= uEnd; ++u) {
            for (int64 v = vStart; v <= vEnd; ++v) {
                out(k, 0) = u;
                out(k, 1) = v;
                ++k;
            }
        }
        return out;
    } catch (...) {
        qDebug() << "Error to get UV List " << uStart << "->" << uEnd << " | " << vStart << "->"
                 << vEnd;
    }
    return cv::Mat_<int64>();
}

cv::Mat spiralOrder(int rows, int cols)
{
    if (rows <= 0 || cols <= 0)
        return cv::Mat(1, 0, CV_32S);
    const int n = rows * cols;
    cv::Mat out(1, n, CV_32S);
    int *o = out.ptr<int>();
    int s = 0;
    // The spiral runs from the outside in; stored backwards it reads from the
    // centre outwards.
    auto visit = [&](int r, int c) { o[n - 1 - s++] = r * cols + c; };
    for (int k = 0;; ++k) {
        const int w = cols - 2 * k;
        const int h = rows - 2 * k;
        if (w <= 0 || h <= 0)
            break;
        for (int c = k; c <= k + w - 1; ++c)
            visit(k, c);
        if (h >= 2)
            for (int r = k + 1; r <= k + h - 1; ++r)
                visit(r, k + w - 1);
        if (h >= 2 && w >= 2)
            for (int c = k + w - 2; c >= k; --c)
                visit(k + h - 1, c);
        if (h >= 3 && w >= 2)
            for (int r = k + h - 2; r >= k + 1; --r)
                visit(r, k);
    }
    return out;
}

cv::Mat pixelSquareRing(int x, int y, int r)
{
    if (r <= 0)
        return cv::Mat(0, 2, CV_32S);
    cv::Mat out(8 * r, 2, CV_32S);
    const int side = 2 * r;
    for (int k = 0; k < side; ++k) {
        int *p = out.ptr<int>(k);
        p[0] = x - r;
        p[1] = y - r + k;
        p = out.ptr<int>(side + k);
        p[0] = x - r + k;
        p[1] = y + r;
        p = out.ptr<int>(2 * side + k);
        p[0] = x + r;
        p[1] = y + r - k;
        p = out.ptr<int>(3 * side + k);
        p[0] = x + r - k;
        p[1] = y - r;
    }
    return out;
}

bool getThreadRange(int nThreads, int n, int t, int &first, int &last)
{
    if (nThreads >= 1 && t >= 0 && t < nThreads) {
        const int c = std::max(static_cast<int>(std::ceil(static_cast<double>(n) / nThreads)), 1);
        const int64 f = static_cast<int64>(t) * c;
        int64 l = f + c - 1;
        if (t == nThreads - 1)
            l = n - 1;
        if (f < n) {
            first = static_cast<int>(f);
            last = static_cast<int>(std::min<int64>(l, n - 1));
            return true;
        }
    }
    first = 0;
    last = -1;
    return false;
}

int digits(int64 n)
{
    // Unsigned arithmetic: the magnitude of the smallest 64-bit value (below
    // 10^19) and the last bound the loop reaches (10^19) both fit in 64 bits.
    const uint64_t a = n < 0 ? static_cast<uint64_t>(-(n + 1)) + 1u : static_cast<uint64_t>(n);
    int count = 1;
    uint64_t bound = 10;
    while (a >= bound) {
        ++count;
        bound *= 10;
    }
    return count;
}

} // namespace cv
