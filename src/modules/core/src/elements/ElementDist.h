#pragma once

#include "elements/Elements.h"

// Distance annotation: two points both in project coordinates (measured) and
// in the coordinates of the view they were drawn in (drawn and stored).
class ElementDist : public Element
{
public:
    ElementDist();
    ~ElementDist() override;

    virtual QColor getColor() const { return color; }
    virtual void setColor(QColor value) { color = value; }
    virtual cv::Mat getStartPoint() const { return startPoint; }
    virtual void setStartPoint(cv::Mat value) { startPoint = value; }
    virtual cv::Mat getEndPoint() const { return endPoint; }
    virtual void setEndPoint(cv::Mat value) { endPoint = value; }
    virtual cv::Mat getStartPointProj() const { return startPointProj; }
    virtual void setStartPointProj(cv::Mat value) { startPointProj = value; }
    virtual cv::Mat getEndPointProj() const { return endPointProj; }
    virtual void setEndPointProj(cv::Mat value) { endPointProj = value; }

    // Between the project-coordinate points; 0 while either is missing.
    double getLength() const;

    void print(bool verbose = false) override;
    void copyTo(std::shared_ptr<Element> target) override;
    QDomElement toDomElement(QDomDocument &doc, QString basePath) override;
    bool fromDomElement(QDomDocument &doc, QDomElement &element, QString basePath) override;
    // Keeps the project points and draws them anew through M and the pose.
    bool applyTransform(cv::Mat M) override;

protected:
    QColor color{Qt::blue};
    cv::Mat startPoint = cv::Mat(0, 0, CV_64F);
    cv::Mat endPoint = cv::Mat(0, 0, CV_64F);
    cv::Mat startPointProj = cv::Mat(0, 0, CV_64F);
    cv::Mat endPointProj = cv::Mat(0, 0, CV_64F);
};
