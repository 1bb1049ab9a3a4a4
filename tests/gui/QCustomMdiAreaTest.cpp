/*
 * Tests the MDI area, its sub windows and a collapsible holder widget with real but nearly empty
 * views. A sub window hosts a view, remembers the view's type and owns an image cache shared with
 * whoever asks for it. The area adds, sizes, tiles and raises the windows, in windowed mode 0 or
 * tabbed mode 1. Closing is split in two: the area announces the window with mdiClosed, and the
 * receiver takes it out with removeCustomSubWindow, which either deletes it or leaves it to the
 * caller.
 */
#include "mvc/QCustomMdiArea.h"
#include "CImgCache.h"
#include "CImgCacheFactory.h"
#include "TestSupport.h"
#include "mvc/MVCBase.h"
#include "widgets/QHiddenWidget.h"

#include <gtest/gtest.h>

#include <QAction>
#include <QApplication>
#include <QBoxLayout>
#include <QIcon>
#include <QLabel>
#include <QMainWindow>
#include <QPointer>
#include <QSignalSpy>
#include <QTabBar>
#include <QTest>

namespace {

// The least a view needs to be hosted: a widget with a view type. The model's notices are ignored,
// as no element is shown.
class TypedView : public QWidget, public MVCViewBase
{
public:
    explicit TypedView(int type) { setViewType(type); }
    void clearViewBase() override {}
    void updateElement(std::shared_ptr<Element>) override {}
    void removeElement(std::shared_ptr<Element>) override {}
};

struct IconCase
{
    const char *name;
    int type;
    const char *icon;
};

class SubWindowIcons : public ::testing::TestWithParam<IconCase>
{
};

// The window takes its type from the view it is given, and the type chooses the icon's path.
// Loading the pixmap as well catches a path that names no image in the resources.
TEST_P(SubWindowIcons, FollowTheHostedViewsType)
{
    const IconCase &c = GetParam();
    QCustomMdiSubWindow window;
    window.setView(new TypedView(c.type));
    EXPECT_EQ(window.getViewType(), c.type);
    EXPECT_EQ(QCustomMdiSubWindow::iconForType(window.getViewType()), c.icon);
    EXPECT_FALSE(QIcon(c.icon).pixmap(24, 24).isNull()) << "the image is packed";
}

// The buttons that show only an image (the job rows' start and stop, the
// view-mode switch) have one, so none is drawn blank.
TEST(FrameIcons, ImageOnlyButtonsHaveTheirImage)
{
    for (const char *name :
         {":/img/Icon_Set_Blue/button_start_R.png", ":/img/Icon_Set_Red/button_stop2.png",
          ":/img/Icon_Set_Blue/button_tabbed.png", ":/img/Icon_Set_Blue/button_tiled.png"})
        EXPECT_FALSE(QIcon(name).pixmap(24, 24).isNull()) << name;
}

// The types are single bits. Some share an image: 8 and 16 have the panorama button, 4 and 0x4000
// the mesh button.
INSTANTIATE_TEST_SUITE_P(
    Types, SubWindowIcons,
    ::testing::Values(IconCase{"standard", 1, ":/img/Icon_Set_Green/button_grundris2.png"},
                      IconCase{"transform", 0x8000, ":/img/Icon_Set_Blue/button_georeference.png"},
                      IconCase{"pano3d", 8, ":/img/Icon_Set_Grey/button_pano.png"},
                      IconCase{"pano2d", 16, ":/img/Icon_Set_Grey/button_pano.png"},
                      IconCase{"curve", 128, ":/img/Icon_Set_Grey/button_unfoldcurve.png"},
                      IconCase{"registration", 256, ":/img/Icon_Set_Red/button_constraints.png"},
                      IconCase{"view3d", 4, ":/img/Icon_Set_Blue/button_mesh.png"},
                      IconCase{"history", 0x4000, ":/img/Icon_Set_Blue/button_mesh.png"}),
    vyxtest::CaseName());

// A widget that is no typed view, or none at all, leaves the type of 64 from the first view in
// place.
TEST(SubWindow, PlainWidgetKeepsTypeAndTheWindowOwnsItsView)
{
    QPointer<QWidget> plain;
    {
        QCustomMdiSubWindow window;
        window.setView(new TypedView(64));
        plain = new QLabel("plain");
        window.setView(plain);
        EXPECT_EQ(window.getViewType(), 64);
        window.setView(nullptr);
        EXPECT_EQ(window.getViewType(), 64);
        // The label survived being taken out by the null above. It is put back so that the window
        // owns it when the block ends and deletes it along.
        window.setView(plain);
        EXPECT_NE(window.getImgCache(), nullptr);
    }
    EXPECT_TRUE(plain.isNull());
}

// The strong pointer stands for a task still at work, the weak one just watches. The window's end
// must not free the cache; once the task lets go and the factory has cleaned up, nothing may hold
// it any more.
TEST(SubWindow, CacheHeldByATaskOutlivesTheWindow)
{
    std::shared_ptr<CImgCache> held;
    std::weak_ptr<CImgCache> watch;
    {
        QCustomMdiSubWindow window;
        held = window.getImgCache();
        watch = held;
    }
    EXPECT_FALSE(watch.expired());
    held.reset();
    CImgCacheFactory::getInstance()->cleanUp();
    EXPECT_TRUE(watch.expired());
}

TEST(SubWindow, PointerEnteringMovesTheFocusToTheView)
{
    QMainWindow frame;
    auto *area = new QCustomMdiArea(&frame);
    frame.setCentralWidget(area);
    auto *one = new QCustomMdiSubWindow;
    auto *two = new QCustomMdiSubWindow;
    auto *viewTwo = new TypedView(2);
    // A plain widget takes no focus by default, so without this the check at the end could not
    // succeed.
    viewTwo->setFocusPolicy(Qt::StrongFocus);
    one->setView(new TypedView(2));
    two->setView(viewTwo);
    area->addCustomSubWindow(one);
    area->addCustomSubWindow(two);
    frame.show();
    // hasFocus is true just inside the active window, so the frame has to be active before the
    // focus can be tested.
    QApplication::setActiveWindow(&frame);
    area->setActiveSubWindow(one);
    // Sent by hand, so the test does not depend on where the real pointer is. The other window was
    // made active first, so the focus must come from this event.
    QEvent enter(QEvent::Enter);
    QApplication::sendEvent(two, &enter);
    EXPECT_TRUE(viewTwo->hasFocus());
}

// Tabs used to change under a resting pointer as the windows beneath the
// current one were maximised and restored.
TEST(SubWindow, PointerEnteringAWindowBeneathTheCurrentTabChangesNothing)
{
    QMainWindow frame;
    auto *area = new QCustomMdiArea(&frame);
    frame.setCentralWidget(area);
    auto *one = new QCustomMdiSubWindow;
    auto *two = new QCustomMdiSubWindow;
    auto *viewTwo = new TypedView(2);
    viewTwo->setFocusPolicy(Qt::StrongFocus);
    one->setView(new TypedView(2));
    two->setView(viewTwo);
    area->addCustomSubWindow(one);
    area->addCustomSubWindow(two);
    frame.show();
    QApplication::setActiveWindow(&frame);
    // Mode 1 is the tabbed view, where the second window lies hidden beneath the first.
    area->switchViewMode(1);
    area->setActiveSubWindow(one);
    QEvent enter(QEvent::Enter);
    QApplication::sendEvent(two, &enter);
    EXPECT_FALSE(viewTwo->hasFocus());
    EXPECT_EQ(area->currentSubWindow(), one);
}

// The tabs are in the order of adding: 0 is the custom window, 1 the plain one. Closing the plain
// one's tab sends no signal.
TEST(MdiArea, ClosingATabOnlyAnnouncesCustomWindows)
{
    QCustomMdiArea area;
    auto *custom = new QCustomMdiSubWindow;
    custom->setView(new TypedView(2));
    area.addCustomSubWindow(custom);
    QMdiSubWindow *plain = area.addSubWindow(new QLabel("plain"));
    area.switchViewMode(1);
    EXPECT_EQ(area.viewMode(), QMdiArea::TabbedView);
    QSignalSpy closed(&area, &QCustomMdiArea::mdiClosed);
    area.closeTab(1);
    EXPECT_EQ(closed.count(), 0);
    area.closeTab(0);
    ASSERT_EQ(closed.count(), 1);
    EXPECT_EQ(closed.at(0).at(0).value<QCustomMdiSubWindow *>(), custom);
    // Both windows are still in the area, since closeTab announces the custom one and leaves its
    // removal to the receiver.
    EXPECT_EQ(area.subWindowList().size(), 2);
    EXPECT_TRUE(plain->isVisibleTo(&area) || !area.isVisible());
}

// A view's size hint used to make the window a sliver of the area.
TEST(MdiArea, NewWindowsTakeHalfTheAreaAndSizedOnesKeepTheirs)
{
    QCustomMdiArea area;
    area.resize(900, 700);
    area.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&area));
    // Read after the area is exposed, when the viewport has its final size.
    const QSize half = area.viewport()->size() / 2;

    auto *fresh = new QCustomMdiSubWindow;
    fresh->setView(new TypedView(1));
    area.addCustomSubWindow(fresh);
    fresh->show();
    EXPECT_EQ(fresh->size(), half);

    auto *sized = new QCustomMdiSubWindow;
    sized->setView(new TypedView(2));
    // Given a size before it is added, the window counts as sized, so the area must not give it
    // half of its own.
    sized->resize(300, 200);
    area.addCustomSubWindow(sized);
    sized->show();
    EXPECT_EQ(sized->size(), QSize(300, 200));

    // A window that leaves and comes back keeps the size it had.
    area.removeCustomSubWindow(fresh, false);
    // Half of the larger area would be a different size, so the check below tells a kept size from
    // one worked out anew.
    area.resize(1200, 900);
    area.addCustomSubWindow(fresh);
    fresh->show();
    EXPECT_EQ(fresh->size(), half);
}

