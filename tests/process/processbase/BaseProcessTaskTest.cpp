/*
 * Drives BaseProcessTask through real thread runs and direct calls, and checks what is left on the
 * task afterwards: its error code, stop flag, element, image cache and scan source. ScriptedTask
 * puts a test's own function inside runTask, so a test can block, throw or return at a chosen
 * moment, while CleanTask stands for a ready-made task shared through getInstance. A run drops the
 * element and the cache. The scan source has its own life and goes through releaseScanSource or a
 * failed initScanSource.
 */
#include "BaseProcessTask.h"
#include "CImgCache.h"
#include "CImgCacheFactory.h"
#include "CleanTask.h"
#include "FakeScanSource.h"
#include "ScanReaderPlugInManager.h"
#include "elements/Elements.h"
#include "foundation/ktdefsHelper.h"

#include <gtest/gtest.h>

#include <QSemaphore>

#include <stdexcept>

namespace {

// A task whose work is set by the test.
class ScriptedTask : public BaseProcessTask
{
public:
    // Called on the task's thread, so what it captures by reference must outlive the wait for that
    // thread.
    std::function<void(ScriptedTask &)> work;

protected:
    void run() override
    {
        // The check matters because calling an empty std::function throws, and runTask would
        // report that as a failed run.
        runTask([this] {
            if (work)
                work(*this);
        });
    }
};

// A failed ASSERT here leaves only this helper; the calling test goes on with its own checks.
void runToEnd(QThread &task)
{
    task.start();
    ASSERT_TRUE(task.wait(60000));
}

} // namespace

TEST(BaseProcessTask, SingletonIsSharedAndSurvivesRuns)
{
    auto first = CleanTask::getInstance();
    auto second = CleanTask::getInstance();
    EXPECT_EQ(first, second);
    first->setElement(std::make_shared<ElementConvert>());
    runToEnd(*first);
    runToEnd(*first);
    EXPECT_EQ(CleanTask::getInstance(), first);
    EXPECT_EQ(first->getErrorCode(), quint32(ktdefs::STATUSERROR_NONE));
}

// A plain Element, unlike the ElementConvert used elsewhere, is passed over without an error, yet
// it is still dropped at the end of the run.
TEST(BaseProcessTask, CleanTaskSkipsAnElementThatIsNotProcessable)
{
    auto task = CleanTask::getInstance();
    task->setElement(std::make_shared<Element>());
    runToEnd(*task);
    EXPECT_EQ(task->getErrorCode(), quint32(ktdefs::STATUSERROR_NONE));
    EXPECT_FALSE(task->getElement());
}

TEST(BaseProcessTask, StoppedRunEndsInterruptedWithTheStopCleared)
{
    ScriptedTask task;
    // The first semaphore proves that the work has begun, the second keeps it from ending before
    // the stop is set. Without them the stop could fall before or after the run.
    QSemaphore started, release;
    task.work = [&](ScriptedTask &) {
        started.release();
        release.acquire();
    };
    task.start();
    started.acquire();
    task.setTryStop(true);
    release.release();
    ASSERT_TRUE(task.wait(60000));
    EXPECT_TRUE(task.getErrorCode() & ktdefs::JOB_INTERRUPTED);
    EXPECT_FALSE(task.isTryStop());
}

// A stop pressed at once after the start must not be lost to the run's own
// set-up, while one left from an idle task must not end the next run.
TEST(BaseProcessTask, StopRightAfterTheStartHoldsAndAnOlderOneIsCleared)
{
    ScriptedTask task;
    QSemaphore release;
    task.work = [&](ScriptedTask &) { release.acquire(); };
    task.setTryStop(true);
    task.start();
    release.release();
    ASSERT_TRUE(task.wait(60000));
    EXPECT_FALSE(task.getErrorCode() & ktdefs::JOB_INTERRUPTED);

    // The work waits for the semaphore, so this second run cannot finish before the stop arrives.
    task.start();
    task.setTryStop(true);
    release.release();
    ASSERT_TRUE(task.wait(60000));
    EXPECT_TRUE(task.getErrorCode() & ktdefs::JOB_INTERRUPTED);
}

