// What the pair search's candidates are validated against: the two groups'
// features and where their scans looked, prepared once, and the validation
// of a list of candidate triangles, each on its own.

#pragma once

#include "SearchGroup.h"
#include "SearchTriangle.h"

#include <QList>

#include <opencv2/core/mat.hpp>
#include <opencv2/core/matx.hpp>

#include <algorithm>
#include <array>
#include <cmath>
#include <memory>
#include <vector>

class Element;
class ElementFeature;
class ObservedRegion;

namespace pairsearch {

constexpr double kHuge = 1.6179238213760842e308;

// A corner as a column of four (x, y, z, w).
using Corner = std::array<double, 4>;

// An angle kept with its cosine, to compare the angle between two vectors
// found as a cosine without taking its arc cosine: the search compares one
// for every candidate. The answers are those of comparing the angle (between
// 0 and half a turn) that vectorAngle gives, but for the rounding of a
// cosine at the limit itself.
class AngleLimit
{
public:
    explicit AngleLimit(double angle)
        : angle(angle), cosine(std::cos(angle)), chord(2.0 * std::sin(0.5 * angle))
    {}
    double value() const { return angle; }
    // How far a turn by the angle moves a unit vector's tip at most.
    double tip() const { return chord; }
    // Whether the angle whose cosine is c lies below this one, or above.
    bool above(double c) const
    {
        return angle > kHalfTurn || (angle > 0.0 && std::clamp(c, -1.0, 1.0) > cosine);
    }
    bool below(double c) const
    {
        return angle < 0.0 || (angle < kHalfTurn && std::clamp(c, -1.0, 1.0) < cosine);
    }

private:
    static constexpr double kHalfTurn = M_PI;
    double angle, cosine, chord;
};

// The motion that brings the partner's three corners onto the group's, and
// why that alone refuses the candidate, if it does: no motion (coincident or
// collinear corners), a tilt beyond the leveling, or a corner it leaves
// farther than the bound (squared) from its partner. Plain numbers: the
// search asks it of millions of candidates.
const char *cornersRefuse(const Corner (&partner)[3], const Corner (&own)[3],
                          const AngleLimit &leveling, double bound, cv::Matx44d &M);

using Xyz = std::array<double, 3>;

// The triangle of three features at their global positions.
std::shared_ptr<SearchTriangle> featureTriangle(const std::shared_ptr<ElementFeature> &a,
                                                const std::shared_ptr<ElementFeature> &b,
                                                const std::shared_ptr<ElementFeature> &c, int ia,
                                                int ib, int ic);

// The same triangle, its corners copied from positions the search already
// holds: several workers build triangles of the same features at once, and
// asking the features would have them all count references on the same data.
std::shared_ptr<SearchTriangle> featureTriangle(const QList<std::shared_ptr<ElementFeature>> &F,
                                                const QList<cv::Mat_<double>> &pos, int ia, int ib,
                                                int ic);

// The points of one group, found by their nearness to a query point: large
// groups need not compare every point with every point.
struct NearestIndex
{
    // The points with their coordinates, so that a query reads one run of
    // memory; from 32 points on also by cells of a grid over x and y, each
    // cell's points in a run of their own (rows of targets share x or y, so
    // a slab along one axis holds a whole row).
    struct Entry
    {
        double x, y, z;
        int p;
    };
    std::vector<Entry> points;
    std::vector<int> cellStart; // cell c holds points [cellStart[c], cellStart[c + 1])
    double x0 = 0.0, y0 = 0.0, cell = 1.0;
    int nx = 0, ny = 0;

    explicit NearestIndex(const QList<cv::Mat_<double>> &list)
    {
        const bool grid = list.size() >= 32;
        double x1 = 0.0, y1 = 0.0;
        for (int p = 0; p < list.size(); ++p) {
            const cv::Mat_<double> &at = list.at(p);
            const Entry e{at(0), at(1), at(2), p};
            // Without every coordinate a point is at no distance, never the nearest.
            if (grid && !(std::isfinite(e.x) && std::isfinite(e.y) && std::isfinite(e.z)))
                continue;
            if (points.empty() || e.x < x0)
                x0 = e.x;
            if (points.empty() || e.y < y0)
                y0 = e.y;
            x1 = points.empty() ? e.x : std::max(x1, e.x);
            y1 = points.empty() ? e.y : std::max(y1, e.y);
            points.push_back(e);
        }
        if (!grid || points.empty())
            return;
        const double n = double(points.size());
        const double sx = x1 - x0, sy = y1 - y0;
        // About one point a cell; points along a line get at most 2 n cells.
        cell = std::max({std::sqrt(std::max(sx, 1e-3) * std::max(sy, 1e-3) / n), sx / (2.0 * n),
                         sy / (2.0 * n)});
        nx = int(sx / cell) + 1;
        ny = int(sy / cell) + 1;
        while (double(nx) * ny > 4.0 * n + 16.0) {
            cell *= 2.0;
            nx = int(sx / cell) + 1;
            ny = int(sy / cell) + 1;
        }
        std::vector<int> cellOf(points.size());
        cellStart.assign(size_t(nx) * size_t(ny) + 1, 0);
        for (size_t k = 0; k < points.size(); ++k) {
            cellOf[k] = column(points[k].x) + nx * row(points[k].y);
            ++cellStart[size_t(cellOf[k]) + 1];
        }
        for (size_t c = 1; c < cellStart.size(); ++c)
            cellStart[c] += cellStart[c - 1];
        std::vector<Entry> byCell(points.size());
        std::vector<int> next(cellStart.begin(), cellStart.end() - 1);
        for (size_t k = 0; k < points.size(); ++k)
            byCell[size_t(next[size_t(cellOf[k])]++)] = points[k];
        points.swap(byCell);
    }

