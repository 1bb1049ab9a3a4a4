/*
 * Declares the element that keeps a scan registration's settings together with the outcome of the
 * last adjustment. Nearly all of it is plain state: each setting is a protected field with an
 * inline getter and setter that just read or store, so changing a value triggers no computation.
 * The outcome sits in a base class of its own, apart from the settings. Scans are handed in
 * through the cluster method, and the DOM pair carries the element to and from XML.
 */
#pragma once

// The registration of a project's scans: the settings of the automatic
// registration, the result of the last adjustment, the scan clusters
// (transform children holding the scans) and the correspondence
// observations between scans.

#include "elements/Elements.h"

#include <QMap>
#include <QVector>

// Forward declarations are enough because both types appear here just inside shared_ptr parameters
// and results; code that calls into a scan or a cluster has to include their headers itself.
class ElementScan;
class ElementTransform;

// The result of the last adjustment.
class AdjustmentResultAdapter
{
public:
    AdjustmentResultAdapter();
    // Virtual because the class serves as a polymorphic base: deleting a derived object through a
    // pointer to it must run the derived destructor.
    virtual ~AdjustmentResultAdapter();

    virtual int getIterationsDone() const { return iterationsDone; }
    virtual void setIterationsDone(int value) { iterationsDone = value; }
    // Copying a cv::Mat copies its header and shares the reference-counted data. Writing into the
    // returned matrix therefore changes the stored one too; clone it for an independent copy. The
    // same holds for the covariance and for matrices passed to the setters.
    virtual cv::Mat getParameters() const { return parameters; }
    virtual void setParameters(cv::Mat value) { parameters = value; }
    virtual cv::Mat getCovariance() const { return covariance; }
    virtual void setCovariance(cv::Mat value) { covariance = value; }
    virtual double getVarianceFactor() const { return varianceFactor; }
    virtual void setVarianceFactor(double value) { varianceFactor = value; }

protected:
    int iterationsDone = 10;
    // Starts as a 0 by 0 matrix, so empty() tells that no parameters have been set yet, while the
    // element type is already double.
    cv::Mat parameters = cv::Mat(0, 0, CV_64F);
    cv::Mat covariance = cv::Mat(0, 0, CV_64F);
    double varianceFactor = 0;
    QMap<int, qint64> values;
};

