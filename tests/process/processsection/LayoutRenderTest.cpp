#include "CImgCache.h"
#include "FakeScanSource.h"
#include "LayoutTask.h"
#include "SectionFixtures.h"
#include "TestSupport.h"
#include "TileRunnerThreadPool.h"
#include "VYXx.h"
#include "elements/ElementText.h"
#include "foundation/ConfigFileHandler.h"
#include "foundation/QLinearRamp.h"
#include "matrix/matrixIO.h"
#include "projectfiles/ZybFileHandler.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QImage>
#include <QMap>
#include <QPair>

#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <string>

#include <sys/wait.h>
#include <unistd.h>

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

// The tiles of one layer of a written layout, read back from the files the
// layout file names, keyed by the tile's grid position (its file name carries
// the left and bottom edge, whole metres with these tiles).
struct ReadLayer
{
    QMap<QPair<int, int>, cv::Mat> tiles;
    QMap<QPair<int, int>, cv::Mat> leftBottom;
};

ReadLayer readLayer(const QString &zybPath, quint64 layer)
{
    ReadLayer out;
    ZybFileHandler zyb;
    EXPECT_TRUE(zyb.readXMLFile(zybPath));
    if (!zyb.setActiveLayerType(layer)) {
        ADD_FAILURE() << "no layer " << layer;
        return out;
    }
    int nU = 0, nV = 0;
    zyb.getSize(nU, nV);
    for (int id = 0; id < nU * nV; ++id) {
        const QString path = zyb.getTileFilePath(id, true);
        if (path.isEmpty())
            continue;
        const QStringList parts = QFileInfo(path).completeBaseName().split(QLatin1Char('_'));
        EXPECT_EQ(parts.size(), 4) << path.toStdString();
        if (parts.size() != 4)
            continue;
        const QPair<int, int> key(parts[2].toInt(), parts[3].toInt());
        cv::Mat m;
        const bool read = path.endsWith(QStringLiteral(".qdim"))
                              ? cv::LoadBlockQuantization(path, m)
                              : cv::imreadUni(path, m);
        EXPECT_TRUE(read) << path.toStdString();
        out.tiles.insert(key, m);
        cv::Mat lb, ru, lu, rb;
        EXPECT_TRUE(zyb.getTileCorners(id, lb, ru, lu, rb));
        out.leftBottom.insert(key, lb);
    }
    return out;
}

template <typename T> T layerPixel(const ReadLayer &layer, double x, double y, T missing = T())
{
    const int f = int(std::floor(kTileEdge / kPixel + 0.5));
    const int px = int(std::floor(x / kPixel)), py = int(std::floor(y / kPixel));
    const int tx = int(std::floor(double(px) / f)), ty = int(std::floor(double(py) / f));
    const cv::Mat t = layer.tiles.value(QPair<int, int>(tx, ty));
    if (t.empty())
        return missing;
    return pixel<T>(t, px - tx * f, py - ty * f);
}

// Renders the room into a layout file in folder; the task's error code.
quint32 render(std::shared_ptr<ElementBaseSection> section, const QString &zybPath)
{
    auto task = LayoutTask::getInstance();
    auto source = std::make_shared<RoomScanSource>(scannerMotion());
    section->setUsedScans({0});
    section->setInputFiles({QStringLiteral("room.fake")});
    section->setOutputFile(zybPath);
    section->setBackground(QColor(Qt::black));
    task->setElement(section);
    task->setScanSource(source);
    task->setErrorCode(ktdefs::STATUSERROR_NONE);
    EXPECT_TRUE(task->computeOrthoImage());
    const quint32 code = task->getErrorCode();
    task->setImgCache(nullptr);
    task->setElement(nullptr);
    task->releaseScanSource();
    return code;
}

