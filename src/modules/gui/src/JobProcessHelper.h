#pragma once

#include <QList>
#include <QMap>
#include <QMutex>
#include <QString>
#include <QThread>

#include <atomic>
#include <functional>
#include <memory>

class BaseProcessTask;
class Element;

// The job runner behind the job list: the queue of processing elements
// waiting to run and the thread that runs them one after another through the
// task singletons. It shows nothing and never touches the model; what happens
// to a job it reports through its two signals.
class JobProcessHelper : public QThread
{
    Q_OBJECT

public:
    using TaskGetter = std::function<std::shared_ptr<BaseProcessTask>()>;

    explicit JobProcessHelper(QObject *parent = nullptr);
    ~JobProcessHelper() override;

    // False, and nothing changes, when elem is the current job or queued.
    bool enqueue(std::shared_ptr<Element> elem);
    // Takes elem off the queue (all jobs when empty), then stops every task
    // and returns only when none runs; GUI events are processed meanwhile.
    void dequeueAndStop(std::shared_ptr<Element> elem);
    // Deletes the products of one job with the clean-up task and waits for
    // it; false when the task ended with an error. The job's status is the
    // same afterwards.
    bool cleanElement(std::shared_ptr<Element> elem);

    // The task that runs jobs of an element type id. Process-wide, so that a
    // type can be served by a task that is not one of the standard ones.
    static void setTaskForType(int type, TaskGetter getter);
    static TaskGetter taskForType(int type);

    std::shared_ptr<Element> getCurrent();

    QList<std::shared_ptr<Element>> queue_;
    std::shared_ptr<Element> current_;
    QMutex mutex_;

signals:
    void jobStateChanged(std::shared_ptr<Element> elem, int code);
    void updateStatusElement(std::shared_ptr<Element> elem, QString msg, float part, float base);

protected:
    void run() override;

private:
    // Runs one job to its end and sets its status to the outcome.
    void runJob(const std::shared_ptr<Element> &elem);
    static QMap<int, TaskGetter> &taskMap();
    static bool isAnyMappedTaskRunning();

    QString statusText_;
    float statusProgress_ = 0.0f;
    float statusTotal_ = 1.0f;
    std::atomic<bool> stopRequested_{false};
};
