#pragma once

#include "VYXchunk.h"

#include <algorithm>
#include <cmath>
#include <memory>

// The cheap test every point of a block passes first: its valid byte and, for
// a block in the scanner's own frame, its distance from the scanner.
class TileProcessorWindow
{
public:
    TileProcessorWindow(const vyx::ScanLineBlock &block, double range, double pixel,
                        double minDistance)
        : n(block.X.total()), x(block.X.ptr<double>()), y(block.Y.ptr<double>()),
          z(block.Z.ptr<double>()),
          valid(block.valid.total() == block.X.total() ? block.valid.ptr<uchar>() : nullptr),
          origin(block.isOrigin), r2max(range * range),
          r2min(std::max(2.0 * pixel * pixel, minDistance * minDistance))
    {
        if (block.Y.total() != n || block.Z.total() != n || !block.X.isContinuous() ||
            !block.Y.isContinuous() || !block.Z.isContinuous())
            n = 0;
        if (valid && !block.valid.isContinuous())
            valid = nullptr;
    }

    size_t size() const { return n; }

    bool accepts(size_t i) const
    {
        if (i >= n || (valid && valid[i] == 0))
            return false;
        const double r2 = x[i] * x[i] + y[i] * y[i] + z[i] * z[i];
        // Cells without a measurement carry a marker no coordinate takes.
        if (!std::isfinite(r2))
            return false;
        if (origin)
            return r2 >= r2min && r2 <= r2max;
        return r2 != 0.0;
    }

private:
    size_t n;
    const double *x;
    const double *y;
    const double *z;
    const uchar *valid;
    bool origin;
    double r2max;
    double r2min;
};