TEST(LayoutRender, PlanSectionShowsTheWallsAtTheirPixels)
{
    TempFolder dir;
    const QString zybPath = dir.file(QStringLiteral("plan.zyb"));
    const quint64 layers = ktdefs::TCL_LAYOUT | ktdefs::TCL_REFLECTIVITY | ktdefs::TCL_ELEVATION;
    auto section = planSection(kSx, kSy, kSz, 3, 3, 0.25, kPixel, kTileEdge, layers);
    section->setMixRefl(1.0);
    const quint32 code = render(section, zybPath);
    EXPECT_EQ(code & ~quint32(ktdefs::STATUSERROR_NONE), 0u)
        << ktdefs::jobStatusText(code).toStdString();

    const ReadLayer layout = readLayer(zybPath, ktdefs::TCL_LAYOUT);
    const ReadLayer refl = readLayer(zybPath, ktdefs::TCL_REFLECTIVITY);
    const ReadLayer elev = readLayer(zybPath, ktdefs::TCL_ELEVATION);
    ASSERT_FALSE(layout.tiles.isEmpty());
    const double east = kSx + RoomScanSource::kWallX, west = kSx - RoomScanSource::kWallX;
    const double north = kSy + RoomScanSource::kWallY;
    // Along the east and west walls every row has density in the wall's
    // pixel column or the one before (the wall lies on their border, so
    // rounding decides which one holds most of a point).
    for (double y = kSy - 1.2; y <= kSy + 1.2; y += kPixel) {
        for (double wall : {east, west}) {
            const int d = std::max(layerPixel<uchar>(layout, wall + kPixel / 2, y),
                                   layerPixel<uchar>(layout, wall - kPixel / 2, y));
            EXPECT_GT(d, 0) << "wall x " << wall << " y " << y;
            // One reflectance everywhere: at full mixing the walls show the
            // layout's brightest value.
            const int r = std::max(layerPixel<uchar>(refl, wall + kPixel / 2, y),
                                   layerPixel<uchar>(refl, wall - kPixel / 2, y));
            EXPECT_EQ(r, 255) << "wall x " << wall << " y " << y;
        }
        // Nothing inside the room at scanner height but the walls.
        for (double x : {kSx - 1.0, kSx, kSx + 1.0})
            EXPECT_EQ(layerPixel<uchar>(layout, x, y, 77), 0) << x << " " << y;
    }
    // Nothing beyond the walls: no tile there at all, or an empty one.
    EXPECT_EQ(layerPixel<uchar>(layout, east + 0.6, kSy), 0);
    for (double x = kSx - 1.6; x <= kSx + 1.6; x += kPixel) {
        const int d = std::max(layerPixel<uchar>(layout, x, north + kPixel / 2),
                               layerPixel<uchar>(layout, x, north - kPixel / 2));
        EXPECT_GT(d, 0) << "north wall x " << x;
    }
    // The highest point of the slab on a wall lies near its top, 0.25 m above
    // the scanner, and never above it (within the file's quantisation).
    const double top = std::max(layerPixel<double>(elev, east + kPixel / 2, kSy, -1e300),
                                layerPixel<double>(elev, east - kPixel / 2, kSy, -1e300));
    EXPECT_LE(top, 0.25 + 1e-4);
    EXPECT_GT(top, 0.15);
    // The coordinate file lists every tile of the layout with the plan's view.
    const QString coord =
        QString::fromLatin1(readAll(dir.file(QStringLiteral("plan_info/plan-coord.txt"))));
    EXPECT_EQ(coord.count(QStringLiteral("Tile Name = ")), layout.tiles.size());
    EXPECT_TRUE(coord.contains(QStringLiteral("View = Top")));
    EXPECT_TRUE(coord.contains(QStringLiteral("Clipping Low Plane= 0.2500000000")))
        << coord.toStdString();
    // Tile corners are project coordinates: the plan lies at the section's
    // height.
    for (auto it = layout.leftBottom.cbegin(); it != layout.leftBottom.cend(); ++it) {
        const cv::Mat_<double> c = it.value();
        ASSERT_GE(c.total(), 3u);
        EXPECT_NEAR(c(0), it.key().first * kTileEdge, 1e-9);
        EXPECT_NEAR(c(1), it.key().second * kTileEdge, 1e-9);
        EXPECT_NEAR(c(2), kSz, 1e-9);
    }
}

