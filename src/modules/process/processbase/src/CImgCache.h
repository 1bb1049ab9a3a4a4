#pragma once

#include "CBase.h"
#include "CStatus.h"
#include "foundation/MemChangeAdapter.h"

#include <QDeadlineTimer>
#include <QHash>
#include <QList>
#include <QMap>
#include <QObject>
#include <QPair>
#include <QPointF>
#include <QPolygonF>
#include <QRectF>
#include <QSet>
#include <QSize>
#include <QString>

#include <opencv2/core/mat.hpp>
#include <opencv2/core/types.hpp>

#include <atomic>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

class ElementScan;
class Tile;
class ZybFileHandler;
namespace vyx {
class VYXx;
}

// Raster layers of any size kept as grids of equally sized tiles, with only as
// many tiles in memory as the memory budget allows. A tile is checked out by
// one holder at a time (requestTile ... freeTile, from the same thread), but
// the area reads (getRect, getPixel) of several threads share a resident one;
// released tiles queue up and are swapped out to files, oldest release first,
// while the bytes held reach the limit. Swap-outs and reloads run in the
// thread that requests, frees or reads a tile, never under the cache mutex;
// there is no background thread.
//
// Lock order: the factory's mutex, then the cache mutex (the node's mutex),
// then a tile's budget link, then the budget's own mutex.
//
// Layer coordinates are (x, y), x the column; tile (tx, ty) of a W x H layer
// holds columns W*tx .. W*tx + W - 1 and rows H*ty .. H*ty + H - 1. Without
// yDown, rows inside a tile count upwards from its bottom row.
//
// Created only through CImgCacheFactory.
class CImgCache : public QObject, public CBase, public CStatusAdapter, public MemChangeAdapter
{
public:
    CImgCache();
    ~CImgCache() override;

    virtual qint64 getMinFreeProcessingMem();
    virtual void setMinFreeProcessingMem(qint64 bytes);
    // A fixed ceiling on the bytes of resident tiles (0, the default: none),
    // for work whose memory must follow its tiles, not the scan: released
    // tiles swap out beyond it however much memory is free. Below the
    // usual floor of the limit too, so small scans can be held to it.
    qint64 getTileBudget();
    void setTileBudget(qint64 bytes);
    // Memory that work holds beside the cache's tiles for a while (a graph
    // made of what the tiles gave, reading none of them), while other work
    // reads tiles: under a tile budget the released tiles swap out at once
    // down to the budget less the reserved bytes, and the resident tiles
    // keep below that until the reservation goes, so that the tiles and the
    // work beside them stay within the one budget. Without a budget it does
    // nothing. Reservations add up.
    class Reservation
    {
    public:
        Reservation(CImgCache &cache, qint64 bytes);
        ~Reservation();
        Reservation(const Reservation &) = delete;
        Reservation &operator=(const Reservation &) = delete;

    private:
        CImgCache &m_cache;
        qint64 m_bytes;
    };
    virtual int getYDown();
    virtual void setYDown(int yDown);
    virtual QString getTempPath();
    virtual void setTempPath(QString path);
    virtual int getTileSwaps();
    virtual void setTileSwaps(int swaps);
    // The type of the layer's first tile; -1 when the layer is missing or empty.
    virtual int determineLayerType(quint64 layer);
    // False only when the layer holds the tile and someone holds it.
    virtual bool isTileFree(int x, int y, quint64 layer);
    // The tile, checked out to the caller. Waits while another holder has it
    // or memory is short, and gives up with a logged error, an error code on
    // the cache and a null result once the request timeout has passed, or at
    // once when the layer has no tile size.
    virtual std::shared_ptr<Tile> requestTile(int x, int y, quint64 layer, int cvType);
    // One attempt: null when the tile is held, the layer has no tile size or
    // the allocation failed.
    virtual std::shared_ptr<Tile> requestTileImpl(int x, int y, quint64 layer, int cvType);

    void print() override;
    // A cache takes any command and drops it.
    bool compute(std::shared_ptr<CCommand> command) override;

