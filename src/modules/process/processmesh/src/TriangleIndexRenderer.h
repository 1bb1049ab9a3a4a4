#pragma once

// Rasterises triangles into an index image: every pixel holds the list index
// of the last triangle that covers it, -1 where none does.

#include "geometry/PolygonFillAdapter.h"

#include <QList>

#include <opencv2/core.hpp>

#include <memory>

class Triangle;

class TriangleIndexRenderer : public PolygonFillAdapter
{
public:
    TriangleIndexRenderer();
    ~TriangleIndexRenderer() override;

    // tileCorners: 4x4, column k corner k of the tile (x in row 0, y in row 1):
    // (x0, y0), (x0, y1), (x1, y1), (x1, y0). Column 0 holds the points at x0,
    // row 0 those one pixel below y1: the tile's rows are its pixels counted
    // down from its upper bound, as the layer cache stores them.
    cv::Mat_<int> toIndexImage(cv::Mat_<double> &tileCorners, double pixelSize,
                               QList<std::shared_ptr<Triangle>> &triangles);

    int fillValue;
    cv::Mat_<int> indexImage;

protected:
    void drawSpan(int x, int y, int xEnd) override;
};
