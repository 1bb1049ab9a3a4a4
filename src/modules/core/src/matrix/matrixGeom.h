#pragma once

// Geometry of the matrix library: point sets and homographies, spherical
// coordinates and Pluecker lines, intersections and triangle tests, planes,
// boxes, conics, polylines and hulls, polygons and rectangles, icospheres and
// pixel chains.
//
// Points are CV_64F columns: planar homogeneous (x, y, w) as 3 x 1, spatial
// homogeneous (x, y, z, w) as 4 x 1 with w = 1 for positions and 0 for
// directions; point sets hold one point per column. A plane (a, b, c, d) holds
// the points with a*x + b*y + c*z + d*w = 0. None of these functions throws for
// bad input; an empty matrix means "no result".

#include <QList>
#include <QPolygonF>
#include <QRectF>

#include <opencv2/core.hpp>

namespace cv {

// ---- Point sets and homography ----

cv::Mat_<double> rowMean(const cv::Mat &m);
// Mean ratio of the distances from the centroid of a to those of b.
double scaleBetweenPointSets(const cv::Mat &a, const cv::Mat &b);
// Maps the 2 x N first set onto the 2 x N second set; refine runs an adjustment
// in which both sets carry errors.
cv::Mat_<double> homographyFromPointSets(cv::Mat first, cv::Mat second, bool refine);
cv::Mat_<double> homographyFrom4Points(cv::Mat p1, cv::Mat p2, cv::Mat p3, cv::Mat p4, cv::Mat q1,
                                       cv::Mat q2, cv::Mat q3, cv::Mat q4, bool refine);

// ---- Spherical coordinates and Pluecker lines ----

// (x, y, z) columns or CV_64FC3 pixels to (r, phi, theta) in radians.
cv::Mat Points2Polar(cv::Mat points);
// (r, phi, theta) to 4 x N homogeneous points or CV_64FC3 pixels.
cv::Mat Polar2Points(const cv::Mat &polar);
// A*B^T - B*A^T of the line through A and B.
cv::Mat PlueckerMatrix(const cv::Mat &A, const cv::Mat &B);
// Dual matrix of the Pluecker coordinates (moment, direction).
cv::Mat PlueckerDualMatrix(const cv::Mat &p);

// ---- Intersections and triangle tests ----

// Meet of the lines A-B and C-D as (x, y, 0, 1), empty for parallel lines.
// status: 0 outside a segment, 1 inside both, 3..6 at A, B, C or D.
cv::Mat intersectSegments2D(const cv::Mat &A, const cv::Mat &B, const cv::Mat &C, const cv::Mat &D,
                            int *status);
// Negative inside the circumcircle of A, B, C, 0 on it, positive outside; -1 for
// collinear corners.
double inCircle(const cv::Mat &P, const cv::Mat &A, const cv::Mat &B, const cv::Mat &C);
bool pointInTriangle(const cv::Mat &P, const cv::Mat &A, const cv::Mat &B, const cv::Mat &C);
// Unit normal (nx, ny, nz, 0) by the right-hand rule over A, B, C; empty for a
// degenerate triangle.
cv::Mat triangleNormal(const cv::Mat &A, const cv::Mat &B, const cv::Mat &C);
cv::Mat intersectRayTriangle(const cv::Mat &A, const cv::Mat &B, const cv::Mat &C, const cv::Mat &O,
                             const cv::Mat &D);
// The test of intersectRayTriangle on plain vectors: whether the ray o + t d
// meets the triangle a, b, c (edges included) at some t > 0, and that t.
bool rayHitsTriangle(const cv::Vec3d &a, const cv::Vec3d &b, const cv::Vec3d &c, const cv::Vec3d &o,
                     const cv::Vec3d &d, double &t);
double segmentParameter(const cv::Mat &P, const cv::Mat &A, const cv::Mat &B);
// Keeps the points whose parameter along A-B lies in [0, 1], ordered from A to B.
void pointsOnSegment(const cv::Mat &A, const cv::Mat &B, QList<cv::Mat> &points,
                     bool removeDuplicates);
// (B - A) / |B - A| over all rows: two positions give a direction with w = 0.
cv::Mat unitDirection(const cv::Mat &A, const cv::Mat &B);
// Per column, in place: unit length, or divided by the last homogeneous row.
void normalizeHom(cv::Mat &m, bool unitLength);

// ---- Planes ----

// Unit normal (nx, ny, nz, 0) of the plane fitted to a CV_64FC3 coordinate
// patch; empty when more than a fifth of its pixels are (0, 0, 0).
cv::Mat fitPatchPlane(const cv::Mat &patch);
// Normalised plane through the patch centre; empty when the patch is not
// usable, and then sigma = 1.6179238213760842e308 when it is not flat enough.
cv::Mat fitPatchPlaneStats(const cv::Mat &patch, double *sigma, double *spread);

// Plane through the point p with normal direction n, normalised (d <= 0).
cv::Mat planeFromPointNormal(const cv::Point3d &p, const cv::Point3d &n);
// Per column, in place: unit length over all four, or unit normal with d <= 0.
void normalizePlanes(cv::Mat &planes, bool unitLength);
// Absolute distances; normalises the caller's planes and points in place.
cv::Mat pointPlaneDistances(cv::Mat points, cv::Mat planes);
cv::Mat planeFrom3Points(const cv::Mat &A, const cv::Mat &B, const cv::Mat &C);
double distanceToPlane3Points(cv::Mat P, cv::Mat A, cv::Mat B, cv::Mat C);
cv::Mat intersectLinePlane(const cv::Mat &plane, const cv::Mat &P, const cv::Mat &D);
cv::Mat projectPointsOnPlane(const cv::Mat &points, const cv::Mat &plane);

// ---- Bounding boxes and point means ----

// 4 x 8 corner matrix: bottom face (z0) in columns 0-3, top face in 4-7;
// corners 0 and 6 span the space diagonal.
cv::Mat boundingBoxCorners(QList<cv::Mat> points, double margin);
// The centre, then the centres of the +x, -x, +y, -y, +z and -z faces.
// Midpoint of corners 0 and 6; (0, 0, 0, 1) for an empty matrix.
cv::Mat boxCenter(const cv::Mat &box);
QList<cv::Mat> boxFaceCenters(const cv::Mat &box);
cv::Mat meanPoint(QList<cv::Mat> points);

// ---- Conics and ellipses ----

cv::Mat_<double> fitConic(const QList<cv::Mat> &points);
// angle is read as well: its sign picks the branch of the result.
bool decomposeConicEllipse(cv::Mat_<double> &conic, double &x0, double &y0, double &a, double &b,
                           double &angle);

// ---- Polylines, hulls and planar measures ----

double pointLineDistance2D(const cv::Mat &l, const cv::Mat &p);
cv::Mat_<double> projectPointOntoLine2D(const cv::Mat &l, const cv::Mat &p);
double pointLineDistance3D(double ax, double ay, double az, double bx, double by, double bz,
                           double px, double py, double pz);
double triangleArea3D(const cv::Mat &A, const cv::Mat &B, const cv::Mat &C);
// True when A-B-C-D turns the same way at every corner; allowZero accepts
// straight corners.
bool checkQuadriConvextity(cv::Mat_<double> &A, cv::Mat_<double> &B, cv::Mat_<double> &C,
                           cv::Mat_<double> &D, bool allowZero);
QList<cv::Mat> simplifyPolyline(cv::Mat points, double tolerance);
// Hull points as columns, counter-clockwise from the smallest x; index gets
// their input columns.
cv::Mat convexHull2D(const cv::Mat &points, cv::Mat &index);

// ---- Polygons and rectangles ----

QPolygonF offsetPolygon(const QPolygonF &polygon, double distance);
// Outline between the polyline offset by a and by b; empty where the polyline
// has no usable segment.
QPolygonF bufferPolyline(QPolygonF &polyline, double a, double b);
double polygonArea(const QPolygonF &polygon);
double polylineLength(QPolygonF polyline);
bool isRectangle(const QPolygonF &polygon);
QPolygonF projectToPolygon(QList<cv::Mat> points, cv::Mat P);
QRectF scaleRect(const QRectF &rect, double factor);
QRectF rectScaled(const QRectF &rect, double factor);
QRectF snapRectOutward(const QRectF &rect);

// ---- Icosphere and pixel chains ----

// Icosahedron refined levels times by midpoint subdivision: 4 x 1 vertices
// (x, y, z, 1) and 3 x 1 CV_32S faces, counter-clockwise seen from outside.
void createIcosphere(QList<cv::Mat> &vertices, QList<cv::Mat> &faces, int levels, bool normalize);

// Orders N x 1 CV_32SC2 pixels in place into an 8-connected chain; returns the
// rows of the chain (sharing the data).
cv::Mat orderPixelChain(const cv::Mat &pixels);

} // namespace cv
