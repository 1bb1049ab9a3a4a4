#pragma once

#include "BaseProcessTask.h"
#include "CImgCache.h"

#include <QList>
#include <QPolygonF>
#include <QString>
#include <QVector>

#include <opencv2/core/mat.hpp>

#include <future>
#include <memory>
#include <optional>

class CFilterExtractPlanes;
class CImgCache;
class ElementFeature;
class ElementFeatureFind;
class ElementPlaneFeature;
class ElementScan;
class ElementSphereFeature;
class Patchlet;

// Finds the registration features of one scan: sphere targets, which are
// left in the job's found features for its owner to attach, and
// checkerboard targets and planes, which become children of the scan at once. The
// element is an ElementFeatureFind job; a cache handed over with
// setImgCache that already holds the scan's points is used as it is.
class FeatureFindTask : public BaseProcessTask
{
    Q_OBJECT

public:
    ~FeatureFindTask() override;

    static std::shared_ptr<FeatureFindTask> getInstance();

    void cleanTask() override;

    virtual float getCorrelationNumber() { return correlationNumber; }
    virtual void setCorrelationNumber(float value) { correlationNumber = value; }
    virtual int getSphereFitIterations() { return sphereFitIterations; }
    virtual void setSphereFitIterations(int value) { sphereFitIterations = value; }
    virtual double getSpherePointsSigma() { return spherePointsSigma; }
    virtual void setSpherePointsSigma(double value) { spherePointsSigma = value; }
    virtual double getCorrelationThreshold() { return correlationThreshold; }
    virtual void setCorrelationThreshold(double value) { correlationThreshold = value; }
    virtual double getOutlierRadiusFactor() { return outlierRadiusFactor; }
    virtual void setOutlierRadiusFactor(double value) { outlierRadiusFactor = value; }

    // ---- Sphere path ----
    void runFindSpheres();
    // Largest distance at which the largest searched sphere still spans 2.5
    // panorama columns.
    double getSphereMaximumDistance();
    // Drops fits worse than twice the point sigma and the worse of two
    // overlapping candidates, then keeps the maxCount best, best last.
    void filterBestSphereCandidates(QList<std::shared_ptr<ElementSphereFeature>> &candidates,
                                    int maxCount);

    // ---- Sphere fitting ----
    // Fits the candidate with each of its search radii and keeps the best.
    bool runCheckSphereFit(std::shared_ptr<ElementSphereFeature> candidate);
    // Checks and fits one radius hypothesis.
    bool fitSphereCandidate(std::shared_ptr<ElementSphereFeature> hypothesis);
    // Gauss-Helmert fit of the centre with the radius held fixed.
    bool fitSphere(std::shared_ptr<ElementSphereFeature> hypothesis, double pointStd,
                   int maxIterations);
    // Moves a sphere's rectangle onto the image position of its centre.
    void adjustFeatureRect(std::shared_ptr<ElementScan> scan,
                           std::shared_ptr<ElementFeature> feature,
                           std::shared_ptr<CImgCache> cache);
    // Sub-pixel image positions (row 0 column, row 1 row) of 4 x n points;
    // empty when they cannot be projected.
    cv::Mat_<double> findUVPrecise(std::shared_ptr<ElementScan> scan,
                                   std::shared_ptr<CImgCache> cache, cv::Mat_<double> points);

    // ---- Target path ----
    // The checkerboard corners of the reflectance layer, in panorama pixels.
    QList<QPointF> findTargetCandidates();
    // The targets of the candidates with a point, in the order they are
    // attached (the last candidate first), read from the cache but not yet
    // attached.
    QList<std::shared_ptr<ElementFeature>> makeTargets(const QList<QPointF> &candidates);
    // Attaches each target no target of the scan is close to.
    void attachTargets(const QList<std::shared_ptr<ElementFeature>> &targets);

