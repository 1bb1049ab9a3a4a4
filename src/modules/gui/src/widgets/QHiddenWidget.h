#pragma once

#include <QWidget>

class QBoxLayout;

// The clickable line beside a collapsible widget; a press asks to show or
// hide the widget.
class QHiddenLine : public QWidget
{
    Q_OBJECT

public:
    explicit QHiddenLine(QWidget *parent = nullptr);
    bool isShown() const { return shown_; }
    void toggle();

signals:
    void showChanged(bool hide);

protected:
    void paintEvent(QPaintEvent *event) override;
    void mousePressEvent(QMouseEvent *e) override;

private:
    bool shown_ = false;
};

// Holds one widget that a line beside it collapses and expands. position_ 5
// and 7 put the widget after the line, every other value before it.
class QHiddenWidget : public QWidget
{
    Q_OBJECT

public:
    explicit QHiddenWidget(int position = 0, QWidget *parent = nullptr);
    QHiddenLine *line() const { return line_; }
    QBoxLayout *boxLayout() const { return layout_; }

public slots:
    void setWidget(QWidget *widget);
    void onHide(bool flag);
    bool isWidgetHidden();

private:
    QHiddenLine *line_ = nullptr;
    QWidget *widget_ = nullptr;
    int position_ = 0;
    QBoxLayout *layout_ = nullptr;
};
