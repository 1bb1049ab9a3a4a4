// The job runner, the job table and the job list driven offscreen: a scripted
// task stands for a processing task of a test element type.

#include "BaseProcessTask.h"
#include "GuiTestSupport.h"
#include "TestSupport.h"
#include "elements/ElementBaseSection.h"
#include "elements/ElementFeatureFind.h"
#include "elements/ElementFeatures.h"
#include "elements/ElementMerger.h"
#include "elements/ElementRegisterScan.h"
#include "elements/ElementRegistration.h"
#include "elements/ElementTransform.h"
#include "elements/ElementVectorizerGroup.h"
#include "elements/ElementWeb.h"
#include "elements/Elements.h"
#include "foundation/ConfigFileHandler.h"
#include "foundation/ktdefsHelper.h"
#include "foundation/ktdefsLists.h"
#include "jobs/JobProcessHelper.h"
#include "jobs/MVCJobList.h"
#include "mainwindow/mainwindow.h"
#include "mvc/JobTableModel.h"
#include "mvc/MVCBase.h"
#include "mvc/QCustomMdiArea.h"
#include "project/ProjectManager.h"
#include "project/TaskRegistry.h"
#include "projectfiles/KtpFileHandler.h"
#include "projectfiles/ZybFileHandler.h"
#include "widgets/StandardMessages.h"

#include <QApplication>
#include <QCoreApplication>
#include <QDesktopServices>
#include <QElapsedTimer>
#include <QLabel>
#include <QMenu>
#include <QMutex>
#include <QProgressBar>
#include <QPushButton>
#include <QSignalSpy>
#include <QTableView>
#include <QTest>
#include <QTimer>
#include <QUrl>

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <thread>

namespace {

using vyxtest::waitFor;

// The type number the scripted task is registered for. Tests that need a job without a task use
// 1098, for which nothing is registered here.
constexpr int kTestType = 1099;

// A processing task whose run is told by the test: how long it works, whether
// it waits for a stop, and the error it ends with.
class ScriptedTask : public BaseProcessTask
{
public:
    // One shared task object: the runner gets it from the registry and the test steers the same
    // object from outside. Its settings therefore outlast a test, which is why the fixture resets
    // them each time.
    static std::shared_ptr<ScriptedTask> getInstance()
    {
        static std::shared_ptr<ScriptedTask> task = std::make_shared<ScriptedTask>();
        return task;
    }

    // The settings are atomic because the test changes them while the task's own thread reads
    // them.
    std::atomic<int> steps{3};
    std::atomic<bool> untilStopped{false};
    // Stop requests go unheard while set: a task that takes its time to stop.
    std::atomic<bool> ignoreStop{false};
    // Error bits to report at the end of a run; 0 reports none.
    std::atomic<quint32> error{0};
    // Counts runs whose work has really begun, which is later than the moment the runner names the
    // job as its current one.
    std::atomic<int> runs{0};

protected:
    void run() override
    {
        runTask([this] {
            ++runs;
            // With untilStopped set the loop goes on past its steps. Clearing the flag lets it end
            // by itself at the next check once the steps are used up. With the usual 3 steps of 10
            // milliseconds a run takes about 30 milliseconds.
            for (int i = 0; i < steps || untilStopped; ++i) {
                // A stopped run leaves before the error is set, so a scripted error belongs only
                // to runs that reach their end.
                if (isTryStop() && !ignoreStop)
                    return;
                setStatus(QStringLiteral("Step"), float(i), float(steps));
                QThread::msleep(10);
            }
            if (error)
                setErrorCode(error);
        });
    }
};

// The smallest job the runner can take: an element for the model and the list, and processable so
// that it has a status and an output file.
class TestJob : public Element, public ElementProcessable
{
public:
    explicit TestJob(const QString &jobName = QStringLiteral("job"))
    {
        type = kTestType;
        name = jobName;
    }
};

// The runner's announcements as they come, from whichever thread.
struct Announcements
{
    // The runner's thread writes the lists while the test's thread reads them, so both do so under
    // this lock.
    QMutex mutex;
    QList<QPair<std::shared_ptr<Element>, int>> codes;
    // Runs in step with the codes: entry i is the job's status at the moment code i was sent, or
    // -1 when the notice came without a processable element.
    QList<int> statusAtCode;

    void connectTo(JobProcessHelper &runner)
    {
        // The direct connection runs the function in the sending thread at the very moment of the
        // notice. A queued one would need an event loop and could read a status that has changed
        // since. The function keeps a pointer to this record, so the tests wait for the runner to
        // end before the record goes.
        QObject::connect(
            &runner, &JobProcessHelper::jobStateChanged, &runner,
            [this](std::shared_ptr<Element> elem, int code) {
                QMutexLocker lock(&mutex);
                codes << qMakePair(elem, code);
                auto p = std::dynamic_pointer_cast<ElementProcessable>(elem);
                statusAtCode << (p ? p->getStatus() : -1);
            },
            Qt::DirectConnection);
    }
    // Returns a copy made under the lock, so a caller can compare it while further notices arrive.
    QList<int> codeList()
    {
        QMutexLocker lock(&mutex);
        QList<int> out;
        for (const auto &c : std::as_const(codes))
            out << c.second;
        return out;
    }
};

class ScriptedTaskTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        // Everything a former test may have left on the shared task is set back before this test
        // uses it.
        task = ScriptedTask::getInstance();
        task->steps = 3;
        task->untilStopped = false;
        task->ignoreStop = false;
        task->error = 0;
        task->runs = 0;
        // The registry calls this function when it needs a task for the type. It hands out the
        // shared task each time instead of a new one.
        TaskRegistry::setForType(kTestType, [] {
            return std::shared_ptr<BaseProcessTask>(ScriptedTask::getInstance());
        });
    }
    void TearDown() override
    {
        // A test that failed halfway may leave the task looping. Both flags are cleared first, so
        // that it can run out or hear a stop; otherwise the wait below might never end.
        task->untilStopped = false;
        task->ignoreStop = false;
        task->wait();
    }
    std::shared_ptr<ScriptedTask> task;
};

// ------------------------------------------------------------------ runner

using JobRunner = ScriptedTaskTest;

TEST_F(JobRunner, RefusesAQueuedJobAndTheCurrentJob)
{
    JobProcessHelper runner;
    auto a = std::make_shared<TestJob>();
    auto b = std::make_shared<TestJob>();
    // The second call with the same job is refused and the queue does not grow, so a job cannot
    // wait twice.
    EXPECT_TRUE(runner.enqueue(a));
    EXPECT_FALSE(runner.enqueue(a));
    EXPECT_EQ(runner.queued().size(), 1);

    // Set before the start, so the first job stays the current one for as long as the checks need
    // it.
    task->untilStopped = true;
    Announcements seen;
    seen.connectTo(runner);
    runner.start();
    ASSERT_TRUE(waitFor([&] { return runner.getCurrent() == a; }));
    // The job has left the queue by now, so a look at the queue alone would accept it a second
    // time. The runner has to compare with its current job as well.
    EXPECT_FALSE(runner.enqueue(a)) << "the job being processed";
    EXPECT_TRUE(runner.enqueue(b));
    // Without a job named, the call empties the queue and stops the task, so the second job is
    // dropped although it was accepted.
    runner.dequeueAndStop(nullptr);
    EXPECT_TRUE(runner.queued().isEmpty());
    ASSERT_TRUE(runner.wait(60000));
}

struct RunStopCase
{
    const char *name;
    // Ending the run for a close, rather than the stop of a click.
    bool endRun;
};

class RunStop : public ScriptedTaskTest, public ::testing::WithParamInterface<RunStopCase>
{
};

// A stop returns only when no task runs; ending the run, as a close does,
// returns only once the run's thread has ended too. Either way the waiting
// job never starts, and the runner takes jobs again afterwards.
TEST_P(RunStop, EndsTheRunningJobAndStartsNoWaitingOne)
{
    JobProcessHelper runner;
    auto a = std::make_shared<TestJob>("a");
    auto b = std::make_shared<TestJob>("b");
    runner.enqueue(a);
    runner.enqueue(b);
    // The first job cannot end by itself, so the second could begin only if the stop let the run
    // go on.
    task->untilStopped = true;
    Announcements seen;
    seen.connectTo(runner);
    runner.startQueue();
    ASSERT_TRUE(waitFor([&] { return task->isRunning(); }));

    if (GetParam().endRun) {
        // The runner is asked at once, without a wait in between: endRun must not return while its
        // thread still lives. After the plain stop the thread may still be finishing, which the
        // wait further down allows for.
        runner.endRun();
        EXPECT_FALSE(runner.isRunning());
    } else {
        runner.dequeueAndStop(nullptr);
    }
    EXPECT_FALSE(task->isRunning());
    EXPECT_FALSE(ProjectManager::isAnyTaskRunning());
    EXPECT_TRUE(runner.queued().isEmpty());
    ASSERT_TRUE(runner.wait(60000));
    // Three notices and no more, so the second job was never announced. The last one is 16, where
    // a run that ends by itself sends 4, as JobOutcome expects.
    EXPECT_EQ(seen.codeList(), (QList<int>{1, 2, 16}));
    EXPECT_EQ(a->getStatus(), int(ktdefs::JOB_INTERRUPTED));
    EXPECT_EQ(b->getStatus(), 0) << "never started";
    EXPECT_EQ(task->runs, 1);

    task->untilStopped = false;
    // That the job is accepted shows that the stop left no trace of it in the queue. It then runs
    // to its end on the same runner.
    ASSERT_TRUE(runner.enqueue(b));
    runner.startQueue();
    ASSERT_TRUE(waitFor([&] { return b->getStatus() == int(ktdefs::JOB_DONE); }));
    ASSERT_TRUE(runner.wait(60000));
}

