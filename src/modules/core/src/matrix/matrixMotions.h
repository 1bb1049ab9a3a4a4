#pragma once

// Motions and pose parameters.
//
// A Motion is a 4 x 4 CV_64F matrix [s*R t; 0 0 0 1] applied to homogeneous
// column points from the left (x' = R*x + t); M2*M1 applies M1 first. R is
// built from the angles omega (about x), phi (about y) and kappa (about z) as
// Rz(kappa)*Ry(phi)*Rx(omega). PoseParams is the CV_64F column (tx, ty, tz,
// omega, phi, kappa[, s]) in metres and radians.
//
// The functions that write a rotation fill the top-left 3 x 3 block of the
// target, so a 3 x 3 rotation and the block of a 4 x 4 motion are filled
// alike; a target smaller than 3 x 3 (or not CV_64F) is replaced by a new
// 3 x 3 CV_64F matrix.

#include <opencv2/core.hpp>

namespace cv {

cv::Mat params2Motion(const cv::Mat &params, bool withScale = false);
cv::Mat motion2Params(const cv::Mat &motion, bool withScale = false);

void angles2Rotation(double omega, double phi, double kappa, cv::Mat &target);
void rotation2Angles(const cv::Mat &rotation, double &omega, double &phi, double &kappa);
void rotationX(double angle, cv::Mat &target);
void rotationY(double angle, cv::Mat &target);
void rotationZ(double angle, cv::Mat &target);

// The quaternion (w, x, y, z) need not be of unit length.
void quaternion2Rotation(double w, double x, double y, double z, cv::Mat &target);
void rotation2Quaternion(const cv::Mat &rotation, double &w, double &x, double &y, double &z);
// Axis (3 x 1 unit column) and angle in [0, pi]; a 2 x 2 matrix is a planar
// rotation about z.
void rotation2AxisAngle(const cv::Mat &rotation, double &angle, cv::Mat &axis);
// The rotation that turns direction a onto direction b.
void rotationFromTo(double ax, double ay, double az, double bx, double by, double bz,
                    cv::Mat &target);

// Analytic inverse; with scaled set, the exact inverse of a uniformly scaled motion.
cv::Mat invertMotion(const cv::Mat &motion, bool scaled = false);
// checkOnly logs columns of the top-left block that are not orthogonal;
// otherwise the block is replaced by the nearest rotation.
void forceRotation(cv::Mat_<double> &motion, bool checkOnly = false);

cv::Mat createVec3(double x, double y, double z);
double vectorLength(const cv::Mat &v);
double roundDecimals(double value, int decimals);
cv::Mat diagonalVector(const cv::Mat &m);

} // namespace cv
