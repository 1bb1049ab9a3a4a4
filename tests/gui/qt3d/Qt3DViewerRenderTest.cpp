// The 3D window and viewer base, and what the materials draw: round points,
// height clipping, the overwrite colour, wide lines and lit Phong surfaces,
// read back from the GPU and checked by colour. Needs a display (Xvfb).

#include "Qt3DFixtures.h"
#include "TestSupport.h"
#include "foundation/ConfigFileHandler.h"
#include "matrix/matrixhelp.h"
#include "qt3d/QColorizedPointCloudMaterial.h"
#include "qt3d/Qt3DAdvancedWindow.h"
#include "qt3d/Qt3DLineMesh.h"
#include "qt3d/Qt3DObjectBuffer.h"
#include "qt3d/Qt3DPointCloudBlockEntity.h"
#include "qt3d/Qt3DViewerBase.h"

#include <QGuiApplication>
#include <QImage>
#include <QPointer>
#include <QResizeEvent>
#include <QSignalSpy>
#include <Qt3DCore/QEntity>
#include <Qt3DCore/QTransform>
#include <Qt3DExtras/QForwardRenderer>
#include <Qt3DExtras/QSphereMesh>
#include <Qt3DRender/QCamera>
#include <Qt3DRender/QRenderCapture>
#include <Qt3DRender/QRenderSettings>

#include <gtest/gtest.h>

#include <cstring>

using Qt3DExtrasKT::Qt3DObjectBuffer;

