#include "kestrova/base/allocator.hpp"

#if defined(__GLIBC__)
#include <malloc.h>
#endif

namespace kestrova::base {

void tune_allocator() {
#if defined(__GLIBC__)
  constexpr int kKeep = 128 << 20;
  constexpr int kLargestFromHeap = 32 << 20;
  // Fixed values also end the allocator's own adjustment of both limits.
  mallopt(M_TRIM_THRESHOLD, kKeep);
  mallopt(M_MMAP_THRESHOLD, kLargestFromHeap);
#endif
}

}  // namespace kestrova::base
