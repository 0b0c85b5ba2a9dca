/*
 * Locates a channel's samples through the header's channel mask and looks for samples too wide for
 * the ADC, within bounds already cut to the payload.
 */
#include "Data/V172xFragment.hh"

#include "cetlib_except/exception.h"

#include <bit>
#include <cstdio>

namespace zorv {

  bool V172xFragment::channel_present(int ch) const
  {
    return ch >= 0 && ch < 8 && ((channel_mask() >> ch) & 1u) != 0;
  }

  unsigned int V172xFragment::enabled_channels() const
  {
    return static_cast<unsigned int>(std::popcount(channel_mask()));
  }

  V172xFragment::adc_type const* V172xFragment::chDataBegin(int ch) const
  {
    if (!channel_present(ch)) {
      char mask[8];
      std::snprintf(mask, sizeof mask, "0x%02x", static_cast<unsigned>(channel_mask()));
      throw cet::exception("V172xFragment")
        << "channel " << ch << " is not present in the data (channel mask " << mask << ")";
    }
    // Blocks follow one another in channel order: count the present channels below ch.
    unsigned const below = static_cast<unsigned>(
      std::popcount(static_cast<unsigned>(channel_mask()) & ((1u << ch) - 1u)));
    // With mask 0x3B, channel 4 keeps 0x3B & 0x0F = 0x0B, three bits, so its block starts three
    // blocks in.
    return dataBegin() + below * adc_values_for_channel();
  }

  V172xFragment::adc_type const* V172xFragment::findBadADC(int daq_adc_bits) const
  {
    // 12 bits give 4096, so 4095 passes; a negative width gives 0, which rejects the first sample.
    std::size_t const range = adc_range(daq_adc_bits);
    adc_type const* const end = dataEnd();
    for (adc_type const* p = dataBegin(); p != end; ++p)
      if (*p >= range) return p;
    return end;
  }

  void V172xFragment::checkADCData(int daq_adc_bits) const
  {
    adc_type const* const bad = findBadADC(daq_adc_bits);
    // dataEnd() means nothing was found and must not be dereferenced; data without samples
    // therefore pass.
    if (bad != dataEnd())
      throw cet::exception("V172xFragment")
        << "sample " << (bad - dataBegin()) << " holds " << *bad << ", which does not fit in "
        << daq_adc_bits << " bits";
  }

} // namespace zorv
