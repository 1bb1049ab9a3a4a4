/*
 * Moves a separate tool-tip window along with the parent's hover events, which reach the label
 * through the event filter installed in the constructor.
 */
#include "widgets/QCursorLabel.h"

#include <QEvent>
#include <QHoverEvent>
#include <QToolTip>

QCursorLabel::QCursorLabel(QWidget *parent) : QLabel(parent)
{
    setForegroundRole(QPalette::ToolTipText);
    setBackgroundRole(QPalette::ToolTipBase);
    setTextFormat(Qt::RichText);
    setPalette(QToolTip::palette());
    setWindowFlags(Qt::ToolTip);
    hide();
    if (parent)
        parent->installEventFilter(this);
}

bool QCursorLabel::eventFilter(QObject *watched, QEvent *event)
{
    if (watched == parentWidget()) {
        if (event->type() == QEvent::HoverMove) {
            const QPoint at = static_cast<QHoverEvent *>(event)->pos();
            // The label is a window, so its position is global: with the parent's corner at (100,
            // 200), a cursor at (50, 20) puts it at (160, 230).
            move(parentWidget()->mapToGlobal(at) + QPoint(10, 10));
            setVisible(!text().isEmpty());
            if (isVisible())
                adjustSize();
        } else if (event->type() == QEvent::Leave) {
            hide();
        }
    }
    // The parent still handles its own events.
    return false;
}
