/*
 * Passes a task's status on to a callback from construction, when it registers as the task's
 * master, until its destructor detaches both ways; a status arriving within kMinGapMs of the
 * previous one is dropped.
 */
#include "TaskStatusRelay.h"

TaskStatusRelay::TaskStatusRelay(CStatusAdapter *task, Report report)
    : task_(task), report_(std::move(report))
{
    clock_.start();
    task_->addMaster(this);
}

TaskStatusRelay::~TaskStatusRelay()
{
    // Returns once a report under way through the link is over.
    CStatusAdapter::detach(task_, this);
    CStatusAdapter::detach(this, task_);
}

void TaskStatusRelay::setStatus(QString text, float progress, float total)
{
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (clock_.elapsed() < kMinGapMs)
            return;
        clock_.restart();
    }
    report_(text, progress, total);
}
