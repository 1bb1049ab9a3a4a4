#pragma once

#include "CFilter.h"
#include "CImgCache.h"

#include <QList>
#include <QPointF>
#include <QVector>

#include <opencv2/core/mat.hpp>

#include <memory>

class CCommand;
class ElementSphereFeature;

// Pixels where a sphere may come closest to the scanner: strict local minima
// of the smoothed distance layer whose surroundings face the scanner and
// have no neighbour clearly behind them. Reads the source layer (panodepth)
// and panopoints; with a full-circle scan as the node's element the reads
// wrap round the seam.
class CFilterFindSphereCand : public CFilter
{
public:
    explicit CFilterFindSphereCand(const QString &name);
    ~CFilterFindSphereCand() override;

    void print() override;
    bool compute(std::shared_ptr<CCommand> command) override;

    // Drops the inner indices (row * cols + col of dist) that have one of
    // their eight neighbours more than maxStep farther away; indices on the
    // outermost rows and columns stay.
    static void filterDepthSteps(const cv::Mat &dist, QList<int> &indices, double maxStep);

    QList<QPointF> candidatePoints;
    double MinDist = 0.2;
    double MaxDist = 100.0;
    double maxDepthStep = 0.1;
    double maxNormalAngle = 0.3490658503988659; // 20 degrees

private:
    // The candidates of one band of rows of tile (u, v).
    // A worker's distances and smoothed distances of one band, the strip of
    // the band's points it read last (rows stripFirst ... of the band, none
    // at the start of a band) and the points about one minimum, kept from
    // band to band.
    struct BandScratch
    {
        cv::Mat dist, blurred, strip, patch;
        int stripFirst = 0;
        bool stripHeld = false;
    };
    QList<QPointF> bandCandidates(int u, int v, QSize tile, int band, BandScratch &scratch);
    // The points of the 3 x 3 pixels about (row, col) of a band read as
    // band into scratch.patch, as a read of the band would give them, from
    // the strip the scratch holds or a new one of up to stripRows rows from
    // row - 1; false where the point layer gives none of its type.
    bool patchPoints(const QRectF &band, int row, int col, int stripRows, BandScratch &scratch);

    // Columns of the scan (the node's element) when they close the full
    // circle, else 0: reads then wrap across the seam.
    int wrapColumns = 0;
};

// Checks candidate pixels against the distance profiles a sphere of each
// radius leaves along the image row and column through the pixel; every
// radius whose two profiles correlate well enough gives one sphere feature.
// With a scan as the node's element its column count and theta map give the
// panorama geometry, otherwise the tiles of the source layer do.
class CFilterFastSphereChecker : public CFilter
{
public:
    explicit CFilterFastSphereChecker(const QString &name);
    ~CFilterFastSphereChecker() override;

    void print() override;
    bool compute(std::shared_ptr<CCommand> command) override;

    void initCircleTemplates();
    QList<std::shared_ptr<ElementSphereFeature>> computeSpherePanoCorrelation(QPointF pixel);
    // direction 2: the column through (col, row), 1: the row.
    float correlateProfile(cv::Mat templ, unsigned &count, int row, int col, int direction);

    // N x 1 half-sine dip of depth r, mean-free over its inner part.
    static cv::Mat circleTemplate(double r, int N, double offset);

    QList<QPointF> candidatePoints;
    QVector<double> Radi;
    double Offset = 0.1;
    double CorrTh = 0.85;
    double CorrThNum = 0.75;
    QList<std::shared_ptr<ElementSphereFeature>> candidates;
    QVector<QVector<cv::Mat>> templates;

private:
    // computeSpherePanoCorrelation and correlateProfile through a worker's
    // reader of the source layer.
    QList<std::shared_ptr<ElementSphereFeature>> correlateAt(QPointF pixel,
                                                             CImgCache::AreaReader &reader);
    float correlateProfile(CImgCache::AreaReader &reader, cv::Mat templ, unsigned &count, int row,
                           int col, int direction);
    // The source layer's value at (u, v) as CImgCache::getPixel gives it.
    double pixelValue(CImgCache::AreaReader &reader, int u, int v);

    // Columns of the full circle and the cosine of the elevation of row v.
    void takeGeometry();
    double cosElevation(int v) const;

    int columns = 0;
    // Columns when the scan closes the full circle, else 0.
    int wrapColumns = 0;
    cv::Mat thetaMap;
};
