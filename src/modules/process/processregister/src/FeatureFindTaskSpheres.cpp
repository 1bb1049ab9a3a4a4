/*
 * Finds target spheres of known radii in a laser scan and hands them to the feature-find job. Two
 * image filters turn the panorama into candidates, worker threads fit each candidate once per
 * search radius, and the best non-overlapping results are kept. A fit reads 3D points from the
 * panorama cache, estimates the centre by iterative least squares with the radius held fixed, and
 * reports its quality as Sig0. That value, together with the position, carries success or failure
 * from step to step. Settings such as the point sigma and the radii must be in place before the
 * workers start, because they share them.
 */
#include "FeatureFindTask.h"

#include "CCommand.h"
#include "CFilterFindSphereCand.h"
#include "CImgCache.h"
#include "PanoramaWrap.h"
#include "ParallelWorkers.h"
#include "elements/ElementFactory.h"
#include "elements/ElementFeatureFind.h"
#include "elements/ElementFeatures.h"
#include "elements/ElementRegisterScan.h"
#include "foundation/cputimer.h"
#include "foundation/ktdefsHelper.h"
#include "matrix/matrixGeom.h"
#include "matrix/matrixhelp.h"
#include "matrix/matrixhelpSeq.h"

#include <QDebug>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <mutex>
#include <numeric>
#include <random>
#include <vector>

namespace {

// Sig0 of a sphere that was not fitted; stored files carry the same value.
constexpr double kNotFitted = 1.6179238213760842e308;
// Upper bound on the points per fit. It limits the cost of fitSphere, which visits each point
// twice per iteration.
constexpr int kMaxFitPoints = 1000;
// Half the side of the window the precise position searches.
constexpr int kUVHalf = 20;
// Largest factor by which a rectangle widens towards the zenith.
constexpr double kMaxWidening = 5;

// Shared by the worker threads, hence atomic. The function-local static is initialised on first
// use, so no static initialisation order matters.
std::atomic<quint32> &randomSeed()
{
    static std::atomic<quint32> seed{0};
    return seed;
}

// A fitted sphere: a finite centre, radius and Sig0. A NaN anywhere would
// pass every comparison meant to reject it.
bool isFitted(const std::shared_ptr<ElementSphereFeature> &s)
{
    if (!s)
        return false;
    const cv::Mat p = s->getPosition();
    // kNotFitted is itself finite, so this test does not catch it. An unfitted sphere is
    // recognised by its empty position here, or by the Sig0 limit in filterBestSphereCandidates.
    if (p.empty() || p.total() < 3 || !std::isfinite(s->getRadius()) ||
        !std::isfinite(s->getSig0()))
        return false;
    cv::Mat d;
    p.reshape(1, int(p.total())).convertTo(d, CV_64F);
    return cv::checkRange(d);
}

// Puts a sphere into the state that later steps read as a failed fit. Position and points are
// cleared as well as Sig0, because isFitted looks at the position and runCheckSphereFit also at
// the points.
void markNotFitted(ElementSphereFeature &s)
{
    s.setSig0(kNotFitted);
    s.setPosition(cv::Mat());
    s.setSpherePoints(cv::Mat());
}

// Angle difference folded into (-pi, pi]: azimuths meet across the seam.
double angleDiff(double a, double b)
{
    // For a = 3.1 and b = -3.1 the plain difference is 6.2, but the result is 6.2 - 6.283 =
    // -0.083, the short way round.
    double d = std::remainder(a - b, 2 * M_PI);
    return d;
}

// n distinct columns of m, the same for the same points and seed.
cv::Mat randomSubset(const cv::Mat &m, int n)
{
    const quint32 seed = randomSeed().load();
    // The points themselves enter the seed, so that the draw does not depend
    // on which thread fits which candidate first, nor on the run.
    quint32 s = seed ^ quint32(m.cols);
    if (m.cols > 0 && m.rows >= 3) {
        const double v = m.at<double>(0, 0) * 1e6 + m.at<double>(1, 0) * 1e3 + m.at<double>(2, 0);
        // The remainder by 4e9 keeps the number below 2^32, so the conversion to 32 bits loses
        // nothing.
        s ^= quint32(std::llround(std::fmod(std::abs(v), 4e9)));
    }
    std::mt19937 generator(s);
    std::vector<int> index(size_t(m.cols));
    std::iota(index.begin(), index.end(), 0);
    // A partial shuffle: step i swaps a random entry from the rest, i to the end, into place i.
    // Entries already drawn are never picked again, so the columns are distinct without a retry
    // loop.
    for (int i = 0; i < n; ++i) {
        std::uniform_int_distribution<int> pick(i, m.cols - 1);
        std::swap(index[size_t(i)], index[size_t(pick(generator))]);
    }
    cv::Mat result(m.rows, n, m.type());
    for (int i = 0; i < n; ++i)
        m.col(index[size_t(i)]).copyTo(result.col(i));
    return result;
}

} // namespace

