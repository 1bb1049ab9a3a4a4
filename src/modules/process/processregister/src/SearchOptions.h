#pragma once

// What the constellation search's trust rests on: every number is a
// significance level or a rate of the feature finder, none counts features.
// A join is evidence only where chance would explain its agreement less than
// falseAlarms times among every motion the search tried, and it is refuted
// only where what it puts where the other side looked and saw nothing is more
// than the finder's rates explain at conflictLevel.
struct SearchOptions
{
    // The expected number of chance agreements the search accepts over every
    // motion it tried: one wrong join in a whole search at most, as the
    // a-contrario test sets it (below one the search asks more of a join than
    // chance can give even once).
    double falseAlarms = 1.0;
    // The share of features a scan looking at them does not report: the
    // finder misses 0.3 % of the visible spheres and 2 % of the boards on
    // the project's ray-cast rooms, but a third of the spheres that span
    // fewer than ten columns, and a feature list does not say which a place
    // would have held: a tenth.
    double missRate = 0.1;
    // The share of a scan's features that are no thing at all (a lamp or a
    // round post taken for a sphere): the finder invented none of 460 on
    // those rooms, so a hundredth is above what they allow (three in 460 at
    // 95 %).
    double falseRate = 0.01;
    // The level at which what a placement puts where the other side saw
    // nothing refutes it: a right placement is refuted this seldom by the
    // finder's misses and false detections, one join in a hundred at most
    // for each of the two tests (the rays' and the points').
    // Refuting a right join leaves its side apart, which costs a placement;
    // keeping a wrong one lies.
    double conflictLevel = 0.01;
    // Three pairs fix a rigid motion, so they are no evidence of it: a wrong
    // pair among them cannot show, and their shape is what a repeated or
    // mirrored layout repeats (a wing's mirror image holds every distance of
    // the other wing).
    int motionSample = 3;
    // How many standard deviations of a join's motion, fitted to the
    // features that agree across it at their stated accuracy, must leave
    // its scans' features where the weighing looks for them: three, as the
    // weak bit judges a scan's pose.
    double precisionSigmas = 3.0;
};
