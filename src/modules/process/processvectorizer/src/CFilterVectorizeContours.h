#pragma once

#include "CFilter.h"

#include <QList>
#include <QPointF>

#include <opencv2/core/mat.hpp>

#include <memory>

class Element;
class ElementVecLine;

// Traces the binary layer of one height level into straight segments in plan
// coordinates (metres): every outline is simplified and each of its pieces
// becomes a line of its own.
class CFilterVectorizeContours : public CFilter
{
public:
    explicit CFilterVectorizeContours(const QString &name);
    ~CFilterVectorizeContours() override;

    // False when the base finds no cache or the source layer is not 8-bit.
    bool compute(std::shared_ptr<CCommand> command) override;

    virtual double getResolution();
    virtual void setResolution(double value);
    virtual std::shared_ptr<Element> getElement();
    virtual void setElement(std::shared_ptr<Element> value);

    // peuckerDist in pixels; the other two only go to the log. complete is
    // false (logged, error code set) where a tile could not be read.
    QList<std::shared_ptr<ElementVecLine>> vectorizeBinary(double peuckerDist, double peuckerLen,
                                                           int contourLen, bool &complete);

    // The outlines of a tile image read with a one-pixel margin, as N x 2
    // positions of that image; a closed outline repeats its first point.
    static QList<cv::Mat> outlinePolylines(const cv::Mat &margined);
    // The simplified outlines of a tile image read with a one-pixel margin,
    // as polylines of margin-image positions.
    static QList<QList<QPointF>> traceTile(const cv::Mat &margined, double peuckerDist);
    // Plan position of a margin-image position of tile (u, v) of w x h.
    static QPointF planPosition(QPointF p, int u, int v, int w, int h, double resolution,
                                bool yDown);

    QList<std::shared_ptr<ElementVecLine>> lines;

protected:
    double resolution = 0.1;
    std::shared_ptr<Element> element;
};
