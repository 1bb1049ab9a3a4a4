#pragma once

// One-dimensional helpers of the matrix library (sorting, selection, gap
// filling) and small grid and numeric helpers (index enumerations, thread
// shares, digit counts, 2x2 eigenvalues).

#include <opencv2/core.hpp>

#include <cmath>

namespace cv {

// Tile index lists hold signed 64-bit integers. OpenCV 4 has no 64-bit integer
// depth, so such matrices carry the 8-byte CV_64F code as their tag; only the
// element size matters to the code that moves them.
template <> class DataType<int64>
{
public:
    typedef int64 value_type;
    typedef value_type work_type;
    typedef value_type channel_type;
    typedef value_type vec_type;
    enum
    {
        generic_type = 0,
        depth = CV_64F,
        channels = 1,
        fmt = (int)'d',
        type = CV_MAKETYPE(depth, channels)
    };
};

// Sorting, selection and sequences

void qsortWithIndex(double *values, int first, int last, int *index);
double quickSelect(double *values, unsigned n, unsigned k);
int fillGaps(cv::Mat &v, double invalid, bool extrapolateSlope);
cv::Mat vectorDiff(const cv::Mat &v);
double lerp(double x, double x0, double y0, double x1, double y1);

// Grid enumerations and numeric helpers

cv::Mat_<int64> getUVList(int64 uStart, int64 vStart, int64 uEnd, int64 vEnd);
cv::Mat spiralOrder(int rows, int cols);
cv::Mat pixelSquareRing(int x, int y, int r);
bool getThreadRange(int nThreads, int n, int t, int &first, int &last);
int digits(int64 n);
// Inline: the saddle response of the target search takes it for every
// pixel, where the call cost as much as the arithmetic.
inline void eigenValues2x2(double a, double b, double c, double d, double &l1, double &l2)
{
    const double m = (a + d) / 2.0;
    const double s = std::sqrt((a + d) * (a + d) * 0.25 - (a * d - b * c));
    l1 = m + s;
    l2 = m - s;
}

} // namespace cv
