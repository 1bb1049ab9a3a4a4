#pragma once

#include <QElapsedTimer>
#include <QObject>
#include <QTimer>

// Debounce timer: every start pushes the deadline back, and timeout is emitted
// once the delay has passed since the latest start.
class QDelayedTimer : public QObject
{
    Q_OBJECT
public:
    explicit QDelayedTimer(QObject *parent = nullptr);

    virtual qint64 getDelay() const { return m_delay; }
    virtual void setDelay(qint64 delay) { m_delay = delay; }
    virtual bool isRepeating() const { return m_repeating; }
    virtual void setRepeating(bool repeating) { m_repeating = repeating; }

signals:
    void timeout();

public slots:
    void start(int delay = 1000);
    void onTimer();

private:
    qint64 m_delay = 1000;
    bool m_repeating = false;
    QElapsedTimer m_clock;
    QTimer m_timer;
};
