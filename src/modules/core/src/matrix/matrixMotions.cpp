/*
 * Builds 3 x 3 rotations and 4 x 4 motions from parameters, angles, quaternions or direction
 * pairs, and reads those quantities back. The functions that build a rotation in a target compute
 * a plain 3 x 3 array and pass it to one writer, so the rest of a larger target keeps its content.
 * The readers first convert to double. rotation2Angles, rotation2Quaternion and rotation2AxisAngle
 * leave their outputs as they were when the shape does not fit, so callers should initialise them.
 * No state is kept between calls.
 */
#include "matrix/matrixMotions.h"

#include <QDebug>

#include <cmath>

namespace {

// Makes the target able to take a rotation in its top-left block.
void prepareTarget(cv::Mat &target)
{
    // A replacement starts uninitialised, which is fine only because writeBlock then sets all nine
    // of its elements.
    if (target.rows < 3 || target.cols < 3 || target.type() != CV_64F || target.dims != 2)
        target = cv::Mat(3, 3, CV_64F);
}

// Touches nine elements only, so the translation and bottom row of a 4 x 4 target survive. A
// target that is kept is written in place, and any other header on the same data sees the change.
void writeBlock(cv::Mat &target, const double R[3][3])
{
    prepareTarget(target);
    for (int r = 0; r < 3; ++r) {
        double *row = target.ptr<double>(r);
        for (int c = 0; c < 3; ++c)
            row[c] = R[r][c];
    }
}

// The matrix as continuous doubles, without copying when it already is.
cv::Mat asDoubles(const cv::Mat &m)
{
    // The result may share its data with m, so callers must only read it. Continuity matters
    // because they index it through one raw pointer.
    cv::Mat d;
    if (m.depth() == CV_64F)
        d = m;
    else
        m.convertTo(d, CV_64F);
    return d.isContinuous() ? d : d.clone();
}

} // namespace

