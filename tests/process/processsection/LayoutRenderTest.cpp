#include "FakeScanSource.h"
#include "LayoutTask.h"
#include "SectionFixtures.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>

using namespace sectiontest;

namespace {

// A scanner standing in a box-shaped room: walls 2 m to either side in x,
// 1.5 m in y, floor 1 m below and ceiling 1.5 m above the scanner. Rows run
// over the elevation angle, columns over the azimuth, every point on a wall.
class RoomScanSource : public FakeScanSource
{
public:
    static constexpr double kWallX = 2.0;
    static constexpr double kWallY = 1.5;
    static constexpr double kFloor = -1.0;
    static constexpr double kCeiling = 1.5;
    static constexpr uchar kReflectance = 204;

    explicit RoomScanSource(const cv::Mat &motion)
    {
        Scan s;
        s.rows = 180;
        s.cols = 720;
        s.chunkCols = 60;
        s.motion = motion;
        scans << s;
    }

    void getBoundingBox(qint64, cv::Mat &min, cv::Mat &max) override
    {
        min = (cv::Mat_<double>(4, 1) << -kWallX, -kWallY, kFloor, 1);
        max = (cv::Mat_<double>(4, 1) << kWallX, kWallY, kCeiling, 1);
    }

    int readScanLineBlock(qint64 id, std::shared_ptr<vyx::ScanLineBlock> &block) override
    {
        const int status = FakeScanSource::readScanLineBlock(id, block);
        if (block->colStart > block->colEnd)
            return status;
        const Scan &s = scans.first();
        const int n = block->colEnd - block->colStart + 1;
        block->reflectance = cv::Mat_<uchar>(s.rows, n, kReflectance);
        const double pi = 3.14159265358979323846;
        for (int r = 0; r < s.rows; ++r) {
            const double el = (-85.0 + 170.0 * r / (s.rows - 1)) * pi / 180.0;
            for (int c = 0; c < n; ++c) {
                const double az = 2.0 * pi * (block->colStart + c) / s.cols;
                const double d[3] = {std::cos(el) * std::cos(az), std::cos(el) * std::sin(az),
                                     std::sin(el)};
                double t = 1e9;
                const double bound[3][2] = {
                    {-kWallX, kWallX}, {-kWallY, kWallY}, {kFloor, kCeiling}};
                for (int a = 0; a < 3; ++a) {
                    if (std::abs(d[a]) > 1e-12)
                        t = std::min(t, (d[a] > 0 ? bound[a][1] : bound[a][0]) / d[a]);
                }
                block->X(r, c) = t * d[0];
                block->Y(r, c) = t * d[1];
                block->Z(r, c) = t * d[2];
            }
        }
        return status;
    }
};

// The scanner stands at (10.3, 20.4, 1.0) in the project.
const double kSx = 10.3, kSy = 20.4, kSz = 1.0;
const double kPixel = 0.05;
const double kTileEdge = 1.0; // 20 pixels

cv::Mat scannerMotion()
{
    cv::Mat m = cv::Mat::eye(4, 4, CV_64F);
    m.at<double>(0, 3) = kSx;
    m.at<double>(1, 3) = kSy;
    m.at<double>(2, 3) = kSz;
    return m;
}

template <typename T>
T layerPixel(CImgCache &cache, quint64 layer, int type, double x, double y, T missing = T())
{
    const int f = int(std::floor(kTileEdge / kPixel + 0.5));
    const int px = int(std::floor(x / kPixel)), py = int(std::floor(y / kPixel));
    const int tx = int(std::floor(double(px) / f)), ty = int(std::floor(double(py) / f));
    const cv::Mat t = tileCopy(cache, tx, ty, layer, type);
    if (t.empty())
        return missing;
    return pixel<T>(t, px - tx * f, py - ty * f);
}

std::shared_ptr<CImgCache> render(std::shared_ptr<ElementBaseSection> section)
{
    auto task = LayoutTask::getInstance();
    auto source = std::make_shared<RoomScanSource>(scannerMotion());
    section->setUsedScans({0});
    section->setInputFiles({QStringLiteral("room.fake")});
    task->setElement(section);
    task->setScanSource(source);
    EXPECT_TRUE(task->computeOrthoImage());
    auto cache = task->getImgCache();
    task->setImgCache(nullptr);
    task->setElement(nullptr);
    task->releaseScanSource();
    return cache;
}

TEST(LayoutRender, PlanSectionShowsTheWallsAtTheirPixels)
{
    const quint64 layers = ktdefs::TCL_LAYOUT | ktdefs::TCL_REFLECTIVITY | ktdefs::TCL_ELEVATION;
    auto section = planSection(kSx, kSy, kSz, 3, 3, 0.25, kPixel, kTileEdge, layers);
    auto cache = render(section);
    ASSERT_TRUE(cache);
    const double east = kSx + RoomScanSource::kWallX, west = kSx - RoomScanSource::kWallX;
    const double north = kSy + RoomScanSource::kWallY;
    // Along the east and west walls every row has density in the wall's
    // pixel column (or the one before, where the splat shares it).
    for (double y = kSy - 1.2; y <= kSy + 1.2; y += kPixel) {
        for (double wall : {east, west}) {
            const float d = std::max(layerPixel<float>(*cache, 2048, CV_32F, wall, y),
                                     layerPixel<float>(*cache, 2048, CV_32F, wall - kPixel, y));
            EXPECT_GT(d, 0.0f) << "wall x " << wall << " y " << y;
            // Reflectance 204 of 255 where the wall is.
            const float r = std::max(layerPixel<float>(*cache, 4096, CV_32F, wall, y),
                                     layerPixel<float>(*cache, 4096, CV_32F, wall - kPixel, y));
            EXPECT_NEAR(r, 0.8f, 1e-6) << "wall x " << wall << " y " << y;
        }
        // Nothing inside the room at scanner height but the walls, and
        // nothing beyond them.
        for (double x : {kSx - 1.0, kSx, kSx + 1.0, east + 3 * kPixel})
            EXPECT_EQ(layerPixel<float>(*cache, 2048, CV_32F, x, y), 0.0f) << x << " " << y;
    }
    for (double x = kSx - 1.6; x <= kSx + 1.6; x += kPixel) {
        const float d = std::max(layerPixel<float>(*cache, 2048, CV_32F, x, north),
                                 layerPixel<float>(*cache, 2048, CV_32F, x, north - kPixel));
        EXPECT_GT(d, 0.0f) << "north wall x " << x;
    }
    // The highest point of the slab on a wall lies near its top, 0.25 m above
    // the scanner, and never above it.
    const double top =
        std::max(layerPixel<double>(*cache, 256, CV_64F, east, kSy, -1e300),
                 layerPixel<double>(*cache, 256, CV_64F, east - kPixel, kSy, -1e300));
    EXPECT_LE(top, 0.25 + 1e-9);
    EXPECT_GT(top, 0.15);
}

TEST(LayoutRender, ElevationOfTheNorthWallShowsItsFace)
{
    const quint64 layers = ktdefs::TCL_LAYOUT | ktdefs::TCL_ELEVATION;
    const double north = kSy + RoomScanSource::kWallY;
    auto section = frontSection(kSx, north, kSz, 3, 2, 0.1, kPixel, kTileEdge, layers);
    auto cache = render(section);
    ASSERT_TRUE(cache);
    // Section x is project x, section y the height; the wall's face is at
    // depth 0, the floor at height 0 and the ceiling at 2.5 m.
    for (double x = kSx - 0.5; x <= kSx + 0.5; x += kPixel) {
        for (double h = 0.8; h <= 1.2; h += kPixel) {
            EXPECT_GT(layerPixel<float>(*cache, 2048, CV_32F, x, h), 0.0f) << x << " " << h;
            const double depth = layerPixel<double>(*cache, 256, CV_64F, x, h, -1e300);
            EXPECT_NEAR(depth, 0.0, 1e-9) << x << " " << h;
        }
        EXPECT_EQ(layerPixel<float>(*cache, 2048, CV_32F, x, 2.7), 0.0f);
        EXPECT_EQ(layerPixel<float>(*cache, 2048, CV_32F, x, -0.2), 0.0f);
    }
    // Beyond the side walls there is nothing.
    EXPECT_EQ(layerPixel<float>(*cache, 2048, CV_32F, kSx + 2.3, 1.0), 0.0f);
}

} // namespace
