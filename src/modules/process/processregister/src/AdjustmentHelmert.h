#pragma once

#include "CStatus.h"

#include <QHash>
#include <QList>
#include <QMap>
#include <QThread>

#include <Eigen/SparseCore>

#include <opencv2/core/mat.hpp>

#include <memory>

class ElementFeature;
class ElementGHMBase;
class ElementRegistration;
class ElementScan;
class NnSolver;

// The first parameter row of every usable scan (none of Disabled, Unused,
// Virtual): 6 * k for the k-th of the list, each scan once. Visited in that
// order, never in the order of the objects' addresses: the observations are
// summed, the origin chosen and the imprecise scans named the same way in
// every run.
class ScanIndexMap
{
public:
    struct Entry
    {
        std::shared_ptr<ElementScan> scan;
        int row;
    };

    explicit ScanIndexMap(const QList<std::shared_ptr<ElementScan>> &scans);

    std::vector<Entry>::const_iterator begin() const { return entries.cbegin(); }
    std::vector<Entry>::const_iterator end() const { return entries.cend(); }
    int size() const { return static_cast<int>(entries.size()); }
    bool isEmpty() const { return entries.empty(); }
    int value(const std::shared_ptr<ElementScan> &scan, int absent = 0) const;
    QList<std::shared_ptr<ElementScan>> keys() const;

private:
    std::vector<Entry> entries;
    QHash<const ElementScan *, int> rows;
};

ScanIndexMap getScanIndexMap(const QList<std::shared_ptr<ElementScan>> &scans);

// Weighted squared residuals of all observations after the update dx * factor
// (which renews the residuals of the enabled ones), on up to threads workers:
// the same bits on any number.
double computeResidualSquareSum(QList<std::shared_ptr<ElementGHMBase>> observations,
                                cv::Mat_<double> dx, double factor, int threads = 1);

// What a registration states of every scan it Registers without the weak
// bit: its pose within a milliradian and a decimetre of the truth.
struct StatedPrecision
{
    // The bounds: radians of turn, metres of shift.
    double turn = 0.001;
    double shift = 0.1;
    // Held at this many standard deviations of the adjustment's
    // a-posteriori covariance (the roots of the summed variances of the
    // scan's three angles and of its three coordinates), so that a scan
    // beyond a bound is rare however the variance shares out among the
    // axes; a scan fixed worse is in doubt, as the far end of a long chain
    // of joins is, however many features each join shares.
    double sigmas = 3.0;
};

// Iterated Gauss-Helmert adjustment of scan poses (6 parameters each), tie
// points (one per feature name) and, from three on, geodetic points. Runs on a
// thread of its own; writes poses, pose covariances, residuals and the result
// record into the elements only when it ends with a usable solution.
class AdjustmentHelmert : public QThread, public CStatusAdapter
{
    Q_OBJECT

public:
    explicit AdjustmentHelmert(std::shared_ptr<ElementRegistration> registration);
    ~AdjustmentHelmert() override;

    virtual QList<std::shared_ptr<ElementScan>> getScans() const { return scans; }
    virtual void setScans(QList<std::shared_ptr<ElementScan>> value) { scans = value; }
    virtual QList<std::shared_ptr<ElementFeature>> getFeatures() const { return features; }
    virtual void setFeatures(QList<std::shared_ptr<ElementFeature>> value) { features = value; }
    virtual QList<std::shared_ptr<ElementFeature>> getGeodetics() const { return geodetics; }
    virtual void setGeodetics(QList<std::shared_ptr<ElementFeature>> value) { geodetics = value; }
    virtual bool getScaleCovariance() const { return scaleCovariance; }
    virtual void setScaleCovariance(bool value) { scaleCovariance = value; }
    // Workers of the normal equations, the residuals and the covariance
    // (every core for 0); the result does not depend on them.
    virtual void setThreads(int value) { threads = value; }

    // One observation per geodetic point (from three on), datum or
    // stabilising pose, inclinometer and feature; true also after a stop.
    bool prepareConstraints();
    // Approximate parameters: the scans' poses and the mean transformed
    // position of every point; after prepareConstraints.
    cv::Mat_<double> buildApproxVector();
    // N = sum JA' W JA and b = sum JA' W cg of the enabled observations at x;
    // false, with N and b untouched, when a stop was requested.
    bool buildNormalEquationSystemSparse(cv::Mat_<double> x, Eigen::SparseMatrix<double> &N,
                                         cv::Mat_<double> &b);

    // Each scan's own 6 x 6 block of the covariance of the scan poses (rows
    // 6k to 6k + 5 for the scan at index k of the scan index map) that the
    // observations at their stated accuracies give at the scans' present
    // poses: how well the features determine each pose before any
    // adjustment. Adjusts nothing and writes nothing; empty when some pose
    // is not determined. Call on an object that has not prepared its
    // observations.
    cv::Mat_<double> poseCovariance();
    // The scans' poses that the observations fit best, iterated from the
    // present ones as the adjustment iterates, for a caller that wants only
    // the poses: nothing is written, not even into the scans. Empty when the
    // iterations do not converge to a usable solution. Call on an object that
    // has not prepared its observations.
    QHash<const ElementScan *, cv::Mat> refinedPoses();

    const QList<std::shared_ptr<ElementGHMBase>> &getObservations() const { return observations; }

    // A scan the finished run fixes worse than StatedPrecision, with the
    // roots of its a-posteriori variances (radians, metres) relative to the
    // datum, the variance factor taken at least as one: the stated
    // accuracies are the least doubt a pose carries.
    struct Imprecise
    {
        std::shared_ptr<ElementScan> scan;
        double turn = 0.0, shift = 0.0;
    };
    // Empty until a run has written its results.
    QList<Imprecise> getImpreciseScans() const { return imprecise; }

protected:
    void run() override;

private:
    // The iterations and the write-back; false when nothing was written.
    bool adjust();
    // Every observation linearised at x, its residuals those of no update.
    void linearise(const cv::Mat_<double> &x);
    int workers() const;
    enum class Steps
    {
        Converged,
        Stopped,
        Singular,
        None,
        NotConverged
    };
    // Gauss-Newton steps from x, after prepareConstraints, until the update
    // is negligible or the registration's iterations are spent; x, N, the
    // solver, the residual square sum and the steps taken are those of the
    // last step.
    Steps iterate(cv::Mat_<double> &x, Eigen::SparseMatrix<double> &N, NnSolver &solver,
                  double &omega, int &it);
    // The scans whose block of Q, the unscaled covariance of a finished
    // run, times the variance factor s0sq (at least one) is beyond the
    // stated precision.
    QList<Imprecise> impreciseScans(const cv::Mat_<double> &Q, double s0sq) const;

    QList<std::shared_ptr<ElementScan>> scans;
    QList<std::shared_ptr<ElementFeature>> features;
    QList<std::shared_ptr<ElementFeature>> geodetics;
    bool scaleCovariance = true;
    int threads = 0;
    std::shared_ptr<ElementRegistration> registration;
    QList<std::shared_ptr<ElementGHMBase>> observations;
    QList<Imprecise> imprecise;
};
