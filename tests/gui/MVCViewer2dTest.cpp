/*
 * Drives a live MVCViewer2d through Qt events and direct calls, then checks the results from
 * outside: child items of the root item, scene units per pixel, the visible rectangle, painted
 * pixels and the clipboard. The shared fixture exposes a window, hangs a square under a top-view
 * section and fits it, so zoom, pan, pinch and snapping tests start from a known picture.
 * Parameter tables feed the lifecycle, pinch and snapping cases. The grid step, the project
 * manager's model and the clipboard are process-wide, so the tests that change the first two set
 * them again before they finish.
 */
#include "views/MVCViewer2d.h"
#include "elements/ElementBaseSection.h"
#include "elements/ElementFactory.h"
#include "elements/ElementHeightPoint.h"
#include "elements/ElementRegisterScan.h"
#include "elements/ElementSelect.h"
#include "elements/ElementText.h"
#include "elements/ElementTile.h"
#include "foundation/ConfigFileHandler.h"
#include "items2d/Viewer2dVisBase.h"
#include "mvc/MVCController2d.h"
#include "project/ProjectManager.h"
#include "widgets/QControlOverlay.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QClipboard>
#include <QComboBox>
#include <QElapsedTimer>
#include <QGraphicsScene>
#include <QMouseEvent>
#include <QTest>
#include <QTouchEvent>
#include <QWheelEvent>

#include <cmath>
#include <memory>

namespace {

// Projection 1 is the value for which the UCS key works, while 16 is refused in
// UcsKeyTogglesOnlyInATopView. The identity matrix adds no rotation or offset of its own.
std::shared_ptr<ElementBaseSection> topView()
{
    auto section = std::dynamic_pointer_cast<ElementBaseSection>(
        ElementFactory::getInstance()->createElement(ElementType::Section));
    section->setViewProjection(1);
    section->setViewMatrix(cv::Mat::eye(4, 4, CV_64F));
    return section;
}

std::shared_ptr<ElementSelect> selectRect(QRectF rect)
{
    auto select = std::make_shared<ElementSelect>();
    select->setRect(rect);
    return select;
}

// Parents and children hold each other; the trees are cut when a test ends.
struct Unlink
{
    // Tests declare the guard after the view and its section, so it runs before either is
    // destroyed. The list's own shared pointers keep the roots alive until the loop is through,
    // even a root that was declared after the guard.
    ~Unlink()
    {
        for (const auto &e : roots) {
            e->clearLinks();
        }
    }
    QList<std::shared_ptr<Element>> roots;
};

// Counts direct children of the root item, so an element whose item is itself built from several
// nested items still counts once.
int itemCount(MVCViewer2d &view)
{
    return view.getRootItem()->childItems().size();
}

// A shown view of a top-view section holding a 200 by 200 square, fitted.
class ViewerFixture : public ::testing::Test
{
protected:
    // The order matters: the window gets its size and is exposed before fitInView, because the fit
    // depends on the viewport size. The square is linked to the section before updateElement,
    // since an element without a parent in this view gets no item.
    void SetUp() override
    {
        section = topView();
        view.setViewElement(section);
        view.setViewType(WTypeStandard);
        view.resize(400, 300);
        view.show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(&view));
        square = selectRect(QRectF(-100, -100, 200, 200));
        section->addChild(square);
        view.updateElement(square);
        view.fitInView();
    }

    // Passes an empty pixel delta and a vertical angle delta, where 120 is one notch of a common
    // wheel. sendEvent returns after the event is handled, so callers may read the new resolution
    // straight away.
    void wheel(QPoint pos, int delta)
    {
        QWheelEvent event(pos, view.viewport()->mapToGlobal(pos), QPoint(), QPoint(0, delta),
                          Qt::NoButton, Qt::NoModifier, Qt::NoScrollPhase, false);
        QApplication::sendEvent(view.viewport(), &event);
    }

    // Follows Qt's convention: button is the one that changed and buttons is the state after the
    // event. A move therefore passes NoButton with the held buttons, and a release no longer lists
    // its button.
    void mouse(QEvent::Type type, QPoint pos, Qt::MouseButton button, Qt::MouseButtons buttons)
    {
        QMouseEvent event(type, pos, view.viewport()->mapToGlobal(pos), button, buttons,
                          Qt::NoModifier);
        QApplication::sendEvent(view.viewport(), &event);
    }

