#pragma once

#include "CStatus.h"
#include "SearchDecision.h"
#include "SearchGroup.h"
#include "SearchOptions.h"
#include "SurfaceCheck.h"

#include <QHash>
#include <QList>
#include <QObject>
#include <QPair>
#include <QSet>
#include <QString>

#include <opencv2/core/mat.hpp>
#include <opencv2/core/matx.hpp>

#include <array>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <unordered_map>
#include <utility>
#include <vector>

class Element;
class ElementFeature;
class ElementRegistration;
class ElementScan;
class ObservedRegion;
class SearchGroup;
class SearchTriangle;

// The search groups of one cluster element of a registration, merged pairwise
// by matching feature triangles until one group remains.
class SearchCluster : public QObject, public CStatusAdapter
{
    Q_OBJECT

public:
    explicit SearchCluster(std::shared_ptr<ElementRegistration> registration);
    ~SearchCluster() override;

    virtual QString getName() const { return name; }
    virtual void setName(QString value) { name = value; }

    // True when exactly one group remains.
    bool merge();
    // Whether the last merge met a pair of groups that more than one motion
    // explained about equally well, or left scans apart because a join of
    // the placement was not firm.
    bool isAmbiguous() const { return ambiguous; }
    // The placed elements whose place a scan that left contradicted, each
    // with why: they stay placed, in doubt.
    const QHash<const Element *, QString> &getDoubted() const { return doubted; }
    // Gives the automatically named spheres, targets and points of the
    // cluster names of their own; returns the next free running number.
    int makeUniqueFeatures(int clusterNumber, int firstNumber);
    // The motion mapping the triangle's group into the frame of its
    // reference's group; empty when the corners give none.
    static cv::Mat_<double> computeTriangleMotion(std::shared_ptr<SearchTriangle> triangle);

    void print() override;
    static void printGroupInfo(QList<std::shared_ptr<SearchGroup>> &groups, bool verbose);

    // Elements by a representative, tied by every join except those on three
    // boards alone: a placed element not tied to its group's datum rests on
    // such a join. Shared by the clusters of one search, whose merges add to
    // it.
    using Ties = QHash<const Element *, const Element *>;
    void setTies(std::shared_ptr<Ties> value) { ties = value; }
    static const Element *tieRoot(const Ties &ties, const Element *e);
    // The elements that hold a triangle's corners (null for a corner
    // missing), and the tie root they share; null when they lie on scans
    // tied to each other by no firm join.
    using Corners = std::array<const Element *, 3>;
    static Corners cornerHolders(const SearchTriangle &triangle);
    static const Element *cornerRoot(const Ties &ties, const Corners &holders);
    static const Element *cornerRoot(const Ties &ties, const SearchTriangle &triangle)
    {
        return cornerRoot(ties, cornerHolders(triangle));
    }

    // What a placement is tested against beside the features: the scans'
    // own surfaces, where their points are at hand.
    void setSurfaceCheck(std::shared_ptr<const SurfaceCheck> value) { surfaceCheck = value; }
    void setOptions(const SearchOptions &value) { options = value; }
    const SearchOptions &getOptions() const { return options; }

