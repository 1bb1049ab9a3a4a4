#include <gtest/gtest.h>

#include "CImgCache.h"
#include "CImgCacheFactory.h"
#include "MeshTask.h"
#include "RebFixture.h"
#include "SectionLayoutFixture.h"
#include "TestSupport.h"
#include "VolumeTask.h"
#include "elements/ElementBaseSection.h"
#include "elements/ElementMesh.h"
#include "elements/ElementVolume.h"
#include "foundation/ktdefsHelper.h"
#include "projectfiles/ZybFileHandler.h"

#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>

#include <algorithm>
#include <cmath>
#include <string>

namespace {

constexpr double kRes = 0.05;
constexpr int kTile = 40;
constexpr double kGround = 5.0;
// The layout's projection lowers heights by this much: project = layout + it.
constexpr double kLift = 50.0;
// A square pyramid of 2 m x 2 m and 1 m centred on a pixel: 4/3 m^3.
constexpr double kHalf = 1.0, kTop = 1.0;
constexpr double kHeapVolume = 4 * kHalf * kHalf * kTop / 3;
constexpr double kCentre = 40.5 * kRes;

double heap(double x, double y)
{
    const double d = std::max(std::abs(x - kCentre), std::abs(y - kCentre)) / kHalf;
    return kGround + kTop * std::max(0.0, 1.0 - d);
}

QPolygonF square(double x0, double y0, double x1, double y1)
{
    QPolygonF p;
    p << QPointF(x0, y0) << QPointF(x1, y0) << QPointF(x1, y1) << QPointF(x0, y1)
      << QPointF(x0, y0);
    return p;
}

// Gives the layout's elevation layer a projection that lowers its heights by
// lift (project = layout + lift).
bool setLift(const QString &layout, double lift)
{
    ZybFileHandler zyb;
    if (!zyb.readXMLFile(layout) || !zyb.setActiveLayerType(ktdefs::TCL_ELEVATION))
        return false;
    cv::Mat P = cv::Mat::eye(4, 4, CV_64F);
    P.at<double>(2, 3) = -lift;
    zyb.setProjectionMatrix(P);
    return zyb.saveXMLFile(QString(), false);
}

// A layout at kRes in tiles of kTile pixels holding picture as its elevation
// layer, lifted by kLift; empty when it cannot be written.
QString writeElevationLayout(const QString &folder, const QString &name,
                             const cv::Mat_<double> &picture)
{
    sectiontest::LayoutDescription desc;
    desc.resolution = kRes;
    desc.tilePixels = kTile;
    desc.layers << sectiontest::LayerPicture{ktdefs::TCL_ELEVATION, picture, {}};
    const QString layout = sectiontest::writeLayout(folder, name, desc);
    return !layout.isEmpty() && setLift(layout, kLift) ? layout : QString();
}

// A layout of 2 x 2 tiles of 40 pixels at 5 cm holding the heap in its
// elevation layer, a section on it and a volume element around the heap
// whose corners lie on pixel centres.
class VolumeRun : public ::testing::Test
{
protected:
    void SetUp() override
    {
        cv::Mat_<double> picture(2 * kTile, 2 * kTile);
        for (int r = 0; r < picture.rows; ++r)
            for (int c = 0; c < picture.cols; ++c)
                picture(r, c) = heap((c + 0.5) * kRes, (picture.rows - 1 - r + 0.5) * kRes);
        const QString layout = writeElevationLayout(dir.path(), QStringLiteral("site"), picture);
        ASSERT_FALSE(layout.isEmpty());
        section = sectiontest::makeSection(layout, Qt::white);
        ASSERT_TRUE(section);
        section->setTileRes(kRes);
        volume = std::make_shared<ElementVolume>();
        volume->setPolygon(square(10.5 * kRes, 10.5 * kRes, 70.5 * kRes, 70.5 * kRes));
        volume->setAccuracy(0.005);
        volume->setMedianKernel(0);
        volume->setLayerResolution(kRes);
        section->addChild(volume);
        QDir(dir.path()).mkpath(QStringLiteral("out"));
        volume->setOutputFile(pdf());
    }

    quint32 run()
    {
        auto task = VolumeTask::getInstance();
        task->setElement(volume);
        task->start();
        EXPECT_TRUE(task->wait(180000));
        return task->getErrorCode();
    }

