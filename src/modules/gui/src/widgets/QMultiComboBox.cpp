/*
 * Replaces the combo box's own drop-down with a check list in a pop-up frame. Rows live only in
 * that list, so the counting, reading and checking methods here go to it and not to the combo box
 * model. A changed row travels from the list's itemChanged signal to multiItemSelect, which
 * spreads the state over the selected rows and then emits this class's own signals. Painting puts
 * the display text in place of a current item.
 */
#include "widgets/QMultiComboBox.h"

#include <QApplication>
#include <QDebug>
#include <QEvent>
#include <QScreen>
#include <QStyleOptionComboBox>
#include <QStylePainter>
#include <QVBoxLayout>

MultiPopUpFrame::MultiPopUpFrame(QWidget *parent, Qt::WindowFlags flags) : QFrame(parent, flags)
{
    list_.setSelectionMode(QAbstractItemView::MultiSelection);
    list_.setSelectionBehavior(QAbstractItemView::SelectItems);
    list_.clearSelection();
    auto *layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(&list_);
}

QMultiComboBox::QMultiComboBox(QWidget *parent) : QComboBox(parent), popup_(this, Qt::Popup)
{
    setMinimumHeight(20);
    displayText_ = tr("Choose");
    setMinimumWidth(fontMetrics().horizontalAdvance(displayText_) + 30);
    adjustSize();
    updateGeometry();
    repaint();
    connect(&popup_.list_, &QListWidget::itemChanged, this, &QMultiComboBox::multiItemSelect);
    installEventFilter(this);
}

void QMultiComboBox::addItem(const QString &text, const QVariant &checked)
{
    auto *item = new QListWidgetItem(text.isEmpty() ? QStringLiteral("Empty") : text);
    item->setFlags(item->flags() | Qt::ItemIsUserCheckable);
    // A row added without a check value starts checked, because an invalid QVariant counts as true
    // here.
    item->setCheckState(!checked.isValid() || checked.toBool() ? Qt::Checked : Qt::Unchecked);
    // Added before the list is told of it, so a new row sends no change.
    const bool blocked = popup_.list_.blockSignals(true);
    popup_.list_.addItem(item);
    popup_.list_.blockSignals(blocked);
}

void QMultiComboBox::setDisplayText(const QString &text)
{
    displayText_ = text;
    setMinimumWidth(fontMetrics().horizontalAdvance(text) + 30);
    adjustSize();
    updateGeometry();
    repaint();
}

int QMultiComboBox::count() const
{
    return popup_.list_.count();
}

QString QMultiComboBox::itemText(int row) const
{
    // The list returns null for a row out of range, which gives an empty string here and false in
    // itemData.
    const QListWidgetItem *item = popup_.list_.item(row);
    return item ? item->text() : QString();
}

QVariant QMultiComboBox::itemData(int row) const
{
    const QListWidgetItem *item = popup_.list_.item(row);
    return QVariant(item && item->checkState() == Qt::Checked);
}

void QMultiComboBox::setItemChecked(int row, bool checked)
{
    if (row < 0 || row >= count()) {
        qDebug() << "QMultiComboBox::setItemChecked"
                 << "Warning: Row not exists: " << row << count();
        return;
    }
    // A real change of state makes the list emit itemChanged, so this call also runs
    // multiItemSelect and affects the rows selected at that moment.
    popup_.list_.item(row)->setCheckState(checked ? Qt::Checked : Qt::Unchecked);
}

void QMultiComboBox::clear()
{
    QComboBox::clear();
    popup_.list_.clear();
}

bool QMultiComboBox::eventFilter(QObject *watched, QEvent *event)
{
    if (watched == this && event->type() == QEvent::MouseButtonPress) {
        if (popup_.isVisible())
            hidePopup();
        else
            showPopup();
    }
    return QComboBox::eventFilter(watched, event);
}

void QMultiComboBox::paintEvent(QPaintEvent *)
{
    QStylePainter painter(this);
    painter.setPen(palette().color(QPalette::Text));
    QStyleOptionComboBox option;
    initStyleOption(&option);
    option.currentText = displayText_;
    painter.drawComplexControl(QStyle::CC_ComboBox, option);
    painter.drawControl(QStyle::CE_ComboBoxLabel, option);
}

void QMultiComboBox::initStyleOption(QStyleOptionComboBox *option) const
{
    QComboBox::initStyleOption(option);
}

void QMultiComboBox::showPopup()
{
    QScreen *screen = QGuiApplication::screenAt(mapToGlobal(rect().center()));
    // No screen is found when the centre of the box lies outside all of them; the widget's own
    // screen then serves.
    if (!screen)
        screen = this->screen();
    const QRect screenRect = screen->geometry();
    const QPoint top = mapToGlobal(QPoint(0, 0));
    const QPoint bottom = mapToGlobal(QPoint(0, height()));

    QRect first(bottom, QSize(std::max(width(), popup_.minimumWidth()),
                              std::max(popup_.minimumHeight(), 1)));
    popup_.setGeometry(first);
    popup_.raise();
    popup_.show();
    // The pop-up is first shown at a provisional size and its events are handled, so that the list
    // is laid out before its row height is read.
    QCoreApplication::processEvents();

    const int rows = popup_.list_.count();
    // Ten rows of 17 pixels need 174. An empty list has a row hint of -1, but times 0 rows this
    // still leaves 4.
    const int needed = popup_.list_.sizeHintForRow(0) * rows + 4;
    const int spaceBelow = std::abs(screenRect.bottom() - bottom.y()) - popup_.screenMargin_;
    const int spaceAbove = std::abs(top.y() - screenRect.top()) - popup_.screenMargin_;
    const int below = std::min(needed, spaceBelow);
    const int above = std::min(needed, spaceAbove);

    QRect final = first;
    if (popup_.popupHeight_ > 0) {
        // A fixed height wins over the fitting and opens downwards whatever the space.
        final.setHeight(popup_.popupHeight_);
    } else if (below == needed || below > above) {
        final.setHeight(below);
    } else {
        // With a screen from 0 to 1079, a box from 880 to 900 and 174 needed, 129 are free below
        // and 830 above, so the pop-up goes from 706 to 879, just over the box.
        final.setTop(top.y() - above);
        final.setBottom(top.y() - 1);
    }
    popup_.setGeometry(final);
    popup_.raise();
    popup_.show();
}

void QMultiComboBox::hidePopup()
{
    popup_.hide();
}

void QMultiComboBox::multiItemSelect(QListWidgetItem *item)
{
    if (!item)
        return;
    QListWidget &list = popup_.list_;
    const Qt::CheckState state = item->checkState();
    // The list is silenced because setCheckState below would otherwise call this slot again for
    // each row. If rows 1 to 3 are selected and row 2 is ticked, itemRowChanged goes out for the
    // two others, then for row 2, followed by a single itemChanged.
    const bool blocked = list.blockSignals(true);
    const QList<QListWidgetItem *> selected = list.selectedItems();
    for (QListWidgetItem *other : selected) {
        if (other->checkState() != state) {
            other->setCheckState(state);
            emit itemRowChanged(list.row(other), state);
        }
    }
    for (QListWidgetItem *other : selected)
        other->setSelected(false);
    list.blockSignals(blocked);
    emit itemRowChanged(list.row(item), state);
    emit itemChanged();
}
