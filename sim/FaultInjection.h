#ifndef zorv_sim_FaultInjection_h
#define zorv_sim_FaultInjection_h

// The faults the simulator injects (fault:: in sim/SimTruth.h): which ones an event gets, and
// the damage they do to the boards' words, fragments and collections. The fragments themselves
// come from sim/BoardFragments.h.

#include "artdaq-core/Data/Fragment.hh"
#include "sim/BoardFragments.h"
#include "sim/GeneratorConfig.h"
#include "sim/Random.h"
#include "sim/SimTruth.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace zorv::sim {

  // Decides the event's faults, in the order of fault_kinds, and the details they need (which
  // board, which kind of damage), into truth. All from rng, the faults' own stream, so that
  // switching a fault on changes nothing but the fault. boards: the number of digitizers.
  void decide_faults(FaultRates const& rates, std::size_t boards, Rng& rng, Truth& truth);

  // Damages a digitizer fragment's header, by Truth::bad_header_kind: 1 an event size past the
  // payload, 2 an event size below the header's, 3 no channel in the mask, 4 an event size
  // that covers half the samples.
  void corrupt_digitizer_header(artdaq::Fragment& frag, int kind);

  // The trigger record as the faults of truth leave it: a live-time counter at all ones
  // (counter_overflow) and only the first Truth::trigger_payload_words words written
  // (short_trigger_payload). Returns the number of words written.
  std::size_t damage_trigger_record(std::array<std::uint32_t, trigger_record_words>& words,
                                    Truth const& truth);

  // Replaces a TDC's output buffer, by Truth::tdc_malformed_kind: 1 a measurement where the
  // global header belongs, 2 no word at all, 3 words drawn from rng after a valid header.
  void malform_tdc_words(std::vector<std::uint32_t>& words, int kind, Rng& rng);

  // Adds the trigger fragment to its collection as the faults leave it: not at all
  // (no_trigger_fragment), or twice, the copy with fragment identifier 101
  // (two_trigger_fragments).
  void deliver_trigger(artdaq::Fragment frag, std::uint32_t faults,
                       std::vector<artdaq::Fragment>& collection);

} // namespace zorv::sim

#endif
