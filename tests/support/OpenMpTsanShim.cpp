// Thread-sanitizer builds only. The compiler's OpenMP runtime is not built
// with the sanitizer, so the start of a parallel region (its threads read what
// the caller wrote before it) and its end (the caller reads what they wrote)
// are invisible to it, and so is a named critical section: every access handed
// over by them is reported as a race. These definitions take the place of the
// runtime's entry points for calls from our code, forward to the runtime's own
// and tell the sanitizer about the hand-overs, so that only races within a
// region are reported.

#if defined(__SANITIZE_THREAD__)

#include "TsanShim.h"

namespace {

// One region's body and data, and the two addresses its fork and join are
// told on.
struct Region
{
    void (*body)(void *);
    void *data;
    char fork;
    char join;
};

void runBody(void *p)
{
    auto *region = static_cast<Region *>(p);
    __tsan_acquire(&region->fork);
    region->body(region->data);
    __tsan_release(&region->join);
}

} // namespace

extern "C" void GOMP_parallel(void (*body)(void *), void *data, unsigned threads, unsigned flags)
{
    static const auto real =
        tsanshim::nextEntry<void (*)(void (*)(void *), void *, unsigned, unsigned)>(
            "GOMP_parallel");
    Region region{body, data, 0, 0};
    __tsan_release(&region.fork);
    real(runBody, &region, threads, flags);
    __tsan_acquire(&region.join);
}

extern "C" void GOMP_critical_name_start(void **name)
{
    static const auto real = tsanshim::nextEntry<void (*)(void **)>("GOMP_critical_name_start");
    real(name);
    __tsan_acquire(name);
}

extern "C" void GOMP_critical_name_end(void **name)
{
    static const auto real = tsanshim::nextEntry<void (*)(void **)>("GOMP_critical_name_end");
    __tsan_release(name);
    real(name);
}

#endif
