#pragma once

#include "BaseProcessTask.h"

#include <QList>

#include <memory>

class CImgCache;
class ElementScan;
class Patchlet;

// Compares two scans cloud to cloud: cuts each into planar patchlets and lets
// the patchlet pair matcher search their relative motion. The element is a
// relative observation (type 1062) naming the reference and target scans
// and their panorama layer caches; the log is the whole result, nothing is
// written back.
class PointCloudTask : public BaseProcessTask
{
    Q_OBJECT

public:
    ~PointCloudTask() override;

    static std::shared_ptr<PointCloudTask> getInstance();

    bool searchPatchbasedC2C();
    // Depth and normal layers when missing, then the plane extraction's
    // patchlets of the scan.
    static QList<std::shared_ptr<Patchlet>> computePatchlets(std::shared_ptr<ElementScan> scan,
                                                             std::shared_ptr<CImgCache> cache);

protected:
    void run() override;

private:
    PointCloudTask();
};
