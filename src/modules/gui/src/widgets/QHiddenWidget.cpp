/*
 * Pairs a widget with a thin clickable line that collapses and expands it. A press on the line
 * only emits a request; QHiddenWidget::onHide changes the visibility and then flips the line, so
 * the two stay in step. The line's shown_ flag is true while the widget is hidden, and it draws
 * the small square then.
 */
#include "widgets/QHiddenWidget.h"

#include <QBoxLayout>
#include <QMouseEvent>
#include <QPainter>

QHiddenLine::QHiddenLine(QWidget *parent) : QWidget(parent)
{
    setMinimumSize(6, 6);
    setCursor(Qt::PointingHandCursor);
}

void QHiddenLine::toggle()
{
    shown_ = !shown_;
    update();
}

void QHiddenLine::paintEvent(QPaintEvent *)
{
    QPainter painter(this);
    painter.setPen(palette().color(QPalette::Mid));
    // The line follows the longer side: at 100 by 6 it runs from x = 1 to 98 at y = 2, with the
    // square covering x = 48 to 50.
    const QRect r = rect().adjusted(1, 1, -1, -1);
    if (width() >= height())
        painter.drawLine(r.left(), r.center().y(), r.right(), r.center().y());
    else
        painter.drawLine(r.center().x(), r.top(), r.center().x(), r.bottom());
    if (shown_)
        painter.fillRect(QRect(r.center() - QPoint(1, 1), QSize(3, 3)),
                         palette().color(QPalette::Dark));
}

void QHiddenLine::mousePressEvent(QMouseEvent *e)
{
    // Pressed while the widget shows: hide it; otherwise show it.
    emit showChanged(!shown_);
    e->accept();
}

QHiddenWidget::QHiddenWidget(int position, QWidget *parent) : QWidget(parent), position_(position)
{
    // Even positions stand beside the widget, odd ones above or below it.
    const bool vertical = position_ % 2 != 0;
    layout_ = new QBoxLayout(vertical ? QBoxLayout::TopToBottom : QBoxLayout::LeftToRight, this);
    line_ = new QHiddenLine(this);
    layout_->addWidget(line_);
    connect(line_, &QHiddenLine::showChanged, this, &QHiddenWidget::onHide);
}

// Meant for one call with a non-null widget: it starts hidden, and the single toggle sets the line
// to match. A second call would flip the line back.
void QHiddenWidget::setWidget(QWidget *widget)
{
    widget_ = widget;
    widget_->setContentsMargins(0, 0, 0, 0);
    layout_->insertWidget(position_ == 5 || position_ == 7 ? 1 : 0, widget_, 0);
    widget_->hide();
    line_->toggle();
    adjustSize();
    layout_->setContentsMargins(0, 0, 0, 0);
    setContentsMargins(0, 0, 0, 0);
}

void QHiddenWidget::onHide(bool flag)
{
    if (!widget_)
        return;
    // The line flips whatever flag says, so flag must differ from the present state.
    widget_->setVisible(!flag);
    line_->toggle();
    adjustSize();
}

bool QHiddenWidget::isWidgetHidden()
{
    // Tests real visibility, so the result is also true while a parent window is not shown yet.
    return !widget_ || !widget_->testAttribute(Qt::WA_WState_Visible);
}