TEST(LayoutRender, ElevationOfTheNorthWallShowsItsFace)
{
    TempFolder dir;
    const QString zybPath = dir.file(QStringLiteral("north.zyb"));
    const quint64 layers = ktdefs::TCL_LAYOUT | ktdefs::TCL_ELEVATION;
    const double north = kSy + RoomScanSource::kWallY;
    auto section = frontSection(kSx, north, kSz, 3, 2, 0.1, kPixel, kTileEdge, layers);
    render(section, zybPath);
    const ReadLayer layout = readLayer(zybPath, ktdefs::TCL_LAYOUT);
    const ReadLayer elev = readLayer(zybPath, ktdefs::TCL_ELEVATION);
    ASSERT_FALSE(layout.tiles.isEmpty());
    // Section x is project x, section y the height; the wall's face is at
    // depth 0, the floor at height 0 and the ceiling at 2.5 m.
    for (double x = kSx - 0.5; x <= kSx + 0.5; x += kPixel) {
        for (double h = 0.8; h <= 1.2; h += kPixel) {
            EXPECT_GT(layerPixel<uchar>(layout, x, h), 0) << x << " " << h;
            EXPECT_NEAR(layerPixel<double>(elev, x, h, -1e300), 0.0, 1e-4) << x << " " << h;
        }
        EXPECT_EQ(layerPixel<uchar>(layout, x, 2.7), 0);
        EXPECT_EQ(layerPixel<uchar>(layout, x, -0.2), 0);
    }
    EXPECT_EQ(layerPixel<uchar>(layout, kSx + 2.3, 1.0), 0);
}

// The delta tiles sit beside the elevation tiles, are entered in the layout
// file and colour each elevation pixel through the section's ramp; pixels
// without elevation take the background's colour.
TEST(LayoutRender, DeltaTilesColourTheElevation)
{
    TempFolder dir;
    const QString zybPath = dir.file(QStringLiteral("delta.zyb"));
    const quint64 layers = ktdefs::TCL_LAYOUT | ktdefs::TCL_ELEVATION | ktdefs::TCL_DELTA;
    auto section = planSection(kSx, kSy, kSz, 3, 3, 0.25, kPixel, kTileEdge, layers);
    QLinearRamp ramp;
    ramp.setStops({QGradientStop(0.0, QColor(255, 0, 0)), QGradientStop(1.0, QColor(0, 0, 255))});
    ramp.setRange(0.0, 0.25);
    section->setColorRamp(ramp.toStyleSheet(QStringLiteral("DeltaColorMap")));
    const quint32 code = render(section, zybPath);
    EXPECT_EQ(code & ~quint32(ktdefs::STATUSERROR_NONE), 0u)
        << ktdefs::jobStatusText(code).toStdString();

    const ReadLayer elev = readLayer(zybPath, ktdefs::TCL_ELEVATION);
    const ReadLayer delta = readLayer(zybPath, ktdefs::TCL_DELTA);
    ASSERT_FALSE(elev.tiles.isEmpty());
    EXPECT_EQ(delta.tiles.keys(), elev.tiles.keys());
    const QVector<QRgb> table = ramp.getColorTable(false, 255);
    int coloured = 0;
    for (auto it = elev.tiles.cbegin(); it != elev.tiles.cend(); ++it) {
        const cv::Mat e = it.value();
        const cv::Mat d = delta.tiles.value(it.key());
        ASSERT_EQ(d.type(), CV_8UC3);
        ASSERT_EQ(d.size(), e.size());
        for (int r = 0; r < e.rows; ++r) {
            for (int c = 0; c < e.cols; ++c) {
                const double v = e.at<double>(r, c);
                const double t = 254 * v / (0.25 + 1e-10) + 0.5;
                // The elevation file is quantised: skip values whose index
                // the quantisation may have moved.
                if (std::abs(v) < 1e-4 || std::abs(v - 0.25) < 1e-4 ||
                    (v > 0 && v < 0.25 && std::abs(t - std::round(t)) < 0.1))
                    continue;
                QRgb expected = qRgb(0, 0, 0);
                if (v >= 0.0 && v <= 0.25) {
                    expected = table[int(std::floor(t))] | 0xff000000u;
                    ++coloured;
                }
                const cv::Vec3b rgb = d.at<cv::Vec3b>(r, c);
                EXPECT_EQ(qRgb(rgb[0], rgb[1], rgb[2]), expected)
                    << "tile " << it.key().first << "," << it.key().second << " row " << r
                    << " col " << c << " elevation " << v;
            }
        }
    }
    const QStringList files = QDir(dir.file(QStringLiteral("delta_results")))
                                  .entryList({QStringLiteral("D_*.png")}, QDir::Files);
    EXPECT_EQ(files.size(), elev.tiles.size()) << files.join(' ').toStdString();
    EXPECT_GT(coloured, 0);
}

