/*
 * Drives an expander by its arrow button, its title label, its setters and its Qt properties, and
 * checks that the flag, the arrow icon, the content's visibility and the change signal agree. The
 * content belongs to the dialog or to nobody, and is only handed to the expander, which shows or
 * hides it. A spy attached after the setup counts just the changes that follow.
 */
#include "widgets/QExpanderWidget.h"

#include <gtest/gtest.h>

#include <QLabel>
#include <QPushButton>
#include <QSignalSpy>
#include <QTest>

namespace {

TEST(Expander, ArrowShowsAndHidesTheContent)
{
    // The parent is declared first so that it is destroyed last. The stack children have then
    // detached themselves; in the other order QWidget would delete them a second time.
    QWidget dialog;
    QExpanderWidget expander(&dialog);
    QWidget content(&dialog);
    dialog.show();
    EXPECT_TRUE(expander.isExpanded());
    EXPECT_EQ(expander.arrowIcon(), ":/expander_arrow-expanded.png");
    expander.setWidget(&content);
    EXPECT_TRUE(content.isVisible());

    QSignalSpy changed(&expander, &QExpanderWidget::expanderChanged);
    QTest::mouseClick(expander.button(), Qt::LeftButton);
    EXPECT_FALSE(expander.isExpanded());
    EXPECT_FALSE(content.isVisible());
    EXPECT_EQ(expander.arrowIcon(), ":/expander_arrow.png");
    QTest::mouseClick(expander.button(), Qt::LeftButton);
    EXPECT_TRUE(content.isVisible());
    // The assertion guards the indexing below it: fewer than two signals would make at(1) run past
    // the end.
    ASSERT_EQ(changed.size(), 2);
    EXPECT_FALSE(changed.at(0).at(0).toBool());
    EXPECT_TRUE(changed.at(1).at(0).toBool());
}

// The arrow was an empty spot left of the title, and the title did nothing.
TEST(Expander, ArrowIsDrawnAndTheTitleToggles)
{
    QWidget dialog;
    QExpanderWidget expander(&dialog);
    expander.setExpanderTitle(QStringLiteral("Advanced"));
    QWidget content(&dialog);
    expander.setWidget(&content);
    dialog.show();
    // The clicks below aim at the centre of the title, which needs the geometry the layout gives
    // it once the window is shown.
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&dialog));
    EXPECT_FALSE(expander.button()->icon().pixmap(16, 16).isNull()) << "expanded";
    EXPECT_GT(expander.button()->width(), 4);

    QSignalSpy changed(&expander, &QExpanderWidget::expanderChanged);
    QLabel *title = expander.titleLabel();
    QTest::mouseClick(title, Qt::LeftButton, Qt::NoModifier, title->rect().center());
    EXPECT_FALSE(expander.isExpanded());
    EXPECT_FALSE(content.isVisible());
    EXPECT_FALSE(expander.button()->icon().pixmap(16, 16).isNull()) << "collapsed";
    QTest::mouseClick(title, Qt::LeftButton, Qt::NoModifier, title->rect().center());
    EXPECT_TRUE(expander.isExpanded());
    EXPECT_EQ(changed.size(), 2);

    expander.setEnabled(false);
    QTest::mouseClick(title, Qt::LeftButton, Qt::NoModifier, title->rect().center());
    EXPECT_TRUE(expander.isExpanded()) << "a disabled section stays as it is";
}

TEST(Expander, SettingTheStateItHoldsEmitsNothing)
{
    QWidget dialog;
    QExpanderWidget expander(&dialog);
    QWidget content(&dialog);
    expander.setWidget(&content);
    dialog.show();
    QSignalSpy changed(&expander, &QExpanderWidget::expanderChanged);
    expander.setExpanded(true);
    EXPECT_EQ(changed.size(), 0);
    // Goes through the meta-object. An undeclared name would merely create a dynamic property, so
    // the signal proves that this one reaches the real setter.
    expander.setProperty("isExpanded", false);
    ASSERT_EQ(changed.size(), 1);
    EXPECT_FALSE(changed.at(0).at(0).toBool());
    EXPECT_FALSE(content.isVisible());
}

TEST(Expander, ContentGivenToACollapsedExpanderIsHidden)
{
    QWidget dialog;
    QExpanderWidget expander(&dialog);
    expander.setExpanded(false);
    QWidget content(&dialog);
    dialog.show();
    // The content became visible together with the dialog, so setWidget itself has to apply the
    // collapsed state.
    expander.setWidget(&content);
    EXPECT_FALSE(content.isVisible());
    expander.setExpanderTitle("Advanced");
    EXPECT_EQ(expander.property("expanderTitle").toString(), "Advanced");
}

TEST(Expander, TogglingWithoutOrAfterItsContentOnlyReports)
{
    QExpanderWidget expander;
    QSignalSpy changed(&expander, &QExpanderWidget::expanderChanged);
    expander.buttonPressed();
    {
        QWidget content;
        expander.setWidget(&content);
    }
    // The content died at the end of the block, so the expander must have dropped its pointer. Two
    // toggles lead from expanded to collapsed and back.
    expander.buttonPressed();
    EXPECT_EQ(changed.size(), 2);
    EXPECT_TRUE(expander.isExpanded());
}

} // namespace
