#include <gtest/gtest.h>

#include "CImgCache.h"
#include "CImgCacheFactory.h"
#include "MeshLayoutFixture.h"
#include "MeshTask.h"
#include "TestSupport.h"
#include "elements/ElementBaseSection.h"
#include "elements/ElementMesh.h"
#include "foundation/ktdefsHelper.h"
#include "geometry/Mesh.h"

#include <QDir>
#include <QFileInfo>

#include <cmath>

#include <string>

namespace {

constexpr quint64 kHeights = ktdefs::TCL_ELEVATION;
constexpr quint64 kIndex = ktdefs::TCL_ELEVATIONMAXINTEGER;
constexpr int kTile = 16;
constexpr double kRes = 0.1;
// The layout's projection lowers heights by this much: project = layout + it.
constexpr double kLift = 50.0;

double bowl(int x, int y)
{
    return 0.002 * ((x - 12.0) * (x - 12.0) + (y - 19.0) * (y - 19.0));
}

// A layout of 2 x 2 tiles of 16 pixels whose heights are already in a cache.
class LayoutMeshTask : public ::testing::Test
{
protected:
    void SetUp() override
    {
        const QString layout = meshlayout::writeLayout(dir.path(), QStringLiteral("site.zyb"), 2, 2,
                                                       kTile * kRes, kRes);
        {
            ZybFileHandler zyb;
            ASSERT_TRUE(zyb.readXMLFile(layout));
            ASSERT_TRUE(zyb.setActiveLayerType(kHeights));
            cv::Mat P = cv::Mat::eye(4, 4, CV_64F);
            P.at<double>(2, 3) = -kLift;
            zyb.setProjectionMatrix(P);
            ASSERT_TRUE(zyb.saveXMLFile(QString(), false));
        }
        section = std::make_shared<ElementBaseSection>();
        section->setLayoutFile(layout);
        section->setTileRes(kRes);
        element = std::make_shared<ElementMesh>();
        section->addChild(element);
        QPolygonF outline;
        outline << QPointF(0.05, 0.05) << QPointF(3.05, 0.05) << QPointF(3.05, 3.05)
                << QPointF(0.05, 3.05);
        element->setPolygon(outline);
        for (int type : element->getExportTypes())
            element->setExportType(type, false);
        element->setExportType(2, true);
        QDir(dir.path()).mkpath(QStringLiteral("out"));
        element->setOutputFile(dir.file(QStringLiteral("out/mesh.png")));
        cache = heightCache();
        MeshTask::getInstance()->setMaxInsertions(-1);
    }
    void TearDown() override { MeshTask::getInstance()->setMaxInsertions(-1); }

    std::shared_ptr<CImgCache> heightCache(bool withHeights = true)
    {
        auto c = CImgCacheFactory::getInstance()->createCache();
        c->setMinFreeProcessingMem(qint64(1) << 62);
        if (!withHeights)
            return c;
        c->setTileSize(kHeights, QSize(kTile, kTile));
        c->setIgnorer(kHeights, cv::Scalar::all(CImgCache::getDefaultIgnorer(kHeights)));
        c->requestTile(0, 0, kHeights, CV_64F);
        c->freeTile(0, 0, kHeights);
        cv::Mat_<double> m(2 * kTile, 2 * kTile);
        for (int r = 0; r < m.rows; ++r)
            for (int col = 0; col < m.cols; ++col)
                m(r, col) = bowl(col, m.rows - 1 - r);
        cv::Mat values = m;
        QRectF rect(0, 0, m.cols, m.rows);
        EXPECT_TRUE(c->setRect(kHeights, values, rect, false));
        return c;
    }

    quint32 run(std::shared_ptr<CImgCache> withCache)
    {
        auto task = MeshTask::getInstance();
        task->setImgCache(withCache);
        task->setRenderTriangles(true);
        task->setElement(element);
        task->start();
        EXPECT_TRUE(task->wait(120000));
        return task->getErrorCode();
    }

