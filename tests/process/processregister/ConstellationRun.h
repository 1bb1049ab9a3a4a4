#pragma once

// Runs the constellation task on an element to its end, as the job runner
// does, and gives its error code.

#include "ConstellationTask.h"

#include <gtest/gtest.h>

#include <memory>

inline quint32 runConstellation(std::shared_ptr<Element> element)
{
    auto task = ConstellationTask::getInstance();
    EXPECT_FALSE(task->isRunning());
    task->setElement(element);
    task->start();
    EXPECT_TRUE(task->wait(600000));
    return task->getErrorCode();
}
