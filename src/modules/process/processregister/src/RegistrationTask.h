#pragma once

#include "AdjustmentHelmert.h"
#include "BaseProcessTask.h"

#include <QHash>
#include <QList>
#include <QMap>
#include <QPair>
#include <QSet>

#include <opencv2/core/mat.hpp>

#include <memory>
#include <vector>

class ElementFeature;
class ElementGHMBase;
class ElementGHMCorresRelative12;
class ElementRegistration;
class ElementScan;

// Adjusts the scans, features and geodetic points of a registration element
// by least squares on a thread of its own (AdjustmentHelmert) and leaves the
// poses, covariances and residuals in the elements. The starter sets the
// registration element with setElement and fills scans and geodetics. The
// static relative orientations also serve the constellation search and the
// registration views; they keep no state and run on any thread.
class RegistrationTask : public BaseProcessTask
{
    Q_OBJECT

public:
    ~RegistrationTask() override;

    static std::shared_ptr<RegistrationTask> getInstance();

    // Marks what cannot take part in a run: features without a partner and
    // geodetic points seen by no feature get Unused, scans without a pose or
    // with fewer than three usable sphere, target or point features get the
    // scan's Unused bit; a single remaining scan, or the origin scan when no
    // other is usable, may run alone. Manual and Disabled bits are kept.
    static void checkUsed(QList<std::shared_ptr<ElementScan>> &scans,
                          QList<std::shared_ptr<ElementFeature>> &geodetics);

    // Variance factor of each observation family (keyed by the pose, tilt,
    // sphere, target, point and geodetic type ids) from the residuals and
    // the unscaled parameter covariance of a finished adjustment. A family
    // without observations or without redundancy has no entry.
    static QMap<int, double>
    computeVarianceComponents(QList<std::shared_ptr<ElementGHMBase>> &observations,
                              cv::Mat_<double> &parameterCovariance);

    // Rigid motion mapping the first 4 x N set of homogeneous points onto the
    // second. The covariance lists are empty (equal weights) or hold one 3 x 3
    // matrix per column. The residuals become 6 x N (first point, then second).
    // Empty when no motion follows from the points: fewer than three, counts
    // that differ, collinear or coincident points, or covariance lists of the
    // wrong length.
    static std::shared_ptr<ElementGHMCorresRelative12>
    computeCorresRelative(cv::Mat_<double> &first, cv::Mat_<double> &second,
                          cv::Mat_<double> &residuals, QList<cv::Mat_<double>> firstCov,
                          QList<cv::Mat_<double>> secondCov);
    // As computeCorresRelative with a uniform scale as seventh parameter.
    static std::shared_ptr<ElementGHMCorresRelative12>
    computeCorresRelativeScale(cv::Mat_<double> &first, cv::Mat_<double> &second,
                               cv::Mat_<double> &residuals, QList<cv::Mat_<double>> firstCov,
                               QList<cv::Mat_<double>> secondCov);
    // Rigid motion from scan A's coordinates into scan B's from same-named
    // feature pairs; empty for fewer than three pairs, a pair that does not
    // hold one feature of each scan, or a failed estimation.
    static std::shared_ptr<ElementGHMCorresRelative12> createCorresRelative(
        std::shared_ptr<ElementScan> scanA, std::shared_ptr<ElementScan> scanB,
        QList<QPair<std::shared_ptr<ElementFeature>, std::shared_ptr<ElementFeature>>> pairs);
    // Solves [A B; B' C] (x1; x2) = (a; c), C block diagonal in 3 x 3 blocks,
    // through the Schur complement; a plain solve of A x = a when B, C or c is
    // empty. Empty when the system cannot be solved.
    static cv::Mat_<double> solveSchur(cv::Mat_<double> &A, cv::Mat_<double> &a,
                                       const cv::Mat_<double> &B, const cv::Mat_<double> &C,
                                       const cv::Mat_<double> &c);

    std::shared_ptr<ElementRegistration> registration;
    QList<std::shared_ptr<ElementScan>> scans;
    QList<std::shared_ptr<ElementFeature>> geodetics;
    // The ids of the scans that the search before the run left weak or
    // ambiguous, filled by the starter as it fills scans; empty for none.
    // The run empties it.
    QSet<qint64> doubtful;

    // The ids of the scans the last run Registered in doubt, named in its
    // log, when its code carries ktdefs::STATUSERROR_NOTENOUTHFEATURES:
    // those the search left in doubt, before this run or before an earlier
    // run on these scans or more, those this run places further from such an
    // earlier run than both state, and those the adjustment fixes worse
    // than the registration states (StatedPrecision). Read once the task
    // ended.
    QSet<qint64> getWeakScans() const { return weakScans; }

protected:
    void run() override;

private:
    RegistrationTask();
    void runScanRegistration();
    // Names the adjusted scans in doubt, gives the run the weak bit when
    // there are any, and keeps them for a later run on these scans.
    void declareDoubt(const QList<std::shared_ptr<ElementScan>> &adjusted,
                      const QList<AdjustmentHelmert::Imprecise> &imprecise);

    QSet<qint64> weakScans;
    // A later run on the same scans or fewer cannot lift a doubt: taking
    // scans away adds no evidence for those kept. A record holds the
    // registration, the scans of its last run, those it left in doubt for
    // the search's word or for moving, and where it placed each; one for
    // every registration, so that adjusting another between two runs of one
    // keeps the first's word.
    struct Doubt
    {
        std::weak_ptr<ElementRegistration> registration;
        QSet<qint64> among, scans;
        QHash<qint64, cv::Mat> poses;
    };
    std::vector<Doubt> doubts;
    // The record of the registration of this run, made empty where it has
    // none; those of registrations gone are dropped.
    Doubt &doubtOfRun();
};
