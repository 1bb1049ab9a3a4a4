#pragma once

// What the constellation search's trust rests on. The members first are the
// evidence tests' significance levels and the feature finder's rates: a join
// is evidence only where chance would explain its agreement less than
// falseAlarms times among every motion the search tried, and it is refuted
// only where what it puts where the other side looked and saw nothing is more
// than the finder's rates explain at conflictLevel. The constants after them
// are what the rules that still compare counts take, and the caps on the work
// the weighing does. What a scan is taken to have looked at is the looking
// model's own (ObservedRegion).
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

    // ---- What the rules that still compare counts and places take ----
    // Each was set on the tests' layouts and the benchmark's generated ones
    // against their truth; the significance test does not yet decide them
    // (measured and not kept where it was tried). Those marked as caps bound
    // the work, not the trust.

    // Features beyond its own corners that must agree under a triangle's
    // motion before an automatic search takes it as a connection: the
    // corners of any two congruent triangles agree under their own motion,
    // and among many features congruent triangles occur by chance.
    static constexpr int kMinSupport = 1;
    // The most feature pairs a motion of two scans holds by chance: among
    // forty features of each scan four coincide under some motion of nearly
    // every pair. A pattern repeats more.
    static constexpr int kChancePairs = 4;
    // One explanation outweighs another when what it pairs beyond any
    // pattern is at least kFirmRatio times the other's, and kFirmMargin
    // features more: a motion of a regular layout shifted by one bay
    // explains about half of what the truth does, a chance coincidence of a
    // few features beside a join on forty nothing. An alternative agreeing on
    // fewer than kFirmMargin is not weighed against a join at all, nor does a
    // join agreeing on fewer get its copies looked for: neither could clear
    // the margin.
    static constexpr double kFirmRatio = 2.0;
    static constexpr int kFirmMargin = 3;
    static constexpr bool outweighs(int count, int rival)
    {
        return count >= kFirmRatio * rival && count >= rival + kFirmMargin;
    }
    // Conflict a firm motion of a pair search may carry, as a share of its
    // agreement: a scan misses a feature now and then (hidden, too far round,
    // a board seen edge on), so some features of either side lie where the
    // other looked; a floor laid on the floor below brings a third of its
    // features there.
    static constexpr double kConflictShare = 0.25;
    // Two scans within this distance (metres) of each other looked from one
    // spot: what either saw where the other looked, the other would have
    // seen too, so hiding explains none of it. A floor laid on its twin
    // stands each of its scans on its twin's spot; a survey's scans stand
    // metres apart.
    static constexpr double kOneSpot = 0.5;
    // Features unseen from one spot refute a placement of the two scans
    // that agrees on at most kOneSpotShare times as many, and kOneSpotLeast
    // at least: one may be a sphere moved between two setups.
    static constexpr int kOneSpotShare = 4;
    static constexpr int kOneSpotLeast = 2;
    static constexpr bool refutedFromOneSpot(int unseen, int agreeing)
    {
        return unseen >= kOneSpotLeast && kOneSpotShare * unseen >= agreeing;
    }
    // Two poses put a scan at one place, as two motions of one explanation
    // give it, where no entry of their turns differs by more than
    // kSamePlaceTurn and no coordinate by more than kSamePlaceShift (metres):
    // what the scan saw within its reach then lies a few centimetres apart at
    // most.
    static constexpr double kSamePlaceTurn = 0.002;
    static constexpr double kSamePlaceShift = 0.05;
    // Largest angle (radians) between the normals of two boards that are
    // taken for one board.
    static constexpr double kBoardNormalAgreement = 5.0 * 0.017453292519943295;
    // Multiple of a board's expected accuracy within which the corners of two
    // board triangles agree. A join on three boards has no fourth feature to
    // refute a triangle congruent by chance, so its corners must agree as
    // closely as boards are found, not as loosely as features are named alike.
    static constexpr double kBoardCornerAgreement = 3.0;
    // Board triangles a pair of groups may offer before the search stops
    // looking: more are a regular layout, not a join. A cap.
    static constexpr int kMaxBoardCandidates = 64;
    // Two motions whose pairs together one rigid motion lays within this
    // (metres) are one placement: along a seam of tens of metres each group
    // has drifted a centimetre or two on its own joins, so a motion from
    // three corners at one end pairs the features there and misses those at
    // the other, where another one pairs them. Far below the spacing at which
    // any layout repeats (a storey, a bay, a post) and below any two spheres.
    static constexpr double kOneAlignment = 0.1;
    // A feature this near one of another scan may be that one, placed by a
    // chain of joins that drifts a decimetre or two before the adjustment.
    static constexpr double kUnseenNear = 0.3;
    // Motions kept of each pair of scans: the weighing asks for the best
    // alternative, and a regular layout offers a pair dozens of motions. A
    // cap.
    static constexpr int kKeptMotions = 4;
    // A shift that lays this many pairs of one scan's features on each other
    // is a pattern the layout repeats (columns on a grid, posts along a road,
    // the same spheres on two floors of a stairwell); by chance, with
    // features no nearer each other than centimetres, it lays two at most.
    static constexpr int kSelfShiftPairs = 4;
    // Two motions of one pair of scans whose turns differ by kLeastTurn
    // (radians) about an upright axis (the cosine of its tilt at least
    // kUpright), each pairing at least kTurnedPairs features that no shift
    // within one scan repeats, lay what the scans saw onto itself turned. A
    // turned motion on a grid's columns is common where a scan saw too few of
    // them to show a shift; where a scan looked and saw nothing at the other
    // motion's place for a feature, that feature stays the floor's own.
    static constexpr double kLeastTurn = 0.1;
    static constexpr double kUpright = 0.99;
    static constexpr int kTurnedPairs = 3;
    // Motions of a scan outside the group that the weighing pairs, its
    // strongest: every two make an alternative. On a road of a thousand scans
    // one scan matches each of five hundred placed ones on the posts, two
    // thousand motions and four million pairs of them; a scan in the middle
    // of a symmetric hall meets a group at a hundred at most. A cap.
    static constexpr int kOutsideMotions = 128;
    // Features seen by two or more scans, placed where another scan measured
    // empty space, with a join on the way from that scan to them: one may be
    // a sphere moved between two setups; two are a placement the scans'
    // points refute.
    static constexpr int kMeasuredEmpty = 2;
    // A copy of what a join agrees on, elsewhere in the layout, rivals the
    // join with the features that meet placed ones there. It is looked for
    // across joins that agree on at most kCopyMost features beyond any
    // pattern (beyond that, a copy to matter would hold six or more, and a
    // pair of scans that saw both places shows it in its own search), from
    // two of them at most kCopySpan metres apart and kCopyLeast apart across,
    // as pairs of placed features alike in kind and spacing within
    // kCopyTolerance: a few times the features' noise and what a milliradian
    // turns over ten metres, well short of what chance lays on three features
    // among dense targets.
    static constexpr int kCopyMost = 11;
    static constexpr double kCopySpan = 15.0;
    static constexpr double kCopyLeast = 0.5;
    static constexpr double kCopyTolerance = 0.03;
    // A copy lies elsewhere: a feature it is laid from moves this far
    // (metres) at least, further than the chained poses drift, nearer than
    // any room or storey repeats.
    static constexpr double kCopyApart = 1.0;
    // Two features fit some other two almost anywhere: a copy lays three at
    // least.
    static constexpr int kCopyLaid = 3;
};
