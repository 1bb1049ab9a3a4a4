#pragma once

// The panorama task is one instance for the whole program: each test takes
// it back to where no other test's settings or inputs reach it. And the
// virtual scan the tests have it render.

#include "PanoTask.h"
#include "VYXx.h"
#include "elements/ElementRegisterScan.h"
#include "foundation/ktdefsHelper.h"

#include <QCoreApplication>
#include <QString>

#include <opencv2/core.hpp>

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

// A virtual scan of rows x cols standing at motion, to be rendered from the
// scans of the index at indexPath into output: every panorama layer, point
// and patch sizes 0, ranges 0..200 m.
inline std::shared_ptr<ElementScan>
virtualPanoScan(qint64 id, const QString &name, int rows, int cols, const cv::Mat &motion,
                const QString &indexPath, std::shared_ptr<vyx::VYXx> index, const QString &output)
{
    auto scan = std::make_shared<ElementScan>();
    scan->setScanID(id);
    scan->setName(name);
    scan->setRegStatus(REGSTATUS_VIRTUAL | REGSTATUS_UNIMPORTED);
    scan->setRowCount(rows);
    scan->setColCount(cols);
    scan->setMotion(motion);
    scan->setPanoLayerTypes(ktdefs::TCL_PANOREFLECTION | ktdefs::TCL_PANOCOLOR |
                            ktdefs::TCL_PANOPOINTS);
    scan->setPanoPointSize(0.0);
    scan->setPanoSinglePointPatchSize(0.0);
    scan->setPanoFillPatchSize(0.0);
    scan->setScanRangeMin(0.0);
    scan->setScanRangeMax(200.0);
    scan->setInputFiles({indexPath});
    scan->setOutputFile(output);
    scan->setVYXx(index);
    return scan;
}

} // namespace panofixture
