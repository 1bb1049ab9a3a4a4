#pragma once

#include "CFilter.h"

#include <opencv2/core/mat.hpp>

// What the binarisation filters share: the tile walk over the filter's range,
// hole filling and thinning of the binary layer (8-bit, 0 background, every
// other value foreground) that the vectorisation filters trace.
class CFilterBinaryBase : public CFilter
{
public:
    explicit CFilterBinaryBase(const QString &name);
    ~CFilterBinaryBase() override;

    virtual double getResolution();
    virtual void setResolution(double value);

    // Fills enclosed background pixels of every destination tile.
    bool closeFillings();
    // Thins every destination tile to one-pixel lines, reading a margin of
    // the neighbouring tiles so that lines stay joined across tile seams.
    bool thinning();

    // One recursive fill step on a tile image: a background interior pixel
    // nearly surrounded by foreground becomes 1, then its neighbours are
    // tried with depth - 1. Returns the number of pixels filled.
    static int fillPixel(cv::Mat &tile, int row, int col, int depth);
    // Repeats raster passes of fillPixel (depth 5) until one fills nothing;
    // returns the total filled.
    static int closeFillingsTile(cv::Mat &tile);
    // Thins a 0/1 image in place until a pair of sub-iterations removes
    // nothing.
    static void thinImage(cv::Mat &image);

protected:
    // Walks the tile range on the node's workers inside a timer of that name;
    // each worker ends after its current tile once a stop is requested.
    bool forEachTile(const QString &timer, const TileWork &work);
    void logMissing(int x, int y, quint64 layer) const;

    double resolution = 0.1;
};
