#pragma once

#include "elements/Elements.h"

#include <QRectF>

// One raster tile of a layout layer or a panorama, as the 2D views show it.
class ElementTile : public Element
{
public:
    ElementTile();
    ~ElementTile() override;

    void print(bool full = false) override;

    virtual qint64 getTileLayer() const { return tileLayer; }
    virtual void setTileLayer(qint64 value) { tileLayer = value; }
    virtual QRectF getRect() const { return rect; }
    virtual void setRect(QRectF value) { rect = value; }
    virtual QString getFileName() const { return fileName; }
    virtual void setFileName(QString value) { fileName = value; }
    virtual int getPixWidth() const { return pixWidth; }
    virtual void setPixWidth(int value) { pixWidth = value; }
    virtual bool getFlag() const { return flag; }
    virtual void setFlag(bool value) { flag = value; }
    // The four corners as the columns of a 4x4 matrix of points (x, y, z, 1).
    virtual cv::Mat getCorners() const { return corners; }
    virtual void setCorners(cv::Mat value) { corners = value; }
    virtual QPointF getMinMax() const { return minMax; }
    virtual void setMinMax(QPointF value) { minMax = value; }
    virtual std::shared_ptr<QImage> getImage() const { return image; }
    virtual void setImage(std::shared_ptr<QImage> value) { image = value; }

protected:
    qint64 tileLayer = 0;
    QRectF rect;
    QString fileName;
    int pixWidth = 1000;
    bool flag = false;
    cv::Mat corners;
    QPointF minMax{0, 255};
    std::shared_ptr<QImage> image;
};
