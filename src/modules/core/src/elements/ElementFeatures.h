#pragma once

// Registration features of a scan (spheres, targets, points, planes) and the
// geodetic control points.

#include "elements/ElementAreaAdapter.h"
#include "elements/Elements.h"

#include <QRectF>
#include <QVector>

#include <limits>

class ElementFeature : public Element
{
public:
    ElementFeature();
    ~ElementFeature() override;

    void print(bool verbose = false) override;
    void copyTo(std::shared_ptr<Element> target) override;

    virtual int getFeatureId() const { return featureId; }
    virtual void setFeatureId(int value) { featureId = value; }
    virtual int getStatus() const { return status; }
    virtual void setStatus(int value) { status = value; }
    virtual cv::Mat getPosition() const { return position; }
    virtual void setPosition(cv::Mat value) { position = value; }
    virtual cv::Mat getOffset() const { return offset; }
    virtual void setOffset(cv::Mat value) { offset = value; }
    virtual cv::Mat getCovariance() const { return covariance; }
    virtual void setCovariance(cv::Mat value) { covariance = value; }
    virtual cv::Mat getGlobalPosition() const { return globalPosition; }
    virtual void setGlobalPosition(cv::Mat value) { globalPosition = value; }
    virtual double getSig0() const { return sig0; }
    virtual void setSig0(double value) { sig0 = value; }
    virtual QRectF getProjectRect() const { return projectRect; }
    virtual void setProjectRect(QRectF value) { projectRect = value; }
    virtual cv::Mat getResidual() const { return residual; }
    virtual void setResidual(cv::Mat value) { residual = value; }
    virtual double getExpAccuracy() const { return expAccuracy; }
    virtual void setExpAccuracy(double value) { expAccuracy = value; }
    virtual bool getAutoFit() const { return autoFit; }
    virtual void setAutoFit(bool value) { autoFit = value; }

    // The attributes and children that every kind shares.
    void featureToDom(QDomDocument &doc, QDomElement &element);
    void featureFromDom(QDomElement &element);

protected:
    int featureId = -1;
    int status = 1;
    cv::Mat position;
    cv::Mat offset;
    cv::Mat covariance;
    cv::Mat globalPosition;
    // Stands for "no fit yet"; stored files carry the same value.
    double sig0 = 1.6179238213760842e+308;
    QRectF projectRect;
    cv::Mat residual;
    double expAccuracy = 0.001;
    bool autoFit = true;
};

class ElementSphereFeature : public ElementFeature
{
public:
    ElementSphereFeature();
    ~ElementSphereFeature() override;

    void print(bool verbose = false) override;
    void copyTo(std::shared_ptr<Element> target) override;
    QDomElement toDomElement(QDomDocument &doc, QString basePath) override;
    bool fromDomElement(QDomDocument &doc, QDomElement &element, QString basePath) override;

    virtual QVector<double> getSearchRadii() const { return searchRadii; }
    virtual void setSearchRadii(QVector<double> value) { searchRadii = value; }
    virtual double getRadius() const { return radius; }
    virtual void setRadius(double value) { radius = value; }
    virtual double getCorrelation() const { return correlation; }
    virtual void setCorrelation(double value) { correlation = value; }
    virtual double getCorrelation2() const { return correlation2; }
    virtual void setCorrelation2(double value) { correlation2 = value; }
    virtual cv::Mat getSpherePoints() const { return spherePoints; }
    virtual void setSpherePoints(cv::Mat value) { spherePoints = value; }

protected:
    QVector<double> searchRadii;
    double radius = 0;
    double correlation = 0;
    double correlation2 = 0;
    cv::Mat spherePoints;
};

// Targets and single points share their reader.
class ElementTargetFeature : public ElementFeature
{
public:
    ElementTargetFeature();
    ~ElementTargetFeature() override;

    void print(bool verbose = false) override;
    void copyTo(std::shared_ptr<Element> target) override;
    QDomElement toDomElement(QDomDocument &doc, QString basePath) override;
    bool fromDomElement(QDomDocument &doc, QDomElement &element, QString basePath) override;

    // Unit normal of the board (4 x 1, w = 0, in scan coordinates, facing the
    // scan origin); empty when unknown.
    virtual cv::Mat getNormal() const { return normal; }
    virtual void setNormal(cv::Mat value) { normal = value; }

protected:
    // Held in memory only, never written to the scan index: it is derived
    // from the scan's own points around the board, so a project read back
    // derives it again rather than trusting a copy of it.
    cv::Mat normal;
};

class ElementPointFeature : public ElementFeature
{
public:
    ElementPointFeature();
    ~ElementPointFeature() override;

    void print(bool verbose = false) override;
    QDomElement toDomElement(QDomDocument &doc, QString basePath) override;
    bool fromDomElement(QDomDocument &doc, QDomElement &element, QString basePath) override;
};

class ElementPlaneFeature : public ElementFeature, public ElementAreaAdapter
{
public:
    ElementPlaneFeature();
    ~ElementPlaneFeature() override;

    cv::Mat map2dTo3d(QPointF p) override;
    QPointF map3dTo2d(cv::Mat point) override;

    void print(bool verbose = false) override;
    QDomElement toDomElement(QDomDocument &doc, QString basePath) override;
    bool fromDomElement(QDomDocument &doc, QDomElement &element, QString basePath) override;

    virtual QList<cv::Mat> getOutline() const { return outline; }
    virtual void setOutline(QList<cv::Mat> value) { outline = value; }
    virtual double getAuxValue1() const { return auxValue1; }
    virtual void setAuxValue1(double value) { auxValue1 = value; }
    virtual double getAuxValue2() const { return auxValue2; }
    virtual void setAuxValue2(double value) { auxValue2 = value; }

    // Perimeter and area of the outline in the plane's own frame; false when
    // there is no plane or fewer than three outline points.
    bool getPerimeterAndArea(double &perimeter, double &area);
    // Moves every outline point along its ray from the scan origin onto the plane.
    void projectOutlineOntoPlane();

protected:
    QList<cv::Mat> outline;
    double auxValue1 = 0;
    double auxValue2 = 0;
};

class ElementGeodeticPoint : public ElementFeature
{
public:
    ElementGeodeticPoint();
    ~ElementGeodeticPoint() override;

    void print(bool verbose = false) override;
    QDomElement toDomElement(QDomDocument &doc, QString basePath) override;
    bool fromDomElement(QDomDocument &doc, QDomElement &element, QString basePath) override;
};