// The rendered files of the room's plan, by name: grey, reflectance,
// elevation and delta tiles, run with this many block workers and pool threads.
QMap<QString, QByteArray> renderedFiles(int threads)
{
    auto config = ConfigFileHandler::getInstance();
    auto &pool = TileRunnerThreadPool::instance();
    const qint64 workers = config->getInt(QStringLiteral("Section_WorkerThreads"), 256);
    const int poolThreads = pool.maxThreadCount();
    config->setInt(QStringLiteral("Section_WorkerThreads"), threads);
    pool.setMaxThreadCount(threads);
    TempFolder dir;
    const quint64 layers =
        ktdefs::TCL_LAYOUT | ktdefs::TCL_REFLECTIVITY | ktdefs::TCL_ELEVATION | ktdefs::TCL_DELTA;
    auto section = planSection(kSx, kSy, kSz, 3, 3, 0.25, kPixel, kTileEdge, layers);
    section->setMixRefl(0.5);
    const quint32 code = render(section, dir.file(QStringLiteral("plan.zyb")));
    config->setInt(QStringLiteral("Section_WorkerThreads"), workers);
    pool.setMaxThreadCount(poolThreads);
    EXPECT_EQ(code & ~quint32(ktdefs::STATUSERROR_NONE), 0u)
        << ktdefs::jobStatusText(code).toStdString();
    QMap<QString, QByteArray> files;
    const QDir results(dir.file(QStringLiteral("plan_results")));
    for (const QString &name : results.entryList(QDir::Files))
        files.insert(name, readAll(results.filePath(name)));
    return files;
}

// The blocks' batches meet on a tile in whichever order the threads run
// them; the files must not show it. The room's points share one
// reflectance, so what this holds is the density and the grey tiles made
// from it: which point a reflectance or colour pixel takes still follows
// the order.
TEST(LayoutRender, TheSameBytesForEveryThreadCount)
{
    const QMap<QString, QByteArray> one = renderedFiles(1);
    ASSERT_FALSE(one.isEmpty());
    for (int run = 0; run < 3; ++run) {
        const QMap<QString, QByteArray> many = renderedFiles(8);
        EXPECT_EQ(many.keys(), one.keys());
        for (auto it = one.cbegin(); it != one.cend(); ++it)
            EXPECT_TRUE(many.value(it.key()) == it.value()) << it.key().toStdString();
    }
}

TEST(LayoutRender, UnreadableLayoutFileIsKeptAndTheRunFails)
{
    TempFolder dir;
    const QString zybPath = dir.file(QStringLiteral("plan.zyb"));
    ASSERT_TRUE(writeAll(zybPath, QByteArray("<not a layout")));
    auto section = planSection(kSx, kSy, kSz, 3, 3, 0.25, kPixel, kTileEdge, ktdefs::TCL_LAYOUT);
    const quint32 code = render(section, zybPath);
    EXPECT_TRUE(code & ktdefs::STATUSERROR_LOAD) << code;
    EXPECT_EQ(readAll(zybPath), QByteArray("<not a layout"));
}

