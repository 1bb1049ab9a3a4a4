#pragma once

#include "elements/Elements.h"

#include <QImage>
#include <QMap>
#include <QPointF>
#include <QRectF>

#include <memory>

// A photo laid over a layout: four corners pinned in the photo (image points)
// and in the layout (handles 3, 2, 4, 5: left upper, right upper, right
// bottom, left bottom) give the homography from photo pixels to layout
// coordinates. The photo is kept as loaded and as drawn (brightness and
// contrast applied, alpha cut to the corners or faded at the border).
class ElementPhotoMatch : public Element, public ElementProcessable
{
public:
    ElementPhotoMatch();
    ~ElementPhotoMatch() override;

    virtual QString getImagePath() const { return imagePath; }
    virtual void setImagePath(QString value) { imagePath = value; }
    virtual bool getCut() const { return cut; }
    virtual void setCut(bool value) { cut = value; }
    virtual bool getScaler() const { return scaler; }
    virtual void setScaler(bool value) { scaler = value; }
    virtual double getTransparency() const { return transparency; }
    virtual void setTransparency(double value) { transparency = value; }
    virtual double getFade() const { return fade; }
    virtual void setFade(double value) { fade = value; }
    virtual double getBrightness() const { return brightness; }
    virtual void setBrightness(double value) { brightness = value; }
    virtual double getContrast() const { return contrast; }
    virtual void setContrast(double value) { contrast = value; }
    virtual bool getHandleMode() const { return handleMode; }
    virtual void setHandleMode(bool value) { handleMode = value; }
    virtual cv::Mat getHomography() const { return homography; }
    virtual void setHomography(cv::Mat value) { homography = value; }
    virtual int getImageType() const { return imageType; }
    virtual void setImageType(int value) { imageType = value; }

    // drawImage from rawImage: every colour channel v becomes
    // v * (contrast + 1)^2 + brightness * 255, limited to 0..255.
    void updateBrightnessContrast(double brightness, double contrast);
    void applyCut(bool cut);
    void applyFade(double fade);
    // From the four image points to the four layout points.
    void computeHomography();
    // The layout rectangle that the drawn image covers; empty without one.
    QRectF getBoundingRect();

    void print(bool verbose = false) override;
    void copyTo(std::shared_ptr<Element> target) override;
    QDomElement toDomElement(QDomDocument &doc, QString basePath) override;
    bool fromDomElement(QDomDocument &doc, QDomElement &element, QString basePath) override;

    // Read directly by the views, the merger and the exports.
    QMap<int, QPointF> imagePoints;
    std::shared_ptr<QImage> rawImage;
    std::shared_ptr<QImage> drawImage;

    // Corner handle ids in the order left upper, right upper, right bottom,
    // left bottom.
    static const int CORNER_IDS[4];

protected:
    QString imagePath;
    bool cut = false;
    bool scaler = false;
    double transparency = 0.5;
    double fade = 0;
    double brightness = 0;
    double contrast = 0;
    bool handleMode = false;
    cv::Mat homography = cv::Mat::eye(3, 3, CV_64F);
    int imageType = 0;
};
