#include "JobProcessHelper.h"

#include "BaseProcessTask.h"
#include "CleanTask.h"
#include "CloudExportTask.h"
#include "CloudLODTask.h"
#include "EventLoopWait.h"
#include "FeatureFindTask.h"
#include "LayoutTask.h"
#include "MVCBase.h"
#include "MergerTask.h"
#include "MeshTask.h"
#include "NCTechTask.h"
#include "PanoTask.h"
#include "ProjectManager.h"
#include "TaskStatusRelay.h"
#include "VYXx.h"
#include "VectorizerTask.h"
#include "VolumeTask.h"
#include "WebTask.h"
#include "elements/Elements.h"
#include "foundation/ktdefsHelper.h"

#include <QDebug>
#include <QMutexLocker>

#include <mutex>

namespace {

template <class T> JobProcessHelper::TaskGetter getterOf()
{
    return [] { return std::shared_ptr<BaseProcessTask>(T::getInstance()); };
}

std::mutex &mapMutex()
{
    static std::mutex mutex;
    return mutex;
}

} // namespace

QMap<int, JobProcessHelper::TaskGetter> &JobProcessHelper::taskMap()
{
    // The job kinds of the list and the task singleton that makes each one's
    // products. Registrations join when their task exists; until then such a
    // job ends as not supported.
    static QMap<int, TaskGetter> map = {
        {ElementType::Section, getterOf<LayoutTask>()},
        {ElementType::CylindricalSection, getterOf<LayoutTask>()},
        {ElementType::PolySection, getterOf<LayoutTask>()},
        {ElementType::CurveSection, getterOf<LayoutTask>()},
        {ElementType::Volume, getterOf<VolumeTask>()},
        {ElementType::Mesh, getterOf<MeshTask>()},
        {ElementType::Merger, getterOf<MergerTask>()},
        {ElementType::PhotoMatch, getterOf<MergerTask>()},
        {ElementType::WebExport, getterOf<WebTask>()},
        {ElementType::Transform, getterOf<CloudExportTask>()},
        {ElementType::Convert, getterOf<CloudExportTask>()},
        {ElementType::CloudExport, getterOf<CloudExportTask>()},
        {ElementType::ContourVectorizer, getterOf<VectorizerTask>()},
        {ElementType::AutoVectorizer, getterOf<VectorizerTask>()},
        {ElementType::VectorizerGroup, getterOf<VectorizerTask>()},
        {ElementType::Scan, getterOf<PanoTask>()},
        {ElementType::FeatureFind, getterOf<FeatureFindTask>()},
        {ElementType::View3D, getterOf<CloudLODTask>()},
        {ElementType::Colorize, getterOf<NCTechTask>()},
    };
    return map;
}

void JobProcessHelper::setTaskForType(int type, TaskGetter getter)
{
    std::lock_guard<std::mutex> lock(mapMutex());
    if (getter)
        taskMap().insert(type, std::move(getter));
    else
        taskMap().remove(type);
}

JobProcessHelper::TaskGetter JobProcessHelper::taskForType(int type)
{
    std::lock_guard<std::mutex> lock(mapMutex());
    return taskMap().value(type);
}

std::shared_ptr<BaseProcessTask> JobProcessHelper::taskFor(const std::shared_ptr<Element> &elem)
{
    if (!elem)
        return nullptr;
    const TaskGetter getter = taskForType(elem->getType());
    if (!getter)
        return nullptr;
    std::shared_ptr<BaseProcessTask> task = getter();
    if (!task)
        return nullptr;
    // A clean-up or an earlier user of a shared task may still be finishing.
    task->wait();
    task->setElement(elem);
    return task;
}

QList<std::shared_ptr<BaseProcessTask>> JobProcessHelper::mappedTasks()
{
    QList<TaskGetter> getters;
    {
        std::lock_guard<std::mutex> lock(mapMutex());
        getters = taskMap().values();
    }
    QList<std::shared_ptr<BaseProcessTask>> tasks;
    for (const TaskGetter &getter : std::as_const(getters))
        if (std::shared_ptr<BaseProcessTask> task = getter())
            tasks << task;
    return tasks;
}

JobProcessHelper::JobProcessHelper(QObject *parent) : QThread(parent)
{
    qRegisterMetaType<std::shared_ptr<Element>>("std::shared_ptr<Element>");
    qRegisterMetaType<JobProcessHelper::JobState>("JobProcessHelper::JobState");
}

JobProcessHelper::~JobProcessHelper()
{
    if (isRunning()) {
        dequeueAndStop(nullptr);
        wait();
    }
}

std::shared_ptr<Element> JobProcessHelper::getCurrent() const
{
    QMutexLocker lock(&mutex_);
    return current_;
}

QList<std::shared_ptr<Element>> JobProcessHelper::queued() const
{
    QMutexLocker lock(&mutex_);
    return queue_;
}

bool JobProcessHelper::enqueue(std::shared_ptr<Element> elem)
{
    QMutexLocker lock(&mutex_);
    if (current_ == elem)
        return false;
    for (const std::shared_ptr<Element> &queued : std::as_const(queue_))
        if (queued == elem)
            return false;
    queue_.append(elem);
    return true;
}

bool JobProcessHelper::takeQueued(const std::shared_ptr<Element> &elem)
{
    QMutexLocker lock(&mutex_);
    return queue_.removeOne(elem);
}

