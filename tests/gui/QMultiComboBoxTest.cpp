/*
 * Exercises a combo box whose choices live in a check list inside a pop-up frame: their check
 * states and signals, the way one tick spreads over a selection, and the side on which the pop-up
 * opens. The fixture reaches through popupFrame() to the inner list, so a test can change an item
 * directly and watch the box's signals and itemData(). The placement tests go in a fixed order:
 * fill the box, give it a size, bring it to a known height with placeAt, then call showPopup() and
 * compare the frame with figures worked out from the screen's geometry.
 */
#include "widgets/QMultiComboBox.h"
#include "TestSupport.h"

#include <gtest/gtest.h>

#include <QScreen>
#include <QSignalSpy>
#include <QTest>

namespace {

class CheckListBox : public ::testing::Test
{
protected:
    QListWidget &list() { return box.popupFrame().list_; }
    // The rectangle is in the coordinates of the list's viewport, so clicks made with it must be
    // sent to list().viewport(). It has a meaning once the pop-up is shown and the rows are laid
    // out.
    QRect checkRect(int row)
    {
        // The check indicator sits at the start of the row.
        const QRect r = list().visualItemRect(list().item(row));
        return QRect(r.left() + 2, r.top(), r.height() - 2, r.height());
    }

    QMultiComboBox box;
};

TEST_F(CheckListBox, ChoicesStartCheckedUnlessToldOtherwise)
{
    box.addItem("Scans");
    // An empty text still makes a row, shown as "Empty", and the second argument sets the starting
    // check state.
    box.addItem("", false);
    box.addItem("Tiles", true);
    ASSERT_EQ(box.count(), 3);
    EXPECT_EQ(box.itemText(1), "Empty");
    EXPECT_TRUE(box.itemData(0).toBool());
    EXPECT_FALSE(box.itemData(1).toBool());
    EXPECT_TRUE(box.itemData(2).toBool());
    // A row counts as chosen when it is fully checked; the partial state reads as false.
    list().item(2)->setCheckState(Qt::PartiallyChecked);
    EXPECT_FALSE(box.itemData(2).toBool());
    // The choices are kept outside the base class's own model, so code that asks the plain
    // QComboBox finds none.
    EXPECT_EQ(box.QComboBox::count(), 0);
}

TEST_F(CheckListBox, RowsOutsideTheListAreRefusedWithAWarning)
{
    box.addItem("a");
    QSignalSpy changed(&box, &QMultiComboBox::itemChanged);
    LogCapture log;
    // With one choice, row 0 is the sole valid row: 1 is just past the end and -1 just before the
    // start.
    box.setItemChecked(1, false);
    box.setItemChecked(-1, false);
    EXPECT_TRUE(log.contains("Warning: Row not exists: "));
    EXPECT_TRUE(box.itemData(0).toBool());
    EXPECT_EQ(changed.size(), 0);

    QSignalSpy rows(&box, &QMultiComboBox::itemRowChanged);
    box.setItemChecked(0, false);
    EXPECT_FALSE(box.itemData(0).toBool());
    ASSERT_EQ(rows.size(), 1);
    EXPECT_EQ(rows.at(0).at(0).toInt(), 0);
    EXPECT_EQ(changed.size(), 1);
}

TEST_F(CheckListBox, TickingOneSelectedRowTicksTheSelectionAndKeepsTheCaption)
{
    box.setDisplayText("Element types");
    for (const char *name : {"a", "b", "c", "d"})
        box.addItem(name, false);
    box.move(100, 100);
    box.show();
    QTest::mouseClick(&box, Qt::LeftButton);
    ASSERT_TRUE(box.popupFrame().isVisible());

    // Rows 0 and 2 selected by their texts, then row 1's box ticked.
    list().item(1)->setSelected(true);
    list().item(0)->setSelected(true);
    list().item(2)->setSelected(true);
    QSignalSpy rows(&box, &QMultiComboBox::itemRowChanged);
    QSignalSpy changed(&box, &QMultiComboBox::itemChanged);
    // Changing the item's state stands in for a click on its box. Row 1 is part of the selection,
    // so rows 0 and 2 follow it, while the unselected row 3 keeps its state.
    list().item(1)->setCheckState(Qt::Checked);

    EXPECT_TRUE(box.itemData(0).toBool());
    EXPECT_TRUE(box.itemData(1).toBool());
    EXPECT_TRUE(box.itemData(2).toBool());
    EXPECT_FALSE(box.itemData(3).toBool());
    // Three rows change and each is reported, the ticked row 1 last, but itemChanged comes once
    // for the whole step.
    ASSERT_EQ(rows.size(), 3);
    EXPECT_EQ(rows.last().at(0).toInt(), 1);
    EXPECT_EQ(changed.size(), 1);
    EXPECT_TRUE(list().selectedItems().isEmpty());

    // A click on a check box unticks it and the caption stays.
    QTest::mouseClick(list().viewport(), Qt::LeftButton, Qt::NoModifier, checkRect(3).center());
    QTest::mouseClick(list().viewport(), Qt::LeftButton, Qt::NoModifier, checkRect(0).center());
    EXPECT_FALSE(box.itemData(0).toBool());
    EXPECT_EQ(box.displayText(), "Element types");
    EXPECT_EQ(box.currentText(), "");
}

// Shows the box with its own top (not its window frame's) at the global y.
void placeAt(QWidget &box, int y)
{
    // move() places the window frame, whose title bar height is known once the window is exposed,
    // so a second move corrects for it. With y = 500 and a 30 pixel bar the contents first start
    // at 530; the second move goes to 470 and brings them to 500. A failed ASSERT leaves this
    // helper, not the calling test.
    box.move(10, y);
    box.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&box));
    box.move(10, y - (box.mapToGlobal(QPoint(0, 0)).y() - box.pos().y()));
    QCoreApplication::processEvents();
    ASSERT_EQ(box.mapToGlobal(QPoint(0, 0)).y(), y);
}

