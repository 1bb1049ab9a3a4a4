#pragma once

// Raster helpers of the matrix library: gradient orientation histograms,
// circular shifts, local 3x3 extrema and one step of skeleton thinning.

#include <opencv2/core.hpp>

namespace cv {

// Orientation histograms and circular shifts

cv::Mat_<double> HOGDesc(const cv::Mat_<float> &dx, const cv::Mat_<float> &dy, int x, int y,
                         cv::Size win, int binWidth);
cv::Mat HistNormalize(const cv::Mat &h, bool smooth, bool shiftToMax);
cv::Mat circShiftToMax(const cv::Mat &v);
cv::Mat circularShift(const cv::Mat &m, int n);

// Local extrema and thinning

int local3x3Maxima(cv::Mat &m, double value);
int local3x3Minima(cv::Mat &m, double value);
int thinningIteration(cv::Mat_<unsigned char> &img, int iter);

} // namespace cv