    // Releases a checked-out tile into the swap queue. True also for an
    // unknown layer; false for a tile the layer does not hold.
    bool freeTile(int x, int y, quint64 layer);
    // Brings the tile into memory and releases it, read back from its file
    // or, with make, made when the layer lacks it: for a worker to do ahead
    // of the others while they still work on the tile before it, where each
    // reader arriving at a swapped-out tile waited for the one reading it
    // back. Without make a missing tile stays missing; a tile someone holds
    // is left to them.
    void bringIn(int x, int y, quint64 layer, int cvType, bool make);
    bool hasTile(int x, int y, quint64 layer);
    // Whether the layer holds the tile in memory now, not only in its
    // file: for work free to take its tiles in any order, to take the
    // resident ones while they are, before the cache swaps them out to make
    // room for the others. A hint, true for a tile counted ahead of its
    // reload too; it may change as soon as it is given.
    bool isResident(int x, int y, quint64 layer);
    bool hasLayer(quint64 layer);
    // Layer 0 removes the tile from every layer. Always true.
    bool removeTile(int x, int y, quint64 layer);
    bool removeTileLayer(quint64 layer);
    // Drops every tile, tile size, maximum and queued release; the ignorers
    // stay. Dropped tiles are not written.
    void clear();
    // Swaps released tiles out while the used count is at or above the limit;
    // tiles readers still view, and tiles whose write failed, stay queued
    // for a later pass. False when nothing had to be done.
    bool collectGarbage();
    // The same down to fewer than bytes held (at most the limit): for work
    // about to hold memory of its own beside the cache's for a while,
    // reading no tiles meanwhile, so that both stay within one budget.
    bool collectGarbage(qint64 bytes);

    // Layer 0: the tile size of the layer with the smallest id. (0, 0) when none.
    QSize getTileSize(quint64 layer);
    void setTileSize(quint64 layer, QSize size);
    cv::Scalar getIgnorer(quint64 layer);
    void setIgnorer(quint64 layer, cv::Scalar value);
    float getLayerMaximum(quint64 layer);
    void updateLayerMaximum(quint64 layer, float value);
    // One row per tile in key order: x and y as qint64 stored in the bits of
    // the CV_64F cells (read them as integers).
    cv::Mat getTileList(quint64 layer);
    // Layer pixel to tile index; x and y become the pixel inside the tile.
    void toTileCoordinates(qint64 &x, qint64 &y, qint64 &tileX, qint64 &tileY,
                           const QSize &tileSize);
    void toLayerCoordinates(quint64 layer, int tileX, int tileY, int px, int py, qint64 &x,
                            qint64 &y);

    // Tile requests given up since the cache was made, by the error code
    // they left (STATUSERROR_FETCH, STATUSERROR_MEMORY). The code holds
    // only the last one: work that compares these counts before and after
    // sees its own faults also on a cache that carried one already.
    struct TileFaults
    {
        quint64 fetch = 0;
        quint64 memory = 0;
    };
    TileFaults getTileFaults() const;
    // The faults counted since it was made, for work that must not end as
    // done over a tile it could not read (a lost swap file, a tile held past
    // the timeout, no memory for it): made before the work reads, asked
    // before it writes a result. Counted, not taken from the cache's error
    // code, which a fault of another piece of work may have set already.
    class FaultWatch
    {
    public:
        explicit FaultWatch(const CImgCache &cache);
        TileFaults since() const;
        // STATUSERROR_MEMORY where memory ran short for a tile,
        // STATUSERROR_FETCH for any other fault, 0 without one.
        quint32 errorCode() const;

    private:
        const CImgCache &m_cache;
        TileFaults m_before;
    };
    // The bits of a task's code that say a tile could not be read, for a
    // result not written on that account to carry beside its own failure.
    static quint32 readFaultOf(quint32 code);

    // How long requestTile keeps trying, in ms. Between attempts it waits
    // until a tile is released, swapped out or removed, at most
    // min(attempt, 20) ms, so memory freed elsewhere is noticed too.
    int getRequestTimeout();
    void setRequestTimeout(int ms);

    // ---- Areas across tiles ----
    // Matrices exchanged here are in image order: row 0 is the rectangle's
    // top (its smallest y with yDown, its largest y without). Exactly one tile
    // is checked out at a time, so areas larger than the budget can be read.