    // Runs even when the exposure check in SetUp fails, which is fine because the section is
    // assigned first there. The view is still alive here, being destroyed after the section and
    // the square.
    void TearDown() override { section->clearLinks(); }

    MVCViewer2d view;
    std::shared_ptr<ElementBaseSection> section;
    std::shared_ptr<ElementSelect> square;
};

// ---- item lifecycle ----

enum class Place
{
    InView,
    ElsewhereView,
    NoParent
};

struct LifecycleCase
{
    const char *name;
    int type;
    Place place;
    // Bits added to the element's default flags: 0x8 hides it, 0x80 shows it in views that are not
    // its parent, and 0x88 sets both, where hiding wins.
    unsigned extraFlags;
    bool expectItem;
};

class ItemLifecycle : public ::testing::TestWithParam<LifecycleCase>
{
};

TEST_P(ItemLifecycle, OneItemExactlyForShownElements)
{
    const LifecycleCase &c = GetParam();
    MVCViewer2d view;
    auto section = topView();
    Unlink unlink{{section}};
    auto other = topView();
    // The second section is a root of its own. Its links would survive if just the viewed section
    // were cut.
    unlink.roots << other;
    view.setViewElement(section);
    auto elem = ElementFactory::getInstance()->createElement(c.type);
    ASSERT_TRUE(elem);
    // Or-ing keeps whatever flags the factory has set, so a case differs from a default element by
    // its extra bits alone.
    elem->setFlags(elem->getFlags() | c.extraFlags);
    if (c.place == Place::InView) {
        section->addChild(elem);
    } else if (c.place == Place::ElsewhereView) {
        other->addChild(elem);
    }
    view.updateElement(elem);
    EXPECT_EQ(itemCount(view), c.expectItem ? 1 : 0);
    // A second update keeps the one item.
    view.updateElement(elem);
    EXPECT_EQ(itemCount(view), c.expectItem ? 1 : 0);
    // Also runs for the cases that never had an item, so removing an unknown element must be
    // harmless and leave the count at zero.
    view.removeElement(elem);
    EXPECT_EQ(itemCount(view), 0);
}

// The flag cases come in pairs around one change: the same text in another view has no item with
// flags 0, has one with 0x80 and loses it again with 0x88. The names become test name suffixes, so
// they must be unique and made of letters, digits or underscores.
INSTANTIATE_TEST_SUITE_P(
    Elements, ItemLifecycle,
    ::testing::Values(
        LifecycleCase{"textInItsView", ElementType::Text, Place::InView, 0, true},
        LifecycleCase{"hiddenText", ElementType::Text, Place::InView, 0x8, false},
        LifecycleCase{"textOfAnotherView", ElementType::Text, Place::ElsewhereView, 0, false},
        LifecycleCase{"textShownEverywhere", ElementType::Text, Place::ElsewhereView, 0x80, true},
        LifecycleCase{"hiddenWinsOverEverywhere", ElementType::Text, Place::ElsewhereView, 0x88,
                      false},
        LifecycleCase{"orphanText", ElementType::Text, Place::NoParent, 0, false},
        LifecycleCase{"orphanShownEverywhere", ElementType::Dist, Place::NoParent, 0x80, true},
        LifecycleCase{"registrationHasNoItem", ElementType::Registration, Place::InView, 0, false}),
    [](const auto &info) { return std::string(info.param.name); });

TEST(ItemLifecycle, ElementThatBecomesHiddenOrMovesLosesItsItem)
{
    MVCViewer2d view;
    auto section = topView();
    Unlink unlink{{section}};
    auto other = topView();
    unlink.roots << other;
    view.setViewElement(section);
    auto hidden = ElementFactory::getInstance()->createElement(ElementType::Text);
    auto moved = ElementFactory::getInstance()->createElement(ElementType::Area);
    section->addChild(hidden);
    section->addChild(moved);
    view.updateElement(hidden);
    view.updateElement(moved);
    ASSERT_EQ(itemCount(view), 2);

    // The viewer is not told by the flag change itself. The item goes at the following
    // updateElement, which takes the count from 2 to 1 and leaves the other element alone.
    hidden->setFlags(hidden->getFlags() | 0x8);
    view.updateElement(hidden);
    EXPECT_EQ(itemCount(view), 1);

    // Parent and child each hold a link, so both directions are cut before the element gets its
    // new parent. Otherwise it could still count as belonging to the viewed section.
    section->removeChild(moved);
    moved->removeParent(section);
    other->addChild(moved);
    view.updateElement(moved);
    EXPECT_EQ(itemCount(view), 0);
}

