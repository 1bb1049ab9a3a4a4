#pragma once

#include <opencv2/core/matx.hpp>

#include <vector>

class ElementScan;

// A scan of one side of a join, with its pose in that side's frame (scan
// coordinates into the side's).
struct PlacedScan
{
    const ElementScan *scan = nullptr;
    cv::Matx44d pose = cv::Matx44d::eye();
};

// What the scans' own surfaces say of a placement of side b onto side a:
// how many of the points tested landed where the other side's scans looked
// through and saw nothing, against how many the stated rates would put there
// by chance. Unknown where neither side's points are at hand (a search on
// feature lists alone), and then it weighs nothing.
struct SurfaceVerdict
{
    bool known = false;
    long tested = 0;
    long inFreeSpace = 0;
    double expectedInFreeSpace = 0.0;
    // The points refute the placement at the options' significance level.
    bool refuted = false;
};

// Tests placements against the scans' points. Called from the search's
// workers at once, so an implementation is safe to call from many threads.
class SurfaceCheck
{
public:
    virtual ~SurfaceCheck() = default;
    // bToA maps side b's frame into side a's.
    virtual SurfaceVerdict verdict(const std::vector<PlacedScan> &a, const std::vector<PlacedScan> &b,
                                   const cv::Matx44d &bToA) const = 0;
};
