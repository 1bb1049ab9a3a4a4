#pragma once

#include "ObservedRegion.h"
#include "SearchCluster.h"
#include "SearchEvidence.h"
#include "SearchPlacement.h"

#include <QHash>
#include <QList>
#include <QString>

#include <opencv2/core.hpp>

#include <array>
#include <limits>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <unordered_map>
#include <utility>
#include <vector>

// The weighing of the joins of one group: the counts each join is judged by,
// each a step of its own over the placement tree and the features as placed,
// and the judgement of each join from them (see SearchCluster::weighJoins).
class SearchCluster::Weighing : public searchplacement::PlacementTree,
                                public searchplacement::PlacedFeatures
{
public:
    // The joins that are not firm: the reason, the elements of the side
    // that leaves, and whether the scan below fails alone, on its own
    // agreement with the placed scans.
    struct NotFirm
    {
        QString reason;
        std::vector<const Element *> side;
        bool alone = false;
        // The placed elements whose place the scan below contradicts, left
        // placed but in doubt, each with why.
        std::vector<const Element *> doubted;
        QString doubt;
    };

    // The group's elements, each by its index in elements; root is the
    // datum's (or, of a group apart, its first element's).
    Weighing(const SearchCluster &cluster, std::shared_ptr<SearchGroup> g,
             const QList<std::shared_ptr<Element>> &elements,
             const QHash<const Element *, int> &index, int root, bool hopeless, bool apart,
             bool rejoin);
    // The joins of the elements, by their indices, and whether each is
    // weighed.
    static std::vector<std::vector<std::pair<int, bool>>>
    joinsOf(const std::vector<Join> &joins, const QHash<const Element *, int> &index, int n);

    // The steps, in the order they are taken. Agreement: what each join's
    // two sides name alike, and what of it no pattern holds.
    void countAgreement(const std::vector<const Turn *> &layoutTurns);
    // Conflict: what one side puts where a scan of the other looked and saw
    // nothing, and where its points measured the place empty.
    void countUnseen();
    // Features two scans saw where a third scan's points show empty space.
    void countMeasured();
    // Pairs of placed scans on one spot that saw apart from there.
    void countOneSpot();
    void countConflict();
    // Strong matches the placement does not follow, held against the
    // weakest join on their way.
    void countOnCycle();
    // The alternatives: the strong motions between placed scans and those of
    // the scans outside the group, each of those weighed against itself,
    // and its strongest kept.
    void collectMotions();
    void weighOutsideScans();
    void keepStrongest();
    // Which alternatives move a side, which of a scan outside the group the
    // placement follows, and where each is filed for the joins it crosses.
    void markMoves();
    void countFitting();
    void findAgreeing();
    void fileTouching();
    void numberBins();
    // The best alternative across each join, and what lands apart.
    void weighAcross();
    // The best alternative of each scan moved alone.
    void weighAlone();
    // Copies elsewhere in the layout of what a join agrees on.
    void countCopies();
    // The judgement of every weighed join: those that are not firm join
    // notFirm.
    void decide(std::vector<NotFirm> &notFirm);
    // What lies in doubt where two explanations of where a group apart lies
    // agree with placed nodes x and y that no one placement reconciles with
    // both (after countAgreement).
    std::vector<const Element *> inDoubtBetween(int x, int y) const
    {
        return inDoubtBetween(x, y, -1);
    }

private:
    // The best alternative: each strong motion between two placed scans
    // that the placement does not follow, and each pair of strong
    // motions of a scan outside the group into two placed ones, moves
    // the side of one of the two; its agreement across every join
    // between them is the features of the moved side that then
    // coincide with one of the other side.
    struct Alternative
    {
        int x, y;
        // y's pose under the alternative.
        cv::Matx44d pose;
        // The strong motions it comes from (one, or two of a scan
        // outside the group), the features they pair at least, and
        // within what two features agree under it.
        const StrongMatch *from, *also;
        // The features it pairs beyond any pattern, and what it counts
        // as a rival: the same, but for a rival through the echo of a
        // pattern (below).
        int pairs, unique, rival;
        double agree2, tolerance2;
        // The scan outside the group the two motions come through.
        qint64 via = -1;
        // The placed scans that refute, from one spot, the motions into
        // x and y (see Into::spot).
        int spotX = -1, spotY = -1;
    };
    // The alternatives are numbered, not kept: a scan outside the group
    // on a road matches dozens of placed scans, each on a few motions,
    // and every two of its motions make one. Held whole, those of a
    // thousand scans filled tens of gigabytes; each is made again from
    // its number where it is read.
    struct Into
    {
        int node;
        const StrongMatch *match;
        // The match runs from the placed scan into the outside one.
        bool reversed;
        // The features it pairs beyond any pattern, with those the
        // outside scan meets at two of its places set aside as well; -1
        // for a scan of one motion.
        int still = -1;
        // The features it pairs beyond any pattern; -1 for a scan of one
        // motion.
        int beyond = -1;
        // The scan's features that where it puts the scan lie where a
        // placed scan looked, with nothing placed near them.
        int unseen = 0;
        // The placed scan standing where it puts the scan that saw too
        // differently from that spot; -1 for none.
        int spot = -1;
    };
    // A strong motion between two placed scans, by the scans and the
    // motion only: on a road of a thousand scans there are millions, and
    // each alternative made whole is four times the size.
    struct Between
    {
        int x, y;
        const StrongMatch *from;
        // The features it pairs, read at every join it crosses.
        int pairs;
    };
    // The motions of a scan outside the group, and once the strongest
    // are kept, each of them as a motion and back: a scan on a road
    // matches the placed ones on thousands, and each made whole before
    // the choice held a quarter of a kilobyte.
    struct Outside
    {
        qint64 id;
        std::vector<Into> motions;
        std::vector<cv::Matx44d> to, back;
    };
    // The scan outside the group a number past those between placed
    // scans comes through, and its two motions.
    struct Pair
    {
        qint64 id;
        const Into &x, &y;
        // x's motion into its placed scan, and y's back out of it.
        const cv::Matx44d &to, &back;
    };
    // Each join gathers the motions of its side that cross it, alike ones
    // together (in bins of a quarter metre and a fiftieth of a radian),
    // with the features their pairs agree on summed: only a motion whose
    // pairs could outweigh the join is counted across the whole cut.
    using Bin = std::array<qint64, 12>;
    struct Gathered
    {
        // The features the motions' pairs agree on, summed, and the most
        // of them that are no pattern's, of a pair of motions of a scan
        // outside the group.
        int pairs = 0, most = 0;
        // The most a pair of motions of a scan outside the group agrees
        // on beyond any pattern, of those where no motions of that scan
        // into the scan it moves that compose to the placement agree on
        // as many: what the scan alone says against the join.
        int standing = 0;
        // The first alternative gathered, and the one that gave most:
        // the log names what the count came from.
        size_t alternative = std::numeric_limits<size_t>::max(),
               mostFrom = std::numeric_limits<size_t>::max();
        // Whether the first alternative moves its y's side: its motion is
        // made again where it is read, as a join of a long road gathers
        // tens of thousands of bins and the motion is most of one.
        bool yMoves = false;
    };
    // Gathered by the number of their bin and read in the order of the
    // bins, as a sorted map of them would give them: the bins are
    // numbered in their order once (below), for a join of a long road
    // files hundreds of millions of motions, and making each motion
    // and its bin again at every join it crosses was most of the
    // weighing. Laid out flat by number, with the numbers filed: a join
    // of a long road gathers some twenty thousand bins, and a map made a
    // node for each.
    struct Bins
    {
        std::vector<Gathered> of;
        std::vector<quint32> used;
        Gathered &operator[](quint32 bin)
        {
            if (bin >= of.size())
                of.resize(size_t(bin) + 1);
            Gathered &g = of[bin];
            if (g.alternative == Gathered().alternative)
                used.push_back(bin);
            return g;
        }
        void clear()
        {
            for (const quint32 bin : used)
                of[bin] = Gathered();
            used.clear();
        }
    };
    using Filed = std::vector<const Gathered *>;
    // The alternatives that move, by the placed scans at their two ends,
    // each with its other end, in the order of their numbers. A join
    // finds those that cross it from the ends on its smaller side: on a
    // road of a thousand scans two million motions between placed scans
    // each cross hundreds of joins, and gathered for every join at once
    // they outgrew ten gigabytes. Counted first and laid end to end, as
    // a list per scan grown by doubling held half as much again.
    struct Touching
    {
        // The alternative, the placed scan at its other end, and the
        // number of the bin of its motion that moves this end's side.
        struct End
        {
            size_t k;
            int other;
            quint32 bin;
        };
        std::vector<size_t> from;
        std::vector<End> ends;
        searchplacement::Run<const End> operator[](size_t node) const
        {
            return {ends.data() + from[node], ends.data() + from[node + 1]};
        }
        searchplacement::Run<End> endsOf(size_t node)
        {
            return {ends.data() + from[node], ends.data() + from[node + 1]};
        }
    };
    Touching touching;
    // The features of one name on the side that moves, where they lie
    // together: a sphere seen from ten setups is ten features on one
    // spot, and one question about that spot serves them all.
    struct Gang
    {
        int name;
        size_t begin, end;
        cv::Vec3d middle;
        double half;
    };
    // By scan, each motion that moves it alone with what it counts and
    // the placed scan at its other end.
    struct AloneMotion
    {
        int count, other;
        size_t alternative;
        // Where it moves the scan's features in the group's frame.
        cv::Matx44d motion;
    };
    // What a worker weighing joins across holds from one join to the next.
    struct Scratch
    {
        std::vector<int> counted;
        int counting = 0;
        Bins bins;
        Filed filed;
        std::vector<int> gangOf;
        std::vector<std::vector<int>> gathering;
        std::vector<Gang> gangs;
        std::vector<int> members;
        std::vector<cv::Vec3d> moved;
    };

    // What a copy of a join's agreement is laid on: by name, one place and
    // whether it is a board; the names beyond any pattern, filed by place;
    // and the pairs of those within a copy's span, by their spacing.
    struct Spacing
    {
        double d;
        int p, q;
        bool operator<(const Spacing &o) const
        {
            return d < o.d || (d == o.d && (p < o.p || (p == o.p && q < o.q)));
        }
    };
    struct CopyLayout
    {
        std::vector<cv::Vec3d> at;
        std::vector<char> board;
        std::vector<int> targets;
        std::vector<Spacing> spacings;
        std::optional<searchplacement::FeatureCells> cells;
    };
    // The most of a scan's names a copy lays on placed ones, and its motion.
    struct Copy
    {
        int laid = 0;
        cv::Matx44d motion;
    };

    template <typename Takes, typename Visit>
    bool scansThatLooked(const cv::Vec3d &at, const Takes &takes, const Visit &visit) const;
    static cv::Vec3d origin(const ObservedRegion::Scan &s);
    template <typename MovedFeatures, typename Takes>
    int seenApartAt(const cv::Vec3d &at, double reach2, const MovedFeatures &movedFeatures,
                    const Takes &takes) const;
    bool movesNode(const cv::Matx44d &T, int node, double tolerance2) const;
    void weighOutsideScan(Outside &scan);
    static cv::Matx44d intoMotion(const Into &to);
    static int rivalOf(const Into &x, const Into &y);
    Pair pairAt(size_t k) const;
    std::pair<int, int> endsOf(size_t k) const;
    bool alternativeAt(size_t k, Alternative &alt, bool posed = true) const;
    Alternative alternativeOf(size_t k) const;
    static QString sourceOf(const Alternative &alt);
    static void inOrder(Bins &bins, Filed &out);
    static Bin binOf(const cv::Matx44d &M);
    bool insideMoves(int c) const;
    cv::Matx44d motionOf(const Alternative &alt) const;
    static Gathered &file(Bins &bins, size_t k, quint32 bin, int pairs, bool yMoves);
    cv::Matx44d motionOfBin(const Gathered &g) const;
    // The same, of its first alternative made already.
    cv::Matx44d motionOfBin(const Gathered &g, const Alternative &first) const;
    bool refutedOnSpot(int spot, int node, int c) const;
    bool throughPattern(int end, int c) const;
    bool setAside(const Alternative &alt, int c) const;
    void gatherAcross(int c, Bins &bins) const;
    bool landsApart(int c, bool inside, const cv::Matx44d &M, double agree2) const;
    bool onSpotsApart(int c, bool inside, const cv::Matx44d &M) const;
    void layOutSides();
    void weighJoinAcross(int c, Scratch &scratch);
    void gangsOf(int c, bool inside, Scratch &scratch) const;
    std::vector<int> copiesAsked() const;
    CopyLayout copyLayout() const;
    static std::vector<Spacing> spacingsOf(const CopyLayout &layout);
    std::vector<int> scanNamesOf(int c) const;
    Copy bestCopy(int c, const CopyLayout &layout) const;
    static bool copyPlace(const std::vector<int> &own, int x, int y, int p, int q,
                          const CopyLayout &layout);
    static cv::Matx44d copyMotion(const cv::Vec3d &pi, const cv::Vec3d &pj, const cv::Vec3d &tp,
                                  const cv::Vec3d &tq);
    static int laidOn(const cv::Matx44d &T, const std::vector<int> &scanNames,
                      const CopyLayout &layout);
    bool copyRefuted(int c, const std::vector<int> &scanNames, const CopyLayout &layout,
                     const cv::Matx44d &T, int met) const;
    searchevidence::Agreement joinAgreement(int c) const;
    SurfaceVerdict surfaceAt(int c) const;
    void judge(int c, std::vector<NotFirm> &notFirm);
    bool fixesMotion(int c) const;
    // What scan c, failing alone, contradicts: the elements hanging below
    // where the ways up from the scan it hangs on and from the one its
    // best motion alone lays it on meet; none where either of its two
    // explanations is no evidence.
    std::vector<const Element *> contradictedBy(int c) const;
    // The elements hanging on the joins on the way between x and y, below
    // where the two ways up meet, with the scans holding what agrees across
    // those joins; none below leaving, which leaves (none for -1).
    std::vector<const Element *> inDoubtBetween(int x, int y, int leaving) const;
    // What scan c, moved by D from where it is placed, would have looked at
    // of the other placed things and saw nothing of.
    searchevidence::Conflict lookedFrom(int c, const cv::Matx44d &D) const;
    QString reasonNotFirm(int c, const searchevidence::Agreement &agreement,
                          const searchevidence::Conflict &unseenAcross,
                          const SurfaceVerdict &surface, bool throughOthers, bool fixed) const;

    const std::map<std::pair<qint64, qint64>, std::vector<StrongMatch>> &strongMatches;
    const SearchOptions &options;
    const double motionsTried;
    const std::shared_ptr<const SurfaceCheck> surfaceCheck;
    const std::shared_ptr<SearchGroup> g;
    const QList<std::shared_ptr<Element>> elements;
    const QHash<const Element *, int> &index;
    const bool hopeless, apart, rejoin;
    const int team;

    // Agreement: the names held on both sides of a join, and those of
    // them no feature of a pattern holds.
    std::vector<int> agree, unique;
    // Of those, the boards: three whose normals agree are a join of
    // their own kind, judged by the board search that made it.
    std::vector<int> boards;
    // The names held on both sides of a join.
    std::vector<std::vector<int>> across;
    // By name, where a placed feature of it lies, while the joins are
    // judged.
    std::vector<std::pair<bool, cv::Vec3d>> placeOf;
    // The names across a join beyond any pattern, while they are few
    // enough to look for a copy of (SearchOptions::kCopyMost and one more).
    std::vector<std::vector<int>> agreed;
    // The names a feature of a pattern holds.
    std::vector<char> pattern;
    // By scan, the names no pattern holds that it shares with another
    // placed scan: below a join, scans placed right agree with the rest
    // on their own and may hide one between them that is not.
    std::vector<int> uniqueAlone;
    // By join, whether its two scans share no name beyond any pattern,
    // and then the names beyond any pattern its side shares with the
    // rest through scans held to it by joins whose two scans share one.
    // A stretch of road laid half a turn round joins the rest on the
    // posts at one end, scans placed right join it on the posts at the
    // other, and what those share with the rest crosses every join
    // between.
    std::vector<char> onPattern;
    std::vector<int> uniqueHeld;
    // Conflict: a feature that only its own scan saw, with nothing of
    // another scan near it (the poses are chained before any adjustment
    // and drift a decimetre or two), where a scan of the other side
    // looked. A scan misses what a pillar hides, so a feature others saw
    // too says nothing; one only its scan saw may be a false detection,
    // and counts only beyond what that scan's false detections explain.
    std::map<std::pair<int, int>, int> unseen;
    // By join, those of them that a scan of the other side measured
    // empty with its own points.
    std::vector<int> measuredUnseen;
    std::shared_ptr<const ObservedRegion> looked;
    std::vector<int> lookNode;
    // By node, its scan in looked; -1 for none.
    std::vector<int> scanOfNode;
    // A feature two or more scans saw is no false detection, and where
    // another scan's own points show it looked through the place, no
    // pillar hid it: that scan and the feature's are not all placed
    // right, and the joins on the way from it to them are in doubt.
    // Counted once per feature and join.
    std::vector<int> measured;
    // Two placed scans on one spot that saw apart from there are not
    // both placed right: a ground floor scan laid on the floor above
    // stands on its twin's spot, and each saw its own floor's spheres
    // that the other would have seen too. Every join on the way between
    // them is in doubt. Counted once per pair of scans.
    std::vector<int> oneSpot;
    // By join, the features of either side placed where a scan of the
    // other looked and saw nothing: the finder's rates judge them.
    std::vector<int> conflict;
    // A strong match between two placed scans that the placement does
    // not follow says that some join on the way between them is wrong.
    // Where one join there agrees beyond any pattern on clearly fewer
    // features than the match does, and every other join there on
    // clearly more than that one, that one is the join to doubt. Four
    // features met by chance joined two scans three kilometres apart
    // along a chain, and the true match of two neighbours around the
    // cycle it closed then stood against every join of that cycle. Asked
    // while the rounds go on, so that the side below joins again.
    std::vector<int> onCycle;
    std::vector<QString> onCycleSource;
    std::vector<Between> between;
    std::vector<Outside> outside;
    // Where the numbers of each scan's pairs of motions start.
    std::vector<size_t> outsideFrom;
    size_t alternativeCount = 0;
    // By number: 1 where the alternative moves, 0 where it is the
    // placement, 2 where the number names no alternative.
    std::vector<char> moves;
    // The motion that takes y's side where the alternative puts it; one
    // that moves y's features no farther than they agree is the
    // placement itself. Asked again at every join an alternative
    // crosses, so the poses are inverted once.
    std::vector<cv::Matx44d> unposes;
    // A scan outside the group whose motions into the two sides of a
    // join also compose to the placement is weighed against itself:
    // its motions that the placement follows outweigh those it does not
    // as one explanation outweighs another, or the latter speak against
    // the join. A scan on a landing sees two floors and matches either
    // floor both ways. By join, the most such a scan's motions that the
    // placement follows agree on beyond any pattern, and the same by the
    // placed scan at either end.
    std::vector<std::map<qint64, int>> fitting;
    std::vector<std::map<std::pair<qint64, int>, int>> fittingInto;
    // The placed scans that a motion of a scan outside the group into a
    // placed one agrees with: those its motions into them compose with
    // it to the placement.
    std::set<std::pair<const StrongMatch *, int>> agreesWith;
    // Where the scan outside the group, placed by its motion into x,
    // agrees again on the way from y to x: it speaks against the joins
    // between y and there alone, since it agrees with the placement
    // across the others. Asked only of a rival that may stand against a
    // join; -1 where it agrees nowhere or was not asked.
    std::vector<int> agreeingOf;
    // By node, the nearest join on its way up (itself included) that no
    // feature beyond any pattern agrees across; -1 for none. A scan
    // below such a join stands at one of the pattern's places by nothing
    // of its own, so a motion into it says nothing of the joins beyond:
    // an upper floor scan laid a storey low on the plan alone, met there
    // by a scan outside the group, sent the true join of the datum to
    // the floor apart with it.
    std::vector<int> onPatternAlone;
    std::vector<int> best;
    std::vector<QString> bestSource;
    // By join, the most that a scan outside the group agrees on beyond
    // any pattern for a move of a side that lands apart, where its own
    // motions that the placement follows agree on fewer.
    std::vector<int> unrefuted;
    // Where each node's features lie, and the same for the nodes before
    // and from each place of the walk: a motion that moves a side along
    // a road lays only the scans near the cut anywhere near the other
    // side, and the rest need not be looked at feature by feature.
    std::vector<searchplacement::Box> boxOf, before, from;
    // By node, the features no pattern holds, the only ones a rival is
    // counted on.
    std::vector<std::vector<int>> ownOf;
    // Each scan is weighed alone as well, against the motions that move
    // it alone: those of its own strong matches that the placement does
    // not follow, counted as its features no pattern holds that then
    // coincide with another placed scan's. Only what coincides counts:
    // a scan moved alone where nothing is placed is a floor laid on the
    // floor below, weighed at the join above its side.
    std::vector<int> bestAlone;
    // The placed scan the best of those motions lays the scan on; -1 for
    // none.
    std::vector<int> bestAloneOther;
    std::vector<cv::Matx44d> bestAloneMotion;
    std::vector<QString> bestAloneSource;
    std::vector<std::vector<AloneMotion>> aloneMotions;
    // A copy of what a join agrees on, elsewhere in the layout: a scan
    // that saw nothing but one office's furniture lies on every office
    // that holds the same, and agrees in full with the one it was laid
    // on. No pair of scans saw the pattern twice, but the placed scans
    // of other offices and of the corridor, each seeing some of an
    // office's furniture, hold it at more places. Each motion that lays
    // two of the features beyond any pattern that agree across the join
    // on two other placed features, alike in kind and spacing, rivals
    // the join with those of them that meet placed features there.
    std::vector<int> copies;
    std::vector<QString> copySource;
};
