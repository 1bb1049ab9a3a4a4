#pragma once

// Planar patchlets of a room seen from a scanner at a given pose (every
// surface, occlusion aside). Every scan cuts the surfaces into patchlets of
// its own (its own grid, offset by its seed), as the superpixels of two real
// scans never coincide: the two scans see the same surfaces, not the same
// patches.

#include "Patchlet.h"
#include "matrix/matrixMotions.h"

#include <QList>

#include <opencv2/core.hpp>

#include <cmath>
#include <memory>
#include <random>

namespace roompatchlets {

using Patchlets = QList<std::shared_ptr<Patchlet>>;

// A room of axis-parallel boxes in room coordinates: the room itself seen
// from inside, furniture seen from outside.
struct Box
{
    cv::Vec3d min, max;
};

struct Room
{
    Box hall;
    QList<Box> furniture;
};

// A plain room: walls, floor and ceiling only; the floor and the ceiling fill
// the space near the scanners.
inline Room plainRoom()
{
    return Room{{{-10, -7, -1.6}, {10, 7, 1.8}}, {}};
}

// A room with a pillar and a cupboard, so that no symmetry of the box fits
// as well as the true motion.
inline Room furnishedRoom()
{
    return Room{{{-5, -3, -1.5}, {7, 5, 2.0}},
                {{{3, 1, -1.5}, {4.5, 2.5, 2.0}}, {{-4, 3.5, -1.5}, {-1, 4.5, -0.5}}}};
}

class Cutter
{
public:
    Cutter(const cv::Mat &pose, unsigned seed, double size) : rng(seed), size(size)
    {
        cv::Mat(cv::invertMotion(pose)).copyTo(toScan);
        std::uniform_real_distribution<double> at(0.0, size);
        shiftU = at(rng);
        shiftV = at(rng);
    }

    // Tiles the face origin + a u + b v (0 <= a <= lu, 0 <= b <= lv) with
    // square patches of this scan's grid; n is the face's outward normal.
    void face(cv::Vec3d origin, cv::Vec3d u, cv::Vec3d v, double lu, double lv, cv::Vec3d n,
              Patchlets &out)
    {
        std::normal_distribution<double> noise(0.0, 0.001);
        const cv::Matx33d R(toScan(0, 0), toScan(0, 1), toScan(0, 2), toScan(1, 0), toScan(1, 1),
                            toScan(1, 2), toScan(2, 0), toScan(2, 1), toScan(2, 2));
        for (double a0 = shiftU - size; a0 < lu; a0 += size) {
            for (double b0 = shiftV - size; b0 < lv; b0 += size) {
                const double a1 = std::min(lu, a0 + size), b1 = std::min(lv, b0 + size);
                const double ea = std::max(0.0, a0), eb = std::max(0.0, b0);
                // Slivers at the face's edges hold too little to be a patch.
                if (a1 - ea < size / 3 || b1 - eb < size / 3) {
                    continue;
                }
                auto p = std::make_shared<Patchlet>();
                for (int i = 0; i < 3; ++i) {
                    for (int j = 0; j < 3; ++j) {
                        const cv::Vec3d w = origin + u * (ea + (a1 - ea) * (i + 0.5) / 3.0) +
                                            v * (eb + (b1 - eb) * (j + 0.5) / 3.0);
                        const cv::Vec4d s = toScan * cv::Vec4d(w[0], w[1], w[2], 1.0);
                        p->points.append(
                            cv::Vec3d(s[0] + noise(rng), s[1] + noise(rng), s[2] + noise(rng)));
                        p->normals.append(R * n);
                    }
                }
                p->area = (a1 - ea) * (b1 - eb);
                out.append(p);
            }
        }
    }

    // The six faces of a box, normals inward for the room, outward for
    // furniture.
    void box(const Box &b, bool inside, Patchlets &out)
    {
        const cv::Vec3d d = b.max - b.min;
        const double s = inside ? -1.0 : 1.0;
        const cv::Vec3d ex(1, 0, 0), ey(0, 1, 0), ez(0, 0, 1);
        face(b.min, ex, ey, d[0], d[1], -s * ez, out);
        face({b.min[0], b.min[1], b.max[2]}, ex, ey, d[0], d[1], s * ez, out);
        face(b.min, ex, ez, d[0], d[2], -s * ey, out);
        face({b.min[0], b.max[1], b.min[2]}, ex, ez, d[0], d[2], s * ey, out);
        face(b.min, ey, ez, d[1], d[2], -s * ex, out);
        face({b.max[0], b.min[1], b.min[2]}, ey, ez, d[1], d[2], s * ex, out);
    }

private:
    cv::Matx44d toScan;
    std::mt19937 rng;
    double size;
    double shiftU = 0, shiftV = 0;
};

// The room as the scanner whose pose maps scan into room coordinates sees
// it, cut into patchlets of about size metres by a grid of the scan's own;
// seed also draws the 1 mm noise. Furniture stands on the floor; its bottom
// face is cut too and merely adds a few hidden patches.
inline Patchlets room(const cv::Mat &pose, unsigned seed, const Room &r = furnishedRoom(),
                      double size = 0.6)
{
    Cutter cut(pose, seed, size);
    Patchlets out;
    cut.box(r.hall, true, out);
    for (const Box &b : r.furniture) {
        cut.box(b, false, out);
    }
    return out;
}

} // namespace roompatchlets
