/*
 * Checks the small controls laid over a view and the editor that shows and hides elements by type.
 * The overlay creates controls by the bits of a number and puts them in a row directly on the
 * view, so their places depend on which ones precede them. The visibility editor has a checkable
 * row per type; a change goes to the elements of that type in the session's model and out as a
 * signal with the type and its new state.
 */
#include "widgets/QControlOverlay.h"
#include "TestSupport.h"
#include "elements/ElementText.h"
#include "mvc/MVCBase.h"
#include "project/ProjectManager.h"
#include "views/QVisibilityEditor.h"

#include <gtest/gtest.h>

#include <QComboBox>
#include <QListWidget>
#include <QPointer>
#include <QProgressBar>
#include <QPushButton>
#include <QSignalSpy>

namespace {

// The elements number is a set of bits, each asking for one control. The columns after it give the
// place where that control must then stand.
struct OverlayCase
{
    const char *name;
    int elements;
    // x of each control, -1 when it must not exist.
    int visibility, planar, bubble, layer, parameter, loading;
};

class OverlayControls : public ::testing::TestWithParam<OverlayCase>
{
};

// The trace names the control in a failure message, as the checks are shared by all six. A failed
// ASSERT leaves this helper alone, so the test goes on with the next control.
void expectAt(QWidget *control, int x, const char *what)
{
    SCOPED_TRACE(what);
    if (x < 0) {
        EXPECT_EQ(control, nullptr);
        return;
    }
    ASSERT_NE(control, nullptr);
    EXPECT_EQ(control->pos(), QPoint(x, 10));
}

TEST_P(OverlayControls, StandInARowOnTheView)
{
    const OverlayCase &c = GetParam();
    QWidget view;
    view.resize(400, 300);
    QControlOverlay overlay(&view, c.elements);
    // The overlay itself takes next to no room; the controls are children of the view, as checked
    // below, and not of the overlay.
    EXPECT_EQ(overlay.size(), QSize(1, 1));
    expectAt(overlay.visibilityButton_, c.visibility, "visibility");
    expectAt(overlay.planarButton_, c.planar, "planar");
    expectAt(overlay.bubbleButton_, c.bubble, "bubble");
    expectAt(overlay.layerButton_, c.layer, "layer");
    expectAt(overlay.parameterButton_, c.parameter, "parameter");
    expectAt(overlay.loadingBar_, c.loading, "loading");

    for (QPushButton *b : view.findChildren<QPushButton *>()) {
        EXPECT_EQ(b->parentWidget(), &view);
        EXPECT_EQ(b->size(), QSize(24, 24));
        EXPECT_FALSE(b->toolTip().isEmpty());
    }
    if (overlay.visibilityButton_) {
        EXPECT_TRUE(overlay.visibilityButton_->isCheckable());
    }
    if (overlay.bubbleButton_) {
        EXPECT_FALSE(overlay.bubbleButton_->isCheckable());
    }
    if (c.layer >= 0) {
        ASSERT_NE(overlay.layerCombo_, nullptr);
        EXPECT_TRUE(overlay.layerCombo_->isHidden());
        // The list stands under its button: 10 from the top, 24 for the button and a gap of 2 make
        // 36.
        EXPECT_EQ(overlay.layerCombo_->pos(), QPoint(c.layer, 36));
    } else {
        EXPECT_EQ(overlay.layerCombo_, nullptr);
    }
    if (overlay.loadingBar_) {
        EXPECT_TRUE(overlay.loadingBar_->isHidden());
        EXPECT_EQ(overlay.loadingBar_->size(), QSize(100, 24));
        // A progress bar whose minimum and maximum are both 0 shows a busy indicator instead of a
        // percentage.
        EXPECT_EQ(overlay.loadingBar_->minimum(), 0);
        EXPECT_EQ(overlay.loadingBar_->maximum(), 0);
    }
}

// The row starts at 10 and each control moves the next by 28, its width of 24 and a gap of 4. 0x4D
// holds the bits 1, 4, 8 and 0x40, so visibility, bubble, layer and loading stand at 10, 38, 66
// and 94. A bit that is not set leaves no gap.
INSTANTIATE_TEST_SUITE_P(Elements, OverlayControls,
                         ::testing::Values(OverlayCase{"standard2d", 9, 10, -1, -1, 38, -1, -1},
                                           OverlayCase{"panorama2d", 0x4D, 10, -1, 38, 66, -1, 94},
                                           OverlayCase{"panorama3d", 2, -1, 10, -1, -1, -1, -1},
                                           OverlayCase{"view3d", 0x20, -1, -1, -1, -1, 10, -1},
                                           OverlayCase{"unusedBit", 0x10, -1, -1, -1, -1, -1, -1}),
                         vyxtest::CaseName());

// The view is the parent of the controls, so Qt alone would keep them until the view goes. The
// overlay has to delete them itself, here five buttons, the layer list and the loading bar.
TEST(ControlOverlay, DeletingItRemovesItsControlsFromTheView)
{
    QWidget view;
    auto *overlay = new QControlOverlay(&view, 0x6F);
    QPointer<QComboBox> combo = overlay->layerCombo_;
    QPointer<QProgressBar> bar = overlay->loadingBar_;
    EXPECT_EQ(view.findChildren<QPushButton *>().size(), 5);
    delete overlay;
    EXPECT_TRUE(view.findChildren<QPushButton *>().isEmpty());
    EXPECT_TRUE(combo.isNull());
    EXPECT_TRUE(bar.isNull());
}

// The editor is built before SetUp asks for a new model, so it has to find the current model
// through the session when it is used.
class VisibilityEditor : public ::testing::Test
{
protected:
    void SetUp() override { model = ProjectManager::getInstance()->requestNewModel(); }
    void TearDown() override { ProjectManager::getInstance()->closeProject(); }

