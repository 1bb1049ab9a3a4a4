/*
 * Drives the colour ramp bar and its pop-up editor the way a user would and compares the ramp that
 * results. Values typed into the pop-up reach the bar with a click on its apply button; the bar
 * then holds the ramp, one handle per stop, and reports the change with rampChanged. Stops are
 * kept at relative places from 0 to 1, apart from the value range, so either can change while the
 * other stays. The last part grabs the painted bar and compares pixels with the colours expected
 * from the stops.
 */
#include "widgets/QColorRampEditor.h"
#include "GuiTestSupport.h"
#include "TestSupport.h"
#include "widgets/QPopUpRampEditor.h"

#include <gtest/gtest.h>

#include <QCheckBox>
#include <QColorDialog>
#include <QComboBox>
#include <QDoubleSpinBox>
#include <QLineEdit>
#include <QMouseEvent>
#include <QPushButton>
#include <QSignalSpy>
#include <QTableView>
#include <QTest>

namespace {

// The name is set by parsing a style sheet text that starts with it. The single black stop in that
// text is a filler which setStops replaces, so the order of the calls matters.
QLinearRamp rampOf(const QGradientStops &stops, double start, double end, const QString &name)
{
    QLinearRamp ramp;
    ramp.fromStyleSheet(name + ": QLinearGradient(x1: 0, y1: 0, x2: 1, y2: 0, stop: 0 #ff000000)");
    ramp.setStops(stops);
    ramp.setRange(start, end);
    return ramp;
}

// Compares red, green and blue one by one and ignores alpha. With the tolerance of 3, 204 and 201
// count as near, 204 and 200 do not.
bool near(QColor a, QColor b, int tolerance = 3)
{
    return std::abs(a.red() - b.red()) <= tolerance &&
           std::abs(a.green() - b.green()) <= tolerance &&
           std::abs(a.blue() - b.blue()) <= tolerance;
}

// A bar of 300 by 60 on screen, with the pop-up that belongs to it. The tests reach into the
// pop-up's boxes and buttons directly.
class RampEditor : public ::testing::Test
{
protected:
    RampEditor()
    {
        bar.resize(300, 60);
        bar.show();
        exposed = QTest::qWaitForWindowExposed(&bar);
        popup = bar.popupEditor();
    }

    // The mode number doubles as the index in the mode box. The values take effect with the click,
    // as one change.
    void apply(int mode, double min, double max, double step)
    {
        popup->modeBox_->setCurrentIndex(mode);
        popup->minBox_->setValue(min);
        popup->maxBox_->setValue(max);
        popup->stepBox_->setValue(step);
        QTest::mouseClick(popup->applyButton_, Qt::LeftButton);
    }

