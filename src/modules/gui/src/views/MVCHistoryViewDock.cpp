/*
 * Mirrors the model's list of history entries in a one-column table. Element and history
 * notifications do not touch the table; they queue a single refresh, which compares the model's
 * entries with those shown last and rebuilds the rows if they differ. The two buttons change the
 * history in the model and then refresh at once.
 */
#include "views/MVCHistoryViewDock.h"

#include "elements/Elements.h"

#include <QHBoxLayout>
#include <QHash>
#include <QHeaderView>
#include <QPushButton>
#include <QTableWidget>
#include <QVBoxLayout>

MVCHistoryViewDock::MVCHistoryViewDock(QWidget *parent) : QDockWidget(parent)
{
    setViewType(WTypeHistory);
    setObjectName(QStringLiteral("MVCHistoryViewDock"));
    setWindowTitle(tr("History"));

    auto *content = new QWidget(this);
    auto *layout = new QVBoxLayout(content);
    layout->setContentsMargins(2, 2, 2, 2);
    table = new QTableWidget(0, 1, content);
    table->setObjectName(QStringLiteral("tw_history"));
    table->setHorizontalHeaderLabels({tr("Action")});
    table->horizontalHeader()->setStretchLastSection(true);
    table->verticalHeader()->setVisible(false);
    table->setEditTriggers(QAbstractItemView::NoEditTriggers);
    table->setSelectionMode(QAbstractItemView::NoSelection);
    layout->addWidget(table);

    auto *buttons = new QHBoxLayout;
    undoButton = new QPushButton(tr("Undo"), content);
    undoButton->setObjectName(QStringLiteral("pb_undo"));
    clearButton = new QPushButton(tr("Clear"), content);
    clearButton->setObjectName(QStringLiteral("pb_clear"));
    buttons->addWidget(undoButton);
    buttons->addWidget(clearButton);
    buttons->addStretch();
    layout->addLayout(buttons);
    setWidget(content);

    connect(undoButton, &QPushButton::clicked, this, &MVCHistoryViewDock::onButton);
    connect(clearButton, &QPushButton::clicked, this, &MVCHistoryViewDock::onButton);
}

MVCHistoryViewDock::~MVCHistoryViewDock() = default;

// An entry without an element reads "Empty" with the number 4294967295. The fixed seed gives one
// uuid the same number each time it is shown.
QString MVCHistoryViewDock::rowText(const std::shared_ptr<MVCHistoryItem> &item)
{
    const std::shared_ptr<Element> element = item->getElement();
    const QString type = element ? element->typeName() : QStringLiteral("Empty");
    const uint rid = element ? qHash(element->getUuid(), 0) : 0xffffffffu;
    return tr("%1 %2 - RID: %3").arg(item->getActionName(), type).arg(rid);
}

// The remembered entries must go with the rows: otherwise the next refresh would find the history
// unchanged and leave the table empty.
void MVCHistoryViewDock::clearViewBase()
{
    lastShown.reset();
    shown.clear();
    table->setRowCount(0);
}

void MVCHistoryViewDock::updateElement(std::shared_ptr<Element>)
{
    scheduleUpdate();
}

void MVCHistoryViewDock::removeElement(std::shared_ptr<Element>)
{
    scheduleUpdate();
}

void MVCHistoryViewDock::endUpdate()
{
    scheduleUpdate();
}

void MVCHistoryViewDock::setModel(MVCModelBase *value)
{
    // The old model is let go before the base class replaces it, as getModel would return the new
    // one afterwards.
    if (MVCModelBase *old = getModel())
        disconnect(old, &MVCModelBase::historyChanged, this, nullptr);
    MVCViewBase::setModel(value);
    if (value)
        connect(value, &MVCModelBase::historyChanged, this, &MVCHistoryViewDock::scheduleUpdate,
                Qt::UniqueConnection);
    scheduleUpdate();
}

// Any number of notifications before the event loop runs again lead to one refresh. The queued
// call is dropped if the dock is destroyed first.
void MVCHistoryViewDock::scheduleUpdate()
{
    if (updateQueued)
        return;
    updateQueued = true;
    QMetaObject::invokeMethod(
        this,
        [this] {
            // Reset before the refresh, so a change reported during it can queue another one.
            updateQueued = false;
            onUpdateList();
        },
        Qt::QueuedConnection);
}

void MVCHistoryViewDock::onUpdateList()
{
    MVCModelBase *history = getModel();
    if (!history)
        return;
    const QList<std::shared_ptr<MVCHistoryItem>> entries = history->getEntries();
    // Compares the entry pointers, not their texts. This also makes the queued refresh after a
    // button press cheap, as the button has already updated the table.
    if (entries == shown)
        return;
    // Several edits may come between two looks, and undo, clear and the
    // depth take entries away: the table shows the history as it is, newest
    // at the bottom, never only its newest entry.
    table->setRowCount(0);
    for (const std::shared_ptr<MVCHistoryItem> &entry : entries) {
        const int row = table->rowCount();
        table->insertRow(row);
        table->setItem(row, 0, new QTableWidgetItem(rowText(entry)));
    }
    shown = entries;
    lastShown = entries.isEmpty() ? nullptr : entries.last();
}

// Tells the buttons apart by sender(), so a direct call does nothing.
void MVCHistoryViewDock::onButton()
{
    MVCModelBase *history = getModel();
    if (sender() == undoButton) {
        if (!history || history->getEntries().isEmpty())
            return;
        history->undoLast(history);
        onUpdateList();
    } else if (sender() == clearButton) {
        if (!history)
            return;
        history->clearHistory();
        onUpdateList();
    }
}
