#pragma once

// Synthetic ordered scans for the format tests: smooth coordinates with a few
// empty cells, reflectance and colour that vary per cell.

#include "VYXchunk.h"

#include <QString>

#include <sys/resource.h>

#include <memory>
#include <vector>

namespace vyxtest {

// A block of rows x cols cells at (rowStart, colStart) of a scan; every 7th
// cell is empty (0, 0, 0) and marked invalid.
std::shared_ptr<vyx::ScanLineBlock> makeBlock(int rowStart, int colStart, int rows, int cols);

// Writes a scan of blockRows x blockCols blocks of size x size cells with the
// zstd codec; returns deep copies of the blocks as written (after the
// writer's filter), in write order. Empty on failure.
std::vector<std::shared_ptr<vyx::ScanLineBlock>> writeScan(const QString &path, int blockRows,
                                                           int blockCols, int size,
                                                           float version = 2.0f,
                                                           bool withIndex = false);

// Limits the size of files this process writes while it lives, so a write
// fails as on a full disk (the signal that would end the process is ignored).
class FileSizeLimit
{
public:
    explicit FileSizeLimit(rlim_t bytes);
    ~FileSizeLimit();

private:
    rlimit m_old{};
};

} // namespace vyxtest
