#pragma once

#include "Mesher.h"
#include "geometry/Triangle.h"
#include "matrix/matrixGeom.h"

#include <QList>

#include <opencv2/core.hpp>

#include <cmath>
#include <functional>
#include <memory>

// Height images and checks shared by the mesher and filter tests.
namespace meshfixture {

inline cv::Mat_<double> image(int rows, int cols, const std::function<double(int, int)> &height)
{
    cv::Mat_<double> m(rows, cols);
    for (int r = 0; r < rows; ++r)
        for (int c = 0; c < cols; ++c)
            m(r, c) = height(r, c);
    return m;
}

inline double planArea(const Triangle &t)
{
    const cv::Mat_<double> &a = t.vertexA, &b = t.vertexB, &c = t.vertexC;
    return 0.5 * std::abs((b(0) - a(0)) * (c(1) - a(1)) - (c(0) - a(0)) * (b(1) - a(1)));
}

inline double planArea(const QList<std::shared_ptr<Triangle>> &list)
{
    double sum = 0;
    for (const auto &t : list)
        sum += planArea(*t);
    return sum;
}

// Edges and corners included, whichever way the triangle turns.
inline bool covers(const Triangle &t, const cv::Mat &p)
{
    return cv::pointInTriangle(p, t.vertexA, t.vertexB, t.vertexC) ||
           cv::pointInTriangle(p, t.vertexA, t.vertexC, t.vertexB);
}

// Height of the mesh at a plan point: the first triangle containing it.
inline bool meshHeight(const QList<std::shared_ptr<Triangle>> &list, double x, double y, double &z)
{
    cv::Mat_<double> p(4, 1);
    p(0) = x;
    p(1) = y;
    p(2) = 0;
    p(3) = 1;
    for (const auto &t : list) {
        if (covers(*t, p)) {
            z = t->interpolate(p);
            return true;
        }
    }
    return false;
}

// The linked triangles a mesher leaves keep each other alive until cleared.
inline void release(Mesher &mesher)
{
    for (const auto &t : mesher.triangleList)
        t->clear();
    mesher.triangleList.clear();
}

} // namespace meshfixture