    QList<std::shared_ptr<SearchGroup>> groups;
    std::shared_ptr<ElementRegistration> registration;

protected:
    // A motion between two scans that agrees on four well-shaped feature
    // pairs or more, as the search of the two scans alone found it: one
    // explanation of what they saw, whatever the search made of it.
    struct StrongMatch
    {
        std::shared_ptr<ElementScan> a, b;
        // b's scan coordinates into a's.
        cv::Matx44d motion;
        // The squared distances within which two features agree under it,
        // and beyond which it moves a feature elsewhere than another motion.
        double agree2 = 0.0, tolerance2 = 0.0;
        // The feature pairs it agrees on, and those of them whose features
        // the two scans' own search met at one place only.
        int pairs = 0, unique = 0;
    };
    // Two motions of one pair of scans a turn apart about an upright axis,
    // with the feature pairs each agrees on: between them they turn what the
    // two scans saw onto itself.
    struct Turn
    {
        const Element *a = nullptr, *b = nullptr;
        // The two motions, each from the second scan into the first.
        cv::Matx44d one, other;
        double agree2 = 0.0;
        std::vector<std::pair<const ElementFeature *, const ElementFeature *>> first, second;
        // The features either motion meets at the other one's place too.
        std::vector<const ElementFeature *> shown;
    };
    // Where every motion between two groups is refuted and the best one only
    // from one spot, by one scan of each: the scan of the searching group
    // (the pair's second) and that of the other, with what the motion left
    // unseen from there and what it agreed on.
    struct Spot
    {
        const Element *own = nullptr, *partner = nullptr;
        int unseen = 0, agreeing = 0;
    };
    // A pair of a round refuted so, with its groups: the searching one
    // (own) and the other.
    struct OnOneSpot
    {
        std::shared_ptr<SearchGroup> own, partner;
        Spot spot;
    };
    // The outcome of the best-fit search of one pair of groups (i < j): its
    // best triangle (null for none) and whether it was refused as ambiguous.
    struct PairSearch
    {
        int i = 0, j = 0;
        std::shared_ptr<SearchTriangle> best;
        bool twofold = false;
        Spot spot;
        bool searched = false, complete = false;
        // The candidate motions it examined.
        qint64 examined = 0;
        // Searched for corners among the features of its matched scans only:
        // a search of every corner may find more.
        bool focused = false;
        // Every motion between the two that agrees on four features or
        // more, when each group is a single scan, while the search runs;
        // then the few kept of them (by the scans' ids) and the features
        // they show to be of a pattern.
        QList<std::shared_ptr<SearchTriangle>> strong;
        std::pair<qint64, qint64> scans;
        std::vector<StrongMatch> kept;
        std::vector<const ElementFeature *> patterns;
        // The pairs of motions by which the two scans matched both ways
        // round, a turn apart, on features the scans saw nothing against.
        std::vector<Turn> turns;
        // By kept motion, where there are turns, the pairs it counts as its
        // own that a turn showed at the other motion's place too: they are
        // a pattern's only if that turn proves to turn the whole layout.
        std::vector<std::vector<std::pair<const ElementFeature *, const ElementFeature *>>>
            keptTurned;
        // The two motions an ambiguous outcome stood between.
        QList<std::shared_ptr<SearchTriangle>> explanations;
    };
    struct PairResult
    {
        std::shared_ptr<SearchTriangle> best;
        bool twofold = false;
        Spot spot;
    };
    // Outcomes of pairs whose groups have not changed since they were
    // searched, by the pair's groups.
    using PairResults = QHash<QPair<const SearchGroup *, const SearchGroup *>, PairResult>;
    // The best-fit searches of all pairs of the current groups in pair order,
    // those of known pairs taken from known, which gains the new ones; a pair
    // not reached before a stop request stays unsearched.
    // When focused is given, only its pairs (by their groups, i < j) are
    // searched, each taking its triangles' corners only from the features
    // of its focus.
    using Focused = std::map<std::pair<int, int>, SearchGroup::Focus>;
    // Takes apart, where a search of the round was refuted from one spot
    // alone between the datum's group and another, the scan of the other
    // group on that spot; whether one left.
    bool leaveOwnSpot(const std::vector<OnOneSpot> &refuted);
    std::vector<PairSearch> searchAllPairs(PairResults &known, double D, double L, double W, int K,
                                           const Focused *focused = nullptr);
    // The pairs of the round in pair order, those of known pairs filled in
    // from it; open receives the indices of those to search.
    std::vector<PairSearch> roundOf(const PairResults &known, const Focused *focused,
                                    std::vector<int> &open) const;
    // The open searches of a round, side by side or one after the other on
    // all workers as their sizes ask.
    void runSearches(std::vector<PairSearch> &searches, std::vector<int> &open, double D, double L,
                     double W, int K, const Focused *focused);
    // One pair's best-fit search on the given workers, its strong motions
    // kept under linking.
    void searchPair(PairSearch &ps, int workers, double D, double L, double W, int K,
                    const Focused *focused, const std::function<void(double)> &walked,
                    std::mutex &linking);
    // The board triangles of the pairs the corners left apart, each taken
    // only where no other pair's boards fit it as well.
    void searchBoardJoins(std::vector<PairSearch> &searches, double D, double L, double W);
    void dropBoardsFittedTwice(std::vector<PairSearch> &searches,
                               const std::vector<QList<std::shared_ptr<SearchTriangle>>> &fits);
    // The pairs of current groups that hold two scans whose own search found
    // a motion on more features than chance gives, which a round of large
    // groups searches first, each with the features of the scans that
    // matched: between two long groups the join lies where they did, and a
    // walk of every triangle of both grows faster than their features.
    Focused matchedFocus() const;

