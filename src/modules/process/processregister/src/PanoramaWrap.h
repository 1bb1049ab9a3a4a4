#pragma once

#include <QList>
#include <QPointF>
#include <QRectF>
#include <QtGlobal>

#include "CImgCache.h"

#include <opencv2/core/mat.hpp>

class ElementScan;

// Reads across the seam of panoramas whose columns go once around the full
// circle: column -1 is the last column and column `columns` the first, so
// that a sphere or a target standing at azimuth 0 is read whole.
namespace vyx {

// The column count of a scan whose azimuth map closes the full circle (its
// columns times the azimuth step make 360 degrees within one step); 0 for a
// scan that covers less, or whose azimuths are unknown.
int fullCircleColumns(const ElementScan &scan);

// x folded into [0, columns); unchanged when columns is 0 or less.
double wrapColumn(double x, int columns);

// Panorama pixels in row order, then column order: candidates of tiles
// joined in an order that does not depend on the tiles' size.
void sortRowMajor(QList<QPointF> &points);

// CImgCache::getRect for a panorama that closes after `columns` columns: the
// parts of rect left of column 0 or from column `columns` on are read from
// the other end and joined. With columns 0 or less, or a rect inside the
// panorama, it is getRect itself. With checkExtent an empty matrix comes
// back only when no part of the rect meets the layer.
cv::Mat readPanoramaRect(CImgCache &cache, quint64 layer, const QRectF &rect, bool checkExtent,
                         const cv::Scalar &fill, int columns);

// The same into a matrix of the caller's, kept when it has the size and the
// layer's type already (CImgCache::getRect with a result): the pieces of a
// read across the seam go straight into their columns. False where the
// other gives an empty matrix.
bool readPanoramaRect(CImgCache &cache, quint64 layer, const QRectF &rect, bool checkExtent,
                      const cv::Scalar &fill, int columns, cv::Mat &result);

// The same through a thread's reader of one layer, which holds the tiles it
// read: for many small reads of a layer nobody writes meanwhile.
bool readPanoramaRect(CImgCache::AreaReader &reader, const QRectF &rect, bool checkExtent,
                      const cv::Scalar &fill, int columns, cv::Mat &result);

} // namespace vyx