INSTANTIATE_TEST_SUITE_P(Ways, RunStop,
                         ::testing::Values(RunStopCase{"dequeueAndStop", false},
                                           RunStopCase{"endRun", true}),
                         vyxtest::CaseName());

TEST_F(JobRunner, DequeueOfAJobNotQueuedStillStopsTheTasks)
{
    JobProcessHelper runner;
    auto a = std::make_shared<TestJob>("a");
    auto other = std::make_shared<TestJob>("other");
    runner.enqueue(a);
    runner.enqueue(std::make_shared<TestJob>("b"));
    task->untilStopped = true;
    runner.start();
    ASSERT_TRUE(waitFor([&] { return task->isRunning(); }));
    // The named job was never queued, so there is nothing to take off, but the running task still
    // has to stop.
    runner.dequeueAndStop(other);
    EXPECT_FALSE(task->isRunning());
    // Every task would loop without end here, as untilStopped is still set. The wait succeeds only
    // if the remaining job was not started after the stop.
    ASSERT_TRUE(runner.wait(60000));
}

// A job queued and started while a run that found the queue empty still
// sends its last notice is run: the list took the run's thread for one that
// would take the job, and the job waited for nothing (the 3D view then asked
// the user to start its cache build by hand).
TEST_F(JobRunner, AJobStartedWhileARunEndsIsRun)
{
    JobProcessHelper runner;
    auto a = std::make_shared<TestJob>("a");
    auto b = std::make_shared<TestJob>("b");
    // A handshake between two threads: the first flag tells the test that the run is in its last
    // notice, the second lets the run go on.
    std::atomic<bool> ending{false}, go{false};
    QObject::connect(
        &runner, &JobProcessHelper::jobStateChanged, &runner,
        [&](std::shared_ptr<Element> elem, int code) {
            // Holds only the notice of a run's end that carries no element, and only the first
            // one. exchange returns the old value, so the second run's end passes straight through
            // and cannot block.
            if (elem || code != JobProcessHelper::RunEnded || ending.exchange(true))
                return;
            // Thanks to the direct connection this turns in the runner's thread and keeps that run
            // from finishing.
            while (!go)
                std::this_thread::yield();
        },
        Qt::DirectConnection);
    runner.enqueue(a);
    runner.startQueue();
    ASSERT_TRUE(waitFor([&] { return ending.load(); }));
    ASSERT_TRUE(runner.isRunning()) << "the run is held in its last notice";
    ASSERT_TRUE(runner.enqueue(b));
    // The old run has already found the queue empty but still counts as running. The start has to
    // be remembered or lead to a new run, or the job would be left waiting.
    runner.startQueue();
    go = true;
    ASSERT_TRUE(waitFor([&] { return b->getStatus() == int(ktdefs::JOB_DONE); }));
    ASSERT_TRUE(runner.wait(60000));
    EXPECT_EQ(a->getStatus(), int(ktdefs::JOB_DONE));
    // One run of the task for each job: the second was neither lost nor started twice.
    EXPECT_EQ(task->runs, 2);
}

TEST_F(JobRunner, TakesOnlyAWaitingJobOffTheQueue)
{
    JobProcessHelper runner;
    auto a = std::make_shared<TestJob>("a");
    auto b = std::make_shared<TestJob>("b");
    auto c = std::make_shared<TestJob>("c");
    runner.enqueue(a);
    runner.enqueue(b);
    runner.enqueue(c);
    EXPECT_TRUE(runner.takeQueued(b));
    EXPECT_FALSE(runner.takeQueued(b)) << "taken already";
    // The jobs that remain keep their order.
    EXPECT_EQ(runner.queued(), (QList<std::shared_ptr<Element>>{a, c}));

    task->untilStopped = true;
    runner.start();
    // The runner names its job before it starts the job's task.
    ASSERT_TRUE(waitFor([&] { return runner.getCurrent() == a && task->isRunning(); }));
    EXPECT_FALSE(runner.takeQueued(a)) << "the running job is not waiting";
    EXPECT_TRUE(task->isRunning()) << "taking a job off stops nothing";
    EXPECT_TRUE(runner.takeQueued(c));
    // Lets the running job finish its steps by itself instead of stopping it, so that it ends as
    // done.
    task->untilStopped = false;
    ASSERT_TRUE(runner.wait(60000));
    EXPECT_EQ(a->getStatus(), int(ktdefs::JOB_DONE));
    EXPECT_EQ(c->getStatus(), 0) << "never started";
    // Only the first job ran; both jobs taken off stayed away from the task.
    EXPECT_EQ(task->runs, 1);
}

// The stop waits for a task that ends only once the GUI thread has handled an
// event: it returns at all only when events are handled during its wait.
TEST_F(JobRunner, StoppingHandlesGuiEventsUntilTheTaskHasEnded)
{
    JobProcessHelper runner;
    auto job = std::make_shared<TestJob>();
    runner.enqueue(job);
    task->untilStopped = true;
    // The task now ignores the stop request while it goes on looping, so it cannot end until the
    // timer below has cleared the flag. The request is still pending then, and the next step obeys
    // it.
    task->ignoreStop = true;
    runner.start();
    ASSERT_TRUE(waitFor([&] { return task->isRunning(); }));
    bool handled = false;
    // A zero timer fires only when this thread handles events, and from here on that can happen
    // only inside the stop call.
    QTimer::singleShot(0, [&] {
        handled = true;
        task->ignoreStop = false;
    });
    runner.dequeueAndStop(nullptr);
    EXPECT_TRUE(handled);
    EXPECT_FALSE(task->isRunning());
    ASSERT_TRUE(runner.wait(60000));
    EXPECT_EQ(job->getStatus(), int(ktdefs::JOB_INTERRUPTED));
}

TEST_F(JobRunner, ProgressIsTheTasksOwnReport)
{
    JobProcessHelper runner;
    QMutex mutex;
    QStringList texts;
    QList<std::shared_ptr<Element>> elements;
    // Collects the progress notices in the thread that sends them, hence the lock and the direct
    // connection. The lock is taken again for reading, after the run has ended.
    QObject::connect(
        &runner, &JobProcessHelper::updateStatusElement, &runner,
        [&](std::shared_ptr<Element> elem, QString msg, float, float) {
            QMutexLocker lock(&mutex);
            texts << msg;
            elements << elem;
        },
        Qt::DirectConnection);
    auto job = std::make_shared<TestJob>();
    runner.enqueue(job);
    runner.start();
    ASSERT_TRUE(runner.wait(60000));
    QMutexLocker lock(&mutex);
    // The text set by the scripted task has to come through unchanged. Other texts may stand
    // beside it, but all notices must name this job.
    EXPECT_TRUE(texts.contains(QStringLiteral("Step"))) << texts.join(", ").toStdString();
    for (const std::shared_ptr<Element> &elem : std::as_const(elements))
        EXPECT_EQ(elem, job);
}

// A stop may come at any point of a run: before a job is taken, between the
// take and its task's start, between the start and the task's first step,
// while the task runs. The task here never ends by itself, so every job must
// end not started or interrupted, never done, with no task left running.
TEST_F(JobRunner, StopAtAnyPointOfARunEndsItCleanly)
{
    task->untilStopped = true;
    QElapsedTimer clock;
    clock.start();
    // Many short rounds hit different moments by chance. The time limit ends the loop early on a
    // slow machine instead of letting it run through all 200.
    for (int round = 0; round < 200 && clock.elapsed() < 60000; ++round) {
        // A new runner for each round, while the task behind it is the shared one. A task left
        // over from one round would disturb the next, which is why each round checks that it has
        // ended.
        JobProcessHelper runner;
        Announcements seen;
        seen.connectTo(runner);
        auto a = std::make_shared<TestJob>("a");
        auto b = std::make_shared<TestJob>("b");
        runner.enqueue(a);
        runner.enqueue(b);
        runner.start();
        // Two rounds in three give the other thread a chance to get ahead first, and the third
        // stops right after the start, so early and late stops both occur.
        if (round % 3)
            QThread::yieldCurrentThread();
        runner.dequeueAndStop(nullptr);
        ASSERT_TRUE(runner.wait(60000)) << "round " << round;
        EXPECT_FALSE(task->isRunning()) << "round " << round;
        const QList<int> codes = seen.codeList();
        ASSERT_FALSE(codes.isEmpty()) << "round " << round;
        // Which of the two ends is announced depends on how far the run had come, so both are
        // accepted, but one of them has to be the last notice.
        EXPECT_TRUE(codes.last() == JobProcessHelper::RunStopped ||
                    codes.last() == JobProcessHelper::RunEnded)
            << "round " << round;
        // Status 0 means the job was never started. Done is impossible, as the task does not end
        // unless it is stopped.
        for (const auto &job : {a, b})
            EXPECT_TRUE(job->getStatus() == 0 || job->getStatus() == int(ktdefs::JOB_INTERRUPTED))
                << "round " << round << " status " << job->getStatus();
    }
}

