#pragma once

// The export job as the tests hand it a project: a box that holds every
// point of it, and a run that waits for the task's end.

#include "CloudExportTask.h"
#include "elements/ElementCloudExport.h"

#include <QList>
#include <QPointF>
#include <QString>

#include <memory>

namespace convertfixture {

// An export of scans ids of the index at indexPath into output, through a
// box of 2 km square and 200 m high around the origin.
inline std::shared_ptr<ElementCloudExport>
boxExport(const QString &indexPath, const QList<qint64> &ids, const QString &output, int filter)
{
    auto e = std::make_shared<ElementCloudExport>();
    e->setInputFiles({indexPath});
    e->setUsedScans(ids);
    e->setOutputFile(output);
    e->setFilter(filter);
    e->setLower(-100);
    e->setUpper(100);
    e->setScanRangeMax(1000);
    QList<cv::Mat> outline;
    for (auto p :
         {QPointF(-1000, -1000), QPointF(1000, -1000), QPointF(1000, 1000), QPointF(-1000, 1000)})
        outline << e->map2dTo3d(p);
    e->setPointList(outline);
    return e;
}

// Runs the export to its end; the task's error code, all bits set when its
// input cannot be opened.
inline quint32 runExport(std::shared_ptr<ElementCloudExport> e)
{
    auto task = std::make_shared<CloudExportTask>();
    task->setElement(e);
    if (!task->initScanSource())
        return ~0u;
    task->start();
    task->wait();
    return task->getErrorCode();
}

} // namespace convertfixture
