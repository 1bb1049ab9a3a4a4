#pragma once

#include "CFilter.h"

#include <QList>
#include <QMap>
#include <QPoint>
#include <QRect>

#include <opencv2/core/mat.hpp>

#include <functional>
#include <memory>
#include <utility>
#include <vector>

class CCommand;
class ElementPlaneFeature;
class Patchlet;

// Finds the planar regions of one scan's panorama from its normal and point
// layers: square superpixel cells labelled by the direction bin of their
// normals, a graph of patchlets merged over equal and neighbouring bins, and
// plane features of the largest patchlets attached to the scan. The node's
// element is the scan.
class CFilterExtractPlanes : public CFilter
{
public:
    explicit CFilterExtractPlanes(const QString &name);
    ~CFilterExtractPlanes() override;

    // Segments the normal layer, builds, merges and measures the patchlet
    // graph, writes panosuperpix when that is the destination layer, and
    // turns the largest patchlets into plane features of the scan. False
    // when the command, the cache or one of panopoints, panonormals and
    // panodepth is missing.
    bool compute(std::shared_ptr<CCommand> command) override;
    // compute in two steps: prepare does everything up to the plane
    // features and touches no element, so it may run beside other work on
    // the scan; attachPlanes then makes the features of the prepared planes
    // and attaches them to the scan, in the order of the patchlets.
    bool prepare(std::shared_ptr<CCommand> command);
    void attachPlanes();
    // prepare in two steps: prepareCells segments the normal layer into
    // cells, prepareGraph does the rest of prepare with them. Whoever runs
    // them apart can run the cells, which share out over every thread, on
    // their own, and the graph, whose merge keeps one thread busy, beside
    // other work.
    bool prepareCells(std::shared_ptr<CCommand> command);
    void prepareGraph();
    // prepareGraph in two steps: choosePlanes builds, merges and measures
    // the graph and picks the patchlets to draft, reading no tiles;
    // draftPlanes works out their outlines, points and fits from the cache.
    void choosePlanes();
    void draftPlanes();
    // Where the cells read the normals (CV_32FC3) and points (CV_64FC3) of
    // a block of cells: area in pixels of the scan's grid, tile the one of
    // its first pixel, first whether it is the first block of that tile.
    // The blocks come tile after tile, all workers in the same tile.
    struct CellRead
    {
        QRect area;
        QPoint tile;
        bool first;
    };
    // Gives N and P of area's size; false where they could not be had (the
    // block is left out; the cache counts what it could not give).
    using CellReader = std::function<bool(const CellRead &read, cv::Mat &N, cv::Mat &P)>;
    struct CellSource
    {
        // A reader for each worker, called once by it.
        std::function<CellReader()> reader;
        // The layers (and their types) of the next tile the workers taking
        // the second, third ... blocks of a tile bring in, side by side.
        std::vector<std::pair<quint64, int>> ahead;
    };
    // prepareCells with the normals and points from source instead of the
    // normal and point layers: for work that makes the normals block by
    // block as the cells read them, with no normal layer.
    bool prepareCells(std::shared_ptr<CCommand> command, const CellSource &source);
    // Whether prepare keeps its patchlet graph in patchlets (the default),
    // for callers that match the patchlets. One that wants only the planes
    // attachPlanes makes lets it go before the planes are drafted: a
    // patchlet for every group of cells, with each cell's point and normal,
    // is as large as the scan.
    void setKeepGraph(bool keep) { keepGraph = keep; }

    virtual bool isMergeEnabled() { return mergeEnabled; }
    virtual void setMergeEnabled(bool value) { mergeEnabled = value; }
    virtual int getSuperPixelSize() { return superPixelSize; }
    virtual void setSuperPixelSize(int value) { superPixelSize = value; }
    // How many of the largest patchlets become plane features; 0 none.
    virtual quint32 getMaxPlanes() { return maxPlanes; }
    virtual void setMaxPlanes(quint32 value) { maxPlanes = value; }
    // Smallest area (square metres) of a plane feature that is kept.
    virtual double getMinPlaneArea() { return minPlaneArea; }
    virtual void setMinPlaneArea(double value) { minPlaneArea = value; }

    // Cell codes of the segmentation besides the direction labels 0 ... 319.
    enum CellCode
    {
        CellNotComputed = -1,
        CellNoData = -2,
        CellScattered = -3,
        CellFarPoint = -4,
        CellRough = -5,
        CellInconsistent = -6
    };

    // Cuts the panorama into cells of superPixelSize pixels and gives each a
    // direction label or a reject code; the mean point and unit mean normal
    // of every cell that had enough support. Always true; a stop leaves the
    // unprocessed columns at CellNotComputed.
    bool createSuperPixel(cv::Mat_<int> &labels, cv::Mat_<cv::Vec3d> &meanPoints,
                          cv::Mat_<cv::Vec3d> &meanNormals);
    // Direction bin of a normal; -1 where the map has none.
    int directionBin(float nx, float ny, float nz) const;