// A run killed while the old results stood aside in its build folder left
// their places empty; the next run, even one that fails, puts them back,
// without replacing a folder that took its place.
TEST(LayoutRender, ResultsAKilledRunSetAsideComeBack)
{
    TempFolder dir;
    const QString zybPath = dir.file(QStringLiteral("plan.zyb"));
    ASSERT_TRUE(writeAll(zybPath, QByteArray("<not a layout")));
    const pid_t ended = ::fork();
    if (ended == 0)
        ::_exit(0);
    ASSERT_GT(ended, 0);
    ::waitpid(ended, nullptr, 0);
    const QString left = dir.file(QStringLiteral(".plan.layout-%1/").arg(ended));
    for (const char *path : {"old_plan_results/L_0.png", "old_plan_info/old.txt"}) {
        ASSERT_TRUE(QDir().mkpath(QFileInfo(left + QLatin1String(path)).path()));
        ASSERT_TRUE(writeAll(left + QLatin1String(path), QByteArray("old")));
    }
    ASSERT_TRUE(QDir().mkpath(dir.file(QStringLiteral("plan_info"))));
    ASSERT_TRUE(writeAll(dir.file(QStringLiteral("plan_info/new.txt")), QByteArray("new")));

    auto section = planSection(kSx, kSy, kSz, 3, 3, 0.25, kPixel, kTileEdge, ktdefs::TCL_LAYOUT);
    EXPECT_TRUE(render(section, zybPath) & ktdefs::STATUSERROR_LOAD);
    EXPECT_EQ(readAll(dir.file(QStringLiteral("plan_results/L_0.png"))), QByteArray("old"));
    EXPECT_EQ(readAll(dir.file(QStringLiteral("plan_info/new.txt"))), QByteArray("new"));
    EXPECT_FALSE(QFileInfo::exists(dir.file(QStringLiteral("plan_info/old.txt"))));
    EXPECT_FALSE(QFileInfo::exists(left));
}

TEST(LayoutRender, AnnotationsOfTheOldLayoutFileComeBack)
{
    TempFolder dir;
    const QString zybPath = dir.file(QStringLiteral("plan.zyb"));
    {
        ZybFileHandler old;
        auto text = std::make_shared<ElementText>();
        text->setText(QStringLiteral("door"));
        text->setFlags(text->getFlags() | 0x2);
        old.elements << text;
        ASSERT_TRUE(ZybFileHandler::createZybFile(zybPath, true, true));
        ASSERT_TRUE(old.saveXMLFile(zybPath, false));
    }
    ASSERT_TRUE(writeAll(dir.file(QStringLiteral("plan_results/stale.png")), QByteArray("x")));
    auto section = planSection(kSx, kSy, kSz, 3, 3, 0.25, kPixel, kTileEdge, ktdefs::TCL_LAYOUT);
    const quint32 code = render(section, zybPath);
    EXPECT_FALSE(code & ktdefs::STATUSERROR_LOAD) << code;
    ZybFileHandler back;
    ASSERT_TRUE(back.readXMLFile(zybPath));
    ASSERT_EQ(back.elements.size(), 1);
    auto text = std::dynamic_pointer_cast<ElementText>(back.elements.first());
    ASSERT_TRUE(text);
    EXPECT_EQ(text->getText(), QStringLiteral("door"));
    // The old results went with the old file.
    EXPECT_FALSE(QFile::exists(dir.file(QStringLiteral("plan_results/stale.png"))));
    EXPECT_TRUE(back.setActiveLayerType(ktdefs::TCL_LAYOUT));
}

// A tile the section accumulates loses its swap file, before the layouter
// reads it or while the scans are added to it: the run fails as a read does
// and the layout of the run before stays whole, file and tiles, where the
// tile or a batch of its points was left out of the new layout.
struct LostSectionTileCase
{
    const char *name;
    quint64 layer;
    // The run's log line at which the layer's swapped tiles go: before the
    // layouter reads them, or before the scans are added, a tile the room
    // fills made and swapped out then.
    const char *at;
    bool whileAdding;
};

class LayoutLostSectionTile : public ::testing::TestWithParam<LostSectionTileCase>
{
};

