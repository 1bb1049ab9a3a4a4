#pragma once

#include "CBase.h"
#include "CStatus.h"

#include <QObject>
#include <QString>

#include <opencv2/core/mat.hpp>
#include <opencv2/core/types.hpp>

#include <functional>
#include <initializer_list>
#include <memory>
#include <mutex>

class CImgCache;
class CCommand;
class Tile;

// The base of every raster filter: a graph node (type 1004) that reads one
// source layer of a tiled layer cache and may write one destination layer.
// The owner of a cache runs a filter by calling compute with a command whose
// source is the cache, then reads the results from the filter.
//
// Tiles are walked by the node's thread count of workers; worker w takes the
// entries w, w + T, w + 2T, ... of the tile list. A worker holds at most its
// source and its destination tile at a time.
class CFilter : public CBase, public QObject, public CStatusAdapter
{
public:
    explicit CFilter(const QString &name);
    ~CFilter() override;

    void print() override;
    bool init(const QString &name) override;
    // Takes the cache from the command's source and fills an unset tile range
    // with the source layer's. Subclasses call it first.
    bool compute(std::shared_ptr<CCommand> command) override;

    // (0, 0, -1, -1) makes the range unset again.
    virtual void setTileRange(int minX, int minY, int maxX, int maxY);
    virtual double getIgnorer();
    virtual void setIgnorer(double value);
    virtual quint64 getSourceLayer();
    virtual void setSourceLayer(quint64 layer);
    virtual quint64 getDestinationLayer();
    virtual void setDestinationLayer(quint64 layer);

    // Saves a layer of this filter's cache as 8-bit grey tiles named after
    // file: "<folder>/<base>_<index>_<x>_<y>.png". Works after a compute.
    // False when there is no cache or layer, or a tile could not be written.
    bool saveLayer(QString file, quint64 layer, double ignorer);

protected:
    // Work on one tile list entry; false marks the walk as failed (the
    // reason is logged where it is known).
    using TileWork = std::function<bool(qint64 index, int x, int y)>;
    // Walks the tiles (x outer, y inner) of the range on the node's workers.
    // A non-empty progress text is reported per entry with %1 the count so
    // far and %2 the number of entries. With honourStop a worker takes no
    // further entries once a stop is requested. False when some work failed.
    bool walkTiles(qint64 minX, qint64 minY, qint64 maxX, qint64 maxY, const TileWork &work,
                   const QString &progressText = QString(), bool honourStop = false);
    // The same on the calling thread.
    bool walkTilesInOrder(qint64 minX, qint64 minY, qint64 maxX, qint64 maxY, const TileWork &work);
    // Checks a tile out and gives its matrix; false (logged, error code set,
    // the tile not held) when the cache could not hand it out or it came
    // without data (its swap file lost). A holder that only reads it
    // leaves it unchanged for the cache: a swap-out that follows need not
    // write its file again.
    bool checkOut(int x, int y, quint64 layer, int type, std::shared_ptr<Tile> &tile, cv::Mat &data,
                  bool readOnly = false);
    // The layers (layer, type) of the tile after the one at row of the
    // list of tiles, brought in while the workers are on this one's pieces:
    // the worker taking its second piece asks, the others work on.
    void bringInNext(const cv::Mat_<int64> &tiles, int row, int piece,
                     std::initializer_list<std::pair<quint64, int>> layers);
    // A filter that writes must not write into the layer it reads: a worker
    // would wait for a tile it holds itself.
    bool refuseSameLayers();

    // Serialise the progress reports and the merging of worker results of
    // every filter in the process.
    static std::mutex &progressMutex();
    static std::mutex &mergeMutex();

    double ignorer = -1.6179238213760842e308;
    quint64 sourceLayer = 0;
    quint64 destinationLayer = 0;
    std::shared_ptr<CImgCache> cache;
    qint64 minX = 0;
    qint64 maxX = -1;
    qint64 minY = 0;
    qint64 maxY = -1;
};