// Affects the draws made after the call. For repeatable results set it before a run, not while
// workers are fitting.
void FeatureFindTask::setRandomSeed(quint32 seed)
{
    randomSeed().store(seed);
}

double sumAbs(const cv::Mat &m)
{
    if (m.empty())
        return 0;
    // cv::sum works per channel and only channel 0 is returned, so this is meant for
    // single-channel matrices such as the parameter step in fitSphere.
    return cv::sum(cv::abs(m))[0];
}

// ---------------------------------------------------------------- search

double FeatureFindTask::getSphereMaximumDistance()
{
    // The column count of the scan is preferred. Only without one is the width taken from the
    // tiles in the cache.
    int W = scan && scan->getColCount() > 0 ? int(scan->getColCount()) : 0;
    if (W <= 0 && imgCache) {
        qint64 x0 = 0, y0 = 0, x1 = -1, y1 = -1;
        if (imgCache->getArea(x0, y0, x1, y1, ktdefs::TCL_PANODEPTH, QRectF())) {
            const QSize t = imgCache->getTileSize(ktdefs::TCL_PANODEPTH);
            // x1 and y1 are the last tiles, inclusive, hence the + 1. The initial -1 gives a width
            // of zero.
            W = int(QRectF(QPointF(t.width() * x0, t.height() * y0),
                           QPointF(t.width() * (x1 + 1), t.height() * (y1 + 1)))
                        .normalized()
                        .width());
        }
    }
    double maxRad = -kNotFitted;
    for (double r : std::as_const(searchRadii))
        maxRad = std::max(maxRad, r);
    qDebug() << "MaxRad: " << maxRad << searchRadii;
    // Without a width there is no angle per column, and -1 is returned in place of a distance.
    if (W <= 0)
        return -1;
    // The distance at which the largest radius still covers 2.5 columns. With W = 10000, 2.5
    // columns are 0.00157 rad, so a radius of 0.07 gives about 44.6.
    const double d = maxRad / std::tan(2.5 * 2 * M_PI / W);
    qDebug() << "MaxDist: " << d;
    return d;
}