TEST(ItemLifecycle, ElementWithoutItemIsAskedAgainAtItsNextUpdate)
{
    MVCViewer2d view;
    auto section = topView();
    Unlink unlink{{section}};
    section->setStandardView(true);
    view.setViewElement(section);
    auto scan = std::make_shared<ElementScan>();
    section->addChild(scan);
    view.updateElement(scan);
    EXPECT_EQ(itemCount(view), 0) << "a scan without pose has no item";

    // A pose and a registration status are now present, and the same update call that gave nothing
    // before must create the item. The viewer may therefore not remember an element as one without
    // an item.
    scan->setMotion(cv::Mat::eye(4, 4, CV_64F));
    scan->setRegStatus(0x4);
    view.updateElement(scan);
    EXPECT_EQ(itemCount(view), 1);
}

TEST(ItemLifecycle, ClearingTheViewLeavesAnEmptyRootAndNoViewElement)
{
    MVCViewer2d view;
    auto section = topView();
    Unlink unlink{{section}};
    view.setViewElement(section);
    auto text = ElementFactory::getInstance()->createElement(ElementType::Text);
    section->addChild(text);
    view.updateElement(text);
    ASSERT_EQ(itemCount(view), 1);
    view.clearViewBase();
    EXPECT_FALSE(view.getViewElement());
    ASSERT_NE(view.getRootItem(), nullptr);
    EXPECT_EQ(itemCount(view), 0);
    // The scene lists nested items too, so a size of 1 means the root item alone is left, with
    // nothing stray beside or below it.
    EXPECT_EQ(view.scene()->items().size(), 1);
}

// Items removed while the model holds back repaints are gone for good: a
// later zoom, resolution update and repaint reach only the items left.
TEST(ItemLifecycle, ItemsRemovedDuringABatchAreNotTouchedByLaterZooms)
{
    MVCModelBase model;
    MVCViewer2d view;
    auto section = topView();
    Unlink unlink{{section}};
    view.setViewElement(section);
    // The model keeps a plain pointer to the view, so the test unregisters it before the view is
    // destroyed. Registering comes before addElement because here the model, not the test, passes
    // the elements on to the view.
    model.registerView(&view);
    view.resize(300, 300);
    view.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&view));
    QList<std::shared_ptr<Element>> elems;
    for (int type : {ElementType::Dist, ElementType::Area, ElementType::Text, ElementType::Angle,
                     ElementType::Select, ElementType::Merger, ElementType::WebExport,
                     ElementType::HeightPoint}) {
        auto elem = ElementFactory::getInstance()->createElement(type);
        section->addChild(elem);
        elems << elem;
        model.addElement(elem, false);
    }
    ASSERT_EQ(itemCount(view), elems.size());

    view.beginUpdate(false);
    // Removes indices 0, 2, 4 and 6 of the eight elements, which leaves the four expected at the
    // end. Mixed types make the later steps run through different kinds of item.
    for (int i = 0; i < elems.size(); i += 2) {
        view.removeElement(elems[i]);
    }
    view.endUpdate();
    // From here on each step may visit items: fitting and the key change the zoom, updateViewRes
    // passes on the resolution, and repaint and processEvents handle painting and pending events.
    // A pointer left over from the batch would be used here.
    view.fitInView();
    QTest::keyClick(&view, Qt::Key_Plus);
    view.updateViewRes();
    view.viewport()->repaint();
    QApplication::processEvents();
    EXPECT_EQ(itemCount(view), 4);
    model.unregisterView(&view);
}

// ---- zoom ----

