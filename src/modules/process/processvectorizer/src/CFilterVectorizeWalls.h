#pragma once

#include "CFilter.h"

#include <QList>
#include <QPointF>

#include <opencv2/core/mat.hpp>

#include <memory>

class Element;
class ElementVecLine;

// Traces the thinned binary wall layer into straight segments in plan
// coordinates (metres) and joins nearly collinear segments that overlap or
// touch.
class CFilterVectorizeWalls : public CFilter
{
public:
    explicit CFilterVectorizeWalls(const QString &name);
    ~CFilterVectorizeWalls() override;

    // False when the base finds no cache or the source layer is not 8-bit.
    bool compute(std::shared_ptr<CCommand> command) override;

    virtual double getResolution();
    virtual void setResolution(double value);
    virtual std::shared_ptr<Element> getElement();
    virtual void setElement(std::shared_ptr<Element> value);
    virtual bool getMergeLines();
    virtual void setMergeLines(bool value);
    virtual double getMaxPointDist();
    virtual void setMaxPointDist(double value);
    virtual double getMaxOverlapLineDist();
    virtual void setMaxOverlapLineDist(double value);

    // peuckerDist in pixels, minContourLen in points.
    // complete is false (logged, error code set) where a tile could not be
    // read.
    QList<std::shared_ptr<ElementVecLine>> vectorizeBinary(double peuckerDist, int minContourLen,
                                                           bool &complete);
    // The segments of one tile image as pairs of image positions.
    static QList<QLineF> traceTile(const cv::Mat &binary, double peuckerDist, int minContourLen);

    // Replaces lines by the merged segments; angle in degrees, distances in
    // the lines' unit. Direction buckets of 5 degrees are merged three at a
    // time on the node's workers.
    bool mergeLineSegmentsByBuckets(QList<std::shared_ptr<ElementVecLine>> &lines, double angle,
                                    double maxPointDist, double maxOverlapLineDist);
    // int(180 / width) lists; a segment goes to its direction (folded into
    // [0, 180) degrees, floored) divided by width.
    static QList<QList<std::shared_ptr<ElementVecLine>>>
    sortIntoBuckets(const QList<std::shared_ptr<ElementVecLine>> &lines, double width);
    // Merges within one list in place until a pass merges nothing.
    bool mergeLines(QList<std::shared_ptr<ElementVecLine>> &lines, double angle,
                    double maxPointDist, double maxOverlapLineDist);
    // Whether line crosses a segment of lines (other than skip1 and skip2)
    // inside both, at a point that is not that segment's end.
    static bool crossesOtherLine(std::shared_ptr<ElementVecLine> line,
                                 const QList<std::shared_ptr<ElementVecLine>> &lines, int skip1,
                                 int skip2);

    QList<std::shared_ptr<ElementVecLine>> lines;

protected:
    double resolution = 0.1;
    std::shared_ptr<Element> element;
    bool mergeSegments = true;
    double maxPointDist = 0.08;
    double maxOverlapLineDist = 0.05;
};
