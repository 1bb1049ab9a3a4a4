#pragma once

#include "VYXchunk.h"
#include "VYXwriter.h"
#include "VYXx.h"
#include "elements/ElementRegisterScan.h"

#include <QString>

#include <opencv2/core.hpp>

#include <cmath>
#include <memory>
#include <vector>

// Scan files of one block, written from a scene as a scanner measures it,
// for the paths that read a scan's points rather than its features.
namespace scanfilefixture {

// Writes a scan of rows x cols points; point(r, c, p) sets the point of row
// r and column c and returns false where the scan has none.
template <typename PointAt>
bool writeGridScan(const QString &path, int rows, int cols, PointAt point)
{
    vyx::VYXWriter writer(1.0f, 9);
    if (!writer.createNewVYXFile(path, false))
        return false;
    auto b = std::make_shared<vyx::ScanLineBlock>();
    b->rows = rows;
    b->cols = cols;
    b->rowStart = 0;
    b->rowEnd = rows - 1;
    b->colStart = 0;
    b->colEnd = cols - 1;
    b->X = cv::Mat_<double>::zeros(rows, cols);
    b->Y = cv::Mat_<double>::zeros(rows, cols);
    b->Z = cv::Mat_<double>::zeros(rows, cols);
    b->valid = cv::Mat_<uchar>::zeros(rows, cols);
    b->reflectance = cv::Mat_<uchar>::zeros(rows, cols);
    for (int r = 0; r < rows; ++r)
        for (int c = 0; c < cols; ++c) {
            cv::Vec3d p;
            if (!point(r, c, p))
                continue;
            b->X(r, c) = p[0];
            b->Y(r, c) = p[1];
            b->Z(r, c) = p[2];
            b->valid(r, c) = 1;
        }
    return writer.writeScanLineBlock(b) >= 0 && writer.close();
}

// A wall, floor or ceiling: a rectangle across one axis.
struct Wall
{
    int axis;            // the wall's normal
    double at;           // its coordinate along the normal
    double lo[2], hi[2]; // its extent along the next two axes, in turn
};

// The floor, ceiling and four walls of the box from lo to hi.
inline std::vector<Wall> boxWalls(const cv::Vec3d &lo, const cv::Vec3d &hi)
{
    return {{2, lo[2], {lo[0], lo[1]}, {hi[0], hi[1]}}, {2, hi[2], {lo[0], lo[1]}, {hi[0], hi[1]}},
            {0, lo[0], {lo[1], lo[2]}, {hi[1], hi[2]}}, {0, hi[0], {lo[1], lo[2]}, {hi[1], hi[2]}},
            {1, lo[1], {lo[2], lo[0]}, {hi[2], hi[0]}}, {1, hi[1], {lo[2], lo[0]}, {hi[2], hi[0]}}};
}

// Walls and spheres of 7 cm radius as a scanner meets them.
struct Scene
{
    std::vector<Wall> walls;
    std::vector<cv::Vec3d> spheres;

    // The distance along the unit direction u from o to what it meets
    // first; -1 for nothing.
    double cast(const cv::Vec3d &o, const cv::Vec3d &u) const
    {
        double best = -1.0;
        auto keep = [&best](double t) {
            if (t > 1e-9 && (best < 0.0 || t < best))
                best = t;
        };
        for (const Wall &w : walls) {
            if (std::abs(u[w.axis]) < 1e-12)
                continue;
            const double t = (w.at - o[w.axis]) / u[w.axis];
            const int a = (w.axis + 1) % 3, b = (w.axis + 2) % 3;
            const double pa = o[a] + t * u[a], pb = o[b] + t * u[b];
            if (pa >= w.lo[0] && pa <= w.hi[0] && pb >= w.lo[1] && pb <= w.hi[1])
                keep(t);
        }
        for (const cv::Vec3d &c : spheres) {
            const cv::Vec3d oc = o - c;
            const double b = oc.dot(u), disc = b * b - (oc.dot(oc) - kSphereRadius * kSphereRadius);
            if (disc >= 0.0)
                keep(-b - std::sqrt(disc));
        }
        return best;
    }

    static constexpr double kSphereRadius = 0.07;
};

// Writes the scan standing at pose (scan into scene) as a grid of step
// degrees over the whole sphere, in the scan's own frame.
inline bool writeSceneScan(const QString &path, const Scene &scene, const cv::Mat_<double> &pose,
                           double step = 0.4)
{
    const double deg = M_PI / 180.0;
    const cv::Vec3d o(pose(0, 3), pose(1, 3), pose(2, 3));
    // A sphere farther than this spans less than a fifth of a degree: it
    // bounds no cell of a range image, and a field of thousands is cast
    // against only those near.
    const double farthest = 40.0;
    Scene near{scene.walls, {}};
    for (const cv::Vec3d &c : scene.spheres)
        if (cv::norm(c - o) < farthest)
            near.spheres.push_back(c);
    const int rows = int(180.0 / step), cols = int(360.0 / step);
    return writeGridScan(path, rows, cols, [&](int r, int c, cv::Vec3d &p) {
        const double azimuth = (-180.0 + (c + 0.5) * step) * deg;
        const double elevation = (90.0 - (r + 0.5) * step) * deg;
        const cv::Vec3d own(std::cos(elevation) * std::cos(azimuth),
                            std::cos(elevation) * std::sin(azimuth), std::sin(elevation));
        cv::Vec3d u;
        for (int k = 0; k < 3; ++k)
            u[k] = pose(k, 0) * own[0] + pose(k, 1) * own[1] + pose(k, 2) * own[2];
        const double t = near.cast(o, u);
        if (t < 0.0)
            return false;
        p = t * own;
        return true;
    });
}

// A project index in folder holding each scan's points, measured in scene
// from its pose (by scan); null where a file cannot be written. The caller
// opens it for the search to read the scans' points.
inline std::shared_ptr<vyx::VYXx>
indexSceneScans(const QString &folder, const Scene &scene,
                const std::vector<std::shared_ptr<ElementScan>> &scans,
                const std::vector<cv::Mat_<double>> &poses)
{
    auto index = std::make_shared<vyx::VYXx>();
    if (!index->createNew(folder + "/project.vyxx"))
        return nullptr;
    for (size_t k = 0; k < scans.size(); ++k) {
        const QString name = QString("scan%1.vyx").arg(k);
        if (!writeSceneScan(folder + "/" + name, scene, poses[k]))
            return nullptr;
        index->getScanElement(scans[k]->getScanID());
        index->setScanFilePath(scans[k]->getScanID(), name);
    }
    return index;
}

} // namespace scanfilefixture
