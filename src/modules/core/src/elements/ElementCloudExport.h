#pragma once

#include "elements/ElementArea.h"

#include <QRectF>
#include <QStringList>

// One point-cloud export: the outline extruded between lower and upper along
// its plane's normal, the scans to take, a filter, the channels and the
// separator of text formats, and a motion applied to every exported block.
class ElementCloudExport : public ElementArea, public ElementProcessable
{
public:
    // Filter kinds, by their position in ktdefs::CLOUDEXPORT_FILTERS.
    enum Filter
    {
        FilterScanPoints = 0,   // every point, thinned at random by the downsample step
        FilterOctree = 1,       // one point per cubic cell of the octree size
        FilterElevation = 2,    // every point; the output plug-in gets the filter
        FilterSeparateScans = 3 // one file per scan, named after it
    };

    ElementCloudExport();
    ~ElementCloudExport() override;

    virtual int getDownsample() const { return downsample; }
    virtual void setDownsample(int value) { downsample = value; }
    virtual double getOctreeSize() const { return octreeSize; }
    virtual void setOctreeSize(double value) { octreeSize = value; }
    virtual double getLower() const { return lower; }
    virtual void setLower(double value) { lower = value; }
    virtual double getUpper() const { return upper; }
    virtual void setUpper(double value) { upper = value; }
    virtual int getFilter() const { return filter; }
    virtual void setFilter(int value) { filter = value; }
    virtual bool getUseIntensity() const { return useIntensity; }
    virtual void setUseIntensity(bool value) { useIntensity = value; }
    virtual bool getUseColor() const { return useColor; }
    virtual void setUseColor(bool value) { useColor = value; }
    virtual QString getSeparator() const { return separator; }
    virtual void setSeparator(QString value) { separator = value; }
    // The block's motion becomes this matrix times the block's motion (a
    // geo-reference shift, for example).
    virtual cv::Mat getExportMotion() const { return exportMotion; }
    virtual void setExportMotion(cv::Mat value) { exportMotion = value; }
    virtual qint64 getAmountExportPoints() const { return amountExportPoints; }
    virtual void setAmountExportPoints(qint64 value) { amountExportPoints = value; }

    // 4x8, one homogeneous corner per column in the frame of the element's
    // plane: the bottom four at lower, the top four at upper, each four
    // starting at (x, y + h) and turning through (x, y). With a scan as
    // parent the box is +-1000 m (the outline is then drawn on the scan's
    // image). Empty without an outline.
    cv::Mat getBoxCorners();
    // The box's 2D extent after mapping two opposite corners by M and the
    // inverse pose; exact for motions that keep the rectangle's axes.
    QRectF getBoundingRect(cv::Mat M);

    void print(bool verbose = false) override;
    void copyTo(std::shared_ptr<Element> target) override;
    QDomElement toDomElement(QDomDocument &doc, QString basePath) override;
    bool fromDomElement(QDomDocument &doc, QDomElement &element, QString basePath) override;

    // The usage statistics name the filter by these.
    const QStringList filterNames{"scanpoints", "octree", "elevation", "separatescans"};

protected:
    int downsample = 1;
    double octreeSize = 0.1;
    double lower = -1.0;
    double upper = 1.0;
    // Position in ktdefs::CLOUDEXPORT_FILTERS, -1 for an unknown name.
    int filter = 0;
    bool useIntensity = true;
    bool useColor = true;
    QString separator = " ";
    cv::Mat exportMotion = cv::Mat::eye(4, 4, CV_64F);
    qint64 amountExportPoints = -1;
};
