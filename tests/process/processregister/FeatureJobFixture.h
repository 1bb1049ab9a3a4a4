#pragma once

#include "CImgCache.h"
#include "FeatureFindTask.h"
#include "elements/ElementFeatureFind.h"
#include "elements/ElementRegisterScan.h"

#include <gtest/gtest.h>

#include <memory>

// Feature-finding jobs as the tests of the task run them.
namespace featurejob {

// A job on scan searching the kinds asked for.
inline std::shared_ptr<ElementFeatureFind> newJob(std::shared_ptr<ElementScan> scan, bool spheres,
                                                  bool targets, bool planes = false)
{
    auto job = std::make_shared<ElementFeatureFind>();
    job->setScan(scan);
    job->setSearchSpheres(spheres);
    job->setSearchTargets(targets);
    job->setSearchPlanes(planes);
    return job;
}

// Runs one job element on the task's thread, its layers in cache (none: the
// task imports them), on that many threads, and waits for its end; the
// task's error code.
inline quint32 runJob(std::shared_ptr<Element> element, std::shared_ptr<CImgCache> cache = nullptr,
                      int threads = 3)
{
    auto task = FeatureFindTask::getInstance();
    EXPECT_FALSE(task->isRunning());
    task->setElement(element);
    task->setImgCache(cache);
    task->setThreads(threads);
    task->start();
    EXPECT_TRUE(task->wait(600000));
    return task->getErrorCode();
}

} // namespace featurejob
