#pragma once

// Planar patchlets of a furnished room (walls, floor, ceiling, a pillar and a
// cupboard) as a scanner at a given pose sees them: the same physical patches
// for every pose, each a few points with 1 mm noise.

#include "Patchlet.h"
#include "matrix/matrixMotions.h"

#include <QList>

#include <opencv2/core.hpp>

#include <memory>
#include <random>

namespace roompatchlets {

using Patchlets = QList<std::shared_ptr<Patchlet>>;

// Patches of 0.6 m on one face of a box, one per 3 square metres at
// positions drawn from layoutSeed (the same physical patches for every scan),
// each a few points with the face's normal, seen in scan coordinates.
inline void addFace(Patchlets &out, cv::Vec3d origin, cv::Vec3d u, cv::Vec3d v, double lu,
                    double lv, const cv::Matx44d &toScan, std::mt19937 &layout,
                    std::mt19937 &noiseRng)
{
    std::normal_distribution<double> noise(0.0, 0.001);
    std::uniform_real_distribution<double> at(0.0, 1.0);
    cv::Vec3d n = u.cross(v);
    n /= cv::norm(n);
    const cv::Matx33d R(toScan(0, 0), toScan(0, 1), toScan(0, 2), toScan(1, 0), toScan(1, 1),
                        toScan(1, 2), toScan(2, 0), toScan(2, 1), toScan(2, 2));
    const double size = 0.6;
    const int count = std::max(2, int(lu * lv / 3.0));
    for (int k = 0; k < count; ++k) {
        const double a = at(layout) * (lu - size), b = at(layout) * (lv - size);
        auto p = std::make_shared<Patchlet>();
        for (int i = 0; i < 4; ++i) {
            for (int j = 0; j < 4; ++j) {
                const cv::Vec3d w = origin + u * (a + size * i / 3.0) + v * (b + size * j / 3.0);
                const cv::Vec4d s = toScan * cv::Vec4d(w[0], w[1], w[2], 1.0);
                p->points.append(cv::Vec3d(s[0] + noise(noiseRng), s[1] + noise(noiseRng),
                                           s[2] + noise(noiseRng)));
                p->normals.append(R * n);
            }
        }
        p->area = size * size;
        out.append(p);
    }
}

// A room with a pillar and a cupboard, so that no symmetry of the box fits
// as well as the true motion; seen from a scanner whose pose maps scan into
// room coordinates.
inline Patchlets room(const cv::Mat &pose, unsigned noiseSeed)
{
    cv::Matx44d toScan;
    cv::Mat(cv::invertMotion(pose)).copyTo(toScan);
    std::mt19937 layout(42), rng(noiseSeed);
    Patchlets out;
    const double x0 = -5, y0 = -3, z0 = -1.5, X = 12, Y = 8, Z = 3.5;
    const cv::Vec3d ex(1, 0, 0), ey(0, 1, 0), ez(0, 0, 1);
    addFace(out, {x0, y0, z0}, ey, ex, Y, X, toScan, layout, rng);     // floor, up
    addFace(out, {x0, y0, z0 + Z}, ex, ey, X, Y, toScan, layout, rng); // ceiling, down
    addFace(out, {x0, y0, z0}, ex, ez, X, Z, toScan, layout, rng);     // wall y0
    addFace(out, {x0, y0 + Y, z0}, ez, ex, Z, X, toScan, layout, rng); // wall y1
    addFace(out, {x0, y0, z0}, ez, ey, Z, Y, toScan, layout, rng);     // wall x0
    addFace(out, {x0 + X, y0, z0}, ey, ez, Y, Z, toScan, layout, rng); // wall x1
    addFace(out, {3, 1, z0}, ez, ey, Z, 1.5, toScan, layout, rng);     // pillar faces
    addFace(out, {3, 1, z0}, ex, ez, 1.5, Z, toScan, layout, rng);
    addFace(out, {-4, 3.5, z0 + 1}, ex, ey, 3.0, 1.0, toScan, layout, rng); // cupboard top
    addFace(out, {-4, 3.5, z0}, ex, ez, 3.0, 1.0, toScan, layout, rng);     // cupboard front
    return out;
}

} // namespace roompatchlets
