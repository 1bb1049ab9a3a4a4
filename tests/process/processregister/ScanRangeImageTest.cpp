#include <gtest/gtest.h>

#include "OpenProject.h"
#include "ScanFileFixture.h"
#include "ScanRangeImage.h"
#include "TestSupport.h"
#include "VYXx.h"
#include "elements/ElementRegisterScan.h"

#include <QFile>
#include <QFileInfo>

#include <cmath>
#include <string>

namespace {

constexpr double kDeg = M_PI / 180.0;
// A scan over azimuths -60 .. 60 and elevations -40 .. 40 degrees, a fifth
// of a degree apart: finer than the image's cells, as a real scan is.
constexpr double kStep = 0.2;
constexpr int kCols = 600, kRows = 400;

// The distance along the unit direction u to the vertical pole of radius
// 2 cm at (3, 0.5): a twentieth of a cell wide at its distance, so that only
// a few columns of the scan meet it; -1 where the ray passes it.
double poleHit(const cv::Vec3d &u)
{
    const double cx = 3.0, cy = 0.5, radius = 0.02;
    const double a = u[0] * u[0] + u[1] * u[1];
    const double b = -2.0 * (u[0] * cx + u[1] * cy);
    const double c = cx * cx + cy * cy - radius * radius;
    const double disc = b * b - 4.0 * a * c;
    if (disc < 0.0)
        return -1.0;
    return (-b - std::sqrt(disc)) / (2.0 * a);
}

// The wall x = 5 seen over the scan's field, the pole in front of it, and a
// window (azimuths 20 .. 30, elevations -5 .. 5 degrees) that returned
// nothing.
bool writeWallScan(const QString &path)
{
    return scanfilefixture::writeGridScan(path, kRows, kCols, [](int r, int c, cv::Vec3d &p) {
        const double azimuth = (-60.0 + (c + 0.5) * kStep) * kDeg;
        const double elevation = (40.0 - (r + 0.5) * kStep) * kDeg;
        if (azimuth > 20.0 * kDeg && azimuth < 30.0 * kDeg && std::abs(elevation) < 5.0 * kDeg)
            return false;
        const cv::Vec3d u(std::cos(elevation) * std::cos(azimuth),
                          std::cos(elevation) * std::sin(azimuth), std::sin(elevation));
        const double pole = poleHit(u);
        p = u * (pole > 0.0 ? pole : 5.0 / u[0]);
        return true;
    });
}

// A place given by its direction from the scanner and its distance.
cv::Vec3d at(double azimuthDeg, double elevationDeg, double distance)
{
    const double a = azimuthDeg * kDeg, e = elevationDeg * kDeg;
    return distance * cv::Vec3d(std::cos(e) * std::cos(a), std::cos(e) * std::sin(a), std::sin(e));
}

// The distance to the wall along a direction.
double wallAt(double azimuthDeg, double elevationDeg)
{
    return 5.0 / (std::cos(elevationDeg * kDeg) * std::cos(azimuthDeg * kDeg));
}

class ScanRangeImageFile : public ::testing::Test
{
protected:
    void SetUp() override
    {
        path = dir.file("wall.vyx");
        ASSERT_TRUE(writeWallScan(path));
    }
    void TearDown() override { OpenProject::getInstance()->setVYXx(nullptr); }

    TempFolder dir;
    QString path;
};

} // namespace

struct FreeCase
{
    const char *name;
    cv::Vec3d place; // in the scan's own frame
    bool free;
};

class ScanRangeImageFree : public ScanRangeImageFile, public ::testing::WithParamInterface<FreeCase>
{
};

TEST_P(ScanRangeImageFree, CountsOnlyWhatTheScanLookedThrough)
{
    const FreeCase &c = GetParam();
    for (int threads : {1, 3}) {
        const auto image = ScanRangeImage::read(path, threads);
        ASSERT_TRUE(image);
        EXPECT_EQ(image->points(), qint64(kRows) * kCols - 50 * 50);
        EXPECT_EQ(image->free(c.place[0], c.place[1], c.place[2]), c.free)
            << c.place << " with " << threads << " threads";
    }
}

