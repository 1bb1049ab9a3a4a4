#pragma once

// An elastic 3D displacement field defined by point correspondences: source
// points (columns of a 3 or 4 row CV_64F matrix) and the targets they move to.
// Mode 0 blends the point offsets by inverse-distance weights; any other mode
// blends one local motion per correspondence segment (line-segment field
// warping). The non-linear cluster transforms are applied through it.

#include <QList>
#include <QPair>

#include <opencv2/core.hpp>

class ElasticGrid
{
public:
    ElasticGrid();
    virtual ~ElasticGrid();

    virtual int getMode() const { return mode; }
    virtual void setMode(int m) { mode = m; }
    virtual double getInfluence() const { return influence; }
    virtual void setInfluence(double v) { influence = v; }
    virtual double getSmoothing() const { return smoothing; }
    virtual void setSmoothing(double v) { smoothing = v; }
    virtual double getLengthWeight() const { return lengthWeight; }
    virtual void setLengthWeight(double v) { lengthWeight = v; }

    // Keeps both matrices by reference (the caller leaves them unchanged while
    // the grid is in use). Segments name two columns each; with segments the
    // local motions are computed at once. Returns false, and keeps nothing,
    // when the matrices disagree in their columns, have fewer than 3 rows or
    // a segment names a column that does not exist.
    bool setData(const cv::Mat &source, const cv::Mat &target,
                 const QList<QPair<int, int>> &segments = QList<QPair<int, int>>());
    void setBoundingBox(double minX, double minY, double minZ, double maxX, double maxY,
                        double maxZ);
    // 4 x N homogeneous nodes of a regular grid over the bounding box, x fastest.
    cv::Mat createGridNodes(double cellSize) const;
    // The displaced position of one point; returns the displaced z. Without
    // correspondences (or segments, in segment mode) the point stays where it is.
    double warpPoint(double x, double y, double z, double &outX, double &outY, double &outZ) const;
    // warpPoint on every column of a 3 or 4 row matrix; a fourth row is 1.
    cv::Mat warpPoints(const cv::Mat &points) const;

    const QList<cv::Mat> &getLocalMotions() const { return localMotions; }

private:
    void computeLocalMotions();

    int mode;
    double influence;
    double smoothing;
    double lengthWeight;
    QList<QPair<int, int>> segments;
    cv::Mat sourcePoints;
    cv::Mat targetPoints;
    QList<cv::Mat> localMotions;
    double box[6];
};