// The result base does not derive from Element, so code that holds a shared_ptr to Element needs a
// dynamic cast to reach the adjustment's outcome.
class ElementRegistration : public Element,
                            public AdjustmentResultAdapter,
                            public ElementProcessable
{
public:
    ElementRegistration();
    ~ElementRegistration() override;

    void print(bool verbose = false) override;
    // The plain element copy: a job's switches, scan and radii, or a
    // registration's settings, stay with the target.
    void copyTo(std::shared_ptr<Element> target) override { Element::copyTo(target); }
    QDomElement toDomElement(QDomDocument &doc, QString basePath) override;
    bool fromDomElement(QDomDocument &doc, QDomElement &node, QString basePath) override;

    virtual int getC2CPoints() const { return c2cPoints; }
    virtual void setC2CPoints(int value) { c2cPoints = value; }
    virtual bool isSearchSpheres() const { return searchSpheres; }
    virtual void setSearchSpheres(bool value) { searchSpheres = value; }
    virtual bool isSearchTargets() const { return searchTargets; }
    virtual void setSearchTargets(bool value) { searchTargets = value; }
    virtual bool isSearchPlanes() const { return searchPlanes; }
    virtual void setSearchPlanes(bool value) { searchPlanes = value; }
    // Unlike the result matrices, a QVector is copied on write: changing the returned list leaves
    // the element as it was until the list goes back through setSphereRadii.
    virtual QVector<double> getSphereRadii() const { return sphereRadii; }
    virtual void setSphereRadii(QVector<double> value) { sphereRadii = value; }
    virtual int getFeatureMapping() const { return featureMapping; }
    virtual void setFeatureMapping(int value) { featureMapping = value; }
    virtual double getAssignDistanceFactor() const { return assignDistanceFactor; }
    virtual void setAssignDistanceFactor(double value) { assignDistanceFactor = value; }
    virtual double getLevelingAngle() const { return levelingAngle; }
    virtual void setLevelingAngle(double value) { levelingAngle = value; }
    virtual double getWeakAngle() const { return weakAngle; }
    virtual void setWeakAngle(double value) { weakAngle = value; }
    virtual bool isUseInclinometer() const { return useInclinometer; }
    virtual void setUseInclinometer(bool value) { useInclinometer = value; }
    virtual bool isIncremental() const { return incremental; }
    virtual void setIncremental(bool value) { incremental = value; }
    virtual double getGeodeticStd() const { return geodeticStd; }
    virtual void setGeodeticStd(double value) { geodeticStd = value; }
    virtual double getTargetStd() const { return targetStd; }
    virtual void setTargetStd(double value) { targetStd = value; }
    virtual double getSphereStd() const { return sphereStd; }
    virtual void setSphereStd(double value) { sphereStd = value; }
    virtual double getPointStd() const { return pointStd; }
    virtual void setPointStd(double value) { pointStd = value; }
    virtual double getInclinometerStd() const { return inclinometerStd; }
    virtual void setInclinometerStd(double value) { inclinometerStd = value; }
    // This is the setting, whereas getIterationsDone in the result base belongs to the outcome.
    // Both start at 10, so equal values alone do not show that an adjustment has run.
    virtual int getIterations() const { return iterations; }
    virtual void setIterations(int value) { iterations = value; }
    virtual double getMaxPosDist() const { return maxPosDist; }
    virtual void setMaxPosDist(double value) { maxPosDist = value; }
    virtual int getConnStrategy() const { return connStrategy; }
    virtual void setConnStrategy(int value) { connStrategy = value; }
    virtual double getSigma0Factor() const { return sigma0Factor; }
    virtual void setSigma0Factor(double value) { sigma0Factor = value; }
    virtual double getHuber() const { return huber; }
    virtual void setHuber(double value) { huber = value; }
    virtual bool isStabilize() const { return stabilize; }
    virtual void setStabilize(bool value) { stabilize = value; }
    virtual bool isVarComponents() const { return varComponents; }
    virtual void setVarComponents(bool value) { varComponents = value; }
    virtual bool isReweightDist() const { return reweightDist; }
    virtual void setReweightDist(bool value) { reweightDist = value; }
    virtual double getPointDistMin() const { return pointDistMin; }
    // Neither distance setter compares its value with the other one. They can be called in either
    // order, and keeping the minimum below the maximum is up to the caller.
    virtual void setPointDistMin(double value) { pointDistMin = value; }
    virtual double getPointDistMax() const { return pointDistMax; }
    virtual void setPointDistMax(double value) { pointDistMax = value; }

    // Done (status 2, hidden) or open (status 0, shown).
    void setFinished(bool finished);
    // The cluster of that name (trimmed; empty is "Base"), created when
    // missing, with the scan moved into it.
    std::shared_ptr<ElementTransform> addScanToCluster(QString clusterName,
                                                       std::shared_ptr<ElementScan> scan);
    void resetFeatureResiduals();
    void applyFeatureAccuracies();

    // Radii of the active sphere sizes of two parallel lists of diameters and
    // active flags.
    static QVector<double> sphereRadiiOf(const QStringList &diameters, const QStringList &active);

    // Variance factor per observation family (type id) of the last
    // adjustment; empty unless it was asked to estimate them.
    QMap<int, double> varianceComponents;

protected:
    int c2cPoints = 10000;
    // By default the sphere search is on and the target and plane searches are off, while the list
    // of sphere radii starts empty.
    bool searchSpheres = true;
    bool searchTargets = false;
    bool searchPlanes = false;
    QVector<double> sphereRadii;
    int featureMapping = 104;
    double assignDistanceFactor = 10;
    // Has no initialiser here, and neither have weakAngle and inclinometerStd, so a constructor
    // must assign all three before a getter reads them; an unset double is indeterminate.
    double levelingAngle;
    double weakAngle;
    bool useInclinometer = false;
    bool incremental = false;
    double geodeticStd = 0.001;
    double targetStd = 0.001;
    double sphereStd = 0.001;
    double pointStd = 0.001;
    double inclinometerStd;
    int iterations = 10;
    double maxPosDist = 30;
    int connStrategy = 1;
    double sigma0Factor = 1;
    double huber = 5;
    bool stabilize = true;
    bool varComponents = false;
    bool reweightDist = false;
    double pointDistMin = 1;
    double pointDistMax = 100;
};