namespace {

// Lets the render aspect finish the set-up it posts to the GUI thread; a
// viewer destroyed before that leaves the call to a renderer that is gone.
void settle()
{
    // The wait is a fixed 300 ms of event processing, since no condition is polled here.
    vyxtest::pumpEvents(300);
}

// The platform that was really loaded is asked, not the environment, so the answer holds however
// the program was started.
bool haveDisplay()
{
    return QGuiApplication::platformName() == QLatin1String("xcb");
}

// Base of the tests that create a real 3D window. Without an X display they are skipped instead of
// failing.
class ViewerWindow : public ::testing::Test
{
protected:
    void SetUp() override
    {
        if (!haveDisplay())
            GTEST_SKIP() << "no display: run under xvfb-run";
    }
    // Runs before the fixture's members are destroyed, so a viewer held by a derived fixture still
    // gets its pending calls delivered.
    void TearDown() override { settle(); }
};

TEST_F(ViewerWindow, ResizeSetsAspectAndPixelBounds)
{
    Qt3DViewerBase viewer;
    settle();
    Qt3DAdvancedWindow *window = viewer.getWindow();
    Qt3DRender::QCamera *camera = viewer.getCamera();
    QSignalSpy aspect(camera, &Qt3DRender::QCamera::aspectRatioChanged);
    // The events are sent straight to the window, which therefore need not be shown and gets
    // exactly these sizes.
    QResizeEvent first(QSize(800, 600), QSize());
    QCoreApplication::sendEvent(window, &first);
    EXPECT_FLOAT_EQ(camera->aspectRatio(), 1.3333334f);
    // The orthographic bounds are in pixels around the centre: 800 wide gives -400 to 400, 600
    // high gives -300 to 300.
    EXPECT_EQ(camera->left(), -400.f);
    EXPECT_EQ(camera->right(), 400.f);
    EXPECT_EQ(camera->bottom(), -300.f);
    EXPECT_EQ(camera->top(), 300.f);
    const int changes = aspect.count();
    // Spoils one bound so that the repeated event shows two things: the bounds are written again,
    // while the unchanged aspect ratio emits no signal.
    camera->setTop(1);
    QCoreApplication::sendEvent(window, &first);
    EXPECT_EQ(aspect.count(), changes) << "the same size sets no aspect ratio";
    EXPECT_EQ(camera->top(), 300.f);

    // A window folded to height zero would divide by zero; the ratio must stay finite and
    // positive.
    QResizeEvent folded(QSize(800, 0), QSize());
    QCoreApplication::sendEvent(window, &folded);
    EXPECT_TRUE(std::isfinite(camera->aspectRatio()));
    EXPECT_GT(camera->aspectRatio(), 0.f);
}

TEST_F(ViewerWindow, StartsWithTheStoredBackgroundAndTheDefaultCamera)
{
    auto config = ConfigFileHandler::getInstance();
    Qt3DViewerBase viewer;
    settle();
    const QColor first = viewer.getWindow()->forwardRenderer->clearColor();
    EXPECT_EQ(first.rgb(), QColor(45, 45, 100).rgb()) << "the default of a fresh configuration";
    // Red would come back only if the key were absent, so getting the clear colour proves that the
    // viewer stored its default.
    EXPECT_EQ(config->getQColor("Background3D", Qt::red).rgb(), first.rgb()) << "and stored";
    Qt3DRender::QCamera *camera = viewer.getCamera();
    // Moves the camera values away from their defaults first, so the checks after the reset cannot
    // pass on values that were never touched.
    camera->setPosition(QVector3D(5, 5, 5));
    camera->setViewCenter(QVector3D(1, 1, 1));
    camera->setFieldOfView(80);
    camera->setAspectRatio(2);
    // The background is changed in the configuration alone; the reset has to read it again from
    // there.
    config->setQColor("Background3D", QColor(1, 2, 3));
    viewer.resetCamera();
    EXPECT_EQ(viewer.getWindow()->forwardRenderer->clearColor().rgb(), QColor(1, 2, 3).rgb());
    EXPECT_EQ(camera->position(), QVector3D(0, 0, 20));
    EXPECT_EQ(camera->viewCenter(), QVector3D(0, 0, -10));
    EXPECT_EQ(camera->upVector(), QVector3D(0, 1, 0));
    EXPECT_EQ(camera->fieldOfView(), 45.f);
    EXPECT_FLOAT_EQ(camera->aspectRatio(), 16.f / 9.f);
}

TEST_F(ViewerWindow, ShowingTwiceCompletesTheFrameGraphOnce)
{
    Qt3DViewerBase viewer;
    viewer.resize(320, 240);
    viewer.show();
    ASSERT_TRUE(qt3dtest::waitFor([&] { return viewer.getWindow()->isExposed(); }, 5000));
    Qt3DAdvancedWindow *window = viewer.getWindow();
    // Taken after the first exposure, when the root has its two components. A second show that
    // added them again would raise the number.
    const int components = window->root->components().size();
    EXPECT_EQ(components, 2);
    window->hide();
    window->show();
    vyxtest::pumpEvents(300);
    EXPECT_EQ(window->root->components().size(), components);
}

TEST_F(ViewerWindow, SetRootEntityDetachesTheOldScene)
{
    Qt3DViewerBase viewer;
    settle();
    Qt3DAdvancedWindow *window = viewer.getWindow();
    Qt3DCore::QEntity *scene = window->userRoot;
    ASSERT_EQ(scene, viewer.getRootEntity());
    // Setting the scene that is already set must not detach it from the root.
    window->setRootEntity(scene);
    EXPECT_EQ(scene->parentNode(), window->root);
    // Null takes the scene out of the window without destroying it, as the calls on it below rely
    // on. It then has no parent until it is set again.
    window->setRootEntity(nullptr);
    EXPECT_FALSE(window->userRoot);
    EXPECT_FALSE(scene->parentNode());
    window->setRootEntity(scene);
    EXPECT_EQ(scene->parentNode(), window->root);
}

TEST_F(ViewerWindow, EveryViewerSceneHasItsOwnObjectBuffer)
{
    // Held by pointer so that it can be closed while the second viewer lives on.
    auto first = std::make_unique<Qt3DViewerBase>();
    Qt3DViewerBase second;
    settle();
    ASSERT_NE(first->getObjectBuffer(), second.getObjectBuffer());
    EXPECT_EQ(first->getObjectBuffer()->parentNode(), first->getRootEntity());
    EXPECT_EQ(second.getObjectBuffer()->parentNode(), second.getRootEntity());
    // A node finds the buffer of the scene it belongs to. The new entity hangs below the second
    // viewer's root, so it must get that viewer's buffer, and so must the camera.
    auto *inSecond = new Qt3DCore::QEntity(second.getRootEntity());
    EXPECT_EQ(Qt3DObjectBuffer::getInstance(inSecond), second.getObjectBuffer());
    EXPECT_EQ(Qt3DObjectBuffer::getInstance(second.getCamera()), second.getObjectBuffer());
    // The guarded pointer becomes null if the material is destroyed, which would happen if it
    // belonged to the first viewer.
    QPointer<Qt3DRender::QMaterial> material = second.getObjectBuffer()->getPointCloudMaterial();
    first.reset();
    EXPECT_EQ(second.getObjectBuffer()->parentNode(), second.getRootEntity())
        << "closing one view leaves the other's shared objects where they are";
    EXPECT_FALSE(material.isNull());
    // Without a node there is no scene to search, and the result must not be some viewer's own
    // buffer.
    EXPECT_NE(Qt3DObjectBuffer::getInstance(nullptr), second.getObjectBuffer());
}

// A shown viewer whose frames are read back.
class Rendered : public ViewerWindow
{
protected:
    // Builds a viewer with a black background and a capture node in its frame graph, then waits
    // until the window is on the screen and sets a known camera: ten units in front of the origin,
    // looking at it.
    void SetUp() override
    {
        ViewerWindow::SetUp();
        // The skip in the base class returns from that function alone, so it has to be asked for
        // here; otherwise a window would still be created without a display.
        if (IsSkipped())
            return;
        viewer = std::make_unique<Qt3DViewerBase>();
        Qt3DAdvancedWindow *window = viewer->getWindow();
        window->forwardRenderer->setClearColor(Qt::black);
        capture = new Qt3DRender::QRenderCapture();
        // The renderer becomes a child of the capture node, which then is the root of the active
        // frame graph. Both steps are needed for the captured image to contain what the renderer
        // draws.
        window->forwardRenderer->setParent(capture);
        window->renderSettings->setActiveFrameGraph(capture);
        viewer->resize(322, 242);
        viewer->show();
        ASSERT_TRUE(qt3dtest::waitFor([&] { return window->isExposed(); }, 5000));
        camera = viewer->getCamera();
        camera->setPosition(QVector3D(0, 0, 10));
        camera->setViewCenter(QVector3D(0, 0, 0));
        camera->setUpVector(QVector3D(0, 1, 0));
        // Set after the exposure, because the resize handling changes the aspect ratio too. The
        // window's actual size is used, which may differ from the one asked for.
        camera->lens()->setPerspectiveProjection(45, float(window->width()) / window->height(),
                                                 0.1f, 1000);
    }

