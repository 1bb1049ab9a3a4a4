#include "largeMemory.h"

#include <sys/mman.h>

#include <cstdint>
#include <cstdlib>

namespace ktdefs {

namespace {

constexpr std::size_t kHugePage = std::size_t(2) << 20;

// Mapped sizes are whole huge pages, so the start can be aligned to one.
std::size_t mappedSize(std::size_t bytes)
{
    return (bytes + kHugePage - 1) / kHugePage * kHugePage;
}

} // namespace

void *allocateLarge(std::size_t bytes)
{
    if (bytes < kHugePage) {
        // Aligned as the image library aligns its own buffers.
        void *data = nullptr;
        return ::posix_memalign(&data, 64, bytes == 0 ? 1 : bytes) == 0 ? data : nullptr;
    }
    const std::size_t size = mappedSize(bytes);
    // One huge page more than needed, so an aligned start lies inside; the
    // slack on either side is unmapped again.
    void *raw = ::mmap(nullptr, size + kHugePage, PROT_READ | PROT_WRITE,
                       MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (raw == MAP_FAILED)
        return nullptr;
    const std::uintptr_t start = reinterpret_cast<std::uintptr_t>(raw);
    const std::uintptr_t aligned = (start + kHugePage - 1) / kHugePage * kHugePage;
    if (aligned > start)
        ::munmap(raw, aligned - start);
    const std::size_t tail = start + size + kHugePage - (aligned + size);
    if (tail > 0)
        ::munmap(reinterpret_cast<void *>(aligned + size), tail);
    void *data = reinterpret_cast<void *>(aligned);
#ifdef MADV_HUGEPAGE
    // Only advice: without huge pages the memory is the same, page by page.
    ::madvise(data, size, MADV_HUGEPAGE);
#endif
    return data;
}

void freeLarge(void *data, std::size_t bytes)
{
    if (!data)
        return;
    if (bytes < kHugePage) {
        std::free(data);
        return;
    }
    ::munmap(data, mappedSize(bytes));
}

} // namespace ktdefs