    TempFolder dir;
    std::shared_ptr<ElementBaseSection> section;
    std::shared_ptr<ElementMesh> element;
    std::shared_ptr<CImgCache> cache;
};

TEST_F(LayoutMeshTask, AttachesTransformsAndExports)
{
    EXPECT_EQ(run(cache), quint32(ktdefs::STATUSERROR_NONE));
    const std::shared_ptr<Mesh> mesh = element->getMesh();
    ASSERT_TRUE(mesh);
    EXPECT_EQ(mesh->triangles.size(), 4);
    EXPECT_EQ(mesh->matrices.size(), 4) << "one tile pose per part";
    EXPECT_GT(element->getSurfaceArea(), 8.0);
    double zMin = 0, zMax = 0;
    mesh->getZRange(&zMin, &zMax);
    EXPECT_GE(zMin, kLift - 0.05) << "heights moved into project coordinates";
    EXPECT_LT(zMax, kLift + 3.0);
    EXPECT_TRUE(QFileInfo::exists(dir.file(QStringLiteral("out/mesh.dae"))));
    EXPECT_TRUE(cache->hasLayer(kIndex));
}

struct FailureCase
{
    const char *name;
    bool heights;      // the cache holds the elevation layer
    bool outputFolder; // the export folder exists
    bool dwg;
    quint32 error;
    bool attached;
};

class LayoutMeshTaskFails : public LayoutMeshTask, public ::testing::WithParamInterface<FailureCase>
{
};

TEST_P(LayoutMeshTaskFails, ReportsWhatFailed)
{
    const FailureCase &c = GetParam();
    // A mesh of an earlier run must not reach this element.
    ASSERT_EQ(run(cache), quint32(ktdefs::STATUSERROR_NONE));
    QFile::remove(dir.file(QStringLiteral("out/mesh.dae")));
    element->setMesh(nullptr);
    if (!c.outputFolder)
        element->setOutputFile(dir.file(QStringLiteral("missing/mesh.png")));
    element->setExportType(0, c.dwg);
    const quint32 code = run(heightCache(c.heights));
    EXPECT_NE(code, quint32(ktdefs::STATUSERROR_NONE));
    EXPECT_EQ(code & c.error, c.error) << std::hex << code;
    EXPECT_EQ(element->getMesh() != nullptr, c.attached);
    EXPECT_FALSE(QFileInfo::exists(dir.file(QStringLiteral("out/mesh.dae"))) && !c.attached);
}

INSTANTIATE_TEST_SUITE_P(Runs, LayoutMeshTaskFails,
                         ::testing::Values(FailureCase{"noHeights", false, true, false,
                                                       ktdefs::JOB_FAILED, false},
                                           FailureCase{"exportFails", true, false, false,
                                                       ktdefs::STATUSERROR_SAVE, true}),
                         [](const auto &info) { return std::string(info.param.name); });

TEST_F(LayoutMeshTask, DwgIsOffOnANewMeshElement)
{
    EXPECT_FALSE(ElementMesh().getExportType(0));
}

TEST_F(LayoutMeshTask, DwgRequestIsReportedAndTheWrittenFormatsStand)
{
    element->setExportType(0, true);
    element->setExportType(12, true);
    EXPECT_EQ(run(cache), quint32(ktdefs::STATUSERROR_NONE));
    EXPECT_TRUE(element->getMesh());
    EXPECT_TRUE(QFileInfo::exists(dir.file(QStringLiteral("out/mesh.dae"))));
    EXPECT_TRUE(QFileInfo::exists(dir.file(QStringLiteral("out/mesh.ply"))));
    EXPECT_FALSE(QFileInfo::exists(dir.file(QStringLiteral("out/mesh.dwg"))));
    EXPECT_TRUE(element->getProcText().contains(QStringLiteral("DWG")))
        << qPrintable(element->getProcText());

    // A run without the request leaves no stale report.
    element->setExportType(0, false);
    EXPECT_EQ(run(cache), quint32(ktdefs::STATUSERROR_NONE));
    EXPECT_TRUE(element->getProcText().isEmpty());
}

// The mesher stops at its cap of insertions with the bowl still well beyond
// a millimetre: the job keeps its mesh and files, and the element tells how
// far the mesh stayed off.
TEST_F(LayoutMeshTask, AMeshStoppedAtTheInsertionCapSaysSo)
{
    element->setAccuracy(0.001);
    element->setExportType(0, true);
    MeshTask::getInstance()->setMaxInsertions(2);
    EXPECT_EQ(run(cache), quint32(ktdefs::STATUSERROR_NONE));
    EXPECT_TRUE(element->getMesh());
    EXPECT_TRUE(QFileInfo::exists(dir.file(QStringLiteral("out/mesh.dae"))));
    const QStringList notes = element->getProcText().split(QLatin1Char('\n'));
    ASSERT_EQ(notes.size(), 2) << qPrintable(element->getProcText());
    EXPECT_TRUE(notes[0].contains(QStringLiteral("tolerance of 0.001 m"))) << qPrintable(notes[0]);
    EXPECT_TRUE(notes[1].contains(QStringLiteral("DWG"))) << qPrintable(notes[1]);

    // Without the cap every pixel is within the tolerance: no note is left.
    MeshTask::getInstance()->setMaxInsertions(-1);
    element->setExportType(0, false);
    EXPECT_EQ(run(cache), quint32(ktdefs::STATUSERROR_NONE));
    EXPECT_TRUE(element->getProcText().isEmpty()) << qPrintable(element->getProcText());
}

// ------------------------------------------------------------ on the data

// A cone on a slope in layout metres: the heights a pixel holds are those of
// its centre.
double coneOnSlope(double x, double y)
{
    return 1.0 + 0.3 * x + 0.15 * y - 0.4 * std::hypot(x - 1.7, y - 1.3);
}

// The steepest the surface gets: a vertex half a pixel off is this times
// half a pixel off in height.
constexpr double kSteepest = 0.3 + 0.15 + 0.4;

struct OnDataCase
{
    const char *name;
    double x0, y0, x1, y1;
    // The outline lies on the layer's edges: the mesh must reach them.
    bool onEdge;
};

class LayoutMeshOnData : public LayoutMeshTask, public ::testing::WithParamInterface<OnDataCase>
{
protected:
    std::shared_ptr<CImgCache> coneCache()
    {
        auto c = heightCache(false);
        c->setTileSize(kHeights, QSize(kTile, kTile));
        c->setIgnorer(kHeights, cv::Scalar::all(CImgCache::getDefaultIgnorer(kHeights)));
        c->requestTile(0, 0, kHeights, CV_64F);
        c->freeTile(0, 0, kHeights);
        cv::Mat_<double> m(2 * kTile, 2 * kTile);
        for (int r = 0; r < m.rows; ++r)
            for (int col = 0; col < m.cols; ++col)
                m(r, col) = coneOnSlope((col + 0.5) * kRes, (m.rows - 1 - r + 0.5) * kRes);
        cv::Mat values = m;
        QRectF rect(0, 0, m.cols, m.rows);
        EXPECT_TRUE(c->setRect(kHeights, values, rect, false));
        return c;
    }