TEST_F(ViewerFixture, WheelZoomsByAQuarterAndMovesAQuarterTowardsTheCursor)
{
    // Zoomed in, so the scene rectangle leaves the view room to move.
    for (int i = 0; i < 4; ++i) {
        QTest::keyClick(&view, Qt::Key_Plus);
    }
    for (int delta : {120, -120}) {
        SCOPED_TRACE(delta);
        // Resolution is scene units per pixel, so zooming in by a factor divides it. The two
        // passes are not inverse: 1.25 times 0.75 is 0.9375, so the values are read afresh in each
        // pass.
        const double res = view.getViewRes();
        const QRectF v = view.getVisibleSceneRect();
        const QPoint cursor(260, 110);
        const QPointF m = view.mapToScene(cursor);
        wheel(cursor, delta);
        const double expectedFactor = delta > 0 ? 1.25 : 0.75;
        EXPECT_NEAR(view.getViewRes(), res / expectedFactor, res * 1e-6);
        // The centre goes a quarter of the way to the cursor in both directions. This is not an
        // anchor under the mouse, which would give 1 - 1/1.25 = 0.2 when zooming in and a move
        // away from the cursor when zooming out.
        const QPointF expectedCentre = v.center() + (m - v.center()) * 0.25;
        const QPointF centre = view.getVisibleSceneRect().center();
        // Scroll bars hold whole pixels, so the centre can be off by a fraction of a pixel; two
        // old pixels are allowed.
        EXPECT_NEAR(centre.x(), expectedCentre.x(), 2 * res);
        EXPECT_NEAR(centre.y(), expectedCentre.y(), 2 * res);
    }
}

TEST_F(ViewerFixture, WheelStopsBelowATenthOfAMillimetrePerPixelButKeysGoOn)
{
    double res = view.getViewRes();
    // Ends at the first wheel step that leaves the resolution unchanged. The bound of 200 keeps a
    // missing limit from looping forever.
    for (int i = 0; i < 200; ++i) {
        wheel(QPoint(200, 150), 120);
        if (view.getViewRes() == res) {
            break;
        }
        res = view.getViewRes();
    }
    EXPECT_LT(res, 1e-4);
    // A step is still taken at 1e-4 or just above, and it divides by 1.25, so the last value
    // reached cannot be below 0.8e-4. The factor 0.999 leaves room for rounding.
    EXPECT_GE(res, 0.8e-4 * 0.999);
    wheel(QPoint(200, 150), 120);
    EXPECT_EQ(view.getViewRes(), res);

    // Keys zoom by 1.2 instead of 1.25 and do not share the wheel's limit.
    QTest::keyClick(&view, Qt::Key_Plus);
    EXPECT_NEAR(view.getViewRes(), res / 1.2, res * 1e-6);
}

TEST_F(ViewerFixture, WheelStopsOnceTheViewIsFarLargerThanTheSceneButKeysGoOn)
{
    double res = view.getViewRes();
    for (int i = 0; i < 200; ++i) {
        wheel(QPoint(200, 150), -120);
        if (view.getViewRes() == res) {
            break;
        }
        res = view.getViewRes();
    }
    const QRectF v = view.getVisibleSceneRect();
    const QRectF s = view.scene()->sceneRect();
    // Both directions must be exceeded before the wheel stops. A limit that looked at one of them
    // would halt too early for a wide or a tall scene.
    EXPECT_GT(v.width(), 1.5 * s.width());
    EXPECT_GT(v.height(), 2 * s.height());
    wheel(QPoint(200, 150), -120);
    EXPECT_EQ(view.getViewRes(), res);

    QTest::keyClick(&view, Qt::Key_Minus);
    EXPECT_NEAR(view.getViewRes(), res * 1.2, res * 1e-6);
}

TEST_F(ViewerFixture, MiddleButtonDragMovesTheSceneWithTheCursor)
{
    // Zooming in makes the scene larger than the viewport, without which there would be nothing to
    // scroll.
    QTest::keyClick(&view, Qt::Key_Plus);
    QTest::keyClick(&view, Qt::Key_Plus);
    const double res = view.getViewRes();
    // Puts the cursor on the press point before the drag, so the movement is measured from a known
    // position.
    mouse(QEvent::MouseMove, QPoint(200, 150), Qt::NoButton, Qt::NoButton);
    const QPointF before = view.getVisibleSceneRect().center();
    mouse(QEvent::MouseButtonPress, QPoint(200, 150), Qt::MiddleButton, Qt::MiddleButton);
    EXPECT_TRUE(view.isPanMode());
    mouse(QEvent::MouseMove, QPoint(230, 170), Qt::NoButton, Qt::MiddleButton);
    const QPointF after = view.getVisibleSceneRect().center();
    // Scene y grows upwards: dragging down moves the view up.
    EXPECT_NEAR(after.x() - before.x(), -30 * res, 1.5 * res);
    // The drag runs from (200, 150) to (230, 170), which is 30 pixels right and 20 down. The
    // centre goes the opposite way on screen, hence -30 in x and, with y upwards, +20 in y.
    EXPECT_NEAR(after.y() - before.y(), 20 * res, 1.5 * res);
    mouse(QEvent::MouseButtonRelease, QPoint(230, 170), Qt::MiddleButton, Qt::NoButton);
    EXPECT_FALSE(view.isPanMode());
}

