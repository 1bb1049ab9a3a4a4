#pragma once

// Synthetic scans for the panorama tests: a gridded scan standing inside a
// box-shaped room, written as a VYX file with its entry in a scan index.

#include "VYXchunk.h"
#include "VYXwriter.h"
#include "VYXx.h"

#include <QFileInfo>
#include <QString>
#include <opencv2/core.hpp>

#include <algorithm>
#include <cmath>
#include <functional>
#include <limits>

namespace panofixture {

// The room's walls in the scanner frame, metres.
const double kLower[3] = {-3.0, -2.0, -1.5};
const double kUpper[3] = {4.0, 5.0, 2.5};

// Direction of grid cell (row, col) as the renderer maps it back: rows from
// the zenith down, azimuth falling with the column, azimuth 0 in the last
// column.
inline cv::Vec3d cellDirection(int row, int col, int rows, int cols)
{
    const double theta = row * M_PI / rows;
    const double azimuth = (cols - 1 - col) * 2.0 * M_PI / cols;
    return {std::cos(azimuth) * std::sin(theta), std::sin(azimuth) * std::sin(theta),
            std::cos(theta)};
}

// Distance from the scanner to the wall along a unit direction.
inline double roomDepth(const cv::Vec3d &d)
{
    double t = std::numeric_limits<double>::max();
    for (int i = 0; i < 3; ++i) {
        if (d[i] > 1e-12)
            t = std::min(t, kUpper[i] / d[i]);
        else if (d[i] < -1e-12)
            t = std::min(t, kLower[i] / d[i]);
    }
    return t;
}

// Cells of the room scan that hold no point: a column stripe and a block.
inline bool isHole(int row, int col)
{
    return col % 37 == 5 || (row >= 20 && row < 26 && col >= 100 && col < 130);
}

inline cv::Mat poseOf(double angle, double tx, double ty, double tz)
{
    cv::Mat m = cv::Mat::eye(4, 4, CV_64F);
    m.at<double>(0, 0) = std::cos(angle);
    m.at<double>(0, 1) = -std::sin(angle);
    m.at<double>(1, 0) = std::sin(angle);
    m.at<double>(1, 1) = std::cos(angle);
    m.at<double>(0, 3) = tx;
    m.at<double>(1, 3) = ty;
    m.at<double>(2, 3) = tz;
    return m;
}

// Writes the room scan to path (reflectance = grey, or a column ramp when
// grey < 0) and enters it into the index under id. With colourOf the scan
// also holds colour: colourOf(point in the scanner frame) as red, green, blue.
inline bool writeRoomScan(vyx::VYXx &index, qint64 id, const QString &name, const QString &path,
                          int rows, int cols, const cv::Mat &pose, int grey,
                          const std::function<cv::Vec3b(const cv::Vec3d &)> &colourOf = {})
{
    vyx::VYXWriter writer(1.0f, 9);
    if (!writer.createNewVYXFile(path, false))
        return false;
    const int width = 64;
    for (int c0 = 0; c0 < cols; c0 += width) {
        const int c1 = std::min(cols - 1, c0 + width - 1), n = c1 - c0 + 1;
        auto b = std::make_shared<vyx::ScanLineBlock>();
        b->rows = rows;
        b->cols = cols;
        b->rowStart = 0;
        b->rowEnd = rows - 1;
        b->colStart = c0;
        b->colEnd = c1;
        b->scanID = id;
        b->X = cv::Mat_<double>::zeros(rows, n);
        b->Y = cv::Mat_<double>::zeros(rows, n);
        b->Z = cv::Mat_<double>::zeros(rows, n);
        b->valid = cv::Mat_<uchar>::zeros(rows, n);
        b->reflectance = cv::Mat_<uchar>::zeros(rows, n);
        if (colourOf)
            b->color = cv::Mat_<cv::Vec3b>::zeros(rows, n);
        for (int r = 0; r < rows; ++r)
            for (int c = 0; c < n; ++c) {
                b->reflectance(r, c) = uchar(grey >= 0 ? grey : (c0 + c) % 256);
                if (isHole(r, c0 + c))
                    continue;
                const cv::Vec3d d = cellDirection(r, c0 + c, rows, cols);
                const cv::Vec3d p = d * roomDepth(d);
                b->X(r, c) = p[0];
                b->Y(r, c) = p[1];
                b->Z(r, c) = p[2];
                b->valid(r, c) = 1;
                if (colourOf)
                    b->color(r, c) = colourOf(p);
            }
        if (writer.writeScanLineBlock(b) < 0)
            return false;
    }
    if (!writer.close())
        return false;
    index.getScanElement(id);
    index.setScanName(id, name);
    index.setScanFilePath(id, QFileInfo(path).fileName());
    index.setScanStatus(id, vyx::VYXxBase::ScanRegistered);
    index.setRowColCount(id, rows, cols);
    index.setScanMotion(id, pose);
    index.setDataType(id, 1);
    index.setDataType(id, 5);
    index.setDataType(id, 8);
    if (colourOf)
        index.setDataType(id, 7);
    return true;
}

} // namespace panofixture
