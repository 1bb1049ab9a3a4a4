#pragma once

#include "BaseProcessTask.h"
#include "ConstellationFeatures.h"

#include <QHash>
#include <QList>
#include <QMap>
#include <QSet>

#include <opencv2/core/mat.hpp>

#include <memory>

class Element;
class ElementFeature;
class ElementRegistration;
class ElementScan;
class SearchCluster;
class SearchGroup;
class SearchTriangle;

// Target triangles of one shape (two angles and, without scale, the shortest
// edge), in insertion order.
using TriangleBucketMap = QMap<qint64, QList<std::shared_ptr<SearchTriangle>>>;

// Finds which scans of a registration belong together and which of their
// features are one physical point, before any adjustment: the global search
// over a registration element, or the placement of scan features on geodetic
// points for a transformation element. Results are written into the elements.
class ConstellationTask : public BaseProcessTask, public ConstellationFeatures
{
    Q_OBJECT

public:
    // Set on the task when a registration has no datum: fewer than three
    // active geodetic points and no origin scan.
    static constexpr quint32 STATUSERROR_NODATUM = 0x40000000;
    // Set when more than one motion explains the features about equally well
    // (a symmetric or regular layout): the search leaves those scans
    // unjoined, or writes no georeference.
    static constexpr quint32 STATUSERROR_AMBIGUOUS = 0x80000000;
    // Correspondences a placed scan needs before one wrong among them shows:
    // three fix a motion whatever they are worth, a fourth is the first that
    // can disagree with it. A placed scan with fewer, unless three of them
    // carry names given by hand, is weak: the search logs it and its status
    // carries ktdefs::STATUSERROR_NOTENOUTHFEATURES, so the job ends before
    // the adjustment registers it.
    static constexpr int ConfirmingCorrespondences = 4;
    // A placed scan whose turn its correspondences fix, at the features'
    // stated accuracies and through the group's other joins down to its
    // datum, no better than this (radians, the root of the summed variances
    // of its three angles) is weak as well. A firm scan is held to a
    // milliradian at three times this root, so that one beyond it is rare
    // however the variance shares out among the axes: at 0.6 mrad, offices
    // along a corridor, whose turn is fixed to about half a milliradian,
    // left one scan in a hundred beyond a milliradian without the weak bit.
    // Scans tied by spheres along one corridor wall, or by a few close
    // together, stand beyond it.
    static constexpr double WeakTurn = 0.001 / 3.0;
    // Likewise for its place (metres, the root of the summed variances of
    // its three coordinates): a firm scan is held to a decimetre. The far
    // scans of a long row of joins stand beyond it, however many features
    // each join shares.
    static constexpr double WeakShift = 0.1 / 3.0;

    ~ConstellationTask() override;

    static std::shared_ptr<ConstellationTask> getInstance();

    // ---- Global search ----
    void searchGlobalConstellation();
    QList<std::shared_ptr<SearchCluster>>
    buildInitialSearchClusters(std::shared_ptr<ElementRegistration> registration,
                               std::shared_ptr<ElementScan> &originScan);
    // Logs the placed scans of the group that rest on fewer than
    // ConfirmingCorrespondences features named alike by another of its scans
    // or geodetic points, or whose pose rests on a join of three boards
    // (listed in onBoards), or, given the registration whose accuracies and
    // adjustment settings apply, whose turn or place is fixed no better
    // than WeakTurn or WeakShift; and counts them; 0 for a group of one
    // element. The ids of the scans counted go into weak when given.
    static int countWeakScans(const std::shared_ptr<SearchGroup> &group,
                              const QSet<const Element *> &onBoards = {},
                              QSet<qint64> *weak = nullptr,
                              const std::shared_ptr<ElementRegistration> &registration = nullptr);
    // Marks weak the placed scans of group whose place a scan that left
    // contradicted (doubted, with why), where not weak already; counts them.
    static int countDoubtedScans(const std::shared_ptr<SearchGroup> &group,
                                 const QHash<const Element *, QString> &doubted,
                                 QSet<qint64> &weak);
    // The scan ids the last global search on registration that ran to its
    // end left weak; none for a registration no search has run on.
    QSet<qint64> weakScansOf(const std::shared_ptr<ElementRegistration> &registration) const;
    // The scan ids of the weak scans of the last global search, which the
    // user confirms before their poses are taken; read once the task ended.
    QSet<qint64> getWeakScans() const { return weakScans; }
    // Gives the checkerboards of the scans that have no normal one from the
    // points of their scan files in the open project, one file read per
    // scan; returns the number of boards given one.
    static int deriveBoardNormals(const QList<std::shared_ptr<ElementScan>> &scans);
    bool checkClusterListDone(QList<std::shared_ptr<SearchCluster>> clusters);
    // The enabled, non-virtual scans below the registration; unusedFound also
    // when there is only one.
    static QList<std::shared_ptr<ElementScan>>
    getRegistrationScans(std::shared_ptr<ElementRegistration> registration, bool &unusedFound,
                         bool &unregisteredFound);

