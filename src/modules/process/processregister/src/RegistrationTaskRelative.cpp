// Relative orientation of two point sets by a Gauss-Helmert adjustment on
// centred coordinates, and the bordered solve that serves it.

#include "RegistrationTask.h"

#include "elements/ElementFactory.h"
#include "elements/ElementFeatures.h"
#include "elements/ElementGHMHelmert.h"
#include "elements/ElementGHMRelative.h"
#include "elements/ElementRegisterScan.h"
#include "foundation/cputimer.h"
#include "matrix/matrixGeom.h"
#include "matrix/matrixIO.h"
#include "matrix/matrixMotions.h"
#include "matrix/matrixMotionsEstimate.h"
#include "matrix/matrixhelp.h"

#include <QDebug>

#include <cmath>

namespace {

// How the rigid and the scaled estimation differ.
struct Estimation
{
    bool withScale;
    int parameters;
    // Length of the parameter update below which the iteration may stop.
    double stopLength;
    int maxIterations;
    const char *context;
};

// Six parameters are rotation and translation; the seventh is the scale.
const Estimation kRigid{false, 6, 1e-12, 20, "RegistrationTask::computeCorresRelative"};
const Estimation kScaled{true, 7, 1e-6, 100, "RegistrationTask::computeCorresRelativeScale"};

// Moves the origin onto the centroid; its inverse therefore brings the points to coordinates about
// their centroid.
cv::Mat_<double> translation(const cv::Mat_<double> &centroid)
{
    cv::Mat_<double> T = cv::Mat_<double>::eye(4, 4);
    for (int r = 0; r < 3; ++r) {
        T(r, 3) = centroid(r);
    }
    return T;
}

// False for coincident or collinear points: the rotation about their line
// (or every rotation) is then not determined and the normal matrix singular.
// The bounds lie far above the rounding of coordinates of the order of 1e6.
bool spansPlane(const cv::Mat_<double> &centred, const cv::Mat_<double> &centroid)
{
    cv::Mat w;
    cv::SVD::compute(cv::Mat(centred.rowRange(0, 3)), w, cv::SVD::NO_UV);
    // Singular values come in descending order: w0 measures the extent along the longest
    // direction, w1 the extent across it. The third is not looked at, because points in one plane,
    // as any three are, still fix a motion.
    const double w0 = w.at<double>(0);
    const double w1 = w.rows > 1 ? w.at<double>(1) : 0.0;
    // The bound on w0 grows with the coordinates: about 1e-6 for a centroid 1e6 from the origin.
    // The added 1 keeps it above zero for a centroid at the origin.
    const double size = 1.0 + cv::norm(centroid.rowRange(0, 3));
    return std::isfinite(w0) && w0 > 1e-12 * size && w1 > 1e-9 * w0;
}

// 1 / (mean ratio of the distances from the centroids, first over second).
// A point on its set's centroid has no distance to compare and is passed
// over instead of turning the mean infinite.
double approximateScale(const cv::Mat_<double> &X1, const cv::Mat_<double> &X2)
{
    double sum = 0.0;
    int used = 0;
    for (int i = 0; i < X1.cols; ++i) {
        const double l1 = cv::norm(X1.col(i).rowRange(0, 3));
        const double l2 = cv::norm(X2.col(i).rowRange(0, 3));
        if (l1 > 0.0 && l2 > 0.0) {
            sum += l1 / l2;
            ++used;
        }
    }
    // Distances from the centroid do not depend on the rotation, so this works before any motion
    // is known. If the second set is twice the size of the first, three points sum to 1.5 and 3 /
    // 1.5 gives 2. With fewer than two usable points the scale starts at 1.
    return used > 1 && sum > 0.0 ? used / sum : 1.0;
}

// An empty list is valid and stands for equal weights. Otherwise each point needs a matrix that
// fits its 3 x 3 block of Czz in estimate().
bool validCovariances(const QList<cv::Mat_<double>> &cov, int n)
{
    if (cov.isEmpty()) {
        return true;
    }
    if (cov.size() != n) {
        return false;
    }
    for (const auto &c : cov) {
        if (c.rows != 3 || c.cols != 3) {
            return false;
        }
    }
    return true;
}

// An empty matrix counts as a failure too, which lets estimate() test the result of solveSchur()
// with this one call.
bool allFinite(const cv::Mat &m)
{
    return !m.empty() && cv::checkRange(m, true, nullptr, -1e300, 1e300);
}

// Centres both sets, takes a first motion from an SVD, refines it by Gauss-Helmert iterations in
// the centred frame and carries the result back to the original coordinates. Returns null when the
// input does not determine a motion or a solve fails.
std::shared_ptr<ElementGHMCorresRelative12> estimate(const Estimation &e, cv::Mat_<double> &first,
                                                     cv::Mat_<double> &second,
                                                     cv::Mat_<double> &residuals,
                                                     const QList<cv::Mat_<double>> &firstCov,
                                                     const QList<cv::Mat_<double>> &secondCov)
{
    const int n = first.cols;
    // Sized before the first check, so that the caller finds a 6 x N matrix of zeros after an
    // early failure as well.
    residuals = cv::Mat_<double>::zeros(6, std::max(n, 0));
    if (n < 3 || second.cols != n || first.rows < 4 || second.rows < 4) {
        return nullptr;
    }
    if (!validCovariances(firstCov, n) || !validCovariances(secondCov, n)) {
        qDebug() << e.context
                 << " Covariance lists must be empty or hold one 3x3 per point:" << firstCov.size()
                 << secondCov.size() << n;
        return nullptr;
    }
    // Far from the origin a tiny rotation shifts points by a lot, which ties rotation and
    // translation together in the normal matrix. About the centroids the two are nearly
    // independent and the numbers stay small.
    const cv::Mat_<double> c1 = cv::rowMean(first);
    const cv::Mat_<double> c2 = cv::rowMean(second);
    const cv::Mat_<double> T1 = translation(c1);
    const cv::Mat_<double> T2 = translation(c2);
    const cv::Mat_<double> X1 = cv::Mat(cv::invertMotion(T1) * first);
    const cv::Mat_<double> X2 = cv::Mat(cv::invertMotion(T2) * second);
    if (!spansPlane(X1, c1) || !spansPlane(X2, c2)) {
        qDebug() << e.context << " Points are coincident or collinear";
        return nullptr;
    }

    double s0 = 1.0;
    cv::Mat M0;
    if (e.withScale) {
        s0 = approximateScale(X1, X2);
        qDebug() << "ScaleApprox: " << s0;
        // Scaled about the centroid: the approximate translation is then
        // already near zero, whatever the coordinates' size.
        cv::Mat_<double> S = cv::Mat_<double>::eye(4, 4) * s0;
        // The product above also scaled the homogeneous element, which has to stay 1 for S to
        // scale the points.
        S(3, 3) = 1.0;
        if (!cv::computeMotionFromCorrespondencesSVD(cv::Mat(S * X1), X2, M0)) {
            return nullptr;
        }
    } else if (!cv::computeMotionFromCorrespondencesSVD(X1, X2, M0)) {
        return nullptr;
    }

    auto factory = ElementFactory::getInstance();
    QList<std::shared_ptr<ElementGHMHelmertRef>> obs;
    for (int i = 0; i < n; ++i) {
        auto o = std::dynamic_pointer_cast<ElementGHMHelmertRef>(factory->createElement(
            e.withScale ? ElementType::GHMHelmert7 : ElementType::GHMHelmertRef));
        // One observation vector per pair: the first point in rows 0 to 2, the second in rows 3 to
        // 5. The blocks of Czz below follow the same order, and where a list is empty the
        // element's own block stays.
        cv::Mat z(6, 1, CV_64F);
        X1.col(i).rowRange(0, 3).copyTo(z.rowRange(0, 3));
        X2.col(i).rowRange(0, 3).copyTo(z.rowRange(3, 6));
        o->z = z;
        if (!firstCov.isEmpty()) {
            firstCov[i].copyTo(o->Czz(cv::Rect(0, 0, 3, 3)));
        }
        if (!secondCov.isEmpty()) {
            secondCov[i].copyTo(o->Czz(cv::Rect(3, 3, 3, 3)));
        }
        obs.append(o);
    }

    cv::Mat p = cv::motion2Params(M0);
    if (e.withScale) {
        // The scale goes last, as the seventh parameter.
        p.push_back(s0);
    }
    // Declared outside the loop because the matrix of the last round gives the covariance of the
    // result.
    cv::Mat_<double> N;
    for (int k = 0;; ++k) {
        N = cv::Mat_<double>::zeros(e.parameters, e.parameters);
        cv::Mat_<double> rhs = cv::Mat_<double>::zeros(e.parameters, 1);
        for (const auto &o : obs) {
            o->evaluate(p);
            // JB carries the covariance of the observations over to the conditions; its inverse is
            // the weight with which this pair enters N and rhs. Pairs are taken as independent of
            // each other, so their shares simply add up.
            cv::invert(o->JB * o->Czz * o->JB.t(), o->condWeight, cv::DECOMP_LU);
            N += cv::Mat(o->JA.t() * o->condWeight * o->JA);
            rhs += cv::Mat(o->JA.t() * o->condWeight * o->cg);
        }
        if (!e.withScale) {
            const double ratio = cv::conditionRatio(N);
            if (ratio < 1e-9) {
                qDebug() << "Warning: Condition: " << ratio;
            }
        }
        cv::Mat_<double> empty;
        // The three empty matrices select the plain solve, which also accepts the seven parameters
        // of the scaled case.
        const cv::Mat_<double> dp = RegistrationTask::solveSchur(N, rhs, empty, empty, empty);
        if (!allFinite(dp)) {
            qDebug() << e.context << " Normal equations cannot be solved";
            residuals = cv::Mat_<double>::zeros(6, n);
            return nullptr;
        }
        // Has to come before p is updated: dp belongs to the linearisation at the old p.
        for (const auto &o : obs) {
            o->computeResiduals(dp);
        }
        p += dp;
        const double length = cv::vectorLength(dp);
        if (e.withScale) {
            qDebug() << k << length << " Update: " << dp.t();
        }
        // The test on k makes at least five rounds, k = 0 to 4, however small the update. Reaching
        // maxIterations ends the loop as well, and the result is then built from the last p.
        if ((length < e.stopLength && k > 3) || k + 1 >= e.maxIterations) {
            break;
        }
    }

    double omega = 0.0;
    int conditions = 0;
    for (int i = 0; i < n; ++i) {
        const auto &o = obs[i];
        cv::Mat Wzz;
        cv::invert(o->Czz, Wzz, cv::DECOMP_LU);
        omega += cv::Mat(o->v.t() * Wzz * o->v).at<double>(0);
        o->v.copyTo(residuals.col(i));
        conditions += int(o->cg.total());
    }
    const int r = conditions - e.parameters;
    // The variance factor is estimated only when the redundancy reaches the number of parameters;
    // otherwise 1 leaves the covariances as stated. With three conditions a pair, the rigid case
    // has 9 - 6 = 3 for three pairs and keeps 1, while four pairs have 12 - 6 = 6 and give omega /
    // 6.
    const double s0sq = r >= e.parameters ? omega / r : 1.0;
    if (r >= e.parameters) {
        if (!e.withScale && s0sq > 100) {
            qDebug() << e.context << " Failed ..... Not converged " << std::sqrt(s0sq);
        } else if (e.withScale && std::sqrt(s0sq) > 10) {
            qDebug() << e.context << " Failed ..... Not converged";
        }
    }

    // Read from the right: to the centroid of the first set, through the centred motion, then out
    // to the centroid of the second.
    const cv::Mat M = T2 * cv::params2Motion(p, e.withScale) * cv::invertMotion(T1);
    auto result = std::dynamic_pointer_cast<ElementGHMCorresRelative12>(
        factory->createElement(ElementType::GHMCorresRelative12));
    result->z = cv::motion2Params(M, e.withScale);
    if (e.withScale) {
        cv::printMatrix(cv::Mat(cv::params2Motion(result->z, true) * first - second),
                        "Diff M*X1 - X1");
    }
    // Cloned, since a plain copy of a cv::Mat would share its data and a later change to z would
    // reach p. The same holds for Cpp below.
    result->p = result->z.clone();
    cv::Mat Ninv;
    cv::invert(N, Ninv, cv::DECOMP_LU);
    result->Czz = Ninv * s0sq;
    result->Cpp = result->Czz.clone();
    result->Sig0 = s0sq;
    return result;
}

} // namespace

