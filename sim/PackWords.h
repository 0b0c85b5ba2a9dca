#ifndef zorv_sim_PackWords_h
#define zorv_sim_PackWords_h

// Packs the 32-bit words a board writes into an artdaq::Fragment payload: two words to a 64-bit
// payload word, the first in the low half, which is where a little-endian machine keeps the
// board's buffer. An odd word count leaves the last half-word as pad_word.

#include "artdaq-core/Data/Fragment.hh"

#include <cstddef>
#include <cstdint>
#include <span>

namespace zorv::sim {

  inline void pack_words(artdaq::Fragment& frag, std::span<std::uint32_t const> words,
                         std::uint32_t pad_word = 0)
  {
    std::size_t const n = words.size();
    frag.resize((n + 1) / 2);
    auto* const out = frag.dataBegin();
    for (std::size_t i = 0; i + 1 < n; i += 2)
      out[i / 2] = std::uint64_t{ words[i] } | std::uint64_t{ words[i + 1] } << 32;
    if (n % 2 != 0) out[n / 2] = std::uint64_t{ words[n - 1] } | std::uint64_t{ pad_word } << 32;
  }

  inline artdaq::Fragment pack_words(std::span<std::uint32_t const> words,
                                     std::uint32_t pad_word = 0)
  {
    artdaq::Fragment frag;
    pack_words(frag, words, pad_word);
    return frag;
  }

} // namespace zorv::sim

#endif
