#pragma once

// Projects that have lived: scan indexes whose ids no longer run 0..n-1, with
// a scan deleted, disabled or still to be rendered. Each scan stands in a
// small box room of its own, room of scan id i at x = 20 i m, and every point
// of it carries the scan's own colour, so a point read back tells which scan
// it came from. Header only; a test using it links the VYX library, and the
// scanner library for readPoints.

#include "ScanReaderPlugInManager.h"
#include "ScanSource.h"
#include "TestSupport.h"
#include "VYXchunk.h"
#include "VYXwriter.h"
#include "VYXx.h"

#include <QDir>
#include <QFileInfo>
#include <QList>
#include <QString>

#include <opencv2/core.hpp>

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <memory>

namespace livedproject {

// The room around a scanner, in its own frame, metres.
const double kLower[3] = {-3.0, -2.0, -1.5};
const double kUpper[3] = {4.0, 2.5, 2.0};
const double kSpacing = 20.0;
const int kRows = 16;
const int kCols = 32;

// Where scan id's scanner stands in the project.
inline double roomX(qint64 id)
{
    return kSpacing * double(id);
}

// Each scan's colour: no two of the first sixteen ids alike, none black.
inline cv::Vec3b colourOf(qint64 id)
{
    static const cv::Vec3b kPalette[] = {
        {230, 25, 75},  {60, 180, 75},   {255, 225, 25}, {0, 130, 200},
        {245, 130, 48}, {145, 30, 180},  {70, 240, 240}, {240, 50, 230},
        {210, 245, 60}, {250, 190, 212}, {0, 128, 128},  {220, 190, 255},
        {170, 110, 40}, {255, 250, 200}, {128, 0, 0},    {170, 255, 195}};
    return kPalette[std::size_t(id) % (sizeof(kPalette) / sizeof(kPalette[0]))];
}

// The scan id whose room holds x, -1 for none. A quarter metre of slack:
// a layout's pixel on a wall reaches past it, the rooms lie far apart.
inline qint64 roomOf(double x)
{
    const qint64 id = qint64(std::floor((x + kSpacing / 2) / kSpacing));
    const double local = x - roomX(id);
    return local >= kLower[0] - 0.25 && local <= kUpper[0] + 0.25 ? id : -1;
}

// Point of grid cell (row, col) on the room's walls, scanner frame.
inline cv::Vec3d wallPoint(int row, int col)
{
    const double pi = 3.14159265358979323846;
    const double theta = (row + 0.5) * pi / kRows;
    const double azimuth = (col + 0.5) * 2.0 * pi / kCols;
    const cv::Vec3d d(std::cos(azimuth) * std::sin(theta), std::sin(azimuth) * std::sin(theta),
                      std::cos(theta));
    double t = 1e9;
    for (int i = 0; i < 3; ++i) {
        if (d[i] > 1e-12)
            t = std::min(t, kUpper[i] / d[i]);
        else if (d[i] < -1e-12)
            t = std::min(t, kLower[i] / d[i]);
    }
    return d * t;
}

inline cv::Mat motionOf(qint64 id)
{
    cv::Mat m = cv::Mat::eye(4, 4, CV_64F);
    m.at<double>(0, 3) = roomX(id);
    return m;
}

// Writes scan id into folder and enters it into the index, registered.
inline bool writeRoom(vyx::VYXx &index, const QString &folder, qint64 id)
{
    const QString name = QStringLiteral("room%1").arg(id);
    const QString path = QDir(folder).filePath(name + QStringLiteral(".vyx"));
    vyx::VYXWriter writer(1.0f, 3);
    if (!writer.createNewVYXFile(path, false))
        return false;
    auto b = std::make_shared<vyx::ScanLineBlock>();
    b->rows = kRows;
    b->cols = kCols;
    b->rowStart = 0;
    b->rowEnd = kRows - 1;
    b->colStart = 0;
    b->colEnd = kCols - 1;
    b->scanID = id;
    b->X = cv::Mat_<double>(kRows, kCols);
    b->Y = cv::Mat_<double>(kRows, kCols);
    b->Z = cv::Mat_<double>(kRows, kCols);
    b->valid = cv::Mat_<uchar>(kRows, kCols, uchar(1));
    b->reflectance = cv::Mat_<uchar>(kRows, kCols, uchar(40 + 10 * (id % 16)));
    b->color = cv::Mat_<cv::Vec3b>(kRows, kCols, colourOf(id));
    for (int r = 0; r < kRows; ++r)
        for (int c = 0; c < kCols; ++c) {
            const cv::Vec3d p = wallPoint(r, c);
            b->X(r, c) = p[0];
            b->Y(r, c) = p[1];
            b->Z(r, c) = p[2];
        }
    if (writer.writeScanLineBlock(b) < 0 || !writer.close())
        return false;
    index.getScanElement(id);
    index.setScanName(id, name);
    index.setScanFilePath(id, QFileInfo(path).fileName());
    index.setScanStatus(id, vyx::VYXxBase::ScanRegistered);
    index.setRowColCount(id, kRows, kCols);
    index.setScanMotion(id, motionOf(id));
    for (int type : {vyx::LT_X, vyx::LT_Y, vyx::LT_Z, vyx::LT_REFL, vyx::LT_COLOR, vyx::LT_VALID})
        index.setDataType(id, type);
    return true;
}

// What became of one scan of the project after its conversion.
enum class Change
{
    None,
    Deleted,   // its entry removed from the index, as the desktop removes a scan
    Disabled,  // its entry disabled (status 0x9)
    Unrendered // its entry a virtual panorama not rendered yet
};

struct Lived
{
    const char *name;
    QList<qint64> ids; // the scans converted
    qint64 changed;    // the scan that changed, -1 for none
    Change change;
};

// The cases every path that takes scan ids is run against.
inline QList<Lived> livedProjects()
{
    return {{"deletedScan", {0, 1, 2, 3}, 1, Change::Deleted},
            {"disabledScan", {0, 1, 2, 3}, 1, Change::Disabled},
            {"unrenderedVirtualScan", {0, 1, 2, 3}, 1, Change::Unrendered},
            {"idsNotFromZero", {4, 5, 6}, -1, Change::None}};
}

// The measured scans an index lists after the change, in id order.
inline QList<qint64> measured(const Lived &lived)
{
    QList<qint64> ids = lived.ids;
    if (lived.change == Change::Deleted || lived.change == Change::Unrendered)
        ids.removeAll(lived.changed);
    return ids;
}

// The enabled scans that can be read: what the desktop hands a job.
inline QList<qint64> enabled(const Lived &lived)
{
    QList<qint64> ids = measured(lived);
    if (lived.change == Change::Disabled)
        ids.removeAll(lived.changed);
    return ids;
}

// An id that names no readable scan of the project: the deleted or
// unrendered one, else 0 where the ids start later, else one past them all.
inline qint64 unreadable(const Lived &lived)
{
    if (lived.change == Change::Deleted || lived.change == Change::Unrendered)
        return lived.changed;
    return lived.ids.first() > 0 ? 0 : lived.ids.last() + 1;
}

// Converts the project into folder/project.vyxx, then changes it as the case
// says; returns the index's path, empty on failure.
inline QString writeProject(const QString &folder, const Lived &lived)
{
    const QString path = QDir(folder).filePath(QStringLiteral("project.vyxx"));
    vyx::VYXx index;
    if (!index.createNew(path))
        return QString();
    for (qint64 id : lived.ids)
        if (!writeRoom(index, folder, id))
            return QString();
    switch (lived.change) {
    case Change::None:
        break;
    case Change::Deleted:
        if (!index.removeScan(lived.changed, false))
            return QString();
        break;
    case Change::Disabled:
        index.setScanStatus(lived.changed, vyx::VYXxBase::ScanDisabled | vyx::VYXxBase::ScanExtern);
        break;
    case Change::Unrendered:
        if (!index.removeScan(lived.changed, true) || !index.setVirtualPanorama(lived.changed))
            return QString();
        break;
    }
    return index.saveXMLFile(path) ? path : QString();
}

struct Point
{
    cv::Vec3d xyz;
    cv::Vec3b colour;
};

// Calls visit(block, world, i) for every valid point i of every block of
// every scan of a file, world holding the block's points in project
// coordinates, whatever frame the file keeps; read through the reader
// plug-in of its suffix (loaded by the caller).
template <class Visit> void forEachPoint(const QString &path, Visit visit)
{
    auto in =
        ScanReaderPlugInManager::getInstance()->getScanSource(QFileInfo(path).suffix().toLower());
    if (!in)
        return;
    in->release();
    in->setProperties(ScanSource::getDefaultProperties());
    QStringList files{path};
    if (in->open(files) != 64)
        return;
    QList<qint64> ids;
    in->getScanIDs(ids);
    for (qint64 id : ids) {
        if (in->loadScan(id) != 64)
            continue;
        for (int guard = 0; guard < 100000; ++guard) {
            auto b = std::make_shared<vyx::ScanLineBlock>();
            b->scanID = id;
            if (in->readScanLineBlock(id, b) != 64 || !b || b->X.empty())
                break;
            cv::Mat world;
            b->getXYZTransformed(world, b->motion, false);
            for (int i = 0; i < int(b->X.total()); ++i) {
                if (!b->valid.empty() && !b->valid.reshape(1, 1).at<uchar>(0, i))
                    continue;
                visit(*b, world, i);
            }
        }
        in->finishReading();
        in->releaseScan(id);
    }
    in->release();
}

// Every valid point of every scan of a file, in project coordinates, read
// through the reader plug-in of its suffix (loaded by the caller).
inline QList<Point> readPoints(const QString &path)
{
    QList<Point> out;
    forEachPoint(path, [&out](const vyx::ScanLineBlock &b, const cv::Mat &world, int i) {
        out.append(
            {cv::Vec3d(world.at<double>(0, i), world.at<double>(1, i), world.at<double>(2, i)),
             b.color.empty() ? cv::Vec3b() : b.color.reshape(3, 1).at<cv::Vec3b>(0, i)});
    });
    return out;
}

// How many of the points lie in the room of scan id with its colour, and
// how many do not.
struct Tally
{
    int right = 0;
    int wrong = 0;
};

inline Tally tally(const QList<Point> &points, const QList<qint64> &ids)
{
    Tally t;
    for (const Point &p : points) {
        const qint64 room = roomOf(p.xyz[0]);
        if (ids.contains(room) && p.colour == colourOf(room))
            ++t.right;
        else
            ++t.wrong;
    }
    return t;
}

// Points that lie in the room of scan id with its colour.
inline int pointsOf(const QList<Point> &points, qint64 id)
{
    return int(std::count_if(points.begin(), points.end(), [id](const Point &p) {
        return roomOf(p.xyz[0]) == id && p.colour == colourOf(id);
    }));
}

#ifdef VYX_PLUGIN_DIR
// A test run over livedProjects(): a folder of its own for each case, the
// reader plug-ins loaded once for the suite. For the test programs that say
// where the plug-ins are built.
class LivedProjectTest : public ::testing::TestWithParam<Lived>
{
protected:
    static void SetUpTestSuite()
    {
        auto manager = ScanReaderPlugInManager::getInstance(vyxtest::besideTests(VYX_PLUGIN_DIR));
        if (manager->getPlugins().isEmpty())
            manager->loadPlugins();
    }

    TempFolder folder;
};
#endif

} // namespace livedproject
