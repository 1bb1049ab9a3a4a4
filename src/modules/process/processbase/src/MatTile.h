#pragma once

#include "Tile.h"

#include <opencv2/core/mat.hpp>

// A tile of a tiled layer cache: its data is a matrix. Swapped out as an image
// file (8-bit grey, RGB, ARGB tiles), a zstd matrix file (32S, 32F, 64F,
// 64FC3) or a raw matrix file (every other type), chosen by the tile's type.
class MatTile : public Tile
{
public:
    MatTile() = default;
    ~MatTile() override;

    qint64 getByteSize() override;
    bool swapOut() override;

    // The matrix, sharing the tile's buffer; reloaded from the file first when
    // it was swapped out. Only for the holder: any other use state logs and
    // gives an empty matrix.
    cv::Mat getData();
    // The same for a holder that only reads it: a swap-out that follows
    // need not write the file again.
    cv::Mat readData();
    // Holds data (shared) and marks the tile held; a non-empty fileName
    // replaces the file name. The budget follows the new data's size.
    void setData(cv::Mat data, QString fileName = QString());

private:
    bool writeData();
    void reload();

    cv::Mat data;
};
