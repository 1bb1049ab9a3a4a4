/*
 * Keeps a list of ids parallel to the rows of the check list: the id of row i is ids_[i]. Rows
 * must therefore stay in the order they were added; sorting or removing single rows would break
 * the match.
 */
#include "widgets/QFileTypeSelection.h"

#include "foundation/ktdefsLists.h"

QFileTypeSelection::QFileTypeSelection(QWidget *parent) : QListWidget(parent)
{
    connect(this, &QListWidget::itemChanged, this, &QFileTypeSelection::onCheckChanged);
}

void QFileTypeSelection::addFileType(int id, bool checked)
{
    auto *item = new QListWidgetItem(ktdefs::EXPORT_NAMES.value(id, QString::number(id)));
    item->setFlags(item->flags() | Qt::ItemIsUserCheckable);
    // The id first: setting the state announces the row.
    ids_.append(id);
    // Held back so that filling the list sends no checkStateChanged.
    blockSignals(true);
    item->setCheckState(checked ? Qt::Checked : Qt::Unchecked);
    addItem(item);
    blockSignals(false);
}

bool QFileTypeSelection::isChecked(int id) const
{
    // For an id added twice, the first row answers.
    const int row = int(ids_.indexOf(id));
    if (row < 0 || !item(row))
        return false;
    return item(row)->checkState() == Qt::Checked;
}

void QFileTypeSelection::onCheckChanged(QListWidgetItem *item)
{
    const int r = row(item);
    if (r >= 0 && r < ids_.size())
        emit checkStateChanged(ids_.at(r));
}

// Hides the base method, which is not virtual: a call through a QListWidget pointer would leave
// ids_ filled.
void QFileTypeSelection::clear()
{
    QListWidget::clear();
    ids_.clear();
}
