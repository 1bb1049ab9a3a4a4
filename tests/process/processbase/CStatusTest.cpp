/*
 * Checks a tree of status adapters in which text, progress and error codes rise from slaves to
 * their masters, while stop requests run down from a master to its slaves. Tests build small trees
 * by linking adapters from either side, change one node and read the others back. The last test
 * does this from several threads at once. Links are made from plain pointers to local objects, so
 * the tests cut them with detach, or let a StatusSlaveHelper do it, before the adapters go away.
 */
#include <gtest/gtest.h>

#include "CStatus.h"

#include "TestSupport.h"

#include <QMutexLocker>

#include <atomic>
#include <memory>
#include <thread>
#include <vector>

namespace {

// A master that remembers what reached it, as the user-interface masters do.
class RecordingAdapter : public CStatusAdapter
{
public:
    // Records the arguments as they arrive, before the base class interprets them, so a test can
    // tell forwarded placeholders from resolved values. The inner block releases the record mutex
    // before the base call, which may pass the status on to further adapters and should not run
    // under this lock.
    void setStatus(QString text, float progress, float total) override
    {
        {
            QMutexLocker lock(&m_recordMutex);
            ++m_calls;
            m_lastText = text;
            m_lastProgress = progress;
            m_lastTotal = total;
        }
        CStatusAdapter::setStatus(text, progress, total);
    }
    int calls()
    {
        QMutexLocker lock(&m_recordMutex);
        return m_calls;
    }
    QString lastText()
    {
        QMutexLocker lock(&m_recordMutex);
        return m_lastText;
    }
    float lastProgress()
    {
        QMutexLocker lock(&m_recordMutex);
        return m_lastProgress;
    }
    float lastTotal()
    {
        QMutexLocker lock(&m_recordMutex);
        return m_lastTotal;
    }

private:
    QMutex m_recordMutex;
    int m_calls = 0;
    QString m_lastText;
    // Differs from the -1 that tests pass as "leave unchanged", so a record that was never written
    // cannot be mistaken for a forwarded placeholder.
    float m_lastProgress = -2.0f;
    float m_lastTotal = -2.0f;
};

struct Status
{
    QString text;
    float progress;
    float total;
};

// The two floats start uninitialised, so this relies on getStatus writing all three outputs.
Status statusOf(CStatusAdapter &a)
{
    Status s;
    a.getStatus(s.text, s.progress, s.total);
    return s;
}

} // namespace

TEST(CStatusAdapter, FreshAdapterIsIdle)
{
    CStatusAdapter a;
    const Status s = statusOf(a);
    EXPECT_TRUE(s.text.isEmpty());
    EXPECT_EQ(s.progress, 0.0f);
    EXPECT_EQ(s.total, 1.0f);
    EXPECT_FALSE(a.isError());
    EXPECT_FALSE(a.isTryStop());
    EXPECT_FALSE(a.isTerminated());
    EXPECT_EQ(a.getErrorCode(), 0u);
    // A negative value means that no estimate exists yet.
    EXPECT_LT(a.getRemainingSeconds(), 0);
}

TEST(CStatusAdapter, StatusKeepsOnNoneAndNegativeAndStillForwards)
{
    RecordingAdapter master;
    CStatusAdapter slave;
    slave.addMaster(&master);

    slave.setStatus("Reading", 3.0f, 10.0f);
    // The text "None" and negative numbers each keep the old value. The master still gets a second
    // call, and it receives the resolved "Reading", 3 of 10, not the placeholders.
    slave.setStatus("None", -1.0f, -1.0f);
    const Status s = statusOf(slave);
    EXPECT_EQ(s.text, "Reading");
    EXPECT_EQ(s.progress, 3.0f);
    EXPECT_EQ(s.total, 10.0f);
    EXPECT_EQ(master.calls(), 2);
    EXPECT_EQ(master.lastText(), "Reading");
    EXPECT_EQ(master.lastProgress(), 3.0f);
    EXPECT_EQ(master.lastTotal(), 10.0f);

    // NaN keeps the progress just as a negative number does, while the total is taken on its own,
    // giving 3 of 20.
    slave.setStatus("None", std::numeric_limits<float>::quiet_NaN(), 20.0f);
    EXPECT_EQ(statusOf(slave).progress, 3.0f);
    EXPECT_EQ(statusOf(slave).total, 20.0f);

    CStatusAdapter::detach(&slave, nullptr);
}

