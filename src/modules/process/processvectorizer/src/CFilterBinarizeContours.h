#pragma once

#include "CFilterBinaryBase.h"

// Writes the outline of one height level into the binary layer: from a level
// index layer (32-bit) every pixel at or above the level, from a height layer
// (64-bit) the thinned upper side of the level's boundary.
class CFilterBinarizeContours : public CFilterBinaryBase
{
public:
    explicit CFilterBinarizeContours(const QString &name);
    ~CFilterBinarizeContours() override;

    // False for a source layer that is neither 32-bit integer nor 64-bit
    // float, or when the base finds no cache.
    bool compute(std::shared_ptr<CCommand> command) override;

    virtual double getLevel();
    virtual void setLevel(double value);

    bool createBinaryLevelInt();
    bool createBinaryLevelDouble();
    bool closeSingle();

    // The per-tile rules, on tile images.
    static void levelIntTile(const cv::Mat &source, cv::Mat &destination, int level, int noData);
    static void levelDoubleTile(const cv::Mat &source, cv::Mat &destination, double level,
                                double noData);
    // Repeats raster passes until none sets a pixel; returns the number set.
    static int closeSingleTile(cv::Mat &tile);
    // A no-data value as a 32-bit integer, saturated at the type's limits
    // (the height layer's -1.6e308 stands for the level layer's INT_MIN).
    static int toInt32(double value);

private:
    // The destination tile of the source tile (x, y), checked out with it.
    bool binarizeTiles(const QString &timer, int sourceType,
                       const std::function<void(const cv::Mat &, cv::Mat &)> &rule);

    double level = 5.0;
};