TEST(BaseProcessTask, CacheOfTheRunIsFreedWhenTheRunEnds)
{
    ScriptedTask task;
    // A weak pointer watches the cache without keeping it alive, and the inner block gives up the
    // test's own reference before the run.
    std::weak_ptr<CImgCache> seen;
    {
        std::shared_ptr<CImgCache> cache = CImgCacheFactory::getInstance()->createCache();
        seen = cache;
        task.setImgCache(cache);
    }
    runToEnd(task);
    EXPECT_FALSE(task.getImgCache());
    EXPECT_TRUE(seen.expired()) << "the factory still holds the cache of a finished run";
}

// bad_alloc is a std::exception too, so it has to be told apart from the general case to get the
// memory code; the thrown int is no std::exception at all.
TEST(BaseProcessTask, EscapingExceptionBecomesAnErrorCode)
{
    struct Case
    {
        std::function<void()> fail;
        quint32 code;
    } cases[] = {{[] { throw std::runtime_error("broken input"); }, ktdefs::STATUSERROR_UNKNOWN},
                 {[] { throw std::bad_alloc(); }, ktdefs::STATUSERROR_MEMORY},
                 {[] { throw 42; }, ktdefs::STATUSERROR_UNKNOWN}};
    for (const Case &c : cases) {
        ScriptedTask task;
        task.setElement(std::make_shared<ElementConvert>());
        task.work = [&](ScriptedTask &) { c.fail(); };
        runToEnd(task);
        EXPECT_TRUE(task.isError());
        EXPECT_EQ(task.getErrorCode(), c.code);
        EXPECT_FALSE(task.getElement()) << "cleanTask ran";
    }
}

// The element has no input files. The source set before is let go without a call to its release,
// hence the count of 0.
TEST(BaseProcessTask, InitScanSourceWithoutInputDropsTheSource)
{
    ScriptedTask task;
    auto source = std::make_shared<FakeScanSource>();
    task.setScanSource(source);
    task.setElement(std::make_shared<ElementConvert>());
    EXPECT_FALSE(task.initScanSource());
    EXPECT_FALSE(task.getScanSource());
    EXPECT_EQ(source->releases, 0);
}

TEST(BaseProcessTask, ScanSourceOutlivesCleanTaskAndIsReleasedOnce)
{
    ScriptedTask task;
    auto source = std::make_shared<FakeScanSource>();
    task.setScanSource(source);
    task.setElement(std::make_shared<ElementConvert>());
    task.cleanTask();
    EXPECT_EQ(task.getScanSource(), source);
    EXPECT_FALSE(task.getElement());
    task.releaseScanSource();
    // The second call finds no source any more, so the count stays at 1.
    task.releaseScanSource();
    EXPECT_EQ(source->releases, 1);
    EXPECT_FALSE(task.getScanSource());
}

// The reader is found in the plug-in folder beside the program, by the lower-case suffix.
TEST(BaseProcessTask, InitScanSourcePicksTheReaderOfTheFirstInputFile)
{
    auto manager = ScanReaderPlugInManager::getInstance();
    ASSERT_TRUE(manager->loadPlugins());
    ScriptedTask task;
    auto element = std::make_shared<ElementConvert>();
    element->setInputFiles({QStringLiteral("/data/SITE.PTX"), QStringLiteral("/data/other.pts")});
    task.setElement(element);
    ASSERT_TRUE(task.initScanSource());
    EXPECT_EQ(task.getScanSource()->getName(), QStringLiteral("PTX Reader"));
    // No reader takes this suffix here, and the PTX reader from the call before must not stay
    // behind as if it fitted the new input.
    element->setInputFiles({QStringLiteral("/data/site.e57")});
    EXPECT_FALSE(task.initScanSource());
    EXPECT_FALSE(task.getScanSource());
}
