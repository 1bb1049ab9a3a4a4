#pragma once

#include <QObject>
#include <QRunnable>
#include <QtGlobal>

#include <opencv2/core/mat.hpp>

#include <atomic>
#include <memory>

class CImgCache;
class ElementBaseSection;

// One batch of section points of one scan block that fall on one tile: up to
// `capacity` points with their reflectance, colour and index colour, written
// into the tiles of the section's layers by a thread of the tile pool. Always
// owned through a shared_ptr; the pool never deletes it behind the owner.
class UpdateTileRunnable : public QObject,
                           public QRunnable,
                           public std::enable_shared_from_this<UpdateTileRunnable>
{
    Q_OBJECT

public:
    UpdateTileRunnable();
    ~UpdateTileRunnable() override;

    virtual bool isTryStop() const { return tryStop.load(std::memory_order_relaxed); }
    virtual void setTryStop(bool stop) { tryStop.store(stop, std::memory_order_relaxed); }

    void run() override;
    // Applies the points to the tiles. False when a tile could not be had;
    // every tile taken is given back on every path.
    bool updateStructureTiles();

    qint64 tileKey() const;

    // The density layer (CV_64F) counts weight in whole units, this many to a
    // point's full weight: sums of whole numbers below 2^53 are exact, so a
    // pixel reads the same whichever order the batches of its tile come in
    // (batches of different blocks meet on a tile in the order their threads
    // run). Some 2^33 points of full weight fit a pixel.
    static constexpr double kDensityUnits = 1048576.0;
    // The weights of a density tile as floats.
    static cv::Mat densityOf(const cv::Mat &units);

    std::atomic<bool> tryStop{false};
    std::shared_ptr<CImgCache> cache;
    std::shared_ptr<ElementBaseSection> section;
    // Processing projection x scan motion; its translation is the scanner
    // position in section coordinates.
    cv::Mat motion;
    bool isOrigin = false;
    quint64 layerTypes = 0;
    int tileX = 0;
    int tileY = 0;
    int pointCount = 0;
    int capacity = 8192;
    cv::Mat pointBuffer; // 3 x capacity CV_64F: x, y, z rows
    cv::Mat reflectanceBuffer;
    cv::Mat colorBuffer;
    cv::Mat indexColorBuffer;
    double scatterDist = 0.05;
    float maxReflectance = 0.0f;

signals:
    void finished();
};
