/*
 * Tests the page that lists shortcuts and records new keys, together with the manager that
 * registers objects, finds who uses a key and stores changes. The fixture registers its action
 * with the shared manager because the page works on that one. A recorded key goes from the page to
 * the manager, which sets it on the registered object and stores it under the object's name, where
 * a newly built manager finds it. Tests register their objects first and then call buildModel(),
 * directly or through select(), before they look up rows.
 */
#include "widgets/QShortCutWidget.h"
#include "TestSupport.h"
#include "foundation/ConfigFileHandler.h"
#include "widgets/QShortCutManager.h"

#include <gtest/gtest.h>

#include <QAction>
#include <QLineEdit>
#include <QPushButton>
#include <QShortcut>
#include <QSortFilterProxyModel>
#include <QStandardItemModel>
#include <QTableView>
#include <QTest>

namespace {

class ShortCuts : public ::testing::Test
{
protected:
    ShortCuts()
    {
        host.resize(600, 400);
        action = new QAction(QStringLiteral("Zoom in"), &host);
        action->setObjectName(QStringLiteral("zoomIn"));
        action->setShortcut(QKeySequence(Qt::CTRL + Qt::Key_Plus));
        // The first flag gives the object a row on the page, the second lets its key be changed
        // there. The object name, set before this call, is the id used for the row and for the
        // stored key.
        manager()->registerAction(action, true, true);
    }

    static std::shared_ptr<QShortCutManager> manager() { return QShortCutManager::instance(); }

    // The source row of the name in column 0, or -1.
    int rowOf(const QString &name) const
    {
        // This searches the source model, so the row must be mapped through the proxy before it is
        // used in the table.
        const auto found = page.model_->findItems(name, Qt::MatchExactly, 0);
        return found.isEmpty() ? -1 : found.first()->row();
    }

    void select(const QString &name)
    {
        page.buildModel();
        const int row = rowOf(name);
        ASSERT_GE(row, 0) << name.toStdString();
        // The table shows the proxy, whose sorting or filtering may move rows, so a source index
        // cannot be passed to it directly.
        page.table_->setCurrentIndex(page.proxy_->mapFromSource(page.model_->index(row, 0)));
    }

    // Plays a whole recording: one click starts it, the key is pressed, a second click stops it.
    // An empty sequence presses nothing, which leaves the recording without a key.
    void record(const QKeySequence &key)
    {
        QTest::mouseClick(page.recordButton_, Qt::LeftButton);
        ASSERT_TRUE(page.recordButton_->isChecked());
        EXPECT_EQ(page.recordButton_->text(), "Stop Record");
        if (!key.isEmpty()) {
            // Key and modifiers share one integer. Ctrl+C is 0x04000043: clearing the modifier
            // bits leaves 0x43, the C key, and keeping just them leaves 0x04000000, Ctrl. A
            // sequence of several chords would have its first one sent.
            const int chord = key[0];
            QTest::keyClick(&page, Qt::Key(chord & ~Qt::KeyboardModifierMask),
                            Qt::KeyboardModifiers(chord & Qt::KeyboardModifierMask));
        }
        QTest::mouseClick(page.recordButton_, Qt::LeftButton);
        EXPECT_EQ(page.recordButton_->text(), "Record");
    }

