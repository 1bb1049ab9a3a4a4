/*
 * Checks a memory counter that several threads change at once, and a timer that turns a burst of
 * starts into one timeout. The timer cases need a running event loop, which the counter class
 * provides until enough timeouts have come or a limit has passed.
 */
#include <gtest/gtest.h>

#include "foundation/MemChangeAdapter.h"
#include "foundation/QDelayedTimer.h"

#include <QEventLoop>
#include <QTimer>

#include <thread>
#include <vector>

namespace {
// Counts timeouts and runs the event loop until a wanted count arrives or a
// generous limit passes (the limit only keeps a broken timer from hanging).
class TimeoutCounter
{
public:
    // The connection lasts as long as the timer and its lambda uses this object, so the timer must
    // not fire after the counter is gone.
    explicit TimeoutCounter(QDelayedTimer &timer)
    {
        QObject::connect(&timer, &QDelayedTimer::timeout, [this] {
            ++m_count;
            if (m_count >= m_wanted)
                m_loop.quit();
        });
    }
    int count() const { return m_count; }
    bool waitFor(int wanted, int limitMs = 5000)
    {
        m_wanted = wanted;
        // No loop is entered when enough timeouts have already been counted, since no further one
        // might come to end it.
        if (m_count < wanted) {
            QTimer::singleShot(limitMs, &m_loop, &QEventLoop::quit);
            m_loop.exec();
        }
        return m_count >= wanted;
    }
    void idle(int ms)
    {
        // A separate loop is used, so a timeout during the idle time is counted but does not cut
        // it short.
        QEventLoop loop;
        QTimer::singleShot(ms, &loop, &QEventLoop::quit);
        loop.exec();
    }

private:
    QEventLoop m_loop;
    int m_count = 0;
    int m_wanted = 1;
};

class Budgeted : public MemChangeAdapter
{
public:
    Budgeted() : MemChangeAdapter(100000000) {}
};
} // namespace

TEST(MemChangeAdapter, CountsChangesFromManyThreads)
{
    Budgeted b;
    EXPECT_EQ(b.getMemLimit(), 100000000);
    EXPECT_EQ(b.getMemUsed(), 0);
    b.setMemLimit(5);
    EXPECT_EQ(b.getMemLimit(), 5);

    // The pairs of +100 and -100 cancel out, leaving 7 from each of four threads, or 28. An update
    // lost between threads would change the sum.
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&b] {
            for (int n = 0; n < 10000; ++n) {
                b.addMemChange(100);
                b.addMemChange(-100);
            }
            b.addMemChange(7);
        });
    for (std::thread &t : threads)
        t.join();
    EXPECT_EQ(b.getMemUsed(), 28);
}

TEST(QDelayedTimer, BurstOfStartsGivesOneTimeout)
{
    QDelayedTimer timer;
    TimeoutCounter counter(timer);
    timer.start(40);
    timer.start(40);
    timer.start(40);
    ASSERT_TRUE(counter.waitFor(1));
    // No second timeout follows without a new start.
    counter.idle(150);
    EXPECT_EQ(counter.count(), 1);
}

TEST(QDelayedTimer, StartWithoutArgumentUsesOneSecond)
{
    QDelayedTimer timer;
    timer.setDelay(10);
    EXPECT_EQ(timer.getDelay(), 10);
    // Called by name, start takes its default of 1000 ms, which replaces the 10 set before.
    QMetaObject::invokeMethod(&timer, "start");
    EXPECT_EQ(timer.getDelay(), 1000);
}

TEST(QDelayedTimer, RepeatingTimerKeepsFiring)
{
    QDelayedTimer timer;
    timer.setRepeating(true);
    EXPECT_TRUE(timer.isRepeating());
    TimeoutCounter counter(timer);
    timer.start(10);
    EXPECT_TRUE(counter.waitFor(3));
}
