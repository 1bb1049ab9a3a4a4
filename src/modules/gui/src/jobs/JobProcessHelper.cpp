#include "jobs/JobProcessHelper.h"
#include "project/TaskRegistry.h"

#include "BaseProcessTask.h"
#include "CleanTask.h"
#include "CloudExportTask.h"
#include "ConstellationTask.h"
#include "LayoutTask.h"
#include "RegistrationTask.h"
#include "ScanSource.h"
#include "VYXx.h"
#include "WebTask.h"
#include "elements/ElementFeatures.h"
#include "elements/ElementRegisterScan.h"
#include "elements/ElementRegistration.h"
#include "elements/Elements.h"
#include "foundation/ktdefsHelper.h"
#include "mvc/MVCBase.h"
#include "mvc/TaskStatusRelay.h"
#include "project/ProjectManager.h"
#include "widgets/EventLoopWait.h"

#include <QDebug>
#include <QFileInfo>
#include <QMutexLocker>

#include <mutex>

namespace {} // namespace

std::shared_ptr<BaseProcessTask> JobProcessHelper::taskFor(const std::shared_ptr<Element> &elem)
{
    if (!elem)
        return nullptr;
    const TaskRegistry::Getter getter = TaskRegistry::forType(elem->getType());
    if (!getter)
        return nullptr;
    return handedTo(getter(), elem);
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

std::shared_ptr<const QString> JobProcessHelper::takeProjectState()
{
    ProjectSession *const s = session_;
    return s ? s->takeIndexCopy() : nullptr;
}

bool JobProcessHelper::enqueue(std::shared_ptr<Element> elem,
                               std::shared_ptr<const QString> projectState)
{
    QMutexLocker lock(&mutex_);
    if (ending_ || current_ == elem)
        return false;
    for (const std::shared_ptr<Element> &queued : std::as_const(queue_))
        if (queued == elem)
            return false;
    queue_.append(elem);
    if (projectState)
        states_.insert(elem.get(), std::move(projectState));
    return true;
}

bool JobProcessHelper::takeQueued(const std::shared_ptr<Element> &elem)
{
    QMutexLocker lock(&mutex_);
    states_.remove(elem.get());
    return queue_.removeOne(elem);
}

void JobProcessHelper::dequeueAndStop(std::shared_ptr<Element> elem)
{
    std::shared_ptr<BaseProcessTask> running;
    {
        QMutexLocker lock(&mutex_);
        if (elem) {
            queue_.removeOne(elem);
            states_.remove(elem.get());
        } else {
            queue_.clear();
            states_.clear();
        }
        running = currentTask_;
        stopRequested_ = true;
    }
    ProjectManager::stopAllTasks(false);
    // The current job's task, and tasks outside the project manager's table
    // (a type served by a task of its own), are asked too, or the wait below
    // could not end.
    QList<std::shared_ptr<BaseProcessTask>> tasks = TaskRegistry::jobTasks();
    if (running)
        tasks << running;
    for (const std::shared_ptr<BaseProcessTask> &task : std::as_const(tasks))
        task->setTryStop(true);
    for (const TaskRegistry::Entry &entry : TaskRegistry::everyTask())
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

void JobProcessHelper::endRun()
{
    {
        QMutexLocker lock(&mutex_);
        ending_ = true;
    }
    dequeueAndStop(nullptr);
    // The run ends once it has told of its stopped job; a job it took from
    // the queue before the stop reached it ends at once, not started.
    waitHandlingEvents([this] { wait(); });
    QMutexLocker lock(&mutex_);
    ending_ = false;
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

JobProcessHelper::JobState
JobProcessHelper::runJob(const std::shared_ptr<Element> &elem,
                         const std::shared_ptr<const QString> &projectState)
{
    auto processable = std::dynamic_pointer_cast<ElementProcessable>(elem);
    if (processable && elem->getType() == ElementType::Registration)
        return runRegistration(elem, *processable);
    const std::shared_ptr<BaseProcessTask> task = processable ? taskFor(elem) : nullptr;
    if (!processable || !task) {
        qWarning() << Q_FUNC_INFO << "no task processes" << elem->typeName();
        if (processable)
            processable->setStatus(ktdefs::STATUSERROR_NOTSUPPORTED);
        return JobFinished;
    }
    // The project's index is read as the user left it when the job was
    // started; the job still names the index itself, as its products do.
    ProjectSession *const s = session_;
    const std::shared_ptr<vyx::VYXx> index = s ? s->getVYXx() : nullptr;
    ScanSourceProperties projectProperties;
    if (projectState && index)
        projectProperties.insert(
            QStringLiteral("ssp_indexCopies"),
            QVariantMap{{QFileInfo(index->getPath()).absoluteFilePath(), QVariant(*projectState)}});
    // Tasks that read the project's scans get a scan source: a section, a
    // virtual panorama rendered from the scans, and a cloud export. Their
    // own input when they name one, else the project's scan index.
    std::shared_ptr<ScanSource> lent;
    auto layout = std::dynamic_pointer_cast<LayoutTask>(task);
    auto scan = std::dynamic_pointer_cast<ElementScan>(elem);
    const int virtualScan = REGSTATUS_VIRTUAL | REGSTATUS_UNIMPORTED;
    const bool cloudExport = elem->getType() == ElementType::CloudExport &&
                             std::dynamic_pointer_cast<CloudExportTask>(task);
    if (layout || cloudExport || (scan && (scan->getRegStatus() & virtualScan) == virtualScan)) {
        if (processable->getInputFiles().isEmpty() && index)
            processable->setInputFiles({index->getPath()});
        if (layout)
            layout->setMode(LayoutTask::FETCH | LayoutTask::LAYOUT);
        if (!task->initScanSource())
            qWarning() << Q_FUNC_INFO << "no scan source for" << elem->getName();
        if (!projectProperties.isEmpty() && task->getScanSource()) {
            lent = task->getScanSource();
            lent->setProperties(projectProperties);
        }
    }
    // The web export opens scan sources of its own for its point clouds;
    // set on every run, as the task outlives the job.
    if (auto web = std::dynamic_pointer_cast<WebTask>(task))
        web->scanSourceProperties = projectProperties;
    runStage(task, elem, *processable);
    // A reader plug-in is one instance for the whole program, and the copy
    // named here goes with this job: nobody after it may be sent there.
    if (lent)
        lent->setProperties(ScanSourceProperties());
    return JobFinished;
}

JobProcessHelper::JobState JobProcessHelper::runRegistration(const std::shared_ptr<Element> &elem,
                                                             ElementProcessable &processable)
{
    auto registration = std::dynamic_pointer_cast<ElementRegistration>(elem);
    bool unused = false;
    bool unregistered = false;
    if (registration)
        ConstellationTask::getRegistrationScans(registration, unused, unregistered);
    const TaskRegistry::Getter adjustment = TaskRegistry::forType(ElementType::Registration);
    if (!registration || !adjustment) {
        qWarning() << Q_FUNC_INFO << "no task processes" << elem->typeName();
        processable.setStatus(ktdefs::STATUSERROR_NOTSUPPORTED);
        return JobFinished;
    }
    if (!unregistered) {
        // Every scan is placed: the final adjustment.
        runStage(adjustmentOf(adjustment(), registration, searchDoubtOf(registration)), elem,
                 processable);
        return JobFinished;
    }
    // Scans still to be placed: the constellation search places them, and
    // the adjustment after it gives the residuals the user checks before
    // the final run. A search that fails ends the job with its reason.
    const std::shared_ptr<BaseProcessTask> search =
        handedTo(std::shared_ptr<BaseProcessTask>(ConstellationTask::getInstance()), elem);
    const bool placed = runStage(search, elem, processable);
    if (!placed)
        return JobFinished;
    runStage(adjustmentOf(adjustment(), registration, searchDoubtOf(registration)), elem,
             processable);
    return RegistrationPrepared;
}

// A search that leaves scans weak ends the job before any adjustment, and
// the scans it placed may still carry the Registered bit of an earlier run:
// the final run that follows finds them all placed and would Register them
// firm unless the search's word goes with them. A stopped search said
// nothing.
QSet<qint64>
JobProcessHelper::searchDoubtOf(const std::shared_ptr<ElementRegistration> &registration) const
{
    return ConstellationTask::getInstance()->weakScansOf(registration);
}

std::shared_ptr<BaseProcessTask>
JobProcessHelper::adjustmentOf(std::shared_ptr<BaseProcessTask> task,
                               const std::shared_ptr<ElementRegistration> &registration,
                               const QSet<qint64> &doubtful)
{
    task = handedTo(std::move(task), registration);
    // The adjustment works on the scans and geodetic points its starter
    // gives it: those of the registration as they stand now, after a search.
    if (auto adjustment = std::dynamic_pointer_cast<RegistrationTask>(task)) {
        bool unused = false;
        bool unregistered = false;
        adjustment->scans =
            ConstellationTask::getRegistrationScans(registration, unused, unregistered);
        adjustment->doubtful = doubtful;
        adjustment->geodetics.clear();
        for (const std::shared_ptr<Element> &child :
             registration->getChildren(ElementType::GeodeticPoint, false))
            if (auto point = std::dynamic_pointer_cast<ElementFeature>(child))
                adjustment->geodetics << point;
    }
    return task;
}

std::shared_ptr<BaseProcessTask> JobProcessHelper::handedTo(std::shared_ptr<BaseProcessTask> task,
                                                            const std::shared_ptr<Element> &elem)
{
    if (!task)
        return nullptr;
    // A clean-up or an earlier user of a shared task may still be finishing.
    task->wait();
    task->setElement(elem);
    return task;
}

bool JobProcessHelper::runStage(const std::shared_ptr<BaseProcessTask> &task,
                                const std::shared_ptr<Element> &elem,
                                ElementProcessable &processable)
{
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
            processable.setStatus(ktdefs::JOB_INTERRUPTED);
            return false;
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
        processable.setStatus(ktdefs::JOB_INTERRUPTED);
    else if (!task->isError())
        processable.setStatus(ktdefs::JOB_DONE);
    else if (code & ktdefs::JOB_INTERRUPTED)
        processable.setStatus(ktdefs::JOB_INTERRUPTED);
    else
        processable.setStatus(int(code));
    return processable.getStatus() == ktdefs::JOB_DONE;
}

void JobProcessHelper::startQueue()
{
    {
        QMutexLocker lock(&mutex_);
        if (looping_ || ending_)
            return;
        looping_ = true;
        // A run that has left its loop but not yet ended makes another pass.
        if (alive_)
            return;
        alive_ = true;
    }
    // A run that has ended only returns from its thread.
    wait();
    start(QThread::InheritPriority);
}

void JobProcessHelper::run()
{
    {
        QMutexLocker lock(&mutex_);
        looping_ = alive_ = true;
    }
    for (;;) {
        stopRequested_ = false;
        for (;;) {
            std::shared_ptr<Element> job;
            std::shared_ptr<const QString> state;
            {
                QMutexLocker lock(&mutex_);
                current_.reset();
                if (stopRequested_ || queue_.isEmpty()) {
                    looping_ = false;
                    break;
                }
                job = queue_.takeFirst();
                state = states_.take(job.get());
                current_ = job;
            }
            emit jobStateChanged(job, JobStarted);
            const JobState end = runJob(job, state);
            {
                QMutexLocker lock(&mutex_);
                current_.reset();
            }
            emit jobStateChanged(job, end);
        }
        emit jobStateChanged(nullptr, stopRequested_ ? RunStopped : RunEnded);
        // A job queued and started while this run was ending is this run's.
        QMutexLocker lock(&mutex_);
        if (!looping_) {
            alive_ = false;
            return;
        }
    }
}
