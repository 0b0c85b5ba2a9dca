/*
 * Reads each listed field of the V1495 overlay from a fragment made of arbitrary bytes, then
 * cross-checks the per-channel trigger answers against the overlay's own multiplicity.
 */
#include "Data/V1495Fragment.hh"
#include "FuzzFragment.h"

#include <cstdint>

extern "C" int LLVMFuzzerTestOneInput(std::uint8_t const* data, std::size_t size)
{
  using zorv::V1495Fragment;
  auto const frag = fuzz_fragment<V1495Fragment::metadata>(data, size);
  V1495Fragment const v{ frag };

  keep(v.event_size());
  keep(v.run_number());
  keep(v.trigger_type());
  keep(v.trigger_ordinal());
  keep(v.status_register());
  keep(v.trigger_mask());
  keep(v.majority_setup());
  keep(v.gps_coarse_s());
  keep(v.board_id());
  keep(v.gps_fine_20ns());
  keep(v.gps_pps_20ns());
  keep(v.trigger_pattern());
  keep(v.tpc_he_events_prescale());
  keep(v.tpc_digital_sum());
  keep(v.trigger_counter());
  keep(v.total_inhibit_time_us());
  keep(v.incremental_inhibit_time_100ns());
  keep(v.live_time_100ns());
  keep(v.fast_verify());

  unsigned in_trigger = 0;
  // Runs from -1 to 64 inclusive, 66 calls in all, to probe beyond both ends. A true answer for a
  // channel that trigger_multiplicity() does not count makes the totals differ and traps.
  for (int ch = -1; ch <= 64; ++ch)
    in_trigger += v.channel_in_trigger(ch) ? 1u : 0u;
  if (in_trigger != v.trigger_multiplicity()) __builtin_trap();

  if (frag.hasMetadata()) keep(frag.metadata<V1495Fragment::metadata>()->trigger_time.tv_sec);
  return 0;
}
