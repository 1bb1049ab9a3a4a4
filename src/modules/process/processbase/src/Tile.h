#pragma once

#include <QString>
#include <QtGlobal>

#include <atomic>
#include <mutex>

class MemChangeAdapter;

// One rectangular piece of a raster layer. A tile owns its pixel data while
// the data is resident, knows the file the data is swapped to or loaded from,
// and keeps its resident bytes in the used count of a memory budget.
//
// Exclusive use is granted by the tile's owner through the use state; only the
// holder reads or replaces the data. The budget link is the one part shared
// with the owner (which may detach a tile it drops while someone still holds
// it), so it sits behind a small lock of its own.
class Tile
{
public:
    // Use states.
    enum
    {
        UseNever = 0,
        UseHeld = 1,
        UseReleased = 2
    };
    // File modes: what a swap-out and the destructor do with the file.
    enum
    {
        FileReadOnly = 0,
        FileTemporary = 1,
        FilePersistent = 2
    };

    Tile() = default;
    // Releases the data without writing it; deletes the file in temporary
    // mode. The budget is not touched: owners detach a tile before dropping it.
    virtual ~Tile();

    Tile(const Tile &) = delete;
    Tile &operator=(const Tile &) = delete;

    virtual int getType();
    virtual void setType(int type);
    virtual int getUseState();
    virtual void setUseState(int state);
    virtual QString getFileName();
    virtual void setFileName(QString fileName);
    virtual int getFileMode();
    virtual void setFileMode(int mode);
    // Bytes of the resident data, 0 when nothing is resident.
    virtual qint64 getByteSize() = 0;
    // What a swap-out did.
    enum class Swap
    {
        Dropped,     // written where the file mode asks for it, then dropped
        Empty,       // nothing was resident
        WriteFailed, // kept: dropping it would lose the data
        Viewed       // kept: views lent on the data would keep it alive uncounted
    };
    // Writes the data when the file mode asks for it, then drops it and gives
    // its bytes back to the budget.
    virtual Swap swapOut() = 0;

    void setTileIndex(int x, int y);
    int getX() const { return x; }
    int getY() const { return y; }

    // Moves the tile's counted bytes from the current budget (if any) to the
    // new one; null detaches the tile, so later changes of its data are no
    // longer counted anywhere.
    void setMemAdapter(MemChangeAdapter *adapter);
    MemChangeAdapter *getMemAdapter();
    // The bytes this tile has in its budget's used count.
    qint64 getCountedBytes();

protected:
    // Brings the tile's share of the budget's used count to bytes.
    void setCountedBytes(qint64 bytes);
    // Writes through a temporary file in the same folder, renamed over
    // fileName only when the writer succeeded, so a failed write never
    // leaves a damaged file behind. The suffix is kept for writers that take
    // the format from it.
    template <typename Writer> bool writeReplacing(Writer write);

    int type = 0;
    std::atomic<int> useState{UseNever};
    QString fileName;
    int fileMode = FileTemporary;
    // Whether the file holds what is resident: set by a swap-out, cleared
    // by new data and whenever the data is handed to a holder who may
    // change it. A swap-out of a temporary tile whose file is current only
    // drops the data.
    std::atomic<bool> fileCurrent{false};
    int x = 0;
    int y = 0;

private:
    static QString partialName(const QString &fileName);
    // Renames a written partial file over fileName, or removes it when the
    // write failed.
    bool commitPartial(bool written, const QString &partial);

    std::mutex m_countMutex;
    MemChangeAdapter *m_mem = nullptr;
    qint64 m_counted = 0;
};

template <typename Writer> bool Tile::writeReplacing(Writer write)
{
    if (fileName.isEmpty())
        return false;
    const QString partial = partialName(fileName);
    return commitPartial(write(partial), partial);
}
