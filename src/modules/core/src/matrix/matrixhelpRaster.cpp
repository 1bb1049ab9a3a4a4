/*
 * Builds gradient orientation histograms and brings them to a comparable form, rotates element
 * sequences cyclically, and marks or erases pixels by looking at their 3 x 3 neighbourhood. A
 * histogram from HOGDesc can go to HistNormalize, which may smooth it, rotate its peak to the
 * front through circShiftToMax, and then scale it to unit length. The extrema functions compare a
 * matrix with a filtered copy and overwrite the hits in place. Thinning also works in place, one
 * sub-iteration per call. No state is kept between calls.
 */
#include "matrix/matrixhelpRaster.h"

#include <QDebug>

#include <opencv2/imgproc.hpp>

#include <algorithm>
#include <cmath>
#include <cstring>

namespace cv {

// Returns a 1 x (360 / binWidth) histogram of gradient directions in degrees, each pixel weighted
// by its squared magnitude, so a gradient (3, 4) adds 25. The result is not normalised.
cv::Mat_<double> HOGDesc(const cv::Mat_<float> &dx, const cv::Mat_<float> &dy, int x, int y,
                         cv::Size win, int binWidth)
{
    if (dx.rows != dy.rows || dx.cols != dy.cols) {
        qDebug() << "cv::HOGDesc"
                 << "Derivatives not 32 float or not equal";
        return cv::Mat_<double>();
    }
    if (binWidth <= 0) {
        qDebug() << "cv::HOGDesc"
                 << "Bin width must be positive";
        return cv::Mat_<double>();
    }
    const int bins = 360 / binWidth;
    if (bins < 1) {
        qDebug() << "cv::HOGDesc"
                 << "Bin width above 360 degrees";
        return cv::Mat_<double>();
    }
    cv::Mat_<double> hist = cv::Mat_<double>::zeros(1, bins);

    // The window is centred on (x, y); an even size reaches one pixel further right and down. With
    // x = 10 and width 4 it covers columns 9 to 12.
    const int c0 = x - (win.width - 1) / 2;
    const int r0 = y - (win.height - 1) / 2;
    // Pixels outside the images have no gradient; the window is clipped.
    const int rBegin = std::max(r0, 0);
    const int rEnd = std::min(r0 + win.height, dx.rows);
    const int cBegin = std::max(c0, 0);
    const int cEnd = std::min(c0 + win.width, dx.cols);
    for (int r = rBegin; r < rEnd; ++r) {
        const float *px = dx[r];
        const float *py = dy[r];
        for (int c = cBegin; c < cEnd; ++c) {
            const float gx = px[c];
            const float gy = py[c];
            const float weight = gx * gx + gy * gy;
            float a = cv::fastAtan2(gy, gx);
            // The index below relies on an angle under 360, so a full turn is folded back to 0.
            while (a >= 360.0f)
                a -= 360.0f;
            int bin = static_cast<int>(std::floor(a / static_cast<float>(binWidth)));
            // A width that does not divide 360 leaves a partial last bin; its
            // directions go to the last full bin.
            bin = std::min(std::max(bin, 0), bins - 1);
            hist(0, bin) += weight;
        }
    }
    return hist;
}

// Rotates the elements so that the largest comes first, keeping their cyclic order: [1, 5, 2, 0]
// becomes [5, 2, 0, 1]. Among equal maxima the first wins, because the comparison is strict. Input
// of another type, or not continuous, comes back as an unrotated copy.
cv::Mat circShiftToMax(const cv::Mat &v)
{
    const int n = static_cast<int>(v.total());
    if (n < 2 || v.type() != CV_64F || !v.isContinuous())
        return v.clone();
    const double *in = v.ptr<double>();
    int k = 0;
    for (int j = 1; j < n; ++j)
        if (in[j] > in[k])
            k = j;
    if (k == 0)
        return v.clone();
    cv::Mat out(v.rows, v.cols, CV_64F);
    double *o = out.ptr<double>();
    // Adding n before the remainder keeps the index non-negative for elements ahead of the
    // maximum.
    for (int j = 0; j < n; ++j)
        o[(j - k + n) % n] = in[j];
    return out;
}

cv::Mat HistNormalize(const cv::Mat &h, bool smooth, bool shiftToMax)
{
    if (h.empty() || h.type() != CV_64F || !h.isContinuous()) {
        qDebug() << "cv::HistNormalize"
                 << " Type not supported";
        return cv::Mat();
    }
    const int n = static_cast<int>(h.total());
    cv::Mat r;
    if (smooth) {
        r.create(h.rows, h.cols, CV_64F);
        const double *in = h.ptr<double>();
        double *o = r.ptr<double>();
        // Circular 1-2-1 filter, left unscaled: the normalisation below
        // removes any constant factor.
        for (int i = 0; i < n; ++i)
            o[i] = 2.0 * in[i] + in[(i - 1 + n) % n] + in[(i + 1) % n];
    } else {
        // The copy is needed because the scaling at the end writes into r, which would otherwise
        // share its data with the caller's h.
        r = h.clone();
    }
    // Runs after smoothing, so the peak of the smoothed values decides the rotation.
    if (shiftToMax)
        r = circShiftToMax(r);
    // The dot product is the sum of squares, so dividing by its root gives Euclidean length 1: [3,
    // 4] becomes [0.6, 0.8].
    const double s = r.dot(r);
    r.convertTo(r, -1, 1.0 / std::sqrt(s));
    return r;
}

// Rotates the elements, taken in row order across row ends, towards the front by n: for [a, b, c,
// d, e], n = 1 gives [b, c, d, e, a] and n = -1 gives [e, a, b, c, d].
cv::Mat circularShift(const cv::Mat &m, int n)
{
    const int type = m.type();
    if (type != CV_8U && type != CV_32F && type != CV_64F) {
        qDebug() << "cv::circularShift"
                 << "Not implemented yet";
        return cv::Mat();
    }
    cv::Mat out(m.rows, m.cols, type);
    const int total = static_cast<int>(m.total());
    if (total == 0)
        return out;
    // The block copies below treat the data as one run, so a matrix with gaps between its rows is
    // packed first.
    const cv::Mat in = m.isContinuous() ? m : m.clone();
    // Shifts outside 0..N are reduced modulo N, so any shift gives the same
    // cyclic sequence.
    const int shift = ((n % total) + total) % total;
    const size_t es = m.elemSize();
    const uchar *src = in.ptr();
    uchar *dst = out.ptr();
    std::memcpy(dst, src + shift * es, (total - shift) * es);
    std::memcpy(dst + (total - shift) * es, src, shift * es);
    return out;
}

namespace {

// The centre is left out so that the filters return the extreme of the neighbours alone; with it
// included, no pixel could ever be strictly beyond the result.
cv::Mat neighbourKernel()
{
    cv::Mat k = cv::Mat::ones(3, 3, CV_8U);
    k.at<uchar>(1, 1) = 0;
    return k;
}

// Marks every pixel of m that compares as `better` against the neighbour
// extreme in ref; rows are walked through their steps.
template <typename T, typename Better>
int markWhere(cv::Mat &m, const cv::Mat &ref, T marker, Better better)
{
    int count = 0;
    for (int r = 0; r < m.rows; ++r) {
        T *p = m.ptr<T>(r);
        const T *q = ref.ptr<T>(r);
        for (int c = 0; c < m.cols; ++c) {
            if (better(p[c], q[c])) {
                p[c] = marker;
                ++count;
            }
        }
    }
    return count;
}

// Callers must check the type with extremaTypeSupported first, since the default branch reads the
// elements as double.
template <typename Better>
int markExtrema(cv::Mat &m, const cv::Mat &ref, double value, Better better)
{
    switch (m.type()) {
    case CV_8U:
        // The marker keeps the low 8 bits of its integer part.
        return markWhere<uchar>(m, ref, static_cast<uchar>(static_cast<int>(value) & 0xFF), better);
    case CV_32F:
        return markWhere<float>(m, ref, static_cast<float>(value), better);
    default:
        return markWhere<double>(m, ref, value, better);
    }
}

bool extremaTypeSupported(int type)
{
    return type == CV_8U || type == CV_32F || type == CV_64F;
}

} // namespace

// Overwrites with value each pixel strictly greater than all its neighbours and returns how many
// there were. Plateaus of equal values are not marked.
int local3x3Maxima(cv::Mat &m, double value)
{
    if (!extremaTypeSupported(m.type())) {
        qDebug() << " Not implemented yet";
        return 0;
    }
    if (m.empty())
        return 0;
    cv::Mat d;
    // With this border value, positions outside the matrix do not take part, so edge pixels
    // compete only with their existing neighbours. The result goes to a separate matrix, so
    // markers already written cannot influence later comparisons.
    cv::dilate(m, d, neighbourKernel(), cv::Point(-1, -1), 1, cv::BORDER_CONSTANT,
               cv::morphologyDefaultBorderValue());
    return markExtrema(m, d, value, [](auto a, auto b) { return a > b; });
}

// Counterpart of local3x3Maxima using erosion, but stricter about its input: the matrix must be
// continuous and at least 2 x 2.
int local3x3Minima(cv::Mat &m, double value)
{
    if (!m.isContinuous() || m.rows < 2 || m.cols < 2) {
        qDebug() << " Not continious " << m.rows << " " << m.cols;
        return 0;
    }
    if (!extremaTypeSupported(m.type())) {
        qDebug() << "cv::local3x3Minima"
                 << " Type not supported yet";
        return 0;
    }
    cv::Mat e;
    cv::erode(m, e, neighbourKernel(), cv::Point(-1, -1), 1, cv::BORDER_CONSTANT,
              cv::morphologyDefaultBorderValue());
    return markExtrema(m, e, value, [](auto a, auto b) { return a < b; });
}

// One sub-iteration of thinning; returns the number of pixels removed. Pixels must be 0 or 1,
// because the neighbour sums are compared with 2 and 3. Zero and non-zero iter peel opposite
// sides, so callers need to alternate them, until neither removes anything. The outermost rows and
// columns are never changed.
int thinningIteration(cv::Mat_<unsigned char> &img, int iter)
{
    auto isZero = [](int v) { return v == 0 ? 1 : 0; };
    // Removals are collected here, so every decision in this pass sees the unmodified image.
    cv::Mat_<unsigned char> marker(img.size(), static_cast<unsigned char>(255));
    int removed = 0;
    for (int i = 1; i < img.rows - 1; ++i) {
        const uchar *up = img[i - 1];
        const uchar *row = img[i];
        const uchar *down = img[i + 1];
        for (int j = 1; j < img.cols - 1; ++j) {
            if (row[j] == 0)
                continue;
            const int p2 = up[j], p3 = up[j + 1], p4 = row[j + 1], p5 = down[j + 1];
            const int p6 = down[j], p7 = down[j - 1], p8 = row[j - 1], p9 = up[j - 1];
            // Counts the separate groups of set neighbours around the pixel. If only p4 and p8 are
            // set, c is 2 and the pixel stays, as it joins the two.
            const int c = (isZero(p2) & (p3 | p4)) + (isZero(p4) & (p5 | p6)) +
                          (isZero(p6) & (p7 | p8)) + (isZero(p8) & (p9 | p2));
            if (c != 1)
                continue;
            // The neighbours are paired in two ways and the smaller count is used. A line end with
            // only p4 set gives n = 1 and is kept, so lines do not shrink from their tips.
            const int n1 = (p9 | p2) + (p3 | p4) + (p5 | p6) + (p7 | p8);
            const int n2 = (p2 | p3) + (p4 | p5) + (p6 | p7) + (p8 | p9);
            const int n = std::min(n1, n2);
            const int mm =
                iter == 0 ? ((p6 | p7 | isZero(p9)) & p8) : ((p2 | p3 | isZero(p5)) & p4);
            if ((n == 2 || n == 3) && mm == 0) {
                marker(i, j) = 0;
                ++removed;
            }
        }
    }
    // 255 leaves a pixel's value as it is, 0 clears it.
    img &= marker;
    return removed;
}

} // namespace cv
