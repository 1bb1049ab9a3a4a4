#pragma once

#include "mvc/MVCBase.h"

#include <QDockWidget>

#include <memory>

class MVCHistoryItem;
class QPushButton;
class QTableWidget;

// The undo history of the open project's model, one row per entry, newest
// at the bottom, with buttons to undo the newest entry and to clear the
// history. The history belongs to the model; the dock only shows and
// triggers it.
class MVCHistoryViewDock : public QDockWidget, public MVCViewBase
{
    Q_OBJECT

public:
    explicit MVCHistoryViewDock(QWidget *parent = nullptr);
    ~MVCHistoryViewDock() override;

    void clearViewBase() override;
    void updateElement(std::shared_ptr<Element> element) override;
    void removeElement(std::shared_ptr<Element> element) override;
    void endUpdate() override;
    void setModel(MVCModelBase *model) override;

    QTableWidget *getTable() const { return table; }
    QPushButton *getUndoButton() const { return undoButton; }
    QPushButton *getClearButton() const { return clearButton; }

    // "<action> <element type> - RID: <uuid hash>".
    static QString rowText(const std::shared_ptr<MVCHistoryItem> &item);

public slots:
    void onButton();
    // Shows the model's history as it is now; run whenever it may have
    // changed.
    void onUpdateList();

private:
    // The history is filled after the views are told, so the list is read
    // once the current notification is over.
    void scheduleUpdate();

    std::shared_ptr<MVCHistoryItem> lastShown;
    // The entries the table shows, oldest first.
    QList<std::shared_ptr<MVCHistoryItem>> shown;
    QTableWidget *table = nullptr;
    QPushButton *clearButton = nullptr;
    QPushButton *undoButton = nullptr;
    bool updateQueued = false;
};