struct OutcomeCase
{
    const char *name;
    // What the task reports, and below it the status the job must have afterwards.
    quint32 error;
    int status;
};

class JobOutcome : public ScriptedTaskTest, public ::testing::WithParamInterface<OutcomeCase>
{
};

TEST_P(JobOutcome, StatusIsSetBeforeTheJobIsAnnounced)
{
    task->error = GetParam().error;
    JobProcessHelper runner;
    Announcements seen;
    seen.connectTo(runner);
    auto job = std::make_shared<TestJob>();
    runner.enqueue(job);
    runner.start();
    ASSERT_TRUE(runner.wait(60000));
    EXPECT_EQ(seen.codeList(), (QList<int>{1, 2, 4}));
    // The second notice is the one that reports the finished job. A listener reads the status
    // right then, so it must already be final and not be set a moment later.
    EXPECT_EQ(seen.statusAtCode.value(1), GetParam().status);
    EXPECT_EQ(job->getStatus(), GetParam().status);
}

// Error bits become the job's status as they are, without a done bit beside them, and two errors
// stay two bits. The code for no error counts as success just like 0.
INSTANTIATE_TEST_SUITE_P(
    Tasks, JobOutcome,
    ::testing::Values(OutcomeCase{"done", 0, ktdefs::JOB_DONE},
                      OutcomeCase{"noErrorCode", ktdefs::STATUSERROR_NONE, ktdefs::JOB_DONE},
                      OutcomeCase{"loadFailed", ktdefs::STATUSERROR_LOAD, ktdefs::STATUSERROR_LOAD},
                      OutcomeCase{"twoErrors",
                                  ktdefs::STATUSERROR_SAVE | ktdefs::STATUSERROR_MEMORY,
                                  ktdefs::STATUSERROR_SAVE | ktdefs::STATUSERROR_MEMORY}),
    [](const auto &info) { return std::string(info.param.name); });

TEST_F(JobRunner, AJobWithoutTaskFailsAsNotSupported)
{
    JobProcessHelper runner;
    auto job = std::make_shared<TestJob>();
    // No task is registered for this number, so the runner has to fail the job itself instead of
    // waiting for a task.
    job->setType(1098);
    runner.enqueue(job);
    runner.start();
    ASSERT_TRUE(runner.wait(60000));
    EXPECT_EQ(job->getStatus(), int(ktdefs::STATUSERROR_NOTSUPPORTED));
}

TEST_F(JobRunner, CleaningKeepsTheStatusAndSkipsNonJobs)
{
    JobProcessHelper runner;
    int updates = 0;
    QObject::connect(&runner, &JobProcessHelper::updateStatusElement, [&] { ++updates; });
    // The root element is no job: cleaning it counts as a success, but nothing is announced for
    // it.
    EXPECT_TRUE(runner.cleanElement(std::make_shared<ElementRoot>()));
    EXPECT_EQ(updates, 0);

    TempFolder dir;
    auto job = std::make_shared<TestJob>();
    job->setStatus(ktdefs::JOB_DONE);
    // The file was never created, so cleaning has to cope with a result that is already gone.
    job->setOutputFile(dir.file("gone.zyb"));
    runner.cleanElement(job);
    // Cleaning leaves the status alone; to make the job new again is up to the caller.
    EXPECT_EQ(job->getStatus(), int(ktdefs::JOB_DONE));
    EXPECT_GE(updates, 1);
}

// ------------------------------------------------------------- table rows

struct RowCase
{
    // The label and bar fields are the style sheets expected for the two widgets, the value is on
    // the bar's scale up to 1000, and the last field tells whether the row's button can be
    // pressed.
    const char *name;
    int status;
    bool selected;
    QString label;
    QString bar;
    int value;
    bool enabled;
};

class JobRowLook : public ::testing::TestWithParam<RowCase>
{
};

TEST_P(JobRowLook, FollowsTheStatus)
{
    const RowCase &c = GetParam();
    JobTableModel model;
    auto job = std::make_shared<TestJob>();
    job->setStatus(c.status);
    job->setSelected(c.selected);
    model.addJob(job);
    // A mark that no status would set. If it is still there after the update, the row left the
    // bar's style alone, which is what a running job expects.
    model.getBar(0)->setStyleSheet(QStringLiteral("unchanged"));
    model.updateJobRow(job);
    EXPECT_EQ(model.getLabel(0)->styleSheet(), c.label);
    EXPECT_EQ(model.getBar(0)->styleSheet(), c.bar);
    EXPECT_EQ(model.getBar(0)->value(), c.value);
    EXPECT_EQ(model.getBar(0)->maximum(), 1000);
    EXPECT_EQ(model.getButton(0)->isEnabled(), c.enabled);
}

// Selection turns the label yellow only while the job is neither running nor queued, as red wins.
// Status 10 is 2 and 8 together, done and failed, and has to look failed: red, at 0 and with a
// usable button. Only the plain done status disables the button.
INSTANTIATE_TEST_SUITE_P(
    Statuses, JobRowLook,
    ::testing::Values(
        RowCase{"new", 0, false, ktdefs::STYLE_LABEL_GRAY, ktdefs::STYLE_PROGRESS_BLUE, 0, true},
        RowCase{"newSelected", 0, true, ktdefs::STYLE_LABEL_YELLOW, ktdefs::STYLE_PROGRESS_BLUE, 0,
                true},
        RowCase{"runningSelected", 1, true, ktdefs::STYLE_LABEL_RED, "unchanged", 0, true},
        RowCase{"done", 2, false, ktdefs::STYLE_LABEL_GRAY, ktdefs::STYLE_PROGRESS_GREEN, 1000,
                false},
        RowCase{"failed", 8, false, ktdefs::STYLE_LABEL_GRAY, ktdefs::STYLE_PROGRESS_RED, 0, true},
        RowCase{"autostart", 32, false, ktdefs::STYLE_LABEL_RED, ktdefs::STYLE_PROGRESS_BLUE, 0,
                true},
        RowCase{"stopped", 16, false, ktdefs::STYLE_LABEL_GRAY, ktdefs::STYLE_PROGRESS_BLUE, 0,
                true},
        // A job that ended with an error shows it rather than looking new.
        RowCase{"doneAndFailedBits", 10, false, ktdefs::STYLE_LABEL_GRAY,
                ktdefs::STYLE_PROGRESS_RED, 0, true},
        RowCase{"notSupported", ktdefs::STATUSERROR_NOTSUPPORTED, false, ktdefs::STYLE_LABEL_GRAY,
                ktdefs::STYLE_PROGRESS_RED, 0, true},
        RowCase{"inputError", ktdefs::STATUSERROR_INPUTERROR, false, ktdefs::STYLE_LABEL_GRAY,
                ktdefs::STYLE_PROGRESS_RED, 0, true}),
    [](const auto &info) { return std::string(info.param.name); });

// A note the job's last run left shows in its row: the first line in the
// progress bar's text, the whole note as the row's tooltip; a running job's
// note is not read, as its task may be writing it.
struct NoteCase
{
    // Status and note go in; the text of the bar and the tooltip shared by all three widgets of
    // the row are expected back.
    const char *name;
    int status;
    QString note;
    QString bar;
    QString tooltip;
};

class JobRowNote : public ::testing::TestWithParam<NoteCase>
{
};

TEST_P(JobRowNote, ShowsInTheRow)
{
    const NoteCase &c = GetParam();
    JobTableModel model;
    auto job = std::make_shared<TestJob>();
    // The type supplies the word in front of the note, "Volume" in all these cases.
    job->setType(ElementType::Volume);
    model.addJob(job);
    job->setStatus(c.status);
    job->setProcText(c.note);
    model.updateJobRow(job);
    // As it reads: the bar may keep invisible joiners in the note.
    EXPECT_EQ(model.getBar(0)->text().remove(QChar(0x2060)), c.bar);
    EXPECT_EQ(model.getBar(0)->toolTip(), c.tooltip);
    EXPECT_EQ(model.getLabel(0)->toolTip(), c.tooltip);
    EXPECT_EQ(model.getButton(0)->toolTip(), c.tooltip);

    // Without a note a failed job still says that it failed.
    job->setProcText(QString());
    model.updateJobRow(job);
    // With the note gone, the row must not keep the old text or tooltip. Only the failed job still
    // has something to say.
    const bool failed = c.status == ktdefs::JOB_FAILED;
    EXPECT_EQ(model.getBar(0)->text(),
              failed ? QStringLiteral("Volume: Failed") : QStringLiteral("Volume"));
    EXPECT_EQ(model.getLabel(0)->toolTip().isEmpty(), !failed);
}

