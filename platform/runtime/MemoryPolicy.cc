/*
 * Sets two glibc malloc thresholds, each unless its environment variable exists; with another C
 * library the call does nothing.
 */
#include "MemoryPolicy.h"

#include <cstdlib>

#if defined(__GLIBC__)
#include <malloc.h>
#endif

namespace art::runtime {

  void keep_freed_memory()
  {
#if defined(__GLIBC__)
    if (!std::getenv("MALLOC_MMAP_THRESHOLD_")) mallopt(M_MMAP_THRESHOLD, 32 << 20);
    if (!std::getenv("MALLOC_TRIM_THRESHOLD_")) mallopt(M_TRIM_THRESHOLD, 128 << 20);
#endif
  }

} // namespace art::runtime