// In the tabbed view the active window alone is maximised, and tiling must not undo that. Back in
// mode 0 the same call has to restore both windows and show them side by side.
TEST(MdiArea, TilingLeavesTheTabbedViewOneWindowAtATime)
{
    QCustomMdiArea area;
    area.resize(800, 600);
    QList<QCustomMdiSubWindow *> windows;
    for (int type : {1, 2}) {
        auto *window = new QCustomMdiSubWindow;
        window->setView(new TypedView(type));
        area.addCustomSubWindow(window);
        window->show();
        windows << window;
    }
    area.show();
    area.switchViewMode(1);
    // Every menu action tiles the area afterwards.
    area.tileSubWindows();
    // Each window gets its turn as the active one, so that the maximised state is seen to move
    // along with the tab.
    for (QCustomMdiSubWindow *active : windows) {
        area.setActiveSubWindow(active);
        for (QCustomMdiSubWindow *window : windows)
            EXPECT_EQ(window->isMaximized(), window == active)
                << "the tab shown fills the area, alone";
    }

    area.switchViewMode(0);
    area.tileSubWindows();
    for (QCustomMdiSubWindow *window : windows) {
        EXPECT_FALSE(window->isMaximized());
        EXPECT_TRUE(window->isVisibleTo(&area));
    }
}

