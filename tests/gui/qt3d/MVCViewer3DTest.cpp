// The 3D project view: entities per element type, home views, keys, the
// entity lifecycle and what a shown project looks like. Needs a display.

#include "qt3d/MVCViewer3D.h"
#include "CloudLODTask.h"
#include "LODScanRunner.h"
#include "Qt3DFixtures.h"
#include "TestSupport.h"
#include "VYXx.h"
#include "elements/Element3DView.h"
#include "elements/ElementFeatures.h"
#include "elements/ElementGrid.h"
#include "elements/ElementHeightPoint.h"
#include "elements/ElementMesh.h"
#include "elements/ElementRegisterScan.h"
#include "elements/ElementVecLine.h"
#include "elements/ElementVecPoint.h"
#include "foundation/ConfigFileHandler.h"
#include "geometry/Mesh.h"
#include "matrix/matrixhelp.h"
#include "mvc/MVCBase.h"
#include "project/ProjectManager.h"
#include "projectfiles/KtpFileHandler.h"
#include "qt3d/MVCPanoViewer3D.h"
#include "qt3d/QCamera3DViewController.h"
#include "qt3d/Qt3DAdvancedWindow.h"
#include "qt3d/Qt3DExtrasKT.h"
#include "qt3d/Qt3DGridEntity.h"
#include "qt3d/Qt3DObjectBuffer.h"
#include "qt3d/Qt3DPointCloudBlockEntity.h"
#include "qt3d/Qt3DPointCloudManager.h"
#include "qt3d/Qt3DPointCloudUpdater.h"
#include "qt3d/Qt3DScanEntity.h"
#include "qt3d/Qt3DTriangleMesh.h"

#include <QGuiApplication>
#include <QKeyEvent>
#include <QPointer>
#include <QProcess>
#include <QTemporaryDir>
#include <Qt3DCore/QTransform>
#include <Qt3DExtras/QCuboidMesh>
#include <Qt3DExtras/QExtrudedTextMesh>
#include <Qt3DExtras/QForwardRenderer>
#include <Qt3DExtras/QSphereMesh>
#include <Qt3DRender/QBuffer>
#include <Qt3DRender/QCamera>
#include <Qt3DRender/QRenderCapture>
#include <Qt3DRender/QRenderSettings>

#include <gtest/gtest.h>

#include <cmath>

using Qt3DExtrasKT::Qt3DObjectBuffer;

namespace {

// Runs the event loop for the given time, so that queued calls, timers and deferred deletions get
// done before a test goes on.
void settle(int ms = 300)
{
    vyxtest::pumpEvents(ms);
}

bool haveDisplay()
{
    return QGuiApplication::platformName() == QLatin1String("xcb");
}

// Builds a homogeneous 4x4 matrix for column vectors, so the offset stands in the last column. The
// element type must stay CV_64F, because it is accessed as double.
cv::Mat translation(double x, double y, double z)
{
    cv::Mat m = cv::Mat::eye(4, 4, CV_64F);
    m.at<double>(0, 3) = x;
    m.at<double>(1, 3) = y;
    m.at<double>(2, 3) = z;
    return m;
}

// The search is recursive, so labels on nested child entities are found as well.
QStringList labelTexts(Qt3DCore::QEntity *entity)
{
    QStringList texts;
    for (auto *mesh : entity->findChildren<Qt3DExtras::QExtrudedTextMesh *>())
        texts << mesh->text();
    return texts;
}

// Every entity of the scene below root (the root itself not counted).
int entityCount(Qt3DCore::QEntity *root)
{
    return root->findChildren<Qt3DCore::QEntity *>().size();
}

// Reads back frames of a shown viewer.
class Capture
{
public:
    // Puts a capture node above the forward renderer and makes it the active frame graph; capture
    // requests are served only by a node in that graph. The render settings adopt the parentless
    // node, so this class does not delete it. The tests build it before showing the window.
    explicit Capture(Qt3DViewerBase *viewer)
    {
        Qt3DAdvancedWindow *window = viewer->getWindow();
        capture = new Qt3DRender::QRenderCapture();
        window->forwardRenderer->setParent(capture);
        window->renderSettings->setActiveFrameGraph(capture);
    }
    // Requests up to 40 frames and returns the first that passes the check. If none does, the last
    // completed frame is returned, or a null image if no request completed, so callers must repeat
    // their check on the result.
    QImage grabUntil(const std::function<bool(const QImage &)> &check)
    {
        QImage last;
        for (int attempt = 0; attempt < 40; ++attempt) {
            // The caller owns each reply, so it is released on every path, including the continue
            // after a timeout.
            QScopedPointer<Qt3DRender::QRenderCaptureReply> reply(capture->requestCapture());
            if (!qt3dtest::waitFor([&] { return reply->isComplete(); }, 5000))
                continue;
            // A fixed format without alpha lets callers compare pixel values directly.
            last = reply->image().convertToFormat(QImage::Format_RGB32);
            if (!last.isNull() && check(last))
                return last;
        }
        return last;
    }

private:
    Qt3DRender::QRenderCapture *capture = nullptr;
};

// Gives each test a new model with its own 3D settings, but opens the view only on request through
// open(). A test can therefore prepare settings and elements first, or add them while the view is
// listening.
class ProjectView : public ::testing::Test
{
protected:
    void SetUp() override
    {
        if (!haveDisplay())
            GTEST_SKIP() << "no display: run under xvfb-run";
        ConfigFileHandler::getInstance()->setQString("View3D_SkyDomeImage", " ");
        pm = ProjectManager::getInstance();
        // The project manager is a singleton that survives from test to test, so a controller set
        // by an earlier test is kept.
        if (!pm->getController())
            pm->setController(new MVCControllerBase);
        model = pm->requestNewModel();
        settings = std::make_shared<Element3DView>();
        // Switched off before the settings reach the model, so a view opened later never starts
        // with the sky dome.
        settings->setSkyDome(false);
        model->addElement(settings, false);
    }

