#pragma once

#include <opencv2/core/matx.hpp>

#include <array>
#include <utility>
#include <vector>

class SearchGroup;

// Where a group's scans looked: for each scan, by the bearing about its own
// up axis in sectors, the squared range of the farthest feature it saw that
// way. A feature nearer than that in its sector would have been seen, unless
// something hid it; a sector in which the scan saw nothing says nothing, so
// that walls between a corridor and its rooms do not count as unseen
// features. For boards also the squared range of the farthest board the scan
// found, since a board is found only by a scan it faces within that range.
class ObservedRegion
{
public:
    // A feature counts as unseen only with nothing of the other group within
    // five times the distance at which two features agree (squared here):
    // noise beyond the stated accuracy leaves a right pair a little too far
    // apart to agree, while a wrong motion puts features metres from anything.
    static constexpr double NothingThere = 25.0;
    static constexpr int Sectors = 12;

    using Xyz = std::array<double, 3>;
    struct Scan
    {
        std::array<double, 12> toLocal; // rows 0..2 of the inverse pose
        double reach2 = 0.0, boardReach2 = 0.0;
        std::array<double, Sectors> sector2{};
        // Where the scan stood and the features it saw, in the group's frame.
        Xyz origin{};
        std::vector<Xyz> seen;
    };
    std::vector<Scan> scans;
    // The scans by the x of where they stood.
    std::vector<std::pair<double, int>> byX;

    explicit ObservedRegion(const SearchGroup &group);

    static int sectorOf(double x, double y);
    // The squared distance of (x, y, z) from the scan where the scan looked
    // that far that way, otherwise -1.
    static double range2(const Scan &s, double x, double y, double z);
    static bool sees(const Scan &s, double x, double y, double z)
    {
        return range2(s, x, y, z) >= 0.0;
    }
    // Whether any scan looked where (x, y, z) is.
    bool contains(double x, double y, double z) const;
    // Whether any scan would have found a feature at x; n is the normal of a
    // board there, zero for a sphere and for a board without one.
    bool finds(const cv::Vec3d &x, const cv::Vec3d &n) const;

    // Cosine of the largest angle between a board's normal and the way to a
    // scan that still finds it: further round, a checkerboard's squares
    // merge and the board search passes it by. A scan at a larger angle
    // may have found the board all the same; it is no evidence either way.
    static const double BoardFacing;
};