INSTANTIATE_TEST_SUITE_P(
    WallWithPole, ScanRangeImageFree,
    ::testing::Values(
        FreeCase{"inFrontOfTheWall", at(-15.0, 3.0, 3.5), true},
        FreeCase{"clearOfTheMarginBeforeTheWall", at(-15.0, 3.0, wallAt(-15.0, 3.0) - 0.65), true},
        FreeCase{"atTheWallWithinTheMargin", at(-15.0, 3.0, wallAt(-15.0, 3.0) - 0.2), false},
        FreeCase{"onTheWall", at(-15.0, 3.0, wallAt(-15.0, 3.0)), false},
        FreeCase{"behindTheWall", at(-15.0, 3.0, 7.0), false},
        // The pole is a twentieth of a cell wide; the cell's nearest range
        // is the pole's all the same.
        FreeCase{"behindThePoleInFrontOfTheWall", cv::Vec3d(4.0, 4.0 / 6.0, 0.0), false},
        FreeCase{"besideThePoleWithinTheMargin", at(std::atan2(0.5, 3.0) / kDeg + 2.0, 0.0, 4.0),
                 false},
        FreeCase{"shortOfThePole", cv::Vec3d(2.5, 2.5 / 6.0, 0.0), true},
        FreeCase{"throughTheWindowThatReturnedNothing", at(25.0, 0.0, 3.0), false},
        FreeCase{"atTheWindowsEdge", at(17.5, 0.0, 3.0), false},
        FreeCase{"beyondTheFieldOfView", at(75.0, 0.0, 2.0), false},
        FreeCase{"atTheFieldsEdge", at(58.5, 0.0, 2.0), false},
        FreeCase{"belowTheFieldOfView", at(0.0, -55.0, 2.0), false},
        FreeCase{"atTheScanner", cv::Vec3d(0.0, 0.0, 0.0), false},
        // The ball about a place this near covers more than the cone any
        // place is judged by.
        FreeCase{"nearTheScanner", at(-15.0, 3.0, 0.5), false},
        FreeCase{"notANumber", cv::Vec3d(NAN, 0.0, 0.0), false}),
    [](const auto &info) { return std::string(info.param.name); });

struct UnreadableCase
{
    const char *name;
    bool (*write)(const QString &path);
};

class ScanRangeImageUnreadable : public ::testing::TestWithParam<UnreadableCase>
{
};

TEST_P(ScanRangeImageUnreadable, GivesNoImage)
{
    TempFolder dir;
    const QString path = dir.file("scan.vyx");
    ASSERT_TRUE(GetParam().write(path));
    EXPECT_FALSE(ScanRangeImage::read(path));
}

INSTANTIATE_TEST_SUITE_P(
    Files, ScanRangeImageUnreadable,
    ::testing::Values(UnreadableCase{"missing", [](const QString &) { return true; }},
                      UnreadableCase{"noPoint",
                                     [](const QString &path) {
                                         return scanfilefixture::writeGridScan(
                                             path, 20, 30,
                                             [](int, int, cv::Vec3d &) { return false; });
                                     }},
                      UnreadableCase{"onlyPointsAtTheScanner",
                                     [](const QString &path) {
                                         return scanfilefixture::writeGridScan(
                                             path, 20, 30, [](int, int, cv::Vec3d &p) {
                                                 p = cv::Vec3d(0, 0, 0);
                                                 return true;
                                             });
                                     }},
                      UnreadableCase{"notAScanFile",
                                     [](const QString &path) {
                                         QFile f(path);
                                         return f.open(QIODevice::WriteOnly) &&
                                                f.write(QByteArray(4096, 'x')) == 4096;
                                     }}),
    [](const auto &info) { return std::string(info.param.name); });

// Only scans whose points the open project holds have an image, and a
// project that holds no scan file reads nothing.
TEST_F(ScanRangeImageFile, ProjectScansWithoutPointsHaveNone)
{
    auto held = std::make_shared<ElementScan>();
    held->setScanID(3);
    auto removed = std::make_shared<ElementScan>();
    removed->setScanID(4);
    auto moved = std::make_shared<ElementScan>();
    moved->setScanID(5);
    const QList<std::shared_ptr<ElementScan>> scans{held, removed, moved};
    EXPECT_TRUE(ScanRangeImage::ofProjectScans(scans)->isEmpty()) << "no project open";

    auto index = std::make_shared<vyx::VYXx>();
    ASSERT_TRUE(index->createNew(dir.file("project.vyxx")));
    index->getScanElement(3);
    index->setScanFilePath(3, QFileInfo(path).fileName());
    index->getScanElement(5);
    index->setScanFilePath(5, QStringLiteral("gone.vyx"));
    OpenProject::getInstance()->setVYXx(index);
    const auto images = ScanRangeImage::ofProjectScans(scans, 2);
    ASSERT_EQ(images->size(), 1);
    ASSERT_TRUE(images->value(held.get()));
    EXPECT_TRUE(images->value(held.get())->free(3.0, 0.0, 0.0));
    // Asked for a scan it does not hold, the index made no entry for it.
    EXPECT_EQ(index->getScanIDs(), (QList<qint64>{3, 5}));
}
