#pragma once

#include "elements/ElementBaseSection.h"
#include "geometry/Curve.h"

#include <memory>

// A section unfolded along a plan curve: the band [inner, outer] around the
// curve is rolled out flat. Control points live in the handle map under the
// unbroken run of keys 1000, 1001, ... in project coordinates; the curve holds
// them mapped into the element's view by its pose. The kinds derive the box
// and band handles from them.
class ElementSpaceWarp : public ElementBaseSection
{
public:
    ElementSpaceWarp();
    ~ElementSpaceWarp() override;

    void print(bool full = false) override;
    void copyTo(std::shared_ptr<Element> target) override;
    QDomElement toDomElement(QDomDocument &doc, QString basePath) override;
    bool fromDomElement(QDomDocument &doc, QDomElement &element, QString basePath) override;
    cv::Mat_<double> getPlanarClipRect() override;
    cv::Mat_<double> computeProcProjectionM() override;
    cv::Mat_<double> getForceProjectionM(int forceProjection) override;

    // Derives the box and band handles from the control points; false (and
    // every handle as it was) when the curve cannot be built from them.
    virtual bool recreateHandles() = 0;
    virtual bool getClockwise() const { return clockwise; }
    virtual void setClockwise(bool value) { clockwise = value; }
    virtual bool getVisualizeProjection() const { return visualizeProjection; }
    virtual void setVisualizeProjection(bool value) { visualizeProjection = value; }

    // Stores a point (project coordinates) after the last control point and
    // returns its key; the box and band handles are left to recreateHandles.
    int addControlPoint(cv::Mat point);
    // The control points, mapped by motion unless it is empty.
    QList<cv::Mat> getControlPoints(cv::Mat motion) const;
    void setControlPoints(QList<cv::Mat> points, cv::Mat motion);

    std::shared_ptr<Curve> getCurve() const { return curve; }
    void setCurve(std::shared_ptr<Curve> value) { curve = value; }

    static constexpr int FIRST_CONTROL_POINT = 1000;

protected:
    // The pose as a 4x4 double motion; the identity while the element has none.
    cv::Mat_<double> pose() const;
    // Stores a point given in view coordinates as a handle in project coordinates.
    void setViewHandle(int id, const cv::Mat_<double> &viewPoint);
    cv::Mat_<double> viewHandle(int id) const;
    // The handle as a 4x1 double point; empty when it holds no point.
    cv::Mat_<double> handlePoint(int id) const;
    // Whether the handle holds a point of 3 or 4 coordinates.
    bool hasHandle(int id) const;
    // Whether every point of a list is a point; logs the first that is not.
    static bool allPoints(const QList<cv::Mat> &points);

    std::shared_ptr<Curve> curve;
    bool clockwise = false;
    bool visualizeProjection = false;
};