// QProgressBar fills in %p and %m in its format, so a note that contains them has to be kept from
// being changed: "100 %p of %m" must read just so. That case also has two lines, of which the bar
// shows the first and the tooltip both.
INSTANTIATE_TEST_SUITE_P(
    Notes, JobRowNote,
    ::testing::Values(NoteCase{"done", 2, QStringLiteral("REB file not written"),
                               QStringLiteral("Volume: REB file not written"),
                               QStringLiteral("REB file not written")},
                      NoteCase{"twoLinesWithPercent", 2,
                               QStringLiteral("100 %p of %m\nDWG is not available"),
                               QStringLiteral("Volume: 100 %p of %m"),
                               QStringLiteral("100 %p of %m\nDWG is not available")},
                      NoteCase{"failed", 8, QStringLiteral("DWG is not available"),
                               QStringLiteral("Volume: DWG is not available"),
                               QStringLiteral("DWG is not available")},
                      NoteCase{"running", 1, QStringLiteral("half written"),
                               QStringLiteral("Volume"), QString()}),
    [](const auto &info) { return std::string(info.param.name); });

// A failed job names why in its row when its run left no note of its own;
// a stopped one says it was stopped.
TEST(JobRowReason, NamesTheErrorOfAFailedJob)
{
    struct Case
    {
        int status;
        const char *text;
    };
    // The reasons come in the order the table gives them and not in the order of the bits written
    // here. The highest bit makes the status negative as an int, so it has to be tested as a bit
    // and not by whether the number is above 0.
    for (const Case &c :
         {Case{int(ktdefs::STATUSERROR_NOTSUPPORTED), "Volume: Failed: not supported"},
          Case{int(ktdefs::STATUSERROR_INPUTERROR | ktdefs::STATUSERROR_SAVE),
               "Volume: Failed: its result could not be written, its input is not usable"},
          Case{int(0x80000000u), "Volume: Failed: the constellation is ambiguous"},
          Case{int(ktdefs::JOB_INTERRUPTED), "Volume: Stopped"}, Case{0, "Volume"}}) {
        JobTableModel model;
        auto job = std::make_shared<TestJob>();
        job->setType(1012);
        model.addJob(job);
        job->setStatus(c.status);
        model.updateJobRow(job);
        EXPECT_EQ(model.getBar(0)->text().remove(QChar(0x2060)), QString(c.text)) << c.status;
    }
}

TEST(JobTable, RowsNamesAndButtons)
{
    JobTableModel model;
    auto section = std::make_shared<ElementBaseSection>();
    section->setName(QStringLiteral("Cut"));
    // With projection 1 the row calls the element a section, and with 16 a layout. The label shows
    // the element's name until there is an output file, and then the file's name, with two spaces
    // on each side.
    section->setProjection(1);
    model.addJob(section);
    EXPECT_EQ(model.getLabel(0)->text(), QStringLiteral("  Cut  "));
    EXPECT_EQ(model.getBar(0)->format(), QStringLiteral("Section"));
    section->setProjection(16);
    section->setOutputFile(QStringLiteral("/p/results/Layout_3.zyb"));
    model.updateJobRow(section);
    EXPECT_EQ(model.getBar(0)->format(), QStringLiteral("Layout"));
    EXPECT_EQ(model.getLabel(0)->text(), QStringLiteral("  Layout_3.zyb  "));

    // Rows outside the table, on either side, give null, and a job that was never added gives -1,
    // so callers can ask without checking first.
    EXPECT_EQ(model.getElement(-1), nullptr);
    EXPECT_EQ(model.getElement(model.rowCount()), nullptr);
    EXPECT_EQ(model.getRow(std::make_shared<TestJob>()), -1);

    QList<int> rows;
    QObject::connect(&model, &JobTableModel::startStopIndex, [&](int row) { rows << row; });
    model.addJob(std::make_shared<TestJob>());
    QTest::mouseClick(model.getButton(1), Qt::LeftButton);
    // The slot works out the row from the button that sent the signal. A button from outside the
    // table is reported as row -1 rather than as some job's row.
    QPushButton stranger;
    QObject::connect(&stranger, &QPushButton::pressed, &model, &JobTableModel::onStartPressed);
    QTest::mouseClick(&stranger, Qt::LeftButton);
    EXPECT_EQ(rows, (QList<int>{1, -1}));
}

// ------------------------------------------------------------- job list

// The main window's actions as the list calls them.
class RecordingJobList : public MVCJobList
{
public:
    // The overridden functions note their calls instead of acting on the main window. layoutOpens
    // is the answer a layout request gets.
    QStringList openedLayouts;
    bool layoutOpens = true;
    int standardViewRebuilds = 0;

protected:
    bool openLayoutFile(const QString &file) override
    {
        openedLayouts << file;
        return layoutOpens;
    }
    void generateStandardViews() override { ++standardViewRebuilds; }
};

// Records what the desktop would open.
class UrlSink : public QObject
{
    Q_OBJECT
public:
    QList<QUrl> urls;
public slots:
    // The desktop services call this slot by its name, so name and signature have to match what
    // the fixture registers.
    void open(const QUrl &url) { urls << url; }
};

class JobListTest : public ScriptedTaskTest
{
protected:
    void SetUp() override
    {
        // The scripted task is made ready first; the project, its window and the list are built on
        // top of it.
        ScriptedTaskTest::SetUp();
        // The project manager outlives the tests, so the controller made by an earlier one is used
        // again.
        if (!pm()->getController())
            pm()->setController(new MVCControllerBase);
        window = std::make_unique<MainWindowMireveld>();
        window->attachProject(pm().get());
        model = pm()->requestNewModel();
        pm()->setKtpHandler(std::make_shared<KtpFileHandler>());
        list = std::make_unique<RecordingJobList>();
        list->setModel(model);
        model->registerView(list.get());
        // File links now arrive at the sink, so no program opens on the machine that runs the
        // tests.
        QDesktopServices::setUrlHandler(QStringLiteral("file"), &sink, "open");
        // Hints shown so that the tests see them.
        ConfigFileHandler::getInstance()->setWaitFlag(1024, true);
        ConfigFileHandler::getInstance()->setWaitFlag(2048, true);
    }
    void TearDown() override
    {
        // The order matters. The handler goes before the sink it points to, the runner is stopped
        // and waited for before the list is destroyed, and the list leaves the model's views
        // before the project closes. The task is waited for last.
        QDesktopServices::unsetUrlHandler(QStringLiteral("file"));
        list->getJobHelper()->dequeueAndStop(nullptr);
        list->getJobHelper()->wait(60000);
        model->unregisterView(list.get());
        list.reset();
        pm()->closeProject();
        window->detachProject();
        window.reset();
        ScriptedTaskTest::TearDown();
    }
    static std::shared_ptr<ProjectManager> pm() { return ProjectManager::getInstance(); }

    // The status is set before the job joins the model, so the row starts out with it. Rows follow
    // the order of the calls, which is why the tests can name them by number.
    std::shared_ptr<TestJob> addJob(const QString &name, int status = 0)
    {
        auto job = std::make_shared<TestJob>(name);
        job->setStatus(status);
        model->addElement(job, false);
        return job;
    }
    void waitIdle()
    {
        // Waiting for the runner's thread is not enough: its notices reach the list through this
        // thread's event loop.
        ASSERT_TRUE(list->getJobHelper()->wait(60000));
        QCoreApplication::processEvents();
        // The second pass handles what the first one has posted in its turn.
        QCoreApplication::processEvents();
    }

    std::unique_ptr<MainWindowMireveld> window;
    MVCModelBase *model = nullptr;
    std::unique_ptr<RecordingJobList> list;
    UrlSink sink;
};

// The Job column holds every name it shows, whether the list was on screen
// when the job came or the name changed later.
TEST_F(JobListTest, TheJobColumnFitsTheNames)
{
    auto job = addJob("Standard_Top");
    list->setFloating(true);
    list->resize(400, 300);
    list->show();
    QCoreApplication::processEvents();
    QTableView *table = list->getTableView();
    const QLabel *label = list->getJobModel()->getLabel(0);
    ASSERT_TRUE(label);
    EXPECT_GE(table->columnWidth(JobTableModel::LabelColumn), label->sizeHint().width());

    // The list is already on screen with a fitted column, so this covers the other case: a longer
    // name that arrives through an update.
    job->setName("A_much_longer_name_of_a_layout_job");
    model->addElement(job, false);
    QCoreApplication::processEvents();
    EXPECT_GE(table->columnWidth(JobTableModel::LabelColumn), label->sizeHint().width());
    // Guards against an empty label, whose small size would fit into any column and make the
    // comparison above worthless.
    EXPECT_GT(label->sizeHint().width(), 3 * QFontMetrics(label->font()).averageCharWidth());
    list->hide();
}