TEST_P(LayoutLostSectionTile, FailsAndKeepsTheOldLayout)
{
    const LostSectionTileCase &c = GetParam();
    TempFolder dir;
    const QString zybPath = dir.file(QStringLiteral("plan.zyb"));
    const quint64 layers = ktdefs::TCL_LAYOUT | ktdefs::TCL_REFLECTIVITY;
    auto section = planSection(kSx, kSy, kSz, 3, 3, 0.25, kPixel, kTileEdge, layers);
    ASSERT_EQ(render(section, zybPath), quint32(ktdefs::STATUSERROR_NONE));
    const QByteArray layoutBefore = readAll(zybPath);
    const QDir results(dir.file(QStringLiteral("plan_results")));
    const QStringList tilesBefore = results.entryList(QDir::Files, QDir::Name);
    ASSERT_FALSE(tilesBefore.isEmpty());

    QStringList removed;
    OnLogMessage lose(QString::fromLatin1(c.at), [&] {
        const std::shared_ptr<CImgCache> cache = LayoutTask::getInstance()->getImgCache();
        cache->setMemLimit(-1);
        // A tile of the room's west wall.
        if (c.whileAdding && cache->requestTile(8, 19, c.layer, CV_32F))
            cache->freeTile(8, 19, c.layer);
        cache->collectGarbage();
        const QDir swap(cache->getTempPath());
        for (const QString &f :
             swap.entryList({QString::number(c.layer) + QStringLiteral("_*.tmp")}, QDir::Files)) {
            removed << swap.filePath(f);
            QFile::remove(removed.last());
        }
    });
    LogCapture log;
    const quint32 code = render(section, zybPath);
    ASSERT_FALSE(removed.isEmpty());
    EXPECT_TRUE(code & ktdefs::STATUSERROR_FETCH) << ktdefs::jobStatusText(code).toStdString();
    EXPECT_TRUE(log.contains(removed.first()));
    EXPECT_TRUE(log.contains(c.whileAdding ? QStringLiteral("while the scans were added")
                                           : QStringLiteral("could not all be read; the layout")));
    EXPECT_EQ(readAll(zybPath), layoutBefore);
    EXPECT_EQ(results.entryList(QDir::Files, QDir::Name), tilesBefore);
}

INSTANTIATE_TEST_SUITE_P(
    Layers, LayoutLostSectionTile,
    ::testing::Values(
        LostSectionTileCase{"density", ktdefs::TCL_FLOAT, "NormLayoutTiles From Float", false},
        LostSectionTileCase{"reflectance", ktdefs::TCL_FLOATREFLECTION,
                            "NormLayoutTiles From Float", false},
        LostSectionTileCase{"densityWhileAdding", ktdefs::TCL_FLOAT, "Worker Threads", true}),
    vyxtest::CaseName());

struct RunCase
{
    const char *name;
    int mode;
    // The delta report's path below the test folder; none asks for no report.
    const char *pdf;
    bool error;
    quint32 codeBit;
    bool pdfWritten;
    // The report's log line at which a tile of the new layout goes; none
    // for no loss.
    const char *loseTileAt = nullptr;
};

class LayoutRun : public ::testing::TestWithParam<RunCase>
{
};

TEST_P(LayoutRun, ReportsWhatTheRunAchieved)
{
    const RunCase &c = GetParam();
    TempFolder dir;
    const QString zybPath = dir.file(QStringLiteral("plan.zyb"));
    auto section = planSection(kSx, kSy, kSz, 3, 3, 0.25, kPixel, kTileEdge, ktdefs::TCL_LAYOUT);
    section->setUsedScans({0});
    section->setInputFiles({QStringLiteral("room.fake")});
    section->setOutputFile(zybPath);
    section->setExportType(7, c.pdf != nullptr);
    const QString pdfPath = c.pdf ? dir.file(QString::fromUtf8(c.pdf)) : QString();
    section->setPDFFilePath(pdfPath);
    auto task = LayoutTask::getInstance();
    task->setElement(section);
    task->setScanSource(std::make_shared<RoomScanSource>(scannerMotion()));
    task->setMode(c.mode);
    std::unique_ptr<OnLogMessage> lose;
    if (c.loseTileAt)
        lose = std::make_unique<OnLogMessage>(QString::fromLatin1(c.loseTileAt), [&] {
            const QDir results(dir.file(QStringLiteral("plan_results")));
            const QStringList tiles = results.entryList({QStringLiteral("L_*")}, QDir::Files);
            ASSERT_FALSE(tiles.isEmpty());
            QFile::remove(results.filePath(tiles.first()));
        });
    task->start();
    while (!task->isFinished()) {
        QCoreApplication::processEvents();
        task->wait(50);
    }
    const quint32 code = task->getErrorCode();
    EXPECT_EQ(task->isError(), c.error) << ktdefs::jobStatusText(code).toStdString();
    EXPECT_EQ(code & c.codeBit, c.codeBit) << ktdefs::jobStatusText(code).toStdString();
    // The layout itself was rendered in every case.
    EXPECT_TRUE(QFile::exists(dir.file(QStringLiteral("plan_results"))));
    ZybFileHandler back;
    ASSERT_TRUE(back.readXMLFile(zybPath));
    EXPECT_TRUE(back.setActiveLayerType(ktdefs::TCL_LAYOUT));
    if (c.pdf) {
        QFile report(pdfPath);
        ASSERT_EQ(report.open(QIODevice::ReadOnly), c.pdfWritten);
        if (c.pdfWritten) {
            EXPECT_EQ(report.read(5), QByteArray("%PDF-"));
        }
    }
    task->releaseScanSource();
    task->setMode(0);
}