    // The strong motions of each pair of scans (by their ids), the most
    // agreeing first and at most a few: a regular layout offers many
    // motions between two scans, and the weighing needs only the best.
    std::map<std::pair<qint64, qint64>, std::vector<StrongMatch>> strongMatches;
    // By scan of a group of its own, the nearest two features it saw, made
    // before each round: every pair search of the scan reads it (a thousand
    // on a long road), as the nearest two features either scan of a pair
    // saw, alike for every motion between the two.
    std::unordered_map<const ElementScan *, double> ownApart;
    void measureScansApart();
    double nearestApart(const ElementScan &a, const ElementScan &b) const;
    // Features of a pattern the layout holds at more than one place: paired
    // by a motion of their pair search that what it brings where the other
    // scan looked refutes, or by two motions of one pair, each on more
    // pairs than chance gives. A join resting on such features alone is a
    // guess among the places of the pattern,
    // however well it fits: identical rooms stack on each other with no
    // rival, since the room a scan truly stood in is no motion between the
    // two.
    QSet<const ElementFeature *> repeated;
    // Of those, the ones a shift lays on another feature of their own scan.
    QSet<const ElementFeature *> shifted;
    // Whether a pair of scans showed the layout turned onto itself: there
    // the pattern is known only in part, and a join on the shifted pattern
    // alone is left to the weighing.
    bool turnedLayout = false;
    // The pairs of motions that showed it, from every pair search of the
    // merge in the order the searches were made.
    std::vector<Turn> turns;
    // The features that strong motions of the pair searches pair, linked
    // into the things they saw (by a root feature each). A pattern is one of
    // the layout, not of a pair: a thing two scans see far from the copies
    // one pair search meets is held by that pattern as well, and a join
    // resting on it where no pair met it twice is no less a guess.
    QHash<const ElementFeature *, const ElementFeature *> sameThing;
    const ElementFeature *thingOf(const ElementFeature *f);
    void link(const ElementFeature *a, const ElementFeature *b);
    // Adds the patterns of a round's searches, and counts as repeated every
    // feature of a thing that holds a repeated one.
    void addPatterns(std::vector<PairSearch> &searches);
    // Turns the strong motions of a searched pair into their short form, in
    // the pair itself, and links the features of those that stand and
    // repeat more than chance, under linking: safe beside the other
    // searches of the round.
    void keepStrongMatches(PairSearch &ps, std::mutex &linking);
    // A strong motion of a searched pair of scans with the features it
    // pairs (the partner's first), refuted or not.
    struct FoundMotion
    {
        StrongMatch match;
        std::vector<std::pair<const ElementFeature *, const ElementFeature *>> pairs;
        bool refuted = false;
    };
    // The pair's strong motions on four pairs or more of features the two
    // scans saw themselves; pa and pb are the scans' poses.
    std::vector<FoundMotion> foundMotions(const PairSearch &ps,
                                          const std::shared_ptr<ElementScan> &a,
                                          const std::shared_ptr<ElementScan> &b, const cv::Mat &pa,
                                          const cv::Mat &pb) const;
    static bool repeatsMoreThanChance(const FoundMotion &x);
    // The features the motions meet at more than one place.
    static QSet<const ElementFeature *> patternOf(const std::vector<FoundMotion> &found);
    // The turns of two motions a turn apart, with the features both meet.
    void addTurns(PairSearch &ps, const std::vector<FoundMotion> &found, const cv::Mat &pa,
                  const cv::Mat &pb) const;
    static bool shownTurned(const FoundMotion &x, const FoundMotion &y, const cv::Mat &pa,
                            const cv::Mat &pb, const ObservedRegion &regionA,
                            const ObservedRegion &regionB,
                            std::vector<const ElementFeature *> &shown);
    std::vector<StrongMatch> keptMatches(const std::vector<FoundMotion> &found,
                                         const QSet<const ElementFeature *> &pattern,
                                         PairSearch &ps) const;
    // Takes from the kept motions' own counts the pairs that the pair's
    // turns of the whole layout showed turned.
    void uncountLayoutTurns(PairSearch &ps, const QSet<const ElementFeature *> &shiftedThings);

