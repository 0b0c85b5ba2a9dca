/*
 * Reads the V172x overlay over arbitrary bytes: header fields first, then samples channel by
 * channel, then the whole payload, and last the verification calls with ordinary and extreme bit
 * widths.
 */
#include "Data/V172xFragment.hh"
#include "FuzzFragment.h"

#include <cstdint>

extern "C" int LLVMFuzzerTestOneInput(std::uint8_t const* data, std::size_t size)
{
  using zorv::V172xFragment;
  auto const frag = fuzz_fragment<V172xFragment::metadata>(data, size);
  V172xFragment const v{ frag };

  keep(v.event_size());
  keep(v.board_id());
  keep(v.pattern());
  keep(v.event_counter());
  keep(v.trigger_time_tag());
  keep(v.total_adc_values());
  std::size_t const n = v.adc_values_for_channel();

  // Read every sample of every present channel, as the digitizer modules do.
  std::uint64_t sum = 0;
  for (int ch = -2; ch < 10; ++ch) {
    if (!v.channel_present(ch)) {
      // The trap is not a C++ exception, so the catch below cannot swallow it: only a throw from
      // chDataBegin() leads on to the next channel.
      try {
        v.chDataBegin(ch);
        __builtin_trap(); // an absent channel must not have a block
      } catch (cet::exception const&) {
      }
      continue;
    }
    auto const* const begin = v.chDataBegin(ch);
    auto const* const end = v.chDataEnd(ch);
    // Each present channel must span exactly adc_values_for_channel() samples.
    if (static_cast<std::size_t>(end - begin) != n) __builtin_trap();
    for (auto const* p = begin; p != end; ++p)
      sum += *p;
  }
  // Samples may be added a second time here; sum has no meaning beyond forcing the reads.
  for (auto const* p = v.dataBegin(); p != v.dataEnd(); ++p)
    sum += *p;
  keep(sum);

  for (int bits : { -1, 0, 12, 16, 70 }) {
    keep(v.fastVerify(bits));
    // checkADCData() may reject the data by throwing. fastVerify() stands outside the try, so a
    // throw from it fails the run.
    try {
      v.checkADCData(bits);
    } catch (cet::exception const&) {
    }
  }
  if (frag.hasMetadata()) keep(frag.metadata<V172xFragment::metadata>()->record_length);
  return 0;
}