    // Frames until check accepts one (the scene reaches the GPU a few frames
    // after it is built).
    QImage grabUntil(const std::function<bool(const QImage &)> &check)
    {
        // Tries up to 40 captures. The last image is returned even when check refused it, so the
        // caller's own expectations report what was wrong; it is null if no capture ever
        // completed.
        QImage last;
        for (int attempt = 0; attempt < 40; ++attempt) {
            // The caller owns the reply of a capture request, so it is freed at the end of each
            // attempt.
            QScopedPointer<Qt3DRender::QRenderCaptureReply> reply(capture->requestCapture());
            if (!qt3dtest::waitFor([&] { return reply->isComplete(); }, 5000))
                continue;
            // A format without alpha lets the checks compare colours alone, whatever alpha the
            // frame buffer holds.
            last = reply->image().convertToFormat(QImage::Format_RGB32);
            if (!last.isNull() && check(last))
                return last;
        }
        return last;
    }

    QPoint centre(const QImage &image) const
    {
        return QPoint(image.width() / 2, image.height() / 2);
    }

    // A block of the scene holding the given points (x, y, z, colour).
    Qt3DPointCloudBlockEntity *pointBlock(const QList<QPair<QVector3D, QColor>> &points)
    {
        // Each record is packed into 19 bytes: three floats of position at 0, three colour bytes
        // at 12, and a float index at 15. Offset 15 is not aligned for a float, hence the memcpy.
        auto *block = qt3dtest::makeBlock(0, 0, 8, QVector3D(), points.size());
        for (int i = 0; i < points.size(); ++i) {
            char record[19];
            const float p[3] = {points[i].first.x(), points[i].first.y(), points[i].first.z()};
            std::memcpy(record, p, sizeof p);
            record[12] = char(points[i].second.red());
            record[13] = char(points[i].second.green());
            record[14] = char(points[i].second.blue());
            const float index = float(i);
            std::memcpy(record + 15, &index, sizeof index);
            block->vertexData.append(record, sizeof record);
        }
        // The block joins the viewer's scene before its mesh is built, and the scene owns it from
        // then on; callers must not delete it.
        block->setParent(viewer->getRootEntity());
        block->updateMesh();
        return block;
    }

    // This material belongs to the viewer's object buffer, so settings made through it apply to
    // the blocks of this scene that use it.
    QColorizedPointCloudMaterial *pointMaterial()
    {
        return viewer->getObjectBuffer()->getPointCloudMaterial();
    }

