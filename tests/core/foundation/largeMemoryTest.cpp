/*
 * Tests the large-buffer allocator by two routes: raw allocateLarge and freeLarge calls for sizes
 * around 2 MiB, and a std::vector that allocates through LargeAllocator. The raw test keeps three
 * buffers alive together and reads them back only after the last one is filled, so an overlap
 * would show up as a wrong fill byte. Each buffer goes back with the same byte count it was
 * requested with.
 */
#include "foundation/largeMemory.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <vector>

namespace {

struct SizeCase
{
    const char *name;
    std::size_t bytes;
};

class LargeMemory : public ::testing::TestWithParam<SizeCase>
{
};

// Every byte asked for is there (a tail cut off with the alignment slack
// would fault), buffers never overlap, and large ones start on a huge page.
TEST_P(LargeMemory, GivesAlignedWritableSeparateBuffers)
{
    const std::size_t bytes = GetParam().bytes;
    std::vector<unsigned char *> buffers;
    for (int i = 0; i < 3; ++i) {
        auto *p = static_cast<unsigned char *>(ktdefs::allocateLarge(bytes));
        ASSERT_NE(p, nullptr);
        EXPECT_EQ(reinterpret_cast<std::uintptr_t>(p) % 64, 0u);
        // The 2 MiB alignment is demanded from exactly 2097152 bytes on; the case of 2097151 bytes
        // needs only the 64-byte one.
        if (bytes >= (std::size_t(2) << 20)) {
            EXPECT_EQ(reinterpret_cast<std::uintptr_t>(p) % (std::size_t(2) << 20), 0u);
        }
        std::memset(p, 0x40 + i, bytes);
        buffers.push_back(p);
    }
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(buffers[i][0], 0x40 + i);
        EXPECT_EQ(buffers[i][bytes - 1], 0x40 + i);
        ktdefs::freeLarge(buffers[i], bytes);
    }
}

INSTANTIATE_TEST_SUITE_P(Sizes, LargeMemory,
                         ::testing::Values(SizeCase{"Small", 100},
                                           SizeCase{"JustBelowAHugePage", (2u << 20) - 1},
                                           SizeCase{"OneHugePage", 2u << 20},
                                           SizeCase{"NotAWholeNumberOfHugePages", (5u << 20) + 17}),
                         [](const auto &info) { return std::string(info.param.name); });

TEST(LargeMemory, ServesAVectorThatGrows)
{
    std::vector<int, ktdefs::LargeAllocator<int>> v;
    // With 4-byte ints this ends near 12 MB, so regrowth passes from small blocks to ones above 2
    // MiB.
    for (int i = 0; i < 3000000; ++i)
        v.push_back(i);
    EXPECT_EQ(v[2999999], 2999999);
    v.assign(10, 7);
    v.shrink_to_fit();
    EXPECT_EQ(v.back(), 7);
}

} // namespace
