// The bubble view of one scan: its scene, home view, the viewing sector it
// publishes into the scan and the switch to the planar view. Needs a display.

#include "qt3d/MVCPanoViewer3D.h"
#include "Qt3DFixtures.h"
#include "TestSupport.h"
#include "elements/ElementRegisterScan.h"
#include "mvc/MVCBase.h"
#include "mvc/QCustomMdiArea.h"
#include "project/ProjectManager.h"
#include "qt3d/QCamera3DViewController.h"
#include "qt3d/Qt3DAdvancedWindow.h"
#include "widgets/QControlOverlay.h"

#include <QCursor>
#include <QGuiApplication>
#include <QPushButton>
#include <Qt3DCore/QEntity>
#include <Qt3DRender/QCamera>

#include <gtest/gtest.h>

#include <cmath>

namespace {

// The exact name matters: under any platform plugin other than X11's, such as offscreen, the whole
// fixture skips.
bool haveDisplay()
{
    return QGuiApplication::platformName() == QLatin1String("xcb");
}

// A standard view that counts the scans it is told about.
class CountingView : public QWidget, public MVCViewBase
{
public:
    CountingView() { setViewType(WTypeStandard); }
    void clearViewBase() override {}
    void updateElement(std::shared_ptr<Element> element) override
    {
        // The cast yields null for null pointers and for elements that are not scans, so neither
        // is counted.
        if (std::dynamic_pointer_cast<ElementScan>(element))
            ++updates;
    }
    void removeElement(std::shared_ptr<Element>) override {}
    int updates = 0;
};

class BubbleView : public ::testing::Test
{
protected:
    // The window must be exposed before the scan is set. GTEST_SKIP and a failed ASSERT both
    // return from here early, leaving the later members null.
    void SetUp() override
    {
        if (!haveDisplay())
            GTEST_SKIP() << "no display: run under xvfb-run";
        view = std::make_unique<MVCPanoViewer3D>();
        view->setSession(&ProjectManager::getInstance()->session());
        view->resize(300, 200);
        view->show();
        ASSERT_TRUE(qt3dtest::waitFor([&] { return view->getWindow()->isExposed(); }, 5000));
        scan = std::make_shared<ElementScan>();
        scan->setPanoPlanar(false);
        view->setViewElement(scan);
        standard = new QCustomMdiSubWindow();
        counting = new CountingView();
        standard->setView(counting);
        ProjectManager::getInstance()->getStandardViews() << standard;
    }

    // gtest runs this after a skipped SetUp too, hence the early return. The sub-window leaves the
    // project manager's list before it is deleted, because that list outlives the test and would
    // keep a dangling pointer. Events are pumped while the view still exists, so calls already
    // queued for it are delivered first.
    void TearDown() override
    {
        if (IsSkipped())
            return;
        ProjectManager::getInstance()->getStandardViews().removeAll(standard);
        vyxtest::pumpEvents(300);
        view.reset();
        delete standard;
    }

    // Moves the real pointer to the centre of the container and waits up to two seconds for the
    // new position to be reported, since the window system may apply the move later.
    void cursorInside()
    {
        QWidget *container = view->getWindow()->getContainer();
        QCursor::setPos(container->mapToGlobal(container->rect().center()));
        qt3dtest::waitFor(
            [&] { return container->rect().contains(container->mapFromGlobal(QCursor::pos())); },
            2000);
    }