TEST_F(ViewerFixture, ControlMiddlePressAndReleaseLeavesPanModeOff)
{
    // Control alone already turns pan mode on, so two triggers overlap here. Releasing the middle
    // button ends the mode while the key is still down, and the later key release must not switch
    // it back on.
    QTest::keyPress(&view, Qt::Key_Control);
    EXPECT_TRUE(view.isPanMode());
    mouse(QEvent::MouseButtonPress, QPoint(100, 100), Qt::MiddleButton, Qt::MiddleButton);
    mouse(QEvent::MouseButtonRelease, QPoint(100, 100), Qt::MiddleButton, Qt::NoButton);
    EXPECT_FALSE(view.isPanMode());
    QTest::keyRelease(&view, Qt::Key_Control);
    EXPECT_FALSE(view.isPanMode());
    // Override cursors form an application-wide stack. Null proves that each one pushed by the two
    // triggers was also popped, otherwise a pan cursor would stay on for the tests that follow.
    EXPECT_EQ(QGuiApplication::overrideCursor(), nullptr);
}

TEST_F(ViewerFixture, GridLinesLieOnTheStepAndATinyStepDrawsNone)
{
    auto config = ConfigFileHandler::getInstance();
    config->setDouble("GridStep", 40.0);
    // Hides the square so that its own colours cannot reach the sampled pixels.
    square->setFlags(square->getFlags() | 0x8);
    view.updateElement(square);
    QTest::keyClick(&view, Qt::Key_G);
    ASSERT_TRUE(view.isGridVisible());
    // Takes a point in root item coordinates, maps it through the scene to a viewport pixel and
    // reads that pixel from a fresh picture, so a changed grid step takes effect at each call.
    const auto colourAt = [this](QPointF root) {
        view.viewport()->repaint();
        const QImage image = view.viewport()->grab().toImage();
        return image.pixelColor(view.mapFromScene(view.getRootItem()->mapToScene(root)));
    };
    // x = 40 lies on a line for a step of 40, while y = 17 keeps clear of the horizontal lines at
    // 0 and 40. The second point, x = 60, is halfway to the next line at 80.
    const QColor onLine = colourAt(QPointF(40, 17));
    const QColor between = colourAt(QPointF(60, 17));
    // A line shows as a clear surplus of blue over red, while the bare background has equal red
    // and blue. Comparing channels avoids fixing exact colours.
    EXPECT_GT(onLine.blue(), onLine.red() + 30);
    EXPECT_EQ(between.red(), between.blue());
    // A step far below a pixel would mean millions of lines on every repaint.
    config->setDouble("GridStep", 1e-7);
    QElapsedTimer timer;
    timer.start();
    const QColor none = colourAt(QPointF(40, 17));
    EXPECT_LT(timer.elapsed(), 5000);
    EXPECT_EQ(none.red(), none.blue());
    // The configuration object is shared by the whole process, so the tiny step must not stay
    // behind.
    config->setDouble("GridStep", 5.0);
}

// ---- pinch ----

struct PinchCase
{
    const char *name;
    int fingers;
    // Distance between the two fingers at each event, the first being the
    // start; the last event releases.
    std::vector<double> spans;
    // Ratio of the last span to the first, or 1 when the finger count is not two.
    double expectedZoom;
};