INSTANTIATE_TEST_SUITE_P(
    Modes, LayoutRun,
    ::testing::Values(RunCase{"fetchAndLayout", LayoutTask::FETCH | LayoutTask::LAYOUT, nullptr,
                              false, ktdefs::STATUSERROR_NONE, false},
                      // Without a fetch in the same run the load error stays visible.
                      RunCase{"layoutWithoutFetch", LayoutTask::LAYOUT, nullptr, true,
                              ktdefs::STATUSERROR_LOAD, false},
                      RunCase{"pdfAskedFor", LayoutTask::FETCH | LayoutTask::LAYOUT, "plan.pdf",
                              false, ktdefs::STATUSERROR_NONE, true},
                      // A report that cannot be written fails the run; the layout stays.
                      RunCase{"pdfFolderMissing", LayoutTask::FETCH | LayoutTask::LAYOUT,
                              "missing/plan.pdf", true, ktdefs::STATUSERROR_SAVE, false},
                      // A report that cannot read the layout says so beside.
                      RunCase{"pdfOfALayoutTileLost", LayoutTask::FETCH | LayoutTask::LAYOUT,
                              "plan.pdf", true,
                              ktdefs::STATUSERROR_FETCH | ktdefs::STATUSERROR_SAVE, false,
                              "Bound Rect"}),
    [](const auto &info) { return std::string(info.param.name); });

struct OverviewCase
{
    const char *name;
    const char *folder;
    const char *layout;
    // The scan-position map's path below folder.
    const char *map;
    bool cubeScan;
};

class LayoutOverview : public ::testing::TestWithParam<OverviewCase>
{
};

