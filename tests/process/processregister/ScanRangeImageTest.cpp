#include <gtest/gtest.h>

#include "ConstellationFixture.h"
#include "ConstellationRun.h"
#include "OpenProject.h"
#include "ScanFileFixture.h"
#include "ScanRangeImage.h"
#include "TestSupport.h"
#include "VYXx.h"
#include "elements/ElementRegisterScan.h"
#include "foundation/ktdefsHelper.h"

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

class ScanRangeImageFile : public scanfilefixture::ScanFileTest<writeWallScan>
{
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

// The sample is drawn from the scan's own points, the same whatever the
// threads that read them, spread over its view; what the image says of each
// point is that it lies on a surface measured, or behind the pole that
// bounds the cells it shares with the wall.
TEST_F(ScanRangeImageFile, SamplesItsOwnSurfaces)
{
    const auto one = ScanRangeImage::read(path, 1), three = ScanRangeImage::read(path, 3);
    ASSERT_TRUE(one && three);
    ASSERT_EQ(one->samples(), three->samples());
    // About one point every two degrees over the 120 x 80 degrees scanned.
    EXPECT_GT(one->samples().size(), 2000u);
    EXPECT_LT(one->samples().size(), 2700u);
    // The nearest range of the farthest cell, in the field's corner.
    EXPECT_LE(one->reach(), wallAt(60.0, 40.0) + 0.01);
    EXPECT_GT(one->reach(), wallAt(59.0, 39.0));
    int onPole = 0, behindPole = 0;
    for (const auto &q : one->samples()) {
        const cv::Vec3d p(q[0], q[1], q[2]);
        const bool pole = std::hypot(p[0] - 3.0, p[1] - 0.5) < 0.03;
        onPole += pole;
        EXPECT_TRUE(pole || std::abs(p[0] - 5.0) < 1e-4) << p;
        const ScanRangeImage::Sight seen = one->sight(p[0], p[1], p[2]);
        if (seen == ScanRangeImage::Sight::Behind) {
            ++behindPole;
            EXPECT_NEAR(std::atan2(p[1], p[0]), std::atan2(0.5, 3.0), 1.5 * kDeg) << p;
        } else {
            EXPECT_EQ(seen, ScanRangeImage::Sight::Surface) << p;
        }
    }
    EXPECT_GT(onPole, 0);
    EXPECT_LT(behindPole, 3 * onPole);
    EXPECT_EQ(one->sight(7.0, 0.0, 0.0), ScanRangeImage::Sight::Behind);
    EXPECT_EQ(one->sight(3.5, -1.0, 0.0), ScanRangeImage::Sight::Free);
    EXPECT_EQ(one->sight(-2.0, 0.0, 0.0), ScanRangeImage::Sight::Unseen);
}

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
    // A search stopped before it starts reads nothing.
    EXPECT_TRUE(ScanRangeImage::ofProjectScans(scans, 2, [] { return true; })->isEmpty());
    const auto images = ScanRangeImage::ofProjectScans(scans, 2);
    ASSERT_EQ(images->size(), 1);
    ASSERT_TRUE(images->value(held.get()));
    EXPECT_TRUE(images->value(held.get())->free(3.0, 0.0, 0.0));
    // Asked for a scan it does not hold, the index made no entry for it.
    EXPECT_EQ(index->getScanIDs(), (QList<qint64>{3, 5}));
}

// ---------------------------------------------------------------- in the search

namespace {

using namespace constellationfixture;

using scanfilefixture::Scene;
using scanfilefixture::Wall;

// Two identical rooms side by side, 4 m wide and 6 m deep, their doors
// 2 m wide and 2.6 m high onto a corridor 4 m wide.
Scene twoRooms()
{
    Scene s;
    const double top = 3.0, door = 2.6;
    s.walls = {
        {2, 0.0, {-20, -1}, {28, 9}},   // floor
        {2, top, {-20, -1}, {28, 9}},   // ceiling
        {1, -1.0, {0, -20}, {top, 28}}, // the corridor's far wall
        {0, -20.0, {-1, 0}, {3, top}},  // the corridor's ends
        {0, 28.0, {-1, 0}, {3, top}},
        {1, 9.0, {0, 0}, {top, 8}}, // the rooms' back wall
        {0, 0.0, {3, 0}, {9, top}}, // the rooms' side walls
        {0, 4.0, {3, 0}, {9, top}},
        {0, 8.0, {3, 0}, {9, top}},
        // The front wall with the doors at x 1 .. 3 and 5 .. 7.
        {1, 3.0, {0, -20}, {top, 1}},
        {1, 3.0, {0, 3}, {top, 5}},
        {1, 3.0, {0, 7}, {top, 28}},
        {1, 3.0, {door, 1}, {top, 3}},
        {1, 3.0, {door, 5}, {top, 7}},
    };
    return s;
}

// The room's five spheres, placed alike in either room (x from the room's
// side wall), none two alike by a turn.
const cv::Vec3d kRoomSpheres[] = {
    {0.5, 8.5, 2.5}, {3.4, 8.0, 0.8}, {0.4, 5.0, 1.8}, {3.5, 4.2, 2.4}, {1.9, 8.7, 1.2}};

struct SearchCase
{
    const char *name;
    // The room the second scan truly stands in: the first scan's (0), or
    // the next one (1), where its view is that of the first room shifted.
    int room;
    // The corridor spheres the second scan sees through its door, x from
    // its room's side wall.
    cv::Vec3d corridor[2];
};

class RangeImageSearch : public ::testing::TestWithParam<SearchCase>
{
protected:
    void TearDown() override { OpenProject::getInstance()->setVYXx(nullptr); }
    TempFolder dir;
};

} // namespace

