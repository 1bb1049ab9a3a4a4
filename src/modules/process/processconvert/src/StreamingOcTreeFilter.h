#pragma once

#include <QSet>
#include <QtGlobal>

#include <opencv2/core.hpp>

// Thinning to one point per cubic cell across a whole export: a set of the
// occupied cells, each kept as a 64-bit Morton key (21 bits per axis, x in bit
// 3i, y in 3i + 1, z in 3i + 2).
//
// Cell indices count from the lower corner of the export box, not from the
// origin: shifting by half the box's extent only works for a box centred on
// the origin, and projected coordinates (hundreds of kilometres) would then
// overflow the 21 bits and let distant cells share a key.
class StreamingOcTreeFilter
{
public:
    // minimum: the box's lower corner (at least 3 values); extent its size.
    StreamingOcTreeFilter(double cellSize, const cv::Mat &extent, const cv::Mat &minimum);

    // points 3 x N (or 4 x N) CV_64F, valid 1 x N CV_8U (or any N cells of
    // bytes): a valid point whose cell is occupied loses its valid byte;
    // the others occupy their cell. Points outside the box keep their flag
    // and occupy nothing. Returns the number of points cleared.
    unsigned insertPoints(const cv::Mat &points, cv::Mat &valid);

    int size() const { return m_cells.size(); }
    static quint64 mortonKey(quint32 x, quint32 y, quint32 z);

private:
    double m_cellSize;
    double m_min[3];
    qint64 m_cells3[3];
    QSet<quint64> m_cells;
};