class Pinch : public ViewerFixture, public ::testing::WithParamInterface<PinchCase>
{
protected:
    void touch(QEvent::Type type, const std::vector<QTouchEvent::TouchPoint> &points,
               Qt::TouchPointStates states)
    {
        // Static, so the cases share one device instead of registering a new one for each event.
        static QTouchDevice *device = QTest::createTouchDevice();
        QTouchEvent event(type, device, Qt::NoModifier, states,
                          QList<QTouchEvent::TouchPoint>(points.begin(), points.end()));
        QApplication::sendEvent(view.viewport(), &event);
    }

    // Sends one event per span: the first begins, the last ends and those between update. At least
    // two spans are needed, since a single one would begin a touch that is never released.
    void gesture(int fingers, const std::vector<double> &spans)
    {
        const QPointF centre(200, 150);
        for (size_t i = 0; i < spans.size(); ++i) {
            const bool first = i == 0;
            const bool last = i + 1 == spans.size();
            std::vector<QTouchEvent::TouchPoint> points;
            for (int f = 0; f < fingers; ++f) {
                QTouchEvent::TouchPoint p(f);
                // Finger 0 sits left of the centre and the others right, so two fingers keep their
                // midpoint at (200, 150). A third finger shares the right side but lies 40 pixels
                // lower.
                const double side = f == 0 ? -0.5 : 0.5;
                // The start position stays that of the first span in all events, as in real touch
                // input, so the ratio to the start can be read from any one of them.
                p.setStartPos(centre + QPointF(side * spans.front(), f == 2 ? 40 : 0));
                p.setPos(centre + QPointF(side * spans[i], f == 2 ? 40 : 0));
                p.setState(first ? Qt::TouchPointPressed
                                 : (last ? Qt::TouchPointReleased : Qt::TouchPointMoved));
                points.push_back(p);
            }
            // All fingers share one state, so the first one's state also describes the whole
            // event.
            touch(first ? QEvent::TouchBegin : (last ? QEvent::TouchEnd : QEvent::TouchUpdate),
                  points, points.front().state());
        }
    }
};

TEST_P(Pinch, ZoomsByTheGesturesSpanRatioOnRelease)
{
    const PinchCase &c = GetParam();
    // The second round repeats the gesture on the same view. It fails if a factor from the first
    // gesture is carried over.
    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round);
        const double res = view.getViewRes();
        const QPointF centre = view.getVisibleSceneRect().center();
        gesture(c.fingers, c.spans);
        // Spans 100, 110, 130, 150, 150 must give 1.5 once. Multiplying each event's ratio to the
        // start would give 1.1 * 1.3 * 1.5 * 1.5, about 3.2.
        EXPECT_NEAR(view.getViewRes(), res / c.expectedZoom, res * 1e-6);
        const QPointF after = view.getVisibleSceneRect().center();
        EXPECT_NEAR(after.x(), centre.x(), 2 * res);
        EXPECT_NEAR(after.y(), centre.y(), 2 * res);
    }
}

// In twoEventGesture there is no update event, so the span of 125 arrives with the release itself
// and must still count.
INSTANTIATE_TEST_SUITE_P(
    Gestures, Pinch,
    ::testing::Values(PinchCase{"spreadInSteps", 2, {100, 110, 130, 150, 150}, 1.5},
                      PinchCase{"pinchInSteps", 2, {200, 180, 120, 100}, 0.5},
                      PinchCase{"twoEventGesture", 2, {100, 125}, 1.25},
                      PinchCase{"oneFingerChangesNothing", 1, {100, 150, 200}, 1.0},
                      PinchCase{"threeFingersChangeNothing", 3, {100, 150, 200}, 1.0}),
    [](const auto &info) { return std::string(info.param.name); });

// ---- snapping ----

class SnapController : public MVCController2d
{
public:
    // Records presses instead of acting on them. Passing true asks the view for the snapped
    // position, which is the value under test.
    void mousePressEvent(MVCViewer2d *view, QMouseEvent *event) override
    {
        pressed << view->mapToRootItem(event->pos(), true);
    }
    QList<QPointF> pressed;
};

enum class Snap
{
    Horizontal,
    Vertical,
    Diagonal
};

// Each case names a direction from the first press and the rule expected to apply to it.
struct SnapCase
{
    const char *name;
    // Second press relative to the first, in viewport pixels (y down).
    int dx, dy;
    Snap snap;
};

class ShiftSnapping : public ViewerFixture, public ::testing::WithParamInterface<SnapCase>
{
};

