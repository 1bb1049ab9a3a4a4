#pragma once

#include "CFilter.h"

#include <opencv2/core/mat.hpp>

#include <functional>
#include <memory>
#include <utility>
#include <vector>

class CCommand;

// Colour panorama (panoghdr, three bytes) in which under- and over-exposed
// pixels take their lightness from the laser reflectance, hue kept, so dark
// and burnt-out parts of the photo show structure. Source panocolor; reads
// panovalid and panoreflection beside it.
class CFilterCreateGHDRLayer : public CFilter
{
public:
    explicit CFilterCreateGHDRLayer(const QString &name);
    ~CFilterCreateGHDRLayer() override;

    bool compute(std::shared_ptr<CCommand> command) override;
};

// Enhanced reflectance panorama (panohisteq, one byte). compute only keeps
// the cache; createSharpedLayer is the entry point and picks the method:
// 1 (and any number other than 2-5) CLAHE per tile, 2 histogram equalisation
// per tile, 3 one equalisation over the valid pixels of the whole panorama,
// 4 and 5 corrections by the angle of incidence of the beam.
class CFilterHistEqual : public CFilter
{
public:
    explicit CFilterHistEqual(const QString &name);
    ~CFilterHistEqual() override;

    bool createSharpedLayer(std::shared_ptr<CCommand> command, int method);
    bool computeCLAHE(std::shared_ptr<CCommand> command);
    bool computeTileHistEqual(std::shared_ptr<CCommand> command);
    bool computeGlobalHistEqual(std::shared_ptr<CCommand> command);
    bool computeIncidenceScaling(std::shared_ptr<CCommand> command);
    bool computeIncidenceAtan(std::shared_ptr<CCommand> command);

    // 1 x 256 CV_32S histogram to a 1 x 256 CV_32S table mapping the lowest
    // counted value to 0 and the highest to 255.
    static cv::Mat histogramToLut(const cv::Mat &histogram);
    // Running sums of an int matrix, in row-major order.
    static cv::Mat cumulativeHistogram(const cv::Mat &histogram);

private:
    // panohisteq exists with tile (0, 0) and no-data 0, tiles of size.
    bool prepareOutput(QSize size);
    bool computeIncidence(bool atanCurve);
    // Each listed tile of from, on the worker threads, through map into the
    // one-byte tile of to; false when a tile cannot be held.
    bool mapTiles(const std::vector<std::pair<int, int>> &list, quint64 from, int fromType,
                  quint64 to, const std::function<void(const cv::Mat &, cv::Mat &)> &map);
};
