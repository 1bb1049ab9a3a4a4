#pragma once

#include <QKeySequence>
#include <QWidget>

class QLineEdit;
class QPushButton;
class QSortFilterProxyModel;
class QStandardItemModel;
class QTableView;

// The settings page that lists the default keys and the registered actions
// and shortcuts, and lets the user record a new key for a row or clear it.
// Its messages are shown in the key field, never as dialogs.
class QShortCutWidget : public QWidget
{
    Q_OBJECT

public:
    explicit QShortCutWidget(QWidget *parent = nullptr);

    void buildModel();
    void stopRecord();
    bool applyRecordedKey(QKeySequence key);

    QStandardItemModel *model_ = nullptr;
    QSortFilterProxyModel *proxy_ = nullptr;
    QTableView *table_ = nullptr;
    QLineEdit *keyEdit_ = nullptr;
    QPushButton *recordButton_ = nullptr;
    QPushButton *deleteButton_ = nullptr;

public slots:
    void onRecord(bool toggled);
    void currentIndexChanged();
    void shortCutDeleted();

protected:
    void keyPressEvent(QKeyEvent *event) override;

private:
    int currentSourceRow() const;

    bool recording_ = false;
    QKeySequence pendingKey_;
};
