#pragma once

// Small matrices written out in the tests of the matrix library.

#include <opencv2/core.hpp>

#include <initializer_list>

// A 1 x n CV_64F matrix of the given values.
inline cv::Mat rowOf(std::initializer_list<double> values)
{
    cv::Mat m(1, int(values.size()), CV_64F);
    int i = 0;
    for (double v : values)
        m.at<double>(i++) = v;
    return m;
}
