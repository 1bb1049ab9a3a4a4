#pragma once

// The process-wide task that draws vector lines from a raster layer of a
// section's layout: contour lines of a height layer, one group layer per
// level, or the wall lines of a layout image, filed under the vector drawing
// that is the vectorizer element's parent.

#include "BaseProcessTask.h"

#include <QList>
#include <QRectF>

#include <opencv2/core/mat.hpp>

#include <memory>

class ElementAutoVectorizer;
class ElementContourVectorizer;
class ElementVecLine;
class ElementVecPoint;
class ElementVectorizerGroup;
class ZybFileHandler;

class VectorizerTask : public BaseProcessTask
{
    Q_OBJECT

public:
    ~VectorizerTask() override;

    static std::shared_ptr<VectorizerTask> getInstance();

    void run() override;

    virtual double getResolution();
    virtual void setResolution(double value);

    bool createContour(std::shared_ptr<ZybFileHandler> layout,
                       std::shared_ptr<ElementContourVectorizer> element);
    bool createVectorize(std::shared_ptr<ZybFileHandler> layout,
                         std::shared_ptr<ElementAutoVectorizer> element);

    // Lines of one level on the group layer "Contour_<level>", ends closer
    // than 1e-4 shared; a line is kept when one of its ends is in the area.
    void updateVectorizerGroupContour(std::shared_ptr<ElementVectorizerGroup> group,
                                      QList<std::shared_ptr<ElementVecLine>> &lines, QRectF area,
                                      double level);
    // Wall lines of at least minLength with both ends in the area; ends are
    // shared with the group's points within 1e-4.
    void updateVectorizerGroup(std::shared_ptr<ElementVectorizerGroup> group,
                               QList<std::shared_ptr<ElementVecLine>> &lines, QRectF area,
                               double minLength, QString layerName = QString());
    // As updateVectorizerGroup, but first closes corners: the nearest ends of
    // a nearly perpendicular line within distance move onto the two lines'
    // intersection.
    void updateVectorizerGroupLogic(std::shared_ptr<ElementVectorizerGroup> group,
                                    QList<std::shared_ptr<ElementVecLine>> &lines, QRectF area,
                                    double minLength, double distance,
                                    QString layerName = QString());

private:
    VectorizerTask();
    // The point of the group within 1e-4 of position (planar), else a new
    // one with the group's projection.
    std::shared_ptr<ElementVecPoint> groupPoint(std::shared_ptr<ElementVectorizerGroup> group,
                                                const cv::Mat &position);
    // The vector drawing the vectorizer belongs to; none sets an input error.
    std::shared_ptr<ElementVectorizerGroup> parentGroup(const Element &vectorizer);
    bool tileRange(std::shared_ptr<ZybFileHandler> layout, quint64 layer, QRectF area, qint64 &minX,
                   qint64 &minY, qint64 &maxX, qint64 &maxY);

    double resolution = 0.1;
};

// The last point of points (searched from the end) whose planar squared
// distance from position is below tolerance; empty when none.
std::shared_ptr<ElementVecPoint>
findNearPoint(cv::Mat position, QList<std::shared_ptr<ElementVecPoint>> points, double tolerance);