TEST(MdiArea, RemovedWindowsSurviveOrGo)
{
    QCustomMdiArea area;
    QSignalSpy modes(&area, &QCustomMdiArea::viewModeChanged);
    auto *kept = new QCustomMdiSubWindow;
    auto *gone = new QCustomMdiSubWindow;
    kept->setView(new TypedView(1));
    gone->setView(new TypedView(2));
    area.addCustomSubWindow(kept);
    area.addCustomSubWindow(gone);
    area.setActiveSubWindow(gone);
    EXPECT_EQ(area.currentCustomSubWindow(), gone);
    // Guarded pointers turn null when their window is deleted, so they can be asked safely after
    // the removal.
    QPointer<QCustomMdiSubWindow> keptGuard(kept), goneGuard(gone);

    // The flag says whether the window is deleted. With false it survives and the caller has to
    // keep it or add it again, as below; with true it is gone at once, without waiting for the
    // event loop.
    area.removeCustomSubWindow(kept, false);
    area.removeCustomSubWindow(gone, true);
    EXPECT_FALSE(keptGuard.isNull());
    EXPECT_TRUE(goneGuard.isNull());
    EXPECT_TRUE(area.subWindowList().isEmpty());
    area.addCustomSubWindow(kept);
    EXPECT_EQ(area.subWindowList().size(), 1);
    area.switchViewMode(1);
    area.switchViewMode(0);
    EXPECT_EQ(area.viewMode(), QMdiArea::SubWindowView);
    // One signal per switch, carrying the new mode.
    ASSERT_EQ(modes.count(), 2);
    EXPECT_EQ(modes.at(1).at(0).toInt(), 0);
}