    // Tile index range of the layer (layer 0: of every layer), clipped to rect
    // when rect has a positive size. False for a layer the cache lacks.
    bool getArea(qint64 &minX, qint64 &minY, qint64 &maxX, qint64 &maxY, quint64 layer,
                 QRectF rect);
    // The pixels of rect as a new matrix of the layer's type; pixels no tile
    // covers get fill. An empty rect reads the whole tiled extent of the
    // layer. With checkExtent a rect that misses the layer (widened by one
    // pixel) gives an empty matrix, and so does a read that met a tile the
    // layer holds but that gave no data (its file lost; the cache counts a
    // fetch fault). Reports progress and stops on request through the
    // cache's status; a stopped read returns what it has.
    cv::Mat getRect(quint64 layer, QRectF rect, bool checkExtent, cv::Scalar fill);
    // The same read into a matrix of the caller's, made rect's size and the
    // layer's type as cv::Mat::create makes it: one of that size and type
    // keeps its memory (and a view into a larger matrix is written in
    // place), so a worker reading area after area of one size writes into
    // pages it touched before instead of faulting in fresh ones each time.
    // False where getRect gives an empty matrix; result then holds nothing
    // to be trusted.
    bool getRect(quint64 layer, QRectF rect, bool checkExtent, cv::Scalar fill, cv::Mat &result);
    // Many small reads of one layer by one thread (the profiles of a search,
    // pixel by pixel): each tile it reads is taken as a shared read once
    // and held until the reader goes, so a read of tiles it holds takes no
    // lock of the cache, where getRect takes the cache mutex five times and
    // the workers of a search queue on it. A read gives what getRect gives,
    // without reporting progress. The layer's extent, tile size and type are
    // the ones it had when the reader was made. Writers of the layer wait
    // for its tiles until the reader goes: make one only for a layer nobody
    // writes meanwhile, and for one thread. A reader never waits while it
    // holds tiles: a tile it cannot have at once (held for itself by
    // another, or wanted by a waiting writer) makes it let go of all it
    // holds first, so that readers of several layers, each holding tiles
    // another one waits for, cannot keep each other waiting until the
    // cache gives up on a tile. In a cache with a tile budget a reader holds
    // only the last tile it read, not every one.
    class AreaReader
    {
    public:
        AreaReader(CImgCache &cache, quint64 layer);
        ~AreaReader();
        AreaReader(const AreaReader &) = delete;
        AreaReader &operator=(const AreaReader &) = delete;

        bool getRect(QRectF rect, bool checkExtent, cv::Scalar fill, cv::Mat &result);
        // One block of an area as viewRect gives it: rows x cols values at
        // (row, col) of the area; data is empty where no tile lies (the fill
        // value's place) and otherwise of the tile's own type. While keep
        // (or a copy of the block) lives, a writer of the tile changes a
        // copy of its own, not the values the block shows.
        struct Block
        {
            cv::Mat data;
            int row = 0, col = 0, rows = 0, cols = 0;
            std::shared_ptr<const void> keep;
        };
        // The blocks of the area getRect would read, row of tiles by row of
        // tiles, as views on the tiles the reader holds rather than a copy
        // (false, and no blocks, where getRect would fail):
        // a caller that reads each value once saves the copy and the fresh
        // memory it lands in. A view keeps what it shows for as long as it
        // lives, past the reader's hold on its tile and past the reader;
        // a tile let go stays resident and counted until its views go (a
        // swap-out would free nothing), so keep the blocks only for the
        // piece of work at hand.
        bool viewRect(QRectF rect, std::vector<Block> &blocks);
        // CImgCache::isValidRect and determineLayerType for the layer.
        bool isValidRect(QRectF rect) const;
        int type() const { return m_type; }

    private:
        // The data of tile (tx, ty), a tile the reader holds or now reads;
        // empty where there is none or it could not be had, and with lost
        // set where the tile gave no data. A tile had for itself is not held
        // (it would shut out every other reader): own is then set, and the
        // caller lets it go with letGo once done.
        cv::Mat tileData(int tx, int ty, std::shared_ptr<Tile> &own, bool &lost);
        void letGo(int tx, int ty, cv::Mat &data, std::shared_ptr<Tile> &own);
        // Lets go of every tile held; views given out keep what they show.
        void letGoAll();
        struct Held;
        void letGo(Held &held);
        Held *findHeld(int tx, int ty);
        // The lending mark of held tile (tx, ty) for a view on it.
        std::shared_ptr<const void> lent(int tx, int ty);
        bool layout(QRectF &rect, bool checkExtent, const char *who) const;