    int column(double x) const
    {
        return int(std::clamp(std::floor((x - x0) / cell), 0.0, double(nx - 1)));
    }
    int row(double y) const
    {
        return int(std::clamp(std::floor((y - y0) / cell), 0.0, double(ny - 1)));
    }

    // The point nearest to (x, y, z) (of equal distances the later one) and
    // its squared distance in best; -1 when there is none. Where a point
    // farther than sqrt(reach2) would be the nearest, another point at least
    // that far may be given instead: the caller refuses both alike.
    int nearest(double x, double y, double z, double reach2, double &best) const
    {
        best = kHuge;
        int found = -1;
        // Of equal distances the later point, whatever the order they come in.
        auto consider = [&](const Entry &at) {
            const double dx = at.x - x, dy = at.y - y, dz = at.z - z;
            const double d2 = dx * dx + dy * dy + dz * dz;
            if (d2 < best || (d2 == best && at.p > found)) {
                best = d2;
                found = at.p;
            }
        };
        // Widened beyond the rounding of the subtractions below.
        const double r = std::sqrt(std::max(reach2, 0.0)) * (1.0 + 1e-9) +
                         1e-12 * (std::abs(x) + std::abs(y)) + 1e-300;
        const bool grid = !cellStart.empty() && std::isfinite(x) && std::isfinite(y) &&
                          std::isfinite(r) && r < cell * 4.0;
        if (!grid) {
            for (const Entry &at : points)
                consider(at);
            return found;
        }
        const int c0 = column(x - r), c1 = column(x + r), r0 = row(y - r), r1 = row(y + r);
        for (int j = r0; j <= r1; ++j)
            for (int k = cellStart[size_t(j * nx + c0)]; k < cellStart[size_t(j * nx + c1 + 1)];
                 ++k)
                consider(points[size_t(k)]);
        return found;
    }
};

// What counting a candidate's agreeing features needs to know of the two
// groups: built once for a list, or once for a whole search, and only read
// afterwards.
struct Overlap
{
    QList<std::shared_ptr<ElementFeature>> uniqueP, uniqueG;
    QList<cv::Mat_<double>> posP, posG;
    cv::Mat_<double> varP, varG;
    double maxVarP = 0.0, maxVarG = 0.0;
    NearestIndex nearP, nearG;
    const std::shared_ptr<const ObservedRegion> heldP, heldG;
    const ObservedRegion &regionP, &regionG;
    // The same positions and variances as plain numbers, read by every
    // check: through the matrices they cost more than the check's sums.
    std::vector<std::array<double, 4>> flatP, flatG;
    std::vector<char> columnP, columnG; // the position is a column of four
    std::vector<double> vP, vG;
    // Boards' normals in their group's frame, zero for the other features.
    std::vector<cv::Vec3d> normalP, normalG;
    // Whether the partner holds features placed by hand, which a motion
    // must then bring onto this group's of the same name.
    const bool manualP;

    Overlap(const SearchGroup &group, const SearchGroup &partner, double distanceFactor);

    Overlap(const Overlap &) = delete;
    Overlap &operator=(const Overlap &) = delete;
};

// The places of the pairs a triangle agrees on, from the prepared groups.
void placeAgreeing(const Overlap &o, SearchTriangle &t);

// Validates the triangles of the list whose cost is still 0 (see
// SearchGroup::reValidate) against the prepared groups; with positions, the
// places of the pairs each one that stands agrees on as well.
int validateList(const SearchGroup &group, const std::shared_ptr<SearchGroup> &partner,
                 const Overlap &o, QList<std::shared_ptr<SearchTriangle>> &triangles,
                 double leveling, int minSupport, bool weighUnseen, bool sorted = true,
                 int workers = 1, bool positions = true);

} // namespace pairsearch