// Closed by its title bar or menu, a window used to be only hidden, with its
// view, and never showed again; with a receiver of mdiClosed the receiver
// closes it, after the close event has returned.
TEST(MdiArea, AWindowsOwnCloseGoesToTheReceiver)
{
    QCustomMdiArea area;
    area.resize(800, 600);
    auto *window = new QCustomMdiSubWindow;
    window->setView(new TypedView(4));
    area.addCustomSubWindow(window);
    area.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&area));
    QPointer<QCustomMdiSubWindow> guard(window);
    QList<QCustomMdiSubWindow *> told;
    // Does what a receiver is expected to do, and deletes the window. That must not happen inside
    // the window's own close event.
    QObject::connect(&area, &QCustomMdiArea::mdiClosed, &area, [&](QCustomMdiSubWindow *w) {
        told << w;
        area.removeCustomSubWindow(w, true);
    });
    EXPECT_FALSE(window->close()) << "the receiver decides";
    EXPECT_TRUE(window->isVisible());
    EXPECT_TRUE(window->widget()->isVisible()) << "the view stays as it was";
    // Runs the event loop until the announcement has arrived and the window is deleted; the window
    // was told of exactly once.
    ASSERT_TRUE(vyxtest::waitFor([&] { return guard.isNull(); }));
    EXPECT_EQ(told.size(), 1);
    EXPECT_TRUE(area.subWindowList().isEmpty());
}

// With nobody connected to mdiClosed there is no one to take the window out, so the close event is
// accepted and the window hides as usual.
TEST(MdiArea, WithoutAReceiverAWindowClosesAsAnyOther)
{
    QCustomMdiArea area;
    auto *window = new QCustomMdiSubWindow;
    window->setView(new TypedView(4));
    area.addCustomSubWindow(window);
    area.show();
    window->show();
    EXPECT_TRUE(window->close());
    EXPECT_FALSE(window->isVisible());
}

// Every window's own menu bound the close key, so that with windows open it
// reached none of them.
TEST(MdiArea, NoWindowClaimsTheCloseKey)
{
    QCustomMdiSubWindow window;
    // The close keys differ between platforms, so they are asked from Qt instead of being written
    // out.
    const QList<QKeySequence> close = QKeySequence::keyBindings(QKeySequence::Close);
    for (QAction *action : window.actions())
        for (const QKeySequence &key : action->shortcuts())
            EXPECT_FALSE(close.contains(key)) << action->text().toStdString();
}

// The state the first window is brought into before it is called to the front; the mode is 0 for
// windows and 1 for tabs.
struct FrontCase
{
    const char *name;
    int mode;
    bool hidden;
    bool minimised;
};

class ShowInFront : public ::testing::TestWithParam<FrontCase>
{
};