TEST_P(ShiftSnapping, SecondPressSnapsRelativeToTheFirst)
{
    const SnapCase &c = GetParam();
    SnapController controller;
    view.setController(&controller);
    const QPoint first(150, 150);
    const QPoint second = first + QPoint(c.dx, c.dy);
    // The first press is made without Shift and sets the reference point. It is released before
    // the second, so the two are separate presses and not one drag.
    QTest::mousePress(view.viewport(), Qt::LeftButton, Qt::NoModifier, first);
    QTest::mouseRelease(view.viewport(), Qt::LeftButton, Qt::NoModifier, first);
    QTest::mousePress(view.viewport(), Qt::LeftButton, Qt::ShiftModifier, second);
    QTest::mouseRelease(view.viewport(), Qt::LeftButton, Qt::ShiftModifier, second);
    ASSERT_EQ(controller.pressed.size(), 2);
    const QPointF R = controller.pressed[0];
    // Passing false gives the unsnapped position of the same pixel, against which the free
    // coordinate is compared.
    const QPointF raw = view.mapToRootItem(second, false);
    const QPointF got = controller.pressed[1];
    const double tol = 1e-9;
    switch (c.snap) {
    case Snap::Horizontal:
        EXPECT_NEAR(got.y(), R.y(), tol);
        EXPECT_NEAR(got.x(), raw.x(), tol);
        break;
    case Snap::Vertical:
        EXPECT_NEAR(got.x(), R.x(), tol);
        EXPECT_NEAR(got.y(), raw.y(), tol);
        break;
    case Snap::Diagonal: {
        // The larger offset is applied to both axes: for 100 right and 45 up, both become 100
        // pixels' worth in root units. The signs are checked apart, because absolute values would
        // also accept the opposite quadrant.
        const double m = std::max(std::abs(raw.x() - R.x()), std::abs(raw.y() - R.y()));
        EXPECT_NEAR(std::abs(got.x() - R.x()), m, tol);
        EXPECT_NEAR(std::abs(got.y() - R.y()), m, tol);
        // On the side of the press.
        EXPECT_GT((got.x() - R.x()) * (raw.x() - R.x()), 0);
        EXPECT_GT((got.y() - R.y()) * (raw.y() - R.y()), 0);
        break;
    }
    }
    // The controller is local and the fixture's view outlives it, so it is detached first.
    view.setController(nullptr);
}

INSTANTIATE_TEST_SUITE_P(
    Directions, ShiftSnapping,
    ::testing::Values(SnapCase{"rightBelowBoundary", 100, -40, Snap::Horizontal},
                      SnapCase{"rightAboveBoundary", 100, -45, Snap::Diagonal},
                      SnapCase{"upNearVertical", 40, -100, Snap::Vertical},
                      SnapCase{"upBeyondVerticalBoundary", 45, -100, Snap::Diagonal},
                      SnapCase{"leftDownNearHorizontal", -100, 40, Snap::Horizontal},
                      SnapCase{"downNearVertical", -40, 100, Snap::Vertical},
                      SnapCase{"leftUpDiagonal", -80, -60, Snap::Diagonal}),
    [](const auto &info) { return std::string(info.param.name); });

TEST_F(ViewerFixture, WithoutShiftThePressIsNotSnapped)
{
    SnapController controller;
    view.setController(&controller);
    QTest::mouseClick(view.viewport(), Qt::LeftButton, Qt::NoModifier, QPoint(150, 150));
    // An offset of 100 right and 10 up would snap to the horizontal with Shift held, so keeping
    // the 10 pixels shows that no snapping took place.
    QTest::mouseClick(view.viewport(), Qt::LeftButton, Qt::NoModifier, QPoint(250, 140));
    ASSERT_EQ(controller.pressed.size(), 2);
    const QPointF raw = view.mapToRootItem(QPoint(250, 140), false);
    EXPECT_NEAR(controller.pressed[1].x(), raw.x(), 1e-9);
    EXPECT_NEAR(controller.pressed[1].y(), raw.y(), 1e-9);
    view.setController(nullptr);
}

// ---- keys and layer switch without their subject ----