std::shared_ptr<ElementGHMCorresRelative12> RegistrationTask::computeCorresRelative(
    cv::Mat_<double> &first, cv::Mat_<double> &second, cv::Mat_<double> &residuals,
    QList<cv::Mat_<double>> firstCov, QList<cv::Mat_<double>> secondCov)
{
    return estimate(kRigid, first, second, residuals, firstCov, secondCov);
}

std::shared_ptr<ElementGHMCorresRelative12> RegistrationTask::computeCorresRelativeScale(
    cv::Mat_<double> &first, cv::Mat_<double> &second, cv::Mat_<double> &residuals,
    QList<cv::Mat_<double>> firstCov, QList<cv::Mat_<double>> secondCov)
{
    TicTocHelper timer("RegistrationTask::computeCorresRelativeScale");
    return estimate(kScaled, first, second, residuals, firstCov, secondCov);
}

// Sorts the two features of each pair by the scan they belong to, so a pair may name them in
// either order, and fills column i of XA and XB with their positions.
std::shared_ptr<ElementGHMCorresRelative12> RegistrationTask::createCorresRelative(
    std::shared_ptr<ElementScan> scanA, std::shared_ptr<ElementScan> scanB,
    QList<QPair<std::shared_ptr<ElementFeature>, std::shared_ptr<ElementFeature>>> pairs)
{
    const int n = pairs.size();
    if (n < 3 || !scanA || !scanB || scanA == scanB) {
        return nullptr;
    }
    cv::Mat_<double> XA(4, n), XB(4, n);
    QList<cv::Mat_<double>> CA, CB;
    for (int i = 0; i < n; ++i) {
        bool inA = false, inB = false;
        for (const auto &f : {pairs[i].first, pairs[i].second}) {
            const std::shared_ptr<Element> parent = f ? f->getParent() : nullptr;
            // A pair must join one feature of each scan: otherwise a column
            // stays unset and the covariance lists lose their alignment.
            const bool ofA = parent && parent == scanA && !inA;
            const bool ofB = parent && parent == scanB && !inB;
            const cv::Mat pos = f ? f->getPosition() : cv::Mat();
            // Two features of scan A fail here: the second finds inA set and is not of B either. A
            // null feature has no parent and fails as well, before it is dereferenced below.
            if ((!ofA && !ofB) || pos.total() < 3) {
                qDebug() << "RegistrationTask::createCorresRelative"
                         << " Pair does not join a feature of each scan:" << i;
                return nullptr;
            }
            cv::Mat_<double> point = cv::Mat_<double>::ones(4, 1);
            const cv::Mat offset = f->getOffset();
            for (int r = 0; r < 3; ++r) {
                point(r) = pos.at<double>(r) + (offset.total() >= 3 ? offset.at<double>(r) : 0.0);
            }
            cv::Mat_<double> cov = f->getCovariance();
            if (cov.rows != 3 || cov.cols != 3) {
                // A feature without a 3 x 3 covariance gets unit variance on each axis. Something
                // has to be appended in any case, because computeCorresRelative() expects one
                // matrix per column.
                cov = cv::Mat_<double>::eye(3, 3);
            }
            if (ofA) {
                point.copyTo(XA.col(i));
                CA.append(cov);
                inA = true;
            } else {
                point.copyTo(XB.col(i));
                CB.append(cov);
                inB = true;
            }
        }
    }
    cv::Mat_<double> residuals;
    auto result = computeCorresRelative(XA, XB, residuals, CA, CB);
    if (result) {
        result->scanRef = scanA;
        result->scanTar = scanB;
        for (const auto &pair : pairs) {
            result->correspondences.append({pair.first, pair.second});
        }
    }
    return result;
}

