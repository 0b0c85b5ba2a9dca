#ifndef fuzz_FuzzFragment_h
#define fuzz_FuzzFragment_h

// Turns fuzzer bytes into a fragment: byte 0 chooses whether the fragment carries a metadata
// record of type Metadata (made of the next sizeof(Metadata) bytes); the remaining bytes are
// the payload, whose last 64-bit word is zero-filled.

#include "artdaq-core/Data/Fragment.hh"

#include <cstddef>
#include <cstdint>
#include <cstring>

template<class Metadata>
artdaq::Fragment fuzz_fragment(std::uint8_t const* data, std::size_t size)
{
  artdaq::Fragment frag;
  if (size == 0) return frag;
  bool const with_metadata = (data[0] & 1) != 0;
  ++data;
  --size;
  if (with_metadata) {
    Metadata md{};
    std::size_t const n = size < sizeof md ? size : sizeof md;
    std::memcpy(&md, data, n);
    frag.setMetadata(md);
    data += n;
    size -= n;
  }
  frag.resizeBytes(size);
  if (size != 0) std::memcpy(frag.dataBeginBytes(), data, size);
  return frag;
}

// Keeps a value alive so that the reads that made it are not optimized away.
template<class T>
inline void keep(T const& value)
{
  asm volatile("" : : "r"(value) : "memory");
}

#endif
