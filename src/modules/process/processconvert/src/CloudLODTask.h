#pragma once

#include "BaseProcessTask.h"

#include <memory>

// Builds the level-of-detail caches of the scans the 3D view shows and that
// have none yet, several at once on a thread pool, as many as the free
// memory allows. Its element is the project's 3D-view element; the scans are
// the scan elements of the project's element tree.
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
