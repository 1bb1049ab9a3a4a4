/*
 * Serves a burst of starts with one single-shot wake-up: start restarts the clock, and onTimer
 * either emits or sleeps again.
 */
#include "foundation/QDelayedTimer.h"

#include <algorithm>

QDelayedTimer::QDelayedTimer(QObject *parent) : QObject(parent)
{
    m_timer.setSingleShot(true);
    connect(&m_timer, &QTimer::timeout, this, &QDelayedTimer::onTimer);
}

void QDelayedTimer::start(int delay)
{
    m_delay = delay;
    m_clock.restart();
    // A running wake-up is left alone; onTimer measures again and re-arms.
    if (!m_timer.isActive())
        m_timer.start(delay);
}

void QDelayedTimer::onTimer()
{
    const qint64 elapsed = m_clock.isValid() ? m_clock.elapsed() : m_delay + 1;
    if (elapsed > m_delay) {
        emit timeout();
        m_clock.restart();
        if (m_repeating)
            start(int(m_delay));
        return;
    }
    // With a delay of 1000 and the latest start 400 ms ago, this sleeps another 600.
    m_timer.start(int(std::max<qint64>(1, m_delay - elapsed)));
}
