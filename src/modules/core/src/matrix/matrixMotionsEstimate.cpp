/*
 * Estimates a rigid motion from point pairs and carries the uncertainty of pose parameters into
 * points. For three pairs, an orthonormal frame is built on each triple and the two frames are
 * aligned; for larger sets, an SVD of the correlated directions gives the rotation. In both cases
 * the translation follows from the centroids once the rotation is known. The covariance functions
 * rebuild the motion through params2Motion and differentiate numerically, whereas
 * rotationDerivatives is analytic. Functions that return bool write their motion only on success.
 */
#include "matrix/matrixMotionsEstimate.h"

#include "matrix/matrixGeom.h"
#include "matrix/matrixMotions.h"
#include "matrix/matrixhelp.h"

#include <QDebug>

#include <cmath>

namespace cv {

namespace {

// Accepts a row or a column. A fourth coordinate is dropped, not divided by, so homogeneous points
// must have 1 there. Run validPoint first, as the size is not checked here.
cv::Vec3d xyz(const cv::Mat_<double> &p)
{
    const cv::Mat_<double> c = p.rows == 1 ? cv::Mat_<double>(p.t()) : p;
    return cv::Vec3d(c(0, 0), c(1, 0), c(2, 0));
}

// The frame of a point triple; false when the triple spans no plane.
bool tripleFrame(const cv::Vec3d &p0, const cv::Vec3d &p1, const cv::Vec3d &p2, cv::Matx33d &frame)
{
    // v runs from the first point to the third; the second point only settles the plane and the
    // side its normal c points to. For (0,0,0), (1,0,0), (0,1,0) the columns are -x, y and z.
    const cv::Vec3d v = p2 - p0;
    const cv::Vec3d c = (p1 - p0).cross(v);
    const cv::Vec3d cxv = c.cross(v);
    const double lcxv = cxv.dot(cxv), lv = v.dot(v), lc = c.dot(c);
    // Coincident or collinear points make a cross product vanish; this also guards the three
    // divisions below.
    if (lcxv == 0.0 || lv == 0.0 || lc == 0.0)
        return false;
    // This column order makes a left-handed frame. That does no harm as long as source and target
    // share it, since the product of the two frames then has determinant +1.
    const cv::Vec3d cols[3] = {cxv / std::sqrt(lcxv), v / std::sqrt(lv), c / std::sqrt(lc)};
    for (int k = 0; k < 3; ++k)
        for (int r = 0; r < 3; ++r)
            frame(r, k) = cols[k][r];
    return true;
}

bool validPoint(const cv::Mat_<double> &p)
{
    // Longer vectors pass too; only their first three elements are used.
    return !p.empty() && p.total() >= 3 && (p.cols == 1 || p.rows == 1);
}

} // namespace

bool computeMotionFromCorrespondencesDirect(const cv::Mat_<double> &s0, const cv::Mat_<double> &s1,
                                            const cv::Mat_<double> &s2, const cv::Mat_<double> &t0,
                                            const cv::Mat_<double> &t1, const cv::Mat_<double> &t2,
                                            cv::Mat_<double> &motion)
{
    for (const cv::Mat_<double> *p : {&s0, &s1, &s2, &t0, &t1, &t2}) {
        if (!validPoint(*p)) {
            qDebug() << "cv::computeMotionFromCorrespondencesDirect"
                     << " Points need 3 or 4 coordinates";
            return false;
        }
    }
    // From here the work is done by the overload for plain points, so both forms give the same
    // result.
    const cv::Vec3d S[3] = {xyz(s0), xyz(s1), xyz(s2)};
    const cv::Vec3d T[3] = {xyz(t0), xyz(t1), xyz(t2)};
    cv::Matx44d m;
    if (!computeMotionFromCorrespondencesDirect(S, T, m))
        return false;
    motion = cv::Mat_<double>(m);
    return true;
}

bool computeMotionFromCorrespondencesDirect(const cv::Vec3d (&S)[3], const cv::Vec3d (&T)[3],
                                            cv::Matx44d &motion)
{
    cv::Matx33d fs, ft;
    if (!tripleFrame(S[0], S[1], S[2], fs) || !tripleFrame(T[0], T[1], T[2], ft))
        return false;
    // fs is orthonormal, so its transpose is its inverse: it takes a source direction into frame
    // coordinates and ft takes it out on the target side.
    const cv::Matx33d R = ft * fs.t();
    const cv::Vec3d ms = (S[0] + S[1] + S[2]) / 3.0;
    const cv::Vec3d mt = (T[0] + T[1] + T[2]) / 3.0;
    // Centroid goes to centroid, so when the triangles differ in shape the misfit is shared among
    // the three points instead of being zero at one of them.
    const cv::Vec3d t = mt - R * ms;
    motion = cv::Matx44d::eye();
    for (int r = 0; r < 3; ++r) {
        for (int c = 0; c < 3; ++c)
            motion(r, c) = R(r, c);
        motion(r, 3) = t[r];
    }
    return true;
}

bool computeMotionFromCorrespondencesSVD(const cv::Mat &source, const cv::Mat &target,
                                         cv::Mat &motion)
{
    // Unequal or too few pairs are refused silently; a wrong type or row count is also logged.
    if (source.cols != target.cols || source.cols < 3)
        return false;
    if (source.type() != CV_64F || target.type() != CV_64F || source.rows < 3 || target.rows < 3 ||
        source.rows != target.rows) {
        qDebug() << "cv::computeMotionFromCorrespondencesSVD"
                 << " Need CV_64F sets of 3 or 4 rows";
        return false;
    }
    const cv::Mat cs = cv::rowMean(source);
    const cv::Mat ct = cv::rowMean(target);
    // Centring and scaling below work in place, so copies keep the caller's sets intact.
    cv::Mat S = source.clone();
    cv::Mat T = target.clone();
    for (int i = 0; i < S.cols; ++i) {
        double ls = 0.0, lt = 0.0;
        for (int r = 0; r < 3; ++r) {
            S.at<double>(r, i) -= cs.at<double>(r);
            T.at<double>(r, i) -= ct.at<double>(r);
            ls += S.at<double>(r, i) * S.at<double>(r, i);
            lt += T.at<double>(r, i) * T.at<double>(r, i);
        }
        // A point on its centroid has no direction; its pair is left out
        // instead of turning the whole estimate into NaN.
        const bool usable = ls > 0.0 && lt > 0.0;
        for (int r = 0; r < 3; ++r) {
            S.at<double>(r, i) = usable ? S.at<double>(r, i) / std::sqrt(ls) : 0.0;
            T.at<double>(r, i) = usable ? T.at<double>(r, i) / std::sqrt(lt) : 0.0;
        }
    }
    // H sums source direction times target direction over the pairs. With H = U*W*V^T the best
    // rotation is V*U^T. A fourth row is neither centred nor scaled, but it does not enter the
    // top-left block that is kept.
    cv::Mat H = S * T.t();
    if (H.rows > 3)
        H = H(cv::Rect(0, 0, 3, 3)).clone();
    cv::SVD svd(H);
    cv::Mat R = svd.vt.t() * svd.u.t();
    if (cv::determinant(R) < 0) {
        // last is a view into svd.vt, so the sign change reaches the product formed again below.
        // The third row belongs to the smallest singular value, where a flip costs the least fit.
        cv::Mat last = svd.vt.row(2);
        last *= -1.0;
        R = svd.vt.t() * svd.u.t();
    }
    // Uses the original centroids, since the normalised directions no longer carry any distance.
    const cv::Mat t = ct.rowRange(0, 3) - R * cs.rowRange(0, 3);
    cv::Mat m = cv::Mat::eye(4, 4, CV_64F);
    cv::setSubMatrix(R, 0, 0, 3, 3, 0, 0, m);
    cv::setSubMatrix(t, 0, 0, 3, 1, 0, 3, m);
    motion = m;
    return true;
}

cv::Mat rotationDerivatives(const cv::Mat &params)
{
    if (params.type() != CV_64F || params.total() < 6) {
        qDebug() << "cv::rotationDerivatives"
                 << " Need a CV_64F parameter vector";
        return cv::Mat();
    }
    const cv::Mat p = params.isContinuous() ? params : params.clone();
    const double *v = p.ptr<double>();
    // Elements 3 to 5 are the angles; translation and a possible scale play no part in the result.
    const double so = std::sin(v[3]), co = std::cos(v[3]);
    const double sp = std::sin(v[4]), cp = std::cos(v[4]);
    const double sk = std::sin(v[5]), ck = std::cos(v[5]);
    const cv::Matx33d Rx(1, 0, 0, 0, co, -so, 0, so, co);
    const cv::Matx33d Ry(cp, 0, sp, 0, 1, 0, -sp, 0, cp);
    const cv::Matx33d Rz(ck, -sk, 0, sk, ck, 0, 0, 0, 1);
    // The constant 1 on the axis of each rotation becomes 0 when differentiated.
    const cv::Matx33d dRx(0, 0, 0, 0, -so, -co, 0, co, -so);
    const cv::Matx33d dRy(-sp, 0, cp, 0, 0, 0, -cp, 0, -sp);
    const cv::Matx33d dRz(-sk, -ck, 0, ck, -sk, 0, 0, 0, 0);
    // Each factor depends on one angle, so the product rule leaves a single term per angle. The
    // factor order must match angles2Rotation.
    const cv::Matx33d d[3] = {Rz * Ry * dRx, Rz * dRy * Rx, dRz * Ry * Rx};
    cv::Mat D(9, 3, CV_64F);
    // e runs through R row by row: e = 5 is row 1, column 2. With all angles zero, column 0 of D
    // has -1 in row 5 and 1 in row 7.
    for (int k = 0; k < 3; ++k)
        for (int e = 0; e < 9; ++e)
            D.at<double>(e, k) = d[k](e / 3, e % 3);
    return D;
}

namespace {

cv::Mat combinedPoint(const cv::Mat &params, const cv::Mat &A, const cv::Mat &B)
{
    // A seventh parameter is applied as scale when there is one; with six the motion is rigid.
    const cv::Mat M = cv::params2Motion(params, true);
    return cv::Mat((A + M * B) * 0.5).rowRange(0, 3).clone();
}

} // namespace

void propagatePointCovariance(const cv::Mat &params, const cv::Mat &covariance, const cv::Mat &A,
                              const cv::Mat &B, cv::Mat &point, cv::Mat &pointCovariance)
{
    if (params.type() != CV_64F || params.total() < 6 || A.rows != 4 || B.rows != 4 ||
        A.cols != 1 || B.cols != 1 || A.type() != CV_64F || B.type() != CV_64F) {
        qDebug() << "cv::propagatePointCovariance"
                 << " Need CV_64F parameters and 4 x 1 points";
        return;
    }
    // The point is set before the covariance is looked at, so it is valid even when the covariance
    // is empty or refused; pointCovariance then stays as it was.
    point = combinedPoint(params, A, B);
    if (covariance.empty())
        return;
    if (covariance.rows != 6 || covariance.cols != 6 || covariance.type() != CV_64F) {
        qDebug() << "cv::propagatePointCovariance"
                 << " Covariance must be 6 x 6 CV_64F";
        return;
    }
    // The steps below alter the vector, so they work on a copy, which is also continuous as the
    // raw pointer requires.
    cv::Mat p = params.clone();
    double *v = p.ptr<double>();
    cv::Mat J = cv::Mat::zeros(3, 6, CV_64F);
    // Covers the six pose parameters only; a scale is held fixed, in line with the 6 x 6
    // covariance.
    for (int i = 0; i < 6; ++i) {
        // Centimetre steps for translations, a tenth of a milliradian for angles.
        const double h = i < 3 ? 0.01 : 0.0001;
        // Central difference: up by h, down by 2*h, then back, so that one parameter at a time is
        // off its value. For tx the point moves by half the step, (0.005 + 0.005)/0.02 = 0.5,
        // because the result is a mean of two points.
        v[i] += h;
        const cv::Mat plus = combinedPoint(p, A, B);
        v[i] -= 2 * h;
        const cv::Mat minus = combinedPoint(p, A, B);
        v[i] += h;
        cv::Mat col = (plus - minus) / (2 * h);
        col.copyTo(J.col(i));
    }
    pointCovariance = J * covariance * J.t();
}

double maxPointSigma(const cv::Mat &params, const cv::Mat &covariance, double distance)
{
    const cv::Mat M = cv::params2Motion(params, true);
    if (M.empty()) {
        qDebug() << "cv::maxPointSigma"
                 << " Need a parameter vector of 6 or 7 elements";
        return 0.0;
    }
    const cv::Mat P = cv::createVec3(M.at<double>(0, 3), M.at<double>(1, 3), M.at<double>(2, 3));
    const double len = cv::vectorLength(P);
    // A pose at the origin has no direction to stand beside; any direction
    // serves, the z axis is taken.
    const cv::Mat d = len > 0.0 ? cv::Mat(P / len) : cv::createVec3(0, 0, 1);
    // d*d^T has rank one, so the first row of vt lies along d and the other two span the plane
    // across it.
    cv::SVD svd(d * d.t());
    // The sum of two orthonormal rows has length sqrt(2); dividing by it gives G exactly the
    // wanted distance, at right angles to d.
    const cv::Mat G = distance * (svd.vt.row(1).t() + svd.vt.row(2).t()) / 1.4142135623730951;
    const cv::Mat F3 = P / 2 + G;
    const cv::Mat F = cv::createHomPoint(F3.at<double>(0), F3.at<double>(1), F3.at<double>(2), 1.0);
    cv::Mat point, cov;
    propagatePointCovariance(params, covariance, F, cv::Mat(M * F), point, cov);
    // A missing or refused covariance also ends in 0, so 0 need not mean a perfectly known point.
    if (cov.empty())
        return 0.0;
    cv::Mat sigma;
    // The diagonal holds the variances of x, y and z, so the result is per coordinate axis;
    // correlations between the axes are not considered. A variance of 0.0004 gives 0.02.
    cv::sqrt(cv::diagonalVector(cov), sigma);
    return cv::matrixMax(sigma);
}

} // namespace cv