TEST_F(JobListTest, ProcessAllSkipsHiddenAndDoneJobsAndRunsTheRest)
{
    auto a = addJob("a");
    auto hidden = addJob("hidden");
    // Bit 0x8 hides a job from the list. The job keeps its row in the table, and only the view
    // leaves the row out, so the row numbers of the other jobs do not move.
    hidden->setFlags(hidden->getFlags() | 0x8);
    model->addElement(hidden, false);
    auto done = addJob("done", ktdefs::JOB_DONE);
    auto failed = addJob("failed", ktdefs::STATUSERROR_LOAD);
    ASSERT_EQ(list->getJobModel()->rowCount(), 4);
    EXPECT_TRUE(list->getTableView()->isRowHidden(1));

    QTest::mouseClick(list->getProcessButton(), Qt::LeftButton);
    // Read right after the click, before any event is handled: the list marks the job as under way
    // itself and does not wait for the runner to report it.
    EXPECT_EQ(a->getStatus(), 1);
    waitIdle();
    EXPECT_EQ(a->getStatus(), int(ktdefs::JOB_DONE));
    // An earlier failure does not keep a job out, so the failed one runs again. With the first job
    // that makes the two runs counted below.
    EXPECT_EQ(failed->getStatus(), int(ktdefs::JOB_DONE));
    EXPECT_EQ(hidden->getStatus(), 0);
    EXPECT_EQ(task->runs, 2);
    EXPECT_EQ(list->getProcessButton()->text(), QStringLiteral("Process all Jobs"));
    EXPECT_FALSE(list->getJobModel()->getButton(0)->isEnabled());
}

TEST_F(JobListTest, ProcessAllWhileRunningStopsEverything)
{
    auto a = addJob("a");
    auto b = addJob("b");
    task->untilStopped = true;
    list->onProcessAll(ElementType::Abstract);
    ASSERT_TRUE(waitFor([&] { return task->isRunning(); }));
    // The button's text changes through a notice from the runner, which is delivered here.
    QCoreApplication::processEvents();
    EXPECT_EQ(list->getProcessButton()->text(), QStringLiteral("Stop Processing"));

    // The same call that started the jobs now stops them, because a run is under way.
    list->onProcessAll(ElementType::Abstract);
    EXPECT_FALSE(task->isRunning());
    waitIdle();
    // The runner alone leaves a stopped job as interrupted, as RunStop shows. The list turns that
    // into 0, so the job can be started again like a new one.
    EXPECT_EQ(a->getStatus(), 0) << "a stopped job returns to not processed";
    EXPECT_EQ(b->getStatus(), 0) << "a waiting job returns to not processed";
    EXPECT_TRUE(list->getTableView()->isEnabled());
    EXPECT_EQ(list->getProcessButton()->text(), QStringLiteral("Process all Jobs"));
}

TEST_F(JobListTest, RowButtonTogglesAWaitingJobAndStopsTheRunningOne)
{
    auto a = addJob("a");
    auto b = addJob("b");
    task->untilStopped = true;
    QTest::mouseClick(list->getJobModel()->getButton(0), Qt::LeftButton);
    // The job is current before its task's thread has begun; a stop in
    // between would end a run that never started.
    ASSERT_TRUE(
        waitFor([&] { return list->getJobHelper()->getCurrent() == a && task->runs == 1; }));
    // The first press queues the second job behind the running one, and the next press takes it
    // off again without touching the running job.
    QTest::mouseClick(list->getJobModel()->getButton(1), Qt::LeftButton);
    EXPECT_EQ(b->getStatus(), 1);
    QTest::mouseClick(list->getJobModel()->getButton(1), Qt::LeftButton);
    EXPECT_EQ(b->getStatus(), 0) << "taken off the queue";
    EXPECT_TRUE(list->getJobHelper()->queued().isEmpty());

    // On the row of the running job the same button stops the task. The count of 1 below also
    // shows that the other job never reached it.
    QTest::mouseClick(list->getJobModel()->getButton(0), Qt::LeftButton);
    waitIdle();
    EXPECT_EQ(a->getStatus(), 0);
    EXPECT_EQ(task->runs, 1);
}

// A view's request that its job run, made again while the job waits or
// runs, leaves it waiting or running: only the row's button takes a job off or
// stops it.
TEST_F(JobListTest, AViewsRequestNeverTakesOffOrStopsItsJob)
{
    auto a = addJob("a");
    auto b = addJob("b");
    task->untilStopped = true;
    ASSERT_TRUE(list->onStartElem(a));
    // The job is current before its task's thread has begun, which a loaded
    // machine may take a while to start.
    ASSERT_TRUE(
        waitFor([&] { return list->getJobHelper()->getCurrent() == a && task->runs == 1; }));
    ASSERT_TRUE(list->onStartElem(b));
    EXPECT_EQ(b->getStatus(), 1);
    // Both jobs are asked for again, one running and one waiting. The answer is still true, as
    // each of them will run, but nothing is queued twice.
    for (const auto &job : {a, b})
        EXPECT_TRUE(list->onStartElem(job)) << job->getName().toStdString();
    EXPECT_EQ(list->getJobHelper()->getCurrent(), a) << "not stopped";
    EXPECT_EQ(list->getJobHelper()->queued(), (QList<std::shared_ptr<Element>>{b}));
    EXPECT_TRUE(task->isRunning());
    // Lets both jobs finish by themselves, which proves that the repeated requests left the queue
    // intact.
    task->untilStopped = false;
    waitIdle();
    EXPECT_EQ(a->getStatus(), int(ktdefs::JOB_DONE));
    EXPECT_EQ(b->getStatus(), int(ktdefs::JOB_DONE));
}

TEST_F(JobListTest, ProgressAndViewMode)
{
    auto a = addJob("a");
    auto hidden = addJob("h");
    hidden->setFlags(hidden->getFlags() | 0x8);
    // Half of 1.0 shows as 50 on a bar that now ends at 100. A row without progress uses the scale
    // up to 1000 instead.
    list->onUpdateStatusElement(a, QStringLiteral("Reading"), 0.5f, 1.0f);
    QProgressBar *bar = list->getJobModel()->getBar(0);
    EXPECT_EQ(bar->maximum(), 100);
    EXPECT_EQ(bar->value(), 50);
    EXPECT_EQ(bar->format(), QStringLiteral("Reading"));

    // The switch turns the view round instead of adding to it: hidden jobs appear and the others
    // disappear. updateViewMode applies it to the rows and the title.
    list->setShowHidden(true);
    list->updateViewMode();
    EXPECT_TRUE(list->getTableView()->isRowHidden(0));
    EXPECT_FALSE(list->getTableView()->isRowHidden(1));
    EXPECT_EQ(list->windowTitle(), QStringLiteral("Job List (hidden)"));
}

// The lines of a drawing: no task writes their group on its own, so it is
// no job that "Process all" could only fail.
TEST_F(JobListTest, AVectorizerGroupIsNoJob)
{
    auto job = addJob("a");
    auto group = std::make_shared<ElementVectorizerGroup>();
    // The group does join the model; it is only the job table that passes it over, and the real
    // job stays in row 0.
    model->addElement(group, false);
    EXPECT_EQ(list->getJobModel()->rowCount(), 1);
    EXPECT_EQ(list->getJobModel()->getRow(group), -1);
    EXPECT_EQ(list->getJobModel()->getRow(job), 0);
}

TEST_F(JobListTest, SelectingMarksOnlyANeverProcessedJob)
{
    auto fresh = addJob("fresh");
    auto running = addJob("running", 1);
    auto done = addJob("done", 2);
    // The running job comes first, while nothing is selected, so the check shows that choosing its
    // row has no effect at all.
    list->onSelected(list->getJobModel()->index(1, 0));
    EXPECT_FALSE(running->isSelected());
    list->onSelected(list->getJobModel()->index(0, 0));
    EXPECT_TRUE(fresh->isSelected());
    EXPECT_TRUE(fresh->isMarked());
    // Selecting a new job also makes its type the current tool, which the done job below is not
    // asked to do.
    EXPECT_EQ(pm()->getController()->getCurrentToolType(), kTestType);
    list->onSelected(list->getJobModel()->index(2, 0));
    EXPECT_TRUE(done->isSelected());
    EXPECT_FALSE(done->isMarked());
}

TEST_F(JobListTest, RegistrationWaitsForItsFeatureSearches)
{
    auto reg = pm()->getRegistrationElement();
    reg->setFinished(false);
    auto scan = std::make_shared<ElementScan>();
    reg->addChild(scan);
    // A feature search still below the registration means that its results are missing, so the
    // registration must not start yet.
    auto search = std::make_shared<ElementFeatureFind>();
    reg->addChild(search);
    EXPECT_FALSE(list->preProcess(reg));
    reg->removeChild(search);
    // With the search gone only one scan is left. There is nothing to match it with, so it is
    // fixed as the origin, which sets bit 0x40 in its registration status.
    EXPECT_TRUE(list->preProcess(reg)) << "one scan becomes the origin";
    EXPECT_TRUE(scan->getRegStatus() & 0x40);
}

TEST_F(JobListTest, OpeningResults)
{
    auto merger = std::make_shared<ElementMerger>();
    merger->setOutputFile(QStringLiteral("/tmp/p/Merger_1.png"));
    merger->setStatus(2);
    // A merger's picture goes to the desktop, while a layout goes to the program's own window.
    // Neither file has to exist, as both ways only record the request.
    list->openJobResult(merger);
    ASSERT_EQ(sink.urls.size(), 1);
    EXPECT_EQ(sink.urls.first().toLocalFile(), QStringLiteral("/tmp/p/Merger_1.png"));

    auto section = std::make_shared<ElementBaseSection>();
    section->setOutputFile(QStringLiteral("/tmp/p/Layout_1.zyb"));
    // Asked once before the job is done and once after, so the missing status is the only reason
    // for the first refusal.
    list->openJobResult(section);
    EXPECT_TRUE(list->openedLayouts.isEmpty()) << "not done yet";
    section->setStatus(2);
    list->openJobResult(section);
    EXPECT_EQ(list->openedLayouts, QStringList{QStringLiteral("/tmp/p/Layout_1.zyb")});
}

