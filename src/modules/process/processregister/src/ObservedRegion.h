#pragma once

#include <opencv2/core/matx.hpp>

#include <array>
#include <memory>
#include <utility>
#include <vector>

class Element;
class ScanRangeImage;
class SearchGroup;

// Where a group's scans looked: the rays from each scan to the features it
// saw. A ray to a feature passed through free space up to that feature, so
// a feature near the ray short of it would have been met, and so would one
// between two rays close together short of their features; anywhere else
// (behind what the scan saw, behind a floor, ceiling or wall it did not
// report, or at a bearing where it saw nothing) the scan says nothing, and a
// feature there counts neither way. Where the project holds the scan's
// points, also what its own range image shows it looked through. For boards
// also the squared range of the farthest board the scan found, since a board
// is found only by a scan it faces within that range.
class ObservedRegion
{
public:
    // A feature counts as unseen only with nothing of the other group within
    // five times the distance at which two features agree (squared here):
    // noise beyond the stated accuracy leaves a right pair a little too far
    // apart to agree, while a wrong motion puts features metres from anything.
    static constexpr double NothingThere = 25.0;
    static constexpr int Sectors = 12;
    // A feature whose centre lies this near a ray would have stopped it: the
    // radius of a large sphere or half a board, with the rounding of a pose
    // some metres off.
    static constexpr double RayRadius = 0.1;
    // A ray is free only this far short of the feature it met, so that the
    // feature itself, or another one beside it, is no evidence.
    static constexpr double RayMargin = 0.2;
    // Two rays at most this far apart (radians) passed on either side of
    // what lies between them, short of the line joining their features: a
    // feature there would have been met too, as through a door where the
    // wall hides neither ray. Wider apart, a pillar or a corner may stand
    // between them and hide it.
    static const double PairAngle;

    using Xyz = std::array<double, 3>;
    struct Scan
    {
        double reach2 = 0.0, boardReach2 = 0.0;
        // The scan, to tell its own rays from those of the others.
        const Element *element = nullptr;
        // Where the scan stood and the features it saw, in the group's frame,
        // with their distances from it.
        Xyz origin{};
        std::vector<Xyz> seen;
        std::vector<double> length;
        // The rays by the sector of their bearing about the group's z axis,
        // one sector after the other (rays[raysFrom[k]] up to
        // rays[raysFrom[k + 1]]), each sector's farthest reaching first: a
        // query asks a few sectors of each of a dozen scans, and what it
        // reads of a ray lies together, not in four vectors apart.
        struct Ray
        {
            // The squared distance from the scan beyond which nothing lies
            // near the ray short of its feature, a hair over, so that a point
            // past it is passed over without the test; -1 for a ray too
            // short to count.
            double reach2 = -1.0;
            double length = 0.0;
            // Of unit length, to pass over a ray far from a point before the
            // test proper divides.
            Xyz direction{};
            // The feature from where the scan stood.
            Xyz offset{};
        };
        std::vector<Ray> rays;
        std::array<int, Sectors + 1> raysFrom{};
        // Of each ray its reach2 and direction again, in the same order: most
        // rays a query meets are passed over on these alone, and read from
        // a table this dense a large group's scans stay in the cache.
        std::vector<std::array<double, 4>> rayScreens;
        // Pairs of rays no more than PairAngle apart, by the sectors that
        // hold a point of theirs seen from farther across than four ray
        // radii (wedges[wedgesFrom[k]] up to wedges[wedgesFrom[k + 1]]),
        // each sector's longest first; one pair in each of its sectors.
        struct Wedge
        {
            // The square of the longer ray's length.
            double length2 = 0.0;
            // The unit normal of the plane through both rays.
            Xyz normal{};
            // The two features from where the scan stood.
            Xyz a{}, b{};
        };
        std::vector<Wedge> wedges;
        std::array<int, Sectors + 1> wedgesFrom{};
        // Of each wedge its length2 and normal again, in the same order: most
        // wedges a query meets are off their plane.
        std::vector<std::array<double, 4>> wedgeScreens;
        // The scan's own range image, null where the project does not hold
        // its points, and the turn from the group's frame into the scan's
        // own (row by row), which takes an offset from origin into the
        // image's frame.
        std::shared_ptr<const ScanRangeImage> image;
        std::array<double, 9> toOwn{};
    };
    std::vector<Scan> scans;
    // The scans by the x of where they stood, and the longest reach of any.
    std::vector<std::pair<double, int>> byX;
    double maxReach = 0.0;

    explicit ObservedRegion(const SearchGroup &group);

    static int sectorOf(double x, double y);
    // The squared distance of (x, y, z) from the scan where one of its rays
    // passed through it, or its range image shows it looked through it, and
    // no farther than what it saw; otherwise -1.
    static double range2(const Scan &s, double x, double y, double z);
    static bool sees(const Scan &s, double x, double y, double z)
    {
        return range2(s, x, y, z) >= 0.0;
    }
    // Whether (x, y, z) lies no farther from the scan than what it saw.
    static bool reaches(const Scan &s, double x, double y, double z)
    {
        const double dx = x - s.origin[0], dy = y - s.origin[1], dz = z - s.origin[2];
        return dx * dx + dy * dy + dz * dz <= s.reach2;
    }
    // Whether the scan's own points show it looked through (x, y, z), no
    // farther than what it saw: space measured empty, which a pillar or a
    // wall in the way would have bounded. False for a scan without points.
    static bool measuredEmpty(const Scan &s, double x, double y, double z);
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

private:
    static void addRays(Scan &s);
    static void addWedges(Scan &s);
};