    // Vertices of the written OBJ file in project axes.
    static QList<cv::Vec3d> objVertices(const QString &path)
    {
        QFile f(path);
        QList<cv::Vec3d> out;
        if (!f.open(QIODevice::ReadOnly))
            return out;
        while (!f.atEnd()) {
            const QList<QByteArray> w = f.readLine().simplified().split(' ');
            if (w.size() < 4 || w[0] != "v")
                continue;
            const double a = w[1].toDouble(), b = w[2].toDouble(), c = w[3].toDouble();
            // The scene is written Y-up: (x, y, z) as (x, z, -y).
            out << cv::Vec3d(a, -c, b);
        }
        return out;
    }
};

// The vertex at (x, y) used to carry the height of (x + res/2, y + res/2),
// and a mesh of an outline on the layer's edge ended half a pixel short.
TEST_P(LayoutMeshOnData, EveryVertexCarriesTheHeightOfItsPlace)
{
    const OnDataCase &c = GetParam();
    QPolygonF outline;
    outline << QPointF(c.x0, c.y0) << QPointF(c.x1, c.y0) << QPointF(c.x1, c.y1)
            << QPointF(c.x0, c.y1);
    element->setPolygon(outline);
    element->setAccuracy(0.002);
    // The median would round the cone's tip off the analytic heights.
    element->setMedianKernel(0);
    element->setExportType(2, false);
    element->setExportType(10, true);
    ASSERT_EQ(run(coneCache()), quint32(ktdefs::STATUSERROR_NONE));
    ASSERT_TRUE(element->getMesh());

    QList<cv::Vec3d> fromMesh;
    for (const cv::Mat_<double> &v : element->getMesh()->getUniqueVertList())
        fromMesh << cv::Vec3d(v(0), v(1), v(2));
    const QList<cv::Vec3d> fromFile = objVertices(dir.file(QStringLiteral("out/mesh.obj")));
    ASSERT_FALSE(fromFile.isEmpty());
    for (const QList<cv::Vec3d> *list :
         std::initializer_list<const QList<cv::Vec3d> *>{&fromMesh, &fromFile}) {
        double lo[2] = {1e300, 1e300}, hi[2] = {-1e300, -1e300};
        int off = 0;
        for (const cv::Vec3d &v : *list) {
            for (int a = 0; a < 2; ++a) {
                lo[a] = std::min(lo[a], v[a]);
                hi[a] = std::max(hi[a], v[a]);
            }
            // Vertices moved onto the layer's edge carry their pixel's height.
            const bool edge =
                c.onEdge && (std::abs(v[0] - c.x0) < 1e-6 || std::abs(v[0] - c.x1) < 1e-6 ||
                             std::abs(v[1] - c.y0) < 1e-6 || std::abs(v[1] - c.y1) < 1e-6);
            const double tolerance = edge ? kSteepest * 0.5 * kRes * 1.5 : 0.001;
            if (std::abs(v[2] - kLift - coneOnSlope(v[0], v[1])) > tolerance && ++off < 6)
                ADD_FAILURE() << v[0] << " " << v[1] << " " << v[2] - kLift << " want "
                              << coneOnSlope(v[0], v[1]);
        }
        EXPECT_EQ(off, 0) << "of " << list->size() << " vertices";
        EXPECT_NEAR(lo[0], c.x0, 1e-4);
        EXPECT_NEAR(lo[1], c.y0, 1e-4);
        EXPECT_NEAR(hi[0], c.x1, 1e-4);
        EXPECT_NEAR(hi[1], c.y1, 1e-4);
    }
}

// Outlines through pixel centres (0.35 is the centre of pixel 3) and on the
// edges of the 3.2 m layer.
INSTANTIATE_TEST_SUITE_P(
    Outlines, LayoutMeshOnData,
    ::testing::Values(OnDataCase{"insideThroughCentres", 0.35, 0.45, 2.85, 2.65, false},
                      OnDataCase{"onTheLayersEdges", 0.0, 0.0, 3.2, 3.2, true}),
    [](const auto &info) { return std::string(info.param.name); });

TEST_F(LayoutMeshTask, ElementWithoutParentIsRefused)
{
    element = std::make_shared<ElementMesh>();
    QPolygonF outline;
    outline << QPointF(0, 0) << QPointF(1, 0) << QPointF(1, 1);
    element->setPolygon(outline);
    EXPECT_NE(run(cache), quint32(ktdefs::STATUSERROR_NONE));
    EXPECT_FALSE(element->getMesh());
}

} // namespace
