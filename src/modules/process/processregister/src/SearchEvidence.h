#pragma once

#include "SearchOptions.h"
#include "SurfaceCheck.h"

#include <opencv2/core/matx.hpp>

#include <vector>

// The tests a join of the constellation search must pass, each a statistic
// of the features and the finder's rates, none a count: whether what agrees
// under a motion is more than chance gives (significance), whether what it
// puts where the other side saw nothing is more than the finder's misses and
// false detections give (conflict), and which of two explanations of where a
// side lies stands (contradiction).
namespace searchevidence {

// The natural logarithm of P[X >= k] for X binomial of n trials of
// probability p; 0 for k <= 0, minus infinity where it cannot happen.
double logBinomialTail(int n, int k, double p);

// The chance that a feature placed at random among features lying at
// density (per cubic metre) comes within radius of one of them.
double chanceOfAgreement(double density, double radius);

// The density of points in the box they span, each side of it widened by
// two thirds of radius: a ball of that radius meets a plane in a disc of the
// ball's volume over a slab 4/3 radius thick, so features on one level
// (spheres on tripods, targets on one wall) give a placed feature the chance
// their density on that surface gives it.
double densityOf(const std::vector<cv::Vec3d> &points, double radius);

// What agrees under one motion of a side onto the other.
struct Agreement
{
    // Pairs that agree under it, its own sample among them.
    int agreeing = 0;
    // Features of the moved side placed where the other side's lie, the
    // agreeing ones among them: each may agree by chance.
    int placed = 0;
    // The chance that one of those agrees with some feature of the other
    // side by coincidence (chanceOfAgreement).
    double chance = 0.0;
    // The motions the search tried, of which this is one.
    double motionsTried = 1.0;
    // Boards among the agreeing pairs whose normals agree too, and the
    // chance that one does by coincidence (chanceOfFacing): a board's normal
    // is a check of its own, even on the sample that fixed the motion.
    int facing = 0;
    double facingChance = 1.0;
};

// The chance that a board's normal falls within angle (radians) of another
// by coincidence under a wrong motion: boards hang upright and scanners stand
// level, so only the bearing is left to chance.
double chanceOfFacing(double angle);

// The expected number of motions among those tried that chance makes agree
// at least this well: the motionsTried times the chance that the placed
// features beyond the sample agree as often.
double falseAlarms(const Agreement &a, const SearchOptions &options);
bool isSignificant(const Agreement &a, const SearchOptions &options);

// How well points that agree under a motion fix it: the largest standard
// deviation (metres, along the worst direction) with which the motion fitted
// to them, each off by sigma along every axis, moves any of the probes;
// infinite where they fix no motion (fewer than three, or in a line).
double motionSpread(const std::vector<cv::Vec3d> &fixedBy, double sigma,
                    const std::vector<cv::Vec3d> &probes);

// What a placement puts where the other side's scans looked.
struct Conflict
{
    // Features of one side placed within what a scan of the other side
    // observed, and those of them it saw nothing at.
    int looked = 0;
    int unseen = 0;
    // Of the unseen, those where the looking scan's own points show it
    // measured through the place: a miss of the finder leaves the thing's
    // points there, so only a false detection of the placed side's scan
    // explains one; and the trials of that kind.
    int measured = 0;
    int measuredUnseen = 0;
};

// The chance that a right placement leaves at least that many unseen, each
// feature missed by the looking scan or invented by its own; where the
// looking scans' points measured some places empty, the smaller of that and
// the chance that false detections alone leave that many there (a miss
// leaves the thing's points, so only a thing that is not there is measured
// through). Each of the two is a test at the options' level.
double conflictProbability(const Conflict &c, const SearchOptions &options);
// Whether the finder's rates explain the conflict less often than the
// options' level, or the scans' surfaces refute the placement (an unknown
// verdict weighs nothing).
bool refutes(const Conflict &c, const SurfaceVerdict &surface, const SearchOptions &options);

// One explanation of where a side lies: whether its agreement is evidence
// and whether its conflict refutes it.
struct Explanation
{
    bool significant = false;
    bool refuted = false;
};

enum class Resolution
{
    // Neither explanation stands.
    Neither,
    First,
    Second,
    // Both stand and no one placement satisfies them: the data do not tell.
    Ambiguous
};

// Which of two contradicting explanations stands. How many features each
// pairs never decides: a repeated plan agrees on more than the stair that
// tells the storeys apart.
Resolution resolve(const Explanation &first, const Explanation &second);

} // namespace searchevidence
