/*
 * Carries the input of a line vectorizing run: the area and layer to look at, the limits for
 * finding, simplifying and merging lines, and the name of the target layer. Histogram and marker
 * points travel with it as data. The class only stores these values; its setters check nothing,
 * and no vectorizing happens here.
 */
#pragma once

#include "elements/Elements.h"

#include <QRectF>
#include <QVector>

// Parameters of an automatic line vectorizing run over an area of a layout
// layer; the lines go into the parent vector drawing.
class ElementAutoVectorizer : public Element, public ElementProcessable
{
public:
    ElementAutoVectorizer();
    ~ElementAutoVectorizer() override;

    virtual QRectF getSelectedArea() const { return selectedArea; }
    virtual void setSelectedArea(QRectF value) { selectedArea = value; }
    virtual quint64 getLayerType() const { return layerType; }
    virtual void setLayerType(quint64 value) { layerType = value; }
    virtual double getBinThreshold() const { return binThreshold; }
    virtual void setBinThreshold(double value) { binThreshold = value; }
    virtual double getMinLineLength() const { return minLineLength; }
    virtual void setMinLineLength(double value) { minLineLength = value; }
    virtual bool isUpdateByLogic() const { return updateByLogic; }
    virtual void setUpdateByLogic(bool value) { updateByLogic = value; }
    virtual double getGapDist() const { return gapDist; }
    virtual void setGapDist(double value) { gapDist = value; }
    virtual int getContourMinPixel() const { return contourMinPixel; }
    virtual void setContourMinPixel(int value) { contourMinPixel = value; }
    virtual double getPeuckerDist() const { return peuckerDist; }
    virtual void setPeuckerDist(double value) { peuckerDist = value; }
    virtual double getPeuckerMinLength() const { return peuckerMinLength; }
    virtual void setPeuckerMinLength(double value) { peuckerMinLength = value; }
    virtual double getMergeAngle() const { return mergeAngle; }
    virtual void setMergeAngle(double value) { mergeAngle = value; }
    virtual double getMergePointDist() const { return mergePointDist; }
    virtual void setMergePointDist(double value) { mergePointDist = value; }
    // The returned matrix shares its pixels with the stored one, as cv::Mat copies do. Clone it
    // before changing it.
    virtual cv::Mat getHistogram() const { return histogram; }
    // Shares the caller's pixels too, so a later change to that matrix shows up here.
    virtual void setHistogram(cv::Mat value) { histogram = value; }
    virtual QVector<QPointF> getMarkerPoints() const { return markerPoints; }
    virtual void setMarkerPoints(QVector<QPointF> value) { markerPoints = value; }
    virtual QString getTargetLayer() const { return targetLayer; }
    virtual void setTargetLayer(QString value) { targetLayer = value; }

    void print(bool verbose = false) override;

protected:
    // Metres in the layout.
    QRectF selectedArea;
    // One layer bit, not an index; the same bit values select layers in a section's layer mask.
    quint64 layerType = 1;
    // Fraction of the grey range.
    double binThreshold = 0.5;
    // The constructor replaces this value with the stored setting. The fallback there is the same
    // 0.5, so both should be changed together; this also holds for the contour, Peucker and merge
    // fields below.
    double minLineLength = 0.5;
    bool updateByLogic = true;
    double gapDist = 0.1;
    int contourMinPixel = 5;
    double peuckerDist = 0.02;
    double peuckerMinLength = 0.04;
    double mergeAngle = 10;
    double mergePointDist = 0.05;
    // Starts with no rows and no columns, so an unset histogram is recognised by being empty.
    cv::Mat histogram = cv::Mat(0, 0, CV_64F);
    QVector<QPointF> markerPoints;
    QString targetLayer;
};