// The room rendered with a scan index of two scans, the one that made the
// layout and an unused one standing inside the room: the overview and the
// map come out in the thumbnail's size with the markers where the scanners
// stood, unless a scan of the index has no single standpoint.
TEST_P(LayoutOverview, ThumbnailAndMapShowTheScanners)
{
    const OverviewCase &c = GetParam();
    TempFolder dir;
    const QString folder = dir.file(QString::fromLatin1(c.folder));
    ASSERT_TRUE(QDir().mkpath(folder));
    const QString zybPath = folder + QLatin1Char('/') + QString::fromLatin1(c.layout);
    auto config = ConfigFileHandler::getInstance();
    const int size = 600;
    config->setInt(QStringLiteral("Section_ThumbNailSize"), size);
    const QColor usedColor(0, 0, 255), unusedColor(255, 255, 0);
    config->setQColor(QStringLiteral("ScanPosColor1"), usedColor);
    config->setQColor(QStringLiteral("ScanPosColor2"), unusedColor);

    const double otherX = kSx + 1.0, otherY = kSy + 0.5;
    auto index = std::make_shared<vyx::VYXx>();
    index->setScanMotion(0, scannerMotion());
    index->setScanName(0, QStringLiteral("room"));
    cv::Mat other = cv::Mat::eye(4, 4, CV_64F);
    other.at<double>(0, 3) = otherX;
    other.at<double>(1, 3) = otherY;
    index->setScanMotion(1, other);
    index->setScanName(1, QStringLiteral("hall"));
    if (c.cubeScan)
        index->getScanElement(1).setAttribute(QStringLiteral("datatype"), QStringLiteral("cube"));
    auto section = planSection(kSx, kSy, kSz, 3, 3, 0.25, kPixel, kTileEdge, ktdefs::TCL_LAYOUT);
    section->setVYXx(index);
    const quint32 code = render(section, zybPath);
    EXPECT_EQ(code & ~quint32(ktdefs::STATUSERROR_NONE), 0u)
        << ktdefs::jobStatusText(code).toStdString();

    ZybFileHandler zyb;
    ASSERT_TRUE(zyb.readXMLFile(zybPath));
    ASSERT_TRUE(zyb.setActiveLayerType(ktdefs::TCL_LAYOUT));
    int nU = 0, nV = 0;
    zyb.getSize(nU, nV);
    ASSERT_GT(nU, 0);
    ASSERT_GT(nV, 0);
    const QImage overview(zyb.getThumbnail(true));
    ASSERT_FALSE(overview.isNull()) << zyb.getThumbnail(true).toStdString();
    const QImage map(dir.file(QString::fromLatin1(c.map)));
    ASSERT_FALSE(map.isNull()) << c.map;
    // Whole tiles of one edge, the longer side at most the asked size and
    // short of it by less than a tile's edge per tile.
    ASSERT_EQ(overview.width() % nU, 0);
    const int edge = overview.width() / nU;
    EXPECT_EQ(overview.height(), nV * edge);
    EXPECT_LE(std::max(overview.width(), overview.height()), size);
    EXPECT_GT(std::max(overview.width(), overview.height()), size - std::max(nU, nV));
    EXPECT_EQ(map.size(), overview.size());

    // Tile (u, v) of the grid covers metres [u, u + 1) x [v, v + 1) here.
    cv::Mat lo, hi;
    zyb.getLayoutBounds(lo, hi);
    const double k = double(edge) / kTileEdge;
    auto at = [&](double x, double y) {
        return QPoint(int((x - lo.at<double>(0)) * k),
                      int(overview.height() - (y - lo.at<double>(1)) * k));
    };
    auto colourAt = [](const QImage &image, QPoint p) {
        return image.pixelColor(p).rgb() & 0xffffff;
    };
    const quint32 used = usedColor.rgb() & 0xffffff, unused = unusedColor.rgb() & 0xffffff;
    for (const QImage *image : {&overview, &map}) {
        const QPoint scanner = at(kSx, kSy), hall = at(otherX, otherY);
        if (c.cubeScan) {
            EXPECT_NE(colourAt(*image, scanner), used);
            EXPECT_NE(colourAt(*image, hall), unused);
        } else {
            EXPECT_EQ(colourAt(*image, scanner), used);
            EXPECT_EQ(colourAt(*image, hall), unused);
        }
    }
    // The layout's tiles sit at their places: the east wall is bright, the
    // room's inside keeps the black background.
    const QPoint wall = at(kSx + RoomScanSource::kWallX, kSy - 0.7);
    int brightest = 0;
    for (int dx = -edge / 10; dx <= edge / 10; ++dx)
        brightest = std::max(brightest, qGray(overview.pixel(wall.x() + dx, wall.y())));
    EXPECT_GT(brightest, 0);
    EXPECT_EQ(colourAt(overview, at(kSx - 1.0, kSy - 0.7)), 0u);
}

INSTANTIATE_TEST_SUITE_P(
    Layouts, LayoutOverview,
    ::testing::Values(
        OverviewCase{"plan", ".", "plan.zyb", "plan_info/plan_overview_scan_positions.png", false},
        // The map's name ends the thumbnail's name at its first dot; a dot in
        // the folder does not count.
        OverviewCase{"dottedNames", "a.b", "x.y.zyb", "a.b/x.y_info/x_scan_positions.png", false},
        OverviewCase{"cubeScanHidesMarkers", ".", "plan.zyb",
                     "plan_info/plan_overview_scan_positions.png", true}),
    [](const auto &info) { return std::string(info.param.name); });

} // namespace
