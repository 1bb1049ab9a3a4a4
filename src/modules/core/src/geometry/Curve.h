#pragma once

// Plan-view paths of unfolded sections: a polygon, a smooth poly-Bezier
// through knots and an ellipse. A curve carries a band [inner, outer] of
// signed offsets around itself; its geometry is derived from the control
// points by updateGeometry(), which owners call after every change.
//
// Control points are homogeneous 4 x 1 CV_64F columns (x, y, z, 1); all
// geometry lives in the x-y plane and z is carried along.

#include "geometry/kdtree.h"

#include <QList>
#include <QStringList>
#include <QVector>

#include <opencv2/core.hpp>

#include <memory>
#include <mutex>

enum CurveType : int
{
    CurvePolygon = 0,
    CurveCubicBezier = 1,
    CurveEllipse = 2,
    CurveNone = 3,
};

// "polygon", "cubicbezier", "ellipse", "none", indexed by CurveType.
const QStringList &curveTypeNames();

class Curve : public std::enable_shared_from_this<Curve>
{
public:
    // 0 polygon, 1 poly-Bezier, 2 ellipse; any other type gives an empty pointer.
    static std::shared_ptr<Curve> create(int type);
    virtual ~Curve();

    virtual void print(bool full = false);
    // Deep copies of the control points, the type and the band into a target
    // of the same type; refused with a log line otherwise.
    virtual void clone(std::shared_ptr<Curve> target);
    virtual int getCurveType() const { return curveType; }
    virtual void setCurveType(int type) { curveType = type; }
    // The list is copied; the matrices share their data with the curve's.
    virtual QList<cv::Mat> getControlPoints() const { return controlPoints; }
    virtual void setControlPoints(const QList<cv::Mat> &points) { controlPoints = points; }
    virtual double getInner() const { return inner; }
    virtual void setInner(double value) { inner = value; }
    virtual double getOuter() const { return outer; }
    virtual void setOuter(double value) { outer = value; }
    virtual double getLength() = 0;
    virtual bool updateGeometry() = 0;

    void reverse();

protected:
    Curve();

    int curveType;
    QList<cv::Mat> controlPoints;
    double inner;
    double outer;
};

// An open polyline through the control points.
class PolygonCurve : public Curve
{
public:
    PolygonCurve();
    double getLength() override;
    bool updateGeometry() override;
};

class EllipseCurve : public Curve
{
public:
    EllipseCurve();

    void print(bool full = false) override;
    // pi * sqrt(2 (r1^2 + r2^2)).
    double getLength() override;
    // Fits the ellipse to at least five control points; false (and nothing
    // changes) for fewer points or a conic that is no ellipse.
    bool updateGeometry() override;

    virtual cv::Mat getCenter() const { return center; }
    virtual void setCenter(const cv::Mat &c) { center = c; }
    virtual double getAngle() const { return angle; }
    virtual void setAngle(double a) { angle = a; }
    virtual double getR1() const { return r1; }
    virtual void setR1(double r) { r1 = r; }
    virtual double getR2() const { return r2; }
    virtual void setR2(double r) { r2 = r; }

    // Replaces the control points by five points of the current ellipse, the
    // fewest the fit accepts.
    bool createControlPoints();

    // Station tables by x and by y of the ellipse's own frame, for a
    // resolution in metres; rebuilt only when r1, r2 or the resolution change.
    // Stations run counter-clockwise from the vertex (r1, 0). A resolution
    // that is not positive, or tables of more than maxLookUpColumns columns,
    // leave the tables empty (every column sums an arc, so the cost grows with
    // the square of the column count).
    void prepareLookUp(double resolution);
    // Length of the arc between the parametric angles from and to, by chords
    // about step long; 0 when no chord fits.
    static double arcLength(double r1, double r2, double from, double to, double step);

    static constexpr int maxLookUpColumns = 1 << 16;

    cv::Mat_<double> center;
    double angle;
    double r1;
    double r2;
    // Row 0: the upper (x table) or left (y table) point; row 1 the other.
    cv::Mat_<double> lookUpX;
    cv::Mat_<double> lookUpY;
    double lookUpR1;
    double lookUpR2;
    double lookUpResolution;

private:
    std::mutex mutex;
};

// A chain of cubic Bezier segments through the knots, smooth at every knot.
// Before updateGeometry() the control points are the knots K0..Km; after it
// the control polygon K0, A0, B0, K1, ..., B(m-1), Km of 3m + 1 points.
// Global parameter u = k + t addresses local parameter t of segment k.
class PolyBezierCurve : public Curve
{
public:
    PolyBezierCurve();

    void clone(std::shared_ptr<Curve> target) override;
    double getLength() override;
    // Builds the control polygon from the control points taken as knots; false
    // (and no control points) for fewer than two knots.
    bool updateGeometry() override;
    virtual int getDegree() const { return degree; }
    virtual void setDegree(int d) { degree = d; }

    // Empty matrices beyond the last segment.
    cv::Mat getPoint(double u) const;
    cv::Mat getTangent(double u) const;
    // A curve through the knots moved sideways; positive distances move to the
    // right of the direction of travel.
    std::shared_ptr<Curve> createOffsetCurve(double distance) const;

    // Samples the curve every resolution metres in plan into the sample tables
    // and builds the kd-tree over the sample points. Curves without a complete
    // segment, a resolution that is not positive or more than maxSamples
    // samples leave empty tables and no tree; the method returns false then.
    bool sampleCurve(double resolution);
    // Whether (x, y) lies right of the direction of travel at sample index (or
    // on its tangent line); false for an index outside the samples.
    bool isFront(int index, double x, double y) const;

    static cv::Mat bezierPoint(const cv::Mat &P0, const cv::Mat &P1, const cv::Mat &P2,
                               const cv::Mat &P3, double t);
    static cv::Mat bezierTangent(const cv::Mat &P0, const cv::Mat &P1, const cv::Mat &P2,
                                 const cv::Mat &P3, double t);
    static double segmentLength(const cv::Mat &P0, const cv::Mat &P1, const cv::Mat &P2,
                                const cv::Mat &P3, int steps);
    static QVector<double> solveTridiagonal(const QVector<double> &r);
    bool computeControlPoints(const QList<cv::Mat> &knots);

    static constexpr int maxSamples = 50000000;

    int degree;
    std::shared_ptr<CKDTree> kdTree;
    cv::Mat_<double> samplePoints;   // x, y
    cv::Mat_<double> sampleStations; // plan distance along the curve
    cv::Mat_<double> sampleTangents; // x, y of the unit tangent
    cv::Mat_<double> sampleParams;   // global parameter u

private:
    void clearSamples();
};