TEST(CStatusAdapter, ErrorFlagFollowsTheCode)
{
    struct Case
    {
        quint32 code;
        bool error;
    };
    // The flag is not a test of single bits: 1, 2 and 64 are harmless alone, yet the combinations
    // 3 (1|2) and 65 (64|1) count as errors, as do 8 and 16.
    const Case cases[] = {{0, false}, {1, false}, {2, false}, {64, false},
                          {3, true},  {65, true}, {8, true},  {16, true}};
    for (const Case &c : cases) {
        CStatusAdapter a;
        a.setStatus("Working", 5.0f, 10.0f);
        a.setErrorCode(c.code);
        EXPECT_EQ(a.isError(), c.error) << c.code;
        EXPECT_EQ(a.getErrorCode(), c.code);
        const Status s = statusOf(a);
        // An error clears the status to nothing done of 1.
        EXPECT_EQ(s.text.isEmpty(), c.error) << c.code;
        EXPECT_EQ(s.progress, c.error ? 0.0f : 5.0f) << c.code;
        EXPECT_EQ(s.total, c.error ? 1.0f : 10.0f) << c.code;
    }
}

TEST(CStatusAdapter, CodesAccumulateUpwards)
{
    CStatusAdapter top, master, slave;
    master.addMaster(&top);
    slave.addMaster(&master);
    top.setErrorCode(1);
    master.setErrorCode(1);

    // Each master ORs the reported code into its own: 1|8 gives 9 in master and, one level
    // further, in top.
    slave.setErrorCode(8);
    EXPECT_EQ(slave.getErrorCode(), 8u);
    EXPECT_EQ(master.getErrorCode(), 9u);
    EXPECT_TRUE(master.isError());
    EXPECT_EQ(top.getErrorCode(), 9u);

    // The slave's own code is replaced, the masters keep what they gathered.
    slave.setErrorCode(2);
    EXPECT_EQ(slave.getErrorCode(), 2u);
    EXPECT_FALSE(slave.isError());
    // The earlier 8 stays although the slave has dropped it: 9|2 is 11.
    EXPECT_EQ(master.getErrorCode(), 11u);

    CStatusAdapter::detach(&slave, nullptr);
    CStatusAdapter::detach(&master, nullptr);
}

TEST(CStatusAdapter, StopRunsDownAndInterruptionRunsUp)
{
    CStatusAdapter top, master, s1, s2;
    master.setErrorCode(4);
    top.setErrorCode(1);
    master.addMaster(&top);
    // One slave is linked from the master's side and the other from its own, so the stop below
    // must reach both kinds of link.
    master.addSlave(&s1);
    s2.addMaster(&master);

    master.setTryStop(true);
    for (CStatusAdapter *a : {&master, &s1, &s2}) {
        EXPECT_TRUE(a->isTryStop());
        EXPECT_TRUE(a->isError());
    }
    EXPECT_FALSE(top.isTryStop());
    EXPECT_EQ(s1.getErrorCode(), 16u);
    EXPECT_EQ(s2.getErrorCode(), 16u);
    // A stop replaces the node's own code, so the 4 set above is gone. The node above only gathers
    // the code: 1|16 is 17 in top, whose stop flag stays clear.
    EXPECT_EQ(master.getErrorCode(), 16u);
    EXPECT_EQ(top.getErrorCode(), 17u);

    // Withdrawing the stop clears the flag on the whole subtree but leaves code 16 behind as the
    // trace of the interruption.
    master.setTryStop(false);
    for (CStatusAdapter *a : {&master, &s1, &s2}) {
        EXPECT_FALSE(a->isTryStop());
        EXPECT_EQ(a->getErrorCode(), 16u);
    }

    CStatusAdapter::detach(&master, nullptr);
    CStatusAdapter::detach(&s1, nullptr);
    CStatusAdapter::detach(&s2, nullptr);
}