// Runs the whole search: candidate pixels, a correlation check, parallel fits, selection, and a
// comparison with spheres already attached to the scan. The result is appended to foundFeatures of
// the job; nothing is attached to the scan here.
void FeatureFindTask::runFindSpheres()
{
    TicTocHelper timer(QStringLiteral("Find All Spheres"));
    qDebug().noquote() << QString(47, QLatin1Char('+'));
    qDebug() << "Scan             : " << (scan ? scan->getName() : QString());
    qDebug() << "SpherePointsSigma: " << spherePointsSigma;
    qDebug() << "OutLierRadiusFac : " << outlierRadiusFactor;
    qDebug() << "CorrelationNumber: " << correlationNumber;
    qDebug() << "Correlation      : " << correlationThreshold;
    auto job = std::dynamic_pointer_cast<ElementFeatureFind>(getElement());
    if (!job || !scan || !imgCache)
        return;
    // The sigma of the job replaces the member before any fit starts. It serves as the fallback
    // accuracy in fitSphere and sets the rejection limit in filterBestSphereCandidates.
    spherePointsSigma = job->getScanPointStd();

    auto command = std::make_shared<CCommand>(imgCache, CommandType::Plain);
    setStatus(tr("Find Features"), 3, 3);
    QList<QPointF> pixels;
    {
        auto filter = std::make_shared<CFilterFindSphereCand>(QStringLiteral("FindSphereCand"));
        StatusSlaveHelper link(this, filter);
        filter->setThreads(getThreads());
        filter->setSourceLayer(ktdefs::TCL_PANODEPTH);
        filter->setElement(scan);
        filter->MaxDist = getSphereMaximumDistance();
        filter->compute(command);
        // The pixels are copied out because the filter goes out of scope at the end of this block,
        // and the next filter starts from them.
        pixels = filter->candidatePoints;
        qDebug() << "CFilterFindSphereCand: " << pixels.size();
    }
    QList<std::shared_ptr<ElementSphereFeature>> L;
    {
        auto filter =
            std::make_shared<CFilterFastSphereChecker>(QStringLiteral("FastSphereChecker"));
        StatusSlaveHelper link(this, filter);
        filter->setThreads(getThreads());
        filter->setElement(scan);
        filter->setSourceLayer(ktdefs::TCL_PANODEPTH);
        filter->candidatePoints = pixels;
        filter->CorrTh = correlationThreshold;
        filter->CorrThNum = double(correlationNumber);
        filter->compute(command);
        L = filter->candidates;
    }

    const int n = L.size();
    const int T = std::max(1, getThreads());
    qDebug() << "Number of candidates to Check: " << n << "in parallel Threads: " << T;
    std::mutex prepare, progress;
    int counter = 0;
    // A local copy, so that the workers hand out the same radii whatever happens to the member
    // meanwhile.
    const QVector<double> radii = searchRadii;
    std::atomic<int> next{0};
    // The lambda refers to locals, and L is filtered right afterwards, so this relies on
    // runWorkers returning only when its workers have finished.
    runWorkers(T, [&](int, int) {
        // Each worker takes the next entry: their costs differ too much
        // for equal shares to end together.
        for (int i = next++; i < n; i = next++) {
            {
                std::lock_guard<std::mutex> lock(prepare);
                // runCheckSphereFit makes one hypothesis per search radius, so the list must be
                // set before it runs. The radius starts at 0 and is filled from the winning
                // hypothesis.
                L[i]->setSearchRadii(radii);
                L[i]->setRadius(0);
                qDebug() << "Fit One: " << i << " of " << n;
            }
            // The return value is not needed: a failed candidate keeps Sig0 at kNotFitted and is
            // dropped by filterBestSphereCandidates.
            runCheckSphereFit(L[i]);
            {
                std::lock_guard<std::mutex> lock(progress);
                ++counter;
                setStatus(tr("Sphere %1 of %2").arg(counter).arg(n), float(counter), float(n));
            }
            // Checked after a fit, so a fit in progress is completed. The selection below still
            // runs after a stop.
            if (isTryStop())
                break;
        }
    });

    filterBestSphereCandidates(L, job->getMaxNumSpheres());
    for (int i = 0; i < L.size(); ++i)
        qDebug() << i << " Cand Sigma/cx/cy: " << L[i]->getSig0() << " / " << L[i]->getCorrelation()
                 << " / " << L[i]->getCorrelation2();
    qDebug() << "Number of Spheres already attached to Scan: "
             << scan->getChildren(ElementType::SphereFeature, false).size();
    qDebug() << "New: " << L.size();

    // Walks backwards because filterBestSphereCandidates fills its list from the end of the sorted
    // order. The features therefore reach the job in sorted order.
    for (int i = L.size() - 1; i >= 0; --i) {
        const std::shared_ptr<ElementSphereFeature> &c = L[i];
        if (c->getPosition().empty())
            continue;
        bool taken = false;
        for (const std::shared_ptr<Element> &child :
             scan->getChildren(ElementType::SphereFeature, false)) {
            auto attached = std::dynamic_pointer_cast<ElementSphereFeature>(child);
            // An attached sphere without a position cannot be compared and so blocks no candidate.
            if (!attached || attached->getPosition().empty()) {
                qDebug() << " Empty Sphere";
                continue;
            }
            const double ra = attached->getRadius(), rc = c->getRadius();
            // Compared in squares, which avoids a root. Two radii of 0.1 give 0.02, so the spheres
            // count as the same place when their centres are closer than about 0.141, not already
            // when they touch at 0.2.
            if (ra * ra + rc * rc > positionDistance2(attached->getPosition(), c->getPosition())) {
                qDebug() << "Already a sphere there";
                taken = true;
                break;
            }
        }
        if (taken)
            continue;
        job->foundFeatures << c;
        qDebug() << "Add Sphere: " << c->getRadius() << " m ID = " << c->getFeatureId()
                 << c->getUuid().toString();
    }
    // Covers the complete list of the job, including entries it held before this run.
    for (const std::shared_ptr<ElementFeature> &f : std::as_const(job->foundFeatures))
        adjustFeatureRect(scan, f, imgCache);
}