    std::unique_ptr<MVCPanoViewer3D> view;
    std::shared_ptr<ElementScan> scan;
    QCustomMdiSubWindow *standard = nullptr;
    CountingView *counting = nullptr;
};

TEST_F(BubbleView, SceneHasAxesNoLightAndThePanoramaController)
{
    EXPECT_EQ(view->getViewType(), WType3dPano);
    EXPECT_EQ(view->getLightEntity(), nullptr);
    EXPECT_NE(view->getRootEntity()->findChild<Qt3DCore::QEntity *>("3DCoordSystem"), nullptr);
    EXPECT_NE(view->getRootEntity()->findChild<QPanoCameraController *>(), nullptr);
    ASSERT_NE(view->getOverlay(), nullptr);
    EXPECT_NE(view->getOverlay()->planarButton_, nullptr);
}

// The camera starts at (5, 5, 5), so the test passes only if homeView moves it. Although the top
// view is requested, the camera ends ten units along -Y with Z up, not above the scene.
TEST_F(BubbleView, EveryHomeViewLooksFromInsideAtTheCentre)
{
    Qt3DRender::QCamera *camera = view->getCamera();
    camera->setPosition(QVector3D(5, 5, 5));
    view->homeView(Qt3DViewerBase::HOME_TOP);
    EXPECT_EQ(camera->position(), QVector3D(0, -10, 0));
    EXPECT_EQ(camera->viewCenter(), QVector3D(0, 0, 0));
    EXPECT_EQ(camera->upVector(), QVector3D(0, 0, 1));
}

TEST_F(BubbleView, ViewingSectorIsPublishedWhileTheMouseIsOver)
{
    cursorInside();
    Qt3DRender::QCamera *camera = view->getCamera();
    // Home puts the camera at (0, -10, 0), so the view centre set next, (0, -20, 0), gives the
    // direction (0, -1, 0).
    view->homeView();
    camera->setViewCenter(QVector3D(0, -20, 0)); // looking along -Y
    camera->setFieldOfView(45);
    ASSERT_TRUE(view->updateViewInfo());
    const cv::Mat R = scan->getViewDirection();
    ASSERT_FALSE(R.empty());
    // A turn about Z by 3 pi / 2, never a negative angle.
    const double angle = std::atan2(R.at<double>(1, 0), R.at<double>(0, 0));
    // For this turn the sine is -1 and the cosine about 0, so atan2 returns about -pi / 2; adding
    // 2 pi gives the expected 3 pi / 2.
    EXPECT_NEAR(angle < 0 ? angle + 2 * M_PI : angle, 3 * M_PI / 2, 1e-5);
    EXPECT_NEAR(R.at<double>(1, 0), -1, 1e-5);
    EXPECT_NEAR(scan->getViewAngle(), M_PI / 4, 1e-6);
    // Read after the first publication, so that the later comparison covers only the updates that
    // follow.
    int updates = counting->updates;
    EXPECT_GE(updates, 1);

    // The camera takes degrees and the scan stores radians: 45 became pi / 4 above, while 400
    // exceeds a full turn and is capped at 2 pi.
    camera->setFieldOfView(400);
    view->updateViewInfo();
    EXPECT_NEAR(scan->getViewAngle(), 2 * M_PI, 1e-9);

    // Fifty pixels beyond the bottom right corner is outside the view. An update still returns
    // true there, but publishes an empty direction matrix.
    QCursor::setPos(view->mapToGlobal(QPoint(view->width() + 50, view->height() + 50)));
    qt3dtest::waitFor([&] { return !view->rect().contains(view->mapFromGlobal(QCursor::pos())); },
                      2000);
    EXPECT_TRUE(view->updateViewInfo());
    EXPECT_TRUE(scan->getViewDirection().empty()) << "the sector is hidden";
    EXPECT_NEAR(scan->getViewAngle(), 2 * M_PI, 1e-9) << "the angle keeps its value";
    EXPECT_GT(counting->updates, updates) << "the standard views hear of it either way";

    view->setViewElement(nullptr);
    EXPECT_FALSE(view->updateViewInfo());
}

// The flag is checked straight after the press, before the event loop can run, and then awaited.
// Resetting it to false makes a second handling visible, and the pumped events give such a
// handling time to arrive.
TEST_F(BubbleView, OverlayButtonMarksTheScanPlanarOnce)
{
    QPushButton *button = view->getOverlay()->planarButton_;
    emit button->pressed();
    EXPECT_FALSE(scan->isPanoPlanar()) << "the press is handled queued";
    ASSERT_TRUE(qt3dtest::waitFor([&] { return scan->isPanoPlanar(); }, 2000));
    scan->setPanoPlanar(false);
    emit button->pressed();
    vyxtest::pumpEvents(100);
    EXPECT_FALSE(scan->isPanoPlanar()) << "the button is disconnected after its first press";
}

TEST_F(BubbleView, PanoramaSphereIsTexturedFromInside)
{
    cv::Mat pano(32, 64, CV_8UC3, cv::Scalar(10, 20, 30));
    // The sphere hangs under the root entity, which deletes it with the scene, so the test must
    // not.
    Qt3DCore::QEntity *sphere = view->createPanoSphere(pano);
    ASSERT_NE(sphere, nullptr);
    EXPECT_EQ(sphere->parentNode(), view->getRootEntity());
    EXPECT_EQ(sphere->components().size(), 3);
}

TEST_F(BubbleView, ScanWithoutPanoramaIsNotOpened)
{
    // Opening fails for lack of a panorama, yet the scan still becomes the view element and
    // receives the size limits of 8192 columns and 4096 rows.
    auto empty = std::make_shared<ElementScan>();
    EXPECT_FALSE(view->openScan(empty));
    EXPECT_EQ(view->getViewElement(), empty);
    EXPECT_EQ(empty->getPanoMaxVisCol(), 8192);
    EXPECT_EQ(empty->getPanoMaxVisRow(), 4096);
    EXPECT_FALSE(view->openScan(nullptr));
}

} // namespace