    // The groups a weighing judges: those that hold the datum, or the
    // others, each from its first element. A group apart places nothing,
    // and one of its joins is taken apart only where a scan outside it
    // moves a side where the other holds nothing and looked nowhere: the
    // group then holds a floor laid on the floor below and can join the
    // datum's neither way.
    enum class Judged
    {
        Datum,
        Others
    };
    // The one decision on trust, after the merge (and for the datum's group
    // also each time the rounds join nothing more, and once they have joined
    // every scan, for the joins that weigh too little whatever else is
    // found). Every join the search made
    // splits the placed elements of its datum group in two sides (the joins
    // form a tree from the datum). It is weighed by three counts: agreement,
    // the features of the two sides named alike (they coincide under the placed
    // poses); conflict, the features of one side that only their own scan saw,
    // placed where a scan of the other side looked and saw nothing (one that
    // two scans saw may have been hidden by a pillar); and the best
    // alternative, the
    // agreement across the same cut of the side moved by another motion that
    // two scans of the two sides, or one scan outside the group seen from both
    // sides, agree on. Features a pattern holds agree under every placement the
    // pattern allows, so both agreements count only the others; a scan outside
    // the group whose features meet placed ones at two of its places is weighed
    // against itself, what one place puts where placed scans looked and saw
    // nothing counting for the other, and where one place clearly outweighs the
    // other, the weaker is the pattern's echo and its alternative counts only
    // what it still pairs there; a place of it on the spot of the placed scan
    // it matched, or of one joined to that directly, where the two saw
    // differently, is no alternative to the joins that move both alike. A join
    // is firm when its agreement is at least twice the best alternative's and
    // three more, and its conflict no more than the feature finder's miss and
    // false-detection rates explain at the options' level (those unseen where
    // the other side's points measured the place empty judged by the false
    // detections alone), and
    // fewer than two features that two or more scans saw lie where another
    // scan's points show empty space with the join on the way from that scan to
    // theirs, and no scan outside the group, weighed against itself, moves a
    // side where the other side holds nothing and looked nowhere (there the
    // join's features may be copies of ones nobody saw), and the scan below it,
    // weighed alone against the motions that move it alone, is firm by the same
    // rule and shares a feature beyond any pattern with another placed scan
    // (scans placed right below it agree with the rest on their own); otherwise
    // the side away from the datum leaves the group, each scan with the three
    // counts and both motions in the log. A join that agrees beyond every
    // pattern on fewer features than the margin is not firm whatever else is
    // found; those are weighed first (hopeless), so that the placement they
    // disturbed does not stand as the alternative to the joins that remain.
    // Where the scans below some joins fail alone, only their sides leave in
    // one weighing: an alternative to the joins above may come through such a
    // scan's wrong place, and those are weighed again without it. Returns
    // whether any scan left its group: a geodetic point below a join that is
    // not firm stays.
    // rejoin: the rounds go on, and the scans that leave may join again.
    bool weighJoins(Judged judged, bool hopeless = false, bool rejoin = false);
    // The weighing of one group's joins, step by step.
    class Weighing;
    // The pairs of motions that turn the layout itself onto itself, as the
    // things are tied now.
    std::vector<const Turn *> layoutTurnsNow();
    // Whether both motions of a turn pair SearchOptions::kTurnedPairs features or more
    // whose things no scan saw shifted; shiftedThings from shiftedThingsNow.
    bool turnsLayout(const Turn &t, const QSet<const ElementFeature *> &shiftedThings);
    QSet<const ElementFeature *> shiftedThingsNow();
    // Two explanations of where one group of a pair search lies against the
    // other, which the search could not tell apart: for each motion its
    // evidence (its agreement beyond any pattern judged against the density
    // of the other group's features where it agrees, and what it brings where
    // the other group's scans looked and saw nothing), whether it stands two
    // scans on one spot that saw apart from there, the scan of each group
    // (the pair's first, then its second) holding the most of what it pairs,
    // and those scans' poses in their groups' frames as they were then.
    struct Contradiction
    {
        std::array<PlacementEvidence, 2> evidence;
        std::array<bool, 2> seenApart{{false, false}};
        std::array<std::array<const Element *, 2>, 2> scans{};
        std::array<std::array<cv::Matx44d, 2>, 2> poses;
        std::array<QString, 2> motions;
        int groups[2] = {0, 0};
    };
    std::vector<Contradiction> contradictions;
    // Keeps the contradiction of an ambiguous pair search whose two motions
    // both stand and agree most with different scans of either group.
    void noteContradiction(const PairSearch &ps);
    // Whether contradiction c casts doubt on the placement of group g (its
    // elements by index), the pair search's group side of the two; and why.
    bool contradicts(const Contradiction &c, size_t side, const std::shared_ptr<SearchGroup> &g,
                     const QHash<const Element *, int> &index) const;
    QString contradictionText(const Contradiction &c, size_t side) const;
    // The evidence of motion t of B's features onto A's, with beyond of its
    // pairs lying beyond any pattern.
    PlacementEvidence evidenceOf(const SearchGroup &A, const SearchGroup &B,
                                 const SearchTriangle &t, int beyond) const;
    // Once the merge is done: where a pair search's two explanations both
    // stand, the side away from the datum stayed apart, and the datum's
    // group holds the two scans they agree with at the places it held them
    // then, some join on the way between those two is wrong, or the group
    // apart is: what hangs there stays placed, in doubt.
    void doubtContradictions();
    // The scans listed in why leave their groups, each as a group of its
    // own, with the reason in the log; returns whether any left. rejoin:
    // they join again in the rounds that follow, without the ties of their
    // old joins.
    bool takeApart(const QHash<const Element *, QString> &why, bool rejoin);