// Reduces L in place in three passes: unfitted or inaccurate candidates go first, then overlaps,
// then whatever exceeds maxCount. The overlap pass reads positions and Sig0 without checks, so it
// depends on the first pass.
void FeatureFindTask::filterBestSphereCandidates(QList<std::shared_ptr<ElementSphereFeature>> &L,
                                                 int maxCount)
{
    if (L.isEmpty())
        return;
    const double th = 2 * spherePointsSigma;
    TicTocHelper timer(QStringLiteral("Filter best #%1 of %2 - SigTh = %3")
                           .arg(maxCount)
                           .arg(L.size())
                           .arg(th, 0, 'g'));
    // Backwards, so that removeAt does not shift entries still to be visited.
    for (int i = L.size() - 1; i >= 0; --i) {
        // With a point sigma of 0.002 the limit is 0.004. The negated comparison also rejects a
        // Sig0 that is not a number, and isFitted comes first because an entry may be null.
        if (!isFitted(L[i]) || !(L[i]->getSig0() <= th)) {
            qDebug() << "Remove Candiate Sig: " << (L[i] ? L[i]->getSig0() : kNotFitted) << " > "
                     << th;
            L.removeAt(i);
        }
    }
    if (L.isEmpty()) {
        qDebug() << "No Sphere Candidates anymore";
        return;
    }
    // Of two overlapping candidates the worse goes; the survivor moves to
    // the lower index and meets the earlier ones when the outer loop gets
    // there.
    for (int n = L.size() - 1; n >= 0; --n) {
        // A copy of the pointer, not a reference into the list: the log line below still reads A
        // after the swap has moved it.
        const std::shared_ptr<ElementSphereFeature> A = L[n];
        for (int m = n - 1; m >= 0; --m) {
            const std::shared_ptr<ElementSphereFeature> &B = L[m];
            const double ra = A->getRadius(), rb = B->getRadius();
            if (ra * ra + rb * rb > positionDistance2(A->getPosition(), B->getPosition())) {
                if (B->getSig0() > A->getSig0())
                    L.swapItemsAt(m, n);
                qDebug() << "Remove Candiate Dist: " << A->getSig0() << " > " << th;
                L.removeAt(n);
                // Slot n is gone, so its comparison ends here. If A won, it now sits in slot m and
                // is compared again with the entries below.
                break;
            }
        }
    }
    qDebug() << "Remaining Cands: " << L.size();

    const int size = L.size();
    std::vector<double> values(static_cast<size_t>(size));
    std::vector<int> index(static_cast<size_t>(size));
    for (int i = 0; i < size; ++i) {
        values[size_t(i)] = L[i]->getSig0();
        index[size_t(i)] = i;
    }
    // Sorts the Sig0 values and carries the index along, so index maps a rank back to the position
    // in L. The bounds are inclusive; size is at least 1 here because an empty list returned
    // earlier.
    cv::qsortWithIndex(values.data(), 0, size - 1, index.data());
    // A maxCount of zero or less keeps nothing; one above size keeps them all.
    const int keep = std::clamp(maxCount, 0, size);
    QList<std::shared_ptr<ElementSphereFeature>> best;
    for (int k = keep - 1; k >= 0; --k)
        best << L[index[size_t(k)]];
    L = best;
}

// ---------------------------------------------------------------- fitting

bool FeatureFindTask::runCheckSphereFit(std::shared_ptr<ElementSphereFeature> candidate)
{
    if (!candidate) {
        qDebug() << "FeatureFindTask::runCheckSphereFit"
                 << " Empty SpElem";
        return false;
    }
    TicTocHelper timer(QStringLiteral("Fit one Sphere in Parallel"));
    candidate->setSig0(kNotFitted);
    QList<std::shared_ptr<ElementSphereFeature>> hypotheses;
    for (double r : candidate->getSearchRadii()) {
        auto h = std::dynamic_pointer_cast<ElementSphereFeature>(
            ElementFactory::getInstance()->createElement(ElementType::SphereFeature));
        if (!h)
            continue;
        candidate->copyTo(h);
        // Set after copyTo, so that the copy cannot put the candidate's own radius and Sig0 back.
        h->setRadius(r);
        h->setSig0(kNotFitted);
        hypotheses << h;
    }
    if (hypotheses.isEmpty())
        return false;
    for (const auto &h : std::as_const(hypotheses))
        fitSphereCandidate(h);
    // Hypotheses at kNotFitted never get below this start value. If all failed, chosen stays 0 and
    // the test after the loop rejects that entry.
    double best = 10000;
    int chosen = 0;
    for (int i = 0; i < hypotheses.size(); ++i) {
        if (hypotheses[i]->getSig0() < best) {
            best = hypotheses[i]->getSig0();
            chosen = i;
        }
    }
    const std::shared_ptr<ElementSphereFeature> h = hypotheses[chosen];
    // Both tests are needed: fitSphereCandidate may reject a hypothesis after giving it a
    // provisional position but before storing any points.
    if (h->getSpherePoints().empty() || !isFitted(h))
        return false;
    h->copyTo(candidate);
    adjustFeatureRect(scan, candidate, imgCache);
    return true;
}

