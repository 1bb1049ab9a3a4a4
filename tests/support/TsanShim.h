#pragma once

// For the thread-sanitizer shims that take the place of an uninstrumented
// library's entry points: the library's own entry, found past ours, and the
// sanitizer's calls that tell it of a hand-over.

#if defined(__SANITIZE_THREAD__)

#include <dlfcn.h>

extern "C" void __tsan_acquire(void *addr);
extern "C" void __tsan_release(void *addr);

namespace tsanshim {

template <typename Fn> Fn nextEntry(const char *symbol)
{
    return reinterpret_cast<Fn>(dlsym(RTLD_NEXT, symbol));
}

} // namespace tsanshim

#endif
