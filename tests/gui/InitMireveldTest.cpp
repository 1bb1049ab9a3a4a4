// The user-interface helpers several dialogs share: the application font, the tool cursor,
// the fixed-precision table delegate and the next height-point number.

#include "project/InitMireveld.h"

#include "ProjectOperationsFixture.h"
#include "elements/ElementHeightPoint.h"
#include "foundation/ConfigFileHandler.h"

#include <QApplication>
#include <QDoubleSpinBox>
#include <QFontDatabase>
#include <QSignalSpy>
#include <QStandardItemModel>
#include <QTableView>

#include <gtest/gtest.h>

using namespace projectfixture;

namespace {

// The expected family is worked out here from the machine's own font list, so the test holds
// whatever fonts are installed. Arial is what remains when none of the preferred families is
// there.
TEST(InitFont, UsesTheFirstInstalledPreferredFamilyAtTheSetSize)
{
    // The size has to be in the settings before initFont runs, as the check below expects the
    // application font to have taken it from there.
    ConfigFileHandler::getInstance()->setInt("FontSize", 10);
    InitMireveld::initFont();
    const QStringList installed = QFontDatabase().families();
    QString expected = QStringLiteral("Arial");
    // The list is in order of preference, so the search ends at the first installed family and
    // later matches do not count.
    for (const QString &family : InitMireveld::preferredFontFamilies(false))
        if (installed.contains(family)) {
            expected = family;
            break;
        }
    EXPECT_EQ(QApplication::font().family(), expected);
    EXPECT_EQ(QApplication::font().pointSize(), 10);
    // The flag decides whether Gill Sans MT takes part at all: with true it leads the list, with
    // false it is absent rather than merely further down.
    EXPECT_EQ(InitMireveld::preferredFontFamilies(true).first(), "Gill Sans MT");
    EXPECT_FALSE(InitMireveld::preferredFontFamilies(false).contains("Gill Sans MT"));
}

TEST(ToolCursor, ArrowForSelectingCrossForDrawing)
{
    MVCControllerBase controller;
    // A controller on which no tool was set yet counts as selecting.
    EXPECT_EQ(InitMireveld::getCursor(&controller).shape(), Qt::ArrowCursor);
    controller.setTool(MVCControllerBase::SelectTool, nullptr);
    EXPECT_EQ(InitMireveld::getCursor(&controller).shape(), Qt::ArrowCursor);
    controller.setTool(ElementType::Dist, nullptr);
    EXPECT_EQ(InitMireveld::getCursor(&controller).shape(), Qt::CrossCursor);
}

TEST(PrecisionDelegate, ShowsDoublesWithItsDecimalsAndOthersAsTheBase)
{
    DoublePrecTableItemDelegate delegate(3, nullptr);
    const QLocale locale(QLocale::German);
    // The point is deliberate: a German locale would write 2,500, so a delegate that formatted
    // through the locale would fail here.
    EXPECT_EQ(delegate.displayText(2.5, locale), "2.500");
    QStyledItemDelegate base;
    EXPECT_EQ(delegate.displayText(QStringLiteral("text"), locale),
              base.displayText(QStringLiteral("text"), locale));
    // 1234 is an integer variant and not a double, so it gets no decimals and is left to the base
    // class.
    EXPECT_EQ(delegate.displayText(1234, locale), base.displayText(1234, locale));
}

TEST(PrecisionDelegate, EditsOnlyWhenMadeEditable)
{
    QStandardItemModel model(1, 1);
    model.setData(model.index(0, 0), 1.25, Qt::EditRole);
    DoublePrecTableItemDelegate delegate(2, nullptr);
    QWidget parent;
    EXPECT_EQ(delegate.createEditor(&parent, QStyleOptionViewItem(), model.index(0, 0)), nullptr);
    delegate.setEditable(true);
    QWidget *editor = delegate.createEditor(&parent, QStyleOptionViewItem(), model.index(0, 0));
    auto *box = qobject_cast<QDoubleSpinBox *>(editor);
    ASSERT_TRUE(box);
    // The editor works with more decimals than the 2 the cell shows, so -7.125 below survives,
    // where two decimals would round it.
    EXPECT_EQ(box->decimals(), 4);
    delegate.setEditorData(box, model.index(0, 0));
    EXPECT_DOUBLE_EQ(box->value(), 1.25);
    QSignalSpy changed(&delegate, &DoublePrecTableItemDelegate::valueChanged);
    // A QDoubleSpinBox starts with the range 0 to 99.99 and would clamp this value to 0, so the
    // delegate has to widen the range for negative numbers.
    box->setValue(-7.125);
    delegate.setModelData(box, &model, model.index(0, 0));
    EXPECT_DOUBLE_EQ(model.data(model.index(0, 0), Qt::EditRole).toDouble(), -7.125);
    EXPECT_EQ(changed.count(), 1);
}

class HeightPointNumber : public OpenProjectTest
{
};

TEST_F(HeightPointNumber, NextAfterTheNewestThatNoPointUses)
{
    open(false);
    qint64 number = 0;
    QString name;
    nextHeightPointNumber(&number, &name);
    EXPECT_EQ(number, 1);
    EXPECT_EQ(name, "1");

    // Pairs of number and time. The newest point is number 1 with time 40, although 5 is the
    // highest number and was added last. Counting on from 1, number 2 is taken and 3 is free. The
    // name comes from the newest point as it is, hence P1.
    const QList<QPair<qint64, qint64>> points{{1, 40}, {2, 10}, {4, 20}, {5, 30}};
    for (const auto &p : points) {
        auto h = std::make_shared<ElementHeightPoint>();
        h->setNumber(p.first);
        h->setTime(p.second);
        h->setName(QStringLiteral("P%1").arg(p.first));
        model->addElement(h, false);
    }
    nextHeightPointNumber(&number, &name);
    EXPECT_EQ(number, 3);
    EXPECT_EQ(name, "P1");
}

} // namespace
