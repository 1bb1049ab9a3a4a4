#include "JobProcessHelper.h"

#include "BaseProcessTask.h"
#include "CleanTask.h"
#include "CloudExportTask.h"
#include "CloudLODTask.h"
#include "FeatureFindTask.h"
#include "LayoutTask.h"
#include "MVCBase.h"
#include "MergerTask.h"
#include "MeshTask.h"
#include "NCTechTask.h"
#include "PanoTask.h"
#include "ProjectManager.h"
#include "VYXx.h"
#include "VectorizerTask.h"
#include "VolumeTask.h"
#include "WebTask.h"
#include "elements/Elements.h"
#include "foundation/ktdefsHelper.h"

#include <QCoreApplication>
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
        {1008, getterOf<LayoutTask>()},      {1024, getterOf<LayoutTask>()},
        {1025, getterOf<LayoutTask>()},      {1026, getterOf<LayoutTask>()},
        {1012, getterOf<VolumeTask>()},      {1013, getterOf<MeshTask>()},
        {1019, getterOf<MergerTask>()},      {1029, getterOf<MergerTask>()},
        {1020, getterOf<WebTask>()},         {1021, getterOf<CloudExportTask>()},
        {1022, getterOf<CloudExportTask>()}, {1028, getterOf<CloudExportTask>()},
        {1030, getterOf<VectorizerTask>()},  {1040, getterOf<VectorizerTask>()},
        {1041, getterOf<VectorizerTask>()},  {1031, getterOf<PanoTask>()},
        {1036, getterOf<FeatureFindTask>()}, {1052, getterOf<CloudLODTask>()},
        {1053, getterOf<NCTechTask>()},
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

bool JobProcessHelper::isAnyMappedTaskRunning()
{
    QList<TaskGetter> getters;
    {
        std::lock_guard<std::mutex> lock(mapMutex());
        getters = taskMap().values();
    }
    for (const TaskGetter &getter : std::as_const(getters))
        if (getter()->isRunning())
            return true;
    return false;
}

JobProcessHelper::JobProcessHelper(QObject *parent) : QThread(parent)
{
    qRegisterMetaType<std::shared_ptr<Element>>("std::shared_ptr<Element>");
}

JobProcessHelper::~JobProcessHelper()
{
    if (isRunning()) {
        dequeueAndStop(nullptr);
        wait();
    }
}

std::shared_ptr<Element> JobProcessHelper::getCurrent()
{
    QMutexLocker lock(&mutex_);
    return current_;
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

void JobProcessHelper::dequeueAndStop(std::shared_ptr<Element> elem)
{
    {
        QMutexLocker lock(&mutex_);
        if (elem)
            queue_.removeOne(elem);
        else
            queue_.clear();
    }
    stopRequested_ = true;
    ProjectManager::stopAllTasks(false);
    // Tasks outside the project manager's table (a type served by a task of
    // its own) are asked too, or the wait below could not end.
    QList<TaskGetter> getters;
    {
        std::lock_guard<std::mutex> lock(mapMutex());
        getters = taskMap().values();
    }
    for (const TaskGetter &getter : std::as_const(getters))
        getter()->setTryStop(true);
    while (ProjectManager::isAnyTaskRunning() || isAnyMappedTaskRunning()) {
        QCoreApplication::processEvents();
        QThread::msleep(25);
    }
}

bool JobProcessHelper::cleanElement(std::shared_ptr<Element> elem)
{
    auto processable = std::dynamic_pointer_cast<ElementProcessable>(elem);
    if (!processable)
        return true;
    const std::shared_ptr<CleanTask> task = CleanTask::getInstance();
    while (task->isRunning()) {
        QCoreApplication::processEvents();
        task->wait(10);
    }
    const int saved = processable->getStatus();
    processable->setStatus(ktdefs::JOB_RUNS);
    task->setElement(elem);
    task->start(QThread::InheritPriority);
    while (!task->isFinished()) {
        task->getStatus(statusText_, statusProgress_, statusTotal_);
        emit updateStatusElement(elem, statusText_, statusProgress_, statusTotal_);
        QCoreApplication::processEvents();
        task->wait(10);
    }
    emit updateStatusElement(elem, QString(), 0.0f, 1.0f);
    processable->setStatus(saved);
    return !task->isError();
}

void JobProcessHelper::runJob(const std::shared_ptr<Element> &elem)
{
    auto processable = std::dynamic_pointer_cast<ElementProcessable>(elem);
    const TaskGetter getter = taskForType(elem->getType());
    if (!processable || !getter) {
        qWarning() << Q_FUNC_INFO << "no task processes" << elem->typeName();
        if (processable)
            processable->setStatus(ktdefs::STATUSERROR_NOTSUPPORTED);
        return;
    }
    const std::shared_ptr<BaseProcessTask> task = getter();
    // A clean-up or an earlier user of the singleton may still be finishing.
    while (task->isRunning())
        task->wait(10);
    task->setElement(elem);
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
    task->start(QThread::InheritPriority);
    while (!task->wait(10)) {
        if (stopRequested_)
            task->setTryStop(true);
        QString text;
        float progress = 0.0f;
        float total = 1.0f;
        task->getStatus(text, progress, total);
        emit updateStatusElement(elem, text, progress, total);
    }
    const quint32 code = task->getErrorCode();
    if (!task->isError())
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
        emit jobStateChanged(job, 1);
        runJob(job);
        {
            QMutexLocker lock(&mutex_);
            current_.reset();
        }
        emit jobStateChanged(job, 2);
    }
    emit jobStateChanged(nullptr, stopRequested_ ? 16 : 4);
}
