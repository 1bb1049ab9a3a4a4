#pragma once

#include <QHash>
#include <QList>
#include <QMap>
#include <QMutex>
#include <QSet>
#include <QString>
#include <QThread>

#include <atomic>
#include <functional>
#include <memory>

class BaseProcessTask;
class Element;
class ElementProcessable;
class ElementRegistration;
class ProjectSession;

// The job runner behind the job list: the queue of processing elements
// waiting to run and the thread that runs them one after another, each
// through the task the type registry hands out for it. It shows nothing and
// never touches the model; what happens to a job it reports through its two
// signals.
class JobProcessHelper : public QThread
{
    Q_OBJECT

public:
    // What jobStateChanged announces. The values are the codes the job list
    // has always received and are kept as they are.
    enum JobState : int
    {
        RegistrationPrepared = 0, // a registration finished its preparation stage
        JobStarted = 1,
        JobFinished = 2, // the job's status holds the outcome
        RunEnded = 4,    // the queue ran empty
        RunStopped = 16, // the run ended after a stop request
    };
    Q_ENUM(JobState)

    explicit JobProcessHelper(QObject *parent = nullptr);
    ~JobProcessHelper() override;

    // The open project's state for jobs started now (GUI thread): its index
    // as the user left it, saved or not (ProjectSession::takeIndexCopy).
    // Handed to enqueue; null without a project.
    std::shared_ptr<const QString> takeProjectState();
    // False, and nothing changes, when elem is the current job or queued.
    // A job given the project's state reads the scans from it; the state
    // is kept while the job waits and runs.
    bool enqueue(std::shared_ptr<Element> elem,
                 std::shared_ptr<const QString> projectState = nullptr);
    // Runs the queue unless a run is under way that will still take its
    // next job (GUI thread). A run that found the queue empty is ending even
    // while its thread still runs: a job queued meanwhile gets a run of its
    // own instead of waiting for none.
    void startQueue();
    // Takes the first queue entry that is elem off the queue and stops
    // nothing; false when elem was not queued.
    bool takeQueued(const std::shared_ptr<Element> &elem);
    // The jobs still waiting, in the order they run.
    QList<std::shared_ptr<Element>> queued() const;
    // Takes elem off the queue (all jobs when empty), then stops every task
    // and returns only when none runs; GUI events are processed meanwhile.
    void dequeueAndStop(std::shared_ptr<Element> elem);
    // Ends the run for good: every waiting job is taken off, the running one
    // stopped, and the runner's thread waited for until it has ended; no job
    // is taken on meanwhile (enqueue refuses). GUI events are processed
    // meanwhile.
    void endRun();
    // Deletes the products of one job with the clean-up task and waits for
    // it; false when the task ended with an error. The job's status is the
    // same afterwards.
    bool cleanElement(std::shared_ptr<Element> elem);
    // The task that runs elem, with elem handed to it; empty when no task
    // serves elem's type. A task shared with other users is first waited
    // for until an earlier run of it has ended.
    static std::shared_ptr<BaseProcessTask> taskFor(const std::shared_ptr<Element> &elem);

    std::shared_ptr<Element> getCurrent() const;

    // The project whose scan index a section job without input reads; set
    // by the job list when it learns its project.
    void setSession(ProjectSession *value) { session_ = value; }

signals:
    void jobStateChanged(std::shared_ptr<Element> elem, JobProcessHelper::JobState state);
    void updateStatusElement(std::shared_ptr<Element> elem, QString msg, float part, float base);

protected:
    void run() override;

private:
    // Runs one job to its end and sets its status to the outcome; the state
    // to announce for it.
    JobState runJob(const std::shared_ptr<Element> &elem,
                    const std::shared_ptr<const QString> &projectState);
    // A registration: with scans still to place, the constellation search
    // and an adjustment (prepared); otherwise the final adjustment.
    JobState runRegistration(const std::shared_ptr<Element> &elem, ElementProcessable &processable);
    // Runs the task on the job; false when it did not end done.
    bool runStage(const std::shared_ptr<BaseProcessTask> &task,
                  const std::shared_ptr<Element> &elem, ElementProcessable &processable);
    // The adjustment task handed the registration with its scans and
    // geodetic points, and the scans its search left in doubt.
    static std::shared_ptr<BaseProcessTask>
    adjustmentOf(std::shared_ptr<BaseProcessTask> task,
                 const std::shared_ptr<ElementRegistration> &registration,
                 const QSet<qint64> &doubtful);
    // The scans the last search on the registration left weak, for the
    // adjustments after it, in this job or a later one.
    QSet<qint64> searchDoubtOf(const std::shared_ptr<ElementRegistration> &registration) const;
    // The task, once an earlier run of it has ended, with elem handed to it.
    static std::shared_ptr<BaseProcessTask> handedTo(std::shared_ptr<BaseProcessTask> task,
                                                     const std::shared_ptr<Element> &elem);

    // Guards queue_, current_ and currentTask_; never held while a task is
    // waited for or a signal is emitted.
    mutable QMutex mutex_;
    QList<std::shared_ptr<Element>> queue_;
    // The project state each queued job was started with.
    QHash<const Element *, std::shared_ptr<const QString>> states_;
    std::shared_ptr<Element> current_;
    std::shared_ptr<BaseProcessTask> currentTask_;
    std::atomic<bool> stopRequested_{false};
    // Whether a run will still look at the queue: set by startQueue, cleared
    // by the run as it finds the queue empty or a stop asked for. alive_:
    // whether a run has not yet decided to end.
    bool looping_ = false;
    bool alive_ = false;
    // Set while endRun waits: nothing is queued.
    bool ending_ = false;
    // Read by the runner thread.
    std::atomic<ProjectSession *> session_{nullptr};
};
