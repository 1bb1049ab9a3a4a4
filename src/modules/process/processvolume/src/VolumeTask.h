#pragma once

// The process-wide task that computes the volume of a volume element: the
// region drawn on a layout between the measured surface (a mesh of the
// elevation layer, made by the mesh task) and a floor (the outline at the
// terrain heights of its corners, or flat at the plane height). Methods 0 and
// 1 sum triangle prisms and write the protocol and the data file; method 2
// sums cell columns between the meshes an earlier run left on the element.

#include "BaseProcessTask.h"

#include <opencv2/core.hpp>

#include <memory>

class CImgCache;
class ElementMesh;
class ElementVolume;
class Mesh;

class VolumeTask : public BaseProcessTask
{
    Q_OBJECT

public:
    ~VolumeTask() override;

    static std::shared_ptr<VolumeTask> getInstance();

    void run() override;

    // Methods 0 and 1; false when anything kept the volume, the protocol or
    // the data file from being made (the error code tells why).
    bool computeVolumeREB();
    // Method 2; false when the element has no surface and floor mesh yet or
    // the columns could not be summed.
    bool computeVolumeStixel();
    // Gives one floor vertex (layout metres, sharing its data with the
    // caller's) the height of the elevation layer there (interpolated, or
    // the nearest where pixels around it hold none) and moves it into project
    // coordinates. False, the vertex unchanged, when no pixel within 1024
    // pixels holds a height.
    bool updateHeight(cv::Mat_<double> vertex);

    // The height at (x, y) layout metres between the centres of the four
    // pixels around it; false when one of them holds no height.
    static bool interpolatedHeight(CImgCache &cache, double resolution, double x, double y,
                                   double &height);
    // The nearest height around (x, y) layout metres in windows of 5, 9, ...,
    // 2049 pixels; false when none holds one.
    static bool nearestHeight(CImgCache &cache, double resolution, double x, double y,
                              double &height);

private:
    VolumeTask();
    void addError(quint32 code);
    // The steps of computeVolumeREB; each false return has set the error.
    // The surface made by the mesh task over the outline; false when it
    // is busy, fails, is stopped or makes none.
    bool meshSurface(ElementVolume &volume, const std::shared_ptr<ElementMesh> &surface);
    // The floor's corners at the terrain heights (method 0) or the plane
    // height, moved into project coordinates.
    bool placeFloor(const ElementVolume &volume, Mesh &floorMesh);
    // The volume, the protocol and (when asked for) the data file.
    bool writeProtocol(ElementVolume &volume, const std::shared_ptr<ElementMesh> &surface,
                       const std::shared_ptr<ElementMesh> &floor);

    std::shared_ptr<ElementMesh> surfaceMesh;
};