// The first scan (the origin) stands in the first room and sees its five
// spheres and, through the door, two corridor spheres; the second sees the
// same five spheres from elsewhere in a room and two corridor spheres of its
// own through its door. Their lists are alike whichever room the second
// stands in: only where they looked tells. In the next room, stacked on the
// first one, the corridor spheres of one come to stand in the other's view
// through its door, off its rays and the wedges between them, where its
// points show the corridor empty up to the far wall: the second is left
// apart and the search says so. In the same room each measured the other's
// corridor spheres without listing them, and the second is placed.
TEST_P(RangeImageSearch, PlacesTheScanOnlyWhereWhatItSawWasNotSeenEmpty)
{
    const SearchCase &c = GetParam();
    const double shift = 4.0 * c.room;
    Scene scene = twoRooms();
    Scenario s;
    for (int room = 0; room < 2; ++room)
        for (const cv::Vec3d &q : kRoomSpheres)
            s.field.push_back(point(q[0] + 4.0 * room, q[1], q[2]));
    // The first scan's corridor spheres, then those the second sees in front
    // of its own door.
    for (const cv::Vec3d &q :
         {cv::Vec3d(1.6, -0.4, 0.8), cv::Vec3d(2.5, 1.0, 0.9),
          c.corridor[0] + cv::Vec3d(shift, 0, 0), c.corridor[1] + cv::Vec3d(shift, 0, 0)})
        s.field.push_back(point(q[0], q[1], q[2]));
    for (const auto &q : s.field)
        scene.spheres.push_back(cv::Vec3d(q(0), q(1), q(2)));
    ScanView first, second;
    first.pose = motion(1.3, 6.2, 1.5, 0.0, 0.0, 0.6);
    first.seen = {0, 1, 2, 3, 4, 10, 11};
    second.pose = motion(2.7 + shift, 5.0, 1.5, 0.0, 0.0, -1.1);
    second.seen = {
        5 * c.room + 0, 5 * c.room + 1, 5 * c.room + 2, 5 * c.room + 3, 5 * c.room + 4, 12, 13};
    s.views = {first, second};
    // Each sphere a scan lists is in its view.
    for (const ScanView &v : s.views) {
        const cv::Vec3d o(v.pose(0, 3), v.pose(1, 3), v.pose(2, 3));
        for (int i : v.seen) {
            const cv::Vec3d q(s.field[size_t(i)](0), s.field[size_t(i)](1), s.field[size_t(i)](2));
            const double d = cv::norm(q - o);
            ASSERT_NEAR(scene.cast(o, (q - o) / d), d - Scene::kSphereRadius, 1e-6) << i;
        }
    }

    Project p = project(s.field, s.views, 0.0, 1);
    p.scans[0]->setRegStatus(REGSTATUS_ORIGIN);
    const auto index =
        scanfilefixture::indexSceneScans(dir.path(), scene, p.scans, {first.pose, second.pose});
    ASSERT_TRUE(index);
    OpenProject::getInstance()->setVYXx(index);

    const quint32 code = runConstellation(p.registration);
    const auto &second_ = p.scans[1];
    const bool placed = second_->getRegGroup() == p.scans[0]->getRegGroup() &&
                        !(second_->getRegStatus() & REGSTATUS_UNUSED);
    if (c.room == 0) {
        ASSERT_TRUE(placed) << "code 0x" << std::hex << code;
        double angle = 0.0, offset = 0.0;
        poseDifference(cv::Mat(cv::Mat(cv::invertMotion(first.pose)) * cv::Mat(second.pose)),
                       second_->getMotion(), angle, offset);
        EXPECT_LT(offset, 0.01);
        EXPECT_LT(angle, 0.001);
    } else {
        EXPECT_FALSE(placed) << "stacked on the first room";
        EXPECT_TRUE(code & ktdefs::STATUSERROR_UNINITSCANS) << "code 0x" << std::hex << code;
    }
}

INSTANTIATE_TEST_SUITE_P(
    TwoRooms, RangeImageSearch,
    ::testing::Values(
        // The second scan's corridor spheres stacked in
        // the first scan's door view.
        SearchCase{"sameRoomInTheFirstsView", 0, {{2.4, 1.4, 2.0}, {1.7, 0.0, 1.8}}},
        SearchCase{"nextRoomInTheFirstsView", 1, {{2.4, 1.4, 2.0}, {1.7, 0.0, 1.8}}},
        // Stacked, they are hidden from the first scan by
        // the wall beside its door; the first scan's
        // spheres stand in the view of the second, which
        // stands turned in the origin's frame.
        SearchCase{"sameRoomHiddenFromTheFirst", 0, {{0.0, 0.8, 1.5}, {-0.6, -0.5, 2.0}}},
        SearchCase{"nextRoomHiddenFromTheFirst", 1, {{0.0, 0.8, 1.5}, {-0.6, -0.5, 2.0}}}),
    [](const auto &info) { return std::string(info.param.name); });