namespace cv {

cv::Mat params2Motion(const cv::Mat &params, bool withScale)
{
    // Counting channels as well as elements lets a row, a column or a multi-channel vector serve
    // alike. Fewer than six numbers give an empty matrix, which callers can test for.
    if (params.empty() || params.total() * size_t(params.channels()) <= 5)
        return cv::Mat(0, 0, CV_64F);
    const cv::Mat p = asDoubles(params);
    const double *v = p.ptr<double>();
    const size_t count = p.total() * size_t(p.channels());

    cv::Mat motion = cv::Mat::eye(4, 4, CV_64F);
    angles2Rotation(v[3], v[4], v[5], motion);
    motion.at<double>(0, 3) = v[0];
    motion.at<double>(1, 3) = v[1];
    motion.at<double>(2, 3) = v[2];
    // Exactly seven numbers are needed for the scale to be used; with six, or with eight, the
    // block stays a pure rotation.
    if (withScale && count == 7) {
        const double s = v[6];
        // Only the block is scaled, not the translation column, so x' = s*R*x + t.
        for (int r = 0; r < 3; ++r)
            for (int c = 0; c < 3; ++c)
                motion.at<double>(r, c) *= s;
    }
    return motion;
}

cv::Mat motion2Params(const cv::Mat &motion, bool withScale)
{
    if (motion.empty() || motion.rows <= 3 || motion.cols <= 3)
        return cv::Mat(0, 0, CV_64F);
    cv::Mat m;
    motion.convertTo(m, CV_64F);
    double omega = 0.0, phi = 0.0, kappa = 0.0;
    // A positive uniform scale in the block does no harm here: it cancels in the ratios from which
    // the angles are taken.
    rotation2Angles(m, omega, phi, kappa);
    cv::Mat params(withScale ? 7 : 6, 1, CV_64F);
    double *p = params.ptr<double>();
    p[0] = m.at<double>(0, 3);
    p[1] = m.at<double>(1, 3);
    p[2] = m.at<double>(2, 3);
    p[3] = omega;
    p[4] = phi;
    p[5] = kappa;
    if (withScale) {
        const double a = m.at<double>(0, 0), b = m.at<double>(1, 0), c = m.at<double>(2, 0);
        p[6] = std::sqrt(a * a + b * b + c * c);
    }
    return params;
}

void angles2Rotation(double omega, double phi, double kappa, cv::Mat &target)
{
    const double co = std::cos(omega), so = std::sin(omega);
    const double cp = std::cos(phi), sp = std::sin(phi);
    const double ck = std::cos(kappa), sk = std::sin(kappa);
    // The product Rz*Ry*Rx written out. The first column and the last row are free of products of
    // three angles, and rotation2Angles reads exactly those elements, so the two must change
    // together.
    const double R[3][3] = {
        {cp * ck, so * sp * ck - co * sk, co * sp * ck + so * sk},
        {cp * sk, so * sp * sk + co * ck, co * sp * sk - so * ck},
        {-sp, so * cp, co * cp},
    };
    writeBlock(target, R);
}

void rotation2Angles(const cv::Mat &rotation, double &omega, double &phi, double &kappa)
{
    if (rotation.rows < 3 || rotation.cols < 3 || rotation.channels() != 1)
        return;
    cv::Mat m;
    rotation(cv::Rect(0, 0, 3, 3)).convertTo(m, CV_64F);
    auto e = [&m](int r, int c) { return m.at<double>(r, c); };
    // The arguments are sin(omega)*cos(phi) and cos(omega)*cos(phi), so a positive cos(phi) drops
    // out.
    omega = std::atan2(e(2, 1), e(2, 2));
    // The root is |cos(phi)|, which keeps phi within -pi/2 to pi/2. An input phi of 2 comes back
    // as pi - 2, about 1.14, with omega and kappa shifted by pi; the matrix is the same. At phi =
    // +-pi/2 omega and kappa turn about the same axis and cannot be told apart.
    phi = std::atan2(-e(2, 0), std::sqrt(e(0, 0) * e(0, 0) + e(1, 0) * e(1, 0)));
    kappa = std::atan2(e(1, 0), e(0, 0));
}

// A positive angle turns the y axis towards z.
void rotationX(double angle, cv::Mat &target)
{
    const double c = std::cos(angle), s = std::sin(angle);
    const double R[3][3] = {{1, 0, 0}, {0, c, -s}, {0, s, c}};
    writeBlock(target, R);
}

// A positive angle turns the z axis towards x, hence the minus sign below the diagonal.
void rotationY(double angle, cv::Mat &target)
{
    const double c = std::cos(angle), s = std::sin(angle);
    const double R[3][3] = {{c, 0, s}, {0, 1, 0}, {-s, 0, c}};
    writeBlock(target, R);
}

// A positive angle turns the x axis towards y.
void rotationZ(double angle, cv::Mat &target)
{
    const double c = std::cos(angle), s = std::sin(angle);
    const double R[3][3] = {{c, -s, 0}, {s, c, 0}, {0, 0, 1}};
    writeBlock(target, R);
}

void quaternion2Rotation(double w, double x, double y, double z, cv::Mat &target)
{
    // Dividing by the squared length makes normalising needless: (2, 0, 0, 0) has n = 4 and gives
    // the identity. At least one component must be nonzero.
    const double n = w * w + x * x + y * y + z * z;
    const double R[3][3] = {
        {(w * w + x * x - y * y - z * z) / n, (2 * x * y - 2 * w * z) / n,
         (2 * x * z + 2 * w * y) / n},
        {(2 * x * y + 2 * w * z) / n, (w * w - x * x + y * y - z * z) / n,
         (2 * y * z - 2 * w * x) / n},
        {(2 * x * z - 2 * w * y) / n, (2 * y * z + 2 * w * x) / n,
         (w * w - x * x - y * y + z * z) / n},
    };
    writeBlock(target, R);
}

void rotation2Quaternion(const cv::Mat &rotation, double &w, double &x, double &y, double &z)
{
    if (rotation.rows < 3 || rotation.cols < 3 || rotation.channels() != 1)
        return;
    cv::Mat m;
    rotation(cv::Rect(0, 0, 3, 3)).convertTo(m, CV_64F);
    auto e = [&m](int r, int c) { return m.at<double>(r, c); };
    // For a rotation the trace is 4*w*w - 1. Each branch below takes one component from a square
    // root and divides by it to get the others, so the choice aims at a component well away from
    // zero.
    const double tr = e(0, 0) + e(1, 1) + e(2, 2);
    double qw, qx, qy, qz;
    if (tr > 0) {
        // Here s is 1/(4*w). The identity has trace 3, so s = 0.25 and qw = 1.
        const double s = 0.5 / std::sqrt(tr + 1.0);
        qw = 0.25 / s;
        qx = (e(2, 1) - e(1, 2)) * s;
        qy = (e(0, 2) - e(2, 0)) * s;
        qz = (e(1, 0) - e(0, 1)) * s;
    } else if (e(0, 0) > e(1, 1) && e(0, 0) > e(2, 2)) {
        // Here s is 4*x. A half turn about x, diag(1, -1, -1), gives s = 4, qx = 1 and zeros
        // elsewhere. In this and the next two branches qw may come out negative, which still
        // describes the same rotation.
        const double s = 2.0 * std::sqrt(1.0 + e(0, 0) - e(1, 1) - e(2, 2));
        qw = (e(2, 1) - e(1, 2)) / s;
        qx = 0.25 * s;
        qy = (e(0, 1) + e(1, 0)) / s;
        qz = (e(0, 2) + e(2, 0)) / s;
    } else if (e(1, 1) > e(2, 2)) {
        const double s = 2.0 * std::sqrt(1.0 + e(1, 1) - e(0, 0) - e(2, 2));
        qw = (e(0, 2) - e(2, 0)) / s;
        qx = (e(0, 1) + e(1, 0)) / s;
        qy = 0.25 * s;
        qz = (e(1, 2) + e(2, 1)) / s;
    } else {
        const double s = 2.0 * std::sqrt(1.0 + e(2, 2) - e(0, 0) - e(1, 1));
        qw = (e(1, 0) - e(0, 1)) / s;
        qx = (e(0, 2) + e(2, 0)) / s;
        qy = (e(1, 2) + e(2, 1)) / s;
        qz = 0.25 * s;
    }
    // Takes out the length error left by a block that is not quite orthonormal.
    const double len = std::sqrt(qw * qw + qx * qx + qy * qy + qz * qz);
    w = qw / len;
    x = qx / len;
    y = qy / len;
    z = qz / len;
}

void rotation2AxisAngle(const cv::Mat &rotation, double &angle, cv::Mat &axis)
{
    if (rotation.rows < 2 || rotation.cols < 2 || rotation.channels() != 1)
        return;
    cv::Mat m;
    rotation.convertTo(m, CV_64F);
    auto e = [&m](int r, int c) { return m.at<double>(r, c); };
    if (m.rows == 2) {
        axis = createVec3(0, 0, 1);
        angle = std::acos(e(0, 0));
        return;
    }
    if (m.cols < 3)
        return;
    // R - R^T holds 2*sin(angle) times the axis, and the trace less 1 is 2*cos(angle). As len is
    // not negative, atan2 yields 0 to pi. A quarter turn about z gives vz = 2 and trace 1, so
    // atan2(2, 0) = pi/2.
    const double vx = e(2, 1) - e(1, 2), vy = e(0, 2) - e(2, 0), vz = e(1, 0) - e(0, 1);
    const double len = std::sqrt(vx * vx + vy * vy + vz * vz);
    angle = std::atan2(len, e(0, 0) + e(1, 1) + e(2, 2) - 1.0);
    if (angle == 0.0 || len == 0.0) {
        // A half turn has no antisymmetric part: the axis is the column of
        // R + I with the largest length (R + I = 2*a*a^T).
        if (angle != 0.0) {
            // For diag(1, -1, -1) the sum is diag(2, 0, 0), so column 0 wins and the axis is x.
            // Its sign is arbitrary, since a half turn is the same both ways round.
            cv::Mat s = m(cv::Rect(0, 0, 3, 3)) + cv::Mat::eye(3, 3, CV_64F);
            int best = 0;
            double bestLen = -1.0;
            for (int c = 0; c < 3; ++c) {
                const double l = cv::norm(s.col(c));
                if (l > bestLen) {
                    bestLen = l;
                    best = c;
                }
            }
            if (bestLen > 0.0) {
                axis = s.col(best) / bestLen;
                return;
            }
        }
        // Without a turn every axis is equally valid; z is the fixed choice.
        axis = createVec3(0, 0, 1);
        return;
    }
    axis = createVec3(vx / len, vy / len, vz / len);
}

void rotationFromTo(double ax, double ay, double az, double bx, double by, double bz,
                    cv::Mat &target)
{
    // Lengths are divided out, so only directions count. Both must be nonzero and must not be
    // opposite, because la, lb and d are divisors.
    const double la = std::sqrt(ax * ax + ay * ay + az * az);
    const double lb = std::sqrt(bx * bx + by * by + bz * bz);
    const double u[3] = {ax / la, ay / la, az / la};
    const double v[3] = {bx / lb, by / lb, bz / lb};
    const double w[3] = {u[0] + v[0], u[1] + v[1], u[2] + v[2]};
    const double d = 1.0 + u[0] * v[0] + u[1] * v[1] + u[2] * v[2];
    double R[3][3];
    // R = I + 2*v*u^T - w*w^T/d. Applied to u it gives u + 2*v - (u + v) = v. From x to y, d = 1
    // and the result is the quarter turn about z.
    for (int r = 0; r < 3; ++r)
        for (int c = 0; c < 3; ++c)
            R[r][c] = (r == c ? 1.0 : 0.0) + 2.0 * v[r] * u[c] - w[r] * w[c] / d;
    writeBlock(target, R);
}

cv::Mat invertMotion(const cv::Mat &motion, bool scaled)
{
    if (motion.rows != 4 || motion.cols != 4 || motion.channels() != 1) {
        qDebug() << "cv::invertMotion"
                 << " Not a 4x4 motion" << motion.rows << motion.cols;
        return cv::Mat(0, 0, CV_64F);
    }
    const cv::Mat m = asDoubles(motion);
    const double *a = m.ptr<double>();
    const double c = scaled ? a[0] * a[0] + a[1] * a[1] + a[2] * a[2] : 1.0;
    cv::Mat inv = cv::Mat::eye(4, 4, CV_64F);
    for (int r = 0; r < 3; ++r)
        for (int k = 0; k < 3; ++k)
            inv.at<double>(r, k) = a[k * 4 + r] / c;
    // The inverse translation is -inv*t, so the inverted block has to be complete before this
    // loop.
    for (int r = 0; r < 3; ++r) {
        double t = 0.0;
        for (int k = 0; k < 3; ++k)
            t += inv.at<double>(r, k) * a[k * 4 + 3];
        inv.at<double>(r, 3) = -t;
    }
    return inv;
}

void forceRotation(cv::Mat_<double> &motion, bool checkOnly)
{
    if (motion.rows < 3 || motion.cols < 3)
        return;
    // A view on the caller's data, not a copy: writing to it at the end is what changes motion.
    cv::Mat_<double> block = motion(cv::Rect(0, 0, 3, 3));

    if (checkOnly) {
        auto dot = [&block](int a, int b) {
            return block(0, a) * block(0, b) + block(1, a) * block(1, b) +
                   block(2, a) * block(2, b);
        };
        const double d01 = dot(0, 1), d02 = dot(0, 2), d12 = dot(1, 2);
        // Ten decimals hide rounding noise, so a product of 1e-12 is not logged. Column lengths
        // are not checked.
        auto rounded = [](double x) { return std::floor(x * 1e10 + 0.5) / 1e10; };
        if (rounded(d01) != 0.0 || rounded(d02) != 0.0 || rounded(d12) != 0.0) {
            qDebug() << qSetRealNumberPrecision(16) << "CheckOrthogonality: " << d01 << d02 << d12;
        }
        return;
    }

    cv::SVD svd(cv::Mat(block.clone()));
    const double *w = svd.w.ptr<double>();
    // An orthonormal reflection (diag(1, 1, -1), an axis swap) has all singular
    // values 1 too, so the determinant decides before the early return.
    const bool reflection = cv::determinant(svd.u * svd.vt) < 0.0;
    // The comparison is exact, so a rotation with mere rounding error is also logged and replaced.
    if (w[0] == 1.0 && w[1] == 1.0 && w[2] == 1.0 && !reflection)
        return;
    qDebug() << qSetRealNumberPrecision(16) << "*** Force Rotation - Singular values: " << w[0]
             << w[1] << w[2];
    // U*V^T alone is a reflection when the block's determinant is negative; the
    // nearest rotation flips the direction of the smallest singular value.
    cv::Mat D = cv::Mat::eye(3, 3, CV_64F);
    // OpenCV sorts singular values in descending order, so the third one is the smallest.
    if (reflection)
        D.at<double>(2, 2) = -1.0;
    cv::Mat R = svd.u * D * svd.vt;
    R.copyTo(block);
}

cv::Mat createVec3(double x, double y, double z)
{
    return (cv::Mat_<double>(3, 1) << x, y, z);
}

double vectorLength(const cv::Mat &v)
{
    // Every element counts, so a homogeneous point should be cut to three rows first.
    if (v.empty())
        return 0.0;
    return cv::norm(v, cv::NORM_L2);
}

double roundDecimals(double value, int decimals)
{
    const double f = decimals == 2 ? 100.0 : std::pow(10.0, decimals);
    // Halves go up, towards positive infinity: with no decimals 2.5 becomes 3 and -2.5 becomes -2.
    return std::floor(value * f + 0.5) / f;
}

cv::Mat diagonalVector(const cv::Mat &m)
{
    // A matrix that is not square yields as many elements as its shorter side has.
    const int n = std::min(m.rows, m.cols);
    if (n <= 0)
        return cv::Mat(0, 1, CV_64F);
    cv::Mat d;
    m.convertTo(d, CV_64F);
    cv::Mat result(n, 1, CV_64F);
    for (int i = 0; i < n; ++i)
        result.at<double>(i) = d.at<double>(i, i);
    return result;
}

} // namespace cv
