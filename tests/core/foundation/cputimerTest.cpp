/*
 * Checks the stopwatch functions: tic starts a timer under a number, tac reads it while it runs,
 * and toc reads and removes it, logging a line when given a name. The timers outlive the call that
 * made them, so each test uses numbers of its own and most end with toc; a number left running
 * would turn another test's first tic into a pause.
 */
#include "foundation/cputimer.h"

#include "TestSupport.h"

#include <gtest/gtest.h>

#include <QThread>

#include <thread>

TEST(TicToc, TocRemovesTheTimerAndASecondTocReportsNotSet)
{
    LogCapture log;
    tic(QString(), 4711);
    const double t = toc(QStringLiteral("quick"), 4711);
    EXPECT_GE(t, 0.0);
    EXPECT_LT(t, 1.0);
    EXPECT_EQ(toc(QString(), 4711), 0.0);
    EXPECT_TRUE(log.contains(QStringLiteral("not set")));
}

// A second tic on a running timer stops the clock and returns the time so far. The 60 ms slept
// afterwards must not count, so toc returns the same value.
TEST(TicToc, SecondTicPausesTheTimer)
{
    tic(QString(), 4712);
    msleep(20);
    const double paused = tic(QString(), 4712);
    msleep(60);
    const double total = toc(QString(), 4712);
    // Less than the 20 ms slept, to leave room for coarse clocks.
    EXPECT_GE(paused, 0.015);
    EXPECT_DOUBLE_EQ(paused, total);
}

TEST(TicToc, TacAdvancesTheTotalAndPrintsOnlyWithAName)
{
    LogCapture log;
    tic(QString(), 4713);
    msleep(5);
    const double first = tac(QString(), 4713);
    EXPECT_TRUE(log.lines().isEmpty());
    msleep(5);
    const double second = tac(QStringLiteral("sample"), 4713);
    EXPECT_GT(second, first);
    EXPECT_EQ(log.lines().size(), 1);
    toc(QString(), 4713);
}

TEST(TicToc, LineIsPaddedToFiftyCharactersAndCarriesAUnit)
{
    LogCapture log;
    tic(QString(), 4714);
    toc(QStringLiteral("Convert Scans"), 4714);
    ASSERT_EQ(log.lines().size(), 1);
    const QString line = log.lines().first();
    // "Convert Scans" has 13 characters, so 37 dots fill it up to 50. The 60-character name below
    // gets no dots and is not cut.
    EXPECT_TRUE(line.startsWith(QStringLiteral("Convert Scans") + QString(37, QLatin1Char('.')) +
                                QStringLiteral(" Time ")))
        << line.toStdString();
    EXPECT_TRUE(line.endsWith(QStringLiteral(" ns")) || line.endsWith(QStringLiteral(" ys")) ||
                line.endsWith(QStringLiteral(" ms")))
        << line.toStdString();

    log.clear();
    const QString longName(60, QLatin1Char('x'));
    tic(QString(), 4714);
    toc(longName, 4714);
    EXPECT_TRUE(log.lines().first().startsWith(longName + QStringLiteral(" Time ")));
}

// Without a number, each thread has a timer of its own: the worker's toc must leave the one
// started here running.
TEST(TicToc, ThreadTimersDoNotCollide)
{
    tic();
    double other = -1;
    std::thread worker([&] {
        tic();
        other = toc();
    });
    worker.join();
    EXPECT_GE(other, 0.0);
    EXPECT_GE(toc(), 0.0);
}

TEST(TicToc, HelperLogsItsTextOnceWhenTheScopeEnds)
{
    LogCapture log;
    {
        TicTocHelper helper(QStringLiteral("Scope"));
        helper.appendText(QStringLiteral(" 3 scans"));
        EXPECT_GE(helper.elapsed(), 0.0);
    }
    ASSERT_EQ(log.lines().size(), 1);
    EXPECT_TRUE(log.lines().first().startsWith(QStringLiteral("Scope 3 scans...")));
}

// A message handler that times itself (a log sink measuring its own writes)
// must not find the timer table still locked by the call that logged.
TEST(TicToc, LoggingHandlerMayUseTheTimers)
{
    // Static because a lambda converted to a plain function pointer cannot capture. The reset on
    // the next line keeps the count right when the test is repeated in one process.
    static int s_reentered = 0;
    s_reentered = 0;
    tic(QString(), 4715);
    const QtMessageHandler previous =
        qInstallMessageHandler([](QtMsgType, const QMessageLogContext &, const QString &) {
            tac(QString(), 4715);
            ++s_reentered;
        });
    tic(QStringLiteral("started"), 4716);
    tac(QStringLiteral("lap"), 4716);
    toc(QStringLiteral("done"), 4716);
    toc(QStringLiteral("again"), 4716); // not set any more
    qInstallMessageHandler(previous);
    // One message each from the named tic, the tac, the toc and the toc on the removed timer.
    EXPECT_EQ(s_reentered, 4);
    LogCapture log;
    toc(QString(), 4715);
}

TEST(TicToc, MsleepReturnsItsArgument)
{
    for (int ms : {0, -5, 1})
        EXPECT_EQ(msleep(ms), ms);
}
