#pragma once

#include "elements/Elements.h"

#include <QRectF>

// The project's 3D grid. View state only: never written to a layout file.
class ElementGrid : public Element
{
public:
    ElementGrid();
    ~ElementGrid() override;

    void print(bool full = false) override;

    virtual double getStep() const { return step; }
    virtual void setStep(double value) { step = value; }
    // Radians about the vertical.
    virtual double getAngle() const { return angle; }
    virtual void setAngle(double value) { angle = value; }
    virtual QRectF getRect() const { return rect; }
    virtual void setRect(QRectF value) { rect = value; }
    virtual cv::Mat getOrigin() const { return origin; }
    virtual void setOrigin(cv::Mat value) { origin = value; }
    virtual bool getDisplayOrigin() const { return displayOrigin; }
    virtual void setDisplayOrigin(bool value) { displayOrigin = value; }

    // The 4x4 shift that moves the origin to zero; the identity without one.
    cv::Mat getOriginShift() const;

protected:
    double step = 5;
    double angle = 0;
    QRectF rect{-100, -100, 200, 200};
    cv::Mat origin = cv::Mat(0, 0, CV_64F);
    bool displayOrigin = false;
};
