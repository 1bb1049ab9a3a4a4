#include "mvc/TaskStatusRelay.h"

TaskStatusRelay::TaskStatusRelay(CStatusAdapter *task, Report report)
    : task_(task), report_(std::move(report))
{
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
        // The first report always passes.
        if (clock_.isValid() && clock_.elapsed() < kMinGapMs)
            return;
        clock_.start();
    }
    report_(text, progress, total);
}
