/*
 * Derives a matrix's byte count from its type code and dimensions, refusing counts that overflow,
 * and allocates that many zero bytes.
 */
#include "BinaryBlock.h"

#include <limits>
#include <stdexcept>

namespace vyxsdk {

BinaryBlock::BinaryBlock(std::int64_t type, std::uint64_t rows, std::uint64_t cols)
    : type(type), rows(rows), cols(cols)
{
    std::uint64_t bytes = 0;
    // dataSize guards 64 bits only; where size_t is narrower, the cast below would cut the count.
    if (!dataSize(type, rows, cols, bytes) || bytes > std::numeric_limits<std::size_t>::max())
        throw std::length_error("vyxsdk::BinaryBlock: size out of range");
    data.assign(std::size_t(bytes), 0);
}

std::uint8_t BinaryBlock::elemSize(std::int64_t type)
{
    switch (type) {
    case 0: // CV_8U
    case 1: // CV_8S
        return 1;
    case 2: // CV_16U
    case 3: // CV_16S
        return 2;
    case 4: // CV_32S
    case 5: // CV_32F
        return 4;
    case 6: // CV_64F
        return 8;
    case 16: // CV_8UC3
        return 3;
    case 21: // CV_32FC3
        return 12;
    default:
        return 0;
    }
}

bool BinaryBlock::dataSize(std::int64_t type, std::uint64_t rows, std::uint64_t cols,
                           std::uint64_t &bytes)
{
    const std::uint64_t size = elemSize(type);
    bytes = 0;
    // Comes before the divisions, which need cols and size nonzero; an unknown type succeeds with
    // 0 bytes.
    if (size == 0 || rows == 0 || cols == 0)
        return true;
    const std::uint64_t max = std::numeric_limits<std::uint64_t>::max();
    // The second product is formed only once the first is known not to wrap.
    if (rows > max / cols || rows * cols > max / size)
        return false;
    bytes = rows * cols * size;
    return true;
}

} // namespace vyxsdk