TEST_P(ShowInFront, BringsTheWindowAndItsViewBackOnTop)
{
    const FrontCase &c = GetParam();
    QCustomMdiArea area;
    area.resize(800, 600);
    QList<QCustomMdiSubWindow *> windows;
    for (int type : {1, 2, 4}) {
        auto *window = new QCustomMdiSubWindow;
        // The titles differ, so that the text of the current tab tells which window it belongs to.
        window->setWindowTitle(QString::number(type));
        window->setView(new TypedView(type));
        area.addCustomSubWindow(window);
        window->show();
        windows << window;
    }
    area.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&area));
    area.switchViewMode(c.mode);
    QCustomMdiSubWindow *back = windows.first();
    if (c.minimised)
        back->showMinimized();
    // The view is hidden on its own as well. Qt does not show a child that was hidden explicitly
    // when its parent is shown, so showInFront has to show both.
    if (c.hidden) {
        back->widget()->hide();
        back->hide();
    }
    // Another window is active and on top now, so the first one cannot pass the checks by chance.
    area.setActiveSubWindow(windows.last());

    area.showInFront(back);
    EXPECT_TRUE(back->isVisible());
    EXPECT_TRUE(back->widget()->isVisible());
    EXPECT_FALSE(back->isMinimized());
    EXPECT_EQ(area.activeSubWindow(), back);
    // The stacking order runs from the bottom to the top, so the last entry is the window in
    // front.
    EXPECT_EQ(area.subWindowList(QMdiArea::StackingOrder).last(), back);
    if (c.mode == 1) {
        EXPECT_TRUE(back->isMaximized());
        QTabBar *tabs = area.findChild<QTabBar *>();
        ASSERT_TRUE(tabs);
        EXPECT_EQ(tabs->tabText(tabs->currentIndex()), back->windowTitle());
    }
}

INSTANTIATE_TEST_SUITE_P(States, ShowInFront,
                         ::testing::Values(FrontCase{"behindOthers", 0, false, false},
                                           FrontCase{"closedEarlier", 0, true, false},
                                           FrontCase{"minimised", 0, false, true},
                                           FrontCase{"behindOthersTabbed", 1, false, false},
                                           FrontCase{"closedEarlierTabbed", 1, true, false}),
                         [](const auto &info) { return std::string(info.param.name); });

// A standard view that was minimised when it left the area comes back as a
// new window opens.
TEST(MdiArea, AWindowGivenBackIsNotMinimised)
{
    QCustomMdiArea area;
    area.resize(800, 600);
    area.show();
    auto *window = new QCustomMdiSubWindow;
    window->setView(new TypedView(1));
    area.addCustomSubWindow(window);
    // Leaves the area in the minimised state, which adding it again must clear before the plain
    // show().
    window->showMinimized();
    area.removeCustomSubWindow(window, false);
    area.addCustomSubWindow(window);
    window->show();
    EXPECT_FALSE(window->isMinimized());
}

// The index is the content's place in the holder's box layout, which also has the line to click
// on.
struct HiddenCase
{
    const char *name;
    int position;
    int index;
};

class HiddenWidgetPlacement : public ::testing::TestWithParam<HiddenCase>
{
};

// Position 6 and the unlisted-looking 0 put the content at index 0, while 5 and 7 put it at index
// 1. Showing the holder leaves the content hidden; each click on the line switches between shown
// and hidden.
TEST_P(HiddenWidgetPlacement, WidgetStandsByPositionAndStartsHidden)
{
    const HiddenCase &c = GetParam();
    QHiddenWidget holder(c.position);
    auto *content = new QLabel("content");
    holder.setWidget(content);
    holder.show();
    EXPECT_EQ(holder.boxLayout()->indexOf(content), c.index);
    EXPECT_TRUE(holder.isWidgetHidden());
    QTest::mouseClick(holder.line(), Qt::LeftButton);
    EXPECT_FALSE(holder.isWidgetHidden());
    QTest::mouseClick(holder.line(), Qt::LeftButton);
    EXPECT_TRUE(holder.isWidgetHidden());
}

INSTANTIATE_TEST_SUITE_P(Positions, HiddenWidgetPlacement,
                         ::testing::Values(HiddenCase{"six", 6, 0}, HiddenCase{"five", 5, 1},
                                           HiddenCase{"seven", 7, 1}, HiddenCase{"zero", 0, 0}),
                         vyxtest::CaseName());

} // namespace