    // ---- Plane path ----
    // The plane extraction in steps: its cells (cells true when they were
    // made), with the normals made from the points block by block as the
    // cells read them and the distance layer tile by tile, then with them the rest of it up to the
    // features, which the filter returned attaches with attachPlanes; the
    // filter keeps no graph of patchlets after it. Null, and neither made,
    // when the scan's grid does not match its maps.
    std::shared_ptr<CFilterExtractPlanes> planeCells(double minimumArea, bool &cells);
    // The graph of the cells and, with drafts, the plane fits.
    void planeGraph(const std::shared_ptr<CFilterExtractPlanes> &planes, bool drafts = true);
    // The plane fits of a graph made without them.
    void planeDrafts(const std::shared_ptr<CFilterExtractPlanes> &planes);
    // The setting "RegisterSearchPlanesMinimumArea", square metres.
    static double minimumPlaneArea();
    // Fits the plane of a feature to 4 x N points (read from the scan file
    // inside the feature's outline when empty): RANSAC start, then a
    // Gauss-Helmert adjustment dropping points farther than sqrt(factor) *
    // accuracy. Writes position and covariance only when the fit succeeded.
    static bool fitPlane(std::shared_ptr<ElementPlaneFeature> plane, cv::Mat_<double> points,
                         double accuracy, double factor);
    // The same fit of 4 x N points (at least 3) into a plane (4 x 1, unit
    // normal, d <= 0) and its 4 x 4 covariance, touching no element: plane
    // features can be fitted on several threads at once. The random draws
    // come from a generator of the fit's own, so the same points always give
    // the same plane.
    static bool fitPlanePoints(cv::Mat_<double> points, double accuracy, double factor,
                               cv::Mat &plane, cv::Mat &covariance);
    // The plane through the patchlet's first point with its first normal;
    // the tolerances take no part.
    static bool fitPlane(std::shared_ptr<Patchlet> patchlet, double distance, double angle);
    // Best plane of 34 random three-point samples (unit normal, d <= 0);
    // zeros when no sample had an inlier closer than accuracy * factor. The
    // samples are the same for the same points on every run.
    static cv::Mat_<double> robustPlane(cv::Mat_<double> points, double accuracy, double factor);
    // The valid points of a scan file inside an outline in panorama pixels,
    // 4 x n; empty when the file or the area cannot be read.
    static cv::Mat_<double> getFast3dPointPolygon(QPolygonF polygon, QString vyxPath);

    // Mixed into the seeds of the random point subsets of the sphere fits,
    // which are drawn from the fitted points themselves: the same scan
    // gives the same spheres on every run, whatever the seed.
    static void setRandomSeed(quint32 seed);

protected:
    FeatureFindTask();
    void run() override;

private:
    // Squared distance of two positions over all their components; NaN
    // when one is missing.
    static double positionDistance2(const cv::Mat &a, const cv::Mat &b);
    // The job's body between the frame's set-up and clean-up.
    void runJob();
    // The job element with its scan and search radii; null, with the error
    // code set, when the element is no job or names no scan.
    std::shared_ptr<ElementFeatureFind> takeJob();
    // The scan's layers the job needs in the cache, imported when the task
    // was handed none; false, with the error code set, without points.
    bool loadScan(const ElementFeatureFind &job);
    // panodepth from panopoints.
    void makeDistanceLayer();
    // The paths the job asks for: the spheres into the job's found
    // features, the targets made but not attached, and the plane
    // extraction up to its features.
    std::shared_ptr<CFilterExtractPlanes>
    searchPaths(const ElementFeatureFind &job, QList<std::shared_ptr<ElementFeature>> &boards);
    // The plane path under way: the cell graph on a thread of its own (with
    // the plane fits unless fitsApart), and under a tile budget its room in
    // the budget, made on that thread before the graph, for the caller to
    // give back (giveRoomBack) once the graph has ended, whether it goes
    // beside the target search and the fits after it on the task's thread.
    // The room comes first: an unwinding waits for the graph's thread before
    // its room is given back.
    struct PlaneRun
    {
        std::shared_ptr<std::optional<CImgCache::Reservation>> room;
        std::future<std::shared_ptr<CFilterExtractPlanes>> graph;
        bool beside = false;
        bool fitsApart = false;
        void giveRoomBack()
        {
            if (room)
                room->reset();
        }
    };
    // The cells (and with them the distance layer) on all threads, then the
    // rest of the plane path started; no graph where the scan's grid does
    // not match its maps.
    PlaneRun startPlanes();

    float correlationNumber = 0.75f;
    int sphereFitIterations = 5;
    double spherePointsSigma = 0.001;
    double correlationThreshold = 0.85;
    double outlierRadiusFactor = 1.2;
    std::shared_ptr<ElementScan> scan;
    QVector<double> searchRadii;
};

// Recomputes the rectangle of a sphere hypothesis from its centre and
// radius: same centre, the size the sphere spans in a panorama of
// panoColumns columns. With a theta map covering the rectangle's row the
// row's own elevation widens it, otherwise rows are taken as columns / 2
// over 180 degrees. The width never exceeds the panorama.
bool sphereProjectRect(std::shared_ptr<ElementSphereFeature> hypothesis, int panoColumns,
                       const cv::Mat &thetaMap = cv::Mat());
// Sum of the absolute values of all elements.
double sumAbs(const cv::Mat &m);