    std::unique_ptr<Qt3DViewerBase> viewer;
    // Both pointers are borrowed from the viewer's node tree and are valid only while the viewer
    // exists.
    Qt3DRender::QRenderCapture *capture = nullptr;
    Qt3DRender::QCamera *camera = nullptr;
};

// Compares channel by channel with an inclusive tolerance. At the default of 40, a red of 215
// still passes for 255 and a red of 214 does not.
bool isColour(QRgb p, int r, int g, int b, int tolerance = 40)
{
    return std::abs(qRed(p) - r) <= tolerance && std::abs(qGreen(p) - g) <= tolerance &&
           std::abs(qBlue(p) - b) <= tolerance;
}

TEST_F(Rendered, PointsAreRoundSprites)
{
    // A point size of 40 pixels gives a disc with a radius of 20 around the image centre.
    pointMaterial()->setPointSize(40);
    // Black switches the overwriting off, so the point keeps its own red.
    pointMaterial()->setColorOverwrite(QColor(0, 0, 0));
    pointBlock({{QVector3D(0, 0, 0), QColor(255, 0, 0)}});
    const QImage image =
        grabUntil([&](const QImage &i) { return isColour(i.pixel(centre(i)), 255, 0, 0); });
    const QPoint c = centre(image);
    ASSERT_TRUE(isColour(image.pixel(c), 255, 0, 0)) << "the point is drawn in its colour";
    EXPECT_TRUE(isColour(image.pixel(c + QPoint(15, 0)), 255, 0, 0)) << "inside the disc";
    // The offset (17, 17) is inside the 40 pixel square but about 24 pixels from the centre,
    // beyond the radius of 20. A square sprite would be red here.
    EXPECT_TRUE(isColour(image.pixel(c + QPoint(17, 17)), 0, 0, 0)) << "the square's corner is cut";
    EXPECT_TRUE(isColour(image.pixel(c + QPoint(30, 0)), 0, 0, 0));
}

TEST_F(Rendered, HeightClippingAndTheOverwriteColour)
{
    pointMaterial()->setPointSize(20);
    // The height is the z coordinate: the left point at 0 is within -1 to 1, the right one at 3 is
    // not.
    pointMaterial()->setMinMaxZ(-1, 1);
    pointMaterial()->setColorOverwrite(QColor(0, 255, 0));
    // Left point inside the height range, right one above it.
    pointBlock({{QVector3D(-2, 0, 0), QColor(255, 0, 0)}, {QVector3D(2, 0, 3), QColor(255, 0, 0)}});
    // Waits until the left half shows green in its middle row. Without that, an empty early frame
    // would pass for a clipped point.
    const QImage image = grabUntil([&](const QImage &i) {
        return isColour(i.pixel(i.width() / 2 - 1, i.height() / 2), 0, 0, 0) && [&] {
            for (int x = 0; x < i.width() / 2; ++x)
                if (isColour(i.pixel(x, i.height() / 2), 0, 255, 0))
                    return true;
            return false;
        }();
    });
    // One counter covers both halves: a green pixel on the left adds 1, one on the right adds
    // 1000. The left disc of 20 pixels has about 314 pixels, so a sum below 1000 proves that the
    // right half has none.
    int green = 0, other = 0;
    for (int x = 0; x < image.width(); ++x) {
        for (int y = 0; y < image.height(); ++y) {
            const QRgb p = image.pixel(x, y);
            if (isColour(p, 0, 255, 0))
                green += x < image.width() / 2 ? 1 : 1000;
            else if (!isColour(p, 0, 0, 0))
                ++other;
        }
    }
    EXPECT_GT(green, 0);
    EXPECT_LT(green, 1000) << "the point above the range is clipped";
    EXPECT_EQ(other, 0) << "no point keeps its own colour";
    // Opens the range to nearly the whole span of a float and switches the overwriting off again.
    pointMaterial()->setMinMaxZ(-3.0e38, 3.0e38);
    pointMaterial()->setColorOverwrite(QColor(0, 0, 0));
}

TEST_F(Rendered, WideLinesAreOpaqueBandsOfTheirWidth)
{
    auto *entity = new Qt3DCore::QEntity(viewer->getRootEntity());
    auto *mesh = new Qt3DLineMesh();
    // The line runs upright through the image centre. At distance 10 with a 45 degree view about
    // 4.1 units are visible above and below it, so both ends lie within the picture.
    mesh->setLine(cv::createHomPoint(0, -3, 0, 1), cv::createHomPoint(0, 3, 0, 1));
    entity->addComponent(mesh);
    entity->addComponent(viewer->getObjectBuffer()->getLineMaterial(QColor(0, 0, 255, 64)));
    // The width is set through the object buffer, not on the material or the mesh.
    viewer->getObjectBuffer()->updateVecLineWidth(10);
    // The narrow tolerance of 10 matters: with alpha 64 blended over black, blue would be near 64,
    // far from 255.
    const QImage image =
        grabUntil([&](const QImage &i) { return isColour(i.pixel(centre(i)), 0, 0, 255, 10); });
    ASSERT_TRUE(isColour(image.pixel(centre(image)), 0, 0, 255, 10)) << "opaque whatever the alpha";
    // Counts the blue pixels across the middle row. One pixel either way is allowed, because the
    // band's edges need not fall on pixel borders.
    int width = 0;
    for (int x = 0; x < image.width(); ++x)
        width += isColour(image.pixel(x, image.height() / 2), 0, 0, 255, 60) ? 1 : 0;
    EXPECT_GE(width, 9);
    EXPECT_LE(width, 11);
}

TEST_F(Rendered, PhongSurfacesAreLitByTheViewersLight)
{
    auto *entity = new Qt3DCore::QEntity(viewer->getRootEntity());
    auto *sphere = new Qt3DExtras::QSphereMesh();
    // Seen from ten units away, a radius of 2 covers roughly 59 pixels on each side of the centre,
    // so the flanks probed at 25 pixels are on the surface.
    sphere->setRadius(2);
    entity->addComponent(sphere);
    entity->addComponent(
        viewer->getObjectBuffer()->getPhongMaterial(QColor(100, 0, 0), QColor(200, 0, 0), 0));
    // The background is black, so a red above 60 at the centre means that the sphere has been
    // drawn and lit.
    const QImage image = grabUntil([&](const QImage &i) { return qRed(i.pixel(centre(i))) > 60; });
    const QRgb middle = image.pixel(centre(image));
    EXPECT_GT(qRed(middle), 60);
    EXPECT_LT(qGreen(middle), 30);
    EXPECT_LT(qBlue(middle), 30);
    // Lit from one side: the two flanks differ.
    const QRgb left = image.pixel(centre(image) - QPoint(25, 0));
    const QRgb right = image.pixel(centre(image) + QPoint(25, 0));
    EXPECT_NE(qRed(left), qRed(right));
    EXPECT_TRUE(isColour(image.pixel(2, 2), 0, 0, 0)) << "background around the sphere";
}

// When a 3D view is closed: before it was shown, shown but not yet on the
// screen, on the screen, or drawing its scene; again and again, as a user
// opens and closes 3D views. Every close leaves the program running.
TEST_F(ViewerWindow, ClosingAtEveryStageOfItsStartLeavesTheProgramRunning)
{
    // The order counts: a round performs the steps of its stage and of those before it, through
    // the comparisons with >=. Stages is the number of stages, so a new one goes before it.
    enum Stage
    {
        Made,
        Shown,
        Exposed,
        Drawn,
        Stages
    };
    // Eight passes over four stages make 32 rounds; round 5, for example, has 5 % 4 = 1 and closes
    // right after show().
    for (int round = 0; round < 8 * Stages; ++round) {
        const int stage = round % Stages;
        // Adds the stage to the message of a failure inside the loop.
        SCOPED_TRACE(stage);
        auto viewer = std::make_unique<Qt3DViewerBase>();
        Qt3DAdvancedWindow *window = viewer->getWindow();
        auto *capture = new Qt3DRender::QRenderCapture();
        window->forwardRenderer->setParent(capture);
        window->renderSettings->setActiveFrameGraph(capture);
        // A scene with geometry, so the render thread holds buffers and
        // vertex arrays when the view closes.
        auto *entity = new Qt3DCore::QEntity(viewer->getRootEntity());
        auto *sphere = new Qt3DExtras::QSphereMesh();
        entity->addComponent(sphere);
        entity->addComponent(
            viewer->getObjectBuffer()->getPhongMaterial(QColor(100, 0, 0), QColor(200, 0, 0), 0));
        viewer->resize(160, 120);
        if (stage >= Shown)
            viewer->show();
        if (stage >= Exposed) {
            ASSERT_TRUE(qt3dtest::waitFor([&] { return window->isExposed(); }, 20000));
        }
        // A completed capture proves that a frame has been rendered, which exposure alone does
        // not. The reply is freed at the end of this block, before the viewer goes.
        if (stage >= Drawn) {
            QScopedPointer<Qt3DRender::QRenderCaptureReply> reply(capture->requestCapture());
            ASSERT_TRUE(qt3dtest::waitFor([&] { return reply->isComplete(); }, 60000));
        }
        // Closes at once, without letting events settle first, since the pending start-up work is
        // what this test is about.
        viewer.reset();
    }
}

} // namespace