// Expects the radius and a project rectangle centred on the candidate. It guesses the centre from
// the pixel in the middle, sizes the rectangle for this radius, applies cheap plausibility tests,
// and only then passes the selected points to fitSphere.
bool FeatureFindTask::fitSphereCandidate(std::shared_ptr<ElementSphereFeature> h)
{
    const char *prefix = "FeatureFindTask::fitSphereCandidate";
    qDebug() << prefix;
    if (!h || !imgCache || !scan)
        return false;
    // A sphere at the seam of a full circle is read from both ends.
    const int wrap = vyx::fullCircleColumns(*scan);
    const QRectF rect = h->getProjectRect();
    const double cx = std::floor(vyx::wrapColumn(rect.x() + rect.width() / 2, wrap));
    const double cy = std::floor(rect.y() + rect.height() / 2);
    const cv::Mat tmp = vyx::readPanoramaRect(*imgCache, ktdefs::TCL_PANOPOINTS,
                                              QRectF(cx, cy, 1, 1), true, cv::Scalar::all(0), wrap);
    if (tmp.empty() || tmp.type() != CV_64FC3) {
        qDebug() << prefix << " Reject Tmp empty";
        return false;
    }
    const cv::Vec3d p = tmp.at<cv::Vec3d>(0, 0);
    const double r = cv::norm(p);
    // A distance that is not a number has no direction either.
    if (!(r > 0) || !std::isfinite(r)) {
        qDebug() << prefix << " Reject Dist = 0";
        return false;
    }
    const double R = h->getRadius();
    // The middle pixel lies on the near surface, so the centre is one radius further along the
    // same ray. For a point at (10, 0, 0) and R = 0.1 the guess is (10.1, 0, 0).
    const cv::Vec3d C = p * ((r + R) / r);
    h->setPosition(cv::createHomPoint(C[0], C[1], C[2], 1.0));
    // Must follow setPosition, as the size is computed from position and radius. The windows below
    // are cut from the new rectangle.
    sphereProjectRect(h, int(scan->getColCount()), scan->getThetaMap());

    const QRectF projected = h->getProjectRect();
    // The inner window leaves out the rim, where pixels may already hit the background. Below 5
    // pixels a side there is too little to fit.
    const QRectF inner = cv::scaleRect(projected, 0.8);
    if (inner.width() < 5 || inner.height() < 5) {
        qDebug() << prefix << " Reject RecInner < 5";
        return false;
    }
    const double k = outlierRadiusFactor;
    // Squared limits around the guessed centre. With k = 1.1 and R = 0.1, a point counts as inside
    // below 0.11 and as shell from there up to 0.13.
    const double in2 = (k * R) * (k * R);
    const double out2 = (R * (k + 0.2)) * (R * (k + 0.2));

    const QRectF outer = cv::scaleRect(projected, 1.4);
    const cv::Mat tmp2 = vyx::readPanoramaRect(*imgCache, ktdefs::TCL_PANOPOINTS, outer, false,
                                               cv::Scalar::all(0), wrap);
    if (tmp2.empty() || tmp2.type() != CV_64FC3) {
        qDebug() << prefix << " Reject Tmp2 empty";
        return false;
    }
    int inside = 0, shell = 0;
    for (int row = 0; row < tmp2.rows; ++row) {
        const cv::Vec3d *q = tmp2.ptr<cv::Vec3d>(row);
        for (int col = 0; col < tmp2.cols; ++col) {
            // All zeros marks a pixel without a measurement, the same value that fills the window.
            if (q[col][0] == 0 && q[col][1] == 0 && q[col][2] == 0)
                continue;
            const cv::Vec3d d = q[col] - C;
            const double d2 = d.dot(d);
            if (d2 < in2)
                ++inside;
            else if (d2 < out2)
                ++shell;
        }
    }
    // A free-standing sphere has few points just outside its surface, while a wall or a larger
    // object has many. With 400 points inside, 100 in the shell still pass and 101 do not.
    if (4 * shell > inside) {
        qDebug() << prefix << " Reject CountIn/Out: " << inside << " " << shell << "   " << R << " "
                 << projected.center();
        return false;
    }

    const cv::Mat tmp3 = vyx::readPanoramaRect(*imgCache, ktdefs::TCL_PANOPOINTS, inner, false,
                                               cv::Scalar::all(0), wrap);
    if (tmp3.empty() || tmp3.type() != CV_64FC3) {
        qDebug() << prefix << " Reject Tmp3 empty";
        return false;
    }
    const cv::Mat X = cv::points2Hom(tmp3, std::numeric_limits<double>::quiet_NaN());
    cv::Mat mask(1, X.cols, CV_8U, cv::Scalar(0));
    int K = 0;
    for (int i = 0; i < X.cols; ++i) {
        const cv::Vec3d d(X.at<double>(0, i) - C[0], X.at<double>(1, i) - C[1],
                          X.at<double>(2, i) - C[2]);
        // Written so that a point that is not a number is left out.
        if (d.dot(d) <= in2) {
            mask.at<uchar>(i) = 1;
            ++K;
        }
    }
    // At least 30 percent of the inner window must be usable: a 20 by 20 window needs 120 points.
    if (inner.width() * inner.height() * 0.3 > K) {
        qDebug() << prefix << " Reject #X to small";
        return false;
    }
    // The share alone is too weak for tiny windows: 5 by 5 pixels would pass with 8 points.
    if (K < 10) {
        qDebug() << prefix << " Reject #X < 10";
        return false;
    }
    cv::Mat selected = cv::selectColumns(X, mask);
    if (K > kMaxFitPoints)
        selected = randomSubset(selected, kMaxFitPoints);
    // fitSphere takes its input from the feature, so points, position and radius must all be set
    // before the call.
    h->setSpherePoints(selected);
    return fitSphere(h, spherePointsSigma, sphereFitIterations);
}

