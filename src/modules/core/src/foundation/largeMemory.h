#pragma once

#include <cstddef>
#include <new>

namespace ktdefs {

// Memory for buffers of megabytes that are filled right away. Such a buffer
// is mapped on its own and, where the system offers huge pages on request,
// backed by them: touched page by page, fresh memory costs a fault per 4 KiB,
// and those faults cost more than filling the buffer on a virtual machine.
// Smaller requests come from the heap. nullptr when there is no memory.
void *allocateLarge(std::size_t bytes);
// Gives back what allocateLarge returned for the same number of bytes.
void freeLarge(void *data, std::size_t bytes);

// For the per-point lists of the conversion stages.
template <typename T> struct LargeAllocator
{
    using value_type = T;
    LargeAllocator() = default;
    template <typename U> LargeAllocator(const LargeAllocator<U> &) {}
    T *allocate(std::size_t n)
    {
        void *p = allocateLarge(n * sizeof(T));
        if (!p)
            throw std::bad_alloc();
        return static_cast<T *>(p);
    }
    void deallocate(T *p, std::size_t n) { freeLarge(p, n * sizeof(T)); }
    template <typename U> bool operator==(const LargeAllocator<U> &) const { return true; }
    template <typename U> bool operator!=(const LargeAllocator<U> &) const { return false; }
};

} // namespace ktdefs
