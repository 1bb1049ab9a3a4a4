// The history dock over a model's undo history: rows follow the entries,
// undo takes the newest one back, clear empties both.

#include "views/MVCHistoryViewDock.h"
#include "elements/Elements.h"
#include "mvc/MVCBase.h"

#include <QCoreApplication>
#include <QPushButton>
#include <QTableWidget>

#include <gtest/gtest.h>

namespace {

class HistoryDock : public ::testing::Test
{
protected:
    void SetUp() override
    {
        model.registerView(&dock);
        dock.setModel(&model);
    }

    std::shared_ptr<Element> add(const QString &name)
    {
        auto e = std::make_shared<Element>();
        e->setName(name);
        model.addElement(e, false);
        model.addHistoryItem(std::make_shared<MVCHistoryItem>(MVCHistoryItem::Add, e));
        dock.onUpdateList();
        return e;
    }

    QString row(int i) const { return dock.getTable()->item(i, 0)->text(); }
    int rows() const { return dock.getTable()->rowCount(); }

    MVCModelBase model;
    MVCHistoryViewDock dock;
};

TEST_F(HistoryDock, EntryWithoutElementNamesNothing)
{
    model.addHistoryItem(std::make_shared<MVCHistoryItem>(MVCHistoryItem::Add, nullptr));
    dock.onUpdateList();
    ASSERT_EQ(rows(), 1);
    EXPECT_EQ(row(0), "Add Empty - RID: 4294967295");
}

TEST_F(HistoryDock, RowsFollowTheHistoryOncePerEntry)
{
    const auto a = add("a");
    add("b");
    dock.onUpdateList();
    ASSERT_EQ(rows(), 2) << "a second call without a change appends nothing";
    EXPECT_EQ(row(0),
              QStringLiteral("Add %1 - RID: %2").arg(a->typeName()).arg(qHash(a->getUuid(), 0)));
}

TEST_F(HistoryDock, ModelChangesUpdateTheListFromTheEventLoop)
{
    auto e = std::make_shared<Element>();
    model.addHistoryItem(std::make_shared<MVCHistoryItem>(MVCHistoryItem::Add, e));
    model.addElement(e, false);
    QCoreApplication::processEvents();
    EXPECT_EQ(rows(), 1);
}

TEST_F(HistoryDock, UndoTakesTheNewestEntryBack)
{
    add("a");
    const auto b = add("b");
    dock.getUndoButton()->click();
    EXPECT_EQ(rows(), 1);
    EXPECT_EQ(model.getEntries().size(), 1);
    EXPECT_FALSE(model.containsElement(b)) << "the add was undone";
    dock.onUpdateList();
    EXPECT_EQ(rows(), 1) << "the remaining newest entry is not shown twice";

    dock.getUndoButton()->click();
    EXPECT_EQ(rows(), 0);
    dock.getUndoButton()->click();
    EXPECT_EQ(rows(), 0) << "undo of an empty history does nothing";
}

TEST_F(HistoryDock, ClearEmptiesHistoryAndTableAtOnce)
{
    add("a");
    add("b");
    dock.getClearButton()->click();
    EXPECT_TRUE(model.getEntries().isEmpty());
    EXPECT_EQ(rows(), 0);
}

TEST_F(HistoryDock, RowsBeyondTheDepthPushOutTheOldest)
{
    model.setMaxDepth(3);
    for (int i = 0; i < 4; ++i)
        add(QString::number(i));
    EXPECT_EQ(rows(), 3);
}

// The list used to show only the newest entry it had not seen: entries made
// between two looks were never listed.
TEST_F(HistoryDock, EntriesMadeBetweenTwoLooksAreAllListed)
{
    for (const char *name : {"a", "b", "c"}) {
        auto e = std::make_shared<Element>();
        e->setName(QString::fromLatin1(name));
        model.addHistoryItem(std::make_shared<MVCHistoryItem>(MVCHistoryItem::Add, e));
    }
    dock.onUpdateList();
    EXPECT_EQ(rows(), 3);
}

// A user's edit becomes its entry after the views were told of its elements;
// the list showed it only with the next change, or never.
TEST_F(HistoryDock, AUserEditIsListedOnceItEnds)
{
    QCoreApplication::processEvents();
    ASSERT_EQ(rows(), 0);
    {
        MVCModelBase::UserEdit edit(&model);
        auto e = std::make_shared<Element>();
        model.addElement(e, false);
        // A dialog that keeps the window alive while it works.
        QCoreApplication::processEvents();
        model.addElement(std::make_shared<Element>(), false);
        QCoreApplication::processEvents();
    }
    QCoreApplication::processEvents();
    ASSERT_EQ(rows(), 1);
    EXPECT_TRUE(row(0).startsWith(QStringLiteral("Add"))) << row(0).toStdString();
    dock.getUndoButton()->click();
    EXPECT_EQ(rows(), 0);
    EXPECT_TRUE(model.getAllElements(false).isEmpty()) << "the edit went as one step";
}

} // namespace
