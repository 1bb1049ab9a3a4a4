#pragma once

// Rigid motions estimated from point correspondences, and the uncertainty of
// a pose carried into points. Motions and PoseParams follow the conventions of
// matrixMotions.h (x' = R*x + t, R = Rz(kappa)*Ry(phi)*Rx(omega)).

#include <opencv2/core.hpp>

namespace cv {

// Exactly three pairs (3 x 1 or 4 x 1 columns, source points first). False for
// coincident or collinear points; the motion is then left as it was.
bool computeMotionFromCorrespondencesDirect(const cv::Mat_<double> &s0, const cv::Mat_<double> &s1,
                                            const cv::Mat_<double> &s2, const cv::Mat_<double> &t0,
                                            const cv::Mat_<double> &t1, const cv::Mat_<double> &t2,
                                            cv::Mat_<double> &motion);
// The same from plain points, with the same arithmetic: a search asks it of
// millions of corner triples, most of which it then refuses.
bool computeMotionFromCorrespondencesDirect(const cv::Vec3d (&source)[3],
                                            const cv::Vec3d (&target)[3], cv::Matx44d &motion);
// N >= 3 pairs as 3 x N or 4 x N sets; every pair weighs the same, whatever
// its distance from the centroid. No scale is estimated.
bool computeMotionFromCorrespondencesSVD(const cv::Mat &source, const cv::Mat &target,
                                         cv::Mat &motion);
// 9 x 3: row 3*r + c holds dR(r, c)/d(omega, phi, kappa).
cv::Mat rotationDerivatives(const cv::Mat &params);
// The point (A + M(params)*B)/2 and, for a non-empty parameter covariance, its
// 3 x 3 covariance.
void propagatePointCovariance(const cv::Mat &params, const cv::Mat &covariance, const cv::Mat &A,
                              const cv::Mat &B, cv::Mat &point, cv::Mat &pointCovariance);
// Largest standard deviation (metres) of a test point at the given distance
// beside the midpoint between the origin and the pose's position.
double maxPointSigma(const cv::Mat &params, const cv::Mat &covariance, double distance);

} // namespace cv
