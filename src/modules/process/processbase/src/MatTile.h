#pragma once

#include "Tile.h"

#include <opencv2/core/mat.hpp>

#include <atomic>
#include <memory>

// A tile of a tiled layer cache: its data is a matrix. A temporary tile
// swaps out to a raw matrix file of its own, not synced to the disk; any
// other is written as an image file (8-bit grey, RGB, ARGB tiles), a zstd
// matrix file (32S, 32F, 64F, 64FC3) or a raw matrix file (every other
// type), chosen by the tile's type, and read back by its file's suffix.
class MatTile : public Tile
{
public:
    MatTile() = default;
    ~MatTile() override;

    qint64 getByteSize() override;
    Swap swapOut() override;
    // The same, handing the dropped matrix to buffer instead of freeing it
    // when nothing else shares it, for a tile about to be made or read
    // back: its pages stay mapped, where a tile of 24 MiB let go and
    // allocated anew cost more in page faults than the reading itself.
    // buffer is left alone otherwise.
    Swap swapOut(cv::Mat &buffer);
    // A matrix for the next reload of a temporary tile to read into, used
    // when it has the file's shape and type: only for the holder, and
    // dropped at the next swap-out or new data.
    void offerBuffer(cv::Mat buffer);
    // Counts bytes for a swapped-out tile about to be read back, before it
    // is: the room made for it then leaves room for the tiles other workers
    // read back meanwhile. The count follows the data at the reload, and
    // goes at the next swap-out when no reload came.
    void countAhead(qint64 bytes);

    // The matrix, sharing the tile's buffer; reloaded from the file first when
    // it was swapped out. Only for the holder: any other use state logs and
    // gives an empty matrix. While views lent on the buffer live, the tile
    // first takes a copy of its own, so the holder changes that one; empty
    // when there is no memory for the copy.
    cv::Mat getData();
    // The same for a holder that only reads it: a swap-out that follows
    // need not write the file again.
    cv::Mat readData();
    // Whether a reload since the last call found that the tile's file no
    // longer gives back what was swapped out to it (removed, cut short,
    // unreadable, of another shape or type), or that a file it is read from
    // (a project's tile) gives nothing: the data is lost, and readData and
    // getData gave an empty matrix. Cleared by the call; for the owner, to
    // fail the read that asked for the tile.
    bool takeReadFailure();
    // For the holder of a temporary tile that is swapped out: the block of
    // its data (in its rows and columns) read into into straight from its
    // file, leaving the tile swapped out. A margin of a few rows or columns
    // costs as much to read back whole as the tile itself. False where the
    // tile is resident, not temporary, or its file cannot give the block
    // in into's type or is no longer the one its swap-out wrote.
    bool readBlock(const cv::Rect &block, cv::Mat &into);
    // For a reader sharing the tile that keeps views on readData's matrix
    // past its hold: while the mark, or a copy of it, lives, getData copies
    // the data before it hands it out.
    std::shared_ptr<const void> lend();
    // Holds data (shared) and marks the tile held; a non-empty fileName
    // replaces the file name. The budget follows the new data's size.
    void setData(cv::Mat data, QString fileName = QString());

private:
    Swap dropData(cv::Mat *buffer);
    bool writeData();
    void reload();
    // Reads a tile that is not temporary from its file into data.
    bool loadFile();
    // The buffer is gone or replaced: views lent on it no longer see it.
    void forgetViews();

    // Whether the temporary file still holds what a swap-out wrote to it.
    bool fileIntact() const;

    cv::Mat data;
    cv::Mat m_offered;
    // What the last swap-out of a temporary tile left in its file: the
    // matrix's shape and type, and the file's size once written.
    int m_fileRows = 0, m_fileCols = 0, m_fileType = -1;
    qint64 m_fileBytes = -1;
    std::atomic<bool> m_readFailed{false};
    // Marks alive on the current buffer. Replaced only by a holder of the
    // tile for itself, read (and counted) by readers sharing it.
    std::shared_ptr<std::atomic<int>> m_views = std::make_shared<std::atomic<int>>(0);
};