        struct Held
        {
            int x;
            int y;
            std::shared_ptr<Tile> tile;
            cv::Mat data;
            // The tile's lending mark, taken at its first view.
            std::shared_ptr<const void> lent;
        };
        CImgCache &m_cache;
        quint64 m_layer;
        bool m_valid = false;
        qint64 m_minX = 0, m_minY = 0, m_maxX = -1, m_maxY = -1;
        QSize m_size;
        int m_type = -1;
        std::vector<Held> m_held;
    };
    // Writes mat into the layer at rect, creating missing tiles (filled with
    // the layer's no-data value) unless existingOnly. Needs a layer that holds
    // a tile already (its type is the layer's type). False when nothing could
    // be written or a tile could not be had.
    bool setRect(quint64 layer, cv::Mat &mat, QRectF &rect, bool existingOnly);
    // One value of a single-channel layer at the nearest pixel; ok false (0)
    // outside the tiles, -1 for other types.
    double getPixel(double x, double y, quint64 layer, bool &ok);
    // The values inside the polygon, row-major, as one row.
    cv::Mat getPolygon(QPolygonF polygon, quint64 layer);
    // Whether rect meets the layer's tiled extent widened by one pixel.
    bool isValidRect(quint64 layer, QRectF rect);

    // ---- Panorama angle maps ----
    // Azimuth per column (1 x cols, [0, 2pi)) and polar angle per row
    // (rows x 1, [0, pi]) of a panorama grid, read from the panopoints layer.
    // False without that layer; maps that are both present are kept.
    bool createPhiThetaMap(int rows, int cols, cv::Mat_<double> &phi, cv::Mat_<double> &theta);
    // Keeps the entries that step monotonically in the row's main direction
    // by at most five median steps, refills the others by interpolation and
    // wraps the first row into [0, 2pi).
    static cv::Mat regularizeAngleRow(const cv::Mat &values, double invalid);

    // ---- Layer import ----
    // All imports clear the stop flag first and stop when it is set again;
    // a stopped import returns true with its layers partly filled.

    // Replaces the requested panorama layers (panoreflection, panocolor,
    // panovalid, panopoints and its x, y, z layers) by the scan's blocks, one
    // pixel per grid cell in tiles of 1024 x 1024. Reflectance and colour
    // come only when the index lists them for the scan.
    bool importVYXFile(std::shared_ptr<vyx::VYXx> index, int scanId, quint64 layers);
    // The same for a scan element, which then holds its angle maps.
    bool importVYXScan(std::shared_ptr<ElementScan> scan, quint64 layers);
    // Adds the requested layout layers of a layout file (layout,
    // reflectivity, colour, elevation, delta, indexed, in this order), each as
    // importLayoutLayer does. A layer the file lacks is skipped. The cache's
    // element then gives the tile geometry of the last imported layer. False
    // when no layout layer is asked for or a layer's geometry is unusable.
    bool importZYBFile(std::shared_ptr<ZybFileHandler> layout, quint64 layers, bool readOnly);

    // One layer of a layout file: its tile grid in metres and the image or
    // QDIM file of each layout tile.
    struct LayoutLayer
    {
        quint64 layer = 0;
        int bitDepth = 0;
        double tileWidth = 0;  // metres
        double resolution = 0; // metres per pixel
        int uCount = 0;
        int vCount = 0;
        QPointF minCorner; // of the layout bounds, metres
        // Absolute path of layout tile (u, v); empty when it has none.
        std::function<QString(int u, int v)> tilePath;
    };
    // Adds the layer's tiles, placed on the grid counted from the world
    // origin so layouts of the same tile width share it. Read-only tiles only
    // name their file and are loaded at first use, never written; otherwise
    // files are loaded at once on the node's threads. Missing or unreadable
    // files are skipped. A grid of more than 2^24 tiles is refused.
    bool importLayoutLayer(const LayoutLayer &description, bool readOnly);

    static double getDefaultIgnorer(quint64 layer);
    // (x as unsigned 32 bits) << 32 + (y as unsigned 32 bits), as a signed key.
    static qint64 tileKey(int x, int y);

private:
    // The tile at (x, y) of layer, null where there is none; the mutex is held.
    std::shared_ptr<Tile> tileAt(int x, int y, quint64 layer) const;

