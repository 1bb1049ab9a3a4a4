#pragma once

#include "CStatus.h"

#include <QHash>
#include <QList>
#include <QObject>
#include <QPair>
#include <QSet>
#include <QString>

#include <opencv2/core/mat.hpp>

#include <functional>
#include <memory>
#include <vector>

class Element;
class ElementFeature;
class ElementRegistration;
class ElementScan;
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
    // Whether some round of the last merge left two groups unjoined because
    // more than one motion explained their features about equally well.
    bool isAmbiguous() const { return ambiguous; }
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
    // The tie root shared by the elements that hold the triangle's corners;
    // null when they lie on scans tied to each other by no firm join.
    static const Element *cornerRoot(const Ties &ties, const SearchTriangle &triangle);

    QList<std::shared_ptr<SearchGroup>> groups;
    std::shared_ptr<ElementRegistration> registration;

protected:
    // The outcome of the best-fit search of one pair of groups (i < j): its
    // best triangle (null for none) and whether it was refused as ambiguous.
    struct PairSearch
    {
        int i = 0, j = 0;
        std::shared_ptr<SearchTriangle> best;
        bool twofold = false;
        // The rival of a twofold outcome.
        std::shared_ptr<SearchTriangle> rival;
        bool searched = false, complete = false;
        // Every motion between the two that agrees on four features or
        // more, when each group is a single scan.
        QList<std::shared_ptr<SearchTriangle>> strong;
        // The strong motions of an outcome that joined nothing.
        QList<std::shared_ptr<SearchTriangle>> refused;
    };
    struct PairResult
    {
        std::shared_ptr<SearchTriangle> best, rival;
        bool twofold = false;
    };
    // Outcomes of pairs whose groups have not changed since they were
    // searched, by the pair's groups.
    using PairResults = QHash<QPair<const SearchGroup *, const SearchGroup *>, PairResult>;
    // The best-fit searches of all pairs of the current groups in pair order,
    // those of known pairs taken from known, which gains the new ones; a pair
    // not reached before a stop request stays unsearched.
    std::vector<PairSearch> searchAllPairs(PairResults &known, double D, double L, double W, int K);

    // After a merge that met an ambiguity and left groups apart: the scans
    // of a datum group not tied to its datum by joins made without a rival
    // leave it, each as a group of its own, and the log names them with the
    // rival that could change their pose.
    void leaveDoubtfulApart();

    // A motion between two scans that agrees on four well-shaped feature
    // pairs or more, as the search of the two scans alone found it: one
    // explanation of what they saw, whatever the search made of it.
    struct StrongMatch
    {
        std::shared_ptr<ElementScan> a, b;
        QList<QPair<std::shared_ptr<ElementFeature>, std::shared_ptr<ElementFeature>>> pairs;
        // b's scan coordinates into a's.
        cv::Mat_<double> motion;
        double tolerance2 = 0.0;
    };
    void keepStrongMatches(const PairSearch &ps);
    // A join on four features close together turns what it places only as
    // well as their spread allows, so it ties nothing firmly when made: the
    // scans it placed are reported weak, unless the features the two sides
    // share in the end (named alike by later joins) spread widely.
    struct NarrowJoin
    {
        QList<std::shared_ptr<Element>> own, joined;
        std::shared_ptr<SearchTriangle> triangle;
    };
    std::vector<NarrowJoin> narrowJoins;
    void tieWidelySharedJoins();
    // After the merge: every strong match between two scans of a datum group
    // that the placed poses contradict means the layout has a second
    // explanation. Each scan whose pose rests on a join along the chain of
    // joins between the two (the side of the join away from the datum)
    // leaves the group, and the log names both motions.
    void leaveContradictedApart();
    // Leaves apart, by leaveBetween, the scans of a placed group whose
    // features the final poses bring where another scan of it looked.
    static void leaveUnseenApart(
        const SearchGroup &group, const QHash<const Element *, int> &depth,
        const std::function<void(const Element *, const Element *, const QString &)> &leaveBetween);
    // The scans of datum groups listed in why leave them, each as a group
    // of its own, with the reason in the log.
    void takeApart(const QHash<const Element *, QString> &why);
    // Features of a pattern met at two places that are not one: paired by a
    // strong motion that the search refused or the final poses contradict.
    // A join resting on such features alone is a guess among the places of
    // the pattern, however well the join itself fits: identical rooms
    // stack on each other with no rival, since the room a scan truly stood
    // in is no motion between the two.
    QSet<const ElementFeature *> repeated;
    void keepRefusedPatterns(const PairSearch &ps);
    // After the other checks: each scan of a datum group that shares fewer
    // than three features with the rest of it, not counting repeated ones,
    // leaves it, until every scan that stays shares three.
    void leaveRepeatedApart();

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
    // The merge round under way and the rounds at most, for the progress.
    int roundStep = 0, roundSteps = 1;
    bool ambiguous = false;
    // Triangles found by searchBoards, which join without a fourth feature.
    QSet<const SearchTriangle *> boardTriangles;
    std::shared_ptr<Ties> ties;
    // Elements tied together by joins no rival could change (by their
    // representative), and for the others the rival their joins met.
    QHash<const Element *, const Element *> trusted;
    QHash<const Element *, QString> doubts;
    std::vector<StrongMatch> strongMatches;
    // The joins of the merge as the elements that hold the corners of their
    // triangles on either side, and the owner of every feature.
    std::vector<std::pair<const Element *, const Element *>> joinEdges;
    QHash<const ElementFeature *, const Element *> owners;
    const Element *trustedRoot(const Element *e);
};