    // The joins a round proposes: the pairs of groups, each with the
    // triangle that joins them and whether the search found it (or names
    // given by hand).
    struct Proposed
    {
        QList<QPair<std::shared_ptr<SearchGroup>, std::shared_ptr<SearchGroup>>> pairs;
        QList<std::shared_ptr<SearchTriangle>> triangles;
        QList<bool> automatic;
    };
    // The steps of a merge. Its state made afresh, with the patterns each
    // scan holds within itself.
    void startMerge(double D);
    static void forgetChanged(PairResults &known);
    // The joins of the pairs that share three names given by hand or more.
    void proposeManualJoins(Proposed &proposed, double D, double L, double W, int K);
    // The joins the best-fit searches of the round find.
    void proposeSearchedJoins(Proposed &proposed, PairResults &known, bool narrowed, double D,
                              double L, double W, int K, bool &ambiguousPairs,
                              std::vector<OnOneSpot> &onOneSpot);
    // Makes the proposed joins that stand, those on names given by hand
    // first; returns how many were made.
    int makeJoins(Proposed &proposed, int splits, bool &onPatternAlone);
    bool joinProposed(Proposed &proposed, int k, const char *title, int splits, int &made,
                      bool &onPatternAlone);
    // Once the rounds join nothing more: the groups weighed and split where
    // a join is not firm; whether any scan left.
    bool splitApart(const std::vector<OnOneSpot> &onOneSpot, PairResults &known);
    // Once every scan is joined: whether the whole group was weighed and
    // none left.
    bool weighWhole();

    // Where the corners alone found nothing: three boards of each group
    // whose triangle is well shaped (no angle under weakAngle) and whose
    // normals agree under its motion, with no feature beyond them agreeing.
    // The triangle of own and its reference in partner; null for none, or
    // when two such triangles give different motions. fits, when given,
    // gets every triangle that fits but for a board or two where nothing
    // was seen, the one returned among them.
    std::shared_ptr<SearchTriangle>
    searchBoards(const std::shared_ptr<SearchGroup> &own,
                 const std::shared_ptr<SearchGroup> &partner, double D, double L, double weakAngle,
                 QList<std::shared_ptr<SearchTriangle>> *fits = nullptr);

    QString name;
    SearchOptions options;
    // The candidate motions the merge's pair searches examined: a chance
    // agreement is looked for among every one of them, so the false alarms
    // of one are counted that many times. A motion is a candidate only where
    // two triangles are alike within the features' accuracy; the others
    // could not lay even their own corners on each other.
    double motionsTried = 0.0;
    std::shared_ptr<const SurfaceCheck> surfaceCheck;
    // The merge round under way and the rounds at most, for the progress.
    int roundStep = 0, roundSteps = 1;
    bool ambiguous = false;
    QHash<const Element *, QString> doubted;
    // Triangles found by searchBoards, which join without a fourth feature.
    QSet<const SearchTriangle *> boardTriangles;
    std::shared_ptr<Ties> ties;
    // The ties of this cluster's elements as the merge found them, and each
    // firm tie it made since by the holders of the corners on either side:
    // a scan that leaves its group leaves its ties, and the others are made
    // again without it, so that a scan that joins again is tied only by its
    // new join.
    Ties tiesAtStart;
    std::vector<std::pair<Corners, Corners>> tieEvents;
    void tie(const Corners &reference, const Corners &own);
    void untie(const QSet<const Element *> &left);
    // The joins of the merge as the elements that hold the corners of their
    // triangles on either side (after a split, those that hold the most of
    // their agreement); weighed for those the search made (the
    // elements of a group given to the merge, and joins on names given by
    // hand, are the user's word).
    struct Join
    {
        const Element *a = nullptr, *b = nullptr;
        bool weighed = false;
    };
    std::vector<Join> joins;
    // The owner of every feature.
    QHash<const ElementFeature *, const Element *> owners;
    // The scans of A and of B that hold the most of the feature pairs t
    // agrees on, by name, into a and b; left as they are where t names no
    // pair of either's scans, or, with keepShared, where a and b already
    // hold one of those pairs beyond any pattern. A join rests on those two
    // scans' features more than on any other two's, and the weighing cuts
    // the placement there. Returns how many of those pairs lie beyond any
    // pattern.
    int mostAgreeing(const SearchGroup &A, const SearchGroup &B, const SearchTriangle &t,
                     const Element *&a, const Element *&b, bool keepShared) const;
};