void JobProcessHelper::dequeueAndStop(std::shared_ptr<Element> elem)
{
    std::shared_ptr<BaseProcessTask> running;
    {
        QMutexLocker lock(&mutex_);
        if (elem)
            queue_.removeOne(elem);
        else
            queue_.clear();
        running = currentTask_;
        stopRequested_ = true;
    }
    ProjectManager::stopAllTasks(false);
    // The current job's task, and tasks outside the project manager's table
    // (a type served by a task of its own), are asked too, or the wait below
    // could not end.
    QList<std::shared_ptr<BaseProcessTask>> tasks = mappedTasks();
    if (running)
        tasks << running;
    for (const std::shared_ptr<BaseProcessTask> &task : std::as_const(tasks))
        task->setTryStop(true);
    for (const ProjectManager::TaskEntry &entry : ProjectManager::taskTable())
        tasks << entry.task();
    auto anyRunning = [&tasks] {
        for (const std::shared_ptr<BaseProcessTask> &task : std::as_const(tasks))
            if (task->isRunning())
                return true;
        return false;
    };
    // Events handled meanwhile may start a task again: looked at anew after
    // every round.
    while (anyRunning())
        waitHandlingEvents([tasks] {
            for (const std::shared_ptr<BaseProcessTask> &task : tasks)
                task->wait();
        });
}

bool JobProcessHelper::cleanElement(std::shared_ptr<Element> elem)
{
    auto processable = std::dynamic_pointer_cast<ElementProcessable>(elem);
    if (!processable)
        return true;
    const std::shared_ptr<CleanTask> task = CleanTask::getInstance();
    if (task->isRunning())
        waitHandlingEvents([task] { task->wait(); });
    const int saved = processable->getStatus();
    processable->setStatus(ktdefs::JOB_RUNS);
    {
        // The clean-up's progress is told on the GUI thread, as its end is.
        // Reports still queued when the wait is over go with their context.
        QObject context;
        TaskStatusRelay relay(
            task.get(), [this, &context, elem](const QString &text, float progress, float total) {
                QMetaObject::invokeMethod(
                    &context,
                    [this, elem, text, progress, total] {
                        emit updateStatusElement(elem, text, progress, total);
                    },
                    Qt::QueuedConnection);
            });
        task->setElement(elem);
        task->start(QThread::InheritPriority);
        waitHandlingEvents([task] { task->wait(); });
    }
    emit updateStatusElement(elem, QString(), 0.0f, 1.0f);
    processable->setStatus(saved);
    return !task->isError();
}

void JobProcessHelper::runJob(const std::shared_ptr<Element> &elem)
{
    auto processable = std::dynamic_pointer_cast<ElementProcessable>(elem);
    const std::shared_ptr<BaseProcessTask> task = processable ? taskFor(elem) : nullptr;
    if (!processable || !task) {
        qWarning() << Q_FUNC_INFO << "no task processes" << elem->typeName();
        if (processable)
            processable->setStatus(ktdefs::STATUSERROR_NOTSUPPORTED);
        return;
    }
    if (auto layout = std::dynamic_pointer_cast<LayoutTask>(task)) {
        // A section reads the project's scans: its own input when it names
        // one, else the project's scan index.
        if (processable->getInputFiles().isEmpty())
            if (const std::shared_ptr<vyx::VYXx> index = ProjectManager::getInstance()->getVYXx())
                processable->setInputFiles({index->getPath()});
        layout->setMode(LayoutTask::FETCH | LayoutTask::LAYOUT);
        if (!layout->initScanSource())
            qWarning() << Q_FUNC_INFO << "no scan source for" << elem->getName();
    }
    {
        TaskStatusRelay relay(task.get(),
                              [this, elem](const QString &text, float progress, float total) {
                                  emit updateStatusElement(elem, text, progress, total);
                              });
        // Started under the queue mutex, where a stop is asked for too: a
        // stop either finds the task running and waits for it, or comes
        // first and the task is not started at all.
        bool started = false;
        {
            QMutexLocker lock(&mutex_);
            if (!stopRequested_) {
                currentTask_ = task;
                task->start(QThread::InheritPriority);
                started = true;
            }
        }
        if (!started) {
            task->releaseScanSource();
            processable->setStatus(ktdefs::JOB_INTERRUPTED);
            return;
        }
        task->wait();
        QMutexLocker lock(&mutex_);
        currentTask_.reset();
    }
    const quint32 code = task->getErrorCode();
    // A stop that reached the task before its run cleared the error code
    // leaves no interrupt flag behind, only the stop request; such a run
    // ended early and is not done.
    if (!task->isError() && task->isTryStop())
        processable->setStatus(ktdefs::JOB_INTERRUPTED);
    else if (!task->isError())
        processable->setStatus(ktdefs::JOB_DONE);
    else if (code & ktdefs::JOB_INTERRUPTED)
        processable->setStatus(ktdefs::JOB_INTERRUPTED);
    else
        processable->setStatus(int(code));
}

void JobProcessHelper::run()
{
    stopRequested_ = false;
    for (;;) {
        std::shared_ptr<Element> job;
        {
            QMutexLocker lock(&mutex_);
            current_.reset();
            if (stopRequested_ || queue_.isEmpty())
                break;
            job = queue_.takeFirst();
            current_ = job;
        }
        emit jobStateChanged(job, JobStarted);
        runJob(job);
        {
            QMutexLocker lock(&mutex_);
            current_.reset();
        }
        emit jobStateChanged(job, JobFinished);
    }
    emit jobStateChanged(nullptr, stopRequested_ ? RunStopped : RunEnded);
}
