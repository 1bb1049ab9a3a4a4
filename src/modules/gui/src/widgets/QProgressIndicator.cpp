/*
 * Draws a ring of fading spokes and turns it by one spoke on each timer tick. Starting and
 * stopping only create and kill the timer, whose id doubles as the running state that painting
 * checks.
 */
#include "widgets/QProgressIndicator.h"

#include <QPainter>
#include <QTimerEvent>

namespace {

constexpr int kSpokes = 12;
// The spoke count should divide 360 evenly; 12 spokes give steps of 30 degrees.
constexpr int kStep = 360 / kSpokes;

} // namespace

QProgressIndicator::QProgressIndicator(QWidget *parent) : QWidget(parent)
{
    setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
    setFocusPolicy(Qt::NoFocus);
}

QSize QProgressIndicator::sizeHint() const
{
    return QSize(20, 20);
}

int QProgressIndicator::heightForWidth(int w) const
{
    return w;
}

void QProgressIndicator::startAnimation()
{
    // Starting again while running resets the angle but keeps the existing timer.
    angle_ = 0;
    if (timerId_ == -1)
        timerId_ = startTimer(delay_, Qt::CoarseTimer);
}

void QProgressIndicator::stopAnimation()
{
    if (timerId_ != -1)
        killTimer(timerId_);
    timerId_ = -1;
    update();
}

void QProgressIndicator::setAnimationDelay(int delay)
{
    // A running timer keeps its interval, so a new delay needs a new timer. The state is noted
    // before the id is cleared.
    const bool running = timerId_ != -1;
    if (running)
        killTimer(timerId_);
    timerId_ = -1;
    delay_ = delay;
    if (running)
        timerId_ = startTimer(delay_, Qt::CoarseTimer);
}

void QProgressIndicator::setDisplayedWhenStopped(bool state)
{
    displayedWhenStopped_ = state;
    update();
}

void QProgressIndicator::setColor(const QColor &color)
{
    color_ = color;
    update();
}

void QProgressIndicator::timerEvent(QTimerEvent *event)
{
    if (event->timerId() != timerId_)
        return QWidget::timerEvent(event);
    angle_ = (angle_ + kStep) % 360;
    update();
}

void QProgressIndicator::paintEvent(QPaintEvent *)
{
    if (!displayedWhenStopped_ && !isAnimated())
        return;
    const int width = qMin(this->width(), this->height());
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    // A 20 pixel square gives an outer radius of 9.5, an inner one of 3.61 and spokes about 5.89
    // long and 2.06 wide.
    const qreal outer = (width - 1) * 0.5;
    const qreal inner = outer * 0.38;
    const qreal capsuleHeight = outer - inner;
    const qreal capsuleWidth = width > 32 ? capsuleHeight * 0.23 : capsuleHeight * 0.35;
    const qreal radius = capsuleWidth / 2;
    for (int i = 0; i < kSpokes; ++i) {
        QColor c = color_;
        // The spokes fade behind the leading one.
        c.setAlphaF(1.0 - (qreal(i) / kSpokes));
        p.setPen(Qt::NoPen);
        p.setBrush(c);
        // Saving and restoring keeps the rotations from adding up from spoke to spoke.
        p.save();
        p.translate(rect().center());
        p.rotate(angle_ - i * kStep);
        p.drawRoundedRect(
            QRectF(-capsuleWidth * 0.5, -(inner + capsuleHeight), capsuleWidth, capsuleHeight),
            radius, radius);
        p.restore();
    }
}