    // The order matters: pending events run while the view exists, the view is unregistered before
    // it is destroyed so that the model keeps no dangling pointer, and only then is the project
    // closed. Clearing the index and the handler stops them from leaking into the next test.
    void TearDown() override
    {
        if (IsSkipped())
            return;
        settle();
        // Null when a test never opened a view or has already closed it itself.
        if (viewer)
            model->unregisterView(viewer.get());
        viewer.reset();
        settle(100);
        pm->closeProject();
        pm->setVYXx(nullptr);
        pm->setKtpHandler(nullptr);
    }

    // The view as the project manager opens it, registered on the model.
    MVCViewer3D *open()
    {
        // Elements put into the model before this call reach the view through the updates below;
        // those added later arrive directly, because the view is registered by then.
        viewer = std::make_unique<MVCViewer3D>();
        viewer->setActionOverlay(true);
        viewer->enablePointCloud(true);
        viewer->setModel(model);
        model->registerView(viewer.get());
        // As the project manager does: the grid is fitted first, then the new
        // view hears of every element.
        for (const auto &grid : model->getElementsOfType(ElementType::Grid))
            model->addElement(grid, false);
        model->updateElements({});
        settle();
        return viewer.get();
    }

    // The rectangle is centred on zero and the origin is kept apart from it: size 100 gives a
    // rectangle from -50 to 50 on both axes, wherever the origin lies. Adding the grid notifies an
    // open view at once, so a test can check the result straight away.
    std::shared_ptr<ElementGrid> addGrid(double size, cv::Mat origin, double step = 10)
    {
        auto grid = std::make_shared<ElementGrid>();
        grid->setRect(QRectF(-size / 2, -size / 2, size, size));
        grid->setStep(step);
        grid->setOrigin(origin);
        model->addElement(grid, false);
        return grid;
    }

    // The converter's project of the two-scan sample, read into the model as
    // the main window opens a project; its scans.
    QList<std::shared_ptr<ElementScan>> importConvertedSample(const TempFolder &folder)
    {
        // Both tools run to completion before the next step, as execute blocks and returns the
        // exit code. EXPECT is used because the fatal ASSERT macros need a function returning
        // void; a project that cannot be read is reported to the caller as an empty list.
        const QString ptx = folder.file("room.ptx");
        EXPECT_EQ(QProcess::execute(vyxtest::besideTests(VYX_MAKESAMPLE_EXE), {ptx, "60", "120"}),
                  0);
        const QString ktp = folder.file("proj/room.ktp");
        EXPECT_EQ(QProcess::execute(vyxtest::besideTests(VYX_CONVERTER_EXE),
                                    {"-c", "-i", ptx, "-o", ktp}),
                  0);
        auto handler = std::make_shared<KtpFileHandler>();
        if (!handler->readXMLFile(ktp) || handler->getScanSourcePaths().isEmpty())
            return {};
        // The project file only names its scan sources; the scans come from the index file that
        // the first of these paths leads to.
        auto index = std::make_shared<vyx::VYXx>();
        if (!index->readXMLFile(handler->getScanSourcePaths().first()))
            return {};
        pm->setKtpHandler(handler);
        pm->setVYXx(index);
        // Views are kept quiet during the three imports. Updates must be enabled again before the
        // grid is adjusted, so that later changes are announced.
        model->setViewUpdateEnabled(false);
        pm->importRegistrationTag(index);
        pm->importScansTag(index);
        pm->importGeodeticsTag(index);
        model->setViewUpdateEnabled(true);
        pm->adjustGrid();
        QList<std::shared_ptr<ElementScan>> scans;
        for (const auto &e : model->getElementsOfType(ElementType::Scan))
            if (auto scan = std::dynamic_pointer_cast<ElementScan>(e))
                scans << scan;
        return scans;
    }

    // Whether every given scan has blocks with points in the view's streaming.
    bool streamed(const QList<std::shared_ptr<ElementScan>> &scans)
    {
        // Meant to be polled from waitFor, since blocks and their meshes appear over time. One
        // block with a mesh is enough for a scan, a scan without blocks fails, and an empty list
        // of scans counts as streamed.
        Qt3DPointCloudUpdater *updater = viewer->getPointCloudManager()->getUpdater();
        for (const auto &scan : scans) {
            const QList<Qt3DPointCloudBlockEntity *> blocks = updater->getBlocks(scan);
            if (blocks.isEmpty() ||
                std::none_of(blocks.begin(), blocks.end(), [](auto *b) { return b->hasMesh(); }))
                return false;
        }
        return true;
    }

