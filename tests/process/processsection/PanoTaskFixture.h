#pragma once

// The panorama task is one instance for the whole program: each test takes
// it back to where no other test's settings or inputs reach it.

#include "PanoTask.h"

#include <QCoreApplication>

#include <memory>

namespace panofixture {

// The task with no outputs, overlap, flips or stop left from an earlier test.
inline std::shared_ptr<PanoTask> freshPanoTask()
{
    auto task = PanoTask::getInstance();
    task->setOutputFiles({});
    task->setOverlapping(0.0);
    task->setFlipHorizontal(false);
    task->setFlipVertical(false);
    task->setTryStop(false);
    return task;
}

// Lets go of what a test handed the task.
inline void releasePanoTask(PanoTask &task)
{
    task.setElement(nullptr);
    task.setScanSource(nullptr);
    task.setTryStop(false);
}

// Runs the task to its end, its queued signals delivered meanwhile.
inline void runAndWait(PanoTask &task)
{
    task.start();
    while (!task.wait(25))
        QCoreApplication::processEvents();
}

} // namespace panofixture