// Eliminates x2 through the inverse of C, solves the smaller system for x1 and puts x1 back to get
// x2. The result holds x1 above x2.
cv::Mat_<double> RegistrationTask::solveSchur(cv::Mat_<double> &A, cv::Mat_<double> &a,
                                              const cv::Mat_<double> &B, const cv::Mat_<double> &C,
                                              const cv::Mat_<double> &c)
{
    if (A.empty() || a.rows != A.rows || A.rows != A.cols) {
        return {};
    }
    if (B.empty() || C.empty() || c.empty()) {
        cv::Mat_<double> x;
        // LU reports an exactly singular matrix by returning false; the check of the values
        // catches a solution that overflowed or became NaN.
        if (!cv::solve(A, a, x, cv::DECOMP_LU) || !allFinite(x)) {
            return {};
        }
        return x;
    }
    const int n = 6 * (A.rows / 6);
    const int m = 3 * (C.rows / 3);
    // A.rows must be a multiple of 6 and C.rows a multiple of 3: 13 rows in A round down to n = 12
    // and are refused. C is taken as square by its row count.
    if (n != A.rows || m != C.rows || B.rows != A.rows || B.cols != m || c.rows != m) {
        qDebug() << "Failed to Solve by Schur-Complement";
        return {};
    }
    // The inverse of a block diagonal matrix is made of the inverses of its blocks, so m = 3000
    // takes a thousand 3 x 3 inversions instead of one of size 3000. Elements outside the blocks
    // are not read.
    cv::Mat_<double> Ci = cv::Mat_<double>::zeros(m, m);
    for (int b = 0; b < m; b += 3) {
        cv::Mat block;
        if (!cv::invert(C(cv::Rect(b, b, 3, 3)), block, cv::DECOMP_LU)) {
            qDebug() << "Failed to Solve by Schur-Complement";
            return {};
        }
        block.copyTo(Ci(cv::Rect(b, b, 3, 3)));
    }
    const cv::Mat_<double> BCi = B * Ci;
    // In plain numbers, A = 4, B = 2, C = 2, a = 8 and c = 6 give S = 4 - 2 = 2 and s = 8 - 6 = 2,
    // so x1 = 1 and x2 = (6 - 2) / 2 = 2. Both rows then hold: 4 + 4 = 8 and 2 + 4 = 6.
    const cv::Mat_<double> S = A - BCi * B.t();
    const cv::Mat_<double> s = a - BCi * c;
    cv::Mat_<double> x1;
    if (!cv::solve(S, s, x1, cv::DECOMP_LU) || !allFinite(x1)) {
        qDebug() << "Failed to Solve by Schur-Complement";
        return {};
    }
    cv::Mat_<double> x2 = Ci * (c - B.t() * x1);
    cv::Mat_<double> x;
    cv::vconcat(x1, x2, x);
    return x;
}
