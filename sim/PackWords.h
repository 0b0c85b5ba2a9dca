#ifndef zorv_sim_PackWords_h
#define zorv_sim_PackWords_h

// Packs the 32-bit words a board writes into an artdaq::Fragment payload (two words to a 64-bit
// payload word, first word in the low half, as the boards' little-endian buffers land in
// memory). An odd word count leaves the last half-word as pad_word.

#include "artdaq-core/Data/Fragment.hh"

#include <cstdint>
#include <cstring>
#include <span>

namespace zorv::sim {

  inline void pack_words(artdaq::Fragment& frag, std::span<std::uint32_t const> words,
                         std::uint32_t pad_word = 0)
  {
    frag.resize((words.size() + 1) / 2);
    if (!words.empty())
      std::memcpy(frag.dataBeginBytes(), words.data(), words.size() * sizeof(std::uint32_t));
    if (words.size() % 2 != 0)
      std::memcpy(frag.dataBeginBytes() + words.size() * sizeof(std::uint32_t), &pad_word,
                  sizeof pad_word);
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
