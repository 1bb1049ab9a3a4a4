#pragma once

#include "CFilter.h"

#include <QPair>
#include <QVector>

// Turns any layer into an 8-bit grey layer: 8-bit colour by averaging its
// channels (alpha blended over the background), every other type through a
// value-to-grey ramp.
class CFilterConvert2Gray : public CFilter
{
public:
    explicit CFilterConvert2Gray(const QString &name);
    ~CFilterConvert2Gray() override;

    bool compute(std::shared_ptr<CCommand> command) override;

    void setBackground(uchar value) { background = value; }

    // Fills dst (CV_8UC1, src's size) with background, then maps the values of
    // each ramp segment [low, high) linearly onto its greys; the last segment
    // includes its upper end. Later segments win where they overlap.
    static void computeMap(cv::Mat &src, cv::Mat &dst, uchar background,
                           QVector<QPair<double, uchar>> ramp);
    // Grey of a 1-, 3- or 4-channel 8-bit matrix into dst (CV_8UC1).
    static void convertColor(cv::Mat &src, cv::Mat &dst, uchar background);

    // Ascending values, each with its grey.
    QVector<QPair<double, uchar>> ramp;
    uchar background = 0;
};