    MVCModelBase *model = nullptr;
    QVisibilityEditor editor{&ProjectManager::getInstance()->session()};
};

// Toggling turns the checked type off, while onVisibilityChanged sets the state given. Both reach
// the two elements and send the type's number, 1007, with the new state.
TEST_F(VisibilityEditor, UntickingATypeHidesItsElementsAndTickingShowsThem)
{
    auto a = std::make_shared<ElementText>();
    auto b = std::make_shared<ElementText>();
    model->addElement(a, false);
    model->addElement(b, false);
    ASSERT_EQ(a->getType(), 1007);
    QSignalSpy changes(&editor, &QVisibilityEditor::visibilityChange);

    ASSERT_TRUE(editor.isTypeVisible(ElementType::Text));
    editor.onToogleVisibility(ElementType::Text);
    EXPECT_FALSE(editor.isTypeVisible(ElementType::Text));
    EXPECT_FALSE(a->isVisible());
    EXPECT_FALSE(b->isVisible());
    ASSERT_EQ(changes.size(), 1);
    EXPECT_EQ(changes.at(0).at(0).toInt(), 1007);
    EXPECT_FALSE(changes.at(0).at(1).toBool());

    editor.onVisibilityChanged(ElementType::Text, true);
    EXPECT_TRUE(a->isVisible());
    EXPECT_TRUE(b->isVisible());
    EXPECT_TRUE(changes.last().at(1).toBool());
}

// 1031 is the number of the scan type. The signal is sent even though there is no element to hide.
TEST_F(VisibilityEditor, TypeWithoutElementsOnlyReportsTheChange)
{
    QSignalSpy changes(&editor, &QVisibilityEditor::visibilityChange);
    editor.onVisibilityChanged(ElementType::Scan, false);
    ASSERT_EQ(changes.size(), 1);
    EXPECT_EQ(changes.at(0).at(0).toInt(), 1031);
    EXPECT_FALSE(changes.at(0).at(1).toBool());
}

// The root type is not offered in the list: it reads as hidden, and neither call changes that or
// sends a signal.
TEST_F(VisibilityEditor, TypeWithoutRowReadsHiddenAndIsLeftAlone)
{
    QSignalSpy changes(&editor, &QVisibilityEditor::visibilityChange);
    EXPECT_FALSE(editor.isTypeVisible(ElementType::Root));
    editor.onToogleVisibility(ElementType::Root);
    editor.onVisibilityChanged(ElementType::Root, true);
    EXPECT_FALSE(editor.isTypeVisible(ElementType::Root));
    EXPECT_EQ(changes.size(), 0);
}

// Partly checked counts as not visible, so the toggle leads to checked and not to unchecked.
TEST_F(VisibilityEditor, TogglingAPartlyCheckedTypeChecksIt)
{
    QListWidgetItem *item = editor.itemOfType(ElementType::Scan);
    ASSERT_NE(item, nullptr);
    item->setCheckState(Qt::PartiallyChecked);
    EXPECT_FALSE(editor.isTypeVisible(ElementType::Scan));
    editor.onToogleVisibility(ElementType::Scan);
    EXPECT_EQ(item->checkState(), Qt::Checked);
}

TEST_F(VisibilityEditor, PopUpIsSizedToItsRows)
{
    QWidget view;
    view.resize(500, 800);
    view.show();
    editor.setParent(&view);
    editor.showPopup(QPoint(10, 36));
    const int rows = editor.typeList()->count();
    const int rowHeight = editor.typeList()->sizeHintForRow(0);
    EXPECT_TRUE(editor.isVisible());
    EXPECT_EQ(editor.pos(), QPoint(10, 36));
    // Room for one row more than there are, plus 2: ten rows of 20 make 222. The width is the
    // widest row plus 32, but at least 50.
    EXPECT_EQ(editor.height(), rowHeight * (rows + 1) + 2);
    EXPECT_GE(editor.width(), 50);
    EXPECT_EQ(editor.width(), std::max(editor.typeList()->sizeHintForColumn(0) + 32, 50));
    // The editor is a member of the fixture. Left as a child it would be deleted by the view at
    // the end of this test and then destroyed again with the fixture.
    editor.setParent(nullptr);
}

} // namespace
