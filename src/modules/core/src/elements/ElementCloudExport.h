#pragma once

#include "elements/ElementAreaAdapter.h"
#include "elements/Elements.h"

#include <QPolygonF>
#include <QRectF>
#include <QString>

// Point-cloud export job: which points of the input scans go into the output
// file (area outline in the plane, height range, distance from the scanner,
// thinning) and what the output carries of them.
class ElementCloudExport : public Element, public ElementProcessable, public ElementAreaAdapter
{
public:
    // What the export writes.
    enum Filter
    {
        FilterScanPoints = 0,   // every point, thinned at random by the downsample step
        FilterOctree = 1,       // one point per cubic cell of the octree size
        FilterElevation = 2,    // every point; the output plug-in gets the filter
        FilterSeparateScans = 3 // one file per scan, named after it
    };

    ElementCloudExport()
    {
        type = 1028;
        scanRangeMax = 50.0;
    }
    ~ElementCloudExport() override = default;

    virtual int getFilter() const { return filter; }
    virtual void setFilter(int value) { filter = value; }
    virtual int getDownsample() const { return downsample; }
    virtual void setDownsample(int value) { downsample = value; }
    virtual double getOctreeSize() const { return octreeSize; }
    virtual void setOctreeSize(double value) { octreeSize = value; }
    virtual double getLower() const { return lower; }
    virtual void setLower(double value) { lower = value; }
    virtual double getUpper() const { return upper; }
    virtual void setUpper(double value) { upper = value; }
    virtual bool isIntensity() const { return intensity; }
    virtual void setIntensity(bool value) { intensity = value; }
    virtual bool isColor() const { return colour; }
    virtual void setColor(bool value) { colour = value; }
    virtual QString getSeparator() const { return separator; }
    virtual void setSeparator(QString value) { separator = value; }
    // Applied to the blocks of a separated export (a geo-reference shift).
    virtual cv::Mat getShiftMotion() const { return shiftMotion; }
    virtual void setShiftMotion(cv::Mat value) { shiftMotion = value; }
    virtual qint64 getAmountExportPoints() const { return amountExportPoints; }
    virtual void setAmountExportPoints(qint64 value) { amountExportPoints = value; }
    // The element's frame in the project (4x4), identity by default.
    virtual cv::Mat getPose() const { return pose; }
    virtual void setPose(cv::Mat value) { pose = value; }

    // The outline lies in the element's x/y plane.
    cv::Mat map2dTo3d(QPointF p) override
    {
        return (cv::Mat_<double>(4, 1) << p.x(), p.y(), 0.0, 1.0);
    }
    QPointF map3dTo2d(cv::Mat point) override
    {
        if (point.total() < 2)
            return QPointF();
        cv::Mat_<double> p;
        point.reshape(1, int(point.total())).convertTo(p, CV_64F);
        return QPointF(p(0), p(1));
    }

    QPolygonF getPolygon()
    {
        QPolygonF polygon;
        for (const cv::Mat &p : pointList)
            polygon << map3dTo2d(p);
        return polygon;
    }

    // Homogeneous corners of the export box, 4 x 8: columns 0-3 at the lower
    // height, 4-7 at the upper; 0 and 2 differ in x, 0 and 1 in y. A box of
    // +-1000 m when the parent is a scan (the outline is then in the scan's
    // image); empty without an outline.
    cv::Mat getBoxCorners()
    {
        double x0, x1, y0, y1, z0 = lower, z1 = upper;
        const std::shared_ptr<Element> parent = getParent();
        if (parent && parent->getType() == 1031) {
            x0 = y0 = z0 = -1000.0;
            x1 = y1 = z1 = 1000.0;
        } else {
            const QRectF r = getPolygon().boundingRect();
            if (pointList.isEmpty())
                return cv::Mat();
            x0 = r.left();
            x1 = r.right();
            y0 = r.top();
            y1 = r.bottom();
        }
        cv::Mat_<double> c(4, 8);
        for (int i = 0; i < 8; ++i) {
            c(0, i) = (i & 2) ? x1 : x0;
            c(1, i) = (i & 1) ? y1 : y0;
            c(2, i) = (i & 4) ? z1 : z0;
            c(3, i) = 1.0;
        }
        return std::move(c);
    }

    // Bounding rectangle of the box corners mapped by motion (4x4).
    QRectF getBoundingRect(const cv::Mat &motion)
    {
        cv::Mat corners = getBoxCorners();
        if (corners.empty())
            return QRectF();
        cv::Mat m;
        if (motion.rows == 4 && motion.cols == 4)
            motion.convertTo(m, CV_64F);
        else
            m = cv::Mat::eye(4, 4, CV_64F);
        const cv::Mat_<double> mapped = m * corners;
        double x0 = mapped(0, 0), x1 = x0, y0 = mapped(1, 0), y1 = y0;
        for (int i = 1; i < 8; ++i) {
            x0 = std::min(x0, mapped(0, i));
            x1 = std::max(x1, mapped(0, i));
            y0 = std::min(y0, mapped(1, i));
            y1 = std::max(y1, mapped(1, i));
        }
        return QRectF(QPointF(x0, y0), QPointF(x1, y1));
    }

protected:
    int filter = FilterScanPoints;
    int downsample = 1;
    double octreeSize = 0.1;
    double lower = -1.0;
    double upper = 1.0;
    bool intensity = true;
    bool colour = true;
    QString separator = QStringLiteral(" ");
    cv::Mat shiftMotion;
    qint64 amountExportPoints = -1;
    cv::Mat pose = cv::Mat::eye(4, 4, CV_64F);
};