TEST_F(JobListTest, ADoneTransformClosesTheProjectAndAsksForItsProduct)
{
    auto transform = std::make_shared<ElementTransform>();
    transform->setOutputFile(QStringLiteral("/tmp/p/Transformed.ktp"));
    transform->setStatus(ktdefs::JOB_DONE);
    // No window opens the product here: only the request is seen.
    window->detachProject();
    // The request is a signal of the project manager, so the spy has to be in place before the
    // result is opened.
    QSignalSpy requested(pm().get(), &ProjectManager::projectRequested);
    list->openJobResult(transform);
    // Noted now, because a new project is set up before the checks and would hide whether the old
    // one was closed.
    const bool closed = pm()->getModel() == nullptr;
    // A project again for the tear-down to close.
    window->attachProject(pm().get());
    // The member has to point to the new model, as the tear-down uses it. Doing this before the
    // assertions keeps the tear-down working even if one of them ends the test.
    model = pm()->requestNewModel();
    pm()->setKtpHandler(std::make_shared<KtpFileHandler>());

    EXPECT_TRUE(closed) << "the project closed first";
    ASSERT_EQ(requested.size(), 1);
    EXPECT_EQ(requested.first().first().toString(), QStringLiteral("/tmp/p/Transformed.ktp"));
}

// ----------------------------------------------------- post-processing

struct FinishCase
{
    const char *name;
    int type;
    int status;
    const char *message; // part of the text shown; empty for none
    // The status after the list has dealt with the result, as opposed to the one the runner left
    // above.
    int finalStatus;
    bool staysInModel;
    const char *note = ""; // the note the job's run left on the element
};

class JobFinished : public JobListTest, public ::testing::WithParamInterface<FinishCase>
{
};

std::shared_ptr<Element> jobOfType(int type)
{
    // Kinds whose handling depends on their class get the real class, and the rest a test job with
    // only the type number set. The scan is made processable and given bit 0x80 so that it stands
    // for a virtual panorama job.
    switch (type) {
    case ElementType::WebExport:
        return std::make_shared<ElementWeb>();
    case ElementType::FeatureFind:
        return std::make_shared<ElementFeatureFind>();
    case ElementType::Scan: {
        auto scan = std::make_shared<ElementScan>();
        scan->setRegStatus(0x80);
        scan->setProcessable(true);
        return scan;
    }
    default: {
        auto job = std::make_shared<TestJob>();
        job->setType(type);
        return job;
    }
    }
}

TEST_P(JobFinished, StatusMessageAndModel)
{
    const FinishCase &c = GetParam();
    const std::shared_ptr<Element> job = jobOfType(c.type);
    auto processable = std::dynamic_pointer_cast<ElementProcessable>(job);
    processable->setOutputFile(QStringLiteral("/tmp/p/out.html"));
    // Added while still new, and finished only afterwards, so the list sees the job in the order
    // of a real run.
    model->addElement(job, false);
    processable->setStatus(c.status);
    processable->setProcText(QString::fromUtf8(c.note));
    // Generous: a loaded machine may take a while to show the message.
    auto seen = guitest::answerNextModal([](QWidget *w) { guitest::closeWindow(w); }, 2000);
    list->onJobStateChanged(job, JobProcessHelper::JobFinished);
    // A message is expected: wait for it however long the machine takes.
    // None is: give a stray one as long as before to show.
    if (*c.message)
        waitFor([&] { return seen->seen; }, 2000);
    else
        vyxtest::pumpEvents(2000);
    if (*c.message) {
        EXPECT_TRUE(seen->seen);
        EXPECT_TRUE(seen->text.contains(QLatin1String(c.message))) << seen->text.toStdString();
    } else {
        EXPECT_FALSE(seen->seen) << seen->text.toStdString();
    }
    // Checked after the message was closed, as the reset of the status and the removal from the
    // model belong to the same handling.
    EXPECT_EQ(processable->getStatus(), c.finalStatus);
    EXPECT_EQ(model->containsElement(job), c.staysInModel);
}

// Failed and stopped jobs go back to 0, so they can be started again, while done ones keep 2. A
// successful feature search is the one job here that leaves the model. A note is shown both for a
// job that failed and for one that is done but could not write everything.
INSTANTIATE_TEST_SUITE_P(
    Jobs, JobFinished,
    ::testing::Values(
        FinishCase{"stoppedSection", ElementType::Section, 16, "", 0, true},
        FinishCase{"failedWebExport", ElementType::WebExport, 8, "could not be written", 0, true},
        FinishCase{"doneWebExport", ElementType::WebExport, 2, "", 2, true},
        FinishCase{"failedUnfolded", ElementType::CylindricalSection, 0x800, "could not be written",
                   0, true},
        FinishCase{"failedVirtualPanorama", ElementType::Scan, 8, "cannot process the job", 0,
                   true},
        FinishCase{"doneFeatureSearch", ElementType::FeatureFind, 2, "", 2, false},
        FinishCase{"failedFeatureSearch", ElementType::FeatureFind, 8, "", 0, true},
        FinishCase{"unknownTypeFailed", 1098, 8, "", 0, true},
        // A job that succeeded but could not write everything says so.
        FinishCase{"doneVolumeWithoutDataFile", ElementType::Volume, 2,
                   "The REB data file out.reb was not written: the northing", 2, true,
                   "The REB data file out.reb was not written: the northing "
                   "5432100.000 does not fit its field."},
        FinishCase{"doneMeshWithoutDwg", ElementType::Mesh, 2, "DWG is not available", 2, true,
                   "DWG is not available: no DWG file was written; the other "
                   "formats were."},
        FinishCase{"failedMeshWithNote", ElementType::Mesh, 8, "beyond <b>the tolerance</b>", 0,
                   true, "beyond <b>the tolerance</b>"}),
    [](const auto &info) { return std::string(info.param.name); });

TEST_F(JobListTest, AFeatureSearchHandsOnlyASuccessToItsScan)
{
    auto scan = std::make_shared<ElementScan>();
    model->addElement(scan, false);
    // The failed search comes first. It holds a found feature too, so the empty scan after it
    // shows that the status decides, and the single child after the second round comes from the
    // successful search alone.
    for (int status : {8, 2}) {
        auto search = std::make_shared<ElementFeatureFind>();
        search->setScan(scan);
        search->foundFeatures << std::make_shared<ElementFeature>();
        model->addElement(search, false);
        search->setStatus(status);
        list->onJobStateChanged(search, JobProcessHelper::JobFinished);
        EXPECT_EQ(scan->getChildList().size(), status == 2 ? 1 : 0) << status;
    }
}

TEST_F(JobListTest, AColourisedScanKeepsItsPlaceAndFeatures)
{
    auto cluster = std::make_shared<TestJob>("cluster");
    // The cluster is there only as the scan's parent and is kept from being a job itself.
    cluster->setProcessable(false);
    auto scan = std::make_shared<ElementScan>();
    auto feature = std::make_shared<ElementFeature>();
    scan->addChild(feature);
    cluster->addChild(scan);
    model->addElement(cluster, true);
    auto colorize = std::make_shared<ElementColorize>();
    // The job works on a scan that already has a place in the project. When the job is done it
    // disappears, while the scan has to be back under its cluster with its feature.
    colorize->setScan(scan);
    model->addElement(colorize, false);
    ASSERT_GE(list->getJobModel()->getRow(colorize), 0);
    colorize->setStatus(2);
    list->onJobStateChanged(colorize, JobProcessHelper::JobFinished);
    EXPECT_FALSE(model->containsElement(colorize));
    EXPECT_EQ(list->getJobModel()->getRow(colorize), -1);
    EXPECT_EQ(scan->getParent(), cluster);
    EXPECT_TRUE(model->containsElement(scan));
    // The whole list is compared, so a feature that was lost or one that was added twice would
    // both be noticed.
    EXPECT_EQ(scan->getChildList(), QList<std::shared_ptr<Element>>{feature});
    EXPECT_TRUE(model->containsElement(feature));
}

struct PreparedCase
{
    const char *name;
    int status;
    // One scan is created for each entry, with the number as its registration status.
    QList<int> scanStatus;
    QStringList messages; // in order, parts of the texts
};

class RegistrationPrepared : public JobListTest, public ::testing::WithParamInterface<PreparedCase>
{
};

