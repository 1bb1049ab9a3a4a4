#pragma once

#include "CFilter.h"

#include <QList>
#include <QPointF>

#include <opencv2/core/mat.hpp>

#include <memory>

class CCommand;

// Corner pixels of checkerboard targets in the reflectance layer (source,
// panoreflection): isolated saddle points of the smoothed reflectance that
// are near enough, lie on a flat surface (panopoints) and show the gradient
// orientations, the two dark quarters and the four alternating arcs of a
// checkerboard corner. Needs panodepth beside the source.
class CFilterCheckboardCandidates : public CFilter
{
public:
    explicit CFilterCheckboardCandidates(const QString &name);
    ~CFilterCheckboardCandidates() override;

    void print() override;
    bool compute(std::shared_ptr<CCommand> command) override;

    virtual double getAngularStep();
    virtual void setAngularStep(double step);
    // The index lists hold row * cols + col of one tile's patch; each filter
    // removes the indices that fail it.
    virtual void filterPlanarity(cv::Mat_<cv::Vec3d> points, QList<int> &indices, int halfWindow,
                                 double maxSigma);
    virtual void filterDistance(cv::Mat_<double> distances, QList<int> &indices,
                                double angularStep);
    // reflectance is the smoothed reflectance of the whole patch.
    virtual void filterPattern(cv::Mat reflectance, cv::Mat_<double> distances, QList<int> &indices,
                               double angularStep);

    // n samples (1 x n CV_8U) on the circle of the given radius about the
    // centre, starting at angle 0: the cosine moves along the rows.
    static cv::Mat sampleRing(const cv::Mat &patch, int centreRow, int centreCol, double radius,
                              int n);
    // Exactly four arcs, opposite arcs of nearly equal length, the two pairs
    // within a factor of two of each other.
    static bool isCheckerRing(const cv::Mat &ring);

    double angularStep = 0.00039269908169872416; // 2 pi / 16000
    QList<QPointF> candidatePoints;
    cv::Mat referenceHistogram;

private:
    // A worker's matrices of one piece of a tile and its margin, kept from
    // piece to piece.
    struct TileScratch;
    // The candidates of one piece of rows of tile (u, v).
    QList<QPointF> tileCandidates(int u, int v, QSize tile, int piece, TileScratch &scratch);
    // The saddle response of the smoothed reflectance into the scratch's
    // S, not scaled, so that the tiling cannot change its rounding; false
    // without a positive response.
    bool saddleResponse(TileScratch &scratch);
    // The 3 x 3 maxima of the smoothed response into the scratch's maxima.
    void localMaxima(TileScratch &scratch);
    // The indices of the maxima no comparable one is close to.
    QList<int> isolatedMaxima(TileScratch &scratch);
    // Keeps the indices (of a patch cols wide) on the own pixels of a piece
    // of rows rows of a tile of column u.
    void ownPixels(int u, QSize tile, int rows, int cols, QList<int> &indices) const;
    // filterPlanarity for the indices of a rows x cols patch read at R, with
    // the points read band by band into pts. False when they cannot be read.
    bool bandPlanarity(const QRectF &R, int rows, int cols, cv::Mat &pts, QList<int> &indices);

    // Columns of the scan (the node's element) when they close the full
    // circle, else 0: reads then wrap across the seam.
    int wrapColumns = 0;
};