// Estimates the centre from the stored points, with the current position as starting value. Each
// round linearises the sphere condition at the corrected points, solves for a centre step dp and
// updates the point corrections v. Invalid input, a singular system or a result that is not finite
// ends in markNotFitted.
bool FeatureFindTask::fitSphere(std::shared_ptr<ElementSphereFeature> h, double pointStd,
                                int maxIterations)
{
    if (!h)
        return false;
    const cv::Mat P = h->getSpherePoints();
    const double R = h->getRadius();
    const int m = P.cols;
    TicTocHelper timer(QStringLiteral("FitSphere R-%1 N-%2 Sig-%3").arg(R).arg(m).arg(pointStd));
    const cv::Mat position = h->getPosition();
    if (P.empty() || P.rows < 3 || P.type() != CV_64F || position.total() < 3) {
        markNotFitted(*h);
        return false;
    }
    cv::Mat pos;
    position.reshape(1, int(position.total())).convertTo(pos, CV_64F);
    cv::Vec3d C(pos.at<double>(0), pos.at<double>(1), pos.at<double>(2));

    // Observations of the sphere condition g = |l - C|^2 - R^2 with the
    // point l = z + v; the point covariance is the identity, the radius is
    // held fixed.
    std::vector<cv::Vec3d> z(static_cast<size_t>(m)), v(static_cast<size_t>(m), cv::Vec3d(0, 0, 0));
    for (int i = 0; i < m; ++i)
        z[size_t(i)] = cv::Vec3d(P.at<double>(0, i), P.at<double>(1, i), P.at<double>(2, i));

    cv::Matx33d N;
    cv::Vec3d dp(0, 0, 0);
    const int iterations = std::max(1, maxIterations);
    for (int it = 0; it < iterations; ++it) {
        N = cv::Matx33d::zeros();
        cv::Vec3d n(0, 0, 0);
        std::vector<cv::Vec3d> JA(static_cast<size_t>(m));
        std::vector<double> W(static_cast<size_t>(m)), p(static_cast<size_t>(m));
        for (int i = 0; i < m; ++i) {
            const cv::Vec3d x = z[size_t(i)] + v[size_t(i)];
            const cv::Vec3d d = x - C;
            // Derivatives of the condition, ja by the centre and jb by the point. They differ only
            // in sign because the condition depends on l - C alone.
            const cv::Vec3d ja = -2.0 * d;
            const cv::Vec3d jb = 2.0 * d;
            // The jb term refers the misclosure to the measured point z, since v is estimated anew
            // in each round and not added up.
            const double w = -(d.dot(d) - R * R) + jb.dot(v[size_t(i)]);
            // The weight is the inverse variance of the condition under unit point covariance: 1 /
            // (4 |d|^2), or 25 at a distance of 0.1. A point exactly on the centre makes it
            // infinite, and the fit then ends as not fitted.
            const double pi = 1.0 / jb.dot(jb);
            N += pi * (cv::Matx31d(ja) * cv::Matx13d(ja[0], ja[1], ja[2]));
            n += ja * (pi * w);
            JA[size_t(i)] = ja;
            W[size_t(i)] = w;
            p[size_t(i)] = pi;
        }
        cv::Matx31d solution;
        // Fails when the points do not fix all three coordinates, for example with fewer than
        // three of them.
        if (!cv::solve(N, cv::Matx31d(n), solution, cv::DECOMP_LU)) {
            qDebug() << "FeatureFindTask::fitSphere"
                     << " singular normal matrix";
            markNotFitted(*h);
            return false;
        }
        dp = cv::Vec3d(solution(0), solution(1), solution(2));
        // Uses the old C and v on purpose, matching the stored JA, W and p; C moves only after
        // this loop. With R = 0.1, a point at 0.11 and dp = 0, the condition is 0.0021 and jb has
        // length 0.22, so v is about 0.0095 towards the centre. Further rounds supply the rest.
        for (int i = 0; i < m; ++i) {
            const cv::Vec3d d = z[size_t(i)] + v[size_t(i)] - C;
            const cv::Vec3d jb = 2.0 * d;
            v[size_t(i)] = jb * (p[size_t(i)] * (W[size_t(i)] - JA[size_t(i)].dot(dp)));
        }
        C += dp;
        if (sumAbs(cv::Mat(dp)) < 1e-5)
            break;
    }
    const double last = sumAbs(cv::Mat(dp));
    // Only logged: a fit that used up its iterations is still kept and judged by its Sig0.
    if (last > 0.001)
        qDebug() << m << " *** Warning: Estimation maybe doent converged! sum | dp | = " << last;

    double omega = 0;
    for (const cv::Vec3d &r : v)
        omega += r.dot(r);
    // One condition per point minus the three centre coordinates.
    const int redundancy = m - 3;
    float s0sq = 0;
    // Below 13 points the residuals say too little about the accuracy, so the given point sigma is
    // used instead. Such a fit reports about pointStd as its Sig0.
    if (redundancy >= 10) {
        s0sq = float(omega / redundancy);
    } else {
        qDebug() << "Force Sig0 to be point accuracy because not enough redundance";
        s0sq = float(pointStd * pointStd);
    }
    const cv::Matx33d Cxx = double(s0sq) * N.inv(cv::DECOMP_LU);
    const double sig0 = std::sqrt(s0sq);
    const cv::Mat centre = cv::createHomPoint(C[0], C[1], C[2], 1.0);
    // The last gate before results are stored. Values that are not finite can pass through the
    // iterations, because comparisons with them do not stop the loop.
    if (!cv::checkRange(centre) || !std::isfinite(sig0) || !cv::checkRange(cv::Mat(Cxx))) {
        qDebug() << "FeatureFindTask::fitSphere"
                 << " fit is not finite";
        markNotFitted(*h);
        return false;
    }
    h->setPosition(centre);
    h->setCovariance(cv::Mat(Cxx).clone());
    h->setSig0(sig0);
    return true;
}

