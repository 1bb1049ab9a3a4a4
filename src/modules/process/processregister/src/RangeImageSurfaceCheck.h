#pragma once

#include "ScanRangeImage.h"
#include "SurfaceCheck.h"

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

// The thresholds of the surface test, each with where it comes from.
struct SurfaceCheckOptions
{
    // The share of the points tested that a right placement still puts in
    // space a scan of the other side looked through. The ball about each
    // point is three decimetres and a percent of its range wide, which range
    // noise at the stated accuracies (millimetres) and a pose a few
    // milliradians off never leave, and a mixed pixel at an edge lies within
    // it of the edge; what remains are gross range errors that a scanner's
    // own filters let through, about one point in a thousand. Ray-cast scans
    // put none there. A column or a cabinet a scan saw takes a percent or
    // more of its points.
    double chanceRate = 0.001;
    // A placement is refuted when chance at that rate would put as many
    // points in free space with at most this probability: the search weighs
    // some hundreds of placements of one site, so that a right one is
    // refuted by chance less than once in a thousand sites.
    double significance = 1e-6;
    // Points of one side tested at most, drawn evenly from its scans'
    // samples: a column or a cabinet a few metres off covers a percent or
    // more of a scan's view, some dozens of the points, while the test's
    // cost grows with them.
    int pointsPerSide = 4000;
};

// The surface test on the scans' own points: points of one side's scans
// (each scan's sample, taken with its range image) placed by the motion into
// the frames of the other side's scans and looked up in their range images.
// A point in front of what such a scan measured towards it, with the ball
// about it clear, is in free space; one at or before a surface is tested and
// not free; one behind every surface or outside every view says nothing.
// Both sides' points are tested against the other's images, and the count
// in free space is judged against what the chance rate puts there. Safe to
// call from many threads at once: the images are constant, and the verdicts
// given so far (a search weighs the same placement again in every round)
// are kept under a lock, by every bit of what was asked.
class RangeImageSurfaceCheck : public SurfaceCheck
{
public:
    explicit RangeImageSurfaceCheck(std::shared_ptr<const ScanRangeImage::Set> images,
                                    SurfaceCheckOptions options = {});

    SurfaceVerdict verdict(const std::vector<PlacedScan> &a, const std::vector<PlacedScan> &b,
                           const cv::Matx44d &bToA) const override;

    // The probability that n points, each in free space by chance at rate
    // p, put k or more there.
    static double tailProbability(long n, long k, double p);

    const SurfaceCheckOptions &getOptions() const { return options; }

private:
    struct Count
    {
        long tested = 0, inFreeSpace = 0;
    };
    // The points of from's scans, placed into onto's frame by fromToOnto,
    // against the range images of onto's scans.
    Count count(const std::vector<PlacedScan> &from, const std::vector<PlacedScan> &onto,
                const cv::Matx44d &fromToOnto) const;
    const ScanRangeImage *imageOf(const PlacedScan &s) const;

    std::shared_ptr<const ScanRangeImage::Set> images;
    SurfaceCheckOptions options;
    // At most this many verdicts are kept, and questions of at most this
    // many words in all (32 MiB: a question names every scan of both sides,
    // 17 words each, so on a site of a thousand scans a count alone would
    // keep half a gigabyte); past either they are forgotten all at once,
    // which a search meets only on sites of thousands of joins.
    static constexpr size_t KeptVerdicts = 4096;
    static constexpr size_t KeptWords = size_t(4) << 20;
    using Question = std::vector<std::uint64_t>;
    mutable std::mutex keptMutex;
    mutable std::map<Question, SurfaceVerdict> kept;
    mutable size_t keptWords = 0;
};
