/*
 * Fills a three-column table with the manager's default keys, actions and shortcuts, and turns key
 * presses into a new key for the current row. Toggling the Record button grabs the keyboard, each
 * complete chord lands in pendingKey_, and toggling it off checks that chord and writes it to the
 * model and the manager. Whether a row may be changed is kept in the table itself, as the
 * selectable flag of its cells. The view shows a sorted proxy, so a row must be mapped back to the
 * source model before a cell is read or written.
 */
#include "widgets/QShortCutWidget.h"

#include "widgets/QShortCutManager.h"

#include <QAction>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QItemSelectionModel>
#include <QKeyEvent>
#include <QLineEdit>
#include <QPushButton>
#include <QShortcut>
#include <QSortFilterProxyModel>
#include <QStandardItemModel>
#include <QTableView>
#include <QVBoxLayout>

namespace {

// The items have no owner until the row is appended to the model, which then deletes them. The key
// is kept as portable text, so column 2 reads the same on each platform; only the recording field
// uses the native form.
QList<QStandardItem *> makeRow(QStandardItem *id, const QString &description,
                               const QKeySequence &key)
{
    id->setTextAlignment(Qt::AlignLeft);
    auto *text = new QStandardItem(description);
    text->setTextAlignment(Qt::AlignRight);
    auto *keyItem = new QStandardItem(key.toString(QKeySequence::PortableText));
    keyItem->setTextAlignment(Qt::AlignHCenter | Qt::AlignVCenter);
    return {id, text, keyItem};
}

// Clearing the selectable flag is what makes a row read-only: currentIndexChanged and
// shortCutDeleted test it on the key cell. The grey background is only a visual hint and is not
// tested.
void lockRow(const QList<QStandardItem *> &row, bool grey)
{
    for (QStandardItem *item : row) {
        item->setSelectable(false);
        if (grey)
            item->setBackground(QBrush(Qt::lightGray, Qt::SolidPattern));
    }
}

// Without a name an object has no id under which a key could be stored, and Qt uses the prefix
// "_q_" for its own internal objects.
bool listedName(const QString &name)
{
    return !name.isEmpty() && !name.startsWith(QLatin1String("_q_"));
}

} // namespace

QShortCutWidget::QShortCutWidget(QWidget *parent) : QWidget(parent)
{
    model_ = new QStandardItemModel(0, 3, this);
    model_->setHorizontalHeaderLabels({tr("Command"), tr("Description"), tr("Shortcut")});
    proxy_ = new QSortFilterProxyModel(this);
    proxy_->setSourceModel(model_);
    table_ = new QTableView(this);
    table_->setModel(proxy_);
    table_->setSelectionBehavior(QAbstractItemView::SelectRows);
    table_->setSelectionMode(QAbstractItemView::SingleSelection);
    table_->setEditTriggers(QAbstractItemView::NoEditTriggers);
    table_->verticalHeader()->hide();

    keyEdit_ = new QLineEdit(this);
    keyEdit_->setReadOnly(true);
    recordButton_ = new QPushButton(tr("Record"), this);
    recordButton_->setCheckable(true);
    // Stays disabled until currentIndexChanged finds an editable row.
    recordButton_->setEnabled(false);
    deleteButton_ = new QPushButton(tr("Clear"), this);

    auto *keyRow = new QHBoxLayout;
    keyRow->addWidget(keyEdit_, 1);
    keyRow->addWidget(recordButton_);
    keyRow->addWidget(deleteButton_);
    auto *layout = new QVBoxLayout(this);
    layout->addWidget(table_);
    layout->addLayout(keyRow);

    // The selection model is created by setModel above, so this connection must come after it; a
    // later setModel would replace the selection model and leave this connection on the old one.
    connect(table_->selectionModel(), &QItemSelectionModel::currentChanged, this,
            &QShortCutWidget::currentIndexChanged);
    connect(recordButton_, &QPushButton::toggled, this, &QShortCutWidget::onRecord);
    connect(deleteButton_, &QPushButton::clicked, this, &QShortCutWidget::shortCutDeleted);

    buildModel();
}

void QShortCutWidget::buildModel()
{
    // Removing the rows keeps the header labels, which clear() would drop as well.
    model_->removeRows(0, model_->rowCount());
    auto manager = QShortCutManager::instance();

    const auto defaults = manager->getDefaultShortCuts();
    // The map runs from key to a pair of id and description; an entry without a description is
    // left out of the list.
    for (auto it = defaults.cbegin(); it != defaults.cend(); ++it) {
        if (it->second.isEmpty())
            continue;
        const QList<QStandardItem *> row =
            makeRow(new QStandardItem(it->first), it->second, it.key());
        lockRow(row, true);
        model_->appendRow(row);
    }

    const auto actions = manager->getRegisteredActions();
    for (auto it = actions.cbegin(); it != actions.cend(); ++it) {
        QAction *action = it.key();
        if (!listedName(action->objectName()) || !it->first)
            continue;
        const QList<QStandardItem *> row =
            makeRow(new QStandardItem(action->icon(), action->objectName()), action->text(),
                    action->shortcut());
        if (!it->second)
            lockRow(row, false);
        model_->appendRow(row);
    }

    const auto shortcuts = manager->getRegisteredShortcuts();
    for (auto it = shortcuts.cbegin(); it != shortcuts.cend(); ++it) {
        QShortcut *shortcut = it.key();
        if (!listedName(shortcut->objectName()) || !it->first)
            continue;
        const QList<QStandardItem *> row = makeRow(new QStandardItem(shortcut->objectName()),
                                                   shortcut->whatsThis(), shortcut->key());
        if (!it->second)
            lockRow(row, true);
        model_->appendRow(row);
    }

    // The hashes are walked in no fixed order, so the sort by command name gives the list its
    // order.
    proxy_->sort(0, Qt::AscendingOrder);
    table_->resizeColumnsToContents();
    table_->resizeRowsToContents();
}

