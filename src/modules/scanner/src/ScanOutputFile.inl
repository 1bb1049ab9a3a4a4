#pragma once

#include "VYXchunk.h"

namespace scanoutput {

template <class Fn> void forEachPoint(const vyx::ScanLineBlock &block, bool world, Fn fn)
{
    const int rows = block.X.rows, cols = block.X.cols;
    const size_t n = block.X.total();
    if (n == 0 || block.Y.total() != n || block.Z.total() != n)
        return;
    const bool masked = block.valid.total() == n;
    const bool withIntensity = block.reflectance.total() == n;
    const bool withColour = block.color.total() == n;
    const cv::Mat_<double> m = motionOf(block);
    const bool identity = !world || cv::norm(m, cv::Mat_<double>::eye(4, 4), cv::NORM_INF) == 0.0;
    // Layers may be views into a larger block: address them by row and column,
    // the mask and the extra layers by the cell's position in row-major order.
    const cv::Mat valid = masked ? block.valid.reshape(1, rows) : cv::Mat();
    const cv::Mat refl = withIntensity ? block.reflectance.reshape(1, rows) : cv::Mat();
    const cv::Mat col = withColour ? block.color.reshape(3, rows) : cv::Mat();
    Point p{0, 0, 0, 0, cv::Vec3b(0, 0, 0)};
    for (int r = 0; r < rows; ++r) {
        const double *xs = block.X[r], *ys = block.Y[r], *zs = block.Z[r];
        const uchar *vs = masked ? valid.ptr<uchar>(r) : nullptr;
        const uchar *is = withIntensity ? refl.ptr<uchar>(r) : nullptr;
        const cv::Vec3b *cs = withColour ? col.ptr<cv::Vec3b>(r) : nullptr;
        for (int c = 0; c < cols; ++c) {
            if (vs && !vs[c])
                continue;
            const double a = xs[c], b = ys[c], d = zs[c];
            if (identity) {
                p.x = a;
                p.y = b;
                p.z = d;
            } else {
                p.x = m(0, 0) * a + m(0, 1) * b + m(0, 2) * d + m(0, 3);
                p.y = m(1, 0) * a + m(1, 1) * b + m(1, 2) * d + m(1, 3);
                p.z = m(2, 0) * a + m(2, 1) * b + m(2, 2) * d + m(2, 3);
            }
            p.intensity = is ? is[c] : 0;
            p.colour = cs ? cs[c] : cv::Vec3b(0, 0, 0);
            fn(p);
        }
    }
}

} // namespace scanoutput