    QString pdf() const { return dir.file(QStringLiteral("out/Volume_1.pdf")); }
    QString reb() const { return dir.file(QStringLiteral("out/Volume_1.reb")); }

    TempFolder dir;
    std::shared_ptr<ElementBaseSection> section;
    std::shared_ptr<ElementVolume> volume;
};

struct MethodCase
{
    const char *name;
    int method;
    double planeHeight;
};

class VolumeRunMethods : public VolumeRun, public ::testing::WithParamInterface<MethodCase>
{
};

TEST_P(VolumeRunMethods, PrismsAndColumnsGiveTheHeapsVolume)
{
    const MethodCase &c = GetParam();
    volume->setMethod(c.method);
    volume->setPlaneHeight(c.planeHeight);
    ASSERT_EQ(run(), quint32(ktdefs::STATUSERROR_NONE));
    EXPECT_NEAR(volume->getVolume(), kHeapVolume, 0.005 * kHeapVolume);
    ASSERT_TRUE(volume->getSurface());
    ASSERT_TRUE(volume->getFloor());
    EXPECT_TRUE(section->getChildList().contains(volume));
    EXPECT_FALSE(section->getChildList().contains(volume->getSurface()))
        << "the surface is the section's child only during the run";
    double zMin = 0, zMax = 0;
    volume->getFloor()->getMesh()->getZRange(&zMin, &zMax);
    EXPECT_NEAR(zMin, kGround + kLift, 1e-6) << "the floor is in project coordinates";
    EXPECT_NEAR(zMax, kGround + kLift, 1e-6);

    ASSERT_TRUE(QFileInfo::exists(pdf()));
    const rebtest::RebFile f = rebtest::parseReb(readAll(reb()));
    EXPECT_TRUE(f.crlfOnly);
    EXPECT_TRUE(f.problems.isEmpty()) << f.problems.join("|").toStdString();
    EXPECT_EQ(f.kobh, kGround + kLift);
    EXPECT_NEAR(rebtest::volumeOf(f), volume->getVolume(), 0.002);

    // The columns between the meshes this run left on the element.
    volume->setMethod(2);
    ASSERT_EQ(run(), quint32(ktdefs::STATUSERROR_NONE));
    EXPECT_NEAR(volume->getVolume(), kHeapVolume, 0.005 * kHeapVolume);
    EXPECT_NEAR(volume->getVolumeUp(), volume->getVolume(), 1e-3);
    EXPECT_GT(volume->getVolumeDown(), -1e-3);
}

INSTANTIATE_TEST_SUITE_P(Floors, VolumeRunMethods,
                         ::testing::Values(MethodCase{"terrainCorners", 0, 0.0},
                                           MethodCase{"plane", 1, kGround}),
                         [](const auto &info) { return std::string(info.param.name); });

TEST_F(VolumeRun, TheDataFileIsTheSameOnEveryRun)
{
    ASSERT_EQ(run(), quint32(ktdefs::STATUSERROR_NONE));
    const QByteArray first = readAll(reb());
    ASSERT_FALSE(first.isEmpty());
    ASSERT_EQ(run(), quint32(ktdefs::STATUSERROR_NONE));
    EXPECT_TRUE(readAll(reb()) == first) << "points and triangles numbered alike";
}

TEST_F(VolumeRun, WithoutDataFileOnlyTheProtocolIsWritten)
{
    volume->setWriteRebText(false);
    ASSERT_EQ(run(), quint32(ktdefs::STATUSERROR_NONE));
    EXPECT_TRUE(QFileInfo::exists(pdf()));
    EXPECT_FALSE(QFileInfo::exists(reb()));
}

struct FailureCase
{
    const char *name;
    quint32 error;
    void (*damage)(VolumeRun &run, std::shared_ptr<ElementVolume> &volume,
                   std::shared_ptr<ElementBaseSection> &section, const QString &folder);
};

class VolumeRunFails : public VolumeRun, public ::testing::WithParamInterface<FailureCase>
{
};

TEST_P(VolumeRunFails, SetsAnErrorAndWritesNothing)
{
    const FailureCase &c = GetParam();
    c.damage(*this, volume, section, dir.path());
    const double before = volume->getVolume();
    const quint32 code = run();
    EXPECT_EQ(code & c.error, c.error) << ktdefs::jobStatusText(code).toStdString();
    EXPECT_EQ(volume->getVolume(), before);
    EXPECT_FALSE(QFileInfo::exists(reb()));
    EXPECT_FALSE(QFileInfo::exists(pdf()));
    EXPECT_FALSE(VolumeTask::getInstance()->getImgCache()) << "the run cleaned up";
    EXPECT_FALSE(VolumeTask::getInstance()->getElement());
}

INSTANTIATE_TEST_SUITE_P(
    Inputs, VolumeRunFails,
    ::testing::Values(FailureCase{"openOutline", ktdefs::STATUSERROR_INPUTERROR,
                                  [](VolumeRun &, std::shared_ptr<ElementVolume> &v,
                                     std::shared_ptr<ElementBaseSection> &, const QString &) {
                                      QPolygonF open;
                                      open << QPointF(1, 1) << QPointF(2, 1) << QPointF(2, 2);
                                      v->setPolygon(open);
                                  }},
                      FailureCase{"noSection", ktdefs::STATUSERROR_INPUTERROR,
                                  [](VolumeRun &, std::shared_ptr<ElementVolume> &v,
                                     std::shared_ptr<ElementBaseSection> &s,
                                     const QString &) { s->removeChild(v); }},
                      FailureCase{"missingLayout", ktdefs::STATUSERROR_LOAD,
                                  [](VolumeRun &, std::shared_ptr<ElementVolume> &,
                                     std::shared_ptr<ElementBaseSection> &s,
                                     const QString &folder) {
                                      s->setLayoutFile(folder + QStringLiteral("/none.zyb"));
                                  }},
                      FailureCase{"columnsWithoutMeshes", ktdefs::STATUSERROR_INPUTERROR,
                                  [](VolumeRun &, std::shared_ptr<ElementVolume> &v,
                                     std::shared_ptr<ElementBaseSection> &,
                                     const QString &) { v->setMethod(2); }},
                      FailureCase{"meshOutsideTheLayoutDespiteAnEarlierSurface", ktdefs::JOB_FAILED,
                                  [](VolumeRun &, std::shared_ptr<ElementVolume> &v,
                                     std::shared_ptr<ElementBaseSection> &, const QString &) {
                                      v->setSurface(rebtest::pyramid(0, 0, 1, 5, 1));
                                      v->setPolygon(square(20.05, 20.05, 22.05, 22.05));
                                  }}),
    [](const auto &info) { return std::string(info.param.name); });

// The layout's height tiles go after the run opened the layout and before
// it reads them, for the surface or for the floor's corners: the run fails
// as a read does, with the files named, and leaves the volume as it was.
struct LostHeightsCase
{
    const char *name;
    // The run's log line at which the tiles go.
    const char *at;
};

class VolumeRunLostHeights : public VolumeRun, public ::testing::WithParamInterface<LostHeightsCase>
{
};

TEST_P(VolumeRunLostHeights, FailsAsAReadAndWritesNothing)
{
    const LostHeightsCase &c = GetParam();
    QStringList removed;
    const QString results = dir.file(QStringLiteral("site_results"));
    OnLogMessage lose(QString::fromLatin1(c.at), [&] {
        // Read back from their files at the next read, as a budget would.
        const std::shared_ptr<CImgCache> cache = VolumeTask::getInstance()->getImgCache();
        cache->setMemLimit(-1);
        cache->collectGarbage();
        QDirIterator it(results, {QStringLiteral("*.qdim")}, QDir::Files,
                        QDirIterator::Subdirectories);
        while (it.hasNext()) {
            removed << it.next();
            QFile::remove(removed.last());
        }
    });
    LogCapture log;
    const double before = volume->getVolume();
    const quint32 code = run();
    ASSERT_FALSE(removed.isEmpty());
    EXPECT_EQ(code & ktdefs::STATUSERROR_FETCH, quint32(ktdefs::STATUSERROR_FETCH))
        << ktdefs::jobStatusText(code).toStdString();
    EXPECT_EQ(code & ktdefs::STATUSERROR_VOLUMEINTERPOLATION, 0u);
    EXPECT_TRUE(std::any_of(removed.begin(), removed.end(),
                            [&](const QString &f) { return log.contains(f); }));
    EXPECT_EQ(volume->getVolume(), before);
    EXPECT_FALSE(volume->getSurface());
    EXPECT_FALSE(volume->getFloor());
    EXPECT_FALSE(QFileInfo::exists(pdf()));
    EXPECT_FALSE(QFileInfo::exists(reb()));
}

INSTANTIATE_TEST_SUITE_P(Reads, VolumeRunLostHeights,
                         ::testing::Values(LostHeightsCase{"surface", "Mesh on Layout"},
                                           LostHeightsCase{"floorCorners", "METHOD_REB22013"}),
                         [](const auto &info) { return std::string(info.param.name); });

TEST_F(VolumeRun, StopDuringMeshingEndsWithoutFloorOrFiles)
{
    OnLogMessage stop(QStringLiteral("Mesh on Layout"),
                      [] { VolumeTask::getInstance()->setTryStop(true); });
    const quint32 code = run();
    EXPECT_EQ(code & ktdefs::JOB_INTERRUPTED, quint32(ktdefs::JOB_INTERRUPTED));
    EXPECT_FALSE(MeshTask::getInstance()->isRunning());
    EXPECT_FALSE(volume->getFloor());
    EXPECT_EQ(volume->getVolume(), ktdefs::INFINITE_COORD);
    EXPECT_FALSE(QFileInfo::exists(pdf()));
    EXPECT_FALSE(QFileInfo::exists(reb()));
}

TEST_F(VolumeRun, DataFileThatCannotHoldANorthingLeavesVolumeAndProtocol)
{
    {
        // Project coordinates wider than the data file's ten columns, as a
        // UTM northing is; lifting the heights keeps the layout's tiles where
        // they are.
        ZybFileHandler zyb;
        ASSERT_TRUE(zyb.readXMLFile(section->getLayoutFile()));
        ASSERT_TRUE(zyb.setActiveLayerType(ktdefs::TCL_ELEVATION));
        cv::Mat P = cv::Mat::eye(4, 4, CV_64F);
        P.at<double>(2, 3) = -5432100.0;
        zyb.setProjectionMatrix(P);
        ASSERT_TRUE(zyb.saveXMLFile(QString(), false));
    }
    volume->setProcText(QStringLiteral("a note of an earlier run"));
    ASSERT_EQ(run(), quint32(ktdefs::STATUSERROR_NONE));
    EXPECT_NEAR(volume->getVolume(), kHeapVolume, 0.005 * kHeapVolume);
    EXPECT_TRUE(QFileInfo::exists(pdf()));
    EXPECT_FALSE(QFileInfo::exists(reb()));
    const QString note = volume->getProcText();
    EXPECT_TRUE(note.contains(QStringLiteral("Volume_1.reb was not written"))) << qPrintable(note);
    EXPECT_TRUE(note.contains(QStringLiteral("wider than 10 columns"))) << qPrintable(note);

    // A run that writes the data file leaves no such note.
    ASSERT_TRUE(setLift(section->getLayoutFile(), kLift));
    ASSERT_EQ(run(), quint32(ktdefs::STATUSERROR_NONE));
    EXPECT_TRUE(QFileInfo::exists(reb()));
    EXPECT_TRUE(volume->getProcText().isEmpty());
}

// The surface's mesher stops at its cap of insertions with the heap still
// beyond the tolerance: the volume job tells it, beside any other note.
TEST_F(VolumeRun, SurfaceLeftBeyondItsToleranceIsTold)
{
    struct Cap
    {
        Cap() { MeshTask::getInstance()->setMaxInsertions(2); }
        ~Cap() { MeshTask::getInstance()->setMaxInsertions(-1); }
    };
    {
        Cap cap;
        volume->setWriteRebText(false);
        ASSERT_EQ(run(), quint32(ktdefs::STATUSERROR_NONE));
        EXPECT_TRUE(QFileInfo::exists(pdf()));
        const QString note = volume->getProcText();
        EXPECT_TRUE(note.contains(QStringLiteral("more than the tolerance of 0.005 m")))
            << qPrintable(note);
    }
    // With the mesher's own cap the heap is met within the tolerance.
    ASSERT_EQ(run(), quint32(ktdefs::STATUSERROR_NONE));
    EXPECT_TRUE(volume->getProcText().isEmpty()) << qPrintable(volume->getProcText());
}

TEST_F(VolumeRun, UnwritableProtocolFailsTheRun)
{
    volume->setOutputFile(dir.file(QStringLiteral("missing/Volume_1.pdf")));
    const quint32 code = run();
    EXPECT_EQ(code & ktdefs::STATUSERROR_SAVE, quint32(ktdefs::STATUSERROR_SAVE));
    EXPECT_FALSE(QFileInfo::exists(dir.file(QStringLiteral("missing/Volume_1.reb"))));
}

// ------------------------------------------- shapes moved by part of a pixel

// A cone, a box and a thin layer on flat ground (a few centimetres above a
// whole metre and a few below the next, where the prisms' reference height
// lies) and on a 30 % slope, each moved by fractions of a pixel under an
// outline whose corners are off the pixel grid. Both methods must give the
// analytic volume within the bound the discretisation allows:
//   - cells cut by the shape's edge may count the full step or none of it:
//     edge length x pixel size x the height of the step at the edge (0 for a
//     cone, whose foot meets the ground);
//   - the mesher keeps every pixel within its tolerance: footprint x tolerance.
// Both terms are far below the 4 % the volume swung by with the ground's
// height before.
struct ShapeCase
{
    const char *name;
    int shape; // 0 cone, 1 box, 2 layer
    double ground;
    double slope;  // rise per metre in x and half of it in y
    double dx, dy; // shift of the shape in pixels
};

constexpr double kShapeCentre = 2.0;
constexpr double kConeRadius = 1.0, kConeHeight = 1.0;
constexpr double kBoxSide = 1.5, kBoxHeight = 0.5;
constexpr double kLayerSide = 2.2, kLayerHeight = 0.1;

double shapeHeight(int shape, double x, double y)
{
    const double ax = std::abs(x), ay = std::abs(y);
    switch (shape) {
    case 0:
        return kConeHeight * std::max(0.0, 1.0 - std::hypot(x, y) / kConeRadius);
    case 1:
        return ax < kBoxSide / 2 && ay < kBoxSide / 2 ? kBoxHeight : 0.0;
    default:
        return ax < kLayerSide / 2 && ay < kLayerSide / 2 ? kLayerHeight : 0.0;
    }
}

struct ShapeTruth
{
    double volume;
    double bound;
};

ShapeTruth shapeTruth(int shape, double tolerance)
{
    const double pi = 3.14159265358979323846;
    switch (shape) {
    case 0:
        return {pi * kConeRadius * kConeRadius * kConeHeight / 3,
                pi * kConeRadius * kConeRadius * tolerance};
    case 1:
        return {kBoxSide * kBoxSide * kBoxHeight,
                4 * kBoxSide * kRes * kBoxHeight + kBoxSide * kBoxSide * tolerance};
    default:
        return {kLayerSide * kLayerSide * kLayerHeight,
                4 * kLayerSide * kRes * kLayerHeight + kLayerSide * kLayerSide * tolerance};
    }
}

class ShapeVolume : public VolumeRun, public ::testing::WithParamInterface<ShapeCase>
{
};

TEST_P(ShapeVolume, BothMethodsWithinTheDiscretisationBound)
{
    const ShapeCase &c = GetParam();
    const double cx = kShapeCentre + c.dx * kRes, cy = kShapeCentre + c.dy * kRes;
    const auto ground = [&](double x, double y) {
        return c.ground + c.slope * (x - kShapeCentre) + 0.5 * c.slope * (y - kShapeCentre);
    };
    cv::Mat_<double> picture(2 * kTile, 2 * kTile);
    for (int r = 0; r < picture.rows; ++r)
        for (int col = 0; col < picture.cols; ++col) {
            const double x = (col + 0.5) * kRes, y = (picture.rows - 1 - r + 0.5) * kRes;
            picture(r, col) = ground(x, y) + shapeHeight(c.shape, x - cx, y - cy);
        }
    const QString layout = writeElevationLayout(dir.path(), QStringLiteral("shape"), picture);
    ASSERT_FALSE(layout.isEmpty());
    section->setLayoutFile(layout);
    QPolygonF outline;
    // Corners just past a pixel edge: snapped to whole pixels, the outline
    // would grow by most of a pixel on every side.
    outline << QPointF(0.449, 0.449) << QPointF(3.601, 0.452) << QPointF(3.598, 3.601)
            << QPointF(0.451, 3.599) << QPointF(0.449, 0.449);
    volume->setPolygon(outline);
    volume->setWriteRebText(false);

    const ShapeTruth truth = shapeTruth(c.shape, volume->getAccuracy());
    volume->setMethod(0);
    ASSERT_EQ(run(), quint32(ktdefs::STATUSERROR_NONE));
    EXPECT_NEAR(volume->getVolume(), truth.volume, truth.bound) << "prisms";
    volume->setMethod(2);
    ASSERT_EQ(run(), quint32(ktdefs::STATUSERROR_NONE));
    EXPECT_NEAR(volume->getVolume(), truth.volume, truth.bound) << "columns";
}

INSTANTIATE_TEST_SUITE_P(Shapes, ShapeVolume,
                         ::testing::Values(ShapeCase{"coneLowOnTheMetre", 0, 5.05, 0.0, 0.0, 0.0},
                                           ShapeCase{"coneHighOnTheMetre", 0, 5.95, 0.0, 0.0, 0.0},
                                           ShapeCase{"coneMovedAThird", 0, 5.95, 0.0, 0.33, 0.71},
                                           ShapeCase{"coneMovedAHalf", 0, 5.05, 0.0, 0.5, 0.5},
                                           ShapeCase{"coneOnASlope", 0, 5.05, 0.3, 0.0, 0.0},
                                           ShapeCase{"coneMovedOnASlope", 0, 5.5, 0.3, 0.81, 0.13},
                                           ShapeCase{"boxLowOnTheMetre", 1, 5.05, 0.0, 0.0, 0.0},
                                           ShapeCase{"boxHighMoved", 1, 5.95, 0.0, 0.27, 0.64},
                                           ShapeCase{"boxMovedOnASlope", 1, 5.05, 0.3, 0.5, 0.9},
                                           ShapeCase{"layerLowOnTheMetre", 2, 5.05, 0.0, 0.0, 0.0},
                                           ShapeCase{"layerHighMoved", 2, 5.95, 0.0, 0.41, 0.09},
                                           ShapeCase{"layerMovedOnASlope", 2, 5.95, 0.3, 0.66,
                                                     0.35}),
                         [](const auto &info) { return std::string(info.param.name); });

// ------------------------------------------------------- corner heights

struct NearestCase
{
    const char *name;
    double x; // layout metres, at 1 m per pixel
    double y;
    bool found;
    double height;
};

class CornerHeight : public ::testing::TestWithParam<NearestCase>
{
};

// Heights only in pixels (5, 5) = 1, (6, 5) = 2 and (5, 6) = 3 of a 16 x 16
// layer at 1 m per pixel; (x, y) is the pixel's lower-left corner.
TEST_P(CornerHeight, NearestPixelInGrowingWindows)
{
    const NearestCase &c = GetParam();
    const quint64 layer = ktdefs::TCL_ELEVATION;
    auto cache = CImgCacheFactory::getInstance()->createCache();
    cache->setMinFreeProcessingMem(qint64(1) << 62);
    cache->setTileSize(layer, QSize(16, 16));
    const double none = CImgCache::getDefaultIgnorer(layer);
    cache->setIgnorer(layer, cv::Scalar::all(none));
    cache->requestTile(0, 0, layer, CV_64F);
    cache->freeTile(0, 0, layer);
    cv::Mat values(16, 16, CV_64F, cv::Scalar(none));
    QRectF all(0, 0, 16, 16);
    ASSERT_TRUE(cache->setRect(layer, values, all, false));
    for (const auto &[px, py, z] : {std::tuple{5, 5, 1.0}, {6, 5, 2.0}, {5, 6, 3.0}}) {
        cv::Mat one(1, 1, CV_64F, cv::Scalar(z));
        QRectF at(px, py, 1, 1);
        ASSERT_TRUE(cache->setRect(layer, one, at, false));
    }
    double h = -1;
    EXPECT_EQ(VolumeTask::nearestHeight(*cache, 1.0, c.x, c.y, h), c.found);
    if (c.found) {
        EXPECT_EQ(h, c.height);
    }
}

INSTANTIATE_TEST_SUITE_P(Corners, CornerHeight,
                         ::testing::Values(NearestCase{"onData", 5.5, 5.5, true, 1.0},
                                           NearestCase{"threePixelsLeft", 2.5, 5.5, true, 1.0},
                                           NearestCase{"threePixelsRight", 9.5, 5.5, true, 2.0},
                                           NearestCase{"farAway", 900.5, 5.5, true, 2.0},
                                           NearestCase{"beyond1024Pixels", 2000.5, 5.5, false,
                                                       0.0}),
                         [](const auto &info) { return std::string(info.param.name); });

} // namespace