    // ---- Feature names ----
    // Gives each corner pair of a matched triangle one name; always 3.
    static int reAssignFeatureNames(std::shared_ptr<SearchTriangle> triangle,
                                    QList<std::shared_ptr<Element>> elements);
    // Renames features after the nearest compatible earlier feature within the
    // accuracy tolerance; returns the number of assignments.
    static int assignFeatureNames(QList<std::shared_ptr<Element>> elements, double distanceFactor,
                                  int featureMapping);
    static QList<cv::Mat_<double>> getMotions(QList<std::shared_ptr<ElementFeature>> features,
                                              bool clone);

    // ---- Georeference search ----
    bool searchGeoreferenceConstellation();
    // Candidate motions between two point sets without known correspondences,
    // best first; at most one per reference triangle.
    static QList<std::shared_ptr<SearchTriangle>>
    searchBestFitMultiBucketScale(QList<cv::Mat_<double>> &reference,
                                  QList<cv::Mat_<double>> &target, double maxDist,
                                  double angleResolution, double overlapping, bool scale);
    // Index of the candidate whose motion brings the most target points within
    // maxDist of distinct reference points (then the smallest summed distance);
    // -1 when none qualifies. ambiguous tells whether another candidate
    // pairs the points differently and explains nearly as many.
    static int validateCandidates(QList<std::shared_ptr<SearchTriangle>> &candidates,
                                  QList<cv::Mat_<double>> &reference,
                                  QList<cv::Mat_<double>> &target, double maxDist, bool scale,
                                  bool *ambiguous = nullptr);

protected:
    ConstellationTask();
    void run() override;

private:
    QSet<qint64> weakScans;
    // What a search of a registration left weak, among which scans (each
    // with the features it brought): a later search on those scans or fewer,
    // with those features or fewer, adds no evidence for them, so it keeps
    // them weak where it places them (the scans that saw the difference
    // between two copies may be the ones disabled since).
    struct SearchDoubt
    {
        std::weak_ptr<ElementRegistration> registration;
        QHash<qint64, int> among;
        QSet<qint64> weak;
    };
    std::vector<SearchDoubt> doubts;
    // Marks weak, in weakScans, the placed scans that rest on three boards
    // (not tied to their datum in ties), that their correspondences fix too
    // loosely, that a scan that left contradicted (doubted), or that an
    // earlier search on these scans left weak; counts them.
    int markWeakScans(const std::shared_ptr<ElementRegistration> &registration,
                      const QList<std::shared_ptr<SearchCluster>> &clusters,
                      const QHash<const Element *, const Element *> &ties,
                      const QHash<const Element *, QString> &doubted);
    // Marks weak the placed scans an earlier search on these scans or more
    // left weak, records this search's, and counts those it marked.
    int keepEarlierDoubt(const std::shared_ptr<ElementRegistration> &registration,
                         const QList<std::shared_ptr<SearchCluster>> &clusters);
};

// Files every triangle of the points under its shape key; triangles whose
// shortest edge is below a non-zero lengthStep are left out.
void buildTriangleBuckets(QList<cv::Mat_<double>> &points, double lengthStep,
                          double angleResolution, TriangleBucketMap &buckets);
// Key of a triangle prepared by orient(true) and sortByEdgeLength().
qint64 triangleShapeKey(const SearchTriangle &triangle, double angleResolution, double lengthStep);
