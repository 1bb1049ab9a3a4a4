#pragma once

#include "BaseProcessTask.h"

#include <memory>

// Gives the scans the 3D view shows their level-of-detail caches: a cache
// that an earlier session built from the scan's present file is read, the
// others are built, several at once on a thread pool, as many as the free
// memory allows. Its element is the project's 3D-view element, whose job it
// is in the job list; the scans are the scan elements of the project's
// element tree.
class CloudLODTask : public BaseProcessTask
{
    Q_OBJECT

public:
    static std::shared_ptr<CloudLODTask> getInstance();

    CloudLODTask();
    ~CloudLODTask() override;

    // Memory a scan is expected to take while its cache is built.
    static qint64 expectedMemory(qint64 rows, qint64 cols) { return rows * cols * 30; }

protected:
    void run() override;

private:
    void buildCaches();
};
