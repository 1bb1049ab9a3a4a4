#pragma once

#include "OpenProject.h"
#include "TestSupport.h"
#include "VYXchunk.h"
#include "VYXwriter.h"

#include <gtest/gtest.h>

#include <QString>

#include <opencv2/core.hpp>

#include <memory>

// Small scan files of one block, for the paths that read points straight
// from a scan file rather than from the panorama cache.
namespace scanfilefixture {

// Writes a scan of rows x cols points; point(r, c, p) sets the point of row
// r and column c and returns false where the scan has none.
template <typename PointAt>
bool writeGridScan(const QString &path, int rows, int cols, PointAt point)
{
    vyx::VYXWriter writer(1.0f, 9);
    if (!writer.createNewVYXFile(path, false))
        return false;
    auto b = std::make_shared<vyx::ScanLineBlock>();
    b->rows = rows;
    b->cols = cols;
    b->rowStart = 0;
    b->rowEnd = rows - 1;
    b->colStart = 0;
    b->colEnd = cols - 1;
    b->X = cv::Mat_<double>::zeros(rows, cols);
    b->Y = cv::Mat_<double>::zeros(rows, cols);
    b->Z = cv::Mat_<double>::zeros(rows, cols);
    b->valid = cv::Mat_<uchar>::zeros(rows, cols);
    b->reflectance = cv::Mat_<uchar>::zeros(rows, cols);
    for (int r = 0; r < rows; ++r)
        for (int c = 0; c < cols; ++c) {
            cv::Vec3d p;
            if (!point(r, c, p))
                continue;
            b->X(r, c) = p[0];
            b->Y(r, c) = p[1];
            b->Z(r, c) = p[2];
            b->valid(r, c) = 1;
        }
    return writer.writeScanLineBlock(b) >= 0 && writer.close();
}

// A test on one scan file that write makes in a folder of the test's own;
// whatever project the test opens on it is closed again.
template <bool (*write)(const QString &path)> class ScanFileTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        path = dir.file("wall.vyx");
        ASSERT_TRUE(write(path));
    }
    void TearDown() override { OpenProject::getInstance()->setVYXx(nullptr); }

    TempFolder dir;
    QString path;
};

} // namespace scanfilefixture
