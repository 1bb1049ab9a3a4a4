#pragma once

#include "CStatus.h"

#include <QElapsedTimer>
#include <QString>

#include <functional>
#include <mutex>

// Hears every status a task reports (a task passes its status on to its
// masters while it is linked under one) and hands it to report on the task's
// thread, at most once in a few milliseconds so that a task reporting per
// item does not flood the GUI with progress. Progress thus needs no polling.
// Linked for the relay's lifetime; the task must outlive it.
class TaskStatusRelay : public CStatusAdapter
{
public:
    using Report = std::function<void(const QString &text, float progress, float total)>;

    TaskStatusRelay(CStatusAdapter *task, Report report);
    ~TaskStatusRelay() override;
    TaskStatusRelay(const TaskStatusRelay &) = delete;
    TaskStatusRelay &operator=(const TaskStatusRelay &) = delete;

    void setStatus(QString text, float progress, float total) override;

private:
    static constexpr qint64 kMinGapMs = 10;

    CStatusAdapter *task_;
    Report report_;
    std::mutex mutex_;
    QElapsedTimer clock_;
};