    QColorRampEditor bar;
    bool exposed = false;
    QPopUpRampEditor *popup = nullptr;
};

TEST_F(RampEditor, HueRampHasOneStopPerStep)
{
    QSignalSpy changed(&bar, &QColorRampEditor::rampChanged);
    apply(QPopUpRampEditor::ModeHue, 0, 10, 2.5);
    const QLinearRamp ramp = bar.getRamp();
    ASSERT_EQ(ramp.count(), 5);
    const int hues[] = {255, 191, 127, 63, 0};
    for (int k = 0; k < 5; ++k) {
        EXPECT_DOUBLE_EQ(ramp.stops().at(k).first, k * 0.25);
        EXPECT_EQ(ramp.stops().at(k).second.hue(), hues[k]);
    }
    double s, e;
    ramp.getRange(s, e);
    EXPECT_EQ(s, 0);
    EXPECT_EQ(e, 10);
    EXPECT_EQ(bar.sliders().size(), 5u);
    // One click is one change for the listeners, although stops and range are both set. Afterwards
    // the mode box is back at its first entry.
    EXPECT_EQ(changed.size(), 1);
    EXPECT_EQ(popup->modeBox_->currentIndex(), 0);
}

// Steps of 3 in a range of 10 reach 0, 3, 6 and 9; the next, 12, lies outside. The last stop
// therefore stands at 0.9 and not at the end of the bar.
TEST_F(RampEditor, StepsBeyondTheRangeAreDropped)
{
    apply(QPopUpRampEditor::ModeGrey, 0, 10, 3);
    const QLinearRamp ramp = bar.getRamp();
    ASSERT_EQ(ramp.count(), 4);
    EXPECT_DOUBLE_EQ(ramp.stops().last().first, 0.9);
    EXPECT_EQ(ramp.stops().first().second, QColor(0, 0, 0));
}

// A step of 5 does not fit into the range from 2 to 4, so the stops are those of a default
// constructed ramp. The range typed is still taken over.
TEST_F(RampEditor, StepAsLargeAsTheRangeGivesTheDefaultRamp)
{
    apply(QPopUpRampEditor::ModeRainbow, 2, 4, 5);
    const QLinearRamp ramp = bar.getRamp();
    EXPECT_EQ(ramp.stops(), QLinearRamp().stops());
    double s, e;
    ramp.getRange(s, e);
    EXPECT_EQ(s, 2);
    EXPECT_EQ(e, 4);
}

// The step has no effect in this mode: the relative stops stay as they are and just the values at
// both ends change.
TEST_F(RampEditor, CurrentModeOnlyReRanges)
{
    const QLinearRamp before = bar.getRamp();
    apply(QPopUpRampEditor::ModeCurrent, -5, 5, 1);
    EXPECT_EQ(bar.getRamp().stops(), before.stops());
    double s, e;
    bar.getRamp().getRange(s, e);
    EXPECT_EQ(s, -5);
    EXPECT_EQ(e, 5);
}

TEST_F(RampEditor, PresetsAreAddedOnceAndApplyWithTheirOwnRange)
{
    const QString depth = rampOf({{0, Qt::red}, {1, Qt::blue}}, 0, 50, "Depth").toStyleSheet();
    QSignalSpy presets(&bar, &QColorRampEditor::presetRampsChanged);
    // The text that does not parse as a ramp is dropped from the list. The valid one goes behind
    // the five entries the mode box has already, hence index 5.
    bar.addPresetColorRamps({depth, "not a ramp"});
    ASSERT_EQ(bar.presets(), QStringList{depth});
    EXPECT_EQ(popup->modeBox_->count(), 6);
    EXPECT_EQ(popup->modeBox_->itemText(5), "Depth");

    // Saving the current ramp under the same name keeps the old preset.
    popup->presetNameEdit_->setText("  Depth ");
    EXPECT_TRUE(popup->savePresetButton_->isEnabled());
    QTest::mouseClick(popup->savePresetButton_, Qt::LeftButton);
    EXPECT_EQ(bar.presets(), QStringList{depth});
    // One signal for the presets added above and one for the save, which is reported although the
    // list stayed the same.
    EXPECT_EQ(presets.size(), 2);
    EXPECT_TRUE(popup->presetNameEdit_->text().isEmpty());
    EXPECT_FALSE(popup->savePresetButton_->isEnabled());

    popup->presetNameEdit_->setText("Mine");
    QTest::mouseClick(popup->savePresetButton_, Qt::LeftButton);
    ASSERT_EQ(bar.presets().size(), 2);
    EXPECT_TRUE(bar.presets().at(1).startsWith("Mine: "));

    // The range of 100 to 200 typed here is overruled by the preset's own, which ends at 50.
    apply(QPopUpRampEditor::FirstPreset, 100, 200, 10);
    EXPECT_EQ(bar.getRamp().stops(), (QGradientStops{{0, Qt::red}, {1, Qt::blue}}));
    double s, e;
    bar.getRamp().getRange(s, e);
    EXPECT_EQ(e, 50);
}

// Both sides of the valid indexes are tried: the number of handles, one past the last, and -1. A
// valid index changes the handle and the ramp's stop together.
TEST_F(RampEditor, HandleColourOutsideTheHandlesChangesNothing)
{
    const QLinearRamp before = bar.getRamp();
    bar.setSliderColor(int(bar.sliders().size()), Qt::green);
    bar.setSliderColor(-1, Qt::green);
    EXPECT_EQ(bar.getRamp().stops(), before.stops());
    bar.setSliderColor(0, Qt::green);
    EXPECT_EQ(bar.sliders().front()->color(), QColor(Qt::green));
    EXPECT_EQ(bar.getRamp().stops().first().second, QColor(Qt::green));
}

// With a range of 5 to 5 a place cannot be worked out from the values, as that would divide by a
// width of zero. The handles must still stand in the order of their relative stops 0, 0.5 and 1.
TEST_F(RampEditor, EmptyRangePlacesHandlesAtTheirStops)
{
    bar.setRamp(rampOf({{0, Qt::red}, {0.5, Qt::green}, {1, Qt::blue}}, 5, 5, "flat"));
    const int first = bar.sliders().front()->x();
    const int middle = bar.sliders().at(1)->x();
    const int last = bar.sliders().back()->x();
    EXPECT_LT(first, middle);
    EXPECT_LT(middle, last);
    EXPECT_LE(last, bar.sliderArea()->width());
}

TEST_F(RampEditor, WidePopUpLinesUpWithTheBarsRightEdge)
{
    bar.resize(80, 60);
    popup->showPopup();
    ASSERT_GT(popup->width(), bar.width());
    // Right edges in line: the corner stands left of the bar by the excess
    // (give or take the frame the offscreen platform adds to pop-ups).
    const QPoint corner = bar.mapToGlobal(QPoint(bar.width() - popup->width(), bar.height()));
    EXPECT_LE((popup->pos() - corner).manhattanLength(), 4)
        << popup->pos().x() << "," << popup->pos().y();
    popup->hide();

    // A bar wide enough sets the pop-up's width, so now the left edges are in line, just below the
    // bar's height of 60.
    bar.resize(1200, 60);
    popup->showPopup();
    EXPECT_EQ(popup->width(), 1200);
    EXPECT_LE((popup->pos() - bar.mapToGlobal(QPoint(0, 60))).manhattanLength(), 4);
}

TEST_F(RampEditor, StopColourIsPickedFromTheColourDialog)
{
    bar.setRamp(rampOf({{0, Qt::red}, {1, Qt::blue}}, 0, 1, "two"));
    popup->showPopup();
    // Column 0 of the table holds the stop's colour and column 1 its value; each row is a stop.
    const QModelIndex valueCell = bar.tableModel()->index(0, 1);
    const QModelIndex colourCell = bar.tableModel()->index(0, 0);

    // Without a dialog, and in the value column, a press does nothing.
    popup->onItemPressed(colourCell);
    auto *dialog = new QColorDialog;
    // The answer below works on a Qt dialog widget; a native dialog would not be open to it.
    dialog->setOption(QColorDialog::DontUseNativeDialog);
    bar.setColorChoose(dialog);
    popup->onItemPressed(valueCell);
    // Still red after both presses: the one made before a dialog was set and the one in the value
    // column.
    EXPECT_EQ(bar.getRamp().stops().first().second, QColor(Qt::red));

    // Arranged before the press, because onItemPressed does not return while the dialog is open.
    auto seen = guitest::answerNextModal([](QWidget *modal) {
        auto *colours = qobject_cast<QColorDialog *>(modal);
        colours->setCurrentColor(QColor(10, 200, 30));
        colours->accept();
    });
    popup->onItemPressed(colourCell);
    EXPECT_TRUE(seen->seen);
    EXPECT_EQ(bar.getRamp().stops().first().second, QColor(10, 200, 30));
}

// The boxes and the bar follow each other in both directions: a change on the bar shows in the
// pop-up, and a box ticked or cleared there changes the bar. While the range is dynamic its limits
// cannot be typed.
TEST_F(RampEditor, DiscreteAndDynamicBoxesMirrorTheBar)
{
    bar.setDiscrete(true);
    EXPECT_TRUE(popup->discreteBox_->isChecked());
    popup->discreteBox_->setChecked(false);
    EXPECT_FALSE(bar.isDiscrete());

    popup->setMode(0x3F);
    popup->show();
    bar.setDynamic(true);
    EXPECT_TRUE(bar.isDynamic());
    EXPECT_FALSE(popup->minBox_->isEnabled());
    popup->dynamicBox_->setChecked(false);
    EXPECT_FALSE(bar.isDynamic());
    EXPECT_TRUE(popup->maxBox_->isEnabled());

    // The mode decides which parts are offered: with 0x01 the stop table and the discrete box are
    // hidden.
    popup->setMode(0x01);
    EXPECT_TRUE(popup->stopTable_->isHidden());
    EXPECT_TRUE(popup->discreteBox_->isHidden());
}

TEST_F(RampEditor, DraggedInnerHandleMovesItsStop)
{
    bar.setRamp(rampOf({{0, Qt::red}, {0.5, Qt::green}, {1, Qt::blue}}, 0, 10, "three"));
    QColorRampEditorSlider *handle = bar.sliders().at(1);
    // The track without the margin on each side. Relative places are measured along this width, so
    // a quarter of it past the left margin is the place 0.25.
    const QRect area =
        bar.sliderArea()->contentsRect().adjusted(bar.sliderMargin(), 0, -bar.sliderMargin(), 0);
    const QPoint centre(handle->width() / 2, 8);
    const QPoint target(bar.sliderMargin() + area.width() / 4, 8);
    QSignalSpy changed(&bar, &QColorRampEditor::rampChanged);

    QMouseEvent press(QEvent::MouseButtonPress, centre, Qt::LeftButton, Qt::LeftButton,
                      Qt::NoModifier);
    QApplication::sendEvent(handle, &press);
    // Mouse events carry positions relative to the widget that gets them. The target is mapped
    // again for the release, since the handle may have moved in between.
    QMouseEvent move(QEvent::MouseMove, handle->mapFrom(bar.sliderArea(), target), Qt::NoButton,
                     Qt::LeftButton, Qt::NoModifier);
    QApplication::sendEvent(handle, &move);
    // Dragging stays silent; the one signal comes with the release.
    EXPECT_EQ(changed.size(), 0);
    QMouseEvent release(QEvent::MouseButtonRelease, handle->mapFrom(bar.sliderArea(), target),
                        Qt::LeftButton, Qt::NoButton, Qt::NoModifier);
    QApplication::sendEvent(handle, &release);

    EXPECT_EQ(changed.size(), 1);
    // The quarter is cut to a whole pixel, so the stop may be off by one pixel's share of the
    // track.
    EXPECT_NEAR(bar.getRamp().stops().at(1).first, 0.25, 1.0 / area.width() + 1e-9);
    EXPECT_EQ(bar.getRamp().stops().at(1).second, QColor(Qt::green));

    // The end handles carry the range and stay put.
    QColorRampEditorSlider *last = bar.sliders().back();
    QMouseEvent pressEnd(QEvent::MouseButtonPress, centre, Qt::LeftButton, Qt::LeftButton,
                         Qt::NoModifier);
    QApplication::sendEvent(last, &pressEnd);
    // Let go far to the left of the handle, which would pull an inner one along; the last stop
    // must remain at 1.
    QMouseEvent releaseEnd(QEvent::MouseButtonRelease, QPoint(-100, 8), Qt::LeftButton,
                           Qt::NoButton, Qt::NoModifier);
    QApplication::sendEvent(last, &releaseEnd);
    EXPECT_EQ(bar.getRamp().stops().last().first, 1.0);
}

struct PaintCase
{
    const char *name;
    bool discrete;
    bool vertical;
    // Colour expected at the relative places 0.1, 0.4, 0.6 and 0.9 of the bar.
    QRgb at[4];
};

class RampPixels : public ::testing::TestWithParam<PaintCase>
{
};

// Samples a line through the middle of the painted ramp at four places, none of them on a stop,
// where smooth and discrete painting differ clearly.
TEST_P(RampPixels, GrabOfTheBarShowsTheRampsColours)
{
    const PaintCase &c = GetParam();
    QColorRampEditor bar(nullptr, c.vertical ? Qt::Vertical : Qt::Horizontal);
    bar.resize(c.vertical ? QSize(80, 410) : QSize(410, 60));
    bar.setRamp(rampOf({{0, Qt::red}, {0.5, Qt::green}, {1, Qt::blue}}, 0, 1, "three"));
    bar.setDiscrete(c.discrete);
    bar.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&bar));
    const QImage image = bar.rampArea()->grab().toImage();
    const int margin = bar.sliderMargin();
    // The margins at both ends are left out. For a length of 400 the place 0.1 is 39 pixels past
    // the margin, as 39.9 is cut.
    const int length = (c.vertical ? image.height() : image.width()) - 2 * margin;
    const double places[] = {0.1, 0.4, 0.6, 0.9};
    for (int k = 0; k < 4; ++k) {
        const int along = margin + int(places[k] * (length - 1));
        const QColor seen = c.vertical ? image.pixelColor(image.width() / 2, along)
                                       : image.pixelColor(along, image.height() / 2);
        // Over a length of 400 a channel runs through its 255 steps in 200 pixels, about 1.3 per
        // pixel, so 6 forgives an offset of a few pixels.
        EXPECT_TRUE(near(seen, QColor(c.at[k]), 6))
            << places[k] << " " << seen.name().toStdString() << " vs "
            << QColor(c.at[k]).name().toStdString();
    }
}

// The smooth colours are mixed from the neighbouring stops: 0.1 is a fifth of the way from red at
// 0 to green at 0.5, which gives red 204 and green 51. Discrete painting holds a stop's colour
// until the next stop, so 0.6 and 0.9 are both green. The vertical bar starts with red at the top.
const PaintCase kPaintCases[] = {
    {"smooth",
     false,
     false,
     {qRgb(204, 51, 0), qRgb(51, 204, 0), qRgb(0, 204, 51), qRgb(0, 51, 204)}},
    {"discrete", true, false, {qRgb(255, 0, 0), qRgb(255, 0, 0), qRgb(0, 255, 0), qRgb(0, 255, 0)}},
    {"vertical",
     false,
     true,
     {qRgb(204, 51, 0), qRgb(51, 204, 0), qRgb(0, 204, 51), qRgb(0, 51, 204)}},
};

INSTANTIATE_TEST_SUITE_P(Modes, RampPixels, ::testing::ValuesIn(kPaintCases), vyxtest::CaseName());

} // namespace