    std::shared_ptr<ProjectManager> pm;
    // Obtained from the project manager; the fixture never deletes it.
    MVCModelBase *model = nullptr;
    std::shared_ptr<Element3DView> settings;
    std::unique_ptr<MVCViewer3D> viewer;
};

// Items made by createViewItem belong to the caller, so the test deletes them or holds them in a
// unique_ptr. Locals go before TearDown runs, hence while the viewer and its shared meshes and
// materials still exist.
TEST_F(ProjectView, EntitiesOfPointElements)
{
    open();
    addGrid(100, (cv::Mat_<double>(4, 1) << 10, 20, 0, 1));
    // The origin motion is the inverse shift: an origin at (10, 20, 0) moves the scene by (-10,
    // -20, 0), which keeps coordinates near zero.
    ASSERT_EQ(cv::norm(viewer->getPointCloudManager()->getOriginMotion(), translation(-10, -20, 0)),
              0.0);

    auto gp = std::make_shared<ElementGeodeticPoint>();
    gp->setName("GP1");
    gp->setPosition((cv::Mat_<double>(4, 1) << 10, 20, 5, 1));
    Qt3DCore::QEntity *point = viewer->createViewItem(gp);
    ASSERT_NE(point, nullptr);
    Qt3DCore::QTransform *t = Qt3DExtrasKT::getTransform(point);
    EXPECT_FLOAT_EQ(t->scale(), 0.15f);
    // Project position (10, 20, 5) less the origin (10, 20, 0) gives (0, 0, 5).
    EXPECT_EQ(t->translation(), QVector3D(0, 0, 5));
    // The mesh is the viewer's shared unit sphere, compared by address; the size comes only from
    // the transform's scale.
    EXPECT_EQ(point->components()[0], viewer->getObjectBuffer()->getUnitSphere());
    EXPECT_EQ(labelTexts(point), QStringList{"GP1"});
    delete point;
    // An invisible element gets no entity at all, rather than a disabled one.
    gp->setVisible(false);
    EXPECT_EQ(viewer->createViewItem(gp), nullptr);

    auto hp = std::make_shared<ElementHeightPoint>();
    hp->setName("HP");
    hp->setNumber(7);
    hp->setTextVisible(true);
    hp->setInterpolation(1);
    hp->setPoint3d((cv::Mat_<double>(4, 1) << 11, 21, 1, 1));
    hp->setNormal((cv::Mat_<double>(4, 1) << 0, 0, 1, 0));
    std::unique_ptr<Qt3DCore::QEntity> height(viewer->createViewItem(hp));
    ASSERT_NE(height, nullptr);
    EXPECT_EQ(Qt3DExtrasKT::getTransform(height.get())->translation(), QVector3D(1, 1, 1));
    // The label joins name and number with a bar.
    EXPECT_TRUE(labelTexts(height.get()).contains("HP|7"));
    // The object buffer hands out the same material for the same colours, so comparing pointers
    // compares colours. The first colour is the second at half strength, rounded down: 255 / 2 is
    // 127.
    EXPECT_TRUE(height->components().contains(
        viewer->getObjectBuffer()->getPhongMaterial(QColor(127, 0, 0, 255), QColor(Qt::red), 0)))
        << "an invalid interpolation is red";

    // Under a scan the point is placed in the scan's own frame.
    auto scan = std::make_shared<ElementScan>();
    scan->setMotion(translation(100, 0, 0));
    scan->addChild(hp);
    // In the scan's frame x is 11 - 100 = -89, while y and z stay 21 and 1. The grid origin is not
    // subtracted here, because the point becomes a child of the scan entity, which already carries
    // that shift.
    height.reset(viewer->createViewItem(hp));
    EXPECT_EQ(Qt3DExtrasKT::getTransform(height.get())->translation(), QVector3D(-89, 21, 1));
}

TEST_F(ProjectView, EntitiesOfVectorsMeshesAndFeatures)
{
    open();
    auto config = ConfigFileHandler::getInstance();
    config->setDouble("Vectorizer_PointSize", 3);
    const std::shared_ptr<colorSetting> palette = config->getColorSetting(false);

    // A point's shape depends on how many lines hold it: the one under both lines becomes a cube,
    // the one under a single line a sphere.
    auto lineA = std::make_shared<ElementVecLine>();
    auto lineB = std::make_shared<ElementVecLine>();
    auto shared = std::make_shared<ElementVecPoint>();
    auto single = std::make_shared<ElementVecPoint>();
    shared->setPosition(1, 2, 3);
    single->setPosition(4, 5, 6);
    lineA->addChild(shared);
    lineB->addChild(shared);
    lineA->addChild(single);
    std::unique_ptr<Qt3DCore::QEntity> cube(viewer->createViewItem(shared));
    std::unique_ptr<Qt3DCore::QEntity> sphere(viewer->createViewItem(single));
    EXPECT_TRUE(qobject_cast<Qt3DExtras::QCuboidMesh *>(cube->components()[0]));
    EXPECT_TRUE(qobject_cast<Qt3DExtras::QSphereMesh *>(sphere->components()[0]));
    // The configured point size 3 gives a scale of 0.03, a hundredth of the setting.
    EXPECT_FLOAT_EQ(Qt3DExtrasKT::getTransform(cube.get())->scale(), 0.03f);
    // Colours are chosen when the entity is made, so a changed selection shows only in a newly
    // created item.
    single->setSelected(true);
    sphere.reset(viewer->createViewItem(single));
    EXPECT_EQ(sphere->components()[1],
              viewer->getObjectBuffer()->getPhongMaterial(palette->colors[37], QColor(), 0));

    // At this point the line has exactly two children, the shared and the single point, which is
    // what it needs to be drawn. Being marked selects palette entry 39.
    lineA->setProjectionMatrix(cv::Mat::eye(4, 4, CV_64F));
    lineA->setMarked(true);
    std::unique_ptr<Qt3DCore::QEntity> line(viewer->createViewItem(lineA));
    ASSERT_NE(line, nullptr);
    EXPECT_EQ(line->components()[1],
              viewer->getObjectBuffer()->getLineMaterial(palette->colors[39]));
    lineA->addChild(std::make_shared<ElementVecPoint>());
    EXPECT_EQ(viewer->createViewItem(lineA), nullptr) << "three points are no line";

    auto mesh = std::make_shared<ElementMesh>();
    // Odd values show the rounding of the darker colour: 201, 100 and 51 are halved to 100, 50 and
    // 25.
    mesh->setColor3d(QColor(201, 100, 51, 255));
    auto m = std::make_shared<Mesh>();
    auto t = std::make_shared<Triangle>();
    t->vertexA = (cv::Mat_<double>(4, 1) << 0, 0, 0, 1);
    t->vertexB = (cv::Mat_<double>(4, 1) << 1, 0, 0, 1);
    t->vertexC = (cv::Mat_<double>(4, 1) << 0, 1, 0, 1);
    m->triangles.append({t});
    mesh->setMesh(m);
    std::unique_ptr<Qt3DCore::QEntity> surface(viewer->createViewItem(mesh));
    ASSERT_NE(surface, nullptr);
    EXPECT_TRUE(qobject_cast<Qt3DTriangleMesh *>(surface->components()[0]));
    EXPECT_EQ(surface->components()[1],
              viewer->getObjectBuffer()->getPhongMaterial(QColor(100, 50, 25, 255),
                                                          QColor(201, 100, 51, 255), 0));
    // Without triangles there is nothing to draw, so the result is null and not an empty entity.
    mesh->setMesh(nullptr);
    EXPECT_EQ(viewer->createViewItem(mesh), nullptr);

    EXPECT_EQ(viewer->createViewItem(std::make_shared<ElementSphereFeature>()), nullptr);
}

// A square outline in the plane's 2D frame and the same square in 3D.
std::shared_ptr<ElementPlaneFeature> squarePlane(int outlinePoints)
{
    // Builds the outline twice: flat as (x, y, 0), and in space as (x, 5, y), so the square stands
    // upright at y = 5. Both lists repeat the first corner at the end to close the ring, which
    // makes five points for four corners.
    auto plane = std::make_shared<ElementPlaneFeature>();
    QList<cv::Mat> flat, outline;
    const double xy[5][2] = {{0, 0}, {2, 0}, {2, 2}, {0, 2}, {0, 0}};
    for (const auto &p : xy) {
        flat << cv::createHomPoint(p[0], p[1], 0, 1);
        outline << cv::createHomPoint(p[0], 5, p[1], 1);
    }
    // Only the 3D outline is shortened; the flat list keeps its five points, so a small argument
    // makes the two lists disagree.
    while (outline.size() > outlinePoints)
        outline.removeLast();
    plane->setPointList(flat);
    plane->setOutline(outline);
    return plane;
}

TEST_F(ProjectView, PlaneFeatureLiesOnItsOutlineOrIsLeftOut)
{
    open();
    auto plane = squarePlane(5);
    plane->setSelected(true);
    std::unique_ptr<Qt3DCore::QEntity> entity(viewer->createViewItem(plane));
    ASSERT_NE(entity, nullptr);
    auto *mesh = qobject_cast<Qt3DTriangleMesh *>(entity->components()[0]);
    ASSERT_NE(mesh, nullptr);
    const QByteArray bytes = mesh->getVertexBuffer()->data();
    // Without this check an empty buffer would skip the loop below and the test would pass without
    // looking at a vertex.
    ASSERT_GE(bytes.size(), 24);
    // A vertex takes 24 bytes, that is six floats beginning with the position, so index v * 6 + 1
    // is its y. It must be 5, the plane's 3D position, and not the 0 that the flat points would
    // give.
    const auto *f = reinterpret_cast<const float *>(bytes.constData());
    for (int v = 0; v < bytes.size() / 24; ++v)
        EXPECT_FLOAT_EQ(f[v * 6 + 1], 5.f) << "every vertex on the 3D outline";
    const std::shared_ptr<colorSetting> palette =
        ConfigFileHandler::getInstance()->getColorSetting(false);
    // A selected plane takes palette entry 0; the material pairs it with the same colour at half
    // strength.
    const QColor red = palette->colors[0];
    EXPECT_EQ(entity->components()[1],
              viewer->getObjectBuffer()->getPhongMaterial(
                  QColor(red.red() / 2, red.green() / 2, red.blue() / 2, 255), red, 0));

    // An outline of fewer points than the triangulation has no mesh.
    EXPECT_EQ(viewer->createViewItem(squarePlane(2)), nullptr);
}

// The grid lies far from zero, yet the expected positions do not contain its origin, because the
// scene is shifted so that the origin is at (0, 0, 0). The camera stands 200 away, the size of the
// grid.
TEST_F(ProjectView, HomeViewsLookAtTheGridOrigin)
{
    open();
    addGrid(200, (cv::Mat_<double>(4, 1) << 1000, 2000, 300, 1));
    Qt3DRender::QCamera *camera = viewer->getCamera();
    // The tolerance absorbs float rounding in positions and normalized directions.
    auto near = [](QVector3D a, QVector3D b) { return (a - b).length() < 0.01f; };

    viewer->homeView(Qt3DViewerBase::HOME_TOP);
    EXPECT_TRUE(near(camera->position(), QVector3D(0, 0, 200)));
    EXPECT_TRUE(near(camera->viewVector().normalized(), QVector3D(0, 0, -1)));
    viewer->homeView(Qt3DViewerBase::HOME_FRONT);
    EXPECT_TRUE(near(camera->position(), QVector3D(0, -200, 0)));
    EXPECT_TRUE(near(camera->viewVector().normalized(), QVector3D(0, 1, 0)));
    viewer->homeView(Qt3DViewerBase::HOME_ALL);
    // The overview keeps the same distance: 100² + 100² + 141.42² is 40000, whose root is 200.
    // Divided by that length, the direction to the origin is (0.5, 0.5, -0.7071).
    EXPECT_TRUE(near(camera->position(), QVector3D(-100, -100, 141.42136f)));
    EXPECT_TRUE(near(camera->viewVector().normalized(), QVector3D(0.5f, 0.5f, -0.70710677f)));

    // The key H goes home whatever the modifiers.
    viewer->homeView(Qt3DViewerBase::HOME_TOP);
    QKeyEvent key(QEvent::KeyPress, Qt::Key_H, Qt::ShiftModifier | Qt::ControlModifier);
    EXPECT_TRUE(viewer->onActionButton(&key));
    EXPECT_TRUE(near(camera->position(), QVector3D(-100, -100, 141.42136f)));
}

// At namespace scope because a Qt message handler is a plain function and cannot capture a local
// counter.
int homeAllLines = 0;
// Counts the log line of the overview. While installed it replaces the usual output, so other
// messages are dropped.
void countHomeAll(QtMsgType, const QMessageLogContext &, const QString &message)
{
    if (message.contains(QLatin1String("MVCViewer3D - Home All")))
        ++homeAllLines;
}

TEST_F(ProjectView, HomeViewWaitsForTheGridWithOneRetry)
{
    open();
    // Repeated requests without a grid must share one pending retry; if each started its own, the
    // count below would be up to twenty.
    for (int i = 0; i < 20; ++i)
        viewer->homeView(Qt3DViewerBase::HOME_TOP);
    EXPECT_TRUE(viewer->isHomeRetryPending());
    settle(200);
    EXPECT_TRUE(viewer->isHomeRetryPending()) << "still waiting without a grid";

    // Reset and installed before the grid is added, because the retry may run as soon as events
    // are processed again.
    homeAllLines = 0;
    QtMessageHandler previous = qInstallMessageHandler(countHomeAll);
    addGrid(200, (cv::Mat_<double>(4, 1) << 0, 0, 0, 1));
    const bool done = qt3dtest::waitFor([&] { return !viewer->isHomeRetryPending(); }, 2000);
    // Waits on after the first retry, so that a surplus one would still be counted.
    settle(200);
    // Restored before the ASSERT, which returns on failure and would otherwise leave the counting
    // handler installed for later tests.
    qInstallMessageHandler(previous);
    ASSERT_TRUE(done);
    EXPECT_EQ(homeAllLines, 1) << "one retry, not one per request";
    const QVector3D p = viewer->getCamera()->position();
    EXPECT_LT((p - QVector3D(-100, -100, 141.42136f)).length(), 0.01f)
        << "the retry goes to the overview, not the top view asked for";
}

TEST_F(ProjectView, ReplacedAndRemovedEntitiesAreDeleted)
{
    open();
    addGrid(100, (cv::Mat_<double>(4, 1) << 0, 0, 0, 1));
    auto gp = std::make_shared<ElementGeodeticPoint>();
    gp->setPosition((cv::Mat_<double>(4, 1) << 1, 2, 3, 1));
    model->addElement(gp, false);
    // A QPointer turns null when its object is destroyed, so it shows a real deletion and not just
    // a removal from the view's map.
    QPointer<Qt3DCore::QEntity> first = viewer->getEntity(gp);
    ASSERT_FALSE(first.isNull());
    // Counts the whole scene tree, including helper entities, so a replaced entity left behind
    // under the root would raise it.
    const int count = entityCount(viewer->getRootEntity());
    for (int i = 0; i < 10; ++i)
        model->addElement(gp, false);
    EXPECT_TRUE(first.isNull()) << "the replaced entity is gone";
    EXPECT_EQ(entityCount(viewer->getRootEntity()), count);
    // The two are the grid and the point; helper entities are not in this count.
    EXPECT_EQ(viewer->getEntityCount(), 2);

    QPointer<Qt3DCore::QEntity> last = viewer->getEntity(gp);
    model->removeElements({gp});
    EXPECT_TRUE(last.isNull());
    EXPECT_EQ(viewer->getEntity(gp), nullptr);
}

// Scan entities belong to the point cloud manager, so the view must neither replace them on an
// update nor delete them as it does its own entities. Height points hang under their scan's entity
// and disappear with it.
TEST_F(ProjectView, ScanEntitiesStayTheManagersAndCarryTheirPoints)
{
    QTemporaryDir dir;
    std::shared_ptr<ElementScan> scan = qt3dtest::writeLevelOfDetailScan(dir.path());
    ASSERT_NE(scan, nullptr);
    scan->setMotion(translation(5, 0, 0));
    open();
    addGrid(100, (cv::Mat_<double>(4, 1) << 0, 0, 0, 1));
    auto hp = std::make_shared<ElementHeightPoint>();
    hp->setPoint3d((cv::Mat_<double>(4, 1) << 6, 0, 0, 1));
    scan->addChild(hp);
    // Passing true takes the children along: the height point is never added by itself, yet has an
    // entity afterwards.
    model->addElement(scan, true);
    Qt3DCore::QEntity *scanEntity = viewer->getEntity(scan);
    ASSERT_NE(scanEntity, nullptr);
    EXPECT_EQ(scanEntity, viewer->getPointCloudManager()->getScanEntity(scan));
    EXPECT_EQ(scanEntity->parentNode(), viewer->getRootEntity());
    ASSERT_NE(viewer->getEntity(hp), nullptr);
    EXPECT_EQ(viewer->getEntity(hp)->parentNode(), scanEntity) << "the point moves with its scan";

    model->addElement(scan, false);
    EXPECT_EQ(viewer->getEntity(scan), scanEntity) << "an updated scan keeps its entity";

    // The scan goes with the points hung under it; nothing is deleted twice.
    model->removeElements({scan});
    EXPECT_EQ(viewer->getEntity(scan), nullptr);
    EXPECT_EQ(viewer->getEntity(hp), nullptr);
    model->removeElements({hp});
}

// Positions are computed relative to the origin when an entity is made, so a moved origin makes
// the existing ones wrong and the view drops them. Re-adding a grid with the same origin must not
// cost the view its entities.
TEST_F(ProjectView, GridOriginChangeClearsTheViewOnce)
{
    open();
    auto grid = addGrid(100, (cv::Mat_<double>(4, 1) << 0, 0, 0, 1));
    auto gp = std::make_shared<ElementGeodeticPoint>();
    gp->setPosition((cv::Mat_<double>(4, 1) << 1, 2, 3, 1));
    model->addElement(gp, false);
    ASSERT_NE(viewer->getEntity(gp), nullptr);

    model->addElement(grid, false);
    EXPECT_NE(viewer->getEntity(gp), nullptr) << "the same origin clears nothing";

    grid->setOrigin((cv::Mat_<double>(4, 1) << 50, 0, 0, 1));
    model->addElement(grid, false);
    // The point stays gone after this call, as it is not added again; the grid itself has an
    // entity at the new origin.
    EXPECT_EQ(viewer->getEntity(gp), nullptr);
    EXPECT_NE(viewer->getEntity(grid), nullptr);
    EXPECT_TRUE(
        cv::isSameMat(viewer->getPointCloudManager()->getOriginMotion(), grid->getOriginShift()));
}

// The return value of onActionButton tells whether the key was handled; a plain D and Escape are
// not.
TEST_F(ProjectView, KeysToggleGridSkyDomeAndPointClouds)
{
    QTemporaryDir dir;
    std::shared_ptr<ElementScan> withIndex = qt3dtest::writeLevelOfDetailScan(dir.path());
    ASSERT_NE(withIndex, nullptr);
    auto without = std::make_shared<ElementScan>();
    without->setShown3D(true);
    model->addElement(withIndex, false);
    model->addElement(without, false);
    open();
    auto grid = addGrid(100, (cv::Mat_<double>(4, 1) << 0, 0, 0, 1));
    Qt3DCore::QEntity *gridEntity = viewer->getEntity(grid);
    ASSERT_NE(gridEntity, nullptr);

    QKeyEvent g(QEvent::KeyPress, Qt::Key_G, Qt::NoModifier);
    EXPECT_TRUE(viewer->onActionButton(&g));
    EXPECT_FALSE(gridEntity->isEnabled());

    // Changed on the settings alone, without telling the view, so the sky dome key has to bring
    // the grid back itself.
    settings->setShowGrid(false);
    QKeyEvent altD(QEvent::KeyPress, Qt::Key_D, Qt::AltModifier);
    EXPECT_TRUE(viewer->onActionButton(&altD));
    EXPECT_TRUE(settings->getSkyDome());
    EXPECT_TRUE(settings->getShowGrid()) << "the sky dome brings the grid";
    EXPECT_TRUE(gridEntity->isEnabled());
    // The second press removes only the sky dome; the grid that came with it stays.
    EXPECT_TRUE(viewer->onActionButton(&altD));
    EXPECT_FALSE(settings->getSkyDome());
    EXPECT_TRUE(settings->getShowGrid());
    QKeyEvent plainD(QEvent::KeyPress, Qt::Key_D, Qt::NoModifier);
    EXPECT_FALSE(viewer->onActionButton(&plainD));

    QKeyEvent c(QEvent::KeyPress, Qt::Key_C, Qt::NoModifier);
    EXPECT_TRUE(viewer->onActionButton(&c));
    EXPECT_FALSE(withIndex->isShown3D());
    EXPECT_TRUE(without->isShown3D()) << "a scan without index is left alone";

    QKeyEvent escape(QEvent::KeyPress, Qt::Key_Escape, Qt::NoModifier);
    EXPECT_FALSE(viewer->onActionButton(&escape));
}

TEST_F(ProjectView, ControllerSpeedAndFieldOfViewFollowTheSettings)
{
    // Set before the view opens, so the values have to be picked up on opening; value 1 selects
    // the orbital controller.
    settings->setController(1);
    settings->setZoomSpeed(2);
    settings->setFOV(60);
    auto grid = std::make_shared<ElementGrid>();
    grid->setRect(QRectF(0, 0, 200, 300));
    model->addElement(grid, false);
    open();
    auto *controller = qobject_cast<QCamera3DViewController *>(viewer->getCameraController());
    ASSERT_NE(controller, nullptr);
    EXPECT_TRUE(qobject_cast<QCamera3DViewOrbitalController *>(controller));
    // The speed scales with the grid: zoom speed 2 times the side of 300 gives 600.
    EXPECT_FLOAT_EQ(controller->linearSpeed(), 600.f);
    EXPECT_FLOAT_EQ(viewer->getCamera()->fieldOfView(), 60.f);
}

// The project on screen: grid lines, the scan's points and its position
// marker where the scan's pose puts them.
TEST_F(ProjectView, ShownProjectDrawsGridPointsAndMarker)
{
    QTemporaryDir dir;
    std::shared_ptr<ElementScan> scan = qt3dtest::writeLevelOfDetailScan(dir.path());
    ASSERT_NE(scan, nullptr);
    scan->setMotion(translation(-4, -6, 0));
    scan->setColor(QColor(0, 255, 0));
    scan->setRegStatus(REGSTATUS_REGISTERED);
    settings->setPointSizeMode(0);
    settings->setPointSize(4);
    open();
    Capture capture(viewer.get());
    // With a black background, brightness alone tells drawn pixels from empty ones.
    viewer->getWindow()->forwardRenderer->setClearColor(Qt::black);
    viewer->resize(402, 402);
    viewer->show();
    ASSERT_TRUE(qt3dtest::waitFor([&] { return viewer->getWindow()->isExposed(); }, 5000));
    // Size 20 and step 2 put lines on the even coordinates from -10 to 10, so (5, 5) lies between
    // lines both ways, and (6, 5) touches only the line x = 6.
    addGrid(20, (cv::Mat_<double>(4, 1) << 0, 0, 0, 1), 2);
    model->addElement(scan, false);
    // A pending retry moves the camera by itself, so it has to be over before the view is set and
    // points are projected.
    ASSERT_TRUE(qt3dtest::waitFor([&] { return !viewer->isHomeRetryPending(); }, 2000));
    viewer->homeView(Qt3DViewerBase::HOME_ALL);
    Qt3DPointCloudUpdater *updater = viewer->getPointCloudManager()->getUpdater();
    ASSERT_TRUE(qt3dtest::waitFor([&] {
        const QList<Qt3DPointCloudBlockEntity *> blocks = updater->getBlocks(scan);
        return !blocks.isEmpty() &&
               std::all_of(blocks.begin(), blocks.end(), [](auto *b) { return b->hasMesh(); });
    }));

    Qt3DRender::QCamera *camera = viewer->getCamera();
    // Projects a scene point to the range -1 to 1 and then to pixels. Image rows grow downwards,
    // so y is flipped: the middle (0, 0) of a 402 pixel image lands on (201, 201), and y = 1 on
    // row 0.
    auto pixel = [&](const QImage &image, QVector3D world) {
        const QVector3D ndc = (camera->projectionMatrix() * camera->viewMatrix()).map(world);
        return QPoint(int((ndc.x() + 1) / 2 * image.width()),
                      int((1 - ndc.y()) / 2 * image.height()));
    };
    // Searches a 5x5 square around the pixel, because thin lines and points can miss the computed
    // spot by rounding. Positions outside the image are skipped.
    auto litNear = [&](const QImage &image, QPoint at, const std::function<bool(QRgb)> &test) {
        for (int dx = -2; dx <= 2; ++dx)
            for (int dy = -2; dy <= 2; ++dy) {
                const QPoint p = at + QPoint(dx, dy);
                if (image.rect().contains(p) && test(image.pixel(p)))
                    return true;
            }
        return false;
    };
    auto bright = [](QRgb p) { return qGray(p) > 30; };
    // Green must be more than twice the other channels, so white or grey grid lines and points do
    // not pass as the marker.
    auto green = [](QRgb p) {
        return qGreen(p) > 60 && qGreen(p) > 2 * std::max(qRed(p), qBlue(p));
    };
    // The scan covers x in [0, 8), y in [0, 4) of its frame, [-4, 4) x [-6, -2)
    // here; its marker sits at its origin, seen from the home view's side.
    const QVector3D cloud(0, -4, 0.5f);
    const QVector3D marker(-4, -6, 0);
    const QVector3D lineOnly(6, 5, 0); // on the grid line x = 6, away from the scan
    const QVector3D empty(5, 5, 0);    // between grid lines
    // Waits only for things that must appear. The empty spot is dark even before anything is
    // drawn, so it proves something only when checked on this finished frame.
    const QImage image = capture.grabUntil([&](const QImage &i) {
        return litNear(i, pixel(i, cloud), bright) && litNear(i, pixel(i, marker), green) &&
               litNear(i, pixel(i, lineOnly), bright);
    });
    EXPECT_TRUE(litNear(image, pixel(image, cloud), bright)) << "scan points";
    EXPECT_TRUE(litNear(image, pixel(image, marker), green)) << "scan marker at the scan position";
    EXPECT_TRUE(litNear(image, pixel(image, lineOnly), bright)) << "grid line";
    EXPECT_FALSE(litNear(image, pixel(image, empty), bright)) << "background between the lines";
    viewer->hide();
}

// The converter's two-scan sample with its level-of-detail sets, opened as
// the main window opens a project: its points stream in, and each scan's
// marker sits where the scan's pose puts it.
TEST_F(ProjectView, ConvertedSampleShowsItsScansWhereTheirPosesPutThem)
{
    TempFolder folder;
    QList<std::shared_ptr<ElementScan>> scans;
    for (const auto &scan : importConvertedSample(folder)) {
        // The runner is called directly instead of on a thread pool, so the index can be checked
        // right after run() returns.
        LODScanRunner runner;
        runner.setElement(scan);
        runner.run();
        ASSERT_TRUE(scan->getLODIndex()) << scan->getName().toStdString();
        scan->setShown3D(true);
        scan->setRegStatus(REGSTATUS_REGISTERED);
        scan->setColor(QColor(0, 255, 0));
        scans << scan;
    }
    // A failed import gives an empty list and the loop above does nothing; this check catches it.
    ASSERT_EQ(scans.size(), 2);

    open();
    Capture capture(viewer.get());
    viewer->getWindow()->forwardRenderer->setClearColor(Qt::black);
    viewer->resize(402, 402);
    viewer->show();
    ASSERT_TRUE(qt3dtest::waitFor([&] { return viewer->getWindow()->isExposed(); }, 5000));
    ASSERT_TRUE(qt3dtest::waitFor([&] { return !viewer->isHomeRetryPending(); }, 2000));
    viewer->homeView(Qt3DViewerBase::HOME_ALL);
    ASSERT_TRUE(qt3dtest::waitFor([&] { return streamed(scans); }));

    // Each scan's entity, with its position marker, stands at the scan's pose
    // relative to the grid origin.
    const cv::Mat O = viewer->getPointCloudManager()->getOriginMotion();
    for (const auto &scan : scans) {
        Qt3DCore::QEntity *entity = viewer->getEntity(scan);
        ASSERT_NE(entity, nullptr);
        EXPECT_NE(entity->findChild<Qt3DPositionScanEntity *>(), nullptr);
        // Carries the scan's own origin (0, 0, 0) through its pose into project coordinates and
        // then through the grid shift into the scene, the right-hand matrix first.
        const cv::Mat at = O * scan->getMotion() * cv::createHomPoint(0, 0, 0, 1);
        const QVector3D expected(float(at.at<double>(0)), float(at.at<double>(1)),
                                 float(at.at<double>(2)));
        EXPECT_LT((Qt3DExtrasKT::getTransform(entity)->translation() - expected).length(), 1e-3f)
            << scan->getName().toStdString();
    }
    const QImage withPoints =
        capture.grabUntil([](const QImage &i) { return qGray(i.pixel(0, 0)) < 10; });

    // The key C hides the clouds: what changes on screen are the points.
    QKeyEvent c(QEvent::KeyPress, Qt::Key_C, Qt::NoModifier);
    ASSERT_TRUE(viewer->onActionButton(&c));
    // Counts the pixels that changed against the frame with points. The camera is not moved
    // between the two captures, so the hidden clouds account for the difference.
    auto differing = [&](const QImage &i) {
        int n = 0;
        for (int y = 0; y < i.height(); ++y)
            for (int x = 0; x < i.width(); ++x)
                n += withPoints.pixel(x, y) != i.pixel(x, y) ? 1 : 0;
        return n;
    };
    const QImage withoutPoints =
        capture.grabUntil([&](const QImage &i) { return differing(i) > 500; });
    EXPECT_GT(differing(withoutPoints), 500) << "the scans' points were drawn";
    viewer->hide();
    // Closed while its folder still exists: closing saves the registration.
    model->unregisterView(viewer.get());
    // Leaves the pointer null, so TearDown does not unregister the view a second time.
    viewer.reset();
    pm->closeProject();
    pm->setVYXx(nullptr);
    pm->setKtpHandler(nullptr);
}

// A project opened without any level-of-detail cache: nothing else flags
// its scans or builds their caches, so the view used to show the grid alone.
// Placed scans are built and streamed; a disabled one is left alone.
TEST_F(ProjectView, PlacedScansWithoutCacheAreBuiltAndStreamedWhenTheViewOpens)
{
    TempFolder folder;
    const QList<std::shared_ptr<ElementScan>> scans = importConvertedSample(folder);
    ASSERT_EQ(scans.size(), 2);
    // Checks the starting point: with an index or the 3D flag already present, the streaming below
    // would prove nothing about the view building them. The scans do need a motion, as only placed
    // ones are considered.
    for (const auto &scan : scans) {
        ASSERT_FALSE(scan->getLODIndex());
        ASSERT_FALSE(scan->isShown3D());
        ASSERT_FALSE(scan->getMotion().empty());
    }
    scans[0]->setRegStatus(REGSTATUS_REGISTERED);
    // The flags combine, so this scan is registered and disabled at once, and being disabled must
    // win.
    scans[1]->setRegStatus(REGSTATUS_REGISTERED | REGSTATUS_DISABLED);

    open();
    viewer->resize(402, 402);
    viewer->show();
    ASSERT_TRUE(qt3dtest::waitFor([&] { return viewer->getWindow()->isExposed(); }, 5000));
    ASSERT_TRUE(qt3dtest::waitFor([&] { return !viewer->isHomeRetryPending(); }, 2000));
    viewer->homeView(Qt3DViewerBase::HOME_ALL);
    EXPECT_TRUE(qt3dtest::waitFor([&] { return streamed({scans[0]}); }));
    EXPECT_TRUE(scans[0]->isShown3D());
    EXPECT_TRUE(scans[0]->getLODIndex());
    // Waits for the background build to end before looking at the second scan; checked earlier, a
    // missing index could just mean that it was not built yet.
    ASSERT_TRUE(qt3dtest::waitFor([] { return !CloudLODTask::getInstance()->isRunning(); }));
    EXPECT_EQ(viewer->getPendingCloudCount(), 0);
    EXPECT_FALSE(scans[1]->isShown3D());
    EXPECT_FALSE(scans[1]->getLODIndex());
    viewer->hide();
    model->unregisterView(viewer.get());
    viewer.reset();
    pm->closeProject();
    pm->setVYXx(nullptr);
    pm->setKtpHandler(nullptr);
}

// A project view and a bubble view shown together: each draws the unit
// sphere of its own scene.
TEST_F(ProjectView, ProjectAndBubbleViewDrawTheirSharedMeshesTogether)
{
    open();
    Capture projectCapture(viewer.get());
    viewer->getWindow()->forwardRenderer->setClearColor(Qt::black);
    addGrid(20, (cv::Mat_<double>(4, 1) << 0, 0, 0, 1), 5);
    auto gp = std::make_shared<ElementGeodeticPoint>();
    gp->setPosition((cv::Mat_<double>(4, 1) << 0, 0, 0, 1));
    model->addElement(gp, false);
    viewer->resize(202, 202);
    viewer->show();

    // A local, so it is destroyed with its scene before TearDown closes the project.
    MVCPanoViewer3D bubble;
    Capture bubbleCapture(&bubble);
    cv::Mat pano(64, 128, CV_8UC3, cv::Scalar(200, 200, 200));
    bubble.createPanoSphere(pano);
    bubble.resize(202, 202);
    bubble.show();
    ASSERT_TRUE(qt3dtest::waitFor(
        [&] { return viewer->getWindow()->isExposed() && bubble.getWindow()->isExposed(); }, 5000));
    Qt3DRender::QCamera *camera = viewer->getCamera();
    // Two units above the point, looking straight down, which puts its sphere in the middle of the
    // image. The up vector is Y, because Z would be parallel to the viewing direction.
    camera->setPosition(QVector3D(0, 0, 2));
    camera->setViewCenter(QVector3D(0, 0, 0));
    camera->setUpVector(QVector3D(0, 1, 0));

    auto centre = [](const QImage &i) { return i.pixel(i.width() / 2, i.height() / 2); };
    // The point's sphere (or the trackball over it) and the grey panorama.
    const QImage project =
        projectCapture.grabUntil([&](const QImage &i) { return qGray(centre(i)) > 40; });
    const QImage inside =
        bubbleCapture.grabUntil([&](const QImage &i) { return qGray(centre(i)) > 100; });
    EXPECT_GT(qGray(centre(project)), 40);
    EXPECT_GT(qGray(centre(inside)), 100);
    // Each view keeps its own buffer of shared meshes, as a Qt 3D node can belong to only one
    // scene.
    EXPECT_NE(viewer->getObjectBuffer(), bubble.getObjectBuffer());
    bubble.hide();
    viewer->hide();
    settle();
}

} // namespace
