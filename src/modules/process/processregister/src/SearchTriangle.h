#pragma once

#include "geometry/Triangle.h"

#include <QList>
#include <QPair>
#include <QVector>

#include <opencv2/core.hpp>

#include <memory>
#include <vector>

class Element;
class ElementFeature;
class SearchTriangle;

// One triangle's agreeing pairs indexed by either point, built once to
// compare many others with it: the search of two large groups on a regular
// site compares each of thousands of motions with the others.
class PairIndex
{
public:
    PairIndex() = default;
    explicit PairIndex(const SearchTriangle &triangle) { assign(triangle); }
    void assign(const SearchTriangle &triangle);
    // Whether the indexed triangle and the other pair more points
    // differently than alike (two hypotheses), or more alike than
    // differently (one hypothesis).
    bool contradicts(const SearchTriangle &other) const;
    bool pairsAlike(const SearchTriangle &other) const;

private:
    // How many of the other's pairs the indexed triangle pairs alike, and how
    // many it pairs with another point.
    void compare(const SearchTriangle &other, int &shared, int &differing) const;
    struct Keyed
    {
        int key, order, value;
        bool operator<(const Keyed &o) const
        {
            return key != o.key ? key < o.key : order < o.order;
        }
    };
    std::vector<Keyed> partnerOf, ownOf;
};

// A candidate match of the constellation search: three points of one point set
// (or three features of one search group) paired corner by corner with the
// triangle of the other set in reference. The cost rates the match (smaller is
// better) and is 0 until a search has validated it.
class SearchTriangle : public Triangle
{
public:
    SearchTriangle();
    ~SearchTriangle() override;

    void print(QString title = QString()) override;

    std::shared_ptr<SearchTriangle> reference;
    std::shared_ptr<ElementFeature> featureA;
    std::shared_ptr<ElementFeature> featureB;
    std::shared_ptr<ElementFeature> featureC;

    // Filled by the validation: the pairs (own index, partner index) of
    // points that agree under the triangle's motion, its own three corners
    // among them, and how many of those pairs lie beyond the corners.
    QVector<QPair<int, int>> agreeing;
    int support = 0;
    // The positions of those pairs as the validation saw them (own, then
    // partner), so the join's motion rests on all of them, not on three;
    // not a number where the validation had no position. Held as plain
    // triples: a search keeps thousands of triangles on a regular site.
    QVector<cv::Vec3d> agreeingOwn, agreeingPartner;
    // Features the motion brings into the region the other group's scans
    // observed (within the range at which they saw features) where that group
    // has none, counted both ways. A wrong motion of a regular part brings
    // the layout's other features where nothing was seen.
    int unmatched = 0;
    // More unmatched than agreeing, or two features unmatched between two
    // scans the motion puts on one spot: never joined, but still a hypothesis
    // the points allow, so it is a rival of the others.
    bool refuted = false;
    // The features seen from one spot that the other scan there did not see,
    // where the motion puts two scans on one spot and no more features are
    // unmatched than agree: what speaks against it as a rival.
    int spotUnseen = 0;
    // Where all of that was seen from one spot by one scan of each group,
    // those two scans (own, partner); null otherwise. A group that fits the
    // other but for one scan standing on another's spot may hold that one
    // scan on a wrong join of its own.
    const Element *spotOwn = nullptr, *spotPartner = nullptr;

    // Whether the two pair more points differently than alike: they are two
    // hypotheses, not two triangles of one.
    bool contradicts(const SearchTriangle &other) const;
    // Whether a candidate of the list contradicts the chosen one while
    // explaining at least half as many points beyond its own corners: the
    // points are then too regular to tell the hypotheses apart, and
    // choosing the better one would be a guess.
    static bool hasRival(const QList<std::shared_ptr<SearchTriangle>> &candidates, int chosen);
    // The index of the first such candidate; -1 for none.
    static int findRival(const QList<std::shared_ptr<SearchTriangle>> &candidates, int chosen);
};

// Angle in radians between the first three components of two vectors; 0 when
// either has zero length.
double vectorAngle(cv::Mat_<double> a, cv::Mat_<double> b);
