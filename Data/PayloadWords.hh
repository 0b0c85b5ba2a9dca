#ifndef zorv_Data_PayloadWords_hh
#define zorv_Data_PayloadWords_hh

// Bounds-checked access to the 32-bit words of a fragment payload, shared by the overlays.
// The boards write 32-bit words; the fragment stores them two to a 64-bit payload word.

#include "artdaq-core/Data/Fragment.hh"

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace zorv::detail {

  // Number of whole 32-bit words in the fragment's payload.
  inline std::size_t payload_words32(artdaq::Fragment const& frag) noexcept
  {
    return frag.dataSizeBytes() / sizeof(std::uint32_t);
  }

  // Word n of the payload, or 0 when the payload ends before it.
  inline std::uint32_t payload_word32(artdaq::Fragment const& frag, std::size_t n) noexcept
  {
    if (n >= payload_words32(frag)) return 0;
    std::uint32_t word;
    std::memcpy(&word, frag.dataBeginBytes() + n * sizeof(std::uint32_t), sizeof word);
    return word;
  }

  // count bits of word starting at bit first (bit 0 = least significant).
  constexpr std::uint32_t bit_field(std::uint32_t word, unsigned first, unsigned count) noexcept
  {
    return count >= 32 ? word >> first : (word >> first) & ((std::uint32_t{ 1 } << count) - 1u);
  }

} // namespace zorv::detail

#endif
