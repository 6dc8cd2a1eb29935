#include "core/app/heapsettings.h"

#if defined(__GLIBC__)
#include <malloc.h>
#endif

namespace {
// Well under glibc's own dynamic maximums (32 MB mapped, 64 MB kept).
constexpr int kHeapBlockBytes = 4 * 1024 * 1024;
} // namespace

void HeapSettings::applyAtStart()
{
#if defined(__GLIBC__)
    // The mapping size first: once either is set, glibc stops moving both.
    (void)mallopt(M_MMAP_THRESHOLD, kHeapBlockBytes);
    (void)mallopt(M_TRIM_THRESHOLD, kHeapBlockBytes);
#endif
}
