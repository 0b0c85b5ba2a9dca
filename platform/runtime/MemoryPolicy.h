#ifndef trevan_platform_runtime_MemoryPolicy_h
#define trevan_platform_runtime_MemoryPolicy_h

namespace art::runtime {

  // Every event's products are allocated anew and freed at the event's end. With the C
  // library's default settings, memory freed at the top of the heap beyond 128 kB goes back to
  // the system, and blocks from 128 kB up come from their own mappings: the next event then
  // gets pages the kernel must map and clear again, which costs a waveform producer as much as
  // its own work. The event loop keeps freed memory for reuse instead: blocks up to 32 MB come
  // from the heap, and the heap is trimmed only above 128 MB free at its top. A setting given
  // in the environment (MALLOC_MMAP_THRESHOLD_, MALLOC_TRIM_THRESHOLD_) is left as it is.
  // Called by the `art` executable at start; the benchmarks call it too.
  void keep_freed_memory();

} // namespace art::runtime

#endif