// Resizes the project rectangle to the angular size of the sphere and keeps its centre. The
// parameter a is the number of columns in a full circle, so a / 2 rows span half a circle. Without
// a usable position or a finite angle the rectangle stays as it was.
bool sphereProjectRect(std::shared_ptr<ElementSphereFeature> h, int a, const cv::Mat &thetaMap)
{
    if (!h)
        return true;
    const cv::Mat position = h->getPosition();
    const int half = a / 2;
    if (position.total() < 3 || half <= 0)
        return true;
    cv::Mat pos;
    position.reshape(1, int(position.total())).convertTo(pos, CV_64F);
    const double r = cv::norm(pos.rowRange(0, 3));
    const double alpha = std::atan(h->getRadius() / r);
    if (!std::isfinite(alpha))
        return true;
    const QRectF rect = h->getProjectRect();
    const double xc = rect.x() + rect.width() / 2;
    const double yc = rect.y() + rect.height() / 2;
    const double t = std::floor(yc + 0.5);
    double e = 0;
    // Inside the map, the sine of the row's polar angle gives the shrinking of the circle at that
    // height. Outside it, rows are taken as evenly spaced: t = half / 2 is the horizon and gives
    // 1.
    if (t >= 0 && t < double(thetaMap.total())) {
        cv::Mat theta;
        thetaMap.reshape(1, int(thetaMap.total())).convertTo(theta, CV_64F);
        e = std::sin(theta.at<double>(int(t)));
    } else {
        e = std::cos((t / half - 0.5) * M_PI);
    }
    // For R = 0.1 at distance 10 and a = 10000, alpha is about 0.01 and the height about 31.8
    // rows. The width is the same at the horizon, 63.7 columns at e = 0.5, and at most five times
    // the height.
    const double B = 2 * alpha / (M_PI / half);
    // Towards the zenith the width grows as 1 / cos(elevation) without bound.
    // Bounded as the normal windows are, the rectangle still holds enough of
    // the sphere to fit it, and it never spans more than the full circle.
    const double widening = e > 1.0 / kMaxWidening ? 1.0 / e : kMaxWidening;
    const double W = std::min(2 * alpha * widening / (2 * M_PI / a), double(a));
    h->setProjectRect(QRectF(xc - W / 2, yc - B / 2, W, B));
    return true;
}

// Moves the rectangle onto the refined image position of the sphere centre; its size is untouched.
// When the position is missing or cannot be projected, the rectangle stays where it was.
void FeatureFindTask::adjustFeatureRect(std::shared_ptr<ElementScan> s,
                                        std::shared_ptr<ElementFeature> feature,
                                        std::shared_ptr<CImgCache> cache)
{
    TicTocHelper timer(QStringLiteral("Adjust Sphere Rect"));
    if (!s || !cache || !feature || feature->getType() != ElementType::SphereFeature)
        return;
    const cv::Mat position = feature->getPosition();
    if (position.empty()) {
        qDebug() << "Empty 3d Point";
        return;
    }
    cv::Mat_<double> X;
    position.reshape(1, int(position.total())).convertTo(X, CV_64F);
    const cv::Mat_<double> uv = findUVPrecise(s, cache, X);
    if (uv.empty() || !std::isfinite(uv(0, 0)) || !std::isfinite(uv(1, 0))) {
        qDebug() << "Precise UV failed";
        qDebug().noquote() << cv::mat2QString(position);
        return;
    }
    QRectF rect = feature->getProjectRect();
    qDebug() << "Before: " << rect.center();
    rect.moveCenter(QPointF(uv(0, 0), uv(1, 0)));
    qDebug() << "After: " << rect.center();
    feature->setProjectRect(rect);
}

