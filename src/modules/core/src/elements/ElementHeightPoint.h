#pragma once

#include "elements/Elements.h"

#include <QRectF>

#include <opencv2/core.hpp>

// Height point annotation: a numbered 3D point whose height was read off a
// layer, with how it was obtained and how the views show it.
class ElementHeightPoint : public Element
{
public:
    ElementHeightPoint();
    ~ElementHeightPoint() override;

    virtual int getInterpolation() const { return interpolation; }
    virtual void setInterpolation(int value) { interpolation = value; }
    virtual cv::Mat getPoint3d() const { return point; }
    virtual void setPoint3d(cv::Mat value) { point = value; }
    virtual cv::Mat getOrigin3d() const { return origin; }
    virtual void setOrigin3d(cv::Mat value) { origin = value; }
    virtual cv::Mat getNormal() const { return normal; }
    virtual void setNormal(cv::Mat value) { normal = value; }
    virtual qint64 getNumber() const { return number; }
    virtual void setNumber(qint64 value) { number = value; }
    virtual bool getFlagA() const { return flagA; }
    virtual void setFlagA(bool value) { flagA = value; }
    virtual bool getFlagB() const { return flagB; }
    virtual void setFlagB(bool value) { flagB = value; }
    virtual double getInterpolationSize() const { return interpolationSize; }
    virtual void setInterpolationSize(double value) { interpolationSize = value; }
    virtual bool getTextVisible() const { return textVisible; }
    virtual void setTextVisible(bool value) { textVisible = value; }
    virtual QRectF getRect() const { return rect; }
    virtual void setRect(QRectF value) { rect = value; }

    // After the type id: interpolation, point, origin, normal, number, flags
    // A and B, interpolation size, text visible, rectangle.
    qint64 toDataStream(QDataStream &stream) override;
    qint64 fromDataStream(QDataStream &stream) override;
    void print(bool verbose = false) override;
    // A duplicate always needs a new height: its interpolation is "invalid".
    void copyTo(std::shared_ptr<Element> target) override;
    QDomElement toDomElement(QDomDocument &doc, QString basePath) override;
    bool fromDomElement(QDomDocument &doc, QDomElement &element, QString basePath) override;
    // Moves the point only; origin and normal stay.
    bool applyTransform(cv::Mat M) override;

protected:
    // 0 none, 1 invalid, 2 nearest, 3 mean.
    int interpolation = 1;
    cv::Mat point;
    cv::Mat origin = cv::Mat(0, 0, CV_64F);
    cv::Mat normal = cv::Mat(0, 0, CV_64F);
    qint64 number = 0;
    bool flagA = false;
    bool flagB = false;
    double interpolationSize = 0.0;
    bool textVisible = true;
    QRectF rect;
};