TEST(ViewerKeys, UcsKeyWithoutViewAbleElementChangesNothing)
{
    MVCViewer2d view;
    view.resize(300, 200);
    view.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&view));
    // The whole transform is compared, so a rotation or zoom made without turning UCS on would be
    // noticed too.
    const QTransform before = view.transform();
    QTest::keyClick(&view, Qt::Key_U);
    EXPECT_FALSE(view.isUCSEnabled());
    EXPECT_EQ(view.transform(), before);
}

TEST(ViewerKeys, ControlCCopiesTheModelSelection)
{
    MVCModelBase model;
    // The view reaches the selection through the manager's session, so the model is set before the
    // session is handed over. The manager outlives this local model, which is why the pointer is
    // reset at the end.
    ProjectManager::getInstance()->setModel(&model);
    auto height = std::make_shared<ElementHeightPoint>();
    height->setOrigin3d((cv::Mat_<double>(4, 1) << 1.5, -2.25, 10, 1));
    height->setSelected(true);
    model.addElement(height, false);
    // A marker text: if C without Control copied anything, it would be gone at the first check.
    QGuiApplication::clipboard()->setText(QStringLiteral("old"));

    MVCViewer2d view;
    view.setSession(&ProjectManager::getInstance()->session());
    QTest::keyClick(&view, Qt::Key_C);
    EXPECT_EQ(QGuiApplication::clipboard()->text(), QStringLiteral("old"));
    QTest::keyClick(&view, Qt::Key_C, Qt::ControlModifier);
    const QString copied = QGuiApplication::clipboard()->text();
    // The expected number is formatted with the default locale and two decimals, so the test also
    // holds where the decimal sign is a comma.
    EXPECT_TRUE(copied.contains(QLocale().toString(-2.25, 'f', 2))) << copied.toStdString();
    ProjectManager::getInstance()->setModel(nullptr);
}

TEST(ViewerKeys, UcsKeyTogglesOnlyInATopView)
{
    for (int projection : {1, 16}) {
        SCOPED_TRACE(projection);
        MVCViewer2d view;
        auto section = topView();
        section->setViewProjection(projection);
        view.setViewElement(section);
        QTest::keyClick(&view, Qt::Key_U);
        EXPECT_EQ(view.isUCSEnabled(), projection == 1);
    }
}

TEST(ViewerLayers, LayerSwitchWithoutLayoutOrWindowKeepsTheTiles)
{
    MVCModelBase model;
    for (bool withSection : {false, true}) {
        SCOPED_TRACE(withSection);
        MVCViewer2d view;
        auto section = topView();
        section->setOutputFile("/nowhere/layout.zyb");
        auto tile = std::make_shared<ElementTile>();
        section->addChild(tile);
        // The tile is linked first and never added by itself. Passing true brings the section's
        // children into the model, on which the containsElement check below relies.
        model.addElement(section, true);
        if (withSection) {
            view.setViewElement(section);
        } else {
            // A scan as view element covers the case in which the view shows something other than
            // a section.
            view.setViewElement(std::make_shared<ElementScan>());
        }
        view.onLayerChanged(3);
        EXPECT_TRUE(model.containsElement(tile));
        EXPECT_EQ(section->getChildren(ElementType::Tile, false).size(), 1);
        // The model is shared by both passes, so it is emptied before the next section comes in,
        // and the links are cut by hand.
        model.clearModel(false);
        section->clearLinks();
    }
}

TEST(ViewerLayers, SectionEnablesTheLayersItHas)
{
    MVCViewer2d view;
    auto section = topView();
    Unlink unlink{{section}};
    // Bits 0 and 3 are set, which correspond to entries 0 and 3, Layout and Delta.
    section->setLayerTypes(0x1 | 0x8);
    view.setViewElement(section);
    QComboBox *combo = view.getControlOverlay()->layerCombo_;
    ASSERT_EQ(combo->count(), 5);
    const QStringList names{"Layout", "Reflectivity", "Color", "Delta", "Indexed"};
    for (int i = 0; i < 5; ++i) {
        EXPECT_EQ(combo->itemText(i), names[i]);
        // The enabled state belongs to the single entry, so it is read from the combo box's model.
        // All five entries stay listed, and those without a layer are disabled.
        const auto flags = combo->model()->flags(combo->model()->index(i, 0));
        EXPECT_EQ(bool(flags & Qt::ItemIsEnabled), i == 0 || i == 3) << i;
    }
}

} // namespace
