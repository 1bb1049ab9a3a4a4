#pragma once

#include <QLabel>

// A tool-tip-like read-out that follows the mouse over its parent, 10 pixels
// below and to the right of the cursor, shown only while it has text. The
// parent needs hover events enabled.
class QCursorLabel : public QLabel
{
    Q_OBJECT

public:
    explicit QCursorLabel(QWidget *parent);

    bool eventFilter(QObject *watched, QEvent *event) override;
};
