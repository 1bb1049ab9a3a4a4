/*
 * Runs real shell commands through the child process function and checks how each end is reported:
 * a normal exit, a signal, a timeout, a stop asked for by the caller, or a program that cannot be
 * started. One table drives the same test body with different commands and expectations.
 */
#include "foundation/ChildProcess.h"

#include "TestSupport.h"

#include <gtest/gtest.h>

#include <QElapsedTimer>

namespace {

struct RunCase
{
    const char *name;
    QStringList args; // for /bin/sh
    // In milliseconds. The stop case passes 0 and must not be reported as timed out.
    qint64 timeoutMs;
    bool stop;
    bool exitedNormally;
    // Compared only after a normal exit; a child that was ended must give an error text instead.
    int exitCode;
    const char *output;
    bool timedOut;
};

class RunChildProcess : public ::testing::TestWithParam<RunCase>
{
};

TEST_P(RunChildProcess, EndsAsTheChildEndsOrIsEnded)
{
    const RunCase &c = GetParam();
    QElapsedTimer timer;
    timer.start();
    const ChildProcessResult r =
        ktdefs::runChildProcess(QStringLiteral("/bin/sh"), c.args, c.timeoutMs,
                                [&]() { return c.stop && timer.elapsed() > 200; });
    EXPECT_TRUE(r.started);
    EXPECT_EQ(r.exitedNormally, c.exitedNormally) << r.error.toStdString();
    EXPECT_EQ(r.timedOut, c.timedOut);
    EXPECT_EQ(r.stopped, c.stop);
    if (c.exitedNormally)
        EXPECT_EQ(r.exitCode, c.exitCode);
    else
        EXPECT_FALSE(r.error.isEmpty());
    EXPECT_TRUE(r.output.contains(c.output)) << r.output.toStdString();
    // Ended children do not hold the caller for their whole sleep.
    EXPECT_LT(timer.elapsed(), 15000);
}

// Exit codes keep their low 8 bits, so 300 arrives as 300 - 256 = 44. The long sleeps use exec to
// replace the shell, so the process that gets ended is the sleep itself and no grandchild is left
// holding the output open.
INSTANTIATE_TEST_SUITE_P(
    Children, RunChildProcess,
    ::testing::Values(
        RunCase{"exitCodeAndBothChannels",
                {"-c", "echo out; echo err >&2; exit 7"},
                10000,
                false,
                true,
                7,
                "out\nerr",
                false},
        // An argument with blanks and quotes reaches the child as one argument.
        RunCase{"argumentKeptWhole",
                {"-c", "printf '[%s]' \"$1\"", "x", "a \"b\" c"},
                10000,
                false,
                true,
                0,
                "[a \"b\" c]",
                false},
        RunCase{"exitCodeAbove255IsCut", {"-c", "exit 300"}, 10000, false, true, 44, "", false},
        RunCase{"killedBySignal",
                {"-c", "echo before; kill -9 $$"},
                10000,
                false,
                false,
                0,
                "before",
                false},
        RunCase{"timedOut",
                {"-c", "echo started; exec sleep 60"},
                500,
                false,
                false,
                0,
                "started",
                true},
        RunCase{"stopped", {"-c", "exec sleep 60"}, 0, true, false, 0, "", false}),
    vyxtest::CaseName());

// A failed start is a result with an error text, and it does not count as a normal exit.
TEST(RunChildProcessStart, MissingProgramIsReported)
{
    const ChildProcessResult r =
        ktdefs::runChildProcess(QStringLiteral("/nonexistent/program"), {}, 1000);
    EXPECT_FALSE(r.started);
    EXPECT_FALSE(r.exitedNormally);
    EXPECT_TRUE(r.error.contains("cannot start")) << r.error.toStdString();
}

} // namespace
