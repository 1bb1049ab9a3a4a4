/*
 * Declares a small widget that keeps its angle, timer and look as plain state, which the slots
 * change and the paint event reads.
 */
#pragma once

#include <QColor>
#include <QWidget>

// An endless busy animation driven by a widget timer; others start and stop
// it.
class QProgressIndicator : public QWidget
{
    Q_OBJECT
    Q_PROPERTY(int delay READ animationDelay WRITE setAnimationDelay)
    Q_PROPERTY(bool displayedWhenStopped READ isDisplayedWhenStopped WRITE setDisplayedWhenStopped)
    Q_PROPERTY(QColor color READ color WRITE setColor)

public:
    explicit QProgressIndicator(QWidget *parent = nullptr);

    int animationDelay() const { return delay_; }
    bool isAnimated() const { return timerId_ != -1; }
    bool isDisplayedWhenStopped() const { return displayedWhenStopped_; }
    const QColor &color() const { return color_; }
    int angle() const { return angle_; }

    QSize sizeHint() const override;
    int heightForWidth(int w) const override;

public slots:
    void startAnimation();
    void stopAnimation();
    void setAnimationDelay(int delay);
    void setDisplayedWhenStopped(bool state);
    void setColor(const QColor &color);

protected:
    void timerEvent(QTimerEvent *event) override;
    void paintEvent(QPaintEvent *event) override;

private:
    // In degrees, a multiple of 30 from 0 to 330.
    int angle_ = 0;
    // The value -1 means that no timer runs, and isAnimated relies on it.
    int timerId_ = -1;
    // Milliseconds per step; at 40, a turn of 12 steps takes about 480.
    int delay_ = 40;
    // When false, a stopped indicator paints nothing but keeps its place.
    bool displayedWhenStopped_ = false;
    QColor color_ = Qt::black;
};
