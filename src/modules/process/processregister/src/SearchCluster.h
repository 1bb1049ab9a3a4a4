#pragma once

#include "CStatus.h"

#include <QHash>
#include <QList>
#include <QObject>
#include <QPair>
#include <QString>

#include <opencv2/core/mat.hpp>

#include <memory>
#include <vector>

class Element;
class ElementRegistration;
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

    QString name;
    bool ambiguous = false;
    // Elements tied together by joins no rival could change (by their
    // representative), and for the others the rival their joins met.
    QHash<const Element *, const Element *> trusted;
    QHash<const Element *, QString> doubts;
    const Element *trustedRoot(const Element *e);
};