TEST(CStatusAdapter, LinksAreSymmetricAndNotDuplicated)
{
    RecordingAdapter master;
    CStatusAdapter slave;
    master.addSlave(&slave);
    master.addSlave(&slave);
    slave.addMaster(&master);
    slave.setStatus("x", 1.0f, 2.0f);
    // Three link requests, from both sides, must leave one link; a duplicate would deliver this
    // status to the master twice.
    EXPECT_EQ(master.calls(), 1);

    master.addSlave(&master); // an adapter never becomes its own partner
    master.setStatus("y", 1.0f, 2.0f);
    EXPECT_EQ(master.calls(), 2);

    // With two adapters given, only the link between them is cut. Afterwards neither the status
    // rises nor the stop falls.
    CStatusAdapter::detach(&master, &slave);
    slave.setStatus("z", 1.0f, 2.0f);
    EXPECT_EQ(master.calls(), 2);
    master.setTryStop(true);
    EXPECT_FALSE(slave.isTryStop());
}

TEST(CStatusAdapter, DetachAllRemovesEveryLinkOnBothSides)
{
    RecordingAdapter m1, m2;
    CStatusAdapter a, s;
    a.addMaster(&m1);
    m2.addSlave(&a);
    a.addSlave(&s);

    CStatusAdapter::detach(&a, nullptr);
    a.setStatus("after", 1.0f, 1.0f);
    EXPECT_EQ(m1.calls(), 0);
    EXPECT_EQ(m2.calls(), 0);
    a.setTryStop(true);
    EXPECT_FALSE(s.isTryStop());
    m1.setTryStop(false);
    s.setErrorCode(8);
    // The stop on a set 16. If s were still linked, its 8 would have been gathered to 16|8 = 24.
    EXPECT_EQ(a.getErrorCode(), 16u);
    // Detaching an unlinked adapter is a no-op.
    CStatusAdapter::detach(&a, nullptr);
    CStatusAdapter::detach(&a, &s);
}

TEST(CStatusAdapter, PrintWritesFourLines)
{
    CStatusAdapter a;
    // 0x41 is 65, or 64|1, which explains the two names in the printed line. It also counts as an
    // error and resets the progress, so the status has to be set after the code.
    a.setErrorCode(0x41);
    a.setStatus("None", 2.5f, 10.0f);
    LogCapture log;
    a.print();
    EXPECT_EQ(log.lines(),
              (QStringList{"ErrorCodes: 65 JOB_RUNS STATUSERROR_NONE ", "IsTerminated: false",
                           "IsTryStop: false", "Progress: 2.5 of 10"}));
}

TEST(CStatusAdapter, RemainingSecondsNeedProgress)
{
    CStatusAdapter a;
    a.setStatus("start", 0.0f, 100.0f);
    EXPECT_LT(a.getRemainingSeconds(), 0);
    // The total of -1 keeps 100, so this is 25 of 100. Almost no time has passed, hence an
    // estimate of 0 is accepted too.
    a.setStatus("None", 25.0f, -1.0f);
    EXPECT_GE(a.getRemainingSeconds(), 0);
}

