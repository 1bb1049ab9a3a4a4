/*
 * Turns triangle corners into pixel positions and passes each closed outline to the inherited
 * fillPolygon, whose spans arrive in drawSpan. The two sides share fillValue and indexImage, so
 * both must be set before a fill starts.
 */
#include "TriangleIndexRenderer.h"

#include "geometry/Triangle.h"

#include <QPolygon>

#include <algorithm>
#include <cmath>

TriangleIndexRenderer::TriangleIndexRenderer() : fillValue(-1), indexImage(0, 0)
{}

TriangleIndexRenderer::~TriangleIndexRenderer() = default;

cv::Mat_<int> TriangleIndexRenderer::toIndexImage(cv::Mat_<double> &tileCorners, double pixelSize,
                                                  QList<std::shared_ptr<Triangle>> &triangles)
{
    if (tileCorners.rows < 2 || tileCorners.cols < 4 || !(pixelSize > 0)) {
        indexImage = cv::Mat_<int>(0, 0);
        return indexImage;
    }
    // Both bounds come from different corners: x0 from column 0, y1 from column 1. With x from 10
    // to 12 and pixelSize 0.5, floor(4 + 0.5) gives 4 columns; y = y1 - 0.5 lands in row 0.
    const double x0 = tileCorners(0, 0), y1 = tileCorners(1, 1);
    const int cols =
        int(std::floor(std::abs(tileCorners(0, 3) - tileCorners(0, 0)) / pixelSize + 0.5));
    const int rows =
        int(std::floor(std::abs(tileCorners(1, 1) - tileCorners(1, 0)) / pixelSize + 0.5));
    indexImage = cv::Mat_<int>(rows, cols, -1);
    auto column = [&](double x) { return int(std::floor((x - x0) / pixelSize + 0.5)); };
    // The tile's top pixel row holds the points one pixel below its upper
    // bound (rows count down from the bound, pixels sit on whole positions).
    auto row = [&](double y) { return int(std::floor((y1 - y) / pixelSize + 0.5)) - 1; };
    for (int i = 0; i < triangles.size(); ++i) {
        const std::shared_ptr<Triangle> &t = triangles[i];
        // A skipped triangle still uses up its index, so pixel values stay valid positions in the
        // caller's list.
        if (!t || t->vertexA.empty() || t->vertexB.empty() || t->vertexC.empty())
            continue;
        fillValue = i;
        QPolygon poly;
        for (const cv::Mat_<double> *v : {&t->vertexA, &t->vertexB, &t->vertexC, &t->vertexA})
            poly << QPoint(column((*v)(0)), row((*v)(1)));
        fillPolygon(poly);
    }
    return indexImage;
}

void TriangleIndexRenderer::drawSpan(int x, int y, int xEnd)
{
    if (y < 0 || y >= indexImage.rows || indexImage.cols == 0)
        return;
    // Ends are inclusive and may come in either order: -3 to 2 fills columns 0 to 2, while -5 to
    // -2 gives from 0, to -2 and writes nothing.
    const int from = std::max(std::min(x, xEnd), 0);
    const int to = std::min(std::max(x, xEnd), indexImage.cols - 1);
    int *line = indexImage[y];
    for (int c = from; c <= to; ++c)
        line[c] = fillValue;
}
