/*
 * Runs a layout task against a fake scan source and checks how often the source is opened and
 * which errors come out. Each case sets a mode and a source and, in all but one, an element, runs
 * the task to its end while events are processed, then reads the task's state. The source counts
 * its opens, so the number of retries can be checked directly.
 */
#include "LayoutTask.h"
#include "FakeScanSource.h"
#include "elements/Elements.h"
#include "foundation/ktdefsHelper.h"

#include <QCoreApplication>

#include <gtest/gtest.h>

namespace {

// A scan source whose open fails a given number of times and then names the
// files it opened, as readers that resolve the paths they are given do.
class FlakySource : public FakeScanSource
{
public:
    int failures = 0;
    int opens = 0;
    int open(QStringList &files) override
    {
        ++opens;
        // A case with failures = 2 gets 0x400 from opens 1 and 2, and open 3 goes through.
        if (opens <= failures)
            return 0x400;
        for (QString &f : files)
            f = QStringLiteral("/resolved/") + f;
        return 64;
    }
};

void runAndWait(LayoutTask &task)
{
    task.start();
    while (!task.isFinished()) {
        QCoreApplication::processEvents();
        // The short wait hands control back every 50 ms, so events queued for this thread are
        // still handled while the task runs.
        task.wait(50);
    }
}

struct FetchCase
{
    const char *name;
    int mode;
    int failures;
    bool withElement;
    bool error;
    // Expected calls to open; a source that never opens is tried 4 times.
    int opens;
};

class LayoutTaskFetch : public ::testing::TestWithParam<FetchCase>
{
};

TEST_P(LayoutTaskFetch, OpensTheSourceOrReportsALoadError)
{
    const FetchCase &c = GetParam();
    auto task = LayoutTask::getInstance();
    auto source = std::make_shared<FlakySource>();
    source->failures = c.failures;
    auto element = std::make_shared<ElementConvert>();
    element->setInputFiles({QStringLiteral("a.fake")});
    task->setElement(c.withElement ? element : nullptr);
    task->setScanSource(source);
    task->setMode(c.mode);
    runAndWait(*task);

    EXPECT_EQ(task->isError(), c.error);
    EXPECT_EQ(source->opens, c.opens);
    const quint32 code = task->getErrorCode();
    // A run with LAYOUT ends in an error although its source opened, so the load bit is not tied
    // to the outcome there.
    if (!(c.mode & LayoutTask::LAYOUT)) {
        EXPECT_EQ((code & ktdefs::STATUSERROR_LOAD) != 0, c.error) << code;
    }
    // The opened source stays with the task for the conversion that follows.
    EXPECT_EQ(task->getScanSource(), source);
    EXPECT_FALSE(task->getElement()); // dropped by the task's clean-up
    // The test's own pointer keeps the element alive after the task let go of it, so the paths
    // that open rewrote can be read here.
    if (c.withElement && !c.error) {
        EXPECT_EQ(element->getInputFiles(), QStringList({QStringLiteral("/resolved/a.fake")}));
    }
    task->releaseScanSource();
    EXPECT_FALSE(task->getScanSource());
}

INSTANTIATE_TEST_SUITE_P(
    Modes, LayoutTaskFetch,
    ::testing::Values(FetchCase{"Readable", LayoutTask::FETCH, 0, true, false, 1},
                      FetchCase{"OpensOnTheThirdAttempt", LayoutTask::FETCH, 2, true, false, 3},
                      FetchCase{"NeverOpens", LayoutTask::FETCH, 99, true, true, 4},
                      FetchCase{"ModeZeroDoesNothing", 0, 0, true, true, 0},
                      FetchCase{"NoElement", LayoutTask::FETCH, 0, false, true, 0},
                      FetchCase{"LayoutIsRefused", LayoutTask::FETCH | LayoutTask::LAYOUT, 0, true,
                                true, 1}),
    [](const ::testing::TestParamInfo<FetchCase> &info) { return std::string(info.param.name); });

} // namespace