struct PlacementCase
{
    const char *name;
    int boxTop; // global y of the box
    int rows;   // choices in the list
    bool over;  // the pop-up must open over the box
    bool cut;   // its height is cut to the free space minus the margin
};

class PopUpPlacement : public ::testing::TestWithParam<PlacementCase>
{
};

TEST_P(PopUpPlacement, FollowsTheSpaceToTheScreenEdges)
{
    const PlacementCase &c = GetParam();
    QMultiComboBox box;
    for (int k = 0; k < c.rows; ++k)
        box.addItem(QString("row %1").arg(k));
    box.resize(120, 24);
    const QRect screen = box.screen()->geometry();
    placeAt(box, screen.top() + c.boxTop);
    box.showPopup();

    const QRect frame = box.popupFrame().geometry();
    const QPoint top = box.mapToGlobal(QPoint(0, 0));
    const QPoint bottom = box.mapToGlobal(QPoint(0, box.height()));
    // The uncut height is the rows' height plus 4: five rows of 17 pixels would need 89.
    const int needed = box.popupFrame().list_.sizeHintForRow(0) * c.rows + 4;
    if (c.over) {
        // QRect::bottom() is the last row inside the rectangle, so top - 1 means that the frame
        // touches the box without covering it.
        EXPECT_EQ(frame.bottom(), top.y() - 1);
        const int above = std::abs(top.y() - screen.top()) - 50;
        EXPECT_EQ(frame.height(), c.cut ? above : needed);
    } else {
        EXPECT_EQ(frame.top(), bottom.y());
        const int below = std::abs(screen.bottom() - bottom.y()) - 50;
        EXPECT_EQ(frame.height(), c.cut ? below : needed);
    }
    EXPECT_EQ(frame.left(), top.x());
    EXPECT_EQ(frame.width(), box.width());
}

// The offsets suppose a low screen. At 600 pixels, a box at 500 ends at 524 and leaves 599 - 524 -
// 50 = 25 pixels below, too few for five rows; on a much taller screen they would fit there.
INSTANTIATE_TEST_SUITE_P(
    Screen, PopUpPlacement,
    ::testing::Values(PlacementCase{"fitsBelow", 100, 5, false, false},
                      PlacementCase{"nearBottomOpensOver", 500, 5, true, false},
                      PlacementCase{"tallListMoreRoomBelow", 150, 60, false, true},
                      PlacementCase{"tallListMoreRoomAbove", 400, 60, true, true}),
    vyxtest::CaseName());

TEST(CheckListPopUp, EqualRoomAboveAndBelowOpensOver)
{
    QMultiComboBox box;
    for (int k = 0; k < 80; ++k)
        box.addItem(QString("row %1").arg(k));
    // A height of the screen's parity, so the room above and below can be equal.
    box.resize(120, 25);
    const QRect screen = box.screen()->geometry();
    // On a screen from 0 to 599 this gives (599 - 25) / 2 = 287, with 287 pixels above and 599 -
    // 312 = 287 below. Eighty rows are meant to fit on neither side, so the tie decides.
    placeAt(box, (screen.top() + screen.bottom() - box.height()) / 2);
    const QPoint global = box.mapToGlobal(QPoint(0, 0));
    ASSERT_EQ(global.y() - screen.top(), screen.bottom() - (global.y() + box.height()));
    box.showPopup();
    EXPECT_EQ(box.popupFrame().geometry().bottom(), global.y() - 1);
}

TEST(CheckListPopUp, FixedHeightKeepsTheFirstPlace)
{
    QMultiComboBox box;
    box.addItem("a");
    // A preset height replaces the computed one, and the frame then stays directly under the box.
    box.popupFrame().popupHeight_ = 77;
    box.resize(120, 24);
    placeAt(box, 500);
    box.showPopup();
    EXPECT_EQ(box.popupFrame().geometry().top(), box.mapToGlobal(QPoint(0, 24)).y());
    EXPECT_EQ(box.popupFrame().height(), 77);
}

} // namespace
