#pragma once

#include "elements/Elements.h"

#include <opencv2/core.hpp>

// A transformation of a project's scans: a motion (with a uniform scale for
// the scaled kind) and, for the elastic kinds, control points paired by
// position with the same points as measured in the data. Kinds 5 to 9 turn
// or mirror the panorama grid of one scan.
class ElementTransform : public Element, public ElementProcessable
{
public:
    enum TransformType
    {
        T2D = 0,
        T3D = 1,
        T3DS = 2,
        T2DNL = 3,
        T3DNL = 4,
        RotatePlus90 = 5,
        Rotate180 = 6,
        RotateMinus90 = 7,
        FlipHorizontally = 8,
        FlipVertically = 9
    };

    ElementTransform() { type = 1021; }
    ~ElementTransform() override = default;

    virtual int getTransformType() const { return transformType; }
    virtual void setTransformType(int value) { transformType = value; }
    virtual cv::Mat getMotion() const { return motion; }
    virtual void setMotion(cv::Mat value) { motion = value; }
    virtual double getNLInfluence() const { return nlInfluence; }
    virtual void setNLInfluence(double value) { nlInfluence = value; }
    virtual double getNLSmoothing() const { return nlSmoothing; }
    virtual void setNLSmoothing(double value) { nlSmoothing = value; }
    virtual double getNLLengthInfluence() const { return nlLengthInfluence; }
    virtual void setNLLengthInfluence(double value) { nlLengthInfluence = value; }

    // Control points (where the data must land) and the measured points,
    // paired by position.
    QList<std::shared_ptr<Element>> geodetics;
    QList<std::shared_ptr<Element>> features;

protected:
    int transformType = T3D;
    cv::Mat motion = cv::Mat::eye(4, 4, CV_64F);
    double nlInfluence = 2.0;
    double nlSmoothing = 5.0;
    double nlLengthInfluence = 0.5;
};