// Projects each column of X into the image, then searches the measured directions around that
// pixel for the closest one and interpolates between neighbours. A column that cannot be refined
// keeps its plain projection, so the result has a usable entry wherever the projection was finite.
cv::Mat_<double> FeatureFindTask::findUVPrecise(std::shared_ptr<ElementScan> s,
                                                std::shared_ptr<CImgCache> cache,
                                                cv::Mat_<double> X)
{
    if (!s || !cache || X.rows < 3 || X.cols < 1)
        return cv::Mat_<double>();
    const cv::Mat polar = cv::Points2Polar(cv::Mat(X.rowRange(0, 3).clone()));
    cv::Mat_<double> uv = s->xyz2Image(X);
    if (uv.empty() || polar.empty()) {
        qWarning() << "FeatureFindTask::findUVPrecise"
                   << " Could not determine Precise UV";
        return cv::Mat_<double>();
    }
    const qint64 cols = s->getColCount(), rows = s->getRowCount();
    // A full circle has no left or right edge: its windows wrap.
    const int wrap = vyx::fullCircleColumns(*s);
    const int w = 2 * kUVHalf + 1;
    for (int i = 0; i < X.cols; ++i) {
        const double u = uv(0, i), v = uv(1, i);
        if (!std::isfinite(u) || !std::isfinite(v))
            continue;
        const qint64 c0 = qint64(std::floor(u + 0.5));
        const qint64 r0 = qint64(std::floor(v + 0.5));
        // The window needs 20 pixels on each side of its middle. Rows never wrap, so the upper and
        // lower limits hold for full circles too.
        if ((wrap <= 0 && (c0 < kUVHalf || c0 >= cols - kUVHalf)) || r0 < kUVHalf ||
            r0 >= rows - kUVHalf)
            continue;
        const cv::Mat win = vyx::readPanoramaRect(*cache, ktdefs::TCL_PANOPOINTS,
                                                  QRectF(c0 - kUVHalf, r0 - kUVHalf, w, w), true,
                                                  cv::Scalar::all(0), wrap);
        if (win.empty() || win.type() != CV_64FC3 || win.rows != w || win.cols != w) {
            qDebug() << " Can not extract rect";
            continue;
        }
        const cv::Mat P = cv::Points2Polar(win);
        if (P.type() != CV_64FC3 || P.size() != win.size())
            continue;
        // The polar rows used here are azimuth (1) and polar angle (2). The channels of P have the
        // same order, with the range in channel 0.
        const double phiI = polar.at<double>(1, i), thetaI = polar.at<double>(2, i);
        // Takes the column first and then the row, the reverse of cv::Mat::at.
        auto at = [&P](int j, int k) { return P.at<cv::Vec3d>(k, j); };
        double best = kNotFitted;
        int bj = -1, bk = -1;
        // The border pixels are left out so that the best pixel has a neighbour on each side for
        // the interpolation below.
        for (int j = 1; j < w - 1; ++j) {
            for (int k = 1; k < w - 1; ++k) {
                const cv::Vec3d q = at(j, k);
                if (q[0] == 0)
                    continue;
                // Only the azimuth is folded, as the polar angle has no seam.
                const double dt = q[2] - thetaI, df = angleDiff(q[1], phiI);
                const double e = dt * dt + df * df;
                if (e < best) {
                    best = e;
                    bj = j;
                    bk = k;
                }
            }
        }
        // No pixel of the window has a range: the projection stays.
        if (bj < 0)
            continue;
        const cv::Vec3d b = at(bj, bk);
        double du = 0, dv = 0;
        const double fb = angleDiff(b[1], phiI);
        // Columns are taken to grow with azimuth: if the best pixel is past the target, the target
        // lies between it and its left neighbour. With fl = -0.003 and fb = 0.001 the offset is
        // 0.75 - 1 = -0.25. Equal azimuths would divide by zero, so half a pixel is used. Without
        // a measured neighbour the offset stays 0.
        if (fb > 0 && at(bj - 1, bk)[0] != 0) {
            const double fl = angleDiff(at(bj - 1, bk)[1], phiI);
            du = fl == fb ? -0.5 : (0 - fl) / (fb - fl) - 1;
        } else if (fb < 0 && at(bj + 1, bk)[0] != 0) {
            const double fr = angleDiff(at(bj + 1, bk)[1], phiI);
            du = fr == fb ? 0.5 : (0 - fb) / (fr - fb);
        }
        const double tb = b[2];
        // The same interpolation along the rows, with the polar angle growing downwards.
        if (tb > thetaI && at(bj, bk - 1)[0] != 0) {
            const double tu = at(bj, bk - 1)[2];
            dv = tu == tb ? -0.5 : (thetaI - tu) / (tb - tu) - 1;
        } else if (thetaI > tb && at(bj, bk + 1)[0] != 0) {
            const double td = at(bj, bk + 1)[2];
            dv = td == tb ? 0.5 : (thetaI - tb) / (td - tb);
        }
        // The window starts at c0 - kUVHalf, so near the seam the sum can leave the image: c0 = 5
        // and bj = 10 give column -5, which has to be wrapped. Rows need no wrapping because of
        // the margin test above.
        uv(0, i) = vyx::wrapColumn(double(c0 - kUVHalf + bj) + du, wrap);
        uv(1, i) = double(r0 - kUVHalf + bk) + dv;
        qDebug() << "Precise From/To : " << c0 << " " << r0 << " -> " << uv(0, i) << " "
                 << uv(1, i);
    }
    return uv;
}
