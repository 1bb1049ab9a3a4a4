/*
 * Checks spin boxes and labels that show lengths, areas and volumes in the unit stored in the
 * shared configuration, while limits, values and signals stay in metres. Changing that entry also
 * reaches widgets that already exist. The profile dialog builds on the same boxes and stores
 * metres whatever unit is shown. As the unit is global to the process, tests that change it put it
 * back to metres.
 */
#include "TestSupport.h"
#include "foundation/ConfigFileHandler.h"
#include "widgets/ProfileDlg.h"
#include "widgets/QMetricDoubleSpinBox.h"
#include "widgets/QMetricLabel.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QCheckBox>
#include <QPushButton>
#include <QSignalSpy>
#include <QTest>
#include <QWheelEvent>

namespace {

void setUnit(const QString &unit)
{
    ConfigFileHandler::getInstance()->setQString("GlobalUnit", unit);
}

class MetricBox : public ::testing::Test
{
protected:
    void SetUp() override { setUnit("Meter"); }
    // Runs after a failed assertion too, so a foreign unit does not leak into later tests.
    void TearDown() override { setUnit("Meter"); }
};

TEST_F(MetricBox, FeetShowTheValueAndReportMetres)
{
    setUnit("ft");
    QMetricDoubleSpinBox box;
    // Decimals and range come before the value, because a QDoubleSpinBox rounds and clamps what it
    // is given to the settings it has at that moment.
    box.setDecimals(3);
    box.setMinimum(-100000);
    box.setMaximum(100000);
    QSignalSpy metric(&box, &QMetricDoubleSpinBox::metricValueChanged);
    box.setValue(1.0);
    EXPECT_DOUBLE_EQ(box.value(), 3.281);
    // One metre is 3.2808 feet, shown as 3.281 with three decimals. The value reported is that
    // rounded one converted back, 3.281 * 0.3048, and not the 1.0 passed in.
    EXPECT_NEAR(box.metricValue(), 1.0000488, 1e-7);
    ASSERT_EQ(metric.size(), 1);
    EXPECT_NEAR(metric.at(0).at(0).toDouble(), 1.0000488, 1e-7);
}

TEST_F(MetricBox, UnknownUnitShowsMetres)
{
    setUnit("furlong");
    QMetricDoubleSpinBox box;
    QMetricLabel label;
    // Index 0 is the metre, the fallback for a name that is not known.
    EXPECT_EQ(box.unit(), 0);
    EXPECT_EQ(label.text(), "[m]");
}

TEST_F(MetricBox, LiveUnitSwitchKeepsTheQuantityWithoutSignals)
{
    QMetricDoubleSpinBox box;
    box.setDecimals(3);
    box.setMaximum(100000);
    box.setValue(1.5);
    QMetricLabel label;
    QSignalSpy shown(&box, QOverload<double>::of(&QDoubleSpinBox::valueChanged));
    QSignalSpy metric(&box, &QMetricDoubleSpinBox::metricValueChanged);

    setUnit("Millimeter");
    EXPECT_DOUBLE_EQ(box.value(), 1500);
    EXPECT_EQ(box.decimals(), 0);
    EXPECT_EQ(label.text(), "[mm]");
    // 1.5 m and 1500 mm are the same quantity, so listeners must not take the switch for an edit.
    EXPECT_EQ(shown.size(), 0);
    EXPECT_EQ(metric.size(), 0);
    // Signals held back during the switch have to be let through again, or later edits would go
    // unreported.
    EXPECT_FALSE(box.signalsBlocked());

    // Typing in the new unit reports metres again.
    box.QDoubleSpinBox::setValue(2000);
    ASSERT_EQ(metric.size(), 1);
    // The qualified call above skips the setValue that takes metres, so 2000 counts as
    // millimetres, as if typed.
    EXPECT_DOUBLE_EQ(metric.at(0).at(0).toDouble(), 2.0);
}

TEST_F(MetricBox, WheelStepsInTheShownUnitAndReportsMetres)
{
    setUnit("Millimeter");
    QMetricDoubleSpinBox box;
    box.setDecimals(3);
    // Maximum and step are given in metres: 10 becomes 10000 mm and 0.01 becomes a step of 10 mm.
    box.setMaximum(10);
    box.setSingleStep(0.01);
    box.setValue(1.0);
    box.show();
    QSignalSpy metric(&box, &QMetricDoubleSpinBox::metricValueChanged);
    // An angle of 120 is one wheel notch, hence one step from 1000 to 1010 mm.
    QWheelEvent up(QPointF(5, 5), QPointF(box.mapToGlobal(QPoint(5, 5))), QPoint(), QPoint(0, 120),
                   Qt::NoButton, Qt::NoModifier, Qt::NoScrollPhase, false);
    QApplication::sendEvent(&box, &up);
    EXPECT_DOUBLE_EQ(box.value(), 1010);
    ASSERT_EQ(metric.size(), 1);
    EXPECT_DOUBLE_EQ(metric.at(0).at(0).toDouble(), 1.01);
}

// Decimals expected in each unit when metres have three. For lengths, centimetres drop two and
// keep 1, millimetres drop three and keep 0. For areas, centimetres would drop four, and the
// result stops at 0.
struct DecimalsCase
{
    const char *name;
    QMetricDoubleSpinBox::SPACE space;
    int cm, mm, in, ft, yd, usft;
};

class DerivedDecimals : public ::testing::TestWithParam<DecimalsCase>
{
};

TEST_P(DerivedDecimals, FollowTheMetricMaster)
{
    const DecimalsCase &c = GetParam();
    setUnit("Meter");
    QMetricDoubleSpinBox box;
    box.setSpaceType(c.space);
    box.setDecimals(3);
    EXPECT_EQ(box.unitLimits(1).decimals, c.cm);
    EXPECT_EQ(box.unitLimits(2).decimals, c.mm);
    EXPECT_EQ(box.unitLimits(3).decimals, c.in);
    EXPECT_EQ(box.unitLimits(4).decimals, c.ft);
    EXPECT_EQ(box.unitLimits(5).decimals, c.yd);
    EXPECT_EQ(box.unitLimits(6).decimals, c.usft);
}

INSTANTIATE_TEST_SUITE_P(
    Spaces, DerivedDecimals,
    ::testing::Values(DecimalsCase{"linear", QMetricDoubleSpinBox::SPACE_LINEAR, 1, 0, 2, 3, 3, 3},
                      DecimalsCase{"squared", QMetricDoubleSpinBox::SPACE_SQUARED, 0, 0, 0, 2, 3,
                                   2},
                      DecimalsCase{"cubic", QMetricDoubleSpinBox::SPACE_CUBIC, 0, 0, 0, 2, 3, 2}),
    vyxtest::CaseName());

TEST_F(MetricBox, SquaredFeetLimitsAndLabel)
{
    setUnit("ft");
    QMetricDoubleSpinBox box;
    box.setSpaceType(QMetricDoubleSpinBox::SPACE_SQUARED);
    box.setMaximum(100000);
    QMetricLabel label;
    label.setSpaceType(QMetricLabel::SPACE_SQUARED);
    // A square foot is 0.3048 * 0.3048 square metres, so the limit is about 1076391 square feet.
    // The stored limit is not rounded.
    EXPECT_NEAR(box.unitLimits(4).maximum, 100000 / (0.3048 * 0.3048), 1e-6);
    // The box itself rounds to the decimals it shows.
    EXPECT_NEAR(box.maximum(), 100000 / (0.3048 * 0.3048), 0.05);
    EXPECT_EQ(label.text(), QString("[ft") + QChar(0x00B2) + "]");
}

TEST_F(MetricBox, DecimalsAreSetOnTheMasterNotOnTheShownUnit)
{
    setUnit("inch");
    QMetricDoubleSpinBox box;
    box.setDecimals(3);
    EXPECT_EQ(box.unitLimits(0).decimals, 3);
    // Three decimals in metres give two in inches; the call does not set the shown unit directly.
    EXPECT_EQ(box.decimals(), 2);
}

TEST_F(MetricBox, LabelIgnoresFormTextsAndDropsBrackets)
{
    QMetricLabel label;
    // The text is ignored and the unit stays, so a caption set by a form cannot replace it.
    label.setText("Length");
    EXPECT_EQ(label.text(), "[m]");
    label.setBrackets(false);
    EXPECT_EQ(label.text(), "m");
    label.setSpaceType(QMetricLabel::SPACE_CUBIC);
    EXPECT_EQ(label.text(), QString("m") + QChar(0x00B3));
}

// The result carries the button and the mode: 0 for cancel, 1 for confirming with no mode, 2 for
// the first and 3 for the second. With both boxes checked the second wins.
struct ProfileCase
{
    const char *name;
    bool first, second, confirm;
    int result;
};

class ProfileResult : public ::testing::TestWithParam<ProfileCase>
{
};

TEST_P(ProfileResult, NamesTheModeAndStoresBothValues)
{
    const ProfileCase &c = GetParam();
    setUnit("Centimeter");
    ProfileDlg dialog;
    // These calls set the shown numbers, in centimetres: 10 is stored as 0.1 m and 250 as 2.5 m.
    dialog.accuracyBox->QDoubleSpinBox::setValue(10);
    dialog.filterBox->QDoubleSpinBox::setValue(250);
    dialog.firstModeBox->setChecked(c.first);
    dialog.secondModeBox->setChecked(c.second);
    dialog.show();
    QTest::mouseClick(c.confirm ? dialog.confirmButton : dialog.cancelButton, Qt::LeftButton);
    EXPECT_EQ(dialog.result(), c.result);
    EXPECT_FALSE(dialog.isVisible());
    auto config = ConfigFileHandler::getInstance();
    // Both values are stored on cancel as well. The default of -1 would reveal a missing entry.
    EXPECT_DOUBLE_EQ(config->getDouble("Profiler_Accuracy", -1), 0.1);
    EXPECT_DOUBLE_EQ(config->getDouble("Profiler_Filter", -1), 2.5);
    // This fixture has no TearDown, so the unit is put back here.
    setUnit("Meter");
}

INSTANTIATE_TEST_SUITE_P(Buttons, ProfileResult,
                         ::testing::Values(ProfileCase{"neither", false, false, true, 1},
                                           ProfileCase{"first", true, false, true, 2},
                                           ProfileCase{"second", false, true, true, 3},
                                           ProfileCase{"both", true, true, true, 3},
                                           ProfileCase{"cancelled", true, false, false, 0}),
                         vyxtest::CaseName());

TEST(ProfileDialog, OpensWithTheStoredValues)
{
    setUnit("Meter");
    auto config = ConfigFileHandler::getInstance();
    // The values must be stored before the dialog is built, since it has loaded them by the end of
    // its constructor.
    config->setDouble("Profiler_Accuracy", 0.25);
    config->setDouble("Profiler_Filter", 1.5);
    ProfileDlg dialog;
    EXPECT_DOUBLE_EQ(dialog.accuracyBox->metricValue(), 0.25);
    EXPECT_DOUBLE_EQ(dialog.filterBox->metricValue(), 1.5);
}

} // namespace