TEST_P(RegistrationPrepared, ReportsEachFindingAndTheRightHint)
{
    const PreparedCase &c = GetParam();
    auto reg = pm()->getRegistrationElement();
    for (int s : c.scanStatus) {
        auto scan = std::make_shared<ElementScan>();
        scan->setRegStatus(s);
        reg->addChild(scan);
    }
    reg->setStatus(c.status);
    QStringList shown;
    // Answers any number of messages: each answer prepares the next one. The function refers to
    // itself by reference, so it has to exist for as long as an answer can still come.
    std::function<void()> arm = [&] {
        // The handler needs the record that answerNextModal returns only after it was given the
        // handler. The outer pointer is shared with the handler first and filled in afterwards.
        auto seen = std::make_shared<std::shared_ptr<guitest::SeenModal>>();
        *seen = guitest::answerNextModal(
            [&shown, seen, &arm](QWidget *w) {
                shown << (*seen)->text;
                guitest::closeWindow(w);
                // The next answer is prepared from the event loop, after this one has finished,
                // and not from inside its own handler.
                QTimer::singleShot(0, [&arm] { arm(); });
            },
            2000);
    };
    arm();
    list->onJobStateChanged(reg, JobProcessHelper::RegistrationPrepared);
    // The messages are shown while the state change is handled; the wait
    // gives a stray later one the chance to show. The last answer holds its
    // own record, so it is stopped before the test's locals go.
    QTest::qWait(2100);
    // Ends the chain of answers. The short wait after it lets a timer that is already pending run
    // while the variables it refers to still exist.
    guitest::stopAnswering();
    QTest::qWait(50);
    // An assertion and not an expectation, as the loop below reads both lists by the same index.
    ASSERT_EQ(shown.size(), c.messages.size()) << shown.join(" | ").toStdString();
    for (int i = 0; i < shown.size(); ++i)
        EXPECT_TRUE(shown.at(i).contains(c.messages.at(i))) << shown.at(i).toStdString();
    EXPECT_EQ(reg->getStatus(), 0);
}

// Two scans with 0x4 are all registered, and one without it asks for the final registration. 0x104
// is 0x4 with 0x100 added, an unused scan; like the single scan it gives no message. Two error
// bits give two messages, in this order.
INSTANTIATE_TEST_SUITE_P(
    Outcomes, RegistrationPrepared,
    ::testing::Values(
        PreparedCase{"allRegistered", 0, {0x4, 0x4}, {"All scans are registered"}},
        PreparedCase{"oneUnregistered", 0, {0x4, 0}, {"prepared for the final registration"}},
        PreparedCase{"unusedScan", 0, {0x4, 0x104}, {}}, PreparedCase{"singleScan", 0, {0x4}, {}},
        PreparedCase{"uninitialised", 0x8000000, {0x4, 0x4}, {"Adjustment can not be performed"}},
        PreparedCase{"uninitialisedAndSave",
                     0x8000000 | 0x800,
                     {0x4, 0x4},
                     {"Adjustment can not be performed", "PDF file could nor be written"}}),
    [](const auto &info) { return std::string(info.param.name); });

class AutoMerge : public JobListTest
{
protected:
    // A layout file whose layer 1 holds tiles over 0..4 x 0..2 (or none).
    QString layout(const QString &name, bool tiles)
    {
        const QString path = dir.file(name + ".zyb");
        ZybFileHandler zyb(path);
        EXPECT_TRUE(zyb.setActiveLayer(0));
        zyb.setLayerType(1);
        // The identity matrix makes the plane's coordinates the same as those of the tiles, so the
        // expected rectangle can be read off the corners.
        zyb.setProjectionMatrix(cv::Mat::eye(4, 4, CV_64F));
        if (tiles) {
            // Two tiles in one row, each 2 wide: tile 0 covers 0 to 2 and tile 1 covers 2 to 4,
            // both from 0 to 2 in height.
            zyb.setSize(2, 1);
            zyb.setTileWidth(2);
            auto p = [](double x, double y) {
                // A point is a column of four numbers with 1 as the last, to suit the 4 by 4
                // matrix.
                return cv::Mat((cv::Mat_<double>(4, 1) << x, y, 0, 1));
            };
            for (int u = 0; u < 2; ++u) {
                const int id = zyb.getTileIndex(u, 0);
                // The corners go in as two diagonal pairs: lower left and upper right first, then
                // upper left and lower right.
                zyb.setTileCorners(id, p(u * 2, 0), p(u * 2 + 2, 2), p(u * 2, 2), p(u * 2 + 2, 0));
                zyb.setTileFilePath(id, QStringLiteral("./t%1.png").arg(u), true);
            }
        }
        EXPECT_TRUE(zyb.saveXMLFile(QString(), false));
        return path;
    }
    std::shared_ptr<ElementBaseSection> finishedSection(const QString &file)
    {
        auto section = std::make_shared<ElementBaseSection>();
        section->setOutputFile(file);
        // The section joins the model before it is marked as done, and no runner takes part: the
        // tests report the end of the job themselves.
        model->addElement(section, false);
        section->setStatus(2);
        return section;
    }
    TempFolder dir;
};

TEST_F(AutoMerge, AFinishedLayoutGetsAMergerOverItsTiles)
{
    ConfigFileHandler::getInstance()->setBool(QStringLiteral("AutoMerge"), true);
    ConfigFileHandler::getInstance()->setQString(QStringLiteral("AutoMergeExtension"),
                                                 QStringLiteral("_AutoMerger"));
    auto section = finishedSection(layout(QStringLiteral("Layout_3"), true));
    section->setStandardView(true);
    list->onJobStateChanged(section, JobProcessHelper::JobFinished);
    // Switched off right after the call and ahead of the assertions, because the settings are
    // shared by all tests and a failed assertion would otherwise leave the merging on.
    ConfigFileHandler::getInstance()->setBool(QStringLiteral("AutoMerge"), false);
    EXPECT_EQ(list->openedLayouts.size(), 1) << "a standard view is opened once";
    const auto mergers = section->getChildren(ElementType::Merger, false);
    ASSERT_EQ(mergers.size(), 1);
    auto merger = std::dynamic_pointer_cast<ElementMerger>(mergers.first());
    // The name is the layout's without its ending, then the extension from the settings, then
    // .png: Layout_3 and _AutoMerger give Layout_3_AutoMerger.png.
    EXPECT_EQ(QFileInfo(merger->getOutputFile()).fileName(),
              QStringLiteral("Layout_3_AutoMerger.png"));
    // The polygon covers both tiles, 0 to 2 and 2 to 4, so its bounding rectangle is 4 wide and 2
    // high.
    EXPECT_EQ(merger->getPolygon().boundingRect(), QRectF(0, 0, 4, 2));
    // The merger is only prepared and waits like any new job.
    EXPECT_EQ(merger->getStatus(), 0);
    EXPECT_TRUE(model->containsElement(merger));
}

TEST_F(AutoMerge, ALayoutWithoutTilesGetsNoMerger)
{
    ConfigFileHandler::getInstance()->setBool(QStringLiteral("AutoMerge"), true);
    auto section = finishedSection(layout(QStringLiteral("Empty"), false));
    list->onJobStateChanged(section, JobProcessHelper::JobFinished);
    ConfigFileHandler::getInstance()->setBool(QStringLiteral("AutoMerge"), false);
    EXPECT_EQ(list->openedLayouts.size(), 1);
    // Without tiles there is no area a merger could cover, so none is made, but the layout is
    // still opened.
    EXPECT_TRUE(section->getChildren(ElementType::Merger, false).isEmpty());
}

// ------------------------------------------------------------------ menus

class JobMenus : public JobListTest
{
protected:
    void SetUp() override
    {
        JobListTest::SetUp();
        // Positions of rows and clicks on labels need a list that is laid out on screen, so these
        // tests show it at a fixed size.
        list->resize(600, 400);
        list->show();
    }
    QPoint rowPos(int row)
    {
        QTableView *table = list->getTableView();
        // A negative row stands for the empty space under the jobs: a point just above the lower
        // edge, which the few rows of these tests do not reach.
        return row < 0 ? QPoint(5, table->viewport()->height() - 2)
                       : QPoint(5, table->rowViewportPosition(row) + 2);
    }
};

TEST_F(JobMenus, BelowTheLastRowOnlyTheModeCanBeSwitched)
{
    addJob("a");
    auto seen = guitest::answerNextMenu(QStringLiteral("Show hidden"));
    list->onContextMenuRequestSingle(rowPos(-1));
    ASSERT_TRUE(seen->seen);
    // The entries that concern a job must be absent and not merely greyed out, as there is no job
    // under the pointer.
    EXPECT_EQ(seen->enabled, QStringList{QStringLiteral("Show hidden")});
    EXPECT_FALSE(seen->entries.contains(QStringLiteral("Start processing")));
    EXPECT_FALSE(seen->entries.contains(QStringLiteral("Open")));
    EXPECT_TRUE(list->isShowHidden());
}

TEST_F(JobMenus, ADoneJobCanBeEditedAndOpenedOnly)
{
    auto done = addJob("done", 2);
    done->setFlags(done->getFlags() | 0x200);
    auto seen = guitest::answerNextMenu(QString());
    list->onContextMenuRequestSingle(rowPos(0));
    ASSERT_TRUE(seen->seen);
    // The list of enabled entries tells what can be chosen, and the list of entries what is there
    // at all. Renaming must not be possible here, while deleting the jobs not processed must not
    // even be offered.
    EXPECT_TRUE(seen->enabled.contains(QStringLiteral("&Edit")));
    EXPECT_TRUE(seen->enabled.contains(QStringLiteral("Open")));
    EXPECT_TRUE(seen->enabled.contains(QStringLiteral("Dupli&cate")));
    EXPECT_FALSE(seen->enabled.contains(QStringLiteral("Start processing")));
    EXPECT_FALSE(seen->enabled.contains(QStringLiteral("&Rename")));
    EXPECT_FALSE(seen->entries.contains(QStringLiteral("Delete non processed")));
    // The right click selects the job it was made on.
    EXPECT_TRUE(done->isSelected());
}