    enum class Refusal
    {
        None,
        Held,
        NoTileSize,
        BadType,
        Allocation
    };
    // requestTile until deadline: a read that waited for the tile already
    // gives up on the timeout it began with, not on a second one.
    std::shared_ptr<Tile> requestBefore(int x, int y, quint64 layer, int cvType,
                                        const QDeadlineTimer &deadline);
    // What comes before a tile is made or reloaded: released tiles swap out
    // while the used count is at the limit, and the limit follows the free
    // memory within the tile budget. Gives the matrix of the first tile
    // swapped out that has the size and type of the one to come (empty
    // without one), uncounted like a matrix just allocated, so that the
    // tile takes it over instead of faulting in fresh pages.
    cv::Mat makeRoom(QSize size, int type);
    // makeRoom for a tile just checked out: one swapped out is counted
    // ahead of its reload (so that workers reading tiles back side by side
    // make room for each other's) and offered the spare matrix to read into.
    void makeRoomFor(Tile &tile, QSize size);
    // collectGarbage, keeping the first matrix of the given size and type
    // it lets go of in spare (when empty), down to below bytes where that
    // is not negative and under the limit.
    bool collectGarbage(QSize size, int type, cv::Mat &spare, qint64 below = -1);
    // A request given up: counted by its error code, which the cache takes.
    void giveUp(quint32 code);
    std::shared_ptr<Tile> attempt(int x, int y, quint64 layer, int cvType, Refusal &why);
    // getArea over the whole layer, its tile size and its type (-1 without
    // tiles) at once. False, with getArea's warning, for a missing layer;
    // for layer 0 the type is left to determineLayerType (-2).
    bool readLayout(quint64 layer, qint64 &minX, qint64 &minY, qint64 &maxX, qint64 &maxY,
                    QSize &size, int &type);
    // Area reads share a resident tile: several readers hold it at once, so
    // workers reading the same tiles (the margins of their neighbours, bands
    // across the whole panorama) no longer queue for each other's copies.
    // For everyone else the tile is held until the last reader lets it go;
    // no reader joins while a request for the tile itself waits. A tile that
    // is not resident is held for the read alone (shared false) and
    // reloaded. A read waits for a tile held for itself without queueing as
    // a request for it, and asks for it as such only once the timeout has
    // passed, on the same deadline. Without wait, one attempt: null when
    // the tile cannot be had at once. A tile held for a reload first makes
    // room for it as a request does, unless roomForReload is false: for a
    // reader that may take a block of it from its file instead (and makes
    // room itself where it cannot).
    std::shared_ptr<Tile> requestRead(int x, int y, quint64 layer, int cvType, bool &shared,
                                      bool wait = true, bool roomForReload = true);
    void freeRead(int x, int y, quint64 layer, const std::shared_ptr<Tile> &tile, bool shared);
    // importLayoutLayer without clearing the stop flag, so that a stop ends
    // the import of a whole layout file.
    bool loadLayoutLayer(const LayoutLayer &description, bool readOnly);
    // Whether tile is still the one stored under its key in some layer.
    bool isCached(const std::shared_ptr<Tile> &tile) const;
    // A tile became available or went away: wakes waiting requests.
    void signalRelease();
    // Detaches every tile of a layer map from the budget and hands them to
    // dropped, so that they are destroyed after the lock is let go.
    void dropTiles(const QMap<qint64, std::shared_ptr<Tile>> &layerTiles,
                   QList<std::shared_ptr<Tile>> &dropped);

    // The tile budget less the reservations, at least a byte; 0 without a
    // budget.
    qint64 budgetForTiles() const;

    qint64 minFreeProcessingMem;
    std::atomic<qint64> tileBudget{0};
    std::atomic<qint64> m_reserved{0};
    int yDown = 0;
    QString tempPath;
    int tileSwaps = 0;
    QList<std::shared_ptr<Tile>> garbage;
    QMap<quint64, QMap<qint64, std::shared_ptr<Tile>>> tiles;
    QMap<quint64, QSize> tileSizes;
    QMap<quint64, cv::Scalar> ignorers;
    QMap<quint64, float> layerMaxima;

    // A holder keeps a tile for one piece of work; a minute without getting it
    // means it will not come (a lost free, two holders waiting on each other).
    int m_requestTimeout = 60000;
    // Release signalling for waiting requests; a leaf lock, also taken inside
    // the cache mutex.
    std::mutex m_releaseMutex;
    std::condition_variable m_released;
    quint64 m_releases = 0;
    // Under the cache mutex: the readers of each shared tile, and the
    // requests waiting for a tile (layer, tile key) that is held.
    QHash<const Tile *, int> m_readers;
    QHash<QPair<quint64, qint64>, int> m_waiting;
    // Under the cache mutex: the tiles (layer, tile key) being made outside
    // it by a request.
    QSet<QPair<quint64, qint64>> m_making;
    std::atomic<quint64> m_fetchFaults{0};
    std::atomic<quint64> m_memoryFaults{0};
};