    // host is the parent of the action and deletes it, so the pointer below owns nothing. Members
    // are destroyed in reverse order, the page before host.
    QWidget host;
    QAction *action = nullptr;
    QShortCutWidget page;
};

TEST_F(ShortCuts, DefaultRowsAreListedLockedAndWithoutTheAcceptKey)
{
    page.buildModel();
    EXPECT_EQ(rowOf("AcceptInput"), -1);
    const int undo = rowOf("Undo");
    ASSERT_GE(undo, 0);
    // A locked row is marked by its key cell, which cannot be selected; the record button follows
    // the same rule below.
    EXPECT_FALSE(page.model_->item(undo, 2)->isSelectable());
    EXPECT_EQ(page.model_->item(undo, 2)->text(), "Ctrl+Z");
    EXPECT_EQ(page.model_->item(undo, 0)->background().color(), QColor(Qt::lightGray));

    select("Undo");
    EXPECT_FALSE(page.recordButton_->isEnabled());
    select("zoomIn");
    EXPECT_TRUE(page.recordButton_->isEnabled());
    EXPECT_EQ(page.keyEdit_->text(), "Ctrl++");
}

TEST_F(ShortCuts, UnnamedInternalAndUnlistedObjectsGetNoRow)
{
    // Each of these lacks a row for a different reason: a name starting with "_q_", no name, and a
    // registration with the first flag off.
    QAction internal(&host), unnamed(&host), unlisted(&host);
    internal.setObjectName("_q_internal");
    unlisted.setObjectName("unlisted");
    manager()->registerAction(&internal);
    manager()->registerAction(&unnamed);
    manager()->registerAction(&unlisted, false, true);
    page.buildModel();
    EXPECT_EQ(rowOf("_q_internal"), -1);
    EXPECT_EQ(rowOf("unlisted"), -1);
    // The 21 described defaults and zoomIn.
    EXPECT_EQ(page.model_->rowCount(), 22);
}

TEST_F(ShortCuts, LockedActionRowKeepsItsBackgroundALockedShortcutRowIsGrey)
{
    QAction fixedAction(&host);
    fixedAction.setObjectName("fixedAction");
    QShortcut fixedShortcut(&host);
    fixedShortcut.setObjectName("fixedShortcut");
    manager()->registerAction(&fixedAction, true, false);
    manager()->registerShortcut(&fixedShortcut, true, false);
    page.buildModel();
    const int a = rowOf("fixedAction");
    const int s = rowOf("fixedShortcut");
    ASSERT_GE(a, 0);
    ASSERT_GE(s, 0);
    EXPECT_FALSE(page.model_->item(a, 2)->isSelectable());
    // NoBrush means that no background was set, unlike the grey of the locked shortcut's cell.
    EXPECT_EQ(page.model_->item(a, 2)->background().style(), Qt::NoBrush);
    EXPECT_FALSE(page.model_->item(s, 2)->isSelectable());
    EXPECT_EQ(page.model_->item(s, 2)->background().color(), QColor(Qt::lightGray));
}

TEST_F(ShortCuts, RecordingAKeyOfADefaultNamesItsUser)
{
    select("zoomIn");
    // Ctrl+C already belongs to a default, so the page names that user and the action keeps its
    // old key.
    record(QKeySequence(Qt::CTRL + Qt::Key_C));
    EXPECT_EQ(page.keyEdit_->text(), "Shortcut is used by SelectionToClipboard");
    EXPECT_EQ(action->shortcut(), QKeySequence(Qt::CTRL + Qt::Key_Plus));
}

TEST_F(ShortCuts, StoppingWithoutAKeyIsInvalid)
{
    select("zoomIn");
    record(QKeySequence());
    EXPECT_EQ(page.keyEdit_->text(), "Shortcut is invalid");
}

TEST_F(ShortCuts, RecordingWithoutASelectedRowAsksForOne)
{
    page.buildModel();
    // The result is true although no row takes the key, so what happened has to be read from the
    // text.
    EXPECT_TRUE(page.applyRecordedKey(QKeySequence(Qt::CTRL + Qt::Key_K)));
    EXPECT_EQ(page.keyEdit_->text(), "No Shortcut is selected. Please select one from the list.");
}

TEST_F(ShortCuts, RecordedKeyIsAppliedStoredAndReadBackByANewManager)
{
    select("zoomIn");
    record(QKeySequence(Qt::CTRL + Qt::SHIFT + Qt::Key_K));
    EXPECT_EQ(action->shortcut(), QKeySequence(Qt::CTRL + Qt::SHIFT + Qt::Key_K));
    EXPECT_EQ(page.model_->item(rowOf("zoomIn"), 2)->text(), "Ctrl+Shift+K");

    // A second manager shares no registry with the first, so what it knows of the key must come
    // from the stored settings. Registering an action of the same name then applies that key to
    // it.
    QShortCutManager fresh;
    EXPECT_EQ(fresh.getStoredKeys().value("zoomIn").toString(), "Ctrl+Shift+K");
    QAction later;
    later.setObjectName("zoomIn");
    fresh.registerAction(&later);
    EXPECT_EQ(later.shortcut(), QKeySequence(Qt::CTRL + Qt::SHIFT + Qt::Key_K));
    EXPECT_EQ(fresh.whoUses(QKeySequence(Qt::CTRL + Qt::SHIFT + Qt::Key_K)), "zoomIn");
}

TEST_F(ShortCuts, ClearingARowRemovesTheKeyAndStoresAnEmptyText)
{
    select("zoomIn");
    QTest::mouseClick(page.deleteButton_, Qt::LeftButton);
    EXPECT_TRUE(action->shortcut().isEmpty());
    EXPECT_EQ(manager()->getStoredKeys().value("zoomIn").toString(), "");
    page.buildModel();
    EXPECT_EQ(page.model_->item(rowOf("zoomIn"), 2)->text(), "");
}

TEST_F(ShortCuts, ClearingALockedRowChangesNothing)
{
    select("Undo");
    QTest::mouseClick(page.deleteButton_, Qt::LeftButton);
    EXPECT_FALSE(manager()->getStoredKeys().contains("Undo"));
    EXPECT_EQ(page.model_->item(rowOf("Undo"), 2)->text(), "Ctrl+Z");
}

TEST(ShortCutManager, KeyForAnUnknownIdIsStoredButAppliedToNothing)
{
    QShortCutManager manager;
    // False says that no registered object took the key; the key is stored all the same, for an
    // object registered later under that name.
    EXPECT_FALSE(manager.setShortCut("nothingHere", QKeySequence(Qt::Key_F5)));
    QShortCutManager again;
    EXPECT_EQ(again.getStoredKeys().value("nothingHere").toString(), "F5");
}

TEST(ShortCutManager, DestroyedObjectsLeaveTheRegistry)
{
    QShortCutManager manager;
    {
        QAction action;
        manager.registerAction(&action);
        QWidget w;
        // The shortcut is a child of w and goes with it at the end of the block, while the action
        // goes as a local. Both must drop out of the registry by themselves, or it would keep
        // dangling pointers.
        auto *s = new QShortcut(&w);
        manager.registerShortcut(s);
        EXPECT_EQ(manager.getRegisteredActions().size(), 1);
        EXPECT_EQ(manager.getRegisteredShortcuts().size(), 1);
    }
    EXPECT_TRUE(manager.getRegisteredActions().isEmpty());
    EXPECT_TRUE(manager.getRegisteredShortcuts().isEmpty());
}

TEST(ShortCutManager, WhoUsesPrefersRegisteredObjectsOverDefaults)
{
    QShortCutManager manager;
    QWidget w;
    auto *shortcut = new QShortcut(QKeySequence(Qt::Key_F11), &w);
    shortcut->setObjectName("fullScreenNow");
    manager.registerShortcut(shortcut);
    // The three calls show the order of the search: registered objects first, then the defaults,
    // and an empty name when neither uses the key.
    EXPECT_EQ(manager.whoUses(QKeySequence(Qt::Key_F11)), "fullScreenNow");
    EXPECT_EQ(manager.whoUses(QKeySequence(Qt::Key_F12)), "saveScreenshot");
    EXPECT_EQ(manager.whoUses(QKeySequence(Qt::Key_F9)), "");
}

} // namespace