TEST(StatusSlaveHelper, LinksForItsLifetimeAndKeepsTheSlave)
{
    RecordingAdapter master;
    std::weak_ptr<CStatusAdapter> watch;
    {
        auto slave = std::make_shared<CStatusAdapter>();
        watch = slave;
        StatusSlaveHelper link(&master, slave);
        // Drops the test's own reference, which leaves the helper as the only owner of the slave.
        slave.reset();
        ASSERT_FALSE(watch.expired());
        const std::shared_ptr<CStatusAdapter> held = watch.lock();
        held->setStatus("inside", 1.0f, 2.0f);
        EXPECT_EQ(master.calls(), 1);
        EXPECT_EQ(master.lastText(), "inside");
        master.setTryStop(true);
        EXPECT_TRUE(held->isTryStop());
    }
    EXPECT_TRUE(watch.expired());
    master.setTryStop(false);
    // Read after the stop is withdrawn, so the check counts just the status call that follows.
    const int before = master.calls();
    master.setStatus("alone", 0.0f, 1.0f);
    EXPECT_EQ(master.calls(), before + 1);

    auto orphan = std::make_shared<CStatusAdapter>();
    {
        // A null master is accepted: nothing is linked, and the helper's share of the slave is
        // still released at the end of the scope.
        StatusSlaveHelper none(nullptr, orphan);
        orphan->setStatus("x", 1.0f, 1.0f);
    }
    EXPECT_EQ(orphan.use_count(), 1);
}

// Workers report and fail while the owner links, stops, detaches and destroys
// their stages: no deadlock, no call into a destroyed stage, and every flag a
// worker set reaches the top.
TEST(CStatusAdapter, ConcurrentReportingLinkingAndStopping)
{
    CStatusAdapter top;
    CStatusAdapter task;
    task.addMaster(&top);

    constexpr int kWorkers = 4;
    constexpr int kRounds = 300;
    std::vector<std::shared_ptr<CStatusAdapter>> stages;
    for (int w = 0; w < kWorkers; ++w)
        stages.push_back(std::make_shared<CStatusAdapter>());

    std::atomic<bool> done{false};
    std::vector<std::thread> workers;
    for (int w = 0; w < kWorkers; ++w) {
        // The index is captured by value because the loop variable changes while the threads run.
        // Each worker also copies its shared pointer, so its stage lives as long as the thread
        // uses it.
        workers.emplace_back([&, w] {
            std::shared_ptr<CStatusAdapter> stage = stages[size_t(w)];
            for (int n = 0; n < kRounds; ++n) {
                stage->setStatus(QString("stage %1").arg(w), float(n), float(kRounds));
                if (n % 50 == 0)
                    stage->setErrorCode(quint32(1) << (8 + w));
                (void)stage->isTryStop();
            }
            // The first worker to finish sets this, so the stopper may end while other workers are
            // still reporting.
            done = true;
        });
    }

    std::thread stopper([&] {
        while (!done) {
            task.setTryStop(true);
            task.setTryStop(false);
            float p, t;
            QString text;
            top.getStatus(text, p, t);
        }
    });

    // The owner's side: short-lived stages linked and destroyed while stops
    // run down the tree.
    for (int n = 0; n < kRounds; ++n) {
        // Locals go in reverse order: both helpers unlink before shortLived is released. The
        // long-lived stages are linked in turn, n % 4, each for a single round.
        auto shortLived = std::make_shared<CStatusAdapter>();
        StatusSlaveHelper link(&task, shortLived);
        StatusSlaveHelper keep(&task, stages[size_t(n % kWorkers)]);
        shortLived->setStatus("short", 1.0f, 2.0f);
    }
    for (int w = 0; w < kWorkers; ++w)
        task.addSlave(stages[size_t(w)].get());

    for (std::thread &t : workers)
        t.join();
    stopper.join();

    // Repeated once all threads are joined and all stages are linked. A code set earlier may have
    // found its stage unlinked, or been replaced in task by a stop.
    for (int w = 0; w < kWorkers; ++w)
        stages[size_t(w)]->setErrorCode(quint32(1) << (8 + w));
    // Bits 8 to 11, one per worker: 0x100|0x200|0x400|0x800. The mask ignores whatever the stops
    // left in the codes.
    const quint32 expected = 0xF00u;
    EXPECT_EQ(task.getErrorCode() & expected, expected);
    EXPECT_EQ(top.getErrorCode() & expected, expected);

    CStatusAdapter::detach(&task, nullptr);
    for (auto &stage : stages)
        CStatusAdapter::detach(stage.get(), nullptr);
}
