#pragma once

#include <cstdint>
#include <vector>

namespace vyxsdk {

// One matrix of an IPC message: an OpenCV type code, its size and its
// elements row after row without gaps.
class BinaryBlock
{
public:
    BinaryBlock() = default;
    // Sizes data to rows x cols elements of the type, all zero. Sizes that
    // cannot be held throw std::length_error or std::bad_alloc.
    BinaryBlock(std::int64_t type, std::uint64_t rows, std::uint64_t cols);

    // Bytes per element of an OpenCV type code; 0 for a type the messages do
    // not carry, whose blocks hold no data whatever their size.
    static std::uint8_t elemSize(std::int64_t type);
    // rows x cols x elemSize(type); false when that does not fit 64 bits.
    static bool dataSize(std::int64_t type, std::uint64_t rows, std::uint64_t cols,
                         std::uint64_t &bytes);

    std::int64_t type = 0;
    std::uint64_t rows = 0;
    std::uint64_t cols = 0;
    std::vector<char> data;
};

} // namespace vyxsdk