// Returns -1 when no row is current. With the sort, view row 0 can be source row 5, and the model
// must then be asked for 5.
int QShortCutWidget::currentSourceRow() const
{
    const QModelIndex source = proxy_->mapToSource(table_->currentIndex());
    return source.isValid() ? source.row() : -1;
}

// Drops a recording without applying it. Signals are blocked because unchecking the button would
// otherwise run onRecord(false), which applies the pending key; for the same reason the keyboard
// has to be released here.
void QShortCutWidget::stopRecord()
{
    const bool blocked = recordButton_->blockSignals(true);
    pendingKey_ = QKeySequence();
    keyEdit_->clear();
    recordButton_->setChecked(false);
    recordButton_->setText(tr("Record"));
    recordButton_->blockSignals(blocked);
    if (recording_) {
        recording_ = false;
        releaseKeyboard();
    }
}

// A recording still running belongs to the row just left, so it is dropped before the new row is
// looked at.
void QShortCutWidget::currentIndexChanged()
{
    stopRecord();
    const int row = currentSourceRow();
    if (row < 0)
        return;
    QStandardItem *keyItem = model_->item(row, 2);
    if (keyItem->isSelectable()) {
        keyEdit_->setText(keyItem->text());
        recordButton_->setEnabled(true);
    } else {
        recordButton_->setEnabled(false);
        keyEdit_->clear();
        pendingKey_ = QKeySequence();
    }
}

void QShortCutWidget::onRecord(bool toggled)
{
    recording_ = toggled;
    if (toggled) {
        pendingKey_ = QKeySequence();
        recordButton_->setText(tr("Stop Record"));
        keyEdit_->clear();
        grabKeyboard();
    } else {
        recordButton_->setText(tr("Record"));
        // The grab ends before the key is checked, so the keyboard is free whether the key is
        // taken or refused.
        releaseKeyboard();
        applyRecordedKey(pendingKey_);
    }
}

void QShortCutWidget::keyPressEvent(QKeyEvent *event)
{
    if (!recording_) {
        QWidget::keyPressEvent(event);
        return;
    }
    const int key = event->key();
    // A modifier alone is no key yet: the chord is complete with the key
    // pressed while the modifiers are held.
    if (key == Qt::Key_Control || key == Qt::Key_Shift || key == Qt::Key_Alt ||
        key == Qt::Key_Meta || key == Qt::Key_AltGr || key == 0) {
        event->accept();
        return;
    }
    // Other modifiers, such as the keypad one, are masked out, so 5 on the keypad and 5 in the
    // number row give the same key. For Ctrl+Shift+K the two modifier presses are swallowed above,
    // then K arrives with both set and 0x4b becomes 0x0600004b. A further chord replaces this one.
    const int modifiers = int(event->modifiers() & (Qt::ShiftModifier | Qt::ControlModifier |
                                                    Qt::AltModifier | Qt::MetaModifier));
    pendingKey_ = QKeySequence(key | modifiers);
    keyEdit_->setText(pendingKey_.toString(QKeySequence::NativeText));
    event->accept();
}

// The checks run from the key itself to the row and then to other users of the key; the first that
// fails puts its message into the key field and leaves model and manager unchanged. The result is
// true in each case, so it does not tell whether the key was taken.
bool QShortCutWidget::applyRecordedKey(QKeySequence key)
{
    if (key.isEmpty() || key[0] == Qt::Key_unknown) {
        keyEdit_->setText(tr("Shortcut is invalid"));
        return true;
    }
    const int row = currentSourceRow();
    if (row < 0) {
        keyEdit_->setText(tr("No Shortcut is selected. Please select one from the list."));
        return true;
    }
    const QString user = QShortCutManager::instance()->whoUses(key);
    if (!user.isEmpty()) {
        keyEdit_->setText(tr("Shortcut is used by %1").arg(user));
        return true;
    }
    model_->item(row, 2)->setText(key.toString(QKeySequence::PortableText));
    QShortCutManager::instance()->setShortCut(model_->item(row, 0)->text(), key);
    return true;
}

void QShortCutWidget::shortCutDeleted()
{
    const int row = currentSourceRow();
    // A row that cannot be re-recorded cannot be cleared either.
    if (row < 0 || !model_->item(row, 2)->isSelectable())
        return;
    // Column 0 holds the id the manager stores keys under, and an empty sequence stands for no
    // key.
    model_->item(row, 2)->setText(QString());
    QShortCutManager::instance()->setShortCut(model_->item(row, 0)->text(), QKeySequence());
}