TEST_F(JobMenus, NoMenuOnARunningJob)
{
    addJob("running", 1);
    auto seen = guitest::answerNextMenu(QString(), 100);
    list->onContextMenuRequestSingle(rowPos(0));
    // Waits longer than the answer was prepared for, so a menu that opens late would still have
    // been noticed.
    QTest::qWait(150);
    EXPECT_FALSE(seen->seen);
    // Should a menu have opened after all, it is closed here, as it would otherwise stay open and
    // disturb the tests that follow.
    if (auto *menu = QApplication::activePopupWidget())
        menu->close();
}

TEST_F(JobMenus, DeleteNonProcessedRemovesEveryWaitingJobAfterOneQuestion)
{
    auto a = addJob("a");
    auto done = addJob("done", 2);
    auto locked = addJob("locked");
    // Bit 0x100 allows a job to be deleted. Without it this job stays, although it was never
    // processed.
    locked->setFlags(locked->getFlags() & ~0x100u);
    auto b = addJob("b");
    auto menu = guitest::answerNextMenu(QStringLiteral("Delete non processed"));
    std::shared_ptr<guitest::SeenModal> question;
    // The question comes up only after the menu entry was chosen, so its answer is prepared a
    // little later than the one to the menu.
    QTimer::singleShot(50, [&] {
        question = guitest::answerNextModal([](QWidget *w) { guitest::press(w, "&Yes"); });
    });
    list->onContextMenuRequestSingle(rowPos(0));
    // The removal may still be under way when the menu call returns, so the test waits for it. A
    // timeout is not checked here, as the expectations below would then fail.
    waitFor([&] { return question && question->seen && !model->containsElement(a); }, 3000);
    EXPECT_FALSE(model->containsElement(a));
    EXPECT_FALSE(model->containsElement(b));
    EXPECT_TRUE(model->containsElement(done));
    EXPECT_TRUE(model->containsElement(locked));
    // The done job and the locked one are what remains.
    EXPECT_EQ(list->getJobModel()->rowCount(), 2);
}

TEST_F(JobMenus, SeveralSelectedJobsAreHiddenTogether)
{
    auto a = addJob("a");
    auto b = addJob("b");
    auto c = addJob("c");
    a->setSelected(true);
    b->setSelected(true);
    auto seen = guitest::answerNextMenu(QStringLiteral("&Hide"));
    // The click is on a row that belongs to the selection, so the menu is about both selected jobs
    // and offers only what can be done to several at once.
    list->onContextMenuRequest(rowPos(1));
    waitFor([&] { return bool(b->getFlags() & 0x8); }, 2000);
    EXPECT_EQ(seen->entries, (QStringList{"&Delete", "&Hide"}));
    EXPECT_TRUE(a->getFlags() & 0x8);
    EXPECT_TRUE(b->getFlags() & 0x8);
    EXPECT_FALSE(c->getFlags() & 0x8);
    EXPECT_TRUE(list->getTableView()->isRowHidden(0));
    EXPECT_TRUE(list->getTableView()->isRowHidden(1));
    EXPECT_FALSE(list->getTableView()->isRowHidden(2));
    // Hiding the jobs also goes back to the selecting tool, so no tool of a job that is out of
    // sight stays active.
    EXPECT_EQ(pm()->getController()->getCurrentToolType(), MVCControllerBase::SelectTool);
}

TEST_F(JobMenus, ARightClickOutsideTheSelectionIsAboutThatJobAlone)
{
    auto a = addJob("a", ktdefs::JOB_DONE);
    auto b = addJob("b", ktdefs::JOB_DONE);
    auto c = addJob("c", ktdefs::JOB_DONE);
    a->setSelected(true);
    b->setSelected(true);
    auto seen = guitest::answerNextMenu(QString());
    // Row 2 is not part of the selected pair. The old selection ends and the clicked job takes its
    // place before the menu opens, so the entries for a single job are there, such as Edit.
    list->onContextMenuRequest(rowPos(2));
    ASSERT_TRUE(seen->seen);
    EXPECT_TRUE(seen->enabled.contains(QStringLiteral("&Edit")))
        << seen->entries.join(", ").toStdString();
    EXPECT_FALSE(a->isSelected());
    EXPECT_FALSE(b->isSelected());
    EXPECT_TRUE(c->isSelected());
}

// Clicks on the rows of four done jobs, with the keys held, as in any list.
struct ClickCase
{
    const char *name;
    // Each click is a row and the keys held with it, carried out in this order.
    std::vector<std::pair<int, Qt::KeyboardModifiers>> clicks;
    // Rows expected to be selected at the end, in ascending order, as the test collects them from
    // the top.
    std::vector<int> selected;
    bool otherViewSelection = false; // an element another view selected
};

class JobClicks : public JobMenus, public ::testing::WithParamInterface<ClickCase>
{
};

TEST_P(JobClicks, SelectAsAListDoes)
{
    const ClickCase &c = GetParam();
    QList<std::shared_ptr<TestJob>> jobs;
    for (const char *name : {"a", "b", "c", "d"})
        jobs << addJob(QString::fromLatin1(name), ktdefs::JOB_DONE);
    // A plain element that is no job and so has no row to click on. It joins the model only in the
    // case that asks for it; in the others it is never selected, and the last check holds anyway.
    auto elsewhere = std::make_shared<Element>();
    if (c.otherViewSelection) {
        model->addElement(elsewhere, false);
        elsewhere->setSelected(true);
    }
    for (const auto &click : c.clicks) {
        QLabel *label = list->getJobModel()->getLabel(click.first);
        ASSERT_TRUE(label && label->isVisible());
        // The label is a widget of its own lying on the table's cell and gets the mouse first, so
        // the click is sent to it and the list has to handle the keys from there.
        QTest::mouseClick(label, Qt::LeftButton, click.second, label->rect().center());
    }
    std::vector<int> selected;
    for (int k = 0; k < jobs.size(); ++k)
        if (jobs.at(k)->isSelected())
            selected.push_back(k);
    EXPECT_EQ(selected, c.selected);
    EXPECT_FALSE(elsewhere->isSelected());
}

// Shift takes the rows in between as well: from 1 to 3 means 1, 2 and 3. Control adds a row or
// takes it away: 0, then 2, then 0 again leaves only 2. A plain click ends whatever was selected
// before, also in another view.
INSTANTIATE_TEST_SUITE_P(
    Keys, JobClicks,
    ::testing::Values(
        ClickCase{"plainClicksSelectOneJob", {{0, Qt::NoModifier}, {2, Qt::NoModifier}}, {2}},
        ClickCase{"plainClickEndsAnotherViewsSelection", {{1, Qt::NoModifier}}, {1}, true},
        ClickCase{"ctrlAddsOne", {{0, Qt::NoModifier}, {2, Qt::ControlModifier}}, {0, 2}},
        ClickCase{"ctrlTakesOneAway",
                  {{0, Qt::NoModifier}, {2, Qt::ControlModifier}, {0, Qt::ControlModifier}},
                  {2}},
        ClickCase{"shiftTakesTheRows", {{1, Qt::NoModifier}, {3, Qt::ShiftModifier}}, {1, 2, 3}},
        ClickCase{"plainClickAfterSeveral",
                  {{0, Qt::NoModifier}, {3, Qt::ShiftModifier}, {2, Qt::NoModifier}},
                  {2}}),
    [](const auto &info) { return std::string(info.param.name); });

TEST_F(JobMenus, EditingTheRegistrationClearsItAfterTheQuestion)
{
    auto reg = pm()->getRegistrationElement();
    reg->setFinished(true);
    // Clears the hidden bit, so that the registration has a visible row to click on.
    reg->setFlags(reg->getFlags() & ~0x8u);
    model->addElement(reg, false);
    list->setShowHidden(false);
    const int row = list->getJobModel()->getRow(reg);
    ASSERT_GE(row, 0);
    auto menu = guitest::answerNextMenu(QStringLiteral("&Edit"));
    std::shared_ptr<guitest::SeenModal> question;
    QTimer::singleShot(50, [&] {
        question = guitest::answerNextModal([](QWidget *w) { guitest::press(w, "&Yes"); });
    });
    list->onContextMenuRequestSingle(rowPos(row));
    // The pointer is set by the timer, so it is still null if the event loop never ran during the
    // menu call.
    ASSERT_TRUE(question);
    EXPECT_TRUE(question->text.contains(QStringLiteral("registration will be lost")))
        << question->text.toStdString();
    // Editing leaves the list in its normal mode and does not switch it to the hidden jobs.
    EXPECT_FALSE(list->isShowHidden());
}

} // namespace

#include "JobListTest.moc"