    // One patchlet per cell with a direction label, linked to the labelled
    // cells above, below, left and right of it (not across the seam), from
    // the last cell to the first.
    QList<std::shared_ptr<Patchlet>> buildInitGraph(cv::Mat_<int> labels,
                                                    cv::Mat_<cv::Vec3d> meanPoints,
                                                    cv::Mat_<cv::Vec3d> meanNormals);
    // Merges touching patchlets of equal labels, then of neighbouring
    // direction bins (the smaller into the larger), until nothing merges.
    // Where several neighbours qualify, the one listed first in the graph
    // wins, so the result depends on the graph alone.
    void mergeGraph(QList<std::shared_ptr<Patchlet>> &patchlets,
                    QMap<int, QList<int>> &faceNeighbours);
    // Surface area of every patchlet from its cells' footprints at their
    // range and angle of incidence.
    void computeAreas(QList<std::shared_ptr<Patchlet>> &patchlets);
    // Breaks the neighbour links of a graph, which otherwise keep each
    // other alive; the patchlets themselves stay as they are.
    static void releaseGraph(const QList<std::shared_ptr<Patchlet>> &patchlets);

    // A rows x cols image of the labels of the first count patchlets (all
    // for a negative count) at their cells; -1 elsewhere.
    static cv::Mat_<int> createLabelImage(const QList<std::shared_ptr<Patchlet>> &patchlets,
                                          int rows, int cols, int count);
    // The label image coloured, each cell superPixelSize pixels wide, as
    // the layer panosuperpix.
    bool writeSuperPixelLayer(const cv::Mat_<int> &labelImage);
    // A plane feature of the patchlet's outline, attached to the scan, with
    // its fitted plane and its outline in 3D on that plane; empty (and not
    // attached) when the outline is empty or the fit fails.
    std::shared_ptr<ElementPlaneFeature> createPlane(std::shared_ptr<Patchlet> patchlet,
                                                     cv::Mat_<int> labels);

    // What a plane feature is made of, worked out from the cache alone.
    struct PlaneDraft;

    // The patchlet graph of the last compute. A copy of the list that
    // outlives the filter keeps the patchlets but not their neighbour links.
    QList<std::shared_ptr<Patchlet>> patchlets;
    // The plane features kept by the last compute.
    QList<std::shared_ptr<ElementPlaneFeature>> planes;

    const cv::Mat_<int> &getDirectionIndexMap() const { return directionIndexMap; }
    const QMap<int, QList<int>> &getFaceNeighbours() const { return faceNeighbours; }

private:
    // computeAreas for patchlets made without their cells' points and
    // normals, from the cells' own areas: the same sums in the same order.
    void computeAreas(QList<std::shared_ptr<Patchlet>> &patchlets,
                      const cv::Mat_<double> &cellAreas);
    // The angle a cell spans, radians; 0 without a scan.
    double cellStep();
    // The cell grid of the scan's panorama.
    void cellGrid(int &rows, int &cols);
    // The source of the normal and point layers.
    CellSource layerSource();
    // The steps of both prepareCells: the state of a last run dropped and
    // the command taken (false without points), then the cells made.
    bool startCells(std::shared_ptr<CCommand> command);
    bool makeCells(const CellSource &source);
    bool createSuperPixel(cv::Mat_<int> &labels, cv::Mat_<cv::Vec3d> &meanPoints,
                          cv::Mat_<cv::Vec3d> &meanNormals, const CellSource &source);
    // createSuperPixel with each cell's area instead of its mean point and
    // normal.
    bool createCellAreas(cv::Mat_<int> &labels, cv::Mat_<double> &areas, const CellSource &source);
    // The segmentation of createSuperPixel, handing the mean point and unit
    // mean normal of every cell with enough support to store (row, column).
    bool
    segmentCells(cv::Mat_<int> &labels, const CellSource &source,
                 const std::function<void(int, int, const cv::Vec3d &, const cv::Vec3d &)> &store);
    // The feature of a worked-out plane, attached to the scan; empty and not
    // attached when it has no outline or no fit.
    std::shared_ptr<ElementPlaneFeature> makePlane(const PlaneDraft &draft);

    // The planes worked out by prepare, waiting for attachPlanes.
    std::vector<PlaneDraft> drafts;
    // The patchlets choosePlanes picked, the largest first, and the cell
    // grid they lie in, waiting for draftPlanes.
    std::vector<std::shared_ptr<Patchlet>> chosen;
    int chosenRows = 0;
    int chosenCols = 0;
    // The cells of prepareCells, waiting for prepareGraph.
    cv::Mat_<int> cellLabels;
    cv::Mat_<cv::Vec3d> cellPoints;
    cv::Mat_<cv::Vec3d> cellNormals;
    cv::Mat_<double> cellAreas;
    bool mergeEnabled = true;
    bool keepGraph = true;
    int superPixelSize = 7;
    quint32 maxPlanes = 4294967295u;
    // Rejects every plane until the caller sets its own minimum.
    double minPlaneArea = 1.0e7;
    // For each direction (256 polar rows x 512 azimuth columns) the face of
    // the twice subdivided icosahedron it passes through.
    cv::Mat_<int> directionIndexMap;
    // Faces sharing a vertex with each face, ascending.
    QMap<int, QList<int>> faceNeighbours;
};
