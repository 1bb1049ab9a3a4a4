#pragma once

#include "BaseProcessTask.h"

#include <QString>

#include <memory>

// The task that drives a scan source through a processing graph into files:
// conversion of scans into VYX files and their index entries, and the other
// jobs chosen by the element it is given.
class CloudExportTask : public BaseProcessTask
{
    Q_OBJECT

public:
    static std::shared_ptr<CloudExportTask> getInstance();

    // Makes a new project with references to the three standard layouts;
    // vyxxPath receives the absolute path of its scan index.
    static bool createKTPProject(const QString &ktpPath, QString &vyxxPath, int projectType);

    CloudExportTask();
    ~CloudExportTask() override;

protected:
    void run() override;

private:
    bool convertScans();
    // Writes the points of the task's scans through the output plug-in of
    // the export element's output file.
    bool exportScandata();
    // Writes a transformed copy of the scans into a new project.
    bool transformScans();
    // Turns or mirrors the row/column grid of the transform's parent scan in
    // place.
    void transformPanorama();
};
